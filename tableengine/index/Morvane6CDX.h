// Tags of the compact (.cdx family) index format: one ordering of a table kept in
// 512-byte pages whose leaves store each key only by the bytes that differ from its
// predecessor, with per-page bit widths for record numbers and counts. The compound
// file that holds many such tags (ZKobjCDXFile) and the memory index (Morvane6MIX) both
// use ZKobjCDXTag; this unit also holds the GENERAL collation (a language-neutral order
// of weights and diacritic marks), the key encodings, the page codecs and the bottom-up
// build through the sort engine (ZKobjSortCDX).
//
// Use: a file (compound or memory) creates a tag with ZKobjCDXTag(file, name, -1) for a
// new tag, sets COLLATETYPE (from ZKBYTCDXCOLLATEINFO), then INDEXTAGNEW builds it from
// the table; ZKobjCDXTag(file, name, header) loads an existing tag (the file's CORRUPTED
// is set when the header fails its checks). From then on the generic tag drives it.
//
// Page numbers are what the file hands out: byte offsets (multiples of 512) in a disk
// file, buffer positions in the memory index. The tag expects of its file: GETAVAILPAGE
// gives a fresh page, PAGEREAD and PAGEWRITE move bytes at a page number, DISKFILE is
// nil in memory.
//
// Stored keys:
//   'C' MACHINE   the text without trailing blanks (text keys, zero bytes and all);
//   'C' GENERAL   weights then marks (binary keys, compared bytewise, a proper prefix
//                 first); twice the text length in the header;
//   'N', 'D'      the double (a date as its day number) in 1 to 8 order-preserving
//                 bytes (binary keys).
//
// Errors: "Index file %s is corrupted" (EMorvaneError) for a page whose counts, widths,
// key bytes or page links do not hold together, or that cannot be read; the sort
// engine's "Sort key length must be 1-%d bytes, is %d" for a key longer than the tag's
// key length (at build and at KEYADD); the expression engine's and the disk file's
// errors pass through.
//
// Threads: a tag is used by one thread at a time with its file and table.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tableengine/index/Morvane6Index.h"
#include "tableengine/index/Morvane6Sort.h"

enum class ZKsetCDXCollateType : uint8_t { NoCollate = 0, Machine = 1, General = 2 };

