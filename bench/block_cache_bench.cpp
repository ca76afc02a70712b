// The warm path of the program's block cache: a read of a record's 33 bytes from a block
// held (the mutex taken and released around the copy), beside the same copy from a plain
// buffer, which is what a file's own held block cost before the cache was shared.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "tableengine/Morvane6BlockCache.h"

namespace {

constexpr int kBlocks = 64;
constexpr uint32_t kRecord = 33;

// Places of records, each within one block.
std::vector<int64_t> offsets() {
  std::mt19937 rng(5);
  std::vector<int64_t> out;
  for (int k = 0; k < 4096; ++k)
    out.push_back(static_cast<int64_t>(rng() % kBlocks) * Morvane6BlockCache::BLOCKBYTES +
                  static_cast<int64_t>(rng() % (Morvane6BlockCache::BLOCKBYTES - kRecord)));
  return out;
}

void BM_CacheRead(benchmark::State& state) {
  Morvane6BlockCache::file_blocks f;
  for (int n = 0; n < kBlocks; ++n) {
    auto bytes = Morvane6BlockCache::new_block();
    std::memset(bytes.get(), n, static_cast<size_t>(Morvane6BlockCache::BLOCKBYTES));
    f.keep(n * Morvane6BlockCache::BLOCKBYTES, std::move(bytes), Morvane6BlockCache::BLOCKBYTES);
  }
  const std::vector<int64_t> at = offsets();
  char buf[kRecord];
  size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.read(at[k++ & 4095], buf, kRecord));
    benchmark::DoNotOptimize(buf);
  }
}

void BM_PlainBufferRead(benchmark::State& state) {
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  for (int n = 0; n < kBlocks; ++n) blocks.push_back(Morvane6BlockCache::new_block());
  const std::vector<int64_t> at = offsets();
  char buf[kRecord];
  size_t k = 0;
  for (auto _ : state) {
    const int64_t o = at[k++ & 4095];
    const auto n = static_cast<size_t>(o / Morvane6BlockCache::BLOCKBYTES);
    std::memcpy(buf, blocks[n].get() + o % Morvane6BlockCache::BLOCKBYTES, kRecord);
    benchmark::DoNotOptimize(buf);
  }
}

}  // namespace

BENCHMARK(BM_CacheRead)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainBufferRead)->Repetitions(5)->ReportAggregatesOnly(true);
