/*
 * Tests the script interpreter from its text helpers up: keyword splitting, TO parsing and comment
 * stripping, the settings record and SET, single lines through RUNLINE, programs through
 * LOADSCRIPT and RUN, the host events for assignment and input, procedure files and the engine
 * facade. Harness gathers every output string in order, so a program's whole output is checked as
 * one string. Most cases build a fresh Harness or interpreter so that settings and variables do
 * not carry over.
 */
#include "ScriptEngine/uDB3Interp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ScriptEngine/uDB3Engine.h"
#include "classlib/StdIn.h"

namespace {

// An interpreter whose output is collected.
struct Harness {
  TDB3Interpreter interp{nullptr};
  std::string out;
  Harness() {
    // The output event appends every string, so run returns all output since the Harness was
    // built, not only that of the last program.
    interp.SETONOUTPUT([this](const std::string& s) { out += s; });
  }
  std::string run(const std::string& program) {
    interp.LOADSCRIPT(program);
    interp.RUN();
    return out;
  }
};

// Leading whitespace and control bytes are skipped, then the run of letters, digits and
// underscores becomes the upper-cased word and the rest is returned trimmed. A line that starts
// with punctuation gives an empty word and stays as it was; '/' also ends the word.
TEST(TRIMKEYWORD, SplitsTheLeadingWord) {
  struct Case {
    std::string in, word, rest;
  };
  const Case cases[] = {
      {"  store 5 to x", "STORE", "5 to x"},
      {"1x = 5", "1X", "= 5"},
      {"_a_b9 rest", "_A_B9", "rest"},
      {"? x", "", "? x"},
      {"\t\x01go\t top", "GO", "top"},
      {"", "", ""},
      {"data/customers", "DATA", "/customers"},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(uDB3Interp::TRIMKEYWORD(s), c.word) << c.in;
    EXPECT_EQ(s, c.rest) << c.in;
  }
}

// Splits at the first TO that stands as a word, in any case, and trims both parts; TOTAL is not
// split. The word must have a space after it, so '1 TO' at the very end stays whole.
TEST(PARSETO, SplitsAtTheFirstTo) {
  struct Case {
    std::string in, before, after;
  };
  const Case cases[] = {
      {" 1 to 10 STEP 2", "1", "10 STEP 2"},
      {"a TO b TO c", "a", "b TO c"},
      {"TOTAL", "TOTAL", ""},
      {"x  TO  ", "x", ""},
      {"1 TO", "1 TO", ""},
  };
  TDB3Interpreter interp(nullptr);
  for (const auto& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(interp.PARSETO(s), c.before) << c.in;
    EXPECT_EQ(s, c.after) << c.in;
  }
}

// Cuts at the first && wherever it stands, and the part before the cut loses its trailing
// whitespace; a line without && comes back unchanged.
TEST(STRIPCOMMENT, CutsAtTheFirstDoubleAmpersand) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"? x && note", "? x"},
      {"? 'a&&b'", "? 'a"},
      {"no comment  ", "no comment  "},
      {"&&all", ""},
      {"a &\t&& b", "a &"},
  };
  for (const auto& c : cases) EXPECT_EQ(uDB3Interp::STRIPCOMMENT(c.in), c.want) << c.in;
}

TEST(TDB3Settings, Defaults) {
  TDB3Settings s;
  EXPECT_FALSE(s.DELETED);
  EXPECT_FALSE(s.EXACT);
  EXPECT_TRUE(s.TALK);
  EXPECT_FALSE(s.COLOR);
  EXPECT_FALSE(s.ECHO_);
  EXPECT_TRUE(s.SPACE);
  EXPECT_TRUE(s.BELL);
  EXPECT_EQ(s.DATEFMT, "AMERICAN");
  EXPECT_FALSE(s.CONFIRM);
  EXPECT_TRUE(s.ESCAPE);
  EXPECT_FALSE(s.CENTURY);
  EXPECT_EQ(s.DECIMALS, 2);
  EXPECT_TRUE(s.STATUSBAR);
  EXPECT_FALSE(s.PRINTON);
  EXPECT_TRUE(s.CONSOLE);
  EXPECT_TRUE(s.HEADING);
  EXPECT_FALSE(s.UNIQUE);
  EXPECT_EQ(s.MARGIN, 0);
  EXPECT_EQ(s.PATH, "");
  EXPECT_EQ(s.DEFAULTEXT, ".dbf");
}

