// The NTX key texts and page layout helpers, checked from bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tableengine/Morvane6Dates.h"
#include "tableengine/Morvane6Tools.h"
#include "tableengine/index/Morvane6NTX.h"

namespace {

TEST(NtxKeyText, Numbers) {
  struct Case {
    double value;
    int width, decimals;
    std::string key;
  };
  const Case cases[] = {
      {12.5, 10, 2, "0000012.50"},
      // Each digit of the magnitude's text turned to 92 - c.
      {-12.5, 10, 2, std::string(",,,,,") + char(43) + char(42) + "." + char(39) + char(44)},
      {0, 10, 2, "0000000.00"},
      // A tie at two places rounds away from zero, as STR does.
      {0.125, 6, 2, "000.13"},
      {-0.125, 6, 2, std::string(",,,.+") + char(41)},
      // 2.675 is stored just below its decimal text.
      {2.675, 6, 2, "002.67"},
      // Too small to show at two places: the key of 0, without a sign.
      {-0.001, 10, 2, "0000000.00"},
      {42, 5, 0, "00042"},
      {-9, 3, 0, ",,#"},
      {123456.789, 18, 4, "0000000123456.7890"},
      // Wider than its field: longer than the width, for the caller to refuse.
      {12345678.90 * 12, 10, 2, "148148146.80"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Morvane6NTX::number_key(c.value, c.width, c.decimals), c.key) << c.value;
}

TEST(NtxKeyText, NumberTextsSortAsNumbers) {
  std::vector<double> values = {-1234.5, -100, -99.99, -12.5, -12.49, -1, -0.5, -0.01,
                                0,       0.01, 0.5,    1,     9.99,   10, 12.5, 99999.99};
  std::vector<std::string> keys;
  for (double v : values) keys.push_back(Morvane6NTX::number_key(v, 10, 2));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
}

TEST(NtxKeyText, Dates) {
  const int32_t day = Morvane6Dates::DBFDATE->MDY2JUL(12, 31, 2024);
  EXPECT_EQ(Morvane6NTX::date_key(day), "20241231");
  EXPECT_EQ(Morvane6NTX::date_key(0), "00000000");
  EXPECT_LT(Morvane6NTX::date_key(0),
            Morvane6NTX::date_key(Morvane6Dates::DBFDATE->MDY2JUL(1, 1, 1)));
}

TEST(NtxLayout, PageCapacityAndOffsets) {
  struct Case {
    int key_length, max_keys;
  };
  const Case cases[] = {{10, 50}, {8, 54}, {18, 34}, {80, 10}, {240, 2}, {330, 2}, {331, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(Morvane6NTX::max_keys(c.key_length + 8), c.max_keys) << c.key_length;
  uint8_t page[Morvane6NTX::NTXBLOKSIZE];
  Morvane6NTX::page_init(page, 50, 18);
  EXPECT_EQ(Morvane6Tools::get_le16(page), 0);
  EXPECT_EQ(Morvane6Tools::get_le16(page + 2), 104);     // slot 1 after 51 offsets
  EXPECT_EQ(Morvane6Tools::get_le16(page + 102), 1004);  // slot 51, the spare
  EXPECT_EQ(Morvane6NTX::slot_at(page, 51, 50, 18), 1004);
  // A permuted array is followed; an offset into the array or past the page is not.
  Morvane6Tools::put_le16(page + 2, 1004);
  EXPECT_EQ(Morvane6NTX::slot_at(page, 1, 50, 18), 1004);
  Morvane6Tools::put_le16(page + 2, 1010);
  EXPECT_EQ(Morvane6NTX::slot_at(page, 1, 50, 18), -1);
  Morvane6Tools::put_le16(page + 2, 20);
  EXPECT_EQ(Morvane6NTX::slot_at(page, 1, 50, 18), -1);
}

TEST(NtxLayout, HeaderRoundTripAndChecks) {
  ZKrecNTXHeader h;
  h.SIGBYTE = 7;
  h.INDXUPDT = 0x7FFF;
  h.ROOT = 3072;
  h.KEY_LGTH = 10;
  h.ENTRY_SZ = 18;
  h.KEY_DCML = 2;
  h.MAX_KEYS = 50;
  h.MIN_KEYS = 1;
  h.KEY_FORM = "AMT";
  h.UNIQUENTX = 1;
  h.DESCENDNTX = 1;
  h.FOR_FORM = "AMT > 0";
  uint8_t page[Morvane6NTX::NTXBLOKSIZE];
  h.encode(page);
  EXPECT_EQ(page[0], 7);
  EXPECT_EQ(page[278], 1);
  EXPECT_EQ(page[279], 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(page + 282)), "AMT > 0");
  ZKrecNTXHeader back;
  ASSERT_TRUE(ZKrecNTXHeader::decode(page, back));
  EXPECT_EQ(back.ROOT, 3072);
  EXPECT_EQ(back.INDXUPDT, 0x7FFF);
  EXPECT_EQ(back.KEY_FORM, "AMT");
  EXPECT_EQ(back.FOR_FORM, "AMT > 0");

  struct Case {
    const char* what;
    int offset, size;
    uint32_t value;
  };
  const Case bad[] = {
      {"key longer than 256", 14, 2, 257},
      {"key longer than its entry", 14, 2, 11},
      {"one key a page", 18, 2, 1},
      {"more keys than a page holds", 18, 2, 52},
      {"key expression without its end", 22, 0, 0},
      {"FOR expression without its end", 282, 0, 0},
  };
  for (const Case& c : bad) {
    h.encode(page);
    if (c.size == 2) Morvane6Tools::put_le16(page + c.offset, static_cast<uint16_t>(c.value));
    if (c.size == 0) std::fill(page + c.offset, page + c.offset + 256, 'A');
    EXPECT_FALSE(ZKrecNTXHeader::decode(page, back)) << c.what;
  }
  // Without the condition bit the FOR field is not read.
  h.encode(page);
  page[0] = 6;
  std::fill(page + 282, page + 282 + 256, 'A');
  EXPECT_TRUE(ZKrecNTXHeader::decode(page, back));
  EXPECT_EQ(back.FOR_FORM, "");
}

}  // namespace
