// The table handler along an index tag: navigation with deleted records and the filter,
// the skip fast path through the keys, ranges, filters inside a range, key upkeep after
// writes, and a change a tag refuses, which writes nothing anywhere.
#include <gtest/gtest.h>

#include "../index/IndexTestFormat.h"
#include "HandlerTestSupport.h"
#include "tableengine/handler/Morvane6DBHandler.h"
#include "tableengine/index/Morvane6Index.h"
#include "tableengine/index/Morvane6NDX.h"
#include "tableengine/index/Morvane6NTX.h"

namespace {

using namespace Morvane6Globals;
using handlertest::error_of;
using handlertest::HandlerTest;
using handlertest::walk_back;
using handlertest::walk_forward;

class TagTest : public HandlerTest {
 protected:
  // The six-record table with an NDX tag of KEY in slot 1, made active.
  std::unique_ptr<ZKO_dBHandler> six_by(const std::string& key) {
    auto t = open_six();
    ZKobjIndexTag* tag = add_ndx(*t, "name.ndx", key);
    use(*t, tag);
    return t;
  }
  // The same with a tag of the index tests' format: three keys a page, so that the
  // six keys stand on three levels.
  std::unique_ptr<ZKO_dBHandler> six_by_small_pages(const std::string& key) {
    auto t = open_six();
    auto file = std::make_unique<indextest::TestIndexFile>(t.get(), false);
    ZKobjIndexTag* tag = file->make_tag(key, 3);
    EXPECT_EQ(t->ZKINDEXINSERT(std::move(file)), 1);
    use(*t, tag);
    return t;
  }
  static void use(ZKO_dBHandler& t, ZKobjIndexTag* tag) {
    t.ZKSETDBFCACHE(false);
    t.INDEXMASTER = tag;
    tag->TAGOPEN(1);
  }
};

TEST_F(TagTest, NavigationInEachOrder) {
  struct Case {
    const char* what;
    bool tag;
    bool filter;  // AGE > 40 in force
    bool show_deleted;
    std::vector<int32_t> order;
  };
  // By NAME: ADAMS(2) BROWN(4) JONES(6) MILLER(1) SMITH(5) TAYLOR(3); AGE > 40: 2 3 5 6.
  const Case cases[] = {
      {"physical, deleted hidden", false, false, false, {1, 3, 4, 6}},
      {"physical, deleted shown", false, false, true, {1, 2, 3, 4, 5, 6}},
      {"bit set, deleted hidden", false, true, false, {3, 6}},
      {"bit set, deleted shown", false, true, true, {2, 3, 5, 6}},
      {"tag, deleted hidden", true, false, false, {4, 6, 1, 3}},
      {"tag, deleted shown", true, false, true, {2, 4, 6, 1, 5, 3}},
      {"tag and bit set, deleted hidden", true, true, false, {6, 3}},
      {"tag and bit set, deleted shown", true, true, true, {2, 6, 5, 3}},
  };
  for (const Case& c : cases)
    for (bool small_pages : {false, true}) {
      if (small_pages && !c.tag) continue;
      SCOPED_TRACE(std::string(c.what) + (small_pages ? ", small pages" : ""));
      auto t = !c.tag ? open_six() : small_pages ? six_by_small_pages("NAME") : six_by("NAME");
      t->USEDELETEDREC = c.show_deleted;
      if (c.filter) {
        t->ZKSETFILTERACTIVE(true);
        t->ZKSETFILTEREXPR("AGE > 40", false, false, false);
        ASSERT_TRUE(t->FFILTERON);
        ASSERT_EQ(t->INDEXMASTER != nullptr, c.tag);
      }
      EXPECT_EQ(walk_forward(*t), c.order);
      // Running off the end keeps the last record with FILE_EOF.
      EXPECT_TRUE(t->FILE_EOF);
      EXPECT_FALSE(t->ZKVRECREAD);
      EXPECT_EQ(t->RECNUMBER, c.order.back());
      std::vector<int32_t> back(c.order.rbegin(), c.order.rend());
      EXPECT_EQ(walk_back(*t), back);
      EXPECT_TRUE(t->FILE_TOF);
      EXPECT_EQ(t->RECNUMBER, c.order.front());
      EXPECT_EQ(t->ZKRECORDCOUNT(true), static_cast<int32_t>(c.order.size()));
      // SAME stays on a visible record.
      t->ZKGETREC(c.order[1]);
      t->ZKGETREC(SAME_RECORD);
      EXPECT_EQ(t->RECNUMBER, c.order[1]);
      EXPECT_TRUE(t->ZKVRECREAD);
      EXPECT_FALSE(t->FILE_EOF || t->FILE_TOF);
      // Reads through a tag leave the cache setting as it was.
      EXPECT_FALSE(t->CACHEREAD);
    }
}

TEST_F(TagTest, ReadsByNumberSynchroniseTheTag) {
  auto t = six_by("NAME");
  t->USEDELETEDREC = false;
  // A deleted record asked for by number is read, and the tag stands on it.
  t->ZKGETREC(5);
  EXPECT_EQ(t->RECNUMBER, 5);
  EXPECT_FALSE(t->RESYNCINDEX);
  t->ZKGETREC(NEXT_RECORD);
  EXPECT_EQ(t->RECNUMBER, 3);
  // SAME on a record just deleted moves on along the tag.
  t->ZKGETREC(6);
  t->ZKDELETEREC();
  t->ZKGETREC(SAME_RECORD);
  EXPECT_EQ(t->RECNUMBER, 1);
  // With a filter, a record read by number outside the set asks for repositioning.
  t->ZKSETFILTERACTIVE(true);
  t->ZKSETFILTEREXPR("AGE > 40", false, false, false);
  t->ZKGETREC(4);
  EXPECT_EQ(t->RECNUMBER, 4);
  EXPECT_TRUE(t->RESYNCINDEX);
  t->ZKGETREC(3);
  EXPECT_FALSE(t->RESYNCINDEX);
}

TEST_F(TagTest, SkipThroughTheKeysReadsOnlyTheTarget) {
  auto t = six_by("NAME");
  t->USEDELETEDREC = true;
  t->ZKGETREC(TOP_RECORD);
  ASSERT_EQ(t->RECNUMBER, 2);
  struct Case {
    int32_t count;
    int32_t record;
    bool eof, tof;
  };
  const Case cases[] = {{5, 3, false, false},
                        {-2, 1, false, false},
                        {10, 3, true, false},
                        {-10, 2, false, true},
                        {1, 4, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    int reads = count_table_reads(*t, [&] { t->ZKSKIP(c.count); });
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(t->RECNUMBER, c.record);
    EXPECT_EQ(t->FILE_EOF, c.eof);
    EXPECT_EQ(t->FILE_TOF, c.tof);
    EXPECT_NE(t->INDEXMASTER, nullptr);
  }
}

TEST_F(TagTest, RangesOnTheActiveTag) {
  auto t = six_by("NAME");
  t->USEDELETEDREC = true;
  struct Case {
    const char* lo;
    const char* hi;
    bool partial;
    std::vector<int32_t> order;
  };
  const Case cases[] = {
      {"B", "J", true, {4, 6}},
      {"", "B", true, {2, 4}},
      {"S", "", false, {5, 3}},
      {"X", "Z", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lo) + ".." + c.hi);
    t->ZKGETREC(1);
    EXPECT_TRUE(t->ZKSETRANGE(c.lo, c.hi, true, true, c.partial));
    if (c.order.empty()) {
      // No key in the range: a blank record.
      EXPECT_TRUE(t->FILE_TOF);
      EXPECT_EQ(field(*t, 1), std::string(10, ' '));
    } else {
      EXPECT_EQ(t->RECNUMBER, c.order.front());
    }
    EXPECT_EQ(walk_forward(*t), c.order);
    t->ZKRESETRANGE();
    EXPECT_EQ(walk_forward(*t).size(), 6u);
  }
  // A filter built inside a range leaves the bits outside it clear.
  ASSERT_TRUE(t->ZKSETRANGE("B", "J", true, true, true));
  t->ZKSETFILTERACTIVE(true);
  t->ZKSETFILTEREXPR("AGE > 20", false, false, false);
  for (int32_t n = 1; n <= 6; ++n) EXPECT_EQ(t->FFILTERSET->BITVALUE(n), n == 4 || n == 6) << n;
}

TEST_F(TagTest, FailedBuildLeavesTheTagActive) {
  auto t = six_by("NAME");
  ZKobjIndexTag* tag = t->INDEXMASTER;
  t->ZKGETREC(6);
  t->ZKSETFILTERACTIVE(true);
  EXPECT_THROW(t->ZKSETFILTEREXPR("100 / (AGE - 60) > 0", false, false, false), std::exception);
  EXPECT_EQ(t->INDEXMASTER, tag);
  EXPECT_FALSE(t->FFILTERON);
  EXPECT_FALSE(t->CACHEREAD);
  EXPECT_EQ(t->RECNUMBER, 6);
  EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{2, 4, 6, 1, 5, 3}));
}

