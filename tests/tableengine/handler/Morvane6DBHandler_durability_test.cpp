// Record writes whose files fail or whose program dies: a full disk from the Nth write
// of the table or of one index file while records are appended or rewritten, on a
// table open for exclusive and for shared use, and a program killed at each of its
// file changes while a table in exclusive use holds appended records, or while a table
// in shared use rewrites records or appends them without a file lock. Afterwards every
// record is in the table once, and each index file (NDX, NTX, CDX, MDX) is either
// refused as corrupted or agrees exactly with a scan of the table; a rebuild then
// makes it agree. The tables left behind are read by python3-dbfread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "HandlerTestSupport.h"
#include "classlib/Format.h"
#include "classlib/ScopeGuard.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6System.h"
#include "tableengine/handler/Morvane6Dataset.h"

namespace {

using handlertest::error_of;
using Morvane6Globals::NEXT_RECORD;
using Morvane6Globals::TOP_RECORD;

// The index files every case keeps open, and their tags (the tag name empty for the
// single-tag formats): names keyed NAME, compound files keyed NAME and AGE.
struct IndexFile {
  const char* file;
  std::vector<std::pair<std::string, std::string>> tags;  // tag, key
};
const std::vector<IndexFile>& index_files() {
  static const std::vector<IndexFile> files = {{"n.ndx", {{"", "NAME"}}},
                                               {"n.ntx", {{"", "NAME"}}},
                                               {"t.cdx", {{"NAME", "NAME"}, {"AGE", "AGE"}}},
                                               {"t.mdx", {{"NAME", "NAME"}, {"AGE", "AGE"}}}};
  return files;
}
std::string index_list() {
  std::string list;
  for (const IndexFile& f : index_files()) list += std::string(f.file) + ";";
  return list;
}

constexpr int kStartRecords = 40;
constexpr int kAppends = 24;
constexpr int kRewrites = 12;

// "N0007": names that sort as their numbers.
std::string padded(char letter, int k) {
  std::string digits = std::to_string(k);
  return letter + std::string(4 - std::min<size_t>(4, digits.size()), '0') + digits;
}
std::string name_of(int k) { return padded('N', k); }

// A record as the checks compare it: its name and age.
struct Rec {
  std::string name;
  int age;
};

std::vector<Rec> scan(ZKO_dBHandler& t) {
  std::vector<Rec> out;
  for (int32_t n = 1; n <= t.NUMRECS; ++n) {
    t.ZKGETREC(n);
    out.push_back({Text::Trim(t.ZKFIELDGETN(1)), std::stoi(Text::Trim(t.ZKFIELDGETN(2)))});
  }
  return out;
}

// The record numbers of TABLE in the order of KEY ("NAME" or "AGE"); the keys are unique.
std::vector<int32_t> expected_order(const std::vector<Rec>& table, const std::string& key) {
  std::vector<int32_t> order;
  for (size_t k = 0; k < table.size(); ++k) order.push_back(static_cast<int32_t>(k + 1));
  std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    const Rec& x = table[static_cast<size_t>(a - 1)];
    const Rec& y = table[static_cast<size_t>(b - 1)];
    return key == "AGE" ? x.age < y.age : x.name < y.name;
  });
  return order;
}

// The records the active tag names, in its order, without reading them.
std::vector<int32_t> entries(ZKO_dBHandler& t) {
  std::vector<int32_t> out;
  std::string key;
  for (int32_t r = t.ZKGETKEY(TOP_RECORD, key); r > 0 && !t.INDEXMASTER->TAGEOF;
       r = t.ZKGETKEY(NEXT_RECORD, key)) {
    out.push_back(r);
    if (out.size() > 10000) break;  // a tree that loops is no agreement either
  }
  return out;
}

// Where two entry lists part: ", first apart at N: A vs B", empty when they do not.
std::string first_difference(const std::vector<int32_t>& seen, const std::vector<int32_t>& want) {
  for (size_t k = 0; k < std::max(seen.size(), want.size()); ++k) {
    const int32_t a = k < seen.size() ? seen[k] : 0;
    const int32_t b = k < want.size() ? want[k] : 0;
    if (a != b) return Format(", first apart at %d: %d vs %d", static_cast<int>(k), a, b);
  }
  return "";
}

class HandlerDurability : public handlertest::HandlerTest {
 protected:
  // The table of kStartRecords records and its index files, built once per test and
  // copied into place for every run.
  void SetUp() override {
    std::vector<handlertest::Row> rows;
    for (int k = 1; k <= kStartRecords; ++k) rows.push_back({name_of(k), k, false});
    write_table("t.dbf", rows);
    {
      ZKO_dBHandler t(dir_.file("t.dbf"), "", true, false);
      for (const IndexFile& f : index_files())
        for (const auto& [tag, key] : f.tags)
          ASSERT_EQ(t.ZKINDEXTO(dir_.file(f.file), tag, key, "", ZKsetIndexUnique::Duplicates,
                                ZKsetSortStatus::Ascending),
                    0);
      t.CLOSETABLE();
    }
    for (const std::string& name : all_files())
      std::filesystem::copy_file(dir_.file(name), dir_.file("base-" + name));
  }

