// The compact-format tag: key bytes, header, page load and store with splits, and the
// bottom-up build.
#include <algorithm>
#include <cstring>
#include <utility>

#include "classlib/Text.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6Locale.h"
#include "tableengine/index/Morvane6CDX.h"
#include "tableengine/index/Morvane6Index_pages.h"
#include "tableengine/index/Morvane6MIX.h"

using namespace Morvane6CDX;
using Morvane6Tools::get_be32;
using Morvane6Tools::get_le16;
using Morvane6Tools::get_le32;
using Morvane6Tools::put_be32;
using Morvane6Tools::put_le16;
using Morvane6Tools::put_le32;

namespace {

constexpr int32_t kNoPage = -1;

// Option bits of a tag header beside unique (0x01), FOR (0x08) and the format's 0x60 and
// 0x80: other programs set them, and they are written back as they were read. Bit 1
// marks keys that begin with a byte telling NULL from a value.
constexpr uint8_t kForeignOptions = 0x16;
constexpr uint8_t kNullableOption = 0x02;
// The first byte of such a key when the value is not NULL.
constexpr uint8_t kNotNull = 0x80;

int32_t get_link(const uint8_t* page, int32_t at) {
  return static_cast<int32_t>(get_le32(page + at));
}
void put_link(uint8_t* page, int32_t at, int32_t value) {
  put_le32(page + at, static_cast<uint32_t>(value));
}

// Header field offsets.
constexpr int32_t kRoot = 0;
constexpr int32_t kFreePtr = 4;
constexpr int32_t kChgFlag = 8;
constexpr int32_t kKeyLength = 12;
constexpr int32_t kIndexOpts = 14;
constexpr int32_t kIndexSig = 15;
constexpr int32_t kCol8Kind = 494;
constexpr int32_t kAscDesc = 502;
constexpr int32_t kReserve4 = 504;
constexpr int32_t kForExpLen = 506;
constexpr int32_t kKeyExpLen = 510;
constexpr int32_t kKeyPool = 512;

// Page field offsets.
constexpr int32_t kNodeAtr = 0;
constexpr int32_t kEntryCt = 2;
constexpr int32_t kLeftPtr = 4;
constexpr int32_t kRightPtr = 8;

void start_page(uint8_t* page, uint16_t node_atr, int32_t left, int32_t right) {
  std::memset(page, 0, CDXBLOKSIZE);
  put_le16(page + kNodeAtr, node_atr);
  put_link(page, kLeftPtr, left);
  put_link(page, kRightPtr, right);
}

}  // namespace

// ---------------------------------------------------------------- life

ZKobjCDXTag::ZKobjCDXTag(ZKobjIndexFile* PIF, std::string_view ITN, int32_t TAGHDR)
    : ZKobjIndexTag(PIF, ITN, TAGHDR), memory_file_(dynamic_cast<ZKobjMIXFile*>(PIF)) {
  DEFAULTLEN = 10;
  TAGSIG = "cdx";
  TAGNAME = Text::IsoUpperCase(ITN);
  if (TAGHDR == -1) {
    TAGBLOCK = PIF->GETAVAILPAGE();
    PIF->GETAVAILPAGE();  // the header's second page
    TAGCHANGED = true;
    OPTFLAGS = CDXOPTDEFAULT;
    COLLATETYPE = ZKBYTCDXCOLLATEINFO;
  } else if (!TAGLOAD()) {
    PIF->CORRUPTED = true;
  } else {
    OPTFLAGS = CDXOPTDEFAULT;
  }
}

ZKobjCDXTag::~ZKobjCDXTag() = default;

key_form ZKobjCDXTag::form() const {
  if (KEYTYPE != 'C') return key_form::binary;
  if (COLLATETYPE == ZKsetCDXCollateType::General && (OPTFLAGS & 0x80) == 0)
    return key_form::general_text;
  return key_form::machine_text;
}

uint32_t ZKobjCDXTag::record_bound() const {
  if (OPTFLAGS > 0x80 && OWNER && OWNER->DISKFILE)
    return static_cast<uint32_t>(std::max<int64_t>(OWNER->DISKFILE->ZKFILESIZE(), 0));
  ZKO_dBaseFld* t = table();
  return t ? static_cast<uint32_t>(std::max(t->NUMRECS, 0)) : 0;
}

bool ZKobjCDXTag::valid_page(int64_t PAGE) {
  if (!OWNER) return false;
  if (OWNER->DISKFILE) {
    if (PAGE <= 0 || PAGE % CDXBLOKSIZE != 0) return false;
    if (PAGE >= TAGBLOCK && PAGE < static_cast<int64_t>(TAGBLOCK) + CDXHEADERSIZE) return false;
    if (PAGE + CDXBLOKSIZE > known_file_size_) known_file_size_ = OWNER->DISKFILE->ZKFILESIZE();
    return PAGE + CDXBLOKSIZE <= known_file_size_;
  }
  if (PAGE < 0 || PAGE == TAGBLOCK || PAGE == static_cast<int64_t>(TAGBLOCK) + 1) return false;
  if (memory_file_) return PAGE < memory_file_->MEMCOLL.Count();
  return true;
}

void ZKobjCDXTag::read_page(int32_t page, uint8_t* buf) { read_block(page, buf, CDXBLOKSIZE); }

void ZKobjCDXTag::write_page(int32_t page, const uint8_t* buf) {
  if (!OWNER || !OWNER->PAGEWRITE(page, buf, CDXBLOKSIZE)) raise_corrupted();
}

