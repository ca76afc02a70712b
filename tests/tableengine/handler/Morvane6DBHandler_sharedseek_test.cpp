// Seeks on a table open shared while other programs write it. Every format keeps a change
// sign (NTX and CDX a counter of their own, NDX and MDX a count beside the mark), so a
// seek uses the pages kept from the seeks before it while no other program has written. Two
// writers in other processes take turns appending records with new keys (splitting the
// same leaves again and again) and rewriting records to new keys (their old keys gone),
// each with the index open; after every turn each seek of the reader finds exactly what
// the table then holds, and the counter on disk has grown by one for every record write
// of either writer. The reader's own writes between the turns are found as well. A live
// writer's mark on disk has a seek wait for its lock and then read from the disk; a dead
// writer's mark has every seek refuse the file. A CDX write after a foreign one counts on
// from it and still reports it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "HandlerTestSupport.h"
#include "classlib/Format.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6Tools.h"

namespace {

using handlertest::HandlerTest;

constexpr int kRows = 1200;
constexpr int kTurns = 6;
constexpr int kAppends = 30;   // a turn's appends
constexpr int kRewrites = 20;  // and rewrites

// Names are all eight characters long: none is the beginning of another.
std::string first_name(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "S%07d", (i * 7919) % kRows);
  return buf;
}
std::string appended_name(int turn, int j) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "A%02d%05d", turn, j);
  return buf;
}
std::string rewritten_name(int turn, int j) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "R%02d%05d", turn, j);
  return buf;
}
// The record the Jth rewrite of TURN changes, of COUNT records.
int32_t rewritten_record(int turn, int j, int32_t count) {
  return 1 + static_cast<int32_t>((static_cast<int64_t>(turn) * 7349 + j * 131) % count);
}

// What a turn does to the names of the records (index 0 unused).
void apply_turn(int turn, std::vector<std::string>& names) {
  for (int j = 0; j < kAppends; ++j) names.push_back(appended_name(turn, j));
  const auto count = static_cast<int32_t>(names.size() - 1);
  for (int j = 0; j < kRewrites; ++j)
    names[static_cast<size_t>(rewritten_record(turn, j, count))] = rewritten_name(turn, j);
}

