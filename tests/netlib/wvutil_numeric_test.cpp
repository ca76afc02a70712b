/*
 * Exercises the numeric helpers: atomic counters, nibble, byte and word splitting, joining and
 * swapping, rotations, one-based single-bit access, small predicates, division with a zero check,
 * and the decimal, hex, size, rate and permission texts. Failing input is checked through the
 * ERangeError and EDivByZero exceptions and their what() texts.
 */
#include "netlib/wvutil_numeric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "classlib/Exception.h"

namespace n = wvutil_numeric;

// Both calls return the value after the change, not the one before it.
TEST(WvutilNumeric, LockedIncDecAreAtomicAndReturnTheNewValue) {
  int32_t c = 5;
  EXPECT_EQ(n::LOCKEDINC(c), 6);
  EXPECT_EQ(n::LOCKEDDEC(c), 5);
  int32_t top = INT32_MAX;
  // Incrementing INT32_MAX wraps to INT32_MIN and decrementing wraps back, so overflow is expected
  // rather than trapped.
  EXPECT_EQ(n::LOCKEDINC(top), INT32_MIN);
  EXPECT_EQ(n::LOCKEDDEC(top), INT32_MAX);

  // Threads 0 and 2 add 10000 each, while threads 1 and 3 add and remove one in equal numbers. The
  // total is therefore 20000 only if no update is lost between threads.
  int32_t shared = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 10000; ++i) {
        if (t % 2 == 0) {
          n::LOCKEDINC(shared);
        } else {
          n::LOCKEDINC(shared);
          n::LOCKEDDEC(shared);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared, 20000);
}

TEST(WvutilNumeric, HalvesJoinsAndSwaps) {
  EXPECT_EQ(n::HIOF8BIT(0xAB), 0x0A);
  EXPECT_EQ(n::LOOF8BIT(0xAB), 0x0B);
  EXPECT_EQ(n::HIOF16BIT(0x1234), 0x12);
  EXPECT_EQ(n::LOOF16BIT(0x1234), 0x34);
  EXPECT_EQ(n::HIOF32BIT(0x12345678u), 0x1234);
  EXPECT_EQ(n::LOOF32BIT(0x12345678u), 0x5678);
  EXPECT_EQ(n::HIOF64BIT(0x1122334455667788ull), 0x11223344u);
  EXPECT_EQ(n::LOOF64BIT(0x1122334455667788ull), 0x55667788u);

  EXPECT_EQ(n::JOIN8BIT(1, 2), 0x12);
  // The hi argument is masked to its low nibble, so 0x31 acts as 1.
  EXPECT_EQ(n::JOIN8BIT(0x31, 2), 0x12);  // only the low nibble of hi counts
  // The lo argument is added unmasked: 0x10 + 0x20 gives 0x30.
  EXPECT_EQ(n::JOIN8BIT(1, 0x20), 0x30);  // a lo above 15 carries
  EXPECT_EQ(n::JOIN16BIT(0x12, 0x34), 0x1234);
  EXPECT_EQ(n::JOIN32BIT(1, 2), 0x00010002u);
  // The high half is shifted by 32 bits, so (1, 0) gives 2^32.
  EXPECT_EQ(n::JOIN64BIT(1, 0), 4294967296ull);

  // On a single byte the swap exchanges its two nibbles rather than bits or bytes.
  EXPECT_EQ(n::SWAP8BIT(0xAB), 0xBA);
  EXPECT_EQ(n::SWAP8BIT(0x12), 0x21);
  EXPECT_EQ(n::SWAP16BIT(0x1F90), 0x901F);
  EXPECT_EQ(n::SWAP32BIT(0x11223344u), 0x44332211u);
  EXPECT_EQ(n::SWAP64BIT(0x0102030405060708ull), 0x0807060504030201ull);
  // Swapping twice must give back the input.
  EXPECT_EQ(n::SWAP64BIT(n::SWAP64BIT(0xDEADBEEF00C0FFEEull)), 0xDEADBEEF00C0FFEEull);
}

