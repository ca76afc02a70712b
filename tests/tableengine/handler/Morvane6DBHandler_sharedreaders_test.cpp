// One writer and several readers in their own processes on one table open shared, under
// each lock protocol and through each index format. The writer appends records whose
// keys fall between the keys already there (splitting leaves all over the tree) and
// rewrites a few records to new keys again and again (taking keys out of leaves and
// putting others in), and logs in memory shared with the readers how many of its
// appends have been committed. The readers seek without locks (under ClipLock with the
// read locks it asks for; one reader has the table open read-only) while the writer
// works: each seek of a key committed before it began finds it on its record, whose
// name is the key, each seek of a key no one writes finds nothing, and no seek raises,
// whatever the writer was doing to the pages meanwhile. Walkers walking the tag (also
// under a filter, and in natural order under it) and walking its keys alone show every
// record committed before each walk began, and a filtered walk no record that fails the
// filter as it read it. The same holds for readers
// under another protocol than the writer's (a writer under Default and readers under
// ClipLock or DB4Lock, and the other way round), and for two writers under different
// protocols that rewrite records of their own: neither is refused, and the tag ends up
// naming every record by its last key.
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "HandlerTestSupport.h"

namespace {

using handlertest::HandlerTest;
using handlertest::kProtocols;
using handlertest::Protocol;

constexpr int kRows = 1500;       // records at the start
constexpr int kChurned = 40;      // records 1..kChurned are rewritten; the others keep their keys
constexpr int kAppends = 160;     // the writer's appends
constexpr int kRewriteEvery = 2;  // and one rewrite after every second append
constexpr int kReaders = 3;
constexpr int kLeastSeeks = 150;   // a reader's seeks at least, and on while the writer works
constexpr int kMostSeeks = 20000;  // but never more
constexpr int kLeastWalks = 3;     // a walker's walks at least, and on while the writer works
constexpr int kMostWalks = 40;     // but never more

// Keys of eight characters, none the beginning of another; the digit at the end keeps
// the three kinds apart, and the number spreads each kind over the whole key range.
std::string key(int number, char kind) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "K%06d%c", number, kind);
  return buf;
}
std::string first_key(int i) { return key((i * 7919) % kRows, '0'); }
std::string appended_key(int i) { return key((i * 4001 + 17) % kRows, '5'); }
std::string churned_key(int turn, int r) { return key((turn * 131 + r * 997) % kRows, '7'); }
std::string absent_key(int i) { return key((i * 613) % kRows, '9'); }

// What the writer and the readers share, in memory mapped before they are forked.
struct Log {
  std::atomic<int32_t> committed;  // appends whose ZKAPPEND has returned
  std::atomic<int32_t> writer_done;
  std::atomic<int32_t> seeks;
  std::atomic<int32_t> misses;
  std::atomic<int32_t> wrong;
  std::atomic<int32_t> found_absent;
  std::atomic<int32_t> errors;
  std::atomic<int32_t> first_taken;
  char first[256];
};

void note_failure(Log& log, std::atomic<int32_t>& counter, const std::string& what) {
  counter.fetch_add(1);
  if (log.first_taken.exchange(1) == 0)
    std::snprintf(log.first, sizeof log.first, "%s", what.c_str());
}

// Lock waits in every process: many short tries, a pause that only yields the CPU.
void set_lock_tries(ZKO_dBHandler& t) {
  if (ZKobjIndexFile* f = t.index_slot(1); f && f->DISKFILE) {
    f->DISKFILE->SETZKWRDACCESSMSECDELAY(1);
    f->DISKFILE->SETZKWRDACCESSMILISECONDS(60000);
  }
  t.SETZKWRDACCESSMSECDELAY(1);
  t.SETZKWRDACCESSMILISECONDS(60000);
}

struct Format {
  const char* file;
  const char* tag;     // of the build: none for a single-tag file
  const char* select;  // the tag's name
};
const Format kFormats[] = {
    {"r.ndx", "", "R"}, {"r.ntx", "", "R"}, {"r.mdx", "NAME", "NAME"}, {"r.cdx", "NAME", "NAME"}};

