// The inside of the index engine, beside its public face Morvane6Index.h: the page
// model (ZKobjIndexKey, one page of a tag in memory, and its walkers, seeks and entry
// changes), the tag's store of kept decoded pages, and the bottom-up build's page codec
// and level writer that the formats' sorters drive. Included only by the index engine's
// own sources and the formats (and their tests); the table handler and everything above
// it work through the tags and files of Morvane6Index.h alone. The page model's
// convention and the error, ownership and thread rules are those written at the top of
// Morvane6Index.h.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "tableengine/index/Morvane6Index.h"

// Below Leaf a page is interior (Unknown counts as interior).
enum class ZKsetPageType : uint8_t { Unknown = 0, Root = 1, Node = 2, Leaf = 3, RootLeaf = 4 };
static_assert(static_cast<int>(ZKsetPageType::RootLeaf) == 4);

class ZKobjIndexKey;

// The state of a page beside its entries, child and tag: what a page object newly made
// holds, so that one the tag let go is made like new again by assigning it afresh.
struct ZKobjIndexPageFields {
  int32_t PAGE = 0;
  int32_t LEFT = -1;
  int32_t RIGHT = -1;
  ZKobjIndexKey* OWNER = nullptr;  // the parent; not owned
  ZKsetPageType PAGETYPE = ZKsetPageType::Unknown;
  int32_t CURKEY = -9;
  bool CHANGED = false;
  bool NEWROOT = false;
  bool ISROOT = false;
  bool LASTENTRY = false;
  bool RELOAD = false;
  uint16_t SPACE = 0;
  uint32_t RNMASK = 0;
  uint8_t DCMASK = 0;
  uint8_t TCMASK = 0;
  uint8_t RNBITS = 0;
  uint8_t DCBITS = 0;
  uint8_t TCBITS = 0;
  uint8_t REQBYTE = 0;
  bool CHKBOF = false;
  bool CHKEOF = false;
  // The file's page generation when PAGELOAD filled this page; kNotLoaded for a page
  // made in memory. A page still of its file's generation holds what the file holds.
  static constexpr uint64_t kNotLoaded = ~uint64_t{0};
  uint64_t loaded_generation = kNotLoaded;
  // Set by PAGELOAD when the tag's checked_order held for every neighbouring pair of
  // entries, or by the format's PAGELOAD when it found that order in the page's bytes
  // while it decoded them. It describes the entries as loaded: SEEKKEY relies on it only while the
  // page is unchanged and of its file's present generation.
  bool in_search_order = false;
  // Set when the tag kept the page and gave its entries buffers of their values' size
  // (ZKobjIndexTag::keep_page); PAGELOAD clears it. Only saves looking at them again.
  bool entries_fitted = false;
  // Set once a child of this interior page was found to be a leaf: in a tree all its
  // children are, so a seek may ask for the next child's page ahead.
  bool children_are_leaves = false;
  // Attribute bits of the page as loaded that say nothing this engine uses (other
  // programs set some): written back as they were when the page is stored again.
  uint16_t kept_attributes = 0;
};

// One page of a tag in memory. Its entries are owned; an entry a caller passes to
// INSERTKEY, REPLACENODEKEY or ADDNODEKEY stays the caller's (the page stores a copy).
// Entries come from the tag's pool of spare entries, so decoding a page allocates
// nothing once the pool is warm: formats add entries with append_entry().
class ZKobjIndexKey : public TzkCollection<ZKobjIndexKeyData>, public ZKobjIndexPageFields {
 public:
  // An empty page of tag PIT under parent PIK (nil for a root) for page FILEPOSN; loaded
  // at once (PAGELOAD) when FILEPOSN > 0. The page does not link itself into PIK: the
  // parent's CHILD is set by the caller (GETCHILD, SETROOT).
  ZKobjIndexKey(ZKobjIndexTag* PIT, ZKobjIndexKey* PIK, int32_t FILEPOSN);
  // Makes this page (one without a child, which the tag let go) as new for page FILEPOSN
  // under PIK and loads it, the load filling the entries it holds before any from the
  // pool.
  void reload_as(ZKobjIndexKey* PIK, int32_t FILEPOSN);
  // Frees the child and the entries; writes nothing.
  ~ZKobjIndexKey() override;

