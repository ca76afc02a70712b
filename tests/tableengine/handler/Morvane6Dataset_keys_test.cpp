// The dataset's key search, key buffer, ranges, master-detail links and index files,
// over NDX tags built in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "../TableEngineTestSupport.h"
#include "classlib/Format.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/handler/Morvane6Dataset.h"

namespace {

using tabletest::ScratchDir;

// Runs f and returns the message of the std::exception it throws, or "(no error)" when it returns
// normally, so checks can compare exact error texts in one expression; a throw of any other type
// is not caught here and goes on to the caller.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Each test gets its own scratch directory in dir_, so the tables and index files built by one
// test never meet another's; the helpers below build tables there and open datasets on them by
// name.
class DatasetKeysTest : public ::testing::Test {
 protected:
  // Creates NAME's table with the given field lines and appends the rows in order, so the first
  // row is physical record 1, the second record 2, and so on; the dataset closes the table when it
  // leaves scope.
  void make(const std::string& name, const std::vector<std::string>& schema,
            const std::vector<DB::Values>& rows) {
    // The handle the create call returns is dropped at once, before the dataset below opens the
    // same file exclusively.
    Morvane6DBF::ZKCREATEDBF2(dir_.file(name), '3', &schema).reset();
    TMorvaneDataSet ds;
    open(ds, name);
    for (const auto& r : rows) ds.AppendRecord(r);
  }
  // The table name first: a new table name empties the index list.
  void prepare(TMorvaneDataSet& ds, const std::string& name) {
    ds.SETDATABASENAME(dir_.path());
    ds.SETTABLENAME(name);
  }
  // Sets the table name again after prepare; given the same name, the index list set in between is
  // kept, which open_people and the other list-based opens depend on.
  void open(TMorvaneDataSet& ds, const std::string& name) {
    ds.SETDATABASENAME(dir_.path());
    ds.SETTABLENAME(name);
    ds.SetExclusive(true);
    ds.Open();
  }
  // People: NAME C(10), AGE N(3,0); physical order SMITH JONES BROWN JAMES ADAMS KING.
  void make_people() {
    make("people.dbf", {"NAME,C,10,0", "AGE,N,3,0"},
         {{"SMITH", 42}, {"JONES", 25}, {"BROWN", 38}, {"JAMES", 51}, {"ADAMS", 19}, {"KING", 33}});
    TMorvaneDataSet ds;
    open(ds, "people.dbf");
    ds.INDEXON("names.ndx", "", "NAME", "", ZKsetIndexUnique::Duplicates,
               ZKsetSortStatus::Ascending);
    ds.INDEXON("ages.ndx", "", "AGE", "", ZKsetIndexUnique::Duplicates, ZKsetSortStatus::Ascending);
  }
  // The second file is listed without its extension and is still found; TAG picks the active
  // order, NAMES by default, and an empty tag would leave natural order.
  void open_people(TMorvaneDataSet& ds, const std::string& tag = "NAMES") {
    prepare(ds, "people.dbf");
    TStringList files;
    files.Add("names.ndx");
    files.Add("ages");
    ds.SETINDEXLIST(files);
    ds.SETINDEXNAME(tag);
    open(ds, "people.dbf");
  }
  // Walks from First to Eof in whatever order is active, which leaves the dataset past its last
  // record.
  static std::vector<std::string> names(TMorvaneDataSet& ds) {
    std::vector<std::string> out;
    for (ds.First(); !ds.Eof(); ds.Next()) out.push_back(ds.FieldByName("NAME")->AsString());
    return out;
  }

