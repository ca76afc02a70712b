// The compiler half of the expression engine: alias removal, the tokenizer, the tree
// builder and the handler's entry points. Nodes and evaluation live in
// Morvane6SQL_nodes.cpp, registries and extension points in Morvane6SQL_registry.cpp.
#include "tableengine/Morvane6SQL.h"

#include <algorithm>
#include <cmath>

#include "classlib/Numbers.h"
#include "classlib/ScopeGuard.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6Tools.h"

namespace Morvane6SQL {

std::unique_ptr<TzkFieldVarReg> ZKVARIABLEREGISTRY;
std::unique_ptr<TzkFunctionReg> ZKFUNCTIONREGISTRY;

uint8_t precedence_of(uint8_t opcode) {
  if (opcode >= 0x81 && opcode <= 0x88) return OPTYPERELAT;
  if (opcode == OPELEMPLUS || opcode == OPELEMMINUS) return OPTYPEADD;
  if (opcode == OPELEMMULTIPLY || opcode == OPELEMDIVIDE) return OPTYPEMULT;
  if (opcode == OPELEMEXPONENT) return OPTYPEUNARY;
  if (opcode == OPELEMAND) return OPTYPERELAND;
  if (opcode == OPELEMOR) return OPTYPERELOR;
  if (opcode == OPELEMNOT) return OPTYPERELNOT;
  return OPTYPEADD;
}

const char* operator_text(uint8_t opcode) {
  switch (opcode) {
    case OPELEMEQ:
      return "=";
    case OPELEMNE:
      return "#";
    case OPELEMGT:
      return ">";
    case OPELEMLT:
      return "<";
    case OPELEMGE:
      return ">=";
    case OPELEMLE:
      return "<=";
    case OPELEMPOS:
      return "in string";
    case OPELEMEXACTEQ:
      return "exactly equal";
    case OPELEMPLUS:
      return "+";
    case OPELEMMINUS:
      return "-";
    case OPELEMMULTIPLY:
      return "*";
    case OPELEMDIVIDE:
      return "/";
    case OPELEMEXPONENT:
      return "^";
    case OPELEMAND:
      return ".AND.";
    case OPELEMOR:
      return ".OR.";
    case OPELEMNOT:
      return ".NOT.";
    default:
      return "";
  }
}

const char* result_type_word(TzkExpResultType t) {
  static constexpr const char* kWords[] = {"Unknown", "Empty",   "Any",    "Text",
                                           "Number",  "Integer", "Date",   "DateTime",
                                           "Boolean", "Memo",    "Pointer"};
  static_assert(sizeof(kWords) / sizeof(kWords[0]) == rtPointer + 1);
  return t <= rtPointer ? kWords[t] : "Invalid Value";
}

int32_t STRNUMDEC(std::string_view STR1) {
  size_t p = STR1.find('.');
  return p == std::string_view::npos ? 0 : static_cast<int32_t>(STR1.size() - p - 1);
}

}  // namespace Morvane6SQL

using namespace Morvane6SQL;

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Bytes $80-$FF are letters of names: programs on DOS and Windows name fields with the
// accented letters of their code page (C\xD3DIGO), and no operator, number or literal
// begins with such a byte, so nothing that parsed before reads otherwise.
bool is_high(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool is_name_start(char c) { return is_letter(c) || is_high(c) || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }
// A word that may be a word operator (AND, .NOT.) runs over the letters of a name, so
// that a name which merely begins like one (NOTA, NOT\xC9S) stays a name; the words
// themselves are ASCII.
bool is_word_char(char c) { return is_letter(c) || is_high(c); }
// The characters of an alias as other writers spell it in a stored expression: any
// other is written '_'.
bool is_ascii_name_char(char c) { return is_letter(c) || is_digit(c) || c == '_'; }
using Morvane6SQL::is_blank;

std::string_view trim_left(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_blank(s[i])) ++i;
  return s.substr(i);
}

std::string_view trim(std::string_view s) {
  s = trim_left(s);
  size_t e = s.size();
  while (e > 0 && is_blank(s[e - 1])) --e;
  return s.substr(0, e);
}

bool starts_with_text(std::string_view s, std::string_view upper_prefix) {
  if (s.size() < upper_prefix.size()) return false;
  for (size_t i = 0; i < upper_prefix.size(); ++i)
    if (Text::IsoUpChar(s[i]) != upper_prefix[i]) return false;
  return true;
}

