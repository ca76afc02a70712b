#include "tableengine/index/Morvane6NTX.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "classlib/Numbers.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6Dates.h"
#include "tableengine/Morvane6Functions.h"
#include "tableengine/Morvane6Globals.h"
#include "tableengine/Morvane6Locale.h"
#include "tableengine/Morvane6Tools.h"
#include "tableengine/index/Morvane6Index_pages.h"

using Morvane6Tools::get_le16;
using Morvane6Tools::get_le32;
using Morvane6Tools::put_le16;
using Morvane6Tools::put_le32;

// ---------------------------------------------------------------- layout

namespace {

void put_text(uint8_t* at, const std::string& text) {
  size_t n = std::min(text.size(), static_cast<size_t>(Morvane6NTX::kMaxExpression));
  std::memcpy(at, text.data(), n);
}

bool get_text(const uint8_t* at, std::string& text) {
  const char* p = reinterpret_cast<const char*>(at);
  const void* end = std::memchr(p, 0, Morvane6NTX::kExpressionFieldSize);
  if (!end) return false;
  text.assign(p, static_cast<const char*>(end) - p);
  return true;
}

}  // namespace

void ZKrecNTXHeader::encode(uint8_t* page) const {
  std::memset(page, 0, Morvane6NTX::NTXBLOKSIZE);
  put_le16(page + 0, SIGBYTE);
  put_le16(page + 2, INDXUPDT);
  put_le32(page + 4, static_cast<uint32_t>(ROOT));
  put_le32(page + 8, static_cast<uint32_t>(FREEBLK));
  put_le16(page + 12, ENTRY_SZ);
  put_le16(page + 14, KEY_LGTH);
  put_le16(page + 16, KEY_DCML);
  put_le16(page + 18, MAX_KEYS);
  put_le16(page + 20, MIN_KEYS);
  put_text(page + 22, KEY_FORM);
  page[278] = UNIQUENTX;
  page[279] = DESCENDNTX;
  put_le16(page + 280, SOMETHING);
  put_text(page + 282, FOR_FORM);
}

bool ZKrecNTXHeader::decode(const uint8_t* page, ZKrecNTXHeader& out) {
  using namespace Morvane6NTX;
  out.SIGBYTE = get_le16(page + 0);
  out.INDXUPDT = get_le16(page + 2);
  out.ROOT = static_cast<int32_t>(get_le32(page + 4));
  out.FREEBLK = static_cast<int32_t>(get_le32(page + 8));
  out.ENTRY_SZ = get_le16(page + 12);
  out.KEY_LGTH = get_le16(page + 14);
  out.KEY_DCML = get_le16(page + 16);
  out.MAX_KEYS = get_le16(page + 18);
  out.MIN_KEYS = get_le16(page + 20);
  out.UNIQUENTX = page[278];
  out.DESCENDNTX = page[279];
  out.SOMETHING = get_le16(page + 280);
  if (!get_text(page + 22, out.KEY_FORM)) return false;
  out.FOR_FORM.clear();
  if ((out.SIGBYTE & 1) && !get_text(page + 282, out.FOR_FORM)) return false;
  if (out.KEY_LGTH > kMaxKeyLength || out.KEY_LGTH + kSlotHeadSize > out.ENTRY_SZ) return false;
  if (out.MAX_KEYS < 2) return false;
  // Every slot the page can hold, one to spare, and the count and offsets before them;
  // in 64 bits, since both fields may hold 0xFFFF.
  const int64_t slots = int64_t{out.MAX_KEYS} + 1;
  return 2 + 2 * slots + slots * int64_t{out.ENTRY_SZ} <= NTXBLOKSIZE;
}

namespace Morvane6NTX {

void page_init(uint8_t* page, int32_t max_keys, int32_t entry_size) {
  std::memset(page, 0, NTXBLOKSIZE);
  for (int32_t i = 1; i <= max_keys + 1; ++i)
    put_le16(page + 2 * i, static_cast<uint16_t>(slot_offset(i, max_keys, entry_size)));
}

int32_t slot_at(const uint8_t* page, int32_t i, int32_t max_keys, int32_t need) {
  const int32_t at = get_le16(page + 2 * i);
  if (at < 2 * max_keys + 4 || at + need > NTXBLOKSIZE) return -1;
  return at;
}

std::string number_key(double value, int32_t width, int32_t decimals) {
  std::string text = Morvane6Functions::fixed_text(std::fabs(value), decimals < 0 ? 0 : decimals);
  // Below zero only when the rounded magnitude is not zero: -0.001 at two places is
  // the key of 0.
  const bool negative = value < 0 && text.find_first_not_of("0.") != std::string::npos;
  if (static_cast<int32_t>(text.size()) < width)
    text.insert(0, static_cast<size_t>(width) - text.size(), '0');
  if (negative)
    for (char& c : text)
      if (c >= '0' && c <= '9') c = static_cast<char>(92 - c);
  return text;
}

std::string date_key(int32_t day) {
  return day > 0 ? Morvane6Dates::DTOS(day) : std::string(8, '0');
}

}  // namespace Morvane6NTX

// ---------------------------------------------------------------- helpers