// READY waits for the start once the files are open: all begin together.
void write_loop(const std::string& path, const Format& f, ZKsetLokProtocol protocol, Log& log,
                const std::function<void()>& ready) {
  ZKO_dBHandler t(path, "", true, true);
  t.ZKSETLOCKPROTOCOL(protocol);
  if (t.ZKINDEX(f.file, f.select) != 0 || !t.INDEXMASTER) {
    note_failure(log, log.errors, "the writer could not open the index");
    return;
  }
  set_lock_tries(t);
  ready();
  int turn = 0;
  for (int i = 0; i < kAppends; ++i) {
    t.ZKBLANK();
    t.ZKFIELDPUTN(1, appended_key(i));
    t.ZKAPPEND();
    log.committed.store(i + 1);
    if (i % kRewriteEvery != 0) continue;
    ++turn;
    const int32_t r = 1 + turn % kChurned;
    t.ZKGETREC(r);
    t.ZKFIELDPUTN(1, churned_key(turn, r));
    t.ZKPUTREC(r);
  }
  t.ZKINDEXCLEAR();
}

void read_loop(const std::string& path, const Format& f, ZKsetLokProtocol protocol, int reader,
               Log& log, const std::function<void()>& ready) {
  // The last reader cannot write the table: it locks, where it locks, to read.
  ZKO_dBHandler t(path, "", reader != kReaders - 1, true);
  t.ZKSETLOCKPROTOCOL(protocol);
  if (t.ZKINDEX(f.file, f.select) != 0 || !t.INDEXMASTER) {
    note_failure(log, log.errors, "a reader could not open the index");
    return;
  }
  set_lock_tries(t);
  ready();
  for (int n = 0; n < kMostSeeks && (n < kLeastSeeks || log.writer_done.load() == 0); ++n) {
    const int32_t committed = log.committed.load();
    // A key of a record that keeps it, one the writer appended (the newest ones
    // often), or one that no record holds.
    std::string wanted;
    int32_t record = 0;
    const int kind = (n + reader) % 4;
    switch (kind) {
      case 0:
        record = kChurned + 1 + (n * 389 + reader * 71) % (kRows - kChurned);
        wanted = first_key(record - 1);
        break;
      case 1:
      case 2:
        if (committed > 0) {
          const int32_t i = kind == 1 ? committed - 1 : (n * 53 + reader) % committed;
          record = kRows + 1 + i;
          wanted = appended_key(i);
          break;
        }
        [[fallthrough]];
      default:
        wanted = absent_key(n + reader * 1000);
        break;
    }
    try {
      const bool found = t.ZKFIND(wanted);
      log.seeks.fetch_add(1);
      if (record == 0) {
        if (found) note_failure(log, log.found_absent, wanted + " found, though absent");
        continue;
      }
      if (!found) {
        note_failure(log, log.misses, wanted + " missed");
      } else if (t.RECNUMBER != record || std::string(t.text_view(1)).substr(0, 8) != wanted) {
        note_failure(log, log.wrong,
                     wanted + " found on record " + std::to_string(t.RECNUMBER) + " (" +
                         std::string(t.text_view(1)) + "), not " + std::to_string(record));
      }
    } catch (const std::exception& e) {
      note_failure(log, log.errors, wanted + ": " + e.what());
    }
  }
}

// How a walker walks: by ZKSKIP over the tag, the same under a filter (over the tag or
// in natural order), or by ZKGETKEY over the tag alone.
enum class Walk { skips, filtered_by_tag, filtered_natural, keys };
// The filter of the filtered walks: the records whose keys no one changes and the
// appended ones meet it, the records rewritten to new keys do not.
constexpr char kWalkFilter[] = "SUBSTR(NAME, 8, 1) <> \"7\"";

