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

// Replaces the destination (empty restores file descriptor 1). Set before threads start.
void SetSink(std::function<void(std::string_view)> sink);

}  // namespace StdOut
