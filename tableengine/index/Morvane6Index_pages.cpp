// The page model: one page of a tag's root-to-leaf path, its walkers, its seek, and the
// entry changes that keep every separator above a changed page current.
#include "tableengine/index/Morvane6Index_pages.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "classlib/ScopeGuard.h"
#include "tableengine/Morvane6Locale.h"
#include "tableengine/index/Morvane6Index.h"

namespace {

constexpr int32_t kMaxInt = std::numeric_limits<int32_t>::max();

// Text with bytes below a blank is stored by some programs in the order of its bytes
// padded with blanks, others padded with zeros, which the comparison of the seeks may
// not follow; under a collate table the writer's table is not known. Where the
// padding decides, such keys show no damage.
bool shows_order(std::string_view text) {
  if (Morvane6Locale::PCOLLATETABLE) return false;
  for (const char c : text)
    if (static_cast<unsigned char>(c) < ' ') return false;
  return true;
}
// Whether the order of two text keys shows in their bytes: both are of bytes from the
// blank up, or they differ at a byte both hold, which orders them alike whatever they
// are padded with.
bool shows_order(std::string_view a, std::string_view b) {
  if (Morvane6Locale::PCOLLATETABLE) return false;
  if (shows_order(a) && shows_order(b)) return true;
  const size_t n = std::min(a.size(), b.size());
  return std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin()).first !=
         a.begin() + static_cast<std::ptrdiff_t>(n);
}
bool shows_order(const ZKobjIndexKeyData& a, const ZKobjIndexKeyData& b) {
  const bool text_a = a.TYPEOFVAR() == zkvtText, text_b = b.TYPEOFVAR() == zkvtText;
  if (text_a && text_b) return shows_order(a.bytes(), b.bytes());
  return (!text_a || shows_order(a.bytes())) && (!text_b || shows_order(b.bytes()));
}

}  // namespace

// ---------------------------------------------------------------- ZKobjIndexKeyData

bool ZKobjIndexKeyData::ASSIGNLINKS(const ZKobjIndexKeyData* AGSPTRLINKS) {
  if (!AGSPTRLINKS) {
    CLEAR();
    return false;
  }
  Morvane6Index::assign_value(*this, *AGSPTRLINKS);
  TAG = AGSPTRLINKS->TAG;
  XTRA = AGSPTRLINKS->XTRA;
  return true;
}

std::unique_ptr<ZKobjIndexKeyData> ZKobjIndexKeyData::CLONELINKS() const {
  auto copy = std::make_unique<ZKobjIndexKeyData>(0);
  copy->ASSIGNLINKS(this);
  return copy;
}

void Morvane6Index::assign_value(TzkVariant& TARGET, const TzkVariant& SOURCE) {
  if (&TARGET == &SOURCE) return;
  int32_t n = SOURCE.SIZEOFVAR();
  TARGET.CHECKBUFFER(n);
  if (n > 0) std::memcpy(TARGET.MEMORY(), SOURCE.MEMORY(), static_cast<size_t>(n));
  TARGET.SETTYPEOFVAR(SOURCE.TYPEOFVAR());
}

// ---------------------------------------------------------------- ZKobjIndexKey

ZKobjIndexKey::ZKobjIndexKey(ZKobjIndexTag* PIT, ZKobjIndexKey* PIK, int32_t FILEPOSN)
    : TAGPARENT(PIT) {
  PAGE = FILEPOSN;
  OWNER = PIK;
  // Room for a full page and the entry a split adds, taken once.
  if (PIT) reserve(PIT->MAXKEYS + 2);
  if (FILEPOSN > 0) PAGELOAD();
}

void ZKobjIndexKey::reload_as(ZKobjIndexKey* PIK, int32_t FILEPOSN) {
  static_cast<ZKobjIndexPageFields&>(*this) = ZKobjIndexPageFields{};
  PAGE = FILEPOSN;
  OWNER = PIK;
  sorted_links_.clear();
  lowest_link_ = kMaxInt;
  highest_link_ = std::numeric_limits<int32_t>::min();
  search_keys_.clear();
  search_stride_ = 0;
  if (FILEPOSN > 0) PAGELOAD();
}

ZKobjIndexKey::~ZKobjIndexKey() {
  CHILD.reset();
  FREEALL();
}

void ZKobjIndexKey::FREEITEM(ZKobjIndexKeyData* ITEM) {
  std::unique_ptr<ZKobjIndexKeyData> entry(ITEM);
  if (TAGPARENT) TAGPARENT->recycle_entry(std::move(entry));
}

ZKobjIndexKeyData* ZKobjIndexKey::append_entry_from_pool() {
  std::unique_ptr<ZKobjIndexKeyData> entry = TAGPARENT->take_entry();
  ZKobjIndexKeyData* raw = entry.get();
  Add(entry.release());
  return raw;
}

std::unique_ptr<ZKobjIndexKeyData> ZKobjIndexKey::copy_entry(const ZKobjIndexKeyData* key) {
  std::unique_ptr<ZKobjIndexKeyData> entry = TAGPARENT->take_entry();
  entry->ASSIGNLINKS(key);
  return entry;
}

