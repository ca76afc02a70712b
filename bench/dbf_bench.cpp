// Appending and scanning a DBF table of C(20), N(10,2), D and L fields, side by side
// with the sqlite3 command-line tool inserting the same rows in one transaction and
// scanning them with an aggregate, and with a plain read of the table file's bytes
// from the page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "classlib/Numbers.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6Dates.h"
#include "tableengine/Morvane6DiskHandler.h"

namespace {

constexpr int kRows = 1000000;

std::string scratch() {
  static std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "qm-dbf-bench").string();
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

void start_up() {
  Morvane6Dates::initialize();
  Morvane6DiskHandler::initialize();
}

// Record i: NAME%08d, i / 100 with two decimals, a date walking from 1980, T or F.
void fill_record(char* rec, int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "NAME%08d        ", i);
  std::memcpy(rec + 1, buf, 20);
  std::snprintf(buf, sizeof buf, "%10.2f", i / 100.0);
  std::memcpy(rec + 21, buf, 10);
  int y = 1980 + (i % 40), m = 1 + (i % 12), d = 1 + (i % 28);
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
  std::memcpy(rec + 31, buf, 8);
  rec[39] = (i & 1) ? 'T' : 'F';
}

std::string make_table() {
  std::string path = scratch() + "/bench.dbf";
  std::vector<std::string> schema = {"NAME,C,20,0", "AMOUNT,N,10,2", "BORN,D,8,0", "OK,L,1,0"};
  Morvane6DBF::ZKCREATEDBF2(path, '3', &schema).reset();
  return path;
}

void BM_DbfAppend(benchmark::State& state) {
  start_up();
  for (auto _ : state) {
    std::string path = make_table();
    ZKO_dBaseDBF t(path, "", true, false);
    for (int i = 0; i < kRows; ++i) {
      fill_record(t.CURRECORD, i);
      t.ZKAPPEND();
    }
    t.CLOSETABLE();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

struct Totals {
  int64_t names = 0;
  double amount = 0;
  int64_t days = 0;
  int64_t yes = 0;
};

// Decodes every field of the current record.
void decode(const ZKO_dBaseDBF& t, Totals& tot) {
  const char* r = t.CURRECORD;
  std::string_view name(r + 1, 20);
  size_t end = name.find_last_not_of(' ');
  tot.names += static_cast<int64_t>(end == std::string_view::npos ? 0 : end + 1);
  double v = 0;
  Numbers::TryStrToFloat(std::string_view(r + 21, 10), v);
  tot.amount += v;
  tot.days += Morvane6Dates::DBFDATE->CTOD(std::string_view(r + 31, 8));
  tot.yes += r[39] == 'T';
}

void BM_DbfScan(benchmark::State& state) {
  start_up();
  std::string path = scratch() + "/bench.dbf";
  for (auto _ : state) {
    ZKO_dBaseDBF t(path, "", false, false);
    Totals tot;
    t.ZKGETREC(Morvane6Globals::TOP_RECORD);
    while (!t.FILE_EOF) {
      decode(t, tot);
      t.ZKGETREC(Morvane6Globals::NEXT_RECORD);
    }
    benchmark::DoNotOptimize(tot);
    if (tot.yes != kRows / 2) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_DbfScanRecordsOnly(benchmark::State& state) {
  start_up();
  std::string path = scratch() + "/bench.dbf";
  for (auto _ : state) {
    ZKO_dBaseDBF t(path, "", false, false);
    int64_t yes = 0;
    t.ZKGETREC(Morvane6Globals::TOP_RECORD);
    while (!t.FILE_EOF) {
      yes += t.CURRECORD[39] == 'T';
      t.ZKGETREC(Morvane6Globals::NEXT_RECORD);
    }
    benchmark::DoNotOptimize(yes);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_FileBytesFromPageCache(benchmark::State& state) {
  std::string path = scratch() + "/bench.dbf";
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    int64_t total = 0;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += n;
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Runs the sqlite3 tool on a script and times it.
void run_sqlite(benchmark::State& state, const std::string& sql, bool fresh) {
  std::string db = scratch() + "/bench.sqlite";
  std::string script = scratch() + "/bench.sql";
  FILE* f = std::fopen(script.c_str(), "w");
  std::fputs(sql.c_str(), f);
  std::fclose(f);
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      std::filesystem::remove(db);
      state.ResumeTiming();
    }
    std::string cmd = "sqlite3 " + db + " < " + script + " > /dev/null";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SqliteInsertTransaction(benchmark::State& state) {
  run_sqlite(state,
             "BEGIN;\n"
             "CREATE TABLE t(name TEXT, amount REAL, born TEXT, ok INTEGER);\n"
             "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 999999)\n"
             "INSERT INTO t SELECT printf('NAME%08d', i), i / 100.0,\n"
             "  printf('%04d%02d%02d', 1980 + i % 40, 1 + i % 12, 1 + i % 28), i % 2 FROM c;\n"
             "COMMIT;\n",
             true);
}

void BM_SqliteScanAggregate(benchmark::State& state) {
  run_sqlite(state, "SELECT count(*), sum(length(name)), sum(amount), max(born), sum(ok) FROM t;\n",
             false);
}

}  // namespace

BENCHMARK(BM_DbfAppend)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SqliteInsertTransaction)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DbfScan)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DbfScanRecordsOnly)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SqliteScanAggregate)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FileBytesFromPageCache)->Unit(benchmark::kMillisecond)->Iterations(20);
