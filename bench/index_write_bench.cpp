// Record writes with index files open: appends to and rewrites in a table of 1,000,000
// records (NAME C(10), AGE N(3)) with an NDX on NAME and a CDX tag on NAME open, the
// table opened for exclusive use (arg 0) and shared (arg 1). Each repetition starts
// from copies of the same files and makes 20,000 appends, or rewrites 20,000 records
// with new names spread over the whole key range; the flush that ends it is not timed.
// Run with --benchmark_repetitions=5 for min and median per case.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6Startup.h"
#include "tableengine/handler/Morvane6DBHandler.h"

namespace {

constexpr int kRows = 1000000;
constexpr int kWrites = 20000;

namespace fs = std::filesystem;

std::string dir() { return bench_support::scratch("qm-index-write-bench"); }
std::string master(const std::string& name) { return dir() + "/master_" + name; }
std::string work(const std::string& name) { return dir() + "/" + name; }

std::string name_of(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "N%08d", n);
  return buf;
}

// The table (names in a scattered order) and both index files, written once.
void set_up() {
  static bool done = false;
  if (done) return;
  done = true;
  Morvane6Startup::initialize();
  const std::string table = master("t.dbf");
  std::vector<std::string> schema = {"NAME,C,10,0", "AGE,N,3,0"};
  Morvane6DBF::ZKCREATEDBF2(table, '3', &schema).reset();
  {
    ZKO_dBaseDBF t(table, "", true, false);
    for (int i = 0; i < kRows; ++i) {
      const std::string name = name_of(static_cast<int>((static_cast<int64_t>(i) * 7919) % kRows) * 2);
      std::snprintf(t.CURRECORD + 1, 14, "%-10s%3d", name.c_str(), i % 100);
      t.ZKAPPEND();
    }
    t.CLOSETABLE();
  }
  ZKO_dBHandler t(table, "", true, false);
  t.ZKINDEXTO(master("byname.ndx"), "BYNAME", "NAME", "", ZKsetIndexUnique::Duplicates,
              ZKsetSortStatus::Ascending);
  t.ZKINDEXTO(master("byname.cdx"), "NAME", "NAME", "", ZKsetIndexUnique::Duplicates,
              ZKsetSortStatus::Ascending);
  t.ZKINDEXCLEAR();
}

void restore() {
  for (const char* f : {"t.dbf", "byname.ndx", "byname.cdx"})
    fs::copy_file(master(f), work(f), fs::copy_options::overwrite_existing);
}

void writes(benchmark::State& state, bool append) {
  set_up();
  const bool shared = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    restore();
    ZKO_dBHandler t(work("t.dbf"), "", true, shared);
    t.ZKINDEX(work("byname.ndx") + "," + work("byname.cdx"), "");
    state.ResumeTiming();
    for (int k = 0; k < kWrites; ++k) {
      // Odd names fall between the table's even ones, all over the key range.
      const std::string name = name_of(static_cast<int>((static_cast<int64_t>(k) * 104729) % kRows) * 2 + 1);
      if (append) {
        t.ZKBLANK();
        t.ZKFIELDPUTN(1, name);
        t.ZKFIELDPUTN(2, "42");
        t.ZKAPPEND();
      } else {
        const int32_t rec = static_cast<int32_t>((static_cast<int64_t>(k) * 15485863) % kRows) + 1;
        t.ZKGETREC(rec);
        t.ZKFIELDPUTN(1, name);
        t.ZKPUTREC(rec);
      }
    }
    state.PauseTiming();
    // The flush's fsync waits for the disk, which other work shares: left out.
    t.ZKFLUSH();
    t.ZKINDEXCLEAR();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kWrites);
}

void BM_IndexedAppend(benchmark::State& state) { writes(state, true); }
void BM_IndexedRewrite(benchmark::State& state) { writes(state, false); }

}  // namespace

BENCHMARK(BM_IndexedAppend)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_IndexedRewrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
