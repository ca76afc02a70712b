// Line round trips through the generic server's line echo, beside the same clients
// against a minimal blocking echo (one thread per connection, recv and send).
//
// Each iteration: 200 clients on 127.0.0.1 connect, each on its own thread makes
// 1,000 round trips (send a line, read its echo up to the LF), then all disconnect.
// The counter "round_trips_per_s" is the figure to compare.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "bench/loopback_clients.h"
#include "classlib/StdOut.h"
#include "netlib/WvSock6.h"
#include "netlib/examples/line_echo.h"

namespace {

// The same 200 clients for both servers. greeted: the echo server greets first.
int64_t run_clients(uint16_t port, bool greeted) {
  loopback_clients::load l;
  l.greeted = greeted;
  return loopback_clients::run(port, l);
}

// A minimal blocking echo: an accept thread and one thread per connection.
class MinimalEcho {
 public:
  MinimalEcho() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 512);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;  // the listener was shut down
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sessions_.emplace_back([fd] {
          char buf[4096];
          ssize_t n;
          while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            if (::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
          ::close(fd);
        });
      }
    });
  }
  ~MinimalEcho() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : sessions_) t.join();
    ::close(listen_fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> sessions_;  // touched by the accept thread only
};

void BM_LineEchoServer(benchmark::State& state) {
  StdOut::SetSink([](std::string_view) {});  // the per-session log lines
  TLineEchoServer echo;
  echo.server().STARTINBACKGROUND("127.0.0.1", 0);
  if (echo.server().FAILEDTOSTART() != 0) {
    state.SkipWithError("the echo server cannot listen");
    return;
  }
  int64_t trips = 0;
  for (auto _ : state)
    trips += run_clients(static_cast<uint16_t>(echo.server().listening_port()), true);
  state.counters["round_trips_per_s"] =
      benchmark::Counter(double(trips), benchmark::Counter::kIsRate);
  echo.server().STOP();
  StdOut::SetSink(nullptr);
}

void BM_MinimalBlockingEcho(benchmark::State& state) {
  int64_t trips = 0;
  for (auto _ : state) {
    MinimalEcho echo;
    trips += run_clients(echo.port(), false);
  }
  state.counters["round_trips_per_s"] =
      benchmark::Counter(double(trips), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_LineEchoServer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MinimalBlockingEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
