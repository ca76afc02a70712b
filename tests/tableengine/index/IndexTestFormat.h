// A small index format for the tests of the generic model: pages of 512 bytes kept in
// a map (or, for the disk tests, in the index file at page × 512), few entries per
// page so that three levels come from a handful of keys, and KEYWITHREC switchable.
//
// Header (page 0): 0 root (4), 4 max keys (2), 6 key type, 7 unique, 8 key length (2),
//                  10 key expression (zero-terminated, 200), 210 FOR condition (200).
// Page:            0 interior (1), 1 count (2), then entries of kSlot bytes:
//                  0 TAG (4), 4 XTRA (4), 8 variant type (1), 9 length (1), 10 key bytes.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tableengine/index/Morvane6Index.h"
#include "tableengine/index/Morvane6Index_pages.h"

namespace indextest {

using Morvane6Tools::get_le16;
using Morvane6Tools::get_le32;
using Morvane6Tools::put_le16;
using Morvane6Tools::put_le32;

// Pages are 512 bytes both in the in-memory map and on disk, where page P starts at byte P × 512.
inline constexpr int32_t kPageSize = 512;
inline constexpr int32_t kKeyRoom = 40;
// An entry takes 10 bytes of TAG, XTRA, type and length plus 40 key bytes, so 50; after the 3-byte
// page header a page holds at most (512 - 3) / 50 = 10 entries.
inline constexpr int32_t kSlot = 10 + kKeyRoom;

class TestIndexFile;

class TestIndexTag : public ZKobjIndexTag {
 public:
  TestIndexTag(ZKobjIndexFile* file, std::string_view name, int32_t header, uint16_t max_keys);

  // Numeric keys become floats unless they are empty or already float; character keys lose
  // trailing blanks only when DOTRIM is set and the value is text.
  void ADJUSTVALUE(TzkVariant& AKEY, bool DOTRIM) override {
    if (KEYTYPE == 'N') {
      if (AKEY.TYPEOFVAR() != zkvtFloat && !AKEY.is_empty()) AKEY.PUTFLOAT(AKEY.GETFLOAT());
      return;
    }
    if (KEYTYPE == 'C' && AKEY.TYPEOFVAR() == zkvtText && DOTRIM) AKEY.TRIMR();
  }

  bool INDEXTAGNEW(std::string_view ITN, std::string_view KEYEXP, std::string_view FOREXP,
                   bool ASCND, bool UNIQ) override {
    // The expressions are capped at 199 bytes so that each 200-byte header field keeps a zero
    // terminator. Key type and length come from one evaluation on a probe; when that fails they
    // keep their previous values.
    ZKobjIndexTag::INDEXTAGNEW(ITN, KEYEXP, FOREXP, ASCND, UNIQ);
    Morvane6Index::require_text_fits("key expression", KEYEXP, 199);
    Morvane6Index::require_text_fits("FOR condition", FOREXP, 199);
    ZKobjIndexKeyData probe(Morvane6Index::KEYWORKSIZE);
    bool chg = false;
    if (SOLVEEXPRESSION(probe, chg)) {
      KEYTYPE = probe.TYPEOFVAR() == zkvtFloat ? 'N' : probe.TYPEOFVAR() == zkvtDate ? 'D' : 'C';
      KEYLENGTH = static_cast<int16_t>(probe.SIZEOFVAR());
    }
    // The empty root must exist and be in the header before the first KEYADD.
    empty_root();
    ZKO_dBaseFld* t = table();
    // With no table or no records, only the empty root is written.
    if (t && t->NUMRECS > 0) {
      std::vector<std::pair<std::unique_ptr<ZKobjIndexKeyData>, int32_t>> keys;
      build_collect(true, [&](TzkVariant& key, int32_t recno) {
        auto k = std::make_unique<ZKobjIndexKeyData>(Morvane6Index::KEYWORKSIZE);
        Morvane6Index::assign_value(*k, key);
        keys.emplace_back(std::move(k), recno);
      });
      build_status(Morvane6Globals::STATUSSTART, Morvane6Globals::STATUSINDEXWR,
                   static_cast<int32_t>(keys.size()));
      int32_t n = 0;
      for (auto& [key, recno] : keys) {
        // TAG and XTRA both carry the record number.
        key->TAG = key->XTRA = recno;
        KEYADD(*key);
        build_status(Morvane6Globals::STATUSINDEXWR, ++n, 0);
      }
      TAGCLOSE();
    }
    build_finish();
    return true;
  }

