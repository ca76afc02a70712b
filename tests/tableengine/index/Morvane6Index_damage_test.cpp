// Damaged index files of the four formats, built from an engine-made file by changing
// bytes: a page that names one child twice or names itself, a tree whose root names a
// page past the end of a cut file, a compound file too short for its header and header
// counts at their largest, a separator below its child. Each is refused with the
// corruption message, no walk goes round for ever, and the refused file keeps its bytes.
// Every case runs in a child process with a clock, so that a walk without end fails the
// case. Leaves without keys, as other programs leave them, are read: stepped over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "IndexDamageSupport.h"

namespace {

using damagetest::IndexFormat;
using damagetest::PageInfo;
using indextest::IndexedTable;
using tabletest::ScratchDir;

constexpr int32_t kRows = 1000;
constexpr unsigned kSeconds = 20;
constexpr size_t kWalkLimit = 20 * kRows;

// The operations a damaged file is put through, each in a child of its own.
enum class Op { Walk, WalkBack, Count, Seek, Append, Rewrite };

const char* op_name(Op op) {
  switch (op) {
    case Op::Walk:
      return "walk";
    case Op::WalkBack:
      return "walk back";
    case Op::Count:
      return "count";
    case Op::Seek:
      return "seek";
    case Op::Append:
      return "append";
    case Op::Rewrite:
      return "rewrite";
  }
  return "";
}

// Opens the file and runs OP on its tag; the Outcome of the case. A walk that delivers
// a record twice before it is refused, or passes its limit, is a wrong result.
int run_op(const IndexFormat& format, const ScratchDir& dir, Op op) {
  IndexedTable table(dir.file("t.dbf"));
  std::unique_ptr<ZKobjIndexFile> file =
      damagetest::open_file(format, &table, dir.file(format.file), false);
  if (!file->CREATEOK) return file->CORRUPTED ? damagetest::kRefused : damagetest::kOtherError;
  table.index = file.get();
  ZKobjIndexTag& tag = *file->TAGBYNUMBER(0);
  switch (op) {
    case Op::Walk:
    case Op::WalkBack: {
      const bool forward = op == Op::Walk;
      std::set<int32_t> seen;
      tag.TAGOPEN(forward ? 0 : 2);
      int32_t r = forward ? tag.CURKEYINFO->TAG : tag.KEYREAD(Morvane6Globals::BTTM_RECORD);
      for (; r != 0;
           r = tag.KEYREAD(forward ? Morvane6Globals::NEXT_RECORD : Morvane6Globals::PREV_RECORD)) {
        if (!seen.insert(r).second) return damagetest::kBadResult;
        if (seen.size() >= kWalkLimit) return damagetest::kWalkEndless;
      }
      break;
    }
    case Op::Count: {
      // A range makes the count walk the tag, as the handler's count does.
      tag.TAGOPEN(0);
      TzkVariant lo(64), hi(64);
      lo.PUTSTRING("0");
      hi.PUTSTRING("99999");
      tag.SETRANGE(&lo, true, &hi, true, true);
      tag.GETRANGECOUNT();
      break;
    }
    case Op::Seek:
      for (int32_t r : {1, kRows / 2, kRows}) {
        ZKobjIndexKeyData k(256);
        k.PUTSTRING(damagetest::seed_name(r));
        k.TAG = -1;
        tag.KEYFIND(k);
      }
      break;
    case Op::Append:
      // Keys before every other key: they fill the first leaf until it splits.
      for (int32_t n = 0; n < 60; ++n) table.append({Format("0000%02d", n)});
      break;
    case Op::Rewrite:
      for (int32_t r = 1; r <= 60; ++r) table.rewrite(r, {Format("0000%02d", r)});
      break;
  }
  file->close_tags();
  table.index = nullptr;
  return damagetest::kSucceeded;
}

// Writes the seed table and the damaged bytes, runs OP in a child and expects the
// corruption message and the damaged bytes left as they were.
void expect_refused_untouched(const IndexFormat& format, const ScratchDir& dir,
                              const std::vector<uint8_t>& damaged, Op op) {
  SCOPED_TRACE(op_name(op));
  std::vector<std::string> texts;
  for (int32_t r = 1; r <= kRows; ++r) texts.push_back(damagetest::seed_name(r));
  indextest::write_table(dir.file("t.dbf"), damagetest::fields(), texts);
  tabletest::write_all(dir.file(format.file), damaged);
  const int code = damagetest::run_in_child(kSeconds, [&] { return run_op(format, dir, op); });
  EXPECT_EQ(code, damagetest::kRefused) << damagetest::outcome_name(code) << " (" << code << ")";
  EXPECT_TRUE(tabletest::read_all(dir.file(format.file)) == damaged) << "the file was written";
}

// Every operation passes the root; the walks and the count pass every page.
const std::vector<Op> kEveryOp = {Op::Walk, Op::WalkBack, Op::Count,
                                  Op::Seek, Op::Append,   Op::Rewrite};
const std::vector<Op> kWholeTreeOps = {Op::Walk, Op::WalkBack, Op::Count};

// The interior page one level below the crown with the most children.
const PageInfo* widest_below(const std::vector<PageInfo>& pages, const PageInfo& top) {
  const PageInfo* best = nullptr;
  for (const PageInfo& p : pages)
    if (p.interior && p.depth == top.depth + 1 &&
        (!best || p.children.size() > best->children.size()))
      best = &p;
  return best;
}

// The leaves of the map, in key order.
std::vector<const PageInfo*> leaves_of(const std::vector<PageInfo>& pages) {
  std::vector<const PageInfo*> leaves;
  for (const PageInfo& p : pages)
    if (!p.interior) leaves.push_back(&p);
  return leaves;
}

// Runs CHECK for each format on its seed file of kRows records: the file's bytes and
// the map of its tree.
void for_each_seed(
    const std::function<void(const IndexFormat&, const ScratchDir&, const std::vector<uint8_t>&,
                             const std::vector<PageInfo>&)>& CHECK) {
  for (const IndexFormat& format : damagetest::formats()) {
    SCOPED_TRACE(format.name);
    ScratchDir dir;
    const std::vector<uint8_t> bytes = damagetest::build_seed(dir, format, kRows);
    CHECK(format, dir, bytes, damagetest::map_tree(format, dir));
  }
}

// A copy of BYTES whose child link K of PAGE leads to page TO.
std::vector<uint8_t> relinked(const IndexFormat& format, const std::vector<uint8_t>& bytes,
                              const PageInfo& page, size_t k, int64_t to) {
  std::vector<uint8_t> out = bytes;
  damagetest::put_link(format, out, page.link_at[k], static_cast<uint32_t>(to));
  return out;
}

TEST(DamagedIndexFiles, APageNamingOneChildTwiceIsRefused) {
  for_each_seed([](const IndexFormat& format, const ScratchDir& dir,
                   const std::vector<uint8_t>& bytes, const std::vector<PageInfo>& pages) {
    // The last entry leads to the first entry's child too: in the page every path
    // passes, and in a page below it.
    const PageInfo& top = damagetest::crown(pages);
    ASSERT_GE(top.children.size(), 3u);
    const auto in_top = relinked(format, bytes, top, top.children.size() - 1, top.children[0]);
    for (Op op : kEveryOp) expect_refused_untouched(format, dir, in_top, op);
    const PageInfo* below = widest_below(pages, top);
    ASSERT_NE(below, nullptr) << "a tree of three levels";
    ASSERT_GE(below->children.size(), 3u);
    const auto in_page =
        relinked(format, bytes, *below, below->children.size() - 1, below->children[0]);
    for (Op op : kWholeTreeOps) expect_refused_untouched(format, dir, in_page, op);
  });
}

TEST(DamagedIndexFiles, APageNamingItselfIsRefusedBeforeAnyKeyComesTwice) {
  for_each_seed([](const IndexFormat& format, const ScratchDir& dir,
                   const std::vector<uint8_t>& bytes, const std::vector<PageInfo>& pages) {
    // The crown's second entry leading back to the crown; a page below it leading to
    // itself, and to the crown above it.
    const PageInfo& top = damagetest::crown(pages);
    for (Op op : kEveryOp)
      expect_refused_untouched(format, dir, relinked(format, bytes, top, 1, top.page), op);
    const PageInfo* below = widest_below(pages, top);
    ASSERT_NE(below, nullptr) << "a tree of three levels";
    const auto self = relinked(format, bytes, *below, 1, below->page);
    const auto up = relinked(format, bytes, *below, 0, top.page);
    for (Op op : kWholeTreeOps) {
      expect_refused_untouched(format, dir, self, op);
      expect_refused_untouched(format, dir, up, op);
    }
  });
}

TEST(DamagedIndexFiles, ATreeNamingAPagePastTheEndOfACutFileIsRefused) {
  for_each_seed([](const IndexFormat& format, const ScratchDir& dir,
                   const std::vector<uint8_t>& bytes, const std::vector<PageInfo>& pages) {
    // The last child of the page every path passes lies where the next page would be
    // allocated: the end of the file, as if the file had been cut after that page was
    // written.
    const int64_t step = format.page_bytes;
    const int64_t end = (static_cast<int64_t>(bytes.size()) + step - 1) / step * step;
    const PageInfo& top = damagetest::crown(pages);
    const auto cut = relinked(format, bytes, top, top.children.size() - 1, end / format.unit);
    for (Op op : kEveryOp) expect_refused_untouched(format, dir, cut, op);
  });
}

TEST(DamagedIndexFiles, ASplitWritesNoPageAWrongNeighbourLinkNames) {
  // The compact format links the pages of a level: a split writes its new page's number
  // into the left neighbour. A leaf whose left link names another page (the crown) must
  // not have that page written over when it splits.
  const IndexFormat& format = damagetest::formats()[2];
  ASSERT_EQ(format.kind, damagetest::Kind::CDX);
  ScratchDir dir;
  std::vector<uint8_t> bytes = damagetest::build_seed(dir, format, kRows);
  const std::vector<PageInfo> pages = damagetest::map_tree(format, dir);
  const PageInfo* leaf = damagetest::last_leaf(pages, 3);
  ASSERT_NE(leaf, nullptr);
  const PageInfo& top = damagetest::crown(pages);
  Morvane6Tools::put_le32(&bytes[static_cast<size_t>(leaf->page) + 4],
                          static_cast<uint32_t>(top.page));
  // Keys equal to one in the middle of the leaf go into the leaf until it splits.
  const std::string name = damagetest::seed_name(leaf->records[leaf->records.size() / 2]);
  std::vector<std::string> texts;
  for (int32_t r = 1; r <= kRows; ++r) texts.push_back(damagetest::seed_name(r));
  indextest::write_table(dir.file("t.dbf"), damagetest::fields(), texts);
  tabletest::write_all(dir.file(format.file), bytes);
  const int code = damagetest::run_in_child(kSeconds, [&] {
    IndexedTable table(dir.file("t.dbf"));
    auto file = damagetest::open_file(format, &table, dir.file(format.file), false);
    table.index = file.get();
    for (int n = 0; n < 40; ++n) table.append({name});
    file->close_tags();
    table.index = nullptr;
    return damagetest::kSucceeded;
  });
  EXPECT_EQ(code, damagetest::kRefused) << damagetest::outcome_name(code);
  const std::vector<uint8_t> after = tabletest::read_all(dir.file(format.file));
  ASSERT_GE(after.size(), static_cast<size_t>(top.page) + 512);
  EXPECT_TRUE(std::equal(after.begin() + top.page, after.begin() + top.page + 512,
                         bytes.begin() + top.page))
      << "the page the wrong link names was written";
}

// Seeks of the keys below one page of a damaged tree: each key of every leaf under it,
// in a child process; the Outcome (refused when any seek raised the corruption message).
int seek_keys_below(const IndexFormat& format, const ScratchDir& dir,
                    const std::vector<PageInfo>& pages, const PageInfo& page) {
  std::vector<int32_t> records;
  std::function<void(const PageInfo&)> collect = [&](const PageInfo& p) {
    records.insert(records.end(), p.records.begin(), p.records.end());
    for (int32_t child : p.children)
      for (const PageInfo& q : pages)
        if (q.page == child && q.depth == p.depth + 1) collect(q);
  };
  collect(page);
  return damagetest::run_in_child(kSeconds, [&] {
    IndexedTable table(dir.file("t.dbf"));
    auto file = damagetest::open_file(format, &table, dir.file(format.file), false);
    if (!file->CREATEOK) return file->CORRUPTED ? damagetest::kRefused : damagetest::kOtherError;
    ZKobjIndexTag& tag = *file->TAGBYNUMBER(0);
    int missed = 0;
    for (int32_t r : records) {
      ZKobjIndexKeyData k(256);
      k.PUTSTRING(damagetest::seed_name(r));
      k.TAG = -1;
      if (tag.KEYFIND(k) != r) ++missed;
    }
    file->close_tags();
    return missed > 0 ? damagetest::kBadResult : damagetest::kSucceeded;
  });
}

TEST(DamagedIndexFiles, ChildrenInEachOthersPlaceAreRefusedByWalksAndSeeks) {
  // The first two children of a page trade places: the walk meets the second child's
  // keys first, and a seek of a key of the first child follows the entry to the second
  // and misses. The entries' keys no longer bound the pages they lead to, which the
  // pages read show: in the page every path passes and in one below it.
  for_each_seed([](const IndexFormat& format, const ScratchDir& dir,
                   const std::vector<uint8_t>& bytes, const std::vector<PageInfo>& pages) {
    const PageInfo& top = damagetest::crown(pages);
    const PageInfo* below = widest_below(pages, top);
    ASSERT_NE(below, nullptr) << "a tree of three levels";
    for (const PageInfo* page : {&top, below}) {
      SCOPED_TRACE(page == &top ? "crown" : "below");
      ASSERT_GE(page->children.size(), 3u);
      std::vector<uint8_t> swapped = relinked(format, bytes, *page, 0, page->children[1]);
      damagetest::put_link(format, swapped, page->link_at[1],
                           static_cast<uint32_t>(page->children[0]));
      for (Op op : {Op::Walk, Op::WalkBack}) expect_refused_untouched(format, dir, swapped, op);
      const int code = seek_keys_below(format, dir, pages, *page);
      EXPECT_EQ(code, damagetest::kRefused) << damagetest::outcome_name(code);
    }
  });
}

TEST(DamagedIndexFiles, ASeparatorBelowItsChildIsRefusedWhateverByteMadeItSo) {
  // The first entry of a page has its last key byte changed to one below the bytes of
  // the key it bounds: the entry falls below the last key of the pages under it, which
  // a seek then looks for under the next entry and misses, while the walk shows it.
  // Bytes below the blank order keys as the writer padded them, but where two keys
  // differ at a byte both hold, every padding rule orders them by it: such a separator
  // is refused as damage, as one of a printable byte is. In a page over leaves, and in
  // the page every path passes two levels up, whose entry bounds a leaf through the
  // last entry of the page between, which the format may make up.
  for_each_seed([](const IndexFormat& format, const ScratchDir& dir,
                   const std::vector<uint8_t>& bytes, const std::vector<PageInfo>& pages) {
    if (format.kind == damagetest::Kind::NTX) return;  // its interior keys are keys
    const PageInfo& top = damagetest::crown(pages);
    const PageInfo* below = widest_below(pages, top);
    ASSERT_NE(below, nullptr) << "a tree of three levels";
    for (const PageInfo* damaged_page : {below, &top}) {
      SCOPED_TRACE(damaged_page == below ? "over leaves" : "two levels up");
      // The last byte of the first entry's key: an NDX entry holds it after its child
      // and record, an MDX entry after its child, a compact one before its record and
      // child.
      const auto page = static_cast<size_t>(damagetest::page_offset(format, damaged_page->page));
      size_t last = 0;
      switch (format.kind) {
        case damagetest::Kind::NDX:
          last = page + Morvane6NDX::kPageHeadSize + 8 + 39;
          break;
        case damagetest::Kind::MDX:
          last = page + Morvane6MDX::kPageHeadSize + 4 + 39;
          break;
        default:
          last = page + 12 + 39;
          break;
      }
      ASSERT_GE(bytes[last], 'A') << "a letter ends every seed name";
      for (const uint8_t byte : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x1F}, uint8_t{'!'}}) {
        SCOPED_TRACE(Format("byte $%.2x", byte));
        std::vector<uint8_t> damaged = bytes;
        damaged[last] = byte;
        for (Op op : {Op::Walk, Op::WalkBack}) expect_refused_untouched(format, dir, damaged, op);
        const int code = seek_keys_below(format, dir, pages, *damaged_page);
        EXPECT_EQ(code, damagetest::kRefused) << damagetest::outcome_name(code);
      }
    }
  });
}

