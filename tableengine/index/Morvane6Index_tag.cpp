// The generic tag: path lifecycle, reads within a range, searches, key upkeep after
// record writes, key filters, percent positions and the shared build protocol.
#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include "classlib/ScopeGuard.h"
#include "tableengine/Morvane6Locale.h"
#include "tableengine/index/Morvane6Index.h"
#include "tableengine/index/Morvane6Index_pages.h"

using Morvane6Globals::BTTM_RECORD;
using Morvane6Globals::NEXT_RECORD;
using Morvane6Globals::PREV_RECORD;
using Morvane6Globals::SAME_RECORD;
using Morvane6Globals::TOP_RECORD;

namespace {

constexpr int32_t kMaxInt = std::numeric_limits<int32_t>::max();
constexpr size_t kSpareEntries = 4096;
// The decoded pages a tag keeps besides its interior pages: the last few leaves (the
// top of the tag among them, which every reopening of the path reads).
constexpr size_t kKeptLeaves = 4;
// What a kept interior entry costs, decoded and fitted (its value, key and place).
constexpr int64_t kKeptEntryBytes = 100;
// Pages let go and not kept that wait to be loaded again (load_page).
constexpr size_t kSparePages = 8;

// STR() reads the link's default width at each call: the tag's own width holds for
// the length of one compile or evaluation of its expressions, whatever tag ran last.
// Runs RUN with TABLE's width at WIDTH, then puts the width before back; gives what RUN
// gives. Key evaluation runs this for every record a build reads, so the guard is the
// plain restore of the width's field, which keeps it cheap enough to inline.
template <typename Run>
decltype(auto) with_str_width(ZKO_dBaseFld* table, int32_t width, Run&& run) {
  TzkExpUserLink* link = table ? table->DBFEXPLINK.get() : nullptr;
  int32_t no_link = 0;
  ScopeGuard::restore_value keep(link ? link->FSTRSIZE : no_link, width);
  return run();
}

int32_t compare_full(const TzkVariant* a, const TzkVariant* b, int32_t partial) {
  int32_t endpos = 0;
  return a->COMPARE(b, endpos, partial, Morvane6Locale::PCOLLATETABLE);
}

// Round to the nearest integer, halves to the even neighbour.
int32_t round_even(double v) { return static_cast<int32_t>(std::nearbyint(v)); }

}  // namespace

// ---------------------------------------------------------------- life

ZKobjIndexTag::ZKobjIndexTag(ZKobjIndexFile* PIF, std::string_view ITN, int32_t TAGHDR)
    : TAGNAME(ITN),
      RANGELO(std::make_unique<ZKobjIndexKeyData>(0)),
      RANGEHI(std::make_unique<ZKobjIndexKeyData>(0)),
      OWNER(PIF),
      TAGBLOCK(TAGHDR),
      CURKEYINFO(std::make_unique<ZKobjIndexKeyData>(Morvane6Index::KEYWORKSIZE)),
      kept_pages_(std::make_unique<Morvane6Index::page_store>()),
      find_key_(Morvane6Index::KEYWORKSIZE),
      walk_from_(Morvane6Index::KEYWORKSIZE) {}

ZKobjIndexTag::~ZKobjIndexTag() {
  // The pages give their entries back to the pool: free them while it exists.
  ROOTPAGE.reset();
  kept_pages_->clear();
  spare_pages_.clear();
}

// ---------------------------------------------------------------- kept pages

bool ZKobjIndexTag::kept_pages_current() {
  if (!OWNER || !OWNER->pages_stay_current()) {
    kept_pages_->clear();
    kept_leaves_.clear();
    kept_entries_ = 0;
    kept_reserved_.clear();
    kept_budget_ = -1;
    return false;
  }
  // Pages kept from an older generation are judged one by one as they are taken back
  // while the file can tell which pages were written since (page_current).
  if (!OWNER->kept_since(kept_generation_) || kept_root_ != ROOTBLOCK) {
    kept_pages_->clear();
    kept_leaves_.clear();
    kept_entries_ = 0;
    kept_reserved_.clear();
    kept_budget_ = -1;
    kept_generation_ = OWNER->page_generation();
    kept_root_ = ROOTBLOCK;
  }
  return true;
}

namespace {

// The entries of an interior page that is kept: each value in a buffer of its own size
// instead of the pool's room for any key, so that the interior pages of a large tree
// (tens of thousands of entries) take a quarter of the memory. Values, TAG and XTRA
// stay; a later change of an entry grows its buffer again as needed.
void fit_entries(ZKobjIndexKey& page) {
  if (page.entries_fitted) return;
  page.entries_fitted = true;
  for (int32_t k = 0; k < page.Count(); ++k) {
    ZKobjIndexKeyData* e = page.Items(k);
    // A buffer of 16 bytes or less costs what the smallest allocation costs.
    const int32_t size = std::max<int32_t>(e->SIZEOFVAR(), 16);
    if (e->SIZEOFBUF() <= size) continue;
    TzkVariant fitted(static_cast<uint16_t>(size));
    Morvane6Index::assign_value(fitted, *e);
    static_cast<TzkVariant&>(*e) = std::move(fitted);
  }
}

}  // namespace

void ZKobjIndexTag::keep_page(std::unique_ptr<ZKobjIndexKey> PAGE) {
  // Only a page as the file holds it now: loaded in this generation, unchanged since,
  // with no split pending.
  if (!PAGE || PAGE->CHILD) return;
  // A page not kept lends its entries to the next load.
  auto spare = [&](std::unique_ptr<ZKobjIndexKey> page) {
    if (page && !page->CHILD) spare_page(std::move(page));
  };
  if (PAGE->CHANGED || PAGE->RELOAD || PAGE->NEWROOT || PAGE->PAGE <= 0 || !kept_pages_current() ||
      PAGE->loaded_generation < kept_generation_ ||
      !OWNER->page_current(PAGE->PAGE, PAGE->loaded_generation)) {
    spare(std::move(PAGE));
    return;
  }
  const int32_t number = PAGE->PAGE;
  if (kept_pages_->contains(number)) {
    spare(std::move(PAGE));
    return;
  }
  if (PAGE->is_interior()) {
    const int64_t entries = kept_entries_ + PAGE->Count();
    if (entries > Morvane6Index::KEPTENTRIESLEAST) {
      if (kept_budget_ < 0) kept_budget_ = OWNER->kept_interior_entries();
      if (entries > kept_budget_) {
        spare(std::move(PAGE));
        return;
      }
    }
    // The decoded entries count in the program's block cache budget, beside the blocks:
    // with many files open, past their share a page is decoded again from its bytes.
    if (!kept_reserved_.grow(PAGE->Count() * kKeptEntryBytes)) {
      spare(std::move(PAGE));
      return;
    }
    kept_entries_ = entries;
    fit_entries(*PAGE);
  } else {
    if (kept_leaves_.size() >= kKeptLeaves) {
      spare(kept_pages_->take(kept_leaves_.front()));
      kept_leaves_.erase(kept_leaves_.begin());
    }
    kept_leaves_.push_back(number);
  }
  PAGE->OWNER = nullptr;
  kept_pages_->put(number, std::move(PAGE));
}

