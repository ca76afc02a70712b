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
//    8  4 UNKNWN1    0 (byte 8: the mark,   20  3 UNKNWN2   0
//                    9-11: change count)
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
// Byte 8, which other readers pass over, holds the "needs rebuild" mark while a change
// is being written (Morvane6Index::CHANGEMARK, else 0); in a file open for shared use,
// bytes 9 to 11 count the changes (Morvane6Index: change_count_bytes), so that readers
// that take no lock notice them.
//
// One file object and its tag are used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tableengine/index/Morvane6Index.h"
#include "tableengine/index/Morvane6Sort.h"

namespace Morvane6NDX {

inline constexpr int32_t NDXBLOKSIZE = 512;
// The byte of the "needs rebuild" mark in the header block (in UNKNWN1), and the bytes
// of the change count of a shared file after it (the rest of UNKNWN1).
inline constexpr int64_t kChangeMarkAt = 8;
inline constexpr int32_t kChangeCountBytes = 3;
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

class ZKobjNDXFile;

// The one tag of an NDX file. KEYTYPE 'C' keys are text padded with blanks; 'N' and
// 'D' keys are doubles (a date as its day number, the empty date as 1e100, so that it
// sorts after every date).
class ZKobjNDXTag : public ZKobjIndexTag {
 public:
  // TAGHDR -1: a new tag whose header takes the next free block; otherwise the header
  // at block TAGHDR is read and checked (the corruption message when it fails).
  ZKobjNDXTag(ZKobjNDXFile* PIF, std::string_view ITN, int32_t TAGHDR);
  ~ZKobjNDXTag() override;

  void ADJUSTVALUE(TzkVariant& AKEY, bool DOTRIM) override;
  // Sizes the key from one evaluation for the table's current record, writes the
  // header and builds the tag (an empty root leaf on an empty table). False, with
  // nothing written, when the key cannot be evaluated. Raises, before anything is
  // written: "Argument for index key must be at most 487 characters" for a longer
  // expression, "Sort key length must be 1-240 bytes, is %d" for a key of 240 bytes
  // or more, and the expression engine's errors.
  bool INDEXTAGNEW(std::string_view ITN, std::string_view KEYEXP, std::string_view FOREXP,
                   bool ASCND, bool UNIQ) override;
  // The generic insertion with XTRA 0 (NDX interior entries carry no record).
  bool KEYADD(ZKobjIndexKeyData& KEY) override;
  int32_t GETTAGROOT() override;
  bool PAGELOAD(int32_t PN, ZKobjIndexKey* PIK) override;
  bool PAGESTORE(ZKobjIndexKey* PIK) override;
  bool TAGLOAD() override;
  bool TAGSTORE() override;
  // Text keys without a collate table and numbers are halved over: interior pages once
  // checked when loaded (they stay kept), leaves by PAGELOAD itself, which compares each
  // stored key with the one before it as it lies on the page.
  bool bisects_pages(bool INTERIOR) const override;
  bool checked_order(const ZKobjIndexKeyData& A, const ZKobjIndexKeyData& B,
                     bool LEAF) const override;
  bool bisects_key(const TzkVariant& KEY) const override;
  bool compares_as_text(const TzkVariant& KEY) const override;
  // An interior page holds MAX_KEYS keys and the child link after them.
  int32_t interior_room() const override;

  // Builds the tree bottom-up from every record of the table, from NEXTAVAIL on.
  void DOINDEX();

  ZKobjNDXFile* file() const;

 private:
  // Reads and checks the header block at TAGBLOCK.
  ZKrecNDXHeader read_header();
  // Text keys compared by their bytes alone.
  bool text_halved() const;
  // Writes a zero block at BLOCK.
  void write_empty_block(int32_t block);
};

// An NDX index file: block allocation at the end of the file (page numbers count
// 512-byte blocks), the header following each allocation, and its one tag.
class ZKobjNDXFile : public Morvane6Index::single_tag_file<ZKobjNDXFile, ZKobjNDXTag> {
 public:
  // Opens (CREATE false) or creates the file FN (".ndx" put on when it has no
  // extension, the table's directory before a bare name). An opened file's tag is
  // read from its header and named after the file; a created file has no tag until
  // ADDTAG (header in block 0, the tree from block 1). A missing file opened without
  // CREATE leaves DISKFILE nil and CREATEOK false. Raises the disk file's errors and,
  // for a damaged header, "Index file %s is corrupted".
  ZKobjNDXFile(ZKO_dBaseFld* PDB, std::string_view FN, bool READWRITE, bool SHARED, bool CREATE,
               bool OVERWRITE);
  // Closes the tag (pages and header written); a failure is reported on standard
  // output.
  ~ZKobjNDXFile() override;

  // The next free block; the tag's header is then due to be written.
  int32_t GETAVAILPAGE() override;
  // The header byte of the "needs rebuild" mark, and this engine's change count in the
  // three bytes after it.
  int64_t change_mark_offset() const override;
  int32_t change_count_bytes() const override { return Morvane6NDX::kChangeCountBytes; }
  // Empties the file under the whole-file lock: 1024 bytes, the header and an empty
  // root leaf in block 1. Raises "Truncate requires full access to file %s" when the
  // lock is refused or the file is read-only.
  virtual void ZAP();

 protected:
  // ZAP, then the tag is built again from the table.
  void rebuild_tags() override;
};

// The bottom-up page writer of an NDX build: the sorted keys fill one page buffer per
// tree level, leaves to MAX_KEYS entries; a full buffer is written at the next free
// block and its last key goes up a level.
class ZKobjSortNdx : public TzkSort {
 public:
  // Sorts ascending keys of up to the tag's KEYLENGTH + 1 bytes.
  ZKobjSortNdx(ZKobjNDXTag* ATAG, bool UNIQ, bool ASCND, const uint8_t* ACOLLATETABLE);
  ~ZKobjSortNdx();

  // Takes every key in order and writes the pages; then the unfinished buffers are
  // written level by level (the last one becomes the tag's ROOTBLOCK). With no key at
  // all the root is an empty leaf at the next free block.
  void OUTPUTWORD();

  ZKO_dBaseFld* CURFILE = nullptr;  // the table; not owned
  ZKobjNDXTag* CURTAG = nullptr;    // not owned
  uint8_t KEYWORK[Morvane6NDX::kMaxKeyLength] = {};
  int32_t KEYCNT = 0;
  int32_t KEYTOT = 0;
  bool CLOSING = false;
  std::array<std::unique_ptr<uint8_t[]>, Morvane6Index::MAXPATHDEPTH> NODELIST;

 private:
  // A full page of each level, held back until the level's next one fills (level_writer).
  Morvane6Index::page_levels full_pages_;
  void ADDTONODE(int32_t LVL, int32_t TAG, const uint8_t* VALUE);
  void close_levels();
};
