// The index stack of the table handler and its key searches: opening lists of index
// files, routing one file by its extension, the slot limit, selecting and removing
// tags, seeks and duplicate tests over every index format, locating records by field
// values through a tag or by the scan, keys built from values, deleting an index file
// that cannot be deleted, a rebuild that fails at the disk or is killed at each of its
// file changes, and the files a build and a rebuild write read back by Perl's
// XBase::Index.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "HandlerTestSupport.h"
#include "classlib/StringList.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6System.h"
#include "tableengine/handler/Morvane6DBHandler.h"
#include "tableengine/index/Morvane6CDX.h"
#include "tableengine/index/Morvane6Index.h"
#include "tableengine/index/Morvane6MDX.h"
#include "tableengine/index/Morvane6MIX.h"
#include "tableengine/index/Morvane6NDX.h"
#include "tableengine/index/Morvane6NTX.h"

namespace {

using namespace Morvane6Globals;
using handlertest::error_of;
using handlertest::HandlerTest;
using handlertest::Row;
using handlertest::walk_forward;

enum class Kind { Ndx, Ntx, Mdx, Cdx, Memory };

struct Format {
  const char* what;
  Kind kind;
  bool conditions;            // the format keeps a tag's FOR condition
  bool equal_keys_by_record;  // equal keys stand in record order, whatever was written last
};

// Every index format a tag of the handler can live in.
const Format kFormats[] = {
    {"NDX", Kind::Ndx, false, false},     {"NTX", Kind::Ntx, true, false},
    {"MDX", Kind::Mdx, true, false},      {"CDX", Kind::Cdx, true, true},
    {"memory", Kind::Memory, true, true},
};

struct TagDef {
  std::string name;
  std::string key;
  std::string cond;
  ZKsetSortStatus order = ZKsetSortStatus::Ascending;
};

// The six-record table and SMITHERS (7, visible). By NAME: ADAMS(2, deleted) BROWN(4)
// JONES(6) MILLER(1) SMITH(5, deleted) SMITHERS(7) TAYLOR(3).
std::vector<Row> seven() {
  std::vector<Row> rows = handlertest::kSix;
  rows.push_back({"SMITHERS", 40, false});
  return rows;
}

class SearchTest : public HandlerTest {
 protected:
  // Retries after a failed write or a refused lock do not pause.
  void SetUp() override {
    Morvane6System::sys_calls().sleep = [](uint32_t) {};
  }

  // A table NAME made from SCHEMA lines ("NAME,C,10,0") and rows of field texts in
  // field order; the records numbered in DELETED are deleted.
  std::unique_ptr<ZKO_dBHandler> make(const std::string& name,
                                      const std::vector<std::string>& schema,
                                      const std::vector<std::vector<std::string>>& rows,
                                      const std::vector<int32_t>& deleted = {}) {
    const std::string path = dir_.file(name);
    Morvane6DBF::ZKCREATEDBF2(path, '3', &schema).reset();
    auto t = std::make_unique<ZKO_dBHandler>(path, "", true, true);
    for (const auto& row : rows) {
      t->ZKBLANK();
      for (size_t k = 0; k < row.size(); ++k) t->ZKFIELDPUTN(static_cast<int32_t>(k + 1), row[k]);
      t->ZKAPPEND();
    }
    for (int32_t r : deleted) {
      t->ZKGETREC(r);
      t->ZKDELETEREC();
      t->ZKPUTREC(r);
    }
    return t;
  }

  // The file a tag of format KIND is built into.
  static std::string file_for(Kind kind, const std::string& tag) {
    switch (kind) {
      case Kind::Ndx:
        return tag + ".ndx";
      case Kind::Ntx:
        return tag + ".ntx";
      case Kind::Mdx:
        return "t.mdx";
      case Kind::Cdx:
        return "t.cdx";
      case Kind::Memory:
        break;
    }
    return std::string();
  }

  // Builds TAGS in format KIND (through ZKINDEXTO, or as memory indexes) and opens them
  // all, in that order, leaving natural order on the current record.
  static void index_by(ZKO_dBHandler& t, Kind kind, const std::vector<TagDef>& tags) {
    t.ZKINDEXCLEAR();
    if (kind == Kind::Memory) {
      for (const TagDef& d : tags)
        EXPECT_TRUE(
            t.ZKMEMORYINDEXADD(d.name, d.key, d.cond, ZKsetIndexUnique::Duplicates, d.order));
      t.ZKSETTAGTO("", true);
      return;
    }
    std::string list;
    for (const TagDef& d : tags) {
      const std::string file = file_for(kind, d.name);
      // An NDX file keeps no condition (and refuses one): its tags hold every record.
      const std::string cond = kind == Kind::Ndx ? "" : d.cond;
      EXPECT_EQ(t.ZKINDEXTO(file, d.name, d.key, cond, ZKsetIndexUnique::Duplicates, d.order), 0);
      if (list.find(file) == std::string::npos) list += file + ";";
    }
    EXPECT_EQ(t.ZKINDEX(list, ""), 0);
  }

  // The records of the active tag in its order, deleted ones included.
  static std::vector<int32_t> entries(ZKO_dBHandler& t) {
    std::vector<int32_t> out;
    std::string key;
    for (int32_t r = t.ZKGETKEY(TOP_RECORD, key); r > 0 && !t.INDEXMASTER->TAGEOF;
         r = t.ZKGETKEY(NEXT_RECORD, key))
      out.push_back(r);
    return out;
  }
};

// ------------------------------------------------------------------ the index stack

TEST_F(SearchTest, IndexListsOpenTheirFiles) {
  auto t = open_table(seven());
  for (const char* name : {"a", "b", "x,y"})
    ASSERT_EQ(t->ZKINDEXTO(std::string(name) + ".ndx", "", "NAME", "", ZKsetIndexUnique::Duplicates,
                           ZKsetSortStatus::Ascending),
              0);
  struct Case {
    const char* list;
    const char* tag;
    int32_t result;
    std::vector<std::string> files;  // the files open, in slot order
    bool tag_active;
  };
  const Case cases[] = {
      // Trailing separators name nothing.
      {"a;b,", "", 0, {"a.ndx", "b.ndx"}, false},
      {" a , b ;, ", "B", 0, {"a.ndx", "b.ndx"}, true},
      // A quoted name keeps its comma.
      {"\"x,y.ndx\"", "", 0, {"x,y.ndx"}, false},
      {"a\"x,y\"", "X,Y", 0, {"a.ndx", "x,y.ndx"}, true},
      // The second a is already open: the walk stops and no tag is selected.
      {"a;a;b", "A", -1, {"a.ndx"}, false},
      {"", "A", 1, {}, false},
      {" ,; ", "", 1, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    t->ZKGETREC(4);
    EXPECT_EQ(t->ZKINDEX(c.list, c.tag), c.result);
    std::vector<std::string> open;
    for (int32_t s = 1; s <= Morvane6DBHandler::INDEXSLOTS; ++s)
      if (ZKobjIndexFile* f = t->index_slot(s)) open.push_back(f->disk_name());
    std::vector<std::string> expected;
    for (const std::string& f : c.files) expected.push_back(dir_.file(f));
    EXPECT_EQ(open, expected);
    EXPECT_EQ(t->INDEXMASTER != nullptr, c.tag_active);
    // A tag selected by the list keeps the current record.
    if (c.tag_active) {
      EXPECT_EQ(t->RECNUMBER, 4);
    }
  }
}

// An NDX file stores no FOR condition: a build that asks for one is refused before
// the open files are closed or the old file of the name is replaced.
TEST_F(SearchTest, NdxBuildWithAConditionIsRefusedBeforeAnythingIsWritten) {
  auto t = open_table(seven());
  ASSERT_EQ(t->ZKINDEXTO("old.ndx", "", "NAME", "", ZKsetIndexUnique::Duplicates,
                         ZKsetSortStatus::Ascending),
            0);
  ASSERT_EQ(t->ZKINDEX("old.ndx", "OLD"), 0);
  const std::vector<uint8_t> before = tabletest::read_all(dir_.file("old.ndx"));
  for (const char* name : {"old.ndx", "OLD.NDX", "old", "fresh.ndx"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of([&] {
                t->ZKINDEXTO(name, "", "NAME", " AGE > 50 ", ZKsetIndexUnique::Duplicates,
                             ZKsetSortStatus::Ascending);
              }),
              "Argument for FOR condition must be empty for an NDX file");
    EXPECT_EQ(tabletest::read_all(dir_.file("old.ndx")), before);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("fresh.ndx")));
    EXPECT_GT(t->ZKINDEXFILEISOPEN("old.ndx"), 0);
    ASSERT_NE(t->INDEXMASTER, nullptr);
    EXPECT_EQ(Text::UpperCase(t->INDEXMASTER->TAGNAME), "OLD");
  }
  // A condition of blanks is no condition.
  EXPECT_EQ(t->ZKINDEXTO("fresh.ndx", "", "NAME", "  ", ZKsetIndexUnique::Duplicates,
                         ZKsetSortStatus::Ascending),
            0);
  // The other formats keep theirs.
  EXPECT_EQ(t->ZKINDEXTO("old.ntx", "", "NAME", "AGE > 50", ZKsetIndexUnique::Duplicates,
                         ZKsetSortStatus::Ascending),
            0);
}

