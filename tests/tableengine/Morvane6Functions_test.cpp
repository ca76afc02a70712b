// The built-in function library: every function's results and edge cases, its error
// messages, and the start-up registration (names, order, the three field variables).
#include "tableengine/Morvane6Functions.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "classlib/DateTime.h"
#include "classlib/Text.h"
#include "classlib/Variant.h"
#include "tableengine/Morvane6Dates.h"
#include "tableengine/Morvane6Globals.h"
#include "tableengine/Morvane6SQL.h"
#include "tableengine/Morvane6Tools.h"

namespace {

using namespace Morvane6SQL;

// A field variable that returns the same value and result type on every read, so expressions can
// use known field contents. It reports itself as a table field (ZKSQLTYPEVARDBF) and carries a
// declared length.
class value_field : public TzkUserDefFieldVar {
 public:
  value_field(std::string_view name, TzkExpResultType type, int32_t length, Variant value)
      : TzkUserDefFieldVar(name), type_(type), value_(std::move(value)) {
    // The declared length is what STR falls back on when the link's default width is -1: N is
    // given length 8, so STR(N) then pads to 8 characters.
    VARLENGTH(length);
  }
  int32_t FIELDVARTYPE() const override { return Morvane6Globals::ZKSQLTYPEVARDBF; }
  // Nothing is evaluated here: each call copies the stored value into BUFVAR and the stored type
  // into EXPRESSULT, so repeated reads of one field always agree.
  void FIELDVARRESULT(Variant& BUFVAR, TzkExpResultType& EXPRESULT) override {
    BUFVAR = value_;
    EXPRESULT = type_;
  }

