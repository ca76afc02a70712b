// Key encodings, the compact page codecs and the collation of the .cdx family.
#include "tableengine/index/Morvane6CDX.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "classlib/Text.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/index/Morvane6Index_pages.h"

using Morvane6Tools::get_be32;
using Morvane6Tools::get_le16;
using Morvane6Tools::get_le32;
using Morvane6Tools::put_be32;
using Morvane6Tools::put_le16;
using Morvane6Tools::put_le32;

namespace Morvane6CDX {

ZKsetCDXCollateType ZKBYTCDXCOLLATEINFO = ZKsetCDXCollateType::Machine;

void initialize() { ZKBYTCDXCOLLATEINFO = ZKsetCDXCollateType::Machine; }

uint32_t FLIPLONGINT(uint32_t VALUE) {
  return (VALUE >> 24) | ((VALUE >> 8) & 0xFF00u) | ((VALUE << 8) & 0xFF0000u) | (VALUE << 24);
}

namespace {

// Equal leading bytes of KEY and PREVIOUS, at most KEY's length; text pads PREVIOUS
// with blanks, other keys count at most the shorter length.
int32_t dup_length(std::string_view key, std::string_view previous, bool text) {
  const size_t n = text ? key.size() : std::min(key.size(), previous.size());
  size_t k = 0;
  if (text) {
    while (k < n && key[k] == (k < previous.size() ? previous[k] : ' ')) ++k;
  } else {
    while (k < n && key[k] == previous[k]) ++k;
  }
  return static_cast<int32_t>(k);
}

std::string_view view(const TzkVariant& v) { return v.bytes(); }

// Mark bytes (0xF0 and above) at the end of a stored GENERAL key keep their low
// nibble only; decoding ORs 0xF0 back in.
void reduce_marks(uint8_t* bytes, int32_t length) {
  for (int32_t k = length - 1; k >= 0 && bytes[k] >= 0xF0; --k) bytes[k] &= 0x0F;
}

void put_le_n(uint8_t* p, int32_t n, uint64_t v) {
  for (int32_t k = 0; k < n; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

}  // namespace

int32_t leaf_dup(std::string_view KEY, std::string_view PREVIOUS, key_form) {
  // Never past the previous key's own bytes: a reader that pads the previous key with
  // zero bytes (not blanks) would read "A B" after "A" as "A", 0, "B".
  return dup_length(KEY, PREVIOUS, false);
}

int32_t FINDDUPLENGTH(const TzkVariant& KEY, const TzkVariant& PREVIOUS) {
  const bool text = KEY.TYPEOFVAR() == zkvtText || PREVIOUS.TYPEOFVAR() == zkvtText;
  return dup_length(view(KEY), view(PREVIOUS), text);
}

uint32_t MAKEMASK(int32_t BITS) {
  uint32_t mask = 0;
  for (int32_t k = 0; k < BITS && k < 32; ++k) mask = mask * 2 + 1;
  return mask;
}

int32_t compare_general(std::string_view KEY, std::string_view ENTRY, int32_t PARTIAL) {
  const size_t n = std::min(KEY.size(), ENTRY.size());
  const int c = n ? std::memcmp(KEY.data(), ENTRY.data(), n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  for (size_t k = n; k < KEY.size(); ++k) {
    const uint8_t b = static_cast<uint8_t>(KEY[k]);
    if (b != kGeneralPad) return b < kGeneralPad ? -1 : 1;
  }
  if (KEY.size() >= ENTRY.size()) return 0;
  if (PARTIAL >= 0) return PARTIAL > 0 ? 1 : 0;
  for (size_t k = n; k < ENTRY.size(); ++k) {
    const uint8_t b = static_cast<uint8_t>(ENTRY[k]);
    if (b != kGeneralPad) return kGeneralPad < b ? -1 : 1;
  }
  return 0;
}

std::string general_key(std::string_view TEXT) {
  std::string weights, marks;
  weights.reserve(TEXT.size() * 2);
  for (char ch : TEXT) {
    const uint8_t code = static_cast<uint8_t>(ch);
    const uint8_t w = ZKARYCDXCOLLATETABLE[code];
    const uint8_t m = ZKARYCDXCOLLATEMASK[code];
    const bool ligature =
        (w == 0 || w == 6 || w == 12 || w == 18 || w == 24) && ZKARYCDXCOLLATELIGATURE[w + 1] != 0;
    if (ligature) {
      weights += static_cast<char>(ZKARYCDXCOLLATELIGATURE[w + 2]);
      weights += static_cast<char>(ZKARYCDXCOLLATELIGATURE[w + 4]);
    } else {
      weights += static_cast<char>(w);
    }
    if (m == 0x80) {
      if (w + 5 < 32) {
        for (int at : {w + 3, w + 5})
          if (ZKARYCDXCOLLATELIGATURE[at] != 0)
            marks += static_cast<char>(ZKARYCDXCOLLATELIGATURE[at] | 0xF0);
      }
    } else if (m != 0) {
      marks += static_cast<char>(m | 0xF0);
    }
  }
  while (!marks.empty() && static_cast<uint8_t>(marks.back()) == 0xF0) marks.pop_back();
  return weights + marks;
}

std::string number_key(double VALUE) {
  uint64_t bits;
  std::memcpy(&bits, &VALUE, sizeof bits);
  bits = (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
  std::string out(8, '\0');
  for (int k = 0; k < 8; ++k)
    out[static_cast<size_t>(k)] = static_cast<char>(bits >> (8 * (7 - k)));
  // Readers pad a key with zero bytes, so only zero bytes may be left out.
  while (out.size() > 1 && out.back() == '\0') out.pop_back();
  return out;
}

std::string integer_key(double VALUE) {
  const double clamped = std::isnan(VALUE) ? 0.0 : std::clamp(VALUE, -2147483648.0, 2147483647.0);
  const uint32_t bits = static_cast<uint32_t>(static_cast<int32_t>(clamped)) ^ 0x80000000u;
  std::string out(4, '\0');
  put_be32(reinterpret_cast<uint8_t*>(out.data()), bits);
  while (out.size() > 1 && out.back() == '\0') out.pop_back();
  return out;
}

double number_from_key(std::string_view KEY) {
  uint64_t bits = 0;
  for (size_t k = 0; k < 8; ++k)
    bits = (bits << 8) | (k < KEY.size() ? static_cast<uint8_t>(KEY[k]) : 0);
  bits = (bits >> 63) != 0 ? bits & ~(uint64_t{1} << 63) : ~bits;
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// ---------------------------------------------------------------- leaf layouts

int32_t count_bits(int32_t KEYLENGTH) {
  int32_t c = 0;
  for (uint32_t v = static_cast<uint32_t>(std::max(KEYLENGTH, 0)); v != 0; v >>= 1) ++c;
  return c;
}

namespace {

leaf_layout layout_from(int32_t keylength, int32_t header_bytes) {
  leaf_layout l;
  const int32_t c = count_bits(keylength);
  l.REQBYTE = static_cast<uint8_t>(header_bytes);
  l.RNBITS = static_cast<uint8_t>(std::clamp(8 * header_bytes - 2 * c, 0, 32));
  l.DCBITS = l.TCBITS = static_cast<uint8_t>(c);
  l.RNMASK = MAKEMASK(l.RNBITS);
  l.DCMASK = l.TCMASK = static_cast<uint8_t>(MAKEMASK(c));
  return l;
}

}  // namespace

leaf_layout writer_layout(int32_t KEYLENGTH, uint32_t BOUND) {
  int32_t bytes = 2;
  leaf_layout l = layout_from(KEYLENGTH, bytes);
  while (l.RNMASK < BOUND && l.RNMASK != 0xFFFFFFFFu) l = layout_from(KEYLENGTH, ++bytes);
  return l;
}

leaf_layout build_layout(int32_t KEYLENGTH, uint32_t BOUND, bool WIDEN) {
  int32_t bytes = 4;
  leaf_layout l = layout_from(KEYLENGTH, bytes);
  while (WIDEN && BOUND > l.RNMASK && l.RNMASK != 0xFFFFFFFFu) l = layout_from(KEYLENGTH, ++bytes);
  return l;
}

void put_leaf_layout(uint8_t* PAGE, const leaf_layout& LAYOUT, uint16_t FREESPACE) {
  put_le16(PAGE + 12, FREESPACE);
  put_le32(PAGE + 14, LAYOUT.RNMASK);
  PAGE[18] = LAYOUT.DCMASK;
  PAGE[19] = LAYOUT.TCMASK;
  PAGE[20] = LAYOUT.RNBITS;
  PAGE[21] = LAYOUT.DCBITS;
  PAGE[22] = LAYOUT.TCBITS;
  PAGE[23] = LAYOUT.REQBYTE;
}

leaf_layout get_leaf_layout(const uint8_t* PAGE) {
  leaf_layout l;
  l.RNMASK = get_le32(PAGE + 14);
  l.DCMASK = PAGE[18];
  l.TCMASK = PAGE[19];
  l.RNBITS = PAGE[20];
  l.DCBITS = PAGE[21];
  l.TCBITS = PAGE[22];
  l.REQBYTE = PAGE[23];
  return l;
}

// ---------------------------------------------------------------- leaf codec

int32_t leaf_bytes(const leaf_entry* ENTRIES, size_t COUNT, int32_t KEYLENGTH, key_form FORM,
                   int32_t REQBYTE) {
  (void)KEYLENGTH;
  int32_t sum = 0;
  for (size_t k = 0; k < COUNT; ++k) {
    const int32_t dup = k == 0 ? 0 : leaf_dup(ENTRIES[k].key, ENTRIES[k - 1].key, FORM);
    sum += static_cast<int32_t>(ENTRIES[k].key.size()) - dup + REQBYTE;
  }
  return sum;
}

void encode_leaf(uint8_t* PAGE, const leaf_layout& LAYOUT, const leaf_entry* ENTRIES, size_t COUNT,
                 int32_t KEYLENGTH, key_form FORM) {
  std::memset(PAGE + 12, 0, CDXBLOKSIZE - 12);
  uint8_t* area = PAGE + 24;
  const int32_t sb = LAYOUT.REQBYTE;
  const int32_t bits = 8 * sb;
  int32_t k = EXTSPACE;
  int32_t space = EXTSPACE;
  for (size_t i = 0; i < COUNT; ++i) {
    const std::string_view key = ENTRIES[i].key;
    const int32_t len = static_cast<int32_t>(key.size());
    const int32_t trail = KEYLENGTH - len;
    const int32_t dup = i == 0 ? 0 : leaf_dup(key, ENTRIES[i - 1].key, FORM);
    const int32_t n = len - dup;
    // The record is masked: a number wider than the mask would overwrite the counts.
    const uint64_t header = (static_cast<uint64_t>(trail) << (bits - LAYOUT.TCBITS)) |
                            (static_cast<uint64_t>(dup) << (bits - LAYOUT.TCBITS - LAYOUT.DCBITS)) |
                            (ENTRIES[i].record & LAYOUT.RNMASK);
    put_le_n(area + i * static_cast<size_t>(sb), sb, header);
    k -= n;
    if (n > 0) {
      std::memcpy(area + k, key.data() + dup, static_cast<size_t>(n));
      if (FORM == key_form::general_text) reduce_marks(area + k, n);
    }
    space -= n + sb;
  }
  put_leaf_layout(PAGE, LAYOUT, static_cast<uint16_t>(std::max(space, 0)));
  put_le16(PAGE + 2, static_cast<uint16_t>(COUNT));
}

namespace {

// The header of leaf entry I: SB bytes, little-endian, at AREA + I * SB, in the low
// bytes of the result (the bytes above them are not cleared).
inline uint64_t leaf_header(const uint8_t* area, int32_t i, int32_t sb) {
  const uint8_t* h = area + i * sb;
  if (i * sb + 8 <= EXTSPACE) {
    // One load where eight bytes lie inside the key area. The bytes past the header
    // come along: the caller reads only the header's own bits.
    uint64_t v;
    std::memcpy(&v, h, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
  }
  uint64_t header = 0;
  for (int32_t b = sb - 1; b >= 0; --b) header = (header << 8) | h[b];
  return header;
}

// decode_leaf's walk with the sink known where it is called, so that a page's keys go
// into their entries without a call through a function object for each.
template <typename Sink>
bool decode_leaf_each(const uint8_t* PAGE, int32_t KEYLENGTH, key_form FORM, Sink&& SINK) {
  const int32_t count = get_le16(PAGE + 2);
  const leaf_layout l = get_leaf_layout(PAGE);
  const int32_t sb = l.REQBYTE;
  // Other programs write pages of 1-byte headers (few records, short keys).
  if (sb < 1 || sb > 8) return false;
  if (l.RNBITS > 32 || l.DCBITS > 8 || l.TCBITS > 8 || l.DCBITS + l.TCBITS > 16 ||
      l.RNBITS + l.DCBITS + l.TCBITS > 8 * sb)
    return false;
  if (count * sb > EXTSPACE) return false;
  if (KEYLENGTH < 0 || KEYLENGTH > CDXMAXKEYLENGTH) return false;
  const uint8_t* area = PAGE + 24;
  // The key being rebuilt: the first dup bytes of an entry are its predecessor's. Bytes
  // past the predecessor's length read as the padding of its form: blanks for MACHINE
  // text (a writer that shares bytes of a text key padded to the key's width means
  // those), zero bytes for binary keys (blanks before the first entry). They are filled
  // only when an entry reaches them, which a page this engine wrote never does.
  //
  // A zero byte inside a MACHINE text key is a byte of the key like any other: the
  // field holds it, the build sorts it below the blank, and it is stored and read as it
  // is, in leaves as in interior pages. So a search finds the key the record gives, the
  // keys stand in the order seeks compare in, and other programs, which store a text
  // key's bytes as its field holds them, read our keys and we theirs. Keys without a
  // zero byte are stored as before.
  uint8_t buf[256];
  static_assert(CDXMAXKEYLENGTH + 15 < sizeof buf, "a key copied in 16-byte steps fits");
  std::memset(buf, ' ', sizeof buf);
  const uint8_t pad = FORM == key_form::machine_text ? ' ' : 0;
  int32_t pad_from = KEYLENGTH;
  // The length of the key handed over last (none yet).
  int32_t shown = 0;
  int32_t k = EXTSPACE;
  const int32_t headers_end = count * sb;
  // The counts take the header's top bits, trailing count highest.
  const int32_t trail_shift = 8 * sb - l.TCBITS;
  const int32_t dup_shift = 8 * sb - l.TCBITS - l.DCBITS;
  const uint64_t header_mask = sb == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * sb)) - 1;
  for (int32_t i = 0; i < count; ++i) {
    const uint64_t header = leaf_header(area, i, sb) & header_mask;
    const uint32_t record = static_cast<uint32_t>(header) & l.RNMASK;
    const int32_t trail = static_cast<int32_t>((header >> trail_shift) & l.TCMASK);
    const int32_t dup = static_cast<int32_t>((header >> dup_shift) & l.DCMASK);
    if (dup + trail > KEYLENGTH) return false;
    const int32_t n = KEYLENGTH - dup - trail;
    k -= n;
    if (k < headers_end) return false;
    // The byte the key before had where this one's own bytes begin, for a sink that
    // compares neighbours; -1 when that key is no longer.
    const int32_t before_at_dup = dup < shown ? buf[dup] : -1;
    if (dup > pad_from) std::memset(buf + pad_from, pad, static_cast<size_t>(dup - pad_from));
    if (n > 0 && k + ((n + 15) & ~15) <= EXTSPACE) {
      // Sixteen bytes at a time; what lands past the key in the buffer is never read: a
      // later entry reads no byte past this key's length without filling it first.
      // (The first step stands apart so that the compiler keeps these copies inline
      // instead of making the loop one call of memcpy.)
      std::memcpy(buf + dup, area + k, 16);
      for (int32_t at = 16; at < n; at += 16) std::memcpy(buf + dup + at, area + k + at, 16);
    } else if (n > 0) {
      std::memcpy(buf + dup, area + k, static_cast<size_t>(n));
    }
    int32_t len = KEYLENGTH - trail;
    pad_from = len;
    if (FORM == key_form::general_text) {
      for (int32_t p = len - 1; p >= 1 && buf[p] < 0x10; --p) buf[p] |= 0xF0;
    } else if (FORM == key_form::machine_text) {
      while (len > 0 && buf[len - 1] == ' ') --len;
    } else {
      // Numbers lose their trailing zero bytes, as this engine's keys do; other
      // programs store them.
      while (len > 0 && buf[len - 1] == 0) --len;
    }
    SINK(std::string_view(reinterpret_cast<const char*>(buf), static_cast<size_t>(len)), record,
         dup, before_at_dup);
    shown = len;
  }
  return true;
}

}  // namespace

int32_t search_order(key_form FORM, std::string_view A, std::string_view B, size_t SAME) {
  // The bytes before SAME are equal: the comparison starts after them.
  if (FORM == key_form::general_text) return compare_general(A.substr(SAME), B.substr(SAME), -1);
  if (FORM != key_form::machine_text) {
    const int c = A.substr(SAME).compare(B.substr(SAME));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // MACHINE text: both padded with blanks, as a seek compares a key with an entry.
  return Morvane6Index::compare_text(A.substr(SAME), B.substr(SAME), -1);
}

bool decode_leaf(const uint8_t* PAGE, int32_t KEYLENGTH, key_form FORM,
                 const std::function<void(std::string_view KEY, uint32_t RECORD)>& SINK) {
  return decode_leaf_each(
      PAGE, KEYLENGTH, FORM,
      [&](std::string_view key, uint32_t rec, int32_t, int32_t) { SINK(key, rec); });
}

bool decode_leaf_entries(const uint8_t* PAGE, int32_t KEYLENGTH, key_form FORM, ZKobjIndexKey* PIK,
                         bool* IN_ORDER) {
  const TzkVariantType type = FORM == key_form::machine_text ? zkvtText : zkvtBinary;
  bool ordered = true;
  const ZKobjIndexKeyData* previous = nullptr;
  const auto sink = [&](std::string_view key, uint32_t rec, int32_t dup, int32_t before_at_dup) {
    ZKobjIndexKeyData* e = PIK->append_entry_to_fill();
    const int32_t len = static_cast<int32_t>(key.size());
    e->CHECKBUFFER(len);
    // Most keys are short: one copy of a fixed 32 bytes (the rebuilt key's buffer holds
    // 256) costs less than a copy of a length known only now.
    // (An entry of a page kept before was fitted to its value: 16 bytes for most.)
    constexpr int32_t kShort = 32;
    constexpr int32_t kFitted = 16;
    if (len <= kShort && e->SIZEOFBUF() >= kShort)
      std::memcpy(e->MEMORY(), key.data(), kShort);
    else if (len <= kFitted && e->SIZEOFBUF() >= kFitted)
      std::memcpy(e->MEMORY(), key.data(), kFitted);
    else if (len > 0)
      std::memcpy(e->MEMORY(), key.data(), key.size());
    e->SETTYPEOFVAR(type);
    e->TAG = e->XTRA = static_cast<int32_t>(rec);
    if (IN_ORDER && ordered && previous) {
      // Keys mostly differ in the first byte they do not share, which decides every
      // form's order alone; the decode tells what the key before had there. GENERAL
      // marks restored at the end of this key may change shared bytes: its keys are
      // compared whole.
      const uint8_t* now = reinterpret_cast<const uint8_t*>(key.data());
      if (FORM != key_form::general_text && before_at_dup >= 0 && dup < len &&
          before_at_dup != now[dup]) {
        ordered = before_at_dup < now[dup];
      } else {
        // The first dup bytes were the predecessor's, as far as both keys reach.
        const std::string_view before = previous->bytes();
        const size_t same = FORM == key_form::general_text
                                ? 0
                                : std::min({static_cast<size_t>(dup), before.size(), key.size()});
        // Equal keys by record (XTRA and TAG are both the record).
        const int32_t r = search_order(FORM, before, key, same);
        ordered = r < 0 || (r == 0 && previous->TAG <= e->TAG);
      }
    }
    previous = e;
  };
  const bool ok = decode_leaf_each(PAGE, KEYLENGTH, FORM, sink);
  if (IN_ORDER) *IN_ORDER = ok && ordered;
  return ok;
}

// ---------------------------------------------------------------- interior codec

void encode_interior(uint8_t* PAGE, const interior_entry* ENTRIES, size_t COUNT, int32_t KEYLENGTH,
                     key_form FORM) {
  const uint8_t fill = FORM == key_form::binary ? 0x00 : 0x20;
  std::memset(PAGE + 12, fill, CDXBLOKSIZE - 12);
  const size_t width = static_cast<size_t>(KEYLENGTH) + 8;
  for (size_t i = 0; i < COUNT; ++i) {
    uint8_t* e = PAGE + 12 + i * width;
    const std::string_view key = ENTRIES[i].key;
    const size_t len = std::min(key.size(), static_cast<size_t>(KEYLENGTH));
    if (len) std::memcpy(e, key.data(), len);
    if (FORM == key_form::general_text) reduce_marks(e, static_cast<int32_t>(len));
    put_be32(e + KEYLENGTH, ENTRIES[i].record);
    put_be32(e + KEYLENGTH + 4, ENTRIES[i].child);
  }
  put_le16(PAGE + 2, static_cast<uint16_t>(COUNT));
}

bool decode_interior(
    const uint8_t* PAGE, int32_t KEYLENGTH, key_form FORM,
    const std::function<void(std::string_view KEY, uint32_t RECORD, uint32_t CHILD)>& SINK) {
  if (KEYLENGTH < 0 || KEYLENGTH > CDXMAXKEYLENGTH) return false;
  const int32_t count = get_le16(PAGE + 2);
  if (count > max_interior_keys(KEYLENGTH)) return false;
  const size_t width = static_cast<size_t>(KEYLENGTH) + 8;
  uint8_t buf[256];
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* e = PAGE + 12 + static_cast<size_t>(i) * width;
    std::memcpy(buf, e, static_cast<size_t>(KEYLENGTH));
    buf[KEYLENGTH] = 0;
    int32_t len = KEYLENGTH;
    if (FORM == key_form::binary) {
      while (len > 0 && buf[len - 1] == 0) --len;
    } else if (FORM == key_form::machine_text) {
      // Padded with blanks; a zero byte is the key's own (see the leaf decoder), so the
      // separator is the key of its child's last entry, byte for byte.
      while (len > 0 && buf[len - 1] == ' ') --len;
    } else {
      int32_t p = KEYLENGTH - 1;
      while (p >= 1 && buf[p] == ' ') --p;
      for (; p >= 1 && buf[p] <= 0x0F; --p) buf[p] |= 0xF0;
      const void* zero = std::memchr(buf, 0, static_cast<size_t>(len));
      if (zero) len = static_cast<int32_t>(static_cast<const uint8_t*>(zero) - buf);
      while (len > 0 && buf[len - 1] == ' ') --len;
    }
    SINK(std::string_view(reinterpret_cast<const char*>(buf), static_cast<size_t>(len)),
         get_be32(e + KEYLENGTH), get_be32(e + KEYLENGTH + 4));
  }
  return true;
}

}  // namespace Morvane6CDX
