// The compound file: the new file's bytes, tags listed, replaced, deleted and rebuilt,
// collation, the production mark, the change counter between two file objects, and
// damaged files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "IndexFormatTestSupport.h"
#include "tableengine/Morvane6Tools.h"
#include "tableengine/index/Morvane6CDX.h"

namespace {

using indextest::error_of;
using indextest::IndexedTable;
using indextest::records;
using Morvane6Tools::get_be32;
using Morvane6Tools::get_le16;
using Morvane6Tools::get_le32;
using Morvane6Tools::PADL;
using Morvane6Tools::put_le16;
using Morvane6Tools::put_le32;
using tabletest::FieldDef;
using tabletest::read_all;
using tabletest::ScratchDir;
using tabletest::write_all;
using namespace Morvane6CDX;

// Each row made by row below is 28 characters wide, the three field widths in order: 10 for NAME,
// 10 for AMT and 8 for BORN.
const std::vector<FieldDef> kFields = {
    {"NAME", 'C', 10, 0}, {"AMT", 'N', 10, 2}, {"BORN", 'D', 8, 0}};

// Pads or cuts NAME to 10 characters and BORN to 8 with spaces, so a missing date becomes eight
// blanks; the amount goes through PADL to width 10. For example, row("SMITH", "42.00", "19800101")
// gives "SMITH" with five trailing blanks, then the padded amount, then "19800101".
std::string row(std::string name, const std::string& amt, std::string born = "") {
  name.resize(10, ' ');
  born.resize(8, ' ');
  return name + PADL(amt, 10) + born;
}

// By NAME: ADAMS(3) BAKER(6) JONES(2) SMITH(1) SMITH(4), the blank name (5) first.
const std::vector<std::string> kRows = {row("SMITH", "42.00", "19800101"),
                                        row("JONES", "-2.50", "19991231"),
                                        row("ADAMS", "7.25", "19650315"),
                                        row("SMITH", "0.00", "20000229"),
                                        row("", "-2.00"),
                                        row("BAKER", "1.00", "19800101")};

// The compound tag's entries (name, header offset) as its root leaf holds them.
std::vector<std::pair<std::string, int32_t>> compound_entries(const std::vector<uint8_t>& f) {
  std::vector<std::pair<std::string, int32_t>> out;
  // The compound root's offset is the file's first four bytes, read little-endian.
  const uint32_t root = get_le32(f.data());
  // The root page is read as 512 bytes, so it must end inside the file; otherwise the empty result
  // makes the caller's comparison fail instead of reading past the buffer.
  EXPECT_LE(root + 512, f.size());
  if (root + 512 > f.size()) return out;
  // Bit 2 of the node attribute marks a leaf, so a compound tag spread over more than one page
  // fails here.
  EXPECT_EQ(get_le16(&f[root]) & 2, 2) << "the compound root is a leaf";
  // Compound keys are 10 bytes in machine text form, and each entry's number is the offset of that
  // tag's header, not a table record.
  EXPECT_TRUE(
      decode_leaf(&f[root], 10, key_form::machine_text, [&](std::string_view key, uint32_t rec) {
        out.emplace_back(std::string(key), static_cast<int32_t>(rec));
      }));
  return out;
}

// Each test gets a fresh scratch directory with t.dbf holding the six rows of kRows.
class CDXFile : public ::testing::Test {
 protected:
  void SetUp() override { indextest::write_table(dir_.file("t.dbf"), kFields, kRows); }
  // The collation choice is global, so it is set back to Machine after every test; a test that
  // sets General and then fails cannot leak it into the next test.
  void TearDown() override { ZKBYTCDXCOLLATEINFO = ZKsetCDXCollateType::Machine; }