// Each case runs on a fresh interpreter. Numeric settings round half to even, so 2.5 becomes 2 and
// 3.5 becomes 4. SET PATH takes a quoted value with or without TO, and SET DEFAULT TO writes PATH
// as well.
TEST(SET, ChangesTheSettingsRecord) {
  struct Case {
    std::string line;
    bool (*check)(const TDB3Settings&);
  };
  const Case cases[] = {
      {"SET TALK OFF", [](const TDB3Settings& s) { return !s.TALK; }},
      {"SET TALK TO ON", [](const TDB3Settings& s) { return !s.TALK; }},
      {"set exact on", [](const TDB3Settings& s) { return s.EXACT; }},
      {"SET DECIMALS TO 4", [](const TDB3Settings& s) { return s.DECIMALS == 4; }},
      {"SET DECIMALS TO 2.5", [](const TDB3Settings& s) { return s.DECIMALS == 2; }},
      {"SET MARGIN TO 3.5", [](const TDB3Settings& s) { return s.MARGIN == 4; }},
      {"SET DATE TO british", [](const TDB3Settings& s) { return s.DATEFMT == "TO BRITISH"; }},
      {"SET PATH TO 'Data/Dir'", [](const TDB3Settings& s) { return s.PATH == "Data/Dir"; }},
      {"SET PATH 'x'", [](const TDB3Settings& s) { return s.PATH == "x"; }},
      {"SET DEFAULT TO 'Dir'", [](const TDB3Settings& s) { return s.PATH == "Dir"; }},
      {"SET ECHO ON", [](const TDB3Settings& s) { return s.ECHO_; }},
      {"SET STATUS OFF", [](const TDB3Settings& s) { return !s.STATUSBAR; }},
      {"SET PRINT ON", [](const TDB3Settings& s) { return s.PRINTON; }},
      {"SET DELETED ON", [](const TDB3Settings& s) { return s.DELETED; }},
      {"SET HEADING OFF", [](const TDB3Settings& s) { return !s.HEADING; }},
  };
  for (const auto& c : cases) {
    TDB3Interpreter interp(nullptr);
    interp.RUNLINE(c.line);
    EXPECT_TRUE(c.check(interp.SETTINGS())) << c.line;
  }
}

TEST(RUNLINE, SignalsAndErrorsReachTheCaller) {
  TDB3Interpreter interp(nullptr);
  EXPECT_THROW(interp.RUNLINE("RETURN"), EDB3ReturnSignal);
  EXPECT_THROW(interp.RUNLINE("quit && bye"), EDB3QuitSignal);
  try {
    interp.RUNLINE("bogus word");
    FAIL();
  } catch (const EDB3RuntimeError& e) {
    EXPECT_EQ(e.Message(), "Unknown command: BOGUS");
    EXPECT_EQ(e.LINE, 0);
  }
  try {
    interp.RUNLINE("? 1 +");
    FAIL();
  } catch (const EDB3ExprError& e) {
    EXPECT_EQ(e.Message(), "Unexpected token \"<EOF>\" in expression at line 1");
  }
  // Block commands typed alone find no body and end.
  interp.RUNLINE("DO WHILE .T.");
  interp.RUNLINE("FOR i = 1 TO 10");
  TDB3Value v;
  // The FOR line still gave i its start value before finding no body.
  ASSERT_TRUE(interp.VARS()->GETVAR("i", v));
  EXPECT_EQ(v.NUM, 1);
}

