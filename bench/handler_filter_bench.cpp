// The table handler over 1,000,000 records of NAME C(20), AGE N(3,0), AMOUNT N(10,2),
// BORN D and OK L: a filter AGE > 50 .AND. OK built into its bit set and walked with
// ZKSKIP(1) summing AMOUNT, and a plain walk of every record through the read cache,
// beside the sqlite3 tool answering SELECT count(*), sum(amount) FROM t WHERE age > 50
// AND ok over the same rows. Run with --benchmark_enable_random_interleaving=true so
// that the three alternate; each reports its minimum and median over the repetitions.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_support.h"
#include "bench/people_table.h"
#include "tableengine/handler/Morvane6DBHandler.h"

namespace {

using people_table::age_of;
using people_table::ok_of;

constexpr int kRows = 1000000;

std::string scratch() { return bench_support::scratch("qm-handler-bench"); }

const std::string& table_path() { return people_table::table_in("qm-handler-bench", kRows); }

const std::string& sqlite_path() {
  static std::string db = [] {
    std::string d = scratch() + "/people.sqlite";
    people_table::write_sqlite(d, kRows);
    return d;
  }();
  return db;
}

int64_t expected_count() {
  int64_t n = 0;
  for (int i = 0; i < kRows; ++i) n += age_of(i) > 50 && ok_of(i);
  return n;
}

void BM_HandlerFilterBuildAndWalk(benchmark::State& state) {
  const std::string& path = table_path();
  const int64_t want = expected_count();
  for (auto _ : state) {
    ZKO_dBHandler t(path, "", false, false);
    t.ZKSETDBFCACHE(true);
    t.ZKSETFILTERACTIVE(true);
    t.ZKSETFILTEREXPR("AGE > 50 .AND. OK", false, false, false);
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
}

void BM_HandlerCachedWalk(benchmark::State& state) {
  const std::string& path = table_path();
  for (auto _ : state) {
    ZKO_dBHandler t(path, "", false, false);
    t.ZKSETDBFCACHE(true);
    int64_t count = 0;
    for (t.ZKGETREC(Morvane6Globals::TOP_RECORD); !t.FILE_EOF; t.ZKSKIP(1)) ++count;
    benchmark::DoNotOptimize(count);
    if (count != kRows) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SqliteFilterAggregate(benchmark::State& state) {
  const std::string& db = sqlite_path();
  std::string script = scratch() + "/query.sql";
  bench_support::write_file(script, "SELECT count(*), sum(amount) FROM t WHERE age > 50 AND ok;\n");
  for (auto _ : state) {
    if (!bench_support::run_command("sqlite3 " + db + " < " + script))
      state.SkipWithError("sqlite3 failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

}  // namespace

BENCHMARK(BM_HandlerFilterBuildAndWalk)->Apply(bench_support::repeated);
BENCHMARK(BM_HandlerCachedWalk)->Apply(bench_support::repeated);
BENCHMARK(BM_SqliteFilterAggregate)->Apply(bench_support::repeated);