void ZKobjCDXTag::write_empty_root(int32_t PAGE) {
  uint8_t page[CDXBLOKSIZE];
  start_page(page, 3, kNoPage, kNoPage);
  put_leaf_layout(page, build_layout(KEYLENGTH, 0, false), EXTSPACE);
  write_page(PAGE, page);
}

// ---------------------------------------------------------------- keys

void ZKobjCDXTag::ADJUSTVALUE(TzkVariant& AKEY, bool DOTRIM) {
  if (KEYTYPE == 'C') {
    const bool general = COLLATETYPE == ZKsetCDXCollateType::General && (OPTFLAGS & 0x80) == 0;
    // A binary value in a GENERAL tag is already in stored form (a key taken from the
    // tag itself): converting it again would scramble it.
    if (general && AKEY.TYPEOFVAR() == zkvtBinary) return;
    if (AKEY.TYPEOFVAR() != zkvtText) {
      std::string text = AKEY.GETSTRING();
      AKEY.PUTSTRING(text);
    }
    // GENERAL keys are stored without the weights of their trailing blanks; a search
    // key (not DOTRIM) keeps them as the pad that keys count as padded with, after its
    // marks, so that it compares as a blank where it goes on (a field's value finds the
    // key of its text, " " the blank key, "A " no "AB"). Only the empty text stays
    // text: the search for nothing (compare_key).
    const bool weighed = general && !AKEY.is_empty();
    const int32_t before = AKEY.SIZEOFVAR();
    if (DOTRIM || general) AKEY.TRIMR();
    if (weighed) {
      std::string key = general_key(AKEY.bytes());
      // A weight of 0x20 ("/", CHR(160)) at the end is what the pages pad their keys
      // with and drop again when they read them: kept, it would make an interior entry
      // read back below the key of its child that it stands for.
      while (!key.empty() && key.back() == ' ') key.pop_back();
      if (!DOTRIM) key.append(static_cast<size_t>(before - AKEY.SIZEOFVAR()), kGeneralPad);
      AKEY.PUTBINARY(key.data(), static_cast<int32_t>(key.size()));
    } else if (null_prefix_) {
      AKEY.PUTSTRING(std::string(1, static_cast<char>(kNotNull)) + std::string(AKEY.bytes()));
    }
    return;
  }
  // Numbers and dates: order-preserving bytes of the double. A binary value is already
  // such bytes.
  double value;
  switch (AKEY.TYPEOFVAR()) {
    case zkvtBinary:
      return;
    case zkvtDate:
      value = AKEY.GETDATE();
      break;
    case zkvtText:
      // A date tag searched by the text of a date ("20000229") takes its day number, as
      // the tag stores it; a number tag reads the text as the number.
      value = KEYTYPE == 'D' ? AKEY.GETDATE() : AKEY.GETFLOAT();
      break;
    case zkvtUnknown:
      value = 0;
      break;
    default:
      value = AKEY.GETFLOAT();
      break;
  }
  std::string key = integer_keys_ ? integer_key(value) : number_key(value);
  if (null_prefix_) key.insert(key.begin(), static_cast<char>(kNotNull));
  AKEY.PUTBINARY(key.data(), static_cast<int32_t>(key.size()));
}

void ZKobjCDXTag::check_key(const TzkVariant& KEY) {
  if (KEY.SIZEOFVAR() > KEYLENGTH)
    throw EMorvaneError(Morvane6Constants::ZKERRSORTLENGTH, static_cast<int32_t>(KEYLENGTH),
                        KEY.SIZEOFVAR());
}

int32_t ZKobjCDXTag::compare_key(const TzkVariant* KEY, const TzkVariant* ENTRY,
                                 int32_t IFPARTIAL) const {
  // The bytes of a number or a date (trailing zero bytes dropped) begin those of other
  // values: 2 those of 2.5, an even day those of the next one. Such keys match whole.
  if (KEYTYPE != 'C') return ZKobjIndexTag::compare_key(KEY, ENTRY, -1);
  if (ZKobjCDXTag::compares_as_text(*KEY) && ENTRY->TYPEOFVAR() == zkvtText)
    return Morvane6Index::compare_text(KEY->bytes(), ENTRY->bytes(), IFPARTIAL);
  const auto stored = [](const TzkVariant* v, bool may_be_text) {
    return v->TYPEOFVAR() == zkvtBinary || (may_be_text && v->TYPEOFVAR() == zkvtText);
  };
  // GENERAL keys by their one order. An empty text (a key that came empty) is the
  // blank key, as a search key too, but below every key where a beginning is looked
  // for: the open low end of a range, as compare_text has it.
  if (form() == key_form::general_text && stored(KEY, KEY->is_empty()) &&
      stored(ENTRY, ENTRY->is_empty())) {
    if (KEY->TYPEOFVAR() == zkvtText && IFPARTIAL >= 0) return ENTRY->is_empty() ? 0 : -1;
    return Morvane6CDX::compare_general(KEY->bytes(), ENTRY->bytes(), IFPARTIAL);
  }
  return ZKobjIndexTag::compare_key(KEY, ENTRY, IFPARTIAL);
}

bool ZKobjCDXTag::bisects_pages(bool INTERIOR) const { return INTERIOR && OWNER; }

