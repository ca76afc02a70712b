// The dataset's thin calls into the handler, each run once through the dataset: seeks
// and in-memory tags, index files and tags and what they tell, the table's settings,
// the record search, zap, encryption, and a currency field written and read back.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "HandlerTestSupport.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/handler/Morvane6Dataset.h"

namespace {

using handlertest::error_of;
using Names = std::vector<std::string>;

// Tests each thin dataset call into the table handler once, against a six-record people table that
// SetUp rebuilds in a scratch directory for every test. SetUp creates the table, appends the rows
// and builds every index file while the records exist, so each index starts in step with the
// table. Each test then opens a fresh TMorvaneDataSet through open, which sets the directory,
// table, index list, selected tag and exclusive mode before Open. The names and name_of helpers
// read results back through the dataset, and some tests read raw file bytes instead. Tag names for
// single-tag files are the file stem, matched without regard to case (names.ndx answers to NAMES).
class DatasetWrappersTest : public ::testing::Test {
 protected:
  // People: NAME C(10), AGE N(3,0); physical order SMITH JONES BROWN JAMES ADAMS KING.
  // names.ndx on NAME, ages.ndx on AGE, old.mdx with OLD on NAME for AGE > 40, uniq.ndx unique on
  // AGE > 30, both.mdx with the tags BYNAME and BYAGE.
  void SetUp() override {
    const std::vector<std::string> schema = {"NAME,C,10,0", "AGE,N,3,0"};
    // The handle returned by creation is released at once, before the dataset opens the same file
    // itself.
    Morvane6DBF::ZKCREATEDBF2(dir_.file("people.dbf"), '3', &schema).reset();
    TMorvaneDataSet ds;
    open(ds, {});
    // Records are appended in this order, so record numbers 1 to 6 are SMITH, JONES, BROWN, JAMES,
    // ADAMS and KING; every later RecNo expectation relies on these numbers.
    for (const DB::Values& r : std::vector<DB::Values>{{"SMITH", 42},
                                                       {"JONES", 25},
                                                       {"BROWN", 38},
                                                       {"JAMES", 51},
                                                       {"ADAMS", 19},
                                                       {"KING", 33}})
      ds.AppendRecord(r);
    const auto dup = ZKsetIndexUnique::Duplicates;
    const auto up = ZKsetSortStatus::Ascending;
    ds.INDEXON("names.ndx", "", "NAME", "", dup, up);
    ds.INDEXON("ages.ndx", "", "AGE", "", dup, up);
    ds.INDEXON("old.mdx", "OLD", "NAME", "AGE > 40", dup, up);
    // The key is a logical expression with only two values, so the unique index keeps just two
    // entries, as TagInformationByNumber checks.
    ds.INDEXON("uniq.ndx", "", "AGE > 30", "", ZKsetIndexUnique::Unique, up);
    // The compound file gets its two tags from two calls on the same file name.
    ds.INDEXON("both.mdx", "BYNAME", "NAME", "", dup, up);
    ds.INDEXON("both.mdx", "BYAGE", "AGE", "", dup, up);
  }

  // Setters run before Open, so the list and tag take effect on opening; an empty tag leaves the
  // table in natural record order.
  void open(TMorvaneDataSet& ds, const Names& files, const std::string& tag = "",
            bool exclusive = true) {
    ds.SETDATABASENAME(dir_.path());
    ds.SETTABLENAME("people.dbf");
    TStringList list;
    for (const std::string& f : files) list.Add(f);
    ds.SETINDEXLIST(list);
    ds.SETINDEXNAME(tag);
    ds.SetExclusive(exclusive);
    ds.Open();
  }

  // Walks the current order from First to Eof, so afterwards the cursor stands at Eof.
  static Names names(TMorvaneDataSet& ds) {
    Names out;
    for (ds.First(); !ds.Eof(); ds.Next()) out.push_back(ds.FieldByName("NAME")->AsString());
    return out;
  }
  static std::string name_of(TMorvaneDataSet& ds) { return ds.FieldByName("NAME")->AsString(); }

