// Tables lose nothing: a write that fails and is tried again, a program killed after a
// flush, renames that never replace and keep their locks, memo edits given up or
// failing, creations that fail half-way, and the smaller promises of the record layer.
// The tables these leave behind are read by python3-dbfread and Perl's XBase module.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "TableEngineTestSupport.h"
#include "classlib/ByteCodec.h"
#include "classlib/Format.h"
#include "classlib/StdErr.h"
#include "classlib/Variant.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6System.h"
#include "tableengine/Morvane6Tools.h"

namespace {

using tabletest::have;
using tabletest::read_all;
using tabletest::run;
using tabletest::ScratchDir;
using tabletest::write_text;

template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// A table NAME C 10, NOTES M 10 made by the builder of TYPE ('3', '4', 'F'; '0' for
// one without the memo field).
std::string make_table(const ScratchDir& dir, const std::string& name, char type) {
  std::vector<std::string> schema = {"NAME,C,10,0"};
  if (type != '0') schema.push_back("NOTES,M,10,0");
  Morvane6DBF::ZKCREATEDBF2(dir.file(name), type == '0' ? '3' : type, &schema).reset();
  return dir.file(name);
}

std::string row_name(int k) { return "ROW" + std::to_string(k); }

void append_rows(ZKO_dBaseFld& t, int from, int to) {
  for (int k = from; k <= to; ++k) {
    t.ZKBLANK();
    t.ZKSTRINGPUT("NAME", row_name(k));
    t.ZKAPPEND();
  }
}

uint32_t header_count(const std::string& path) {
  auto img = read_all(path);
  return img.size() < 8 ? 0 : ByteCodec::get_le32(img.data() + 4);
}

// What both readers print for a table: one line per record, the name and the memo
// text in hex ("-" for none).
std::string listing(const std::vector<std::pair<std::string, std::string>>& rows) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const auto& [name, memo] : rows) {
    std::string hex;
    for (unsigned char c : memo) {
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    out += name + " " + (hex.empty() ? "-" : hex) + "\n";
  }
  return out;
}

// Reads PATH with python3-dbfread and with Perl's XBase module and checks both list
// WANT; skipped for a reader that is not installed.
void expect_readers_see(const ScratchDir& dir, const std::string& path, const std::string& want) {
  if (have("/usr/bin/python3 -c 'import dbfread'")) {
    write_text(dir.file("read.py"), R"(import sys, dbfread
t = dbfread.DBF(sys.argv[1], encoding='latin-1')
for r in t:
    notes = (r.get('NOTES') or '').encode('latin-1')
    if t.header.dbversion == 0x8b:
        # This reader counts a dBASE IV memo's 8-byte block header into the data.
        notes = notes.rstrip(b'\0')
    print(r['NAME'].strip(), notes.hex() or '-')
)");
    int status = 0;
    std::string out = run("/usr/bin/python3 " + dir.file("read.py") + " " + path, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, want) << "python3-dbfread";
  }
  if (have("perl -MXBase -e 1")) {
    write_text(dir.file("read.pl"), R"(use XBase;
my $t = XBase->new($ARGV[0]) or die XBase->errstr;
my $memo = grep { $_ eq 'NOTES' } $t->field_names;
for my $i (0..$t->last_record) {
  my %r = %{ $t->get_record_as_hash($i) };
  my $notes = $memo && defined $r{NOTES} ? $r{NOTES} : '';
  (my $name = $r{NAME}) =~ s/\s+$//;
  print $name, ' ', (length $notes ? unpack('H*', $notes) : '-'), "\n";
}
)");
    int status = 0;
    std::string out = run("perl " + dir.file("read.pl") + " " + path, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, want) << "Perl XBase";
  }
}

std::vector<std::pair<std::string, std::string>> plain_rows(int n) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (int k = 1; k <= n; ++k) rows.push_back({row_name(k), ""});
  return rows;
}

class Durability : public ::testing::Test {
 protected:
  void TearDown() override { Morvane6System::reset_sys_calls(); }
  // pwrite fails with ERR while *on is true; pauses do not sleep.
  void fail_writes(const bool* on, int err) {
    auto& sys = Morvane6System::sys_calls();
    sys.sleep = [](uint32_t) {};
    sys.pwrite = [on, err](int fd, const void* b, size_t n, off_t o) -> ssize_t {
      if (*on) {
        errno = err;
        return -1;
      }
      return ::pwrite(fd, b, n, o);
    };
  }
  ScratchDir dir_;
};

// ---------------------------------------------------------------- write-behind