TEST(DamagedIndexFiles, AnMdxPageOfNoKeyWhosePointerStaysIsRefused) {
  // An MDX page tells an interior page from a leaf only by the pointer after its
  // entries: a page of no key whose pointer is set is an interior page of one child, as
  // a root over a lone child is written. A leaf emptied so that its first record number
  // stays there cannot be told from such a page; the record number names no page, and
  // the file is refused.
  const IndexFormat& format = damagetest::formats()[3];
  ASSERT_EQ(format.kind, damagetest::Kind::MDX);
  ScratchDir dir;
  const std::vector<uint8_t> bytes = damagetest::build_seed(dir, format, kRows);
  const std::vector<PageInfo> pages = damagetest::map_tree(format, dir);
  const std::vector<const PageInfo*> leaves = leaves_of(pages);
  ASSERT_GE(leaves.size(), 6u);
  for (const size_t which : {size_t{0}, size_t{1}, leaves.size() / 2}) {
    SCOPED_TRACE(Format("leaf %d", static_cast<int>(which)));
    std::vector<uint8_t> damaged = bytes;
    Morvane6Tools::put_le32(damaged.data() + damagetest::page_offset(format, leaves[which]->page),
                            0);
    for (Op op : {Op::Walk, Op::WalkBack}) expect_refused_untouched(format, dir, damaged, op);
  }
}

