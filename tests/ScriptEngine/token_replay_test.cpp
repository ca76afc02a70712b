// Lexed tokens kept and handed out again: the same tokens, the same evaluation.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ScriptEngine/uDB3Interp.h"
#include "ScriptEngine/uDB3Lexer.h"

namespace {

// Compares every token field, including line and column, and tags each failure with the source
// text so that a mismatch inside the loop names the input that caused it.
void expect_same_token(const TToken& a, const TToken& b, const std::string& text) {
  EXPECT_EQ(a.KIND, b.KIND) << text;
  EXPECT_EQ(a.LEXEME, b.LEXEME) << text;
  EXPECT_EQ(a.INTVAL, b.INTVAL) << text;
  EXPECT_EQ(a.FLOATVAL, b.FLOATVAL) << text;
  EXPECT_EQ(a.STRVAL, b.STRVAL) << text;
  EXPECT_EQ(a.BOOLVAL, b.BOOLVAL) << text;
  EXPECT_EQ(a.LINE, b.LINE) << text;
  EXPECT_EQ(a.COL, b.COL) << text;
}

// Each text takes the lexer down a different path: the empty text, operators, quoted and bracketed
// strings, dotted words, arrows, ampersands, line breaks, an overlong number and stray characters.
TEST(TokenReplay, GivesWhatTheLexerGives) {
  const std::string texts[] = {
      "",          "s + i * 2",         "\"abc\" + [x] + 'y",   ".T. .and. .NOT. x",
      "a->b <= 3.25", "f(1, 2) ** 2 ^ 3", "&m. + 1",              "x NOTE rest\n y",
      "1\n* c\n2",   "99999999999999999999 # ~", "&& all comment",
  };
  for (const std::string& text : texts) {
    // The whole text is tokenized at once and wrapped as a shared pointer to a const list, which
    // is the form the replaying constructor below takes.
    auto tokens = std::make_shared<const TDB3Lexer::TTokenList>(TDB3Lexer::TOKENIZE(text));
    // Even the empty text must give one token and end on the end token, so the loop can read three
    // tokens past the list's length and compare them.
    ASSERT_FALSE(tokens->empty());
    EXPECT_EQ(tokens->back().KIND, tkEOF);
    TDB3Lexer live(text);
    TDB3Lexer replay(tokens);
    // Past the end both keep giving the end token.
    for (size_t k = 0; k < tokens->size() + 3; ++k)
      expect_same_token(live.NEXTTOKEN(), replay.NEXTTOKEN(), text);
  }
}

// Runs the same three evaluations twice through one interpreter, checking that nothing from the
// first pass carries over.
TEST(TokenReplay, RepeatedEvaluationKeepsValuesErrorsAndHostReads) {
  TDB3Interpreter interp(nullptr);
  std::vector<std::string> reads;
  int host = 0;
  // The hook answers every unknown name, records it and returns a counter that grows by one per
  // call, so both the values and the reads list show how many host reads there were and in what
  // order.
  interp.SETONGETHOSTVAR([&](const std::string& name, TDB3Value& value, bool& handled) {
    reads.push_back(name);
    value = uDB3Expr::DB3MAKENUM(++host);
    handled = true;
  });
  for (int pass = 0; pass < 2; ++pass) {
    interp.VARS()->SETVAR("n", uDB3Expr::DB3MAKENUM(pass + 1));
    // Pass 0 has n = 1 and hv read as 1, so 1*10+1 = 11; pass 1 has n = 2 and hv as the third host
    // read, so 2*10+3 = 23.
    EXPECT_EQ(interp.EVALSTR("n * 10 + hv"), pass == 0 ? "11" : "23");
    try {
      interp.EVALVAL("n + (2");
      ADD_FAILURE() << "no error";
    } catch (const EDB3ExprError& e) {
      EXPECT_EQ(e.Message(), "Expected token 70 but got \"<EOF>\" at line 1 col 7");
    }
    // hv2 is read even though the left operand is false, so each pass makes two host reads.
    EXPECT_EQ(interp.EVALSTR(".F. .AND. hv2"), ".F.");
  }
  // Variables and the host are read afresh on every pass; both operands of .AND. are
  // evaluated.
  EXPECT_EQ(reads, (std::vector<std::string>{"hv", "hv2", "hv", "hv2"}));
}

}  // namespace