  static std::vector<std::string> all_files() {
    std::vector<std::string> names = {"t.dbf"};
    for (const IndexFile& f : index_files()) names.push_back(f.file);
    return names;
  }
  void restore_files() {
    for (const std::string& name : all_files())
      std::filesystem::copy_file(dir_.file("base-" + name), dir_.file(name),
                                 std::filesystem::copy_options::overwrite_existing);
  }

  // The table open with every index file, the NAME tag of the CDX file active.
  std::unique_ptr<ZKO_dBHandler> open_all(bool shared) {
    auto t = std::make_unique<ZKO_dBHandler>(dir_.file("t.dbf"), "", true, shared);
    EXPECT_EQ(t->ZKINDEX(index_list(), "NAME"), 0);
    return t;
  }
  // The descriptor of file NAME in the open table T (the table or one of its index files).
  int fd_of(ZKO_dBHandler& t, const std::string& name) {
    if (name == "t.dbf") return t.FILEHANDLE();
    for (auto& file : t.INDEXSTACK)
      if (file && file->DISKFILE &&
          Morvane6Tools::extract_file_name(file->DISKFILE->FILENAME()) == name)
        return file->DISKFILE->FILEHANDLE();
    ADD_FAILURE() << "no open file " << name;
    return -1;
  }

  // Writes to FD count in *COUNT; from the Nth on (N > 0) they fail with ENOSPC, every
  // one of them, overwrites too.
  static void full_disk_from(int fd, int n, int* count) {
    auto& sys = Morvane6System::sys_calls();
    sys.sleep = [](uint32_t) {};
    sys.pwrite = [fd, n, count](int d, const void* b, size_t len, off_t o) -> ssize_t {
      if (d == fd && ++*count >= n && n > 0) {
        errno = ENOSPC;
        return -1;
      }
      return ::pwrite(d, b, len, o);
    };
  }

  // What a run did that the checks rely on: the names whose append returned, and
  // whether everything up to the end reached the files without an error.
  struct Outcome {
    std::vector<std::string> appended;   // appends that returned normally
    std::vector<std::string> flushed;    // ... and were then written by a flush point
    std::map<int, std::string> renamed;  // record -> new name of rewrites that returned
    bool any_error = false;
  };

  // Appends kAppends records (a flush point after the first third) or rewrites
  // kRewrites records to new names and ages that change their places in both orders,
  // then closes the index files and the table; every error is caught and noted.
  static Outcome run_ops(ZKO_dBHandler& t, bool append) {
    Outcome out;
    auto attempt = [&](const std::function<void()>& f) {
      try {
        f();
        return true;
      } catch (const std::exception&) {
        out.any_error = true;
        return false;
      }
    };
    std::vector<std::string> pending;
    if (append) {
      for (int k = 1; k <= kAppends; ++k) {
        const std::string name = name_of(kStartRecords + k);
        const bool ok = attempt([&] {
          t.ZKBLANK();
          t.ZKFIELDPUTN(1, name);
          t.ZKFIELDPUTN(2, std::to_string(kStartRecords + k));
          t.ZKAPPEND();
        });
        if (ok) {
          out.appended.push_back(name);
          pending.push_back(name);
        }
        if (k == kAppends / 3 && attempt([&] { t.ZKFLUSH(); })) {
          out.flushed.insert(out.flushed.end(), pending.begin(), pending.end());
          pending.clear();
        }
      }
    } else {
      for (int k = 1; k <= kRewrites; ++k) {
        const int32_t recno = 3 * k;
        const std::string name = padded('A', 100 - k);
        const bool ok = attempt([&] {
          t.ZKGETREC(recno);
          t.ZKFIELDPUTN(1, name);
          t.ZKFIELDPUTN(2, std::to_string(900 - k));
          t.ZKPUTREC(recno);
        });
        if (ok) out.renamed[recno] = name;
      }
    }
    if (attempt([&] { t.ZKINDEXCLEAR(); }) && attempt([&] { t.CLOSETABLE(); }))
      out.flushed.insert(out.flushed.end(), pending.begin(), pending.end());
    return out;
  }

  // Every record once; the records whose writes were reported done are there; every
  // index file refused as corrupted or in agreement with the table, and in agreement
  // after a rebuild. TRACE names the case.
  void check_files(const Outcome& out, bool append, const std::string& trace) {
    SCOPED_TRACE(trace);
    Morvane6System::reset_sys_calls();
    ZKO_dBHandler t(dir_.file("t.dbf"), "", true, false);
    const std::vector<Rec> table = scan(t);
    std::set<std::string> names;
    for (const Rec& r : table) EXPECT_TRUE(names.insert(r.name).second) << "twice: " << r.name;
    std::set<int> ages;
    for (const Rec& r : table) EXPECT_TRUE(ages.insert(r.age).second) << "age twice: " << r.age;
    if (append) {
      ASSERT_GE(table.size(), static_cast<size_t>(kStartRecords));
      for (int k = 1; k <= kStartRecords; ++k)
        EXPECT_EQ(table[static_cast<size_t>(k - 1)].name, name_of(k));
      for (const std::string& name : out.flushed) EXPECT_EQ(names.count(name), 1u) << name;
      EXPECT_LE(table.size(), static_cast<size_t>(kStartRecords) + out.appended.size() + 1);
    } else {
      ASSERT_EQ(table.size(), static_cast<size_t>(kStartRecords));
      for (const auto& [recno, name] : out.renamed)
        EXPECT_EQ(table[static_cast<size_t>(recno - 1)].name, name) << recno;
    }
    check_index_files(t, table);
  }

