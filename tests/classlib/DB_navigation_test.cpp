// Navigation, bookmarks, resync and the closed-dataset checks of TDataSet, driven
// through the in-memory test dataset.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "classlib/DB.h"
#include "tests/classlib/MemDataSet.h"

namespace {

// Rows P1 to Pn with AGE 10 times i. A count of 0 gives an open but empty dataset.
void people(TMemDataSet& ds, int rows) {
  ds.add_column("NAME", ftString, 10);
  ds.add_column("AGE", ftInteger);
  for (int i = 1; i <= rows; ++i) ds.add_row({"P" + std::to_string(i), i * 10});
}

std::string name_of(TDataSet& ds) {
  // Returns "-" for an empty dataset, so steps on it can be checked without reading a field.
  return ds.IsEmpty() ? "-" : ds.FieldByName("NAME")->AsString();
}

// One step of a walk and the position it must leave: current name, Bof, Eof, RecNo.
struct Step {
  const char* op;
  const char* name;
  // The Bof and Eof flags expected after the op.
  bool bof, eof;
  int recno;
};

// The op is matched by name, and an unknown name moves nothing. The position is checked after
// every step.
void walk(TMemDataSet& ds, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    const std::string op = s.op;
    if (op == "first")
      ds.First();
    else if (op == "last")
      ds.Last();
    else if (op == "next")
      ds.Next();
    else if (op == "prior")
      ds.Prior();
    else if (op == "open")
      ds.Open();
    // The trace is set after the op, so any failed check reports which step it came from.
    SCOPED_TRACE(op);
    EXPECT_EQ(name_of(ds), s.name);
    EXPECT_EQ(ds.Bof(), s.bof);
    EXPECT_EQ(ds.Eof(), s.eof);
    EXPECT_EQ(ds.RecNo(), s.recno);
  }
}

}  // namespace

TEST(DataSetNavigation, EmptyDataSet) {
  TMemDataSet ds;
  people(ds, 0);
  // With no rows, Bof and Eof are both true after every move and RecNo is 0.
  walk(ds, {{"open", "-", true, true, 0},
            {"next", "-", true, true, 0},
            {"prior", "-", true, true, 0},
            {"last", "-", true, true, 0},
            {"first", "-", true, true, 0}});
  EXPECT_TRUE(ds.IsEmpty());
  EXPECT_EQ(ds.RecordCount(), 0);
  // Fields of an empty dataset read as null, "" and 0 instead of raising.
  EXPECT_TRUE(ds.FieldByName("NAME")->IsNull());
  EXPECT_EQ(ds.FieldByName("NAME")->AsString(), "");
  EXPECT_EQ(ds.FieldByName("AGE")->AsInteger(), 0);
}

TEST(DataSetNavigation, OneRecord) {
  TMemDataSet ds;
  people(ds, 1);
  // With a single record, Next sets Eof without moving and Prior clears it. Last sets neither
  // flag.
  walk(ds, {{"open", "P1", true, false, 1},
            {"next", "P1", false, true, 1},
            {"next", "P1", false, true, 1},
            {"prior", "P1", true, false, 1},
            {"last", "P1", false, false, 1},
            {"next", "P1", false, true, 1},
            {"first", "P1", true, false, 1}});
}

TEST(DataSetNavigation, ManyRecords) {
  TMemDataSet ds;
  people(ds, 3);
  walk(ds, {{"open", "P1", true, false, 1},
            {"prior", "P1", true, false, 1},
            {"next", "P2", false, false, 2},
            {"next", "P3", false, false, 3},
            {"next", "P3", false, true, 3},
            {"prior", "P2", false, false, 2},
            {"last", "P3", false, false, 3},
            {"next", "P3", false, true, 3},
            {"last", "P3", false, false, 3},
            {"prior", "P2", false, false, 2},
            {"prior", "P1", false, false, 1},
            {"prior", "P1", true, false, 1},
            {"first", "P1", true, false, 1}});
  EXPECT_EQ(ds.RecordCount(), 3);
  // MoveBy returns the distance actually moved: from P1, five steps stop after two at P3 with Eof
  // set, and -1 then reaches P2.
  EXPECT_EQ(ds.MoveBy(5), 2);
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(ds.MoveBy(-1), -1);
  EXPECT_EQ(name_of(ds), "P2");
}

