// The NTX file and tag: headers and pages as bytes, the spread build, key texts,
// orders, the update counter, zap and reindex, the refusals.
#include "tableengine/index/Morvane6NTX.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "IndexFormatTestSupport.h"
#include "IndexTestTree.h"
#include "classlib/Format.h"
#include "tableengine/Morvane6Tools.h"
#include "tableengine/index/Morvane6Index_pages.h"

namespace {

using indextest::error_of;
using indextest::IndexedTable;
using indextest::records;
using indextest::walk;
using Morvane6Tools::get_le16;
using Morvane6Tools::get_le32;
using Morvane6Tools::PADR;
using tabletest::FieldDef;
using tabletest::read_all;
using tabletest::ScratchDir;

// CODE is 18 wide: a key as long as the default number key.
const std::vector<FieldDef> kFields = indextest::fixture_fields(18);

std::string row(const std::string& name, const std::string& amt, const std::string& born = "") {
  return indextest::fixture_row(18, name, amt, born);
}

using Built = indextest::Built<ZKobjNTXFile>;

Built build(const ScratchDir& dir, const std::vector<std::string>& rows, const std::string& key,
            const std::string& cond = "", bool ascending = true, bool unique = false,
            const std::vector<FieldDef>& fields = kFields) {
  return indextest::build_single_tag<ZKobjNTXFile>(dir, "t.ntx", fields, rows, key, cond, ascending,
                                                   unique);
}

std::string text_at(const std::vector<uint8_t>& f, size_t at, size_t n) {
  return std::string(reinterpret_cast<const char*>(f.data() + at), n);
}

// The keys of page P of an NTX image, read through its offset array.
std::vector<std::string> page_keys(const std::vector<uint8_t>& f, size_t p, int key_length) {
  std::vector<std::string> keys;
  int n = static_cast<int16_t>(get_le16(f.data() + p));
  for (int i = 1; i <= n; ++i)
    keys.push_back(text_at(f, p + get_le16(f.data() + p + 2 * i) + 8, key_length));
  return keys;
}

TEST(NtxFile, HeaderValues) {
  struct Case {
    std::string key, cond;
    bool ascending, unique;
    int sig, key_length, decimals, max_keys;
  };
  const Case cases[] = {
      {"NAME", "", true, false, 6, 10, 0, 50},
      {"AMT", "", true, false, 6, 10, 2, 50},
      {"BORN", "", true, false, 6, 8, 0, 54},
      {"CODE", "", true, false, 6, 18, 0, 34},
      // No field starts the expression: 18 places with 4 decimals.
      {"AMT*2", "", true, false, 6, 18, 4, 34},
      {"NAME", "AMT > 0", false, true, 7, 10, 0, 50},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    Built b = build(dir, {row("Smith", "12.50", "19900517")}, c.key, c.cond, c.ascending, c.unique);
    b.file.reset();
    std::vector<uint8_t> f = read_all(dir.file("t.ntx"));
    ASSERT_EQ(f.size(), 2048u) << c.key;
    EXPECT_EQ(get_le16(f.data()), c.sig) << c.key;
    EXPECT_EQ(get_le16(f.data() + 2), 1) << c.key;
    EXPECT_EQ(get_le32(f.data() + 4), 1024u) << c.key;
    EXPECT_EQ(get_le16(f.data() + 12), c.key_length + 8) << c.key;
    EXPECT_EQ(get_le16(f.data() + 14), c.key_length) << c.key;
    EXPECT_EQ(get_le16(f.data() + 16), c.decimals) << c.key;
    EXPECT_EQ(get_le16(f.data() + 18), c.max_keys) << c.key;
    EXPECT_EQ(get_le16(f.data() + 20), 1) << c.key;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data() + 22)), c.key);
    EXPECT_EQ(f[278], c.unique ? 1 : 0) << c.key;
    EXPECT_EQ(f[279], c.ascending ? 0 : 1) << c.key;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data() + 282)), c.cond);
    // One leaf, its slot 1 after the offset array.
    EXPECT_EQ(get_le16(f.data() + 1024), 1) << c.key;
    EXPECT_EQ(get_le16(f.data() + 1026), 2 * c.max_keys + 4) << c.key;
  }
}

