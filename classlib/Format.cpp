/*
 * Formats a printf-style pattern against a span of typed FormatArg values. Each % directive may
 * carry an "index:" prefix, a '-' for left alignment, a width, a precision (digits, or '*' to take
 * the value from the next argument) and a case-insensitive type letter. Arguments are taken in
 * order from a cursor, which an index resets. A malformed directive, a missing argument or a
 * mismatched kind throws EConvertError through bad_format. The float types go through helpers
 * built on std::to_chars: to_fixed for f, n and m (n and m add thousands grouping), to_exponent
 * for e and to_general for g.
 */
#include "classlib/Format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "classlib/Exception.h"
#include "classlib/Text.h"

namespace {

[[noreturn]] void bad_format(std::string_view pattern) {
  throw EConvertError(std::string("Format '") + std::string(pattern) +
                      "' invalid or incompatible with argument");
}

std::string to_fixed(double v, int decimals) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) return "";
  return std::string(buf, r.ptr);
}

std::string group_thousands(const std::string& fixed) {
  // The sign and the fraction are kept; only the integer digits are grouped: "-1234567.50" becomes
  // "-1,234,567.50".
  size_t start = (!fixed.empty() && fixed[0] == '-') ? 1 : 0;
  size_t dot = fixed.find('.');
  size_t int_end = dot == std::string::npos ? fixed.size() : dot;
  std::string digits = fixed.substr(start, int_end - start);
  std::string grouped;
  int count = 0;
  for (size_t k = digits.size(); k > 0; --k) {
    grouped.insert(grouped.begin(), digits[k - 1]);
    if (++count % 3 == 0 && k > 1) grouped.insert(grouped.begin(), ',');
  }
  return fixed.substr(0, start) + grouped + fixed.substr(int_end);
}

// Significant digits and decimal exponent of v rounded to `digits` digits.
void decimal_digits(double v, int digits, std::string& mantissa, int& exponent) {
  char buf[64];
  // Scientific notation with digits - 1 decimals leaves exactly digits significant digits after
  // rounding: 1234.5 with 3 gives "1.23e+03", which yields mantissa "123" and exponent 3.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific,
                         digits - 1);
  std::string s(buf, r.ptr);
  size_t e = s.find('e');
  mantissa.clear();
  for (size_t k = 0; k < e; ++k)
    if (s[k] != '.') mantissa += s[k];
  exponent = std::stoi(s.substr(e + 1));
}

std::string to_exponent(double v, int digits) {
  if (digits < 1) digits = 1;
  if (digits > 18) digits = 18;
  std::string m;
  int exp10 = 0;
  decimal_digits(v, digits, m, exp10);
  // The sign is written only for negative non-zero values, so -0.0 prints without one.
  std::string out = std::signbit(v) && v != 0 ? "-" : "";
  out += m[0];
  if (m.size() > 1) out += "." + m.substr(1);
  char eb[16];
  // The exponent always has a sign and at least three digits: 1234.5 at precision 3 gives
  // "1.23E+003".
  std::snprintf(eb, sizeof eb, "E%c%03d", exp10 < 0 ? '-' : '+', exp10 < 0 ? -exp10 : exp10);
  return out + eb;
}

std::string to_general(double v, int digits) {
  // An out-of-range precision falls back to 15 rather than being clamped.
  if (digits < 1 || digits > 15) digits = 15;
  if (v == 0) return "0";
  std::string m;
  int exp10 = 0;
  decimal_digits(v, digits, m, exp10);
  while (m.size() > 1 && m.back() == '0') m.pop_back();
  std::string out = v < 0 ? "-" : "";
  // Scientific form is used when the exponent reaches the digit count or falls below -5: 123456 at
  // 3 digits gives "1.23E5", and 1e-6 gives "1E-6".
  if (exp10 >= digits || exp10 < -5) {
    out += m[0];
    if (m.size() > 1) out += "." + m.substr(1);
    out += "E" + std::string(exp10 < 0 ? "-" : "") + std::to_string(exp10 < 0 ? -exp10 : exp10);
    return out;
  }
  if (exp10 < 0) {
    // 0.00123 has exponent -3, so it gets "0." plus two zeros plus "123".
    out += "0." + std::string(static_cast<size_t>(-exp10 - 1), '0') + m;
  } else if (static_cast<int>(m.size()) <= exp10 + 1) {
    // When every digit sits before the point, zeros fill the rest of the integer part: 1200 gives
    // m "12" and exponent 3, so "12" + "00".
    out += m + std::string(static_cast<size_t>(exp10 + 1) - m.size(), '0');
  } else {
    out += m.substr(0, static_cast<size_t>(exp10 + 1)) + "." +
           m.substr(static_cast<size_t>(exp10 + 1));
  }
  return out;
}

}  // namespace

