// Page reads of a seek on a three-level tree of each single-tag format, counted at the
// system-call seam: a file opened for exclusive use keeps its interior pages and its
// last few pages in memory; so does a shared file while its change sign shows no other
// writer (the NTX header's counter, the count beside the NDX mark: one read after the
// pages of a seek, and one before them at the first). Then the kept pages stay true to
// the file through splits and rewrites.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "IndexFormatTestSupport.h"
#include "classlib/Format.h"
#include "tableengine/index/Morvane6Index_pages.h"
#include "tableengine/index/Morvane6NDX.h"
#include "tableengine/index/Morvane6NTX.h"

namespace {

using indextest::IndexedTable;
using indextest::walk;
using tabletest::ReadCounter;
using tabletest::ScratchDir;

std::string name_of(int i, int n) { return Format("K%.5d", (i * 7919) % n); }

// The pages of the path below the root: the interior page and the leaf.
std::pair<int32_t, int32_t> path_below_root(const ZKobjIndexTag& tag) {
  const ZKobjIndexKey* root = tag.ROOTPAGE.get();
  if (!root || !root->is_interior() || !root->CHILD || !root->CHILD->is_interior() ||
      !root->CHILD->CHILD || root->CHILD->CHILD->is_interior())
    return {-1, -1};
  return {root->CHILD->PAGE, root->CHILD->CHILD->PAGE};
}

// A shared file adds the read of its change sign after the pages of each seek, and
// before them too at the first seek, when no sign is known yet (SIGN_AT_OPEN: the open
// read the tree under the sign already, as NTX's order check does).
template <typename File>
void seek_reads(const std::string& index_name, int rows, bool sign_at_open) {
  SCOPED_TRACE(index_name);
  ScratchDir dir;
  std::vector<std::string> names, table_rows;
  for (int i = 0; i < rows; ++i) {
    names.push_back(name_of(i, rows));
    table_rows.push_back(indextest::fixture_row(12, names.back(), "1", ""));
  }
  indextest::build_single_tag<File>(dir, index_name, indextest::fixture_fields(12), table_rows,
                                    "NAME", "", true, false)
      .file->close_tags();
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  // The record of each name: names are unique.
  std::map<std::string, int32_t> record;
  for (int i = 0; i < rows; ++i) record[names[static_cast<size_t>(i)]] = i + 1;

  IndexedTable table(dir.file("t.dbf"));
  struct Step {
    const char* what;
    size_t at;      // position of the key sought in key order
    int exclusive;  // preads of the file opened for exclusive use
  };
  const size_t third = sorted.size() / 3, two_thirds = 2 * sorted.size() / 3;
  // Each key away from the pages the read of the top passes.
  const Step steps[] = {
      {"first seek: root, the top's interior page and leaf, the key's two", third, 5},
      {"another interior page: it and its leaf", two_thirds, 2},
      {"a leaf under a page read before: the leaf alone", two_thirds + 90, 1},
      {"the same key again", two_thirds + 90, 0},
  };
  // The steps are those of the kept pages alone: held leaves, and the neighbours read
  // with a page, would spare reads the steps count. A budget of one block holds no block
  // (a block costs more than its bytes) and keeps interior pages in its share.
  const Morvane6BlockCache::scoped_budget no_blocks(Morvane6BlockCache::BLOCKBYTES);
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "exclusive");
    File f(&table, dir.file(index_name), true, shared, false, false);
    std::set<int32_t> interior_seen, leaves_seen;
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      ZKobjIndexKeyData key(Morvane6Index::KEYWORKSIZE);
      key.PUTSTRING(sorted[s.at]);
      key.TAG = -1;
      int32_t found = 0;
      int reads = 0;
      {
        ReadCounter counter(f.DISKFILE->FILEHANDLE());
        found = f.tag()->KEYFIND(key);
        reads = counter.count;
      }
      EXPECT_EQ(found, record[sorted[s.at]]);
      const bool sign_unknown = &s == &steps[0] && !sign_at_open;
      const int expected = !shared ? s.exclusive : s.exclusive + (sign_unknown ? 2 : 1);
      EXPECT_EQ(reads, expected);
      // The steps hold only on three levels, each key in the pages its step names.
      auto [interior, leaf] = path_below_root(*f.tag());
      ASSERT_NE(interior, -1) << "not three levels";
      const bool repeat = s.exclusive == 0;
      if (&s == &steps[0]) {
        EXPECT_NE(interior, f.tag()->ROOTPAGE->Items(0)->TAG);
      }
      if (s.at != steps[0].at) {
        EXPECT_NE(interior_seen.count(interior) == 0, s.exclusive == 1 || repeat);
      }
      EXPECT_NE(leaves_seen.count(leaf) == 0, repeat);
      interior_seen.insert(interior);
      leaves_seen.insert(leaf);
    }
    f.close_tags();
  }
}

