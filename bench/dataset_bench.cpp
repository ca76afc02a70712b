// The dataset adapter over the people table, beside the table handler it drives and
// the Python readers:
// - First/Next over 1,000,000 records reading every field as text (AsString), beside
//   the handler's ZKGETREC/ZKSKIP walk reading every field as text (ZKFIELDGETN) and
//   python3-dbfread reading every record of the same file; and both walks without
//   reading fields, which shows what the moves alone cost;
// - 100,000 Append/Post into a new table, the fields set typed, beside the handler's
//   ZKFIELDPUTN and ZKAPPEND and python3-dbf appending the same rows.
// The Python peers run as whole processes under Debian's /usr/bin/python3.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "ScriptEngine/SystemStartup.h"
#include "bench/bench_support.h"
#include "bench/people_table.h"
#include "classlib/DateTime.h"
#include "tableengine/handler/Morvane6DBHandler.h"
#include "tableengine/handler/Morvane6Dataset.h"

namespace {

constexpr int kRows = 1000000;
constexpr int kAppends = 100000;

std::string scratch() { return bench_support::scratch("qm-dataset-bench"); }

const std::string& table_path() {
  SystemStartup::Initialize();
  return people_table::table_in("qm-dataset-bench", kRows);
}

void open_dataset(TMorvaneDataSet& ds, const std::string& table) {
  ds.SETDATABASENAME(scratch());
  ds.SETTABLENAME(table);
  ds.SetExclusive(true);
  ds.Open();
}

// ---------------------------------------------------------------- walks

// Argument 1: every field read as text; 0: the moves alone.
void BM_DatasetWalk(benchmark::State& state) {
  table_path();
  const bool fields = state.range(0) == 1;
  for (auto _ : state) {
    TMorvaneDataSet ds;
    open_dataset(ds, "people.dbf");
    int64_t records = 0, bytes = 0;
    for (ds.First(); !ds.Eof(); ds.Next()) {
      ++records;
      for (int f = 0; fields && f < ds.FieldCount(); ++f)
        bytes += static_cast<int64_t>(ds.Fields(f)->AsString().size());
    }
    benchmark::DoNotOptimize(bytes);
    if (records != kRows) state.SkipWithError("wrong count");
  }
}

void BM_HandlerWalk(benchmark::State& state) {
  const std::string& path = table_path();
  const bool fields = state.range(0) == 1;
  for (auto _ : state) {
    ZKO_dBHandler t(path, "", false, false);
    int64_t records = 0, bytes = 0;
    for (t.ZKGETREC(Morvane6Globals::TOP_RECORD); !t.FILE_EOF; t.ZKSKIP(1)) {
      ++records;
      for (int32_t f = 1; fields && f <= 5; ++f)
        bytes += static_cast<int64_t>(t.ZKFIELDGETN(f).size());
    }
    benchmark::DoNotOptimize(bytes);
    if (records != kRows) state.SkipWithError("wrong count");
  }
}

void BM_DbfreadWalk(benchmark::State& state) {
  const std::string& path = table_path();
  std::string script = scratch() + "/walk.py";
  bench_support::write_file(script,
                            "import sys\nfrom dbfread import DBF\nn = 0\n"
                            "for r in DBF(sys.argv[1]):\n    n += 1\n"
                            "assert n == " +
                                std::to_string(kRows) + "\n");
  for (auto _ : state)
    if (!bench_support::run_command(std::string(bench_support::kPython) + " " + script + " " +
                                    path))
      state.SkipWithError("python3-dbfread failed");
}

// ---------------------------------------------------------------- appends

// A new empty people table NAME in the scratch directory; its path.
std::string empty_table(const std::string& name) {
  table_path();
  std::string p = scratch() + "/" + name;
  std::filesystem::remove(p);
  Morvane6DBF::ZKCREATEDBF2(p, '3', &people_table::kSchema).reset();
  return p;
}

void BM_DatasetAppendPost(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    empty_table("dsappend.dbf");
    state.ResumeTiming();
    TMorvaneDataSet ds;
    open_dataset(ds, "dsappend.dbf");
    for (int i = 0; i < kAppends; ++i) {
      ds.Append();
      ds.Fields(0)->SetAsString(people_table::name_of(i));
      ds.Fields(1)->SetAsInteger(people_table::age_of(i));
      ds.Fields(2)->SetAsFloat(i / 100.0);
      ds.Fields(3)->SetAsDateTime(DateTime::EncodeDate(1980 + i % 40, 1 + i % 12, 1 + i % 28));
      ds.Fields(4)->SetAsBoolean(people_table::ok_of(i));
      ds.Post();
    }
    ds.Close();
  }
}

void BM_HandlerAppend(benchmark::State& state) {
  char buf[32];
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = empty_table("happend.dbf");
    state.ResumeTiming();
    ZKO_dBHandler t(path, "", true, false);
    for (int i = 0; i < kAppends; ++i) {
      t.ZKBLANK();
      t.ZKFIELDPUTN(1, people_table::name_of(i));
      t.ZKFIELDPUTN(2, std::to_string(people_table::age_of(i)));
      std::snprintf(buf, sizeof buf, "%.2f", i / 100.0);
      t.ZKFIELDPUTN(3, buf);
      std::snprintf(buf, sizeof buf, "%04d%02d%02d", 1980 + i % 40, 1 + i % 12, 1 + i % 28);
      t.ZKFIELDPUTN(4, buf);
      t.ZKFIELDPUTN(5, people_table::ok_of(i) ? "T" : "F");
      t.ZKAPPEND();
    }
    t.CLOSETABLE();
  }
}

void BM_PythonDbfAppend(benchmark::State& state) {
  table_path();
  std::string script = scratch() + "/append.py";
  bench_support::write_file(
      script,
      "import sys, os, datetime, dbf\n"
      "p = sys.argv[1]\n"
      "if os.path.exists(p): os.remove(p)\n"
      "t = dbf.Table(p, 'NAME C(20); AGE N(3,0); AMOUNT N(10,2); BORN D; OK L',"
      " dbf_type='db3')\n"
      "t.open(dbf.READ_WRITE)\n"
      "for i in range(" +
          std::to_string(kAppends) +
          "):\n"
          "    t.append(('NAME%08d' % i, i % 100, i / 100.0,"
          " datetime.date(1980 + i % 40, 1 + i % 12, 1 + i % 28), i % 3 != 0))\n"
          "t.close()\n");
  for (auto _ : state)
    if (!bench_support::run_command(std::string(bench_support::kPython) + " " + script + " " +
                                    scratch() + "/pyappend.dbf"))
      state.SkipWithError("python3-dbf failed");
}

}  // namespace

BENCHMARK(BM_DatasetWalk)->Arg(1)->Apply(bench_support::repeated);
BENCHMARK(BM_HandlerWalk)->Arg(1)->Apply(bench_support::repeated);
BENCHMARK(BM_DatasetWalk)->Arg(0)->Apply(bench_support::repeated);
BENCHMARK(BM_HandlerWalk)->Arg(0)->Apply(bench_support::repeated);
BENCHMARK(BM_DbfreadWalk)->Apply(bench_support::repeated);
BENCHMARK(BM_DatasetAppendPost)->Apply(bench_support::repeated);
BENCHMARK(BM_HandlerAppend)->Apply(bench_support::repeated);
BENCHMARK(BM_PythonDbfAppend)->Apply(bench_support::repeated);
