// The expression evaluator: precedence, operand kinds, name lookup and its errors.
#include "ScriptEngine/uDB3Expr.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "classlib/DateTime.h"

using namespace uDB3Expr;

namespace {

// Holds either the evaluated value or, when any Exception escaped, its class name and message;
// error stays empty exactly when evaluation finished.
struct Result {
  TDB3Value value;
  std::string error;  // "" when evaluated, else "<class>: <message>"
};

// Builds a fresh lexer and evaluator per text; without a caller's store it uses a local empty one,
// so every name then reads as nil. The evaluator is built inside the try, so an error raised while
// building it is captured like one raised while evaluating.
Result run(const std::string& text, TDB3VarStore* vars = nullptr) {
  TDB3VarStore own;
  TDB3Lexer lexer(text);
  Result r;
  try {
    TDB3Expr expr(&lexer, vars != nullptr ? vars : &own, nullptr, nullptr);
    r.value = expr.EVALEXPR();
  } catch (const Exception& e) {
    r.error = std::string(e.ClassName()) + ": " + e.what();
  }
  return r;
}

// Maps a kind to the one-letter code the Case tables use, with U for nil; the trailing return
// covers a value outside the enum.
const char* kind_letter(TDB3ValueKind k) {
  switch (k) {
    case dvChar:
      return "C";
    case dvNumeric:
      return "N";
    case dvLogical:
      return "L";
    case dvDate:
      return "D";
    case dvNil:
      return "U";
  }
  return "?";
}

// One expectation: the text to evaluate, the kind letter of its result and the result's
// DB3VALUETOSTR form.
struct Case {
  const char* text;
  const char* kind;  // C N L D U
  const char* shown;
};

// ASSERT stops at the first case that raised, since its value would mean nothing; kind and text
// mismatches are reported and the loop goes on. Every case is evaluated against the same store, or
// a fresh empty one each when none is given.
void check(const std::vector<Case>& cases, TDB3VarStore* vars = nullptr) {
  for (const Case& c : cases) {
    const Result r = run(c.text, vars);
    ASSERT_EQ(r.error, "") << c.text;
    EXPECT_STREQ(kind_letter(r.value.KIND), c.kind) << c.text;
    EXPECT_EQ(DB3VALUETOSTR(r.value), c.shown) << c.text;
  }
}

// Pins the parser's grouping. ** and ^ bind right to left, so 2 ** 3 ** 2 is 2 ** 9 = 64. A
// leading minus binds tighter than power, so -2 ** 2 is (-2) ** 2 = 4. Text after a complete
// expression is left unread: "1 2", "1)" and "1 && 2" all give 1. Numbers print without trailing
// zeros, so 12.50 * 2 shows 25.
TEST(Expr, PrecedenceAndAssociativity) {
  check({
      {"1 + 2 * 3", "N", "7"},
      {"(1 + 2) * 3", "N", "9"},
      {"10 / 4", "N", "2.5"},
      {"10 - 4 - 3", "N", "3"},
      {"2 * 3 ^ 2", "N", "18"},
      {"2 ** 3 ** 2", "N", "64"},
      {"2 ^ 3 ^ 2", "N", "64"},
      {"-2 ** 2", "N", "4"},
      {"2 ** -1", "N", "0.5"},
      {"-2 ** 3", "N", "-8"},
      {"2 ** 0.5", "N", "1.4142135623731"},
      {"0 ** 0", "N", "1"},
      {"0 ** 3", "N", "0"},
      {"10 ** 20", "N", "100000000000000000000"},
      {"1.5 ** 2", "N", "2.25"},
      {"-(1 + 2)", "N", "-3"},
      {"+'x'", "C", "x"},
      {"-'3'", "N", "-3"},
      {"-.T.", "N", "-1"},
      {"1 2", "N", "1"},
      {"1)", "N", "1"},
      {"LEN('abc') 1", "N", "3"},
      {"1\n+\n2", "N", "3"},
      {"12.50 * 2", "N", "25"},
      {"'abc", "C", "abc"},
      {"'a' + [b] + \"c\"", "C", "abc"},
      {"'it''s'", "C", "it"},
      {"&macro + 1", "N", "1"},
      {"1 && 2", "N", "1"},
  });
}

// A character operand on either side of + makes concatenation, with the other side in its text
// form and nil as empty. Minus and times convert both sides to numbers, where text that is no
// number counts as 0, so 'abc' - 'x' is 0 and '10' - '4' is 6. $ is a case-sensitive substring
// test on text forms, and the empty string is never found.
TEST(Expr, OperandKinds) {
  check({
      {"'ab' + 'cd'", "C", "abcd"},  {"'x' + 5", "C", "x5"},     {"5 + 'x'", "C", "5x"},
      {"'a' + 1", "C", "a1"},        {"'a' + .T.", "C", "a.T."}, {"'a' + nothing", "C", "a"},
      {"nothing + 'a'", "C", "a"},   {"1 + .T.", "N", "2"},      {".T. + .T.", "N", "2"},
      {"nothing + 1", "N", "1"},     {"5 - 'abc'", "N", "5"},    {"'abc' - 'x'", "N", "0"},
      {"'10' - '4'", "N", "6"},      {"'3' * '4'", "N", "12"},   {"'bc' $ 'abcd'", "L", ".T."},
      {"'abcd' $ 'bc'", "L", ".F."}, {"'' $ 'abc'", "L", ".F."}, {"1 $ 'a1'", "L", ".T."},
      {"'B' $ 'abc'", "L", ".F."},
  });
}

// The left operand's kind decides the comparison: 5 = '5' compares numbers, while '5.0' = 5
// compares the texts '5.0' and '5'. Ordering of logicals and of nil always reports equal, so .T. <
// .F. is false and .T. <= .F. true. Chains run left to right, so 1 < 2 < 3 becomes .T. < 3, which
// is false for the same reason.
TEST(Expr, Relations) {
  check({
      {"1 < 2", "L", ".T."},
      {"2 <= 2", "L", ".T."},
      {"3 > 4", "L", ".F."},
      {"4 >= 4", "L", ".T."},
      {"1 = 1", "L", ".T."},
      {"1 <> 1", "L", ".F."},
      {"'abc' = 'abc '", "L", ".F."},
      {"5 = '5'", "L", ".T."},
      {"'5.0' = 5", "L", ".F."},
      {"1 < 2 < 3", "L", ".F."},
      {"3 > 2 = .T.", "L", ".T."},
      {".T. < .F.", "L", ".F."},
      {".T. <= .F.", "L", ".T."},
      {"nothing = nothing", "L", ".T."},
      {"nothing = 0", "L", ".F."},
      {"nothing < 5", "L", ".F."},
      {"nothing <= 5", "L", ".T."},
      {"'Z' < 'a'", "L", ".T."},
  });
}

// NOT binds looser than relations, so NOT 1 = 2 is NOT (1 = 2), but tighter than .AND., which
// binds tighter than .OR. The dots around the words are optional. Operands are taken by their
// logical form: 1 and 'x' are true, 0 and '' false, and unknown names are nil, which is false.
TEST(Expr, Logic) {
  check({
      {"NOT .T. .OR. .T.", "L", ".T."},
      {"NOT 1 = 2", "L", ".T."},
      {".NOT. .F. .AND. .F.", "L", ".F."},
      {".T. .AND. .F. .OR. .T.", "L", ".T."},
      {".T. OR .F. AND .F.", "L", ".T."},
      {"1 .AND. 'x'", "L", ".T."},
      {"0 .OR. ''", "L", ".F."},
      {"x .and. y", "L", ".F."},
      {".t. and .TRUE.", "L", ".T."},
  });
}

// A date with a number added or taken away stays a date. Date minus date counts whole days, so d -
// e is 30 although e carries 0.9 of a day, and d + 0.5 - d is 0. With a number on the left, or two
// dates added, the result is a number; text on the right of minus turns both sides into numbers.
// Equality with a number compares whole days.
TEST(Expr, DateArithmetic) {
  TDB3VarStore vars;
  const double d = DateTime::EncodeDate(2024, 12, 31);
  vars.SETVAR("d", DB3MAKEDATE(d));
  vars.SETVAR("e", DB3MAKEDATE(DateTime::EncodeDate(2024, 12, 1) + 0.9));
  // Cleared so that no interpreter left current by another test turns on four-digit years; dates
  // then show MM-DD-YY.
  FCURRENTINTERP = nullptr;
  check(
      {
          {"d + 1", "D", "01-01-25"},
          {"d - 31", "D", "11-30-24"},
          {"d - e", "N", "30"},
          {"e - d", "N", "-30"},
          {"d + 0.5 - d", "N", "0"},
          {"1 + d", "N", std::to_string(static_cast<int>(d + 1)).c_str()},
          {"d + d", "N", std::to_string(static_cast<int>(2 * d)).c_str()},
          {"d + '!'", "C", "12-31-24!"},
          {"d - '1'", "N", std::to_string(static_cast<int>(d - 1)).c_str()},
          {"d > e", "L", ".T."},
          {"d = 45657", "L", ".T."},
      },
      &vars);
}

// Store names match in any case. Unknown names, alias->field with no dataset, and m->total all
// read as nil even though total is in the store.
TEST(Expr, NameLookup) {
  TDB3VarStore vars;
  vars.SETVAR("Total", DB3MAKENUM(12));
  vars.SETVAR("name", DB3MAKESTR("Ann"));
  check(
      {
          {"TOTAL + 1", "N", "13"},
          {"total * 2", "N", "24"},
          {"Name + '!'", "C", "Ann!"},
          {"unknown", "U", ""},
          {"alias->field", "U", ""},
          {"m->total", "U", ""},
      },
      &vars);
}

// Division by anything that converts to zero, text such as 'x' included, raises the expression
// error. Overflowing or invalid results of ** and of arithmetic on huge values raise floating
// point errors of their own classes, which run reports by class name. Unclosed brackets report the
// token found and its line and column.
TEST(Expr, Errors) {
  struct ErrCase {
    const char* text;
    const char* error;
  };
  const ErrCase cases[] = {
      {"(1 + 2", "EDB3ExprError: Expected token 70 but got \"<EOF>\" at line 1 col 7"},
      {"LEN('abc'", "EDB3ExprError: Expected token 70 but got \"<EOF>\" at line 1 col 10"},
      {"(1\n+ 2 3", "EDB3ExprError: Expected token 70 but got \"3\" at line 2 col 6"},
      {"1 +", "EDB3ExprError: Unexpected token \"<EOF>\" in expression at line 1"},
      {"", "EDB3ExprError: Unexpected token \"<EOF>\" in expression at line 1"},
      {")", "EDB3ExprError: Unexpected token \")\" in expression at line 1"},
      {"1 +\n\n *", "EDB3ExprError: Unexpected token \"*\" in expression at line 3"},
      {"- -2", "EDB3ExprError: Unexpected token \"-\" in expression at line 1"},
      {"NOT NOT .T.", "EDB3ExprError: Unexpected token \"NOT\" in expression at line 1"},
      {"TOP + 1", "EDB3ExprError: Unexpected token \"TOP\" in expression at line 1"},
      {"next", "EDB3ExprError: Unexpected token \"next\" in expression at line 1"},
      {"1 + #", "EDB3ExprError: Unexpected token \"#\" in expression at line 1"},
      {"LEN('a',)", "EDB3ExprError: Unexpected token \")\" in expression at line 1"},
      {"1 / 0", "EDB3ExprError: Division by zero"},
      {"1 / 'x'", "EDB3ExprError: Division by zero"},
      {"0 / 0", "EDB3ExprError: Division by zero"},
      {".F. .AND. XYZ()", "EDB3ExprError: TDB3Expr.CallBuiltin> Unknown function: \"XYZ\""},
      {"xyz(1, 2)", "EDB3ExprError: TDB3Expr.CallBuiltin> Unknown function: \"XYZ\""},
      {"10 ** 400", "EOverflow: Floating point overflow"},
      {"(-8) ** 0.5", "EInvalidOp: Invalid floating point operation"},
      {"0 ** -1", "EZeroDivide: Division by zero"},
      {"0 ** -0.5", "EZeroDivide: Division by zero"},
      {"VAL('1e300') * VAL('1e300')", "EOverflow: Floating point overflow"},
      {"VAL('1e308') + VAL('1e308')", "EOverflow: Floating point overflow"},
      {"VAL('1e308') / 0.5 / 0.1", "EOverflow: Floating point overflow"},
  };
  for (const ErrCase& c : cases) EXPECT_EQ(run(c.text).error, c.error) << c.text;
  // A literal has no exponent: 1E300 is the integer 1 followed by the name E300.
  EXPECT_EQ(run("1E300").error, "");
  // A 400-digit literal lies past the double range and overflows, whereas 30 digits are kept only
  // to double precision, so the text shows the nearest double.
  EXPECT_EQ(run(std::string(400, '9')).error, "EOverflow: Floating point overflow");
  EXPECT_EQ(DB3VALUETOSTR(run("123456789012345678901234567890").value),
            "123456789012345677877719597056");
  // An underflowing power gives 0 rather than an error, however far below the range it falls.
  EXPECT_EQ(DB3VALUETOSTR(run("10 ** -400").value), "0");
  EXPECT_EQ(DB3VALUETOSTR(run("10 ** -5000").value), "0");
}

// kMaxNesting levels of parentheses still evaluate and one more raises; the brackets of function
// calls count towards the same bound.
TEST(Expr, NestingIsBounded) {
  const int deep = kMaxNesting + 1;
  EXPECT_EQ(run(std::string(deep, '(') + "1" + std::string(deep, ')')).error,
            "EDB3ExprError: Expression too deeply nested");
  const int ok = kMaxNesting;
  const Result r = run(std::string(ok, '(') + "1" + std::string(ok, ')'));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.value.NUM, 1);
  std::string calls;
  for (int k = 0; k < deep; ++k) calls += "ABS(";
  calls += "1" + std::string(deep, ')');
  EXPECT_EQ(run(calls).error, "EDB3ExprError: Expression too deeply nested");
  // Far past the bound, unbalanced, still an error and no stack overflow.
  EXPECT_EQ(run(std::string(200000, '(')).error, "EDB3ExprError: Expression too deeply nested");
}