  // Entries go back to the tag's pool.
  void FREEITEM(ZKobjIndexKeyData* ITEM) override;

  // Frees the entries and asks the tag to fill the page; clears CHANGED; the tag's
  // result.
  bool PAGELOAD();
  // Takes a page number from the file when PAGE is 0; asks the tag to write the page
  // (which may split it and, for a root, give it a new PAGE); clears CHANGED.
  bool PAGESTORE();
  // Flushes the loaded child first, then stores this page when CHANGED; the path stays
  // in memory. Always true.
  bool PAGEFLUSH();
  // Writes the path below and including this page, bottom-up (child first, then this
  // page when CHANGED), and frees the child. May raise; on an error nothing is freed
  // that still holds unwritten changes of this page.
  void release();

  // Interior pages only: frees a loaded child whose PAGE differs from TAG or that must
  // be reread (RELOAD), after writing it; loads page TAG as the child when none is
  // loaded. After a free, CURKEY is set again to the entry leading to TAG (the child's
  // write may have split it and moved CURKEY). True when a child is loaded (false on a
  // leaf). A path deeper than 32 pages raises the corruption message.
  bool GETCHILD(int32_t TAG);

  // The walkers: move along the path below this page and deliver a key into the tag's
  // CURKEYINFO and CURKEYPAGE.
  // The first key, also where the leftmost child holds none (then the key is in a child
  // after it, and the path goes there).
  bool READTOPKEY();
  // The last key, also where the rightmost child holds none (then the key is in a
  // child before it, and the path goes there).
  bool READBOTTOMKEY();
  bool READCURRENTKEY();
  // Moves the path to the physical end of the tree: the last entry of every page down
  // to the rightmost leaf, the place of a key greater than every key. Reads no key.
  void to_bottom();
  // Whether every page above this one stands on its last entry: the path to the tree's
  // last leaf leads here.
  bool on_last_path() const;
  // Raises ERangeError on an interior page whose CURKEY is negative (a root opened
  // without positioning).
  bool READNEXTKEY();
  bool READPREVIOUSKEY();

  // Positions the path on KEY: 0 found, -1 on the next greater entry, 1 past the last.
  // TAG -1 finds the first equal key; MaxInt goes past all equal keys; any other TAG
  // also requires that record (with KEYWITHREC, equal keys are ordered by record).
  // IFPARTIAL -1 compares in full, 0 lets a prefix match.
  int32_t SEEKKEY(int32_t TAG, const ZKobjIndexKeyData* KEY, int32_t IFPARTIAL);
  // Index of the first entry whose TAG is TAG; -1 when none.
  int32_t SEEKNODETAG(int32_t TAG) const;
  // Finds the leaf entry of record RNUM by visiting every entry from the left.
  bool SEEKRECNUM(int32_t RNUM);
  // Copies the current leaf entry (value and TAG, not XTRA) into KEY; bit 0 of the
  // result: it is the first key of the tag; bit 1: the last.
  int32_t RETRIEVEKEY(ZKobjIndexKeyData* KEY);

  // Entry changes on the leaf of the loaded path, with separator upkeep to the root.
  // Where the tag's format keeps no key for an interior page's last entry
  // (ZKobjIndexTag::interior_room), an interior page that a removal leaves with one
  // entry takes one from a neighbour under the same parent, or goes into it (the
  // neighbour written at once, the path then ending above the page that went); a root
  // so left is lowered by the tag when the path is written (take_lone_child).
  void INSERTKEY(const ZKobjIndexKeyData* KEY, bool ADDAFTER);
  void DELETEKEY();
  // On the parent: removes the entry leading to this page.
  void DELETENODEKEY();
  // On the parent: replaces (or appends) the entry leading to this page by a copy of KEY.
  void REPLACENODEKEY(const ZKobjIndexKeyData* KEY);
  // For the formats' split during PAGESTORE: inserts KEY (TAG = the new page holding the
  // first part) before this page's entry in the parent, making a new root first when
  // this page has none (then NEWROOT and a new PAGE for this page). Sets RELOAD.
  void ADDNODEKEY(const ZKobjIndexKeyData* KEY);

