// The built-in functions of the script language (the dataset ones are in
// uDB3Expr_fields.cpp). Each takes its evaluated arguments and returns one value;
// argument counts are checked first, under the function's main name.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "ScriptEngine/uDB3Expr.h"
#include "classlib/DateTime.h"
#include "classlib/Numbers.h"
#include "classlib/StdOut.h"
#include "classlib/Text.h"

using namespace uDB3Expr;

namespace uDB3Expr {

// Slot 0 is empty so that a day number from 1 to 7 picks its name directly; CDOW indexes this with
// the result of DateTime::DayOfWeek.
const char* const DAYS[8] = {"",          "Sunday",   "Monday", "Tuesday",
                             "Wednesday", "Thursday", "Friday", "Saturday"};
// Slot 0 is empty so that a decoded month from 1 to 12 picks its name directly, as CMONTH does.
const char* const MONTHS[13] = {"",        "January",  "February", "March",  "April",
                                "May",     "June",     "July",     "August", "September",
                                "October", "November", "December"};

}  // namespace uDB3Expr

namespace {

// Every length check in this file goes through here. Lengths are passed as doubles, so a product
// such as count times size can be tested before any integer arithmetic could overflow.
void check_length(double n) { check_text_length(n); }

// A count, position or width: rounded, halves to even; far-out values are clamped so
// that LEFT(s, 1E30) still means "all of s".
int64_t rounded_count(double v) {
  // NaN has no count, and casting it to an integer would be undefined, so it raises an
  // invalid-operation error instead.
  if (std::isnan(v)) Numbers::RaiseInvalidOp();
  const double r = std::nearbyint(v);  // the default rounding mode: halves to even
  // The clamp keeps the cast to int64_t defined and leaves room for arithmetic such as len - n + 1
  // in RIGHT. For example, LEFT(s, 1E30) gets 4e18, and substring then caps it at the text's
  // length.
  constexpr double kLimit = 4.0e18;
  if (r > kLimit) return static_cast<int64_t>(kLimit);
  if (r < -kLimit) return static_cast<int64_t>(-kLimit);
  return static_cast<int64_t>(r);
}

// Halves go to the even neighbour, so a count of 2.5 becomes 2 and a count of 3.5 becomes 4.
int64_t whole_arg(const TDB3ValueList& a, size_t k) { return rounded_count(DB3VALUETONUM(a[k])); }
std::string text_arg(const TDB3ValueList& a, size_t k) { return DB3VALUETOSTR(a[k]); }
// The same without a copy: a text argument's own text, else its text form in SCRATCH.
const std::string& text_ref(const TDB3ValueList& a, size_t k, std::string& scratch) {
  // A text argument is returned as it is, with no conversion and no copy.
  if (a[k].KIND == dvChar) return a[k].STR;
  scratch = DB3VALUETOSTR(a[k]);
  return scratch;
}
double num_arg(const TDB3ValueList& a, size_t k) { return DB3VALUETONUM(a[k]); }
// The DATE field read directly, whatever the kind; the fraction is a time of day.
double day_arg(const TDB3ValueList& a, size_t k) { return std::trunc(a[k].DATE); }

// The year, month and day come back through the three output parameters.
void decode(double day, int& year, int& month, int& d) {
  DateTime::DecodeDate(day, year, month, d);
}

// From s, count characters from the 1-based start; a start below 1 counts as 1 without
// shortening the count.
std::string substring(const std::string& s, int64_t start, int64_t count) {
  // Example: s="HELLO", start=2, count=10 gives n=min(10, 4)=4, so the result is "ELLO". With
  // start=0 and count=2, start becomes 1 and the result is "HE".
  const int64_t len = static_cast<int64_t>(s.size());
  if (start < 1) start = 1;
  // A start past the end, or a count of zero or less, gives an empty text.
  if (start > len || count <= 0) return std::string();
  const int64_t n = std::min(count, len - start + 1);
  return s.substr(static_cast<size_t>(start - 1), static_cast<size_t>(n));
}

// The digits of a whole number other than 0 below 2^53 in magnitude, which it has
// exactly and with nothing to round, into BUF (kWholeDigits bytes): their count, 0 for
// any other number.
constexpr size_t kWholeDigits = 24;
size_t whole_digits(double v, char* buf) {
  // Zero returns 0 so that it takes the general path, since a count of 0 already means "not
  // handled". The negated comparison also rejects NaN. For a negative number the count includes
  // the '-' sign.
  if (v == 0 || std::trunc(v) != v || !(std::fabs(v) < 9007199254740992.0)) return 0;
  // The buffer is far larger than the at most 16 digits and a sign that a value below 2^53 needs.
  return static_cast<size_t>(std::to_chars(buf, buf + kWholeDigits, static_cast<int64_t>(v)).ptr -
                             buf);
}

// Fixed notation with `decimals` places, halves away from zero (the way a money column
// is read), no sign on a value that rounds to zero.
std::string fixed_text(double v, int64_t decimals) {
  // Huge place counts are refused here, before they are narrowed to int.
  check_length(static_cast<double>(decimals));
  // "0." and the places at the least: a longer text than the bound is refused here.
  if (decimals > 0) check_length(static_cast<double>(decimals) + 2);
  // After the checks above, the narrowing to int fits.
  const int precision = static_cast<int>(decimals);
  // NaN and the infinities get fixed words, before any digit formatting.
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  char digits[kWholeDigits];
  // A whole number needs no rounding, so its digits are taken as they are. For example, 42 with 2
  // places gives "42" + "." + "00" = "42.00".
  if (const size_t count = whole_digits(v, digits)) {
    std::string out(digits, count);
    if (precision > 0) {
      out += '.';
      out.append(static_cast<size_t>(precision), '0');
    }
    return out;
  }
  // Room for 309 integer digits, the sign and the point besides the places.
  char small[512];
  std::string big;
  // The 512-byte stack buffer is used unless the places plus 330 would exceed it. Otherwise BIG is
  // grown and written into instead.
  auto to_fixed = [&](double x, int p) {
    char* first = small;
    size_t room = sizeof(small);
    if (static_cast<size_t>(p) + 330 > room) {
      big.resize(static_cast<size_t>(p) + 330);
      first = big.data();
      room = big.size();
    }
    auto r = std::to_chars(first, first + room, x, std::chars_format::fixed, p);
    return std::string(first, r.ptr);
  };
  // A tie shows as a 5 right after the kept places and nothing beyond it in the exact
  // expansion; the neighbour one step away from zero then rounds away. A double m * 2^e
  // (m odd) has exactly -e decimal places, so that many digits show all of it.
  if (v != 0 && precision < 340) {
    // frexp gives a mantissa in [0.5, 1), and scaling it by 2^53 gives the integer significand.
    // Stripping its trailing zero bits leaves an odd m with v = m * 2^e. Example: 0.125 = 1 *
    // 2^-3, so 3 places show it exactly.
    int exponent = 0;
    const double mantissa = std::frexp(std::fabs(v), &exponent);
    auto bits = static_cast<uint64_t>(std::ldexp(mantissa, 53));
    int e = exponent - 53;
    while ((bits & 1) == 0) {
      bits >>= 1;
      ++e;
    }
    // At least one place more than kept is printed, so the first dropped digit always exists at
    // tie_at.
    const int exact_places = std::max(precision + 1, -e);
    const std::string exact = to_fixed(v, exact_places);
    const size_t dot = exact.find('.');
    // This is the index of the first digit that will be dropped.
    const size_t tie_at = dot + 1 + static_cast<size_t>(precision);
    // Example: v=2.5 with 0 places prints exactly as "2.5". The digit at tie_at is '5' with
    // nothing after it, so v moves to the next double above 2.5, and the final text rounds to "3"
    // instead of the even "2".
    if (dot != std::string::npos && tie_at < exact.size() && exact[tie_at] == '5' &&
        exact.find_first_not_of('0', tie_at + 1) == std::string::npos) {
      v = std::nextafter(v, v > 0 ? std::numeric_limits<double>::infinity()
                                  : -std::numeric_limits<double>::infinity());
    }
  }
  // The final text, at the requested places, using the possibly nudged value.
  std::string out = to_fixed(v, precision);
  // A negative value that rounds to zero loses its sign, so -0.001 with 2 places gives "0.00"
  // rather than "-0.00".
  if (!out.empty() && out[0] == '-' && out.find_first_not_of("-0.") == std::string::npos)
    out.erase(0, 1);
  // The finished text must itself pass the length check.
  check_length(static_cast<double>(out.size()));
  return out;
}

}  // namespace

