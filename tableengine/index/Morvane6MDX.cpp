#include "tableengine/index/Morvane6MDX.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "classlib/DateTime.h"
#include "classlib/ScopeGuard.h"
#include "classlib/StdErr.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6Globals.h"
#include "tableengine/Morvane6Locale.h"
#include "tableengine/Morvane6Tools.h"
#include "tableengine/index/Morvane6Index_pages.h"

using Morvane6MDX::kPageHeadSize;
using Morvane6MDX::MDXBLOKSIZE;
using Morvane6Tools::get_le16;
using Morvane6Tools::get_le32;
using Morvane6Tools::put_le16;
using Morvane6Tools::put_le32;

// ---------------------------------------------------------------- BCD numbers

namespace Morvane6MDX {

bool FLT2BCD(double ANUM, uint8_t* WRKBCD) {
  std::memset(WRKBCD, 0, MDXBCDSIZE);
  // 16 significant digits, at most 15 of them after the point: below 1 the fixed form
  // rounds at the 15th decimal, from 1 on the scientific form at the 16th digit.
  char text[400];
  const double magnitude = std::fabs(ANUM);
  std::to_chars_result r =
      magnitude < 1.0
          ? std::to_chars(text, text + sizeof text, magnitude, std::chars_format::fixed, 15)
          : std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific, 15);
  std::string_view form(text, static_cast<size_t>(r.ptr - text));
  std::string digits;
  int32_t exponent = 0;  // of the form 0.d1d2...
  int32_t before_point = 0;
  bool point = false;
  size_t k = 0;
  for (; k < form.size() && form[k] != 'e'; ++k) {
    if (form[k] == '.') {
      point = true;
      continue;
    }
    digits += form[k];
    if (!point) ++before_point;
  }
  exponent = before_point;
  if (k < form.size()) {
    int32_t e10 = 0;
    std::from_chars(form.data() + k + 1 + (form[k + 1] == '+' ? 1 : 0), form.data() + form.size(),
                    e10);
    exponent += e10;
  }
  size_t lead = 0;
  while (lead < digits.size() && digits[lead] == '0') ++lead;
  digits.erase(0, lead);
  exponent -= static_cast<int32_t>(lead);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (digits.empty()) {
    // Zero, and every value that rounds to it, is unsigned.
    WRKBCD[0] = 52;
    WRKBCD[1] = 1;
    return true;
  }
  if (digits.size() > 16) digits.resize(16);
  if (exponent > 15) {
    exponent = 15;
    digits.assign(15, '9');
  }
  WRKBCD[0] = static_cast<uint8_t>(exponent + 52);
  int32_t q = 0;
  for (size_t i = 0; i < digits.size(); i += 2) {
    const uint8_t hi = static_cast<uint8_t>(digits[i] - '0');
    const uint8_t lo = i + 1 < digits.size() ? static_cast<uint8_t>(digits[i + 1] - '0') : 0;
    WRKBCD[2 + i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    q += 2;
  }
  WRKBCD[1] = static_cast<uint8_t>(q * 4 + 1);
  if (ANUM < 0) WRKBCD[1] |= 0x80;
  return true;
}

double BCD2FLT(const uint8_t* WRKBCD) {
  const int32_t n = std::min((WRKBCD[1] & 0x7F) >> 3, 8);
  long double v = 0;
  for (int32_t i = 0; i < n; ++i) {
    v = v * 10 + (WRKBCD[2 + i] >> 4);
    v = v * 10 + (WRKBCD[2 + i] & 0x0F);
  }
  // Scaled one power of ten at a time, as every key is, so equal numbers meet.
  for (int32_t s = WRKBCD[0] - 52 - 2 * n; s > 0; --s) v *= 10;
  for (int32_t s = WRKBCD[0] - 52 - 2 * n; s < 0; ++s) v /= 10;
  if (WRKBCD[1] & 0x80) v = -v;
  return static_cast<double>(v);
}

}  // namespace Morvane6MDX

// ---------------------------------------------------------------- helpers