  // Delivers the key at fraction APCT (0 <= APCT < 1) and gives its record number;
  // APCT of 1 or more raises ERangeError.
  int32_t READPERCENTILE(double APCT);
  // The fraction of the tag before the current key, estimated along the path.
  double SHOWPERCENTILE() const;

  bool is_interior() const { return PAGETYPE < ZKsetPageType::Leaf; }
  // For a changed root left with one child: writes what is loaded below that child,
  // then takes the child's entries (and its loaded child) as its own, to be written at
  // its own page; the child's page is no longer named. Nothing when the page holds
  // more than one entry once the path below it is written. False when it took nothing.
  bool take_lone_child();
  // A cleared entry appended as the last entry; the caller sets its value, TAG and XTRA.
  // For the formats' PAGELOAD: while it runs, the entries the page held before (cleared
  // as the pool clears them) serve first, so that reloading a page object allocates and
  // frees no entry.
  ZKobjIndexKeyData* append_entry();
  // append_entry for a caller that sets the entry's value, type, TAG and XTRA itself:
  // it may hold what it held before.
  ZKobjIndexKeyData* append_entry_to_fill();
  // Starts fetching the compact keys a seek halves over (see search_keys_).
  void prefetch_search_keys() const {
    for (size_t at = 0; at < search_keys_.size(); at += 64)
      __builtin_prefetch(search_keys_.data() + at);
  }
  // Number of pages above this one.
  int32_t depth() const;
  // Raises the corruption message when an interior page names one child twice, or names
  // itself or a page above it on the path: a walk would go round for ever, and
  // GETCHILD, which finds its entry again by the child's page number, would return to
  // the first of two entries naming it. Notes the page's links for check_path.
  void check_children();
  // The path part of check_children for a page whose entries have not changed since
  // that check (a kept page taken back under another parent): it must not name itself
  // or a page above it. Reads only the links check_children noted.
  void check_path() const;
  // Raises the corruption message when the page as loaded shows that seeks and walks
  // would disagree: keys of an interior page out of the order the seeks compare by, or
  // a last key above the parent's entry that leads to the page.
  void check_shown_order() const;
  // The entry of the nearest page above the parent that bounds the path to this page
  // from above (UPPER: the entry leading down it, where it is not that page's last) or
  // from below (the entry before it); nil when none does or the path does not lead here.
  const ZKobjIndexKeyData* outer_bound(bool UPPER) const;
  // Raises the corruption message when a leaf as loaded names record 0, which no record
  // has: a walk or count would take it for the tag's end. Records past the table's
  // count are not damage: another program may have appended them.
  void check_leaf_records() const;
  // Whether B must not follow A on a page by the tag's own comparison; false where the
  // keys cannot tell (see shows_order).
  bool out_of_order(const ZKobjIndexKeyData& A, const ZKobjIndexKeyData& B) const;

  std::unique_ptr<ZKobjIndexKey> CHILD;
  ZKobjIndexTag* TAGPARENT = nullptr;  // not owned

