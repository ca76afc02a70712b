/*
 * Checks the Base64 encoder and decoder, the hex dumps of strings and raw memory, the hex-to-bytes
 * decoder and the hex-to-integer parser. It covers clean input, damaged input and byte-for-byte
 * round trips over all 256 byte values.
 */
#include <gtest/gtest.h>

#include <string>

#include "netlib/wvutil_string.h"

namespace ws = wvutil_string;

namespace {

// Builds the 256 byte values from 0 to 255 in order, zero byte included.
std::string all_bytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  return s;
}

// The expected text is compared as a std::string, so embedded zero bytes count.
struct Case {
  std::string in, want;
};

TEST(WvUtilStringEncoding, StringToBase64) {
  const Case cases[] = {
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"", ""},
      {"abcd", "YWJjZA=="},
      {std::string("\0\xFF\xFE", 3), "AP/+"},
      {"Many hands make light work.", "TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu"},
  };
  // Output is padded with "=" to a multiple of four characters, and empty input gives empty
  // output.
  for (const auto& c : cases) EXPECT_EQ(ws::STRINGTOBASE64(c.in), c.want) << c.in;
}

TEST(WvUtilStringEncoding, Base64ToString) {
  // Only complete groups of four characters decode: "YWJjZA" yields just "abc", and "Y" or "YQ="
  // yield nothing.
  const Case cases[] = {
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YWJjZA", "abc"},  // the incomplete group is ignored
      {"", ""},
      {"Y", ""},
      {"YQ=", ""},
      {"AP/+", std::string("\0\xFF\xFE", 3)},
      // Damaged input: characters outside the alphabet count as 0.
      {"Y!==", "`"},
      {"YW\nj", "a`#"},
      {"==Ij", std::string("\0\x02\x23", 3)},
      {"****", std::string(3, '\0')},
      {"YQ=A", "a"},  // a third "=" ends the group whatever follows
      {"YWI=YWI=", "abab"},
      {"YQ==YWJj", "aabc"},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::BASE64TOSTRING(c.in), c.want) << c.in;
}

// All 256 bytes must survive encoding and decoding.
TEST(WvUtilStringEncoding, Base64RoundTripOfEveryByte) {
  const std::string bytes = all_bytes();
  EXPECT_EQ(ws::BASE64TOSTRING(ws::STRINGTOBASE64(bytes)), bytes);
  // Every length modulo three, and every single byte value on its own.
  for (size_t n = 0; n < 6; ++n) {
    // Lengths 0 to 5 cover each length modulo three twice.
    std::string s = bytes.substr(250 - n, n);
    EXPECT_EQ(ws::BASE64TOSTRING(ws::STRINGTOBASE64(s)), s) << n;
  }
  for (int b = 0; b < 256; ++b) {
    std::string s(1, static_cast<char>(b));
    EXPECT_EQ(ws::BASE64TOSTRING(ws::STRINGTOBASE64(s)), s) << b;
  }
}

TEST(WvUtilStringEncoding, HexDumps) {
  const std::string b = std::string("\x01\xFF", 2);
  // The spaced dumps put a space after every byte, trailing one included. A null pointer or a
  // length of zero or below gives the empty text.
  const Case cases[] = {
      {ws::HEXDUMP(b), "01 FF "},
      {ws::HEXDUMP(""), ""},
      {ws::HEXDUMPNOSPACING(b), "01FF"},
      {ws::HEXDUMPNOSPACING(std::string("\0\x0a", 2)), "000A"},
      {ws::HEXDUMPMEMORY(b.data(), 2), "01 FF "},
      {ws::HEXDUMPMEMORY(b.data(), 1), "01 "},
      {ws::HEXDUMPMEMORY(nullptr, 2), ""},
      {ws::HEXDUMPMEMORY(b.data(), 0), ""},
      {ws::HEXDUMPMEMORY(b.data(), -1), ""},
      {ws::HEXDUMPMEMORYNOSPACING(b.data(), 2), "01FF"},
      {ws::HEXDUMPMEMORYNOSPACING(nullptr, 2), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in, c.want);
}

TEST(WvUtilStringEncoding, HexOut) {
  // Input is read in pairs of digits and a trailing odd digit is dropped. A pair holding any
  // non-hex character decodes to the zero byte.
  const Case cases[] = {
      {"41424", "AB"},  // the last single digit is ignored
      {"4142", "AB"},
      {"", ""},
      {"4", ""},
      {"ff00", std::string("\xFF\0", 2)},
      {"zz41", std::string("\0A", 2)},  // not hexadecimal: the zero byte
      {"4 41", std::string("\0A", 2)},
      {" 441", std::string("\0A", 2)},
      {"-141", std::string("\0A", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::HEXOUT(c.in), c.want) << c.in;
  const std::string bytes = all_bytes();
  EXPECT_EQ(ws::HEXOUT(ws::HEXDUMPNOSPACING(bytes)), bytes);
}

TEST(WvUtilStringEncoding, HexToInteger) {
  struct IntCase {
    std::string in;
    int32_t want;
  };
  const IntCase cases[] = {
      {"ff", 255},      {"1G", 16},       {"10", 16},
      {"", 0},          {"FFFFFFFF", -1}, {"7FFFFFFF", INT32_MAX},
      {"100000000", 0},  // wraps at 32 bits
      {"$1F", 31},      {"1 0", 256},     {"abcdef", 0xABCDEF},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::HEXTOINTEGER(c.in), c.want) << c.in;
}

}  // namespace