  // The records Perl's XBase::Index reads from the NAME tag of index file FILE, in its
  // order; empty when that reader is not installed.
  std::string xbase_index_names_order(const std::string& file) {
    static const bool installed = tabletest::have("perl -MXBase::Index -e 1");
    if (!installed) return {};
    const std::string script = dir_.file("dump.pl");
    if (!std::filesystem::exists(script)) tabletest::write_xbase_index_dump(script);
    const std::map<std::string, std::string> opts = {
        {"n.ndx", ""}, {"n.ntx", "type=C"}, {"t.cdx", "tag=NAME type=C"}, {"t.mdx", "tag=NAME"}};
    int status = 0;
    const std::string out =
        tabletest::run("perl " + script + " " + dir_.file(file) + " " + opts.at(file), &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  // Each index file refused as corrupted or in agreement with TABLE, the records of the
  // open table T, and in agreement after a rebuild. A file that is not refused is read
  // in the same order by XBase::Index.
  void check_index_files(ZKO_dBHandler& t, const std::vector<Rec>& table) {
    for (const IndexFile& f : index_files()) {
      SCOPED_TRACE(f.file);
      const std::string path = dir_.file(f.file);
      const std::string opened = error_of([&] { t.ZKINDEXROUTE(path); });
      if (opened == "(no error)") {
        const std::string read = xbase_index_names_order(f.file);
        if (!read.empty()) {
          std::string want;
          for (int32_t r : expected_order(table, "NAME"))
            want += (want.empty() ? "" : ",") + std::to_string(r);
          EXPECT_EQ(read, want + "\n") << "XBase::Index";
        }
      } else {
        EXPECT_EQ(opened, Format(Morvane6Constants::ZKERRINDEXCORRUPTED, path));
        // Opened to be rebuilt, REINDEX makes it agree.
        ScopeGuard::restore_value to_rebuild(Morvane6Index::OPENMARKEDFORREBUILD, true);
        ASSERT_EQ(t.ZKINDEXROUTE(path), 0);
        t.ZKREINDEX();
      }
      for (int pass = 0; pass < 2; ++pass) {
        for (const auto& [tag, key] : f.tags) {
          const std::string tag_name =
              tag.empty() ? Text::UpperCase(Morvane6Tools::EXTRACTFILENAMEONLY(f.file)) : tag;
          std::vector<int32_t> seen;
          const std::string walked = error_of([&] {
            t.ZKSETTAGTO(tag_name, false);
            seen = entries(t);
          });
          EXPECT_EQ(walked, "(no error)") << tag_name << " pass " << pass;
          const std::vector<int32_t> want = expected_order(table, key);
          EXPECT_TRUE(seen == want)
              << tag_name << " pass " << pass << ": " << seen.size() << " entries for "
              << want.size() << " records" << first_difference(seen, want);
        }
        t.ZKSETTAGTO("", true);
        if (pass == 0) t.ZKREINDEX();
      }
      t.ZKINDEXCLEAR();
    }
  }

  // The table as python3-dbfread reads it: its names, one a line. That reader takes
  // records up to the end mark, not the header's count: records written whose header
  // could not be written follow the counted ones there.
  void expect_dbfread_reads(const std::vector<std::string>& want) {
    if (!tabletest::have("/usr/bin/python3 -c 'import dbfread'")) return;
    tabletest::write_text(dir_.file("read.py"),
                          "import sys, dbfread\n"
                          "for r in dbfread.DBF(sys.argv[1], encoding='latin-1'):\n"
                          "    print(r['NAME'].strip())\n");
    int status = 0;
    std::string out = tabletest::run(
        "/usr/bin/python3 " + dir_.file("read.py") + " " + dir_.file("t.dbf"), &status);
    EXPECT_EQ(status, 0) << out;
    std::string lines;
    for (const std::string& n : want) lines += n + "\n";
    EXPECT_EQ(out.substr(0, lines.size()), lines);
  }
  std::vector<std::string> table_names() {
    ZKO_dBHandler t(dir_.file("t.dbf"), "", false, true);
    std::vector<std::string> out;
    for (const Rec& r : scan(t)) out.push_back(r.name);
    return out;
  }
};

// ---------------------------------------------------------------- a full disk

struct SweepCase {
  bool shared;
  bool append;
  const char* target;  // the file whose writes fail
};

void PrintTo(const SweepCase& c, std::ostream* os) {
  *os << (c.shared ? "shared " : "exclusive ") << (c.append ? "append, " : "rewrite, ") << c.target;
}

class FullDiskSweep : public HandlerDurability, public ::testing::WithParamInterface<SweepCase> {};

std::string sweep_name(const ::testing::TestParamInfo<SweepCase>& info) {
  std::string target = info.param.target;
  std::replace(target.begin(), target.end(), '.', '_');
  return std::string(info.param.shared ? "Shared" : "Exclusive") +
         (info.param.append ? "Append" : "Rewrite") + "_" + target;
}

TEST_P(FullDiskSweep, EveryIndexIsRefusedOrAgreesWithTheTable) {
  const SweepCase c = GetParam();
  // The writes the operations make to the target file when nothing fails.
  int total = 0;
  {
    restore_files();
    auto t = open_all(c.shared);
    full_disk_from(fd_of(*t, c.target), 0, &total);
    Outcome out = run_ops(*t, c.append);
    EXPECT_FALSE(out.any_error);
    t.reset();
    check_files(out, c.append, "no failure");
  }
  ASSERT_GT(total, 0);
  // Every write point for small counts; evenly spread ones (the last included) beyond.
  const int step = std::max(1, total / 10);
  for (int n = 1; n <= total; n += (n + step > total && n != total) ? total - n : step) {
    restore_files();
    int count = 0;
    Outcome out;
    {
      auto t = open_all(c.shared);
      full_disk_from(fd_of(*t, c.target), n, &count);
      out = run_ops(*t, c.append);
      // The failure raised from the operation that met it.
      EXPECT_TRUE(out.any_error) << "write " << n << " of " << total;
      t.reset();  // closes what is still open, still on the full disk
    }
    check_files(out, c.append, Format("write %d of %d", n, total));
    if (HasFailure()) break;
  }
  expect_dbfread_reads(table_names());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullDiskSweep,
    ::testing::Values(SweepCase{false, true, "t.dbf"}, SweepCase{false, true, "n.ndx"},
                      SweepCase{false, true, "n.ntx"}, SweepCase{false, true, "t.cdx"},
                      SweepCase{false, true, "t.mdx"}, SweepCase{true, true, "t.dbf"},
                      SweepCase{true, true, "n.ndx"}, SweepCase{true, true, "t.cdx"},
                      SweepCase{false, false, "t.dbf"}, SweepCase{false, false, "t.cdx"},
                      SweepCase{true, false, "t.dbf"}, SweepCase{true, false, "n.ntx"},
                      SweepCase{true, false, "t.mdx"}),
    sweep_name);

// One write of an index file open for exclusive use fails and the writes after it
// succeed, as after a disk that had room again: the update that met the failure may
// have taken page numbers it never wrote, and the next ones must not build on them.
// Each file is refused or agrees with the table once reopened, also as another reader
// reads it.
TEST_F(HandlerDurability, OneFailedIndexWriteAmongGoodOnesLeavesEachFileRefusedOrInAgreement) {
  for (const char* target : {"n.ndx", "n.ntx", "t.cdx", "t.mdx"}) {
    for (const bool append : {true, false}) {
      SCOPED_TRACE(Format("%s, %s", target, append ? "appends" : "rewrites"));
      int total = 0;
      {
        restore_files();
        auto t = open_all(false);
        full_disk_from(fd_of(*t, target), 0, &total);
        run_ops(*t, append);
        t.reset();
        Morvane6System::reset_sys_calls();
      }
      ASSERT_GT(total, 0);
      const int step = std::max(1, total / 6);
      for (int n = 1; n <= total; n += step) {
        restore_files();
        Outcome out;
        {
          auto t = open_all(false);
          const int fd = fd_of(*t, target);
          // The Nth write fails, and so do its retries; the next write succeeds.
          int count = 0;
          off_t failed_at = -1;
          auto& sys = Morvane6System::sys_calls();
          sys.sleep = [](uint32_t) {};
          sys.pwrite = [fd, n, &count, &failed_at](int d, const void* b, size_t len,
                                                   off_t o) -> ssize_t {
            if (d == fd && (++count == n || (failed_at >= 0 && o == failed_at))) {
              failed_at = o;
              errno = ENOSPC;
              return -1;
            }
            if (d == fd) failed_at = -1;
            return ::pwrite(d, b, len, o);
          };
          out = run_ops(*t, append);
          EXPECT_TRUE(out.any_error) << "write " << n << " of " << total;
          t.reset();
        }
        check_files(out, append, Format("write %d of %d", n, total));
        if (HasFailure()) return;
      }
    }
  }
}

// The exclusive table's write fails at its flush: the operations that write the held
// records raise, and the destruction prints nothing on standard output.
TEST_F(HandlerDurability, HeldRecordsThatCannotBeWrittenRaiseAtTheFlushPoint) {
  restore_files();
  int count = 0;
  std::string printed;
  {
    auto t = open_all(false);
    for (int k = 1; k <= 5; ++k) {
      t->ZKBLANK();
      t->ZKFIELDPUTN(1, name_of(kStartRecords + k));
      t->ZKFIELDPUTN(2, std::to_string(kStartRecords + k));
      t->ZKAPPEND();
    }
    full_disk_from(t->FILEHANDLE(), 1, &count);
    const std::string path = dir_.file("t.dbf");
    EXPECT_EQ(error_of([&] { t->ZKINDEXCLEAR(); }),
              Format("Error %d in Write of file %s at block %d", ENOSPC, path,
                     t->HEADLEN + kStartRecords * 14));
    EXPECT_NE(error_of([&] { t->CLOSETABLE(); }), "(no error)");
    testing::internal::CaptureStdout();
    t.reset();
    printed = testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(printed, "");
  Outcome none;
  check_files(none, true, "held records lost");
  expect_dbfread_reads(table_names());
}

// ---------------------------------------------------------------- the dataset's post

// A post that raised after its record reached the table (an index file could not take
// the key, so the table took the record back) is not posted again by the next move: the
// edit is over, the record is in the table at most once and the files agree with it or
// are refused.
TEST_F(HandlerDurability, AFailedPostIsNotPostedAgainByTheNextMove) {
  for (bool insert : {true, false}) {
    SCOPED_TRACE(insert ? "append" : "edit");
    restore_files();
    {
      TMorvaneDataSet ds;
      ds.SETDATABASENAME(dir_.path());
      ds.SETTABLENAME("t.dbf");
      ds.SetExclusive(false);
      ds.Open();
      for (const IndexFile& f : index_files()) ds.INDEXFILEINCLUDE(f.file);
      ds.First();
      int count = 0;
      // The shared file's first write, its mark, goes before the record: the writes
      // after it, once the record is in the table, fail.
      full_disk_from(fd_of(*ds.DBFHANDLE(), "t.cdx"), 2, &count);
      if (insert) {
        ds.Append();
        ds.FieldByName("NAME")->SetAsString("B0001");
        ds.FieldByName("AGE")->SetAsInteger(777);
      } else {
        ds.Edit();
        ds.FieldByName("NAME")->SetAsString("Z0001");
        ds.FieldByName("AGE")->SetAsInteger(778);
      }
      EXPECT_EQ(error_of([&] { ds.Post(); }), Format("Error %d in Write of file %s at block %d",
                                                     ENOSPC, dir_.file("t.cdx"), 4096));
      EXPECT_EQ(ds.State(), dsBrowse);
      Morvane6System::reset_sys_calls();
      EXPECT_EQ(error_of([&] { ds.Next(); }), "(no error)");
      ds.Close();
    }
    check_files(Outcome{}, insert, insert ? "append" : "edit");
    std::vector<std::string> names = table_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), insert ? "B0001" : "Z0001"), 0);
    EXPECT_EQ(names.size(), static_cast<size_t>(kStartRecords));
    expect_dbfread_reads(names);
  }
}