 private:
  // append_entry once the entries held for refilling are used up.
  ZKobjIndexKeyData* append_entry_from_pool();
  // The entry changes on this page itself, never passed down to CHILD.
  void insert_here(const ZKobjIndexKeyData* key, bool add_after);
  // The neighbour rule of DELETEKEY for CHILD.
  void fold_lone_child();
  void delete_here();
  void deliver(int32_t index);
  int32_t retrieve(ZKobjIndexKeyData* key, bool bof, bool eof);
  std::unique_ptr<ZKobjIndexKeyData> copy_entry(const ZKobjIndexKeyData* key);
  // Whether every neighbouring pair of entries passes the tag's checked_order.
  bool entries_in_search_order() const;
  // Whether SEEKKEY may bisect this page for a seek of KEY with TAG and IFPARTIAL.
  bool bisectable(int32_t tag, const ZKobjIndexKeyData* key, int32_t ifpartial) const;
  // The first entry SEEKKEY's comparison would not pass over (the last one when it
  // passes over all), found by halving.
  // COMPACT: over the compact copies of the keys (search_keys_), which the tag compares
  // as text.
  int32_t first_not_passed(int32_t tag, const ZKobjIndexKeyData* key, int32_t ifpartial,
                           bool compact) const;
  // Notes search_keys_ for an interior page just found in search order.
  void note_search_keys();
  // The copy of entry K in search_keys_.
  struct search_key {
    std::string_view bytes;
    int32_t xtra = 0;
    int32_t tag = 0;
  };
  search_key search_key_at(int32_t k) const;
  // Whether search_keys_ may stand in for the entries: they were noted, and the page is
  // unchanged and holds what the file holds.
  bool copies_current() const;

  // The child links in ascending order as check_children found them.
  std::vector<int32_t> sorted_links_;
  // Its first and last (none: an empty range).
  int32_t lowest_link_ = std::numeric_limits<int32_t>::max();
  int32_t highest_link_ = std::numeric_limits<int32_t>::min();
  // During PAGELOAD: the entries the page held, which append_entry hands out again
  // before it takes any from the pool; empty at any other time.
  std::vector<ZKobjIndexKeyData*> refill_;
  // An interior page in search order whose entries are all text: each entry's XTRA and
  // TAG (4 bytes each), its length (1 byte) and its bytes, in slots of search_stride_
  // bytes, so that a seek reads a few neighbouring bytes instead of an entry object and
  // its buffer for each step. Valid while in_search_order may be relied on (as loaded);
  // empty otherwise.
  std::vector<uint8_t> search_keys_;
  int32_t search_stride_ = 0;
};

namespace Morvane6Index {

// Decoded pages by page number, for a tag's kept pages, in an offset table, so that a
// seek's lookups, which visit every kept page in turn, cost a probe or two and no
// allocation.
class page_store {
 public:
  page_store() = default;
  page_store(const page_store&) = delete;
  page_store& operator=(const page_store&) = delete;

  bool empty() const { return pages_.size() == 0; }
  bool contains(int32_t NUMBER) const { return pages_.find(NUMBER) != nullptr; }
  // Adds PAGE under NUMBER, which must not be held yet.
  void put(int32_t NUMBER, std::unique_ptr<ZKobjIndexKey> PAGE) {
    pages_.put(NUMBER, std::move(PAGE));
  }
  // Takes the page held under NUMBER out; nil when none is.
  std::unique_ptr<ZKobjIndexKey> take(int32_t NUMBER) { return pages_.take(NUMBER); }
  // Starts fetching the place where NUMBER would be found.
  void prefetch(int32_t NUMBER) const { pages_.prefetch(NUMBER); }
  // Frees every page held.
  void clear() { pages_.clear(); }

