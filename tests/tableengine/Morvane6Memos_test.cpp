// Memo files at the file level: the three formats built from bytes, written and read
// back, rewritten to new blocks, released and reused, damaged on purpose, locked and renamed.
#include "tableengine/Morvane6Memos.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TableEngineTestSupport.h"
#include "classlib/ByteCodec.h"
#include "classlib/Format.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6DiskHandler.h"
#include "tableengine/Morvane6Encryption.h"
#include "tableengine/Morvane6System.h"
#include "tableengine/Morvane6Tools.h"

namespace {

using tabletest::read_all;
using tabletest::ScratchDir;
using tabletest::write_all;

constexpr uint8_t kDb3 = 0x83;
constexpr uint8_t kDb4 = 0x8B;
constexpr uint8_t kFox = 0xF5;

// New empty memo files as the table builders write them.
std::vector<uint8_t> db3_file() {
  std::vector<uint8_t> img(513, 0);
  img[0] = 1;
  std::memcpy(img.data() + 8, "T", 1);
  img[512] = 0x1A;
  return img;
}

std::vector<uint8_t> db4_file(uint32_t block_size = 512) {
  std::vector<uint8_t> img(24, 0);
  img[0] = 1;
  std::memcpy(img.data() + 8, "T", 1);
  img[18] = 2;
  img[19] = 1;
  ByteCodec::put_le32(img.data() + 20, block_size);
  return img;
}

std::vector<uint8_t> fox_file(uint16_t block_size = 64) {
  std::vector<uint8_t> img(512, 0);
  if (block_size > 0) ByteCodec::put_be32(img.data(), (512 + block_size - 1) / block_size);
  ByteCodec::put_be16(img.data() + 6, block_size);
  return img;
}

std::string memo_name(uint8_t version) { return version == kFox ? "T.FPT" : "T.DBT"; }

std::vector<uint8_t> empty_file(uint8_t version) {
  return version == kDb3 ? db3_file() : version == kDb4 ? db4_file() : fox_file();
}

std::unique_ptr<ZKobjMemo> open_memo(const ScratchDir& dir, uint8_t version,
                                     const std::string& password = "", bool shared = false) {
  std::string table = dir.file("T.DBF");
  switch (version) {
    case kDb4:
      return std::make_unique<ZKobjMemo4>(nullptr, table, password, true, shared, version);
    case kFox:
      return std::make_unique<ZKobjFXMemo20>(nullptr, table, password, true, shared, version);
    default:
      return std::make_unique<ZKobjMemo>(nullptr, table, password, true, shared, version);
  }
}

// A text of N bytes with line breaks and every byte value except $1A and 0, so a
// misplaced block or a cut shows.
std::string sample_text(size_t n, unsigned seed = 1) {
  std::string s(n, ' ');
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    uint8_t c = static_cast<uint8_t>((x >> 16) % 254 + 1);
    if (c == 0x1A) c = 'z';
    s[i] = static_cast<char>(c);
    if (i % 61 == 60) s[i] = '\r';
    if (i % 61 == 0 && i > 0) s[i] = '\n';
  }
  return s;
}

std::string bad_memo_text(const ZKobjMemo& memo) {
  return Format(Morvane6Constants::ZKERRBADMEMORECORD, memo.FILENAME());
}

template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const EMorvaneError& e) {
    return e.what();
  }
  return "(no error)";
}

class MemoTest : public ::testing::Test {
 protected:
  void TearDown() override { Morvane6System::reset_sys_calls(); }
  ScratchDir dir_;
  std::string path(uint8_t version) const { return dir_.file(memo_name(version)); }
};

// ---------------------------------------------------------------- round trips

TEST_F(MemoTest, EveryKindReadsBackWhatWasWritten) {
  struct Case {
    const char* what;
    size_t size;
  };
  const Case cases[] = {{"one byte", 1},       {"short", 37},           {"one full block", 510},
                        {"multi-block", 1800}, {"over 64 KiB", 100000}, {"exactly 65520", 65520}};
  for (uint8_t version : {kDb3, kDb4, kFox}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " in version " + std::to_string(version));
      write_all(path(version), empty_file(version));
      auto memo = open_memo(dir_, version);
      std::string text = sample_text(c.size, static_cast<unsigned>(c.size));
      int32_t blk = memo->write_memo(text, 0);
      EXPECT_GT(blk, 0);
      EXPECT_EQ(memo->MOMEMOSIZE(blk), static_cast<int32_t>(c.size));
      EXPECT_EQ(memo->read_memo(blk), text);
      // A second memo lands behind the first and leaves it intact.
      std::string other = sample_text(300, 99);
      int32_t blk2 = memo->write_memo(other, 0);
      EXPECT_GT(blk2, blk);
      EXPECT_EQ(memo->read_memo(blk), text);
      EXPECT_EQ(memo->read_memo(blk2), other);
      memo.reset();
      // And a fresh object reads both from the file.
      auto again = open_memo(dir_, version);
      EXPECT_EQ(again->read_memo(blk), text);
      EXPECT_EQ(again->read_memo(blk2), other);
    }
  }
}

TEST_F(MemoTest, BlockZeroIsNoMemo) {
  for (uint8_t version : {kDb3, kDb4, kFox}) {
    write_all(path(version), empty_file(version));
    auto memo = open_memo(dir_, version);
    char buf[8] = "xxxxxxx";
    int32_t cb = sizeof buf;
    memo->MOMEMOREAD(buf, 0, cb);
    EXPECT_EQ(cb, 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(memo->MOMEMOSIZE(0), 0);
    int32_t blk = 0, none = 0;
    auto before = read_all(path(version));
    EXPECT_EQ(memo->MOMEMOWRITE("", blk, none), 0);
    EXPECT_EQ(blk, 0);
    memo.reset();
    EXPECT_EQ(read_all(path(version)), before);
  }
}

TEST_F(MemoTest, EmptyTextNeedsNoBlocksAndLeavesTheOldMemo) {
  for (uint8_t version : {kDb3, kDb4, kFox}) {
    write_all(path(version), empty_file(version));
    auto memo = open_memo(dir_, version);
    int32_t old = memo->write_memo("something", 0);
    auto before = read_all(path(version));
    EXPECT_EQ(memo->write_memo("", old), 0);
    EXPECT_EQ(read_all(path(version)), before);
    EXPECT_EQ(memo->read_memo(old), "something");
  }
}

TEST_F(MemoTest, EveryKindWritesANewTextToBlocksNoMemoUses) {
  // The memo a stored record refers to stays readable, byte for byte, however the new
  // text compares with it in length: the record is rewritten only later.
  struct Case {
    const char* what;
    size_t old_len, new_len;
  };
  const Case cases[] = {{"shorter", 1000, 9}, {"same", 600, 600}, {"longer", 9, 1500}};
  for (uint8_t version : {kDb3, kDb4, kFox}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(version));
      write_all(path(version), empty_file(version));
      auto memo = open_memo(dir_, version);
      int32_t old = memo->write_memo(sample_text(c.old_len, 1), 0);
      int32_t behind = memo->write_memo("behind", 0);
      int32_t now = memo->write_memo(sample_text(c.new_len, 2), old);
      EXPECT_NE(now, old);
      EXPECT_GT(now, behind);
      EXPECT_EQ(memo->read_memo(old), sample_text(c.old_len, 1));
      EXPECT_EQ(memo->read_memo(behind), "behind");
      EXPECT_EQ(memo->read_memo(now), sample_text(c.new_len, 2));
    }
  }
}