TEST(WvutilNumeric, Rotations) {
  // 0x81 rotated left by one moves its top bit to the bottom, giving 0x03; rotated right, its
  // bottom bit moves to the top, giving 0xC0.
  EXPECT_EQ(n::LROT8(0x81, 1), 0x03);
  EXPECT_EQ(n::RROT8(0x81, 1), 0xC0);
  for (uint8_t b : {uint8_t{0}, uint8_t{0x81}, uint8_t{0x5A}, uint8_t{0xFF}}) {
    EXPECT_EQ(n::LROT8(b, 8), b);
    EXPECT_EQ(n::LROT8(b, 0), b);
    EXPECT_EQ(n::RROT8(b, 8), b);
  }
  // Counts at or beyond the width are taken modulo the width, so 9 acts as 1 on a byte and 33 acts
  // as 1 on 32 bits, with no undefined shift.
  EXPECT_EQ(n::LROT8(0x81, 9), n::LROT8(0x81, 1));  // beyond the width: modulo, defined
  EXPECT_EQ(n::LROT16(0x8001, 1), 0x0003);
  EXPECT_EQ(n::RROT16(0x8001, 1), 0xC000);
  EXPECT_EQ(n::LROT16(0x1234, 16), 0x1234);
  EXPECT_EQ(n::LROT32(1, 33), n::LROT32(1, 1));
  EXPECT_EQ(n::LROT32(1, 1), 2u);
  EXPECT_EQ(n::RROT32(1, 1), 0x80000000u);
  EXPECT_EQ(n::RROT64(1, 1), 1ull << 63);
  EXPECT_EQ(n::LROT64(1ull << 63, 1), 1ull);
  EXPECT_EQ(n::LROT64(5, 64), 5ull);
}

// Bit positions are one-based: 1 is the lowest bit and 8 is the top of a byte.
TEST(WvutilNumeric, SingleBits) {
  uint8_t b = 0;
  n::SET8BIT(b, 1, true);
  EXPECT_EQ(b, 1);
  n::SET8BIT(b, 8, true);
  EXPECT_EQ(b, 0x81);
  // The position is reduced as (p - 1) mod 32, so on narrow types a result past the width changes
  // nothing and reads false.
  n::SET8BIT(b, 9, true);  // position 8 is beyond the width: nothing changes
  EXPECT_EQ(b, 0x81);
  EXPECT_FALSE(n::GET8BIT(0xFF, 9));
  // Position 0 wraps to 31, which lies outside an 8-bit value.
  n::SET8BIT(b, 0, true);  // position 31: nothing
  EXPECT_EQ(b, 0x81);
  n::SET8BIT(b, 33, false);  // (33 - 1) mod 32 = 0: the lowest bit
  EXPECT_EQ(b, 0x80);
  EXPECT_TRUE(n::GET8BIT(0x80, 8));

  uint16_t w = 0xFFFF;
  n::SET16BIT(w, 16, false);
  EXPECT_EQ(w, 0x7FFF);
  EXPECT_FALSE(n::GET16BIT(0xFFFF, 17));

  uint32_t l = 0;
  // On 32 bits position 0 wraps to bit 31, the same as position 32, so both reads are true.
  n::SET32BIT(l, 0, true);
  EXPECT_EQ(l, 0x80000000u);
  EXPECT_TRUE(n::GET32BIT(l, 32));
  EXPECT_TRUE(n::GET32BIT(l, 0));

  uint64_t q = 0;
  // For 64 bits, 0 reaches the top bit and 33 sets 1 << 32, as the expectations show.
  n::SET64BIT(q, 0, true);
  EXPECT_EQ(q, 1ull << 63);
  n::SET64BIT(q, 33, true);
  EXPECT_EQ(q, (1ull << 63) | (1ull << 32));
  EXPECT_TRUE(n::GET64BIT(q, 64));
  EXPECT_FALSE(n::GET64BIT(q, 1));
}

TEST(WvutilNumeric, SmallTests) {
  EXPECT_TRUE(n::ODD(3));
  EXPECT_FALSE(n::ODD(4));
  EXPECT_TRUE(n::EVEN(0));
  EXPECT_TRUE(n::ISNUMERIC('0'));
  EXPECT_TRUE(n::ISNUMERIC('9'));
  EXPECT_FALSE(n::ISNUMERIC('a'));
  EXPECT_FALSE(n::ISNUMERIC('/'));
  // ISNUMERICSTRING accepts digits, '-' and '.' in any order, so "..." passes. It rejects the
  // empty text and any other character, including a leading space.
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {{"", false},    {"127.0.0.1", true}, {"-5", true},
               {"12a", false}, {"...", true},       {" 1", false}};
  for (auto& c : cases) EXPECT_EQ(n::ISNUMERICSTRING(c.text), c.expected) << c.text;
}