// A reader that walks from the top to the end again and again while the writer works
// (ClipLock's walks with its read locks): each walk shows every record whose key no one
// changes and every append committed before the walk began. A filtered walk shows no
// record that fails the filter as the walk read it; a key walk leaves the table on the
// record it stood on before, the last in the tag's order.
void walk_loop(const std::string& path, const Format& f, ZKsetLokProtocol protocol, Log& log,
               const std::function<void()>& ready, Walk how = Walk::skips) {
  ZKO_dBHandler t(path, "", true, true);
  t.ZKSETLOCKPROTOCOL(protocol);
  if (t.ZKINDEX(f.file, f.select) != 0 || !t.INDEXMASTER) {
    note_failure(log, log.errors, "a walker could not open the index");
    return;
  }
  set_lock_tries(t);
  if (how == Walk::filtered_natural) t.ZKSETTAGTO("", true);
  if (how == Walk::filtered_by_tag || how == Walk::filtered_natural) {
    t.ZKSETFILTERACTIVE(true);
    t.ZKSETFILTEREXPR(kWalkFilter, false, false, false);
  }
  if (how == Walk::keys) t.ZKGETREC(Morvane6Globals::BTTM_RECORD);
  const int32_t table_record = t.RECNUMBER;
  ready();
  std::vector<char> shown;
  for (int n = 0; n < kMostWalks && (n < kLeastWalks || log.writer_done.load() == 0); ++n) {
    const int32_t committed = log.committed.load();
    shown.assign(static_cast<size_t>(kRows + kAppends) + 1, 0);
    auto note = [&](int32_t r) {
      if (r >= 1 && r <= kRows + kAppends) shown[static_cast<size_t>(r)] = 1;
    };
    try {
      int steps = 0;
      if (how == Walk::keys) {
        std::string key;
        for (int32_t r = t.ZKGETKEY(Morvane6Globals::TOP_RECORD, key); r != 0 && steps < 4 * kRows;
             r = t.ZKGETKEY(Morvane6Globals::NEXT_RECORD, key), ++steps)
          note(r);
        if (t.RECNUMBER != table_record)
          note_failure(log, log.wrong, "a key walk moved the table's record");
      } else {
        for (t.ZKGETREC(Morvane6Globals::TOP_RECORD); !t.FILE_EOF && steps < 4 * kRows;
             t.ZKSKIP(1), ++steps) {
          note(t.RECNUMBER);
          if (how != Walk::skips && t.text_view(1).substr(7, 1) == "7")
            note_failure(log, log.wrong,
                         "a filtered walk showed record " + std::to_string(t.RECNUMBER) + " (" +
                             std::string(t.text_view(1)) + "), which fails the filter");
        }
      }
      log.seeks.fetch_add(1);
    } catch (const std::exception& e) {
      note_failure(log, log.errors, std::string("a walk: ") + e.what());
      continue;
    }
    for (int32_t r = kChurned + 1; r <= kRows + committed; ++r)
      if (!shown[static_cast<size_t>(r)]) {
        note_failure(log, log.misses, "a walk missed record " + std::to_string(r));
        break;
      }
  }
}

// Runs WORK in a child process and returns its pid once the child is ready: WORK's
// argument, called when the child has opened its files, reports that and then waits for
// a byte on GO, so that the children open their files one after the other (an open
// under ClipLock locks) and then start together. What WORK raises is noted in LOG and
// ends the child with status 2.
template <typename Work>
pid_t fork_child(int go, Log& log, Work&& work) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ready[1]);
    char c = 0;
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
    return pid;
  }
  ::close(ready[0]);
  try {
    work([go, &ready] {
      char c = 'y';
      (void)!::write(ready[1], &c, 1);
      ::close(ready[1]);
      (void)!::read(go, &c, 1);
    });
  } catch (const std::exception& e) {
    note_failure(log, log.errors, e.what());
    ::_exit(2);
  }
  ::_exit(0);
}

