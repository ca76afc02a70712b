/*
 * Tests TMorvaneDataSet on tables built in a scratch directory: field type mapping, open errors,
 * values surviving post and reopen, bookmarks, navigation, delete and recall, editing, filters,
 * wide records, records locked by another process, reads by outside tools, database aliases,
 * failed posts, blob streams and the creation component. The DatasetTest fixture creates tables
 * with ZKCREATEDBF2 and opens them by directory and table name. Several tests then read or patch
 * raw file bytes, taking the header length from bytes 8-9 and the record length from bytes 10-11,
 * low byte first. error_of turns a thrown std::exception into its message, so refusals are
 * compared as text.
 */
#include "tableengine/handler/Morvane6Dataset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "../TableEngineTestSupport.h"
#include "classlib/DateTime.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6System.h"
#include "tableengine/handler/Morvane6DBHandler.h"
#include "tableengine/index/Morvane6Index.h"

namespace {

using tabletest::ScratchDir;

class DatasetTest : public ::testing::Test {
 protected:
  // Creates table NAME from lines "NAME,T,LEN,DEC" (flavour '3', '4' or 'F').
  std::string make_table(const std::string& name, const std::vector<std::string>& schema,
                         char type = '3') {
    std::string path = dir_.file(name);
    // The returned object is released at once, so the file is left to the dataset that opens it
    // next.
    Morvane6DBF::ZKCREATEDBF2(path, type, &schema).reset();
    return path;
  }
  // Tests pass table names with or without ".dbf"; the open error in OpeningErrors shows the
  // extension added when it is missing.
  void open(TMorvaneDataSet& ds, const std::string& table, bool exclusive = true) {
    ds.SETDATABASENAME(dir_.path());
    ds.SETTABLENAME(table);
    ds.SetExclusive(exclusive);
    ds.Open();
  }
  // The customer table: NAME C(10), AGE N(3,0); SMITH 42, JONES 25, BROWN 38.
  void make_cust() {
    make_table("cust.dbf", {"NAME,C,10,0", "AGE,N,3,0"});
    TMorvaneDataSet ds;
    open(ds, "cust.dbf");
    ds.AppendRecord({"SMITH", 42});
    ds.AppendRecord({"JONES", 25});
    ds.AppendRecord({"BROWN", 38});
    ds.Close();
  }
  std::vector<std::string> names(TMorvaneDataSet& ds) {
    std::vector<std::string> out;
    for (ds.First(); !ds.Eof(); ds.Next()) out.push_back(ds.FieldByName("NAME")->AsString());
    return out;
  }