namespace Morvane6CDX {

inline constexpr int32_t CDXBLOKSIZE = 512;
// The byte of the "needs rebuild" mark in the compound header at offset 0 (in the
// reserved bytes after the signature).
inline constexpr int64_t kChangeMarkAt = 16;
inline constexpr uint8_t CDXSIGDEFAULT = 1;
inline constexpr uint8_t CDXSIGGENERAL = 2;
inline constexpr int32_t EXTSPACE = 488;
inline constexpr int32_t CDXHEADERSIZE = 1024;
inline constexpr int32_t CDXMAXKEYLENGTH = 240;
inline constexpr uint8_t CDXOPTDEFAULT = 0x60;
inline constexpr uint8_t CDXOPTCOMPOUND = 0xE0;
inline constexpr uint8_t CDXOPTUNIQUE = 0x01;
inline constexpr uint8_t CDXOPTFOR = 0x08;

// Raised when a tag whose keys this engine cannot make (another program's key form) is
// used; %s is the file and tag, "file->TAG".
inline constexpr char unknown_key_form_message[] =
    "Index tag %s holds keys of a form that cannot be read";

// The collation the next tag added to a compound file or memory index receives. Every
// open or creation of a compound file sets it back to Machine. initialize() sets it at
// start-up; there is no shutdown step.
extern ZKsetCDXCollateType ZKBYTCDXCOLLATEINFO;
void initialize();

// GENERAL collation: the primary weight of each character code.
inline constexpr uint8_t ZKARYCDXCOLLATETABLE[256] = {
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x11, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
    0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20,
    0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26,
    0x27, 0x60, 0x61, 0x62, 0x64, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6F, 0x70, 0x72,
    0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x28, 0x29, 0x2A, 0x2B, 0x2C,
    0x2D, 0x60, 0x61, 0x62, 0x64, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6F, 0x70, 0x72,
    0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x2E, 0x2F, 0x30, 0x31, 0x10,
    0x10, 0x10, 0x18, 0x32, 0x13, 0x33, 0x34, 0x35, 0x36, 0x37, 0x76, 0x18, 0x00, 0x10, 0x10, 0x10,
    0x10, 0x18, 0x18, 0x13, 0x13, 0x38, 0x1E, 0x1E, 0x39, 0x3A, 0x76, 0x18, 0x00, 0x10, 0x10, 0x7D,
    0x20, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x13, 0x45, 0x1E, 0x46, 0x47,
    0x48, 0x49, 0x58, 0x59, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x57, 0x4F, 0x13, 0x50, 0x51, 0x52, 0x53,
    0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x06, 0x62, 0x66, 0x66, 0x66, 0x66, 0x6A, 0x6A, 0x6A, 0x6A,
    0x65, 0x70, 0x72, 0x72, 0x72, 0x72, 0x72, 0x54, 0x81, 0x78, 0x78, 0x78, 0x78, 0x7D, 0x12, 0x0C,
    0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x06, 0x62, 0x66, 0x66, 0x66, 0x66, 0x6A, 0x6A, 0x6A, 0x6A,
    0x65, 0x70, 0x72, 0x72, 0x72, 0x72, 0x72, 0x55, 0x81, 0x78, 0x78, 0x78, 0x78, 0x7D, 0x12, 0x7D,
};

namespace detail {
struct mark_row {
  uint8_t mark;
  const char* codes;  // the character codes carrying the mark, as bytes
};
// The marks by character code; 0x80 marks a ligature.
inline constexpr mark_row kMarkRows[] = {
    {0x20, "\x41\x43\x45\x49\x4E\x4F\x53\x55\x59\x61\x63\x65\x69\x6E\x6F\x73\x75\x79"},
    {0x21, "\xA0\xC1\xC9\xCD\xD3\xDA\xDD\xE1\xE9\xED\xF3\xFA\xFD"},
    {0x22, "\xC0\xC8\xCC\xD2\xD9\xE0\xE8\xEC\xF2\xF9"},
    {0x23, "\xC2\xCA\xCE\xD4\xDB\xE2\xEA\xEE\xF4\xFB"},
    {0x24, "\x9F\xC4\xCB\xCF\xD6\xDC\xE4\xEB\xEF\xF6\xFC\xFF"},
    {0x25, "\xC3\xD1\xD5\xE3\xF1\xF5"},
    {0x26, "\xC5\xE5"},
    {0x27, "\xC7\xE7"},
    {0x28, "\x8A\x9A"},
    {0x80, "\x8C\x9C\xC6\xDE\xDF\xE6\xFE"},
};
struct mark_table {
  uint8_t bytes[256];
};
constexpr mark_table make_mark_table() {
  mark_table t{};
  for (const mark_row& row : kMarkRows)
    for (const char* p = row.codes; *p; ++p) t.bytes[static_cast<uint8_t>(*p)] = row.mark;
  return t;
}
inline constexpr mark_table kMarkTable = make_mark_table();
}  // namespace detail

// GENERAL collation: the diacritic mark of each character code (0 for none).
inline constexpr const uint8_t (&ZKARYCDXCOLLATEMASK)[256] = detail::kMarkTable.bytes;
static_assert(ZKARYCDXCOLLATEMASK[0x41] == 0x20 && ZKARYCDXCOLLATEMASK[0xC9] == 0x21 &&
              ZKARYCDXCOLLATEMASK[0xDF] == 0x80 && ZKARYCDXCOLLATEMASK[0x42] == 0);

// GENERAL ligatures: rows of six bytes at 0, 6, 12, 18 and 24; row r describes weight r
// (byte r+1 non-zero: a ligature; bytes r+2 and r+4 its two weights, r+3 and r+5 their
// marks).
inline constexpr uint8_t ZKARYCDXCOLLATELIGATURE[32] = {
    0x00, 0x02, 0x72, 0x20, 0x66, 0x20,  // 00: O E
    0x00, 0x02, 0x60, 0x20, 0x66, 0x20,  // 06: A E
    0x00, 0x02, 0x76, 0x20, 0x76, 0x20,  // 0C: S S
    0x00, 0x02, 0x77, 0x00, 0x69, 0x00,  // 12: T H
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 18: none
    0x00, 0x00,
};

// The four bytes of VALUE in reverse order.
uint32_t FLIPLONGINT(uint32_t VALUE);
// Length of the leading part KEY shares with PREVIOUS: equal leading bytes, at most the
// key's length; for text keys PREVIOUS counts as padded with blanks, for the others at
// most the shorter length is counted.
int32_t FINDDUPLENGTH(const TzkVariant& KEY, const TzkVariant& PREVIOUS);
// BITS low one-bits (32 or more: all ones).
uint32_t MAKEMASK(int32_t BITS);

// The weight of the blank, which GENERAL keys count as padded with (compare_general).
inline constexpr uint8_t kGeneralPad = ZKARYCDXCOLLATETABLE[0x20];
// The order of GENERAL keys: both count as padded with the blank's weight to any
// length, as the texts they come from count as padded with blanks (and lose them before
// they are weighed), so that a key whose further weights lie below the blank's (control
// characters) comes before the shorter key it begins with, and one of punctuation
// after it: six CHR(16) before CHR(13) before the blank key (which is empty), "A" +
// CHR(13) before "A" before "A!". PARTIAL decides a KEY that is a proper beginning of
// ENTRY as Morvane6Index::compare_text does. The build sorts by it, the pages are
// checked by it, and seeks and upkeep compare by it.
int32_t compare_general(std::string_view KEY, std::string_view ENTRY, int32_t PARTIAL);
// The GENERAL key of TEXT: weights (ligatures expanded), then the marks ORed with 0xF0,
// trailing 0xF0 marks dropped.
std::string general_key(std::string_view TEXT);
// The order-preserving key bytes of a double: 1 to 8 bytes, the trailing bytes that a
// reader's zero padding restores dropped (0x00 for both signs).
std::string number_key(double VALUE);
// The 4 bytes of VALUE (truncated to a 32-bit integer, clamped) big-endian with the sign
// bit flipped, so that they sort as the numbers do; trailing zero bytes dropped like
// number_key's. The form other programs give keys of integer fields.
std::string integer_key(double VALUE);
// The double of such key bytes (zero-padded to 8).
double number_from_key(std::string_view KEY);

// --- Compact leaf codec, pure functions over a 512-byte page image.
//
// Page layout (little-endian unless marked):
//   0   2  NODE_ATR    bit 0 root, bit 1 leaf
//   2   2  ENTRY_CT
//   4   4  LEFT_PTR    left neighbour on the level, -1 none
//   8   4  RGHT_PTR    right neighbour, -1 none
//   interior pages:
//   12  500 entries of KEYLENGTH key bytes (blank- or zero-padded), the record number
//           and the child page (both big-endian)
//   leaves:
//   12  2  FREESPACE   unused bytes of the 488-byte key area
//   14  4  RECNUMMASK
//   18  1  DUPCNTMASK
//   19  1  TRLCNTMASK
//   20  1  RECNUMBITS
//   21  1  DUPCNTBITS
//   22  1  TRLCNTBITS
//   23  1  SHORTBYTES  bytes of one entry header
//   24  488 entry headers from the front, key bytes from the back
// An entry header, read as one little-endian integer of SHORTBYTES bytes, holds the
// record number in its low RECNUMBITS bits and the trailing and duplicate counts in its
// top bits (trailing count highest): the key is the first dup bytes of the previous key,
// then KEYLENGTH - dup - trail stored bytes, and is KEYLENGTH - trail bytes long.

struct leaf_layout {
  uint8_t REQBYTE = 0;  // SHORTBYTES
  uint8_t RNBITS = 0;
  uint8_t DCBITS = 0;
  uint8_t TCBITS = 0;
  uint32_t RNMASK = 0;
  uint8_t DCMASK = 0;
  uint8_t TCMASK = 0;
};

// Bit length of KEYLENGTH: the width of both counts.
int32_t count_bits(int32_t KEYLENGTH);
// The page writer's layout: 2-byte headers widened a byte at a time while the record
// mask is below BOUND.
leaf_layout writer_layout(int32_t KEYLENGTH, uint32_t BOUND);
// The build's layout (and the empty root's): 4-byte headers, all bits below the counts
// for the record number; widened while BOUND exceeds the mask when WIDEN.
leaf_layout build_layout(int32_t KEYLENGTH, uint32_t BOUND, bool WIDEN);
// Writes the leaf parameters and FREESPACE into bytes 12..23 of PAGE.
void put_leaf_layout(uint8_t* PAGE, const leaf_layout& LAYOUT, uint16_t FREESPACE);
leaf_layout get_leaf_layout(const uint8_t* PAGE);

// How a tag's keys are stored and decoded.
enum class key_form : uint8_t {
  machine_text,  // 'C' MACHINE: text, blank-padded
  general_text,  // 'C' GENERAL: binary weights and marks; marks stored as low nibbles
  binary,        // 'N' and 'D'
};

struct leaf_entry {
  std::string_view key;
  uint32_t record;
};

// Bytes KEY shares with the key before it on a leaf page: equal leading bytes, at most
// the shorter length (also for text, so that no reader needs blank padding to decode).
int32_t leaf_dup(std::string_view KEY, std::string_view PREVIOUS, key_form FORM);
// Bytes the entries take in a leaf of LAYOUT (headers plus stored key bytes).
int32_t leaf_bytes(const leaf_entry* ENTRIES, size_t COUNT, int32_t KEYLENGTH, key_form FORM,
                   int32_t REQBYTE);
// Encodes ENTRIES into the key area of PAGE (bytes 12.. on; NODE_ATR and the neighbours
// are left alone); ENTRY_CT and FREESPACE are set. The entries must fit (leaf_bytes at
// most 488), every key at most KEYLENGTH bytes and every record within the mask.
void encode_leaf(uint8_t* PAGE, const leaf_layout& LAYOUT, const leaf_entry* ENTRIES, size_t COUNT,
                 int32_t KEYLENGTH, key_form FORM);
// Decodes the leaf PAGE, handing each key (its bytes valid during the call) and record
// number to SINK in order. False, with nothing more handed over, when the page does not
// hold together: ENTRY_CT, SHORTBYTES or the bit widths out of range, dup + trail beyond
// the key length, key bytes overlapping the headers.
bool decode_leaf(const uint8_t* PAGE, int32_t KEYLENGTH, key_form FORM,
                 const std::function<void(std::string_view KEY, uint32_t RECORD)>& SINK);
// decode_leaf into entries appended to PIK (a tag's leaf page being loaded): each key
// as binary bytes (text for FORM machine_text), its record number as TAG and XTRA. With
// IN_ORDER, also whether every entry follows its predecessor in the order a seek may
// halve by: search_order below -1, or 0 and a record not below the predecessor's.
bool decode_leaf_entries(const uint8_t* PAGE, int32_t KEYLENGTH, key_form FORM, ZKobjIndexKey* PIK,
                         bool* IN_ORDER = nullptr);
// The order of keys on a page that seeks may search by halving (ZKobjCDXTag::
// checked_order): -1 when B may follow A, 1 when not, 0 when the keys count as equal
// and their records decide. Binary keys (numbers, dates, GENERAL text) by their bytes,
// a proper prefix first; MACHINE text as a seek compares it (Morvane6Index::
// compare_text: padded with blanks; a collate table is the caller's to exclude).
// The first SAME bytes of A and B must be equal (at most the shorter length).
int32_t search_order(key_form FORM, std::string_view A, std::string_view B, size_t SAME = 0);

struct interior_entry {
  std::string_view key;
  uint32_t record;
  uint32_t child;
};
// Interior entries per page for a key length.
inline constexpr int32_t max_interior_keys(int32_t KEYLENGTH) { return 500 / (KEYLENGTH + 8); }
// Encodes at most max_interior_keys entries into PAGE's entry area; ENTRY_CT set.
void encode_interior(uint8_t* PAGE, const interior_entry* ENTRIES, size_t COUNT, int32_t KEYLENGTH,
                     key_form FORM);
// Decodes an interior PAGE in order; false when ENTRY_CT exceeds the page.
bool decode_interior(
    const uint8_t* PAGE, int32_t KEYLENGTH, key_form FORM,
    const std::function<void(std::string_view KEY, uint32_t RECORD, uint32_t CHILD)>& SINK);

}  // namespace Morvane6CDX

