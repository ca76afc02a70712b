// The one writer of standard output that every thread shares. Each call is one
// write(2) under a lock, so lines of different threads never interleave mid-line.
// A test may divert the output to a sink of its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace StdOut {

void Write(std::string_view text);
void WriteLn(std::string_view text);  // text and "\n" in one write

// The shared writer of standard output (FD 1) and standard error (FD 2, for StdErr):
// one write under the stream's lock, or the stream's sink when one is set.
void write_to(int fd, std::string_view text);
void set_sink_of(int fd, std::function<void(std::string_view)> sink);

// Replaces the destination (empty restores file descriptor 1). Set before threads start.
void SetSink(std::function<void(std::string_view)> sink);

}  // namespace StdOut
