// The built-in functions, one table per group, through real expression texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScriptEngine/uDB3Expr.h"
#include "classlib/DateTime.h"
#include "classlib/StdOut.h"

using namespace uDB3Expr;

namespace {

// 15 June 2026, 12:05:09 UTC: the same calendar day in every zone from -12 to +11.
constexpr int64_t kNoon = 1781524800 + 5 * 60 + 9;
// Used only to work out the expected day difference between DATE() and d.
constexpr double kToday = 46188;  // that day's number

// Fixture that pins the clock and captures standard output, so that the date functions give fixed
// results and CTOD's failure lines can be compared exactly; each test evaluates texts against the
// variables set here, with no dataset.
class Builtins : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every clock read during a test returns the same fixed wall time, so DATE() and TIME() do not
    // depend on when the test runs.
    DateTime::SetClockHook([] { return DateTime::WallTime{kNoon, 250000}; });
    // Text written through StdOut is appended to out_, which the CTOD tests compare line by line.
    StdOut::SetSink([this](std::string_view s) { out_ += s; });
    // Each expected value below that involves d follows from the date number 45657.
    vars_.SETVAR("d", DB3MAKEDATE(45657));  // 31 December 2024, a Tuesday
    vars_.SETVAR("n", DB3MAKENUM(3));
    vars_.SETVAR("s", DB3MAKESTR("abc"));
    vars_.SETVAR("b", DB3MAKEBOOL(true));
    // z holds the nil value, which the LEN, ISBLANK and TYPE rows use.
    vars_.SETVAR("z", DB3MAKENIL());
    // This is global state, so it is cleared to keep an interpreter set by another test out of
    // these evaluations.
    FCURRENTINTERP = nullptr;
  }
  // Empty hooks are put back so that the fixed clock and the capture do not last beyond this test.
  void TearDown() override {
    DateTime::SetClockHook({});
    StdOut::SetSink({});
  }

  // error is non-empty only when evaluation threw; value is left default in that case.
  struct Outcome {
    TDB3Value value;
    std::string error;
  };
  // Builds a fresh lexer and evaluator for each text, passing no dataset, and turns any Exception
  // into "ClassName: message" so that tests can match both the exception type and its text.
  Outcome eval(const std::string& text) {
    TDB3Lexer lexer(text);
    Outcome o;
    try {
      TDB3Expr expr(&lexer, &vars_, nullptr, nullptr);
      o.value = expr.EVALEXPR();
    } catch (const Exception& e) {
      o.error = std::string(e.ClassName()) + ": " + e.what();
    }
    return o;
  }

  struct Row {
    const char* text;
    // Each letter names one value kind, and shown is the DB3VALUETOSTR text.
    const char* kind;  // C N L D U
    std::string shown;
  };
  // ASSERT stops at the first row that throws, since its value would mean nothing; for every other
  // row both the kind and the shown text are checked.
  void check(const std::vector<Row>& cases) {
    for (const Row& c : cases) {
      const Outcome o = eval(c.text);
      ASSERT_EQ(o.error, "") << c.text;
      // Indexing by KIND assumes that the kinds run in this order from zero.
      static const char* const kLetters[] = {"C", "N", "L", "D", "U"};
      EXPECT_STREQ(kLetters[o.value.KIND], c.kind) << c.text;
      EXPECT_EQ(DB3VALUETOSTR(o.value), c.shown) << c.text;
    }
  }

  TDB3VarStore vars_;
  std::string out_;
};

