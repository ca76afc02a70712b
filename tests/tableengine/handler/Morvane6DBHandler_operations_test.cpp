// Whole-table operations: copies, structure copies, pack, in-place pack, zap and sort,
// checked on the bytes written and by the independent readers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <tuple>

#include "HandlerTestSupport.h"
#include "classlib/Format.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6DBF.h"

using namespace handlertest;
using namespace Morvane6Globals;

namespace {

// Interpreter that runs the dbfread reader script; a machine without it or without the module
// skips that reader's checks.
constexpr char kPython[] = "/usr/bin/python3";

// A table that records every progress call.
class ProgressTable : public ZKO_dBHandler {
 public:
  using ZKO_dBHandler::ZKO_dBHandler;
  // Each progress call is stored in order, so tests can compare the whole sequence or its first
  // and last entries.
  void ZKSTATUSUPDATE(int32_t a, int32_t b, int32_t c) override { calls.emplace_back(a, b, c); }
  // Grows across operations unless cleared; the sort test clears it before each sort so only that
  // sort's calls are compared.
  std::vector<std::tuple<int32_t, int32_t, int32_t>> calls;
};

// What an independent reader printed, unless it is not installed here.
void expect_read(const std::string& out, const std::string& expected) {
  // "(no reader)" is what dbfread and perl_xbase return when their tool is absent, so the
  // comparison is skipped rather than failed.
  if (out != "(no reader)") {
    EXPECT_EQ(out, expected);
  }
}

// Fixture whose helpers build memo tables in the scratch directory dir_, read tables back through
// the handler, and run the external dbfread and Perl XBase readers.
class OperationsTest : public HandlerTest {
 protected:
  // A table of NAME C(10) and NOTES M with ROWS names; every row gets the memo
  // "memo of NAME"; rows whose number is in DELETED are deleted.
  std::string memo_table(const std::string& name, char kind, int rows,
                         const std::vector<int>& deleted = {}) {
    // Every table file this fixture makes lives in dir_, so listing() sees it.
    const std::string path = dir_.file(name);
    const std::vector<std::string> schema = {"NAME,C,10,0", "NOTES,M,10,0"};
    // The handle returned by the create call is released at once, so the new file is closed before
    // the handler opens it below.
    Morvane6DBF::ZKCREATEDBF2(path, kind, &schema).reset();
    ZKO_dBHandler t(path, "", true, false);
    // Records are numbered 1..rows in append order, and the deleted numbers below refer to that
    // order.
    for (int k = 1; k <= rows; ++k) {
      // Clears the record buffer before each row so no field value carries over from the previous
      // append.
      t.ZKBLANK();
      const std::string n = "N" + std::to_string(k);
      t.ZKFIELDPUTN(1, n);
      const std::string memo = "memo of " + n;
      int32_t cb = static_cast<int32_t>(memo.size());
      t.ZKMEMOSAVEN(2, memo.data(), cb);
      t.ZKAPPEND();
    }
    // Deletion happens only after all appends: each listed record is fetched, marked and written
    // back under the same number.
    for (int k : deleted) {
      t.ZKGETREC(k);
      t.ZKDELETEREC();
      t.ZKPUTREC(k);
    }
    // Closing here leaves the files complete on disk before tests reopen them or read their bytes.
    t.CLOSETABLE();
    return path;
  }

  // Visits records by physical number 1..NUMRECS and yields "NAME/memo" for each; the name is
  // right-trimmed because the C(10) field is padded.
  static std::vector<std::string> names_and_memos(ZKO_dBHandler& t) {
    std::vector<std::string> out;
    for (int32_t n = 1; n <= t.NUMRECS; ++n) {
      t.ZKGETREC(n);
      std::string memo;
      t.memo_text_into(2, memo);
      out.push_back(Text::TrimRight(t.ZKFIELDGETN(1)) + "/" + memo);
    }
    return out;
  }

  // The memo file of TABLE as the table found it.
  static std::string memo_path(const std::string& table) {
    // The memo object is taken into MEMOOBJECT so its file name reflects the name and extension
    // case the table actually uses, such as ".DBT".
    ZKO_dBHandler t(table, "", false, false);
    t.MEMOOBJECT.reset(t.ZKMEMOOBJECT());
    return t.MEMOOBJECT->FILENAME();
  }

  // Like names_and_memos but without the memo, for tables that have no memo field or where only
  // order matters.
  static std::vector<std::string> names(ZKO_dBHandler& t) {
    std::vector<std::string> out;
    for (int32_t n = 1; n <= t.NUMRECS; ++n) {
      t.ZKGETREC(n);
      out.push_back(Text::TrimRight(t.ZKFIELDGETN(1)));
    }
    return out;
  }

  std::string dbfread(const std::string& path) {
    // Probes for the dbfread module first; without it the caller gets the "(no reader)" marker.
    if (!tabletest::have(std::string(kPython) + " -c 'import dbfread'")) return "(no reader)";
    const std::string script = dir_.file("read.py");
    // The script prints one line per record with the values joined by '|' and stripped, so memo
    // text appears inline after the name.
    tabletest::write_text(script,
                          "import sys, dbfread\n"
                          "t = dbfread.DBF(sys.argv[1], char_decode_errors='replace')\n"
                          "for r in t:\n"
                          "    print('|'.join(str(v).strip() for v in r.values()))\n");
    int status = 0;
    std::string out = tabletest::run(std::string(kPython) + " " + script + " " + path, &status);
    // A non-zero exit fails the test and shows the reader's output.
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  // The names in the scratch directory, less the readers' scripts.
  std::set<std::string> listing() {
    std::set<std::string> out;
    // rfind with position 0 is a prefix test: read.py and read.pl, written by the readers, are
    // dropped from the set.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("read.", 0) != 0) out.insert(name);
    }
    return out;
  }