  ScratchDir dir_;
};

// Only std::exception is caught. "(no error)" marks a call that returned normally.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// N fields without decimals map by width: 5 gives ftInteger, 4 ftSmallint and 12 ftLargeint, while
// N with decimals gives ftFloat. A case size of 0 skips the size check.
TEST_F(DatasetTest, FieldTypesMapFromTheDescriptors) {
  make_table("types.dbf", {"NAME,C,20,0", "QTY,N,5,0", "SMALL,N,4,0", "BIG,N,12,0", "PRICE,N,8,2",
                           "OK,L,1,0", "BORN,D,8,0", "NOTES,M,10,0"});
  struct Case {
    const char* name;
    TFieldType type;
    int size;
  };
  const Case cases[] = {{"NAME", ftString, 20}, {"QTY", ftInteger, 0}, {"SMALL", ftSmallint, 0},
                        {"BIG", ftLargeint, 0}, {"PRICE", ftFloat, 0}, {"OK", ftBoolean, 0},
                        {"BORN", ftDate, 0},    {"NOTES", ftMemo, 0}};
  TMorvaneDataSet ds;
  open(ds, "types");
  ASSERT_EQ(ds.FieldCount(), 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TField* f = ds.FieldByName(c.name);
    EXPECT_EQ(f->DataType(), c.type);
    if (c.size) {
      EXPECT_EQ(f->Size(), c.size);
    }
    EXPECT_FALSE(f->Required());
  }
  // "NAME,C,20,0\r\n" is 13 characters and "QTY,N,5,0\r\n" is 11, so the first 24 characters are
  // exactly the first two schema lines.
  EXPECT_EQ(ds.GETSCHEMA().substr(0, 24), "NAME,C,20,0\r\nQTY,N,5,0\r\n");
  ds.Close();
  // Set while closed; it takes effect at the next Open, where BIG becomes ftFloat.
  ds.SetLargeIntegerAs(TzkIntFields::asFloat);
  ds.Open();
  EXPECT_EQ(ds.FieldByName("BIG")->DataType(), ftFloat);
  ds.Close();
  ds.Open();
  // Reopening leaves one schema line per field.
  int lines = 0;
  // Eight newlines after a second reopen show the schema is rebuilt on each Open rather than
  // appended to.
  for (char c : ds.GETSCHEMA()) lines += c == '\n';
  EXPECT_EQ(lines, 8);
}

TEST_F(DatasetTest, VisualFoxProTypesMapToo) {
  // T, Y, I and B in a $30 table (binary forms), built from bytes.
  std::vector<std::string> records = {std::string(8 + 8 + 4 + 8, '\0')};
  auto image = tabletest::table_image(
      0x30, {{"STAMP", 'T', 8, 0}, {"PAY", 'Y', 8, 4}, {"ID", 'I', 4, 0}, {"RATE", 'B', 8, 0}},
      records);
  tabletest::write_all(dir_.file("vfp.dbf"), image);
  TMorvaneDataSet ds;
  open(ds, "vfp.dbf");
  EXPECT_EQ(ds.FieldByName("STAMP")->DataType(), ftDateTime);
  EXPECT_EQ(ds.FieldByName("PAY")->DataType(), ftCurrency);
  EXPECT_EQ(ds.FieldByName("ID")->DataType(), ftInteger);
  EXPECT_EQ(ds.FieldByName("RATE")->DataType(), ftBlob);
  // A T field holding 0 is empty, through the field's own scratch buffer too.
  EXPECT_TRUE(ds.FieldByName("STAMP")->IsNull());
}

TEST_F(DatasetTest, UnknownFieldTypeRefusesTheOpen) {
  std::string path = make_table("odd.dbf", {"NAME,C,5,0", "ODD,C,3,0"});
  auto bytes = tabletest::read_all(path);
  // A 32-byte header, then 32 bytes per field descriptor, with the type at offset 11. This
  // overwrites the type byte of the second field, ODD.
  bytes[32 + 32 + 11] = 'X';
  tabletest::write_all(path, bytes);
  TMorvaneDataSet ds;
  EXPECT_EQ(error_of([&] { open(ds, "odd.dbf"); }), "FieldType for field ODD is unknown");
  // The failed open must leave the dataset closed.
  EXPECT_FALSE(ds.Active());
}

TEST_F(DatasetTest, OpeningErrors) {
  TMorvaneDataSet ds;
  EXPECT_EQ(error_of([&] { ds.Open(); }), "Table name missing");
  ds.SETDATABASENAME(dir_.path());
  ds.SETTABLENAME("nosuch");
  // The path in the message shows ".dbf" added to the bare table name.
  EXPECT_EQ(error_of([&] { ds.Open(); }), "Cannot find file " + dir_.path() + "/nosuch.dbf");
  EXPECT_EQ(error_of([&] { ds.GetRecNo(); }), "Cannot perform this operation on a closed dataset");
  EXPECT_EQ(error_of([&] { ds.GetRecordCount(); }),
            "Cannot perform this operation on a closed dataset");
}

TEST_F(DatasetTest, ValuesOfEveryTypeSurvivePostAndReopen) {
  make_table("vals.dbf", {"NAME,C,20,0", "QTY,N,5,0", "SMALL,N,4,0", "BIG,N,12,0", "PRICE,N,8,2",
                          "OK,L,1,0", "BORN,D,8,0", "NOTES,M,10,0"});
  const TDateTime born = DateTime::EncodeDate(1987, 6, 5);
  {
    TMorvaneDataSet ds;
    open(ds, "vals.dbf");
    ds.Append();
    ds.FieldByName("NAME")->SetAsString("Ada");
    ds.FieldByName("QTY")->SetAsInteger(12345);
    ds.FieldByName("SMALL")->SetAsInteger(-12);
    ds.FieldByName("BIG")->SetAsInteger(123456789012LL);
    ds.FieldByName("PRICE")->SetAsFloat(19.95);
    ds.FieldByName("OK")->SetAsBoolean(true);
    ds.FieldByName("BORN")->SetAsDateTime(born);
    ds.FieldByName("NOTES")->SetAsString("a memo, with text");
    ds.Post();
    ds.Append();
    ds.FieldByName("NAME")->SetAsString("Empty");
    // Clear leaves BORN empty in the second record; NOTES is never set, so it must read as null as
    // well.
    ds.FieldByName("BORN")->Clear();
    ds.Post();
  }
  TMorvaneDataSet ds;
  open(ds, "vals.dbf");
  ASSERT_EQ(ds.RecordCount(), 2);
  EXPECT_EQ(ds.FieldByName("NAME")->AsString(), "Ada");
  EXPECT_EQ(ds.FieldByName("QTY")->AsInteger(), 12345);
  EXPECT_EQ(ds.FieldByName("SMALL")->AsInteger(), -12);
  EXPECT_EQ(ds.FieldByName("BIG")->AsInteger(), 123456789012LL);
  EXPECT_DOUBLE_EQ(ds.FieldByName("PRICE")->AsFloat(), 19.95);
  EXPECT_TRUE(ds.FieldByName("OK")->AsBoolean());
  EXPECT_EQ(ds.FieldByName("BORN")->AsDateTime(), born);
  EXPECT_EQ(ds.FieldByName("NOTES")->AsString(), "a memo, with text");
  ds.Next();
  EXPECT_TRUE(ds.FieldByName("BORN")->IsNull());
  EXPECT_TRUE(ds.FieldByName("NOTES")->IsNull());
  ds.Close();
  // A null date is stored as eight blanks; "00000000" reads as null too.
  auto bytes = tabletest::read_all(dir_.file("vals.dbf"));
  const size_t headlen = bytes[8] | (bytes[9] << 8);
  const size_t reclen = bytes[10] | (bytes[11] << 8);
  // Skips the header and the first record, then the deletion flag (1), NAME 20, QTY 5, SMALL 4,
  // BIG 12, PRICE 8 and OK 1, landing on the second record's BORN.
  const size_t born_at = headlen + reclen + 1 + 20 + 5 + 4 + 12 + 8 + 1;
  EXPECT_EQ(std::string(bytes.begin() + born_at, bytes.begin() + born_at + 8), "        ");
  // Patched while the dataset is closed; the reopen must read this form as null too.
  std::memcpy(bytes.data() + born_at, "00000000", 8);
  tabletest::write_all(dir_.file("vals.dbf"), bytes);
  ds.Open();
  ds.Last();
  EXPECT_TRUE(ds.FieldByName("BORN")->IsNull());
}

TEST_F(DatasetTest, BookmarksAreRecordNumbers) {
  make_table("many.dbf", {"N,N,5,0"});
  TMorvaneDataSet ds;
  open(ds, "many.dbf");
  for (int i = 1; i <= 45; ++i) ds.AppendRecord({i});
  ds.SetRecNo(42);
  EXPECT_EQ(ds.RecNo(), 42);
  EXPECT_EQ(ds.FieldByName("N")->AsInteger(), 42);
  TBookmark bm = ds.GetBookmark();
  // Eleven bytes: the record number right-aligned in ten characters, then a NUL.
  ASSERT_EQ(bm.size(), 11u);
  EXPECT_EQ(bm, std::string("        42") + '\0');
  EXPECT_TRUE(ds.BookmarkValid(bm));
  // Only numbers from 1 to the record count, here 45, are valid. Zero, 46 and non-digits are
  // rejected.
  EXPECT_FALSE(ds.BookmarkValid(std::string("         0") + '\0'));
  EXPECT_FALSE(ds.BookmarkValid(std::string("        46") + '\0'));
  EXPECT_FALSE(ds.BookmarkValid(std::string("    abc   ") + '\0'));
  // Bookmarks compare by record number: 9 against 42 gives -1.
  EXPECT_EQ(ds.CompareBookmarks(std::string("         9") + '\0', bm), -1);
  ds.First();
  ds.GotoBookmark(bm);
  EXPECT_EQ(ds.RecNo(), 42);
}

TEST_F(DatasetTest, NavigationEndsAndPriorAfterLast) {
  make_cust();
  TMorvaneDataSet ds;
  open(ds, "cust");
  EXPECT_EQ(names(ds), (std::vector<std::string>{"SMITH", "JONES", "BROWN"}));
  ds.Last();
  EXPECT_FALSE(ds.Eof());  // the last record is current; a move past it reaches the end
  EXPECT_EQ(ds.FieldByName("NAME")->AsString(), "BROWN");
  ds.Next();
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(ds.FieldByName("NAME")->AsString(), "BROWN");
  // Prior from the end state steps to the record before the last, not back onto the last.
  ds.Prior();
  EXPECT_EQ(ds.FieldByName("NAME")->AsString(), "JONES");
  ds.Last();
  ds.Prior();
  ds.Prior();
  ds.Prior();
  EXPECT_TRUE(ds.Bof());
  EXPECT_EQ(ds.RecNo(), 1);
  // From record 1, MoveBy(2) lands on record 3.
  EXPECT_EQ(ds.MoveBy(2), 2);
  EXPECT_EQ(ds.RecNo(), 3);
}

TEST_F(DatasetTest, DeleteHidesTheRecordAndRecallBringsItBack) {
  make_cust();
  TMorvaneDataSet ds;
  open(ds, "cust");
  ds.Last();
  ds.Delete();  // the last visible record
  // Deleting the last visible record makes the one before it current, with Eof set.
  EXPECT_EQ(ds.FieldByName("NAME")->AsString(), "JONES");
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(names(ds), (std::vector<std::string>{"SMITH", "JONES"}));
  ds.Close();
  ds.SETUSEDELETED(true);
  ds.Open();
  ds.Last();
  EXPECT_TRUE(ds.ISDELETED());
  ds.RECALL();
  EXPECT_FALSE(ds.ISDELETED());
  ds.Close();
  auto bytes = tabletest::read_all(dir_.file("cust.dbf"));
  const size_t headlen = bytes[8] | (bytes[9] << 8);
  // Records are 14 bytes (flag 1, NAME 10, AGE 3), so headlen + 28 is the flag byte of the third
  // record. A blank flag means RECALL cleared the mark in the file.
  EXPECT_EQ(bytes[headlen + 2 * 14], ' ');  // the mark is gone on disk
  TMorvaneDataSet empty;
  make_table("none.dbf", {"A,C,1,0"});
  open(empty, "none");
  EXPECT_EQ(error_of([&] { empty.RECALL(); }), "Cannot perform this operation on an empty dataset");
}

TEST_F(DatasetTest, EditCancelAndPostRewriteOnlyTheEditedRecord) {
  make_cust();
  TMorvaneDataSet ds;
  // Opened shared, so Edit and Post go through record locking.
  open(ds, "cust", false);
  ds.SetRecNo(2);
  ds.Edit();
  ds.FieldByName("AGE")->SetAsInteger(26);
  ds.Cancel();
  EXPECT_EQ(ds.FieldByName("AGE")->AsInteger(), 25);
  ds.Edit();
  ds.FieldByName("AGE")->SetAsInteger(27);
  ds.Post();
  ds.First();
  ds.Next();
  EXPECT_EQ(ds.FieldByName("AGE")->AsInteger(), 27);
  EXPECT_EQ(ds.RecordCount(), 3);
  // After Post the dataset is back in browse state, so a field write is refused.
  EXPECT_EQ(error_of([&] { ds.FieldByName("AGE")->SetAsInteger(1); }),
            "Dataset not in edit or insert mode");
}

TEST_F(DatasetTest, OnFilterRecordHidesRecordsOnTopOfTheFilterText) {
  make_cust();
  TMorvaneDataSet ds;
  ds.SetFilterText("AGE > 30");
  ds.SetFiltered(true);
  open(ds, "cust");
  EXPECT_EQ(names(ds), (std::vector<std::string>{"SMITH", "BROWN"}));
  // Applies on top of the filter text: a record must pass both. Refresh reruns the selection with
  // the handler in place.
  ds.OnFilterRecord = [](TDataSet* d, bool& accept) {
    accept = d->FieldByName("NAME")->AsString() != "SMITH";
  };
  ds.Refresh();
  EXPECT_EQ(names(ds), (std::vector<std::string>{"BROWN"}));
  ds.SetFiltered(false);
  // Switching Filtered off drops both the filter text and the handler.
  EXPECT_EQ(names(ds), (std::vector<std::string>{"SMITH", "JONES", "BROWN"}));
  // The refusal comes when Filtered is switched on with a non-boolean expression.
  EXPECT_EQ(error_of([&] {
              ds.SetFilterText("AGE");
              ds.SetFiltered(true);
            }),
            "Filter expression must return boolean result");
}

TEST_F(DatasetTest, LongRecordsWithCalculatedFieldsKeepTheEndMark) {
  // 60,000 bytes of record plus a calculated field of 10,000 bytes: buffers past 65,535.
  std::vector<std::string> schema;
  // 240 fields of 250 bytes: a 60,000-byte record plus its deletion flag.
  for (int i = 0; i < 240; ++i) schema.push_back(Format("F%d,C,250,0", i));
  make_table("wide.dbf", schema);
  TMorvaneDataSet ds;
  // The calculated field is added before the table fields; with fields declared up front, Open
  // uses these objects.
  auto calc = std::make_unique<TStringField>(10000);
  calc->SetFieldName("CALC");
  calc->SetFieldKind(fkCalculated);
  ds.Fields().Add(std::move(calc));
  for (int i = 0; i < 240; ++i) {
    auto f = std::make_unique<TStringField>(250);
    f->SetFieldName(Format("F%d", i));
    ds.Fields().Add(std::move(f));
  }
  ds.OnCalcFields = [](TDataSet* d) {
    d->FieldByName("CALC")->SetAsString(std::string(9999, 'c'));
  };
  open(ds, "wide");
  for (int k = 0; k < 3; ++k) {
    ds.Append();
    ds.FieldByName("F239")->SetAsString("last");
    ds.Post();
    auto bytes = tabletest::read_all(dir_.file("wide.dbf"));
    // After every Post the file must still end with the 0x1A end-of-file byte, which a buffer
    // overrun past 65,535 would overwrite.
    EXPECT_EQ(bytes.back(), 0x1A);
  }
  ds.Last();
  EXPECT_EQ(ds.FieldByName("F239")->AsString(), "last");
  EXPECT_EQ(ds.FieldByName("CALC")->AsString().size(), 9999u);
}

TEST_F(DatasetTest, EditingARecordAnotherProcessLocksIsRefused) {
  make_cust();
  tabletest::HoldingChild child([&](const tabletest::HoldingChild::Report& report) {
    // Opened in the child, which locks record 2 and reports whether it got the lock; held() checks
    // that report.
    ZKO_dBHandler t(dir_.file("cust.dbf"), "", true, true);
    t.ZKGETREC(2);
    report(t.ZKRLOCK());
  });
  ASSERT_TRUE(child.held());
  TMorvaneDataSet ds;
  open(ds, "cust", false);
  // A wait of 0 so the lock attempt fails at once instead of retrying.
  ds.DBFHANDLE()->SETZKWRDACCESSMILISECONDS(0);
  ds.SetRecNo(2);
  EXPECT_EQ(error_of([&] { ds.Edit(); }), "Record is locked by another user");
  EXPECT_EQ(ds.State(), dsBrowse);
  // Deleting a locked record writes nothing.
  EXPECT_EQ(error_of([&] { ds.Delete(); }), "Cannot delete the record");
  ds.SetRecNo(1);
  ds.Edit();  // another record is free
  ds.Cancel();
  child.release();
  ds.Close();
  auto bytes = tabletest::read_all(dir_.file("cust.dbf"));
  const size_t headlen = bytes[8] | (bytes[9] << 8);
  // headlen + 14 is the deletion flag of record 2. It stays blank, so the refused Delete wrote
  // nothing.
  EXPECT_EQ(bytes[headlen + 14], ' ');
}

TEST_F(DatasetTest, WrittenTablesReadTheSameInTheIndependentReaders) {
  make_table("peer.dbf", {"NAME,C,10,0", "AMT,N,8,2", "BORN,D,8,0", "NOTE,M,10,0"});
  {
    TMorvaneDataSet ds;
    open(ds, "peer");
    ds.Append();
    ds.FieldByName("NAME")->SetAsString("Zoe");
    ds.FieldByName("AMT")->SetAsFloat(-12.5);
    ds.FieldByName("BORN")->SetAsDateTime(DateTime::EncodeDate(2001, 2, 3));
    ds.FieldByName("NOTE")->SetAsString("hello memo");
    ds.Post();
  }
  // Each outside reader runs only if it is installed. Python's dbfread prints the date in ISO
  // form, while the Perl XBase line shows the stored YYYYMMDD.
  if (tabletest::have("/usr/bin/python3 -c 'import dbfread'")) {
    int status = 0;
    std::string out = tabletest::run(
        "/usr/bin/python3 -c \"import dbfread; t=dbfread.DBF('" + dir_.file("peer.dbf") +
            "'); r=list(t)[0]; print(r['NAME'], r['AMT'], r['BORN'], r['NOTE'])\"",
        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "Zoe -12.5 2001-02-03 hello memo\n");
  }
  if (tabletest::have("perl -MXBase -e 1")) {
    int status = 0;
    std::string out =
        tabletest::run("perl -MXBase -e '$t=XBase->new(\"" + dir_.file("peer.dbf") +
                           "\") or die; print join(\"|\", $t->get_record(0)), \"\\n\"'",
                       &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "0|Zoe|-12.5|20010203|hello memo\n");
  }
}

// ------------------------------------------------------------------ aliases

TEST(DatasetAliases, DirectoriesAliasesAndTheDefaultDirectory) {
  // Alias state is static and shared by all datasets. A missing configuration file leaves no
  // aliases.
  Morvane6Dataset::set_configuration_file("/nonexistent/xbase.conf");
  Morvane6Dataset::initialize();
  TStringList names;
  TMorvaneDataSet ds;
  ds.GETDATABASENAMES(names);
  EXPECT_EQ(names.Count(), 0);  // no configuration, no aliases
  // A directory becomes an alias named without the trailing slash; converting it back adds the
  // slash.
  ds.SETDATABASENAME("/srv/data/");
  EXPECT_EQ(ds.DatabaseAlias(), "/srv/data");
  EXPECT_EQ(ds.CONVERTDATABASENAMEALIAS(), "/srv/data/");
  TMorvaneDataSet other;
  other.SETDATABASENAME("/srv/data/");
  ds.GETDATABASENAMES(names);
  // Setting the same directory from a second dataset does not add it twice.
  EXPECT_EQ(names.Count(), 1);  // added once
  other.SETDATABASENAME("default DIRECTORY");
  EXPECT_EQ(other.CONVERTDATABASENAMEALIAS(), Morvane6Dataset::program_directory());
  // The name is trimmed and upper-cased, and the path is trimmed. The duplicate check compares
  // upper-cased names, so "Sales" clashes with SALES.
  ds.ADDALIAS("  sales ", " /srv/sales ");
  EXPECT_EQ(Morvane6Dataset::ALIASLIST().Values("SALES"), "/srv/sales");
  EXPECT_EQ(error_of([&] { ds.ADDALIAS("Sales", "/x"); }), "Alias SALES already assigned");
  ds.SETDATABASENAME("SALES");
  EXPECT_EQ(ds.CONVERTDATABASENAMEALIAS(), "/srv/sales/");
  TMorvaneDataSet none;
  EXPECT_EQ(none.CONVERTDATABASENAMEALIAS(), "");

  ScratchDir dir;
  // Only the [Alias] section is read; its names come back in file order.
  tabletest::write_text(dir.file("xbase.conf"),
                        "[Other]\nA=1\n[Alias]\nDATA=/var/data\nTMP=/tmp\n");
  Morvane6Dataset::set_configuration_file(dir.file("xbase.conf"));
  Morvane6Dataset::initialize();
  ds.GETDATABASENAMES(names);
  ASSERT_EQ(names.Count(), 2);
  EXPECT_EQ(names[0], "DATA");
  EXPECT_EQ(names[1], "TMP");
  // Points the static state back at the system configuration file, so later tests do not see these
  // aliases.
  Morvane6Dataset::set_configuration_file("/etc/xbase.conf");
  Morvane6Dataset::initialize();
}

// A post that raised after its record was written (the index file could not take the
// key) ends the insert or edit: the next move does not post the buffer again.
TEST_F(DatasetTest, AFailedPostIsNotPostedAgainByTheNextMove) {
  for (bool insert : {true, false}) {
    SCOPED_TRACE(insert ? "insert" : "edit");
    // Each case from new files: the one before leaves its index file marked.
    for (const char* name : {"cust.dbf", "cust.cdx"}) std::filesystem::remove(dir_.file(name));
    make_cust();
    TMorvaneDataSet ds;
    open(ds, "cust.dbf", false);
    // Builds cust.cdx and then returns to natural order. The file stays open at the bottom of the
    // index stack and is still written on each post.
    ds.INDEXON("cust.cdx", "NAME", "NAME", "", ZKsetIndexUnique::Duplicates,
               ZKsetSortStatus::Ascending);
    ds.SETINDEXNAME("");
    ds.First();
    const int fd = ds.DBFHANDLE()->INDEXSTACK[0]->DISKFILE->FILEHANDLE();
    auto& sys = Morvane6System::sys_calls();
    // A no-op sleep keeps retries of the failing write from waiting.
    sys.sleep = [](uint32_t) {};
    // The shared file's first write, its mark, goes before the record: the writes after
    // it, once the record is in the table, fail.
    auto writes = std::make_shared<int>(0);
    // The first write to the CDX descriptor succeeds and every later one fails with ENOSPC. The
    // counter is shared because the lambda is copied into the system call table.
    sys.pwrite = [fd, writes](int d, const void* b, size_t n, off_t o) -> ssize_t {
      if (d == fd && ++*writes > 1) {
        errno = ENOSPC;
        return -1;
      }
      return ::pwrite(d, b, n, o);
    };
    if (insert) {
      ds.Append();
      ds.FieldByName("NAME")->SetAsString("KING");
    } else {
      ds.Edit();
      ds.FieldByName("NAME")->SetAsString("ALLEN");
    }
    EXPECT_NE(error_of([&] { ds.Post(); }), "(no error)");
    EXPECT_EQ(ds.State(), dsBrowse);
    // Restored before Next, so an error from Next could only come from posting the buffer again.
    Morvane6System::reset_sys_calls();
    EXPECT_EQ(error_of([&] { ds.Next(); }), "(no error)");
    ds.Close();
    TMorvaneDataSet check;
    open(check, "cust.dbf");
    std::vector<std::string> seen = names(check);
    // The table took the record back: the CDX file could not take its key.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), insert ? "KING" : "ALLEN"), 0);
    EXPECT_EQ(seen.size(), 3u);
    check.Close();
  }
}

TEST_F(DatasetTest, TableNameChangeEmptiesTheIndexList) {
  TMorvaneDataSet ds;
  ds.SETTABLENAME("a");
  TStringList files;
  files.Add("a.ndx");
  ds.SETINDEXLIST(files);
  // Setting the same name keeps the list; only a different name empties it.
  ds.SETTABLENAME("a");
  EXPECT_EQ(ds.GETINDEXLIST().Count(), 1);
  ds.SETTABLENAME("b");
  EXPECT_EQ(ds.GETINDEXLIST().Count(), 0);
}

// ------------------------------------------------------------------ blob stream

TEST_F(DatasetTest, BlobStreamReadsWritesAndSavesOnlyInEditState) {
  make_table("memo.dbf", {"ID,N,3,0", "TXT,M,10,0"});
  TMorvaneDataSet ds;
  open(ds, "memo");
  ds.Append();
  ds.FieldByName("ID")->SetAsInteger(1);
  ds.FieldByName("TXT")->SetAsString("0123456789");
  ds.Post();
  auto* memo = static_cast<TBlobField*>(ds.FieldByName("TXT"));
  {
    auto s = ds.CreateBlobStream(memo, bmRead);
    char buf[100];
    EXPECT_EQ(s->Read(buf, 100), 10);
    EXPECT_EQ(s->Read(buf, 100), 0);
    // A seek before the start stays at 0, while a seek past the end is allowed and reads nothing.
    EXPECT_EQ(s->Seek(-5, soBeginning), 0);  // no position before the start
    EXPECT_EQ(s->Seek(20, soBeginning), 20);
    EXPECT_EQ(s->Read(buf, 100), 0);
  }
  // A stream that can write needs edit or insert state.
  EXPECT_EQ(error_of([&] { ds.CreateBlobStream(memo, bmWrite); }),
            "Dataset not in edit or insert mode");
  ds.Edit();
  {
    auto s = ds.CreateBlobStream(memo, bmReadWrite);
    s->Write("abc", 3);  // three bytes at 0 over ten leave three
    EXPECT_EQ(s->Size(), 3);
    s->Seek(5, soBeginning);
    s->Write("Z", 1);  // past the end: the gap is zeros
    s->Commit();
  }
  ds.Post();
  // Bytes 3 and 4 are the zero gap between "abc" and the Z written at 5.
  EXPECT_EQ(memo->AsString(), std::string("abc\0\0Z", 6));
  ds.Edit();
  { auto s = ds.CreateBlobStream(memo, bmWrite); }  // discarded and saved empty
  ds.Post();
  EXPECT_TRUE(memo->IsNull());
  // A change in browse state is not saved.
  {
    auto s = ds.CreateBlobStream(memo, bmRead);
    // Written to a read-mode stream in browse state, which must leave the memo unchanged.
    s->Write("lost", 4);
  }
  EXPECT_TRUE(memo->IsNull());
  memo->SetReadOnly(true);
  ds.Edit();
  // Read-only fields refuse a write stream even in edit state.
  EXPECT_EQ(error_of([&] { ds.CreateBlobStream(memo, bmWrite); }),
            "Field 'TXT' cannot be modified");
  ds.Cancel();
}

// ------------------------------------------------------------------ creation component

TEST_F(DatasetTest, CreationComponentChecksTheFieldList) {
  struct Case {
    std::vector<std::string> lines;
    bool valid;
  };
  // Lines use ";" between name, type, length and decimals. Valid lines need all four parts and a
  // one-letter type, and names must differ regardless of case. Empty parts after the fourth are
  // accepted, and an empty list is invalid.
  const Case cases[] = {
      {{"NAME;C;20;0", "AMOUNT;N;10;2"}, true},
      {{"NAME;C;20"}, false},
      {{"NAME;CC;20;0"}, false},
      {{"Name;C;5;0", "NAME;C;5;0"}, false},
      {{"NAME;C;20;0;; ", "X;L;1;0"}, true},
      {{}, false},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(k);
    TMorvaneDataSet ds;
    ds.SETDATABASENAME(dir_.path());
    ds.SETTABLENAME(Format("c%d.dbf", k++));
    TCreateMorvaneDataSet create;
    create.SetDBFTable(&ds);
    for (const auto& l : c.lines) create.CreateFields().Add(l);
    if (c.valid) {
      EXPECT_TRUE(create.EXECUTE());
      EXPECT_TRUE(ds.Active());
    } else {
      EXPECT_EQ(error_of([&] { create.EXECUTE(); }), "Field list is invalid");
      // An invalid list creates no table file.
      EXPECT_FALSE(Morvane6Dataset::file_exists(dir_.file(ds.FileName())));
    }
  }
  TCreateMorvaneDataSet none;
  // EXECUTE with no dataset assigned fails before any field checks.
  EXPECT_EQ(error_of([&] { none.EXECUTE(); }), "A table is not assigned to this object");
}

}  // namespace