TEST_F(Durability, RecordsOfAFailedFlushAreWrittenByTheNextOne) {
  std::string path = make_table(dir_, "t.dbf", '0');
  bool disk_full = false;
  fail_writes(&disk_full, ENOSPC);
  {
    ZKO_dBaseFld t(path, "", true, false);
    append_rows(t, 1, 5);
    disk_full = true;
    EXPECT_EQ(error_of([&] { t.ZKFLUSH(); }),
              Format("Error %d in Write of file %s at block %d", ENOSPC, path, 65));
    // Closing while the disk is full raises and keeps the table open.
    EXPECT_NE(error_of([&] { t.CLOSETABLE(); }), "(no error)");
    EXPECT_FALSE(t.CLOSED());
    disk_full = false;
    t.ZKFLUSH();
    EXPECT_EQ(header_count(path), 5u);
    append_rows(t, 6, 6);
    t.CLOSETABLE();
  }
  auto img = read_all(path);
  ASSERT_EQ(img.size(), 65u + 6 * 11 + 1);
  EXPECT_EQ(header_count(path), 6u);
  for (int k = 1; k <= 6; ++k)
    EXPECT_EQ(std::string(img.begin() + 65 + (k - 1) * 11, img.begin() + 65 + k * 11),
              " " + Morvane6Tools::PADR(row_name(k), 10));
  expect_readers_see(dir_, path, listing(plain_rows(6)));
}

TEST_F(Durability, HeaderNeverCountsRecordsThatAreNotInTheFile) {
  std::string path = make_table(dir_, "t.dbf", '0');
  bool disk_full = false;
  fail_writes(&disk_full, EIO);
  std::string err;
  StdErr::SetSink([&](std::string_view s) { err += s; });
  {
    ZKO_dBaseFld t(path, "", true, false);
    append_rows(t, 1, 3);
    t.ZKFLUSH();
    append_rows(t, 4, 5);
    disk_full = true;
    // The destructor cannot raise: it reports, and the file keeps what it had.
  }
  StdErr::SetSink(nullptr);
  EXPECT_NE(err.find("Error closing table " + path + ": "), std::string::npos) << err;
  EXPECT_EQ(header_count(path), 3u);
  EXPECT_EQ(read_all(path).size(), 65u + 3 * 11 + 1);
  Morvane6System::reset_sys_calls();
  expect_readers_see(dir_, path, listing(plain_rows(3)));
}

