// Key search and locate of the table handler over the people table of 1,000,000
// records, beside the sqlite3 tool answering the same questions:
// - 100,000 ZKFINDs of random present names on an NDX and on a CDX tag of NAME (the
//   table open for exclusive and for shared use), beside sqlite3's
//   lookups of the same names through an index on name (one join over a table of the
//   names, timed by the tool's own ".timer");
// - 100,000 case-insensitive ZKLOCATERECORDs of the same names written in lower case,
//   with the NAME tag open (the tag answers: no scan per locate), beside sqlite3's
//   lookups through an index on name COLLATE NOCASE;
// - one case-insensitive locate of a name no record holds, with no index open (the
//   scan of every record), beside sqlite3's scan comparing upper(name);
// - on a table of 1,000,000 records of NAME C(20) and AMT N(12,2) whose names are not
//   in record order: 100,000 seeks of present names that each read the found record's
//   NAME and AMT, through an NDX and a CDX tag, the table open for exclusive and for
//   shared use, beside libsqlite3 in this process answering one prepared
//   "SELECT name, amt FROM t WHERE name = ?" per name on the same rows (default
//   settings); and the builds of both keys (two NDX files, one CDX file of two tags)
//   beside sqlite3's CREATE INDEX of both, in this process too;
// - the same seeks as a program running a batch of them makes them: libsqlite3 with one
//   prepared "SELECT name, amt FROM t WHERE name = ? LIMIT 1" inside one read
//   transaction, with its default page cache and with a 64 MiB one (PRAGMA cache_size),
//   warm and from a fresh open; ours from a fresh open of the table for exclusive use
//   with the NDX or CDX tag, each repetition in a child process;
// - 10,000 rewrites of NAME and AMT of records anywhere in the table with both keys'
//   tags open (two NDX files, or one CDX file of two tags), from a fresh open for
//   exclusive use to the flush, beside libsqlite3's prepared UPDATE in one transaction
//   (default and 64 MiB cache), each repetition on fresh copies of the files.
// Every seek-with-record-read and rewrite case reports its peak resident size (peak_kB,
// getrusage's ru_maxrss) and how far it rose during the case (added_kB).
// Run with --benchmark_enable_random_interleaving=true so that the cases alternate.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/people_table.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6Startup.h"
#include "tableengine/handler/Morvane6DBHandler.h"