bool ZKobjCDXTag::checked_order(const ZKobjIndexKeyData& A, const ZKobjIndexKeyData& B,
                                bool LEAF) const {
  const auto records_ordered = [&] {
    return LEAF ? std::pair(A.XTRA, A.TAG) <= std::pair(B.XTRA, B.TAG) : A.XTRA <= B.XTRA;
  };
  const key_form f = KEYTYPE != 'C' ? key_form::binary : form();
  if (f != key_form::machine_text) {
    if (A.TYPEOFVAR() != zkvtBinary || B.TYPEOFVAR() != zkvtBinary) return false;
  } else if (Morvane6Locale::PCOLLATETABLE || A.TYPEOFVAR() != zkvtText ||
             B.TYPEOFVAR() != zkvtText) {
    return false;
  }
  const int32_t r = search_order(f, A.bytes(), B.bytes());
  return r != 0 ? r < 0 : records_ordered();
}

bool ZKobjCDXTag::compares_as_text(const TzkVariant& KEY) const {
  return KEYTYPE == 'C' && KEY.TYPEOFVAR() == zkvtText && !Morvane6Locale::PCOLLATETABLE;
}

bool ZKobjCDXTag::bisects_key(const TzkVariant& KEY) const {
  if (KEY.is_empty()) return false;
  if (KEYTYPE != 'C' || form() == key_form::general_text) return KEY.TYPEOFVAR() == zkvtBinary;
  return !Morvane6Locale::PCOLLATETABLE &&
         (KEY.TYPEOFVAR() == zkvtText || KEY.TYPEOFVAR() == zkvtBinary);
}

bool ZKobjCDXTag::KEYADD(ZKobjIndexKeyData& KEY) {
  // Separators made during the insertion carry the record number.
  return add_key_with_xtra(KEY, KEY.TAG);
}

// ---------------------------------------------------------------- header

int32_t ZKobjCDXTag::GETTAGROOT() {
  uint8_t head[CDXHEADERSIZE];
  read_block(TAGBLOCK, head, CDXHEADERSIZE);
  return get_link(head, kRoot);
}

bool ZKobjCDXTag::TAGLOAD() {
  // 1.
  uint8_t head[CDXHEADERSIZE];
  if (!OWNER || !OWNER->PAGEREAD(TAGBLOCK, head, CDXHEADERSIZE)) return false;
  ROOTBLOCK = get_link(head, kRoot);
  // 2.
  if (ROOTBLOCK == 0 || !valid_page(ROOTBLOCK)) return false;
  const int32_t keylength = get_le16(head + kKeyLength);
  if (keylength > CDXMAXKEYLENGTH) return false;
  // 3.
  KEYLENGTH = static_cast<int16_t>(keylength);
  ENTRYLENGTH = static_cast<uint16_t>(KEYLENGTH + 8);
  MAXKEYS = static_cast<uint16_t>(max_interior_keys(KEYLENGTH));
  OPTFLAGS = head[kIndexOpts];
  CHGINDICATOR = static_cast<int32_t>(get_be32(head + kChgFlag));
  UNIQUEKEY = (OPTFLAGS & CDXOPTUNIQUE) != 0;
  CONDITIONAL = (OPTFLAGS & CDXOPTFOR) != 0;
  ASCENDKEY = get_le16(head + kAscDesc) == 0;
  INVERTREAD = !ASCENDKEY;
  // 4.
  std::string kind(reinterpret_cast<const char*>(head + kCol8Kind),
                   strnlen(reinterpret_cast<const char*>(head + kCol8Kind), 8));
  COLLATETYPE = Text::SameText(kind, "GENERAL")   ? ZKsetCDXCollateType::General
                : Text::SameText(kind, "MACHINE") ? ZKsetCDXCollateType::Machine
                                                  : ZKsetCDXCollateType::NoCollate;
  // 5.
  const char* pool = reinterpret_cast<const char*>(head + kKeyPool);
  const size_t key_len = strnlen(pool, CDXHEADERSIZE - kKeyPool);
  if (OPTFLAGS < 0x80 && key_len == 0) return false;
  // 6.
  KEYEXPR.assign(pool, key_len);
  FOREXPR.clear();
  if (CONDITIONAL && key_len + 1 < static_cast<size_t>(CDXHEADERSIZE - kKeyPool)) {
    const char* cond = pool + key_len + 1;
    FOREXPR.assign(cond, strnlen(cond, CDXHEADERSIZE - kKeyPool - key_len - 1));
  }
  // A tag of the compound file whose expressions this engine cannot compile is set
  // aside; the file's other tags stay usable.
  compile_or_set_aside();
  // So is one collated by another table (another language's order): its keys are that
  // table's weights, which no key this engine makes would meet, and read as plain text
  // they would be sought and kept in the wrong order.
  if (!kind.empty() && COLLATETYPE == ZKsetCDXCollateType::NoCollate) set_aside_for_collation(kind);
  // 7.
  ZKobjIndexKeyData probe(Morvane6Index::KEYWORKSIZE);
  bool chg = false;
  if (SOLVEEXPRESSION(probe, chg)) {
    switch (probe.TYPEOFVAR()) {
      case zkvtText:
      case zkvtBoolean:
        KEYTYPE = 'C';
        break;
      case zkvtFloat:
        KEYTYPE = 'N';
        break;
      case zkvtDate:
        KEYTYPE = 'D';
        break;
      default:
        break;
    }
  }
  read_foreign_form(head[kIndexOpts]);
  // 8.
  TAGCHANGED = false;
  return true;
}