// A program that has the table open shared with its index file and does a turn
// of writes when asked; it answers 'y' when the turn is written.
class Writer {
 public:
  Writer(const std::string& table, const std::string& file, const std::string& tag) {
    if (::pipe(to_) != 0 || ::pipe(from_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) serve(table, file, tag);
  }
  ~Writer() {
    const char quit = 'q';
    (void)!::write(to_[1], &quit, 1);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    for (int fd : {to_[0], to_[1], from_[0], from_[1]}) ::close(fd);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Opened and ready ('y'), or not.
  bool ready() { return answer() == 'y'; }
  bool write_turn(int turn) {
    const auto c = static_cast<char>(turn);
    return ::write(to_[1], &c, 1) == 1 && answer() == 'y';
  }

 private:
  char answer() {
    char a = '?';
    if (pid_ <= 0 || ::read(from_[0], &a, 1) != 1) return '?';
    return a;
  }
  [[noreturn]] void serve(const std::string& table, const std::string& file,
                          const std::string& tag) {
    char a = 'n';
    try {
      ZKO_dBHandler t(table, "", true, true);
      a = t.ZKINDEX(file, tag) == 0 && t.INDEXMASTER ? 'y' : 'n';
      (void)!::write(from_[1], &a, 1);
      char command = 0;
      while (::read(to_[0], &command, 1) == 1 && command != 'q') {
        a = 'n';
        try {
          const int turn = command;
          for (int j = 0; j < kAppends; ++j) {
            t.ZKBLANK();
            t.ZKFIELDPUTN(1, appended_name(turn, j));
            t.ZKFIELDPUTN(2, "1");
            t.ZKAPPEND();
          }
          const int32_t count = t.ZKRECORDCOUNT(false);
          for (int j = 0; j < kRewrites; ++j) {
            const int32_t r = rewritten_record(turn, j, count);
            t.ZKGETREC(r);
            t.ZKFIELDPUTN(1, rewritten_name(turn, j));
            t.ZKPUTREC(r);
          }
          a = 'y';
        } catch (...) {
          a = 'e';
        }
        (void)!::write(from_[1], &a, 1);
      }
      t.ZKINDEXCLEAR();
    } catch (...) {
      (void)!::write(from_[1], &a, 1);
    }
    ::_exit(0);
  }

  int to_[2] = {-1, -1};
  int from_[2] = {-1, -1};
  pid_t pid_ = -1;
};

struct Format {
  const char* file;
  const char* tag;     // of the build: none for a single-tag file
  const char* select;  // the tag's name
  bool keeps_pages;    // the format keeps a change sign
  int64_t mark_at;     // the byte of its "needs rebuild" mark
};

const Format kFormats[] = {{"seek.ntx", "", "SEEK", true, 1016},
                           {"seek.cdx", "NAME", "NAME", true, 16},
                           {"seek.ndx", "", "SEEK", true, 8},
                           {"seek.mdx", "NAME", "NAME", true, 47}};

// The change counter as the file holds it: NTX at byte 2 of the header, CDX at byte 8
// of the compound header (big-endian), NDX and MDX in the three bytes after the mark.
int64_t counter_on_disk(const std::string& path, const Format& f) {
  const std::vector<uint8_t> bytes = tabletest::read_all(path);
  if (bytes.size() < 64) return -1;
  if (std::string(f.file).ends_with(".ntx")) return Morvane6Tools::get_le16(bytes.data() + 2);
  if (std::string(f.file).ends_with(".cdx")) return Morvane6Tools::get_be32(bytes.data() + 8);
  const uint8_t* count = bytes.data() + f.mark_at + 1;
  return count[0] | (count[1] << 8) | (count[2] << 16);
}

class SharedSeekTest : public HandlerTest {
 protected:
  std::string write_table(std::vector<std::string>& names) {
    std::vector<std::string> records;
    names.assign(1, "");
    for (int i = 0; i < kRows; ++i) {
      std::string name = first_name(i);
      names.push_back(name);
      name.resize(20, ' ');
      records.push_back(name + "           1");
    }
    const std::string path = dir_.file("seek.dbf");
    tabletest::write_all(
        path, tabletest::table_image(0x03, {{"NAME", 'C', 20, 0}, {"AMT", 'N', 12, 0}}, records));
    return path;
  }
  // The table with F's index file built; NAMES as write_table.
  std::string write_indexed_table(const Format& f, std::vector<std::string>& names) {
    const std::string path = write_table(names);
    handlertest::build_name_index(path, f.file, f.tag);
    return path;
  }
};

// Every name the table holds is found on its record, every name it held before is not.
void expect_table_state(ZKO_dBHandler& t, const std::vector<std::string>& names,
                        const std::vector<std::string>& gone) {
  for (size_t r = 1; r < names.size(); ++r) {
    ASSERT_TRUE(t.ZKFIND(names[r])) << names[r];
    ASSERT_EQ(t.RECNUMBER, static_cast<int32_t>(r)) << names[r];
    ASSERT_EQ(std::string(t.text_view(1)).substr(0, 8), names[r]);
  }
  for (const std::string& n : gone) ASSERT_FALSE(t.ZKFIND(n)) << n << " is gone";
}

// Writes VALUE at byte AT of the file at PATH as a writer's mark would stand there,
// its size and change time left as they were: only the mark tells.
void put_mark_byte(const std::string& path, int64_t at, uint8_t value) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, &value, 1, at), 1);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  EXPECT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