class SharedReadersTest : public HandlerTest {
 protected:
  void SetUp() override {
    // Forked with every child: a lock try that fails yields instead of sleeping.
    Morvane6System::sys_calls().sleep = [](uint32_t) { ::sched_yield(); };
    void* mem =
        ::mmap(nullptr, sizeof(Log), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    log_ = new (mem) Log{};
  }
  void TearDown() override {
    if (log_) ::munmap(log_, sizeof(Log));
    HandlerTest::TearDown();
  }
  // The table of kRows records and F's index file over NAME.
  std::string write_indexed_table(const Format& f) {
    std::vector<std::string> records;
    for (int i = 0; i < kRows; ++i) {
      std::string name = first_key(i);
      name.resize(10, ' ');
      records.push_back(name + "  1");
    }
    const std::string path = dir_.file("r.dbf");
    tabletest::write_all(
        path, tabletest::table_image(0x03, {{"NAME", 'C', 10, 0}, {"AMT", 'N', 3, 0}}, records));
    handlertest::build_name_index(path, f.file, f.tag);
    return path;
  }
  // A writer under WRITES_UNDER and kReaders readers under READS_UNDER, all at once on
  // F's files; the checks of the readers' seeks and of what the writer left.
  void run_writer_and_readers(const Format& f, ZKsetLokProtocol writes_under,
                              ZKsetLokProtocol reads_under);
  // The writer and two walkers walking HOW, all under PROTOCOL on F's files; the checks
  // of the walks.
  void run_writer_and_walkers(const Format& f, ZKsetLokProtocol protocol, Walk how);

  Log* log_ = nullptr;
};

TEST_F(SharedReadersTest, LockFreeSeeksFindWhatWasCommittedBeforeThemWhileAWriterWorks) {
  for (const Protocol& p : kProtocols)
    for (const Format& f : kFormats) {
      SCOPED_TRACE(std::string(p.name) + " " + f.file);
      run_writer_and_readers(f, p.protocol, p.protocol);
    }
}

TEST_F(SharedReadersTest, ReadersUnderAnotherProtocolThanTheWriterFindWhatWasCommitted) {
  struct Case {
    const Protocol& writer;
    const Protocol& readers;
  };
  const Case cases[] = {{kProtocols[0], kProtocols[3]},
                        {kProtocols[0], kProtocols[1]},
                        {kProtocols[3], kProtocols[0]},
                        {kProtocols[1], kProtocols[2]}};
  for (const Case& c : cases)
    for (const Format& f : kFormats) {
      SCOPED_TRACE(std::string("writer ") + c.writer.name + ", readers " + c.readers.name + " " +
                   f.file);
      run_writer_and_readers(f, c.writer.protocol, c.readers.protocol);
    }
}

TEST_F(SharedReadersTest, WalksShowEveryRecordCommittedBeforeThemWhileAWriterWorks) {
  struct Case {
    const char* what;
    Walk how;
  };
  const Case cases[] = {{"skips", Walk::skips},
                        {"filtered skips over the tag", Walk::filtered_by_tag},
                        {"filtered skips in natural order", Walk::filtered_natural},
                        {"key walks", Walk::keys}};
  for (const Case& c : cases)
    for (const Protocol& p : {kProtocols[0], kProtocols[3]})
      for (const Format& f : kFormats) {
        // The natural order's walks are the same whatever the index file.
        if (c.how == Walk::filtered_natural && &f != &kFormats[0]) continue;
        SCOPED_TRACE(std::string(c.what) + ", " + p.name + " " + f.file);
        run_writer_and_walkers(f, p.protocol, c.how);
      }
}

void SharedReadersTest::run_writer_and_walkers(const Format& f, ZKsetLokProtocol protocol,
                                               Walk how) {
  const std::string path = write_indexed_table(f);
  new (log_) Log{};
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int r = 0; r < 2; ++r)
    children.push_back(fork_child(go[0], *log_, [&](const std::function<void()>& ready) {
      walk_loop(path, f, protocol, *log_, ready, how);
    }));
  const pid_t writer = fork_child(go[0], *log_, [&](const std::function<void()>& ready) {
    struct done_mark {
      Log& log;
      ~done_mark() { log.writer_done.store(1); }
    } done{*log_};
    write_loop(path, f, protocol, *log_, ready);
  });
  const char start[3] = {};
  EXPECT_EQ(::write(go[1], start, sizeof start), static_cast<ssize_t>(sizeof start));
  ::close(go[0]);
  ::close(go[1]);
  int status = 0;
  children.push_back(writer);
  for (pid_t child : children) {
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log_->first;
  }
  EXPECT_GE(log_->seeks.load(), 2 * kLeastWalks);
  EXPECT_EQ(log_->misses.load(), 0) << log_->first;
  EXPECT_EQ(log_->wrong.load(), 0) << log_->first;
  EXPECT_EQ(log_->errors.load(), 0) << log_->first;
}

