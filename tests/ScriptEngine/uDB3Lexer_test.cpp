/*
 * Checks TDB3Lexer by lexing whole texts and comparing token kinds, lexemes, literal values and
 * end positions against fixed tables. lex_all pulls tokens from NEXTTOKEN until tkEOF, installing
 * a macro handler first when one is given. kinds_of joins the kind names so a whole sequence
 * compares in one expectation. The keyword table and KEYWORDKIND are checked row by row, and the
 * macro tests record the names the handler is asked for.
 */
#include "ScriptEngine/uDB3Lexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Keeps the tkEOF token in the result; the 1000-token guard ends the loop if the end never comes,
// so a stuck lexer fails the test instead of hanging it.
std::vector<TToken> lex_all(const std::string& text, TMacroEvent macro = {}) {
  TDB3Lexer lexer(text);
  // An empty std::function tests false, so a handler is installed only when the caller passes one.
  if (macro) lexer.SETONMACRO(std::move(macro));
  std::vector<TToken> out;
  for (int guard = 0; guard < 1000; ++guard) {
    out.push_back(lexer.NEXTTOKEN());
    if (out.back().KIND == tkEOF) break;
  }
  return out;
}

std::string kinds_of(const std::vector<TToken>& tokens) {
  std::string s;
  for (const TToken& t : tokens) {
    if (!s.empty()) s += ' ';
    s += uDB3Lexer::token_kind_name(t.KIND);
  }
  return s;
}

// Pins the integer value of sample kinds: adding or reordering an enumerator ahead of one of them
// shifts its value and fails here.
TEST(Lexer, OrdinalsArePinned) {
  struct Case {
    TTokenKind kind;
    int ordinal;
  };
  const Case cases[] = {{tkInteger, 0}, {tkIdent, 5},  {tkUSE, 6},     {tkEJECT, 53},
                        {tkPlus, 54},   {tkEQ, 59},    {tkDollar, 65}, {tkNOT, 68},
                        {tkRParen, 70}, {tkArrow, 76}, {tkEOL, 77},    {tkEOF, 78},
                        {tkUnknown, 79}};
  for (const Case& c : cases) EXPECT_EQ(static_cast<int>(c.kind), c.ordinal);
}

TEST(Lexer, TokenKindsOfTexts) {
  struct Case {
    const char* text;
    const char* kinds;
  };
  const Case cases[] = {
      {"", "tkEOF"},
      {"   \t\r ", "tkEOF"},
      {"a<>b", "tkIdent tkNE tkIdent tkEOF"},
      {"a<=b", "tkIdent tkLE tkIdent tkEOF"},
      {"a>=b", "tkIdent tkGE tkIdent tkEOF"},
      {"a<b>c", "tkIdent tkLT tkIdent tkGT tkIdent tkEOF"},
      {"a->b", "tkIdent tkArrow tkIdent tkEOF"},
      {"2**3", "tkInteger tkPower tkInteger tkEOF"},
      {"2^3", "tkInteger tkPower tkInteger tkEOF"},
      {"2*3", "tkInteger tkStar tkInteger tkEOF"},
      {"a==b", "tkIdent tkEQ tkEQ tkIdent tkEOF"},
      {"x:=1", "tkIdent tkAssign tkInteger tkEOF"},
      {"a:b", "tkIdent tkColon tkIdent tkEOF"},
      {"+-/$(),", "tkPlus tkMinus tkSlash tkDollar tkLParen tkRParen tkComma tkEOF"},
      {"? ?? @", "tkPRINT tkPRINT tkAT tkEOF"},
      {"# ! ; { }", "tkUnknown tkUnknown tkUnknown tkUnknown tkUnknown tkEOF"},
      {"\xe9", "tkUnknown tkEOF"},
      {"x .and. y", "tkIdent tkAND tkIdent tkEOF"},
      {"x AND y", "tkIdent tkAND tkIdent tkEOF"},
      {"x and y", "tkIdent tkAND tkIdent tkEOF"},
      {"x .Or. y .NOT. z", "tkIdent tkOR tkIdent tkNOT tkIdent tkEOF"},
      {"not or", "tkNOT tkOR tkEOF"},
      {".t. .TRUE. .f. .False.", "tkLogical tkLogical tkLogical tkLogical tkEOF"},
      {".Y. .X .b", "tkIdent tkIdent tkIdent tkEOF"},
      {". 5", "tkDot tkInteger tkEOF"},
      {".5", "tkDot tkInteger tkEOF"},
      {"1.", "tkInteger tkDot tkEOF"},
      {"12.x", "tkInteger tkIdent tkEOF"},
      {"TOP next Index goto", "tkGOTOP tkNEXT tkINDEX tkGO tkEOF"},
      {"_a1 b_2", "tkIdent tkIdent tkEOF"},
      {"a\nb", "tkIdent tkEOL tkIdent tkEOF"},
      {"a\r\nb", "tkIdent tkEOL tkIdent tkEOF"},
      {"* comment line", "tkEOF"},
      {"x && y", "tkIdent tkEOF"},
      {"x && y\nz", "tkIdent tkEOL tkIdent tkEOF"},
      {"  * 2", "tkStar tkInteger tkEOF"},
      {"a\n* note\nb", "tkIdent tkEOL tkEOL tkIdent tkEOF"},
      {"NOTE anything + 1", "tkIdent tkEOF"},
      {"note x\n1", "tkIdent tkEOL tkInteger tkEOF"},
      {"&name. + 1", "tkPlus tkInteger tkEOF"},
      {"&", "tkEOF"},
  };
  for (const Case& c : cases) EXPECT_EQ(kinds_of(lex_all(c.text)), c.kinds) << c.text;
}

