/*
 * String helpers for cutting pieces off the front of a mutable string, trimming, filtering and
 * cleaning characters, 1-based searching, padding and centring, replacing text and tabs, case and
 * code-page mapping, and reading integers from text. The FETCH routines share cut_at: each returns
 * the piece before a delimiter and erases that piece and the delimiter from S. The three space-run
 * filters share keep_and_space_runs, which ends in TRIM. The case-insensitive routines search an
 * upper-cased copy and use the index found there on the original text. None of the routines keeps
 * state between calls.
 */
#include "netlib/wvutil_string.h"

#include <algorithm>
#include <cstring>

#include "classlib/Numbers.h"
#include "classlib/Text.h"

namespace wvutil_string {

namespace {

// ASCII only: a byte above 127 is never a letter.
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_letter(c) || is_digit(c); }

// Keeps the characters `keep` accepts and turns each run of the others into one
// space; the result is trimmed of spaces.
template <typename Keep>
std::string keep_and_space_runs(std::string_view s, Keep keep) {
  std::string r;
  r.reserve(s.size());
  // in_run is true after a dropped character, so a run of dropped characters adds one space:
  // "ab--c" gives "ab c".
  bool in_run = false;
  for (char c : s) {
    if (keep(c)) {
      r += c;
      in_run = false;
    } else if (!in_run) {
      r += ' ';
      in_run = true;
    }
  }
  // A leading or trailing run has become a single space; TRIM removes it, so "--ab" gives "ab".
  return TRIM(r);
}

// Cuts `s` at `found` (an index into s, or npos) of a delimiter `len` long.
std::string cut_at(std::string& s, size_t found, size_t len) {
  // When nothing is found, swap moves all of s into the result and leaves s empty. Otherwise, for
  // s "a,b", found 1 and len 1, the result is "a" and s becomes "b".
  std::string result;
  if (found == std::string::npos) {
    result.swap(s);
    return result;
  }
  result = s.substr(0, found);
  s.erase(0, found + len);
  return result;
}

// Fixed look-alike tables: 0..29, 128..191 and 192..255. 30 and 31 are handled apart.
constexpr char kCleanLow[] = "oooooooooXoollo><|!Pg*|^v><-^v";
constexpr char kCleanHigh1[] = "CueaaaageeeiiiAAEaaooouuyOUcLYPfarounNao?--//!<>***|||||||||||||";
constexpr char kCleanHigh2[] = "|--|-+||||=+|=++-=--==-||||*****abcnEduto0nd80En=+><fj/~oo.vn2* ";
static_assert(sizeof(kCleanLow) - 1 == 30);
static_assert(sizeof(kCleanHigh1) - 1 == 64);
static_assert(sizeof(kCleanHigh2) - 1 == 64);

}  // namespace

// ---- Cutting ----

std::string FETCH(std::string& S, std::string_view Delimiter) {
  // An empty delimiter takes all of S and leaves S empty; it does not match at position 0.
  if (Delimiter.empty()) return cut_at(S, std::string::npos, 0);
  return cut_at(S, S.find(Delimiter), Delimiter.size());
}

std::string FETCHIGNORE(std::string& S, std::string_view Delimiter) {
  if (Delimiter.empty()) return cut_at(S, std::string::npos, 0);
  // The match is found in an upper-cased copy, but its index and Delimiter's length are used to
  // cut S itself.
  std::string up = Text::UpperCase(S);
  return cut_at(S, up.find(Text::UpperCase(Delimiter)), Delimiter.size());
}

std::string FETCHBYCHAR(std::string& S, char Ch) { return cut_at(S, S.find(Ch), 1); }

std::string FETCHBYCHARIGNORE(std::string& S, char Ch) {
  std::string up = Text::UpperCase(S);
  return cut_at(S, up.find(Text::UpChar(Ch)), 1);
}

std::string FETCHBYLENGTH(std::string& S, int N) {
  // A count of zero or less returns empty text and leaves S unchanged.
  if (N <= 0) return std::string();
  size_t n = std::min(S.size(), static_cast<size_t>(N));
  std::string result = S.substr(0, n);
  S.erase(0, n);
  return result;
}

std::string EXTRACTLEFT(std::string_view S, int N) {
  if (N <= 0 || S.empty()) return std::string();
  return std::string(S.substr(0, std::min(S.size(), static_cast<size_t>(N))));
}

