// Files as users copy them from systems whose names have no letter case: a table's memo
// file, its production index, an index file a program names and a table a program opens
// are found whatever the case of their names on the disk (CUSTOMER.FPT beside
// customer.DBF), the exact name first; several files that differ only in case are
// refused with their names; no file at all is "could not be found" as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "HandlerTestSupport.h"
#include "classlib/StringList.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/handler/Morvane6Dataset.h"

namespace {

namespace fs = std::filesystem;
using handlertest::error_of;

// What the program does with the files of a case.
enum class Act {
  ReadMemo,     // opens table GIVEN and reads the memo of record 1
  RenameTable,  // opens table GIVEN and renames it to moved.dbf
  OpenIndex,    // opens index file GIVEN over the table (ZKINDEX, as SET INDEX TO does)
  ListIndex,    // a dataset of the folder with IndexFiles GIVEN opens the table
  UseTable,     // a dataset of the folder opens table GIVEN, as USE names it
};

struct Case {
  const char* what;
  // The names the test's files take on the disk ("" for a file left out): the table (a
  // FoxPro table of NAME C(10) and NOTES M, two records, memos "memo of N1" and "memo of
  // N2"), its memo file, its production CDX (tag NAME) and an NTX file of key NAME.
  const char* table;
  const char* memo;
  const char* cdx;
  const char* ntx;
  // A copy made after the renames: "name-on-the-disk copy's-name", or "".
  const char* copy;
  Act act;
  const char* given;
  // What the act shows (below), or its error with the folder written <DIR>.
  const char* expected;
};

std::string listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

std::string base(const std::string& path) { return fs::path(path).filename().string(); }

// The table, memo, CDX and NTX files of a case, made by the engine under their own
// names, then given the case's names.
void make_files(const tabletest::ScratchDir& dir, const Case& c) {
  const std::string table = dir.file("base.dbf");
  const std::vector<std::string> schema = {"NAME,C,10,0", "NOTES,M,10,0"};
  Morvane6DBF::ZKCREATEDBF2(table, 'F', &schema).reset();
  {
    ZKO_dBHandler t(table, "", true, false);
    for (const char* name : {"N1", "N2"}) {
      const std::string n = name;
      t.ZKBLANK();
      t.ZKFIELDPUTN(1, n);
      const std::string memo = "memo of " + n;
      int32_t cb = static_cast<int32_t>(memo.size());
      t.ZKMEMOSAVEN(2, memo.data(), cb);
      t.ZKAPPEND();
    }
    t.ZKINDEXTO(dir.file("base.cdx"), "NAME", "NAME", "", ZKsetIndexUnique::Duplicates,
                ZKsetSortStatus::Ascending);
    t.ZKINDEXTO(dir.file("base.ntx"), "", "NAME", "", ZKsetIndexUnique::Duplicates,
                ZKsetSortStatus::Ascending);
    t.ZKINDEXCLEAR();
    t.CLOSETABLE();
  }
  ASSERT_EQ(listing(dir.path()), "base.cdx base.dbf base.fpt base.ntx");
  const std::pair<const char*, const char*> roles[] = {
      {"base.dbf", c.table}, {"base.fpt", c.memo}, {"base.cdx", c.cdx}, {"base.ntx", c.ntx}};
  for (const auto& [from, to] : roles) {
    if (*to)
      fs::rename(dir.file(from), dir.file(to));
    else
      fs::remove(dir.file(from));
  }
  if (const std::string copy = c.copy; !copy.empty()) {
    const size_t blank = copy.find(' ');
    fs::copy_file(dir.file(copy.substr(0, blank)), dir.file(copy.substr(blank + 1)));
  }
}

// What the act of case C shows:
// - ReadMemo: the memo file's name and the memo of record 1, "CUSTOMER.FPT: memo of N1";
// - RenameTable: the folder's names after the rename, then the production-index bit of
//   the renamed table's header, "... prod 1";
// - OpenIndex, ListIndex: the name of the index file opened;
// - UseTable: the name of the table file opened and its record count.
std::string act(const tabletest::ScratchDir& dir, const Case& c) {
  std::string shown;
  const std::string error = error_of([&] {
    switch (c.act) {
      case Act::ReadMemo: {
        ZKO_dBHandler t(dir.file(c.given), "", false, false);
        t.ZKGETREC(1);
        std::string memo;
        t.memo_text_into(2, memo);
        shown = base(t.MEMOOBJECT->FILENAME()) + ": " + memo;
        break;
      }
      case Act::RenameTable: {
        {
          ZKO_dBHandler t(dir.file(c.given), "", true, false);
          t.ZKRENAME(dir.file("moved.dbf"));
        }
        const std::vector<uint8_t> head = tabletest::read_all(dir.file("moved.dbf"));
        shown = listing(dir.path()) + " prod " + std::to_string(head.at(28) & 1);
        break;
      }
      case Act::OpenIndex: {
        ZKO_dBHandler t(dir.file(c.table), "", false, false);
        t.ZKINDEX(c.given, "");
        shown = base(t.index_slot(1)->DISKFILE->FILENAME());
        break;
      }
      case Act::ListIndex:
      case Act::UseTable: {
        TMorvaneDataSet ds;
        ds.SETDATABASENAME(dir.path());
        ds.SETTABLENAME(c.act == Act::UseTable ? c.given : c.table);
        TStringList files;
        if (c.act == Act::ListIndex) files.Add(c.given);
        ds.SETINDEXLIST(files);
        ds.Open();
        shown = c.act == Act::UseTable
                    ? base(ds.DBFHANDLE()->FILENAME()) + " " + std::to_string(ds.RecordCount())
                    : base(ds.DBFHANDLE()->index_slot(1)->DISKFILE->FILENAME());
        ds.Close();
        break;
      }
    }
  });
  if (error == "(no error)") return shown;
  std::string text = error;
  for (size_t at; (at = text.find(dir.path())) != std::string::npos;)
    text.replace(at, dir.path().size(), "<DIR>");
  return text;
}

const Case kCases[] = {
    // The memo file.
    {"memo in upper case", "customer.DBF", "CUSTOMER.FPT", "", "", "", Act::ReadMemo,
     "customer.DBF", "CUSTOMER.FPT: memo of N1"},
    {"memo in mixed case", "customer.DBF", "Customer.Fpt", "", "", "", Act::ReadMemo,
     "customer.DBF", "Customer.Fpt: memo of N1"},
    {"memo under the exact name wins", "customer.DBF", "customer.FPT", "", "",
     "customer.FPT CUSTOMER.FPT", Act::ReadMemo, "customer.DBF", "customer.FPT: memo of N1"},
    {"memos differing only in case", "customer.DBF", "CUSTOMER.FPT", "", "",
     "CUSTOMER.FPT Customer.fpt", Act::ReadMemo, "customer.DBF",
     "File <DIR>/customer.FPT could be any of CUSTOMER.FPT and Customer.fpt: their names "
     "differ only in case"},
    {"no memo file", "customer.DBF", "", "", "", "", Act::ReadMemo, "customer.DBF",
     "File <DIR>/customer.FPT could not be found"},
    // The production index, which goes with its table when the table is renamed.
    {"production index in upper case", "customer.DBF", "customer.FPT", "CUSTOMER.CDX", "", "",
     Act::RenameTable, "customer.DBF", "moved.CDX moved.FPT moved.dbf prod 1"},
    {"production index under the exact name wins", "customer.DBF", "customer.FPT", "customer.CDX",
     "", "customer.CDX CUSTOMER.CDX", Act::RenameTable, "customer.DBF",
     "CUSTOMER.CDX moved.CDX moved.FPT moved.dbf prod 1"},
    {"production indexes differing only in case", "customer.DBF", "customer.FPT", "CUSTOMER.CDX",
     "", "CUSTOMER.CDX Customer.cdx", Act::RenameTable, "customer.DBF",
     "File <DIR>/customer.cdx could be any of CUSTOMER.CDX and Customer.cdx: their names "
     "differ only in case"},
    {"no production index", "customer.DBF", "customer.FPT", "", "", "", Act::RenameTable,
     "customer.DBF", "moved.FPT moved.dbf prod 0"},
    // An index file a program names, beside its table.
    {"index file in upper case", "customer.dbf", "customer.fpt", "", "CUSTNAME.NTX", "",
     Act::OpenIndex, "custname.ntx", "CUSTNAME.NTX"},
    {"index file in upper case, listed by a dataset", "customer.dbf", "customer.fpt", "",
     "CUSTNAME.NTX", "", Act::ListIndex, "custname.ntx", "CUSTNAME.NTX"},
    {"index file under the exact name wins", "customer.dbf", "customer.fpt", "", "custname.ntx",
     "custname.ntx CUSTNAME.NTX", Act::OpenIndex, "custname.ntx", "custname.ntx"},
    {"index files differing only in case", "customer.dbf", "customer.fpt", "", "CUSTNAME.NTX",
     "CUSTNAME.NTX CustName.ntx", Act::OpenIndex, "custname.ntx",
     "File <DIR>/custname.ntx could be any of CUSTNAME.NTX and CustName.ntx: their names "
     "differ only in case"},
    {"no index file", "customer.dbf", "customer.fpt", "", "", "", Act::OpenIndex, "custname.ntx",
     "File <DIR>/custname.ntx could not be found"},
    {"no index file, listed by a dataset", "customer.dbf", "customer.fpt", "", "", "",
     Act::ListIndex, "custname.ntx", "Cannot find file <DIR>/custname.ntx"},
    // The table a program opens (USE CUSTOMER names CUSTOMER.dbf).
    {"table in lower case", "customer.dbf", "customer.fpt", "", "", "", Act::UseTable,
     "CUSTOMER.dbf", "customer.dbf 2"},
    {"table in mixed case", "Customer.Dbf", "Customer.fpt", "", "", "", Act::UseTable,
     "CUSTOMER.dbf", "Customer.Dbf 2"},
    {"table under the exact name wins", "CUSTOMER.dbf", "CUSTOMER.fpt", "", "",
     "CUSTOMER.dbf customer.dbf", Act::UseTable, "CUSTOMER.dbf", "CUSTOMER.dbf 2"},
    {"tables differing only in case", "customer.dbf", "customer.fpt", "", "",
     "customer.dbf Customer.DBF", Act::UseTable, "CUSTOMER.dbf",
     "File <DIR>/CUSTOMER.dbf could be any of Customer.DBF and customer.dbf: their names differ "
     "only in case"},
    {"no table", "", "", "", "", "", Act::UseTable, "CUSTOMER.dbf",
     "Cannot find file <DIR>/CUSTOMER.dbf"},
};

TEST(FileCaseTest, CompanionFilesAreFoundWhateverTheCaseOfTheirNames) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    tabletest::ScratchDir dir;
    make_files(dir, c);
    EXPECT_EQ(act(dir, c), c.expected);
  }
}

// Where the name is on the disk as written, the folder is not read: an open costs what
// it cost before.
TEST(FileCaseTest, AnExactNameReadsNoFolder) {
  const Case c{"exact names",  "customer.DBF", "customer.FPT",
               "customer.CDX", "custname.ntx", "",
               Act::ReadMemo,  "customer.DBF", ""};
  tabletest::ScratchDir dir;
  make_files(dir, c);
  int listings = 0;
  auto& calls = Morvane6System::sys_calls();
  auto original = calls.list_names;
  calls.list_names = [&](const char* d, std::vector<std::string>& names) {
    ++listings;
    return original(d, names);
  };
  EXPECT_EQ(act(dir, c), "customer.FPT: memo of N1");
  EXPECT_EQ(act(dir, Case{c.what, c.table, "", "", "", "", Act::OpenIndex, "custname.ntx", ""}),
            "custname.ntx");
  EXPECT_EQ(act(dir, Case{c.what, c.table, "", "", "", "", Act::RenameTable, c.table, ""}),
            "custname.ntx moved.CDX moved.FPT moved.dbf prod 1");
  Morvane6System::reset_sys_calls();
  EXPECT_EQ(listings, 0);
}

}  // namespace