TEST_F(Durability, ProgramKilledAfterAFlushKeepsEveryFlushedRecord) {
  std::string path = make_table(dir_, "t.dbf", '0');
  pid_t pid = ::fork();
  if (pid == 0) {
    ZKO_dBaseFld t(path, "", true, false);
    append_rows(t, 1, 40);
    t.ZKFLUSH();
    append_rows(t, 41, 60);  // gathered in memory only
    ::kill(::getpid(), SIGKILL);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  auto img = read_all(path);
  EXPECT_EQ(header_count(path), 40u);
  ASSERT_EQ(img.size(), 65u + 40 * 11 + 1);
  for (int k = 1; k <= 40; ++k)
    EXPECT_EQ(std::string(img.begin() + 65 + (k - 1) * 11, img.begin() + 65 + k * 11),
              " " + Morvane6Tools::PADR(row_name(k), 10));
  EXPECT_EQ(img.back(), 0x1A);
  expect_readers_see(dir_, path, listing(plain_rows(40)));
}

TEST_F(Durability, LockOffWritesTheGatheredRecordsOfAnExclusiveTable) {
  std::string path = make_table(dir_, "t.dbf", '0');
  ZKO_dBaseFld t(path, "", true, false);
  append_rows(t, 1, 4);
  EXPECT_EQ(header_count(path), 0u);
  t.ZKLOCKOFF();
  EXPECT_EQ(header_count(path), 4u);
  EXPECT_EQ(read_all(path).size(), 65u + 4 * 11 + 1);
}

// ---------------------------------------------------------------- rename and locks

TEST_F(Durability, RenameNeverReplacesATableOrItsMemoFile) {
  struct Case {
    const char* what;
    bool table_exists, memo_exists;
  };
  const Case cases[] = {{"both exist", true, true},
                        {"only the table", true, false},
                        {"only the memo file", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    std::string a = make_table(dir, "a.dbf", '3');
    std::string b = make_table(dir, "b.dbf", '3');
    {
      ZKO_dBaseFld t(b, "", true, false);
      append_rows(t, 1, 3);
      t.ZKGETREC(1);
      t.ZKSTRINGPUT("NOTES", "b's memo");
      t.ZKPUTREC(1);
    }
    if (!c.table_exists) std::filesystem::remove(b);
    if (!c.memo_exists) std::filesystem::remove(dir.file("b.dbt"));
    auto b_dbf = read_all(b);
    auto b_dbt = read_all(dir.file("b.dbt"));
    ZKO_dBaseFld t(a, "", true, true);
    // The memo file's new name is checked first.
    std::string failed = c.memo_exists ? dir.file("a.dbt") : a;
    EXPECT_EQ(error_of([&] { t.ZKRENAME(b); }), "Error on Rename of file " + failed);
    EXPECT_EQ(read_all(b), b_dbf);
    EXPECT_EQ(read_all(dir.file("b.dbt")), b_dbt);
    EXPECT_EQ(t.FILENAME(), a);
    EXPECT_TRUE(std::filesystem::exists(a));
    EXPECT_TRUE(std::filesystem::exists(dir.file("a.dbt")));
    EXPECT_EQ(t.DALIAS, "A");
  }
}

TEST_F(Durability, RenameKeepsTheFileLockAndItsState) {
  std::string path = make_table(dir_, "a.dbf", '3');
  ZKO_dBaseFld t(path, "", true, true);
  ASSERT_TRUE(t.ZKFLOCK());
  append_rows(t, 1, 1);  // its header waits for the lock's end
  EXPECT_TRUE(t.ZKRENAME(dir_.file("b.dbf")));
  EXPECT_TRUE(t.FILEISLOCKED);
  EXPECT_EQ(t.LOCKCOUNT(), 1);
  EXPECT_EQ(t.DALIAS, "B");
  std::string renamed = dir_.file("b.dbf");
  EXPECT_EQ(header_count(renamed), 1u);  // the deferred header went out first
  EXPECT_TRUE(tabletest::locked_by_other(renamed, t.DFDIRTYREADMIN));
  EXPECT_TRUE(tabletest::locked_by_other(renamed, Morvane6DBF::kTableLockBase));
  EXPECT_TRUE(std::filesystem::exists(dir_.file("b.dbt")));
  // A second program cannot take the file lock until it is released, and then it
  // appends after our record instead of over it.
  ZKO_dBaseFld other(renamed, "", true, true);
  EXPECT_FALSE(other.ZKFLOCK());
  EXPECT_TRUE(t.ZKLOCKOFF());
  EXPECT_FALSE(t.FILEISLOCKED);
  EXPECT_FALSE(tabletest::locked_by_other(renamed, t.DFDIRTYREADMIN));
  EXPECT_FALSE(tabletest::locked_by_other(renamed, Morvane6DBF::kTableLockBase));
  ASSERT_TRUE(other.ZKFLOCK());
  append_rows(other, 2, 2);
  EXPECT_EQ(other.RECNUMBER, 2);
  other.ZKLOCKOFF();
  t.ZKGETREC(1);
  EXPECT_EQ(t.ZKSTRINGGET("NAME"), "ROW1");
  t.ZKGETREC(2);
  EXPECT_EQ(t.ZKSTRINGGET("NAME"), "ROW2");
}

TEST_F(Durability, EveryUnlockClearsTheFileLockState) {
  struct Case {
    const char* what;
    std::function<void(ZKO_dBaseFld&)> release;
  };
  const Case cases[] = {
      {"ZKLOCKOFF", [](ZKO_dBaseFld& t) { t.ZKLOCKOFF(); }},
      {"ZKUNLOCK", [](ZKO_dBaseFld& t) { t.ZKUNLOCK(); }},
      {"ZKFORCEUNLOCK", [](ZKO_dBaseFld& t) { t.ZKFORCEUNLOCK(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    std::string path = make_table(dir, "t.dbf", '0');
    ZKO_dBaseFld t(path, "", true, true);
    ASSERT_TRUE(t.ZKFLOCK());
    append_rows(t, 1, 2);
    EXPECT_EQ(header_count(path), 0u);
    c.release(t);
    EXPECT_FALSE(t.FILEISLOCKED);
    EXPECT_EQ(t.LOCKCOUNT(), 0);
    EXPECT_EQ(header_count(path), 2u);  // written before the lock went
    EXPECT_FALSE(tabletest::locked_by_other(path, t.DFDIRTYREADMIN));
    EXPECT_FALSE(tabletest::locked_by_other(path, Morvane6DBF::kTableLockBase));
  }
}

// ---------------------------------------------------------------- memo edits

struct MemoKind {
  char type;
  const char* memo_file;
};
constexpr MemoKind kMemoKinds[] = {{'3', "t.dbt"}, {'4', "t.dbt"}, {'F', "t.fpt"}};

// Appends the record KEPT with the memo TEXT.
void append_kept(ZKO_dBaseFld& t, const std::string& text) {
  t.ZKBLANK();
  t.ZKSTRINGPUT("NAME", "KEPT");
  t.ZKSTRINGPUT("NOTES", text);
  t.ZKAPPEND();
}

TEST_F(Durability, AMemoEditGivenUpLeavesTheStoredMemo) {
  const std::string original(600, 'o');
  for (const MemoKind& kind : kMemoKinds) {
    SCOPED_TRACE(kind.type);
    ScratchDir dir;
    std::string path = make_table(dir, "t.dbf", kind.type);
    {
      ZKO_dBaseFld t(path, "", true, true);
      append_kept(t, original);
      // Every length of new text, each given up by reading the record again.
      for (size_t len : {5u, 600u, 1500u}) {
        t.ZKGETREC(1);
        t.ZKSTRINGPUT("NOTES", std::string(len, 'n'));
        t.ZKGETREC(1);
        EXPECT_EQ(t.ZKSTRINGGET("NOTES"), original);
      }
    }
    ZKO_dBaseFld t(path, "", false, true);
    t.ZKGETREC(1);
    EXPECT_EQ(t.ZKSTRINGGET("NOTES"), original);
    expect_readers_see(dir, path, listing({{"KEPT", original}}));
  }
}

TEST_F(Durability, AFailedRecordWriteLeavesTheStoredMemo) {
  const std::string original = "the stored text";
  for (const MemoKind& kind : kMemoKinds) {
    SCOPED_TRACE(kind.type);
    ScratchDir dir;
    std::string path = make_table(dir, "t.dbf", kind.type);
    ZKO_dBaseFld t(path, "", true, true);
    append_kept(t, original);
    t.ZKGETREC(1);
    t.ZKSTRINGPUT("NOTES", std::string(700, 'n'));
    // The table refuses the record: the memo file is written, the table is not.
    auto& sys = Morvane6System::sys_calls();
    const int table_fd = t.FILEHANDLE();
    sys.sleep = [](uint32_t) {};
    sys.pwrite = [table_fd](int fd, const void* b, size_t n, off_t o) -> ssize_t {
      if (fd == table_fd) {
        errno = EIO;
        return -1;
      }
      return ::pwrite(fd, b, n, o);
    };
    EXPECT_NE(error_of([&] { t.ZKPUTREC(1); }), "(no error)");
    Morvane6System::reset_sys_calls();
    t.ZKGETREC(1);
    EXPECT_EQ(t.ZKSTRINGGET("NOTES"), original);
    t.CLOSETABLE();
    expect_readers_see(dir, path, listing({{"KEPT", original}}));
  }
}

TEST_F(Durability, AStoredEditGivesTheOldRunBackOnlyAfterTheRecordIsWritten) {
  std::string path = make_table(dir_, "t.dbf", '4');
  ZKO_dBaseFld t(path, "", true, true);
  t.ZKBLANK();
  t.ZKSTRINGPUT("NAME", "ONE");
  t.ZKSTRINGPUT("NOTES", std::string(600, 'a'));  // blocks 1-2
  t.ZKAPPEND();
  auto dbt = [&] { return read_all(dir_.file("t.dbt")); };
  t.ZKGETREC(1);
  t.ZKSTRINGPUT("NOTES", "short");
  EXPECT_EQ(ByteCodec::get_le32(dbt().data()), 4u);  // no run freed yet
  t.ZKPUTREC(1);
  EXPECT_EQ(ByteCodec::get_le32(dbt().data()), 1u);  // the old run heads the chain
  EXPECT_EQ(t.ZKSTRINGGET("NOTES"), "short");
  // The freed run is what the next memo takes.
  t.ZKSTRINGPUT("NOTES", "again");
  EXPECT_EQ(t.ZKFIELDGET("NOTES"), "         1");
  t.ZKPUTREC(1);
  t.CLOSETABLE();
  expect_readers_see(dir_, path, listing({{"ONE", "again"}}));
}

// A read that fails may leave anything in the buffer it was reading into. The stored
// image of the record read before must not be taken for what is on disk then: an edit
// of that record gave the memo blocks named in the half-read image back, and the next
// memo written took the blocks of another record's memo.
TEST_F(Durability, AFailedReadLeavesNoStoredImageToGiveMemosBackFrom) {
  std::string path = make_table(dir_, "t.dbf", '4');
  // Shared, so that every record read reaches the system.
  ZKO_dBaseFld t(path, "", true, true);
  for (const auto& [name, fill] : {std::pair{"ONE", 'a'}, std::pair{"TWO", 'b'}}) {
    t.ZKBLANK();
    t.ZKSTRINGPUT("NAME", name);
    t.ZKSTRINGPUT("NOTES", std::string(600, fill));
    t.ZKAPPEND();
  }
  t.ZKGETREC(1);
  // Record 2's read fills the buffer, then fails on every try.
  bool on = true;
  auto& sys = Morvane6System::sys_calls();
  sys.sleep = [](uint32_t) {};
  sys.pread = [&on](int fd, void* b, size_t n, off_t o) -> ssize_t {
    const ssize_t r = ::pread(fd, b, n, o);
    if (!on || r < 0) return r;
    errno = EIO;
    return -1;
  };
  EXPECT_NE(error_of([&] { t.ZKGETREC(2); }).find("in Read of file"), std::string::npos);
  on = false;
  // The buffer still holds record 1; its edit is written, and a new memo follows.
  EXPECT_EQ(t.ZKSTRINGGET("NAME"), "ONE");
  t.ZKSTRINGPUT("NOTES", "short");
  t.ZKPUTREC(1);
  t.ZKBLANK();
  t.ZKSTRINGPUT("NAME", "THREE");
  t.ZKSTRINGPUT("NOTES", std::string(600, 'c'));
  t.ZKAPPEND();
  t.ZKGETREC(2);
  EXPECT_EQ(t.ZKSTRINGGET("NOTES"), std::string(600, 'b'));
  t.CLOSETABLE();
  expect_readers_see(
      dir_, path,
      listing(
          {{"ONE", "short"}, {"TWO", std::string(600, 'b')}, {"THREE", std::string(600, 'c')}}));
}

// ---------------------------------------------------------------- creation

std::vector<std::string> names_in(const ScratchDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Durability, AFailedCreationLeavesNothingHalfMade) {
  std::vector<std::string> schema = {"NAME,C,10,0", "NOTES,M,10,0"};
  // The memo file's name is taken by a directory.
  std::filesystem::create_directory(dir_.file("t.dbt"));
  EXPECT_EQ(error_of([&] { Morvane6DBF::ZKCREATEDBF2(dir_.file("t"), '3', &schema); }),
            "Could not create file " + dir_.file("t.dbt"));
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"t.dbt"});
  std::filesystem::remove(dir_.file("t.dbt"));
  // Writing the memo file fails (a full disk).
  int writes = 0;
  auto& sys = Morvane6System::sys_calls();
  sys.sleep = [](uint32_t) {};
  sys.pwrite = [&](int fd, const void* b, size_t n, off_t o) -> ssize_t {
    if (++writes >= 2) {
      errno = ENOSPC;
      return -1;
    }
    return ::pwrite(fd, b, n, o);
  };
  EXPECT_NE(error_of([&] { Morvane6DBF::ZKCREATEDBF2(dir_.file("t"), '3', &schema); }),
            "(no error)");
  EXPECT_TRUE(names_in(dir_).empty());
  Morvane6System::reset_sys_calls();
}

TEST_F(Durability, AFailedCreationLeavesTheTableItWouldReplace) {
  std::string path = make_table(dir_, "t.dbf", '3');
  {
    ZKO_dBaseFld t(path, "", true, false);
    t.ZKBLANK();
    t.ZKSTRINGPUT("NAME", "OLD");
    t.ZKSTRINGPUT("NOTES", "old memo");
    t.ZKAPPEND();
  }
  auto dbf = read_all(path);
  auto dbt = read_all(dir_.file("t.dbt"));
  std::vector<std::string> schema = {"OTHER,C,5,0", "TEXT,M,10,0"};
  struct Case {
    const char* what;
    std::function<void()> inject;
  };
  auto& sys = Morvane6System::sys_calls();
  const Case cases[] = {
      {"memo file not written",
       [&] {
         sys.sleep = [](uint32_t) {};
         sys.pwrite = [](int fd, const void* b, size_t n, off_t o) -> ssize_t {
           if (n == 513) {
             errno = ENOSPC;
             return -1;
           }
           return ::pwrite(fd, b, n, o);
         };
       }},
      {"memo file not moved into place",
       [&] {
         sys.rename = [](const char* from, const char* to, unsigned flags) {
           if (std::string(to).ends_with(".dbt")) {
             errno = EACCES;
             return -1;
           }
           return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Morvane6System::reset_sys_calls();
    c.inject();
    EXPECT_NE(error_of([&] { Morvane6DBF::ZKCREATEDBF2(dir_.file("t"), '3', &schema); }),
              "(no error)");
    Morvane6System::reset_sys_calls();
    EXPECT_EQ(read_all(path), dbf);
    EXPECT_EQ(read_all(dir_.file("t.dbt")), dbt);
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"t.dbf", "t.dbt"}));
  }
  // Without a fault the new table replaces the old one whole.
  Morvane6DBF::ZKCREATEDBF2(dir_.file("t"), '3', &schema).reset();
  ZKO_dBaseFld t(path, "", false, true);
  EXPECT_EQ(t.NUMRECS, 0);
  EXPECT_EQ(t.ZKFIELDNAME(1), "OTHER");
  EXPECT_EQ(read_all(dir_.file("t.dbt")).size(), 513u);
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"t.dbf", "t.dbt"}));
}

