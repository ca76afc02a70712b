// The table of the index benchmarks and its sqlite3 copy: 1,000,000 records of NAME
// C(10) and AMT N(10,2), written once per program into the scratch directory
// "qm-index-bench" with the same rows in ix.sqlite; the lookups and rewrites both sides
// make, drawn from fixed seeds; the sqlite3 cases, run as whole processes; the pages
// read per seek, counted at the system-call seam.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6Startup.h"
#include "tableengine/Morvane6System.h"
#include "tableengine/index/Morvane6Index.h"

namespace index_bench_table {

constexpr int kRows = 1000000;
constexpr int kFinds = 100000;
constexpr int kRewrites = 10000;

inline std::string scratch() { return bench_support::scratch("qm-index-bench"); }

// Record i: a name from a scrambled number, so the keys arrive out of order.
inline std::string name_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "N%08d",
                static_cast<int>((static_cast<int64_t>(i) * 7919) % kRows));
  return buf;
}
inline double amount_of(int i) {
  return ((static_cast<int64_t>(i) * 104729) % 2000000 - 1000000) / 100.0;
}

// A table whose writes reach its index files.
class Table : public ZKO_dBaseFld {
 public:
  explicit Table(const std::string& name) : ZKO_dBaseFld(name, "", true, false) {}
  bool ZKDBFEVENT(dbFileEvent EVENT, int32_t ACTION) override {
    if (EVENT == dbPostWrite)
      for (ZKobjIndexFile* f : indexes) f->TAGUPDATE(ACTION == 0 ? RECNUMBER : ACTION, ACTION == 0);
    return ZKO_dBaseFld::ZKDBFEVENT(EVENT, ACTION);
  }
  std::vector<ZKobjIndexFile*> indexes;  // not owned
};

// The table, and the same rows in ix.sqlite, written on first use.
inline std::string table_path() {
  static std::string path = [] {
    Morvane6Startup::initialize();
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
    std::string db = scratch() + "/ix.sqlite";
    std::filesystem::remove(db);
    std::string sql = scratch() + "/make.sql";
    char text[512];
    std::snprintf(text, sizeof text,
                  "BEGIN;\nCREATE TABLE t(name TEXT, amt REAL);\n"
                  "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < %d)\n"
                  "INSERT INTO t SELECT printf('N%%08d', (i * 7919) %% %d),\n"
                  "  ((i * 104729) %% 2000000 - 1000000) / 100.0 FROM c;\nCOMMIT;\n",
                  kRows - 1, kRows);
    bench_support::write_file(sql, text);
    bench_support::run_command("sqlite3 " + db + " < " + sql);
    return p;
  }();
  return path;
}

// The names the finds look for, in order: drawn with seed 1.
inline std::vector<std::string> find_names() {
  std::mt19937 rng(1);
  std::vector<std::string> out;
  for (int k = 0; k < kFinds; ++k) out.push_back(name_of(static_cast<int>(rng() % kRows)));
  return out;
}

// One rewrite: record REC gets NAME and AMT.
struct Rewrite {
  int32_t rec;
  std::string name;
  double amt;
};

// The rewrites both sides make, in order: drawn with SEED. Each repetition of a case
// takes the next seed from 2 on, so that no repetition writes the values of the last.
inline std::vector<Rewrite> rewrites(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Rewrite> out;
  for (int k = 0; k < kRewrites; ++k) {
    Rewrite w;
    w.rec = 1 + static_cast<int32_t>(rng() % kRows);
    w.name = name_of(static_cast<int>(rng() % kRows));
    w.amt = amount_of(static_cast<int>(rng() % kRows));
    out.push_back(w);
  }
  return out;
}

// Applies the rewrites of SEED through the table, so that its index files follow.
inline void rewrite_records(Table& t, uint32_t seed) {
  char buf[32];
  for (const Rewrite& w : rewrites(seed)) {
    t.ZKGETREC(w.rec);
    t.ZKFIELDPUTN(1, w.name);
    std::snprintf(buf, sizeof buf, "%.2f", w.amt);
    t.ZKFIELDPUTN(2, buf);
    t.ZKPUTREC(w.rec);
  }
}

// Counts the preads made while it lives.
class PageReads {
 public:
  PageReads() {
    auto& calls = Morvane6System::sys_calls();
    auto real = calls.pread;
    calls.pread = [this, real](int fd, void* buf, size_t len, off_t off) {
      ++count;
      return real(fd, buf, len, off);
    };
  }
  ~PageReads() { Morvane6System::reset_sys_calls(); }
  PageReads(const PageReads&) = delete;
  PageReads& operator=(const PageReads&) = delete;
  int64_t count = 0;
};

