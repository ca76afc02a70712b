/*
 * Implements the byte-text helpers: single-character case maps applied across whole strings,
 * comparisons that fold ASCII letters only (CompareText, SameText) or use the ISO-8859-1 table
 * (IsoSameText), trimming done as views with owning copies built on top, and the 1-based Pos and
 * Copy.
 */
#include "classlib/Text.h"

#include <algorithm>

namespace Text {

char IsoUpChar(char c) {
  // The unsigned cast lets codes above 127 compare as 128..255 rather than as negatives where char
  // is signed.
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 'a' && u <= 'z') return static_cast<char>(u - 32);
  if (u >= 224 && u <= 254 && u != 247) return static_cast<char>(u - 32);
  // 255 minus 32 would give 223, which IsoLoChar leaves alone, so 255 maps to 'Y' instead.
  if (u == 255) return 'Y';
  return c;
}

char IsoLoChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 'A' && u <= 'Z') return static_cast<char>(u + 32);
  if (u >= 192 && u <= 222 && u != 215) return static_cast<char>(u + 32);
  return c;
}

std::string UpperCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = UpChar(c);
  return r;
}

std::string LowerCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = LoChar(c);
  return r;
}

std::string IsoUpperCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = IsoUpChar(c);
  return r;
}

std::string IsoLowerCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = IsoLoChar(c);
  return r;
}

bool SameText(std::string_view a, std::string_view b) { return CompareText(a, b) == 0; }

bool IsoSameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Lengths must match first; the bytes are then compared pairwise after folding, which gives
  // equality but no order.
  for (size_t k = 0; k < a.size(); ++k)
    if (IsoUpChar(a[k]) != IsoUpChar(b[k])) return false;
  return true;
}

int CompareText(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t k = 0; k < n; ++k) {
    // Both bytes fold to capitals and compare unsigned: "abc" against "ABD" stops at 'C' (67)
    // below 'D' (68) and gives -1, and '_' (95) sorts after every letter.
    unsigned char x = static_cast<unsigned char>(UpChar(a[k]));
    unsigned char y = static_cast<unsigned char>(UpChar(b[k]));
    if (x != y) return x < y ? -1 : 1;
  }
  // With a common prefix the shorter text comes first: "ab" sorts before "abc".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int CompareStr(std::string_view a, std::string_view b) {
  int r = a.compare(b);
  // std::string_view::compare may return any magnitude; this narrows it to -1, 0 or 1.
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

namespace {
// Every control code and the space count as blank; bytes above 127 never do.
bool is_blank(char c) { return static_cast<unsigned char>(c) <= 32; }
}  // namespace

std::string_view TrimView(std::string_view s) { return TrimRightView(TrimLeftView(s)); }

std::string_view TrimLeftView(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && is_blank(s[b])) ++b;
  return s.substr(b);
}

std::string_view TrimRightView(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && is_blank(s[e - 1])) --e;
  return s.substr(0, e);
}

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

std::string TrimLeft(std::string_view s) { return std::string(TrimLeftView(s)); }

std::string TrimRight(std::string_view s) { return std::string(TrimRightView(s)); }

size_t Pos(std::string_view sub, std::string_view s, size_t from) {
  // An empty sub, a from of 0 or a from past the end all give 0. Pos("lo", "hello") finds offset 3
  // and returns 4.
  if (sub.empty() || from < 1 || from > s.size()) return 0;
  size_t p = s.find(sub, from - 1);
  return p == std::string_view::npos ? 0 : p + 1;
}

std::string Copy(std::string_view s, int64_t index, int64_t count) {
  if (index < 1) index = 1;
  // Copy("hello", 4, 10) starts at offset 3 and takes min(10, 2) = 2 characters, giving "lo"; an
  // index past the end or a count of 0 or less gives "".
  if (count <= 0 || index > static_cast<int64_t>(s.size())) return "";
  size_t start = static_cast<size_t>(index - 1);
  size_t len = std::min(static_cast<size_t>(count), s.size() - start);
  return std::string(s.substr(start, len));
}

std::string StringOfChar(char c, int64_t count) {
  return count > 0 ? std::string(static_cast<size_t>(count), c) : std::string();
}

bool StartsText(std::string_view prefix, std::string_view s) {
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

bool EndsText(std::string_view suffix, std::string_view s) {
  return s.size() >= suffix.size() && SameText(s.substr(s.size() - suffix.size()), suffix);
}

std::string IntToStr(int64_t v) { return std::to_string(v); }

std::string IntToHex(uint64_t v, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  do {
    // Digits are prepended from the low nibble up, and the do-while yields "0" for 0.
    // IntToHex(255, 4) builds "FF" and pads it to "00FF"; a longer result is never cut.
    s.insert(s.begin(), kDigits[v & 15]);
    v >>= 4;
  } while (v);
  if (static_cast<int>(s.size()) < digits) s.insert(0, static_cast<size_t>(digits) - s.size(), '0');
  return s;
}

}  // namespace Text
