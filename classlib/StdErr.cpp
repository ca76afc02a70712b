/*
 * Routes standard error through StdOut's shared writer on descriptor 2, which has its own lock and
 * sink.
 */
#include "classlib/StdErr.h"

#include <string>

#include "classlib/StdOut.h"

namespace StdErr {

void Write(std::string_view text) { StdOut::write_to(2, text); }

void WriteLn(std::string_view text) {
  std::string line(text);
  line += '\n';
  Write(line);
}

void SetSink(std::function<void(std::string_view)> sink) {
  StdOut::set_sink_of(2, std::move(sink));
}

}  // namespace StdErr