TEST_F(Durability, FieldNamesEqualAfterTheCutAreRefused) {
  struct Case {
    std::vector<std::string> schema;
    bool refused;
  };
  const Case cases[] = {
      {{"CUSTOMERNAME1,C,10,0", "CUSTOMERNAME2,C,10,0"}, true},
      {{"name,C,10,0", "NAME,N,3,0"}, true},
      {{"CUSTOMERNA,C,10,0", "CUSTOMERNB,C,10,0"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema[0]);
    ScratchDir dir;
    if (c.refused) {
      EXPECT_EQ(error_of([&] { Morvane6DBF::ZKCREATEDBF2(dir.file("t"), '3', &c.schema); }),
                "Field list is invalid");
      EXPECT_TRUE(names_in(dir).empty());
    } else {
      EXPECT_NE(Morvane6DBF::ZKCREATEDBF2(dir.file("t"), '3', &c.schema), nullptr);
    }
  }
}

// ---------------------------------------------------------------- smaller promises

TEST_F(Durability, AFailedAppendKeepsNoRecordLock) {
  std::string path = make_table(dir_, "t.dbf", '0');
  ZKO_dBaseFld t(path, "", true, true);
  t.LOCKAPPEND4EDIT = true;
  bool failing = true;
  fail_writes(&failing, EIO);
  t.ZKBLANK();
  EXPECT_NE(error_of([&] { t.ZKAPPEND(); }), "(no error)");
  EXPECT_EQ(t.LOCKCOUNT(), 0);
  failing = false;
  EXPECT_EQ(t.ZKAPPEND(), 1);
  EXPECT_EQ(t.LOCKCOUNT(), 1);  // the new record's lock
  t.ZKUNLOCK();
  EXPECT_TRUE(t.ZKRLOCK());
}

// A shared table's record counts once the header that counts it is written: when that
// write fails, the append raises as not done, the count stays and the next append
// takes the same place.
TEST_F(Durability, ASharedAppendWhoseHeaderFailsIsNotCounted) {
  std::string path = make_table(dir_, "t.dbf", '0');
  ZKO_dBaseFld t(path, "", true, true);
  append_rows(t, 1, 2);
  int writes = 0;
  auto& sys = Morvane6System::sys_calls();
  sys.sleep = [](uint32_t) {};
  sys.pwrite = [&writes](int fd, const void* b, size_t n, off_t o) -> ssize_t {
    // The record goes through; the header after it finds the disk full.
    if (++writes >= 2) {
      errno = ENOSPC;
      return -1;
    }
    return ::pwrite(fd, b, n, o);
  };
  t.ZKBLANK();
  t.ZKSTRINGPUT("NAME", row_name(9));
  EXPECT_EQ(error_of([&] { t.ZKAPPEND(); }),
            Format("Error %d in Write of file %s at block %d", ENOSPC, path, 0));
  EXPECT_EQ(t.NUMRECS, 2);
  EXPECT_FALSE(t.failed_after_write());
  Morvane6System::reset_sys_calls();
  append_rows(t, 3, 3);
  EXPECT_EQ(t.NUMRECS, 3);
  t.CLOSETABLE();
  EXPECT_EQ(header_count(path), 3u);
  expect_readers_see(dir_, path, listing(plain_rows(3)));
}

TEST_F(Durability, AFailedDeleteOrRecallLeavesTheBuffer) {
  std::string path = make_table(dir_, "t.dbf", '0');
  ZKO_dBaseFld t(path, "", true, true);
  append_rows(t, 1, 1);
  t.ZKGETREC(1);
  bool failing = true;
  fail_writes(&failing, EIO);
  EXPECT_NE(error_of([&] { t.ZKDELETEREC(); }), "(no error)");
  EXPECT_EQ(t.CURRECORD[0], ' ');
  EXPECT_EQ(t.CURRECCHG[0], 0);
  failing = false;
  t.ZKDELETEREC();
  failing = true;
  EXPECT_NE(error_of([&] { t.ZKUNDELETE(); }), "(no error)");
  EXPECT_EQ(t.CURRECORD[0], '*');
  failing = false;
  t.ZKGETREC(1);
  EXPECT_TRUE(t.ZKDELFLAG());
}

class CountingTable : public ZKO_dBaseFld {
 public:
  using ZKO_dBaseFld::ZKO_dBaseFld;
  bool ZKDBFEVENT(dbFileEvent e, int32_t a) override {
    if (e == dbRecordChange) ++record_changes;
    return ZKO_dBaseFld::ZKDBFEVENT(e, a);
  }
  int record_changes = 0;
};

TEST_F(Durability, StuffingASearchImageWritesNothing) {
  std::string path = make_table(dir_, "t.dbf", '3');
  CountingTable t(path, "", true, true);
  append_rows(t, 1, 1);
  t.ZKGETREC(1);
  auto dbf = read_all(path);
  auto dbt = read_all(dir_.file("t.dbt"));
  int before = t.record_changes;
  std::vector<char> image(static_cast<size_t>(t.RECLEN) + 1);
  t.ZKSTUFFABUFFER(image.data(), "NAME;NOTES", {Variant("KEY"), Variant("memo key")});
  EXPECT_EQ(std::string(image.data() + 1, 10), "KEY       ");
  EXPECT_EQ(std::string(image.data() + 11, 10), std::string(10, ' '));
  EXPECT_EQ(t.record_changes, before);
  for (int32_t i = 0; i <= t.NUMFIELDS; ++i) EXPECT_EQ(t.CURRECCHG[i], 0) << i;
  EXPECT_FALSE(t.RECMODIFIED);
  EXPECT_EQ(t.ZKSTRINGGET("NAME"), "ROW1");
  EXPECT_EQ(read_all(path), dbf);
  EXPECT_EQ(read_all(dir_.file("t.dbt")), dbt);
}

TEST_F(Durability, MemoBlockNumbersOutOfRangeAreBadMemos) {
  std::string path = make_table(dir_, "t.dbf", '3');
  ZKO_dBaseFld t(path, "", true, true);
  const std::string bad = "Memo record is bad in " + dir_.file("t.dbt");
  for (const char* field : {"9999999999", "-1", "       1.5"}) {
    SCOPED_TRACE(field);
    t.ZKBLANK();
    t.ZKFIELDPUT("NOTES", field);
    EXPECT_EQ(error_of([&] { t.ZKMEMOSIZE("NOTES"); }), bad);
    EXPECT_EQ(error_of([&] { t.ZKSTRINGGET("NOTES"); }), bad);
    EXPECT_EQ(error_of([&] { t.ZKSTRINGPUT("NOTES", "x"); }), bad);
  }
}

TEST_F(Durability, TablesStayWithin2GiBAndRecordLocksWithinTheirRegion) {
  // A header that counts enough 60000-byte records to reach 2 GiB.
  std::vector<uint8_t> img =
      tabletest::table_image(0x03, {{"WIDE", 'C', 0x60, 0xEA}}, {});  // 60000 bytes
  ByteCodec::put_le32(img.data() + 4, 35791);
  std::string path = dir_.file("big.dbf");
  tabletest::write_all(path, img);
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared);
    ZKO_dBaseDBF t(path, "", true, shared);
    EXPECT_EQ(error_of([&] { t.ZKAPPEND(); }), "Error writing to " + path);
    EXPECT_EQ(t.NUMRECS, 35791);
    EXPECT_EQ(read_all(path).size(), img.size());
    // Record 17897 would lock past the append byte of the default protocol.
    t.RECNUMBER = 17897;
    EXPECT_EQ(error_of([&] { t.ZKRLOCK(); }), "Record request beyond range of table");
    t.RECNUMBER = 0;
    EXPECT_EQ(error_of([&] { t.ZKRLOCK(); }), "Record request beyond range of table");
    t.RECNUMBER = 1;
    EXPECT_TRUE(t.ZKRLOCK());
    t.ZKUNLOCK();
  }
}