TEST(DataSetNavigation, RecNoMovesToARecord) {
  TMemDataSet ds;
  people(ds, 4);
  ds.Open();
  int scrolls = 0;
  ds.AfterScroll = [&](TDataSet*) { ++scrolls; };
  ds.Last();
  ds.Next();
  ASSERT_TRUE(ds.Eof());
  // SetRecNo clears Eof set by the earlier Next.
  ds.SetRecNo(2);
  EXPECT_EQ(name_of(ds), "P2");
  EXPECT_FALSE(ds.Eof());
  ds.Next();
  EXPECT_EQ(name_of(ds), "P3");
  // The four scrolls come from Last, from the Next at the end, from SetRecNo and from the final
  // Next.
  EXPECT_EQ(scrolls, 4);
  try {
    ds.SetRecNo(9);
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Record not found");
  }
}

TEST(DataSetNavigation, ScrollEventsAroundEveryMove) {
  TMemDataSet ds;
  people(ds, 2);
  std::string log;
  ds.BeforeScroll = [&](TDataSet*) { log += "B"; };
  ds.AfterScroll = [&](TDataSet* d) { log += "A" + name_of(*d) + " "; };
  ds.AfterOpen = [&](TDataSet*) { log += "open "; };
  ds.Open();
  ds.Next();
  ds.Next();  // at the end: the events run, nothing moves
  ds.Last();
  // Open sends AfterOpen and then AfterScroll without BeforeScroll. Every later move, including
  // Last on the current record, sends a BeforeScroll and AfterScroll pair.
  EXPECT_EQ(log, "open AP1 BAP2 BAP2 BAP2 ");
}

TEST(DataSetNavigation, ClosedDataSetRefusesOperations) {
  TMemDataSet ds;
  people(ds, 2);
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"First", [&] { ds.First(); }},
      {"Last", [&] { ds.Last(); }},
      {"Next", [&] { ds.Next(); }},
      {"Prior", [&] { ds.Prior(); }},
      {"MoveBy", [&] { ds.MoveBy(2); }},
      {"RecNo", [&] { (void)ds.RecNo(); }},
      {"SetRecNo", [&] { ds.SetRecNo(1); }},
      {"RecordCount", [&] { (void)ds.RecordCount(); }},
      {"Edit", [&] { ds.Edit(); }},
      {"Append", [&] { ds.Append(); }},
      {"Insert", [&] { ds.Insert(); }},
      {"Post", [&] { ds.Post(); }},
      {"Delete", [&] { ds.Delete(); }},
      {"Refresh", [&] { ds.Refresh(); }},
      {"Resync", [&] { ds.Resync({}); }},
      {"CheckBrowseMode", [&] { ds.CheckBrowseMode(); }},
      {"Locate", [&] { ds.Locate("NAME", DB::Value("P1"), {}); }},
      {"Lookup", [&] { ds.Lookup("NAME", {"P1"}, "AGE"); }},
      {"GotoBookmark", [&] { ds.GotoBookmark(TBookmark(4, '\0')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.run();
      // ADD_FAILURE is used so the loop goes on to check the remaining operations.
      ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) {
      EXPECT_STREQ(e.what(), "Cannot perform this operation on a closed dataset");
    }
  }
  // Reads of a closed dataset are not errors: no value.
  EXPECT_TRUE(ds.Bof());
  EXPECT_TRUE(ds.Eof());
  // Bof and Eof are plain reads and report true on a closed dataset.
  EXPECT_EQ(ds.FieldCount(), 0);  // default fields exist only while open
}