class ZKobjSortCDX;
class ZKobjMIXFile;

// One compact-format tag. Header layout (1024 bytes at TAGBLOCK, little-endian unless
// marked):
//   0    4  ROOT       root page
//   4    4  FREEPTR    written 0, never read
//   8    4  CHGFLAG    change counter, big-endian
//   12   2  KEY_LGTH   key length (doubled for GENERAL)
//   14   1  INDEXOPTS  0x60 (+0x01 unique, +0x08 FOR); 0xE0 for the compound tag
//   15   1  INDEXSIG   1, or 2 for GENERAL
//   16   478           zero
//   494  8  COL8KIND   "GENERAL" and a zero byte for GENERAL, else zero
//   502  2  ASCDESC    0 ascending, 1 descending
//   504  2  RESERVE4   key expression length + 1, or 0 without one
//   506  2  FOREXPLEN  FOR expression length + 1 for a conditional tag, else 1
//   508  2             zero
//   510  2  KEYEXPLEN  key expression length + 1, or 1
//   512  512 KEYPOOL   key expression, 0, FOR expression, 0
class ZKobjCDXTag : public ZKobjIndexTag {
 public:
  // TAGHDR -1: a new tag, its two header pages taken from the file at once. Otherwise
  // the header at TAGHDR is loaded; the file's CORRUPTED is set when it fails its checks
  // (the tag is then unusable).
  ZKobjCDXTag(ZKobjIndexFile* PIF, std::string_view ITN, int32_t TAGHDR);
  ~ZKobjCDXTag() override;

