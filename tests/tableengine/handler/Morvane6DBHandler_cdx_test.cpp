// Compound index files through the handler: tags built into one ".cdx", opened by
// name, switched, kept current by writes and found again after reopening.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "HandlerTestSupport.h"
#include "tableengine/index/Morvane6CDX.h"

namespace {

using handlertest::error_of;

// The records of TAG from its top.
std::vector<int32_t> tag_records(ZKobjIndexTag& tag) {
  std::vector<int32_t> out;
  tag.TAGOPEN(0);
  for (int32_t r = tag.CURKEYINFO->TAG; r != 0 && out.size() < 100000;
       r = tag.KEYREAD(Morvane6Globals::NEXT_RECORD))
    out.push_back(r);
  return out;
}
using handlertest::walk_forward;

class CdxHandlerTest : public handlertest::HandlerTest {};

TEST_F(CdxHandlerTest, TwoTagsSwitchedUpdatedAndReopened) {
  auto t = open_six();
  const std::string cdx = dir_.file("t.cdx");
  EXPECT_EQ(t->ZKINDEXTO(cdx, "NAME", "NAME", "", ZKsetIndexUnique::Duplicates,
                         ZKsetSortStatus::Ascending),
            0);
  EXPECT_EQ(t->ZKINDEXTO("t.cdx", "AGE", "AGE", "", ZKsetIndexUnique::Duplicates,
                         ZKsetSortStatus::Descending),
            0);
  // The table's own compound file is its production index.
  EXPECT_EQ(t->INDEXFLAG, 1);
  EXPECT_EQ(t->ZKINDEX("t.cdx", "NAME"), 0);
  EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{2, 4, 6, 1, 5, 3}));
  t->ZKSETTAGTO("AGE", false);
  EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{5, 3, 6, 2, 1, 4}));
  t->ZKBLANK();
  t->ZKFIELDPUTN(1, "KING");
  t->ZKFIELDPUTN(2, "50");
  EXPECT_EQ(t->ZKAPPEND(), 7);
  t->ZKGETREC(3);
  t->ZKFIELDPUTN(1, "ALLEN");
  t->ZKPUTREC(3);
  EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{5, 3, 6, 7, 2, 1, 4}));
  t->ZKINDEXCLEAR();
  t.reset();

  t = std::make_unique<ZKO_dBHandler>(dir_.file("t.dbf"), "", true, true);
  EXPECT_EQ(t->ZKINDEX("t.cdx", "NAME"), 0);
  EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{2, 3, 4, 6, 7, 1, 5}));
  EXPECT_TRUE(t->ZKFIND("KING"));
  EXPECT_EQ(t->RECNUMBER, 7);
  t->ZKSETTAGTO("AGE", false);
  EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{5, 3, 6, 7, 2, 1, 4}));
  // Deleting both tags leaves the empty compound file.
  EXPECT_EQ(t->ZKINDEXTAGREMOVE("t.cdx", "AGE"), 0);
  EXPECT_EQ(t->ZKINDEXTAGREMOVE("t.cdx", "NAME"), 0);
  EXPECT_EQ(t->ZKINDEXFILEISOPEN("t.cdx"), 0);
  EXPECT_EQ(tabletest::read_all(cdx).size(), 1536u);
}

TEST_F(CdxHandlerTest, GeneralSortKindsMakeGeneralTags) {
  auto t = open_six();
  EXPECT_EQ(t->ZKINDEXTO("t.cdx", "NAME", "NAME", "", ZKsetIndexUnique::Duplicates,
                         ZKsetSortStatus::AscendingGeneral),
            0);
  EXPECT_EQ(Morvane6CDX::ZKBYTCDXCOLLATEINFO, ZKsetCDXCollateType::General);
  Morvane6CDX::ZKBYTCDXCOLLATEINFO = ZKsetCDXCollateType::Machine;
  EXPECT_EQ(t->ZKINDEX("t.cdx", "NAME"), 0);
  auto* tag = dynamic_cast<ZKobjCDXTag*>(t->INDEXMASTER);
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->COLLATETYPE, ZKsetCDXCollateType::General);
  EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{2, 4, 6, 1, 5, 3}));
}

TEST_F(CdxHandlerTest, DamagedCompoundFileIsReported) {
  auto t = open_six();
  EXPECT_EQ(t->ZKINDEXTO("t.cdx", "NAME", "NAME", "", ZKsetIndexUnique::Duplicates,
                         ZKsetSortStatus::Ascending),
            0);
  std::vector<uint8_t> img = tabletest::read_all(dir_.file("t.cdx"));
  Morvane6Tools::put_le32(img.data(), 0);
  tabletest::write_all(dir_.file("t.cdx"), img);
  EXPECT_EQ(error_of([&] { t->ZKINDEX("t.cdx", "NAME"); }),
            "Index file " + dir_.file("t.cdx") + " is corrupted");
  EXPECT_EQ(error_of([&] { t->ZKINDEX("none.cdx", "NAME"); }),
            "File " + dir_.file("none.cdx") + " could not be found");
}

