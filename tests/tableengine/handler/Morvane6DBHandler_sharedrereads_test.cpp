// Records read again on a table open shared after another program (a forked child, or a
// second handle of this program) rewrote or appended records: in natural order, with the
// read cache on as SET ORDER TO 0 or an index list opened with no order leaves it, under
// each lock protocol and beside each index format. Every read path that begins anew (a
// read by number, SAME_RECORD, GO TOP/BOTTOM, the first step after one of them, any step
// after a header read or a lock) shows the record as the other committed it, and the
// lock, read again, change, write pattern keeps the other's change. Counts and the end of
// a walk see the other's appends.
#include <algorithm>
#include <string>
#include <vector>

#include "HandlerTestSupport.h"

namespace {

using handlertest::HandlerTest;
using handlertest::kProtocols;
using handlertest::Protocol;
using namespace Morvane6Globals;

constexpr int kRows = 6;

struct Format {
  const char* file;  // "" for none: the cache switched on by itself
  const char* tag;   // of the build: none for a single-tag file
};
const Format kFormats[] = {
    {"", ""}, {"r.ndx", ""}, {"r.ntx", ""}, {"r.mdx", "NAME"}, {"r.cdx", "NAME"}};

std::string name_of(int r) { return "K0" + std::to_string(r); }
// AGE of record R as written first, and as the other program rewrites it.
int first_age(int r) { return 10 * r; }
int other_age(int r) { return 500 + r; }

class SharedRereadsTest : public HandlerTest {
 protected:
  // The table of kRows records K01..K06 and F's index file over NAME.
  std::string write_indexed_table(const Format& f) {
    std::vector<handlertest::Row> rows;
    for (int r = 1; r <= kRows; ++r) rows.push_back({name_of(r), first_age(r), false});
    const std::string path = write_table("r.dbf", rows);
    if (*f.file) {
      handlertest::build_name_index(path, f.file, f.tag);
    }
    return path;
  }

  // The table open shared under P with F's file open in no order (the read cache on).
  static std::unique_ptr<ZKO_dBHandler> open_shared(const std::string& path, const Format& f,
                                                    const Protocol& p) {
    auto t = std::make_unique<ZKO_dBHandler>(path, "", true, true);
    t->ZKSETLOCKPROTOCOL(p.protocol);
    t->SETZKWRDACCESSMILISECONDS(0);
    if (*f.file)
      EXPECT_EQ(t->ZKINDEX(f.file, ""), 0);
    else
      t->ZKSETDBFCACHE(true);
    EXPECT_TRUE(t->CACHEREAD);
    return t;
  }

  // What the other program does: RECORDS rewritten under its record lock (AGE), then
  // APPENDS new records, each with its index files kept current.
  static void other_writes(const std::string& path, const Format& f, const Protocol& p,
                           const std::vector<int>& records, int appends) {
    ZKO_dBHandler t(path, "", true, true);
    t.ZKSETLOCKPROTOCOL(p.protocol);
    if (*f.file && t.ZKINDEX(f.file, "") != 0) throw std::runtime_error("no index");
    for (int r : records) {
      t.ZKGETREC(r);
      if (!t.ZKRLOCK()) throw std::runtime_error("record lock refused");
      t.ZKFIELDPUTN(2, std::to_string(other_age(r)));
      t.ZKPUTREC(r);
      t.ZKUNLOCK();
    }
    for (int k = 1; k <= appends; ++k) {
      t.ZKBLANK();
      t.ZKFIELDPUTN(1, name_of(kRows + k));
      t.ZKFIELDPUTN(2, std::to_string(other_age(kRows + k)));
      t.ZKAPPEND();
    }
    t.CLOSETABLE();
  }

  // The other's writes made by a forked program (FORKED) or a second handle here.
  static void let_other_write(bool forked, const std::string& path, const Format& f,
                              const Protocol& p, const std::vector<int>& records, int appends) {
    if (!forked) {
      other_writes(path, f, p, records, appends);
      return;
    }
    tabletest::HoldingChild other([&](const tabletest::HoldingChild::Report& report) {
      other_writes(path, f, p, records, appends);
      report(true);
    });
    ASSERT_TRUE(other.held()) << "the other program failed";
  }

