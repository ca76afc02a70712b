// Standard error: where library code reports what it cannot raise (a failure in a
// destructor or in a release that must not stop the caller). Standard output belongs
// to the script, so nothing of that kind goes there. Each call is one write(2) under a
// lock; a test may divert the output to a sink of its own.
#pragma once

#include <functional>
#include <string_view>

namespace StdErr {

void Write(std::string_view text);
void WriteLn(std::string_view text);  // text and "\n" in one write

// Replaces the destination (empty restores file descriptor 2). Set before threads start.
void SetSink(std::function<void(std::string_view)> sink);

}  // namespace StdErr
