#include "tableengine/index/Morvane6NDX.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "classlib/ScopeGuard.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6Globals.h"
#include "tableengine/Morvane6Locale.h"
#include "tableengine/Morvane6Tools.h"
#include "tableengine/index/Morvane6Index_pages.h"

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
  // Both fields may hold 0xFFFF: their product needs more than 32 bits.
  return kPageHeadSize + int64_t{out.MAX_KEYS} * out.ENTRY_SZ <= NDXBLOKSIZE;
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

// ---------------------------------------------------------------- helpers

namespace {

using Morvane6NDX::entry_offset;
using Morvane6NDX::NDXBLOKSIZE;

using Morvane6Index::key_type_of;

bool numeric_type(char type) { return type == 'N' || type == 'D' || type == 'F'; }

// Whether the N doubles STRIDE bytes apart from FIRST are numbers that never fall.
bool numbers_rise(const uint8_t* first, int32_t n, int32_t stride) {
  double before = -std::numeric_limits<double>::infinity();
  for (int32_t i = 0; i < n; ++i, first += stride) {
    const double now = Morvane6Tools::get_le_double(first);
    // A NaN compares equal to everything: it orders nothing.
    if (std::isnan(now) || now < before) return false;
    before = now;
  }
  return true;
}

// Whether the N keys of LENGTH bytes, STRIDE bytes apart from FIRST, never fall.
bool keys_rise(const uint8_t* first, int32_t n, int32_t stride, int32_t length) {
  for (int32_t i = 1; i < n; ++i, first += stride)
    if (std::memcmp(first, first + stride, static_cast<size_t>(length)) > 0) return false;
  return true;
}

// Writes the key bytes of an entry: text padded with blanks, numbers as doubles.
void put_key(uint8_t* at, const TzkVariant& key, char type, int32_t key_length) {
  if (numeric_type(type)) {
    Morvane6Tools::put_le_double(at, key.is_empty() ? 0.0 : key.GETFLOAT());
    return;
  }
  Morvane6Index::put_text_key(at, key.bytes(), key_length);
}

// Entry i of a page buffer: its links and key.
void put_entry(uint8_t* block, int32_t i, int32_t entry_size, int32_t block_ax, int32_t recrd_ax) {
  uint8_t* e = block + entry_offset(i, entry_size);
  put_le32(e, static_cast<uint32_t>(block_ax));
  put_le32(e + 4, static_cast<uint32_t>(recrd_ax));
}

// The build's pages: the header block's layout, a new page at the next free block.
class ndx_codec : public Morvane6Index::build_codec {
 public:
  explicit ndx_codec(ZKobjNDXTag& tag) : tag_(tag) {}
  // Room past the block for the key of an interior entry after MAX_KEYS keys, which
  // goes up a level but is not written.
  int32_t page_size() const override { return NDXBLOKSIZE + tag_.ENTRYLENGTH; }
  int32_t max_keys() const override { return tag_.MAXKEYS; }
  int32_t max_children() const override { return tag_.interior_room(); }
  int32_t key_bytes() const override { return numeric_type(tag_.KEYTYPE) ? 8 : tag_.KEYLENGTH; }
  int32_t count(const uint8_t* page) const override { return static_cast<int16_t>(get_le16(page)); }
  void set_count(uint8_t* page, int32_t n) const override {
    put_le16(page, static_cast<uint16_t>(n));
  }
  void put_entry(uint8_t* page, int32_t i, bool leaf, int32_t link,
                 const uint8_t* key) const override {
    const int32_t es = tag_.ENTRYLENGTH;
    if (leaf)
      ::put_entry(page, i, es, 0, link);
    else
      ::put_entry(page, i, es, link, 0);
    std::memcpy(page + entry_offset(i, es) + Morvane6NDX::kEntryHeadSize, key,
                static_cast<size_t>(key_bytes()));
  }
  const uint8_t* key_at(const uint8_t* page, int32_t i) const override {
    return page + entry_offset(i, tag_.ENTRYLENGTH) + Morvane6NDX::kEntryHeadSize;
  }
  int32_t link_at(const uint8_t* page, int32_t i, bool leaf) const override {
    return static_cast<int32_t>(
        get_le32(page + entry_offset(i, tag_.ENTRYLENGTH) + (leaf ? 4 : 0)));
  }
  int32_t write_new(uint8_t* page) override {
    const int32_t block = tag_.OWNER->GETAVAILPAGE();
    tag_.OWNER->PAGEWRITE(block, page, NDXBLOKSIZE);
    return block;
  }
  void write_empty_root() override {
    tag_.ROOTBLOCK = tag_.OWNER->GETAVAILPAGE();
    uint8_t zero[NDXBLOKSIZE] = {};
    tag_.OWNER->PAGEWRITE(tag_.ROOTBLOCK, zero, NDXBLOKSIZE);
  }

