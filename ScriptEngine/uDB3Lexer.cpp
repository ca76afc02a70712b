/*
 * Splits script source into tokens one at a time. NEXTTOKEN skips blanks and comments, expands
 * macros by splicing the handler's text into the source, and hands strings, numbers and words to
 * READSTRING, READNUMBER and READIDENT, or else to its operator switch. Positions are 1-based:
 * FPOS indexes FSOURCE through PEEKCHAR, and ADVANCE keeps FLINE and FCOL in step. TOKENIZE
 * collects a whole source up to its tkEOF, and a lexer built from such a list replays it instead
 * of scanning. KEYWORDKIND maps words to keyword kinds through DB3KEYWORDS in any letter case.
 */
#include "ScriptEngine/uDB3Lexer.h"

#include <array>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include "classlib/Text.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_word_char(char c) { return is_letter(c) || is_digit(c) || c == '_'; }

// The names follow the order of TTokenKind and are indexed by the kind's value. The static_assert
// ties their count to tkUnknown, so a kind added to the enum needs its name here.
constexpr const char* kKindNames[] = {
    "tkInteger", "tkFloat",   "tkString",   "tkDate",      "tkLogical", "tkIdent",   "tkUSE",
    "tkGO",      "tkGOTOP",   "tkGOBOTTOM", "tkSKIP",      "tkLOCATE",  "tkFIND",    "tkSEEK",
    "tkLIST",    "tkDISPLAY", "tkAPPEND",   "tkEDIT",      "tkREPLACE", "tkDELETE",  "tkRECALL",
    "tkPACK",    "tkZAP",     "tkCOPY",     "tkSORT",      "tkINDEX",   "tkREINDEX", "tkSET",
    "tkCLOSE",   "tkQUIT",    "tkRETURN",   "tkDO",        "tkWHILE",   "tkENDDO",   "tkFOR",
    "tkNEXT",    "tkTO",      "tkSTEP",     "tkIF",        "tkELSE",    "tkELSEIF",  "tkENDIF",
    "tkSTORE",   "tkRELEASE", "tkCLEAR",    "tkWAIT",      "tkACCEPT",  "tkINPUT",   "tkSAY",
    "tkGET",     "tkREAD",    "tkAT",       "tkPRINT",     "tkEJECT",   "tkPlus",    "tkMinus",
    "tkStar",    "tkSlash",   "tkPower",    "tkEQ",        "tkNE",      "tkLT",      "tkLE",
    "tkGT",      "tkGE",      "tkDollar",   "tkAND",       "tkOR",      "tkNOT",     "tkLParen",
    "tkRParen",  "tkComma",   "tkDot",      "tkSemicolon", "tkColon",   "tkAssign",  "tkArrow",
    "tkEOL",     "tkEOF",     "tkUnknown",
};
static_assert(sizeof(kKindNames) / sizeof(kKindNames[0]) == tkUnknown + 1);

}  // namespace

namespace uDB3Lexer {

TTokenKind KEYWORDKIND(std::string_view WORD) {
  // Every keyword is at most 7 characters long, so longer words need no search; the
  // rows are compared as views, length first, in their given order.
  constexpr size_t kLongest = 7;
  if (WORD.size() > kLongest) return tkIdent;
  // At most seven upper-cased characters are copied into a stack buffer, so the lookup allocates
  // nothing and matches in any letter case.
  char upper[kLongest];
  for (size_t i = 0; i < WORD.size(); ++i) upper[i] = Text::UpChar(WORD[i]);
  const std::string_view word(upper, WORD.size());
  constexpr size_t kRows = sizeof(DB3KEYWORDS) / sizeof(DB3KEYWORDS[0]);
  // The table of views is built once, on the first call.
  static const auto words = [] {
    std::array<std::string_view, kRows> w{};
    for (size_t i = 0; i < kRows; ++i) w[i] = DB3KEYWORDS[i].WORD;
    return w;
  }();
  for (size_t i = 0; i < kRows; ++i)
    if (words[i] == word) return DB3KEYWORDS[i].KIND;
  return tkIdent;
}

const char* token_kind_name(TTokenKind kind) {
  // Any value past tkUnknown falls back to tk?.
  return kind <= tkUnknown ? kKindNames[kind] : "tk?";
}

}  // namespace uDB3Lexer