TEST_F(SearchTest, RouteChoosesTheClassByExtension) {
  auto t = open_table(seven());
  ASSERT_EQ(t->ZKINDEXTO("plain.ndx", "", "NAME", "", ZKsetIndexUnique::Duplicates,
                         ZKsetSortStatus::Ascending),
            0);
  ASSERT_EQ(t->ZKINDEXTO("UPPER.NDX", "", "NAME", "", ZKsetIndexUnique::Duplicates,
                         ZKsetSortStatus::Ascending),
            0);
  ASSERT_EQ(t->ZKINDEXTO("clip.ntx", "", "NAME", "", ZKsetIndexUnique::Duplicates,
                         ZKsetSortStatus::Ascending),
            0);
  ASSERT_EQ(t->ZKINDEXTO("t.mdx", "NAME", "NAME", "", ZKsetIndexUnique::Duplicates,
                         ZKsetSortStatus::Ascending),
            0);
  ASSERT_EQ(t->ZKINDEXTO("t.cdx", "NAME", "NAME", "", ZKsetIndexUnique::Duplicates,
                         ZKsetSortStatus::Ascending),
            0);
  // A damaged header: a key length no page can hold.
  std::vector<uint8_t> bad = tabletest::read_all(dir_.file("plain.ndx"));
  ASSERT_GE(bad.size(), 24u);
  bad[12] = 0xFF;
  bad[13] = 0x7F;
  tabletest::write_all(dir_.file("bad.ndx"), bad);
  tabletest::write_all(dir_.file("other.xyz"), bad);
  // An MDX header whose pages have no size.
  std::vector<uint8_t> bad_mdx = tabletest::read_all(dir_.file("t.mdx"));
  ASSERT_GE(bad_mdx.size(), 2048u);
  bad_mdx[22] = 0;
  bad_mdx[23] = 0;
  tabletest::write_all(dir_.file("bad.mdx"), bad_mdx);
  // Compound files cut to a size no header fits in: damaged files, not new ones.
  const std::vector<uint8_t> cdx = tabletest::read_all(dir_.file("t.cdx"));
  const std::vector<uint8_t> short_cdx(cdx.begin(), cdx.begin() + 512);
  const std::vector<uint8_t> short_mdx(bad_mdx.begin(), bad_mdx.begin() + 100);
  tabletest::write_all(dir_.file("short.cdx"), short_cdx);
  tabletest::write_all(dir_.file("short.mdx"), short_mdx);
  struct Case {
    const char* name;
    const char* opened;  // the file in slot 1, or nullptr
    const char* klass;
    const char* message;  // "%s" stands for the extended name
  };
  const Case cases[] = {
      {"plain", "plain.ndx", "NDX", "(no error)"},
      {"UPPER.NDX", "UPPER.NDX", "NDX", "(no error)"},
      {"clip.ntx", "clip.ntx", "NTX", "(no error)"},
      {"t.mdx", "t.mdx", "MDX", "(no error)"},
      {"t.cdx", "t.cdx", "CDX", "(no error)"},
      {"missing", nullptr, "", "File %s could not be found"},
      // A file that is there, of an extension no format reads, is not missing.
      {"other.xyz", nullptr, "", "Index file %s is of a kind that cannot be read"},
      {"none.xyz", nullptr, "", "File %s could not be found"},
      // The single tag of an NDX file is named in the message, after the file.
      {"bad", nullptr, "", "Index file %s->bad is corrupted"},
      {"bad.mdx", nullptr, "", "Index file %s is corrupted"},
      {"short.cdx", nullptr, "", "Index file %s is corrupted"},
      {"short.mdx", nullptr, "", "Index file %s is corrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t->ZKINDEXCLEAR();
    const std::string full = t->ZKINDEXFILEEXTEND(c.name);
    std::string message = c.message;
    if (size_t at = message.find("%s"); at != std::string::npos) message.replace(at, 2, full);
    EXPECT_EQ(error_of([&] { EXPECT_EQ(t->ZKINDEXROUTE(c.name), 0); }), message);
    ZKobjIndexFile* f = t->index_slot(1);
    if (!c.opened) {
      // No slot is taken: the next file goes to slot 1.
      EXPECT_EQ(f, nullptr);
      EXPECT_EQ(t->ZKINDEXROUTE("plain"), 0);
      EXPECT_NE(t->index_slot(1), nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->disk_name(), dir_.file(c.opened));
    const std::string klass = dynamic_cast<ZKobjNDXFile*>(f)   ? "NDX"
                              : dynamic_cast<ZKobjNTXFile*>(f) ? "NTX"
                              : dynamic_cast<ZKobjMDXFile*>(f) ? "MDX"
                              : dynamic_cast<ZKobjCDXFile*>(f) ? "CDX"
                                                               : "?";
    EXPECT_EQ(klass, c.klass);
    EXPECT_EQ(f->DFLOCKSTYLE, t->DFLOCKSTYLE);
    // Open already, or no name: nothing happens.
    EXPECT_EQ(t->ZKINDEXROUTE(c.name), -1);
    EXPECT_EQ(t->ZKINDEXROUTE("  "), -1);
    EXPECT_EQ(t->index_slot(2), nullptr);
  }
  // The refused files keep their bytes.
  EXPECT_EQ(tabletest::read_all(dir_.file("short.cdx")), short_cdx);
  EXPECT_EQ(tabletest::read_all(dir_.file("short.mdx")), short_mdx);
}

TEST_F(SearchTest, SixtyFourthFileIsRefusedAndTheOthersKeptCurrent) {
  auto t = open_table(seven());
  // Long names: the list of all 63 runs far past 260 characters.
  std::string list;
  for (int n = 1; n <= Morvane6DBHandler::INDEXSLOTS; ++n) {
    const std::string file = "index_file_number_" + std::to_string(n) + ".ndx";
    ASSERT_EQ(t->ZKINDEXTO(file, "", "NAME", "", ZKsetIndexUnique::Duplicates,
                           ZKsetSortStatus::Ascending),
              0);
    list += file + ";";
  }
  ASSERT_GT(list.size(), 1300u);
  ASSERT_EQ(t->ZKINDEXTO("extra.ndx", "", "NAME", "", ZKsetIndexUnique::Duplicates,
                         ZKsetSortStatus::Ascending),
            0);
  ASSERT_EQ(t->ZKINDEX(list, "INDEX_FILE_NUMBER_63"), 0);
  for (int32_t s = 1; s <= Morvane6DBHandler::INDEXSLOTS; ++s) ASSERT_NE(t->index_slot(s), nullptr);
  // The tag name is longer than 15 characters and kept whole.
  EXPECT_EQ(t->PRIMARYTAGNAME, "INDEX_FILE_NUMBER_63");
  const auto extra_before = tabletest::read_all(dir_.file("extra.ndx"));
  EXPECT_EQ(error_of([&] { t->ZKINDEXROUTE("extra"); }),
            "Index file " + dir_.file("extra.ndx") + " not opened: 63 index files are open");
  EXPECT_EQ(error_of([&] {
              t->ZKMEMORYINDEXADD("mem", "NAME", "", ZKsetIndexUnique::Duplicates,
                                  ZKsetSortStatus::Ascending);
            }),
            "Index file MEM not opened: 63 index files are open");
  EXPECT_EQ(t->ZKINDEXFILEISOPEN("extra"), 0);
  EXPECT_EQ(t->PRIMARYTAGNAME, "INDEX_FILE_NUMBER_63");
  // A record appended and one rewritten reach all 63 files, and not the refused one.
  t->ZKBLANK();
  t->ZKFIELDPUTN(1, "NEWCOMER");
  ASSERT_EQ(t->ZKAPPEND(), 8);
  t->ZKGETREC(4);
  t->ZKFIELDPUTN(1, "BRAUN");
  t->ZKPUTREC(4);
  for (int n = 1; n <= Morvane6DBHandler::INDEXSLOTS; ++n) {
    const std::string tag = "index_file_number_" + std::to_string(n);
    SCOPED_TRACE(tag);
    EXPECT_EQ(t->ZKHUNTDUPLICATE(tag, "NEWCOMER"), 8);
    EXPECT_EQ(t->ZKHUNTDUPLICATE(tag, "BRAUN"), 4);
    EXPECT_EQ(t->ZKHUNTDUPLICATE(tag, "BROWN"), 0);
  }
  EXPECT_EQ(tabletest::read_all(dir_.file("extra.ndx")), extra_before);
  // Once a slot is free the same file opens.
  EXPECT_EQ(t->ZKINDEXFILEREMOVE("index_file_number_5"), 0);
  EXPECT_EQ(t->ZKINDEXROUTE("extra"), 0);
  EXPECT_EQ(t->ZKINDEXFILEISOPEN("extra"), 5);
}

TEST_F(SearchTest, KillDeletesOrEmptiesTheFile) {
  auto t = open_table(seven());
  auto build = [&](const char* name) {
    ASSERT_EQ(t->ZKINDEXTO(name, "", "NAME", "", ZKsetIndexUnique::Duplicates,
                           ZKsetSortStatus::Ascending),
              0);
  };
  struct Case {
    const char* what;
    bool open;
    bool unlink_fails;
    bool truncate_fails;
    int32_t result;
    int64_t size_after;  // -1: gone
  };
  const Case cases[] = {
      {"closed", false, false, false, 0, -1},
      {"open and active", true, false, false, 0, -1},
      {"undeletable", true, true, false, 0, 0},
      {"undeletable, not truncatable", false, true, true, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build("k.ndx");
    const std::string path = dir_.file("k.ndx");
    const int64_t size = static_cast<int64_t>(tabletest::read_all(path).size());
    ASSERT_GT(size, 0);
    if (c.open) {
      ASSERT_EQ(t->ZKINDEX("k", "K"), 0);
      t->ZKGETREC(4);
    }
    auto& calls = Morvane6System::sys_calls();
    if (c.unlink_fails)
      calls.unlink = [](const char*) {
        errno = EACCES;
        return -1;
      };
    if (c.truncate_fails)
      calls.ftruncate = [](int, off_t) {
        errno = EIO;
        return -1;
      };
    EXPECT_EQ(t->ZKINDEXFILEKILL(path), c.result);
    Morvane6System::reset_sys_calls();
    EXPECT_EQ(t->ZKINDEXFILEISOPEN(path), 0);
    EXPECT_EQ(t->INDEXMASTER, nullptr);
    if (c.open) {
      EXPECT_EQ(t->RECNUMBER, 4);
    }
    const bool exists = Morvane6System::file_exists(path);
    EXPECT_EQ(exists, c.size_after >= 0);
    if (c.size_after == 0) {
      EXPECT_EQ(tabletest::read_all(path).size(), 0u);
    }
    if (c.size_after > 0) {
      EXPECT_EQ(static_cast<int64_t>(tabletest::read_all(path).size()), size);
    }
  }
  EXPECT_EQ(t->ZKINDEXFILEKILL(""), 1);
  EXPECT_EQ(t->ZKINDEXFILEKILL(dir_.file("never.ndx")), 1);
}

// ------------------------------------------------------------------ tags

TEST_F(SearchTest, SetTagInEachFormat) {
  for (const Format& fmt : kFormats) {
    SCOPED_TRACE(fmt.what);
    auto t = open_table(seven());
    index_by(*t, fmt.kind, {{"NAME", "NAME", ""}, {"OLD", "NAME", "AGE > 50"}});
    struct Case {
      const char* name;
      int32_t from;             // the current record before
      const char* message;      // "(no error)" or the error
      int32_t record;           // the current record after
      const char* active_name;  // the active tag after (empty: natural order)
    };
    // OLD holds JONES(6) SMITH(5) TAYLOR(3).
    const Case cases[] = {
        {"name", 4, "(no error)", 4, "NAME"},
        {"  Old ", 6, "(no error)", 6, "OLD"},
        // A record the FOR condition excludes: the tag's first record (an NDX file
        // keeps no condition: every record is in it).
        {"OLD", 1, "(no error)", fmt.conditions ? 6 : 1, "OLD"},
        {"   ", 4, "Cannot find index tag    ", 4, "OLD"},
        {"NOSUCH", 4, "Cannot find index tag NOSUCH", 4, "OLD"},
        {"", 1, "(no error)", 1, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      t->ZKGETREC(c.from);
      EXPECT_EQ(error_of([&] { t->ZKSETTAGTO(c.name, true); }), c.message);
      EXPECT_EQ(t->RECNUMBER, c.record);
      const std::string active = t->INDEXMASTER ? t->INDEXMASTER->TAGNAME : "";
      EXPECT_EQ(Text::UpperCase(active), c.active_name);
      EXPECT_EQ(t->CACHEREAD, t->INDEXMASTER == nullptr);
    }
    // Natural order leaves the name of the tag last selected.
    EXPECT_EQ(t->PRIMARYTAGNAME, "OLD");
    // Without SAMEREC the tag's top.
    t->ZKGETREC(1);
    EXPECT_GT(t->ZKSETTAGTO("name", false), 0);
    EXPECT_EQ(t->RECNUMBER, 2);
    // By number: tag 2 is OLD, tag 3 none (natural order).
    EXPECT_EQ(Text::UpperCase(t->ZKINDEXPOINTER(2)->TAGNAME), "OLD");
    EXPECT_EQ(t->ZKINDEXPOINTER(3), nullptr);
    EXPECT_EQ(t->ZKINDEXPOINTER(0), nullptr);
    t->ZKGETREC(3);
    EXPECT_GT(t->ZKINDEXORDER(2), 0);
    EXPECT_EQ(t->RECNUMBER, 3);
    EXPECT_EQ(t->ZKINDEXORDER(3), 0);
    EXPECT_EQ(t->INDEXMASTER, nullptr);
    EXPECT_EQ(t->RECNUMBER, 3);
    t->ZKINDEXCLEAR();
    EXPECT_EQ(t->PRIMARYTAGNAME, "");
  }
}

TEST_F(SearchTest, FindInEachFormat) {
  struct Case {
    const char* key;
    bool exact;
    bool near;
    bool show_deleted;
    bool found;
    int32_t record;
    bool eof;
  };
  // By NAME: ADAMS(2*) BROWN(4) JONES(6) MILLER(1) SMITH(5*) SMITHERS(7) TAYLOR(3); the
  // bottom of the order is TAYLOR(3).
  const Case cases[] = {
      {"JON", false, false, true, true, 6, false},
      {"JON", true, false, true, false, 3, true},
      {"JONES", true, false, true, true, 6, false},
      // A miss: the next key with ZKVFINDNEAR, else the bottom with FILE_EOF.
      {"KING", false, true, true, false, 1, false},
      {"KING", false, false, true, false, 3, true},
      {"ZULU", false, true, true, false, 3, true},
      {"ADAMS", false, false, true, true, 2, false},
      // A matching key of a hidden record is passed; found only when the next visible
      // key still matches.
      {"ADAMS", false, false, false, false, 3, true},
      {"ADAMS", false, true, false, false, 4, false},
      {"SMITH", false, false, false, true, 7, false},
      {"SMITH", true, false, false, false, 3, true},
  };
  for (const Format& fmt : kFormats) {
    SCOPED_TRACE(fmt.what);
    auto t = open_table(seven());
    index_by(*t, fmt.kind, {{"NAME", "NAME", ""}});
    ASSERT_GT(t->ZKSETTAGTO("NAME", false), 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.key) + (c.exact ? " exact" : "") + (c.near ? " near" : "") +
                   (c.show_deleted ? "" : " hidden"));
      t->ZKVEXACTMATCH = c.exact;
      t->ZKVFINDNEAR = c.near;
      t->USEDELETEDREC = c.show_deleted;
      t->ZKGETREC(1);
      EXPECT_EQ(t->ZKFIND(c.key), c.found);
      EXPECT_EQ(t->ZKVFOUND, c.found);
      EXPECT_EQ(t->RECNUMBER, c.record);
      EXPECT_EQ(t->FILE_EOF, c.eof);
    }
    // Without an active tag: the bottom of natural order.
    t->ZKVEXACTMATCH = false;
    t->ZKVFINDNEAR = false;
    t->USEDELETEDREC = true;
    t->ZKSETTAGTO("", true);
    EXPECT_FALSE(t->ZKFIND("JONES"));
    EXPECT_EQ(t->RECNUMBER, 7);
    EXPECT_TRUE(t->FILE_EOF);
  }
}

// A seek whose key lands on hidden records with none visible after them is a miss like
// any other: at the bottom of the order with FILE_EOF, not on the hidden record.
TEST_F(SearchTest, MissOverHiddenRecordsToTheEndEndsAtTheBottomInEachFormat) {
  for (const Format& fmt : kFormats) {
    SCOPED_TRACE(fmt.what);
    // By NAME: ALPHA(2) BETA(1) YORK(4, deleted) ZULU(3, deleted).
    auto t =
        open_table({{"BETA", 1, false}, {"ALPHA", 2, false}, {"ZULU", 3, true}, {"YORK", 4, true}});
    index_by(*t, fmt.kind, {{"NAME", "NAME", ""}});
    ASSERT_GT(t->ZKSETTAGTO("NAME", false), 0);
    t->USEDELETEDREC = false;
    for (bool near : {false, true}) {
      for (const char* key : {"X", "YORK", "Z"}) {
        SCOPED_TRACE(std::string(key) + (near ? " near" : ""));
        t->ZKVFINDNEAR = near;
        t->ZKGETREC(2);
        EXPECT_FALSE(t->ZKFIND(key));
        EXPECT_EQ(t->RECNUMBER, 1);
        EXPECT_TRUE(t->FILE_EOF);
      }
    }
  }
}

// A number tag is searched by the number a text gives, in every format (NTX keys are
// the number's text in the field's width); a date tag by the day of a date's text, and
// by the beginning of that text where a prefix may match. Numbers and dates match
// whole: 2 is no beginning of 2.5, nor a day of the next one.
TEST_F(SearchTest, FindNumbersAndDatesByTheirTextInEachFormat) {
  struct Case {
    const char* tag;
    const char* key;
    bool exact;
    int32_t record;  // 0: not found
  };
  const Case cases[] = {
      {"QTY", "7", false, 4},
      {"QTY", "7", true, 4},
      {"QTY", "00007.0", true, 4},
      {"QTY", " 7 ", false, 4},
      {"QTY", "7.00", false, 4},
      {"QTY", "-3", true, 5},
      {"QTY", "12.5", true, 1},
      {"QTY", "2.5", true, 6},
      // Near misses: the digits of a number begin no other number.
      {"QTY", "8", false, 0},
      {"QTY", "1", false, 0},
      {"QTY", "2", false, 0},
      {"QTY", "-4", false, 0},
      {"DAY", "20000229", true, 2},
      {"DAY", "20000229", false, 2},
      {"DAY", "20000303", true, 3},
      {"DAY", "19991231", false, 6},
      // Near misses: the day before a stored day, and an even day whose next day is
      // stored.
      {"DAY", "20000228", false, 0},
      {"DAY", "20000302", false, 0},
      // Beginnings of a date's text: the first date of the month or year.
      {"DAY", "200002", false, 2},
      {"DAY", "2000", false, 2},
      {"DAY", "199912", false, 6},
      {"DAY", "2000030", false, 3},
      {"DAY", "200002", true, 0},
      {"DAY", "200004", false, 0},
      {"DAY", "1998", false, 0},
  };
  for (const Format& fmt : kFormats) {
    SCOPED_TRACE(fmt.what);
    // By QTY: -3(5) 2.5(6) 7(4) 12.5(1) 20(2) 31(3); by DAY: 19991231(6) 20000229(2)
    // 20000303(3) 20000310(4) 20010101(1), record 5 empty.
    auto t = make("days.dbf", {"NAME,C,10,0", "QTY,N,6,1", "DAY,D,8,0"},
                  {{"A", "12.5", "20010101"},
                   {"B", "20", "20000229"},
                   {"C", "31", "20000303"},
                   {"D", "7", "20000310"},
                   {"E", "-3", ""},
                   {"F", "2.5", "19991231"}});
    index_by(*t, fmt.kind, {{"QTY", "QTY", ""}, {"DAY", "DAY", ""}});
    t->ZKVFINDNEAR = false;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.tag) + " " + c.key + (c.exact ? " exact" : ""));
      ASSERT_GT(t->ZKSETTAGTO(c.tag, false), 0);
      t->ZKVEXACTMATCH = c.exact;
      EXPECT_EQ(t->ZKFIND(c.key), c.record > 0);
      if (c.record > 0) {
        EXPECT_EQ(t->RECNUMBER, c.record);
      } else {
        EXPECT_TRUE(t->FILE_EOF);
      }
    }
  }
}