TEST_F(MemoTest, ReadStopsAtTheCallersBufferSize) {
  for (uint8_t version : {kDb3, kDb4, kFox}) {
    write_all(path(version), empty_file(version));
    auto memo = open_memo(dir_, version);
    int32_t blk = memo->write_memo("0123456789", 0);
    char buf[4] = {};
    int32_t cb = 4;
    memo->MOMEMOREAD(buf, blk, cb);
    EXPECT_EQ(cb, 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
  }
}

// ---------------------------------------------------------------- dBASE III

TEST_F(MemoTest, Db3FileLayout) {
  write_all(path(kDb3), db3_file());
  auto memo = open_memo(dir_, kDb3);
  // 510 bytes and the two terminators fill one block; 511 need two.
  int32_t a = memo->write_memo(std::string(510, 'a'), 0);
  int32_t b = memo->write_memo(std::string(511, 'b'), 0);
  int32_t c = memo->write_memo("line one\r\nline two", 0);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 4);
  memo.reset();
  auto img = read_all(path(kDb3));
  ASSERT_EQ(img.size(), 5u * 512);
  EXPECT_EQ(ByteCodec::get_le32(img.data()), 5u);
  EXPECT_EQ(img[512 + 510], 0x1A);
  EXPECT_EQ(img[512 + 511], 0x1A);
  EXPECT_EQ(img[1024 + 510], 'b');
  EXPECT_EQ(img[1024 + 511], 0x1A);
  EXPECT_EQ(img[1536], 0x1A);
  EXPECT_EQ(img[1537], 0);
  EXPECT_EQ(std::string(img.begin() + 2048, img.begin() + 2048 + 20),
            std::string("line one\r\nline two\x1A\x1A", 20));
}

TEST_F(MemoTest, Db3RewriteTakesTheNextFreeBlocks) {
  write_all(path(kDb3), db3_file());
  auto memo = open_memo(dir_, kDb3);
  int32_t blk = memo->write_memo(std::string(1000, 'x'), 0);  // two blocks
  int32_t behind = memo->write_memo("behind", 0);
  EXPECT_EQ(blk, 1);
  EXPECT_EQ(behind, 3);
  // Shorter or longer, the text goes to the next free block; the old blocks stay as
  // they were (dBASE III never reuses blocks).
  EXPECT_EQ(memo->write_memo("short now", blk), 4);
  int32_t moved = memo->write_memo(std::string(1500, 'y'), 4);
  EXPECT_EQ(moved, 5);
  EXPECT_EQ(memo->read_memo(moved), std::string(1500, 'y'));
  EXPECT_EQ(memo->read_memo(1), std::string(1000, 'x'));
  memo->release_memo(1);  // nothing to give back
  memo.reset();
  EXPECT_EQ(ByteCodec::get_le32(read_all(path(kDb3)).data()), 8u);
}

TEST_F(MemoTest, Db3ReadStopsAtTheFirstEndMarkOrTheEndOfTheFile) {
  std::vector<uint8_t> img = db3_file();
  img.resize(512);
  std::string with_mark =
      "before\x1A"
      "after";
  img.insert(img.end(), with_mark.begin(), with_mark.end());
  img.resize(1024, 0x1A);
  // Block 2: 70000 bytes with no end mark at all (a writer that stopped short).
  std::string tail = sample_text(70000, 5);
  img.insert(img.end(), tail.begin(), tail.end());
  ByteCodec::put_le32(img.data(), 200);
  write_all(path(kDb3), img);
  auto memo = open_memo(dir_, kDb3);
  EXPECT_EQ(memo->read_memo(1), "before");
  EXPECT_EQ(memo->MOMEMOSIZE(2), 70000);
  EXPECT_EQ(memo->read_memo(2), tail);
}

// Memo lengths around block and read-ahead boundaries, and memos over many blocks, read
// whole, by size and into a buffer one byte short.
TEST_F(MemoTest, ReadsAroundBlockAndReadAheadBoundaries) {
  const size_t sizes[] = {1,    55,   56,    57,    502,   503,   504,    510,   511,  512,
                          4086, 4087, 4088,  4094,  4095,  4096,  4097,   8182,  8190, 8191,
                          8192, 8193, 16376, 16384, 65519, 65520, 131072, 200000};
  for (uint8_t version : {kDb3, kDb4, kFox}) {
    write_all(path(version), empty_file(version));
    auto memo = open_memo(dir_, version);
    std::vector<std::pair<int32_t, std::string>> written;
    for (size_t n : sizes) {
      std::string text = sample_text(n, static_cast<unsigned>(n));
      written.emplace_back(memo->write_memo(text, 0), text);
    }
    std::string into = "left over";
    for (const auto& [blk, text] : written) {
      SCOPED_TRACE(std::to_string(text.size()) + " bytes in version " + std::to_string(version));
      EXPECT_EQ(memo->MOMEMOSIZE(blk), static_cast<int32_t>(text.size()));
      memo->read_memo_into(blk, into);
      EXPECT_EQ(into, text);
      std::string shorter(text.size(), '\0');
      int32_t cb = static_cast<int32_t>(text.size()) - 1;
      if (cb > 0) {
        memo->MOMEMOREAD(shorter.data(), blk, cb);
        EXPECT_EQ(cb, static_cast<int32_t>(text.size()) - 1);
        EXPECT_EQ(shorter.substr(0, static_cast<size_t>(cb)), text.substr(0, text.size() - 1));
      }
    }
  }
}

// A dBASE III memo that runs to the end of the file without an end mark is read up to
// there, also when the file ends at a block boundary or inside the read-ahead.
TEST_F(MemoTest, Db3MemoWithoutEndMarkRunsToTheEndOfTheFile) {
  for (size_t n : {1, 300, 511, 512, 513, 4096, 8192, 9000, 70000}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> img = db3_file();
    img.resize(512);
    std::string text = sample_text(n, static_cast<unsigned>(n) + 3);
    img.insert(img.end(), text.begin(), text.end());
    write_all(path(kDb3), img);
    auto memo = open_memo(dir_, kDb3);
    EXPECT_EQ(memo->MOMEMOSIZE(1), static_cast<int32_t>(n));
    EXPECT_EQ(memo->read_memo(1), text);
  }
}

// A dBASE III memo whose end mark falls on the first byte of a block or of the next
// read-ahead is cut there.
TEST_F(MemoTest, Db3EndMarkOnABoundary) {
  for (size_t n : {0, 512, 4096, 8192, 16384}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> img = db3_file();
    img.resize(512);
    std::string text = sample_text(n, 11);
    img.insert(img.end(), text.begin(), text.end());
    img.push_back(0x1A);
    std::string after = sample_text(600, 12);
    img.insert(img.end(), after.begin(), after.end());
    write_all(path(kDb3), img);
    auto memo = open_memo(dir_, kDb3);
    EXPECT_EQ(memo->MOMEMOSIZE(1), static_cast<int32_t>(n));
    EXPECT_EQ(memo->read_memo(1), text);
  }
}

// ---------------------------------------------------------------- read costs