// The closing delimiter of a literal opened by c, or 0 when c opens none.
char literal_close(char c) {
  switch (c) {
    case '"':
      return '"';
    case '\'':
      return '\'';
    case '[':
      return ']';
    case '{':
      return '}';
    default:
      return 0;
  }
}

// Removes ALIAS. and ALIAS-> where they start a name outside literals. A qualifier
// inside a literal is text, and one that ends a longer name (XCUST.NAME) is part of
// that name, so both stay. The alias is also taken as other writers spell it in the
// expressions they store: every character a name cannot hold written as '_'
// (NTX_CHAR-> for the alias NTX-CHAR of ntx-char.dbf).
std::string remove_alias(std::string_view text, std::string_view alias) {
  if (alias.empty()) return std::string(text);
  const std::string upper = Text::IsoUpperCase(alias);
  std::string as_name = upper;
  for (char& c : as_name)
    if (!is_ascii_name_char(c)) c = '_';
  const std::string qualifiers[] = {upper + ".", upper + "->", as_name + ".", as_name + "->"};
  std::string out;
  out.reserve(text.size());
  char close = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (close != 0) {
      if (c == close) close = 0;
      out += c;
      ++i;
      continue;
    }
    if (char lc = literal_close(c); lc != 0) {
      close = lc;
      out += c;
      ++i;
      continue;
    }
    const bool starts_name = i == 0 || !is_name_char(text[i - 1]);
    if (starts_name && is_name_start(c)) {
      std::string_view rest = text.substr(i);
      bool removed = false;
      for (const std::string& q : qualifiers) {
        if (!starts_with_text(rest, q)) continue;
        i += q.size();
        removed = true;
        break;
      }
      if (removed) continue;
    }
    out += c;
    ++i;
  }
  return out;
}

[[noreturn]] void raise_syntax(std::string_view text) {
  throw EMorvaneExpression(Morvane6Constants::ZKERRSYNTAX, std::string(text));
}

}  // namespace

// ---------------------------------------------------------------------------------
// Construction and entry points

TzkExpHandler::TzkExpHandler(TzkExpUserLink* AUSER, std::string_view AEXPRESSION,
                             std::string_view FALIAS, bool ISSQL)
    : FUSERLINK(AUSER) {
  // 1-2. Qualifiers of the alias go before anything is read.
  std::string s = remove_alias(AEXPRESSION, FALIAS);
  // 3. Options.
  FWILDCHARALL = ISSQL ? WILDCARDCHAR2 : WILDCARDCHAR1;
  FWILDCHARONE = ISSQL ? WILDCARDCHAR4 : WILDCARDCHAR3;
  // 4. Compile; a throw here unwinds the half-built handler.
  if (!s.empty()) compile(s);
}

TzkExpHandler::~TzkExpHandler() = default;

void TzkExpHandler::SETEXPRESSION(std::string_view AEXPRESSION) {
  FPARSEOBJ.reset();
  FEXPLEN = 0;
  FEXPDEC = 0;
  FARGCOUNT = 0;
  FRESULTTYPE = rtUnknown;
  if (!AEXPRESSION.empty()) compile(AEXPRESSION);
}

void TzkExpHandler::compile(std::string_view text) {
  if (text.size() > kMaxExpressionLength) raise_syntax(text);
  source_.assign(text);
  nesting_ = 0;
  std::vector<element> elements = COMPRESSEXPRESSION(text);
  FPARSEOBJ = GENERATEOBJECTS(elements);
}

void TzkExpHandler::raise_too_deep() const { raise_syntax(source_); }

std::string TzkExpHandler::GETEXPRESSION() const {
  return FPARSEOBJ ? FPARSEOBJ->EXPREBUILDEXPRESSION() : std::string();
}

std::string TzkExpHandler::ENUMERATETYPE(int32_t ATYPE) const {
  return FPARSEOBJ ? FPARSEOBJ->EXPENUMTYPES(ATYPE) : std::string();
}

void TzkExpHandler::EXPRESSIONRESULT(Variant& BUFVAR) {
  FEXPCHG = false;
  if (!FPARSEOBJ) {
    FRESULTTYPE = rtUnknown;
    return;
  }
  TzkExpResultType t = rtUnknown;
  ScopeGuard::on_exit record_type([this, &t] { FRESULTTYPE = t; });
  FPARSEOBJ->EXPPARSE(BUFVAR, t);
}