  // Second independent reader; its script skips deleted records and strips trailing whitespace
  // from each value.
  std::string perl_xbase(const std::string& path) {
    if (!tabletest::have("perl -MXBase -e 1")) return "(no reader)";
    const std::string script = dir_.file("read.pl");
    tabletest::write_text(script,
                          "use XBase; my $t = XBase->new(shift) or die XBase->errstr;\n"
                          "for my $i (0 .. $t->last_record) {\n"
                          "  my ($del, @v) = $t->get_record($i); next if $del;\n"
                          "  s/\\s+$// for @v; print join('|', @v), \"\\n\"; }\n");
    int status = 0;
    std::string out = tabletest::run("perl " + script + " " + path, &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }
};

// With the NAME tag set, the filter AGE > 40 and deleted records hidden, the copy holds only the
// visible records in tag order.
TEST_F(OperationsTest, CopyWritesTheVisibleRecordsInTagOrder) {
  const std::string path = write_table("six.dbf", kSix);
  ZKO_dBHandler t(path, "", true, false);
  add_ndx(t, "names.ndx", "NAME");
  t.ZKSETTAGTO("names", false);
  t.USEDELETEDREC = false;
  t.ZKSETFILTEREXPR("AGE > 40", false, false, false);
  t.ZKSETFILTERACTIVE(true);
  // The target is given without an extension; the copy is then opened as copy.dbf.
  t.ZKCOPYFILE(dir_.file("copy"), "");
  ZKO_dBHandler c(dir_.file("copy.dbf"), "", false, false);
  EXPECT_EQ(names(c), (std::vector<std::string>{"JONES", "TAYLOR"}));
  const std::string py = dbfread(dir_.file("copy.dbf"));
  expect_read(py, "JONES|55\nTAYLOR|60\n");
}

TEST_F(OperationsTest, CopyCarriesTheMemos) {
  // Record 2 is deleted, so the copy must leave it and its memo out while moving the other three
  // memos into the new memo file.
  const std::string path = memo_table("m.dbf", 'C', 4, {2});
  ZKO_dBHandler t(path, "", true, false);
  t.USEDELETEDREC = false;
  t.ZKCOPYFILE(dir_.file("mcopy.dbf"), "");
  ZKO_dBHandler c(dir_.file("mcopy.dbf"), "", false, false);
  EXPECT_EQ(names_and_memos(c),
            (std::vector<std::string>{"N1/memo of N1", "N3/memo of N3", "N4/memo of N4"}));
  const std::string perl = perl_xbase(dir_.file("mcopy.dbf"));
  expect_read(perl, "N1|memo of N1\nN3|memo of N3\nN4|memo of N4\n");
}

TEST_F(OperationsTest, CopyWhileAnotherHolderHasTheFileLock) {
  const std::string path = write_table("six.dbf", kSix);
  // Another process holds the whole table file until the test has tried.
  tabletest::HoldingChild child([&](const tabletest::HoldingChild::Report& report) {
    ZKO_dBHandler holder(path, "", true, true);
    report(holder.ZKLOCKFILE());
  });
  ASSERT_TRUE(child.held());
  ZKO_dBHandler t(path, "", true, true);
  // A short wait window and retry delay make the copy give up quickly instead of waiting on the
  // child's lock.
  t.SETZKWRDACCESSMILISECONDS(3);
  t.SETZKWRDACCESSMSECDELAY(1);
  EXPECT_EQ(error_of([&] { t.ZKCOPYFILE(dir_.file("copy.dbf"), ""); }),
            "CopyFile requires full access to file " + t.FILENAME());
}

TEST_F(OperationsTest, StructureCopyWritesTheEmptyMemoFileOfEachVersion) {
  // Each case pairs a table kind with the expected memo extension and a set of (offset, value)
  // bytes expected in the empty memo file's 512-byte header.
  struct Case {
    char kind;
    const char* memo_ext;
    std::vector<std::pair<size_t, uint8_t>> bytes;
  };
  const std::vector<Case> cases = {
      {'F', ".FPT", {{0, 0}, {1, 0}, {2, 0}, {3, 8}, {4, 0}, {5, 0}, {6, 0}, {7, 0x40}}},
      {'4', ".DBT", {{0, 1}, {8, 'M'}, {18, 2}, {19, 1}, {20, 0}, {21, 2}}},
      {'C', ".DBT", {{0, 1}, {1, 0}, {8, 'M'}, {18, 0}, {21, 0}}},
  };
  for (const Case& c : cases) {
    // Two rows with memos, so the structure copy has data it must not carry over.
    const std::string path = memo_table(std::string("m") + c.kind + ".dbf", c.kind, 2);
    ZKO_dBHandler t(path, "", true, false);
    const std::string target = std::string("target") + c.kind;
    t.ZKCOPYSTRUCTURE(dir_.file(target));
    const std::vector<uint8_t> memo = tabletest::read_all(dir_.file(target + c.memo_ext));
    ASSERT_EQ(memo.size(), 512u) << c.kind;
    for (auto [at, value] : c.bytes) EXPECT_EQ(memo[at], value) << c.kind << " byte " << at;
    const std::vector<uint8_t> table = tabletest::read_all(dir_.file(target + ".dbf"));
    ASSERT_GE(table.size(), static_cast<size_t>(t.HEADLEN));
    // The 32-bit little-endian word at offset 4 of the new table must be zero, matching NUMRECS of
    // the reopened copy.
    EXPECT_EQ(Morvane6Tools::get_le32(table.data() + 4), 0u);
    ZKO_dBHandler copy(dir_.file(target + ".dbf"), "", false, false);
    EXPECT_EQ(copy.NUMRECS, 0);
    EXPECT_EQ(copy.NUMFIELDS, 2);
  }
}

TEST_F(OperationsTest, StructureCopyCutsALongAlias) {
  const std::string path = memo_table("m.dbf", 'C', 1);
  ZKO_dBHandler t(path, "", true, false);
  // An alias of 600 bytes is longer than the 512-byte memo header; the checks show it written from
  // offset 8 and cut at the last byte of the header.
  t.DALIAS = std::string(600, 'A');
  t.ZKCOPYSTRUCTURE(dir_.file("cut"));
  const std::vector<uint8_t> memo = tabletest::read_all(dir_.file("cut.DBT"));
  ASSERT_EQ(memo.size(), 512u);
  EXPECT_EQ(memo[8], 'A');
  EXPECT_EQ(memo[511], 'A');
}

TEST_F(OperationsTest, TargetsOntoTheTablesOwnFilesAreRefused) {
  const std::string path = memo_table("m.dbf", 'C', 2);
  const std::vector<uint8_t> before = tabletest::read_all(path);
  const std::string memo = memo_path(path);
  ZKO_dBHandler t(path, "", true, false);
  // Both the table's own path and its memo file's path are tried as targets for copy, sort and
  // structure copy.
  for (const std::string& target : {path, memo}) {
    // The message names exactly the target that was refused.
    const std::string expected = "Could not create file " + target;
    EXPECT_EQ(error_of([&] { t.ZKCOPYFILE(target, ""); }), expected);
    EXPECT_EQ(error_of([&] { t.ZKSORTFILE(target, "", "NAME", ZKsetSortStatus::SortUp); }),
              expected);
    EXPECT_EQ(error_of([&] { t.ZKCOPYSTRUCTURE(target); }), expected);
  }
  // Afterwards the table bytes are unchanged and both records still read with their memos, so no
  // refused operation truncated its own files.
  EXPECT_EQ(tabletest::read_all(path), before);
  EXPECT_EQ(names_and_memos(t), (std::vector<std::string>{"N1/memo of N1", "N2/memo of N2"}));
}

TEST_F(OperationsTest, PackRemovesDeletedRecordsAndTheirMemos) {
  // Ten records with every even number deleted; the pack leaves the five odd ones, renumbered 1 to
  // 5.
  const std::string path = memo_table("p.dbf", 'C', 10, {2, 4, 6, 8, 10});
  ProgressTable t(path, "", true, false);
  t.ZKPACK();
  EXPECT_EQ(t.NUMRECS, 5);
  EXPECT_EQ(names_and_memos(t),
            (std::vector<std::string>{"N1/memo of N1", "N3/memo of N3", "N5/memo of N5",
                                      "N7/memo of N7", "N9/memo of N9"}));
  const std::vector<uint8_t> bytes = tabletest::read_all(path);
  // The packed file is the header, five records and one trailing byte; for example, five records
  // of RECLEN bytes make HEADLEN + 5 * RECLEN + 1.
  EXPECT_EQ(bytes.size(), static_cast<size_t>(t.HEADLEN + 5 * t.RECLEN + 1));
  EXPECT_EQ(bytes.back(), 0x1A);
  t.CLOSETABLE();
  const std::string expected =
      "N1|memo of N1\nN3|memo of N3\nN5|memo of N5\nN7|memo of N7\n"
      "N9|memo of N9\n";
  const std::string py = dbfread(path);
  expect_read(py, expected);
  const std::string perl = perl_xbase(path);
  expect_read(perl, expected);
  // Only the table and its memo file are left: the temporary files were renamed.
  int status = 0;
  // The shell listing drops the readers' scripts, so exactly the table and its memo file must
  // remain.
  EXPECT_EQ(tabletest::run("ls " + dir_.file("") + " | grep -v '^read' | sort", &status),
            "p.dbf\n" + Morvane6Tools::extract_file_name(memo_path(path)) + "\n");
}

// A table whose version byte says it may have a memo file ($F5) but which has no memo
// field has nothing to keep in one: its pack needs no memo file and makes none.
TEST_F(OperationsTest, PackOfAFoxTableWithoutMemoFieldsNeedsNoMemoFile) {
  std::vector<uint8_t> image = handlertest::rows_image(handlertest::kSix);
  // Byte 0 is overwritten on an image that has no memo field.
  image[0] = 0xF5;
  const std::string path = dir_.file("f.dbf");
  tabletest::write_all(path, image);
  {
    ZKO_dBHandler t(path, "", true, false);
    t.ZKPACK();
    EXPECT_EQ(t.NUMRECS, 4);
    EXPECT_EQ(names(t), (std::vector<std::string>{"MILLER", "TAYLOR", "BROWN", "JONES"}));
  }
  // No memo file or temporary file is left beside the table.
  EXPECT_EQ(listing(), (std::set<std::string>{"f.dbf"}));
  // The pack keeps the version byte as it was.
  EXPECT_EQ(tabletest::read_all(path)[0], 0xF5);
  expect_read(dbfread(path), "MILLER|30\nTAYLOR|60\nBROWN|25\nJONES|55\n");
}

TEST_F(OperationsTest, PackWithoutDeletedRecordsKeepsNumbersAndRebuildsTheIndex) {
  // No row is deleted, so the pack must keep every record number and still rebuild the active
  // index.
  const std::vector<Row> rows = {
      {"MILLER", 30, false}, {"ADAMS", 45, false}, {"TAYLOR", 60, false}};
  const std::string path = write_table("k.dbf", rows);
  ZKO_dBHandler t(path, "", true, false);
  add_ndx(t, "kn.ndx", "NAME");
  t.ZKSETTAGTO("kn", false);
  t.ZKPACK();
  EXPECT_EQ(names(t), (std::vector<std::string>{"MILLER", "ADAMS", "TAYLOR"}));
  // Walking the NAME tag gives ADAMS (2), MILLER (1), TAYLOR (3).
  EXPECT_EQ(walk_forward(t), (std::vector<int32_t>{2, 1, 3}));
}

TEST_F(OperationsTest, PackOfAnEmptyTable) {
  const std::string path = write_table("e.dbf", {});
  ZKO_dBHandler t(path, "", true, false);
  t.ZKPACK();
  EXPECT_EQ(t.NUMRECS, 0);
  // After packing nothing, the table stands at end of file and the file is only the header plus
  // the trailing byte.
  EXPECT_TRUE(t.FILE_EOF);
  const std::vector<uint8_t> bytes = tabletest::read_all(path);
  ASSERT_EQ(bytes.size(), static_cast<size_t>(t.HEADLEN + 1));
  EXPECT_EQ(bytes.back(), 0x1A);
}

TEST_F(OperationsTest, SharedTablesRefuseFullAccessOperations) {
  // The open_six table is used as the shared case that must refuse operations needing full access.
  auto t = open_six();
  t->USEDELETEDREC = false;
  // Positioned on record 3 with deleted records hidden, so the checks below show that each refused
  // operation leaves the position and that flag as they were.
  t->ZKGETREC(3);
  const std::vector<uint8_t> before = tabletest::read_all(t->FILENAME());
  struct Case {
    const char* word;
    std::function<void()> run;
  };
  // ZKPACKMEMO reports its refusal with the word "Pack", the same as ZKPACK.
  const std::vector<Case> cases = {{"Pack", [&] { t->ZKPACK(); }},
                                   {"Pack", [&] { t->ZKPACKMEMO(); }},
                                   {"Zap", [&] { t->ZKZAP(); }}};
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.run),
              std::string(c.word) + " requires full access to file " + t->FILENAME());
    EXPECT_EQ(t->RECNUMBER, 3);
    EXPECT_FALSE(t->USEDELETEDREC);
  }
  // None of the refused operations wrote to the file.
  EXPECT_EQ(tabletest::read_all(t->FILENAME()), before);
}