// ---------------------------------------------------------------- mixed lock protocols

const char* protocol_name(ZKsetLokProtocol p) {
  static const char* const names[] = {"Default", "DB4Lock", "ClipLock", "FoxLock"};
  return names[static_cast<int>(p)];
}

// A Default table with index files open: its record locks lie where the protocol puts
// them for such a table, not where a table without index files locks.
class IndexedTable : public ZKO_dBaseFld {
 public:
  using ZKO_dBaseFld::ZKO_dBaseFld;
  bool ZKWITHINDEX() override { return true; }
};

std::unique_ptr<ZKO_dBaseFld> open_under(const std::string& path, ZKsetLokProtocol p,
                                         bool indexed = false) {
  std::unique_ptr<ZKO_dBaseFld> t = indexed ? std::make_unique<IndexedTable>(path, "", true, true)
                                            : std::make_unique<ZKO_dBaseFld>(path, "", true, true);
  t->ZKSETLOCKPROTOCOL(p);
  return t;
}

// Two tables open on one file have two open file descriptions, whose locks exclude each
// other as two programs' do. What one holds (a record lock on record 2, a file lock, a
// full-file lock) keeps the other, under another protocol, from locking and writing
// what the holder may write: the record, the table, an append.
TEST_F(Durability, LocksUnderOneProtocolExcludeProgramsUnderAnother) {
  using P = ZKsetLokProtocol;
  struct Pair {
    P holder, other;
    bool holder_indexed, other_indexed;
  };
  const Pair pairs[] = {
      {P::Default, P::ClipLock, false, false}, {P::ClipLock, P::Default, false, false},
      {P::Default, P::DB4Lock, false, false},  {P::DB4Lock, P::Default, false, false},
      {P::ClipLock, P::DB4Lock, false, false}, {P::DB4Lock, P::FoxLock, false, false},
      {P::Default, P::Default, true, false},   {P::Default, P::Default, false, false},
  };
  enum Hold { RecordTwo, FileLock, FullFileLock };
  Morvane6System::sys_calls().sleep = [](uint32_t) {};
  for (const Pair& c : pairs) {
    for (Hold hold : {RecordTwo, FileLock, FullFileLock}) {
      SCOPED_TRACE(std::string(protocol_name(c.holder)) + (c.holder_indexed ? "+index" : "") +
                   " holds " + std::to_string(hold) + ", other " + protocol_name(c.other) +
                   (c.other_indexed ? "+index" : ""));
      const std::string path = make_table(dir_, "x.dbf", '0');
      {
        ZKO_dBaseFld setup(path, "", true, false);
        append_rows(setup, 1, 3);
      }
      auto holder = open_under(path, c.holder, c.holder_indexed);
      auto other = open_under(path, c.other, c.other_indexed);
      other->SETZKWRDACCESSMILISECONDS(2);
      other->SETZKWRDACCESSMSECDELAY(1);
      holder->ZKGETREC(2);
      ASSERT_TRUE(hold == RecordTwo  ? holder->ZKRLOCK()
                  : hold == FileLock ? holder->ZKFLOCK()
                                     : holder->ZKLOCKFULLFILE());
      other->ZKGETREC(2);
      EXPECT_FALSE(other->ZKRLOCK());
      EXPECT_EQ(other->LOCKCOUNT(), 0);
      other->ZKGETREC(3);
      EXPECT_EQ(other->ZKRLOCK(), hold == RecordTwo);
      other->ZKUNLOCK();
      EXPECT_FALSE(other->ZKFLOCK());
      EXPECT_FALSE(other->ZKLOCKFULLFILE());
      EXPECT_EQ(other->LOCKCOUNT(), 0);
      other->ZKBLANK();
      other->ZKSTRINGPUT("NAME", "OTHER");
      if (hold == RecordTwo) {
        EXPECT_EQ(other->ZKAPPEND(), 4);
      } else {
        EXPECT_EQ(error_of([&] { other->ZKAPPEND(); }), "Can not Lock file " + path);
        EXPECT_EQ(other->NUMRECS, 3);
      }
      // Once the holder lets go, the other takes what it was refused, and the refusals
      // left nothing of the other's held: a third program under its protocol locks it all.
      holder->ZKLOCKOFF();
      auto third = open_under(path, c.other, c.other_indexed);
      for (ZKO_dBaseFld* t : {third.get(), other.get()}) {
        t->ZKGETREC(2);
        EXPECT_TRUE(t->ZKRLOCK());
        t->ZKLOCKOFF();
        EXPECT_TRUE(t->ZKLOCKFULLFILE());
        t->ZKLOCKOFF();
        EXPECT_TRUE(t->ZKFLOCK());
        t->ZKLOCKOFF();
      }
      third.reset();
      holder.reset();
      other.reset();
      std::filesystem::remove(path);
    }
  }
}

