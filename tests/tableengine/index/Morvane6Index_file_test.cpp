// The generic index file: the index lock of each protocol as a second process sees it,
// the lock refused by another process, page I/O through the table's cipher, the
// password change, naming, allocation, damaged files and truncation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "../TableEngineTestSupport.h"
#include "IndexTestTree.h"
#include "classlib/ScopeGuard.h"
#include "tableengine/Morvane6Encryption.h"
#include "tableengine/Morvane6System.h"

namespace {

using namespace indextest;
using tabletest::FieldDef;
using tabletest::ScratchDir;

// Whether another process holds a lock on any byte of [off, off + len).
bool locked_at(int fd, off_t off, off_t len) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = off;
  fl.l_len = len;
  if (::fcntl(fd, F_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// Runs BODY in a child process; its exit status (or -1).
int in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child that holds a write lock on [off, off + len) of PATH until released.
class LockHolder {
 public:
  LockHolder(const std::string& path, off_t off, off_t len) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(path.c_str(), O_RDWR);
      struct flock fl = {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = off;
      fl.l_len = len;
      char ok = (fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0) ? 1 : 0;
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = 0;
    held_ = ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
  }
  ~LockHolder() {
    if (pid_ <= 0) return;
    char c = 0;
    (void)!::write(release_, &c, 1);
    ::close(release_);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// Counts the pauses between lock tries instead of sleeping.
class PauseCounter {
 public:
  PauseCounter() {
    Morvane6System::sys_calls().sleep = [this](uint32_t ms) {
      ++count;
      last_ms = ms;
    };
  }
  ~PauseCounter() { Morvane6System::reset_sys_calls(); }
  int count = 0;
  uint32_t last_ms = 0;
};

TEST(IndexFileLocks, EachProtocolLocksItsRegion) {
  ScratchDir dir;
  struct Case {
    ZKsetLokProtocol protocol;
    uint32_t offset;
    uint32_t length;
  };
  const Case cases[] = {{ZKsetLokProtocol::Default, 0x7FFFFFFEu, 1},
                        {ZKsetLokProtocol::DB4Lock, 0xEFFFFFFEu, 2},
                        {ZKsetLokProtocol::ClipLock, 1000000000u, 1},
                        {ZKsetLokProtocol::FoxLock, 0x7FFFFFFEu, 1}};
  for (const Case& c : cases) {
    TestIndexFile file(nullptr, dir.file("lock.tix"), true);
    ASSERT_TRUE(file.DISKFILE);
    file.IXSETLOCKPROTOCOL(c.protocol);
    EXPECT_EQ(file.index_lock_offset(), c.offset);
    EXPECT_EQ(file.index_lock_length(), c.length);
    ASSERT_TRUE(file.INDEXLOCK());
    // Nested in the disk file's lock count.
    ASSERT_TRUE(file.INDEXLOCK());
    EXPECT_EQ(file.DISKFILE->LOCKCOUNT(), 2);
    std::string path = file.DISKFILE->FILENAME();
    int seen = in_child([&] {
      int fd = ::open(path.c_str(), O_RDWR);
      if (fd < 0) return 9;
      int bits = 0;
      if (locked_at(fd, c.offset, c.length)) bits |= 1;
      if (locked_at(fd, c.offset + c.length - 1, 1)) bits |= 2;
      if (!locked_at(fd, c.offset - 1, 1)) bits |= 4;
      if (!locked_at(fd, static_cast<off_t>(c.offset) + c.length, 1)) bits |= 8;
      return bits;
    });
    EXPECT_EQ(seen, 15) << static_cast<int>(c.protocol);
    file.DISKFILE->ZKUNLOCK();
    file.DISKFILE->ZKUNLOCK();
    EXPECT_EQ(in_child([&] {
                int fd = ::open(path.c_str(), O_RDWR);
                return locked_at(fd, c.offset, c.length) ? 1 : 0;
              }),
              0);
  }
}

TEST(IndexFileLocks, ALockHeldElsewhereFailsAfterEveryTry) {
  ScratchDir dir;
  TestIndexFile file(nullptr, dir.file("busy.tix"), true);
  file.IXSETLOCKPROTOCOL(ZKsetLokProtocol::ClipLock);
  LockHolder holder(file.DISKFILE->FILENAME(), 1000000000, 1);
  ASSERT_TRUE(holder.held());
  PauseCounter pauses;
  EXPECT_EQ(message_of([&] { file.INDEXLOCK(); }),
            "Can not Lock file " + file.DISKFILE->FILENAME());
  EXPECT_EQ(pauses.count, 100);
  EXPECT_EQ(pauses.last_ms, 50u);
  EXPECT_EQ(file.DISKFILE->LOCKCOUNT(), 0);
}

TEST(IndexFileLocks, AFileNotSharedLocksNothing) {
  ScratchDir dir;
  { TestIndexFile made(nullptr, dir.file("solo.tix"), true); }
  TestIndexFile file(nullptr, dir.file("solo.tix"), false, false);
  ASSERT_TRUE(file.DISKFILE);
  file.IXSETLOCKPROTOCOL(ZKsetLokProtocol::Default);
  EXPECT_TRUE(file.INDEXLOCK());
  EXPECT_EQ(file.DISKFILE->LOCKCOUNT(), 0);
  ZKobjIndexFile none(nullptr);
  EXPECT_FALSE(none.INDEXLOCK());
}

// A table object serves the cipher's passwords; the file reads nothing else of it.
class CipherTable : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string path = dir_.file("c.dbf");
    tabletest::write_all(path, tabletest::table_image(0x03, {{"NAME", 'C', 8, 0}}, {"A"}));
    table_ = std::make_unique<ZKO_dBaseFld>(path, "", true, false);
  }
  std::vector<uint8_t> enciphered(const std::vector<uint8_t>& plain, const std::string& key) {
    std::vector<uint8_t> out = plain;
    for (size_t off = 0; off < out.size(); off += 512) {
      size_t len = std::min<size_t>(512, out.size() - off);
      Morvane6Encryption::ENCRYPTION(key, out.data() + off, out.data() + off, 1,
                                     static_cast<int64_t>(len));
    }
    return out;
  }
  ScratchDir dir_;
  std::unique_ptr<ZKO_dBaseFld> table_;
};

TEST_F(CipherTable, PagesRoundTripThroughTheCipher) {
  std::vector<uint8_t> image(1200);
  for (size_t k = 0; k < image.size(); ++k) image[k] = static_cast<uint8_t>(k * 7 + 3);
  const std::vector<uint8_t> original = image;
  struct Case {
    bool enciphered;
  };
  for (const Case& c : {Case{false}, Case{true}}) {
    table_->ZKVISENCRYPTED = c.enciphered;
    table_->ZKVPASSWORDIN = table_->ZKVPASSWORDOUT = c.enciphered ? "Secret" : "";
    ZKobjIndexFile file(table_.get());
    file.DISKFILE = file.INDEXFILEOPEN(table_.get(), "pages", ".tix", true, true, true, true);
    ASSERT_TRUE(file.PAGEWRITE(100, image.data(), static_cast<int32_t>(image.size())));
    EXPECT_EQ(image, original);
    file.DISKFILE->ZKFLUSH();
    std::vector<uint8_t> disk = tabletest::read_all(file.DISKFILE->FILENAME());
    ASSERT_EQ(disk.size(), 1300u);
    std::vector<uint8_t> stored(disk.begin() + 100, disk.end());
    if (c.enciphered) {
      EXPECT_NE(stored, original);
      EXPECT_EQ(stored, enciphered(original, "Secret"));
    } else {
      EXPECT_EQ(stored, original);
    }
    std::vector<uint8_t> back(image.size());
    EXPECT_TRUE(file.PAGEREAD(100, back.data(), static_cast<int32_t>(back.size())));
    EXPECT_EQ(back, original);
    // A read past the end is short: reported by the result, the rest zero.
    std::vector<uint8_t> tail(512, 0xEE);
    EXPECT_FALSE(file.PAGEREAD(1000, tail.data(), 512));
    EXPECT_EQ(tail[400], c.enciphered ? tail[400] : 0);
    file.DISKFILE.reset();
  }
}

TEST_F(CipherTable, PasswordChangeTreatsWholeBlocks) {
  struct Case {
    size_t size;
    size_t blocks;
  };
  for (const Case& c : {Case{1536, 3}, Case{1600, 3}, Case{500, 0}}) {
    std::vector<uint8_t> plain(c.size);
    for (size_t k = 0; k < plain.size(); ++k) plain[k] = static_cast<uint8_t>(k % 251);
    std::vector<uint8_t> old_image = enciphered(plain, "Old");
    std::string path = dir_.file("chg.tix");
    tabletest::write_all(path, old_image);
    table_->ZKVPASSWORDIN = "Old";
    table_->ZKVPASSWORDOUT = "New";
    ZKobjIndexFile file(table_.get());
    file.DISKFILE = file.INDEXFILEOPEN(table_.get(), path, ".tix", true, true, false, false);
    ASSERT_TRUE(file.DISKFILE);
    file.IXENCRYPT();
    file.DISKFILE.reset();
    std::vector<uint8_t> now = tabletest::read_all(path);
    ASSERT_EQ(now.size(), c.size);
    std::vector<uint8_t> want = enciphered(plain, "New");
    size_t whole = c.blocks * 512;
    EXPECT_TRUE(std::equal(now.begin(), now.begin() + static_cast<long>(whole), want.begin()))
        << c.size;
    EXPECT_TRUE(std::equal(now.begin() + static_cast<long>(whole), now.end(),
                           old_image.begin() + static_cast<long>(whole)))
        << c.size;
  }
}

TEST(IndexFileNames, OpeningAndNaming) {
  ScratchDir dir;
  std::filesystem::create_directories(dir.file("data"));
  std::string table_path = dir.file("data/people.dbf");
  tabletest::write_all(table_path, tabletest::table_image(0x03, {{"NAME", 'C', 8, 0}}, {}));
  ZKO_dBaseFld table(table_path, "", true, false);
  tabletest::write_all(dir.file("data/cust.ndx"), std::vector<uint8_t>(512, 7));
  tabletest::write_all(dir.file("other.idx"), std::vector<uint8_t>(512, 7));
  struct Case {
    const char* fn;
    bool create;
    bool overwrite;
    std::string want_path;  // empty: no file
    const char* want_name;
    size_t want_size;
  };
  const Case cases[] = {
      {"cust", false, false, dir.file("data/cust.ndx"), "cust.ndx", 512},
      {"  cust  ", false, false, dir.file("data/cust.ndx"), "cust.ndx", 512},
      {"cust.ndx", true, false, dir.file("data/cust.ndx"), "cust.ndx", 512},
      {"missing", false, false, "", "missing.ndx", 0},
      {"fresh", true, false, dir.file("data/fresh.ndx"), "fresh.ndx", 0},
      {"", false, false, "", "", 0},
  };
  for (const Case& c : cases) {
    ZKobjIndexFile file(&table);
    file.DISKFILE = file.INDEXFILEOPEN(&table, c.fn, ".ndx", true, true, c.create, c.overwrite);
    EXPECT_EQ(file.INDEXNAME, c.want_name) << c.fn;
    if (c.want_path.empty()) {
      EXPECT_EQ(file.DISKFILE, nullptr) << c.fn;
      continue;
    }
    ASSERT_TRUE(file.DISKFILE) << c.fn;
    EXPECT_EQ(file.DISKFILE->FILENAME(), c.want_path) << c.fn;
    EXPECT_EQ(file.DISKFILE->ZKFILESIZE(), static_cast<int64_t>(c.want_size)) << c.fn;
  }
  // A name with a directory keeps it; overwrite empties the file.
  ZKobjIndexFile other(&table);
  other.DISKFILE =
      other.INDEXFILEOPEN(&table, dir.file("other.idx"), ".ndx", true, true, true, true);
  ASSERT_TRUE(other.DISKFILE);
  EXPECT_EQ(other.DISKFILE->FILENAME(), dir.file("other.idx"));
  EXPECT_EQ(other.DISKFILE->ZKFILESIZE(), 0);
  EXPECT_TRUE(other.ISFILENAME("/somewhere/OTHER.IDX"));
  EXPECT_FALSE(other.ISFILENAME("other.ndx"));
  // Rename keeps the extension.
  EXPECT_TRUE(other.RENAME(dir.file("renamed")));
  EXPECT_EQ(other.INDEXNAME, "renamed.idx");
  EXPECT_TRUE(std::filesystem::exists(dir.file("renamed.idx")));
  ZKobjIndexFile closed(&table);
  EXPECT_FALSE(closed.RENAME("x"));
}

TEST(IndexFileNames, TagLookups) {
  TestIndexFile file(nullptr, false);
  TestIndexTag* a = file.make_tag("UPPER(NAME)");
  a->TAGNAME = "Names";
  TestIndexTag* b = file.make_tag("UPPER(NAME)", 3, "OK");
  b->TAGNAME = "OKNAMES";
  EXPECT_EQ(file.TAGCOUNT(), 2);
  EXPECT_EQ(file.TAGBYNUMBER(-1), nullptr);
  EXPECT_EQ(file.TAGBYNUMBER(2), nullptr);
  EXPECT_EQ(file.TAGBYNUMBER(1), b);
  EXPECT_EQ(file.TAGBYNAME("NAMES"), a);
  EXPECT_EQ(file.TAGBYNAME("oknames"), b);
  EXPECT_EQ(file.TAGBYNAME("none"), nullptr);
  // Without a table the expressions are not compiled; KEYBYNAME compares the texts.
  EXPECT_EQ(file.KEYBYNAME("upper(name)", false), a);
  b->FOREXPR = "OK";
  a->FOREXPR = "X";
  EXPECT_EQ(file.KEYBYNAME("upper(name)", true), nullptr);
  EXPECT_EQ(message_of([] { Morvane6Index::require_text_fits("tag name", "ELEVENCHARS", 10); }),
            "Argument for tag name must be at most 10 characters");
  EXPECT_EQ(message_of([] { Morvane6Index::require_count_fits("tag count", 48, 47); }),
            "Argument for tag count must be at most 47");
  EXPECT_EQ(message_of([] { Morvane6Index::require_text_fits("tag name", "TENCHARS10", 10); }),
            "(no error)");
  // A record write makes the next allocation start from the end of the file.
  file.NEXTAVAIL = 5;
  EXPECT_FALSE(file.TAGUPDATE(1, false));
  EXPECT_EQ(file.NEXTAVAIL, -1);
}

TEST(IndexFileDisk, AllocationStartsAfterAPartialBlock) {
  ScratchDir dir;
  TestIndexFile file(nullptr, dir.file("alloc.tix"), true);
  file.DISKFILE->ZKWRITE(0, std::vector<uint8_t>(1000, 1).data(), 1000);
  EXPECT_EQ(file.allocation_end(512), 1024);
  EXPECT_EQ(file.allocation_end(1024), 1024);
  file.NEXTAVAIL = -1;
  EXPECT_EQ(file.GETAVAILPAGE(), 2);
}

TEST(IndexFileDisk, ATruncatedFileIsCorrupted) {
  ScratchDir dir;
  std::string path;
  {
    TestIndexFile file(nullptr, dir.file("cut.tix"), true);
    TestIndexTag* t = file.make_tag("", 3);
    for (auto s : {"A", "B", "C", "D", "E", "F", "G"}) {
      ZKobjIndexKeyData k = text_key(s, s[0] - 'A' + 1);
      t->KEYADD(k);
    }
    t->TAGCLOSE();
    path = file.DISKFILE->FILENAME();
    EXPECT_EQ(walk_forward(*t).size(), 7u);
    file.close_tags();
  }
  // Reopened whole, it reads; cut in the middle of a page, the open of the path fails.
  const auto size = std::filesystem::file_size(path);
  {
    TestIndexFile file(nullptr, path, false);
    EXPECT_EQ(walk_forward(*file.reopen_tag()).size(), 7u);
  }
  std::filesystem::resize_file(path, size - 300);
  {
    TestIndexFile file(nullptr, path, false);
    TestIndexTag* t = file.reopen_tag();
    EXPECT_EQ(message_of([&] { walk_forward(*t); }), "Index file " + path + "->T is corrupted");
  }
  // A header cut short fails already when the tag is read.
  std::filesystem::resize_file(path, 100);
  TestIndexFile file(nullptr, path, false);
  EXPECT_EQ(message_of([&] { file.reopen_tag(); }), "Index file " + path + "->T is corrupted");
}

// A file of pages 1 to 8 that hold IMAGE(page), written and closed.
template <typename Image>
void write_eight_pages(const std::string& path, Image image) {
  TestIndexFile made(nullptr, path, true);
  for (int32_t page = 1; page <= 8; ++page)
    ASSERT_TRUE(made.PAGEWRITE(page, image(page).data(), kPageSize));
}

TEST(IndexFileDisk, TheLastFourPagesReadAreServedWithTheirOwnBytes) {
  ScratchDir dir;
  auto image = [](int32_t page) {
    std::vector<uint8_t> bytes(kPageSize);
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(page * 31 + k);
    return bytes;
  };
  write_eight_pages(dir.file("cache.tix"), image);
  // Opened for exclusive use, as the page cache serves only such a file.
  TestIndexFile file(nullptr, dir.file("cache.tix"), false, false);
  ASSERT_FALSE(file.DISKFILE->FILESHARED());
  tabletest::ReadCounter reads(file.DISKFILE->FILEHANDLE());
  // Each read: the page, and whether it comes from the disk. With no budget for held
  // pages, the four pages read from the disk last are kept, the oldest of them giving
  // way to the next one read.
  // The budget is the process's: put back however the test ends. One of a block's bytes
  // holds no block.
  std::optional<Morvane6BlockCache::scoped_budget> budget;
  budget.emplace(Morvane6BlockCache::BLOCKBYTES);
  struct Read {
    int32_t page;
    bool from_disk;
  };
  const Read steps[] = {{1, true},  {2, true}, {3, true},  {4, true},  {1, false}, {4, false},
                        {5, true},  {1, true}, {2, true},  {3, true},  {5, false}, {6, true},
                        {3, false}, {4, true}, {2, false}, {1, true},  {7, true},  {8, true},
                        {8, false}, {2, true}, {6, true},  {7, false}, {5, true},  {5, false}};
  int at = 0;
  for (const Read& r : steps) {
    SCOPED_TRACE("step " + std::to_string(at++) + ", page " + std::to_string(r.page));
    std::vector<uint8_t> got(kPageSize, 0xEE);
    reads.count = 0;
    ASSERT_TRUE(file.PAGEREAD(r.page, got.data(), kPageSize));
    EXPECT_EQ(got, image(r.page));
    EXPECT_EQ(reads.count, r.from_disk ? 1 : 0);
  }
  // With the budget the first read brings its neighbours too (the whole small file), and
  // every page is held with its own bytes.
  budget.reset();
  budget.emplace(Morvane6Globals::BLOCKCACHEBUDGETDEFAULT);
  file.drop_cached_pages();
  for (int pass = 0; pass < 2; ++pass) {
    for (int32_t page = 1; page <= 8; ++page) {
      SCOPED_TRACE("pass " + std::to_string(pass) + ", page " + std::to_string(page));
      std::vector<uint8_t> got(kPageSize, 0xEE);
      reads.count = 0;
      ASSERT_TRUE(file.PAGEREAD(page, got.data(), kPageSize));
      EXPECT_EQ(got, image(page));
      EXPECT_EQ(reads.count, pass == 0 && page == 1 ? 1 : 0);
    }
  }
}

// A page held takes what is written over it in its place; a write that fails halfway
// lets what it touched go, so the next read brings what the file holds (one read, of
// the bytes around it too), and the pages beside it hold their own bytes, the one
// written before its new ones.
TEST(IndexFileDisk, AHeldPageWrittenOverFollowsTheFileAlsoWhenTheWriteFails) {
  // Blocks are held under the default budget, whatever the run's.
  const Morvane6BlockCache::scoped_budget budget(Morvane6Globals::BLOCKCACHEBUDGETDEFAULT);
  ScratchDir dir;
  auto image = [](int32_t page, int32_t round) {
    std::vector<uint8_t> bytes(kPageSize);
    for (size_t k = 0; k < bytes.size(); ++k)
      bytes[k] = static_cast<uint8_t>(page * 31 + round * 7 + k);
    return bytes;
  };
  write_eight_pages(dir.file("held.tix"), [&](int32_t page) { return image(page, 0); });
  TestIndexFile file(nullptr, dir.file("held.tix"), false, false);
  ASSERT_FALSE(file.DISKFILE->FILESHARED());
  file.DISKFILE->SETZKWRDDISKRETRIES(0);
  std::vector<uint8_t> got(kPageSize);
  // Every page held after the first read brought them all.
  for (int32_t page = 1; page <= 8; ++page) ASSERT_TRUE(file.PAGEREAD(page, got.data(), kPageSize));
  const int fd = file.DISKFILE->FILEHANDLE();
  tabletest::ReadCounter reads(fd);
  bool fail_halfway = false;
  auto& calls = Morvane6System::sys_calls();
  auto real_write = calls.pwrite;
  ScopeGuard::on_exit write_back([&]() noexcept { calls.pwrite = real_write; });
  calls.pwrite = [&, real_write](int d, const void* buf, size_t len, off_t off) -> ssize_t {
    if (d != fd || !fail_halfway) return real_write(d, buf, len, off);
    // Half of the page reaches the file, then the disk fails.
    real_write(d, buf, len / 2, off);
    errno = EIO;
    return -1;
  };
  ASSERT_TRUE(file.PAGEWRITE(3, image(3, 1).data(), kPageSize));
  ASSERT_TRUE(file.PAGEREAD(3, got.data(), kPageSize));
  EXPECT_EQ(got, image(3, 1));
  EXPECT_EQ(reads.count, 0);
  fail_halfway = true;
  EXPECT_ANY_THROW(file.PAGEWRITE(5, image(5, 1).data(), kPageSize));
  fail_halfway = false;
  std::vector<uint8_t> on_disk = image(5, 1);
  const std::vector<uint8_t> before = image(5, 0);
  std::copy(before.begin() + kPageSize / 2, before.end(), on_disk.begin() + kPageSize / 2);
  reads.count = 0;
  ASSERT_TRUE(file.PAGEREAD(5, got.data(), kPageSize));
  EXPECT_EQ(got, on_disk);
  EXPECT_EQ(reads.count, 1);
  for (int32_t page : {3, 4, 6}) {
    reads.count = 0;
    ASSERT_TRUE(file.PAGEREAD(page, got.data(), kPageSize));
    EXPECT_EQ(got, image(page, page == 3 ? 1 : 0));
    EXPECT_EQ(reads.count, 0);
  }
}

// Pages added at the end of the file (a split's new pages) are held with the block
// they follow on from; one written past a gap is not, as the gap's bytes are not known.
TEST(IndexFileDisk, PagesAddedAtTheEndOfAHeldBlockAreHeldWithIt) {
  // Blocks are held under the default budget, whatever the run's.
  const Morvane6BlockCache::scoped_budget budget(Morvane6Globals::BLOCKCACHEBUDGETDEFAULT);
  ScratchDir dir;
  auto image = [](int32_t page) {
    return std::vector<uint8_t>(kPageSize, static_cast<uint8_t>(page));
  };
  write_eight_pages(dir.file("grow.tix"), image);
  TestIndexFile file(nullptr, dir.file("grow.tix"), false, false);
  std::vector<uint8_t> got(kPageSize);
  ASSERT_TRUE(file.PAGEREAD(2, got.data(), kPageSize));
  tabletest::ReadCounter reads(file.DISKFILE->FILEHANDLE());
  ASSERT_TRUE(file.PAGEWRITE(9, image(9).data(), kPageSize));
  ASSERT_TRUE(file.PAGEWRITE(11, image(11).data(), kPageSize));
  struct Step {
    int32_t page;
    int reads;
  };
  for (const Step& step : {Step{9, 0}, Step{8, 0}, Step{11, 1}, Step{10, 1}}) {
    SCOPED_TRACE("page " + std::to_string(step.page));
    reads.count = 0;
    ASSERT_TRUE(file.PAGEREAD(step.page, got.data(), kPageSize));
    EXPECT_EQ(got, step.page == 10 ? std::vector<uint8_t>(kPageSize, 0) : image(step.page));
    EXPECT_EQ(reads.count, step.reads);
  }
}

TEST(IndexFileDisk, TruncationNeedsTheWholeFile) {
  ScratchDir dir;
  TestIndexFile file(nullptr, dir.file("zap.tix"), true);
  file.IXSETLOCKPROTOCOL(ZKsetLokProtocol::Default);
  file.DISKFILE->ZKWRITE(0, std::vector<uint8_t>(4096, 1).data(), 4096);
  // A new file is opened shared: the truncation takes the whole-file lock itself.
  ASSERT_TRUE(file.DISKFILE->FILESHARED());
  file.truncate_file(1024);
  EXPECT_EQ(file.DISKFILE->ZKFILESIZE(), 1024);
  EXPECT_EQ(file.DISKFILE->LOCKCOUNT(), 0);
  {
    LockHolder holder(file.DISKFILE->FILENAME(), 0x7FFFFFFE, 1);
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(message_of([&] { file.truncate_file(512); }),
              "Truncate requires full access to file " + file.DISKFILE->FILENAME());
    EXPECT_EQ(file.DISKFILE->ZKFILESIZE(), 1024);
    EXPECT_EQ(file.DISKFILE->LOCKCOUNT(), 0);
  }
  file.truncate_file(512);
  EXPECT_EQ(file.DISKFILE->ZKFILESIZE(), 512);
}

}  // namespace