int32_t ZKobjIndexKey::depth() const {
  int32_t n = 0;
  for (const ZKobjIndexKey* p = OWNER; p; p = p->OWNER) ++n;
  return n;
}

void ZKobjIndexKey::check_children() {
  // Pages are small: a sorted copy of the links finds a child named twice, and serves
  // the path check now and whenever the page is taken back unchanged.
  const int32_t n = Count();
  sorted_links_.resize(static_cast<size_t>(n));
  for (int32_t k = 0; k < n; ++k) sorted_links_[static_cast<size_t>(k)] = Items(k)->TAG;
  std::sort(sorted_links_.begin(), sorted_links_.end());
  if (n > 0) {
    lowest_link_ = sorted_links_.front();
    highest_link_ = sorted_links_.back();
  }
  if (std::adjacent_find(sorted_links_.begin(), sorted_links_.end()) != sorted_links_.end())
    TAGPARENT->raise_corrupted();
  check_path();
}

bool ZKobjIndexKey::out_of_order(const ZKobjIndexKeyData& A, const ZKobjIndexKeyData& B) const {
  if (!shows_order(A, B)) return false;
  int32_t c = TAGPARENT->compare_key(&A, &B, -1);
  if (TAGPARENT->INVERTCMPR) c = -c;
  return c > 0;
}

void ZKobjIndexKey::check_shown_order() const {
  // The last entry of an interior page may carry a key the format makes up (the
  // greatest there is, or the key following the page in its parent): only the keys
  // before it are read from the page.
  const int32_t real = is_interior() ? Count() - 1 : Count();
  // An update may already have written pages when it reads the next: its own checks
  // refuse a damaged file before its first write, these would come too late.
  if (real <= 0 || TAGPARENT->TAGUPDATING) return;
  // Interior pages stay kept from seek to seek, so that all of their keys are looked at
  // once; a leaf's keys are looked at pair by pair as a walk passes them.
  if (is_interior())
    for (int32_t k = 1; k < real; ++k)
      if (out_of_order(*Items(k - 1), *Items(k))) TAGPARENT->raise_corrupted();
  // The parent's entry that led here is the greatest key a seek looks for below it, the
  // entry before it the least. The parent's last entry may be made up as above.
  if (!OWNER) return;
  const int32_t at = OWNER->CURKEY;
  if (at < 0 || at >= OWNER->Count()) return;
  // The parent's compact copies hold the same keys and links in a few neighbouring
  // bytes: its entry objects, which the seek that led here did not read, stay unread.
  const ZKobjIndexKeyData& first = *Items(0);
  const ZKobjIndexKeyData& last = *Items(real - 1);
  if (OWNER->copies_current() && TAGPARENT->compares_as_text(first) &&
      TAGPARENT->compares_as_text(last)) {
    const search_key here = OWNER->search_key_at(at);
    if (here.tag != PAGE) return;
    // A text comparison orders both ways alike: the parent's key before the first is
    // the first after it, turned round.
    const auto after = [this](std::string_view a, std::string_view b) {
      if (!shows_order(a, b)) return false;
      const int32_t c = Morvane6Index::compare_text(a, b, -1);
      return TAGPARENT->INVERTCMPR ? c < 0 : c > 0;
    };
    if (at > 0 && first.TYPEOFVAR() == zkvtText) {
      const std::string_view before = OWNER->search_key_at(at - 1).bytes;
      if (after(before, first.bytes())) TAGPARENT->raise_corrupted();
    }
    if (at + 1 < OWNER->Count() && last.TYPEOFVAR() == zkvtText && after(last.bytes(), here.bytes))
      TAGPARENT->raise_corrupted();
  } else {
    if (OWNER->Items(at)->TAG != PAGE) return;
    if (at > 0 && out_of_order(*OWNER->Items(at - 1), first)) TAGPARENT->raise_corrupted();
    if (at + 1 < OWNER->Count() && out_of_order(last, *OWNER->Items(at)))
      TAGPARENT->raise_corrupted();
  }
  // The first child of its parent, or the last (whose entry may be made up, or lead on
  // alone): the nearest entry above that bounds the path bounds this page too, so that
  // a separator a level or more up that falls inside the keys below it, which a seek
  // would pass by, is seen on the way down.
  if (at == 0)
    if (const ZKobjIndexKeyData* below = outer_bound(false); below && out_of_order(*below, first))
      TAGPARENT->raise_corrupted();
  if (at + 1 == OWNER->Count())
    if (const ZKobjIndexKeyData* above = outer_bound(true); above && out_of_order(last, *above))
      TAGPARENT->raise_corrupted();
}

const ZKobjIndexKeyData* ZKobjIndexKey::outer_bound(bool UPPER) const {
  for (const ZKobjIndexKey* p = OWNER; p && p->OWNER; p = p->OWNER) {
    const ZKobjIndexKey* q = p->OWNER;
    const int32_t at = q->CURKEY;
    if (at < 0 || at >= q->Count() || q->Items(at)->TAG != p->PAGE) return nullptr;
    if (UPPER && at + 1 < q->Count()) return q->Items(at);
    if (!UPPER && at > 0) return q->Items(at - 1);
  }
  return nullptr;
}