// A record write the index files cannot take is taken back, and a filter shows the
// record as the table holds it again.
TEST_F(HandlerDurability, ARecordTakenBackKeepsItsFilterBit) {
  for (const bool append : {false, true}) {
    SCOPED_TRACE(append ? "append" : "rewrite");
    restore_files();
    auto t = open_all(false);
    t->ZKSETFILTEREXPR("AGE > 30", false, false, false);
    t->ZKSETFILTERACTIVE(true);
    ASSERT_TRUE(t->FFILTERSET);
    int count = 0;
    full_disk_from(fd_of(*t, "n.ndx"), 1, &count);
    const std::string err = error_of([&] {
      if (append) {
        t->ZKBLANK();
        t->ZKFIELDPUTN(1, name_of(kStartRecords + 1));
        t->ZKFIELDPUTN(2, "99");
        t->ZKAPPEND();
      } else {
        t->ZKGETREC(3);
        t->ZKFIELDPUTN(1, padded('A', 1));
        t->ZKFIELDPUTN(2, "50");
        t->ZKPUTREC(3);
      }
    });
    EXPECT_NE(err.find("Error 28 in Write of file"), std::string::npos) << err;
    Morvane6System::reset_sys_calls();
    EXPECT_EQ(t->NUMRECS, kStartRecords);
    EXPECT_FALSE(t->FFILTERSET->BITVALUE(append ? kStartRecords + 1 : 3));
    t->ZKGETREC(3);
    EXPECT_EQ(Text::Trim(t->ZKFIELDGETN(2)), "3");
  }
}