TEST_F(TagTest, WritesKeepTheTagAndTheBitsCurrent) {
  auto t = six_by("NAME");
  t->USEDELETEDREC = false;
  t->ZKSETFILTERACTIVE(true);
  t->ZKSETFILTEREXPR("AGE > 40", false, false, false);
  // A rewrite that leaves the filter: its bit clears, the record asks for repositioning,
  // and the tag holds the new key, not the old.
  t->ZKGETREC(6);
  t->ZKFIELDPUTN(1, "ZULU");
  t->ZKFIELDPUTN(2, "10");
  t->ZKPUTREC(6);
  EXPECT_FALSE(t->FFILTERSET->BITVALUE(6));
  EXPECT_TRUE(t->RESYNCINDEX);
  t->ZKSETFILTERACTIVE(false);
  t->USEDELETEDREC = true;
  EXPECT_TRUE(t->ZKFIND("ZULU"));
  EXPECT_EQ(t->RECNUMBER, 6);
  EXPECT_FALSE(t->ZKFIND("JONES"));
  // A passing append gets its bit and its key.
  t->ZKSETFILTERACTIVE(true);
  t->ZKBLANK();
  t->ZKFIELDPUTN(1, "KING");
  t->ZKFIELDPUTN(2, "77");
  EXPECT_EQ(t->ZKAPPEND(), 7);
  EXPECT_TRUE(t->FFILTERSET->BITVALUE(7));
  // (The set was built with deleted records hidden, but a walk of a shared table tests
  // each record as read: 2 and 5, shown now, meet the filter.)
  EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{2, 7, 5, 3}));
  // A flush keeps the tag on the record.
  t->ZKSETFILTERACTIVE(false);
  t->ZKGETREC(5);
  t->ZKFLUSH();
  EXPECT_FALSE(t->RESYNCINDEX);
  t->ZKGETREC(NEXT_RECORD);
  EXPECT_EQ(t->RECNUMBER, 3);
}