// Two programs append to one shared table, each under its own lock protocol, and each
// rewrites its own half of the first records under record locks as it goes. Every
// append that returned is in a record of its own, and every record rewritten holds its
// last rewrite; python3-dbfread and Perl's XBase module read the same table.
TEST_F(Durability, ProgramsUnderDifferentProtocolsLoseNoAppend) {
  using P = ZKsetLokProtocol;
  constexpr int kFirst = 100;     // records both rewrite, half each
  constexpr int kAppends = 2000;  // appended by each program
  const std::pair<P, P> pairs[] = {{P::Default, P::ClipLock},
                                   {P::Default, P::DB4Lock},
                                   {P::ClipLock, P::DB4Lock},
                                   {P::Default, P::Default}};
  for (const auto& [first, second] : pairs) {
    SCOPED_TRACE(std::string(protocol_name(first)) + " and " + protocol_name(second));
    const std::string path = make_table(dir_, "s.dbf", '0');
    {
      ZKO_dBaseFld setup(path, "", true, false);
      append_rows(setup, 1, kFirst);
    }
    // The name program ID gives its SEQth append, and record R at its SEQth rewrite.
    auto appended = [](int id, int seq) {
      return std::string(1, char('A' + id)) + std::to_string(seq);
    };
    auto rewritten = [](int id, int seq) {
      return std::string(1, char('a' + id)) + std::to_string(seq);
    };
    auto own_record = [](int id, int seq) { return 1 + id * (kFirst / 2) + seq % (kFirst / 2); };
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t pids[2];
    for (int id = 0; id < 2; ++id) {
      pids[id] = ::fork();
      if (pids[id] != 0) continue;
      int rc = 0;
      try {
        // A refused lock is tried again at once, so the two run side by side.
        Morvane6System::sys_calls().sleep = [](uint32_t) { ::sched_yield(); };
        auto t = open_under(path, id == 0 ? first : second);
        t->SETZKWRDACCESSMSECDELAY(1);
        t->SETZKWRDACCESSMILISECONDS(60000);
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        (void)!::read(go[0], &c, 1);
        for (int seq = 1; seq <= kAppends && rc == 0; ++seq) {
          t->ZKBLANK();
          t->ZKSTRINGPUT("NAME", appended(id, seq));
          // An append whose lock a busy machine kept from it raised before it wrote
          // anything, and is made again as a program would.
          for (int refused = 0;; ++refused) {
            try {
              t->ZKAPPEND();
              break;
            } catch (const EMorvaneError& e) {
              if (refused == 1000 || e.Message() != "Can not Lock file " + path) throw;
            }
          }
          const int r = own_record(id, seq);
          t->ZKGETREC(r);
          if (!t->ZKRLOCK()) rc = 3;
          t->ZKSTRINGPUT("NAME", rewritten(id, seq));
          t->ZKPUTREC(r);
          t->ZKUNLOCK();
        }
        t->CLOSETABLE();
      } catch (const std::exception& e) {
        StdErr::WriteLn(e.what());
        rc = 2;
      }
      ::_exit(rc);
    }
    char c = 0;
    for (int k = 0; k < 2; ++k) ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(::write(go[1], "gg", 2), 2);
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

    // Every append in a record of its own, each program's in the order it made them.
    ZKO_dBaseFld t(path, "", false, true);
    EXPECT_EQ(t.NUMRECS, kFirst + 2 * kAppends);
    std::vector<std::pair<std::string, std::string>> rows;
    std::vector<int> seqs[2];
    int strays = 0;
    for (int r = 1; r <= t.NUMRECS; ++r) {
      t.ZKGETREC(r);
      std::string name = t.ZKSTRINGGET("NAME");
      name.erase(name.find_last_not_of(' ') + 1);
      rows.push_back({name, ""});
      if (r <= kFirst) continue;
      const int id = name.empty() ? -1 : name[0] - 'A';
      if (id == 0 || id == 1)
        seqs[id].push_back(std::atoi(name.c_str() + 1));
      else
        ++strays;
    }
    EXPECT_EQ(strays, 0);
    for (int id = 0; id < 2; ++id) {
      SCOPED_TRACE(appended(id, 0));
      std::vector<int> want(kAppends);
      std::iota(want.begin(), want.end(), 1);
      std::vector<int> got = seqs[id], lost;
      std::sort(got.begin(), got.end());
      std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                          std::back_inserter(lost));
      EXPECT_EQ(lost.size(), 0u) << "first lost: " << (lost.empty() ? 0 : lost[0]);
      EXPECT_TRUE(seqs[id] == want);
    }
    // The rewritten records hold what their owner wrote last.
    for (int id = 0; id < 2; ++id)
      for (int seq = kAppends - kFirst / 2 + 1; seq <= kAppends; ++seq)
        EXPECT_EQ(rows[static_cast<size_t>(own_record(id, seq) - 1)].first, rewritten(id, seq));
    t.CLOSETABLE();
    EXPECT_EQ(read_all(path).size(), 65u + static_cast<size_t>(t.NUMRECS) * 11 + 1);
    expect_readers_see(dir_, path, listing(rows));
    std::filesystem::remove(path);
  }
}

}  // namespace
