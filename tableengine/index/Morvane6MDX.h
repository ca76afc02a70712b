// The multiple-tag index file of the dBASE IV family (".mdx"): ZKobjMDXFile, its tags
// ZKobjMDXTag and the bottom-up page writer ZKobjSortMDX. The table handler opens or
// creates the file, adds, deletes and rebuilds its tags and drives each tag through the
// generic model of Morvane6Index; this unit converts one page at a time between its
// disk layout and that model and allocates pages at the end of the file.
//
// Block numbers count 512-byte blocks; a page is MDXCHUNKS blocks (1024 bytes in the
// files this engine creates). The tree is a B+ tree: every key is in a leaf, an
// interior entry holds a child block and that child's greatest key. Numeric keys are
// 12-byte decimal (BCD) numbers, dates the day number as a double. Everything read is
// checked before use; a check that fails raises EMorvaneError "Index file %s is
// corrupted" ("<file>-><tag>" once a tag is concerned).
//
// File header at byte 0 (MDXHEADSIZE bytes handled, 2048 when created), little-endian:
//    0  1 VERSION     2                     28  2 TAGSUSED    tags in slots 1..n
//    1  3 BUILDDATE   yy mm dd last change  30  2 UNKNOWN1    0
//    4  9 DBFFILENAME table base name       32  4 NEXTBLOCK   first free block
//   13  7 UNKNOWN0    0                     36  4 FREELIST    0 (kept as found)
//   20  2 CHUNKSINPAGE blocks a page (2)    40  4 FREEBLKS    0 (kept as found)
//   22  2 BYTESINPAGE page bytes (1024)     44  3 CREATEDATE  yy mm dd
//   24  1 PRODUCTION  1                     47 465 zero (byte 47: the mark, 48-50:
//                                                   the change count)
//   25  1 TAGSAVAIL   48                   512 32 each: the tag slots, slot 0 only
//   26  2 TAGDESCSIZE 32                          links to slot 1
// Tag slot: 0 4 TAGHEADER block of the tag header, 4 11 TAGNAME zero-ended, 15 1
//   FIELDTAG, 16 1 PREVTAG, 17 1 NEXTTAG (next slot, 0 after the last), 18 1 OWNRTAG,
//   19 1 TAGSIG 2, 20 1 INDEXTYPE 'C' 'N' 'D', then zeros. Other writers thread the
//   slots differently: only TAGSUSED and slot order are read.
// Tag header, one page at TAGHEADER:
//    0  4 ROOT        root block             18  2 ENTRYLENGTH KEYLENGTH + 4, up to 4n
//    8  1 TYPEFLAGS   $10, +$40 unique,      23  1 UNIQUEFLAG  $40 when unique
//                     +$08 descending        24 220 KEYEXPR    zero-ended
//    9  1 TYPEKEY     'C' 'N' 'D'           245  1 FOREXISTS   1 with a FOR condition
//   12  2 KEYLENGTH   C: 1..256, N 12, D 8  246  1 KEYEXISTS   1
//   14  2 KEYSMAX     (page - 8) div        248  4 FIRSTBLOCK  first page of the tag
//                     ENTRYLENGTH - 1       252  4 FINALBLOCK  last page of the tag
//  762 220 FOREXPR    zero-ended; all other bytes zero
// Page: 0 4 ENTRY_CT leaf entries, interior entries - 1; 4 4 LASTUSED the page of the
//   tag allocated before this one (0 for the first: FINALBLOCK back to FIRSTBLOCK
//   links every page once); 8 .. entries of ENTRYLENGTH: 4 pointer (record in a
//   leaf, child block inside), KEYLENGTH key bytes (text padded with blanks, BCD, or
//   little-endian double), zeros. A page is interior when the pointer of entry
//   ENTRY_CT is not 0: that entry leads to the rightmost child.
// BCD number (12 bytes, 0.d1d2... x 10^e): 0 e + 52; 1 digit count x 4 + 1, $80 when
//   negative (the count even); 2..9 the digits two a byte, high nibble first; 10..11 0.
//   Zero is 34 01 and zeros.
//
// Byte 47 of the file header, which other readers pass over, holds the "needs rebuild"
// mark while a change is being written (Morvane6Index::CHANGEMARK, else 0); in a file
// open for shared use, bytes 48 to 50 count the changes (Morvane6Index:
// change_count_bytes), so that readers that take no lock notice them.
//
// One file object and its tags are used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tableengine/index/Morvane6Index.h"
#include "tableengine/index/Morvane6Sort.h"