namespace {

// Header offsets.
constexpr int32_t kBuildDate = 1;
constexpr int32_t kDbfName = 4;
constexpr int32_t kDbfNameField = 9;
constexpr int32_t kChunks = 20;
constexpr int32_t kPageBytes = 22;
constexpr int32_t kProduction = 24;
constexpr int32_t kTagsAvail = 25;
constexpr int32_t kSlotSize = 26;
constexpr int32_t kTagsUsed = 28;
constexpr int32_t kNextBlock = 32;
constexpr int32_t kFreeList = 36;
constexpr int32_t kFreeBlocks = 40;
constexpr int32_t kCreateDate = 44;
constexpr int32_t kFixedHead = 512;
// Slot offsets.
constexpr int32_t kSlotHeader = 0;
constexpr int32_t kSlotName = 4;
constexpr int32_t kSlotNext = 17;
constexpr int32_t kSlotSig = 19;
constexpr int32_t kSlotType = 20;
// Tag header offsets.
constexpr int32_t kRoot = 0;
constexpr int32_t kTypeFlags = 8;
constexpr int32_t kTypeKey = 9;
constexpr int32_t kKeyLength = 12;
constexpr int32_t kKeysMax = 14;
constexpr int32_t kEntryLength = 18;
constexpr int32_t kUniqueFlag = 23;
constexpr int32_t kForExists = 245;
constexpr int32_t kKeyExists = 246;
constexpr int32_t kFirstBlock = 248;
constexpr int32_t kFinalBlock = 252;
constexpr uint8_t kFlagBase = 0x10;
constexpr uint8_t kFlagUnique = 0x40;
constexpr uint8_t kFlagDescending = 0x08;

void put_date(uint8_t* at) {
  int year = 0, month = 0, day = 0;
  DateTime::DecodeDate(DateTime::Date(), year, month, day);
  at[0] = static_cast<uint8_t>(year % 100);
  at[1] = static_cast<uint8_t>(month);
  at[2] = static_cast<uint8_t>(day);
}

void put_base_name(uint8_t* head, std::string_view file_name) {
  std::memset(head + kDbfName, 0, kDbfNameField);
  std::string base = Text::UpperCase(Morvane6Tools::EXTRACTFILENAMEONLY(file_name));
  if (base.size() > 8) base.resize(8);
  std::memcpy(head + kDbfName, base.data(), base.size());
}

// A zero-ended text of at most FIELD bytes; false without its end.
bool get_text(const uint8_t* at, int32_t field, std::string& out) {
  const char* p = reinterpret_cast<const char*>(at);
  const void* end = std::memchr(p, 0, static_cast<size_t>(field));
  if (!end) return false;
  out.assign(p, static_cast<size_t>(static_cast<const char*>(end) - p));
  return true;
}

}  // namespace

// ---------------------------------------------------------------- ZKobjMDXTag

ZKobjMDXTag::ZKobjMDXTag(ZKobjMDXFile* PIF, std::string_view ITN, int32_t TAGHDR)
    : ZKobjIndexTag(PIF, ITN, TAGHDR) {
  TAGSIG = "mdx";
  DEFAULTLEN = 10;
  PAGSIZE = PIF->MDXPAGESIZE;
  attach_header(TAGHDR);
}

ZKobjMDXTag::~ZKobjMDXTag() = default;

ZKobjMDXFile* ZKobjMDXTag::file() const { return static_cast<ZKobjMDXFile*>(OWNER); }

void ZKobjMDXTag::ADJUSTVALUE(TzkVariant& AKEY, bool DOTRIM) {
  switch (KEYTYPE) {
    case 'C':
      Morvane6Index::adjust_text_key(AKEY, DOTRIM);
      break;
    case 'D':
      Morvane6Index::adjust_date_key(AKEY);
      break;
    case 'N': {
      uint8_t bcd[Morvane6MDX::MDXBCDSIZE];
      Morvane6MDX::FLT2BCD(AKEY.is_empty() ? 0.0 : AKEY.GETFLOAT(), bcd);
      AKEY.PUTFLOAT(Morvane6MDX::BCD2FLT(bcd));
      break;
    }
    default:
      break;
  }
}

bool ZKobjMDXTag::INDEXTAGNEW(std::string_view ITN, std::string_view KEYEXP,
                              std::string_view FOREXP, bool ASCND, bool UNIQ) {
  Morvane6Index::require_text_fits("index key", KEYEXP, Morvane6MDX::kMaxExpression);
  Morvane6Index::require_text_fits("FOR condition", FOREXP, Morvane6MDX::kMaxExpression);
  bool result = ZKobjIndexTag::INDEXTAGNEW(ITN, KEYEXP, FOREXP, ASCND, UNIQ);
  INVERTCMPR = !ASCENDKEY;
  ZKobjIndexKeyData key(Morvane6Index::KEYWORKSIZE);
  bool chg = false;
  if (!SOLVEEXPRESSION(key, chg)) return result;
  const char type = Morvane6Index::key_type_of(key, 'C');
  int32_t length = 8;
  if (type == 'N') length = Morvane6MDX::MDXBCDSIZE;
  if (type == 'C') {
    length = key.TYPEOFVAR() == zkvtBoolean ? 1 : key.SIZEOFVAR();
    Morvane6Index::require_text_key_length(OWNER->disk_name() + "->" + TAGNAME, KEYEXPR, length);
    // The sorter takes keys of up to 240 bytes, one more than the key length; a tag
    // whose key it cannot sort could never be rebuilt.
    if (length + 1 > Morvane6Sort::MAXSORTKEYLENGTH)
      throw EMorvaneError(Morvane6Constants::ZKERRSORTLENGTH, Morvane6Sort::MAXSORTKEYLENGTH,
                          length + 1);
  }
  KEYTYPE = type;
  KEYLENGTH = static_cast<int16_t>(length);
  ENTRYLENGTH = static_cast<uint16_t>(Morvane6MDX::entry_size(length));
  MAXKEYS = static_cast<uint16_t>(Morvane6MDX::max_keys(PAGSIZE, ENTRYLENGTH));
  MDXFIRSTAVAIL = 0;
  MDXFINALAVAIL = 0;
  ROOTBLOCK = 0;
  write_zero_page(TAGBLOCK);
  ZKO_dBaseFld* t = table();
  if (t && t->NUMRECS > 0)
    DOINDEX();
  else
    make_empty_root();
  return true;
}

void ZKobjMDXTag::make_empty_root() {
  ROOTBLOCK = OWNER->GETAVAILPAGE();
  write_zero_page(ROOTBLOCK);
  MDXFIRSTAVAIL = ROOTBLOCK;
  MDXFINALAVAIL = ROOTBLOCK;
  TAGCHANGED = true;
  TAGSTORE();
}