  void empty_root() {
    // An all-zero page reads back as a leaf with no entries. TAGCHANGED is set because TAGSTORE
    // writes nothing without it.
    ROOTBLOCK = OWNER->GETAVAILPAGE();
    uint8_t page[kPageSize] = {};
    OWNER->PAGEWRITE(ROOTBLOCK, page, kPageSize);
    TAGCHANGED = true;
    TAGSTORE();
  }

  // The root link is read from the stored header, not from ROOTBLOCK, so a test sees what the file
  // actually holds.
  int32_t GETTAGROOT() override {
    uint8_t head[kPageSize];
    read_block(TAGBLOCK, head, kPageSize);
    return static_cast<int32_t>(get_le32(head));
  }

  bool PAGELOAD(int32_t PN, ZKobjIndexKey* PIK) override {
    uint8_t page[kPageSize];
    read_block(PN, page, kPageSize);
    ++loads;
    int32_t n = get_le16(page + 1);
    // An interior page left without entries reads back as an empty leaf.
    bool interior = page[0] != 0 && n > 0;
    // Setting false_root to the root page makes that page load as a non-root.
    PIK->ISROOT = PN == ROOTBLOCK && PN != false_root;
    PIK->PAGETYPE = interior ? (PIK->ISROOT ? ZKsetPageType::Root : ZKsetPageType::Node)
                             : (PIK->ISROOT ? ZKsetPageType::RootLeaf : ZKsetPageType::Leaf);
    // A count that cannot fit in a page is refused; for example 11 entries need 11 × 50 + 3 = 553
    // bytes.
    if (n * kSlot + 3 > kPageSize) raise_corrupted();
    for (int32_t k = 0; k < n; ++k) {
      const uint8_t* e = page + 3 + k * kSlot;
      ZKobjIndexKeyData* entry = PIK->append_entry();
      // A damaged length byte is capped at 40 so that a read never runs past its slot.
      entry->PUTBINARY(e + 10, std::min<int32_t>(e[9], kKeyRoom));
      entry->SETTYPEOFVAR(static_cast<TzkVariantType>(e[8]));
      entry->TAG = static_cast<int32_t>(get_le32(e));
      entry->XTRA = static_cast<int32_t>(get_le32(e + 4));
    }
    return true;
  }

  bool PAGESTORE(ZKobjIndexKey* PIK) override {
    ++stores;
    // With fail_stores at 1 the next store raises; at 0 no store ever raises.
    if (fail_stores > 0 && --fail_stores == 0) throw EMorvaneError("Error writing to %s", "test");
    const ZKsetPageType type = PIK->PAGETYPE;
    // Interior is decided by `type < Leaf`, so this depends on the enum order.
    const bool interior = type < ZKsetPageType::Leaf;
    // Once a page has split off parts it is no longer the root: Root becomes Node and RootLeaf
    // becomes Leaf.
    const ZKsetPageType after = type == ZKsetPageType::Root       ? ZKsetPageType::Node
                                : type == ZKsetPageType::RootLeaf ? ZKsetPageType::Leaf
                                                                  : type;
    const int32_t n = PIK->Count();
    // An overfull page splits off its leading parts to fresh pages. With MAXKEYS 3 and 4 entries:
    // 2 go to a fresh page and 2 stay. With 8 entries: 3 go to fresh page A, 3 to fresh page B,
    // and 2 stay in PIK->PAGE.
    int32_t limit = n > MAXKEYS ? std::min<int32_t>(n - n / 2, MAXKEYS) : n;
    uint8_t page[kPageSize] = {};
    int32_t in_part = 0;
    for (int32_t k = 0; k < n; ++k) {
      if (in_part == limit) {
        page[0] = interior ? 1 : 0;
        put_le16(page + 1, static_cast<uint16_t>(in_part));
        int32_t fresh = OWNER->GETAVAILPAGE();
        ZKobjIndexKeyData separator(Morvane6Index::KEYWORKSIZE);
        // The separator copies the links of the last entry of the part that was just filled and
        // points at the fresh page.
        separator.ASSIGNLINKS(PIK->Items(k - 1));
        separator.TAG = fresh;
        PIK->ADDNODEKEY(&separator);
        PIK->PAGETYPE = after;
        OWNER->PAGEWRITE(fresh, page, kPageSize);
        std::memset(page, 0, sizeof page);
        in_part = 0;
        limit = MAXKEYS;
      }
      const ZKobjIndexKeyData* entry = PIK->Items(k);
      uint8_t* e = page + 3 + in_part * kSlot;
      put_le32(e, static_cast<uint32_t>(entry->TAG));
      put_le32(e + 4, static_cast<uint32_t>(entry->XTRA));
      e[8] = entry->TYPEOFVAR();
      int32_t len = std::min<int32_t>(entry->SIZEOFVAR(), kKeyRoom);
      e[9] = static_cast<uint8_t>(len);
      if (len > 0) std::memcpy(e + 10, entry->MEMORY(), static_cast<size_t>(len));
      ++in_part;
    }
    page[0] = interior ? 1 : 0;
    put_le16(page + 1, static_cast<uint16_t>(in_part));
    // The remainder, the last part, keeps the page's own number.
    OWNER->PAGEWRITE(PIK->PAGE, page, kPageSize);
    return true;
  }