// The rows show that INT truncates toward zero, that MOD takes the sign of the dividend (-7 mod 3
// is -1) and that VAL gives 0 for any trailing junk or a comma. CHR wraps modulo 256: -1 gives
// 255, 256 gives 0 and 1000 gives 1000-768 = 232. CHR(65.5) and CHR(66.5) both give 66, so the
// halves go to the even code.
TEST_F(Builtins, Numbers) {
  check({
      {"ABS(-2.5)", "N", "2.5"},      {"ABS('-3')", "N", "3"},
      {"INT(-2.7)", "N", "-2"},       {"INT(2.7)", "N", "2"},
      {"MOD(-7, 3)", "N", "-1"},      {"MOD(7, -3)", "N", "1"},
      {"MOD(5.5, 2)", "N", "1.5"},    {"MOD(6, 3)", "N", "0"},
      {"SQRT(16)", "N", "4"},         {"SQRT(2)", "N", "1.4142135623731"},
      {"EXP(0)", "N", "1"},           {"EXP(1)", "N", "2.71828182845905"},
      {"EXP(-1000)", "N", "0"},       {"LOG(1)", "N", "0"},
      {"LOG(EXP(2))", "N", "2"},      {"MAX(2, 3)", "N", "3"},
      {"MAX('5', 3)", "C", "5"},      {"MAX(2, 2.0)", "N", "2"},
      {"MIN('10', 9)", "N", "9"},     {"MIN(4, 4)", "N", "4"},
      {"VAL('12')", "N", "12"},       {"VAL(' -2.5E1 ')", "N", "-25"},
      {"VAL('12abc')", "N", "0"},     {"VAL('1,5')", "N", "0"},
      {"VAL('')", "N", "0"},          {"VAL('.5')", "N", "0.5"},
      {"VAL(12)", "N", "12"},         {"ASC('A')", "N", "65"},
      {"ASC('')", "N", "0"},          {"ASC(CHR(200))", "N", "200"},
      {"ASC(CHR(-1))", "N", "255"},   {"ASC(CHR(256))", "N", "0"},
      {"ASC(CHR(65.5))", "N", "66"},  {"ASC(CHR(66.5))", "N", "66"},
      {"ASC(CHR(1000))", "N", "232"}, {"LEN(CHR(0))", "N", "1"},
  });
  // Whether a MAX/MIN tie hands back the first argument shows in its kind.
  const Outcome tie = eval("MAX(2, '2')");
  // MAX(2, '2') is numeric and MIN('2', 2) is character, so a tie returns the first argument
  // whatever its kind.
  EXPECT_EQ(tie.value.KIND, dvNumeric);
  EXPECT_EQ(eval("MIN('2', 2)").value.KIND, dvChar);
}

// Halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4, -2.5 gives -2 and 1250 at -2 places
// gives 1200. 1.005 is stored just below itself, so it gives 1.00, which is shown as 1. A
// fractional place count acts as none, and very negative counts give 0. At -37 places, 6E36 rounds
// up to 1E37, which prints as the double's full digits.
TEST_F(Builtins, Round) {
  check({
      {"ROUND(2.5, 0)", "N", "2"},
      {"ROUND(3.5, 0)", "N", "4"},
      {"ROUND(-2.5, 0)", "N", "-2"},
      {"ROUND(1234.5678, 2)", "N", "1234.57"},
      {"ROUND(1234.5678, -2)", "N", "1200"},
      {"ROUND(1250, -2)", "N", "1200"},
      {"ROUND(0.125, 2)", "N", "0.12"},
      {"ROUND(1.005, 2)", "N", "1"},
      {"ROUND(7, 2.5)", "N", "7"},
      {"ROUND(123.456, -VAL('1E6'))", "N", "0"},
      {"ROUND(VAL('5E36'), -37)", "N", "0"},
      {"ROUND(VAL('6E36'), -37)", "N", "9999999999999999538762658202121142272"},
  });
  EXPECT_EQ(eval("ROUND(VAL('1E300'), 0)").error, "EInvalidOp: Invalid floating point operation");
  EXPECT_EQ(eval("ROUND(123.456, VAL('1E6'))").error,
            "EInvalidOp: Invalid floating point operation");
  // 1E10 scaled by 9 places is 1E19, the same value that fails on its own in
  // FloatingPointFailures.
  EXPECT_EQ(eval("ROUND(VAL('1E10'), 9)").error, "EInvalidOp: Invalid floating point operation");
}