namespace Morvane6MDX {

inline constexpr int32_t MDXBLOKSIZE = 512;
// The byte of the "needs rebuild" mark in the file header (in the zeros after
// CREATEDATE), and the bytes of the change count of a shared file after it.
inline constexpr int64_t kChangeMarkAt = 47;
inline constexpr int32_t kChangeCountBytes = 3;
inline constexpr uint8_t MDXSIGNATURE = 2;
inline constexpr uint8_t MDXTAGSAVAIL = 48;
inline constexpr int32_t MDXBCDSIZE = 12;
inline constexpr int32_t kTagSlotSize = 32;
inline constexpr int32_t kTagNameField = 11;
inline constexpr int32_t kMaxTagName = kTagNameField - 1;
inline constexpr int32_t kExpressionField = 220;
inline constexpr int32_t kMaxExpression = kExpressionField - 1;
inline constexpr int32_t kMaxKeyLength = 256;
inline constexpr int32_t kPageHeadSize = 8;
inline constexpr int32_t kKeyExprAt = 24;
inline constexpr int32_t kForExprAt = 762;
// The smallest page that holds a whole tag header.
inline constexpr int32_t kMinPageSize = kForExprAt + kExpressionField + 42;

// ENTRYLENGTH for a key length: the key and its pointer, rounded up to 4 bytes.
constexpr int32_t entry_size(int32_t key_length) { return (key_length + 4 + 3) / 4 * 4; }
// KEYSMAX for a page and entry size: a full leaf keeps a zero entry behind its last.
constexpr int32_t max_keys(int32_t page_size, int32_t entry_size) {
  return (page_size - kPageHeadSize) / entry_size - 1;
}
// Tag slots beyond slot 0 in a header of HEAD_SIZE bytes (47 in 2048).
constexpr int32_t tag_slots(int32_t head_size) { return (head_size - 512) / kTagSlotSize - 1; }

// The 12 BCD bytes of ANUM: 16 significant digits, at most 15 decimals (so values
// below 5e-16 become zero), an exponent above 15 clamped to fifteen 9s. True.
bool FLT2BCD(double ANUM, uint8_t* WRKBCD);
// The value of 12 BCD bytes. Stored and searched keys both pass through this pair.
double BCD2FLT(const uint8_t* WRKBCD);

}  // namespace Morvane6MDX

class ZKobjMDXFile;

// One tag of an MDX file. 'C' keys are texts, 'N' keys floats that carry exactly the
// BCD precision, 'D' keys day numbers as floats (the empty date 1e100, after every
// date). A descending tag compares inverted (INVERTCMPR).
class ZKobjMDXTag : public ZKobjIndexTag {
 public:
  // TAGHDR -1: a new tag whose header takes the next free page; otherwise the header
  // at block TAGHDR is read and checked.
  ZKobjMDXTag(ZKobjMDXFile* PIF, std::string_view ITN, int32_t TAGHDR);
  ~ZKobjMDXTag() override;

  void ADJUSTVALUE(TzkVariant& AKEY, bool DOTRIM) override;
  // Sizes the key from one evaluation, writes the header and builds the tag (an empty
  // root leaf on an empty table, named as first and last page). False, with nothing
  // written, when the key cannot be evaluated. Raises before anything is written:
  // "Argument for index key must be at most 219 characters", the same for the FOR
  // condition, "Sort key length must be 1-240 bytes, is %d" for a text key of 240
  // bytes or more.
  bool INDEXTAGNEW(std::string_view ITN, std::string_view KEYEXP, std::string_view FOREXP,
                   bool ASCND, bool UNIQ) override;
  bool KEYADD(ZKobjIndexKeyData& KEY) override;
  int32_t GETTAGROOT() override;
  bool PAGELOAD(int32_t PN, ZKobjIndexKey* PIK) override;
  bool PAGESTORE(ZKobjIndexKey* PIK) override;
  // An interior page holds as many entries as the store writes to a page, MAXKEYS.
  int32_t interior_room() const override { return MAXKEYS >= 3 ? MAXKEYS : 0; }
  bool TAGLOAD() override;
  bool TAGSTORE() override;

  // Builds the tree bottom-up from the table's records from NEXTAVAIL on.
  void DOINDEX();
  // An empty root leaf at the next free page, named as first and last page; the header
  // is stored.
  void make_empty_root();

  ZKobjMDXFile* file() const;
  // The page form of a key value in KEYLENGTH bytes at AT.
  void put_key(uint8_t* AT, const TzkVariant& KEY) const;
  // Chains a newly allocated page BLOK behind the tag's last page: its LASTUSED.
  int32_t chain_page(int32_t BLOK);

  int32_t PAGSIZE = 0;
  int32_t MDXFIRSTAVAIL = 0;
  int32_t MDXFINALAVAIL = 0;

 private:
  // Reads and checks the header page; its bytes in PAGE.
  void read_header(uint8_t* PAGE);
  // A block that can hold a page: after the file header and inside the file.
  bool page_in_file(int64_t BLOK);
  void write_zero_page(int32_t BLOK);
  // The page layout the store writes through.
  class mdx_store;
};

// An MDX index file: the header with its tag slots, page allocation in MDXCHUNKS
// blocks at the end of the file, the tags in name order.
class ZKobjMDXFile : public ZKobjIndexFile {
 public:
  // Opens FN (".mdx" put on when it has no extension), or, when it is missing or empty
  // and CREATE, writes a new 2048-byte header dated today. An opened file's header and
  // tags are read and checked ("Index file %s is corrupted"). A missing file opened
  // without CREATE leaves DISKFILE nil and CREATEOK false. A table whose name matches
  // the file and that has no production index yet is marked as having one.
  ZKobjMDXFile(ZKO_dBaseFld* PDB, std::string_view FN, bool READWRITE, bool SHARED, bool CREATE,
               bool OVERWRITE);
  // Writes open pages, and when the file was written the header's date, tag count and
  // next free block; failures are reported on standard output.
  ~ZKobjMDXFile() override;

