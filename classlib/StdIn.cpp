#include "classlib/StdIn.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace StdIn {

namespace {
struct Reader {
  std::mutex mutex;
  int fd = 0;          // -1 when reading from the text in `buffer` only
  std::string buffer;  // bytes read and not yet handed out
  size_t start = 0;    // first byte of `buffer` not yet handed out
  bool at_end = false;
};

Reader& reader() {
  static Reader r;
  return r;
}

// Appends one chunk from the descriptor; false at the end of input or on an error.
bool fill(Reader& r) {
  if (r.fd < 0) return false;
  if (r.start > 0 && r.start >= r.buffer.size() / 2) {
    r.buffer.erase(0, r.start);
    r.start = 0;
  }
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(r.fd, chunk, sizeof chunk);
    if (n > 0) {
      r.buffer.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}
}  // namespace

bool ReadLine(std::string& line) {
  Reader& r = reader();
  std::lock_guard<std::mutex> lock(r.mutex);
  line.clear();
  size_t scanned = 0;  // bytes of the pending line already searched for a LF
  for (;;) {
    size_t lf = r.buffer.find('\n', r.start + scanned);
    if (lf != std::string::npos) {
      size_t end = lf;
      if (end > r.start && r.buffer[end - 1] == '\r') --end;
      line.assign(r.buffer, r.start, end - r.start);
      r.start = lf + 1;
      return true;
    }
    scanned = r.buffer.size() - r.start;
    if (r.at_end || !fill(r)) {
      r.at_end = true;
      if (r.start < r.buffer.size()) {
        size_t end = r.buffer.size();
        if (r.buffer[end - 1] == '\r') --end;
        line.assign(r.buffer, r.start, end - r.start);
        r.start = r.buffer.size();
        return true;
      }
      return false;
    }
  }
}

void SetSourceText(std::string_view text) {
  Reader& r = reader();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.fd = -1;
  r.buffer.assign(text);
  r.start = 0;
  r.at_end = false;
}

void SetSourceFd(int fd) {
  Reader& r = reader();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.fd = fd;
  r.buffer.clear();
  r.start = 0;
  r.at_end = false;
}

void ResetSource() { SetSourceFd(0); }

}  // namespace StdIn