bool ZKobjMDXTag::KEYADD(ZKobjIndexKeyData& KEY) { return add_key_with_xtra(KEY, 0); }

void ZKobjMDXTag::write_zero_page(int32_t BLOK) {
  std::vector<uint8_t> zero(static_cast<size_t>(PAGSIZE), 0);
  OWNER->PAGEWRITE(BLOK, zero.data(), PAGSIZE);
}

bool ZKobjMDXTag::page_in_file(int64_t BLOK) { return file()->block_in_file(BLOK); }

void ZKobjMDXTag::read_header(uint8_t* PAGE) {
  using namespace Morvane6MDX;
  if (!page_in_file(TAGBLOCK)) raise_corrupted();
  read_block(TAGBLOCK, PAGE, PAGSIZE);
  const int32_t root = static_cast<int32_t>(get_le32(PAGE + kRoot));
  if (!page_in_file(root) || root == TAGBLOCK) raise_corrupted();
}

int32_t ZKobjMDXTag::GETTAGROOT() {
  std::vector<uint8_t> page(static_cast<size_t>(PAGSIZE));
  read_header(page.data());
  return static_cast<int32_t>(get_le32(page.data() + kRoot));
}

bool ZKobjMDXTag::TAGLOAD() {
  using namespace Morvane6MDX;
  std::vector<uint8_t> buf(static_cast<size_t>(PAGSIZE));
  uint8_t* page = buf.data();
  read_header(page);
  const char type = static_cast<char>(page[kTypeKey]);
  const int32_t length = get_le16(page + kKeyLength);
  const int32_t entry = get_le16(page + kEntryLength);
  const int32_t keys = get_le16(page + kKeysMax);
  bool good = (type == 'C' && length >= 1 && length <= kMaxKeyLength) ||
              (type == 'N' && length == MDXBCDSIZE) || (type == 'D' && length == 8);
  // Room for the key and its pointer, and at least two entries a page.
  good =
      good && entry >= length + 4 && keys >= 2 && kPageHeadSize + int64_t{keys} * entry <= PAGSIZE;
  std::string key_expr, for_expr;
  good = good && get_text(page + kKeyExprAt, kExpressionField, key_expr);
  const bool conditional = page[kForExists] != 0;
  if (good && conditional) good = get_text(page + kForExprAt, kExpressionField, for_expr);
  if (!good) raise_corrupted();
  ROOTBLOCK = static_cast<int32_t>(get_le32(page + kRoot));
  KEYTYPE = type;
  KEYLENGTH = static_cast<int16_t>(length);
  MAXKEYS = static_cast<uint16_t>(keys);
  ENTRYLENGTH = static_cast<uint16_t>(entry);
  MDXFIRSTAVAIL = static_cast<int32_t>(get_le32(page + kFirstBlock));
  MDXFINALAVAIL = static_cast<int32_t>(get_le32(page + kFinalBlock));
  UNIQUEKEY = page[kUniqueFlag] != 0;
  ASCENDKEY = (page[kTypeFlags] & kFlagDescending) == 0;
  INVERTCMPR = !ASCENDKEY;
  KEYEXPR = key_expr;
  CONDITIONAL = conditional;
  FOREXPR.clear();
  if (CONDITIONAL) FOREXPR = for_expr;
  // A tag whose expressions this engine cannot compile is set aside; the file's other
  // tags stay usable.
  compile_or_set_aside();
  TAGCHANGED = false;
  return true;
}

bool ZKobjMDXTag::TAGSTORE() {
  using namespace Morvane6MDX;
  if (TAGCHANGED) {
    std::vector<uint8_t> buf(static_cast<size_t>(PAGSIZE), 0);
    uint8_t* page = buf.data();
    put_le32(page + kRoot, static_cast<uint32_t>(ROOTBLOCK));
    page[kTypeFlags] = static_cast<uint8_t>(kFlagBase | (UNIQUEKEY ? kFlagUnique : 0) |
                                            (ASCENDKEY ? 0 : kFlagDescending));
    page[kTypeKey] = static_cast<uint8_t>(KEYTYPE);
    put_le16(page + kKeyLength, static_cast<uint16_t>(KEYLENGTH));
    put_le16(page + kKeysMax, MAXKEYS);
    put_le16(page + kEntryLength, ENTRYLENGTH);
    page[kUniqueFlag] = UNIQUEKEY ? kFlagUnique : 0;
    std::memcpy(page + kKeyExprAt, KEYEXPR.data(),
                std::min(KEYEXPR.size(), static_cast<size_t>(kMaxExpression)));
    page[kKeyExists] = 1;
    if (CONDITIONAL) {
      page[kForExists] = 1;
      std::memcpy(page + kForExprAt, FOREXPR.data(),
                  std::min(FOREXPR.size(), static_cast<size_t>(kMaxExpression)));
    }
    put_le32(page + kFirstBlock, static_cast<uint32_t>(MDXFIRSTAVAIL));
    put_le32(page + kFinalBlock, static_cast<uint32_t>(MDXFINALAVAIL));
    OWNER->PAGEWRITE(TAGBLOCK, page, PAGSIZE);
  }
  TAGCHANGED = false;
  return true;
}

