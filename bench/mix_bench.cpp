// The memory index on NAME C(20) over 1,000,000 records: its build, and 100,000 random
// KEYFINDs of existing names, beside the sqlite3 tool on an in-memory database of the
// same rows (CREATE INDEX, then the same 100,000 names looked up through a join that
// uses the index). SQLite's times are its own ".timer" figures for those statements,
// without the loading of the rows. The build's peak resident memory (kB, the whole
// process: table object, sorter and pages) is measured in a child process.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6Startup.h"
#include "tableengine/index/Morvane6MIX.h"

namespace {

constexpr int kRecords = 1000000;
constexpr int kFinds = 100000;

struct Fixture {
  std::string dir, table, csv, lookups;
  std::vector<std::string> names;
  std::vector<std::string> probes;

  Fixture() {
    Morvane6Startup::initialize();
    dir = bench_support::scratch("qm_mix_bench");
    table = dir + "/names.dbf";
    csv = dir + "/names.csv";
    lookups = dir + "/lookups.csv";
    std::mt19937_64 rng(7);
    names.resize(kRecords);
    for (std::string& n : names) {
      n.resize(8 + rng() % 13);
      for (char& c : n) c = static_cast<char>('A' + rng() % 26);
    }
    for (int k = 0; k < kFinds; ++k) probes.push_back(names[rng() % kRecords]);
    // The table: header, one descriptor, the records, the end mark.
    std::vector<uint8_t> img(65, 0);
    img[0] = 0x03;
    img[1] = 124;
    img[2] = 1;
    img[3] = 1;
    for (int k = 0; k < 4; ++k) img[4 + k] = static_cast<uint8_t>(kRecords >> (8 * k));
    img[8] = 65;
    img[10] = 21;
    std::memcpy(img.data() + 32, "NAME", 4);
    img[32 + 11] = 'C';
    img[32 + 16] = 20;
    img[64] = 0x0D;
    std::ofstream out(table, std::ios::binary);
    out.write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
    std::string rec;
    for (const std::string& n : names) {
      rec = " " + n;
      rec.resize(21, ' ');
      out.write(rec.data(), 21);
    }
    out.put(0x1A);
    std::ofstream c(csv);
    for (const std::string& n : names) c << n << "\n";
    std::ofstream l(lookups);
    for (const std::string& n : probes) l << n << "\n";
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_MemoryIndexBuild(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    ZKO_dBaseFld t(f.table, "", false, false);
    ZKobjMIXFile file(&t, "names");
    if (!file.ADDTAG("name", "NAME", "", true, false)) state.SkipWithError("no tag");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
}

void BM_MemoryIndexFind(benchmark::State& state) {
  Fixture& f = fixture();
  ZKO_dBaseFld t(f.table, "", false, false);
  ZKobjMIXFile file(&t, "names");
  file.ADDTAG("name", "NAME", "", true, false);
  ZKobjIndexTag* tag = file.TAGBYNUMBER(0);
  t.ZKVEXACTMATCH = true;
  ZKobjIndexKeyData key(256);
  for (auto _ : state) {
    int64_t found = 0;
    for (const std::string& n : f.probes) {
      key.PUTSTRING(n);
      key.TAG = -1;
      found += tag->KEYFIND(key) != 0;
    }
    if (found != kFinds) state.SkipWithError("a name was not found");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFinds);
}

void BM_MemoryIndexBuildPeak(benchmark::State& state) {
  Fixture& f = fixture();
  bench_support::ChildPeak peak;
  for (auto _ : state)
    peak = bench_support::child_peak([&] {
      ZKO_dBaseFld t(f.table, "", false, false);
      ZKobjMIXFile file(&t, "names");
      return file.ADDTAG("name", "NAME", "", true, false);
    });
  bench_support::report_peak(state, peak);
}

// Runs the sqlite3 tool on an in-memory database and sums the ".timer" real times of
// the statements after the load: CREATE INDEX (range 0) or the lookups (range 1).
void BM_Sqlite(benchmark::State& state) {
  Fixture& f = fixture();
  const bool lookups = state.range(0) == 1;
  const std::string script = f.dir + "/run.sql";
  {
    std::ofstream s(script);
    s << "CREATE TABLE t(name TEXT);\nCREATE TABLE q(name TEXT);\n"
      << ".import " << f.csv << " t\n.import " << f.lookups << " q\n";
    if (lookups) s << "CREATE INDEX tn ON t(name);\n";
    s << ".timer on\n";
    if (lookups)
      s << "SELECT count(*) FROM q JOIN t ON t.name = q.name;\n";
    else
      s << "CREATE INDEX tn ON t(name);\n";
  }
  bench_support::sqlite_timed_case(state, ":memory:", script);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (lookups ? kFinds : kRecords));
}

}  // namespace

BENCHMARK(BM_MemoryIndexBuild)->Apply(bench_support::repeated);
BENCHMARK(BM_Sqlite)->Arg(0)->UseManualTime()->Apply(bench_support::repeated);
BENCHMARK(BM_MemoryIndexFind)->Apply(bench_support::repeated);
BENCHMARK(BM_Sqlite)->Arg(1)->UseManualTime()->Apply(bench_support::repeated);
BENCHMARK(BM_MemoryIndexBuildPeak)->Iterations(1)->Unit(benchmark::kMillisecond);
