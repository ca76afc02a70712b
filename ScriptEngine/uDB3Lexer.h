// The lexer of the script language: cuts one expression text into tokens for the
// evaluator (uDB3Expr). The interpreter splits command lines itself and creates one
// lexer per expression text; the lexer lives as long as its evaluator.
//
//   TDB3Lexer lexer("a + 1");
//   for (TToken t = lexer.NEXTTOKEN(); t.KIND != tkEOF; t = lexer.NEXTTOKEN()) ...
//
// The lexer never throws: unknown characters become tkUnknown, an unterminated string
// takes the rest of the text, and the end of the text is a token (tkEOF, again on every
// further call).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <string_view>
#include <vector>

// Token kinds. The ordinals are part of the evaluator's "Expected token %d" message, so
// they are fixed (pinned below). tkDate and tkSemicolon are never produced.
enum TTokenKind : uint8_t {
  tkInteger,
  tkFloat,
  tkString,
  tkDate,
  tkLogical,
  tkIdent,
  tkUSE,
  tkGO,
  tkGOTOP,
  tkGOBOTTOM,
  tkSKIP,
  tkLOCATE,
  tkFIND,
  tkSEEK,
  tkLIST,
  tkDISPLAY,
  tkAPPEND,
  tkEDIT,
  tkREPLACE,
  tkDELETE,
  tkRECALL,
  tkPACK,
  tkZAP,
  tkCOPY,
  tkSORT,
  tkINDEX,
  tkREINDEX,
  tkSET,
  tkCLOSE,
  tkQUIT,
  tkRETURN,
  tkDO,
  tkWHILE,
  tkENDDO,
  tkFOR,
  tkNEXT,
  tkTO,
  tkSTEP,
  tkIF,
  tkELSE,
  tkELSEIF,
  tkENDIF,
  tkSTORE,
  tkRELEASE,
  tkCLEAR,
  tkWAIT,
  tkACCEPT,
  tkINPUT,
  tkSAY,
  tkGET,
  tkREAD,
  tkAT,
  tkPRINT,
  tkEJECT,
  tkPlus,
  tkMinus,
  tkStar,
  tkSlash,
  tkPower,
  tkEQ,
  tkNE,
  tkLT,
  tkLE,
  tkGT,
  tkGE,
  tkDollar,
  tkAND,
  tkOR,
  tkNOT,
  tkLParen,
  tkRParen,
  tkComma,
  tkDot,
  tkSemicolon,
  tkColon,
  tkAssign,
  tkArrow,
  tkEOL,
  tkEOF,
  tkUnknown,
};
static_assert(tkIdent == 5);
static_assert(tkEJECT == 53);
static_assert(tkPlus == 54);
static_assert(tkEQ == 59 && tkDollar == 65, "relational operators are one run");
static_assert(tkRParen == 70);
static_assert(tkEOF == 78);
static_assert(tkUnknown == 79, "80 token kinds");

// One token, copied by value. Fields that do not belong to the kind are empty.
// LINE and COL are the lexer's position just after the token (both from 1).
struct TToken {
  TTokenKind KIND = tkEOF;
  std::string LEXEME;  // as written; string content; "<EOL>" / "<EOF>"
  int64_t INTVAL = 0;
  double FLOATVAL = 0;  // also set for tkInteger
  std::string STRVAL;
  bool BOOLVAL = false;
  int32_t LINE = 0;
  int32_t COL = 0;
};

// Supplies the text of the macro "&name". Nothing in the system installs one.
using TMacroEvent = std::function<std::string(const std::string& name)>;

struct TDB3Keyword {
  const char* WORD;
  TTokenKind KIND;
};

