// The expression engine: tokenizer and tree builder (rebuilt text, grouping, errors),
// evaluation over a record of every field kind, the operator matrix, key storage,
// registries and the link, nesting bounds, and a bounded fuzz loop.
#include "tableengine/Morvane6SQL.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "classlib/Variant.h"
#include "tableengine/Morvane6Globals.h"
#include "tableengine/Morvane6Tools.h"

namespace {

using namespace Morvane6SQL;

// A table field as a table would offer it: a value of one kind read from the record.
class record_field : public TzkUserDefFieldVar {
 public:
  record_field(std::string_view names, TzkExpResultType type, int32_t length, Variant* value)
      : TzkUserDefFieldVar(names), type_(type), value_(value) {
    // The length set here is what NUMBERLENGTH reports for an expression that uses this field: the
    // largest field or number-literal length wins, so N (8) beats the literal 1.250 (5
    // characters), while M (6) loses to 12345.5678 (10).
    VARLENGTH(length);
  }
  // Only fields that report this kind are listed by ENUMERATETYPE(ZKSQLTYPEVARDBF); NUL and HITS
  // keep the registry's default kind and so never appear in those lists.
  int32_t FIELDVARTYPE() const override { return Morvane6Globals::ZKSQLTYPEVARDBF; }
  // The value is copied on every evaluation, so a change made through table_link::value between
  // two evaluations shows in the next result, as the Null key test relies on.
  void FIELDVARRESULT(Variant& BUFVAR, TzkExpResultType& EXPRESULT) override {
    BUFVAR = *value_;
    EXPRESULT = type_;
  }

 private:
  TzkExpResultType type_;
  // Points at a Variant held by table_link::values through a unique_ptr, so the address stays
  // valid when that vector grows.
  Variant* value_;  // not owned
};

// A function made for the tests: TWICE(n) doubles a number.
class twice_function : public TzkUserDefFunction {
 public:
  std::string FUNCTIONNAME() const override { return "Twice"; }
  void FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                      TzkExpResultType& EXPRESULT) override {
    TzkExpResultType t;
    // Argument 0 is fetched as a number; a text argument or no argument at all makes FETCHARG
    // raise "Number needed for Argument 1 of Twice", so this line is never reached with a
    // non-number.
    CALLER.FETCHARG(0, BUFVAR, t, rtFloat);
    BUFVAR.SetDouble(BUFVAR.AsDouble() * 2);
    EXPRESULT = rtFloat;
  }
};

// ARGS(...) gives the count of its compiled arguments; ARGN(i, ...) argument i.
class args_function : public TzkUserDefFunction {
 public:
  std::string FUNCTIONNAME() const override { return "ARGS"; }
  void FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                      TzkExpResultType& EXPRESULT) override {
    // Empty slots are not compiled as arguments: ARGS(1,,2) reports 2, not 3.
    BUFVAR.SetDouble(CALLER.arg_count());
    EXPRESULT = rtFloat;
  }
};

class argn_function : public TzkUserDefFunction {
 public:
  std::string FUNCTIONNAME() const override { return "ARGN"; }
  void FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                      TzkExpResultType& EXPRESULT) override {
    TzkExpResultType t;
    CALLER.FETCHARG(0, BUFVAR, t, rtFloat);
    // The index comes from argument 0 and counts the index itself. In ARGN(2, 'a', ,'b') the empty
    // slot is dropped, leaving 2, 'a', 'b', so index 2 is 'b'.
    const int32_t i = BUFVAR.AsInteger();
    // With an index past the last argument, as in ARGN(5, 1), the tests expect the buffer to keep
    // the 5 just read and the result type to print as "Empty".
    CALLER.FETCHARG(i, BUFVAR, EXPRESULT, rtAny);
  }
};

// A text field that hands out Null, as a field of a blank memo might.
class null_field : public TzkUserDefFieldVar {
 public:
  null_field() : TzkUserDefFieldVar("NUL") {}
  void FIELDVARRESULT(Variant& BUFVAR, TzkExpResultType& EXPRESULT) override {
    // A Null of text kind joins as nothing ("NUL + 'x'" gives 'x'), compares equal to '' and
    // stores as a text key of size 0.
    BUFVAR.SetNull();
    EXPRESULT = rtText;
  }
};

// Counts its evaluations, to show that both sides of AND and OR are evaluated.
class counting_field : public TzkUserDefFieldVar {
 public:
  explicit counting_field(int* counter) : TzkUserDefFieldVar("HITS"), counter_(counter) {}
  void FIELDVARRESULT(Variant& BUFVAR, TzkExpResultType& EXPRESULT) override {
    // Each read of HITS counts once, so the counter equals the number of times the field was
    // evaluated.
    ++*counter_;
    BUFVAR.SetBoolean(true);
    EXPRESULT = rtBoolean;
  }

 private:
  int* counter_;
};

// A fixed record: fields are added in a set order, so value(i) indexes them by that order (0 is
// NAME), and the test-only functions live on this link rather than in the global registry.
class table_link : public TzkExpUserLink {
 public:
  table_link() {
    // A name list separated by ';' files one field under each name. The qualified form lets
    // CUST.NAME resolve even when no alias is given. NAME holds five letters padded to its length
    // of 10, while LAST holds "DOE" unpadded.
    add("NAME;CUST.NAME", rtText, 10, "SMITH     ");
    add("LAST;CUST.LAST", rtText, 10, "DOE");
    add("FIRST", rtText, 10, "JOHN");
    add("CITY;CUST.CITY", rtText, 12, "PARIS");
    add("N", rtFloat, 8, 7.0);
    add("M", rtFloat, 6, 2.5);
    // A date field holds a day number; the tests do arithmetic on it as a plain number (D + D
    // gives 4888480).
    add("D", rtDate, 8, 2444240.0);
    add("X", rtBoolean, 1, true);
    add("A", rtBoolean, 1, false);
    add("B", rtBoolean, 1, true);
    add("C", rtBoolean, 1, true);
    add("Y", rtBoolean, 1, false);
    add("Z", rtBoolean, 1, true);
    add("MEMO", rtMemo, 10, "raw bytes");
    // The link takes ownership of every registered object; the counting field gets the address of
    // this link's own hits member.
    REGISTERFIELDVAR(std::make_unique<null_field>());
    REGISTERFIELDVAR(std::make_unique<counting_field>(&hits));
    REGISTERFUNCTION(std::make_unique<twice_function>());
    REGISTERFUNCTION(std::make_unique<args_function>());
    REGISTERFUNCTION(std::make_unique<argn_function>());
  }
  // The value is stored before the field is registered, so the pointer passed to record_field
  // already refers to its final, heap-held place.
  void add(std::string_view names, TzkExpResultType type, int32_t length, Variant value) {
    values.emplace_back(std::make_unique<Variant>(std::move(value)));
    REGISTERFIELDVAR(std::make_unique<record_field>(names, type, length, values.back().get()));
  }
  // Index follows the order of the add calls; calls made inside registrations of other kinds do
  // not count.
  Variant& value(size_t i) { return *values[i]; }
  std::vector<std::unique_ptr<Variant>> values;
  // Incremented by counting_field; a test that counts reads resets it first.
  int hits = 0;
};

