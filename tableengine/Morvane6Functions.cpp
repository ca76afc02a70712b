/*
 * Implements the expression engine's built-in functions and its three field variables. Each
 * function object fetches its arguments by index through the caller's FETCHARG, computes into
 * BUFVAR and reports the result kind in EXPRESULT. The helpers below convert, clamp and check
 * those arguments. Source text is often fetched into the caller's scratch slots so its view stays
 * valid while BUFVAR is reused for later arguments and the result. initialize builds both
 * registries once and fills them from the table and field-variable objects; finalize releases
 * them, and lookups need initialize to have run first.
 */
#include "tableengine/Morvane6Functions.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numbers>
#include <utility>

#include "classlib/Numbers.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6Dates.h"
#include "tableengine/Morvane6System.h"

using namespace Morvane6SQL;
using Morvane6Functions::EMPTYDATE;

namespace {

namespace C = Morvane6Constants;

// Skips leading characters that is_blank accepts and returns a view into s, so the result lives
// only as long as s's storage.
std::string_view trim_left(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && is_blank(s[b])) ++b;
  return s.substr(b);
}

// Makes v a text value that holds its own characters, for changing them in place.
std::string& own_text(Variant& v) {
  // A non-text value is turned into text first. The view from text_of may refer to v itself or to
  // scratch, so it is copied out before SetString overwrites v.
  if (!v.IsString()) {
    std::string scratch;
    std::string copy(text_of(v, scratch));
    v.SetString(copy);
  }
  return v.StringRef();
}

// A case mapping of the class library as a table, for the per-character loops.
class iso_table {
 public:
  // Builds all 256 entries at construction; LOWER and UPPER hold their tables as function statics,
  // so the class library mapping runs only at their first use.
  explicit iso_table(char (*mapping)(char)) {
    for (int c = 0; c < 256; ++c) table_[c] = mapping(static_cast<char>(c));
  }
  // Indexing through unsigned char sends bytes above 127 to entries 128 to 255 rather than to a
  // negative index.
  char map(char c) const { return table_[static_cast<unsigned char>(c)]; }

 private:
  char table_[256];
};

// The calendar date of a day number (proleptic Gregorian, days counted from the
// civil epoch); false for day numbers of 0 or less and outside the years 1 to 9999,
// which DTOS writes as blanks.
bool civil_date(int32_t day, int& year, int& month, int& dd) {
  if (day <= 0) return false;
  // Date serial 0 (30 December 1899) is civil day 693594 counted from 1 January of
  // year 1 as day 1; z counts from 1 March of year 0.
  const int64_t serial = static_cast<int64_t>(day) - Morvane6Dates::DBFDATE->JULIANOFFSET();
  // Example: serial 0 gives z = 693899, era 4, doe 109511, yoe 299, doy 304, mp 9, and so 30
  // December 1899.
  const int64_t z64 = serial + 693594 - 1 + 306;
  // Year 9999 ends near day 3.65 million: 32 unsigned bits hold every useful z.
  if (z64 < 0 || z64 > 4000000) return false;
  const uint32_t z = static_cast<uint32_t>(z64);
  const uint32_t era = z / 146097;
  const uint32_t doe = z - era * 146097;
  // yoe is the year within the 400-year era (0 to 399); the three divisions take out the leap days
  // so doe divides into 365-day years.
  const uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March (0 is March, 11 is February), which puts the leap day at the end
  // of the counted year; January and February belong to the next civil year, hence the +1 on the
  // year below.
  const uint32_t mp = (5 * doy + 2) / 153;
  dd = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  // z can still land in year 0 or past 9999, and those are refused here.
  return year >= 1 && year <= 9999;
}

// Writes v as `width` decimal digits, zero-filled, at out.
void put_digits(char* out, int v, int width) {
  // Goes through unsigned so the remainder is never negative; a value with more digits than width
  // keeps only its low width digits.
  unsigned u = static_cast<unsigned>(v);
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + u % 10);
    u /= 10;
  }
}

// A cleared value reads as 0 without going through AsDouble.
double number_of(const Variant& v) { return v.IsClear() ? 0.0 : v.AsDouble(); }

// A required argument of each kind. The text view refers to `into` (or `scratch`)
// and lasts until that variable is evaluated into again.
double number_arg(TzkExpFunction& caller, int index, Variant& into) {
  TzkExpResultType t;
  // The kind FETCHARG reports in t is not examined; only the numeric value of `into` is used.
  caller.FETCHARG(index, into, t, rtFloat);
  return number_of(into);
}

std::string_view text_arg(TzkExpFunction& caller, int index, Variant& into, std::string& scratch) {
  TzkExpResultType t;
  caller.FETCHARG(index, into, t, rtText);
  return text_of(into, scratch);
}

// An optional number: true with its value when the argument is of a numeric kind.
bool optional_number(TzkExpFunction& caller, int index, Variant& into, double& out) {
  TzkExpResultType t;
  caller.FETCHARG(index, into, t, rtAny);
  // A non-numeric kind, rtEmpty for an absent argument included, returns false and leaves out as
  // it was, so callers keep their default.
  if (!is_numeric_kind(t)) return false;
  out = number_of(into);
  return true;
}

// A count or position truncated toward zero, held to a range where arithmetic on it
// cannot overflow; a count beyond any text's length means "all" either way.
int64_t truncated_count(double v) {
  // 2^62 leaves room to add or subtract any text length without leaving int64_t. Example: 1e30
  // gives 2^62 and -3.9 gives -3.
  constexpr double kLimit = 4611686018427387904.0;  // 2^62
  if (v >= kLimit) return static_cast<int64_t>(kLimit);
  if (v <= -kLimit) return -static_cast<int64_t>(kLimit);
  return static_cast<int64_t>(std::trunc(v));
}

// A date argument's day number: truncated; the empty date and anything else outside
// 32 bits count as day 0.
int32_t day_of(double v) {
  // Written as a negated range test so NaN, which fails every comparison, also gives day 0.
  // Example: 2451545.7 gives 2451545 and 3e9 gives 0.
  if (!(v > -2147483649.0 && v < 2147483648.0)) return 0;
  return static_cast<int32_t>(std::trunc(v));
}

[[noreturn]] void raise_range(const std::string& name, const char* rule) {
  throw EMorvaneExpression(C::ZKERRARGRANGE, name, rule);
}

void check_length(int64_t n, const std::string& name) {
  // Only the upper bound, kMaxResultLength, is tested; negative counts pass and each caller treats
  // them as empty text.
  if (n > Morvane6Functions::kMaxResultLength) raise_range(name, "0 to 65535");
}

int32_t int32_checked(double v) { return Numbers::ToInt32Checked(v); }

