// Rebuilds of index files that other programs have open, and opens that meet a rebuild,
// each program in its own process on one table open shared, in every index format.
// A program that rebuilds a file others have open (or replaces one that another is
// opening) would leave them writing the replaced, unlinked file: their appends would be
// in the table and in no tag. So a rebuild goes ahead only while no other program has
// any of the files open, tested for every file before the first is rebuilt, and an open
// that finds its name replaced once it holds its share opens the name again. The
// programs are paused at the system calls where the races lie, with pipes, never with
// a timer; then a fresh program walks every tag against the table and seeks each
// program's last append.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "HandlerTestSupport.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6DiskHandler.h"

namespace {

using handlertest::error_of;
using handlertest::HandlerTest;
using tabletest::HoldingChild;

constexpr int kRows = 24;

struct Format {
  const char* what;
  const char* ext;
  const char* tag_a;  // the tag of the build ("" for a single-tag file) ...
  const char* tag_b;
  const char* select_a;  // ... and the name that selects it
  const char* select_b;
};
const Format kFormats[] = {
    {"NDX", ".ndx", "", "", "A", "B"},
    {"NTX", ".ntx", "", "", "A", "B"},
    {"MDX", ".mdx", "NA", "NB", "NA", "NB"},
    {"CDX", ".cdx", "NA", "NB", "NA", "NB"},
};

std::string record_key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "K%03d", (i * 7) % kRows);
  return buf;
}

// The key of PROGRAM's append in TURN of the loop.
std::string loop_key(int program, int turn) {
  return "Z" + std::to_string(program) + static_cast<char>('A' + turn);
}

// The file at PATH (a replacement gives the name another), 0 when there is none.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void append(ZKO_dBHandler& t, const std::string& name) {
  t.ZKBLANK();
  t.ZKFIELDPUTN(1, name);
  t.ZKAPPEND();
}

// A lock try that fails yields instead of sleeping, in every process.
void yield_for_pauses() {
  Morvane6System::sys_calls().sleep = [](uint32_t) { ::sched_yield(); };
}

