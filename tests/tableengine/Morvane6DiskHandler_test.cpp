// The file class: open and create with share modes, reads and writes with retries,
// the lock region with its nesting count, truncate, rename and the open-file list.
#include "tableengine/Morvane6DiskHandler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "TableEngineTestSupport.h"
#include "classlib/Format.h"
#include "classlib/StdErr.h"
#include "tableengine/Morvane6System.h"

namespace {

using Morvane6DiskHandler::FILELIST;
using tabletest::ScratchDir;

class DiskFile : public ::testing::Test {
 protected:
  void TearDown() override { Morvane6System::reset_sys_calls(); }
  std::string make(const std::string& name, const std::string& bytes) {
    std::string path = dir_.file(name);
    tabletest::write_all(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    return path;
  }
  ScratchDir dir_;
};

TEST_F(DiskFile, OpenReadWriteClose) {
  std::string path = make("a.bin", "0123456789");
  ZKO_DiskFile f(path, true, true);
  EXPECT_TRUE(f.FILEEXIST());
  EXPECT_TRUE(f.CLOSED());
  EXPECT_EQ(f.FILEHANDLE(), -1);
  f.ZKRESET();
  EXPECT_FALSE(f.CLOSED());
  EXPECT_GE(FILELIST->INDEXOFITEM(&f), 0);
  char buf[4] = {};
  EXPECT_EQ(f.ZKREAD(3, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "3456");
  EXPECT_EQ(f.FILEPOSITION(), 7);
  EXPECT_EQ(f.ZKREAD(8, buf, 4), 2);    // short at the end
  EXPECT_EQ(f.ZKREAD(100, buf, 4), 0);  // past it: no error
  f.ZKWRITE(10, "AB", 2);
  EXPECT_TRUE(f.HASWRITTEN());
  EXPECT_EQ(f.ZKFILESIZE(), 12);
  f.ZKFLUSH();
  EXPECT_FALSE(f.HASWRITTEN());
  EXPECT_TRUE(f.ZKCLOSEFILE());
  EXPECT_EQ(FILELIST->INDEXOFITEM(&f), -1);
  EXPECT_EQ(f.FILEHANDLE(), -1);
  // A closed file refuses work instead of touching descriptor 0.
  try {
    f.ZKREAD(0, buf, 1);
    FAIL();
  } catch (const EMorvaneError& e) {
    EXPECT_EQ(e.Message(), "Access denied to file " + path);
  }
  EXPECT_THROW(f.ZKWRITE(0, "x", 1), EMorvaneError);
  EXPECT_THROW(f.ZKFILESIZE(), EMorvaneError);
  EXPECT_NO_THROW(f.ZKFLUSH());  // nothing to flush
}

TEST_F(DiskFile, OpenErrors) {
  ZKO_DiskFile missing(dir_.file("none.bin"), true, true);
  try {
    missing.ZKRESET();
    FAIL();
  } catch (const EMorvaneError& e) {
    EXPECT_EQ(e.Message(), "File " + dir_.file("none.bin") + " could not be found");
  }
  std::string path = make("x.bin", "abc");
  ZKO_DiskFile first(path, true, false);
  first.ZKRESET();
  ZKO_DiskFile second(path, true, false);
  try {
    second.ZKRESET();
    FAIL();
  } catch (const EMorvaneError& e) {
    EXPECT_EQ(e.Message(), "Access denied to file " + path);
  }
  EXPECT_TRUE(second.CLOSED());
  ZKO_DiskFile shared(path, false, true);
  EXPECT_THROW(shared.ZKRESET(), EMorvaneError);  // held exclusively
  first.ZKCLOSEFILE();
  shared.ZKRESET();
  ZKO_DiskFile shared2(path, false, true);
  EXPECT_NO_THROW(shared2.ZKRESET());
  EXPECT_THROW(second.ZKRESET(), EMorvaneError);  // others have it open
  ZKO_DiskFile cannot(dir_.file("no/such/dir/f.bin"), true, false);
  try {
    cannot.ZKREWRITE();
    FAIL();
  } catch (const EMorvaneError& e) {
    EXPECT_EQ(e.Message(), "Could not create file " + dir_.file("no/such/dir/f.bin"));
  }
}

TEST_F(DiskFile, RewriteCreatesEmptyAndShared) {
  std::string path = make("r.bin", "old contents");
  ZKO_DiskFile f(path, true, false);
  f.ZKREWRITE();
  EXPECT_TRUE(f.FILESHARED());
  EXPECT_TRUE(f.FILEEXIST());
  EXPECT_EQ(f.ZKFILESIZE(), 0);
  ZKO_DiskFile fresh(dir_.file("new.bin"), true, false);
  EXPECT_FALSE(fresh.FILEEXIST());
  fresh.ZKREWRITE();
  EXPECT_TRUE(fresh.FILEEXIST());
}

TEST_F(DiskFile, ReadAndWriteRetries) {
  std::string path = make("e.bin", "0123456789");
  ZKO_DiskFile f(path, true, true);
  f.ZKRESET();
  int sleeps = 0, reads = 0;
  Morvane6System::sys_calls().sleep = [&](uint32_t ms) {
    EXPECT_EQ(ms, 50u);
    ++sleeps;
  };
  // Two failures, then success: the read goes through.
  Morvane6System::sys_calls().pread = [&](int fd, void* b, size_t n, off_t o) -> ssize_t {
    if (++reads <= 2) {
      errno = EIO;
      return -1;
    }
    return ::pread(fd, b, n, o);
  };
  char buf[2];
  EXPECT_EQ(f.ZKREAD(0, buf, 2), 2);
  EXPECT_EQ(sleeps, 2);
  // Failing for good: one call and three retries, then the error with its number.
  reads = -100;
  sleeps = 0;
  try {
    f.ZKREAD(4, buf, 2);
    FAIL();
  } catch (const EMorvaneError& e) {
    EXPECT_EQ(e.Message(),
              "Error " + std::to_string(EIO) + " in Read of file " + path + " at block 4");
  }
  EXPECT_EQ(sleeps, 3);
  Morvane6System::sys_calls().pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  try {
    f.ZKWRITE(7, "x", 1);
    FAIL();
  } catch (const EMorvaneError& e) {
    EXPECT_EQ(e.Message(),
              "Error " + std::to_string(ENOSPC) + " in Write of file " + path + " at block 7");
  }
  Morvane6System::reset_sys_calls();
  try {
    f.ZKREAD(-1, buf, 1);
    FAIL();
  } catch (const EMorvaneError& e) {
    EXPECT_EQ(e.Message(),
              "Error " + std::to_string(EINVAL) + " in FileSeek of file " + path + " at block -1");
  }
}

using tabletest::locked_by_other;

TEST_F(DiskFile, LockRegionNests) {
  std::string path = make("l.bin", "data");
  ZKO_DiskFile f(path, true, true);
  f.ZKRESET();
  EXPECT_TRUE(f.ZKLOCKRECORD(100, 1));
  EXPECT_TRUE(f.ZKLOCKRECORD(100, 1));
  EXPECT_EQ(f.LOCKCOUNT(), 2);
  EXPECT_TRUE(locked_by_other(path, 100));
  try {
    f.ZKLOCKRECORD(200, 1);
    FAIL();
  } catch (const EMorvaneError& e) {
    EXPECT_EQ(e.Message(), "Another lock active on file " + path);
  }
  EXPECT_FALSE(f.FILEFULLYLOCKED());
  f.ZKUNLOCK();
  EXPECT_TRUE(locked_by_other(path, 100));
  f.ZKUNLOCK();
  EXPECT_FALSE(locked_by_other(path, 100));
  EXPECT_EQ(f.LOCKCOUNT(), 0);
  EXPECT_TRUE(f.ZKUNLOCK());  // nothing held: nothing done
  // A refused lock counts nothing.
  int other = ::open(path.c_str(), O_RDWR);
  ASSERT_TRUE(Morvane6System::ZKSYSLOCKFILE(other, 300, 1));
  EXPECT_FALSE(f.ZKLOCKRECORD(300, 1));
  EXPECT_EQ(f.LOCKCOUNT(), 0);
  ::close(other);
  // The full region, forced open whatever the nesting.
  EXPECT_TRUE(f.ZKLOCKFILE());
  EXPECT_TRUE(f.ZKLOCKFILE());
  EXPECT_TRUE(f.FILEFULLYLOCKED());
  f.ZKTRUNCATE(2);
  EXPECT_EQ(f.ZKFILESIZE(), 2);
  f.ZKFORCEUNLOCK();
  EXPECT_EQ(f.LOCKCOUNT(), 0);
  EXPECT_FALSE(locked_by_other(path, 5));
  try {
    f.ZKTRUNCATE(0);
    FAIL();
  } catch (const EMorvaneError& e) {
    EXPECT_EQ(e.Message(), "Truncate requires full access to file " + path);
  }
  // Closing drops a held region.
  EXPECT_TRUE(f.ZKLOCKRECORD(100, 1));
  f.ZKCLOSEFILE();
  EXPECT_FALSE(locked_by_other(path, 100));
}

TEST_F(DiskFile, NotSharedOnlyCounts) {
  std::string path = make("n.bin", "data");
  ZKO_DiskFile f(path, true, false);
  f.ZKRESET();
  EXPECT_TRUE(f.FILEFULLYLOCKED());
  EXPECT_TRUE(f.ZKLOCKRECORD(100, 1));
  EXPECT_TRUE(f.ZKLOCKRECORD(200, 1));
  EXPECT_EQ(f.LOCKCOUNT(), 2);
  EXPECT_TRUE(f.ZKLOCKFILE());
  EXPECT_EQ(f.LOCKCOUNT(), 2);
  EXPECT_TRUE(f.FILEFULLYLOCKED());
  f.ZKTRUNCATE(1);
  EXPECT_EQ(f.ZKFILESIZE(), 1);
  ZKO_DiskFile ro(dir_.file("ro.bin"), false, false);
  ro.ZKREWRITE();
  ZKO_DiskFile reader(dir_.file("ro.bin"), false, false);
  EXPECT_THROW(reader.ZKTRUNCATE(0), EMorvaneError);
}

TEST_F(DiskFile, RenameAndList) {
  std::string path = make("old.bin", "xyz");
  ZKO_DiskFile f(path, true, true);
  f.ZKRESET();
  ZKO_DiskFile g(make("other.bin", "q"), false, true);
  g.ZKRESET();
  EXPECT_EQ(Morvane6DiskHandler::ZK_LISTOPENFILES(),
            "#" + path + "; " + dir_.file("other.bin") + "#");
  EXPECT_TRUE(f.ZKRENAME(dir_.file("new.bin")));
  EXPECT_EQ(f.FILENAME(), dir_.file("new.bin"));
  EXPECT_FALSE(f.CLOSED());
  char c[3];
  EXPECT_EQ(f.ZKREAD(0, c, 3), 3);
  try {
    f.ZKRENAME(dir_.file("missing/dir/x.bin"));
    FAIL();
  } catch (const EMorvaneError& e) {
    EXPECT_EQ(e.Message(), "Error on Rename of file " + dir_.file("new.bin"));
  }
  // A failed rename changes nothing: the file is open under its name.
  EXPECT_FALSE(f.CLOSED());
  EXPECT_EQ(f.FILENAME(), dir_.file("new.bin"));
  EXPECT_EQ(f.ZKREAD(0, c, 3), 3);
  g.ZKCLOSEFILE();
  f.ZKCLOSEFILE();
  EXPECT_EQ(Morvane6DiskHandler::ZK_LISTOPENFILES(), "##");
}

TEST_F(DiskFile, RenameNeverReplacesAFile) {
  struct Case {
    const char* what;
    bool flag_refused;  // a file system that does not know the no-replace flag
  };
  for (const Case& c : {Case{"no-replace flag", false}, Case{"link and unlink", true}}) {
    SCOPED_TRACE(c.what);
    Morvane6System::reset_sys_calls();
    std::string a = make("a.bin", "table a");
    std::string b = make("b.bin", "table b with data");
    int links = 0;
    if (c.flag_refused) {
      Morvane6System::sys_calls().rename = [](const char*, const char*, unsigned) {
        errno = EINVAL;
        return -1;
      };
      Morvane6System::sys_calls().link = [&](const char* from, const char* to) {
        ++links;
        return ::link(from, to);
      };
    }
    ZKO_DiskFile f(a, true, true);
    f.ZKRESET();
    try {
      f.ZKRENAME(b);
      FAIL();
    } catch (const EMorvaneError& e) {
      EXPECT_EQ(e.Message(), "Error on Rename of file " + a);
    }
    const std::string held = "table b with data";
    EXPECT_EQ(tabletest::read_all(b), std::vector<uint8_t>(held.begin(), held.end()));
    EXPECT_EQ(f.FILENAME(), a);
    EXPECT_FALSE(f.CLOSED());
    // A free name is taken; the old one is gone.
    EXPECT_TRUE(f.ZKRENAME(dir_.file("c.bin")));
    EXPECT_FALSE(std::filesystem::exists(a));
    EXPECT_EQ(tabletest::read_all(dir_.file("c.bin")).size(), 7u);
    EXPECT_EQ(links, c.flag_refused ? 2 : 0);
    f.ZKCLOSEFILE();
    std::filesystem::remove(dir_.file("c.bin"));
  }
}

TEST_F(DiskFile, RenameKeepsTheOpenFileWithItsLocks) {
  std::string path = make("k.bin", "0123456789");
  ZKO_DiskFile f(path, true, true);
  f.ZKRESET();
  int32_t fd = f.FILEHANDLE();
  ASSERT_TRUE(f.ZKLOCKFILE());
  EXPECT_TRUE(f.ZKRENAME(dir_.file("moved.bin")));
  EXPECT_EQ(f.FILEHANDLE(), fd);
  EXPECT_EQ(f.LOCKCOUNT(), 1);
  EXPECT_TRUE(locked_by_other(dir_.file("moved.bin"), 5));
  // The share mode stays as well: no one opens the file exclusively.
  ZKO_DiskFile exclusive(dir_.file("moved.bin"), true, false);
  EXPECT_THROW(exclusive.ZKRESET(), EMorvaneError);
  f.ZKUNLOCK();
  EXPECT_FALSE(locked_by_other(dir_.file("moved.bin"), 5));
}

TEST_F(DiskFile, EveryCallGoesThroughTheSeam) {
  struct Case {
    const char* what;
    std::function<void()> inject;
    std::function<void(ZKO_DiskFile&)> act;
    std::string message;  // with %s for the file name
  };
  std::string path = make("s.bin", "abc");
  auto fail = [] {
    errno = EIO;
    return -1;
  };
  auto& sys = Morvane6System::sys_calls();
  const Case cases[] = {
      {"open", [&] { sys.open = [&](const char*, int, mode_t) { return fail(); }; },
       [](ZKO_DiskFile& f) { f.ZKRESET(); }, "Access denied to file %s"},
      {"flock", [&] { sys.flock = [&](int, int) { return fail(); }; },
       [](ZKO_DiskFile& f) { f.ZKRESET(); }, "Access denied to file %s"},
      {"fstat", [&] { sys.fstat = [&](int, struct stat*) { return fail(); }; },
       [](ZKO_DiskFile& f) {
         f.ZKRESET();
         f.ZKFILESIZE();
       },
       "Error getting FileSize for file %s"},
      {"ftruncate", [&] { sys.ftruncate = [&](int, off_t) { return fail(); }; },
       [](ZKO_DiskFile& f) {
         f.ZKRESET();
         f.ZKTRUNCATE(1);
       },
       "Error in Truncate of file %s"},
      {"rename", [&] { sys.rename = [&](const char*, const char*, unsigned) { return fail(); }; },
       [&](ZKO_DiskFile& f) { f.ZKRENAME(dir_.file("t.bin")); }, "Error on Rename of file %s"},
      {"open of a new file", [&] { sys.open = [&](const char*, int, mode_t) { return fail(); }; },
       [](ZKO_DiskFile& f) { f.ZKREWRITE(); }, "Could not create file %s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Morvane6System::reset_sys_calls();
    c.inject();
    ZKO_DiskFile f(path, true, false);
    try {
      c.act(f);
      ADD_FAILURE() << "no error";
    } catch (const EMorvaneError& e) {
      EXPECT_EQ(e.Message(), Format(c.message.c_str(), path));
    }
  }
  // stat decides whether a file exists, close releases the descriptor.
  Morvane6System::reset_sys_calls();
  sys.stat = [&](const char*, struct stat*) { return fail(); };
  EXPECT_FALSE(ZKO_DiskFile(path, true, false).FILEEXIST());
  Morvane6System::reset_sys_calls();
  int closes = 0;
  sys.close = [&](int fd) {
    ++closes;
    return ::close(fd);
  };
  {
    ZKO_DiskFile f(path, true, false);
    f.ZKRESET();
  }
  EXPECT_EQ(closes, 1);
}

TEST_F(DiskFile, CloseAllReleasesLocks) {
  std::string path = make("c.bin", "abc");
  ZKO_DiskFile f(path, true, true);
  f.ZKRESET();
  f.ZKLOCKRECORD(10, 1);
  f.ZKLOCKRECORD(10, 1);
  Morvane6DiskHandler::ZK_CLOSEALLFILES();
  EXPECT_TRUE(f.CLOSED());
  EXPECT_EQ(f.LOCKCOUNT(), 0);
  EXPECT_FALSE(locked_by_other(path, 10));
  EXPECT_EQ(FILELIST->Count(), 0);
}

// The scratch files a build left beside x.ndx go once their process has ended; those a
// running process may still use, those held open, and links, directories and other
// names stay.
TEST_F(DiskFile, ScratchFilesOfEndedProcessesAreRemovedAndNoOthers) {
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string dead = std::to_string(ended);
  const std::string own = std::to_string(::getpid());
  enum class What { Plain, Held, Link, Directory };
  struct Case {
    std::string name;
    What what;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".x.ndx." + dead + "-1.tmp", What::Plain, true},
      {".x.ndx." + dead + "-2.tmp", What::Held, false},
      {".x.ndx." + dead + "-3.tmp", What::Link, false},
      {".x.ndx." + dead + "-4.tmp", What::Directory, false},
      {".x.ndx." + own + "-1.tmp", What::Plain, false},
      {".x.ndx.1-1.tmp", What::Plain, false},
      {".x.ndx." + dead + ".tmp", What::Plain, false},
      {".x.ndx." + dead + "-1x.tmp", What::Plain, false},
      {".y.ndx." + dead + "-1.tmp", What::Plain, false},
      {"x.ndx." + dead + "-1.tmp", What::Plain, false},
  };
  make("x.ndx", "index");
  const std::string victim = make("victim", "not a scratch file");
  for (const Case& c : cases) {
    if (c.what == What::Link)
      std::filesystem::create_symlink(victim, dir_.file(c.name));
    else if (c.what == What::Directory)
      std::filesystem::create_directory(dir_.file(c.name));
    else
      make(c.name, "scratch");
  }
  // A build whose process id this host does not know (another host, another pid
  // namespace) still holds its scratch file open.
  const std::string held = dir_.file(cases[1].name);
  tabletest::HoldingChild holder([&](const tabletest::HoldingChild::Report& report) {
    ZKO_DiskFile f(held, true, true);
    f.ZKRESET();
    report(true);
  });
  ASSERT_TRUE(holder.held());
  Morvane6DiskHandler::remove_dead_scratch(dir_.file("x.ndx"));
  for (const Case& c : cases) {
    std::error_code ec;
    EXPECT_EQ(std::filesystem::symlink_status(dir_.file(c.name), ec).type() ==
                  std::filesystem::file_type::not_found,
              c.removed)
        << c.name;
  }
  EXPECT_EQ(tabletest::read_all(victim).size(), 18u);
  holder.release();
  // Once the holder has let go, the ended build's file goes too.
  Morvane6DiskHandler::remove_dead_scratch(dir_.file("x.ndx"));
  EXPECT_FALSE(std::filesystem::exists(held));
}

TEST_F(DiskFile, ExpandedNames) {
  struct Case {
    std::string in, want;
  };
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const Case cases[] = {
      {"/a/b/../c.dbf", "/a/c.dbf"},          {"/a/./b//c.dbf", "/a/b/c.dbf"},
      {"x.dbf", std::string(cwd) + "/x.dbf"}, {"C:\\DATA\\X.DBF", "C:\\DATA\\X.DBF"},
      {"\\\\srv\\x", "\\\\srv\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Morvane6DiskHandler::ZKGETEXPANDEDFILE(c.in), c.want);
}

TEST_F(DiskFile, ReadCacheStaysCurrent) {
  std::string path = make("k.bin", std::string(100000, 'a'));
  ZKO_DiskFile f(path, true, false);
  f.ZKRESET();
  f.set_read_cache(true);
  char buf[4];
  EXPECT_EQ(f.ZKREAD(10, buf, 4), 4);
  f.ZKWRITE(11, "XY", 2);
  EXPECT_EQ(f.ZKREAD(10, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "aXYa");
  f.ZKWRITE(100000, "END", 3);  // beyond the cached block
  EXPECT_EQ(f.ZKREAD(99999, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "aEND");
  f.ZKLOCKFILE();
  f.ZKTRUNCATE(50);
  EXPECT_EQ(f.ZKREAD(48, buf, 4), 2);
}

// Every pread of the file: its offset and length.
struct ReadLog {
  ReadLog() {
    Morvane6System::sys_calls().pread = [this](int fd, void* buf, size_t len, off_t off) {
      reads.emplace_back(static_cast<int64_t>(off), static_cast<int64_t>(len));
      return ::pread(fd, buf, len, off);
    };
  }
  int64_t largest() const {
    int64_t most = 0;
    for (const auto& r : reads) most = std::max(most, r.second);
    return most;
  }
  std::vector<std::pair<int64_t, int64_t>> reads;
};

TEST_F(DiskFile, ReadAheadOnlyWhileReadsRunInFileOrder) {
  constexpr int64_t kRec = 33;
  constexpr int64_t kSize = 2000000;
  constexpr int64_t kSpan = Morvane6DiskHandler::kReadSpan;
  // The reads of a file that holds no blocks.
  const Morvane6BlockCache::scoped_budget no_blocks(0);
  std::string bytes(kSize, ' ');
  for (int64_t k = 0; k < kSize; ++k)
    bytes[static_cast<size_t>(k)] = static_cast<char>('a' + k % 23);
  std::string path = make("r.bin", bytes);
  ZKO_DiskFile f(path, false, false);
  f.ZKRESET();
  f.set_read_cache(true);
  char buf[kRec];
  auto read_at = [&](int64_t at) {
    ASSERT_EQ(f.ZKREAD(at, buf, kRec), kRec);
    ASSERT_EQ(std::string(buf, kRec), bytes.substr(static_cast<size_t>(at), kRec));
  };
  {
    SCOPED_TRACE("a read elsewhere reads the aligned span around its bytes");
    ReadLog log;
    const int64_t at = 700001;
    read_at(at);
    ASSERT_EQ(log.reads.size(), 1u);
    EXPECT_EQ(log.reads[0].first, at / kSpan * kSpan);
    EXPECT_EQ(log.reads[0].second, kSpan);
    read_at(at + kRec);  // the span holds it
    EXPECT_EQ(log.reads.size(), 1u);
    read_at(at - 600001);
    read_at(at + 900001);
    EXPECT_EQ(log.reads.size(), 3u);
    EXPECT_EQ(log.largest(), kSpan);
  }
  {
    SCOPED_TRACE("a scan reads in blocks that grow to 256 KiB");
    ReadLog log;
    const int64_t records = 40000;  // 1.3 MB
    for (int64_t k = 0; k < records; ++k) read_at(k * kRec);
    EXPECT_EQ(log.largest(), 262144);
    EXPECT_LE(log.reads.size(), 20u);
  }
  {
    SCOPED_TRACE("a scan backwards too");
    ReadLog log;
    const int64_t last = kSize / kRec - 1;
    for (int64_t k = last; k > last - 40000; --k) read_at(k * kRec);
    EXPECT_EQ(log.largest(), 262144);
    EXPECT_LE(log.reads.size(), 20u);
  }
  {
    SCOPED_TRACE("a read across the end of the file");
    ReadLog log;
    EXPECT_EQ(f.ZKREAD(kSize - 10, buf, kRec), 10);
    EXPECT_EQ(std::string(buf, 10), bytes.substr(kSize - 10));
    EXPECT_EQ(f.ZKREAD(kSize + 100, buf, kRec), 0);
  }
}

// A seek's read holds the block of 64 KiB around it, which serves the reads after it that
// land there without a system call and shows every write through the object; a write
// that fails lets the blocks it touches go, so a read shows what the disk then holds;
// with the budget full the next block is not read, and a truncation lets all of them go.
TEST_F(DiskFile, SeeksHoldTheirBlocksAndShowWhatTheFileHolds) {
  constexpr int64_t kBlock = Morvane6BlockCache::BLOCKBYTES;
  constexpr int64_t kCost = kBlock + Morvane6BlockCache::BLOCKOVERHEAD;
  std::optional<Morvane6BlockCache::scoped_budget> budget;
  budget.emplace(Morvane6Globals::BLOCKCACHEBUDGETDEFAULT);
  constexpr int64_t kSpan = Morvane6DiskHandler::kReadSpan;
  constexpr int64_t kSize = 5 * kBlock + 1000;
  std::string bytes(kSize, ' ');
  for (int64_t k = 0; k < kSize; ++k)
    bytes[static_cast<size_t>(k)] = static_cast<char>('a' + k % 23);
  const std::string path = make("h.bin", bytes);
  ZKO_DiskFile f(path, true, false);
  f.ZKRESET();
  f.set_read_cache(true);
  char buf[33];
  const auto read_at = [&](int64_t at) {
    const int64_t got = f.ZKREAD(at, buf, sizeof buf);
    return std::string(buf, static_cast<size_t>(std::max<int64_t>(got, 0)));
  };
  const auto stored = [&](int64_t at) { return bytes.substr(static_cast<size_t>(at), 33); };
  {
    SCOPED_TRACE("seeks hold their blocks");
    ReadLog log;
    EXPECT_EQ(read_at(kBlock + 5), stored(kBlock + 5));
    EXPECT_EQ(read_at(2 * kBlock - 40), stored(2 * kBlock - 40));
    EXPECT_EQ(read_at(5 * kBlock + 900), stored(5 * kBlock + 900));  // the short last block
    EXPECT_EQ(read_at(kBlock + 3000), stored(kBlock + 3000));
    const std::vector<std::pair<int64_t, int64_t>> blocks = {{kBlock, kBlock},
                                                             {5 * kBlock, kBlock}};
    EXPECT_EQ(log.reads, blocks);
    // Each costs its whole allocation, the short one too.
    EXPECT_EQ(f.held_block_bytes(), 2 * kCost);
    // A read across a block's end is read alone, as its span.
    EXPECT_EQ(read_at(3 * kBlock - 10), stored(3 * kBlock - 10));
    ASSERT_EQ(log.reads.size(), 3u);
    EXPECT_EQ(log.reads[2], std::make_pair(3 * kBlock - kSpan, 2 * kSpan));
  }
  {
    SCOPED_TRACE("writes go into the blocks, appends too");
    ReadLog log;
    f.ZKWRITE(kBlock + 10, "XYZ", 3);
    f.ZKWRITE(kSize, "TAIL", 4);
    EXPECT_EQ(read_at(kBlock + 5), stored(kBlock + 5).replace(5, 3, "XYZ"));
    EXPECT_EQ(read_at(kSize - 29), stored(kSize - 29) + "TAIL");
    EXPECT_TRUE(log.reads.empty());
  }
  {
    SCOPED_TRACE("a failed write lets its block go");
    Morvane6System::sys_calls().sleep = [](uint32_t) {};
    // The first byte reaches the disk, then the disk is full.
    Morvane6System::sys_calls().pwrite = [](int fd, const void* b, size_t n, off_t o) -> ssize_t {
      if (n > 0 && std::string_view(static_cast<const char*>(b), n) == "PQR")
        return ::pwrite(fd, b, 1, o);
      errno = ENOSPC;
      return -1;
    };
    EXPECT_THROW(f.ZKWRITE(kBlock + 10, "PQR", 3), EMorvaneError);
    Morvane6System::reset_sys_calls();
    ReadLog log;
    EXPECT_EQ(read_at(kBlock + 5), stored(kBlock + 5).replace(5, 3, "PYZ"));
    EXPECT_EQ(log.reads.size(), 1u);
  }
  {
    SCOPED_TRACE("with the budget full a seek reads its span");
    budget.reset();
    budget.emplace(Morvane6BlockCache::bytes_held());
    ReadLog log;
    EXPECT_EQ(read_at(3 * kBlock + 7), stored(3 * kBlock + 7));
    ASSERT_EQ(log.reads.size(), 1u);
    EXPECT_EQ(log.reads[0], std::make_pair(3 * kBlock, kSpan));
    budget.reset();
    budget.emplace(Morvane6Globals::BLOCKCACHEBUDGETDEFAULT);
  }
  {
    SCOPED_TRACE("a file smaller than a block holds all of it");
    const std::string small_path = make("s.bin", bytes.substr(0, 10000));
    ZKO_DiskFile small(small_path, false, false);
    small.ZKRESET();
    small.set_read_cache(true);
    ReadLog log;
    for (int64_t at : {7000, 100, 5000, 9000}) {
      ASSERT_EQ(small.ZKREAD(at, buf, sizeof buf), 33);
      EXPECT_EQ(std::string(buf, sizeof buf), stored(at));
    }
    ASSERT_EQ(log.reads.size(), 1u);
    EXPECT_EQ(log.reads[0], std::make_pair(int64_t{0}, kBlock));
    EXPECT_EQ(small.held_block_bytes(), kCost);
  }
  {
    SCOPED_TRACE("a truncation lets every block go");
    ReadLog log;
    f.ZKLOCKFILE();
    f.ZKTRUNCATE(100);
    EXPECT_EQ(f.held_block_bytes(), 0);
    EXPECT_EQ(read_at(kBlock + 5), "");
    EXPECT_EQ(read_at(90), stored(90).substr(0, 10));
  }
}

}  // namespace

namespace {

TEST_F(DiskFile, WriteBehindGathersAndReadsBack) {
  std::string path = make("w.bin", "");
  ZKO_DiskFile f(path, true, false);
  f.ZKRESET();
  f.set_write_behind(true);
  int writes = 0;
  Morvane6System::sys_calls().pwrite = [&](int fd, const void* b, size_t n, off_t o) {
    ++writes;
    return ::pwrite(fd, b, n, o);
  };
  for (int k = 0; k < 100; ++k) f.ZKWRITE(k * 4, "ABC\x1A", 4);  // each overwrites the mark
  EXPECT_EQ(writes, 0);
  char buf[8];
  EXPECT_EQ(f.ZKREAD(396, buf, 4), 4);  // a read sees what was written
  EXPECT_EQ(std::string(buf, 4), "ABC\x1A");
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(f.ZKFILESIZE(), 400);
  f.ZKWRITE(0, "Z", 1);
  f.ZKWRITE(1000, "Y", 1);  // not contiguous: the first piece goes out
  EXPECT_EQ(writes, 2);
  // A failure of the gathered bytes raises from the call that writes them.
  Morvane6System::sys_calls().sleep = [](uint32_t) {};
  Morvane6System::sys_calls().pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  try {
    f.ZKFLUSH();
    FAIL();
  } catch (const EMorvaneError& e) {
    EXPECT_EQ(e.Message(),
              "Error " + std::to_string(EIO) + " in Write of file " + path + " at block 1000");
  }
  // Closing cannot lose them either: it raises and the file stays open.
  EXPECT_THROW(f.ZKCLOSEFILE(), EMorvaneError);
  EXPECT_FALSE(f.CLOSED());
  // Once writes succeed again the bytes still pending reach the file.
  Morvane6System::reset_sys_calls();
  f.ZKFLUSH();
  EXPECT_EQ(writes, 2);
  f.ZKCLOSEFILE();
  auto img = tabletest::read_all(path);
  ASSERT_EQ(img.size(), 1001u);
  EXPECT_EQ(img[1000], 'Y');
  EXPECT_EQ(img[0], 'Z');
}

// Everything that changes the file behind its blocks' back lets them go, and what is read
// next comes from the file as it now is.
TEST_F(DiskFile, BlocksGoWithACloseATruncationAndANewDescriptor) {
  constexpr int64_t kBlock = Morvane6BlockCache::BLOCKBYTES;
  const Morvane6BlockCache::scoped_budget budget(Morvane6Globals::BLOCKCACHEBUDGETDEFAULT);
  struct Case {
    const char* what;
    // Does it to F; the bytes F's file holds after, at 10 (none to read: F is closed).
    std::string (*change)(ZKO_DiskFile& f, const std::string& path);
  };
  const Case cases[] = {
      {"close",
       [](ZKO_DiskFile& f, const std::string&) {
         f.ZKCLOSEFILE();
         return std::string();
       }},
      {"close and open again",
       [](ZKO_DiskFile& f, const std::string& path) {
         f.ZKCLOSEFILE();
         tabletest::write_all(path, std::vector<uint8_t>(2 * kBlock, 'c'));
         f.ZKRESET();
         f.set_read_cache(true);
         return std::string(4, 'c');
       }},
      {"truncate",
       [](ZKO_DiskFile& f, const std::string&) {
         f.ZKLOCKFILE();
         f.ZKTRUNCATE(12);
         return std::string("ab");
       }},
      {"a new descriptor",
       [](ZKO_DiskFile& f, const std::string& path) {
         auto fresh = Morvane6DiskHandler::create_beside(path);
         fresh->ZKWRITE(0, std::string(100, 'n').data(), 100);
         f.replace_with(*fresh);
         return std::string(4, 'n');
       }},
      {"the read cache switched off and on",
       [](ZKO_DiskFile& f, const std::string& path) {
         tabletest::write_all(path, std::vector<uint8_t>(2 * kBlock, 'o'));
         f.set_read_cache(false);
         f.set_read_cache(true);
         return std::string(4, 'o');
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes(2 * kBlock, ' ');
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>('a' + k % 2);
    const std::string path = make("g.bin", bytes);
    const int64_t before = Morvane6BlockCache::bytes_held();
    ZKO_DiskFile f(path, true, false);
    f.ZKRESET();
    f.set_read_cache(true);
    char buf[4];
    ASSERT_EQ(f.ZKREAD(kBlock + 10, buf, 4), 4);
    ASSERT_EQ(f.ZKREAD(10, buf, 4), 4);
    ASSERT_EQ(f.held_block_bytes(), 2 * (kBlock + Morvane6BlockCache::BLOCKOVERHEAD));
    const std::string want = c.change(f, path);
    EXPECT_EQ(f.held_block_bytes(), 0);
    EXPECT_EQ(Morvane6BlockCache::bytes_held(), before);
    if (want.empty()) continue;
    std::string got(4, '\0');
    got.resize(static_cast<size_t>(f.ZKREAD(10, got.data(), 4)));
    EXPECT_EQ(got, want);
  }
}

TEST_F(DiskFile, WriteBehindKeepsBytesAWriteFailedFor) {
  // Full disk on the first try: the gathered records stay pending and are written by
  // the next flush, in full, before anything written after them.
  std::string path = make("f.bin", "");
  ZKO_DiskFile f(path, true, false);
  f.ZKRESET();
  f.set_write_behind(true);
  for (int k = 0; k < 5; ++k) f.ZKWRITE(k * 10, "record...\x1A", 10);
  bool disk_full = true;
  Morvane6System::sys_calls().sleep = [](uint32_t) {};
  Morvane6System::sys_calls().pwrite = [&](int fd, const void* b, size_t n, off_t o) -> ssize_t {
    if (disk_full) {
      errno = ENOSPC;
      return -1;
    }
    return ::pwrite(fd, b, n, o);
  };
  EXPECT_THROW(f.ZKFLUSH(), EMorvaneError);
  EXPECT_THROW(f.ZKWRITE(500, "elsewhere", 9), EMorvaneError);  // not taken: it raised
  disk_full = false;
  f.ZKFLUSH();
  f.ZKWRITE(50, "record 6.\x1A", 10);
  f.ZKCLOSEFILE();
  auto img = tabletest::read_all(path);
  ASSERT_EQ(img.size(), 60u);
  for (int k = 0; k < 5; ++k)
    EXPECT_EQ(std::string(img.begin() + k * 10, img.begin() + k * 10 + 9), "record...");
  EXPECT_EQ(std::string(img.begin() + 50, img.begin() + 58), "record 6");
}

TEST_F(DiskFile, DestructorReportsBytesItCouldNotWrite) {
  std::string path = make("d.bin", "");
  std::string err;
  StdErr::SetSink([&](std::string_view t) { err += t; });
  {
    ZKO_DiskFile f(path, true, false);
    f.ZKRESET();
    f.set_write_behind(true);
    f.ZKWRITE(0, "lost", 4);
    Morvane6System::sys_calls().sleep = [](uint32_t) {};
    Morvane6System::sys_calls().pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
      errno = EIO;
      return -1;
    };
  }
  StdErr::SetSink(nullptr);
  EXPECT_EQ(err, "Error closing file " + path + ": Error " + std::to_string(EIO) +
                     " in Write of file " + path + " at block 0\n");
}

// A name is found in its folder whatever the case of its letters, the exact name first;
// several files that differ only in case are refused with their names, and a name with
// no such file comes back as given.
TEST_F(DiskFile, NamesAreFoundInAnyLetterCase) {
  struct Case {
    const char* what;
    const char* files;  // names apart by blanks, "name/" for a folder
    const char* asked;
    const char* expected;  // the name found, or the error, the scratch folder as <DIR>
  };
  const Case cases[] = {
      {"exact", "cust.fpt CUST.FPT", "cust.fpt", "<DIR>/cust.fpt"},
      {"upper case on the disk", "CUSTOMER.FPT other.fpt", "customer.FPT", "<DIR>/CUSTOMER.FPT"},
      {"mixed case on the disk", "Customer.Fpt", "CUSTOMER.fpt", "<DIR>/Customer.Fpt"},
      {"two files", "CUST.NTX cust.NTX", "cust.ntx",
       "File <DIR>/cust.ntx could be any of CUST.NTX and cust.NTX: their names differ only "
       "in case"},
      {"three files", "cust.DBF Cust.dbf CUST.DBF", "cust.dbf",
       "File <DIR>/cust.dbf could be any of CUST.DBF, Cust.dbf and cust.DBF: their names "
       "differ only in case"},
      {"none", "custs.fpt cust.fp", "cust.fpt", "<DIR>/cust.fpt"},
      {"a folder of that name is no file", "CUST.FPT/", "cust.fpt", "<DIR>/cust.fpt"},
      {"a folder beside the file", "CUST.FPT/ Cust.fpt", "cust.fpt", "<DIR>/Cust.fpt"},
      {"letters above ASCII keep their case", "\xC7ODE.FPT", "\xE7ode.fpt", "<DIR>/\xE7ode.fpt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    std::istringstream names(c.files);
    for (std::string f; names >> f;) {
      if (f.back() == '/')
        std::filesystem::create_directory(dir.file(f.substr(0, f.size() - 1)));
      else
        tabletest::write_all(dir.file(f), {1, 2, 3});
    }
    std::string got;
    try {
      got = Morvane6DiskHandler::find_file_any_case(dir.file(c.asked));
    } catch (const EMorvaneError& e) {
      got = e.Message();
    }
    for (size_t at; (at = got.find(dir.path())) != std::string::npos;)
      got.replace(at, dir.path().size(), "<DIR>");
    EXPECT_EQ(got, c.expected);
  }
}

// The folder is read only when the name is not there as written, and a folder that
// cannot be read leaves the name as given.
TEST_F(DiskFile, OnlyAMissingNameReadsItsFolder) {
  make("CUST.FPT", "x");
  int listings = 0;
  bool refuse = false;
  auto& calls = Morvane6System::sys_calls();
  auto original = calls.list_names;
  calls.list_names = [&](const char* d, std::vector<std::string>& names) {
    ++listings;
    if (refuse) {
      errno = EACCES;
      return -1;
    }
    return original(d, names);
  };
  EXPECT_EQ(Morvane6DiskHandler::find_file_any_case(dir_.file("CUST.FPT")), dir_.file("CUST.FPT"));
  EXPECT_EQ(listings, 0);
  EXPECT_EQ(Morvane6DiskHandler::find_file_any_case(dir_.file("cust.fpt")), dir_.file("CUST.FPT"));
  EXPECT_EQ(listings, 1);
  refuse = true;
  EXPECT_EQ(Morvane6DiskHandler::find_file_any_case(dir_.file("cust.fpt")), dir_.file("cust.fpt"));
  EXPECT_EQ(listings, 2);
}

}  // namespace

// A refused try for sole use keeps the object's share whatever the system does around
// it: another holder that comes later is refused as long as the object has the file
// open, and so is an open while the object has the file to itself.
TEST(DiskFileSoleUse, ARefusedTryKeepsTheShare) {
  struct Case {
    const char* what;
    bool shared_flock_refused;  // every shared flock after the first opens fails
  };
  const Case cases[] = {{"as the system does", false}, {"shared flocks refused", true}};
  tabletest::ScratchDir dir;
  const std::string path = dir.file("s.bin");
  tabletest::write_all(path, std::vector<uint8_t>(64, 1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Morvane6System::reset_sys_calls();
    ZKO_DiskFile a(path, true, true);
    a.ZKRESET();
    {
      ZKO_DiskFile b(path, true, true);
      b.ZKRESET();
      auto& sys = Morvane6System::sys_calls();
      if (c.shared_flock_refused)
        sys.flock = [flock = sys.flock](int fd, int op) {
          if (op & LOCK_SH) {
            errno = ENOLCK;
            return -1;
          }
          return flock(fd, op);
        };
      EXPECT_FALSE(a.take_sole_use());
      Morvane6System::reset_sys_calls();
    }
    ZKO_DiskFile later(path, true, true);
    later.ZKRESET();
    EXPECT_FALSE(later.take_sole_use());
    later.ZKCLOSEFILE();
    EXPECT_TRUE(a.take_sole_use());
    ZKO_DiskFile refused(path, true, true);
    EXPECT_EQ(tabletest::message_of([&] { refused.ZKRESET(); }), "Access denied to file " + path);
    EXPECT_TRUE(a.end_sole_use());
    refused.ZKRESET();
    EXPECT_FALSE(a.take_sole_use());
  }
}