  std::unique_ptr<IndexedTable> table(bool shared = false) {
    return std::make_unique<IndexedTable>(dir_.file("t.dbf"), shared);
  }
  // The file of the table, created when missing.
  std::unique_ptr<ZKobjCDXFile> open(IndexedTable& t, const std::string& name = "t",
                                     bool create = true, bool shared = false) {
    // The last argument is the overwrite flag, as WaysToGetANewFile shows, so this helper never
    // creates over an existing file.
    return std::make_unique<ZKobjCDXFile>(&t, name, true, shared, create, false);
  }
  std::string cdx() const { return dir_.file("t.cdx"); }
  // Lists tag names in TAGBYNUMBER order; the tests use it to tell the order of a file still open
  // from the order of a reopened one.
  static std::vector<std::string> names(const ZKobjIndexFile& f) {
    std::vector<std::string> out;
    for (int32_t k = 0; k < f.TAGCOUNT(); ++k) out.push_back(f.TAGBYNUMBER(k)->TAGNAME);
    return out;
  }

  ScratchDir dir_;
};

TEST_F(CDXFile, NewFileIsAnEmptyCompoundTag) {
  // The file object lives in the inner scope, so it is destroyed before its bytes are read back.
  auto t = table();
  {
    auto f = open(*t);
    ASSERT_TRUE(f->CREATEOK);
    EXPECT_EQ(f->TAGCOUNT(), 0);
  }
  const std::vector<uint8_t> f = read_all(cdx());
  // A new file is 1024 bytes of compound header plus one 512-byte leaf, which is why the root is
  // at 1024.
  ASSERT_EQ(f.size(), 1536u);
  const uint8_t* leaf = &f[1024];
  const leaf_layout l = get_leaf_layout(leaf);
  struct Case {
    const char* field;
    int64_t got, want;
  };
  // NODE_ATR 3 is the leaf bit 2 plus the root bit 1. Pointers of -1 mean no sibling leaves.
  // FREESPACE 488 is the 512-byte page less 24 bytes of leaf header. Four short bytes give 32
  // bits, which split into 4 duplicate bits, 4 trailing bits and 24 record bits, matching the
  // 24-bit mask. Both expression lengths are 1 while the pool's first byte is 0. CHGFLAG is read
  // big-endian, as the change counter test also reads it.
  const Case cases[] = {
      {"ROOT", get_le32(&f[0]), 1024},
      {"FREEPTR", get_le32(&f[4]), 0},
      {"CHGFLAG", get_be32(&f[8]), 0},
      {"KEY_LGTH", get_le16(&f[12]), 10},
      {"INDEXOPTS", f[14], 0xE0},
      {"INDEXSIG", f[15], 1},
      {"ASCDESC", get_le16(&f[502]), 0},
      {"RESERVE4", get_le16(&f[504]), 0},
      {"FOREXPLEN", get_le16(&f[506]), 1},
      {"KEYEXPLEN", get_le16(&f[510]), 1},
      {"key pool", f[512], 0},
      {"NODE_ATR", get_le16(leaf), 3},
      {"ENTRY_CT", get_le16(leaf + 2), 0},
      {"LEFT_PTR", static_cast<int32_t>(get_le32(leaf + 4)), -1},
      {"RGHT_PTR", static_cast<int32_t>(get_le32(leaf + 8)), -1},
      {"FREESPACE", get_le16(leaf + 12), 488},
      {"SHORTBYTES", l.REQBYTE, 4},
      {"bits used", l.RNBITS + l.DCBITS + l.TCBITS, 32},
      {"DUPCNTBITS", l.DCBITS, 4},
      {"TRLCNTBITS", l.TCBITS, 4},
      {"RECNUMMASK", l.RNMASK, 0xFFFFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.field;
  // Nothing else in the header.
  for (size_t k = 16; k < 1024; ++k) {
    // Offsets 502 to 511 hold the fields checked above, so this range may be nonzero.
    if (k >= 502 && k <= 511) continue;
    ASSERT_EQ(f[k], 0) << "header byte " << k;
  }
}

TEST_F(CDXFile, WaysToGetANewFile) {
  enum Result { Missing, New, Refused };
  struct Case {
    const char* what;
    int before;  // bytes of the file beforehand, -1 missing
    bool create, overwrite;
    // Refused means the file object exists but is flagged CORRUPTED; Missing means it has no disk
    // file at all.
    Result result;
  };
  // Only a created file is new: an existing one too short for its header is damaged,
  // refused and left as it is.
  const Case cases[] = {
      {"missing, created", -1, true, false, New},
      {"missing, not created", -1, false, false, Missing},
      {"empty file created", 0, true, false, New},
      {"empty file opened", 0, false, false, Refused},
      {"one byte opened", 1, false, false, Refused},
      {"512 bytes opened", 512, false, false, Refused},
      {"512 bytes created without overwriting", 512, true, false, Refused},
      {"512 bytes created over", 512, true, true, New},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(cdx().c_str());
    // Fills with 0x5A so that a refused file can later be compared byte for byte with what was
    // there.
    const std::vector<uint8_t> before(static_cast<size_t>(std::max(c.before, 0)), 0x5A);
    if (c.before >= 0) write_all(cdx(), before);
    auto t = table();
    // Set to General before each open so the next check can prove that constructing the file
    // object puts the global back to Machine, whatever the outcome.
    ZKBYTCDXCOLLATEINFO = ZKsetCDXCollateType::General;
    {
      ZKobjCDXFile f(t.get(), "t", true, false, c.create, c.overwrite);
      EXPECT_EQ(ZKBYTCDXCOLLATEINFO, ZKsetCDXCollateType::Machine);
      EXPECT_EQ(f.CREATEOK, c.result == New);
      // Only the missing, not created case ends with no disk file.
      EXPECT_EQ(f.DISKFILE != nullptr, c.result != Missing);
      EXPECT_EQ(f.CORRUPTED, c.result == Refused);
      if (c.result == New) {
        ASSERT_TRUE(f.COMPOUNDTAG);
        EXPECT_EQ(f.COMPOUNDTAG->TAGNAME, "T");
      }
    }
    if (c.result == Missing) continue;
    const std::vector<uint8_t> img = read_all(cdx());
    // A refused file must be left exactly as it was found, bytes and size.
    if (c.result == Refused) {
      EXPECT_EQ(img, before);
      continue;
    }
    ASSERT_EQ(img.size(), 1536u);
    EXPECT_EQ(get_le32(&img[0]), 1024u);
    EXPECT_EQ(img[14], 0xE0);
  }
}

TEST_F(CDXFile, TagsComeBackInNameOrderWithTheirHeaders) {
  auto t = table();
  std::map<std::string, int32_t> headers;
  {
    auto f = open(*t);
    // The fourth argument chooses ascending order (BORN, given false, sorts descending) and the
    // fifth chooses unique keys, as the reindex test checks.
    ASSERT_TRUE(f->ADDTAG("NAME", "NAME", "", true, false));
    // Names are stored upper-cased whatever case is given, as the name list below shows.
    ASSERT_TRUE(f->ADDTAG("amt", "AMT", "", true, false));
    ASSERT_TRUE(f->ADDTAG("Born", "BORN", "", false, false));
    // In the order added while the file is open.
    EXPECT_EQ(names(*f), (std::vector<std::string>{"NAME", "AMT", "BORN"}));
    for (int32_t k = 0; k < f->TAGCOUNT(); ++k)
      headers[f->TAGBYNUMBER(k)->TAGNAME] = f->TAGBYNUMBER(k)->TAGBLOCK;
  }
  // Every page allocated once: the first tag's header follows the compound root.
  EXPECT_EQ(headers["NAME"], 1536);
  // Every allocation is a whole 512-byte page.
  const std::vector<uint8_t> img = read_all(cdx());
  EXPECT_EQ(img.size() % 512, 0u);
  // The compound leaf keeps tag names in key order, each paired with its header offset, so its
  // order differs from the order of adding.
  EXPECT_EQ(compound_entries(img),
            (std::vector<std::pair<std::string, int32_t>>{
                {"AMT", headers["AMT"]}, {"BORN", headers["BORN"]}, {"NAME", headers["NAME"]}}));
  // Reopened from the full path without creating, the tags now come in compound-key order.
  auto f = open(*t, dir_.file("t.cdx"), false);
  ASSERT_TRUE(f->CREATEOK);
  EXPECT_EQ(names(*f), (std::vector<std::string>{"AMT", "BORN", "NAME"}));
  t->index = f.get();
  struct Case {
    const char* tag;
    std::vector<int32_t> order;
    char type;
  };
  // Worked from kRows: AMT ascending is -2.50(2), -2.00(5), 0.00(4), 1.00(6), 7.25(3), 42.00(1).
  // BORN descending puts 20000229(4) first, then the tied 19800101 rows as 6 then 1, and the blank
  // date (5) last. NAME puts the blank name (5) first.
  const Case cases[] = {
      {"AMT", {2, 5, 4, 6, 3, 1}, 'N'},
      {"BORN", {4, 2, 6, 1, 3, 5}, 'D'},  // descending: equal keys by descending record
      {"NAME", {5, 3, 6, 2, 1, 4}, 'C'},
  };
  for (const Case& c : cases) {
    ZKobjIndexTag* tag = f->TAGBYNAME(c.tag);
    ASSERT_NE(tag, nullptr) << c.tag;
    EXPECT_EQ(tag->TAGBLOCK, headers[c.tag]) << c.tag;
    EXPECT_EQ(tag->KEYTYPE, c.type) << c.tag;
    EXPECT_EQ(records(*tag), c.order) << c.tag;
  }
  // t was declared before f, so f is destroyed first; clearing the pointer keeps t from holding a
  // destroyed file.
  t->index = nullptr;
}

TEST_F(CDXFile, SameNameReplacesTheTag) {
  auto t = table();
  int32_t old_header = 0;
  std::vector<uint8_t> old_bytes;
  {
    auto f = open(*t);
    ASSERT_TRUE(f->ADDTAG("NAME", "NAME", "", true, false));
    ASSERT_TRUE(f->ADDTAG("AMT", "AMT", "", true, false));
    old_header = f->TAGBYNAME("NAME")->TAGBLOCK;
    // The snapshot of the old file is taken with the tags closed.
    f->close_tags();
    old_bytes = read_all(cdx());
    // A lower-case name still matches NAME, so the tag is replaced rather than a third one added.
    ASSERT_TRUE(f->ADDTAG("name", "AMT", "AMT > 0", true, false));
    EXPECT_EQ(names(*f), (std::vector<std::string>{"AMT", "NAME"}));
  }
  const std::vector<uint8_t> img = read_all(cdx());
  auto entries = compound_entries(img);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].first, "NAME");
  // The new header sits at or past the old end of the file, so the replacement is appended rather
  // than written over the old tag.
  EXPECT_GE(entries[1].second, static_cast<int32_t>(old_bytes.size()));
  // The old tag's header and pages stay as they were.
  ASSERT_GT(img.size(), old_bytes.size());
  // Everything from the old header to the old end of the file is unchanged.
  EXPECT_TRUE(
      std::equal(old_bytes.begin() + old_header, old_bytes.end(), img.begin() + old_header));
  auto f = open(*t, "t", false);
  t->index = f.get();
  ZKobjIndexTag* tag = f->TAGBYNAME("NAME");
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->TAGBLOCK, entries[1].second);
  EXPECT_EQ(tag->KEYEXPR, "AMT");
  EXPECT_EQ(tag->FOREXPR, "AMT > 0");
  // The filter AMT > 0 keeps 42.00(1), 7.25(3) and 1.00(6), which ascending by amount gives 6, 3,
  // 1.
  EXPECT_EQ(records(*tag), (std::vector<int32_t>{6, 3, 1}));
  t->index = nullptr;
}

