// The interpreter's hot path: a DO WHILE loop whose body is two assignments, run for
// 1,000,000 passes, beside the same loop in python3 (timed inside python itself so its
// start-up does not count).
//
//   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=ON
//   cmake --build build/release --target interp_loop && build/release/bench/interp_loop
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "ScriptEngine/uDB3Engine.h"

namespace {

constexpr int kPasses = 1000000;

const std::string& program() {
  static const std::string text =
      "s = 0\n"
      "i = 0\n"
      "DO WHILE i < " + std::to_string(kPasses) + "\n"
      "  s = s + i * 2\n"
      "  i = i + 1\n"
      "ENDDO\n"
      "? s\n";
  return text;
}

void BM_ScriptDoWhile(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    TDB3Engine engine(nullptr);
    engine.SETONOUTPUT([&out](const std::string& s) { out += s; });
    engine.RUNSCRIPT(program());
  }
  if (out != "999999000000\n") state.SkipWithError(("wrong result: " + out).c_str());
}
BENCHMARK(BM_ScriptDoWhile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Python3Loop(benchmark::State& state) {
  const std::string cmd =
      "/usr/bin/python3 -c 'import time\n"
      "t=time.perf_counter()\n"
      "s=0\ni=0\n"
      "while i < " + std::to_string(kPasses) + ":\n"
      "    s = s + i * 2\n"
      "    i = i + 1\n"
      "print(time.perf_counter()-t)'";
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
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
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_Python3Loop)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
