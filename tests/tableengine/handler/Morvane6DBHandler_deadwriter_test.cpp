// A reader and a writer in two processes have a table open shared with one index file.
// The writer is killed (SIGKILL) before the Kth write to the index file of an append
// whose key splits a leaf, for every K of that append's writes, through each index
// format, under ClipLock, under Default without read locks and under Default with them.
// The reader opened its files and sought every key before the writer began; afterwards,
// still open, it seeks every key committed before the killed append: each is found on
// its record or the seek raises "Index file %s is corrupted", never a silent miss, and
// the reader's first seek raises whenever a fresh open refuses the file (the mark the
// killed writer left is on disk for both to see). Readers that walk the tag (GO TOP and
// SKIP to the end, GO BOTTOM and SKIP back, an exact count) see every committed record
// or raise "Index file %s is corrupted", under every protocol. And a fresh open refuses
// the dead writer's mark also while a third program holds a lock on the index file (a
// reader between ZKLOCKINDEXES and ZKUNLOCKINDEXES, under the writer's protocol or
// another): only the byte a writer of this engine holds in its change tells a live
// writer from a dead one.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "HandlerTestSupport.h"
#include "classlib/Format.h"
#include "tableengine/Morvane6Constants.h"

namespace {

using handlertest::error_of;
using handlertest::HandlerTest;
using Morvane6Globals::BTTM_RECORD;
using Morvane6Globals::TOP_RECORD;

constexpr int kRows = 400;         // records at the start
constexpr int kMostAppends = 400;  // appends looked through for the first that splits

// Keys of seven characters, none the beginning of another: the records at the start
// hold the even numbers, the appends the odd ones from the middle on, so that they
// fill one leaf until it splits.
std::string key(int number) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "K%06d", number);
  return buf;
}
std::string first_key(int i) { return key(2 * i); }
std::string appended_key(int j) { return key(kRows + 1 + 2 * j); }

struct IndexFormat {
  const char* file;
  const char* tag;     // of the build: none for a single-tag file
  const char* select;  // the tag's name
};
const IndexFormat kFormats[] = {{"ix.ndx", "", "IX"},
                                {"ix.ntx", "", "IX"},
                                {"ix.mdx", "NAME", "NAME"},
                                {"ix.cdx", "NAME", "NAME"}};

struct Protocol {
  const char* name;
  ZKsetLokProtocol protocol;
  bool read_locks;  // USEREADLOCKINDEX (ClipLock sets it itself)
};
const Protocol kProtocols[] = {{"ClipLock", ZKsetLokProtocol::ClipLock, true},
                               {"Default", ZKsetLokProtocol::Default, false},
                               {"DefaultWithIndexLocks", ZKsetLokProtocol::Default, true}};

// The protocols of the walks: every one, with and without index locks.
const Protocol kWalkProtocols[] = {{"ClipLock", ZKsetLokProtocol::ClipLock, true},
                                   {"Default", ZKsetLokProtocol::Default, false},
                                   {"DefaultWithIndexLocks", ZKsetLokProtocol::Default, true},
                                   {"DB4Lock", ZKsetLokProtocol::DB4Lock, false},
                                   {"FoxLock", ZKsetLokProtocol::FoxLock, false}};

