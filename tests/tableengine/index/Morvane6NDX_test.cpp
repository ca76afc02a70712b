// The NDX file and tag: headers and pages as bytes, builds, splits, zap, reindex, the
// refusals, and random changes against an oracle.
#include "tableengine/index/Morvane6NDX.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "IndexFormatTestSupport.h"
#include "classlib/Format.h"
#include "tableengine/Morvane6Dates.h"
#include "tableengine/Morvane6Tools.h"

namespace {

using indextest::error_of;
using indextest::IndexedTable;
using indextest::records;
using indextest::walk;
using Morvane6Tools::get_le16;
using Morvane6Tools::get_le32;
using tabletest::FieldDef;
using tabletest::read_all;
using tabletest::ScratchDir;

// CODE is 12 wide: a key of 12 bytes takes the same 20-byte entry as NAME's 10.
const std::vector<FieldDef> kFields = indextest::fixture_fields(12);

std::string row(const std::string& name, const std::string& amt, const std::string& born = "") {
  return indextest::fixture_row(12, name, amt, born);
}

using Built = indextest::Built<ZKobjNDXFile>;

Built build(const ScratchDir& dir, const std::vector<std::string>& rows, const std::string& key,
            bool unique = false) {
  return indextest::build_single_tag<ZKobjNDXFile>(dir, "t.ndx", kFields, rows, key, "", true,
                                                   unique);
}

std::vector<uint8_t> block(const std::vector<uint8_t>& file, int n) {
  return std::vector<uint8_t>(file.begin() + n * 512, file.begin() + (n + 1) * 512);
}

TEST(NdxFile, HeaderValues) {
  struct Case {
    std::string key;
    bool unique;
    int key_length, max_keys, data_type, entry_size;
  };
  const Case cases[] = {
      {"NAME", false, 10, 25, 0, 20},
      {"CODE", false, 12, 25, 0, 20},
      {"AMT", false, 8, 31, 1, 16},
      {"BORN", true, 8, 31, 1, 16},
      // STR() without a width gives ten characters.
      {"STR(AMT)", false, 10, 25, 0, 20},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    Built b = build(dir, {row("Smith", "12.50", "19900517")}, c.key, c.unique);
    b.file.reset();
    std::vector<uint8_t> f = read_all(dir.file("t.ndx"));
    ASSERT_EQ(f.size(), 1024u) << c.key;
    EXPECT_EQ(get_le32(f.data()), 1u) << c.key;
    EXPECT_EQ(get_le32(f.data() + 4), 2u) << c.key;
    EXPECT_EQ(get_le16(f.data() + 12), c.key_length) << c.key;
    EXPECT_EQ(get_le16(f.data() + 14), c.max_keys) << c.key;
    EXPECT_EQ(get_le16(f.data() + 16), c.data_type) << c.key;
    EXPECT_EQ(get_le16(f.data() + 18), c.entry_size) << c.key;
    EXPECT_EQ(f[23], c.unique ? 1 : 0) << c.key;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data() + 24)), c.key);
    // One leaf of one entry: record 1.
    EXPECT_EQ(get_le16(f.data() + 512), 1) << c.key;
    EXPECT_EQ(get_le32(f.data() + 516), 0u) << c.key;
    EXPECT_EQ(get_le32(f.data() + 520), 1u) << c.key;
  }
}

TEST(NdxFile, EmptyTableAndZap) {
  ScratchDir dir;
  Built b = build(dir, {}, "NAME");
  b.file->close_tags();
  std::vector<uint8_t> f = read_all(dir.file("t.ndx"));
  ASSERT_EQ(f.size(), 1024u);
  EXPECT_EQ(get_le32(f.data()), 1u);
  EXPECT_EQ(block(f, 1), std::vector<uint8_t>(512, 0));

  for (int k = 0; k < 60; ++k) b.table->append({Format("N%.3d", k), "1"});
  b.file->close_tags();
  EXPECT_GT(read_all(dir.file("t.ndx")).size(), 1024u);
  b.file->ZAP();
  f = read_all(dir.file("t.ndx"));
  ASSERT_EQ(f.size(), 1024u);
  EXPECT_EQ(get_le32(f.data()), 1u);
  EXPECT_EQ(get_le32(f.data() + 4), 2u);
  EXPECT_EQ(block(f, 1), std::vector<uint8_t>(512, 0));
  EXPECT_EQ(b.tag()->KEYREAD(Morvane6Globals::TOP_RECORD), 0);

  // A rebuild finds every record again.
  b.file->REINDEX();
  EXPECT_EQ(records(*b.tag()).size(), 60u);
}

