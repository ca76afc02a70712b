// The record search of the table handler under each option of SEARCHMODE (letter case,
// prefix, wildcards, position, tag order), over character, memo, logical, number and
// date fields, with its bounds and progress reports, a damaged memo met on the way, and
// the position of a record in the active tag as a fraction.
#include <gtest/gtest.h>

#include <tuple>
#include <utility>

#include "HandlerTestSupport.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6Dates.h"
#include "tableengine/handler/Morvane6DBHandler.h"
#include "tableengine/index/Morvane6Index.h"

namespace {

using namespace Morvane6Globals;
using handlertest::error_of;
using handlertest::HandlerTest;

// A table that keeps every progress report.
class ReportingTable : public ZKO_dBHandler {
 public:
  using ZKO_dBHandler::ZKO_dBHandler;
  void ZKSTATUSUPDATE(int32_t a, int32_t b, int32_t c) override { reports.emplace_back(a, b, c); }
  std::vector<std::tuple<int32_t, int32_t, int32_t>> reports;
};

using Matches = std::vector<std::pair<int32_t, int32_t>>;  // record, match value

constexpr uint16_t kName = 1, kNotes = 2, kOk = 3, kQty = 4, kBorn = 5;

class RecordSearchTest : public HandlerTest {
 protected:
  // NAME C(10), NOTES M, OK L, QTY N(5), BORN D:
  //   1 JONES "NOTE ONE" T 10 1980-01-01   7 SM?TH
  //   2 MR SMITH         F 20              8 ZED
  //   3 SMITH "A NOTE"                      9 BLACKSMITH
  //   4 SMYTH                              10 KING
  //   5 ZED                                11 KING
  //   6 SMITHSON                           12 QUINN
  // BAD_MEMO gives record 6 a memo block far past the memo file's end.
  std::unique_ptr<ReportingTable> people(bool bad_memo = false) {
    const std::string path = dir_.file("s.dbf");
    const std::vector<std::string> schema = {"NAME,C,10,0", "NOTES,M,10,0", "OK,L,1,0", "QTY,N,5,0",
                                             "BORN,D,8,0"};
    Morvane6DBF::ZKCREATEDBF2(path, '3', &schema).reset();
    {
      ZKO_dBHandler t(path, "", true, false);
      const char* names[] = {"JONES", "MR SMITH", "SMITH",      "SMYTH", "ZED",  "SMITHSON",
                             "SM?TH", "ZED",      "BLACKSMITH", "KING",  "KING", "QUINN"};
      for (const char* n : names) {
        t.ZKBLANK();
        t.ZKFIELDPUTN(kName, n);
        t.ZKAPPEND();
      }
      auto edit = [&](int32_t r, uint16_t field, const std::string& value) {
        t.ZKGETREC(r);
        t.ZKFIELDPUTN(field, value);
        t.ZKPUTREC(r);
      };
      edit(1, kOk, "T");
      edit(1, kQty, "10");
      edit(1, kBorn, "19800101");
      edit(2, kOk, "F");
      edit(2, kQty, "20");
      for (auto [r, memo] : {std::pair<int32_t, std::string>{1, "NOTE ONE"}, {3, "A NOTE"}}) {
        t.ZKGETREC(r);
        int32_t cb = static_cast<int32_t>(memo.size());
        t.ZKMEMOSAVEN(kNotes, memo.data(), cb);
        t.ZKPUTREC(r);
      }
      t.CLOSETABLE();
    }
    if (bad_memo) {
      std::vector<uint8_t> img = tabletest::read_all(path);
      const size_t headlen = img[8] | (img[9] << 8);
      const size_t reclen = img[10] | (img[11] << 8);
      const std::string block = "   9999999";
      std::copy(block.begin(), block.end(), img.begin() + headlen + 5 * reclen + 1 + 10);
      tabletest::write_all(path, img);
    }
    auto t = std::make_unique<ReportingTable>(path, "", true, true);
    t->ZKSETDBFCACHE(true);
    return t;
  }