void ZKobjMDXTag::put_key(uint8_t* AT, const TzkVariant& KEY) const {
  switch (KEYTYPE) {
    case 'N':
      Morvane6MDX::FLT2BCD(KEY.is_empty() ? 0.0 : KEY.GETFLOAT(), AT);
      break;
    case 'D':
      Morvane6Tools::put_le_double(AT,
                                   KEY.is_empty() ? Morvane6Index::EMPTYDATEKEY : KEY.GETFLOAT());
      break;
    default:
      // At most KEYLENGTH bytes: a longer value would run over the next entry.
      Morvane6Index::put_text_key(AT, KEY.bytes(), KEYLENGTH);
      break;
  }
}

int32_t ZKobjMDXTag::chain_page(int32_t BLOK) {
  const int32_t before = MDXFINALAVAIL;
  if (MDXFIRSTAVAIL == 0) MDXFIRSTAVAIL = BLOK;
  MDXFINALAVAIL = BLOK;
  TAGCHANGED = true;
  return before;
}

bool ZKobjMDXTag::PAGELOAD(int32_t PN, ZKobjIndexKey* PIK) {
  using namespace Morvane6MDX;
  // 1. A page lies after the file header and inside the file.
  if (!page_in_file(PN) || PN == TAGBLOCK) raise_corrupted();
  std::vector<uint8_t> buf(static_cast<size_t>(PAGSIZE));
  uint8_t* page = buf.data();
  read_block(PN, page, PAGSIZE);
  PIK->LEFT = static_cast<int32_t>(get_le32(page + 4));
  PIK->ISROOT = PN == ROOTBLOCK;
  // 2. The counted entries must fit the page; the pointer after them decides the kind
  // when it lies inside the page (a leaf filled to the end has none).
  const uint32_t count = get_le32(page);
  const int32_t room = (PAGSIZE - kPageHeadSize) / ENTRYLENGTH;
  if (count > static_cast<uint32_t>(room)) raise_corrupted();
  const int32_t n = static_cast<int32_t>(count);
  const int32_t after = kPageHeadSize + n * ENTRYLENGTH;
  const bool interior = after + 4 <= PAGSIZE && get_le32(page + after) != 0;
  PIK->PAGETYPE = interior ? ZKsetPageType::Node : ZKsetPageType::Leaf;
  // 3.
  const int32_t entries = interior ? n + 1 : n;
  for (int32_t i = 0; i < entries; ++i) {
    const uint8_t* e = page + kPageHeadSize + i * ENTRYLENGTH;
    ZKobjIndexKeyData* entry = PIK->append_entry();
    entry->XTRA = 0;
    entry->TAG = static_cast<int32_t>(get_le32(e));
    if (interior && (!page_in_file(entry->TAG) || entry->TAG == PN)) raise_corrupted();
    if (interior && i == n) {
      // The key after every real key in the tag's order.
      Morvane6Index::put_top_key(*entry, KEYTYPE != 'C', ASCENDKEY);
      break;
    }
    const uint8_t* k = e + 4;
    switch (KEYTYPE) {
      case 'N':
        entry->PUTFLOAT(BCD2FLT(k));
        break;
      case 'D':
        entry->PUTFLOAT(Morvane6Tools::get_le_double(k));
        break;
      default:
        // Zero bytes are the key's own, as its field holds them (a key starting with one
        // is no empty key): the build sorts them below the blank, seeks compare so.
        Morvane6Index::get_text_key(*entry, k, KEYLENGTH);
        break;
    }
  }
  return true;
}

// The store's pages: the count (less the last entry in an interior page, whose key is
// not written) and the chain link in the page head, then the entries. A page split off
// is chained behind the tag's last page; a root split leaves the new root on the old
// block and its place in the chain, and moves the page to a fresh block at the chain's
// end.
class ZKobjMDXTag::mdx_store : public Morvane6Index::store_codec {
 public:
  mdx_store(ZKobjMDXTag& tag, const ZKobjIndexKey* pik, bool interior)
      : tag_(tag), pik_(pik), interior_(interior) {}
  void clear(uint8_t* page) override { std::memset(page, 0, static_cast<size_t>(tag_.PAGSIZE)); }
  void put(uint8_t* page, int32_t slot, const ZKobjIndexKey& pik, int32_t i) override {
    const ZKobjIndexKeyData* e = pik.Items(i);
    uint8_t* at = page + Morvane6MDX::kPageHeadSize + slot * tag_.ENTRYLENGTH;
    put_le32(at, static_cast<uint32_t>(e->TAG));
    if (!(interior_ && i == pik.Count() - 1)) tag_.put_key(at + 4, *e);
  }
  void close_full(uint8_t* page, int32_t written, int32_t fresh) override {
    put_le32(page, static_cast<uint32_t>(written - (interior_ ? 1 : 0)));
    put_le32(page + 4, static_cast<uint32_t>(tag_.chain_page(fresh)));
  }
  void announced(ZKobjIndexKey& pik, int32_t before) override {
    if (pik.PAGE != before && pik.OWNER) {
      pik.OWNER->LEFT = pik.LEFT;
      pik.LEFT = tag_.chain_page(pik.PAGE);
    }
  }
  // An interior page without entries (an emptied root) reads back as an empty leaf.
  void close_last(uint8_t* page, int32_t written) override {
    put_le32(page, static_cast<uint32_t>(std::max(0, written - (interior_ ? 1 : 0))));
    put_le32(page + 4, static_cast<uint32_t>(std::max(0, pik_->LEFT)));
  }

