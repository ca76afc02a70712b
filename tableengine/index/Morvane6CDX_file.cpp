// The compound file of the compact format: its tag of tag names, tags added, replaced,
// deleted and rebuilt, pages at the end of the file and the change counter that tells
// a sharing program about foreign writes.
#include <exception>
#include <vector>

#include "classlib/ScopeGuard.h"
#include "classlib/StdErr.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/index/Morvane6CDX.h"
#include "tableengine/index/Morvane6Index_pages.h"

using namespace Morvane6CDX;
using Morvane6Tools::get_be32;

namespace {

// Tag names are the compound tag's keys, which are this long.
constexpr int32_t kTagNameLength = 10;
// The change counter's place in the compound header, and the bytes read for it.
constexpr int32_t kCounterAt = 8;
constexpr int32_t kCounterBytes = 16;
// Longest base name the compound tag is given.
constexpr size_t kMaxBaseName = 259;

}  // namespace

ZKobjCDXFile::ZKobjCDXFile(ZKO_dBaseFld* PDB, std::string_view FN, bool READWRITE, bool SHARED,
                           bool CREATE, bool OVERWRITE)
    : ZKobjIndexFile(PDB) {
  // Pages are numbered by their byte offsets and allocated a page at a time.
  block_unit_ = 1;
  allocation_step_ = CDXBLOKSIZE;
  // The collation switch goes back to Machine when the constructor ends, however it
  // ends: a new file object always starts from Machine.
  ScopeGuard::on_exit collation(
      []() noexcept { ZKBYTCDXCOLLATEINFO = ZKsetCDXCollateType::Machine; });
  // 1.-2.
  DISKFILE = INDEXFILEOPEN(PDB, FN, ".cdx", READWRITE, SHARED, CREATE, OVERWRITE);
  if (!DISKFILE) return;
  // 3.
  KEYWITHREC = true;
  ScopeGuard::restore_value opening(CDXOPENING, true);
  // 4.-5. Only a file created empty is given a new compound header: an existing file
  // too short for its header is damaged, and is refused as it is, never written over.
  if (CREATE && DISKFILE->ZKFILESIZE() == 0) {
    create_compound();
  } else {
    // A file left marked is refused as a damaged one is: CORRUPTED, not opened.
    bool marked = false;
    try {
      marked = refuse_marked_file();
    } catch (const EMorvaneError&) {
      CORRUPTED = true;
    }
    if (!CORRUPTED) load_tags();
    if (marked && !CORRUPTED) adopt_mark();
  }
  // 6. (collation) on leaving; 7.
  if (!CORRUPTED) mark_production(PDB);
  // 8.
  CREATEOK = !CORRUPTED;
}

ZKobjCDXFile::~ZKobjCDXFile() {
  close_compound();
  close_tags_noexcept();
}

std::string ZKobjCDXFile::base_name() const {
  std::string name = Morvane6Tools::extract_file_name(disk_name());
  name = Morvane6Tools::change_file_ext(name, "");
  if (name.size() > kMaxBaseName) name.resize(kMaxBaseName);
  return name;
}

bool ZKobjCDXFile::valid_header(int64_t OFFSET) {
  // The compound header takes the first two pages; a tag header is two whole pages.
  if (OFFSET < CDXHEADERSIZE || OFFSET % CDXBLOKSIZE != 0) return false;
  return OFFSET + CDXHEADERSIZE <= DISKFILE->ZKFILESIZE();
}

void ZKobjCDXFile::load_tags() {
  // 4.
  COMPOUNDTAG = std::make_unique<ZKobjCDXTag>(this, base_name(), 0);
  if (CORRUPTED) return;
  if (COMPOUNDTAG->KEYLENGTH < 1) {
    CORRUPTED = true;
    return;
  }
  COMPOUNDTAG->OPTFLAGS = CDXOPTCOMPOUND;
  RESETAVAILPAGE();
  COMPOUNDTAG->TAGOPEN(0);
  // Every tag takes two pages of its own: more entries than that is a compound tag
  // whose pages lead back into themselves.
  const int64_t most = DISKFILE->ZKFILESIZE() / CDXHEADERSIZE;
  while (!COMPOUNDTAG->TAGEOF && !CORRUPTED) {
    const int32_t offset = COMPOUNDTAG->CURKEYINFO->TAG;
    if (TAGLIST.Count() >= most || !valid_header(offset)) {
      CORRUPTED = true;
      break;
    }
    const std::string name = Text::IsoUpperCase(Text::TrimRight(COMPOUNDTAG->CURKEYINFO->bytes()));
    auto tag = std::make_unique<ZKobjCDXTag>(this, name, offset);
    // A tag without a key expression cannot be kept current.
    if (CORRUPTED || tag->KEYEXPR.empty()) {
      CORRUPTED = true;
      break;
    }
    TAGLIST.Add(tag.release());
    COMPOUNDTAG->KEYREAD(Morvane6Globals::NEXT_RECORD);
  }
  if (CORRUPTED) COMPOUNDTAG->ROOTPAGE.reset();
}