// Runs WORK in a new process, as a program started afresh would: its answer, or what it
// raised.
std::string in_fresh_program(const std::function<std::string()>& work) {
  int out[2];
  if (::pipe(out) != 0) return "(no pipe)";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string answer;
    try {
      answer = work();
    } catch (const std::exception& e) {
      answer = std::string("raised: ") + e.what();
    }
    (void)!::write(out[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return answer;
}

// Where a program that opens the first index file is held, in the order of its calls.
enum class OpenPause { BeforeFlock, BeforeShareByte, AfterShareByte };

class RebuildRaceTest : public HandlerTest {
 protected:
  void SetUp() override {
    yield_for_pauses();
    // A child that ended before its pause has closed its pipe: letting it go must not
    // end the test.
    old_pipe_ = std::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    std::signal(SIGPIPE, old_pipe_);
    HandlerTest::TearDown();
  }

  std::string table() const { return dir_.file("r.dbf"); }
  std::string file_a(const Format& f) const { return dir_.file(std::string("a") + f.ext); }
  std::string file_b(const Format& f) const { return dir_.file(std::string("b") + f.ext); }
  std::string list(const Format& f) const { return file_a(f) + ";" + file_b(f); }

  // The table of kRows records and F's two index files over NAME.
  void prepare(const Format& f) {
    for (const std::string& name : {table(), file_a(f), file_b(f)}) std::remove(name.c_str());
    std::vector<std::string> records;
    for (int i = 0; i < kRows; ++i) {
      std::string name = record_key(i);
      name.resize(10, ' ');
      records.push_back(name + "  1");
    }
    tabletest::write_all(
        table(), tabletest::table_image(0x03, {{"NAME", 'C', 10, 0}, {"AMT", 'N', 3, 0}}, records));
    ZKO_dBHandler build(table(), "", true, false);
    for (const auto& [file, tag] : {std::pair{file_a(f), f.tag_a}, std::pair{file_b(f), f.tag_b}})
      ASSERT_EQ(build.ZKINDEXTO(file, tag, "NAME", "", ZKsetIndexUnique::Duplicates,
                                ZKsetSortStatus::Ascending),
                0);
    build.ZKINDEXCLEAR();
  }

  // The table open shared with both index files, as every program here has it.
  std::unique_ptr<ZKO_dBHandler> open_shared(const Format& f) {
    auto t = std::make_unique<ZKO_dBHandler>(table(), "", true, true);
    if (t->ZKINDEX(list(f), f.select_a) != 0) throw std::runtime_error("index not opened");
    // Lock waits of many short tries, each pause a yield.
    t->SETZKWRDACCESSMSECDELAY(1);
    t->SETZKWRDACCESSMILISECONDS(60000);
    for (int32_t s = 1; s <= 2; ++s) {
      t->index_slot(s)->DISKFILE->SETZKWRDACCESSMSECDELAY(1);
      t->index_slot(s)->DISKFILE->SETZKWRDACCESSMILISECONDS(60000);
    }
    return t;
  }

  // In a fresh program: every tag walks the table's records in key order, and each of
  // KEYS is found on a record of that name through every tag. "" when all holds.
  std::string fresh_check(const Format& f, const std::vector<std::string>& keys) {
    return in_fresh_program([&]() -> std::string {
      auto t = open_shared(f);
      t->ZKSETTAGTO("", false);
      std::vector<std::pair<std::string, int32_t>> natural;
      for (int32_t r : handlertest::walk_forward(*t)) {
        t->ZKGETREC(r);
        natural.emplace_back(Text::Trim(t->ZKFIELDGETN(1)), r);
      }
      std::sort(natural.begin(), natural.end());
      std::vector<int32_t> want;
      for (const auto& [name, r] : natural) want.push_back(r);
      std::string wrong;
      for (const char* select : {f.select_a, f.select_b}) {
        t->ZKSETTAGTO(select, false);
        if (handlertest::walk_forward(*t) != want)
          wrong += std::string("tag ") + select + " walks other records; ";
        for (const std::string& key : keys)
          if (!t->ZKFIND(key) || Text::Trim(t->ZKFIELDGETN(1)) != key)
            wrong += std::string("tag ") + select + " misses " + key + "; ";
      }
      t->ZKINDEXCLEAR();
      return wrong;
    });
  }

  // The keys of KEYS that Perl's XBase::Index does not find in F's first file, for the
  // formats it reads without more options; "" where it finds all or is not installed.
  std::string missed_by_independent_reader(const Format& f, const std::vector<std::string>& keys) {
    if (std::string(f.what) != "NDX" && std::string(f.what) != "MDX") return "";
    const std::string walked = handlertest::xbase_index_walk(file_a(f), f.tag_a);
    if (walked == "(no reader)") return "";
    std::string missed;
    for (const std::string& key : keys)
      if (walked.find(key + ":") == std::string::npos) missed += key + " ";
    return missed;
  }

  std::string outcome_file() const { return dir_.file("outcome.txt"); }

  void (*old_pipe_)(int) = SIG_DFL;
};

// A pause of this process (REPORT, which returns when the test lets it go) the first
// time it is called, and nothing after that. The error number of the call it follows is
// kept across it.
std::function<void()> pause_once(const HoldingChild::Report& report) {
  auto paused = std::make_shared<bool>(false);
  return [report, paused] {
    if (*paused) return;
    *paused = true;
    const int kept = errno;
    report(true);
    errno = kept;
  };
}

// Pauses this process (REPORT, which returns when the test lets it go) the first time
// it is refused a lock that would make a file its own: an exclusive flock, or the share
// byte to write.
void pause_after_refused_sole_use(const HoldingChild::Report& report) {
  auto& calls = Morvane6System::sys_calls();
  auto pause = pause_once(report);
  calls.flock = [flock = calls.flock, pause](int fd, int op) {
    const int r = flock(fd, op);
    if (r != 0 && (op & LOCK_EX)) pause();
    return r;
  };
  calls.fcntl_lock = [lock = calls.fcntl_lock, pause](int fd, int cmd, void* arg) {
    const int r = lock(fd, cmd, arg);
    const auto* fl = static_cast<const struct flock*>(arg);
    if (r != 0 && cmd == F_OFD_SETLK && fl->l_type == F_WRLCK &&
        fl->l_start == Morvane6DiskHandler::kShareLockByte)
      pause();
    return r;
  };
}

// Pauses this process at WHERE in its first open of a file whose name ends in SUFFIX.
void pause_in_open(const std::string& suffix, OpenPause where, const HoldingChild::Report& report) {
  auto& calls = Morvane6System::sys_calls();
  auto fd_of = std::make_shared<int>(-1);
  auto pause = pause_once(report);
  calls.open = [open = calls.open, suffix, where, fd_of, pause](const char* path, int flags,
                                                                mode_t mode) {
    const int fd = open(path, flags, mode);
    const std::string name(path);
    if (*fd_of < 0 && !(flags & O_CREAT) && name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      *fd_of = fd;
      if (where == OpenPause::BeforeFlock) pause();
    }
    return fd;
  };
  calls.flock = [flock = calls.flock, where, fd_of, pause](int fd, int op) {
    const int r = flock(fd, op);
    if (fd == *fd_of && where == OpenPause::BeforeShareByte) pause();
    return r;
  };
  calls.fcntl_lock = [lock = calls.fcntl_lock, where, fd_of, pause](int fd, int cmd, void* arg) {
    const int r = lock(fd, cmd, arg);
    const auto* fl = static_cast<const struct flock*>(arg);
    if (fd == *fd_of && where == OpenPause::AfterShareByte && r == 0 && cmd == F_OFD_SETLK &&
        fl->l_type == F_RDLCK && fl->l_start == Morvane6DiskHandler::kShareLockByte)
      pause();
    return r;
  };
}

// Two programs with the same files open both rebuild them. The first is refused and
// paused right after the refusal; the second, rebuilding meanwhile, must be refused too
// (the first still has every file open), and neither may replace a file under the other.
TEST_F(RebuildRaceTest, TwoProgramsRebuildingAtOnceAreBothRefused) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.what);
    prepare(f);
    std::remove(outcome_file().c_str());
    auto p = open_shared(f);
    HoldingChild a([&](const HoldingChild::Report& report) {
      auto t = open_shared(f);
      pause_after_refused_sole_use(report);
      const std::string refused = error_of([&] { t->ZKREINDEX(); });
      Morvane6System::reset_sys_calls();
      yield_for_pauses();
      append(*t, "AZZ");
      t->ZKINDEXCLEAR();
      tabletest::write_text(outcome_file(), refused);
    });
    ASSERT_TRUE(a.held()) << "the first program was never refused";
    EXPECT_EQ(error_of([&] { p->ZKREINDEX(); }),
              "Reindex requires full access to file " + file_a(f));
    append(*p, "PZZ");
    p->ZKINDEXCLEAR();
    p.reset();
    a.release();
    EXPECT_EQ(read_text(outcome_file()), "Reindex requires full access to file " + file_a(f));
    EXPECT_EQ(fresh_check(f, {"AZZ", "PZZ"}), "");
    EXPECT_EQ(missed_by_independent_reader(f, {"AZZ", "PZZ"}), "");
  }
}