void TzkExpHandler::EXPRESSIONASVARIANT(TzkVariant& AVAR) {
  FEXPCHG = false;
  if (!FPARSEOBJ) {
    AVAR.PUTSTRING(std::string_view());
    FRESULTTYPE = rtUnknown;
    return;
  }
  value_.Clear();
  EXPRESSIONRESULT(value_);
  const bool null = value_.IsClear();
  switch (FRESULTTYPE) {
    case rtText: {
      if (null) {
        AVAR.PUTSTRING(std::string_view());
      } else {
        std::string scratch;
        AVAR.PUTSTRING(value_.AsStringView(scratch));
      }
      break;
    }
    case rtFloat:
    case rtDateTime:
      AVAR.PUTFLOAT(null ? 0.0 : value_.AsDouble());
      break;
    case rtDate: {
      // A day number that does not fit 32 bits (the empty date 1e100 among them)
      // is stored as the blank date.
      const double d = null ? 0.0 : value_.AsDouble();
      const int32_t day =
          (d > -2147483649.0 && d < 2147483648.0) ? static_cast<int32_t>(std::trunc(d)) : 0;
      AVAR.PUTDATE(day);
      break;
    }
    case rtBoolean:
      AVAR.PUTBOOLEAN(null ? false : value_.AsBoolean());
      break;
    default:
      FRESULTTYPE = rtUnknown;
      break;
  }
}

// ---------------------------------------------------------------------------------
// Tokenizer

std::vector<TzkExpHandler::element> TzkExpHandler::COMPRESSEXPRESSION(std::string_view VALUE) {
  std::vector<element> r;
  std::string_view w = trim(VALUE);
  bool expect_operand = true;
  while (!w.empty()) {
    bool ok = false;
    if (expect_operand) {
      if (CHECKFORNEGATION(w, r)) w = trim_left(w);
      ok = CHECKFORGROUP(w, r) || CHECKFORTRUEFALSE(w, r) || CHECKFORENTITY(w, r) ||
           CHECKFORLITERAL(w, r) || CHECKFORNUMBER(w, r);
      if (ok) expect_operand = false;
    } else {
      ok = CHECKFOROPERATOR(w, r) || CHECKFORLOGICAL(w, r);
      if (ok) expect_operand = true;
    }
    if (!ok) raise_syntax(VALUE);
    w = trim_left(w);
  }
  return r;
}

// NOT (or '!') where an operand is expected. It binds its own operand only, wherever
// it stands, so A .AND. .NOT. B .OR. C is (A .AND. (.NOT. B)) .OR. C.
bool TzkExpHandler::CHECKFORNEGATION(std::string_view& WORKSTR, std::vector<element>& RESULTSTR) {
  std::string_view w = WORKSTR;
  if (w.empty()) return false;
  size_t len;
  if (w[0] == '!') {
    len = 1;
  } else if (w[0] == '.' || is_letter(w[0])) {
    size_t i = 1;
    while (i < w.size() && is_word_char(w[i])) ++i;
    if (i >= w.size()) return false;
    if (w[i] == '.') ++i;
    len = i;
  } else {
    return false;
  }
  std::string token = Text::IsoUpperCase(w.substr(0, len));
  if (token[0] == '.') token = token.size() >= 2 ? token.substr(1, token.size() - 2) : "";
  if (token != "NOT" && token != "!") return false;
  WORKSTR.remove_prefix(len);
  RESULTSTR.push_back({OPELEMNOT, OPTYPERELNOT, {}});
  return true;
}

bool TzkExpHandler::CHECKFORGROUP(std::string_view& WORKSTR, std::vector<element>& RESULTSTR) {
  std::string_view w = WORKSTR;
  if (w.empty() || w[0] != '(') return false;
  // Parentheses inside literals count like any other here.
  int depth = 1;
  size_t i = 1;
  for (; i < w.size(); ++i) {
    if (w[i] == '(') {
      ++depth;
    } else if (w[i] == ')') {
      if (--depth == 0) break;
    }
  }
  if (i >= w.size()) throw EMorvaneExpression(Morvane6Constants::ZKERRNOENDPAREND);
  RESULTSTR.push_back({OPELEMGROUP, 0, std::string(w.substr(1, i - 1))});
  WORKSTR.remove_prefix(i + 1);
  return true;
}