  ScratchDir dir_;
};

TEST_F(DatasetKeysTest, FindByTextNearAndExact) {
  make_people();
  TMorvaneDataSet ds;
  open_people(ds);
  EXPECT_EQ(names(ds),
            (std::vector<std::string>{"ADAMS", "BROWN", "JAMES", "JONES", "KING", "SMITH"}));
  // After the walk the dataset stands on SMITH, last in NAME order, and RecNo gives its physical
  // number 1, not its place 6 in the tag.
  EXPECT_EQ(ds.RecNo(), 1);  // physical numbers under a tag
  // A search that is neither exact nor near matches a key by its leading characters: JON is a
  // prefix of JONES.
  EXPECT_TRUE(ds.FIND("JON", false, false));
  EXPECT_EQ(ds.FieldByName("NAME")->AsString(), "JONES");
  EXPECT_FALSE(ds.FIND("JON", true, false));  // exact: the whole key must match
  // No key starts with JOX, and without the near flag the dataset ends on the last record of the
  // order.
  EXPECT_FALSE(ds.FIND("JOX", false, false));
  EXPECT_EQ(ds.FieldByName("NAME")->AsString(), "SMITH");  // the last record of the order
  // With the near flag a failed search stops on the first key after JOX; JONES < JOX < KING.
  EXPECT_FALSE(ds.FIND("JOX", false, true));
  EXPECT_EQ(ds.FieldByName("NAME")->AsString(), "KING");  // the next key
  // With no active tag every key operation raises the same error before it reads its arguments.
  ds.SETINDEXNAME("");
  EXPECT_EQ(error_of([&] { ds.FIND("X", false, false); }),
            "No index is assigned for Find operation");
  EXPECT_EQ(error_of([&] { ds.FINDKEY({Variant("X")}); }),
            "No index is assigned for Find operation");
  EXPECT_EQ(error_of([&] { ds.GOTOKEY(); }), "No index is assigned for Find operation");
}

// A failed FIND on a table with no records moves nothing, so no AfterScroll is fired.
TEST_F(DatasetKeysTest, FindOnAnEmptyTableRaisesNoScroll) {
  make("empty.dbf", {"NAME,C,10,0"}, {});
  {
    TMorvaneDataSet ds;
    open(ds, "empty.dbf");
    ds.INDEXON("en.ndx", "", "NAME", "", ZKsetIndexUnique::Duplicates, ZKsetSortStatus::Ascending);
  }
  TMorvaneDataSet ds;
  prepare(ds, "empty.dbf");
  TStringList files;
  files.Add("en.ndx");
  ds.SETINDEXLIST(files);
  ds.SETINDEXNAME("EN");
  open(ds, "empty.dbf");
  int scrolls = 0;
  ds.AfterScroll = [&](TDataSet*) { ++scrolls; };
  EXPECT_FALSE(ds.FIND("A", false, false));
  EXPECT_EQ(scrolls, 0);
}

TEST_F(DatasetKeysTest, FindKeyAndTheKeyBuffer) {
  make_people();
  TMorvaneDataSet ds;
  open_people(ds);
  int scrolls = 0;
  ds.AfterScroll = [&](TDataSet*) { ++scrolls; };
  // Record 3 is BROWN; the counter is cleared after the move so only the FINDKEY calls are
  // counted.
  ds.SetRecNo(3);
  scrolls = 0;
  // No key matches ZED: the dataset stays on record 3, yet one AfterScroll is still fired.
  EXPECT_FALSE(ds.FINDKEY({Variant("ZED")}));
  EXPECT_EQ(ds.RecNo(), 3);
  EXPECT_EQ(scrolls, 1);
  scrolls = 0;
  // JAMES is physical record 4.
  EXPECT_TRUE(ds.FINDKEY({Variant("JAMES")}));
  EXPECT_EQ(ds.RecNo(), 4);
  EXPECT_EQ(scrolls, 1);
  // The NAMES tag has one key field, so a second key value reaches index 1 of a one-entry list and
  // raises.
  EXPECT_EQ(error_of([&] {
              ds.FINDKEY({Variant("A"), Variant("B")});
            }),
            "List index out of bounds (1)");
  ds.Close();

  // A new dataset has no key buffer until SETKEY makes one, so GOTOKEY first raises.
  TMorvaneDataSet fresh;
  open_people(fresh);
  EXPECT_EQ(error_of([&] { fresh.GOTOKEY(); }), "No index key has been created");
  fresh.SETKEY();
  EXPECT_EQ(fresh.State(), dsSetKey);
  // In dsSetKey state only the fields of the active tag take values; AGE is not part of the NAMES
  // key.
  fresh.FieldByName("NAME")->SetAsString("KING");
  EXPECT_EQ(error_of([&] { fresh.FieldByName("AGE")->SetAsInteger(1); }),
            "Field is not indexed and cannot be modified");
  // GOTOKEY looks up the buffered KING, lands on it and leaves the key state.
  EXPECT_TRUE(fresh.GOTOKEY());
  EXPECT_EQ(fresh.State(), dsBrowse);
  EXPECT_EQ(fresh.FieldByName("NAME")->AsString(), "KING");
  // EDITKEY reopens the existing buffer; GOTONEAREST then lands on the first key not below JB,
  // which is JONES because JAMES < JB < JONES.
  fresh.EDITKEY();
  fresh.FieldByName("NAME")->SetAsString("JB");
  fresh.GOTONEAREST();
  EXPECT_EQ(fresh.FieldByName("NAME")->AsString(), "JONES");
}

TEST_F(DatasetKeysTest, RangesOnTheActiveTag) {
  make_people();
  TMorvaneDataSet ds;
  open_people(ds);
  // Bounds are compared with the whole key, so JAMES sorts after the bare upper bound J and is
  // left out.
  ds.SETRANGE("B", "J");
  EXPECT_EQ(names(ds), (std::vector<std::string>{"BROWN"}));  // JAMES only begins with J
  // With the three flags set, the upper bound J also admits keys that start with J.
  ds.SETRANGEEX("B", "J", true, true, true);
  EXPECT_EQ(names(ds), (std::vector<std::string>{"BROWN", "JAMES", "JONES"}));
  // Empty bounds take the range off again.
  ds.SETRANGE("", "");
  EXPECT_EQ(names(ds).size(), 6u);
  // Bounds longer than 255 characters are taken whole.
  ds.SETRANGE(std::string(300, 'B'), std::string(300, 'K'));
  // ADAMS sorts before BBB…, KING before KKK… (I < K) and SMITH after it, so four names remain.
  EXPECT_EQ(names(ds), (std::vector<std::string>{"BROWN", "JAMES", "JONES", "KING"}));
}

TEST_F(DatasetKeysTest, IndexListsDefinitionsAndErrors) {
  make_people();
  {
    TMorvaneDataSet ds;
    open(ds, "people.dbf");
    ds.INDEXON("upper.ndx", "", "UPPER(NAME)", "", ZKsetIndexUnique::Duplicates,
               ZKsetSortStatus::Ascending);
    ds.INDEXON("both.ndx", "", "NAME + STR(AGE,3)", "", ZKsetIndexUnique::Duplicates,
               ZKsetSortStatus::Ascending);
    ds.INDEXON("A,B.ndx", "", "NAME", "", ZKsetIndexUnique::Duplicates, ZKsetSortStatus::Ascending);
  }
  TMorvaneDataSet ds;
  open(ds, "people.dbf");
  // The list text is split at commas and semicolons outside quotes: the leading empty entry is
  // dropped, the quoted entry keeps its comma, and AGES selects the second file.
  ds.INDEX(", \"A,B.ndx\";ages", "AGES");
  ASSERT_EQ(ds.GETINDEXLIST().Count(), 2);
  EXPECT_EQ(ds.GETINDEXLIST()[0], "A,B.ndx");
  EXPECT_EQ(ds.INDEXCOUNT(), 2);
  EXPECT_EQ(ds.INDEXCURRENTORDER(), 2);
  EXPECT_EQ(ds.INDEXCURRENT(), "ages");  // single-tag files name the tag after the file
  EXPECT_EQ(ds.FieldByName("NAME")->AsString(), "SMITH");  // the current record is kept
  // A new list replaces the old one and the tag is cleared; IndexDefs reflects the change only
  // after Update.
  ds.INDEX("upper;both", "");
  ds.IndexDefs().Update();
  ASSERT_EQ(ds.IndexDefs().Count(), 2);
  EXPECT_EQ(ds.IndexDefs()[0]->Fields(), "UPPER(NAME)");
  EXPECT_TRUE(ds.IndexDefs()[0]->Options().contains(ixExpression));
  EXPECT_EQ(ds.INDEXEXPRESSION(2), "NAME + STR(AGE,3)");
  // 13 is the 10 characters of NAME plus the 3 of STR(AGE,3).
  EXPECT_EQ(ds.INDEXKEYLENGTH(2), 13);
  // Only two files are open, so order 3 has no tag; for it the tag name is empty and ascending is
  // reported.
  EXPECT_EQ(ds.INDEXTAGNAME(3), "");
  EXPECT_TRUE(ds.INDEXASCENDING(3));

  TStringList missing;
  missing.Add("nosuch.ndx");
  // An unknown file raises with its full path in the message.
  EXPECT_EQ(error_of([&] { ds.SETINDEXLIST(missing); }),
            "Cannot find file " + dir_.path() + "/nosuch.ndx");
  TStringList twice;
  twice.Add("names");
  twice.Add("names.ndx");
  // names and names.ndx resolve to the same file, so the second entry is refused; the dataset
  // stays open either way.
  EXPECT_EQ(error_of([&] { ds.SETINDEXLIST(twice); }),
            "Index file " + dir_.path() + "/names.ndx already open");
  EXPECT_TRUE(ds.Active());

  // A tag no open file has leaves IndexName as it was, and later opens work.
  ds.INDEX("names", "NAMES");
  EXPECT_EQ(error_of([&] { ds.SETINDEXNAME("NOPE"); }), "Cannot find index tag NOPE");
  EXPECT_EQ(ds.GETINDEXNAME(), "NAMES");
  // The tag chosen before Close is selected again on Open.
  ds.Close();
  ds.Open();
  EXPECT_EQ(ds.INDEXCURRENT(), "names");
  ds.Close();
  TStringList tags;
  // The tag list is still available once the dataset is closed.
  ds.GETINDEXTAGLIST(tags);
  ASSERT_EQ(tags.Count(), 1);
  EXPECT_EQ(tags[0], "names");
  EXPECT_FALSE(ds.Active());
}

TEST_F(DatasetKeysTest, IndexOnReopensTheListedFilesAndKeepsThemCurrent) {
  make("people.dbf", {"NAME,C,10,0", "AGE,N,3,0"}, {{"SMITH", 42}, {"JONES", 25}});
  {
    TMorvaneDataSet ds;
    open(ds, "people.dbf");
    ds.INDEXON("names.ndx", "", "NAME", "", ZKsetIndexUnique::Duplicates,
               ZKsetSortStatus::Ascending);
  }
  TMorvaneDataSet ds;
  prepare(ds, "people.dbf");
  TStringList files;
  files.Add("names.ndx");
  ds.SETINDEXLIST(files);
  open(ds, "people.dbf");
  int status_calls = 0;
  std::string busy;
  ds.OnStatus = [&](TMorvaneDataSet* d, int32_t, int32_t, int32_t) {
    ++status_calls;
    // Only the first status report tries to move; while the index is being built the move raises
    // the busy message, which is kept for the check below.
    if (busy.empty()) busy = error_of([&] { d->Next(); });
  };
  ds.INDEXON("ages.ndx", "", "AGE", "", ZKsetIndexUnique::Duplicates, ZKsetSortStatus::Ascending);
  EXPECT_EQ(busy, "Table is busy building an index");
  // The new file becomes the active order while the list keeps its single entry; the dataset moves
  // to JONES, lowest by AGE with 25.
  EXPECT_EQ(ds.INDEXCURRENT(), "ages");
  EXPECT_EQ(ds.GETINDEXLIST().Count(), 1);
  EXPECT_EQ(ds.FieldByName("NAME")->AsString(), "JONES");  // first of the new order
  ds.OnStatus = nullptr;
  ds.AppendRecord({"ADAMS", 70});
  // Under the AGES tag the first record is JONES (25), so the edit below renames JONES to ZORN.
  ds.First();
  ds.Edit();
  ds.FieldByName("NAME")->SetAsString("ZORN");
  ds.Post();
  // Both files hold every key.
  ds.SETINDEXNAME("NAMES");
  EXPECT_EQ(names(ds), (std::vector<std::string>{"ADAMS", "SMITH", "ZORN"}));
  ds.SETINDEXNAME("AGES");
  // By AGE: ZORN 25, SMITH 42, ADAMS 70.
  EXPECT_EQ(names(ds), (std::vector<std::string>{"ZORN", "SMITH", "ADAMS"}));
  // A failed build leaves the dataset on its first record.
  EXPECT_NE(error_of([&] {
              // NOSUCHFIELD is not a field of the table, so the build raises.
              ds.INDEXON("bad.ndx", "", "NOSUCHFIELD", "", ZKsetIndexUnique::Duplicates,
                         ZKsetSortStatus::Ascending);
            }),
            "(no error)");
  EXPECT_EQ(ds.Activity(), TzkDBFActivity::aNormal);
  EXPECT_FALSE(ds.Eof());
  ds.Close();
  if (tabletest::have("perl -MXBase -e 1")) {
    int status = 0;
    // Independent check with Perl XBase, run only when it is installed: for each file it prints
    // every key, trailing blanks stripped, with its record number, in key order.
    std::string out = tabletest::run(
        "cd " + dir_.path() +
            " && perl -MXBase::Index -e 'for $f (\"names.ndx\",\"ages.ndx\") { $i = "
            "XBase::Index->new($f) or die; $i->prepare_select; while (($k,$r) = $i->fetch) "
            "{ $k =~ s/\\s+$//; print \"$k:$r \" } print \"\\n\" }'",
        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "ADAMS:3 SMITH:1 ZORN:2 \n25:2 42:1 70:3 \n");
  }
}

// Orders are indexed by STR(CUSTNO,4), so a detail filtered on the master's CUSTNO shows one
// customer's orders in physical order among equal keys.
TEST_F(DatasetKeysTest, MasterDetailFollowsTheMaster) {
  make("cust.dbf", {"CUSTNO,N,4,0", "NAME,C,10,0"}, {{1, "ACME"}, {2, "BOLT"}, {3, "CRANE"}});
  make("orders.dbf", {"CUSTNO,N,4,0", "ITEM,C,8,0", "Q,N,3,0"},
       {{2, "NUT", 1}, {1, "BOLT", 2}, {2, "SCREW", 3}, {3, "PIN", 4}, {1, "WASHER", 5}});
  {
    TMorvaneDataSet ds;
    open(ds, "orders.dbf");
    ds.INDEXON("ocust.ndx", "", "STR(CUSTNO,4)", "", ZKsetIndexUnique::Duplicates,
               ZKsetSortStatus::Ascending);
  }
  TMorvaneDataSet master;
  open(master, "cust.dbf");
  TDataSource source;
  source.SetDataSet(&master);
  TMorvaneDataSet detail;
  prepare(detail, "orders.dbf");
  TStringList files;
  files.Add("ocust.ndx");
  detail.SETINDEXLIST(files);
  detail.SETINDEXNAME("OCUST");
  // Fields, source and tag are all set before Open, so the link holds from the first read.
  detail.SETMASTERFIELDS("CUSTNO");
  detail.SETDATASOURCE(&source);
  open(detail, "orders.dbf");
  auto items = [&]() {
    std::vector<std::string> out;
    for (detail.First(); !detail.Eof(); detail.Next())
      out.push_back(detail.FieldByName("ITEM")->AsString());
    return out;
  };
  // Opened while the master stands on ACME: in range at once.
  EXPECT_EQ(items(), (std::vector<std::string>{"BOLT", "WASHER"}));
  master.Next();
  EXPECT_EQ(items(), (std::vector<std::string>{"NUT", "SCREW"}));
  master.Last();
  EXPECT_EQ(items(), (std::vector<std::string>{"PIN"}));
  master.First();
  EXPECT_EQ(items(), (std::vector<std::string>{"BOLT", "WASHER"}));
  master.Append();  // inserting: the detail keeps its range
  EXPECT_EQ(items(), (std::vector<std::string>{"BOLT", "WASHER"}));
  master.Cancel();
  master.Close();  // the range opens
  EXPECT_EQ(items().size(), 5u);
}

// Each relation error is raised by Open, and the detail stays closed.
TEST_F(DatasetKeysTest, MasterDetailRelationErrors) {
  make("cust.dbf", {"CUSTNO,N,4,0", "K,C,1,0"}, {{1, "A"}});
  make("orders.dbf", {"CUSTNO,N,4,0", "K,C,1,0"}, {{1, "A"}, {1, "B"}});
  {
    TMorvaneDataSet ds;
    open(ds, "orders.dbf");
    ds.INDEXON("ocust.ndx", "", "STR(CUSTNO,4)", "", ZKsetIndexUnique::Duplicates,
               ZKsetSortStatus::Ascending);
    ds.INDEXON("okey.ndx", "", "K", "", ZKsetIndexUnique::Duplicates, ZKsetSortStatus::Ascending);
  }
  TMorvaneDataSet master;
  open(master, "cust.dbf");
  TDataSource source;
  source.SetDataSet(&master);
  TMorvaneDataSet detail;
  detail.SETMASTERFIELDS("CUSTNO");
  detail.SETDATASOURCE(&source);
  EXPECT_EQ(error_of([&] { open(detail, "orders.dbf"); }),
            "Master/Detail relation failed, no index open for orders.dbf");
  TStringList files;
  files.Add("ocust.ndx");
  files.Add("okey.ndx");
  detail.SETINDEXLIST(files);
  detail.SETINDEXNAME("OCUST");
  // Two master fields against a one-field tag raise the mismatch error.
  detail.SETMASTERFIELDS("CUSTNO;K");
  EXPECT_EQ(error_of([&] { open(detail, "orders.dbf"); }),
            "Master/Detail relation failed, field missmatch for orders.dbf");
  // A last master field name of one character is taken too.
  detail.SETINDEXNAME("OKEY");
  detail.SETMASTERFIELDS("K");
  open(detail, "orders.dbf");
  // RecordCount still counts both records of the table, while the walk sees only the one whose K
  // matches the master's A.
  EXPECT_EQ(detail.RecordCount(), 2);
  int n = 0;
  for (detail.First(); !detail.Eof(); detail.Next()) ++n;
  EXPECT_EQ(n, 1);
  // A link that leads back is refused.
  TDataSource from_detail;
  from_detail.SetDataSet(&detail);
  // detail already follows master, so making master follow detail would close a loop.
  EXPECT_EQ(error_of([&] { master.SETDATASOURCE(&from_detail); }),
            "Circular datalinks are not allowed");
}

}  // namespace