double from_long(long double v) { return Numbers::Check(static_cast<double>(v)); }

constexpr double kPi = std::numbers::pi;

}  // namespace

namespace Morvane6Functions {

// The text of x with d decimals from the class library; STR and STRZERO build their results on it.
std::string fixed_text(double x, int d) { return Numbers::FixedText(x, d); }

}  // namespace Morvane6Functions

namespace {

// STR's text: the arguments read, formatted, right-aligned.
std::string str_text(TzkExpFunction& caller, Variant& buf, const std::string& name) {
  // 1.
  const double x = number_arg(caller, 0, buf);
  // 2-3.
  int64_t w = 0;
  int64_t d = 0;
  double v = 0;
  // buf is reused for every argument, so each value is copied into a double before the next fetch.
  // A given width and decimal count are clamped to plus or minus 1e15 before RoundHalfEven so the
  // rounded value fits int64_t.
  if (optional_number(caller, 1, buf, v)) {
    w = Numbers::RoundHalfEven(std::max(std::min(v, 1e15), -1e15));
    if (optional_number(caller, 2, buf, v))
      d = Numbers::RoundHalfEven(std::max(std::min(v, 1e15), -1e15));
  } else {
    w = Morvane6Functions::DEFSTRLEN;
    // Without a width the decimal count stays 0 and the width is DEFSTRLEN, unless a user link
    // supplies DEFAULTSTRSIZE; a negative size there means the length FETCHARGLEN reports for the
    // first argument.
    if (TzkExpUserLink* link = caller.FETCHUSER()) {
      w = link->DEFAULTSTRSIZE();
      if (w < 0) w = caller.FETCHARGLEN(0);
    }
  }
  check_length(w, name);
  if (w <= 0) return {};
  // A negative decimal count means none.
  if (d < 0) d = 0;
  // 4-5. More decimals than the width can never fit.
  if (d >= w) return std::string(static_cast<size_t>(w), '*');
  // Example: x = 3.14159, w = 6, d = 2 gives the 4-character text 3.14 with 2 leading blanks; with
  // w = 3 the text is too long and the result is three asterisks.
  std::string text = Morvane6Functions::fixed_text(x, static_cast<int>(d));
  if (static_cast<int64_t>(text.size()) > w) return std::string(static_cast<size_t>(w), '*');
  text.insert(0, static_cast<size_t>(w) - text.size(), ' ');
  return text;
}

// AT's search: the place of the n-th occurrence (overlaps allowed), or of the last
// one found when there are fewer; 0 for none.
int32_t at_position(std::string_view needle, std::string_view text, int64_t n) {
  // Each search restarts one past the previous match, so overlapping matches count. Example:
  // needle aa in aaaa gives 2 for n = 2 and 3 (the last match) for n = 5. An empty needle or n of
  // 0 or less gives 0.
  int64_t position = 0;
  size_t from = 0;
  while (n > 0 && !needle.empty()) {
    size_t p = text.find(needle, from);
    if (p == std::string_view::npos) break;
    position = static_cast<int64_t>(p) + 1;
    from = p + 1;
    --n;
  }
  return static_cast<int32_t>(position);
}

void at_common(TzkExpFunction& caller, Variant& buf, TzkExpResultType& result, bool fold) {
  std::string s1, s2;
  // Needle and text sit in scratch slots 0 and 1 so their views stay valid while buf holds the
  // count and then the result.
  std::string_view needle = text_arg(caller, 0, caller.scratch(0), s1);
  std::string_view text = text_arg(caller, 1, caller.scratch(1), s2);
  int64_t n = 1;
  double v = 0;
  if (optional_number(caller, 2, buf, v)) n = truncated_count(v);
  // ATC searches upper-cased copies of both texts made by the class library; AT searches them as
  // they are.
  if (fold) {
    std::string a = Text::UpperCase(needle);
    std::string b = Text::UpperCase(text);
    buf.SetInteger(at_position(a, b, n));
  } else {
    buf.SetInteger(at_position(needle, text, n));
  }
  result = rtFloat;
}

void max_min(TzkExpFunction& caller, Variant& buf, TzkExpResultType& result, bool want_max) {
  const char* name = want_max ? "Max()" : "Min()";
  // best and next point at two scratch slots that trade places when next wins, so no value is
  // copied until the end; ties keep the earlier argument because only a strict win swaps.
  Variant* best = &caller.scratch(0);
  Variant* next = &caller.scratch(1);
  TzkExpResultType t;
  caller.FETCHARG(0, *best, t, rtAny);
  // At least one argument is required; every later one must report the same kind as the first, and
  // the first rtEmpty ends the list.
  if (t == rtEmpty) throw EMorvaneExpression(C::ZKERRARGEMPTY, name);
  for (int32_t i = 1;; ++i) {
    TzkExpResultType ti;
    caller.FETCHARG(i, *next, ti, rtAny);
    if (ti == rtEmpty) break;
    if (ti != t) throw EMorvaneExpression(C::ZKERRARGNOTSAME, name);
    const int c = next->Compare(*best);
    if (want_max ? c > 0 : c < 0) std::swap(best, next);
  }
  buf = *best;
  result = t;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Registration

namespace Morvane6Functions {

namespace {
template <typename T>
std::unique_ptr<TzkUserDefFunction> make() {
  return std::make_unique<T>();
}
}  // namespace

// Each entry pairs a name with a factory. initialize hands only the made object to the registry,
// not the entry's name, and registers them in this order.
const function_entry FUNCTIONTABLE[kFunctionCount] = {
    {"ABS", make<TzkUDFAbsolute>},    {"ALLTRIM", make<TzkUDFAllTrim>},
    {"ACOS", make<TzkUDFArcCos>},     {"ASIN", make<TzkUDFArcSin>},
    {"ATAN", make<TzkUDFArcTan>},     {"ATN2", make<TzkUDFArcTan2>},
    {"ASC", make<TzkUDFAsc>},         {"AT", make<TzkUDFAt>},
    {"ATC", make<TzkUDFAtC>},         {"BETWEEN", make<TzkUDFBetween>},
    {"CEILING", make<TzkUDFCeiling>}, {"CHR", make<TzkUDFChr>},
    {"COS", make<TzkUDFCosine>},      {"CTOD", make<TzkUDFCTOD>},
    {"DATE", make<TzkUDFDate>},       {"DESCEND", make<TzkUDFDescend>},
    {"DOW", make<TzkUDFDOW>},         {"DTOC", make<TzkUDFDTOC>},
    {"DTOR", make<TzkUDFDegToRad>},   {"DTOS", make<TzkUDFDTOS>},
    {"EMPTY", make<TzkUDFEmpty>},     {"FLOOR", make<TzkUDFFloor>},
    {"IIF", make<TzkUDFIIF>},         {"INLIST", make<TzkUDFInlist>},
    {"INT", make<TzkUDFInt>},         {"LEFT", make<TzkUDFLeft>},
    {"LEN", make<TzkUDFLen>},         {"LOG", make<TzkUDFLog>},
    {"LOG10", make<TzkUDFLog10>},     {"LOWER", make<TzkUDFLower>},
    {"LTRIM", make<TzkUDFLTrim>},     {"MAX", make<TzkUDFMax>},
    {"MIN", make<TzkUDFMin>},         {"MOD", make<TzkUDFMod>},
    {"PADC", make<TzkUDFPadC>},       {"PADL", make<TzkUDFPadL>},
    {"PADR", make<TzkUDFPadR>},       {"PI", make<TzkUDFPi>},
    {"PROPER", make<TzkUDFProper>},   {"RIGHT", make<TzkUDFRight>},
    {"RTRIM", make<TzkUDFRTrim>},     {"RTOD", make<TzkUDFRadToDeg>},
    {"ROUND", make<TzkUDFRound>},     {"SIN", make<TzkUDFSin>},
    {"SOUNDEX", make<TzkUDFSoundex>}, {"SPACE", make<TzkUDFSpace>},
    {"STR", make<TzkUDFStr>},         {"STRTRAN", make<TzkUDFStrTran>},
    {"STRZERO", make<TzkUDFStrZero>}, {"SUBSTR", make<TzkUDFSubStr>},
    {"TAN", make<TzkUDFTan>},         {"TRIM", make<TzkUDFTrim>},
    {"UPPER", make<TzkUDFUpper>},     {"VAL", make<TzkUDFVal>},
};

void initialize() {
  // A second call does nothing while the function registry exists; after finalize resets both
  // pointers, initialize builds them again.
  if (ZKFUNCTIONREGISTRY) return;
  // 1.
  ZKVARIABLEREGISTRY = std::make_unique<TzkFieldVarReg>();
  ZKFUNCTIONREGISTRY = std::make_unique<TzkFunctionReg>();
  // 2.
  ZKVARIABLEREGISTRY->REGISTERFIELDVAR(std::make_unique<TzkSDVTrue>());
  ZKVARIABLEREGISTRY->REGISTERFIELDVAR(std::make_unique<TzkSDVFalse>());
  ZKVARIABLEREGISTRY->REGISTERFIELDVAR(std::make_unique<TzkSDVPi>());
  // 3.
  for (const function_entry& e : FUNCTIONTABLE) ZKFUNCTIONREGISTRY->REGISTERFUNCTION(e.make());
  // 4. Nothing here draws random numbers; the seed is for whoever does.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
}

void finalize() {
  // Releases the function registry before the variable registry, the reverse of the order
  // initialize creates them.
  ZKFUNCTIONREGISTRY.reset();
  ZKVARIABLEREGISTRY.reset();
}

}  // namespace Morvane6Functions

// ---------------------------------------------------------------------------------
// Field variables

void TzkSDVTrue::FIELDVARRESULT(Variant& BUFVAR, TzkExpResultType& EXPRESULT) {
  BUFVAR.SetBoolean(true);
  EXPRESULT = rtBoolean;
}

void TzkSDVFalse::FIELDVARRESULT(Variant& BUFVAR, TzkExpResultType& EXPRESULT) {
  BUFVAR.SetBoolean(false);
  EXPRESULT = rtBoolean;
}

void TzkSDVPi::FIELDVARRESULT(Variant& BUFVAR, TzkExpResultType& EXPRESULT) {
  // The field variable gives the same double as the PI() function.
  BUFVAR.SetDouble(kPi);
  EXPRESULT = rtFloat;
}

// ---------------------------------------------------------------------------------
// Functions, in the order of registration

std::string TzkUDFAbsolute::FUNCTIONNAME() const { return "ABS"; }
void TzkUDFAbsolute::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                    TzkExpResultType& EXPRESULT) {
  // The argument is fetched into BUFVAR and then overwritten by the result; every one-number
  // function here follows this pattern.
  BUFVAR.SetDouble(std::fabs(number_arg(CALLER, 0, BUFVAR)));
  EXPRESULT = rtFloat;
}

std::string TzkUDFAllTrim::FUNCTIONNAME() const { return "ALLTRIM"; }
void TzkUDFAllTrim::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                   TzkExpResultType& EXPRESULT) {
  std::string scratch;
  text_arg(CALLER, 0, BUFVAR, scratch);
  std::string& s = own_text(BUFVAR);
  std::string_view t = trim_left(trim_right(s));
  // t is a view into s, so its offset from s's start is the count b of leading blanks. The text is
  // cut at the end first, then b characters go from the front. Example: two blanks, ab, one blank
  // gives b = 2, resize to 4, erase 2, leaving ab.
  const size_t b = static_cast<size_t>(t.data() - s.data());
  s.resize(b + t.size());
  s.erase(0, b);
  EXPRESULT = rtText;
}