// Each keyword, lexed alone, must give exactly its kind plus tkEOF, with the table's spelling as
// lexeme. KEYWORDKIND ignores case and returns tkIdent for a word not in the table.
TEST(Lexer, EveryKeywordRow) {
  for (const TDB3Keyword& row : uDB3Lexer::DB3KEYWORDS) {
    const std::vector<TToken> t = lex_all(row.WORD);
    ASSERT_EQ(t.size(), 2u) << row.WORD;
    EXPECT_EQ(t[0].KIND, row.KIND) << row.WORD;
    EXPECT_EQ(t[0].LEXEME, row.WORD);
  }
  EXPECT_EQ(uDB3Lexer::KEYWORDKIND("enddo"), tkENDDO);
  EXPECT_EQ(uDB3Lexer::KEYWORDKIND("Bottom"), tkGOBOTTOM);
  EXPECT_EQ(uDB3Lexer::KEYWORDKIND("TOTAL"), tkIdent);
}

TEST(Lexer, Literals) {
  struct Case {
    const char* text;
    TTokenKind kind;
    const char* lexeme;
    int64_t intval;
    double floatval;
    const char* strval;
    bool boolval;
  };
  // Strings take three delimiters with no escapes. An unclosed string runs to the end, a newline
  // stays inside, and [ ] do not nest. Integers fill FLOATVAL too. INT64_MAX stays tkInteger,
  // while one more becomes tkFloat with INTVAL 0.
  const Case cases[] = {
      {"'abc'", tkString, "abc", 0, 0, "abc", false},
      {"\"abc\"", tkString, "abc", 0, 0, "abc", false},
      {"[abc]", tkString, "abc", 0, 0, "abc", false},
      {"[it's]", tkString, "it's", 0, 0, "it's", false},
      {"\"it's\"", tkString, "it's", 0, 0, "it's", false},
      {"'say \"hi\"'", tkString, "say \"hi\"", 0, 0, "say \"hi\"", false},
      {"'abc", tkString, "abc", 0, 0, "abc", false},
      {"'a\nb'", tkString, "a\nb", 0, 0, "a\nb", false},
      {"''", tkString, "", 0, 0, "", false},
      {"[a[b]", tkString, "a[b", 0, 0, "a[b", false},
      {"12", tkInteger, "12", 12, 12, "", false},
      {"007", tkInteger, "007", 7, 7, "", false},
      {"12.50", tkFloat, "12.50", 0, 12.5, "", false},
      {"9223372036854775807", tkInteger, "9223372036854775807", INT64_MAX, 9.223372036854775807e18,
       "", false},
      {"9223372036854775808", tkFloat, "9223372036854775808", 0, 9223372036854775808.0, "", false},
      {"123456789012345678901234567890", tkFloat, "123456789012345678901234567890", 0,
       1.2345678901234568e29, "", false},
      {".T.", tkLogical, ".T.", 0, 0, "", true},
      {".true.", tkLogical, ".true.", 0, 0, "", true},
      {".f.", tkLogical, ".f.", 0, 0, "", false},
      {".FALSE.", tkLogical, ".FALSE.", 0, 0, "", false},
      {".and.", tkAND, ".and.", 0, 0, "", false},
      {"12.x", tkInteger, "12", 12, 12, "", false},
  };
  for (const Case& c : cases) {
    const std::vector<TToken> t = lex_all(c.text);
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t[0].KIND, c.kind) << c.text;
    EXPECT_EQ(t[0].LEXEME, c.lexeme) << c.text;
    EXPECT_EQ(t[0].INTVAL, c.intval) << c.text;
    EXPECT_EQ(t[0].FLOATVAL, c.floatval) << c.text;
    EXPECT_EQ(t[0].STRVAL, c.strval) << c.text;
    EXPECT_EQ(t[0].BOOLVAL, c.boolval) << c.text;
  }
  const std::vector<TToken> dotted = lex_all("12.x");
  EXPECT_EQ(dotted[1].LEXEME, ".x");
  // Four hundred nines overflow a double, and the lexer gives a tkFloat holding infinity rather
  // than failing.
  const std::vector<TToken> huge = lex_all(std::string(400, '9'));
  EXPECT_EQ(huge[0].KIND, tkFloat);
  EXPECT_TRUE(std::isinf(huge[0].FLOATVAL));
}