TEST(NtxFile, KeyTexts) {
  struct Case {
    std::string key, value, text;
  };
  const Case cases[] = {
      {"AMT", "12.5", "0000012.50"},
      {"AMT", "-12.5", std::string(",,,,,") + char(43) + char(42) + "." + char(39) + char(44)},
      {"BORN", "20241231", "20241231"},
      {"BORN", "", "00000000"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    std::string r = c.key == "AMT" ? row("x", c.value) : row("x", "0", c.value);
    Built b = build(dir, {r}, c.key);
    b.file.reset();
    std::vector<uint8_t> f = read_all(dir.file("t.ntx"));
    EXPECT_EQ(page_keys(f, 1024, static_cast<int>(c.text.size())), std::vector<std::string>{c.text})
        << c.value;
  }
  // Negative numbers first, larger magnitudes before smaller; the empty date first.
  ScratchDir dir;
  Built b = build(dir,
                  {row("a", "12.5", "20241231"), row("b", "-12.5", ""),
                   row("c", "-100", "19000101"), row("d", "0", "20000229"), row("e", "-0.01", "")},
                  "AMT");
  EXPECT_EQ(records(*b.tag()), (std::vector<int32_t>{3, 2, 5, 4, 1}));
  ScratchDir dir2;
  Built d = build(dir2, {row("a", "1", "20241231"), row("b", "1", ""), row("c", "1", "19000101")},
                  "BORN");
  EXPECT_EQ(records(*d.tag()), (std::vector<int32_t>{2, 3, 1}));
}

TEST(NtxFile, SpreadBuildOfTwentyFiveKeys) {
  // A key of 80 bytes: MAX_KEYS 10, so 25 keys go to 3 leaves of 9, 9 and 5.
  const std::vector<FieldDef> wide = {{"NAME", 'C', 80, 0}};
  std::vector<std::string> rows;
  for (int k = 1; k <= 25; ++k) rows.push_back(PADR(Format("K%.2d", k), 80));
  ScratchDir dir;
  Built b = build(dir, rows, "NAME", "", true, false, wide);
  b.file->close_tags();
  std::vector<uint8_t> f = read_all(dir.file("t.ntx"));
  EXPECT_EQ(get_le16(f.data() + 18), 10);
  ASSERT_EQ(f.size(), 5 * 1024u);
  const size_t root = get_le32(f.data() + 4);
  EXPECT_EQ(root, 4096u);
  auto k3 = [](const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys) out.push_back(k.substr(0, 3));
    return out;
  };
  EXPECT_EQ(k3(page_keys(f, root, 80)), (std::vector<std::string>{"K10", "K20"}));
  EXPECT_EQ(k3(page_keys(f, 1024, 80)), (std::vector<std::string>{"K01", "K02", "K03", "K04", "K05",
                                                                  "K06", "K07", "K08", "K09"}));
  EXPECT_EQ(page_keys(f, 2048, 80).size(), 9u);
  EXPECT_EQ(k3(page_keys(f, 3072, 80)),
            (std::vector<std::string>{"K21", "K22", "K23", "K24", "K25"}));
  // The root's links: slots 1 and 2 lead to the first two leaves, slot 3 to the third.
  auto link = [&](int i) { return get_le32(f.data() + root + get_le16(f.data() + root + 2 * i)); };
  EXPECT_EQ(link(1), 1024u);
  EXPECT_EQ(link(2), 2048u);
  EXPECT_EQ(link(3), 3072u);
  // The root's keys carry their records.
  EXPECT_EQ(get_le32(f.data() + root + get_le16(f.data() + root + 2) + 4), 10u);
  // Every key once, in order, also through the model.
  std::vector<int32_t> want;
  for (int k = 1; k <= 25; ++k) want.push_back(k);
  EXPECT_EQ(records(*b.tag()), want);
}

