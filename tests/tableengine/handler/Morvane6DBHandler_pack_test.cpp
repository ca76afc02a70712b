// Pack and the in-place memo pack of tables with memos and index files, killed at each
// of their file changes and run on a disk that is full from each of their writes on:
// once the table is opened again, every record is there once with its own memo, every
// index file agrees with a scan of the table, and no temporary file is left.
#include <algorithm>
#include <climits>
#include <filesystem>
#include <set>

#include "HandlerTestSupport.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6DBF.h"

using namespace handlertest;
using namespace Morvane6Globals;

namespace {

constexpr int kRows = 16;
const std::set<int> kDeleted = {3, 7, 8, 16};

std::string row_name(int k) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "R%03d", k);
  return buf;
}
// Unique codes in another order than the names.
int row_code(int k) { return k * 37 % 101; }
// Memos of several lengths: some take more than one block.
std::string row_memo(const std::string& name) {
  const int k = std::stoi(name.substr(1));
  std::string memo = "memo of " + name;
  for (int i = 0; i < (k % 4) * 40; ++i) memo += " " + name;
  return memo;
}

struct IndexFile {
  const char* file;
  std::vector<std::pair<const char*, const char*>> tags;  // (tag, key field)
};

struct Case {
  const char* what;
  char kind;  // ZKCREATEDBF2's table kind
  std::vector<IndexFile> indexes;
};

const std::vector<Case> kCases = {
    {"DBT with MDX and NTX", '4',
     {{"t.mdx", {{"NAME", "NAME"}, {"CODE", "CODE"}}}, {"byname.ntx", {{"byname", "NAME"}}}}},
    {"FPT with CDX", 'F', {{"t.cdx", {{"NAME", "NAME"}, {"CODE", "CODE"}}}}},
    {"DBT with NDX", 'C', {{"byname.ndx", {{"byname", "NAME"}}}, {"bycode.ndx", {{"bycode", "CODE"}}}}},
};

enum class Op { Pack, PackMemo };
const char* op_name(Op op) { return op == Op::Pack ? "pack" : "memo pack"; }

class PackDurabilityTest : public HandlerTest {
 protected:
  // The table, its memo file and its index files in the template folder.
  void build_template(const Case& c) {
    std::filesystem::create_directory(tpl_);
    const std::string path = tpl_ + "/t.dbf";
    const std::vector<std::string> schema = {"NAME,C,10,0", "CODE,N,4,0", "NOTES,M,10,0"};
    Morvane6DBF::ZKCREATEDBF2(path, c.kind, &schema).reset();
    ZKO_dBHandler t(path, "", true, false);
    for (int k = 1; k <= kRows; ++k) {
      t.ZKBLANK();
      t.ZKFIELDPUTN(1, row_name(k));
      t.ZKFIELDPUTN(2, std::to_string(row_code(k)));
      const std::string memo = row_memo(row_name(k));
      int32_t cb = static_cast<int32_t>(memo.size());
      t.ZKMEMOSAVEN(3, memo.data(), cb);
      t.ZKAPPEND();
    }
    for (int k : kDeleted) {
      t.ZKGETREC(k);
      t.ZKDELETEREC();
      t.ZKPUTREC(k);
    }
    for (const IndexFile& f : c.indexes)
      for (const auto& [tag, key] : f.tags)
        ASSERT_EQ(t.ZKINDEXTO(tpl_ + "/" + f.file, tag, key, "", ZKsetIndexUnique::Duplicates,
                              ZKsetSortStatus::Ascending),
                  0);
    t.CLOSETABLE();
    for (const auto& e : std::filesystem::directory_iterator(tpl_))
      names_.insert(e.path().filename().string());
  }

