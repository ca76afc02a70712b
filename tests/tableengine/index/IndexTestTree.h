// Tree helpers of the index tests: keys, whole-tag walks, hand-made pages and a
// checker that decodes every page of the test format and proves the model's rules.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "IndexTestFormat.h"
#include "tableengine/index/Morvane6Index_pages.h"

namespace indextest {

// The message of what F raises, "(no error)" when it raises nothing.
inline std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

inline constexpr int32_t kMaxInt = std::numeric_limits<int32_t>::max();

using Entry = std::pair<std::string, int32_t>;  // key text, record
using Entries = std::vector<Entry>;

inline ZKobjIndexKeyData text_key(std::string_view text, int32_t rec = -1) {
  ZKobjIndexKeyData k(Morvane6Index::KEYWORKSIZE);
  k.PUTSTRING(text);
  k.TAG = rec;
  k.XTRA = rec;
  return k;
}

inline Entry current(const ZKobjIndexTag& tag) {
  return {tag.CURKEYINFO->GETSTRING(), tag.CURKEYINFO->TAG};
}

// Both walks open a closed tag first: a read of a closed tag gives 0.
inline Entries walk_forward(ZKobjIndexTag& tag) {
  Entries out;
  if (!tag.ROOTPAGE) tag.TAGOPEN(2);
  for (int32_t r = tag.KEYREAD(Morvane6Globals::TOP_RECORD); r != 0;
       r = tag.KEYREAD(Morvane6Globals::NEXT_RECORD))
    out.push_back(current(tag));
  return out;
}

inline Entries walk_backward(ZKobjIndexTag& tag) {
  Entries out;
  if (!tag.ROOTPAGE) tag.TAGOPEN(2);
  for (int32_t r = tag.KEYREAD(Morvane6Globals::BTTM_RECORD); r != 0;
       r = tag.KEYREAD(Morvane6Globals::PREV_RECORD))
    out.push_back(current(tag));
  return out;
}

// A page written straight into the map: leaf entries (key, record) or interior entries
// (separator, child page).
inline void put_page(TestIndexFile& file, int32_t pn, bool interior, const Entries& entries) {
  uint8_t page[kPageSize] = {};
  page[0] = interior ? 1 : 0;
  put_le16(page + 1, static_cast<uint16_t>(entries.size()));
  for (size_t k = 0; k < entries.size(); ++k) {
    uint8_t* e = page + 3 + k * kSlot;
    put_le32(e, static_cast<uint32_t>(entries[k].second));
    put_le32(e + 4, static_cast<uint32_t>(entries[k].second));
    e[8] = zkvtText;
    e[9] = static_cast<uint8_t>(entries[k].first.size());
    std::memcpy(e + 10, entries[k].first.data(), entries[k].first.size());
  }
  file.pages[pn].assign(page, page + kPageSize);
}

struct Decoded {
  bool interior = false;
  std::vector<std::pair<std::string, int32_t>> entries;  // key, TAG
};

inline Decoded decode(const TestIndexFile& file, int32_t pn) {
  Decoded d;
  const std::vector<uint8_t>& p = file.pages.at(pn);
  int32_t n = get_le16(p.data() + 1);
  d.interior = p[0] != 0 && n > 0;
  for (int32_t k = 0; k < n; ++k) {
    const uint8_t* e = p.data() + 3 + k * kSlot;
    d.entries.emplace_back(std::string(reinterpret_cast<const char*>(e + 10), e[9]),
                           static_cast<int32_t>(get_le32(e)));
  }
  return d;
}

// Walks the stored tree from PN: keys in order, every separator equal to the greatest
// key below it (the last at least as great), no page over MAX_KEYS, all leaves at one
// depth. Appends the leaf entries to OUT and gives the subtree's greatest key.
inline std::string check_tree(const TestIndexFile& file, int32_t pn, int32_t max_keys,
                              int32_t depth, int32_t& leaf_depth, Entries& out) {
  EXPECT_LT(depth, 32) << "page " << pn;
  if (depth >= 32) return {};
  Decoded d = decode(file, pn);
  EXPECT_LE(static_cast<int32_t>(d.entries.size()), max_keys) << "page " << pn;
  for (size_t k = 1; k < d.entries.size(); ++k)
    EXPECT_LE(d.entries[k - 1].first, d.entries[k].first) << "page " << pn;
  if (!d.interior) {
    if (leaf_depth < 0) leaf_depth = depth;
    EXPECT_EQ(leaf_depth, depth) << "leaf " << pn;
    for (auto& e : d.entries) out.push_back(e);
    return d.entries.empty() ? std::string() : d.entries.back().first;
  }
  std::string greatest;
  for (size_t k = 0; k < d.entries.size(); ++k) {
    std::string below = check_tree(file, d.entries[k].second, max_keys, depth + 1, leaf_depth, out);
    if (k + 1 < d.entries.size())
      EXPECT_EQ(d.entries[k].first, below) << "separator " << k << " of page " << pn;
    else
      EXPECT_GE(d.entries[k].first, below) << "last separator of page " << pn;
    greatest = below;
  }
  return d.entries.back().first;
}

inline Entries stored_entries(const TestIndexFile& file, const ZKobjIndexTag& tag) {
  Entries out;
  int32_t leaf_depth = -1;
  check_tree(file, tag.ROOTBLOCK, tag.MAXKEYS, 0, leaf_depth, out);
  return out;
}

}  // namespace indextest