 private:
  ZKobjNDXTag& tag_;
};

}  // namespace

// ---------------------------------------------------------------- ZKobjNDXTag

ZKobjNDXTag::ZKobjNDXTag(ZKobjNDXFile* PIF, std::string_view ITN, int32_t TAGHDR)
    : ZKobjIndexTag(PIF, ITN, TAGHDR) {
  TAGSIG = "ndx";
  // STR() without a width writes 10 characters in a key, as it does everywhere else:
  // a narrower default turns every number of two or more digits into "*".
  DEFAULTLEN = 10;
  attach_header(TAGHDR);
}

ZKobjNDXTag::~ZKobjNDXTag() = default;

ZKobjNDXFile* ZKobjNDXTag::file() const { return static_cast<ZKobjNDXFile*>(OWNER); }

void ZKobjNDXTag::ADJUSTVALUE(TzkVariant& AKEY, bool DOTRIM) {
  switch (KEYTYPE) {
    case 'C':
      Morvane6Index::adjust_text_key(AKEY, DOTRIM);
      break;
    case 'D':
      Morvane6Index::adjust_date_key(AKEY);
      break;
    case 'N':
      AKEY.PUTFLOAT(AKEY.is_empty() ? 0.0 : AKEY.GETFLOAT());
      break;
    default:
      break;
  }
}

bool ZKobjNDXTag::INDEXTAGNEW(std::string_view ITN, std::string_view KEYEXP,
                              std::string_view FOREXP, bool ASCND, bool UNIQ) {
  Morvane6Index::require_text_fits("index key", KEYEXP, Morvane6NDX::kMaxKeyExpression);
  // The format keeps neither a FOR condition nor a descending order.
  (void)FOREXP;
  (void)ASCND;
  bool result = ZKobjIndexTag::INDEXTAGNEW(ITN, KEYEXP, {}, true, UNIQ);
  ZKobjIndexKeyData key(Morvane6Index::KEYWORKSIZE);
  bool chg = false;
  if (!SOLVEEXPRESSION(key, chg)) return result;
  const char type = key_type_of(key, KEYTYPE);
  int32_t length = KEYLENGTH;
  if (type == 'C' && key.TYPEOFVAR() == zkvtText) length = key.SIZEOFVAR();
  if (type == 'C' && key.TYPEOFVAR() == zkvtBoolean) length = 1;
  if (type != 'C') length = 8;
  if (type == 'C') Morvane6Index::require_text_key_length(OWNER->disk_name(), KEYEXPR, length);
  // The sorter takes keys of up to 240 bytes, one more than the key length; a tag
  // whose key it cannot sort could never be rebuilt.
  if (length + 1 > Morvane6Sort::MAXSORTKEYLENGTH)
    throw EMorvaneError(Morvane6Constants::ZKERRSORTLENGTH, Morvane6Sort::MAXSORTKEYLENGTH,
                        length + 1);
  KEYTYPE = type;
  KEYLENGTH = static_cast<int16_t>(length);
  ENTRYLENGTH = static_cast<uint16_t>(Morvane6NDX::entry_size(length));
  MAXKEYS = static_cast<uint16_t>(Morvane6NDX::max_keys(ENTRYLENGTH));
  write_empty_block(TAGBLOCK);
  ZKO_dBaseFld* t = table();
  if (t && t->NUMRECS > 0) {
    DOINDEX();
  } else {
    ROOTBLOCK = OWNER->GETAVAILPAGE();
    write_empty_block(ROOTBLOCK);
    TAGCHANGED = true;
    TAGSTORE();
  }
  return true;
}

