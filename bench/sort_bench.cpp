// The sort engine beside std::sort of the same (key, tag) pairs held in one vector:
// 1,000,000 random 10-byte text keys and 1,000,000 random doubles, each added and
// retrieved in full. Keys per second are reported as items per second. The peak
// resident memory of a sort run in a child process is reported as a counter (kB) for
// 1,000,000 and 5,000,000 text keys and for 20,000,000 keys with the run memory bound
// lowered to 64 MB so that the runs spill to a file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "bench/bench_support.h"
#include "tableengine/index/Morvane6Sort.h"

namespace {

constexpr size_t kKeys = 1000000;

std::vector<std::array<char, 10>> text_keys(size_t n) {
  std::mt19937_64 rng(42);
  std::vector<std::array<char, 10>> keys(n);
  for (auto& k : keys)
    for (char& c : k) c = static_cast<char>('A' + rng() % 26);
  return keys;
}

std::vector<double> float_keys(size_t n) {
  std::mt19937_64 rng(43);
  std::uniform_real_distribution<double> d(-1e9, 1e9);
  std::vector<double> keys(n);
  for (double& v : keys) v = d(rng);
  return keys;
}

void BM_SortEngineText(benchmark::State& state) {
  const auto keys = text_keys(kKeys);
  for (auto _ : state) {
    TzkSort sorter(10, false, true, nullptr);
    TzkVariant key(16);
    for (size_t k = 0; k < keys.size(); ++k) {
      key.PUTSTRING(std::string_view(keys[k].data(), 10));
      sorter.ADDKEY(key, static_cast<int32_t>(k + 1));
    }
    int32_t tag;
    size_t n = 0;
    while (sorter.GETNEXTKEY(key, tag)) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

void BM_StdSortText(benchmark::State& state) {
  const auto keys = text_keys(kKeys);
  struct Pair {
    std::array<char, 10> key;
    uint32_t tag;
  };
  for (auto _ : state) {
    std::vector<Pair> pairs(keys.size());
    for (size_t k = 0; k < keys.size(); ++k) pairs[k] = {keys[k], static_cast<uint32_t>(k + 1)};
    std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
      int r = std::memcmp(a.key.data(), b.key.data(), 10);
      return r != 0 ? r < 0 : a.tag < b.tag;
    });
    benchmark::DoNotOptimize(pairs.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

void BM_SortEngineFloat(benchmark::State& state) {
  const auto keys = float_keys(kKeys);
  for (auto _ : state) {
    TzkSort sorter(8, false, true, nullptr);
    TzkVariant key(16);
    for (size_t k = 0; k < keys.size(); ++k) {
      key.PUTFLOAT(keys[k]);
      sorter.ADDKEY(key, static_cast<int32_t>(k + 1));
    }
    int32_t tag;
    size_t n = 0;
    while (sorter.GETNEXTKEY(key, tag)) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

void BM_StdSortFloat(benchmark::State& state) {
  const auto keys = float_keys(kKeys);
  for (auto _ : state) {
    std::vector<std::pair<double, uint32_t>> pairs(keys.size());
    for (size_t k = 0; k < keys.size(); ++k) pairs[k] = {keys[k], static_cast<uint32_t>(k + 1)};
    std::sort(pairs.begin(), pairs.end());
    benchmark::DoNotOptimize(pairs.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

// Sorts COUNT random text keys in a child process; its peak resident memory, the
// child's own, not the benchmark's vectors (no figure for a wrong order).
bench_support::ChildPeak peak_of_sort(size_t count, int64_t bound) {
  return bench_support::child_peak([&] {
    std::mt19937_64 rng(44);
    TzkSort sorter(10, false, true, nullptr);
    if (bound) sorter.set_run_memory_limit(bound);
    TzkVariant key(16);
    char buf[10];
    for (size_t k = 0; k < count; ++k) {
      for (char& c : buf) c = static_cast<char>('A' + rng() % 26);
      key.PUTSTRING(std::string_view(buf, 10));
      sorter.ADDKEY(key, static_cast<int32_t>(k + 1));
    }
    int32_t tag;
    std::string last;
    bool ordered = true;
    while (sorter.GETNEXTKEY(key, tag)) {
      std::string s(key.bytes());
      if (s < last) ordered = false;
      last.swap(s);
    }
    return ordered;
  });
}

void BM_SortEnginePeakMemory(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  const int64_t bound = state.range(1) * 1024 * 1024;
  bench_support::ChildPeak peak;
  for (auto _ : state) peak = peak_of_sort(count, bound);
  bench_support::report_peak(state, peak);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

}  // namespace

BENCHMARK(BM_SortEngineText)->Apply(bench_support::repeated);
BENCHMARK(BM_StdSortText)->Apply(bench_support::repeated);
BENCHMARK(BM_SortEngineFloat)->Apply(bench_support::repeated);
BENCHMARK(BM_StdSortFloat)->Apply(bench_support::repeated);
BENCHMARK(BM_SortEnginePeakMemory)
    ->Args({1000000, 0})
    ->Args({5000000, 0})
    ->Args({20000000, 64})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
