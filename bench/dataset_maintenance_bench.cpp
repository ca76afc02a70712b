// The dataset's record search and table copy over the people table of 1,000,000
// records:
// - a case-insensitive LOCATE of a NAME no record holds (a full scan that finds
//   nothing), beside the handler's own cached walk reading NAME of every record and
//   comparing it without case, and the sqlite3 tool scanning the same rows with
//   upper(name) = 'X' (its own ".timer" figure, so starting the tool does not count);
// - COPYTO of the whole table into a new file, beside cp copying the file.
// Run with --benchmark_enable_random_interleaving=true so that the cases alternate.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "ScriptEngine/SystemStartup.h"
#include "bench/bench_support.h"
#include "bench/people_table.h"
#include "classlib/Text.h"
#include "tableengine/handler/Morvane6DBHandler.h"
#include "tableengine/handler/Morvane6Dataset.h"

namespace {

constexpr int kRows = 1000000;

std::string scratch() { return bench_support::scratch("qm-maintenance-bench"); }

const std::string& table_path() {
  SystemStartup::Initialize();
  return people_table::table_in("qm-maintenance-bench", kRows);
}

const std::string& sqlite_path() {
  static std::string db = [] {
    std::string d = scratch() + "/people.sqlite";
    people_table::write_sqlite(d, kRows);
    return d;
  }();
  return db;
}

void open_dataset(TMorvaneDataSet& ds) {
  table_path();
  ds.SETDATABASENAME(scratch());
  ds.SETTABLENAME("people.dbf");
  ds.SetExclusive(true);
  ds.Open();
}

void BM_DatasetLocateMissNoCase(benchmark::State& state) {
  TMorvaneDataSet ds;
  open_dataset(ds);
  for (auto _ : state) {
    if (ds.Locate("NAME", DB::Values{"x"}, {loCaseInsensitive})) state.SkipWithError("found");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_HandlerScanNoCase(benchmark::State& state) {
  const std::string& path = table_path();
  for (auto _ : state) {
    ZKO_dBHandler t(path, "", false, false);
    t.ZKSETDBFCACHE(true);
    int64_t hits = 0;
    for (t.ZKGETREC(Morvane6Globals::TOP_RECORD); !t.FILE_EOF; t.ZKSKIP(1))
      hits += Text::IsoSameText(t.ZKFIELDGETN(1), "X");
    if (hits != 0) state.SkipWithError("found");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SqliteUpperNameScan(benchmark::State& state) {
  const std::string& db = sqlite_path();
  std::string script = scratch() + "/upper.sql";
  bench_support::write_file(script, ".timer on\nSELECT count(*) FROM t WHERE upper(name) = 'X';\n");
  bench_support::sqlite_timed_case(state, db, script);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_DatasetCopyTo(benchmark::State& state) {
  TMorvaneDataSet ds;
  open_dataset(ds);
  const std::string target = scratch() + "/copy.dbf";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(target);
    state.ResumeTiming();
    ds.COPYTO(target, "");
  }
  if (std::filesystem::file_size(target) != std::filesystem::file_size(table_path()))
    state.SkipWithError("copy differs in size");
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(std::filesystem::file_size(table_path())));
}

void BM_CpCopy(benchmark::State& state) {
  const std::string& path = table_path();
  const std::string target = scratch() + "/cp.dbf";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(target);
    state.ResumeTiming();
    if (!bench_support::run_command("cp " + path + " " + target)) state.SkipWithError("cp failed");
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(std::filesystem::file_size(path)));
}

}  // namespace

BENCHMARK(BM_DatasetLocateMissNoCase)->Apply(bench_support::repeated);
BENCHMARK(BM_HandlerScanNoCase)->Apply(bench_support::repeated);
BENCHMARK(BM_SqliteUpperNameScan)->UseManualTime()->Apply(bench_support::repeated);
BENCHMARK(BM_DatasetCopyTo)->Apply(bench_support::repeated);
BENCHMARK(BM_CpCopy)->Apply(bench_support::repeated);