std::string FormatList(std::string_view pattern, std::span<const FormatArg> args) {
  std::string out;
  size_t next_arg = 0;
  size_t k = 0;
  // A '*' uses up the next argument, which must be a signed or unsigned integer; it is narrowed to
  // int.
  auto take_int = [&]() -> int {
    if (next_arg >= args.size()) bad_format(pattern);
    const FormatArg& a = args[next_arg++];
    if (a.kind == FormatArg::kInt) return static_cast<int>(a.i);
    if (a.kind == FormatArg::kUInt) return static_cast<int>(a.u);
    bad_format(pattern);
  };
  while (k < pattern.size()) {
    char c = pattern[k];
    if (c != '%') {
      out += c;
      ++k;
      continue;
    }
    ++k;
    if (k >= pattern.size()) bad_format(pattern);
    if (pattern[k] == '%') {
      out += '%';
      ++k;
      continue;
    }
    // Optional "index:".
    size_t save = k;
    int number = -1;
    while (k < pattern.size() && pattern[k] >= '0' && pattern[k] <= '9') {
      // number starts at -1 so that "no digits" can be told apart from "0". Each of the 100000
      // limits stops runaway digit strings from overflowing.
      number = (number < 0 ? 0 : number) * 10 + (pattern[k] - '0');
      if (number > 100000) bad_format(pattern);
      ++k;
    }
    // Digits not followed by ':' are read again below as the width, so k goes back.
    if (k < pattern.size() && pattern[k] == ':' && number >= 0) {
      // The index moves the cursor, and later directives go on from there: "%1:s %s" takes
      // arguments 1 and then 2.
      next_arg = static_cast<size_t>(number);
      ++k;
    } else {
      k = save;
    }
    bool left = false;
    if (k < pattern.size() && pattern[k] == '-') {
      left = true;
      ++k;
    }
    int width = -1;
    if (k < pattern.size() && pattern[k] == '*') {
      width = take_int();
      ++k;
    } else {
      while (k < pattern.size() && pattern[k] >= '0' && pattern[k] <= '9') {
        width = (width < 0 ? 0 : width) * 10 + (pattern[k] - '0');
        if (width > 100000) bad_format(pattern);
        ++k;
      }
    }
    int prec = -1;
    if (k < pattern.size() && pattern[k] == '.') {
      ++k;
      prec = 0;
      if (k < pattern.size() && pattern[k] == '*') {
        prec = take_int();
        ++k;
      } else {
        while (k < pattern.size() && pattern[k] >= '0' && pattern[k] <= '9') {
          prec = prec * 10 + (pattern[k] - '0');
          if (prec > 100000) bad_format(pattern);
          ++k;
        }
      }
    }
    if (k >= pattern.size()) bad_format(pattern);
    char type = pattern[k++];
    // Type letters are folded to lower case, so %D and %d are the same.
    if (type >= 'A' && type <= 'Z') type = static_cast<char>(type + 32);
    if (next_arg >= args.size()) bad_format(pattern);
    const FormatArg& a = args[next_arg++];
    std::string piece;
    switch (type) {
      case 'd': {
        if (a.kind != FormatArg::kInt && a.kind != FormatArg::kUInt) bad_format(pattern);
        bool neg = a.kind == FormatArg::kInt && a.i < 0;
        // The magnitude is worked out in unsigned arithmetic, so the most negative int64 negates
        // without overflow.
        uint64_t mag = a.kind == FormatArg::kUInt ? a.u
                       : neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.i)
                             : static_cast<uint64_t>(a.i);
        piece = std::to_string(mag);
        // The precision is a minimum digit count, and the zeros go before the sign: %.4d of -12
        // gives "-0012".
        if (prec > 0 && static_cast<int>(piece.size()) < prec)
          piece.insert(0, static_cast<size_t>(prec) - piece.size(), '0');
        if (neg) piece.insert(piece.begin(), '-');
        break;
      }
      case 'u': {
        if (a.kind != FormatArg::kInt && a.kind != FormatArg::kUInt) bad_format(pattern);
        // A signed argument is taken as its low 32 bits: -1 prints 4294967295.
        uint64_t v = a.kind == FormatArg::kUInt ? a.u : static_cast<uint32_t>(a.i);
        piece = std::to_string(v);
        if (prec > 0 && static_cast<int>(piece.size()) < prec)
          piece.insert(0, static_cast<size_t>(prec) - piece.size(), '0');
        break;
      }
      case 'x': {
        if (a.kind != FormatArg::kInt && a.kind != FormatArg::kUInt) bad_format(pattern);
        // A signed value within 32-bit range is printed as its 32-bit pattern, so -1 is printed
        // from 4294967295; wider values keep all 64 bits.
        uint64_t v = a.kind == FormatArg::kUInt ? a.u
                     : (a.i >= INT32_MIN && a.i <= INT32_MAX)
                         ? static_cast<uint32_t>(static_cast<int32_t>(a.i))
                         : static_cast<uint64_t>(a.i);
        piece = Text::IntToHex(v, 0);
        if (prec > 0 && static_cast<int>(piece.size()) < prec)
          piece.insert(0, static_cast<size_t>(prec) - piece.size(), '0');
        break;
      }
      case 's':
        if (a.kind != FormatArg::kText) bad_format(pattern);
        piece = std::string(a.s);
        // For strings the precision is a maximum length: %.3s of "abcdef" gives "abc".
        if (prec >= 0 && piece.size() > static_cast<size_t>(prec))
          piece.resize(static_cast<size_t>(prec));
        break;
      case 'p':
        if (a.kind != FormatArg::kPointer) bad_format(pattern);
        piece = Text::IntToHex(reinterpret_cast<uintptr_t>(a.p), 8);
        break;
      case 'f':
      case 'n':
      case 'm':
      case 'e':
      case 'g': {
        double v;
        // Integer arguments are accepted by the float types and converted to double.
        if (a.kind == FormatArg::kFloat)
          v = a.f;
        else if (a.kind == FormatArg::kInt)
          v = static_cast<double>(a.i);
        else if (a.kind == FormatArg::kUInt)
          v = static_cast<double>(a.u);
        else
          bad_format(pattern);
        if (std::isnan(v)) {
          piece = "NAN";
        } else if (std::isinf(v)) {
          piece = v > 0 ? "INF" : "-INF";
        } else if (type == 'e') {
          piece = to_exponent(v, prec < 0 ? 15 : prec);
        } else if (type == 'g') {
          piece = to_general(v, prec < 0 ? 15 : prec);
        } else {
          // The default is 2 decimals, and the precision is capped at 18.
          int decimals = prec < 0 ? 2 : (prec > 18 ? 18 : prec);
          piece = to_fixed(v, decimals);
          // For example -0.001 with 2 decimals gives "-0.00", which is trimmed to "0.00".
          if (piece.size() > 1 && piece[0] == '-' &&
              piece.find_first_not_of("0.", 1) == std::string::npos)
            piece.erase(0, 1);  // no "-0.00"
          // n and m format the same way: fixed decimals with comma grouping.
          if (type != 'f') piece = group_thousands(piece);
        }
        break;
      }
      default:
        bad_format(pattern);
    }
    // The width only pads with spaces, on the right when '-' was given, and never shortens the
    // piece.
    if (width > 0 && static_cast<int>(piece.size()) < width) {
      size_t pad = static_cast<size_t>(width) - piece.size();
      if (left)
        piece.append(pad, ' ');
      else
        piece.insert(0, pad, ' ');
    }
    out += piece;
  }
  return out;
}