TEST_F(OperationsTest, PackFilterInForceIsRebuilt) {
  const std::string path = write_table("six.dbf", kSix);
  ZKO_dBHandler t(path, "", true, false);
  t.ZKSETFILTEREXPR("AGE > 40", false, false, false);
  // The filter is active during the pack, so the pack has to rebuild it against the new record
  // numbers.
  t.ZKSETFILTERACTIVE(true);
  t.ZKPACK();
  // TAYLOR and JONES are now records 2 and 4.
  EXPECT_EQ(walk_forward(t), (std::vector<int32_t>{2, 4}));
  // Zap after pack: the filtered walk must then be empty and the table at end of file.
  t.ZKZAP();
  EXPECT_TRUE(t.FILE_EOF);
  EXPECT_EQ(walk_forward(t), std::vector<int32_t>{});
}

TEST_F(OperationsTest, InPlacePackOfADbase4MemoTableReusesFreedBlocks) {
  // A '4' kind table of six records with 1, 3 and 5 deleted, packed in place by ZKPACKMEMO.
  const std::string path = memo_table("p4.dbf", '4', 6, {1, 3, 5});
  ProgressTable t(path, "", true, false);
  t.ZKPACKMEMO();
  EXPECT_EQ(names_and_memos(t),
            (std::vector<std::string>{"N2/memo of N2", "N4/memo of N4", "N6/memo of N6"}));
  ASSERT_FALSE(t.calls.empty());
  // The first progress call and the second call are checked exactly, and the last call must be all
  // zeros.
  EXPECT_EQ(t.calls.front(), std::make_tuple(-1, 11, 6));
  EXPECT_EQ(t.calls[1], std::make_tuple(11, 1, 0));
  EXPECT_EQ(t.calls.back(), std::make_tuple(0, 0, 0));
  // The memo file's name and size are taken after the in-place pack, as the baseline for the next
  // write.
  const std::string memo_file = t.MEMOOBJECT->FILENAME();
  const int64_t memo_size = tabletest::read_all(memo_file).size();
  // A new memo goes to a freed block: the memo file does not grow.
  t.ZKGETREC(1);
  const std::string memo = "new one";
  int32_t cb = static_cast<int32_t>(memo.size());
  t.ZKMEMOSAVEN(2, memo.data(), cb);
  t.ZKPUTREC(1);
  // The memo object is released before the file is measured, and names_and_memos below must still
  // read every memo.
  t.MEMOOBJECT.reset();
  EXPECT_EQ(static_cast<int64_t>(tabletest::read_all(memo_file).size()), memo_size);
  EXPECT_EQ(names_and_memos(t),
            (std::vector<std::string>{"N2/new one", "N4/memo of N4", "N6/memo of N6"}));
}