std::string EXTRACTRIGHT(std::string_view S, int N) {
  if (N <= 0 || S.empty()) return std::string();
  size_t n = std::min(S.size(), static_cast<size_t>(N));
  return std::string(S.substr(S.size() - n));
}

std::string EXTRACTWORDAT(std::string_view S, int Pos) {
  // Pos is 1-based. The result is empty when Pos is outside S or falls on a character that is not
  // a letter or digit. For "ab cd" with Pos 4, the scan starts at 'c' and widens to give "cd".
  if (Pos < 1 || static_cast<size_t>(Pos) > S.size()) return std::string();
  size_t at = static_cast<size_t>(Pos) - 1;
  if (!is_alnum(S[at])) return std::string();
  size_t b = at, e = at + 1;
  while (b > 0 && is_alnum(S[b - 1])) --b;
  while (e < S.size() && is_alnum(S[e])) ++e;
  return std::string(S.substr(b, e - b));
}

// ---- Trimming and filtering ----

std::string TRIM(std::string_view S) {
  // Only ' ' is trimmed; tabs and line breaks stay.
  size_t b = 0, e = S.size();
  while (b < e && S[b] == ' ') ++b;
  while (e > b && S[e - 1] == ' ') --e;
  return std::string(S.substr(b, e - b));
}

std::string NOCRLF(std::string_view S) {
  std::string r;
  r.reserve(S.size());
  for (size_t k = 0; k < S.size(); ++k) {
    // Only a CR LF pair is dropped; a lone CR or LF stays, so "a\r\nb\r" gives "ab\r".
    if (S[k] == '\r' && k + 1 < S.size() && S[k + 1] == '\n') {
      ++k;
      continue;
    }
    r += S[k];
  }
  return r;
}

std::string NOANGLEBRACKETS(std::string_view S) {
  // A lone "<" or ">" is both the first and the last character; it has no inside.
  if (S.size() >= 2 && S.front() == '<' && S.back() == '>')
    return std::string(S.substr(1, S.size() - 2));
  return std::string(S);
}

std::string ALPHAONLY(std::string_view S) {
  std::string r;
  for (char c : S)
    if (is_letter(c)) r += c;
  return r;
}

// Only letters are kept; each run of anything else, digits included, becomes one space, so
// "ab12cd" gives "ab cd".
std::string SPACESONLY(std::string_view S) { return keep_and_space_runs(S, is_letter); }

std::string ALPHANUMERICSPACESONLY(std::string_view S) { return keep_and_space_runs(S, is_alnum); }

std::string ALPHANUMERICSPACESPUNCTUATIONONLY(std::string_view S) {
  return keep_and_space_runs(S, [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes 33..90 and 97..122 are kept. The space, "[\]^_`", "{|}~" and bytes above 122 become
    // space runs.
    return (u >= 33 && u <= 90) || (u >= 97 && u <= 122);
  });
}

std::string FILTER(std::string_view S, const WvCharSet& Set) {
  std::string r;
  r.reserve(S.size());
  for (char c : S)
    if (!Set.test(static_cast<unsigned char>(c))) r += c;
  return r;
}

std::string ONLYNUMERICSTRING(std::string_view S) {
  // Only the leading run is taken, so "12.5kg3" gives "12.5". The result is empty when the first
  // character does not qualify.
  size_t n = 0;
  while (n < S.size() && (is_digit(S[n]) || S[n] == '-' || S[n] == '.')) ++n;
  return std::string(S.substr(0, n));
}

char CLEANCHAR(char Ch) {
  unsigned char u = static_cast<unsigned char>(Ch);
  // Bytes 0..29 index kCleanLow directly.
  if (u < 30) return kCleanLow[u];
  if (u == 30) return '\0';
  if (u == 31) return ' ';
  // Bytes 32..127 pass through unchanged.
  if (u < 128) return Ch;
  // Each high table has exactly 64 entries, as the static_asserts check, so u - 128 and u - 192
  // stay in bounds.
  if (u < 192) return kCleanHigh1[u - 128];
  return kCleanHigh2[u - 192];
}

