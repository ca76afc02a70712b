// The table cipher: records, field descriptors, memo blocks and index pages of an
// enciphered table are combined byte by byte with the caller's password. It is a file
// format, not security: anyone with the file and a little patience reads it. No key is
// built in; a password is never logged or stored by the engine.
#pragma once

#include <cstdint>
#include <string_view>

namespace Morvane6Encryption {

// BUFFEROUT[i] = BUFFERIN[i] XOR (KEY[i mod length] OR (i AND $FF)) for i = 0 ..
// SIZE - 1; its own inverse. An empty KEY copies the bytes (nothing when the buffers
// are the same). The buffers may be the same. Returns 0 for an empty KEY, else 1 when
// READORWRITE is not 0 (enciphering) and -1 when it is 0 (deciphering).
int32_t ENCRYPTION(std::string_view KEY, const void* BUFFERIN, void* BUFFEROUT, int32_t READORWRITE,
                   int64_t SIZE);

}  // namespace Morvane6Encryption