TEST(WvutilNumeric, DivModMaxMin) {
  uint16_t q = 0, r = 0;
  // 62 * 60000 = 3720000 and the remainder is 3456, both small enough for the 16-bit outputs.
  n::DIVMOD(3723456, 60000, q, r);
  EXPECT_EQ(q, 62);
  EXPECT_EQ(r, 3456);
  // Division truncates toward zero, giving -3 rem -1, which the 16-bit outputs hold as 65533 and
  // 65535.
  n::DIVMOD(-7, 2, q, r);  // truncating; results kept in 16 bits
  EXPECT_EQ(q, static_cast<uint16_t>(-3));
  EXPECT_EQ(r, static_cast<uint16_t>(-1));
  // A zero divisor must throw EDivByZero; FAIL runs only if the call returns.
  try {
    n::DIVMOD(1, 0, q, r);
    FAIL();
  } catch (const EDivByZero& e) {
    EXPECT_STREQ(e.what(), "Division by zero");
  }
  EXPECT_EQ(n::MAX_(-1, 3), 3);
  EXPECT_EQ(n::MIN_(-1, 3), -1);
  // The extreme pair checks that the comparison does not go through a subtraction that would
  // overflow.
  EXPECT_EQ(n::MAX_(INT32_MIN, INT32_MAX), INT32_MAX);
}

TEST(WvutilNumeric, DecimalAndCommaTexts) {
  // Always eight binary digits, with leading zeros kept.
  EXPECT_EQ(n::BINARYTOSTRING(5), "00000101");
  EXPECT_EQ(n::BINARYTOSTRING(255), "11111111");
  EXPECT_EQ(n::BINARYTOSTRING(0), "00000000");
  EXPECT_EQ(n::BINARYTOSTRING(128), "10000000");
  EXPECT_EQ(n::INTEGERTOSTRING(-42), "-42");
  // INT32_MIN checks that the sign is handled without negating the value into overflow.
  EXPECT_EQ(n::INTEGERTOSTRING(INT32_MIN), "-2147483648");
  EXPECT_EQ(n::ADDRESSTOSTRING(0xFFFFFFFFu), "4294967295");
  EXPECT_EQ(n::INTEGER64TOSTRING(INT64_MIN), "-9223372036854775808");

  // Commas go every three digits counted from the right, never before a leading minus sign; -100
  // gets none.
  struct Case {
    int32_t value;
    const char* expected;
  } cases[] = {{1234567, "1,234,567"}, {-123456, "-123,456"},
               {999, "999"},           {0, "0"},
               {-1000, "-1,000"},      {-100, "-100"},
               {1000, "1,000"},        {INT32_MIN, "-2,147,483,648"}};
  for (auto& c : cases) EXPECT_EQ(n::INTEGERTOCOMMASTR(c.value), c.expected) << c.value;

  struct Case64 {
    int64_t value;
    const char* expected;
  } cases64[] = {{-123456, "-123,456"},
                 {-1000000000000LL, "-1,000,000,000,000"},
                 {INT64_MAX, "9,223,372,036,854,775,807"},
                 {INT64_MIN, "-9,223,372,036,854,775,808"}};
  for (auto& c : cases64) EXPECT_EQ(n::INTEGER64TOCOMMASTR(c.value), c.expected) << c.value;
}