TEST(NtxFile, OrdersConditionsAndUniqueness) {
  const std::vector<std::string> rows = {row("B", "5"), row("A", "-1"), row("C", "2"),
                                         row("A", "3"), row("B", "-4"), row("A", "6")};
  struct Case {
    std::string key, cond;
    bool ascending, unique;
    std::vector<int32_t> order;
  };
  const Case cases[] = {
      {"NAME", "", true, false, {2, 4, 6, 1, 5, 3}},
      // Descending: equal keys by descending record.
      {"NAME", "", false, false, {3, 5, 1, 6, 4, 2}},
      {"NAME", "AMT > 0", true, false, {4, 6, 1, 3}},
      // Unique keeps the first record in the tag's order.
      {"NAME", "", true, true, {2, 1, 3}},
      {"NAME", "", false, true, {3, 5, 6}},
      {"AMT", "", false, false, {6, 1, 4, 3, 2, 5}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    Built b = build(dir, rows, c.key, c.cond, c.ascending, c.unique);
    EXPECT_EQ(records(*b.tag()), c.order) << c.key << c.cond << c.ascending << c.unique;
    // The same after reopening.
    b.file.reset();
    b.file =
        std::make_unique<ZKobjNTXFile>(b.table.get(), dir.file("t.ntx"), true, false, false, false);
    b.table->index = b.file.get();
    EXPECT_EQ(records(*b.tag()), c.order) << c.key << c.cond << c.ascending << c.unique;
    EXPECT_EQ(b.tag()->ASCENDKEY, c.ascending);
    EXPECT_EQ(b.tag()->FOREXPR, c.cond);
  }
  // A rewrite that stops meeting the condition only deletes; one that starts, only adds.
  ScratchDir dir;
  Built b = build(dir, rows, "NAME", "AMT > 0");
  b.table->rewrite(4, {"A", "A", "-3"});
  EXPECT_EQ(records(*b.tag()), (std::vector<int32_t>{6, 1, 3}));
  b.table->rewrite(2, {"A", "A", "1"});
  EXPECT_EQ(records(*b.tag()), (std::vector<int32_t>{6, 2, 1, 3}));
}

TEST(NtxFile, EmptyTableZapAndReindex) {
  ScratchDir dir;
  Built b = build(dir, {}, "NAME");
  b.file->close_tags();
  std::vector<uint8_t> f = read_all(dir.file("t.ntx"));
  ASSERT_EQ(f.size(), 2048u);
  EXPECT_EQ(get_le32(f.data() + 4), 1024u);
  EXPECT_EQ(get_le16(f.data() + 1024), 0);
  EXPECT_EQ(get_le16(f.data() + 1026), 104);
  EXPECT_EQ(get_le16(f.data() + 1024 + 2 * 51), 104 + 50 * 18);

  for (int k = 0; k < 120; ++k) b.table->append({Format("N%.3d", 119 - k)});
  EXPECT_EQ(records(*b.tag()).size(), 120u);
  b.file->ZAP();
  f = read_all(dir.file("t.ntx"));
  ASSERT_EQ(f.size(), 2048u);
  EXPECT_EQ(get_le16(f.data() + 2), 1);
  EXPECT_EQ(get_le32(f.data() + 4), 1024u);
  EXPECT_EQ(get_le16(f.data() + 1024), 0);
  EXPECT_TRUE(records(*b.tag()).empty());
  // Keys added after a zap go to pages after the empty root.
  ZKobjIndexKeyData k(256);
  for (int n = 1; n <= 60; ++n) {
    k.PUTSTRING(Format("Z%.3d", n));
    k.TAG = n;
    b.tag()->KEYADD(k);
  }
  EXPECT_EQ(records(*b.tag()).size(), 60u);
  b.file->REINDEX();
  std::vector<int32_t> want;
  for (int n = 120; n >= 1; --n) want.push_back(n);
  EXPECT_EQ(records(*b.tag()), want);
}

TEST(NtxFile, UpdateCounterSeenByASecondFile) {
  ScratchDir dir;
  indextest::write_table(dir.file("t.dbf"), kFields, {row("A", "1"), row("B", "2")});
  IndexedTable table(dir.file("t.dbf"), true);
  auto first = std::make_unique<ZKobjNTXFile>(&table, "t.ntx", true, false, true, true);
  ASSERT_TRUE(first->ADDTAG("t", "NAME", "", true, false));
  first.reset();
  ZKobjNTXFile a(&table, "t.ntx", true, true, false, false);
  ZKobjNTXFile b(&table, "t.ntx", true, true, false, false);
  EXPECT_EQ(a.UPDTCTR, 1);
  EXPECT_FALSE(a.EXTERNALCHANGE());
  EXPECT_FALSE(b.EXTERNALCHANGE());
  table.index = &a;
  table.rewrite(1, {"C"});
  EXPECT_EQ(a.UPDTCTR, 2);
  EXPECT_FALSE(a.EXTERNALCHANGE());
  // Reported once; the second file then goes on from the counter it saw.
  EXPECT_TRUE(b.EXTERNALCHANGE());
  EXPECT_FALSE(b.EXTERNALCHANGE());
  EXPECT_EQ(b.UPDTCTR, 2);
  EXPECT_EQ(records(*b.tag()), (std::vector<int32_t>{2, 1}));
  table.index = &b;
  table.rewrite(2, {"D"});
  EXPECT_EQ(b.UPDTCTR, 3);
  EXPECT_TRUE(a.EXTERNALCHANGE());
  EXPECT_EQ(records(*a.tag()), (std::vector<int32_t>{1, 2}));
  // A write of the first file while it had not looked still counts on from the file.
  table.index = &b;
  table.rewrite(2, {"E"});
  table.index = &a;
  table.rewrite(1, {"F"});
  EXPECT_EQ(a.UPDTCTR, 5);
  EXPECT_TRUE(b.EXTERNALCHANGE());
  table.index = nullptr;
}

TEST(NtxFile, CounterWraps) {
  ScratchDir dir;
  Built b = build(dir, {row("A", "1")}, "NAME");
  b.file->UPDTCTR = 0x7FFE;
  b.tag()->TAGCHANGED = true;
  b.tag()->TAGSTORE();
  b.table->rewrite(1, {"B"});
  EXPECT_EQ(b.file->UPDTCTR, 0x7FFF);
  b.table->rewrite(1, {"C"});
  EXPECT_EQ(b.file->UPDTCTR, 1);
  b.file->close_tags();
  EXPECT_EQ(get_le16(read_all(dir.file("t.ntx")).data() + 2), 1);
}

TEST(NtxFile, Refusals) {
  ScratchDir dir;
  indextest::write_table(dir.file("t.dbf"), kFields,
                         {row("a", "1234567.89"), row("b", "-999999.99")});
  IndexedTable table(dir.file("t.dbf"));
  struct Case {
    std::string key, cond, message;
  };
  const Case cases[] = {
      // MAX_KEYS 2 and two keys: one leaf of both.
      {"PADR(NAME, 239)", "", ""},
      {"PADR(NAME, 240)", "", "Sort key length must be 1-240 bytes, is 241"},
      {"NAME+\"" + std::string(250, ' ') + "\"", "",
       "Argument for index key must be at most 255 characters"},
      {"NAME", "AMT > 0 .AND. " + std::string(250, 'X'),
       "Argument for FOR condition must be at most 255 characters"},
      // The field's width does not hold twelve times the amount.
      {"AMT * 12", "", "Sort key length must be 1-10 bytes, is 11"},
      {"AMT * 1", "", ""},
  };
  for (const Case& c : cases) {
    ZKobjNTXFile file(&table, "r.ntx", true, false, true, true);
    EXPECT_EQ(error_of([&] { file.ADDTAG("r", c.key, c.cond, true, false); }), c.message) << c.key;
  }
  // An update that would need a wider key is refused before the tag changes.
  indextest::write_table(dir.file("u.dbf"), kFields, {row("a", "1"), row("b", "2")});
  IndexedTable small(dir.file("u.dbf"));
  ZKobjNTXFile file(&small, "u.ntx", true, false, true, true);
  ASSERT_TRUE(file.ADDTAG("u", "AMT * 10", "", true, false));
  small.index = &file;
  EXPECT_EQ(error_of([&] {
              small.rewrite(2, {"b", "b", "9999999.99"});
            }),
            "Sort key length must be 1-10 bytes, is 11");
  small.index = nullptr;
  EXPECT_EQ(walk(*file.tag()),
            (std::vector<std::pair<std::string, int32_t>>{{"0000010.00", 1}, {"0000020.00", 2}}));
}

}  // namespace

