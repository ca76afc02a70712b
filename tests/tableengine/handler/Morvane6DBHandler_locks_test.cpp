// Index locks around record writes (and, under ClipLock, reads), seen from another
// process: while a child holds an index file's lock the handler writes nothing and says
// so; the pauses between lock tries are taken out at the disk seam.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "HandlerTestSupport.h"
#include "tableengine/Morvane6System.h"
#include "tableengine/handler/Morvane6DBHandler.h"
#include "tableengine/index/Morvane6Index.h"

namespace {

using namespace Morvane6Globals;
using handlertest::error_of;
using handlertest::HandlerTest;
using tabletest::HoldingChild;

// A child process that holds a lock on a byte range of a file until released: a write
// lock, or (TO_READ) a read lock through a descriptor open read-only.
class LockHolder : public HoldingChild {
 public:
  LockHolder(const std::string& path, int64_t offset, int64_t length, bool to_read = false)
      : HoldingChild([&](const Report& report) {
          int fd = ::open(path.c_str(), to_read ? O_RDONLY : O_RDWR);
          report(fd >= 0 && (to_read ? Morvane6System::lock_file_to_read(fd, offset, length)
                                     : Morvane6System::ZKSYSLOCKFILE(fd, offset, length)));
        }) {}
};

class IndexLocks : public HandlerTest {
 protected:
  void SetUp() override {
    // Lock tries run without pausing; the count shows they were made.
    Morvane6System::sys_calls().sleep = [this](uint32_t) { ++pauses_; };
  }
  int pauses_ = 0;
};

TEST_F(IndexLocks, RefusedIndexLockWritesAndReadsNothing) {
  struct Case {
    const char* what;
    ZKsetLokProtocol protocol;
    bool reads_locked;
  };
  const Case cases[] = {
      {"Default", ZKsetLokProtocol::Default, false},
      {"DB4Lock", ZKsetLokProtocol::DB4Lock, false},
      {"ClipLock", ZKsetLokProtocol::ClipLock, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = open_six();
    ZKobjIndexFile* ix = add_ndx(*t, "t.ndx", "NAME")->OWNER;
    t->ZKSETLOCKPROTOCOL(c.protocol);
    EXPECT_EQ(ix->DFLOCKSTYLE, c.protocol);
    EXPECT_EQ(t->USEREADLOCKINDEX, c.reads_locked);
    t->ZKGETREC(3);
    const std::string message = "Could not lock indexes for Table " + t->FILENAME();
    const auto table_before = tabletest::read_all(t->FILENAME());
    const auto index_before = tabletest::read_all(ix->DISKFILE->FILENAME());
    {
      LockHolder child(ix->DISKFILE->FILENAME(), ix->index_lock_offset(), ix->index_lock_length());
      ASSERT_TRUE(child.held());
      pauses_ = 0;
      t->ZKFIELDPUTN(1, "REWRITTEN");
      EXPECT_EQ(error_of([&] { t->ZKPUTREC(3); }), message);
      EXPECT_GT(pauses_, 0);
      t->ZKBLANK();
      t->ZKFIELDPUTN(1, "APPENDED");
      EXPECT_EQ(error_of([&] { t->ZKAPPEND(); }), message);
      EXPECT_EQ(t->NUMRECS, 6);
      if (c.reads_locked) {
        EXPECT_EQ(error_of([&] { t->ZKGETREC(TOP_RECORD); }), message);
        EXPECT_EQ(error_of([&] { t->ZKSKIP(1); }), message);
        // A seek that cannot lock is an error, not a miss that moves to the end; the
        // duplicate test says so by its -1.
        t->INDEXMASTER = ix->TAGBYNUMBER(0);
        t->ZKGETREC(0);
        t->FILE_EOF = false;
        EXPECT_EQ(error_of([&] { t->ZKFIND("BROWN"); }), message);
        EXPECT_FALSE(t->ZKVFOUND);
        EXPECT_FALSE(t->FILE_EOF);
        EXPECT_EQ(t->ZKHUNTDUPLICATE("t", "BROWN"), -1);
        t->INDEXMASTER = nullptr;
      } else {
        t->ZKGETREC(TOP_RECORD);
        EXPECT_EQ(t->RECNUMBER, 1);
      }
      // A read of nothing takes no lock.
      EXPECT_EQ(error_of([&] { t->ZKGETREC(0); }), "(no error)");
      EXPECT_EQ(tabletest::read_all(t->FILENAME()), table_before);
      EXPECT_EQ(tabletest::read_all(ix->DISKFILE->FILENAME()), index_before);
      // Nothing stays held after a refusal.
      EXPECT_EQ(ix->DISKFILE->LOCKCOUNT(), 0);
    }
    // Once the child lets go, the same writes go through and release their locks.
    t->ZKGETREC(3);
    t->ZKFIELDPUTN(1, "REWRITTEN");
    t->ZKPUTREC(3);
    t->ZKBLANK();
    t->ZKFIELDPUTN(1, "APPENDED");
    EXPECT_EQ(t->ZKAPPEND(), 7);
    EXPECT_EQ(ix->DISKFILE->LOCKCOUNT(), 0);
    t->ZKGETREC(3);
    EXPECT_EQ(t->ZKFIELDGETN(1), "REWRITTEN ");
    // The tag took both keys.
    t->INDEXMASTER = ix->TAGBYNUMBER(0);
    EXPECT_TRUE(t->ZKFIND("APPENDED"));
    EXPECT_EQ(t->RECNUMBER, 7);
    EXPECT_TRUE(t->ZKFIND("REWRITTEN"));
    EXPECT_EQ(t->RECNUMBER, 3);
    EXPECT_EQ(t->ZKHUNTDUPLICATE("t", "BROWN"), 4);
    t->INDEXMASTER = nullptr;
  }
}

// A table open shared and read-only cannot hold a write lock on its index files: it
// takes read locks, which keep writers out while held and let other readers in. Its
// seeks under ClipLock and its ZKLOCKINDEXES under every protocol so go through at
// once; only a writer's lock makes them wait, and then refuse.
TEST_F(IndexLocks, ReadOnlyTableLocksItsIndexesToRead) {
  const ZKsetLokProtocol protocols[] = {ZKsetLokProtocol::Default, ZKsetLokProtocol::DB4Lock,
                                        ZKsetLokProtocol::ClipLock, ZKsetLokProtocol::FoxLock};
  for (ZKsetLokProtocol protocol : protocols) {
    SCOPED_TRACE(static_cast<int>(protocol));
    auto t = open_six();
    ZKobjIndexFile* ix = add_ndx(*t, "t.ndx", "NAME")->OWNER;
    t->ZKSETLOCKPROTOCOL(protocol);
    ZKO_dBHandler ro(t->FILENAME(), "", false, true);
    ro.ZKSETLOCKPROTOCOL(protocol);
    ASSERT_EQ(ro.ZKINDEX("t.ndx", "T"), 0);
    ZKobjIndexFile* rix = ro.index_slot(1);
    ASSERT_NE(rix, nullptr);
    const std::string index = ix->DISKFILE->FILENAME();
    const int64_t at = rix->index_lock_offset(), length = rix->index_lock_length();
    pauses_ = 0;
    EXPECT_TRUE(ro.ZKFIND("BROWN"));
    EXPECT_EQ(ro.RECNUMBER, 4);
    EXPECT_EQ(pauses_, 0);
    EXPECT_EQ(rix->DISKFILE->LOCKCOUNT(), 0);
    // Held: a writer is kept out, the table's own write refused; a reader shares it.
    t->ZKGETREC(3);
    ASSERT_TRUE(ro.ZKLOCKINDEXES());
    EXPECT_EQ(pauses_, 0);
    {
      LockHolder writer(index, at, length);
      EXPECT_FALSE(writer.held());
      LockHolder reader(index, at, length, true);
      EXPECT_TRUE(reader.held());
    }
    t->ZKFIELDPUTN(1, "REWRITTEN");
    EXPECT_EQ(error_of([&] { t->ZKPUTREC(3); }),
              "Could not lock indexes for Table " + t->FILENAME());
    EXPECT_TRUE(ro.ZKUNLOCKINDEXES());
    EXPECT_EQ(rix->DISKFILE->LOCKCOUNT(), 0);
    t->ZKFIELDPUTN(1, "REWRITTEN");
    t->ZKPUTREC(3);
    EXPECT_TRUE(ro.ZKFIND("REWRITTEN"));
    EXPECT_EQ(ro.RECNUMBER, 3);
    // A writer's lock: the read lock waits for it, then gives up and holds nothing.
    {
      LockHolder writer(index, at, length);
      ASSERT_TRUE(writer.held());
      pauses_ = 0;
      EXPECT_FALSE(ro.ZKLOCKINDEXES());
      EXPECT_GT(pauses_, 0);
      EXPECT_EQ(rix->DISKFILE->LOCKCOUNT(), 0);
    }
    ro.ZKINDEXCLEAR();
  }
}

TEST_F(IndexLocks, WithoutAnOpenIndexWritesGoThrough) {
  auto t = open_six();
  std::string other = dir_.file("t.ndx");
  tabletest::write_all(other, std::vector<uint8_t>(512, 0));
  // The index file lies beside the table but is not open: its lock concerns no one.
  LockHolder child(other, 0x7FFFFFFE, 1);
  ASSERT_TRUE(child.held());
  EXPECT_FALSE(t->ZKWITHINDEX());
  EXPECT_TRUE(t->ZKLOCKINDEXES());
  t->ZKGETREC(4);
  t->ZKFIELDPUTN(1, "CHANGED");
  t->ZKPUTREC(4);
  t->ZKBLANK();
  EXPECT_EQ(t->ZKAPPEND(), 7);
  t->ZKGETREC(4);
  EXPECT_EQ(t->ZKFIELDGETN(1), "CHANGED   ");
}

TEST_F(IndexLocks, RefusalReleasesTheFilesLockedBefore) {
  auto t = open_six();
  ZKobjIndexFile* first = add_bare_index(*t, "a.ndx");
  ZKobjIndexFile* second = add_bare_index(*t, "b.ndx");
  LockHolder child(second->DISKFILE->FILENAME(), second->index_lock_offset(),
                   second->index_lock_length());
  ASSERT_TRUE(child.held());
  EXPECT_FALSE(t->ZKLOCKINDEXES());
  EXPECT_EQ(first->DISKFILE->LOCKCOUNT(), 0);
  EXPECT_EQ(second->DISKFILE->LOCKCOUNT(), 0);
}

}  // namespace