void ZKobjIndexKey::check_leaf_records() const {
  for (int32_t k = 0; k < Count(); ++k)
    if (Items(k)->TAG == 0) TAGPARENT->raise_corrupted();
}

void ZKobjIndexKey::check_path() const {
  // Pages above are mostly written after all pages below them: outside the links' range,
  // which the page holds itself so that most checks read no more than the path.
  for (const ZKobjIndexKey* p = this; p; p = p->OWNER)
    if (p->PAGE >= lowest_link_ && p->PAGE <= highest_link_ &&
        std::binary_search(sorted_links_.begin(), sorted_links_.end(), p->PAGE))
      TAGPARENT->raise_corrupted();
}

bool ZKobjIndexKey::PAGELOAD() {
  // The entries held go aside for the load to fill again; what it leaves over goes back
  // to the pool, also when the load raises.
  refill_.insert(refill_.end(), begin(), end());
  Clear();
  // They were last used some seeks ago: fetched together now, not one by one below.
  for (const ZKobjIndexKeyData* e : refill_) __builtin_prefetch(e);
  ScopeGuard::on_exit give_back([this]() noexcept {
    for (ZKobjIndexKeyData* e : refill_) FREEITEM(e);
    refill_.clear();
  });
  loaded_generation = kNotLoaded;
  const uint64_t generation = TAGPARENT->OWNER ? TAGPARENT->OWNER->page_generation() : kNotLoaded;
  in_search_order = false;
  entries_fitted = false;
  bool ok = TAGPARENT->PAGELOAD(PAGE, this);
  CHANGED = false;
  if (ok && is_interior()) check_children();
  if (ok && !is_interior() && TAGPARENT->leaves_name_records()) check_leaf_records();
  if (ok) check_shown_order();
  if (ok) loaded_generation = generation;
  // A format may have found the order itself while it decoded the page.
  if (!ok)
    in_search_order = false;
  else if (!in_search_order && TAGPARENT->bisects_pages(is_interior()))
    in_search_order = entries_in_search_order();
  search_keys_.clear();
  if (ok && in_search_order && is_interior()) note_search_keys();
  // Every seek passes the interior pages again: the file may keep them.
  if (ok && is_interior() && TAGPARENT->OWNER) TAGPARENT->OWNER->keep_last_read();
  return ok;
}

bool ZKobjIndexKey::PAGESTORE() {
  if (PAGE == 0) PAGE = TAGPARENT->OWNER->GETAVAILPAGE();
  bool ok = TAGPARENT->PAGESTORE(this);
  CHANGED = false;
  return ok;
}

bool ZKobjIndexKey::PAGEFLUSH() {
  if (CHILD) CHILD->PAGEFLUSH();
  if (CHANGED) PAGESTORE();
  return true;
}

void ZKobjIndexKey::release() {
  // The child first: its write may split it and change this page's entries.
  if (CHILD) {
    CHILD->release();
    TAGPARENT->keep_page(std::move(CHILD));
  }
  if (CHANGED) PAGESTORE();
}

bool ZKobjIndexKey::GETCHILD(int32_t TAG) {
  if (!is_interior()) return false;
  if (CHILD && (CHILD->PAGE != TAG || CHILD->RELOAD)) {
    const int32_t count = Count();
    const bool changed = CHANGED;
    CHILD->release();
    TAGPARENT->keep_page(std::move(CHILD));
    // A split of the freed child inserted an entry here and moved CURKEY onto the old
    // child; the walk goes on from the entry it asked for. (A child that wrote nothing
    // left the entries, and CURKEY on TAG's, as they were: the search, which reads every
    // entry, is spared.)
    if (Count() != count || CHANGED != changed) {
      const int32_t at = SEEKNODETAG(TAG);
      if (at >= 0) CURKEY = at;
    }
  }
  if (!CHILD) {
    if (depth() + 1 >= Morvane6Index::MAXPATHDEPTH) TAGPARENT->raise_corrupted();
    CHILD = TAGPARENT->load_page(TAG, this);
    if (CHILD && !CHILD->is_interior()) children_are_leaves = true;
  }
  return CHILD != nullptr;
}

void ZKobjIndexKey::deliver(int32_t index) {
  const ZKobjIndexKeyData* e = Items(index);
  ZKobjIndexKeyData* cur = TAGPARENT->CURKEYINFO.get();
  Morvane6Index::assign_value(*cur, *e);
  cur->TAG = e->TAG;
  TAGPARENT->CURKEYPAGE = PAGE;
}

// ---------------------------------------------------------------- walking

bool ZKobjIndexKey::READTOPKEY() {
  if (Count() == 0) return false;
  CURKEY = 0;
  if (!is_interior()) {
    deliver(0);
    return true;
  }
  // A leftmost child without keys, as other programs leave one after deletes: the first
  // key is in the first child after it that holds one, where the next-key walk finds it.
  for (int32_t k = 0; k < Count(); ++k) {
    CURKEY = k;
    if (!GETCHILD(Items(k)->TAG)) return false;
    if (CHILD->READTOPKEY()) return true;
  }
  return false;
}

