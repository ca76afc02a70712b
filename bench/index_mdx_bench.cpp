// An MDX file with tags on NAME and AMT (a BCD key, decoded on each page load) over the
// index benchmarks' table of 1,000,000 records: both tags built, 100,000 KEYFINDs on
// NAME and 10,000 record rewrites kept current in both tags; beside them the sqlite3
// tool's two CREATE INDEX, the same 100,000 lookups and 10,000 UPDATEs in one
// transaction, each run as a whole process on the same rows. The find reports the
// pages read per seek (preads at the system-call seam); the build's peak resident size
// is measured in a child process, beside the resident size it started from.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_support.h"
#include "bench/index_bench_table.h"
#include "tableengine/index/Morvane6MDX.h"

namespace {

using namespace index_bench_table;

// Not named like the table, so that the table is not marked as having it as its
// production index.
std::string mdx_path() { return scratch() + "/tags.mdx"; }

void build(Table& t, const std::string& path) {
  ZKobjMDXFile f(&t, path, true, false, true, true);
  f.ADDTAG("name", "NAME", "", true, false);
  f.ADDTAG("amt", "AMT", "", true, false);
  f.close_tags();
}

// The file the finds and rewrites use, built once per run from the table as this run
// wrote it (a file left by an earlier run holds that run's rewrites).
void ensure_built(Table& t) {
  static bool built = false;
  if (!built) build(t, mdx_path());
  built = true;
}

void BM_MdxBuildNameAndAmt(benchmark::State& state) {
  Table t(table_path());
  for (auto _ : state) build(t, mdx_path());
}

void BM_MdxBuildPeak(benchmark::State& state) {
  const std::string& path = table_path();
  bench_support::ChildPeak peak;
  for (auto _ : state)
    peak = bench_support::child_peak([&] {
      Table t(path);
      build(t, scratch() + "/peak.mdx");
      return true;
    });
  bench_support::report_peak(state, peak);
}

void BM_MdxFind(benchmark::State& state) {
  Table t(table_path());
  ensure_built(t);
  ZKobjMDXFile f(&t, mdx_path(), true, false, false, false);
  ZKobjIndexTag* tag = f.TAGBYNAME("NAME");
  PageReads reads;
  int64_t found = 0;
  for (auto _ : state) {
    reads.count = 0;
    found = find_all(tag);
  }
  // Fewer than all once the rewrites have run: they give records other names.
  state.counters["found"] = static_cast<double>(found);
  state.counters["pages_per_seek"] = static_cast<double>(reads.count) / kFinds;
}

void BM_MdxRewrites(benchmark::State& state) {
  Table t(table_path());
  ensure_built(t);
  ZKobjMDXFile f(&t, mdx_path(), true, false, false, false);
  t.indexes = {&f};
  static uint32_t seed = 2;
  for (auto _ : state) rewrite_records(t, seed++);
  t.indexes.clear();
}

}  // namespace

BENCHMARK(BM_MdxBuildNameAndAmt)->Apply(bench_support::repeated);
BENCHMARK(BM_SqliteCreateTwoIndexes)->Apply(bench_support::repeated);
BENCHMARK(BM_MdxFind)->Apply(bench_support::repeated);
BENCHMARK(BM_SqliteLookups)->Apply(bench_support::repeated);
// Three repetitions: each takes about a minute.
BENCHMARK(BM_MdxRewrites)->Apply(bench_support::repeated)->Repetitions(3);
BENCHMARK(BM_SqliteUpdates)->Apply(bench_support::repeated)->Repetitions(3);
BENCHMARK(BM_MdxBuildPeak)->Iterations(1)->Unit(benchmark::kMillisecond);