  // Text for 'C' tags (GENERAL: binary weights and marks), 1 to 8 order-preserving
  // bytes for the others.
  void ADJUSTVALUE(TzkVariant& AKEY, bool DOTRIM) override;
  // Defines the tag from one evaluation of the key, writes an empty header and builds
  // the tag (DOINDEX). The generic result (false) without writing anything when the key
  // cannot be evaluated.
  bool INDEXTAGNEW(std::string_view ITN, std::string_view KEYEXP, std::string_view FOREXP,
                   bool ASCND, bool UNIQ) override;
  // The record number rides in XTRA during the insertion.
  bool KEYADD(ZKobjIndexKeyData& KEY) override;
  int32_t GETTAGROOT() override;
  bool PAGELOAD(int32_t PN, ZKobjIndexKey* PIK) override;
  bool PAGESTORE(ZKobjIndexKey* PIK) override;
  // The compound tag's leaves name the headers of the file's tags, and the file reads
  // a bad one as a damaged file, not as an error.
  bool leaves_name_records() const override { return OPTFLAGS != Morvane6CDX::CDXOPTCOMPOUND; }
  bool TAGLOAD() override;
  bool TAGSTORE() override;
  // "Sort key length must be 1-%d bytes, is %d" for a key longer than KEYLENGTH.
  void check_key(const TzkVariant& KEY) override;
  // GENERAL keys compare bytewise, a proper prefix first (IFPARTIAL under a partial
  // match): weights start at 0x10, so they must not be padded with blanks as text is.
  int32_t compare_key(const TzkVariant* KEY, const TzkVariant* ENTRY,
                      int32_t IFPARTIAL) const override;
  // Bisection of the memory index's interior pages, which it keeps decoded (a check
  // at each load would cost a disk file's seek what bisection saves). The order
  // checked: binary keys (numbers, dates, GENERAL text) by their bytes, a proper prefix
  // first; MACHINE text by its bytes padded with blanks, as seeks compare it, and only
  // without a collate table. Equal keys: by record (leaves: by record, then TAG).
  bool bisects_pages(bool INTERIOR) const override;
  bool checked_order(const ZKobjIndexKeyData& A, const ZKobjIndexKeyData& B,
                     bool LEAF) const override;
  bool bisects_key(const TzkVariant& KEY) const override;
  // Text keys: the comparison above is that of the variants.
  bool compares_as_text(const TzkVariant& KEY) const override;
  // Whether leaves are checked for that order while they are decoded (which costs a
  // compare of each neighbouring pair): those of the memory index, whose finds decode
  // a leaf each.
  bool halves_leaves() const;

