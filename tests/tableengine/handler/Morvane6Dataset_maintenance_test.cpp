// The dataset's record search (locate, lookup), its own filter, maintenance (pack,
// copies, sorts, structure and one-record copies, renames, creation), locks seen from
// another process, blobs by field, and the table and index names of its directory.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "HandlerTestSupport.h"
#include "classlib/Exception.h"
#include "classlib/StdIn.h"
#include "classlib/StdOut.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/handler/Morvane6Dataset.h"

namespace {

using tabletest::ScratchDir;

using handlertest::error_of;

// The names of the entries of DIR in lower case (memo files may be named either way),
// sorted.
std::vector<std::string> entries(const std::string& dir) {
  // Only ASCII capitals are lowered, which covers the file names made here.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    for (char& ch : name)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}
bool has_entry(const std::string& dir, const std::string& lower_name) {
  auto all = entries(dir);
  return std::find(all.begin(), all.end(), lower_name) != all.end();
}

// The records python3-dbfread and Perl's XBase read from PATH, one line of fields
// joined by "|" per record that is not deleted; "(no reader)" for a reader missing.
std::string dbfread_rows(const std::string& path) {
  // static, so the probe for the reader runs once per process.
  static const bool present = tabletest::have("/usr/bin/python3 -c 'import dbfread'");
  if (!present) return "(no reader)";
  int status = 0;
  // Each record that is not deleted becomes one line of its field values joined by |, with a None
  // value shown as empty.
  std::string out = tabletest::run(
      "/usr/bin/python3 -c \"import dbfread\n"
      "t = dbfread.DBF('" +
          path +
          "')\n"
          "for r in t: print('|'.join('' if r[f] is None else str(r[f]) for f in t.field_names))\"",
      &status);
  // On failure the output gets a prefix, so it can never equal the expected rows and is shown in
  // the failure message.
  return status == 0 ? out : "(failed) " + out;
}
std::string xbase_rows(const std::string& path) {
  static const bool present = tabletest::have("perl -MXBase -e 1");
  if (!present) return "(no reader)";
  int status = 0;
  // Records are read by index from 0 to last_record; the first value returned is the deletion
  // flag, so deleted records are skipped and the flag is not printed.
  std::string out = tabletest::run(
      "perl -MXBase -e '$t = XBase->new(\"" + path +
          "\") or die XBase->errstr; for $i (0 .. $t->last_record) { @r = $t->get_record($i); "
          "next if $r[0]; print join(\"|\", @r[1 .. $#r]), \"\\n\" }'",
      &status);
  return status == 0 ? out : "(failed) " + out;
}
// Each reader that is installed must give ROWS; a missing reader is skipped without a failure.
void expect_peers_read(const std::string& path, const std::string& rows) {
  SCOPED_TRACE(path);
  std::string seen = dbfread_rows(path);
  if (seen != "(no reader)") {
    EXPECT_EQ(seen, rows) << "python3-dbfread";
  }
  seen = xbase_rows(path);
  if (seen != "(no reader)") {
    EXPECT_EQ(seen, rows) << "Perl XBase";
  }
}

class MaintenanceTest : public ::testing::Test {
 protected:
  // TYPE is the flavour character passed to the create call; '3' unless a test asks for another.
  void make(const std::string& name, const std::vector<std::string>& schema,
            const std::vector<DB::Values>& rows, char type = '3') {
    Morvane6DBF::ZKCREATEDBF2(dir_.file(name), type, &schema).reset();
    TMorvaneDataSet ds;
    open(ds, name);
    for (const auto& r : rows) ds.AppendRecord(r);
  }
  void prepare(TMorvaneDataSet& ds, const std::string& name) {
    ds.SETDATABASENAME(dir_.path());
    ds.SETTABLENAME(name);
  }
  void open(TMorvaneDataSet& ds, const std::string& name, bool exclusive = true) {
    prepare(ds, name);
    ds.SetExclusive(exclusive);
    ds.Open();
  }
  // People: NAME C(10), AGE N(3,0), NOTE memo; physical order SMITH JONES BROWN JAMES
  // ADAMS KING; by NAME (names.ndx): ADAMS BROWN JAMES JONES KING SMITH.
  void make_people() {
    // The memo values let pack, copies and renames be checked for memo contents as well as fields.
    make("people.dbf", {"NAME,C,10,0", "AGE,N,3,0", "NOTE,M,10,0"},
         {{"SMITH", 42, "first"},
          {"JONES", 25, "second"},
          {"BROWN", 38, "third"},
          {"JAMES", 51, "fourth"},
          {"ADAMS", 19, "fifth"},
          {"KING", 33, "sixth"}});
    TMorvaneDataSet ds;
    open(ds, "people.dbf");
    ds.INDEXON("names.ndx", "", "NAME", "", ZKsetIndexUnique::Duplicates,
               ZKsetSortStatus::Ascending);
  }
  // An empty TAG leaves natural order; exclusive is passed through so tests can open in shared
  // mode.
  void open_people(TMorvaneDataSet& ds, const std::string& tag, bool exclusive = true) {
    prepare(ds, "people.dbf");
    TStringList files;
    files.Add("names.ndx");
    ds.SETINDEXLIST(files);
    ds.SETINDEXNAME(tag);
    open(ds, "people.dbf", exclusive);
  }
  static std::vector<std::string> names(TMorvaneDataSet& ds) {
    std::vector<std::string> out;
    for (ds.First(); !ds.Eof(); ds.Next()) out.push_back(ds.FieldByName("NAME")->AsString());
    return out;
  }
  static std::string name_of(TMorvaneDataSet& ds) { return ds.FieldByName("NAME")->AsString(); }
  // Opens the table at PATH through a separate dataset, passing KEY as the password, and returns
  // its names in natural order.
  std::vector<std::string> names_of_table(const std::string& path, const std::string& key = "") {
    TMorvaneDataSet ds;
    ds.SETENCRYPTED(key);
    ds.SETDATABASENAME(std::filesystem::path(path).parent_path().string());
    ds.SETTABLENAME(std::filesystem::path(path).filename().string());
    ds.Open();
    return names(ds);
  }

  ScratchDir dir_;
};

using Names = std::vector<std::string>;

// ------------------------------------------------------------------ locate and lookup

TEST_F(MaintenanceTest, LocateMovesOnlyOnAFindWithOneScrollPair) {
  make_people();
  struct Case {
    const char* fields;
    DB::Values values;
    TLocateOptions options;
    const char* tag;
    bool found;
    int32_t recno;  // where the dataset stands afterwards
  };
  const Case cases[] = {
      {"NAME", {"JONES"}, {}, "", true, 2},
      {"NAME", {"jones"}, {}, "", false, 3},
      {"NAME", {"jones"}, {loCaseInsensitive}, "", true, 2},
      {"NAME", {"JA"}, {loPartialKey}, "", true, 4},
      {"NAME", {"JA"}, {}, "", false, 3},
      {"NAME", {"ja"}, {loCaseInsensitive, loPartialKey}, "", true, 4},
      {"NAME;AGE", {"KING", 33}, {}, "", true, 6},
      {"NAME;AGE", {"KING", 34}, {}, "", false, 3},
      {"AGE", {19}, {}, "", true, 5},
      {"NAME", {"X"}, {loCaseInsensitive}, "", false, 3},
      // A tag on the field only speeds the search up: the first match in the table's
      // own order, with or without it.
      {"NAME", {"J"}, {loPartialKey}, "", true, 2},
      {"NAME", {"J"}, {loPartialKey}, "NAMES", true, 2},
      {"NAME", {"jones"}, {loCaseInsensitive}, "NAMES", true, 2},
      {"NAME", {"jones"}, {}, "NAMES", false, 3},
      {"AGE", {33}, {}, "NAMES", true, 6},
  };
  // Indexed by record number, so the checks can look up the name expected at c.recno; index 0 is
  // unused.
  const char* expected_names[] = {"", "SMITH", "JONES", "BROWN", "JAMES", "ADAMS", "KING"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fields) + " " + c.values[0].str + " tag " + c.tag);
    TMorvaneDataSet ds;
    open_people(ds, c.tag);
    // Record 3 is BROWN; a failed Locate must leave the dataset there, and a successful one must
    // fire one BeforeScroll and one AfterScroll.
    ds.SetRecNo(3);
    int before = 0, after = 0;
    ds.BeforeScroll = [&](TDataSet*) { ++before; };
    ds.AfterScroll = [&](TDataSet*) { ++after; };
    EXPECT_EQ(ds.Locate(c.fields, c.values, c.options), c.found);
    EXPECT_EQ(ds.RecNo(), c.recno);
    EXPECT_EQ(name_of(ds), expected_names[c.recno]);
    EXPECT_EQ(before, c.found ? 1 : 0);
    EXPECT_EQ(after, c.found ? 1 : 0);
  }
}

