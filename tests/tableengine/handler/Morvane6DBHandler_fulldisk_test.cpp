// Full disks under record writes with index files open. For an append and a rewrite,
// on a table opened for exclusive and for shared use, every write of one file (the
// table, or one index file) is made to fail from the Nth on with ENOSPC, persistently,
// for every N the operation makes (counted first through the seam): the operation
// raises, and when the files are opened again every index file is either refused with
// the corruption message or agrees exactly with a scan of the table. The tables are
// small but every write lands in a full leaf, so each one splits a page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HandlerTestSupport.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6System.h"
#include "tableengine/index/Morvane6CDX.h"
#include "tableengine/index/Morvane6MDX.h"
#include "tableengine/index/Morvane6NDX.h"
#include "tableengine/index/Morvane6NTX.h"

namespace {

using Morvane6Globals::NEXT_RECORD;
using Morvane6Globals::TOP_RECORD;

enum class Format { Ndx, Ntx, Cdx, Mdx };
// Fold: the record of the greatest key takes the least (fold_rows: it is the one key of
// the last leaf, whose parent is then left with one child).
enum class Op { Append, Rewrite, Fold };

const char* ext_of(Format f) {
  switch (f) {
    case Format::Ndx:
      return "ndx";
    case Format::Ntx:
      return "ntx";
    case Format::Cdx:
      return "cdx";
    case Format::Mdx:
      return "mdx";
  }
  return "";
}

// The records: "K0002", "K0004", ... in a shuffled physical order, so that every key
// written between two of them goes into a full leaf of a freshly built tree.
constexpr int kRecords = 240;

std::string name_of(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "K%04d", n);
  return buf;
}

// 15 records "K0002" ... "K0030" in a shuffled order, for keys of 200 bytes (2 a page):
// 8 leaves, the last of one key, under 4 interior pages of 2 under 2 under the root.
constexpr int kFoldRecords = 15;
std::vector<handlertest::Row> fold_rows() {
  std::vector<handlertest::Row> out;
  for (int k = 0; k < kFoldRecords; ++k) out.push_back({name_of(2 * ((k * 7) % 15 + 1)), k, false});
  return out;
}

std::vector<handlertest::Row> rows() {
  std::vector<handlertest::Row> out;
  for (int k = 0; k < kRecords; ++k) {
    const int n = (k * 97) % kRecords + 1;
    out.push_back({name_of(2 * n), n % 100, false});
  }
  return out;
}

// One persistent full disk on the writes of one descriptor: from the FAIL_FROMth write
// on (counting from 1) every write fails; 0 only counts.
struct FullDisk {
  int fd = -1;
  int64_t fail_from = 0;
  int64_t writes = 0;
};

class FullDiskTest : public handlertest::HandlerTest {
 protected:
  void SetUp() override {
    Morvane6System::sys_calls().sleep = [](uint32_t) {};
  }

  std::string table_path() { return dir_.file("t.dbf"); }
  std::string index_path(Format f) { return dir_.file(std::string("byname.") + ext_of(f)); }

  // Builds the table and an index file of each format wanted once; every case starts
  // from copies of these bytes.
  void build(const std::vector<Format>& formats, bool fold = false) {
    formats_ = formats;
    write_table("t.dbf", fold ? fold_rows() : rows());
    {
      ZKO_dBHandler t(table_path(), "", true, false);
      for (Format f : formats)
        ASSERT_EQ(t.ZKINDEXTO(index_path(f), "NAME", fold ? "NAME+SPACE(190)" : "NAME", "",
                              ZKsetIndexUnique::Duplicates, ZKsetSortStatus::Ascending),
                  0);
      t.ZKINDEXCLEAR();
    }
    images_.clear();
    images_.push_back(tabletest::read_all(table_path()));
    for (Format f : formats) images_.push_back(tabletest::read_all(index_path(f)));
  }

