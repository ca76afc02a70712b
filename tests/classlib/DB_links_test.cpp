// Data sources, data links, master-detail notifications, disabled controls and the
// definition update hooks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classlib/DB.h"
#include "tests/classlib/MemDataSet.h"

namespace {

template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "no error";
}

// A link that writes down every notification it receives.
class recording_link : public TDataLink {
 public:
  // Each overridden hook appends one entry, so the log keeps the order in which the link received
  // its notifications.
  std::vector<std::string> log;

 protected:
  // Active() read inside the hook already reflects the new state.
  void ActiveChanged() override { log.push_back(Active() ? "active" : "inactive"); }
  void EditingChanged() override { log.push_back(Editing() ? "editing" : "not editing"); }
  void DataSetChanged() override { log.push_back("changed"); }
  void DataSetScrolled(int Distance) override {
    log.push_back("scrolled " + std::to_string(Distance));
  }
  void RecordChanged(TField* Field) override {
    // A null field is logged as "-" and marks a whole-record change; a named field marks a
    // single-field change.
    log.push_back("record " + (Field ? Field->FieldName() : "-"));
  }
  // Logs each call of CheckBrowseMode.
  void CheckBrowseMode() override { log.push_back("check"); }
};

void customers(TMemDataSet& ds) {
  ds.add_column("CUSTNO", ftInteger);
  ds.add_column("NAME", ftString, 10);
  ds.add_row({1, "Ann"});
  ds.add_row({2, "Bob"});
  ds.add_row({3, "Cy"});
}

// Customer 1 has orders 10 and 12, customer 2 has 11 and 14, and customer 3 has 13. Every
// master-detail expectation below follows from this mapping.
void orders(TMemDataSet& ds) {
  ds.add_column("ORDNO", ftInteger);
  ds.add_column("CUSTNO", ftInteger);
  ds.add_row({10, 1});
  ds.add_row({11, 2});
  ds.add_row({12, 1});
  ds.add_row({13, 3});
  ds.add_row({14, 2});
}

std::string order_list(TDataSet& ds) {
  std::string out;
  for (ds.First(); !ds.Eof(); ds.Next())
    out += (out.empty() ? "" : ",") + ds.FieldByName("ORDNO")->AsString();
  return out;
}

}  // namespace

TEST(DataSetLinks, NotificationsOfALink) {
  TMemDataSet ds;
  customers(ds);
  TDataSource src;
  src.SetDataSet(&ds);
  recording_link link;
  link.SetDataSource(&src);
  // Attaching to a closed dataset sends nothing.
  EXPECT_TRUE(link.log.empty());
  EXPECT_FALSE(link.Active());
  ds.Open();
  EXPECT_TRUE(link.Active());
  EXPECT_EQ(link.DataSet(), &ds);
  ds.Next();
  ds.Edit();
  ds.FieldByName("NAME")->SetAsString("Bo");
  ds.Post();
  ds.Close();
  // The sequence shows a check before the scroll, before the edit and before the post, and a
  // whole-record change before the NAME field change. Close ends with "inactive", not with a data
  // change.
  const std::vector<std::string> want = {"active",      "check",    "scrolled 1",  "check",
                                         "editing",     "record -", "record NAME", "check",
                                         "not editing", "changed",  "inactive"};
  EXPECT_EQ(link.log, want);
}

TEST(DataSetLinks, DataSourceStateAndEvents) {
  TMemDataSet ds;
  customers(ds);
  std::vector<TDataSetState> states;
  int changes = 0;
  TDataSource src;
  // Records the source's own State, which reads dsInactive while the source is disabled even
  // though the dataset stays open.
  src.OnStateChange = [&](void*) { states.push_back(src.State()); };
  src.OnDataChange = [&](TDataSource*, TField*) { ++changes; };
  src.SetDataSet(&ds);
  ds.Open();
  ds.Next();
  ds.Edit();
  ds.Cancel();
  src.SetEnabled(false);
  ds.Next();  // a disabled source hears nothing
  src.SetEnabled(true);
  EXPECT_EQ(states, (std::vector<TDataSetState>{dsBrowse, dsEdit, dsBrowse, dsInactive, dsBrowse}));
  EXPECT_EQ(changes, 3);  // scroll, record change of the edit, resync of the cancel
  // The source bound to ds counts as linked to it.
  EXPECT_TRUE(src.IsLinkedTo(&ds));
}