 private:
  offset_table<std::unique_ptr<ZKobjIndexKey>> pages_;
};

// ---------------------------------------------------------------------------------
// Incremental stores

// The page layout of an incremental store (a format's PAGESTORE), as store_split writes
// a page through it. The page buffer holds one part of the page's entries at a time.
class store_codec {
 public:
  virtual ~store_codec() = default;
  // Empties the page buffer for the next part.
  virtual void clear(uint8_t* PAGE) = 0;
  // Writes entry I of PIK as entry SLOT (0-based) of the part in PAGE.
  virtual void put(uint8_t* PAGE, int32_t SLOT, const ZKobjIndexKey& PIK, int32_t I) = 0;
  // Closes a full part of WRITTEN entries that goes to the new page FRESH: its count and
  // whatever links the format keeps between pages.
  virtual void close_full(uint8_t* PAGE, int32_t WRITTEN, int32_t FRESH) = 0;
  // The XTRA of the separator that announces a part ending with LAST. Base: 0.
  virtual int32_t separator_xtra(const ZKobjIndexKeyData& LAST) const;
  // After the announcement; PIK->PAGE differs from BEFORE when the page was a root and
  // moved below a new one. Base: nothing.
  virtual void announced(ZKobjIndexKey& PIK, int32_t BEFORE);
  // Closes the last part, of WRITTEN entries, which stays at PIK's page.
  virtual void close_last(uint8_t* PAGE, int32_t WRITTEN) = 0;
  // The most entries of the page a part holds, where the page holds MAXKEYS keys. Base:
  // MAXKEYS.
  virtual int32_t most_entries(int32_t MAXKEYS) const;
};

// Announces the part of PIK that ends with LAST and goes to page FRESH to the parent: a
// separator holding LAST's key with XTRA and FRESH (ADDNODEKEY: a root gets a new root
// above it first, and PIK a new page number).
void announce_part(ZKobjIndexKey* PIK, const ZKobjIndexKeyData* LAST, int32_t XTRA, int32_t FRESH);

// Writes PIK through CODEC, PAGE a cleared buffer of SIZE bytes: a page that holds more
// than the codec's most_entries is split, the first part its larger half and each
// further one at most that many entries, every part but the last written at a page from
// GETAVAILPAGE and announced to the parent by its last key (announce_part); the last
// part is written at PIK->PAGE, read after the announcements. The file's and the
// model's errors pass through.
void store_split(ZKobjIndexTag& TAG, ZKobjIndexKey* PIK, store_codec& CODEC, uint8_t* PAGE,
                 int32_t SIZE);

}  // namespace Morvane6Index

inline void ZKobjIndexTag::prefetch_kept_page(int32_t PAGE) const { kept_pages_->prefetch(PAGE); }

namespace Morvane6Index {

// ---------------------------------------------------------------------------------
// Bottom-up builds

// The formats' DOINDEX: a sorter of type Sort made with TAG, its UNIQUEKEY,
// ASCENDKEY and COLLATE takes every key of the table (build_collect, WITH_FOR as there,
// each key passed by the tag's check_key); KEYTOT := the table's record count, which
// is reported; OUTPUTWORD writes the pages and build_finish the header. The sorter's
// and the disk file's errors pass through.
template <typename Sort, typename Tag>
void build_sorted(Tag& TAG, bool WITH_FOR, const uint8_t* COLLATE) {
  Sort sorter(&TAG, TAG.UNIQUEKEY, TAG.ASCENDKEY, COLLATE);
  TAG.build_collect(WITH_FOR, [&](TzkVariant& KEY, int32_t RECNO) {
    TAG.check_key(KEY);
    sorter.ADDKEY(KEY, RECNO);
  });
  sorter.KEYTOT = sorter.CURFILE ? sorter.CURFILE->NUMRECS : 0;
  TAG.build_status(Morvane6Globals::STATUSSTART, Morvane6Globals::STATUSINDEXWR, sorter.KEYTOT);
  sorter.OUTPUTWORD();
  TAG.build_finish();
}

// The page layout of a bottom-up build of a B+ tree (every key in a leaf; an interior
// entry holds a child and that child's greatest key, the last one its child only), as
// a format's sorter gives it to level_writer.
class build_codec {
 public:
  virtual ~build_codec() = default;
  // Bytes of a page buffer; entries a page takes before it is written (MAXKEYS); bytes
  // of a key in an entry.
  virtual int32_t page_size() const = 0;
  virtual int32_t max_keys() const = 0;
  virtual int32_t key_bytes() const = 0;
  // The most entries an interior page takes where the last two pages of a level would
  // leave one with a single entry (ZKobjIndexTag::interior_room). Base: max_keys().
  virtual int32_t max_children() const { return max_keys(); }
  // The page's entry count field.
  virtual int32_t count(const uint8_t* PAGE) const = 0;
  virtual void set_count(uint8_t* PAGE, int32_t N) const = 0;
  // Writes entry I (0-based): LINK is a leaf entry's record, an interior entry's child;
  // KEY holds key_bytes() bytes.
  virtual void put_entry(uint8_t* PAGE, int32_t I, bool LEAF, int32_t LINK,
                         const uint8_t* KEY) const = 0;
  // The key bytes of entry I; the link of entry I (as put_entry took it).
  virtual const uint8_t* key_at(const uint8_t* PAGE, int32_t I) const = 0;
  virtual int32_t link_at(const uint8_t* PAGE, int32_t I, bool LEAF) const = 0;
  // Writes PAGE at a newly allocated page, with whatever links the format keeps
  // between its pages; the new page's number.
  virtual int32_t write_new(uint8_t* PAGE) = 0;
  // With no key at all: an empty root leaf, which becomes the tag's ROOTBLOCK.
  virtual void write_empty_root() = 0;
};

// Writes the levels of a B+ tree build, one page buffer a level in LEVELS (the
// sorter's NODELIST, level 0 the leaves, each buffer made when first used): a full
// buffer waits in FULL (one a level) until the level's next buffer fills or the build
// closes; then it is written at a new page and its last key goes up a level as the new
// page's entry. Holding it back lets the last two pages of a level share their entries
// when the last would hold a lone child: other readers take an interior page without
// a key for an empty one and lose the keys below it. TAG (its ROOTBLOCK set by close)
// and CODEC are not owned; none of the four may go before the writer.
class level_writer {
 public:
  using levels = page_levels;