  static int age(ZKO_dBHandler& t) { return std::stoi(t.ZKFIELDGETN(2)); }
};

// A read path: BEFORE reads with the cache while the table is as first written, the other
// program rewrites RECORDS, and AFTER reads again; it must stand on record WANT with the
// other's AGE.
struct Reread {
  const char* name;
  void (*before)(ZKO_dBHandler&);
  std::vector<int> records;
  void (*after)(ZKO_dBHandler&);
  int want;
};

void read_first(ZKO_dBHandler& t) { t.ZKGETREC(1); }
void top_and_step(ZKO_dBHandler& t) {
  t.ZKGETREC(TOP_RECORD);
  t.ZKSKIP(1);
}

const Reread kRereads[] = {
    {"plain read by number", read_first, {2}, [](ZKO_dBHandler& t) { t.ZKGETREC(2); }, 2},
    {"the hash record by number", read_first, {1}, [](ZKO_dBHandler& t) { t.ZKGETREC(1); }, 1},
    {"SAME_RECORD", read_first, {1}, [](ZKO_dBHandler& t) { t.ZKREFRESH(); }, 1},
    {"after ZKRLOCK",
     top_and_step,
     {2},
     [](ZKO_dBHandler& t) {
       ASSERT_TRUE(t.ZKRLOCK());
       t.ZKGETREC(2);
     },
     2},
    {"a step after ZKRLOCK",
     top_and_step,
     {3},
     [](ZKO_dBHandler& t) {
       ASSERT_TRUE(t.ZKRLOCK());
       t.ZKSKIP(1);
     },
     3},
    {"a step after ZKFLOCK",
     top_and_step,
     {3},
     [](ZKO_dBHandler& t) {
       ASSERT_TRUE(t.ZKFLOCK());
       t.ZKSKIP(1);
     },
     3},
    {"a step after ZKHDRREAD",
     top_and_step,
     {3},
     [](ZKO_dBHandler& t) {
       t.ZKHDRREAD();
       t.ZKSKIP(1);
     },
     3},
    {"SKIP after GO TOP",
     [](ZKO_dBHandler& t) { t.ZKGETREC(TOP_RECORD); },
     {2},
     [](ZKO_dBHandler& t) { t.ZKSKIP(1); },
     2},
    {"NEXT_RECORD after a read by number",
     read_first,
     {2},
     [](ZKO_dBHandler& t) { t.ZKGETREC(NEXT_RECORD); },
     2},
    {"SKIP back after a read by number",
     [](ZKO_dBHandler& t) { t.ZKGETREC(3); },
     {2},
     [](ZKO_dBHandler& t) { t.ZKSKIP(-1); },
     2},
    {"a step under a record lock",
     [](ZKO_dBHandler& t) {
       top_and_step(t);
       ASSERT_TRUE(t.ZKRLOCK());
       t.ZKSKIP(1);
     },
     {4},
     [](ZKO_dBHandler& t) { t.ZKSKIP(1); },
     4},
    {"GO TOP", top_and_step, {1}, [](ZKO_dBHandler& t) { t.ZKGETREC(TOP_RECORD); }, 1},
    {"GO BOTTOM", top_and_step, {kRows}, [](ZKO_dBHandler& t) { t.ZKGETREC(BTTM_RECORD); }, kRows},
};

TEST_F(SharedRereadsTest, EveryReadPathShowsWhatAnotherProgramCommittedBeforeIt) {
  for (bool forked : {true, false})
    for (const Protocol& p : kProtocols)
      for (const Format& f : kFormats)
        for (const Reread& c : kRereads) {
          SCOPED_TRACE(std::string(forked ? "forked writer, " : "second handle, ") + p.name + ", " +
                       (*f.file ? f.file : "no index") + ", " + c.name);
          const std::string path = write_indexed_table(f);
          auto t = open_shared(path, f, p);
          c.before(*t);
          let_other_write(forked, path, f, p, c.records, 0);
          c.after(*t);
          EXPECT_EQ(t->RECNUMBER, c.want);
          EXPECT_EQ(age(*t), other_age(c.want));
          t->ZKUNLOCK();
        }
}

// Lock, read again, change, write: the other's change of the record stays beside ours.
TEST_F(SharedRereadsTest, LockRereadWriteKeepsAnotherProgramsChange) {
  struct Case {
    const char* name;
    void (*reread)(ZKO_dBHandler&);
  };
  const Case cases[] = {{"read by number", [](ZKO_dBHandler& t) { t.ZKGETREC(t.RECNUMBER); }},
                        {"SAME_RECORD", [](ZKO_dBHandler& t) { t.ZKREFRESH(); }}};
  for (bool forked : {true, false})
    for (const Protocol& p : kProtocols)
      for (const Format& f : kFormats)
        for (const Case& c : cases) {
          SCOPED_TRACE(std::string(forked ? "forked writer, " : "second handle, ") + p.name + ", " +
                       (*f.file ? f.file : "no index") + ", " + c.name);
          const std::string path = write_indexed_table(f);
          {
            auto t = open_shared(path, f, p);
            top_and_step(*t);
            ASSERT_EQ(t->RECNUMBER, 2);
            let_other_write(forked, path, f, p, {2}, 0);
            ASSERT_TRUE(t->ZKRLOCK());
            c.reread(*t);
            t->ZKFIELDPUTN(1, "CHANGED");
            t->ZKPUTREC(2);
            t->ZKUNLOCK();
          }
          ZKO_dBHandler back(path, "", false, false);
          back.ZKGETREC(2);
          EXPECT_EQ(back.ZKFIELDGETN(1), "CHANGED   ");
          EXPECT_EQ(age(back), other_age(2));
        }
}

// The other program appends two records: the count asked for, GO BOTTOM, a SKIP past the
// old end and a walk to the end see them without a header read of the caller's own, in
// natural order and in the order of the tag (where the appended keys sort last).
TEST_F(SharedRereadsTest, CountsAndEndsSeeAnotherProgramsAppends) {
  struct Case {
    const char* name;
    bool deleted_shown;  // the SKIP's fast path, which moves by arithmetic
    int (*probe)(ZKO_dBHandler&);
    int want;
  };
  const Case cases[] = {
      {"ZKRECORDCOUNT", false, [](ZKO_dBHandler& t) { return t.ZKRECORDCOUNT(false); }, kRows + 2},
      {"ZKRECORDCOUNT exact", false, [](ZKO_dBHandler& t) { return t.ZKRECORDCOUNT(true); },
       kRows + 2},
      {"GO BOTTOM", false,
       [](ZKO_dBHandler& t) {
         t.ZKGETREC(BTTM_RECORD);
         return t.RECNUMBER;
       },
       kRows + 2},
      {"SKIP past the old end", false,
       [](ZKO_dBHandler& t) {
         t.ZKGETREC(kRows);
         t.ZKSKIP(2);
         return t.FILE_EOF ? -t.RECNUMBER : t.RECNUMBER;
       },
       kRows + 2},
      {"SKIP past the old end, deleted records shown", true,
       [](ZKO_dBHandler& t) {
         t.ZKGETREC(kRows);
         t.ZKSKIP(2);
         return t.FILE_EOF ? -t.RECNUMBER : t.RECNUMBER;
       },
       kRows + 2},
      {"a walk to the end", false,
       [](ZKO_dBHandler& t) {
         int n = 0;
         for (t.ZKGETREC(TOP_RECORD); !t.FILE_EOF; t.ZKSKIP(1)) ++n;
         return n;
       },
       kRows + 2},
  };
  for (bool forked : {true, false})
    for (const Protocol& p : kProtocols)
      for (const Format& f : kFormats)
        for (bool tag_order : {false, true})
          for (const Case& c : cases) {
            if (tag_order && !*f.file) continue;
            SCOPED_TRACE(std::string(forked ? "forked writer, " : "second handle, ") + p.name +
                         ", " + (*f.file ? f.file : "no index") +
                         (tag_order ? " in tag order, " : ", ") + c.name);
            const std::string path = write_indexed_table(f);
            auto t = open_shared(path, f, p);
            if (tag_order) t->ZKSETTAGTO(*f.tag ? f.tag : "R", false);
            t->USEDELETEDREC = c.deleted_shown;
            t->ZKGETREC(TOP_RECORD);
            ASSERT_EQ(t->ZKRECORDCOUNT(false), kRows);
            let_other_write(forked, path, f, p, {}, 2);
            EXPECT_EQ(c.probe(*t), c.want);
          }
}

// A seek through each tag format, then the reread of the record found with CURRECORD on
// a buffer that holds another record's image (as the dataset reads into its own
// buffers), after the other program appended and rewrote records: the reread stays on
// the record found and shows it as committed.
TEST_F(SharedRereadsTest, SeekThenRereadStaysOnTheRecordFound) {
  const Format tags[] = {{"r.ndx", ""}, {"r.ntx", ""}, {"r.mdx", "NAME"}, {"r.cdx", "NAME"}};
  struct Case {
    const char* name;
    std::vector<int> rewrites;
    int appends;
    int want;
  };
  const Case cases[] = {{"append and rewrite, a rewritten record", {3, 5}, 1, 5},
                        {"append and rewrite, an untouched record", {3, 5}, 1, 4},
                        {"append and rewrite, the appended record", {3, 5}, 1, kRows + 1},
                        {"append only", {}, 2, 2}};
  for (bool forked : {true, false})
    for (const Protocol& p : {kProtocols[0], kProtocols[3]})
      for (const Format& f : tags)
        for (const Case& c : cases) {
          SCOPED_TRACE(std::string(forked ? "forked writer, " : "second handle, ") + p.name + ", " +
                       f.file + ", " + c.name);
          const std::string path = write_indexed_table(f);
          ZKO_dBHandler t(path, "", true, true);
          t.ZKSETLOCKPROTOCOL(p.protocol);
          ASSERT_EQ(t.ZKINDEX(f.file, f.tag[0] ? f.tag : "R"), 0);
          ASSERT_TRUE(t.INDEXMASTER);
          ASSERT_TRUE(t.ZKFIND(name_of(1)));
          std::vector<char> other_image(t.CURRECORD, t.CURRECORD + t.RECLEN);
          let_other_write(forked, path, f, p, c.rewrites, c.appends);
          ASSERT_TRUE(t.ZKFIND(name_of(c.want)));
          ASSERT_EQ(t.RECNUMBER, c.want);
          t.CURRECORD = other_image.data();
          t.ZKGETREC(SAME_RECORD);
          const int32_t at = t.RECNUMBER;
          const std::string name = t.ZKFIELDGETN(1);
          const int shown_age = age(t);
          t.CURRECORD = t.CURRECHOLD.get();
          EXPECT_EQ(at, c.want);
          EXPECT_EQ(name, name_of(c.want) + "       ");
          const bool rewritten = c.want > kRows || std::find(c.rewrites.begin(), c.rewrites.end(),
                                                             c.want) != c.rewrites.end();
          EXPECT_EQ(shown_age, rewritten ? other_age(c.want) : first_age(c.want));
        }
}

}  // namespace
