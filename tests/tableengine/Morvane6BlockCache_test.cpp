// The program's block cache: one budget over every file's blocks, blocks given up by
// recent use across files, writes that go into the blocks they touch, and every way a
// file lets its blocks go.
#include "tableengine/Morvane6BlockCache.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Morvane6BlockCache::BLOCKBYTES;
using Morvane6BlockCache::file_blocks;
using Morvane6BlockCache::lookup;
using Morvane6BlockCache::scoped_budget;

constexpr int64_t kCost = BLOCKBYTES + Morvane6BlockCache::BLOCKOVERHEAD;

// The byte at AT of file FILE as a test's files hold it.
uint8_t byte_of(int file, int64_t at) {
  return static_cast<uint8_t>(file * 37 + at * 11 + at / 251);
}

// Block NUMBER of FILE, its first LENGTH bytes the file's.
std::unique_ptr<uint8_t[]> block_of(int file, int64_t number, int64_t length = BLOCKBYTES) {
  auto bytes = Morvane6BlockCache::new_block();
  for (int64_t k = 0; k < length; ++k)
    bytes[static_cast<size_t>(k)] = byte_of(file, number * BLOCKBYTES + k);
  return bytes;
}

bool keep(file_blocks& blocks, int file, int64_t number, int64_t length = BLOCKBYTES) {
  return blocks.keep(number * BLOCKBYTES, block_of(file, number, length), length);
}

// Whether block NUMBER is held, read at a place within it; a held block must show FILE's
// bytes.
bool holds(file_blocks& blocks, int file, int64_t number) {
  uint8_t got[16];
  const int64_t at = number * BLOCKBYTES + 100;
  if (blocks.read(at, got, sizeof got) != lookup::copied) return false;
  for (size_t k = 0; k < sizeof got; ++k)
    EXPECT_EQ(got[k], byte_of(file, at + static_cast<int64_t>(k)));
  return true;
}

class BlockCache : public ::testing::Test {
 protected:
  // Each test starts from nothing held, under a budget of its own.
  void SetUp() override { ASSERT_EQ(Morvane6BlockCache::bytes_held(), 0); }
};

// A file read often keeps its blocks; one not read since gives them up as other files
// take blocks, whichever file that is.
TEST_F(BlockCache, FilesReadOftenKeepTheirBlocksAcrossFiles) {
  struct Case {
    const char* what;
    bool read_a, read_b;  // read between the new blocks of the third file
    bool a_stays, b_stays;
  };
  const Case cases[] = {
      {"the first file is read", true, false, true, false},
      {"the second file is read", false, true, false, true},
      {"both are read: the new blocks give way to each other", true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const scoped_budget budget(5 * kCost);
    file_blocks a, b, fresh;
    for (int64_t n : {0, 1}) ASSERT_TRUE(keep(a, 1, n));
    for (int64_t n : {0, 1}) ASSERT_TRUE(keep(b, 2, n));
    for (int64_t n = 0; n < 8; ++n) {
      if (c.read_a) {
        ASSERT_TRUE(holds(a, 1, 0) && holds(a, 1, 1));
      }
      if (c.read_b) {
        ASSERT_TRUE(holds(b, 2, 0) && holds(b, 2, 1));
      }
      ASSERT_TRUE(keep(fresh, 3, n));
      EXPECT_LE(Morvane6BlockCache::bytes_held(), 5 * kCost);
    }
    EXPECT_EQ(holds(a, 1, 0) && holds(a, 1, 1), c.a_stays);
    EXPECT_EQ(holds(b, 2, 0) && holds(b, 2, 1), c.b_stays);
    EXPECT_TRUE(holds(fresh, 3, 7));
    EXPECT_EQ(a.bytes() + b.bytes() + fresh.bytes(), Morvane6BlockCache::bytes_held());
  }
}

// Under a full budget a block is read to be kept only when it was asked for twice before
// (refused twice): a run of seeks over more than the budget holds reads its spans, not
// blocks pushing each other out; with room, every block is taken.
TEST_F(BlockCache, AFullBudgetTakesOnlyBlocksAskedForAgain) {
  const scoped_budget budget(2 * kCost);
  file_blocks f;
  struct Step {
    int64_t number;
    bool may_keep;
    bool kept;  // keep() is called where may_keep was true
  };
  const Step steps[] = {{0, true, true},   {1, true, true},   {2, false, false},
                        {3, false, false}, {2, false, false}, {2, true, true},
                        {4, false, false}, {0, false, false}, {4, false, false},
                        {0, false, false}, {0, true, true}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.number);
    EXPECT_EQ(f.may_keep(s.number * BLOCKBYTES + 7), s.may_keep);
    if (s.may_keep) {
      EXPECT_EQ(keep(f, 1, s.number), s.kept);
    }
    EXPECT_LE(Morvane6BlockCache::bytes_held(), 2 * kCost);
  }
  EXPECT_TRUE(holds(f, 1, 0));
  EXPECT_TRUE(holds(f, 1, 2));
  {
    SCOPED_TRACE("a budget below one block takes none");
    const scoped_budget tiny(BLOCKBYTES);
    EXPECT_EQ(Morvane6BlockCache::bytes_held(), 0);
    EXPECT_FALSE(f.may_keep(0));
    EXPECT_FALSE(keep(f, 1, 0));
    EXPECT_EQ(f.bytes(), 0);
  }
}

