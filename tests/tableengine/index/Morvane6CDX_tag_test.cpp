// Compact-format tags over real tables: builds on the one-tag disk file and in the
// memory index, headers, seeks, key upkeep with splits, refusals of damaged files, and
// the independent reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "../TableEngineTestSupport.h"
#include "CDXTestFile.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/index/Morvane6CDX.h"
#include "tableengine/index/Morvane6Index_pages.h"
#include "tableengine/index/Morvane6MIX.h"

namespace {

using cdxtest::Entries;
using cdxtest::OneTagFile;
using tabletest::FieldDef;
using namespace Morvane6CDX;

// Three fields: NAME is 10 bytes of text, AGE is numeric with 4 columns and 1 decimal, and BORN is
// an 8-byte date. Each record built below is these 22 bytes in this order.
const std::vector<FieldDef> kFields = {
    {"NAME", 'C', 10, 0}, {"AGE", 'N', 4, 1}, {"BORN", 'D', 8, 0}};

// Lays out one record's field bytes. The name is cut or blank-padded to 10 bytes, the age is
// right-aligned in 4 columns, and the date is appended as given. It should be 8 characters, or 8
// blanks for an empty date. For example, ("ADAMS", "7", "19650315") gives "ADAMS     " + "   7" +
// "19650315".
std::string record(const std::string& name, const std::string& age, const std::string& born) {
  std::string r = name;
  r.resize(10, ' ');
  std::string a = age;
  // Leading blanks right-align the age: "7" gets three, while "-2.5" already fills the 4 columns
  // and gets none.
  a.insert(0, 4 - std::min<size_t>(a.size(), 4), ' ');
  return r + a + born;
}

using tabletest::message_of;

// Each test gets its own scratch directory. make_table writes t.dbf there with version byte 0x03,
// overwriting any earlier t.dbf. idx() names the one-tag index file in the same directory.
class CDXTag : public ::testing::Test {
 protected:
  std::string make_table(const std::vector<std::string>& records) {
    std::string path = dir_.file("t.dbf");
    tabletest::write_all(path, tabletest::table_image(0x03, kFields, records));
    return path;
  }
  std::string idx() const { return dir_.file("t.idx"); }
  tabletest::ScratchDir dir_;
};

// The names repeat (SMITH in records 1 and 4) and one date repeats (records 1 and 6). Ages are
// negative, fractional and zero. Record 5 is blank, with an empty name and a blank date, and 29
// Feb 2000 is included.
const std::vector<std::string> kPeople = {
    record("SMITH", "42", "19800101"), record("JONES", "-2.5", "19991231"),
    record("ADAMS", "7", "19650315"),  record("SMITH", "0", "20000229"),
    record("", "-2", "        "),      record("BAKER", "1", "19800101"),
};

// Every key form is built twice, through the one-tag disk file and through the memory index. Both
// must give the same type, length and reading order.
TEST_F(CDXTag, BuildsEveryKindOfKeyOnDiskAndInMemory) {
  struct Case {
    const char* key;
    bool ascending, unique;
    char type;
    int keylength;
    Entries expected;  // in reading order
  };
  // Expected numeric and date keys are written as number_key's stored form. Dates become day
  // numbers, so a repeated date gives equal keys, as with records 1 and 6.
  auto n = [](double v) { return number_key(v); };
  const std::vector<Case> cases = {
      {"NAME",
       true,
       false,
       'C',
       10,
       {{"", 5}, {"ADAMS", 3}, {"BAKER", 6}, {"JONES", 2}, {"SMITH", 1}, {"SMITH", 4}}},
      {"NAME",
       false,
       false,
       'C',
       10,
       {{"SMITH", 4}, {"SMITH", 1}, {"JONES", 2}, {"BAKER", 6}, {"ADAMS", 3}, {"", 5}}},
      {"NAME",
       true,
       true,
       'C',
       10,
       {{"", 5}, {"ADAMS", 3}, {"BAKER", 6}, {"JONES", 2}, {"SMITH", 1}}},
      {"AGE",
       true,
       false,
       'N',
       8,
       {{n(-2.5), 2}, {n(-2), 5}, {n(0), 4}, {n(1), 6}, {n(7), 3}, {n(42), 1}}},
      {"BORN",
       true,
       false,
       'D',
       8,
       {{n(0), 5},
        {n(2438835), 3},
        {n(2444240), 1},
        {n(2444240), 6},
        {n(2451544), 2},
        {n(2451604), 4}}},
      {"NAME+DTOS(BORN)",
       true,
       false,
       'C',
       18,
       {{"", 5},
        {"ADAMS     19650315", 3},
        {"BAKER     19800101", 6},
        {"JONES     19991231", 2},
        {"SMITH     19800101", 1},
        {"SMITH     20000229", 4}}},
  };
  // One table image serves every case. The table object is reopened per case, so no state carries
  // over from the previous tag.
  std::string path = make_table(kPeople);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ZKO_dBaseFld table(path, "", true, false);
    for (bool on_disk : {true, false}) {
      SCOPED_TRACE(on_disk ? "disk" : "memory");
      std::unique_ptr<ZKobjIndexFile> file;
      ZKobjCDXTag* tag;
      // The disk build goes through OneTagFile. The file is moved into the shared pointer only
      // after build, so the tag stays owned by it.
      if (on_disk) {
        auto f = std::make_unique<OneTagFile>(&table, idx(), true);
        tag = f->build(c.key, {}, c.ascending, c.unique);
        file = std::move(f);
      } else {
        // The memory file and its tag are given in lower case and read back in upper case:
        // "people" becomes "PEOPLE" and "byname" becomes "BYNAME".
        auto f = std::make_unique<ZKobjMIXFile>(&table, "people");
        EXPECT_TRUE(f->ADDTAG("byname", c.key, {}, c.ascending, c.unique));
        EXPECT_EQ(f->INDEXNAME, "PEOPLE");
        // The memory index's only tag is tag 0, used through the same compact tag type as on disk.
        tag = static_cast<ZKobjCDXTag*>(f->TAGBYNUMBER(0));
        EXPECT_EQ(tag->TAGNAME, "BYNAME");
        file = std::move(f);
      }
      EXPECT_EQ(tag->KEYTYPE, c.type);
      EXPECT_EQ(tag->KEYLENGTH, c.keylength);
      Entries got = cdxtest::walk(*tag);
      // A blank date is day 0; the text key of NAME+DTOS(BORN) keeps its blanks
      // inside and loses the trailing ones (a blank record gives the empty key).
      EXPECT_EQ(got, c.expected);
      // Walking backward must reach the same number of entries. Only the count is checked here;
      // the order check of a backward walk is in the attribute-bits test.
      EXPECT_EQ(cdxtest::walk(*tag, true).size(), c.expected.size());
      if (on_disk) {
        // Reopened from its header, the tag reads the same.
        auto* f = static_cast<OneTagFile*>(file.get());
        // reopen builds the tag from the stored header alone. Type, direction and uniqueness must
        // therefore survive the header write and read.
        ZKobjCDXTag* again = f->reopen();
        EXPECT_FALSE(f->CORRUPTED);
        EXPECT_EQ(again->KEYTYPE, c.type);
        EXPECT_EQ(again->ASCENDKEY, c.ascending);
        EXPECT_EQ(again->UNIQUEKEY, c.unique);
        EXPECT_EQ(cdxtest::walk(*again), c.expected);
      }
    }
  }
}