TEST_F(SharedSeekTest, SeeksFindWhatOtherProgramsWroteBetweenThem) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.file);
    std::vector<std::string> names;
    const std::string path = write_indexed_table(f, names);
    ZKO_dBHandler t(path, "", true, true);
    ASSERT_EQ(t.ZKINDEX(f.file, f.select), 0);
    ASSERT_NE(t.INDEXMASTER, nullptr);
    // Both writers open the files before either writes.
    Writer first(path, f.file, f.select), second(path, f.file, f.select);
    ASSERT_TRUE(first.ready());
    ASSERT_TRUE(second.ready());
    std::vector<std::string> gone;
    expect_table_state(t, names, gone);
    const int index_fd = t.index_slot(1)->DISKFILE->FILEHANDLE();
    const std::string index_path = dir_.file(f.file);
    for (int turn = 1; turn <= kTurns; ++turn) {
      SCOPED_TRACE("turn " + std::to_string(turn));
      // The reader's pages are warm: a seek reads the change sign and a leaf at most.
      if (f.keeps_pages) {
        bool found = false;
        const std::string& name = names[static_cast<size_t>(turn * 97)];
        EXPECT_LE(count_reads(index_fd, [&] { found = t.ZKFIND(name); }), 2);
        ASSERT_TRUE(found);
      }
      const int64_t counter = counter_on_disk(index_path, f);
      ASSERT_TRUE((turn % 2 ? first : second).write_turn(turn));
      if (f.keeps_pages) {
        EXPECT_EQ(counter_on_disk(index_path, f), counter + kAppends + kRewrites);
      }
      const std::vector<std::string> before = names;
      apply_turn(turn, names);
      for (size_t r = 1; r < before.size(); ++r) {
        if (names[r] != before[r]) gone.push_back(before[r]);
      }
      // The reader's own write: its seeks find that too.
      const auto r = static_cast<size_t>(1 + turn * 53);
      const std::string own = rewritten_name(50 + turn, 0);
      t.ZKGETREC(static_cast<int32_t>(r));
      t.ZKFIELDPUTN(1, own);
      t.ZKPUTREC(static_cast<int32_t>(r));
      gone.push_back(names[r]);
      names[r] = own;
      expect_table_state(t, names, gone);
    }
    t.ZKINDEXCLEAR();
  }
}

// "Index file PATH is corrupted" (Format, here, is the formats' table).
std::string corrupted_message(const std::string& path) {
  const FormatArg arg(path);
  return FormatList(Morvane6Constants::ZKERRINDEXCORRUPTED, std::span<const FormatArg>(&arg, 1));
}