TEST_F(OperationsTest, ZapEmptiesTableMemoAndIndex) {
  struct Case {
    char kind;
    const char* memo_ext;
    std::array<uint8_t, 4> head;
  };
  // For each kind, the expected first four bytes of the memo file once zap has emptied it.
  const std::vector<Case> cases = {{'C', ".DBT", {1, 0, 0, 0}}, {'F', ".FPT", {0, 0, 0, 8}}};
  for (const Case& c : cases) {
    const std::string name = std::string("z") + c.kind;
    const std::string path = memo_table(name + ".dbf", c.kind, 3);
    {
      ZKO_dBHandler t(path, "", true, false);
      add_ndx(t, name + ".ndx", "NAME");
      // The tag is active during the zap, so its emptied walk is checked too.
      t.ZKSETTAGTO(name, false);
      t.ZKZAP();
      EXPECT_EQ(t.NUMRECS, 0);
      EXPECT_TRUE(t.FILE_EOF);
      EXPECT_EQ(walk_forward(t), std::vector<int32_t>{});
      const std::vector<uint8_t> bytes = tabletest::read_all(path);
      // The zapped table is the header plus one trailing byte.
      EXPECT_EQ(bytes.size(), static_cast<size_t>(t.HEADLEN + 1));
    }
    const std::vector<uint8_t> memo = tabletest::read_all(memo_path(path));
    ASSERT_EQ(memo.size(), 512u) << c.kind;
    EXPECT_EQ((std::array<uint8_t, 4>{memo[0], memo[1], memo[2], memo[3]}), c.head) << c.kind;
    const std::string py = dbfread(path);
    // dbfread must print no record lines at all.
    expect_read(py, "");
  }
}