TEST(WvutilNumeric, HexTexts) {
  struct Case {
    int32_t value;
    int32_t width;
    const char* expected;
  } cases[] = {{0, 0, ""},          {0, 2, "00"},           {255, 1, "FF"},      {10, 4, "000A"},
               {-1, 0, "FFFFFFFF"}, {-1, 10, "00FFFFFFFF"}, {0x1A2B, -5, "1A2B"}};
  for (auto& c : cases) {
    EXPECT_EQ(n::INTEGERTOHEXPAD(c.value, c.width), c.expected) << c.value << " " << c.width;
  }
  // Zero prints as the empty text, not "0".
  EXPECT_EQ(n::INTEGERTOHEX(0), "");
  EXPECT_EQ(n::INTEGERTOHEX(-1), "FFFFFFFF");
  EXPECT_EQ(n::INTEGER64TOHEX(0), "");
  EXPECT_EQ(n::INTEGER64TOHEX(UINT64_MAX), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(n::INTEGER64TOHEXPAD(0xABC, 6), "000ABC");
}

TEST(WvutilNumeric, Float2Places) {
  struct Case {
    long double x;
    const char* expected;
  } cases[] = {{1.5L, "1.50"},
               {12.349L, "12.34"},
               {0.05, "0.05"},
               {-0.5L, "-0.50"},
               {-0.05, "-0.05"},
               {0.004L, "0"},
               {1.0L, "1.00"},
               {-0.009L, "0"},
               {21474836.0L, "21474836.00"},
               {-21474836.0L, "-21474836.00"}};
  for (auto& c : cases) EXPECT_EQ(n::FLOAT2PLACES(c.x), c.expected) << static_cast<double>(c.x);

  // Anything beyond ±21474836, and infinity and NaN, must raise ERangeError rather than print.
  for (long double bad : {21474837.0L, -21474837.0L, 1e30L,
                          static_cast<long double>(std::numeric_limits<double>::infinity()),
                          static_cast<long double>(std::nan(""))}) {
    try {
      n::FLOAT2PLACES(bad);
      FAIL() << static_cast<double>(bad);
    } catch (const ERangeError& e) {
      EXPECT_STREQ(e.what(), "Range check error");
    }
  }
}

TEST(WvutilNumeric, SizeAndRateTexts) {
  struct Case {
    uint32_t value;
    const char* expected;
  } sizes[] = {{0, "0b"},           {1023, "1023b"},         {1024, "1.00kb"},
               {1536, "1.50kb"},    {1048576, "1.02mb"},     {1023999, "999.99kb"},
               {1024000, "1.00mb"}, {4294967295u, "4.19gb"}, {1024000000u, "1.00gb"}};
  for (auto& c : sizes) EXPECT_EQ(n::SIZESTAMPPREFIX(c.value), c.expected) << c.value;

  struct RateCase {
    int32_t value;
    const char* expected;
  } rates[] = {{-2048, "-2048bps"},
               {1023, "1023bps"},
               {2048, "2.00kbps"},
               {INT32_MIN, "-2147483648bps"},
               {INT32_MAX, "2.09gbps"}};
  for (auto& c : rates) EXPECT_EQ(n::SIZESTAMP(c.value), c.expected) << c.value;

  // Here the unit switches at 1000000, yet 1000000 prints as 1000000 / 1024000 = 0.97 MBps and
  // 999999 / 1024 = 976.56 KBps. Units are capitalised and follow a space.
  RateCase nic[] = {{999, "999 Bps"},       {1500, "1.46 KBps"},     {-5, "-5 Bps"},
                    {1000000, "0.97 MBps"}, {999999, "976.56 KBps"}, {1000000000, "1.00 GBps"}};
  for (auto& c : nic) EXPECT_EQ(n::NICSIZESTAMP(c.value), c.expected) << c.value;
}

TEST(WvutilNumeric, UnixPermissionTexts) {
  struct Case {
    int32_t value;
    const char* expected;
  } cases[] = {{755, "rwxr-xr-x"},  {640, "rw-r-----"}, {0, "---------"},   {777, "rwxrwxrwx"},
               {1755, "--xr-xr-x"}, {888, "---------"}, {999, "--x--x--x"}, {25599, "rwx--x--x"}};
  for (auto& c : cases) EXPECT_EQ(n::INTEGERTOUNIXATTR(c.value), c.expected) << c.value;
  // 25600 is the first value whose owner part passes 255; it and every negative value raise
  // ERangeError.
  for (int32_t bad : {-1, -100, 25600, INT32_MAX, INT32_MIN}) {
    try {
      n::INTEGERTOUNIXATTR(bad);
      FAIL() << bad;
    } catch (const ERangeError& e) {
      EXPECT_STREQ(e.what(), "Range check error");
    }
  }

  struct Back {
    const char* text;
    int32_t expected;
  } back[] = {{"rwxr-xr-x", 493}, {"rw-r--r--", 420}, {"rwx", -1},
              {"RWXRWXRWX", 0},   {"", -1},           {"rwsr-xr-t", 428}};
  for (auto& c : back) EXPECT_EQ(n::UNIXATTRTOINTEGER(c.text), c.expected) << c.text;
}