struct outcome {
  // Stays rtUnknown when compiling or evaluating raised, since the type is read only after both
  // succeed.
  TzkExpResultType type = rtUnknown;
  Variant value;
  std::string error;  // the message when it raised
};

// Compiles in the handler's constructor, then evaluates; an Exception from either stage is caught
// and only its message kept, so the caller cannot tell which stage failed.
outcome evaluate(TzkExpUserLink* link, std::string_view text, std::string_view alias = {}) {
  outcome o;
  try {
    TzkExpHandler h(link, text, alias);
    h.EXPRESSIONRESULT(o.value);
    o.type = h.RESULTTYPE();
  } catch (const Exception& e) {
    o.error = e.Message();
  }
  return o;
}

// Only compiles. An empty return means the text built a tree, even if evaluating it would raise,
// for instance on 1 / 0 or "X .AND.".
std::string compile_error(TzkExpUserLink* link, std::string_view text) {
  try {
    TzkExpHandler h(link, text);
  } catch (const Exception& e) {
    return e.Message();
  }
  return {};
}

// Builds "<result type word> <value>", with logicals as .T./.F. and texts in single quotes, so one
// string compares both parts of an outcome.
std::string describe(const outcome& o) {
  if (!o.error.empty()) return "error: " + o.error;
  std::string v;
  switch (o.value.Type()) {
    case VarType::Boolean:
      v = o.value.AsBoolean() ? ".T." : ".F.";
      break;
    case VarType::String:
      v = "'" + o.value.AsString() + "'";
      break;
    case VarType::Null:
      v = "Null";
      break;
    case VarType::Empty:
      v = "Empty";
      break;
    // Numbers and dates print through AsString, so 7 * 2 gives "14" and a very large day count
    // prints in exponent form.
    default:
      v = o.value.AsString();
      break;
  }
  // The word comes from the handler's result type and the value part from the Variant's own kind;
  // the two can disagree, as in "Empty 5" or "Empty Null".
  return std::string(result_type_word(o.type)) + " " + v;
}

// Each test gets a fresh link, so a value set to Null or a hit count does not leak into the next
// test.
class ExpressionTest : public ::testing::Test {
 protected:
  table_link link;
};

// ---------------------------------------------------------------------------------