namespace {

using Morvane6NTX::NTXBLOKSIZE;
using Morvane6NTX::slot_offset;

constexpr uint16_t kCounterWrap = 0x7FFF;

// The key of a page's last entry when no parent key follows it: above every key.
void put_top_key(ZKobjIndexKeyData& e) { Morvane6Index::put_top_key(e, false, true); }

// Writes a slot of one of this engine's pages: links, then the key padded with blanks.
void put_slot(uint8_t* page, int32_t i, int32_t max_keys, int32_t entry_size, int32_t key_length,
              int32_t block_ax, int32_t recrd_ax, std::string_view key) {
  uint8_t* s = page + slot_offset(i, max_keys, entry_size);
  put_le32(s, static_cast<uint32_t>(block_ax));
  put_le32(s + 4, static_cast<uint32_t>(recrd_ax));
  Morvane6Index::put_text_key(s + Morvane6NTX::kSlotHeadSize, key, key_length);
}

// Whether any of the N bytes at P is $80 or above, eight at a time.
bool holds_high_byte(const uint8_t* p, int32_t n) {
  uint64_t bits = 0;
  int32_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t word = 0;
    std::memcpy(&word, p + k, sizeof word);
    bits |= word;
  }
  for (; k < n; ++k) bits |= p[k];
  return (bits & 0x8080808080808080ULL) != 0;
}

// Reads the pages of one walk over a whole tree. A file built bottom-up holds its pages
// nearly in the order a walk takes them, where a read of each page alone would cost a
// system call a page: such pages come from windows of many pages read at once. Two
// windows, so that an interior page that lies after its children does not make the
// leaves be read again. A window that served few of its pages shows pages out of file
// order (another program's tree, pages reused): from then on pages are read alone,
// until two come one after the other again. The reads pass the page cache by: what it
// keeps for seeks stays as it was.
class tree_reader {
 public:
  tree_reader(ZKobjIndexFile& file, int64_t file_size) : file_(file), size_(file_size) {}
  // The NTXBLOKSIZE bytes at offset AT, deciphered as PAGEREAD reads them; nil when they
  // do not lie wholly in the file or cannot be read. Valid until the next call.
  const uint8_t* page(int64_t at) {
    if (at < 0 || at + NTXBLOKSIZE > size_) return nullptr;
    ++tick_;
    for (window& w : windows_)
      if (w.from >= 0 && at >= w.from && at + NTXBLOKSIZE <= w.from + w.length) {
        ++w.served;
        w.used = tick_;
        return w.bytes.data() + (at - w.from);
      }
    if (!streaming_ && at == last_alone_ + NTXBLOKSIZE) streaming_ = true;
    if (!streaming_) {
      last_alone_ = at;
      return file_.read_past_cache(at, alone_.data(), NTXBLOKSIZE) ? alone_.data() : nullptr;
    }
    window& w = windows_[windows_[0].used <= windows_[1].used ? 0 : 1];
    if (w.from >= 0) streaming_ = w.served * 4 >= w.length / NTXBLOKSIZE;
    w.length = static_cast<int32_t>(std::min<int64_t>(kWindowPages * NTXBLOKSIZE, size_ - at));
    w.bytes.resize(static_cast<size_t>(w.length));
    w.from = -1;
    if (!file_.read_past_cache(at, w.bytes.data(), w.length)) return nullptr;
    w.from = at;
    w.served = 1;
    w.used = tick_;
    last_alone_ = at;
    return w.bytes.data();
  }

