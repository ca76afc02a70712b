/*
 * Checks the string list's name=value lookups, its bounds error, case-blind sorted insertion,
 * change events, copying and text splitting, and the INI file reader that fills such a list from
 * one section. Each test builds its own list or temporary file, so no state is shared between
 * them.
 */
#include "classlib/StringList.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "classlib/IniFiles.h"

namespace {

TEST(StringList, NameValueLinesAndCaseInsensitiveLookups) {
  TStringList list;
  list.Add("DATA=/srv/data");
  list.Add("plain");
  list.Add("Empty=");
  // Name lookups ignore case, so "data" finds the line stored as "DATA=/srv/data".
  EXPECT_EQ(list.IndexOfName("data"), 0);
  EXPECT_EQ(list.Values("DATA"), "/srv/data");
  // A line without '=' is its own name and has an empty value.
  EXPECT_EQ(list.Names(1), "plain");
  EXPECT_EQ(list.ValueFromIndex(1), "");
  EXPECT_EQ(list.IndexOfName("empty"), 2);
  EXPECT_EQ(list.IndexOf("PLAIN"), 1);
  EXPECT_EQ(list.IndexOf("missing"), -1);
  // Setting an existing name rewrites the whole line with the name as given, so "DATA" becomes
  // "data"; an unknown name appends a line, taking the count from 3 to 4.
  list.SetValues("data", "/other");
  EXPECT_EQ(list[0], "data=/other");
  list.SetValues("NEW", "x");
  EXPECT_EQ(list.Count(), 4);
  try {
    (void)list[4];
    FAIL();
  } catch (const EStringListError& e) {
    EXPECT_STREQ(e.what(), "List index out of bounds (4)");
  }
}

TEST(StringList, SortedInsertIgnoresCaseAndChangeEventsFire) {
  TStringList list;
  int changes = 0;
  list.OnChange = [&](TStringList*) { ++changes; };
  list.SetSorted(true);
  for (const char* s : {"beta.dbf", "Alpha.dbf", "GAMMA.dbf", "alpha2.dbf"}) list.Add(s);
  ASSERT_EQ(list.Count(), 4);
  // Sorting ignores case: both alpha entries come before "beta", and "GAMMA" sorts last despite
  // its capitals.
  EXPECT_EQ(list[0], "Alpha.dbf");
  EXPECT_EQ(list[1], "alpha2.dbf");
  EXPECT_EQ(list[2], "beta.dbf");
  EXPECT_EQ(list[3], "GAMMA.dbf");
  // At least one change event per Add; the exact count is left open.
  EXPECT_GE(changes, 4);
  TStringList copy;
  copy.Assign(list);
  EXPECT_EQ(copy.Text(), "Alpha.dbf\nalpha2.dbf\nbeta.dbf\nGAMMA.dbf\n");
  // CR LF, a lone CR and a lone LF each end a line, so three lines result.
  copy.SetText("a\r\nb\rc\n");
  EXPECT_EQ(copy.Count(), 3);
  EXPECT_EQ(copy[2], "c");
}

TEST(IniFile, SectionValuesTrimmedAndMissingFileEmpty) {
  std::string name = testing::TempDir() + "/qm_ini_test.conf";
  {
    std::ofstream out(name, std::ios::binary);
    // Section names and values are trimmed, the CR before an LF is dropped, and the line without
    // '=' is left out of the section's values.
    out << "; comment\n[Other]\nX=1\n[ alias ]\n  DATA = /srv/data  \r\nnoequals\nTEMP=/tmp\n";
  }
  TIniFile ini(name);
  EXPECT_TRUE(ini.SectionExists("ALIAS"));
  TStringList values;
  ini.ReadSectionValues("Alias", values);
  ASSERT_EQ(values.Count(), 2);
  EXPECT_EQ(values[0], "DATA=/srv/data");
  EXPECT_EQ(values[1], "TEMP=/tmp");
  EXPECT_EQ(ini.ReadString("other", "x", "d"), "1");
  EXPECT_EQ(ini.ReadString("other", "y", "d"), "d");
  std::remove(name.c_str());
  // With the file removed, reading the same name gives an empty section and clears what the first
  // read left in the list.
  TIniFile missing(name);
  missing.ReadSectionValues("Alias", values);
  EXPECT_EQ(values.Count(), 0);
}

}  // namespace