void ZKobjCDXTag::read_foreign_form(uint8_t INDEXOPTS) {
  kept_options_ = INDEXOPTS & kForeignOptions;
  null_prefix_ = (INDEXOPTS & kNullableOption) != 0;
  integer_keys_ = unknown_form_ = false;
  const int32_t length = KEYLENGTH - (null_prefix_ ? 1 : 0);
  if (KEYTYPE == 'C') {
    // A GENERAL key is made of weights: where a NULL mark would go in it is not known.
    unknown_form_ = null_prefix_ && form() == key_form::general_text;
  } else if (KEYTYPE == 'N' && length == 4) {
    integer_keys_ = true;
  } else {
    // Numbers and dates are the 8 bytes of a double; any other length is a form this
    // engine cannot make, whose keys it would place wrong.
    unknown_form_ = length != 8;
  }
}

void ZKobjCDXTag::take_form_of(const ZKobjCDXTag& OTHER) {
  kept_options_ = OTHER.kept_options_;
  integer_keys_ = OTHER.integer_keys_;
  // A GENERAL key has no place for the NULL byte.
  null_prefix_ = OTHER.null_prefix_ && OTHER.form() != key_form::general_text;
  if (!null_prefix_) kept_options_ &= static_cast<uint8_t>(~kNullableOption);
}

void ZKobjCDXTag::raise_unknown_form() const {
  const std::string name = OWNER ? OWNER->disk_name() : std::string();
  throw EMorvaneError(unknown_key_form_message, name + "->" + TAGNAME);
}

bool ZKobjCDXTag::TAGSTORE() {
  if (!TAGCHANGED) return true;
  // 1.
  if (UNIQUEKEY) OPTFLAGS |= CDXOPTUNIQUE;
  if (CONDITIONAL) OPTFLAGS |= CDXOPTFOR;
  // 2.
  uint8_t head[CDXHEADERSIZE] = {};
  put_link(head, kRoot, ROOTBLOCK);
  put_link(head, kFreePtr, 0);
  put_be32(head + kChgFlag, static_cast<uint32_t>(CHGINDICATOR));
  put_le16(head + kKeyLength, static_cast<uint16_t>(KEYLENGTH));
  head[kIndexOpts] = OPTFLAGS | kept_options_;
  head[kIndexSig] = CDXSIGDEFAULT;
  put_le16(head + kAscDesc, ASCENDKEY ? 0 : 1);
  if ((OPTFLAGS & 0x80) == 0 && COLLATETYPE == ZKsetCDXCollateType::General) {
    std::memcpy(head + kCol8Kind, "GENERAL", 8);
    head[kIndexSig] = CDXSIGGENERAL;
  }
  // 3.
  if (!KEYEXPR.empty()) {
    put_le16(head + kReserve4, static_cast<uint16_t>(KEYEXPR.size() + 1));
    put_le16(head + kKeyExpLen, static_cast<uint16_t>(KEYEXPR.size() + 1));
    std::memcpy(head + kKeyPool, KEYEXPR.data(), KEYEXPR.size());
  } else {
    put_le16(head + kKeyExpLen, 1);
  }
  // 4.
  if (!FOREXPR.empty() && CONDITIONAL) {
    put_le16(head + kForExpLen, static_cast<uint16_t>(FOREXPR.size() + 1));
    std::memcpy(head + kKeyPool + KEYEXPR.size() + 1, FOREXPR.data(), FOREXPR.size());
  } else {
    put_le16(head + kForExpLen, 1);
  }
  // 5.
  if (!OWNER || !OWNER->PAGEWRITE(TAGBLOCK, head, CDXHEADERSIZE)) raise_corrupted();
  TAGCHANGED = false;
  return true;
}

// ---------------------------------------------------------------- pages

void ZKobjCDXTag::check_links(const uint8_t* page) {
  for (int32_t at : {kLeftPtr, kRightPtr}) {
    const int32_t link = get_link(page, at);
    if (link != kNoPage && !valid_page(link)) raise_corrupted();
  }
}

bool ZKobjCDXTag::PAGELOAD(int32_t PN, ZKobjIndexKey* PIK) {
  if (!valid_page(PN)) raise_corrupted();
  // The memory index's pages are decoded where they lie (nothing writes them meanwhile).
  uint8_t copy[CDXBLOKSIZE];
  const uint8_t* page = memory_file_ ? memory_file_->page_view(PN, CDXBLOKSIZE) : nullptr;
  if (!page) {
    read_page(PN, copy);
    page = copy;
  } else {
    for (int32_t at = 0; at < CDXBLOKSIZE; at += 64) __builtin_prefetch(page + at);
  }
  // Bits 0 and 1 tell root and leaf; other programs set more (7 for a root leaf), which
  // say nothing about the page's layout: they are kept for the page's next store.
  const uint16_t node_atr = get_le16(page + kNodeAtr);
  if (unknown_form_) raise_unknown_form();
  PIK->kept_attributes = static_cast<uint16_t>(node_atr & ~3u);
  check_links(page);
  PIK->ISROOT = (node_atr & 1) != 0;
  PIK->PAGETYPE = (node_atr & 2) != 0 ? ZKsetPageType::Leaf : ZKsetPageType::Node;
  PIK->LEFT = get_link(page, kLeftPtr);
  PIK->RIGHT = get_link(page, kRightPtr);
  // Other programs walk a level by these links: one that ends where the parent leads
  // on to further pages would end their walk early while seeks still find the keys.
  if (const ZKobjIndexKey* up = PIK->OWNER; up && !TAGUPDATING) {
    const int32_t at = up->CURKEY;
    if (at >= 0 && at < up->Count() && up->Items(at)->TAG == PN &&
        ((at + 1 < up->Count() && PIK->RIGHT == kNoPage) || (at > 0 && PIK->LEFT == kNoPage)))
      raise_corrupted();
  }
  if ((node_atr & 2) != 0)
    EXTNODEBUILD(page, PIK);
  else
    INTNODEBUILD(page, PIK);
  return true;
}