TEST_F(SearchTest, HuntDuplicateInEachFormat) {
  for (const Format& fmt : kFormats) {
    SCOPED_TRACE(fmt.what);
    auto t = open_table(seven());
    index_by(*t, fmt.kind, {{"NAME", "NAME", ""}});
    t->ZKVEXACTMATCH = false;
    struct Case {
      const char* tag;
      const char* key;
      int32_t result;
    };
    const Case cases[] = {
        {"NAME", "JONES", 6},
        {"name", "SMITHERS", 7},
        // The whole key must match, not its beginning.
        {"NAME", "SMI", 0},
        {"NAME", "KING", 0},
        {"NOSUCH", "JONES", -1},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.tag) + " " + c.key);
      EXPECT_EQ(t->ZKHUNTDUPLICATE(c.tag, c.key), c.result);
      // The exact-match setting is the caller's again.
      EXPECT_FALSE(t->ZKVEXACTMATCH);
    }
  }
}

// Text keys that hold bytes below the blank: control bytes, tabs and zero bytes, which
// tables of other programs hold as ordinary text. A tag orders its keys by their bytes
// padded with blanks to the field's width ("82", 5, "x" before "82"; a zero byte before
// all else), and every search compares in that order: an exact search finds the key
// itself, a partial one the first key in the tag's order that begins with the search
// text, the empty search text the blank key. So after a build, and after every record
// was rewritten with another's key and more were appended, in every format and in
// descending tags too (an NDX file has none). The keys are many, so that the tags have
// several leaves and interior pages whose separators hold such bytes.
TEST_F(SearchTest, KeysWithBytesBelowTheBlankInEachFormat) {
  using namespace std::string_literals;
  constexpr size_t kWidth = 10;
  std::vector<std::string> names = {"82",  "82\x05x", "AB2", "AB2\tZ", "\0reak"s, "A\0B"s,
                                    "A B", "A",       "",    "\0"s,    "\t",      "AB"};
  const std::string stems[] = {"\0z"s, "\x05z", "\tz", "z\0"s, "z\x05", "z\t", "z ", "z"};
  for (int k = 0; k < 400; ++k) names.push_back(stems[k % 8] + std::to_string(1000 + k).substr(1));
  const auto padded = [&](std::string s) {
    s.resize(kWidth, ' ');
    return s;
  };
  // HELD[k] is the name of record k + 1: its records in the order of padded names, and
  // the record of each name.
  struct Expect {
    std::vector<int32_t> order;
    std::map<std::string, int32_t> record;
  };
  const auto expect_of = [&](const std::vector<std::string>& held, bool descending) {
    std::vector<std::pair<std::string, int32_t>> sorted;
    Expect e;
    for (size_t k = 0; k < held.size(); ++k) {
      sorted.emplace_back(padded(held[k]), static_cast<int32_t>(k + 1));
      e.record[held[k]] = static_cast<int32_t>(k + 1);
    }
    std::sort(sorted.begin(), sorted.end());
    if (descending) std::reverse(sorted.begin(), sorted.end());
    for (const auto& [key, rec] : sorted) e.order.push_back(rec);
    return e;
  };
  // The record a search finds (0: none): the first in the tag's order whose padded name
  // is the padded key (exact, and the empty key, which stands for the blank key) or
  // begins with the key (partial).
  const auto oracle = [&](const std::vector<std::string>& held, const Expect& e,
                          const std::string& key, bool exact) -> int32_t {
    for (int32_t rec : e.order) {
      const std::string name = padded(held[static_cast<size_t>(rec - 1)]);
      if (exact || key.empty() ? key.size() <= kWidth && name == padded(key)
                               : name.rfind(key, 0) == 0)
        return rec;
    }
    return 0;
  };
  // Neighbours that were missed, with the name each search must find in the ascending
  // tag as built (nullopt: a miss).
  struct Case {
    std::string key;
    bool exact;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"82", true, "82"},
      {"82", false, "82\x05x"},
      {"82\x05x", true, "82\x05x"},
      {"82\x05", false, "82\x05x"},
      {"82\x05", true, std::nullopt},
      {"AB2", true, "AB2"},
      {"AB2", false, "AB2\tZ"},
      {"AB2\t", false, "AB2\tZ"},
      {"AB", false, "AB"},
      {"\0reak"s, true, "\0reak"s},
      {"\0"s, true, "\0"s},
      {"\0"s, false, "\0"s},
      {"A\0B"s, true, "A\0B"s},
      {"A\0"s, false, "A\0B"s},
      {"A", true, "A"},
      {"A", false, "A\0B"s},
      {"A ", true, "A"},
      {"A B", true, "A B"},
      {"\t", true, "\t"},
      {std::string(kWidth, ' '), true, ""},
  };
  // Every name exact and partial, cut by its last byte, and with a byte below the blank
  // added.
  const auto probes = [&](const std::vector<std::string>& held) {
    std::vector<std::pair<std::string, bool>> out;
    for (const std::string& n : held) {
      for (bool exact : {true, false}) {
        out.emplace_back(n, exact);
        if (n.size() > 1) out.emplace_back(n.substr(0, n.size() - 1), exact);
        if (n.size() < kWidth) out.emplace_back(n + "\x01", exact);
      }
    }
    return out;
  };
  const auto check = [&](ZKO_dBHandler& t, const std::vector<std::string>& held, bool built,
                         bool with_descending) {
    for (bool descending : {false, true}) {
      if (descending && !with_descending) break;
      SCOPED_TRACE(descending ? "descending" : "ascending");
      ASSERT_GT(t.ZKSETTAGTO(descending ? "DOWN" : "UP", false), 0);
      const Expect e = expect_of(held, descending);
      EXPECT_EQ(entries(t), e.order);
      t.ZKVFINDNEAR = false;
      for (const Case& c : cases) {
        if (!built) break;
        SCOPED_TRACE(::testing::PrintToString(c.key) + (c.exact ? " exact" : " partial"));
        // The names are those of the ascending tag; the descending one finds by the oracle.
        const int32_t rec =
            descending ? oracle(held, e, c.key, c.exact) : (c.found ? e.record.at(*c.found) : 0);
        if (!descending) {
          ASSERT_EQ(oracle(held, e, c.key, c.exact), rec);
        }
        t.ZKVEXACTMATCH = c.exact;
        EXPECT_EQ(t.ZKFIND(c.key), rec > 0);
        if (rec > 0) {
          EXPECT_EQ(t.RECNUMBER, rec);
        } else {
          EXPECT_TRUE(t.FILE_EOF);
        }
      }
      int misses = 0;
      for (const auto& [key, exact] : probes(held)) {
        const int32_t rec = oracle(held, e, key, exact);
        t.ZKVEXACTMATCH = exact;
        const bool found = t.ZKFIND(key);
        if (found != (rec > 0) || (rec > 0 && t.RECNUMBER != rec)) {
          if (++misses <= 5)
            ADD_FAILURE() << ::testing::PrintToString(key) << (exact ? " exact" : " partial")
                          << ": found " << found << " record " << t.RECNUMBER << ", wanted " << rec;
        }
      }
      EXPECT_EQ(misses, 0);
    }
  };
  for (const Format& fmt : kFormats) {
    SCOPED_TRACE(fmt.what);
    std::vector<std::vector<std::string>> rows;
    for (const std::string& n : names) rows.push_back({n});
    auto t = make("bytes.dbf", {"NAME,C,10,0"}, rows);
    index_by(*t, fmt.kind, {{"UP", "NAME", ""}, {"DOWN", "NAME", "", ZKsetSortStatus::Descending}});
    {
      SCOPED_TRACE("built");
      check(*t, names, true, fmt.kind != Kind::Ndx);
    }
    // Every record takes another's key; then more keys of the same kinds come.
    std::vector<std::string> held(names.size());
    for (size_t k = 0; k < names.size(); ++k) {
      held[k] = names[(k * 7 + 3) % names.size()];
      t->ZKGETREC(static_cast<int32_t>(k + 1));
      t->ZKFIELDPUTN(1, held[k]);
      t->ZKPUTREC(static_cast<int32_t>(k + 1));
    }
    for (const std::string& n : {"82\x01"s, "82\x05"s, "A\0\0"s, "AB2\t"s, "\0\0"s, "y\x1F"s}) {
      t->ZKBLANK();
      t->ZKFIELDPUTN(1, n);
      ASSERT_EQ(t->ZKAPPEND(), static_cast<int32_t>(held.size() + 1));
      held.push_back(n);
    }
    SCOPED_TRACE("rewritten");
    check(*t, held, false, fmt.kind != Kind::Ndx);
  }
}