  // Every match from the top, each search going on after the record the last one found.
  static Matches all_matches(ZKO_dBHandler& t, const std::string& s, uint16_t fnum,
                             uint16_t* last_field = nullptr) {
    Matches out;
    int32_t from = 0;
    for (int guard = 0; guard < 20; ++guard) {
      uint16_t f = fnum;
      const uint16_t m = t.ZKSEARCHDBF(s, f, from, 0);
      if (m == 0) break;
      out.emplace_back(from, m);
      if (last_field) *last_field = f;
    }
    return out;
  }
};

TEST_F(RecordSearchTest, PatternsUnderEachMode) {
  auto t = people();
  struct Case {
    const char* text;
    uint16_t mode;
    uint16_t fnum;
    Matches found;
  };
  const Case cases[] = {
      // Value 1 alone (the default): anywhere, any letter case; the value is the position.
      {"smith", 1, kName, {{2, 4}, {3, 1}, {6, 1}, {9, 6}}},
      {"smith", 0, kName, {}},
      // Value 32: at the field's first character.
      {"smith", 1 | 32, kName, {{3, 1}, {6, 1}}},
      // Value 2: the field begins with the text.
      {"smi", 1 | 2, kName, {{3, 1}, {6, 1}}},
      {"smi", 2, kName, {}},
      // Value 4: stars free the start and the end; without them the whole field.
      {"SMI*", 1 | 4, kName, {{3, 1}, {6, 1}}},
      {"*ITH", 1 | 4, kName, {{2, 6}, {3, 3}, {9, 8}}},
      {"SMITH", 1 | 4, kName, {{3, 1}}},
      {"*SMITH*", 1 | 4, kName, {{2, 4}, {3, 1}, {6, 1}, {9, 6}}},
      // "?" is any one character, unless the text begins with a star.
      {"SM?TH", 1 | 4, kName, {{3, 1}, {4, 1}, {7, 1}}},
      {"*SM?TH", 1 | 4, kName, {{7, 1}}},
      // Wildcards cancel the prefix match.
      {"SM?TH", 1 | 2 | 4, kName, {{3, 1}, {4, 1}, {7, 1}}},
      {"SMI", 1 | 2 | 4, kName, {{3, 1}, {6, 1}}},
      // A star alone finds no character field and no memo.
      {"*", 1 | 4, kName, {}},
      {"*", 1 | 4, 0, {}},
      {"*", 1 | 4, kNotes, {}},
      // Memos: the offset of the text plus one.
      {"note", 1, kNotes, {{1, 1}, {3, 3}}},
      {"note", 0, kNotes, {}},
      // Logical fields only when asked for by number.
      {"Y", 1, kOk, {{1, 1}}},
      {"N",
       1,
       kOk,
       {{2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 1}, {11, 1}, {12, 1}}},
      {"20", 1, kQty, {{2, 1}}},
      {"20", 1, 0, {{2, 1}}},
      {"2x", 1, kQty, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " mode " + std::to_string(c.mode) + " field " +
                 std::to_string(c.fnum));
    t->SEARCHMODE = c.mode;
    EXPECT_EQ(all_matches(*t, c.text, c.fnum), c.found);
  }
}

TEST_F(RecordSearchTest, AllFieldsGiveTheFieldThatMatched) {
  auto t = people();
  EXPECT_EQ(t->SEARCHMODE, 1);
  struct Case {
    std::string text;
    int32_t record;
    uint16_t value;
    uint16_t field;
  };
  const std::string born = Morvane6Dates::DBFDATE->DTOC(2444240);
  const Case cases[] = {
      {"smith", 2, 4, kName},
      // SMYTH's Y, not record 1's logical true: logical fields need their number.
      {"Y", 4, 3, kName},
      {"20", 2, 1, kQty},
      {"note", 1, 1, kNotes},
      {born, 1, 1, kBorn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    t->ZKGETREC(7);
    uint16_t fnum = 0;
    int32_t from = 0;
    EXPECT_EQ(t->ZKSEARCHDBF(c.text, fnum, from, 0), c.value);
    EXPECT_EQ(from, c.record);
    EXPECT_EQ(fnum, c.field);
    EXPECT_EQ(t->RECNUMBER, c.record);
  }
  // Nothing found: the record before stays current, FNUM the last field tested.
  t->ZKGETREC(7);
  uint16_t fnum = 0;
  int32_t from = 0;
  EXPECT_EQ(t->ZKSEARCHDBF("nowhere", fnum, from, 0), 0);
  EXPECT_EQ(from, 0);
  EXPECT_EQ(fnum, kBorn);
  EXPECT_EQ(t->RECNUMBER, 7);
}

TEST_F(RecordSearchTest, BoundsAndProgress) {
  auto t = people();
  struct Case {
    const char* text;
    int32_t from;
    int32_t to;
    uint16_t value;
    int32_t found;  // FROMREC afterwards
    int32_t examined;
  };
  const Case cases[] = {
      {"QUINN", 0, 0, 1, 12, 12}, {"QUINN", 0, 10, 0, 0, 10}, {"ZED", 0, 0, 1, 5, 5},
      {"ZED", 5, 0, 1, 8, 3},     {"ZED", 8, 0, 0, 8, 4},     {"ZED", 5, 7, 0, 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " from " + std::to_string(c.from) + " to " +
                 std::to_string(c.to));
    t->reports.clear();
    t->ZKGETREC(3);
    uint16_t fnum = kName;
    int32_t from = c.from;
    EXPECT_EQ(t->ZKSEARCHDBF(c.text, fnum, from, c.to), c.value);
    EXPECT_EQ(from, c.found);
    EXPECT_EQ(t->RECNUMBER, c.value ? c.found : 3);
    // A start report, one for each record passed, and the end report.
    ASSERT_FALSE(t->reports.empty());
    EXPECT_EQ(t->reports.front(), std::make_tuple(STATUSSTART, STATUSSEARCH, 12));
    const int32_t passed = c.value ? c.examined - 1 : c.examined;
    EXPECT_EQ(t->reports.size(), static_cast<size_t>(passed + 2));
    EXPECT_EQ(t->reports.back(), std::make_tuple(STATUSSTOP, passed + 1, 0));
    if (passed > 0) {
      EXPECT_EQ(t->reports[1], std::make_tuple(STATUSSEARCH, 2, 0));
    }
  }
  // No field of that number, or nothing to look for: no read and no report.
  for (auto [text, field] : {std::pair<std::string, uint16_t>{"SMITH", 6}, {"", kName}, {"", 0}}) {
    SCOPED_TRACE(text + " field " + std::to_string(field));
    t->reports.clear();
    t->ZKGETREC(3);
    uint16_t fnum = field;
    int32_t from = 0;
    const int reads =
        count_table_reads(*t, [&] { EXPECT_EQ(t->ZKSEARCHDBF(text, fnum, from, 0), 0); });
    EXPECT_EQ(reads, 0);
    EXPECT_TRUE(t->reports.empty());
    EXPECT_EQ(fnum, field);
    EXPECT_EQ(from, 0);
  }
}

TEST_F(RecordSearchTest, OrderOfTheSearch) {
  auto t = people();
  ASSERT_TRUE(t->ZKMEMORYINDEXADD("NAME", "NAME", "", ZKsetIndexUnique::Duplicates,
                                  ZKsetSortStatus::Ascending));
  ZKobjIndexTag* const tag = t->INDEXMASTER;
  struct Case {
    uint16_t mode;
    bool hide_deleted;
    int32_t found;
  };
  // By NAME, SM?TH (7) comes before SMITH (3); record 3 is deleted.
  const Case cases[] = {
      {1 | 2, false, 3},
      {1 | 2 | 16, false, 7},
      {1 | 2, true, 4},
      {1 | 2 | 16, true, 7},
  };
  t->ZKGETREC(3);
  t->ZKDELETEREC();
  t->ZKPUTREC(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.hide_deleted ? " hidden" : ""));
    t->SEARCHMODE = c.mode;
    t->USEDELETEDREC = !c.hide_deleted;
    t->ZKGETREC(1);
    uint16_t fnum = kName;
    int32_t from = 0;
    EXPECT_EQ(t->ZKSEARCHDBF("SM", fnum, from, 0), 1);
    EXPECT_EQ(from, c.found);
    // The tag is in force again, and the cache off as it goes with a tag.
    EXPECT_EQ(t->INDEXMASTER, tag);
    EXPECT_FALSE(t->CACHEREAD);
    EXPECT_EQ(t->DSTATE, dbBrowse);
  }
}

