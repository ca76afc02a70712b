// Key search and master-detail through the dataset adapter, beside the table handler it
// drives and the sqlite3 tool:
// - 100,000 FINDKEYs of random names on an NDX tag of NAME over the people table of
//   1,000,000 records, beside the handler's ZKFIND on the same tag and the sqlite3
//   tool's indexed lookups of the same names (one join over a table of the names, timed
//   by the tool's own ".timer");
// - 10,000 master moves over 10,000 customers, the detail being 1,000,000 orders under
//   an NDX tag of STR(CUSTNO,6), each move's range of orders summed; beside the handler
//   walking the customers and summing each customer's range (ZKSETRANGE), and the
//   sqlite3 tool summing each customer's orders through an index on custno.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ScriptEngine/SystemStartup.h"
#include "bench/bench_support.h"
#include "bench/people_table.h"
#include "tableengine/handler/Morvane6DBHandler.h"
#include "tableengine/handler/Morvane6Dataset.h"

namespace {

constexpr int kRows = 1000000;
constexpr int kFinds = 100000;
constexpr int kCustomers = 10000;

std::string scratch() { return bench_support::scratch("qm-dataset-keys-bench"); }

// The names looked for, drawn with a fixed seed; every one is in the table.
const std::vector<std::string>& probes() {
  static std::vector<std::string> names = [] {
    std::mt19937 rng(5);
    std::vector<std::string> out;
    for (int k = 0; k < kFinds; ++k)
      out.push_back(people_table::name_of(static_cast<int>(rng() % kRows)));
    return out;
  }();
  return names;
}

int custno_of_order(int i) {
  return static_cast<int>((static_cast<int64_t>(i) * 7919) % kCustomers) + 1;
}
int cents_of_order(int i) { return i % 100000; }

int64_t expected_cents() {
  int64_t total = 0;
  for (int i = 0; i < kRows; ++i) total += cents_of_order(i);
  return total;
}

void index_on(const std::string& table, const std::string& file, const std::string& key) {
  TMorvaneDataSet ds;
  ds.SETDATABASENAME(scratch());
  ds.SETTABLENAME(table);
  ds.SetExclusive(true);
  ds.Open();
  ds.INDEXON(file, "", key, "", ZKsetIndexUnique::Duplicates, ZKsetSortStatus::Ascending);
}

// The people table with names.ndx, the customers and orders with ocust.ndx, and the same
// rows in keys.sqlite; written once.
void set_up() {
  static bool done = [] {
    SystemStartup::Initialize();
    people_table::write_table(scratch() + "/people.dbf", kRows);
    index_on("people.dbf", "names.ndx", "NAME");
    std::vector<std::string> cust = {"CUSTNO,N,6,0", "NAME,C,10,0"};
    Morvane6DBF::ZKCREATEDBF2(scratch() + "/cust.dbf", '3', &cust).reset();
    char buf[32];
    {
      ZKO_dBaseDBF t(scratch() + "/cust.dbf", "", true, false);
      for (int c = 1; c <= kCustomers; ++c) {
        std::snprintf(buf, sizeof buf, "%6dC%09d", c, c);
        std::memcpy(t.CURRECORD + 1, buf, 16);
        t.ZKAPPEND();
      }
      t.CLOSETABLE();
    }
    std::vector<std::string> orders = {"CUSTNO,N,6,0", "AMOUNT,N,10,2"};
    Morvane6DBF::ZKCREATEDBF2(scratch() + "/orders.dbf", '3', &orders).reset();
    {
      ZKO_dBaseDBF t(scratch() + "/orders.dbf", "", true, false);
      for (int i = 0; i < kRows; ++i) {
        std::snprintf(buf, sizeof buf, "%6d%10.2f", custno_of_order(i), cents_of_order(i) / 100.0);
        std::memcpy(t.CURRECORD + 1, buf, 16);
        t.ZKAPPEND();
      }
      t.CLOSETABLE();
    }
    index_on("orders.dbf", "ocust.ndx", "STR(CUSTNO,6)");
    std::string db = scratch() + "/keys.sqlite";
    people_table::write_sqlite(db, kRows);
    std::string script = scratch() + "/more.sql";
    std::string sql =
        "BEGIN;\nCREATE INDEX iname ON t(name);\nCREATE TABLE q(name TEXT);\n"
        "CREATE TABLE c(custno INTEGER);\nCREATE TABLE o(custno INTEGER, amount REAL);\n";
    for (const std::string& n : probes()) sql += "INSERT INTO q VALUES('" + n + "');\n";
    sql += "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
           std::to_string(kCustomers) +
           ")\nINSERT INTO c SELECT i FROM k;\n"
           "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < " +
           std::to_string(kRows - 1) + ")\nINSERT INTO o SELECT (i * 7919) % " +
           std::to_string(kCustomers) +
           " + 1, (i % 100000) / 100.0 FROM k;\n"
           "CREATE INDEX ocust ON o(custno);\nCOMMIT;\n";
    bench_support::write_file(script, sql);
    bench_support::run_command("sqlite3 " + db + " < " + script);
    return true;
  }();
  (void)done;
}

// Opens DS on TABLE under TAG of index FILE; BEFORE_OPEN sets what must be set first.
void open_dataset(TMorvaneDataSet& ds, const std::string& table, const std::string& file,
                  const std::string& tag, const std::function<void()>& before_open = {}) {
  ds.SETDATABASENAME(scratch());
  ds.SETTABLENAME(table);
  TStringList files;
  files.Add(file);
  ds.SETINDEXLIST(files);
  ds.SETINDEXNAME(tag);
  ds.SetExclusive(true);
  if (before_open) before_open();
  ds.Open();
}

// ---------------------------------------------------------------- key search

void BM_DatasetFindKey(benchmark::State& state) {
  set_up();
  TMorvaneDataSet ds;
  open_dataset(ds, "people.dbf", "names.ndx", "NAMES");
  for (auto _ : state) {
    int64_t found = 0;
    for (const std::string& n : probes()) found += ds.FINDKEY({Variant(n)});
    if (found != kFinds) state.SkipWithError("a name was not found");
  }
}

void BM_HandlerFind(benchmark::State& state) {
  set_up();
  ZKO_dBHandler t(scratch() + "/people.dbf", "", true, false);
  t.ZKINDEX("names.ndx", "NAMES");
  for (auto _ : state) {
    int64_t found = 0;
    for (const std::string& n : probes()) found += t.ZKFIND(n);
    if (found != kFinds) state.SkipWithError("a name was not found");
  }
}

void BM_SqliteIndexedLookups(benchmark::State& state) {
  set_up();
  std::string script = scratch() + "/lookups.sql";
  bench_support::write_file(script,
                            ".timer on\nSELECT count(*) FROM q JOIN t ON t.name = q.name;\n");
  bench_support::sqlite_timed_case(state, scratch() + "/keys.sqlite", script);
}

// ---------------------------------------------------------------- master-detail

void BM_DatasetMasterMoves(benchmark::State& state) {
  set_up();
  const int64_t want = expected_cents();
  for (auto _ : state) {
    TMorvaneDataSet master;
    master.SETDATABASENAME(scratch());
    master.SETTABLENAME("cust.dbf");
    master.SetExclusive(true);
    master.Open();
    TDataSource source;
    source.SetDataSet(&master);
    TMorvaneDataSet detail;
    open_dataset(detail, "orders.dbf", "ocust.ndx", "OCUST", [&] {
      detail.SETMASTERFIELDS("CUSTNO");
      detail.SETDATASOURCE(&source);
    });
    TField* amount = detail.FieldByName("AMOUNT");
    double total = 0;
    int moves = 0;
    for (master.First(); !master.Eof(); master.Next()) {
      ++moves;
      for (detail.First(); !detail.Eof(); detail.Next()) total += amount->AsFloat();
    }
    if (moves != kCustomers || static_cast<int64_t>(total * 100 + 0.5) != want)
      state.SkipWithError("wrong sums");
    detail.Close();
  }
}

void BM_HandlerRangeSums(benchmark::State& state) {
  set_up();
  const int64_t want = expected_cents();
  for (auto _ : state) {
    ZKO_dBHandler cust(scratch() + "/cust.dbf", "", true, false);
    ZKO_dBHandler orders(scratch() + "/orders.dbf", "", true, false);
    orders.ZKINDEX("ocust.ndx", "OCUST");
    double total = 0;
    int moves = 0;
    for (cust.ZKGETREC(Morvane6Globals::TOP_RECORD); !cust.FILE_EOF; cust.ZKSKIP(1)) {
      ++moves;
      char key[16];
      std::snprintf(key, sizeof key, "%6d", static_cast<int>(cust.ZKNUMBERGETN(1)));
      orders.ZKSETRANGE(key, key, true, true, false);
      for (; !orders.FILE_EOF; orders.ZKSKIP(1)) total += orders.ZKNUMBERGETN(2);
    }
    if (moves != kCustomers || static_cast<int64_t>(total * 100 + 0.5) != want)
      state.SkipWithError("wrong sums");
  }
}

void BM_SqliteRangeSums(benchmark::State& state) {
  set_up();
  std::string script = scratch() + "/ranges.sql";
  bench_support::write_file(
      script,
      ".timer on\nSELECT sum((SELECT sum(amount) FROM o WHERE o.custno = c.custno)) FROM c;\n");
  bench_support::sqlite_timed_case(state, scratch() + "/keys.sqlite", script);
}

}  // namespace

BENCHMARK(BM_DatasetFindKey)->Apply(bench_support::repeated);
BENCHMARK(BM_HandlerFind)->Apply(bench_support::repeated);
BENCHMARK(BM_SqliteIndexedLookups)->UseManualTime()->Apply(bench_support::repeated);
BENCHMARK(BM_DatasetMasterMoves)->Apply(bench_support::repeated);
BENCHMARK(BM_HandlerRangeSums)->Apply(bench_support::repeated);
BENCHMARK(BM_SqliteRangeSums)->UseManualTime()->Apply(bench_support::repeated);
