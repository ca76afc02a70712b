// Day numbers, their text forms in both century settings, and CTOD of bad texts.
#include "tableengine/Morvane6Dates.h"

#include <gtest/gtest.h>

#include "classlib/DateTime.h"
#include "classlib/Exception.h"

namespace {

TEST(Morvane6Dates, DayNumbers) {
  TzkDBFDate& d = *Morvane6Dates::DBFDATE;
  // The offset equals the day number of 30 December 1899, as the next checks but one confirms.
  EXPECT_EQ(d.JULIANOFFSET(), 2415019);
  EXPECT_EQ(d.MDY2JUL(1, 1, 1980), 2444240);
  EXPECT_EQ(d.MDY2JUL(12, 30, 1899), 2415019);
  EXPECT_EQ(d.MDY2JUL(2, 29, 2024), 2460370);
  // An impossible day throws EConvertError rather than returning 0.
  EXPECT_THROW(d.MDY2JUL(2, 30, 2024), EConvertError);
  uint16_t m = 0, dd = 0, y = 0;
  d.JUL2MDY(2460676, m, dd, y);
  EXPECT_EQ(y, 2024);
  EXPECT_EQ(m, 12);
  EXPECT_EQ(dd, 31);
  struct DowCase {
    int32_t jul, want;
  };
  // Numbering starts at 1 for Sunday: 1 January 1980 gives 3, four days later gives 7, the next
  // day wraps to 1. Zero and negative day numbers give 0.
  const DowCase dows[] = {{2444240, 3}, {0, 0}, {-4, 0}, {2460676, 3}, {2444244, 7}, {2444245, 1}};
  for (const auto& c : dows) EXPECT_EQ(d.DOW(c.jul), c.want) << c.jul;
}

TEST(Morvane6Dates, TextForms) {
  TzkDBFDate& d = *Morvane6Dates::DBFDATE;
  struct Case {
    int32_t jul;
    const char* dtos;
    const char* century;
    const char* short_year;
  };
  // Dates print day-month-year without leading zeros. Zero or negative day numbers print as
  // blanks: eight spaces, or five with short years.
  const Case cases[] = {
      {2444240, "19800101", "1-1-1980", "1-1-80"}, {2460676, "20241231", "31-12-2024", "31-12-24"},
      {2460315, "20240105", "5-1-2024", "5-1-24"}, {0, "        ", "        ", "     "},
      {-7, "        ", "        ", "     "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d.DTOS(c.jul), c.dtos);
    EXPECT_EQ(d.DTOC(c.jul), c.century);
    // DBFDATE is shared, so century display is switched back on before the next case and later
    // tests.
    d.SETFORCECENTURY(false);
    EXPECT_EQ(d.DTOC(c.jul), c.short_year);
    d.SETFORCECENTURY(true);
  }
  EXPECT_EQ(Morvane6Dates::DTOS(2444240), "19800101");
  EXPECT_EQ(Morvane6Dates::DTOC(2444240), "1-1-1980");
}

TEST(Morvane6Dates, Ctod) {
  // Pin today so the two-digit-year window and the missing year are fixed.
  DateTime::SetClockHook([] { return DateTime::WallTime{1781870400, 0}; });  // mid 2026
  TzkDBFDate& d = *Morvane6Dates::DBFDATE;
  struct Case {
    const char* text;
    int32_t want;
  };
  // Eight-digit texts that are out of range give 0 instead of throwing. With 2026 pinned,
  // two-digit year 76 maps to 1976 and 75 to 2075.
  const Case cases[] = {
      {"19800101", 2444240},
      {"19800101   ", 2444240},
      {"20241399", 0},
      {"20240230", 0},
      {"", 0},
      {"     ", 0},
      {"00000000", 0},
      {"31-12-2024", 2460676},
      {"31/12/2024", 2460676},
      {"1-1-80", 2444240},
      {"31-12-24", 2460676},
      {"5-1-2024", 2460315},
      {" 5-1-2024", 2460315},
      {"1-1-76", 2442779},
      {"1-1-75", 2478939},
  };
  for (const auto& c : cases) EXPECT_EQ(d.CTOD(c.text), c.want) << '"' << c.text << '"';
  EXPECT_EQ(d.CTOD("1-7"), d.MDY2JUL(7, 1, 2026));  // the current year
  // Unlike the zero results above, these texts throw, and the message quotes the text.
  const char* bad[] = {"31-13-2024", "abc", "1-1-1-1", "12.12.2024", "32-1-2024", "-1-1", "1--1"};
  for (const char* b : bad) {
    try {
      d.CTOD(b);
      ADD_FAILURE() << b;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), std::string("'") + b + "' is not a valid date");
    }
  }
  EXPECT_EQ(Morvane6Dates::CTOD("20241399"), 0);
  EXPECT_EQ(Morvane6Dates::CURDATE(), d.MDY2JUL(6, 19, 2026));
  EXPECT_EQ(d.DATE(), Morvane6Dates::CURDATE());
  // Clearing the hook returns later code to the real clock.
  DateTime::SetClockHook(nullptr);
  // 29221 is 2444240 minus the 2415019 offset.
  EXPECT_DOUBLE_EQ(d.DBLOAD("19800101"), 29221.0);
}

}  // namespace
