// The reads of a keyed seek and of the record it finds, counted at the system-call seam,
// on a table open for exclusive use through each index format: once the tag's pages
// are warm and the table's blocks held, a seek and its record read make no read at all,
// and a record changed since reads back as written; under a block cache budget too low
// for the table a seek's record read is the record's aligned span, not a read-ahead
// block. On a shared table a warm seek reads the index file's change sign alone (the
// counter of NTX and CDX, the count beside the mark of NDX and MDX; the file's size and
// change time beside it but for CDX, whose counter tells every change), and the record's
// own bytes: the pages held serve the seek while the sign stays as they were read under.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HandlerTestSupport.h"
#include "tableengine/Morvane6BlockCache.h"
#include "tableengine/Morvane6DiskHandler.h"
#include "tableengine/Morvane6System.h"

namespace {

using handlertest::HandlerTest;

constexpr int kRows = 6000;

// Record i: a name from a scrambled number, so that key order is not record order.
std::string name_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "S%06d", (i * 7919) % kRows);
  return buf;
}

// Every call of the system-call seam while it lives, by name: the calls a seek makes
// beyond the reads SeekReads sees (a size, a lock, a write, an open) show here.
class SeekCalls {
 public:
  SeekCalls() {
    auto& calls = Morvane6System::sys_calls();
    count_each(calls.stat, "stat");
    count_each(calls.open, "open");
    count_each(calls.flock, "flock");
    count_each(calls.close, "close");
    count_each(calls.fstat, "fstat");
    count_each(calls.pread, "pread");
    count_each(calls.preadv, "preadv");
    count_each(calls.pwrite, "pwrite");
    count_each(calls.fsync, "fsync");
    count_each(calls.ftruncate, "ftruncate");
    count_each(calls.fcntl_lock, "fcntl_lock");
  }
  ~SeekCalls() { Morvane6System::reset_sys_calls(); }
  SeekCalls(const SeekCalls&) = delete;
  SeekCalls& operator=(const SeekCalls&) = delete;

  // "pread 2 fstat 1": the names in the order of their first call, with their counts.
  std::string made() const {
    std::string out;
    for (const auto& [name, count] : counts_)
      out += (out.empty() ? "" : " ") + name + " " + std::to_string(count);
    return out;
  }

 private:
  template <typename Fn>
  void count_each(std::function<Fn>& call, const char* name) {
    call = [this, name, real = call](auto... args) {
      note(name);
      return real(args...);
    };
  }
  void note(const char* name) {
    for (auto& [n, count] : counts_)
      if (n == name) {
        ++count;
        return;
      }
    counts_.emplace_back(name, 1);
  }
  std::vector<std::pair<std::string, int>> counts_;
};

// Every pread of the two descriptors while it lives.
class SeekReads {
 public:
  SeekReads(int table_fd, int index_fd) {
    auto& calls = Morvane6System::sys_calls();
    auto real = calls.pread;
    calls.pread = [this, table_fd, index_fd, real](int fd, void* buf, size_t len, off_t off) {
      if (fd == table_fd) table.emplace_back(static_cast<int64_t>(off), static_cast<int64_t>(len));
      if (fd == index_fd) {
        ++index;
        index_reads.emplace_back(static_cast<int64_t>(off), static_cast<int64_t>(len));
      }
      return real(fd, buf, len, off);
    };
  }
  ~SeekReads() { Morvane6System::reset_sys_calls(); }
  SeekReads(const SeekReads&) = delete;
  SeekReads& operator=(const SeekReads&) = delete;

  std::vector<std::pair<int64_t, int64_t>> table;  // offset and length
  std::vector<std::pair<int64_t, int64_t>> index_reads;
  int index = 0;
  SeekCalls all;  // every call, the reads above among them
};

struct Case {
  const char* file;
  const char* tag;     // of the build: none for a single-tag file
  const char* select;  // the tag's name
};