 private:
  static constexpr int32_t kWindowPages = 64;
  struct window {
    std::vector<uint8_t> bytes;
    int64_t from = -1;
    int32_t length = 0;
    int32_t served = 0;
    uint64_t used = 0;
  };
  ZKobjIndexFile& file_;
  int64_t size_;
  window windows_[2];
  std::array<uint8_t, NTXBLOKSIZE> alone_{};
  bool streaming_ = true;
  int64_t last_alone_ = -1;
  uint64_t tick_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- ZKobjNTXTag

ZKobjNTXTag::ZKobjNTXTag(ZKobjNTXFile* PIF, std::string_view ITN, int32_t TAGHDR)
    : ZKobjIndexTag(PIF, ITN, TAGHDR) {
  TAGSIG = "ntx";
  DEFAULTLEN = -1;
  attach_header(TAGHDR);
}

ZKobjNTXTag::~ZKobjNTXTag() = default;

ZKobjNTXFile* ZKobjNTXTag::file() const { return static_cast<ZKobjNTXFile*>(OWNER); }

void ZKobjNTXTag::ADJUSTVALUE(TzkVariant& AKEY, bool DOTRIM) {
  switch (KEYTYPE) {
    case 'C': {
      // Keys are stored as the expression gives them, also for a tag built in a General
      // order (the file's DICTIONARY): the header has no place to say that its keys
      // were upper-cased, so a later open would store and search them as they are and
      // miss the upper-cased ones. Rewriting the expression as UPPER(...) would keep
      // the file true to its keys, but a SEEK by the name as typed would still miss,
      // as the sought value does not pass through the expression. As for NDX and MDX,
      // the order is then the one of the bytes, and other programs reading the file
      // find keys that match its expression.
      Morvane6Index::adjust_text_key(AKEY, DOTRIM);
      break;
    }
    case 'D':
      // A key already in its stored text form stays as it is.
      if (AKEY.TYPEOFVAR() != zkvtText)
        AKEY.PUTSTRING(Morvane6NTX::date_key(AKEY.is_empty() ? 0 : AKEY.GETDATE()));
      break;
    case 'N': {
      // A number given as text ("7", " 12.5", "-3") is the number: its key is the
      // stored form in the tag's width, as for a number. Text that reads as no number
      // (the stored form of a negative key, taken from the tag) stays as it is.
      double value = 0.0;
      if (AKEY.TYPEOFVAR() == zkvtText && !AKEY.is_empty()) {
        if (!Numbers::TryStrToFloat(AKEY.GETSTRING(), value)) break;
      } else if (!AKEY.is_empty()) {
        value = AKEY.GETFLOAT();
      }
      AKEY.PUTSTRING(Morvane6NTX::number_key(value, KEYLENGTH, KEYDECIMALS));
      break;
    }
    default:
      break;
  }
}

void ZKobjNTXTag::check_key(const TzkVariant& KEY) {
  if (KEYTYPE == 'N' && KEY.SIZEOFVAR() > KEYLENGTH)
    throw EMorvaneError(Morvane6Constants::ZKERRSORTLENGTH, KEYLENGTH, KEY.SIZEOFVAR());
}

bool ZKobjNTXTag::INDEXTAGNEW(std::string_view ITN, std::string_view KEYEXP,
                              std::string_view FOREXP, bool ASCND, bool UNIQ) {
  Morvane6Index::require_text_fits("index key", KEYEXP, Morvane6NTX::kMaxExpression);
  Morvane6Index::require_text_fits("FOR condition", FOREXP, Morvane6NTX::kMaxExpression);
  // 1.
  bool result = ZKobjIndexTag::INDEXTAGNEW(ITN, KEYEXP, FOREXP, ASCND, UNIQ);
  INVERTCMPR = !ASCENDKEY;
  // 2.
  ZKobjIndexKeyData key(Morvane6Index::KEYWORKSIZE);
  bool chg = false;
  if (!SOLVEEXPRESSION(key, chg)) return result;
  // 3.
  char type = KEYTYPE;
  int32_t length = KEYLENGTH, decimals = KEYDECIMALS;
  switch (key.TYPEOFVAR()) {
    case zkvtText:
    case zkvtBoolean:
      type = 'C';
      length = key.TYPEOFVAR() == zkvtText ? key.SIZEOFVAR() : 1;
      decimals = 0;
      break;
    case zkvtFloat: {
      type = 'N';
      length = 18;
      decimals = 4;
      ZKO_dBaseFld* t = table();
      const std::string head = KEYEXPR.substr(0, KEYEXPR.find(' '));
      const int32_t field = t ? t->ZKFIELDNO(head) : 0;
      if (field > 0) {
        length = t->ZKFIELDLENGTH(field);
        decimals = t->ZKFIELDDECIMALS(field);
      }
      break;
    }
    case zkvtDate:
      type = 'D';
      length = 8;
      decimals = 0;
      break;
    default:
      break;
  }
  if (type == 'C') Morvane6Index::require_text_key_length(OWNER->disk_name(), KEYEXPR, length);
  // The sorter takes keys of up to 240 bytes, one more than the key length; a tag
  // whose key it cannot sort could never be rebuilt.
  if (length + 1 > Morvane6Sort::MAXSORTKEYLENGTH)
    throw EMorvaneError(Morvane6Constants::ZKERRSORTLENGTH, Morvane6Sort::MAXSORTKEYLENGTH,
                        length + 1);
  KEYTYPE = type;
  KEYLENGTH = static_cast<int16_t>(length);
  KEYDECIMALS = decimals;
  // 4.
  ENTRYLENGTH = static_cast<uint16_t>(KEYLENGTH + Morvane6NTX::kSlotHeadSize);
  MAXKEYS = static_cast<uint16_t>(Morvane6NTX::max_keys(ENTRYLENGTH));
  MINKEYS = 1;
  // 5.
  write_empty_page(TAGBLOCK, false);
  ZKO_dBaseFld* t = table();
  if (t && t->NUMRECS > 0) {
    DOINDEX();
  } else {
    ROOTBLOCK = OWNER->GETAVAILPAGE();
    write_empty_page(ROOTBLOCK, true);
    TAGCHANGED = true;
    TAGSTORE();
  }
  return true;
}

bool ZKobjNTXTag::KEYADD(ZKobjIndexKeyData& KEY) { return add_key_with_xtra(KEY, KEY.TAG); }

void ZKobjNTXTag::write_empty_page(int32_t page, bool with_offsets) {
  uint8_t buf[NTXBLOKSIZE] = {};
  if (with_offsets) Morvane6NTX::page_init(buf, MAXKEYS, ENTRYLENGTH);
  OWNER->PAGEWRITE(page, buf, NTXBLOKSIZE);
}

ZKrecNTXHeader ZKobjNTXTag::read_header() {
  uint8_t page[NTXBLOKSIZE];
  read_block(TAGBLOCK, page, NTXBLOKSIZE);
  ZKrecNTXHeader h;
  if (!ZKrecNTXHeader::decode(page, h)) raise_corrupted();
  // The root lies after the header and wholly inside the file.
  if (int64_t{h.ROOT} < int64_t{TAGBLOCK} + NTXBLOKSIZE ||
      int64_t{h.ROOT} + NTXBLOKSIZE > OWNER->DISKFILE->ZKFILESIZE())
    raise_corrupted();
  return h;
}

int32_t ZKobjNTXTag::GETTAGROOT() { return read_header().ROOT; }

bool ZKobjNTXTag::TAGLOAD() {
  ZKrecNTXHeader h = read_header();
  ROOTBLOCK = h.ROOT;
  file()->UPDTCTR = static_cast<int16_t>(h.INDXUPDT);
  KEYLENGTH = static_cast<int16_t>(h.KEY_LGTH);
  MAXKEYS = h.MAX_KEYS;
  MINKEYS = h.MIN_KEYS;
  KEYDECIMALS = h.KEY_DCML;
  ENTRYLENGTH = h.ENTRY_SZ;
  UNIQUEKEY = (h.UNIQUENTX & 1) != 0;
  ASCENDKEY = (h.DESCENDNTX & 1) == 0;
  INVERTCMPR = !ASCENDKEY;
  KEYEXPR = h.KEY_FORM;
  POSTTAGEXPRESSION();
  CONDITIONAL = (h.SIGBYTE & 1) != 0;
  if (CONDITIONAL) {
    FOREXPR = h.FOR_FORM;
    POSTTAGFILTER();
  }
  ZKobjIndexKeyData key(Morvane6Index::KEYWORKSIZE);
  bool chg = false;
  KEYTYPE = 'C';
  if (SOLVEEXPRESSION(key, chg)) {
    if (key.TYPEOFVAR() == zkvtFloat) KEYTYPE = 'N';
    if (key.TYPEOFVAR() == zkvtDate) KEYTYPE = 'D';
  }
  // The header does not say in which order the keys were sorted: a program that sorts
  // by a national table writes the same header as one that sorts by bytes. Seeks and
  // key writes in byte order would go wrong in such a tree, and a walk would find it
  // out of order part-way; so the tree is read once now, before any key is shown, and
  // a tag in another order is set aside until REINDEX rebuilds it. Another program may
  // split pages while the tree is read: the read is checked against the file's change
  // sign, and made again from the start, from the root the header then names, when the
  // sign moved (or under the index lock when a change is in flight), so that a tree
  // half changed is never taken for a national order.
  const bool national = Morvane6Index::read_consistent(
      OWNER, [&] { return keys_in_national_order(read_header().ROOT); },
      [&] { return Morvane6Index::index_lock(*OWNER); });
  if (national) set_aside_for_order();
  TAGCHANGED = false;
  return true;
}

bool ZKobjNTXTag::keys_in_national_order(int32_t ROOT) {
  if (!OWNER || !OWNER->DISKFILE || KEYLENGTH <= 0) return false;
  // Each page once at most, whatever the links say: a tree that leads into itself is
  // never read whole.
  const int64_t file_size = OWNER->DISKFILE->ZKFILESIZE();
  const int64_t most_pages = file_size / NTXBLOKSIZE;
  tree_reader reader(*OWNER, file_size);
  struct level {
    std::array<uint8_t, NTXBLOKSIZE> page;
    int32_t count = 0;
    int32_t next = 1;  // the slot whose child (or key) comes next
    bool interior = false;
    bool child_read = false;
  };
  std::vector<level> path;
  path.reserve(Morvane6Index::MAXPATHDEPTH);
  int64_t pages_read = 0;
  const int32_t need = Morvane6NTX::kSlotHeadSize + KEYLENGTH;
  const auto descend = [&](int32_t pn) {
    if (static_cast<int32_t>(path.size()) >= Morvane6Index::MAXPATHDEPTH ||
        ++pages_read > most_pages || !child_in_file(pn))
      return false;
    const uint8_t* bytes = reader.page(pn);
    if (!bytes) return false;
    level& l = path.emplace_back();
    std::memcpy(l.page.data(), bytes, NTXBLOKSIZE);
    l.count = std::max<int32_t>(static_cast<int16_t>(get_le16(l.page.data())), 0);
    const int32_t first = Morvane6NTX::slot_at(l.page.data(), 1, MAXKEYS, 4);
    if (l.count > MAXKEYS || first < 0) return false;
    l.interior = get_le32(l.page.data() + first) != 0;
    return true;
  };
  const uint8_t* previous = nullptr;
  bool previous_high = false;
  std::array<uint8_t, Morvane6NTX::kMaxKeyLength> held{};
  if (!descend(ROOT)) return false;
  while (!path.empty()) {
    level& l = path.back();
    const int32_t i = l.next;
    if (i > l.count + (l.interior ? 1 : 0)) {
      path.pop_back();
      continue;
    }
    const int32_t at = Morvane6NTX::slot_at(l.page.data(), i, MAXKEYS, i <= l.count ? need : 4);
    if (at < 0) return false;
    const uint8_t* s = l.page.data() + at;
    if (l.interior && !l.child_read) {
      l.child_read = true;
      if (!descend(static_cast<int32_t>(get_le32(s)))) return false;
      continue;
    }
    l.child_read = false;
    ++l.next;
    if (i > l.count) continue;  // the rightmost link carries no key
    const uint8_t* key = s + Morvane6NTX::kSlotHeadSize;
    // Such a pair holds a byte outside ASCII in one of its keys: most keys hold none,
    // and a pair of them needs no comparison.
    const bool high = holds_high_byte(key, KEYLENGTH);
    if (previous && (high || previous_high)) {
      const auto [a, b] = std::mismatch(previous, previous + KEYLENGTH, key);
      if (a != previous + KEYLENGTH) {
        const uint8_t before = ASCENDKEY ? *a : *b, after = ASCENDKEY ? *b : *a;
        if (before > after && before >= 0x80 && after >= ' ') return true;
      }
    }
    // The page the key lies in may give way to a child's before the next key comes.
    std::memcpy(held.data(), key, static_cast<size_t>(KEYLENGTH));
    previous = held.data();
    previous_high = high;
  }
  return false;
}

bool ZKobjNTXTag::TAGSTORE() {
  if (TAGCHANGED) {
    ZKrecNTXHeader h;
    h.SIGBYTE = CONDITIONAL ? Morvane6NTX::kSignatureWithFor : Morvane6NTX::kSignature;
    h.INDXUPDT = static_cast<uint16_t>(file()->UPDTCTR);
    h.ROOT = ROOTBLOCK;
    h.ENTRY_SZ = ENTRYLENGTH;
    h.KEY_LGTH = static_cast<uint16_t>(KEYLENGTH);
    h.KEY_DCML = static_cast<uint16_t>(KEYDECIMALS);
    h.MAX_KEYS = MAXKEYS;
    h.MIN_KEYS = MINKEYS;
    h.KEY_FORM = KEYEXPR;
    h.UNIQUENTX = UNIQUEKEY ? 1 : 0;
    h.DESCENDNTX = ASCENDKEY ? 0 : 1;
    if (CONDITIONAL) h.FOR_FORM = FOREXPR;
    uint8_t page[NTXBLOKSIZE];
    h.encode(page);
    OWNER->PAGEWRITE(TAGBLOCK, page, NTXBLOKSIZE);
  }
  TAGCHANGED = false;
  return true;
}

const ZKobjIndexKeyData* ZKobjNTXTag::parent_entry(const ZKobjIndexKey* PIK) const {
  const ZKobjIndexKey* parent = PIK->OWNER;
  if (!parent) return nullptr;
  if (parent->CURKEY >= 0 && parent->CURKEY < parent->Count() &&
      parent->Items(parent->CURKEY)->TAG == PIK->PAGE)
    return parent->Items(parent->CURKEY);
  const int32_t at = parent->SEEKNODETAG(PIK->PAGE);
  return at >= 0 ? parent->Items(at) : nullptr;
}

bool ZKobjNTXTag::on_bottom(const ZKobjIndexKey* PIK) {
  for (const ZKobjIndexKey* x = PIK; x->OWNER; x = x->OWNER) {
    const ZKobjIndexKey* a = x->OWNER;
    if (a->Count() == 0 || a->Items(a->Count() - 1)->TAG != x->PAGE) return false;
  }
  return true;
}

bool ZKobjNTXTag::child_in_file(int32_t CHILD) {
  // After the header, on a page boundary and inside the file: the next page allocated
  // goes at the end of the file and must be none the tree already names, and a page
  // written across two others would damage both.
  return int64_t{CHILD} >= int64_t{TAGBLOCK} + NTXBLOKSIZE && CHILD % NTXBLOKSIZE == 0 &&
         OWNER->bytes_in_file(CHILD, NTXBLOKSIZE);
}

bool ZKobjNTXTag::PAGELOAD(int32_t PN, ZKobjIndexKey* PIK) {
  // 1. A page lies after the header; one past the end of the file reads short.
  if (int64_t{PN} < int64_t{TAGBLOCK} + NTXBLOKSIZE) raise_corrupted();
  uint8_t page[NTXBLOKSIZE];
  read_block(PN, page, NTXBLOKSIZE);
  PIK->ISROOT = PN == ROOTBLOCK;
  int32_t n = static_cast<int16_t>(get_le16(page));
  if (n < -1 || n > MAXKEYS) raise_corrupted();
  if (n < 0) n = 0;
  const int32_t first = Morvane6NTX::slot_at(page, 1, MAXKEYS, 4);
  if (first < 0) raise_corrupted();
  const bool interior = get_le32(page + first) != 0;
  PIK->PAGETYPE = interior ? ZKsetPageType::Node : ZKsetPageType::Leaf;
  // 2.
  const int32_t need = Morvane6NTX::kSlotHeadSize + KEYLENGTH;
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t at = Morvane6NTX::slot_at(page, i, MAXKEYS, need);
    if (at < 0) raise_corrupted();
    const uint8_t* s = page + at;
    const int32_t child = static_cast<int32_t>(get_le32(s));
    const int32_t record = static_cast<int32_t>(get_le32(s + 4));
    if (interior && !child_in_file(child)) raise_corrupted();
    ZKobjIndexKeyData* e = PIK->append_entry();
    Morvane6Index::get_text_key(*e, s + Morvane6NTX::kSlotHeadSize, KEYLENGTH);
    e->TAG = interior ? child : record;
    e->XTRA = record;
  }
  // 3. The key that follows this page in its parent, so that the leaves hold every key.
  const bool bottom = on_bottom(PIK);
  PIK->LASTENTRY = bottom;
  const ZKobjIndexKeyData* follows = parent_entry(PIK);
  if (interior) {
    const int32_t at = Morvane6NTX::slot_at(page, n + 1, MAXKEYS, 4);
    if (at < 0) raise_corrupted();
    const int32_t child = static_cast<int32_t>(get_le32(page + at));
    if (!child_in_file(child)) raise_corrupted();
    ZKobjIndexKeyData* e = PIK->append_entry();
    if (follows) {
      e->ASSIGNLINKS(follows);
    } else {
      put_top_key(*e);
      e->XTRA = 0;
    }
    e->TAG = child;
  } else if (follows && !bottom) {
    ZKobjIndexKeyData* e = PIK->append_entry();
    e->ASSIGNLINKS(follows);
    e->TAG = follows->XTRA;
  }
  return true;
}