std::string TzkUDFArcCos::FUNCTIONNAME() const { return "ACOS"; }
void TzkUDFArcCos::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                  TzkExpResultType& EXPRESULT) {
  const double x = number_arg(CALLER, 0, BUFVAR);
  // Values outside -1 to +1 raise the range error before acos is called; the result is computed in
  // long double and narrowed by from_long.
  if (std::fabs(x) > 1) raise_range(FUNCTIONNAME(), "-1 to +1");
  BUFVAR.SetDouble(from_long(std::acos(static_cast<long double>(x))));
  EXPRESULT = rtFloat;
}

std::string TzkUDFArcSin::FUNCTIONNAME() const { return "ASIN"; }
void TzkUDFArcSin::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                  TzkExpResultType& EXPRESULT) {
  const double x = number_arg(CALLER, 0, BUFVAR);
  if (std::fabs(x) > 1) raise_range(FUNCTIONNAME(), "-1 to +1");
  BUFVAR.SetDouble(from_long(std::asin(static_cast<long double>(x))));
  EXPRESULT = rtFloat;
}

std::string TzkUDFArcTan::FUNCTIONNAME() const { return "ATAN"; }
void TzkUDFArcTan::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                  TzkExpResultType& EXPRESULT) {
  BUFVAR.SetDouble(from_long(std::atan(static_cast<long double>(number_arg(CALLER, 0, BUFVAR)))));
  EXPRESULT = rtFloat;
}

