// Little- and big-endian integers and IEEE doubles in byte images: file headers, field
// descriptors, record fields, index pages, memo blocks and wire frames are read and
// written through these, never by casting a struct over a buffer, so a layout means
// the same bytes on every host.
//
// Each get_* reads from p and each put_* writes to p exactly the width its name says
// (16, 32 or 64 bits, a double is 8 bytes); the caller owns the buffer and sees that
// the bytes are there. Plain bytes (uint8_t) and characters (char) are both taken, so
// a std::string frame needs no cast. No state: any thread may call them.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

namespace ByteCodec {

// The byte types an image may be held in.
template <typename B>
concept byte_like = sizeof(B) == 1 && (std::is_same_v<B, uint8_t> || std::is_same_v<B, char> ||
                                       std::is_same_v<B, unsigned char>);

template <byte_like B>
constexpr uint8_t byte_at(const B* p, int k) {
  return static_cast<uint8_t>(p[k]);
}

template <byte_like B>
constexpr uint16_t get_le16(const B* p) {
  return static_cast<uint16_t>(byte_at(p, 0) | (byte_at(p, 1) << 8));
}
template <byte_like B>
constexpr uint32_t get_le32(const B* p) {
  return static_cast<uint32_t>(byte_at(p, 0)) | (static_cast<uint32_t>(byte_at(p, 1)) << 8) |
         (static_cast<uint32_t>(byte_at(p, 2)) << 16) |
         (static_cast<uint32_t>(byte_at(p, 3)) << 24);
}
template <byte_like B>
constexpr uint64_t get_le64(const B* p) {
  return static_cast<uint64_t>(get_le32(p)) | (static_cast<uint64_t>(get_le32(p + 4)) << 32);
}
template <byte_like B>
constexpr void put_le16(B* p, uint16_t v) {
  p[0] = static_cast<B>(v);
  p[1] = static_cast<B>(v >> 8);
}
template <byte_like B>
constexpr void put_le32(B* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<B>(v >> (8 * k));
}
template <byte_like B>
constexpr void put_le64(B* p, uint64_t v) {
  for (int k = 0; k < 8; ++k) p[k] = static_cast<B>(v >> (8 * k));
}

template <byte_like B>
constexpr uint16_t get_be16(const B* p) {
  return static_cast<uint16_t>((byte_at(p, 0) << 8) | byte_at(p, 1));
}
template <byte_like B>
constexpr uint32_t get_be32(const B* p) {
  return (static_cast<uint32_t>(byte_at(p, 0)) << 24) |
         (static_cast<uint32_t>(byte_at(p, 1)) << 16) |
         (static_cast<uint32_t>(byte_at(p, 2)) << 8) | static_cast<uint32_t>(byte_at(p, 3));
}
template <byte_like B>
constexpr void put_be16(B* p, uint16_t v) {
  p[0] = static_cast<B>(v >> 8);
  p[1] = static_cast<B>(v);
}
template <byte_like B>
constexpr void put_be32(B* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<B>(v >> (8 * (3 - k)));
}

// A double as its 8 IEEE 754 bytes, least significant first.
template <byte_like B>
constexpr double get_le_double(const B* p) {
  return std::bit_cast<double>(get_le64(p));
}
template <byte_like B>
constexpr void put_le_double(B* p, double d) {
  put_le64(p, std::bit_cast<uint64_t>(d));
}

}  // namespace ByteCodec