void ZKobjCDXFile::create_compound() {
  // 5. The header takes offsets 0 and 512, the empty root leaf 1024.
  NEXTAVAIL = 0;
  const std::string name = base_name();
  COMPOUNDTAG = std::make_unique<ZKobjCDXTag>(this, name, -1);
  COMPOUNDTAG->OPTFLAGS = CDXOPTCOMPOUND;
  COMPOUNDTAG->COLLATETYPE = ZKsetCDXCollateType::Machine;
  COMPOUNDTAG->INDEXTAGNEW(name, {}, {}, true, false);
  COMPOUNDTAG->TAGOPEN(0);
}

void ZKobjCDXFile::close_compound() {
  if (!COMPOUNDTAG) return;
  try {
    COMPOUNDTAG->TAGCLOSE();
  } catch (const std::exception& e) {
    StdErr::WriteLn(std::string("Error closing index ") + disk_name() + ": " + e.what());
  } catch (...) {
    StdErr::WriteLn(std::string("Error closing index ") + disk_name());
  }
  COMPOUNDTAG.reset();
}

bool ZKobjCDXFile::seek_entry(const ZKobjIndexTag& T) {
  COMPOUNDTAG->TAGOPEN(2);
  ZKobjIndexKeyData key(Morvane6Index::KEYWORKSIZE);
  key.PUTSTRING(T.TAGNAME);
  COMPOUNDTAG->ADJUSTVALUE(key, true);
  key.TAG = key.XTRA = T.TAGBLOCK;
  // Another writer may have listed the name in another letter case: then the entry is
  // found by its header offset alone.
  if (COMPOUNDTAG->ROOTPAGE->SEEKKEY(T.TAGBLOCK, &key, -1) != 0 &&
      !COMPOUNDTAG->ROOTPAGE->SEEKRECNUM(T.TAGBLOCK))
    return false;
  COMPOUNDTAG->ROOTPAGE->RETRIEVEKEY(COMPOUNDTAG->CURKEYINFO.get());
  return true;
}

std::unique_ptr<ZKobjCDXTag> ZKobjCDXFile::take_tag(ZKobjIndexTag* T) {
  TAGLIST.Remove(T);
  return std::unique_ptr<ZKobjCDXTag>(static_cast<ZKobjCDXTag*>(T));
}

bool ZKobjCDXFile::ADDTAG(std::string_view ITN, std::string_view KEYEXP, std::string_view FOREXP,
                          bool ASCND, bool UNIQ) {
  if (!DISKFILE || !COMPOUNDTAG || CORRUPTED) return false;
  // A longer name does not fit the compound tag's keys.
  Morvane6Index::require_text_fits("tag name", ITN, kTagNameLength);
  // 2.
  const std::string name = Text::IsoUpperCase(ITN);
  // 4.-5. The new tag is built before the old one goes, so that a build that fails or
  // a key that cannot be evaluated leaves the file listing what it listed.
  auto fresh = std::make_unique<ZKobjCDXTag>(this, ITN, -1);
  fresh->COLLATETYPE = ZKBYTCDXCOLLATEINFO;
  if (rebuilt_form_) fresh->take_form_of(*rebuilt_form_);
  bool result = false;
  {
    ScopeGuard::on_failure reclaim([this] { RESETAVAILPAGE(); });
    result = fresh->INDEXTAGNEW(ITN, KEYEXP, FOREXP, ASCND, UNIQ);
  }
  if (!result) {
    RESETAVAILPAGE();
    return false;
  }
  // 1., 3. The last tag of the name is replaced; its pages stay in the file unused.
  ZKobjIndexTag* same = nullptr;
  for (ZKobjIndexTag* t : TAGLIST)
    if (Text::IsoSameText(t->TAGNAME, name)) same = t;
  COMPOUNDTAG->TAGOPEN(0);
  if (same) {
    if (seek_entry(*same)) COMPOUNDTAG->ROOTPAGE->DELETEKEY();
    take_tag(same).reset();
  }
  // 4.
  ZKobjCDXTag* tag = fresh.get();
  TAGLIST.Add(fresh.release());
  // 6.
  list_tag(name, tag->TAGBLOCK);
  // 7.
  return result;
}