void ZKobjNTXTag::close_part(uint8_t* page, int32_t written, int32_t count) const {
  put_le16(page, static_cast<uint16_t>(count));
  // The slot after the keys carries no record: other readers take a record there for
  // one more key.
  if (written > count && count >= 0)
    put_le32(page + slot_offset(count + 1, MAXKEYS, ENTRYLENGTH) + 4, 0);
}

// The store's pages: slots through the offset array; a full part's last key moves up
// to the parent and stays only as the slot after the keys. Every page but a leaf of the
// rightmost path keeps its last entry out of the count; an interior page without
// entries (an emptied root) reads back as an empty leaf.
class ZKobjNTXTag::ntx_store : public Morvane6Index::store_codec {
 public:
  ntx_store(ZKobjNTXTag& tag, const ZKobjIndexKey* pik, bool leaf)
      : tag_(tag), pik_(pik), leaf_(leaf) {}
  void clear(uint8_t* page) override {
    Morvane6NTX::page_init(page, tag_.MAXKEYS, tag_.ENTRYLENGTH);
  }
  void put(uint8_t* page, int32_t slot, const ZKobjIndexKey& pik, int32_t i) override {
    const ZKobjIndexKeyData* e = pik.Items(i);
    if (leaf_)
      put_slot(page, slot + 1, tag_.MAXKEYS, tag_.ENTRYLENGTH, tag_.KEYLENGTH, 0, e->TAG,
               e->bytes());
    else
      put_slot(page, slot + 1, tag_.MAXKEYS, tag_.ENTRYLENGTH, tag_.KEYLENGTH, e->TAG, e->XTRA,
               e->bytes());
  }
  void close_full(uint8_t* page, int32_t written, int32_t) override {
    tag_.close_part(page, written, written - 1);
  }
  int32_t separator_xtra(const ZKobjIndexKeyData& last) const override {
    return leaf_ ? last.TAG : last.XTRA;
  }
  void close_last(uint8_t* page, int32_t written) override {
    tag_.close_part(page, written, written - (last_counted() ? 0 : 1));
  }
  // A page holds MAX_KEYS keys and the slot after them: the entry that is not counted
  // (the rightmost link, or the key that follows a leaf) has a place of its own. Split
  // one entry early, a page of two keys would leave a part of that entry alone, a page
  // without a key.
  int32_t most_entries(int32_t max_keys) const override {
    return last_counted() ? max_keys : max_keys + 1;
  }