TDB3Lexer::TDB3Lexer(std::string SOURCE)
    : FSOURCE(std::move(SOURCE)), FLENGTH(static_cast<int64_t>(FSOURCE.size())) {}

TDB3Lexer::TDB3Lexer(std::shared_ptr<const TTokenList> TOKENS) : replay_(std::move(TOKENS)) {}

TDB3Lexer::TTokenList TDB3Lexer::TOKENIZE(std::string SOURCE) {
  // The list always ends with exactly one tkEOF token.
  TDB3Lexer lexer(std::move(SOURCE));
  TTokenList tokens;
  for (;;) {
    tokens.push_back(lexer.NEXTTOKEN());
    if (tokens.back().KIND == tkEOF) return tokens;
  }
}

char TDB3Lexer::CURRENTCHAR() const { return PEEKCHAR(0); }

// Position at maps to FSOURCE[at - 1]. Any position before 1 or past FLENGTH reads as '\0', which
// no character-class test accepts.
char TDB3Lexer::PEEKCHAR(int64_t N) const {
  const int64_t at = FPOS + N;
  if (at < 1 || at > FLENGTH) return '\0';
  return FSOURCE[static_cast<size_t>(at - 1)];
}

// Moving past a newline starts the next line at column 1. At the end the position stops moving, so
// loops that stop on '\0' cannot run past the source.
void TDB3Lexer::ADVANCE() {
  if (FPOS > FLENGTH) return;
  if (CURRENTCHAR() == '\n') {
    ++FLINE;
    FCOL = 1;
  } else {
    ++FCOL;
  }
  ++FPOS;
}

void TDB3Lexer::SKIPWHITESPACE() {
  while (FPOS <= FLENGTH) {
    const char c = CURRENTCHAR();
    // Newlines are not skipped here because they become tkEOL tokens. A carriage return counts as
    // blank, so CRLF ends a line on its '\n'.
    if (c != ' ' && c != '\t' && c != '\r') break;
    ADVANCE();
  }
}

// LINE and COL record where scanning stands when the token is made, which is after its last
// character. A tkEOL token therefore already carries the next line and column 1.
TToken TDB3Lexer::MAKETOKEN(TTokenKind KIND, std::string LEXEME) const {
  TToken t;
  t.KIND = KIND;
  t.LEXEME = std::move(LEXEME);
  t.LINE = FLINE;
  t.COL = FCOL;
  return t;
}

void TDB3Lexer::skip_to_line_end() {
  while (FPOS <= FLENGTH) {
    const char c = CURRENTCHAR();
    // The line end itself is left in place, so the next pass still returns tkEOL.
    if (c == '\n' || c == '\r') break;
    ADVANCE();
  }
}

// "&name[.]": the handler's text replaces the macro and scanning restarts on it.
void TDB3Lexer::expand_macro() {
  ADVANCE();  // the "&"
  std::string name;
  while (FPOS <= FLENGTH && is_word_char(CURRENTCHAR())) {
    name += CURRENTCHAR();
    ADVANCE();
  }
  // One trailing dot ends the name and is consumed, so &x.y splices x's text in front of y.
  if (CURRENTCHAR() == '.' && FPOS <= FLENGTH) ADVANCE();
  std::string text;
  // Each lexer allows macro_budget_ expansions. With no handler, or once the budget is used up,
  // the macro is replaced by empty text.
  if (FONMACRO && macro_budget_ > 0) {
    --macro_budget_;
    text = FONMACRO(name);
  }
  // The unread rest of the source follows the expansion, and scanning restarts at position 1 of
  // this new text, so a macro may expand into further macros, comments or keywords. FLINE and FCOL
  // are not reset.
  text.append(FSOURCE, static_cast<size_t>(FPOS - 1), std::string::npos);
  FSOURCE = std::move(text);
  FPOS = 1;
  FLENGTH = static_cast<int64_t>(FSOURCE.size());
}

