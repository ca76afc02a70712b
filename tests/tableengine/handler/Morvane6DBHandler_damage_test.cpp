// A table whose index file is damaged (a page naming one child twice, a page naming
// itself) through the handler: counting the records in index order, walking them and
// rewriting one are refused with the corruption message, in every index format, and
// never go round for ever. Each case runs in a child process with a clock.
#include <gtest/gtest.h>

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

// Opens t.dbf shared with its damaged index file as the controlling one and uses it.
int use_table(const IndexFormat& format, const ScratchDir& dir, Use use) {
  ZKO_dBHandler t(dir.file("t.dbf"), "", true, true);
  const bool single = format.kind == damagetest::Kind::NDX || format.kind == damagetest::Kind::NTX;
  t.ZKINDEX(format.file, single ? "t" : "NAME");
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
        const int code =
            damagetest::run_in_child(20, [&] { return use_table(format, dir, use); });
        EXPECT_EQ(code, damagetest::kRefused) << damagetest::outcome_name(code);
        EXPECT_TRUE(tabletest::read_all(dir.file(format.file)) == *damaged)
            << "the index file was written";
      }
    }
  }
}

}  // namespace