// These checks look at raw header bytes. The root offset is at 0 and the key length at 12. The
// option byte is at 14 and the signature byte at 15. Offset 494 holds the collation name and 502
// the direction. The lengths of the key and FOR expressions are at 504 and 506. Offset 510 repeats
// the key expression's length, and the expressions themselves start at 512.
TEST_F(CDXTag, HeaderFields) {
  std::string path = make_table(kPeople);
  ZKO_dBaseFld table(path, "", true, false);
  struct Case {
    const char* name;
    const char* key;
    const char* cond;
    bool ascending, unique;
    ZKsetCDXCollateType collate;
    int keylength, opts, sig, ascdesc;
    bool general;
  };
  // A GENERAL tag on the 10-byte NAME gets key length 20, twice the field. The unique descending
  // tag with a FOR condition stores option byte 0x69 instead of 0x60.
  const Case cases[] = {
      {"machine", "NAME", "", true, false, ZKsetCDXCollateType::Machine, 10, 0x60, 1, 0, false},
      {"general", "NAME", "", true, false, ZKsetCDXCollateType::General, 20, 0x60, 2, 0, true},
      {"unique descending with FOR", "NAME", "AGE > 0", false, true, ZKsetCDXCollateType::Machine,
       10, 0x69, 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      OneTagFile file(&table, idx(), true);
      file.build(c.key, c.cond, c.ascending, c.unique, c.collate);
    }
    std::vector<uint8_t> img = tabletest::read_all(idx());
    // At least 1536 bytes: the 1024-byte header plus one 512-byte root page.
    ASSERT_GE(img.size(), 1536u);
    EXPECT_EQ(Morvane6Tools::get_le32(img.data()), 1024u);  // the root follows the header
    EXPECT_EQ(Morvane6Tools::get_le32(img.data() + 4), 0u);
    EXPECT_EQ(Morvane6Tools::get_le16(img.data() + 12), c.keylength);
    EXPECT_EQ(img[14], c.opts);
    EXPECT_EQ(img[15], c.sig);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(img.data() + 494)),
              c.general ? "GENERAL" : "");
    EXPECT_EQ(Morvane6Tools::get_le16(img.data() + 502), c.ascdesc);
    const size_t klen = std::strlen(c.key), flen = std::strlen(c.cond);
    EXPECT_EQ(Morvane6Tools::get_le16(img.data() + 504), klen + 1);
    // Both stored lengths count the terminating zero byte. An empty FOR condition is therefore
    // stored as length 1.
    EXPECT_EQ(Morvane6Tools::get_le16(img.data() + 506), flen ? flen + 1 : 1);
    EXPECT_EQ(Morvane6Tools::get_le16(img.data() + 510), klen + 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(img.data() + 512)), c.key);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(img.data() + 512 + klen + 1)), c.cond);
    // The writer goes out of scope at the end of the block above, so this reopen reads the file as
    // stored. A machine tag reads back as NoCollate. OPTFLAGS reads 0x60 in every case, even where
    // 0x69 was stored, while direction and uniqueness come back through their own members.
    OneTagFile file(&table, idx(), false);
    ZKobjCDXTag* tag = file.reopen();
    EXPECT_EQ(tag->COLLATETYPE,
              c.general ? ZKsetCDXCollateType::General : ZKsetCDXCollateType::NoCollate);
    EXPECT_EQ(tag->FOREXPR, c.cond);
    EXPECT_EQ(tag->OPTFLAGS, 0x60);
  }
}

// An empty table still gets a full root page, so the file is exactly header plus one page.
TEST_F(CDXTag, EmptyTableGivesOneEmptyRootLeaf) {
  std::string path = make_table({});
  ZKO_dBaseFld table(path, "", true, false);
  {
    OneTagFile file(&table, idx(), true);
    ZKobjCDXTag* tag = file.build("NAME");
    EXPECT_TRUE(cdxtest::walk(*tag).empty());
  }
  std::vector<uint8_t> img = tabletest::read_all(idx());
  ASSERT_EQ(img.size(), 1536u);
  const uint8_t* root = img.data() + 1024;
  // Attribute 3 and a count of 0 mark the root leaf as empty. Both neighbour links are 0xFFFFFFFF
  // because no other leaf exists.
  EXPECT_EQ(Morvane6Tools::get_le16(root), 3);
  EXPECT_EQ(Morvane6Tools::get_le16(root + 2), 0);
  EXPECT_EQ(Morvane6Tools::get_le32(root + 4), 0xFFFFFFFFu);
  EXPECT_EQ(Morvane6Tools::get_le32(root + 8), 0xFFFFFFFFu);
  // 488 free bytes is the 512-byte page less its 24-byte node header.
  EXPECT_EQ(Morvane6Tools::get_le16(root + 12), 488);
  EXPECT_EQ(root[23], 4);   // 4-byte entry headers
  EXPECT_EQ(root[20], 24);  // record bits of a key length 10
  // The record mask is the 24 record bits set, matching root[20].
  EXPECT_EQ(Morvane6Tools::get_le32(root + 14), 0xFFFFFFu);
}

