// The fast filter: every set answered from the tags is compared bit for bit with the
// set the record scan builds for the same filter.
#include "HandlerTestSupport.h"

using namespace handlertest;
using namespace Morvane6Globals;

namespace {

// Fixture over a six-record table with NAME, AGE and MARRIED fields. Its helpers build the table,
// optionally with NAME and AGE tags, and read filter sets out as record-number lists.
class FastFilterTest : public HandlerTest {
 protected:
  // SMITH 30 T, JONES 45 F, SMITH 25 F, BROWN 30 T, ADAMS 60 T, MILLER 20 F.
  std::unique_ptr<ZKO_dBHandler> open_people(bool with_tags, const std::string& name = "people") {
    // Each image is NAME padded to its 10 characters, AGE right-aligned in 4, then the
    // one-character logical, so the strings must keep the widths of the field list below.
    const std::vector<std::string> records = {"SMITH       30T", "JONES       45F",
                                              "SMITH       25F", "BROWN       30T",
                                              "ADAMS       60T", "MILLER      20F"};
    const std::string path = dir_.file(name + ".dbf");
    tabletest::write_all(
        path,
        tabletest::table_image(
            0x03, {{"NAME", 'C', 10, 0}, {"AGE", 'N', 4, 0}, {"MARRIED", 'L', 1, 0}}, records));
    auto t = std::make_unique<ZKO_dBHandler>(path, "", true, false);
    // Without tags the fast parse has nothing to answer from, as the untagged case in
    // FiltersTheTagsCannotHoldGiveZero checks.
    if (with_tags) {
      add_ndx(*t, name + "n.ndx", "NAME");
      add_ndx(*t, name + "a.ndx", "AGE");
    }
    return t;
  }

  // Lists the records from 1 to NUMRECS whose bit is set; with no filter set the list is empty.
  static std::vector<int32_t> bits(ZKO_dBHandler& t) {
    std::vector<int32_t> out;
    if (!t.FFILTERSET) return out;
    for (int32_t n = 1; n <= t.NUMRECS; ++n)
      if (t.FFILTERSET->BITVALUE(n)) out.push_back(n);
    return out;
  }

