// The host program as a line server: 200 clients on 127.0.0.1, each making 200 round
// trips against Quillmere running examples/echo_session.prg, beside an asyncio line
// server of the same protocol run by /usr/bin/python3 (written out below). Both get
// the same clients (bench/loopback_clients.h); each round starts its server afresh and
// times only the round trips. The rounds alternate between the two servers, so a
// change in the machine's load falls on both. The counter "round_trips_per_s" is the
// figure to compare.
//
// The build's own Quillmere is used (a Release build for figures worth reading).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_clients.h"

extern char** environ;

namespace {

constexpr int kClients = 200;
constexpr int kRoundTrips = 200;
constexpr int kRounds = 5;

// The protocol of examples/echo_session.prg: a greeting; a log line per connection and
// per line on standard output; "200 OK <line>" for each line (it ends at CR or LF);
// "221 Bye" and the close for QUIT.
constexpr const char* kAsyncioServer = R"PY(
import asyncio, sys, time

async def session(reader, writer):
    host, port = writer.get_extra_info("peername")[:2]
    writer.write(b"Connected to Tarnwell DBASE Script Engine!\r\n")
    print(time.strftime("%a %b %d : %H:%M:%S ") + "%s:%d" % (host, port))
    while True:
        line = await reader.readline()
        if not line:
            break
        line = line.rstrip(b"\r\n").decode("latin-1")
        if line.strip().upper() == "QUIT":
            writer.write(b"221 Bye\r\n")
            break
        print("from " + host + ": " + line)
        writer.write(("200 OK " + line + "\r\n").encode("latin-1"))
    writer.close()

async def main():
    server = await asyncio.start_server(session, "127.0.0.1", int(sys.argv[1]), backlog=512)
    async with server:
        await server.serve_forever()

asyncio.run(main())
)PY";

// A port nothing listens on now.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A server process with its output to /dev/null, ended (and reaped) with the object.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // True once the server greets a client (within 20 s).
  bool ready(uint16_t port) const {
    if (pid_ <= 0) return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      int fd = loopback_clients::connect_loopback(port);
      if (fd >= 0) {
        std::string pending, line;
        bool greeted = loopback_clients::read_line(fd, pending, line);
        ::close(fd);
        if (greeted) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

void run_against(benchmark::State& state, std::vector<std::string> argv, uint16_t port) {
  ServerProcess server(std::move(argv));
  if (!server.ready(port)) {
    state.SkipWithError("the server does not answer");
    return;
  }
  loopback_clients::load l;
  l.clients = kClients;
  l.round_trips = kRoundTrips;
  l.greeted = true;
  l.answer_prefix = "200 OK ";
  int64_t trips = 0;
  for (auto _ : state) trips += loopback_clients::run(port, l);
  state.counters["round_trips_per_s"] =
      benchmark::Counter(double(trips), benchmark::Counter::kIsRate);
}

void BM_QuillmereEchoSession(benchmark::State& state) {
  const uint16_t port = free_port();
  run_against(state,
              {std::string(QM_BINARY_DIR) + "/Quillmere",
               std::string(QM_SOURCE_DIR) + "/examples/echo_session.prg",
               "/P" + std::to_string(port), "/S"},
              port);
}

void BM_PythonAsyncioLineServer(benchmark::State& state) {
  const uint16_t port = free_port();
  run_against(state, {"/usr/bin/python3", "-c", kAsyncioServer, std::to_string(port)}, port);
}

// Registered round by round, so the two alternate.
using bench_fn = void (*)(benchmark::State&);
struct entry {
  const char* name;
  bench_fn fn;
};
constexpr entry kServers[] = {{"BM_QuillmereEchoSession", BM_QuillmereEchoSession},
                              {"BM_PythonAsyncioLineServer", BM_PythonAsyncioLineServer}};

const bool registered = [] {
  for (int round = 1; round <= kRounds; ++round)
    for (const entry& e : kServers)
      benchmark::RegisterBenchmark(
          (e.name + std::string("/round:") + std::to_string(round)).c_str(), e.fn)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1);
  return true;
}();

}  // namespace