bool ZKobjIndexKey::READBOTTOMKEY() {
  if (Count() == 0) return false;
  CURKEY = Count() - 1;
  if (!is_interior()) {
    deliver(CURKEY);
    return true;
  }
  if (!GETCHILD(Items(CURKEY)->TAG)) return false;
  if (CHILD->READBOTTOMKEY()) return true;
  // A rightmost child without keys, as other programs may leave one: the last key is
  // the greatest of the children before it (in an NTX file, this page's last key, which
  // ends the walk of the child before).
  for (int32_t k = Count() - 2; k >= 0; --k) {
    CURKEY = k;
    if (!GETCHILD(Items(k)->TAG)) return false;
    if (CHILD->READBOTTOMKEY()) return true;
  }
  // No key at all: the path is left at the physical end.
  to_bottom();
  return false;
}

bool ZKobjIndexKey::on_last_path() const {
  for (const ZKobjIndexKey* p = this; p->OWNER; p = p->OWNER)
    if (p->OWNER->CURKEY != p->OWNER->Count() - 1) return false;
  return true;
}

void ZKobjIndexKey::to_bottom() {
  for (ZKobjIndexKey* p = this; p; p = p->CHILD.get()) {
    p->CURKEY = p->Count() - 1;
    if (p->Count() == 0 || !p->GETCHILD(p->Items(p->CURKEY)->TAG)) return;
  }
}

bool ZKobjIndexKey::READCURRENTKEY() {
  if (Count() == 0 || CURKEY < 0 || CURKEY >= Count()) return false;
  if (is_interior()) {
    if (GETCHILD(Items(CURKEY)->TAG)) return CHILD->READCURRENTKEY();
    return false;
  }
  deliver(CURKEY);
  return true;
}

bool ZKobjIndexKey::READNEXTKEY() {
  if (Count() == 0) return false;
  if (!is_interior()) {
    CURKEY = CURKEY + 1 < 0 ? 0 : CURKEY + 1;
    if (CURKEY >= Count()) {
      CURKEY = Count();
      return false;
    }
    if (CURKEY > 0 && !CHANGED && !TAGPARENT->TAGUPDATING &&
        out_of_order(*Items(CURKEY - 1), *Items(CURKEY)))
      TAGPARENT->raise_corrupted();
    deliver(CURKEY);
    return true;
  }
  bool found = false;
  while (!found && CURKEY < Count()) {
    // Items raises the list's index error for a negative CURKEY: a caller error.
    if (!GETCHILD(Items(CURKEY)->TAG)) break;
    if (CHILD->is_interior() && CHILD->CURKEY == -9) CHILD->CURKEY = 0;
    found = CHILD->READNEXTKEY();
    if (!found) ++CURKEY;
  }
  if (!found) CURKEY = Count() - 1;
  return found;
}

bool ZKobjIndexKey::READPREVIOUSKEY() {
  if (Count() == 0) return false;
  if (!is_interior()) {
    --CURKEY;
    if (CURKEY < 0) {
      CURKEY = -1;
      return false;
    }
    if (CURKEY >= Count()) CURKEY = Count() - 1;
    if (CURKEY + 1 < Count() && !CHANGED && !TAGPARENT->TAGUPDATING &&
        out_of_order(*Items(CURKEY), *Items(CURKEY + 1)))
      TAGPARENT->raise_corrupted();
    deliver(CURKEY);
    return true;
  }
  if (CURKEY >= Count()) return false;
  bool found = false;
  while (!found && CURKEY >= 0) {
    if (!GETCHILD(Items(CURKEY)->TAG)) break;
    if (CHILD->CURKEY == -9) CHILD->CURKEY = CHILD->Count() - (CHILD->is_interior() ? 1 : 0);
    found = CHILD->READPREVIOUSKEY();
    if (!found) --CURKEY;
  }
  if (!found) CURKEY = 0;
  return found;
}

// ---------------------------------------------------------------- seeking

bool ZKobjIndexKey::entries_in_search_order() const {
  const bool leaf = !is_interior();
  for (int32_t k = 1; k < Count(); ++k)
    if (!TAGPARENT->checked_order(*Items(k - 1), *Items(k), leaf)) return false;
  return true;
}

bool ZKobjIndexKey::bisectable(int32_t tag, const ZKobjIndexKeyData* key, int32_t ifpartial) const {
  if (!in_search_order || CHANGED || !TAGPARENT->OWNER || TAGPARENT->INVERTCMPR) return false;
  if (!TAGPARENT->OWNER->page_current(PAGE, loaded_generation)) return false;
  if (ifpartial != -1 && ifpartial != 0) return false;
  // A seek of one record among keys that match by their beginning would pass over
  // entries by their records, which are ordered only among equal keys. Without
  // KEYWITHREC records are never compared before a key is equal: such a seek passes
  // what a seek of the key alone passes, then goes on entry by entry.
  const bool with_rec = TAGPARENT->OWNER->KEYWITHREC;
  if (with_rec && tag != -1 && tag != kMaxInt && ifpartial != -1) return false;
  return key && TAGPARENT->bisects_key(*key);
}