// ---------------------------------------------------------------- a kill

// ZAP killed at each of its file changes leaves the table whole or empty, and every
// index file refused or in agreement with it.
TEST_F(HandlerDurability, ZapKilledAtEachFileChangeLeavesIndexesRefusedOrInAgreement) {
  auto zap = [&] {
    auto t = open_all(false);
    t->ZKZAP();
    t->ZKINDEXCLEAR();
    t->CLOSETABLE();
  };
  restore_files();
  const int total = tabletest::count_file_changes(zap);
  ASSERT_GT(total, 4);
  for (int n = 1; n <= total; ++n) {
    SCOPED_TRACE(Format("killed before change %d of %d", n, total));
    restore_files();
    ASSERT_TRUE(tabletest::killed_at_change(n, zap));
    ZKO_dBHandler t(dir_.file("t.dbf"), "", true, false);
    const std::vector<Rec> table = scan(t);
    if (!table.empty()) {
      ASSERT_EQ(table.size(), static_cast<size_t>(kStartRecords));
      for (int k = 1; k <= kStartRecords; ++k)
        EXPECT_EQ(table[static_cast<size_t>(k - 1)].name, name_of(k));
    }
    check_index_files(t, table);
    // Opening the index files removed the new files a killed rebuild left beside them.
    EXPECT_EQ(tabletest::scratch_files(dir_.path()), std::vector<std::string>{});
    if (HasFailure()) break;
  }
}

