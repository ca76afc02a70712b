// The table handler over 1,000,000 records of NAME C(20), AGE N(3,0), AMOUNT N(10,2),
// BORN D and OK L: a filter AGE > 50 .AND. OK built into its bit set and walked with
// ZKSKIP(1) summing AMOUNT, and a plain walk of every record through the read cache,
// beside the sqlite3 tool answering SELECT count(*), sum(amount) FROM t WHERE age > 50
// AND ok over the same rows. Run with --benchmark_enable_random_interleaving=true so
// that the three alternate; each reports its minimum and median over the repetitions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6Dates.h"
#include "tableengine/Morvane6DiskHandler.h"
#include "tableengine/Morvane6Functions.h"
#include "tableengine/Morvane6Locale.h"
#include "tableengine/handler/Morvane6DBHandler.h"

namespace {

constexpr int kRows = 1000000;

std::string scratch() {
  static std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "qm-handler-bench").string();
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// Record i: NAME%08d, age i mod 100, amount i / 100, a date walking from 1980, OK
// unless i is a multiple of 3.
int age_of(int i) { return i % 100; }
bool ok_of(int i) { return i % 3 != 0; }

void fill_record(char* rec, int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "NAME%08d        ", i);
  std::memcpy(rec + 1, buf, 20);
  std::snprintf(buf, sizeof buf, "%3d", age_of(i));
  std::memcpy(rec + 21, buf, 3);
  std::snprintf(buf, sizeof buf, "%10.2f", i / 100.0);
  std::memcpy(rec + 24, buf, 10);
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", 1980 + (i % 40), 1 + (i % 12), 1 + (i % 28));
  std::memcpy(rec + 34, buf, 8);
  rec[42] = ok_of(i) ? 'T' : 'F';
}

const std::string& table_path() {
  static std::string path = [] {
    Morvane6Dates::initialize();
    Morvane6DiskHandler::initialize();
    Morvane6Functions::initialize();
    Morvane6Locale::initialize();
    std::string p = scratch() + "/people.dbf";
    std::vector<std::string> schema = {"NAME,C,20,0", "AGE,N,3,0", "AMOUNT,N,10,2", "BORN,D,8,0",
                                       "OK,L,1,0"};
    Morvane6DBF::ZKCREATEDBF2(p, '3', &schema).reset();
    ZKO_dBaseDBF t(p, "", true, false);
    for (int i = 0; i < kRows; ++i) {
      fill_record(t.CURRECORD, i);
      t.ZKAPPEND();
    }
    t.CLOSETABLE();
    return p;
  }();
  return path;
}

const std::string& sqlite_path() {
  static std::string db = [] {
    std::string d = scratch() + "/people.sqlite";
    std::filesystem::remove(d);
    std::string script = scratch() + "/make.sql";
    FILE* f = std::fopen(script.c_str(), "w");
    std::fputs(
        "BEGIN;\n"
        "CREATE TABLE t(name TEXT, age INTEGER, amount REAL, born TEXT, ok INTEGER);\n"
        "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 999999)\n"
        "INSERT INTO t SELECT printf('NAME%08d', i), i % 100, i / 100.0,\n"
        "  printf('%04d%02d%02d', 1980 + i % 40, 1 + i % 12, 1 + i % 28), i % 3 <> 0 FROM c;\n"
        "COMMIT;\n",
        f);
    std::fclose(f);
    std::string cmd = "sqlite3 " + d + " < " + script + " > /dev/null";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "sqlite3 failed\n");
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
  FILE* f = std::fopen(script.c_str(), "w");
  std::fputs("SELECT count(*), sum(amount) FROM t WHERE age > 50 AND ok;\n", f);
  std::fclose(f);
  for (auto _ : state) {
    std::string cmd = "sqlite3 " + db + " < " + script + " > /dev/null";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

BENCHMARK(BM_HandlerFilterBuildAndWalk)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7)
    ->ComputeStatistics("min", minimum)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_HandlerCachedWalk)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7)
    ->ComputeStatistics("min", minimum)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SqliteFilterAggregate)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7)
    ->ComputeStatistics("min", minimum)
    ->ReportAggregatesOnly(true);