namespace {

constexpr int kRows = 1000000;
constexpr int kSearches = 100000;

std::string scratch() { return bench_support::scratch("qm-handler-search-bench"); }

// The names looked for, drawn with a fixed seed; every one is in the table.
const std::vector<std::string>& probes() {
  static std::vector<std::string> names = [] {
    std::mt19937 rng(11);
    std::vector<std::string> out;
    for (int k = 0; k < kSearches; ++k)
      out.push_back(people_table::name_of(static_cast<int>(rng() % kRows)));
    return out;
  }();
  return names;
}

// The people table with names.ndx, and the same rows in search.sqlite with both
// indexes and the tables of the names looked for; written once.
void set_up() {
  static bool done = [] {
    const std::string& path = people_table::table_in("qm-handler-search-bench", kRows);
    {
      ZKO_dBHandler t(path, "", true, false);
      t.ZKINDEXTO("names.ndx", "", "NAME", "", ZKsetIndexUnique::Duplicates,
                  ZKsetSortStatus::Ascending);
      t.ZKINDEXTO("names.cdx", "NAME", "NAME", "", ZKsetIndexUnique::Duplicates,
                  ZKsetSortStatus::Ascending);
    }
    const std::string db = scratch() + "/search.sqlite";
    people_table::write_sqlite(db, kRows);
    std::string sql =
        "BEGIN;\nCREATE INDEX iname ON t(name);\n"
        "CREATE INDEX inocase ON t(name COLLATE NOCASE);\n"
        "CREATE TABLE q(name TEXT);\nCREATE TABLE ql(name TEXT);\n";
    for (const std::string& n : probes()) {
      sql += "INSERT INTO q VALUES('" + n + "');\n";
      sql += "INSERT INTO ql VALUES('" + Text::LowerCase(n) + "');\n";
    }
    sql += "COMMIT;\n";
    const std::string script = scratch() + "/more.sql";
    bench_support::write_file(script, sql);
    bench_support::run_command("sqlite3 " + db + " < " + script);
    return true;
  }();
  (void)done;
}

std::string table() { return scratch() + "/people.dbf"; }

void sqlite_case(benchmark::State& state, const std::string& name, const std::string& query) {
  set_up();
  const std::string script = scratch() + "/" + name + ".sql";
  bench_support::write_file(script, ".timer on\n" + query + "\n");
  bench_support::sqlite_timed_case(state, scratch() + "/search.sqlite", script);
}

// ---------------------------------------------------------------- seeks

void find_all(benchmark::State& state, const char* file, const char* tag, bool shared) {
  set_up();
  ZKO_dBHandler t(table(), "", true, shared);
  t.ZKINDEX(file, tag);
  for (auto _ : state) {
    int64_t found = 0;
    for (const std::string& n : probes()) found += t.ZKFIND(n);
    if (found != kSearches) state.SkipWithError("a name was not found");
  }
}

// Exclusive use, as a single-user program has the table, and shared use, as the
// dataset opens it by default.
void BM_HandlerFindNdx(benchmark::State& state) { find_all(state, "names.ndx", "NAMES", false); }
void BM_HandlerFindNdxShared(benchmark::State& state) {
  find_all(state, "names.ndx", "NAMES", true);
}
void BM_HandlerFindCdx(benchmark::State& state) { find_all(state, "names.cdx", "NAME", false); }
void BM_HandlerFindCdxShared(benchmark::State& state) {
  find_all(state, "names.cdx", "NAME", true);
}

void BM_SqliteIndexedLookups(benchmark::State& state) {
  sqlite_case(state, "lookups", "SELECT count(*) FROM q JOIN t ON t.name = q.name;");
}

// ---------------------------------------------------------------- locates

void BM_HandlerLocateByTag(benchmark::State& state) {
  set_up();
  std::vector<std::string> lower;
  for (const std::string& n : probes()) lower.push_back(Text::LowerCase(n));
  ZKO_dBHandler t(table(), "", true, false);
  t.ZKINDEX("names.ndx", "");
  t.ZKSETDBFCACHE(true);
  for (auto _ : state) {
    int64_t found = 0;
    for (const std::string& n : lower) found += t.ZKLOCATERECORD("NAME", {n}, true, false, 0);
    if (found != kSearches) state.SkipWithError("a name was not found");
  }
}

void BM_SqliteNocaseLookups(benchmark::State& state) {
  sqlite_case(state, "nocase",
              "SELECT count(*) FROM ql JOIN t ON t.name = ql.name COLLATE NOCASE;");
}

void BM_HandlerLocateMissScan(benchmark::State& state) {
  set_up();
  ZKO_dBHandler t(table(), "", true, false);
  t.ZKSETDBFCACHE(true);
  for (auto _ : state)
    if (t.ZKLOCATERECORD("NAME", {"nobody"}, true, false, 0))
      state.SkipWithError("a missing name was found");
}

void BM_SqliteMissScan(benchmark::State& state) {
  sqlite_case(state, "miss", "SELECT count(*) FROM t WHERE upper(name) = 'NOBODY';");
}

// ---------------------------------------------------------------- seeks with the record read

constexpr int kSeekRows = 1000000;

// Record i: a name from a scrambled number, so that neither the keys nor the records a
// seek reads come in file order; an amount drawn from another.
std::string seek_name(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "S%08d",
                static_cast<int>((static_cast<int64_t>(i) * 7919) % kSeekRows));
  return buf;
}
std::string seek_amount(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%12.2f",
                ((static_cast<int64_t>(i) * 104729) % 2000000 - 1000000) / 100.0);
  return buf;
}

const std::vector<std::string>& seek_probes() {
  static std::vector<std::string> names = [] {
    std::mt19937 rng(13);
    std::vector<std::string> out;
    for (int k = 0; k < kSearches; ++k)
      out.push_back(seek_name(static_cast<int>(rng() % kSeekRows)));
    return out;
  }();
  return names;
}

std::string seek_table() { return scratch() + "/seek.dbf"; }
std::string seek_db() { return scratch() + "/seek.sqlite"; }

