// Evaluation cost of a typical index key, UPPER(NAME)+DTOS(BORN), over 1,000,000
// records held in memory: the text is compiled once and evaluated per record, as an
// index build does. Reports nanoseconds per evaluation (ns_per_eval).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "classlib/Variant.h"
#include "tableengine/Morvane6Dates.h"
#include "tableengine/Morvane6Functions.h"
#include "tableengine/Morvane6SQL.h"
#include "tableengine/Morvane6Tools.h"

namespace {

constexpr int kRecords = 1000000;

// Parallel vectors indexed by current; both field objects read the same current, so one assignment
// selects record i for NAME and BORN together.
struct records {
  std::vector<std::string> names;  // C(10), blank-padded as a table stores them
  std::vector<int32_t> born;       // day numbers
  size_t current = 0;
};

// Serves NAME to the expression handler: each FIELDVARRESULT call hands over the current record's
// padded name as text.
class name_field : public TzkUserDefFieldVar {
 public:
  explicit name_field(const records* r) : TzkUserDefFieldVar("NAME"), r_(r) { VARLENGTH(10); }
  int32_t FIELDVARTYPE() const override { return 17; }
  void FIELDVARRESULT(Variant& BUFVAR, TzkExpResultType& EXPRESULT) override {
    BUFVAR.SetString(r_->names[r_->current]);
    EXPRESULT = rtText;
  }

 private:
  const records* r_;
};

// Serves BORN: each FIELDVARRESULT call hands over the current day number as a double tagged
// rtDate, so DTOS in the key sees a date.
class born_field : public TzkUserDefFieldVar {
 public:
  explicit born_field(const records* r) : TzkUserDefFieldVar("BORN"), r_(r) { VARLENGTH(8); }
  int32_t FIELDVARTYPE() const override { return 17; }
  void FIELDVARRESULT(Variant& BUFVAR, TzkExpResultType& EXPRESULT) override {
    BUFVAR.SetDouble(r_->born[r_->current]);
    EXPRESULT = rtDate;
  }

 private:
  const records* r_;
};

// Built once, on the first call, by the static local's initializer and shared by both benchmarks;
// run calls it before the timed loop, so generation is never measured.
records& data() {
  static records r = [] {
    records out;
    // The fixed seed gives the same names and dates on every run, which keeps results comparable.
    std::mt19937 rng(7);
    const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vi"};
    out.names.reserve(kRecords);
    out.born.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) {
      std::string n;
      // Four two-letter syllables make eight characters, padded to ten: e.g. "kalomine" becomes
      // "kalomine  ".
      for (int k = 0; k < 4; ++k) n += syllables[rng() % 8];
      n.resize(10, ' ');
      out.names.push_back(n);
      // Day numbers fall in 2415021 .. 2415021 + 39999.
      out.born.push_back(2415021 + static_cast<int32_t>(rng() % 40000));
    }
    return out;
  }();
  return r;
}

// The key text is compiled once, outside the timed loop, so only per-record evaluation is
// measured; into_key selects EXPRESSIONASVARIANT into a 256-byte TzkVariant or EXPRESSIONRESULT
// into a Variant.
void run(benchmark::State& state, bool into_key) {
  Morvane6Dates::initialize();
  Morvane6Functions::initialize();
  records& r = data();
  TzkExpUserLink link;
  link.REGISTERFIELDVAR(std::make_unique<name_field>(&r));
  link.REGISTERFIELDVAR(std::make_unique<born_field>(&r));
  TzkExpHandler key(&link, "UPPER(NAME)+DTOS(BORN)", "CUST");
  Variant value;
  TzkVariant stored(256);
  // Summing result sizes consumes every evaluation; DoNotOptimize on the sum keeps the compiler
  // from dropping the loop.
  size_t checksum = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRecords; ++i) {
      // Must be set before each evaluation, since the field objects read the record through this
      // index.
      r.current = static_cast<size_t>(i);
      if (into_key) {
        key.EXPRESSIONASVARIANT(stored);
        checksum += static_cast<size_t>(stored.SIZEOFVAR());
      } else {
        key.EXPRESSIONRESULT(value);
        checksum += value.StringRef().size();
      }
    }
  }
  benchmark::DoNotOptimize(checksum);
  state.SetItemsProcessed(state.iterations() * kRecords);
  // kIsRate divides the evaluation count by elapsed seconds and kInvert takes the reciprocal, so
  // the counter is time per evaluation.
  state.counters["ns_per_eval"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRecords,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_KeyExpressionResult(benchmark::State& state) { run(state, false); }
void BM_KeyExpressionAsVariant(benchmark::State& state) { run(state, true); }

}  // namespace

// One iteration is a million evaluations, hence milliseconds.
BENCHMARK(BM_KeyExpressionResult)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyExpressionAsVariant)->Unit(benchmark::kMillisecond);