 private:
  bool last_counted() const { return leaf_ && on_bottom(pik_); }

  ZKobjNTXTag& tag_;
  const ZKobjIndexKey* pik_;
  bool leaf_;
};

bool ZKobjNTXTag::PAGESTORE(ZKobjIndexKey* PIK) {
  const ZKsetPageType remembered = PIK->PAGETYPE;
  const bool leaf = remembered >= ZKsetPageType::Leaf;
  // A page of the rightmost path that lost its parent's entry (it was emptied, or
  // its own rightmost child was) goes back as the parent's last entry: otherwise the
  // parent's key before it would become the parent's rightmost link and be lost.
  ZKobjIndexKey* parent = PIK->OWNER;
  if (parent && PIK->LASTENTRY && parent->SEEKNODETAG(PIK->PAGE) < 0) {
    ZKobjIndexKeyData* e = parent->append_entry();
    put_top_key(*e);
    e->TAG = PIK->PAGE;
    e->XTRA = 0;
    parent->CHANGED = true;
  }
  // 2.-5.
  ntx_store codec(*this, PIK, leaf);
  uint8_t page[NTXBLOKSIZE];
  Morvane6NTX::page_init(page, MAXKEYS, ENTRYLENGTH);
  Morvane6Index::store_split(*this, PIK, codec, page, NTXBLOKSIZE);
  return true;
}