TDB3Value TDB3Expr::FNABS(const TDB3ValueList& A) {
  CHECKARGS("ABS", A, 1, 1);
  return DB3MAKENUM(std::fabs(num_arg(A, 0)));
}

TDB3Value TDB3Expr::FNALLTRIM(const TDB3ValueList& A) {
  CHECKARGS("ALLTRIM", A, 1, 1);
  std::string t;
  // text_ref avoids copying a text argument; only other kinds are converted into t.
  return DB3MAKESTR(Text::Trim(text_ref(A, 0, t)));
}

TDB3Value TDB3Expr::FNASC(const TDB3ValueList& A) {
  CHECKARGS("ASC", A, 1, 1);
  std::string t;
  const std::string& s = text_ref(A, 0, t);
  // An empty text gives 0. The byte is read as unsigned, so codes 128 to 255 do not come out
  // negative.
  return DB3MAKENUM(s.empty() ? 0 : static_cast<unsigned char>(s[0]));
}

TDB3Value TDB3Expr::FNAT(const TDB3ValueList& A) {
  CHECKARGS("AT", A, 2, 2);
  std::string t0, t1;
  // Both texts go to Text::Pos in argument order, and its result is returned as a number
  // unchanged.
  return DB3MAKENUM(static_cast<double>(Text::Pos(text_ref(A, 0, t0), text_ref(A, 1, t1))));
}