bool ZKobjNDXTag::KEYADD(ZKobjIndexKeyData& KEY) { return add_key_with_xtra(KEY, 0); }

void ZKobjNDXTag::write_empty_block(int32_t block) {
  uint8_t zero[NDXBLOKSIZE] = {};
  OWNER->PAGEWRITE(block, zero, NDXBLOKSIZE);
}

ZKrecNDXHeader ZKobjNDXTag::read_header() {
  uint8_t block[NDXBLOKSIZE];
  read_block(TAGBLOCK, block, NDXBLOKSIZE);
  ZKrecNDXHeader h;
  if (!ZKrecNDXHeader::decode(block, h)) raise_corrupted();
  // The root lies after the header and wholly inside the file.
  const int64_t blocks = OWNER->allocation_end(NDXBLOKSIZE) / NDXBLOKSIZE;
  if (h.ROOT <= TAGBLOCK || h.ROOT >= blocks) raise_corrupted();
  return h;
}

int32_t ZKobjNDXTag::GETTAGROOT() { return read_header().ROOT; }

bool ZKobjNDXTag::TAGLOAD() {
  ZKrecNDXHeader h = read_header();
  ROOTBLOCK = h.ROOT;
  KEYLENGTH = static_cast<int16_t>(h.KEY_LGTH);
  MAXKEYS = h.MAX_KEYS;
  ENTRYLENGTH = h.ENTRY_SZ;
  UNIQUEKEY = (h.UNIQUENDX & 1) != 0;
  KEYEXPR = h.KEY_FORM;
  POSTTAGEXPRESSION();
  // The key's kind comes from one evaluation; without a table the header's data type
  // tells text from numbers.
  const bool stored_numeric = h.DATA_TYP == 1;
  ZKobjIndexKeyData key(Morvane6Index::KEYWORKSIZE);
  bool chg = false;
  if (SOLVEEXPRESSION(key, chg))
    KEYTYPE = key_type_of(key, stored_numeric ? 'N' : 'C');
  else
    KEYTYPE = stored_numeric ? 'N' : 'C';
  // Keys the header gives another type (another library's tag of a date field stored
  // as the text "20240131") would be read as the expression's: doubles out of text, a
  // walk part way and seeks that find nothing. Text keys of another length are not
  // refused: a key such as TRIM(NAME) has no one length to hold them to; nor a data
  // type that names neither kind, which the expression has always decided.
  if ((h.DATA_TYP == 0 || stored_numeric) && numeric_type(KEYTYPE) != stored_numeric) {
    const char* given = KEYTYPE == 'D' ? "date" : (numeric_type(KEYTYPE) ? "number" : "text");
    throw EMorvaneError(Morvane6Constants::ZKERRINDEXKEYTYPE, OWNER->disk_name() + "->" + TAGNAME,
                        stored_numeric ? "number or date" : "text", KEYEXPR, given);
  }
  // A double needs its eight bytes.
  if (numeric_type(KEYTYPE) && KEYLENGTH < 8) raise_corrupted();
  TAGCHANGED = false;
  return true;
}

