#include "netlib/wvutil_numeric.h"

#include <atomic>
#include <bit>
#include <cmath>

#include "classlib/Exception.h"

namespace wvutil_numeric {

namespace {

// The new value from the old one without signed overflow: fetch_add itself wraps
// (two's complement), so the returned value must wrap the same way.
int32_t wrap_add(int32_t v, uint32_t d) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) + d);
}

[[noreturn]] void raise_range() { throw ERangeError("Range check error"); }

// Decimal digits with "," before every group of three from the right; the sign, if
// any, stays in front.
std::string comma_groups(const std::string& decimal) {
  size_t start = (!decimal.empty() && decimal[0] == '-') ? 1 : 0;
  size_t digits = decimal.size() - start;
  std::string out = decimal.substr(0, start);
  for (size_t i = 0; i < digits; ++i) {
    if (i > 0 && (digits - i) % 3 == 0) out += ',';
    out += decimal[start + i];
  }
  return out;
}

std::string hex_digits(uint64_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  while (n != 0) {
    out.insert(out.begin(), kDigits[n & 0xF]);
    n >>= 4;
  }
  return out;
}

std::string pad_zeros(std::string s, int32_t width) {
  if (width > 0 && s.size() < static_cast<size_t>(width)) {
    s.insert(0, static_cast<size_t>(width) - s.size(), '0');
  }
  return s;
}

// One band of a size or rate text: the limit the value must be below, the divisor of
// the two-decimal form (0 for the value itself) and the suffix.
struct Band {
  long double limit;  // the last band has no limit
  long double divisor;
  const char* suffix;
};

template <typename T>
std::string banded(T n, const Band (&bands)[4]) {
  for (size_t i = 0; i < 4; ++i) {
    const Band& b = bands[i];
    if (i == 3 || static_cast<long double>(n) < b.limit) {
      if (b.divisor == 0) return std::to_string(n) + b.suffix;
      return FLOAT2PLACES(static_cast<long double>(n) / b.divisor) + b.suffix;
    }
  }
  return std::string();  // not reached: the last band takes every value
}

// r, w and x for the bits 4, 2 and 1 of one digit's value, at 0-based position `at`.
void perm_triplet(std::string& s, int32_t part, size_t at) {
  if (part & 4) s[at] = 'r';
  if (part & 2) s[at + 1] = 'w';
  if (part & 1) s[at + 2] = 'x';
}

}  // namespace

int32_t LOCKEDINC(int32_t& counter) {
  return wrap_add(std::atomic_ref<int32_t>(counter).fetch_add(1), 1u);
}

int32_t LOCKEDDEC(int32_t& counter) {
  return wrap_add(std::atomic_ref<int32_t>(counter).fetch_sub(1), 0xFFFFFFFFu);
}

uint8_t HIOF8BIT(uint8_t b) { return static_cast<uint8_t>(b >> 4); }
uint8_t LOOF8BIT(uint8_t b) { return static_cast<uint8_t>(b & 0x0F); }
uint8_t HIOF16BIT(uint16_t w) { return static_cast<uint8_t>(w >> 8); }
uint8_t LOOF16BIT(uint16_t w) { return static_cast<uint8_t>(w & 0xFF); }
uint16_t HIOF32BIT(uint32_t l) { return static_cast<uint16_t>(l >> 16); }
uint16_t LOOF32BIT(uint32_t l) { return static_cast<uint16_t>(l & 0xFFFF); }
uint32_t HIOF64BIT(uint64_t q) { return static_cast<uint32_t>(q >> 32); }
uint32_t LOOF64BIT(uint64_t q) { return static_cast<uint32_t>(q & 0xFFFFFFFFu); }

uint8_t JOIN8BIT(uint8_t hi, uint8_t lo) {
  return static_cast<uint8_t>((static_cast<uint32_t>(hi) * 16u + lo) % 256u);
}
uint16_t JOIN16BIT(uint8_t hi, uint8_t lo) {
  return static_cast<uint16_t>((static_cast<uint32_t>(hi) << 8) | lo);
}
uint32_t JOIN32BIT(uint16_t hi, uint16_t lo) { return (static_cast<uint32_t>(hi) << 16) | lo; }
uint64_t JOIN64BIT(uint32_t hi, uint32_t lo) { return (static_cast<uint64_t>(hi) << 32) | lo; }

