// The table handler: navigation in physical order, along the filter bit set and along a
// tag, with deleted records hidden and shown; direct reads and refused numbers; the
// skip fast path; exact counts; the read cache and its hash record; the key pool.
#include "tableengine/handler/Morvane6DBHandler.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "../TableEngineTestSupport.h"
#include "HandlerTestSupport.h"
#include "tableengine/Morvane6System.h"
#include "tableengine/index/Morvane6Index.h"

namespace {

using namespace Morvane6Globals;
using handlertest::error_of;
using handlertest::HandlerTest;
using handlertest::walk_back;
using handlertest::walk_forward;

// ---------------------------------------------------------------- navigation

TEST_F(HandlerTest, DirectReadsAndRefusedNumbers) {
  auto t = open_six();
  t->USEDELETEDREC = false;
  // 0: a blank record at the end.
  t->ZKGETREC(3);
  t->ZKGETREC(0);
  EXPECT_TRUE(t->FILE_EOF);
  EXPECT_EQ(field(*t, 1), std::string(10, ' '));
  // A deleted record asked for by number is shown.
  t->ZKGETREC(2);
  EXPECT_EQ(t->RECNUMBER, 2);
  EXPECT_TRUE(t->ZKDELFLAG());
  EXPECT_TRUE(t->ZKVRECREAD);
  // One past the end: blank with FILE_EOF; two past, and codes below -5, are refused.
  t->ZKGETREC(7);
  EXPECT_TRUE(t->FILE_EOF);
  EXPECT_EQ(field(*t, 1), std::string(10, ' '));
  struct Case {
    int32_t recnum;
  };
  for (const Case& c : {Case{8}, Case{-6}, Case{-100}}) {
    EXPECT_EQ(error_of([&] { t->ZKGETREC(c.recnum); }),
              "Record number " + std::to_string(c.recnum) + " is not in table " + t->FILENAME());
  }
  // The filter path refuses them too.
  t->ZKSETFILTERACTIVE(true);
  t->ZKSETFILTEREXPR("AGE > 40", false, false, false);
  EXPECT_EQ(error_of([&] { t->ZKGETREC(-6); }),
            "Record number -6 is not in table " + t->FILENAME());
}

TEST_F(HandlerTest, SameOnARecordJustDeletedMovesOn) {
  auto t = open_six();
  t->USEDELETEDREC = false;
  t->ZKGETREC(3);
  t->ZKDELETEREC();
  t->ZKGETREC(SAME_RECORD);
  EXPECT_EQ(t->RECNUMBER, 4);
}

TEST_F(HandlerTest, EveryRecordDeleted) {
  auto t = open_table({{"ADAMS", 1, true}, {"BROWN", 2, true}});
  t->USEDELETEDREC = false;
  for (int32_t code : {TOP_RECORD, NEXT_RECORD}) {
    t->ZKGETREC(code);
    EXPECT_TRUE(t->FILE_EOF);
    EXPECT_FALSE(t->ZKVRECREAD);
  }
  EXPECT_EQ(t->ZKRECORDCOUNT(true), 0);
}

TEST_F(HandlerTest, EmptyBitSetSetsBothFlagsForEveryMove) {
  // No record passes; a table without records. Open for exclusive use, where the set
  // decides alone (a shared table's moves test the records they land on).
  for (const auto& rows : {handlertest::kSix, std::vector<handlertest::Row>{}}) {
    SCOPED_TRACE(rows.size());
    auto t = std::make_unique<ZKO_dBHandler>(write_table("t.dbf", rows), "", true, false);
    t->ZKSETFILTERACTIVE(true);
    t->ZKSETFILTEREXPR("AGE > 100", false, false, false);
    ASSERT_TRUE(t->FFILTERON);
    ASSERT_LT(t->FFILTERSET->HIGHEST(), 1);
    for (int32_t code : {TOP_RECORD, BTTM_RECORD, NEXT_RECORD, PREV_RECORD}) {
      t->ZKGETREC(code);
      EXPECT_TRUE(t->FILE_TOF && t->FILE_EOF) << code;
      EXPECT_FALSE(t->ZKVRECREAD);
    }
    t->ZKSKIP(1);
    EXPECT_TRUE(t->FILE_TOF && t->FILE_EOF);
    EXPECT_EQ(t->ZKRECORDCOUNT(true), 0);
  }
}

TEST_F(HandlerTest, SkipFastPathReadsOnlyTheTarget) {
  auto t = open_table({{"A", 1, false}, {"B", 2, false}, {"C", 3, false}, {"D", 4, false}});
  t->USEDELETEDREC = true;
  t->ZKGETREC(3);
  int reads = count_table_reads(*t, [&] { t->ZKSKIP(5); });
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(t->RECNUMBER, 4);
  EXPECT_TRUE(t->FILE_EOF);
  EXPECT_FALSE(t->FILE_TOF);
  reads = count_table_reads(*t, [&] { t->ZKSKIP(-10); });
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(t->RECNUMBER, 1);
  EXPECT_TRUE(t->FILE_TOF);
  EXPECT_FALSE(t->FILE_EOF);
  // Within the table: no end flag.
  t->ZKSKIP(2);
  EXPECT_EQ(t->RECNUMBER, 3);
  EXPECT_FALSE(t->FILE_TOF || t->FILE_EOF);
}

TEST_F(HandlerTest, SkipWithRejectionsWalksVisibleRecords) {
  auto t = open_six();
  t->USEDELETEDREC = false;
  t->ZKGETREC(TOP_RECORD);
  t->ZKSKIP(2);
  EXPECT_EQ(t->RECNUMBER, 4);
  t->ZKSKIP(5);
  EXPECT_EQ(t->RECNUMBER, 6);
  EXPECT_TRUE(t->FILE_EOF);
  t->ZKSKIP(-2);
  EXPECT_EQ(t->RECNUMBER, 3);
  t->ZKSKIP(0);
  EXPECT_EQ(t->RECNUMBER, 3);
}

TEST_F(HandlerTest, ExactCountKeepsThePosition) {
  struct Case {
    bool shared;
    int32_t shown_deleted_before_refresh;
  };
  // The set was built with deleted records hidden: in exclusive use their bits stay
  // clear until the set is built again; a shared table's walk tests each record as read.
  const Case cases[] = {{false, 2}, {true, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shared ? "shared" : "exclusive");
    auto t = std::make_unique<ZKO_dBHandler>(write_table("t.dbf", handlertest::kSix), "", true,
                                             c.shared);
    t->USEDELETEDREC = false;
    t->ZKSETFILTERACTIVE(true);
    t->ZKSETFILTEREXPR("AGE > 40", false, false, false);
    t->ZKGETREC(6);
    EXPECT_EQ(t->ZKRECORDCOUNT(false), 6);
    EXPECT_EQ(t->ZKRECORDCOUNT(true), 2);
    EXPECT_EQ(t->RECNUMBER, 6);
    t->USEDELETEDREC = true;
    EXPECT_EQ(t->ZKRECORDCOUNT(true), c.shown_deleted_before_refresh);
    t->ZKREFRESHFILTER();
    EXPECT_EQ(t->ZKRECORDCOUNT(true), 4);
    EXPECT_EQ(t->RECNUMBER, 6);
  }
}

TEST_F(HandlerTest, RangeWithoutATagDoesNothing) {
  auto t = open_six();
  t->ZKGETREC(3);
  EXPECT_FALSE(t->ZKSETRANGE("A", "C", true, true, false));
  EXPECT_EQ(t->RECNUMBER, 3);
}

// ---------------------------------------------------------------- read cache

// Open for exclusive use: a shared table reads a record asked for by number from the
// file, whatever the cache holds (Morvane6DBHandler_sharedrereads_test.cpp).
TEST_F(HandlerTest, CacheServesRewrittenRecordsNew) {
  auto t =
      std::make_unique<ZKO_dBHandler>(write_table("t.dbf", handlertest::kSix), "", true, false);
  t->ZKSETDBFCACHE(true);
  ASSERT_TRUE(t->CACHEREAD);
  EXPECT_EQ(t->CACHESIZE, 32768 - 32768 % t->RECLEN);
  struct Case {
    const char* what;
    int32_t record;
  };
  // Record 1 opens the block and becomes the hash record; record 4 lies inside.
  for (const Case& c : {Case{"hash record", 1}, Case{"inside the block", 4}}) {
    SCOPED_TRACE(c.what);
    t->ZKGETREC(TOP_RECORD);
    for (int32_t n = 2; n <= 6; ++n) t->ZKGETREC(n);
    ASSERT_EQ(t->CACHEHASHREC, 0);
    t->ZKGETREC(c.record);
    t->ZKFIELDPUTN(1, "CHANGED");
    t->ZKPUTREC(c.record);
    t->ZKGETREC(6);
    int reads = count_table_reads(*t, [&] { t->ZKGETREC(c.record); });
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(field(*t, 1), "CHANGED   ");
  }
  // The natural-order walk reads the whole table once.
  int reads = count_table_reads(*t, [&] { walk_forward(*t); });
  EXPECT_LE(reads, 1);
}

TEST_F(HandlerTest, CacheOfLongRecordsAndATruncatedLastRecord) {
  // RECLEN 6000 (a C field of 5999 bytes): longer than any fixed hash buffer, and the
  // last record is cut short on disk.
  std::vector<tabletest::FieldDef> fields = {
      {"TEXT", 'C', static_cast<uint8_t>(5999 % 256), static_cast<uint8_t>(5999 / 256)}};
  std::vector<std::string> records = {std::string(5999, 'a'), std::string(5999, 'b'),
                                      std::string(5999, 'c')};
  std::vector<uint8_t> image = tabletest::table_image(0x03, fields, records);
  image.resize(image.size() - 1 - 3000);  // record 3 loses its second half and $1A
  std::string path = dir_.file("long.dbf");
  tabletest::write_all(path, image);
  ZKO_dBHandler t(path, "", true, true);
  ASSERT_EQ(t.RECLEN, 6000);
  t.ZKSETDBFCACHE(true);
  EXPECT_EQ(t.CACHESIZE, 30000);
  t.ZKGETREC(TOP_RECORD);
  EXPECT_EQ(t.CURRECORD[5999], 'a');
  t.ZKGETREC(NEXT_RECORD);
  EXPECT_EQ(t.CURRECORD[1], 'b');
  EXPECT_EQ(error_of([&] { t.ZKGETREC(NEXT_RECORD); }), "Error on Read of file " + t.FILENAME());
  // A record longer than the old fixed buffer round-trips through the hash record.
  t.ZKGETREC(1);
  std::memset(t.CURRECORD + 1, 'z', 5999);
  t.ZKPUTREC(1);
  t.ZKGETREC(2);
  t.ZKGETREC(1);
  EXPECT_EQ(std::string(t.CURRECORD + 1, 5999), std::string(5999, 'z'));
  t.ZKSETDBFCACHEALLOWED(false);
  EXPECT_FALSE(t.CACHEREAD);
  t.ZKSETDBFCACHE(true);
  EXPECT_FALSE(t.CACHEREAD);
}

TEST_F(HandlerTest, CacheSeesAppendedRecords) {
  auto t = open_six();
  t->ZKSETDBFCACHE(true);
  walk_forward(*t);
  t->ZKBLANK();
  t->ZKFIELDPUTN(1, "NEWCOMER");
  t->ZKFIELDPUTN(2, "33");
  EXPECT_EQ(t->ZKAPPEND(), 7);
  EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
  t->ZKGETREC(7);
  EXPECT_EQ(field(*t, 1), "NEWCOMER  ");
}

// ---------------------------------------------------------------- rename

// A dBASE III table t.dbf of the six rows with its (empty) memo file t.dbt.
std::string write_memo_table(tabletest::ScratchDir& dir) {
  std::vector<uint8_t> image = handlertest::rows_image(handlertest::kSix);
  image[0] = 0x83;
  std::string path = dir.file("t.dbf");
  tabletest::write_all(path, image);
  std::vector<uint8_t> memo(512, 0);
  memo[0] = 1;
  tabletest::write_all(dir.file("t.dbt"), memo);
  return path;
}

// Record 4 rewritten reads back after another record was read.
void expect_reads_and_writes(ZKO_dBHandler& t) {
  t.ZKGETREC(4);
  t.ZKFIELDPUTN(1, "AFTER");
  t.ZKPUTREC(4);
  t.ZKGETREC(1);
  t.ZKGETREC(4);
  EXPECT_EQ(t.ZKFIELDGETN(1), "AFTER     ");
}

TEST_F(HandlerTest, RenameTakesTheFilesNamedLikeTheTable) {
  // A dBASE III table with its memo file, two index files named like it in other letter
  // cases and one that is not.
  const std::string path = write_memo_table(dir_);
  auto exists = [&](const std::string& name) { return std::filesystem::exists(dir_.file(name)); };

  struct Case {
    const char* what;
    const char* taken;  // a file that already holds a new name, or ""
  };
  const Case refused[] = {{"table", "n.dbf"}, {"memo", "n.dbt"}, {"index", "n.NDX"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    ZKO_dBHandler t(path, "", true, true);
    add_bare_index(t, "T.NDX");
    add_bare_index(t, "other.ndx");
    tabletest::write_text(dir_.file(c.taken), "keep me");
    EXPECT_EQ(handlertest::error_of([&] {
                t.ZKRENAME(dir_.file("n.dbf"));
              }).rfind("Error on Rename of file ", 0),
              0u);
    for (const char* name : {"t.dbf", "t.dbt", "T.NDX", "other.ndx"})
      EXPECT_TRUE(exists(name)) << name;
    EXPECT_EQ(tabletest::read_all(dir_.file(c.taken)).size(), 7u);
    std::filesystem::remove(dir_.file(c.taken));
  }

  ZKO_dBHandler t(path, "", true, true);
  ZKobjIndexFile* same = add_bare_index(t, "T.NDX");
  ZKobjIndexFile* other = add_bare_index(t, "other.ndx");
  EXPECT_TRUE(t.ZKRENAME(dir_.file("n.dbf")));
  for (const char* name : {"n.dbf", "n.dbt", "n.NDX", "other.ndx"})
    EXPECT_TRUE(exists(name)) << name;
  for (const char* name : {"t.dbf", "t.dbt", "T.NDX"}) EXPECT_FALSE(exists(name)) << name;
  EXPECT_EQ(same->DISKFILE->FILENAME(), dir_.file("n.NDX"));
  EXPECT_EQ(other->DISKFILE->FILENAME(), dir_.file("other.ndx"));
  // The renamed table still reads and writes.
  expect_reads_and_writes(t);
}

TEST_F(HandlerTest, RenameRefusedAfterTheTableMovedPutsEveryFileBack) {
  // The new names are free; the system refuses one move after the table's own.
  struct Case {
    const char* what;
    const char* refused;  // the new name whose move fails
    const char* named;    // the file the error names
  };
  const Case cases[] = {{"the memo file's move", "n.dbt", "t.dbt"},
                        {"an index file's move", "n.NDX", "T.NDX"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = write_memo_table(dir_);
    ZKO_dBHandler t(path, "", true, true);
    ZKobjIndexFile* same = add_bare_index(t, "T.NDX");
    add_bare_index(t, "other.ndx");
    auto& calls = Morvane6System::sys_calls();
    const auto original = calls.rename;
    const std::string refused = dir_.file(c.refused);
    calls.rename = [&, original](const char* from, const char* to, unsigned flags) {
      if (refused == to) {
        errno = EACCES;
        return -1;
      }
      return original(from, to, flags);
    };
    EXPECT_EQ(error_of([&] { t.ZKRENAME(dir_.file("n.dbf")); }),
              "Error on Rename of file " + dir_.file(c.named));
    calls.rename = original;
    for (const char* name : {"t.dbf", "t.dbt", "T.NDX", "other.ndx"})
      EXPECT_TRUE(std::filesystem::exists(dir_.file(name))) << name;
    for (const char* name : {"n.dbf", "n.dbt", "n.NDX"})
      EXPECT_FALSE(std::filesystem::exists(dir_.file(name))) << name;
    EXPECT_EQ(t.FILENAME(), path);
    EXPECT_EQ(t.DALIAS, "T");
    EXPECT_EQ(same->DISKFILE->FILENAME(), dir_.file("T.NDX"));
    // Every file still works under its old name, and the rename can be done now.
    expect_reads_and_writes(t);
    EXPECT_TRUE(t.ZKRENAME(dir_.file("n.dbf")));
    EXPECT_EQ(same->DISKFILE->FILENAME(), dir_.file("n.NDX"));
    t.CLOSETABLE();
    for (const char* name : {"n.dbf", "n.dbt", "n.NDX"}) std::filesystem::remove(dir_.file(name));
  }
}

// ---------------------------------------------------------------- key pool

TEST_F(HandlerTest, KeyPoolKeepsAtMostTenKeys) {
  auto t = open_six();
  EXPECT_EQ(t->FKEYPOOL.size(), 5u);
  std::vector<std::unique_ptr<ZKobjIndexKeyData>> taken;
  for (int k = 0; k < 11; ++k) taken.push_back(t->GETKEYFROMPOOL());
  EXPECT_TRUE(t->FKEYPOOL.empty());
  taken[0]->PUTSTRING("left over");
  for (auto& key : taken) t->RETURNKEYTOPOOL(std::move(key));
  EXPECT_EQ(t->FKEYPOOL.size(), 10u);
  // Returned keys come back cleared.
  for (auto& key : t->FKEYPOOL) EXPECT_EQ(key->SIZEOFVAR(), 0);
}

}  // namespace