bool sqlite_exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Both keys of the seek table built by the handler: two NDX files, or one CDX file
// with a tag of each.
void build_seek_keys(ZKO_dBHandler& t, bool cdx) {
  if (cdx) {
    t.ZKINDEXTO("seek.cdx", "NAME", "NAME", "", ZKsetIndexUnique::Duplicates,
                ZKsetSortStatus::Ascending);
    t.ZKINDEXTO("seek.cdx", "AMT", "AMT", "", ZKsetIndexUnique::Duplicates,
                ZKsetSortStatus::Ascending);
  } else {
    t.ZKINDEXTO("seekname.ndx", "", "NAME", "", ZKsetIndexUnique::Duplicates,
                ZKsetSortStatus::Ascending);
    t.ZKINDEXTO("seekamt.ndx", "", "AMT", "", ZKsetIndexUnique::Duplicates,
                ZKsetSortStatus::Ascending);
  }
  t.ZKINDEXCLEAR();
}

// The seek table with its NDX files and CDX file, and the same rows in seek.sqlite with
// an index on each column; written once per run.
void set_up_seek() {
  static bool done = [] {
    Morvane6Startup::initialize();
    const std::vector<std::string> schema = {"NAME,C,20,0", "AMT,N,12,2"};
    Morvane6DBF::ZKCREATEDBF2(seek_table(), '3', &schema).reset();
    {
      ZKO_dBaseDBF t(seek_table(), "", true, false);
      for (int i = 0; i < kSeekRows; ++i) {
        std::memset(t.CURRECORD + 1, ' ', 32);
        const std::string n = seek_name(i);
        std::memcpy(t.CURRECORD + 1, n.data(), n.size());
        std::memcpy(t.CURRECORD + 21, seek_amount(i).data(), 12);
        t.ZKAPPEND();
      }
      t.CLOSETABLE();
    }
    {
      ZKO_dBHandler t(seek_table(), "", true, false);
      build_seek_keys(t, false);
      build_seek_keys(t, true);
    }
    std::filesystem::remove(seek_db());
    sqlite3* db = nullptr;
    sqlite3_open(seek_db().c_str(), &db);
    bool ok = sqlite_exec(db, "CREATE TABLE t(name TEXT, amt REAL)") && sqlite_exec(db, "BEGIN");
    sqlite3_stmt* ins = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &ins, nullptr) == SQLITE_OK;
    for (int i = 0; ok && i < kSeekRows; ++i) {
      const std::string n = seek_name(i);
      sqlite3_bind_text(ins, 1, n.data(), static_cast<int>(n.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(ins, 2, std::stod(seek_amount(i)));
      ok = sqlite3_step(ins) == SQLITE_DONE && sqlite3_reset(ins) == SQLITE_OK;
    }
    sqlite3_finalize(ins);
    ok = ok && sqlite_exec(db, "COMMIT") && sqlite_exec(db, "CREATE INDEX iname ON t(name)") &&
         sqlite_exec(db, "CREATE INDEX iamt ON t(amt)");
    sqlite3_close(db);
    if (!ok) std::fprintf(stderr, "the sqlite3 copy could not be written\n");
    return ok;
  }();
  (void)done;
}

// The seeks of seek_probes() on T's selected tag, each reading the found record's NAME
// and AMT; the number found.
int64_t handler_seeks(ZKO_dBHandler& t) {
  int64_t found = 0;
  size_t chars = 0;
  long double sum = 0;
  for (const std::string& n : seek_probes()) {
    if (!t.ZKFIND(n)) continue;
    ++found;
    chars += t.text_view(1).size();
    sum += t.ZKNUMBERGETN(2);
  }
  benchmark::DoNotOptimize(chars);
  benchmark::DoNotOptimize(sum);
  return found;
}

void seek_and_read(benchmark::State& state, const char* file, const char* tag, bool shared) {
  set_up_seek();
  bench_support::InProcessPeak peak;
  ZKO_dBHandler t(seek_table(), "", true, shared);
  t.ZKINDEX(file, tag);
  for (auto _ : state)
    if (handler_seeks(t) != kSearches) state.SkipWithError("a name was not found");
  peak.report(state);
}

void BM_SeekReadNdx(benchmark::State& state) {
  seek_and_read(state, "seekname.ndx", "SEEKNAME", false);
}
void BM_SeekReadNdxShared(benchmark::State& state) {
  seek_and_read(state, "seekname.ndx", "SEEKNAME", true);
}
void BM_SeekReadCdx(benchmark::State& state) { seek_and_read(state, "seek.cdx", "NAME", false); }
void BM_SeekReadCdxShared(benchmark::State& state) {
  seek_and_read(state, "seek.cdx", "NAME", true);
}

// The seeks of seek_probes() through prepared statement ST, each reading NAME and AMT;
// the number found.
int64_t sqlite_probe_seeks(sqlite3_stmt* st) {
  int64_t found = 0;
  size_t chars = 0;
  double sum = 0;
  for (const std::string& n : seek_probes()) {
    sqlite3_bind_text(st, 1, n.data(), static_cast<int>(n.size()), SQLITE_STATIC);
    if (sqlite3_step(st) == SQLITE_ROW) {
      ++found;
      chars += static_cast<size_t>(sqlite3_column_bytes(st, 0));
      sum += sqlite3_column_double(st, 1);
    }
    sqlite3_reset(st);
  }
  benchmark::DoNotOptimize(chars);
  benchmark::DoNotOptimize(sum);
  return found;
}

// The same questions through one prepared statement.
void BM_SqliteSeekRead(benchmark::State& state) {
  set_up_seek();
  bench_support::InProcessPeak peak;
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open(seek_db().c_str(), &db) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT name, amt FROM t WHERE name = ?", -1, &st, nullptr) !=
          SQLITE_OK) {
    state.SkipWithError("sqlite3 failed");
    sqlite3_close(db);
    return;
  }
  for (auto _ : state)
    if (sqlite_probe_seeks(st) != kSearches) state.SkipWithError("a name was not found");
  sqlite3_finalize(st);
  sqlite3_close(db);
  peak.report(state);
}