// Killed at each file change of ZAP, a table with memos is whole, each record with its
// own memo, or empty, and its memo file takes a new memo that reads back.
TEST_F(OperationsTest, ZapKilledAtEachFileChangeLeavesEveryRecordWithItsMemoOrNone) {
  // Each table kind is run through the same kill-and-recover loop.
  for (const char kind : {'C', '4', 'F'}) {
    SCOPED_TRACE(kind);
    const std::string path = memo_table(std::string("k") + kind + ".dbf", kind, 6);
    const std::string memo = memo_path(path);
    const std::vector<uint8_t> table_bytes = tabletest::read_all(path);
    const std::vector<uint8_t> memo_bytes = tabletest::read_all(memo);
    // Puts back the exact starting bytes of the table and its memo file before each run.
    auto restore = [&] {
      tabletest::write_all(path, table_bytes);
      tabletest::write_all(memo, memo_bytes);
    };
    auto zap = [&] {
      ZKO_dBHandler t(path, "", true, false);
      t.ZKZAP();
      t.CLOSETABLE();
    };
    // A first, uninterrupted run counts the file changes zap makes; each one is then a kill point.
    const int total = tabletest::count_file_changes(zap);
    ASSERT_GT(total, 3);
    std::vector<std::string> whole;
    for (int k = 1; k <= 6; ++k) whole.push_back(Format("N%d/memo of N%d", k, k));
    for (int n = 1; n <= total; ++n) {
      SCOPED_TRACE(n);
      restore();
      // Re-runs zap in a process killed at change n, leaving the files as they were at that point.
      ASSERT_TRUE(tabletest::killed_at_change(n, zap));
      ZKO_dBHandler t(path, "", true, false);
      std::vector<std::string> got = names_and_memos(t);
      // An empty table is an accepted outcome; any other result must be all six records with their
      // own memos.
      if (!got.empty()) {
        EXPECT_EQ(got, whole);
      }
      t.ZKBLANK();
      t.ZKFIELDPUTN(1, "NEW");
      const std::string text = "a memo written after the kill";
      int32_t cb = static_cast<int32_t>(text.size());
      // Whatever state the kill left, a new memo and record must be written without any error
      // message.
      EXPECT_EQ(tabletest::message_of([&] {
                  t.ZKMEMOSAVEN(2, text.data(), cb);
                  t.ZKAPPEND();
                }),
                "(no error)");
      t.CLOSETABLE();
      ZKO_dBHandler again(path, "", true, false);
      got.push_back("NEW/" + text);
      EXPECT_EQ(names_and_memos(again), got);
      // Stops at the first failing kill point so one fault does not repeat for every later change.
      if (HasFailure()) break;
    }
  }
}