 private:
  TzkExpResultType type_;
  Variant value_;
};

class small_table : public TzkExpUserLink {
 public:
  small_table() {
    REGISTERFIELDVAR(std::make_unique<value_field>("NAME", rtText, 10, "SMITH     "));
    REGISTERFIELDVAR(std::make_unique<value_field>("N", rtFloat, 8, 42.5));
    REGISTERFIELDVAR(std::make_unique<value_field>("X", rtFloat, 6, 3.14159));
    REGISTERFIELDVAR(std::make_unique<value_field>("D", rtDate, 8, 2444240.0));
    REGISTERFIELDVAR(std::make_unique<value_field>("L", rtBoolean, 1, true));
  }
};

// Evaluates one expression and flattens the outcome into a single comparable string, "<result type
// word> <value>". Booleans print as .T./.F., texts are quoted, and Null and Empty are spelled out.
// Any other form goes through AsString. The word comes from the handler's RESULTTYPE, not from the
// Variant's form, which is why a case can read "Empty Null" or "Date 1". An Exception from parsing
// or evaluating becomes "error: " plus its message, so result and error cases compare the same
// way.
std::string describe(TzkExpUserLink* link, const std::string& text) {
  try {
    // Construction parses the text. Errors raised while parsing, such as an unknown name like
    // SQRTPI, are thrown here and are still caught below.
    TzkExpHandler h(link, text);
    Variant v;
    h.EXPRESSIONRESULT(v);
    std::string value;
    switch (v.Type()) {
      case VarType::Boolean:
        value = v.AsBoolean() ? ".T." : ".F.";
        break;
      case VarType::String:
        value = "'" + v.AsString() + "'";
        break;
      case VarType::Null:
        value = "Null";
        break;
      case VarType::Empty:
        value = "Empty";
        break;
      default:
        value = v.AsString();
        break;
    }
    // The type word and the value are joined by one space. For example, ABS(-2.5) yields result
    // type Number and value 2.5, giving "Number 2.5".
    return std::string(result_type_word(h.RESULTTYPE())) + " " + value;
  } catch (const Exception& e) {
    return std::string("error: ") + e.Message();
  }
}

// Each test gets a fresh small_table. Changes such as DEFAULTSTRSIZE therefore stay within the
// test that makes them.
class FunctionsTest : public ::testing::Test {
 protected:
  small_table link;
};

// Table-driven: each case is an expression and the exact describe() string it must produce. Edge
// cases sit next to ordinary ones, for example negative MOD operands, ROUND with out-of-range or
// text decimals, empty search strings and the blank date from CTOD('').
TEST_F(FunctionsTest, Results) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      // Numbers.
      {"ABS(-2.5)", "Number 2.5"},
      {"ABS(D - 2444241)", "Number 1"},
      {"INT(-2.7)", "Number -2"},
      {"INT(2.7)", "Number 2"},
      {"CEILING(-2.5)", "Number -2"},
      {"CEILING(2.1)", "Number 3"},
      {"FLOOR(-2.5)", "Number -3"},
      {"FLOOR(2.9)", "Number 2"},
      {"MOD(7, -3)", "Number 1"},
      {"MOD(-7, 3)", "Number -1"},
      {"MOD(7.9, 3)", "Number 1"},
      {"MOD(-2147483648, -1)", "Number 0"},
      {"ROUND(1234.5678, -2)", "Number 1200"},
      {"ROUND(3.14159, 2)", "Number 3.14"},
      {"ROUND(2.96, 1)", "Number 3"},
      {"ROUND(1260, -2)", "Number 1300"},
      {"ROUND(-2.7, 0)", "Number -3"},
      {"ROUND(2.5)", "Number 3"},
      {"ROUND(-2.5)", "Number -3"},
      {"ROUND(0.125, 2)", "Number 0.13"},
      {"ROUND(X, 2.5)", "Number 3.14"},
      {"ROUND(1.5, 400)", "Number 1.5"},
      {"ROUND(1.5, -400)", "Number 0"},
      {"ROUND(N, 'a')", "Number 43"},
      {"SQRTPI + 1", "error: There is no function for SQRTPI"},
      {"PI()", "Number 3.14159265358979"},
      {"PI() = PI", "Boolean .T."},
      {"ROUND(DTOR(180), 10)", "Number 3.1415926536"},
      {"ROUND(RTOD(PI()), 10)", "Number 180"},
      {"ROUND(SIN(PI() / 2), 10)", "Number 1"},
      {"ROUND(COS(PI()), 10)", "Number -1"},
      {"ROUND(TAN(PI() / 4), 10)", "Number 1"},
      {"ROUND(ACOS(0.5) * 3, 10)", "Number 3.1415926536"},
      {"ROUND(ASIN(1) * 2, 10)", "Number 3.1415926536"},
      {"ROUND(ATAN(1) * 4, 10)", "Number 3.1415926536"},
      {"ROUND(ATN2(1, 1) * 4, 10)", "Number 3.1415926536"},
      {"ROUND(ATN2(0, -1), 10)", "Number 3.1415926536"},
      {"ATN2(0, 0)", "Number 0"},
      {"ROUND(LOG(10), 10)", "Number 2.302585093"},
      {"LOG10(1000)", "Number 3"},
      {"VAL('12abc')", "Number 0"},
      {"VAL(' 12.5 ')", "Number 12.5"},
      {"VAL('')", "Number 0"},
      {"VAL('-3')", "Number -3"},
      // Texts.
      {"ALLTRIM(CHR(9) + ' ab ' + CHR(0))", "Text 'ab'"},
      {"LTRIM('  ab  ')", "Text 'ab  '"},
      {"RTRIM('  ab  ')", "Text '  ab'"},
      {"TRIM(NAME)", "Text 'SMITH'"},
      {"UPPER('abc' + CHR(224))", "Text 'ABC\xC0'"},
      {"LOWER('ABC' + CHR(192) + CHR(215))", "Text 'abc\xE0\xD7'"},
      {"PROPER('hello WORLD-wide 3rd')", "Text 'Hello World-Wide 3rd'"},
      {"PROPER(\"o'neil mc_do\")", "Text 'O'neil Mc_Do'"},
      {"SOUNDEX('Robert')", "Text 'R163'"},
      {"SOUNDEX('Tymczak')", "Text 'T522'"},
      {"SOUNDEX('  ')", "Text ''"},
      {"LEN('abc  ')", "Number 5"},
      {"LEN(NAME)", "Number 10"},
      {"ASC('')", "Number 0"},
      {"ASC('A')", "Number 65"},
      {"CHR(65.5)", "Text 'B'"},
      {"CHR(66.5)", "Text 'B'"},
      {"ASC(CHR(0))", "Number 0"},
      {"SPACE(3)", "Text '   '"},
      {"SPACE(-1)", "Text ''"},
      {"RIGHT('abc', 0)", "Text ''"},
      {"RIGHT('abc', -1)", "Text ''"},
      {"RIGHT('abc', 5)", "Text 'abc'"},
      {"RIGHT('abc', 2)", "Text 'bc'"},
      {"LEFT('ab', 5)", "Text 'ab   '"},
      {"LEFT('abc', 0.005)", "Text ''"},
      {"LEFT('abc', 2.9)", "Text 'ab'"},
      {"SUBSTR('abcdef', 3)", "Text 'cdef'"},
      {"SUBSTR('abcdef', 0, 2)", "Text ''"},
      {"SUBSTR('abcdef', 7)", "Text ''"},
      {"SUBSTR('abcdef', 5, 10)", "Text 'ef'"},
      {"SUBSTR('abcdef', -2, 3)", "Text 'abc'"},
      {"SUBSTR('abcdef', 2, -1)", "Text ''"},
      {"SUBSTR('abcdef',,3)", "Text 'cdef'"},
      {"AT('a', 'banana', 2)", "Number 4"},
      {"AT('ana', 'banana', 2)", "Number 4"},
      {"AT('a', 'banana', 5)", "Number 6"},
      {"AT('x', 'banana')", "Number 0"},
      {"AT('', 'banana')", "Number 0"},
      {"AT('a', 'banana', 0)", "Number 0"},
      {"AT('A', 'banana')", "Number 0"},
      {"ATC('A', 'banana')", "Number 2"},
      {"ATC('N', 'BANANA', 2)", "Number 5"},
      {"STRTRAN('aXbXcX', 'X', '-', 2, 1)", "Text 'aXb-cX'"},
      {"STRTRAN('abc', '')", "Text 'abc'"},
      {"STRTRAN('aaa', 'a', 'aa')", "Text 'aaaaaa'"},
      {"STRTRAN('aXbX', 'X')", "Text 'ab'"},
      {"STRTRAN('', 'X', CHR(300))", "Text ''"},
      {"STRTRAN('aXbXcX', 'X', '-', 1, 0)", "Text 'aXbXcX'"},
      {"STRTRAN('aXbXcX', 'X', '-', -5)", "Text 'a-b-c-'"},
      {"PADL('ab', 5, 'xy')", "Text 'xyxab'"},
      {"PADC('ab', 7, 'xyz')", "Text 'xyabzxy'"},
      {"PADR('ab', 5, 'xy')", "Text 'abxyx'"},
      {"PADR('ab  ', 3)", "Text 'ab '"},
      {"PADL('abcdef', 3)", "Text 'abcdef'"},
      {"PADL(5, 3)", "Text '  5'"},
      {"PADL(.T., 5)", "Text ' True'"},
      {"PADC('x', 4)", "Text ' x  '"},
      // Nested calls of the same PAD function keep their own working values.
      {"PADL('x', LEN(PADL('ab', 4)), '-')", "Text '---x'"},
      {"PADR('a', 3, PADL('b', 2, '*'))", "Text 'a*b'"},
      {"STR(3.14159, 8, 2)", "Text '    3.14'"},
      {"STR(12345, 3)", "Text '***'"},
      {"STR(2.5, 3)", "Text '  3'"},
      {"STR(-2.5, 4)", "Text '  -3'"},
      {"STR(1.005, 6, 2)", "Text '  1.00'"},
      {"STR(9.996, 5, 2)", "Text '10.00'"},
      {"STR(99.5, 3)", "Text '100'"},
      {"STR(9.999, 4, 2)", "Text '****'"},
      {"STR(-0.001, 6, 2)", "Text '  0.00'"},
      {"STR(1.5, 5, -1)", "Text '    2'"},
      {"STR(1, 0)", "Text ''"},
      {"STR(1, 3, 5)", "Text '***'"},
      {"STR(N)", "Text '        43'"},
      {"STRZERO(42, 5)", "Text '00042'"},
      {"STRZERO(-5, 4)", "Text '00-5'"},
      {"STRZERO(12345, 3)", "Text '***'"},
      {"STRZERO(3.5, 6, 2)", "Text '003.50'"},
      // Dates.
      {"DTOS(D)", "Text '19800101'"},
      {"DTOC(D)", "Text '1-1-1980'"},
      {"DTOC(D, 1)", "Text '19800101'"},
      {"DTOC(D, 'x')", "Text '1-1-1980'"},
      {"DOW(D)", "Number 3"},
      {"DOW(0)", "Number 0"},
      {"DTOS(D + 0.9)", "Text '19800101'"},
      {"CTOD('19800102') - D", "Date 1"},
      {"D - CTOD('19800102') + 0", "Number -1"},
      {"CTOD('31-12-2024')", "Date 2460676"},
      {"CTOD('')", "Date 1E100"},
      {"CTOD('   ')", "Date 0"},
      {"EMPTY(CTOD(''))", "Boolean .T."},
      {"DESCEND(CTOD(''))", "Date 1E100"},
      {"DTOS(CTOD(''))", "Text '        '"},
      {"DOW(CTOD(''))", "Number 0"},
      {"DTOC(CTOD(''))", "Text '        '"},
      // Conditions and lists.
      {"DESCEND(5)", "Number -5"},
      {"DESCEND(0)", "Number 0"},
      {"ASC(DESCEND('AB')) + ASC(SUBSTR(DESCEND('AB'), 2))", "Number 381"},
      {"LEN(DESCEND(CHR(0) + 'x'))", "Number 2"},
      {"DESCEND(D)", "Date 2787568"},
      {"DESCEND(.T.)", "Boolean .F."},
      {"DESCEND()", "Empty .F."},
      {"EMPTY('   ')", "Boolean .T."},
      {"EMPTY(0)", "Boolean .T."},
      {"EMPTY(.F.)", "Boolean .T."},
      {"EMPTY(CHR(9))", "Boolean .F."},
      {"EMPTY(D)", "Boolean .F."},
      {"EMPTY()", "Boolean .F."},
      {"EMPTY(NAME)", "Boolean .F."},
      {"INLIST('ab  ', 'xy', 'ab')", "Boolean .T."},
      {"INLIST('ab', 'ab ')", "Boolean .F."},
      {"INLIST(1, 2, 1, CHR(300))", "Boolean .T."},
      {"INLIST(1, '1')", "Boolean .T."},
      {"INLIST()", "Boolean .F."},
      {"MAX(1, 3, 2)", "Number 3"},
      {"MAX('b', 'a')", "Text 'b'"},
      {"MIN(3, 1, 2)", "Number 1"},
      {"MIN('b', 'a', 'c')", "Text 'a'"},
      {"MAX(D, 0 + D)", "Date 2444240"},
      {"IIF(.F., CHR(300), 'b')", "Text 'b'"},
      {"IIF(L, N, 'x')", "Number 42.5"},
      {"IIF(.F., 'a')", "Empty Null"},
      {"BETWEEN(5, 1, 10)", "Boolean .T."},
      {"BETWEEN(11, 1, 10)", "Boolean .F."},
      {"BETWEEN('b', 'a', 'c')", "Boolean .T."},
      {"BETWEEN(D, 2444239, D)", "Boolean .T."},
      {"TRUE", "Boolean .T."},
      {"FALSE", "Boolean .F."},
      {"round(x, 2) = ROUND(X, 2)", "Boolean .T."},
  };
  // SCOPED_TRACE puts the expression text into any failure message. EXPECT_EQ lets the loop go on,
  // so one run reports every failing case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe(&link, c.text), c.expected);
  }
}

