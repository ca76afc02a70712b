// Filters (the Filter text of the test dataset and OnFilterRecord) and the base's
// Locate and Lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classlib/DB.h"
#include "tests/classlib/MemDataSet.h"

namespace {

// Four rows where only bob is marked _DELETED, and Alice and alan share the prefix "Al" in
// different case. The partial-compare, case-insensitive filter cases and the locate cases depend
// on both facts.
void people(TMemDataSet& ds) {
  ds.add_column("NAME", ftString, 10);
  ds.add_column("AGE", ftInteger);
  ds.add_column("_DELETED", ftBoolean);
  ds.add_row({"Alice", 31, false});
  ds.add_row({"bob", 25, true});
  ds.add_row({"Carol", 40, false});
  ds.add_row({"alan", 19, false});
}

// Walks from First until Eof, so the list holds only records that pass the active filter. It
// leaves the dataset positioned at Eof.
std::string visible(TDataSet& ds) {
  std::string out;
  for (ds.First(); !ds.Eof(); ds.Next())
    out += (out.empty() ? "" : ",") + ds.FieldByName("NAME")->AsString();
  return out;
}

template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(DataSetFilters, FilterTexts) {
  struct Case {
    const char* filter;
    TFilterOptions options;
    const char* want;
  };
  // These cases show that dotted .AND. and .F., == and a bare NOT on a boolean field are accepted.
  // NAME = 'Al' matches by prefix: Alice always matches, alan matches only under
  // foCaseInsensitive, and foNoPartialCompare leaves no match at all.
  const std::vector<Case> cases = {
      {"", {}, "Alice,bob,Carol,alan"},
      {"AGE > 30", {}, "Alice,Carol"},
      {"age >= 25 .AND. age < 40", {}, "Alice,bob"},
      {"_DELETED = False", {}, "Alice,Carol,alan"},
      {"(_DELETED = .F.) AND (AGE > 20)", {}, "Alice,Carol"},
      {"NOT _DELETED", {}, "Alice,Carol,alan"},
      {"NAME = 'Al'", {}, "Alice"},
      {"NAME = 'Al'", {foCaseInsensitive}, "Alice,alan"},
      {"NAME = 'Al'", {foNoPartialCompare}, ""},
      {"NAME == \"bob\" OR AGE = 19", {}, "bob,alan"},
      {"NAME <> 'bob'", {}, "Alice,Carol,alan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    // Each case gets a fresh dataset, so the filter options and text of one case cannot carry over
    // to the next.
    TMemDataSet ds;
    people(ds);
    ds.Open();
    ds.SetFilterOptions(c.options);
    ds.SetFilter(c.filter);
    // Filtering is switched on only for a non-empty text, so the empty case checks that all four
    // rows show.
    ds.SetFiltered(!std::string(c.filter).empty());
    EXPECT_EQ(visible(ds), c.want);
    // The text reads back exactly as it was set.
    EXPECT_EQ(ds.Filter(), c.filter);
  }
}

// A filter set and enabled on a closed dataset takes effect at Open, so bob, the first row under
// 30, is current as soon as the dataset opens.
TEST(DataSetFilters, FilterSetBeforeOpeningAndSwitchedOff) {
  TMemDataSet ds;
  people(ds);
  ds.SetFilter("AGE < 30");
  ds.SetFiltered(true);
  ds.Open();
  EXPECT_EQ(ds.FieldByName("NAME")->AsString(), "bob");
  EXPECT_EQ(visible(ds), "bob,alan");
  // Four rows are stored and two pass (bob 25, alan 19). RecordCount reports 4 until exact
  // counting is switched on, and then reports 2.
  EXPECT_EQ(ds.RecordCount(), 4);  // the rows; exact_count counts the visible ones
  ds.set_exact_count(true);
  EXPECT_EQ(ds.RecordCount(), 2);
  // visible() stopped on alan, which is the fourth stored row.
  EXPECT_EQ(ds.RecNo(), 4);  // the position among all rows
  // Switching the filter off repositions the dataset on the first stored row.
  ds.SetFiltered(false);
  EXPECT_EQ(ds.FieldByName("NAME")->AsString(), "Alice");
  EXPECT_EQ(visible(ds), "Alice,bob,Carol,alan");
}

TEST(DataSetFilters, BadFilterTextsAreRefused) {
  TMemDataSet ds;
  people(ds);
  ds.Open();
  ds.SetFiltered(true);
  // On an open, filtered dataset a syntax error is refused with the offending text appended to the
  // message.
  EXPECT_EQ(error_of([&] { ds.SetFilter("AGE >"); }), "Invalid filter expression: AGE >");
  EXPECT_EQ(error_of([&] { ds.SetFilter("(AGE > 1"); }), "Invalid filter expression: (AGE > 1");
  // An unknown field name is reported by name, either by SetFilter or during the walk; the test
  // does not say which of the two raises.
  EXPECT_EQ(error_of([&] {
              ds.SetFilter("NOPE = 1");
              visible(ds);
            }),
            "Field 'NOPE' not found");
}

TEST(DataSetFilters, AFailedOpenLeavesNoDefaultFields) {
  TMemDataSet ds;
  people(ds);
  ds.SetFilter("AGE >");
  ds.SetFiltered(true);
  // The failed Open leaves the dataset inactive and without fields, so the second Open creates its
  // three default fields from scratch.
  EXPECT_EQ(error_of([&] { ds.Open(); }), "Invalid filter expression: AGE >");
  EXPECT_FALSE(ds.Active());
  EXPECT_EQ(ds.FieldCount(), 0);
  ds.SetFilter("AGE > 30");
  ds.Open();
  EXPECT_EQ(ds.FieldCount(), 3);
  EXPECT_EQ(visible(ds), "Alice,Carol");
}

TEST(DataSetFilters, OnFilterRecordSeesTheCandidateInFilterState) {
  TMemDataSet ds;
  people(ds);
  std::vector<TDataSetState> states;
  // Accepts odd ages only: 31, 25 and 19 pass, and 40 fails.
  ds.OnFilterRecord = [&](TDataSet* d, bool& accept) {
    states.push_back(d->State());
    accept = d->FieldByName("AGE")->AsInteger() % 2 == 1;
  };
  ds.Open();
  EXPECT_EQ(visible(ds), "Alice,bob,Carol,alan");  // not filtered yet
  EXPECT_TRUE(states.empty());
  ds.SetFiltered(true);
  EXPECT_EQ(visible(ds), "Alice,bob,alan");
  ASSERT_FALSE(states.empty());
  // The handler runs in dsFilter, and the state returns to dsBrowse afterwards.
  EXPECT_EQ(states.front(), dsFilter);
  EXPECT_EQ(ds.State(), dsBrowse);
  // The text and the event both apply.
  ds.SetFilter("AGE > 20");
  // AGE > 20 drops alan (19), and the odd-age event drops Carol (40).
  EXPECT_EQ(visible(ds), "Alice,bob");
}

TEST(DataSetFilters, EditingInAFilteredViewPostsThroughIt) {
  TMemDataSet ds;
  people(ds);
  ds.SetFilter("_DELETED = .F.");
  ds.SetFiltered(true);
  ds.Open();
  // The filter hides bob, so one Next from Alice reaches Carol.
  ds.Next();
  ASSERT_EQ(ds.FieldByName("NAME")->AsString(), "Carol");
  // The record leaves the view when it is marked: the next visible one is current.
  ds.Edit();
  ds.FieldByName("_DELETED")->SetAsBoolean(true);
  ds.Post();
  EXPECT_EQ(ds.FieldByName("NAME")->AsString(), "alan");
  EXPECT_EQ(visible(ds), "Alice,alan");
}

// The cases run in order on one dataset. A failed Locate leaves the cursor where the previous case
// put it, which is why the expected name repeats after each false result.
TEST(DataSetLocate, LocateAndLookup) {
  TMemDataSet ds;
  people(ds);
  ds.Open();
  int scrolls_seen_by_link = 0;
  TDataSource src;
  // Counts data-change notifications that reach a linked source, to check that each Locate sends
  // exactly one, whether it finds a record or not.
  src.OnDataChange = [&](TDataSource*, TField*) { ++scrolls_seen_by_link; };
  src.SetDataSet(&ds);
  struct Case {
    const char* fields;
    DB::Values values;
    TLocateOptions options;
    bool found;
    const char* name;  // current record afterwards
  };
  const std::vector<Case> cases = {
      {"NAME", {"Carol"}, {}, true, "Carol"},
      {"NAME", {"carol"}, {}, false, "Carol"},
      {"NAME", {"carol"}, {loCaseInsensitive}, true, "Carol"},
      {"NAME", {"al"}, {loCaseInsensitive, loPartialKey}, true, "Alice"},
      {"NAME", {"AL"}, {loPartialKey}, false, "Alice"},
      {"AGE", {19}, {}, true, "alan"},
      {"NAME;AGE", {"bob", 25}, {}, true, "bob"},
      {"NAME;AGE", {"bob", 26}, {}, false, "bob"},
      {"_DELETED", {true}, {}, true, "bob"},
      {"AGE", {"40"}, {}, true, "Carol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    scrolls_seen_by_link = 0;
    // The cases show that loPartialKey with loCaseInsensitive finds Alice before alan in row
    // order, and that the string "40" matches the integer 40.
    EXPECT_EQ(ds.Locate(c.fields, c.values, c.options), c.found);
    EXPECT_EQ(ds.FieldByName("NAME")->AsString(), c.name);
    EXPECT_EQ(scrolls_seen_by_link, 1);  // one change, however many records were passed
  }
  // A single value for two key fields is refused, and the message gives both counts.
  EXPECT_EQ(error_of([&] { ds.Locate("NAME;AGE", DB::Value("x"), {}); }),
            "Locate needs one value per key field (2 fields, 1 values)");

  ds.First();
  // Lookup returns the result fields of the matching record in the order they are named, here AGE
  // then _DELETED, and does not move the cursor. No match yields empty Values.
  const DB::Values got = ds.Lookup("NAME", {"Carol"}, "AGE;_DELETED");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].num, 40);
  EXPECT_FALSE(got[1].boolean);
  EXPECT_EQ(ds.FieldByName("NAME")->AsString(), "Alice");  // the dataset did not move
  EXPECT_TRUE(ds.Lookup("NAME", {"nobody"}, "AGE").empty());
  EXPECT_EQ(ds.FieldByName("NAME")->AsString(), "Alice");
}

TEST(DataSetLocate, LocateOnAnEmptyDataSet) {
  TMemDataSet ds;
  ds.add_column("NAME", ftString, 5);
  ds.Open();
  // With no rows, Locate returns false and Eof stays true.
  EXPECT_FALSE(ds.Locate("NAME", DB::Value("x"), {}));
  EXPECT_TRUE(ds.Eof());
}