TDB3Value TDB3Expr::FNCDOW(const TDB3ValueList& A) {
  CHECKARGS("CDOW", A, 1, 1);
  // The time of day is dropped first, and the day number indexes DAYS.
  return DB3MAKESTR(DAYS[DateTime::DayOfWeek(day_arg(A, 0))]);
}

TDB3Value TDB3Expr::FNCHR(const TDB3ValueList& A) {
  CHECKARGS("CHR", A, 1, 1);
  const double v = num_arg(A, 0);
  if (std::isnan(v)) Numbers::RaiseInvalidOp();
  // The code is rounded half to even, then wrapped into a byte. fmod keeps the sign of its input,
  // so -1 gives -1 + 256 = 255, and 257 gives 1.
  double code = std::fmod(std::nearbyint(v), 256.0);
  if (code < 0) code += 256;
  return DB3MAKESTR(std::string(1, static_cast<char>(static_cast<int>(code))));
}

namespace {

// The platform's date reader under the fixed settings: day-month-year, "-" between
// groups, blanks ignored, two-digit years in the 50-year window, a trailing time
// dropped. False for anything else or an impossible date.
bool read_date(const std::string& s, double& out) {
  const size_t n = s.size();
  size_t k = 0;
  auto skip_blanks = [&] {
    while (k < n && s[k] == ' ') ++k;
  };
  // Up to three runs of digits: day, month and year. DIGITS keeps each run's length, which the
  // two-digit-year rule needs.
  int64_t groups[3] = {0, 0, 0};
  size_t digits[3] = {0, 0, 0};
  int count = 0;
  for (;;) {
    skip_blanks();
    // Each group must start with a digit, so an empty text, a sign or a trailing '-' fails.
    if (k >= n || s[k] < '0' || s[k] > '9') return false;
    // A fourth group after a '-' fails.
    if (count == 3) return false;
    while (k < n && s[k] >= '0' && s[k] <= '9') {
      // Beyond nine digits the value is pinned, so it cannot overflow and later fails the range
      // check.
      if (digits[count] < 9)
        groups[count] = groups[count] * 10 + (s[k] - '0');
      else
        groups[count] = 1000000000;  // too large to be any part of a date
      ++digits[count];
      ++k;
    }
    ++count;
    skip_blanks();
    // A '-' leads to the next group; anything else ends the date part.
    if (k < n && s[k] == '-') {
      ++k;
      continue;
    }
    break;
  }
  // What follows the date: nothing, or a time of day after a blank.
  if (k < n) {
    // A time may follow only after at least one blank, which skip_blanks has just passed.
    if (k == 0 || s[k - 1] != ' ') return false;
    int parts = 0;
    int64_t value[3] = {0, 0, 0};
    // Up to three parts separated by colons, each 1 to 3 digits. For example, "10:30" gives {10,
    // 30, 0}.
    while (k < n && parts < 3) {
      size_t len = 0;
      while (k < n && s[k] >= '0' && s[k] <= '9' && len < 3) {
        value[parts] = value[parts] * 10 + (s[k] - '0');
        ++k;
        ++len;
      }
      if (len == 0) return false;
      ++parts;
      if (k < n && s[k] == ':')
        ++k;
      else
        break;
    }
    skip_blanks();
    if (k < n) return false;
    // The time is only validated; it never adds to OUT.
    if (value[0] > 23 || value[1] > 59 || value[2] > 59) return false;
  }
  // A missing month or year is taken from the local clock, so "15" means the 15th of the current
  // month.
  const DateTime::LocalTime now = DateTime::ToLocal(DateTime::ReadWallClock().seconds);
  int64_t day = groups[0];
  int64_t month = count >= 2 ? groups[1] : now.month;
  int64_t year = count >= 3 ? groups[2] : now.year;
  // Years of one or two digits are windowed. With base B, the century of B is added, and a result
  // below B moves on one more century. The year therefore lands in [B, B+100).
  if (count >= 3 && digits[2] <= 2) {
    const int64_t base = now.year - 50;
    year += base / 100 * 100;
    if (year < base) year += 100;
  }
  // The range is checked before the casts to int. Whether the day exists in that month is left to
  // the result of TryEncodeDate.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return false;
  return DateTime::TryEncodeDate(static_cast<int>(year), static_cast<int>(month),
                                 static_cast<int>(day), out);
}

}  // namespace