// ---------------------------------------------------------------- as a user runs a batch

// The same seeks and rewrites made as a program doing a batch of them makes them:
// libsqlite3 with one prepared statement inside one transaction, with its default page
// cache and with one of 64 MiB; ours and theirs also from a fresh open each repetition,
// run in a child process that reports its own time and peak memory.

// The page cache of the second sqlite3 row: 64 MiB (a negative size counts KiB).
constexpr const char* kCache64 = "PRAGMA cache_size = -65536";

// A connection to PATH, with a 64 MiB page cache when CACHE64; nullptr when refused.
sqlite3* open_sqlite(const std::string& path, bool cache64) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK || (cache64 && !sqlite_exec(db, kCache64))) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

// The seeks of seek_probes() in one read transaction of DB, each reading NAME and AMT
// through one prepared statement; the number found, -1 when sqlite3 failed.
int64_t sqlite_seeks_in_transaction(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name, amt FROM t WHERE name = ? LIMIT 1", -1, &st, nullptr) !=
          SQLITE_OK ||
      !sqlite_exec(db, "BEGIN")) {
    sqlite3_finalize(st);
    return -1;
  }
  const int64_t found = sqlite_probe_seeks(st);
  sqlite3_finalize(st);
  return sqlite_exec(db, "COMMIT") ? found : -1;
}

// Warm: one connection, one read transaction of the seeks per repetition.
void sqlite_seek_read_in_transaction(benchmark::State& state, bool cache64) {
  set_up_seek();
  bench_support::InProcessPeak peak;
  sqlite3* db = open_sqlite(seek_db(), cache64);
  if (!db) {
    state.SkipWithError("sqlite3 failed");
    return;
  }
  for (auto _ : state)
    if (sqlite_seeks_in_transaction(db) != kSearches) state.SkipWithError("a name was not found");
  sqlite3_close(db);
  peak.report(state);
}
void BM_SqliteSeekReadTxn(benchmark::State& state) {
  sqlite_seek_read_in_transaction(state, false);
}
void BM_SqliteSeekReadTxnCache64(benchmark::State& state) {
  sqlite_seek_read_in_transaction(state, true);
}

// Fresh: the table opened for exclusive use with FILE's TAG selected, the seeks, the
// close.
void fresh_seek_and_read(benchmark::State& state, const char* file, const char* tag) {
  set_up_seek();
  bench_support::child_timed_case(
      state, [] {},
      [&] {
        ZKO_dBHandler t(seek_table(), "", true, false);
        t.ZKINDEX(file, tag);
        return handler_seeks(t) == kSearches;
      });
}
void BM_SeekReadNdxFresh(benchmark::State& state) {
  fresh_seek_and_read(state, "seekname.ndx", "SEEKNAME");
}
void BM_SeekReadCdxFresh(benchmark::State& state) {
  fresh_seek_and_read(state, "seek.cdx", "NAME");
}