// The finds of find_names() on TAG; the number found.
inline int64_t find_all(ZKobjIndexTag* tag) {
  ZKobjIndexKeyData key(256);
  int64_t found = 0;
  for (const std::string& n : find_names()) {
    key.PUTSTRING(n);
    key.TAG = -1;
    found += tag->KEYFIND(key) != 0;
  }
  return found;
}

// The cases of a file of two tags, "name" on NAME and "amt" on AMT, for a multi-tag
// file class File (MDX, CDX) constructed as File(table, path, READWRITE, SHARED, CREATE,
// OVERWRITE).
template <class File>
struct TwoTagFile {
  // Both tags built into a new file at PATH.
  static void build(Table& t, const std::string& path) {
    File f(&t, path, true, false, true, true);
    f.ADDTAG("name", "NAME", "", true, false);
    f.ADDTAG("amt", "AMT", "", true, false);
    f.close_tags();
  }

  // The file the finds and rewrites use, built once per run from the table as this run
  // wrote it (a file left by an earlier run holds that run's rewrites).
  static void ensure_built(Table& t, const std::string& path) {
    static bool built = false;
    if (!built) build(t, path);
    built = true;
  }

  // The build's peak resident size, measured in a child writing PATH.
  static void build_peak(benchmark::State& state, const std::string& path) {
    const std::string& table = table_path();
    bench_support::ChildPeak peak;
    for (auto _ : state)
      peak = bench_support::child_peak([&] {
        Table t(table);
        build(t, path);
        return true;
      });
    bench_support::report_peak(state, peak);
  }

  // The finds of find_names() on the NAME tag of the file at PATH.
  static void finds(benchmark::State& state, const std::string& path) {
    Table t(table_path());
    ensure_built(t, path);
    File f(&t, path, true, false, false, false);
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

  // Record rewrites kept current in both tags of the file at PATH, a new seed each
  // repetition.
  static void rewrites(benchmark::State& state, const std::string& path) {
    Table t(table_path());
    ensure_built(t, path);
    File f(&t, path, true, false, false, false);
    t.indexes = {&f};
    static uint32_t seed = 2;
    for (auto _ : state) rewrite_records(t, seed++);
    t.indexes.clear();
  }
};

// Runs the sqlite3 tool on ix.sqlite with SQL, as a whole process.
inline void run_sqlite(benchmark::State& state, const std::string& sql) {
  table_path();
  std::string script = scratch() + "/run.sql";
  bench_support::write_file(script, sql);
  for (auto _ : state) {
    if (!bench_support::run_command("sqlite3 " + scratch() + "/ix.sqlite < " + script))
      state.SkipWithError("sqlite3 failed");
  }
}

// CREATE INDEX on name, and with BOTH on amt too.
inline void sqlite_create_indexes(benchmark::State& state, bool both) {
  std::string sql = "DROP INDEX IF EXISTS iname; CREATE INDEX iname ON t(name);\n";
  if (both) sql += "DROP INDEX IF EXISTS iamt; CREATE INDEX iamt ON t(amt);\n";
  run_sqlite(state, sql);
}

inline void sqlite_lookups(benchmark::State& state) {
  std::string sql = "CREATE INDEX IF NOT EXISTS iname ON t(name);\n";
  for (const std::string& n : find_names())
    sql += "SELECT rowid FROM t WHERE name = '" + n + "' LIMIT 1;\n";
  run_sqlite(state, sql);
}

inline void sqlite_updates(benchmark::State& state, uint32_t seed) {
  std::string sql =
      "CREATE INDEX IF NOT EXISTS iname ON t(name);\nCREATE INDEX IF NOT EXISTS iamt ON "
      "t(amt);\nBEGIN;\n";
  char buf[160];
  for (const Rewrite& w : rewrites(seed)) {
    std::snprintf(buf, sizeof buf, "UPDATE t SET name = '%s', amt = %.2f WHERE rowid = %d;\n",
                  w.name.c_str(), w.amt, w.rec);
    sql += buf;
  }
  sql += "COMMIT;\n";
  run_sqlite(state, sql);
}

// The sqlite3 cases, each repetition of the updates with the next seed.
inline void BM_SqliteCreateIndex(benchmark::State& state) { sqlite_create_indexes(state, false); }
inline void BM_SqliteCreateTwoIndexes(benchmark::State& state) {
  sqlite_create_indexes(state, true);
}
inline void BM_SqliteLookups(benchmark::State& state) { sqlite_lookups(state); }
inline void BM_SqliteUpdates(benchmark::State& state) {
  static uint32_t seed = 2;
  sqlite_updates(state, seed++);
}

}  // namespace index_bench_table