// Counts the reads and size queries of the disk layer and where the reads start.
struct ReadCounter {
  int reads = 0;
  int sizes = 0;
  off_t lowest = -1;
  void install() {
    auto& sys = Morvane6System::sys_calls();
    sys.pread = [this](int fd, void* b, size_t n, off_t o) -> ssize_t {
      note(o);
      return ::pread(fd, b, n, o);
    };
    sys.preadv = [this](int fd, const struct iovec* parts, int count, off_t o) -> ssize_t {
      note(o);
      return ::preadv(fd, parts, count, o);
    };
    sys.fstat = [this](int fd, struct stat* st) {
      ++sizes;
      return ::fstat(fd, st);
    };
  }
  void note(off_t o) {
    ++reads;
    if (lowest < 0 || o < lowest) lowest = o;
  }
  void reset() {
    reads = sizes = 0;
    lowest = -1;
  }
};

// Memos that end exactly where the first read ends, one byte before and one after, where
// the first read is as long as the read-ahead limit, and past it; read after a one-byte
// memo (a one-block first read) and after a memo three times as long (a long one), into a
// reused text and into a buffer of exactly the memo's size; in a shared file (read as
// asked) and in one open for exclusive use (read ahead while the reads go forward).
TEST_F(MemoTest, MemosEndingAtTheEdgeOfTheFirstReadAreReadWhole) {
  struct Format {
    uint8_t version;
    int64_t block;
    int64_t prefix;
    std::string password;
  };
  const Format formats[] = {
      {kDb3, 512, 0, ""}, {kDb3, 512, 4, "pw"}, {kDb4, 512, 8, ""}, {kFox, 64, 8, ""}};
  for (const auto& f : formats)
    for (bool shared : {true, false}) {
      std::vector<size_t> sizes;
      for (int64_t edge : {f.block - f.prefix, 2 * f.block - f.prefix, 4 * f.block - f.prefix,
                           int64_t{65536}, int64_t{131072}})
        for (int64_t d : {-3, -2, -1, 0, 1, 2})
          if (edge + d > 0) sizes.push_back(static_cast<size_t>(edge + d));
      write_all(path(f.version), empty_file(f.version));
      auto memo = open_memo(dir_, f.version, f.password, shared);
      const std::string one = "1";
      const int32_t tiny = memo->write_memo(one, 0);
      for (size_t n : sizes) {
        SCOPED_TRACE(std::to_string(n) + " bytes in version " + std::to_string(f.version) +
                     (f.password.empty() ? "" : " enciphered") + (shared ? " shared" : ""));
        const std::string text = sample_text(n, static_cast<unsigned>(n) + 17);
        const std::string longer = sample_text(3 * n, static_cast<unsigned>(n) + 18);
        const int32_t blk = memo->write_memo(text, 0);
        const int32_t big = memo->write_memo(longer, 0);
        std::string into = "left over";
        for (int32_t before : {tiny, big, blk}) {
          memo->read_memo_into(before, into);
          memo->read_memo_into(blk, into);
          EXPECT_EQ(into, text);
        }
        std::string exact(n, '\0');
        int32_t cb = static_cast<int32_t>(n);
        memo->MOMEMOREAD(exact.data(), blk, cb);
        EXPECT_EQ(cb, static_cast<int32_t>(n));
        EXPECT_EQ(exact, text);
        EXPECT_EQ(memo->MOMEMOSIZE(blk), static_cast<int32_t>(n));
      }
    }
}

// A memo read takes one read of its blocks when it is no longer than the memo before it
// (or fits the caller's buffer) and never reads the file header or asks the file's size;
// a long one takes few more reads. A file open for exclusive use is read ahead while the
// memos are read in the order they lie in the file.
TEST_F(MemoTest, AMemoReadCostsOneReadOfItsBlocks) {
  for (uint8_t version : {kDb3, kDb4, kFox}) {
    for (bool shared : {true, false}) {
      SCOPED_TRACE(std::to_string(version) + (shared ? " shared" : " exclusive"));
      write_all(path(version), empty_file(version));
      auto memo = open_memo(dir_, version, "", shared);
      std::vector<int32_t> blocks;
      for (int i = 0; i < 20; ++i) blocks.push_back(memo->write_memo(sample_text(300, i), 0));
      const int32_t large = memo->write_memo(sample_text(200000, 7), 0);
      const int64_t block_size = version == kFox ? 64 : 512;
      ReadCounter count;
      count.install();
      std::string text;
      memo->read_memo_into(blocks[0], text);
      EXPECT_EQ(count.reads, 1);
      count.reset();
      for (size_t i = 1; i < blocks.size(); ++i) {
        memo->read_memo_into(blocks[i], text);
        EXPECT_EQ(text, sample_text(300, static_cast<unsigned>(i)));
      }
      EXPECT_EQ(count.reads, shared ? 19 : 1);
      EXPECT_EQ(count.sizes, 0);
      EXPECT_GE(count.lowest, block_size);
      // Into a buffer that holds the memo: one read too (none from the read-ahead).
      count.reset();
      std::string buf(301, '\0');
      int32_t cb = 301;
      memo->MOMEMOREAD(buf.data(), blocks[3], cb);
      EXPECT_EQ(cb, 300);
      EXPECT_EQ(buf.substr(0, 300), sample_text(300, 3));
      EXPECT_EQ(count.reads, shared ? 1 : 0);
      EXPECT_EQ(count.sizes, 0);
      // A memo far longer than the one before: the rest in one more read where the length
      // is stored (after the file's size is checked), in reads of twice the length so far
      // where the end mark must be found.
      count.reset();
      memo->read_memo_into(large, text);
      EXPECT_EQ(text, sample_text(200000, 7));
      EXPECT_LE(count.reads, version == kDb3 ? 10 : 2);
      EXPECT_LE(count.sizes, 1);
      Morvane6System::reset_sys_calls();
    }
  }
}

// What this object writes is read back at once, also where the read-ahead held the
// blocks before (a dBASE IV run given back and taken again, a dBASE III file whose end
// mark the first memo replaces) or ended with the file.
TEST_F(MemoTest, OwnWritesAreReadBackThroughTheReadAhead) {
  for (uint8_t version : {kDb3, kDb4, kFox}) {
    SCOPED_TRACE(version);
    write_all(path(version), empty_file(version));
    auto memo = open_memo(dir_, version);
    if (version == kDb3) {
      EXPECT_EQ(memo->read_memo(1), "");
    }
    std::vector<int32_t> blocks;
    for (int i = 0; i < 6; ++i) blocks.push_back(memo->write_memo(sample_text(200, i), 0));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(memo->read_memo(blocks[i]), sample_text(200, i));
    // Past the end of the file as it was read.
    const int32_t next = memo->write_memo(sample_text(100, 40), 0);
    EXPECT_EQ(memo->read_memo(next), sample_text(100, 40));
    // Inside what was read ahead.
    memo->release_memo(blocks[2]);
    const int32_t again = memo->write_memo(sample_text(150, 41), 0);
    if (version == kDb4) {
      EXPECT_EQ(again, blocks[2]);
    }
    EXPECT_EQ(memo->read_memo(blocks[1]), sample_text(200, 1));
    EXPECT_EQ(memo->read_memo(again), sample_text(150, 41));
    EXPECT_EQ(memo->read_memo(blocks[3]), sample_text(200, 3));
    EXPECT_EQ(memo->read_memo(next), sample_text(100, 40));
  }
}