void ZKobjNTXTag::DOINDEX() {
  Morvane6Index::build_sorted<ZKobjSortNTX>(*this, true, Morvane6Locale::PCOLLATETABLE);
}

// ---------------------------------------------------------------- ZKobjSortNTX

ZKobjSortNTX::ZKobjSortNTX(ZKobjNTXTag* ATAG, bool UNIQ, bool ASCND, const uint8_t* ACOLLATETABLE)
    : TzkSort(ATAG->KEYLENGTH + 1, UNIQ, ASCND, ACOLLATETABLE),
      CURFILE(ATAG->table()),
      CURTAG(ATAG) {}

ZKobjSortNTX::~ZKobjSortNTX() = default;

uint8_t* ZKobjSortNTX::level(int32_t LVL) {
  if (LVL >= Morvane6Index::MAXPATHDEPTH) CURTAG->raise_corrupted();
  auto& buf = NODELIST[static_cast<size_t>(LVL)];
  if (!buf) {
    buf = std::make_unique<uint8_t[]>(NTXBLOKSIZE);
    Morvane6NTX::page_init(buf.get(), CURTAG->MAXKEYS, CURTAG->ENTRYLENGTH);
  }
  return buf.get();
}

void ZKobjSortNTX::OUTPUTWORD() {
  ZKobjNTXTag& tag = *CURTAG;
  // The most keys a page that spreads the keys evenly over n div MAX_KEYS + 1 leaves.
  const int32_t n = COUNT();
  const int32_t leaves = n / tag.MAXKEYS + 1;
  KEYTOT = n == 0 ? 0 : (n + leaves - 1) / leaves;
  // A page of one key sends each key up as its own page: the levels above would never
  // close. Two keys a page is what every MAX_KEYS allows.
  if (n > 1 && KEYTOT < 2) KEYTOT = 2;
  int32_t record = 0;
  uint8_t value[Morvane6NTX::kMaxKeyLength];
  while (GETNEXTKEY(KEYWORK, record)) {
    ++KEYCNT;
    tag.build_status(Morvane6Globals::STATUSINDEXWR, KEYCNT, 0);
    Morvane6Index::put_text_key(value, KEYWORK.bytes(), tag.KEYLENGTH);
    ADDTONODE(0, record, 0, value);
  }
  close_levels();
}

