#include "tableengine/index/Morvane6NTX.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tableengine/Morvane6Dates.h"
#include "tableengine/Morvane6Functions.h"
#include "tableengine/Morvane6Tools.h"

using Morvane6Tools::get_le16;
using Morvane6Tools::get_le32;
using Morvane6Tools::put_le16;
using Morvane6Tools::put_le32;

// ---------------------------------------------------------------- layout

namespace {

void put_text(uint8_t* at, const std::string& text) {
  size_t n = std::min(text.size(), static_cast<size_t>(Morvane6NTX::kMaxExpression));
  std::memcpy(at, text.data(), n);
}

bool get_text(const uint8_t* at, std::string& text) {
  const char* p = reinterpret_cast<const char*>(at);
  const void* end = std::memchr(p, 0, Morvane6NTX::kExpressionFieldSize);
  if (!end) return false;
  text.assign(p, static_cast<const char*>(end) - p);
  return true;
}

}  // namespace

void ZKrecNTXHeader::encode(uint8_t* page) const {
  std::memset(page, 0, Morvane6NTX::NTXBLOKSIZE);
  put_le16(page + 0, SIGBYTE);
  put_le16(page + 2, INDXUPDT);
  put_le32(page + 4, static_cast<uint32_t>(ROOT));
  put_le32(page + 8, static_cast<uint32_t>(FREEBLK));
  put_le16(page + 12, ENTRY_SZ);
  put_le16(page + 14, KEY_LGTH);
  put_le16(page + 16, KEY_DCML);
  put_le16(page + 18, MAX_KEYS);
  put_le16(page + 20, MIN_KEYS);
  put_text(page + 22, KEY_FORM);
  page[278] = UNIQUENTX;
  page[279] = DESCENDNTX;
  put_le16(page + 280, SOMETHING);
  put_text(page + 282, FOR_FORM);
}

bool ZKrecNTXHeader::decode(const uint8_t* page, ZKrecNTXHeader& out) {
  using namespace Morvane6NTX;
  out.SIGBYTE = get_le16(page + 0);
  out.INDXUPDT = get_le16(page + 2);
  out.ROOT = static_cast<int32_t>(get_le32(page + 4));
  out.FREEBLK = static_cast<int32_t>(get_le32(page + 8));
  out.ENTRY_SZ = get_le16(page + 12);
  out.KEY_LGTH = get_le16(page + 14);
  out.KEY_DCML = get_le16(page + 16);
  out.MAX_KEYS = get_le16(page + 18);
  out.MIN_KEYS = get_le16(page + 20);
  out.UNIQUENTX = page[278];
  out.DESCENDNTX = page[279];
  out.SOMETHING = get_le16(page + 280);
  if (!get_text(page + 22, out.KEY_FORM)) return false;
  out.FOR_FORM.clear();
  if ((out.SIGBYTE & 1) && !get_text(page + 282, out.FOR_FORM)) return false;
  if (out.KEY_LGTH > kMaxKeyLength || out.KEY_LGTH + kSlotHeadSize > out.ENTRY_SZ) return false;
  if (out.MAX_KEYS < 2) return false;
  // Every slot the page can hold, one to spare, and the count and offsets before them.
  const int32_t slots = int32_t{out.MAX_KEYS} + 1;
  return 2 + 2 * slots + slots * int32_t{out.ENTRY_SZ} <= NTXBLOKSIZE;
}

namespace Morvane6NTX {

void page_init(uint8_t* page, int32_t max_keys, int32_t entry_size) {
  std::memset(page, 0, NTXBLOKSIZE);
  for (int32_t i = 1; i <= max_keys + 1; ++i)
    put_le16(page + 2 * i, static_cast<uint16_t>(slot_offset(i, max_keys, entry_size)));
}

int32_t slot_at(const uint8_t* page, int32_t i, int32_t max_keys, int32_t need) {
  const int32_t at = get_le16(page + 2 * i);
  if (at < 2 * max_keys + 4 || at + need > NTXBLOKSIZE) return -1;
  return at;
}

std::string number_key(double value, int32_t width, int32_t decimals) {
  std::string text = Morvane6Functions::fixed_text(std::fabs(value), decimals < 0 ? 0 : decimals);
  // Below zero only when the rounded magnitude is not zero: -0.001 at two places is
  // the key of 0.
  const bool negative = value < 0 && text.find_first_not_of("0.") != std::string::npos;
  if (static_cast<int32_t>(text.size()) < width)
    text.insert(0, static_cast<size_t>(width) - text.size(), '0');
  if (negative)
    for (char& c : text)
      if (c >= '0' && c <= '9') c = static_cast<char>(92 - c);
  return text;
}

std::string date_key(int32_t day) {
  return day > 0 ? Morvane6Dates::DTOS(day) : std::string(8, '0');
}

}  // namespace Morvane6NTX
