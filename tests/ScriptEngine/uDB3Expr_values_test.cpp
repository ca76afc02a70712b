// Values, their conversions and comparisons, and the memory-variable store.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ScriptEngine/uDB3Expr.h"
#include "classlib/DateTime.h"

using namespace uDB3Expr;

namespace {

// Each maker sets its kind and its one payload field and leaves the other fields zero or empty;
// DB3MAKEDATE keeps the fraction of a day.
TEST(Values, MakersClearTheOtherFields) {
  const TDB3Value s = DB3MAKESTR("x");
  EXPECT_EQ(s.KIND, dvChar);
  EXPECT_EQ(s.NUM, 0);
  EXPECT_FALSE(s.BOOL);
  EXPECT_EQ(s.DATE, 0);
  const TDB3Value n = DB3MAKENUM(5);
  EXPECT_EQ(n.KIND, dvNumeric);
  EXPECT_EQ(n.STR, "");
  EXPECT_EQ(n.DATE, 0);
  const TDB3Value b = DB3MAKEBOOL(true);
  EXPECT_EQ(b.KIND, dvLogical);
  EXPECT_EQ(b.NUM, 0);
  const TDB3Value d = DB3MAKEDATE(45000.5);
  EXPECT_EQ(d.KIND, dvDate);
  EXPECT_EQ(d.DATE, 45000.5);
  EXPECT_EQ(d.NUM, 0);
  const TDB3Value nil = DB3MAKENIL();
  EXPECT_EQ(nil.KIND, dvNil);
  EXPECT_EQ(nil.STR, "");
}

TEST(Values, NumberText) {
  struct Case {
    double n;
    const char* text;
  };
  const Case cases[] = {
      {3, "3"},
      {42, "42"},
      {-7, "-7"},
      {-0.0, "0"},
      {0, "0"},
      {-0.5, "-0.5"},
      {2.5, "2.5"},
      {0.1 + 0.2, "0.3"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {-2.0 / 3, "-0.666666666666667"},
      {0.00001234, "0.00001234"},
      {0.000001234, "1.234E-6"},
      {0.000000123, "1.23E-7"},
      {1e-7, "1E-7"},
      {1e15, "1000000000000000"},
      {1e15 + 0.5, "1E15"},
      {123456789012345.5, "123456789012346"},
      {12345678901234.5, "12345678901234.5"},
      {1234.5678, "1234.5678"},
      {100.25, "100.25"},
      {9007199254740993.0, "9007199254740992"},
      {9223372036854775808.0, "9223372036854775808"},
      {1e20, "100000000000000000000"},
      {-1.8446744073709552e19, "-18446744073709551616"},
      {1180591620717411303424.0, "1180591620717411303424"},
      {std::numeric_limits<double>::min(), "2.2250738585072E-308"},
      {1.5e-300, "1.5E-300"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(number_text(c.n), c.text) << c.n;
    EXPECT_EQ(DB3VALUETOSTR(DB3MAKENUM(c.n)), c.text) << c.n;
  }
}

// Text keeps its spaces and an embedded zero byte. A date drops its time fraction and, with no
// current interpreter, shows MM-DD-YY, with day 0 on 12-30-1899. date_text with true gives
// four-digit years, zero-padded for year 33.
TEST(Values, TextOfOtherKinds) {
  struct Case {
    TDB3Value v;
    const char* text;
  };
  const Case cases[] = {
      {DB3MAKESTR("  a b "), "  a b "},
      {DB3MAKESTR(std::string("a\0b", 3)), nullptr},
      {DB3MAKEBOOL(true), ".T."},
      {DB3MAKEBOOL(false), ".F."},
      {DB3MAKENIL(), ""},
      {DB3MAKEDATE(DateTime::EncodeDate(2024, 12, 31)), "12-31-24"},
      {DB3MAKEDATE(DateTime::EncodeDate(2024, 12, 31) + 0.75), "12-31-24"},
      {DB3MAKEDATE(0), "12-30-99"},
      {DB3MAKEDATE(DateTime::EncodeDate(2005, 3, 7)), "03-07-05"},
  };
  FCURRENTINTERP = nullptr;  // no interpreter: SET CENTURY reads as OFF
  for (const Case& c : cases) {
    // A null expected text marks the embedded-zero case, whose expectation cannot be held in a C
    // string.
    if (c.text == nullptr) {
      EXPECT_EQ(DB3VALUETOSTR(c.v), std::string("a\0b", 3));
      continue;
    }
    EXPECT_EQ(DB3VALUETOSTR(c.v), c.text);
  }
  EXPECT_EQ(date_text(DateTime::EncodeDate(2024, 12, 31), true), "12-31-2024");
  EXPECT_EQ(date_text(0, true), "12-30-1899");
  EXPECT_EQ(date_text(DateTime::EncodeDate(33, 1, 2), true), "01-02-0033");
}

// Text converts only when all of it, surrounding whitespace aside, is one decimal number with
// optional sign and exponent; anything else, such as '1,5', '0x10', '$10' or '12abc', gives 0.
// Logicals give 1 or 0, dates their serial with the fraction, and nil 0.
TEST(Values, NumberForm) {
  struct Case {
    TDB3Value v;
    double n;
  };
  const Case cases[] = {
      {DB3MAKESTR(" 12 "), 12},        {DB3MAKESTR("\t-2.5E1 \n"), -25},
      {DB3MAKESTR("1e3"), 1000},       {DB3MAKESTR("+7"), 7},
      {DB3MAKESTR("0.5"), 0.5},        {DB3MAKESTR("12abc"), 0},
      {DB3MAKESTR("1,5"), 0},          {DB3MAKESTR(""), 0},
      {DB3MAKESTR("   "), 0},          {DB3MAKESTR("abc"), 0},
      {DB3MAKESTR("1 2"), 0},          {DB3MAKESTR("$10"), 0},
      {DB3MAKESTR("0x10"), 0},         {DB3MAKENUM(-3.5), -3.5},
      {DB3MAKEBOOL(true), 1},          {DB3MAKEBOOL(false), 0},
      {DB3MAKEDATE(45000.7), 45000.7}, {DB3MAKENIL(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(DB3VALUETONUM(c.v), c.n) << c.v.STR;
}

// Infinity and NaN words, in any case and with spaces around them, raise math errors instead of
// converting, while a number past the double range converts to 0.
TEST(Values, SpecialWordsAreErrors) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {{"Inf", "Floating point overflow"},
                        {" -INF ", "Floating point overflow"},
                        {"nan", "Invalid floating point operation"}};
  for (const Case& c : cases) {
    try {
      DB3VALUETONUM(DB3MAKESTR(c.text));
      ADD_FAILURE() << c.text;
    } catch (const EMathError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(DB3VALUETONUM(DB3MAKESTR("1e999")), 0);  // out of range: no number
}

// Text is true when it holds any non-whitespace character, so even 'F' and '.F.' are true. Numbers
// are true when nonzero, and dates and nil are false.
TEST(Values, LogicalForm) {
  struct Case {
    TDB3Value v;
    bool b;
  };
  const Case cases[] = {
      {DB3MAKESTR("F"), true},        {DB3MAKESTR(".F."), true},   {DB3MAKESTR(""), false},
      {DB3MAKESTR(" \t\r\n"), false}, {DB3MAKESTR(" x "), true},   {DB3MAKENUM(0), false},
      {DB3MAKENUM(-0.0), false},      {DB3MAKENUM(0.1), true},     {DB3MAKEBOOL(true), true},
      {DB3MAKEBOOL(false), false},    {DB3MAKEDATE(45000), false}, {DB3MAKENIL(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(DB3VALUETOBOOL(c.v), c.b) << c.v.STR;
}

// The right value is turned into the left's kind. Number 5 equals text '5.0', whose number is 5,
// whereas text '5.0' compared with number 5 meets the text '5'. Text compares exactly, case and
// trailing spaces included. Dates and numbers compare by whole day, nil equals only nil, and a
// logical meets the logical form of the right, so .T. equals 'x'.
TEST(Values, EqualityFollowsTheLeftKind) {
  struct Case {
    TDB3Value a, b;
    bool equal;
  };
  const Case cases[] = {
      {DB3MAKESTR("abc"), DB3MAKESTR("abc"), true},
      {DB3MAKESTR("abc"), DB3MAKESTR("abc "), false},
      {DB3MAKESTR("ABC"), DB3MAKESTR("abc"), false},
      {DB3MAKESTR("ab"), DB3MAKESTR("abc"), false},
      {DB3MAKENUM(5), DB3MAKESTR("5"), true},
      {DB3MAKESTR("5"), DB3MAKENUM(5), true},
      {DB3MAKESTR("5.0"), DB3MAKENUM(5), false},
      {DB3MAKENUM(5), DB3MAKESTR("5.0"), true},
      {DB3MAKENUM(5), DB3MAKESTR("x"), false},
      {DB3MAKENUM(0), DB3MAKESTR("x"), true},
      {DB3MAKEBOOL(true), DB3MAKESTR("x"), true},
      {DB3MAKEBOOL(true), DB3MAKENUM(1), true},
      {DB3MAKENUM(1), DB3MAKEBOOL(true), true},
      {DB3MAKEBOOL(false), DB3MAKESTR(" "), true},
      {DB3MAKENIL(), DB3MAKENIL(), true},
      {DB3MAKENIL(), DB3MAKENUM(0), false},
      {DB3MAKENUM(0), DB3MAKENIL(), false},
      {DB3MAKESTR(""), DB3MAKENIL(), false},
      {DB3MAKEDATE(45000.7), DB3MAKENUM(45000), true},
      {DB3MAKEDATE(45000.7), DB3MAKEDATE(45000.2), true},
      {DB3MAKEDATE(45000), DB3MAKENUM(45001), false},
      {DB3MAKESTR("01-02-03"), DB3MAKEDATE(DateTime::EncodeDate(2003, 1, 2)), true},
  };
  // No interpreter is current, so a date on the right becomes the two-digit-year text '01-02-03'.
  FCURRENTINTERP = nullptr;
  for (const Case& c : cases)
    EXPECT_EQ(DB3VALUESEQUAL(c.a, c.b), c.equal)
        << DB3VALUETOSTR(c.a) << " = " << DB3VALUETOSTR(c.b);
}

// Text orders by unsigned bytes, with a prefix first. A number on the left turns the right into a
// number, so 10 against '9' is positive, while text on the left compares texts, so '10' comes
// before '9'. Dates and numbers compare by whole day; logicals and nil on the left order every
// pair as equal.
TEST(Values, OrderingFollowsTheLeftKind) {
  struct Case {
    TDB3Value a, b;
    int sign;
  };
  const Case cases[] = {
      {DB3MAKESTR("abc"), DB3MAKESTR("abd"), -1},
      {DB3MAKESTR("ab"), DB3MAKESTR("abc"), -1},
      {DB3MAKESTR("Z"), DB3MAKESTR("a"), -1},
      {DB3MAKESTR("\xe9"), DB3MAKESTR("z"), 1},  // unsigned bytes
      {DB3MAKESTR("b"), DB3MAKESTR("abc"), 1},
      {DB3MAKESTR("10"), DB3MAKENUM(9), -1},  // as text
      {DB3MAKENUM(10), DB3MAKESTR("9"), 1},   // as numbers
      {DB3MAKENUM(2), DB3MAKENUM(2), 0},
      {DB3MAKEDATE(45000.9), DB3MAKENUM(45000.1), 0},
      {DB3MAKEDATE(45000), DB3MAKEDATE(45001), -1},
      {DB3MAKEBOOL(true), DB3MAKEBOOL(false), 0},
      {DB3MAKEBOOL(false), DB3MAKENUM(7), 0},
      {DB3MAKENIL(), DB3MAKENUM(5), 0},
  };
  for (const Case& c : cases) {
    const int r = DB3COMPAREVALUES(c.a, c.b);
    // Only the sign of the result is checked.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << DB3VALUETOSTR(c.a) << " vs " << DB3VALUETOSTR(c.b);
  }
}

// Setting a name that already exists in another case replaces the value but keeps the first
// spelling and the same slot; RELEASE matches the same way.
TEST(VarStore, CaseInsensitiveNamesKeepFirstSpelling) {
  TDB3VarStore store;
  store.SETVAR("Total", DB3MAKENUM(1));
  store.SETVAR("TOTAL", DB3MAKENUM(2));
  EXPECT_EQ(store.count(), 1);
  EXPECT_EQ(store.name_at(0), "Total");
  TDB3Value v;
  ASSERT_TRUE(store.GETVAR("total", v));
  EXPECT_EQ(v.NUM, 2);
  store.RELEASE("total");
  EXPECT_EQ(store.count(), 0);
  EXPECT_FALSE(store.VAREXISTS("Total"));

  // ISO-8859-1 capitals fold too; the multiplication sign (215) is no letter.
  store.SETVAR("\xc9t\xc9", DB3MAKESTR("summer"));
  EXPECT_TRUE(store.VAREXISTS("\xe9t\xe9"));
  EXPECT_EQ(store.INDEXOF("\xe9T\xe9"), 0);
  store.SETVAR("a\xd7", DB3MAKENUM(1));
  EXPECT_FALSE(store.VAREXISTS("a\xf7"));
  // Code 255 is a small letter without a capital here: it does not match "Y".
  store.SETVAR("\xff", DB3MAKENUM(2));
  EXPECT_FALSE(store.VAREXISTS("Y"));
  EXPECT_FALSE(store.VAREXISTS("y"));
}

// RELEASE removes one entry and moves later ones down, ignoring unknown names. A failed GETVAR
// sets its output to nil rather than leaving the old value.
TEST(VarStore, ReleaseKeepsTheOthersInOrder) {
  TDB3VarStore store;
  store.SETVAR("a", DB3MAKENUM(1));
  store.SETVAR("b", DB3MAKESTR("two"));
  store.SETVAR("c", DB3MAKEBOOL(true));
  store.RELEASE("A");
  store.RELEASE("nothing");
  ASSERT_EQ(store.count(), 2);
  EXPECT_EQ(store.INDEXOF("b"), 0);
  EXPECT_EQ(store.INDEXOF("c"), 1);
  EXPECT_EQ(store.INDEXOF("a"), -1);
  TDB3Value v = DB3MAKENUM(9);
  EXPECT_TRUE(store.GETVAR("B", v));
  EXPECT_EQ(v.STR, "two");
  EXPECT_FALSE(store.GETVAR("a", v));
  EXPECT_EQ(v.KIND, dvNil);
  // The store keeps a copy.
  TDB3Value mine = DB3MAKESTR("x");
  // SETVAR stores a copy, so later changes to the caller's value do not reach the store.
  store.SETVAR("d", mine);
  mine.STR = "changed";
  ASSERT_TRUE(store.GETVAR("d", v));
  EXPECT_EQ(v.STR, "x");
  // CLEARALL empties the store, so earlier names no longer exist.
  store.CLEARALL();
  EXPECT_EQ(store.count(), 0);
  EXPECT_FALSE(store.VAREXISTS("b"));
}

}  // namespace
