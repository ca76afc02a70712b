// A compound CDX file with tags on NAME and AMT (compact leaves, numbers as
// order-preserving bytes) over the index benchmarks' table of 1,000,000 records: both
// tags built and rebuilt (REINDEX), 100,000 KEYFINDs on NAME and 10,000 record rewrites kept
// current in both tags through TAGUPDATE; beside them the sqlite3 tool's two CREATE INDEX, the same
// 100,000 lookups and 10,000 UPDATEs, each run as a whole process on the same rows. The
// find reports the pages read per seek; the build reports the file's size beside the
// two NDX files of the same keys, and its peak resident size is measured in a child.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/bench_support.h"
#include "bench/index_bench_table.h"
#include "tableengine/index/Morvane6CDX.h"
#include "tableengine/index/Morvane6NDX.h"

namespace {

using namespace index_bench_table;
using Cases = TwoTagFile<ZKobjCDXFile>;

// Not named like the table, so that the table is not marked as having it as its
// production index.
std::string cdx_path() { return scratch() + "/tags.cdx"; }

// Bytes of the NDX files of the same two keys, built once.
double ndx_bytes(Table& t) {
  static double bytes = [&t] {
    double total = 0;
    for (const char* key : {"NAME", "AMT"}) {
      const std::string path = scratch() + "/" + key + ".ndx";
      {
        ZKobjNDXFile f(&t, path, true, false, true, true);
        f.ADDTAG(key, key, "", true, false);
        f.close_tags();
      }
      total += static_cast<double>(std::filesystem::file_size(path));
    }
    return total;
  }();
  return bytes;
}

void BM_CdxBuildNameAndAmt(benchmark::State& state) {
  Table t(table_path());
  for (auto _ : state) Cases::build(t, cdx_path());
  state.counters["cdx_bytes"] = static_cast<double>(std::filesystem::file_size(cdx_path()));
  state.counters["ndx_bytes"] = ndx_bytes(t);
}

// REINDEX of the two-tag file: both tags again, into a new file moved into the old
// one's place.
void BM_CdxReindex(benchmark::State& state) {
  Table t(table_path());
  if (!std::filesystem::exists(cdx_path())) Cases::build(t, cdx_path());
  for (auto _ : state) {
    ZKobjCDXFile f(&t, cdx_path(), true, false, false, false);
    f.REINDEX();
    f.close_tags();
  }
}

void BM_CdxBuildPeak(benchmark::State& state) { Cases::build_peak(state, scratch() + "/peak.cdx"); }

void BM_CdxFind(benchmark::State& state) { Cases::finds(state, cdx_path()); }

void BM_CdxRewrites(benchmark::State& state) { Cases::rewrites(state, cdx_path()); }

}  // namespace

BENCHMARK(BM_CdxBuildNameAndAmt)->Apply(bench_support::repeated);
BENCHMARK(BM_CdxReindex)->Apply(bench_support::repeated);
BENCHMARK(BM_SqliteCreateTwoIndexes)->Apply(bench_support::repeated);
BENCHMARK(BM_CdxFind)->Apply(bench_support::repeated);
BENCHMARK(BM_SqliteLookups)->Apply(bench_support::repeated);
// Three repetitions: the rewrites take longest.
BENCHMARK(BM_CdxRewrites)->Apply(bench_support::repeated)->Repetitions(3);
BENCHMARK(BM_SqliteUpdates)->Apply(bench_support::repeated)->Repetitions(3);
BENCHMARK(BM_CdxBuildPeak)->Iterations(1)->Unit(benchmark::kMillisecond);