// By default the width is 10 with no decimals and the text is right-justified. Unlike ROUND, STR
// rounds halves away from zero: 2.5 gives 3 and 0.125 gives 0.13, while 1.005 gives 1.00 because
// it is stored below itself.
TEST_F(Builtins, Str) {
  // A negative width left-justifies, and a width of 0 or one that is too narrow shows every digit
  // (LEN(STR(1, 3, 2)) is 4). Negative decimals count as none, -0.4 shows no minus sign, and a
  // width of 5.5 gives 6. The LEN sum is 64 + 64 + 65 = 193.
  check({
      {"STR(3.14159)", "C", "         3"},
      {"STR(3.14159, 8, 2)", "C", "    3.14"},
      {"STR(-2, 4)", "C", "  -2"},
      {"STR(12.345, 10, 1)", "C", "      12.3"},
      {"STR(-1.5, 6, 1)", "C", "  -1.5"},
      {"STR(3, -5)", "C", "3    "},
      {"STR(3, 0)", "C", "3"},
      {"STR(123456789012, 5)", "C", "123456789012"},
      {"STR(2.5)", "C", "         3"},
      {"STR(-2.5, 3)", "C", " -3"},
      {"STR(0.125, 5, 2)", "C", " 0.13"},
      {"STR(1.005, 5, 2)", "C", " 1.00"},
      {"STR(-0.4, 3)", "C", "  0"},
      {"STR(5, 4, -1)", "C", "   5"},
      {"STR(VAL('1E20') * 10, 1)", "C", "1000000000000000000000"},
      {"STR('7', 3)", "C", "  7"},
      {"STR(2, 5.5)", "C", "     2"},
      {"LEN(STR(1, 3, 2))", "N", "4"},
      // Whole numbers, whose digits and blanks are put together in place, at the edges.
      {"STR(-12, -5)", "C", "-12  "},
      {"STR(0)", "C", "         0"},
      {"STR(-0.0)", "C", "         0"},
      {"STR(42, 2)", "C", "42"},
      {"STR(42, 10, 0)", "C", "        42"},
      {"LEN(STR(7, 64)) + LEN(STR(7, -64)) + LEN(STR(7, 65))", "N", "193"},
      {"RIGHT(STR(7, 64), 2) + LEFT(STR(7, -64), 2)", "C", " 77 "},
      {"STR(9007199254740991, 17)", "C", " 9007199254740991"},
      {"STR(9007199254740992, 17)", "C", " 9007199254740992"},
      {"STR(-9007199254740991, -20)", "C", "-9007199254740991   "},
  });
}