void ZKobjCDXFile::list_tag(std::string_view NAME, int32_t HEADER) {
  ZKobjIndexKeyData key(Morvane6Index::KEYWORKSIZE);
  key.PUTSTRING(NAME);
  COMPOUNDTAG->ADJUSTVALUE(key, true);
  key.TAG = HEADER;
  COMPOUNDTAG->KEYADD(key);
  if (COMPOUNDTAG->ROOTPAGE) COMPOUNDTAG->ROOTPAGE->CHANGED = true;
  COMPOUNDTAG->TAGCLOSE();
}

void ZKobjCDXFile::carry_tag(std::unique_ptr<ZKobjCDXTag> T) {
  uint8_t head[CDXHEADERSIZE];
  if (!read_rebuilt_page(T->TAGBLOCK, head, CDXHEADERSIZE))
    throw EMorvaneError(Morvane6Constants::ZKERRINDEXCORRUPTED, disk_name() + "->" + T->TAGNAME);
  // Page layout as ZKobjCDXTag reads it: NODE_ATR bit 1 a leaf; LEFT_PTR and RGHT_PTR
  // at 4 and 8 (-1 none); an interior page's ENTRY_CT entries from byte 12, each the
  // key, the record and the child page (both big-endian).
  constexpr int32_t kAttributes = 0, kCount = 2, kLeft = 4, kRight = 8, kEntries = 12;
  const int32_t key_length = T->KEYLENGTH;
  const int32_t entry = key_length + 8;
  const auto child_at = [&](int32_t k) { return kEntries + k * entry + key_length + 4; };
  tree_form form;
  form.page_size = CDXBLOKSIZE;
  form.children = [&](const uint8_t* page, std::vector<int64_t>& children) {
    if (Morvane6Tools::get_le16(page + kAttributes) & 2) return true;
    const int32_t count = Morvane6Tools::get_le16(page + kCount);
    if (count < 1 || kEntries + count * entry > CDXBLOKSIZE) return false;
    for (int32_t k = 0; k < count; ++k) {
      const uint32_t child = get_be32(page + child_at(k));
      if (child == 0 || child % CDXBLOKSIZE != 0 || child > 0x7FFFFFFFu) return false;
      children.push_back(child);
    }
    return true;
  };
  form.relink = [&](uint8_t* page, const std::function<int64_t(int64_t)>& new_of, int64_t) {
    for (int32_t at : {kLeft, kRight}) {
      const auto link = static_cast<int32_t>(Morvane6Tools::get_le32(page + at));
      const int64_t moved = link == -1 ? -1 : new_of(link);
      Morvane6Tools::put_le32(page + at, static_cast<uint32_t>(moved));
    }
    if (Morvane6Tools::get_le16(page + kAttributes) & 2) return;
    const int32_t count = Morvane6Tools::get_le16(page + kCount);
    for (int32_t k = 0; k < count; ++k)
      Morvane6Tools::put_be32(page + child_at(k),
                              static_cast<uint32_t>(new_of(get_be32(page + child_at(k)))));
  };
  // The header's two pages first, as a build takes them; written once the pages it
  // names are.
  const int32_t header = GETAVAILPAGE();
  GETAVAILPAGE();
  int64_t first = 0, last = 0;
  const auto root = static_cast<int32_t>(
      carry_tree(*T, static_cast<int32_t>(Morvane6Tools::get_le32(head)), form, first, last));
  Morvane6Tools::put_le32(head, static_cast<uint32_t>(root));
  PAGEWRITE(header, head, CDXHEADERSIZE);
  T->TAGBLOCK = header;
  T->ROOTBLOCK = root;
  COMPOUNDTAG->TAGOPEN(0);
  list_tag(T->TAGNAME, header);
  TAGLIST.Add(T.release());
}

bool ZKobjCDXFile::DELETETAG(std::string_view ITN) {
  if (!DISKFILE || !COMPOUNDTAG || CORRUPTED || TAGLIST.Count() == 0) return false;
  ZKobjIndexTag* found = nullptr;
  for (ZKobjIndexTag* t : TAGLIST)
    if (Text::IsoSameText(t->TAGNAME, ITN)) found = t;
  if (!found) return false;
  if (seek_entry(*found)) COMPOUNDTAG->ROOTPAGE->DELETEKEY();
  take_tag(found).reset();
  COMPOUNDTAG->ROOTPAGE->CHANGED = true;
  COMPOUNDTAG->TAGCLOSE();
  if (TAGLIST.Count() == 0) REINDEX();
  return true;
}

void ZKobjCDXFile::leave_old_file() {
  ZKobjIndexFile::leave_old_file();
  if (!COMPOUNDTAG) return;
  try {
    COMPOUNDTAG->TAGCLOSE();
  } catch (...) {
    // The rebuild makes the compound tag new.
  }
}