std::unique_ptr<ZKobjIndexKey> ZKobjIndexTag::take_kept_page(int32_t PAGE, ZKobjIndexKey* PARENT) {
  if (kept_pages_->empty() || !kept_pages_current()) return nullptr;
  std::unique_ptr<ZKobjIndexKey> page = kept_pages_->take(PAGE);
  if (!page) return nullptr;
  if (page->is_interior()) {
    kept_entries_ -= page->Count();
    kept_reserved_.shrink(page->Count() * kKeptEntryBytes);
  } else {
    std::erase(kept_leaves_, PAGE);
  }
  // Written since it was decoded: its entries go to the next load.
  if (!OWNER->page_current(PAGE, page->loaded_generation)) {
    spare_page(std::move(page));
    return nullptr;
  }
  // As a page just loaded: no position, under its new parent, whose path it must not
  // lead back into (its own links were checked when it was loaded, and it is unchanged).
  page->OWNER = PARENT;
  page->CURKEY = -9;
  page->CHKBOF = page->CHKEOF = false;
  if (page->is_interior()) {
    page->prefetch_search_keys();
    page->check_path();
  }
  return page;
}

void ZKobjIndexTag::spare_page(std::unique_ptr<ZKobjIndexKey> PAGE) {
  // A write lets the pages of a whole path go at once: a few wait for the next loads.
  if (spare_pages_.size() < kSparePages) spare_pages_.push_back(std::move(PAGE));
}

std::unique_ptr<ZKobjIndexKey> ZKobjIndexTag::load_page(int32_t PAGE, ZKobjIndexKey* PARENT) {
  if (std::unique_ptr<ZKobjIndexKey> kept = take_kept_page(PAGE, PARENT)) return kept;
  if (!spare_pages_.empty() && PAGE > 0) {
    std::unique_ptr<ZKobjIndexKey> page = std::move(spare_pages_.back());
    spare_pages_.pop_back();
    page->reload_as(PARENT, PAGE);
    return page;
  }
  return std::make_unique<ZKobjIndexKey>(this, PARENT, PAGE);
}

ZKO_dBaseFld* ZKobjIndexTag::table() const { return OWNER ? OWNER->OWNER : nullptr; }

std::unique_ptr<ZKobjIndexKeyData> ZKobjIndexTag::take_entry() {
  if (spare_entries_.empty())
    return std::make_unique<ZKobjIndexKeyData>(Morvane6Index::KEYWORKSIZE);
  std::unique_ptr<ZKobjIndexKeyData> e = std::move(spare_entries_.back());
  spare_entries_.pop_back();
  e->SETSIZEOFVAR(0);
  e->SETTYPEOFVAR(zkvtUnknown);
  e->TAG = 0;
  e->XTRA = 0;
  return e;
}

void ZKobjIndexTag::recycle_entry(std::unique_ptr<ZKobjIndexKeyData> entry) {
  // The fitted entries of kept pages come back too: whoever takes one gives its value
  // room as it sets it, and the keys of one tag mostly fit where others were.
  if (entry && spare_entries_.size() < kSpareEntries) spare_entries_.push_back(std::move(entry));
}

void ZKobjIndexTag::raise_corrupted() const {
  std::string name = OWNER ? OWNER->disk_name() : std::string();
  throw EMorvaneError(Morvane6Constants::ZKERRINDEXCORRUPTED, name + "->" + TAGNAME);
}

void ZKobjIndexTag::read_block(int32_t BLOK, void* PAGE, int32_t SIZE) {
  if (!OWNER || !OWNER->PAGEREAD(BLOK, PAGE, SIZE)) raise_corrupted();
}

// ---------------------------------------------------------------- format hooks

void ZKobjIndexTag::ADJUSTVALUE(TzkVariant&, bool) {}

bool ZKobjIndexTag::INDEXTAGNEW(std::string_view, std::string_view KEYEXP, std::string_view FOREXP,
                                bool ASCND, bool UNIQ) {
  KEYEXPR = std::string(KEYEXP);
  FOREXPR = std::string(FOREXP);
  ASCENDKEY = ASCND;
  UNIQUEKEY = UNIQ;
  CONDITIONAL = !FOREXPR.empty();
  POSTTAGEXPRESSION();
  POSTTAGFILTER();
  // A tag built here is in this engine's order, whatever the one it replaces held.
  aside_ = aside_reason::none;
  uncompiled_part_.clear();
  uncompiled_message_.clear();
  return false;
}

int32_t ZKobjIndexTag::GETTAGROOT() { return ROOTBLOCK; }
bool ZKobjIndexTag::PAGELOAD(int32_t, ZKobjIndexKey*) { return false; }
bool ZKobjIndexTag::PAGESTORE(ZKobjIndexKey*) { return false; }

bool ZKobjIndexTag::TAGLOAD() {
  TAGCHANGED = false;
  return false;
}

bool ZKobjIndexTag::TAGSTORE() {
  TAGCHANGED = false;
  return false;
}

void ZKobjIndexTag::check_key(const TzkVariant&) {}

int32_t ZKobjIndexTag::compare_key(const TzkVariant* KEY, const TzkVariant* ENTRY,
                                   int32_t IFPARTIAL) const {
  // Text (a binary value takes the other side's type) in the order of the stored keys,
  // which are text padded with blanks; other kinds as the variant compares them.
  if (KEY && ENTRY) {
    const TzkVariantType a = KEY->TYPEOFVAR(), b = ENTRY->TYPEOFVAR();
    if ((a == zkvtText && (b == zkvtText || b == zkvtBinary)) || (a == zkvtBinary && b == zkvtText))
      return Morvane6Index::compare_text(KEY->bytes(), ENTRY->bytes(), IFPARTIAL,
                                         Morvane6Locale::PCOLLATETABLE);
  }
  return compare_full(KEY, ENTRY, IFPARTIAL);
}

bool ZKobjIndexTag::bisects_pages(bool) const { return false; }

bool ZKobjIndexTag::checked_order(const ZKobjIndexKeyData&, const ZKobjIndexKeyData&, bool) const {
  return false;
}

