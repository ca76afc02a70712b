// The dataset over a table open shared while another program (a forked child, or a
// second dataset of this program) rewrites and appends records, in each memo kind: a
// refresh shows the other's record and memo, an edit starts from them and its post keeps
// them, the record count and the last record include the other's appends, and a seek
// through each index format stays on the record it found.
#include <string>
#include <vector>

#include "HandlerTestSupport.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/handler/Morvane6Dataset.h"

namespace {

// Rows K01..K06 that make_table writes; the other program's appends continue from K07.
constexpr int kRows = 6;

std::string name_of(int r) { return "K0" + std::to_string(r); }
std::string note_of(int r) { return "note " + std::to_string(r); }
// Ages from 501 up cannot match the original 10 * r, so a read shows whose write it saw. They
// still fit the three-digit AGE field.
int other_age(int r) { return 500 + r; }
std::string other_note(int r) { return "the other program's note of " + std::to_string(r); }

struct MemoKind {
  const char* name;
  // Passed as the table flavour, which picks the memo file format.
  char type;  // of ZKCREATEDBF2
};
const MemoKind kMemoKinds[] = {
    {"dBASE III memo", '3'}, {"dBASE IV memo", '4'}, {"FoxPro memo", 'F'}};

struct Index {
  const char* file;  // "" for natural order
  const char* tag;
};
// The first entry is natural order; FindsStay skips it because a seek needs an index.
const Index kIndexes[] = {
    {"", ""}, {"k.ndx", "K"}, {"k.ntx", "K"}, {"k.mdx", "NAME"}, {"k.cdx", "NAME"}};

class SharedDatasetTest : public ::testing::Test {
 protected:
  // Puts back the default system calls after each test.
  void TearDown() override { Morvane6System::reset_sys_calls(); }

  // The table K01..K06 of memo kind M, and X's index file over NAME.
  void make_table(const MemoKind& m, const Index& x) {
    // make_table runs once per case inside the test loops, so each case starts from an empty
    // directory.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    const std::vector<std::string> schema = {"NAME,C,10,0", "AGE,N,3,0", "NOTE,M,10,0"};
    Morvane6DBF::ZKCREATEDBF2(dir_.file("s.dbf"), m.type, &schema).reset();
    TMorvaneDataSet ds;
    // The index file does not exist yet, so open skips it. The index is built only after the rows
    // are in, from all six records.
    open(ds, x, true);
    for (int r = 1; r <= kRows; ++r) ds.AppendRecord({name_of(r), 10 * r, note_of(r)});
    if (*x.file)
      ds.INDEXON(x.file, x.tag, "NAME", "", ZKsetIndexUnique::Duplicates,
                 ZKsetSortStatus::Ascending);
  }
  // Opens the table with X's file and tag (when it exists already).
  void open(TMorvaneDataSet& ds, const Index& x, bool exclusive) {
    ds.SETDATABASENAME(dir_.path());
    ds.SETTABLENAME("s.dbf");
    // The existence check lets make_table open the table before its index file is built.
    if (*x.file && std::filesystem::exists(dir_.file(x.file))) {
      TStringList files;
      files.Add(x.file);
      ds.SETINDEXLIST(files);
      ds.SETINDEXNAME(x.tag);
    }
    ds.SetExclusive(exclusive);
    ds.Open();
  }

  // The other program: REWRITES records get a new AGE and memo, then APPENDS records.
  void other_writes(const Index& x, const std::vector<int>& rewrites, int appends) {
    TMorvaneDataSet ds;
    open(ds, x, false);
    for (int r : rewrites) {
      ds.SetRecNo(r);
      ds.Edit();
      ds.FieldByName("AGE")->SetAsInteger(other_age(r));
      ds.FieldByName("NOTE")->SetAsString(other_note(r));
      ds.Post();
    }
    for (int k = 1; k <= appends; ++k)
      ds.AppendRecord({name_of(kRows + k), other_age(kRows + k), other_note(kRows + k)});
    ds.Close();
  }
  // Without fork the writer is a second dataset of this process. With fork it runs in a child that
  // reports success through report(true), and held() false fails the test here.
  void let_other_write(bool forked, const Index& x, const std::vector<int>& rewrites, int appends) {
    if (!forked) {
      other_writes(x, rewrites, appends);
      return;
    }
    tabletest::HoldingChild other([&](const tabletest::HoldingChild::Report& report) {
      other_writes(x, rewrites, appends);
      report(true);
    });
    ASSERT_TRUE(other.held()) << "the other program failed";
  }

  static std::string text(TMorvaneDataSet& ds, const char* field) {
    return ds.FieldByName(field)->AsString();
  }
  // NAME|AGE|NOTE of record R as a fresh program reads it.
  std::string on_disk(int r) {
    TMorvaneDataSet ds;
    open(ds, {"", ""}, true);
    ds.SetRecNo(r);
    return text(ds, "NAME") + "|" + text(ds, "AGE") + "|" + text(ds, "NOTE");
  }