TEST_F(CDXFile, DeletingTags) {
  auto t = table();
  {
    auto f = open(*t);
    ASSERT_TRUE(f->ADDTAG("NAME", "NAME", "", true, false));
    ASSERT_TRUE(f->ADDTAG("AMT", "AMT", "", true, false));
    // Deleting a name that is not listed returns false; the lower-case name on the next line still
    // matches.
    EXPECT_FALSE(f->DELETETAG("BORN"));
    EXPECT_TRUE(f->DELETETAG("name"));
    EXPECT_EQ(names(*f), (std::vector<std::string>{"AMT"}));
  }
  EXPECT_EQ(compound_entries(read_all(cdx())).size(), 1u);
  {
    auto f = open(*t, "t", false);
    EXPECT_EQ(names(*f), (std::vector<std::string>{"AMT"}));
    // The last tag gone: the file is cut back to the empty compound tag.
    EXPECT_TRUE(f->DELETETAG("AMT"));
    EXPECT_EQ(f->TAGCOUNT(), 0);
    // 1536 is the compound header plus its single leaf, the same size as a new file.
    EXPECT_EQ(f->DISKFILE->ZKFILESIZE(), 1536);
    EXPECT_FALSE(f->DELETETAG("AMT"));
    // And takes tags again.
    ASSERT_TRUE(f->ADDTAG("BORN", "BORN", "", true, false));
  }
  const std::vector<uint8_t> img = read_all(cdx());
  // After the cut, the first tag added again gets its header at 1536, the page right after the
  // compound root.
  EXPECT_EQ(compound_entries(img), (std::vector<std::pair<std::string, int32_t>>{{"BORN", 1536}}));
}