class SeekReadsTest : public HandlerTest {
 protected:
  std::string write_seek_table(const std::string& file_name = "seek.dbf") {
    std::vector<std::string> records;
    char amount[16];
    for (int i = 0; i < kRows; ++i) {
      std::string name = name_of(i);
      name.resize(20, ' ');
      std::snprintf(amount, sizeof amount, "%12.2f", i / 4.0);
      records.push_back(name + amount);
    }
    const std::string path = dir_.file(file_name);
    tabletest::write_all(
        path, tabletest::table_image(0x03, {{"NAME", 'C', 20, 0}, {"AMT", 'N', 12, 2}}, records));
    return path;
  }
  // The table with C's index file, built first: open for exclusive use or SHARED, its
  // tag warm from seeks spread over the whole key range, which pass every interior page.
  static std::unique_ptr<ZKO_dBHandler> open_warm(const std::string& path, const Case& c,
                                                  bool shared) {
    {
      ZKO_dBHandler build(path, "", true, false);
      EXPECT_EQ(build.ZKINDEXTO(c.file, c.tag, "NAME", "", ZKsetIndexUnique::Duplicates,
                                ZKsetSortStatus::Ascending),
                0);
      build.ZKINDEXCLEAR();
    }
    auto t = std::make_unique<ZKO_dBHandler>(path, "", true, shared);
    t->ZKINDEX(c.file, c.select);
    if (!t->INDEXMASTER) return nullptr;
    std::vector<std::string> sorted;
    for (int i = 0; i < kRows; ++i) sorted.push_back(name_of(i));
    std::sort(sorted.begin(), sorted.end());
    for (size_t k = 0; k < sorted.size(); k += 5) EXPECT_TRUE(t->ZKFIND(sorted[k]));
    return t;
  }
  // Seeks records spread over the table, each reading its fields, and gives CHECK the
  // reads of each seek and the record's number less one.
  static void seek_records(ZKO_dBHandler& t,
                           const std::function<void(const SeekReads&, int)>& check) {
    const int index_fd = t.index_slot(1)->DISKFILE->FILEHANDLE();
    for (int i = 1; i < kRows; i += 97) {
      SCOPED_TRACE(name_of(i));
      SeekReads reads(t.FILEHANDLE(), index_fd);
      ASSERT_TRUE(t.ZKFIND(name_of(i)));
      ASSERT_EQ(t.RECNUMBER, i + 1);
      EXPECT_EQ(std::string(t.text_view(1)), name_of(i));
      EXPECT_EQ(static_cast<double>(t.ZKNUMBERGETN(2)), i / 4.0);
      check(reads, i);
    }
  }
};

const Case kCases[] = {{"seek.ndx", "", "SEEK"},
                       {"seek.ntx", "", "SEEK"},
                       {"seek.cdx", "NAME", "NAME"},
                       {"seek.mdx", "NAME", "NAME"}};

TEST_F(SeekReadsTest, WarmSeekReadsNothingAndFindsWhatWasWritten) {
  const std::string path = write_seek_table();
  const Morvane6BlockCache::scoped_budget budget(Morvane6Globals::BLOCKCACHEBUDGETDEFAULT);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    auto t = open_warm(path, c, false);
    ASSERT_NE(t, nullptr);
    // The warm-up read the table's blocks it landed in, and holds them.
    EXPECT_GE(t->held_block_bytes(), 3 * Morvane6BlockCache::BLOCKBYTES);
    seek_records(*t, [&](const SeekReads& reads, int) {
      EXPECT_EQ(reads.index, 0);
      EXPECT_EQ(reads.table.size(), 0u);
      EXPECT_EQ(reads.all.made(), "");
    });
    // A rewrite (gathered, not yet written) goes into the held block it lands in: the
    // next seek's read, from the block, finds the record as written.
    const int i = 1 + 97 * 3;
    ASSERT_TRUE(t->ZKFIND(name_of(i)));
    t->ZKFIELDPUTN(2, "-7.25");
    t->ZKPUTREC(i + 1);
    ASSERT_TRUE(t->ZKFIND(name_of(i - 97)));
    {
      SeekReads reads(t->FILEHANDLE(), t->index_slot(1)->DISKFILE->FILEHANDLE());
      ASSERT_TRUE(t->ZKFIND(name_of(i)));
      EXPECT_EQ(static_cast<double>(t->ZKNUMBERGETN(2)), -7.25);
      EXPECT_EQ(reads.table.size(), 0u);
    }
    // And so does the file, once closed: the next format's table is the one written.
    char amount[16];
    std::snprintf(amount, sizeof amount, "%12.2f", i / 4.0);
    t->ZKFIELDPUTN(2, amount);
    t->ZKPUTREC(i + 1);
    t->ZKINDEXCLEAR();
    t.reset();
    ZKO_dBaseDBF back(path, "", false, false);
    back.ZKGETREC(i + 1);
    EXPECT_EQ(std::string(back.CURRECORD + 21, 12), amount);
  }
}