std::string CLEANSTR(std::string_view S) {
  std::string r(S);
  // The length never changes; a byte 30 becomes '\0' inside the string.
  for (char& c : r) c = CLEANCHAR(c);
  return r;
}

// ---- Searching and counting ----

int QUICKPOS(std::string_view Sub, std::string_view S) {
  // Results are 1-based with 0 for "not found", and an empty Sub also gives 0.
  if (Sub.empty()) return 0;
  size_t at = S.find(Sub);
  return at == std::string_view::npos ? 0 : static_cast<int>(at + 1);
}

int CHARPOS(char Ch, std::string_view S) {
  size_t at = S.find(Ch);
  return at == std::string_view::npos ? 0 : static_cast<int>(at + 1);
}

int POSLASTCHAR(char Ch, std::string_view S) {
  size_t at = S.rfind(Ch);
  return at == std::string_view::npos ? 0 : static_cast<int>(at + 1);
}

int INSTRARRAY(std::string_view S, const std::vector<std::string>& Arr) {
  // The search runs from the end, so with duplicates the last match wins. The index is 0-based,
  // unlike QUICKPOS, and -1 when absent.
  for (size_t k = Arr.size(); k > 0; --k)
    if (Arr[k - 1] == S) return static_cast<int>(k - 1);
  return -1;
}

int WORDCOUNT(std::string_view S) {
  int count = 0;
  bool in_word = false;
  for (char c : S) {
    // Space, tab and ';' separate words, and the count rises at each word start, so "a;;b c" gives
    // 3.
    bool sep = c == ' ' || c == '\t' || c == ';';
    if (!sep && !in_word) ++count;
    in_word = !sep;
  }
  return count;
}

bool ISCHARALPHA(char Ch) { return is_letter(Ch); }
bool ISCHARALPHANUMERIC(char Ch) { return is_alnum(Ch); }

int PCHARLEN(const char* P) { return P == nullptr ? 0 : static_cast<int>(std::strlen(P)); }

// ---- Building and changing ----

std::string REPLICATE(std::string_view S, int N) {
  std::string r;
  if (S.empty() || N <= 0) return r;
  r.reserve(S.size() * static_cast<size_t>(N));
  for (int k = 0; k < N; ++k) r += S;
  return r;
}

std::string REVERSESTR(std::string_view S) { return std::string(S.rbegin(), S.rend()); }

void INVERSESTRING(std::string& S, int N) {
  if (N <= 0) return;
  size_t n = std::min(S.size(), static_cast<size_t>(N));
  // Only the first N characters are reversed in place: "abcdef" with N 3 gives "cbadef".
  std::reverse(S.begin(), S.begin() + static_cast<std::ptrdiff_t>(n));
}

std::string LEFTJUSTIFYCH(std::string_view S, char Ch, int Width) {
  if (S.empty() || Width <= 0) return std::string();
  size_t w = static_cast<size_t>(Width);
  // Text longer than Width is cut to its leftmost Width characters; RIGHTJUSTIFYCH cuts the same
  // way.
  if (S.size() >= w) return std::string(S.substr(0, w));
  std::string r(S);
  r.append(w - S.size(), Ch);
  return r;
}

std::string RIGHTJUSTIFYCH(std::string_view S, char Ch, int Width) {
  if (S.empty() || Width <= 0) return std::string();
  size_t w = static_cast<size_t>(Width);
  if (S.size() >= w) return std::string(S.substr(0, w));
  std::string r(w - S.size(), Ch);
  r += S;
  return r;
}

std::string LEFTJUSTIFY(std::string_view S, int Width) { return LEFTJUSTIFYCH(S, ' ', Width); }
std::string RIGHTJUSTIFY(std::string_view S, int Width) { return RIGHTJUSTIFYCH(S, ' ', Width); }

std::string CENTER(std::string_view S, char Ch, int Width) {
  // 1. Nothing to centre.
  if (S.empty() || Width == 0) return std::string();
  // 2. An odd length first gains one fill character on the right.
  std::string r(S);
  if (r.size() % 2 == 1) r += Ch;
  // 3. Pad to Width; an odd pad puts its extra character on the right too.
  if (Width > 0 && r.size() < static_cast<size_t>(Width)) {
    // For "abc", '*' and 8, step 2 gives "abc*" and a pad of 4 splits 2 and 2: "**abc***". With
    // Width 7 the odd pad first adds one on the right: "*abc***".
    size_t pad = static_cast<size_t>(Width) - r.size();
    if (pad % 2 == 1) {
      r += Ch;
      --pad;
    }
    r = std::string(pad / 2, Ch) + r + std::string(pad / 2, Ch);
  }
  // 4. Otherwise the text of step 2 stands.
  return r;
}