TEST(RUN, ProgramEdgeCases) {
  struct Case {
    std::string program, want;
  };
  const Case cases[] = {
      {"", ""},
      {"* only\n   * comments\nNOTE here\n", ""},
      {"x = 1 +\n2\n? x\n", "3\n"},
      {"? 'a&&b'\n", "a\n"},
      {"? 1\n? 2\nbad\n? 4\n? 5\n", "1\n2\n** Error: Unknown command: BAD\n4\n5\n"},
      {"? 1\nRETURN\n? 2\n", "1\n"},
      {"SET CONSOLE OFF\nbad\nSET CONSOLE ON\n? 'x'\n", "x\n"},
      {"FOR i = 5 TO 1 STEP -2\n?? i\nNEXT\n", "531"},
      {"FOR i = 1 TO 2 STEP 0\n? i\nNEXT\n",
       "FOR: step cannot be zero\n\n** Error: Unknown command: NEXT\n"},
      {"FOR i = 1 TO 0\n? 'no'\nNEXT\n? i\n", "1\n"},
      {"FOR i = 1 TO 3\nNEXT\n? i\n", "3\n"},
      {"a = 1 ;\n+ 1\n? a\n", "2\n"},
      {"? 'x' ;\n", "x\n"},
      {"RELEASE ALL LIKE x*\n? 'kept'\n", "kept\n"},
      {"IF .T.\n? 'a' +\n'b'\nENDIF\n", "ab\n"},
      {"i = 0\nDO WHILE i < 3\ni = i + 1\nIF i = 2\nEXIT\nENDIF\nENDDO\n? i\n", "2\n"},
      {"FOR i = 1 TO 3\nIF i = 2\nLOOP\nENDIF\n?? i\nNEXT\n", "13"},
      {"DO CASE\n", "DO CASE not fully implemented - use IF/ELSEIF\n"},
      {"EJECT\n", "\f\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.run(c.program), c.want) << c.program;
  }
}

// Unlike a runtime error, an expression error is not caught by RUN: output before it stays and
// nothing after it runs.
TEST(RUN, ExpressionErrorEndsTheRun) {
  Harness h;
  EXPECT_THROW(h.run("? 'a'\nx = 1 +\n\n? 'b'\n"), EDB3ExprError);
  EXPECT_EQ(h.out, "a\n");
}

// An assignment to a name below 'A', here one starting with a digit, is offered to the
// set-host-variable event once its right side has been evaluated.
TEST(Assignment, HostWriteEventSeesNamesBelowA) {
  Harness h;
  std::vector<std::string> seen;
  int evaluations = 0;
  h.interp.SETONHOSTFUNCTION([&](const std::string& name, const TDB3ValueList&, TDB3Value& r,
                                 bool& handled) {
    if (name == "COUNT") {
      ++evaluations;
      r = uDB3Expr::DB3MAKENUM(evaluations);
      handled = true;
    }
  });
  h.interp.SETONSETHOSTVAR([&](const std::string& name, const TDB3Value& v, bool& handled) {
    seen.push_back(name + "=" + uDB3Expr::DB3VALUETOSTR(v));
    handled = name == "1x";
  });
  // The right side runs exactly once, and the event sees the name as written together with the
  // value 1.
  h.interp.RUNLINE("1x = COUNT()");
  EXPECT_EQ(evaluations, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "1x=1");
  // The host declines this name, so the assignment raises a runtime error.
  EXPECT_THROW(h.interp.RUNLINE("2y = 5"), EDB3RuntimeError);
  // A name from "A" on is a memory variable and never reaches the host.
  h.interp.RUNLINE("abc = 7");
  EXPECT_EQ(seen.size(), 2u);
}

// ACCEPT stores the reply as text, INPUT evaluates it as an expression so 2 + 3 gives 5, and WAIT
// keeps only its first character. With the input event set, the prompts go to the event and
// nothing is written to the output.
TEST(Input, EventAndStandardInput) {
  Harness h;
  std::vector<std::string> prompts;
  h.interp.SETONINPUT([&](const std::string& p) {
    prompts.push_back(p);
    return std::string("2 + 3");
  });
  h.interp.RUNLINE("ACCEPT 'Name? ' TO a");
  h.interp.RUNLINE("INPUT 'N' + '? ' TO b");
  h.interp.RUNLINE("WAIT TO c");
  EXPECT_EQ(prompts, (std::vector<std::string>{"Name? ", "N? ", "Press any key to continue..."}));
  EXPECT_EQ(h.out, "");
  TDB3Value v;
  h.interp.VARS()->GETVAR("a", v);
  EXPECT_EQ(v.STR, "2 + 3");
  h.interp.VARS()->GETVAR("b", v);
  EXPECT_EQ(v.NUM, 5);
  h.interp.VARS()->GETVAR("c", v);
  EXPECT_EQ(v.STR, "2");

  // Without the event the prompt goes to the output and the line comes from stdin;
  // lines read ahead stay for the next command.
  Harness plain;
  // Three ACCEPTs read from two lines, so the third finds the source used up and stores empty
  // text.
  StdIn::SetSourceText("first\nsecond\n");
  plain.interp.RUNLINE("ACCEPT 'A: ' TO x");
  plain.interp.RUNLINE("ACCEPT 'B: ' TO y");
  plain.interp.RUNLINE("ACCEPT 'C: ' TO z");
  StdIn::ResetSource();
  EXPECT_EQ(plain.out, "A: B: C: ");
  plain.interp.VARS()->GETVAR("y", v);
  EXPECT_EQ(v.STR, "second");
  plain.interp.VARS()->GETVAR("z", v);
  EXPECT_EQ(v.KIND, dvChar);
  EXPECT_EQ(v.STR, "");
}

// DO runs SUB.prg from the script directory against the caller's variables, passes the WITH value
// as _PARM1 and leaves the RETURN value in _RETVAL. The comma list prints 42 and 1 with no
// separator.
TEST(Procedure, SharesVariablesAndCopiesSettings) {
  namespace fs = std::filesystem;
  // The process id keeps the directory apart from those of other test runs at the same time.
  fs::path dir = fs::temp_directory_path() / ("qm_proc_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "SUB.prg") << "SET CENTURY ON\nhits = hits + 1\nRETURN _PARM1 * 2\n";
  Harness h;
  h.interp.SETSCRIPTDIR(dir.string() + "/");
  h.interp.SETONHOSTFUNCTION([](const std::string&, const TDB3ValueList&, TDB3Value&, bool&) {});
  h.run("hits = 0\nDO sub WITH 21\n? _RETVAL, hits\n");
  EXPECT_EQ(h.out, "421\n");
  // The procedure's SET CENTURY ON does not reach the caller's settings, and the caller's host
  // function event is still set afterwards.
  EXPECT_FALSE(h.interp.SETTINGS().CENTURY);
  EXPECT_TRUE(h.interp.ONHOSTFUNCTION() != nullptr);
  fs::remove_all(dir);
}

// Runs whole files, a text expression, a single line and a script through the engine, with the
// output event first set and then cleared.
TEST(Engine, FacadeEdgeCases) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("qm_engine_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "one.prg") << "a = 1\r\n? 'one'";
  std::ofstream(dir / "two.prg") << "? a + 1\nbad\n";
  std::string out;
  TDB3Engine engine(nullptr);
  engine.SETONOUTPUT([&out](const std::string& s) { out += s; });
  // A missing file writes nothing and raises nothing; CRLF line ends and a last line without a
  // newline both run.
  engine.RUNFILE((dir / "missing.prg").string());
  EXPECT_EQ(out, "");
  engine.RUNFILE((dir / "one.prg").string());
  engine.RUNFILE((dir / "two.prg").string());
  EXPECT_EQ(out, "one\n2\n** Error: Unknown command: BAD\n");
  // Variables persist across RUNFILE calls and EVAL reads the same store, so a is still 1.
  EXPECT_EQ(uDB3Expr::DB3VALUETOSTR(engine.EVAL("a * 10")), "10");
  try {
    engine.RUNLINE("nonsense");
    FAIL();
  } catch (const EDB3RuntimeError& e) {
    EXPECT_EQ(e.Message(), "Unknown command: NONSENSE");
  }
  EXPECT_EQ(out, "one\n2\n** Error: Unknown command: BAD\n");
  // With the output event cleared, the script's print and its error report both go nowhere, and
  // GETONOUTPUT reports no event.
  engine.SETONOUTPUT(nullptr);
  engine.RUNSCRIPT("? 'silent'\nbad\n");
  EXPECT_EQ(out, "one\n2\n** Error: Unknown command: BAD\n");
  EXPECT_FALSE(engine.GETONOUTPUT());
  fs::remove_all(dir);
}

}  // namespace
