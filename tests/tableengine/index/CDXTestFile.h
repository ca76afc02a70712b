// A disk file holding one compact-format tag with its header at offset 0, pages at the
// end in 512-byte steps (the single-tag compact layout, which independent readers open
// with the ".idx" extension), and a checker that walks a tag's pages level by level.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tableengine/index/Morvane6CDX.h"
#include "tableengine/index/Morvane6MIX.h"

namespace cdxtest {

class OneTagFile : public ZKobjIndexFile {
 public:
  OneTagFile(ZKO_dBaseFld* table, const std::string& name, bool create) : ZKobjIndexFile(table) {
    DISKFILE = INDEXFILEOPEN(table, name, ".idx", true, false, create, create);
    CREATEOK = DISKFILE != nullptr;
    KEYWITHREC = true;
    NEXTAVAIL = create ? 0 : -1;
  }
  ~OneTagFile() override { close_tags_noexcept(); }

  ZKobjCDXTag* build(std::string_view key, std::string_view cond = {}, bool ascending = true,
                     bool unique = false,
                     ZKsetCDXCollateType collate = ZKsetCDXCollateType::Machine) {
    NEXTAVAIL = 0;
    auto* tag = new ZKobjCDXTag(this, "T", -1);
    tag->COLLATETYPE = collate;
    TAGLIST.Add(tag);
    tag->INDEXTAGNEW("T", key, cond, ascending, unique);
    tag->TAGCLOSE();
    return tag;
  }
  ZKobjCDXTag* reopen() {
    auto* tag = new ZKobjCDXTag(this, "T", 0);
    TAGLIST.Add(tag);
    return tag;
  }

  int32_t GETAVAILPAGE() override {
    if (NEXTAVAIL == -1) RESETAVAILPAGE();
    const int32_t page = NEXTAVAIL;
    NEXTAVAIL += Morvane6CDX::CDXBLOKSIZE;
    return page;
  }
  int32_t RESETAVAILPAGE() override {
    NEXTAVAIL = static_cast<int32_t>(allocation_end(Morvane6CDX::CDXBLOKSIZE));
    return NEXTAVAIL;
  }
};

using Entry = std::pair<std::string, int32_t>;  // key bytes, record
using Entries = std::vector<Entry>;

inline Entries walk(ZKobjIndexTag& tag, bool backward = false) {
  Entries out;
  tag.TAGOPEN(2);
  const int32_t first = backward ? Morvane6Globals::BTTM_RECORD : Morvane6Globals::TOP_RECORD;
  const int32_t next = backward ? Morvane6Globals::PREV_RECORD : Morvane6Globals::NEXT_RECORD;
  for (int32_t r = tag.KEYREAD(first); r != 0; r = tag.KEYREAD(next))
    out.emplace_back(std::string(tag.CURKEYINFO->bytes()), tag.CURKEYINFO->TAG);
  return out;
}

struct TreeShape {
  std::vector<std::vector<int32_t>> levels;  // page numbers, root level first
  Entries leaf_keys;                         // every leaf entry in chain order
};

// Reads the tag's pages from the root down, checks that each level's pages are chained
// left to right with -1 at both ends, and gathers the leaf entries.
inline TreeShape shape(ZKobjCDXTag& tag) {
  using namespace Morvane6CDX;
  TreeShape s;
  std::vector<int32_t> level = {tag.GETTAGROOT()};
  const key_form form = tag.form();
  for (int depth = 0; !level.empty() && depth < 32; ++depth) {
    s.levels.push_back(level);
    std::vector<int32_t> below;
    for (size_t k = 0; k < level.size(); ++k) {
      uint8_t page[CDXBLOKSIZE];
      EXPECT_TRUE(tag.OWNER->PAGEREAD(level[k], page, CDXBLOKSIZE));
      const int32_t left = static_cast<int32_t>(Morvane6Tools::get_le32(page + 4));
      const int32_t right = static_cast<int32_t>(Morvane6Tools::get_le32(page + 8));
      EXPECT_EQ(left, k == 0 ? -1 : level[k - 1]) << "page " << level[k];
      EXPECT_EQ(right, k + 1 == level.size() ? -1 : level[k + 1]) << "page " << level[k];
      const uint16_t atr = Morvane6Tools::get_le16(page);
      EXPECT_EQ((atr & 1) != 0, depth == 0) << "root bit of page " << level[k];
      if (atr & 2) {
        EXPECT_TRUE(decode_leaf(page, tag.KEYLENGTH, form, [&](std::string_view key, uint32_t rec) {
          s.leaf_keys.emplace_back(std::string(key), static_cast<int32_t>(rec));
        }));
      } else {
        EXPECT_TRUE(decode_interior(page, tag.KEYLENGTH, form,
                                    [&](std::string_view, uint32_t, uint32_t child) {
                                      below.push_back(static_cast<int32_t>(child));
                                    }));
      }
    }
    level = below;
  }
  return s;
}

}  // namespace cdxtest
