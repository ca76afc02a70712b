/*
 * Keeps the memory index's pages in growable buffers, one per page number, and beside them a table
 * of where each buffer's bytes lie. ADDTAG and REINDEX build compact-format tags into the buffers.
 * GETAVAILPAGE appends buffers, PAGEREAD and PAGEWRITE copy through them, and page_view and
 * prefetch_page read the table. Once the table is made, each new buffer and each write updates it,
 * so it stays the same length as MEMCOLL.
 */
#include "tableengine/index/Morvane6MIX.h"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "classlib/ScopeGuard.h"
#include "classlib/Text.h"
#include "tableengine/index/Morvane6Index_pages.h"

bool ZKobjMemBufr::GETFROMBUFFER(void* PAGE, int32_t SIZE) const {
  // Asking for more bytes than were ever written fails, e.g. 1024 from a buffer that was last
  // grown to 512.
  if (SIZE < 0 || BUFSIZE < SIZE) return false;
  if (SIZE > 0) std::memcpy(PAGE, BUFPNTR.get(), static_cast<size_t>(SIZE));
  return true;
}

bool ZKobjMemBufr::PUTINBUFFER(const void* PAGE, int32_t SIZE) {
  if (SIZE < 0) return false;
  // The buffer is replaced only when it is too small. A shorter later write keeps BUFSIZE, so the
  // old tail stays readable.
  if (BUFSIZE < SIZE) {
    // A new allocation moves the bytes, which is why PAGEWRITE refreshes the view afterwards.
    BUFPNTR = std::make_unique<uint8_t[]>(static_cast<size_t>(SIZE));
    BUFSIZE = SIZE;
  }
  if (SIZE > 0) std::memcpy(BUFPNTR.get(), PAGE, static_cast<size_t>(SIZE));
  return true;
}

ZKobjMIXFile::ZKobjMIXFile(ZKO_dBaseFld* PDB, std::string_view FN) : ZKobjIndexFile(PDB) {
  INDEXNAME = Text::IsoUpperCase(FN);
  KEYWITHREC = true;
  NEXTAVAIL = 0;
  CREATEOK = true;
}

ZKobjMIXFile::~ZKobjMIXFile() {
  // The tags write into the buffers: close them while the buffers exist.
  close_tags_noexcept();
}

bool ZKobjMIXFile::ADDTAG(std::string_view ITN, std::string_view KEYEXP, std::string_view FOREXP,
                          bool ASCND, bool UNIQ) {
  // The new tag's pages start after every buffer in use, whatever NEXTAVAIL held.
  NEXTAVAIL = MEMCOLL.Count();
  auto* tag = new ZKobjCDXTag(this, ITN, -1);
  tag->COLLATETYPE = Morvane6CDX::ZKBYTCDXCOLLATEINFO;
  TAGLIST.Add(tag);
  // If INDEXTAGNEW raises, the tag leaves TAGLIST again; buffers it took stay in MEMCOLL.
  ScopeGuard::on_failure drop([this, tag] { TAGLIST.FREEONE(tag); });
  const bool result = tag->INDEXTAGNEW(ITN, KEYEXP, FOREXP, ASCND, UNIQ);
  tag->TAGCLOSE();
  return result;
}

void ZKobjMIXFile::REINDEX() {
  struct definition {
    std::string name, key, cond;
    bool ascending, unique;
    ZKsetCDXCollateType collation;
  };
  std::vector<definition> tags;
  // The definitions are copied out first, because TAGLIST.FREEALL frees the tag objects that hold
  // them.
  for (int32_t n = 0; n < TAGLIST.Count(); ++n) {
    const auto* tag = static_cast<const ZKobjCDXTag*>(TAGLIST.Items(n));
    tags.push_back({tag->TAGNAME, tag->KEYEXPR, tag->FOREXPR, tag->ASCENDKEY, tag->UNIQUEKEY,
                    tag->COLLATETYPE});
  }
  // The old tags go while their buffers still exist, for what closing them stores.
  close_tags();
  TAGLIST.FREEALL();
  MEMCOLL.FREEALL();
  // The views go with the buffers and are made again on the next seek; NEXTAVAIL 0 puts the first
  // rebuilt tag at buffer 0.
  views_.clear();
  views_made_ = false;
  NEXTAVAIL = 0;
  // Each ADDTAG reads the global collation, so it is set per tag and restored afterwards, even
  // when a build raises.
  ScopeGuard::restore_value collation(Morvane6CDX::ZKBYTCDXCOLLATEINFO);
  for (const definition& d : tags) {
    Morvane6CDX::ZKBYTCDXCOLLATEINFO = d.collation;
    ADDTAG(d.name, d.key, d.cond, d.ascending, d.unique);
  }
}