std::string STRINGREPLACE(std::string_view S, std::string_view Old, std::string_view New,
                          TReplaceFlags Flags) {
  // 1. Nothing to search in; an empty search text finds nothing, so S stands.
  if (S.empty()) return std::string();
  if (Old.empty()) return std::string(S);
  // 2. Case-insensitive search runs over upper-cased copies; pieces come from S.
  const bool ignore_case = Flags.Contains(rfIgnoreCase);
  const std::string hay = ignore_case ? Text::UpperCase(S) : std::string(S);
  const std::string needle = ignore_case ? Text::UpperCase(Old) : std::string(Old);
  // 3./4. Walk forward; inserted text is never searched again.
  std::string r;
  size_t from = 0;
  while (true) {
    // from moves past each match, so matches never overlap: replacing "aa" with "b" in "aaa" under
    // rfReplaceAll gives "ba".
    size_t at = hay.find(needle, from);
    if (at == std::string::npos) break;
    r.append(S.substr(from, at - from));
    r.append(New);
    from = at + needle.size();
    if (!Flags.Contains(rfReplaceAll)) break;
  }
  r.append(S.substr(from));
  return r;
}

std::string REPLACECHAR(std::string_view S, char Old, char New) {
  std::string r(S);
  std::replace(r.begin(), r.end(), Old, New);
  return r;
}

std::string ENCODETABS(std::string_view S, int N) {
  // Zero spaces would be an empty search text; like STRINGREPLACE, leave S alone.
  if (N <= 0) return std::string(S);
  // Runs of exactly N spaces are replaced from left to right: with N 4, six spaces become a tab
  // and two spaces.
  return STRINGREPLACE(S, std::string(static_cast<size_t>(N), ' '), "\t", rfReplaceAll);
}

std::string DECODETABS(std::string_view S, int N) {
  // Each tab becomes N spaces whatever its column; an N of zero or less deletes tabs.
  std::string spaces(N > 0 ? static_cast<size_t>(N) : 0, ' ');
  std::string r;
  r.reserve(S.size());
  for (char c : S) {
    if (c == '\t')
      r += spaces;
    else
      r += c;
  }
  return r;
}

std::string PROPERCASE(std::string_view S) {
  const std::string low = Text::LowerCase(S);
  std::string r = low;
  for (size_t k = 0; k < r.size(); ++k) {
    // A character is raised when it is first, or when the character before it in the lower-cased
    // text is outside 'a'..'z'. So "hello-wORLD" gives "Hello-World" and "3rd" gives "3Rd".
    bool after_non_small = k == 0 || !(low[k - 1] >= 'a' && low[k - 1] <= 'z');
    if (after_non_small) r[k] = Text::UpChar(r[k]);
  }
  return r;
}

namespace {
// Byte pairs of the two code pages' German letters, first -> second for ASCIITOOEM.
struct CodePair {
  unsigned char from, to;
};
constexpr CodePair kToOem[] = {{129, 252}, {132, 228}, {142, 196}, {148, 246},
                               {153, 214}, {154, 220}, {225, 223}};

// Each byte takes the first pair whose matching side equals it, and bytes found in no pair stay as
// they are. reverse matches the to side and writes the from side.
std::string map_pairs(std::string_view s, bool reverse) {
  std::string r(s);
  for (char& c : r) {
    for (const auto& p : kToOem) {
      unsigned char from = reverse ? p.to : p.from;
      if (static_cast<unsigned char>(c) == from) {
        c = static_cast<char>(reverse ? p.from : p.to);
        break;
      }
    }
  }
  return r;
}
}  // namespace

std::string ASCIITOOEM(std::string_view S) { return map_pairs(S, false); }
std::string OEMTOASCII(std::string_view S) { return map_pairs(S, true); }

std::string SORTLETTERS(std::string_view S) {
  std::string r(S);
  std::stable_sort(r.begin(), r.end(), [](char a, char b) {
    // Bytes compare as unsigned, so bytes above 127 sort after all ASCII.
    return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
  });
  return r;
}