  tabletest::ScratchDir dir_;
};

// ------------------------------------------------------------------ seeks and tags

TEST_F(DatasetWrappersTest, FindNearestStandsOnTheNextKey) {
  TMorvaneDataSet ds;
  open(ds, {"names.ndx"}, "NAMES");
  int scrolls = 0;
  ds.AfterScroll = [&](TDataSet*) { ++scrolls; };
  // In NAMES order the keys run ADAMS BROWN JAMES JONES KING SMITH; JB sorts after JAMES and
  // before JONES, so the seek stands on JONES, and AfterScroll fires once for it.
  ds.FINDNEAREST({Variant("JB")});
  EXPECT_EQ(name_of(ds), "JONES");
  EXPECT_EQ(scrolls, 1);
  ds.FINDNEAREST({Variant("KING")});
  EXPECT_EQ(name_of(ds), "KING");
  // With no tag selected, the next seek has no index and raises an error instead of moving.
  ds.SETINDEXNAME("");
  EXPECT_EQ(error_of([&] { ds.FINDNEAREST({Variant("A")}); }),
            "No index is assigned for Find operation");
}

TEST_F(DatasetWrappersTest, MemoryIndexAddSelectsTheNewTag) {
  TMorvaneDataSet ds;
  open(ds, {});
  // Record 3 (BROWN) is current before the tag is built; the new order moves the cursor to its
  // first record.
  ds.SetRecNo(3);
  // Descending on AGE with the filter dropping ADAMS (19) gives JAMES 51, SMITH 42, BROWN 38, KING
  // 33, JONES 25, so the first record is JAMES, record 4.
  EXPECT_TRUE(ds.MEMORYINDEXADD("BYAGE", "AGE", "AGE > 20", ZKsetIndexUnique::Duplicates,
                                ZKsetSortStatus::Descending));
  EXPECT_EQ(ds.GETINDEXNAME(), ds.DBFHANDLE()->PRIMARYTAGNAME);
  EXPECT_EQ(ds.Activity(), TzkDBFActivity::aNormal);
  EXPECT_EQ(ds.RecNo(), 4);  // the first record of the new order
  EXPECT_EQ(names(ds), (Names{"JAMES", "SMITH", "BROWN", "KING", "JONES"}));
  EXPECT_FALSE(ds.IsSequenced());
}

TEST_F(DatasetWrappersTest, ReindexTakesInRecordsAddedWhileTheFileWasClosed) {
  {
    TMorvaneDataSet ds;
    open(ds, {});
    // No index is open here, so names.ndx never hears of AARON and still lists six keys until
    // REINDEX rebuilds it from the table.
    ds.AppendRecord({"AARON", 60});
  }
  TMorvaneDataSet ds;
  open(ds, {"names.ndx"}, "NAMES");
  EXPECT_EQ(names(ds), (Names{"ADAMS", "BROWN", "JAMES", "JONES", "KING", "SMITH"}));
  ds.REINDEX();
  EXPECT_EQ(names(ds), (Names{"AARON", "ADAMS", "BROWN", "JAMES", "JONES", "KING", "SMITH"}));
}

TEST_F(DatasetWrappersTest, IndexFilesIncludedAndRemovedLeaveTheListAlone) {
  TMorvaneDataSet ds;
  open(ds, {"names.ndx"}, "NAMES");
  ASSERT_EQ(ds.INDEXCOUNT(), 1);
  // Including the compound file adds both its tags to the count, but it is not added to the index
  // list that was set before Open.
  ds.INDEXFILEINCLUDE(dir_.file("both.mdx"));
  EXPECT_EQ(ds.INDEXCOUNT(), 3);
  EXPECT_EQ(ds.GETINDEXLIST().Count(), 1);
  EXPECT_EQ(ds.INDEXTAGNAME(2), "BYAGE");  // the compound file keeps its tags by name
  EXPECT_EQ(ds.INDEXTAGNAME(3), "BYNAME");
  // Removing a tag deletes it from the file itself, as the reopening below shows.
  ds.INDEXTAGREMOVE(dir_.file("both.mdx"), "BYAGE");
  EXPECT_EQ(ds.INDEXCOUNT(), 2);
  EXPECT_EQ(ds.INDEXTAGNAME(2), "BYNAME");
  // Removing the file that held the tags leaves the names.ndx order selected and intact.
  ds.INDEXFILEREMOVE(dir_.file("both.mdx"));
  EXPECT_EQ(ds.INDEXCOUNT(), 1);
  EXPECT_EQ(ds.INDEXCURRENT(), "names");
  EXPECT_EQ(names(ds), (Names{"ADAMS", "BROWN", "JAMES", "JONES", "KING", "SMITH"}));
  ds.Close();
  // The removed tag is gone from the file, the other one stays.
  TMorvaneDataSet again;
  open(again, {"both.mdx"}, "BYNAME");
  EXPECT_EQ(again.INDEXCOUNT(), 1);
  // The reopened compound file has only BYNAME left, so selecting BYAGE fails.
  EXPECT_EQ(error_of([&] { again.SETINDEXNAME("BYAGE"); }), "Cannot find index tag BYAGE");
  ds.Close();
  // Including a file needs an open dataset.
  EXPECT_EQ(error_of([&] { ds.INDEXFILEINCLUDE(dir_.file("ages.ndx")); }),
            "Cannot perform this operation on a closed dataset");
}

TEST_F(DatasetWrappersTest, TagCountOrderAndListSkipTheFreedSlots) {
  TMorvaneDataSet ds;
  open(ds, {"names.ndx", "old.mdx", "uniq.ndx", "both.mdx"}, "OLD");
  // Collects the tag names in slot order, which is the order INDEXTAGNAME numbers them.
  auto tag_list = [&] {
    TStringList tags;
    ds.GETINDEXTAGLIST(tags);
    Names out;
    for (int i = 0; i < tags.Count(); ++i) out.push_back(tags[i]);
    return out;
  };
  struct Step {
    std::function<void()> change;
    int32_t count, order;
    Names tags;
  };
  // INDEXCURRENTORDER is the 1-based position of the selected tag and shifts as slots before it
  // are freed or filled: OLD is 2, becomes 1 once names.ndx goes, and is 2 again when names.ndx is
  // included back in the first slot.
  const Step steps[] = {
      {[] {}, 5, 2, {"names", "OLD", "uniq", "BYAGE", "BYNAME"}},
      // The first slot freed, then the last one, then the first filled again.
      {[&] { ds.INDEXFILEREMOVE(dir_.file("names.ndx")); },
       4,
       1,
       {"OLD", "uniq", "BYAGE", "BYNAME"}},
      {[&] { ds.INDEXFILEREMOVE(dir_.file("both.mdx")); }, 2, 1, {"OLD", "uniq"}},
      {[&] { ds.INDEXFILEINCLUDE(dir_.file("names.ndx")); }, 3, 2, {"names", "OLD", "uniq"}},
      {[&] { ds.SETINDEXNAME("UNIQ"); }, 3, 3, {"names", "OLD", "uniq"}},
  };
  int k = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(k++);
    s.change();
    EXPECT_EQ(ds.INDEXCOUNT(), s.count);
    EXPECT_EQ(ds.INDEXCURRENTORDER(), s.order);
    EXPECT_EQ(tag_list(), s.tags);
  }
}

