// Sound-alike codes for matching names. Each routine keeps its own numbered steps;
// the variants differ from the textbook algorithms in small ways that stored codes
// depend on, so the steps are followed literally.
#include <string>

#include "classlib/Text.h"
#include "netlib/wvutil_string.h"

namespace wvutil_string {

namespace {

// Up to `n` characters of `w` from the 0-based index `at`; shorter near the end,
// empty beyond it.
std::string_view piece(std::string_view w, size_t at, size_t n) {
  if (at >= w.size()) return {};
  return w.substr(at, n);
}

// True when `x` followed by a comma occurs anywhere inside `list` (a plain substring
// search, so a short piece near the end of a word can match the tail of an entry).
bool in_list(std::string_view x, std::string_view list) {
  std::string key(x);
  key += ',';
  return list.find(key) != std::string_view::npos;
}

// Replaces every occurrence of `from` by `to`, left to right, never rescanning what
// was put in.
void replace_all(std::string& w, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string r;
  size_t at = 0;
  while (true) {
    size_t found = w.find(from, at);
    if (found == std::string::npos) break;
    r.append(w, at, found - at);
    r.append(to);
    at = found + from.size();
  }
  r.append(w, at, std::string::npos);
  w.swap(r);
}

void replace_initial(std::string& w, std::string_view from, std::string_view to) {
  if (w.starts_with(from)) w.replace(0, from.size(), to);
}

void replace_final(std::string& w, std::string_view from, std::string_view to) {
  if (w.ends_with(from)) w.replace(w.size() - from.size(), from.size(), to);
}

}  // namespace

std::string SOUNDEX(std::string_view S) {
  // 1. Skip the leading characters of code 64 and below.
  size_t start = 0;
  while (start < S.size() && static_cast<unsigned char>(S[start]) <= 64) ++start;
  std::string_view w = S.substr(start);
  if (w.empty()) return std::string();
  // 2. The first letter stands for itself.
  std::string code(1, Text::UpChar(w[0]));
  // 3. A digit (or "." for none) for each further character, at most 255 of them.
  static constexpr char kDigits[] = ".123.12..22455.12623.1.2.2";
  static_assert(sizeof(kDigits) - 1 == 26);
  std::string digits;
  for (size_t k = 1; k < w.size() && k <= 255; ++k) {
    char c = Text::UpChar(w[k]);
    digits += (c >= 'A' && c <= 'Z') ? kDigits[c - 'A'] : '.';
  }
  // 4. From the front: drop the dots standing at the current place, then collapse a
  //    run of equal digits into its last one, then move on.
  size_t i = 0;
  while (i < digits.size()) {
    while (i < digits.size() && digits[i] == '.') digits.erase(i, 1);
    if (i >= digits.size()) break;
    while (i + 1 < digits.size() && digits[i + 1] == digits[i]) digits.erase(i, 1);
    ++i;
  }
  // 5. Exactly three digits.
  digits.resize(3, '0');
  return code + digits;
}

std::string METAPHONE(std::string_view S) {
  // 1. Lower case.
  std::string w = Text::LowerCase(S);
  if (w.empty()) return std::string();
  // 2. Silent first letters.
  if (in_list(piece(w, 0, 2), "ae,gn,kn,pn,wr,"))
    w.erase(0, 1);
  else if (piece(w, 0, 2) == "wh")
    w.erase(1, 1);
  // 3. An initial x sounds as s; an initial vowel is kept as it is.
  std::string code;
  auto is_vowel = [](char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; };
  if (!w.empty() && w[0] == 'x') {
    w[0] = 's';
  } else if (!w.empty() && is_vowel(w[0])) {
    code += w[0];
    w.erase(0, 1);
  }
  // 4. Code each character; a doubled letter counts once.
  const size_t n = w.size();
  for (size_t p = 0; p < n; ++p) {
    const char prev = p == 0 ? ' ' : w[p - 1];
    const char ch = w[p];
    if (ch == prev) continue;
    const std::string_view two = piece(w, p, 2), three = piece(w, p, 3);
    switch (ch) {
      case 'b':
        if (!(p + 1 == n && prev == 'm')) code += 'b';
        break;
      case 'c':
        if (two == "ch" || three == "cia")
          code += 'x';
        else if (in_list(two, "ci,ce,cy,"))
          code += prev == 's' ? 'k' : 's';
        else
          code += 'k';
        break;
      case 'd':
        code += in_list(three, "dge,dgy,dgi,") ? 'j' : 't';
        break;
      case 'f':
      case 'j':
      case 'l':
      case 'm':
      case 'n':
      case 'r':
        code += ch;
        break;
      case 'g':
        if (p == 0) break;
        if (in_list(piece(w, p - 1, 3), "dge,dgy,dgi,dha,dhe,dhi,dho,dhu,")) break;
        code += in_list(two, "gi,ge,gy,") ? 'j' : 'k';
        break;
      case 'h':
        if (is_vowel(prev)) break;
        if (prev == 'c' || prev == 'g' || prev == 'p' || prev == 's' || prev == 't') break;
        if (in_list(two, "ha,he,hi,ho,hu,")) code += 'h';
        break;
      case 'k':
        if (prev != 'c') code += 'k';
        break;
      case 'p':
        code += two == "ph" ? 'f' : 'p';
        break;
      case 'q':
        code += 'k';
        break;
      case 's':
        code += (in_list(three, "sia,sio,") || two == "sh") ? 'x' : 's';
        break;
      case 't':
        if (in_list(three, "tia,tio,"))
          code += 'x';
        else if (two == "th")
          code += '0';
        else if (three == "too")
          code += '2';
        else if (three != "tch")
          code += 't';
        break;
      case 'v':
        code += 'f';
        break;
      case 'w':
        if (in_list(two, "wa,we,wi,wo,wu,")) code += 'w';
        break;
      case 'x':
        code += "ks";
        break;
      case 'y':
        if (in_list(two, "ya,ye,yi,yo,yu,")) code += 'y';
        break;
      case 'z':
        code += 's';
        break;
      default:
        break;
    }
  }
  return code;
}

std::string METAPHONE2(std::string_view S) {
  // 1. Capitals, letters only; the code may not grow longer than the original text.
  const std::string u = Text::UpperCase(S);
  const size_t l0 = u.size();
  std::string w;
  for (char c : u)
    if (c >= 'A' && c <= 'Z') w += c;
  if (w.empty()) return std::string();
  // 2. Silent first letters, the pairs read position by position from two texts.
  static constexpr char kFirst[] = "AGKPW", kSecond[] = "ENNNR";
  if (w.size() >= 2) {
    for (size_t k = 0; k < 5; ++k) {
      if (w[0] == kFirst[k] && w[1] == kSecond[k]) {
        w.erase(0, 1);
        break;
      }
    }
  }
  // 3. An initial X, an initial WH and a final S.
  if (w[0] == 'X') w[0] = 'S';
  if (w.size() > 2 && w.starts_with("WH")) w.erase(1, 1);
  if (w.size() > 1 && w.back() == 'S') w.pop_back();
  // 4./5. Code letter by letter (pos is 1-based as in the rules).
  auto is_vowel = [](char c) { return c == 'A' || c == 'E' || c == 'I' || c == 'O' || c == 'U'; };
  auto is_front = [](char c) { return c == 'E' || c == 'I' || c == 'Y'; };
  auto at = [&w](size_t pos) { return pos >= 1 && pos <= w.size() ? w[pos - 1] : ' '; };
  std::string code;
  for (size_t pos = 1; pos <= w.size(); ++pos) {
    const char ch = at(pos), prev = at(pos - 1), next = at(pos + 1), next2 = at(pos + 2);
    const bool last = pos == w.size();
    if (pos == 1 && is_vowel(ch)) {
      code += ch;
    } else if (ch != next) {
      switch (ch) {
        case 'B':
          if (!(last && prev == 'M')) code += 'B';
          break;
        case 'C':
          if (pos > 2 && prev == 'S' && is_front(next)) {
            // SCE, SCI, SCY: silent
          } else if (pos > 1 && next == 'I' && next2 == 'A') {
            code += 'X';
          } else if (is_front(next)) {
            code += 'S';
          } else if (!(pos > 2 && prev == 'S' && next == 'H') && next == 'H' &&
                     (pos != 1 || is_vowel(next2))) {
            code += 'X';
          } else if (!(pos > 2 && prev == 'S' && next == 'H') && next != 'H' && prev == 'C') {
            code += 'C';
          } else {
            code += 'K';
          }
          break;
        case 'D':
          code += (next == 'G' && is_front(next2)) ? 'J' : 'T';
          break;
        case 'F':
        case 'J':
        case 'L':
        case 'M':
        case 'N':
        case 'R':
          code += ch;
          break;
        case 'G': {
          std::string_view tail = std::string_view(w).substr(pos - 1);
          if ((next == 'H' && !is_vowel(next2)) || tail == "GNED" || tail == "GN" ||
              (prev == 'D' && is_front(next)))
            break;
          code += (is_front(next) && prev != 'G') ? 'J' : 'K';
          break;
        }
        case 'H':
          if (prev == 'C' || prev == 'S' || prev == 'P' || prev == 'T' || prev == 'G') break;
          if (is_vowel(prev) && !is_vowel(next)) break;
          code += 'H';
          break;
        case 'K':
          if (prev != 'C') code += 'K';
          break;
        case 'P':
          code += next == 'H' ? 'F' : 'P';
          break;
        case 'Q':
          code += 'K';
          break;
        case 'S':
          if ((pos > 2 && next == 'I' && (next2 == 'O' || next2 == 'A')) || next == 'H')
            code += 'X';
          else
            code += 'S';
          break;
        case 'T':
          if (next == 'I' && (next2 == 'O' || next2 == 'A'))
            code += 'X';
          else if (next == 'H')
            code += (pos == 1 && !is_vowel(next2)) ? 'T' : '0';
          else if (!(next == 'C' && next2 == 'H'))
            code += 'T';
          break;
        case 'V':
          code += 'F';
          break;
        case 'W':
        case 'Y':
          if (is_vowel(next)) code += ch;
          break;
        case 'X':
          code += "KS";
          break;
        case 'Z':
          code += 'S';
          break;
        default:  // vowels after the first position
          break;
      }
    }
    if (code.size() + 1 > l0) break;  // longer than L0 - 1
  }
  return code;
}

std::string CARVERPHONE(std::string_view S) {
  // 1. Lower-case letters, other runs as single spaces, trimmed.
  std::string w = Text::LowerCase(SPACESONLY(Text::UpperCase(S)));
  if (w.empty()) return std::string();
  // 2. A final e is silent.
  if (w.back() == 'e') w.pop_back();
  auto is_vowel = [](char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; };
  // 3.1
  replace_all(w, "ugh", "u2f");
  replace_all(w, "gn", "2n");
  replace_final(w, "mb", "m2");
  // 3.2
  static constexpr std::string_view kStep2[][2] = {
      {"cq", "2q"}, {"ci", "si"}, {"ce", "se"}, {"cy", "sy"}, {"tch", "2ch"}, {"c", "k"},
      {"q", "k"},   {"x", "k"},   {"v", "f"},   {"dg", "2g"}, {"tio", "sio"}, {"tia", "sia"},
      {"d", "t"},   {"ph", "fh"}, {"b", "p"},   {"sh", "s2"}, {"z", "s"}};
  for (const auto& r : kStep2) replace_all(w, r[0], r[1]);
  // 3.3
  for (size_t k = 0; k < w.size(); ++k)
    if (is_vowel(w[k])) w[k] = k == 0 ? 'A' : '3';
  // 3.4
  replace_all(w, "j", "y");
  replace_initial(w, "y3", "Y3");
  replace_initial(w, "y", "A");
  replace_all(w, "y", "3");
  // 3.5
  replace_all(w, "3gh3", "3kh3");
  replace_all(w, "gh", "22");
  replace_all(w, "g", "k");
  // 3.6
  for (char& c : w)
    if (c == 's' || c == 't' || c == 'p' || c == 'k' || c == 'f' || c == 'm' || c == 'n')
      c = Text::UpChar(c);
  // 3.7
  replace_all(w, "w3", "W3");
  replace_all(w, "wh3", "Wh3");
  replace_final(w, "w", "3");
  replace_all(w, "w", "2");
  // 3.8
  replace_initial(w, "h", "A");
  replace_all(w, "h", "2");
  // 3.9
  replace_all(w, "r3", "R3");
  replace_final(w, "r", "3");
  replace_all(w, "r", "2");
  // 3.10
  replace_all(w, "l3", "L3");
  replace_final(w, "l", "3");
  replace_all(w, "l", "2");
  // 3.11
  replace_all(w, "2", "");
  // 3.12
  replace_final(w, "3", "A");
  replace_all(w, "3", "");
  // 3.13
  w += "1111111111";
  w.resize(10);
  return w;
}

}  // namespace wvutil_string
