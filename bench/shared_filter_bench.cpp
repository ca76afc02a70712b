// Filtered walks of the table handler over the people table of 200,000 records under the
// filter AGE > 50 .AND. OK (about a third of the records): GO TOP and SKIP to the end,
// summing AMOUNT. The filter is set once, before the timing; each iteration is one walk.
// - a table open for shared use (no other program at work), in natural order with the
//   read cache off and on, and over an NTX tag of NAME;
// - the same table open for exclusive use, in natural order through the read cache.
// A shared table's walk tests each record it lands on, where an exclusive one follows
// the filter's bit set; run the program of two builds alternately to compare them. Each
// program writes its files in a scratch folder of its own.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "bench/people_table.h"
#include "tableengine/Morvane6Globals.h"
#include "tableengine/handler/Morvane6DBHandler.h"

namespace {

constexpr int kRows = 200000;
constexpr char kFilter[] = "AGE > 50 .AND. OK";

// The scratch folder's name; the folder goes when the program ends.
const std::string& folder() { return bench_support::own_scratch_name("qm-shared-filter-bench"); }

// The table with names.ntx; written once.
const std::string& table() {
  static const std::string path = [] {
    const std::string p = people_table::table_in(folder(), kRows);
    ZKO_dBHandler t(p, "", true, false);
    t.ZKINDEXTO("names.ntx", "", "NAME", "", ZKsetIndexUnique::Duplicates,
                ZKsetSortStatus::Ascending);
    t.ZKINDEXCLEAR();
    return p;
  }();
  return path;
}

int64_t expected_count() {
  int64_t n = 0;
  for (int i = 0; i < kRows; ++i) n += people_table::age_of(i) > 50 && people_table::ok_of(i);
  return n;
}

void filtered_walk(benchmark::State& state, bool shared, bool cache, const char* index) {
  const std::string& path = table();
  const int64_t want = expected_count();
  ZKO_dBHandler t(path, "", true, shared);
  if (*index) t.ZKINDEX(index, "");
  t.ZKSETDBFCACHE(cache);
  t.ZKSETFILTERACTIVE(true);
  t.ZKSETFILTEREXPR(kFilter, false, false, false);
  for (auto _ : state) {
    int64_t count = 0;
    long double amount = 0;
    for (t.ZKGETREC(Morvane6Globals::TOP_RECORD); !t.FILE_EOF; t.ZKSKIP(1)) {
      ++count;
      amount += t.ZKNUMBERGETN(3);
    }
    benchmark::DoNotOptimize(amount);
    if (count != want) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  t.ZKINDEXCLEAR();
}

void BM_SharedFilteredWalkNatural(benchmark::State& state) {
  filtered_walk(state, true, false, "");
}
void BM_SharedFilteredWalkNaturalCached(benchmark::State& state) {
  filtered_walk(state, true, true, "");
}
void BM_SharedFilteredWalkNtxTag(benchmark::State& state) {
  filtered_walk(state, true, false, "names.ntx");
}
void BM_ExclusiveFilteredWalkNaturalCached(benchmark::State& state) {
  filtered_walk(state, false, true, "");
}

}  // namespace

BENCHMARK(BM_SharedFilteredWalkNatural)->Apply(bench_support::repeated);
BENCHMARK(BM_SharedFilteredWalkNaturalCached)->Apply(bench_support::repeated);
BENCHMARK(BM_SharedFilteredWalkNtxTag)->Apply(bench_support::repeated);
BENCHMARK(BM_ExclusiveFilteredWalkNaturalCached)->Apply(bench_support::repeated);
