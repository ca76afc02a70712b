// The single-tag index file of dBASE III (".ndx"): ZKobjNDXFile, its one tag
// ZKobjNDXTag and the bottom-up page writer ZKobjSortNdx. The table handler creates the
// file object, adds the tag (which builds it from the table) or opens an existing file
// (whose tag is read from its header), and then drives the tag through the generic
// model of Morvane6Index; this unit only converts one block at a time between its
// disk layout and that model, and allocates blocks at the end of the file.
//
// The file is a sequence of 512-byte blocks; block n lies at byte n * 512. The tree is
// a B+ tree: every key is in a leaf, an interior entry holds a child block and that
// child's greatest key. Everything read from the file is checked before it is used
// (header fields, counts, block numbers, a block that would lead back to one of its
// own ancestors); a check that fails raises EMorvaneError "Index file %s is
// corrupted" with "<file>-><tag>".
//
// Header block (at the tag's TAGBLOCK, 0 in files this engine writes), little-endian:
//    0  4 ROOT       root block             16  2 DATA_TYP  1 numeric or date, 0 text
//    4  4 NEXT_BLK   next free block        18  2 ENTRY_SZ  KEY_LGTH + 8, up to 4n
//    8  4 UNKNWN1    0                      20  3 UNKNWN2   0
//   12  2 KEY_LGTH   key bytes (8 numeric)  23  1 UNIQUENDX bit 0: unique
//   14  2 MAX_KEYS   504 div ENTRY_SZ       24 488 KEY_FORM key expression, zero-ended
// Page block:
//    0  2 ENTRY_CT   signed: leaf entries; interior: entries - 1 (the last entry
//                    carries only the rightmost child)
//    2  2 UNKNWN1    0
//    4  .. entries of ENTRY_SZ bytes: 0 4 BLOCK_AX child block (0 in a leaf),
//          4 4 RECRD_AX record (0 in an interior page), 8 KEY_LGTH key bytes (text
//          padded with blanks, or a little-endian double; a date is its day number),
//          then zeros. A page is interior when its first BLOCK_AX is not 0.
//
// One file object and its tag are used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Morvane6NDX {

inline constexpr int32_t NDXBLOKSIZE = 512;
// The key expression field holds 487 characters and the zero that ends them.
inline constexpr int32_t kKeyFormSize = 488;
inline constexpr int32_t kMaxKeyExpression = kKeyFormSize - 1;
// The longest key an entry work record holds.
inline constexpr int32_t kMaxKeyLength = 256;
inline constexpr int32_t kPageHeadSize = 4;
inline constexpr int32_t kEntryHeadSize = 8;

// ENTRY_SZ for a key length: the key and the two links, rounded up to 4 bytes.
constexpr int32_t entry_size(int32_t key_length) {
  return (key_length + kEntryHeadSize + 3) / 4 * 4;
}
// MAX_KEYS for an entry size.
constexpr int32_t max_keys(int32_t entry_size) { return (NDXBLOKSIZE - 8) / entry_size; }

}  // namespace Morvane6NDX

// The header block, field by field.
struct ZKrecNDXHeader {
  int32_t ROOT = 0;
  int32_t NEXT_BLK = 0;
  int32_t UNKNWN1 = 0;
  uint16_t KEY_LGTH = 0;
  uint16_t MAX_KEYS = 0;
  uint16_t DATA_TYP = 0;
  uint16_t ENTRY_SZ = 0;
  uint8_t UNKNWN2[3] = {};
  uint8_t UNIQUENDX = 0;
  std::string KEY_FORM;

  // Writes the 512-byte block (KEY_FORM cut to 487 characters).
  void encode(uint8_t* block) const;
  // Reads a 512-byte block; false when its fields cannot describe a tree: a key
  // longer than 256 bytes or than its entry allows, fewer than two entries a page, a
  // page that cannot hold MAX_KEYS entries, a key expression without its end.
  static bool decode(const uint8_t* block, ZKrecNDXHeader& out);
};

// One entry of a page, as a work record.
struct ZKrecNDXElement {
  int32_t BLOCK_AX = 0;
  int32_t RECRD_AX = 0;
  uint8_t CHAR_FLD[Morvane6NDX::kMaxKeyLength] = {};
};

namespace Morvane6NDX {

// The shape of a page block read with the header's ENTRY_SZ and MAX_KEYS: whether it
// is interior and how many entries it holds in the model (an interior page's count
// includes the entry of its rightmost child). False when the count lies outside
// 0 .. MAX_KEYS (-1 is an empty page) or an entry would lie outside the block; of an
// interior page's last entry only the child link is needed.
bool page_shape(const uint8_t* block, int32_t entry_size, int32_t max_keys, bool& interior,
                int32_t& entries);

// Byte offset of entry i (0-based) in a page block.
constexpr int32_t entry_offset(int32_t i, int32_t entry_size) {
  return kPageHeadSize + i * entry_size;
}

}  // namespace Morvane6NDX