TEST_F(MaintenanceTest, LocateNextContinuesAfterTheCurrentRecord) {
  make("dups.dbf", {"NAME,C,10,0", "ID,N,3,0"},
       {{"SMITH", 1}, {"JONES", 2}, {"SMITH", 3}, {"BROWN", 4}, {"SMITH", 5}});
  TMorvaneDataSet ds;
  open(ds, "dups.dbf");
  ASSERT_TRUE(ds.Locate("NAME", DB::Values{"SMITH"}, {}));
  EXPECT_EQ(ds.RecNo(), 1);
  struct Step {
    int32_t recnum;
    bool found;
    int32_t recno;
  };
  // -1 continues after the current record; at record 5 no SMITH follows, so the dataset stays
  // there; 2 searches after record 2 and finds 3; 0 searches from the start and finds 1.
  const Step steps[] = {{-1, true, 3}, {-1, true, 5}, {-1, false, 5}, {2, true, 3}, {0, true, 1}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.recnum);
    EXPECT_EQ(ds.LOCATENEXT("NAME", {"SMITH"}, {}, s.recnum), s.found);
    EXPECT_EQ(ds.RecNo(), s.recno);
    // IDs were given equal to physical numbers, so ID confirms the dataset stands on the record
    // RecNo reports.
    EXPECT_EQ(ds.FieldByName("ID")->AsInteger(), s.recno);
  }
}

TEST_F(MaintenanceTest, LookupGivesValuesWithoutMovingOrNullLeavingTheBuffers) {
  make_people();
  TMorvaneDataSet ds;
  // Persistent fields are added before Open, including the calculated TWICE that Lookup must fill
  // for the record it finds.
  auto add = [&](std::unique_ptr<TField> f, const char* name, TFieldKind kind) {
    f->SetFieldName(name);
    f->SetFieldKind(kind);
    ds.Fields().Add(std::move(f));
  };
  add(std::make_unique<TStringField>(10), "NAME", fkData);
  add(std::make_unique<TSmallintField>(), "AGE", fkData);
  add(std::make_unique<TMemoField>(), "NOTE", fkData);
  add(std::make_unique<TIntegerField>(), "TWICE", fkCalculated);
  ds.OnCalcFields = [](TDataSet* d) {
    d->FieldByName("TWICE")->SetAsInteger(2 * d->FieldByName("AGE")->AsInteger());
  };
  open_people(ds, "");
  ds.SetRecNo(4);
  int scrolls = 0;
  ds.BeforeScroll = [&](TDataSet*) { ++scrolls; };
  ds.AfterScroll = [&](TDataSet*) { ++scrolls; };
  // Both the dataset's active buffer and the table's own current-record copy are saved byte for
  // byte, so the loop can confirm Lookup leaves them unchanged.
  const size_t reclen = static_cast<size_t>(ds.DBFHANDLE()->RECLEN);
  const std::string active_before(ds.ActiveBuffer(), reclen);
  const std::string own_before(ds.DBFHANDLE()->CURRECHOLD.get(), reclen);

  struct Case {
    DB::Values key;
    std::vector<double> values;  // empty: Null
  };
  const Case cases[] = {
      {{"NOBODY"}, {}}, {{"BROWN"}, {38, 76}}, {{"brown"}, {}},  // case-sensitive, whole values
      {{"BRO"}, {}},    {{"KING"}, {33, 66}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key[0].str);
    DB::Values got = ds.Lookup("NAME", c.key, "AGE;TWICE");
    ASSERT_EQ(got.size(), c.values.size());
    for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].num, c.values[k]);
    EXPECT_EQ(ds.RecNo(), 4);
    EXPECT_EQ(name_of(ds), "JAMES");
    // The current record stays JAMES with TWICE 102, twice its 51.
    EXPECT_EQ(ds.FieldByName("TWICE")->AsInteger(), 102);
    EXPECT_EQ(std::string(ds.ActiveBuffer(), reclen), active_before);
    EXPECT_EQ(std::string(ds.DBFHANDLE()->CURRECHOLD.get(), reclen), own_before);
  }
  EXPECT_EQ(scrolls, 0);
}

// ------------------------------------------------------------------ filters

TEST_F(MaintenanceTest, FilterSettersBuildChangeAndDropTheTablesFilter) {
  make_people();
  TMorvaneDataSet ds;
  // Set while closed: stored, built at open.
  ds.SetFilterText("AGE > 35");
  ds.SetFiltered(true);
  open_people(ds, "");
  // AGE > 35 keeps SMITH 42, BROWN 38 and JAMES 51, in natural order.
  EXPECT_EQ(names(ds), (Names{"SMITH", "BROWN", "JAMES"}));
  const Names all = {"SMITH", "JONES", "BROWN", "JAMES", "ADAMS", "KING"};
  struct Step {
    const char* what;
    std::function<void()> act;
    std::string error;
    bool filtered;
    int32_t recno;  // where the dataset stands right after the step
    Names visible;
  };
  // A recno of -1 means the dataset must be at Eof after the step; each step starts on the first
  // visible record the previous step ended on.
  const Step steps[] = {
      {"changed while filtered: rebuilt, first record",
       [&] {
         ds.Last();
         ds.SetFilterText("AGE < 30");
       },
       "(no error)",
       true,
       2,
       {"JONES", "ADAMS"}},
      {"options while filtered",
       [&] { ds.SetFilterText("NAME = 'king'"); },
       "(no error)",
       true,
       -1,
       {}},
      {"case-insensitive",
       [&] { ds.SetFilterOptions({foCaseInsensitive}); },
       "(no error)",
       true,
       6,
       {"KING"}},
      {"Filtered False", [&] { ds.SetFiltered(false); }, "(no error)", false, 1, all},
      {"a numeric text while unfiltered is only stored", [&] { ds.SetFilterText("AGE"); },
       "(no error)", false, 1, all},
      {"switched on with the numeric text", [&] { ds.SetFiltered(true); },
       "Filter expression must return boolean result", false, 1, all},
      {"a logical text again",
       [&] {
         ds.SetFilterText("AGE > 50");
         ds.SetFiltered(true);
       },
       "(no error)",
       true,
       4,
       {"JAMES"}},
      {"a numeric text while filtered", [&] { ds.SetFilterText("AGE + 1"); },
       "Filter expression must return boolean result", false, 4, all},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(error_of(s.act), s.error);
    EXPECT_EQ(ds.Filtered(), s.filtered);
    if (s.recno > 0) {
      EXPECT_EQ(ds.RecNo(), s.recno);
    } else {
      EXPECT_TRUE(ds.Eof());
    }
    EXPECT_EQ(names(ds), s.visible);
    // Returns to the first visible record so the next step starts from there.
    ds.First();
  }
}

// ------------------------------------------------------------------ pack

