#include <gtest/gtest.h>

#include <string>

#include "netlib/wvutil_string.h"

namespace ws = wvutil_string;

namespace {

struct Case {
  std::string in, want;
};

TEST(WvUtilStringPhonetic, Soundex) {
  const Case cases[] = {
      {"Robert", "R163"}, {"Rupert", "R163"},     {"Pfister", "P123"}, {"Jackson", "J250"},
      {"Lee", "L000"},    {"Bb", "B100"},         {"12345", ""},       {"1Smith", "S530"},
      {"", ""},           {"  @!", ""},           {"robert", "R163"},  {"Tymczak", "T522"},
      {"A", "A000"},      {"Ashcraft", "A226"},  // h is a removed letter here
      {"Bo-Bo", "B100"},  {"Washington", "W252"},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::SOUNDEX(c.in), c.want) << c.in;
  // At most 255 characters after the first are coded; longer texts are still safe.
  EXPECT_EQ(ws::SOUNDEX("a" + std::string(1000, 'e') + "bcd"), "A000");
  EXPECT_EQ(ws::SOUNDEX("a" + std::string(250, 'e') + "bcd"), "A123");
}

TEST(WvUtilStringPhonetic, Metaphone) {
  const Case cases[] = {
      {"Smith", "sm0"},    {"Thompson", "0mpsn"}, {"cat", "kt"},    {"Watch", "wx"},
      {"Nation", "nxn"},   {"philip", "flp"},     {"", ""},         {"Knight", "nkt"},
      {"white", "wt"},     {"Xavier", "sfr"},     {"Aaron", "arn"}, {"lamb", "lm"},
      {"science", "skns"}, {"edge", "ej"},        {"tomb", "tm"},   {"yes", "ys"},
      {"e", ""},  // a one-letter text: "e," is found in the list of silent pairs
  };
  for (const auto& c : cases) EXPECT_EQ(ws::METAPHONE(c.in), c.want) << c.in;
}

TEST(WvUtilStringPhonetic, Metaphone2) {
  const Case cases[] = {
      {"Smith", "SM0"},  {"Knight", "NT"},  {"Signed", "SNT"}, {"Thomas", "0M"}, {"Accord", "ACRT"},
      {"", ""},          {"123", ""},       {"Xavier", "SFR"}, {"White", "WT"},  {"Lamb", "LM"},
      {"Philip", "FLP"}, {"Church", "XRX"}, {"Chris", "KR"},   {"Ague", "AK"},   {"Nation", "NXN"},
      {"Edge", "EJ"},    {"ab", "AB"},      {"x", "S"},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::METAPHONE2(c.in), c.want) << c.in;
  // The length limit is checked after each letter, so one letter coded as two may
  // still overshoot it once.
  EXPECT_EQ(ws::METAPHONE2("Xx"), "SKS");
  EXPECT_EQ(ws::METAPHONE2("Abc"), "ABK");
  EXPECT_EQ(ws::METAPHONE2("AXBXC"), "AKSBKS");  // stops before the C
}

TEST(WvUtilStringPhonetic, Carverphone) {
  const Case cases[] = {
      {"Lee", "LA11111111"},
      {"Peter", "PTA1111111"},
      {"Stevenson", "STFNSN1111"},
      {"Thumb", "TM11111111"},
      {"", ""},
      {"  --  ", ""},
      {"Thompson", "TMPSN11111"},
      {"Mc Donald", "MK TNT1111"},
      {"e", "1111111111"},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::CARVERPHONE(c.in), c.want) << c.in;
}

}  // namespace