// Another program appends memos after this one has read: the new blocks are read like
// any other, whether the reader has seen the file's header, its size or neither.
TEST_F(MemoTest, MemosAppendedByAnotherProgramAfterAReadAreRead) {
  for (uint8_t version : {kDb3, kDb4, kFox}) {
    SCOPED_TRACE(version);
    write_all(path(version), empty_file(version));
    auto reader = open_memo(dir_, version, "", true);
    auto writer = open_memo(dir_, version, "", true);
    const int32_t first = writer->write_memo("first", 0);
    std::string text;
    reader->read_memo_into(first, text);
    EXPECT_EQ(text, "first");
    EXPECT_EQ(reader->MOMEMOSIZE(first), 5);
    // The new memos lie past the end of the file as it was at the reader's reads.
    const std::string second = sample_text(700, 2);
    const std::string third = sample_text(90000, 3);
    const int32_t b = writer->write_memo(second, 0);
    const int32_t c = writer->write_memo(third, 0);
    reader->read_memo_into(b, text);
    EXPECT_EQ(text, second);
    EXPECT_EQ(reader->read_memo(c), third);
    EXPECT_EQ(reader->MOMEMOSIZE(c), 90000);
    // And the reader's own next memo goes behind them.
    const int32_t d = reader->write_memo("fourth", 0);
    EXPECT_GT(d, c);
    EXPECT_EQ(writer->read_memo(d), "fourth");
    EXPECT_EQ(writer->read_memo(c), third);
  }
}

// A failed read of a memo's blocks is retried, and reported with its error number when
// it keeps failing.
TEST_F(MemoTest, FailedMemoReadsAreRetriedThenReported) {
  for (uint8_t version : {kDb3, kDb4, kFox}) {
    SCOPED_TRACE(version);
    write_all(path(version), empty_file(version));
    auto memo = open_memo(dir_, version);
    const int32_t blk = memo->write_memo("retried", 0);
    int failures = 2, sleeps = 0;
    auto& sys = Morvane6System::sys_calls();
    sys.sleep = [&](uint32_t) { ++sleeps; };
    sys.pread = [&](int fd, void* b, size_t n, off_t o) -> ssize_t {
      if (failures-- > 0) return errno = EIO, -1;
      return ::pread(fd, b, n, o);
    };
    sys.preadv = [&](int fd, const struct iovec* parts, int count, off_t o) -> ssize_t {
      if (failures-- > 0) return errno = EIO, -1;
      return ::preadv(fd, parts, count, o);
    };
    EXPECT_EQ(memo->read_memo(blk), "retried");
    EXPECT_EQ(sleeps, 2);
    failures = 100;
    const int64_t at = static_cast<int64_t>(blk) * (version == kFox ? 64 : 512);
    EXPECT_EQ(error_of([&] { memo->read_memo(blk); }), "Error " + std::to_string(EIO) +
                                                           " in Read of file " + memo->FILENAME() +
                                                           " at block " + std::to_string(at));
    Morvane6System::reset_sys_calls();
  }
}

TEST_F(MemoTest, Db3NextFreeBlockIsReadAfreshForEveryNewMemo) {
  // Two objects on one shared file, as two programs would have: neither hands out the
  // blocks the other took, and the header is current after each write.
  write_all(path(kDb3), db3_file());
  auto one = open_memo(dir_, kDb3, "", true);
  auto two = open_memo(dir_, kDb3, "", true);
  int32_t a = one->write_memo(std::string(600, 'a'), 0);
  int32_t b = two->write_memo(std::string(100, 'b'), 0);
  int32_t c = one->write_memo("c", 0);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 3);
  EXPECT_EQ(c, 4);
  EXPECT_EQ(ByteCodec::get_le32(read_all(path(kDb3)).data()), 5u);
  EXPECT_EQ(two->read_memo(a), std::string(600, 'a'));
  EXPECT_EQ(one->read_memo(b), std::string(100, 'b'));
  EXPECT_EQ(one->LOCKCOUNT(), 0);
  EXPECT_EQ(two->LOCKCOUNT(), 0);
}

TEST_F(MemoTest, Db3EncipheredMemoCarriesItsLengthInFront) {
  write_all(path(kDb3), db3_file());
  auto memo = open_memo(dir_, kDb3, "secret");
  // 4 + 508 + 2 = 514 bytes: two blocks.
  std::string text = sample_text(508, 3);
  int32_t a = memo->write_memo(text, 0);
  int32_t b = memo->write_memo("next", 0);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 3);
  EXPECT_EQ(memo->MOMEMOSIZE(a), 508);
  EXPECT_EQ(memo->read_memo(a), text);
  memo.reset();
  auto img = read_all(path(kDb3));
  EXPECT_EQ(ByteCodec::get_le32(img.data() + 512), 508u);
  std::vector<uint8_t> plain(508);
  Morvane6Encryption::ENCRYPTION("secret", img.data() + 516, plain.data(), 0, 508);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), text);
  EXPECT_NE(std::memcmp(img.data() + 516, text.data(), 508), 0);
  EXPECT_EQ(img[516 + 508], 0x1A);
}

TEST_F(MemoTest, EncipheredMemosOfTheBlockFormats) {
  for (uint8_t version : {kDb4, kFox}) {
    write_all(path(version), empty_file(version));
    auto memo = open_memo(dir_, version, "pw");
    int32_t blk = memo->write_memo("plain words", 0);
    EXPECT_EQ(memo->read_memo(blk), "plain words");
    memo.reset();
    auto img = read_all(path(version));
    int64_t at = static_cast<int64_t>(blk) * (version == kFox ? 64 : 512) + 8;
    std::string stored(img.begin() + at, img.begin() + at + 11);
    EXPECT_NE(stored, "plain words");
    std::string back(11, ' ');
    Morvane6Encryption::ENCRYPTION("pw", stored.data(), back.data(), 0, 11);
    EXPECT_EQ(back, "plain words");
  }
}

// ---------------------------------------------------------------- dBASE IV

TEST_F(MemoTest, Db4ShortHeaderIsPaddedToOneBlockAtOpen) {
  write_all(path(kDb4), db4_file());
  { auto memo = open_memo(dir_, kDb4); }
  auto img = read_all(path(kDb4));
  ASSERT_EQ(img.size(), 512u);
  auto expect = db4_file();
  expect.resize(512, 0);
  EXPECT_EQ(img, expect);
}

TEST_F(MemoTest, Db4BlockHeaderLayout) {
  write_all(path(kDb4), db4_file());
  auto memo = open_memo(dir_, kDb4);
  int32_t blk = memo->write_memo("abc", 0);
  EXPECT_EQ(blk, 1);
  memo.reset();
  auto img = read_all(path(kDb4));
  ASSERT_EQ(img.size(), 1024u);
  const uint8_t expect[] = {0xFF, 0xFF, 8, 0, 11, 0, 0, 0, 'a', 'b', 'c', 0};
  EXPECT_EQ(std::memcmp(img.data() + 512, expect, sizeof expect), 0);
  EXPECT_EQ(ByteCodec::get_le32(img.data()), 2u);
}

