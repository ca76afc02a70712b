// The single-tag index file of the Clipper compilers (".ntx"): ZKobjNTXFile, its one
// tag ZKobjNTXTag and the bottom-up page writer ZKobjSortNTX. Used like the NDX unit:
// the table handler creates or opens the file object and drives its tag through the
// generic model of Morvane6Index.
//
// The file consists of 1024-byte pages whose numbers are byte offsets (0 the header,
// 1024 the first page). The tree is a true B-tree: each key is stored once, interior
// pages hold keys with their records between their children. The page hooks translate
// each page to the generic model (every key in a leaf, each interior entry its child's
// greatest key) when they load it and back when they store it. All keys are text:
// numbers and dates in forms whose byte order is their order. An update counter in the
// header, incremented by every record write, tells programs sharing the file that
// another one has changed it. Everything read is checked before it is used; a check
// that fails raises EMorvaneError "Index file %s is corrupted" with "<file>-><tag>".
//
// Header (at the tag's TAGBLOCK, 0 in files this engine writes), little-endian:
//    0  2 SIGBYTE    6, or 7 with a FOR condition (bit 0 read)
//    2  2 INDXUPDT   update counter          18  2 MAX_KEYS   2*((1020 div (ENTRY_SZ+2)-1) div 2)
//    4  4 ROOT       root page offset        20  2 MIN_KEYS   1
//    8  4 FREEBLK    0                       22 256 KEY_FORM  key expression, zero-ended
//   12  2 ENTRY_SZ   KEY_LGTH + 8           278  1 UNIQUENTX  bit 0: unique
//   14  2 KEY_LGTH   key length             279  1 DESCENDNTX bit 0: descending
//   16  2 KEY_DCML   decimals of a number   280  2 SOMETHING  0
//  282 256 FOR_FORM  FOR expression, zero-ended; 538 11 INDEXNAME and 549 475 UNUSED: 0
// Page:
//    0  2 ENTRY_CT   signed: keys in the page
//    2  2*(MAX_KEYS+1) INDX_ARY: word i (at byte 2i) is the offset of slot i. Other
//                    writers permute it, so every slot is read through it; this engine
//                    writes slot i at (i-1)*ENTRY_SZ + 2*MAX_KEYS + 4.
// Slot: 0 4 BLOCK_AX child page with the keys before this one (0 in a leaf),
//       4 4 RECRD_AX record of the key, 8 KEY_LGTH the key padded with blanks.
// Slots 1 .. ENTRY_CT hold the keys in order; in an interior page slot ENTRY_CT + 1
// holds the child with the keys after the last one. A page is interior when slot 1's
// BLOCK_AX is not 0.
//
// One file object and its tag are used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Morvane6NTX {

inline constexpr int32_t NTXBLOKSIZE = 1024;
inline constexpr int32_t kExpressionFieldSize = 256;
inline constexpr int32_t kMaxExpression = kExpressionFieldSize - 1;
inline constexpr int32_t kMaxKeyLength = 256;
inline constexpr int32_t kSlotHeadSize = 8;
inline constexpr uint16_t kSignature = 6;
inline constexpr uint16_t kSignatureWithFor = 7;

// MAX_KEYS for an entry size: an even count whose slots and offsets fit a page with
// one slot to spare.
constexpr int32_t max_keys(int32_t entry_size) {
  return 2 * (((NTXBLOKSIZE - 4) / (entry_size + 2) - 1) / 2);
}
// Where this engine writes slot i (1-based).
constexpr int32_t slot_offset(int32_t i, int32_t max_keys, int32_t entry_size) {
  return (i - 1) * entry_size + 2 * max_keys + 4;
}

}  // namespace Morvane6NTX

// The header, field by field.
struct ZKrecNTXHeader {
  uint16_t SIGBYTE = Morvane6NTX::kSignature;
  uint16_t INDXUPDT = 0;
  int32_t ROOT = 0;
  int32_t FREEBLK = 0;
  uint16_t ENTRY_SZ = 0;
  uint16_t KEY_LGTH = 0;
  uint16_t KEY_DCML = 0;
  uint16_t MAX_KEYS = 0;
  uint16_t MIN_KEYS = 0;
  std::string KEY_FORM;
  uint8_t UNIQUENTX = 0;
  uint8_t DESCENDNTX = 0;
  uint16_t SOMETHING = 0;
  std::string FOR_FORM;

  // Writes the 1024-byte header (the expressions cut to 255 characters).
  void encode(uint8_t* page) const;
  // Reads a 1024-byte header; false when its fields cannot describe a tree: a key
  // longer than 256 bytes or than its entry allows, fewer than two keys a page, a
  // page that cannot hold MAX_KEYS + 1 slots with their offsets, a key expression (or,
  // with the condition bit, a FOR expression) without its end.
  static bool decode(const uint8_t* page, ZKrecNTXHeader& out);
};

// One slot of a page, as a work record.
struct ZKrecNTXElement {
  int32_t BLOCK_AX = 0;
  int32_t RECRD_AX = 0;
  uint8_t CHAR_FLD[Morvane6NTX::kMaxKeyLength] = {};
};

namespace Morvane6NTX {

// Clears a page and writes its offset array.
void page_init(uint8_t* page, int32_t max_keys, int32_t entry_size);
// The offset of slot i (1-based) read through the offset array; -1 when the slot (of
// need bytes) would not lie inside the data area of the page.
int32_t slot_at(const uint8_t* page, int32_t i, int32_t max_keys, int32_t need);

// The key text of a number: the magnitude with DECIMALS places (halves rounded away
// from zero, as STR rounds), right-aligned in WIDTH with zeros for blanks; for a value
// below zero at that precision every digit c becomes the character 92 - c, so that
// negative keys sort first and larger magnitudes before smaller ones. The text is
// longer than WIDTH when the number does not fit; the caller refuses it.
std::string number_key(double value, int32_t width, int32_t decimals);
// The key text of a day number: "yyyymmdd", or "00000000" for the empty date.
std::string date_key(int32_t day);

}  // namespace Morvane6NTX
