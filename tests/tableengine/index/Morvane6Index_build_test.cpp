// The bottom-up builds of every format and the splits of keys added one by one leave
// no page without a key: over table sizes swept across page boundaries (every size up
// to a few levels of small pages, seeded random sizes of larger ones), every page of a
// built tag holds a key (a leaf, one of its own; an interior page, a key between two
// children), GO BOTTOM reads the last key and the walks both ways read every key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "IndexFormatTestSupport.h"
#include "IndexTestTree.h"
#include "classlib/Format.h"
#include "tableengine/index/Morvane6CDX.h"
#include "tableengine/index/Morvane6MDX.h"
#include "tableengine/index/Morvane6NDX.h"
#include "tableengine/index/Morvane6NTX.h"

namespace {

using indextest::IndexedTable;
using tabletest::ScratchDir;

struct Kind {
  const char* name;
  const char* file;
  std::function<std::unique_ptr<ZKobjIndexFile>(IndexedTable*, const std::string&)> create;
  // An NTX leaf that is not the last holds the key after it too (its parent's); a CDX
  // interior entry carries a key of its own, so one child is a key.
  bool ntx;
  int least_children;
};

template <typename File>
std::unique_ptr<ZKobjIndexFile> create(IndexedTable* t, const std::string& path) {
  return std::make_unique<File>(t, path, true, false, true, true);
}

const Kind kKinds[] = {
    {"NDX", "t.ndx", create<ZKobjNDXFile>, false, 2},
    {"NTX", "t.ntx", create<ZKobjNTXFile>, true, 2},
    {"MDX", "t.mdx", create<ZKobjMDXFile>, false, 2},
    {"CDX", "t.cdx", create<ZKobjCDXFile>, false, 1},
};

// The pages under P (loaded through the page model) that hold no key, described.
void keyless_pages(const Kind& kind, ZKobjIndexKey* p, int depth, std::vector<std::string>& out) {
  if (depth > 32) return;
  if (!p->is_interior()) {
    const int keys = p->Count() - (kind.ntx && !p->LASTENTRY ? 1 : 0);
    if (keys < 1 && !p->ISROOT) out.push_back(Format("leaf %d", p->PAGE));
    return;
  }
  if (p->Count() < kind.least_children)
    out.push_back(Format("interior page %d of %d children", p->PAGE, p->Count()));
  for (int32_t k = 0; k < p->Count(); ++k) {
    p->CURKEY = k;
    if (p->GETCHILD(p->Items(k)->TAG)) keyless_pages(kind, p->CHILD.get(), depth + 1, out);
  }
}

std::vector<int32_t> records_of(const indextest::Entries& e) {
  std::vector<int32_t> out;
  for (const auto& [key, rec] : e) out.push_back(rec);
  return out;
}

// Every page holds a key (with INTERIOR_ONLY, every interior page), and the walks and
// GO BOTTOM agree with WANT (the records in key order).
void check_tag(const Kind& kind, ZKobjIndexTag& tag, const std::vector<int32_t>& want,
               bool interior_only = false) {
  tag.TAGCLOSE();
  tag.TAGOPEN(2);
  std::vector<std::string> keyless;
  keyless_pages(kind, tag.ROOTPAGE.get(), 0, keyless);
  if (interior_only)
    std::erase_if(keyless, [](const std::string& k) { return k.rfind("leaf", 0) == 0; });
  std::string list;
  for (const std::string& k : keyless) list += k + "; ";
  EXPECT_TRUE(keyless.empty()) << "pages without a key: " << list;
  tag.TAGCLOSE();
  tag.TAGOPEN(2);
  EXPECT_EQ(tag.KEYREAD(Morvane6Globals::BTTM_RECORD), want.empty() ? 0 : want.back());
  std::vector<int32_t> down(want.rbegin(), want.rend());
  EXPECT_EQ(records_of(indextest::walk_backward(tag)), down);
  EXPECT_EQ(records_of(indextest::walk_forward(tag)), want);
}

std::string key_of(int k) { return Format("K%.5d", k); }

// A table of N records of keys K00001 ... in a NAME field of WIDTH, in a shuffled order
// of records; a tag on NAME built by KIND, checked; then ADDS more records of random
// keys appended one by one through the tag's splits, checked again; with REMOVALS, then
// every key but three taken out again in a random order, checked as they go.
void check_kind(const Kind& kind, int width, int n, int adds, std::mt19937& rng,
                bool removals = false) {
  SCOPED_TRACE(Format("%s, NAME C(%d), %d records, %d added", kind.name, width, n, adds));
  std::vector<int> keys(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) keys[static_cast<size_t>(k)] = k + 1;
  std::shuffle(keys.begin(), keys.end(), rng);
  std::vector<std::string> rows;
  for (int k : keys) rows.push_back(Morvane6Tools::PADR(key_of(k), width));
  ScratchDir dir;
  indextest::write_table(dir.file("t.dbf"), {{"NAME", 'C', static_cast<uint8_t>(width), 0}}, rows);
  IndexedTable table(dir.file("t.dbf"));
  std::unique_ptr<ZKobjIndexFile> file = kind.create(&table, dir.file(kind.file));
  ASSERT_TRUE(file->ADDTAG("NAME", "NAME", "", true, false));
  table.index = file.get();
  ZKobjIndexTag& tag = *file->TAGBYNUMBER(0);
  // The records by key: key k is in record where[k].
  std::vector<std::pair<std::string, int32_t>> order;
  for (int r = 1; r <= n; ++r) order.emplace_back(key_of(keys[static_cast<size_t>(r - 1)]), r);
  auto want = [&] {
    std::vector<std::pair<std::string, int32_t>> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int32_t> out;
    for (const auto& [k, r] : sorted) out.push_back(r);
    return out;
  };
  {
    SCOPED_TRACE("built");
    check_tag(kind, tag, want());
  }
  if (adds == 0) return;
  for (int a = 0; a < adds; ++a) {
    // Between two keys, before the first or after the last.
    // (Each key once: the formats order equal keys differently.)
    const int at = static_cast<int>(rng() % static_cast<uint32_t>(n + 2));
    const std::string key = at > n ? "L" + key_of(a) : key_of(at) + Format("%.3d", a);
    order.emplace_back(key, table.append({key}));
  }
  {
    SCOPED_TRACE("keys added");
    check_tag(kind, tag, want());
  }
  if (!removals) {
    table.index = nullptr;
    return;
  }
  std::shuffle(order.begin(), order.end(), rng);
  for (int gone = 1; order.size() > 3; ++gone) {
    const auto [text, rec] = order.back();
    order.pop_back();
    ZKobjIndexKeyData key(256);
    key.PUTSTRING(text);
    tag.ADJUSTVALUE(key, true);
    tag.TAGOPEN(2);
    ASSERT_EQ(tag.ROOTPAGE->SEEKKEY(rec, &key, -1), 0) << text;
    tag.ROOTPAGE->RETRIEVEKEY(tag.CURKEYINFO.get());
    tag.ROOTPAGE->DELETEKEY();
    tag.TAGCLOSE();
    if (gone % 7 == 0 || order.size() <= 3) {
      SCOPED_TRACE(Format("%d keys taken out", gone));
      // An NTX leaf whose keys all went stays, the key after it in its parent.
      check_tag(kind, tag, want(), kind.ntx);
    }
  }
  table.index = nullptr;
}

uint32_t sweep_seed() { return indextest::seed_from("QM_BUILD_SWEEP_SEED", "build sweep"); }

// Keys of 100 bytes make pages of a few keys: every size up to a few levels of them.
TEST(IndexBuild, EveryFormatLeavesNoPageWithoutAKeyOverSmallPages) {
  std::mt19937 rng(sweep_seed());
  for (const Kind& kind : kKinds)
    for (int n = 0; n <= 90; ++n) check_kind(kind, 100, n, n % 10 == 3 ? 25 : 0, rng);
}

// Keys of 10 bytes: the sizes that left an NTX build's last leaf without a key, and
// seeded random ones.
TEST(IndexBuild, EveryFormatLeavesNoPageWithoutAKeyOverLargerTables) {
  std::mt19937 rng(sweep_seed());
  for (const Kind& kind : kKinds) {
    for (int n : {1250, 2000}) check_kind(kind, 10, n, 0, rng);
    for (int k = 0; k < 2; ++k) check_kind(kind, 10, static_cast<int>(rng() % 4000), 40, rng);
  }
}

}  // namespace

namespace {

// Keys taken out until three are left, over pages of a few keys: an interior page left
// with one child takes an entry from a neighbour or goes into it, a root so left takes
// its child's entries, and every page keeps a key (NDX and NTX keys of 200 bytes: 2 a
// page).
TEST(IndexBuild, EveryFormatKeepsAKeyInEveryPageAsKeysAreTakenOut) {
  std::mt19937 rng(sweep_seed());
  for (const Kind& kind : kKinds)
    for (int width : {100, 200}) {
      // An MDX key holds at most 100 bytes.
      if (width > 100 && std::string(kind.name) == "MDX") continue;
      for (int n : {40, 97}) check_kind(kind, width, n, 10, rng, true);
    }
}

// Two keys a page, the fewest an NTX file holds: every split of a page of three.
TEST(IndexBuild, NtxPagesOfTwoKeys) {
  std::mt19937 rng(sweep_seed());
  for (int n = 0; n <= 40; ++n) check_kind(kKinds[1], 239, n, n % 4 == 1 ? 20 : 0, rng);
}

}  // namespace