void ZKobjCDXTag::EXTNODEBUILD(const uint8_t* DATABUF, ZKobjIndexKey* PIK) {
  // 1.
  const leaf_layout l = get_leaf_layout(DATABUF);
  PIK->SPACE = get_le16(DATABUF + 12);
  PIK->RNMASK = l.RNMASK;
  PIK->DCMASK = l.DCMASK;
  PIK->TCMASK = l.TCMASK;
  PIK->RNBITS = l.RNBITS;
  PIK->DCBITS = l.DCBITS;
  PIK->TCBITS = l.TCBITS;
  PIK->REQBYTE = l.REQBYTE;
  // Leaves are checked for the order of a search by halving while they are decoded (an
  // empty one is in order).
  const bool halves = halves_leaves();
  PIK->in_search_order = halves;
  const int32_t count = get_le16(DATABUF + kEntryCt);
  if (count == 0) return;
  // 2.-5.
  if (count <= EXTSPACE) PIK->reserve(count);
  const key_form f = form();
  bool in_order = false;
  if (!decode_leaf_entries(DATABUF, KEYLENGTH, f, PIK, halves ? &in_order : nullptr))
    raise_corrupted();
  PIK->in_search_order = halves && in_order;
}

bool ZKobjCDXTag::halves_leaves() const {
  return OWNER && (form() != key_form::machine_text || !Morvane6Locale::PCOLLATETABLE);
}

void ZKobjCDXTag::INTNODEBUILD(const uint8_t* DATABUF, ZKobjIndexKey* PIK) {
  const bool text = form() == key_form::machine_text;
  bool links_ok = true;
  const bool ok = decode_interior(DATABUF, KEYLENGTH, form(),
                                  [&](std::string_view key, uint32_t rec, uint32_t child) {
                                    if (!valid_page(static_cast<int32_t>(child))) links_ok = false;
                                    ZKobjIndexKeyData* e = PIK->append_entry();
                                    e->PUTBINARY(key.data(), static_cast<int32_t>(key.size()));
                                    if (text) e->SETTYPEOFVAR(zkvtText);
                                    e->TAG = static_cast<int32_t>(child);
                                    e->XTRA = static_cast<int32_t>(rec);
                                  });
  if (!ok || !links_ok) raise_corrupted();
}

bool ZKobjCDXTag::PAGESTORE(ZKobjIndexKey* PIK) {
  uint8_t page[CDXBLOKSIZE];
  const bool leaf = !PIK->is_interior();
  const uint16_t node_atr =
      static_cast<uint16_t>((leaf ? 2 : 0) + (PIK->OWNER ? 0 : 1)) | PIK->kept_attributes;
  start_page(page, node_atr, PIK->LEFT, PIK->RIGHT);
  if (leaf)
    EXTNODEWRITE(page, PIK);
  else
    INTNODEWRITE(page, PIK);
  return true;
}

// Hands the first part of a page being stored to a new page at the left: the separator
// goes to the parent (which may become a new root, moving PIK), the new page is linked
// between PIK and its old left neighbour, and DATABUF restarts for the rest.
template <typename EncodePart>
static void split_off(ZKobjCDXTag& tag, uint8_t* DATABUF, ZKobjIndexKey* PIK,
                      const ZKobjIndexKeyData* last, uint16_t node_atr, EncodePart encode_part) {
  const int32_t old_left = get_link(DATABUF, kLeftPtr);
  const int32_t old_right = get_link(DATABUF, kRightPtr);
  // The left neighbour is read before anything changes: a page whose right link does
  // not lead back here is no neighbour of this one, and writing the new link into it
  // would damage another page.
  uint8_t left[CDXBLOKSIZE];
  const bool has_left = old_left > 0 && tag.valid_page(old_left);
  if (has_left) {
    tag.read_block(old_left, left, CDXBLOKSIZE);
    if (get_link(left, kRightPtr) != PIK->PAGE) tag.raise_corrupted();
  }
  const int32_t q = tag.OWNER->GETAVAILPAGE();
  // A leaf entry's TAG is its record.
  Morvane6Index::announce_part(PIK, last, node_atr == 2 ? last->TAG : last->XTRA, q);
  uint8_t part[CDXBLOKSIZE];
  start_page(part, node_atr, old_left, PIK->PAGE);
  encode_part(part);
  tag.OWNER->PAGEWRITE(q, part, CDXBLOKSIZE);
  if (has_left) {
    put_link(left, kRightPtr, q);
    tag.OWNER->PAGEWRITE(old_left, left, CDXBLOKSIZE);
  }
  start_page(DATABUF, node_atr | PIK->kept_attributes, q, old_right);
}

