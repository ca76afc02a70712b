// A table whose index file is damaged (a page naming one child twice, a page naming
// itself) through the handler: counting the records in index order, walking them and
// rewriting one are refused with the corruption message, in every index format, and
// never go round for ever. Each case runs in a child process with a clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../index/IndexDamageSupport.h"
#include "tableengine/Morvane6Globals.h"
#include "tableengine/handler/Morvane6DBHandler.h"

namespace {

using damagetest::IndexFormat;
using damagetest::PageInfo;
using tabletest::ScratchDir;

constexpr int32_t kRows = 1000;

enum class Use { Count, Walk, Rewrite };

// The tag a handler names for the file of FORMAT: a single-tag file's tag is named by
// the file, the others' by the tag built.
std::string single_tag(const IndexFormat& format) {
  const bool single = format.kind == damagetest::Kind::NDX || format.kind == damagetest::Kind::NTX;
  return single ? "t" : "NAME";
}

// Opens t.dbf shared with its damaged index file as the controlling one and uses it.
int use_table(const IndexFormat& format, const ScratchDir& dir, Use use) {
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

}  // namespace