std::string TzkUDFArcTan2::FUNCTIONNAME() const { return "ATN2"; }
void TzkUDFArcTan2::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                   TzkExpResultType& EXPRESULT) {
  const double y = number_arg(CALLER, 0, BUFVAR);
  // y is read into a double before x is fetched into the same BUFVAR; the order matches atan2's y,
  // x.
  const double x = number_arg(CALLER, 1, BUFVAR);
  BUFVAR.SetDouble(from_long(std::atan2(static_cast<long double>(y), static_cast<long double>(x))));
  EXPRESULT = rtFloat;
}

std::string TzkUDFAsc::FUNCTIONNAME() const { return "ASC"; }
void TzkUDFAsc::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                               TzkExpResultType& EXPRESULT) {
  std::string scratch;
  std::string_view s = text_arg(CALLER, 0, BUFVAR, scratch);
  // The first byte taken as unsigned, 0 to 255; empty text gives 0. It is stored with SetByte
  // while the reported kind is rtFloat.
  const uint8_t code = s.empty() ? 0 : static_cast<uint8_t>(s[0]);
  BUFVAR.SetByte(code);
  EXPRESULT = rtFloat;
}

std::string TzkUDFAt::FUNCTIONNAME() const { return "AT"; }
void TzkUDFAt::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                              TzkExpResultType& EXPRESULT) {
  at_common(CALLER, BUFVAR, EXPRESULT, false);
}

std::string TzkUDFAtC::FUNCTIONNAME() const { return "ATC"; }
void TzkUDFAtC::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                               TzkExpResultType& EXPRESULT) {
  at_common(CALLER, BUFVAR, EXPRESULT, true);
}

std::string TzkUDFBetween::FUNCTIONNAME() const { return "BETWEEN"; }
void TzkUDFBetween::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                   TzkExpResultType& EXPRESULT) {
  Variant& x = CALLER.scratch(0);
  Variant& low = CALLER.scratch(1);
  Variant& high = CALLER.scratch(2);
  TzkExpResultType t, tl, th;
  CALLER.FETCHARG(0, x, t, rtAny);
  // low and high are fetched asking for the kind the first argument reported; their own reported
  // kinds are not checked, and both bounds are inclusive.
  CALLER.FETCHARG(1, low, tl, t);
  CALLER.FETCHARG(2, high, th, t);
  BUFVAR.SetBoolean(x.Compare(low) >= 0 && x.Compare(high) <= 0);
  EXPRESULT = rtBoolean;
}

std::string TzkUDFCeiling::FUNCTIONNAME() const { return "CEILING"; }
void TzkUDFCeiling::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                   TzkExpResultType& EXPRESULT) {
  BUFVAR.SetDouble(int32_checked(std::ceil(number_arg(CALLER, 0, BUFVAR))));
  EXPRESULT = rtFloat;
}

std::string TzkUDFChr::FUNCTIONNAME() const { return "CHR"; }
void TzkUDFChr::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                               TzkExpResultType& EXPRESULT) {
  const double x = number_arg(CALLER, 0, BUFVAR);
  // The first test turns away NaN and values far outside a byte before rounding; RoundHalfEven
  // still takes 255.5 to 256, which the second test refuses, while -0.5 becomes 0.
  if (!(x > -1.0 && x < 256.0)) throw EMorvaneExpression(C::ZKERRARGINVALID, "Byte");
  const int64_t code = Numbers::RoundHalfEven(x);
  if (code < 0 || code > 255) throw EMorvaneExpression(C::ZKERRARGINVALID, "Byte");
  BUFVAR.NewString().push_back(static_cast<char>(code));
  EXPRESULT = rtText;
}

std::string TzkUDFCosine::FUNCTIONNAME() const { return "COS"; }
void TzkUDFCosine::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                  TzkExpResultType& EXPRESULT) {
  BUFVAR.SetDouble(from_long(std::cos(static_cast<long double>(number_arg(CALLER, 0, BUFVAR)))));
  EXPRESULT = rtFloat;
}

std::string TzkUDFCTOD::FUNCTIONNAME() const { return "CTOD"; }
void TzkUDFCTOD::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                TzkExpResultType& EXPRESULT) {
  std::string scratch;
  std::string_view s = text_arg(CALLER, 0, BUFVAR, scratch);
  // Empty text gives EMPTYDATE without calling the date object's parser.
  const double day = s.empty() ? EMPTYDATE : Morvane6Dates::DBFDATE->CTOD(s);
  BUFVAR.SetDouble(day);
  EXPRESULT = rtDate;
}

std::string TzkUDFDate::FUNCTIONNAME() const { return "DATE"; }
void TzkUDFDate::FUNCTIONRESULT(TzkExpFunction& /*CALLER*/, Variant& BUFVAR,
                                TzkExpResultType& EXPRESULT) {
  BUFVAR.SetInteger(Morvane6Dates::DBFDATE->DATE());
  EXPRESULT = rtDate;
}

std::string TzkUDFDescend::FUNCTIONNAME() const { return "DESCEND"; }
void TzkUDFDescend::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                   TzkExpResultType& EXPRESULT) {
  // The argument's own kind becomes the result kind. Dates are subtracted from DATEDESCENDMAX,
  // leaving the empty date as it is; numbers are negated, with 0 kept as +0; each text byte b
  // becomes (256 - b) mod 256, so 0 stays 0 and 1 becomes 255; booleans flip; any other kind gives
  // false.
  CALLER.FETCHARG(0, BUFVAR, EXPRESULT, rtAny);
  switch (EXPRESULT) {
    case rtDate:
    case rtDateTime: {
      const double d = number_of(BUFVAR);
      if (d != EMPTYDATE) BUFVAR.SetDouble(Numbers::Sub(Morvane6Functions::DATEDESCENDMAX, d));
      break;
    }
    case rtFloat:
    case rtInteger: {
      const double v = number_of(BUFVAR);
      BUFVAR.SetDouble(v == 0 ? 0.0 : -v);
      break;
    }
    case rtText: {
      for (char& c : own_text(BUFVAR))
        c = static_cast<char>((256 - static_cast<unsigned char>(c)) % 256);
      break;
    }
    case rtBoolean:
      BUFVAR.SetBoolean(!BUFVAR.AsBoolean());
      break;
    default:
      BUFVAR.SetBoolean(false);
      break;
  }
}

std::string TzkUDFDOW::FUNCTIONNAME() const { return "DOW"; }
void TzkUDFDOW::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                               TzkExpResultType& EXPRESULT) {
  TzkExpResultType t;
  CALLER.FETCHARG(0, BUFVAR, t, rtDate);
  // day_of turns the fetched date into a day number before the date object works out the weekday.
  BUFVAR.SetDouble(Morvane6Dates::DBFDATE->DOW(day_of(number_of(BUFVAR))));
  EXPRESULT = rtFloat;
}

