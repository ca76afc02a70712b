// Compound index files through the handler: tags built into one ".cdx", opened by
// name, switched, kept current by writes and found again after reopening.
#include <gtest/gtest.h>

#include "HandlerTestSupport.h"
#include "tableengine/index/Morvane6CDX.h"

namespace {

using handlertest::error_of;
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

}  // namespace