TEST_F(OperationsTest, SortWritesTheVisibleRecordsInKeyOrder) {
  struct Case {
    ZKsetSortStatus order;
    std::vector<std::string> names;
  };
  const std::vector<std::string> up = {"BROWN", "JONES", "MILLER", "TAYLOR"};
  const std::vector<std::string> down = {"TAYLOR", "MILLER", "JONES", "BROWN"};
  // The test expects ZKsetSortStatus::Ascending to give the same order as SortDown.
  const std::vector<Case> cases = {{ZKsetSortStatus::SortUp, up},
                                   {ZKsetSortStatus::SortDown, down},
                                   {ZKsetSortStatus::Ascending, down}};
  const std::string path = write_table("six.dbf", kSix);
  ProgressTable t(path, "", true, false);
  t.USEDELETEDREC = false;
  int k = 0;
  for (const Case& c : cases) {
    // The spaces are stripped from the target name by substr, so only the key " NAME " keeps
    // surrounding spaces, which the sort must ignore.
    const std::string target = " sorted" + std::to_string(++k) + " ";
    t.calls.clear();
    t.ZKSORTFILE(dir_.file(target.substr(1, target.size() - 2)), "", " NAME ", c.order);
    // The sort target is given without an extension and opened as sortedN.dbf.
    ZKO_dBHandler s(dir_.file("sorted" + std::to_string(k) + ".dbf"), "", false, false);
    EXPECT_EQ(names(s), c.names);
  }
  // Keys of the four visible records, then the four records written.
  const std::vector<std::tuple<int32_t, int32_t, int32_t>> expected = {
      {-1, 5, 6}, {5, 1, 0}, {5, 3, 0}, {5, 4, 0}, {5, 6, 0}, {0, 0, 0},
      {-1, 6, 4}, {6, 1, 0}, {6, 2, 0}, {6, 3, 0}, {6, 4, 0}, {0, 0, 0}};
  // The first run visits records 1, 3, 4 and 6; the second group's calls list 1, 2, 3, 4, the four
  // records written.
  EXPECT_EQ(t.calls, expected);
  const std::string py = dbfread(dir_.file("sorted1.dbf"));
  expect_read(py, "BROWN|25\nJONES|55\nMILLER|30\nTAYLOR|60\n");
  EXPECT_EQ(error_of([&] {
              // A 241-byte key is one over the limit in the message and must be refused.
              t.ZKSORTFILE(dir_.file("x"), "", std::string(241, 'A'), ZKsetSortStatus::SortUp);
            }),
            "Sort key length must be 1-240 bytes, is 241");
}

TEST_F(OperationsTest, CopyRecordRefusesAnotherLayout) {
  const std::string path = write_table("six.dbf", kSix);
  ZKO_dBHandler t(path, "", true, false);
  const std::string other = dir_.file("other.dbf");
  // A one-field layout with NAME C(12) does not match the six-row table's fields.
  const std::vector<std::string> schema = {"NAME,C,12,0"};
  Morvane6DBF::ZKCREATEDBF2(other, 'C', &schema).reset();
  ZKO_dBHandler o(other, "", true, false);
  t.ZKGETREC(1);
  // The mismatch is refused and nothing is appended to the other table.
  EXPECT_EQ(error_of([&] { t.ZKCOPYRECORD(&o); }), "Field data is incorrect for " + o.FILENAME());
  EXPECT_EQ(o.NUMRECS, 0);
  // A structure copy has the same layout, so ZKCOPYRECORD accepts it and appends record 1, MILLER.
  t.ZKCOPYSTRUCTURE(dir_.file("same"));
  ZKO_dBHandler s(dir_.file("same.dbf"), "", true, false);
  t.ZKCOPYRECORD(&s);
  EXPECT_EQ(names(s), std::vector<std::string>{"MILLER"});
}