  // Builds the tag from every record of the table: raw reads of records 1 to NUMRECS
  // (deleted ones too, deciphered) with a disk file, the table's own reading order
  // (ZKGETREC) without one; then writes the pages bottom-up and the header.
  void DOINDEX();
  // The page codecs between a 512-byte image and a page object.
  void EXTNODEBUILD(const uint8_t* DATABUF, ZKobjIndexKey* PIK);
  void EXTNODEWRITE(uint8_t* DATABUF, ZKobjIndexKey* PIK);
  void INTNODEBUILD(const uint8_t* DATABUF, ZKobjIndexKey* PIK);
  void INTNODEWRITE(uint8_t* DATABUF, ZKobjIndexKey* PIK);

  Morvane6CDX::key_form form() const;
  // The record-number bound of the page writer's layout: the table's record count, or
  // the file's size for the compound tag (whose records are header offsets).
  uint32_t record_bound() const;
  // Whether PAGE may be the number of one of this tag's pages (never its own header);
  // on disk a multiple of 512 inside the file, in memory an existing buffer.
  bool valid_page(int64_t PAGE);
  // Writes a zero page with an empty root leaf at PAGE (build layout).
  void write_empty_root(int32_t PAGE);

  uint8_t OPTFLAGS = Morvane6CDX::CDXOPTDEFAULT;
  ZKsetCDXCollateType COLLATETYPE = ZKsetCDXCollateType::NoCollate;
  int32_t CHGINDICATOR = 0;

