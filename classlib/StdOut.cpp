#include "classlib/StdOut.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace StdOut {

namespace {

// Standard output and standard error, each with its lock and its test sink.
struct Stream {
  std::mutex mutex;
  std::function<void(std::string_view)> sink;
};

Stream& stream_of(int fd) {
  static Stream streams[2];
  return streams[fd == 2 ? 1 : 0];
}

void write_all(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the stream is gone: nothing sensible remains to report to
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void write_to(int fd, std::string_view text) {
  Stream& s = stream_of(fd);
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.sink)
    s.sink(text);
  else
    write_all(fd, text);
}

void set_sink_of(int fd, std::function<void(std::string_view)> sink) {
  Stream& s = stream_of(fd);
  std::lock_guard<std::mutex> lock(s.mutex);
  s.sink = std::move(sink);
}

void Write(std::string_view text) { write_to(1, text); }

void WriteLn(std::string_view text) {
  std::string line(text);
  line += '\n';
  Write(line);
}

void SetSink(std::function<void(std::string_view)> s) { set_sink_of(1, std::move(s)); }

}  // namespace StdOut