  tabletest::ScratchDir dir_;
};

// Record 2 is read first, then rewritten by the other program to AGE 502 with a new note. Refresh
// and a bare Edit must both show those values, and a post that changes only NAME must keep the
// other's AGE and memo on disk.
TEST_F(SharedDatasetTest, RefreshEditAndPostStartFromAnotherProgramsCommit) {
  struct Case {
    const char* name;
    void (*act)(TMorvaneDataSet&);
    const char* shown;    // NAME|AGE|NOTE the dataset then shows
    const char* written;  // and record 2 on disk
  };
  const Case cases[] = {
      {"Refresh", [](TMorvaneDataSet& ds) { ds.Refresh(); },
       "K02|502|the other program's note of 2", "K02|502|the other program's note of 2"},
      {"Edit", [](TMorvaneDataSet& ds) { ds.Edit(); }, "K02|502|the other program's note of 2",
       "K02|502|the other program's note of 2"},
      {"Edit and Post",
       [](TMorvaneDataSet& ds) {
         ds.Edit();
         ds.FieldByName("NAME")->SetAsString("CHANGED");
         ds.Post();
       },
       "CHANGED|502|the other program's note of 2", "CHANGED|502|the other program's note of 2"},
  };
  for (bool forked : {true, false})
    for (const MemoKind& m : kMemoKinds)
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(forked ? "forked writer, " : "second dataset, ") + m.name + ", " +
                     c.name);
        make_table(m, {"", ""});
        {
          TMorvaneDataSet ds;
          open(ds, {"", ""}, false);
          ds.SetRecNo(2);
          ASSERT_EQ(text(ds, "NOTE"), note_of(2));
          let_other_write(forked, {"", ""}, {2}, 0);
          c.act(ds);
          EXPECT_EQ(ds.RecNo(), 2);
          EXPECT_EQ(text(ds, "NAME") + "|" + text(ds, "AGE") + "|" + text(ds, "NOTE"), c.shown);
          // Cancels the bare Edit case so it writes nothing. The dataset is then closed by the end
          // of the block, before on_disk opens the table exclusively.
          if (ds.State() == dsEdit) ds.Cancel();
        }
        EXPECT_EQ(on_disk(2), c.written);
      }
}

// The dataset opens on six records and sits on the last, then the other program appends K07 and
// K08. Count and Last must reach 8, and Next from record 6 must step onto appended record 7.
TEST_F(SharedDatasetTest, CountAndLastSeeAnotherProgramsAppends) {
  struct Case {
    const char* name;
    bool exact;
    int32_t (*probe)(TMorvaneDataSet&);
    int32_t want;
  };
  const Case cases[] = {
      {"RecordCount", false, [](TMorvaneDataSet& ds) { return ds.RecordCount(); }, kRows + 2},
      {"RecordCount exact", true, [](TMorvaneDataSet& ds) { return ds.RecordCount(); }, kRows + 2},
      {"Last", false,
       [](TMorvaneDataSet& ds) {
         ds.Last();
         return ds.RecNo();
       },
       kRows + 2},
      {"Next past the old end", false,
       [](TMorvaneDataSet& ds) {
         ds.SetRecNo(kRows);
         ds.Next();
         return ds.RecNo();
       },
       kRows + 1},
  };
  for (bool forked : {true, false})
    for (const MemoKind& m : kMemoKinds)
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(forked ? "forked writer, " : "second dataset, ") + m.name + ", " +
                     c.name);
        make_table(m, {"", ""});
        TMorvaneDataSet ds;
        // Set before Open, so both count modes are used when the dataset opens.
        ds.SetExactCount(c.exact);
        open(ds, {"", ""}, false);
        ASSERT_EQ(ds.RecordCount(), kRows);
        ds.Last();
        ASSERT_EQ(ds.RecNo(), kRows);
        let_other_write(forked, {"", ""}, {}, 2);
        EXPECT_EQ(c.probe(ds), c.want);
        // The field buffer must belong to the new position: record 7 shows K07 and record 8 shows
        // K08.
        EXPECT_EQ(text(ds, "NAME"), name_of(ds.RecNo()));
      }
}

// After the other program rewrites records 3 and 5 and appends K07, each index format must find
// K01, K05 and K07 and stay on them.
TEST_F(SharedDatasetTest, FindsStayOnTheRecordFoundAfterAnotherProgramsChanges) {
  struct Case {
    const char* name;
    bool (*seek)(TMorvaneDataSet&, const std::string&);
  };
  const Case cases[] = {
      {"FINDKEY",
       [](TMorvaneDataSet& ds, const std::string& k) { return ds.FINDKEY({Variant(k)}); }},
      {"FIND", [](TMorvaneDataSet& ds, const std::string& k) { return ds.FIND(k, false, false); }},
  };
  for (bool forked : {true, false})
    for (const Index& x : kIndexes) {
      if (!*x.file) continue;
      for (const Case& c : cases)
        for (int want : {1, 5, kRows + 1}) {
          SCOPED_TRACE(std::string(forked ? "forked writer, " : "second dataset, ") + x.file +
                       ", " + c.name + " " + name_of(want));
          // Only the dBASE III memo kind; this test varies the index format instead.
          make_table(kMemoKinds[0], x);
          TMorvaneDataSet ds;
          open(ds, x, false);
          ds.First();
          ASSERT_EQ(ds.RecNo(), 1);
          let_other_write(forked, x, {3, 5}, 1);
          EXPECT_TRUE(c.seek(ds, name_of(want)));
          EXPECT_EQ(ds.RecNo(), want);
          EXPECT_EQ(text(ds, "NAME"), name_of(want));
          // Record 5 was rewritten by the other program, so finding it must show AGE 505 and not
          // the stale 50.
          if (want == 5) {
            EXPECT_EQ(text(ds, "AGE"), std::to_string(other_age(5)));
          }
        }
    }
}

}  // namespace