// An NDX or NTX file built again over the old one and killed at each file change leaves
// the old file or the new one, and the next open of the index removes the new file the
// build left beside it.
TEST_F(HandlerDurability, SingleTagBuildKilledAtEachFileChangeLeavesNoScratchFile) {
  for (const char* file : {"n.ndx", "n.ntx"}) {
    SCOPED_TRACE(file);
    const std::string path = dir_.file(file);
    auto build = [&] {
      ZKO_dBHandler t(dir_.file("t.dbf"), "", true, false);
      t.ZKINDEXTO(path, "", "NAME", "", ZKsetIndexUnique::Duplicates, ZKsetSortStatus::Ascending);
      t.CLOSETABLE();
    };
    restore_files();
    const int total = tabletest::count_file_changes(build);
    ASSERT_GT(total, 2);
    for (int n = 1; n <= total; ++n) {
      SCOPED_TRACE(Format("killed before change %d of %d", n, total));
      restore_files();
      ASSERT_TRUE(tabletest::killed_at_change(n, build));
      ZKO_dBHandler t(dir_.file("t.dbf"), "", true, false);
      ASSERT_EQ(t.ZKINDEXROUTE(path), 0);
      t.ZKSETTAGTO("N", false);
      EXPECT_EQ(entries(t), expected_order(scan(t), "NAME"));
      EXPECT_EQ(tabletest::scratch_files(dir_.path()), std::vector<std::string>{});
      if (HasFailure()) break;
    }
  }
}

// A child appends to the table open for exclusive use, or open shared under a file
// lock that defers its header (a flush point after a quarter of the appends), closes
// the index files and the table, and is killed before its Nth file change, counted
// through the seam (-1: after all of them, at the end, with the table still open); the
// count of changes it made goes to FD_OUT.
void appending_child(const std::string& table, bool shared, int kill_at, int fd_out) {
  int changes = 0;
  auto& sys = Morvane6System::sys_calls();
  auto change = [&changes, kill_at]() {
    if (++changes == kill_at) ::kill(::getpid(), SIGKILL);
  };
  sys.pwrite = [change](int d, const void* b, size_t len, off_t o) -> ssize_t {
    change();
    return ::pwrite(d, b, len, o);
  };
  sys.ftruncate = [change](int d, off_t len) {
    change();
    return ::ftruncate(d, len);
  };
  try {
    ZKO_dBHandler t(table, "", true, shared);
    t.ZKINDEX(index_list(), "NAME");
    if (shared && !t.ZKFLOCK()) ::_exit(3);
    for (int k = 1; k <= kAppends * 2; ++k) {
      t.ZKBLANK();
      t.ZKFIELDPUTN(1, name_of(kStartRecords + k));
      t.ZKFIELDPUTN(2, std::to_string(kStartRecords + k));
      t.ZKAPPEND();
      // The flush point: a file lock's header reaches the file when the lock goes.
      if (k == kAppends / 2 && shared) t.ZKLOCKOFF(), t.ZKFLOCK();
      if (k == kAppends / 2 && !shared) t.ZKFLUSH();
    }
    if (kill_at < 0) ::kill(::getpid(), SIGKILL);
    t.ZKINDEXCLEAR();
    t.CLOSETABLE();
  } catch (...) {
    ::_exit(2);
  }
  (void)!::write(fd_out, &changes, sizeof changes);
  ::_exit(0);
}

// Runs appending_child in a child process: the count of changes it reported, -1 when
// it was killed.
int run_child(const std::string& table, bool shared, int kill_at) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return -2;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    appending_child(table, shared, kill_at, pipefd[1]);
  }
  ::close(pipefd[1]);
  int changes = -1;
  if (::read(pipefd[0], &changes, sizeof changes) != sizeof changes) changes = -1;
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return changes;
}