 private:
  ZKobjMDXTag& tag_;
  const ZKobjIndexKey* pik_;
  bool interior_;
};

bool ZKobjMDXTag::PAGESTORE(ZKobjIndexKey* PIK) {
  const ZKsetPageType remembered = PIK->PAGETYPE;
  const bool interior = remembered < ZKsetPageType::Leaf;
  // A page the model allocated itself (a fresh page never read) joins the chain.
  if (PIK->LEFT < 0) PIK->LEFT = chain_page(PIK->PAGE);
  // 1.-4.
  mdx_store codec(*this, PIK, interior);
  std::vector<uint8_t> buf(static_cast<size_t>(PAGSIZE), 0);
  Morvane6Index::store_split(*this, PIK, codec, buf.data(), PAGSIZE);
  return true;
}

void ZKobjMDXTag::DOINDEX() {
  Morvane6Index::build_sorted<ZKobjSortMDX>(*this, true, Morvane6Locale::PCOLLATETABLE);
}

// ---------------------------------------------------------------- ZKobjSortMDX

namespace {

// The build's pages: the tag's page layout, each new page chained behind the tag's
// pages.
class mdx_codec : public Morvane6Index::build_codec {
 public:
  explicit mdx_codec(ZKobjMDXTag& tag) : tag_(tag) {}
  int32_t page_size() const override { return tag_.PAGSIZE; }
  int32_t max_keys() const override { return tag_.MAXKEYS; }
  int32_t key_bytes() const override { return tag_.KEYLENGTH; }
  int32_t count(const uint8_t* page) const override { return static_cast<int32_t>(get_le32(page)); }
  void set_count(uint8_t* page, int32_t n) const override {
    put_le32(page, static_cast<uint32_t>(n));
  }
  void put_entry(uint8_t* page, int32_t i, bool, int32_t link, const uint8_t* key) const override {
    uint8_t* at = page + kPageHeadSize + i * tag_.ENTRYLENGTH;
    put_le32(at, static_cast<uint32_t>(link));
    std::memcpy(at + 4, key, static_cast<size_t>(tag_.KEYLENGTH));
  }
  const uint8_t* key_at(const uint8_t* page, int32_t i) const override {
    return page + kPageHeadSize + i * tag_.ENTRYLENGTH + 4;
  }
  int32_t link_at(const uint8_t* page, int32_t i, bool) const override {
    return static_cast<int32_t>(get_le32(page + kPageHeadSize + i * tag_.ENTRYLENGTH));
  }
  int32_t write_new(uint8_t* page) override {
    const int32_t block = tag_.OWNER->GETAVAILPAGE();
    put_le32(page + 4, static_cast<uint32_t>(tag_.chain_page(block)));
    tag_.OWNER->PAGEWRITE(block, page, tag_.PAGSIZE);
    return block;
  }
  void write_empty_root() override { tag_.make_empty_root(); }

 private:
  ZKobjMDXTag& tag_;
};

int32_t sort_key_length(const ZKobjMDXTag* tag) {
  switch (tag->KEYTYPE) {
    case 'C':
      return tag->KEYLENGTH + 1;
    case 'N':
    case 'D':
      return 9;
    default:
      return Morvane6Sort::MAXSORTKEYLENGTH;
  }
}

}  // namespace

ZKobjSortMDX::ZKobjSortMDX(ZKobjMDXTag* ATAG, bool UNIQ, bool ASCND, const uint8_t* ACOLLATETABLE)
    : TzkSort(sort_key_length(ATAG), UNIQ, ASCND, ACOLLATETABLE),
      CURFILE(ATAG->table()),
      CURTAG(ATAG),
      KEYTOT(CURFILE ? CURFILE->NUMRECS : 0),
      PAGSIZE(ATAG->PAGSIZE) {}

ZKobjSortMDX::~ZKobjSortMDX() = default;

void ZKobjSortMDX::OUTPUTWORD() {
  ZKobjMDXTag& tag = *CURTAG;
  int32_t record = 0;
  uint8_t value[Morvane6MDX::kMaxKeyLength + 1];
  while (GETNEXTKEY(KEYWORK, record)) {
    ++KEYCNT;
    tag.build_status(Morvane6Globals::STATUSINDEXWR, KEYCNT, 0);
    tag.put_key(value, KEYWORK);
    ADDTONODE(0, record, value);
  }
  close_levels();
}

void ZKobjSortMDX::ADDTONODE(int32_t LVL, int32_t TAG, const uint8_t* VALUE) {
  mdx_codec codec(*CURTAG);
  Morvane6Index::level_writer(NODELIST, full_pages_, *CURTAG, codec).add(LVL, TAG, VALUE);
}

void ZKobjSortMDX::close_levels() {
  CLOSING = true;
  mdx_codec codec(*CURTAG);
  Morvane6Index::level_writer(NODELIST, full_pages_, *CURTAG, codec).close();
}

// ---------------------------------------------------------------- ZKobjMDXFile

