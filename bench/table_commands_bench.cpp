// Script table commands over a people table of 100,000 records, run by the script engine
// on a table-engine dataset as a host runs a program: REPLACE ALL AMOUNT WITH AMOUNT * 2
// (on a fresh copy of the table each time), a LIST whose output the host drops, and a
// LOCATE FOR the last record; beside python3-dbf making the same update, reading every
// record for the list and searching for the same record, each run as a whole process
// under Debian's /usr/bin/python3.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ScriptEngine/SystemStartup.h"
#include "ScriptEngine/uDB3Engine.h"
#include "bench/bench_support.h"
#include "bench/people_table.h"
#include "tableengine/handler/Morvane6Dataset.h"

namespace {

constexpr int kRows = 100000;

std::string scratch() { return bench_support::scratch("qm-table-commands-bench"); }

// The table as written, copied to BENCH.dbf (USE upper-cases the name) before each run
// that changes it.
std::string fresh_copy() {
  SystemStartup::Initialize();
  std::string p = scratch() + "/BENCH.dbf";
  std::filesystem::copy_file(people_table::table_in("qm-table-commands-bench", kRows), p,
                             std::filesystem::copy_options::overwrite_existing);
  return p;
}

// Runs PROGRAM on a closed dataset over the scratch directory, for exclusive use unless
// SHARED (the host decides; USE keeps it); the bytes it printed.
int64_t run_program(const std::string& program, bool shared) {
  TMorvaneDataSet ds;
  ds.SETDATABASENAME(scratch());
  ds.SetExclusive(!shared);
  TDB3Engine engine(&ds);
  int64_t bytes = 0;
  engine.SETONOUTPUT([&](const std::string& s) { bytes += static_cast<int64_t>(s.size()); });
  engine.RUNSCRIPT(program);
  return bytes;
}

// One command and the Python lines that do the same with python3-dbf, after
// "t = dbf.Table(path)". CHANGES: the table is copied afresh before each run. SHARED:
// the dataset opens its table shared, so every record edit locks and writes through.
struct Case {
  std::string name;
  std::string program;
  std::string python;
  bool changes;
  bool shared = false;
};

const std::string kReplaceAll =
    "USE bench\nSET TALK OFF\nREPLACE ALL AMOUNT WITH AMOUNT * 2\nUSE\n";
const std::string kPythonReplaceAll =
    "t.open(dbf.READ_WRITE)\n"
    "for r in t:\n"
    "    with r:\n"
    "        r.amount = r.amount * 2\n"
    "t.close()\n";

const std::string kLast = people_table::name_of(kRows - 1);

const std::vector<Case> kCases = {
    {"ReplaceAll", kReplaceAll, kPythonReplaceAll, true},
    {"ReplaceAllShared", kReplaceAll, kPythonReplaceAll, true, true},
    {"ListSilenced", "USE bench\nSET TALK OFF\nLIST\n",
     "t.open(dbf.READ_ONLY)\n"
     "n = 0\n"
     "for r in t:\n"
     "    n += len(repr(tuple(r)))\n"
     "t.close()\n",
     false},
    {"LocateLast", "USE bench\nSET TALK OFF\nLOCATE FOR NAME = '" + kLast + "'\n? RECNO()\n",
     "t.open(dbf.READ_ONLY)\n"
     "for r in t:\n"
     "    if r.name.strip() == '" +
         kLast +
         "':\n"
         "        break\n"
         "t.close()\n",
     false},
};

void script_case(benchmark::State& state, const Case& c) {
  fresh_copy();
  for (auto _ : state) {
    if (c.changes) {
      state.PauseTiming();
      fresh_copy();
      state.ResumeTiming();
    }
    state.counters["printed"] = static_cast<double>(run_program(c.program, c.shared));
  }
}

void python_case(benchmark::State& state, const Case& c) {
  std::string script = scratch() + "/" + c.name + ".py";
  bench_support::write_file(script, "import sys, dbf\nt = dbf.Table(sys.argv[1])\n" + c.python);
  std::string path = fresh_copy();
  for (auto _ : state) {
    if (c.changes) {
      state.PauseTiming();
      fresh_copy();
      state.ResumeTiming();
    }
    if (!bench_support::run_command(std::string(bench_support::kPython) + " " + script + " " +
                                    path))
      state.SkipWithError("python3-dbf failed");
  }
}

// Each case beside its peer.
const bool kRegistered = [] {
  for (const Case& c : kCases) {
    benchmark::RegisterBenchmark(("BM_Script" + c.name).c_str(), script_case, c)
        ->Apply(bench_support::repeated);
    // The shared update's peer is the exclusive one's.
    if (!c.shared)
      benchmark::RegisterBenchmark(("BM_PythonDbf" + c.name).c_str(), python_case, c)
          ->Apply(bench_support::repeated);
  }
  return true;
}();

}  // namespace