// TRIM and RTRIM drop only trailing characters, and trailing CHR(0) goes as well. Case changes and
// ISALPHA leave bytes above 127 untouched. AT is case-sensitive and finds nothing for an empty
// needle.
TEST_F(Builtins, Text) {
  // LEN of a non-string counts its shown text (123 and .T. both give 3, nil gives 0). SUBSTR
  // raises a start below 1 to 1 but keeps the length, and 2.5 and 1.5 both act as 2. STUFF treats
  // position 0 as 1 and appends past the end. IIF treats a non-empty string as true, and TYPE
  // gives U for an expression or a non-string.
  check({
      {"ALLTRIM('  a b  ')", "C", "a b"},
      {"LTRIM('  a  ')", "C", "a  "},
      {"TRIM('  a  ')", "C", "  a"},
      {"RTRIM(CHR(9) + 'a' + CHR(0))", "C", "\ta"},
      {"UPPER('abc\xe9')", "C", "ABC\xe9"},
      {"LOWER('ABC\xc9')", "C", "abc\xc9"},
      {"AT('b', 'abcb')", "N", "2"},
      {"AT('', 'abc')", "N", "0"},
      {"AT('x', 'abc')", "N", "0"},
      {"AT('B', 'abc')", "N", "0"},
      {"LEN('abc')", "N", "3"},
      {"LENGTH('abcd')", "N", "4"},
      {"LEN(123)", "N", "3"},
      {"LEN(.T.)", "N", "3"},
      {"LEN(z)", "N", "0"},
      {"LEN(DATE())", "N", "8"},
      {"LEN(DTOC(DATE()))", "N", "10"},
      {"LEFT('abc', 5)", "C", "abc"},
      {"LEFT('abc', 2)", "C", "ab"},
      {"LEFT('abc', 0)", "C", ""},
      {"LEFT('abc', -1)", "C", ""},
      {"LEFT('abc', VAL('1E30'))", "C", "abc"},
      {"RIGHT('abc', 2)", "C", "bc"},
      {"RIGHT('abc', 0)", "C", ""},
      {"RIGHT('abc', 9)", "C", "abc"},
      {"SUBSTR('hello', 2)", "C", "ello"},
      {"SUBSTR('hello', 2, 3)", "C", "ell"},
      {"SUBSTR('hello', 9)", "C", ""},
      {"SUBSTR('hello', 5, 9)", "C", "o"},
      {"SUBSTR('hello', 6)", "C", ""},
      {"SUBSTR('abcdef', 0, 2)", "C", "ab"},
      {"SUBSTR('abcdef', -3, 2)", "C", "ab"},
      {"SUBSTR('abcdef', 2, 0)", "C", ""},
      {"SUBSTR('abcdef', 2, -1)", "C", ""},
      {"SUBSTR('abcdef', 2.5, 1.5)", "C", "bc"},
      {"SUBSTRING('abcdef', 3, 2)", "C", "cd"},
      {"STUFF('abcdef', 2, 3, 'XY')", "C", "aXYef"},
      {"STUFF('abc', 0, 2, 'X')", "C", "Xabc"},
      {"STUFF('abc', 5, 1, 'X')", "C", "abcX"},
      {"STUFF('abc', 4, 1, 'X')", "C", "abcX"},
      {"STUFF('abc', 2, 0, 'X')", "C", "aXbc"},
      {"STUFF('abc', 2, 9, 'X')", "C", "aX"},
      {"STUFF('abc', 2, 1, '')", "C", "ac"},
      {"STUFF('abc', 3, 1, 'X')", "C", "abX"},
      {"STUFF('', 1, 1, 'X')", "C", "X"},
      {"REPLICATE('ab', 3)", "C", "ababab"},
      {"REPLICATE('ab', 0)", "C", ""},
      {"REPLICATE('ab', -2)", "C", ""},
      {"REPLICATE('', VAL('1E12'))", "C", ""},
      {"SPACE(3)", "C", "   "},
      {"SPACE(0)", "C", ""},
      {"SPACE(-4)", "C", ""},
      {"ISALPHA('a1')", "L", ".T."},
      {"ISALPHA('1a')", "L", ".F."},
      {"ISALPHA('')", "L", ".F."},
      {"ISALPHA('\xe9')", "L", ".F."},
      {"ISLOWER('abc')", "L", ".T."},
      {"ISLOWER('Abc')", "L", ".F."},
      {"ISUPPER('Abc')", "L", ".T."},
      {"ISUPPER('')", "L", ".F."},
      {"ISBLANK(0)", "L", ".T."},
      {"ISBLANK('  ')", "L", ".T."},
      {"ISBLANK(.F.)", "L", ".F."},
      {"ISBLANK(z)", "L", ".T."},
      {"ISBLANK(d)", "L", ".F."},
      {"ISBLANK(1)", "L", ".F."},
      {"IIF(.F., 1, 'x')", "C", "x"},
      {"IIF('N', 1, 2)", "N", "1"},
      {"IIF('', 1, d)", "D", "12-31-24"},
      {"NVL(unknown, 5)", "N", "5"},
      {"NVL(s, 5)", "C", "abc"},
      {"TYPE('s')", "C", "C"},
      {"TYPE('N')", "C", "N"},
      {"TYPE('b')", "C", "L"},
      {"TYPE('d')", "C", "D"},
      {"TYPE('z')", "C", "U"},
      {"TYPE('nothing')", "C", "U"},
      {"TYPE('1+1')", "C", "U"},
      {"TYPE(1)", "C", "U"},
  });
  // The result length is too large in each case: REPLICATE of 'ab' 1E9 times would be 2E9
  // characters. REPLICATE('', 1E12) above passes because its result is empty.
  EXPECT_EQ(eval("SPACE(VAL('1E12'))").error, "ERangeError: Range check error");
  EXPECT_EQ(eval("REPLICATE('ab', VAL('1E9'))").error, "ERangeError: Range check error");
  EXPECT_EQ(eval("STR(1, VAL('1E12'))").error, "ERangeError: Range check error");
  // "1." and 268435455 places would pass the bound by two characters.
  EXPECT_EQ(eval("STR(1, 0, VAL('268435455'))").error, "ERangeError: Range check error");
}