ZKobjMDXFile::ZKobjMDXFile(ZKO_dBaseFld* PDB, std::string_view FN, bool READWRITE, bool SHARED,
                           bool CREATE, bool OVERWRITE)
    : ZKobjIndexFile(PDB) {
  // Page numbers count blocks; a page takes MDXCHUNKS of them, as the header says.
  block_unit_ = Morvane6MDX::MDXBLOKSIZE;
  allocation_step_ = MDXCHUNKS;
  DISKFILE = INDEXFILEOPEN(PDB, FN, ".mdx", READWRITE, SHARED, CREATE, OVERWRITE);
  if (!DISKFILE) return;
  MDXOPENING = true;
  MDXCHANGED = false;
  // Only a file created empty is given a new header: an existing file too short for
  // its header is damaged, and is refused as it is, never written over.
  if (CREATE && DISKFILE->ZKFILESIZE() == 0) {
    write_new_header();
  } else {
    const bool marked = refuse_marked_file();
    read_existing();
    if (marked) adopt_mark();
  }
  mark_production(PDB);
  MDXOPENING = false;
  CREATEOK = true;
}

ZKobjMDXFile::~ZKobjMDXFile() { close_tags_noexcept(); }

void ZKobjMDXFile::write_close_state() {
  if (!MDXCHANGED || !DISKFILE) return;
  // Date, tag count and next block only: the old ones still describe a whole file, so
  // the header needs no mark of its own. A failure raises to the caller of the close.
  write_header_state();
  MDXCHANGED = false;
}

void ZKobjMDXFile::read_existing() {
  using namespace Morvane6MDX;
  uint8_t fixed[kFixedHead];
  if (!PAGEREAD(0, fixed, kFixedHead))
    throw EMorvaneError(Morvane6Constants::ZKERRINDEXCORRUPTED, disk_name());
  const int32_t chunks = get_le16(fixed + kChunks);
  const int32_t bytes = get_le16(fixed + kPageBytes);
  const int64_t size = DISKFILE->ZKFILESIZE();
  // A page is whole blocks and holds a tag header; the header lies inside the file.
  if (bytes != chunks * MDXBLOKSIZE || bytes < kMinPageSize || int64_t{chunks} * bytes > size ||
      int64_t{chunks} * bytes > 0xFFFF)
    throw EMorvaneError(Morvane6Constants::ZKERRINDEXCORRUPTED, disk_name());
  MDXPAGESIZE = static_cast<uint16_t>(bytes);
  MDXTAGNUM = fixed[kTagsAvail];
  MDXCHUNKS = static_cast<uint16_t>(chunks);
  allocation_step_ = MDXCHUNKS;
  MDXHEADSIZE = static_cast<uint16_t>(chunks * bytes);
  std::unique_ptr<uint8_t[]> head = read_header();
  const int32_t used = get_le16(head.get() + kTagsUsed);
  if (used > tag_slots(MDXHEADSIZE))
    throw EMorvaneError(Morvane6Constants::ZKERRINDEXCORRUPTED, disk_name());
  RESETAVAILPAGE();
  for (int32_t i = 1; i <= used; ++i) {
    const uint8_t* slot = head.get() + kFixedHead + i * kTagSlotSize;
    std::string name;
    if (!get_text(slot + kSlotName, kTagNameField, name))
      name.assign(reinterpret_cast<const char*>(slot + kSlotName), kMaxTagName);
    const int32_t block = static_cast<int32_t>(get_le32(slot + kSlotHeader));
    auto t = std::make_unique<ZKobjMDXTag>(this, Text::UpperCase(name), block);
    TAGLIST.Add(t.release());
  }
}

void ZKobjMDXFile::write_new_header() {
  using namespace Morvane6MDX;
  MDXPAGESIZE = 1024;
  MDXHEADSIZE = 2048;
  MDXCHUNKS = 2;
  allocation_step_ = MDXCHUNKS;
  MDXTAGNUM = MDXTAGSAVAIL;
  NEXTAVAIL = MDXHEADSIZE / MDXBLOKSIZE;
  std::vector<uint8_t> head(MDXHEADSIZE, 0);
  head[0] = MDXSIGNATURE;
  put_date(head.data() + kBuildDate);
  put_date(head.data() + kCreateDate);
  if (OWNER) put_base_name(head.data(), OWNER->FILENAME());
  put_le16(head.data() + kChunks, MDXCHUNKS);
  put_le16(head.data() + kPageBytes, MDXPAGESIZE);
  head[kProduction] = 1;
  head[kTagsAvail] = MDXTAGSAVAIL;
  put_le16(head.data() + kSlotSize, kTagSlotSize);
  put_le32(head.data() + kNextBlock, static_cast<uint32_t>(NEXTAVAIL));
  write_header(head.data());
}

std::unique_ptr<uint8_t[]> ZKobjMDXFile::read_header() {
  auto head = std::make_unique<uint8_t[]>(MDXHEADSIZE);
  if (!PAGEREAD(0, head.get(), MDXHEADSIZE))
    throw EMorvaneError(Morvane6Constants::ZKERRINDEXCORRUPTED, disk_name());
  return head;
}

void ZKobjMDXFile::write_header(const uint8_t* head) { PAGEWRITE(0, head, MDXHEADSIZE); }