TEST_F(SeekReadsTest, SeekUnderABudgetTooLowReadsTheRecordSpan) {
  const std::string path = write_seek_table();
  constexpr int64_t kSpan = Morvane6DiskHandler::kReadSpan;
  // No block fits (the index's pages are read as the budget's share lets it keep them).
  const Morvane6BlockCache::scoped_budget budget(Morvane6BlockCache::BLOCKBYTES);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    auto t = open_warm(path, c, false);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->held_block_bytes(), 0);
    seek_records(*t, [&](const SeekReads& reads, int i) {
      ASSERT_LE(reads.table.size(), 1u);
      if (reads.table.empty()) return;
      // The record's bytes widened to whole spans.
      const int64_t at = t->HEADLEN + static_cast<int64_t>(i) * t->RECLEN;
      const int64_t from = at / kSpan * kSpan;
      const int64_t to = (at + t->RECLEN + kSpan - 1) / kSpan * kSpan;
      EXPECT_EQ(reads.table[0].first, from);
      EXPECT_EQ(reads.table[0].second, to - from);
    });
    t->ZKINDEXCLEAR();
  }
}

// Forty tables open at once, each with an index file of its own, sought in turn: what the
// program holds for all of them together stays within the one budget while they take
// blocks from each other, and every seek finds its record.
TEST_F(SeekReadsTest, FortyOpenTablesKeepToTheOneBudget) {
  constexpr int64_t kBudget = int64_t{1} << 20;
  constexpr int kTables = 40;
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "exclusive");
    const Morvane6BlockCache::scoped_budget budget(kBudget);
    std::vector<std::unique_ptr<ZKO_dBHandler>> tables;
    // Names the cases point into: reserved, so that they stay where they are.
    std::vector<std::string> index_names, tag_names;
    index_names.reserve(kTables);
    tag_names.reserve(kTables);
    for (int k = 0; k < kTables; ++k) {
      const Case& format = kCases[k % std::size(kCases)];
      const std::string ext = std::string(format.file).substr(4);  // ".ndx", ...
      index_names.push_back("t" + std::to_string(k) + ext);
      // A single-tag file's tag is named after the file.
      tag_names.push_back(*format.tag ? format.select : "T" + std::to_string(k));
      const Case c{index_names.back().c_str(), format.tag, tag_names.back().c_str()};
      tables.push_back(open_warm(write_seek_table("t" + std::to_string(k) + ".dbf"), c, shared));
      ASSERT_NE(tables.back(), nullptr) << k;
      EXPECT_LE(Morvane6BlockCache::bytes_held(), kBudget);
    }
    int64_t most = 0;
    for (int round = 0; round < 2; ++round) {
      for (int k = 0; k < kTables; ++k) {
        ZKO_dBHandler& t = *tables[static_cast<size_t>(k)];
        for (int i = 1 + k; i < kRows; i += 331) {
          ASSERT_TRUE(t.ZKFIND(name_of(i))) << k << " " << name_of(i);
          ASSERT_EQ(t.RECNUMBER, i + 1);
          EXPECT_EQ(std::string(t.text_view(1)), name_of(i));
          const int64_t held = Morvane6BlockCache::bytes_held();
          EXPECT_LE(held, kBudget);
          most = std::max(most, held);
        }
      }
    }
    // The budget is used, not only kept.
    EXPECT_GT(most, kBudget / 2);
    for (auto& t : tables) t->ZKINDEXCLEAR();
    tables.clear();
    EXPECT_EQ(Morvane6BlockCache::bytes_held(), 0);
  }
}