TEST_F(OperationsTest, EncipheredTablesCopyPackAndSortIntoTablesThatOpen) {
  // Four records with record 3 deleted, so every result below holds N1, N2 and N4.
  const std::string path = memo_table("enc.dbf", 'C', 4, {3});
  {
    ZKO_dBHandler t(path, "", true, false);
    t.ZKSETPASSWORD("secret");
  }
  ZKO_dBHandler t(path, "secret", true, false);
  t.USEDELETEDREC = false;
  // The second argument is the target's password: empty gives a plain table, "other" a table that
  // needs that password.
  t.ZKCOPYFILE(dir_.file("plain.dbf"), "");
  t.ZKCOPYFILE(dir_.file("still.dbf"), "other");
  t.ZKSORTFILE(dir_.file("sorted.dbf"), "", "NAME", ZKsetSortStatus::SortDown);
  t.ZKSORTFILE(dir_.file("sortedpw.dbf"), "other", "NAME", ZKsetSortStatus::SortUp);
  {
    ZKO_dBHandler p(dir_.file("plain.dbf"), "", false, false);
    EXPECT_EQ(names_and_memos(p),
              (std::vector<std::string>{"N1/memo of N1", "N2/memo of N2", "N4/memo of N4"}));
    ZKO_dBHandler s(dir_.file("still.dbf"), "other", false, false);
    EXPECT_EQ(names_and_memos(s),
              (std::vector<std::string>{"N1/memo of N1", "N2/memo of N2", "N4/memo of N4"}));
    ZKO_dBHandler o(dir_.file("sorted.dbf"), "", false, false);
    // The sort without a password reads plainly and runs down: N4, N2, N1.
    EXPECT_EQ(names(o), (std::vector<std::string>{"N4", "N2", "N1"}));
    // Opening the "other"-protected sort without a password must fail with this message.
    EXPECT_EQ(error_of([&] { ZKO_dBHandler w(dir_.file("sortedpw.dbf"), "", false, false); }),
              "No Password for encrypted file " + dir_.file("sortedpw.dbf"));
    ZKO_dBHandler op(dir_.file("sortedpw.dbf"), "other", false, false);
    EXPECT_EQ(names_and_memos(op),
              (std::vector<std::string>{"N1/memo of N1", "N2/memo of N2", "N4/memo of N4"}));
  }
  // The enciphered table packs in place and keeps its password, so it reopens with "secret"
  // holding three records.
  t.ZKPACK();
  EXPECT_EQ(names_and_memos(t),
            (std::vector<std::string>{"N1/memo of N1", "N2/memo of N2", "N4/memo of N4"}));
  t.CLOSETABLE();
  ZKO_dBHandler again(path, "secret", false, false);
  EXPECT_EQ(again.NUMRECS, 3);
  // Only plain.dbf goes to dbfread, since it is the copy written without a password.
  const std::string py = dbfread(dir_.file("plain.dbf"));
  expect_read(py, "N1|memo of N1\nN2|memo of N2\nN4|memo of N4\n");
}

TEST_F(OperationsTest, PackDrawsAnotherNameWhileTheTemporaryNameIsTaken) {
  // The first name pack tries for its temporary table or memo file is taken just before
  // the exclusive creation: by a file, or by a link to a file outside the table's files.
  struct Case {
    const char* what;
    const char* suffix;
    bool link;
  };
  const std::vector<Case> cases = {{"a file at the table's name", ".dbf", false},
                                   {"a link at the table's name", ".dbf", true},
                                   {"a file at the memo file's name", ".DBT", false}};
  // The bytes planted at a taken name; they must survive unchanged.
  const std::vector<uint8_t> kept = {'k', 'e', 'e', 'p'};
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = "p" + std::to_string(++k);
    const std::string path = memo_table(base + ".dbf", 'C', 4, {2});
    const std::string memo = memo_path(path);
    const std::string victim = dir_.file(base + ".victim");
    tabletest::write_all(victim, kept);
    const std::set<std::string> before = listing();
    std::string taken;
    // The open hook is swapped in the shared system-call table and the saved one is put back right
    // after the pack.
    auto& calls = Morvane6System::sys_calls();
    const auto original = calls.open;
    // The first exclusive open of a name ending in the case's suffix gets that name occupied
    // first, so the exclusive create fails and the pack must draw another name; the suffix match
    // is case-sensitive.
    calls.open = [&, original](const char* name, int flags, mode_t mode) {
      const std::string n = name;
      if ((flags & O_EXCL) && taken.empty() && n.size() > 4 &&
          n.compare(n.size() - 4, 4, c.suffix) == 0) {
        taken = n;
        if (c.link) {
          // The link points at the victim file outside the table's files, which must not be
          // written through.
          EXPECT_EQ(::symlink(victim.c_str(), name), 0);
        } else {
          tabletest::write_all(n, kept);
        }
      }
      // The real open still runs, now against the occupied name.
      return original(name, flags, mode);
    };
    {
      ZKO_dBHandler t(path, "", true, false);
      t.ZKPACK();
      calls.open = original;
      EXPECT_EQ(names_and_memos(t),
                (std::vector<std::string>{"N1/memo of N1", "N3/memo of N3", "N4/memo of N4"}));
    }
    ASSERT_FALSE(taken.empty());
    // What had the name is as it was, and nothing else of the first draw is left.
    EXPECT_EQ(tabletest::read_all(taken), kept);
    EXPECT_EQ(tabletest::read_all(victim), kept);
    struct stat st {};
    // lstat inspects the name itself, so a planted link must still be a link and a planted file
    // must not be one.
    ASSERT_EQ(::lstat(taken.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), c.link);
    std::set<std::string> expected = before;
    // Apart from the planted name, the directory holds exactly what it held before the pack.
    expected.insert(Morvane6Tools::extract_file_name(taken));
    EXPECT_EQ(listing(), expected);
    // Removed so the next case starts from a directory without it.
    std::filesystem::remove(taken);
  }
}

