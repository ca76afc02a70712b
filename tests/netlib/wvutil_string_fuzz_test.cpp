// Random texts through the routines that walk their input with look-ahead: under the
// sanitizer build any read past a text fails the run. Fixed seed, bounded loops.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "netlib/wvutil_internet.h"
#include "netlib/wvutil_string.h"

namespace ws = wvutil_string;

namespace {

// The alphabet must not be empty, or size() - 1 wraps around. The length is drawn from 0 to
// max_len inclusive.
std::string random_text(std::mt19937& rng, std::string_view alphabet, size_t max_len) {
  std::uniform_int_distribution<size_t> len(0, max_len);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string s(len(rng), ' ');
  for (char& c : s) c = alphabet[pick(rng)];
  return s;
}

// Same length rule, but any of the 256 byte values may appear.
std::string random_bytes(std::mt19937& rng, size_t max_len) {
  std::uniform_int_distribution<size_t> len(0, max_len);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(len(rng), ' ');
  for (char& c : s) c = static_cast<char>(byte(rng));
  return s;
}

TEST(WvUtilStringFuzz, WildCompareNeverReadsPastItsTexts) {
  // A fixed seed makes every run draw the same texts, so a failure can be replayed.
  std::mt19937 rng(20261215);
  for (int k = 0; k < 20000; ++k) {
    std::string mask = random_text(rng, "ab*%?_", 8);
    std::string text = random_text(rng, "ab*?_", 8);
    bool got = ws::WILDCOMPARE(mask, text);
    // A mask without wildcards matches exactly its own text.
    if (!ws::ISWILDCARD(mask) && mask.find('_') == std::string::npos && !mask.empty()) {
      // For these masks the match result must equal plain string equality.
      EXPECT_EQ(got, mask == text) << mask << " ~ " << text;
    }
  }
}

TEST(WvUtilStringFuzz, PhoneticCodesKeepTheirShape) {
  std::mt19937 rng(7);
  for (int k = 0; k < 5000; ++k) {
    std::string s =
        k % 2 ? random_bytes(rng, 12) : random_text(rng, "aeiouybcdghkmnprstwxzACGHSTWX -'", 12);
    std::string soundex = ws::SOUNDEX(s);
    // Each code is either empty or of its fixed length: four for SOUNDEX and ten for CARVERPHONE.
    // METAPHONE2 may be at most one character longer than its input.
    EXPECT_TRUE(soundex.empty() || soundex.size() == 4) << s;
    std::string carver = ws::CARVERPHONE(s);
    EXPECT_TRUE(carver.empty() || carver.size() == 10) << s;
    std::string m2 = ws::METAPHONE2(s);
    EXPECT_LE(m2.size(), s.size() + 1) << s;
    (void)ws::METAPHONE(s);
  }
}

TEST(WvUtilStringFuzz, DecodersTakeAnyInput) {
  std::mt19937 rng(99);
  for (int k = 0; k < 5000; ++k) {
    std::string junk = k % 2 ? random_bytes(rng, 16) : random_text(rng, "%0aF=+/A9z\n", 16);
    // Decoded sizes are bounded by the input: three bytes per complete group of four, one byte per
    // pair of hex digits, and escape decoding never lengthens the text.
    EXPECT_LE(ws::BASE64TOSTRING(junk).size(), junk.size() / 4 * 3);
    EXPECT_LE(ws::HEXOUT(junk).size(), junk.size() / 2);
    EXPECT_LE(wvutil_internet::ESCAPEDECODE(junk).size(), junk.size());
    std::string bytes = random_bytes(rng, 16);
    // Random bytes must also round-trip through both encoders.
    EXPECT_EQ(ws::BASE64TOSTRING(ws::STRINGTOBASE64(bytes)), bytes);
    EXPECT_EQ(ws::HEXOUT(ws::HEXDUMPNOSPACING(bytes)), bytes);
  }
}

}  // namespace
