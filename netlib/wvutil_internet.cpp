/*
 * Converts IPv4 addresses between dotted-quad text and 32-bit values by way of a four-byte array.
 * parse_quad reads text into it, join_quad writes it back, and memcpy moves it to or from the
 * integer without reordering bytes.
 */
#include "netlib/wvutil_internet.h"

#include <array>
#include <cstring>

#include "netlib/wvutil_string.h"

namespace wvutil_internet {

namespace {

// The four parts of a dotted-quad text, each cut to its low byte.
std::array<uint8_t, 4> parse_quad(std::string_view text) {
  std::string rest(text);
  std::array<uint8_t, 4> parts{};
  for (uint8_t& part : parts) {
    std::string piece = wvutil_string::FETCHBYCHAR(rest, '.');
    // Going through uint32 keeps the low byte of any int32: 256 gives 0 and -1 gives 255.
    part = static_cast<uint8_t>(static_cast<uint32_t>(wvutil_string::STRINGTOINTEGER(piece)));
  }
  return parts;
}

std::string join_quad(const std::array<uint8_t, 4>& parts, int width) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    std::string digits = std::to_string(parts[i]);
    out += width > 0 ? wvutil_string::RIGHTJUSTIFYCH(digits, '0', width) : digits;
  }
  return out;
}

}  // namespace

std::string IPINTTOIPSTR(uint32_t address) {
  std::array<uint8_t, 4> parts{};
  std::memcpy(parts.data(), &address, 4);
  return join_quad(parts, 0);
}

uint32_t IPSTRTOIPINT(std::string_view text) {
  std::array<uint8_t, 4> parts = parse_quad(text);
  uint32_t address = 0;
  std::memcpy(&address, parts.data(), 4);
  return address;
}

std::string FIXDOTTEDIP(std::string_view text) { return join_quad(parse_quad(text), 0); }

std::string FATDOTTEDIP(std::string_view text) { return join_quad(parse_quad(text), 3); }

}  // namespace wvutil_internet
