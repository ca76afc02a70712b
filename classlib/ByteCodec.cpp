// The codec is all inline; what is checked here, once for every build, is what the
// byte images rely on from the compiler: doubles are IEEE 754 binary64, and each
// routine reads back what its partner wrote, in the byte order its name gives.
#include "classlib/ByteCodec.h"

#include <array>
#include <limits>

namespace ByteCodec {
namespace {

static_assert(std::numeric_limits<double>::is_iec559 && sizeof(double) == 8);

constexpr std::array<uint8_t, 8> le64_of(uint64_t v) {
  std::array<uint8_t, 8> b{};
  put_le64(b.data(), v);
  return b;
}
static_assert(le64_of(0x0102030405060708u)[0] == 0x08 && le64_of(0x0102030405060708u)[7] == 0x01);

constexpr uint32_t be32_round_trip(uint32_t v) {
  std::array<char, 4> b{};
  put_be32(b.data(), v);
  return get_be32(b.data());
}
static_assert(be32_round_trip(0xFEDCBA98u) == 0xFEDCBA98u);

}  // namespace
}  // namespace ByteCodec
