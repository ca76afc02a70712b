// Helpers of the socket and server tests: a connected loopback pair, bounded waits and
// raw descriptor peeks. Everything is on 127.0.0.1 with ports the system chooses.
#pragma once

#include <poll.h>
#include <sys/ioctl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "classlib/StdOut.h"
#include "netlib/WvSock6.h"

namespace socket_test {

// Polls pred every millisecond until it holds or ms have passed; returns pred's last
// value. The waits of the tests are all of this bounded kind.
inline bool wait_until(const std::function<bool()>& pred, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    ::poll(nullptr, 0, 1);
  }
  return true;
}

// Bytes the kernel holds for reading on a descriptor (safe from any thread).
inline int waiting_on(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) < 0) return -1;
  return n;
}

inline int64_t ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

// A listener on 127.0.0.1, a client connected to it and the accepted server side.
struct tcp_pair {
  TTavoSock listener;
  TTavoSock client;
  TTavoSock server;
  uint16_t port = 0;

  // blocking_client: the client's mode; the accepted side takes the listener's mode
  // (non-blocking unless listen_blocking).
  bool open(bool blocking_client = true, bool listen_blocking = false) {
    TTavoNewListen lp;
    lp.WantsBlocking = listen_blocking;
    listener.SetBindTo("127.0.0.1");
    if (!listener.LISTEN(lp)) return false;
    port = static_cast<uint16_t>(listener.GETLOCALPORT());
    TTavoNewConnect cp;
    cp.ipADDRESS = "127.0.0.1";
    cp.Port = port;
    cp.UseNAGLE = false;
    cp.UseBLOCKING = blocking_client;
    if (!client.CONNECT(cp)) return false;
    return wait_until([&] { return listener.ACCEPT(&server); });
  }
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
inline uint16_t free_port() {
  TTavoSock s;
  TTavoNewListen lp;
  s.SetBindTo("127.0.0.1");
  if (!s.LISTEN(lp)) return 0;
  uint16_t port = static_cast<uint16_t>(s.GETLOCALPORT());
  s.CLOSENOW();
  return port;
}

// Collects what the code under test prints through StdOut, for the life of the object.
class CapturedOutput {
 public:
  CapturedOutput() {
    StdOut::SetSink([this](std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      text_.append(text);
    });
  }
  ~CapturedOutput() { StdOut::SetSink(nullptr); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

}  // namespace socket_test
