// The NDX header and page layout, checked from bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tableengine/Morvane6Tools.h"
#include "tableengine/index/Morvane6NDX.h"

namespace {

using Morvane6Tools::put_le16;
using Morvane6Tools::put_le32;

// Each key length is checked against the entry size it needs and the keys a block then holds. The
// key is rounded up to four bytes and eight are added, so 245 gives 248 + 8 = 256 and one entry a
// block.
TEST(NdxLayout, EntrySizes) {
  struct Case {
    int key_length, entry_size, max_keys;
  };
  const Case cases[] = {{10, 20, 25},  {12, 20, 25},  {8, 16, 31},   {1, 12, 42},
                        {100, 108, 4}, {239, 248, 2}, {244, 252, 2}, {245, 256, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(Morvane6NDX::entry_size(c.key_length), c.entry_size) << c.key_length;
    EXPECT_EQ(Morvane6NDX::max_keys(c.entry_size), c.max_keys) << c.key_length;
  }
}

TEST(NdxLayout, HeaderRoundTripAndChecks) {
  ZKrecNDXHeader h;
  h.ROOT = 7;
  h.NEXT_BLK = 9;
  h.KEY_LGTH = 10;
  h.MAX_KEYS = 25;
  h.ENTRY_SZ = 20;
  h.UNIQUENDX = 1;
  h.KEY_FORM = "UPPER(NAME)";
  uint8_t block[Morvane6NDX::NDXBLOKSIZE];
  h.encode(block);
  // Byte 23 holds the unique flag, and the key expression starts at byte 24 as a zero-ended
  // string.
  EXPECT_EQ(block[23], 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block + 24)), "UPPER(NAME)");
  ZKrecNDXHeader back;
  ASSERT_TRUE(ZKrecNDXHeader::decode(block, back));
  EXPECT_EQ(back.ROOT, 7);
  EXPECT_EQ(back.NEXT_BLK, 9);
  EXPECT_EQ(back.KEY_FORM, "UPPER(NAME)");

  struct Case {
    const char* what;
    int offset;
    uint16_t value;
  };
  // Offset 12 is the key length and 14 the entries a page. A 13-byte key needs 24-byte entries,
  // more than the header's 20, and 26 is one more than 20-byte entries allow.
  const Case bad[] = {
      {"key longer than 256", 12, 257}, {"key longer than its entry", 12, 13},
      {"one entry a page", 14, 1},      {"more entries than a page holds", 14, 26},
      {"no key expression end", -1, 0},
  };
  for (const Case& c : bad) {
    // Each case starts again from the good block, so only one field is damaged at a time.
    h.encode(block);
    if (c.offset >= 0)
      put_le16(block + c.offset, c.value);
    else
      std::fill(block + 24, block + 512, 'A');
    EXPECT_FALSE(ZKrecNDXHeader::decode(block, back)) << c.what;
  }
}

TEST(NdxLayout, PageShapes) {
  struct Case {
    const char* what;
    int16_t count;
    uint32_t first_child;
    int entry_size, max_keys;
    bool ok, interior;
    int entries;
  };
  // The count is the int16 at byte 0 and the first child link is at byte 4. A nonzero link marks
  // the page interior and adds one for the rightmost child, so a count of 3 gives 4 entries.
  const Case cases[] = {
      {"empty leaf", 0, 0, 20, 25, true, false, 0},
      {"emptied root", -1, 0, 20, 25, true, false, 0},
      {"full leaf", 25, 0, 20, 25, true, false, 25},
      {"interior, rightmost child counted", 3, 2, 20, 25, true, true, 4},
      {"interior with a rightmost child only", 0, 2, 20, 25, true, true, 1},
      {"count beyond MAX_KEYS", 26, 0, 20, 25, false, false, 0},
      {"negative count", -2, 0, 20, 25, false, false, 0},
      // 31 entries of 16 bytes fill the block to 500; the last child link still fits.
      {"interior at MAX_KEYS", 31, 2, 16, 31, true, true, 32},
      // Four entries of 127 bytes end at 512: no room for the rightmost child's link.
      {"interior whose extra link is past the block", 4, 2, 127, 4, false, true, 0},
  };
  for (const Case& c : cases) {
    uint8_t block[Morvane6NDX::NDXBLOKSIZE] = {};
    put_le16(block, static_cast<uint16_t>(c.count));
    put_le32(block + 4, c.first_child);
    bool interior = false;
    // Starts at a value no case expects, so an entries value left unwritten would show.
    int32_t entries = -7;
    EXPECT_EQ(Morvane6NDX::page_shape(block, c.entry_size, c.max_keys, interior, entries), c.ok)
        << c.what;
    if (c.ok) {
      EXPECT_EQ(interior, c.interior) << c.what;
      EXPECT_EQ(entries, c.entries) << c.what;
    }
  }
}

}  // namespace