TEST(DataSetLinks, DisabledControlsHoldBackEventsAndSendOneChange) {
  TMemDataSet ds;
  customers(ds);
  TDataSource src;
  src.SetDataSet(&ds);
  recording_link link;
  link.SetDataSource(&src);
  ds.Open();
  link.log.clear();
  // DisableControls nests, so two disables need two enables before links hear anything again.
  ds.DisableControls();
  ds.DisableControls();
  EXPECT_TRUE(ds.ControlsDisabled());
  ds.Next();
  ds.Next();
  ds.Edit();
  ds.FieldByName("NAME")->SetAsString("Cyd");
  ds.Post();
  ds.EnableControls();
  EXPECT_TRUE(link.log.empty());  // still disabled once
  ds.EnableControls();
  EXPECT_FALSE(ds.ControlsDisabled());
  // The scrolls, the edit and the post made while disabled are merged into a single "changed".
  EXPECT_EQ(link.log, (std::vector<std::string>{"changed"}));
  // Nothing happened while disabled: nothing is sent.
  link.log.clear();
  ds.DisableControls();
  ds.EnableControls();
  EXPECT_TRUE(link.log.empty());
  // A close while disabled still reaches the link as a state change.
  ds.DisableControls();
  ds.Close();
  ds.EnableControls();
  // The close reaches the link as "inactive" and not as "changed".
  EXPECT_EQ(link.log, (std::vector<std::string>{"inactive"}));
  EXPECT_FALSE(link.Active());
}

class MasterDetail : public ::testing::Test {
 protected:
  // The detail's key fields, master fields and master source are all set before opening, and the
  // master opens first, so the detail starts on customer 1's range.
  void SetUp() override {
    customers(master_);
    orders(detail_);
    master_src_.SetDataSet(&master_);
    detail_.SetDetailFields("CUSTNO");
    detail_.SetMasterFields("CUSTNO");
    detail_.SetMasterSource(&master_src_);
    master_.Open();
    detail_.Open();
  }
  TMemDataSet master_;
  TMemDataSet detail_;
  TDataSource master_src_;
};

TEST_F(MasterDetail, DetailFollowsTheMastersScroll) {
  EXPECT_EQ(order_list(detail_), "10,12");
  master_.Next();
  EXPECT_EQ(order_list(detail_), "11,14");
  master_.Last();
  EXPECT_EQ(order_list(detail_), "13");
  master_.First();
  EXPECT_EQ(order_list(detail_), "10,12");
  // Only a lower bound on master notifications is checked.
  EXPECT_GE(detail_.master_change_count, 3);
}

TEST_F(MasterDetail, MasterInsertKeepsTheDetailRange) {
  master_.Next();
  ASSERT_EQ(order_list(detail_), "11,14");
  const int before = detail_.master_insert_count;
  master_.Append();
  // Append on the master is counted as a master insert, but the detail keeps the previous
  // customer's range. Only the Post of CUSTNO 9 moves it.
  EXPECT_GT(detail_.master_insert_count, before);
  EXPECT_EQ(order_list(detail_), "11,14");
  master_.FieldByName("CUSTNO")->SetAsInteger(9);
  master_.FieldByName("NAME")->SetAsString("New");
  master_.Post();
  EXPECT_EQ(order_list(detail_), "");  // customer 9 has no orders
  master_.First();
  EXPECT_EQ(order_list(detail_), "10,12");
}

TEST_F(MasterDetail, EditingAMasterFieldMovesTheDetail) {
  master_.Edit();
  // Changing a master field in edit state re-ranges the detail before any Post, and Cancel
  // restores CUSTNO 1 and its range.
  master_.FieldByName("CUSTNO")->SetAsInteger(3);
  EXPECT_EQ(order_list(detail_), "13");
  master_.FieldByName("NAME")->SetAsString("Other");  // not a master field: no change
  master_.Cancel();
  EXPECT_EQ(order_list(detail_), "10,12");
}

TEST_F(MasterDetail, ClosedMasterOpensTheRange) {
  const int before = detail_.master_disable_count;
  // Closing the master counts one disable and lifts the range, so the detail shows every order.
  master_.Close();
  EXPECT_EQ(detail_.master_disable_count, before + 1);
  EXPECT_EQ(order_list(detail_), "10,11,12,13,14");
  master_.Open();
  EXPECT_EQ(order_list(detail_), "10,12");
  detail_.SetMasterSource(nullptr);  // detached
  EXPECT_EQ(order_list(detail_), "10,11,12,13,14");
}

TEST_F(MasterDetail, CircularLinksAreRefused) {
  TDataSource detail_src;
  detail_src.SetDataSet(&detail_);
  // master_ counts as linked to detail_src because detail_ hangs below master_.
  EXPECT_TRUE(master_.IsLinkedTo(&master_src_));
  EXPECT_TRUE(master_.IsLinkedTo(&detail_src));  // detail_ is a detail of master_
  EXPECT_FALSE(detail_.IsLinkedTo(nullptr));
  // SetMasterSource refuses a source whose dataset is master_ itself or lies below it, and
  // MasterSource stays null afterwards.
  EXPECT_EQ(error_of([&] { master_.SetMasterSource(&detail_src); }),
            "Circular datalinks are not allowed");
  EXPECT_EQ(error_of([&] { master_.SetMasterSource(&master_src_); }),
            "Circular datalinks are not allowed");
  EXPECT_EQ(master_.MasterSource(), nullptr);
  // A third dataset may hang below the detail.
  TMemDataSet third;
  orders(third);
  third.SetDetailFields("ORDNO");
  third.SetMasterFields("ORDNO");
  EXPECT_EQ(error_of([&] { third.SetMasterSource(&detail_src); }), "no error");
  TDataSource third_src;
  third_src.SetDataSet(&third);
  // master_ under third_src would close a loop through detail_ and third, so it is refused even
  // though third by itself was accepted.
  EXPECT_EQ(error_of([&] { master_.SetMasterSource(&third_src); }),
            "Circular datalinks are not allowed");
}