bool TzkExpHandler::CHECKFORTRUEFALSE(std::string_view& WORKSTR, std::vector<element>& RESULTSTR) {
  std::string_view w = WORKSTR;
  if (w.empty() || w[0] != '.') return false;
  size_t j = w.find('.', 1);
  if (j == std::string_view::npos) throw EMorvaneExpression(Morvane6Constants::ZKERRNOENDPERIOD);
  std::string token = Text::IsoUpperCase(w.substr(0, j + 1));
  if (token != ".T." && token != ".F.")
    throw EMorvaneExpression(Morvane6Constants::ZKERRNOTRUEFALSE);
  RESULTSTR.push_back({OPELEMBOOLEAN, 0, token});
  WORKSTR.remove_prefix(j + 1);
  return true;
}

TzkUserDefFieldVar* TzkExpHandler::find_field_var(std::string_view name) const {
  std::string upper = Text::IsoUpperCase(name);
  TzkUserDefFieldVar* fv = ZKVARIABLEREGISTRY ? ZKVARIABLEREGISTRY->FINDFIELDVAR(upper) : nullptr;
  if (fv == nullptr && FUSERLINK != nullptr) fv = FUSERLINK->FINDFIELDVAR(upper);
  return fv;
}

bool TzkExpHandler::CHECKFORENTITY(std::string_view& WORKSTR, std::vector<element>& RESULTSTR) {
  std::string_view w = WORKSTR;
  if (w.empty() || !is_name_start(w[0])) return false;
  size_t i = 1;
  while (i < w.size() && is_name_char(w[i])) ++i;
  std::string name(w.substr(0, i));
  const std::string as_written = name;
  w.remove_prefix(i);
  for (;;) {
    if (!w.empty() && w[0] == '(') {
      int32_t e = SCANFUNCTIONGROUP(w, 1, false);
      if (static_cast<size_t>(e) > w.size())
        throw EMorvaneExpression(Morvane6Constants::ZKERRNOENDPAREND);
      name.append(w.substr(0, static_cast<size_t>(e)));
      w.remove_prefix(static_cast<size_t>(e));
      RESULTSTR.push_back({OPELEMFUNCTION, 0, std::move(name)});
      WORKSTR = w;
      return true;
    }
    TzkUserDefFieldVar* fv = find_field_var(name);
    // "->" after an unknown name is a qualifier, read as ".".
    size_t sep = 0;
    if (!w.empty() && w[0] == '.') sep = 1;
    if (fv == nullptr && w.size() >= 2 && w[0] == '-' && w[1] == '>') sep = 2;
    if (fv != nullptr && (!fv->FDESCENDENTS || sep != 1)) {
      RESULTSTR.push_back({OPELEMVARIABLE, 0, std::move(name)});
      WORKSTR = w;
      return true;
    }
    if (sep == 0) throw EMorvaneExpression(Morvane6Constants::ZKERRNOSUCHFUNCTION, as_written);
    w.remove_prefix(sep);
    name += '.';
    size_t k = 0;
    while (k < w.size() && is_name_char(w[k])) ++k;
    name.append(w.substr(0, k));
    w.remove_prefix(k);
  }
}

bool TzkExpHandler::CHECKFORLITERAL(std::string_view& WORKSTR, std::vector<element>& RESULTSTR) {
  std::string_view w = WORKSTR;
  if (w.empty()) return false;
  const char close = literal_close(w[0]);
  if (close == 0) return false;
  const uint8_t kind = w[0] == '{' ? OPELEMDATE : OPELEMTEXT;
  size_t j = w.find(close, 1);
  if (j == std::string_view::npos)
    throw EMorvaneExpression(Morvane6Constants::ZKERRNOENDQUOTE, w[0]);
  RESULTSTR.push_back({kind, 0, std::string(w.substr(1, j - 1))});
  WORKSTR.remove_prefix(j + 1);
  return true;
}