TEST_F(CDXFile, TagNamesLongerThanTheCompoundKeysAreRefused) {
  auto t = table();
  auto f = open(*t);
  // Ten characters is exactly the compound key length of 10, so this name is accepted.
  ASSERT_TRUE(f->ADDTAG("ABCDEFGHIJ", "NAME", "", true, false));
  f->close_tags();
  const std::vector<uint8_t> before = read_all(cdx());
  EXPECT_EQ(error_of([&] { f->ADDTAG("ABCDEFGHIJK", "NAME", "", true, false); }),
            "Argument for tag name must be at most 10 characters");
  // The refused eleven-character name changes neither the bytes nor the tag count.
  EXPECT_EQ(read_all(cdx()), before);
  EXPECT_EQ(f->TAGCOUNT(), 1);
}

TEST_F(CDXFile, FailedBuildKeepsTheListedTag) {
  auto t = table();
  auto f = open(*t);
  ASSERT_TRUE(f->ADDTAG("NAME", "NAME", "", true, false));
  // The replacement's key expression fails to parse, which leaves both the listed tag and its
  // stored keys as they were, as the reopen below confirms.
  EXPECT_EQ(tabletest::message_of([&] { f->ADDTAG("NAME", "NAME +", "", true, false); }),
            "Syntax Error in expression \"NAME +\"");
  ASSERT_EQ(f->TAGCOUNT(), 1);
  EXPECT_EQ(f->TAGBYNUMBER(0)->KEYEXPR, "NAME");
  f.reset();
  f = open(*t, "t", false);
  ASSERT_TRUE(f->CREATEOK);
  t->index = f.get();
  EXPECT_EQ(records(*f->TAGBYNAME("NAME")), (std::vector<int32_t>{5, 3, 6, 2, 1, 4}));
  t->index = nullptr;
}