std::string TzkUDFDTOC::FUNCTIONNAME() const { return "DTOC"; }
void TzkUDFDTOC::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                TzkExpResultType& EXPRESULT) {
  TzkExpResultType t;
  CALLER.FETCHARG(0, BUFVAR, t, rtDate);
  const int32_t day = day_of(number_of(BUFVAR));
  double form = 0;
  // The day is read from BUFVAR before the optional fetch reuses it. The format argument is
  // rounded half to even, so only values that round to 1 pick the DTOS form: 1.4 does, 0.5 and 1.5
  // do not.
  const bool sortable =
      optional_number(CALLER, 1, BUFVAR, form) && Numbers::RoundHalfEven(form) == 1;
  BUFVAR.SetString(sortable ? Morvane6Dates::DBFDATE->DTOS(day)
                            : Morvane6Dates::DBFDATE->DTOC(day));
  EXPRESULT = rtText;
}

std::string TzkUDFDegToRad::FUNCTIONNAME() const { return "DTOR"; }
void TzkUDFDegToRad::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                    TzkExpResultType& EXPRESULT) {
  // Multiplies by pi / 180 through Numbers::Mul; RTOD does the reverse with 180 / pi.
  BUFVAR.SetDouble(Numbers::Mul(number_arg(CALLER, 0, BUFVAR), kPi / 180.0));
  EXPRESULT = rtFloat;
}

std::string TzkUDFDTOS::FUNCTIONNAME() const { return "DTOS"; }
void TzkUDFDTOS::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                TzkExpResultType& EXPRESULT) {
  TzkExpResultType t;
  CALLER.FETCHARG(0, BUFVAR, t, rtDate);
  // Keys call DTOS once per record: the digits are written straight into the result
  // rather than through the date object's formatter (the text is the same).
  int year = 0, month = 0, dd = 0;
  // Day 0 and below, and dates outside years 1 to 9999, give eight blanks. Example: year 987,
  // month 7, day 4 is written 09870704, zero-filled in each part.
  const bool dated = civil_date(day_of(number_of(BUFVAR)), year, month, dd);
  std::string& s = BUFVAR.NewString();
  if (dated) {
    s.resize(8);
    put_digits(s.data(), year, 4);
    put_digits(s.data() + 4, month, 2);
    put_digits(s.data() + 6, dd, 2);
  } else {
    s.assign(8, ' ');
  }
  EXPRESULT = rtText;
}

std::string TzkUDFEmpty::FUNCTIONNAME() const { return "EMPTY"; }
void TzkUDFEmpty::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                 TzkExpResultType& EXPRESULT) {
  TzkExpResultType t;
  CALLER.FETCHARG(0, BUFVAR, t, rtAny);
  bool empty = false;
  // A date is empty when it equals EMPTYDATE or is 0; text when it holds only spaces, other blanks
  // counting as content; numbers when 0; booleans when false. Every other kind, rtEmpty included,
  // reports not empty.
  switch (t) {
    case rtDate:
    case rtDateTime: {
      const double d = number_of(BUFVAR);
      empty = d == EMPTYDATE || d == 0;
      break;
    }
    case rtFloat:
    case rtInteger:
      empty = number_of(BUFVAR) == 0;
      break;
    case rtText: {
      std::string scratch;
      empty = text_of(BUFVAR, scratch).find_first_not_of(' ') == std::string_view::npos;
      break;
    }
    case rtBoolean:
      empty = !BUFVAR.AsBoolean();
      break;
    default:
      break;
  }
  BUFVAR.SetBoolean(empty);
  EXPRESULT = rtBoolean;
}

std::string TzkUDFFloor::FUNCTIONNAME() const { return "FLOOR"; }
void TzkUDFFloor::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                 TzkExpResultType& EXPRESULT) {
  BUFVAR.SetDouble(int32_checked(std::floor(number_arg(CALLER, 0, BUFVAR))));
  EXPRESULT = rtFloat;
}

std::string TzkUDFIIF::FUNCTIONNAME() const { return "IIF"; }
void TzkUDFIIF::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                               TzkExpResultType& EXPRESULT) {
  // 1-2.
  EXPRESULT = rtEmpty;
  TzkExpResultType t;
  CALLER.FETCHARG(0, BUFVAR, t, rtBoolean);
  // 3. Only the chosen branch is evaluated.
  CALLER.FETCHARG(BUFVAR.AsBoolean() ? 1 : 2, BUFVAR, EXPRESULT, rtAny);
  // A branch that reports rtEmpty, such as an absent third argument, leaves a null value instead
  // of the condition's boolean.
  if (EXPRESULT == rtEmpty) BUFVAR.SetNull();
}

std::string TzkUDFInlist::FUNCTIONNAME() const { return "INLIST"; }
void TzkUDFInlist::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                  TzkExpResultType& EXPRESULT) {
  EXPRESULT = rtBoolean;
  Variant& x = CALLER.scratch(0);
  Variant& item = CALLER.scratch(1);
  TzkExpResultType t;
  CALLER.FETCHARG(0, x, t, rtAny);
  if (t == rtEmpty) {
    BUFVAR.SetBoolean(false);
    return;
  }
  // A text first argument is trimmed on the right once, in its own scratch copy, before any
  // comparison; the items are compared as fetched.
  if (t == rtText) {
    std::string& s = own_text(x);
    s.resize(trim_right(s).size());
  }
  for (int32_t i = 1;; ++i) {
    TzkExpResultType ti;
    CALLER.FETCHARG(i, item, ti, rtAny);
    if (ti == rtEmpty) break;
    // Items are compared with Variant::Equals, and the first match returns at once, so later items
    // are never fetched or evaluated.
    if (x.Equals(item)) {
      BUFVAR.SetBoolean(true);
      return;
    }
  }
  BUFVAR.SetBoolean(false);
}

std::string TzkUDFInt::FUNCTIONNAME() const { return "INT"; }
void TzkUDFInt::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                               TzkExpResultType& EXPRESULT) {
  // Truncates toward zero: -2.7 gives -2 and 2.7 gives 2.
  BUFVAR.SetDouble(std::trunc(number_arg(CALLER, 0, BUFVAR)));
  EXPRESULT = rtFloat;
}

std::string TzkUDFLeft::FUNCTIONNAME() const { return "LEFT"; }
void TzkUDFLeft::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                TzkExpResultType& EXPRESULT) {
  std::string scratch;
  Variant& src = CALLER.scratch(0);
  std::string_view s = text_arg(CALLER, 0, src, scratch);
  const double x = number_arg(CALLER, 1, BUFVAR);
  // Counts up to 0.01 give empty text; a count longer than the text pads it with blanks. Example:
  // LEFT of ab with 4 gives ab and two blanks.
  const int64_t count = x <= 0.01 ? 0 : truncated_count(x);
  check_length(count, FUNCTIONNAME());
  std::string& out = BUFVAR.NewString();
  out.append(s.substr(0, static_cast<size_t>(count)));
  out.resize(static_cast<size_t>(count), ' ');
  EXPRESULT = rtText;
}

