// The generic tag over small tables: key upkeep after record writes, searches, ranges,
// key filters, the root check of TAGOPEN, external changes, expression widths and the
// build of keys that evaluate to Null.
#include <gtest/gtest.h>

#include "../TableEngineTestSupport.h"
#include "IndexTestTree.h"
#include "tableengine/Morvane6SQL.h"
#include "tableengine/index/Morvane6Index_pages.h"

namespace {

using namespace indextest;
using Morvane6Globals::BTTM_RECORD;
using Morvane6Globals::NEXT_RECORD;
using Morvane6Globals::PREV_RECORD;
using Morvane6Globals::SAME_RECORD;
using Morvane6Globals::TOP_RECORD;
using tabletest::FieldDef;
using tabletest::ScratchDir;

// A table that tells its index file of every write, as the table handler does.
class IndexedTable : public ZKO_dBaseFld {
 public:
  using ZKO_dBaseFld::ZKO_dBaseFld;
  // On a post-write event with an index file attached, an ACTION of 0 passes the table's current
  // RECNUMBER and true to TAGUPDATE, and any other ACTION is passed on as the record number with
  // false. The base handler then runs for every event.
  bool ZKDBFEVENT(dbFileEvent EVENT, int32_t ACTION) override {
    // Before the base clears RECMODIFIED.
    if (EVENT == dbPostWrite && index)
      index->TAGUPDATE(ACTION == 0 ? RECNUMBER : ACTION, ACTION == 0);
    return ZKO_dBaseFld::ZKDBFEVENT(EVENT, ACTION);
  }
  // Stays null until the fixture's open() links the index file, and writes made while it is null
  // update no tag.
  ZKobjIndexFile* index = nullptr;
};

// The widths add up to the 16 characters that row() builds for each record.
const std::vector<FieldDef> kFields = {{"NAME", 'C', 10, 0}, {"N", 'N', 5, 0}, {"OK", 'L', 1, 0}};

// NAME (10) N (5) OK (1)
std::string row(const std::string& name, int n, bool ok) {
  // Lays out one record: for example, row("JONES", 30, true) gives "JONES" padded to 10, then "
  // 30", then "T".
  std::string r = name;
  r.resize(10, ' ');
  std::string num = std::to_string(n);
  r += std::string(5 - num.size(), ' ') + num;
  r += ok ? "T" : "F";
  return r;
}

class TagTable : public ::testing::Test {
 public:
  // Writes a fresh table file from the rows, opens it and attaches a new test index file. The
  // table pointer is set last so that writes made from then on reach the file's tags.
  void open(const std::vector<std::string>& rows) {
    path_ = dir_.file("people.dbf");
    tabletest::write_all(path_, tabletest::table_image(0x03, kFields, rows));
    table_ = std::make_unique<IndexedTable>(path_, "", true, false);
    file_ = std::make_unique<TestIndexFile>(table_.get(), false);
    file_->INDEXNAME = "people.tix";
    table_->index = file_.get();
  }
  TestIndexTag* tag(std::string_view key, std::string_view cond = {}, bool unique = false,
                    int16_t width = 10) {
    // Each call adds another tag named T. DEFAULTLEN is set before INDEXTAGNEW builds the keys, so
    // the width reaches the build; TwoTagsOfDifferentWidthsOnOneTable relies on this.
    TestIndexTag* t = file_->add("T", 3);
    t->DEFAULTLEN = width;
    t->INDEXTAGNEW("T", key, cond, true, unique);
    return t;
  }
  void rewrite(int32_t rec, const char* field, const std::string& value) {
    // Load, change one field, write back: ZKPUTREC raises the post-write event that makes
    // IndexedTable call TAGUPDATE for this record.
    table_->ZKGETREC(rec);
    table_->ZKSTRINGPUT(field, value);
    table_->ZKPUTREC(rec);
  }
  void append(const std::string& name, int n, bool ok) {
    // ZKBLANK clears the record buffer so fields not set here are blank. On kPeople the first
    // append becomes record 6.
    table_->ZKBLANK();
    table_->ZKSTRINGPUT("NAME", name);
    table_->ZKSTRINGPUT("N", std::to_string(n));
    table_->ZKSTRINGPUT("OK", ok ? "T" : "F");
    table_->ZKAPPEND();
  }

