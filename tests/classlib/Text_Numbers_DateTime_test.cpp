/*
 * Checks the free text, number and date helpers: the ASCII and ISO case mappings, trimming,
 * 1-based position and copy, strict number parsing and checked arithmetic that throw typed
 * exceptions, and date serials, formats and a replaceable clock. Serial dates count days with
 * 1899-12-30 as day 0 and carry the time of day as the fraction.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "classlib/DateTime.h"
#include "classlib/Exception.h"
#include "classlib/Numbers.h"
#include "classlib/Text.h"

TEST(Text, IsoCaseTables) {
  for (int c = 0; c < 256; ++c) {
    char ch = static_cast<char>(c);
    unsigned char up = static_cast<unsigned char>(Text::IsoUpChar(ch));
    unsigned char lo = static_cast<unsigned char>(Text::IsoLoChar(ch));
    // Expected upper case: a to z and the bytes 224 to 254 except 247 move down by 32, 255 maps to
    // 'Y', and every other byte maps to itself; lower case mirrors this for A to Z and 192 to 222
    // except 215.
    int want_up = (c >= 'a' && c <= 'z') || (c >= 224 && c <= 254 && c != 247) ? c - 32
                  : c == 255                                                   ? 'Y'
                                                                               : c;
    int want_lo = (c >= 'A' && c <= 'Z') || (c >= 192 && c <= 222 && c != 215) ? c + 32 : c;
    EXPECT_EQ(up, want_up) << c;
    EXPECT_EQ(lo, want_lo) << c;
  }
  EXPECT_EQ(Text::UpperCase("ab\xe9"), "AB\xe9");  // ASCII only
  // The ISO form also moves high bytes by 32, as the table above requires.
  EXPECT_EQ(Text::IsoUpperCase("ab\xe9"), "AB\xc9");
}

TEST(Text, TrimPosCopy) {
  // Trim strips control bytes as well as blanks, and the next case shows zero bytes are stripped
  // too.
  EXPECT_EQ(Text::Trim(std::string("\x01 \tab c\r\n ", 10)), "ab c");
  EXPECT_EQ(Text::Trim(std::string("\0x\0", 3)), "x");
  EXPECT_EQ(Text::TrimLeft("  a "), "a ");
  EXPECT_EQ(Text::TrimRight("  a "), "  a");
  // Pos is 1-based and gives 0 both for no match and for an empty needle.
  EXPECT_EQ(Text::Pos("lo", "hello"), 4u);
  EXPECT_EQ(Text::Pos("", "hello"), 0u);
  EXPECT_EQ(Text::Pos("x", "hello"), 0u);
  // Copy takes a 1-based start; a start of 0 acts like 1, a count past the end is cut, and a start
  // past the end or a negative count gives empty text.
  EXPECT_EQ(Text::Copy("hello", 2, 3), "ell");
  EXPECT_EQ(Text::Copy("hello", 0, 2), "he");
  EXPECT_EQ(Text::Copy("hello", 4, 100), "lo");
  EXPECT_EQ(Text::Copy("hello", 6, 1), "");
  EXPECT_EQ(Text::Copy("hello", 2, -1), "");
}

TEST(Numbers, StrictReaders) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  // Only plain decimal text with an optional sign, point and exponent passes, with blanks around
  // it allowed; commas, hex, named specials, a bare exponent, doubled signs and a value out of
  // double range all fail.
  const Case cases[] = {
      {"12", true, 12},    {" -1.5 ", true, -1.5}, {"1e3", true, 1000}, {".5", true, 0.5},
      {"5.", true, 5},     {"", false, 0},         {"abc", false, 0},   {"1,5", false, 0},
      {"0x10", false, 0},  {"inf", false, 0},      {"nan", false, 0},   {"1e", false, 0},
      {"1e999", false, 0}, {"+", false, 0},        {"1.2.3", false, 0}, {"--1", false, 0},
  };
  for (const auto& c : cases) {
    // The value is checked only on success; what a failed read leaves in it is not tested.
    double v = -99;
    EXPECT_EQ(Numbers::TryStrToFloat(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    }
  }
  int64_t i = 0;
  // A '$' prefix reads hex, so "$ff" gives 255.
  EXPECT_TRUE(Numbers::TryStrToInt64("$ff", i));
  EXPECT_EQ(i, 255);
  // The full 64-bit range is accepted down to its minimum, while one past the maximum fails, as
  // does one past the 32-bit maximum for TryStrToInt.
  EXPECT_TRUE(Numbers::TryStrToInt64("-9223372036854775808", i));
  EXPECT_EQ(i, INT64_MIN);
  EXPECT_FALSE(Numbers::TryStrToInt64("9223372036854775808", i));
  int32_t j = 0;
  EXPECT_FALSE(Numbers::TryStrToInt("2147483648", j));
  try {
    Numbers::StrToInt("12a");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'12a' is not a valid integer value");
  }
}

TEST(Numbers, RoundingAndCheckedArithmetic) {
  // Ties go to the even neighbour: 2.5 to 2, 3.5 to 4, -2.5 to -2; a non-tie like 2.6 rounds to
  // nearest.
  EXPECT_EQ(Numbers::RoundHalfEven(2.5), 2);
  EXPECT_EQ(Numbers::RoundHalfEven(3.5), 4);
  EXPECT_EQ(Numbers::RoundHalfEven(-2.5), -2);
  EXPECT_EQ(Numbers::RoundHalfEven(2.6), 3);
  // A value beyond the integer range raises a range error, NaN an invalid-operation error.
  EXPECT_THROW(Numbers::RoundHalfEven(1e30), ERangeError);
  EXPECT_THROW(Numbers::RoundHalfEven(NAN), EInvalidOp);
  EXPECT_THROW(Numbers::ToInt32Checked(3e9), ERangeError);
  // Both 1/0 and 0/0 are reported as division by zero, not as an invalid operation.
  EXPECT_THROW(Numbers::Div(1, 0), EZeroDivide);
  EXPECT_THROW(Numbers::Div(0, 0), EZeroDivide);
  EXPECT_THROW(Numbers::Mul(1e300, 1e300), EOverflow);
  EXPECT_THROW(Numbers::Sub(INFINITY, INFINITY), EInvalidOp);
  try {
    Numbers::Div(1, 0);
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Division by zero");
  }
}

TEST(DateTime, EncodeDecode) {
  struct Case {
    int y, m, d;
    double serial;
  };
  // Serial 0 is 1899-12-30, so 1900-01-01 is 2; the rows also cover the first and last allowed
  // years, with year 1 far below zero.
  const Case cases[] = {{1899, 12, 30, 0},     {1900, 1, 1, 2},    {2000, 2, 29, 36585},
                        {2024, 12, 31, 45657}, {1, 1, 1, -693593}, {9999, 12, 31, 2958465},
                        {1980, 1, 1, 29221}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(DateTime::EncodeDate(c.y, c.m, c.d), c.serial);
    int y, m, d;
    DateTime::DecodeDate(c.serial, y, m, d);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(d, c.d);
  }
  TDateTime t;
  // Rejected: February 29 of a non-leap year, month 13 and year 0.
  EXPECT_FALSE(DateTime::TryEncodeDate(2023, 2, 29, t));
  EXPECT_FALSE(DateTime::TryEncodeDate(2024, 13, 1, t));
  EXPECT_FALSE(DateTime::TryEncodeDate(0, 1, 1, t));
  EXPECT_THROW(DateTime::EncodeDate(2024, 2, 30), EConvertError);
  int h, n, s, ms;
  DateTime::DecodeTime(2.75, h, n, s, ms);
  // 2.75 is three quarters into a day, 18:00:00.000, packed here as 180000000.
  EXPECT_EQ(h * 10000000 + n * 100000 + s * 1000 + ms, 180000000);
  // Time stamp days count from year 1: serial 1.5 becomes day 693595 and 43200000 ms, half a day.
  TTimeStamp ts = DateTime::DateTimeToTimeStamp(1.5);
  EXPECT_EQ(ts.Date, 693595);
  EXPECT_EQ(ts.Time, 43200000);
  EXPECT_DOUBLE_EQ(DateTime::TimeStampToDateTime(ts), 1.5);
  // Days of the week count from Sunday as 1, so a Tuesday is 3.
  EXPECT_EQ(DateTime::DayOfWeek(DateTime::EncodeDate(2026, 12, 15)), 3);  // a Tuesday
}

TEST(DateTime, FormatPatterns) {
  TDateTime dt = DateTime::EncodeDate(2026, 3, 5) + DateTime::EncodeTime(14, 7, 9, 42);
  struct Case {
    const char* pattern;
    const char* want;
  };
  // Pattern letters ignore case, every date separator comes out as '-', "mm" after an hour means
  // minutes, quoted text is copied, and "ddddd" and "c" stand for the short date and the short
  // date with the time.
  const Case cases[] = {
      {"yyyy-mm-dd hh:nn:ss.zzz", "2026-03-05 14:07:09.042"},
      {"MM/DD/YYYY", "03-05-2026"},
      {"d/m/yy", "5-3-26"},
      {"ddd, dd mmm yyyy", "Thu, 05 Mar 2026"},
      {"dddd mmmm", "Thursday March"},
      {"hh:mm", "14:07"},
      {"h:nn am/pm", "2:07 pm"},
      {"'at' hh", "at 14"},
      {"ddddd", "5-3-26"},
      {"c", "5-3-26 14:07:09"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DateTime::FormatDateTime(c.pattern, dt), c.want) << c.pattern;
}

TEST(DateTime, ClockHookPinsNow) {
  // The hook returns 0 seconds and 500000 microseconds; with TZ set to UTC, Now gives serial 25569
  // plus half a second as a fraction of a day.
  DateTime::SetClockHook([] { return DateTime::WallTime{0, 500000}; });
  setenv("TZ", "UTC", 1);
  tzset();
  TDateTime now = DateTime::Now();
  // The hook is cleared before the check, so the pinned clock cannot reach later tests.
  DateTime::SetClockHook(nullptr);
  EXPECT_NEAR(now, 25569.0 + 0.5 / 86400.0, 1e-9);
}
