// A table whose index file is damaged (a page naming one child twice, a page naming
// itself) through the handler: counting the records in index order, walking them and
// rewriting one are refused with the corruption message, in every index format, and
// never go round for ever. Each case runs in a child process with a clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../index/IndexDamageSupport.h"
#include "tableengine/Morvane6Globals.h"
#include "tableengine/handler/Morvane6DBHandler.h"

namespace {

using damagetest::IndexFormat;
using damagetest::PageInfo;
using tabletest::ScratchDir;

constexpr int32_t kRows = 1000;

enum class Use { Count, Walk, Rewrite, WalkBack, Seek };

// The tag a handler names for the file of FORMAT: a single-tag file's tag is named by
// the file, the others' by the tag built.
std::string single_tag(const IndexFormat& format) {
  const bool single = format.kind == damagetest::Kind::NDX || format.kind == damagetest::Kind::NTX;
  return single ? "t" : "NAME";
}

// Opens t.dbf shared with its damaged index file as the controlling one and uses it.
// SOUGHT is the key a seek looks for.
int use_table(const IndexFormat& format, const ScratchDir& dir, Use use,
              const std::string& sought = "") {
  ZKO_dBHandler t(dir.file("t.dbf"), "", true, true);
  t.ZKINDEX(format.file, single_tag(format));
  switch (use) {
    case Use::Count:
      t.ZKRECORDCOUNT(true);
      break;
    case Use::Walk: {
      int32_t steps = 0;
      for (t.ZKGETREC(Morvane6Globals::TOP_RECORD); !t.FILE_EOF;
           t.ZKGETREC(Morvane6Globals::NEXT_RECORD))
        if (++steps > 10 * kRows) return damagetest::kWalkEndless;
      break;
    }
    case Use::Rewrite:
      t.ZKGETREC(kRows / 2);
      t.ZKFIELDPUTN(1, "A NEW NAME");
      t.ZKPUTREC(kRows / 2);
      break;
    case Use::WalkBack: {
      int32_t steps = 0;
      for (t.ZKGETREC(Morvane6Globals::BTTM_RECORD); !t.FILE_TOF && !t.FILE_EOF;
           t.ZKGETREC(Morvane6Globals::PREV_RECORD))
        if (++steps > 10 * kRows) return damagetest::kWalkEndless;
      break;
    }
    case Use::Seek:
      if (!t.ZKFIND(sought)) return damagetest::kBadResult;
      break;
  }
  t.ZKINDEXCLEAR();
  return damagetest::kSucceeded;
}

TEST(DamagedIndexThroughTheHandler, CountWalkAndRewriteAreRefused) {
  for (const IndexFormat& format : damagetest::formats()) {
    SCOPED_TRACE(format.name);
    ScratchDir dir;
    const std::vector<uint8_t> good = damagetest::build_seed(dir, format, kRows);
    const std::vector<uint8_t> table = tabletest::read_all(dir.file("t.dbf"));
    const std::vector<PageInfo> pages = damagetest::map_tree(format, dir);
    const PageInfo& crown = damagetest::crown(pages);
    ASSERT_GE(crown.children.size(), 3u);
    std::vector<uint8_t> twice = good, self = good;
    damagetest::put_link(format, twice, crown.link_at.back(),
                         static_cast<uint32_t>(crown.children.front()));
    damagetest::put_link(format, self, crown.link_at[1], static_cast<uint32_t>(crown.page));
    for (const auto* damaged : {&twice, &self}) {
      for (Use use : {Use::Count, Use::Walk, Use::Rewrite}) {
        SCOPED_TRACE(static_cast<int>(use));
        tabletest::write_all(dir.file("t.dbf"), table);
        tabletest::write_all(dir.file(format.file), *damaged);
        const int code = damagetest::run_in_child(20, [&] { return use_table(format, dir, use); });
        EXPECT_EQ(code, damagetest::kRefused) << damagetest::outcome_name(code);
        EXPECT_TRUE(tabletest::read_all(dir.file(format.file)) == *damaged)
            << "the index file was written";
      }
    }
  }
}

// A leaf entry whose record number is past 2^31 reads as a position code: the table
// took it for a move of its own, the tag was brought back onto the record so read, and
// a count over keys in record order went round there for ever. The table's names are
// in record order so that the walk comes back onto the damaged entry. The compact
// format is not among the cases: its leaves hold record numbers of fewer bits.
TEST(DamagedIndexThroughTheHandler, AKeyNamingNoRecordEndsCountAndWalk) {
  constexpr int32_t kOrderedRows = 300;
  for (const IndexFormat& format : damagetest::formats()) {
    if (format.kind == damagetest::Kind::CDX) continue;
    SCOPED_TRACE(format.name);
    ScratchDir dir;
    std::vector<std::string> names;
    for (int32_t r = 1; r <= kOrderedRows; ++r) names.push_back(Format("%05d", r));
    indextest::write_table(dir.file("t.dbf"), damagetest::fields(), names);
    {
      indextest::IndexedTable table(dir.file("t.dbf"));
      auto file = damagetest::open_file(format, &table, dir.file(format.file), true);
      ASSERT_TRUE(file->ADDTAG("NAME", "NAME", "", true, false));
      file->close_tags();
    }
    std::vector<uint8_t> bytes = tabletest::read_all(dir.file(format.file));
    // The middle entry of the first leaf: its record number, the first copy of it as
    // four little-endian bytes after the page's start, made all ones.
    const std::vector<PageInfo> pages = damagetest::map_tree(format, dir);
    const PageInfo* leaf = nullptr;
    for (const PageInfo& p : pages)
      if (!p.interior && p.records.size() >= 3) {
        leaf = &p;
        break;
      }
    ASSERT_NE(leaf, nullptr);
    const int32_t victim = leaf->records[leaf->records.size() / 2];
    uint8_t want[4];
    Morvane6Tools::put_le32(want, static_cast<uint32_t>(victim));
    size_t at = static_cast<size_t>(damagetest::page_offset(format, leaf->page)) + 4;
    while (std::memcmp(bytes.data() + at, want, 4) != 0) ++at;
    Morvane6Tools::put_le32(bytes.data() + at, 0xFFFFFFFFu);
    tabletest::write_all(dir.file(format.file), bytes);
    bool changed = false;
    for (const PageInfo& p : damagetest::map_tree(format, dir))
      if (p.page == leaf->page)
        changed = std::find(p.records.begin(), p.records.end(), -1) != p.records.end();
    ASSERT_TRUE(changed) << "the damage did not reach the entry of record " << victim;
    for (Use use : {Use::Count, Use::Walk}) {
      SCOPED_TRACE(static_cast<int>(use));
      const int code = damagetest::run_in_child(20, [&] { return use_table(format, dir, use); });
      EXPECT_EQ(code, damagetest::kRefused) << damagetest::outcome_name(code);
      EXPECT_TRUE(tabletest::read_all(dir.file(format.file)) == bytes)
          << "the index file was written";
    }
  }
}

// Changes the entry of page PAGE in the index file BYTES of FORMAT that names record
// VICTIM to name record VALUE; false when the page holds no one place naming VICTIM.
bool name_record(const IndexFormat& format, std::vector<uint8_t>& bytes, int32_t page,
                 int32_t victim, uint32_t value) {
  const size_t start = static_cast<size_t>(damagetest::page_offset(format, page));
  if (format.kind == damagetest::Kind::CDX) {
    // A leaf entry's head: REQBYTE bytes after the page's 24-byte head, its record
    // number in the bits of the record mask.
    const uint32_t mask = Morvane6Tools::get_le32(bytes.data() + start + 14);
    const int32_t width = bytes[start + 23];
    for (int32_t i = 0; i < Morvane6Tools::get_le16(bytes.data() + start + 2); ++i) {
      uint8_t* head = bytes.data() + start + 24 + static_cast<size_t>(i * width);
      uint64_t v = 0;
      for (int32_t b = width - 1; b >= 0; --b) v = (v << 8) | head[b];
      if ((v & mask) != static_cast<uint32_t>(victim)) continue;
      if ((value & ~mask) != 0) return false;
      v = (v & ~uint64_t{mask}) | value;
      for (int32_t b = 0; b < width; ++b) head[b] = static_cast<uint8_t>(v >> (8 * b));
      return true;
    }
    return false;
  }
  // The record number as four little-endian bytes, found once in the page.
  uint8_t want[4];
  Morvane6Tools::put_le32(want, static_cast<uint32_t>(victim));
  std::vector<size_t> found;
  for (size_t at = start; at + 4 <= start + static_cast<size_t>(format.page_bytes); ++at)
    if (std::memcmp(bytes.data() + at, want, 4) == 0) found.push_back(at);
  if (found.size() != 1) return false;
  Morvane6Tools::put_le32(bytes.data() + found.front(), value);
  return true;
}

// A leaf entry naming record 0, as one changed 4-byte field makes it: read as the end
// of the tag, it made a table of many records look empty to a count and a walk, and a
// walk backwards stop short there, with no error. Record 0 is damage: a count, walks
// both ways and a seek of its key are refused, for the entry first in the tag, one in
// the middle and the last, in every format (and an interior key of the format whose
// interior keys name records too).
TEST(DamagedIndexThroughTheHandler, AnEntryNamingRecordZeroIsRefused) {
  constexpr int32_t kZeroRows = 60;
  struct Place {
    const char* what;
    bool interior;  // the root's first key (a format whose interior keys name records)
    int which;      // of the leaves and of the entries in one: 0 first, 1 middle, 2 last
  };
  const Place places[] = {{"first entry", false, 0},
                          {"middle entry", false, 1},
                          {"last entry", false, 2},
                          {"interior key", true, 0}};
  for (const IndexFormat& format : damagetest::formats()) {
    SCOPED_TRACE(format.name);
    ScratchDir dir;
    const std::vector<uint8_t> good = damagetest::build_seed(dir, format, kZeroRows);
    const std::vector<uint8_t> table = tabletest::read_all(dir.file("t.dbf"));
    const std::vector<PageInfo> pages = damagetest::map_tree(format, dir);
    std::vector<const PageInfo*> leaves;
    for (const PageInfo& p : pages)
      if (!p.interior) leaves.push_back(&p);
    ASSERT_GE(leaves.size(), 3u);
    for (const Place& place : places) {
      const bool ntx = format.kind == damagetest::Kind::NTX;
      if (place.interior && !ntx) continue;
      SCOPED_TRACE(place.what);
      std::vector<uint8_t> bytes = good;
      int32_t victim = 0;
      const PageInfo* page = nullptr;
      if (place.interior) {
        page = &pages.front();
        ASSERT_TRUE(page->interior);
        // The root's first key follows the last entry of its first child's subtree: the
        // page model shows it as the last entry of the leaf before it.
        for (const PageInfo* leaf : leaves)
          if (leaf->records.size() > 1) {
            victim = leaf->records.back();
            break;
          }
      } else {
        page = leaves[place.which == 0   ? 0
                      : place.which == 1 ? leaves.size() / 2
                                         : leaves.size() - 1];
        // A leaf's last entry in the page model of a format whose interior keys name
        // records is the key after the leaf, held by its parent: not in the leaf's bytes.
        const size_t held = page->records.size() - (ntx && place.which != 2 ? 1 : 0);
        ASSERT_GE(held, 2u);
        victim = page->records[place.which == 0 ? 0 : place.which == 1 ? held / 2 : held - 1];
      }
      ASSERT_GT(victim, 0);
      ASSERT_TRUE(name_record(format, bytes, page->page, victim, 0)) << "record " << victim;
      const std::pair<Use, const char*> uses[] = {{Use::Count, "count"},
                                                  {Use::Walk, "GO TOP and SKIP"},
                                                  {Use::WalkBack, "GO BOTTOM and SKIP -1"},
                                                  {Use::Seek, "SEEK of its key"}};
      for (const auto& [use, use_name] : uses) {
        SCOPED_TRACE(use_name);
        tabletest::write_all(dir.file("t.dbf"), table);
        tabletest::write_all(dir.file(format.file), bytes);
        const int code = damagetest::run_in_child(
            20, [&] { return use_table(format, dir, use, damagetest::seed_name(victim)); });
        EXPECT_EQ(code, damagetest::kRefused) << damagetest::outcome_name(code);
        EXPECT_TRUE(tabletest::read_all(dir.file(format.file)) == bytes)
            << "the index file was written";
      }
    }
    // A record past the table's count is no damage: the tag's walks both ways name it.
    // (A compact leaf holds record numbers in only as many bits as the build needed.)
    if (format.kind != damagetest::Kind::CDX) {
      SCOPED_TRACE("past the count");
      std::vector<uint8_t> bytes = good;
      const PageInfo& first = *leaves.front();
      const uint32_t past = kZeroRows + 7;
      ASSERT_TRUE(name_record(format, bytes, first.page, first.records.front(), past));
      tabletest::write_all(dir.file(format.file), bytes);
      const int code = damagetest::run_in_child(20, [&] {
        indextest::IndexedTable t(dir.file("t.dbf"));
        std::unique_ptr<ZKobjIndexFile> file =
            damagetest::open_file(format, &t, dir.file(format.file), false);
        ZKobjIndexTag& tag = *file->TAGBYNUMBER(0);
        bool endless = false;
        for (const bool forward : {true, false}) {
          const std::vector<int32_t> walked =
              forward ? damagetest::bounded_walk(tag, 10 * kZeroRows, endless)
                      : damagetest::bounded_walk_back(tag, 10 * kZeroRows, endless);
          if (endless) return damagetest::kWalkEndless;
          if (walked.size() != static_cast<size_t>(kZeroRows) ||
              std::count(walked.begin(), walked.end(), static_cast<int32_t>(past)) != 1)
            return damagetest::kBadResult;
        }
        return damagetest::kSucceeded;
      });
      EXPECT_EQ(code, damagetest::kSucceeded) << damagetest::outcome_name(code);
    }
  }
}

}  // namespace