TEST_F(ExpressionTest, RebuiltText) {
  struct Case {
    const char* text;
    const char* alias;
    const char* rebuilt;
  };
  // GETEXPRESSION gives the normalized text: names upper-cased, functions in their registered
  // spelling (Round, Twice), blanks dropped, literals requoted with double quotes, synonyms folded
  // (<>, != and # to #; == to =; => to >=; ** to ^; AND, EQ and their dotted forms to .AND. and
  // =), an alias or link qualifier removed, and empty argument slots dropped.
  const Case cases[] = {
      {"upper(name) = 'ABC'", "", "UPPER(NAME)=\"ABC\""},
      {"ROUND(N, 2)", "", "Round(N,2)"},
      {"twice( n )", "", "Twice(N)"},
      {"2 + 3 * 4", "", "2+3*4"},
      {"(A)", "", "(A)"},
      {"()", "", "()"},
      {"1.50 + 10", "", "1.50+10"},
      {"-3.25", "", "-3.25"},
      {"{20240131}", "", "{31-1-2024}"},
      {"{}", "", "{        }"},
      {"[say \"hi\"]", "", "\"say \"hi\"\""},
      {"'AB' $ NAME", "", "\"AB\"in stringNAME"},
      {"A <> B", "", "A#B"},
      {"A != B", "", "A#B"},
      {"A # B", "", "A#B"},
      {"A == B", "", "A=B"},
      {"N => 1", "", "N>=1"},
      {"N =< 1", "", "N<=1"},
      {"N ** 2", "", "N^2"},
      {"a AND b", "", "A.AND.B"},
      {"a .and. b", "", "A.AND.B"},
      {"a.AND.b", "", "A.AND.B"},
      {"a EQ b", "", "A=B"},
      {"a .eq. b", "", "A=B"},
      {".NOT. X", "", ".NOT.X"},
      {"!X", "", ".NOT.X"},
      {"NOT(X)", "", ".NOT.(X)"},
      {"X .AND.", "", "X.AND."},
      {"5.AND.X", "", "5.AND.X"},
      {".t. .OR. .F.", "", ".T..OR..F."},
      {"CUST->NAME + cust.CITY", "CUST", "NAME+CITY"},
      {"CUST.NAME", "", "NAME"},
      {"cust->last", "", "LAST"},
      {"NAME = 'CUST.X'", "CUST", "NAME=\"CUST.X\""},
      {"LAST+FIRST", "", "LAST+FIRST"},
      {"ARGS(1,,2)", "", "ARGS(1,2)"},
      {"ARGS( )", "", "ARGS()"},
      {"TRUE .AND. FALSE", "", "TRUE.AND.FALSE"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No try here, so every case must compile. "X .AND." and "5.AND.X" compile, which shows their
    // errors in the other tables come from evaluation.
    TzkExpHandler h(&link, c.text, c.alias);
    EXPECT_EQ(h.GETEXPRESSION(), c.rebuilt);
  }
}

TEST_F(ExpressionTest, ResultTypeAndValue) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Worked cases: 2 ^ 3 ^ 2 groups left to right as (2^3)^2 = 64. With N=7 and M=2.5, N > 1 .AND.
  // M < 2 is .F., and .OR. Z makes it .T. .NOT. N = 7 gives .F., so NOT applies to the whole
  // comparison. 2 ^ -0.5 truncates the exponent to 0 and gives 1. 0.9-style fractions matter only
  // for their type.
  const Case cases[] = {
      // Grouping by precedence, left to right within a level.
      {"2 + 3 * 4", "Number 14"},
      {"(2 + 3) * 4", "Number 20"},
      {"2 ^ 3 ^ 2", "Number 64"},
      {"10 - 3 - 2", "Number 5"},
      {"16 / 4 / 2", "Number 2"},
      {"N > 1 .AND. M < 2 .OR. Z", "Boolean .T."},
      {".NOT. A .AND. B", "Boolean .T."},
      // NOT binds its own operand only: (A AND (NOT B)) OR C.
      {"A .AND. .NOT. B .OR. C", "Boolean .T."},
      {"B .AND. .NOT. A .OR. Y", "Boolean .T."},
      {"X = .NOT. A", "Boolean .T."},
      {"!X", "Boolean .F."},
      {"NOT X", "Boolean .F."},
      {".NOT. N = 7", "Boolean .F."},
      // Power: truncated exponent, x^0 = 1, negative gives the reciprocal.
      {"2 ^ 3", "Number 8"},
      {"2 ^ 3.9", "Number 8"},
      {"2 ** 1", "Number 2"},
      {"2 ^ 0", "Number 1"},
      {"0 ^ 0", "Number 1"},
      {"2 ^ -2", "Number 0.25"},
      {"2 ^ -0.5", "Number 1"},
      {"-2 ^ 3", "Number -8"},
      {"10 ^ 300 / 10 ^ 299", "Number 10"},
      // Texts: trailing blanks ignored, wildcards, containment, joins.
      {"'AB  ' = 'AB'", "Boolean .T."},
      {"'A' = 'ABC'", "Boolean .F."},
      {"'ABC' = 'A'", "Boolean .F."},
      {"'abc' = 'ABC'", "Boolean .F."},
      {"NAME = 'SM*'", "Boolean .T."},
      {"NAME = '*TH'", "Boolean .T."},
      {"NAME = 'S?ITH'", "Boolean .F."},
      {"NAME = 'S?I*'", "Boolean .T."},
      // A pattern longer than the text never matches.
      {"NAME = 'S?ITH*'", "Boolean .F."},
      {"NAME <> 'SM*'", "Boolean .F."},
      {"NAME <> 'JO*'", "Boolean .T."},
      {"NAME <= 'JO*'", "Boolean .T."},
      {"NAME > 'SM*'", "Boolean .F."},
      {"NAME = 'SMITH'", "Boolean .T."},
      {"NAME > 'SMITE'", "Boolean .T."},
      {"'' = ''", "Boolean .T."},
      {"NAME = ''", "Boolean .F."},
      {"NAME > ''", "Boolean .T."},
      {"'   ' > ''", "Boolean .T."},
      {"'AB' $ 'XABY'", "Boolean .T."},
      {"'ab' $ 'XABY'", "Boolean .F."},
      {"'' $ 'X'", "Boolean .F."},
      {"'AB  ' - 'CD'", "Text 'ABCD  '"},
      {"'AB' + 'CD'", "Text 'ABCD'"},
      {"NAME + LAST", "Text 'SMITH     DOE'"},
      {"NAME - LAST", "Text 'SMITHDOE     '"},
      {"NUL + 'x'", "Text 'x'"},
      {"NUL = ''", "Boolean .T."},
      // Numbers and dates mix; the right operand decides the arithmetic's type.
      {"N + M", "Number 9.5"},
      {"N * 2 = 14", "Boolean .T."},
      {"D + 1", "Number 2444241"},
      {"1 + D", "Date 2444241"},
      {"D - D", "Date 0"},
      {"D > 2444239", "Boolean .T."},
      {"{19800101} = D", "Boolean .T."},
      {"{31-12-2024} - {30-12-2024}", "Date 1"},
      // Logical equality.
      {"X = B", "Boolean .T."},
      {"X # A", "Boolean .T."},
      {".T. .AND. .F.", "Boolean .F."},
      {"TRUE .OR. FALSE", "Boolean .T."},
      {"PI > 3.14 .AND. PI < 3.15", "Boolean .T."},
      // Groups, functions, fields.
      {"()", "Empty Empty"},
      {"() + ()", "Empty Null"},
      {"twice(N)", "Number 14"},
      {"TWICE(twice(1.5))", "Number 6"},
      {"ARGS(1,,2)", "Number 2"},
      {"ARGN(2, 'a', ,'b')", "Text 'b'"},
      {"ARGN(5, 1)", "Empty 5"},
      {"CUST.NAME", "Text 'SMITH     '"},
      {"5.AND.X", "error: The two sides of an operation do not match"},
      {"MEMO", "Memo 'raw bytes'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Errors come back as "error: <message>" through describe, so one table holds both values and
    // failures.
    EXPECT_EQ(describe(evaluate(&link, c.text)), c.expected);
  }
}

TEST_F(ExpressionTest, ErrorMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A syntax error quotes the text being compiled; for twice(N a) that is only the argument "N a",
  // which shows arguments are compiled as separate expressions. A blank before "(" makes UPPER a
  // plain name, so it is looked up as a field and then as a function. "X .AND." compiles but
  // raises at evaluation. 0 ^ -1 fails as the reciprocal of 0. 1e20 is not read as a number.
  const Case cases[] = {
      {"a && b", "Syntax Error in expression \"a && b\""},
      {"X AND", "Syntax Error in expression \"X AND\""},
      {"X +", "Syntax Error in expression \"X +\""},
      {"A <=> B", "Syntax Error in expression \"A <=> B\""},
      {"1.2.3", "Syntax Error in expression \"1.2.3\""},
      {"N + 1.2.3", "Syntax Error in expression \"N + 1.2.3\""},
      {"-X", "Syntax Error in expression \"-X\""},
      {"- 5", "Syntax Error in expression \"- 5\""},
      {"'it''s'", "Syntax Error in expression \"'it''s'\""},
      {"(\")\")", "Syntax Error in expression \"(\")\")\""},
      {"twice(N a)", "Syntax Error in expression \"N a\""},
      {"(A + B", "Missing closing parentheses"},
      {"SUBSTR(NAME, 1", "Missing closing parentheses"},
      {"('(')", "Missing closing parentheses"},
      {"twice('(')", "Number needed for Argument 1 of Twice"},
      {"N + .NOT. X", "The two sides of an operation do not match"},
      {".T", "Missing closing period"},
      {".Y.", "Expecting \".T.\" or \".F.\""},
      {".AND. X", "Expecting \".T.\" or \".F.\""},
      {"'abc", "Missing closing \"'\" on literal"},
      {"[abc", "Missing closing \"[\" on literal"},
      {"{2024", "Missing closing \"{\" on literal"},
      {"FOO.BAR", "There is no function for FOO"},
      {"Foo", "There is no function for Foo"},
      {"NOPE(1)", "There is no function for NOPE"},
      {"CUSTOMER.NAME", "There is no function for CUSTOMER"},
      {"UPPER (NAME)", "There is no function for UPPER"},
      {"X .AND.", "Target value missing for .AND. operation"},
      {"1 = .T.", "The two sides of an operation do not match"},
      {"NAME = N", "The two sides of an operation do not match"},
      {".NOT. 5", "A assigned value is required but invalid"},
      {".NOT. NAME", "A assigned value is required but invalid"},
      {"'a' * 'b'", "A assigned value is required but invalid"},
      {".T. + .T.", "A number value is required but invalid"},
      {".T. > .F.", "A assigned value is required but invalid"},
      {"N $ M", "A assigned value is required but invalid"},
      {"twice('a')", "Number needed for Argument 1 of Twice"},
      {"twice()", "Number needed for Argument 1 of Twice"},
      {"1 / 0", "Division by zero"},
      {"0 ^ -1", "Division by zero"},
      {"10 ^ 400", "Floating point overflow"},
      {"2 ^ 1e20", "Syntax Error in expression \"2 ^ 1e20\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares only the message, so an expression that evaluates without raising fails here with
    // an empty string.
    EXPECT_EQ(evaluate(&link, c.text).error, c.message);
  }
}

TEST(ExpressionWithoutLink, FieldsNeedALinkAndFunctionsAreGlobalOrNone) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Without a link, TRUE and PI are unknown, and the link-registered TWICE is too. A lone unknown
  // name reports a field/variable error, while one inside an operation reports a missing function.
  // Literal arithmetic needs no link.
  const Case cases[] = {
      {"TRUE", "error: Field/variable TRUE is unknown"},
      {"pi", "error: Field/variable pi is unknown"},
      {"X + 1", "error: There is no function for X"},
      {"twice(1)", "error: There is no function for TWICE"},
      {"1 + 2", "Number 3"},
      {"'a' + 'b'", "Text 'ab'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe(evaluate(nullptr, c.text)), c.expected);
  }
}

// Each operator against each pair of kinds: text, number, date, logical.
TEST_F(ExpressionTest, OperatorMatrix) {
  // Operand indices 0 to 3 are text, number, date and logical, the same order as each vector in
  // the expected-value map. Same-kind worked values: NAME - NAME moves the left side's five
  // trailing blanks to the end, giving 'SMITHSMITH' plus ten blanks. N ^ N is 7^7 = 823543. D + D
  // doubles the day number. D ^ D overflows.
  const char* operands[] = {"NAME", "N", "D", "X"};
  const char* ops[] = {"=", "#", ">", "<", ">=", "<=",    "$",
                       "+", "-", "*", "/", "^",  ".AND.", ".OR."};
  // Expected per operator for same-kind operands, in the order text, number, date, logical.
  const std::map<std::string, std::vector<std::string>> same = {
      {"=", {"Boolean .T.", "Boolean .T.", "Boolean .T.", "Boolean .T."}},
      {"#", {"Boolean .F.", "Boolean .F.", "Boolean .F.", "Boolean .F."}},
      {">",
       {"Boolean .F.", "Boolean .F.", "Boolean .F.",
        "error: A assigned value is required but invalid"}},
      {"<",
       {"Boolean .F.", "Boolean .F.", "Boolean .F.",
        "error: A assigned value is required but invalid"}},
      {">=",
       {"Boolean .T.", "Boolean .T.", "Boolean .T.",
        "error: A assigned value is required but invalid"}},
      {"<=",
       {"Boolean .T.", "Boolean .T.", "Boolean .T.",
        "error: A assigned value is required but invalid"}},
      {"$",
       {"Boolean .T.", "error: A assigned value is required but invalid",
        "error: A assigned value is required but invalid",
        "error: A assigned value is required but invalid"}},
      {"+",
       {"Text 'SMITH     SMITH     '", "Number 14", "Date 4888480",
        "error: A number value is required but invalid"}},
      {"-",
       {"Text 'SMITHSMITH          '", "Number 0", "Date 0",
        "error: A number value is required but invalid"}},
      {"*",
       {"error: A assigned value is required but invalid", "Number 49", "Date 5.97430918576e+12",
        "error: A number value is required but invalid"}},
      {"/",
       {"error: A assigned value is required but invalid", "Number 1", "Date 1",
        "error: A number value is required but invalid"}},
      {"^",
       {"error: A assigned value is required but invalid", "Number 823543",
        "error: Floating point overflow", "error: A number value is required but invalid"}},
      {".AND.",
       {"error: A assigned value is required but invalid",
        "error: A assigned value is required but invalid",
        "error: A assigned value is required but invalid", "Boolean .T."}},
      {".OR.",
       {"error: A assigned value is required but invalid",
        "error: A assigned value is required but invalid",
        "error: A assigned value is required but invalid", "Boolean .T."}},
  };
  for (const char* op : ops) {
    for (int l = 0; l < 4; ++l) {
      for (int r = 0; r < 4; ++r) {
        const std::string text = std::string(operands[l]) + " " + op + " " + operands[r];
        SCOPED_TRACE(text);
        const std::string got = describe(evaluate(&link, text));
        // Indices 1 and 2 (number and date) form the only cross-kind pairs that are allowed to
        // meet.
        const bool numeric_pair = (l == 1 || l == 2) && (r == 1 || r == 2);
        if (l == r) {
          // Only the kind prefix is checked for D * D, because the product's printed digits depend
          // on number formatting.
          if (std::string(op) == "*" && l == 2) {
            EXPECT_EQ(got.substr(0, 5), "Date ");  // D * D is a large day count
          } else {
            EXPECT_EQ(got, same.at(op)[static_cast<size_t>(l)]);
          }
        } else if (numeric_pair) {
          // Numbers and dates mix: whatever the operator does, the kinds match.
          EXPECT_EQ(got.find("The two sides"), std::string::npos);
        } else {
          // Every other pair of different kinds must fail with the kind-mismatch message,
          // whichever operator joins them.
          EXPECT_EQ(got, "error: The two sides of an operation do not match");
        }
      }
    }
  }
}

TEST_F(ExpressionTest, BothSidesAreAlwaysEvaluated) {
  link.hits = 0;
  // Three references to HITS with both operators: if either operator skipped its right side, the
  // count would fall below 3.
  TzkExpHandler h(&link, "HITS .OR. HITS .AND. HITS");
  Variant v;
  h.EXPRESSIONRESULT(v);
  EXPECT_TRUE(v.AsBoolean());
  EXPECT_EQ(link.hits, 3);
  // An error on either side surfaces even when the other side decides.
  EXPECT_EQ(evaluate(&link, "N > 5 .OR. 1 / 0 > 1").error, "Division by zero");
}

TEST_F(ExpressionTest, OptionsAreTakenWhenCompiled) {
  struct Case {
    bool insensitive;
    bool wildcards;
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {false, true, "'abc' = 'ABC'", false}, {true, true, "'abc' = 'ABC'", true},
      {true, true, "NAME = 'sm*'", true},    {false, true, "NAME = 'sm*'", false},
      {false, false, "NAME = 'SM*'", false}, {false, false, "'SM*' = 'SM*'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Compiled empty first, so the options set next are in force when SETEXPRESSION builds the
    // nodes. With wildcards off, '*' is an ordinary character: 'SM*' matches only the same literal
    // text.
    TzkExpHandler h(&link, "");
    h.CASEINSENSITIVE(c.insensitive);
    h.USEWILDCARDS(c.wildcards);
    h.SETEXPRESSION(c.text);
    Variant v;
    h.EXPRESSIONRESULT(v);
    EXPECT_EQ(h.RESULTTYPE(), rtBoolean);
    EXPECT_EQ(v.AsBoolean(), c.expected);
  }
  // Changing an option after compiling does not reach the nodes already built.
  TzkExpHandler h(&link, "'abc' = 'ABC'");
  h.CASEINSENSITIVE(true);
  Variant v;
  h.EXPRESSIONRESULT(v);
  EXPECT_FALSE(v.AsBoolean());
  // SQL-style wildcards.
  TzkExpHandler sql(&link, "NAME = 'SM%' .AND. NAME = 'S_I%'", "", true);
  sql.EXPRESSIONRESULT(v);
  EXPECT_TRUE(v.AsBoolean());
  EXPECT_EQ(sql.WILDCARDALL(), '%');
  EXPECT_EQ(sql.WILDCARDONE(), '_');
}

TEST_F(ExpressionTest, CountsAndFieldLists) {
  struct Case {
    const char* text;
    int32_t args, length, decimals;
    const char* fields;
  };
  // ARGCOUNT counts operands, a call counting together with its arguments: twice(N) + (2) gives 3,
  // and () gives 0. DECIMALCOUNT is the largest literal fraction length (1.250 gives 3). Field
  // lists keep order and repeats, end each name with ';', and give a qualified name in its plain
  // form.
  const Case cases[] = {
      {"", 0, 0, 0, ""},
      {"LAST + FIRST + LAST", 3, 10, 0, "LAST;FIRST;LAST;"},
      {"N + 1.250", 2, 8, 3, "N;"},
      {"12345.5678 > M", 2, 10, 4, "M;"},
      {"twice(N) + (2)", 3, 8, 0, "N;"},
      {"UPPER(CUST.NAME) + 'x'", 3, 10, 0, "NAME;"},
      {"TRUE .AND. X", 2, 1, 0, "X;"},
      {"()", 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TzkExpHandler h(&link, c.text);
    EXPECT_EQ(h.ARGCOUNT(), c.args);
    EXPECT_EQ(h.NUMBERLENGTH(), c.length);
    EXPECT_EQ(h.DECIMALCOUNT(), c.decimals);
    EXPECT_EQ(h.ENUMERATETYPE(Morvane6Globals::ZKSQLTYPEVARDBF), c.fields);
  }
}

TEST_F(ExpressionTest, KeyStorageByResultType) {
  struct Case {
    const char* text;
    TzkVariantType kind;
    int32_t size;
    TzkExpResultType type;
    std::string bytes;
  };
  // Builds the expected key bytes by copying the value's in-memory representation: 8 bytes for a
  // number, 4 for a date.
  auto le_double = [](double d) {
    std::string s(8, '\0');
    std::memcpy(s.data(), &d, 8);
    return s;
  };
  auto le_int = [](int32_t v) {
    std::string s(4, '\0');
    std::memcpy(s.data(), &v, 4);
    return s;
  };
  // 0.9 + D takes the date kind from its right operand, so 2444240.9 is stored truncated to
  // 2444240 in a 4-byte key. DESCEND(D) stores 5231808 - 2444240 = 2787568. A Null result stores a
  // text key of size 0, while (), MEMO and a false IIF with no else branch leave the key's
  // previous "old" untouched. An empty expression resets the key to empty text.
  const Case cases[] = {
      {"NAME", zkvtText, 10, rtText, "SMITH     "},
      {"TRIM(NAME)", zkvtText, 5, rtText, "SMITH"},
      {"N * 2", zkvtFloat, 8, rtFloat, le_double(14)},
      {"D", zkvtDate, 4, rtDate, le_int(2444240)},
      {"0.9 + D", zkvtDate, 4, rtDate, le_int(2444240)},
      {"D + 1", zkvtFloat, 8, rtFloat, le_double(2444241)},
      {"X", zkvtBoolean, 1, rtBoolean, std::string(1, '\1')},
      {"A", zkvtBoolean, 1, rtBoolean, std::string(1, '\0')},
      // A day number beyond 32 bits (the empty date among them) is the blank date.
      {"CTOD('')", zkvtDate, 4, rtDate, le_int(0)},
      {"D * D", zkvtDate, 4, rtDate, le_int(0)},
      {"DESCEND(D)", zkvtDate, 4, rtDate, le_int(5231808 - 2444240)},
      // A Null value stores the empty value of its kind, not what the key held.
      {"NUL", zkvtText, 0, rtText, ""},
      {"IIF(.F., 'a')", zkvtText, 3, rtUnknown, "old"},
      {"()", zkvtText, 3, rtUnknown, "old"},
      {"MEMO", zkvtText, 3, rtUnknown, "old"},
      {"", zkvtText, 0, rtUnknown, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TzkExpHandler h(&link, c.text);
    TzkVariant key;
    // The key is preset, so each case shows whether storing replaced it or left it alone.
    key.PUTSTRING("old");
    h.EXPRESSIONASVARIANT(key);
    EXPECT_EQ(key.TYPEOFVAR(), c.kind);
    EXPECT_EQ(key.SIZEOFVAR(), c.size);
    EXPECT_EQ(h.RESULTTYPE(), c.type);
    EXPECT_EQ(std::string(key.bytes()), c.bytes);
  }
}

TEST_F(ExpressionTest, NullDoesNotLeaveThePreviousRecordsKey) {
  TzkExpHandler h(&link, "NAME");
  TzkVariant key;
  h.EXPRESSIONASVARIANT(key);
  EXPECT_EQ(key.GETSTRING(), "SMITH     ");
  // NAME is value 0. After it becomes Null, the same handler must give an empty text key rather
  // than the previous record's "SMITH     ".
  link.value(0).SetNull();
  h.EXPRESSIONASVARIANT(key);
  EXPECT_EQ(key.TYPEOFVAR(), zkvtText);
  EXPECT_EQ(key.SIZEOFVAR(), 0);
}

TEST_F(ExpressionTest, SetExpressionRecompilesAndAFailedOneLeavesNoTree) {
  TzkExpHandler h(&link, "N + 1");
  Variant v;
  h.EXPRESSIONRESULT(v);
  EXPECT_EQ(h.RESULTTYPE(), rtFloat);
  // A failing recompile discards the previous tree and resets the result type, so the handler does
  // not keep answering with N + 1.
  EXPECT_THROW(h.SETEXPRESSION("N +"), EMorvaneExpression);
  EXPECT_EQ(h.OBJEXPRESSION(), nullptr);
  EXPECT_EQ(h.RESULTTYPE(), rtUnknown);
  v.SetString("kept");
  // With no tree, evaluating leaves the caller's buffer as it was.
  h.EXPRESSIONRESULT(v);
  EXPECT_EQ(h.RESULTTYPE(), rtUnknown);
  EXPECT_EQ(v.AsString(), "kept");
  h.SETEXPRESSION("NAME");
  EXPECT_EQ(h.GETEXPRESSION(), "NAME");
  // SETEXPRESSION removes no alias: the link's qualified names still resolve.
  h.SETEXPRESSION("CUST->CITY");
  EXPECT_EQ(h.GETEXPRESSION(), "CITY");
}

TEST_F(ExpressionTest, AliasIsRemovedOnlyWhereItStartsAName) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // The alias is given as "Cust" and still matches CUST, so it is compared without case.
  // CUST.CUST.LAST loses only the first CUST, and the remaining CUST.LAST is a name the link
  // knows. Text inside literals is untouched, XCUST.NAME does not start with the alias, and after
  // the dots of .AND. the alias is removed again.
  const Case cases[] = {
      {"CUST->NAME + cust.CITY", "Text 'SMITH     PARIS'"},
      {"CUST.CUST.LAST", "Text 'DOE'"},
      {"'CUST.X' + CUST->LAST", "Text 'CUST.XDOE'"},
      {"[cust->] + {} + 'x'", "error: The two sides of an operation do not match"},
      {"XCUST.NAME", "error: There is no function for XCUST"},
      {"N>1.AND.CUST.LAST='DOE'", "Boolean .T."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe(evaluate(&link, c.text, "Cust")), c.expected);
  }
}

// Names of fields with letters above ASCII, as DOS and Windows programs stored them
// (C\xD3DIGO: an accented O): the bytes $80-$FF are letters of names, matched under the
// ISO-8859-1 case fold, while the word operators and literals read as before.
class latin_link : public table_link {
 public:
  // Adds four fields whose names use bytes above 0x7F, the first two also under a qualified name
  // with such a byte in the qualifier; the base link's fields and functions stay registered.
  latin_link() {
    add("C\323DIGO;CAF\xC9.C\323DIGO", rtFloat, 9, 103438.0);
    add("DESCRIPCI\xD3;CAF\xC9.DESCRIPCI\xD3", rtText, 10, "TORNILLO  ");
    add("NOT\xC9S", rtBoolean, 1, true);
    add("\xC9T\xC9", rtText, 4, "JUIN");
  }
};

TEST(ExpressionNames, BytesAboveAsciiAreLettersOfNames) {
  latin_link link;
  struct Case {
    const char* text;
    const char* alias;
    const char* expected;
  };
  // Worked values: STR with width 6 turns 103438 into '103438', which is joined to the padded text
  // field. Alias plus qualified name reads the same field twice, 103438 + 103438 = 206876. A name
  // starting with a byte above 0x7F that matches no field fails as a missing function, like an
  // unknown ASCII name.
  const Case cases[] = {
      {"c\363digo", "", "Number 103438"},
      {"C\323DIGO", "", "Number 103438"},
      {"c\323Digo + 1", "", "Number 103439"},
      // A name of more than ten letters is looked up by its first ten, as a table's.
      {"descripci\xF3n", "", "Text 'TORNILLO  '"},
      {"STR(c\363digo, 6) + descripci\xF3n", "", "Text '103438TORNILLO  '"},
      {"UPPER(\xE9t\xE9) + \xC9T\xC9", "", "Text 'JUINJUIN'"},
      {"c\363digo>1.AND.not\xE9s", "", "Boolean .T."},
      {"c\363digo > 1 AND NOT\xC9S", "", "Boolean .T."},
      // A word operator followed by letters above ASCII is a name, as one followed by
      // ASCII letters (NOTA) is.
      {"NOT\xE9s", "", "Boolean .T."},
      {".NOT. not\xE9s", "", "Boolean .F."},
      {"NOT not\xE9s", "", "Boolean .F."},
      {"!NOT\xC9S .OR. NOT\xC9S", "", "Boolean .T."},
      {"'\xF3' + descripci\xF3n", "", "Text '\xF3TORNILLO  '"},
      {"'TORN' $ descripci\xF3n", "", "Boolean .T."},
      // The table's alias before such names, and the alias itself with such letters,
      // also as other writers spell it (every byte a name could not hold written '_').
      {"caf\xE9->c\363digo + CAF\xC9.c\363digo", "caf\xE9", "Number 206876"},
      {"CAF_->c\363digo", "caf\xE9", "Number 103438"},
      {"pr\351cio", "", "error: There is no function for pr\351cio"},
      {"pr\351cio + 1", "", "error: There is no function for pr\351cio"},
      {"\xF3", "", "error: There is no function for \xF3"},
      {"c\363digo \xF3", "", "error: Syntax Error in expression \"c\363digo \xF3\""},
      {"pr\351cio.x", "", "error: There is no function for pr\351cio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe(evaluate(&link, c.text, c.alias)), c.expected);
  }
  TzkExpHandler h(&link, "c\363digo + 1 > 2 .AND. not\xE9s");
  // Rebuilt text upper-cases the bytes above 0x7F as well, and NUMBERLENGTH is the numeric field's
  // 9, since the literals 1 and 2 are shorter.
  EXPECT_EQ(h.GETEXPRESSION(), "C\323DIGO+1>2.AND.NOT\xC9S");
  EXPECT_EQ(h.ENUMERATETYPE(Morvane6Globals::ZKSQLTYPEVARDBF), "C\323DIGO;NOT\xC9S;");
  EXPECT_EQ(h.NUMBERLENGTH(), 9);
}

TEST_F(ExpressionTest, TokenPayloadsKeepEveryByte) {
  // The literal carries a control byte; the value must keep it, so literal payloads are copied as
  // bytes, not as C strings.
  const std::string text = std::string(
      "'a\x01"
      "b' + NAME");
  TzkExpHandler h(&link, text);
  Variant v;
  h.EXPRESSIONRESULT(v);
  EXPECT_EQ(v.AsString(), std::string("a\x01"
                                      "bSMITH     "));
}

TEST_F(ExpressionTest, NestingAndLengthAreBounded) {
  struct Case {
    std::string text;
    bool compiles;
  };
  // nested gives depth pairs of parentheses around 1, calls gives depth nested TWICE calls, and
  // chain gives terms ones joined by '+'.
  auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '(') + "1" +
           std::string(static_cast<size_t>(depth), ')');
  };
  auto calls = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "TWICE(";
    return s + "1" + std::string(static_cast<size_t>(depth), ')');
  };
  auto chain = [](int terms) {
    std::string s = "1";
    for (int i = 1; i < terms; ++i) s += "+1";
    return s;
  };
  // Each bound lies between the two depths tried for it, and going past it is reported as a syntax
  // error. For length, 32763 blanks plus "1+1" makes 32766 characters and compiles, while 32767
  // blanks plus "1+1" makes 32770 and does not.
  const Case cases[] = {
      {nested(200), true},
      {nested(5000), false},
      {calls(150), true},
      {calls(3000), false},
      {chain(300), true},
      {chain(10000), false},
      {std::string(32767 - 4, ' ') + "1+1", true},
      {std::string(32767, ' ') + "1+1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const std::string error = compile_error(&link, c.text);
    if (c.compiles) {
      EXPECT_EQ(error, "");
    } else {
      // rfind with position 0 tests for the prefix only, because the message goes on to quote the
      // whole long text.
      EXPECT_EQ(error.rfind("Syntax Error in expression \"", 0), 0u) << error.substr(0, 80);
    }
  }
  Variant v;
  // 150 doublings of 1 give 2^150, about 1.4e45, which is still a finite number, so deep nesting
  // also evaluates, not just compiles.
  TzkExpHandler deep(&link, calls(150));
  deep.EXPRESSIONRESULT(v);
  EXPECT_EQ(deep.RESULTTYPE(), rtFloat);
}

TEST_F(ExpressionTest, TreeBuilderNeedsOneNodeLeft) {
  TzkExpHandler h(&link, "");
  // Two number elements with no operator between them leave two nodes, and building must raise; an
  // empty list builds nothing and returns nullptr.
  std::vector<TzkExpHandler::element> two = {{OPELEMNUMBER, 0, "1"}, {OPELEMNUMBER, 0, "2"}};
  try {
    h.GENERATEOBJECTS(two);
    FAIL();
  } catch (const EMorvaneExpression& e) {
    EXPECT_STREQ(e.what(), "Expression cannot be evaluated");
  }
  EXPECT_EQ(h.GENERATEOBJECTS({}), nullptr);
}

TEST_F(ExpressionTest, ScanFunctionGroup) {
  struct Case {
    const char* text;
    int32_t start;
    bool comma;
    int32_t expected;
  };
  // Positions are 1-based with '(' at 1. In "(a,b)", without commas the scan stops at ')' (5), and
  // with commas at ',' (3). Nested calls and quoted, bracketed or braced literals are skipped, so
  // "(f(1,2),3)" gives 8. An unmatched group returns the length plus 1, as does a ')' swallowed by
  // an unclosed quote in "(\"a)".
  const Case cases[] = {
      {"(a,b)", 1, false, 5},     {"(a,b)", 1, true, 3},    {"(a,b)", 3, true, 5},
      {"(f(1,2),3)", 1, true, 8}, {"(',)',1)", 1, true, 6}, {"([,)],1)", 1, true, 6},
      {"({,)},1)", 1, true, 6},   {"(abc", 1, false, 5},    {"(\"a)", 1, false, 5},
  };
  TzkExpHandler h(&link, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(h.SCANFUNCTIONGROUP(c.text, c.start, c.comma), c.expected);
  }
}

TEST(ExpressionUnits, StrNumDecAndWords) {
  // STRNUMDEC counts the digits after the decimal point: 3 for "1.250", 0 for "5." and for text
  // without a point.
  EXPECT_EQ(STRNUMDEC(""), 0);
  EXPECT_EQ(STRNUMDEC("12"), 0);
  EXPECT_EQ(STRNUMDEC("1.250"), 3);
  EXPECT_EQ(STRNUMDEC("5."), 0);
  EXPECT_STREQ(result_type_word(rtFloat), "Number");
  EXPECT_STREQ(result_type_word(rtPointer), "Pointer");
  EXPECT_STREQ(result_type_word(rtVariant), "Invalid Value");
  // Each parser action with a code at or below 0x88 must have precedence 5; the others are
  // compared only with themselves. Larger numbers bind more loosely: exponent 2, NOT 6, AND 7, OR
  // 8.
  for (int k = 0; k < PARSERVALUECOUNT; ++k)
    EXPECT_EQ(precedence_of(PARSERACTIONARRAY[k]),
              PARSERACTIONARRAY[k] <= 0x88 ? 5 : precedence_of(PARSERACTIONARRAY[k]));
  EXPECT_EQ(precedence_of(OPELEMAND), 7);
  EXPECT_EQ(precedence_of(OPELEMOR), 8);
  EXPECT_EQ(precedence_of(OPELEMNOT), 6);
  EXPECT_EQ(precedence_of(OPELEMEXPONENT), 2);
  EXPECT_EQ(precedence_of(0x99), 4);
}

// ---------------------------------------------------------------------------------
// Registries and the link

class named_function : public TzkUserDefFunction {
 public:
  explicit named_function(std::string name, int* freed = nullptr)
      : name_(std::move(name)), freed_(freed) {}
  // Counts destruction, so a test can tell when the registry freed an object it was handed.
  ~named_function() override {
    if (freed_) ++*freed_;
  }
  std::string FUNCTIONNAME() const override { return name_; }

 private:
  std::string name_;
  int* freed_;
};

class freed_fieldvar : public TzkUserDefFieldVar {
 public:
  freed_fieldvar(std::string_view names, int* freed) : TzkUserDefFieldVar(names), freed_(freed) {}
  ~freed_fieldvar() override { ++*freed_; }

 private:
  int* freed_;
};

TEST(Registries, FunctionsAreFiledUpperCasedAndFirstOneStays) {
  int freed = 0;
  {
    TzkFunctionReg reg;
    // A null registration is accepted but stores nothing: the count below is 2.
    EXPECT_TRUE(reg.REGISTERFUNCTION(nullptr));
    EXPECT_TRUE(reg.REGISTERFUNCTION(std::make_unique<named_function>("zeta", &freed)));
    auto* first = new named_function("Alpha", &freed);
    EXPECT_TRUE(reg.REGISTERFUNCTION(std::unique_ptr<TzkUserDefFunction>(first)));
    // Names are filed upper-cased and compared that way, so ALPHA collides with Alpha. The first
    // registration stays and the rejected object is freed at once.
    EXPECT_FALSE(reg.REGISTERFUNCTION(std::make_unique<named_function>("ALPHA", &freed)));
    EXPECT_EQ(freed, 1);  // the rejected one
    EXPECT_EQ(reg.count(), 2);
    // Entries come back sorted by name, not in registration order: zeta was registered first but
    // sits at index 1.
    EXPECT_EQ(reg.FUNCTIONNAME(0), "ALPHA");
    EXPECT_EQ(reg.FUNCTIONNAME(1), "ZETA");
    EXPECT_EQ(reg.FUNCTIONNAME(2), "");
    EXPECT_EQ(reg.FUNCTIONNAME(-1), "");
    EXPECT_EQ(reg.FUNCTIONLINK(0), first);
    EXPECT_EQ(reg.FUNCTIONLINK(5), nullptr);
    EXPECT_EQ(reg.FINDFUNCTION("alpha"), first);
    EXPECT_EQ(reg.FINDFUNCTION("beta"), nullptr);
  }
  // Leaving scope frees the two stored functions, which with the rejected one makes 3.
  EXPECT_EQ(freed, 3);
}

TEST(Registries, FieldVariablesAreCountedPerName) {
  int freed = 0;
  {
    TzkFieldVarReg reg;
    EXPECT_TRUE(reg.REGISTERFIELDVAR(std::make_unique<freed_fieldvar>("A", &freed)));
    auto* ab = new freed_fieldvar("a;b", &freed);
    // "a;b" finds A already taken, so it is filed under B only and the call reports false;
    // REFERENCE counts the names it was filed under.
    EXPECT_FALSE(reg.REGISTERFIELDVAR(std::unique_ptr<TzkUserDefFieldVar>(ab)));
    EXPECT_EQ(ab->REFERENCE(), 1);  // added under B only
    EXPECT_EQ(reg.FINDFIELDVAR("b"), ab);
    EXPECT_NE(reg.FINDFIELDVAR("a"), ab);
    EXPECT_FALSE(reg.REGISTERFIELDVAR(std::make_unique<freed_fieldvar>("A;B", &freed)));
    // An object filed under no name is destroyed during the call, so the pointer must not be used
    // afterwards.
    EXPECT_EQ(freed, 1);  // added under no name: freed at once
    auto* cd = new freed_fieldvar("C;D", &freed);
    EXPECT_TRUE(reg.REGISTERFIELDVAR(std::unique_ptr<TzkUserDefFieldVar>(cd)));
    EXPECT_EQ(cd->REFERENCE(), 2);
    EXPECT_EQ(cd->FIELDVARNAME(), "C");
    // Four entries (A, B, C, D), with the C;D object under two of them; FIELDVARNAME of that
    // object is its first name.
    EXPECT_EQ(reg.count(), 4);
    EXPECT_EQ(reg.FIELDVARNAME(2), "C");
    EXPECT_EQ(reg.FIELDVARTYPE(2), Morvane6Globals::ZKSQLTYPEVARSTD);
    EXPECT_EQ(reg.FIELDVARTYPE(9), 0);
    EXPECT_EQ(reg.FIELDVARLINK(3), cd);
  }
  // Three stored objects plus the one rejected at once; the two-name object is freed only once.
  EXPECT_EQ(freed, 4);  // each object once, however many names it had
}

TEST(Registries, LinkLooksUpTenCharactersAndRaisesForUnknownFunctions) {
  TzkExpUserLink link;
  EXPECT_EQ(link.DEFAULTSTRSIZE(), 10);
  int freed = 0;
  auto* f = new freed_fieldvar("LONGFIELDN", &freed);
  link.REGISTERFIELDVAR(std::unique_ptr<TzkUserDefFieldVar>(f));
  // Lookups use at most the first ten characters, the link's DEFAULTSTRSIZE: "longfieldname"
  // becomes LONGFIELDN and matches, while the nine-character LONGFIELD does not.
  EXPECT_EQ(link.FINDFIELDVAR("longfieldname"), f);
  EXPECT_EQ(link.FINDFIELDVAR("LONGFIELD"), nullptr);
  try {
    // The base link raises for an unknown function name; compiling an unknown call goes through
    // this hook.
    link.ONNOFUNCTION("ZAP");
    FAIL();
  } catch (const EMorvaneExpression& e) {
    EXPECT_STREQ(e.what(), "There is no function for ZAP");
  }
}

// A link may supply a function for a name no registry knows.
class lenient_link : public TzkExpUserLink {
 public:
  // Returning an object here lets any unknown call compile against it: anything(4) runs as TWICE
  // and gives 8. The link owns the fallback, not a registry.
  TzkUserDefFunction* ONNOFUNCTION(std::string_view) override { return &fallback; }
  twice_function fallback;
};

TEST(Registries, LinkMayOfferAFunctionForAnUnknownName) {
  lenient_link link;
  TzkExpHandler h(&link, "anything(4)");
  Variant v;
  h.EXPRESSIONRESULT(v);
  EXPECT_EQ(v.AsDouble(), 8);
}

TEST(Registries, GlobalNamesWinOverTheLinks) {
  // The global registry must exist. Its UPPER is used even though the link registered its own
  // UPPER, which would give no upper-cased text.
  ASSERT_TRUE(ZKFUNCTIONREGISTRY);
  TzkExpUserLink link;
  link.REGISTERFUNCTION(std::make_unique<named_function>("UPPER"));
  TzkExpHandler h(&link, "UPPER('ab')");
  Variant v;
  h.EXPRESSIONRESULT(v);
  EXPECT_EQ(v.AsString(), "AB");
}

// ---------------------------------------------------------------------------------
// Fuzz: random and mutated texts compile and evaluate or raise; nothing else.

TEST_F(ExpressionTest, FuzzNeverCrashes) {
  // Seeds use built-in functions, an alias, a Null-free record, division by zero inside IIF, and
  // nested ARGN, so that mutations start from texts that compile.
  const std::vector<std::string> seeds = {
      "UPPER(NAME)+DTOS(D)",
      "N > 5 .AND. X .OR. .NOT. A",
      "SUBSTR(NAME, 2, 3) $ 'MIT'",
      "IIF(X, N * 2, M / 0)",
      "STR(N, 10, 2) + PADL(LAST, 12, '*')",
      "{20240101} + 1 - D",
      "CUST->NAME = 'SM*'",
      "(((N)))^2^-1",
      "STRTRAN(NAME, 'M', 'mm', 1, 2)",
      "INLIST(N, 1, 7, 'x')",
      "MAX(N, M, 3) + MIN(1, 2)",
      "TWICE(ARGN(2, 'a', 3))",
      "DESCEND(NAME) + CHR(65)",
      "AT('I', NAME, 2) + LEN(TRIM(NAME))",
  };
  // Characters that form tokens: brackets, quotes, operators, dots and letters of word operators,
  // so random texts reach the tokenizer's branches.
  const std::string alphabet = "()'\"[]{},.+-*/^$#=<>! _ANDORTFXNMDE0123456789";
  // A fixed seed makes every run try the same texts, so a failure can be repeated.
  std::mt19937 rng(20261215);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  int compiled = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = seeds[pick(seeds.size())];
    const int edits = 1 + static_cast<int>(pick(6));
    for (int e = 0; e < edits; ++e) {
      // An insert position may equal the length, that is, append; erasing and overwriting need a
      // position inside the text.
      const size_t at = text.empty() ? 0 : pick(text.size() + 1);
      switch (pick(4)) {
        case 0:
          text.insert(at, 1, alphabet[pick(alphabet.size())]);
          break;
        case 1:
          if (!text.empty() && at < text.size()) text.erase(at, 1 + pick(3));
          break;
        case 2:
          // Any byte from 0 to 255, including bytes above 0x7F, which are letters of names, and a
          // zero byte.
          if (!text.empty() && at < text.size()) text[at] = static_cast<char>(rng() % 256);
          break;
        default:
          // Splices in up to the first 11 characters of a seed, so fragments such as "UPPER(" or
          // "{2024" land in odd places.
          text.insert(at, seeds[pick(seeds.size())].substr(0, pick(12)));
          break;
      }
    }
    // Every tenth round discards the mutation and uses a random string of up to 39 alphabet
    // characters.
    if (round % 10 == 0) {
      text.clear();
      for (size_t k = pick(40); k > 0; --k) text += alphabet[pick(alphabet.size())];
    }
    try {
      // The CUST alias is used throughout, and every seventh round uses the SQL wildcard
      // characters.
      TzkExpHandler h(&link, text, "CUST", round % 7 == 0);
      // Counted only when the constructor returned; evaluation errors after that still count as
      // compiled.
      ++compiled;
      (void)h.GETEXPRESSION();
      (void)h.ENUMERATETYPE(Morvane6Globals::ZKSQLTYPEVARDBF);
      Variant v;
      h.EXPRESSIONRESULT(v);
      TzkVariant key;
      h.EXPRESSIONASVARIANT(key);
    } catch (const Exception&) {
    }
  }
  // Of 4000 rounds, more than 100 must compile, so the loop also exercises evaluation and key
  // storage, not only syntax errors.
  EXPECT_GT(compiled, 100);
}

}  // namespace
