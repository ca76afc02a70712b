// Filters: a logical expression compiled once and tested once per record into the
// filter bit set, which navigation follows and every record write keeps current. On a
// table others may write, the set is a hint only: each record a step lands on is tested.
#include "classlib/Variant.h"
#include "netlib/wvutil_environment.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6SQL.h"
#include "tableengine/handler/Morvane6DBHandler.h"
#include "tableengine/index/Morvane6Index.h"

using namespace Morvane6Globals;

bool ZKO_dBHandler::ZKTESTFILTER() {
  if (!FFILTERON) return true;
  // The set alone where no one else writes the table: one bit test a step.
  if (!filter_tests_records()) return FFILTERSET->BITVALUE(RECNUMBER);
  return filter_admits_current();
}

bool ZKO_dBHandler::filter_admits_read() {
  if (!filter_tests_records()) return FFILTERSET->BITVALUE(RECNUMBER);
  // The record was asked for by number and is read: an expression that cannot be
  // evaluated on it only puts it outside the view, as a record write's failed test does.
  try {
    return filter_admits_current();
  } catch (const Exception&) {
    FFILTERSET->CHANGEBIT(RECNUMBER, 0);
    return false;
  }
}

bool ZKO_dBHandler::filter_admits_current() {
  if (!filter_tests_records()) return FFILTERSET->BITVALUE(RECNUMBER);
  // Another program (or another handle of this one) may have rewritten the record into
  // or out of the filter, or appended it, since the set was built: the record as read
  // decides, and the set follows it.
  const bool passes = filter_passes();
  FFILTERSET->CHANGEBIT(RECNUMBER, passes ? 1 : 0);
  return passes;
}

void ZKO_dBHandler::ZKSETFILTERACTIVE(bool VALUE) {
  FFILTERLIVE = VALUE;
  // Only a whole bit set comes into force: after a refused expression or a build that
  // raised there is none, and navigation would test bits that were never computed.
  FFILTERON = VALUE && FFILTERHNDLR && FFILTERHNDLR->ARGCOUNT() > 0 && FFILTERSET;
}

void ZKO_dBHandler::ZKREFRESHFILTER() {
  if (FFILTERON && FFILTERHNDLR)
    ZKSETFILTEREXPR(FFILTEREXPR, FFILTERHNDLR->CASEINSENSITIVE(), FFILTERHNDLR->USEWILDCARDS(),
                    true);
}

bool ZKO_dBHandler::filter_passes() {
  Variant value;
  FFILTERHNDLR->EXPRESSIONRESULT(value);
  return FFILTERHNDLR->RESULTTYPE() == rtBoolean && value.IsBoolean() && value.AsBoolean();
}

void ZKO_dBHandler::ZKSETFILTEREXPR(std::string_view FILTEXPR, bool INSENSITIVE, bool WILDCARDS,
                                    bool REFRESH) {
  // Nothing to rebuild from: the call would otherwise drop a set it cannot replace.
  if (REFRESH && !FFILTERHNDLR) return;
  // The filter is out of force for the whole call, so the scan sees every record that
  // navigation would show without it.
  FFILTERSET.reset();
  ZKFILTERTIME = 0;
  const bool live = FFILTERLIVE;
  FFILTERON = false;

  if (FILTEXPR.empty()) {
    FFILTERHNDLR.reset();
    ZKSETFILTERACTIVE(live);
    return;
  }

  if (!REFRESH) {
    if (!FFILTERHNDLR)
      FFILTERHNDLR = std::make_unique<TzkExpHandler>(DBFEXPLINK.get(), "", DALIAS, false);
    FFILTEREXPR = std::string(FILTEXPR);
    FFILTERHNDLR->CASEINSENSITIVE(INSENSITIVE);
    FFILTERHNDLR->USEWILDCARDS(WILDCARDS);
    FFILTERHNDLR->SETEXPRESSION(FILTEXPR);
    Variant value;
    FFILTERHNDLR->EXPRESSIONRESULT(value);
    if (FFILTERHNDLR->RESULTTYPE() != rtBoolean)
      throw EMorvaneError(Morvane6Constants::ZKERRFILTEREXPRESSION);
  }

  const int64_t started = wvutil_environment::TIMECOUNTER();
  if (!(FOPTIMIZEFILTER && ZKSETFASTFILTEREXPR(FILTEXPR, INSENSITIVE, WILDCARDS)))
    build_filter_set();
  // Measured modulo the counter's cycle, so a build across its restart is not negative.
  ZKFILTERTIME = static_cast<int32_t>(
      wvutil_environment::counter_elapsed(started, wvutil_environment::TIMECOUNTER()));
  ZKSETFILTERACTIVE(live);
}

void ZKO_dBHandler::build_filter_set() {
  FFILTERSET = std::make_unique<TzkHugeSet>();
  const int32_t noted_record = RECNUMBER;
  const bool noted_cache = CACHEREAD;
  ZKobjIndexTag* const noted_tag = INDEXMASTER;
  auto restore = [&] {
    ZKSETDBFCACHE(noted_cache);
    INDEXMASTER = noted_tag;
    // Not filtered: the filter is still out of force.
    ZKGETREC(noted_record != 0 ? noted_record : TOP_RECORD);
  };
  try {
    // A tag with an active range stays, and only the range is scanned; otherwise the
    // scan runs in natural order through the cache.
    if (!INDEXMASTER || !INDEXMASTER->GETRANGEACTIVE()) {
      INDEXMASTER = nullptr;
      ZKSETDBFCACHE(true);
    }
    Variant value;
    TzkExpHandler& expr = *FFILTERHNDLR;
    TzkHugeSet& set = *FFILTERSET;
    int64_t moves = 0;
    for (ZKGETREC(TOP_RECORD); !FILE_EOF; ZKGETREC(NEXT_RECORD)) {
      bound_walk(moves);
      expr.EXPRESSIONRESULT(value);
      if (expr.RESULTTYPE() == rtBoolean && value.IsBoolean() && value.AsBoolean())
        set.CHANGEBIT(RECNUMBER, 1);
    }
  } catch (...) {
    // A partial set is no filter: free it and put order, cache and record back.
    FFILTERSET.reset();
    try {
      restore();
    } catch (...) {
      INDEXMASTER = noted_tag;
    }
    throw;
  }
  restore();
}
