// The clients of the line-server benchmarks: many threads on 127.0.0.1, each with its
// own connection, each making round trips (send a line, read the answer up to its LF)
// as fast as the server answers. Plain blocking sockets, so the client side costs the
// same whichever server it talks to.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace loopback_clients {

// A connected descriptor, or -1.
inline int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads up to and including the next LF; false when the stream ends first.
inline bool read_line(int fd, std::string& pending, std::string& line) {
  for (;;) {
    size_t lf = pending.find('\n');
    if (lf != std::string::npos) {
      line.assign(pending, 0, lf + 1);
      pending.erase(0, lf + 1);
      return true;
    }
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
  }
}

inline bool send_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

struct load {
  int clients = 200;
  int round_trips = 1000;     // per client
  bool greeted = false;       // the server greets with one line first
  std::string answer_prefix;  // what the server puts before the line it echoes
};

// Runs the clients to their end; returns the round trips made. Throws when a client
// cannot connect or gets another answer than it should.
inline int64_t run(uint16_t port, const load& l) {
  std::atomic<int64_t> trips{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(l.clients));
  for (int c = 0; c < l.clients; ++c) {
    threads.emplace_back([&, c] {
      int fd = connect_loopback(port);
      if (fd < 0) {
        failed = true;
        return;
      }
      std::string pending, line;
      if (l.greeted && !read_line(fd, pending, line)) failed = true;
      const std::string msg = "client " + std::to_string(c) + " says hello\r\n";
      const std::string want = l.answer_prefix + msg;
      for (int i = 0; i < l.round_trips && !failed; ++i) {
        if (!send_all(fd, msg) || !read_line(fd, pending, line) || line != want) {
          failed = true;
          break;
        }
        ++trips;
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  if (failed) throw std::runtime_error("a client lost its line");
  return trips;
}

}  // namespace loopback_clients