TEST(DamagedIndexFiles, ALevelLinkEndingBeforeTheTreeDoesIsRefused) {
  // The compact format links the pages of a level; a leaf that says it is the last of
  // its level (or the first) while its parent leads on to more leaves ends the walk of
  // a reader that follows the links, though seeks find the keys after it.
  const IndexFormat& format = damagetest::formats()[2];
  ASSERT_EQ(format.kind, damagetest::Kind::CDX);
  ScratchDir dir;
  const std::vector<uint8_t> bytes = damagetest::build_seed(dir, format, kRows);
  const std::vector<PageInfo> pages = damagetest::map_tree(format, dir);
  const PageInfo* below = widest_below(pages, damagetest::crown(pages));
  ASSERT_NE(below, nullptr) << "a tree of three levels";
  ASSERT_GE(below->children.size(), 3u);
  for (const auto& [child, link_at] :
       {std::pair{below->children[0], size_t{8}}, std::pair{below->children[1], size_t{4}}}) {
    SCOPED_TRACE(link_at == 8 ? "right link" : "left link");
    std::vector<uint8_t> cut = bytes;
    Morvane6Tools::put_le32(&cut[static_cast<size_t>(child) + link_at], 0xFFFFFFFFu);
    for (Op op : {Op::Walk, Op::WalkBack}) expect_refused_untouched(format, dir, cut, op);
    const int code = seek_keys_below(format, dir, pages, *below);
    EXPECT_EQ(code, damagetest::kRefused) << damagetest::outcome_name(code);
  }
}