std::string TzkUDFLen::FUNCTIONNAME() const { return "LEN"; }
void TzkUDFLen::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                               TzkExpResultType& EXPRESULT) {
  std::string scratch;
  // The byte length of the argument's text form, trailing blanks included.
  const size_t n = text_arg(CALLER, 0, BUFVAR, scratch).size();
  BUFVAR.SetInteger(static_cast<int32_t>(n));
  EXPRESULT = rtFloat;
}

std::string TzkUDFLog::FUNCTIONNAME() const { return "LOG"; }
void TzkUDFLog::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                               TzkExpResultType& EXPRESULT) {
  const double x = number_arg(CALLER, 0, BUFVAR);
  // Zero and negative values raise the range error with the rule text > 0; LOG10 keeps the same
  // rule.
  if (x <= 0) raise_range(FUNCTIONNAME(), "> 0");
  BUFVAR.SetDouble(from_long(std::log(static_cast<long double>(x))));
  EXPRESULT = rtFloat;
}

std::string TzkUDFLog10::FUNCTIONNAME() const { return "LOG10"; }
void TzkUDFLog10::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                 TzkExpResultType& EXPRESULT) {
  const double x = number_arg(CALLER, 0, BUFVAR);
  if (x <= 0) raise_range(FUNCTIONNAME(), "> 0");
  BUFVAR.SetDouble(from_long(std::log10(static_cast<long double>(x))));
  EXPRESULT = rtFloat;
}

std::string TzkUDFLower::FUNCTIONNAME() const { return "LOWER"; }
void TzkUDFLower::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                 TzkExpResultType& EXPRESULT) {
  std::string scratch;
  text_arg(CALLER, 0, BUFVAR, scratch);
  // Maps each byte in place through the class library's IsoLoChar table; the length never changes.
  static const iso_table lower(Text::IsoLoChar);
  for (char& c : own_text(BUFVAR)) c = lower.map(c);
  EXPRESULT = rtText;
}

std::string TzkUDFLTrim::FUNCTIONNAME() const { return "LTRIM"; }
void TzkUDFLTrim::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                 TzkExpResultType& EXPRESULT) {
  std::string scratch;
  text_arg(CALLER, 0, BUFVAR, scratch);
  std::string& s = own_text(BUFVAR);
  // The difference between the lengths before and after trim_left is the number of leading blanks
  // to erase.
  s.erase(0, s.size() - trim_left(s).size());
  EXPRESULT = rtText;
}

std::string TzkUDFMax::FUNCTIONNAME() const { return "MAX"; }
void TzkUDFMax::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                               TzkExpResultType& EXPRESULT) {
  max_min(CALLER, BUFVAR, EXPRESULT, true);
}

std::string TzkUDFMin::FUNCTIONNAME() const { return "MIN"; }
void TzkUDFMin::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                               TzkExpResultType& EXPRESULT) {
  max_min(CALLER, BUFVAR, EXPRESULT, false);
}

std::string TzkUDFMod::FUNCTIONNAME() const { return "MOD"; }
void TzkUDFMod::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                               TzkExpResultType& EXPRESULT) {
  // Both arguments go through the 32-bit check. b = -1 is answered with 0 directly because any a %
  // -1 is 0, and the smallest int32_t % -1 would overflow.
  const int32_t a = int32_checked(number_arg(CALLER, 0, BUFVAR));
  const int32_t b = int32_checked(number_arg(CALLER, 1, BUFVAR));
  if (b == 0) throw EDivByZero("Division by zero");
  // The remainder of the truncating division: the sign is that of a.
  BUFVAR.SetDouble(b == -1 ? 0.0 : static_cast<double>(a % b));
  EXPRESULT = rtFloat;
}

// PADC, PADL, PADR.
std::string TzkUDFPadMain::FUNCTIONNAME() const { return {}; }
void TzkUDFPadMain::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                   TzkExpResultType& EXPRESULT) {
  // 1.
  Variant& src = CALLER.scratch(0);
  TzkExpResultType t;
  CALLER.FETCHARG(0, src, t, rtAny);
  if (t == rtEmpty) throw EMorvaneExpression(C::ZKERRARGVALUENEEDED, "Value", 1, "Pad");
  // 2.
  std::string conv;
  // The source's text form loses its trailing blanks before its length is compared with the width.
  const std::string_view SRCTEXT = trim_right(text_of(src, conv));
  // 3.
  const double width = number_arg(CALLER, 1, BUFVAR);
  // Widths from 65535.5 up raise the range error; lower ones are clamped to -1 before rounding, so
  // a negative width keeps the whole text.
  if (width >= Morvane6Functions::kMaxResultLength + 0.5) raise_range(FUNCTIONNAME(), "0 to 65535");
  const int64_t PADSIZE = Numbers::RoundHalfEven(std::max(width, -1.0));
  const int64_t srclen = static_cast<int64_t>(SRCTEXT.size());
  // 5.
  if (srclen >= PADSIZE) {
    BUFVAR.SetString(SRCTEXT);
    EXPRESULT = rtText;
    return;
  }
  // 4.
  Variant& fillv = CALLER.scratch(1);
  // The fill is fetched only when padding is needed; a number or any other non-text kind is
  // refused, as is empty text.
  CALLER.FETCHARG(2, fillv, t, rtAny);
  std::string fconv;
  std::string_view PADCHARS = " ";
  if (t != rtEmpty) {
    PADCHARS = text_of(fillv, fconv);
    if (t != rtText || PADCHARS.empty()) throw EMorvaneExpression(C::ZKERRARGINVALID, "Char");
  }
  // 6. The fill pattern runs on from the left edge; the source goes in after k of it.
  const size_t size = static_cast<size_t>(PADSIZE);
  // Example: PADC of ab to 7 with fill xy gives k = (7 - 2) / 2 = 2, so xy, then ab, then pattern
  // positions 2 to 4 give xyx: xyabxyx.
  const size_t k =
      static_cast<size_t>(lead(static_cast<int32_t>(PADSIZE), static_cast<int32_t>(srclen)));
  std::string& FILLTEXT = BUFVAR.NewString();
  FILLTEXT.reserve(size);
  for (size_t i = 0; i < k; ++i) FILLTEXT += PADCHARS[i % PADCHARS.size()];
  FILLTEXT.append(SRCTEXT);
  for (size_t i = k; FILLTEXT.size() < size; ++i) FILLTEXT += PADCHARS[i % PADCHARS.size()];
  EXPRESULT = rtText;
}

