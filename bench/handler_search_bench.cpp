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
//   scan of every record), beside sqlite3's scan comparing upper(name).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/people_table.h"
#include "classlib/Text.h"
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

}  // namespace

BENCHMARK(BM_HandlerFindNdx)->Apply(bench_support::repeated);
BENCHMARK(BM_HandlerFindNdxShared)->Apply(bench_support::repeated);
BENCHMARK(BM_HandlerFindCdx)->Apply(bench_support::repeated);
BENCHMARK(BM_HandlerFindCdxShared)->Apply(bench_support::repeated);
BENCHMARK(BM_SqliteIndexedLookups)->UseManualTime()->Apply(bench_support::repeated);
BENCHMARK(BM_HandlerLocateByTag)->Apply(bench_support::repeated);
BENCHMARK(BM_SqliteNocaseLookups)->UseManualTime()->Apply(bench_support::repeated);
BENCHMARK(BM_HandlerLocateMissScan)->Apply(bench_support::repeated);
BENCHMARK(BM_SqliteMissScan)->UseManualTime()->Apply(bench_support::repeated);