namespace uDB3Lexer {

// The keyword table, searched from row 0 to row 51. A word found here is never an
// identifier.
inline constexpr TDB3Keyword DB3KEYWORDS[] = {
    {"USE", tkUSE},         {"GO", tkGO},           {"GOTO", tkGO},         {"TOP", tkGOTOP},
    {"BOTTOM", tkGOBOTTOM}, {"SKIP", tkSKIP},       {"LOCATE", tkLOCATE},   {"FIND", tkFIND},
    {"SEEK", tkSEEK},       {"LIST", tkLIST},       {"DISPLAY", tkDISPLAY}, {"APPEND", tkAPPEND},
    {"EDIT", tkEDIT},       {"REPLACE", tkREPLACE}, {"DELETE", tkDELETE},   {"RECALL", tkRECALL},
    {"PACK", tkPACK},       {"ZAP", tkZAP},         {"COPY", tkCOPY},       {"SORT", tkSORT},
    {"INDEX", tkINDEX},     {"REINDEX", tkREINDEX}, {"SET", tkSET},         {"CLOSE", tkCLOSE},
    {"QUIT", tkQUIT},       {"RETURN", tkRETURN},   {"DO", tkDO},           {"WHILE", tkWHILE},
    {"ENDDO", tkENDDO},     {"FOR", tkFOR},         {"NEXT", tkNEXT},       {"TO", tkTO},
    {"STEP", tkSTEP},       {"IF", tkIF},           {"ELSE", tkELSE},       {"ELSEIF", tkELSEIF},
    {"ENDIF", tkENDIF},     {"STORE", tkSTORE},     {"RELEASE", tkRELEASE}, {"CLEAR", tkCLEAR},
    {"WAIT", tkWAIT},       {"ACCEPT", tkACCEPT},   {"INPUT", tkINPUT},     {"SAY", tkSAY},
    {"GET", tkGET},         {"READ", tkREAD},       {"EJECT", tkEJECT},     {"AND", tkAND},
    {"OR", tkOR},           {"NOT", tkNOT},         {".T.", tkLogical},     {".F.", tkLogical},
};
static_assert(sizeof(DB3KEYWORDS) / sizeof(DB3KEYWORDS[0]) == 52);

// The kind of a word: its row in DB3KEYWORDS (compared after ASCII upper-casing), else
// tkIdent.
TTokenKind KEYWORDKIND(std::string_view WORD);

// Printable name of a kind ("tkRParen"), for diagnostics and tests.
const char* token_kind_name(TTokenKind kind);

}  // namespace uDB3Lexer

class TDB3Lexer {
 public:
  explicit TDB3Lexer(std::string SOURCE);  // CREATE
  // A lexer that hands out TOKENS (the output of TOKENIZE, ending with tkEOF) in order,
  // then the tkEOF again on every further call: the same tokens a lexer on the text
  // would give, as long as that lexer had no macro handler.
  using TTokenList = std::vector<TToken>;
  explicit TDB3Lexer(std::shared_ptr<const TTokenList> TOKENS);
  // Every token of SOURCE up to and including the tkEOF, as a lexer without a macro
  // handler gives them.
  static TTokenList TOKENIZE(std::string SOURCE);
  TDB3Lexer(const TDB3Lexer&) = delete;
  TDB3Lexer& operator=(const TDB3Lexer&) = delete;

  // The next token; tkEOF "<EOF>" at the end and on every call after it.
  TToken NEXTTOKEN();

  // The same as NEXTTOKEN without a copy: the token stays valid until the next call.
  const TToken& next_token_ref();
  // True when the tokens handed out stay valid for the lexer's life (replay mode).
  bool tokens_stable() const { return replay_ != nullptr; }

  // The macro handler (property ONMACRO); unset after creation.
  const TMacroEvent& ONMACRO() const { return FONMACRO; }
  void SETONMACRO(TMacroEvent handler) { FONMACRO = std::move(handler); }

 private:
  char CURRENTCHAR() const;
  char PEEKCHAR(int64_t N) const;
  void ADVANCE();
  void SKIPWHITESPACE();
  TToken MAKETOKEN(TTokenKind KIND, std::string LEXEME) const;
  TToken READSTRING(char DELIMITER);
  TToken READNUMBER();
  TToken READIDENT();
  void skip_to_line_end();
  void expand_macro();

  std::string FSOURCE;
  int64_t FPOS = 1;  // 1-based; past the end when > FLENGTH
  int32_t FLINE = 1;
  int32_t FCOL = 1;
  int64_t FLENGTH = 0;
  TMacroEvent FONMACRO;
  // A handler whose text names another macro could expand for ever; past this many
  // expansions a macro yields empty text.
  int macro_budget_ = 1000;
  // Replay mode: the tokens and the position of the next one.
  std::shared_ptr<const TTokenList> replay_;
  size_t replay_at_ = 0;
  TToken last_;  // what next_token_ref gave when not replaying
};