// EVALUATE parses a second text against the same store without disturbing the evaluator's own
// lexer, which still yields 1 afterwards.
TEST(Expr, EvaluateSharesTheStore) {
  TDB3VarStore vars;
  vars.SETVAR("x", DB3MAKENUM(4));
  TDB3Lexer lexer("1");
  TDB3Expr expr(&lexer, &vars, nullptr, nullptr);
  EXPECT_EQ(expr.EVALUATE("x * x").NUM, 16);
  EXPECT_EQ(expr.EVALEXPR().NUM, 1);
}

// Random and mutated texts must end in a value or one of the system's errors, never in
// a crash or a sanitizer report.
TEST(Expr, FuzzNeverCrashes) {
  // The seeds cover each operator group, calls with odd arguments, aliases and brackets, so that
  // the mutated texts stay close to valid input.
  const std::vector<std::string> seeds = {
      "1 + 2 * 3",       "(a + 'b') $ c",   "LEN(SUBSTR('abc', 2))",   "-2 ** 3 ** 2",
      ".T. .AND. NOT x", "STR(3.5, -5, 2)", "IIF(1 < 2, 'a', 3)",      "CTOD('31/12/2024') + 1",
      "x->y + [z]",      "ROUND(2.5, 0)",   "STUFF('abc', 2, 1, 'X')", "1 / (2 - 2)",
  };
  // Operator characters, quotes, brackets, digits, name letters, the letters of .T. and .F.,
  // whitespace and a byte above 127.
  const std::string alphabet = "()+-*/^$<>=!#.,'\"[]&:01239aAxXnN .TF\n\t\xff";
  // A fixed seed makes every run try the same 4000 texts, so a failure can be repeated.
  std::mt19937 rng(20261215);
  TDB3VarStore vars;
  vars.SETVAR("x", DB3MAKENUM(1));
  vars.SETVAR("c", DB3MAKESTR("abc"));
  int values = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    // Even rounds mutate a seed with one to four edits; odd rounds build up to 23 random
    // characters.
    if (round % 2 == 0) {
      text = seeds[rng() % seeds.size()];
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        // at may equal the size so that an insertion can append; erase and replace check it
        // because they need an existing character.
        const size_t at = rng() % (text.size() + 1);
        switch (rng() % 3) {
          case 0:
            text.insert(at, 1, alphabet[rng() % alphabet.size()]);
            break;
          case 1:
            if (at < text.size()) text.erase(at, 1);
            break;
          default:
            if (at < text.size()) text[at] = alphabet[rng() % alphabet.size()];
        }
      }
    } else {
      const size_t len = rng() % 24;
      for (size_t k = 0; k < len; ++k) text += alphabet[rng() % alphabet.size()];
    }
    TDB3Lexer lexer(text);
    try {
      // Only Exception-derived errors are caught, so any other throw fails the test.
      TDB3Expr expr(&lexer, &vars, nullptr, nullptr);
      DB3VALUETOSTR(expr.EVALEXPR());
      ++values;
    } catch (const Exception&) {
      // an expression or arithmetic error: fine
    }
  }
  // At least one text must give a value, so the test cannot pass by throwing every time.
  EXPECT_GT(values, 0);
}

}  // namespace