TEST_F(DatasetWrappersTest, TagInformationByNumber) {
  TMorvaneDataSet ds;
  open(ds, {"names.ndx", "old.mdx", "uniq.ndx", "both.mdx"}, "NAMES");
  struct Case {
    int32_t tag;
    std::string name, filter, file;
    bool unique;
  };
  const Case cases[] = {
      {1, "names", "", "names.ndx", false},
      {2, "OLD", "AGE > 40", "old.mdx", false},
      {3, "uniq", "", "uniq.ndx", true},
      {4, "BYAGE", "", "both.mdx", false},
      {5, "BYNAME", "", "both.mdx", false},
      {6, "", "", "", false},
      {0, "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(ds.INDEXTAGNAME(c.tag), c.name);
    EXPECT_EQ(ds.INDEXFILTER(c.tag), c.filter);
    // INDEXFILENAME gives the bare file name, without the directory.
    EXPECT_EQ(ds.INDEXFILENAME(c.tag), c.file);
    EXPECT_EQ(ds.INDEXUNIQUE(c.tag), c.unique);
  }
  // The unique tag keeps one record per key value.
  ds.SETINDEXNAME("UNIQ");
  EXPECT_EQ(names(ds).size(), 2u);
  ds.Close();
  EXPECT_EQ(error_of([&] { ds.INDEXFILTER(1); }),
            "Cannot perform this operation on a closed dataset");
}

TEST_F(DatasetWrappersTest, IndexKeyValueAndCheckActiveSetReadTheBufferOfTheState) {
  TMorvaneDataSet ds;
  open(ds, {"names.ndx", "ages.ndx"}, "NAMES");
  ds.SetRecNo(1);
  // The NAME key is the field padded to its full width of 10 characters.
  EXPECT_EQ(ds.INDEXKEYVALUE(1), "SMITH     ");
  EXPECT_EQ(Text::Trim(ds.INDEXKEYVALUE(2)), "42");
  // A tag number with no tag behind it gives an empty key.
  EXPECT_EQ(ds.INDEXKEYVALUE(9), "");
  ds.Edit();
  ds.FieldByName("NAME")->SetAsString("ZED");
  // The key of the record being edited, not of the stored one.
  EXPECT_EQ(ds.INDEXKEYVALUE(1), "ZED       ");
  DBFObject& t = *ds.DBFHANDLE();
  EXPECT_EQ(t.CURRECORD, t.CURRECHOLD.get());  // given back after the call
  // After CHECKACTIVESET the handle reads the edit buffer, so ZED is seen before any Post;
  // RESTORECURRECORD points it back at the held record.
  ds.CHECKACTIVESET();
  EXPECT_EQ(t.ZKSTRINGGET("NAME"), "ZED");
  ds.RESTORECURRECORD();
  EXPECT_EQ(t.CURRECORD, t.CURRECHOLD.get());
  ds.Cancel();
  // Cancel drops the edit, so the key is the stored one again.
  EXPECT_EQ(ds.INDEXKEYVALUE(1), "SMITH     ");
}

TEST_F(DatasetWrappersTest, SetTagToNeedsAnOpenDatasetAndChangesTheOrder) {
  TMorvaneDataSet ds;
  EXPECT_EQ(error_of([&] { ds.SETTAGTO("AGES"); }),
            "Cannot perform this operation on a closed dataset");
  open(ds, {"names.ndx", "ages.ndx"}, "NAMES");
  ds.SetRecNo(3);
  ds.SETTAGTO("AGES");
  EXPECT_EQ(ds.GETINDEXNAME(), "AGES");
  EXPECT_EQ(ds.INDEXCURRENT(), "ages");
  // Record 3 is BROWN; in ages order (ADAMS 19, JONES 25, KING 33, BROWN 38, SMITH 42, JAMES 51)
  // it stays current.
  EXPECT_EQ(ds.RecNo(), 3);  // the current record stays
  EXPECT_EQ(names(ds), (Names{"ADAMS", "JONES", "KING", "BROWN", "SMITH", "JAMES"}));
}

TEST_F(DatasetWrappersTest, HuntDuplicateFindsAWholeKeyOfATag) {
  TMorvaneDataSet ds;
  EXPECT_EQ(ds.HUNTDUPLICATE("NAMES", "JONES"), -1);  // closed
  open(ds, {"names.ndx"}, "NAMES");
  struct Case {
    const char* tag;
    const char* key;
    int32_t record;
  };
  // -1 marks a closed dataset or an unknown tag; 0 means no entry; a partial key such as JON is
  // not a hit, only a whole key matches, giving JONES as record 2.
  const Case cases[] = {
      {"NAMES", "JONES", 2}, {"NAMES", "JON", 0}, {"NAMES", "NOBODY", 0}, {"NOPE", "JONES", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " " + c.key);
    EXPECT_EQ(ds.HUNTDUPLICATE(c.tag, c.key), c.record);
  }
}

TEST_F(DatasetWrappersTest, SetIndexDefsCopiesTheDefinitions) {
  TMorvaneDataSet source;
  open(source, {"names.ndx", "both.mdx"});
  // Update fills the definitions from the open index files: names, then the compound file's BYAGE
  // and BYNAME.
  source.IndexDefs().Update();
  TMorvaneDataSet ds;
  // The target is never opened; it gets its definitions only by copying.
  ds.SETINDEXDEFS(source.IndexDefs());
  ASSERT_EQ(ds.IndexDefs().Count(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ds.IndexDefs()[i]->Name(), source.IndexDefs()[i]->Name());
    EXPECT_EQ(ds.IndexDefs()[i]->Fields(), source.IndexDefs()[i]->Fields());
  }
  EXPECT_EQ(ds.IndexDefs()[1]->Name(), "BYAGE");
  EXPECT_EQ(ds.IndexDefs()[1]->Fields(), "AGE");
}

TEST_F(DatasetWrappersTest, IndexIsProductionWritesTheHeaderFlag) {
  TMorvaneDataSet ds;
  EXPECT_EQ(error_of([&] { ds.INDEXISPRODUCTION(true); }),
            "Cannot perform this operation on a closed dataset");
  // Rereads the whole file each time, so it shows what is on disk at that moment.
  auto flag_on_disk = [&] { return tabletest::read_all(dir_.file("people.dbf"))[28]; };
  // Shared: byte 28 of the header is written at once.
  open(ds, {}, "", false);
  for (bool flag : {true, false}) {
    SCOPED_TRACE(flag);
    ds.INDEXISPRODUCTION(flag);
    EXPECT_EQ(ds.DBFHANDLE()->WITHINDEX, flag);
    // With the file shared, the flag byte on disk changes at once, both on and off.
    EXPECT_EQ(flag_on_disk(), flag ? 1 : 0);
  }
  ds.Close();
  // Exclusive: the table's file lock defers the header to the close.
  open(ds, {});
  ds.INDEXISPRODUCTION(true);
  ds.Close();
  EXPECT_EQ(flag_on_disk(), 1);
}

// ------------------------------------------------------------------ views and records

TEST_F(DatasetWrappersTest, IsSequencedOnlyInNaturalOrderWithoutFilter) {
  TMorvaneDataSet ds;
  EXPECT_FALSE(ds.IsSequenced());  // closed
  open(ds, {"names.ndx"});
  EXPECT_TRUE(ds.IsSequenced());
  ds.SETINDEXNAME("NAMES");
  // Any selected tag, or an active filter, ends natural sequencing.
  EXPECT_FALSE(ds.IsSequenced());
  ds.SETINDEXNAME("");
  ds.SetFilterText("AGE > 30");
  ds.SetFiltered(true);
  EXPECT_FALSE(ds.IsSequenced());
  ds.SetFiltered(false);
  EXPECT_TRUE(ds.IsSequenced());
}

TEST_F(DatasetWrappersTest, GetCurrentRecordCopiesTheRecordImage) {
  TMorvaneDataSet ds;
  open(ds, {});
  ds.SetRecNo(2);
  // The buffer is one record long: one leading byte plus NAME (10) plus AGE (3) gives 14, matching
  // the image below.
  std::vector<char> image(static_cast<size_t>(ds.DBFHANDLE()->RECLEN), '#');
  ASSERT_TRUE(ds.GetCurrentRecord(image.data()));
  EXPECT_EQ(std::string(image.begin(), image.end()), " JONES      25");
  ds.Append();  // a record being inserted is no current record
  // While a record is being appended there is no current record to copy.
  EXPECT_FALSE(ds.GetCurrentRecord(image.data()));
  ds.Cancel();
  ds.SetFilterText("AGE > 99");
  ds.SetFiltered(true);
  // A filter that hides every record also leaves no current record.
  EXPECT_FALSE(ds.GetCurrentRecord(image.data()));
}

TEST_F(DatasetWrappersTest, SearchFindsTheTextInTheRecordsTheViewShows) {
  TMorvaneDataSet ds;
  open(ds, {"names.ndx"}, "NAMES");
  struct Case {
    const char* filter;
    const char* text;
    int32_t from;
    int32_t found;  // 0: none
    uint16_t field;
  };
  // The search runs by record number after from, not in tag order: ES from 0 hits JONES (record 2)
  // before JAMES (record 4), and from 2 it hits JAMES; matching ignores case, and the filter hides
  // JONES (25).
  const Case cases[] = {
      {"", "jones", 0, 2, 1},      {"", "ES", 0, 2, 1},     {"", "ES", 2, 4, 1},
      {"", "33", 0, 6, 2},         {"", "nobody", 0, 0, 0}, {"AGE > 30", "jones", 0, 0, 0},
      {"AGE > 30", "ES", 0, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.text);
    ds.SetFilterText(c.filter);
    // An empty filter text turns filtering off.
    ds.SetFiltered(*c.filter != 0);
    // The cursor is reset each case, so a failed search can be checked for leaving it where First
    // put it.
    ds.First();
    const int32_t before = ds.RecNo();
    uint16_t fnum = 0;
    int32_t from = c.from;
    // from is passed in and out: on a hit it holds the found record number and fnum the 1-based
    // field; on a miss both from and the cursor stay put.
    const uint16_t r = ds.SEARCHDBF(c.text, fnum, from, 0);
    if (c.found == 0) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(from, c.from);
      EXPECT_EQ(ds.RecNo(), before);
    } else {
      EXPECT_GT(r, 0);
      EXPECT_EQ(from, c.found);
      EXPECT_EQ(fnum, c.field);
      EXPECT_EQ(ds.RecNo(), c.found);
    }
  }
}