TEST(DamagedIndexFiles, ACompoundFileTooShortForItsHeaderIsRefusedAsItIs) {
  for (const IndexFormat& format : damagetest::formats()) {
    if (format.kind != damagetest::Kind::CDX && format.kind != damagetest::Kind::MDX) continue;
    SCOPED_TRACE(format.name);
    ScratchDir dir;
    const std::vector<uint8_t> good = damagetest::build_seed(dir, format, 50);
    for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{511}, size_t{512}}) {
      SCOPED_TRACE(size);
      const std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(size));
      tabletest::write_all(dir.file(format.file), cut);
      IndexedTable table(dir.file("t.dbf"));
      std::unique_ptr<ZKobjIndexFile> file;
      const std::string message = indextest::error_of(
          [&] { file = damagetest::open_file(format, &table, dir.file(format.file), false); });
      if (format.kind == damagetest::Kind::MDX) {
        EXPECT_EQ(message, "Index file " + dir.file(format.file) + " is corrupted");
      } else {
        ASSERT_TRUE(file);
        EXPECT_TRUE(file->CORRUPTED);
        EXPECT_FALSE(file->CREATEOK);
        EXPECT_EQ(file->TAGCOUNT(), 0);
      }
      file.reset();
      EXPECT_TRUE(tabletest::read_all(dir.file(format.file)) == cut) << "the file was written";
    }
    // Created, an empty file becomes a compound file with no tags.
    tabletest::write_all(dir.file(format.file), {});
    IndexedTable table(dir.file("t.dbf"));
    auto file = damagetest::open_file(format, &table, dir.file(format.file), true);
    EXPECT_TRUE(file->CREATEOK);
    EXPECT_EQ(file->TAGCOUNT(), 0);
  }
}

