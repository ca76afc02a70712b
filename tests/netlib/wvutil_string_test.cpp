/*
 * Exercises the general string helpers of wvutil_string through case tables: splitting off leading
 * pieces, trimming and character filters, byte cleaning, searching and counting, padding,
 * replacement, building and numeric parsing. The expected values fix each helper's behaviour on
 * empty, oversized, negative and non-ASCII input. FETCH*, INVERSESTRING, FILLCHAR2 and FASTMOVE
 * change their argument in place, so those tests copy the case text first and check both the
 * result and what is left.
 */
#include "netlib/wvutil_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "classlib/Exception.h"

namespace ws = wvutil_string;

namespace {

// One split: the piece returned and the text that must remain in the source afterwards.
struct FetchCase {
  std::string source, delimiter;
  bool ignore_case;
  std::string result, rest;
};

// The delimiter is removed along with the piece. A missing or empty delimiter returns the whole
// source and leaves it empty. Only FETCHIGNORE finds 'xy' inside 'keyXYvalue'; plain FETCH
// compares exactly.
TEST(WvUtilString, Fetch) {
  const FetchCase cases[] = {
      {"a::b", "::", false, "a", "b"},
      {"ab", "x", false, "ab", ""},
      {"ab", "", false, "ab", ""},
      {"", ",", false, "", ""},
      {"a,", ",", false, "a", ""},
      {",a", ",", false, "", "a"},
      {"keyXYvalue", "xy", false, "keyXYvalue", ""},
      {"keyXYvalue", "xy", true, "key", "value"},
      {"AbcDEF", "cd", true, "Ab", "EF"},
      {"ab", "", true, "ab", ""},
  };
  for (const auto& c : cases) {
    // A copy is needed because the fetch rewrites its argument to the remainder, which is checked
    // next.
    std::string s = c.source;
    std::string got = c.ignore_case ? ws::FETCHIGNORE(s, c.delimiter) : ws::FETCH(s, c.delimiter);
    EXPECT_EQ(got, c.result) << c.source << " / " << c.delimiter;
    EXPECT_EQ(s, c.rest) << c.source << " / " << c.delimiter;
  }
}

// Repeated calls walk the fields one by one. Once the source is empty a further call returns an
// empty piece instead of failing.
TEST(WvUtilString, FetchByCharRepeats) {
  std::string s = "a,b,c";
  EXPECT_EQ(ws::FETCHBYCHAR(s, ','), "a");
  EXPECT_EQ(s, "b,c");
  EXPECT_EQ(ws::FETCHBYCHAR(s, ','), "b");
  EXPECT_EQ(ws::FETCHBYCHAR(s, ','), "c");
  EXPECT_EQ(s, "");
  EXPECT_EQ(ws::FETCHBYCHAR(s, ','), "");

  std::string t = "nameXvalue";
  // A case-sensitive search for 'x' finds no 'X', so the whole text comes back as the piece.
  EXPECT_EQ(ws::FETCHBYCHAR(t, 'x'), "nameXvalue");
  t = "nameXvalue";
  EXPECT_EQ(ws::FETCHBYCHARIGNORE(t, 'x'), "name");
  EXPECT_EQ(t, "value");
}

// FETCHBYLENGTH takes at most n characters, and a zero or negative n takes nothing and leaves the
// source whole. EXTRACTLEFT and EXTRACTRIGHT clamp the same way without touching their input.
TEST(WvUtilString, FetchByLengthAndExtract) {
  struct Case {
    std::string source;
    int n;
    std::string result, rest;
  };
  const Case cases[] = {
      {"abcdef", 2, "ab", "cdef"}, {"ab", 5, "ab", ""}, {"ab", 0, "", "ab"}, {"ab", -1, "", "ab"}};
  for (const auto& c : cases) {
    std::string s = c.source;
    EXPECT_EQ(ws::FETCHBYLENGTH(s, c.n), c.result);
    EXPECT_EQ(s, c.rest);
  }
  EXPECT_EQ(ws::EXTRACTLEFT("abcdef", 2), "ab");
  EXPECT_EQ(ws::EXTRACTLEFT("ab", 5), "ab");
  EXPECT_EQ(ws::EXTRACTLEFT("ab", 0), "");
  EXPECT_EQ(ws::EXTRACTLEFT("", 3), "");
  EXPECT_EQ(ws::EXTRACTRIGHT("abcdef", 2), "ef");
  EXPECT_EQ(ws::EXTRACTRIGHT("ab", 5), "ab");
  EXPECT_EQ(ws::EXTRACTRIGHT("ab", -2), "");
}

// Positions are 1-based: 5 is the 'o' of 'hello' and 6 is the space, which yields an empty word,
// as do 0 and any position past the end. Letters and digits form words and '-' splits them.
TEST(WvUtilString, ExtractWordAt) {
  struct Case {
    std::string s;
    int pos;
    std::string want;
  };
  const Case cases[] = {
      {"hello world", 5, "hello"},  {"hello world", 6, ""},  {"hello world", 7, "world"},
      {"hello world", 11, "world"}, {"hello world", 12, ""}, {"hello world", 0, ""},
      {"a1-b2", 2, "a1"},           {"a1-b2", 5, "b2"},      {"", 1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::EXTRACTWORDAT(c.s, c.pos), c.want) << c.pos;
}

// TRIM strips spaces but not tabs. NOCRLF makes one pass that removes only CR LF pairs, so in
// '\r\r\n\n' the pair left behind by the removal survives. NOANGLEBRACKETS strips only when the
// text both starts with '<' and ends with '>'. The SPACESONLY family turns every rejected
// character into a separator, collapses runs to one space and trims the ends. ONLYNUMERICSTRING
// keeps only a leading numeric run.
TEST(WvUtilString, TrimAndFilters) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {ws::TRIM("  ab c  "), "ab c"},
      {ws::TRIM("\tab\t"), "\tab\t"},
      {ws::TRIM("   "), ""},
      {ws::TRIM(""), ""},
      {ws::NOCRLF("a\r\nb\rc\nd\n\r"), "ab\rc\nd\n\r"},
      {ws::NOCRLF("\r\r\n\n"), "\r\n"},
      {ws::NOANGLEBRACKETS("<a@b>"), "a@b"},
      {ws::NOANGLEBRACKETS("<>"), ""},
      {ws::NOANGLEBRACKETS("<"), "<"},
      {ws::NOANGLEBRACKETS(">"), ">"},
      {ws::NOANGLEBRACKETS("<ab"), "<ab"},
      {ws::ALPHAONLY("a1 b-C\xE9"), "abC"},
      {ws::SPACESONLY("  Hello,  world42x! "), "Hello world x"},
      {ws::ALPHANUMERICSPACESONLY("--a1..b2__"), "a1 b2"},
      {ws::ALPHANUMERICSPACESPUNCTUATIONONLY("a!@[\\]^_`{|}~\x7F\xFFZ\tz 9"), "a!@ Z z 9"},
      {ws::ONLYNUMERICSTRING("-12.5kg3"), "-12.5"},
      {ws::ONLYNUMERICSTRING("x12"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // FILTER removes the set's members rather than keeping them: 'a' and the high byte 0xFF
  // disappear, while '!' stays.
  WvCharSet set;
  set.set('a');
  set.set(0xFF);
  EXPECT_EQ(ws::FILTER("banana\xFF!", set), "bnn!");
  EXPECT_EQ(ws::FILTER("", set), "");
}

TEST(WvUtilString, CleanChar) {
  struct Case {
    unsigned char in;
    char want;
  };
  const Case cases[] = {
      {0, 'o'},   {9, 'X'},   {12, 'l'},  {13, 'l'},  {15, '>'},  {27, '-'},  {29, 'v'},
      {30, '\0'}, {31, ' '},  {32, ' '},  {'A', 'A'}, {127, 127}, {128, 'C'}, {129, 'u'},
      {130, 'e'}, {191, '|'}, {192, '|'}, {224, 'a'}, {254, '*'}, {255, ' '},
  };
  // Each byte is passed as a char, which may be negative above 127, so the rows also check that
  // the high half of the range maps correctly.
  for (const auto& c : cases)
    EXPECT_EQ(ws::CLEANCHAR(static_cast<char>(c.in)), c.want) << static_cast<int>(c.in);
  // CLEANSTR applies the same per-byte mapping as the rows above: 9 gives 'X' and 130 gives 'e'.
  EXPECT_EQ(ws::CLEANSTR(std::string("a\x09\x82", 3)), "aXe");
  // Every byte maps to a byte outside the control range except 30 (the zero byte).
  for (int b = 0; b < 256; ++b) {
    unsigned char m = static_cast<unsigned char>(ws::CLEANCHAR(static_cast<char>(b)));
    if (b != 30) {
      EXPECT_TRUE(m >= 32 && m < 128) << b;
    }
  }
}

// QUICKPOS, CHARPOS and POSLASTCHAR return 1-based positions with 0 for not found; an empty needle
// also gives 0. INSTRARRAY instead returns the 0-based index of the last exact, case-sensitive
// match, 2 for 'x' in x,y,x, or -1.
TEST(WvUtilString, SearchingAndCounting) {
  EXPECT_EQ(ws::QUICKPOS("lo", "hello lo"), 4);
  EXPECT_EQ(ws::QUICKPOS("x", "hello"), 0);
  EXPECT_EQ(ws::QUICKPOS("", "hello"), 0);
  EXPECT_EQ(ws::CHARPOS('l', "hello"), 3);
  EXPECT_EQ(ws::CHARPOS('z', "hello"), 0);
  EXPECT_EQ(ws::POSLASTCHAR('l', "hello"), 4);
  EXPECT_EQ(ws::POSLASTCHAR('z', ""), 0);

  EXPECT_EQ(ws::INSTRARRAY("ab", {"AB", "ab"}), 1);
  EXPECT_EQ(ws::INSTRARRAY("x", {"x", "y", "x"}), 2);
  EXPECT_EQ(ws::INSTRARRAY("Ab", {"AB", "ab"}), -1);
  EXPECT_EQ(ws::INSTRARRAY("a", {}), -1);

  // Words are split by spaces, tabs and ';' but not ',', so 'a,b' counts as one word, and runs of
  // separators add no empty words.
  struct Case {
    std::string s;
    int words;
  };
  const Case cases[] = {{"a;b c", 3}, {";;;", 0}, {"", 0}, {" \tone\t two;", 2}, {"a,b", 1}};
  for (const auto& c : cases) EXPECT_EQ(ws::WORDCOUNT(c.s), c.words) << c.s;

  // Only ASCII letters count, so the high byte 0xE9 is not alphabetic. PCHARLEN treats nullptr as
  // length 0.
  EXPECT_TRUE(ws::ISCHARALPHA('z'));
  EXPECT_FALSE(ws::ISCHARALPHA('1'));
  EXPECT_FALSE(ws::ISCHARALPHA('\xE9'));
  EXPECT_TRUE(ws::ISCHARALPHANUMERIC('7'));
  EXPECT_FALSE(ws::ISCHARALPHANUMERIC('_'));
  EXPECT_EQ(ws::PCHARLEN("abc"), 3);
  EXPECT_EQ(ws::PCHARLEN(nullptr), 0);
}

// An over-long text is cut to its first n characters even when it is right-justified, and an empty
// text or an n of 0 or less gives an empty result rather than padding. CENTER never shortens a
// longer text; for example, 'ab' in width 5 gets one '*' before and two after.
TEST(WvUtilString, Justify) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {ws::RIGHTJUSTIFYCH("12345", '0', 3), "123"},
      {ws::RIGHTJUSTIFYCH("5", '0', 3), "005"},
      {ws::RIGHTJUSTIFYCH("", '0', 3), ""},
      {ws::RIGHTJUSTIFYCH("5", '0', 0), ""},
      {ws::RIGHTJUSTIFYCH("5", '0', -2), ""},
      {ws::LEFTJUSTIFYCH("ab", '.', 4), "ab.."},
      {ws::LEFTJUSTIFYCH("abcdef", '.', 4), "abcd"},
      {ws::LEFTJUSTIFYCH("", '.', 4), ""},
      {ws::LEFTJUSTIFY("ab", 3), "ab "},
      {ws::RIGHTJUSTIFY("ab", 3), " ab"},
      {ws::CENTER("ab", '*', 6), "**ab**"},
      {ws::CENTER("abc", '*', 7), "*abc***"},
      {ws::CENTER("abc", '*', 3), "abc*"},
      {ws::CENTER("abcd", '*', 2), "abcd"},
      {ws::CENTER("", '*', 6), ""},
      {ws::CENTER("ab", '*', 0), ""},
      {ws::CENTER("ab", '*', 5), "*ab**"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Without rfReplaceAll only the first match changes. Without rfIgnoreCase 'aB' is skipped and the
// later 'ab' is replaced. Inserted text is not searched again, so 'a' to 'aa' over 'aaa' ends at
// six letters. A search text longer than the source finds nothing.
TEST(WvUtilString, StringReplace) {
  struct Case {
    std::string s, old_text, new_text;
    TReplaceFlags flags;
    std::string want;
  };
  const Case cases[] = {
      {"aBab", "ab", "x", rfIgnoreCase | rfReplaceAll, "xx"},
      {"aBab", "ab", "x", rfIgnoreCase, "xab"},
      {"aBab", "ab", "x", rfReplaceAll, "aBx"},
      {"aBab", "ab", "x", {}, "aBx"},
      {"aaa", "a", "aa", rfReplaceAll, "aaaaaa"},
      {"abcabc", "bc", "", rfReplaceAll, "aa"},
      {"abc", "x", "y", rfReplaceAll, "abc"},
      {"", "a", "b", rfReplaceAll, ""},
      // An empty search text finds nothing: the text comes back unchanged.
      {"abc", "", "x", rfReplaceAll, "abc"},
      {"abc", "", "x", {}, "abc"},
      {"abcd", "abcde", "x", rfReplaceAll, "abcd"},
      {"xAx", "a", "\xE9", rfIgnoreCase, "x\xE9x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ws::STRINGREPLACE(c.s, c.old_text, c.new_text, c.flags), c.want)
        << c.s << " / " << c.old_text;
}

// REPLICATE gives nothing for a count of 0 or less. ENCODETABS turns each run of n spaces into one
// tab, and DECODETABS turns each tab into n spaces, so width 0 drops tabs. PROPERCASE treats any
// non-letter, including digits, the apostrophe and 0xE9, as a word break. ASCIITOOEM and
// OEMTOASCII undo each other for the listed bytes and leave 'z' alone. The SORTLETTERS literal is
// split because '\xFFa' would be read as one hex escape, and the bytes sort as unsigned, putting
// 0xFF last.
TEST(WvUtilString, BuildingAndChanging) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {ws::REPLICATE("ab", 3), "ababab"},
      {ws::REPLICATE("ab", 0), ""},
      {ws::REPLICATE("ab", -1), ""},
      {ws::REPLICATE("", 4), ""},
      {ws::REVERSESTR("abc"), "cba"},
      {ws::REPLACECHAR("a.b.c", '.', '/'), "a/b/c"},
      {ws::ENCODETABS("a    b  c", 2), "a\t\tb\tc"},
      {ws::ENCODETABS("a  b", 0), "a  b"},
      {ws::DECODETABS("a\tb", 3), "a   b"},
      {ws::DECODETABS("a\t\tb", 0), "ab"},
      {ws::PROPERCASE("hello world"), "Hello World"},
      {ws::PROPERCASE("o'neil"), "O'Neil"},
      {ws::PROPERCASE("3rd"), "3Rd"},
      {ws::PROPERCASE(""), ""},
      {ws::PROPERCASE("MCDONALD"), "Mcdonald"},
      {ws::PROPERCASE("caf\xE9x"), "Caf\xE9X"},
      {ws::ASCIITOOEM("\x81\x84\x8E\x94\x99\x9A\xE1z"), "\xFC\xE4\xC4\xF6\xD6\xDC\xDFz"},
      {ws::OEMTOASCII("\xC4\xD6\xDC\xDF\xE4\xF6\xFCz"), "\x8E\x99\x9A\xE1\x84\x94\x81z"},
      {ws::SORTLETTERS("dbca\xFF"
                       "a"),
       "aabcd\xFF"},
      {ws::SORTLETTERS(""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // INVERSESTRING reverses the first n characters in place: an n past the end reverses everything,
  // and an n of 0 or less changes nothing.
  struct InverseCase {
    std::string s;
    int n;
    std::string want;
  };
  const InverseCase inverse[] = {
      {"abcdef", 3, "cbadef"}, {"abc", 10, "cba"}, {"abc", 0, "abc"}, {"abc", -5, "abc"}};
  for (const auto& c : inverse) {
    std::string s = c.s;
    ws::INVERSESTRING(s, c.n);
    EXPECT_EQ(s, c.want);
  }

  // Seven letters plus the terminator fill the array, so EXPECT_STREQ reads exactly these bytes.
  char buf[8] = "abcdefg";
  ws::FILLCHAR2(buf + 1, 3, 'x');
  EXPECT_STREQ(buf, "axxxefg");
  ws::FILLCHAR2(buf, 0, 'y');
  EXPECT_STREQ(buf, "axxxefg");
  // The source comes first and the destination second: the four bytes 'axxx' land at offset 2,
  // giving 'axaxxxg', which is right only if overlapping bytes are read before they are
  // overwritten.
  ws::FASTMOVE(buf, buf + 2, 4);  // overlapping, forward
  EXPECT_STREQ(buf, "axaxxxg");
  ws::FASTMOVE(buf + 1, buf, 5);  // overlapping, backward
  EXPECT_STREQ(buf, "xaxxxxg");
}

// STRINGTOINTEGER accepts leading spaces, a sign, and '$' or '0x' for hex. Any trailing character,
// a decimal point or a value outside 32 bits yields 0 rather than an error.
TEST(WvUtilString, Conversions) {
  struct IntCase {
    std::string s;
    int32_t want;
  };
  const IntCase ints[] = {
      {"12a", 0},        {"$1F", 31},
      {"42", 42},        {"  -7", -7},
      {"+5", 5},         {"", 0},
      {"abc", 0},        {"2147483647", 2147483647},
      {"2147483648", 0}, {"-2147483648", INT32_MIN},
      {"$", 0},          {"0x10", 16},
      {"1.5", 0},
  };
  for (const auto& c : ints) EXPECT_EQ(ws::STRINGTOINTEGER(c.s), c.want) << c.s;

  // STRINGTOADDRESS covers the full unsigned 32-bit range; one past it or a negative text gives 0.
  EXPECT_EQ(ws::STRINGTOADDRESS("4294967295"), 4294967295u);
  EXPECT_EQ(ws::STRINGTOADDRESS("$FFFFFFFF"), 4294967295u);
  EXPECT_EQ(ws::STRINGTOADDRESS("4294967296"), 0u);
  EXPECT_EQ(ws::STRINGTOADDRESS("-1"), 0u);
  EXPECT_EQ(ws::STRINGTOADDRESS("x"), 0u);

  EXPECT_EQ(ws::STRINGTOINTEGER64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ws::STRINGTOINTEGER64("-12"), -12);
  // Unlike the 32-bit version, STRINGTOINTEGER64 reports bad text by throwing EConvertError. FAIL
  // marks the test failed if no exception arrives.
  try {
    ws::STRINGTOINTEGER64("12x");
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'12x' is not a valid integer value");
  }

  struct BinCase {
    std::string s;
    uint8_t want;
  };
  // Surrounding spaces are ignored and any other character than '1' counts as a 0 bit, so '1x1' is
  // 5. Only the first eight digits are read, so nine ones give 255 and '100000000' gives 128.
  const BinCase bins[] = {{"101", 5}, {"111111111", 255}, {" 10000000 ", 128}, {"", 0},
                          {"1x1", 5}, {"00000001", 1},    {"100000000", 128}};
  for (const auto& c : bins) EXPECT_EQ(ws::STRINGTOBINARY(c.s), c.want) << c.s;

  EXPECT_EQ(ws::_SHR(0x8000000000000000ull, 63), 1u);
  EXPECT_EQ(ws::_SHR(0xF0, 4), 0xFu);
  EXPECT_EQ(ws::_SHR(5, 0), 5u);
  // A shift of 64 gives 0, a result a plain >> on a 64-bit value would not define.
  EXPECT_EQ(ws::_SHR(5, 64), 0u);
}

}  // namespace