  void restore() {
    tabletest::write_all(table_path(), images_[0]);
    for (size_t k = 0; k < formats_.size(); ++k)
      tabletest::write_all(index_path(formats_[k]), images_[k + 1]);
  }

  std::unique_ptr<ZKO_dBHandler> open(bool shared) {
    auto t = std::make_unique<ZKO_dBHandler>(table_path(), "", true, shared);
    std::string names;
    for (Format f : formats_) names += (names.empty() ? "" : ",") + index_path(f);
    EXPECT_EQ(t->ZKINDEX(names, ""), 0);
    return t;
  }

  // The descriptor of file TARGET: 0 the table, k the kth index file.
  static int fd_of(ZKO_dBHandler& t, int target) {
    if (target == 0) return t.FILEHANDLE();
    return t.index_slot(target)->DISKFILE->FILEHANDLE();
  }

  // The record write and the flush point after it, which a table open for exclusive
  // use needs before its appended record reaches the disk.
  static void run(ZKO_dBHandler& t, Op op) {
    if (op == Op::Append) {
      t.ZKBLANK();
      t.ZKFIELDPUTN(1, name_of(2 * (kRecords / 2) + 1));
      t.ZKFIELDPUTN(2, "7");
      t.ZKAPPEND();
    } else if (op == Op::Rewrite) {
      t.ZKGETREC(5);
      t.ZKFIELDPUTN(1, name_of(2 * (kRecords / 3) + 1));
      t.ZKPUTREC(5);
    } else {
      // "K0030" is record 3 of fold_rows().
      t.ZKGETREC(3);
      t.ZKFIELDPUTN(1, name_of(0));
      t.ZKPUTREC(3);
    }
    t.ZKFLUSH();
  }

  // The disk of file TARGET of T full from write FAIL_FROM on (0: never) through the
  // seam, whose pwrite as it was the caller puts back; the writes are counted.
  static std::shared_ptr<FullDisk> fill_disk(ZKO_dBHandler& t, int target, int64_t fail_from) {
    auto& calls = Morvane6System::sys_calls();
    auto original = calls.pwrite;
    auto disk = std::make_shared<FullDisk>();
    disk->fd = fd_of(t, target);
    disk->fail_from = fail_from;
    calls.pwrite = [disk, original](int d, const void* buf, size_t len, off_t off) -> ssize_t {
      if (d == disk->fd) {
        ++disk->writes;
        if (disk->fail_from > 0 && disk->writes >= disk->fail_from) {
          errno = ENOSPC;
          return -1;
        }
      }
      return original(d, buf, len, off);
    };
    return disk;
  }

  // Runs OP on a fresh copy with the disk of TARGET full from write FAIL_FROM on (0:
  // never); the count of TARGET's writes the operation made and whether it raised.
  std::pair<int64_t, bool> attempt(bool shared, Op op, int target, int64_t fail_from) {
    restore();
    auto t = open(shared);
    auto& calls = Morvane6System::sys_calls();
    auto original = calls.pwrite;
    auto disk = fill_disk(*t, target, fail_from);
    bool raised = false;
    try {
      run(*t, op);
    } catch (const std::exception&) {
      raised = true;
    }
    // Whatever closing tries to write on the full disk fails as well.
    const int64_t writes = disk->writes;
    t.reset();
    calls.pwrite = original;
    return {writes, raised};
  }

