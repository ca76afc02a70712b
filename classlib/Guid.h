// The platform's GUID record: one 32-bit part, two 16-bit parts and eight bytes, kept
// in host order in memory.
#pragma once

#include <cstdint>

struct TGUID {
  uint32_t D1;
  uint16_t D2;
  uint16_t D3;
  uint8_t D4[8];
};
static_assert(sizeof(TGUID) == 16);