TEST_F(CDXFile, CollationOfANewTag) {
  struct Case {
    const char* what;
    bool general_before_open, general_after_open;
    ZKsetCDXCollateType want;
    int keylength;
  };
  const Case cases[] = {
      {"default", false, false, ZKsetCDXCollateType::Machine, 10},
      {"General before the open", true, false, ZKsetCDXCollateType::Machine, 10},
      {"General after the open", false, true, ZKsetCDXCollateType::General, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(cdx().c_str());
    auto t = table();
    {
      // Setting General before the open is undone by the constructor, so only a change made after
      // the open reaches ADDTAG.
      if (c.general_before_open) ZKBYTCDXCOLLATEINFO = ZKsetCDXCollateType::General;
      auto f = open(*t);
      if (c.general_after_open) ZKBYTCDXCOLLATEINFO = ZKsetCDXCollateType::General;
      ASSERT_TRUE(f->ADDTAG("NAME", "NAME", "", true, false));
      ZKBYTCDXCOLLATEINFO = ZKsetCDXCollateType::Machine;
    }
    const std::vector<uint8_t> img = read_all(cdx());
    const bool general = c.want == ZKsetCDXCollateType::General;
    // Offsets into the tag header at 1536: key length at +12 (doubled to 20 for the 10-character
    // field under General), signature at +15, and a zero-ended collation name at +494.
    EXPECT_EQ(get_le16(&img[1536 + 12]), c.keylength);
    EXPECT_EQ(img[1536 + 15], general ? 2 : 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&img[1536 + 494])),
              general ? "GENERAL" : "");
    auto f = open(*t, "t", false);
    auto* tag = static_cast<ZKobjCDXTag*>(f->TAGBYNAME("NAME"));
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->COLLATETYPE == ZKsetCDXCollateType::General, general);
  }
}