int32_t ZKobjMIXFile::GETAVAILPAGE() {
  if (NEXTAVAIL == -1) RESETAVAILPAGE();
  const int32_t page = NEXTAVAIL;
  // Fills any gap up to PAGE. For example, NEXTAVAIL 5 with 3 buffers adds buffers 3, 4 and 5.
  while (MEMCOLL.Count() <= page) {
    MEMCOLL.Add(new ZKobjMemBufr);
    if (views_made_) views_.emplace_back();
  }
  ++NEXTAVAIL;
  return page;
}

int32_t ZKobjMIXFile::RESETAVAILPAGE() {
  NEXTAVAIL = MEMCOLL.Count();
  return NEXTAVAIL;
}

bool ZKobjMIXFile::PAGEREAD(int64_t BLOK, void* PAGE, int32_t SIZE) {
  if (BLOK < 0 || BLOK >= MEMCOLL.Count()) return false;
  return MEMCOLL.Items(static_cast<int32_t>(BLOK))->GETFROMBUFFER(PAGE, SIZE);
}

const std::vector<ZKobjMIXFile::view>& ZKobjMIXFile::views() const {
  if (!views_made_) {
    views_.resize(static_cast<size_t>(MEMCOLL.Count()));
    for (int32_t b = 0; b < MEMCOLL.Count(); ++b)
      views_[static_cast<size_t>(b)] =
          view{MEMCOLL.Items(b)->BUFPNTR.get(), MEMCOLL.Items(b)->BUFSIZE};
    views_made_ = true;
  }
  return views_;
}

const uint8_t* ZKobjMIXFile::page_view(int64_t BLOK, int32_t SIZE) const {
  const std::vector<view>& all = views();
  if (BLOK < 0 || static_cast<uint64_t>(BLOK) >= all.size() || SIZE < 0) return nullptr;
  const view& v = all[static_cast<size_t>(BLOK)];
  // Returns nil for a buffer never written or one shorter than SIZE.
  return v.size >= SIZE && v.bytes ? v.bytes : nullptr;
}

void ZKobjMIXFile::prefetch_page(int64_t BLOK) const {
  const std::vector<view>& all = views();
  if (BLOK < 0 || static_cast<uint64_t>(BLOK) >= all.size()) return;
  const view& v = all[static_cast<size_t>(BLOK)];
  // Only hints every 64-byte step of the buffer; nothing is read.
  for (int32_t at = 0; at < v.size; at += 64) __builtin_prefetch(v.bytes + at);
}

bool ZKobjMIXFile::pages_stay_current() { return true; }

int64_t ZKobjMIXFile::kept_interior_entries() const { return std::numeric_limits<int64_t>::max(); }

bool ZKobjMIXFile::PAGEWRITE(int64_t BLOK, const void* PAGE, int32_t SIZE) {
  if (BLOK < 0 || BLOK >= MEMCOLL.Count()) return false;
  // Raised for every write to an existing buffer, before the copy.
  ++page_generation_;
  ZKobjMemBufr* b = MEMCOLL.Items(static_cast<int32_t>(BLOK));
  const bool ok = b->PUTINBUFFER(PAGE, SIZE);
  if (views_made_) views_[static_cast<size_t>(BLOK)] = view{b->BUFPNTR.get(), b->BUFSIZE};
  return ok;
}
