// The evaluator and its interpreter: host variables and functions, the lookup order,
// and the SET CENTURY date form chosen through the current interpreter.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ScriptEngine/uDB3Expr.h"
#include "ScriptEngine/uDB3Interp.h"
#include "classlib/DB.h"
#include "classlib/Text.h"
#include "tests/classlib/MemDataSet.h"

using namespace uDB3Expr;

namespace {

TDB3Value eval_in(TDB3Interpreter& interp, const std::string& text, TDataSet* ds = nullptr) {
  TDB3Lexer lexer(text);
  TDB3Expr expr(&lexer, interp.VARS(), ds, &interp);
  return expr.EVALEXPR();
}

TEST(ExprHost, HostVariablesAfterMemoryVariablesBeforeFields) {
  TMemDataSet ds;
  ds.add_column("CITY", ftString, 10);
  ds.add_column("ZIP", ftString, 5);
  ds.add_row({"Oslo", "0150"});
  ds.Open();

  TDB3Interpreter interp(nullptr);
  std::vector<std::string> asked;
  interp.SETONGETHOSTVAR([&](const std::string& name, TDB3Value& value, bool& handled) {
    asked.push_back(name);
    EXPECT_EQ(value.KIND, dvNil);
    EXPECT_FALSE(handled);
    if (Text::UpperCase(name) == "HOST_TIME" || Text::UpperCase(name) == "CITY") {
      value = DB3MAKESTR("host:" + name);
      handled = true;
    } else {
      value = DB3MAKESTR("ignored");  // not handled: must not be used
    }
  });
  interp.VARS()->SETVAR("Host_Time", DB3MAKESTR("memory"));

  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"host_time", "memory"},  // a memory variable hides the host variable
      {"City", "host:City"},    // the host variable hides the field; name as written
      {"zip", "0150"},          // not handled: the field
      {"nothing", ""},          // not handled, no field: nil
      {"x->city", "Oslo"},      // alias->field goes straight to the dataset
  };
  for (const Case& c : cases) EXPECT_EQ(DB3VALUETOSTR(eval_in(interp, c.text, &ds)), c.shown);
  EXPECT_EQ(asked, (std::vector<std::string>{"City", "zip", "nothing"}));
}

TEST(ExprHost, HostFunctionsComeBeforeBuiltins) {
  TDB3Interpreter interp(nullptr);
  std::vector<std::string> calls;
  interp.SETONHOSTFUNCTION(
      [&](const std::string& name, const TDB3ValueList& args, TDB3Value& result, bool& handled) {
        std::string line = name + "(";
        for (const TDB3Value& a : args) line += DB3VALUETOSTR(a) + ";";
        calls.push_back(line + ")");
        if (name == "GETVERSION") {
          result = DB3MAKESTR("1.0");
          handled = true;
        } else if (name == "LEN") {
          result = DB3MAKENUM(-1);
          handled = true;
        } else if (name == "FAIL") {
          throw EDB3RuntimeError("host says no");
        } else {
          result = DB3MAKESTR("discarded");
        }
      });
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"GetVersion()", "1.0"},
      {"LEN('abc')", "-1"},                 // the host overrides the built-in
      {"UPPER('a' + 'b', )", nullptr},      // syntax error before any call
      {"SUBSTR('hello', 1 + 1, 2)", "el"},  // not handled: the built-in
  };
  for (const Case& c : cases) {
    if (c.shown == nullptr) {
      EXPECT_THROW(eval_in(interp, c.text), EDB3ExprError);
      continue;
    }
    EXPECT_EQ(DB3VALUETOSTR(eval_in(interp, c.text)), c.shown) << c.text;
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"GETVERSION()", "LEN(abc;)", "SUBSTR(hello;2;2;)"}));

  // Unknown to both: the unknown-function error; the host's result is discarded.
  try {
    eval_in(interp, "nosuch(1)");
    ADD_FAILURE();
  } catch (const EDB3ExprError& e) {
    EXPECT_STREQ(e.what(), "TDB3Expr.CallBuiltin> Unknown function: \"NOSUCH\"");
  }
  // An error raised by the host passes through unchanged.
  try {
    eval_in(interp, "1 + fail()");
    ADD_FAILURE();
  } catch (const EDB3RuntimeError& e) {
    EXPECT_STREQ(e.what(), "host says no");
  }
}

