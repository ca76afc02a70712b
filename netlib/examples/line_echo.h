// A small line-echo service on the generic server: each client is greeted, every line
// it sends comes back as it was, and three words are commands (in any letter case):
//   COUNT        answers the number of sessions running now
//   QUIT         answers "BYE" and ends the session
//   RAISE text   makes the session hook fail with the message text, to show how the
//                server reports an exception that escapes a session (the session ends,
//                the server goes on)
// The session loop is the one the script host runs for each client: while the
// connection lasts, sleep on the socket until a whole line waits (or the line reader's
// limit, or the end of the stream) and a reply can be sent, then serve it; disconnect
// once the peer has gone. It also ends when the server stops: the sleep ends at once
// on the server's stop handle.
#pragma once

#include <string>

#include "classlib/DateTime.h"
#include "classlib/Exception.h"
#include "classlib/StdOut.h"
#include "classlib/Text.h"
#include "netlib/wvsock_genericserver.h"
#include "netlib/wvutil_environment.h"

class TLineEchoServer {
 public:
  static constexpr const char* kGreeting = "Connected to the line echo server!";
  static constexpr int32_t kSessionWaitMs = 60000;  // a safety net beside the stop handle

  TLineEchoServer() {
    server_.SetOnProcessSession(
        [this](void* sender) { PROCESSSESSION(*static_cast<TTavoGenericServerSession*>(sender)); });
  }

  TTavoGenericServer& server() { return server_; }

  // One session, on the session's own thread.
  void PROCESSSESSION(TTavoGenericServerSession& session) {
    session.WRITELN(kGreeting);
    StdOut::WriteLn(DateTime::FormatDateTime("ddd mmm dd : hh:nn:ss ", wvutil_environment::NOW()) +
                    session.PeerIPAddress() + ":" + session.PeerPortAsString());
    while (session.ISCONNECTED() && server_.ACTIVE()) {
      switch (session.wait_for_line(kSessionWaitMs, server_.stop_handle())) {
        case WvSock6::line_wait::ready:
          serve_line(session);
          break;
        case WvSock6::line_wait::closed:
          session.DISCONNECT();
          break;
        case WvSock6::line_wait::timed_out:
          break;
      }
    }
  }

 private:
  void serve_line(TTavoGenericServerSession& session) {
    std::string line = session.READLN(5000);
    if (!session.ISVALIDSOCKET()) return;
    std::string rest = Text::Trim(line);
    size_t space = rest.find(' ');
    std::string word = Text::UpperCase(rest.substr(0, space));
    rest = space == std::string::npos ? "" : Text::Trim(rest.substr(space + 1));
    if (word == "QUIT") {
      session.WRITELN("BYE");
      session.DISCONNECT();
    } else if (word == "COUNT") {
      session.WRITELN(Text::IntToStr(server_.ACTIVECONNECTIONCOUNT()));
    } else if (word == "RAISE") {
      throw Exception(rest.empty() ? std::string("RAISE requested") : rest);
    } else {
      session.WRITELN(line);
    }
  }

  TTavoGenericServer server_;
};