const TToken& TDB3Lexer::next_token_ref() {
  if (replay_) {
    // Replay stays on the last token once it is reached, so reading past the end keeps returning
    // the final token.
    const TToken& t = (*replay_)[replay_at_];
    if (replay_at_ + 1 < replay_->size()) ++replay_at_;
    return t;
  }
  // Without replay the token is kept in last_, so a reference to it can be returned.
  last_ = NEXTTOKEN();
  return last_;
}

TToken TDB3Lexer::NEXTTOKEN() {
  if (replay_) return next_token_ref();
  for (;;) {
    // 1. White space; the end.
    SKIPWHITESPACE();
    if (FPOS > FLENGTH) return MAKETOKEN(tkEOF, "<EOF>");
    const char c = CURRENTCHAR();
    const char next = PEEKCHAR(1);
    // 2. A macro.
    if (c == '&' && next != '&') {
      expand_macro();
      continue;
    }
    // 3. and 4. Comments: "&&" anywhere, "*" as the first character of a line.
    if ((c == '&' && next == '&') || (c == '*' && FCOL == 1)) {
      skip_to_line_end();
      continue;
    }
    // 5. Line end.
    if (c == '\n') {
      ADVANCE();
      return MAKETOKEN(tkEOL, "<EOL>");
    }
    // 6. Strings.
    if (c == '"' || c == '\'') return READSTRING(c);
    // A bracket string closes with ']'.
    if (c == '[') return READSTRING(']');
    // 7. Numbers.
    if (is_digit(c)) return READNUMBER();
    // 8. Words and dotted words.
    if (is_letter(c) || c == '_' || (c == '.' && is_letter(next))) {
      TToken t = READIDENT();
      // NOTE is still returned as an identifier; only the rest of its line is dropped.
      if (t.KIND == tkIdent && Text::UpperCase(t.LEXEME) == "NOTE") skip_to_line_end();
      return t;
    }
    // 9. A lone dot.
    if (c == '.') {
      ADVANCE();
      return MAKETOKEN(tkDot, ".");
    }
    // 10. Operators and punctuation.
    ADVANCE();
    // The first character is already consumed, so now is the one after it, which picks out the
    // two-character operators.
    const char now = CURRENTCHAR();
    auto two = [&](TTokenKind kind, const char* lexeme) {
      ADVANCE();
      return MAKETOKEN(kind, lexeme);
    };
    switch (c) {
      case '$':
        return MAKETOKEN(tkDollar, "$");
      case '(':
        return MAKETOKEN(tkLParen, "(");
      case ')':
        return MAKETOKEN(tkRParen, ")");
      case '*':
        if (now == '*') return two(tkPower, "**");
        return MAKETOKEN(tkStar, "*");
      case '^':
        return MAKETOKEN(tkPower, "^");
      case '+':
        return MAKETOKEN(tkPlus, "+");
      case ',':
        return MAKETOKEN(tkComma, ",");
      case '-':
        if (now == '>') return two(tkArrow, "->");
        return MAKETOKEN(tkMinus, "-");
      case '@':
        return MAKETOKEN(tkAT, "@");
      case '/':
        return MAKETOKEN(tkSlash, "/");
      case ':':
        if (now == '=') return two(tkAssign, ":=");
        return MAKETOKEN(tkColon, ":");
      case '<':
        if (now == '>') return two(tkNE, "<>");
        if (now == '=') return two(tkLE, "<=");
        return MAKETOKEN(tkLT, "<");
      case '=':
        return MAKETOKEN(tkEQ, "=");
      case '>':
        if (now == '=') return two(tkGE, ">=");
        return MAKETOKEN(tkGT, ">");
      case '?':
        if (now == '?') return two(tkPRINT, "??");
        return MAKETOKEN(tkPRINT, "?");
      default:
        return MAKETOKEN(tkUnknown, std::string(1, c));
    }
  }
}