// ------------------------------------------------------------------ table settings

TEST_F(DatasetWrappersTest, ZapEmptiesTheTableAndItsTagsOrNeedsExclusiveUse) {
  {
    TMorvaneDataSet shared;
    open(shared, {"names.ndx"}, "NAMES", false);
    // A shared open cannot zap; the error names the table file and the records stay.
    EXPECT_EQ(error_of([&] { shared.ZAP(); }),
              "Zap requires full access to file " + dir_.file("people.dbf"));
    EXPECT_EQ(shared.RecordCount(), 6);
  }
  TMorvaneDataSet ds;
  open(ds, {"names.ndx"}, "NAMES");
  // Zap also empties the selected tag, since the new records below come back in NAMES order.
  ds.ZAP();
  EXPECT_EQ(ds.RecordCount(), 0);
  EXPECT_TRUE(ds.IsEmpty());
  EXPECT_TRUE(ds.Eof());
  ds.AppendRecord({"ZOE", 5});
  ds.AppendRecord({"ABE", 6});
  EXPECT_EQ(names(ds), (Names{"ABE", "ZOE"}));
}

TEST_F(DatasetWrappersTest, EncryptFileEnciphersTheOpenTable) {
  TMorvaneDataSet ds;
  EXPECT_EQ(error_of([&] { ds.ENCRYPTFILE("secret"); }),
            "Cannot perform this operation on a closed dataset");
  open(ds, {});
  ds.ENCRYPTFILE("secret");
  EXPECT_EQ(ds.EncryptionKey(), "secret");
  ds.Close();
  TMorvaneDataSet without;
  // Once enciphered, the table cannot be opened by a dataset that holds no key.
  EXPECT_EQ(error_of([&] { open(without, {}); }),
            "No Password for encrypted file " + dir_.file("people.dbf"));
  // The same dataset keeps its key and reads the table.
  ds.Open();
  EXPECT_EQ(names(ds), (Names{"SMITH", "JONES", "BROWN", "JAMES", "ADAMS", "KING"}));
}