// Equal keys of an MDX tag stand in the order they came, a rewritten key after its
// equals; the equal keys of a CDX tag stand by record. Each order is its own file's,
// whichever other files are open beside it and whichever tag is active.
TEST_F(CdxHandlerTest, EqualKeysOfEachFileFollowItsOwnOrderUnderRewrites) {
  struct Case {
    const char* what;
    const char* files;   // opened in this order
    const char* active;  // the active tag, "" for natural order
    bool shared;
    const char* field;  // NAME or AGE
  };
  const Case cases[] = {
      {"MDX alone", "t.mdx", "", false, "NAME"},
      {"MDX then CDX", "t.mdx;t.cdx", "", false, "NAME"},
      {"CDX then MDX", "t.cdx;t.mdx", "", false, "NAME"},
      {"MDX then CDX, MDX tag active", "t.mdx;t.cdx", "NAME", false, "NAME"},
      {"CDX then MDX, CDX tag active", "t.cdx;t.mdx", "NAME", false, "NAME"},
      {"CDX then MDX, shared", "t.cdx;t.mdx", "NAME", true, "NAME"},
      {"AGE: MDX then CDX", "t.mdx;t.cdx", "", false, "AGE"},
      {"AGE: CDX then MDX", "t.cdx;t.mdx", "NAME", false, "AGE"},
  };
  const char* const names[] = {"ADAMS", "BROWN", "JONES", "SMITH"};
  const char* const ages[] = {"10", "20", "30", "40"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool by_age = std::string(c.field) == "AGE";
    const char* const* values = by_age ? ages : names;
    std::vector<handlertest::Row> rows;
    std::vector<std::string> value(1);
    for (int i = 0; i < 1200; ++i) {
      rows.push_back({names[(i * 7) % 4], std::stoi(ages[(i * 7) % 4]), false});
      value.push_back(values[(i * 7) % 4]);
    }
    auto t = std::make_unique<ZKO_dBHandler>(write_table("t.dbf", rows), "", true, c.shared);
    ASSERT_EQ(t->ZKINDEXTO("t.mdx", "NAME", c.field, "", ZKsetIndexUnique::Duplicates,
                           ZKsetSortStatus::Ascending),
              0);
    ASSERT_EQ(t->ZKINDEXTO("t.cdx", "NAME", c.field, "", ZKsetIndexUnique::Duplicates,
                           ZKsetSortStatus::Ascending),
              0);
    ASSERT_EQ(t->ZKINDEX(c.files, c.active), 0);
    // Rebuilt together first, as a pack or REINDEX leaves them.
    t->ZKREINDEX();
    if (!*c.active) t->ZKSETTAGTO("", true);
    const bool mdx_first = std::string(c.files).rfind("t.mdx", 0) == 0;
    ZKobjIndexTag* mdx = t->index_slot(mdx_first ? 1 : 2)->TAGBYNAME("NAME");
    ZKobjIndexTag* cdx = std::string(c.files).find(';') == std::string::npos
                             ? nullptr
                             : t->index_slot(mdx_first ? 2 : 1)->TAGBYNAME("NAME");
    // The models: a build orders equal keys by record; in the MDX tag a changed key
    // leaves its place and goes after its new equals.
    std::vector<int32_t> order(value.size() - 1);
    for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int32_t>(k + 1);
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t x, int32_t y) { return value[x] < value[y]; });
    std::mt19937 rng(40);
    for (int step = 0; step < 500; ++step) {
      const int32_t r = 1 + static_cast<int32_t>(rng() % (value.size() - 1));
      const std::string n = values[rng() % 4];
      t->ZKGETREC(r);
      t->ZKFIELDPUTN(by_age ? 2 : 1, n);
      t->ZKPUTREC(r);
      if (n == value[r]) continue;
      value[r] = n;
      order.erase(std::find(order.begin(), order.end(), r));
      order.insert(
          std::upper_bound(order.begin(), order.end(), n,
                           [&](const std::string& key, int32_t x) { return key < value[x]; }),
          r);
    }
    std::vector<int32_t> by_record(value.size() - 1);
    for (size_t k = 0; k < by_record.size(); ++k) by_record[k] = static_cast<int32_t>(k + 1);
    std::stable_sort(by_record.begin(), by_record.end(),
                     [&](int32_t x, int32_t y) { return value[x] < value[y]; });
    t->ZKSETTAGTO("", true);
    EXPECT_EQ(tag_records(*mdx), order);
    if (cdx) {
      EXPECT_EQ(tag_records(*cdx), by_record);
    }
    t->ZKINDEXCLEAR();
  }
}

}  // namespace