// Each case gives only the message. The loop adds the "error: " prefix that describe() puts on
// caught exceptions. The argument position and the function's own spelling, such as "Round" or
// "Pad", are part of the expected text.
TEST_F(FunctionsTest, ErrorMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"LEFT('abc')", "Number needed for Argument 2 of LEFT"},
      {"UPPER(5)", "Text needed for Argument 1 of UPPER"},
      {"ABS('a')", "Number needed for Argument 1 of ABS"},
      {"DTOS('19800101')", "Date needed for Argument 1 of DTOS"},
      {"IIF(1, 2, 3)", "Boolean needed for Argument 1 of IIF"},
      {"ROUND()", "Number needed for Argument 1 of Round"},
      {"BETWEEN(5, 'a', 'c')", "Number needed for Argument 2 of BETWEEN"},
      {"PADL()", "Value needed for Argument 1 of Pad"},
      {"PADL('a', 3, '')", "A Char value is required but invalid"},
      {"PADL('a', 3, 5)", "A Char value is required but invalid"},
      {"CHR(256)", "A Byte value is required but invalid"},
      {"CHR(-1)", "A Byte value is required but invalid"},
      {"CHR(10 ^ 300)", "A Byte value is required but invalid"},
      {"ACOS(2)", "Argument for ACOS must be -1 to +1"},
      {"ASIN(-1.5)", "Argument for ASIN must be -1 to +1"},
      {"LOG(0)", "Argument for LOG must be > 0"},
      {"LOG10(-1)", "Argument for LOG10 must be > 0"},
      {"MAX()", "A value is required for Max()"},
      {"MIN()", "A value is required for Min()"},
      {"MAX(1, 'a')", "All arguments for Max() must be of the same type"},
      {"MIN(D, 1)", "All arguments for Min() must be of the same type"},
      {"MOD(1, 0)", "Division by zero"},
      {"MOD(1, 0.5)", "Division by zero"},
      {"MOD(10 ^ 12, 3)", "Range check error"},
      {"CEILING(10 ^ 10)", "Range check error"},
      {"FLOOR(0 - 10 ^ 10)", "Range check error"},
      {"SPACE(70000)", "Argument for SPACE must be 0 to 65535"},
      {"LEFT('a', 10 ^ 15)", "Argument for LEFT must be 0 to 65535"},
      {"PADL('a', 10 ^ 9)", "Argument for PADL must be 0 to 65535"},
      {"STR(1, 70000)", "Argument for STR must be 0 to 65535"},
      {"STRTRAN(SPACE(60000), ' ', 'ab')", "Argument for STRTRAN must be 0 to 65535"},
      {"CTOD('not a date')", "'not a date' is not a valid date"},
      {"INLIST(1, 'x')", "'x' is not a valid floating point value"},
      {"RTOD(10 ^ 307)", "Floating point overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe(&link, c.text), std::string("error: ") + c.message);
  }
}

