// The decoded pages a tag keeps between seeks on a file open for exclusive use: every
// interior page of a tree of more interior entries than the least budget stays kept (a
// warm seek loads only its leaf), and seeks and insertions through kept pages, whose
// entries the tag gives buffers of their values' size, find what a plain scan of the
// same file finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "../TableEngineTestSupport.h"
#include "IndexTestTree.h"
#include "classlib/Format.h"

namespace {

using namespace indextest;
using tabletest::ScratchDir;

// The interior entries stored in the test format's file at PATH (page 0 is the header).
int64_t interior_entries_in(const std::string& path) {
  const std::vector<uint8_t> image = tabletest::read_all(path);
  int64_t n = 0;
  for (size_t at = kPageSize; at + kPageSize <= image.size(); at += kPageSize) {
    const int32_t count = get_le16(image.data() + at + 1);
    if (image[at] != 0) n += count;
  }
  return n;
}

TEST(KeptPages, AWarmSeekOnATreeOfManyInteriorPagesLoadsOnlyItsLeaf) {
  // The decoded pages count in the block cache budget: the default one keeps them all.
  const Morvane6BlockCache::scoped_budget budget(Morvane6Globals::BLOCKCACHEBUDGETDEFAULT);
  ScratchDir dir;
  const std::string path = dir.file("big.tix");
  // Three keys a page: 14,000 keys make some 10,500 interior entries on ten levels.
  const int keys = 14000;
  auto name_of = [&](int i) { return Format("K%.6d", (i * 7919) % keys); };
  {
    TestIndexFile made(nullptr, path, true, false);
    TestIndexTag* tag = made.make_tag("NAME", 3);
    for (int i = 0; i < keys; ++i) {
      ZKobjIndexKeyData key = text_key(name_of(i), i + 1);
      ASSERT_TRUE(tag->KEYADD(key));
    }
    made.close_tags();
  }
  ASSERT_GT(interior_entries_in(path), Morvane6Index::KEPTENTRIESLEAST + 1000);

  TestIndexFile file(nullptr, path, false, false);
  TestIndexTag* tag = file.reopen_tag();
  auto find = [&](int i) {
    ZKobjIndexKeyData key = text_key(name_of(i), -1);
    return tag->KEYFIND(key);
  };
  for (int i = 0; i < keys; ++i) ASSERT_EQ(find(i), i + 1);
  // Every interior page was kept: a seek loads its leaf (or, for a leaf just kept, not
  // even that).
  int more = 0;
  for (int i = 0; i < keys; i += 5) {
    const int32_t before = tag->loads;
    ASSERT_EQ(find(i), i + 1);
    if (tag->loads - before > 1) ++more;
  }
  EXPECT_EQ(more, 0) << "seeks that loaded more than their leaf";
  file.close_tags();
}

// The plain scan: the entries of the test format's file at PATH read from its bytes,
// leaf by leaf from the root the header names, in key order.
void scan_page(const std::vector<uint8_t>& image, int32_t page, int depth, Entries& out) {
  ASSERT_LT(depth, 32);
  ASSERT_LE((static_cast<size_t>(page) + 1) * kPageSize, image.size());
  const uint8_t* p = image.data() + static_cast<size_t>(page) * kPageSize;
  const int32_t n = get_le16(p + 1);
  for (int32_t k = 0; k < n; ++k) {
    const uint8_t* e = p + 3 + k * kSlot;
    const int32_t link = static_cast<int32_t>(get_le32(e));
    if (p[0] != 0)
      scan_page(image, link, depth + 1, out);
    else
      out.emplace_back(std::string(reinterpret_cast<const char*>(e + 10), e[9]), link);
  }
}
Entries plain_scan(const std::string& path) {
  const std::vector<uint8_t> image = tabletest::read_all(path);
  Entries all;
  if (image.size() >= static_cast<size_t>(kPageSize))
    scan_page(image, static_cast<int32_t>(get_le32(image.data())), 0, all);
  return all;
}

// What KEYFIND of TEXT gives on ALL (exactly equal keys, the first in key order) and the
// entry after it.
struct Expected {
  int32_t record = 0;
  Entry next{"", 0};
};
Expected expected_find(const Entries& all, const std::string& text) {
  Expected e;
  for (size_t k = 0; k < all.size(); ++k)
    if (all[k].first == text) {
      e.record = all[k].second;
      if (k + 1 < all.size()) e.next = all[k + 1];
      break;
    }
  return e;
}

struct KeptCase {
  const char* what;
  uint16_t max_keys;
  bool key_with_rec;
  // Key I of the tree (records are I + 1).
  std::string (*key)(int i);
};

std::string short_and_long(int i) {
  // Lengths 1 to 40 with long shared beginnings: a separator and its neighbours differ
  // late, and a kept entry's buffer is as short as its key.
  const std::string stem = Format("%.3d", (i * 37) % 211);
  std::string k = stem + std::string(static_cast<size_t>(i % 38), static_cast<char>('a' + i % 5));
  return k.substr(0, 1 + static_cast<size_t>(i % 40));
}
std::string with_duplicates(int i) { return Format("D%.3d", (i * 13) % 97); }
std::string fixed_width(int i) { return Format("N%.7d", (i * 7919) % 100003); }

TEST(KeptPages, SeeksAndInsertionsThroughKeptPagesFindWhatAPlainScanFinds) {
  const KeptCase cases[] = {
      {"short and long keys, three a page", 3, false, short_and_long},
      {"short and long keys, records in interior entries", 3, true, short_and_long},
      {"duplicates, four a page", 4, false, with_duplicates},
      {"duplicates, records in interior entries", 4, true, with_duplicates},
      {"fixed width, six a page", 6, true, fixed_width},
  };
  for (const KeptCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string path = dir.file("k.tix");
    const int first = 700;
    {
      TestIndexFile made(nullptr, path, true, false);
      made.KEYWITHREC = c.key_with_rec;
      TestIndexTag* tag = made.make_tag("NAME", c.max_keys);
      for (int i = 0; i < first; ++i) {
        ZKobjIndexKeyData key = text_key(c.key(i), i + 1);
        ASSERT_TRUE(tag->KEYADD(key));
      }
      made.close_tags();
    }
    TestIndexFile file(nullptr, path, false, false);
    file.KEYWITHREC = c.key_with_rec;
    TestIndexTag* tag = file.reopen_tag();
    std::vector<std::string> probes;
    for (int i = 0; i < first + 300; ++i) probes.push_back(c.key(i));
    probes.push_back("zzzz");
    // Each probe is sought twice: the second seek runs through the pages the first kept.
    auto check_all = [&](const char* when) {
      SCOPED_TRACE(when);
      file.DISKFILE->ZKFLUSH();
      const Entries all = plain_scan(path);
      for (int pass = 0; pass < 2; ++pass)
        for (const std::string& p : probes) {
          const Expected want = expected_find(all, p);
          ZKobjIndexKeyData key = text_key(p, -1);
          ASSERT_EQ(tag->KEYFIND(key), want.record) << "'" << p << "' pass " << pass;
          if (want.record == 0) continue;
          EXPECT_EQ(current(*tag), Entry(p, want.record)) << p;
          if (tag->KEYREAD(Morvane6Globals::NEXT_RECORD) != 0)
            EXPECT_EQ(current(*tag), want.next) << "after '" << p << "'";
          else
            EXPECT_EQ(want.next.second, 0) << "after '" << p << "'";
        }
    };
    check_all("as built");
    // Insertions into the kept pages: before each, seeks keep the path of its key, so
    // that the insertion changes (and splits) pages whose entries were fitted.
    for (int i = first; i < first + 300; ++i) {
      for (int near : {i - 1, i + 1, i}) {
        ZKobjIndexKeyData key = text_key(c.key(near), -1);
        tag->KEYFIND(key);
      }
      ZKobjIndexKeyData key = text_key(c.key(i), i + 1);
      ASSERT_TRUE(tag->KEYADD(key)) << c.key(i);
      // Keys past every other one change the separators up to the root.
      if (i % 50 == 0) {
        ZKobjIndexKeyData last = text_key(Format("zz%.3d", i), 5000 + i);
        ASSERT_TRUE(tag->KEYADD(last));
        probes.push_back(Format("zz%.3d", i));
      }
    }
    tag->TAGFLUSH();
    check_all("after the insertions");
    file.close_tags();
    EXPECT_EQ(plain_scan(path).size(), static_cast<size_t>(first + 306));
  }
}

}  // namespace
