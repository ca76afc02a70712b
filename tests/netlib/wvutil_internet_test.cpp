/*
 * Checks the IPv4 helpers that convert between a 32-bit address held in network byte order and
 * dotted text, and the routines that normalise any text into four dotted parts, either plain
 * ("fixed") or zero-padded to three digits ("fat").
 */
#include "netlib/wvutil_internet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace inet = wvutil_internet;

// The integer is read byte by byte as it lies in memory, so each literal goes through htonl; 0 and
// all-ones read the same in either order.
TEST(WvutilInternet, IntToTextTakesTheBytesInMemoryOrder) {
  EXPECT_EQ(inet::IPINTTOIPSTR(htonl(0x7F000001u)), "127.0.0.1");
  EXPECT_EQ(inet::IPINTTOIPSTR(htonl(0xC0A80A01u)), "192.168.10.1");
  EXPECT_EQ(inet::IPINTTOIPSTR(0), "0.0.0.0");
  EXPECT_EQ(inet::IPINTTOIPSTR(0xFFFFFFFFu), "255.255.255.255");
  EXPECT_EQ(inet::IPSTRTOIPINT("127.0.0.1"), htonl(0x7F000001u));
  in_addr a{};
  // inet_pton gives an independent reference value in network order, so a match also shows the
  // byte order agrees with the system library.
  ASSERT_EQ(inet_pton(AF_INET, "10.20.30.40", &a), 1);
  EXPECT_EQ(inet::IPSTRTOIPINT("10.20.30.40"), a.s_addr);
}

TEST(WvutilInternet, TextToIntAndNormalisedTexts) {
  struct Case {
    const char* text;
    const char* fixed;
    const char* fat;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1", "010.000.000.001"},
      {"010.000.000.001", "10.0.0.1", "010.000.000.001"},
      {"256.1.2.3", "0.1.2.3", "000.001.002.003"},
      {"1.2", "1.2.0.0", "001.002.000.000"},
      {"", "0.0.0.0", "000.000.000.000"},
      {"a.b.c.d", "0.0.0.0", "000.000.000.000"},    // no numbers: every part counts 0
      {"1.2.3.4.5", "1.2.3.4", "001.002.003.004"},  // text after the fourth part is ignored
      {"-1.300.$10. 7", "255.44.16.7", "255.044.016.007"},
      {"99999999999.1.1.1", "0.1.1.1", "000.001.001.001"},  // out of range counts 0
      {"1..3", "1.0.3.0", "001.000.003.000"},
  };
  // Each part is reduced modulo 256, as the cases show: 256 gives 0, 300 gives 44 and -1 gives
  // 255, while "$10" is read as hexadecimal 16.
  for (auto& c : cases) {
    EXPECT_EQ(inet::FIXDOTTEDIP(c.text), c.fixed) << c.text;
    EXPECT_EQ(inet::FATDOTTEDIP(c.text), c.fat) << c.text;
    // Padding and then fixing must give the same text as fixing alone, so the padded form loses
    // nothing.
    EXPECT_EQ(inet::FIXDOTTEDIP(inet::FATDOTTEDIP(c.text)), c.fixed) << c.text;
    // The round trip through the integer must equal the fixed text, so parsing and fixing agree on
    // every malformed case.
    EXPECT_EQ(inet::IPINTTOIPSTR(inet::IPSTRTOIPINT(c.text)), c.fixed) << c.text;
  }
}
