// NDX and NTX tags on a table of 1,000,000 records (NAME C(10), AMT N(10,2)): an NDX
// build on NAME and an NTX build on AMT, 100,000 KEYFINDs on the NDX tag and 10,000
// record rewrites kept current in both tags; beside them the sqlite3 tool's CREATE
// INDEX, 100,000 lookups and 10,000 UPDATEs on the same rows. The find reports the
// pages read per seek (preads counted through the system-call table) and the builds
// the process's peak resident size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6Dates.h"
#include "tableengine/Morvane6DiskHandler.h"
#include "tableengine/Morvane6Functions.h"
#include "tableengine/Morvane6Locale.h"
#include "tableengine/Morvane6System.h"
#include "tableengine/index/Morvane6NDX.h"
#include "tableengine/index/Morvane6NTX.h"

namespace {

constexpr int kRows = 1000000;
constexpr int kFinds = 100000;
constexpr int kRewrites = 10000;

std::string scratch() {
  static std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "qm-index-bench").string();
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// Record i: a name from a scrambled number, so the keys arrive out of order.
std::string name_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "N%08d",
                static_cast<int>((static_cast<int64_t>(i) * 7919) % kRows));
  return buf;
}
double amount_of(int i) { return ((static_cast<int64_t>(i) * 104729) % 2000000 - 1000000) / 100.0; }

// A table whose writes reach its index files.
class Table : public ZKO_dBaseFld {
 public:
  explicit Table(const std::string& name) : ZKO_dBaseFld(name, "", true, false) {}
  bool ZKDBFEVENT(dbFileEvent EVENT, int32_t ACTION) override {
    if (EVENT == dbPostWrite)
      for (ZKobjIndexFile* f : indexes) f->TAGUPDATE(ACTION == 0 ? RECNUMBER : ACTION, ACTION == 0);
    return ZKO_dBaseFld::ZKDBFEVENT(EVENT, ACTION);
  }
  std::vector<ZKobjIndexFile*> indexes;
};

std::string table_path() {
  static std::string path = [] {
    Morvane6Dates::initialize();
    Morvane6DiskHandler::initialize();
    Morvane6Functions::initialize();
    Morvane6Locale::initialize();
    std::string p = scratch() + "/ix.dbf";
    std::vector<std::string> schema = {"NAME,C,10,0", "AMT,N,10,2"};
    Morvane6DBF::ZKCREATEDBF2(p, '3', &schema).reset();
    ZKO_dBaseDBF t(p, "", true, false);
    char buf[32];
    for (int i = 0; i < kRows; ++i) {
      std::string n = name_of(i);
      std::memset(t.CURRECORD + 1, ' ', 20);
      std::memcpy(t.CURRECORD + 1, n.data(), n.size());
      std::snprintf(buf, sizeof buf, "%10.2f", amount_of(i));
      std::memcpy(t.CURRECORD + 11, buf, 10);
      t.ZKAPPEND();
    }
    t.CLOSETABLE();
    // The same rows for the sqlite3 tool.
    std::string db = scratch() + "/ix.sqlite";
    std::filesystem::remove(db);
    std::string sql = scratch() + "/make.sql";
    FILE* f = std::fopen(sql.c_str(), "w");
    std::fprintf(f,
                 "BEGIN;\nCREATE TABLE t(name TEXT, amt REAL);\n"
                 "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < %d)\n"
                 "INSERT INTO t SELECT printf('N%%08d', (i * 7919) %% %d),\n"
                 "  ((i * 104729) %% 2000000 - 1000000) / 100.0 FROM c;\nCOMMIT;\n",
                 kRows - 1, kRows);
    std::fclose(f);
    std::system(("sqlite3 " + db + " < " + sql).c_str());
    return p;
  }();
  return path;
}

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

