// Index files of several tags beside single-tag files on the dataset: tag numbers
// count over the open files in list order, and every tag of a compound file follows
// the table's changes.
#include <gtest/gtest.h>

#include "HandlerTestSupport.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/handler/Morvane6Dataset.h"

namespace {

// SetUp leaves people.dbf with SMITH 42 (record 1), JONES 25 (2) and BROWN 38 (3), plus a compound
// multi.mdx with two tags and a single-tag single.ndx.
class DatasetMultiTagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::string> schema = {"NAME,C,10,0", "AGE,N,3,0"};
    Morvane6DBF::ZKCREATEDBF2(dir_.file("people.dbf"), '3', &schema).reset();
    TMorvaneDataSet ds;
    open(ds, {});
    for (const DB::Values& r : std::vector<DB::Values>{{"SMITH", 42}, {"JONES", 25}, {"BROWN", 38}})
      ds.AppendRecord(r);
    // Two tags in one MDX file (not the table's production file), one NDX file.
    ds.INDEXON("multi.mdx", "BYNAME", "NAME", "", ZKsetIndexUnique::Duplicates,
               ZKsetSortStatus::Ascending);
    // A second INDEXON into the same multi.mdx adds a tag beside BYNAME; this one sorts by age
    // descending.
    ds.INDEXON("multi.mdx", "BYAGE", "AGE", "", ZKsetIndexUnique::Duplicates,
               ZKsetSortStatus::Descending);
    // The key starts with the three-digit age, so ascending order is JONES, BROWN, SMITH. No tag
    // name is given here; the tests select this index as "single".
    ds.INDEXON("single.ndx", "", "STR(AGE,3) + NAME", "", ZKsetIndexUnique::Duplicates,
               ZKsetSortStatus::Ascending);
  }

  // The index list is set even when empty. An empty tag leaves the dataset in natural order, which
  // INDEXCURRENTORDER reports as 0.
  void open(TMorvaneDataSet& ds, const std::vector<std::string>& files,
            const std::string& tag = "") {
    ds.SETDATABASENAME(dir_.path());
    ds.SETTABLENAME("people.dbf");
    TStringList list;
    for (const std::string& f : files) list.Add(f);
    ds.SETINDEXLIST(list);
    ds.SETINDEXNAME(tag);
    ds.SetExclusive(true);
    ds.Open();
  }

  static std::vector<std::string> names(TMorvaneDataSet& ds) {
    std::vector<std::string> out;
    for (ds.First(); !ds.Eof(); ds.Next()) out.push_back(ds.FieldByName("NAME")->AsString());
    return out;
  }

  tabletest::ScratchDir dir_;
};

// Tag numbers start at 1 and run through the files in list order, tags of a compound file in name
// order. With multi.mdx first: BYAGE 1, BYNAME 2, single 3. With single.ndx first: single 1, BYAGE
// 2, BYNAME 3.
TEST_F(DatasetMultiTagTest, TagNumbersCountOverTheFilesInListOrder) {
  struct Case {
    std::vector<std::string> files;
    std::string tag;
    int32_t order;
    std::vector<std::string> names;
  };
  const std::vector<std::string> by_name = {"BROWN", "JONES", "SMITH"};
  const std::vector<std::string> by_age_down = {"SMITH", "BROWN", "JONES"};
  const std::vector<std::string> by_age_up = {"JONES", "BROWN", "SMITH"};
  // A compound file keeps its tags in name order.
  const std::vector<Case> cases = {
      {{"multi.mdx", "single.ndx"}, "single", 3, by_age_up},
      {{"multi.mdx", "single.ndx"}, "BYAGE", 1, by_age_down},
      {{"multi.mdx", "single.ndx"}, "BYNAME", 2, by_name},
      {{"single.ndx", "multi.mdx"}, "BYNAME", 3, by_name},
      {{"single.ndx", "multi.mdx"}, "single", 1, by_age_up},
      {{"multi.mdx", "single.ndx"}, "", 0, {"SMITH", "JONES", "BROWN"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files[0] + " first, tag " + c.tag);
    TMorvaneDataSet ds;
    open(ds, c.files, c.tag);
    EXPECT_EQ(ds.INDEXCOUNT(), 3);
    EXPECT_EQ(ds.INDEXCURRENTORDER(), c.order);
    EXPECT_EQ(names(ds), c.names);
    TStringList tags;
    ds.GETINDEXTAGLIST(tags);
    ASSERT_EQ(tags.Count(), 3);
    // GETINDEXTAGLIST follows the same order as the tag numbers, so the position of each tag
    // depends on which file is listed first.
    const bool mdx_first = c.files[0] == "multi.mdx";
    EXPECT_EQ(tags[mdx_first ? 0 : 1], "BYAGE");
    EXPECT_EQ(tags[mdx_first ? 1 : 2], "BYNAME");
    EXPECT_EQ(tags[mdx_first ? 2 : 0], "single");
  }
}

// Only the "single" tag is current while ADAMS 51 is appended as record 4 and JONES 25 (record 2)
// becomes ZORN 60. The reopened BYNAME and BYAGE views must show both changes too.
TEST_F(DatasetMultiTagTest, EveryTagOfTheCompoundFileFollowsTheTable) {
  {
    TMorvaneDataSet ds;
    open(ds, {"multi.mdx", "single.ndx"}, "single");
    ds.AppendRecord({"ADAMS", 51});
    ds.First();  // JONES 25
    ds.Edit();
    ds.FieldByName("NAME")->SetAsString("ZORN");
    ds.FieldByName("AGE")->SetAsInteger(60);
    ds.Post();
    // Ascending age after the changes: BROWN 38, SMITH 42, ADAMS 51, ZORN 60.
    EXPECT_EQ(names(ds), (std::vector<std::string>{"BROWN", "SMITH", "ADAMS", "ZORN"}));
  }
  struct Case {
    std::string tag;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"BYNAME", {"ADAMS", "BROWN", "SMITH", "ZORN"}},
      {"BYAGE", {"ZORN", "ADAMS", "SMITH", "BROWN"}},
      {"single", {"BROWN", "SMITH", "ADAMS", "ZORN"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    TMorvaneDataSet ds;
    open(ds, {"multi.mdx", "single.ndx"}, c.tag);
    EXPECT_EQ(names(ds), c.names);
  }
  // Reads the BYNAME tag outside the dataset. The check runs only when the walk returns something
  // other than "(no reader)". ADAMS must point at appended record 4, and ZORN at record 2, the one
  // that was JONES.
  const std::string walked = handlertest::xbase_index_walk(dir_.file("multi.mdx"), "BYNAME");
  if (walked != "(no reader)") {
    EXPECT_EQ(walked, "ADAMS:4 BROWN:3 SMITH:1 ZORN:2 ");
  }
}

}  // namespace
