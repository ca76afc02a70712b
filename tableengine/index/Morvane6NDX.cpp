#include "tableengine/index/Morvane6NDX.h"

#include <algorithm>
#include <cstring>

#include "tableengine/Morvane6Tools.h"

using Morvane6Tools::get_le16;
using Morvane6Tools::get_le32;
using Morvane6Tools::put_le16;
using Morvane6Tools::put_le32;

// ---------------------------------------------------------------- layout

void ZKrecNDXHeader::encode(uint8_t* block) const {
  std::memset(block, 0, Morvane6NDX::NDXBLOKSIZE);
  put_le32(block + 0, static_cast<uint32_t>(ROOT));
  put_le32(block + 4, static_cast<uint32_t>(NEXT_BLK));
  put_le32(block + 8, static_cast<uint32_t>(UNKNWN1));
  put_le16(block + 12, KEY_LGTH);
  put_le16(block + 14, MAX_KEYS);
  put_le16(block + 16, DATA_TYP);
  put_le16(block + 18, ENTRY_SZ);
  std::memcpy(block + 20, UNKNWN2, 3);
  block[23] = UNIQUENDX;
  size_t n = std::min(KEY_FORM.size(), static_cast<size_t>(Morvane6NDX::kMaxKeyExpression));
  std::memcpy(block + 24, KEY_FORM.data(), n);
}

bool ZKrecNDXHeader::decode(const uint8_t* block, ZKrecNDXHeader& out) {
  using namespace Morvane6NDX;
  out.ROOT = static_cast<int32_t>(get_le32(block + 0));
  out.NEXT_BLK = static_cast<int32_t>(get_le32(block + 4));
  out.UNKNWN1 = static_cast<int32_t>(get_le32(block + 8));
  out.KEY_LGTH = get_le16(block + 12);
  out.MAX_KEYS = get_le16(block + 14);
  out.DATA_TYP = get_le16(block + 16);
  out.ENTRY_SZ = get_le16(block + 18);
  std::memcpy(out.UNKNWN2, block + 20, 3);
  out.UNIQUENDX = block[23];
  const char* form = reinterpret_cast<const char*>(block + 24);
  const void* end = std::memchr(form, 0, kKeyFormSize);
  if (!end) return false;
  out.KEY_FORM.assign(form, static_cast<const char*>(end) - form);
  if (out.KEY_LGTH > kMaxKeyLength || out.KEY_LGTH + kEntryHeadSize > out.ENTRY_SZ) return false;
  if (out.MAX_KEYS < 2) return false;
  return kPageHeadSize + int32_t{out.MAX_KEYS} * out.ENTRY_SZ <= NDXBLOKSIZE;
}

namespace Morvane6NDX {

bool page_shape(const uint8_t* block, int32_t entry_size, int32_t max_keys, bool& interior,
                int32_t& entries) {
  const int32_t count = static_cast<int16_t>(get_le16(block));
  interior = get_le32(block + kPageHeadSize) != 0;
  if (count < -1 || count > max_keys) return false;
  if (!interior) {
    entries = count < 0 ? 0 : count;
    return entry_offset(entries, entry_size) <= NDXBLOKSIZE;
  }
  // The counted entries in full, then the child link of the one after them.
  entries = count + 1;
  return entry_offset(count, entry_size) + 4 <= NDXBLOKSIZE;
}

}  // namespace Morvane6NDX