void ZKobjCDXTag::EXTNODEWRITE(uint8_t* DATABUF, ZKobjIndexKey* PIK) {
  const key_form f = form();
  // 1. The page writer's layout, wide enough for every record on the page.
  uint32_t bound = record_bound();
  std::vector<leaf_entry> entries;
  entries.reserve(static_cast<size_t>(PIK->Count()));
  for (ZKobjIndexKeyData* e : *PIK) {
    check_key(*e);
    entries.push_back({e->bytes(), static_cast<uint32_t>(e->TAG)});
    bound = std::max(bound, static_cast<uint32_t>(e->TAG));
  }
  const leaf_layout l = writer_layout(KEYLENGTH, bound);
  PIK->REQBYTE = l.REQBYTE;
  PIK->RNBITS = l.RNBITS;
  PIK->RNMASK = l.RNMASK;
  PIK->DCBITS = l.DCBITS;
  PIK->TCBITS = l.TCBITS;
  PIK->DCMASK = l.DCMASK;
  PIK->TCMASK = l.TCMASK;
  // 2.-3. Split off the first part while the rest does not fit; a part takes the keys
  // whose running sum stays below 250, so each split leaves about half a page, and the
  // loop repeats until the remainder fits (long keys may need several splits).
  auto cost = [&](size_t i, bool first) {
    const int32_t dup = first ? 0 : leaf_dup(entries[i].key, entries[i - 1].key, f);
    return static_cast<int32_t>(entries[i].key.size()) - dup + l.REQBYTE;
  };
  size_t start = 0;
  while (leaf_bytes(entries.data() + start, entries.size() - start, KEYLENGTH, f, l.REQBYTE) >=
         EXTSPACE) {
    size_t n = 0;
    for (int32_t sum = 0; start + n < entries.size(); ++n) {
      const int32_t c = cost(start + n, n == 0);
      if (sum + c >= 250) break;
      sum += c;
    }
    n = std::max<size_t>(n, 1);
    split_off(
        *this, DATABUF, PIK, PIK->Items(static_cast<int32_t>(start + n - 1)), 2,
        [&](uint8_t* part) { encode_leaf(part, l, entries.data() + start, n, KEYLENGTH, f); });
    PIK->PAGETYPE = ZKsetPageType::Leaf;
    start += n;
  }
  // 4.-5.
  encode_leaf(DATABUF, l, entries.data() + start, entries.size() - start, KEYLENGTH, f);
  PIK->SPACE = get_le16(DATABUF + 12);
  write_page(PIK->PAGE, DATABUF);
}

void ZKobjCDXTag::INTNODEWRITE(uint8_t* DATABUF, ZKobjIndexKey* PIK) {
  const key_form f = form();
  std::vector<interior_entry> entries;
  entries.reserve(static_cast<size_t>(PIK->Count()));
  for (ZKobjIndexKeyData* e : *PIK) {
    check_key(*e);
    entries.push_back({e->bytes(), static_cast<uint32_t>(e->XTRA), static_cast<uint32_t>(e->TAG)});
  }
  const size_t most = static_cast<size_t>(std::max(MAXKEYS, uint16_t{1}));
  size_t start = 0;
  // 1.-2. The first count - count div 2 entries go to a new page at the left, again
  // while more than MAXKEYS remain.
  while (entries.size() - start > most) {
    const size_t count = entries.size() - start;
    const size_t n = count - count / 2;
    split_off(
        *this, DATABUF, PIK, PIK->Items(static_cast<int32_t>(start + n - 1)), 0,
        [&](uint8_t* part) { encode_interior(part, entries.data() + start, n, KEYLENGTH, f); });
    PIK->PAGETYPE = ZKsetPageType::Node;
    start += n;
  }
  // 3.-4.
  encode_interior(DATABUF, entries.data() + start, entries.size() - start, KEYLENGTH, f);
  write_page(PIK->PAGE, DATABUF);
}

// ---------------------------------------------------------------- definition and build

bool ZKobjCDXTag::INDEXTAGNEW(std::string_view ITN, std::string_view KEYEXP,
                              std::string_view FOREXP, bool ASCND, bool UNIQ) {
  // The expressions must fit the header's key pool with their zero bytes.
  Morvane6Index::require_text_fits("key and FOR expressions",
                                   std::string(KEYEXP) + std::string(FOREXP),
                                   CDXHEADERSIZE - kKeyPool - 2);
  // 1.
  const bool generic = ZKobjIndexTag::INDEXTAGNEW(ITN, KEYEXP, FOREXP, ASCND, UNIQ);
  INVERTREAD = !ASCENDKEY;
  // 2.
  if (!KEYEXPR.empty()) {
    ZKobjIndexKeyData probe(Morvane6Index::KEYWORKSIZE);
    bool chg = false;
    if (!SOLVEEXPRESSION(probe, chg)) return generic;
    switch (probe.TYPEOFVAR()) {
      case zkvtFloat:
        KEYTYPE = 'N';
        KEYLENGTH = 8;
        break;
      case zkvtDate:
        KEYTYPE = 'D';
        KEYLENGTH = 8;
        break;
      default: {
        KEYTYPE = 'C';
        int32_t length = probe.TYPEOFVAR() == zkvtText || probe.TYPEOFVAR() == zkvtBinary
                             ? probe.SIZEOFVAR()
                             : static_cast<int32_t>(probe.GETSTRING().size());
        // A memory index is named as its handler names it.
        Morvane6Index::require_text_key_length(
            OWNER->DISKFILE ? OWNER->disk_name() + "->" + TAGNAME : TAGNAME + "(Memory)", KEYEXPR,
            length);
        if (COLLATETYPE == ZKsetCDXCollateType::General && (OPTFLAGS & 0x80) == 0) length *= 2;
        if (length > CDXMAXKEYLENGTH)
          throw EMorvaneError(Morvane6Constants::ZKERRSORTLENGTH, CDXMAXKEYLENGTH, length);
        KEYLENGTH = static_cast<int16_t>(length);
        break;
      }
    }
  } else {
    KEYTYPE = 'C';
    KEYLENGTH = 10;
  }
  // A tag rebuilt in another program's key form (take_form_of) keeps its lengths.
  if (integer_keys_ && KEYTYPE == 'N') KEYLENGTH = 4;
  integer_keys_ = integer_keys_ && KEYTYPE == 'N';
  if (null_prefix_) {
    if (KEYLENGTH + 1 > CDXMAXKEYLENGTH)
      throw EMorvaneError(Morvane6Constants::ZKERRSORTLENGTH, CDXMAXKEYLENGTH, KEYLENGTH + 1);
    KEYLENGTH = static_cast<int16_t>(KEYLENGTH + 1);
  }
  // 3.
  ENTRYLENGTH = static_cast<uint16_t>(KEYLENGTH + 8);
  MAXKEYS = static_cast<uint16_t>(max_interior_keys(KEYLENGTH));
  // 4.
  uint8_t zero[CDXHEADERSIZE] = {};
  if (!OWNER->PAGEWRITE(TAGBLOCK, zero, CDXHEADERSIZE)) raise_corrupted();
  DOINDEX();
  return true;
}