void sqlite_fresh_seek_read(benchmark::State& state, bool cache64) {
  set_up_seek();
  bench_support::child_timed_case(
      state, [] {},
      [&] {
        sqlite3* db = open_sqlite(seek_db(), cache64);
        const bool ok = db && sqlite_seeks_in_transaction(db) == kSearches;
        sqlite3_close(db);
        return ok;
      });
}
void BM_SqliteSeekReadTxnFresh(benchmark::State& state) { sqlite_fresh_seek_read(state, false); }
void BM_SqliteSeekReadTxnCache64Fresh(benchmark::State& state) {
  sqlite_fresh_seek_read(state, true);
}

// ---------------------------------------------------------------- rewrites of both keys

constexpr int kRewrites = 10000;

// One rewrite: record REC (its rowid in sqlite3) gets NAME and the amount AMT.
struct SeekRewrite {
  int32_t rec;
  std::string name;
  std::string amt;
};

// The rewrites both sides make, drawn with a fixed seed: records anywhere in the table
// get new names that fall between the present ones, all over the key range.
const std::vector<SeekRewrite>& seek_rewrites() {
  static std::vector<SeekRewrite> out = [] {
    std::mt19937 rng(17);
    std::vector<SeekRewrite> v;
    char buf[32];
    for (int k = 0; k < kRewrites; ++k) {
      SeekRewrite w;
      w.rec = 1 + static_cast<int32_t>(rng() % kSeekRows);
      w.name = seek_name(static_cast<int>(rng() % kSeekRows)) + "R";
      std::snprintf(buf, sizeof buf, "%.2f",
                    std::stod(seek_amount(static_cast<int>(rng() % kSeekRows))));
      w.amt = buf;
      v.push_back(w);
    }
    return v;
  }();
  return out;
}

// Each repetition rewrites copies of the seek table's files, made anew before it.
std::string rewrite_copy(const std::string& name) {
  return bench_support::scratch("qm-handler-search-bench/rewrite") + "/" + name;
}
void copy_for_rewrite(std::initializer_list<const char*> names) {
  for (const char* n : names)
    std::filesystem::copy_file(scratch() + "/" + n, rewrite_copy(n),
                               std::filesystem::copy_options::overwrite_existing);
}

// The rewrites through the handler with both keys' tags open (two NDX files, or the CDX
// file of two tags), the table open for exclusive use; the flush and close that make
// them durable are timed as sqlite3's COMMIT is.
void rewrite_both_keys(benchmark::State& state, bool cdx) {
  set_up_seek();
  seek_rewrites();
  bench_support::child_timed_case(
      state,
      [cdx] {
        if (cdx)
          copy_for_rewrite({"seek.dbf", "seek.cdx"});
        else
          copy_for_rewrite({"seek.dbf", "seekname.ndx", "seekamt.ndx"});
      },
      [cdx] {
        ZKO_dBHandler t(rewrite_copy("seek.dbf"), "", true, false);
        t.ZKINDEX(cdx ? rewrite_copy("seek.cdx")
                      : rewrite_copy("seekname.ndx") + "," + rewrite_copy("seekamt.ndx"),
                  "");
        for (const SeekRewrite& w : seek_rewrites()) {
          t.ZKGETREC(w.rec);
          t.ZKFIELDPUTN(1, w.name);
          t.ZKFIELDPUTN(2, w.amt);
          t.ZKPUTREC(w.rec);
        }
        t.ZKFLUSH();
        t.ZKINDEXCLEAR();
        return true;
      });
}
void BM_SeekRewriteNdx(benchmark::State& state) { rewrite_both_keys(state, false); }
void BM_SeekRewriteCdx(benchmark::State& state) { rewrite_both_keys(state, true); }

// The same rewrites through one prepared UPDATE in one transaction.
void sqlite_rewrite(benchmark::State& state, bool cache64) {
  set_up_seek();
  seek_rewrites();
  bench_support::child_timed_case(
      state, [] { copy_for_rewrite({"seek.sqlite"}); },
      [cache64] {
        sqlite3* db = open_sqlite(rewrite_copy("seek.sqlite"), cache64);
        sqlite3_stmt* st = nullptr;
        bool ok = db &&
                  sqlite3_prepare_v2(db, "UPDATE t SET name = ?, amt = ? WHERE rowid = ?", -1, &st,
                                     nullptr) == SQLITE_OK &&
                  sqlite_exec(db, "BEGIN");
        for (size_t k = 0; ok && k < seek_rewrites().size(); ++k) {
          const SeekRewrite& w = seek_rewrites()[k];
          sqlite3_bind_text(st, 1, w.name.data(), static_cast<int>(w.name.size()), SQLITE_STATIC);
          sqlite3_bind_double(st, 2, std::stod(w.amt));
          sqlite3_bind_int(st, 3, w.rec);
          ok = sqlite3_step(st) == SQLITE_DONE && sqlite3_reset(st) == SQLITE_OK;
        }
        sqlite3_finalize(st);
        ok = ok && sqlite_exec(db, "COMMIT");
        sqlite3_close(db);
        return ok;
      });
}
void BM_SqliteRewrite(benchmark::State& state) { sqlite_rewrite(state, false); }
void BM_SqliteRewriteCache64(benchmark::State& state) { sqlite_rewrite(state, true); }