// Every seek lands where the tag's own order says: on the first key that matches in
// that order (a partial key's first key beginning with it, the first of equal keys), or
// on a miss on the first key that follows the search key there, or off the end when
// none does; ascending and descending, in every format. The empty search key stands for
// the blank key, which keys of bytes below the blank precede. So a SEEK and a walk on
// while the key matches see every matching record.
TEST_F(SearchTest, SeeksLandOnTheFirstMatchInTheTagsOrderInEachFormatAndDirection) {
  using namespace std::string_literals;
  constexpr size_t kWidth = 4;
  const std::vector<std::string> names = {"AB1", "AB3",  "AA", "AB2", "AC",
                                          "AB2", "\x05", "",   "B",   "\0"s};
  const auto padded = [&](std::string s) {
    s.resize(kWidth, ' ');
    return s;
  };
  struct Case {
    std::string key;
    bool exact;
    bool found;
    // The name landed on, ascending and descending (nullopt: the end).
    std::optional<std::string> up, down;
  };
  const std::optional<std::string> end;
  const Case cases[] = {
      // Ascending: \0 \5 blank AA AB1 AB2 AB2 AB3 AC B; descending the other way round.
      {"AB", false, true, "AB1", "AB3"},
      {"AB2", true, true, "AB2", "AB2"},
      {"AB2", false, true, "AB2", "AB2"},
      {"AB15", false, false, "AB2", "AB1"},
      {"AB", true, false, "AB1", "AA"},
      {"Z", false, false, end, "B"},
      {"0", false, false, "AA", ""},
      {"\x01", false, false, "\x05", "\0"s},
      {"\x05", false, true, "\x05", "\x05"},
      {"\x05", true, true, "\x05", "\x05"},
      {"", false, true, "", ""},
      {"", true, true, "", ""},
      {" ", false, true, "", ""},
      {"\0"s, true, true, "\0"s, "\0"s},
  };
  std::vector<std::vector<std::string>> rows;
  for (const std::string& n : names) rows.push_back({n});
  for (const Format& fmt : kFormats) {
    SCOPED_TRACE(fmt.what);
    auto t = make("land.dbf", {"NAME,C,4,0"}, rows);
    index_by(*t, fmt.kind, {{"UP", "NAME", ""}, {"DOWN", "NAME", "", ZKsetSortStatus::Descending}});
    for (bool descending : {false, true}) {
      if (descending && fmt.kind == Kind::Ndx) break;
      SCOPED_TRACE(descending ? "descending" : "ascending");
      ASSERT_GT(t->ZKSETTAGTO(descending ? "DOWN" : "UP", false), 0);
      const std::vector<int32_t> order = entries(*t);
      ASSERT_EQ(order.size(), names.size());
      const auto first_named = [&](const std::string& name) {
        for (int32_t r : order)
          if (padded(names[static_cast<size_t>(r - 1)]) == padded(name)) return r;
        return 0;
      };
      for (const Case& c : cases) {
        const std::optional<std::string>& lands = descending ? c.down : c.up;
        for (bool soft : {false, true}) {
          SCOPED_TRACE(::testing::PrintToString(c.key) + (c.exact ? " exact" : " partial") +
                       (soft ? " softseek" : ""));
          t->ZKVEXACTMATCH = c.exact;
          t->ZKVFINDNEAR = soft;
          t->ZKGETREC(TOP_RECORD);
          EXPECT_EQ(t->ZKFIND(c.key), c.found);
          if (lands && (c.found || soft)) {
            EXPECT_EQ(t->RECNUMBER, first_named(*lands));
            EXPECT_FALSE(t->FILE_EOF);
          } else {
            EXPECT_TRUE(t->FILE_EOF);
          }
        }
      }
      // SEEK "AB" and on while the key begins so: every AB key.
      t->ZKVEXACTMATCH = false;
      t->ZKVFINDNEAR = false;
      int seen = 0;
      for (bool found = t->ZKFIND("AB");
           found && !t->FILE_EOF && t->ZKSTRINGGET("NAME").rfind("AB", 0) == 0; t->ZKSKIP(1))
        ++seen;
      EXPECT_EQ(seen, 4);
    }
    t->ZKVEXACTMATCH = false;
    t->ZKVFINDNEAR = false;
    t.reset();
    std::remove(dir_.file("land.dbf").c_str());
    std::remove(dir_.file("t.cdx").c_str());
    std::remove(dir_.file("t.mdx").c_str());
  }
}