// STR without a width takes it from the link's DEFAULTSTRSIZE when that is positive. At -1 it
// takes the argument's own length instead: the field's declared length (8 for N), a literal's text
// length (3 for 123), or nothing for a computed value, which gives an empty text. An explicit
// width always wins.
TEST_F(FunctionsTest, StrWidthComesFromTheLink) {
  struct Case {
    int32_t size;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {10, "STR(N)", "        43"}, {4, "STR(N)", "  43"},
      {-1, "STR(N)", "      43"},  // the field's length, 8
      {-1, "STR(123)", "123"},     // the literal's text length
      {-1, "STR(N + 1)", ""},      // an operation has no length
      {-1, "STR(N, 3)", " 43"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // This is set before describe() builds its handler, so each case is evaluated with its own
    // width.
    link.DEFAULTSTRSIZE(c.size);
    EXPECT_EQ(describe(&link, c.text), std::string("Text '") + c.expected + "'");
  }
  // Without a link: ten characters.
  EXPECT_EQ(describe(nullptr, "STR(5)"), "Text '         5'");
}

// The Variant form a function returns can differ from its result type. AT, LEN and DATE come back
// as Integer and ASC as Byte, while CTOD and ABS come back as Double.
TEST_F(FunctionsTest, ResultVariantForms) {
  struct Case {
    const char* text;
    VarType form;
  };
  const Case cases[] = {
      {"AT('a', 'banana')", VarType::Integer},
      {"ATC('a', 'banana')", VarType::Integer},
      {"LEN('ab')", VarType::Integer},
      {"ASC('a')", VarType::Byte},
      {"DATE()", VarType::Integer},
      {"CTOD('19800101')", VarType::Double},
      {"ABS(1)", VarType::Double},
      {"CHR(65)", VarType::String},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TzkExpHandler h(&link, c.text);
    Variant v;
    h.EXPRESSIONRESULT(v);
    EXPECT_EQ(v.Type(), c.form);
  }
  // Whatever the form, a key stores the result type's layout.
  TzkExpHandler at(&link, "AT('a', 'banana')");
  // A key ignores the Variant form. AT's Integer result 2 is stored with the float layout of its
  // Number result type, so GETFLOAT reads 2.0.
  TzkVariant key;
  at.EXPRESSIONASVARIANT(key);
  EXPECT_EQ(key.TYPEOFVAR(), zkvtFloat);
  EXPECT_EQ(key.GETFLOAT(), 2.0);
}

// The clock hook fixes the wall time. The check accepts D or the day on either side of it rather
// than one exact day.
TEST_F(FunctionsTest, DateReadsTheClock) {
  DateTime::SetClockHook([] { return DateTime::WallTime{315576000, 0}; });  // 1980-01-01 12:00 UTC
  const std::string got = describe(&link, "DATE() = D .OR. DATE() = D + 1 .OR. DATE() = D - 1");
  // The hook is cleared before the assertions run, so nothing after this line reads the fixed
  // time.
  DateTime::SetClockHook(nullptr);
  EXPECT_EQ(got, "Boolean .T.");
  // DATE given three arguments still evaluates without error to a positive day number.
  EXPECT_EQ(describe(&link, "DATE(1, 2, 3) > 0"), "Boolean .T.");
}

// DTOS writes its digits itself; its text must be the date object's for every day.
TEST(FunctionDTOS, AgreesWithTheDateObject) {
  // A bare link is used here instead of the fixture's table. The evaluated texts use only literal
  // day numbers.
  TzkExpUserLink link;
  // The raw pointer is kept after ownership passes to the unique_ptr that REGISTERFIELDVAR
  // receives.
  auto* born = new value_field("BORN", rtDate, 8, 0.0);
  link.REGISTERFIELDVAR(std::unique_ptr<TzkUserDefFieldVar>(born));
  // Chosen day numbers: negative, zero, one, and values on both sides of several fixed points,
  // including the one D uses and the one CTOD('31-12-2024') returns.
  std::vector<int32_t> days = {-5,      0,       1,       1721425, 1721426, 2299160,
                               2299161, 2415019, 2444240, 2451544, 2451545, 2460676,
                               5373484, 5373485, 5373486, 9999999};
  // Adds about six thousand evenly spaced samples from 1 up to just under 6,000,000, with a step
  // of 997.
  for (int32_t d = 1; d < 6000000; d += 997) days.push_back(d);
  for (int32_t d : days) {
    SCOPED_TRACE(d);
    TzkExpHandler h(&link, "DTOS(" + std::to_string(d) + ")");
    Variant v;
    h.EXPRESSIONRESULT(v);
    // DTOS of a literal day must match the text that Morvane6Dates::DBFDATE->DTOS gives for the
    // same day number.
    EXPECT_EQ(v.AsString(), Morvane6Dates::DBFDATE->DTOS(d));
  }
}

// Checks that FUNCTIONTABLE lists the 54 functions in exactly this order. For each entry, make()
// must build an object whose FUNCTIONNAME matches the entry name ignoring case, and the registry
// must hold an object of that same dynamic type under that name. The test also checks the three
// standard variables FALSE, PI and TRUE.
TEST(FunctionRegistration, NamesOrderAndFieldVariables) {
  const std::vector<std::string> expected = {
      "ABS",     "ALLTRIM", "ACOS",    "ASIN",    "ATAN",   "ATN2",   "ASC",     "AT",    "ATC",
      "BETWEEN", "CEILING", "CHR",     "COS",     "CTOD",   "DATE",   "DESCEND", "DOW",   "DTOC",
      "DTOR",    "DTOS",    "EMPTY",   "FLOOR",   "IIF",    "INLIST", "INT",     "LEFT",  "LEN",
      "LOG",     "LOG10",   "LOWER",   "LTRIM",   "MAX",    "MIN",    "MOD",     "PADC",  "PADL",
      "PADR",    "PI",      "PROPER",  "RIGHT",   "RTRIM",  "RTOD",   "ROUND",   "SIN",   "SOUNDEX",
      "SPACE",   "STR",     "STRTRAN", "STRZERO", "SUBSTR", "TAN",    "TRIM",    "UPPER", "VAL"};
  // ASSERT rather than EXPECT, so the loop's indexing into expected stays in range if the counts
  // differ.
  ASSERT_EQ(expected.size(), static_cast<size_t>(Morvane6Functions::kFunctionCount));
  for (int i = 0; i < Morvane6Functions::kFunctionCount; ++i) {
    SCOPED_TRACE(expected[static_cast<size_t>(i)]);
    const auto& entry = Morvane6Functions::FUNCTIONTABLE[i];
    EXPECT_EQ(entry.name, expected[static_cast<size_t>(i)]);
    auto made = entry.make();
    EXPECT_TRUE(Text::SameText(made->FUNCTIONNAME(), entry.name));
    // Stops the test before a null registry would be dereferenced.
    ASSERT_TRUE(ZKFUNCTIONREGISTRY);
    TzkUserDefFunction* registered = ZKFUNCTIONREGISTRY->FINDFUNCTION(entry.name);
    ASSERT_NE(registered, nullptr);
    // typeid on the dereferenced polymorphic pointers compares the run-time classes, not the
    // static base type.
    EXPECT_EQ(typeid(*registered), typeid(*made));
  }
  // The registry holds exactly the table's entries and nothing more.
  EXPECT_EQ(ZKFUNCTIONREGISTRY->count(), 54);
  // Lookup ignores case, while the stored name keeps its own spelling, "Round".
  EXPECT_EQ(ZKFUNCTIONREGISTRY->FINDFUNCTION("round")->FUNCTIONNAME(), "Round");
  ASSERT_TRUE(ZKVARIABLEREGISTRY);
  EXPECT_EQ(ZKVARIABLEREGISTRY->count(), 3);
  EXPECT_EQ(ZKVARIABLEREGISTRY->FIELDVARNAME(0), "FALSE");
  EXPECT_EQ(ZKVARIABLEREGISTRY->FIELDVARNAME(1), "PI");
  EXPECT_EQ(ZKVARIABLEREGISTRY->FIELDVARNAME(2), "TRUE");
  // Each of the three variables is a standard variable (ZKSQLTYPEVARSTD), has length 0 and reports
  // no descendents.
  for (int i = 0; i < 3; ++i) {
    TzkUserDefFieldVar* fv = ZKVARIABLEREGISTRY->FIELDVARLINK(i);
    EXPECT_EQ(fv->FIELDVARTYPE(), Morvane6Globals::ZKSQLTYPEVARSTD);
    EXPECT_EQ(fv->VARLENGTH(), 0);
    EXPECT_FALSE(fv->DESCENDENTS());
  }
  // Initialising again changes nothing.
  Morvane6Functions::initialize();
  // A second initialize() call must not add duplicate registrations, so the count stays at 54.
  EXPECT_EQ(ZKFUNCTIONREGISTRY->count(), 54);
}

// GETEXPRESSION rebuilds the text from the parsed expression and drops the spaces. Functions
// appear under their own FUNCTIONNAME ("Round", "PADL") and fields under their registered names
// ("X", "NAME"), whatever case the source used.
TEST_F(FunctionsTest, RebuiltTextUsesTheFunctionsOwnName) {
  TzkExpHandler h(&link, "round(x, 2) + padl(name, 12)");
  // For example, "round(x, 2)" comes back as "Round(X,2)".
  EXPECT_EQ(h.GETEXPRESSION(), "Round(X,2)+PADL(NAME,12)");
}

}  // namespace