  // How the keys of a tag that another program wrote differ from this engine's own,
  // read from its header (TAGLOAD). A tag this engine defines has none of them.
  // kept_options_: option bits this engine does not use, written back as they were.
  // null_prefix_: every key begins with a byte telling NULL (0) from a value (0x80).
  // integer_keys_: numbers are 4 bytes, big-endian, the sign bit flipped.
  // unknown_form_: a key form this engine cannot make; loading a page of the tag
  // raises unknown_key_form_message (raise_unknown_form).
  uint8_t kept_options_ = 0;
  bool null_prefix_ = false;
  bool integer_keys_ = false;
  bool unknown_form_ = false;
  void read_foreign_form(uint8_t INDEXOPTS);
  // Gives this new tag, before INDEXTAGNEW builds it, the key form of OTHER (a tag of
  // another program being rebuilt), so that the rebuilt tag keeps the keys that
  // program reads. A form this engine cannot make is not taken: the tag gets its own.
  void take_form_of(const ZKobjCDXTag& OTHER);
  [[noreturn]] void raise_unknown_form() const;

 private:
  void read_page(int32_t page, uint8_t* buf);
  void write_page(int32_t page, const uint8_t* buf);
  void check_links(const uint8_t* page);

  int64_t known_file_size_ = -1;
  // The file when it is a memory index (nil otherwise): it tells which pages exist.
  ZKobjMIXFile* memory_file_ = nullptr;
};