TEST_F(SearchTest, TagRemoval) {
  for (Kind kind : {Kind::Mdx, Kind::Cdx}) {
    const std::string file = file_for(kind, "");
    SCOPED_TRACE(file);
    auto t = open_table(seven());
    index_by(*t, kind, {{"NAME", "NAME", ""}, {"AGE", "AGE", ""}});
    ASSERT_EQ(t->ZKINDEXTO("solo.ndx", "", "NAME", "", ZKsetIndexUnique::Duplicates,
                           ZKsetSortStatus::Ascending),
              0);
    ASSERT_EQ(t->ZKINDEX(file + ";solo", "NAME"), 0);
    t->ZKGETREC(4);
    // The active tag: natural order first, on the same record.
    EXPECT_EQ(t->ZKINDEXTAGREMOVE("", " name "), 0);
    EXPECT_EQ(t->INDEXMASTER, nullptr);
    EXPECT_EQ(t->RECNUMBER, 4);
    EXPECT_EQ(t->index_slot(1)->TAGCOUNT(), 1);
    EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(t->ZKINDEXTAGREMOVE(file, "NAME"), 1);
    EXPECT_EQ(t->ZKINDEXTAGREMOVE(file, "  "), 1);
    // An NDX file keeps its one tag.
    EXPECT_EQ(t->ZKINDEXTAGREMOVE("", "SOLO"), -1);
    EXPECT_NE(t->ZKINDEXFILEISOPEN("solo"), 0);
    // The file's last tag: the file is closed.
    EXPECT_GT(t->ZKSETTAGTO("AGE", true), 0);
    EXPECT_EQ(t->ZKINDEXTAGREMOVE("", "AGE"), 0);
    EXPECT_EQ(t->ZKINDEXFILEISOPEN(file), 0);
    EXPECT_EQ(t->INDEXMASTER, nullptr);
    EXPECT_EQ(t->index_slot(1), nullptr);
    EXPECT_NE(t->index_slot(2), nullptr);
  }
}

// ------------------------------------------------------------------ locate

// A locate of one value in NAME and the record it gives (0: none).
struct NameLocate {
  const char* value;
  bool insensitive;
  bool partial;
  int32_t after;
  int32_t record;
};

class LocateTest : public SearchTest {
 protected:
  static void expect_locates(ZKO_dBHandler& t, const std::vector<NameLocate>& cases) {
    for (const NameLocate& c : cases) {
      SCOPED_TRACE(std::string(c.value) + " after " + std::to_string(c.after));
      EXPECT_EQ(t.ZKLOCATERECORD("NAME", {c.value}, c.insensitive, c.partial, c.after),
                c.record > 0);
      if (c.record > 0) {
        EXPECT_EQ(t.RECNUMBER, c.record);
      }
    }
  }
  // 1 MILLER PARIS A 30, 2 SMITH ROME A 30, 3 BROWN OSLO B 60, 4 SMITH LIMA B 60,
  // 5 JONES ROME A 70.
  std::unique_ptr<ZKO_dBHandler> people() {
    return make("people.dbf", {"NAME,C,10,0", "CITY,C,10,0", "K,C,1,0", "AGE,N,3,0"},
                {{"MILLER", "PARIS", "A", "30"},
                 {"SMITH", "ROME", "A", "30"},
                 {"BROWN", "OSLO", "B", "60"},
                 {"SMITH", "LIMA", "B", "60"},
                 {"JONES", "ROME", "A", "70"}});
  }
};