// Two writers under different protocols, each rewriting records of its own to new keys
// again and again (half of them its own, the others the other's), with readers under a
// third protocol seeking the records no one rewrites meanwhile.
TEST_F(SharedReadersTest, TwoWritersUnderDifferentProtocolsAreNeitherRefused) {
  constexpr int kTurns = 60;
  struct Case {
    const Protocol& first;
    const Protocol& second;
  };
  const Case cases[] = {{kProtocols[0], kProtocols[3]}, {kProtocols[1], kProtocols[0]}};
  for (const Case& c : cases)
    for (const Format& f : kFormats) {
      SCOPED_TRACE(std::string(c.first.name) + " and " + c.second.name + " " + f.file);
      const std::string path = write_indexed_table(f);
      new (log_) Log{};
      int go[2];
      ASSERT_EQ(::pipe(go), 0);
      auto rewrite_loop = [&](ZKsetLokProtocol protocol, int own,
                              const std::function<void()>& ready) {
        ZKO_dBHandler t(path, "", true, true);
        t.ZKSETLOCKPROTOCOL(protocol);
        if (t.ZKINDEX(f.file, f.select) != 0 || !t.INDEXMASTER) {
          note_failure(*log_, log_->errors, "a writer could not open the index");
          return;
        }
        set_lock_tries(t);
        ready();
        for (int turn = 1; turn <= kTurns; ++turn) {
          const int32_t r = 1 + 2 * (turn % (kChurned / 2)) + own;
          t.ZKGETREC(r);
          t.ZKFIELDPUTN(1, churned_key(turn, r));
          t.ZKPUTREC(r);
        }
        t.ZKINDEXCLEAR();
      };
      std::vector<pid_t> children;
      for (int r = 0; r < kReaders - 1; ++r)
        children.push_back(fork_child(go[0], *log_, [&](const std::function<void()>& ready) {
          read_loop(path, f, kProtocols[2].protocol, r, *log_, ready);
        }));
      const pid_t first = fork_child(go[0], *log_, [&](const std::function<void()>& ready) {
        rewrite_loop(c.first.protocol, 0, ready);
      });
      const pid_t second = fork_child(go[0], *log_, [&](const std::function<void()>& ready) {
        struct done_mark {
          Log& log;
          ~done_mark() { log.writer_done.store(1); }
        } done{*log_};
        rewrite_loop(c.second.protocol, 1, ready);
      });
      const char start[kReaders + 1] = {};
      EXPECT_EQ(::write(go[1], start, sizeof start), static_cast<ssize_t>(sizeof start));
      ::close(go[0]);
      ::close(go[1]);
      int status = 0;
      for (pid_t writer : {first, second}) {
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer: " << log_->first;
      }
      for (pid_t child : children) {
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a reader: " << log_->first;
      }
      EXPECT_EQ(log_->errors.load(), 0) << log_->first;
      EXPECT_EQ(log_->misses.load(), 0) << log_->first;
      EXPECT_EQ(log_->wrong.load(), 0) << log_->first;
      // Every rewritten record under its last key, and no record twice or missing.
      ZKO_dBHandler t(path, "", true, true);
      ASSERT_EQ(t.ZKINDEX(f.file, f.select), 0);
      for (int32_t r = 1; r <= kChurned; ++r) {
        t.ZKGETREC(r);
        const std::string name(t.text_view(1).substr(0, 8));
        ASSERT_TRUE(t.ZKFIND(name)) << name;
        EXPECT_EQ(std::string(t.text_view(1).substr(0, 8)), name);
      }
      EXPECT_EQ(t.ZKRECORDCOUNT(true), kRows);
      t.ZKINDEXCLEAR();
    }
}

void SharedReadersTest::run_writer_and_readers(const Format& f, ZKsetLokProtocol writes_under,
                                               ZKsetLokProtocol reads_under) {
  const std::string path = write_indexed_table(f);
  new (log_) Log{};
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int r = 0; r < kReaders; ++r)
    children.push_back(fork_child(go[0], *log_, [&](const std::function<void()>& ready) {
      read_loop(path, f, reads_under, r, *log_, ready);
    }));
  const pid_t writer = fork_child(go[0], *log_, [&](const std::function<void()>& ready) {
    struct done_mark {
      Log& log;
      ~done_mark() { log.writer_done.store(1); }
    } done{*log_};
    write_loop(path, f, writes_under, *log_, ready);
  });
  const char start[kReaders + 1] = {};
  EXPECT_EQ(::write(go[1], start, sizeof start), static_cast<ssize_t>(sizeof start));
  ::close(go[0]);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer: " << log_->first;
  for (pid_t child : children) {
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a reader: " << log_->first;
  }
  const Log& log = *log_;
  EXPECT_EQ(log.committed.load(), kAppends);
  EXPECT_GE(log.seeks.load(), kReaders * kLeastSeeks);
  EXPECT_EQ(log.misses.load(), 0) << log.first;
  EXPECT_EQ(log.wrong.load(), 0) << log.first;
  EXPECT_EQ(log.found_absent.load(), 0) << log.first;
  EXPECT_EQ(log.errors.load(), 0) << log.first;
  // What the writer left is what a reader now finds, every key of it.
  ZKO_dBHandler t(path, "", true, true);
  ASSERT_EQ(t.ZKINDEX(f.file, f.select), 0);
  for (int i = 0; i < kAppends; ++i) {
    ASSERT_TRUE(t.ZKFIND(appended_key(i))) << appended_key(i);
    EXPECT_EQ(t.RECNUMBER, kRows + 1 + i);
  }
  t.ZKINDEXCLEAR();
}

}  // namespace