void ZKobjSortNTX::ADDTONODE(int32_t LVL, int32_t TAG, int32_t LINK, const uint8_t* VALUE) {
  ZKobjNTXTag& tag = *CURTAG;
  const int32_t mk = tag.MAXKEYS, es = tag.ENTRYLENGTH, kl = tag.KEYLENGTH;
  uint8_t* b = level(LVL);
  int32_t count = static_cast<int16_t>(get_le16(b));
  if (LVL == 0 && held_leaf_) {
    // A key after the one held: the next leaf is not left empty.
    write_held_leaf();
    count = 0;
  }
  // While closing, what comes up from below is the page's rightmost link, which takes
  // the slot after the keys: a full page need not be split for it (a split would leave
  // a page of no keys, which other readers take for an empty one).
  if (count >= KEYTOT && !CLOSING) {
    if (LVL == 0) {
      // The key after a full leaf goes up between it and the next leaf, once a key comes
      // after it.
      held_leaf_ = std::move(NODELIST[0]);
      held_record_ = TAG;
      std::memcpy(held_key_, VALUE, static_cast<size_t>(kl));
      return;
    }
    const int32_t page = tag.OWNER->GETAVAILPAGE();
    // The page's last key goes up; its slot keeps the rightmost child.
    uint8_t* last = b + slot_offset(count, mk, es);
    const int32_t record = static_cast<int32_t>(get_le32(last + 4));
    uint8_t key[Morvane6NTX::kMaxKeyLength];
    std::memcpy(key, last + Morvane6NTX::kSlotHeadSize, static_cast<size_t>(kl));
    put_le32(last + 4, 0);
    put_le16(b, static_cast<uint16_t>(count - 1));
    tag.OWNER->PAGEWRITE(page, b, NTXBLOKSIZE);
    Morvane6NTX::page_init(b, mk, es);
    ADDTONODE(LVL + 1, record, page, key);
    count = 0;
  }
  put_slot(b, count + 1, mk, es, kl, LINK, TAG,
           std::string_view(reinterpret_cast<const char*>(VALUE), static_cast<size_t>(kl)));
  put_le16(b, static_cast<uint16_t>(count + 1));
}

void ZKobjSortNTX::write_held_leaf() {
  ZKobjNTXTag& tag = *CURTAG;
  const int32_t page = tag.OWNER->GETAVAILPAGE();
  tag.OWNER->PAGEWRITE(page, held_leaf_.get(), NTXBLOKSIZE);
  held_leaf_.reset();
  ADDTONODE(1, held_record_, page, held_key_);
}

void ZKobjSortNTX::spread_held_leaf() {
  ZKobjNTXTag& tag = *CURTAG;
  const int32_t mk = tag.MAXKEYS, es = tag.ENTRYLENGTH, kl = tag.KEYLENGTH;
  uint8_t* held = held_leaf_.get();
  uint8_t* last = level(0);
  const int32_t had = static_cast<int16_t>(get_le16(held));
  if (had < 2) return;
  // Keys 1..KEEP stay, key KEEP + 1 goes up in place of the held one, and the keys after
  // it and the held one make the last leaf.
  const int32_t keep = had / 2;
  int32_t to = 0;
  for (int32_t i = keep + 2; i <= had; ++i) {
    const uint8_t* s = held + slot_offset(i, mk, es);
    put_slot(last, ++to, mk, es, kl, 0, static_cast<int32_t>(get_le32(s + 4)),
             std::string_view(reinterpret_cast<const char*>(s + Morvane6NTX::kSlotHeadSize),
                              static_cast<size_t>(kl)));
  }
  put_slot(last, ++to, mk, es, kl, 0, held_record_,
           std::string_view(reinterpret_cast<const char*>(held_key_), static_cast<size_t>(kl)));
  put_le16(last, static_cast<uint16_t>(to));
  const uint8_t* up = held + slot_offset(keep + 1, mk, es);
  held_record_ = static_cast<int32_t>(get_le32(up + 4));
  std::memcpy(held_key_, up + Morvane6NTX::kSlotHeadSize, static_cast<size_t>(kl));
  // The slots given away are cleared: the one after the keys carries no record.
  for (int32_t i = keep + 1; i <= had; ++i)
    std::memset(held + slot_offset(i, mk, es), 0, static_cast<size_t>(es));
  put_le16(held, static_cast<uint16_t>(keep));
}

void ZKobjSortNTX::close_levels() {
  ZKobjNTXTag& tag = *CURTAG;
  const int32_t mk = tag.MAXKEYS, es = tag.ENTRYLENGTH, kl = tag.KEYLENGTH;
  if (held_leaf_) {
    // The last key went up after a full leaf: the last leaf would hold no key, which
    // other readers take for the end of the keys before it. The two share the held
    // leaf's keys. Its entry goes up while a full page above may still split.
    spread_held_leaf();
    write_held_leaf();
  }
  CLOSING = true;
  if (!NODELIST[0]) {
    // No key at all: the root is an empty leaf.
    tag.ROOTBLOCK = tag.OWNER->GETAVAILPAGE();
    tag.OWNER->PAGEWRITE(tag.ROOTBLOCK, level(0), NTXBLOKSIZE);
    NODELIST[0].reset();
    return;
  }
  for (int32_t lvl = 0; lvl < Morvane6Index::MAXPATHDEPTH && NODELIST[static_cast<size_t>(lvl)];
       ++lvl) {
    uint8_t* b = NODELIST[static_cast<size_t>(lvl)].get();
    const int32_t page = tag.OWNER->GETAVAILPAGE();
    const bool above =
        lvl + 1 < Morvane6Index::MAXPATHDEPTH && NODELIST[static_cast<size_t>(lvl + 1)] != nullptr;
    if (!above) tag.ROOTBLOCK = page;
    // L, the last counted slot; a leaf emptied by the last split passes up a blank key,
    // which becomes the rightmost link above and is never read as a key.
    const int32_t count = static_cast<int16_t>(get_le16(b));
    uint8_t key[Morvane6NTX::kMaxKeyLength];
    std::memset(key, ' ', sizeof key);
    int32_t record = 0;
    if (count > 0) {
      uint8_t* last = b + slot_offset(count, mk, es);
      record = static_cast<int32_t>(get_le32(last + 4));
      std::memcpy(key, last + Morvane6NTX::kSlotHeadSize, static_cast<size_t>(kl));
      if (lvl > 0) {
        put_le32(last + 4, 0);
        put_le16(b, static_cast<uint16_t>(count - 1));
      }
    }
    tag.OWNER->PAGEWRITE(page, b, NTXBLOKSIZE);
    if (above) ADDTONODE(lvl + 1, record, page, key);
    NODELIST[static_cast<size_t>(lvl)].reset();
  }
}