// A host that tells the names it serves is asked only for those: each call site asks
// the names once while the host's set stays, a name not served goes straight to the
// built-in, and a new set or a new event is asked afresh.
TEST(ExprHost, HostFunctionNamesAskedOncePerCallSite) {
  TDB3Interpreter interp(nullptr);
  std::vector<std::string> asked;  // names asked of the host's set
  std::vector<std::string> calls;  // calls of the host function event
  interp.SETONHOSTFUNCTION(
      [&](const std::string& name, const TDB3ValueList&, TDB3Value& result, bool& handled) {
        calls.push_back(name);
        result = DB3MAKENUM(name == "LEN" ? 100 : 7);
        handled = true;
      });
  auto serving = [&](std::vector<std::string> names) {
    return [&asked, names](std::string_view name) {
      asked.emplace_back(name);
      for (const std::string& n : names)
        if (n == name) return true;
      return false;
    };
  };
  interp.set_host_function_names(serving({"LEN", "NOSUCH"}));
  // Three call sites, run three times over: LEN('abc'), STR(n), LEN(STR(n)).
  const std::string loop =
      "n = 0\n"
      "x = 0\n"
      "DO WHILE n < 3\n"
      "  x = x + LEN('abc') + LEN(STR(n))\n"
      "  n = n + 1\n"
      "ENDDO\n";
  auto run = [&] {
    asked.clear();
    calls.clear();
    interp.VARS()->CLEARALL();
    interp.LOADSCRIPT(loop);
    interp.RUN();
    TDB3Value x;
    interp.VARS()->GETVAR("x", x);
    return DB3VALUETOSTR(x);
  };
  const std::vector<std::string> sites = {"LEN", "STR", "LEN"};
  const std::vector<std::string> six_len(6, "LEN");

  EXPECT_EQ(run(), "600");  // STR is the built-in's, both LEN calls the host's
  EXPECT_EQ(asked, sites);
  EXPECT_EQ(calls, six_len);

  // The same set: the call sites remember (a new load prepares new call sites).
  asked.clear();
  calls.clear();
  interp.LOADSCRIPT("i = 0\nDO WHILE i < 4\n  y = STR(i)\n  i = i + 1\nENDDO\n");
  interp.RUN();
  EXPECT_EQ(asked, std::vector<std::string>{"STR"});
  EXPECT_TRUE(calls.empty());

  // Told the set again (the host's set changed): every call site asks once more.
  interp.set_host_function_names(serving({"STR"}));
  EXPECT_EQ(run(), "12");  // 3 for LEN('abc'), 1 for LEN of the host's STR value 7
  EXPECT_EQ(asked, sites);
  EXPECT_EQ(calls, std::vector<std::string>(3, "STR"));

  // Through the text path too: no call site, the set is asked at every call.
  asked.clear();
  calls.clear();
  EXPECT_EQ(DB3VALUETOSTR(eval_in(interp, "LEN(STR(12))")), "1");
  EXPECT_EQ(asked, (std::vector<std::string>{"STR", "LEN"}));
  EXPECT_EQ(calls, std::vector<std::string>{"STR"});
  // A name that is neither the host's nor a built-in is still the unknown-function error.
  try {
    eval_in(interp, "nosuch(1)");
    ADD_FAILURE();
  } catch (const EDB3ExprError& e) {
    EXPECT_STREQ(e.what(), "TDB3Expr.CallBuiltin> Unknown function: \"NOSUCH\"");
  }

  // A new event serves names not yet told: every call asks it.
  interp.SETONHOSTFUNCTION(
      [&](const std::string& name, const TDB3ValueList&, TDB3Value&, bool& handled) {
        calls.push_back(name);
        handled = false;
      });
  EXPECT_EQ(run(), "39");  // all built-ins: 3 + 10 each pass
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(calls.size(), 9u);
}

TEST(ExprHost, CenturyOfTheCurrentInterpreter) {
  TDB3Interpreter on(nullptr);
  on.SETTINGS().CENTURY = true;
  TDB3Interpreter off(nullptr);
  const TDB3Value d = DB3MAKEDATE(45657);

  eval_in(on, "1");
  EXPECT_EQ(FCURRENTINTERP, &on);
  EXPECT_EQ(DB3VALUETOSTR(d), "12-31-2024");
  EXPECT_EQ(DB3VALUETOSTR(eval_in(on, "LEN(DATE())")), "10");

  eval_in(off, "1");
  EXPECT_EQ(DB3VALUETOSTR(d), "12-31-24");
  EXPECT_EQ(DB3VALUETOSTR(eval_in(off, "LEN(DATE())")), "8");
  EXPECT_EQ(DB3VALUETOSTR(eval_in(off, "DTOC(0)")), "12-30-1899");  // always four digits

  // An interpreter destroyed while current is forgotten, never left dangling.
  {
    auto child = std::make_unique<TDB3Interpreter>(nullptr);
    child->SETTINGS().CENTURY = true;
    eval_in(*child, "1");
    EXPECT_EQ(FCURRENTINTERP, child.get());
  }
  EXPECT_EQ(FCURRENTINTERP, nullptr);
  EXPECT_EQ(DB3VALUETOSTR(d), "12-31-24");

  // Destroying an interpreter that is not current leaves the current one alone.
  {
    TDB3Interpreter other(nullptr);
    eval_in(on, "1");
  }
  EXPECT_EQ(FCURRENTINTERP, &on);
}

}  // namespace