TEST(NdxFile, BuildOrderAndLevels) {
  ScratchDir dir;
  std::vector<std::string> rows;
  std::vector<std::pair<std::string, int32_t>> want;
  std::mt19937 rng(5);
  for (int k = 1; k <= 2000; ++k) {
    std::string name = Format("K%.5d", static_cast<int>(rng() % 900));
    rows.push_back(row(name, "1"));
    want.emplace_back(name, k);
  }
  std::sort(want.begin(), want.end());
  Built b = build(dir, rows, "NAME");
  EXPECT_EQ(walk(*b.tag()), want);
  // 2000 keys of 25 a leaf: 80 leaves, 4 pages above them, one root: three levels.
  b.file->close_tags();
  std::vector<uint8_t> f = read_all(dir.file("t.ndx"));
  EXPECT_EQ(f.size(), (1 + 80 + 4 + 1) * 512u);
  int root = static_cast<int>(get_le32(f.data()));
  EXPECT_EQ(root, 85);
  EXPECT_EQ(get_le16(f.data() + root * 512), 3);  // four children
  // Reopened, the same order.
  b.file.reset();
  b.file =
      std::make_unique<ZKobjNDXFile>(b.table.get(), dir.file("t.ndx"), true, false, false, false);
  EXPECT_EQ(walk(*b.tag()), want);
  ZKobjIndexKeyData k(256);
  k.PUTSTRING("K00450");
  k.TAG = -1;
  int32_t first = b.tag()->KEYFIND(k);
  auto it = std::lower_bound(want.begin(), want.end(), std::make_pair(std::string("K00450"), 0));
  ASSERT_NE(first, 0);
  EXPECT_EQ(first, it->second);
}

TEST(NdxFile, UniqueKeepsFirstRecord) {
  ScratchDir dir;
  Built b = build(dir, {row("B", "1"), row("A", "1"), row("B", "1"), row("A", "1")}, "NAME", true);
  EXPECT_EQ(records(*b.tag()), (std::vector<int32_t>{2, 1}));
  b.table->append({"A"});
  EXPECT_EQ(records(*b.tag()), (std::vector<int32_t>{2, 1}));
}

TEST(NdxFile, LeafSplitMovesTheLowerPart) {
  ScratchDir dir;
  // A root leaf of 25 entries, then a 26th key.
  std::vector<std::string> rows;
  for (int k = 0; k < 25; ++k) rows.push_back(row(Format("N%.3d", k * 2), "1"));
  Built b = build(dir, rows, "NAME");
  b.table->append({"N001"});
  b.file->close_tags();
  std::vector<uint8_t> f = read_all(dir.file("t.ndx"));
  // The root stays in block 1, now interior: the lower 13 entries in block 2, the
  // other 13 in block 3.
  ASSERT_EQ(f.size(), 4 * 512u);
  EXPECT_EQ(get_le32(f.data()), 1u);
  std::vector<uint8_t> root = block(f, 1), low = block(f, 2), high = block(f, 3);
  EXPECT_EQ(get_le16(root.data()), 1);
  EXPECT_EQ(get_le32(root.data() + 4), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(root.data() + 12), 10), "N022      ");
  EXPECT_EQ(get_le32(root.data() + 24), 3u);
  EXPECT_EQ(get_le16(low.data()), 13);
  EXPECT_EQ(get_le16(high.data()), 13);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(low.data() + 4 + 20 + 8), 4), "N001");
  EXPECT_EQ(get_le32(low.data() + 4 + 20 + 4), 26u);

  // A full leaf below the root splits the same way: lower part to a new block, the
  // upper part keeps its block, whose separator does not change.
  for (int k = 0; k < 13; ++k) b.table->append({Format("N%.3d", 51 + k)});
  b.file->close_tags();
  f = read_all(dir.file("t.ndx"));
  high = block(f, 3);
  ASSERT_EQ(f.size(), 5 * 512u);
  EXPECT_EQ(get_le16(high.data()), 13);
  EXPECT_EQ(get_le16(block(f, 4).data()), 13);
  root = block(f, 1);
  EXPECT_EQ(get_le16(root.data()), 2);
  EXPECT_EQ(get_le32(root.data() + 4 + 20), 4u);
  EXPECT_EQ(get_le32(root.data() + 4 + 40), 3u);
  std::vector<std::string> names;
  for (const auto& [key, rec] : walk(*b.tag())) names.push_back(key);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.size(), 39u);
}