std::string TzkUDFPadC::FUNCTIONNAME() const { return "PADC"; }
// Integer division gives the odd extra cell to the right: 5 cells of fill put 2 on the left and 3
// on the right.
int32_t TzkUDFPadC::lead(int32_t PADSIZE, int32_t SRCLEN) const { return (PADSIZE - SRCLEN) / 2; }

std::string TzkUDFPadL::FUNCTIONNAME() const { return "PADL"; }
int32_t TzkUDFPadL::lead(int32_t PADSIZE, int32_t SRCLEN) const { return PADSIZE - SRCLEN; }

std::string TzkUDFPadR::FUNCTIONNAME() const { return "PADR"; }
int32_t TzkUDFPadR::lead(int32_t /*PADSIZE*/, int32_t /*SRCLEN*/) const { return 0; }

std::string TzkUDFPi::FUNCTIONNAME() const { return "PI"; }
void TzkUDFPi::FUNCTIONRESULT(TzkExpFunction& /*CALLER*/, Variant& BUFVAR,
                              TzkExpResultType& EXPRESULT) {
  BUFVAR.SetDouble(kPi);
  EXPRESULT = rtFloat;
}

std::string TzkUDFProper::FUNCTIONNAME() const { return "PROPER"; }
void TzkUDFProper::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                  TzkExpResultType& EXPRESULT) {
  std::string scratch;
  text_arg(CALLER, 0, BUFVAR, scratch);
  // A letter after a blank, code 0, code 127 or ASCII punctuation other than the
  // apostrophe and the grave accent starts a word.
  auto separates = [](unsigned char c) {
    return c == 0 || (c >= 32 && c <= 38) || (c >= 40 && c <= 47) || (c >= 58 && c <= 64) ||
           (c >= 91 && c <= 95) || (c >= 123 && c <= 127);
  };
  // previous starts at 0, which separates, so the first character is upper-cased; it then holds
  // each character after mapping. Example: o'neil-smith becomes O'neil-Smith.
  unsigned char previous = 0;
  for (char& c : own_text(BUFVAR)) {
    c = separates(previous) ? Text::IsoUpChar(c) : Text::IsoLoChar(c);
    previous = static_cast<unsigned char>(c);
  }
  EXPRESULT = rtText;
}

std::string TzkUDFRight::FUNCTIONNAME() const { return "RIGHT"; }
void TzkUDFRight::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                 TzkExpResultType& EXPRESULT) {
  std::string scratch;
  Variant& src = CALLER.scratch(0);
  std::string_view s = text_arg(CALLER, 0, src, scratch);
  // Example: RIGHT of abcde with 2 gives de; the length or more gives the whole text, and 0 or
  // less gives empty text.
  const int64_t count = truncated_count(number_arg(CALLER, 1, BUFVAR));
  const int64_t len = static_cast<int64_t>(s.size());
  if (count >= len)
    BUFVAR.SetString(s);
  else if (count <= 0)
    BUFVAR.SetString(std::string_view());
  else
    BUFVAR.SetString(s.substr(static_cast<size_t>(len - count)));
  EXPRESULT = rtText;
}

std::string TzkUDFRTrim::FUNCTIONNAME() const { return "RTRIM"; }

std::string TzkUDFRadToDeg::FUNCTIONNAME() const { return "RTOD"; }
void TzkUDFRadToDeg::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                    TzkExpResultType& EXPRESULT) {
  BUFVAR.SetDouble(Numbers::Mul(number_arg(CALLER, 0, BUFVAR), 180.0 / kPi));
  EXPRESULT = rtFloat;
}

// Rounds half away from zero at p places (negative p rounds to tens, hundreds, ...).
std::string TzkUDFRound::FUNCTIONNAME() const { return "Round"; }
void TzkUDFRound::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                 TzkExpResultType& EXPRESULT) {
  const double x = number_arg(CALLER, 0, BUFVAR);
  double pv = 0;
  int64_t p = 0;
  // Places are clamped to plus or minus 1e6 and rounded half to even; without a second number they
  // are 0.
  if (optional_number(CALLER, 1, BUFVAR, pv))
    p = Numbers::RoundHalfEven(std::max(std::min(pv, 1e6), -1e6));
  double r;
  if (p == 0) {
    r = std::round(x);
  } else if (p > 0) {
    // Beyond the places a double holds rounding changes nothing.
    const double m = p > 308 ? HUGE_VAL : std::pow(10.0, static_cast<double>(p));
    const double scaled = x * m;
    // If x times 10^p overflows, x is kept as it is. Example: ROUND(1.25, 1) scales to 12.5,
    // std::round takes it away from zero to 13, giving 1.3.
    r = std::isfinite(scaled) ? std::round(scaled) / m : x;
    if (!std::isfinite(r)) r = x;
  } else {
    // Below -308 places every finite double rounds to 0. Otherwise it divides first, rounds, then
    // multiplies back through Numbers::Mul: ROUND(1250, -2) gives 12.5, then 13, then 1300.
    if (p < -308) {
      r = 0;
    } else {
      const double m = std::pow(10.0, static_cast<double>(-p));
      r = Numbers::Mul(std::round(x / m), m);
    }
  }
  BUFVAR.SetDouble(r);
  EXPRESULT = rtFloat;
}

std::string TzkUDFSin::FUNCTIONNAME() const { return "SIN"; }
void TzkUDFSin::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                               TzkExpResultType& EXPRESULT) {
  BUFVAR.SetDouble(from_long(std::sin(static_cast<long double>(number_arg(CALLER, 0, BUFVAR)))));
  EXPRESULT = rtFloat;
}

std::string TzkUDFSoundex::FUNCTIONNAME() const { return "SOUNDEX"; }
void TzkUDFSoundex::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                   TzkExpResultType& EXPRESULT) {
  std::string scratch;
  // The text is copied into a std::string for ZKSOUNDEX, and the code it returns becomes the text
  // result.
  std::string code = Morvane6System::ZKSOUNDEX(std::string(text_arg(CALLER, 0, BUFVAR, scratch)));
  BUFVAR.SetString(code);
  EXPRESULT = rtText;
}

std::string TzkUDFSpace::FUNCTIONNAME() const { return "SPACE"; }
void TzkUDFSpace::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                 TzkExpResultType& EXPRESULT) {
  // Zero or negative counts give empty text; counts above kMaxResultLength raise the range error.
  const int64_t n = truncated_count(number_arg(CALLER, 0, BUFVAR));
  check_length(n, FUNCTIONNAME());
  std::string& s = BUFVAR.NewString();
  if (n > 0) s.assign(static_cast<size_t>(n), ' ');
  EXPRESULT = rtText;
}

