// The interpreter's hot paths beside /usr/bin/python3 running the same loop, alternating
// within each repetition (ours, then python's, five times over):
//   assign:  DO WHILE i < N / s = s + i * 2 / i = i + 1 / ENDDO
//   builtin: DO WHILE i < N / s = s + LEN(STR(i)) / i = i + 1 / ENDDO
// at N = 1,000,000 and 10,000,000. The time shown is ours (the script run inside the
// process, engine made and freed included); python_s is python's own loop, timed inside
// python so that its start-up does not count, and ratio is ours over python's. The
// aggregate rows give min and median of each.
//
//   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=ON
//   cmake --build build/release --target interp_loop && build/release/bench/interp_loop
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ScriptEngine/uDB3Engine.h"

namespace {

enum Loop : int64_t { kAssign, kBuiltin };

std::string script(Loop loop, int64_t passes) {
  return "s = 0\n"
         "i = 0\n"
         "DO WHILE i < " +
         std::to_string(passes) + "\n" +
         (loop == kAssign ? "  s = s + i * 2\n" : "  s = s + LEN(STR(i))\n") +
         "  i = i + 1\n"
         "ENDDO\n"
         "? s\n";
}

// What the script prints: the sum of 2i, or of the ten characters of each STR(i).
std::string expected(Loop loop, int64_t passes) {
  const int64_t sum = loop == kAssign ? passes * (passes - 1) : 10 * passes;
  return std::to_string(sum) + "\n";
}

std::string python(Loop loop, int64_t passes) {
  return "/usr/bin/python3 -c 'import time\n"
         "t=time.perf_counter()\n"
         "s=0\ni=0\n"
         "while i < " +
         std::to_string(passes) + ":\n" +
         (loop == kAssign ? "    s = s + i * 2\n" : "    s = s + len(str(i))\n") +
         "    i = i + 1\n"
         "print(time.perf_counter()-t)'";
}

void BM_LoopBesidePython(benchmark::State& state) {
  const Loop loop = static_cast<Loop>(state.range(0));
  const int64_t passes = state.range(1);
  const std::string text = script(loop, passes);
  const std::string want = expected(loop, passes);
  const std::string cmd = python(loop, passes);
  double ours_total = 0;
  double python_total = 0;
  for (auto _ : state) {
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    {
      TDB3Engine engine(nullptr);
      engine.SETONOUTPUT([&out](const std::string& s) { out += s; });
      engine.RUNSCRIPT(text);
    }
    const double ours =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (out != want) {
      state.SkipWithError(("wrong result: " + out).c_str());
      return;
    }
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
      state.SkipWithError("python3 not available");
      return;
    }
    double seconds = 0;
    if (std::fscanf(p, "%lf", &seconds) != 1) seconds = 0;
    ::pclose(p);
    if (seconds <= 0) {
      state.SkipWithError("python3 gave no timing");
      return;
    }
    state.SetIterationTime(ours);
    ours_total += ours;
    python_total += seconds;
  }
  state.counters["python_s"] = python_total / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours_total / python_total;
}

BENCHMARK(BM_LoopBesidePython)
    ->ArgNames({"builtin", "passes"})
    ->Args({kAssign, 1000000})
    ->Args({kBuiltin, 1000000})
    ->Args({kAssign, 10000000})
    ->Args({kBuiltin, 10000000})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ComputeStatistics("min",
                        [](const std::vector<double>& v) {
                          return *std::min_element(v.begin(), v.end());
                        })
    ->ReportAggregatesOnly(true);

}  // namespace
