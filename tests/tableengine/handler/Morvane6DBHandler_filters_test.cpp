// Filters of the table handler: which expressions are taken, when a filter is in force,
// which records get bits, what a build that fails leaves behind, and how record writes
// keep the bits current.
#include <gtest/gtest.h>

#include <functional>

#include "HandlerTestSupport.h"
#include "tableengine/Morvane6SQL.h"
#include "tableengine/handler/Morvane6DBHandler.h"

namespace {

using namespace Morvane6Globals;
using handlertest::error_of;
using handlertest::HandlerTest;
using handlertest::walk_forward;

std::vector<int32_t> set_bits(const ZKO_dBHandler& t) {
  std::vector<int32_t> bits;
  for (int32_t n = 1; n <= t.NUMRECS; ++n)
    if (t.FFILTERSET->BITVALUE(n)) bits.push_back(n);
  return bits;
}

TEST_F(HandlerTest, FilterBitsFollowTheExpressionAndTheVisibleRecords) {
  struct Case {
    const char* expression;
    bool insensitive;
    bool show_deleted;
    std::vector<int32_t> bits;
  };
  const Case cases[] = {
      {"AGE > 40", false, true, {2, 3, 5, 6}},
      // A deleted record that matches keeps a clear bit while deleted records are hidden.
      {"AGE > 40", false, false, {3, 6}},
      {"NAME = 'SMITH'", false, true, {5}},
      {"NAME = 'smith'", true, true, {5}},
      {"NAME = 'smith'", false, true, {}},
      {"AGE > 40 .AND. NAME < 'N'", false, true, {2, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    auto t = open_six();
    t->USEDELETEDREC = c.show_deleted;
    t->ZKSETFILTERACTIVE(true);
    t->ZKSETFILTEREXPR(c.expression, c.insensitive, false, false);
    ASSERT_TRUE(t->FFILTERON);
    EXPECT_EQ(set_bits(*t), c.bits);
    EXPECT_EQ(t->FFILTEREXPR, c.expression);
    EXPECT_GE(t->ZKFILTERTIME, 0);
  }
}

TEST_F(HandlerTest, FilterComesIntoForceOnlyWhenSwitchedOnAndWhole) {
  auto t = open_six();
  // Set while switched off: built, not in force.
  t->ZKSETFILTEREXPR("AGE > 40", false, false, false);
  ASSERT_TRUE(t->FFILTERSET);
  EXPECT_FALSE(t->FFILTERON);
  EXPECT_EQ(walk_forward(*t).size(), 6u);
  t->ZKSETFILTERACTIVE(true);
  EXPECT_TRUE(t->FFILTERON);
  EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{2, 3, 5, 6}));
  // An empty text removes it, whatever the switch says.
  t->ZKSETFILTEREXPR("", false, false, false);
  EXPECT_FALSE(t->FFILTERON);
  EXPECT_TRUE(t->FFILTERLIVE);
  EXPECT_FALSE(t->FFILTERHNDLR);
  EXPECT_FALSE(t->FFILTERSET);
  EXPECT_EQ(walk_forward(*t).size(), 6u);
  // A refresh with nothing compiled does nothing.
  t->ZKSETFILTEREXPR("", false, false, true);
  EXPECT_FALSE(t->FFILTERON);
}

TEST_F(HandlerTest, RefusedFilterLeavesTheTableUnfiltered) {
  struct Case {
    const char* expression;
    const char* message;
  };
  const Case cases[] = {
      {"AGE + 1", "Filter expression must return boolean result"},
      {"NAME", "Filter expression must return boolean result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    auto t = open_six();
    t->ZKSETFILTEREXPR("AGE > 40", false, false, false);
    t->ZKSETFILTERACTIVE(true);
    t->ZKSETFILTERACTIVE(false);
    EXPECT_EQ(error_of([&] { t->ZKSETFILTEREXPR(c.expression, false, false, false); }), c.message);
    EXPECT_FALSE(t->FFILTERON);
    EXPECT_FALSE(t->FFILTERSET);
    // The refused text stays compiled, but switching on finds no whole set.
    t->ZKSETFILTERACTIVE(true);
    EXPECT_FALSE(t->FFILTERON);
    EXPECT_EQ(walk_forward(*t).size(), 6u);
  }
  // One that does not compile raises the expression engine's error.
  auto t = open_six();
  EXPECT_THROW(t->ZKSETFILTEREXPR("AGE > ", false, false, false), EMorvaneExpression);
  t->ZKSETFILTERACTIVE(true);
  EXPECT_FALSE(t->FFILTERON);
}

TEST_F(HandlerTest, BuildKeepsTheCurrentRecordAndFailsWhole) {
  auto t = open_six();
  t->ZKSETDBFCACHE(false);
  // The current record comes back even though it fails the new filter.
  t->ZKGETREC(1);
  t->ZKSETFILTERACTIVE(true);
  t->ZKSETFILTEREXPR("AGE > 40", false, false, false);
  EXPECT_EQ(t->RECNUMBER, 1);
  EXPECT_FALSE(t->CACHEREAD);
  // A division by zero on record 3 during the scan: no filter in force, the partial set
  // gone, cache and record as they were.
  t->ZKGETREC(4);
  EXPECT_THROW(t->ZKSETFILTEREXPR("100 / (AGE - 60) > 0", false, false, false), std::exception);
  EXPECT_FALSE(t->FFILTERON);
  EXPECT_FALSE(t->FFILTERSET);
  EXPECT_EQ(t->RECNUMBER, 4);
  EXPECT_FALSE(t->CACHEREAD);
  EXPECT_EQ(walk_forward(*t).size(), 6u);
}

TEST_F(HandlerTest, WritesKeepTheBitsCurrent) {
  auto t = open_six();
  t->USEDELETEDREC = false;
  t->ZKSETFILTERACTIVE(true);
  t->ZKSETFILTEREXPR("AGE > 40", false, false, false);
  // A rewrite that no longer passes: bit cleared, the record marked for repositioning.
  t->ZKGETREC(3);
  t->ZKFIELDPUTN(2, "20");
  t->ZKPUTREC(3);
  EXPECT_FALSE(t->FFILTERSET->BITVALUE(3));
  EXPECT_TRUE(t->RESYNCINDEX);
  // A passing append joins the set and is visible.
  t->ZKBLANK();
  t->ZKFIELDPUTN(1, "YOUNG");
  t->ZKFIELDPUTN(2, "80");
  EXPECT_EQ(t->ZKAPPEND(), 7);
  EXPECT_TRUE(t->FFILTERSET->BITVALUE(7));
  EXPECT_FALSE(t->RESYNCINDEX);
  EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{6, 7}));
  // A rewrite the filter cannot evaluate still writes the record and clears its bit.
  t->ZKSETFILTEREXPR("100 / (AGE - 56) > 0", false, false, false);
  ASSERT_TRUE(t->FFILTERSET);
  t->ZKGETREC(7);
  t->ZKFIELDPUTN(2, "56");
  EXPECT_THROW(t->ZKPUTREC(7), std::exception);
  EXPECT_FALSE(t->FFILTERSET->BITVALUE(7));
  t->ZKGETREC(7);
  EXPECT_EQ(t->ZKFIELDGETN(2), " 56");
  EXPECT_EQ(t->DSTATE, dbBrowse);
}

TEST_F(HandlerTest, RefreshRebuildsAndTestFilterAsksTheBits) {
  auto t = open_six();
  t->ZKSETFILTERACTIVE(true);
  t->ZKSETFILTEREXPR("AGE > 40", false, false, false);
  t->ZKGETREC(1);
  EXPECT_FALSE(t->ZKTESTFILTER());
  t->ZKGETREC(3);
  EXPECT_TRUE(t->ZKTESTFILTER());
  // Another program's change is seen only after a refresh.
  {
    ZKO_dBHandler other(t->FILENAME(), "", true, true);
    other.ZKGETREC(1);
    other.ZKFIELDPUTN(2, "99");
    other.ZKPUTREC(1);
  }
  EXPECT_FALSE(t->FFILTERSET->BITVALUE(1));
  t->ZKREFRESHFILTER();
  EXPECT_TRUE(t->FFILTERSET->BITVALUE(1));
  EXPECT_EQ(t->RECNUMBER, 3);
  t->ZKSETFILTERACTIVE(false);
  t->ZKGETREC(4);
  EXPECT_TRUE(t->ZKTESTFILTER());
}

}  // namespace