// Date 0 is the base day that DTOS(0) shows. DOW gives 3 for a Tuesday, so the week starts with 1.
// Non-date arguments act as day numbers near the base: 'x' and nil become 0. A fraction of a day
// is dropped, and DATE ignores its arguments.
TEST_F(Builtins, Dates) {
  // DTOC shows four year digits, while a date value's shown text has two. CTOD reads the day first
  // and accepts '/', '-' or '.' with blanks around them. Two-digit year 76 goes to the 1900s and
  // 75 to the 2000s, a missing year takes the current one, and a trailing time is ignored.
  check({
      {"DTOC(d)", "C", "12-31-2024"},
      {"DTOS(d)", "C", "20241231"},
      {"DTOS(0)", "C", "18991230"},
      {"DAY(d)", "N", "31"},
      {"MONTH(d)", "N", "12"},
      {"YEAR(d)", "N", "2024"},
      {"DOW(d)", "N", "3"},
      {"CDOW(d)", "C", "Tuesday"},
      {"CMONTH(d)", "C", "December"},
      {"DOY(d)", "N", "366"},
      {"DOY(d + 1)", "N", "1"},
      {"CDOW(d + 4)", "C", "Saturday"},
      {"CMONTH(d + 1)", "C", "January"},
      {"MONTH(5)", "N", "12"},
      {"YEAR('x')", "N", "1899"},
      {"CDOW(unknown)", "C", "Saturday"},
      {"DAY(d + 0.99)", "N", "31"},
      {"DATE()", "D", "06-15-26"},
      {"DATE(1, 2)", "D", "06-15-26"},
      {"DATE() - d", "N", std::to_string(static_cast<int>(kToday) - 45657)},
      {"DTOS(DATE())", "C", "20260615"},
      {"CTOD('31/12/2024')", "D", "12-31-24"},
      {"DTOS(CTOD('31-12-2024'))", "C", "20241231"},
      {"DTOS(CTOD('5/6/24'))", "C", "20240605"},
      {"DTOS(CTOD('5/6/76'))", "C", "19760605"},
      {"DTOS(CTOD('5/6/75'))", "C", "20750605"},
      {"DTOS(CTOD('5.6.2001'))", "C", "20010605"},
      {"DTOS(CTOD(' 7 - 8 - 1999 '))", "C", "19990807"},
      {"DTOS(CTOD('7-8'))", "C", "20260807"},
      {"DTOS(CTOD('29-02-2024 10:30'))", "C", "20240229"},
      {"DTOS(CTOD('1-1-0033'))", "C", "00330101"},
  });
  // None of the CTOD rows above may fail, since each failure would print a line here.
  EXPECT_EQ(out_, "");
}

// A failing CTOD does not throw: it returns date 0 and prints one line that starts with "CTOD
// Failed : " and the input. The inputs fail for a month above 12 when read day first, a day that
// does not exist, too many or too few parts, trailing text, an hour of 25, day 0, or a year that
// is too large.
TEST_F(Builtins, CtodFailures) {
  struct Case {
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {"12/31/2024", "CTOD Failed : 12/31/2024, 12-31-2024?-\n"},
      {"", "CTOD Failed : , ?-\n"},
      {"30-02-2024", "CTOD Failed : 30-02-2024, 30-02-2024?-\n"},
      {"29-02-2023", "CTOD Failed : 29-02-2023, 29-02-2023?-\n"},
      {"1-2-3-4", "CTOD Failed : 1-2-3-4, 1-2-3-4?-\n"},
      {"abc", "CTOD Failed : abc, -bc?-\n"},
      {"31-12-2024x", "CTOD Failed : 31-12-2024x, 31-12-2024x?-\n"},
      {"31-12-2024 25:00", "CTOD Failed : 31-12-2024 25:00, 31-12-2024 25:00?-\n"},
      {"0-1-2024", "CTOD Failed : 0-1-2024, 0-1-2024?-\n"},
      {"7", "CTOD Failed : 7, -?-\n"},
      {"1-1-10000", "CTOD Failed : 1-1-10000, 1-1-10000?-\n"},
      {"99999999999-1-1", "CTOD Failed : 99999999999-1-1, 99999999999-1-1?-\n"},
  };
  for (const Case& c : cases) {
    out_.clear();
    const Outcome o = eval(std::string("CTOD('") + c.text + "')");
    ASSERT_EQ(o.error, "") << c.text;
    EXPECT_EQ(o.value.KIND, dvDate) << c.text;
    EXPECT_EQ(o.value.DATE, 0) << c.text;
    EXPECT_EQ(out_, c.line) << c.text;
  }
  // DTOC's text does not read back when the day is above 12.
  out_.clear();
  // DTOC(d) puts the month first, so CTOD reads 31 as the month, returns 0 and prints.
  EXPECT_EQ(eval("CTOD(DTOC(d))").value.DATE, 0);
  EXPECT_NE(out_, "");
}