TEST_F(MaintenanceTest, PackKeepsFilterAndTagOrRaisesAndRestoresThem) {
  struct Case {
    bool exclusive;
    std::string error;
    Names visible;  // by NAME, AGE > 20
    int32_t count;
  };
  // Exclusive: the two deleted records are removed, leaving 4. Shared: pack raises and all 6
  // remain, the deleted ones still hidden from view; filter and tag come back in both cases.
  const Case cases[] = {
      {true, "(no error)", {"BROWN", "JAMES", "SMITH"}, 4},
      {false,
       "Pack requires full access to file " + dir_.file("people.dbf"),
       {"BROWN", "JAMES", "SMITH"},
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exclusive);
    // The table is rebuilt in each pass, so the second pass again has six records.
    make_people();
    TMorvaneDataSet ds;
    ds.SetFilterText("AGE > 20");
    ds.SetFiltered(true);
    open_people(ds, "NAMES", c.exclusive);
    for (const char* gone : {"JONES", "KING"}) {
      ASSERT_TRUE(ds.Locate("NAME", DB::Values{gone}, {}));
      ds.Delete();
    }
    EXPECT_EQ(error_of([&] { ds.PACK(); }), c.error);
    EXPECT_TRUE(ds.Filtered());
    EXPECT_EQ(ds.GETINDEXNAME(), "NAMES");
    EXPECT_EQ(ds.DBFHANDLE()->NUMRECS, c.count);
    EXPECT_EQ(names(ds), c.visible);
    ds.Close();
  }
  // The packed table and its memos, as the independent readers see them.
  expect_peers_read(dir_.file("people.dbf"),
                    "SMITH|42|first\nBROWN|38|third\nJAMES|51|fourth\nADAMS|19|fifth\n");
}

// ------------------------------------------------------------------ copies and sorts