  // Every index file, opened again, is refused or holds every record of the table once,
  // in key order, each under its own key. The description of the first disagreement;
  // empty when there is none.
  std::string check_reopened() {
    ZKO_dBHandler table(table_path(), "", false, false);
    std::vector<std::pair<std::string, int32_t>> expected;
    for (int32_t r = 1; r <= table.NUMRECS; ++r) {
      table.ZKGETREC(r);
      expected.emplace_back(Text::TrimRight(table.ZKFIELDGETN(1)), r);
    }
    std::sort(expected.begin(), expected.end());
    for (Format f : formats_) {
      std::unique_ptr<ZKobjIndexFile> file;
      const std::string path = index_path(f);
      try {
        switch (f) {
          case Format::Ndx:
            file = std::make_unique<ZKobjNDXFile>(&table, path, false, false, false, false);
            break;
          case Format::Ntx:
            file = std::make_unique<ZKobjNTXFile>(&table, path, false, false, false, false);
            break;
          case Format::Cdx:
            file = std::make_unique<ZKobjCDXFile>(&table, path, false, false, false, false);
            break;
          case Format::Mdx:
            file = std::make_unique<ZKobjMDXFile>(&table, path, false, false, false, false);
            break;
        }
      } catch (const EMorvaneError& e) {
        const std::string refused = "Index file " + path + " is corrupted";
        if (e.what() == refused) continue;
        return std::string(ext_of(f)) + ": opening raised " + e.what();
      }
      // The compound format refuses a file as damaged without raising.
      if (!file->CREATEOK && file->CORRUPTED) continue;
      if (!file->CREATEOK) return std::string(ext_of(f)) + ": not opened";
      ZKobjIndexTag* tag = file->TAGBYNAME("NAME");
      if (!tag) tag = file->TAGBYNUMBER(0);
      if (!tag) return std::string(ext_of(f)) + ": no tag";
      std::vector<std::pair<std::string, int32_t>> seen;
      try {
        tag->TAGOPEN(2);
        for (int32_t r = tag->KEYREAD(TOP_RECORD);
             r != 0 && !tag->TAGEOF && seen.size() <= expected.size();
             r = tag->KEYREAD(NEXT_RECORD))
          seen.emplace_back(Text::TrimRight(tag->CURKEYINFO->GETSTRING()), r);
      } catch (const std::exception& e) {
        return std::string(ext_of(f)) + ": walk raised " + e.what();
      }
      file->close_tags();
      if (seen != expected)
        return std::string(ext_of(f)) + ": " + std::to_string(seen.size()) + " entries for " +
               std::to_string(expected.size()) + " records";
    }
    return {};
  }

  // The sweep: for each file of the set, every N of its writes.
  void sweep(bool shared, Op op) {
    for (int target = 0; target <= static_cast<int>(formats_.size()); ++target) {
      const int64_t total = attempt(shared, op, target, 0).first;
      EXPECT_GT(total, 0) << "target " << target;
      for (int64_t n = 1; n <= total; ++n) {
        const auto [writes, raised] = attempt(shared, op, target, n);
        const std::string what = std::string(shared ? "shared" : "exclusive") +
                                 (op == Op::Append    ? " append"
                                  : op == Op::Rewrite ? " rewrite"
                                                      : " fold") +
                                 ", file " + std::to_string(target) + " full from write " +
                                 std::to_string(n) + " of " + std::to_string(total);
        EXPECT_TRUE(raised) << what;
        EXPECT_EQ(check_reopened(), "") << what;
      }
    }
  }

  std::vector<Format> formats_;
  std::vector<std::vector<uint8_t>> images_;
};

// A page split cut short by a full disk, in every format: the disk of the index file
// is full from the Nth write of an append that splits a leaf until the append raised;
// then the disk has room again and 30 more appends and 10 rewrites are tried. None of
// them may go on writing into the damaged tree, and reopened, the index file is refused
// or agrees with the table.
TEST_F(FullDiskTest, SplitCutShortIsRefusedNotSilentlyWrong) {
  for (Format f : {Format::Ndx, Format::Ntx, Format::Cdx, Format::Mdx}) {
    build({f});
    const int64_t total = attempt(false, Op::Append, 1, 0).first;
    ASSERT_GT(total, 2) << ext_of(f);
    for (int64_t n = 1; n <= total; ++n) {
      const std::string what = std::string(ext_of(f)) + " full from write " + std::to_string(n);
      restore();
      auto t = open(false);
      auto& calls = Morvane6System::sys_calls();
      auto original = calls.pwrite;
      fill_disk(*t, 1, n);
      EXPECT_NE(handlertest::error_of([&] { run(*t, Op::Append); }), "(no error)") << what;
      calls.pwrite = original;
      for (int k = 0; k < 30; ++k) {
        t->ZKBLANK();
        t->ZKFIELDPUTN(1, name_of(2 * k + 3));
        try {
          t->ZKAPPEND();
        } catch (const std::exception&) {
        }
      }
      for (int k = 0; k < 10; ++k) {
        t->ZKGETREC(10 + k);
        t->ZKFIELDPUTN(1, name_of(4 * k + 101));
        try {
          t->ZKPUTREC(10 + k);
        } catch (const std::exception&) {
        }
      }
      t.reset();
      EXPECT_EQ(check_reopened(), "") << what;
    }
  }
}

