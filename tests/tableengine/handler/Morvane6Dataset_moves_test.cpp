// The dataset's position and end flags after every move, in natural order, under a
// filter, under a tag and under both: one table of moves run on each view.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../TableEngineTestSupport.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/handler/Morvane6Dataset.h"

namespace {

using tabletest::ScratchDir;

// One move and where it must leave the dataset: the record at position AT of the view
// (0 the first, -1 the last), and the two end flags.
struct Move {
  // Label passed to SCOPED_TRACE, so a failing row names the move that left the dataset in the
  // wrong place.
  const char* what;
  // Takes the view's record order, so rows that need record numbers (SetRecNo targets, expected
  // MoveBy counts) derive them from whichever view is being run.
  std::function<void(TMorvaneDataSet&, const std::vector<int32_t>&)> run;
  int at;
  bool bof, eof;
};

// Negative positions count back from the end: for the filter view {1, 3, 4}, at -2 gives index 1
// and record 3. The table only uses positions -2 to 2, and every view has at least three records.
int32_t nth(const std::vector<int32_t>& order, int at) {
  return order[static_cast<size_t>(at < 0 ? static_cast<int>(order.size()) + at : at)];
}

// The rows run in sequence on one open dataset, so each row's expected position depends on where
// the row before left it. Reordering or inserting rows changes every expectation after them.
const std::vector<Move>& moves() {
  using V = const std::vector<int32_t>&;
  // Built once on first call and shared by every view. In "MoveBy past the end" the start is the
  // third record, so a view of n records moves n-3: 2 for five records, 0 for three. "MoveBy back"
  // starts from the last record and returns 1-n, which is -4 for five records.
  static const std::vector<Move> table = {
      {"open", [](TMorvaneDataSet&, V) {}, 0, true, false},
      {"Prior past the first", [](TMorvaneDataSet& ds, V) { ds.Prior(); }, 0, true, false},
      {"Next", [](TMorvaneDataSet& ds, V) { ds.Next(); }, 1, false, false},
      {"Last", [](TMorvaneDataSet& ds, V) { ds.Last(); }, -1, false, false},
      {"Next past the last", [](TMorvaneDataSet& ds, V) { ds.Next(); }, -1, false, true},
      {"Next again", [](TMorvaneDataSet& ds, V) { ds.Next(); }, -1, false, true},
      {"Prior back from the end", [](TMorvaneDataSet& ds, V) { ds.Prior(); }, -2, false, false},
      {"Last again", [](TMorvaneDataSet& ds, V) { ds.Last(); }, -1, false, false},
      {"Prior after Last", [](TMorvaneDataSet& ds, V) { ds.Prior(); }, -2, false, false},
      {"First", [](TMorvaneDataSet& ds, V) { ds.First(); }, 0, true, false},
      {"Next after First", [](TMorvaneDataSet& ds, V) { ds.Next(); }, 1, false, false},
      {"Prior to the first", [](TMorvaneDataSet& ds, V) { ds.Prior(); }, 0, false, false},
      {"Prior past it", [](TMorvaneDataSet& ds, V) { ds.Prior(); }, 0, true, false},
      {"MoveBy 2", [](TMorvaneDataSet& ds, V) { EXPECT_EQ(ds.MoveBy(2), 2); }, 2, false, false},
      {"MoveBy past the end",
       [](TMorvaneDataSet& ds, V o) { EXPECT_EQ(ds.MoveBy(10), static_cast<int>(o.size()) - 3); },
       -1, false, true},
      {"MoveBy back past the start",
       [](TMorvaneDataSet& ds, V o) { EXPECT_EQ(ds.MoveBy(-10), 1 - static_cast<int>(o.size())); },
       0, true, false},
      {"GO the second", [](TMorvaneDataSet& ds, V o) { ds.SetRecNo(nth(o, 1)); }, 1, false, false},
      {"GO the last", [](TMorvaneDataSet& ds, V o) { ds.SetRecNo(nth(o, -1)); }, -1, false, false},
      {"Next past it", [](TMorvaneDataSet& ds, V) { ds.Next(); }, -1, false, true},
      {"GO the first", [](TMorvaneDataSet& ds, V o) { ds.SetRecNo(nth(o, 0)); }, 0, false, false},
      {"Last then MoveBy 1",
       [](TMorvaneDataSet& ds, V) {
         // Last leaves Eof false on the last record. The following MoveBy(1) moves nothing and
         // returns 0, but it does set Eof while the record stays current.
         ds.Last();
         EXPECT_EQ(ds.MoveBy(1), 0);
       },
       -1, false, true},
  };
  return table;
}

// Every test opens its own dataset over the cust.dbf and names.ndx that SetUp leaves in the
// scratch directory.
class DatasetMovesTest : public ::testing::Test {
 protected:
  // Physical order SMITH 42, JONES 25, BROWN 38, BAKER 44, ADAMS 19; names.ndx on NAME.
  void SetUp() override {
    // Each schema line is name, type, length and decimals.
    const std::vector<std::string> schema = {"NAME,C,10,0", "AGE,N,3,0"};
    // The returned object is released at once, so the table file is left to the dataset opened
    // next.
    Morvane6DBF::ZKCREATEDBF2(dir_.file("cust.dbf"), '3', &schema).reset();
    TMorvaneDataSet ds;
    open(ds, "", "");
    for (const DB::Values& r : std::vector<DB::Values>{
             {"SMITH", 42}, {"JONES", 25}, {"BROWN", 38}, {"BAKER", 44}, {"ADAMS", 19}})
      ds.AppendRecord(r);
    // Builds names.ndx over the five appended records. By NAME the tag visits ADAMS 5, BAKER 4,
    // BROWN 3, JONES 2, SMITH 1, which is the {5, 4, 3, 2, 1} order of the tag view.
    ds.INDEXON("names.ndx", "", "NAME", "", ZKsetIndexUnique::Duplicates,
               ZKsetSortStatus::Ascending);
  }
  // The index file is listed only when a tag is asked for, so the natural and filter views open
  // with no index. The filter text is set before Filtered is switched on.
  void open(TMorvaneDataSet& ds, const std::string& tag, const std::string& filter) {
    ds.SETDATABASENAME(dir_.path());
    ds.SETTABLENAME("cust.dbf");
    if (!tag.empty()) {
      TStringList files;
      files.Add("names.ndx");
      ds.SETINDEXLIST(files);
      ds.SETINDEXNAME(tag);
    }
    if (!filter.empty()) {
      ds.SetFilterText(filter);
      ds.SetFiltered(true);
    }
    ds.SetExclusive(true);
    ds.Open();
  }