TEST_F(MaintenanceTest, CopiesAndSortsGiveTablesThatOpenAndKeepTheDatasetIdle) {
  make_people();
  struct Case {
    const char* what;
    std::function<void(TMorvaneDataSet&)> run;
    const char* target;
    const char* password;
    Names names;
    std::string peers;
  };
  // The filter AGE > 20 drops ADAMS, and NAMES order applies, so each copy gets five records in
  // that order unless it is re-sorted.
  const Case cases[] = {
      {"copy in tag order, filtered",
       [&](TMorvaneDataSet& ds) { ds.COPYTO(dir_.file("copy.dbf"), ""); }, "copy.dbf", "",
       Names{"BROWN", "JAMES", "JONES", "KING", "SMITH"},
       "BROWN|38|third\nJAMES|51|fourth\nJONES|25|second\nKING|33|sixth\nSMITH|42|first\n"},
      {"copy enciphered", [&](TMorvaneDataSet& ds) { ds.COPYTO(dir_.file("secret"), "pw"); },
       "secret.dbf", "pw", Names{"BROWN", "JAMES", "JONES", "KING", "SMITH"}, ""},
      {"sort by age descending",
       [&](TMorvaneDataSet& ds) {
         ds.SORTTO(dir_.file("sorted.dbf"), "", "AGE", ZKsetSortStatus::Descending);
       },
       "sorted.dbf", "", Names{"JAMES", "SMITH", "BROWN", "KING", "JONES"},
       "JAMES|51|fourth\nSMITH|42|first\nBROWN|38|third\nKING|33|sixth\nJONES|25|second\n"},
      {"sort by name ascending",
       [&](TMorvaneDataSet& ds) {
         ds.SORTTO(dir_.file("byname.dbf"), "", "NAME", ZKsetSortStatus::SortUp);
       },
       "byname.dbf", "", Names{"BROWN", "JAMES", "JONES", "KING", "SMITH"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMorvaneDataSet ds;
    ds.SetFilterText("AGE > 20");
    ds.SetFiltered(true);
    open_people(ds, "NAMES");
    ds.Last();
    int reports = 0;
    std::string moved;
    TzkDBFActivity seen = TzkDBFActivity::aNormal;
    ds.OnStatus = [&](TMorvaneDataSet* sender, int32_t, int32_t, int32_t) {
      ++reports;
      seen = sender->Activity();
      // Only the first report tries to move; while copying the move raises the busy message.
      if (moved.empty()) moved = error_of([&] { sender->Next(); });
    };
    c.run(ds);
    EXPECT_GT(reports, 0);
    EXPECT_EQ(seen, TzkDBFActivity::aCopying);
    EXPECT_EQ(moved, "Table is busy copying");
    EXPECT_EQ(ds.Activity(), TzkDBFActivity::aNormal);
    EXPECT_FALSE(ds.ControlsDisabled());
    // After the copy the dataset is back on its first visible record, BROWN, though it stood on
    // the last before.
    EXPECT_EQ(name_of(ds), "BROWN");  // on the first record
    ds.Close();
    EXPECT_EQ(names_of_table(dir_.file(c.target), c.password), c.names);
    if (*c.password) {
      EXPECT_EQ(error_of([&] { names_of_table(dir_.file(c.target)); }),
                "No Password for encrypted file " + dir_.file(c.target));
    }
    if (!c.peers.empty()) expect_peers_read(dir_.file(c.target), c.peers);
  }
}

TEST_F(MaintenanceTest, CopyInNaturalOrderTakesTheRecordsTheFilterEventPasses) {
  // KING is marked deleted in a separate pass, so the copy below must leave it out.
  make_people();
  {
    TMorvaneDataSet ds;
    open_people(ds, "");
    ASSERT_TRUE(ds.Locate("NAME", DB::Values{"KING"}, {}));
    ds.Delete();
  }
  TMorvaneDataSet ds;
  Names tested;
  ds.OnFilterRecord = [&](TDataSet* d, bool& accept) {
    tested.push_back(d->FieldByName("NAME")->AsString());
    accept = d->FieldByName("AGE")->AsInteger() > 20;
  };
  ds.SetFiltered(true);
  // Deleted records are skipped by the walk, so the filter event never sees KING.
  ds.SETUSEDELETED(false);
  open_people(ds, "");
  int reports = 0;
  // Counts only reports whose first argument is 6; four are expected.
  ds.OnStatus = [&](TMorvaneDataSet*, int32_t a, int32_t, int32_t) { reports += a == 6; };
  ds.SetRecNo(3);
  tested.clear();
  ds.COPYTO(dir_.file("copy.dbf"), "");
  // The event saw each record that is not deleted, in file order, as the walk shows it.
  EXPECT_EQ(tested, (Names{"SMITH", "JONES", "BROWN", "JAMES", "ADAMS", "SMITH"}));
  EXPECT_EQ(reports, 4);
  EXPECT_EQ(name_of(ds), "SMITH");  // on the first record
  ds.Close();
  // ADAMS (19) fails the event and KING is deleted, so four records arrive in file order.
  EXPECT_EQ(names_of_table(dir_.file("copy.dbf")), (Names{"SMITH", "JONES", "BROWN", "JAMES"}));
  expect_peers_read(dir_.file("copy.dbf"),
                    "SMITH|42|first\nJONES|25|second\nBROWN|38|third\nJAMES|51|fourth\n");
}

// The header byte 28, bit 0 of which says "this table has a production index": a copy
// gets no index file and so not the bit; a rename takes the production index along
// (its table's name inside it too), or drops the bit when there is no such file.
TEST_F(MaintenanceTest, ProductionIndexFlagFollowsTheIndexFile) {
  make("prod.dbf", {"NAME,C,10,0", "AGE,N,3,0"},
       {{"SMITH", 42}, {"JONES", 25}, {"BROWN", 38}, {"ADAMS", 19}}, '4');
  {
    TMorvaneDataSet ds;
    open(ds, "prod.dbf");
    // A .mdx file named after the table and holding tag NAME sets bit 0 of header byte 28 on
    // prod.dbf.
    ds.INDEXON("prod.mdx", "NAME", "NAME", "", ZKsetIndexUnique::Duplicates,
               ZKsetSortStatus::Ascending);
  }
  auto flags = [&](const std::string& table) {
    // Reads the whole file and returns byte 28 as an int.
    return static_cast<int>(tabletest::read_all(dir_.file(table))[28]);
  };
  ASSERT_EQ(flags("prod.dbf") & 1, 1);
  const std::string rows = "SMITH|42\nJONES|25\nBROWN|38\nADAMS|19\n";
  {
    TMorvaneDataSet ds;
    open(ds, "prod.dbf");
    ds.COPYTO(dir_.file("copy.dbf"), "");
    ds.SORTTO(dir_.file("sorted.dbf"), "", "AGE", ZKsetSortStatus::SortUp);
  }
  EXPECT_EQ(flags("copy.dbf") & 1, 0);
  EXPECT_EQ(flags("sorted.dbf") & 1, 0);
  EXPECT_EQ(flags("prod.dbf") & 1, 1);
  expect_peers_read(dir_.file("copy.dbf"), rows);
  expect_peers_read(dir_.file("sorted.dbf"), "ADAMS|19\nJONES|25\nBROWN|38\nSMITH|42\n");
  EXPECT_FALSE(has_entry(dir_.path(), "copy.mdx"));

  // Renamed with the table, though not open; the file names its new table.
  TMorvaneDataSet ds;
  // Only the table name is set; the dataset is never opened.
  prepare(ds, "prod.dbf");
  ds.RENAMETABLE("staff.dbf");
  EXPECT_TRUE(has_entry(dir_.path(), "staff.mdx"));
  EXPECT_FALSE(has_entry(dir_.path(), "prod.mdx"));
  EXPECT_EQ(flags("staff.dbf") & 1, 1);
  const std::vector<uint8_t> mdx = tabletest::read_all(dir_.file("staff.mdx"));
  // The file holds the table's name as a zero-terminated string starting at byte 4; after the
  // rename it is STAFF.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&mdx[4])), "STAFF");
  expect_peers_read(dir_.file("staff.dbf"), rows);
  const std::string walk = handlertest::xbase_index_walk(dir_.file("staff.mdx"), "NAME");
  if (walk != "(no reader)") {
    EXPECT_EQ(walk, "ADAMS:4 BROWN:3 JONES:2 SMITH:1 ");
  }
  // A production index under the new name already: nothing is renamed.
  tabletest::write_text(dir_.file("team.mdx"), "not an index");
  // team.mdx already exists, so the rename of the index fails and neither the table nor its index
  // is renamed.
  EXPECT_EQ(error_of([&] { ds.RENAMETABLE("team.dbf"); }),
            "Error on Rename of file " + dir_.file("staff.mdx"));
  EXPECT_TRUE(has_entry(dir_.path(), "staff.dbf"));
  EXPECT_TRUE(has_entry(dir_.path(), "staff.mdx"));
  EXPECT_FALSE(has_entry(dir_.path(), "team.dbf"));
  // 12 is the length of the "not an index" text written above, so team.mdx was not overwritten.
  EXPECT_EQ(tabletest::read_all(dir_.file("team.mdx")).size(), 12u);
  // No production index beside the table: the renamed table does not announce one.
  std::filesystem::remove(dir_.file("staff.mdx"));
  ds.RENAMETABLE("crew.dbf");
  EXPECT_EQ(flags("crew.dbf") & 1, 0);
  expect_peers_read(dir_.file("crew.dbf"), rows);
}

TEST_F(MaintenanceTest, AStatusHandlerThatRaisesEndsTheCopyAndLeavesTheDatasetIdle) {
  make_people();
  TMorvaneDataSet ds;
  open_people(ds, "");
  ds.Last();
  // Any report with a positive first argument throws; the exception leaves the copy and reaches
  // error_of.
  ds.OnStatus = [](TMorvaneDataSet*, int32_t a, int32_t, int32_t) {
    if (a > 0) throw Exception("stopped by the user");
  };
  const std::function<void()> runs[] = {
      [&] { ds.COPYTO(dir_.file("c1.dbf"), ""); },
      [&] { ds.SORTTO(dir_.file("c2.dbf"), "", "NAME", ZKsetSortStatus::SortUp); },
  };
  for (const auto& run : runs) {
    EXPECT_EQ(error_of(run), "stopped by the user");
    EXPECT_EQ(ds.Activity(), TzkDBFActivity::aNormal);
    EXPECT_FALSE(ds.ControlsDisabled());
    // After the aborted copy the dataset is on record 1 and can still move normally.
    EXPECT_EQ(ds.RecNo(), 1);
    ds.Next();
    EXPECT_EQ(ds.RecNo(), 2);
  }
}

TEST_F(MaintenanceTest, CopyStructureEnciphersWithTheGivenPassword) {
  make_people();
  {
    TMorvaneDataSet ds;
    open_people(ds, "");
    // locked.dbf is an enciphered copy with password old, used as a source below.
    ds.COPYTO(dir_.file("locked.dbf"), "old");
  }
  struct Case {
    const char* source;
    const char* source_key;
    const char* target;
    const char* password;
  };
  const Case cases[] = {
      {"people.dbf", "", "s1.dbf", "pw"},
      {"locked.dbf", "old", "s2.dbf", "new"},
      {"locked.dbf", "old", "s3.dbf", ""},  // deciphered
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    TMorvaneDataSet ds;
    ds.SETENCRYPTED(c.source_key);
    open(ds, c.source);
    ds.COPYSTRUCTURE(dir_.file(c.target), c.password);
    ds.Close();
    const std::string target = dir_.file(c.target);
    auto header = tabletest::read_all(target);
    ASSERT_GT(header.size(), 16u);
    // Byte 15 of the header is 1 for an enciphered table and 0 for a plain one.
    EXPECT_EQ(header[15], *c.password ? 1 : 0);
    EXPECT_EQ(names_of_table(target, c.password), Names{});
    if (*c.password) {
      EXPECT_EQ(error_of([&] { names_of_table(target); }),
                "No Password for encrypted file " + target);
      // With the source's old password on an enciphered copy, the error must start with Invalid
      // Password; with an empty source key it is the No Password error and does not.
      EXPECT_EQ(
          error_of([&] { names_of_table(target, c.source_key); }).rfind("Invalid Password", 0),
          *c.source_key ? 0u : std::string::npos);
    }
    // The same fields, and a memo file beside it.
    TMorvaneDataSet copy;
    copy.SETENCRYPTED(c.password);
    open(copy, c.target);
    // The schema lines end in CR LF.
    EXPECT_EQ(copy.GETSCHEMA(), "NAME,C,10,0\r\nAGE,N,3,0\r\nNOTE,M,10,0\r\n");
    // Appending a memo and reading it after reopen confirms the memo file was created with the
    // copy.
    copy.Append();
    copy.FieldByName("NAME")->SetAsString("NEW");
    copy.FieldByName("NOTE")->SetAsString("memo in the copy");
    copy.Post();
    copy.Close();
    copy.Open();
    EXPECT_EQ(copy.FieldByName("NOTE")->AsString(), "memo in the copy");
  }
}

TEST_F(MaintenanceTest, CopyRecordToAppendsWithMemosAndMovesTheTarget) {
  make_people();
  TMorvaneDataSet ds;
  open_people(ds, "");
  ds.COPYSTRUCTURE(dir_.file("area.dbf"), "");
  TMorvaneDataSet area;
  prepare(area, "area.dbf");
  ds.SetRecNo(3);
  // The target is set up but not opened, and a null target raises the same closed-dataset error.
  EXPECT_EQ(error_of([&] { ds.COPYRECORDTO(&area); }),
            "Cannot perform this operation on a closed dataset");
  EXPECT_EQ(error_of([&] { ds.COPYRECORDTO(nullptr); }),
            "Cannot perform this operation on a closed dataset");
  area.SetExclusive(true);
  area.Open();
  for (int32_t n : {3, 5}) {
    SCOPED_TRACE(n);
    ds.SetRecNo(n);
    ds.COPYRECORDTO(&area);
    EXPECT_EQ(ds.RecNo(), n);
    // Each copy is appended and the target moves to it, while the source keeps its position.
    EXPECT_EQ(area.RecNo(), area.RecordCount());
    EXPECT_EQ(name_of(area), name_of(ds));
    EXPECT_EQ(area.FieldByName("NOTE")->AsString(), ds.FieldByName("NOTE")->AsString());
  }
  area.Close();
  // Records 3 and 5 are BROWN and ADAMS, with their memos.
  expect_peers_read(dir_.file("area.dbf"), "BROWN|38|third\nADAMS|19|fifth\n");
}

// ------------------------------------------------------------------ rename

TEST_F(MaintenanceTest, RenameTableMovesTheTableItsMemoAndItsIndexFiles) {
  make_people();
  {
    TMorvaneDataSet ds;
    open(ds, "people.dbf");
    ds.INDEXON("people.ndx", "", "NAME", "", ZKsetIndexUnique::Duplicates,
               ZKsetSortStatus::Ascending);
  }
  make("other.dbf", {"X,C,1,0", "M,M,10,0"}, {});
  struct Case {
    const char* what;
    std::string new_name;
    std::string error;
    Names files;        // the directory afterwards
    Names index;        // IndexFiles afterwards
    const char* table;  // FileName afterwards
  };
  // The cases run in sequence on one dataset, so each starts from the name the previous one left:
  // people, then staff, crew and team.
  const std::string dir = dir_.path() + "/";
  const Case cases[] = {
      {"onto an existing table",
       dir + "other.dbf",
       "Error on Rename of file " + dir + "people.dbf",
       {"names.ndx", "other.dbf", "other.dbt", "people.dbf", "people.dbt", "people.ndx"},
       {"people.ndx", "names.ndx"},
       "people.dbf"},
      {"to a free name",
       dir + "staff.dbf",
       "(no error)",
       {"names.ndx", "other.dbf", "other.dbt", "staff.dbf", "staff.dbt", "staff.ndx"},
       {dir + "staff.ndx", "names.ndx"},
       "staff.dbf"},
      {"onto an existing table named without extension",
       dir + "other",
       "Error on Rename of file " + dir + "staff.dbf",
       {"names.ndx", "other.dbf", "other.dbt", "staff.dbf", "staff.dbt", "staff.ndx"},
       {dir + "staff.ndx", "names.ndx"},
       "staff.dbf"},
      {"to a name without extension",
       dir + "crew",
       "(no error)",
       {"crew.dbf", "crew.dbt", "crew.ndx", "names.ndx", "other.dbf", "other.dbt"},
       {dir + "crew.ndx", "names.ndx"},
       "crew.dbf"},
      {"to a bare name: within the table's directory",
       "team",
       "(no error)",
       {"names.ndx", "other.dbf", "other.dbt", "team.dbf", "team.dbt", "team.ndx"},
       {"team.ndx", "names.ndx"},
       "team.dbf"},
  };
  TMorvaneDataSet ds;
  prepare(ds, "people.dbf");
  TStringList files;
  files.Add("people.ndx");
  files.Add("names.ndx");
  ds.SETINDEXLIST(files);
  ds.SetFilterText("AGE > 30");
  ds.SetFiltered(true);
  ds.SetExclusive(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of([&] { ds.RENAMETABLE(c.new_name); }), c.error);
    // Rename works on the closed dataset and keeps it closed, filtered and shared.
    EXPECT_FALSE(ds.Active());
    EXPECT_TRUE(ds.Filtered());
    EXPECT_FALSE(ds.Exclusive());
    EXPECT_EQ(entries(dir_.path()), c.files);
    Names index;
    for (int i = 0; i < ds.GETINDEXLIST().Count(); ++i) index.push_back(ds.GETINDEXLIST()[i]);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(ds.FileName(), c.table);
    EXPECT_EQ(ds.CONVERTDATABASENAMEALIAS(), dir_.path() + "/");
    // The table opens under its name with its index files, filtered, memos intact.
    ds.SETINDEXNAME("NAMES");
    ds.Open();
    EXPECT_EQ(ds.INDEXCOUNT(), 2);
    // AGE > 30 keeps BROWN 38, JAMES 51, KING 33 and SMITH 42 in NAME order.
    EXPECT_EQ(names(ds), (Names{"BROWN", "JAMES", "KING", "SMITH"}));
    ds.First();
    // BROWN comes first in NAME order, and its memo is still third after every rename.
    EXPECT_EQ(ds.FieldByName("NOTE")->AsString(), "third");
    ds.Close();
    ds.SETINDEXNAME("");
  }
}

// ------------------------------------------------------------------ CREATEDBF

TEST_F(MaintenanceTest, CreateDbfGivesEachFlavoursVersionByte) {
  struct Case {
    TXBASEDBFType type;
    std::vector<std::string> schema;
    const char* password;
    bool created;
    uint8_t version;
    const char* memo;  // the memo file beside it, "" for none
  };
  const std::vector<std::string> plain = {"NAME,C,10,0", "AGE,N,3,0"};
  const std::vector<std::string> memo = {"NAME,C,10,0", "NOTE,M,10,0"};
  const Case cases[] = {
      {TXBASEDBFType::Clipper, {}, "", false, 0, ""},
      {TXBASEDBFType::Clipper, plain, "", true, 0x03, ""},
      {TXBASEDBFType::DBase3, plain, "", true, 0x03, ""},
      {TXBASEDBFType::DBase4, plain, "", true, 0x03, ""},
      {TXBASEDBFType::DBase5, plain, "", true, 0x03, ""},
      {TXBASEDBFType::FoxPro, plain, "", true, 0x03, ""},
      {TXBASEDBFType::Clipper, memo, "", true, 0x83, ".dbt"},
      {TXBASEDBFType::DBase3, memo, "", true, 0x83, ".dbt"},
      {TXBASEDBFType::DBase4, memo, "", true, 0x8B, ".dbt"},
      {TXBASEDBFType::DBase5, memo, "", true, 0x8B, ".dbt"},
      {TXBASEDBFType::FoxPro, memo, "", true, 0xF5, ".fpt"},
      {TXBASEDBFType::DBase4, memo, "secret", true, 0x8B, ".dbt"},
  };
  int k = 0;
  for (const Case& c : cases) {
    // Each case gets its own table name, t0, t1 and so on.
    const std::string stem = Format("t%d", k++);
    SCOPED_TRACE(stem);
    TStringList schema;
    for (const auto& l : c.schema) schema.Add(l);
    TMorvaneDataSet ds;
    EXPECT_EQ(ds.CREATEDBF(dir_.file(stem + ".dbf"), c.password, c.type, schema), c.created);
    EXPECT_FALSE(ds.Active());
    if (!c.created) {
      EXPECT_EQ(entries(dir_.path()), Names{});
      continue;
    }
    auto bytes = tabletest::read_all(dir_.file(stem + ".dbf"));
    ASSERT_GT(bytes.size(), 32u);
    EXPECT_EQ(bytes[0], c.version);
    EXPECT_EQ(bytes[15], *c.password ? 1 : 0);
    if (*c.memo) {
      EXPECT_TRUE(has_entry(dir_.path(), stem + c.memo));
    }
    if (*c.password) {
      EXPECT_EQ(error_of([&] { names_of_table(dir_.file(stem + ".dbf")); }),
                "No Password for encrypted file " + dir_.file(stem + ".dbf"));
    }
    TMorvaneDataSet back;
    back.SETENCRYPTED(c.password);
    open(back, stem + ".dbf");
    // One field value is given; the new table must take a record whatever its flavour or password.
    back.AppendRecord({"ADA"});
    EXPECT_EQ(back.RecordCount(), 1);
  }
}

// ------------------------------------------------------------------ locks across processes

// A second program on the same table, in a forked child: each command byte sent makes
// it try a lock (and give it back) or append, and answer 'y' or 'n'.
class OtherProgram {
 public:
  // The parent keeps its pipe ends; the child runs serve and never returns into the test, because
  // serve ends with _exit.
  explicit OtherProgram(const std::string& table) {
    EXPECT_EQ(::pipe(to_), 0);
    EXPECT_EQ(::pipe(from_), 0);
    pid_ = ::fork();
    if (pid_ == 0) serve(table);
  }
  // The child gets q and exits with no reply; after waiting for it the parent closes all four pipe
  // ends.
  ~OtherProgram() {
    ask('q');
    int status = 0;
    ::waitpid(pid_, &status, 0);
    for (int fd : {to_[0], to_[1], from_[0], from_[1]}) ::close(fd);
  }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;

  // '1'..'9': lock that record; 'a': append a record.
  char ask(char command) {
    char answer = '?';
    if (::write(to_[1], &command, 1) != 1) return answer;
    if (command == 'q') return 'q';
    if (::read(from_[0], &answer, 1) != 1) answer = '?';
    return answer;
  }
  // Only single digits are valid, so only records 1 to 9 can be probed.
  bool lock_record(int n) { return ask(static_cast<char>('0' + n)) == 'y'; }

 private:
  [[noreturn]] void serve(const std::string& table) {
    char answer = 'n';
    try {
      // The child opens the table in its own process; a wait of zero makes a lock held by the
      // parent fail at once rather than wait.
      ZKO_dBHandler t(table, "", true, true);
      t.SETZKWRDACCESSMILISECONDS(0);
      char command = 0;
      while (::read(to_[0], &command, 1) == 1 && command != 'q') {
        answer = 'n';
        try {
          if (command == 'a') {
            // Loads record 1 and appends it as a new record, so the header count on disk goes up
            // by one.
            t.ZKGETREC(1);
            t.ZKAPPEND();
            answer = 'y';
          } else {
            t.RECNUMBER = command - '0';
            if (t.ZKRLOCK()) {
              answer = 'y';
              // A lock the child gets is released at once, so probing never blocks the parent.
              t.ZKUNLOCK();
            }
          }
        } catch (...) {
          // Any failure gives e, so the parent still gets a reply.
          answer = 'e';
        }
        (void)!::write(from_[1], &answer, 1);
      }
    } catch (...) {
    }
    ::_exit(0);
  }

  int to_[2] = {-1, -1};
  int from_[2] = {-1, -1};
  pid_t pid_ = -1;
};

uint32_t record_count_on_disk(const std::string& path) {
  auto b = tabletest::read_all(path);
  // The record count is read little-endian from header bytes 4 to 7; the top byte is widened to
  // uint32_t before the 24-bit shift so a high byte does not shift into the sign of an int. A file
  // shorter than 8 bytes gives 0.
  return b.size() < 8 ? 0 : b[4] | (b[5] << 8) | (b[6] << 16) | (uint32_t{b[7]} << 24);
}

TEST_F(MaintenanceTest, LocksAreSeenByAnotherProgram) {
  make_people();
  const std::string path = dir_.file("people.dbf");
  TMorvaneDataSet ds;
  open(ds, "people.dbf", false);
  // Zero wait makes a lock held by the other process fail at once here as well.
  ds.DBFHANDLE()->SETZKWRDACCESSMILISECONDS(0);
  // Clears any change report left from setting up the table, so the checks below start from 0.
  ds.EXTERNALCHANGE();  // what this program did so far
  OtherProgram other(path);

  // The record lock refuses that record only.
  ds.SetRecNo(2);
  ASSERT_TRUE(ds.RLOCK());
  EXPECT_EQ(ds.RecNo(), 2);
  EXPECT_FALSE(other.lock_record(2));
  EXPECT_TRUE(other.lock_record(3));
  ds.UNLOCK();
  EXPECT_TRUE(other.lock_record(2));

  // The file lock refuses every record; an append under it waits with its header.
  ASSERT_TRUE(ds.FLOCK());
  EXPECT_FALSE(other.lock_record(2));
  EXPECT_FALSE(other.lock_record(5));
  // Under the file lock the append does not write the header yet: the disk still counts 6 until
  // UNLOCK writes 7.
  ds.AppendRecord({"LOCKED", 1, "under the file lock"});
  EXPECT_EQ(record_count_on_disk(path), 6u);
  ds.UNLOCK();
  EXPECT_EQ(record_count_on_disk(path), 7u);
  EXPECT_TRUE(other.lock_record(2));
  EXPECT_TRUE(other.lock_record(5));

  // Changes of this program count 1, another program's append 2, each once.
  EXPECT_EQ(ds.EXTERNALCHANGE(), 0);  // our own append, its header written by us
  struct Step {
    bool edit_here;
    bool append_there;
    int32_t change;
    uint32_t count;
  };
  const Step steps[] = {
      {true, false, 1, 7}, {false, true, 2, 8}, {true, true, 3, 9}, {false, false, 0, 9}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.change);
    if (s.edit_here) {
      ds.SetRecNo(1);
      ds.Edit();
      ds.FieldByName("AGE")->SetAsInteger(ds.FieldByName("AGE")->AsInteger() + 1);
      ds.Post();
    }
    if (s.append_there) {
      EXPECT_EQ(other.ask('a'), 'y');
    }
    EXPECT_EQ(record_count_on_disk(path), s.count);
    EXPECT_EQ(ds.EXTERNALCHANGE(), s.change);
  }
}