// A program opens the index files while another rebuilds them, held at each step of its
// open of the first file. Before it holds its share the rebuild goes ahead, and the
// opener, once it holds its share, finds the name replaced and opens the new file; once
// it holds its share the rebuild is refused.
TEST_F(RebuildRaceTest, AnOpenThatMeetsARebuildGoesOnWithTheNewFile) {
  struct Case {
    const char* what;
    OpenPause where;
    bool rebuilt;
  };
  const Case cases[] = {
      {"paused between open and flock", OpenPause::BeforeFlock, true},
      {"paused between flock and share byte", OpenPause::BeforeShareByte, true},
      {"paused with its share held", OpenPause::AfterShareByte, false},
  };
  for (const Format& f : kFormats)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.what) + " " + c.what);
      prepare(f);
      std::remove(outcome_file().c_str());
      HoldingChild o([&](const HoldingChild::Report& report) {
        pause_in_open(std::string("/a") + f.ext, c.where, report);
        auto t = open_shared(f);
        Morvane6System::reset_sys_calls();
        yield_for_pauses();
        append(*t, "OZZ");
        t->ZKINDEXCLEAR();
        tabletest::write_text(outcome_file(), "opened");
      });
      ASSERT_TRUE(o.held()) << "the opener never reached its pause";
      const ino_t before = inode_of(file_a(f));
      auto p = open_shared(f);
      EXPECT_EQ(error_of([&] { p->ZKREINDEX(); }),
                c.rebuilt ? "(no error)" : "Reindex requires full access to file " + file_a(f));
      EXPECT_EQ(inode_of(file_a(f)) != before, c.rebuilt);
      append(*p, "PZZ");
      p->ZKINDEXCLEAR();
      p.reset();
      o.release();
      EXPECT_EQ(read_text(outcome_file()), "opened");
      EXPECT_EQ(fresh_check(f, {"OZZ", "PZZ"}), "");
      EXPECT_EQ(missed_by_independent_reader(f, {"OZZ", "PZZ"}), "");
    }
}