// A writer's mark on disk while it holds its index lock and the change byte (a change
// in flight): a seek waits for the lock, and reads its pages from disk once the change
// is over, since what was read meanwhile may be half of the change; then the seeks are
// warm again. A mark that no program holds the change byte for (a writer that died amid
// its change) is refused at every seek as a fresh open refuses it, never read.
TEST_F(SharedSeekTest, SeeksWaitOutALiveWritersMarkAndRefuseADeadOnes) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.file);
    std::vector<std::string> names;
    const std::string path = write_indexed_table(f, names);
    const std::string index_path = dir_.file(f.file);
    ZKO_dBHandler t(path, "", true, true);
    ASSERT_EQ(t.ZKINDEX(f.file, f.select), 0);
    ZKobjIndexFile* ix = t.index_slot(1);
    ix->DISKFILE->SETZKWRDACCESSMSECDELAY(1);
    ix->DISKFILE->SETZKWRDACCESSMILISECONDS(1000);
    const int index_fd = ix->DISKFILE->FILEHANDLE();
    const std::string& name = names[kRows / 2];
    auto reads = [&] {
      bool found = false;
      const int n = count_reads(index_fd, [&] { found = t.ZKFIND(name); });
      EXPECT_TRUE(found);
      return n;
    };
    reads();
    EXPECT_LE(reads(), 2) << "warm";
    {
      // The writer: another process holding the index lock and the change byte with
      // its mark set. Its change ends (the mark cleared, the locks let go) when the
      // reader's first try for the lock has failed.
      const int64_t at = ix->index_lock_offset();
      const int64_t length = ix->index_lock_length();
      tabletest::HoldingChild writer([&](const tabletest::HoldingChild::Report& report) {
        const int fd = ::open(index_path.c_str(), O_RDWR);
        report(fd >= 0 && Morvane6System::ZKSYSLOCKFILE(fd, at, length) &&
               Morvane6System::ZKSYSLOCKFILE(fd, Morvane6LockBytes::kIndexChangeByte, 1));
      });
      ASSERT_TRUE(writer.held());
      put_mark_byte(index_path, f.mark_at, Morvane6Index::CHANGEMARK);
      int pauses = 0;
      Morvane6System::sys_calls().sleep = [&](uint32_t) {
        if (pauses++ > 0) return;
        put_mark_byte(index_path, f.mark_at, 0);
        writer.release();
      };
      EXPECT_GT(reads(), 2) << "the seek that waited out the change";
      EXPECT_EQ(pauses, 1) << "one failed try for the lock";
      Morvane6System::reset_sys_calls();
    }
    EXPECT_LE(reads(), 2) << "warm again";
    put_mark_byte(index_path, f.mark_at, Morvane6Index::CHANGEMARK);
    const std::string corrupted = corrupted_message(index_path);
    EXPECT_EQ(handlertest::error_of([&] { t.ZKFIND(name); }), corrupted) << "the dead writer's";
    EXPECT_EQ(handlertest::error_of([&] { t.ZKFIND(name); }), corrupted) << "and again";
    t.ZKINDEXCLEAR();
    ZKO_dBHandler fresh(path, "", true, true);
    EXPECT_EQ(handlertest::error_of([&] { fresh.ZKINDEX(f.file, f.select); }), corrupted);
  }
}

// A CDX write on a shared file counts on from the counter on disk, and the foreign
// write it counted on from is still reported once to the walks of the program that
// wrote after it (its paths may hold pages from before that write).
TEST_F(SharedSeekTest, ACdxWriteAfterAForeignOneCountsOnAndStillReportsIt) {
  std::vector<std::string> names;
  const Format& cdx = kFormats[1];
  const std::string path = write_indexed_table(cdx, names);
  ZKO_dBHandler a(path, "", true, true), b(path, "", true, true);
  ASSERT_EQ(a.ZKINDEX("seek.cdx", "NAME"), 0);
  ASSERT_EQ(b.ZKINDEX("seek.cdx", "NAME"), 0);
  auto append = [](ZKO_dBHandler& t, const std::string& name) {
    t.ZKBLANK();
    t.ZKFIELDPUTN(1, name);
    t.ZKAPPEND();
  };
  const int64_t start = counter_on_disk(dir_.file("seek.cdx"), cdx);
  append(a, "X0000001");
  EXPECT_EQ(counter_on_disk(dir_.file("seek.cdx"), cdx), start + 1);
  append(b, "X0000002");
  EXPECT_EQ(counter_on_disk(dir_.file("seek.cdx"), cdx), start + 2);
  EXPECT_TRUE(b.index_slot(1)->EXTERNALCHANGE()) << "a's write";
  EXPECT_FALSE(b.index_slot(1)->EXTERNALCHANGE()) << "reported once";
  EXPECT_TRUE(a.index_slot(1)->EXTERNALCHANGE()) << "b's write";
  EXPECT_FALSE(a.index_slot(1)->EXTERNALCHANGE());
  for (ZKO_dBHandler* t : {&a, &b}) {
    EXPECT_TRUE(t->ZKFIND("X0000001"));
    EXPECT_EQ(t->RECNUMBER, kRows + 1);
    EXPECT_TRUE(t->ZKFIND("X0000002"));
    EXPECT_EQ(t->RECNUMBER, kRows + 2);
  }
  a.ZKINDEXCLEAR();
  b.ZKINDEXCLEAR();
}

}  // namespace
