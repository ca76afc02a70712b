/*
 * Checks ByteCodec's fixed-width readers and writers. It covers 16-, 32- and 64-bit integers in
 * little- and big-endian order, through both uint8_t and char pointers. It also checks that the
 * little-endian double codec keeps every bit.
 */
#include "classlib/ByteCodec.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// Each case writes VALUE at offset 1 of a buffer filled with $AA, expects exactly
// BYTES there and the fill untouched around them, and reads VALUE back; the same
// again in a char buffer, where bytes above $7F must not sign-extend.
struct Case {
  const char* name;
  uint64_t value;
  std::vector<uint8_t> bytes;
  void (*put)(uint8_t*, uint64_t);
  uint64_t (*get)(const uint8_t*);
  void (*put_c)(char*, uint64_t);
  uint64_t (*get_c)(const char*);
};

// Expands to the four function pointers of a Case for width W. decltype of the unevaluated get_W
// call gives that codec's integer type, so the uint64_t test value is cut to width W before put_W
// and widened back after get_W.
#define CODEC(W)                                                                     \
  [](uint8_t* p, uint64_t v) {                                                       \
    ByteCodec::put_##W(p, static_cast<decltype(ByteCodec::get_##W(p))>(v));          \
  },                                                                                 \
      [](const uint8_t* p) { return static_cast<uint64_t>(ByteCodec::get_##W(p)); }, \
      [](char* p, uint64_t v) {                                                      \
        ByteCodec::put_##W(p, static_cast<decltype(ByteCodec::get_##W(p))>(v));      \
      },                                                                             \
      [](const char* p) { return static_cast<uint64_t>(ByteCodec::get_##W(p)); }

TEST(ByteCodec, IntegersRoundTripInTheirByteOrder) {
  const Case cases[] = {
      {"le16", 0x1234, {0x34, 0x12}, CODEC(le16)},
      {"le16 high", 0xFF80, {0x80, 0xFF}, CODEC(le16)},
      {"le32", 0x12345678, {0x78, 0x56, 0x34, 0x12}, CODEC(le32)},
      {"le32 high", 0x80FFFE81, {0x81, 0xFE, 0xFF, 0x80}, CODEC(le32)},
      {"le64", 0x0102030405060708, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}, CODEC(le64)},
      {"le64 high",
       0xFFEEDDCCBBAA9988,
       {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
       CODEC(le64)},
      {"be16", 0x1234, {0x12, 0x34}, CODEC(be16)},
      {"be16 high", 0x80FF, {0x80, 0xFF}, CODEC(be16)},
      {"be32", 0x12345678, {0x12, 0x34, 0x56, 0x78}, CODEC(be32)},
      {"be32 high", 0xFF800081, {0xFF, 0x80, 0x00, 0x81}, CODEC(be32)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.bytes.size();
    // One $AA guard byte on each side catches a write that starts early or runs one byte long.
    std::vector<uint8_t> buf(n + 2, 0xAA);
    c.put(buf.data() + 1, c.value);
    EXPECT_EQ(buf.front(), 0xAA);
    EXPECT_EQ(buf.back(), 0xAA);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 1, buf.end() - 1), c.bytes);
    // The "high" cases set top bits, so a read that sign-extended or dropped a byte would not give
    // the value back.
    EXPECT_EQ(c.get(buf.data() + 1), c.value);

    std::string text(n + 2, '\xAA');
    c.put_c(text.data() + 1, c.value);
    // The char path must write exactly the bytes the uint8_t path wrote.
    EXPECT_EQ(text, std::string(reinterpret_cast<const char*>(buf.data()), buf.size()));
    EXPECT_EQ(c.get_c(text.data() + 1), c.value);
  }
}

TEST(ByteCodec, DoublesKeepEveryBit) {
  const double cases[] = {0.0,
                          -0.0,
                          1.0,
                          -2.5,
                          1e308,
                          std::numeric_limits<double>::denorm_min(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN()};
  for (double d : cases) {
    SCOPED_TRACE(d);
    uint8_t raw[8];
    ByteCodec::put_le_double(raw, d);
    // Bit patterns are compared rather than values, since NaN never equals itself and -0.0 equals
    // 0.0, which would hide a lost sign bit.
    EXPECT_EQ(ByteCodec::get_le64(raw), std::bit_cast<uint64_t>(d));
    EXPECT_EQ(std::bit_cast<uint64_t>(ByteCodec::get_le_double(raw)), std::bit_cast<uint64_t>(d));
  }
  // 1.0 is 3FF0 0000 0000 0000: the exponent bytes come last.
  uint8_t one[8];
  ByteCodec::put_le_double(one, 1.0);
  const std::array<uint8_t, 8> want{0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
  // std::to_array copies the C array so it can be compared with the std::array.
  EXPECT_EQ(std::to_array(one), want);
}

}  // namespace