void ZKobjCDXTag::DOINDEX() {
  using namespace Morvane6Globals;
  // 1. The compound tag starts empty.
  if ((OPTFLAGS & 0x80) == 0) {
    // 2.
    ZKobjSortCDX sorter(this, UNIQUEKEY, true, Morvane6Locale::PCOLLATETABLE);
    ZKO_dBaseFld* t = table();
    auto add = [&](TzkVariant& key, int32_t recno) { sorter.ADDKEY(key, recno); };
    if (t && OWNER->DISKFILE) {
      // 3.-5. Every record by number, deleted ones too, no table filter.
      const bool filtered = CONDITIONAL && !FOREXPR.empty();
      ZKobjIndexKeyData key(Morvane6Index::KEYWORKSIZE);
      bool chg = false;
      build_status(STATUSSTART, STATUSINDEXTO, t->NUMRECS);
      for (int32_t n = 1; n <= t->NUMRECS; ++n) {
        t->RECNUMBER = n;
        const int64_t at =
            static_cast<int64_t>(t->HEADLEN) + static_cast<int64_t>(n - 1) * t->RECLEN;
        if (t->ZKREAD(at, t->CURRECORD, static_cast<uint32_t>(t->RECLEN)) < t->RECLEN)
          throw EMorvaneError(Morvane6Constants::ZKERRREADFAILED, t->FILENAME());
        if (t->ZKVISENCRYPTED)
          Morvane6DBF::DBENCRYPTION(t->ZKVPASSWORDIN, t->CURRECORD, t->CURRECORD, 0, t->RECLEN);
        if (!filtered || SOLVEFILTER()) {
          key.SETSIZEOFVAR(0);
          SOLVEEXPRESSION(key, chg);
          ADJUSTVALUE(key, KEYTYPE == 'C');
          add(key, n);
        }
        build_status(STATUSINDEXTO, n, 0);
      }
      build_status(STATUSSTOP, 0, 0);
    } else if (t) {
      // Without a disk file (the memory index) the table's own reading order.
      build_collect(true, add);
    }
    // 6.
    build_status(STATUSSTART, STATUSINDEXWR, sorter.KEYTOT);
    // 7.
    if (sorter.COUNT() > 0) {
      sorter.OUTPUTWORD();
      sorter.finish();
    } else {
      ROOTBLOCK = OWNER->GETAVAILPAGE();
      write_empty_root(ROOTBLOCK);
    }
  } else {
    // 8.
    ROOTBLOCK = OWNER->GETAVAILPAGE();
    write_empty_root(ROOTBLOCK);
  }
  // 9.
  build_finish();
}

// ---------------------------------------------------------------- the build sorter

// One level of the build: the page being filled. A full page is kept until the next
// entry arrives for its level, so that it learns whether it has a right neighbour.
struct ZKobjSortCDX::level {
  bool leaf = true;
  int32_t self = 0;   // where the page goes
  int32_t left = -1;  // the page written before it on the level
  bool full = false;  // finished; its separator is filed above
  int32_t count = 0;
  int32_t freespace = EXTSPACE;
  std::string arena;                                 // leaf keys, one after another
  std::vector<std::pair<uint32_t, uint32_t>> spans;  // offset and length in arena
  std::vector<uint32_t> records;                     // leaf records or interior links
  std::vector<uint32_t> children;                    // interior children
};

ZKobjSortCDX::ZKobjSortCDX(ZKobjCDXTag* ATAG, bool UNIQ, bool, const uint8_t* WORKDIR)
    : TzkSort(ATAG->KEYLENGTH, UNIQ, true, WORKDIR), CURTAG(ATAG) {
  CURFILE = ATAG->table();
  KEYTOT = CURFILE ? CURFILE->NUMRECS : 0;
  form_ = ATAG->form();
  if (form_ == key_form::general_text) set_pad(Morvane6CDX::kGeneralPad);
  layout_ = build_layout(ATAG->KEYLENGTH, static_cast<uint32_t>(std::max(KEYTOT, 0)), true);
  // The spill file, if one is needed, goes beside the table.
  if (CURFILE) {
    std::string dir = Morvane6Tools::extract_file_path(CURFILE->FILENAME());
    if (!dir.empty()) set_spill_directory(dir);
  }
}

