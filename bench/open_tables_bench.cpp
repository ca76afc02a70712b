// A program that keeps many tables open and seeks in all of them: 40 tables of 200,000
// records (QM_OPEN_TABLES_ROWS sets fewer), each with an NDX file and a CDX tag on the
// name, all open at once, for exclusive and for shared use. 100,000 seeks spread over the
// tables, each reading the found record's name; every name looked for is in its table.
//
// Each case reports the process's peak resident size (peak_kB) and, where the engine has
// one, what its block cache holds after the seeks (cache_kB). The peak is the process's:
// run one case per process (--benchmark_filter) to read it; the files are built in a
// child process the first time, so that the build's memory is not counted.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6Startup.h"
#include "tableengine/handler/Morvane6DBHandler.h"
#if __has_include("tableengine/Morvane6BlockCache.h")
#include "tableengine/Morvane6BlockCache.h"
#define QM_HAS_BLOCK_CACHE 1
#endif

namespace {

constexpr int kTables = 40;
constexpr int kSearches = 100000;

int rows() {
  static const int n = [] {
    const char* given = std::getenv("QM_OPEN_TABLES_ROWS");
    return given ? std::atoi(given) : 200000;
  }();
  return n;
}

std::string scratch() {
  return bench_support::scratch("qm-open-tables-bench-" + std::to_string(rows()));
}
std::string table_path(int t) { return scratch() + "/t" + std::to_string(t) + ".dbf"; }
std::string ndx_name(int t) { return "t" + std::to_string(t) + ".ndx"; }
std::string cdx_name(int t) { return "t" + std::to_string(t) + ".cdx"; }

// Record i of table T: a name from a scrambled number, so that neither keys nor records
// come in file order.
std::string name_of(int t, int i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "T%02dN%08d", t,
                static_cast<int>((static_cast<int64_t>(i) * 7919) % rows()));
  return buf;
}

// The tables with their index files, built once (a mark file says they are whole).
bool build_tables() {
  const std::string mark = scratch() + "/built";
  if (std::filesystem::exists(mark)) return true;
  const bench_support::ChildPeak built = bench_support::child_peak([] {
    Morvane6Startup::initialize();
    const std::vector<std::string> schema = {"NAME,C,20,0", "AMT,N,12,2"};
    for (int t = 0; t < kTables; ++t) {
      Morvane6DBF::ZKCREATEDBF2(table_path(t), '3', &schema).reset();
      {
        ZKO_dBaseDBF table(table_path(t), "", true, false);
        for (int i = 0; i < rows(); ++i) {
          std::memset(table.CURRECORD + 1, ' ', 32);
          const std::string n = name_of(t, i);
          std::memcpy(table.CURRECORD + 1, n.data(), n.size());
          std::memcpy(table.CURRECORD + 21, "        1.00", 12);
          table.ZKAPPEND();
        }
        table.CLOSETABLE();
      }
      ZKO_dBHandler h(table_path(t), "", true, false);
      h.ZKINDEXTO(ndx_name(t), "", "NAME", "", ZKsetIndexUnique::Duplicates,
                  ZKsetSortStatus::Ascending);
      h.ZKINDEXTO(cdx_name(t), "NAME", "NAME", "", ZKsetIndexUnique::Duplicates,
                  ZKsetSortStatus::Ascending);
      h.ZKINDEXCLEAR();
    }
    return true;
  });
  if (built.peak_kb < 0) return false;
  bench_support::write_file(mark, "whole\n");
  return true;
}

struct probe {
  int table;
  std::string name;
};

// The seeks: a table and one of its names, drawn with a fixed seed.
const std::vector<probe>& probes() {
  static const std::vector<probe> all = [] {
    std::mt19937 rng(17);
    std::vector<probe> out;
    for (int k = 0; k < kSearches; ++k) {
      const int t = static_cast<int>(rng() % kTables);
      out.push_back({t, name_of(t, static_cast<int>(rng() % static_cast<uint32_t>(rows())))});
    }
    return out;
  }();
  return all;
}

// The names found by the seeks of probes() in TABLES, each reading the record's name.
int64_t seek_all(std::vector<std::unique_ptr<ZKO_dBHandler>>& tables) {
  int64_t found = 0;
  size_t chars = 0;
  for (const probe& p : probes()) {
    ZKO_dBHandler& t = *tables[static_cast<size_t>(p.table)];
    if (!t.ZKFIND(p.name)) continue;
    const std::string_view name = t.text_view(1);
    if (name.substr(0, p.name.size()) == p.name) ++found;
    chars += name.size();
  }
  benchmark::DoNotOptimize(chars);
  return found;
}

void open_tables(benchmark::State& state, bool shared) {
  Morvane6Startup::initialize();
  if (!build_tables()) {
    state.SkipWithError("the tables could not be built");
    return;
  }
  bench_support::InProcessPeak peak;
  std::vector<std::unique_ptr<ZKO_dBHandler>> tables;
  for (int t = 0; t < kTables; ++t) {
    auto h = std::make_unique<ZKO_dBHandler>(table_path(t), "", true, shared);
    // Both files open; the seeks go through the NDX tag in half the tables and through
    // the CDX tag in the others.
    h->ZKINDEX(ndx_name(t) + "," + cdx_name(t), t % 2 == 0 ? "T" + std::to_string(t) : "NAME");
    if (!h->INDEXMASTER) {
      state.SkipWithError("a tag could not be selected");
      return;
    }
    tables.push_back(std::move(h));
  }
  // Warm: what a long-running program has read already.
  if (seek_all(tables) != kSearches) state.SkipWithError("a name was not found");
  for (auto _ : state)
    if (seek_all(tables) != kSearches) state.SkipWithError("a name was not found");
  peak.report(state);
#ifdef QM_HAS_BLOCK_CACHE
  state.counters["cache_kB"] = static_cast<double>(Morvane6BlockCache::bytes_held() / 1024);
#endif
  for (auto& t : tables) t->ZKINDEXCLEAR();
}

void BM_OpenTablesExclusive(benchmark::State& state) { open_tables(state, false); }
void BM_OpenTablesShared(benchmark::State& state) { open_tables(state, true); }

}  // namespace

BENCHMARK(BM_OpenTablesExclusive)->Apply(bench_support::repeated);
BENCHMARK(BM_OpenTablesShared)->Apply(bench_support::repeated);