// Fork with TWO pipes: a child that opens its files and says so ('o'), then waits for a
// byte, then takes its hold and says whether it has it ('y' or 'n'), then waits for the
// end. The hold is let go (the child ends) when the object goes.
class StagedChild {
 public:
  StagedChild(const std::function<bool()>& open, const std::function<bool()>& hold) {
    if (::pipe(to_child_) != 0 || ::pipe(from_child_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child_[1]);
      ::close(from_child_[0]);
      char c = 0;
      try {
        c = open() ? 'o' : 'n';
        (void)!::write(from_child_[1], &c, 1);
        (void)!::read(to_child_[0], &c, 1);
        c = hold() ? 'y' : 'n';
      } catch (...) {
        c = 'n';
      }
      (void)!::write(from_child_[1], &c, 1);
      (void)!::read(to_child_[0], &c, 1);
      ::_exit(0);
    }
    ::close(to_child_[0]);
    ::close(from_child_[1]);
    char c = 0;
    opened_ = pid_ > 0 && ::read(from_child_[0], &c, 1) == 1 && c == 'o';
  }
  ~StagedChild() {
    if (pid_ <= 0) return;
    ::close(to_child_[1]);
    ::close(from_child_[0]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  StagedChild(const StagedChild&) = delete;
  StagedChild& operator=(const StagedChild&) = delete;
  bool opened() const { return opened_; }
  // Has the child take its hold; whether it has it.
  bool hold() {
    char c = 'h';
    if (::write(to_child_[1], &c, 1) != 1) return false;
    return ::read(from_child_[0], &c, 1) == 1 && c == 'y';
  }

 private:
  pid_t pid_ = -1;
  int to_child_[2] = {-1, -1};
  int from_child_[2] = {-1, -1};
  bool opened_ = false;
};

class DeadWriterTest : public HandlerTest {
 protected:
  void SetUp() override {
    // Forked with the writer: a lock try that fails yields instead of sleeping.
    Morvane6System::sys_calls().sleep = [](uint32_t) { ::sched_yield(); };
  }

  // The table of kRows records and F's index file over NAME (not the table's production
  // index: a file of its own name), kept as base copies.
  void write_base(const IndexFormat& f) {
    std::filesystem::remove(dir_.file(f.file));
    std::vector<std::string> records;
    for (int i = 0; i < kRows; ++i) {
      std::string name = first_key(i);
      name.resize(10, ' ');
      records.push_back(name + "  1");
    }
    tabletest::write_all(
        dir_.file("w.dbf"),
        tabletest::table_image(0x03, {{"NAME", 'C', 10, 0}, {"AMT", 'N', 3, 0}}, records));
    {
      ZKO_dBHandler build(dir_.file("w.dbf"), "", true, false);
      ASSERT_EQ(build.ZKINDEXTO(f.file, f.tag, "NAME", "", ZKsetIndexUnique::Duplicates,
                                ZKsetSortStatus::Ascending),
                0);
      build.ZKINDEXCLEAR();
    }
    for (const char* name : {"w.dbf", f.file})
      std::filesystem::copy_file(dir_.file(name), dir_.file(std::string("base-") + name),
                                 std::filesystem::copy_options::overwrite_existing);
  }
  void restore_base(const IndexFormat& f) {
    for (const char* name : {"w.dbf", f.file})
      std::filesystem::copy_file(dir_.file(std::string("base-") + name), dir_.file(name),
                                 std::filesystem::copy_options::overwrite_existing);
  }

  // The table open shared with F's index file under P; nil when the index does not open.
  std::unique_ptr<ZKO_dBHandler> open_shared(const IndexFormat& f, const Protocol& p) {
    auto t = std::make_unique<ZKO_dBHandler>(dir_.file("w.dbf"), "", true, true);
    t->ZKSETLOCKPROTOCOL(p.protocol);
    t->USEREADLOCKINDEX = p.read_locks;
    if (t->ZKINDEX(f.file, f.select) != 0 || !t->INDEXMASTER || !t->index_slot(1)) return nullptr;
    return t;
  }

  // Forks a writer under P that makes the appends before SPLIT and is killed before the
  // KILL_AT-th index write of append SPLIT; fails unless it was.
  void kill_writer_in_split(const IndexFormat& f, const Protocol& p, int split, int kill_at) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      int seen = 0;
      try {
        auto writer = open_shared(f, p);
        if (!writer) ::_exit(4);
        for (int j = 0; j < split; ++j) append(*writer, j);
        count_writes(writer->index_slot(1)->DISKFILE->FILEHANDLE(), &seen, kill_at);
        append(*writer, split);
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }

  static void append(ZKO_dBHandler& t, int j) {
    t.ZKBLANK();
    t.ZKFIELDPUTN(1, appended_key(j));
    t.ZKFIELDPUTN(2, "2");
    t.ZKAPPEND();
  }

  // Counts the writes to descriptor FD; before the KILL_AT-th (> 0) the process is killed.
  static void count_writes(int fd, int* writes, int kill_at) {
    auto& sys = Morvane6System::sys_calls();
    auto pwrite = sys.pwrite;
    sys.pwrite = [=](int d, const void* b, size_t len, off_t o) -> ssize_t {
      if (d == fd && ++*writes == kill_at) ::kill(::getpid(), SIGKILL);
      return pwrite(d, b, len, o);
    };
  }

  // The appends of a writer on the base files: the number of the first whose key splits
  // a leaf (it writes more pages of the index than an append that does not) in SPLIT,
  // and its writes to the index file in WRITES.
  void find_split(const IndexFormat& f, const Protocol& p, int& split, int& writes) {
    restore_base(f);
    auto t = open_shared(f, p);
    ASSERT_TRUE(t);
    const int fd = t->index_slot(1)->DISKFILE->FILEHANDLE();
    const auto plain = Morvane6System::sys_calls().pwrite;
    int before = 0;
    for (int j = 0; j < kMostAppends; ++j) {
      int n = 0;
      count_writes(fd, &n, 0);
      append(*t, j);
      Morvane6System::sys_calls().pwrite = plain;
      // The first append also writes what the file's header keeps; after it, an append
      // into its leaf writes as many as the one before.
      if (j >= 2 && n > before) {
        split = j;
        writes = n;
        t->ZKINDEXCLEAR();
        return;
      }
      before = n;
    }
    FAIL() << "no append of " << kMostAppends << " split a leaf";
  }
};

TEST_F(DeadWriterTest, AReaderStillOpenSeesTheMarkOfAWriterKilledInASplit) {
  int cases = 0;
  for (const Protocol& p : kProtocols) {
    for (const IndexFormat& f : kFormats) {
      SCOPED_TRACE(std::string(p.name) + " " + f.file);
      write_base(f);
      int split = -1;
      int writes = 0;
      find_split(f, p, split, writes);
      ASSERT_GT(split, 0);
      ASSERT_GT(writes, 2);
      const std::string corrupted =
          Format(Morvane6Constants::ZKERRINDEXCORRUPTED, dir_.file(f.file));
      int raised_runs = 0;
      for (int kill_at = 1; kill_at <= writes; ++kill_at) {
        SCOPED_TRACE(
            Format("killed before index write %d of %d of append %d", kill_at, writes, split + 1));
        ++cases;
        restore_base(f);
        auto reader = open_shared(f, p);
        ASSERT_TRUE(reader);
        for (int i = 0; i < kRows; ++i) ASSERT_TRUE(reader->ZKFIND(first_key(i))) << first_key(i);
        kill_writer_in_split(f, p, split, kill_at);
        if (HasFatalFailure()) return;
        // Every committed key: the records at the start, then the appends that returned.
        struct Wanted {
          std::string key;
          int32_t record;
        };
        std::vector<Wanted> wanted;
        for (int i = 0; i < kRows; ++i) wanted.push_back({first_key(i), i + 1});
        for (int j = 0; j < split; ++j) wanted.push_back({appended_key(j), kRows + 1 + j});
        int misses = 0;
        int wrong = 0;
        int raised = 0;
        std::string first_fault;
        std::string first_seek;
        for (const Wanted& w : wanted) {
          bool found = false;
          const std::string error = error_of([&] { found = reader->ZKFIND(w.key); });
          if (first_seek.empty()) first_seek = error;
          if (error != "(no error)") {
            EXPECT_EQ(error, corrupted) << w.key;
            ++raised;
            continue;
          }
          const bool right = found && reader->RECNUMBER == w.record &&
                             std::string(reader->text_view(1)).substr(0, 7) == w.key;
          if (right) continue;
          ++(found ? wrong : misses);
          if (first_fault.empty())
            first_fault = w.key + (found ? " found on record " + std::to_string(reader->RECNUMBER)
                                         : " missed");
        }
        EXPECT_EQ(misses, 0) << "of " << wanted.size() << " committed keys; first: " << first_fault;
        EXPECT_EQ(wrong, 0) << "first: " << first_fault;
        if (raised > 0) ++raised_runs;
        // Closing the indexes is how the user gets past a refused file.
        EXPECT_EQ(error_of([&] { reader->ZKINDEXCLEAR(); }), "(no error)");
        reader.reset();
        // A fresh open: refused exactly when the reader's first seek raised.
        const std::string opened = error_of([&] {
          ZKO_dBHandler fresh(dir_.file("w.dbf"), "", true, true);
          fresh.ZKSETLOCKPROTOCOL(p.protocol);
          fresh.ZKINDEX(f.file, f.select);
        });
        EXPECT_TRUE(opened == "(no error)" || opened == corrupted) << opened;
        EXPECT_EQ(first_seek == corrupted, opened == corrupted)
            << "reader's first seek: " << first_seek << "; fresh open: " << opened;
      }
      // Killed before its first index write the writer changed no page: the file is whole.
      EXPECT_LT(raised_runs, writes);
    }
  }
  std::printf("[ dead writer ] %d kills, %d protocols by %d formats\n", cases,
              static_cast<int>(std::size(kProtocols)), static_cast<int>(std::size(kFormats)));
}

// The walks of readers that had the files open when the writer was killed: each shows
// every committed record, or raises "Index file %s is corrupted" (and then every later
// use of the file raises so too). Nothing is shown twice and no walk goes round.
TEST_F(DeadWriterTest, WalksOfAReaderStillOpenShowEveryCommittedRecordOrRaise) {
  enum class Walk { forward, backward, count };
  const Walk kWalks[] = {Walk::forward, Walk::backward, Walk::count};
  const char* const kWalkNames[] = {"GO TOP and SKIP", "GO BOTTOM and SKIP -1", "exact count"};
  int cases = 0;
  int raised_walks = 0;
  for (const Protocol& p : kWalkProtocols) {
    for (const IndexFormat& f : kFormats) {
      SCOPED_TRACE(std::string(p.name) + " " + f.file);
      write_base(f);
      int split = -1;
      int writes = 0;
      find_split(f, p, split, writes);
      ASSERT_GT(split, 0);
      const std::string corrupted =
          Format(Morvane6Constants::ZKERRINDEXCORRUPTED, dir_.file(f.file));
      const int committed = kRows + split;
      for (int kill_at = 1; kill_at <= writes; ++kill_at) {
        SCOPED_TRACE(
            Format("killed before index write %d of %d of append %d", kill_at, writes, split + 1));
        ++cases;
        restore_base(f);
        // One reader for each walk, each with its path read before the writer began.
        std::vector<std::unique_ptr<ZKO_dBHandler>> readers;
        for (size_t w = 0; w < std::size(kWalks); ++w) {
          readers.push_back(open_shared(f, p));
          ASSERT_TRUE(readers.back());
          readers.back()->ZKGETREC(TOP_RECORD);
          ASSERT_EQ(readers.back()->RECNUMBER, 1);
        }
        kill_writer_in_split(f, p, split, kill_at);
        for (size_t w = 0; w < std::size(kWalks); ++w) {
          SCOPED_TRACE(kWalkNames[w]);
          ZKO_dBHandler& t = *readers[w];
          std::vector<int> shown(static_cast<size_t>(committed) + 2, 0);
          int steps = 0;
          int counted = -1;
          const std::string error = error_of([&] {
            switch (kWalks[w]) {
              case Walk::forward:
                for (t.ZKGETREC(TOP_RECORD); !t.FILE_EOF && steps <= 2 * committed; t.ZKSKIP(1)) {
                  ++steps;
                  if (t.RECNUMBER >= 1 && t.RECNUMBER <= committed + 1) ++shown[t.RECNUMBER];
                }
                break;
              case Walk::backward:
                for (t.ZKGETREC(BTTM_RECORD); !t.FILE_TOF && steps <= 2 * committed; t.ZKSKIP(-1)) {
                  ++steps;
                  if (t.RECNUMBER >= 1 && t.RECNUMBER <= committed + 1) ++shown[t.RECNUMBER];
                }
                break;
              case Walk::count:
                counted = t.ZKRECORDCOUNT(true);
                break;
            }
          });
          if (error != "(no error)") {
            EXPECT_EQ(error, corrupted);
            ++raised_walks;
            // Refused for good: the next use raises so too.
            EXPECT_EQ(error_of([&] { t.ZKGETREC(TOP_RECORD); }), corrupted);
            continue;
          }
          if (kWalks[w] == Walk::count) {
            EXPECT_GE(counted, committed) << "records the count missed";
            EXPECT_LE(counted, committed + 1);
            continue;
          }
          EXPECT_LE(steps, committed + 1) << "a walk that went round or showed records twice";
          int missed = 0;
          int first_missed = 0;
          for (int r = 1; r <= committed; ++r) {
            if (shown[static_cast<size_t>(r)] == 0 && missed++ == 0) first_missed = r;
            EXPECT_LE(shown[static_cast<size_t>(r)], 1) << "record " << r << " shown twice";
          }
          EXPECT_EQ(missed, 0) << "of " << committed
                               << " committed records; first: " << first_missed;
        }
        for (auto& t : readers) EXPECT_EQ(error_of([&] { t->ZKINDEXCLEAR(); }), "(no error)");
      }
    }
  }
  std::printf("[ dead writer ] %d kills, %d walks raised\n", cases, raised_walks);
}

// A dead writer's mark with a third program holding a lock on the index file: the
// third had the files open before the writer began and takes ZKLOCKINDEXES once the
// writer is dead (under ClipLock, as its seeks do), under the writer's protocol or
// another. A fresh open is refused all the same.
TEST_F(DeadWriterTest, AFreshOpenRefusesADeadWritersMarkWhateverLockAThirdProgramHolds) {
  struct Case {
    const char* what;
    Protocol writer;
    Protocol third;
  };
  const Case cases[] = {
      {"Default writer, Default reader in ZKLOCKINDEXES", kProtocols[1], kProtocols[2]},
      {"Default writer, ClipLock reader in ZKLOCKINDEXES", kProtocols[1], kProtocols[0]},
      {"ClipLock writer, ClipLock reader in ZKLOCKINDEXES", kProtocols[0], kProtocols[0]},
      {"ClipLock writer, Default reader in ZKLOCKINDEXES", kProtocols[0], kProtocols[2]},
  };
  int opens = 0;
  for (const Case& c : cases) {
    for (const IndexFormat& f : kFormats) {
      SCOPED_TRACE(std::string(c.what) + " " + f.file);
      write_base(f);
      int split = -1;
      int writes = 0;
      find_split(f, c.writer, split, writes);
      ASSERT_GT(split, 0);
      const std::string corrupted =
          Format(Morvane6Constants::ZKERRINDEXCORRUPTED, dir_.file(f.file));
      // The mark is written first: killed before the second write or the last, the
      // writer leaves it set, with the tree untouched or half split.
      for (int kill_at : {2, writes}) {
        SCOPED_TRACE(Format("killed before index write %d of %d", kill_at, writes));
        restore_base(f);
        std::unique_ptr<ZKO_dBHandler> held;
        StagedChild third(
            [&] {
              held = open_shared(f, c.third);
              return held != nullptr;
            },
            [&] { return held->ZKLOCKINDEXES(); });
        ASSERT_TRUE(third.opened());
        kill_writer_in_split(f, c.writer, split, kill_at);
        ASSERT_TRUE(third.hold());
        ++opens;
        const std::string opened = error_of([&] {
          ZKO_dBHandler fresh(dir_.file("w.dbf"), "", true, true);
          fresh.ZKSETLOCKPROTOCOL(c.writer.protocol);
          fresh.ZKINDEX(f.file, f.select);
        });
        EXPECT_EQ(opened, corrupted);
      }
    }
  }
  std::printf("[ dead writer ] %d fresh opens beside a third program's lock\n", opens);
}

}  // namespace