  // The work folder as the template has it.
  void lay_out() {
    std::filesystem::remove_all(work_);
    std::filesystem::create_directory(work_);
    for (const std::string& n : names_) std::filesystem::copy_file(tpl_ + "/" + n, work_ + "/" + n);
  }
  std::set<std::string> work_listing() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(work_))
      out.insert(e.path().filename().string());
    return out;
  }

  // Opens the work table with its index files and runs OP.
  void run(const Case& c, Op op) {
    ZKO_dBHandler t(work_ + "/t.dbf", "", true, false);
    std::string list;
    for (const IndexFile& f : c.indexes) list += work_ + "/" + f.file + ";";
    ASSERT_EQ(t.ZKINDEX(list, c.indexes.front().tags.front().first), 0);
    if (op == Op::Pack)
      t.ZKPACK();
    else
      t.ZKPACKMEMO();
    t.CLOSETABLE();
  }

  // Opens the work table again and checks it: true when it holds the packed set.
  bool check(const Case& c) {
    bool packed = false;
    ZKO_dBHandler t(work_ + "/t.dbf", "", true, false);
    // Every record once, with its own memo (deleted ones too while they are there).
    std::vector<std::string> live;
    std::vector<std::pair<std::string, int32_t>> by_name;
    std::vector<std::pair<int, int32_t>> by_code;
    for (int32_t n = 1; n <= t.NUMRECS; ++n) {
      t.ZKGETREC(n);
      const std::string name = Text::TrimRight(t.ZKFIELDGETN(1));
      std::string memo;
      const std::string error = error_of([&] { t.memo_text_into(3, memo); });
      EXPECT_EQ(error, "(no error)") << "record " << n;
      EXPECT_EQ(memo, row_memo(name)) << "record " << n;
      if (t.CURRECORD[0] != '*') live.push_back(name);
      by_name.emplace_back(name, n);
      by_code.emplace_back(std::stoi(Text::Trim(t.ZKFIELDGETN(2))), n);
    }
    std::vector<std::string> want;
    for (int k = 1; k <= kRows; ++k)
      if (!kDeleted.count(k)) want.push_back(row_name(k));
    EXPECT_EQ(live, want);
    packed = t.NUMRECS == static_cast<int32_t>(want.size());
    EXPECT_TRUE(packed || t.NUMRECS == kRows) << t.NUMRECS;
    std::sort(by_name.begin(), by_name.end());
    std::sort(by_code.begin(), by_code.end());
    // Every index file refused or in agreement with the scan; REINDEX makes it agree.
    std::vector<const IndexFile*> opened;
    for (const IndexFile& f : c.indexes) {
      const std::string file = work_ + "/" + f.file;
      const std::string error = error_of([&] { t.ZKINDEXROUTE(file); });
      if (error == "(no error)")
        opened.push_back(&f);
      else
        EXPECT_EQ(error, "Index file " + file + " is corrupted");
    }
    t.USEDELETEDREC = true;
    for (int round = 0; round < 2; ++round) {
      for (const IndexFile* f : opened) {
        for (const auto& [tag, key] : f->tags) {
          SCOPED_TRACE(std::string(tag) + (round ? " after REINDEX" : ""));
          std::vector<int32_t> order;
          if (std::string(key) == "NAME")
            for (const auto& e : by_name) order.push_back(e.second);
          else
            for (const auto& e : by_code) order.push_back(e.second);
          t.ZKSETTAGTO(tag, false);
          EXPECT_EQ(walk_forward(t), order);
        }
      }
      t.ZKSETTAGTO("", false);
      t.ZKREINDEX();
    }
    t.CLOSETABLE();
    EXPECT_EQ(work_listing(), names_);
    return packed;
  }

  // The live records as python3-dbfread and Perl's XBase read them, "NAME|CODE|memo".
  void expect_readers_agree() {
    std::string want;
    for (int k = 1; k <= kRows; ++k)
      if (!kDeleted.count(k))
        want += row_name(k) + "|" + std::to_string(row_code(k)) + "|" + row_memo(row_name(k)) + "\n";
    const std::string table = work_ + "/t.dbf";
    if (tabletest::have("/usr/bin/python3 -c 'import dbfread'")) {
      tabletest::write_text(dir_.file("read.py"), R"(import sys, dbfread
for r in dbfread.DBF(sys.argv[1], encoding='latin-1'):
    notes = r['NOTES'] or ''
    # This reader counts a dBASE IV memo's 8-byte block header into the data.
    print('%s|%d|%s' % (r['NAME'].strip(), r['CODE'], notes.rstrip('\0')))
)");
      int status = 0;
      const std::string out =
          tabletest::run("/usr/bin/python3 " + dir_.file("read.py") + " " + table, &status);
      EXPECT_EQ(status, 0) << out;
      EXPECT_EQ(out, want) << "python3-dbfread";
    }
    if (tabletest::have("perl -MXBase -e 1")) {
      tabletest::write_text(dir_.file("read.pl"), R"(use XBase;
my $t = XBase->new($ARGV[0]) or die XBase->errstr;
for my $i (0 .. $t->last_record) {
  my ($del, $name, $code, $notes) = $t->get_record($i);
  next if $del;
  $name =~ s/\s+$//;
  print "$name|", $code + 0, "|$notes\n";
}
)");
      int status = 0;
      const std::string out = tabletest::run("perl " + dir_.file("read.pl") + " " + table, &status);
      EXPECT_EQ(status, 0) << out;
      EXPECT_EQ(out, want) << "Perl XBase";
    }
  }

  const std::string tpl_ = dir_.file("tpl");
  const std::string work_ = dir_.file("work");
  std::set<std::string> names_;
};