// The CDX build: keys come in through ADDKEY (always ascending; descending tags are
// read backwards), OUTPUTWORD writes the leaves and the interior levels bottom-up with
// one 512-byte buffer per level, and finish() writes every level's last page, chains
// each level with -1 at both ends and sets the tag's ROOTBLOCK.
class ZKobjSortCDX : public TzkSort {
 public:
  // ATAG is not owned and must outlive the sorter; WORKDIR is the collate table handed
  // on to the sort engine (may be nil).
  ZKobjSortCDX(ZKobjCDXTag* ATAG, bool UNIQ, bool ASCND, const uint8_t* WORKDIR);
  ~ZKobjSortCDX();

  // Streams every sorted key into the level buffers, writing each finished page.
  void OUTPUTWORD();
  // Writes the unfinished pages and fixes the root; may raise (the disk file's errors).
  void finish();
  void ADDTONODE(int32_t LVL, int32_t TAG, int32_t LINK, const TzkVariant& VALUE);

  ZKO_dBaseFld* CURFILE = nullptr;  // not owned
  ZKobjCDXTag* CURTAG = nullptr;    // not owned
  TzkVariant KEYWORK{256};
  int32_t KEYCNT = 0;
  int32_t KEYTOT = 0;
  TzkVariant LASTKEY{256};
  int32_t LASTTAG = 0;
  bool CLOSING = false;

 private:
  struct level;
  void write_level(level& lv, int32_t right, bool root);
  level& open_level(int32_t lvl);

  std::vector<std::unique_ptr<level>> NODELIST;
  Morvane6CDX::leaf_layout layout_;
  Morvane6CDX::key_form form_ = Morvane6CDX::key_form::machine_text;
};

// A compound index file (".cdx"): any number of tags in one file, listed by a hidden
// tag of tag names, the compound tag. A file whose name and directory are the table's
// is the table's production index, and the table's header says so.
//
// File layout (offsets are byte offsets, multiples of 512; pages are never reused, a
// new page always goes to the end of the file):
//   0     1024  the compound tag's header: INDEXOPTS 0xE0, KEY_LGTH 10, CHGFLAG the
//               file's change counter (big-endian), no expressions
//   1024  512   the compound tag's root leaf in a new file
//   ...         each tag's header (1024 bytes) and pages, in the order allocated
// The compound tag's keys are the tag names in upper case (at most 10 characters,
// MACHINE order); an entry's record number is the offset of that tag's header. A new
// file, and one of 512 bytes or less, is the 1536 bytes of an empty compound tag.
//
// Collation: a tag added takes Morvane6CDX::ZKBYTCDXCOLLATEINFO, which every
// construction sets back to Machine; a caller wanting a GENERAL tag sets it after the
// open. REINDEX gives every tag its own collation again.
//
// Errors: a compound header or a listed tag header that fails its checks, or an entry
// that points outside the file, leaves the file CORRUPTED and CREATEOK false (the
// caller reports "Index file %s is corrupted"); a damaged compound page raises that
// message while the tags are read. One file object and its tags are used by one
// thread at a time.
class ZKobjCDXFile : public ZKobjIndexFile {
 public:
  // Opens FN (".cdx" put on when it has no extension, the table's directory before a
  // bare name) or creates it when CREATE (an existing file is opened unless
  // OVERWRITE). A missing file opened without CREATE leaves DISKFILE nil and CREATEOK
  // false. PDB (the table) may be nil; not owned.
  ZKobjCDXFile(ZKO_dBaseFld* PDB, std::string_view FN, bool READWRITE, bool SHARED, bool CREATE,
               bool OVERWRITE);
  // Writes the compound tag and the tags; failures are reported on standard error.
  ~ZKobjCDXFile() override;

