#include <gtest/gtest.h>

#include <string>

#include "netlib/wvutil_internet.h"

namespace wi = wvutil_internet;

namespace {

std::string all_bytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  return s;
}

struct Case {
  std::string got, want;
};

TEST(WvUtilInternetUrl, EscapeEncode) {
  const Case cases[] = {
      {wi::ESCAPEENCODE("a b&c", true), "a+b%26c"},
      {wi::ESCAPEENCODE("a b&c", false), "a%20b%26c"},
      {wi::ESCAPEENCODE("\x92", false), "%27"},
      {wi::ESCAPEENCODE("\x91", false), "%27"},
      {wi::ESCAPEENCODE("\x93", false), "%93"},
      {wi::ESCAPEENCODE("100%:x", false), "100%25%3Ax"},
      {wi::ESCAPEENCODE("-.09azAZ+/?=~'", false), "-.09azAZ+/?=~'"},
      // Every control byte is escaped, 21..31 and 127 too.
      {wi::ESCAPEENCODE(std::string("\0\x01\x14\x15\x1F\x7F", 6), false), "%00%01%14%15%1F%7F"},
      {wi::ESCAPEENCODE("\x80\xFF", false), "%80%FF"},
      {wi::ESCAPEENCODE("", true), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(WvUtilInternetUrl, EncodeUri) {
  const Case cases[] = {
      {wi::ENCODEURI("a#b"), "a%23b"},
      {wi::ENCODEURICOMPONENT("a/b"), "a%2Fb"},
      {wi::ENCODEURI("http://h/p?q=1&r=a b;@!$'()*+,-._~"), "http://h/p?q=1&r=a%20b;@!$'()*+,-._~"},
      {wi::ENCODEURICOMPONENT("a=1&b@c:d"), "a%3D1%26b%40c%3Ad"},
      {wi::ENCODEURICOMPONENT("!'()*-._~Az9"), "!'()*-._~Az9"},
      {wi::ENCODEURI("\x92\x91\x7F"), "%27%27%7F"},
      {wi::ENCODEURI(std::string("\0\n", 2)), "%00%0A"},
      {wi::ENCODEURI("%"), "%25"},
      {wi::ENCODEURICOMPONENT(""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(WvUtilInternetUrl, EscapeDecode) {
  const Case cases[] = {
      {wi::ESCAPEDECODE("100%25"), "100%"},
      {wi::ESCAPEDECODE("50%zz"), "50%zz"},
      {wi::ESCAPEDECODE("%00"), std::string(1, '\0')},
      {wi::ESCAPEDECODE("a+b"), "a+b"},
      {wi::ESCAPEDECODE("a%20b%2fc"), "a b/c"},
      {wi::ESCAPEDECODE(""), ""},
      // Malformed escapes: a "%" without a valid pair stays as it is.
      {wi::ESCAPEDECODE("%"), "%"},
      {wi::ESCAPEDECODE("a%"), "a%"},
      {wi::ESCAPEDECODE("%0"), "%0"},
      {wi::ESCAPEDECODE("%%41"), "%%41"},  // the pair of the first "%" is "%4"
      {wi::ESCAPEDECODE("%4g"), "%4g"},
      {wi::ESCAPEDECODE("% 4"), "% 4"},
      {wi::ESCAPEDECODE("%4 "), "%4 "},
      {wi::ESCAPEDECODE("%-1"), "%-1"},
      {wi::ESCAPEDECODE("%+1"), "%+1"},
      {wi::ESCAPEDECODE("%0x"), "%0x"},
      {wi::ESCAPEDECODE("x%4"), "x\x04"},  // one digit at the very end still decodes
      {wi::ESCAPEDECODE("%41%42%"), "AB%"},
      {wi::ESCAPEDECODE("%2541"), "%41"},  // decoded once, not rescanned
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(WvUtilInternetUrl, RoundTripOfEveryByte) {
  // Every byte survives except the typographic quotes 145 and 146, which are sent as
  // the plain apostrophe on purpose.
  std::string want = all_bytes();
  want[0x91] = '\'';
  want[0x92] = '\'';
  const std::string bytes = all_bytes();
  EXPECT_EQ(wi::ESCAPEDECODE(wi::ESCAPEENCODE(bytes, false)), want);
  EXPECT_EQ(wi::ESCAPEDECODE(wi::ENCODEURI(bytes)), want);
  EXPECT_EQ(wi::ESCAPEDECODE(wi::ENCODEURICOMPONENT(bytes)), want);
  // With spaces sent as "+", the decoder leaves the "+": only the space differs.
  std::string plus = want;
  plus[' '] = '+';
  EXPECT_EQ(wi::ESCAPEDECODE(wi::ESCAPEENCODE(bytes, true)), plus);
  // No byte other than the allowed ones appears raw in the encoded text.
  for (char c : wi::ESCAPEENCODE(bytes, false)) {
    unsigned char u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u > 32 && u < 127) << static_cast<int>(u);
  }
}

}  // namespace