// ------------------------------------------------------------------ blobs by field

TEST_F(MaintenanceTest, BlobsByFieldRoundTripAndNeverOverrunTheBuffer) {
  make("memo.dbf", {"ID,N,3,0", "TXT,M,10,0"}, {{1}, {2, "second memo"}});
  TMorvaneDataSet ds;
  open(ds, "memo.dbf");
  TField* f = ds.FieldByName("TXT");  // fields are made anew at each open
  ds.First();
  // SETBLOB outside edit or insert mode raises before writing.
  EXPECT_EQ(error_of([&] { ds.SETBLOB(f, "x", 1); }), "Dataset not in edit or insert mode");
  ds.Edit();
  const std::string text = "a memo set by field, long enough";
  ds.SETBLOB(f, text.data(), static_cast<int32_t>(text.size()));
  ds.Post();
  struct Case {
    int32_t recno;
    std::string memo;
    size_t bufsize;
  };
  const Case cases[] = {
      {1, text, 100}, {2, "second memo", 100}, {1, text, 6}, {2, "second memo", 11}, {1, text, 0},
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      SCOPED_TRACE(Format("pass %d record %d buffer %d", pass, c.recno, c.bufsize));
      ds.SetRecNo(c.recno);
      EXPECT_EQ(ds.GETBLOBSIZE(f), c.memo.size());
      // Eight # guard bytes follow the buffer size given; they must be unchanged after the copy.
      std::string buf(c.bufsize + 8, '#');
      const int32_t n = ds.GETBLOB(f, buf.data(), c.bufsize);
      const size_t want = std::min(c.bufsize, c.memo.size());
      EXPECT_EQ(n, static_cast<int32_t>(want));
      EXPECT_EQ(buf.substr(0, want), c.memo.substr(0, want));
      EXPECT_EQ(buf.substr(c.bufsize), std::string(8, '#'));
      EXPECT_EQ(f->AsString(), c.memo);
    }
    ds.Close();
    ds.Open();
    // The second pass runs after reopening, with the field fetched again.
    f = ds.FieldByName("TXT");
  }
}

