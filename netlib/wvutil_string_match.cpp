// Loose comparison of texts: wildcard masks, keyboard neighbours and two similarity
// percentages.
#include <algorithm>
#include <string>
#include <vector>

#include "netlib/wvutil_string.h"

namespace wvutil_string {

namespace {

// True when `part` matches `text` at `at`: "?" matches any one character, every other
// character (also "_") only itself. The caller guarantees the part fits.
bool part_matches_at(std::string_view part, std::string_view text, size_t at) {
  for (size_t k = 0; k < part.size(); ++k)
    if (part[k] != '?' && part[k] != text[at + k]) return false;
  return true;
}

// 0-based index of the first place in text, at or after `from`, where `part` matches;
// npos when none.
size_t find_part(std::string_view part, std::string_view text, size_t from) {
  if (part.size() > text.size()) return std::string_view::npos;
  for (size_t at = from; at + part.size() <= text.size(); ++at)
    if (part_matches_at(part, text, at)) return at;
  return std::string_view::npos;
}

}  // namespace

bool WILDCOMPARE(std::string_view Mask, std::string_view Text) {
  // 1. An empty text matches nothing.
  if (Text.empty()) return false;
  // 2. "%" is a second spelling of "*"; runs of stars count as one.
  std::string m(Mask);
  std::replace(m.begin(), m.end(), '%', '*');
  for (size_t at = m.find("**"); at != std::string::npos; at = m.find("**", at)) m.erase(at, 1);
  if (m.empty()) return false;
  // 3. Positions are 0-based here (t in Text, k in m).
  size_t t = 0, k = 0;
  // 4. Walk mask and text together.
  while (true) {
    if (Text[t] == m[k] || m[k] == '?' || m[k] == '_') {
      // 4.1 One character matched.
      ++t;
      ++k;
    } else if (m[k] != '*') {
      // 4.2 A plain mismatch.
      return false;
    } else {
      // 4.3 A star: take the part up to the next star, or the rest of the mask.
      size_t next_star = m.find('*', k + 1);
      std::string_view rest = std::string_view(m).substr(k + 1);
      std::string_view part =
          next_star == std::string::npos ? rest : rest.substr(0, next_star - k - 1);
      if (next_star == std::string::npos) {
        // The last part must match the end of the whole text; it may overlap what
        // the mask before the star has already matched.
        if (part.empty()) return true;
        if (part.size() > Text.size()) return false;
        return part_matches_at(part, Text, Text.size() - part.size());
      }
      k = next_star;
      size_t found = find_part(part, Text, t);
      if (found == std::string_view::npos) return false;
      t = found + part.size();
    }
    // 4.4 Both must run out together.
    if (t >= Text.size() || k >= m.size()) return t >= Text.size() && k >= m.size();
  }
}

bool ISWILDCARD(std::string_view S) { return S.find_first_of("*?%") != std::string_view::npos; }

namespace {
// Keyboard neighbours of the capitals A..Z, in order.
constexpr const char* kNeighbours[26] = {
    "QWSZ",   "VGHN",  "XDFV", "SEFCX", "WSDR", "DRTGVC", "FTYHBV", "GYUJNB", "UJKO",
    "HUIKMN", "JIOLM", "LKOP", "NJK",   "BHJM", "IKLP",   "OL",     "AW",     "EDFT",
    "AWDXZ",  "RFGY",  "YHJI", "CFGB",  "QASE", "ZSDC",   "TGHU",   "ASX"};
}  // namespace

bool FATFINGERSIMILAR(char A, char B) {
  if (A == B) return true;
  if (A < 'A' || A > 'Z' || B < 'A' || B > 'Z') return false;
  return std::string_view(kNeighbours[A - 'A']).find(B) != std::string_view::npos;
}

double LEVENSHTEIN(std::string_view A, std::string_view B) {
  // 1. Nothing to compare.
  if (A.empty() || B.empty()) return 0;
  // 2. The edit distance, one row of the table at a time.
  std::vector<size_t> row(B.size() + 1);
  for (size_t j = 0; j <= B.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= A.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= B.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (A[i - 1] == B[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  // 3. As a percentage of the longer text.
  double r =
      1.0 - static_cast<double>(row[B.size()]) / static_cast<double>(std::max(A.size(), B.size()));
  return r >= 0 ? r * 100.0 : 0.0;
}

double SIMILARITY(std::string_view A, std::string_view B) {
  // 1. Long inputs are refused outright, which keeps the cost of a call bounded.
  if (A.empty() || B.empty() || A.size() + B.size() >= 50) return 0;
  // 2. Characters missing from the other text cannot be part of a common run.
  std::string a2, b2;
  for (char c : A)
    if (B.find(c) != std::string_view::npos) a2 += c;
  for (char c : B)
    if (a2.find(c) != std::string::npos) b2 += c;
  // 3. The longest common subsequence. A table gives the same length as a pruned
  //    depth-first search over (I, J, matched) would, in guaranteed quadratic time.
  std::vector<std::vector<size_t>> lcs(a2.size() + 1, std::vector<size_t>(b2.size() + 1, 0));
  for (size_t i = a2.size(); i-- > 0;) {
    for (size_t j = b2.size(); j-- > 0;) {
      lcs[i][j] = a2[i] == b2[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  // 4. As a percentage of the longer original text.
  return static_cast<double>(lcs[0][0]) / static_cast<double>(std::max(A.size(), B.size())) * 100.0;
}

}  // namespace wvutil_string