  ScratchDir dir_;
  std::string path_;
  std::unique_ptr<IndexedTable> table_;
  std::unique_ptr<TestIndexFile> file_;
};

// Records 1 to 5. By NAME the order is ADAMS(3) BAKER(5) JONES(1) SMITH(2) SMYTHE(4), and only
// ADAMS has OK false, so a FOR OK tag leaves it out.
const std::vector<std::string> kPeople = {row("JONES", 30, true), row("SMITH", 40, true),
                                          row("ADAMS", 20, false), row("SMYTHE", 50, true),
                                          row("BAKER", 10, true)};

TEST_F(TagTable, BuildAndCurrentRecord) {
  open(kPeople);
  TestIndexTag* t = tag("NAME");
  // A character field gives a character key.
  EXPECT_EQ(t->KEYTYPE, 'C');
  EXPECT_EQ(walk_forward(*t),
            (Entries{{"ADAMS", 3}, {"BAKER", 5}, {"JONES", 1}, {"SMITH", 2}, {"SMYTHE", 4}}));
  EXPECT_EQ(t->GETINDEXEXPRESSION(), "NAME");
  // TAGOPEN(1) and KEYSYNC stand on the table's current record.
  table_->ZKGETREC(1);
  t->TAGOPEN(1);
  EXPECT_EQ(current(*t), (Entry{"JONES", 1}));
  table_->ZKGETREC(4);
  // KEYSYNC finds record 4 (SMYTHE), the greatest name, so the next read finds no key, returns 0
  // and sets TAGEOF.
  EXPECT_EQ(t->KEYSYNC(4), 4);
  EXPECT_EQ(t->KEYREAD(NEXT_RECORD), 0);
  EXPECT_TRUE(t->TAGEOF);
}

TEST_F(TagTable, KeyUpdateCases) {
  struct Case {
    const char* name;
    const char* key;
    const char* cond;
    bool unique;
    std::function<void(TagTable&)> write;
    bool changed;
    Entries after;
  };
  // Each case names a key, a FOR condition, a unique flag, one write, whether KEYUPDATED should be
  // set, and the tag afterwards. For example, renaming SMITH(2) to ZED moves record 2 to the end,
  // and changing only N leaves the key alone so no update is reported.
  const Case cases[] = {
      {"key changed",
       "NAME",
       "",
       false,
       [](TagTable& f) { f.rewrite(2, "NAME", "ZED"); },
       true,
       {{"ADAMS", 3}, {"BAKER", 5}, {"JONES", 1}, {"SMYTHE", 4}, {"ZED", 2}}},
      {"key unchanged",
       "NAME",
       "",
       false,
       [](TagTable& f) { f.rewrite(2, "N", "41"); },
       false,
       {{"ADAMS", 3}, {"BAKER", 5}, {"JONES", 1}, {"SMITH", 2}, {"SMYTHE", 4}}},
      {"FOR true to false",
       "NAME",
       "OK",
       false,
       [](TagTable& f) { f.rewrite(2, "OK", "F"); },
       true,
       {{"BAKER", 5}, {"JONES", 1}, {"SMYTHE", 4}}},
      {"FOR false to true",
       "NAME",
       "OK",
       false,
       [](TagTable& f) { f.rewrite(3, "OK", "T"); },
       true,
       {{"ADAMS", 3}, {"BAKER", 5}, {"JONES", 1}, {"SMITH", 2}, {"SMYTHE", 4}}},
      {"FOR false stays false",
       "NAME",
       "OK",
       false,
       [](TagTable& f) { f.rewrite(3, "NAME", "ABLE"); },
       false,
       {{"BAKER", 5}, {"JONES", 1}, {"SMITH", 2}, {"SMYTHE", 4}}},
      {"unique duplicate appended",
       "NAME",
       "",
       true,
       [](TagTable& f) { f.append("SMITH", 1, true); },
       true,
       {{"ADAMS", 3}, {"BAKER", 5}, {"JONES", 1}, {"SMITH", 2}, {"SMYTHE", 4}}},
      {"unique rewrite keeping the key",
       "NAME",
       "",
       true,
       [](TagTable& f) { f.rewrite(2, "N", "1"); },
       false,
       {{"ADAMS", 3}, {"BAKER", 5}, {"JONES", 1}, {"SMITH", 2}, {"SMYTHE", 4}}},
      {"appended greatest key",
       "NAME",
       "",
       false,
       [](TagTable& f) { f.append("ZZ", 1, true); },
       true,
       {{"ADAMS", 3}, {"BAKER", 5}, {"JONES", 1}, {"SMITH", 2}, {"SMYTHE", 4}, {"ZZ", 6}}},
      {"appended key among others",
       "NAME",
       "",
       false,
       [](TagTable& f) { f.append("KING", 1, true); },
       true,
       {{"ADAMS", 3}, {"BAKER", 5}, {"JONES", 1}, {"KING", 6}, {"SMITH", 2}, {"SMYTHE", 4}}},
  };
  // Each pass reopens a fresh copy of kPeople, so no case sees the writes of an earlier one.
  for (const Case& c : cases) {
    open(kPeople);
    TestIndexTag* t = tag(c.key, c.cond, c.unique);
    c.write(*this);
    // KEYUPDATED reports whether the write changed the tag. In the unique case with a duplicate
    // SMITH appended it is still true, although the walk shows no record 6.
    EXPECT_EQ(t->KEYUPDATED, c.changed) << c.name;
    EXPECT_FALSE(t->TAGUPDATING) << c.name;
    EXPECT_EQ(walk_forward(*t), c.after) << c.name;
    // stored_entries reads what reached the file, so the tag is checked on disk as well as through
    // its own reads.
    EXPECT_EQ(stored_entries(*file_, *t), c.after) << c.name;
    file_->close_tags();
    table_.reset();
    file_.reset();
  }
}

TEST_F(TagTable, AppendedGreatestKeyLeavesTheTagAtTheEnd) {
  open(kPeople);
  TestIndexTag* t = tag("NAME");
  // ZZ sorts after SMYTHE, the last name in kPeople.
  ZKobjIndexKeyData k = text_key("ZZ", 6);
  ASSERT_TRUE(t->KEYADD(k));
  EXPECT_EQ(current(*t), (Entry{"ZZ", 6}));
  EXPECT_TRUE(t->TAGEOF);
  EXPECT_FALSE(t->TAGBOF);
}

TEST_F(TagTable, AFailedStoreClearsTheUpdatingFlag) {
  open(kPeople);
  TestIndexTag* t = tag("NAME");
  // One store fails. Its error comes out of the rewrite, and the tag must still leave its updating
  // state.
  t->fail_stores = 1;
  EXPECT_EQ(message_of([&] { rewrite(2, "NAME", "ZED"); }), "Error writing to test");
  EXPECT_FALSE(t->TAGUPDATING);
}

TEST_F(TagTable, AKeyTheFormatRefusesLeavesTheTagAsItWas) {
  open(kPeople);
  // Below N 100 the key is NAME. Rewriting record 2 with N 500 selects the longer branch, whose
  // length the key format refuses.
  TestIndexTag* t = tag("IIF(N > 100, NAME + NAME + NAME + NAME + NAME, NAME)");
  Entries before = walk_forward(*t);
  EXPECT_EQ(message_of([&] { rewrite(2, "N", "500"); }),
            "Sort key length must be 1-40 bytes, is 45");
  EXPECT_FALSE(t->TAGUPDATING);
  // Neither the tag's reads nor the stored entries show any trace of the refused key.
  EXPECT_EQ(walk_forward(*t), before);
  EXPECT_EQ(stored_entries(*file_, *t), before);
}

TEST_F(TagTable, FindAndHuntBesideALongerKey) {
  struct Case {
    bool exact;
    const char* key;
    int32_t found;
    int32_t then_same;  // KEYREAD(SAME_RECORD) after the find
    int32_t hunt;
  };
  // The fields are exact match, searched key, KEYFIND result, KEYREAD(SAME_RECORD) result and
  // HUNTDUPLICATE result. With exact matching off, SM finds SMITH(2). With it on, the find returns
  // 0 but still stands on SMITH, so the same-record read gives 2. ZZ is past every key, so both
  // give 0.
  const Case cases[] = {
      {false, "SM", 2, 2, 0},   {true, "SM", 0, 2, 0},  {false, "SMITH", 2, 2, 2},
      {true, "SMITH", 2, 2, 2}, {false, "ZZ", 0, 0, 0},
  };
  for (const Case& c : cases) {
    open(kPeople);
    TestIndexTag* t = tag("NAME");
    // ZKVEXACTMATCH is a table setting, and it alone decides between prefix and whole-key matching
    // in KEYFIND.
    table_->ZKVEXACTMATCH = c.exact;
    EXPECT_EQ(t->KEYFIND(text_key(c.key)), c.found) << c.key << c.exact;
    EXPECT_EQ(t->KEYREAD(SAME_RECORD), c.then_same) << c.key << c.exact;
    // The hunt compares in full and leaves the position alone.
    t->KEYREAD(TOP_RECORD);
    // SM is not a whole key, so the hunt gives 0 whatever the exact setting. The position stays on
    // ADAMS, the top, and the next key is BAKER(5).
    EXPECT_EQ(t->HUNTDUPLICATE(text_key(c.key)), c.hunt) << c.key << c.exact;
    EXPECT_EQ(current(*t), (Entry{"ADAMS", 3}));
    EXPECT_EQ(t->KEYREAD(NEXT_RECORD), 5);
    // Tags are closed before the table and file go, then rebuilt on the next pass.
    file_->close_tags();
    table_.reset();
    file_.reset();
  }
}

TEST_F(TagTable, TwoTagsOfDifferentWidthsOnOneTable) {
  open(kPeople);
  TestIndexTag* wide = tag("STR(N)", "", false, 10);
  TestIndexTag* narrow = tag("STR(N)", "", false, 4);
  // The expression link's default string size is 10 before and after both tags read, so each tag's
  // width applies only to its own keys.
  EXPECT_EQ(table_->DBFEXPLINK->DEFAULTSTRSIZE(), 10);
  wide->KEYREAD(TOP_RECORD);
  narrow->KEYREAD(TOP_RECORD);
  EXPECT_EQ(wide->CURKEYINFO->GETSTRING(), "        10");
  EXPECT_EQ(narrow->CURKEYINFO->GETSTRING(), "  10");
  // BAKER's N goes from 10, the smallest, to 99, the greatest, so record 5 moves from first to
  // last in both tags.
  rewrite(5, "N", "99");
  EXPECT_EQ(walk_forward(*wide).back(), (Entry{"        99", 5}));
  EXPECT_EQ(walk_forward(*narrow).back(), (Entry{"  99", 5}));
  EXPECT_EQ(table_->DBFEXPLINK->DEFAULTSTRSIZE(), 10);
}

// A field variable that gives Null for even records.
class null_on_even : public TzkUserDefFieldVar {
 public:
  // The variable is named MAYBE in expressions and reads RECNUMBER from the table it was given.
  explicit null_on_even(ZKO_dBaseFld* table) : TzkUserDefFieldVar("MAYBE"), table_(table) {}
  void FIELDVARRESULT(Variant& BUFVAR, TzkExpResultType& EXPRESULT) override {
    // Odd records give text such as K3. Both branches report a text result, so the tag stays a
    // character tag.
    if (table_->RECNUMBER % 2 == 0)
      BUFVAR.SetNull();
    else
      BUFVAR.SetString("K" + std::to_string(table_->RECNUMBER));
    EXPRESULT = rtText;
  }