  bool TAGLOAD() override {
    uint8_t head[kPageSize];
    read_block(TAGBLOCK, head, kPageSize);
    ROOTBLOCK = static_cast<int32_t>(get_le32(head));
    MAXKEYS = get_le16(head + 4);
    KEYTYPE = static_cast<char>(head[6]);
    // The key length, expression and FOR condition are read back from the fixed header places;
    // each text ends at its first zero byte.
    UNIQUEKEY = head[7] != 0;
    KEYLENGTH = static_cast<int16_t>(get_le16(head + 8));
    KEYEXPR = reinterpret_cast<const char*>(head + 10);
    FOREXPR = reinterpret_cast<const char*>(head + 210);
    // A tag counts as conditional exactly when its FOR text is not empty.
    CONDITIONAL = !FOREXPR.empty();
    POSTTAGEXPRESSION();
    POSTTAGFILTER();
    // Cleared so that a following TAGSTORE writes nothing until something changes.
    TAGCHANGED = false;
    return true;
  }

  bool TAGSTORE() override {
    if (!TAGCHANGED) return true;
    uint8_t head[kPageSize] = {};
    put_le32(head, static_cast<uint32_t>(ROOTBLOCK));
    put_le16(head + 4, MAXKEYS);
    head[6] = static_cast<uint8_t>(KEYTYPE);
    head[7] = UNIQUEKEY ? 1 : 0;
    put_le16(head + 8, static_cast<uint16_t>(KEYLENGTH));
    std::memcpy(head + 10, KEYEXPR.data(), std::min<size_t>(KEYEXPR.size(), 199));
    std::memcpy(head + 210, FOREXPR.data(), std::min<size_t>(FOREXPR.size(), 199));
    OWNER->PAGEWRITE(TAGBLOCK, head, kPageSize);
    TAGCHANGED = false;
    return true;
  }

  void check_key(const TzkVariant& KEY) override {
    // Keys longer than 40 bytes are refused here, because PAGESTORE would otherwise cut them
    // silently.
    if (KEY.SIZEOFVAR() > kKeyRoom)
      throw EMorvaneError(Morvane6Constants::ZKERRSORTLENGTH, kKeyRoom, KEY.SIZEOFVAR());
  }

  // Both counters include every call, so a store that raises is counted too.
  int32_t loads = 0;
  int32_t stores = 0;
  int32_t fail_stores = 0;  // the n-th store from now raises
  int32_t false_root = -1;  // a page that does not read as a root
};

class TestIndexFile : public ZKobjIndexFile {
 public:
  // In memory; pages start at 1, the header of the first tag takes page 0.
  TestIndexFile(ZKO_dBaseFld* table, bool key_with_rec) : ZKobjIndexFile(table) {
    KEYWITHREC = key_with_rec;
    // Starting at 0 gives the first tag's header page 0, because the tag constructor takes the
    // next free page.
    NEXTAVAIL = 0;
    CREATEOK = true;
  }
  // On disk, at page × 512.
  TestIndexFile(ZKO_dBaseFld* table, const std::string& name, bool create, bool shared = true)
      : ZKobjIndexFile(table), on_disk(true) {
    DISKFILE = INDEXFILEOPEN(table, name, ".tix", true, shared, create, create);
    CREATEOK = DISKFILE != nullptr;
    // A value of -1 makes the next GETAVAILPAGE recompute the free page from the file's end.
    NEXTAVAIL = create ? 0 : -1;
  }
  ~TestIndexFile() override { close_tags_noexcept(); }

