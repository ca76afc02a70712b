#include "classlib/Numbers.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "classlib/Exception.h"

namespace Numbers {

namespace {

std::string_view strip(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool TryStrToFloat(std::string_view text, double& out) {
  std::string_view s = strip(text);
  size_t k = 0;
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
  size_t digits = 0;
  while (k < s.size() && is_digit(s[k])) ++k, ++digits;
  if (k < s.size() && s[k] == '.') {
    ++k;
    while (k < s.size() && is_digit(s[k])) ++k, ++digits;
  }
  if (digits == 0) return false;
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    size_t exp_digits = 0;
    while (k < s.size() && is_digit(s[k])) ++k, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (k != s.size()) return false;
  // The validated text read in place (no copy, no locale); from_chars takes no '+'.
  std::string_view digits_part = s[0] == '+' ? s.substr(1) : s;
  double parsed = 0;
  const auto r =
      std::from_chars(digits_part.data(), digits_part.data() + digits_part.size(), parsed);
  if (r.ec == std::errc() && r.ptr == digits_part.data() + digits_part.size()) {
    out = parsed;
    return true;
  }
  // Out of range: strtod tells an overflow (refused) from an underflow (taken as is).
  std::string copy(s);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return false;
  if (std::isinf(v) || std::isnan(v)) return false;
  out = v;
  return true;
}

namespace {

// Whether v * 10^d lies exactly halfway between two whole numbers. With v = m * 2^e and
// m odd, v * 10^d * 2 = m * 5^d * 2^(e + d + 1) is an odd whole number exactly when
// e = -(d + 1), since 5^d is odd.
bool is_tie(double v, int d) {
  if (v == 0) return false;
  int exp = 0;
  const double f = std::frexp(std::fabs(v), &exp);              // v = f * 2^exp, f in [0.5, 1)
  const uint64_t m = static_cast<uint64_t>(std::ldexp(f, 53));  // exact: 53 bits at most
  const int e = exp - 53 + std::countr_zero(m);
  return e == -(d + 1);
}

}  // namespace

std::string FixedText(double v, int decimals) {
  const int d = std::max(decimals, 0);
  // A tie goes one step away from zero: the nearest rounding of that neighbour is the
  // half-away rounding of the tie, and every other value rounds to its nearest.
  if (is_tie(v, d))
    v = std::nextafter(v, v > 0 ? std::numeric_limits<double>::infinity()
                                : -std::numeric_limits<double>::infinity());
  // Sign, at most 309 integer digits, the point and the decimals.
  char local[400];
  std::vector<char> wide;
  char* buf = local;
  size_t size = sizeof local;
  if (static_cast<size_t>(d) + 320 > size) {
    wide.resize(static_cast<size_t>(d) + 320);
    buf = wide.data();
    size = wide.size();
  }
  const auto r = std::to_chars(buf, buf + size, v, std::chars_format::fixed, d);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  if (!text.empty() && text[0] == '-' && text.find_first_not_of("-0.") == std::string_view::npos)
    text.remove_prefix(1);
  return std::string(text);
}

double StrToFloat(std::string_view text) {
  double v = 0;
  if (!TryStrToFloat(text, v))
    throw EConvertError("'%s' is not a valid floating point value", std::string(text));
  return v;
}

bool TryStrToInt64(std::string_view text, int64_t& out) {
  std::string_view s = strip(text);
  size_t k = 0;
  bool neg = false;
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) neg = s[k++] == '-';
  int base = 10;
  if (k < s.size() && s[k] == '$') {
    base = 16;
    ++k;
  } else if (k + 1 < s.size() && s[k] == '0' && (s[k + 1] == 'x' || s[k + 1] == 'X')) {
    base = 16;
    k += 2;
  }
  if (k >= s.size()) return false;
  uint64_t v = 0;
  const uint64_t limit = neg ? static_cast<uint64_t>(INT64_MAX) + 1 : INT64_MAX;
  for (; k < s.size(); ++k) {
    char c = s[k];
    int d;
    if (is_digit(c))
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool TryStrToInt(std::string_view text, int32_t& out) {
  int64_t v = 0;
  if (!TryStrToInt64(text, v) || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

int64_t StrToInt64(std::string_view text) {
  int64_t v = 0;
  if (!TryStrToInt64(text, v))
    throw EConvertError("'%s' is not a valid integer value", std::string(text));
  return v;
}

int32_t StrToInt(std::string_view text) {
  int32_t v = 0;
  if (!TryStrToInt(text, v))
    throw EConvertError("'%s' is not a valid integer value", std::string(text));
  return v;
}

void RaiseZeroDivide() { throw EZeroDivide("Division by zero"); }
void RaiseOverflow() { throw EOverflow("Floating point overflow"); }
void RaiseInvalidOp() { throw EInvalidOp("Invalid floating point operation"); }

namespace {
constexpr double kTwo63 = 9223372036854775808.0;

int64_t to_int64_checked(double v) {
  if (std::isnan(v) || std::isinf(v)) RaiseInvalidOp();
  if (v >= kTwo63 || v < -kTwo63) throw ERangeError("Range check error");
  return static_cast<int64_t>(v);
}
}  // namespace

int64_t RoundHalfEven(double v) {
  if (std::isnan(v) || std::isinf(v)) RaiseInvalidOp();
  return to_int64_checked(std::nearbyint(v));  // default rounding mode: to nearest even
}

int64_t TruncChecked(double v) { return to_int64_checked(std::trunc(v)); }

int32_t ToInt32Checked(double v) {
  int64_t r = TruncChecked(v);
  if (r < INT32_MIN || r > INT32_MAX) throw ERangeError("Range check error");
  return static_cast<int32_t>(r);
}

double Check(double v) {
  if (std::isnan(v)) RaiseInvalidOp();
  if (std::isinf(v)) RaiseOverflow();
  return v;
}

double Add(double a, double b) { return Check(a + b); }
double Sub(double a, double b) { return Check(a - b); }
double Mul(double a, double b) { return Check(a * b); }
double Div(double a, double b) {
  if (b == 0) RaiseZeroDivide();
  return Check(a / b);
}

}  // namespace Numbers