TEST_F(TagTest, FindOfAPrefixAndOfAHiddenKey) {
  auto t = six_by("NAME");
  struct Case {
    const char* key;
    bool exact;
    bool show_deleted;
    bool found;
    int32_t record;  // 0: ends at the bottom with FILE_EOF
  };
  const Case cases[] = {
      {"JON", false, true, true, 6},
      {"JON", true, true, false, 0},
      {"JONES", true, true, true, 6},
      {"ADAMS", false, true, true, 2},
      // A matching key whose record is hidden is passed; the next key does not match.
      {"ADAMS", false, false, false, 0},
      {"KING", false, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.exact ? " exact" : ""));
    t->ZKVEXACTMATCH = c.exact;
    t->USEDELETEDREC = c.show_deleted;
    EXPECT_EQ(t->ZKFIND(c.key), c.found);
    if (c.record > 0) {
      EXPECT_EQ(t->RECNUMBER, c.record);
    } else {
      EXPECT_TRUE(t->FILE_EOF);
    }
  }
}

TEST_F(TagTest, ChangeATagRefusesWritesNothing) {
  // An NDX tag on NAME, and beside it a tag whose key a change makes too wide to store:
  // an NTX number wider than its key (the width of the field the key starts with), and a text
  // longer than the test format's entries.
  struct Case {
    const char* what;
    const char* file;
    int32_t field;
    const char* rewrite;  // the refused values for the rewrite and the append
    const char* append;
    const char* message;
    const char* fits;  // a value that goes through
  };
  const Case cases[] = {
      {"NTX number", "age.ntx", 2, "150", "200", "Sort key length must be 1-3 bytes, is 4", "42"},
      {"long text", "wide.tix", 1, "ABCDEFGHIJ", "KLMNOPQRST",
       "Sort key length must be 1-40 bytes, is 50", "BRAUN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = open_six();
    ZKobjIndexTag* name_tag = add_ndx(*t, "name.ndx", "NAME");
    std::unique_ptr<ZKobjIndexFile> other;
    if (std::string(c.file) == "age.ntx") {
      auto ntx =
          std::make_unique<ZKobjNTXFile>(t.get(), dir_.file(c.file), true, false, true, true);
      ASSERT_TRUE(ntx->ADDTAG("AGE", "AGE + 900", "", true, false));
      other = std::move(ntx);
    } else {
      auto wide = std::make_unique<indextest::TestIndexFile>(t.get(), dir_.file(c.file), true);
      wide->make_tag("TRIM(NAME)+TRIM(NAME)+TRIM(NAME)+TRIM(NAME)+TRIM(NAME)");
      other = std::move(wide);
    }
    other->close_tags();
    ASSERT_EQ(t->ZKINDEXINSERT(std::move(other)), 2);
    use(*t, name_tag);

    const auto table_before = tabletest::read_all(t->FILENAME());
    const auto other_before = tabletest::read_all(dir_.file(c.file));
    const auto name_before = tabletest::read_all(dir_.file("name.ndx"));
    t->ZKGETREC(4);
    t->ZKFIELDPUTN(c.field, c.rewrite);
    EXPECT_EQ(error_of([&] { t->ZKPUTREC(4); }), c.message);
    t->ZKBLANK();
    t->ZKFIELDPUTN(1, "NEWCOMER");
    t->ZKFIELDPUTN(c.field, c.append);
    EXPECT_EQ(error_of([&] { t->ZKAPPEND(); }), c.message);
    EXPECT_EQ(t->NUMRECS, 6);
    EXPECT_EQ(tabletest::read_all(t->FILENAME()), table_before);
    EXPECT_EQ(tabletest::read_all(dir_.file(c.file)), other_before);
    EXPECT_EQ(tabletest::read_all(dir_.file("name.ndx")), name_before);
    // A key that fits goes through to both tags.
    t->ZKGETREC(4);
    t->ZKFIELDPUTN(c.field, c.fits);
    t->ZKFIELDPUTN(1, "BRAUN");
    t->ZKPUTREC(4);
    t->USEDELETEDREC = true;
    EXPECT_TRUE(t->ZKFIND("BRAUN"));
    EXPECT_EQ(t->RECNUMBER, 4);
  }
}

}  // namespace