TEST(IndexPageReads, SeekOnThreeLevels) {
  // NDX: 25 keys a leaf, so 2000 keys make 80 leaves under 4 pages under the root; a
  // shared file reads the count beside the mark.
  seek_reads<ZKobjNDXFile>("t.ndx", 2000, false);
  // NTX: 1024-byte pages of up to 50 keys; a shared file reads its header's counter.
  seek_reads<ZKobjNTXFile>("t.ntx", 12000, true);
}

// Rewrites and appends through a file opened for exclusive use, the tree split again
// and again: every seek through the kept pages finds what the table holds, and a file
// opened afresh reads the same tag from disk.
template <typename File>
void kept_pages_follow_writes(const std::string& index_name) {
  SCOPED_TRACE(index_name);
  ScratchDir dir;
  std::vector<std::string> table_rows;
  std::vector<std::string> value(1, "");  // value[r]: the name of record r
  for (int i = 0; i < 1500; ++i) {
    value.push_back(name_of(i, 1500));
    table_rows.push_back(indextest::fixture_row(12, value.back(), "1", ""));
  }
  auto b = indextest::build_single_tag<File>(dir, index_name, indextest::fixture_fields(12),
                                             table_rows, "NAME", "", true, false);
  std::mt19937 rng(11);
  ZKobjIndexKeyData key(Morvane6Index::KEYWORKSIZE);
  for (int k = 0; k < 600; ++k) {
    // Names from a narrow band: the leaves there fill and split.
    std::string name = Format("K%.5d", 700 + static_cast<int>(rng() % 40));
    if (k % 3 == 0) {
      b.table->append({name, name, "1"});
      value.push_back(name);
    } else {
      int32_t r = 1 + static_cast<int32_t>(rng() % (value.size() - 1));
      b.table->rewrite(r, {name, name, "1"});
      value[static_cast<size_t>(r)] = name;
    }
    if (k % 50 != 49) continue;
    // Equal keys keep the order they came in: any record of the name is a match.
    std::set<std::string> held(value.begin() + 1, value.end());
    for (int probe = 690; probe < 750; ++probe) {
      std::string n = Format("K%.5d", probe);
      key.PUTSTRING(n);
      key.TAG = -1;
      const int32_t r = b.tag()->KEYFIND(key);
      if (held.count(n) == 0) {
        EXPECT_EQ(r, 0) << n << " after " << k;
      } else {
        ASSERT_GT(r, 0) << n << " after " << k;
        EXPECT_EQ(value[static_cast<size_t>(r)], n) << " after " << k;
      }
    }
  }
  std::vector<std::pair<std::string, int32_t>> want;
  for (size_t r = 1; r < value.size(); ++r) want.emplace_back(value[r], static_cast<int32_t>(r));
  std::sort(want.begin(), want.end());
  auto sorted_walk = [](ZKobjIndexTag& tag) {
    auto got = walk(tag);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(),
                               [](const auto& x, const auto& y) { return x.first < y.first; }));
    std::sort(got.begin(), got.end());
    return got;
  };
  EXPECT_EQ(sorted_walk(*b.tag()), want);
  b.file->close_tags();
  b.table->index = nullptr;
  b.file.reset();
  File again(b.table.get(), dir.file(index_name), true, false, false, false);
  EXPECT_EQ(sorted_walk(*again.tag()), want);
  again.close_tags();
}