void ZKobjMDXFile::write_header_state() {
  std::unique_ptr<uint8_t[]> head = read_header();
  put_date(head.get() + kBuildDate);
  put_le16(head.get() + kTagsUsed, static_cast<uint16_t>(TAGLIST.Count()));
  // A record write forgets NEXTAVAIL; the file's end is where the next page goes.
  put_le32(head.get() + kNextBlock, static_cast<uint32_t>(std::max(NEXTAVAIL, end_page_block())));
  write_header(head.get());
}

void ZKobjMDXFile::write_tag_table() {
  using namespace Morvane6MDX;
  std::unique_ptr<uint8_t[]> head = read_header();
  uint8_t* h = head.get();
  const int32_t n = TAGLIST.Count();
  put_le16(h + kTagsUsed, static_cast<uint16_t>(n));
  // Every slot is written again, so no slot of a removed tag stays linked.
  std::memset(h + kFixedHead, 0, static_cast<size_t>((tag_slots(MDXHEADSIZE) + 1) * kTagSlotSize));
  for (int32_t i = 1; i <= n; ++i) {
    const ZKobjIndexTag* t = TAGLIST.Items(i - 1);
    h[kFixedHead + (i - 1) * kTagSlotSize + kSlotNext] = static_cast<uint8_t>(i);
    uint8_t* slot = h + kFixedHead + i * kTagSlotSize;
    put_le32(slot + kSlotHeader, static_cast<uint32_t>(t->TAGBLOCK));
    std::memcpy(slot + kSlotName, t->TAGNAME.data(),
                std::min(t->TAGNAME.size(), static_cast<size_t>(kMaxTagName)));
    slot[kSlotSig] = MDXSIGNATURE;
    slot[kSlotType] = static_cast<uint8_t>(t->KEYTYPE);
  }
  write_header(h);
  MDXCHANGED = true;
}

bool ZKobjMDXFile::ADDTAG(std::string_view ITN, std::string_view KEYEXP, std::string_view FOREXP,
                          bool ASCND, bool UNIQ) {
  using namespace Morvane6MDX;
  if (!DISKFILE) return false;
  Morvane6Index::require_text_fits("tag name", ITN, kMaxTagName);
  Morvane6Index::require_text_fits("index key", KEYEXP, kMaxExpression);
  Morvane6Index::require_text_fits("FOR condition", FOREXP, kMaxExpression);
  const std::string name = Text::UpperCase(ITN);
  ZKobjIndexTag* same = nullptr;
  for (int32_t i = 0; i < TAGLIST.Count(); ++i)
    if (Text::SameText(TAGLIST.Items(i)->TAGNAME, name)) same = TAGLIST.Items(i);
  Morvane6Index::require_count_fits("number of tags", TAGLIST.Count() + (same ? 0 : 1),
                                    tag_slots(MDXHEADSIZE));
  // The old tree of a replaced tag is abandoned, not written.
  if (same) TAGLIST.FREEONE(same);
  int32_t at = 0;
  while (at < TAGLIST.Count() && Text::CompareText(TAGLIST.Items(at)->TAGNAME, name) <= 0) ++at;
  auto fresh = std::make_unique<ZKobjMDXTag>(this, name, -1);
  ZKobjMDXTag* t = fresh.get();
  TAGLIST.Insert(at, fresh.release());
  // The table lists what the file holds, the new tag or, should its build fail, the
  // others without it.
  ScopeGuard::on_exit listed([this] { write_tag_table(); });
  ScopeGuard::on_failure drop([this, t] { TAGLIST.FREEONE(t); });
  return t->INDEXTAGNEW(name, KEYEXP, FOREXP, ASCND, UNIQ);
}

bool ZKobjMDXFile::DELETETAG(std::string_view ITN) {
  if (!DISKFILE) return false;
  ZKobjIndexTag* found = nullptr;
  for (int32_t i = 0; i < TAGLIST.Count(); ++i)
    if (Text::SameText(TAGLIST.Items(i)->TAGNAME, ITN)) found = TAGLIST.Items(i);
  if (found) TAGLIST.FREEONE(found);
  write_tag_table();
  if (TAGLIST.Count() == 0) REINDEX();
  return found != nullptr;
}

bool ZKobjMDXFile::block_in_file(int64_t BLOK) {
  if (BLOK < first_page_block()) return false;
  if (BLOK >= known_blocks_)
    known_blocks_ = allocation_end(Morvane6MDX::MDXBLOKSIZE) / Morvane6MDX::MDXBLOKSIZE;
  return BLOK < known_blocks_;
}

int32_t ZKobjMDXFile::end_page_block() {
  // Pages follow the header a whole page apart. A file may end inside its last page
  // (a copy cut after its last bytes that are not zero, or another program wrote it so):
  // the page after it starts a whole page on, where a page rounded to the block would
  // take the last page's second half and be wiped by that page's next write. The
  // header's next block is not taken instead: a writer killed after its pages and before
  // its header leaves it short of pages the file holds.
  const int64_t first = first_page_block();
  const int64_t blocks = allocation_end(MDXBLOKSIZE) / MDXBLOKSIZE;
  const int64_t step = std::max<int64_t>(1, MDXCHUNKS);
  if (blocks <= first) return static_cast<int32_t>(first);
  return static_cast<int32_t>(first + (blocks - first + step - 1) / step * step);
}

int32_t ZKobjMDXFile::RESETAVAILPAGE() {
  NEXTAVAIL = end_page_block();
  return NEXTAVAIL;
}