bool TzkExpHandler::CHECKFORNUMBER(std::string_view& WORKSTR, std::vector<element>& RESULTSTR) {
  std::string_view w = WORKSTR;
  if (w.empty() || !(w[0] == '+' || w[0] == '-' || is_digit(w[0]))) return false;
  size_t i = 1;
  while (i < w.size() && (is_digit(w[i]) || w[i] == '.')) ++i;
  // A final point is given back: it opens a word operator (5.AND.X).
  if (i > 1 && w[i - 1] == '.') --i;
  std::string_view token = w.substr(0, i);
  // Only a well-formed number is a number: "1.2.3", or a sign with no digits, is left
  // for the syntax error rather than read as a silent 0.
  double value = 0;
  if (std::count(token.begin(), token.end(), '.') > 1 || !Numbers::TryStrToFloat(token, value))
    return false;
  RESULTSTR.push_back({OPELEMNUMBER, 0, std::string(token)});
  WORKSTR.remove_prefix(i);
  return true;
}

bool TzkExpHandler::CHECKFOROPERATOR(std::string_view& WORKSTR, std::vector<element>& RESULTSTR) {
  std::string_view w = WORKSTR;
  static constexpr std::string_view kStart = "!#$*+-/<=>^";
  static constexpr std::string_view kMore = "*<=>";
  if (w.empty() || kStart.find(w[0]) == std::string_view::npos) return false;
  size_t j = 1;
  while (j < w.size() && kMore.find(w[j]) != std::string_view::npos) ++j;
  if (j >= w.size()) return false;  // an operand must follow
  std::string_view token = w.substr(0, j);
  for (int k = LOGICVALUECOUNT; k < PARSERVALUECOUNT; ++k) {
    if (token == PARSERVALUEARRAY[k]) {
      uint8_t op = PARSERACTIONARRAY[k];
      RESULTSTR.push_back({op, precedence_of(op), {}});
      WORKSTR.remove_prefix(j);
      return true;
    }
  }
  return false;
}

bool TzkExpHandler::CHECKFORLOGICAL(std::string_view& WORKSTR, std::vector<element>& RESULTSTR) {
  std::string_view w = WORKSTR;
  if (w.empty() || !(w[0] == '.' || is_letter(w[0]))) return false;
  size_t i = 1;
  while (i < w.size() && is_word_char(w[i])) ++i;
  if (i >= w.size()) return false;
  if (w[i] == '.') ++i;
  std::string token = Text::IsoUpperCase(w.substr(0, i));
  if (token[0] == '.') token = token.size() >= 2 ? token.substr(1, token.size() - 2) : "";
  for (int k = 0; k < LOGICVALUECOUNT; ++k) {
    if (token == PARSERVALUEARRAY[k]) {
      uint8_t op = PARSERACTIONARRAY[k];
      RESULTSTR.push_back({op, precedence_of(op), {}});
      WORKSTR.remove_prefix(i);
      return true;
    }
  }
  return false;
}

int32_t TzkExpHandler::SCANFUNCTIONGROUP(std::string_view WORKSTR, int32_t ELEMSTART,
                                         bool USECOMMA) const {
  const int32_t len = static_cast<int32_t>(WORKSTR.size());
  int depth = 0;
  char close = 0;  // the delimiter that ends the open literal
  for (int32_t pos = ELEMSTART + 1; pos <= len; ++pos) {
    const char c = WORKSTR[static_cast<size_t>(pos - 1)];
    if (close != 0) {
      if (c == close) {
        close = 0;
        --depth;
      }
      continue;
    }
    if (char lc = literal_close(c); lc != 0) {
      close = lc;
      ++depth;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) return pos;
      --depth;
    } else if (c == ',' && USECOMMA && depth == 0) {
      return pos;
    }
  }
  return len + 1;
}

// ---------------------------------------------------------------------------------
// Tree builder