TEST(IndexPageReads, KeptPagesFollowWrites) {
  kept_pages_follow_writes<ZKobjNDXFile>("t.ndx");
  kept_pages_follow_writes<ZKobjNTXFile>("t.ntx");
}

// A tag on NAME in file INDEX_NAME of DIR over t.dbf of ROWS records, each a name of
// name_of: the names by record number (the first, for record 0, empty).
template <typename File>
std::vector<std::string> build_names(const ScratchDir& dir, const std::string& index_name,
                                     int rows) {
  std::vector<std::string> value(1, "");
  std::vector<std::string> table_rows;
  for (int i = 0; i < rows; ++i) {
    value.push_back(name_of(i, rows));
    table_rows.push_back(indextest::fixture_row(12, value.back(), "1", ""));
  }
  indextest::build_single_tag<File>(dir, index_name, indextest::fixture_fields(12), table_rows,
                                    "NAME", "", true, false)
      .file->close_tags();
  return value;
}

// A file opened for exclusive use holds the leaves it read: once every key was sought,
// seeks read nothing from the file, and the leaves that rewrites write are held with the
// written bytes. Under a small cap the held pages stay within it (the leaves let go are
// read again) and every seek still finds its record.
template <typename File>
void held_leaves(const std::string& index_name) {
  SCOPED_TRACE(index_name);
  constexpr int kRows = 3000;
  ScratchDir dir;
  std::vector<std::string> value = build_names<File>(dir, index_name, kRows);
  IndexedTable table(dir.file("t.dbf"));
  ZKobjIndexKeyData key(Morvane6Index::KEYWORKSIZE);
  // Seeks every name of the table in record order; the reads of the file they made.
  auto seek_all = [&](File& f) {
    ReadCounter counter(f.DISKFILE->FILEHANDLE());
    for (size_t r = 1; r < value.size(); ++r) {
      key.PUTSTRING(value[r]);
      key.TAG = -1;
      EXPECT_EQ(f.tag()->KEYFIND(key), static_cast<int32_t>(r)) << value[r];
    }
    return counter.count;
  };
  struct Case {
    const char* what;
    int64_t cap;
    bool all_held;        // the second pass reads no page
    int second_at_least;  // else the second pass reads more pages than this
  };
  constexpr int64_t kBlockCost = Morvane6BlockCache::BLOCKBYTES + Morvane6BlockCache::BLOCKOVERHEAD;
  const Case cases[] = {
      {"the default budget", Morvane6Globals::BLOCKCACHEBUDGETDEFAULT, true, 0},
      // (The file may fit in it: what counts is that it keeps within it.)
      {"a budget of one block", kBlockCost + kBlockCost / 2, false, -1},
      {"no block held", Morvane6BlockCache::BLOCKBYTES, false, kRows / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The budget is the process's: put back however the test ends.
    const Morvane6BlockCache::scoped_budget budget(c.cap);
    File f(&table, dir.file(index_name), true, false, false, false);
    table.index = &f;
    const int first = seek_all(f);
    if (c.all_held) {
      // Read with their neighbours: a few spans make the whole file.
      const int64_t spans = 1 + f.DISKFILE->ZKFILESIZE() / Morvane6BlockCache::BLOCKBYTES;
      EXPECT_LE(first, spans);
    } else {
      EXPECT_GT(first, 0);
    }
    const int second = seek_all(f);
    EXPECT_LE(f.held_page_bytes(), c.cap);
    if (c.all_held) {
      EXPECT_EQ(second, 0);
    } else {
      // Every seek far from the last whose leaf is not held reads it again.
      EXPECT_GT(second, c.second_at_least);
    }
    // Rewrites move keys of leaves all over the tree to names after every other: each
    // leaf they leave is written, and so are the last leaf and the pages its splits make.
    std::vector<std::string> gone;
    for (int k = 0; k < 40; ++k) {
      const int32_t r = 1 + (k * 577) % kRows;
      const std::string name = Format("N%d%.4d", static_cast<int>(&c - cases), k);
      gone.push_back(value[static_cast<size_t>(r)]);
      table.rewrite(r, {name, name, "1"});
      value[static_cast<size_t>(r)] = name;
    }
    const int after = seek_all(f);
    // The 40 leaves written are held as written: only the pages the splits added
    // (not read yet) come from the file.
    if (c.all_held) {
      EXPECT_LE(after, 6);
    }
    ReadCounter counter(f.DISKFILE->FILEHANDLE());
    for (const std::string& n : gone) {
      key.PUTSTRING(n);
      key.TAG = -1;
      EXPECT_EQ(f.tag()->KEYFIND(key), 0) << n;
    }
    if (c.all_held) {
      EXPECT_EQ(counter.count, 0);
    }
    EXPECT_LE(f.held_page_bytes(), c.cap);
    f.close_tags();
    table.index = nullptr;
  }
}

TEST(IndexPageReads, HeldLeavesServeWarmSeeksAndFollowWrites) {
  held_leaves<ZKobjNDXFile>("t.ndx");
  held_leaves<ZKobjNTXFile>("t.ntx");
}

}  // namespace