  // Builds a new tag from the table and lists it; a tag of the same name is replaced
  // (its pages stay unused in the file). The tag's INDEXTAGNEW; false, with nothing
  // listed and a replaced tag kept, when the key cannot be evaluated. Raises before
  // anything is written: "Argument for tag name must be at most 10 characters"; the
  // build's errors pass through (the file then lists what it listed before, less a
  // replaced tag whose new build failed).
  bool ADDTAG(std::string_view ITN, std::string_view KEYEXP, std::string_view FOREXP, bool ASCND,
              bool UNIQ) override;
  // Unlists the tag of that name; false when there is none. With no tag left the file
  // is cut back to an empty compound tag (REINDEX).
  bool DELETETAG(std::string_view ITN) override;
  // The header byte of the "needs rebuild" mark.
  int64_t change_mark_offset() const override;
  // The generic update; when any tag changed, the change counter grows by 1 (for a
  // shared file from the counter on disk) and the compound header is written at once.
  bool TAGUPDATE(int32_t AKEY, bool ISAPPEND) override;
  // For a file open shared and not locked by this object: whether the change counter
  // on disk differs from the one last seen, which it then adopts, or TAGUPDATE went on
  // from another program's count that was not reported yet.
  bool EXTERNALCHANGE() override;
  // The compound header's counter and the mark, in one read.
  bool read_change_sign(int64_t& COUNTER, bool& MARKED) override;
  bool keeps_change_sign() const override { return true; }
  // Every writer of the format counts on from the counter on disk, 32 bits wide.
  bool counter_tells_every_change() const override { return true; }

  bool CDXOPENING = false;
  std::unique_ptr<ZKobjCDXTag> COMPOUNDTAG;

 protected:
  // Every tag built again in its order, with its own collation and definition, in a
  // compound file made new; the builds' errors pass through.
  void rebuild_tags() override;
  // The compound tag and the tags read again (CORRUPTED as when opened).
  void reload_tags() override;
  // The tags and the compound tag closed, failures ignored.
  void leave_old_file() override;

 private:
  // The compound tag's name: the file's base name.
  std::string base_name() const;
  void load_tags();
  void create_compound();
  // Positions the compound tag on the entry of tag T; false when it is not listed.
  bool seek_entry(const ZKobjIndexTag& T);
  // Whether OFFSET can hold a tag header of this file.
  bool valid_header(int64_t OFFSET);
  std::unique_ptr<ZKobjCDXTag> take_tag(ZKobjIndexTag* T);
  // Lists tag NAME with its header at HEADER in the compound tag, whose path is open,
  // and writes it.
  void list_tag(std::string_view NAME, int32_t HEADER);
  // For rebuild_tags: tag T of the old file, set aside (its expressions do not compile,
  // so it cannot be built again), goes into the new file as it stands: its header (the
  // root moved) on two new pages, its pages after it (ZKobjIndexFile::carry_tree), then
  // listed; T then names them and joins TAGLIST.
  void carry_tag(std::unique_ptr<ZKobjCDXTag> T);
  void close_compound();
  // The change counter in the compound header on disk; false when it cannot be read.
  bool disk_counter(int32_t& COUNTER);

  // Another program's write that TAGUPDATE counted on from, not yet reported.
  bool foreign_change_unreported_ = false;
  // While the tags are rebuilt, the old tag whose key form ADDTAG gives the new one;
  // not owned.
  const ZKobjCDXTag* rebuilt_form_ = nullptr;
};