TToken TDB3Lexer::READSTRING(char DELIMITER) {
  ADVANCE();  // the opening character
  std::string content;
  // An unclosed string runs to the end of the source, newlines included. There are no escapes, so
  // a string cannot contain its own delimiter.
  while (FPOS <= FLENGTH && CURRENTCHAR() != DELIMITER) {
    content += CURRENTCHAR();
    ADVANCE();
  }
  if (FPOS <= FLENGTH) ADVANCE();  // the closing delimiter
  TToken t = MAKETOKEN(tkString, content);
  t.STRVAL = std::move(content);
  return t;
}

TToken TDB3Lexer::READNUMBER() {
  std::string text;
  while (is_digit(CURRENTCHAR())) {
    text += CURRENTCHAR();
    ADVANCE();
  }
  bool is_float = false;
  // A dot counts only when a digit follows. So 12. yields the integer 12 and leaves the dot for
  // the next token, such as a lone tkDot or a word like .AND.
  if (CURRENTCHAR() == '.' && is_digit(PEEKCHAR(1))) {
    is_float = true;
    text += '.';
    ADVANCE();
    while (is_digit(CURRENTCHAR())) {
      text += CURRENTCHAR();
      ADVANCE();
    }
  }
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (!is_float) {
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec == std::errc() && ptr == last) {
      // An integer token carries its value in both INTVAL and FLOATVAL.
      TToken t = MAKETOKEN(tkInteger, text);
      t.INTVAL = v;
      t.FLOATVAL = static_cast<double>(v);
      return t;
    }
    // Too large for 64 bits: the same decimal value as a floating-point number.
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(first, last, d);
  if (ec == std::errc::result_out_of_range) {
    // Only overflow is possible for a literal without exponent; the evaluator turns
    // the infinity into the floating-point overflow error.
    d = std::numeric_limits<double>::infinity();
  }
  (void)ptr;
  TToken t = MAKETOKEN(tkFloat, text);
  t.FLOATVAL = d;
  return t;
}

TToken TDB3Lexer::READIDENT() {
  std::string word;
  if (CURRENTCHAR() == '.') {
    word += '.';
    ADVANCE();
    // A dotted word takes letters only and at most one closing dot. .T. and .TRUE. give true
    // logicals, while .F. and .FALSE. leave BOOLVAL at TToken's default.
    while (is_letter(CURRENTCHAR())) {
      word += CURRENTCHAR();
      ADVANCE();
    }
    if (CURRENTCHAR() == '.' && FPOS <= FLENGTH) {
      word += '.';
      ADVANCE();
    }
    const std::string upper = Text::UpperCase(word);
    TToken t;
    if (upper == ".T." || upper == ".TRUE.") {
      t = MAKETOKEN(tkLogical, word);
      t.BOOLVAL = true;
    } else if (upper == ".F." || upper == ".FALSE.") {
      t = MAKETOKEN(tkLogical, word);
    } else if (upper == ".AND.") {
      t = MAKETOKEN(tkAND, word);
    } else if (upper == ".OR.") {
      t = MAKETOKEN(tkOR, word);
    } else if (upper == ".NOT.") {
      t = MAKETOKEN(tkNOT, word);
    } else {
      // Any other dotted word is looked up as a keyword with its dots included.
      t = MAKETOKEN(uDB3Lexer::KEYWORDKIND(word), word);
    }
    return t;
  }
  // Plain words take letters, digits and underscores, so X1_A is one token.
  while (is_word_char(CURRENTCHAR())) {
    word += CURRENTCHAR();
    ADVANCE();
  }
  return MAKETOKEN(uDB3Lexer::KEYWORDKIND(word), word);
}
