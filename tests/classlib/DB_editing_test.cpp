// The edit cycle of TDataSet: edit, insert, append, post, cancel, delete, the
// automatic post or cancel of a move, required and read-only fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classlib/DB.h"
#include "tests/classlib/MemDataSet.h"

namespace {

// Adds NAME (string, size 10) and AGE (integer), then rows P1..Pn with ages 10, 20, ... A count of
// 0 leaves an empty table that still has both columns.
void people(TMemDataSet& ds, int rows) {
  ds.add_column("NAME", ftString, 10);
  ds.add_column("AGE", ftInteger);
  for (int i = 1; i <= rows; ++i) ds.add_row({"P" + std::to_string(i), i * 10});
}

// Reads the backing rows directly, not through the cursor, so it shows only what has been posted.
std::string names(const TMemDataSet& ds) {
  std::string out;
  for (int i = 0; i < ds.row_count(); ++i) out += (i ? "," : "") + ds.cell(i, "NAME").str;
  return out;
}

std::string current(TDataSet& ds) {
  return ds.IsEmpty() ? "-" : ds.FieldByName("NAME")->AsString();
}

// Returns the message of an Exception thrown by f, or "no error"; any other exception escapes to
// the test.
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

TEST(DataSetEditing, AppendThenPost) {
  // Runs on empty, one-row and three-row tables. While inserting, RecNo is 0. After the post the
  // new row is last with RecNo rows + 1, and only the following Next sets Eof.
  for (int rows : {0, 1, 3}) {
    SCOPED_TRACE(rows);
    TMemDataSet ds;
    people(ds, rows);
    ds.Open();
    std::string states;
    ds.AfterInsert = [&](TDataSet* d) { states += d->State() == dsInsert ? "I" : "?"; };
    ds.Append();
    EXPECT_EQ(ds.State(), dsInsert);
    EXPECT_TRUE(ds.FieldByName("NAME")->IsNull());
    EXPECT_EQ(ds.RecNo(), 0);
    ds.FieldByName("NAME")->SetAsString("NEW");
    ds.FieldByName("AGE")->SetAsInteger(7);
    EXPECT_TRUE(ds.Modified());
    ds.Post();
    EXPECT_EQ(ds.State(), dsBrowse);
    EXPECT_EQ(states, "I");
    EXPECT_EQ(current(ds), "NEW");
    EXPECT_EQ(ds.RecNo(), rows + 1);
    EXPECT_FALSE(ds.Bof());
    EXPECT_FALSE(ds.Eof());
    ASSERT_EQ(ds.row_count(), rows + 1);
    EXPECT_EQ(ds.cell(rows, "AGE").num, 7);
    ds.Next();
    EXPECT_TRUE(ds.Eof());
  }
}

TEST(DataSetEditing, AppendThenCancelReturnsToTheRecord) {
  TMemDataSet ds;
  people(ds, 3);
  ds.Open();
  ds.Next();
  ds.Append();
  ds.FieldByName("NAME")->SetAsString("GONE");
  // Cancel drops the appended record and returns to P2, the record current before Append.
  ds.Cancel();
  EXPECT_EQ(ds.State(), dsBrowse);
  EXPECT_EQ(current(ds), "P2");
  EXPECT_EQ(names(ds), "P1,P2,P3");

  TMemDataSet empty;
  people(empty, 0);
  empty.Open();
  empty.Append();
  empty.Cancel();
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_TRUE(empty.Bof());
  EXPECT_TRUE(empty.Eof());
}

TEST(DataSetEditing, InsertPutsTheRecordBeforeTheCurrentOne) {
  TMemDataSet ds;
  people(ds, 3);
  ds.Open();
  ds.Next();
  ds.Insert();
  ds.FieldByName("NAME")->SetAsString("MID");
  ds.Post();
  EXPECT_EQ(names(ds), "P1,MID,P2,P3");
  EXPECT_EQ(current(ds), "MID");
  EXPECT_EQ(ds.RecNo(), 2);
}

TEST(DataSetEditing, EditThenCancelRestoresTheValues) {
  TMemDataSet ds;
  people(ds, 2);
  ds.Open();
  ds.Edit();
  EXPECT_EQ(ds.State(), dsEdit);
  ds.FieldByName("AGE")->SetAsInteger(55);
  EXPECT_EQ(ds.FieldByName("AGE")->AsInteger(), 55);
  ds.Cancel();
  EXPECT_EQ(ds.State(), dsBrowse);
  EXPECT_EQ(ds.FieldByName("AGE")->AsInteger(), 10);
  EXPECT_EQ(ds.cell(0, "AGE").num, 10);
  ds.Edit();
  ds.FieldByName("AGE")->SetAsInteger(56);
  ds.Post();
  EXPECT_EQ(ds.cell(0, "AGE").num, 56);
  EXPECT_EQ(ds.FieldByName("AGE")->AsInteger(), 56);
}

TEST(DataSetEditing, MovingPostsAChangedRecordAndCancelsAnUnchangedInsert) {
  TMemDataSet ds;
  people(ds, 2);
  ds.Open();
  ds.Edit();
  ds.FieldByName("AGE")->SetAsInteger(11);
  ds.Next();  // posts
  EXPECT_EQ(ds.cell(0, "AGE").num, 11);
  EXPECT_EQ(current(ds), "P2");
  ds.Append();  // nothing typed: dropped by the move
  ds.First();
  EXPECT_EQ(ds.row_count(), 2);
  ds.Append();
  ds.FieldByName("NAME")->SetAsString("KEPT");
  // This time a field was set, so the same move posts the appended record at the end instead of
  // dropping it.
  ds.First();
  EXPECT_EQ(names(ds), "P1,P2,KEPT");
}

TEST(DataSetEditing, NewRecordDefaultsDoNotCountAsAChange) {
  TMemDataSet ds;
  people(ds, 1);
  ds.OnNewRecord = [](TDataSet* d) { d->FieldByName("AGE")->SetAsInteger(18); };
  ds.Open();
  ds.Append();
  EXPECT_EQ(ds.FieldByName("AGE")->AsInteger(), 18);
  // Values set in OnNewRecord leave Modified false, so a bare move would drop this record like any
  // untouched append.
  EXPECT_FALSE(ds.Modified());
  ds.Post();  // an explicit post keeps it
  EXPECT_EQ(ds.row_count(), 2);
  EXPECT_EQ(ds.cell(1, "AGE").num, 18);
}

TEST(DataSetEditing, DeleteMovesToTheNextRecord) {
  TMemDataSet ds;
  people(ds, 3);
  ds.Open();
  ds.Next();
  ds.Delete();
  EXPECT_EQ(names(ds), "P1,P3");
  EXPECT_EQ(current(ds), "P3");
  EXPECT_FALSE(ds.Eof());
  // Deleting the last record leaves the one before it current, at the end.
  ds.Delete();
  EXPECT_EQ(current(ds), "P1");
  EXPECT_TRUE(ds.Eof());
  ds.Delete();
  EXPECT_TRUE(ds.IsEmpty());
  EXPECT_TRUE(ds.Bof());
  EXPECT_TRUE(ds.Eof());
  // On an empty dataset Delete throws instead of doing nothing.
  EXPECT_EQ(error_of([&] { ds.Delete(); }), "Cannot perform this operation on an empty dataset");
}

TEST(DataSetEditing, DeleteAllInTheZapLoop) {
  TMemDataSet ds;
  people(ds, 4);
  ds.Open();
  int deletes = 0;
  ds.AfterDelete = [&](TDataSet*) { ++deletes; };
  // The loop has no step: each Delete moves to the next record, and deleting the last one sets
  // Eof, ending the loop after four deletes with one AfterDelete each.
  for (ds.First(); !ds.Eof();) ds.Delete();
  EXPECT_EQ(ds.row_count(), 0);
  EXPECT_EQ(deletes, 4);
}

TEST(DataSetEditing, DeleteWhileInsertingCancelsTheInsert) {
  TMemDataSet ds;
  people(ds, 2);
  ds.Open();
  ds.Append();
  // Delete during an insert only cancels the unposted record; no stored row is removed.
  ds.Delete();
  EXPECT_EQ(ds.State(), dsBrowse);
  EXPECT_EQ(names(ds), "P1,P2");
}

TEST(DataSetEditing, EditOnAnEmptyDataSetInserts) {
  TMemDataSet ds;
  people(ds, 0);
  ds.Open();
  // With no record to edit, Edit starts an insert instead.
  ds.Edit();
  EXPECT_EQ(ds.State(), dsInsert);
  ds.FieldByName("NAME")->SetAsString("FIRST");
  ds.Post();
  EXPECT_EQ(names(ds), "FIRST");
}

TEST(DataSetEditing, ErrorsOfTheEditCycle) {
  TMemDataSet ds;
  people(ds, 2);
  ds.Open();
  struct Case {
    const char* what;
    std::function<void()> run;
    const char* message;
  };
  // The cases run in order on one dataset. The read-only field case leaves it in dsEdit with NAME
  // still read-only, so the read-only dataset case must Cancel before its Edit can fail.
  const std::vector<Case> cases = {
      {"post in browse", [&] { ds.Post(); }, "Dataset not in edit or insert mode"},
      {"set in browse", [&] { ds.FieldByName("AGE")->SetAsInteger(1); },
       "Dataset not in edit or insert mode"},
      {"clear fields in browse", [&] { ds.ClearFields(); }, "Dataset not in edit or insert mode"},
      {"read-only field",
       [&] {
         ds.FieldByName("NAME")->SetReadOnly(true);
         ds.Edit();
         ds.FieldByName("NAME")->SetAsString("X");
       },
       "Field 'NAME' cannot be modified"},
      {"read-only dataset",
       [&] {
         ds.Cancel();
         ds.SetReadOnly(true);
         ds.Edit();
       },
       "Cannot modify a read-only dataset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of(c.run), c.message);
  }
}

TEST(DataSetEditing, RequiredFieldMustHaveAValue) {
  TMemDataSet ds;
  ds.add_column("CODE", ftString, 5, true);
  ds.Open();
  ds.Append();
  // A failed Post keeps the insert open, so the missing value can still be set and posted.
  EXPECT_EQ(error_of([&] { ds.Post(); }), "Field 'CODE' must have a value");
  EXPECT_EQ(ds.State(), dsInsert);
  ds.FieldByName("CODE")->SetAsString("A1");
  ds.Post();
  EXPECT_EQ(ds.row_count(), 1);
}

TEST(DataSetEditing, FieldChangeAndValidateEvents) {
  TMemDataSet ds;
  people(ds, 1);
  ds.Open();
  TField* age = ds.FieldByName("AGE");
  std::vector<std::string> log;
  age->OnValidate = [&](TField* f) { log.push_back("validate " + f->FieldName()); };
  age->OnChange = [&](TField* f) { log.push_back("change " + f->AsString()); };
  ds.Edit();
  age->SetAsInteger(42);
  // OnValidate runs before OnChange, and OnChange already reads the new value.
  EXPECT_EQ(log, (std::vector<std::string>{"validate AGE", "change 42"}));
  age->OnValidate = [](TField*) { throw EDatabaseError("no"); };
  EXPECT_EQ(error_of([&] { age->SetAsInteger(43); }), "no");
  EXPECT_EQ(age->AsInteger(), 42);  // a refused value is not stored
  ds.Cancel();
}

TEST(DataSetEditing, AppendRecordAndFieldValues) {
  TMemDataSet ds;
  people(ds, 1);
  ds.Open();
  // AppendRecord takes values in field order and posts them. InsertRecord places its record before
  // the current one, and an empty DB::Value stores null.
  ds.AppendRecord({"Z", 99});
  EXPECT_EQ(names(ds), "P1,Z");
  ds.First();
  ds.InsertRecord({"A", DB::Value()});
  EXPECT_EQ(names(ds), "A,P1,Z");
  EXPECT_TRUE(ds.FieldByName("AGE")->IsNull());
  ds.Next();
  // The list is split on semicolons with spaces ignored, and values come back in list order, not
  // field order.
  const DB::Values v = ds.FieldValues("AGE; NAME");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].num, 10);
  EXPECT_EQ(v[1].str, "P1");
  ds.Edit();
  ds.SetFieldValues("NAME;AGE", {"Q", 1});
  ds.Post();
  EXPECT_EQ(names(ds), "A,Q,Z");
  // A refused value leaves no half-made record behind.
  EXPECT_EQ(error_of([&] {
              ds.AppendRecord({"X", "not a number"});
            }),
            "'not a number' is not a valid integer value");
  EXPECT_EQ(ds.State(), dsBrowse);
  EXPECT_EQ(names(ds), "A,Q,Z");
}