// Without pauses: two programs rebuild, append and open again in a bounded loop while a
// third opens, appends and closes. A rebuild may be refused, with the message (another
// program has a file open, or holds its lock while it appends); nothing else may go
// wrong, and every append is in every tag afterwards.
TEST_F(RebuildRaceTest, RebuildsAndOpensInALoopLoseNoAppend) {
  constexpr int kTurns = 20;
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.what);
    prepare(f);
    std::vector<std::string> keys;
    std::vector<pid_t> programs;
    for (int program = 0; program < 3; ++program) {
      for (int turn = 0; turn < kTurns; ++turn) keys.push_back(loop_key(program, turn));
      const pid_t pid = ::fork();
      if (pid == 0) {
        int status = 0;
        try {
          for (int turn = 0; turn < kTurns; ++turn) {
            const std::string key = loop_key(program, turn);
            // An open refused while another rebuilds is tried again: it holds nothing.
            std::unique_ptr<ZKO_dBHandler> t;
            for (int tries = 0; !t && tries < 100000; ++tries) {
              try {
                t = open_shared(f);
              } catch (const EMorvaneError&) {
                ::sched_yield();
              }
            }
            if (!t) ::_exit(4);
            if (program < 2) {
              const std::string e = error_of([&] { t->ZKREINDEX(); });
              if (e != "(no error)" && e.rfind("Reindex requires full access to file ", 0) != 0 &&
                  e.rfind("Truncate requires full access to file ", 0) != 0) {
                std::fprintf(stderr, "rebuild: %s\n", e.c_str());
                status = 5;
              }
              t->ZKSETTAGTO(f.select_a, false);
            }
            append(*t, key);
            t->ZKINDEXCLEAR();
          }
        } catch (const std::exception& e) {
          std::fprintf(stderr, "raised: %s\n", e.what());
          status = 6;
        }
        ::_exit(status);
      }
      programs.push_back(pid);
    }
    for (pid_t pid : programs) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(fresh_check(f, keys), "");
  }
}

// A build of a single-tag file over one that another program has open would leave that
// program on the replaced file: it is refused, and the file stays as it was.
TEST_F(RebuildRaceTest, ABuildOverAFileAnotherProgramHasOpenIsRefused) {
  for (const Format& f : {kFormats[0], kFormats[1]}) {
    SCOPED_TRACE(f.what);
    prepare(f);
    const ino_t before = inode_of(file_a(f));
    HoldingChild other([&](const HoldingChild::Report& report) {
      auto t = open_shared(f);
      report(true);
      t->ZKINDEXCLEAR();
    });
    ASSERT_TRUE(other.held());
    ZKO_dBHandler t(table(), "", true, true);
    EXPECT_EQ(error_of([&] {
                t.ZKINDEXTO(file_a(f), "", "AMT", "", ZKsetIndexUnique::Duplicates,
                            ZKsetSortStatus::Ascending);
              }),
              "Reindex requires full access to file " + file_a(f));
    EXPECT_EQ(inode_of(file_a(f)), before);
    other.release();
    EXPECT_EQ(t.ZKINDEXTO(file_a(f), "", "AMT", "", ZKsetIndexUnique::Duplicates,
                          ZKsetSortStatus::Ascending),
              0);
    EXPECT_NE(inode_of(file_a(f)), before);
    t.ZKINDEXCLEAR();
  }
}

// A table created over one that another program has open is refused alike, whether that
// program has it open shared or for itself.
TEST_F(RebuildRaceTest, ATableCreatedOverOneAnotherProgramHasOpenIsRefused) {
  const std::vector<std::string> schema = {"NAME,C,10,0"};
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared" : "exclusive");
    prepare(kFormats[0]);
    const ino_t before = inode_of(table());
    HoldingChild other([&](const HoldingChild::Report& report) {
      ZKO_dBHandler t(table(), "", true, shared);
      report(true);
    });
    ASSERT_TRUE(other.held());
    EXPECT_EQ(error_of([&] { Morvane6DBF::ZKCREATEDBF2(table(), '3', &schema); }),
              "Could not create file " + table());
    EXPECT_EQ(inode_of(table()), before);
    other.release();
    EXPECT_NE(Morvane6DBF::ZKCREATEDBF2(table(), '3', &schema), nullptr);
    EXPECT_NE(inode_of(table()), before);
  }
}

}  // namespace