void ZKobjCDXFile::reload_tags() {
  // Reading the tags must not change the collation a caller chose for new tags.
  ScopeGuard::restore_value collation(ZKBYTCDXCOLLATEINFO);
  ScopeGuard::restore_value opening(CDXOPENING, true);
  COMPOUNDTAG.reset();
  TAGLIST.FREEALL();
  CORRUPTED = false;
  if (DISKFILE->ZKFILESIZE() > CDXBLOKSIZE)
    load_tags();
  else
    CORRUPTED = true;
  CREATEOK = !CORRUPTED;
}

void ZKobjCDXFile::rebuild_tags() {
  // 1. The paths were left with the old file; nothing of them reaches this one.
  // 3. The new file starts empty.
  truncate_file(0);
  NEXTAVAIL = 0;
  // 2.
  std::vector<std::unique_ptr<ZKobjCDXTag>> old;
  while (TAGLIST.Count() > 0) old.push_back(take_tag(TAGLIST.First()));
  COMPOUNDTAG.reset();
  // 4.
  create_compound();
  // 5. Each tag keeps its collation: the switch is a caller's choice for new tags.
  for (auto& t : old) {
    // A tag set aside cannot be built; it is carried over as it stands.
    if (!t->compiled()) {
      carry_tag(std::move(t));
      continue;
    }
    ScopeGuard::restore_value collation(ZKBYTCDXCOLLATEINFO, t->COLLATETYPE);
    // ... and its key form, which another program may read.
    ScopeGuard::restore_value form(rebuilt_form_, t.get());
    ADDTAG(t->TAGNAME, t->KEYEXPR, t->CONDITIONAL ? t->FOREXPR : std::string(), t->ASCENDKEY,
           t->UNIQUEKEY);
  }
  // 6. (the old objects go with the list)
}

int64_t ZKobjCDXFile::change_mark_offset() const { return kChangeMarkAt; }

bool ZKobjCDXFile::TAGUPDATE(int32_t AKEY, bool ISAPPEND) {
  const bool changed = ZKobjIndexFile::TAGUPDATE(AKEY, ISAPPEND);
  if (!changed || !COMPOUNDTAG) return changed;
  // A shared file's counter goes on from the one on disk: counted on from this
  // object's own, it could come back to a value a reader noted after another
  // program's write, and that reader would miss this write. A foreign write this
  // object has not reported yet is reported by the next EXTERNALCHANGE.
  int32_t counted = COMPOUNDTAG->CHGINDICATOR;
  int32_t on_disk = 0;
  if (DISKFILE && DISKFILE->FILESHARED() && disk_counter(on_disk) && on_disk != counted) {
    counted = on_disk;
    foreign_change_unreported_ = true;
  }
  // The counter wraps as a signed 32-bit value.
  COMPOUNDTAG->CHGINDICATOR = static_cast<int32_t>(static_cast<uint32_t>(counted) + 1u);
  // The header is written whole: the root is taken from the file, where another
  // program may have moved it while this object was not looking.
  COMPOUNDTAG->ROOTBLOCK = COMPOUNDTAG->GETTAGROOT();
  COMPOUNDTAG->TAGCHANGED = true;
  COMPOUNDTAG->TAGSTORE();
  return changed;
}

bool ZKobjCDXFile::disk_counter(int32_t& COUNTER) {
  uint8_t head[kCounterBytes];
  if (!read_past_cache(0, head, kCounterBytes)) return false;
  COUNTER = static_cast<int32_t>(get_be32(head + kCounterAt));
  return true;
}

bool ZKobjCDXFile::EXTERNALCHANGE() {
  if (!DISKFILE || !COMPOUNDTAG || CDXOPENING) return false;
  if (!DISKFILE->FILESHARED() || DISKFILE->LOCKCOUNT() >= 1) return false;
  int32_t on_disk = 0;
  if (!disk_counter(on_disk)) return false;
  if (on_disk == COMPOUNDTAG->CHGINDICATOR && !foreign_change_unreported_) return false;
  COMPOUNDTAG->CHGINDICATOR = on_disk;
  foreign_change_unreported_ = false;
  return true;
}

bool ZKobjCDXFile::read_change_sign(int64_t& COUNTER, bool& MARKED) {
  if (!COMPOUNDTAG || CDXOPENING) return false;
  // The counter and the mark lie in the first bytes of the compound header.
  uint8_t head[kChangeMarkAt + 1];
  if (!read_past_cache(0, head, sizeof head)) return false;
  COUNTER = get_be32(head + kCounterAt);
  MARKED = head[kChangeMarkAt] == Morvane6Index::CHANGEMARK;
  return true;
}
