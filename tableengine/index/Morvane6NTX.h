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
// Byte 1016, in the unused tail, holds the "needs rebuild" mark while a change is being
// written (Morvane6Index::CHANGEMARK, else 0).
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

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tableengine/index/Morvane6Index.h"
#include "tableengine/index/Morvane6Sort.h"

namespace Morvane6NTX {

inline constexpr int32_t NTXBLOKSIZE = 1024;
// The byte of the "needs rebuild" mark in the header (in the unused tail).
inline constexpr int64_t kChangeMarkAt = 1016;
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

class ZKobjNTXFile;

// The one tag of an NTX file. KEYTYPE 'C' keys are text ('N' and 'D' keys are the
// number and date texts above); a descending tag compares inverted (INVERTCMPR).
//
// The model's leaves hold every key: a page with a parent that is not on the tree's
// rightmost path gets, as its last entry, the key that follows it in the parent (for
// a leaf with its record as TAG), and that key leaves the page's count again when the
// page is stored. So deleting the key a leaf repeats makes the leaf's previous key the
// parent's key. A rightmost page that loses all its entries stays in its parent as an
// empty page, so that the parent keeps its last key.
class ZKobjNTXTag : public ZKobjIndexTag {
 public:
  // TAGHDR -1: a new tag whose header takes the next free page; otherwise the header
  // at offset TAGHDR is read and checked (the corruption message when it fails).
  ZKobjNTXTag(ZKobjNTXFile* PIF, std::string_view ITN, int32_t TAGHDR);
  ~ZKobjNTXTag() override;

  void ADJUSTVALUE(TzkVariant& AKEY, bool DOTRIM) override;
  // Sizes the key from one evaluation for the table's current record (a number as
  // wide as the field the expression starts with, else 18 with 4 decimals), writes the
  // header and builds the tag (an empty root page on an empty table). False, with
  // nothing written, when the key cannot be evaluated. Raises, before anything is
  // written: "Argument for index key must be at most 255 characters" and "Argument for
  // FOR condition must be at most 255 characters", "Sort key length must be 1-240
  // bytes, is %d" for a key of 240 bytes or more, and the expression engine's errors.
  bool INDEXTAGNEW(std::string_view ITN, std::string_view KEYEXP, std::string_view FOREXP,
                   bool ASCND, bool UNIQ) override;
  // The generic insertion with XTRA the key's record, which an interior NTX entry
  // stores.
  bool KEYADD(ZKobjIndexKeyData& KEY) override;
  int32_t GETTAGROOT() override;
  bool PAGELOAD(int32_t PN, ZKobjIndexKey* PIK) override;
  bool PAGESTORE(ZKobjIndexKey* PIK) override;
  bool TAGLOAD() override;
  bool TAGSTORE() override;
  // A number wider than the key raises "Sort key length must be 1-%d bytes, is %d"
  // with KEYLENGTH and its width: cut, it would sort among the wrong numbers.
  void check_key(const TzkVariant& KEY) override;
  // An interior page holds MAX_KEYS keys and the child in the slot after them.
  int32_t interior_room() const override { return MAXKEYS + 1; }

  // Builds the tree bottom-up from the table's records (those meeting the FOR
  // condition), from NEXTAVAIL on.
  void DOINDEX();

  ZKobjNTXFile* file() const;

  int32_t KEYDECIMALS = 0;

 private:
  ZKrecNTXHeader read_header();
  void write_empty_page(int32_t page, bool with_offsets);
  // Sets a page's count; WRITTEN slots were filled.
  void close_part(uint8_t* page, int32_t written, int32_t count) const;
  // The page layout the store writes through.
  class ntx_store;
  // The parent's entry leading to PIK, or nil.
  const ZKobjIndexKeyData* parent_entry(const ZKobjIndexKey* PIK) const;
  // Whether PIK lies on the tree's rightmost path (every ancestor's last entry leads
  // down to it); true for a page without parent.
  static bool on_bottom(const ZKobjIndexKey* PIK);
  // Whether an interior entry's child offset names a whole page after the header.
  bool child_in_file(int32_t CHILD);
  // Whether the tree, read whole in its order, holds two neighbouring keys out of byte
  // order where they first differ in a byte outside ASCII (and no control byte): the
  // mark of a program that sorts national letters among the others (an N with tilde
  // between N and O). False when no such pair is found, or when the tree cannot be
  // read whole; what is damaged there is the page checks' to find. The tree under ROOT.
  bool keys_in_national_order(int32_t ROOT);
};

// An NTX index file: page allocation at the end of the file in 1024-byte steps (page
// numbers are byte offsets), the update counter, and its one tag.
class ZKobjNTXFile : public Morvane6Index::single_tag_file<ZKobjNTXFile, ZKobjNTXTag> {
 public:
  // Opens (CREATE false) or creates the file FN (".ntx" put on when it has no
  // extension). An opened file's tag is read from its header and named after the file
  // (at most 15 characters); a created file has no tag until ADDTAG (header at 0, the
  // tree from 1024). A missing file opened without CREATE leaves DISKFILE nil and
  // CREATEOK false. Raises the disk file's errors and, for a damaged header, "Index
  // file %s is corrupted".
  ZKobjNTXFile(ZKO_dBaseFld* PDB, std::string_view FN, bool READWRITE, bool SHARED, bool CREATE,
               bool OVERWRITE);
  ~ZKobjNTXFile() override;

