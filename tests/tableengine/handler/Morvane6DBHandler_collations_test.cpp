// Files other programs wrote in an order or at a level this engine does not keep (the
// peer-fixture folder other-collations, read where it is; the tests over it are
// skipped with a message where it is missing), and the same cases built here from the
// engine's own files, patched:
// - an NTX file sorted by a national table (N with tilde, $A5, between N and O) is
//   found so when it is opened, before any key is shown: selecting its tag and every
//   record write are refused in words that say what the file is, and REINDEX rebuilds
//   it in this engine's order; a file in byte order holding the same bytes opens as
//   before;
// - a CDX tag collated by a table the engine does not have (SPANISH) is set aside as a
//   tag whose key does not compile is: refused when selected, the file's other tags
//   working, no record written while the file is open, REINDEX carrying it over;
// - a Visual FoxPro table of version $32 is named as a level that is not read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "HandlerTestSupport.h"
#include "classlib/Text.h"

namespace {

namespace fs = std::filesystem;
using handlertest::error_of;
using handlertest::patch_file;
using handlertest::peer_fixtures_dir;
using handlertest::Row;
using handlertest::walk_back;
using handlertest::walk_forward;

std::string foreign_order(const std::string& index) {
  return "Index file " + index +
         " holds keys out of this engine's order, as written under another collation: "
         "REINDEX rebuilds it";
}
std::string foreign_order_not_kept(const std::string& index) {
  return "Records cannot be written while index file " + index +
         " holds keys out of this engine's order, as written under another collation: "
         "REINDEX rebuilds it";
}
std::string collation(const std::string& tag) {
  return "Index tag " + tag + " uses the collation SPANISH, which this engine does not have";
}
std::string collation_not_kept(const std::string& tag) {
  return "Records cannot be written while index tag " + tag +
         " cannot be kept current, it uses the collation SPANISH, which this engine does "
         "not have";
}

// Every way a record reaches the table: each must raise WANT and leave the table and
// INDEX as they were.
void expect_no_write(ZKO_dBHandler& t, const std::string& table, const std::string& index,
                     const std::string& want) {
  const std::vector<uint8_t> table_bytes = tabletest::read_all(table);
  const std::vector<uint8_t> index_bytes = tabletest::read_all(index);
  const int32_t count = t.NUMRECS;
  EXPECT_EQ(error_of([&] {
              t.ZKGETREC(1);
              t.ZKPUTREC(1);
            }),
            want)
      << "rewrite";
  EXPECT_EQ(error_of([&] {
              t.ZKBLANK();
              t.ZKAPPEND();
            }),
            want)
      << "append";
  EXPECT_EQ(error_of([&] {
              t.ZKGETREC(1);
              t.ZKDELETEREC();
            }),
            want)
      << "delete";
  EXPECT_EQ(t.NUMRECS, count);
  EXPECT_EQ(tabletest::read_all(table), table_bytes);
  EXPECT_EQ(tabletest::read_all(index), index_bytes);
}

class CollationTest : public handlertest::HandlerTest {
 protected:
  // A copy of the files of FOLDER in the peer folder whose names begin with STEM (any
  // case), or false with a skip message when the folder is missing.
  bool copy_peer(const std::string& folder, const std::string& stem) {
    const fs::path from = fs::path(peer_fixtures_dir()) / "other-collations" / folder;
    if (!fs::is_directory(from)) return false;
    for (const auto& f : fs::directory_iterator(from)) {
      const std::string name = f.path().filename().string();
      if (Text::IsoUpperCase(name).rfind(Text::IsoUpperCase(stem), 0) == 0)
        fs::copy_file(f.path(), dir_.file(name));
    }
    return true;
  }
};

#define SKIP_WITHOUT_PEER(folder, stem)                                           \
  if (!copy_peer(folder, stem))                                                   \
  GTEST_SKIP() << "no folder of other programs' files at " << peer_fixtures_dir() \
               << "/other-collations/" << folder

// ------------------------------------------------------------ NTX in a national order

// The Clipper file: 868 keys of NOMBRE over 870 records, six with $A5 sorted between N
// and O.
TEST_F(CollationTest, NtxInANationalOrderIsRefusedBeforeAnyKeyAndRebuilt) {
  SKIP_WITHOUT_PEER("clipper-national-order", "");
  const std::string table = dir_.file("clientes.dbf"), index = dir_.file("nomo.ntx");
  {
    auto t = std::make_unique<ZKO_dBHandler>(table, "", true, false);
    // Opened with its tag: refused at once, where a walk showed 61 keys and then called
    // the file corrupted.
    EXPECT_EQ(error_of([&] { t->ZKINDEX(index, "NOMO"); }), foreign_order(index));
    ASSERT_EQ(t->ZKINDEX(index, ""), 0);
    EXPECT_EQ(error_of([&] { t->ZKSETTAGTO("nomo", false); }), foreign_order(index));
    EXPECT_EQ(t->INDEXMASTER, nullptr);
    expect_no_write(*t, table, index, foreign_order_not_kept(index));
    EXPECT_EQ(error_of([&] { t->ZKPACK(); }), foreign_order_not_kept(index));
    // REINDEX builds it again, in byte order.
    t->ZKREINDEX();
  }
  auto t = std::make_unique<ZKO_dBHandler>(table, "", true, false);
  ASSERT_EQ(t->ZKINDEX(index, "NOMO"), 0);
  std::vector<std::pair<std::string, int32_t>> keys;
  for (int32_t r = 1; r <= t->NUMRECS; ++r) {
    t->ZKGETREC(r);
    keys.emplace_back(t->ZKFIELDGETN(t->ZKFIELDNO("NOMBRE")), r);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<int32_t> order;
  for (const auto& k : keys) order.push_back(k.second);
  ASSERT_EQ(order.size(), 870u);  // the table's records, two more than the old file's keys
  EXPECT_EQ(walk_forward(*t), order);
  std::vector<int32_t> back = walk_back(*t);
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, order);
  // Record 2 is "A\xA5ON JOSE".
  EXPECT_TRUE(t->ZKFIND("A\xA5ON"));
  EXPECT_EQ(t->RECNUMBER, 2);
}

// Tables of 1 to 220 records of random names over A-M and O-Y, one of them NZZZZ, whose
// key is patched to $A5 ZZZZ in the file the engine wrote (and in the record): where a
// key follows it in the tag's order, the file holds a national order and is refused; where
// it is the last, the file is in byte order and walks as before. Both orders; page
// boundaries fall everywhere across the sizes; the file built whole (its pages in the
// order a walk takes them) or built on half the records and the others appended (pages
// split to the end of the file, out of that order); and one file of 6,000 keys.
TEST_F(CollationTest, NtxNationalOrderIsFoundWhereverTheKeyLies) {
  const uint32_t seed = std::random_device{}();
  std::cout << "seed " << seed << "\n";
  std::mt19937 random(seed);
  const std::string letters = "ABCDEFGHIJKLMOPQRSTUVWXY";
  std::vector<int32_t> sizes;
  for (int32_t size = 1; size <= 220; size += 1 + size / 16) sizes.push_back(size);
  // A file of more than a hundred pages, read in windows of many pages and, where it
  // grew by splits, page by page.
  sizes.push_back(6000);
  for (const int32_t size : sizes) {
    for (const auto& [descending, appended] :
         {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(size) + " records" +
                   (descending ? ", descending" : "") + (appended ? ", half appended" : ""));
      std::vector<Row> rows;
      for (int32_t r = 0; r < size; ++r) {
        std::string name;
        for (int k = 0; k < 5; ++k) name += letters[random() % letters.size()];
        rows.push_back({name, r % 100, false});
      }
      const size_t patched = random() % rows.size();
      rows[patched].name = "NZZZZ";
      const bool follows =
          std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.name > "NZZZZ"; });
      const std::string table = dir_.file("t.dbf"), index = dir_.file("t.ntx");
      fs::remove(index);
      {
        const size_t built = appended ? (rows.size() + 1) / 2 : rows.size();
        auto t = open_table(std::vector<Row>(rows.begin(), rows.begin() + built));
        ASSERT_EQ(
            t->ZKINDEXTO(index, "T", "NAME", "", ZKsetIndexUnique::Duplicates,
                         descending ? ZKsetSortStatus::Descending : ZKsetSortStatus::Ascending),
            0);
        // The build leaves the file closed: opened again, it takes the appends.
        ASSERT_EQ(t->ZKINDEX(index, "T"), 0);
        for (size_t r = built; r < rows.size(); ++r) {
          t->ZKBLANK();
          t->ZKFIELDPUTN(1, rows[r].name);
          t->ZKAPPEND();
        }
      }
      patch_file(table, "NZZZZ", "\xA5ZZZZ");
      // A page's slot past its keys may keep a copy of a key moved away by a split.
      std::vector<uint8_t> bytes = tabletest::read_all(index);
      std::string text(bytes.begin(), bytes.end());
      size_t copies = 0;
      for (size_t at = text.find("NZZZZ"); at != std::string::npos; at = text.find("NZZZZ", at)) {
        bytes[at] = 0xA5;
        ++copies;
        ++at;
      }
      ASSERT_GE(copies, 1u);
      tabletest::write_all(index, bytes);
      auto t = std::make_unique<ZKO_dBHandler>(table, "", true, true);
      const std::string opened = error_of([&] { t->ZKINDEX(index, "T"); });
      if (follows) {
        EXPECT_EQ(opened, foreign_order(index));
        continue;
      }
      ASSERT_EQ(opened, "(no error)");
      std::vector<int32_t> order(rows.size());
      for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int32_t>(k + 1);
      rows[patched].name = "\xA5ZZZZ";
      std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        const std::string& x = rows[static_cast<size_t>(a - 1)].name;
        const std::string& y = rows[static_cast<size_t>(b - 1)].name;
        return descending ? y < x : x < y;
      });
      EXPECT_EQ(walk_forward(*t), order);
      EXPECT_TRUE(t->ZKFIND("\xA5ZZZZ"));
      EXPECT_EQ(t->RECNUMBER, static_cast<int32_t>(patched + 1));
    }
  }
}

