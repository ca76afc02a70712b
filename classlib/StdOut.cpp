#include "classlib/StdOut.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace StdOut {

namespace {
std::mutex& out_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

void write_all(std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(1, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard output is gone: nothing sensible remains to report to
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}
}  // namespace

void Write(std::string_view text) {
  std::lock_guard<std::mutex> lock(out_mutex());
  if (sink())
    sink()(text);
  else
    write_all(text);
}

void WriteLn(std::string_view text) {
  std::string line(text);
  line += '\n';
  Write(line);
}

void SetSink(std::function<void(std::string_view)> s) {
  std::lock_guard<std::mutex> lock(out_mutex());
  sink() = std::move(s);
}

}  // namespace StdOut
