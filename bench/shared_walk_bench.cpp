// Walks and seeks of the table handler on a table open for shared use (no other
// program at work), through an NDX, an NTX and a CDX tag of NAME over the people table
// of 200,000 records, under the Default protocol (no index locks):
// - GO TOP and SKIP to the end (200,000 steps, each reading its record);
// - an exact count (ZKRECORDCOUNT(true)), a walk of the whole tag;
// - 20,000 ZKFINDs of random present names;
// - GO TOP and SKIP to the end in natural order with the read cache on, as SET ORDER TO 0
//   leaves it, and the same walk from ZKGETREC(NEXT_RECORD) steps; beside them the SKIP
//   walk with the cache off, one read per record, which is what keeping the cache off
//   for shared tables would cost.
// Such walks check the index file's change sign where they read a page from the disk,
// so these figures show what that costs; run the program of two builds one after the
// other to compare them. Each program writes its files in a scratch folder of its own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/people_table.h"
#include "tableengine/Morvane6Globals.h"
#include "tableengine/handler/Morvane6DBHandler.h"

namespace {

constexpr int kRows = 200000;
constexpr int kSeeks = 20000;

// The scratch folder's name; the folder goes when the program ends.
const std::string& folder() { return bench_support::own_scratch_name("qm-shared-walk-bench"); }

// The table with names.ndx, names.ntx and names.cdx; written once.
const std::string& table() {
  static const std::string path = [] {
    const std::string p = people_table::table_in(folder(), kRows);
    ZKO_dBHandler t(p, "", true, false);
    t.ZKINDEXTO("names.ndx", "", "NAME", "", ZKsetIndexUnique::Duplicates,
                ZKsetSortStatus::Ascending);
    t.ZKINDEXTO("names.ntx", "", "NAME", "", ZKsetIndexUnique::Duplicates,
                ZKsetSortStatus::Ascending);
    t.ZKINDEXTO("names.cdx", "NAME", "NAME", "", ZKsetIndexUnique::Duplicates,
                ZKsetSortStatus::Ascending);
    t.ZKINDEXCLEAR();
    return p;
  }();
  return path;
}

const std::vector<std::string>& probes() {
  static const std::vector<std::string> names = [] {
    std::mt19937 rng(23);
    std::vector<std::string> out;
    for (int k = 0; k < kSeeks; ++k)
      out.push_back(people_table::name_of(static_cast<int>(rng() % kRows)));
    return out;
  }();
  return names;
}

enum class Work { walk, count, seek, natural, natural_steps, natural_uncached };

void shared_case(benchmark::State& state, const char* file, const char* tag, Work work) {
  ZKO_dBHandler t(table(), "", true, true);
  t.ZKSETLOCKPROTOCOL(ZKsetLokProtocol::Default);
  if (*file == 0) {
    t.ZKSETDBFCACHE(work != Work::natural_uncached);
  } else if (t.ZKINDEX(file, tag) != 0) {
    state.SkipWithError("the index did not open");
    return;
  }
  for (auto _ : state) {
    int64_t n = 0;
    switch (work) {
      case Work::walk:
        for (t.ZKGETREC(Morvane6Globals::TOP_RECORD); !t.FILE_EOF; t.ZKSKIP(1)) ++n;
        break;
      case Work::count:
        n = t.ZKRECORDCOUNT(true);
        break;
      case Work::seek:
        for (const std::string& name : probes()) n += t.ZKFIND(name) ? 1 : 0;
        break;
      case Work::natural:
      case Work::natural_uncached:
        for (t.ZKGETREC(Morvane6Globals::TOP_RECORD); !t.FILE_EOF; t.ZKSKIP(1)) ++n;
        break;
      case Work::natural_steps:
        for (t.ZKGETREC(Morvane6Globals::TOP_RECORD); !t.FILE_EOF;
             t.ZKGETREC(Morvane6Globals::NEXT_RECORD))
          ++n;
        break;
    }
    if (n != (work == Work::seek ? kSeeks : kRows)) state.SkipWithError("a record was missed");
  }
  t.ZKINDEXCLEAR();
}

void BM_SharedWalkNdx(benchmark::State& s) { shared_case(s, "names.ndx", "NAMES", Work::walk); }
void BM_SharedWalkNtx(benchmark::State& s) { shared_case(s, "names.ntx", "NAMES", Work::walk); }
void BM_SharedWalkCdx(benchmark::State& s) { shared_case(s, "names.cdx", "NAME", Work::walk); }
void BM_SharedCountNdx(benchmark::State& s) { shared_case(s, "names.ndx", "NAMES", Work::count); }
void BM_SharedCountNtx(benchmark::State& s) { shared_case(s, "names.ntx", "NAMES", Work::count); }
void BM_SharedCountCdx(benchmark::State& s) { shared_case(s, "names.cdx", "NAME", Work::count); }
void BM_SharedSeekNdx(benchmark::State& s) { shared_case(s, "names.ndx", "NAMES", Work::seek); }
void BM_SharedSeekNtx(benchmark::State& s) { shared_case(s, "names.ntx", "NAMES", Work::seek); }
void BM_SharedSeekCdx(benchmark::State& s) { shared_case(s, "names.cdx", "NAME", Work::seek); }
void BM_SharedWalkNatural(benchmark::State& s) { shared_case(s, "", "", Work::natural); }
void BM_SharedStepsNatural(benchmark::State& s) { shared_case(s, "", "", Work::natural_steps); }
void BM_SharedWalkUncached(benchmark::State& s) { shared_case(s, "", "", Work::natural_uncached); }

}  // namespace

BENCHMARK(BM_SharedWalkNdx)->Apply(bench_support::repeated);
BENCHMARK(BM_SharedWalkNtx)->Apply(bench_support::repeated);
BENCHMARK(BM_SharedWalkCdx)->Apply(bench_support::repeated);
BENCHMARK(BM_SharedCountNdx)->Apply(bench_support::repeated);
BENCHMARK(BM_SharedCountNtx)->Apply(bench_support::repeated);
BENCHMARK(BM_SharedCountCdx)->Apply(bench_support::repeated);
BENCHMARK(BM_SharedSeekNdx)->Apply(bench_support::repeated);
BENCHMARK(BM_SharedSeekNtx)->Apply(bench_support::repeated);
BENCHMARK(BM_SharedSeekCdx)->Apply(bench_support::repeated);
BENCHMARK(BM_SharedWalkNatural)->Apply(bench_support::repeated);
BENCHMARK(BM_SharedStepsNatural)->Apply(bench_support::repeated);
BENCHMARK(BM_SharedWalkUncached)->Apply(bench_support::repeated);