  // Replaces a tag of the same name or adds one in name order, builds it from the
  // table and rewrites the tag slots; the tag's INDEXTAGNEW. Raises before anything is
  // written: "Argument for tag name must be at most 10 characters", "Argument for
  // number of tags must be at most 47" (in a 2048-byte header), and the tag's refusals.
  bool ADDTAG(std::string_view ITN, std::string_view KEYEXP, std::string_view FOREXP, bool ASCND,
              bool UNIQ) override;
  // Removes the tag (its pages stay unused until REINDEX); false when none is named
  // so. With no tag left the file is rebuilt down to its header.
  bool DELETETAG(std::string_view ITN) override;
  // NEXTAVAIL := end_page_block().
  int32_t RESETAVAILPAGE() override;
  // BLOK is a block number (x 512); a write marks the header as changed (MDXCHANGED).
  bool PAGEWRITE(int64_t BLOK, const void* PAGE, int32_t SIZE) override;
  // The header byte of the "needs rebuild" mark, and this engine's change count in the
  // three bytes after it.
  int64_t change_mark_offset() const override;
  int32_t change_count_bytes() const override { return Morvane6MDX::kChangeCountBytes; }
  // Renames the file and writes the new base name into the header.
  bool RENAME(std::string_view NEWNAME) override;

  // Writes the header's tag slots from TAGLIST.
  void write_tag_table();
  void write_close_state() override;
  // Writes the header's date, tag count and next free block (recomputed from the file
  // size when NEXTAVAIL is not known).
  void write_header_state();
  // The first block after the file header.
  int32_t first_page_block() const { return MDXHEADSIZE / Morvane6MDX::MDXBLOKSIZE; }
  // The first page boundary (counted from the first page, a page of MDXCHUNKS blocks
  // apart) at or after the file's end: no page the file holds, whole or in part, lies
  // there. Never before the first page.
  int32_t end_page_block();
  // Whether BLOK lies after the file header and inside the file. The file's size in
  // blocks is kept and asked again only for a block past it, so a page this object or
  // another writer appended since is never refused.
  bool block_in_file(int64_t BLOK);

  bool MDXOPENING = false;
  uint16_t MDXPAGESIZE = 1024;
  uint16_t MDXHEADSIZE = 2048;
  uint16_t MDXTAGNUM = Morvane6MDX::MDXTAGSAVAIL;
  uint16_t MDXCHUNKS = 2;
  bool MDXCHANGED = false;

 protected:
  // From the old file's header (rebuild_keep_bytes), every tag rebuilt on new header
  // blocks after it.
  void rebuild_tags() override;
  int32_t rebuild_keep_bytes() const override { return MDXHEADSIZE; }
  // The header and the tags read again.
  void reload_tags() override;

 private:
  void read_existing();
  void write_new_header();
  std::unique_ptr<uint8_t[]> read_header();
  void write_header(const uint8_t* head);
  // For rebuild_tags: tag T of the old file, set aside (its expressions do not compile,
  // so it cannot be built again), goes into the new file as it stands: its header (root,
  // first and last page moved) on a new page, its pages after it
  // (ZKobjIndexFile::carry_tree), chained in the order written; T then names them.
  void carry_tag(ZKobjMDXTag& T);

  int64_t known_blocks_ = -1;  // the file's blocks when last asked; -1 after a cut
};

// The bottom-up page writer of an MDX build: the keys in the tag's order fill leaves
// of MAXKEYS entries, each full page sending its last key up a level.
class ZKobjSortMDX : public TzkSort {
 public:
  ZKobjSortMDX(ZKobjMDXTag* ATAG, bool UNIQ, bool ASCND, const uint8_t* ACOLLATETABLE);
  ~ZKobjSortMDX();

  // Takes the keys in order and writes the pages, then the unfinished ones level by
  // level (the last becomes the tag's ROOTBLOCK; an empty root leaf without keys).
  void OUTPUTWORD();

  ZKO_dBaseFld* CURFILE = nullptr;  // the table; not owned
  ZKobjMDXTag* CURTAG = nullptr;    // not owned
  TzkVariant KEYWORK{Morvane6Index::KEYWORKSIZE};
  int32_t KEYCNT = 0;
  int32_t KEYTOT = 0;
  bool CLOSING = false;
  int32_t PAGSIZE = 0;
  std::array<std::unique_ptr<uint8_t[]>, Morvane6Index::MAXPATHDEPTH> NODELIST;

 private:
  // A full page of each level, held back until the level's next one fills (level_writer).
  Morvane6Index::page_levels full_pages_;
  void ADDTONODE(int32_t LVL, int32_t TAG, const uint8_t* VALUE);
  void close_levels();
};