  // The scan's set of EXPR, then the parse's result and set.
  static std::tuple<std::vector<int32_t>, int32_t, std::vector<int32_t>> both(
      ZKO_dBHandler& t, const std::string& expr) {
    // With optimization off, ZKSETFILTEREXPR builds its set by scanning records, so this set is
    // the reference for the fast parse.
    t.FOPTIMIZEFILTER = false;
    t.ZKSETFILTEREXPR(expr, false, false, false);
    // The scan's list is copied before the parse runs, so the second bits call shows the set the
    // parse leaves.
    const std::vector<int32_t> scan = bits(t);
    const int32_t r = t.ZKSETFASTFILTERPARSE();
    return {scan, r, bits(t)};
  }
};

TEST_F(FastFilterTest, ComparisonsAnsweredByTheTagsGiveTheScansSet) {
  auto t = open_people(true);
  struct Case {
    const char* expr;
    std::vector<int32_t> set;
  };
  // Sets traced from the records: AGE >= 30 keeps SMITH 30, JONES 45, BROWN 30 and ADAMS 60,
  // giving 1, 2, 4, 5. In the last case .NOT. applies only to NAME = 'SMITH', and AGE > 20 then
  // drops MILLER 20, leaving 2, 4, 5.
  const std::vector<Case> cases = {
      {"NAME = 'SMITH'", {1, 3}},
      {"'SMITH' = NAME", {1, 3}},
      {"30 < AGE", {2, 5}},
      {"AGE > 30", {2, 5}},
      {"AGE >= 30", {1, 2, 4, 5}},
      {"AGE <> 30", {2, 3, 5, 6}},
      {"NAME = 'SMITH' .AND. AGE < 30", {3}},
      {"NAME = 'SMITH' .OR. AGE > 50", {1, 3, 5}},
      {".NOT. NAME = 'SMITH' .AND. AGE > 20", {2, 4, 5}},
  };
  for (const Case& c : cases) {
    auto [scan, r, fast] = both(*t, c.expr);
    EXPECT_EQ(scan, c.set) << c.expr;
    // Every comparison here must be answered from the tags, giving 2 and a set equal to the
    // scan's.
    EXPECT_EQ(r, 2) << c.expr;
    EXPECT_EQ(fast, scan) << c.expr;
  }
}

TEST_F(FastFilterTest, FiltersTheTagsCannotHoldGiveZero) {
  auto t = open_people(true);
  // A parenthesised OR, a negated AND, a bare or parenthesised logical field and a comparison with
  // a logical constant each make the parse give 0.
  for (const char* expr :
       {"NAME = 'SMITH' .AND. (AGE > 20 .OR. AGE < 10)", ".NOT. (NAME = 'SMITH' .AND. AGE > 20)",
        "(MARRIED)", "MARRIED", "NAME = 'A' .AND. MARRIED = .T."}) {
    auto [scan, r, fast] = both(*t, expr);
    EXPECT_EQ(r, 0) << expr;
  }
  // A second name keeps this table's files apart from the tagged one.
  auto untagged = open_people(false, "untagged");
  auto [scan, r, fast] = both(*untagged, "NAME = 'SMITH'");
  EXPECT_EQ(r, 0);
}

TEST_F(FastFilterTest, FilterBuildUsesTheTagsOnlyWhereTheirSetIsTheScans) {
  auto t = open_people(true);
  // With optimization on, the visible records must still be the scan's set, including $ tests:
  // 'MI' occurs in SMITH and MILLER, giving 1, 3, 6, and AGE > 20 then drops MILLER.
  t->FOPTIMIZEFILTER = true;
  struct Case {
    const char* expr;
    bool insensitive;
    std::vector<int32_t> visible;
  };
  const std::vector<Case> cases = {
      {"NAME = 'SMITH'", false, {1, 3}},
      {"'MI' $ NAME", false, {1, 3, 6}},
      {"'MI' $ NAME .AND. AGE > 20", false, {1, 3}},
      {"NAME == 'SMITH'", false, {1, 3}},
      {"NAME = 'smith'", true, {1, 3}},
      {"NAME = 'SMITH' .AND. (AGE > 20 .OR. AGE < 10)", false, {1, 3}},
  };
  for (const Case& c : cases) {
    t->ZKSETFILTEREXPR(c.expr, c.insensitive, false, false);
    t->ZKSETFILTERACTIVE(true);
    EXPECT_EQ(walk_forward(*t), c.visible) << c.expr;
  }
  // Arithmetic on a field is rejected when the filter is set, with this message.
  EXPECT_EQ(error_of([&] { t->ZKSETFILTEREXPR("AGE + 1 > 30", false, false, false); }),
            "Expression cannot be evaluated");
}

// Even with a unique tag on NAME, the filter still shows both SMITH records, and the fast parse
// declines with 0.
TEST_F(FastFilterTest, AUniqueTagIsNotAsked) {
  auto t = open_people(false);
  {
    // The builder is scoped so close_tags and its destructor finish the file before it is reopened
    // and attached below.
    ZKobjNDXFile built(t.get(), dir_.file("uname.ndx"), true, false, true, true);
    ASSERT_TRUE(built.ADDTAG("uname", "NAME", "", true, true));
    built.close_tags();
  }
  auto file =
      std::make_unique<ZKobjNDXFile>(t.get(), dir_.file("uname.ndx"), true, false, false, false);
  ASSERT_GT(t->ZKINDEXINSERT(std::move(file)), 0);
  t->FOPTIMIZEFILTER = true;
  t->ZKSETFILTEREXPR("NAME = 'SMITH'", false, false, false);
  t->ZKSETFILTERACTIVE(true);
  EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(t->ZKSETFASTFILTERPARSE(), 0);
}

TEST_F(FastFilterTest, SectionsOfAComparisonAndOfALogicalLeaf) {
  auto t = open_people(true);
  struct Case {
    const char* expr;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {"NAME = 'SMITH'", "~NAME\r\n\"SMITH\"\r\n\x81\r\n"},
      {"AGE <> 30", "~AGE\r\n30\r\n\x81\r\n\x92\r\n"},
      {"MARRIED", "~MARRIED\r\n.T.\r\n\x81\r\n"},
      {"(MARRIED)", "~MARRIED\r\n"},
      {"'A' $ NAME", ""},
  };
  // Each expected text is compared byte for byte. The parenthesised field gives only its first
  // line, and the $ test gives an empty string.
  for (const Case& c : cases) {
    t->ZKSETFILTEREXPR(c.expr, false, false, false);
    EXPECT_EQ(Morvane6DBHandler::BUILDEXPRSECTIONS(t->FFILTERHNDLR->OBJEXPRESSION(), nullptr, 100),
              c.lines)
        << c.expr;
  }
}

TEST_F(FastFilterTest, AFilterVariableInAFilter) {
  auto t = open_people(true);
  // A registered variable holding 40 acts like a constant, so AGE > LIMIT keeps JONES 45 and ADAMS
  // 60, and the fast parse still answers it with 2.
  auto var = std::make_unique<TzkFilterVariables>("LIMIT", rtFloat);
  TzkFilterVariables* limit = var.get();
  limit->VALUE(Variant(40.0));
  ASSERT_TRUE(t->DBFEXPLINK->REGISTERFIELDVAR(std::move(var)));
  EXPECT_EQ(limit->FIELDVARTYPE(), 16);
  t->FOPTIMIZEFILTER = true;
  t->ZKSETFILTEREXPR("AGE > LIMIT", false, false, false);
  t->ZKSETFILTERACTIVE(true);
  EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{2, 5}));
  auto [scan, r, fast] = both(*t, "AGE > LIMIT");
  EXPECT_EQ(r, 2);
  EXPECT_EQ(fast, scan);
}

}  // namespace