TEST_F(OperationsTest, PackWhoseRenameIsRefusedKeepsTheOriginalsAndTheTemporaryFiles) {
  struct Case {
    const char* what;
    // The memo file's move comes after the table's; refusing it tests recovery once the table move
    // has already happened.
    bool refuse_memo;  // the memo file's move, after the table's, else the table's
  };
  const std::vector<Case> cases = {{"the table's move", false}, {"the memo file's move", true}};
  const std::vector<std::string> packed = {"N1/memo of N1", "N3/memo of N3", "N5/memo of N5",
                                           "N7/memo of N7", "N9/memo of N9"};
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = "r" + std::to_string(++k);
    // Ten records with even numbers deleted; packing them leaves the five odd ones in the packed
    // list above.
    const std::string path = memo_table(base + ".dbf", 'C', 10, {2, 4, 6, 8, 10});
    const std::string memo = memo_path(path);
    ZKO_dBHandler t(path, "", true, false);
    ZKobjIndexTag* tag = add_ndx(t, base + ".ndx", "NAME");
    t.ZKSETTAGTO(base, false);
    // Tag, filter, deleted-record flag and cache are all set away from defaults so the check after
    // the failure shows each put back.
    t.USEDELETEDREC = true;
    t.ZKSETFILTEREXPR("NAME <> 'N3'", false, false, false);
    t.ZKSETFILTERACTIVE(true);
    t.ZKSETDBFCACHE(false);
    const std::vector<uint8_t> table_before = tabletest::read_all(path);
    const std::vector<uint8_t> memo_before = tabletest::read_all(memo);
    const std::string refused = c.refuse_memo ? memo : path;
    auto& calls = Morvane6System::sys_calls();
    const auto original = calls.rename;
    // Any rename with the refused path as source or target fails with EACCES; every other rename
    // runs normally.
    calls.rename = [&, original](const char* from, const char* to, unsigned flags) {
      if (refused == to || refused == from) {
        errno = EACCES;
        return -1;
      }
      return original(from, to, flags);
    };
    const std::string error = error_of([&] { t.ZKPACK(); });
    calls.rename = original;
    // LASTUNIQUE gives the last drawn unique name; the temporary table is that name in lower case
    // with ".dbf", and its memo file takes ".DBT".
    const std::string temp = dir_.file(Text::LowerCase(Morvane6Tools::LASTUNIQUE() + ".dbf"));
    const std::string temp_memo = Morvane6Tools::change_file_ext(temp, ".DBT");
    // The error names the temporary file whose move was refused.
    EXPECT_EQ(error, "Error on Rename of file " + (c.refuse_memo ? temp_memo : temp));
    EXPECT_EQ(tabletest::read_all(path), table_before);
    EXPECT_EQ(tabletest::read_all(memo), memo_before);
    // The handler is back in its tag, filter, deleted-record and cache state.
    EXPECT_EQ(t.INDEXMASTER, tag);
    EXPECT_TRUE(t.FFILTERON);
    EXPECT_TRUE(t.USEDELETEDREC);
    EXPECT_FALSE(t.CACHEREAD);
    // The walk is NAME order with N3 filtered out and deleted records shown; N10 sorts between N1
    // and N2 as text, giving 1, 10, 2, 4, ...
    EXPECT_EQ(walk_forward(t), (std::vector<int32_t>{1, 10, 2, 4, 5, 6, 7, 8, 9}));
    {
      // The temporary files hold the packed table for recovery.
      ZKO_dBHandler left(temp, "", false, false);
      EXPECT_EQ(names_and_memos(left), packed);
    }
    // With the rename hook removed, a second pack succeeds on the same handler.
    t.ZKPACK();
    EXPECT_EQ(t.NUMRECS, 5);
    EXPECT_EQ(names_and_memos(t), packed);
  }
}

TEST_F(OperationsTest, PackWhereNamesCannotBeSwappedReplacesTheFiles) {
  const std::string path = memo_table("ns.dbf", 'C', 4, {1, 3});
  const std::set<std::string> before = listing();
  auto& calls = Morvane6System::sys_calls();
  const auto original = calls.rename;
  // Every rename asking to exchange two names fails with EINVAL; plain renames still run.
  calls.rename = [original](const char* from, const char* to, unsigned flags) {
    if (flags & RENAME_EXCHANGE) {
      errno = EINVAL;
      return -1;
    }
    return original(from, to, flags);
  };
  ZKO_dBHandler t(path, "", true, false);
  t.ZKPACK();
  calls.rename = original;
  EXPECT_EQ(names_and_memos(t), (std::vector<std::string>{"N2/memo of N2", "N4/memo of N4"}));
  // Falling back from the exchange must still leave no temporary file behind.
  EXPECT_EQ(listing(), before);
}

TEST_F(OperationsTest, PackRebuildsTheIndexTheIndependentReaderWalks) {
  const std::string path = write_table("six.dbf", kSix);
  {
    ZKO_dBHandler t(path, "", true, false);
    add_ndx(t, "sixname.ndx", "NAME");
    t.ZKSETTAGTO("sixname", false);
    t.ZKPACK();
    // MILLER TAYLOR BROWN JONES are records 1 to 4 now.
    EXPECT_EQ(walk_forward(t), (std::vector<int32_t>{3, 4, 1, 2}));
    t.CLOSETABLE();
  }
  // The external index walker prints key:record pairs in index order, or "(no reader)" when the
  // tool is absent.
  const std::string walked = xbase_index_walk(dir_.file("sixname.ndx"));
  if (walked != "(no reader)") {
    EXPECT_EQ(walked, "BROWN:3 JONES:4 MILLER:1 TAYLOR:2 ");
  }
  const std::string perl = perl_xbase(path);
  expect_read(perl, "MILLER|30\nTAYLOR|60\nBROWN|25\nJONES|55\n");
}

}  // namespace
