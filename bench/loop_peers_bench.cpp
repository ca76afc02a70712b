// Two script loops run by the host program beside the same loops in CPython and Lua 5.4,
// each as a whole process, start-up included:
//   assign:  DO WHILE i < N / s = s + i * 2 / i = i + 1 / ENDDO
//   builtin: DO WHILE i < N / s = s + LEN(STR(i)) / i = i + 1 / ENDDO
// beside python's `s = s + i * 2` and `s = s + len("%10d" % i)` and Lua's
// `s = s + i * 2` and `s = s + #string.format("%10d", i)`, at N = 1,000,000. The
// variables are globals in both peers, as memory variables are names looked up at run
// time. Each repetition runs ours, then python, then Lua, so a change in the machine's
// load falls on all three; every output is checked.
//
// The time shown is our wall time; the counters give each peer's wall time (python_s,
// lua_s) and each program's CPU time (user + system: cpu_s, python_cpu_s, lua_cpu_s),
// which a busy machine disturbs less, the ratios of ours over each peer's (wall and
// CPU), and the one-minute load average at the end of the repetition. A peer that is
// not installed is left out with a message. Run it on one core, e.g.
//
//   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=ON
//   cmake --build build/release --target loop_peers_bench Quillmere
//   taskset -c 3 build/release/bench/loop_peers_bench
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"

extern char** environ;

namespace {

enum Loop : int64_t { kAssign, kBuiltin };

constexpr int64_t kPasses = 1000000;

struct process_time {
  bool ok = false;
  double wall = 0;
  double cpu = 0;
  std::string out;
};

// Runs ARGV (its first word looked up on PATH) with its standard output read through a
// pipe; ok when it ends with status 0.
process_time run_process(const std::vector<std::string>& argv) {
  process_time got;
  int fds[2];
  if (::pipe(fds) != 0) return got;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (spawned != 0) return got;
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  got.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  got.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  got.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return got;
}

// The last line a program printed, without its line end.
std::string last_line(std::string out) {
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  const size_t at = out.find_last_of('\n');
  return at == std::string::npos ? out : out.substr(at + 1);
}

// The sum of 2i, or of the ten characters of each number's text.
std::string expected(Loop loop) {
  return std::to_string(loop == kAssign ? kPasses * (kPasses - 1) : 10 * kPasses);
}

std::string our_script(Loop loop) {
  return "s = 0\ni = 0\nDO WHILE i < " + std::to_string(kPasses) + "\n" +
         (loop == kAssign ? "  s = s + i * 2\n" : "  s = s + LEN(STR(i))\n") +
         "  i = i + 1\nENDDO\n? s\n";
}

std::string python_program(Loop loop) {
  return "s = 0\ni = 0\nwhile i < " + std::to_string(kPasses) + ":\n" +
         (loop == kAssign ? "    s = s + i * 2\n" : "    s = s + len(\"%10d\" % i)\n") +
         "    i = i + 1\nprint(s)\n";
}

std::string lua_program(Loop loop) {
  return "s = 0\ni = 0\nwhile i < " + std::to_string(kPasses) + " do\n" +
         (loop == kAssign ? "  s = s + i * 2\n" : "  s = s + #string.format(\"%10d\", i)\n") +
         "  i = i + 1\nend\nprint(s)\n";
}

// The first of CANDIDATES that can be executed (a name without "/" is looked up on
// PATH), empty for none.
std::string find_program(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    if (c.find('/') != std::string::npos) {
      if (::access(c.c_str(), X_OK) == 0) return c;
      continue;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    size_t from = 0;
    while (from <= dirs.size()) {
      size_t to = dirs.find(':', from);
      if (to == std::string::npos) to = dirs.size();
      const std::string full = dirs.substr(from, to - from) + "/" + c;
      if (to > from && ::access(full.c_str(), X_OK) == 0) return full;
      from = to + 1;
    }
  }
  return std::string();
}

struct peer {
  const char* name;  // the counters' prefix
  std::string program;
  std::vector<std::string> argv;
};

void BM_LoopBesidePeers(benchmark::State& state) {
  const Loop loop = static_cast<Loop>(state.range(0));
  const std::string dir = bench_support::scratch("qm_loop_peers");
  const std::string file = dir + (loop == kAssign ? "/assign.prg" : "/builtin.prg");
  bench_support::write_file(file, our_script(loop));
  const std::vector<std::string> ours = {std::string(QM_BINARY_DIR) + "/Quillmere", file};
  const std::string want = expected(loop);

  std::vector<peer> peers;
  const std::string python = find_program({bench_support::kPython, "python3"});
  if (python.empty())
    std::fprintf(stderr, "python3 not found: CPython left out\n");
  else
    peers.push_back({"python", python, {python, "-c", python_program(loop)}});
  const std::string lua = find_program({"lua5.4"});
  if (lua.empty())
    std::fprintf(stderr, "lua5.4 not found (apt-get install lua5.4): Lua left out\n");
  else
    peers.push_back({"lua", lua, {lua, "-e", lua_program(loop)}});

  std::vector<double> wall(peers.size()), cpu(peers.size());
  double our_wall = 0;
  double our_cpu = 0;
  for (auto _ : state) {
    const process_time t = run_process(ours);
    if (!t.ok || last_line(t.out) != want) {
      state.SkipWithError(("our loop printed " + last_line(t.out)).c_str());
      return;
    }
    our_wall += t.wall;
    our_cpu += t.cpu;
    state.SetIterationTime(t.wall);
    for (size_t k = 0; k < peers.size(); ++k) {
      const process_time p = run_process(peers[k].argv);
      if (!p.ok || last_line(p.out) != want) {
        state.SkipWithError((std::string(peers[k].name) + " printed " + last_line(p.out)).c_str());
        return;
      }
      wall[k] += p.wall;
      cpu[k] += p.cpu;
    }
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["cpu_s"] = our_cpu / runs;
  for (size_t k = 0; k < peers.size(); ++k) {
    const std::string name = peers[k].name;
    state.counters[name + "_s"] = wall[k] / runs;
    state.counters[name + "_cpu_s"] = cpu[k] / runs;
    state.counters["ratio_" + name] = our_wall / wall[k];
    state.counters["cpu_ratio_" + name] = our_cpu / cpu[k];
  }
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}

// Seven repetitions rather than five: the spread on a busy machine is wide.
BENCHMARK(BM_LoopBesidePeers)
    ->ArgName("builtin")
    ->Arg(kAssign)
    ->Arg(kBuiltin)
    ->UseManualTime()
    ->Apply(bench_support::repeated)
    ->Repetitions(7);

}  // namespace