TEST_F(RecordSearchTest, DamagedMemoRaisesWithTheOrderRestored) {
  for (bool with_tag : {false, true}) {
    SCOPED_TRACE(with_tag ? "tag" : "natural order");
    auto t = people(true);
    ZKobjIndexTag* tag = nullptr;
    if (with_tag) {
      ASSERT_TRUE(t->ZKMEMORYINDEXADD("NAME", "NAME", "", ZKsetIndexUnique::Duplicates,
                                      ZKsetSortStatus::Ascending));
      tag = t->INDEXMASTER;
    }
    const bool cache = t->CACHEREAD;
    t->ZKGETREC(2);
    t->reports.clear();
    uint16_t fnum = 0;
    int32_t from = 0;
    EXPECT_EQ(error_of([&] { t->ZKSEARCHDBF("absent", fnum, from, 0); }),
              "Memo record is bad in " + dir_.file("s.dbt"));
    EXPECT_EQ(t->INDEXMASTER, tag);
    EXPECT_EQ(t->CACHEREAD, cache);
    EXPECT_EQ(t->DSTATE, dbBrowse);
    // The end report is sent; records 1 to 5 were passed before record 6 raised.
    ASSERT_FALSE(t->reports.empty());
    EXPECT_EQ(t->reports.back(), std::make_tuple(STATUSSTOP, 6, 0));
    // The table reads on as before.
    t->ZKGETREC(TOP_RECORD);
    EXPECT_EQ(t->RECNUMBER, with_tag ? 9 : 1);
  }
}

