// A set of files replaced together under an intent file: the moves, a swap that gives
// up, and the settling of a swap whose process was killed at each of its file changes.
#include <gtest/gtest.h>

#include <set>

#include "TableEngineTestSupport.h"
#include "tableengine/Morvane6DiskHandler.h"

using namespace tabletest;
using Morvane6DiskHandler::file_set_swap;
using Morvane6DiskHandler::settle_file_set_swap;

namespace {

class SwapTest : public ::testing::Test {
 protected:
  // Puts back any system calls a test replaced, so an injected failure does not carry over into
  // the next test.
  void TearDown() override { Morvane6System::reset_sys_calls(); }

  // The old set: a.dat and b.dat.
  void write_old_set() {
    write_text(a_, "old a");
    write_text(b_, "old b");
  }
  static std::string text(const std::string& path) {
    const std::vector<uint8_t> bytes = read_all(path);
    return std::string(bytes.begin(), bytes.end());
  }
  std::set<std::string> listing() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      out.insert(e.path().filename().string());
    return out;
  }
  // A new file made as the pack makes its files: created new, then written.
  static void make_new(file_set_swap& swap, const std::string& name, const std::string& bytes) {
    // The swap is told of the name with made() only after create_new succeeded, so a name whose
    // creation failed is never recorded and never removed by a swap that gives up.
    ZKO_DiskFile f(name, true, false);
    f.create_new();
    swap.made(name);
    f.ZKWRITE(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    f.ZKFLUSH();
    f.ZKCLOSEFILE();
  }
  // The whole swap of the old set for "new a" and "new b".
  void run_swap() {
    // The order matters: prepare writes the intent file, the new files are made, commit, then
    // move_all and finish; the kill test counts the file changes of this whole sequence.
    file_set_swap swap(a_);
    swap.prepare({{na_, a_}, {nb_, b_}});
    make_new(swap, na_, "new a");
    make_new(swap, nb_, "new b");
    swap.commit();
    swap.move_all();
    swap.finish();
  }

  ScratchDir dir_;
  // These are declared after dir_, so they are built from a directory that already exists.
  const std::string a_ = dir_.file("a.dat");
  const std::string b_ = dir_.file("b.dat");
  const std::string na_ = dir_.file("x1.dat");
  const std::string nb_ = dir_.file("x2.dat");
  // After a settled or finished swap only the old names remain, with no new file or intent left
  // beside them.
  const std::set<std::string> old_names_ = {"a.dat", "b.dat"};
};

TEST_F(SwapTest, TheWholeSetTakesThePlaceOfTheOldOne) {
  write_old_set();
  run_swap();
  EXPECT_EQ(text(a_), "new a");
  EXPECT_EQ(text(b_), "new b");
  EXPECT_EQ(listing(), old_names_);
}

TEST_F(SwapTest, ASwapThatGivesUpRemovesWhatItMadeAndNothingElse) {
  write_old_set();
  // A file already at the second new name makes its create_new fail, so the swap never finishes.
  write_text(nb_, "not ours");
  {
    file_set_swap swap(a_);
    swap.prepare({{na_, a_}, {nb_, b_}});
    EXPECT_TRUE(std::filesystem::exists(swap.intent_name()));
    make_new(swap, na_, "new a");
    ZKO_DiskFile taken(nb_, true, false);
    EXPECT_EQ(message_of([&] { taken.create_new(); }), "Could not create file " + nb_);
  }
  // Giving up restores nothing because nothing was moved; it removes x1.dat and the intent, but
  // not x2.dat, which it never made.
  EXPECT_EQ(text(a_), "old a");
  EXPECT_EQ(text(b_), "old b");
  EXPECT_EQ(text(nb_), "not ours");
  EXPECT_EQ(listing(), (std::set<std::string>{"a.dat", "b.dat", "x2.dat"}));
}

TEST_F(SwapTest, AKillAtEachFileChangeLeavesTheOldSetOrTheNewOneOnceSettled) {
  write_old_set();
  // One full run counts the file changes, and each change becomes one kill point below.
  const int changes = count_file_changes([&] { run_swap(); });
  ASSERT_GT(changes, 8);
  int old_sets = 0;
  int new_sets = 0;
  for (int n = 1; n <= changes; ++n) {
    SCOPED_TRACE("killed at change " + std::to_string(n));
    // Each round starts from the old set again, since the previous round may have left the new
    // one.
    std::filesystem::remove(a_);
    std::filesystem::remove(b_);
    write_old_set();
    ASSERT_TRUE(killed_at_change(n, [&] { run_swap(); }));
    // The next opener settles the interrupted swap from whatever the kill left on disk.
    settle_file_set_swap(a_);
    const std::string a = text(a_);
    const std::string b = text(b_);
    EXPECT_TRUE((a == "old a" && b == "old b") || (a == "new a" && b == "new b")) << a << b;
    (a == "old a" ? old_sets : new_sets) += 1;
    EXPECT_EQ(listing(), old_names_);
  }
  // Killed before the intent was complete the old set stays; after it the new one.
  EXPECT_GT(old_sets, 0);
  EXPECT_GT(new_sets, 0);
}

TEST_F(SwapTest, ASwapStillRunningIsNotSettledByAnotherOpener) {
  write_old_set();
  // The swap stays alive through the test, so its intent is still held while settle runs.
  file_set_swap swap(a_);
  swap.prepare({{na_, a_}, {nb_, b_}});
  make_new(swap, na_, "new a");
  // Settle is refused and touches nothing, neither the new file nor the intent.
  EXPECT_EQ(message_of([&] { settle_file_set_swap(a_); }), "Access denied to file " + a_);
  EXPECT_TRUE(std::filesystem::exists(na_));
  EXPECT_TRUE(std::filesystem::exists(swap.intent_name()));
}

TEST_F(SwapTest, AnIntentCutShortIsRemovedAndAForeignFileIsLeftAlone) {
  struct Case {
    const char* what;
    std::string bytes;
    bool removed;
  };
  // The first two cases start like this code's own intent but are cut short or carry a wrong
  // checksum, so they are removed; the third has another header and stays.
  const std::vector<Case> cases = {
      {"ours, cut short", std::string("SWAP1 C\n2\0" "0\0" "0\0", 14) + na_, true},
      {"ours, checksum wrong",
       std::string("SWAP1 C\n1\0" "1\0" "2\0", 14) + na_ + std::string(1, '\0') + a_ +
           std::string(1, '\0') + "0123456789abcdef\n",
       true},
      {"not ours", "SWAP2 C\nsomething else", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_old_set();
    write_text(na_, "new a");
    // The intent sits beside the first target, named after it with ".swap".
    const std::string intent = a_ + ".swap";
    write_text(intent, c.bytes);
    settle_file_set_swap(a_);
    EXPECT_EQ(std::filesystem::exists(intent), !c.removed);
    // In every case the old set stays as it was.
    EXPECT_EQ(text(a_), "old a");
    std::filesystem::remove(intent);
    std::filesystem::remove(na_);
  }
}

TEST_F(SwapTest, AnIntentTakenByAnotherFileRefusesTheSwap) {
  write_old_set();
  write_text(a_ + ".swap", "somebody's notes");
  file_set_swap swap(a_);
  EXPECT_EQ(message_of([&] { swap.prepare({{na_, a_}}); }), "Could not create file " + a_ + ".swap");
  EXPECT_EQ(text(a_ + ".swap"), "somebody's notes");
}

}  // namespace
