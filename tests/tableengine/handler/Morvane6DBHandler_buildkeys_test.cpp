// Tags built through the handler whose keys depend on how the build sizes and forms
// them: the General orders over names that differ only in letter case, kept alike by
// every later open and append, and text keys whose length the current record gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HandlerTestSupport.h"
#include "classlib/Text.h"

namespace {

using handlertest::error_of;
using handlertest::Row;
using handlertest::walk_forward;

// The four disk formats by extension, and the memory index ("").
const char* const kFormats[] = {".ntx", ".ndx", ".cdx", ".mdx", ""};

// The refusal of a tag on TRIM(NAME) in WHERE (file, file->TAG or TAG(Memory)).
std::string refusal(const std::string& where) {
  return "Index " + where +
         " cannot be built on TRIM(NAME): the key's length is taken from the current record, "
         "whose value is empty";
}

class BuildKeysTest : public handlertest::HandlerTest {
 protected:
  // Builds a tag named NAMEX on KEY in FORMAT with ORDER and makes it active: a disk
  // file is closed after the build and opened again, as a later session would.
  void build(ZKO_dBHandler& t, const std::string& format, const std::string& key,
             ZKsetSortStatus order, ZKsetIndexUnique uniq = ZKsetIndexUnique::Duplicates) {
    if (format.empty()) {
      t.ZKMEMORYINDEXADD("NAMEX", key, "", uniq, order);
      return;
    }
    ASSERT_EQ(t.ZKINDEXTO("namex" + format, "NAMEX", key, "", uniq, order), 0);
    reopen(t, format);
  }
  static void reopen(ZKO_dBHandler& t, const std::string& format) {
    if (format.empty()) return;
    t.ZKINDEXCLEAR();
    ASSERT_EQ(t.ZKINDEX("namex" + format, "NAMEX"), 0);
  }
  // The record SEEK NAME finds, 0 for a miss.
  static int32_t seek(ZKO_dBHandler& t, const std::string& name) {
    return t.ZKFIND(name) ? t.RECNUMBER : 0;
  }
  static void append(ZKO_dBHandler& t, const std::string& name) {
    t.ZKBLANK();
    t.ZKFIELDPUTN(1, name);
    t.ZKFIELDPUTN(2, "1");
    t.ZKAPPEND();
  }
};

// Names that differ only in letter case, in each General order of every format: each
// is found by its own name after the file is opened again, and so is a name appended
// between them, also after a further open. The record found holds the name sought up
// to letter case (a GENERAL collation may hold such names as one key).
TEST_F(BuildKeysTest, GeneralOrdersFindEveryNameAfterReopenAndAppend) {
  const ZKsetSortStatus orders[] = {ZKsetSortStatus::AscendingGeneral,
                                    ZKsetSortStatus::DescendingGeneral};
  for (const char* format : kFormats) {
    for (ZKsetSortStatus order : orders) {
      SCOPED_TRACE(std::string("format '") + format + "', " +
                   (order == ZKsetSortStatus::AscendingGeneral ? "ascending" : "descending"));
      auto t = open_table({{"abc", 1, false}, {"Abd", 2, false}, {"ABE", 3, false}});
      build(*t, format, "NAME", order);
      const auto found_alike = [&](const std::vector<std::string>& names) {
        for (const std::string& name : names) {
          SCOPED_TRACE("SEEK " + name);
          ASSERT_NE(seek(*t, name), 0);
          EXPECT_EQ(Text::UpperCase(Text::TrimRight(field(*t, 1))), Text::UpperCase(name));
        }
      };
      found_alike({"abc", "Abd", "ABE"});
      if (std::string(format) != ".cdx" && std::string(format) != "") {
        // Byte orders: every name is its own key.
        EXPECT_EQ(seek(*t, "abc"), 1);
        EXPECT_EQ(seek(*t, "Abd"), 2);
        EXPECT_EQ(seek(*t, "ABE"), 3);
      }
      append(*t, "abd");
      found_alike({"abc", "Abd", "ABE", "abd"});
      EXPECT_EQ(walk_forward(*t).size(), 4u);
      reopen(*t, format);
      found_alike({"abc", "Abd", "ABE", "abd"});
      if (std::string(format) != ".cdx" && std::string(format) != "") {
        EXPECT_EQ(seek(*t, "abd"), 4);
      }
      EXPECT_EQ(walk_forward(*t).size(), 4u);
      t->ZKINDEXCLEAR();
    }
  }
}

// Other programs reading a single-tag file built in a General order find the keys its
// expression gives, in the order of their bytes.
TEST_F(BuildKeysTest, GeneralOrderSingleTagFilesHoldTheKeysOfTheirExpression) {
  for (const char* format : {".ntx", ".ndx"}) {
    SCOPED_TRACE(format);
    auto t = open_table({{"abc", 1, false}, {"Abd", 2, false}, {"ABE", 3, false}});
    build(*t, format, "NAME", ZKsetSortStatus::AscendingGeneral);
    append(*t, "abd");
    t->ZKINDEXCLEAR();
    const std::string walked =
        handlertest::xbase_index_walk(dir_.file("namex" + std::string(format)), "", "C");
    if (walked != "(no reader)") {
      EXPECT_EQ(walked, "ABE:3 Abd:2 abc:1 abd:4 ");
    }
  }
}

// A text key is as long as its value for the current record. When that value is empty
// the build is refused in words that name the file and the expression; otherwise every
// record is found through the tag by the part of its name the key holds.
TEST_F(BuildKeysTest, TextKeyLengthTakenFromTheCurrentRecord) {
  struct Case {
    const char* what;
    std::vector<Row> rows;  // record 1 is current when the tag is built
    bool refused;
    std::vector<int32_t> walked;  // the ascending order when built
  };
  const std::vector<Case> cases = {
      {"blank first record", {{"", 1, false}, {"B", 2, false}, {"A", 3, false}}, true, {}},
      {"only blank records", {{"", 1, false}, {"", 2, false}}, true, {}},
      {"no records", {}, true, {}},
      {"one letter first", {{"B", 1, false}, {"", 2, false}, {"A", 3, false}}, false, {2, 3, 1}},
      {"the widest name first",
       {{"WIDESTNAME", 1, false}, {"", 2, false}, {"B", 3, false}, {"AB", 4, false}},
       false,
       {2, 4, 3, 1}},
  };
  for (const Case& c : cases) {
    for (const char* format : kFormats) {
      SCOPED_TRACE(std::string(c.what) + ", format '" + format + "'");
      auto t = open_table(c.rows);
      t->ZKGETREC(Morvane6Globals::TOP_RECORD);
      if (!c.rows.empty()) {
        ASSERT_EQ(t->RECNUMBER, 1);
      }
      const std::string file = dir_.file("namex" + std::string(format));
      const std::string where = std::string(format) == ".ntx" || std::string(format) == ".ndx"
                                    ? file
                                : std::string(format).empty() ? std::string("NAMEX(Memory)")
                                                              : file + "->NAMEX";
      const std::string error =
          error_of([&] { build(*t, format, "TRIM(NAME)", ZKsetSortStatus::Ascending); });
      if (c.refused) {
        EXPECT_EQ(error, refusal(where));
        continue;
      }
      ASSERT_EQ(error, "(no error)");
      EXPECT_EQ(walk_forward(*t), c.walked);
      const size_t width = Text::TrimRight(c.rows[0].name).size();
      for (size_t k = 0; k < c.rows.size(); ++k) {
        const std::string name = c.rows[k].name.substr(0, width);
        if (name.empty()) continue;
        SCOPED_TRACE("SEEK " + name);
        EXPECT_EQ(seek(*t, name), static_cast<int32_t>(k + 1));
      }
    }
  }
}

// A build refused over an existing file names that file, not the scratch file the new
// one is built in, and leaves the old file as it was and in use: a new single-tag file
// built over it, and REINDEX where it sizes the keys again (NDX and MDX keep a tag's
// key length through REINDEX, so their rebuild goes through).
TEST_F(BuildKeysTest, RefusedRebuildNamesTheFileAndKeepsIt) {
  struct Case {
    const char* format;
    bool build_over;  // INDEX ON again rather than REINDEX
    bool refused;
  };
  const Case cases[] = {{".ntx", true, true},   {".ndx", true, true},  {".ntx", false, true},
                        {".ndx", false, false}, {".cdx", false, true}, {".mdx", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + (c.build_over ? ", built over" : ", REINDEX"));
    auto t = open_table({{"", 1, false}, {"B", 2, false}, {"A", 3, false}});
    const std::string file = dir_.file("namex" + std::string(c.format));
    const bool single = std::string(c.format) == ".ntx" || std::string(c.format) == ".ndx";
    t->ZKGETREC(3);
    build(*t, c.format, "TRIM(NAME)", ZKsetSortStatus::Ascending);
    const std::vector<uint8_t> before = tabletest::read_all(file);
    t->ZKSETTAGTO("", false);
    t->ZKGETREC(1);
    const std::string error = error_of([&] {
      if (c.build_over) {
        t->ZKINDEXCLEAR();
        t->ZKINDEXTO(file, "NAMEX", "TRIM(NAME)", "", ZKsetIndexUnique::Duplicates,
                     ZKsetSortStatus::Ascending);
      } else {
        t->ZKREINDEX();
      }
    });
    if (!c.refused) {
      EXPECT_EQ(error, "(no error)");
    } else {
      EXPECT_EQ(error, refusal(file + (single ? "" : "->NAMEX")));
      EXPECT_TRUE(tabletest::read_all(file) == before);
    }
    reopen(*t, c.format);
    EXPECT_EQ(seek(*t, "A"), 3);
    EXPECT_EQ(seek(*t, "B"), 2);
  }
}

// A unique tag over blank names: refused when the current record is blank, and with a
// name current the blanks make one key of their own.
TEST_F(BuildKeysTest, UniqueTagOverBlankNames) {
  struct Case {
    const char* what;
    std::vector<Row> rows;
    bool refused;
    std::vector<int32_t> walked;
  };
  const std::vector<Case> cases = {
      {"every name blank", {{"", 1, false}, {"", 2, false}}, true, {}},
      {"a name first", {{"A", 1, false}, {"", 2, false}, {"", 3, false}}, false, {2, 1}},
  };
  for (const Case& c : cases) {
    for (const char* format : kFormats) {
      SCOPED_TRACE(std::string(c.what) + ", format '" + format + "'");
      auto t = open_table(c.rows);
      t->ZKGETREC(Morvane6Globals::TOP_RECORD);
      const std::string error = error_of([&] {
        build(*t, format, "TRIM(NAME)", ZKsetSortStatus::Ascending, ZKsetIndexUnique::Unique);
      });
      EXPECT_EQ(
          error.find("the key's length is taken from the current record") != std::string::npos,
          c.refused)
          << error;
      if (!c.refused) {
        EXPECT_EQ(walk_forward(*t), c.walked);
      }
    }
  }
}

}  // namespace