bool ZKobjIndexTag::bisects_key(const TzkVariant&) const { return false; }

bool ZKobjIndexTag::compares_as_text(const TzkVariant&) const { return false; }

std::unique_ptr<TzkExpHandler> ZKobjIndexTag::compile(const std::string& text) {
  ZKO_dBaseFld* t = table();
  if (!t || text.empty()) return nullptr;
  return with_str_width(t, DEFAULTLEN, [&] {
    return std::make_unique<TzkExpHandler>(t->DBFEXPLINK.get(), text, t->DALIAS, false);
  });
}

void ZKobjIndexTag::POSTTAGEXPRESSION() {
  EXPRHANDLR.reset();
  EXPRHANDLR = compile(KEYEXPR);
}

void ZKobjIndexTag::POSTTAGFILTER() {
  FLTRHANDLR.reset();
  FLTRHANDLR = compile(FOREXPR);
}

void ZKobjIndexTag::compile_or_set_aside() {
  aside_ = aside_reason::none;
  uncompiled_part_.clear();
  uncompiled_message_.clear();
  const char* part = "key";
  try {
    POSTTAGEXPRESSION();
    part = "FOR condition";
    if (CONDITIONAL) POSTTAGFILTER();
  } catch (const EMorvaneExpression& e) {
    // Neither handler stays: every caller that skips a tag without a key handler (key
    // checks, searches for a key expression, the fast filter) then skips this one.
    EXPRHANDLR.reset();
    FLTRHANDLR.reset();
    aside_ = aside_reason::uncompiled;
    uncompiled_part_ = part;
    uncompiled_message_ = e.what();
  }
}

void ZKobjIndexTag::set_aside_for_collation(std::string_view NAME) {
  EXPRHANDLR.reset();
  FLTRHANDLR.reset();
  aside_ = aside_reason::collation;
  uncompiled_part_ = std::string(NAME);
  uncompiled_message_.clear();
}

void ZKobjIndexTag::set_aside_for_order() {
  EXPRHANDLR.reset();
  FLTRHANDLR.reset();
  aside_ = aside_reason::order;
  uncompiled_part_.clear();
  uncompiled_message_.clear();
}

void ZKobjIndexTag::require_compiled(bool FOR_WRITE) const {
  using namespace Morvane6Constants;
  if (compiled()) return;
  const std::string file = OWNER ? OWNER->disk_name() : std::string();
  const std::string name = file + "->" + TAGNAME;
  switch (aside_) {
    case aside_reason::collation:
      throw EMorvaneError(FOR_WRITE ? ZKERRINDEXTAGCOLLATIONNOTKEPT : ZKERRINDEXTAGCOLLATION, name,
                          uncompiled_part_);
    case aside_reason::order:
      throw EMorvaneError(FOR_WRITE ? ZKERRINDEXFOREIGNORDERNOTKEPT : ZKERRINDEXFOREIGNORDER, file);
    default:
      throw EMorvaneError(FOR_WRITE ? ZKERRINDEXTAGNOTKEPT : ZKERRINDEXTAGUNUSABLE, name,
                          uncompiled_part_, uncompiled_message_);
  }
}

bool ZKobjIndexTag::SOLVEEXPRESSION(TzkVariant& AVAR, bool& CHG) {
  CHG = true;
  if (!EXPRHANDLR) return false;
  with_str_width(table(), DEFAULTLEN, [&] { EXPRHANDLR->EXPRESSIONASVARIANT(AVAR); });
  return true;
}

bool ZKobjIndexTag::SOLVEFILTER() {
  if (!FLTRHANDLR) return false;
  with_str_width(table(), DEFAULTLEN, [&] { FLTRHANDLR->EXPRESSIONASVARIANT(filter_value_); });
  return FLTRHANDLR->RESULTTYPE() == rtBoolean && filter_value_.TYPEOFVAR() == zkvtBoolean &&
         filter_value_.GETBOOLEAN();
}

std::string ZKobjIndexTag::GETINDEXEXPRESSION() const {
  return EXPRHANDLR ? EXPRHANDLR->GETEXPRESSION() : std::string();
}

bool ZKobjIndexTag::LOCKOWNER() { return OWNER && OWNER->INDEXLOCK(); }

// ---------------------------------------------------------------- path lifecycle

void ZKobjIndexTag::release_path() {
  // Writing the root may split it: the new root then stands in ROOTPAGE, owning the
  // old one, and is written in turn. A failed write leaves no path to keep.
  ScopeGuard::on_exit drop([this]() noexcept { ROOTPAGE.reset(); });
  lower_lone_root();
  for (int32_t guard = 0; ROOTPAGE && guard < Morvane6Index::MAXPATHDEPTH; ++guard) {
    ZKobjIndexKey* top = ROOTPAGE.get();
    top->release();
    if (ROOTPAGE.get() == top) break;
  }
  drop.dismiss();
  keep_page(std::move(ROOTPAGE));
}