TEST(DataSetNavigation, FieldsExistWhileOpenAndByNameIgnoringCase) {
  TMemDataSet ds;
  people(ds, 1);
  ds.Open();
  ASSERT_EQ(ds.FieldCount(), 2);
  EXPECT_EQ(ds.Fields(1)->FieldName(), "AGE");
  EXPECT_EQ(ds.Fields()[0]->FieldNo(), 1);
  // FindField ignores case and returns null for a missing name, whereas FieldByName raises.
  EXPECT_EQ(ds.FindField("age"), ds.Fields(1));
  EXPECT_EQ(ds.FindField("Name"), ds.Fields(0));
  EXPECT_EQ(ds.FindField("missing"), nullptr);
  try {
    ds.FieldByName("missing");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Field 'missing' not found");
  }
  ds.Close();
  // Fields disappear on Close and are created again on the next Open.
  EXPECT_EQ(ds.FieldCount(), 0);
  ds.Open();
  EXPECT_EQ(ds.FieldCount(), 2);
  EXPECT_EQ(ds.Fields(0)->AsString(), "P1");
}

TEST(DataSetNavigation, Bookmarks) {
  TMemDataSet ds;
  people(ds, 4);
  ds.Open();
  ds.Next();
  const TBookmark b2 = ds.GetBookmark();
  ASSERT_EQ(b2.size(), 4u);
  ds.Last();
  const TBookmark b4 = ds.GetBookmark();
  ds.GotoBookmark(b2);
  EXPECT_EQ(name_of(ds), "P2");
  EXPECT_FALSE(ds.Eof());
  EXPECT_TRUE(ds.BookmarkValid(b2));
  EXPECT_EQ(ds.CompareBookmarks(b2, b2), 0);
  // An empty bookmark orders before any other bookmark and is equal to another empty one.
  EXPECT_EQ(ds.CompareBookmarks(TBookmark(), b2), -1);
  EXPECT_EQ(ds.CompareBookmarks(b2, TBookmark()), 1);
  EXPECT_EQ(ds.CompareBookmarks(TBookmark(), TBookmark()), 0);
  // A bookmark survives a delete before it and dies with its own record.
  ds.First();
  ds.Delete();
  // Deleting P1 leaves b4 valid.
  ds.GotoBookmark(b4);
  EXPECT_EQ(name_of(ds), "P4");
  ds.GotoBookmark(b2);
  // Deleting P2 itself invalidates b2, so going to it raises.
  ds.Delete();
  EXPECT_FALSE(ds.BookmarkValid(b2));
  try {
    ds.GotoBookmark(b2);
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Record not found");
  }
  ds.Append();
  EXPECT_TRUE(ds.GetBookmark().empty());  // a record being inserted has none yet
  ds.Cancel();
}

TEST(DataSetNavigation, ExactResyncOfAVanishedRecordFails) {
  TMemDataSet ds;
  people(ds, 3);
  bool hide_p2 = false;
  // The handler reads hide_p2 each time it runs, so flipping the flag changes the view without
  // touching the stored data.
  ds.OnFilterRecord = [&](TDataSet* d, bool& accept) {
    accept = !(hide_p2 && d->FieldByName("NAME")->AsString() == "P2");
  };
  ds.SetFiltered(true);
  ds.Open();
  ds.Next();
  ASSERT_EQ(name_of(ds), "P2");
  hide_p2 = true;  // another writer changed the record: it no longer belongs to the view
  try {
    // With rmExact, Resync raises when the current record no longer passes the filter.
    ds.Resync({rmExact, rmCenter});
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Record not found");
  }
  EXPECT_EQ(name_of(ds), "P2");  // the buffer still holds the old image
  ds.Resync({});                 // a loose resync settles on the next record
  EXPECT_EQ(name_of(ds), "P3");
}

TEST(DataSetNavigation, RefreshRereadsTheCurrentRecord) {
  TMemDataSet ds;
  people(ds, 2);
  ds.Open();
  // Changes the stored row underneath the open dataset; the current record keeps the value 10
  // until Refresh reads the row again.
  ds.set_cell(0, "AGE", 99);
  EXPECT_EQ(ds.FieldByName("AGE")->AsInteger(), 10);
  ds.Refresh();
  EXPECT_EQ(ds.FieldByName("AGE")->AsInteger(), 99);
}
