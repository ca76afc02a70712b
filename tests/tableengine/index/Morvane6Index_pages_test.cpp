// The page model through a tag of the test format without a table: seeks, walks over
// several levels, separator upkeep, splits, current-key flags, percent positions and a
// long run of random inserts and deletes checked against a std::multimap.
#include "tableengine/index/Morvane6Index_pages.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "IndexTestTree.h"

namespace {

using namespace indextest;
using Morvane6Globals::BTTM_RECORD;
using Morvane6Globals::NEXT_RECORD;
using Morvane6Globals::PREV_RECORD;
using Morvane6Globals::TOP_RECORD;

struct Tree {
  explicit Tree(bool with_rec, uint16_t max_keys = 3) : file(nullptr, with_rec) {
    file.INDEXNAME = "t.tix";
    tag = file.make_tag("", max_keys);
  }
  void add(std::string_view text, int32_t rec) {
    ZKobjIndexKeyData k = text_key(text, rec);
    ASSERT_TRUE(tag->KEYADD(k)) << text;
  }
  bool remove(std::string_view text, int32_t rec) {
    tag->TAGOPEN(2);
    ZKobjIndexKeyData k = text_key(text, rec);
    if (tag->ROOTPAGE->SEEKKEY(rec, &k, -1) != 0) return false;
    tag->ROOTPAGE->DELETEKEY();
    tag->TAGCLOSE();
    return true;
  }
  TestIndexFile file;
  TestIndexTag* tag;
};

TEST(IndexPages, SeekOnAnEmptyRootGivesOne) {
  Tree t(false);
  t.tag->TAGOPEN(2);
  ZKobjIndexKeyData k = text_key("A");
  EXPECT_EQ(t.tag->ROOTPAGE->SEEKKEY(-1, &k, -1), 1);
  EXPECT_EQ(t.tag->ROOTPAGE->Count(), 0);
  EXPECT_EQ(t.tag->KEYREAD(TOP_RECORD), 0);
  EXPECT_TRUE(t.tag->TAGBOF && t.tag->TAGEOF);
}

// B occurs three times (records 7, 3, 9 added in that order) among A, C, D, E; three
// entries per page make the tree three levels deep.
TEST(IndexPages, SeekKeyCases) {
  struct Case {
    bool with_rec;
    const char* key;
    int32_t tag;
    int32_t partial;
    int32_t result;
    Entry stands_on;  // after RETRIEVEKEY; empty when the seek gives 1
  };
  const Case cases[] = {
      // Any record: the first equal key.
      {false, "B", -1, -1, 0, {"B", 7}},
      {true, "B", -1, -1, 0, {"B", 3}},
      // Past every equal key.
      {false, "B", kMaxInt, -1, -1, {"C", 4}},
      {true, "B", kMaxInt, -1, -1, {"C", 4}},
      // That record only.
      {false, "B", 9, -1, 0, {"B", 9}},
      {true, "B", 9, -1, 0, {"B", 9}},
      // A record whose key is another: passed over, or placed by record number.
      {false, "B", 5, -1, -1, {"C", 4}},
      {true, "B", 5, -1, -1, {"B", 7}},
      {true, "B", 1, -1, -1, {"B", 3}},
      // Misses and ends.
      {false, "BB", -1, -1, -1, {"C", 4}},
      {false, "F", -1, -1, 1, {}},
      {false, "E", kMaxInt, -1, 1, {}},
      {false, "0", -1, -1, -1, {"A", 1}},
      // Partial: a key that starts the entry matches only with partial matching.
      {false, "DO", -1, 0, 0, {"DOG", 8}},
      {false, "DO", -1, -1, -1, {"DOG", 8}},
  };
  for (const Case& c : cases) {
    Tree t(c.with_rec);
    t.add("B", 7);
    t.add("E", 2);
    t.add("A", 1);
    t.add("B", 3);
    t.add("C", 4);
    t.add("DOG", 8);
    t.add("B", 9);
    t.tag->TAGOPEN(2);
    ZKobjIndexKeyData k = text_key(c.key, c.tag);
    std::string label =
        std::string(c.key) + " " + std::to_string(c.tag) + (c.with_rec ? " rec" : "");
    EXPECT_EQ(t.tag->ROOTPAGE->SEEKKEY(c.tag, &k, c.partial), c.result) << label;
    if (c.result != 1) {
      t.tag->ROOTPAGE->RETRIEVEKEY(t.tag->CURKEYINFO.get());
      EXPECT_EQ(current(*t.tag), c.stands_on) << label;
    }
  }
}

TEST(IndexPages, InvertedComparisonsKeepTheTagDescending) {
  Tree t(false);
  t.tag->INVERTCMPR = true;
  for (auto s : {"C", "A", "E", "B", "D"}) t.add(s, s[0] - 'A' + 1);
  EXPECT_EQ(walk_forward(*t.tag), (Entries{{"E", 5}, {"D", 4}, {"C", 3}, {"B", 2}, {"A", 1}}));
  t.tag->TAGOPEN(2);
  ZKobjIndexKeyData k = text_key("BB");
  EXPECT_EQ(t.tag->ROOTPAGE->SEEKKEY(-1, &k, -1), -1);
  t.tag->ROOTPAGE->RETRIEVEKEY(t.tag->CURKEYINFO.get());
  EXPECT_EQ(current(*t.tag), (Entry{"B", 2}));
}

TEST(IndexPages, WalksBothWaysOverThreeLevels) {
  for (bool with_rec : {false, true}) {
    Tree t(with_rec);
    Entries want;
    for (int i = 0; i < 20; ++i) {
      std::string key(1, static_cast<char>('a' + (i * 7) % 20));
      t.add(key, i + 1);
    }
    for (const Entry& e : walk_forward(*t.tag)) want.push_back(e);
    ASSERT_EQ(want.size(), 20u);
    for (size_t k = 1; k < want.size(); ++k) EXPECT_LT(want[k - 1].first, want[k].first);
    Entries back = walk_backward(*t.tag);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, want);
    EXPECT_EQ(stored_entries(t.file, *t.tag), want);
    // Three levels at least: root, interior, leaf.
    t.tag->KEYREAD(TOP_RECORD);
    ASSERT_TRUE(t.tag->ROOTPAGE->CHILD);
    EXPECT_TRUE(t.tag->ROOTPAGE->CHILD->CHILD);
    // The walk runs off each end and stays there.
    t.tag->KEYREAD(BTTM_RECORD);
    EXPECT_EQ(t.tag->KEYREAD(NEXT_RECORD), 0);
    EXPECT_TRUE(t.tag->TAGEOF);
    t.tag->KEYREAD(TOP_RECORD);
    EXPECT_EQ(t.tag->KEYREAD(PREV_RECORD), 0);
    EXPECT_TRUE(t.tag->TAGBOF);
  }
}