class KilledAppends : public HandlerDurability, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledAppends, LeaveIndexesRefusedOrInAgreement) {
  const bool shared = GetParam();
  const std::string table = dir_.file("t.dbf");
  restore_files();
  const int total = run_child(table, shared, 0);
  ASSERT_GT(total, 0);
  Outcome any;  // whatever a killed child appended
  for (int k = 1; k <= kAppends * 2; ++k) any.appended.push_back(name_of(kStartRecords + k));
  {
    Outcome out = any;
    out.flushed = any.appended;
    check_files(out, true, "not killed");
  }
  // Killed with the records (or the header counting them) after the flush point held
  // in memory only.
  restore_files();
  ASSERT_EQ(run_child(table, shared, -1), -1);
  {
    Outcome out = any;
    for (int k = 1; k <= kAppends / 2; ++k) out.flushed.push_back(name_of(kStartRecords + k));
    check_files(out, true, "killed at the end");
  }
  // Killed before each change (spread evenly, the last included).
  const int step = std::max(1, total / 12);
  for (int n = 1; n <= total; n += (n + step > total && n != total) ? total - n : step) {
    restore_files();
    ASSERT_EQ(run_child(table, shared, n), -1) << n;
    check_files(any, true, Format("killed before change %d of %d", n, total));
    if (HasFailure()) break;
  }
  expect_dbfread_reads(table_names());
}

INSTANTIATE_TEST_SUITE_P(HeldRecordsOrHeader, KilledAppends, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& case_info) {
                           return std::string(case_info.param ? "SharedUnderFileLock"
                                                              : "Exclusive");
                         });

// A table open for shared use without a file lock: each rewrite (to a name and an age
// that move the record in both orders) or plain append writes the record, and an
// append the header counting it, at once. Killed before each file change of a few such
// writes, it leaves every index file refused or in agreement with the table.
class KilledSharedWrites : public HandlerDurability, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledSharedWrites, LeaveIndexesRefusedOrInAgreement) {
  const bool append = GetParam();
  constexpr int kWrites = 3;
  auto work = [&] {
    auto t = open_all(true);
    for (int k = 1; k <= kWrites; ++k) {
      if (append) {
        t->ZKBLANK();
        t->ZKFIELDPUTN(1, padded('B', k));
        t->ZKFIELDPUTN(2, std::to_string(500 + k));
        t->ZKAPPEND();
      } else {
        t->ZKGETREC(7 * k);
        t->ZKFIELDPUTN(1, padded('Z', k));
        t->ZKFIELDPUTN(2, std::to_string(900 + k));
        t->ZKPUTREC(7 * k);
      }
    }
    t->ZKINDEXCLEAR();
    t->CLOSETABLE();
  };
  Outcome any;  // whatever a killed child appended
  if (append)
    for (int k = 1; k <= kWrites; ++k) any.appended.push_back(padded('B', k));
  restore_files();
  const int total = tabletest::count_file_changes(work);
  ASSERT_GT(total, kWrites);
  {
    Outcome out = any;
    out.flushed = any.appended;
    check_files(out, append, "not killed");
  }
  for (int n = 1; n <= total; ++n) {
    restore_files();
    ASSERT_TRUE(tabletest::killed_at_change(n, work)) << n;
    check_files(any, append, Format("killed before change %d of %d", n, total));
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(RecordWrites, KilledSharedWrites, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& case_info) {
                           return std::string(case_info.param ? "PlainAppends" : "Rewrites");
                         });

// On a shared table the index files' marks go before the record: when one cannot be
// written, the write raises that error with the table as it was and every index file
// still in use, and the same write tried again with room on the disk is made.
TEST_F(HandlerDurability, ASharedMarkThatCannotBeWrittenLeavesTheTableAsItWas) {
  for (const bool append : {false, true}) {
    SCOPED_TRACE(append ? "append" : "rewrite");
    restore_files();
    Outcome out;
    {
      auto t = open_all(true);
      auto write = [&] {
        if (append) {
          t->ZKBLANK();
          t->ZKFIELDPUTN(1, padded('B', 1));
          t->ZKFIELDPUTN(2, "501");
          t->ZKAPPEND();
        } else {
          t->ZKGETREC(3);
          t->ZKFIELDPUTN(1, padded('Z', 1));
          t->ZKFIELDPUTN(2, "901");
          t->ZKPUTREC(3);
        }
      };
      int count = 0;
      full_disk_from(fd_of(*t, "t.mdx"), 1, &count);
      EXPECT_EQ(error_of(write),
                Format("Error %d in Write of file %s at block %d", ENOSPC, dir_.file("t.mdx"), 47));
      Morvane6System::reset_sys_calls();
      EXPECT_EQ(t->NUMRECS, kStartRecords);
      std::vector<std::string> before;
      for (int k = 1; k <= kStartRecords; ++k) before.push_back(name_of(k));
      EXPECT_EQ(table_names(), before);
      EXPECT_EQ(error_of(write), "(no error)");
      t->ZKINDEXCLEAR();
      t->CLOSETABLE();
    }
    if (append)
      out.flushed = {padded('B', 1)};
    else
      out.renamed[3] = padded('Z', 1);
    out.appended = out.flushed;
    check_files(out, append, "written again");
  }
}

}  // namespace