TEST_F(MemoTest, Db4ReleasedRunsAreReusedFirstFitAndSplit) {
  write_all(path(kDb4), db4_file());
  auto memo = open_memo(dir_, kDb4);
  int32_t a = memo->write_memo(std::string(1400, 'a'), 0);  // 1408 bytes: blocks 1-3
  int32_t b = memo->write_memo("b", 0);                     // block 4
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 4);
  // A rewrite goes to the end; the old run joins the chain only when it is released.
  int32_t grown = memo->write_memo(std::string(2000, 'G'), a);
  EXPECT_EQ(grown, 5);
  EXPECT_EQ(memo->read_memo(a), std::string(1400, 'a'));
  EXPECT_EQ(ByteCodec::get_le32(read_all(path(kDb4)).data()), 9u);
  memo->release_memo(a);
  auto img = read_all(path(kDb4));
  EXPECT_EQ(ByteCodec::get_le32(img.data()), 1u);  // chain head: the old run
  EXPECT_EQ(ByteCodec::get_le32(img.data() + 4), 0u);
  EXPECT_EQ(ByteCodec::get_le32(img.data() + 512), 9u);  // its next: the end block
  EXPECT_EQ(ByteCodec::get_le32(img.data() + 516), 3u);  // three blocks long
  // A one-block memo takes the run's first block; the two left stay in the chain.
  int32_t c = memo->write_memo("small", 0);
  EXPECT_EQ(c, 1);
  img = read_all(path(kDb4));
  EXPECT_EQ(ByteCodec::get_le32(img.data()), 2u);
  EXPECT_EQ(ByteCodec::get_le32(img.data() + 1024), 9u);
  EXPECT_EQ(ByteCodec::get_le32(img.data() + 1028), 2u);
  // A memo that fits the remainder exactly takes it and the chain ends at the file end.
  int32_t d = memo->write_memo(std::string(1000, 'd'), 0);
  EXPECT_EQ(d, 2);
  img = read_all(path(kDb4));
  EXPECT_EQ(ByteCodec::get_le32(img.data()), 9u);
  // Nothing was disturbed.
  EXPECT_EQ(memo->read_memo(b), "b");
  EXPECT_EQ(memo->read_memo(grown), std::string(2000, 'G'));
  EXPECT_EQ(memo->read_memo(c), "small");
  EXPECT_EQ(memo->read_memo(d), std::string(1000, 'd'));
  // The file never grew for the reused blocks.
  EXPECT_EQ(img.size(), 9u * 512);
}

