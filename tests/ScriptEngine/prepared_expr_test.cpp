// Prepared expressions and kept lines: a tree evaluates to what parsing the text while
// evaluating it gives (value, kind, error text, host calls in order), texts that do not
// parse are never prepared, and nothing kept goes stale when variables, host events or
// the program change.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ScriptEngine/uDB3Expr.h"
#include "ScriptEngine/uDB3Interp.h"
#include "classlib/Text.h"

using namespace uDB3Expr;

namespace {

struct Outcome {
  std::string kind_and_text;  // "N:3", or the error "EDB3ExprError: ..."
  std::vector<std::string> host;
};

// The interpreter has a host that logs every call and every variable read, answers
// HV (7) and TWICE(), and lets everything else through.
class Prepared : public ::testing::Test {
 protected:
  void SetUp() override {
    interp_.SETONGETHOSTVAR([this](const std::string& name, TDB3Value& value, bool& handled) {
      log_.push_back("get " + name);
      if (Text::UpperCase(name) == "HV") {
        value = DB3MAKENUM(7);
        handled = true;
      }
    });
    interp_.SETONHOSTFUNCTION([this](const std::string& name, const TDB3ValueList& args,
                                     TDB3Value& result, bool& handled) {
      std::string line = "call " + name + "(";
      for (const TDB3Value& a : args) line += DB3VALUETOSTR(a) + ";";
      log_.push_back(line + ")");
      if (name == "TWICE") {
        result = DB3MAKENUM(2 * DB3VALUETONUM(args.at(0)));
        handled = true;
      }
    });
    TDB3VarStore& v = *interp_.VARS();
    v.SETVAR("n", DB3MAKENUM(3));
    v.SETVAR("s", DB3MAKESTR("abc"));
    v.SETVAR("inf", DB3MAKESTR("inf"));
    v.SETVAR("d", DB3MAKEDATE(45657));
  }

  static std::string shown(const TDB3Value& v) {
    const char kinds[] = "CNLDU";
    return std::string(1, kinds[v.KIND]) + ":" + DB3VALUETOSTR(v);
  }

  // Parsed while evaluated, on a live lexer.
  Outcome parsed(const std::string& text) {
    log_.clear();
    Outcome o;
    try {
      TDB3Lexer lexer(text);
      TDB3Expr expr(&lexer, interp_.VARS(), nullptr, &interp_);
      o.kind_and_text = shown(expr.EVALEXPR());
    } catch (const Exception& e) {
      o.kind_and_text = std::string(e.ClassName()) + ": " + e.Message();
    }
    o.host = log_;
    return o;
  }

  // Through the interpreter, which prepares the text (twice: the second run uses the
  // kept tree or tokens).
  Outcome evaluated(const std::string& text) {
    log_.clear();
    Outcome o;
    try {
      o.kind_and_text = shown(interp_.EVALVAL(text));
    } catch (const Exception& e) {
      o.kind_and_text = std::string(e.ClassName()) + ": " + e.Message();
    }
    o.host = log_;
    return o;
  }

