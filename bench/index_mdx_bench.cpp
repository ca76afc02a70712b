// An MDX file with tags on NAME and AMT (a BCD key, decoded on each page load) over the
// index benchmarks' table of 1,000,000 records: both tags built and rebuilt (REINDEX), 100,000
// KEYFINDs on NAME and 10,000 record rewrites kept current in both tags; beside them the sqlite3
// tool's two CREATE INDEX, the same 100,000 lookups and 10,000 UPDATEs in one
// transaction, each run as a whole process on the same rows. The find reports the
// pages read per seek (preads at the system-call seam); the build's peak resident size
// is measured in a child process, beside the resident size it started from.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/bench_support.h"
#include "bench/index_bench_table.h"
#include "tableengine/index/Morvane6MDX.h"

namespace {

using namespace index_bench_table;
using Cases = TwoTagFile<ZKobjMDXFile>;

// Not named like the table, so that the table is not marked as having it as its
// production index.
std::string mdx_path() { return scratch() + "/tags.mdx"; }

void BM_MdxBuildNameAndAmt(benchmark::State& state) {
  Table t(table_path());
  for (auto _ : state) Cases::build(t, mdx_path());
}

// REINDEX of the two-tag file: both tags again, into a new file moved into the old
// one's place.
void BM_MdxReindex(benchmark::State& state) {
  Table t(table_path());
  if (!std::filesystem::exists(mdx_path())) Cases::build(t, mdx_path());
  for (auto _ : state) {
    ZKobjMDXFile f(&t, mdx_path(), true, false, false, false);
    f.REINDEX();
    f.close_tags();
  }
}

void BM_MdxBuildPeak(benchmark::State& state) { Cases::build_peak(state, scratch() + "/peak.mdx"); }

void BM_MdxFind(benchmark::State& state) { Cases::finds(state, mdx_path()); }

void BM_MdxRewrites(benchmark::State& state) { Cases::rewrites(state, mdx_path()); }

}  // namespace

BENCHMARK(BM_MdxBuildNameAndAmt)->Apply(bench_support::repeated);
BENCHMARK(BM_MdxReindex)->Apply(bench_support::repeated);
BENCHMARK(BM_SqliteCreateTwoIndexes)->Apply(bench_support::repeated);
BENCHMARK(BM_MdxFind)->Apply(bench_support::repeated);
BENCHMARK(BM_SqliteLookups)->Apply(bench_support::repeated);
// Three repetitions: each takes about a minute.
BENCHMARK(BM_MdxRewrites)->Apply(bench_support::repeated)->Repetitions(3);
BENCHMARK(BM_SqliteUpdates)->Apply(bench_support::repeated)->Repetitions(3);
BENCHMARK(BM_MdxBuildPeak)->Iterations(1)->Unit(benchmark::kMillisecond);