namespace {

TEST(NtxFile, RandomChangesAgainstAnOracle) {
  indextest::random_changes_against_oracle<ZKobjNTXFile>(true, 11);
  indextest::random_changes_against_oracle<ZKobjNTXFile>(false, 12);
}

}  // namespace

namespace {

const std::vector<FieldDef> kWide = {{"NAME", 'C', 80, 0}};

std::vector<std::string> wide_rows(int n) {
  std::vector<std::string> rows;
  for (int k = 1; k <= n; ++k) rows.push_back(PADR(Format("K%.2d", k), 80));
  return rows;
}

// Root keys K10 and K20 over leaves of 9, 9 and 5 keys: deleting K10, the key the
// first leaf repeats in the model, moves that leaf's K09 up into the root.
TEST(NtxFile, DeletingTheRepeatedKeyPromotesItsPredecessor) {
  ScratchDir dir;
  Built b = build(dir, wide_rows(25), "NAME", "", true, false, kWide);
  ZKobjNTXTag& tag = *b.tag();
  ZKobjIndexKeyData k(256);
  k.PUTSTRING("K10");
  tag.ADJUSTVALUE(k, true);
  tag.TAGOPEN(2);
  ASSERT_EQ(tag.ROOTPAGE->SEEKKEY(10, &k, -1), 0);
  tag.ROOTPAGE->RETRIEVEKEY(tag.CURKEYINFO.get());
  tag.ROOTPAGE->DELETEKEY();
  tag.TAGCLOSE();
  std::vector<uint8_t> f = read_all(dir.file("t.ntx"));
  auto k3 = [](const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    for (const auto& key : keys) out.push_back(key.substr(0, 3));
    return out;
  };
  EXPECT_EQ(k3(page_keys(f, 4096, 80)), (std::vector<std::string>{"K09", "K20"}));
  EXPECT_EQ(get_le32(f.data() + 4096 + get_le16(f.data() + 4096 + 2) + 4), 9u);
  EXPECT_EQ(k3(page_keys(f, 1024, 80)),
            (std::vector<std::string>{"K01", "K02", "K03", "K04", "K05", "K06", "K07", "K08"}));
  std::vector<int32_t> want;
  for (int n = 1; n <= 25; ++n)
    if (n != 10) want.push_back(n);
  EXPECT_EQ(records(tag), want);
}

TEST(NtxFile, DeepTreesAtTwoKeysAPage) {
  const std::vector<FieldDef> widest = {{"NAME", 'C', 239, 0}};
  for (int n : {2, 3, 5, 17, 100}) {
    std::vector<std::string> rows;
    for (int k = 1; k <= n; ++k) rows.push_back(PADR(Format("K%.3d", k), 239));
    ScratchDir dir;
    Built b = build(dir, rows, "NAME", "", true, false, widest);
    EXPECT_EQ(b.tag()->MAXKEYS, 2);
    std::vector<int32_t> want;
    for (int k = 1; k <= n; ++k) want.push_back(k);
    EXPECT_EQ(records(*b.tag()), want) << n;
    b.table->append({"K000"});
    want.insert(want.begin(), n + 1);
    EXPECT_EQ(records(*b.tag()), want) << n;
  }
}

// A header, three leaves and a root, damaged one field at a time.
TEST(NtxFile, DamagedFiles) {
  ScratchDir dir;
  std::vector<std::string> rows;
  for (int k = 0; k < 120; ++k) rows.push_back(row(Format("N%.3d", k), "1"));
  std::vector<uint8_t> good;
  {
    Built b = build(dir, rows, "NAME", "AMT > 0");
    b.file.reset();
    good = read_all(dir.file("t.ntx"));
  }
  ASSERT_EQ(good.size(), 5 * 1024u);
  ASSERT_EQ(get_le32(good.data() + 4), 4096u);
  IndexedTable table(dir.file("t.dbf"));
  const size_t leaf = 1024, root = 4096;
  // A fill covers a whole expression field.
  const std::vector<indextest::Damage> cases = {
      {"key longer than 256", 14, 2, 300},
      {"key longer than its entry", 14, 2, 11},
      {"one key a page", 18, 2, 1},
      {"more keys than a page holds", 18, 2, 52},
      {"key expression without its end", 22, 0, 'A'},
      {"FOR expression without its end", 282, 0, 'A'},
      {"root at the header", 4, 4, 0},
      {"root inside the header", 4, 4, 512},
      {"root past the end", 4, 4, 5120},
      {"leaf count above MAX_KEYS", leaf, 2, 51},
      {"negative leaf count", leaf, 2, 0xFFFE},
      {"slot past the page", leaf + 2, 2, 1020},
      {"slot inside the offsets", leaf + 2, 2, 10},
      {"rightmost link's slot past the page", root + 2 * 3, 2, 1022},
      {"child past the end", root + 104, 4, 99 * 1024},
      {"child at the header", root + 104 + 18, 4, 0},
      {"a cycle", root + 104, 4, 4096},
      {"truncated in the root", 4500, -1, 0},
      {"truncated in the header", 600, -1, 0},
  };
  indextest::expect_damage_refused<ZKobjNTXFile>(table, dir.file("t.ntx"), good, cases, 256, "N119",
                                                 "t");
  ZKobjNTXFile f(&table, dir.file("t.ntx"), true, false, false, false);
  EXPECT_EQ(walk(*f.tag()).size(), 120u);
}

// The header of another writer's tag on NAME C(10): 50 keys a page, the root at ROOT.
ZKrecNTXHeader name_header(int32_t root, uint16_t counter) {
  ZKrecNTXHeader h;
  h.INDXUPDT = counter;
  h.ROOT = root;
  h.ENTRY_SZ = 18;
  h.KEY_LGTH = 10;
  h.MAX_KEYS = 50;
  h.MIN_KEYS = 25;
  h.KEY_FORM = "NAME";
  return h;
}

// Another writer's file: slots placed in reverse order of their offsets, a root that
// is the last page; read, searched and updated.
TEST(NtxFile, OtherWritersPermutedOffsets) {
  ScratchDir dir;
  std::vector<std::string> names;
  for (int k = 1; k <= 9; ++k) names.push_back(Format("M%d", k));
  std::vector<std::string> rows;
  for (const auto& n : names) rows.push_back(row(n, "1"));
  indextest::write_table(dir.file("t.dbf"), kFields, rows);
  std::vector<uint8_t> img(4 * 1024, 0);
  name_header(3072, 7).encode(img.data());
  // Slot i of each page at 1004 - (i - 1) * 18: the last offsets first.
  auto page = [&](size_t at, const std::vector<std::tuple<uint32_t, uint32_t, std::string>>& slots,
                  int count) {
    Morvane6Tools::put_le16(img.data() + at, static_cast<uint16_t>(count));
    for (int i = 1; i <= 51; ++i)
      Morvane6Tools::put_le16(img.data() + at + 2 * i, static_cast<uint16_t>(1004 - (i - 1) * 18));
    for (size_t i = 0; i < slots.size(); ++i) {
      uint8_t* s = img.data() + at + 1004 - i * 18;
      Morvane6Tools::put_le32(s, std::get<0>(slots[i]));
      Morvane6Tools::put_le32(s + 4, std::get<1>(slots[i]));
      std::string key = PADR(std::get<2>(slots[i]), 10);
      std::memcpy(s + 8, key.data(), 10);
    }
  };
  page(1024, {{0, 1, "M1"}, {0, 2, "M2"}, {0, 3, "M3"}, {0, 4, "M4"}}, 4);
  page(2048, {{0, 6, "M6"}, {0, 7, "M7"}, {0, 8, "M8"}, {0, 9, "M9"}}, 4);
  page(3072, {{1024, 5, "M5"}, {2048, 0, ""}}, 1);
  tabletest::write_all(dir.file("t.ntx"), img);

  IndexedTable table(dir.file("t.dbf"));
  auto file = std::make_unique<ZKobjNTXFile>(&table, dir.file("t.ntx"), true, false, false, false);
  ZKobjNTXFile& f = *file;
  table.index = &f;
  EXPECT_EQ(f.UPDTCTR, 7);
  EXPECT_EQ(records(*f.tag()), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  ZKobjIndexKeyData k(256);
  for (int n = 1; n <= 9; ++n) {
    k.PUTSTRING(Format("M%d", n));
    k.TAG = -1;
    EXPECT_EQ(f.tag()->KEYFIND(k), n);
  }
  // Updates: the root's key changes, keys go into both leaves.
  table.rewrite(5, {"M55"});
  table.append({"M0"});
  table.append({"M99"});
  table.append({"M45"});
  EXPECT_EQ(records(*f.tag()), (std::vector<int32_t>{10, 1, 2, 3, 4, 12, 5, 6, 7, 8, 9, 11}));
  table.index = nullptr;
  file.reset();
  ZKobjNTXFile again(&table, dir.file("t.ntx"), true, false, false, false);
  EXPECT_EQ(again.UPDTCTR, 11);
  EXPECT_EQ(records(*again.tag()), (std::vector<int32_t>{10, 1, 2, 3, 4, 12, 5, 6, 7, 8, 9, 11}));
}

// A build through a file object with DICTIONARY set (a General order) stores the keys
// as they are, as every later open of the file does: each is found before and after the
// file is opened again, and a new key goes into its place in the order of the bytes.
TEST(NtxFile, GeneralOrderAfterReopening) {
  ScratchDir dir;
  indextest::write_table(dir.file("t.dbf"), kFields,
                         {row("smith", "1"), row("Adams", "1"), row("jones", "1")});
  IndexedTable table(dir.file("t.dbf"));
  const auto find = [](ZKobjIndexTag& tag, const char* name) {
    ZKobjIndexKeyData k(256);
    k.PUTSTRING(name);
    k.TAG = -1;
    return tag.KEYFIND(k);
  };
  {
    ZKobjNTXFile f(&table, "t.ntx", true, false, true, true);
    f.DICTIONARY = true;
    ASSERT_TRUE(f.ADDTAG("t", "NAME", "", true, false));
    EXPECT_EQ(find(*f.tag(), "smith"), 1);
  }
  std::vector<uint8_t> img = read_all(dir.file("t.ntx"));
  EXPECT_EQ(page_keys(img, 1024, 10),
            (std::vector<std::string>{"Adams     ", "jones     ", "smith     "}));
  ZKobjNTXFile f(&table, dir.file("t.ntx"), true, false, false, false);
  table.index = &f;
  EXPECT_EQ(find(*f.tag(), "smith"), 1);
  EXPECT_EQ(find(*f.tag(), "SMITH"), 0);
  table.append({"brown"});
  EXPECT_EQ(walk(*f.tag()), (std::vector<std::pair<std::string, int32_t>>{
                                {"Adams", 2}, {"brown", 4}, {"jones", 3}, {"smith", 1}}));
  table.index = nullptr;
}

}  // namespace

namespace {

// The pages under PN of an NTX image whose count is 0, by page; a leaf and an interior
// page alike hold at least one key, the root of an empty tag excepted.
void keyless_pages(const std::vector<uint8_t>& f, size_t pn, int max_keys, int depth,
                   std::vector<size_t>& out) {
  if (depth > 32 || pn + 1024 > f.size()) {
    out.push_back(pn);
    return;
  }
  const uint8_t* p = f.data() + pn;
  const int n = static_cast<int16_t>(get_le16(p));
  if (n <= 0) out.push_back(pn);
  const bool interior = get_le32(p + get_le16(p + 2)) != 0;
  if (!interior) return;
  for (int i = 1; i <= std::max(n, 0) + 1 && i <= max_keys + 1; ++i)
    keyless_pages(f, get_le32(p + get_le16(p + 2 * i)), max_keys, depth + 1, out);
}

std::string list(const std::vector<size_t>& v) {
  std::string out;
  for (size_t x : v) out += std::to_string(x) + " ";
  return out;
}

// One NTX build of N records with keys K00001 ... in a NAME field of WIDTH, checked
// whole: no page without a key, GO BOTTOM on the last key, the walks both ways.
void check_build(int width, int n, bool ascending) {
  SCOPED_TRACE(
      Format("NAME C(%d), %d records, %s", width, n, ascending ? "ascending" : "descending"));
  std::vector<std::string> rows;
  rows.reserve(static_cast<size_t>(n));
  for (int k = 1; k <= n; ++k) rows.push_back(PADR(Format("K%.5d", k), width));
  ScratchDir dir;
  Built b = build(dir, rows, "NAME", "", ascending, false,
                  {{"NAME", 'C', static_cast<uint8_t>(width), 0}});
  b.file->close_tags();
  const std::vector<uint8_t> f = read_all(dir.file("t.ntx"));
  std::vector<size_t> keyless;
  const size_t root = get_le32(f.data() + 4);
  keyless_pages(f, root, get_le16(f.data() + 18), 0, keyless);
  if (n == 0) {
    EXPECT_EQ(keyless, std::vector<size_t>{root});
  } else {
    EXPECT_TRUE(keyless.empty()) << "pages without a key: " << list(keyless);
  }
  std::vector<int32_t> up(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) up[static_cast<size_t>(k)] = ascending ? k + 1 : n - k;
  std::vector<int32_t> down(up.rbegin(), up.rend());
  ZKobjNTXTag& tag = *b.tag();
  auto recs = [](const indextest::Entries& e) {
    std::vector<int32_t> out;
    for (const auto& [key, rec] : e) out.push_back(rec);
    return out;
  };
  tag.TAGOPEN(2);
  EXPECT_EQ(tag.KEYREAD(Morvane6Globals::BTTM_RECORD), n == 0 ? 0 : down.front());
  EXPECT_EQ(recs(indextest::walk_backward(tag)), down);
  EXPECT_EQ(recs(indextest::walk_forward(tag)), up);
}

// Builds over sizes on both sides of where a leaf's keys and the key after it fill the
// keys exactly: 1,250 records at 50 keys a page left the root's rightmost child a leaf
// without keys, so that GO BOTTOM found none.
TEST(NtxBuild, NoPageWithoutAKeyAtAnySize) {
  struct Case {
    int width, from, to;  // every size FROM..TO
  };
  const Case cases[] = {
      {80, 0, 250},      // 10 keys a page: up to three levels
      {239, 0, 70},      // 2 keys a page: up to six
      {40, 380, 440},    // 20 keys a page
      {10, 1248, 1252},  // 50 keys a page
      {10, 2448, 2452},  // a root of 49 keys over 50 leaves
      {6, 1858, 1862},   // 62 keys a page
  };
  for (const Case& c : cases)
    for (int n = c.from; n <= c.to; ++n) check_build(c.width, n, n % 3 != 0);
  for (int n : {1275, 1300, 1400, 1500, 1530, 2000, 2050, 2193, 2550, 2856, 3519})
    check_build(10, n, true);
  const char* given = std::getenv("QM_NTX_BUILD_SEED");
  const uint32_t seed =
      given ? static_cast<uint32_t>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::printf("NtxBuild seed %u (QM_NTX_BUILD_SEED)\n", seed);
  std::mt19937 rng(seed);
  for (int k = 0; k < 4; ++k) {
    static constexpr int kWidths[] = {6, 10, 24, 80};
    check_build(kWidths[rng() % 4], static_cast<int>(rng() % 4000), rng() % 2 == 0);
  }
}

}  // namespace

namespace {

// An NTX image of KEYS (M1 ... with records 1 ...) laid out by another writer: the
// root's rightmost child, or the rightmost child of the root's last child, is a leaf
// without keys, so that the tag's last key is the last key of its parent.
struct EmptyRightmost {
  const char* name;
  // Pages after the header (1024 each): (interior links, or 0 for a leaf) and keys by
  // their number; page 1 is the first after the header.
  struct Page {
    std::vector<std::pair<uint32_t, int>> slots;  // (child page, key number; 0: none)
    int count;
  };
  std::vector<Page> pages;
  int root;  // page number
  int keys;
};

std::vector<uint8_t> ntx_image(const EmptyRightmost& c) {
  std::vector<uint8_t> img((c.pages.size() + 1) * 1024, 0);
  name_header(c.root * 1024, 3).encode(img.data());
  for (size_t p = 0; p < c.pages.size(); ++p) {
    uint8_t* at = img.data() + (p + 1) * 1024;
    Morvane6NTX::page_init(at, 50, 18);
    Morvane6Tools::put_le16(at, static_cast<uint16_t>(c.pages[p].count));
    for (size_t i = 0; i < c.pages[p].slots.size(); ++i) {
      uint8_t* s = at + Morvane6NTX::slot_offset(static_cast<int32_t>(i + 1), 50, 18);
      const auto [child, key] = c.pages[p].slots[i];
      Morvane6Tools::put_le32(s, child * 1024);
      Morvane6Tools::put_le32(s + 4, static_cast<uint32_t>(key));
      const std::string text = PADR(key ? Format("M%d", key) : std::string(), 10);
      std::memcpy(s + 8, text.data(), 10);
    }
  }
  return img;
}

TEST(NtxFile, OtherWritersEmptyRightmostLeaf) {
  using P = EmptyRightmost::Page;
  const EmptyRightmost cases[] = {
      // Root M5 M9 over leaves M1-M4, M6-M8 and an empty one.
      {"two levels",
       {P{{{0, 1}, {0, 2}, {0, 3}, {0, 4}}, 4}, P{{{0, 6}, {0, 7}, {0, 8}}, 3}, P{{}, 0},
        P{{{1, 5}, {2, 9}, {3, 0}}, 2}},
       4,
       9},
      // Root M4 over a leaf M1-M3 and a page M7 over leaves M5-M6 and an empty one.
      {"three levels",
       {P{{{0, 1}, {0, 2}, {0, 3}}, 3}, P{{{0, 5}, {0, 6}}, 2}, P{{}, 0}, P{{{2, 7}, {3, 0}}, 1},
        P{{{1, 4}, {4, 0}}, 1}},
       5,
       7},
      // Root M3 over a leaf M1-M2 and a page of no key over an empty leaf.
      {"an empty subtree",
       {P{{{0, 1}, {0, 2}}, 2}, P{{}, 0}, P{{{2, 0}}, 0}, P{{{1, 3}, {3, 0}}, 1}},
       4,
       3},
  };
  for (const EmptyRightmost& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::vector<std::string> rows;
    for (int k = 1; k <= c.keys; ++k) rows.push_back(row(Format("M%d", k), "1"));
    indextest::write_table(dir.file("t.dbf"), kFields, rows);
    tabletest::write_all(dir.file("t.ntx"), ntx_image(c));
    IndexedTable table(dir.file("t.dbf"));
    auto file =
        std::make_unique<ZKobjNTXFile>(&table, dir.file("t.ntx"), true, false, false, false);
    table.index = file.get();
    ZKobjNTXTag& tag = *file->tag();
    std::vector<int32_t> up;
    for (int k = 1; k <= c.keys; ++k) up.push_back(k);
    std::vector<int32_t> down(up.rbegin(), up.rend());
    auto recs = [](const indextest::Entries& e) {
      std::vector<int32_t> out;
      for (const auto& [key, rec] : e) out.push_back(rec);
      return out;
    };
    tag.TAGOPEN(2);
    EXPECT_EQ(tag.KEYREAD(Morvane6Globals::BTTM_RECORD), c.keys);
    EXPECT_FALSE(tag.TAGBOF || tag.TAGEOF);
    EXPECT_EQ(tag.CURKEYINFO->GETSTRING(), Format("M%d", c.keys));
    // Past the last key, and back onto it.
    EXPECT_EQ(tag.KEYREAD(Morvane6Globals::NEXT_RECORD), 0);
    EXPECT_TRUE(tag.TAGEOF);
    // SKIP -1 from the bottom, one at a time.
    std::vector<int32_t> back;
    for (int32_t r = tag.KEYREAD(Morvane6Globals::BTTM_RECORD); r != 0;
         r = tag.KEYREAD(Morvane6Globals::PREV_RECORD))
      back.push_back(r);
    EXPECT_EQ(back, down);
    EXPECT_TRUE(tag.TAGBOF);
    EXPECT_EQ(recs(indextest::walk_backward(tag)), down);
    EXPECT_EQ(recs(indextest::walk_forward(tag)), up);
    // A seek of the last key, and of one after it.
    ZKobjIndexKeyData k(256);
    k.PUTSTRING(Format("M%d", c.keys));
    k.TAG = -1;
    EXPECT_EQ(tag.KEYFIND(k), c.keys);
    EXPECT_EQ(tag.KEYREAD(Morvane6Globals::PREV_RECORD), c.keys - 1);
    k.PUTSTRING("MZ");
    k.TAG = -1;
    EXPECT_EQ(tag.KEYFIND(k), 0);
    // Keys added after the last one and before it; the file read again.
    table.append({"MZ"});
    table.append({"M0"});
    up.push_back(c.keys + 1);
    up.insert(up.begin(), c.keys + 2);
    EXPECT_EQ(records(tag), up);
    std::vector<int32_t> down2(up.rbegin(), up.rend());
    EXPECT_EQ(recs(indextest::walk_backward(tag)), down2);
    table.index = nullptr;
    file.reset();
    ZKobjNTXFile again(&table, dir.file("t.ntx"), true, false, false, false);
    EXPECT_EQ(records(*again.tag()), up);
    EXPECT_EQ(recs(indextest::walk_backward(*again.tag())), down2);
  }
}

}  // namespace