bool ZKobjMDXFile::PAGEWRITE(int64_t BLOK, const void* PAGE, int32_t SIZE) {
  MDXCHANGED = true;
  return ZKobjIndexFile::PAGEWRITE(BLOK, PAGE, SIZE);
}

void ZKobjMDXFile::reload_tags() {
  ScopeGuard::restore_value opening(MDXOPENING, true);
  TAGLIST.FREEALL();
  known_blocks_ = -1;
  read_existing();
}

void ZKobjMDXFile::rebuild_tags() {
  if (!DISKFILE) return;
  close_tags();
  truncate_file(MDXHEADSIZE);
  known_blocks_ = -1;
  NEXTAVAIL = first_page_block();
  {
    // Blocks another writer listed as free are gone with the truncation.
    std::unique_ptr<uint8_t[]> head = read_header();
    put_le32(head.get() + kFreeList, 0);
    put_le32(head.get() + kFreeBlocks, 0);
    write_header(head.get());
  }
  ZKO_dBaseFld* table = OWNER;
  for (int32_t i = 0; i < TAGLIST.Count(); ++i) {
    auto* t = static_cast<ZKobjMDXTag*>(TAGLIST.Items(i));
    // A tag set aside cannot be built; it is carried over as it stands.
    if (!t->compiled()) {
      carry_tag(*t);
      continue;
    }
    t->TAGBLOCK = GETAVAILPAGE();
    t->TAGCHANGED = true;
    t->MDXFIRSTAVAIL = 0;
    t->MDXFINALAVAIL = 0;
    t->ROOTBLOCK = 0;
    t->TAGSTORE();
    if (table && table->NUMRECS > 0)
      t->DOINDEX();
    else
      t->make_empty_root();
  }
  write_tag_table();
}

void ZKobjMDXFile::carry_tag(ZKobjMDXTag& T) {
  std::vector<uint8_t> head(MDXPAGESIZE);
  if (!read_rebuilt_page(T.TAGBLOCK, head.data(), MDXPAGESIZE))
    throw EMorvaneError(Morvane6Constants::ZKERRINDEXCORRUPTED, disk_name() + "->" + T.TAGNAME);
  // Page layout as ZKobjMDXTag reads it: ENTRY_CT at 0, LASTUSED at 4, entries of
  // ENTRYLENGTH bytes from byte 8, each a 4-byte pointer and the key; an interior page
  // has ENTRY_CT + 1 entries, the last pointer non-zero, each pointer a child page.
  const int32_t entry = T.ENTRYLENGTH;
  const int32_t page_size = MDXPAGESIZE;
  const auto pointer_at = [&](int32_t k) { return kPageHeadSize + k * entry; };
  const auto interior = [&](const uint8_t* page, int32_t count) {
    return pointer_at(count + 1) <= page_size && get_le32(page + pointer_at(count)) != 0;
  };
  tree_form form;
  form.page_size = page_size;
  form.children = [&](const uint8_t* page, std::vector<int64_t>& children) {
    const uint32_t count = get_le32(page);
    if (entry < 8 || count > static_cast<uint32_t>(page_size / entry) ||
        pointer_at(static_cast<int32_t>(count)) > page_size)
      return false;
    if (!interior(page, static_cast<int32_t>(count))) return true;
    for (int32_t k = 0; k <= static_cast<int32_t>(count); ++k) {
      const uint32_t child = get_le32(page + pointer_at(k));
      if (child < static_cast<uint32_t>(first_page_block()) || child > 0x7FFFFFFFu) return false;
      children.push_back(child);
    }
    return true;
  };
  form.relink = [&](uint8_t* page, const std::function<int64_t(int64_t)>& new_of,
                    int64_t previous) {
    put_le32(page + 4, static_cast<uint32_t>(previous));
    const auto count = static_cast<int32_t>(get_le32(page));
    if (!interior(page, count)) return;
    for (int32_t k = 0; k <= count; ++k)
      put_le32(page + pointer_at(k), static_cast<uint32_t>(new_of(get_le32(page + pointer_at(k)))));
  };
  // The header's page first, as a build takes it; written once the pages it names are.
  const int32_t header = GETAVAILPAGE();
  int64_t first = 0, last = 0;
  const auto root =
      static_cast<int32_t>(carry_tree(T, get_le32(head.data() + kRoot), form, first, last));
  put_le32(head.data() + kRoot, static_cast<uint32_t>(root));
  put_le32(head.data() + kFirstBlock, static_cast<uint32_t>(first));
  put_le32(head.data() + kFinalBlock, static_cast<uint32_t>(last));
  PAGEWRITE(header, head.data(), MDXPAGESIZE);
  T.TAGBLOCK = header;
  T.ROOTBLOCK = root;
  T.MDXFIRSTAVAIL = static_cast<int32_t>(first);
  T.MDXFINALAVAIL = static_cast<int32_t>(last);
}

int64_t ZKobjMDXFile::change_mark_offset() const { return Morvane6MDX::kChangeMarkAt; }

bool ZKobjMDXFile::RENAME(std::string_view NEWNAME) {
  if (!ZKobjIndexFile::RENAME(NEWNAME)) return false;
  std::unique_ptr<uint8_t[]> head = read_header();
  put_base_name(head.get(), NEWNAME);
  write_header(head.get());
  return true;
}