ZKobjSortCDX::~ZKobjSortCDX() = default;

ZKobjSortCDX::level& ZKobjSortCDX::open_level(int32_t lvl) {
  if (lvl >= Morvane6Index::MAXPATHDEPTH) CURTAG->raise_corrupted();
  while (static_cast<int32_t>(NODELIST.size()) <= lvl) {
    auto lv = std::make_unique<level>();
    lv->leaf = NODELIST.empty();
    lv->self = CURTAG->OWNER->GETAVAILPAGE();
    NODELIST.push_back(std::move(lv));
  }
  return *NODELIST[static_cast<size_t>(lvl)];
}

void ZKobjSortCDX::write_level(level& lv, int32_t right, bool root) {
  uint8_t page[CDXBLOKSIZE];
  const uint16_t node_atr = static_cast<uint16_t>((lv.leaf ? 2 : 0) + (root ? 1 : 0));
  start_page(page, node_atr, lv.left, right);
  const auto key_of = [&](size_t k) {
    return std::string_view(lv.arena).substr(lv.spans[k].first, lv.spans[k].second);
  };
  if (lv.leaf) {
    std::vector<leaf_entry> entries(lv.spans.size());
    for (size_t k = 0; k < entries.size(); ++k) entries[k] = {key_of(k), lv.records[k]};
    encode_leaf(page, layout_, entries.data(), entries.size(), CURTAG->KEYLENGTH, form_);
  } else {
    std::vector<interior_entry> entries(lv.spans.size());
    for (size_t k = 0; k < entries.size(); ++k)
      entries[k] = {key_of(k), lv.records[k], lv.children[k]};
    encode_interior(page, entries.data(), entries.size(), CURTAG->KEYLENGTH, form_);
  }
  if (!CURTAG->OWNER->PAGEWRITE(lv.self, page, CDXBLOKSIZE)) CURTAG->raise_corrupted();
}

void ZKobjSortCDX::OUTPUTWORD() {
  int32_t recno = 0;
  while (GETNEXTKEY(KEYWORK, recno)) {
    if (KEYWORK.TYPEOFVAR() == zkvtBinary) {
      int32_t n = KEYWORK.SIZEOFVAR();
      while (n > 0 && KEYWORK.MEMORY()[n - 1] == 0) --n;
      KEYWORK.SETSIZEOFVAR(n);
    }
    ++KEYCNT;
    CURTAG->build_status(Morvane6Globals::STATUSINDEXWR, KEYCNT, 0);
    ADDTONODE(0, recno, recno, KEYWORK);
    LASTTAG = recno;
    std::swap(KEYWORK, LASTKEY);
  }
}

void ZKobjSortCDX::ADDTONODE(int32_t LVL, int32_t TAG, int32_t LINK, const TzkVariant& VALUE) {
  level& lv = open_level(LVL);
  // A finished page learns here that it has a right neighbour.
  if (lv.full) {
    const int32_t next = CURTAG->OWNER->GETAVAILPAGE();
    write_level(lv, next, false);
    lv.left = lv.self;
    lv.self = next;
    lv.full = false;
    lv.count = 0;
    lv.freespace = EXTSPACE;
    lv.arena.clear();
    lv.spans.clear();
    lv.records.clear();
    lv.children.clear();
  }
  const std::string_view key = VALUE.bytes();
  if (static_cast<int32_t>(key.size()) > CURTAG->KEYLENGTH) CURTAG->check_key(VALUE);
  bool full;
  if (lv.leaf) {
    const int32_t dup = lv.count == 0 ? 0
                                      : leaf_dup(key,
                                                 std::string_view(lv.arena).substr(
                                                     lv.spans.back().first, lv.spans.back().second),
                                                 form_);
    lv.freespace -= static_cast<int32_t>(key.size()) - dup + layout_.REQBYTE;
    lv.records.push_back(static_cast<uint32_t>(TAG));
    full = lv.freespace < layout_.REQBYTE + CURTAG->ENTRYLENGTH;
  } else {
    lv.records.push_back(static_cast<uint32_t>(LINK));
    lv.children.push_back(static_cast<uint32_t>(TAG));
    full = lv.count + 1 >= std::max<int32_t>(CURTAG->MAXKEYS, 1);
  }
  lv.spans.emplace_back(static_cast<uint32_t>(lv.arena.size()), static_cast<uint32_t>(key.size()));
  lv.arena.append(key);
  ++lv.count;
  if (full) {
    lv.full = true;
    ADDTONODE(LVL + 1, lv.self, LINK, VALUE);
  }
}

void ZKobjSortCDX::finish() {
  CLOSING = true;
  // Bottom-up: filing a level's last page may add to (or create) the level above.
  for (size_t lvl = 0; lvl < NODELIST.size(); ++lvl) {
    level& lv = *NODELIST[lvl];
    if (lv.count == 0) continue;
    if (!lv.full && lvl + 1 < NODELIST.size())
      ADDTONODE(static_cast<int32_t>(lvl + 1), lv.self, LASTTAG, LASTKEY);
    const bool root = lvl + 1 == NODELIST.size();
    write_level(lv, -1, root);
    if (root) CURTAG->ROOTBLOCK = lv.self;
  }
  NODELIST.clear();
}
