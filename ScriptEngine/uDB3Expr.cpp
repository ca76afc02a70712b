// Values, conversions, the variable store and the parser of uDB3Expr. The built-in
// functions are in uDB3Expr_builtins.cpp, the dataset reads in uDB3Expr_fields.cpp.
#include "ScriptEngine/uDB3Expr.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "ScriptEngine/uDB3Interp.h"
#include "classlib/DateTime.h"
#include "classlib/Numbers.h"
#include "classlib/ScopeGuard.h"
#include "classlib/Text.h"

namespace uDB3Expr {

// The interpreter given to the TDB3Expr constructed last, since both constructors set it.
// DB3VALUETOSTR reads its CENTURY setting for dates, and while it is null dates print a two-digit
// year.
TDB3Interpreter* FCURRENTINTERP = nullptr;

// Clears the pointer only when it still names interp, so forgetting one interpreter never drops
// another's that a later expression set.
void forget_interp(const TDB3Interpreter* interp) {
  if (FCURRENTINTERP == interp) FCURRENTINTERP = nullptr;
}

// Every maker starts from a default TDB3Value and sets KIND with the one field that kind reads;
// the other fields keep their defaults.
TDB3Value DB3MAKESTR(std::string_view S) {
  TDB3Value v;
  v.KIND = dvChar;
  v.STR = std::string(S);
  return v;
}

// A temporary's buffer is moved into the value instead of copied.
TDB3Value DB3MAKESTR(std::string&& S) {
  TDB3Value v;
  v.KIND = dvChar;
  v.STR = std::move(S);
  return v;
}

TDB3Value DB3MAKESTR(const std::string& S) { return DB3MAKESTR(std::string_view(S)); }
// Without this overload a string literal would be ambiguous between the string_view and the rvalue
// string overloads, since each needs one conversion.
TDB3Value DB3MAKESTR(const char* S) { return DB3MAKESTR(std::string_view(S)); }

TDB3Value DB3MAKENUM(double N) {
  TDB3Value v;
  v.KIND = dvNumeric;
  v.NUM = N;
  return v;
}

TDB3Value DB3MAKEBOOL(bool B) {
  TDB3Value v;
  v.KIND = dvLogical;
  v.BOOL = B;
  return v;
}

TDB3Value DB3MAKEDATE(double D) {
  TDB3Value v;
  v.KIND = dvDate;
  v.DATE = D;
  return v;
}

// The nil value: DB3VALUETOSTR gives "", DB3VALUETONUM 0 and DB3VALUETOBOOL false, and it equals
// only another nil.
TDB3Value DB3MAKENIL() { return TDB3Value(); }

namespace {

// Digits of a whole number, exactly, also past 2^63 (no 64-bit integer in between).
std::string whole_number_text(double n) {
  // 400 bytes hold the longest fixed form of a finite double, about 309 digits plus a sign. With
  // precision 0, to_chars writes the exact integer, so 2^64 prints as 18446744073709551616.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof(buf), n, std::chars_format::fixed, 0);
  return std::string(buf, r.ptr);
}

}  // namespace

// Text of a number as scripts print it: special values by name, whole numbers in all their digits,
// and any other rounded to 15 significant digits with trailing zeros dropped. Decimal exponents
// from -5 to 14 use plain notation; exponents outside that range use E notation.
std::string number_text(double N) {
  if (std::isnan(N)) return "NAN";
  if (std::isinf(N)) return N > 0 ? "INF" : "-INF";
  if (N == 0) return "0";  // -0 too
  if (std::trunc(N) == N) return whole_number_text(N);

  // Round to 15 significant digits: "d.dddddddddddddde[+-]xx".
  char buf[64];
  // Precision 14 after the point gives 15 significant digits, and the magnitude is used so that
  // the sign is added only once below. 1234.5 gives "1.23450000000000e+03", so digits "12345" and
  // exponent 3 once the zeros go.
  auto r = std::to_chars(buf, buf + sizeof(buf), std::fabs(N), std::chars_format::scientific, 14);
  std::string sci(buf, r.ptr);
  const size_t e_at = sci.find('e');
  std::string digits = sci.substr(0, 1) + sci.substr(2, e_at - 2);
  // atoi reads the exponent's own sign, so "e-07" gives -7.
  const int exponent = std::atoi(sci.c_str() + e_at + 1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = N < 0 ? "-" : "";
  // For 0.000123 the exponent is -4, giving "0." plus three zeros plus "123". Below -5 the E form
  // is used, so 1.5e-7 prints "1.5E-7".
  if (exponent >= -5 && exponent <= 14) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const size_t int_len = static_cast<size_t>(exponent) + 1;
      // Rounding can leave no fraction. 123456789012345.67 rounds to digits "123456789012346" with
      // exponent 14, which fill all 15 integer places. 100.0000000000001 rounds to "1" with
      // exponent 2 and is padded to "100".
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'E';
    if (exponent < 0) out += '-';
    out += std::to_string(std::abs(exponent));
  }
  return out;
}

// The day number's fraction is dropped. The text is month, day and year joined by dashes, with the
// year in four digits when century is on and otherwise its last two.
std::string date_text(double D, bool century) {
  int year = 0, month = 0, day = 0;
  DateTime::DecodeDate(std::trunc(D), year, month, day);
  return century ? Format("%.2d-%.2d-%.4d", month, day, year)
                 : Format("%.2d-%.2d-%.2d", month, day, year % 100);
}

// Logicals print as ".T." and ".F." and nil as empty text. Dates follow the current interpreter's
// CENTURY setting, which counts as off when there is no interpreter.
std::string DB3VALUETOSTR(const TDB3Value& V) {
  switch (V.KIND) {
    case dvChar:
      return V.STR;
    case dvNumeric:
      return number_text(V.NUM);
    case dvLogical:
      return V.BOOL ? ".T." : ".F.";
    case dvDate:
      return date_text(V.DATE, FCURRENTINTERP != nullptr && FCURRENTINTERP->SETTINGS().CENTURY);
    case dvNil:
      break;
  }
  return std::string();
}

// Text is trimmed before reading, so "  12.5 " gives 12.5, while empty or unreadable text gives 0
// and raises nothing. Logicals give 1 or 0, dates their day number and nil 0.
double DB3VALUETONUM(const TDB3Value& V) {
  switch (V.KIND) {
    case dvChar: {
      const std::string t = Text::Trim(V.STR);
      // The float reader also knows the words Inf and Nan; special values are errors
      // in this system, so they raise instead of flowing on.
      const std::string upper = Text::UpperCase(t);
      if (upper == "INF" || upper == "+INF" || upper == "-INF") Numbers::RaiseOverflow();
      if (upper == "NAN" || upper == "+NAN" || upper == "-NAN") Numbers::RaiseInvalidOp();
      double d = 0;
      if (!t.empty() && Numbers::TryStrToFloat(t, d)) return d;
      return 0;
    }
    case dvNumeric:
      return V.NUM;
    case dvLogical:
      return V.BOOL ? 1 : 0;
    case dvDate:
      return V.DATE;
    case dvNil:
      break;
  }
  return 0;
}

// Text counts as true when anything but blanks remains; dates and nil are always false.
bool DB3VALUETOBOOL(const TDB3Value& V) {
  switch (V.KIND) {
    case dvChar:
      return !Text::Trim(V.STR).empty();
    case dvNumeric:
      return V.NUM != 0;
    case dvLogical:
      return V.BOOL;
    case dvDate:
    case dvNil:
      break;
  }
  return false;
}

namespace {

// Three-way sign of a against b. When either is NaN no test holds, so the result is 0, equal.
int sign_of(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

// Nil equals only nil. Otherwise the left operand's kind picks how the right is converted, so the
// test is not symmetric: "1" = 1 compares "1" with "1" and holds, and 1 = "1.0" reads 1.0 and
// holds, but "1.0" = 1 compares "1.0" with "1" and fails. Dates compare whole days only.
bool DB3VALUESEQUAL(const TDB3Value& A, const TDB3Value& B) {
  if (A.KIND == dvNil || B.KIND == dvNil) return A.KIND == dvNil && B.KIND == dvNil;
  switch (A.KIND) {
    case dvChar:
      return A.STR == DB3VALUETOSTR(B);
    case dvNumeric:
      return A.NUM == DB3VALUETONUM(B);
    case dvLogical:
      return A.BOOL == DB3VALUETOBOOL(B);
    case dvDate:
      return std::trunc(A.DATE) == std::trunc(DB3VALUETONUM(B));
    case dvNil:
      break;
  }
  return false;
}

// Orders by the left operand's kind, as DB3VALUESEQUAL does. A logical or nil on the left always
// compares as equal (0), whatever the right is.
int32_t DB3COMPAREVALUES(const TDB3Value& A, const TDB3Value& B) {
  switch (A.KIND) {
    case dvChar:
      return Text::CompareStr(A.STR, DB3VALUETOSTR(B));
    case dvNumeric:
      return sign_of(A.NUM, DB3VALUETONUM(B));
    case dvDate:
      return sign_of(std::trunc(A.DATE), std::trunc(DB3VALUETONUM(B)));
    case dvLogical:
    case dvNil:
      break;
  }
  return 0;
}

// The length arrives as a double so that a sum of two sizes cannot wrap around before it is
// compared with kMaxText.
void check_text_length(double length) {
  if (length > static_cast<double>(kMaxText)) throw ERangeError("Range check error");
}

// Joins the texts of both values, converting a non-text side with DB3VALUETOSTR, so "A" + 1 gives
// "A1" and 1 + "A" gives "1A". The length limit is checked before anything is allocated.
TDB3Value join_texts(TDB3Value&& left, const TDB3Value& right) {
  std::string right_text;
  if (right.KIND != dvChar) right_text = DB3VALUETOSTR(right);
  const std::string& r = right.KIND == dvChar ? right.STR : right_text;
  std::string left_text;
  if (left.KIND != dvChar) left_text = DB3VALUETOSTR(left);
  std::string& l = left.KIND == dvChar ? left.STR : left_text;
  check_text_length(static_cast<double>(l.size()) + static_cast<double>(r.size()));
  TDB3Value v;
  v.KIND = dvChar;
  const size_t total = l.size() + r.size();
  // When the left buffer already has room for both texts, it is moved into the result and the
  // right text is appended there, so a text that keeps growing is not reallocated at every join.
  if (l.capacity() >= total) {
    v.STR = std::move(l);
  } else {
    // Exactly the room the result needs: a grown copy would double it.
    v.STR.reserve(total);
    v.STR = l;
  }
  v.STR += r;
  return v;
}

// The message names the function and its range, for example "Function AT expects 2-2 arguments,
// got 1".
void raise_argument_count(std::string_view name, int min, int max, int count) {
  throw EDB3ExprError("Function %s expects %d-%d arguments, got %d", std::string(name), min, max,
                      count);
}

}  // namespace uDB3Expr

// ---- TDB3VarStore ----

namespace {

// Variable names fold to lower case: ASCII capitals and the ISO-8859-1 capitals
// 192..222 (not 215) match the letter 32 codes higher. Folding down, not up, keeps
// code 255 apart from "Y".
bool same_name(std::string_view a, std::string_view b) {
  // Names of different lengths never match. Equal bytes match at once and only differing bytes go
  // through the folding, so "Total" matches "TOTAL".
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (a[k] != b[k] && Text::IsoLoChar(a[k]) != Text::IsoLoChar(b[k])) return false;
  return true;
}

// Shapes are numbered across the process, so that no two stores, and no two moments of
// one store, share a number; 0 is never given.
std::atomic<uint64_t> next_shape{1};

}  // namespace

// A new store takes a shape number of its own.
TDB3VarStore::TDB3VarStore() { reshape(); }

// A new shape number is taken whenever the list of names changes: a name added, a name released or
// all cleared. Assigning to an existing name keeps the shape. Relaxed order still gives every
// caller a distinct number.
void TDB3VarStore::reshape() { shape_ = next_shape.fetch_add(1, std::memory_order_relaxed); }

// Searches linearly in insertion order; the first match wins and -1 means the name is absent.
int32_t TDB3VarStore::INDEXOF(std::string_view NAME) const {
  for (size_t k = 0; k < FNAMES.size(); ++k)
    if (same_name(FNAMES[k], NAME)) return static_cast<int32_t>(k);
  return -1;
}

// An existing name keeps its position and the shape. A new one is appended at the end, so the
// indexes of earlier names stay valid.
void TDB3VarStore::SETVAR(std::string_view NAME, const TDB3Value& VALUE) {
  const int32_t at = INDEXOF(NAME);
  if (at >= 0) {
    FVALUES[static_cast<size_t>(at)] = VALUE;
    return;
  }
  FNAMES.emplace_back(NAME);
  FVALUES.push_back(VALUE);
  reshape();
}

// Works as SETVAR does, but finds the name through the hint and takes the value by move.
void TDB3VarStore::set_var(std::string_view name, TDB3Value&& value, position_hint& hint) {
  const int32_t at = index_of(name, hint);
  if (at >= 0) {
    TDB3Value& slot = FVALUES[static_cast<size_t>(at)];
    if (value.STR.empty())
      uDB3Expr::assign_value(slot, value);
    else
      slot = std::move(value);
    return;
  }
  FNAMES.emplace_back(name);
  FVALUES.push_back(std::move(value));
  reshape();
}

// A missing name leaves VALUE nil and returns false, so callers can go on to host variables and
// fields.
bool TDB3VarStore::GETVAR(std::string_view NAME, TDB3Value& VALUE) const {
  const int32_t at = INDEXOF(NAME);
  if (at < 0) {
    VALUE = uDB3Expr::DB3MAKENIL();
    return false;
  }
  VALUE = FVALUES[static_cast<size_t>(at)];
  return true;
}

// Names and values are parallel vectors, erased at the same index. Every later name moves down one
// place, hence the new shape.
void TDB3VarStore::RELEASE(std::string_view NAME) {
  const int32_t at = INDEXOF(NAME);
  if (at < 0) return;
  FNAMES.erase(FNAMES.begin() + at);
  FVALUES.erase(FVALUES.begin() + at);
  reshape();
}

void TDB3VarStore::CLEARALL() {
  FNAMES.clear();
  FVALUES.clear();
  reshape();
}

bool TDB3VarStore::VAREXISTS(std::string_view NAME) const { return INDEXOF(NAME) != -1; }

// ---- TDB3Expr: the parser ----

using namespace uDB3Expr;

namespace {

// Counts one level of nesting for as long as the returned guard lives.
auto nest(int& depth) {
  // The check comes before the increment, so at most kMaxNesting levels are counted. The returned
  // guard undoes the increment on every exit, a throw included.
  if (depth >= kMaxNesting) throw EDB3ExprError("Expression too deeply nested");
  ++depth;
  return ScopeGuard::on_exit([&depth]() noexcept { --depth; });
}

// x raised to a whole n >= 1 by repeated squaring, in extended precision.
long double int_power(long double x, uint64_t n) {
  // Binary exponentiation. For n = 5 (binary 101), result takes x, then x^4 after two squarings,
  // giving x^5 in three multiplications; the last squaring is skipped when no bit remains.
  long double result = 1;
  while (n > 0) {
    if (n & 1) result *= x;
    n >>= 1;
    if (n > 0) x *= x;
  }
  return result;
}

// Computes x ** y for the parser. NaN raises, any x ** 0 is 1 and 0 ** positive is 0. A whole
// exponent up to 2147483647 in magnitude goes through int_power, so (-2) ** 3 is -8. Any other
// exponent, including a whole one of larger magnitude, uses exp and log, where a negative base
// raises, as in (-8) ** 0.5.
double power(double x, double y) {
  if (std::isnan(x) || std::isnan(y)) Numbers::RaiseInvalidOp();
  if (y == 0) return 1;
  if (x == 0 && y > 0) return 0;
  if (std::trunc(y) == y && std::fabs(y) <= 2147483647.0) {
    const long double p = int_power(x, static_cast<uint64_t>(std::fabs(y)));
    if (y > 0) {
      if (std::isinf(p) || std::fabs(p) > std::numeric_limits<double>::max())
        Numbers::RaiseOverflow();
      return static_cast<double>(p);
    }
    // A zero power here means 0, or a base that underflows, raised to a negative exponent, for
    // example 0 ** -2.
    if (p == 0) Numbers::RaiseZeroDivide();
    // A magnitude past the extended range has a reciprocal that vanishes.
    if (std::isinf(p)) return 0;
    const long double q = 1.0L / p;
    // A tiny power can have a reciprocal past the double range.
    if (std::fabs(q) > std::numeric_limits<double>::max()) Numbers::RaiseOverflow();
    return static_cast<double>(q);
  }
  if (x < 0) Numbers::RaiseInvalidOp();
  if (x == 0) Numbers::RaiseZeroDivide();  // ln 0 with a negative exponent
  // In extended precision, as the whole-exponent path: 2 ** 0.5 keeps its last digit.
  const long double r =
      std::exp(static_cast<long double>(y) * std::log(static_cast<long double>(x)));
  if (std::isinf(r) || std::fabs(r) > std::numeric_limits<double>::max()) Numbers::RaiseOverflow();
  return static_cast<double>(r);
}

}  // namespace

// Sets the current interpreter for date texts and reads the first token, so FCURRENT is valid
// before any PARSE method runs.
TDB3Expr::TDB3Expr(TDB3Lexer* ALEXER, TDB3VarStore* AVARS, TDataSet* ADATASET,
                   TDB3Interpreter* AINTERP)
    : FLEXER(ALEXER), FVARS(AVARS), FDATASET(ADATASET), FINTERP(AINTERP) {
  FCURRENTINTERP = AINTERP;
  CONSUME();
}

// End-of-line tokens are skipped, so an expression may run across lines. FCURRENT refers to the
// lexer's token, which the next call may overwrite.
void TDB3Expr::CONSUME() {
  do {
    FCURRENT = &FLEXER->next_token_ref();
  } while (FCURRENT->KIND == tkEOL);
}

TToken TDB3Expr::EXPECT(TTokenKind KIND) {
  if (FCURRENT->KIND != KIND)
    throw EDB3ExprError("Expected token %d but got \"%s\" at line %d col %d",
                        static_cast<int>(KIND), FCURRENT->LEXEME, FCURRENT->LINE, FCURRENT->COL);
  // The token is copied before CONSUME, which may overwrite the token FCURRENT refers to.
  TToken t = *FCURRENT;
  CONSUME();
  return t;
}

void TDB3Expr::unexpected_token() const {
  throw EDB3ExprError("Unexpected token \"%s\" in expression at line %d", FCURRENT->LEXEME,
                      FCURRENT->LINE);
}

TDB3Value TDB3Expr::EVALEXPR() { return PARSEEXPR(); }

// Evaluates TEXT with its own lexer and parser, which share this parser's variables, dataset and
// interpreter; both are freed on return or throw. The nested constructor also sets the current
// interpreter.
TDB3Value TDB3Expr::EVALUATE(std::string_view TEXT) {
  auto lexer = std::make_unique<TDB3Lexer>(std::string(TEXT));
  auto expr = std::make_unique<TDB3Expr>(lexer.get(), FVARS, FDATASET, FINTERP);
  return expr->EVALEXPR();
}

// Precedence from loosest to tightest: OR, AND, NOT, relations, + and -, * and /, powers, unary
// signs, primaries.
TDB3Value TDB3Expr::PARSEEXPR() { return PARSEOR(); }

namespace {

// The operators, shared by the parser and the prepared trees so that both compute the
// same. Each makes LEFT the result of LEFT op RIGHT.

// Numbers::Check without the call for the usual finite result.
inline double checked(double v) { return std::isfinite(v) ? v : Numbers::Check(v); }

// A number result written into LEFT in place; the other fields emptied as the maker
// would leave them.
void set_number(TDB3Value& left, double n) {
  left.KIND = dvNumeric;
  left.STR.clear();
  left.NUM = n;
  left.BOOL = false;
  left.DATE = 0;
}

void set_logical(TDB3Value& left, bool b) {
  left.KIND = dvLogical;
  left.STR.clear();
  left.NUM = 0;
  left.BOOL = b;
  left.DATE = 0;
}

// An arithmetic operator (tkPower for "**" and "^") on two numbers.
double number_arith(TTokenKind op, double a, double b) {
  switch (op) {
    case tkPlus:
      return checked(a + b);
    case tkMinus:
      return checked(a - b);
    case tkStar:
      return checked(a * b);
    case tkSlash:
      if (b == 0) throw EDB3ExprError("Division by zero");
      return Numbers::Div(a, b);
    default:
      return power(a, b);
  }
}

// A relational operator other than "$" on two numbers; numbers that are not ordered
// compare as equal, as sign_of has it.
bool number_relation(TTokenKind op, double a, double b) {
  switch (op) {
    case tkEQ:
      return a == b;
    case tkNE:
      return !(a == b);
    case tkLT:
      return a < b;
    case tkLE:
      return !(a > b);
    case tkGT:
      return a > b;
    default:
      return !(a < b);
  }
}

// DB3VALUESEQUAL and DB3COMPAREVALUES, without their calls for two numbers.
bool equal(bool numbers, const TDB3Value& a, const TDB3Value& b) {
  return numbers ? a.NUM == b.NUM : DB3VALUESEQUAL(a, b);
}
int32_t compare(bool numbers, const TDB3Value& a, const TDB3Value& b) {
  return numbers ? sign_of(a.NUM, b.NUM) : DB3COMPAREVALUES(a, b);
}

void relational(TTokenKind op, TDB3Value& left, const TDB3Value& right) {
  const bool numbers = left.KIND == dvNumeric && right.KIND == dvNumeric;
  if (numbers && op != tkDollar) {
    set_logical(left, number_relation(op, left.NUM, right.NUM));
    return;
  }
  bool r = false;
  switch (op) {
    case tkEQ:
      r = equal(numbers, left, right);
      break;
    case tkNE:
      r = !equal(numbers, left, right);
      break;
    case tkLT:
      r = compare(numbers, left, right) < 0;
      break;
    case tkLE:
      r = compare(numbers, left, right) <= 0;
      break;
    case tkGT:
      r = compare(numbers, left, right) > 0;
      break;
    case tkGE:
      r = compare(numbers, left, right) >= 0;
      break;
    default:
      r = Text::Pos(DB3VALUETOSTR(left), DB3VALUETOSTR(right)) > 0;
      break;
  }
  set_logical(left, r);
}

void add_sub(TTokenKind op, TDB3Value& left, const TDB3Value& right) {
  if (left.KIND == dvNumeric && right.KIND == dvNumeric) {
    set_number(left, number_arith(op, left.NUM, right.NUM));
    return;
  }
  if (op == tkPlus) {
    if (left.KIND == dvChar || right.KIND == dvChar)
      left = join_texts(std::move(left), right);
    else if (left.KIND == dvDate && right.KIND == dvNumeric)
      left = DB3MAKEDATE(Numbers::Add(left.DATE, right.NUM));
    else
      set_number(left, Numbers::Add(DB3VALUETONUM(left), DB3VALUETONUM(right)));
  } else {
    if (left.KIND == dvDate && right.KIND == dvDate)
      set_number(left, Numbers::Sub(std::trunc(left.DATE), std::trunc(right.DATE)));
    else if (left.KIND == dvDate && right.KIND == dvNumeric)
      left = DB3MAKEDATE(Numbers::Sub(left.DATE, right.NUM));
    else
      set_number(left, Numbers::Sub(DB3VALUETONUM(left), DB3VALUETONUM(right)));
  }
}

void mul_div(TTokenKind op, TDB3Value& left, const TDB3Value& right) {
  if (left.KIND == dvNumeric && right.KIND == dvNumeric) {
    set_number(left, number_arith(op, left.NUM, right.NUM));
    return;
  }
  if (op == tkStar) {
    set_number(left, Numbers::Mul(DB3VALUETONUM(left), DB3VALUETONUM(right)));
  } else {
    const double divisor = DB3VALUETONUM(right);
    if (divisor == 0) throw EDB3ExprError("Division by zero");
    set_number(left, Numbers::Div(DB3VALUETONUM(left), divisor));
  }
}

void raise_to(TDB3Value& left, const TDB3Value& right) {
  set_number(left, power(DB3VALUETONUM(left), DB3VALUETONUM(right)));
}

}  // namespace

// Both operands are always evaluated, with no short cut, so a function call on the right runs even
// when the left already decides. The result is always a logical.
TDB3Value TDB3Expr::PARSEOR() {
  TDB3Value left = PARSEAND();
  while (FCURRENT->KIND == tkOR) {
    CONSUME();
    const TDB3Value right = PARSEAND();
    set_logical(left, DB3VALUETOBOOL(left) || DB3VALUETOBOOL(right));
  }
  return left;
}

TDB3Value TDB3Expr::PARSEAND() {
  TDB3Value left = PARSENOT();
  while (FCURRENT->KIND == tkAND) {
    CONSUME();
    const TDB3Value right = PARSENOT();
    set_logical(left, DB3VALUETOBOOL(left) && DB3VALUETOBOOL(right));
  }
  return left;
}

// NOT takes a single relational operand, so a second NOT directly after the first reaches
// PARSEPRIMARY and raises.
TDB3Value TDB3Expr::PARSENOT() {
  if (FCURRENT->KIND == tkNOT) {
    CONSUME();
    return DB3MAKEBOOL(!DB3VALUETOBOOL(PARSERELATIONAL()));
  }
  return PARSERELATIONAL();
}

// Relations chain left to right on the previous result. 1 < 2 < 3 becomes .T. < 3, and a logical
// left compares as equal, so the whole is .F.. The loop relies on the relational token kinds lying
// between tkEQ and tkDollar.
TDB3Value TDB3Expr::PARSERELATIONAL() {
  TDB3Value left = PARSEADDSUB();
  while (FCURRENT->KIND >= tkEQ && FCURRENT->KIND <= tkDollar) {
    const TTokenKind op = FCURRENT->KIND;
    CONSUME();
    const TDB3Value right = PARSEADDSUB();
    relational(op, left, right);
  }
  return left;
}

TDB3Value TDB3Expr::PARSEADDSUB() {
  TDB3Value left = PARSEMULDIV();
  while (FCURRENT->KIND == tkPlus || FCURRENT->KIND == tkMinus) {
    const TTokenKind op = FCURRENT->KIND;
    CONSUME();
    const TDB3Value right = PARSEMULDIV();
    add_sub(op, left, right);
  }
  return left;
}

TDB3Value TDB3Expr::PARSEMULDIV() {
  TDB3Value left = PARSEPOWER();
  while (FCURRENT->KIND == tkStar || FCURRENT->KIND == tkSlash) {
    const TTokenKind op = FCURRENT->KIND;
    CONSUME();
    const TDB3Value right = PARSEPOWER();
    mul_div(op, left, right);
  }
  return left;
}

// Powers group left to right, so 2 ** 3 ** 2 is 64. Each operand is unary, so -2 ** 2 is (-2) ** 2
// = 4.
TDB3Value TDB3Expr::PARSEPOWER() {
  TDB3Value left = PARSEUNARY();
  while (FCURRENT->KIND == tkPower) {
    CONSUME();
    const TDB3Value right = PARSEUNARY();
    raise_to(left, right);
  }
  return left;
}

// A sign applies to a primary only, so "- -2" raises in PARSEPRIMARY. Minus converts its operand
// to a number ("abc" becomes 0); plus leaves it as it is, text included.
TDB3Value TDB3Expr::PARSEUNARY() {
  if (FCURRENT->KIND == tkMinus) {
    CONSUME();
    return DB3MAKENUM(-DB3VALUETONUM(PARSEPRIMARY()));
  }
  if (FCURRENT->KIND == tkPlus) {
    CONSUME();
    return PARSEPRIMARY();
  }
  return PARSEPRIMARY();
}

TDB3Value TDB3Expr::PARSEPRIMARY() {
  switch (FCURRENT->KIND) {
    case tkInteger: {
      const int64_t v = FCURRENT->INTVAL;
      CONSUME();
      return DB3MAKENUM(static_cast<double>(v));
    }
    case tkFloat: {
      const double v = FCURRENT->FLOATVAL;
      // Only a literal too large for a double raises here.
      if (!std::isfinite(v)) Numbers::RaiseOverflow();  // a literal past the double range
      CONSUME();
      return DB3MAKENUM(v);
    }
    case tkString: {
      TDB3Value v = DB3MAKESTR(FCURRENT->STRVAL);
      CONSUME();
      return v;
    }
    case tkLogical: {
      const bool b = FCURRENT->BOOLVAL;
      CONSUME();
      return DB3MAKEBOOL(b);
    }
    case tkLParen: {
      auto unnest = nest(depth_);
      CONSUME();
      TDB3Value v = PARSEEXPR();
      EXPECT(tkRParen);
      return v;
    }
    case tkIdent: {
      // A replayed token outlives CONSUME; a freshly lexed one does not.
      const bool stable = FLEXER->tokens_stable();
      std::string own;
      if (!stable) own = FCURRENT->LEXEME;
      const std::string& name = stable ? FCURRENT->LEXEME : own;
      CONSUME();
      if (FCURRENT->KIND == tkArrow) {
        // alias->field: the alias is not looked at; the field comes from FDATASET.
        CONSUME();
        const std::string field = FCURRENT->LEXEME;
        TDB3Value v = GETFIELDVALUE(field);
        CONSUME();
        return v;
      }
      // A function name is upper-cased before lookup, so trim( and TRIM( find the same function.
      // Variable names keep their case and fold in same_name.
      if (FCURRENT->KIND == tkLParen) return PARSEFUNCTIONCALL(Text::UpperCase(name));
      return resolve_name(name, nullptr);
    }
    default:
      unexpected_token();
  }
}

// Looks a name up in this order: memory variable, then the host's variable event, then a field of
// the dataset. A memory variable therefore hides a host variable of the same name. With a hint,
// the memory look-up goes through index_of.
TDB3Value TDB3Expr::resolve_name(const std::string& name, TDB3VarStore::position_hint* hint) {
  if (FVARS != nullptr) {
    if (hint != nullptr) {
      const int32_t at = FVARS->index_of(name, *hint);
      if (at >= 0) return FVARS->value_at(at);
    } else {
      TDB3Value v;
      if (FVARS->GETVAR(name, v)) return v;
    }
  }
  if (FINTERP != nullptr && FINTERP->ONGETHOSTVAR()) {
    TDB3Value host = DB3MAKENIL();
    bool handled = false;
    FINTERP->ONGETHOSTVAR()(name, host, handled);
    if (handled) return host;
  }
  return GETFIELDVALUE(name);
}

TDB3Value TDB3Expr::PARSEFUNCTIONCALL(const std::string& NAME) {
  // The guard counts the whole call, arguments included, as one nesting level.
  auto unnest = nest(depth_);
  EXPECT(tkLParen);
  TDB3ValueList args;
  // "()" gives no arguments; otherwise each argument is a full expression and commas separate
  // them.
  if (FCURRENT->KIND != tkRParen) {
    for (;;) {
      args.push_back(PARSEEXPR());
      if (FCURRENT->KIND != tkComma) break;
      CONSUME();
    }
  }
  EXPECT(tkRParen);
  return CALLBUILTIN(NAME, args);
}

TDB3Value TDB3Expr::CALLBUILTIN(const std::string& NAME, const TDB3ValueList& ARGS) {
  return call_function(NAME, ARGS, builtin_row(NAME), nullptr);
}

TDB3Value TDB3Expr::call_function(const std::string& NAME, const TDB3ValueList& ARGS, int32_t row,
                                  host_func_hint* hint) {
  // The host is asked first whenever asks_host_function agrees. When the host leaves HANDLED
  // false, the built-in of that row runs, so a host function can override a built-in of the same
  // name.
  if (FINTERP != nullptr && FINTERP->asks_host_function(NAME, hint)) {
    TDB3Value result;
    bool handled = false;
    FINTERP->ONHOSTFUNCTION()(NAME, ARGS, result, handled);
    if (handled) return result;
  }
  return call_builtin_row(NAME, ARGS, row);
}

// ---- Prepared expressions ------------------------------------------------------------

TDB3Expr::TDB3Expr(TDB3VarStore* AVARS, TDataSet* ADATASET, TDB3Interpreter* AINTERP)
    : FLEXER(nullptr), FVARS(AVARS), FDATASET(ADATASET), FINTERP(AINTERP) {
  // Builds an evaluator for prepared trees: there is no lexer and no token is read, and the
  // current interpreter is set as the parsing constructor sets it.
  FCURRENTINTERP = AINTERP;
}

// Evaluates from the root node into a fresh value.
TDB3Value TDB3Expr::EVALPREPARED(const TDB3PreparedExpr& P) {
  TDB3Value v;
  eval_into(P, P.root_, v);
  return v;
}

// A constant of the tree and a memory variable are read where they are; the reference
// holds until anything else is evaluated, so the caller uses it at once. Anything else
// is computed into SCRATCH.
const TDB3Value& TDB3Expr::eval_ref(const TDB3PreparedExpr& p, int32_t at, TDB3Value& scratch) {
  using Op = TDB3PreparedExpr::op;
  const TDB3PreparedExpr::node& n = p.nodes_[static_cast<size_t>(at)];
  if (n.kind == Op::constant) return n.value;
  if (n.kind == Op::variable && FVARS != nullptr) {
    const int32_t k = FVARS->index_of(n.name, n.hint);
    if (k >= 0) return FVARS->value_at(k);
  }
  eval_into(p, at, scratch);
  return scratch;
}

// A subtree of numbers alone, computed in doubles: the same operations on the same
// operands in the same order as eval_into, so the same result and the same error. False,
// before anything was done that shows, as soon as an operand is no number at hand (a
// text, a variable that is not a memory variable): eval_into then evaluates it all.
// Leaves are read in place; only inner nodes cost a call.
inline bool TDB3Expr::number_operand(const TDB3PreparedExpr& p, int32_t at, double& out) {
  using Op = TDB3PreparedExpr::op;
  const TDB3PreparedExpr::node& n = p.nodes_[static_cast<size_t>(at)];
  if (n.kind == Op::constant) {
    out = n.value.NUM;
    return n.value.KIND == dvNumeric;
  }
  if (n.kind == Op::variable) {
    if (FVARS == nullptr) return false;
    const int32_t k = FVARS->index_of(n.name, n.hint);
    if (k < 0) return false;
    const TDB3Value& v = FVARS->value_at(k);
    out = v.NUM;
    return v.KIND == dvNumeric;
  }
  return n.numbers_only && eval_number(p, n, out);
}

bool TDB3Expr::eval_number(const TDB3PreparedExpr& p, const TDB3PreparedExpr::node& n,
                           double& out) {
  using Op = TDB3PreparedExpr::op;
  // Takes the first operand, then each following one left to right, so 2 - 3 - 4 is computed as (2
  // - 3) - 4 = -5. A negate node has one child.
  if (!number_operand(p, n.kids[0], out)) return false;
  if (n.kind == Op::negate) {
    out = -out;
    return true;
  }
  const size_t count = n.kids.size();
  for (size_t k = 1; k < count; ++k) {
    double right;
    if (!number_operand(p, n.kids[k], right)) return false;
    // Every step of a power chain uses tkPower; other chains take the operator stored between the
    // two operands.
    out = number_arith(n.kind == Op::power_chain ? tkPower : n.ops[k - 1], out, right);
  }
  return true;
}

bool TDB3Expr::compare_numbers(const TDB3PreparedExpr& p, const TDB3PreparedExpr::node& n,
                               bool& out) {
  double left;
  double right;
  // Only a two-operand relation reaches here. False lets eval_into compare the operands as values.
  if (!number_operand(p, n.kids[0], left) || !number_operand(p, n.kids[1], right)) return false;
  out = number_relation(n.ops[0], left, right);
  return true;
}

// False means the root is not all numbers, or an operand turned out to be something else;
// EVALPREPARED then gives the value.
bool TDB3Expr::eval_prepared_number(const TDB3PreparedExpr& P, double& out) {
  const TDB3PreparedExpr::node& n = P.nodes_[static_cast<size_t>(P.root_)];
  return n.numbers_only && eval_number(P, n, out);
}

bool TDB3Expr::eval_prepared_comparison(const TDB3PreparedExpr& P, bool& out) {
  const TDB3PreparedExpr::node& n = P.nodes_[static_cast<size_t>(P.root_)];
  return n.compares_numbers && compare_numbers(P, n, out);
}

void TDB3Expr::eval_into(const TDB3PreparedExpr& p, int32_t at, TDB3Value& out) {
  using Op = TDB3PreparedExpr::op;
  const TDB3PreparedExpr::node& n = p.nodes_[static_cast<size_t>(at)];
  switch (n.kind) {
    case Op::constant:
      assign_value(out, n.value);
      return;
    // A literal too large for a double raises only when it is evaluated, as PARSEPRIMARY does.
    case Op::overflow_literal:
      Numbers::RaiseOverflow();
    // A memory variable is copied straight from its slot. Otherwise resolve_name repeats the
    // memory look-up and goes on to host variables and fields.
    case Op::variable:
      if (FVARS != nullptr) {
        const int32_t k = FVARS->index_of(n.name, n.hint);
        if (k >= 0) {
          assign_value(out, FVARS->value_at(k));
          return;
        }
      }
      out = resolve_name(n.name, &n.hint);
      return;
    case Op::field:
      out = GETFIELDVALUE(n.name);
      return;
    // The call node's own argument list is reused from one evaluation to the next. When an
    // evaluation of the same node is still under way, a local list serves instead. The guard
    // empties the node's list and frees it on every exit, a throw included.
    case Op::call: {
      TDB3ValueList fresh;
      const bool own = !n.args_busy;
      TDB3ValueList& args = own ? n.args : fresh;
      if (own) n.args_busy = true;
      ScopeGuard::on_exit release([&n, own]() noexcept {
        if (own) {
          n.args.clear();
          n.args_busy = false;
        }
      });
      for (const int32_t kid : n.kids) {
        args.emplace_back();
        eval_into(p, kid, args.back());
      }
      out = call_function(n.name, args, n.builtin, &n.host_hint);
      return;
    }
    case Op::negate: {
      TDB3Value scratch;
      set_number(out, -DB3VALUETONUM(eval_ref(p, n.kids[0], scratch)));
      return;
    }
    case Op::logical_not: {
      TDB3Value scratch;
      set_logical(out, !DB3VALUETOBOOL(eval_ref(p, n.kids[0], scratch)));
      return;
    }
    default:
      break;
  }
  // A chain of numbers, or a comparison of two numbers, is first computed in doubles. When an
  // operand turns out to be no number, the general loop below computes the same chain on values.
  if (n.numbers_only) {
    double number;
    if (eval_number(p, n, number)) {
      set_number(out, number);
      return;
    }
  } else if (n.compares_numbers) {
    bool holds;
    if (compare_numbers(p, n, holds)) {
      set_logical(out, holds);
      return;
    }
  }
  // The general chain evaluates the first operand into OUT and combines each further operand into
  // it, left to right. OR and AND chains also evaluate every operand. The default case is the
  // power chain.
  eval_into(p, n.kids[0], out);
  const size_t count = n.kids.size();
  for (size_t k = 1; k < count; ++k) {
    TDB3Value scratch;
    const TDB3Value& right = eval_ref(p, n.kids[k], scratch);
    switch (n.kind) {
      case Op::or_chain:
        set_logical(out, DB3VALUETOBOOL(out) || DB3VALUETOBOOL(right));
        break;
      case Op::and_chain:
        set_logical(out, DB3VALUETOBOOL(out) && DB3VALUETOBOOL(right));
        break;
      case Op::relational_chain:
        relational(n.ops[k - 1], out, right);
        break;
      case Op::add_sub_chain:
        add_sub(n.ops[k - 1], out, right);
        break;
      case Op::mul_div_chain:
        mul_div(n.ops[k - 1], out, right);
        break;
      default:
        raise_to(out, right);
        break;
    }
  }
}
