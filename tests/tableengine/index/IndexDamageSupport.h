// Helpers of the damaged-file tests of the four index formats: a seed file built by the
// engine over a table of one 40-character NAME field, a map of its tree as the page
// model reads it (every page, its kind and the byte place of each child link), and a
// run of one damaged case in a child process that a clock ends, so that a walk that
// never ends shows as a failed case, not as a test that never ends.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "IndexFormatTestSupport.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6Globals.h"
#include "tableengine/Morvane6Tools.h"
#include "tableengine/index/Morvane6CDX.h"
#include "tableengine/index/Morvane6Index_pages.h"
#include "tableengine/index/Morvane6MDX.h"
#include "tableengine/index/Morvane6NDX.h"
#include "tableengine/index/Morvane6NTX.h"

namespace damagetest {

enum class Kind { NDX, NTX, CDX, MDX };

struct IndexFormat {
  Kind kind;
  const char* name;
  const char* file;  // the index file's name in the scratch directory
  // A link's value times UNIT is the page's byte offset.
  int32_t unit;
  // Bytes of one page of the tree.
  int32_t page_bytes;
  // Interior links are stored big-endian (the compact format).
  bool big_endian;
};

inline const std::vector<IndexFormat>& formats() {
  static const std::vector<IndexFormat> all = {
      {Kind::NDX, "NDX", "t.ndx", 512, 512, false},
      {Kind::NTX, "NTX", "t.ntx", 1, 1024, false},
      {Kind::CDX, "CDX", "t.cdx", 1, 512, true},
      {Kind::MDX, "MDX", "t.mdx", 512, 1024, false},
  };
  return all;
}

inline const std::vector<tabletest::FieldDef>& fields() {
  static const std::vector<tabletest::FieldDef> f = {{"NAME", 'C', 40, 0}};
  return f;
}

// The name of record R (1-based) of the seed table: distinct, in no order, and varied
// enough that the compact format's leaves hold few keys.
inline std::string seed_name(int32_t r) {
  std::mt19937 rng(static_cast<uint32_t>(r) * 2654435761u);
  std::string name = Format("%05d", (r * 7919) % 100000);
  while (name.size() < 40) name += static_cast<char>('A' + rng() % 26);
  return name;
}

// Opens the index file of FORMAT at PATH for TABLE (read-write, exclusive use); CREATE
// makes a new empty file.
inline std::unique_ptr<ZKobjIndexFile> open_file(const IndexFormat& format, ZKO_dBaseFld* table,
                                                 const std::string& path, bool create) {
  switch (format.kind) {
    case Kind::NDX:
      return std::make_unique<ZKobjNDXFile>(table, path, true, false, create, create);
    case Kind::NTX:
      return std::make_unique<ZKobjNTXFile>(table, path, true, false, create, create);
    case Kind::CDX:
      return std::make_unique<ZKobjCDXFile>(table, path, true, false, create, create);
    case Kind::MDX:
      return std::make_unique<ZKobjMDXFile>(table, path, true, false, create, create);
  }
  return nullptr;
}

// Writes t.dbf with ROWS records in DIR and builds the index file of FORMAT over it,
// its one tag NAME on NAME; gives the file's bytes.
inline std::vector<uint8_t> build_seed(const tabletest::ScratchDir& dir, const IndexFormat& format,
                                       int32_t rows) {
  std::vector<std::string> texts;
  for (int32_t r = 1; r <= rows; ++r) texts.push_back(seed_name(r));
  indextest::write_table(dir.file("t.dbf"), fields(), texts);
  indextest::IndexedTable table(dir.file("t.dbf"));
  {
    std::unique_ptr<ZKobjIndexFile> file = open_file(format, &table, dir.file(format.file), true);
    EXPECT_TRUE(file->ADDTAG("NAME", "NAME", "", true, false));
    file->close_tags();
  }
  return tabletest::read_all(dir.file(format.file));
}

// One page of a tree as the page model read it.
struct PageInfo {
  int32_t page = 0;   // the page's link value
  int32_t depth = 0;  // 0 for the root
  bool interior = false;
  std::vector<int32_t> children;  // interior pages: the link of each entry
  std::vector<size_t> link_at;    // the byte place of each child link in the file
  std::vector<int32_t> records;   // leaves: the record of each entry
};

inline int64_t page_offset(const IndexFormat& format, int32_t page) {
  return int64_t{page} * format.unit;
}

inline void put_link(const IndexFormat& format, std::vector<uint8_t>& bytes, size_t at,
                     uint32_t v) {
  if (format.big_endian)
    Morvane6Tools::put_be32(bytes.data() + at, v);
  else
    Morvane6Tools::put_le32(bytes.data() + at, v);
}

// Every page of the file's tag, read through the page model, each child link found in
// its page's bytes (the first place after the last link found that holds its value).
inline std::vector<PageInfo> map_tree(const IndexFormat& format, const tabletest::ScratchDir& dir) {
  const std::vector<uint8_t> bytes = tabletest::read_all(dir.file(format.file));
  indextest::IndexedTable table(dir.file("t.dbf"));
  std::unique_ptr<ZKobjIndexFile> file = open_file(format, &table, dir.file(format.file), false);
  ZKobjIndexTag* tag = file->TAGBYNUMBER(0);
  std::vector<PageInfo> pages;
  tag->TAGOPEN(2);
  std::function<void(ZKobjIndexKey*, int32_t)> visit = [&](ZKobjIndexKey* p, int32_t depth) {
    PageInfo info;
    info.page = p->PAGE;
    info.depth = depth;
    info.interior = p->is_interior();
    if (info.interior) {
      const int64_t start = page_offset(format, p->PAGE);
      size_t from = static_cast<size_t>(start);
      for (int32_t k = 0; k < p->Count(); ++k) {
        const int32_t child = p->Items(k)->TAG;
        uint8_t want[4];
        if (format.big_endian)
          Morvane6Tools::put_be32(want, static_cast<uint32_t>(child));
        else
          Morvane6Tools::put_le32(want, static_cast<uint32_t>(child));
        size_t at = from;
        const size_t end = static_cast<size_t>(start + format.page_bytes) - 4;
        while (at <= end && std::memcmp(bytes.data() + at, want, 4) != 0) ++at;
        EXPECT_LE(at, end) << "link of page " << p->PAGE;
        info.children.push_back(child);
        info.link_at.push_back(at);
        from = at + 4;
      }
    }
    if (!info.interior)
      for (int32_t k = 0; k < p->Count(); ++k) info.records.push_back(p->Items(k)->TAG);
    pages.push_back(info);
    if (!info.interior) return;
    for (int32_t k = 0; k < p->Count(); ++k) {
      p->CURKEY = k;
      p->GETCHILD(p->Items(k)->TAG);
      visit(p->CHILD.get(), depth + 1);
    }
  };
  visit(tag->ROOTPAGE.get(), 0);
  tag->TAGCLOSE();
  return pages;
}

// The highest page with more than one child: every path passes it (a build may leave
// a root with one child).
inline const PageInfo& crown(const std::vector<PageInfo>& pages) {
  size_t at = 0;
  // In the map's order a page's first child follows it.
  while (pages[at].interior && pages[at].children.size() == 1 && at + 1 < pages.size()) ++at;
  return pages[at];
}

// The last leaf in the map's order with at least RECORDS entries, below the root (a
// root that is a leaf is not taken); nil when there is none.
inline const PageInfo* last_leaf(const std::vector<PageInfo>& pages, size_t RECORDS) {
  const PageInfo* leaf = nullptr;
  for (const PageInfo& p : pages)
    if (!p.interior && p.records.size() >= RECORDS && &p != &pages.front()) leaf = &p;
  return leaf;
}

// How a case run in a child process ended.
enum Outcome : int {
  kSucceeded = 0,
  kRefused = 10,      // the corruption message
  kOtherError = 11,   // another engine error (EMorvaneError, EMorvaneExpression)
  kForeign = 12,      // an exception of another class
  kWalkEndless = 13,  // a walk passed its step limit
  kWritten = 14,      // the file changed after its damage was reported
  kBadResult = 15,    // a result that contradicts the operation
};

inline const char* outcome_name(int code) {
  switch (code) {
    case kSucceeded:
      return "succeeded";
    case kRefused:
      return "refused";
    case kOtherError:
      return "other engine error";
    case kForeign:
      return "exception of another class";
    case kWalkEndless:
      return "walk without end";
    case kWritten:
      return "written after its damage was reported";
    case kBadResult:
      return "wrong result";
    default:
      return "sanitizer report or crash";
  }
}

// Runs CASE in a child process ended by SIGALRM after SECONDS; gives its Outcome, or
// -signal when a signal ended it (SIGALRM: the case did not end), or the exit status of
// a sanitizer's report. CASE gives its Outcome; an exception it lets out is sorted
// here. The child leaves by _exit: nothing of the parent's test state runs twice.
inline int run_in_child(unsigned seconds, const std::function<int()>& CASE) {
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) return -1000;
  if (pid == 0) {
    alarm(seconds);
    int code = kSucceeded;
    try {
      code = CASE();
    } catch (const EMorvaneError& e) {
      const std::string what = e.what();
      code = what.find(" is corrupted") != std::string::npos ? kRefused : kOtherError;
    } catch (const EMorvaneExpression&) {
      // A damaged key expression that does not compile.
      code = kOtherError;
    } catch (const std::exception& e) {
      fprintf(stderr, "exception: %s\n", e.what());
      code = kForeign;
    }
    fflush(stdout);
    fflush(stderr);
    _exit(code);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

// Reads the tag forward from the top and gives the records, at most LIMIT of them;
// ENDLESS is set when the walk had not ended by then.
inline std::vector<int32_t> bounded_walk(ZKobjIndexTag& tag, size_t limit, bool& endless) {
  std::vector<int32_t> out;
  endless = false;
  tag.TAGOPEN(0);
  for (int32_t r = tag.CURKEYINFO->TAG; r != 0; r = tag.KEYREAD(Morvane6Globals::NEXT_RECORD)) {
    if (out.size() >= limit) {
      endless = true;
      break;
    }
    out.push_back(r);
  }
  return out;
}

// The same from the bottom, backwards.
inline std::vector<int32_t> bounded_walk_back(ZKobjIndexTag& tag, size_t limit, bool& endless) {
  std::vector<int32_t> out;
  endless = false;
  tag.TAGOPEN(2);
  for (int32_t r = tag.KEYREAD(Morvane6Globals::BTTM_RECORD); r != 0;
       r = tag.KEYREAD(Morvane6Globals::PREV_RECORD)) {
    if (out.size() >= limit) {
      endless = true;
      break;
    }
    out.push_back(r);
  }
  return out;
}

}  // namespace damagetest