namespace {

// A budget lowered while a file holds more lets what is past it go at once, and the
// seeks after it keep within it: the file is held whole first, under the default budget.
template <typename File>
void lowered_cap(const std::string& index_name) {
  SCOPED_TRACE(index_name);
  constexpr int kRows = 12000;
  ScratchDir dir;
  std::vector<std::string> value = build_names<File>(dir, index_name, kRows);
  IndexedTable table(dir.file("t.dbf"));
  const Morvane6BlockCache::scoped_budget whole_budget(Morvane6Globals::BLOCKCACHEBUDGETDEFAULT);
  File f(&table, dir.file(index_name), true, false, false, false);
  table.index = &f;
  ZKobjIndexKeyData key(Morvane6Index::KEYWORKSIZE);
  const auto seek = [&](size_t r) {
    key.PUTSTRING(value[r]);
    key.TAG = -1;
    EXPECT_EQ(f.tag()->KEYFIND(key), static_cast<int32_t>(r)) << value[r];
  };
  for (size_t r = 1; r < value.size(); ++r) seek(r);
  const int64_t whole = f.held_page_bytes();
  EXPECT_GE(whole, f.DISKFILE->ZKFILESIZE());
  for (const int64_t cap : {int64_t{128} << 10, int64_t{0}}) {
    SCOPED_TRACE(cap);
    ASSERT_GT(f.held_page_bytes(), cap);
    Morvane6BlockCache::set_budget(cap);
    EXPECT_LE(f.held_page_bytes(), cap);
    // Pages kept already stay until the file lets them go; none are added past the cap.
    const int64_t kept = Morvane6BlockCache::bytes_held() - f.held_page_bytes();
    EXPECT_LE(Morvane6BlockCache::bytes_held(), std::max(cap, kept));
    for (size_t r = 1; r < value.size(); ++r) seek(r);
    EXPECT_LE(f.held_page_bytes(), cap);
    EXPECT_LE(Morvane6BlockCache::bytes_held(), std::max(cap, kept));
  }
  f.close_tags();
  table.index = nullptr;
}

TEST(IndexPageReads, LoweredBudgetShedsWhatIsHeldAtOnce) {
  lowered_cap<ZKobjNDXFile>("t.ndx");
  lowered_cap<ZKobjNTXFile>("t.ntx");
}

}  // namespace