// A hand-made tree: root 1 -> interior pages 2 (single entry) and 3, leaves 4, 5, 6.
void three_levels(TestIndexFile& file, TestIndexTag& tag) {
  put_page(file, 1, true, {{"B", 2}, {"F", 3}});
  put_page(file, 2, true, {{"B", 4}});
  put_page(file, 3, true, {{"D", 5}, {"F", 6}});
  put_page(file, 4, false, {{"A", 1}, {"B", 2}});
  put_page(file, 5, false, {{"C", 3}, {"D", 4}});
  put_page(file, 6, false, {{"E", 5}, {"F", 6}});
  tag.ROOTBLOCK = 1;
  file.NEXTAVAIL = 7;
}

TEST(IndexPages, SeparatorUpkeep) {
  struct Case {
    const char* name;
    std::function<void(ZKobjIndexTag&)> change;
    Decoded root, left_interior;
  };
  auto seek = [](ZKobjIndexTag& tag, const char* key, int32_t rec) {
    tag.TAGOPEN(2);
    ZKobjIndexKeyData k = text_key(key, rec);
    ASSERT_EQ(tag.ROOTPAGE->SEEKKEY(rec, &k, -1), 0) << key;
  };
  const Case cases[] = {
      {"greatest key of the tag goes up to the root",
       [&](ZKobjIndexTag& tag) {
         tag.TAGOPEN(2);
         tag.KEYREAD(BTTM_RECORD);
         ZKobjIndexKeyData k = text_key("G", 7);
         tag.ROOTPAGE->INSERTKEY(&k, true);
       },
       {true, {{"B", 2}, {"G", 3}}},
       {true, {{"B", 4}}}},
      {"greatest key of a leaf under a single-entry interior page changes in place",
       [&](ZKobjIndexTag& tag) {
         seek(tag, "B", 2);
         tag.ROOTPAGE->DELETEKEY();
       },
       {true, {{"A", 2}, {"F", 3}}},
       {true, {{"A", 4}}}},
      {"the only entry of a non-root leaf takes the leaf out of its parent",
       [&](ZKobjIndexTag& tag) {
         seek(tag, "A", 1);
         tag.ROOTPAGE->DELETEKEY();
         seek(tag, "B", 2);
         tag.ROOTPAGE->DELETEKEY();
       },
       {true, {{"F", 3}}},
       {false, {}}},
  };
  for (const Case& c : cases) {
    TestIndexFile file(nullptr, false);
    TestIndexTag* tag = file.add("T", 3);
    three_levels(file, *tag);
    c.change(*tag);
    tag->TAGCLOSE();
    Decoded root = decode(file, 1), left = decode(file, 2);
    EXPECT_EQ(root.entries, c.root.entries) << c.name;
    EXPECT_EQ(left.entries, c.left_interior.entries) << c.name;
    EXPECT_EQ(left.interior, c.left_interior.interior) << c.name;
  }
}