// ------------------------------------------------------------ CDX of another collation

// The Visual FoxPro files: each CDX holds one tag collated SPANISH.
TEST_F(CollationTest, CdxTagOfAnotherCollationIsSetAside) {
  struct Case {
    const char* stem;
    const char* table;
    const char* index;
    const char* tag;
  };
  const Case cases[] = {{"F00E001", "F00E001.DBF", "F00E001.CDX", "CODIGO"},
                        {"SYSTXT30", "SYSTXT30.DBF", "SYSTXT30.CDX", "IDX1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    SKIP_WITHOUT_PEER("vfp-spanish", c.stem);
    const std::string table = dir_.file(c.table), index = dir_.file(c.index);
    const std::string tag = index + "->" + c.tag;
    auto t = std::make_unique<ZKO_dBHandler>(table, "", true, false);
    EXPECT_EQ(error_of([&] { t->ZKINDEX(index, c.tag); }), collation(tag));
    ASSERT_EQ(t->ZKINDEX(index, ""), 0);
    EXPECT_EQ(error_of([&] { t->ZKSETTAGTO(c.tag, false); }), collation(tag));
    EXPECT_EQ(t->INDEXMASTER, nullptr);
    expect_no_write(*t, table, index, collation_not_kept(tag));
    // REINDEX carries the tag over as it stands: still refused.
    t->ZKREINDEX();
    t.reset();
    t = std::make_unique<ZKO_dBHandler>(table, "", true, false);
    EXPECT_EQ(error_of([&] { t->ZKINDEX(index, c.tag); }), collation(tag));
  }
}

// A CDX file the engine writes with tags NAME, AGE and UNAME, UNAME's header then
// marked SPANISH: the other two work, UNAME is refused, nothing is written.
TEST_F(CollationTest, CdxTagOfAnotherCollationLeavesTheFilesOtherTagsWorking) {
  const std::string table = dir_.file("t.dbf"), index = dir_.file("t.cdx");
  {
    auto t = open_six();
    for (const auto& [name, key] :
         {std::pair{"NAME", "NAME"}, std::pair{"AGE", "AGE"}, std::pair{"UNAME", "UPPER(NAME)"}})
      ASSERT_EQ(t->ZKINDEXTO(index, name, key, "", ZKsetIndexUnique::Duplicates,
                             ZKsetSortStatus::Ascending),
                0);
  }
  {
    // The tag's header: its key expression at byte 512, its collation's name at 494.
    std::vector<uint8_t> bytes = tabletest::read_all(index);
    const std::string text(bytes.begin(), bytes.end());
    const size_t key = text.find("UPPER(NAME)");
    ASSERT_NE(key, std::string::npos);
    ASSERT_GE(key, 512u);
    const std::string spanish = "SPANISH";
    std::copy(spanish.begin(), spanish.end(), bytes.begin() + (key - 512 + 494));
    tabletest::write_all(index, bytes);
  }
  auto t = std::make_unique<ZKO_dBHandler>(table, "", true, true);
  ASSERT_EQ(t->ZKINDEX(index, "NAME"), 0);
  // By NAME: ADAMS(2) BROWN(4) JONES(6) MILLER(1) SMITH(5) TAYLOR(3).
  EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{2, 4, 6, 1, 5, 3}));
  EXPECT_TRUE(t->ZKFIND("JONES"));
  EXPECT_EQ(t->RECNUMBER, 6);
  t->ZKSETTAGTO("AGE", false);
  EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{4, 1, 2, 6, 3, 5}));
  EXPECT_EQ(error_of([&] { t->ZKSETTAGTO("uname", false); }), collation(index + "->UNAME"));
  ASSERT_NE(t->INDEXMASTER, nullptr);
  EXPECT_EQ(t->INDEXMASTER->TAGNAME, "AGE");
  expect_no_write(*t, table, index, collation_not_kept(index + "->UNAME"));
}

// ------------------------------------------------------------ Visual FoxPro 9 table

TEST_F(CollationTest, VisualFoxPro9TableIsNamedALevelNotRead) {
  SKIP_WITHOUT_PEER("vfp9-table", "CONTACTO");
  const std::string table = dir_.file("CONTACTO.DBF");
  EXPECT_EQ(error_of([&] { ZKO_dBHandler t(table, "", false, false); }),
            "Table " + table + " is of a level that cannot be read");
}

}  // namespace