 private:
  ZKO_dBaseFld* table_;
};

TEST_F(TagTable, NullKeysInABuildAreEmptyKeys) {
  open(kPeople);
  // The variable is registered before the tag is made, so the MAYBE expression can be resolved
  // when the tag builds.
  table_->DBFEXPLINK->REGISTERFIELDVAR(std::make_unique<null_on_even>(table_.get()));
  TestIndexTag* t = tag("MAYBE");
  // The Null keys of records 2 and 4 are stored as empty keys. They sort before K1, with ties in
  // record order.
  EXPECT_EQ(walk_forward(*t), (Entries{{"", 2}, {"", 4}, {"K1", 1}, {"K3", 3}, {"K5", 5}}));
}

// After another program's change a step reopens its path onto the entry it stood on,
// which a key walk moves apart from the table's current record; a path that stands on
// no entry is opened onto the table's current record. By NAME: ADAMS(3) BAKER(5)
// JONES(1) SMITH(2) SMYTHE(4).
TEST_F(TagTable, ExternalChangeReopensWhereTheStepBegan) {
  struct Case {
    const char* name;
    // Otherwise the path opens at the top and takes this many NEXT_RECORD steps. For example, 2
    // steps reach JONES(1).
    int32_t steps_from_top;  // -1: the path opened unpositioned
    int32_t table_record;
    int32_t code;
    int32_t reached;
  };
  // In the second case the path stands on JONES while the table stands on ADAMS, and NEXT reaches
  // SMITH(2), not BAKER: the step starts from the path's own entry. PREVIOUS from JONES reaches
  // BAKER(5). With no entry, the path opens on JONES, the table's record, and NEXT gives SMITH(2).
  const Case cases[] = {
      {"next from the top, the table on JONES", 0, 1, NEXT_RECORD, 5},
      {"next from JONES, the table on ADAMS", 2, 3, NEXT_RECORD, 2},
      {"previous from JONES, the table on SMYTHE", 2, 4, PREV_RECORD, 5},
      {"same on BAKER, the table on SMITH", 1, 2, SAME_RECORD, 5},
      {"next with no entry, the table on JONES", -1, 1, NEXT_RECORD, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file goes before the table here, because the table may still hold a pointer to it from
    // the previous pass.
    file_.reset();
    table_.reset();
    open(kPeople);
    TestIndexTag* t = tag("NAME");
    t->TAGOPEN(c.steps_from_top < 0 ? 2 : 0);
    for (int32_t k = 0; k < c.steps_from_top; ++k) t->KEYREAD(NEXT_RECORD);
    table_->ZKGETREC(c.table_record);
    // Counts page loads, so a rise shows that the read really reopened its path.
    const int32_t loads = t->loads;
    // Marks the file as changed by another program. The read must clear the mark once it has
    // reopened.
    file_->external = 1;
    EXPECT_EQ(t->KEYREAD(c.code), c.reached);
    EXPECT_GT(t->loads, loads);
    EXPECT_EQ(file_->external, 0);
  }
}

// Ranges over the tree of a table-less tag.
struct RangeCase {
  const char* name;
  // Loaded into the tag in the listed order. lo and hi are the range ends, with an empty string
  // leaving that end open.
  Entries keys;
  const char* lo;
  const char* hi;
  bool partial;
  Entries forward;
};

TEST(IndexTagRanges, FromBToD) {
  const Entries letters = {{"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}, {"E", 5}, {"F", 6}};
  const Entries pairs = {{"AZ", 1}, {"BA", 2}, {"BB", 3}, {"CA", 4},
                         {"DA", 5}, {"DB", 6}, {"EA", 7}};
  // With partial set, an end is compared only over its own length, so D admits DA and DB. Compared
  // in full, DA sorts above D and is out, while BA, being at least B, is in. BB to CC admits only
  // C, and BB to BC admits nothing.
  const RangeCase cases[] = {
      {"letters", letters, "B", "D", false, {{"B", 2}, {"C", 3}, {"D", 4}}},
      {"partial", pairs, "B", "D", true, {{"BA", 2}, {"BB", 3}, {"CA", 4}, {"DA", 5}, {"DB", 6}}},
      {"full", pairs, "B", "D", false, {{"BA", 2}, {"BB", 3}, {"CA", 4}}},
      {"open low", letters, "", "B", false, {{"A", 1}, {"B", 2}}},
      {"open high", letters, "E", "", false, {{"E", 5}, {"F", 6}}},
      {"between keys", letters, "BB", "CC", false, {{"C", 3}}},
      {"empty", letters, "BB", "BC", false, {}},
  };
  for (const RangeCase& c : cases) {
    // A file with no table: keys come only from KEYADD, not from records.
    TestIndexFile file(nullptr, false);
    TestIndexTag* t = file.make_tag("", 3);
    for (const Entry& e : c.keys) {
      ZKobjIndexKeyData k = text_key(e.first, e.second);
      t->KEYADD(k);
    }
    // Opened without a position: the walks below start from the range itself.
    t->TAGOPEN(2);
    TzkVariant lo, hi;
    lo.PUTSTRING(c.lo);
    hi.PUTSTRING(c.hi);
    // Both true flags keep a key equal to an end inside the range.
    ASSERT_TRUE(t->SETRANGE(&lo, true, &hi, true, c.partial));
    EXPECT_EQ(t->GETRANGEACTIVE(), true) << c.name;
    EXPECT_EQ(walk_forward(*t), c.forward) << c.name;
    // Read from the high end down and then reversed, so it must match the forward walk exactly.
    Entries back = walk_backward(*t);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, c.forward) << c.name;
    // Reading past the last key of the range sets TAGEOF and gives 0.
    t->KEYREAD(BTTM_RECORD);
    EXPECT_EQ(t->KEYREAD(NEXT_RECORD), 0) << c.name;
    EXPECT_TRUE(t->TAGEOF) << c.name;
    // GETRANGECOUNT counts the same keys the walks visited: 0 for the empty case.
    EXPECT_EQ(t->GETRANGECOUNT(), static_cast<int32_t>(c.forward.size())) << c.name;
    // Null ends clear the range, and GETRANGEACTIVE shows it.
    ASSERT_TRUE(t->SETRANGE(nullptr, true, nullptr, true, false));
    EXPECT_FALSE(t->GETRANGEACTIVE());
  }
}

TEST(IndexTagRanges, KeyInRangeAndFindsWithinARange) {
  TestIndexFile file(nullptr, false);
  TestIndexTag* t = file.make_tag("", 3);
  for (auto s : {"A", "B", "C", "D", "E"}) {
    ZKobjIndexKeyData k = text_key(s, s[0] - 'A' + 1);
    t->KEYADD(k);
  }
  t->TAGOPEN(2);
  TzkVariant lo, hi;
  lo.PUTSTRING("B");
  hi.PUTSTRING("D");
  // B is excluded and D included, so only C and D lie in the range.
  t->SETRANGE(&lo, false, &hi, true, false);
  struct Case {
    const char* key;
    int32_t found;
    int32_t in_range;
  };
  // A clear LOINRANGE excludes a key equal to the low end.
  const Case cases[] = {{"C", 3, 0}, {"D", 4, 0}, {"E", 0, -1}, {"A", 0, 2}, {"B", 0, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(t->KEYFIND(text_key(c.key)), c.found) << c.key;
    // Clears the flags a failed find may leave, so each case calls KEYINRANGE with the same flag
    // state.
    t->TAGEOF = t->TAGBOF = false;
    EXPECT_EQ(t->KEYINRANGE(), c.in_range) << c.key;
  }
}

TEST(IndexTagFilter, EachOperator) {
  TestIndexFile file(nullptr, false);
  TestIndexTag* t = file.make_tag("", 3);
  // Three B keys, for records 7, 3 and 9, give each operator duplicates to handle.
  for (const Entry& e : Entries{{"A", 1}, {"B", 7}, {"B", 3}, {"B", 9}, {"C", 4}, {"D", 5}}) {
    ZKobjIndexKeyData k = text_key(e.first, e.second);
    t->KEYADD(k);
  }
  struct Case {
    uint8_t op;
    const char* key;
    std::vector<int32_t> records;
  };
  // Each case lists, in record order, the records whose bits the filter sets for that operator
  // byte and key. Byte 0x99 sets none.
  const Case cases[] = {
      {0x81, "B", {3, 7, 9}},
      {0x83, "B", {4, 5}},
      {0x84, "B", {1}},
      {0x85, "B", {3, 4, 5, 7, 9}},
      {0x86, "B", {1, 3, 7, 9}},
      {0x81, "BB", {}},
      {0x83, "D", {}},
      {0x84, "A", {}},
      {0x86, "Z", {1, 3, 4, 5, 7, 9}},
      {0x85, "0", {1, 3, 4, 5, 7, 9}},
      {0x99, "B", {}},
  };
  for (const Case& c : cases) {
    TzkHugeSet set;
    set.CHANGEBIT(2, 1);  // cleared by the filter
    std::string op(1, static_cast<char>(c.op));
    EXPECT_EQ(t->KEYFILTER(op, text_key(c.key), set), 0);
    std::vector<int32_t> got;
    // Record numbers 0 to 10 cover every record given to the tag and the preset bit 2.
    for (int32_t r = 0; r <= 10; ++r)
      if (set.BITVALUE(r)) got.push_back(r);
    EXPECT_EQ(got, c.records) << std::hex << int(c.op) << " " << c.key;
  }
}

TEST(IndexTagOpen, ARootThatIsNoneIsCorruption) {
  TestIndexFile file(nullptr, false);
  file.INDEXNAME = "c.tix";
  TestIndexTag* t = file.make_tag("", 3);
  for (auto s : {"A", "B", "C", "D"}) {
    ZKobjIndexKeyData k = text_key(s, 1);
    t->KEYADD(k);
  }
  // All four keys fit on one page, so this is the block that KEYADD left as root.
  int32_t root = t->ROOTBLOCK;
  // A stale root number: the header's is taken.
  t->ROOTBLOCK = root + 1;
  // false_root names a block that TAGOPEN must not accept as a root.
  t->false_root = root + 1;
  t->TAGOPEN(0);
  EXPECT_EQ(t->ROOTBLOCK, root);
  EXPECT_EQ(current(*t), (Entry{"A", 1}));
  // Neither the root number nor the header's names a root.
  t->false_root = root;
  // The corruption message names the index file and then the tag, T, after an arrow.
  EXPECT_EQ(message_of([&] { t->TAGOPEN(0); }), "Index file c.tix->T is corrupted");
  // After the failed open the tag holds no root page.
  EXPECT_EQ(t->ROOTPAGE, nullptr);
}

}  // namespace

namespace {

using namespace indextest;

// A key greater than every key goes after the physical last key, whatever range the
// tag reads within.
TEST(IndexTagRanges, AGreatestKeyAddedUnderARangeGoesLast) {
  TestIndexFile file(nullptr, false);
  TestIndexTag* t = file.make_tag("", 3);
  for (auto s : {"A", "B", "C", "D", "E"}) {
    ZKobjIndexKeyData k = text_key(s, s[0] - 'A' + 1);
    t->KEYADD(k);
  }
  t->TAGOPEN(2);
  TzkVariant lo, hi;
  lo.PUTSTRING("B");
  hi.PUTSTRING("C");
  // The range keeps only B and C, and KEYADD is then called while it is active.
  t->SETRANGE(&lo, true, &hi, true, false);
  ZKobjIndexKeyData z = text_key("Z", 9);
  ASSERT_TRUE(t->KEYADD(z));
  EXPECT_EQ(current(*t), (Entry{"Z", 9}));
  EXPECT_TRUE(t->TAGEOF);
  // Null ends remove the range, so the walks see every key, Z among them.
  t->SETRANGE(nullptr, true, nullptr, true, false);
  const Entries all = {{"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}, {"E", 5}, {"Z", 9}};
  EXPECT_EQ(walk_forward(*t), all);
  EXPECT_EQ(stored_entries(file, *t), all);
}

// A range open at its high end still ends a backward read at its low end.
TEST(IndexTagRanges, ALowEndAloneStopsBackwardReads) {
  TestIndexFile file(nullptr, false);
  TestIndexTag* t = file.make_tag("", 3);
  for (auto s : {"A", "B", "C", "D"}) {
    ZKobjIndexKeyData k = text_key(s, s[0] - 'A' + 1);
    t->KEYADD(k);
  }
  t->TAGOPEN(2);
  TzkVariant lo;
  lo.PUTSTRING("C");
  // A null high end leaves the range open above C, and both ends are inclusive.
  t->SETRANGE(&lo, true, nullptr, true, false);
  // The backward read starts at D, the last key, and stops after C, the low end.
  EXPECT_EQ(walk_backward(*t), (Entries{{"D", 4}, {"C", 3}}));
  EXPECT_TRUE(t->TAGBOF);
}

}  // namespace