TEST_F(LocateTest, TagChoiceGivesTheScansAnswer) {
  struct Case {
    const char* what;
    std::vector<TagDef> tags;
    const char* active;  // the active tag during the locate, "" for none
    const char* fields;
    std::vector<Variant> values;
    bool insensitive, partial;
    int32_t after;
    int32_t record;  // 0: not found
  };
  const std::vector<TagDef> three = {
      {"CITY", "CITY", ""}, {"OLD", "NAME", "AGE > 50"}, {"NAMECITY", "NAME+CITY", ""}};
  const std::vector<TagDef> by_name = {{"NAME", "NAME", ""}};
  const Case cases[] = {
      // The NAME+CITY tag begins with the wanted field; the CITY tag and the
      // conditional one do not count. SMITH is found whatever his city.
      {"NAME+CITY chosen", three, "", "NAME", {"SMITH"}, false, false, 0, 2},
      {"NAME+CITY chosen, CITY active", three, "CITY", "NAME", {"SMITH"}, false, false, 0, 2},
      {"NAME+CITY chosen, after 2", three, "", "NAME", {"SMITH"}, false, false, 2, 4},
      {"NAME+CITY chosen, after 4", three, "", "NAME", {"SMITH"}, false, false, 4, 0},
      {"conditional active", three, "OLD", "NAME", {"SMITH"}, false, false, 0, 2},
      {"two fields", three, "", "NAME;CITY", {"SMITH", "LIMA"}, false, false, 0, 4},
      // Letter case under the NAME tag.
      {"brown", by_name, "", "NAME", {"brown"}, true, false, 0, 3},
      {"brown, case kept", by_name, "", "NAME", {"brown"}, false, false, 0, 0},
      {"brown, tag active", by_name, "NAME", "NAME", {"Brown"}, true, false, 0, 3},
      // A partial value prefixes the keys it begins.
      {"SM partial", by_name, "", "NAME", {"SM"}, false, true, 0, 2},
      {"sm partial", by_name, "NAME", "NAME", {"sm"}, true, true, 2, 4},
      {"SM whole", by_name, "", "NAME", {"SM"}, false, false, 0, 0},
      // A one-letter second field is compared too.
      {"one-letter field", by_name, "", "NAME;K", {"SMITH", "B"}, false, false, 0, 4},
      {"one-letter field, blanks", by_name, "", " NAME ; K ", {"SMITH", "B"}, false, false, 0, 4},
      {"absent", by_name, "NAME", "NAME", {"KING"}, true, true, 0, 0},
  };
  for (const Format& fmt : kFormats) {
    SCOPED_TRACE(fmt.what);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto t = people();
      index_by(*t, fmt.kind, c.tags);
      if (*c.active) t->ZKSETTAGTO(c.active, true);
      ZKobjIndexTag* const active = t->INDEXMASTER;
      t->ZKGETREC(5);
      const bool found = t->ZKLOCATERECORD(c.fields, c.values, c.insensitive, c.partial, c.after);
      EXPECT_EQ(found, c.record > 0);
      if (c.record > 0) {
        EXPECT_EQ(t->RECNUMBER, c.record);
      }
      // The order is the caller's again, synchronised on the record found.
      EXPECT_EQ(t->INDEXMASTER, active);
      if (found && active && !t->RESYNCINDEX) {
        const int32_t here = t->RECNUMBER;
        t->ZKGETREC(NEXT_RECORD);
        t->ZKGETREC(PREV_RECORD);
        EXPECT_EQ(t->RECNUMBER, here);
      }
    }
  }
}

TEST_F(LocateTest, EqualKeysGiveTheFirstRecordTheScanReads) {
  for (const Format& fmt : kFormats) {
    SCOPED_TRACE(fmt.what);
    auto t = make("names.dbf", {"NAME,C,10,0"},
                  {{"JONES"}, {"BROWN"}, {"TAYLOR"}, {"ADAMS"}, {"smith"}, {"MILLER"}, {"SMITH"}});
    index_by(*t, fmt.kind, {{"NAME", "NAME", ""}});
    // TAYLOR becomes SMITH after the tag is built: its key goes in beside record 7's.
    ASSERT_GT(t->ZKSETTAGTO("NAME", true), 0);
    t->ZKGETREC(3);
    t->ZKFIELDPUTN(1, "SMITH");
    t->ZKPUTREC(3);
    std::vector<int32_t> order = entries(*t);
    ASSERT_EQ(order.size(), 7u);
    const auto at = [&](int32_t r) { return std::find(order.begin(), order.end(), r); };
    if (!fmt.equal_keys_by_record) {
      ASSERT_LT(at(7), at(3));
    }
    // Record 7 comes before record 3 in the tag; the scan reads 3 first.
    const std::vector<NameLocate> cases = {
        {"smith", true, false, 0, 3},  {"smith", true, false, 3, 5},  {"smith", true, false, 5, 7},
        {"smith", true, false, 7, 0},  {"SMITH", false, false, 0, 3}, {"SMITH", false, false, 3, 7},
        {"smith", false, false, 0, 5}, {"Sm", true, true, 0, 3},      {"S", false, true, 3, 7},
    };
    {
      SCOPED_TRACE("by tag");
      expect_locates(*t, cases);
    }
    SCOPED_TRACE("by scan");
    t->ZKINDEXCLEAR();
    expect_locates(*t, cases);
  }
}

TEST_F(LocateTest, EveryCaseVariantOfTheText) {
  // ISO-8859-1 letters have their case variants far from the ASCII ones, and y has
  // one more (code 255, which upper-cases to Y). 1 \xE9MILE 2 \xC9MILE 3 \xFFVES 4 YVES
  // 5 yves 6 BROWN 7 Brown 8 Ay 9 aB 10 AB.
  const std::vector<std::vector<std::string>> rows = {
      {"\xE9mile"}, {"\xC9MILE"}, {"\xFFves"}, {"YVES"}, {"yves"},
      {"BROWN"},    {"Brown"},    {"Ay"},      {"aB"},   {"AB"}};
  const std::vector<NameLocate> cases = {
      {"\xC9mile", true, false, 0, 1},
      {"\xE9MILE", true, false, 1, 2},
      {"\xE9mile", false, false, 0, 1},
      {"\xC9MILE", false, false, 0, 2},
      {"yves", true, false, 0, 3},
      {"YVES", true, false, 3, 4},
      {"Y", true, true, 0, 3},
      {"y", true, true, 4, 5},
      {"brown", true, false, 0, 6},
      {"BROWN", true, false, 6, 7},
      {"Br", false, true, 0, 7},
      // By key AB (10), Ay (8), aB (9): past Ay only a seek for aB reaches record 9.
      {"ab", true, false, 0, 9},
      {"ab", true, false, 9, 10},
  };
  struct Order {
    const char* what;
    Kind kind;
    ZKsetSortStatus sort;
  };
  std::vector<Order> orders;
  for (const Format& fmt : kFormats)
    orders.push_back({fmt.what, fmt.kind, ZKsetSortStatus::Ascending});
  // Keys stored as collation weights rather than as their text.
  orders.push_back({"memory, general collation", Kind::Memory, ZKsetSortStatus::AscendingGeneral});
  for (const Order& o : orders) {
    SCOPED_TRACE(o.what);
    auto t = make("iso.dbf", {"NAME,C,10,0"}, rows);
    if (o.kind == Kind::Memory) {
      ASSERT_TRUE(t->ZKMEMORYINDEXADD("NAME", "NAME", "", ZKsetIndexUnique::Duplicates, o.sort));
    } else {
      ASSERT_EQ(t->ZKINDEXTO(file_for(o.kind, "NAME"), "NAME", "NAME", "",
                             ZKsetIndexUnique::Duplicates, o.sort),
                0);
      ASSERT_EQ(t->ZKINDEX(file_for(o.kind, "NAME"), "NAME"), 0);
    }
    expect_locates(*t, cases);
  }
}