TEST_F(RecordSearchTest, IndexPosition) {
  auto t = people();
  // Without a tag: nothing moves, and a position of 0 after reading the record.
  t->ZKGETREC(2);
  t->ZKSETINDEXPERCENT(0.5, false);
  t->ZKSETINDEXPERCENT(0.5, true);
  EXPECT_EQ(t->RECNUMBER, 2);
  EXPECT_EQ(t->ZKGETINDEXPERCENT(4, false), 0.0);
  EXPECT_EQ(t->RECNUMBER, 4);
  EXPECT_EQ(t->ZKGETINDEXPERCENT(9, true), 0.0);
  EXPECT_EQ(t->RECNUMBER, 9);
  // With one: the moves reach the ends of the order, whose positions lie in order
  // between 0 and 1.
  ASSERT_TRUE(t->ZKMEMORYINDEXADD("NAME", "NAME", "", ZKsetIndexUnique::Duplicates,
                                  ZKsetSortStatus::Ascending));
  for (bool exact : {false, true}) {
    SCOPED_TRACE(exact ? "exact" : "estimated");
    t->ZKSETINDEXPERCENT(0.0, exact);
    EXPECT_EQ(t->RECNUMBER, 9);
    t->ZKSETINDEXPERCENT(1.0, exact);
    EXPECT_EQ(t->RECNUMBER, 8);
    const double first = t->ZKGETINDEXPERCENT(9, exact);
    EXPECT_EQ(t->RECNUMBER, 9);
    const double middle = t->ZKGETINDEXPERCENT(12, exact);
    const double last = t->ZKGETINDEXPERCENT(8, exact);
    EXPECT_EQ(t->RECNUMBER, 8);
    EXPECT_GE(first, 0.0);
    EXPECT_LT(first, middle);
    EXPECT_LT(middle, last);
    EXPECT_LE(last, 1.0);
  }
}

}  // namespace