  TDB3Interpreter interp_{nullptr};
  std::vector<std::string> log_;
};

TEST_F(Prepared, SameValuesErrorsAndHostCallsAsParsing) {
  const std::string texts[] = {
      "1 + 2 * 3",
      "(1 + 2) * 3",
      "2 ** 3 ** 2",
      "-2 ** 2",
      "2 ^ -1",
      "10 / 4",
      "'ab' + 'cd' + n + .T.",
      "5 + 'x'",
      "d + 1",
      "d - d",
      "d - 1 + 1",
      "1 + .T.",
      "'bc' $ 'abcd'",
      "1 < 2 < 3",
      "NOT n = 3 .AND. s = 'abc'",
      ".F. .OR. .T. .AND. .F.",
      "n = '3'",
      "s <> 'abd' .and. s >= 'ab'",
      "hv + hv * 10",
      "nothing",
      "TWICE(n) + LEN(s) + TWICE(hv)",
      "IIF(n > 2, 'big', TWICE(1))",
      "MAX(n, '5')",
      "STR(n * 1.5, 8, 2) + SUBSTR(s, 2)",
      "UPPER(s) + LOWER('XY') + CHR(65)",
      "a->b",
      "1 2",
      "1)",
      "LEN('abc') 1",
      "-n",
      "+s",
      "1 / 0",
      "1 / 'x'",
      "TWICE(1) / 0",
      "inf * TWICE(2)",
      "TWICE(2) * inf",
      "1E400",
      "99999999999999999999999999999999999999999999999999999999999999999999999999999999999"
      "9999999999999999999999999999999999999999999999999999999999999999999999999999999999"
      "9999999999999999999999999999999999999999999999999999999999999999999999999999999999"
      "99999999999999999999999999999999999999999999999999999999999999999999999999999 + TWICE(1)",
      "NOSUCH(TWICE(1))",
      "LEN()",
      "(1 + 2",
      "TWICE(1) + (2",
      "TWICE(1) + ",
      "NOT NOT .T.",
      "- -2",
      "LEN('abc'",
      "f(1,)",
      "SQRT(-1)",
      "x\n+ 1",
      // Arithmetic on numbers alone, and where an operand turns out to be none.
      "n * 2 + s",
      "n - s",
      "n + hv",
      "n * 2 + TWICE(n)",
      "n * 1E300 * 1E300",
      "s + n * 1E300 * 1E300",
      "n / (n - 3)",
      "-n * -n + n ^ 0.5",
      "(n + 1) * (n - 1) / 2 - n ** 2",
      "nothing + 1",
      "d + n",
      "n < hv",
      "n >= 3",
      "n <= s",
      "n = d",
      "n $ n",
  };
  for (const std::string& text : texts) {
    const Outcome want = parsed(text);
    for (int pass = 0; pass < 2; ++pass) {
      const Outcome got = evaluated(text);
      EXPECT_EQ(got.kind_and_text, want.kind_and_text) << text << " pass " << pass;
      EXPECT_EQ(got.host, want.host) << text << " pass " << pass;
    }
  }
}

// An assignment line, an IF and a DO WHILE condition give what parsing the expression
// gives, on the line's first execution and when the kept line runs again.
TEST_F(Prepared, LinesComputeWhatParsingGives) {
  const std::string texts[] = {
      "n * 2 + 1",   "n * 2 + s",    "n - s",       "n + hv",  "n * 1E300 * 1E300",
      "n / (n - 3)", "-n * -n",      "2 ** 3 ** 2", "d + n",   "nothing + 1",
      "n < 4",       "n <= 3",       "n <> 3",      "n >= hv", "n <= s",
      "n = d",       "TWICE(n) > n",
  };
  // PROGRAM run twice (its lines kept after the first run) gives WANT in RESULT.
  auto check = [this](const std::string& program, const char* result, const Outcome& want) {
    interp_.LOADSCRIPT(program);
    for (int pass = 0; pass < 2; ++pass) {
      interp_.VARS()->RELEASE(result);
      log_.clear();
      Outcome got;
      try {
        interp_.RUN();
        TDB3Value v;
        interp_.VARS()->GETVAR(result, v);
        got.kind_and_text = shown(v);
      } catch (const Exception& e) {
        got.kind_and_text = std::string(e.ClassName()) + ": " + e.Message();
      }
      EXPECT_EQ(got.kind_and_text, want.kind_and_text) << program << " pass " << pass;
      EXPECT_EQ(log_, want.host) << program << " pass " << pass;
    }
  };
  for (const std::string& text : texts) {
    const Outcome want = parsed(text);
    check("x = " + text + "\n", "x", want);
    // As a condition, r is 1 when it holds and 2 when not; an error stays the error.
    Outcome as_if = want;
    if (want.kind_and_text.rfind("E", 0) != 0) {
      TDB3Lexer lexer(text);
      TDB3Expr expr(&lexer, interp_.VARS(), nullptr, &interp_);
      as_if.kind_and_text = DB3VALUETOBOOL(expr.EVALEXPR()) ? "N:1" : "N:2";
    }
    check("IF " + text + "\n  r = 1\nELSE\n  r = 2\nENDIF\n", "r", as_if);
    check("r = 2\nk = 0\nDO WHILE k = 0\n  k = 1\n  IF " + text + "\n    r = 1\n  ENDIF\nENDDO\n",
          "r", as_if);
    check("r = 2\nIF .F.\nELSEIF " + text + "\n  r = 1\nENDIF\n", "r", as_if);
    check("r = 2\nDO WHILE " + text + "\n  r = 1\n  EXIT\nENDDO\n", "r", as_if);
  }
}

TEST_F(Prepared, OnlyTextsThatParseArePrepared) {
  const std::string parse[] = {"1", "a + b * c", "f(x, g(y))", "a->b", "x\n+ 1", "1 2"};
  for (const std::string& text : parse)
    EXPECT_NE(TDB3PreparedExpr::PREPARE(TDB3Lexer::TOKENIZE(text)), nullptr) << text;
  std::string deep(uDB3Expr::kMaxNesting + 1, '(');
  deep += "1";
  const std::string no_parse[] = {"", "(1", "1 +", "f(1,", "NOT NOT x", "- -1", ")", deep};
  for (const std::string& text : no_parse)
    EXPECT_EQ(TDB3PreparedExpr::PREPARE(TDB3Lexer::TOKENIZE(text)), nullptr) << text;
  // Exactly as deep as allowed still prepares.
  std::string edge(uDB3Expr::kMaxNesting, '(');
  edge += "1" + std::string(uDB3Expr::kMaxNesting, ')');
  EXPECT_NE(TDB3PreparedExpr::PREPARE(TDB3Lexer::TOKENIZE(edge)), nullptr);
  EXPECT_EQ(DB3VALUETOSTR(interp_.EVALVAL(edge)), "1");
}

TEST_F(Prepared, NothingKeptGoesStale) {
  // A variable released, made again elsewhere in the store, or hidden by a new one.
  EXPECT_EQ(DB3VALUETOSTR(interp_.EVALVAL("n + 1")), "4");
  interp_.VARS()->RELEASE("s");
  EXPECT_EQ(DB3VALUETOSTR(interp_.EVALVAL("n + 1")), "4");
  interp_.VARS()->RELEASE("n");
  EXPECT_EQ(DB3VALUETOSTR(interp_.EVALVAL("n + 1")), "1");  // nil + 1
  interp_.VARS()->SETVAR("N", DB3MAKENUM(10));
  EXPECT_EQ(DB3VALUETOSTR(interp_.EVALVAL("n + 1")), "11");
  interp_.VARS()->CLEARALL();
  EXPECT_EQ(DB3VALUETOSTR(interp_.EVALVAL("n + 1")), "1");
  // A host function that appears, then goes: the built-in answers again.
  EXPECT_EQ(DB3VALUETOSTR(interp_.EVALVAL("LEN('abc')")), "3");
  interp_.SETONHOSTFUNCTION(
      [](const std::string& name, const TDB3ValueList&, TDB3Value& result, bool& handled) {
        if (name == "LEN") {
          result = DB3MAKENUM(-1);
          handled = true;
        }
      });
  EXPECT_EQ(DB3VALUETOSTR(interp_.EVALVAL("LEN('abc')")), "-1");
  interp_.SETONHOSTFUNCTION(nullptr);
  EXPECT_EQ(DB3VALUETOSTR(interp_.EVALVAL("LEN('abc')")), "3");
  // Hints of one store mean nothing to another.
  TDB3VarStore other;
  other.SETVAR("n", DB3MAKENUM(7));
  TDB3VarStore::position_hint hint;
  EXPECT_EQ(interp_.VARS()->index_of("n", hint), -1);
  EXPECT_EQ(other.index_of("n", hint), 0);
  interp_.VARS()->SETVAR("x", DB3MAKENUM(1));
  interp_.VARS()->SETVAR("n", DB3MAKENUM(1));
  EXPECT_EQ(interp_.VARS()->index_of("n", hint), 1);
}

TEST(PreparedLines, KeptLinesFollowTheProgramAndTheStore) {
  TDB3Interpreter interp(nullptr);
  std::string out;
  interp.SETONOUTPUT([&out](const std::string& s) { out += s; });
  // The same line runs as an assignment, then as a host write once its name is
  // released and the host takes it; a second program replaces every kept line.
  std::vector<std::string> writes;
  interp.SETONSETHOSTVAR([&](const std::string& name, const TDB3Value& value, bool& handled) {
    writes.push_back(name + "=" + DB3VALUETOSTR(value));
    handled = true;
  });
  interp.LOADSCRIPT(
      "i = 0\n"
      "DO WHILE i < 3\n"
      "  #k = i\n"
      "  IF i = 1\n"
      "    RELEASE #k\n"
      "  ENDIF\n"
      "  i = i + 1\n"
      "ENDDO\n"
      "? i\n");
  interp.RUN();
  // "#" is below "A": the host takes #k while it is no memory variable (the write also
  // stores it, so the next pass assigns it as a variable until it is released).
  EXPECT_EQ(out, "3\n");
  EXPECT_EQ(writes, (std::vector<std::string>{"#k=0", "#k=2"}));
  out.clear();
  interp.LOADSCRIPT("i = 5\n? i * 2\n");
  interp.RUN();
  EXPECT_EQ(out, "10\n");
}

TEST(PreparedLines, AProgramLoadedWhileALineRunsKeepsThatLineAlive) {
  TDB3Interpreter interp(nullptr);
  std::string out;
  interp.SETONOUTPUT([&out](const std::string& s) { out += s; });
  interp.SETONHOSTFUNCTION(
      [&](const std::string& name, const TDB3ValueList&, TDB3Value& result, bool& handled) {
        if (name != "RELOAD") return;
        interp.LOADSCRIPT("? 'new'\nENDDO\n");
        result = DB3MAKENUM(0);
        handled = true;
      });
  interp.LOADSCRIPT(
      "i = 0\n"
      "DO WHILE i < 2\n"
      "  i = i + 1 + RELOAD()\n"
      "ENDDO\n"
      "? 'old end'\n");
  interp.RUN();
  // The loop goes on in the new program: its ENDDO sends it back to the old condition
  // (i is 1), and the counter then stands past the new program's end.
  EXPECT_EQ(out, "new\n");
}

}  // namespace