uint8_t SWAP8BIT(uint8_t b) { return static_cast<uint8_t>((b << 4) | (b >> 4)); }
uint16_t SWAP16BIT(uint16_t w) { return static_cast<uint16_t>((w << 8) | (w >> 8)); }
uint32_t SWAP32BIT(uint32_t l) {
  return (l >> 24) | ((l >> 8) & 0x0000FF00u) | ((l << 8) & 0x00FF0000u) | (l << 24);
}
uint64_t SWAP64BIT(uint64_t q) {
  return (static_cast<uint64_t>(SWAP32BIT(static_cast<uint32_t>(q))) << 32) |
         SWAP32BIT(static_cast<uint32_t>(q >> 32));
}

// The 8- and 16-bit counts are taken modulo the width as well: a count beyond the
// width has no meaning of its own, and the modulo keeps the shifts defined.
uint8_t LROT8(uint8_t b, uint8_t n) { return std::rotl(b, n % 8); }
uint8_t RROT8(uint8_t b, uint8_t n) { return std::rotr(b, n % 8); }
uint16_t LROT16(uint16_t w, uint32_t n) { return std::rotl(w, static_cast<int>(n % 16)); }
uint16_t RROT16(uint16_t w, uint32_t n) { return std::rotr(w, static_cast<int>(n % 16)); }
uint32_t LROT32(uint32_t l, uint32_t n) { return std::rotl(l, static_cast<int>(n % 32)); }
uint32_t RROT32(uint32_t l, uint32_t n) { return std::rotr(l, static_cast<int>(n % 32)); }
uint64_t LROT64(uint64_t q, uint32_t n) { return std::rotl(q, static_cast<int>(n % 64)); }
uint64_t RROT64(uint64_t q, uint32_t n) { return std::rotr(q, static_cast<int>(n % 64)); }

namespace {

// (bit - 1) mod m with bit 0 mapping to m - 1.
unsigned bit_position(uint8_t bit, unsigned m) { return (static_cast<unsigned>(bit) + m - 1) % m; }

template <typename T>
void set_bit(T& v, uint8_t bit, bool value, unsigned m) {
  unsigned p = bit_position(bit, m);
  if (p >= sizeof(T) * 8) return;
  T mask = static_cast<T>(T{1} << p);
  v = value ? static_cast<T>(v | mask) : static_cast<T>(v & static_cast<T>(~mask));
}

template <typename T>
bool get_bit(T v, uint8_t bit, unsigned m) {
  unsigned p = bit_position(bit, m);
  if (p >= sizeof(T) * 8) return false;
  return ((v >> p) & 1u) != 0;
}

}  // namespace

void SET8BIT(uint8_t& b, uint8_t bit, bool value) { set_bit(b, bit, value, 32); }
void SET16BIT(uint16_t& w, uint8_t bit, bool value) { set_bit(w, bit, value, 32); }
void SET32BIT(uint32_t& l, uint8_t bit, bool value) { set_bit(l, bit, value, 32); }
void SET64BIT(uint64_t& q, uint8_t bit, bool value) { set_bit(q, bit, value, 64); }
bool GET8BIT(uint8_t b, uint8_t bit) { return get_bit(b, bit, 32); }
bool GET16BIT(uint16_t w, uint8_t bit) { return get_bit(w, bit, 32); }
bool GET32BIT(uint32_t l, uint8_t bit) { return get_bit(l, bit, 32); }
bool GET64BIT(uint64_t q, uint8_t bit) { return get_bit(q, bit, 64); }

bool ODD(uint8_t b) { return (b & 1u) != 0; }
bool EVEN(uint8_t b) { return (b & 1u) == 0; }
bool ISNUMERIC(char c) { return c >= '0' && c <= '9'; }

bool ISNUMERICSTRING(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!ISNUMERIC(c) && c != '-' && c != '.') return false;
  }
  return true;
}

void DIVMOD(int32_t dividend, uint16_t divisor, uint16_t& quotient, uint16_t& remainder) {
  if (divisor == 0) throw EDivByZero("Division by zero");
  int32_t d = divisor;
  quotient = static_cast<uint16_t>(dividend / d);
  remainder = static_cast<uint16_t>(dividend % d);
}

int32_t MAX_(int32_t a, int32_t b) { return a > b ? a : b; }
int32_t MIN_(int32_t a, int32_t b) { return a < b ? a : b; }