TEST_F(LocateTest, TagAndScanAgreeOnMixedCase) {
  // Names of up to four letters from an alphabet rich in case variants, in a fixed
  // pseudo-random order; some deleted and hidden.
  const std::string alphabet = "aAbByY\xFF\xE9\xC9 ";
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  std::vector<std::vector<std::string>> rows;
  std::vector<int32_t> deleted;
  for (int32_t r = 1; r <= 150; ++r) {
    std::string name;
    for (uint32_t n = 1 + next() % 4; n > 0; --n) name += alphabet[next() % (alphabet.size() - 1)];
    rows.push_back({name});
    if (next() % 7 == 0) deleted.push_back(r);
  }
  const std::vector<std::string> values = {"a",
                                           "AB",
                                           "ab",
                                           "y",
                                           "Y\xFF",
                                           "\xE9",
                                           "\xC9"
                                           "a",
                                           "bb",
                                           "aaaa",
                                           "zz"};
  for (Kind kind : {Kind::Ndx, Kind::Memory}) {
    auto t = make("mixed.dbf", {"NAME,C,6,0"}, rows, deleted);
    t->USEDELETEDREC = false;
    index_by(*t, kind, {{"NAME", "NAME", ""}});
    for (const std::string& v : values)
      for (bool insensitive : {false, true})
        for (bool partial : {false, true})
          for (int32_t after : {0, 40, 120}) {
            SCOPED_TRACE(v + (insensitive ? " insensitive" : "") + (partial ? " partial" : "") +
                         " after " + std::to_string(after));
            t->ZKSETTAGTO("NAME", true);
            const bool by_tag = t->ZKLOCATERECORD("NAME", {v}, insensitive, partial, after);
            const int32_t tag_record = by_tag ? t->RECNUMBER : 0;
            t->ZKSETTAGTO("", true);
            const bool by_scan = t->ZKLOCATERECORD("NAME", {v}, insensitive, partial, after);
            EXPECT_EQ(by_tag, by_scan);
            EXPECT_EQ(tag_record, by_scan ? t->RECNUMBER : 0);
          }
  }
}

// ------------------------------------------------------------------ keys from values

TEST_F(SearchTest, BuildKeyInEachFormat) {
  for (const Format& fmt : kFormats) {
    SCOPED_TRACE(fmt.what);
    auto t = make("kinds.dbf", {"OK,L,1,0", "QTY,N,5,0", "NAME,C,6,0"},
                  {{"F", "12", "ALPHA"}, {"T", "5", "BETA"}, {"T", "7", "GAMMA"}});
    index_by(*t, fmt.kind, {{"OKQTY", "IIF(OK,'Y','N')+STR(QTY,5)", ""}});
    ASSERT_GT(t->ZKSETTAGTO("OKQTY", true), 0);
    TzkExpHandler* key = t->INDEXMASTER->EXPRHANDLR.get();
    ASSERT_NE(key, nullptr);
    // The key of record 2, which holds T and 5.
    t->ZKGETREC(2);
    TzkVariant stored(256);
    ASSERT_TRUE(t->ZKINDEXKEYVALUE(1, stored));
    EXPECT_EQ(stored.GETSTRING(), "Y    5");
    EXPECT_EQ(t->ZKBUILDKEY({true, 5}, key), "Y    5");
    EXPECT_EQ(t->ZKBUILDKEY({false, 12}, key), "N   12");
    EXPECT_EQ(t->ZKBUILDKEY({true}, key), "Y    0");
    EXPECT_EQ(t->ZKBUILDKEY({}, key), "N    0");
    // The work record is gone afterwards: the table's own record is current again.
    EXPECT_EQ(t->ZKFIELDGETN(3), "BETA  ");
    // More values than key fields: the string list's index error, nothing read.
    try {
      t->ZKBUILDKEY({true, 5, "X"}, key);
      ADD_FAILURE() << "no error";
    } catch (const EStringListError& e) {
      EXPECT_EQ(std::string(e.what()), "List index out of bounds (2)");
    }
    EXPECT_EQ(t->ZKFIELDGETN(3), "BETA  ");
    // The key found from the values it was built of.
    EXPECT_TRUE(t->ZKFIND(t->ZKBUILDKEY({true, 7}, key)));
    EXPECT_EQ(t->RECNUMBER, 3);
  }
}

TEST_F(SearchTest, MemoryIndexNeedsANameAndAKey) {
  auto t = open_table(seven());
  struct Case {
    const char* tag;
    const char* key;
    const char* message;
  };
  const Case cases[] = {
      {"", "NAME", "Tag field is empty"},
      {"   ", "NAME", "Tag field is empty"},
      {"BYNAME", "", "No index key has been created"},
      {"BYNAME", "  ", "No index key has been created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.tag + "' '" + c.key + "'");
    EXPECT_EQ(error_of([&] {
                t->ZKMEMORYINDEXADD(c.tag, c.key, "", ZKsetIndexUnique::Duplicates,
                                    ZKsetSortStatus::Ascending);
              }),
              c.message);
    EXPECT_EQ(t->index_slot(1), nullptr);
  }
  // Trimmed and upper-cased, active at its top.
  t->ZKGETREC(6);
  EXPECT_TRUE(t->ZKMEMORYINDEXADD(" byname ", " NAME ", " AGE > 40 ", ZKsetIndexUnique::Duplicates,
                                  ZKsetSortStatus::Descending));
  ASSERT_NE(t->INDEXMASTER, nullptr);
  EXPECT_EQ(t->INDEXMASTER->TAGNAME, "BYNAME");
  EXPECT_EQ(t->PRIMARYTAGNAME, "BYNAME");
  EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{3, 5, 6, 2}));
  // A second one of the name replaces it.
  EXPECT_TRUE(t->ZKMEMORYINDEXADD("BYNAME", "AGE", "", ZKsetIndexUnique::Duplicates,
                                  ZKsetSortStatus::Ascending));
  EXPECT_EQ(t->index_slot(2), nullptr);
  EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{4, 1, 7, 2, 6, 3, 5}));
}

// A memory index follows PACK and ZAP, which renumber or drop every record at once, and
// REINDEX builds it again from the records: a unique tag then holds the first record of
// each key again, also of a key whose entry went with a rewrite.
TEST_F(SearchTest, MemoryIndexIsBuiltAgainByPackZapAndReindex) {
  // MILLER(1) ADAMS(2*) TAYLOR(3) BROWN(4) SMITH(5*) JONES(6) SMITHERS(7); AGE > 40:
  // ADAMS(2) JONES(6) SMITH(5) TAYLOR(3).
  auto t = std::make_unique<ZKO_dBHandler>(write_table("t.dbf", seven()), "", true, false);
  ASSERT_TRUE(t->ZKMEMORYINDEXADD("BYNAME", "NAME", "AGE > 40", ZKsetIndexUnique::Duplicates,
                                  ZKsetSortStatus::Ascending));
  EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{2, 6, 5, 3}));
  // Packed: MILLER(1) TAYLOR(2) BROWN(3) JONES(4) SMITHERS(5).
  t->ZKPACK();
  EXPECT_EQ(t->PRIMARYTAGNAME, "BYNAME");
  EXPECT_EQ(error_of([&] {
              EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{4, 2}));
            }),
            "(no error)");
  t->ZKZAP();
  EXPECT_EQ(error_of([&] { EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{})); }), "(no error)");
  t->ZKBLANK();
  t->ZKFIELDPUTN(1, "KING");
  t->ZKFIELDPUTN(2, "50");
  ASSERT_EQ(t->ZKAPPEND(), 1);
  EXPECT_EQ(error_of([&] { EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{1})); }),
            "(no error)");
  t.reset();

  // Unique: A(1) B(2) A(3) hold A(1) and B(2); A(1) rewritten to C takes A's entry
  // with it, and REINDEX gives A to record 3.
  t = std::make_unique<ZKO_dBHandler>(
      write_table("u.dbf", {{"A", 1, false}, {"B", 2, false}, {"A", 3, false}}), "", true, false);
  ASSERT_TRUE(
      t->ZKMEMORYINDEXADD("U", "NAME", "", ZKsetIndexUnique::Unique, ZKsetSortStatus::Ascending));
  EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{1, 2}));
  t->ZKGETREC(1);
  t->ZKFIELDPUTN(1, "C");
  t->ZKPUTREC(1);
  EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{2, 1}));
  t->ZKREINDEX();
  EXPECT_EQ(t->PRIMARYTAGNAME, "U");
  EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{3, 2, 1}));
}

// ------------------------------------------------------------------ rebuilding

TEST_F(SearchTest, FailedRebuildKeepsTheTagAndHidesDeletedRecords) {
  auto t = open_table(seven());
  index_by(*t, Kind::Ndx, {{"NAME", "NAME", ""}, {"AGE", "AGE", ""}});
  ASSERT_GT(t->ZKSETTAGTO("NAME", true), 0);
  t->ZKGETREC(6);
  ZKobjIndexTag* const tag = t->INDEXMASTER;
  // The disk is full once the first file is rebuilt (its new file moved into place):
  // the second one fails.
  bool full = false;
  auto& calls = Morvane6System::sys_calls();
  auto original = calls.pwrite;
  auto original_rename = calls.rename;
  calls.rename = [&full, original_rename](const char* from, const char* to, unsigned flags) {
    const int r = original_rename(from, to, flags);
    full = true;
    return r;
  };
  calls.pwrite = [&full, original](int d, const void* buf, size_t len, off_t off) -> ssize_t {
    if (full) {
      errno = ENOSPC;
      return -1;
    }
    return original(d, buf, len, off);
  };
  EXPECT_NE(error_of([&] { t->ZKREINDEX(); }), "(no error)");
  calls.pwrite = original;
  calls.rename = original_rename;
  // The state, the cache and the tag are as before the rebuild.
  EXPECT_EQ(t->DSTATE, dbBrowse);
  EXPECT_EQ(t->INDEXMASTER, tag);
  EXPECT_FALSE(t->CACHEREAD);
  // The next reads hide the deleted records, in the tag's order: the first one too,
  // which a build state left behind would have read from the file as it lies.
  t->USEDELETEDREC = false;
  EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{4, 6, 1, 7, 3}));
  t->USEDELETEDREC = true;
  EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{2, 4, 6, 1, 5, 7, 3}));
  // Once the disk takes writes again the rebuild goes through.
  t->ZKREINDEX();
  EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{2, 4, 6, 1, 5, 7, 3}));
  ASSERT_GT(t->ZKSETTAGTO("AGE", true), 0);
  EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{4, 1, 7, 2, 6, 3, 5}));
}