TEST_F(CDXFile, ReindexKeepsEachTagsCollationAndDefinition) {
  auto t = table();
  std::vector<uint8_t> built;
  {
    auto f = open(*t);
    // General applies only while NAME is added; AMT and BORN are added under Machine.
    ZKBYTCDXCOLLATEINFO = ZKsetCDXCollateType::General;
    ASSERT_TRUE(f->ADDTAG("NAME", "NAME", "", false, false));
    ZKBYTCDXCOLLATEINFO = ZKsetCDXCollateType::Machine;
    ASSERT_TRUE(f->ADDTAG("AMT", "AMT", "AMT < 5", true, true));
    ASSERT_TRUE(f->ADDTAG("BORN", "BORN", "", true, false));
    // The deleted BORN leaves pages in the file that nothing lists.
    ASSERT_TRUE(f->DELETETAG("BORN"));
  }
  built = read_all(cdx());
  std::map<std::string, std::vector<int32_t>> before;
  {
    auto f = open(*t, "t", false);
    t->index = f.get();
    for (const char* n : {"AMT", "NAME"}) before[n] = records(*f->TAGBYNAME(n));
    // The rebuild starts from nothing: the abandoned tag's pages are gone.
    f->REINDEX();
    // The rebuild writes only the listed tags, so the file ends smaller than the one holding
    // BORN's leftover pages.
    EXPECT_LT(f->DISKFILE->ZKFILESIZE(), static_cast<int64_t>(built.size()));
    EXPECT_EQ(names(*f), (std::vector<std::string>{"AMT", "NAME"}));
    t->index = nullptr;
  }
  auto f = open(*t, "t", false);
  t->index = f.get();
  auto* name = static_cast<ZKobjCDXTag*>(f->TAGBYNAME("NAME"));
  auto* amt = static_cast<ZKobjCDXTag*>(f->TAGBYNAME("AMT"));
  ASSERT_TRUE(name && amt);
  EXPECT_EQ(name->COLLATETYPE, ZKsetCDXCollateType::General);
  // The reopened NAME keeps its General collation, its key length of 20 and its descending order,
  // so these come from the stored header and not from the global setting.
  EXPECT_EQ(name->KEYLENGTH, 20);
  EXPECT_FALSE(name->ASCENDKEY);
  EXPECT_TRUE(amt->UNIQUEKEY);
  EXPECT_EQ(amt->FOREXPR, "AMT < 5");
  EXPECT_NE(amt->COLLATETYPE, ZKsetCDXCollateType::General);
  for (const char* n : {"AMT", "NAME"}) EXPECT_EQ(records(*f->TAGBYNAME(n)), before[n]) << n;
  t->index = nullptr;
}