// TIME() formats the pinned clock in local time, so the expected text is built through the same
// ToLocal conversion instead of fixed digits, which keeps the test independent of the zone.
TEST_F(Builtins, Time) {
  const Outcome o = eval("TIME()");
  ASSERT_EQ(o.error, "");
  ASSERT_EQ(o.value.STR.size(), 8u);
  const DateTime::LocalTime lt = DateTime::ToLocal(kNoon);
  EXPECT_EQ(o.value.STR, Format("%.2d:%.2d:%.2d", lt.hour, lt.minute, lt.second));
}

// With no dataset, EOF and BOF are both true, the counts are zero and FIELD is empty, while TYPE
// still finds memory variables.
TEST_F(Builtins, WithoutADataset) {
  check({
      {"EOF()", "L", ".T."},
      {"BOF()", "L", ".T."},
      {"EOF('x')", "L", ".T."},
      {"RECNO()", "N", "0"},
      {"RECCOUNT()", "N", "0"},
      {"FCOUNT()", "N", "0"},
      {"DELETED()", "L", ".F."},
      {"FIELD(1)", "C", ""},
      {"TYPE('s')", "C", "C"},
  });
}

// Alternative names report under the base name (LENGTH as LEN, RTRIM as TRIM, SUBSTRING as
// SUBSTR), and each message gives the least and greatest argument count.
TEST_F(Builtins, ArgumentCounts) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"LENGTH()", "Function LEN expects 1-1 arguments, got 0"},
      {"LEN(1, 2)", "Function LEN expects 1-1 arguments, got 2"},
      {"RTRIM('a', 'b')", "Function TRIM expects 1-1 arguments, got 2"},
      {"DAY()", "Function DAY expects 1-1 arguments, got 0"},
      {"SUBSTRING('a')", "Function SUBSTR expects 2-3 arguments, got 1"},
      {"SUBSTR('a', 1, 2, 3)", "Function SUBSTR expects 2-3 arguments, got 4"},
      {"STR()", "Function STR expects 1-3 arguments, got 0"},
      {"STR(1, 2, 3, 4)", "Function STR expects 1-3 arguments, got 4"},
      {"STUFF('a', 1, 1)", "Function STUFF expects 4-4 arguments, got 3"},
      {"IIF(.T., 1)", "Function IIF expects 3-3 arguments, got 2"},
      {"ROUND(1)", "Function ROUND expects 2-2 arguments, got 1"},
      {"MOD(1, 2, 3)", "Function MOD expects 2-2 arguments, got 3"},
      {"TYPE()", "Function TYPE expects 1-1 arguments, got 0"},
      {"FIELD()", "Function FIELD expects 1-1 arguments, got 0"},
      {"CTOD()", "Function CTOD expects 1-1 arguments, got 0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(eval(c.text).error, std::string("EDB3ExprError: ") + c.error);
  EXPECT_EQ(eval("length('ab')").value.NUM, 2);  // names are upper-cased first
  // An unknown name is reported upper-cased and in quotes.
  EXPECT_EQ(eval("Nothing(1)").error,
            "EDB3ExprError: TDB3Expr.CallBuiltin> Unknown function: \"NOTHING\"");
}

// Math failures raise separate exception classes: EZeroDivide for LOG(0) and any MOD by zero,
// EOverflow for EXP(1000) and for 1E308 divided by 1E-308, which would be 1E616, and EInvalidOp
// for the domain errors and for rounding 1E19.
TEST_F(Builtins, FloatingPointFailures) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"SQRT(-1)", "EInvalidOp: Invalid floating point operation"},
      {"LOG(-1)", "EInvalidOp: Invalid floating point operation"},
      {"LOG(0)", "EZeroDivide: Division by zero"},
      {"MOD(5, 0)", "EZeroDivide: Division by zero"},
      {"MOD(0, 0)", "EZeroDivide: Division by zero"},
      {"EXP(1000)", "EOverflow: Floating point overflow"},
      {"ROUND(VAL('1E19'), 0)", "EInvalidOp: Invalid floating point operation"},
      {"MOD(VAL('1E308'), VAL('1E-308'))", "EOverflow: Floating point overflow"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.text).error, c.error) << c.text;
}

}  // namespace
