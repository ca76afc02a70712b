// The states of a shared index file's reader, seen through the file's members: how a
// read runs (way_to_read) and how a walk step runs (watch_walk_step) while each kind of
// read or walk step is under way, and that each gives its state back when it ends. A
// file open for exclusive use reads at once in every state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IndexFormatTestSupport.h"
#include "tableengine/index/Morvane6NDX.h"
#include "tableengine/index/Morvane6NTX.h"

namespace {

using indextest::IndexedTable;
using tabletest::ScratchDir;
using read_way = ZKobjIndexFile::read_way;
using walk_watch = Morvane6Index::walk_watch;

template <typename File>
void states_of(const std::string& index_name) {
  SCOPED_TRACE(index_name);
  ScratchDir dir;
  std::vector<std::string> rows;
  for (int i = 0; i < 300; ++i)
    rows.push_back(indextest::fixture_row(12, "K" + std::to_string(1000 + i), "1", ""));
  indextest::build_single_tag<File>(dir, index_name, indextest::fixture_fields(12), rows, "NAME",
                                    "", true, false)
      .file->close_tags();
  IndexedTable table(dir.file("t.dbf"));

  enum class Under { nothing, unlocked_attempt, locked_read, steady_walk, step_window };
  struct Case {
    const char* what;
    Under under;
    read_way way;      // of a shared file
    walk_watch watch;  // of a shared file, a step that goes on from its path
  };
  const Case cases[] = {
      {"nothing under way", Under::nothing, read_way::unlocked, walk_watch::watched},
      {"an unlocked read", Under::unlocked_attempt, read_way::direct, walk_watch::none},
      {"a read under the lock", Under::locked_read, read_way::direct, walk_watch::none},
      {"a steady walk", Under::steady_walk, read_way::unlocked, walk_watch::none},
      {"a watched step", Under::step_window, read_way::unlocked, walk_watch::none},
  };
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared" : "exclusive");
    File f(&table, dir.file(index_name), true, shared, false, false);
    ASSERT_TRUE(f.CREATEOK);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const auto expect_state = [&](read_way way, walk_watch watch) {
        EXPECT_EQ(f.way_to_read(), shared ? way : read_way::direct);
        EXPECT_EQ(f.watch_walk_step(false), shared ? watch : walk_watch::none);
      };
      switch (c.under) {
        case Under::nothing:
          expect_state(c.way, c.watch);
          break;
        case Under::unlocked_attempt:
          if (!shared) break;
          ASSERT_TRUE(f.begin_unlocked_attempt());
          expect_state(c.way, c.watch);
          EXPECT_EQ(f.end_unlocked_attempt(false), ZKobjIndexFile::attempt_end::stands);
          break;
        case Under::locked_read:
          EXPECT_EQ(f.open_shared_find(), shared);
          expect_state(c.way, c.watch);
          f.close_shared_find();
          break;
        case Under::steady_walk: {
          auto steady = f.steady_walk();
          expect_state(c.way, c.watch);
          break;
        }
        case Under::step_window: {
          auto window = f.walk_step_window();
          expect_state(c.way, c.watch);
          EXPECT_FALSE(f.walk_disturbed());
          break;
        }
      }
      // Ended, every state is back where it was.
      expect_state(read_way::unlocked, walk_watch::watched);
    }
  }
}

TEST(SharedReader, EachReadAndWalkStepGivesItsStateBack) {
  states_of<ZKobjNDXFile>("t.ndx");
  states_of<ZKobjNTXFile>("t.ntx");
}

}  // namespace