TEST(NdxFile, DatesAndEmptyDates) {
  ScratchDir dir;
  Built b =
      build(dir, {row("a", "1", "20241231"), row("b", "1", ""), row("c", "1", "19000101")}, "BORN");
  EXPECT_EQ(records(*b.tag()), (std::vector<int32_t>{3, 1, 2}));
  b.file->close_tags();
  std::vector<uint8_t> f = read_all(dir.file("t.ndx"));
  // The third entry of the leaf is the empty date, stored as 1e100.
  EXPECT_EQ(Morvane6Tools::get_le_double(f.data() + 512 + 4 + 2 * 16 + 8), 1e100);
  EXPECT_EQ(Morvane6Tools::get_le_double(f.data() + 512 + 4 + 8),
            Morvane6Dates::DBFDATE->MDY2JUL(1, 1, 1900));
}

TEST(NdxFile, Refusals) {
  ScratchDir dir;
  indextest::write_table(dir.file("t.dbf"), kFields, {});
  IndexedTable table(dir.file("t.dbf"));
  struct Case {
    std::string key, message;
  };
  const Case cases[] = {
      {"PADR(NAME, 239)", ""},
      {"PADR(NAME, 240)", "Sort key length must be 1-240 bytes, is 241"},
      {"PADR(NAME, 400)", "Sort key length must be 1-240 bytes, is 401"},
      {"NAME+\"" + std::string(482, ' ') + "\"",
       "Argument for index key must be at most 487 characters"},
  };
  for (const Case& c : cases) {
    ZKobjNDXFile file(&table, "r.ndx", true, false, true, true);
    EXPECT_EQ(error_of([&] { file.ADDTAG("r", c.key, "", true, false); }), c.message) << c.key;
    EXPECT_EQ(file.tag() != nullptr, c.message.empty()) << c.key;
  }
}

}  // namespace

namespace {

TEST(NdxFile, RandomChangesAgainstAnOracle) {
  indextest::random_changes_against_oracle<ZKobjNDXFile>(true, 11);
}

}  // namespace

