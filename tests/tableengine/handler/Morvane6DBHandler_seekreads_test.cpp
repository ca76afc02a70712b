// The reads of a keyed seek and of the record it finds, counted at the system-call seam,
// on a table open for exclusive use through each index format: once the tag's pages
// are warm, a seek and its record read take at most two reads of the table and index
// files together (the leaf and the record), and the read of the table is the record's
// aligned span, not a read-ahead block. On a shared table each format adds one read of
// its change sign after them (the counter of NTX and CDX, the count beside the mark of
// NDX and MDX): the pages kept serve the seek while no other program has written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HandlerTestSupport.h"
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
};

struct Case {
  const char* file;
  const char* tag;     // of the build: none for a single-tag file
  const char* select;  // the tag's name
};

class SeekReadsTest : public HandlerTest {
 protected:
  std::string write_seek_table() {
    std::vector<std::string> records;
    char amount[16];
    for (int i = 0; i < kRows; ++i) {
      std::string name = name_of(i);
      name.resize(20, ' ');
      std::snprintf(amount, sizeof amount, "%12.2f", i / 4.0);
      records.push_back(name + amount);
    }
    const std::string path = dir_.file("seek.dbf");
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

TEST_F(SeekReadsTest, WarmSeekReadsTheLeafAndTheRecordSpan) {
  const Case cases[] = {{"seek.ndx", "", "SEEK"},
                        {"seek.ntx", "", "SEEK"},
                        {"seek.cdx", "NAME", "NAME"},
                        {"seek.mdx", "NAME", "NAME"}};
  const std::string path = write_seek_table();
  constexpr int64_t kSpan = Morvane6DiskHandler::kReadSpan;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto t = open_warm(path, c, false);
    ASSERT_NE(t, nullptr);
    seek_records(*t, [&](const SeekReads& reads, int i) {
      EXPECT_LE(reads.index + static_cast<int>(reads.table.size()), 2);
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

TEST_F(SeekReadsTest, WarmSharedSeekReadsTheSignTheLeafAndTheRecord) {
  struct SharedCase {
    Case c;
    int64_t sign_size;  // the read of the change counter and the mark, at byte 0
  };
  const SharedCase cases[] = {{{"seek.ntx", "", "SEEK"}, 1024},
                              {{"seek.cdx", "NAME", "NAME"}, 17},
                              {{"seek.ndx", "", "SEEK"}, 12},
                              {{"seek.mdx", "NAME", "NAME"}, 51}};
  const std::string path = write_seek_table();
  for (const SharedCase& s : cases) {
    SCOPED_TRACE(s.c.file);
    auto t = open_warm(path, s.c, true);
    ASSERT_NE(t, nullptr);
    seek_records(*t, [&](const SeekReads& reads, int) {
      // The leaf, the record, then the sign, which vouches for both.
      ASSERT_GE(reads.index_reads.size(), 1u);
      EXPECT_EQ(reads.index_reads.back(), std::make_pair(int64_t{0}, s.sign_size));
      EXPECT_LE(reads.index, 2);
      EXPECT_LE(reads.table.size(), 1u);
    });
    t->ZKINDEXCLEAR();
  }
}

}  // namespace