TEST(DamagedIndexFiles, HeaderCountsAtTheirLargestAreRefused) {
  // The largest entry count a page and the largest entry size, whose product does not
  // fit 32 bits.
  for (const IndexFormat& format : damagetest::formats()) {
    if (format.kind == damagetest::Kind::CDX) continue;  // its header keeps no such counts
    SCOPED_TRACE(format.name);
    ScratchDir dir;
    std::vector<uint8_t> bytes = damagetest::build_seed(dir, format, 50);
    size_t keys = 0, entry = 0;
    switch (format.kind) {
      case damagetest::Kind::NDX:
        keys = 14, entry = 18;
        break;
      case damagetest::Kind::NTX:
        keys = 18, entry = 12;
        break;
      default: {
        const size_t header = size_t{Morvane6Tools::get_le32(&bytes[512 + 32])} * 512;
        keys = header + 14, entry = header + 18;
        break;
      }
    }
    Morvane6Tools::put_le16(&bytes[keys], 0xFFFF);
    Morvane6Tools::put_le16(&bytes[entry], 0xFFFF);
    expect_refused_untouched(format, dir, bytes, Op::Walk);
  }
}

TEST(DamagedIndexFiles, TwoEntriesOfALeafThatTradePlacesAreSearchedOneByOne) {
  // A seek halves a leaf only where its stored keys rise from entry to entry: a leaf
  // whose second and fifth entries traded places is searched entry by entry, as an
  // older reader searches it. The fifth key, now second, is found where a halving
  // would pass over it; the second, third and fourth keys are missed behind it, and
  // every other key is found.
  const IndexFormat& format = damagetest::formats()[0];
  ASSERT_EQ(format.kind, damagetest::Kind::NDX);
  ScratchDir dir;
  std::vector<uint8_t> bytes = damagetest::build_seed(dir, format, kRows);
  const std::vector<PageInfo> pages = damagetest::map_tree(format, dir);
  const PageInfo* leaf = damagetest::last_leaf(pages, 8);
  ASSERT_NE(leaf, nullptr);
  int32_t entry_size = 0;
  {
    IndexedTable table(dir.file("t.dbf"));
    auto file = damagetest::open_file(format, &table, dir.file(format.file), false);
    entry_size = file->TAGBYNUMBER(0)->ENTRYLENGTH;
    file->close_tags();
  }
  const size_t at =
      static_cast<size_t>(damagetest::page_offset(format, leaf->page)) + Morvane6NDX::kPageHeadSize;
  const auto stride = static_cast<size_t>(entry_size);
  std::swap_ranges(bytes.begin() + static_cast<long>(at + 1 * stride),
                   bytes.begin() + static_cast<long>(at + 2 * stride),
                   bytes.begin() + static_cast<long>(at + 4 * stride));
  tabletest::write_all(dir.file(format.file), bytes);
  IndexedTable table(dir.file("t.dbf"));
  auto file = damagetest::open_file(format, &table, dir.file(format.file), false);
  ASSERT_TRUE(file->CREATEOK);
  ZKobjIndexTag& tag = *file->TAGBYNUMBER(0);
  // Twice: the second time the leaf comes from the pages kept.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < leaf->records.size(); ++i) {
      const int32_t r = leaf->records[i];
      ZKobjIndexKeyData k(256);
      k.PUTSTRING(damagetest::seed_name(r));
      k.TAG = -1;
      const bool missed = i >= 1 && i <= 3;
      EXPECT_EQ(tag.KEYFIND(k), missed ? 0 : r) << "entry " << i << ", round " << round;
    }
  }
  file->close_tags();
}