// A key removal that leaves interior pages with one child, which then go into their
// neighbours (and the root takes its one child's entries): cut short by a full disk
// anywhere, the files are refused or right.
TEST_F(FullDiskTest, RemovalThatFoldsInteriorPagesWithNdxAndNtx) {
  build({Format::Ndx, Format::Ntx}, true);
  sweep(false, Op::Fold);
  sweep(true, Op::Fold);
}

TEST_F(FullDiskTest, AppendToAnExclusiveTableWithNdxAndCdx) {
  build({Format::Ndx, Format::Cdx});
  sweep(false, Op::Append);
}

TEST_F(FullDiskTest, AppendToASharedTableWithNdxAndCdx) {
  build({Format::Ndx, Format::Cdx});
  sweep(true, Op::Append);
}

TEST_F(FullDiskTest, RewriteInAnExclusiveTableWithNdxAndCdx) {
  build({Format::Ndx, Format::Cdx});
  sweep(false, Op::Rewrite);
}

TEST_F(FullDiskTest, RewriteInASharedTableWithNdxAndCdx) {
  build({Format::Ndx, Format::Cdx});
  sweep(true, Op::Rewrite);
}

TEST_F(FullDiskTest, AppendToAnExclusiveTableWithNtxAndMdx) {
  build({Format::Ntx, Format::Mdx});
  sweep(false, Op::Append);
}

TEST_F(FullDiskTest, AppendToASharedTableWithNtxAndMdx) {
  build({Format::Ntx, Format::Mdx});
  sweep(true, Op::Append);
}

// The first error of an append whose index file's disk is full names the write that
// failed, whichever write of that file it is, on a table open for exclusive and for
// shared use; only later uses say the file needs rebuilding.
TEST_F(FullDiskTest, TheFirstErrorOfAFullIndexDiskNamesTheFailedWrite) {
  for (Format f : {Format::Ndx, Format::Ntx, Format::Cdx, Format::Mdx}) {
    build({f});
    const std::string prefix = "Error 28 in Write of file " + index_path(f) + " at block ";
    for (const bool shared : {false, true}) {
      const int64_t total = attempt(shared, Op::Append, 1, 0).first;
      ASSERT_GT(total, 0) << ext_of(f);
      for (int64_t n = 1; n <= total; ++n) {
        const std::string what = std::string(ext_of(f)) + (shared ? " shared" : " exclusive") +
                                 ", full from write " + std::to_string(n);
        restore();
        auto t = open(shared);
        auto& calls = Morvane6System::sys_calls();
        auto original = calls.pwrite;
        fill_disk(*t, 1, n);
        const std::string first = handlertest::error_of([&] { run(*t, Op::Append); });
        EXPECT_EQ(first.substr(0, prefix.size()), prefix) << what << ": " << first;
        calls.pwrite = original;
        // With room again, the file is refused until it is rebuilt; but a shared file
        // whose mark, its first write, could not be written was not changed, and the
        // record was not written: the next append is made.
        const bool unchanged = shared && n == 1;
        EXPECT_EQ(handlertest::error_of([&] { run(*t, Op::Append); }),
                  unchanged ? "(no error)" : "Index file " + index_path(f) + " is corrupted")
            << what;
        t.reset();
      }
    }
  }
}

}  // namespace