void FILLCHAR2(void* Buf, int Count, char Ch) {
  // A null buffer or a count of zero or less does nothing.
  if (Buf == nullptr || Count <= 0) return;
  std::memset(Buf, static_cast<unsigned char>(Ch), static_cast<size_t>(Count));
}

void FASTMOVE(const void* Source, void* Dest, int Count) {
  if (Source == nullptr || Dest == nullptr || Count <= 0) return;
  // memmove copies overlapping ranges correctly. Note that the order here is Source, then Dest,
  // the reverse of memmove's.
  std::memmove(Dest, Source, static_cast<size_t>(Count));
}

// ---- Conversions ----

namespace {
// The integer syntax of the two 32-bit readers: optional leading spaces or tabs, an
// optional sign, then decimal digits, or "$" / "0x" and hexadecimal digits, and
// nothing after them. Hexadecimal text may use the full unsigned 32-bit range (so
// "$FFFFFFFF" is -1 for the signed reader). Returns false for anything else.
bool read_integer(std::string_view s, bool& negative, uint64_t& magnitude, bool& hex) {
  size_t k = 0;
  while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
  negative = false;
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) negative = s[k++] == '-';
  hex = false;
  if (k < s.size() && s[k] == '$') {
    hex = true;
    ++k;
  } else if (k + 1 < s.size() && s[k] == '0' && (s[k + 1] == 'x' || s[k + 1] == 'X')) {
    hex = true;
    k += 2;
  }
  // Text holding only spaces, a sign or a prefix, with no digits after it, fails.
  if (k >= s.size()) return false;
  uint64_t v = 0;
  for (; k < s.size(); ++k) {
    char c = s[k];
    unsigned d;
    if (is_digit(c))
      d = static_cast<unsigned>(c - '0');
    else if (hex && c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    v = v * (hex ? 16 : 10) + d;
    // The check runs after every digit, so v stays at most 0xFFFFFFFF * 16 + 15 and the uint64_t
    // never overflows.
    if (v > 0xFFFFFFFFull) return false;
  }
  magnitude = v;
  return true;
}
}  // namespace

int32_t STRINGTOINTEGER(std::string_view S) {
  bool negative = false, hex = false;
  uint64_t v = 0;
  if (!read_integer(S, negative, v, hex)) return 0;
  if (hex) {
    uint32_t bits = static_cast<uint32_t>(v);
    // A minus before hexadecimal negates the bit pattern: "-$1" gives -1 and "-$FFFFFFFF" gives 1.
    if (negative) bits = 0u - bits;
    return static_cast<int32_t>(bits);
  }
  // Decimal text must lie within -2147483648..2147483647. Out-of-range text gives 0, the same as
  // unreadable text.
  if (negative) return v > 2147483648ull ? 0 : static_cast<int32_t>(-static_cast<int64_t>(v));
  return v > 2147483647ull ? 0 : static_cast<int32_t>(v);
}

uint32_t STRINGTOADDRESS(std::string_view S) {
  bool negative = false, hex = false;
  uint64_t v = 0;
  if (!read_integer(S, negative, v, hex)) return 0;
  // Any minus sign gives 0. Decimal text up to 4294967295 is accepted.
  if (negative) return 0;  // an address has no sign below zero
  return static_cast<uint32_t>(v);
}

int64_t STRINGTOINTEGER64(std::string_view S) { return Numbers::StrToInt64(S); }

uint8_t STRINGTOBINARY(std::string_view S) {
  std::string t = TRIM(S);
  // Short text is zero-padded on the left and only the first eight characters are read. Any
  // character other than '1' counts as 0, so "101" gives 5 and "111111110" gives 255.
  if (t.size() < 8) t.insert(0, 8 - t.size(), '0');
  unsigned v = 0;
  for (size_t k = 0; k < 8; ++k)
    if (t[k] == '1') v |= 128u >> k;
  return static_cast<uint8_t>(v);
}

// Counts of 64 or more give 0 instead of a shift by the full width or more.
uint64_t _SHR(uint64_t Value, uint8_t Count) { return Count >= 64 ? 0 : Value >> Count; }

}  // namespace wvutil_string