bool ZKobjNDXTag::TAGSTORE() {
  if (TAGCHANGED) {
    ZKrecNDXHeader h;
    h.ROOT = ROOTBLOCK;
    h.NEXT_BLK = OWNER->NEXTAVAIL >= 0 ? OWNER->NEXTAVAIL : OWNER->RESETAVAILPAGE();
    h.KEY_LGTH = static_cast<uint16_t>(KEYLENGTH);
    h.MAX_KEYS = MAXKEYS;
    h.ENTRY_SZ = ENTRYLENGTH;
    if (numeric_type(KEYTYPE)) {
      h.DATA_TYP = 1;
      h.KEY_LGTH = 8;
    }
    h.UNIQUENDX = UNIQUEKEY ? 1 : 0;
    h.KEY_FORM = KEYEXPR;
    uint8_t block[NDXBLOKSIZE];
    h.encode(block);
    OWNER->PAGEWRITE(TAGBLOCK, block, NDXBLOKSIZE);
  }
  TAGCHANGED = false;
  return true;
}

bool ZKobjNDXTag::PAGELOAD(int32_t PN, ZKobjIndexKey* PIK) {
  // 1. A page lies after the header; one past the end of the file reads short.
  if (PN <= TAGBLOCK) raise_corrupted();
  uint8_t block[NDXBLOKSIZE];
  read_block(PN, block, NDXBLOKSIZE);
  PIK->ISROOT = PN == ROOTBLOCK;
  // 2.
  bool interior = false;
  int32_t n = 0;
  if (!Morvane6NDX::page_shape(block, ENTRYLENGTH, MAXKEYS, interior, n)) raise_corrupted();
  PIK->PAGETYPE = interior ? ZKsetPageType::Node : ZKsetPageType::Leaf;
  // 3.
  const bool numeric = numeric_type(KEYTYPE);
  // Keys padded with blanks to one width are in the seeks' order when their bytes are,
  // numbers when their values are: a leaf whose keys rise from entry to entry may be
  // halved over.
  if (!interior && text_halved())
    PIK->in_search_order =
        keys_rise(block + Morvane6NDX::kEntryHeadSize, n, ENTRYLENGTH, KEYLENGTH);
  else if (!interior && numeric)
    PIK->in_search_order = numbers_rise(block + Morvane6NDX::kEntryHeadSize, n, ENTRYLENGTH);
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t* e = block + entry_offset(i, ENTRYLENGTH);
    ZKobjIndexKeyData* entry = PIK->append_entry();
    entry->TAG = static_cast<int32_t>(get_le32(interior ? e : e + 4));
    // A child lies after the header and inside the file: the next page allocated goes
    // at the end of the file, and must be none the tree already names.
    if (interior && (entry->TAG <= TAGBLOCK ||
                     !OWNER->bytes_in_file(int64_t{entry->TAG} * NDXBLOKSIZE, NDXBLOKSIZE)))
      raise_corrupted();
    if (interior && i == n - 1) {
      // 4. Only the child link of the last entry is stored.
      Morvane6Index::put_top_key(*entry, numeric, true);
      break;
    }
    const uint8_t* k = e + Morvane6NDX::kEntryHeadSize;
    if (numeric)
      entry->PUTFLOAT(Morvane6Tools::get_le_double(k));
    else
      Morvane6Index::get_text_key(*entry, k, KEYLENGTH);
  }
  return true;
}

bool ZKobjNDXTag::text_halved() const {
  return !numeric_type(KEYTYPE) && !Morvane6Locale::PCOLLATETABLE;
}

namespace {

// A number a seek may halve by: a double, no NaN (which compares equal to every number).
bool ordered_number(const TzkVariant& v) {
  return v.TYPEOFVAR() == zkvtFloat && v.SIZEOFVAR() >= 8 && !std::isnan(v.GETFLOAT());
}

}  // namespace

bool ZKobjNDXTag::bisects_pages(bool INTERIOR) const {
  return INTERIOR && (text_halved() || numeric_type(KEYTYPE));
}