void ZKobjIndexKey::note_search_keys() {
  size_t longest = 0;
  for (const ZKobjIndexKeyData* e : *this) {
    if (e->TYPEOFVAR() != zkvtText || e->SIZEOFVAR() > 255) return;
    longest = std::max(longest, static_cast<size_t>(e->SIZEOFVAR()));
  }
  search_stride_ = static_cast<int32_t>((9 + longest + 7) & ~size_t{7});
  search_keys_.assign(static_cast<size_t>(Count()) * static_cast<size_t>(search_stride_), 0);
  uint8_t* slot = search_keys_.data();
  for (const ZKobjIndexKeyData* e : *this) {
    std::memcpy(slot, &e->XTRA, 4);
    std::memcpy(slot + 4, &e->TAG, 4);
    slot[8] = static_cast<uint8_t>(e->SIZEOFVAR());
    if (e->SIZEOFVAR() > 0) std::memcpy(slot + 9, e->MEMORY(), static_cast<size_t>(e->SIZEOFVAR()));
    slot += search_stride_;
  }
}

ZKobjIndexKey::search_key ZKobjIndexKey::search_key_at(int32_t k) const {
  const uint8_t* slot =
      search_keys_.data() + static_cast<size_t>(k) * static_cast<size_t>(search_stride_);
  search_key out;
  std::memcpy(&out.xtra, slot, 4);
  std::memcpy(&out.tag, slot + 4, 4);
  out.bytes = std::string_view(reinterpret_cast<const char*>(slot + 9), slot[8]);
  return out;
}

bool ZKobjIndexKey::copies_current() const {
  return !search_keys_.empty() && in_search_order && !CHANGED && TAGPARENT->OWNER &&
         TAGPARENT->OWNER->page_current(PAGE, loaded_generation);
}

