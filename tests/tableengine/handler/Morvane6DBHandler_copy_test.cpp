// Table copies (ZKCOPYFILE): the new table and its memo file are, byte for byte, what
// appending each record the walk shows in turn writes (ZKCOPYRECORD of each), whether
// the records are read in file order in blocks or walked one by one; the hooks see each
// record as the walk shows it; a copy cut short by a hook, a table cut short or a full
// disk leaves what appending in turn would have left, and raises.
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

#include "HandlerTestSupport.h"
#include "classlib/Exception.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6DBF.h"

using namespace handlertest;
using namespace Morvane6Globals;

namespace {

constexpr int32_t kCopying = 6;

using Calls = std::vector<std::tuple<int32_t, int32_t, int32_t>>;

// The bytes of a file of some megabytes, read at once.
std::vector<uint8_t> file_bytes(const std::string& path) {
  std::vector<uint8_t> bytes(static_cast<size_t>(std::filesystem::file_size(path)));
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// A table whose record test and progress hook are the test's, as the dataset's filter
// and status events are: they note what they see of the current record, may change it
// (the filter event may write fields) and may stop the copy.
class HookedTable : public ZKO_dBHandler {
 public:
  using ZKO_dBHandler::ZKO_dBHandler;
  bool ZKTESTFILTER() override {
    const std::string name = Text::TrimRight(ZKFIELDGETN(1));
    seen.push_back(std::to_string(RECNUMBER) + ":" + name);
    if (refuse_suffix && !name.empty() && name.back() == refuse_suffix) return false;
    if (rewrite_age) ZKFIELDPUTN(2, "999");
    return ZKO_dBHandler::ZKTESTFILTER();
  }
  void ZKSTATUSUPDATE(int32_t a, int32_t b, int32_t c) override {
    calls.emplace_back(a, b, c);
    if (stop_at > 0 && a == kCopying && b == stop_at) throw Exception("stopped by the user");
  }
  void forget() {
    seen.clear();
    calls.clear();
  }

  std::vector<std::string> seen;
  Calls calls;
  char refuse_suffix = 0;    // names ending in it are refused
  bool rewrite_age = false;  // the test writes AGE 999 into each record it passes
  int32_t stop_at = 0;       // the progress call of this record raises
};

// One fixture table: its version, whether it has memos, its rows, the deleted ones.
struct TableShape {
  const char* name;
  char kind;  // ZKCREATEDBF2's type
  bool memos;
  int rows;
  int wide;  // C(250) fields after NAME, AGE (and NOTES): 15 make records of 3.8 KB
  std::vector<int> deleted;
};

class CopyTest : public HandlerTest {
 protected:
  // Table NAME, AGE, (NOTES M,) PAD1..PADn of S: row k holds Nk, age k % 1000, the
  // memo "memo of Nk" on all but every fifth row, and padding naming k.
  std::string make(const TableShape& s, const std::string& password = "") {
    const std::string path = dir_.file(std::string(s.name) + password + ".dbf");
    std::vector<std::string> schema = {"NAME,C,10,0", "AGE,N,3,0"};
    if (s.memos) schema.push_back("NOTES,M,10,0");
    for (int k = 1; k <= s.wide; ++k) schema.push_back("PAD" + std::to_string(k) + ",C,250,0");
    Morvane6DBF::ZKCREATEDBF2(path, s.kind, &schema).reset();
    {
      ZKO_dBHandler t(path, "", true, false);
      for (int k = 1; k <= s.rows; ++k) {
        t.ZKBLANK();
        const std::string n = "N" + std::to_string(k);
        t.ZKFIELDPUTN(1, n);
        t.ZKFIELDPUTN(2, std::to_string(k % 1000));
        if (s.memos && k % 5 != 0) {
          const std::string memo = "memo of " + n;
          int32_t cb = static_cast<int32_t>(memo.size());
          t.ZKMEMOSAVEN(3, memo.data(), cb);
        }
        for (int p = 1; p <= s.wide; ++p)
          t.ZKFIELDPUTN((s.memos ? 3 : 2) + p, "pad " + std::to_string(p) + " of " + n);
        t.ZKAPPEND();
      }
      for (int k : s.deleted) {
        t.ZKGETREC(k);
        t.ZKDELETEREC();
        t.ZKPUTREC(k);
      }
      if (!password.empty()) t.ZKSETPASSWORD(password);
    }
    return path;
  }

  // What appending each record the walk of T shows in turn writes into TARGET: the
  // structure, then ZKCOPYRECORD of each record into the table opened as a copy opens
  // it. Raises what the walk raises, the records before kept.
  static void copy_in_turn(HookedTable& t, const std::string& target, const std::string& password,
                           int32_t stop_at = 0) {
    t.ZKCOPYSTRUCTURE(target);
    ZKO_dBHandler out(target, "", true, false);
    out.ZKSETPASSWORD(password);
    for (t.ZKGETREC(TOP_RECORD); !t.FILE_EOF; t.ZKGETREC(NEXT_RECORD)) {
      if (t.RECNUMBER == stop_at) throw Exception("stopped by the user");
      t.ZKCOPYRECORD(&out);
    }
    out.CLOSETABLE();
  }

  // The bytes of a table file but for its header's date of the last change (bytes 1
  // to 3) and the time stamp of the writer (bytes 16 to 19), which say when it closed.
  static std::vector<uint8_t> undated(const std::string& path) {
    std::vector<uint8_t> bytes = file_bytes(path);
    for (size_t at : {1, 2, 3, 16, 17, 18, 19})
      if (at < bytes.size()) bytes[at] = 0;
    return bytes;
  }

  static std::string memo_of(const std::string& table) {
    for (const char* ext : {".dbt", ".DBT", ".fpt", ".FPT"}) {
      const std::string name = std::filesystem::path(table).replace_extension(ext).string();
      if (std::filesystem::exists(name)) return name;
    }
    return "";
  }

  // The copy and the copy in turn are the same files.
  void expect_same_files(const std::string& copy, const std::string& in_turn) {
    EXPECT_TRUE(undated(copy) == undated(in_turn)) << copy;
    const std::string memo = memo_of(copy);
    EXPECT_EQ(memo.empty(), memo_of(in_turn).empty());
    if (!memo.empty()) {
      EXPECT_TRUE(file_bytes(memo) == file_bytes(memo_of(in_turn))) << memo;
    }
  }
};

// 15 padding fields make records of 3,764 bytes (3,774 with a memo field): 278 (277)
// fill a copy's block of 1 MiB, so 700 records take three blocks, the last part full.
const TableShape kShapes[] = {
    {"plain", '3', false, 700, 15, {1, 2, 278, 279, 500, 700}},
    {"dbt3", '3', true, 700, 15, {3, 276, 277, 278, 699}},
    {"dbt4", '4', true, 60, 2, {1, 30, 60}},
    {"fox", 'F', true, 60, 2, {2, 59}},
    {"none", '3', true, 0, 0, {}},
    {"alldeleted", '3', false, 3, 0, {1, 2, 3}},
};

TEST_F(CopyTest, TheCopyIsWhatAppendingEachRecordInTurnWrites) {
  struct Way {
    const char* name;
    bool hide_deleted;
    const char* source_password;
    const char* target_password;
    bool filter_set;  // a filter set keeps every record: the walk goes one by one
    char refuse_suffix;
    bool rewrite_age;
  };
  const Way ways[] = {
      {"all", false, "", "", false, 0, false},
      {"hidden", true, "", "", false, 0, false},
      {"refused", true, "", "", false, '7', false},
      {"rewritten", false, "", "", false, 0, true},
      {"enciphered", true, "secret", "", false, 0, false},
      {"toenciphered", false, "", "other", false, 0, false},
      {"reenciphered", true, "secret", "other", false, '3', false},
      {"walked", true, "", "", true, '7', false},
  };
  std::map<std::string, std::string> made;
  for (const TableShape& s : kShapes) {
    for (const Way& w : ways) {
      SCOPED_TRACE(std::string(s.name) + " " + w.name);
      // The table is read only: one of each kind serves every way.
      const std::string key = std::string(s.name) + w.source_password;
      if (!made.count(key)) made[key] = make(s, w.source_password);
      const std::string& path = made[key];
      HookedTable t(path, w.source_password, false, false);
      t.USEDELETEDREC = !w.hide_deleted;
      t.refuse_suffix = w.refuse_suffix;
      t.rewrite_age = w.rewrite_age;
      if (w.filter_set) {
        t.ZKSETFILTEREXPR("AGE >= 0", false, false, false);
        t.ZKSETFILTERACTIVE(true);
      }
      const std::string stem = dir_.file(std::string(s.name) + "_" + w.name);
      t.ZKGETREC(TOP_RECORD);
      const int32_t stood_on = t.RECNUMBER;
      t.forget();
      t.ZKCOPYFILE(stem + "_copy", w.target_password);
      const std::vector<std::string> seen = t.seen;
      const Calls calls = t.calls;
      // Left on the record it stood on, as before.
      EXPECT_EQ(t.RECNUMBER, stood_on);
      t.forget();
      copy_in_turn(t, stem + "_turn.dbf", w.target_password);
      EXPECT_EQ(seen, t.seen);
      Calls expected = {{-1, kCopying, s.rows}};
      ZKO_dBHandler turn(stem + "_turn.dbf", w.target_password, false, false);
      for (t.ZKGETREC(TOP_RECORD); !t.FILE_EOF; t.ZKGETREC(NEXT_RECORD))
        expected.emplace_back(kCopying, t.RECNUMBER, 0);
      expected.emplace_back(0, 0, 0);
      EXPECT_EQ(calls, expected);
      EXPECT_EQ(turn.NUMRECS, static_cast<int32_t>(expected.size()) - 2);
      expect_same_files(stem + "_copy.dbf", stem + "_turn.dbf");
    }
  }
}

TEST_F(CopyTest, OtherReadersReadTheCopy) {
  const std::string path = make(kShapes[1]);
  HookedTable t(path, "", true, false);
  t.USEDELETEDREC = false;
  t.ZKCOPYFILE(dir_.file("copy"), "");
  std::string expected;
  for (int k = 1; k <= 700; ++k) {
    if (k == 3 || k == 276 || k == 277 || k == 278 || k == 699) continue;
    expected += "N" + std::to_string(k) + "|" + std::to_string(k) + "|" +
                (k % 5 != 0 ? "memo of N" + std::to_string(k) : "") + "\n";
  }
  for (const std::string& out : {dbfread_first_fields(dir_.path(), dir_.file("copy.dbf"), 3),
                                 xbase_first_fields(dir_.path(), dir_.file("copy.dbf"), 3)})
    if (out != "(no reader)") {
      EXPECT_EQ(out, expected);
    }
}

TEST_F(CopyTest, AProgressHookThatRaisesLeavesTheRecordsBeforeIt) {
  // The first record, the last of a block, the first of the next, the last one.
  for (int32_t stop : {1, 2, 277, 278, 279, 700}) {
    for (bool memos : {false, true}) {
      SCOPED_TRACE(std::to_string(stop) + (memos ? " memos" : ""));
      const std::string path = make(memos ? kShapes[1] : kShapes[0]);
      HookedTable t(path, "", true, false);
      t.stop_at = stop;
      const std::string stem = dir_.file("stop" + std::to_string(stop));
      EXPECT_EQ(error_of([&] { t.ZKCOPYFILE(stem + "_copy", ""); }), "stopped by the user");
      // The record that raised is the current one, as the walk left it.
      EXPECT_EQ(t.RECNUMBER, stop);
      EXPECT_EQ(Text::TrimRight(t.ZKFIELDGETN(1)), "N" + std::to_string(stop));
      t.stop_at = 0;
      EXPECT_EQ(error_of([&] { copy_in_turn(t, stem + "_turn.dbf", "", stop); }),
                "stopped by the user");
      expect_same_files(stem + "_copy.dbf", stem + "_turn.dbf");
      // The table reads on as before.
      t.ZKGETREC(TOP_RECORD);
      EXPECT_EQ(walk_forward(t).size(), 700u);
    }
  }
}

TEST_F(CopyTest, ATableCutShortRaisesAfterCopyingItsWholeRecords) {
  // 700 records counted, 400 and a half there: the read error comes after record 400.
  const std::string path = make(kShapes[0]);
  {
    std::vector<uint8_t> bytes = file_bytes(path);
    const size_t headlen = bytes[8] | (bytes[9] << 8);
    const size_t reclen = bytes[10] | (bytes[11] << 8);
    bytes.resize(headlen + 400 * reclen + reclen / 2);
    tabletest::write_all(path, bytes);
  }
  HookedTable t(path, "", false, false);
  const std::string error = "Error on Read of file " + path;
  EXPECT_EQ(error_of([&] { t.ZKCOPYFILE(dir_.file("cut_copy"), ""); }), error);
  EXPECT_EQ(error_of([&] { copy_in_turn(t, dir_.file("cut_turn.dbf"), ""); }), error);
  expect_same_files(dir_.file("cut_copy.dbf"), dir_.file("cut_turn.dbf"));
  ZKO_dBHandler copy(dir_.file("cut_copy.dbf"), "", false, false);
  EXPECT_EQ(copy.NUMRECS, 400);
}

TEST_F(CopyTest, AFullDiskAtAnyWriteRaisesAndLeavesTheTableAsItWas) {
  for (const TableShape& s : {kShapes[0], kShapes[3]}) {
    const std::string path = make(s);
    const std::vector<uint8_t> before = file_bytes(path);
    {
      HookedTable t(path, "", true, false);
      t.ZKCOPYFILE(dir_.file("whole"), "");
    }
    bool done = false;
    for (int n = 1; n < 200 && !done; ++n) {
      SCOPED_TRACE(std::string(s.name) + " full from write " + std::to_string(n));
      std::filesystem::remove(dir_.file("full.dbf"));
      std::filesystem::remove(dir_.file("full.fpt"));
      std::filesystem::remove(dir_.file("full.FPT"));
      std::string error;
      {
        HookedTable t(path, "", true, false);
        int writes = 0;
        tabletest::fill_disk_from(n, &writes);
        error = error_of([&] { t.ZKCOPYFILE(dir_.file("full"), ""); });
        Morvane6System::reset_sys_calls();
        // The table reads on.
        EXPECT_EQ(walk_forward(t).size(), static_cast<size_t>(s.rows));
      }
      done = error == "(no error)";
      if (done) {
        expect_same_files(dir_.file("full.dbf"), dir_.file("whole.dbf"));
      } else {
        EXPECT_TRUE(error.rfind("Error 28 in Write of file ", 0) == 0 ||
                    error.rfind("Could not create file", 0) == 0)
            << error;
      }
      EXPECT_TRUE(file_bytes(path) == before);
    }
    EXPECT_TRUE(done);
  }
}

}  // namespace