TEST_F(SearchTest, RebuildKilledAtEachFileChangeLeavesEachFileOldOrNew) {
  // 300 records, an NDX on NAME and a CDX with tags on NAME and AGE (FOR AGE < 40),
  // rebuilt by ZKREINDEX in a child killed before its Nth file change: reopened, every
  // tag agrees with a scan of the table (or its file is refused), and a rebuild then
  // makes it agree.
  std::vector<std::vector<std::string>> rows;
  std::vector<std::pair<std::string, int32_t>> by_name;
  std::vector<std::pair<int, int32_t>> by_age;
  for (int32_t r = 1; r <= 300; ++r) {
    char name_buf[8];
    std::snprintf(name_buf, sizeof name_buf, "N%.4d", static_cast<int>((r * 151) % 1000));
    const std::string name = name_buf;
    const int age = (r * 37) % 300;
    rows.push_back({name, std::to_string(age)});
    by_name.emplace_back(name, r);
    if (age < 40) by_age.emplace_back(age, r);
  }
  std::sort(by_name.begin(), by_name.end());
  std::sort(by_age.begin(), by_age.end());
  std::map<std::string, std::vector<int32_t>> expected;
  for (const auto& [k, r] : by_name) expected["NAME"].push_back(r), expected["BYNAME"].push_back(r);
  for (const auto& [k, r] : by_age) expected["BYAGE"].push_back(r);
  const std::string list = "name.ndx;t.cdx";
  const std::vector<std::string> files = {"t.dbf", "name.ndx", "t.cdx"};
  {
    auto t = make("t.dbf", {"NAME,C,10,0", "AGE,N,3,0"}, rows);
    ASSERT_EQ(t->ZKINDEXTO("name.ndx", "", "NAME", "", ZKsetIndexUnique::Duplicates,
                           ZKsetSortStatus::Ascending),
              0);
    ASSERT_EQ(t->ZKINDEXTO("t.cdx", "BYNAME", "NAME", "", ZKsetIndexUnique::Duplicates,
                           ZKsetSortStatus::Ascending),
              0);
    ASSERT_EQ(t->ZKINDEXTO("t.cdx", "BYAGE", "AGE", "AGE < 40", ZKsetIndexUnique::Duplicates,
                           ZKsetSortStatus::Ascending),
              0);
  }
  std::map<std::string, std::vector<uint8_t>> saved;
  for (const auto& f : files) saved[f] = tabletest::read_all(dir_.file(f));
  auto restore = [&] {
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      std::filesystem::remove(e.path());
    for (const auto& [f, bytes] : saved) tabletest::write_all(dir_.file(f), bytes);
  };
  auto open = [&] {
    auto t = std::make_unique<ZKO_dBHandler>(dir_.file("t.dbf"), "", true, true);
    EXPECT_EQ(t->ZKINDEX(list, ""), 0);
    return t;
  };
  // Every tag agrees, or its file is refused; "agrees" or what was wrong.
  auto outcome = [&] {
    std::string seen = "agrees";
    const std::string err = error_of([&] {
      auto t = open();
      for (const char* tag : {"NAME", "BYNAME", "BYAGE"}) {
        t->ZKSETTAGTO(tag, false);
        if (entries(*t) != expected[tag]) seen = std::string(tag) + " disagrees";
      }
    });
    if (err != "(no error)" && err.find("is corrupted") == std::string::npos) return err;
    return seen;
  };
  auto rebuild = [&] { open()->ZKREINDEX(); };
  const int changes = tabletest::count_file_changes(rebuild);
  Morvane6System::sys_calls().sleep = [](uint32_t) {};
  ASSERT_GT(changes, 6);
  for (int n = 1; n <= changes; ++n) {
    SCOPED_TRACE(n);
    restore();
    ASSERT_TRUE(tabletest::killed_at_change(n, rebuild));
    EXPECT_EQ(outcome(), "agrees");
    {
      auto t = open();
      t->ZKREINDEX();
    }
    EXPECT_EQ(outcome(), "agrees");
  }
}

TEST_F(SearchTest, BuildsAndRebuildsIndexDeletedRecordsWhileTheyAreHidden) {
  // A record deleted while the tag is built must still be in the tag once it is
  // recalled or deleted records are shown again.
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.what);
    auto t = open_table(seven());
    t->USEDELETEDREC = false;
    index_by(*t, f.kind, {{"NAME", "NAME", ""}});
    ASSERT_GT(t->ZKSETTAGTO("NAME", true), 0);
    t->USEDELETEDREC = true;
    EXPECT_EQ(entries(*t), (std::vector<int32_t>{2, 4, 6, 1, 5, 7, 3}));
    if (f.kind == Kind::Memory) continue;
    t->USEDELETEDREC = false;
    t->ZKREINDEX();
    t->USEDELETEDREC = true;
    EXPECT_EQ(entries(*t), (std::vector<int32_t>{2, 4, 6, 1, 5, 7, 3}));
    // Hidden again, the walk passes over them.
    t->USEDELETEDREC = false;
    EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{4, 6, 1, 7, 3}));
  }
}

// Perl's XBase::Index prints, for each file given with its options ("tag=NAME,type=C",
// "-" for none), "== file" and then one record number a line in the index's order.
const char kDumpOrder[] = R"(use XBase::Index;
while (my ($file, $opts) = splice(@ARGV, 0, 2)) {
  print "== $file\n";
  my @opts = $opts eq '-' ? () : map { split /=/ } split /,/, $opts;
  my $i = XBase::Index->new($file, @opts) or die XBase::Index->errstr;
  $i->prepare_select or die $i->errstr;
  while (my ($k, $r) = $i->fetch) { print "$r\n"; }
}
)";

TEST_F(SearchTest, BuiltAndRebuiltFilesReadBackByXBaseIndex) {
  if (!tabletest::have("perl -MXBase::Index -e 1")) GTEST_SKIP() << "libdbd-xbase-perl missing";
  tabletest::write_text(dir_.file("dump.pl"), kDumpOrder);
  struct Built {
    const char* file;
    const char* tag;
    const char* perl_option;  // how XBase::Index is told which tag or key type
  };
  const Built built[] = {
      {"name.ndx", "", "-"},
      {"name.ntx", "", "type=C"},
      {"t.mdx", "BYNAME", "tag=BYNAME"},
      {"t.cdx", "BYNAME", "tag=BYNAME,type=C"},
  };
  auto t = open_table(seven());
  std::string list, args;
  for (const Built& b : built) {
    ASSERT_EQ(t->ZKINDEXTO(b.file, b.tag, "NAME", "", ZKsetIndexUnique::Duplicates,
                           ZKsetSortStatus::Ascending),
              0);
    list += std::string(b.file) + ";";
    args += " " + dir_.file(b.file) + " " + b.perl_option;
  }
  auto read_back = [&] {
    t->ZKINDEXCLEAR();
    int status = 0;
    std::string out = tabletest::run("perl " + dir_.file("dump.pl") + args, &status);
    EXPECT_EQ(status, 0) << out;
    std::map<std::string, std::vector<int32_t>> files;
    std::vector<int32_t>* rows = nullptr;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("== ", 0) == 0) {
        rows = &files[line.substr(line.find_last_of('/') + 1)];
      } else if (rows) {
        rows->push_back(std::stoi(line));
      }
    }
    return files;
  };
  // By NAME: ADAMS(2) BROWN(4) JONES(6) MILLER(1) SMITH(5) SMITHERS(7) TAYLOR(3).
  const std::vector<int32_t> first = {2, 4, 6, 1, 5, 7, 3};
  auto files = read_back();
  for (const Built& b : built) EXPECT_EQ(files[b.file], first) << b.file;
  // Records changed while no index is open, then the files rebuilt.
  t->ZKGETREC(1);
  t->ZKFIELDPUTN(1, "AARON");
  t->ZKPUTREC(1);
  t->ZKGETREC(7);
  t->ZKFIELDPUTN(1, "ZIEGLER");
  t->ZKPUTREC(7);
  ASSERT_EQ(t->ZKINDEX(list, "NAME"), 0);
  t->ZKREINDEX();
  // The active tag is selected again at its top.
  ASSERT_NE(t->INDEXMASTER, nullptr);
  EXPECT_EQ(t->RECNUMBER, 1);
  const std::vector<int32_t> second = {1, 2, 4, 6, 5, 3, 7};
  EXPECT_EQ(walk_forward(*t), second);
  files = read_back();
  for (const Built& b : built) EXPECT_EQ(files[b.file], second) << b.file;
}

}  // namespace