TEST_F(MaintenanceTest, AMemoHoldingTheEndByteIsRefusedOnlyByADbaseIIIMemoFile) {
  // dBASE III ends a memo at its first $1A; dBASE IV and FoxPro store the length.
  const std::string data = std::string("abc\x1A") + "defgh";
  struct Case {
    char flavour;
    bool refused;
  };
  const Case cases[] = {{'3', true}, {'4', false}, {'F', false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flavour);
    const std::string table = std::string("memo") + c.flavour + ".dbf";
    // The third argument is the flavour: '3' for dBASE III, '4' for dBASE IV and 'F' for FoxPro.
    make(table, {"ID,N,3,0", "TXT,M,10,0"}, {{1, "old"}}, c.flavour);
    std::string memo_file;
    // The memo file is the table's other file, found by its name without extension, so its
    // extension and case do not matter.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      if (e.path().stem() == std::string("memo") + c.flavour && e.path().extension() != ".dbf")
        memo_file = e.path().string();
    ASSERT_FALSE(memo_file.empty());
    const auto memo_before = tabletest::read_all(memo_file);
    TMorvaneDataSet ds;
    open(ds, table);
    TField* f = ds.FieldByName("TXT");
    const std::string refusal =
        "Memo data holds the byte $1A, which ends a memo in the dBASE III memo file " + memo_file;
    // By field, then through the blob stream.
    ds.Edit();
    // The refusal happens before any memo bytes are written, by SETBLOB and by a string assignment
    // alike.
    EXPECT_EQ(error_of([&] { ds.SETBLOB(f, data.data(), static_cast<int32_t>(data.size())); }),
              c.refused ? refusal : "(no error)");
    ds.Post();
    ds.Edit();
    EXPECT_EQ(error_of([&] { f->SetAsString(data); }), c.refused ? refusal : "(no error)");
    ds.Post();
    ds.Close();
    ds.Open();
    f = ds.FieldByName("TXT");
    EXPECT_EQ(f->AsString(), c.refused ? "old" : data);
    // A refused value leaves the 3-byte old memo; the others store all 9 bytes, $1A included.
    EXPECT_EQ(ds.GETBLOBSIZE(f), c.refused ? 3u : 9u);
    if (c.refused) {
      EXPECT_EQ(tabletest::read_all(memo_file), memo_before);  // nothing written
    }
  }
}

