/*
 * Runs the table cipher over a buffer in one forward pass, each output byte depending only on its
 * own input byte and its position.
 */
#include "tableengine/Morvane6Encryption.h"

#include <cstring>

namespace Morvane6Encryption {

int32_t ENCRYPTION(std::string_view KEY, const void* BUFFERIN, void* BUFFEROUT, int32_t READORWRITE,
                   int64_t SIZE) {
  const auto* in = static_cast<const uint8_t*>(BUFFERIN);
  auto* out = static_cast<uint8_t*>(BUFFEROUT);
  // A zero size or null buffer touches nothing but returns what a full call with this key and
  // direction would.
  if (SIZE <= 0 || !in || !out) return KEY.empty() ? 0 : (READORWRITE != 0 ? 1 : -1);
  if (KEY.empty()) {
    if (in != out) std::memmove(out, in, static_cast<size_t>(SIZE));
    return 0;
  }
  size_t klen = KEY.size();
  for (int64_t i = 0; i < SIZE; ++i) {
    uint8_t k = static_cast<uint8_t>(KEY[static_cast<size_t>(i) % klen]);
    out[i] = static_cast<uint8_t>(in[i] ^ (k | static_cast<uint8_t>(i & 0xFF)));
  }
  return READORWRITE != 0 ? 1 : -1;
}

}  // namespace Morvane6Encryption