namespace {

// Writes to FD fail with EIO on every try; the first lets the first PART bytes through
// (a short write) before it fails with the others. Sleeps between tries are skipped.
void failing_writes(int fd, size_t part) {
  auto& sys = Morvane6System::sys_calls();
  sys.sleep = [](uint32_t) {};
  auto passed = std::make_shared<bool>(part == 0);
  sys.pwrite = [fd, part, passed](int d, const void* b, size_t len, off_t o) -> ssize_t {
    if (d != fd) return ::pwrite(d, b, len, o);
    if (!*passed) {
      *passed = true;
      return ::pwrite(d, b, std::min(part, len), o);
    }
    errno = EIO;
    return -1;
  };
}

// A record write of a table in shared use whose table write fails on every try, after
// the index files' marks were written. When no byte of it reached the table (read back:
// the table holds the old record) the files agree with the table as they are: their
// marks are cleared, seeks go on in the session, the files close and open again. When
// part of the record reached the table the files stay refused until rebuilt.
TEST_F(HandlerDurability, ASharedRecordWriteThatFailedClearsTheMarksUnlessItChangedTheTable) {
  struct Case {
    const char* what;
    bool append;
    size_t part;  // bytes of the record that reach the table before the failure
    bool in_use;  // the index files stay in use
  };
  const Case cases[] = {
      {"rewrite reaching nothing", false, 0, true},
      {"append reaching nothing", true, 0, true},
      {"rewrite reaching a part", false, 5, false},
      {"append reaching a part", true, 5, true},  // the header does not count it
  };
  constexpr int32_t kVictim = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restore_files();
    {
      auto t = open_all(true);
      const int64_t at = c.append ? int64_t{t->HEADLEN} + int64_t{kStartRecords} * t->RECLEN
                                  : int64_t{t->HEADLEN} + int64_t{kVictim - 1} * t->RECLEN;
      failing_writes(fd_of(*t, "t.dbf"), c.part);
      const std::string raised = error_of([&] {
        if (c.append) {
          t->ZKBLANK();
          t->ZKFIELDPUTN(1, padded('B', 1));
          t->ZKFIELDPUTN(2, "501");
          t->ZKAPPEND();
        } else {
          t->ZKGETREC(kVictim);
          t->ZKFIELDPUTN(1, padded('A', 1));
          t->ZKFIELDPUTN(2, "901");
          t->ZKPUTREC(kVictim);
        }
      });
      Morvane6System::reset_sys_calls();
      EXPECT_EQ(raised, Format("Error %d in Write of file %s at block %d", EIO, dir_.file("t.dbf"),
                               static_cast<int>(at)));
      EXPECT_EQ(t->NUMRECS, kStartRecords);
      for (const auto& file : t->INDEXSTACK) {
        if (file && file->DISKFILE) {
          EXPECT_EQ(file->needs_rebuild(), !c.in_use) << file->DISKFILE->FILENAME();
        }
      }
      // Every tag seeks the record whose write failed by its old key, and another; a
      // refused file refuses every seek.
      std::set<std::string> refusals;
      for (const IndexFile& f : index_files())
        refusals.insert(Format(Morvane6Constants::ZKERRINDEXCORRUPTED, dir_.file(f.file)));
      for (const IndexFile& f : index_files()) {
        for (const auto& [tag, key] : f.tags) {
          const std::string tag_name =
              tag.empty() ? Text::UpperCase(Morvane6Tools::EXTRACTFILENAMEONLY(f.file)) : tag;
          for (const int32_t rec : {kVictim, 17}) {
            SCOPED_TRACE(tag_name + " record " + std::to_string(rec));
            bool found = false;
            const std::string sought = error_of([&] {
              t->ZKSETTAGTO(tag_name, false);
              found = t->ZKFIND(key == "AGE" ? Format("%d", rec) : name_of(rec));
            });
            if (c.in_use) {
              EXPECT_EQ(sought, "(no error)");
              EXPECT_TRUE(found);
              EXPECT_EQ(t->RECNUMBER, rec);
            } else {
              EXPECT_EQ(refusals.count(sought), 1u) << sought;
            }
          }
        }
      }
      const std::string closed = error_of([&] { t->ZKINDEXCLEAR(); });
      if (c.in_use) {
        EXPECT_EQ(closed, "(no error)");
      }
      t->CLOSETABLE();
    }
    // Open again, each file is taken or refused as the session left it, and agrees
    // with the table once taken or rebuilt.
    {
      ZKO_dBHandler t(dir_.file("t.dbf"), "", true, true);
      for (const IndexFile& f : index_files()) {
        const std::string path = dir_.file(f.file);
        EXPECT_EQ(error_of([&] { t.ZKINDEXROUTE(path); }),
                  c.in_use ? "(no error)" : Format(Morvane6Constants::ZKERRINDEXCORRUPTED, path))
            << f.file;
      }
      t.ZKINDEXCLEAR();
      t.CLOSETABLE();
    }
    Outcome out;
    check_files(out, c.append, "opened again");
    std::vector<std::string> before;
    for (int k = 1; k <= kStartRecords; ++k) before.push_back(name_of(k));
    if (!c.append && c.part > 0) {
      // The record holds the new bytes that reached it and the old ones after them.
      std::vector<std::string> names = table_names();
      EXPECT_EQ(names[kVictim - 1].substr(0, c.part - 1), padded('A', 1).substr(0, c.part - 1));
    } else {
      EXPECT_EQ(table_names(), before);
    }
  }
}

}  // namespace
