/*
 * Runs tables of inputs through the wildcard, wildcard-detection, neighbouring-key and two
 * percentage-score helpers of wvutil_string and compares each result with a fixed expectation. The
 * tests share no state, and every check streams its inputs so that a failure inside a loop names
 * its row.
 */
#include <gtest/gtest.h>

#include <string>

#include "netlib/wvutil_string.h"

namespace ws = wvutil_string;

namespace {

// The rows fix these rules. '*' spans any run. '?', '_' and '%' each stand for one character
// before the first star, but after a star only '?' stays a wildcard and '_' is literal. An empty
// mask or an empty text never matches, not even the two together.
TEST(WvUtilStringMatch, WildCompare) {
  struct Case {
    std::string mask, text;
    bool want;
  };
  const Case cases[] = {
      {"a*c", "abc", true},
      {"*", "abc", true},
      {"*abc", "abc", true},
      {"abc*", "abc", false},  // a final star needs one more character
      {"abc*", "abcd", true},
      {"a?c", "abc", true},
      {"a_c", "abc", true},
      {"a%c", "abc", true},
      {"a*b*b*c", "aXbYc", false},  // each part is searched after the previous one
      {"a*b*c", "aXbYc", true},
      {"abc", "", false},
      {"", "abc", false},
      {"", "", false},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"a**c", "abc", true},
      {"a%*%c", "abc", true},
      {"*.txt", "notes.txt", true},
      {"*.txt", "notes.txd", false},
      {"*?xt", "notes.txt", true},   // "?" in the last part matches any character
      {"*_xt", "notes.txt", false},  // "_" in a part stands for itself
      {"*_xt", "notes_xt", true},
      {"*o?e*", "notes.txt", true},  // "?" inside a searched part
      {"*o_e*", "notes.txt", false},
      {"a*x", "ax", true},
      {"a*ab", "ab", true},  // the last part is matched against the end of the whole text
      {"?", "a", true},
      {"?", "ab", false},
      {"*a*", "a", false},  // the part "a" is used up; nothing left for the final star
      {"*a*", "ba", false},
      {"*a*", "bab", true},
      {"*abcdef", "abc", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ws::WILDCOMPARE(c.mask, c.text), c.want) << c.mask << " ~ " << c.text;
}

// '*', '?' and '%' make a string count as a wildcard but '_' does not, even though WILDCOMPARE
// lets a leading '_' match one character.
TEST(WvUtilStringMatch, IsWildcard) {
  struct Case {
    std::string s;
    bool want;
  };
  const Case cases[] = {{"a_b", false}, {"a%b", true}, {"a*", true},
                        {"?", true},    {"", false},   {"abc", false}};
  for (const auto& c : cases) EXPECT_EQ(ws::ISWILDCARD(c.s), c.want) << c.s;
}

// Only uppercase pairs are judged: a lowercase letter on either side gives false even for keys
// next to each other. Equal characters, digits included, give true, while keys two apart on a
// QWERTY row, such as Q and E or M and B, are not similar.
TEST(WvUtilStringMatch, FatFingerSimilar) {
  struct Case {
    char a, b;
    bool want;
  };
  const Case cases[] = {
      {'Q', 'W', true},  {'q', 'w', false}, {'L', 'L', true},  {'Q', 'A', true},
      {'Q', 'E', false}, {'W', 'Q', true},  {'Q', 'w', false}, {'P', 'O', true},
      {'P', 'L', true},  {'P', 'K', false}, {'Z', 'X', true},  {'1', '1', true},
      {'1', '2', false}, {'F', 'C', true},  {'M', 'N', true},  {'M', 'B', false},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::FATFINGERSIMILAR(c.a, c.b), c.want) << c.a << c.b;
}

// The expected score is 100 * (1 - distance / longer length), and 0 when either side is empty. For
// example, book/back is 2 edits over 4 letters, giving 50. 'ab'/'ba' costs two substitutions and
// scores 0, so a swap earns no credit.
TEST(WvUtilStringMatch, Levenshtein) {
  struct Case {
    std::string a, b;
    double want;
  };
  const Case cases[] = {
      {"book", "back", 50.0}, {"abc", "abc", 100.0},
      {"abc", "", 0.0},       {"", "abc", 0.0},
      {"", "", 0.0},          {"kitten", "sitting", 100.0 * (1.0 - 3.0 / 7.0)},
      {"abc", "xyz", 0.0},    {"a", "ab", 50.0},
      {"ab", "ba", 0.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(ws::LEVENSHTEIN(c.a, c.b), c.want) << c.a << " / " << c.b;
}

// The rows fit 100 * characters shared in order / longer length. 'ab' within 'abcd' is 2/4 = 50,
// 'aXbXc' against 'abc' is 3/5 = 60, and 24 against 25 'a's is 24/25 = 96, because lengths
// totalling 49 are still scored.
TEST(WvUtilStringMatch, Similarity) {
  struct Case {
    std::string a, b;
    double want;
  };
  const Case cases[] = {
      {"abcd", "acbd", 75.0},
      {std::string(25, 'a'), std::string(25, 'a'), 0.0},  // refused: lengths add up to 50
      {std::string(24, 'a'), std::string(25, 'a'), 96.0},
      {"abc", "", 0.0},
      {"", "abc", 0.0},
      {"abc", "abc", 100.0},
      {"abc", "xyz", 0.0},
      {"ab", "abcd", 50.0},
      {"aXbXc", "abc", 60.0},
      {"Abc", "abc", 100.0 * 2.0 / 3.0},  // case-sensitive
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(ws::SIMILARITY(c.a, c.b), c.want) << c.a << " / " << c.b;
}

}  // namespace