// ------------------------------------------------------------------ settings and header

TEST_F(MaintenanceTest, SettingsReachTheTableAndTheHeaderNamesTheLastWriter) {
  make_people();
  TMorvaneDataSet ds;
  int32_t dt = -1, tm = -1, us = -1;
  // On a closed dataset the call raises, yet the three outputs no longer hold -1 each, which would
  // sum to -3.
  EXPECT_EQ(error_of([&] { ds.RETURNDATETIMEUSER(dt, tm, us); }),
            "Cannot perform this operation on a closed dataset");
  EXPECT_EQ(dt + tm + us, 0);
  const std::string long_dir = "/" + std::string(400, 'd');
  struct Case {
    std::string value;
    std::string stored;
  };
  const Case dirs[] = {
      {"/var/tmp", "/var/tmp/"}, {"/x/", "/x/"}, {"", ""}, {long_dir, long_dir + "/"}};
  for (const Case& c : dirs) {
    ds.SETTEMPDIRECTORY(c.value);
    EXPECT_EQ(ds.TempDirectory(), c.stored);
  }
  ds.SETTEMPDIRECTORY("/var/tmp");
  ds.SETLOCKPROTOCOL(ZKsetLokProtocol::FoxLock);
  ds.ASSIGNUSERID(7);
  ds.SETDBFCACHE(false);
  // Opened shared, so the lock protocol set beforehand is the one used.
  open(ds, "people.dbf", false);
  // Protocol, user and cache reach a table opened later; the temporary directory does not.
  DBFObject& t = *ds.DBFHANDLE();
  EXPECT_EQ(t.DFLOCKSTYLE, ZKsetLokProtocol::FoxLock);
  EXPECT_EQ(t.ZKVUSERID, 7);
  EXPECT_EQ(t.ZKVTEMPDIR, "");
  ds.SETTEMPDIRECTORY("/tmp/work");
  // Once the table is open, a new temporary directory reaches it, with the slash added.
  EXPECT_EQ(t.ZKVTEMPDIR, "/tmp/work/");
  ds.SETLOCKPROTOCOL(ZKsetLokProtocol::ClipLock);
  EXPECT_EQ(t.DFLOCKSTYLE, ZKsetLokProtocol::ClipLock);
  ds.ASSIGNUSERID(9);
  ds.SetRecNo(2);
  ds.Edit();
  ds.FieldByName("AGE")->SetAsInteger(26);
  ds.Post();
  ds.RETURNDATETIMEUSER(dt, tm, us);
  EXPECT_EQ(us, 9);
  auto header = tabletest::read_all(dir_.file("people.dbf"));
  // The date comes from header bytes 1 to 3, packed as byte1·65536 + byte2·256 + byte3.
  EXPECT_EQ(dt, header[1] * 65536 + header[2] * 256 + header[3]);
  EXPECT_NE(tm, 0);
  ds.FLUSHDBF();
  ds.Close();
  ds.Open();
  ds.SetRecNo(2);
  EXPECT_EQ(ds.FieldByName("AGE")->AsInteger(), 26);
}

// ------------------------------------------------------------------ names of the directory

TEST_F(MaintenanceTest, TableNamesSortedWithoutCaseIndexNamesAppended) {
  // Only names ending in .dbf in any case are tables: readme.txt and x.dbf.bak are not, and the
  // index extensions are collected separately.
  for (const char* name : {"b.dbf", "A.DBF", "c.Dbf", "a2.dbf", "readme.txt", "x.dbf.bak", "z.ndx",
                           "b.cdx", "c.ntx", "d.mdx", "e.NDX"})
    tabletest::write_text(dir_.file(name), "x");
  TMorvaneDataSet ds;
  ds.SETDATABASENAME(dir_.path());
  TStringList list;
  list.Add("stale");
  // The list is cleared first, so stale does not remain.
  ds.GETTABLENAMES(list);
  Names tables;
  for (int i = 0; i < list.Count(); ++i) tables.push_back(list[i]);
  // Sorted without regard to case: A.DBF, a2.dbf, b.dbf, c.Dbf.
  EXPECT_EQ(tables, (Names{"A.DBF", "a2.dbf", "b.dbf", "c.Dbf"}));

  TStringList index;
  ds.GETINDEXNAMES(index);
  // Index names are appended to the list, not replacing it, so a second call doubles the count to
  // 10.
  ds.GETINDEXNAMES(index);
  ASSERT_EQ(index.Count(), 10);
  // By extension in the order .cdx .mdx .ndx .ntx; within one, as the directory lists.
  Names first, second;
  for (int i = 0; i < 5; ++i) first.push_back(index[i]);
  for (int i = 5; i < 10; ++i) second.push_back(index[i]);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first[0], "b.cdx");
  EXPECT_EQ(first[1], "d.mdx");
  Names ndx = {first[2], first[3]};
  std::sort(ndx.begin(), ndx.end());
  EXPECT_EQ(ndx, (Names{"e.NDX", "z.ndx"}));
  EXPECT_EQ(first[4], "c.ntx");
}

// ------------------------------------------------------------------ creation component

class CreationTest : public MaintenanceTest {
 protected:
  // Standard input and output are reset after every test, even one that fails partway.
  void TearDown() override {
    StdIn::ResetSource();
    StdOut::SetSink(nullptr);
  }
  // The table the component finds in place: OLD C(5) with one record.
  std::vector<uint8_t> make_old() {
    std::error_code ec;
    // Clears the directory so each case starts with only t.dbf.
    for (const auto& e : entries(dir_.path())) std::filesystem::remove(dir_.file(e), ec);
    make("t.dbf", {"OLD,C,5,0"}, {{"old"}});
    return tabletest::read_all(dir_.file("t.dbf"));
  }
  // Runs the component on t.dbf with INPUT as standard input; what it printed goes to
  // *printed.
  bool execute(TCreateMorvaneDataSet& create, const std::string& input, std::string* printed) {
    StdIn::SetSourceText(input);
    printed->clear();
    StdOut::SetSink([printed](std::string_view text) { printed->append(text); });
    // Removes the output sink when execute returns or EXECUTE throws.
    struct sink_back {
      ~sink_back() { StdOut::SetSink(nullptr); }
    } back;
    return create.EXECUTE();
  }
};

TEST_F(CreationTest, AnExistingTableIsReplacedOnlyWhenConfirmedOrAllowed) {
  const std::string question = "Table exists.  Do you want to overwrite?\n";
  struct Case {
    const char* input;
    bool auto_overwrite;
    bool replaced;
    const char* printed;
  };
  // In these cases, answers beginning with y or Y replace the table; a leading space, an empty
  // line or end of input keep it. With AutoOverwrite nothing is asked.
  const Case cases[] = {
      {"n\n", false, false, question.c_str()},
      {"y\n", false, true, question.c_str()},
      {"", false, false, question.c_str()},  // end of input
      {"Yes, please\n", false, true, question.c_str()},
      {" y\n", false, false, question.c_str()},
      {"\n", false, false, question.c_str()},
      {"", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Format("'%s' auto %d", c.input, c.auto_overwrite));
    const std::vector<uint8_t> old = make_old();
    TMorvaneDataSet ds;
    prepare(ds, "t.dbf");
    TCreateMorvaneDataSet create;
    create.SetDBFTable(&ds);
    create.SetAutoOverwrite(c.auto_overwrite);
    create.CreateFields().Add("NEW;N;4;1");
    std::string printed;
    EXPECT_EQ(execute(create, c.input, &printed), c.replaced);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(ds.Active(), c.replaced);
    if (c.replaced) {
      // The replaced table has only the new field and no records; a kept one is unchanged byte for
      // byte.
      EXPECT_EQ(ds.GETSCHEMA(), "NEW,N,4,1\r\n");
      EXPECT_EQ(ds.RecordCount(), 0);
    } else {
      EXPECT_EQ(tabletest::read_all(dir_.file("t.dbf")), old);
    }
  }
}