namespace {

// A header, three leaves of 25, 25 and 10 entries in blocks 1 to 3 and a root in
// block 4, damaged one field at a time.
TEST(NdxFile, DamagedFiles) {
  ScratchDir dir;
  std::vector<std::string> rows;
  for (int k = 0; k < 60; ++k) rows.push_back(row(Format("N%.3d", k), "1"));
  std::vector<uint8_t> good;
  {
    Built b = build(dir, rows, "NAME");
    b.file.reset();
    good = read_all(dir.file("t.ndx"));
  }
  ASSERT_EQ(good.size(), 5 * 512u);
  ASSERT_EQ(get_le32(good.data()), 4u);
  IndexedTable table(dir.file("t.dbf"));
  const size_t leaf = 512, root = 4 * 512;
  // A fill covers the key expression to the end of the header block.
  const std::vector<indextest::Damage> cases = {
      {"key longer than 256", 12, 2, 300},
      {"key longer than its entry", 12, 2, 13},
      {"one entry a page", 14, 2, 1},
      {"more entries than a page holds", 14, 2, 26},
      {"key expression without its end", 24, 0, 'A'},
      {"root at the header", 0, 4, 0},
      {"root past the end", 0, 4, 5},
      {"root far past the end", 0, 4, 0x7FFFFFFF},
      {"leaf count above MAX_KEYS", leaf, 2, 26},
      {"negative leaf count", leaf, 2, 0xFFFE},
      {"root count reaching zero links", root, 2, 25},
      {"child past the end", root + 4 + 20, 4, 99},
      {"child at the header", root + 4 + 20, 4, 0},
      {"a cycle", root + 4, 4, 4},
      {"truncated in the root", 2000, -1, 0},
      {"truncated in the header", 300, -1, 0},
  };
  indextest::expect_damage_refused<ZKobjNDXFile>(table, dir.file("t.ndx"), good, cases, 512 - 24,
                                                 "N059", "t");
  // The undamaged file reads.
  ZKobjNDXFile f(&table, dir.file("t.ndx"), true, false, false, false);
  EXPECT_EQ(walk(*f.tag()).size(), 60u);
}

// Writes another writer's header block at the start of IMG.
void put_header(std::vector<uint8_t>& img, int32_t root, int32_t next, uint16_t key_length,
                uint16_t max_keys, uint16_t data_type, uint16_t entry_size, const char* key) {
  ZKrecNDXHeader h;
  h.ROOT = root;
  h.NEXT_BLK = next;
  h.KEY_LGTH = key_length;
  h.MAX_KEYS = max_keys;
  h.DATA_TYP = data_type;
  h.ENTRY_SZ = entry_size;
  h.KEY_FORM = key;
  h.encode(img.data());
}

// Another library's NDX files whose header gives the keys another type than their key
// expression: a date field's tag of text keys ("20240131", DATA_TYP 0), a text field's
// of number keys. Read by the expression's type, the keys were taken for doubles and
// the walk went part way before the file was called corrupted, and seeks found nothing:
// the file is refused when it is opened, in words that say what does not match.
TEST(NdxFile, AHeaderWhoseKeyTypeTheExpressionCannotGiveIsRefusedAtOpen) {
  struct Case {
    const char* key;
    uint16_t data_type;
    const char* message;  // after "Index file FILE->t "
  };
  const Case cases[] = {
      {"BORN", 0, "holds text keys, but its key BORN gives date keys"},
      {"AMT", 0, "holds text keys, but its key AMT gives number keys"},
      {"NAME", 1, "holds number or date keys, but its key NAME gives text keys"},
      {"DTOS(BORN)", 1, "holds number or date keys, but its key DTOS(BORN) gives text keys"},
      // The same keys under a key that gives them: read.
      {"DTOS(BORN)", 0, ""},
  };
  const char* const days[] = {"20240131", "20230615", "19991231",
                              "20240101", "20000229", "20101010"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ScratchDir dir;
    std::vector<std::string> rows;
    for (const char* day : days) rows.push_back(row(day, "1", day));
    indextest::write_table(dir.file("t.dbf"), kFields, rows);
    // One root leaf of the six days as text, in their order.
    std::vector<uint8_t> img(2 * 512, 0);
    put_header(img, 1, 2, 8, 31, c.data_type, 16, c.key);
    std::vector<std::pair<std::string, int>> keys;
    for (int k = 0; k < 6; ++k) keys.emplace_back(days[k], k + 1);
    std::sort(keys.begin(), keys.end());
    for (int i = 0; i < 6; ++i) {
      uint8_t* e = img.data() + 512 + 4 + i * 16;
      Morvane6Tools::put_le32(e + 4, static_cast<uint32_t>(keys[static_cast<size_t>(i)].second));
      std::memcpy(e + 8, keys[static_cast<size_t>(i)].first.data(), 8);
    }
    Morvane6Tools::put_le16(img.data() + 512, 6);
    tabletest::write_all(dir.file("t.ndx"), img);
    IndexedTable table(dir.file("t.dbf"));
    // Refused by the open itself.
    std::unique_ptr<ZKobjNDXFile> f;
    EXPECT_EQ(error_of([&] {
                f = std::make_unique<ZKobjNDXFile>(&table, dir.file("t.ndx"), true, false, false,
                                                   false);
              }),
              *c.message ? "Index file " + dir.file("t.ndx") + "->t " + c.message : "");
    std::vector<int32_t> want;
    for (const auto& [day, rec] : keys) want.push_back(rec);
    if (!*c.message) {
      ASSERT_TRUE(f);
      EXPECT_EQ(records(*f->tag()), want);
    }
    f.reset();
    EXPECT_TRUE(read_all(dir.file("t.ndx")) == img) << "the file was written";
  }
}

// Another writer's numeric tag: 20-byte entries (ENTRY_SZ 20, KEY_LGTH 8, MAX_KEYS 25)
// whose root leaf is not in block 1, read, searched and updated with its own sizes.
TEST(NdxFile, OtherWritersNumericEntries) {
  ScratchDir dir;
  std::vector<std::string> rows;
  for (int k = 1; k <= 30; ++k) rows.push_back(row("x", Format("%d", (k * 37) % 100)));
  indextest::write_table(dir.file("t.dbf"), kFields, rows);
  std::vector<uint8_t> img(4 * 512, 0);
  put_header(img, 3, 4, 8, 25, 1, 20, "AMT");
  // Two leaves (blocks 1 and 2) under a root in block 3, the keys ascending.
  std::vector<std::pair<double, int>> keys;
  for (int k = 1; k <= 30; ++k) keys.emplace_back((k * 37) % 100, k);
  std::sort(keys.begin(), keys.end());
  auto put = [&](int blk, int i, uint32_t child, uint32_t rec, double v) {
    uint8_t* e = img.data() + blk * 512 + 4 + i * 20;
    Morvane6Tools::put_le32(e, child);
    Morvane6Tools::put_le32(e + 4, rec);
    Morvane6Tools::put_le_double(e + 8, v);
  };
  for (int i = 0; i < 15; ++i) put(1, i, 0, keys[i].second, keys[i].first);
  for (int i = 0; i < 15; ++i) put(2, i, 0, keys[15 + i].second, keys[15 + i].first);
  Morvane6Tools::put_le16(img.data() + 512, 15);
  Morvane6Tools::put_le16(img.data() + 1024, 15);
  put(3, 0, 1, 0, keys[14].first);
  put(3, 1, 2, 0, 0);
  Morvane6Tools::put_le16(img.data() + 3 * 512, 1);
  tabletest::write_all(dir.file("t.ndx"), img);

  IndexedTable table(dir.file("t.dbf"));
  ZKobjNDXFile f(&table, dir.file("t.ndx"), true, false, false, false);
  table.index = &f;
  EXPECT_EQ(f.tag()->ENTRYLENGTH, 20);
  EXPECT_EQ(f.tag()->KEYTYPE, 'N');
  std::vector<int32_t> want;
  for (const auto& [v, r] : keys) want.push_back(r);
  EXPECT_EQ(records(*f.tag()), want);
  ZKobjIndexKeyData k(256);
  k.PUTFLOAT(keys[20].first);
  k.TAG = -1;
  EXPECT_EQ(f.tag()->KEYFIND(k), keys[20].second);
  // Updates keep the file's own entry size: 25 entries of 20 bytes still fit a block.
  for (int n = 0; n < 40; ++n) {
    int32_t r = table.append({"y", "y", Format("%d", 50 + n % 7)});
    keys.emplace_back(50 + n % 7, r);
  }
  table.rewrite(1, {"x", "x", "-5"});
  for (auto& [v, r] : keys)
    if (r == 1) v = -5;
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  table.index = nullptr;
  f.close_tags();
  std::vector<uint8_t> after = read_all(dir.file("t.ndx"));
  EXPECT_EQ(get_le16(after.data() + 18), 20);
  EXPECT_EQ(get_le16(after.data() + 14), 25);
  std::vector<std::pair<double, int32_t>> got;
  f.tag()->TAGOPEN(0);
  for (int32_t r = f.tag()->CURKEYINFO->TAG; r != 0;
       r = f.tag()->KEYREAD(Morvane6Globals::NEXT_RECORD))
    got.emplace_back(f.tag()->CURKEYINFO->GETFLOAT(), r);
  ASSERT_EQ(got.size(), keys.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].first, keys[i].first) << i;
  std::sort(got.begin(), got.end());
  std::sort(keys.begin(), keys.end());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].second, keys[i].second) << i;
}

}  // namespace
