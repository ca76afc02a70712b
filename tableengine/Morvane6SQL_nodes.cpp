// The nodes of a compiled expression and their evaluation.
#include <cmath>

#include "classlib/Format.h"
#include "classlib/Numbers.h"
#include "classlib/ScopeGuard.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6Dates.h"
#include "tableengine/Morvane6SQL.h"
#include "tableengine/Morvane6System.h"

using namespace Morvane6SQL;

namespace {

[[noreturn]] void raise_invalid(const char* what) {
  throw EMorvaneExpression(Morvane6Constants::ZKERRARGINVALID, what);
}

// The base raised to the exponent truncated toward zero: x^0 is 1, a negative
// exponent gives the reciprocal's power (so 0 to a negative power is a division by
// zero). By squaring, so a large exponent costs its bits, not its value.
double power(double base, double exponent) {
  // The exponent is first truncated toward zero, so 2 to the 2.7 uses n = 2 and gives 4.
  int64_t n = Numbers::TruncChecked(exponent);
  if (n == 0) return 1.0;
  uint64_t k;
  if (n < 0) {
    base = Numbers::Div(1.0, base);
    // Negating n directly would overflow for the most negative int64. Negating n + 1 and then
    // adding 1 in unsigned stays in range: n = -3 gives 2 + 1 = 3.
    k = static_cast<uint64_t>(-(n + 1)) + 1;
  } else {
    k = static_cast<uint64_t>(n);
  }
  double result = 1.0;
  // Binary exponentiation over the bits of k. For base 3 and k = 5 (101): result 3, base 9; then
  // base 81; then result 3·81 = 243.
  for (;;) {
    if (k & 1) result = Numbers::Mul(result, base);
    k >>= 1;
    // Leaving before the squaring skips one product whose value would never be used.
    if (k == 0) break;
    base = Numbers::Mul(base, base);
  }
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Base

std::string TzkExpBaseObject::EXPTYPEASTEXT() const {
  static constexpr const char* kNames[] = {"etUnknown",  "etAbsorbed", "etContainer", "etOperator",
                                           "etFunction", "etFieldVar", "etTextLit",   "etNumLit",
                                           "etDateLit",  "etBlnLit",   "etVariable"};
  // The table is indexed by the enum value, so its order must follow the enumeration. A value past
  // etVariable yields "etNothing" instead of reading outside the table.
  return FEXPTYPE <= etVariable ? kNames[FEXPTYPE] : "etNothing";
}

// A plain node adds no text of its own; the subclasses that have a token override this.
std::string TzkExpBaseObject::EXPOBJECTCONTAINS() const { return {}; }

// Base nodes report no SQL type, so EXPENUMTYPES lists them only when asked for that same type.
int32_t TzkExpBaseObject::EXPOBJECTTYPE() const { return Morvane6Globals::ZKSQLTYPENA; }

// The walk is in order: left subtree, own token, right subtree. An operator node with literals 1
// and 2 therefore rebuilds as "1+2".
std::string TzkExpBaseObject::EXPREBUILDEXPRESSION() const {
  std::string s;
  if (FARGLEFT) s = FARGLEFT->EXPREBUILDEXPRESSION();
  s += EXPOBJECTCONTAINS();
  if (FARGRIGHT) s += FARGRIGHT->EXPREBUILDEXPRESSION();
  return s;
}

// Collects, in the same left-to-right order, the text of every node whose type equals ATYPE, each
// followed by ';'. Two matching field variables A and B give "A;B;".
std::string TzkExpBaseObject::EXPENUMTYPES(int32_t ATYPE) const {
  std::string s;
  if (FARGLEFT) s = FARGLEFT->EXPENUMTYPES(ATYPE);
  if (EXPOBJECTTYPE() == ATYPE) {
    s += EXPOBJECTCONTAINS();
    s += ';';
  }
  if (FARGRIGHT) s += FARGRIGHT->EXPENUMTYPES(ATYPE);
  return s;
}

void TzkExpBaseObject::EXPPARSE(Variant& /*BUFVAR*/, TzkExpResultType& EXPRESULT) {
  // BUFVAR is left untouched; only the result kind is reported.
  EXPRESULT = rtUnknown;
}

// ---------------------------------------------------------------------------------
// Group

TzkExpContainer::TzkExpContainer(TzkExpHandler* AOWNER, std::string_view AVALUE) {
  // A group keeps its inner expression on the right only, so the base walk never meets a left side
  // here.
  FARGRIGHT = AOWNER->GENERATEOBJECTS(AOWNER->COMPRESSEXPRESSION(AVALUE));
  if (FARGRIGHT) {
    // A group sits one level above its content, so each pair of parentheses counts toward
    // kMaxNesting.
    depth = FARGRIGHT->depth + 1;
    if (depth > kMaxNesting) AOWNER->raise_too_deep();
  }
}

// The parentheses the parser consumed are put back around the inner text.
std::string TzkExpContainer::EXPREBUILDEXPRESSION() const {
  std::string s(1, '(');
  if (FARGRIGHT) s += FARGRIGHT->EXPREBUILDEXPRESSION();
  s += ')';
  return s;
}

std::string TzkExpContainer::EXPENUMTYPES(int32_t ATYPE) const {
  // Only the content is searched; the group itself is never listed.
  return FARGRIGHT ? FARGRIGHT->EXPENUMTYPES(ATYPE) : std::string();
}

void TzkExpContainer::EXPPARSE(Variant& BUFVAR, TzkExpResultType& EXPRESULT) {
  if (FARGRIGHT)
    FARGRIGHT->EXPPARSE(BUFVAR, EXPRESULT);
  else
    EXPRESULT = rtEmpty;
}

// ---------------------------------------------------------------------------------
// Function call

TzkExpFunction::TzkExpFunction(TzkExpHandler* AOWNER, std::string_view AVALUE) : FOWNER(AOWNER) {
  FEXPTYPE = etFunction;
  // 1.
  const size_t open = AVALUE.find('(');
  // Text without '(' leaves FUDF null, and EXPPARSE then reports rtUnknown instead of throwing.
  if (AVALUE.empty() || open == std::string_view::npos) return;
  // 2-5. Global registry first, then the link; without either the call cannot be built.
  const std::string name = Text::IsoUpperCase(AVALUE.substr(0, open));
  if (ZKFUNCTIONREGISTRY) FUDF = ZKFUNCTIONREGISTRY->FINDFUNCTION(name);
  TzkExpUserLink* link = AOWNER->FUSERLINK;
  if (FUDF == nullptr && link != nullptr) FUDF = link->FINDFUNCTION(name);
  // ONNOFUNCTION runs only after both lookups fail. It gives the link a last chance to supply a
  // definition before the error.
  if (FUDF == nullptr && link != nullptr) FUDF = link->ONNOFUNCTION(name);
  if (FUDF == nullptr) throw EMorvaneExpression(Morvane6Constants::ZKERRNOSUCHFUNCTION, name);
  // 6. Arguments, 1-based positions as the scanner gives them; blank ones are skipped.
  int32_t p = static_cast<int32_t>(open) + 1;
  const int32_t len = static_cast<int32_t>(AVALUE.size());
  int32_t below = 0;
  // The loop stops once fewer than two characters remain. For "F()", p = 2 and len = 3, so no
  // argument is built.
  while (p + 1 < len) {
    const int32_t e = AOWNER->SCANFUNCTIONGROUP(AVALUE, p, true);
    // The argument runs from p up to, but not including, index stop - 1, which drops the character
    // before the returned position. The clamp keeps that end inside the text.
    const int32_t stop = std::min(e, len + 1);
    std::string_view arg = AVALUE.substr(static_cast<size_t>(p), static_cast<size_t>(stop - p - 1));
    std::unique_ptr<TzkExpBaseObject> tree =
        AOWNER->GENERATEOBJECTS(AOWNER->COMPRESSEXPRESSION(arg));
    // Because blank arguments are dropped, FETCHARG indices count only the kept arguments. In
    // F(a,,b), b is index 1.
    if (tree) {
      below = std::max(below, tree->depth);
      FARGLIST.push_back(std::move(tree));
    }
    p = e;
  }
  // One level above the deepest argument; a call with no arguments has depth 1.
  depth = below + 1;
  if (depth > kMaxNesting) AOWNER->raise_too_deep();
}

std::string TzkExpFunction::EXPOBJECTCONTAINS() const {
  return FUDF ? FUDF->FUNCTIONNAME() : std::string();
}

// Arguments are rejoined with commas, so a dropped blank argument does not reappear.
std::string TzkExpFunction::EXPREBUILDEXPRESSION() const {
  std::string s = EXPOBJECTCONTAINS();
  s += '(';
  for (size_t i = 0; i < FARGLIST.size(); ++i) {
    if (i > 0) s += ',';
    s += FARGLIST[i]->EXPREBUILDEXPRESSION();
  }
  s += ')';
  return s;
}

std::string TzkExpFunction::EXPENUMTYPES(int32_t ATYPE) const {
  std::string s;
  // The call itself is not listed, only what its arguments contain.
  for (const auto& arg : FARGLIST) s += arg->EXPENUMTYPES(ATYPE);
  return s;
}

void TzkExpFunction::EXPPARSE(Variant& BUFVAR, TzkExpResultType& EXPRESULT) {
  if (FUDF == nullptr) {
    EXPRESULT = rtUnknown;
    return;
  }
  // The definition evaluates the call and pulls each argument back through FETCHARG on this node.
  FUDF->FUNCTIONRESULT(*this, BUFVAR, EXPRESULT);
}

void TzkExpFunction::FETCHARG(int32_t INDEX, Variant& BUFVAR, TzkExpResultType& EXPRESULT,
                              TzkExpResultType EXPRESULTNEEDED) {
  // 1-2.
  EXPRESULT = rtUnknown;
  // An index outside the kept arguments is not an error here; it reports rtEmpty.
  if (INDEX >= 0 && INDEX < arg_count())
    FARGLIST[static_cast<size_t>(INDEX)]->EXPPARSE(BUFVAR, EXPRESULT);
  else
    EXPRESULT = rtEmpty;
  // 3.
  if (EXPRESULT == rtVariant) EXPRESULT = EXPRESULTNEEDED;
  // 4.
  if (EXPRESULTNEEDED != rtAny && EXPRESULT != EXPRESULTNEEDED &&
      !(is_numeric_kind(EXPRESULT) && is_numeric_kind(EXPRESULTNEEDED)))
    throw EMorvaneExpression(Morvane6Constants::ZKERRARGVALUENEEDED,
                             result_type_word(EXPRESULTNEEDED), INDEX + 1, EXPOBJECTCONTAINS());
}

int32_t TzkExpFunction::FETCHARGLEN(int32_t INDEX) const {
  // Without an argument at that index, a length of 10 is reported.
  if (INDEX < 0 || INDEX >= arg_count()) return 10;
  return FARGLIST[static_cast<size_t>(INDEX)]->FEXPLEN;
}

TzkExpUserLink* TzkExpFunction::FETCHUSER() const { return FOWNER ? FOWNER->FUSERLINK : nullptr; }

// ---------------------------------------------------------------------------------
// Field variable

TzkExpFieldvar::TzkExpFieldvar(TzkExpHandler* AOWNER, std::string_view AVALUE) : FOWNER(AOWNER) {
  FEXPTYPE = etFieldVar;
  // An empty name skips both lookups and falls through to the error below.
  if (!AVALUE.empty()) {
    if (ZKVARIABLEREGISTRY) FUDF = ZKVARIABLEREGISTRY->FINDFIELDVAR(AVALUE);
    if (FUDF == nullptr && AOWNER->FUSERLINK != nullptr)
      FUDF = AOWNER->FUSERLINK->FINDFIELDVAR(AVALUE);
  }
  // Throwing here ensures every constructed field variable has FUDF, which the accessors below
  // dereference without a check.
  if (FUDF == nullptr)
    throw EMorvaneExpression(Morvane6Constants::ZKERRNOSUCHFUNCTION, std::string(AVALUE));
  // The display length comes from the variable's definition, not from the written name.
  FEXPLEN = FUDF->FVARLEN;
}

TzkExpUserLink* TzkExpFieldvar::FETCHUSER() const { return FOWNER ? FOWNER->FUSERLINK : nullptr; }

std::string TzkExpFieldvar::EXPOBJECTCONTAINS() const { return FUDF->FIELDVARNAME(); }

int32_t TzkExpFieldvar::EXPOBJECTTYPE() const { return FUDF->FIELDVARTYPE(); }

void TzkExpFieldvar::EXPPARSE(Variant& BUFVAR, TzkExpResultType& EXPRESULT) {
  FUDF->FIELDVARRESULT(BUFVAR, EXPRESULT);
}

// ---------------------------------------------------------------------------------
// Literals

TzkExpTextLit::TzkExpTextLit(std::string_view AVALUE) : FEXPVALUE(AVALUE) {
  FEXPTYPE = etTextLit;
  FRESULTTYPE = rtText;
  // The length counts the text only, not the quotes that EXPOBJECTCONTAINS adds.
  FEXPLEN = static_cast<int32_t>(FEXPVALUE.size());
}

std::string TzkExpTextLit::EXPOBJECTCONTAINS() const {
  std::string s(1, '"');
  s += FEXPVALUE;
  s += '"';
  return s;
}

void TzkExpTextLit::EXPPARSE(Variant& BUFVAR, TzkExpResultType& EXPRESULT) {
  BUFVAR.SetString(FEXPVALUE);
  EXPRESULT = rtText;
}

TzkExpNumLit::TzkExpNumLit(std::string_view AVALUE) {
  FEXPTYPE = etNumLit;
  FRESULTTYPE = rtFloat;
  FEXPLEN = static_cast<int32_t>(AVALUE.size());
  if (FEXPLEN != 0) {
    // Text that does not parse as a number becomes 0 instead of raising.
    if (!Numbers::TryStrToFloat(AVALUE, FEXPFLOAT)) FEXPFLOAT = 0;
    FEXPDEC = STRNUMDEC(AVALUE);
  }
}

std::string TzkExpNumLit::EXPOBJECTCONTAINS() const {
  // Formatted with the literal's own decimal count at width 20, then trimmed. With 2 decimals, 3.5
  // rebuilds as "3.50".
  return Text::Trim(Format("%*.*f", 20, FEXPDEC, FEXPFLOAT));
}

void TzkExpNumLit::EXPPARSE(Variant& BUFVAR, TzkExpResultType& EXPRESULT) {
  BUFVAR.SetDouble(FEXPFLOAT);
  EXPRESULT = rtFloat;
}

TzkExpDateLit::TzkExpDateLit(std::string_view AVALUE) {
  FEXPTYPE = etDateLit;
  FRESULTTYPE = rtDate;
  // The date is held as a number from CTOD and is converted back by DTOC when the text is rebuilt.
  FEXPDATE = Morvane6Dates::DBFDATE->CTOD(AVALUE);
}

std::string TzkExpDateLit::EXPOBJECTCONTAINS() const {
  std::string s(1, '{');
  s += Morvane6Dates::DBFDATE->DTOC(static_cast<int32_t>(FEXPDATE));
  s += '}';
  return s;
}

void TzkExpDateLit::EXPPARSE(Variant& BUFVAR, TzkExpResultType& EXPRESULT) {
  // A date evaluates to its number, tagged rtDate so that operators treat it by kind.
  BUFVAR.SetDouble(FEXPDATE);
  EXPRESULT = rtDate;
}

// Only the exact text ".T." is true; every other spelling, including lower case, gives false.
TzkExpBlnLit::TzkExpBlnLit(std::string_view AVALUE) : FEXPLOGIC(AVALUE == ".T.") {
  FEXPTYPE = etBlnLit;
  FRESULTTYPE = rtBoolean;
}

std::string TzkExpBlnLit::EXPOBJECTCONTAINS() const { return FEXPLOGIC ? ".T." : ".F."; }

void TzkExpBlnLit::EXPPARSE(Variant& BUFVAR, TzkExpResultType& EXPRESULT) {
  BUFVAR.SetBoolean(FEXPLOGIC);
  EXPRESULT = rtBoolean;
}

// ---------------------------------------------------------------------------------
// Operators

TzkExpOperator::TzkExpOperator(uint8_t AOPERATOR, uint8_t APRECEDENCE)
    : FOPERATOR(AOPERATOR), FPRECEDENCE(APRECEDENCE) {
  FEXPTYPE = etOperator;
}

std::string TzkExpOperator::EXPOBJECTCONTAINS() const { return operator_text(FOPERATOR); }

void TzkExpOperator::EXPPARSE(Variant& BUFVAR, TzkExpResultType& EXPRESULT) {
  // 1.
  if (!FARGRIGHT || (!FARGLEFT && FOPERATOR != OPELEMNOT))
    throw EMorvaneExpression(Morvane6Constants::ZKERRMISSINGSIDE, operator_text(FOPERATOR));
  // 2. Right first, then left; both always (no short-circuit).
  TzkExpResultType tr = rtEmpty;
  // right_ and left_ are kept on the node and reused between evaluations. They are cleared so that
  // no earlier value survives.
  right_.Clear();
  FARGRIGHT->EXPPARSE(right_, tr);
  // Starting tl equal to tr lets a unary NOT pass the type check below unchanged.
  TzkExpResultType tl = tr;
  if (FARGLEFT) {
    tl = rtEmpty;
    left_.Clear();
    FARGLEFT->EXPPARSE(left_, tl);
  }
  // 3.
  FRESULTTYPE = tr;
  // The two ranges rely on the order of the operator codes. Every comparison and every logical
  // operator yields a boolean whatever its operands.
  const bool logical_result = (FOPERATOR >= OPELEMEQ && FOPERATOR <= OPELEMEXACTEQ) ||
                              (FOPERATOR >= OPELEMAND && FOPERATOR <= OPELEMNOT);
  // 6. The result type is recorded even when the evaluation raises.
  ScopeGuard::on_exit finish([this, &EXPRESULT, logical_result] {
    if (logical_result) FRESULTTYPE = rtBoolean;
    EXPRESULT = FRESULTTYPE;
  });
  // 4.
  if (tl != tr && !(is_numeric_kind(tl) && is_numeric_kind(tr))) {
    if (FOPERATOR != OPELEMNOT) throw EMorvaneExpression(Morvane6Constants::ZKERROPCONFLICT);
    if (tr != rtBoolean) raise_invalid("boolean");
  }
  // 5.
  if (tr == rtBoolean) {
    evaluate_boolean(BUFVAR);
  } else if (is_numeric_kind(tr)) {
    evaluate_number(BUFVAR);
  } else if (tr == rtText) {
    evaluate_text(BUFVAR);
  } else {
    // Nothing to compute for an empty group, a memo or an unknown value: the result
    // is Null rather than whatever the caller's variable held before.
    BUFVAR.SetNull();
  }
}

// Booleans support only equality and the logical operators. Arithmetic on them is reported as
// needing numbers; anything else as not assigned.
void TzkExpOperator::evaluate_boolean(Variant& out) {
  switch (FOPERATOR) {
    case OPELEMEQ:
      out.SetBoolean(left_.Equals(right_));
      return;
    case OPELEMNE:
      out.SetBoolean(!left_.Equals(right_));
      return;
    case OPELEMAND: {
      const bool l = left_.AsBoolean();
      out.SetBoolean(l && right_.AsBoolean());
      return;
    }
    case OPELEMOR: {
      const bool l = left_.AsBoolean();
      // Both sides were already evaluated, so the order here changes nothing.
      out.SetBoolean(right_.AsBoolean() || l);
      return;
    }
    case OPELEMNOT:
      out.SetBoolean(!right_.AsBoolean());
      return;
    default:
      break;
  }
  if (FOPERATOR >= OPELEMPLUS && FOPERATOR <= OPELEMEXPONENT) raise_invalid("number");
  raise_invalid("assigned");
}

void TzkExpOperator::evaluate_number(Variant& out) {
  switch (FOPERATOR) {
    case OPELEMEQ:
    case OPELEMNE:
    case OPELEMGT:
    case OPELEMLT:
    case OPELEMGE:
    case OPELEMLE: {
      // Numeric kinds, dates among whatever is_numeric_kind accepts, compare as doubles.
      const double l = left_.AsDouble();
      const double r = right_.AsDouble();
      bool v = false;
      switch (FOPERATOR) {
        case OPELEMEQ:
          v = l == r;
          break;
        case OPELEMNE:
          v = l != r;
          break;
        case OPELEMGT:
          v = l > r;
          break;
        case OPELEMLT:
          v = l < r;
          break;
        case OPELEMGE:
          v = l >= r;
          break;
        default:
          v = l <= r;
          break;
      }
      out.SetBoolean(v);
      return;
    }
    case OPELEMPLUS:
      // Arithmetic goes through the Variant helpers, and the result is always stored as a double.
      out.SetDouble(Variant::Add(left_, right_));
      return;
    case OPELEMMINUS:
      out.SetDouble(Variant::Sub(left_, right_));
      return;
    case OPELEMMULTIPLY:
      out.SetDouble(Variant::Mul(left_, right_));
      return;
    case OPELEMDIVIDE:
      out.SetDouble(Variant::Div(left_, right_));
      return;
    case OPELEMEXPONENT:
      out.SetDouble(power(left_.AsDouble(), right_.AsDouble()));
      return;
    default:
      // Operators without numeric meaning, such as the containment test, are rejected here.
      raise_invalid("assigned");
  }
}

void TzkExpOperator::evaluate_text(Variant& out) {
  switch (FOPERATOR) {
    case OPELEMEQ:
    case OPELEMNE:
    case OPELEMGT:
    case OPELEMLT:
    case OPELEMGE:
    case OPELEMLE: {
      // All six text comparisons go through STRWCCOMP, so trailing blanks, case folding and
      // wildcards apply to each of them.
      const int32_t c = STRWCCOMP(left_, right_);
      bool v = false;
      switch (FOPERATOR) {
        case OPELEMEQ:
          v = c == 0;
          break;
        case OPELEMNE:
          v = c != 0;
          break;
        case OPELEMGT:
          v = c > 0;
          break;
        case OPELEMLT:
          v = c < 0;
          break;
        case OPELEMGE:
          v = c >= 0;
          break;
        default:
          v = c <= 0;
          break;
      }
      out.SetBoolean(v);
      return;
    }
    case OPELEMPOS: {
      // The views may point into text_a_ and text_b_, which are reused as scratch buffers.
      std::string_view l = text_of(left_, text_a_);
      std::string_view r = text_of(right_, text_b_);
      // True when the left text occurs in the right, with no trimming or case folding: "bc" in
      // "abcd" is true. An empty left text is always false.
      out.SetBoolean(!l.empty() && r.find(l) != std::string_view::npos);
      return;
    }
    case OPELEMPLUS: {
      std::string_view l = text_of(left_, text_a_);
      std::string_view r = text_of(right_, text_b_);
      // The two texts are joined as they are, blanks included.
      std::string& s = out.NewString();
      s.append(l);
      s.append(r);
      return;
    }
    case OPELEMMINUS: {
      // Joins with the trailing blanks of the left side moved to the end.
      std::string_view l = text_of(left_, text_a_);
      std::string_view r = text_of(right_, text_b_);
      const size_t n = l.size() + r.size();
      std::string& s = out.NewString();
      s.append(trim_right(l));
      s.append(r);
      // The total length stays that of both inputs: "ab  " minus "cd" gives "abcd  ", six
      // characters.
      s.append(n - s.size(), ' ');
      return;
    }
    default:
      raise_invalid("assigned");
  }
}

int32_t TzkExpOperator::STRWCCOMP(const Variant& VSTR1, const Variant& VSTR2) {
  // 1. Emptiness is judged before trimming: a text of blanks is not empty.
  std::string_view a = text_of(VSTR1, text_a_);
  std::string_view b = text_of(VSTR2, text_b_);
  if (a.empty() && b.empty()) return 0;
  if (a.empty()) return -1;
  if (b.empty()) return 1;
  // 2.
  a = trim_right(a);
  b = trim_right(b);
  if (FINSENSITIVE) {
    // Trimming only shortens the text. When the view already lies in the buffer, cutting the
    // buffer to size gives the same text without copying it onto itself.
    if (a.data() != text_a_.data())
      text_a_.assign(a);
    else
      text_a_.resize(a.size());
    if (b.data() != text_b_.data())
      text_b_.assign(b);
    else
      text_b_.resize(b.size());
    // Case is folded only when the operator is insensitive, and only after trimming.
    for (char& c : text_a_) c = Text::IsoUpChar(c);
    for (char& c : text_b_) c = Text::IsoUpChar(c);
    a = text_a_;
    b = text_b_;
  }
  // 3. A pattern on the right: a match compares equal, anything else lower. The
  // matcher knows '*' and '?', so other wildcard characters are mapped onto those.
  if (FWILDCARDS && !b.empty() && (b.front() == FWILDCHARALL || b.back() == FWILDCHARALL)) {
    // When the configured characters are already '*' and '?', the pattern is used without a copy.
    if (FWILDCHARALL == '*' && FWILDCHARONE == '?')
      return Morvane6System::ZKSTRPOSWILD(b, a) != 0 ? 0 : -1;
    std::string pattern(b);
    for (char& c : pattern) {
      if (c == FWILDCHARALL)
        c = '*';
      else if (c == FWILDCHARONE)
        c = '?';
    }
    return Morvane6System::ZKSTRPOSWILD(pattern, a) != 0 ? 0 : -1;
  }
  // 4.
  const int c = Text::CompareStr(a, b);
  // Reduces the library result to -1, 0 or 1, which is the form the operator switch tests.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