namespace {

// Masters AB, CD, EF (EF without detail records) and their detail lines; the detail
// tags custitem and custqty have more key fields than the master gives, cust has its one.
class DatasetDetailTest : public DatasetKeysTest {
 protected:
  // Every test starts with the same two tables; lines.dbf is given three single-tag NDX files
  // built while the table is open without a list.
  void SetUp() override {
    make("masters.dbf", {"CUST,C,4,0", "NAME,C,10,0"},
         {{"AB", "ACME"}, {"CD", "BOLT"}, {"EF", "CRANE"}});
    make("lines.dbf", {"CUST,C,4,0", "ITEM,C,6,0", "QTY,N,3,0", "TXT,C,10,0"},
         {{"AB", "X1", 7, "red"},
          {"CD", "X2", 3, "blue"},
          {"AB", "X3", 12, "green"},
          {"CD", "X1", 5, "red"},
          {"AB", "X0", 9, "blue"}});
    TMorvaneDataSet ds;
    open(ds, "lines.dbf");
    ds.INDEXON("custitem.ndx", "", "CUST+ITEM", "", ZKsetIndexUnique::Duplicates,
               ZKsetSortStatus::Ascending);
    ds.INDEXON("custqty.ndx", "", "CUST + STR(QTY,3)", "", ZKsetIndexUnique::Duplicates,
               ZKsetSortStatus::Ascending);
    ds.INDEXON("cust.ndx", "", "CUST", "", ZKsetIndexUnique::Duplicates,
               ZKsetSortStatus::Ascending);
  }
  // A master open on its first record (AB) and a detail on TAG linked to it by CUST;
  // the detail goes first when they are freed.
  struct Linked {
    TMorvaneDataSet master;
    TDataSource source;
    TMorvaneDataSet detail;
  };
  // Opens the master on its first record and the detail on all three index files under TAG, linked
  // by CUST; exact is passed to SetEXACTDETAIL before Open.
  std::unique_ptr<Linked> link(const std::string& tag, bool exact = false) {
    auto l = std::make_unique<Linked>();
    open(l->master, "masters.dbf");
    l->source.SetDataSet(&l->master);
    prepare(l->detail, "lines.dbf");
    TStringList files;
    files.Add("custitem.ndx");
    files.Add("custqty.ndx");
    files.Add("cust.ndx");
    l->detail.SETINDEXLIST(files);
    l->detail.SETINDEXNAME(tag);
    l->detail.SETMASTERFIELDS("CUST");
    l->detail.SETDATASOURCE(&l->source);
    l->detail.SetEXACTDETAIL(exact);
    open(l->detail, "lines.dbf");
    return l;
  }
  // Physical record numbers in the order the dataset shows them.
  static std::vector<int32_t> view(TMorvaneDataSet& ds) {
    std::vector<int32_t> out;
    for (ds.First(); !ds.Eof(); ds.Next()) out.push_back(ds.RecNo());
    return out;
  }
  // The detail records of master CUST by a scan of the table, in the order of KEY.
  std::vector<int32_t> scan(const std::string& cust, const std::string& key_field) {
    TMorvaneDataSet all;
    open(all, "lines.dbf");
    std::vector<std::pair<std::string, int32_t>> hits;
    for (all.First(); !all.Eof(); all.Next()) {
      if (all.FieldByName("CUST")->AsString() != cust) continue;
      // QTY is formatted as %3d to mirror STR(QTY,3): 7 becomes "  7" and sorts before " 12", as
      // in the index.
      std::string k = key_field == "QTY"
                          ? Format("%3d", static_cast<int>(all.FieldByName("QTY")->AsInteger()))
                          : all.FieldByName(key_field)->AsString();
      hits.emplace_back(k, all.RecNo());
    }
    // stable_sort keeps physical order among equal keys.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<int32_t> out;
    for (const auto& h : hits) out.push_back(h.second);
    return out;
  }
};

TEST_F(DatasetDetailTest, ATagOfMoreKeyFieldsShowsTheRecordsOfTheMastersFields) {
  struct Case {
    const char* tag;
    const char* key_field;
    bool exact;
  };
  // Two tags carry a second key field after CUST; the master gives only CUST, so the detail must
  // show every record for that CUST regardless of the second field.
  const Case cases[] = {
      {"CUSTITEM", "ITEM", false}, {"CUSTITEM", "ITEM", true}, {"CUSTQTY", "QTY", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + (c.exact ? " exact" : ""));
    std::map<std::string, std::vector<int32_t>> scanned;
    // Expected views are computed before the link opens.
    for (const char* cust : {"AB", "CD", "EF"}) scanned[cust] = scan(cust, c.key_field);
    auto l = link(c.tag, c.exact);
    TMorvaneDataSet& master = l->master;
    TMorvaneDataSet& detail = l->detail;
    // Opened while the master stands on AB, then after every master move.
    EXPECT_EQ(view(detail), scanned["AB"]);
    for (master.First(); !master.Eof(); master.Next()) {
      const std::string cust = master.FieldByName("CUST")->AsString();
      SCOPED_TRACE(cust);
      EXPECT_EQ(view(detail), scanned[cust]);
    }
  }
  // AB's lines sorted by ITEM: X0 is record 5, X1 record 1, X3 record 3.
  EXPECT_EQ(scan("AB", "ITEM"), (std::vector<int32_t>{5, 1, 3}));
  EXPECT_TRUE(scan("EF", "ITEM").empty());
}

TEST_F(DatasetDetailTest, ADetailRecordOfTheMasterCanBeDeleted) {
  auto l = link("CUSTITEM");
  TMorvaneDataSet& detail = l->detail;
  detail.First();
  EXPECT_EQ(detail.RecNo(), 5);
  // Deleting the first AB line (X0, record 5) leaves X1 and X3; CD then shows X1 (record 4) before
  // X2 (record 2).
  detail.Delete();
  EXPECT_EQ(view(detail), (std::vector<int32_t>{1, 3}));
  l->master.Next();
  EXPECT_EQ(view(detail), (std::vector<int32_t>{4, 2}));
}

TEST_F(DatasetDetailTest, SearchKeepsToTheRecordsTheDetailShows) {
  auto l = link("CUST");
  TMorvaneDataSet& detail = l->detail;
  // What a search must find: the first record after FROM, in record-number order (the
  // search sets the tag aside), that the view shows and that holds the text.
  auto expected = [&](const std::string& text, int32_t from) {
    // Takes the records the view shows, sorts them by number and returns the first one past FROM
    // in which any field holds the text regardless of case; it moves the detail while doing so.
    std::vector<int32_t> shown = view(detail);
    std::sort(shown.begin(), shown.end());
    for (int32_t n : shown) {
      if (n <= from) continue;
      detail.SetRecNo(n);
      for (int i = 0; i < detail.FieldCount(); ++i)
        if (Text::UpperCase(detail.Fields(i)->AsString()).find(Text::UpperCase(text)) !=
            std::string::npos)
          return n;
    }
    return 0;
  };
  struct Case {
    const char* text;
    int32_t from;
  };
  const Case cases[] = {{"blue", 0}, {"red", 0}, {"red", 1},    {"green", 0},
                        {"X2", 0},   {"X1", 1},  {"nowhere", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " after " + std::to_string(c.from));
    const int32_t want = expected(c.text, c.from);
    // The expected lambda moved the detail, so each search starts again from record 3.
    detail.SetRecNo(3);
    uint16_t fnum = 0;
    int32_t from = c.from;
    // from goes in as the record to search after and comes back as the record found.
    const uint16_t r = detail.SEARCHDBF(c.text, fnum, from, 0);
    if (want == 0) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(from, c.from);
      EXPECT_EQ(detail.RecNo(), 3);  // the dataset has not moved
    } else {
      EXPECT_GT(r, 0);
      EXPECT_EQ(from, want);
      EXPECT_EQ(detail.RecNo(), want);  // on the record reported
    }
  }
  // Blue is in records 2 and 5, but record 2 belongs to CD, so the AB view finds 5.
  EXPECT_EQ(expected("blue", 0), 5);  // record 2 holds it too, for another master
}

}  // namespace
