// The table of index formats: which extension names which format (letter case ignored,
// nothing else taken), what each format is, and that the files each one creates and
// opens are of that format and hold what was built.
#include "tableengine/index/Morvane6IndexFormats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IndexFormatTestSupport.h"
#include "classlib/Text.h"
#include "tableengine/index/Morvane6MIX.h"

namespace {

using Morvane6IndexFormats::format_of;
using Morvane6IndexFormats::format_of_extension;
using Morvane6IndexFormats::index_format;
using tabletest::ScratchDir;

std::vector<std::string> names_of(const std::vector<const index_format*>& formats) {
  std::vector<std::string> out;
  for (const index_format* f : formats) out.emplace_back(f->name);
  return out;
}

TEST(IndexFormats, AnExtensionNamesItsFormatInAnyLetterCase) {
  struct Case {
    const char* extension;
    const char* format;  // nullptr: no format
  };
  const Case cases[] = {
      {".cdx", "CDX"},   {".CDX", "CDX"},   {".Cdx", "CDX"},    {".mdx", "MDX"},
      {".MDX", "MDX"},   {".ndx", "NDX"},   {".NDX", "NDX"},    {".nDx", "NDX"},
      {".ntx", "NTX"},   {".NTX", "NTX"},   {"", nullptr},      {".", nullptr},
      {"ndx", nullptr},  {".nd", nullptr},  {".ndxx", nullptr}, {"t.ndx", nullptr},
      {".idx", nullptr}, {".dbf", nullptr}, {".mix", nullptr},  {".MIX", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    const index_format* f = format_of_extension(c.extension);
    if (!c.format) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name, c.format);
  }
}

TEST(IndexFormats, WhatEachFormatIs) {
  struct Case {
    const char* name;
    const char* extension;
    bool multiple_tags, keeps_for, takes_collation, writes_state;
  };
  // In the order a directory listing of index files gives them.
  const Case cases[] = {
      {"CDX", ".cdx", true, true, true, true},
      {"MDX", ".mdx", true, true, false, true},
      {"NDX", ".ndx", false, false, false, false},
      {"NTX", ".ntx", false, true, false, false},
  };
  const auto all = Morvane6IndexFormats::formats();
  ASSERT_EQ(all.size(), std::size(cases));
  for (size_t k = 0; k < all.size(); ++k) {
    const Case& c = cases[k];
    const index_format& f = all[k];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(f.extension, c.extension);
    EXPECT_EQ(f.multiple_tags, c.multiple_tags);
    EXPECT_EQ(f.keeps_for, c.keeps_for);
    EXPECT_EQ(f.takes_collation, c.takes_collation);
    EXPECT_EQ(f.write_state != nullptr, c.writes_state);
    EXPECT_EQ(format_of_extension(c.extension), &f);
  }
  // A table's production index is looked for as an MDX file first.
  const auto production = Morvane6IndexFormats::production_formats();
  EXPECT_EQ(names_of({production.begin(), production.end()}),
            (std::vector<std::string>{"MDX", "CDX"}));
}

// Each format's file, created through the table and built, opens again through it as a
// file of that format and of no other, with the tag it was given. Created again, a
// single-tag file starts anew and a compound one keeps its tags. A missing file opens
// as an object that says so.
TEST(IndexFormats, EachFormatCreatesAndOpensItsOwnFiles) {
  const std::vector<std::string> rows = {indextest::fixture_row(12, "PEAR", "3", ""),
                                         indextest::fixture_row(12, "APPLE", "1", ""),
                                         indextest::fixture_row(12, "FIG", "2", "")};
  for (const index_format& format : Morvane6IndexFormats::formats()) {
    SCOPED_TRACE(std::string(format.name));
    ScratchDir dir;
    indextest::write_table(dir.file("t.dbf"), indextest::fixture_fields(12), rows);
    indextest::IndexedTable table(dir.file("t.dbf"));
    const std::string path = dir.file("t" + Text::UpperCase(format.extension));
    auto is_only = [&](const ZKobjIndexFile& file) {
      EXPECT_EQ(format_of(file), &format);
      for (const index_format& other : Morvane6IndexFormats::formats())
        EXPECT_EQ(other.is_of(file), &other == &format) << other.name;
    };
    {
      std::unique_ptr<ZKobjIndexFile> file = format.create(&table, path, true, false);
      ASSERT_TRUE(file->CREATEOK);
      is_only(*file);
      EXPECT_EQ(file->TAGCOUNT(), 0);
      ASSERT_TRUE(file->ADDTAG("NAME", "NAME", "", true, false));
      if (format.write_state) format.write_state(*file);
      file->close_tags();
    }
    {
      std::unique_ptr<ZKobjIndexFile> file = format.open(&table, path, true, false);
      ASSERT_TRUE(file->CREATEOK);
      is_only(*file);
      ASSERT_EQ(file->TAGCOUNT(), 1);
      EXPECT_EQ(indextest::records(*file->TAGBYNUMBER(0)), (std::vector<int32_t>{2, 3, 1}));
      file->close_tags();
    }
    {
      std::unique_ptr<ZKobjIndexFile> file = format.create(&table, path, true, false);
      ASSERT_TRUE(file->CREATEOK);
      EXPECT_EQ(file->TAGCOUNT(), format.multiple_tags ? 1 : 0);
      file->close_tags();
    }
    std::unique_ptr<ZKobjIndexFile> missing =
        format.open(&table, dir.file("none" + std::string(format.extension)), true, false);
    ASSERT_NE(missing, nullptr);
    EXPECT_FALSE(missing->CREATEOK);
    EXPECT_EQ(missing->DISKFILE, nullptr);
  }
}

TEST(IndexFormats, AMemoryIndexIsOfNoFileFormat) {
  ScratchDir dir;
  indextest::write_table(dir.file("t.dbf"), indextest::fixture_fields(12), {});
  indextest::IndexedTable table(dir.file("t.dbf"));
  ZKobjMIXFile file(&table, "NAMES");
  EXPECT_EQ(format_of(file), nullptr);
}

}  // namespace
