// line_echo_server [port] [bind address]
//
// Serves the line echo of line_echo.h until SIGINT or SIGTERM. Port 0 (the default)
// lets the system choose; the bind address defaults to 127.0.0.1, and an empty one
// ("") means every interface. Try it with: nc 127.0.0.1 <port>
#include <signal.h>

#include <cstdio>
#include <string>

#include "classlib/Numbers.h"
#include "classlib/StdOut.h"
#include "classlib/Text.h"
#include "netlib/WvSock6.h"
#include "netlib/examples/line_echo.h"

int main(int argc, char** argv) {
  int32_t port = 0;
  if (argc > 1 && (!Numbers::TryStrToInt(argv[1], port) || port < 0 || port > 65535)) {
    std::fprintf(stderr, "usage: line_echo_server [port] [bind address]\n");
    return 2;
  }
  std::string bind = argc > 2 ? argv[2] : "127.0.0.1";
  WvSock6::initialize();

  // The signals are taken by sigwait below, so every thread must block them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  TLineEchoServer echo;
  echo.server().STARTINBACKGROUND(bind, port);
  int32_t status = echo.server().FAILEDTOSTART();
  if (status != 0) {
    StdOut::WriteLn("Cannot listen on port " + Text::IntToStr(port) + ": " +
                    WvSock6::GETSOCKETERRORDESCRIPTION(status));
    return 1;
  }
  StdOut::WriteLn("Line echo server listening on port " +
                  Text::IntToStr(echo.server().listening_port()));
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  StdOut::WriteLn("Stopping");
  echo.server().STOP();
  return 0;  // the server waits for its sessions, which end as the server stops
}
