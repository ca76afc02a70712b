// The operating-system layer: soundex codes, the wildcard match, positioned I/O with
// injected faults, and the byte-range locks.
#include "tableengine/Morvane6System.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "TableEngineTestSupport.h"
#include "classlib/StdErr.h"

namespace {

using namespace Morvane6System;

// Soundex keeps the first character as written, even a digit, and codes the consonants after it.
// Empty or all-blank input gives an empty code. Surrounding blanks and lower case do not change
// the code, as "  robert " shows. "Pfister" and "Ashcraft" check that adjacent letters with the
// same code, or letters split only by h, count once.
TEST(Morvane6System, Soundex) {
  struct Case {
    const char* name;
    const char* code;
  };
  const Case cases[] = {
      {"Robert", "R163"},  {"Rupert", "R163"},    {"Ellis", "E420"},
      {"Tymczak", "T522"}, {"Pfister", "P236"},   {"B", "B000"},
      {"A", "A000"},       {"1", "1000"},         {"", ""},
      {"   ", ""},         {"  robert ", "R163"}, {"Ashcraft", "A226"},
      {"Lee", "L000"},     {"O'Hara", "O600"},
  };
  for (const auto& c : cases) EXPECT_EQ(ZKSOUNDEX(c.name), c.code) << c.name;
}

// Results are 1-based match positions, with 0 for no match. Without a leading '*' the pattern must
// match at the start, '?' stands for one character, and a trailing '*' needs at least one more
// character. After a leading '*' the rest is looked for anywhere, and "*B?" finds only a literal
// "B?".
TEST(Morvane6System, WildcardMatch) {
  struct Case {
    const char* pat;
    const char* str;
    int32_t want;
  };
  const Case cases[] = {
      {"AB*", "ABC", 1},  {"A?C", "ABCD", 1}, {"*BC", "ABCD", 2}, {"AB*", "AB", 0},
      {"*", "X", 1},      {"", "ABC", 0},     {"AB", "XAB", 0},   {"*B?", "AB?C", 2},
      {"*B?", "ABXC", 0}, {"A?", "AB", 1},    {"ABC", "ABD", 0},  {"*", "", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ZKSTRPOSWILD(c.pat, c.str), c.want) << c.pat << " " << c.str;
}

// Each test gets a fresh file in a scratch directory. TearDown restores the real system calls so a
// hook installed by one test never reaches the next.
class SystemIo : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open(dir_.file("io.bin").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    reset_sys_calls();
    ::close(fd_);
  }
  tabletest::ScratchDir dir_;
  int fd_ = -1;
};

TEST_F(SystemIo, ShortWritesAreCompleted) {
  int calls = 0;
  sys_calls().pwrite = [&](int fd, const void* buf, size_t len, off_t off) {
    ++calls;
    return ::pwrite(fd, buf, len > 3 ? 3 : len, off);  // at most 3 bytes at a time
  };
  // With each pwrite capped at 3 bytes, the 8-byte write needs 3 + 3 + 2, so three calls, and it
  // still reports all 8 bytes written.
  EXPECT_EQ(ZKSYSWRITEFILE(fd_, 2, "ABCDEFGH", 8), 8);
  EXPECT_EQ(calls, 3);
  char back[10] = {};
  // The file now holds 10 bytes: two unwritten bytes before offset 2, then the data.
  EXPECT_EQ(ZKSYSREADFILE(fd_, 0, back, 10), 10 - 0 - 0);
  EXPECT_EQ(std::string(back + 2, 8), "ABCDEFGH");
}

TEST_F(SystemIo, WriteWithoutProgressFails) {
  sys_calls().pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
    errno = 0;
    return 0;
  };
  // A pwrite that returns 0 and leaves errno unset makes no progress, so the write stops with -1
  // and sets EIO instead of retrying.
  EXPECT_EQ(ZKSYSWRITEFILE(fd_, 0, "AB", 2), -1);
  EXPECT_EQ(GETLASTERROR(), EIO);
  // A negative offset is rejected with -2, for reads as well as writes.
  EXPECT_EQ(ZKSYSWRITEFILE(fd_, -1, "AB", 2), -2);
  char c;
  EXPECT_EQ(ZKSYSREADFILE(fd_, -5, &c, 1), -2);
  EXPECT_EQ(ZKSYSREADFILE(fd_, 1000, &c, 1), 0);  // past the end: nothing, no error
}

TEST_F(SystemIo, LocksExcludeAnotherDescription) {
  int other = ::open(dir_.file("io.bin").c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  EXPECT_TRUE(ZKSYSLOCKFILE(fd_, 100, 1));
  EXPECT_TRUE(ZKSYSLOCKFILE(fd_, 100, 1));  // the same description may re-take it
  // other is a second open of the same file within this process, yet its lock on byte 100 still
  // fails while fd_ holds it; byte 101 is free.
  EXPECT_FALSE(ZKSYSLOCKFILE(other, 100, 1));
  EXPECT_TRUE(ZKSYSLOCKFILE(other, 101, 1));
  EXPECT_TRUE(ZKSYSUNLOCKFILE(fd_, 100, 1));
  EXPECT_TRUE(ZKSYSLOCKFILE(other, 100, 1));
  ::close(other);
  // Nothing was written, so the file is still empty; a bad descriptor gives -1.
  EXPECT_EQ(ZKSYSFILESIZE(fd_), 0);
  EXPECT_EQ(ZKSYSFILESIZE(-1), -1);
}

TEST_F(SystemIo, FailedUnlockIsReported) {
  std::string out;
  StdErr::SetSink([&](std::string_view s) { out += s; });
  // The lock call fails with EBADF, so the unlock returns false and prints that errno to the
  // StdErr sink.
  sys_calls().fcntl_lock = [](int, int, void*) {
    errno = EBADF;
    return -1;
  };
  EXPECT_FALSE(ZKSYSUNLOCKFILE(fd_, 0, 1));
  StdErr::SetSink(nullptr);
  EXPECT_EQ(out, "Unlock failed: " + std::to_string(EBADF) + "\n");
}

TEST(Morvane6System, SmallRoutines) {
  char out[8];
  // Only 4 characters are copied, and the result is terminated inside out.
  ZKSYSCHARTOOEM("ABCDEFGHIJ", out, 4);
  EXPECT_STREQ(out, "ABCD");
  ZKSYSOEMTOCHAR("xy", out, 7);
  EXPECT_STREQ(out, "xy");
  EXPECT_EQ(ZKSYSROOTDIRECTORY(), "/usr/");
  EXPECT_EQ(ZKSYSSPAWNANDWAIT("/bin/false", 0), 0);
  EXPECT_EQ(ZKSYSSPAWN("/bin/true", 0), 0);
  EXPECT_NE(ZKSYSSPAWN("/bin/false", 0), 0);
  EXPECT_NE(ZKSYSSPAWN("/no/such/program", 0), 0);
  SETLASTERROR(42);
  EXPECT_EQ(GETLASTERROR(), 42);
}

}  // namespace