// Bytes a reservation takes and gives back again (a tag's decoded pages kept and taken
// onto its path at every seek) are left to it: no block is read into the room they leave,
// to be pushed out when they are granted again. Room past it still takes a block.
TEST_F(BlockCache, RoomAReservationGivesBackForAMomentTakesNoBlock) {
  struct Case {
    const char* what;
    int64_t reserved;   // before the blocks are taken
    int64_t taken;      // by each of the seeks, given back after it
    int64_t blocks_read;
  };
  const Case cases[] = {
      {"a few KiB more and back", 3000, 2000, 0},
      {"a block's room more and back", 40000, 30000, 0},
      {"more than a block's room and back", 40000, 60000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const scoped_budget budget(4 * kCost);
    Morvane6BlockCache::reservation r;
    ASSERT_TRUE(r.grow(c.reserved));
    file_blocks f;
    int64_t number = 0;
    while (f.may_keep(number * BLOCKBYTES)) ASSERT_TRUE(keep(f, 1, number++));
    const int64_t held = f.bytes();
    int64_t read = 0;
    for (int seek = 0; seek < 20; ++seek) {
      ASSERT_TRUE(r.grow(c.taken));
      EXPECT_LE(Morvane6BlockCache::bytes_held(), 4 * kCost);
      r.shrink(c.taken);
      if (f.may_keep((number + seek) * BLOCKBYTES)) {
        ++read;
        keep(f, 1, number + seek);
      }
    }
    EXPECT_EQ(read, c.blocks_read);
    EXPECT_EQ(f.bytes(), held);
    {
      SCOPED_TRACE("the reservation let go: its room takes a block");
      r.clear();
      EXPECT_TRUE(f.may_keep((number + 100) * BLOCKBYTES));
    }
  }
}

// Blocks of many files taken in a random order never hold more than the budget, and the
// files' counts add up to the cache's. Prints its seed; QM_BLOCK_CACHE_SEED repeats one.
TEST_F(BlockCache, TheBudgetHoldsOverManyFilesAndBudgets) {
  const char* given = std::getenv("QM_BLOCK_CACHE_SEED");
  const uint32_t seed = given ? static_cast<uint32_t>(std::stoul(given)) : std::random_device{}();
  std::printf("QM_BLOCK_CACHE_SEED=%u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int shape = 0; shape < 20; ++shape) {
    const int64_t limit =
        static_cast<int64_t>(rng() % 12) * kCost + static_cast<int64_t>(rng() % 4096);
    const scoped_budget budget(limit);
    std::vector<std::unique_ptr<file_blocks>> files;
    for (int k = 0; k < 1 + static_cast<int>(rng() % 8); ++k)
      files.push_back(std::make_unique<file_blocks>());
    for (int step = 0; step < 300; ++step) {
      const size_t which = rng() % files.size();
      file_blocks& f = *files[which];
      const int64_t number = rng() % 16;
      switch (rng() % 6) {
        case 0:
          f.forget(number * BLOCKBYTES + static_cast<int64_t>(rng() % 100), 1);
          break;
        case 1:
          if (rng() % 10 == 0) f.drop();
          break;
        case 2:
          holds(f, static_cast<int>(which), number);
          break;
        default:
          if (f.may_keep(number * BLOCKBYTES)) keep(f, static_cast<int>(which), number);
      }
      int64_t sum = 0;
      for (const auto& g : files) sum += g->bytes();
      ASSERT_EQ(sum, Morvane6BlockCache::bytes_held());
      ASSERT_LE(sum, limit);
    }
  }
}

// A write goes into the blocks it touches, a block grows by the bytes that follow on from
// its end and not across a gap, and the blocks a failed write touched are let go.
TEST_F(BlockCache, WritesGoIntoTheBlocksTheyTouch) {
  const scoped_budget budget(8 * kCost);
  file_blocks f;
  ASSERT_TRUE(keep(f, 1, 0));
  ASSERT_TRUE(keep(f, 1, 1, 1000));  // the file's short last block
  struct Case {
    const char* what;
    int64_t at;
    std::string bytes;
    int64_t read_at;
    uint32_t read_len;
    lookup found;
    std::string want;  // empty: the file's own bytes
  };
  const std::string across = "ACROSS";
  const Case cases[] = {
      {"within a block", 500, "XYZ", 499, 5, lookup::copied,
       std::string(1, char(byte_of(1, 499))) + "XYZ" + char(byte_of(1, 503))},
      {"across two blocks", BLOCKBYTES - 3, across, BLOCKBYTES - 3, 3, lookup::copied, "ACR"},
      {"the second block's part", BLOCKBYTES - 3, across, BLOCKBYTES, 3, lookup::copied, "OSS"},
      {"an append at the end", BLOCKBYTES + 1000, "TAIL", BLOCKBYTES + 998, 6, lookup::copied,
       std::string(1, char(byte_of(1, BLOCKBYTES + 998))) + char(byte_of(1, BLOCKBYTES + 999)) +
           "TAIL"},
      {"a write past a gap", BLOCKBYTES + 2000, "GAP", BLOCKBYTES + 2000, 3, lookup::short_, ""},
      {"a block not held", 5 * BLOCKBYTES, "NONE", 5 * BLOCKBYTES, 4, lookup::absent, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    f.write(c.at, c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
    std::string got(c.read_len, '\0');
    EXPECT_EQ(f.read(c.read_at, got.data(), c.read_len), c.found);
    if (c.found == lookup::copied) {
      EXPECT_EQ(got, c.want);
    }
  }
  {
    SCOPED_TRACE("a failed write forgets its blocks");
    f.forget(BLOCKBYTES - 3, 6);
    EXPECT_FALSE(holds(f, 1, 0));
    EXPECT_EQ(f.bytes(), 0);
  }
}

// Every way a file lets its blocks go: what it touched, all of it, its end.
TEST_F(BlockCache, FilesLetTheirBlocksGo) {
  const scoped_budget budget(16 * kCost);
  struct Case {
    const char* what;
    void (*let_go)(std::unique_ptr<file_blocks>&);
    std::array<bool, 4> stays;
  };
  const Case cases[] = {
      {"forget one byte",
       [](std::unique_ptr<file_blocks>& f) { f->forget(2 * BLOCKBYTES + 9, 1); },
       {true, true, false, true}},
      {"forget a range over two",
       [](std::unique_ptr<file_blocks>& f) { f->forget(BLOCKBYTES - 1, 2); },
       {false, false, true, true}},
      {"drop", [](std::unique_ptr<file_blocks>& f) { f->drop(); }, {false, false, false, false}},
      {"the end of the file",
       [](std::unique_ptr<file_blocks>& f) { f.reset(); },
       {false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = std::make_unique<file_blocks>();
    file_blocks other;
    for (int64_t n = 0; n < 4; ++n) ASSERT_TRUE(keep(*f, 1, n));
    ASSERT_TRUE(keep(other, 2, 0));
    c.let_go(f);
    int64_t held = kCost;
    for (int64_t n = 0; n < 4; ++n) {
      if (f) {
        EXPECT_EQ(holds(*f, 1, n), c.stays[static_cast<size_t>(n)]) << n;
      }
      held += c.stays[static_cast<size_t>(n)] ? kCost : 0;
    }
    EXPECT_TRUE(holds(other, 2, 0));
    EXPECT_EQ(Morvane6BlockCache::bytes_held(), held);
  }
}

// Reserved bytes count in the budget, up to half of it, and past that a small floor each;
// blocks make room for them.
TEST_F(BlockCache, ReservationsCountInTheBudget) {
  const scoped_budget budget(8 * kCost);
  file_blocks f;
  for (int64_t n = 0; n < 8; ++n) ASSERT_TRUE(keep(f, 1, n));
  ASSERT_EQ(Morvane6BlockCache::blocks_held(), 8);
  Morvane6BlockCache::reservation pages;
  struct Step {
    int64_t grow;
    bool granted;
    int64_t blocks_after;
  };
  const Step steps[] = {
      {kCost, true, 7}, {2 * kCost, true, 5}, {kCost + 1, false, 5}, {kCost, true, 4}};
  for (const Step& s : steps) {
    EXPECT_EQ(pages.grow(s.grow), s.granted);
    EXPECT_EQ(Morvane6BlockCache::blocks_held(), s.blocks_after);
    EXPECT_LE(Morvane6BlockCache::bytes_held(), 8 * kCost);
  }
  EXPECT_EQ(pages.bytes(), 4 * kCost);
  {
    SCOPED_TRACE("past half another still gets its floor, within three quarters");
    Morvane6BlockCache::reservation other;
    EXPECT_TRUE(other.grow(Morvane6BlockCache::RESERVEDFLOOR / 2));
    EXPECT_FALSE(other.grow(Morvane6BlockCache::RESERVEDFLOOR / 2 + 1));
    EXPECT_EQ(Morvane6BlockCache::blocks_held(), 3);
    EXPECT_LE(Morvane6BlockCache::bytes_held(), 8 * kCost);
  }
  pages.shrink(kCost);
  EXPECT_EQ(Morvane6BlockCache::bytes_held(), f.bytes() + 3 * kCost);
  pages.clear();
  EXPECT_EQ(Morvane6BlockCache::bytes_held(), f.bytes());
}

// Threads that each use their own files share the cache: every read shows its own file's
// bytes while the others' blocks push its own out.
TEST_F(BlockCache, ThreadsWithFilesOfTheirOwnShareTheBudget) {
  const scoped_budget budget(6 * kCost);
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::array<int, kThreads> wrong{};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      file_blocks f;
      uint8_t got[64];
      for (int step = 0; step < 2000; ++step) {
        const int64_t number = (step * 7 + t) % 5;
        const int64_t at = number * BLOCKBYTES + (step % 100) * 13;
        if (f.read(at, got, sizeof got) == lookup::copied) {
          for (size_t k = 0; k < sizeof got; ++k)
            if (got[k] != byte_of(t, at + static_cast<int64_t>(k))) ++wrong[static_cast<size_t>(t)];
        } else if (f.may_keep(at)) {
          keep(f, t, number);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
  EXPECT_EQ(Morvane6BlockCache::bytes_held(), 0);
}

}  // namespace
