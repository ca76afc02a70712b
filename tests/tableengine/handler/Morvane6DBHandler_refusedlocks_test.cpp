// Locks that the file system refuses, and the change byte's holds.
// - A lock refused for another cause than a holder's (EINVAL from 4 GiB on, where a file
//   system cannot place the engine's bytes; ENOLCK everywhere, where it keeps no locks)
//   ends the call at once, by the disk seam's clock, in words that name the file and the
//   cause, with the table and its index file as they were and nothing held.
// - The change byte of a shared index file: a change begun inside a read, or a read
//   inside a change, keeps the other hold when it ends.
// - The NTX order read at open, while another program splits pages under it: a page read
//   half changed (the sign moved meanwhile) is read again, never taken for a national
//   order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "HandlerTestSupport.h"
#include "tableengine/Morvane6Globals.h"
#include "tableengine/Morvane6System.h"
#include "tableengine/handler/Morvane6DBHandler.h"
#include "tableengine/index/Morvane6Index.h"

namespace {

using namespace Morvane6Globals;
using handlertest::error_of;
using handlertest::HandlerTest;
using handlertest::Row;

constexpr int64_t kFourGiB = int64_t{1} << 32;

class RefusedLocks : public HandlerTest {};

std::string refused(const std::string& file, const std::string& cause) {
  return "The file system refuses the lock on " + file + ": " + cause;
}

TEST_F(RefusedLocks, EndAtOnceNamingFileAndCauseWithNothingWritten) {
  enum class Step { append, record_lock, rewrite_indexed, append_indexed };
  struct Case {
    const char* what;
    int64_t from;
    int err;
    Step step;
    bool names_index;  // the index file is named, not the table
  };
  const Case cases[] = {
      {"EINVAL from 4 GiB, append", kFourGiB, EINVAL, Step::append, false},
      {"EINVAL from 4 GiB, record lock", kFourGiB, EINVAL, Step::record_lock, false},
      {"EINVAL from 4 GiB, rewrite under an index", kFourGiB, EINVAL, Step::rewrite_indexed, true},
      {"EINVAL from 4 GiB, append under an index", kFourGiB, EINVAL, Step::append_indexed, false},
      {"ENOLCK everywhere, append", 0, ENOLCK, Step::append, false},
      {"ENOLCK everywhere, record lock", 0, ENOLCK, Step::record_lock, false},
      {"ENOLCK everywhere, rewrite under an index", 0, ENOLCK, Step::rewrite_indexed, true},
      {"ENOLCK everywhere, append under an index", 0, ENOLCK, Step::append_indexed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = open_six();
    ZKobjIndexFile* ix = nullptr;
    if (c.step == Step::rewrite_indexed || c.step == Step::append_indexed)
      ix = add_ndx(*t, "t.ndx", "NAME")->OWNER;
    t->ZKGETREC(3);
    const std::string table = t->FILENAME();
    const std::string index = ix ? ix->DISKFILE->FILENAME() : "";
    const auto table_before = tabletest::read_all(table);
    const auto index_before = ix ? tabletest::read_all(index) : std::vector<uint8_t>{};
    int64_t clock_ms = 0;
    tabletest::refuse_locks_from(c.from, c.err, &clock_ms);
    const std::string want = refused(c.names_index ? index : table,
                                     c.err == EINVAL ? "Invalid argument" : "No locks available");
    switch (c.step) {
      case Step::append:
      case Step::append_indexed:
        t->ZKBLANK();
        t->ZKFIELDPUTN(1, "APPENDED");
        EXPECT_EQ(error_of([&] { t->ZKAPPEND(); }), want);
        EXPECT_EQ(t->NUMRECS, 6);
        break;
      case Step::record_lock:
        EXPECT_EQ(error_of([&] { t->ZKRLOCK(); }), want);
        break;
      case Step::rewrite_indexed:
        t->ZKFIELDPUTN(1, "REWRITTEN");
        EXPECT_EQ(error_of([&] { t->ZKPUTREC(3); }), want);
        break;
    }
    EXPECT_LT(clock_ms, 1000);
    Morvane6System::reset_sys_calls();
    EXPECT_EQ(tabletest::read_all(table), table_before);
    if (ix) {
      EXPECT_EQ(tabletest::read_all(index), index_before);
    }
    // Nothing stays held: another descriptor takes every byte the engine locks, below
    // the share byte that every shared open holds to read.
    EXPECT_EQ(t->LOCKCOUNT(), 0);
    if (ix) {
      EXPECT_EQ(ix->DISKFILE->LOCKCOUNT(), 0);
    }
    for (const std::string& file : {table, index}) {
      if (file.empty()) continue;
      const int fd = ::open(file.c_str(), O_RDONLY);
      EXPECT_FALSE(Morvane6System::range_locked_elsewhere(fd, 0, Morvane6LockBytes::kShareByte))
          << file;
      ::close(fd);
    }
    t.reset();
  }
}

// A record lock whose engine byte another holder has, on a file whose release of the
// protocol's byte fails: false with nothing counted as held, never an error.
TEST_F(RefusedLocks, RecordLockRefusedByHolderNeverRaises) {
  auto t = open_six();
  t->ZKGETREC(2);
  auto& calls = Morvane6System::sys_calls();
  auto fcntl_lock = calls.fcntl_lock;
  calls.fcntl_lock = [=](int fd, int cmd, void* request) {
    auto* fl = static_cast<struct flock*>(request);
    if (cmd == F_OFD_SETLK && fl->l_start >= kFourGiB && fl->l_type != F_UNLCK) {
      errno = EAGAIN;
      return -1;
    }
    if (cmd == F_OFD_SETLK && fl->l_type == F_UNLCK && fl->l_start < kFourGiB) {
      fcntl_lock(fd, cmd, request);
      errno = EIO;
      return -1;
    }
    return fcntl_lock(fd, cmd, request);
  };
  bool locked = true;
  EXPECT_EQ(error_of([&] { locked = t->ZKRLOCK(); }), "(no error)");
  EXPECT_FALSE(locked);
  EXPECT_EQ(t->LOCKCOUNT(), 0);
  Morvane6System::reset_sys_calls();
  EXPECT_TRUE(t->ZKRLOCK());
  t->ZKUNLOCK();
}

// Whether another descriptor of FILE could lock the change byte to write, and to read.
struct ChangeByteSeen {
  bool write_free;
  bool read_free;
};
ChangeByteSeen change_byte_seen(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDWR);
  EXPECT_GE(fd, 0);
  ChangeByteSeen seen{};
  seen.write_free = Morvane6System::ZKSYSLOCKFILE(fd, Morvane6LockBytes::kIndexChangeByte, 1);
  if (seen.write_free) Morvane6System::ZKSYSUNLOCKFILE(fd, Morvane6LockBytes::kIndexChangeByte, 1);
  seen.read_free = Morvane6System::lock_file_to_read(fd, Morvane6LockBytes::kIndexChangeByte, 1);
  ::close(fd);
  return seen;
}

class ChangeByte : public HandlerTest {};

TEST_F(ChangeByte, InnerHoldEndingKeepsTheOuterOne) {
  enum class Nesting { change_in_shared_find, change_in_steady_walk, steady_walk_in_change };
  struct Case {
    const char* what;
    Nesting nesting;
    ChangeByteSeen inside;  // while both are held
    ChangeByteSeen after;   // the inner one ended, the outer held
  };
  const Case cases[] = {
      {"a change inside a seek's read",
       Nesting::change_in_shared_find,
       {false, false},
       {false, true}},
      {"a change inside a steady walk",
       Nesting::change_in_steady_walk,
       {false, false},
       {false, true}},
      {"a steady walk inside a change",
       Nesting::steady_walk_in_change,
       {false, false},
       {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = open_six();
    ZKobjIndexFile* ix = add_ndx(*t, "t.ndx", "NAME")->OWNER;
    const std::string file = ix->DISKFILE->FILENAME();
    const auto expect_seen = [&](const ChangeByteSeen& want, const char* when) {
      const ChangeByteSeen seen = change_byte_seen(file);
      EXPECT_EQ(seen.write_free, want.write_free) << when;
      EXPECT_EQ(seen.read_free, want.read_free) << when;
    };
    switch (c.nesting) {
      case Nesting::change_in_shared_find: {
        ASSERT_TRUE(ix->open_shared_find());
        ix->begin_change();
        expect_seen(c.inside, "inside");
        ix->end_change();
        expect_seen(c.after, "after");
        ix->close_shared_find();
        break;
      }
      case Nesting::change_in_steady_walk: {
        {
          auto walk = ix->steady_walk();
          ix->begin_change();
          expect_seen(c.inside, "inside");
          ix->end_change();
          expect_seen(c.after, "after");
        }
        break;
      }
      case Nesting::steady_walk_in_change: {
        ix->begin_change();
        {
          auto walk = ix->steady_walk();
          expect_seen(c.inside, "inside");
        }
        expect_seen(c.after, "after");
        ix->end_change();
        break;
      }
    }
    expect_seen({true, true}, "at the end");
    t.reset();
  }
}

// The NTX file's first leaf page (by offset) that holds at least three keys: the offset
// in the file of its second key's first byte.
int64_t second_key_of_a_leaf(const std::vector<uint8_t>& ntx) {
  constexpr int64_t kPage = 1024;
  for (int64_t at = kPage; at + kPage <= static_cast<int64_t>(ntx.size()); at += kPage) {
    const uint8_t* p = ntx.data() + at;
    const int count = p[0] | (p[1] << 8);
    const int first = p[2] | (p[3] << 8);
    const int second = p[4] | (p[5] << 8);
    if (count < 3 || first + 8 >= kPage || second + 8 >= kPage) continue;
    const uint8_t* s = p + first;
    const uint32_t child = s[0] | (s[1] << 8) | (s[2] << 16) | (uint32_t{s[3]} << 24);
    if (child == 0) return at + second + 8;
  }
  return -1;
}

class NtxOrderRead : public HandlerTest {};

// Another program's change lands between the tree's page reads: a leaf is read as it was
// mid-change (its second key with a byte outside ASCII where its neighbours have a
// letter, as a national order would have it) and the header's counter moves. The tag
// opens and is sought as in byte order.
TEST_F(NtxOrderRead, HalfChangedTreeIsReadAgainNotTakenForNationalOrder) {
  struct Case {
    const char* what;
    int32_t records;
    bool descending;
  };
  const Case cases[] = {
      {"200 records", 200, false},
      {"200 records, descending", 200, true},
      {"3000 records", 3000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Row> rows;
    for (int32_t r = 0; r < c.records; ++r) {
      std::string name = "K" + std::to_string(100000 + r);
      rows.push_back({name, r % 100, false});
    }
    const std::string index = dir_.file("t.ntx");
    ::unlink(index.c_str());
    {
      auto t = open_table(rows);
      ASSERT_EQ(
          t->ZKINDEXTO(index, "T", "NAME", "", ZKsetIndexUnique::Duplicates,
                       c.descending ? ZKsetSortStatus::Descending : ZKsetSortStatus::Ascending),
          0);
    }
    const int64_t key_at = second_key_of_a_leaf(tabletest::read_all(index));
    ASSERT_GT(key_at, 0);
    auto t = std::make_unique<ZKO_dBHandler>(dir_.file("t.dbf"), "", true, true);
    int torn = 0;
    auto& calls = Morvane6System::sys_calls();
    auto pread = calls.pread;
    auto pwrite = calls.pwrite;
    const std::string index_name = index;
    calls.pread = [&, pread, pwrite](int fd, void* buf, size_t len, off_t off) -> ssize_t {
      const ssize_t n = pread(fd, buf, len, off);
      if (torn == 0 && n > 0 && off <= key_at && key_at < off + n) {
        struct stat a, b;
        if (::fstat(fd, &a) == 0 && ::stat(index_name.c_str(), &b) == 0 && a.st_ino == b.st_ino) {
          ++torn;
          static_cast<uint8_t*>(buf)[key_at - off] = 0xC0;
          // The other program's change is done: its counter moved.
          uint8_t counter[2];
          pread(fd, counter, 2, 2);
          const uint16_t next = static_cast<uint16_t>((counter[0] | (counter[1] << 8)) + 1);
          counter[0] = static_cast<uint8_t>(next);
          counter[1] = static_cast<uint8_t>(next >> 8);
          pwrite(fd, counter, 2, 2);
        }
      }
      return n;
    };
    EXPECT_EQ(error_of([&] { t->ZKINDEX(index, "T"); }), "(no error)");
    calls.pread = pread;
    EXPECT_EQ(torn, 1);
    EXPECT_TRUE(t->ZKFIND("K100150"));
    EXPECT_EQ(t->RECNUMBER, 151);
    t.reset();
    Morvane6System::reset_sys_calls();
  }
}

}  // namespace