int32_t ZKobjIndexKey::first_not_passed(int32_t tag, const ZKobjIndexKeyData* key,
                                        int32_t ifpartial, bool compact) const {
  // Without KEYWITHREC, a seek of one record passes over what a seek of the key does.
  if (tag != kMaxInt && !TAGPARENT->OWNER->KEYWITHREC) tag = -1;
  const auto halve = [&](auto passes) {
    int32_t lo = 0, hi = Count() - 1;
    while (lo < hi) {
      const int32_t mid = lo + (hi - lo) / 2;
      if (passes(mid))
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  };
  if (compact) {
    // The same steps as below on the copies of an interior page's entries.
    const std::string_view bytes = key->bytes();
    auto passes = [&](int32_t k) {
      const search_key e = search_key_at(k);
      const int32_t r = Morvane6Index::compare_text(bytes, e.bytes, ifpartial);
      if (r != 0 || tag == -1) return r > 0;
      if (tag == kMaxInt) return true;
      return e.xtra < tag;
    };
    return halve(passes);
  }
  const bool leaf = !is_interior();
  const bool as_text = TAGPARENT->compares_as_text(*key);
  // Whether the seek passes over entry K: steps 2.1 to 2.3 of SEEKKEY, and on a leaf the
  // comparison of records of step 2.4 (bisectable admits record seeks only with
  // KEYWITHREC).
  auto passes = [&](int32_t k) {
    const ZKobjIndexKeyData* e = Items(k);
    int32_t r = as_text && e->TYPEOFVAR() == zkvtText
                    ? Morvane6Index::compare_text(key->bytes(), e->bytes(), ifpartial)
                    : TAGPARENT->compare_key(key, e, ifpartial);
    if (r != 0 || tag == -1) return r > 0;
    if (tag == kMaxInt) return true;
    if (e->XTRA != tag) return e->XTRA < tag;
    return leaf && e->TAG < tag;
  };
  return halve(passes);
}

int32_t ZKobjIndexKey::SEEKKEY(int32_t TAG, const ZKobjIndexKeyData* KEY, int32_t IFPARTIAL) {
  // 1.
  int32_t r = 1;
  CURKEY = 0;
  if (Count() == 0) {
    // A leaf without keys short of the tree's last, as other programs leave one: the
    // parent's entry leads a key here that follows every key before the leaf and none
    // after it. A new key goes in here, so that the parent's entry stays the leaf's
    // greatest key and every reader's seek finds it; a find goes on to the next leaf.
    // (The last leaf takes a key greater than all as KEYADD puts it there.)
    if (!is_interior() && TAGPARENT->placing_key() && !on_last_path()) return -1;
    return 1;
  }
  const bool with_rec = TAGPARENT->OWNER && TAGPARENT->OWNER->KEYWITHREC;
  const bool invert = TAGPARENT->INVERTCMPR;
  // The entries the comparison below would pass over one by one, passed over at once.
  const bool bisected = bisectable(TAG, KEY, IFPARTIAL);
  // A page halved over its compact keys is read from them too, while it stays as loaded
  // (the write of a child let go on the way may split it into this page).
  // Keys the tag compares as text are compared so here, without the call per entry.
  const bool as_text = KEY && TAGPARENT->compares_as_text(*KEY);
  const bool compact = bisected && as_text && !search_keys_.empty();
  if (bisected) {
    CURKEY = first_not_passed(TAG, KEY, IFPARTIAL, compact);
    // The child the seek most likely goes on to: its place among the kept pages, and
    // the page itself where it is decoded from the file's memory.
    if (is_interior() && CURKEY < Count()) {
      const int32_t link = compact ? search_key_at(CURKEY).tag : Items(CURKEY)->TAG;
      TAGPARENT->prefetch_kept_page(link);
      if (children_are_leaves) TAGPARENT->OWNER->prefetch_page(link);
    }
  }
  // 2.
  while (r > 0 && CURKEY < Count()) {
    const bool from_copy = compact && copies_current();
    const ZKobjIndexKeyData* e = from_copy ? nullptr : Items(CURKEY);
    const search_key copy = from_copy ? search_key_at(CURKEY) : search_key{};
    const int32_t xtra = from_copy ? copy.xtra : e->XTRA;
    const int32_t link = from_copy ? copy.tag : e->TAG;
    // 2.1
    if (from_copy)
      r = Morvane6Index::compare_text(KEY->bytes(), copy.bytes, IFPARTIAL);
    else if (as_text && e->TYPEOFVAR() == zkvtText)
      r = Morvane6Index::compare_text(KEY->bytes(), e->bytes(), IFPARTIAL);
    else
      r = TAGPARENT->compare_key(KEY, e, IFPARTIAL);
    if (invert) r = -r;
    // 2.2
    if (r == 0 && TAG == kMaxInt) r = 1;
    // 2.3
    if (r == 0 && TAG != -1 && with_rec) {
      if (xtra < TAG)
        r = 1;
      else if (xtra > TAG)
        r = -1;
    }
    // 2.4
    if (r <= 0 || CURKEY == Count() - 1) {
      if (is_interior()) {
        if (GETCHILD(link))
          r = CHILD->SEEKKEY(TAG, KEY, IFPARTIAL);
        else
          r = 1;
      } else if (r == 0 && TAG != -1) {
        if (with_rec) {
          if (link < TAG)
            r = 1;
          else if (link > TAG)
            r = -1;
        } else if (link != TAG) {
          r = 1;
        }
      }
    }
    // 2.5
    if (r > 0) ++CURKEY;
  }
  // 3.
  return r;
}

int32_t ZKobjIndexKey::SEEKNODETAG(int32_t TAG) const {
  for (int32_t k = 0; k < Count(); ++k)
    if (Items(k)->TAG == TAG) return k;
  return -1;
}

bool ZKobjIndexKey::SEEKRECNUM(int32_t RNUM) {
  if (Count() == 0) return false;
  bool found = false;
  CURKEY = 0;
  while (!found && CURKEY < Count()) {
    if (is_interior()) {
      if (GETCHILD(Items(CURKEY)->TAG)) found = CHILD->SEEKRECNUM(RNUM);
    } else if (Items(CURKEY)->TAG == RNUM) {
      deliver(CURKEY);
      found = true;
    }
    if (!found) ++CURKEY;
  }
  return found;
}

int32_t ZKobjIndexKey::retrieve(ZKobjIndexKeyData* key, bool bof, bool eof) {
  CHKBOF = bof && CURKEY <= 0;
  CHKEOF = eof && CURKEY >= Count() - 1;
  if (CHILD && is_interior()) return CHILD->retrieve(key, CHKBOF, CHKEOF);
  if (!is_interior() && CURKEY >= 0 && CURKEY < Count()) {
    const ZKobjIndexKeyData* e = Items(CURKEY);
    Morvane6Index::assign_value(*key, *e);
    key->TAG = e->TAG;
    TAGPARENT->CURKEYPAGE = PAGE;
  }
  return (CHKBOF ? 1 : 0) + (CHKEOF ? 2 : 0);
}

int32_t ZKobjIndexKey::RETRIEVEKEY(ZKobjIndexKeyData* KEY) {
  if (OWNER) return retrieve(KEY, OWNER->CHKBOF, OWNER->CHKEOF);
  return retrieve(KEY, true, true);
}

// ---------------------------------------------------------------- entry changes

void ZKobjIndexKey::insert_here(const ZKobjIndexKeyData* key, bool add_after) {
  std::unique_ptr<ZKobjIndexKeyData> copy = copy_entry(key);
  if (add_after) ++CURKEY;
  if (CURKEY < 0) CURKEY = 0;
  if (CURKEY > Count()) CURKEY = Count();
  if (OWNER && CURKEY >= Count()) {
    // The new entry is the page's greatest: the parent's separator follows it.
    ScopeGuard::restore_value tag(copy->TAG, PAGE);
    REPLACENODEKEY(copy.get());
  }
  Insert(CURKEY, copy.get());
  copy.release();
  CHANGED = true;
}

void ZKobjIndexKey::INSERTKEY(const ZKobjIndexKeyData* KEY, bool ADDAFTER) {
  if (CHILD) {
    CHILD->INSERTKEY(KEY, ADDAFTER);
    return;
  }
  insert_here(KEY, ADDAFTER);
}

void ZKobjIndexKey::delete_here() {
  // An index outside the page is the list's index error, before anything changes.
  ZKobjIndexKeyData* gone = Items(CURKEY);
  CHANGED = true;
  int32_t old_count = Count();
  int32_t at = CURKEY;
  Delete(at);
  FREEITEM(gone);
  if (CURKEY > Count() - 1) CURKEY = Count() - 1;
  if (CURKEY < 0) CURKEY = 0;
  if (at == old_count - 1 && OWNER) {
    if (Count() == 0) {
      DELETENODEKEY();
    } else {
      ZKobjIndexKeyData* last = Items(Count() - 1);
      ScopeGuard::restore_value tag(last->TAG, PAGE);
      REPLACENODEKEY(last);
    }
  }
}

void ZKobjIndexKey::DELETEKEY() {
  if (CHILD) {
    CHILD->DELETEKEY();
    // Bottom-up: a page that goes into its neighbour takes an entry from this one,
    // which its own parent looks at next.
    if (CHILD) fold_lone_child();
    return;
  }
  delete_here();
}

void ZKobjIndexKey::fold_lone_child() {
  ZKobjIndexKey* page = CHILD.get();
  const int32_t room = TAGPARENT->interior_room();
  if (room < 3 || !page->is_interior() || page->Count() != 1) return;
  // 1. What is loaded below goes first: its write may give the page an entry back (an
  // NTX leaf of the rightmost path, emptied, stays in its parent).
  if (page->CHILD) {
    page->CHILD->release();
    TAGPARENT->keep_page(std::move(page->CHILD));
    if (page->Count() != 1) return;
  }
  // 2. A neighbour under this page: the one before, or after the first. A page that
  // has none (another program left this page with one child) stays as it is.
  const int32_t at = SEEKNODETAG(page->PAGE);
  if (at < 0 || Count() < 2) return;
  const int32_t other = at > 0 ? at - 1 : at + 1;
  const bool before = other < at;
  std::unique_ptr<ZKobjIndexKey> next = TAGPARENT->load_page(Items(other)->TAG, this);
  if (!next->is_interior() || next->Count() == 0) {
    TAGPARENT->keep_page(std::move(next));
    return;
  }
  // 3. The key of a page's last entry is the one this page holds for the page (the
  // formats do not store it there, and read a stand-in): an entry that stops being the
  // last carries it.
  auto parent_key = [this](ZKobjIndexKeyData* e, int32_t k) {
    Morvane6Index::assign_value(*e, *Items(k));
    e->XTRA = Items(k)->XTRA;
  };
  parent_key(page->Items(0), at);
  parent_key(next->Items(next->Count() - 1), other);
  // 4. The neighbour is written first, complete, before the entries here that name it
  // change: a failed write leaves this page and the page as they were.
  if (next->Count() + 1 <= room) {
    // The page's entry goes into the neighbour; the entry here that led to the page
    // leads to the neighbour when it comes before (the greatest key of both is the
    // page's), and goes when it comes after.
    std::unique_ptr<ZKobjIndexKeyData> moved = copy_entry(page->Items(0));
    next->Insert(before ? next->Count() : 0, moved.release());
    next->CHANGED = true;
    next->check_children();
    next->PAGESTORE();
    if (before) Items(at)->TAG = next->PAGE;
    ZKobjIndexKeyData* gone = Items(before ? other : at);
    Delete(before ? other : at);
    FREEITEM(gone);
    CHILD.reset();
  } else {
    // The neighbour is full (three entries or more): its entry nearest the page moves
    // over, and the key here for the one before is that page's new last key.
    const int32_t from = before ? next->Count() - 1 : 0;
    std::unique_ptr<ZKobjIndexKeyData> moved = copy_entry(next->Items(from));
    ZKobjIndexKeyData* taken = next->Items(from);
    next->Delete(from);
    next->FREEITEM(taken);
    next->CHANGED = true;
    next->check_children();
    next->PAGESTORE();
    ZKobjIndexKeyData* key = before ? next->Items(next->Count() - 1) : moved.get();
    ZKobjIndexKeyData* here = Items(before ? other : at);
    Morvane6Index::assign_value(*here, *key);
    here->XTRA = key->XTRA;
    page->Insert(before ? 0 : page->Count(), moved.release());
    page->CHANGED = true;
    page->CURKEY = 0;
    page->check_children();
  }
  CHANGED = true;
  TAGPARENT->keep_page(std::move(next));
  CURKEY = CHILD ? SEEKNODETAG(CHILD->PAGE) : std::min(before ? other : at, Count() - 1);
}

bool ZKobjIndexKey::take_lone_child() {
  if (!CHANGED || !is_interior() || Count() != 1) return false;
  // What is loaded below is written first: an NTX leaf of the rightmost path that was
  // emptied comes back as a second entry.
  if (CHILD) {
    CHILD->release();
    TAGPARENT->keep_page(std::move(CHILD));
    if (Count() != 1) return false;
  }
  CURKEY = 0;
  if (!GETCHILD(Items(0)->TAG)) return false;
  std::unique_ptr<ZKobjIndexKey> child = std::move(CHILD);
  FREEALL();
  for (int32_t k = 0; k < child->Count(); ++k) Add(child->Items(k));
  child->Clear();
  PAGETYPE = child->PAGETYPE;
  CURKEY = child->CURKEY;
  children_are_leaves = child->children_are_leaves;
  in_search_order = false;
  search_keys_.clear();
  loaded_generation = kNotLoaded;
  CHILD = std::move(child->CHILD);
  if (CHILD) CHILD->OWNER = this;
  if (is_interior()) check_children();
  return true;
}

void ZKobjIndexKey::DELETENODEKEY() {
  if (!OWNER) return;
  ZKobjIndexKey* parent = OWNER;
  int32_t old = parent->CURKEY;
  int32_t at = parent->SEEKNODETAG(PAGE);
  if (at < 0) return;
  parent->CURKEY = at;
  parent->delete_here();
  parent->CURKEY = old;
}

void ZKobjIndexKey::REPLACENODEKEY(const ZKobjIndexKeyData* KEY) {
  if (!OWNER) return;
  ZKobjIndexKey* parent = OWNER;
  int32_t old = parent->CURKEY;
  std::unique_ptr<ZKobjIndexKeyData> copy = copy_entry(KEY);
  int32_t at = parent->SEEKNODETAG(PAGE);
  if (at >= 0) {
    ZKobjIndexKeyData* was = parent->Items(at);
    parent->SetItem(at, copy.release());
    parent->FREEITEM(was);
  } else {
    at = parent->Add(copy.release());
  }
  parent->CHANGED = true;
  if (at == parent->Count() - 1 && parent->OWNER) {
    ZKobjIndexKeyData* last = parent->Items(at);
    ScopeGuard::restore_value tag(last->TAG, parent->PAGE);
    parent->REPLACENODEKEY(last);
  }
  parent->CURKEY = old;
}

void ZKobjIndexKey::ADDNODEKEY(const ZKobjIndexKeyData* KEY) {
  if (!OWNER) {
    TAGPARENT->SETROOT(this);
    NEWROOT = true;
  }
  ZKobjIndexKey* parent = OWNER;
  parent->CURKEY = parent->SEEKNODETAG(PAGE);
  parent->insert_here(KEY, false);
  ++parent->CURKEY;
  RELOAD = true;
}

// ---------------------------------------------------------------- percent

double ZKobjIndexKey::SHOWPERCENTILE() const {
  if (Count() == 0) return 0;
  double b = 100.0 / Count() / 100.0;
  double below = CHILD ? CHILD->SHOWPERCENTILE() : 0.0;
  return b * below + CURKEY * b;
}

int32_t ZKobjIndexKey::READPERCENTILE(double APCT) {
  if (Count() == 0) return 0;
  int32_t pn = static_cast<int32_t>(Count() * APCT);
  if (APCT >= 1.0 || pn >= Count() || pn < 0)
    throw ERangeError("List index out of bounds (%d)", pn);
  CURKEY = pn;
  if (!is_interior()) {
    deliver(pn);
    return Items(pn)->TAG;
  }
  if (!GETCHILD(Items(pn)->TAG)) return 0;
  double pc = 100.0 / Count() / 100.0;
  double rest = (APCT - pn * pc) / pc;
  // Rounding may carry the remainder to 1; the child's last entry is meant then.
  if (rest >= 1.0) rest = std::nextafter(1.0, 0.0);
  if (rest < 0) rest = 0;
  return CHILD->READPERCENTILE(rest);
}

int32_t Morvane6Index::store_codec::separator_xtra(const ZKobjIndexKeyData&) const { return 0; }
int32_t Morvane6Index::store_codec::most_entries(int32_t MAXKEYS) const { return MAXKEYS; }
void Morvane6Index::store_codec::announced(ZKobjIndexKey&, int32_t) {}

void Morvane6Index::announce_part(ZKobjIndexKey* PIK, const ZKobjIndexKeyData* LAST, int32_t XTRA,
                                  int32_t FRESH) {
  ZKobjIndexKeyData separator(KEYWORKSIZE);
  separator.ASSIGNLINKS(LAST);
  separator.XTRA = XTRA;
  separator.TAG = FRESH;
  PIK->ADDNODEKEY(&separator);
}

void Morvane6Index::store_split(ZKobjIndexTag& TAG, ZKobjIndexKey* PIK, store_codec& CODEC,
                                uint8_t* PAGE, int32_t SIZE) {
  // 1.
  const ZKsetPageType remembered = PIK->PAGETYPE;
  const int32_t count = PIK->Count();
  const int32_t most = CODEC.most_entries(TAG.MAXKEYS);
  int32_t part = count > most ? count - count / 2 : count;
  int32_t written = 0;
  for (int32_t i = 0; i < count; ++i) {
    // 2. A full part goes to a new page, announced to the parent by its last key.
    if (written == part) {
      const ZKobjIndexKeyData* last = PIK->Items(i - 1);
      const int32_t fresh = TAG.OWNER->GETAVAILPAGE();
      CODEC.close_full(PAGE, written, fresh);
      const int32_t before = PIK->PAGE;
      announce_part(PIK, last, CODEC.separator_xtra(*last), fresh);
      CODEC.announced(*PIK, before);
      PIK->PAGETYPE = remembered == ZKsetPageType::Root ? ZKsetPageType::Node : remembered;
      TAG.OWNER->PAGEWRITE(fresh, PAGE, SIZE);
      CODEC.clear(PAGE);
      written = 0;
      part = std::min<int32_t>(most, count - i);
    }
    // 3.
    CODEC.put(PAGE, written, *PIK, i);
    ++written;
  }
  // 4.
  CODEC.close_last(PAGE, written);
  TAG.OWNER->PAGEWRITE(PIK->PAGE, PAGE, SIZE);
}