bool ZKobjNDXTag::checked_order(const ZKobjIndexKeyData& A, const ZKobjIndexKeyData& B,
                                bool) const {
  // Equal keys are never passed over by their records (NDX entries carry none above the
  // leaves), so equal neighbours are in order.
  if (numeric_type(KEYTYPE))
    return ordered_number(A) && ordered_number(B) && A.GETFLOAT() <= B.GETFLOAT();
  return text_halved() && A.TYPEOFVAR() == zkvtText && B.TYPEOFVAR() == zkvtText &&
         Morvane6Index::compare_text(A.bytes(), B.bytes(), -1) <= 0;
}

bool ZKobjNDXTag::bisects_key(const TzkVariant& KEY) const {
  if (numeric_type(KEYTYPE)) return ordered_number(KEY);
  return text_halved() && !KEY.is_empty() && KEY.TYPEOFVAR() == zkvtText;
}

bool ZKobjNDXTag::compares_as_text(const TzkVariant& KEY) const {
  return !numeric_type(KEYTYPE) && bisects_key(KEY);
}

int32_t ZKobjNDXTag::interior_room() const {
  // A header of another program may count more keys than an interior page leaves
  // room for beside the last link; its pages split as its leaves do.
  const bool fits = entry_offset(MAXKEYS, ENTRYLENGTH) + 4 <= NDXBLOKSIZE;
  return fits ? MAXKEYS + 1 : MAXKEYS;
}

namespace {

// The store's pages: entries with both links, the key bytes after them; an interior
// page counts its entries less the last one.
class ndx_store : public Morvane6Index::store_codec {
 public:
  ndx_store(const ZKobjNDXTag& tag, bool interior) : tag_(tag), interior_(interior) {}
  void clear(uint8_t* page) override { std::memset(page, 0, NDXBLOKSIZE); }
  void put(uint8_t* page, int32_t slot, const ZKobjIndexKey& pik, int32_t i) override {
    const ZKobjIndexKeyData* e = pik.Items(i);
    if (interior_ && slot >= tag_.MAXKEYS) {
      // The link after MAX_KEYS keys: the page ends within the rest of an entry.
      put_le32(page + entry_offset(slot, tag_.ENTRYLENGTH), static_cast<uint32_t>(e->TAG));
      return;
    }
    if (interior_)
      put_entry(page, slot, tag_.ENTRYLENGTH, e->TAG, 0);
    else
      put_entry(page, slot, tag_.ENTRYLENGTH, 0, e->TAG);
    put_key(page + entry_offset(slot, tag_.ENTRYLENGTH) + Morvane6NDX::kEntryHeadSize, *e,
            tag_.KEYTYPE, tag_.KEYLENGTH);
  }
  void close_full(uint8_t* page, int32_t written, int32_t) override { close_last(page, written); }
  // Split one entry early, an interior page of two keys would leave a part of one
  // entry: a page without a key.
  int32_t most_entries(int32_t max_keys) const override {
    return interior_ ? tag_.interior_room() : max_keys;
  }
  // An interior page without entries (an emptied root) reads back as an empty leaf.
  void close_last(uint8_t* page, int32_t written) override {
    put_le16(page, static_cast<uint16_t>(written - (interior_ ? 1 : 0)));
  }

 private:
  const ZKobjNDXTag& tag_;
  bool interior_;
};

}  // namespace

bool ZKobjNDXTag::PAGESTORE(ZKobjIndexKey* PIK) {
  ndx_store codec(*this, PIK->is_interior());
  uint8_t block[NDXBLOKSIZE] = {};
  Morvane6Index::store_split(*this, PIK, codec, block, NDXBLOKSIZE);
  return true;
}

void ZKobjNDXTag::DOINDEX() {
  Morvane6Index::build_sorted<ZKobjSortNdx>(*this, false, Morvane6Locale::PCOLLATETABLE);
}

// ---------------------------------------------------------------- ZKobjSortNdx