// A copy of BYTES whose leaves LEAVES hold no key, as another writer leaves a leaf whose
// keys it deleted: no entry counted (and in an MDX page the pointer after the entries,
// which would make it interior, zero). The compact format counts at byte 2.
std::vector<uint8_t> emptied(const IndexFormat& format, const std::vector<uint8_t>& bytes,
                             const std::vector<const PageInfo*>& leaves) {
  std::vector<uint8_t> out = bytes;
  for (const PageInfo* leaf : leaves) {
    uint8_t* at = out.data() + damagetest::page_offset(format, leaf->page);
    switch (format.kind) {
      case damagetest::Kind::CDX:
        Morvane6Tools::put_le16(at + 2, 0);
        break;
      case damagetest::Kind::MDX:
        Morvane6Tools::put_le32(at, 0);
        Morvane6Tools::put_le32(at + 8, 0);
        break;
      default:
        Morvane6Tools::put_le16(at, 0);
        break;
    }
  }
  return out;
}

TEST(DamagedIndexFiles, LeavesWithoutKeysAreSteppedOverAnywhere) {
  // Another program's tree after deletes, or a damaged page: leaves that hold no key, at
  // the start (where the top-key read went down into the first one and found the tag
  // empty), in the middle, at the end, a whole subtree, every leaf. GO TOP, the walks
  // both ways, the count and the seeks read the keys of the other leaves; a key added
  // before every other key goes into the empty first leaf and reads back there.
  // (An NTX leaf holds the key after it too, so that none is ever without one.)
  // Beside the cases named, leaves taken at random: each empty with odds of one in three.
  const char* given = std::getenv("QM_EMPTY_LEAVES_SEED");
  const uint32_t seed =
      given ? static_cast<uint32_t>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::printf("empty leaves seed %u (QM_EMPTY_LEAVES_SEED)\n", seed);
  std::mt19937 rng(seed);
  for_each_seed([&rng](const IndexFormat& format, const ScratchDir& dir,
                       const std::vector<uint8_t>& bytes, const std::vector<PageInfo>& pages) {
    if (format.kind == damagetest::Kind::NTX) return;
    // Before every seed name, whose number may begin with blanks.
    const std::string kFirst = "    !";
    const std::vector<const PageInfo*> leaves = leaves_of(pages);
    ASSERT_GE(leaves.size(), 6u);
    const PageInfo& top = damagetest::crown(pages);
    const PageInfo* below = widest_below(pages, top);
    ASSERT_NE(below, nullptr) << "a tree of three levels";
    // The leaves of the crown's first child, which leads every path to the first key.
    std::vector<const PageInfo*> first_subtree;
    for (const PageInfo& p : pages)
      if (p.page == top.children[0])
        for (int32_t child : p.children)
          for (const PageInfo* leaf : leaves)
            if (leaf->page == child) first_subtree.push_back(leaf);
    ASSERT_GE(first_subtree.size(), 2u);
    const size_t n = leaves.size();
    struct Case {
      std::string name;
      std::vector<const PageInfo*> empty;
    };
    std::vector<Case> cases = {
        {"the first leaf", {leaves[0]}},
        {"the first two leaves", {leaves[0], leaves[1]}},
        {"a middle leaf", {leaves[n / 2]}},
        {"the last leaf", {leaves[n - 1]}},
        {"the leaves of the first subtree", first_subtree},
        {"every leaf", leaves},
    };
    for (int round = 0; round < 3; ++round) {
      Case c{Format("leaves at random, round %d:", round), {}};
      for (size_t k = 0; k < n; ++k)
        if (rng() % 3 == 0) {
          c.empty.push_back(leaves[k]);
          c.name += Format(" %d", static_cast<int>(k));
        }
      cases.push_back(c);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::set<int32_t> gone;
      for (const PageInfo* leaf : c.empty) gone.insert(leaf->records.begin(), leaf->records.end());
      std::vector<int32_t> want;
      for (const PageInfo* leaf : leaves)
        for (int32_t r : leaf->records)
          if (!gone.count(r)) want.push_back(r);
      const std::vector<int32_t> down(want.rbegin(), want.rend());
      // A refusal fails the case, not the cases after it.
      try {
        tabletest::write_all(dir.file(format.file), emptied(format, bytes, c.empty));
        // The seed table, without the record an earlier case added.
        std::vector<std::string> texts;
        for (int32_t r = 1; r <= kRows; ++r) texts.push_back(damagetest::seed_name(r));
        indextest::write_table(dir.file("t.dbf"), damagetest::fields(), texts);
        IndexedTable table(dir.file("t.dbf"));
        {
          auto file = damagetest::open_file(format, &table, dir.file(format.file), false);
          ASSERT_TRUE(file->CREATEOK);
          ZKobjIndexTag& tag = *file->TAGBYNUMBER(0);
          bool endless = false;
          tag.TAGOPEN(2);
          EXPECT_EQ(tag.KEYREAD(Morvane6Globals::TOP_RECORD), want.empty() ? 0 : want.front());
          EXPECT_EQ(damagetest::bounded_walk(tag, kWalkLimit, endless), want);
          EXPECT_EQ(damagetest::bounded_walk_back(tag, kWalkLimit, endless), down);
          int missed = 0, found_gone = 0;
          for (int32_t r = 1; r <= kRows; ++r) {
            ZKobjIndexKeyData k(256);
            k.PUTSTRING(damagetest::seed_name(r));
            k.TAG = -1;
            const int32_t got = tag.KEYFIND(k);
            if (gone.count(r))
              found_gone += got != 0;
            else
              missed += got != r;
          }
          EXPECT_EQ(missed, 0) << "seeks of the keys the tree holds that missed";
          EXPECT_EQ(found_gone, 0) << "seeks of the keys taken out that found a record";
          table.index = file.get();
          table.append({kFirst});
          table.index = nullptr;
          file->close_tags();
        }
        want.insert(want.begin(), kRows + 1);
        auto file = damagetest::open_file(format, &table, dir.file(format.file), false);
        ZKobjIndexTag& tag = *file->TAGBYNUMBER(0);
        bool endless = false;
        EXPECT_EQ(damagetest::bounded_walk(tag, kWalkLimit, endless), want);
        EXPECT_EQ(damagetest::bounded_walk_back(tag, kWalkLimit, endless),
                  std::vector<int32_t>(want.rbegin(), want.rend()));
        ZKobjIndexKeyData k(256);
        k.PUTSTRING(kFirst);
        k.TAG = -1;
        EXPECT_EQ(tag.KEYFIND(k), kRows + 1);
        file->close_tags();
      } catch (const EMorvaneError& e) {
        ADD_FAILURE() << e.what();
      }
    }
  });
}

}  // namespace