TEST_F(CreationTest, AFieldTheTableCannotHoldLeavesTheOldTableUntouched) {
  struct Case {
    std::vector<std::string> lines;
  };
  // Each list holds a field the table cannot take: type Q, a numeric width of 300, or 5 decimals
  // in a width of 5.
  const Case cases[] = {
      {{"NEW;C;5;0", "BAD;Q;10;0"}},
      {{"BAD;Q;10;0"}},
      {{"NEW;C;5;0", "NOTE;M;10;0", "BIG;N;300;0"}},
      {{"NEW;C;5;0", "PRICE;N;5;5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.back());
    const std::vector<uint8_t> old = make_old();
    TMorvaneDataSet ds;
    prepare(ds, "t.dbf");
    TCreateMorvaneDataSet create;
    create.SetDBFTable(&ds);
    for (const auto& l : c.lines) create.CreateFields().Add(l);
    std::string printed;
    EXPECT_EQ(error_of([&] { execute(create, "y\n", &printed); }), "Field list is invalid");
    EXPECT_FALSE(ds.Active());
    EXPECT_EQ(tabletest::read_all(dir_.file("t.dbf")), old);
    // No file beside t.dbf is left, including no memo file for the list that has a NOTE field.
    EXPECT_EQ(entries(dir_.path()), Names{"t.dbf"});
  }
}

TEST_F(CreationTest, EachFlavourWritesItsVersionByteAndOpensTheTable) {
  struct Case {
    TXBASEDBFType type;
    uint8_t version;
    const char* memo;
  };
  const Case cases[] = {
      {TXBASEDBFType::Clipper, 0x83, "t.dbt"}, {TXBASEDBFType::DBase3, 0x83, "t.dbt"},
      {TXBASEDBFType::DBase4, 0x8B, "t.dbt"},  {TXBASEDBFType::DBase5, 0x8B, "t.dbt"},
      {TXBASEDBFType::FoxPro, 0xF5, "t.fpt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    for (bool with_memo : {false, true}) {
      make_old();
      TMorvaneDataSet ds;
      // The table is named without an extension and is still created as t.dbf.
      prepare(ds, "t");
      TCreateMorvaneDataSet create;
      EXPECT_EQ(create.DBFType(), TXBASEDBFType::Clipper);
      create.SetDBFTable(&ds);
      create.SetDBFType(c.type);
      create.SetAutoOverwrite(true);
      // The name is upper-cased, and the trailing text after the decimals is ignored, as the
      // schema below shows.
      create.CreateFields().Add("name;C;20;0");
      create.CreateFields().Add("AMOUNT;N;10;2 ;; ");
      if (with_memo) create.CreateFields().Add("NOTE;M;10;0");
      std::string printed;
      ASSERT_TRUE(execute(create, "", &printed));
      EXPECT_TRUE(ds.Active());
      auto bytes = tabletest::read_all(dir_.file("t.dbf"));
      // Without a memo field every flavour writes 0x03.
      EXPECT_EQ(bytes[0], with_memo ? c.version : 0x03);
      EXPECT_EQ(has_entry(dir_.path(), c.memo), with_memo);
      EXPECT_EQ(ds.GETSCHEMA(), std::string("NAME,C,20,0\r\nAMOUNT,N,10,2\r\n") +
                                    (with_memo ? "NOTE,M,10,0\r\n" : ""));
      ds.AppendRecord({"Ada", 12.5});
      // The component refuses to run on a table that is open.
      EXPECT_EQ(error_of([&] { create.EXECUTE(); }),
                "Cannot perform this operation on an open table");
      ds.Close();
      if (with_memo) expect_peers_read(dir_.file("t.dbf"), "Ada|12.5|\n");
    }
  }
}

// A table made over an existing one: the old table's production index (.mdx, .cdx)
// must not open with it, and the index files the dataset lists are rebuilt from the new
// table before it is served (their tags kept), through the dataset's CREATEDBF and the
// creation component alike.
TEST_F(CreationTest, ATableMadeOverAnotherGetsNoneOfItsIndexEntries) {
  struct Case {
    const char* what;
    bool component;
    std::vector<std::string> listed;
    const char* tag;                  // selected after the creation
    std::vector<std::string> remain;  // index files left, in lower case
  };
  const Case cases[] = {
      {"dataset, none listed", false, {}, "", {"names.ndx"}},
      {"component, none listed", true, {}, "", {"names.ndx"}},
      {"dataset, NDX listed", false, {"names.ndx"}, "NAMES", {"names.ndx"}},
      {"component, NDX and CDX listed",
       true,
       {"names.ndx", "t.cdx"},
       "BYNAME",
       {"names.ndx", "t.cdx"}},
      {"dataset, MDX listed", false, {"t.mdx"}, "BYNAME", {"names.ndx", "t.mdx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    for (const auto& e : entries(dir_.path())) std::filesystem::remove(dir_.file(e), ec);
    make("t.dbf", {"NAME,C,10,0"}, {{"SMITH"}, {"JONES"}, {"BROWN"}, {"ADAMS"}, {"KING"}});
    {
      TMorvaneDataSet ds;
      open(ds, "t.dbf");
      ds.INDEXON("names.ndx", "", "NAME", "", ZKsetIndexUnique::Duplicates,
                 ZKsetSortStatus::Ascending);
      ds.INDEXON("t.mdx", "BYNAME", "NAME", "", ZKsetIndexUnique::Duplicates,
                 ZKsetSortStatus::Ascending);
      ds.INDEXON("t.cdx", "BYNAME", "NAME", "", ZKsetIndexUnique::Duplicates,
                 ZKsetSortStatus::Ascending);
    }
    TMorvaneDataSet ds;
    prepare(ds, "t.dbf");
    TStringList files;
    for (const auto& f : c.listed) files.Add(f);
    ds.SETINDEXLIST(files);
    if (c.component) {
      TCreateMorvaneDataSet create;
      create.SetDBFTable(&ds);
      create.SetAutoOverwrite(true);
      create.CreateFields().Add("NAME;C;10;0");
      std::string printed;
      ASSERT_TRUE(execute(create, "", &printed));
    } else {
      TStringList schema;
      schema.Add("NAME,C,10,0");
      ASSERT_TRUE(ds.CREATEDBF(dir_.file("t.dbf"), "", TXBASEDBFType::DBase4, schema));
      ds.SetExclusive(true);
      ds.Open();
    }
    // names.ndx stays on disk in every case; a .mdx or .cdx is left only when the dataset lists
    // it.
    Names left;
    for (const auto& e : entries(dir_.path()))
      if (e != "t.dbf") left.push_back(e);
    EXPECT_EQ(left, c.remain);
    ds.SETINDEXNAME(c.tag);
    EXPECT_EQ(ds.RecordCount(), 0);
    EXPECT_EQ(names(ds), Names{});
    ds.AppendRecord({"ZED"});
    ds.AppendRecord({"ABEL"});
    // Under a tag ABEL sorts first; in natural order ZED, appended first, comes first.
    EXPECT_EQ(names(ds), *c.tag ? (Names{"ABEL", "ZED"}) : (Names{"ZED", "ABEL"}));
    ds.Close();
    // Each file left and listed reads, for the independent reader, as the new table.
    if (!c.listed.empty() && tabletest::have("perl -MXBase::Index -e 1")) {
      for (const auto& f : c.listed) {
        const bool compound = f != "names.ndx";
        int status = 0;
        const std::string out = tabletest::run(
            "perl -MXBase::Index -e '$i = XBase::Index->new(\"" + dir_.file(f) + "\"" +
                (compound ? ", tag => \"BYNAME\"" : "") + (f == "t.cdx" ? ", type => \"C\"" : "") +
                ") or die XBase::Index->errstr; $i->prepare_select; "
                "while (($k, $r) = $i->fetch) { print \"$r \" }'",
            &status);
        EXPECT_EQ(status, 0) << out;
        // ABEL is record 2 and ZED record 1, so key order gives 2 1.
        EXPECT_EQ(out, "2 1 ") << f;
      }
    }
  }
}

}  // namespace