  TestIndexTag* add(std::string_view name, uint16_t max_keys) {
    auto* tag = new TestIndexTag(this, name, -1, max_keys);
    TAGLIST.Add(tag);
    return tag;
  }
  // The default of 3 keys per page lets a handful of keys reach three levels; the tag is always
  // ascending.
  TestIndexTag* make_tag(std::string_view key, uint16_t max_keys = 3, std::string_view cond = {},
                         bool unique = false) {
    TestIndexTag* tag = add("T", max_keys);
    tag->INDEXTAGNEW("T", key, cond, true, unique);
    return tag;
  }
  // A tag object over the header at page 0, as a reopened file has it.
  TestIndexTag* reopen_tag() {
    // The 0 given for max keys is replaced by the value TAGLOAD reads from the header.
    auto* tag = new TestIndexTag(this, "T", 0, 0);
    TAGLIST.Add(tag);
    return tag;
  }

  // This hands out page numbers in steps of 1; PAGEREAD and PAGEWRITE scale them to bytes.
  int32_t GETAVAILPAGE() override {
    if (NEXTAVAIL == -1) RESETAVAILPAGE();
    return NEXTAVAIL++;
  }
  int32_t RESETAVAILPAGE() override {
    // On disk the next page is the first whole page past the allocated end; in memory it is one
    // past the highest page written, or 0 when nothing has been written.
    if (on_disk)
      NEXTAVAIL = static_cast<int32_t>(allocation_end(kPageSize) / kPageSize);
    else
      NEXTAVAIL = pages.empty() ? 0 : pages.rbegin()->first + 1;
    return NEXTAVAIL;
  }
  bool PAGEREAD(int64_t BLOK, void* PAGE, int32_t SIZE) override {
    if (on_disk) return ZKobjIndexFile::PAGEREAD(BLOK * kPageSize, PAGE, SIZE);
    auto it = pages.find(static_cast<int32_t>(BLOK));
    // In memory, a page that was never written fails the read.
    if (it == pages.end()) return false;
    std::memcpy(PAGE, it->second.data(), static_cast<size_t>(SIZE));
    return true;
  }
  bool PAGEWRITE(int64_t BLOK, const void* PAGE, int32_t SIZE) override {
    if (on_disk) return ZKobjIndexFile::PAGEWRITE(BLOK * kPageSize, PAGE, SIZE);
    auto& image = pages[static_cast<int32_t>(BLOK)];
    image.assign(static_cast<const uint8_t*>(PAGE), static_cast<const uint8_t*>(PAGE) + SIZE);
    return true;
  }

  // Reports a change by another program this many times.
  bool EXTERNALCHANGE() override {
    // With external at 2, the calls give true, true, then false.
    if (external == 0) return false;
    --external;
    return true;
  }

  bool on_disk = false;
  int32_t external = 0;
  std::map<int32_t, std::vector<uint8_t>> pages;
};

inline TestIndexTag::TestIndexTag(ZKobjIndexFile* file, std::string_view name, int32_t header,
                                  uint16_t max_keys)
    : ZKobjIndexTag(file, name, header) {
  TAGSIG = "tst";
  // MAXKEYS from the argument holds only for new tags; TAGLOAD overwrites it.
  DEFAULTLEN = 10;
  MAXKEYS = max_keys;
  // A header of -1 means a new tag: it takes a fresh header page, which TAGSTORE writes later. Any
  // other value is read at once.
  if (header == -1) {
    TAGBLOCK = file->GETAVAILPAGE();
    TAGCHANGED = true;
  } else {
    TAGLOAD();
  }
}

}  // namespace indextest