ZKobjSortNdx::ZKobjSortNdx(ZKobjNDXTag* ATAG, bool UNIQ, bool ASCND, const uint8_t* ACOLLATETABLE)
    : TzkSort(ATAG->KEYLENGTH + 1, UNIQ, true, ACOLLATETABLE),
      CURFILE(ATAG->table()),
      CURTAG(ATAG) {
  // An NDX tree is always ascending.
  (void)ASCND;
}

ZKobjSortNdx::~ZKobjSortNdx() = default;

void ZKobjSortNdx::OUTPUTWORD() {
  ZKobjNDXTag& tag = *CURTAG;
  const bool numeric = numeric_type(tag.KEYTYPE);
  TzkVariant key(Morvane6Index::KEYWORKSIZE);
  int32_t record = 0;
  while (GETNEXTKEY(key, record)) {
    ++KEYCNT;
    tag.build_status(Morvane6Globals::STATUSINDEXWR, KEYCNT, 0);
    if (numeric) {
      Morvane6Tools::put_le_double(KEYWORK, key.is_empty() ? 0.0 : key.GETFLOAT());
    } else {
      put_key(KEYWORK, key, 'C', tag.KEYLENGTH);
    }
    ADDTONODE(0, record, KEYWORK);
  }
  close_levels();
}

void ZKobjSortNdx::ADDTONODE(int32_t LVL, int32_t TAG, const uint8_t* VALUE) {
  ndx_codec codec(*CURTAG);
  Morvane6Index::level_writer(NODELIST, full_pages_, *CURTAG, codec).add(LVL, TAG, VALUE);
}

void ZKobjSortNdx::close_levels() {
  CLOSING = true;
  ndx_codec codec(*CURTAG);
  Morvane6Index::level_writer(NODELIST, full_pages_, *CURTAG, codec).close();
}

// ---------------------------------------------------------------- ZKobjNDXFile

ZKobjNDXFile::ZKobjNDXFile(ZKO_dBaseFld* PDB, std::string_view FN, bool READWRITE, bool SHARED,
                           bool CREATE, bool OVERWRITE)
    : single_tag_file(PDB, NDXBLOKSIZE, 1, 259) {
  open_file(PDB, FN, ".ndx", READWRITE, SHARED, CREATE, OVERWRITE);
}

ZKobjNDXFile::~ZKobjNDXFile() { close_tags_noexcept(); }

int32_t ZKobjNDXFile::GETAVAILPAGE() {
  const int32_t block = single_tag_file::GETAVAILPAGE();
  // Other readers take NEXT_BLK for the end of the tree: the header follows each
  // allocation when the tag is next closed.
  if (ZKobjNDXTag* t = tag()) t->TAGCHANGED = true;
  return block;
}

void ZKobjNDXFile::ZAP() {
  ZKobjNDXTag* t = tag();
  if (!t || !DISKFILE) return;
  // The whole-file lock is held across the truncation and the two writes, so no other
  // program reads the file half emptied.
  const bool lock_here = !DISKFILE->FILEFULLYLOCKED() && DISKFILE->ZKLOCKFILE();
  ScopeGuard::on_exit unlock([this, lock_here] {
    if (lock_here) DISKFILE->ZKUNLOCK();
  });
  t->ROOTPAGE.reset();
  t->CURKEYINFO->TAG = 0;
  truncate_file(2 * NDXBLOKSIZE);
  t->ROOTBLOCK = 1;
  t->TAGCHANGED = true;
  NEXTAVAIL = 2;
  t->TAGSTORE();
  uint8_t zero[NDXBLOKSIZE] = {};
  PAGEWRITE(1, zero, NDXBLOKSIZE);
}

void ZKobjNDXFile::rebuild_tags() {
  ZKobjNDXTag* t = tag();
  if (!t) return;
  ZAP();
  // The build starts by overwriting the empty root.
  NEXTAVAIL = 1;
  t->DOINDEX();
}

int64_t ZKobjNDXFile::change_mark_offset() const { return Morvane6NDX::kChangeMarkAt; }