TEST_F(DatasetWrappersTest, AutoFlushWritesTheHeaderAfterEveryPost) {
  TMorvaneDataSet ds;
  // Set before Open, the setting is passed on to the handle when the table opens.
  ds.SETAUTOFLUSH(true);
  open(ds, {});
  EXPECT_TRUE(ds.DBFHANDLE()->ZKVAUTOFLUSH);
  ds.AppendRecord({"NEW", 1});
  auto head = tabletest::read_all(dir_.file("people.dbf"));
  // The count is read as two little-endian bytes, enough for 7.
  EXPECT_EQ(head[4] | (head[5] << 8), 7);  // the record count, on disk before the close
  ds.SETAUTOFLUSH(false);
  EXPECT_FALSE(ds.DBFHANDLE()->ZKVAUTOFLUSH);
  EXPECT_FALSE(ds.AutoFlush());
}

TEST_F(DatasetWrappersTest, ReadOnlyRefusesChangesAndStaysSetOnAReadOnlyTable) {
  TMorvaneDataSet ds;
  ds.SETREADONLY(true);
  open(ds, {});
  EXPECT_FALSE(ds.CanModify());
  EXPECT_FALSE(ds.DBFHANDLE()->FILEREADWRITE());
  EXPECT_EQ(error_of([&] { ds.Edit(); }), "Cannot modify a read-only dataset");
  EXPECT_EQ(error_of([&] { ds.Append(); }), "Cannot modify a read-only dataset");
  // The table was opened without write access: the dataset stays read-only.
  ds.SETREADONLY(false);
  EXPECT_TRUE(ds.ReadOnly());
  ds.Close();
  ds.SETREADONLY(false);
  ds.Open();
  EXPECT_TRUE(ds.CanModify());
  ds.Edit();
  ds.FieldByName("AGE")->SetAsInteger(43);
  ds.Post();
  EXPECT_EQ(ds.FieldByName("AGE")->AsInteger(), 43);
}