// The builds of both keys, each over the last one's files.
void build_both(benchmark::State& state, bool cdx) {
  set_up_seek();
  ZKO_dBHandler t(seek_table(), "", true, false);
  for (auto _ : state) build_seek_keys(t, cdx);
}
void BM_SeekBuildNdx(benchmark::State& state) { build_both(state, false); }
void BM_SeekBuildCdx(benchmark::State& state) { build_both(state, true); }

void BM_SqliteSeekBuild(benchmark::State& state) {
  set_up_seek();
  sqlite3* db = nullptr;
  sqlite3_open(seek_db().c_str(), &db);
  for (auto _ : state)
    if (!sqlite_exec(db,
                     "DROP INDEX iname; DROP INDEX iamt; CREATE INDEX iname ON t(name); "
                     "CREATE INDEX iamt ON t(amt)"))
      state.SkipWithError("sqlite3 failed");
  sqlite3_close(db);
}

}  // namespace

BENCHMARK(BM_SeekReadNdx)->Apply(bench_support::repeated);
BENCHMARK(BM_SeekReadNdxShared)->Apply(bench_support::repeated);
BENCHMARK(BM_SeekReadCdx)->Apply(bench_support::repeated);
BENCHMARK(BM_SeekReadCdxShared)->Apply(bench_support::repeated);
BENCHMARK(BM_SqliteSeekRead)->Apply(bench_support::repeated);
BENCHMARK(BM_SqliteSeekReadTxn)->Apply(bench_support::repeated);
BENCHMARK(BM_SqliteSeekReadTxnCache64)->Apply(bench_support::repeated);
BENCHMARK(BM_SeekReadNdxFresh)->UseManualTime()->Apply(bench_support::repeated);
BENCHMARK(BM_SeekReadCdxFresh)->UseManualTime()->Apply(bench_support::repeated);
BENCHMARK(BM_SqliteSeekReadTxnFresh)->UseManualTime()->Apply(bench_support::repeated);
BENCHMARK(BM_SqliteSeekReadTxnCache64Fresh)->UseManualTime()->Apply(bench_support::repeated);
BENCHMARK(BM_SeekRewriteNdx)->UseManualTime()->Apply(bench_support::repeated);
BENCHMARK(BM_SeekRewriteCdx)->UseManualTime()->Apply(bench_support::repeated);
BENCHMARK(BM_SqliteRewrite)->UseManualTime()->Apply(bench_support::repeated);
BENCHMARK(BM_SqliteRewriteCache64)->UseManualTime()->Apply(bench_support::repeated);
BENCHMARK(BM_SeekBuildNdx)->Apply(bench_support::repeated);
BENCHMARK(BM_SeekBuildCdx)->Apply(bench_support::repeated);
BENCHMARK(BM_SqliteSeekBuild)->Apply(bench_support::repeated);
BENCHMARK(BM_HandlerFindNdx)->Apply(bench_support::repeated);
BENCHMARK(BM_HandlerFindNdxShared)->Apply(bench_support::repeated);
BENCHMARK(BM_HandlerFindCdx)->Apply(bench_support::repeated);
BENCHMARK(BM_HandlerFindCdxShared)->Apply(bench_support::repeated);
BENCHMARK(BM_SqliteIndexedLookups)->UseManualTime()->Apply(bench_support::repeated);
BENCHMARK(BM_HandlerLocateByTag)->Apply(bench_support::repeated);
BENCHMARK(BM_SqliteNocaseLookups)->UseManualTime()->Apply(bench_support::repeated);
BENCHMARK(BM_HandlerLocateMissScan)->Apply(bench_support::repeated);
BENCHMARK(BM_SqliteMissScan)->UseManualTime()->Apply(bench_support::repeated);