void ZKobjIndexTag::TAGCLOSE() {
  // The pages of a file that needs a rebuild are dropped unwritten.
  if (OWNER && OWNER->needs_rebuild()) {
    ROOTPAGE.reset();
    CURKEYINFO->TAG = 0;
    TAGCHANGED = false;
    return;
  }
  std::exception_ptr failure;
  try {
    release_path();
  } catch (...) {
    failure = std::current_exception();
  }
  CURKEYINFO->TAG = 0;
  // The header is still written after a failed page, but the error reported is the
  // page's own: a header refused because that failure left the file needing a rebuild
  // would hide what happened (a full disk, an I/O error).
  if (TAGCHANGED) {
    try {
      TAGSTORE();
    } catch (...) {
      if (!failure) throw;
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void ZKobjIndexTag::lower_lone_root() {
  if (!ROOTPAGE || interior_room() < 3) return;
  for (int32_t guard = 0; guard < Morvane6Index::MAXPATHDEPTH; ++guard)
    if (!ROOTPAGE->take_lone_child()) return;
}

void ZKobjIndexTag::TAGFLUSH() {
  lower_lone_root();
  for (int32_t guard = 0; ROOTPAGE && guard < Morvane6Index::MAXPATHDEPTH; ++guard) {
    ZKobjIndexKey* top = ROOTPAGE.get();
    top->PAGEFLUSH();
    if (ROOTPAGE.get() == top) break;
  }
  if (TAGCHANGED) TAGSTORE();
}

// ---------------------------------------------------------------- walks of a shared file

template <typename Step, typename Again>
auto ZKobjIndexTag::walk_step(Morvane6Index::walk_watch HOW, Step&& STEP, Again&& AGAIN)
    -> decltype(STEP()) {
  using watch = Morvane6Index::walk_watch;
  if (HOW == watch::none) return STEP();
  if (HOW == watch::watched) {
    auto window = OWNER->walk_step_window();
    try {
      auto got = STEP();
      if (!OWNER->walk_disturbed()) return got;
    } catch (const Exception&) {
      // A page of another program's change may fail its checks: the watch tells.
      if (!OWNER->walk_disturbed()) throw;
    }
  }
  auto steady = OWNER->steady_walk();
  return AGAIN();
}

Morvane6Index::walk_watch ZKobjIndexTag::watch_step(bool STARTS) {
  return OWNER ? OWNER->watch_walk_step(STARTS) : Morvane6Index::walk_watch::none;
}

void ZKobjIndexTag::TAGOPEN(int32_t POSN) {
  const auto open = [this, POSN] {
    open_path(POSN);
    return 0;
  };
  walk_step(watch_step(true), open, open);
}

int32_t ZKobjIndexTag::resume_at(const ZKobjIndexKeyData& FROM, bool AFTER_EQUAL) {
  open_path(2);
  if (!ROOTPAGE) return 1;
  if (FROM.TAG > 0 && ROOTPAGE->SEEKKEY(FROM.TAG, &FROM, -1) == 0) {
    ROOTPAGE->RETRIEVEKEY(CURKEYINFO.get());
    return 0;
  }
  // Another program gave the record another key: every entry of the old key the walk
  // may not have passed yet is met again rather than missed.
  return ROOTPAGE->SEEKKEY(AFTER_EQUAL ? kMaxInt : -1, &FROM, -1) == 1 ? 1 : -1;
}

void ZKobjIndexTag::open_path(int32_t POSN) {
  // 1.-2.
  TAGCLOSE();
  ROOTPAGE = load_page(ROOTBLOCK, nullptr);
  if (!ROOTPAGE->ISROOT) {
    TAGCLOSE();
    ROOTBLOCK = GETTAGROOT();
    ROOTPAGE = std::make_unique<ZKobjIndexKey>(this, nullptr, ROOTBLOCK);
    if (!ROOTPAGE->ISROOT) {
      ROOTPAGE.reset();
      raise_corrupted();
    }
  }
  // 3.
  if (POSN == 2) return;
  if (POSN == 0) {
    // The root was loaded just now: the read of the top need not load it again.
    ScopeGuard::restore_value fresh(path_just_opened_, true);
    KEYREAD(TOP_RECORD);
    return;
  }
  ZKO_dBaseFld* t = table();
  if (!KEYEXPR.empty() && t && t->RECNUMBER != 0 && t->RECNUMBER <= t->NUMRECS &&
      ROOTPAGE->Count() > 0) {
    ZKobjIndexKeyData key(Morvane6Index::KEYWORKSIZE);
    bool chg = false;
    if (SOLVEEXPRESSION(key, chg)) {
      ADJUSTVALUE(key, true);
      if (ROOTPAGE->SEEKKEY(t->RECNUMBER, &key, -1) == 0) {
        ROOTPAGE->RETRIEVEKEY(CURKEYINFO.get());
        if (KEYREAD(SAME_RECORD) == 0) KEYREAD(TOP_RECORD);
        return;
      }
    }
  }
  KEYREAD(TOP_RECORD);
}

bool ZKobjIndexTag::path_plain() const { return !TAGUPDATING && !GETRANGEACTIVE() && !TAGCHANGED; }

void ZKobjIndexTag::note_top_key() {
  top_key_generation_ = 0;
  if (!ROOTPAGE || !OWNER || CURKEYINFO->TAG == 0 || !path_plain() || !OWNER->pages_stay_current())
    return;
  if (!top_key_) top_key_ = std::make_unique<ZKobjIndexKeyData>(Morvane6Index::KEYWORKSIZE);
  Morvane6Index::assign_value(*top_key_, *CURKEYINFO);
  top_key_->TAG = CURKEYINFO->TAG;
  top_key_page_ = CURKEYPAGE;
  top_key_inverted_ = INVERTREAD;
  top_key_generation_ = OWNER->page_generation();
}

bool ZKobjIndexTag::path_reusable() {
  if (!ROOTPAGE || !OWNER || top_key_generation_ == 0 || !path_plain() ||
      top_key_generation_ != OWNER->page_generation() || top_key_inverted_ != INVERTREAD ||
      !OWNER->pages_stay_current())
    return false;
  // Every page of the path as loaded, the root where the tag's root is.
  if (ROOTPAGE->PAGE != ROOTBLOCK || !ROOTPAGE->ISROOT) return false;
  for (const ZKobjIndexKey* p = ROOTPAGE.get(); p; p = p->CHILD.get())
    if (p->CHANGED || p->RELOAD || p->NEWROOT || p->loaded_generation != top_key_generation_)
      return false;
  return true;
}

bool ZKobjIndexTag::check_external() {
  if (!OWNER || !OWNER->EXTERNALCHANGE()) return false;
  TAGOPEN(1);
  return true;
}

const ZKobjIndexKeyData* ZKobjIndexTag::step_origin(const ZKobjIndexKeyData* FROM, int32_t BEGAN) {
  if (!OWNER || !OWNER->EXTERNALCHANGE()) return FROM;
  if (FROM) return FROM;
  if (BEGAN > 0) {
    Morvane6Index::assign_value(walk_from_, *CURKEYINFO);
    walk_from_.TAG = BEGAN;
    return &walk_from_;
  }
  TAGOPEN(1);
  return nullptr;
}

// ---------------------------------------------------------------- reading

bool ZKobjIndexTag::GETRANGEACTIVE() const { return !RANGELO->is_empty() || !RANGEHI->is_empty(); }

int32_t ZKobjIndexTag::compare_range(const ZKobjIndexKeyData* bound, int32_t extent) const {
  int32_t c = compare_key(bound, CURKEYINFO.get(), extent);
  return INVERTCMPR ? -c : c;
}

void ZKobjIndexTag::test_range() {
  if (TAGBOF || TAGEOF || TAGUPDATING || !GETRANGEACTIVE()) return;
  // A range open at its high end still stops a backward read at its low end.
  int32_t c = 0;
  if (!RANGEHI->is_empty()) {
    c = compare_range(RANGEHI.get(), RANGEEXTENT);
    TAGEOF = c == -1;
  }
  if (c >= 0 && !RANGELO->is_empty()) TAGBOF = compare_range(RANGELO.get(), 0) == 1;
}

int32_t ZKobjIndexTag::KEYREAD(int32_t TYPREAD) {
  if (OWNER) OWNER->require_usable();
  // A step from an entry is made again from that entry; the ends open their own path.
  const bool starts = TYPREAD == TOP_RECORD || TYPREAD == BTTM_RECORD;
  const Morvane6Index::walk_watch how = watch_step(starts);
  const bool resumes =
      how != Morvane6Index::walk_watch::none && !starts && CURKEYINFO->TAG > 0 && ROOTPAGE;
  if (resumes) {
    Morvane6Index::assign_value(walk_from_, *CURKEYINFO);
    walk_from_.TAG = CURKEYINFO->TAG;
  }
  return walk_step(
      how, [&] { return read_key(TYPREAD, nullptr); },
      [&] { return read_key(TYPREAD, resumes ? &walk_from_ : nullptr); });
}

int32_t ZKobjIndexTag::read_key(int32_t TYPREAD, const ZKobjIndexKeyData* FROM) {
  // 1. (The entry the step begins on, which the key's value still names.)
  const int32_t began = CURKEYINFO->TAG;
  CURKEYINFO->TAG = 0;
  if (!ROOTPAGE) return 0;
  // 2.
  if (INVERTREAD) {
    switch (TYPREAD) {
      case BTTM_RECORD:
        TYPREAD = TOP_RECORD;
        break;
      case TOP_RECORD:
        TYPREAD = BTTM_RECORD;
        break;
      case PREV_RECORD:
        TYPREAD = NEXT_RECORD;
        break;
      case NEXT_RECORD:
        TYPREAD = PREV_RECORD;
        break;
      default:
        break;
    }
  }
  // 3.
  TAGBOF = TAGEOF = false;
  const bool ranged = !TAGUPDATING && GETRANGEACTIVE();
  // 4.
  switch (TYPREAD) {
    case SAME_RECORD:
      // A step made again, or one after another program's change: the path is brought
      // back to where the step began.
      FROM = step_origin(FROM, began);
      if (FROM && resume_at(*FROM, false) == 1) {
        TAGEOF = TAGBOF = true;
        break;
      }
      TAGEOF = !ROOTPAGE->READCURRENTKEY();
      TAGBOF = TAGEOF;
      test_range();
      break;
    case BTTM_RECORD:
      if (!path_just_opened_) TAGOPEN(2);
      if (!ranged || RANGEHI->is_empty()) {
        TAGEOF = !ROOTPAGE->READBOTTOMKEY();
      } else {
        switch (ROOTPAGE->SEEKKEY(kMaxInt, RANGEHI.get(), RANGEEXTENT)) {
          case -1:
            TAGBOF = !ROOTPAGE->READPREVIOUSKEY();
            break;
          case 0:
            ROOTPAGE->RETRIEVEKEY(CURKEYINFO.get());
            break;
          default:
            TAGEOF = !ROOTPAGE->READBOTTOMKEY();
            break;
        }
      }
      test_range();
      if (TAGBOF) TAGEOF = true;
      TAGBOF = TAGEOF;
      break;
    case TOP_RECORD:
      if (!path_just_opened_) TAGOPEN(2);
      if (!ranged || RANGELO->is_empty()) {
        TAGBOF = !ROOTPAGE->READTOPKEY();
      } else {
        TAGEOF = ROOTPAGE->SEEKKEY(-1, RANGELO.get(), 0) == 1;
        if (!TAGEOF) ROOTPAGE->RETRIEVEKEY(CURKEYINFO.get());
      }
      test_range();
      if (TAGEOF) TAGBOF = true;
      TAGEOF = TAGBOF;
      break;
    case PREV_RECORD:
      // From a gone entry, the entry before those of its key; from past the last key,
      // the last.
      FROM = step_origin(FROM, began);
      if (FROM && resume_at(*FROM, true) == 1) {
        TAGBOF = !ROOTPAGE || !ROOTPAGE->READBOTTOMKEY();
        test_range();
        break;
      }
      TAGBOF = !ROOTPAGE->READPREVIOUSKEY();
      test_range();
      break;
    case NEXT_RECORD: {
      // From a gone entry, the first of its key or after it, which the walk reads next.
      FROM = step_origin(FROM, began);
      const int32_t from = FROM ? resume_at(*FROM, false) : 0;
      if (from == 1) {
        TAGEOF = true;
        break;
      }
      TAGEOF = from == -1 ? !ROOTPAGE->READCURRENTKEY() : !ROOTPAGE->READNEXTKEY();
      test_range();
      break;
    }
    default:
      break;
  }
  // 5.
  if (TAGBOF || TAGEOF) {
    CURKEYINFO->TAG = 0;
    if (INVERTREAD) std::swap(TAGBOF, TAGEOF);
  }
  // 6. A record number past 2^31 reads as one of the position codes, which the table
  // would take as a move of its own and the walk would go round.
  if (CURKEYINFO->TAG < 0) raise_corrupted();
  return CURKEYINFO->TAG;
}

int32_t ZKobjIndexTag::KEYINRANGE() {
  if (TAGUPDATING || !GETRANGEACTIVE()) return 0;
  if (TAGEOF) return 1;
  if (TAGBOF) return -1;
  check_external();
  int32_t h = RANGEHI->is_empty() ? 0 : compare_range(RANGEHI.get(), RANGEEXTENT);
  if (h == -1) return -1;
  if (h == 1 || HIINRANGE) {
    int32_t l = compare_range(RANGELO.get(), 0);
    if (LOINRANGE && l == 0) l = -1;
    return l + 1;
  }
  return 0;
}

int32_t ZKobjIndexTag::find(const ZKobjIndexKeyData& key, bool full) {
  // 1.
  ZKO_dBaseFld* t = table();
  if (t && OWNER) OWNER->EXACT = t->ZKVEXACTMATCH;
  // An update's own finds run inside its change cycle and read as they always have;
  // other finds on a shared file check that no other program's change reached them.
  if (TAGUPDATING || !OWNER) return seek(key, full);
  return Morvane6Index::read_consistent(
      OWNER, [&] { return seek(key, full); }, [&] { return Morvane6Index::index_lock(*OWNER); });
}

int32_t ZKobjIndexTag::seek(const ZKobjIndexKeyData& key, bool full) {
  // 2. A path of pages the file still holds as they are opens afresh to the same root
  // and the same top key: the seek goes on from it.
  int32_t result = 0;
  CURKEYINFO->TAG = 0;
  if (path_reusable()) {
    Morvane6Index::assign_value(*CURKEYINFO, *top_key_);
    CURKEYINFO->TAG = top_key_->TAG;
    CURKEYPAGE = top_key_page_;
  } else {
    TAGOPEN(0);
    note_top_key();
  }
  if (!ROOTPAGE) return 0;
  // 3. The work key is the tag's, kept from find to find: a seek allocates nothing.
  ZKobjIndexKeyData& k = find_key_;
  // The empty text stands for the blank key: only a blank key matches it, whether or
  // not a key's beginning would do, and keys of bytes below the blank come before it as
  // they come before the blank key in the pages. Searched by its beginning it would
  // stand before every key, and a seek would stop on the first key of such bytes.
  const bool blank = KEYTYPE == 'C' && key.TYPEOFVAR() == zkvtText && key.is_empty();
  k.ASSIGNLINKS(&key);
  ADJUSTVALUE(k, false);
  TAGBOF = TAGEOF = false;
  // 4.
  const bool exact = full || (OWNER && OWNER->EXACT) || TAGUPDATING || blank;
  const int32_t partial = exact ? -1 : 0;
  int32_t r = INVERTREAD && k.TAG == -1 ? seek_read_backwards(k, partial)
                                        : ROOTPAGE->SEEKKEY(k.TAG, &k, partial);
  // 5.
  if (r == 0) {
    ROOTPAGE->RETRIEVEKEY(CURKEYINFO.get());
    if (KEYINRANGE() != 0)
      TAGEOF = true;
    else
      result = CURKEYINFO->TAG;
    if (result < 0) raise_corrupted();
  } else if (r == 1) {
    TAGEOF = true;
  } else if (KEYINRANGE() == -1) {
    TAGEOF = true;
  }
  return result;
}

int32_t ZKobjIndexTag::seek_read_backwards(const ZKobjIndexKeyData& k, int32_t partial) {
  // The pages hold the keys of a tag read backwards the other way round: the first key
  // in its order that K does not follow is the last key of the pages that does not
  // follow K, the one before the first key there that K precedes. So a seek lands on
  // the first of equal keys and of keys that begin with K in the tag's order, and a miss
  // on the key the tag reads after K.
  const int32_t past = ROOTPAGE->SEEKKEY(kMaxInt, &k, partial);
  const bool on_key = past == 1 ? ROOTPAGE->READBOTTOMKEY() : ROOTPAGE->READPREVIOUSKEY();
  // Every key follows K in the tag's order: off its end.
  if (!on_key) return 1;
  return compare_key(&k, CURKEYINFO.get(), partial) == 0 ? 0 : -1;
}

int32_t ZKobjIndexTag::KEYFIND(const ZKobjIndexKeyData& KEY) {
  if (OWNER) OWNER->require_usable();
  return find(KEY, false);
}

int32_t ZKobjIndexTag::KEYSYNC(int32_t ATAG) {
  if (OWNER) OWNER->require_usable();
  if (!ROOTPAGE || CURKEYINFO->TAG == 0 || CURKEYINFO->TAG != ATAG) TAGOPEN(1);
  return CURKEYINFO->TAG;
}

int32_t ZKobjIndexTag::HUNTDUPLICATE(const ZKobjIndexKeyData& KEY) {
  if (OWNER) OWNER->require_usable();
  check_external();
  if (OWNER) OWNER->EXACT = true;
  std::unique_ptr<ZKobjIndexKey> saved = std::move(ROOTPAGE);
  ZKobjIndexKeyData current(Morvane6Index::KEYWORKSIZE);
  current.ASSIGNLINKS(CURKEYINFO.get());
  bool bof = TAGBOF, eof = TAGEOF;
  ScopeGuard::on_exit put_back([&] {
    ROOTPAGE = std::move(saved);
    CURKEYINFO->ASSIGNLINKS(&current);
    TAGBOF = bof;
    TAGEOF = eof;
  });
  // The hunt compares in full: "SM" is no duplicate of "SMITH".
  const int32_t result = find(KEY, true);
  release_path();
  return result;
}

// ---------------------------------------------------------------- adding and upkeep

bool ZKobjIndexTag::KEYADD(ZKobjIndexKeyData& KEY) {
  // 1.
  if (!TAGUPDATING) TAGOPEN(0);
  if (!ROOTPAGE) return false;
  // 2.
  ZKobjIndexKeyData k(Morvane6Index::KEYWORKSIZE);
  k.ASSIGNLINKS(&KEY);
  if (!TAGUPDATING) ADJUSTVALUE(k, true);
  check_key(k);
  TAGBOF = TAGEOF = false;
  // 3.
  const bool with_rec = OWNER && OWNER->KEYWITHREC;
  int32_t frn = with_rec ? k.TAG : (INVERTCMPR ? 0 : kMaxInt);
  // 4.
  if (UNIQUEKEY) {
    int32_t r = ROOTPAGE->SEEKKEY(-1, &k, -1);
    frn = k.TAG;
    if (r == 0) return false;
  }
  // 5.
  int32_t r = 0;
  {
    ScopeGuard::restore_value placing(placing_key_, true);
    r = ROOTPAGE->SEEKKEY(frn, &k, -1);
  }
  if (r == 1) {
    // Greater than every key: after the physical last key, whatever range is set (in
    // the rightmost leaf, also when it holds no key).
    TAGOPEN(2);
    ROOTPAGE->to_bottom();
    ROOTPAGE->INSERTKEY(&k, true);
    if (!TAGUPDATING) TAGOPEN(2);
    ROOTPAGE->READBOTTOMKEY();
    if (INVERTREAD)
      TAGBOF = true;
    else
      TAGEOF = true;
    return true;
  }
  if (r == -1 || !with_rec) {
    ROOTPAGE->INSERTKEY(&k, false);
    if (!TAGUPDATING) TAGOPEN(2);
    int32_t again = ROOTPAGE->SEEKKEY(frn, &k, -1);
    // The seek passed every equal key, the new one included: step back onto it.
    if (!with_rec && !UNIQUEKEY) {
      if (again == 1)
        ROOTPAGE->READBOTTOMKEY();
      else
        ROOTPAGE->READPREVIOUSKEY();
    }
  }
  int32_t bits = ROOTPAGE->RETRIEVEKEY(CURKEYINFO.get());
  TAGBOF = (bits & 1) != 0;
  TAGEOF = (bits & 2) != 0;
  if (INVERTREAD) std::swap(TAGBOF, TAGEOF);
  return true;
}

bool ZKobjIndexTag::KEYUPDATE(int32_t AKEY, bool ISAPPEND) {
  if (OWNER) OWNER->require_usable();
  // 1.
  KEYUPDATED = false;
  ZKO_dBaseFld* t = table();
  if (!t || !t->ORIGREC) return false;
  const bool withfor = CONDITIONAL && !FOREXPR.empty();
  if (!withfor && !t->RECMODIFIED) return false;
  // 2.
  ScopeGuard::restore_value updating(TAGUPDATING, true);
  ZKobjIndexKeyData fresh(Morvane6Index::KEYWORKSIZE);
  // 3.
  bool testfor = withfor ? SOLVEFILTER() : true;
  // 4.
  bool chg = false;
  SOLVEEXPRESSION(fresh, chg);
  ADJUSTVALUE(fresh, true);
  fresh.TAG = fresh.XTRA = AKEY;
  const bool isactive = ROOTPAGE != nullptr;
  // 5.
  if (ISAPPEND) {
    if (testfor) {
      check_key(fresh);
      TAGOPEN(2);
      KEYADD(fresh);
      KEYUPDATED = true;
      if (isactive)
        TAGOPEN(2);
      else
        TAGCLOSE();
    }
    return KEYUPDATED;
  }
  // 6.
  ZKobjIndexKeyData old(Morvane6Index::KEYWORKSIZE);
  {
    ScopeGuard::restore_value record(t->CURRECORD, t->ORIGREC.get());
    SOLVEEXPRESSION(old, chg);
  }
  ADJUSTVALUE(old, true);
  old.TAG = old.XTRA = AKEY;
  TAGOPEN(2);
  bool fnd = ROOTPAGE->SEEKKEY(AKEY, &old, -1) == 0 || ROOTPAGE->SEEKRECNUM(AKEY);
  if (compare_key(&fresh, &old, -1) != 0 || (withfor && !testfor)) {
    // A key the format cannot store is refused before the old entry goes.
    if (testfor) check_key(fresh);
    if (fnd) {
      ROOTPAGE->RETRIEVEKEY(CURKEYINFO.get());
      ROOTPAGE->DELETEKEY();
      KEYUPDATED = true;
    }
  } else {
    testfor = !fnd;
  }
  if (testfor) {
    KEYADD(fresh);
    KEYUPDATED = true;
  }
  if (isactive)
    TAGOPEN(2);
  else
    TAGCLOSE();
  // 7.
  return KEYUPDATED;
}

// ---------------------------------------------------------------- key filter

int32_t ZKobjIndexTag::KEYFILTER(std::string_view ARGOPERATOR, const ZKobjIndexKeyData& KEY,
                                 TzkHugeSet& FILTERSET) {
  if (OWNER) OWNER->require_usable();
  CURKEYINFO->TAG = 0;
  TAGOPEN(2);
  if (!ROOTPAGE) return -1;
  uint8_t op = ARGOPERATOR.empty() ? 0 : static_cast<uint8_t>(ARGOPERATOR[0]);
  ZKobjIndexKeyData k(Morvane6Index::KEYWORKSIZE);
  k.ASSIGNLINKS(&KEY);
  ADJUSTVALUE(k, true);
  FILTERSET.CLEAR();
  ZKobjIndexKey* root = ROOTPAGE.get();
  ZKobjIndexKeyData* cur = CURKEYINFO.get();
  auto set_forward = [&]() {
    do FILTERSET.CHANGEBIT(cur->TAG, 1);
    while (root->READNEXTKEY());
  };
  auto set_below = [&](int32_t stop) {
    if (!root->READTOPKEY()) return;
    do {
      if (cur->TAG == stop) break;
      FILTERSET.CHANGEBIT(cur->TAG, 1);
    } while (root->READNEXTKEY());
  };
  switch (op) {
    case Morvane6Index::OPEQUAL: {
      if (root->SEEKKEY(-1, &k, -1) != 0) break;
      root->RETRIEVEKEY(cur);
      int32_t first = cur->TAG;
      int32_t r = root->SEEKKEY(kMaxInt, &k, -1);
      bool on_key = r == -1 ? root->READPREVIOUSKEY()
                            : (r == 0 ? (root->RETRIEVEKEY(cur), true) : root->READBOTTOMKEY());
      while (on_key) {
        FILTERSET.CHANGEBIT(cur->TAG, 1);
        if (cur->TAG == first) break;
        on_key = root->READPREVIOUSKEY();
      }
      break;
    }
    case Morvane6Index::OPGREATER:
      if (root->SEEKKEY(kMaxInt, &k, -1) == -1) {
        root->RETRIEVEKEY(cur);
        set_forward();
      }
      break;
    case Morvane6Index::OPLESS:
    case Morvane6Index::OPLESSEQUAL: {
      int32_t r = root->SEEKKEY(op == Morvane6Index::OPLESS ? -1 : kMaxInt, &k, -1);
      int32_t stop = kMaxInt;
      if (r != 1) {
        root->RETRIEVEKEY(cur);
        stop = cur->TAG;
      }
      set_below(stop);
      break;
    }
    case Morvane6Index::OPGREATEREQUAL: {
      int32_t r = root->SEEKKEY(-1, &k, -1);
      if (r == 0 || r == -1) {
        root->RETRIEVEKEY(cur);
        set_forward();
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

// ---------------------------------------------------------------- ranges

bool ZKobjIndexTag::SETRANGE(TzkVariant* RLO, bool LOIN, TzkVariant* RHI, bool HIIN, bool PARTIAL) {
  if (RLO) ADJUSTVALUE(*RLO, false);
  if (RHI) ADJUSTVALUE(*RHI, false);
  RANGELO->CLEAR();
  RANGEHI->CLEAR();
  RANGEEXTENT = PARTIAL ? 0 : -1;
  LOINRANGE = LOIN;
  HIINRANGE = HIIN;
  if (RLO && !RLO->is_empty()) Morvane6Index::assign_value(*RANGELO, *RLO);
  if (RHI && !RHI->is_empty()) Morvane6Index::assign_value(*RANGEHI, *RHI);
  KEYREAD(TOP_RECORD);
  return true;
}

void ZKobjIndexTag::GETRANGE(TzkVariant* RLO, TzkVariant* RHI) const {
  if (RLO) RLO->ASSIGN(RANGELO.get());
  if (RHI) RHI->ASSIGN(RANGEHI.get());
}

int32_t ZKobjIndexTag::count_keys() {
  int32_t n = 0;
  for (int32_t r = KEYREAD(TOP_RECORD); r != 0 && !TAGEOF; r = KEYREAD(NEXT_RECORD)) ++n;
  return n;
}

int32_t ZKobjIndexTag::GETRANGECOUNT() {
  if (!(CONDITIONAL && !FOREXPR.empty()) && !GETRANGEACTIVE()) {
    ZKO_dBaseFld* t = table();
    return t ? t->NUMRECS : 0;
  }
  check_external();
  ZKobjIndexKeyData current(Morvane6Index::KEYWORKSIZE);
  current.ASSIGNLINKS(CURKEYINFO.get());
  int32_t n = count_keys();
  if (current.TAG != 0) KEYFIND(current);
  return n;
}

// ---------------------------------------------------------------- percent

double ZKobjIndexTag::GETKEYPERCENT(int32_t RNUM, bool EXACT) {
  if (!ROOTPAGE) return 0;
  if (!EXACT && !GETRANGEACTIVE()) {
    double s = ROOTPAGE->SHOWPERCENTILE();
    return INVERTREAD ? 1.0 - s : s;
  }
  ZKobjIndexKeyData current(Morvane6Index::KEYWORKSIZE);
  current.ASSIGNLINKS(CURKEYINFO.get());
  ZKobjIndexKeyData scratch(Morvane6Index::KEYWORKSIZE);
  int32_t bits = ROOTPAGE->RETRIEVEKEY(&scratch);
  bool at_start = (bits & 1) != 0, at_end = (bits & 2) != 0;
  if (INVERTREAD) std::swap(at_start, at_end);
  int32_t n = 0, p = 0;
  for (int32_t r = KEYREAD(TOP_RECORD); r != 0 && !TAGEOF; r = KEYREAD(NEXT_RECORD)) {
    ++n;
    if (r == RNUM && p == 0) p = n;
  }
  double result = (n == 0 || p == 0) ? 0.0 : static_cast<double>(p) / n;
  if (at_end) {
    KEYREAD(BTTM_RECORD);
  } else if (at_start) {
    KEYREAD(TOP_RECORD);
  } else if (ROOTPAGE) {
    if (ROOTPAGE->SEEKKEY(current.TAG, &current, -1) == 0) ROOTPAGE->RETRIEVEKEY(CURKEYINFO.get());
  }
  return result;
}

int32_t ZKobjIndexTag::SETKEYPERCENT(double APCT, bool EXACT) {
  if (APCT < 0.001) return KEYREAD(TOP_RECORD);
  if (APCT > 0.999) return KEYREAD(BTTM_RECORD);
  if (!EXACT && !GETRANGEACTIVE()) {
    TAGOPEN(2);
    if (!ROOTPAGE) return 0;
    return ROOTPAGE->READPERCENTILE(INVERTREAD ? 1.0 - APCT : APCT);
  }
  int32_t n = count_keys();
  int32_t k = round_even(n * APCT);
  if (k == 0) return KEYREAD(TOP_RECORD);
  if (k >= n) return KEYREAD(BTTM_RECORD);
  int32_t result = -1;
  int32_t r = KEYREAD(TOP_RECORD);
  for (int32_t i = 1; i <= k; ++i) {
    if (r == 0) return -1;
    result = r;
    r = KEYREAD(NEXT_RECORD);
  }
  return result;
}

// ---------------------------------------------------------------- new root

void ZKobjIndexTag::SETROOT(ZKobjIndexKey* PIK) {
  // Only the parentless page of the path, which the tag holds, is ever split upwards.
  if (ROOTPAGE.get() != PIK) raise_corrupted();
  auto nr = std::make_unique<ZKobjIndexKey>(this, nullptr, 0);
  nr->PAGE = PIK->PAGE;
  nr->PAGETYPE = ZKsetPageType::Root;
  PIK->OWNER = nr.get();
  PIK->PAGETYPE = ZKsetPageType::Unknown;
  PIK->ISROOT = false;
  PIK->PAGE = OWNER->GETAVAILPAGE();
  ZKobjIndexKeyData* entry = nr->append_entry();
  if (PIK->Count() > 0) entry->ASSIGNLINKS(PIK->Last());
  entry->TAG = PIK->PAGE;
  nr->CURKEY = 0;
  nr->CHANGED = true;
  nr->ISROOT = true;
  nr->CHILD = std::move(ROOTPAGE);
  ROOTPAGE = std::move(nr);
  TAGCHANGED = true;
}

// ---------------------------------------------------------------- build protocol

void ZKobjIndexTag::build_status(int32_t STAT1, int32_t STAT2, int32_t STAT3) {
  if (ZKO_dBaseFld* t = table()) t->ZKSTATUSUPDATE(STAT1, STAT2, STAT3);
}

int32_t ZKobjIndexTag::build_collect(
    bool WITH_FOR, const std::function<void(TzkVariant& KEY, int32_t RECNO)>& ADD_KEY) {
  ZKO_dBaseFld* t = table();
  if (!t) return 0;
  // 2.
  build_status(Morvane6Globals::STATUSSTART, Morvane6Globals::STATUSINDEXTO, t->NUMRECS);
  // 3.
  const bool filtered = WITH_FOR && CONDITIONAL && !FOREXPR.empty();
  ZKobjIndexKeyData key(Morvane6Index::KEYWORKSIZE);
  bool chg = false;
  int32_t fed = 0;
  // Every read ends by putting the table back to browsing, and a browsing reader passes
  // over deleted and filtered records: an index must hold every record, or a record
  // recalled later would never appear in its order. Each read is asked in the state
  // the build began in.
  const dbFileState state = t->DSTATE;
  t->ZKGETREC(TOP_RECORD);
  while (!t->FILE_EOF) {
    if (!filtered || SOLVEFILTER()) {
      // A key that cannot be evaluated (no handler) goes in as the empty key.
      key.SETSIZEOFVAR(0);
      SOLVEEXPRESSION(key, chg);
      ADJUSTVALUE(key, true);
      ADD_KEY(key, t->RECNUMBER);
      ++fed;
    }
    build_status(Morvane6Globals::STATUSINDEXTO, t->RECNUMBER, 0);
    t->DSTATE = state;
    t->ZKGETREC(NEXT_RECORD);
  }
  // 4.
  build_status(Morvane6Globals::STATUSSTOP, 0, 0);
  return fed;
}

void ZKobjIndexTag::build_finish() {
  build_status(Morvane6Globals::STATUSSTOP, 0, 0);
  TAGCHANGED = true;
  TAGSTORE();
}

void ZKobjIndexTag::attach_header(int32_t TAGHDR) {
  if (TAGHDR == -1) {
    TAGBLOCK = OWNER->GETAVAILPAGE();
    TAGCHANGED = true;
  } else {
    TAGLOAD();
  }
}

bool ZKobjIndexTag::add_key_with_xtra(ZKobjIndexKeyData& KEY, int32_t XTRA) {
  ScopeGuard::restore_value keep(KEY.XTRA, XTRA);
  return ZKobjIndexTag::KEYADD(KEY);
}