  // The header byte of the "needs rebuild" mark.
  int64_t change_mark_offset() const override;
  // Counts the write (1 .. $7FFF, then 1 again, going on from the file's counter when
  // another program has written since) and rewrites the header before the keys are
  // updated; false without a tag.
  bool TAGUPDATE(int32_t AKEY, bool ISAPPEND) override;
  // For a shared file: whether the header's counter differs from UPDTCTR, that is
  // another program has written the file since this one last wrote or looked. The
  // counter read becomes UPDTCTR, so a change is reported once: the tag then reopens
  // its path, and the reopening asks again.
  bool EXTERNALCHANGE() override;
  // The header's counter and the mark, in one read of the header.
  bool read_change_sign(int64_t& COUNTER, bool& MARKED) override;
  bool keeps_change_sign() const override { return true; }
  // Empties the file: 2048 bytes, the header (counter 1) and an empty root leaf at 1024.
  // Raises "Truncate requires full access to file %s" when the whole-file lock is
  // refused or the file is read-only.
  virtual void ZAP();

  int16_t UPDTCTR = 0;

 protected:
  // ZAP, then the tag is made again with its own expressions, order and uniqueness.
  void rebuild_tags() override;

 private:
  // The counter in the header on disk, or -1 when the header cannot be read.
  int32_t disk_counter();
};

// The bottom-up page writer of an NTX build: the keys in the tag's order are spread
// evenly over n div MAX_KEYS + 1 leaves (KEYTOT keys a page, at every level); the key
// after a full leaf goes up between it and the next one. A build whose last key would
// go up so shares the last full leaf's keys with the last leaf: no page is written
// without a key.
class ZKobjSortNTX : public TzkSort {
 public:
  // Sorts keys of up to the tag's KEYLENGTH + 1 bytes in the tag's order.
  ZKobjSortNTX(ZKobjNTXTag* ATAG, bool UNIQ, bool ASCND, const uint8_t* ACOLLATETABLE);
  ~ZKobjSortNTX();

  // Spreads the keys (KEYTOT from COUNT), takes them in order and writes the pages,
  // then the unfinished ones level by level (the last becomes the tag's ROOTBLOCK).
  // With no key at all the root is an empty leaf at the next free page.
  void OUTPUTWORD();

  ZKO_dBaseFld* CURFILE = nullptr;  // the table; not owned
  ZKobjNTXTag* CURTAG = nullptr;    // not owned
  TzkVariant KEYWORK{Morvane6Index::KEYWORKSIZE};
  int32_t KEYCNT = 0;
  int32_t KEYTOT = 0;
  bool CLOSING = false;
  std::array<std::unique_ptr<uint8_t[]>, Morvane6Index::MAXPATHDEPTH> NODELIST;

 private:
  void ADDTONODE(int32_t LVL, int32_t TAG, int32_t LINK, const uint8_t* VALUE);
  uint8_t* level(int32_t LVL);
  void close_levels();
  // Writes the held leaf at a new page and sends the held key up as its entry.
  void write_held_leaf();
  // Moves the second half of the held leaf's keys and the held key into the empty last
  // leaf; the first key moved goes up instead of the held one.
  void spread_held_leaf();

  // A full leaf and the key after it, held until another key comes (or the build
  // closes): a leaf is not written before the key that follows it is known not to be
  // the last of the build.
  std::unique_ptr<uint8_t[]> held_leaf_;
  int32_t held_record_ = 0;
  uint8_t held_key_[Morvane6NTX::kMaxKeyLength] = {};
};