// A memory index keeps its pages in MEMCOLL buffers numbered like pages. Buffer 0 is the 1024-byte
// header, buffer 1 is unused and empty, and buffer 2 is the 512-byte root. The header's first word
// therefore names buffer 2.
TEST_F(CDXTag, MemoryLayoutOfAnEmptyTag) {
  std::string path = make_table({});
  ZKO_dBaseFld table(path, "", true, false);
  ZKobjMIXFile file(&table, "m");
  ASSERT_TRUE(file.ADDTAG("t", "NAME", {}, true, false));
  ASSERT_EQ(file.MEMCOLL.Count(), 3);
  EXPECT_EQ(file.MEMCOLL.Items(0)->BUFSIZE, 1024);
  EXPECT_EQ(file.MEMCOLL.Items(1)->BUFSIZE, 0);
  EXPECT_EQ(file.MEMCOLL.Items(2)->BUFSIZE, 512);
  EXPECT_EQ(Morvane6Tools::get_le32(file.MEMCOLL.Items(0)->BUFPNTR.get()), 2u);
  EXPECT_EQ(Morvane6Tools::get_le16(file.MEMCOLL.Items(2)->BUFPNTR.get()), 3);
  EXPECT_FALSE(file.EXTERNALCHANGE());
  uint8_t page[512];
  // Reads fail for a buffer number past the collection and for the unused buffer 1. A write to a
  // buffer that does not exist fails too.
  EXPECT_FALSE(file.PAGEREAD(3, page, 512));
  EXPECT_FALSE(file.PAGEREAD(1, page, 512));  // never written
  EXPECT_FALSE(file.PAGEWRITE(3, page, 512));
  // A tag whose root names a buffer that does not exist.
  auto* tag = static_cast<ZKobjCDXTag*>(file.TAGBYNUMBER(0));
  tag->ROOTBLOCK = 7;
  // Opening from a root that names no buffer raises the corruption message, with file and tag
  // named in upper case.
  EXPECT_EQ(message_of([&] { tag->TAGOPEN(0); }), "Index file M->T is corrupted");
}

// Enough records for several leaf and interior levels.
std::vector<std::string> many_records(int count, uint32_t seed) {
  // Results are deterministic for a given seed. Names of 1 to 10 letters from A to F repeat often,
  // and ages run from -1000 to 999. Every record has the same date, so a date tag would hold only
  // equal keys.
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (int k = 0; k < count; ++k) {
    std::string name;
    int len = 1 + static_cast<int>(rng() % 10);
    for (int j = 0; j < len; ++j) name += static_cast<char>('A' + rng() % 6);
    out.push_back(record(name, std::to_string(static_cast<int>(rng() % 2000) - 1000), "19800101"));
  }
  return out;
}

TEST_F(CDXTag, LevelsAreChainedBothWays) {
  std::vector<std::string> records = many_records(6000, 3);
  std::string path = make_table(records);
  ZKO_dBaseFld table(path, "", true, false);
  // Three key widths: 10 bytes of text, the numeric AGE, and 30 bytes of NAME+NAME+NAME. The
  // widest fits the fewest keys per page and so needs the most pages.
  for (const char* key : {"NAME", "AGE", "NAME+NAME+NAME"}) {
    SCOPED_TRACE(key);
    OneTagFile file(&table, idx(), true);
    ZKobjCDXTag* tag = file.build(key);
    cdxtest::TreeShape s = cdxtest::shape(*tag);
    EXPECT_GE(s.levels.size(), 2u);
    Entries walked = cdxtest::walk(*tag);
    EXPECT_EQ(walked.size(), records.size());
    // shape's leaf keys and the walk must agree entry for entry. is_sorted on (key, record) pairs
    // also requires equal keys to be in record order.
    EXPECT_EQ(s.leaf_keys, walked);
    EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end()));
  }
}

TEST_F(CDXTag, KeyFindAfterBuildAndAfterAdds) {
  std::vector<std::string> records = many_records(3000, 5);
  std::string path = make_table(records);
  ZKO_dBaseFld table(path, "", true, false);
  OneTagFile file(&table, idx(), true);
  ZKobjCDXTag* tag = file.build("NAME");
  // Every 37th record is looked up. A hit is any record with the same name, because duplicate
  // names are common here. The returned number is 1-based, hence found - 1.
  for (int k = 0; k < 3000; k += 37) {
    ZKobjIndexKeyData key(256);
    std::string name = records[static_cast<size_t>(k)].substr(0, 10);
    key.PUTSTRING(name);
    // A TAG of -1 marks a search key rather than one to store with a record.
    key.TAG = -1;
    int32_t found = tag->KEYFIND(key);
    ASSERT_NE(found, 0) << name;
    EXPECT_EQ(records[static_cast<size_t>(found - 1)].substr(0, 10), name);
  }
  // Keys added one by one split pages with the page writer's layout.
  std::mt19937 rng(9);
  Entries expected = cdxtest::walk(*tag);
  // The 1500 new keys use record numbers 3001 and up, past the table's 3000 records. The tag
  // stores them without reading the table. Sorting the expected list by (key, record) gives the
  // order the tag must hold after its splits.
  for (int k = 0; k < 1500; ++k) {
    std::string name(1 + rng() % 10, 'A');
    for (char& ch : name) ch = static_cast<char>('A' + rng() % 26);
    ZKobjIndexKeyData key(256);
    key.PUTSTRING(name);
    key.TAG = 3001 + k;
    EXPECT_TRUE(tag->KEYADD(key));
    expected.emplace_back(name, 3001 + k);
  }
  // TAGCLOSE writes the pages changed by the adds before the tree is read back.
  tag->TAGCLOSE();
  std::sort(expected.begin(), expected.end());
  Entries walked = cdxtest::walk(*tag);
  EXPECT_EQ(walked, expected);
  cdxtest::TreeShape s = cdxtest::shape(*tag);
  EXPECT_EQ(s.leaf_keys, expected);
}

}  // namespace