// ---------------------------------------------------------------- ZKobjNTXFile

ZKobjNTXFile::ZKobjNTXFile(ZKO_dBaseFld* PDB, std::string_view FN, bool READWRITE, bool SHARED,
                           bool CREATE, bool OVERWRITE)
    : single_tag_file(PDB, 1, NTXBLOKSIZE, 15) {
  if (open_file(PDB, FN, ".ntx", READWRITE, SHARED, CREATE, OVERWRITE)) UPDTCTR = 1;
}

ZKobjNTXFile::~ZKobjNTXFile() { close_tags_noexcept(); }

int32_t ZKobjNTXFile::disk_counter() {
  ZKobjNTXTag* t = tag();
  uint8_t page[NTXBLOKSIZE];
  if (!t || !read_past_cache(t->TAGBLOCK, page, NTXBLOKSIZE)) return -1;
  return static_cast<int16_t>(get_le16(page + 2));
}

bool ZKobjNTXFile::read_change_sign(int64_t& COUNTER, bool& MARKED) {
  // While its tag is being read (the tag not yet the file's), the header is where every
  // file opened has it, at the start.
  const ZKobjNTXTag* t = tag();
  const int64_t header = t ? t->TAGBLOCK : 0;
  uint8_t page[NTXBLOKSIZE];
  if (!read_past_cache(header, page, NTXBLOKSIZE)) return false;
  COUNTER = get_le16(page + 2);
  // The header holds the mark in the files this engine writes; another program's
  // header elsewhere has it read on its own.
  const int64_t at = Morvane6NTX::kChangeMarkAt - header;
  if (at >= 0 && at < NTXBLOKSIZE)
    MARKED = page[at] == Morvane6Index::CHANGEMARK;
  else
    MARKED = mark_in_file();
  return true;
}

bool ZKobjNTXFile::TAGUPDATE(int32_t AKEY, bool ISAPPEND) {
  ZKobjNTXTag* t = tag();
  if (!t) return false;
  // Go on from another program's count, so that it sees this write too.
  if (DISKFILE && DISKFILE->FILESHARED()) {
    const int32_t on_disk = disk_counter();
    if (on_disk >= 0) UPDTCTR = static_cast<int16_t>(on_disk);
  }
  // The keys first: a page found damaged on the way leaves the file unwritten, the
  // counter too.
  const bool changed = ZKobjIndexFile::TAGUPDATE(AKEY, ISAPPEND);
  if (UPDTCTR == kCounterWrap || UPDTCTR < 0) UPDTCTR = 0;
  ++UPDTCTR;
  t->TAGCHANGED = true;
  t->TAGSTORE();
  return changed;
}

bool ZKobjNTXFile::EXTERNALCHANGE() {
  if (!DISKFILE || !DISKFILE->FILESHARED()) return false;
  const int32_t on_disk = disk_counter();
  if (on_disk < 0 || on_disk == UPDTCTR) return false;
  UPDTCTR = static_cast<int16_t>(on_disk);
  return true;
}

void ZKobjNTXFile::ZAP() {
  ZKobjNTXTag* t = tag();
  if (!t || !DISKFILE) return;
  t->ROOTPAGE.reset();
  t->CURKEYINFO->TAG = 0;
  truncate_file(2 * NTXBLOKSIZE);
  t->ROOTBLOCK = NTXBLOKSIZE;
  t->TAGCHANGED = true;
  // New pages go after the empty root; a rebuild starts from it instead (REINDEX).
  NEXTAVAIL = 2 * NTXBLOKSIZE;
  UPDTCTR = 1;
  t->TAGSTORE();
  uint8_t page[NTXBLOKSIZE];
  Morvane6NTX::page_init(page, t->MAXKEYS, t->ENTRYLENGTH);
  PAGEWRITE(NTXBLOKSIZE, page, NTXBLOKSIZE);
}

void ZKobjNTXFile::rebuild_tags() {
  ZKobjNTXTag* t = tag();
  if (!t) return;
  ZAP();
  NEXTAVAIL = NTXBLOKSIZE;
  const std::string name = t->TAGNAME, key = t->KEYEXPR, cond = t->FOREXPR;
  t->INDEXTAGNEW(name, key, cond, t->ASCENDKEY, t->UNIQUEKEY);
}

int64_t ZKobjNTXFile::change_mark_offset() const { return Morvane6NTX::kChangeMarkAt; }
