// The one reader of standard input that the whole process shares. Everything that
// reads a typed line (ACCEPT, INPUT, WAIT, the interactive prompt) goes through it,
// so bytes read ahead for one caller are kept for the next and no line is lost.
//
// A line ends at LF; a CR right before the LF is dropped, so lines typed on a
// terminal and lines of a file with CR LF ends read alike. The last line needs no LF.
// Any thread may call; one call reads one whole line under a lock.
#pragma once

#include <string>
#include <string_view>

namespace StdIn {

// Reads the next line without its line end into `line`. Returns false at the end of
// input, with `line` empty; every later call returns false too. A read error counts
// as the end of input.
bool ReadLine(std::string& line);

// Test seams: read from this text instead of file descriptor 0, or (with an fd) from
// another descriptor, dropping what was buffered. ResetSource goes back to fd 0.
void SetSourceText(std::string_view text);
void SetSourceFd(int fd);
void ResetSource();

}  // namespace StdIn
