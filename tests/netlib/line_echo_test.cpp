// The line echo example: concurrent clients, the active count, the port-in-use path
// (in process and through the real program) and the line of a failing hook.
#include "netlib/examples/line_echo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "classlib/StdOut.h"
#include "socket_test_support.h"

using socket_test::CapturedOutput;
using socket_test::wait_until;

// environ is passed to posix_spawn so the child program inherits this process's environment.
extern char** environ;

namespace {

// Connects with Nagle off and then reads the greeting line. The client is returned only if both
// steps succeed, otherwise null, so each test starts from a session ready for lines.
std::unique_ptr<TTavoSock> greeted_client(int32_t port) {
  auto c = std::make_unique<TTavoSock>();
  TTavoNewConnect cp;
  cp.Port = static_cast<uint16_t>(port);
  cp.UseNAGLE = false;
  if (!c->CONNECT(cp)) return nullptr;
  if (c->READLN(5000) != TLineEchoServer::kGreeting) return nullptr;
  return c;
}

// "Tue Dec 15 : 20:27:16 127.0.0.1:37006": A an upper-case letter, a a lower-case
// one, 9 a digit, anything else itself; the port's digits follow.
bool is_log_line(const std::string& line) {
  // The shape has one character per position: A, a and 9 stand for an upper-case letter, a
  // lower-case letter and a digit, and every other character must match exactly. The line must be
  // longer than the shape, and everything after it must be digits.
  static const std::string shape = "Aaa Aaa 99 : 99:99:99 127.0.0.1:";
  if (line.size() <= shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    char c = line[i];
    bool ok = shape[i] == 'A'   ? (c >= 'A' && c <= 'Z')
              : shape[i] == 'a' ? (c >= 'a' && c <= 'z')
              : shape[i] == '9' ? (c >= '0' && c <= '9')
                                : c == shape[i];
    if (!ok) return false;
  }
  return line.find_first_not_of("0123456789", shape.size()) == std::string::npos;
}

}  // namespace

// The server is started on port 0, and the test reads the actual port back through listening_port.
TEST(LineEcho, TwoClientsAreServedAtOnce) {
  CapturedOutput out;
  TLineEchoServer echo;
  echo.server().STARTINBACKGROUND("127.0.0.1", 0);
  ASSERT_EQ(echo.server().FAILEDTOSTART(), 0);
  int32_t port = echo.server().listening_port();
  auto a = greeted_client(port);
  auto b = greeted_client(port);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(wait_until([&] { return echo.server().ACTIVECONNECTIONCOUNT() == 2; }));
  // A's session waits in the middle of a line; B is served all the same.
  a->WRITE(std::string_view("half of a "));
  b->WRITELN("from b");
  EXPECT_EQ(b->READLN(5000), "from b");
  b->WRITELN("count");
  EXPECT_EQ(b->READLN(5000), "2");
  a->WRITELN("line");
  EXPECT_EQ(a->READLN(5000), "half of a line");
  // The quit command is matched regardless of case and surrounding spaces and is answered with
  // BYE, after which the server drops that connection.
  a->WRITELN("  Quit  ");
  EXPECT_EQ(a->READLN(5000), "BYE");
  EXPECT_TRUE(wait_until([&] { return a->DROPPEDCONNECTION(); }));
  EXPECT_TRUE(wait_until([&] { return echo.server().ACTIVECONNECTIONCOUNT() == 1; }));
  b->WRITELN("COUNT");
  EXPECT_EQ(b->READLN(5000), "1");
  b->CLOSENOW();  // a peer that just goes away ends its session too
  EXPECT_TRUE(wait_until([&] { return echo.server().ACTIVECONNECTIONCOUNT() == 0; }));
  echo.server().STOP();
  // One log line per session: time, then the peer's address and port.
  std::string text = out.text(), rest = text;
  int log_lines = 0;
  // Each pass takes the text up to the next newline and then erases it together with that newline,
  // so a final line without a newline is not checked.
  for (size_t nl; (nl = rest.find('\n')) != std::string::npos; rest.erase(0, nl + 1))
    log_lines += is_log_line(rest.substr(0, nl));
  EXPECT_EQ(log_lines, 2) << text;
}

// A line starting with "raise" makes the session hook fail, with the rest of the line as the
// message. The server prints the exception line, drops that client and keeps accepting new ones.
TEST(LineEcho, FailingHookPrintsItsLineAndTheServerGoesOn) {
  CapturedOutput out;
  TLineEchoServer echo;
  echo.server().STARTINBACKGROUND("127.0.0.1", 0);
  ASSERT_EQ(echo.server().FAILEDTOSTART(), 0);
  auto a = greeted_client(echo.server().listening_port());
  ASSERT_TRUE(a);
  a->WRITELN("raise disk on fire");
  EXPECT_TRUE(wait_until([&] { return a->DROPPEDCONNECTION(); }));
  EXPECT_TRUE(wait_until([&] { return echo.server().ACTIVECONNECTIONCOUNT() == 0; }));
  auto b = greeted_client(echo.server().listening_port());
  ASSERT_TRUE(b);
  b->WRITELN("still here");
  EXPECT_EQ(b->READLN(5000), "still here");
  echo.server().STOP();
  EXPECT_NE(out.text().find("Exception in Generic Server OnProcessSession: disk on fire\n"),
            std::string::npos)
      << out.text();
}

// A second server on a taken port reports 98 through FAILEDTOSTART. The built program is then run
// with that port and must print the error line and exit with status 1.
TEST(LineEcho, PortInUse) {
  TLineEchoServer first;
  first.server().STARTINBACKGROUND("127.0.0.1", 0);
  ASSERT_EQ(first.server().FAILEDTOSTART(), 0);
  int32_t port = first.server().listening_port();
  TLineEchoServer second;
  second.server().STARTINBACKGROUND("127.0.0.1", port);
  EXPECT_EQ(second.server().FAILEDTOSTART(), 98);

  // The program itself says so and ends with status 1.
  std::string program = std::string(QM_BINARY_DIR) + "/line_echo_server";
  if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not built";
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output goes to the pipe's write end, and the read end is closed in the
  // child.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::string port_text = std::to_string(port);
  char* args[] = {program.data(), port_text.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, args, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  int status = 0;
  // Waits up to 10000 ms for the child; if it has not ended, it is killed and reaped.
  bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10000);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  ::close(pipe_fds[0]);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(text, "Cannot listen on port " + port_text + ": Address already in use\n");
  // The first server is stopped only now, so its port stays taken while the child runs.
  first.server().STOP();
}
