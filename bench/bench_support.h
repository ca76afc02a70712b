// What the table benchmarks share: a scratch directory per program, writing a script
// file, running a peer as a whole process, the sqlite3 tool's own statement times, the
// peak resident memory and wall time of a piece of work run in a child process, the peak
// of a case run in this process, and the registration
// that runs a case once per repetition and reports its minimum and median.
//
// Ours and its peer are registered one after the other; run a program with
// --benchmark_enable_random_interleaving=true so that their repetitions alternate.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The name of a scratch directory of this program's own, PREFIX and the process id,
// which goes with all it holds when the program ends (two programs of two builds run
// side by side keep their files apart). The first call names it for the program.
inline const std::string& own_scratch_name(const std::string& prefix) {
  static const std::string name = prefix + "-" + std::to_string(::getpid());
  static const struct remover {
    ~remover() {
      std::error_code ignored;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() / name, ignored);
    }
  } remove_at_end;
  return name;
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

// The resident size figure NAME ("VmRSS", "VmHWM") of this process, in kB; -1 when
// unknown.
inline long status_kb(const char* name) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  const size_t len = std::strlen(name);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, name, len) == 0 && line[len] == ':') {
      kb = std::strtol(line + len + 1, nullptr, 10);
      break;
    }
  std::fclose(f);
  return kb;
}

// What a child's work took: its peak resident size in kB, how far that peak rose above
// the resident size it had once the memory it inherited and had freed was given back
// (the memory the work itself added; -1 when the peak could not be reset), and the
// work's wall time in seconds, timed in the child (the fork and the wait left out).
struct ChildPeak {
  long peak_kb = -1;
  long added_kb = -1;
  double seconds = -1;
};

// Sets the peak resident size (VmHWM, and with it getrusage's ru_maxrss) back to the
// present size; false when the system does not let it.
inline bool reset_peak() {
  FILE* c = std::fopen("/proc/self/clear_refs", "w");
  bool reset = c && std::fputs("5", c) >= 0;
  if (c) reset = std::fclose(c) == 0 && reset;
  return reset;
}

// Runs WORK in a child process; peak_kb stays -1 when WORK raised or returned false.
inline ChildPeak child_peak(const std::function<bool()>& work) {
  struct Sent {
    long added_kb;
    double seconds;
  };
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::malloc_trim(0);
    const long base = status_kb("VmRSS");
    const bool reset = reset_peak();
    bool ok = false;
    const auto start = std::chrono::steady_clock::now();
    try {
      ok = work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const Sent sent{reset && base >= 0 ? status_kb("VmHWM") - base : -1, took.count()};
    if (::write(fds[1], &sent, sizeof sent) != sizeof sent) ok = false;
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  ChildPeak got;
  Sent sent{};
  if (::read(fds[0], &sent, sizeof sent) != sizeof sent) sent = {-1, -1};
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    got.peak_kb = usage.ru_maxrss;
    got.added_kb = sent.added_kb;
    got.seconds = sent.seconds;
  }
  return got;
}

// A child's figures as the case's counters; an error when the work failed.
inline void report_peak(benchmark::State& state, const ChildPeak& peak) {
  if (peak.peak_kb < 0) state.SkipWithError("the work failed");
  state.counters["peak_kB"] = static_cast<double>(peak.peak_kb);
  state.counters["added_kB"] = static_cast<double>(peak.added_kb);
}

// One repetition per iteration run as WORK in a fresh child, after PREPARE in this
// process (untimed): the child's own time of WORK is the iteration's (the case is
// registered with UseManualTime), its peak the counters.
inline void child_timed_case(benchmark::State& state, const std::function<void()>& prepare,
                             const std::function<bool()>& work) {
  ChildPeak peak;
  for (auto _ : state) {
    prepare();
    peak = child_peak(work);
    if (peak.peak_kb < 0) break;
    state.SetIterationTime(peak.seconds);
  }
  report_peak(state, peak);
}

// The peak resident size of this process while a case runs in it, from the moment it
// is made: peak_kB is getrusage's ru_maxrss (the whole process, what earlier cases left
// resident included), added_kB how far it rose above the resident size at the start.
class InProcessPeak {
 public:
  InProcessPeak() : base_(status_kb("VmRSS")), reset_(reset_peak()) {}
  void report(benchmark::State& state) const {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_kB"] = static_cast<double>(usage.ru_maxrss);
    // The kernel counts resident pages per thread and sums them late: a case that adds
    // nothing may read a little below its start.
    state.counters["added_kB"] =
        reset_ && base_ >= 0 ? static_cast<double>(std::max(usage.ru_maxrss - base_, 0L)) : -1.0;
  }

 private:
  long base_;
  bool reset_;
};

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