void BM_NdxFind(benchmark::State& state) {
  Table t(table_path());
  if (!std::filesystem::exists(scratch() + "/name.ndx")) {
    ZKobjNDXFile f(&t, scratch() + "/name.ndx", true, false, true, true);
    f.ADDTAG("name", "NAME", "", true, false);
  }
  ZKobjNDXFile f(&t, scratch() + "/name.ndx", true, false, false, false);
  int64_t reads = 0;
  auto& calls = Morvane6System::sys_calls();
  auto real = calls.pread;
  calls.pread = [&](int fd, void* buf, size_t len, off_t off) {
    ++reads;
    return real(fd, buf, len, off);
  };
  std::mt19937 rng(1);
  ZKobjIndexKeyData key(256);
  int64_t found = 0;
  for (auto _ : state) {
    reads = 0;
    for (int k = 0; k < kFinds; ++k) {
      key.PUTSTRING(name_of(static_cast<int>(rng() % kRows)));
      key.TAG = -1;
      found += f.tag()->KEYFIND(key) != 0;
    }
  }
  Morvane6System::reset_sys_calls();
  state.counters["found"] = static_cast<double>(found) / state.iterations();
  state.counters["pages_per_seek"] = static_cast<double>(reads) / kFinds;
}

void BM_Rewrites(benchmark::State& state) {
  Table t(table_path());
  ZKobjNDXFile ndx(&t, scratch() + "/name.ndx", true, false, false, false);
  if (!std::filesystem::exists(scratch() + "/amt.ntx")) {
    ZKobjNTXFile f(&t, scratch() + "/amt.ntx", true, false, true, true);
    f.ADDTAG("amt", "AMT", "", true, false);
  }
  ZKobjNTXFile ntx(&t, scratch() + "/amt.ntx", true, false, false, false);
  t.indexes = {&ndx, &ntx};
  std::mt19937 rng(2);
  char buf[32];
  for (auto _ : state) {
    for (int k = 0; k < kRewrites; ++k) {
      int32_t r = 1 + static_cast<int32_t>(rng() % kRows);
      t.ZKGETREC(r);
      t.ZKFIELDPUTN(1, name_of(static_cast<int>(rng() % kRows)));
      std::snprintf(buf, sizeof buf, "%.2f", amount_of(static_cast<int>(rng() % kRows)));
      t.ZKFIELDPUTN(2, buf);
      t.ZKPUTREC(r);
    }
  }
  t.indexes.clear();
}

void run_sqlite(benchmark::State& state, const std::string& sql) {
  table_path();
  std::string script = scratch() + "/run.sql";
  FILE* f = std::fopen(script.c_str(), "w");
  std::fputs(sql.c_str(), f);
  std::fclose(f);
  for (auto _ : state) {
    std::string cmd = "sqlite3 " + scratch() + "/ix.sqlite < " + script + " > /dev/null";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 failed");
  }
}

void BM_SqliteCreateIndex(benchmark::State& state) {
  run_sqlite(state, "DROP INDEX IF EXISTS iname; CREATE INDEX iname ON t(name);\n");
}

void BM_SqliteLookups(benchmark::State& state) {
  std::mt19937 rng(1);
  std::string sql = "CREATE INDEX IF NOT EXISTS iname ON t(name);\n";
  for (int k = 0; k < kFinds; ++k)
    sql += "SELECT rowid FROM t WHERE name = '" + name_of(static_cast<int>(rng() % kRows)) +
           "' LIMIT 1;\n";
  run_sqlite(state, sql);
}

void BM_SqliteUpdates(benchmark::State& state) {
  std::mt19937 rng(2);
  std::string sql =
      "CREATE INDEX IF NOT EXISTS iname ON t(name);\nCREATE INDEX IF NOT EXISTS iamt ON "
      "t(amt);\nBEGIN;\n";
  char buf[160];
  for (int k = 0; k < kRewrites; ++k) {
    int r = 1 + static_cast<int>(rng() % kRows);
    std::string n = name_of(static_cast<int>(rng() % kRows));
    std::snprintf(buf, sizeof buf, "UPDATE t SET name = '%s', amt = %.2f WHERE rowid = %d;\n",
                  n.c_str(), amount_of(static_cast<int>(rng() % kRows)), r);
    sql += buf;
  }
  sql += "COMMIT;\n";
  run_sqlite(state, sql);
}

}  // namespace

// Ours and the peer alternate; three repetitions each.
BENCHMARK(BM_NdxBuildName)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_SqliteCreateIndex)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_NtxBuildAmt)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_NdxFind)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_SqliteLookups)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_Rewrites)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_SqliteUpdates)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