  ScratchDir dir_;
};

TEST_F(DatasetMovesTest, EveryMoveLeavesTheRecordAndTheEndFlagsOfTheView) {
  struct View {
    const char* what;
    std::string tag, filter;
    std::vector<int32_t> order;
  };
  // Each order lists the physical record numbers the view visits. AGE > 30 keeps 1 (42), 3 (38)
  // and 4 (44); under the tag the same records come as BAKER 4, BROWN 3, SMITH 1.
  const View views[] = {
      {"natural order", "", "", {1, 2, 3, 4, 5}},
      {"filter", "", "AGE > 30", {1, 3, 4}},
      {"tag", "NAMES", "", {5, 4, 3, 2, 1}},
      {"tag and filter", "NAMES", "AGE > 30", {4, 3, 1}},
  };
  // A fresh dataset per view, so the move table always starts from the position Open leaves.
  for (const View& v : views) {
    SCOPED_TRACE(v.what);
    TMorvaneDataSet ds;
    open(ds, v.tag, v.filter);
    for (const Move& m : moves()) {
      SCOPED_TRACE(m.what);
      m.run(ds, v.order);
      // The expected position is a physical record number, taken from the view's order at the
      // row's index.
      EXPECT_EQ(ds.RecNo(), nth(v.order, m.at));
      EXPECT_EQ(ds.Bof(), m.bof);
      EXPECT_EQ(ds.Eof(), m.eof);
    }
  }
}

// No age from 19 to 44 passes AGE > 99, so the tagged, filtered view is empty. Every move must
// leave RecNo 0 with Bof and Eof both set, and MoveBy must report 0 moved.
TEST_F(DatasetMovesTest, AnEmptyViewIsAtBothEndsAfterEveryMove) {
  TMorvaneDataSet ds;
  open(ds, "NAMES", "AGE > 99");
  const std::vector<std::pair<const char*, std::function<void()>>> empty_moves = {
      {"open", [] {}},
      {"First", [&] { ds.First(); }},
      {"Last", [&] { ds.Last(); }},
      {"Next", [&] { ds.Next(); }},
      {"Prior", [&] { ds.Prior(); }},
      {"MoveBy", [&] { EXPECT_EQ(ds.MoveBy(3), 0); }},
  };
  for (const auto& [what, run] : empty_moves) {
    SCOPED_TRACE(what);
    run();
    EXPECT_TRUE(ds.IsEmpty());
    EXPECT_EQ(ds.RecNo(), 0);
    EXPECT_TRUE(ds.Bof());
    EXPECT_TRUE(ds.Eof());
  }
}

// Position after Last must be a real record: an edit posted there stays on record 5 with Eof
// false.
TEST_F(DatasetMovesTest, TheLastRecordTakesChangesAfterLast) {
  TMorvaneDataSet ds;
  open(ds, "", "");
  ds.Last();
  ds.Edit();
  ds.FieldByName("AGE")->SetAsInteger(1);
  ds.Post();
  EXPECT_EQ(ds.RecNo(), 5);
  EXPECT_FALSE(ds.Eof());
  // Deletes record 5, which the dataset then hides because SETUSEDELETED is still off.
  ds.Delete();
  // The last visible record goes: the one before it is current, at the end.
  EXPECT_EQ(ds.RecNo(), 4);
  EXPECT_TRUE(ds.Eof());
  ds.Close();
  // Set while closed so the next Open shows deleted records. Last then reaches record 5 again, and
  // its AGE of 1 shows the edit was written before the delete.
  ds.SETUSEDELETED(true);
  ds.Open();
  ds.Last();
  EXPECT_TRUE(ds.ISDELETED());
  EXPECT_EQ(ds.FieldByName("AGE")->AsInteger(), 1);
  ds.RECALL();
  EXPECT_FALSE(ds.ISDELETED());
  EXPECT_FALSE(ds.Eof());
}

}  // namespace