// A warm seek of a shared table makes no system call but those: no lock, no read of the
// table's header, and the file's size and change time (fstat) only where the format's
// counter cannot tell every change alone.
TEST_F(SeekReadsTest, WarmSharedSeekReadsTheSignAndTheRecord) {
  struct SharedCase {
    Case c;
    int64_t sign_size;  // the read of the change counter and the mark, at byte 0
    const char* made;   // every system call of the seek
  };
  const SharedCase cases[] = {{{"seek.ntx", "", "SEEK"}, 1024, "pread 2 fstat 1"},
                              {{"seek.cdx", "NAME", "NAME"}, 17, "pread 2"},
                              {{"seek.ndx", "", "SEEK"}, 12, "pread 2 fstat 1"},
                              {{"seek.mdx", "NAME", "NAME"}, 51, "pread 2 fstat 1"}};
  const std::string path = write_seek_table();
  const Morvane6BlockCache::scoped_budget budget(Morvane6Globals::BLOCKCACHEBUDGETDEFAULT);
  for (const SharedCase& s : cases) {
    SCOPED_TRACE(s.c.file);
    auto t = open_warm(path, s.c, true);
    ASSERT_NE(t, nullptr);
    seek_records(*t, [&](const SeekReads& reads, int i) {
      // The sign, which vouches for the pages held, and the record as it is now.
      ASSERT_EQ(reads.index_reads.size(), 1u);
      EXPECT_EQ(reads.index_reads.back(), std::make_pair(int64_t{0}, s.sign_size));
      ASSERT_EQ(reads.table.size(), 1u);
      EXPECT_EQ(reads.table[0], std::make_pair(t->HEADLEN + static_cast<int64_t>(i) * t->RECLEN,
                                               static_cast<int64_t>(t->RECLEN)));
      EXPECT_EQ(reads.all.made(), s.made);
    });
    t->ZKINDEXCLEAR();
  }
}

// A shared index file's blocks stand while its change sign does: another holder's write
// moves the sign, and the next seek lets every block go before it reads, holding only
// what it read itself, and finds the record as now written.
TEST_F(SeekReadsTest, AMovedSignLetsASharedFilesBlocksGo) {
  const Morvane6BlockCache::scoped_budget budget(Morvane6Globals::BLOCKCACHEBUDGETDEFAULT);
  constexpr int64_t kCost = Morvane6BlockCache::BLOCKBYTES + Morvane6BlockCache::BLOCKOVERHEAD;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string path = write_seek_table();  // as written, before the last case's change
    auto reader = open_warm(path, c, true);
    ASSERT_NE(reader, nullptr);
    const ZKobjIndexFile& index = *reader->index_slot(1);
    ASSERT_GE(index.held_page_bytes(), kCost);
    {
      ZKO_dBHandler writer(path, "", true, true);
      writer.ZKINDEX(c.file, c.select);
      writer.ZKGETREC(6);
      ASSERT_EQ(std::string(writer.text_view(1)), name_of(5));
      writer.ZKFIELDPUTN(1, "MOVED");
      writer.ZKPUTREC(6);
      writer.ZKINDEXCLEAR();
    }
    SeekReads reads(reader->FILEHANDLE(), index.DISKFILE->FILEHANDLE());
    ASSERT_TRUE(reader->ZKFIND("MOVED"));
    EXPECT_EQ(reader->RECNUMBER, 6);
    const auto blocks_read = std::count_if(
        reads.index_reads.begin(), reads.index_reads.end(),
        [](const auto& r) { return r.second == Morvane6BlockCache::BLOCKBYTES; });
    // What was held went, and the seek read and holds its blocks afresh.
    EXPECT_GT(blocks_read, 0);
    EXPECT_EQ(index.held_page_bytes(), blocks_read * kCost);
    EXPECT_FALSE(reader->ZKFIND(name_of(5)));
    reader->ZKINDEXCLEAR();
  }
}

}  // namespace