TEST_F(PackDurabilityTest, KilledAtEachFileChangeTheTableOpensWithTheOldSetOrTheNewOne) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    build_template(c);
    for (Op op : {Op::Pack, Op::PackMemo}) {
      SCOPED_TRACE(op_name(op));
      lay_out();
      const int changes = tabletest::count_file_changes([&] { run(c, op); });
      EXPECT_TRUE(check(c));
      expect_readers_agree();
      int old_sets = 0;
      int new_sets = 0;
      for (int n = 1; n <= changes; ++n) {
        SCOPED_TRACE("killed at change " + std::to_string(n) + " of " + std::to_string(changes));
        lay_out();
        ASSERT_TRUE(tabletest::killed_at_change(n, [&] { run(c, op); }));
        (check(c) ? new_sets : old_sets) += 1;
        // Killed at its last change (the intent about to go), the set is settled.
        if (n == changes && op == Op::Pack) expect_readers_agree();
        if (HasFailure()) return;
      }
      EXPECT_GT(old_sets, 0);
      EXPECT_GT(new_sets, 0);
    }
    std::filesystem::remove_all(tpl_);
    names_.clear();
  }
}

TEST_F(PackDurabilityTest, OnAFullDiskFromEachWriteThePackRaisesAndTheOldSetStays) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    build_template(c);
    const std::vector<uint8_t> table = tabletest::read_all(tpl_ + "/t.dbf");
    for (Op op : {Op::PackMemo, Op::Pack}) {
      SCOPED_TRACE(op_name(op));
      lay_out();
      int writes = 0;
      tabletest::fill_disk_from(INT_MAX, &writes);
      run(c, op);
      Morvane6System::reset_sys_calls();
      for (int n = 1; n <= writes; ++n) {
        SCOPED_TRACE("disk full from write " + std::to_string(n) + " of " + std::to_string(writes));
        lay_out();
        int count = 0;
        {
          ZKO_dBHandler t(work_ + "/t.dbf", "", true, false);
          std::string list;
          for (const IndexFile& f : c.indexes) list += work_ + "/" + f.file + ";";
          ASSERT_EQ(t.ZKINDEX(list, c.indexes.front().tags.front().first), 0);
          tabletest::fill_disk_from(n, &count);
          const std::string error = error_of([&] {
            if (op == Op::Pack)
              t.ZKPACK();
            else
              t.ZKPACKMEMO();
          });
          Morvane6System::reset_sys_calls();
          EXPECT_NE(error, "(no error)");
          // Nothing the failed pack meant to write reaches the table later.
          t.CLOSETABLE();
        }
        EXPECT_EQ(tabletest::read_all(work_ + "/t.dbf"), table);
        EXPECT_FALSE(check(c));
        if (HasFailure()) return;
      }
    }
    std::filesystem::remove_all(tpl_);
    names_.clear();
  }
}

}  // namespace