std::unique_ptr<TzkExpBaseObject> TzkExpHandler::GENERATEOBJECTS(
    const std::vector<element>& VALUE) {
  if (VALUE.empty()) return nullptr;
  // One level of compile recursion for the life of this call.
  ++nesting_;
  ScopeGuard::on_exit unnest([this] { --nesting_; });
  if (nesting_ > kMaxNesting) raise_too_deep();

  // 2. One node per element; a throw frees the nodes made so far.
  std::vector<std::unique_ptr<TzkExpBaseObject>> list;
  list.reserve(VALUE.size());
  for (const element& el : VALUE) {
    const uint8_t kind = el.kind;
    std::unique_ptr<TzkExpBaseObject> node;
    bool counts = true;
    bool measures = false;
    if ((kind >= 0x81 && kind <= 0x93) || kind == OPELEMUNARY) {
      auto op = std::make_unique<TzkExpOperator>(kind, el.precedence);
      op->FINSENSITIVE = FINSENSITIVE;
      op->FWILDCARDS = FWILDCARDS;
      op->FWILDCHARALL = FWILDCHARALL;
      op->FWILDCHARONE = FWILDCHARONE;
      node = std::move(op);
      counts = false;
    } else if (kind == OPELEMFUNCTION) {
      node = std::make_unique<TzkExpFunction>(this, el.payload);
    } else if (kind == OPELEMVARIABLE) {
      if (FUSERLINK == nullptr)
        throw EMorvaneExpression(Morvane6Constants::ZKERRFIELDINVALID, el.payload);
      node = std::make_unique<TzkExpFieldvar>(this, Text::IsoUpperCase(el.payload));
      measures = true;
    } else if (kind == OPELEMGROUP) {
      node = std::make_unique<TzkExpContainer>(this, el.payload);
      counts = false;
    } else if (kind == OPELEMTEXT) {
      node = std::make_unique<TzkExpTextLit>(el.payload);
    } else if (kind == OPELEMDATE) {
      node = std::make_unique<TzkExpDateLit>(el.payload);
    } else if (kind == OPELEMNUMBER) {
      node = std::make_unique<TzkExpNumLit>(el.payload);
      measures = true;
    } else if (kind == OPELEMBOOLEAN) {
      node = std::make_unique<TzkExpBlnLit>(el.payload);
    } else {
      continue;
    }
    if (counts) ++FARGCOUNT;
    if (measures) {
      FEXPLEN = std::max(FEXPLEN, node->FEXPLEN);
      FEXPDEC = std::max(FEXPDEC, node->FEXPDEC);
    }
    list.push_back(std::move(node));
  }

  // 3. Reduce by precedence, each level left to right: an operator takes the node
  // after it as its right operand and, except NOT, the node before it as its left.
  // One pass per level gives the same grouping as rescanning from the front after
  // each reduction, in linear time.
  for (uint8_t level = OPTYPEUNARY; level <= OPTYPERELOR; ++level) {
    if (list.size() <= 1) break;
    std::vector<std::unique_ptr<TzkExpBaseObject>> out;
    out.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      TzkExpBaseObject* node = list[i].get();
      const bool more_than_one = out.size() + (list.size() - i) > 1;
      if (more_than_one && node->FEXPTYPE == etOperator &&
          static_cast<TzkExpOperator*>(node)->FPRECEDENCE == level) {
        std::unique_ptr<TzkExpBaseObject> op = std::move(list[i]);
        if (i + 1 < list.size()) {
          op->FARGRIGHT = std::move(list[++i]);
          // A prefix NOT standing where this operator's right operand belongs
          // negates the operand after it (X = .NOT. Y is X = (.NOT. Y)).
          TzkExpBaseObject* right = op->FARGRIGHT.get();
          if (level < OPTYPERELNOT && right->FEXPTYPE == etOperator &&
              static_cast<TzkExpOperator*>(right)->FOPERATOR == OPELEMNOT && i + 1 < list.size()) {
            right->FARGRIGHT = std::move(list[++i]);
            right->FEXPTYPE = etContainer;
            right->depth = right->FARGRIGHT->depth + 1;
          }
        }
        if (level != OPTYPERELNOT && !out.empty()) {
          op->FARGLEFT = std::move(out.back());
          out.pop_back();
        }
        op->FEXPTYPE = etContainer;
        int32_t below = 0;
        if (op->FARGLEFT) below = op->FARGLEFT->depth;
        if (op->FARGRIGHT) below = std::max(below, op->FARGRIGHT->depth);
        op->depth = below + 1;
        if (op->depth > kMaxNesting) raise_too_deep();
        out.push_back(std::move(op));
      } else {
        out.push_back(std::move(list[i]));
      }
    }
    list = std::move(out);
  }

  // 4.
  if (list.size() != 1) throw EMorvaneExpression(Morvane6Constants::ZKERRCONSTRUCTBAD);
  return std::move(list.front());
}