// COL is the column just past the token, counting from 1: "ab" fills columns 1-2 and ends at 3,
// and "cd" after two spaces ends at 5. tkEOL reports the start of the next line.
TEST(Lexer, EndLexemesAndPositions) {
  const std::vector<TToken> t = lex_all("ab + 1\n  cd");
  ASSERT_EQ(t.size(), 6u);
  struct Case {
    TTokenKind kind;
    const char* lexeme;
    int line, col;
  };
  const Case want[] = {{tkIdent, "ab", 1, 3},  {tkPlus, "+", 1, 5},   {tkInteger, "1", 1, 7},
                       {tkEOL, "<EOL>", 2, 1}, {tkIdent, "cd", 2, 5}, {tkEOF, "<EOF>", 2, 5}};
  for (size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(t[k].KIND, want[k].kind) << k;
    EXPECT_EQ(t[k].LEXEME, want[k].lexeme) << k;
    EXPECT_EQ(t[k].LINE, want[k].line) << k;
    EXPECT_EQ(t[k].COL, want[k].col) << k;
  }
}

// After the end, every call returns the same tkEOF at column 3, past the trailing space, so asking
// again never advances.
TEST(Lexer, EofRepeatsAtTheSamePosition) {
  TDB3Lexer lexer("x ");
  EXPECT_EQ(lexer.NEXTTOKEN().KIND, tkIdent);
  for (int k = 0; k < 3; ++k) {
    const TToken t = lexer.NEXTTOKEN();
    EXPECT_EQ(t.KIND, tkEOF);
    EXPECT_EQ(t.LEXEME, "<EOF>");
    EXPECT_EQ(t.LINE, 1);
    EXPECT_EQ(t.COL, 3);
  }
}

TEST(Lexer, MacroHandler) {
  std::vector<std::string> asked;
  auto handler = [&](const std::string& name) {
    asked.push_back(name);
    return std::string("41");
  };
  // The handler gets the name without the ampersand, and its text is lexed in place, so "41"
  // becomes an integer token.
  std::vector<TToken> t = lex_all("&n + 1", handler);
  EXPECT_EQ(kinds_of(t), "tkInteger tkPlus tkInteger tkEOF");
  EXPECT_EQ(t[0].INTVAL, 41);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "n");

  // The dot after the name belongs to the macro.
  t = lex_all("&abc.def", [](const std::string&) { return std::string("x"); });
  EXPECT_EQ(kinds_of(t), "tkIdent tkEOF");
  EXPECT_EQ(t[0].LEXEME, "xdef");

  // A handler whose text names itself cannot expand for ever.
  t = lex_all("&m", [](const std::string&) { return std::string("&m"); });
  // A macro that expands to itself is not followed for ever; the input then gives only tkEOF.
  EXPECT_EQ(kinds_of(t), "tkEOF");
}

}  // namespace