TEST_F(CDXFile, ProductionMarkForTheTablesOwnFileOnly) {
  std::filesystem::create_directories(dir_.file("sub"));
  struct Case {
    const char* what;
    std::string name;
    uint8_t flag;
  };
  // The table's byte 28 is 1 only for a file with the table's base name in the table's own
  // directory, whether the name is given short or in full.
  const Case cases[] = {
      {"own name, own directory", "t", 1},
      {"own name given in full", dir_.file("t.cdx"), 1},
      {"another name", "other", 0},
      {"own name, another directory", dir_.file("sub/t.cdx"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The table is rewritten for each case so that one case's mark cannot carry into the next.
    indextest::write_table(dir_.file("t.dbf"), kFields, kRows);
    {
      auto t = table();
      auto f = open(*t, c.name);
      ASSERT_TRUE(f->CREATEOK);
      EXPECT_EQ(t->INDEXFLAG, c.flag);
      EXPECT_EQ(t->WITHINDEX, c.flag == 1);
    }
    EXPECT_EQ(read_all(dir_.file("t.dbf"))[28], c.flag);
  }
}

TEST_F(CDXFile, ChangeCounterBetweenTwoFileObjects) {
  {
    auto t = table();
    auto f = open(*t);
    ASSERT_TRUE(f->ADDTAG("NAME", "NAME", "", true, false));
  }
  // Two shared tables, each with its own file object on the same t.cdx.
  auto ta = table(true);
  auto tb = table(true);
  auto fa = open(*ta, "t", false, true);
  auto fb = open(*tb, "t", false, true);
  ta->index = fa.get();
  tb->index = fb.get();
  EXPECT_FALSE(fa->EXTERNALCHANGE());
  EXPECT_FALSE(fb->EXTERNALCHANGE());
  ta->rewrite(1, {"ZED", "1", ""});
  // One key-changing write raises the big-endian counter at offset 8 from 0 to 1.
  EXPECT_EQ(get_be32(read_all(cdx()).data() + 8), 1u);
  EXPECT_FALSE(fa->EXTERNALCHANGE()) << "its own write";
  EXPECT_TRUE(fb->EXTERNALCHANGE());
  // Each object remembers the count it last saw, so a change is reported only once.
  EXPECT_FALSE(fb->EXTERNALCHANGE()) << "reported once";
  // Two writes in a row are one change to the other object.
  ta->rewrite(2, {"YVES", "1", ""});
  ta->rewrite(3, {"XAVER", "1", ""});
  EXPECT_TRUE(fb->EXTERNALCHANGE());
  EXPECT_FALSE(fb->EXTERNALCHANGE());
  // A write that changes no key changes no counter.
  ta->rewrite(3, {"XAVER", "1", ""});
  EXPECT_FALSE(fb->EXTERNALCHANGE());
  tb->append({"ABEL", "2", ""});
  EXPECT_TRUE(fa->EXTERNALCHANGE());
  // Not while this object holds the lock.
  tb->rewrite(4, {"WALT", "1", ""});
  ASSERT_TRUE(fa->INDEXLOCK());
  EXPECT_FALSE(fa->EXTERNALCHANGE());
  fa->DISKFILE->ZKUNLOCK();
  EXPECT_TRUE(fa->EXTERNALCHANGE());
  // Both objects walk what the file holds.
  const std::vector<int32_t> by_name = {5, 7, 6, 4, 3, 2, 1};
  EXPECT_EQ(records(*fa->TAGBYNAME("NAME")), by_name);
  EXPECT_EQ(records(*fb->TAGBYNAME("NAME")), by_name);
  ta->index = nullptr;
  tb->index = nullptr;
  // A file not shared never asks.
  fa.reset();
  fb.reset();
  ta.reset();
  tb.reset();
  auto tc = table();
  auto fc = open(*tc, "t", false);
  tc->index = fc.get();
  EXPECT_FALSE(fc->EXTERNALCHANGE());
  tc->index = nullptr;
}

TEST_F(CDXFile, TruncationsOfASharedFile) {
  {
    auto t = table();
    auto f = open(*t);
    ASSERT_TRUE(f->ADDTAG("NAME", "NAME", "", true, false));
    ASSERT_TRUE(f->ADDTAG("AMT", "AMT", "", true, false));
  }
  auto ta = table(true);
  auto tb = table(true);
  auto fa = open(*ta, "t", false, true);
  auto fb = open(*tb, "t", false, true);
  ta->index = fa.get();
  // Another holder's lock refuses the truncation, and nothing is let go.
  ASSERT_TRUE(fb->INDEXLOCK());
  const std::vector<uint8_t> before = read_all(cdx());
  // The message carries the file's full path, and the file and the tag list are left untouched.
  EXPECT_EQ(error_of([&] { fa->REINDEX(); }), "Truncate requires full access to file " + cdx());
  EXPECT_EQ(read_all(cdx()), before);
  EXPECT_EQ(names(*fa), (std::vector<std::string>{"AMT", "NAME"}));
  fb->DISKFILE->ZKUNLOCK();
  // Releasing and destroying fb removes the other holder, so the next rebuild can cut the file.
  fb.reset();
  // Without one, the rebuild and the last deletion cut the file as usual.
  fa->REINDEX();
  EXPECT_EQ(names(*fa), (std::vector<std::string>{"AMT", "NAME"}));
  EXPECT_EQ(records(*fa->TAGBYNAME("NAME")), (std::vector<int32_t>{5, 3, 6, 2, 1, 4}));
  EXPECT_TRUE(fa->DELETETAG("AMT"));
  EXPECT_TRUE(fa->DELETETAG("NAME"));
  // Deleting the last tag brings the shared file back to the 1536-byte empty form.
  EXPECT_EQ(fa->DISKFILE->ZKFILESIZE(), 1536);
  ta->index = nullptr;
}

// A good file of one tag on NAME, to be damaged.
class CDXDamaged : public CDXFile {
 protected:
  // Builds from nothing a file of one ascending NAME tag, closes it by resetting, and returns its
  // bytes.
  std::vector<uint8_t> good() {
    std::remove(cdx().c_str());
    auto t = table();
    auto f = open(*t);
    EXPECT_TRUE(f->ADDTAG("NAME", "NAME", "", true, false));
    f.reset();
    return read_all(cdx());
  }
  // Rewrites the compound root leaf with one entry (NAME, OFFSET).
  static void list_at(std::vector<uint8_t>& f, uint32_t offset) {
    uint8_t* leaf = &f[1024];
    const leaf_entry e{"NAME", offset};
    // Uses the same key length of 10 and the same 24-bit record mask as a new file's compound
    // leaf, so only the offset differs from the good file.
    encode_leaf(leaf, build_layout(10, 0xFFFFFF, false), &e, 1, 10, key_form::machine_text);
  }
};

TEST_F(CDXDamaged, EveryDamageEndsInTheCorruptionMessage) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    // Only damage to the compound root leaf's own fields raises an error; every other case opens
    // quietly with the file flagged CORRUPTED.
    bool raised;  // else CREATEOK false with CORRUPTED
  };
  const Case cases[] = {
      {"compound root 0", [](auto& f) { put_le32(&f[0], 0); }, false},
      {"compound root inside its header", [](auto& f) { put_le32(&f[0], 512); }, false},
      {"compound root past the end", [](auto& f) { put_le32(&f[0], 1u << 20); }, false},
      {"compound root not on a page", [](auto& f) { put_le32(&f[0], 1030); }, false},
      {"compound key length 300", [](auto& f) { put_le16(&f[12], 300); }, false},
      {"compound key length 0", [](auto& f) { put_le16(&f[12], 0); }, false},
      {"entry past the end", [](auto& f) { list_at(f, static_cast<uint32_t>(f.size())); }, false},
      {"entry whose header runs past the end",
       [](auto& f) { list_at(f, static_cast<uint32_t>(f.size() - 512)); }, false},
      {"entry at the compound header", [](auto& f) { list_at(f, 0); }, false},
      {"entry off a page", [](auto& f) { list_at(f, 1600); }, false},
      {"entry far out", [](auto& f) { list_at(f, 0xFFFE00); }, false},
      {"tag header truncated", [](auto& f) { f.resize(1536 + 700); }, false},
      {"tag without a key expression", [](auto& f) { std::memset(&f[1536 + 512], 0, 512); }, false},
      {"tag root 0", [](auto& f) { put_le32(&f[1536], 0); }, false},
      {"compound root entry count 200", [](auto& f) { put_le16(&f[1024 + 2], 200); }, true},
      {"compound root is no root", [](auto& f) { put_le16(&f[1024], 2); }, true},
  };
  const std::vector<uint8_t> base = good();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The table is rewritten for each case so that each check of the production mark starts from
    // the same table.
    indextest::write_table(dir_.file("t.dbf"), kFields, kRows);
    std::vector<uint8_t> f = base;
    c.damage(f);
    write_all(cdx(), f);
    auto t = table();
    std::unique_ptr<ZKobjCDXFile> file;
    // error_of gives an empty string when the constructor raises nothing, which the unraised cases
    // expect.
    const std::string message = error_of([&] { file = open(*t, "t", false); });
    if (c.raised) {
      EXPECT_EQ(message, "Index file " + cdx() + "->T is corrupted");
      continue;
    }
    EXPECT_EQ(message, "");
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->CORRUPTED);
    EXPECT_FALSE(file->CREATEOK);
    // A damaged file does not set the table's production mark, even under the table's own name.
    EXPECT_EQ(t->INDEXFLAG, 0) << "no production mark";
    file.reset();
    // What the damage left is not written over by closing.
    EXPECT_EQ(read_all(cdx()), f);
  }
}

}  // namespace