TDB3Value TDB3Expr::FNCTOD(const TDB3ValueList& A) {
  CHECKARGS("CTOD", A, 1, 1);
  // The unchanged text is kept for the failure message.
  const std::string original = text_arg(A, 0);
  std::string s = original;
  // Only a text without '-' has its separator guessed. In a ten-character "dd/mm/yyyy", index 5 is
  // the '/' before the year, so every '/' becomes '-'.
  if (!s.empty() && s.find('-') == std::string::npos) {
    // The character before the year (or the first one of a short text) is taken to be
    // the separator the writer used.
    const char sep = s.size() >= 5 ? s[s.size() - 5] : s[0];
    for (char& c : s)
      if (c == sep) c = '-';
  }
  double day = 0;
  if (read_date(s, day)) return DB3MAKEDATE(day);
  // A text that cannot be read is reported on standard output and gives day 0, with no error
  // raised.
  StdOut::WriteLn("CTOD Failed : " + original + ", " + s + "?-");
  return DB3MAKEDATE(0);
}

TDB3Value TDB3Expr::FNCMONTH(const TDB3ValueList& A) {
  CHECKARGS("CMONTH", A, 1, 1);
  int y, m, d;
  decode(day_arg(A, 0), y, m, d);
  // The decoded month indexes MONTHS.
  return DB3MAKESTR(MONTHS[m]);
}

// No argument check is made; any arguments are ignored.
TDB3Value TDB3Expr::FNDATE(const TDB3ValueList&) { return DB3MAKEDATE(DateTime::Date()); }

TDB3Value TDB3Expr::FNDAY(const TDB3ValueList& A) {
  CHECKARGS("DAY", A, 1, 1);
  int y, m, d;
  decode(day_arg(A, 0), y, m, d);
  return DB3MAKENUM(d);
}

TDB3Value TDB3Expr::FNDTOC(const TDB3ValueList& A) {
  CHECKARGS("DTOC", A, 1, 1);
  return DB3MAKESTR(date_text(day_arg(A, 0), true));
}

TDB3Value TDB3Expr::FNDTOS(const TDB3ValueList& A) {
  CHECKARGS("DTOS", A, 1, 1);
  int y, m, d;
  decode(day_arg(A, 0), y, m, d);
  // The "%.4d" precision pads with zeros, giving an eight-digit year-month-day text that sorts in
  // date order.
  return DB3MAKESTR(Format("%.4d%.2d%.2d", y, m, d));
}

TDB3Value TDB3Expr::FNDOW(const TDB3ValueList& A) {
  CHECKARGS("DOW", A, 1, 1);
  return DB3MAKENUM(DateTime::DayOfWeek(day_arg(A, 0)));
}

TDB3Value TDB3Expr::FNDOY(const TDB3ValueList& A) {
  CHECKARGS("DOY", A, 1, 1);
  const double day = day_arg(A, 0);
  int y, m, d;
  decode(day, y, m, d);
  double first = 0;
  // If January 1 of the decoded year cannot be encoded, the result is 0. Otherwise January 1
  // itself gives 1.
  if (!DateTime::TryEncodeDate(y, 1, 1, first)) return DB3MAKENUM(0);
  return DB3MAKENUM(day - first + 1);
}

TDB3Value TDB3Expr::FNEXP(const TDB3ValueList& A) {
  CHECKARGS("EXP", A, 1, 1);
  return DB3MAKENUM(Numbers::Check(std::exp(num_arg(A, 0))));
}

TDB3Value TDB3Expr::FNIIF(const TDB3ValueList& A) {
  CHECKARGS("IIF", A, 3, 3);
  // Both branches arrive already evaluated. The chosen value is returned whole, keeping its kind.
  return DB3VALUETOBOOL(A[0]) ? A[1] : A[2];
}

TDB3Value TDB3Expr::FNINT(const TDB3ValueList& A) {
  CHECKARGS("INT", A, 1, 1);
  return DB3MAKENUM(std::trunc(num_arg(A, 0)));
}