TEST(IndexPages, SplitMovesTheLowerPartToANewPage) {
  TestIndexFile file(nullptr, false);
  TestIndexTag* tag = file.add("T", 3);
  put_page(file, 1, true, {{"C", 2}, {"Z", 3}});
  put_page(file, 2, false, {{"A", 1}, {"B", 2}, {"C", 3}});
  put_page(file, 3, false, {{"X", 4}, {"Z", 5}});
  tag->ROOTBLOCK = 1;
  file.NEXTAVAIL = 4;
  tag->TAGOPEN(2);
  ZKobjIndexKeyData k = text_key("BB", 9);
  ASSERT_EQ(tag->ROOTPAGE->SEEKKEY(kMaxInt, &k, -1), -1);
  tag->ROOTPAGE->INSERTKEY(&k, false);
  tag->TAGCLOSE();
  // Four entries: the lower 4 - 4 div 2 = 2 go to page 4, the rest stay on page 2.
  EXPECT_EQ(decode(file, 4).entries, (Decoded{false, {{"A", 1}, {"B", 2}}}.entries));
  EXPECT_EQ(decode(file, 2).entries, (Decoded{false, {{"BB", 9}, {"C", 3}}}.entries));
  EXPECT_EQ(decode(file, 1).entries, (Decoded{true, {{"B", 4}, {"C", 2}, {"Z", 3}}}.entries));
}

