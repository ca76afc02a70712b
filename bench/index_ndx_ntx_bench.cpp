// NDX and NTX tags on a table of 1,000,000 records (NAME C(10), AMT N(10,2)): an NDX
// build on NAME and an NTX build on AMT, the REINDEX of each, 100,000 KEYFINDs on the NDX tag and
// 10,000 record rewrites kept current in both tags, the open of the NTX file; beside them the
// sqlite3 tool's CREATE INDEX, 100,000 lookups and 10,000 UPDATEs on the same rows. The find
// reports the pages read per seek (preads counted through the system-call table) and the builds the
// process's peak resident size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "bench/index_bench_table.h"
#include "tableengine/index/Morvane6NDX.h"
#include "tableengine/index/Morvane6NTX.h"

namespace {

using namespace index_bench_table;

double peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

void BM_NdxBuildName(benchmark::State& state) {
  Table t(table_path());
  for (auto _ : state) {
    ZKobjNDXFile f(&t, scratch() + "/name.ndx", true, false, true, true);
    f.ADDTAG("name", "NAME", "", true, false);
    f.close_tags();
  }
  state.counters["peak_MB"] = peak_mb();
}

void BM_NtxBuildAmt(benchmark::State& state) {
  Table t(table_path());
  for (auto _ : state) {
    ZKobjNTXFile f(&t, scratch() + "/amt.ntx", true, false, true, true);
    f.ADDTAG("amt", "AMT", "", true, false);
    f.close_tags();
  }
  state.counters["peak_MB"] = peak_mb();
}

// The files the finds and rewrites use, built once per run from the table as this run
// wrote it (files left by an earlier run hold that run's rewrites).
void ensure_built(Table& t) {
  static bool built = false;
  if (built) return;
  ZKobjNDXFile ndx(&t, scratch() + "/name.ndx", true, false, true, true);
  ndx.ADDTAG("name", "NAME", "", true, false);
  ZKobjNTXFile ntx(&t, scratch() + "/amt.ntx", true, false, true, true);
  ntx.ADDTAG("amt", "AMT", "", true, false);
  built = true;
}

// REINDEX of the files ensure_built made: every key again, into a new file moved into
// the old one's place.
void BM_NdxReindexName(benchmark::State& state) {
  Table t(table_path());
  ensure_built(t);
  for (auto _ : state) {
    ZKobjNDXFile f(&t, scratch() + "/name.ndx", true, false, false, false);
    f.REINDEX();
    f.close_tags();
  }
}

void BM_NtxReindexAmt(benchmark::State& state) {
  Table t(table_path());
  ensure_built(t);
  for (auto _ : state) {
    ZKobjNTXFile f(&t, scratch() + "/amt.ntx", true, false, false, false);
    f.REINDEX();
    f.close_tags();
  }
}

// Opening the NTX file of 1,000,000 keys: the header, and one read of the whole tree
// that tells a file sorted by another program's national table from one in byte order.
void BM_NtxOpenAmt(benchmark::State& state) {
  Table t(table_path());
  ensure_built(t);
  for (auto _ : state) {
    ZKobjNTXFile f(&t, scratch() + "/amt.ntx", false, false, false, false);
    benchmark::DoNotOptimize(f.TAGCOUNT());
  }
}

void BM_NdxFind(benchmark::State& state) {
  Table t(table_path());
  ensure_built(t);
  ZKobjNDXFile f(&t, scratch() + "/name.ndx", true, false, false, false);
  PageReads reads;
  int64_t found = 0;
  for (auto _ : state) {
    reads.count = 0;
    found += find_all(f.tag());
  }
  state.counters["found"] = static_cast<double>(found) / state.iterations();
  state.counters["pages_per_seek"] = static_cast<double>(reads.count) / kFinds;
}

void BM_Rewrites(benchmark::State& state) {
  Table t(table_path());
  ensure_built(t);
  ZKobjNDXFile ndx(&t, scratch() + "/name.ndx", true, false, false, false);
  ZKobjNTXFile ntx(&t, scratch() + "/amt.ntx", true, false, false, false);
  t.indexes = {&ndx, &ntx};
  static uint32_t seed = 2;
  for (auto _ : state) rewrite_records(t, seed++);
  t.indexes.clear();
}

}  // namespace

// Ours and the peer alternate; three repetitions each.
BENCHMARK(BM_NdxBuildName)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_SqliteCreateIndex)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_NtxBuildAmt)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_NdxReindexName)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_NtxReindexAmt)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_NtxOpenAmt)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_NdxFind)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_SqliteLookups)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_Rewrites)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_SqliteUpdates)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