TDB3Value TDB3Expr::FNISALPHA(const TDB3ValueList& A) {
  CHECKARGS("ISALPHA", A, 1, 1);
  std::string t;
  const std::string& s = text_ref(A, 0, t);
  const char c = s.empty() ? '\0' : s[0];
  // Only ASCII letters count. An empty text tests '\0' and gives false.
  return DB3MAKEBOOL((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
}

TDB3Value TDB3Expr::FNISBLANK(const TDB3ValueList& A) {
  CHECKARGS("ISBLANK", A, 1, 1);
  const TDB3Value& v = A[0];
  // Text of blanks only, the number 0 and nil are blank. Logical and date values never are.
  switch (v.KIND) {
    case dvChar:
      return DB3MAKEBOOL(Text::Trim(v.STR).empty());
    case dvNumeric:
      return DB3MAKEBOOL(v.NUM == 0);
    case dvNil:
      return DB3MAKEBOOL(true);
    case dvLogical:
    case dvDate:
      break;
  }
  return DB3MAKEBOOL(false);
}

TDB3Value TDB3Expr::FNISLOWER(const TDB3ValueList& A) {
  CHECKARGS("ISLOWER", A, 1, 1);
  std::string t;
  const std::string& s = text_ref(A, 0, t);
  // Only ASCII 'a' to 'z' are tested, and only the first character. An empty text gives false.
  return DB3MAKEBOOL(!s.empty() && s[0] >= 'a' && s[0] <= 'z');
}

TDB3Value TDB3Expr::FNISUPPER(const TDB3ValueList& A) {
  CHECKARGS("ISUPPER", A, 1, 1);
  std::string t;
  const std::string& s = text_ref(A, 0, t);
  // Only ASCII 'A' to 'Z' are tested, and only the first character. An empty text gives false.
  return DB3MAKEBOOL(!s.empty() && s[0] >= 'A' && s[0] <= 'Z');
}

TDB3Value TDB3Expr::FNLEFT(const TDB3ValueList& A) {
  CHECKARGS("LEFT", A, 2, 2);
  std::string t;
  const std::string& s = text_ref(A, 0, t);
  // A count of zero or less gives an empty text; a count beyond the length gives all of s.
  return DB3MAKESTR(substring(s, 1, whole_arg(A, 1)));
}

TDB3Value TDB3Expr::FNLEN(const TDB3ValueList& A) {
  CHECKARGS("LEN", A, 1, 1);
  std::string t;
  // The length is the byte count of the argument's text form.
  return DB3MAKENUM(static_cast<double>(text_ref(A, 0, t).size()));
}

TDB3Value TDB3Expr::FNLTRIM(const TDB3ValueList& A) {
  CHECKARGS("LTRIM", A, 1, 1);
  std::string t;
  return DB3MAKESTR(Text::TrimLeft(text_ref(A, 0, t)));
}

TDB3Value TDB3Expr::FNLOG(const TDB3ValueList& A) {
  CHECKARGS("LOG", A, 1, 1);
  const double x = num_arg(A, 0);
  // These cases raise before std::log is called: NaN or a negative number is an invalid operation,
  // and 0 is a zero divide.
  if (std::isnan(x) || x < 0) Numbers::RaiseInvalidOp();
  if (x == 0) Numbers::RaiseZeroDivide();
  return DB3MAKENUM(Numbers::Check(std::log(x)));
}

TDB3Value TDB3Expr::FNLOWER(const TDB3ValueList& A) {
  CHECKARGS("LOWER", A, 1, 1);
  std::string t;
  return DB3MAKESTR(Text::LowerCase(text_ref(A, 0, t)));
}

TDB3Value TDB3Expr::FNMAX(const TDB3ValueList& A) {
  CHECKARGS("MAX", A, 2, 2);
  // The argument itself is returned, not its number, so its kind is kept. On a tie the first
  // argument wins.
  return num_arg(A, 1) <= num_arg(A, 0) ? A[0] : A[1];
}

TDB3Value TDB3Expr::FNMIN(const TDB3ValueList& A) {
  CHECKARGS("MIN", A, 2, 2);
  // As in MAX, the argument itself is returned, and the first one wins on a tie.
  return num_arg(A, 1) >= num_arg(A, 0) ? A[0] : A[1];
}

TDB3Value TDB3Expr::FNMOD(const TDB3ValueList& A) {
  CHECKARGS("MOD", A, 2, 2);
  const double x = num_arg(A, 0);
  const double y = num_arg(A, 1);
  // The quotient is truncated, so the result takes the sign of x. MOD(-7, 3): q = trunc(-2.33) =
  // -2, and -7 - (-6) = -1.
  const double q = std::trunc(Numbers::Div(x, y));
  return DB3MAKENUM(Numbers::Sub(x, Numbers::Mul(q, y)));
}

TDB3Value TDB3Expr::FNMONTH(const TDB3ValueList& A) {
  CHECKARGS("MONTH", A, 1, 1);
  int y, m, d;
  decode(day_arg(A, 0), y, m, d);
  return DB3MAKENUM(m);
}

TDB3Value TDB3Expr::FNNVL(const TDB3ValueList& A) {
  CHECKARGS("NVL", A, 2, 2);
  // Only nil is replaced; an empty text or 0 is kept.
  return A[0].KIND == dvNil ? A[1] : A[0];
}

TDB3Value TDB3Expr::FNREPLICATE(const TDB3ValueList& A) {
  CHECKARGS("REPLICATE", A, 2, 2);
  std::string t;
  const std::string& s = text_ref(A, 0, t);
  const int64_t n = whole_arg(A, 1);
  // This early return keeps an empty or non-positive request out of the length check.
  if (n < 1 || s.empty()) return DB3MAKESTR("");
  // The product is formed in double before the size_t multiplication below.
  check_length(static_cast<double>(n) * static_cast<double>(s.size()));
  std::string out;
  out.reserve(static_cast<size_t>(n) * s.size());
  for (int64_t k = 0; k < n; ++k) out += s;
  return DB3MAKESTR(std::move(out));
}

TDB3Value TDB3Expr::FNRIGHT(const TDB3ValueList& A) {
  CHECKARGS("RIGHT", A, 2, 2);
  std::string t;
  const std::string& s = text_ref(A, 0, t);
  const int64_t n = whole_arg(A, 1);
  // Example: "HELLO" with n=2 gives start 4, so "LO". An n beyond the length gives a start below
  // 1, which counts as 1, so all of s. An n of 0 or less gives empty.
  return DB3MAKESTR(substring(s, static_cast<int64_t>(s.size()) - n + 1, n));
}

TDB3Value TDB3Expr::FNROUND(const TDB3ValueList& A) {
  CHECKARGS("ROUND", A, 2, 2);
  // The places are clamped to [-37, 37], and the unit is 10^-places. ROUND(1234, -2) has unit 100,
  // 12.34 rounds to 12, and the result is 1200.
  const double x = num_arg(A, 0);
  // Places beyond 37 either way would make the unit overflow or vanish.
  const int64_t places = std::clamp<int64_t>(whole_arg(A, 1), -37, 37);
  // 1. The digit position is -places; 2. the unit is ten raised to it, computed in
  // extended precision, then taken as a double.
  const double unit = static_cast<double>(std::pow(10.0L, static_cast<long double>(-places)));
  // The rounding goes half to even, so ROUND(2.5, 0) gives 2.
  const double q = std::nearbyint(Numbers::Div(x, unit));
  // A quotient of 2^63 or more is outside the int64 range and raises an invalid-operation error.
  if (std::fabs(q) >= 9223372036854775808.0) Numbers::RaiseInvalidOp();
  return DB3MAKENUM(Numbers::Mul(q, unit));
}

TDB3Value TDB3Expr::FNSPACE(const TDB3ValueList& A) {
  CHECKARGS("SPACE", A, 1, 1);
  const int64_t n = whole_arg(A, 0);
  if (n <= 0) return DB3MAKESTR("");
  // Only a positive count reaches the length check.
  check_length(static_cast<double>(n));
  return DB3MAKESTR(std::string(static_cast<size_t>(n), ' '));
}

TDB3Value TDB3Expr::FNSQRT(const TDB3ValueList& A) {
  CHECKARGS("SQRT", A, 1, 1);
  const double x = num_arg(A, 0);
  // NaN and negative numbers raise before std::sqrt is called.
  if (std::isnan(x) || x < 0) Numbers::RaiseInvalidOp();
  return DB3MAKENUM(std::sqrt(x));
}

// STR(n [, width [, decimals]]): "%W.Df" — a negative width left-justifies, 0 pads
// nothing, and a longer number is never cut.
TDB3Value TDB3Expr::FNSTR(const TDB3ValueList& A) {
  // The width defaults to 10 and the places to 0; negative places count as 0.
  CHECKARGS("STR", A, 1, 3);
  int64_t width = 10;
  int64_t decimals = 0;
  if (A.size() >= 2) width = whole_arg(A, 1);
  if (A.size() >= 3) decimals = whole_arg(A, 2);
  if (decimals < 0) decimals = 0;
  const double v = num_arg(A, 0);
  const bool left = width < 0;
  const int64_t w = left ? -width : width;
  // The usual STR(n): a whole number's digits and their blanks put together in place.
  char digits[kWholeDigits];
  // The fast path runs only for no places and a width of at most 64, so OUT below always fits.
  const size_t count = decimals == 0 && w <= 64 ? whole_digits(v, digits) : 0;
  if (count > 0) {
    char out[64 + kWholeDigits];
    // STR(42) has count 2 and pad 8, giving "        42". STR(42, -5) gives "42   ".
    const size_t pad = count < static_cast<size_t>(w) ? static_cast<size_t>(w) - count : 0;
    std::memset(left ? out + count : out, ' ', pad);
    std::memcpy(left ? out : out + pad, digits, count);
    return DB3MAKESTR(std::string_view(out, count + pad));
  }
  std::string text = fixed_text(v, decimals);
  // The width is checked before any padding is built.
  check_length(static_cast<double>(w));
  // A text longer than the width is kept whole.
  if (static_cast<int64_t>(text.size()) < w) {
    const size_t pad = static_cast<size_t>(w) - text.size();
    if (left)
      text.append(pad, ' ');
    else
      text.insert(0, pad, ' ');
  }
  return DB3MAKESTR(std::move(text));
}

TDB3Value TDB3Expr::FNSTUFF(const TDB3ValueList& A) {
  CHECKARGS("STUFF", A, 4, 4);
  // The deletion happens first, then the insertion at the same start. STUFF("ABCDEF", 2, 3, "xy")
  // erases "BCD" to give "AEF", then gives "AxyEF".
  std::string s = text_arg(A, 0);
  int64_t start = whole_arg(A, 1);
  const int64_t count = whole_arg(A, 2);
  const std::string add = text_arg(A, 3);
  const int64_t len = static_cast<int64_t>(s.size());
  // With a start outside the text or a count of 0 or less, nothing is deleted.
  if (start >= 1 && start <= len && count > 0)
    s.erase(static_cast<size_t>(start - 1), static_cast<size_t>(std::min(count, len - start + 1)));
  if (!add.empty()) {
    check_length(static_cast<double>(s.size()) + static_cast<double>(add.size()));
    if (start < 1) start = 1;
    // A start past the end appends ADD.
    const int64_t at = std::min<int64_t>(start, static_cast<int64_t>(s.size()) + 1);
    s.insert(static_cast<size_t>(at - 1), add);
  }
  return DB3MAKESTR(std::move(s));
}

TDB3Value TDB3Expr::FNSUBSTR(const TDB3ValueList& A) {
  CHECKARGS("SUBSTR", A, 2, 3);
  std::string t;
  const std::string& s = text_ref(A, 0, t);
  const int64_t start = whole_arg(A, 1);
  // Without a count, the rest of the text from START is taken.
  const int64_t count = A.size() >= 3 ? whole_arg(A, 2) : static_cast<int64_t>(s.size());
  return DB3MAKESTR(substring(s, start, count));
}

TDB3Value TDB3Expr::FNTIME(const TDB3ValueList&) {
  // No argument check is made; the local time comes out as hours, minutes and seconds.
  return DB3MAKESTR(DateTime::FormatDateTime("hh:nn:ss", DateTime::Now()));
}

TDB3Value TDB3Expr::FNTRIM(const TDB3ValueList& A) {
  CHECKARGS("TRIM", A, 1, 1);
  std::string t;
  // Only trailing blanks are removed; RTRIM maps here too.
  return DB3MAKESTR(Text::TrimRight(text_ref(A, 0, t)));
}

TDB3Value TDB3Expr::FNUPPER(const TDB3ValueList& A) {
  CHECKARGS("UPPER", A, 1, 1);
  std::string t;
  return DB3MAKESTR(Text::UpperCase(text_ref(A, 0, t)));
}

TDB3Value TDB3Expr::FNVAL(const TDB3ValueList& A) {
  CHECKARGS("VAL", A, 1, 1);
  // Text is converted directly. Any other kind is turned into its text form first and then read as
  // a number.
  if (A[0].KIND == dvChar) return DB3MAKENUM(DB3VALUETONUM(A[0]));
  return DB3MAKENUM(DB3VALUETONUM(DB3MAKESTR(text_arg(A, 0))));
}

TDB3Value TDB3Expr::FNYEAR(const TDB3ValueList& A) {
  CHECKARGS("YEAR", A, 1, 1);
  int y, m, d;
  decode(day_arg(A, 0), y, m, d);
  return DB3MAKENUM(y);
}

std::span<const TDB3Expr::builtin_entry> TDB3Expr::builtin_table() {
  // Each entry's position is the row that builtin_row returns and call_builtin_row indexes, so
  // reordering changes row numbers. LENGTH, SUBSTRING and RTRIM are second names for other
  // entries.
  static constexpr builtin_entry kBuiltins[] = {
      {"ABS", &TDB3Expr::FNABS},         {"ALLTRIM", &TDB3Expr::FNALLTRIM},
      {"ASC", &TDB3Expr::FNASC},         {"AT", &TDB3Expr::FNAT},
      {"BOF", &TDB3Expr::FNBOF},         {"CDOW", &TDB3Expr::FNCDOW},
      {"CHR", &TDB3Expr::FNCHR},         {"CTOD", &TDB3Expr::FNCTOD},
      {"CMONTH", &TDB3Expr::FNCMONTH},   {"DATE", &TDB3Expr::FNDATE},
      {"DAY", &TDB3Expr::FNDAY},         {"DELETED", &TDB3Expr::FNDELETED},
      {"DTOC", &TDB3Expr::FNDTOC},       {"DTOS", &TDB3Expr::FNDTOS},
      {"DOW", &TDB3Expr::FNDOW},         {"DOY", &TDB3Expr::FNDOY},
      {"EOF", &TDB3Expr::FNEOF},         {"EXP", &TDB3Expr::FNEXP},
      {"FCOUNT", &TDB3Expr::FNFCOUNT},   {"FIELD", &TDB3Expr::FNFIELD},
      {"IIF", &TDB3Expr::FNIIF},         {"INT", &TDB3Expr::FNINT},
      {"ISALPHA", &TDB3Expr::FNISALPHA}, {"ISBLANK", &TDB3Expr::FNISBLANK},
      {"ISLOWER", &TDB3Expr::FNISLOWER}, {"ISUPPER", &TDB3Expr::FNISUPPER},
      {"LEFT", &TDB3Expr::FNLEFT},       {"LEN", &TDB3Expr::FNLEN},
      {"LENGTH", &TDB3Expr::FNLEN},      {"LTRIM", &TDB3Expr::FNLTRIM},
      {"LOG", &TDB3Expr::FNLOG},         {"LOWER", &TDB3Expr::FNLOWER},
      {"MAX", &TDB3Expr::FNMAX},         {"MIN", &TDB3Expr::FNMIN},
      {"MOD", &TDB3Expr::FNMOD},         {"MONTH", &TDB3Expr::FNMONTH},
      {"NVL", &TDB3Expr::FNNVL},         {"RECCOUNT", &TDB3Expr::FNRECCOUNT},
      {"RECNO", &TDB3Expr::FNRECNO},     {"REPLICATE", &TDB3Expr::FNREPLICATE},
      {"RIGHT", &TDB3Expr::FNRIGHT},     {"ROUND", &TDB3Expr::FNROUND},
      {"SPACE", &TDB3Expr::FNSPACE},     {"SQRT", &TDB3Expr::FNSQRT},
      {"STR", &TDB3Expr::FNSTR},         {"STUFF", &TDB3Expr::FNSTUFF},
      {"SUBSTR", &TDB3Expr::FNSUBSTR},   {"SUBSTRING", &TDB3Expr::FNSUBSTR},
      {"TIME", &TDB3Expr::FNTIME},       {"RTRIM", &TDB3Expr::FNTRIM},
      {"TRIM", &TDB3Expr::FNTRIM},       {"TYPE", &TDB3Expr::FNTYPE},
      {"UPPER", &TDB3Expr::FNUPPER},     {"VAL", &TDB3Expr::FNVAL},
      {"YEAR", &TDB3Expr::FNYEAR},
  };
  // There are 55 entries; three are aliases, leaving 52 distinct methods. The assertion must be
  // updated whenever an entry is added.
  static_assert(std::size(kBuiltins) == 55, "52 functions under 55 names");
  return kBuiltins;
}

int32_t TDB3Expr::builtin_row(std::string_view NAME) {
  // The search is linear and case-sensitive. The first match wins, and -1 means the name is
  // unknown.
  const std::span<const builtin_entry> table = builtin_table();
  for (size_t k = 0; k < table.size(); ++k)
    if (NAME == table[k].name) return static_cast<int32_t>(k);
  return -1;
}

TDB3Value TDB3Expr::call_builtin_row(const std::string& NAME, const TDB3ValueList& ARGS,
                                     int32_t row) {
  // A negative row, meaning an unknown name, raises an error naming the function. Any other row is
  // taken as a valid index from builtin_row.
  if (row < 0) throw EDB3ExprError("TDB3Expr.CallBuiltin> Unknown function: \"%s\"", NAME);
  // The entry's member-function pointer is called on this object with the evaluated arguments.
  return (this->*builtin_table()[static_cast<size_t>(row)].method)(ARGS);
}