TEST(IndexPages, RootSplitKeepsTheRootPage) {
  Tree t(false);
  int32_t root = t.tag->ROOTBLOCK;
  for (auto s : {"A", "B", "C"}) t.add(s, s[0] - 'A' + 1);
  EXPECT_FALSE(decode(t.file, root).interior);
  t.add("D", 4);
  EXPECT_EQ(t.tag->ROOTBLOCK, root);
  EXPECT_TRUE(decode(t.file, root).interior);
  EXPECT_EQ(stored_entries(t.file, *t.tag), (Entries{{"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}}));
}

TEST(IndexPages, FreshLeafAndFirstKeyMoves) {
  Tree t(false);
  for (auto s : {"A", "B"}) t.add(s, s[0] - 'A' + 1);
  t.tag->TAGOPEN(2);
  ZKobjIndexKey* root = t.tag->ROOTPAGE.get();
  EXPECT_EQ(root->CURKEY, -9);
  EXPECT_TRUE(root->READNEXTKEY());
  EXPECT_EQ(current(*t.tag), (Entry{"A", 1}));
  EXPECT_FALSE(root->READPREVIOUSKEY());
  EXPECT_EQ(root->CURKEY, -1);
}

TEST(IndexPages, RetrieveKeyFlags) {
  Tree one(false);
  one.add("A", 1);
  one.tag->KEYREAD(TOP_RECORD);
  ZKobjIndexKeyData k(Morvane6Index::KEYWORKSIZE);
  EXPECT_EQ(one.tag->ROOTPAGE->RETRIEVEKEY(&k), 3);

  Tree t(false);
  for (int i = 0; i < 10; ++i) t.add(std::string(1, static_cast<char>('A' + i)), i + 1);
  struct Case {
    int32_t move;
    int32_t steps;
    int32_t flags;
    int32_t rec;
  };
  const Case cases[] = {{TOP_RECORD, 0, 1, 1},
                        {TOP_RECORD, 1, 0, 2},
                        {BTTM_RECORD, 0, 2, 10},
                        {BTTM_RECORD, 1, 0, 9}};
  for (const Case& c : cases) {
    t.tag->KEYREAD(c.move);
    for (int s = 0; s < c.steps; ++s)
      t.tag->KEYREAD(c.move == TOP_RECORD ? NEXT_RECORD : PREV_RECORD);
    EXPECT_EQ(t.tag->ROOTPAGE->RETRIEVEKEY(&k), c.flags) << c.move << "/" << c.steps;
    EXPECT_EQ(k.TAG, c.rec);
  }
}

TEST(IndexPages, Percentiles) {
  Tree t(false, 10);
  for (int i = 0; i < 10; ++i) t.add(std::string(1, static_cast<char>('A' + i)), i + 1);
  t.tag->TAGOPEN(2);
  EXPECT_EQ(t.tag->ROOTPAGE->READPERCENTILE(0.5), 6);
  EXPECT_EQ(current(*t.tag), (Entry{"F", 6}));
  EXPECT_DOUBLE_EQ(t.tag->ROOTPAGE->SHOWPERCENTILE(), 0.5);
  EXPECT_EQ(message_of([&] { t.tag->ROOTPAGE->READPERCENTILE(1.0); }),
            "List index out of bounds (10)");
  EXPECT_EQ(t.tag->SETKEYPERCENT(0.0005, false), 1);
  EXPECT_EQ(t.tag->SETKEYPERCENT(0.9995, false), 10);
  EXPECT_EQ(t.tag->SETKEYPERCENT(0.25, false), 3);

  // Over three levels the estimate and the exact count agree at the ends.
  Tree deep(false);
  for (int i = 0; i < 27; ++i) deep.add(std::string(1, static_cast<char>('A' + i)), i + 1);
  EXPECT_EQ(deep.tag->SETKEYPERCENT(0.5, true), 14);
  deep.tag->KEYFIND(text_key("A"));
  EXPECT_DOUBLE_EQ(deep.tag->GETKEYPERCENT(1, true), 1.0 / 27);
  EXPECT_EQ(current(*deep.tag), (Entry{"A", 1}));
  deep.tag->KEYFIND(text_key("M"));
  EXPECT_DOUBLE_EQ(deep.tag->GETKEYPERCENT(13, true), 13.0 / 27);
  EXPECT_EQ(current(*deep.tag), (Entry{"M", 13}));
  deep.tag->TAGOPEN(2);
  int32_t rec = deep.tag->ROOTPAGE->READPERCENTILE(0.5);
  EXPECT_GE(rec, 10);
  EXPECT_LE(rec, 18);
}

TEST(IndexPages, UnpositionedInteriorRootIsACallerError) {
  Tree t(false);
  for (int i = 0; i < 5; ++i) t.add(std::string(1, static_cast<char>('A' + i)), i + 1);
  t.tag->TAGOPEN(2);
  EXPECT_EQ(message_of([&] { t.tag->ROOTPAGE->READNEXTKEY(); }), "List index out of bounds (-9)");
}

TEST(IndexPages, APageThatPointsBackUpIsCorruption) {
  TestIndexFile file(nullptr, false);
  file.INDEXNAME = "loop.tix";
  TestIndexTag* tag = file.add("NAME", 3);
  put_page(file, 1, true, {{"Z", 1}});
  tag->ROOTBLOCK = 1;
  EXPECT_EQ(message_of([&] { tag->TAGOPEN(0); }), "Index file loop.tix->NAME is corrupted");
  // The failed read leaves a path that can be closed.
  tag->TAGCLOSE();
}

// Random inserts and deletes with a fixed seed against a multimap (equal keys in the
// order they were added), closed and reopened after every batch. Some batches run as a
// record write does, without reopening the path between changes, so pages split when a
// walk moves to another child.
TEST(IndexPages, RandomInsertsAndDeletesAgainstAMultimap) {
  for (bool with_rec : {false, true}) {
    std::mt19937 rng(20261216u + (with_rec ? 1 : 0));
    TestIndexFile file(nullptr, with_rec);
    file.INDEXNAME = "rnd.tix";
    TestIndexTag* tag = file.make_tag("", 3);
    std::multimap<std::string, int32_t> model;
    int32_t next_rec = 1;
    auto random_key = [&] {
      std::string s;
      int len = 1 + static_cast<int>(rng() % 2);
      for (int k = 0; k < len; ++k) s += static_cast<char>('a' + rng() % 6);
      return s;
    };
    auto model_entries = [&] {
      Entries e;
      for (auto& [k, v] : model) e.emplace_back(k, v);
      return e;
    };
    for (int batch = 0; batch < 60; ++batch) {
      const bool in_memory = batch % 3 == 2;
      if (in_memory) {
        tag->TAGUPDATING = true;
        tag->TAGOPEN(2);
      }
      for (int op = 0; op < 8; ++op) {
        if (model.empty() || rng() % 3 != 0) {
          std::string key = random_key();
          ZKobjIndexKeyData k = text_key(key, next_rec);
          ASSERT_TRUE(tag->KEYADD(k));
          model.emplace(key, next_rec++);
        } else {
          auto it = model.begin();
          std::advance(it, static_cast<long>(rng() % model.size()));
          if (!in_memory) tag->TAGOPEN(2);
          ZKobjIndexKeyData k = text_key(it->first, it->second);
          ASSERT_EQ(tag->ROOTPAGE->SEEKKEY(it->second, &k, -1), 0) << it->first;
          tag->ROOTPAGE->DELETEKEY();
          if (!in_memory) tag->TAGCLOSE();
          model.erase(it);
        }
      }
      if (in_memory) {
        // A walk over the changed path in memory, then the write-out.
        Entries seen;
        ZKobjIndexKey* root = tag->ROOTPAGE.get();
        if (root->READTOPKEY()) {
          do seen.push_back(current(*tag));
          while (tag->ROOTPAGE->READNEXTKEY());
        }
        EXPECT_EQ(seen, model_entries()) << "batch " << batch;
        tag->TAGUPDATING = false;
      }
      tag->TAGCLOSE();
      // Reopen: a new tag object over the stored header.
      file.TAGLIST.FREEALL();
      tag = file.reopen_tag();
      ASSERT_EQ(stored_entries(file, *tag), model_entries()) << "batch " << batch;
      ASSERT_EQ(walk_forward(*tag), model_entries()) << "batch " << batch;
      Entries back = walk_backward(*tag);
      std::reverse(back.begin(), back.end());
      ASSERT_EQ(back, model_entries()) << "batch " << batch;
    }
    EXPECT_GT(model.size(), 100u);
  }
}

}  // namespace

namespace {

using namespace indextest;

// A flush that splits the root while the path stays open: the new root is the tag's,
// owning the old root page, and the later close writes it once.
TEST(IndexPages, FlushSplittingTheRootKeepsOneOwner) {
  TestIndexFile file(nullptr, false);
  TestIndexTag* tag = file.make_tag("", 3);
  int32_t root = tag->ROOTBLOCK;
  for (auto s : {"A", "B", "C"}) {
    ZKobjIndexKeyData k = text_key(s, s[0] - 'A' + 1);
    ASSERT_TRUE(tag->KEYADD(k));
  }
  tag->TAGUPDATING = true;
  tag->TAGOPEN(2);
  ZKobjIndexKeyData d = text_key("D", 4);
  ASSERT_TRUE(tag->KEYADD(d));
  tag->TAGUPDATING = false;
  ZKobjIndexKey* old_root = tag->ROOTPAGE.get();
  tag->TAGFLUSH();
  ASSERT_NE(tag->ROOTPAGE.get(), old_root);
  EXPECT_EQ(tag->ROOTPAGE->CHILD.get(), old_root);
  EXPECT_TRUE(old_root->NEWROOT);
  EXPECT_EQ(tag->ROOTPAGE->PAGE, root);
  EXPECT_NE(old_root->PAGE, root);
  int32_t stores = tag->stores;
  EXPECT_EQ(walk_forward(*tag), (Entries{{"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}}));
  tag->TAGCLOSE();
  EXPECT_EQ(tag->stores, stores);  // nothing left unwritten after the flush
  EXPECT_EQ(stored_entries(file, *tag), (Entries{{"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}}));
  EXPECT_EQ(tag->ROOTBLOCK, root);
}

}  // namespace

namespace {

using namespace indextest;
using Morvane6Globals::NEXT_RECORD;
using Morvane6Globals::PREV_RECORD;
using Morvane6Globals::TOP_RECORD;

TEST(IndexPages, SeekRecordNumberVisitsTheWholeTree) {
  TestIndexFile file(nullptr, false);
  TestIndexTag* tag = file.make_tag("", 3);
  for (int i = 0; i < 20; ++i) {
    ZKobjIndexKeyData k = text_key(std::string(1, static_cast<char>('a' + (i * 7) % 20)), i + 1);
    ASSERT_TRUE(tag->KEYADD(k));
  }
  tag->TAGOPEN(2);
  EXPECT_TRUE(tag->ROOTPAGE->SEEKRECNUM(13));
  EXPECT_EQ(current(*tag), (Entry{std::string(1, static_cast<char>('a' + (12 * 7) % 20)), 13}));
  tag->TAGOPEN(2);
  EXPECT_FALSE(tag->ROOTPAGE->SEEKRECNUM(21));
}

// A tag read backwards (descending CDX): the next key is the previous physical one, and
// the start of the physical order is reported as the end.
TEST(IndexPages, InvertedReadsRunBackwards) {
  TestIndexFile file(nullptr, false);
  TestIndexTag* tag = file.make_tag("", 3);
  for (auto s : {"A", "B", "C", "D", "E"}) {
    ZKobjIndexKeyData k = text_key(s, s[0] - 'A' + 1);
    ASSERT_TRUE(tag->KEYADD(k));
  }
  tag->INVERTREAD = true;
  tag->TAGOPEN(2);
  EXPECT_EQ(walk_forward(*tag), (Entries{{"E", 5}, {"D", 4}, {"C", 3}, {"B", 2}, {"A", 1}}));
  EXPECT_TRUE(tag->TAGEOF);
  EXPECT_FALSE(tag->TAGBOF);
  EXPECT_EQ(tag->KEYREAD(TOP_RECORD), 5);
  EXPECT_EQ(tag->KEYREAD(PREV_RECORD), 0);
  EXPECT_TRUE(tag->TAGBOF);
  // Off the start, the next key is the first again.
  EXPECT_EQ(tag->KEYREAD(NEXT_RECORD), 5);
  // An added greatest key is the first of the reversed order.
  ZKobjIndexKeyData z = text_key("Z", 9);
  ASSERT_TRUE(tag->KEYADD(z));
  EXPECT_TRUE(tag->TAGBOF);
  EXPECT_EQ(tag->KEYREAD(TOP_RECORD), 9);
}

}  // namespace