namespace {

TEST_F(CDXTag, GeneralTagFindsEveryKey) {
  // Names with bytes above 0x7F appear next to plain spellings, with mixed case, inner blanks,
  // punctuation and an empty name. Under GENERAL collation several of them can share one key.
  const std::vector<std::string> names = {"JOHN",
                                          "JOHN SMITH",
                                          "John",
                                          "\xC9MILE",
                                          "EMILE",
                                          "\xE9mile Z",
                                          "M\xDC"
                                          "LLER",
                                          "MUELLER",
                                          "STRASSE",
                                          "STRA\xDF"
                                          "E",
                                          "A B C",
                                          "AE",
                                          "\xC6",
                                          "O'NEIL",
                                          "ONEIL",
                                          "",
                                          "Z",
                                          "zz"};
  std::vector<std::string> records;
  for (const std::string& n : names) records.push_back(record(n, "1", "19800101"));
  std::string path = make_table(records);
  ZKO_dBaseFld table(path, "", true, false);
  for (bool on_disk : {true, false}) {
    SCOPED_TRACE(on_disk ? "disk" : "memory");
    std::unique_ptr<ZKobjIndexFile> file;
    ZKobjCDXTag* tag;
    if (on_disk) {
      auto f = std::make_unique<OneTagFile>(&table, idx(), true);
      tag = f->build("NAME", {}, true, false, ZKsetCDXCollateType::General);
      file = std::move(f);
    } else {
      // A memory tag takes its collation from the global ZKBYTCDXCOLLATEINFO when ADDTAG runs. The
      // global is set to General only around that call and then put back to Machine, so later tags
      // are not affected.
      ZKBYTCDXCOLLATEINFO = ZKsetCDXCollateType::General;
      auto f = std::make_unique<ZKobjMIXFile>(&table, "m");
      f->ADDTAG("g", "NAME", {}, true, false);
      ZKBYTCDXCOLLATEINFO = ZKsetCDXCollateType::Machine;
      tag = static_cast<ZKobjCDXTag*>(f->TAGBYNUMBER(0));
      file = std::move(f);
    }
    EXPECT_EQ(tag->KEYLENGTH, 20);
    Entries walked = cdxtest::walk(*tag);
    ASSERT_EQ(walked.size(), names.size());
    // Keys need only be non-decreasing as stored bytes; equal GENERAL keys may come in any order.
    for (size_t k = 1; k < walked.size(); ++k) EXPECT_LE(walked[k - 1].first, walked[k].first);
    // Every key is found by its own text, full and partial, the padded field value too.
    for (bool exact : {true, false}) {
      // ZKVEXACTMATCH is a setting on the table, and the tag's KEYFIND follows it. Every name must
      // be found both ways.
      table.ZKVEXACTMATCH = exact;
      for (size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE(names[k]);
        ZKobjIndexKeyData key(256);
        key.PUTSTRING(records[k].substr(0, 10));
        key.TAG = -1;
        int32_t found = tag->KEYFIND(key);
        ASSERT_NE(found, 0);
        // A hit may be a different record whose name has the same GENERAL key, so the keys are
        // compared, not the record numbers.
        EXPECT_EQ(general_key(names[static_cast<size_t>(found - 1)]), general_key(names[k]));
      }
    }
    // "JOHN SMITH" sorts after "JOHN" and a partial search finds a longer key.
    table.ZKVEXACTMATCH = false;
    ZKobjIndexKeyData key(256);
    key.PUTSTRING("JOHN S");
    key.TAG = -1;
    // A partial search for "JOHN S" lands on record 2, "JOHN SMITH". This shows the longer name
    // sorts after "JOHN" and is reached by its prefix.
    EXPECT_EQ(tag->KEYFIND(key), 2);
    key.PUTSTRING("STRAS");
    EXPECT_NE(tag->KEYFIND(key), 0);
    table.ZKVEXACTMATCH = true;
    // With exact matching on, the prefix "STRAS" no longer matches any key.
    EXPECT_EQ(tag->KEYFIND(key), 0);
  }
}

TEST_F(CDXTag, HeaderChecksMarkTheFileCorrupted) {
  std::string path = make_table(kPeople);
  ZKO_dBaseFld table(path, "", true, false);
  {
    OneTagFile file(&table, idx(), true);
    file.build("NAME");
  }
  const std::vector<uint8_t> good = tabletest::read_all(idx());
  struct Case {
    const char* name;
    void (*damage)(std::vector<uint8_t>&);
    bool corrupted;
  };
  // Each case damages one header field of a good image. A key length of 240 is still accepted
  // while 241 is refused. A zero byte at 512 leaves the key expression empty.
  const Case cases[] = {
      {"intact", [](std::vector<uint8_t>&) {}, false},
      {"root 0", [](std::vector<uint8_t>& h) { Morvane6Tools::put_le32(h.data(), 0); }, true},
      {"root not on a page",
       [](std::vector<uint8_t>& h) { Morvane6Tools::put_le32(h.data(), 1025); }, true},
      {"root beyond the file",
       [](std::vector<uint8_t>& h) { Morvane6Tools::put_le32(h.data(), 1024 * 64); }, true},
      {"root inside the header",
       [](std::vector<uint8_t>& h) { Morvane6Tools::put_le32(h.data(), 512); }, true},
      {"key length 241",
       [](std::vector<uint8_t>& h) { Morvane6Tools::put_le16(h.data() + 12, 241); }, true},
      {"key length 240",
       [](std::vector<uint8_t>& h) { Morvane6Tools::put_le16(h.data() + 12, 240); }, false},
      {"no key expression", [](std::vector<uint8_t>& h) { h[512] = 0; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> img = good;
    c.damage(img);
    tabletest::write_all(idx(), img);
    OneTagFile file(&table, idx(), false);
    ZKobjCDXTag* tag = file.reopen();
    // Header damage is caught when the file is opened: reopen sets CORRUPTED and raises nothing.
    EXPECT_EQ(file.CORRUPTED, c.corrupted);
    if (!c.corrupted) {
      EXPECT_EQ(tag->KEYEXPR, "NAME");
    }
  }
}

TEST_F(CDXTag, DamagedPagesRaiseTheCorruptionMessage) {
  std::vector<std::string> records = many_records(800, 11);
  std::string path = make_table(records);
  ZKO_dBaseFld table(path, "", true, false);
  // The build must give exactly two levels, a root over leaves. The root's offset and the first
  // leaf's offset are saved for the damage cases.
  int32_t root = 0, leaf = 0, size = 0;
  {
    OneTagFile file(&table, idx(), true);
    ZKobjCDXTag* tag = file.build("NAME");
    cdxtest::TreeShape s = cdxtest::shape(*tag);
    ASSERT_EQ(s.levels.size(), 2u);
    root = s.levels[0][0];
    leaf = s.levels[1][0];
  }
  const std::vector<uint8_t> good = tabletest::read_all(idx());
  size = static_cast<int32_t>(good.size());
  struct Case {
    const char* name;
    // The byte offset of the damage within the chosen page.
    bool in_root;  // else the first leaf
    int at;
    std::vector<uint8_t> bytes;
  };
  auto le32 = [](int32_t v) {
    std::vector<uint8_t> b(4);
    Morvane6Tools::put_le32(b.data(), static_cast<uint32_t>(v));
    return b;
  };
  auto be32 = [](int32_t v) {
    std::vector<uint8_t> b(4);
    Morvane6Tools::put_be32(b.data(), static_cast<uint32_t>(v));
    return b;
  };
  // Leaf fields are little-endian: count at 2, left neighbour at 4, right at 8, and layout bytes
  // at 20, 22 and 23. The first interior entry's child pointer sits at 12 + 10 + 4 and is
  // big-endian, so those cases write with be32.
  const std::vector<Case> cases = {
      {"leaf entry count", false, 2, {250, 0}},
      {"entry header of one byte", false, 23, {1}},
      {"record bits", false, 20, {40}},
      {"count bits", false, 22, {9}},
      {"dup and trail beyond the key", false, 24 + 3, {0xFF}},
      {"left neighbour off a page", false, 4, le32(1000)},
      {"right neighbour beyond the file", false, 8, le32(size + 512)},
      {"right neighbour 0", false, 8, le32(0)},
      {"interior entry count", true, 2, {200, 0}},
      {"child inside the header", true, 12 + 10 + 4, be32(512)},
      {"child 0", true, 12 + 10 + 4, be32(0)},
      {"child off a page", true, 12 + 10 + 4, be32(1030)},
      {"child beyond the file", true, 12 + 10 + 4, be32(size)},
  };
  // The message names the disk file by its full path and the tag as T.
  const std::string message = "Index file " + idx() + "->T is corrupted";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> img = good;
    // The replacement bytes go into the saved root or first leaf at the case's offset.
    std::copy(c.bytes.begin(), c.bytes.end(), img.begin() + (c.in_root ? root : leaf) + c.at);
    tabletest::write_all(idx(), img);
    OneTagFile file(&table, idx(), false);
    ZKobjCDXTag* tag = file.reopen();
    // The header is intact, so opening succeeds. The damage must be caught later, when the walk or
    // the search reads the page, and it must raise the corruption message.
    ASSERT_FALSE(file.CORRUPTED);
    EXPECT_EQ(message_of([&] {
                cdxtest::walk(*tag);
                ZKobjIndexKeyData key(256);
                key.PUTSTRING("ZZZZZZZZZZ");
                key.TAG = -1;
                tag->KEYFIND(key);
              }),
              message);
  }
  // A file cut short: the pages behind the cut cannot be read.
  std::vector<uint8_t> img = good;
  // The cut falls 100 bytes into the first leaf. That page and every page after it are incomplete.
  img.resize(static_cast<size_t>(leaf) + 100);
  tabletest::write_all(idx(), img);
  OneTagFile file(&table, idx(), false);
  ZKobjCDXTag* tag = file.reopen();
  EXPECT_EQ(message_of([&] { cdxtest::walk(*tag); }), message);
}

// Other programs set node attribute bit 2 (a root leaf of 7) and header option bits
// 0x04 and 0x10: the tag reads as if they were clear, and a page or header stored again
// keeps them.
TEST_F(CDXTag, AttributeAndOptionBitsOfOtherProgramsAreReadAndKept) {
  // The tag is built once and its entries and root offset are saved. The root's offset lets the
  // raw image be changed below.
  ZKO_dBaseFld table(make_table(kPeople), "", true, false);
  Entries before;
  int32_t root = 0;
  {
    OneTagFile file(&table, idx(), true);
    ZKobjCDXTag* tag = file.build("NAME");
    before = cdxtest::walk(*tag);
    root = tag->GETTAGROOT();
  }
  std::vector<uint8_t> img = tabletest::read_all(idx());
  ASSERT_EQ(Morvane6Tools::get_le16(&img[static_cast<size_t>(root)]), 3);
  // Attribute 3 becomes 7 by setting bit 2. OR-ing in 0x14 sets option bits 0x04 and 0x10 in the
  // header.
  Morvane6Tools::put_le16(&img[static_cast<size_t>(root)], 7);
  img[14] |= 0x14;
  tabletest::write_all(idx(), img);
  {
    OneTagFile file(&table, idx(), false);
    ZKobjCDXTag* tag = file.reopen();
    ASSERT_FALSE(file.CORRUPTED);
    EXPECT_EQ(cdxtest::walk(*tag), before);
    EXPECT_EQ(cdxtest::walk(*tag, true), Entries(before.rbegin(), before.rend()));
    ZKobjIndexKeyData key(256);
    key.PUTSTRING("CARTER");
    // CARTER is stored with record number 3, so it sorts after "", ADAMS and BAKER. That makes it
    // the fourth entry.
    key.TAG = key.XTRA = 3;
    tag->TAGOPEN(0);
    ASSERT_TRUE(tag->KEYADD(key));
    // TAGCHANGED makes TAGCLOSE store the header again, so the kept option bits are tested as
    // well.
    tag->TAGCHANGED = true;
    tag->TAGCLOSE();
    Entries want = before;
    want.insert(want.begin() + 3, {"CARTER", 3});
    EXPECT_EQ(cdxtest::walk(*tag), want);
  }
  img = tabletest::read_all(idx());
  EXPECT_EQ(Morvane6Tools::get_le16(&img[static_cast<size_t>(root)]), 7);
  // 0x74 is the original 0x60 with the added 0x14 still set.
  EXPECT_EQ(img[14], 0x74);
}

// Keys in the forms other programs give them: a leading byte telling NULL from a value
// (option bit 0x02, one byte more of key), integers as 4 bytes; a form the tag cannot
// make is refused when the tag is used, naming it.
TEST_F(CDXTag, KeyFormsOfOtherPrograms) {
  struct IntCase {
    double value;
    const char* hex;
  };
  // As the expected hex shows, the value is truncated toward zero and clamped to 32 bits, its top
  // bit is flipped, and it is written big-endian. Trailing zero bytes are left off, keeping at
  // least one byte. For example, 256 is 0x00000100, which becomes 0x80000100 and prints "800001".
  // -7.9 becomes -7, which prints 7ffffff9, and 3e9 clamps to ffffffff.
  const IntCase ints[] = {{0, "80"},         {1, "80000001"},       {-1, "7fffffff"},
                          {256, "800001"},   {-2147483648.0, "00"}, {3e9, "ffffffff"},
                          {-7.9, "7ffffff9"}};
  for (const IntCase& c : ints)
    EXPECT_EQ(tabletest::hex_of(integer_key(c.value)), c.hex) << c.value;

  ZKO_dBaseFld table(make_table(kPeople), "", true, false);
  int32_t root = 0;
  {
    OneTagFile file(&table, idx(), true);
    root = file.build("NAME")->GETTAGROOT();
  }
  const std::vector<uint8_t> good = tabletest::read_all(idx());
  // NAME with the NULL byte before each value.
  {
    std::vector<uint8_t> img = good;
    // Setting option bit 0x02 and raising the key length from 10 to 11 makes room for the leading
    // byte. The root leaf is then re-encoded with the 11-byte keys.
    img[14] |= 0x02;
    Morvane6Tools::put_le16(&img[12], 11);
    // Every key starts with the 0x80 byte. The blank record 5 is that byte alone, so it still
    // sorts first.
    const std::vector<std::pair<std::string, uint32_t>> keys = {{"\x80", 5},
                                                                {"\x80"
                                                                 "ADAMS",
                                                                 3},
                                                                {"\x80"
                                                                 "BAKER",
                                                                 6},
                                                                {"\x80"
                                                                 "JONES",
                                                                 2},
                                                                {"\x80"
                                                                 "SMITH",
                                                                 1},
                                                                {"\x80"
                                                                 "SMITH",
                                                                 4}};
    std::vector<leaf_entry> entries;
    for (const auto& [k, r] : keys) entries.push_back({k, r});
    encode_leaf(&img[static_cast<size_t>(root)], build_layout(11, 6, true), entries.data(),
                entries.size(), 11, key_form::machine_text);
    tabletest::write_all(idx(), img);
    OneTagFile file(&table, idx(), false);
    ZKobjCDXTag* tag = file.reopen();
    ASSERT_FALSE(file.CORRUPTED);
    EXPECT_EQ(tag->KEYLENGTH, 11);
    std::vector<int32_t> recs;
    for (const auto& e : cdxtest::walk(*tag)) recs.push_back(e.second);
    EXPECT_EQ(recs, (std::vector<int32_t>{5, 3, 6, 2, 1, 4}));
    ZKobjIndexKeyData key(256);
    key.PUTSTRING("JONES");
    key.TAG = -1;
    // The search key is given without the leading byte, so the tag adds it before searching.
    EXPECT_EQ(tag->KEYFIND(key), 2);
    key.PUTSTRING("SMI");
    key.TAG = -1;
    // The partial key "SMI" finds the first SMITH, record 1.
    EXPECT_EQ(tag->KEYFIND(key), 1);
  }
  // Numbers of 6 bytes are no form this engine makes.
  {
    OneTagFile built(&table, idx(), true);
    built.build("AGE");
  }
  std::vector<uint8_t> img = tabletest::read_all(idx());
  // A 6-byte key length in the AGE header still passes the open-time checks. The refusal comes
  // only when the keys are read, and the message names the tag.
  Morvane6Tools::put_le16(&img[12], 6);
  tabletest::write_all(idx(), img);
  OneTagFile file(&table, idx(), false);
  ZKobjCDXTag* tag = file.reopen();
  ASSERT_FALSE(file.CORRUPTED);
  EXPECT_EQ(message_of([&] { cdxtest::walk(*tag); }),
            "Index tag " + idx() + "->T holds keys of a form that cannot be read");
}

// A tag without a table in a memory file, for the page writer's splits.
struct BareTag {
  // A memory file with no table holds one hand-built compact tag. An entry is the key plus 8 more
  // bytes, and MAXKEYS comes from the key length. An empty root is written into a fresh page and
  // the header stored, so store_root starts from an empty leaf.
  explicit BareTag(int16_t keylength) : file(nullptr, "m") {
    tag = new ZKobjCDXTag(&file, "T", -1);
    file.TAGLIST.Add(tag);
    tag->KEYTYPE = 'C';
    tag->KEYLENGTH = keylength;
    tag->ENTRYLENGTH = static_cast<uint16_t>(keylength + 8);
    tag->MAXKEYS = static_cast<uint16_t>(max_interior_keys(keylength));
    tag->ROOTBLOCK = file.GETAVAILPAGE();
    tag->write_empty_root(tag->ROOTBLOCK);
    tag->TAGCHANGED = true;
    tag->TAGSTORE();
  }
  // Stores ENTRIES as the root leaf's entries in one write.
  void store_root(const Entries& entries) {
    // The entries are appended to the open root page directly, with TAG and XTRA both set to the
    // record. TAGCLOSE then writes the page, splitting it if the entries do not fit.
    tag->TAGOPEN(2);
    for (const auto& [key, rec] : entries) {
      ZKobjIndexKeyData* e = tag->ROOTPAGE->append_entry();
      e->PUTSTRING(key);
      e->TAG = e->XTRA = rec;
    }
    tag->ROOTPAGE->CHANGED = true;
    tag->TAGCLOSE();
  }
  // Reads the 16-bit entry count at offset 2 of any page.
  int32_t entry_count(int32_t page) {
    uint8_t buf[512];
    EXPECT_TRUE(file.PAGEREAD(page, buf, 512));
    return Morvane6Tools::get_le16(buf + 2);
  }
  ZKobjMIXFile file;
  ZKobjCDXTag* tag;
};

TEST(CDXSplits, LeafOf487BytesStaysWholeAnd488Splits) {
  for (int extra : {5, 6}) {
    SCOPED_TRACE(extra);
    // 40 keys of 10 bytes (12 bytes each with its 2-byte header) and one of EXTRA bytes.
    Entries entries;
    // Keys are 10 repeats of 'A' + k, so they ascend by byte value. The EXTRA key of 'i' bytes
    // sorts after all of them. 40 entries of 12 bytes take 480 bytes, and the last entry adds 7 or
    // 8 bytes for a total of 487 or 488.
    for (int k = 0; k < 40; ++k)
      entries.emplace_back(std::string(10, static_cast<char>('A' + k)), k + 1);
    entries.emplace_back(std::string(static_cast<size_t>(extra), 'i'), 41);
    BareTag t(10);
    t.store_root(entries);
    cdxtest::TreeShape s = cdxtest::shape(*t.tag);
    EXPECT_EQ(s.leaf_keys, entries);
    if (extra == 5) {
      ASSERT_EQ(s.levels.size(), 1u);
      EXPECT_EQ(t.entry_count(s.levels[0][0]), 41);
    } else {
      ASSERT_EQ(s.levels.size(), 2u);
      ASSERT_EQ(s.levels[1].size(), 2u);
      // The left part takes the keys whose running sum stays below 250: 20 of 12 bytes.
      EXPECT_EQ(t.entry_count(s.levels[1][0]), 20);
      EXPECT_EQ(t.entry_count(s.levels[1][1]), 21);
    }
  }
}

TEST(CDXSplits, LongKeysSplitUntilEveryPartFits) {
  // Key length 240 and records past 65535: 5-byte headers, entries of 245 bytes, and
  // one of 15 that shares 230 bytes with the key before it.
  const std::string w(240, 'A'), x(240, 'B'), y(240, 'D');
  // x2 shares its first 230 bytes with x, so only 10 key bytes plus the 5-byte header are stored
  // for it.
  const std::string x2 = std::string(230, 'B') + std::string(10, 'C');
  Entries entries = {{w, 70001}, {x, 70002}, {x2, 70003}, {y, 70004}};
  BareTag t(240);
  t.store_root(entries);
  cdxtest::TreeShape s = cdxtest::shape(*t.tag);
  EXPECT_EQ(s.leaf_keys, entries);
  // Four leaves; two interior entries fit a page at this key length.
  ASSERT_EQ(s.levels.size(), 3u);
  // Three 245-byte entries and one 15-byte entry still end up in four leaves. With two interior
  // entries per page, the four leaves need two interior pages under a new root.
  EXPECT_EQ(s.levels[2].size(), 4u);
  EXPECT_EQ(cdxtest::walk(*t.tag), entries);
}

TEST(CDXSplits, InteriorOfNineOverEightGivesFiveAndFour) {
  BareTag t(50);
  // At key length 50 an interior page holds 8 entries, so nine children overflow it by one.
  ASSERT_EQ(t.tag->MAXKEYS, 8);
  // Nine leaves of one key each under the root, written straight into the buffers.
  Entries expected;
  std::vector<int32_t> leaves;
  for (int k = 0; k < 9; ++k) {
    std::string key(1, static_cast<char>('A' + k));
    int32_t page = t.file.GETAVAILPAGE();
    uint8_t buf[512] = {};
    // Attribute 2 marks a leaf that is not the root. The left link is -1 for the first leaf and
    // otherwise names the previous leaf. The right link stays -1 until the next leaf is written.
    Morvane6Tools::put_le16(buf, 2);
    Morvane6Tools::put_le32(buf + 4, static_cast<uint32_t>(k == 0 ? -1 : leaves.back()));
    Morvane6Tools::put_le32(buf + 8, 0xFFFFFFFFu);
    leaf_entry e{key, static_cast<uint32_t>(k + 1)};
    encode_leaf(buf, writer_layout(50, 9), &e, 1, 50, key_form::machine_text);
    if (k > 0) {
      uint8_t left[512];
      t.file.PAGEREAD(leaves.back(), left, 512);
      // The previous leaf's right link at offset 8 is rewritten to the new page, chaining the
      // leaves both ways.
      Morvane6Tools::put_le32(left + 8, static_cast<uint32_t>(page));
      t.file.PAGEWRITE(leaves.back(), left, 512);
    }
    t.file.PAGEWRITE(page, buf, 512);
    leaves.push_back(page);
    expected.emplace_back(key, k + 1);
  }
  t.tag->TAGOPEN(2);
  t.tag->ROOTPAGE->PAGETYPE = ZKsetPageType::Root;
  for (int k = 0; k < 9; ++k) {
    ZKobjIndexKeyData* e = t.tag->ROOTPAGE->append_entry();
    e->PUTSTRING(expected[static_cast<size_t>(k)].first);
    // Each interior entry points to its leaf through TAG and carries the leaf's record in XTRA.
    e->TAG = leaves[static_cast<size_t>(k)];
    e->XTRA = k + 1;
  }
  t.tag->ROOTPAGE->CHANGED = true;
  t.tag->TAGCLOSE();
  cdxtest::TreeShape s = cdxtest::shape(*t.tag);
  ASSERT_EQ(s.levels.size(), 3u);
  ASSERT_EQ(s.levels[1].size(), 2u);
  EXPECT_EQ(t.entry_count(s.levels[1][0]), 5);
  EXPECT_EQ(t.entry_count(s.levels[1][1]), 4);
  // Only the interior level splits: the leaf pages are the same pages, in the same order.
  EXPECT_EQ(s.levels[2], leaves);
  EXPECT_EQ(s.leaf_keys, expected);
}

TEST_F(CDXTag, KeyLongerThanTheTagIsRefused) {
  std::string path = make_table(kPeople);
  ZKO_dBaseFld table(path, "", true, false);
  OneTagFile file(&table, idx(), true);
  ZKobjCDXTag* tag = file.build("NAME");
  ZKobjIndexKeyData key(256);
  key.PUTSTRING("ELEVEN CHAR");
  key.TAG = 9;
  // The limit in the message is the tag's key length of 10 bytes.
  EXPECT_EQ(message_of([&] { tag->KEYADD(key); }), "Sort key length must be 1-10 bytes, is 11");
  // GENERAL keys of expanding characters outgrow twice the text: the build refuses them.
  std::string path2 = dir_.file("l.dbf");
  tabletest::write_all(
      path2, tabletest::table_image(0x03, kFields,
                                    {record("\xC6\xC6\xC6\xC6\xC6\xC6\xC6\xC6\xC9\xC9", "1", "")}));
  ZKO_dBaseFld t2(path2, "", true, false);
  OneTagFile f2(&t2, dir_.file("l.idx"), true);
  // Ten bytes of the NAME field give a GENERAL key of 36 bytes, past 20, so the build itself
  // raises the message.
  EXPECT_EQ(message_of([&] { f2.build("NAME", {}, true, false, ZKsetCDXCollateType::General); }),
            "Sort key length must be 1-20 bytes, is 36");
}

TEST_F(CDXTag, DeletedRecordsAreIndexedOnDisk) {
  std::string path = make_table(kPeople);
  std::vector<uint8_t> img = tabletest::read_all(path);
  // The table header's 16-bit header length sits at offset 8 and its record length at 10. Record 3
  // starts two record lengths after the header, and its first byte is the deletion flag.
  const size_t headlen = Morvane6Tools::get_le16(img.data() + 8);
  const size_t reclen = Morvane6Tools::get_le16(img.data() + 10);
  img[headlen + 2 * reclen] = '*';  // record 3
  tabletest::write_all(path, img);
  ZKO_dBaseFld table(path, "", true, false);
  OneTagFile file(&table, idx(), true);
  ZKobjCDXTag* tag = file.build("NAME", "AGE >= 0");
  Entries walked = cdxtest::walk(*tag);
  // AGE >= 0 leaves out JONES (-2.5) and the blank record (-2). The deleted record 3 is still
  // indexed.
  EXPECT_EQ(walked, (Entries{{"ADAMS", 3}, {"BAKER", 6}, {"SMITH", 1}, {"SMITH", 4}}));
}

// The independent reader opens compound files: the tag goes into one of its own.
TEST_F(CDXTag, IndependentReaderReadsTheKeys) {
  if (!tabletest::have("perl -MXBase::Index -e 1")) GTEST_SKIP() << "no XBase::Index";
  std::vector<std::string> records = many_records(2000, 21);
  // "A B" adds a key with an inner blank to the 2000 random names, making 2001 records.
  records.push_back(record("A B", "1", "19800101"));
  std::string path = make_table(records);
  ZKO_dBaseFld table(path, "", true, false);
  struct Case {
    const char* key;
    const char* type;
    int added;
  };
  const std::string cdx = dir_.file("t.cdx");
  for (const Case& c :
       {Case{"NAME", "char", 0}, Case{"NAME", "char", 300}, Case{"AGE", "num", 0}}) {
    SCOPED_TRACE(std::string(c.key) + " +" + std::to_string(c.added));
    {
      // Every case creates t.cdx anew with tag T and then reopens it to add keys. Cases do not see
      // each other's keys.
      ZKobjCDXFile file(&table, cdx, true, false, true, true);
      ASSERT_TRUE(file.ADDTAG("T", c.key, "", true, false));
    }
    Entries expected;
    {
      ZKobjCDXFile file(&table, cdx, true, false, false, false);
      ASSERT_TRUE(file.CREATEOK);
      ZKobjIndexTag* tag = file.TAGBYNAME("T");
      ASSERT_NE(tag, nullptr);
      // Pages rewritten by the page writer, with 2- and 3-byte headers.
      tag->TAGOPEN(2);
      // The added keys ADD0 and up take record numbers from 2002, past the table's records. The
      // expected list is whatever the tag walks after the adds.
      for (int k = 0; k < c.added; ++k) {
        ZKobjIndexKeyData key(256);
        key.PUTSTRING("ADD" + std::to_string(k));
        key.TAG = 2002 + k;
        tag->KEYADD(key);
      }
      tag->TAGCLOSE();
      expected = cdxtest::walk(*tag);
    }
    int status = 0;
    std::string out =
        tabletest::run(std::string("index_dump -type=") + c.type + " " + cdx + " T", &status);
    ASSERT_EQ(status, 0) << out.substr(0, 2000);
    std::string want;
    for (const auto& [key, rec] : expected) {
      std::string k = key;
      // For a numeric tag, index_dump prints each key as a number. The stored bytes are turned
      // back with number_from_key and printed with %g to match.
      if (std::string(c.type) == "num") {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g", number_from_key(key));
        k = buf;
      }
      want += k + " " + std::to_string(rec) + "\n";
    }
    // Comparing the first 400 characters first gives a readable failure. The second check covers
    // the whole output.
    EXPECT_EQ(out.substr(0, 400), want.substr(0, 400));
    EXPECT_EQ(out == want, true);
  }
}

}  // namespace
