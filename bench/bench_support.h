// What the table benchmarks share: a scratch directory per program, writing a script
// file, running a peer as a whole process, the sqlite3 tool's own statement times, the
// peak resident memory of a piece of work run in a child process, and the registration
// that runs a case once per repetition and reports its minimum and median.
//
// Ours and its peer are registered one after the other; run a program with
// --benchmark_enable_random_interleaving=true so that their repetitions alternate.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace bench_support {

// Debian's interpreter, the one that has python3-dbfread and python3-dbf.
inline constexpr const char* kPython = "/usr/bin/python3";

// A directory NAME under the temporary directory, made on first use.
inline std::string scratch(const std::string& name) {
  std::string d = (std::filesystem::temp_directory_path() / name).string();
  std::filesystem::create_directories(d);
  return d;
}

inline void write_file(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// Runs CMD through the shell with its standard output discarded; true on status 0.
inline bool run_command(const std::string& cmd) {
  return std::system((cmd + " > /dev/null").c_str()) == 0;
}

// Runs the sqlite3 tool on DB (":memory:" for an in-memory database) with the statements
// of the file SCRIPT and gives the sum of the ".timer" real times it prints, in seconds:
// only the statements after the script's ".timer on" count, so loading the rows does
// not. Negative when the tool cannot be run.
inline double sqlite_timed_seconds(const std::string& db, const std::string& script) {
  std::string cmd = "sqlite3 " + db + " < " + script;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[512];
  double real = 0;
  while (std::fgets(line, sizeof line, p)) {
    double r;
    if (std::sscanf(line, "Run Time: real %lf", &r) == 1) real += r;
  }
  return ::pclose(p) == 0 ? real : -1;
}

// One repetition of a sqlite3 case timed by its own ".timer" figures (the case is
// registered with UseManualTime).
inline void sqlite_timed_case(benchmark::State& state, const std::string& db,
                              const std::string& script) {
  for (auto _ : state) {
    double real = sqlite_timed_seconds(db, script);
    if (real < 0) {
      state.SkipWithError("sqlite3 failed");
      break;
    }
    state.SetIterationTime(real);
  }
}

// Runs WORK in a child process and gives the child's peak resident size in kB, or -1
// when WORK raised or returned false. The child starts as a copy of this process, so
// the figure includes what this process held when it forked.
inline long child_peak_kb(const std::function<bool()>& work) {
  pid_t pid = ::fork();
  if (pid == 0) {
    bool ok = false;
    try {
      ok = work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

// The resident size of this process now, in kB (VmRSS), for a child's figure to be read
// against.
inline long resident_kb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

inline double minimum(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// One iteration per repetition, five repetitions, reported as mean, median, min and
// spread in milliseconds: BENCHMARK(BM_Case)->Apply(bench_support::repeated).
inline void repeated(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(5)
      ->ComputeStatistics("min", minimum)
      ->ReportAggregatesOnly(true);
}

}  // namespace bench_support