TEST_F(MasterDetail, UnknownMasterFieldRaises) {
  TMemDataSet other;
  orders(other);
  other.SetDetailFields("CUSTNO");
  other.SetMasterSource(&master_src_);
  // With a master source set, SetMasterFields checks the names against the master's fields at
  // once.
  EXPECT_EQ(error_of([&] { other.SetMasterFields("NOPE"); }), "Field 'NOPE' not found");
}

TEST(DataSetLinks, DestroyedPartsDetachThemselves) {
  auto ds = std::make_unique<TMemDataSet>();
  customers(*ds);
  ds->Open();
  auto src = std::make_unique<TDataSource>();
  src->SetDataSet(ds.get());
  recording_link link;
  link.SetDataSource(src.get());
  EXPECT_TRUE(link.Active());
  // Destroying the dataset clears the source's DataSet and deactivates the link. Destroying the
  // source then clears the link's DataSource.
  ds.reset();
  EXPECT_EQ(src->DataSet(), nullptr);
  EXPECT_FALSE(link.Active());
  src.reset();
  EXPECT_EQ(link.DataSource(), nullptr);
}

namespace {

// A dataset whose index definitions come from its own list, to show the update hook.
class indexed_dataset : public TMemDataSet {
 public:
  // The index list is owned by this dataset, which is what lets Update reach the UpdateIndexDefs
  // hook below.
  TIndexDefs IndexDefs{this};
  int updates = 0;

 protected:
  // Counts its calls and rebuilds the list after Clear, so repeated calls never duplicate entries.
  void UpdateIndexDefs() override {
    ++updates;
    IndexDefs.Clear();
    IndexDefs.Add("BYNAME", "NAME", {ixCaseInsensitive});
    IndexDefs.Add("BYBOTH", "CUSTNO;NAME", {});
  }
};

}  // namespace

TEST(DataSetDefs, IndexDefsUpdateOnlyWhenOutOfDate) {
  indexed_dataset ds;
  customers(ds);
  // The second Update does not call the hook because the list is already marked updated.
  // SetUpdated(false) makes the next Update call it again.
  ds.IndexDefs.Update();
  ds.IndexDefs.Update();
  EXPECT_EQ(ds.updates, 1);
  ASSERT_EQ(ds.IndexDefs.Count(), 2);
  // Find ignores case and raises for an unknown name.
  EXPECT_EQ(ds.IndexDefs.Find("byboth")->Fields(), "CUSTNO;NAME");
  EXPECT_TRUE(ds.IndexDefs[0]->Options().contains(ixCaseInsensitive));
  EXPECT_EQ(error_of([&] { ds.IndexDefs.Find("x"); }), "Index 'x' not found");
  ds.IndexDefs.SetUpdated(false);
  ds.IndexDefs.Update();
  EXPECT_EQ(ds.updates, 2);
  // A list with no owner receives both definitions through Assign.
  TIndexDefs copy(nullptr);
  copy.Assign(ds.IndexDefs);
  EXPECT_EQ(copy.Count(), 2);
}

TEST(DataSetDefs, FieldDefsFromAClosedDataSet) {
  TMemDataSet ds;
  customers(ds);
  EXPECT_EQ(ds.FieldDefs().Count(), 0);
  // FieldDefs stays empty until Update fills it.
  ds.FieldDefs().Update();  // the dataset describes its cursor without opening
  EXPECT_FALSE(ds.Active());
  ASSERT_EQ(ds.FieldDefs().Count(), 2);
  EXPECT_EQ(ds.FieldDefs()[1]->Name(), "NAME");
  EXPECT_EQ(ds.FieldDefs()[1]->Size(), 10);
  // FieldNo is 1-based: NAME is the second column, so its number is 2.
  EXPECT_EQ(ds.FieldDefs()[1]->FieldNo(), 2);
  EXPECT_EQ(ds.FieldDefs().Find("custno")->DataType(), ftInteger);
  // Add rejects a name that differs from an existing one only in case.
  EXPECT_EQ(error_of([&] { ds.FieldDefs().Add("name", ftString, 3); }),
            "Duplicate field name 'name'");
}