std::string TzkUDFStr::FUNCTIONNAME() const { return "STR"; }
void TzkUDFStr::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                               TzkExpResultType& EXPRESULT) {
  BUFVAR.SetString(str_text(CALLER, BUFVAR, FUNCTIONNAME()));
  EXPRESULT = rtText;
}

std::string TzkUDFStrTran::FUNCTIONNAME() const { return "STRTRAN"; }
void TzkUDFStrTran::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                   TzkExpResultType& EXPRESULT) {
  EXPRESULT = rtText;
  std::string c0, c1, c2;
  // 1.
  std::string_view s = text_arg(CALLER, 0, CALLER.scratch(0), c0);
  // Empty source gives empty text, and an empty search text gives the source back unchanged;
  // neither case fetches the later arguments.
  if (s.empty()) {
    BUFVAR.SetString(std::string_view());
    return;
  }
  // 2.
  std::string_view f = text_arg(CALLER, 1, CALLER.scratch(1), c1);
  if (f.empty()) {
    BUFVAR.SetString(s);
    return;
  }
  // 3.
  TzkExpResultType t;
  CALLER.FETCHARG(2, CALLER.scratch(2), t, rtAny);
  // A replacement of any kind other than text counts as empty, so matches are deleted. start
  // defaults to 1 and count to 2147483647.
  std::string_view r = t == rtText ? text_of(CALLER.scratch(2), c2) : std::string_view();
  double v = 0;
  int64_t start = optional_number(CALLER, 3, BUFVAR, v) ? truncated_count(v) : 1;
  int64_t count = optional_number(CALLER, 4, BUFVAR, v) ? truncated_count(v) : 2147483647;
  // 4. Occurrences before the start-th are kept; replacement text is never searched.
  std::string out;
  // Each pass finds the next match in what is left of s. start is counted down per match, so
  // matches before the start-th are copied through whole; from then on count limits replacements.
  // Example: a-b-c-d with - replaced by +, start 2, count 1, gives a-b+c-d.
  while (count > 0) {
    const size_t p = s.find(f);
    if (p == std::string_view::npos) break;
    --start;
    if (start < 1) {
      --count;
      out.append(s.substr(0, p));
      out.append(r);
    } else {
      out.append(s.substr(0, p + f.size()));
    }
    s.remove_prefix(p + f.size());
    // The length is checked after each step so a growing result is refused before it gets far past
    // the limit.
    check_length(static_cast<int64_t>(out.size()), FUNCTIONNAME());
  }
  // 5.
  out.append(s);
  check_length(static_cast<int64_t>(out.size()), FUNCTIONNAME());
  BUFVAR.SetString(out);
}

std::string TzkUDFStrZero::FUNCTIONNAME() const { return "STRZERO"; }
void TzkUDFStrZero::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                   TzkExpResultType& EXPRESULT) {
  std::string s = str_text(CALLER, BUFVAR, FUNCTIONNAME());
  // Only leading blanks become zeros, so a sign stays after them: STR's text of -42 at width 5,
  // two blanks then -42, becomes 00-42. An all-asterisk result is left as it is.
  for (char& c : s) {
    if (c != ' ') break;
    c = '0';
  }
  BUFVAR.SetString(s);
  EXPRESULT = rtText;
}

std::string TzkUDFSubStr::FUNCTIONNAME() const { return "SUBSTR"; }
void TzkUDFSubStr::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                  TzkExpResultType& EXPRESULT) {
  EXPRESULT = rtText;
  std::string scratch;
  std::string_view s = text_arg(CALLER, 0, CALLER.scratch(0), scratch);
  // 1-2.
  const int64_t start = truncated_count(number_arg(CALLER, 1, BUFVAR));
  const int64_t len = static_cast<int64_t>(s.size());
  // Start 0 or past the end gives empty text.
  if (start > len || start == 0) {
    BUFVAR.SetString(std::string_view());
    return;
  }
  // 3.
  double v = 0;
  int64_t count = optional_number(CALLER, 2, BUFVAR, v) ? truncated_count(v) : len;
  // The count is cut to what remains from start; a negative start lets that remainder exceed the
  // length, and characters are then taken from the first. Example: SUBSTR of abcdef from 3 for 10
  // cuts the count to 4, giving cdef; SUBSTR of abc from -1 for 2 gives ab.
  if (count > len - start + 1) count = len - start + 1;
  // 4. A negative start reads from the first character.
  if (count <= 0) {
    BUFVAR.SetString(std::string_view());
    return;
  }
  const int64_t from = start < 1 ? 1 : start;
  BUFVAR.SetString(s.substr(static_cast<size_t>(from - 1), static_cast<size_t>(count)));
}

std::string TzkUDFTan::FUNCTIONNAME() const { return "TAN"; }
void TzkUDFTan::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                               TzkExpResultType& EXPRESULT) {
  BUFVAR.SetDouble(from_long(std::tan(static_cast<long double>(number_arg(CALLER, 0, BUFVAR)))));
  EXPRESULT = rtFloat;
}

std::string TzkUDFTrim::FUNCTIONNAME() const { return "TRIM"; }
void TzkUDFTrim::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                TzkExpResultType& EXPRESULT) {
  std::string scratch;
  text_arg(CALLER, 0, BUFVAR, scratch);
  std::string& s = own_text(BUFVAR);
  // Drops the trailing characters that trim_right removes, changing BUFVAR's own copy of the text.
  s.resize(trim_right(s).size());
  EXPRESULT = rtText;
}

std::string TzkUDFUpper::FUNCTIONNAME() const { return "UPPER"; }
void TzkUDFUpper::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                                 TzkExpResultType& EXPRESULT) {
  std::string scratch;
  text_arg(CALLER, 0, BUFVAR, scratch);
  static const iso_table upper(Text::IsoUpChar);
  // Maps each byte in place through the class library's IsoUpChar table, as LOWER does with
  // IsoLoChar.
  for (char& c : own_text(BUFVAR)) c = upper.map(c);
  EXPRESULT = rtText;
}

std::string TzkUDFVal::FUNCTIONNAME() const { return "VAL"; }
void TzkUDFVal::FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                               TzkExpResultType& EXPRESULT) {
  std::string scratch;
  std::string_view s = trim_left(trim_right(text_arg(CALLER, 0, BUFVAR, scratch)));
  double v = 0;
  // Blanks are trimmed on both sides first; empty text, or text that Numbers::TryStrToFloat does
  // not accept, gives 0.
  if (s.empty() || !Numbers::TryStrToFloat(s, v)) v = 0;
  BUFVAR.SetDouble(v);
  EXPRESULT = rtFloat;
}