std::string BINARYTOSTRING(uint8_t b) {
  std::string s = "00000000";
  for (int i = 1; i <= 8; ++i) {
    if (b & (1u << (8 - i))) s[static_cast<size_t>(i - 1)] = '1';
  }
  return s;
}

std::string INTEGERTOSTRING(int32_t n) { return std::to_string(n); }
std::string INTEGER64TOSTRING(int64_t n) { return std::to_string(n); }
std::string ADDRESSTOSTRING(uint32_t l) { return std::to_string(l); }
std::string INTEGERTOCOMMASTR(int32_t n) { return comma_groups(INTEGERTOSTRING(n)); }
std::string INTEGER64TOCOMMASTR(int64_t n) { return comma_groups(INTEGER64TOSTRING(n)); }

std::string INTEGERTOHEX(int32_t n) { return hex_digits(static_cast<uint32_t>(n)); }
std::string INTEGERTOHEXPAD(int32_t n, int32_t width) { return pad_zeros(INTEGERTOHEX(n), width); }
std::string INTEGER64TOHEX(uint64_t n) { return hex_digits(n); }
std::string INTEGER64TOHEXPAD(uint64_t n, int32_t width) {
  return pad_zeros(INTEGER64TOHEX(n), width);
}

std::string FLOAT2PLACES(long double x) {
  // 1. Truncate x * 100 in extended precision; it must fit 32 bits.
  long double scaled = x * 100.0L;
  if (!std::isfinite(scaled)) raise_range();
  long double t = std::trunc(scaled);
  if (t < static_cast<long double>(INT32_MIN) || t > static_cast<long double>(INT32_MAX)) {
    raise_range();
  }
  int64_t v = static_cast<int64_t>(t);
  // 2. A zero is one digit, without sign or decimals.
  if (v == 0) return "0";
  // 3. Sign, whole part, ".", two decimals.
  int64_t a = v < 0 ? -v : v;
  std::string out = v < 0 ? "-" : "";
  out += std::to_string(a / 100);
  out += '.';
  int64_t cents = a % 100;
  if (cents < 10) out += '0';
  out += std::to_string(cents);
  return out;
}

std::string SIZESTAMPPREFIX(uint32_t n) {
  static const Band kBands[4] = {{1024.0L, 0, "b"},
                                 {1024000.0L, 1024.0L, "kb"},
                                 {1024000000.0L, 1024000.0L, "mb"},
                                 {0, 1024000000.0L, "gb"}};
  return banded(n, kBands);
}

std::string SIZESTAMP(int32_t n) {
  static const Band kBands[4] = {{1024.0L, 0, "bps"},
                                 {1024000.0L, 1024.0L, "kbps"},
                                 {1024000000.0L, 1024000.0L, "mbps"},
                                 {0, 1024000000.0L, "gbps"}};
  return banded(n, kBands);
}

std::string NICSIZESTAMP(int32_t n) {
  // Decimal limits with binary divisors in the middle bands: that is how these rates
  // have always been printed, and callers compare the texts.
  static const Band kBands[4] = {{1000.0L, 0, " Bps"},
                                 {1000000.0L, 1024.0L, " KBps"},
                                 {1000000000.0L, 1024000.0L, " MBps"},
                                 {0, 1000000000.0L, " GBps"}};
  return banded(n, kBands);
}

std::string INTEGERTOUNIXATTR(int32_t n) {
  // 1. Start from no permissions.
  std::string s = "---------";
  // 2. Hundreds: owner.
  int32_t h = n / 100;
  if (h < 0 || h > 255) raise_range();
  // 3.
  perm_triplet(s, h, 0);
  // 4. Tens: group.
  int32_t t = (n - h * 100) / 10;
  if (t < 0) raise_range();
  perm_triplet(s, t, 3);
  // 5. Units: others.
  int32_t u = n % 10;
  if (u < 0) raise_range();
  perm_triplet(s, u, 6);
  return s;
}

int32_t UNIXATTRTOINTEGER(std::string_view s) {
  if (s.size() != 9) return -1;
  static const char kLetters[9] = {'r', 'w', 'x', 'r', 'w', 'x', 'r', 'w', 'x'};
  int32_t out = 0;
  for (size_t i = 0; i < 9; ++i) {
    if (s[i] == kLetters[i]) out += 1 << (8 - i);
  }
  return out;
}

}  // namespace wvutil_numeric