TEST_F(MemoTest, Db4LastMemoNotPaddedToAWholeBlockIsNotOverwritten) {
  // Another tool left the last memo short of its block end; the end-of-file block is
  // rounded up, so the next memo goes behind it.
  std::vector<uint8_t> img = db4_file();
  img.resize(512, 0);
  const uint8_t block[] = {0xFF, 0xFF, 8, 0, 13, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
  img.insert(img.end(), block, block + sizeof block);
  ByteCodec::put_le32(img.data(), 2);
  write_all(path(kDb4), img);
  auto memo = open_memo(dir_, kDb4);
  EXPECT_EQ(memo->read_memo(1), "hello");
  EXPECT_EQ(memo->write_memo("next", 0), 2);
  EXPECT_EQ(memo->read_memo(1), "hello");
  EXPECT_EQ(memo->read_memo(2), "next");
}

TEST_F(MemoTest, Db4OtherBlockSizes) {
  for (uint32_t size : {64u, 1024u, 4096u}) {
    SCOPED_TRACE(size);
    write_all(path(kDb4), db4_file(size));
    auto memo = open_memo(dir_, kDb4);
    EXPECT_EQ(memo->BYTESPERBLOK, static_cast<int32_t>(size));
    std::string text = sample_text(5000, size);
    int32_t blk = memo->write_memo(text, 0);
    EXPECT_EQ(blk, 1);
    EXPECT_EQ(memo->read_memo(blk), text);
    EXPECT_EQ(memo->write_memo("x", 0), static_cast<int32_t>(1 + (5008 + size - 1) / size));
  }
}

// ---------------------------------------------------------------- FoxPro

TEST_F(MemoTest, FoxEveryWriteTakesNewBlocks) {
  write_all(path(kFox), fox_file());
  auto memo = open_memo(dir_, kFox);
  int32_t a = memo->write_memo("first", 0);
  EXPECT_EQ(a, 8);
  int32_t again = memo->write_memo("first", a);
  EXPECT_EQ(again, 9);
  int32_t big = memo->write_memo(std::string(100, 'x'), again);  // 108 bytes: two blocks
  EXPECT_EQ(big, 10);
  EXPECT_EQ(memo->write_memo("z", 0), 12);
  memo.reset();
  auto img = read_all(path(kFox));
  EXPECT_EQ(ByteCodec::get_be32(img.data()), 13u);
  const uint8_t head[] = {0, 0, 0, 1, 0, 0, 0, 5, 'f', 'i', 'r', 's', 't'};
  EXPECT_EQ(std::memcmp(img.data() + 8 * 64, head, sizeof head), 0);
}

TEST_F(MemoTest, FoxTypeZeroIsReadAndTypeTwoRefused) {
  std::vector<uint8_t> img = fox_file();
  const uint8_t zero[] = {0, 0, 0, 0, 0, 0, 0, 2, 'o', 'k'};
  img.insert(img.end(), zero, zero + sizeof zero);
  img.resize(9 * 64, 0);
  const uint8_t two[] = {0, 0, 0, 2, 0, 0, 0, 2, 'n', 'o'};
  img.insert(img.end(), two, two + sizeof two);
  img.resize(10 * 64, 0);
  ByteCodec::put_be32(img.data(), 10);
  write_all(path(kFox), img);
  auto memo = open_memo(dir_, kFox);
  EXPECT_EQ(memo->read_memo(8), "ok");
  EXPECT_EQ(error_of([&] { memo->read_memo(9); }), bad_memo_text(*memo));
  // A write never reads the memo it replaces.
  EXPECT_EQ(memo->write_memo("x", 9), 10);
}

// ---------------------------------------------------------------- damaged files

TEST_F(MemoTest, BadBlockSizesAreRefusedAtOpen) {
  struct Case {
    const char* what;
    uint8_t version;
    std::vector<uint8_t> image;
  };
  const Case cases[] = {
      {"dBASE IV block size 0", kDb4, db4_file(0)},
      {"dBASE IV block size 16", kDb4, db4_file(16)},
      {"dBASE IV block size 2 GiB", kDb4, db4_file(0x80000000u)},
      {"dBASE IV header cut short", kDb4, std::vector<uint8_t>(10, 0)},
      {"FoxPro block size 0", kFox, fox_file(0)},
      {"FoxPro empty file", kFox, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_all(path(c.version), c.image);
    std::string name = Morvane6DiskHandler::ZKGETEXPANDEDFILE(path(c.version));
    EXPECT_EQ(error_of([&] { open_memo(dir_, c.version); }),
              Format(Morvane6Constants::ZKERRBADMEMORECORD, name));
    // The failed object left nothing open behind.
    EXPECT_EQ(Morvane6DiskHandler::ZK_LISTOPENFILES().find(name), std::string::npos);
  }
}

TEST_F(MemoTest, LengthsAndBlocksPastTheEndOfTheFileAreRefused) {
  struct Case {
    const char* what;
    uint8_t version;
    std::vector<uint8_t> image;
    int32_t block;
  };
  std::vector<uint8_t> db4_long = db4_file();
  db4_long.resize(512, 0);
  const uint8_t db4_head[] = {0xFF, 0xFF, 8, 0, 0xFF, 0xFF, 0xFF, 0x7F};
  db4_long.insert(db4_long.end(), db4_head, db4_head + 8);
  db4_long.resize(1024, 'x');
  std::vector<uint8_t> db4_tiny = db4_long;
  ByteCodec::put_le32(db4_tiny.data() + 512 + 4, 7);  // shorter than its own header
  std::vector<uint8_t> db4_nomemo = db4_long;
  db4_nomemo[512] = 0;
  std::vector<uint8_t> fox_long = fox_file();
  const uint8_t fox_head[] = {0, 0, 0, 1, 0x7F, 0xFF, 0xFF, 0xF0};
  fox_long.insert(fox_long.end(), fox_head, fox_head + 8);
  fox_long.resize(9 * 64, 'x');
  std::vector<uint8_t> fox_cut = fox_file();
  fox_cut.insert(fox_cut.end(), {0, 0, 0, 1});  // block header cut off by the end
  std::vector<uint8_t> db3_prefix = db3_file();
  db3_prefix.resize(1024, 'x');
  ByteCodec::put_le32(db3_prefix.data() + 512, 0x10000000);
  const Case cases[] = {
      {"dBASE IV length past the end", kDb4, db4_long, 1},
      {"dBASE IV length below its header", kDb4, db4_tiny, 1},
      {"dBASE IV block without a memo", kDb4, db4_nomemo, 1},
      {"dBASE IV block past the end", kDb4, db4_long, 2},
      {"dBASE IV negative block", kDb4, db4_long, -1},
      {"FoxPro length past the end", kFox, fox_long, 8},
      {"FoxPro block header cut off", kFox, fox_cut, 8},
      {"FoxPro block past the end", kFox, fox_long, 100000},
      {"dBASE III block past the end", kDb3, db3_file(), 2},
      {"dBASE III huge block number", kDb3, db3_file(), 0x7FFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_all(path(c.version), c.image);
    auto memo = open_memo(dir_, c.version);
    const std::string bad = bad_memo_text(*memo);
    EXPECT_EQ(error_of([&] { memo->MOMEMOSIZE(c.block); }), bad);
    EXPECT_EQ(error_of([&] { memo->read_memo(c.block); }), bad);
    if (c.version == kDb4 && c.block > 0) {
      EXPECT_EQ(error_of([&] { memo->release_memo(c.block); }), bad);
    }
    EXPECT_EQ(memo->LOCKCOUNT(), 0);
  }
  // An enciphered dBASE III memo whose length prefix reaches past the end.
  write_all(path(kDb3), db3_prefix);
  auto memo = open_memo(dir_, kDb3, "pw");
  EXPECT_EQ(error_of([&] { memo->read_memo(1); }), bad_memo_text(*memo));
}

TEST_F(MemoTest, DamagedNextFreeValuesAreRefused) {
  std::vector<uint8_t> db3_zero = db3_file();
  ByteCodec::put_le32(db3_zero.data(), 0);
  std::vector<uint8_t> db3_huge = db3_file();
  ByteCodec::put_le32(db3_huge.data(), 0xFFFFFFF0u);
  std::vector<uint8_t> fox_into_header = fox_file();
  ByteCodec::put_be32(fox_into_header.data(), 3);
  struct Case {
    const char* what;
    uint8_t version;
    std::vector<uint8_t> image;
  };
  const Case cases[] = {
      {"dBASE III next free block 0", kDb3, db3_zero},
      {"dBASE III next free block past 2 GiB", kDb3, db3_huge},
      {"FoxPro next free block inside the header", kFox, fox_into_header},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_all(path(c.version), c.image);
    auto memo = open_memo(dir_, c.version);
    EXPECT_EQ(error_of([&] { memo->write_memo("text", 0); }), bad_memo_text(*memo));
    memo.reset();
    auto after = read_all(path(c.version));
    after.resize(c.image.size());
    EXPECT_EQ(after, c.image) << "the header was changed";
  }
}

// A chain of freed runs that leads anywhere but to a freed run (a memo still in use, the
// header, past the end of the file, a run walked before) is cut at the last sound run:
// the memo goes to the end of the file, no memo is disturbed, and later writes go on.
TEST_F(MemoTest, Db4DamagedFreeChainIsCutAndTheMemoGoesToTheEnd) {
  struct Run {
    uint32_t at, next, count;
  };
  struct Case {
    const char* what;
    uint32_t blocks;  // the file's length in blocks
    uint32_t head;    // the header's first freed run
    std::vector<Run> runs;
    uint32_t keep;        // the block of a memo in use
    size_t length;        // of the memo written
    uint32_t expect_at;   // where it goes
    uint32_t link_block;  // the block whose link is cut (0: the header)
    uint32_t link;        // and what the link holds afterwards
    uint32_t again_at;    // where a one-block memo goes next
  };
  const Case cases[] = {
      {"chain into a memo in use", 2, 1, {}, 1, 4, 2, 0, 3, 3},
      {"run reaching past the end of the file", 3, 1, {{1, 5, 40}}, 2, 4, 3, 0, 4, 4},
      {"run of no blocks", 3, 1, {{1, 5, 0}}, 2, 4, 3, 0, 4, 4},
      {"chain back to the header", 3, 1, {{1, 0, 1}}, 2, 2000, 3, 1, 7, 1},
      {"header pointing at itself", 2, 0, {}, 1, 4, 2, 0, 3, 3},
      {"chain going round", 4, 1, {{1, 2, 1}, {2, 1, 1}}, 3, 2000, 4, 2, 8, 1},
      {"runs overlapping", 4, 1, {{1, 2, 2}, {2, 9, 1}}, 3, 2000, 4, 1, 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> img = db4_file();
    img.resize(static_cast<size_t>(c.blocks) * 512, 0);
    ByteCodec::put_le32(img.data(), c.head);
    for (const Run& r : c.runs) {
      ByteCodec::put_le32(img.data() + r.at * 512, r.next);
      ByteCodec::put_le32(img.data() + r.at * 512 + 4, r.count);
    }
    const uint8_t kept[] = {0xFF, 0xFF, 8, 0, 12, 0, 0, 0, 'k', 'e', 'e', 'p'};
    std::memcpy(img.data() + c.keep * 512, kept, sizeof kept);
    write_all(path(kDb4), img);
    auto memo = open_memo(dir_, kDb4);
    const std::string text = sample_text(c.length);
    int32_t blk = -1;
    EXPECT_EQ(error_of([&] { blk = memo->write_memo(text, 0); }), "(no error)");
    EXPECT_EQ(blk, static_cast<int32_t>(c.expect_at));
    EXPECT_EQ(ByteCodec::get_le32(read_all(path(kDb4)).data() + c.link_block * 512), c.link);
    // The chain now ends at the end of the file; a sound run in front of the cut is
    // still reused.
    const int32_t next = memo->write_memo("again", 0);
    EXPECT_EQ(next, static_cast<int32_t>(c.again_at));
    EXPECT_EQ(memo->read_memo(c.keep), "keep");
    EXPECT_EQ(memo->read_memo(blk), text);
    EXPECT_EQ(memo->read_memo(next), "again");
  }
}

// A sound run still in front of the damage is reused.
TEST_F(MemoTest, Db4RunsBeforeTheDamageAreStillReused) {
  std::vector<uint8_t> img = db4_file();
  img.resize(3 * 512, 0);
  ByteCodec::put_le32(img.data(), 1);
  ByteCodec::put_le32(img.data() + 512, 2);  // run 1 (one block) -> block 2, a memo
  ByteCodec::put_le32(img.data() + 516, 1);
  const uint8_t kept[] = {0xFF, 0xFF, 8, 0, 12, 0, 0, 0, 'k', 'e', 'e', 'p'};
  std::memcpy(img.data() + 1024, kept, sizeof kept);
  write_all(path(kDb4), img);
  auto memo = open_memo(dir_, kDb4);
  EXPECT_EQ(memo->write_memo("first fit", 0), 1);
  EXPECT_EQ(ByteCodec::get_le32(read_all(path(kDb4)).data()), 2u);
  EXPECT_EQ(memo->write_memo("at the end", 0), 3);
  EXPECT_EQ(ByteCodec::get_le32(read_all(path(kDb4)).data()), 4u);
  EXPECT_EQ(memo->read_memo(1), "first fit");
  EXPECT_EQ(memo->read_memo(2), "keep");
  EXPECT_EQ(memo->read_memo(3), "at the end");
}

TEST_F(MemoTest, Db4ReleaseChecksTheBlockHoldsALiveMemo) {
  write_all(path(kDb4), db4_file());
  auto memo = open_memo(dir_, kDb4);
  int32_t a = memo->write_memo(std::string(600, 'a'), 0);
  memo->write_memo("keep", 0);
  memo->MOMEMOBLOCKRELEASE(a);
  auto once = read_all(path(kDb4));
  // Releasing the same run again would link it to itself.
  EXPECT_EQ(error_of([&] { memo->MOMEMOBLOCKRELEASE(a); }), bad_memo_text(*memo));
  EXPECT_EQ(read_all(path(kDb4)), once);
  EXPECT_EQ(error_of([&] { memo->release_memo(a); }), bad_memo_text(*memo));
}

// ---------------------------------------------------------------- locks

TEST_F(MemoTest, MemoLockOffsetsFollowTheProtocol) {
  struct Case {
    ZKsetLokProtocol protocol;
    int64_t position;
    int64_t length;
  };
  const Case cases[] = {{ZKsetLokProtocol::Default, 0x40000000, 1},
                        {ZKsetLokProtocol::FoxLock, 0x40000000, 1},
                        {ZKsetLokProtocol::ClipLock, 1000000000, 1},
                        {ZKsetLokProtocol::DB4Lock, 0xEFFFFFFE, 2}};
  write_all(path(kDb3), db3_file());
  for (const auto& c : cases) {
    auto memo = open_memo(dir_, kDb3, "", true);
    memo->MOSETLOCKPROTOCOL(c.protocol);
    memo->MOMEMOLOCK();
    EXPECT_EQ(memo->LOCKCOUNT(), 1);
    EXPECT_EQ(memo->LOCKPOSITION(), c.position);
    EXPECT_EQ(memo->LOCKLENGTH(), c.length);
    memo->ZKFORCEUNLOCK();
  }
}

// The memo lock of a program under one protocol keeps out writers under every other:
// the protocols lock the memo file at other bytes, and both would take the same free
// blocks. Two memo objects on one file exclude each other as two programs do. The
// protocols' own bytes are still where they were.
TEST_F(MemoTest, MemoLockExcludesWritersUnderOtherProtocols) {
  using P = ZKsetLokProtocol;
  const std::pair<P, P> pairs[] = {{P::Default, P::ClipLock}, {P::ClipLock, P::Default},
                                   {P::Default, P::DB4Lock},  {P::DB4Lock, P::Default},
                                   {P::ClipLock, P::DB4Lock}, {P::DB4Lock, P::FoxLock}};
  Morvane6System::sys_calls().sleep = [](uint32_t) {};
  for (const auto& [held, other] : pairs) {
    SCOPED_TRACE(std::to_string(static_cast<int>(held)) + " " +
                 std::to_string(static_cast<int>(other)));
    write_all(path(kDb3), db3_file());
    auto holder = open_memo(dir_, kDb3, "", true);
    auto writer = open_memo(dir_, kDb3, "", true);
    holder->MOSETLOCKPROTOCOL(held);
    writer->MOSETLOCKPROTOCOL(other);
    writer->SETZKWRDACCESSMILISECONDS(2);
    writer->SETZKWRDACCESSMSECDELAY(1);
    holder->MOMEMOLOCK();
    EXPECT_TRUE(tabletest::locked_by_other(path(kDb3), Morvane6Memos::kMemoLockByte));
    const auto before = read_all(path(kDb3));
    EXPECT_EQ(error_of([&] { writer->write_memo("text", 0); }),
              Format(Morvane6Constants::ZKERRLOCKFAILED, writer->FILENAME()));
    EXPECT_EQ(read_all(path(kDb3)), before);
    EXPECT_EQ(writer->LOCKCOUNT(), 0);
    holder->ZKFORCEUNLOCK();
    EXPECT_FALSE(tabletest::locked_by_other(path(kDb3), Morvane6Memos::kMemoLockByte));
    EXPECT_EQ(writer->write_memo("text", 0), 1);
    EXPECT_EQ(holder->write_memo("more", 0), 2);  // the blocks after the writer's
  }
}

TEST_F(MemoTest, WriteFailsWhenAnotherHolderHasTheMemoLock) {
  write_all(path(kDb3), db3_file());
  auto holder = open_memo(dir_, kDb3, "", true);
  auto writer = open_memo(dir_, kDb3, "", true);
  holder->MOMEMOLOCK();
  int sleeps = 0;
  Morvane6System::sys_calls().sleep = [&](uint32_t ms) {
    EXPECT_EQ(ms, 50u);
    ++sleeps;
  };
  auto before = read_all(path(kDb3));
  EXPECT_EQ(error_of([&] { writer->write_memo("text", 0); }),
            Format(Morvane6Constants::ZKERRLOCKFAILED, writer->FILENAME()));
  EXPECT_EQ(sleeps, 100);
  EXPECT_EQ(read_all(path(kDb3)), before);
  holder->ZKFORCEUNLOCK();
  EXPECT_EQ(writer->write_memo("text", 0), 1);
  EXPECT_EQ(writer->LOCKCOUNT(), 0);
}

TEST_F(MemoTest, LockIsReleasedWhenAWriteFails) {
  write_all(path(kFox), fox_file());
  auto memo = open_memo(dir_, kFox, "", true);
  int32_t blk = memo->write_memo("x", 0);
  Morvane6System::sys_calls().pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  Morvane6System::sys_calls().sleep = [](uint32_t) {};
  EXPECT_THROW(memo->write_memo("y", blk), EMorvaneError);
  EXPECT_EQ(memo->LOCKCOUNT(), 0);
  Morvane6System::reset_sys_calls();
  // Nobody is kept out afterwards.
  auto other = open_memo(dir_, kFox, "", true);
  other->MOMEMOLOCK();
  other->ZKFORCEUNLOCK();
}

// ---------------------------------------------------------------- names

TEST_F(MemoTest, FileIsFoundWithALowerCaseExtensionToo) {
  struct Case {
    uint8_t version;
    const char* on_disk;
  };
  const Case cases[] = {{kDb3, "T.dbt"}, {kDb4, "T.dbt"}, {kFox, "T.fpt"}};
  for (const auto& c : cases) {
    ScratchDir dir;
    write_all(dir.file(c.on_disk), empty_file(c.version));
    auto memo = open_memo(dir, c.version);
    EXPECT_EQ(memo->FILENAME(), dir.file(c.on_disk));
    EXPECT_EQ(memo->read_memo(memo->write_memo("lower", 0)), "lower");
  }
  // The upper-case name wins when both exist.
  ScratchDir both;
  write_all(both.file("T.DBT"), db3_file());
  write_all(both.file("T.dbt"), db3_file());
  EXPECT_EQ(open_memo(both, kDb3)->FILENAME(), both.file("T.DBT"));
  // The table's name decides the base name; blanks around it are trimmed.
  EXPECT_EQ(Morvane6Memos::memo_file_name("  /x/people.dbf ", kFox), "/x/people.FPT");
  EXPECT_EQ(Morvane6Memos::memo_file_name("/x/people", 0x30), "/x/people.FPT");
  EXPECT_EQ(Morvane6Memos::memo_file_name("/x/people.dbf", kDb4), "/x/people.DBT");
}

TEST_F(MemoTest, MissingFileIsReportedWithTheUpperCaseName) {
  for (uint8_t version : {kDb3, kDb4, kFox}) {
    std::string expect = Format(Morvane6Constants::ZKERRNOSUCHFILE,
                                Morvane6DiskHandler::ZKGETEXPANDEDFILE(path(version)));
    EXPECT_EQ(error_of([&] { open_memo(dir_, version); }), expect);
  }
}

TEST_F(MemoTest, RenameKeepsTheExtensionAndRetitlesDbaseFiles) {
  struct Case {
    uint8_t version;
    const char* on_disk;
    const char* renamed;
    bool titled;
  };
  const Case cases[] = {{kDb3, "T.DBT", "LONGERNAME9.DBT", true},
                        {kDb4, "T.dbt", "LONGERNAME9.dbt", true},
                        {kFox, "T.FPT", "LONGERNAME9.FPT", false}};
  for (const auto& c : cases) {
    ScratchDir dir;
    write_all(dir.file(c.on_disk), empty_file(c.version));
    auto memo = open_memo(dir, c.version);
    int32_t blk = memo->write_memo("kept", 0);
    EXPECT_TRUE(memo->MORENAME(dir.file("LONGERNAME9.DBF")));
    EXPECT_EQ(memo->FILENAME(), dir.file(c.renamed));
    EXPECT_FALSE(std::filesystem::exists(dir.file(c.on_disk)));
    EXPECT_EQ(memo->read_memo(blk), "kept");
    memo.reset();
    auto img = read_all(dir.file(c.renamed));
    if (c.titled) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(img.data() + 8), 9),
                std::string("LONGERNA\0", 9));
      EXPECT_EQ(ByteCodec::get_le32(img.data()), 2u);
    } else {
      EXPECT_EQ(img[8], 0);
    }
  }
}

// ---------------------------------------------------------------- the table's memo object

TEST_F(MemoTest, TableHandsOutTheMemoClassOfItsVersion) {
  struct Case {
    char builder;
    uint8_t version;
    const char* memo_file;
    int32_t first_block;
  };
  const Case cases[] = {{'3', kDb3, "m.dbt", 1}, {'4', kDb4, "m.dbt", 1}, {'F', kFox, "m.fpt", 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.builder);
    ScratchDir dir;
    std::vector<std::string> schema = {"NAME,C,10,0", "NOTES,M,10,0"};
    Morvane6DBF::ZKCREATEDBF2(dir.file("m.dbf"), c.builder, &schema).reset();
    ZKO_dBaseDBF t(dir.file("m.dbf"), "", true, true);
    ASSERT_EQ(t.FILEVERS, c.version);
    t.ZKSETLOCKPROTOCOL(ZKsetLokProtocol::ClipLock);
    t.MEMOOBJECT.reset(t.ZKMEMOOBJECT());
    ASSERT_NE(t.MEMOOBJECT, nullptr);
    EXPECT_EQ(t.ZKMEMOOBJECT(), t.MEMOOBJECT.get());
    EXPECT_EQ(t.MEMOOBJECT->FILENAME(), dir.file(c.memo_file));
    EXPECT_EQ(t.MEMOOBJECT->OWNER, &t);
    EXPECT_EQ(t.MEMOOBJECT->TYPEMEMO, c.version);
    EXPECT_TRUE(t.MEMOOBJECT->ISENCRYPTED);
    EXPECT_EQ(t.MEMOOBJECT->DFLOCKSTYLE, ZKsetLokProtocol::ClipLock);
    // The table's later protocol changes reach the memo object.
    t.ZKSETLOCKPROTOCOL(ZKsetLokProtocol::DB4Lock);
    EXPECT_EQ(t.MEMOOBJECT->DFDIRTYREADMAX, 0xEFFFFFFFu);
    EXPECT_EQ(t.MEMOOBJECT->write_memo("through the table", 0), c.first_block);
    // Renaming the table renames its memo file and keeps the memos readable.
    EXPECT_TRUE(t.ZKRENAME(dir.file("n.dbf")));
    EXPECT_TRUE(std::filesystem::exists(dir.file(std::string("n") + (c.memo_file + 1))));
    EXPECT_EQ(t.MEMOOBJECT->read_memo(c.first_block), "through the table");
    t.CLOSETABLE();
  }
}

TEST_F(MemoTest, TablesWithoutMemosHaveNoMemoObject) {
  std::vector<std::string> schema = {"NAME,C,10,0"};
  Morvane6DBF::ZKCREATEDBF2(dir_.file("plain.dbf"), '3', &schema).reset();
  ZKO_dBaseDBF t(dir_.file("plain.dbf"), "", true, false);
  EXPECT_EQ(t.FILEVERS, 3);
  EXPECT_EQ(t.ZKMEMOOBJECT(), nullptr);
  t.CLOSETABLE();
  // A memo table whose memo file went missing says so.
  std::vector<std::string> with_memo = {"NAME,C,10,0", "NOTES,M,10,0"};
  Morvane6DBF::ZKCREATEDBF2(dir_.file("lost.dbf"), '3', &with_memo).reset();
  std::filesystem::remove(dir_.file("lost.dbt"));
  ZKO_dBaseDBF lost(dir_.file("lost.dbf"), "", true, false);
  EXPECT_EQ(error_of([&] { lost.ZKMEMOOBJECT(); }),
            Format(Morvane6Constants::ZKERRNOSUCHFILE, dir_.file("lost.DBT")));
  lost.CLOSETABLE();
}

// ---------------------------------------------------------------- helpers

TEST(MemoUnit, BigEndianHelpers) {
  uint8_t buf[4];
  Morvane6Memos::MAKELEFT2RIGHTINT(0x01020304u, buf);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[3], 4);
  EXPECT_EQ(Morvane6Memos::MAKELONGINT(buf), 0x01020304u);
}

TEST(MemoUnit, WorkRecordViewsOverlay) {
  ZKRECMEMOHEADER h;
  h.SETDBIV(0xFFFF);
  h.SETSTARTLOC(8);
  h.SETLENMEMO(0x1234);
  EXPECT_EQ(h.NEXTEMTY(), 0x0008FFFFu);
  EXPECT_EQ(h.BLKSEMTY(), 0x1234u);
  EXPECT_EQ(h.FOX20(), 0x0008FFFFu);
  EXPECT_EQ(h.BLKARRAY[4], 0x34);
}

}  // namespace