TEST_F(DatasetWrappersTest, ACurrencyFieldKeepsItsValue) {
  const std::vector<std::string> schema = {"NAME,C,10,0", "PAY,Y,8,4"};
  // A table with a character field and an 8-byte currency field with four decimals.
  Morvane6DBF::ZKCREATEDBF2(dir_.file("pay.dbf"), 'F', &schema).reset();
  // The values include a negative, a zero and a value with many integer digits, each checked after
  // Post and again after reopening.
  const double values[] = {1234.5678, -0.5, 0, 922337203.6854};
  {
    TMorvaneDataSet ds;
    ds.SETDATABASENAME(dir_.path());
    ds.SETTABLENAME("pay.dbf");
    ds.Open();
    ASSERT_EQ(ds.FieldByName("PAY")->DataType(), ftCurrency);
    for (double v : values) {
      ds.Append();
      ds.FieldByName("NAME")->SetAsString("X");
      ds.FieldByName("PAY")->SetAsFloat(v);
      ds.Post();
      EXPECT_DOUBLE_EQ(ds.FieldByName("PAY")->AsFloat(), v);
    }
  }
  TMorvaneDataSet ds;
  ds.SETDATABASENAME(dir_.path());
  ds.SETTABLENAME("pay.dbf");
  ds.Open();
  int i = 0;
  // Records come back in append order, one per value, so values[i] is the expected value for the
  // i-th record.
  for (ds.First(); !ds.Eof(); ds.Next(), ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(ds.FieldByName("PAY")->AsFloat(), values[i]);
  }
  EXPECT_EQ(i, 4);
  // Stored as a 64-bit count of ten-thousandths.
  auto bytes = tabletest::read_all(dir_.file("pay.dbf"));
  // The header length is a little-endian 16-bit value; records start right after the header.
  const size_t headlen = bytes[8] | (bytes[9] << 8);
  int64_t stored = 0;
  // The first record's PAY begins after the one leading byte and the 10-byte NAME.
  std::memcpy(&stored, bytes.data() + headlen + 1 + 10, 8);
  // 1234.5678 times 10000 is 12345678.
  EXPECT_EQ(stored, 12345678);
}

}  // namespace