  level_writer(levels& LEVELS, levels& FULL, ZKobjIndexTag& TAG, build_codec& CODEC)
      : levels_(LEVELS), full_(FULL), tag_(TAG), codec_(CODEC) {}
  level_writer(const level_writer&) = delete;
  level_writer& operator=(const level_writer&) = delete;

  // Adds the entry of LINK and KEY at level LVL; a level past MAXPATHDEPTH raises the
  // corruption message.
  void add(int32_t LVL, int32_t LINK, const uint8_t* KEY);
  // Writes the unfinished buffers level by level, each one's last key going up; the
  // last one written becomes the tag's ROOTBLOCK (the codec's empty root when no key
  // came). An interior level whose last buffer holds one entry takes entries from the
  // full page before it, so that both hold a key, or gives it to that page where the
  // two cannot both keep two entries. The buffers are freed.
  void close();

 private:
  // Writes the page buffer PAGE of level LVL at a new page (above the leaves its last
  // entry carries only the rightmost child) and adds its entry to the level above,
  // unless it is the root; the new page's number.
  int32_t write_up(int32_t LVL, uint8_t* PAGE, bool ROOT);
  // Moves entries from the end of level LVL's full page to the front of its last
  // buffer until the two hold half of them each; false when either would be left with
  // fewer than two.
  bool spread(int32_t LVL);
  // Moves the entries of interior level LVL's last buffer to the end of its full page,
  // which becomes the last buffer, when they fit the codec's max_children; false when
  // they do not.
  bool fold(int32_t LVL);

  levels& levels_;
  levels& full_;
  ZKobjIndexTag& tag_;
  build_codec& codec_;
};

}  // namespace Morvane6Index

inline ZKobjIndexKeyData* ZKobjIndexKey::append_entry_to_fill() {
  // A page load's usual case: an entry the page held. A kept page's entries were fitted
  // to their values: the decoders give every value room as they set it, and the keys a
  // page holds again after a write mostly fit where the old ones were, so that a page
  // decoded and kept again allocates nothing.
  if (!refill_.empty()) {
    ZKobjIndexKeyData* e = refill_.back();
    refill_.pop_back();
    if (!refill_.empty()) __builtin_prefetch(refill_.back()->MEMORY(), 1);
    Add(e);
    return e;
  }
  return append_entry_from_pool();
}

inline ZKobjIndexKeyData* ZKobjIndexKey::append_entry() {
  ZKobjIndexKeyData* e = append_entry_to_fill();
  e->SETSIZEOFVAR(0);
  e->SETTYPEOFVAR(zkvtUnknown);
  e->TAG = 0;
  e->XTRA = 0;
  return e;
}
