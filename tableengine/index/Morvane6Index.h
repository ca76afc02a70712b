// The common index model every index format of the engine is read and changed through:
// - ZKobjIndexKeyData: one index entry, a key value plus two 32-bit links;
// - ZKobjIndexKey: one page of a tag in memory, an ordered list of entries with its place
//   in the tree;
// - ZKobjIndexTag: one ordering of a table's records (key expression, optional FOR
//   condition, order, uniqueness) kept as a tree of pages; it walks, seeks, adds keys,
//   keeps itself current after record writes, filters and positions by percent;
// - ZKobjIndexFile: one index file of a table: the disk file, its tags, page allocation,
//   page I/O with the table's cipher, the index lock and the fan-out of a record write.
//
// A tag keeps at most one root-to-leaf path of pages in memory. The formats do not walk
// pages: they convert one page between its disk layout and this model (the tag's
// PAGELOAD and PAGESTORE hooks) and allocate page numbers through the file
// (GETAVAILPAGE). The model's convention, which every PAGELOAD establishes and every
// PAGESTORE undoes:
//   - the entries of a page are in key order;
//   - in a leaf an entry's TAG is the record number of the key;
//   - in an interior page an entry's TAG is a child page number and its key the greatest
//     key of that child's subtree; the last entry leads to the rightmost child and its
//     key is at least as great as every key below it;
//   - no two entries of an interior page name one child, and no page names itself or a
//     page above it (PAGELOAD refuses such a page as corrupted).
//
// Writing and destruction. Changed pages are written by an explicit bottom-up release
// (ZKobjIndexKey::release) that TAGCLOSE, TAGOPEN and GETCHILD call and that may raise.
// Destructors never write and never throw: close a tag with TAGCLOSE and a file with
// close_tags() to get its pages and headers on disk. A format's file destructor calls
// close_tags_noexcept() first, since the base destructor can no longer reach the format's
// page writer. Ownership: the file owns its tags and its disk file; a tag owns its root
// page, range keys, current key and expression handlers; a page owns its loaded child and
// its entries. A new root made by a split (SETROOT) is owned by the tag alone, with the
// old root page as its child.
//
// Errors: "Index file %s is corrupted" (EMorvaneError) for a root that is none, a short
// read of a header or page (read_block), an interior page naming one child twice or a
// page of its own path, and a path deeper than 32 pages; "Can not Lock
// file %s" from INDEXLOCK; the disk file's and the expression engine's errors pass
// through. The caller errors of the page model (READNEXTKEY on an unpositioned interior
// page, READPERCENTILE of 1 or more) raise ERangeError and change nothing.
//
// Threads: an index file, its tags and pages are used by one thread at a time, together
// with their table.
//
// This header is the face the table handler uses: entries, tags, files, the helpers for
// locked and consistent reads, and the single-tag file the NDX and NTX formats share.
// The page model, the tag's store of kept pages and the bottom-up build's page codec and
// level writer are declared in Morvane6Index_pages.h, which only the index engine's own
// sources include. Sources: Morvane6Index_pages.cpp the page model (walks, seeks, entry
// changes, splits) and the page store; Morvane6Index_tag.cpp the tag (path, reads,
// ranges, updates, kept pages, builds); Morvane6Index_file.cpp the file (page I/O, page
// cache, the "needs rebuild" mark, change signs, rebuilds, locks); Morvane6Index_build.cpp
// the level writer of bottom-up builds.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classlib/Exception.h"
#include "classlib/ScopeGuard.h"
#include "tableengine/Morvane6BlockCache.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6DiskHandler.h"
#include "tableengine/Morvane6Globals.h"
#include "tableengine/Morvane6LockBytes.h"
#include "tableengine/Morvane6SQL.h"
#include "tableengine/Morvane6Tools.h"
#include "tableengine/index/Morvane6SharedReader.h"

class ZKobjIndexKey;
class ZKobjIndexTag;
class ZKobjIndexFile;
namespace Morvane6Index {
class page_store;

// How a step of a walk of a shared index file runs (ZKobjIndexFile::watch_walk_step).
enum class walk_watch : uint8_t { none, watched, steady };

// Values by byte offset, block or page number: one array probed from the key's place
// (open addressing, at most half full, deletion by backward shift), so that a lookup
// among tens of thousands costs a probe or two and no allocation. Values may be
// move-only (a tag's kept pages are owned here).
template <typename V>
class offset_table {
 public:
  // The value held for KEY; nil when none is.
  const V* find(int64_t KEY) const {
    if (count_ == 0) return nullptr;
    const place& p = places_[find_place(KEY)];
    return p.used ? &p.value : nullptr;
  }
  // Holds VALUE for KEY, replacing what was held.
  void put(int64_t KEY, V VALUE) {
    if (2 * (count_ + 1) > places_.size()) grow();
    place& p = places_[find_place(KEY)];
    if (!p.used) ++count_;
    p = place{KEY, std::move(VALUE), true};
  }
  // The value held for KEY, taken out; V{} when none is.
  V take(int64_t KEY) {
    if (count_ == 0) return V{};
    const size_t mask = places_.size() - 1;
    size_t hole = find_place(KEY);
    if (!places_[hole].used) return V{};
    V value = std::move(places_[hole].value);
    places_[hole] = place{};
    --count_;
    // The places after the hole that would no longer be found move into it.
    for (size_t k = (hole + 1) & mask; places_[k].used; k = (k + 1) & mask) {
      const size_t h = home(places_[k].key);
      // K stays where its home lies cyclically in (hole, k].
      if (hole <= k ? (hole < h && h <= k) : (hole < h || h <= k)) continue;
      places_[hole] = std::move(places_[k]);
      places_[k] = place{};
      hole = k;
    }
    return value;
  }
  void erase(int64_t KEY) { take(KEY); }
  // Starts fetching the place where KEY would be found.
  void prefetch(int64_t KEY) const {
    if (!places_.empty()) __builtin_prefetch(&places_[home(KEY)]);
  }
  void clear() {
    places_.clear();
    count_ = 0;
    shift_ = 64;
  }
  size_t size() const { return count_; }

 private:
  struct place {
    int64_t key = 0;
    V value{};
    bool used = false;
  };
  size_t home(int64_t key) const {
    // Fibonacci hashing: offsets that are multiples of a page size spread as well.
    return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  // The place of KEY, or of the free place where it would go.
  size_t find_place(int64_t key) const {
    const size_t mask = places_.size() - 1;
    size_t k = home(key);
    while (places_[k].used && places_[k].key != key) k = (k + 1) & mask;
    return k;
  }
  void grow() {
    std::vector<place> old = std::move(places_);
    const size_t size = std::max<size_t>(16, 2 * old.size());
    places_ = std::vector<place>(size);
    shift_ = 64 - std::countr_zero(size);
    count_ = 0;
    for (place& p : old)
      if (p.used) {
        places_[find_place(p.key)] = std::move(p);
        ++count_;
      }
  }
  std::vector<place> places_;
  size_t count_ = 0;
  int shift_ = 64;  // 64 less the bits of the number of places
};

}  // namespace Morvane6Index

// ---------------------------------------------------------------------------------
// Keys and pages

// One index entry: the key value (the variant) and its links.
class ZKobjIndexKeyData : public TzkVariant {
 public:
  // A variant with a SIZE-byte buffer; XTRA and TAG 0.
  explicit ZKobjIndexKeyData(uint16_t SIZE = 0) : TzkVariant(SIZE) {}

  // Copies the value, TAG and XTRA of AGSPTRLINKS; the result of the value copy (false,
  // and this cleared, for nil).
  bool ASSIGNLINKS(const ZKobjIndexKeyData* AGSPTRLINKS);
  // A new entry holding a copy of this one: value, XTRA and TAG.
  std::unique_ptr<ZKobjIndexKeyData> CLONELINKS() const;

  // Record number of an interior entry in formats whose interior keys carry it
  // (ZKobjIndexFile::KEYWITHREC) and of NTX entries; 0 otherwise.
  int32_t XTRA = 0;
  // Record number in a leaf entry, child page number in an interior entry; the record
  // wanted by a seek.
  int32_t TAG = 0;
};

// ---------------------------------------------------------------------------------
// Tags

class ZKobjIndexTag : public TObject {
 public:
  // A tag of file PIF named ITN. TAGHDR -1 asks a format for a new tag (it takes
  // TAGBLOCK from GETAVAILPAGE and sets TAGCHANGED); any other value makes it read the
  // header there (TAGLOAD) in its own constructor.
  ZKobjIndexTag(ZKobjIndexFile* PIF, std::string_view ITN, int32_t TAGHDR);
  // Frees the path, keys and handlers; writes nothing (call TAGCLOSE first).
  ~ZKobjIndexTag() override;
  ZKobjIndexTag(const ZKobjIndexTag&) = delete;
  ZKobjIndexTag& operator=(const ZKobjIndexTag&) = delete;

  // --- The format hooks. Base behaviours as noted.
  // Converts a key value in place into the stored key form; DOTRIM drops trailing blanks
  // of text keys first. Base: nothing.
  virtual void ADJUSTVALUE(TzkVariant& AKEY, bool DOTRIM);
  // Base: sets KEYEXPR, FOREXPR, ASCENDKEY, UNIQUEKEY, CONDITIONAL, compiles both
  // expressions; false. Formats derive the key layout, write the header and build.
  virtual bool INDEXTAGNEW(std::string_view ITN, std::string_view KEYEXP, std::string_view FOREXP,
                           bool ASCND, bool UNIQ);
  // Inserts one key (the caller's entry is not kept). False without a path and for a
  // duplicate in a unique tag.
  virtual bool KEYADD(ZKobjIndexKeyData& KEY);
  // Base: ROOTBLOCK. Formats reread the root number from the header on disk.
  virtual int32_t GETTAGROOT();
  // Base: false. Formats read page PN into PIK (entries through PIK->append_entry(),
  // PAGETYPE, ISROOT).
  virtual bool PAGELOAD(int32_t PN, ZKobjIndexKey* PIK);
  // Base: false. Formats write PIK at PIK->PAGE, splitting it when it holds more than
  // MAXKEYS entries: the first part goes to a page from GETAVAILPAGE, announced with
  // PIK->ADDNODEKEY; PIK->PAGE must be read after that call (a root split moves PIK).
  virtual bool PAGESTORE(ZKobjIndexKey* PIK);
  // Base: clears TAGCHANGED; false.
  virtual bool TAGLOAD();
  // Base: clears TAGCHANGED; false. Formats write the header when TAGCHANGED.
  virtual bool TAGSTORE();
  // Compiles KEYEXPR (FOREXPR) against the table's expression link into EXPRHANDLR
  // (FLTRHANDLR); nil without a table or for an empty text. Compile errors pass through.
  virtual void POSTTAGEXPRESSION();
  virtual void POSTTAGFILTER();
  // Evaluates the key for the table's current record into AVAR; false without a handler.
  // CHG is always set true. STR() takes DEFAULTLEN as its width during the evaluation.
  virtual bool SOLVEEXPRESSION(TzkVariant& AVAR, bool& CHG);
  // True only when the FOR condition exists, is logical and holds for the current record.
  virtual bool SOLVEFILTER();
  // Raises when the format cannot store KEY (after ADJUSTVALUE), before anything changes;
  // KEYUPDATE asks it before deleting the old entry. Base: accepts every key.
  virtual void check_key(const TzkVariant& KEY);
  // Compares a search or range key with a stored key as seeks, ranges and key upkeep do
  // (-1, 0, 1), in the order the tag's pages hold their keys: IFPARTIAL decides a KEY
  // that is a proper prefix of ENTRY. Base: text as Morvane6Index::compare_text orders it
  // (with the global collate table), other values by TzkVariant::COMPARE; formats whose
  // stored keys are not ordered as the variant types say override it.
  virtual int32_t compare_key(const TzkVariant* KEY, const TzkVariant* ENTRY,
                              int32_t IFPARTIAL) const;
  // Bisection of pages. SEEKKEY compares a page's entries from the first until one is
  // not before the key; where the entries are in an order that makes "before the key"
  // hold for a leading run of them, whatever the key, the first entry not before it can
  // be found by halving, with the same result. bisects_pages: whether pages of this
  // tag (interior pages when INTERIOR) are checked for such an order when loaded,
  // checked_order: whether B may follow A on such a page (LEAF: leaf entries, whose TAG
  // is a record and is compared by seeks), bisects_key: whether KEY is of the kind
  // that check assumed. Base: false for all three (pages are always compared in turn).
  virtual bool bisects_pages(bool INTERIOR) const;
  virtual bool checked_order(const ZKobjIndexKeyData& A, const ZKobjIndexKeyData& B,
                             bool LEAF) const;
  virtual bool bisects_key(const TzkVariant& KEY) const;
  // Whether the TAG of a leaf entry is a record number, which is never 0 (a page
  // naming record 0 is refused as damaged). Base: true.
  virtual bool leaves_name_records() const { return true; }
  // The most entries an interior page holds, for a format whose interior pages keep no
  // key for their last entry: one of a single entry would hold no key, and other
  // readers take such a page for an empty one and lose the keys below it, so removals
  // keep every interior page at two entries or more (ZKobjIndexKey::DELETEKEY). 0 for
  // a format whose every entry keeps its key, or where a page cannot hold three. Base: 0.
  virtual int32_t interior_room() const { return 0; }
  // Set while KEYADD seeks the place of a new key: a leaf without keys (another
  // program's, short of the tree's last) that the seek reaches takes the key there,
  // where a find steps over it to the next leaf (ZKobjIndexKey::SEEKKEY).
  bool placing_key() const { return placing_key_; }
  // Whether compare_key(KEY, ENTRY, IFPARTIAL) gives Morvane6Index::compare_text of
  // their bytes for every text ENTRY, so that a halving may compare KEY with copies of
  // the entries' bytes. Base: false.
  virtual bool compares_as_text(const TzkVariant& KEY) const;

  // --- Path lifecycle.
  // Closes, then opens a fresh path from ROOTBLOCK (rereading the root number once when
  // that page is no root; "Index file %s is corrupted" when neither is). POSN 2: leaves
  // it unpositioned; 0: top key; 1 (and any other): the table's current record.
  void TAGOPEN(int32_t POSN);
  // Writes and frees the path, writes the header when TAGCHANGED; CURKEYINFO.TAG := 0.
  // May raise; the path is gone afterwards even then.
  void TAGCLOSE();
  // Writes the path's changed pages and the header; the path stays open.
  void TAGFLUSH();

  // --- Reading and searching.
  // Moves by a record position code and gives the record number reached, 0 at an end;
  // a key naming a record past 2^31 raises "Index file %s is corrupted". A step after
  // another program's change goes on from the entry the path stood on (step_origin).
  int32_t KEYREAD(int32_t TYPREAD);
  // Record number of the first match of KEY (KEY.TAG -1 for any record), or 0; raises as
  // KEYREAD does.
  int32_t KEYFIND(const ZKobjIndexKeyData& KEY);
  // Brings the tag onto record ATAG; the current key's record number.
  int32_t KEYSYNC(int32_t ATAG);
  // After record AKEY was written (appended when ISAPPEND): true when the tag changed.
  bool KEYUPDATE(int32_t AKEY, bool ISAPPEND);
  // Record number of an existing key equal to KEY in full, 0 when none; the tag's path
  // and current key are left as they were.
  int32_t HUNTDUPLICATE(const ZKobjIndexKeyData& KEY);
  // Sets in FILTERSET the records whose keys satisfy the operator (first byte of
  // ARGOPERATOR: $81 =, $83 >, $84 <, $85 >=, $86 <=); 0, or -1 without a path.
  int32_t KEYFILTER(std::string_view ARGOPERATOR, const ZKobjIndexKeyData& KEY,
                    TzkHugeSet& FILTERSET);

  // --- Ranges. Bounds may be nil (open end); they are converted in place.
  bool SETRANGE(TzkVariant* RLO, bool LOIN, TzkVariant* RHI, bool HIIN, bool PARTIAL);
  void GETRANGE(TzkVariant* RLO, TzkVariant* RHI) const;
  bool GETRANGEACTIVE() const;
  int32_t GETRANGECOUNT();
  // 0 inside, -1 beyond the high end, 1 or 2 before the low end.
  int32_t KEYINRANGE();

  // --- Percent position.
  double GETKEYPERCENT(int32_t RNUM, bool EXACT);
  int32_t SETKEYPERCENT(double APCT, bool EXACT);

  // A new root above the parentless page PIK (from ADDNODEKEY): the new root takes PIK's
  // page number and becomes ROOTPAGE, owning PIK, which moves to a fresh page.
  void SETROOT(ZKobjIndexKey* PIK);

  bool KEYISASCENDING() const { return ASCENDKEY; }
  bool KEYISUNIQUE() const { return UNIQUEKEY; }
  // The key expression rebuilt by its handler; empty without one.
  std::string GETINDEXEXPRESSION() const;
  // The file's INDEXLOCK.
  bool LOCKOWNER();

  // --- Tags whose expressions do not compile. A compound file holds tags other
  // programs defined, with functions this engine may not have; one such tag must not
  // cost the file's others. compile_or_set_aside: POSTTAGEXPRESSION and POSTTAGFILTER
  // (with CONDITIONAL) for a tag read from such a file, where a key or FOR condition
  // that does not compile (EMorvaneExpression) sets the tag aside instead of raising:
  // both handlers nil, the parser's message kept. Its pages stay as they are on disk.
  void compile_or_set_aside();
  // Two more reasons set a tag aside, its handlers nil and its pages kept as they are:
  // set_aside_for_collation, a tag of a compound file collated by a table this engine
  // does not have (NAME as its header gives it), whose stored weights no search key
  // can be made into; set_aside_for_order, a tag whose keys follow another program's
  // national order, which seeks and key writes in byte order would get wrong. Only a
  // build (INDEXTAGNEW) takes a tag out of the set-aside state.
  void set_aside_for_collation(std::string_view NAME);
  void set_aside_for_order();
  // Whether the tag is not set aside (always so for a tag this engine builds).
  bool compiled() const { return aside_ == aside_reason::none; }
  // Raises for a tag set aside: "Index tag %s cannot be used, its %s does not compile:
  // %s" (ZKERRINDEXTAGUNUSABLE) with file->TAG, the expression and the parser's message;
  // FOR_WRITE: "Records cannot be written while index tag %s cannot be kept current, ..."
  // (ZKERRINDEXTAGNOTKEPT), since a record write would leave the tag stale. A collation
  // raises ZKERRINDEXTAGCOLLATION (FOR_WRITE: ZKERRINDEXTAGCOLLATIONNOTKEPT) with
  // file->TAG and its name, an order ZKERRINDEXFOREIGNORDER (ZKERRINDEXFOREIGNORDERNOTKEPT)
  // with the file.
  void require_compiled(bool FOR_WRITE) const;

  // --- Helpers for the formats.
  // The table of the file; nil for a file without one.
  ZKO_dBaseFld* table() const;
  // Reads SIZE bytes of page or header BLOK (the format's numbering) through the file's
  // PAGEREAD; a short read raises the corruption message.
  void read_block(int32_t BLOK, void* PAGE, int32_t SIZE);
  // "Index file <disk file>-><tag name> is corrupted".
  [[noreturn]] void raise_corrupted() const;
  // The build protocol shared by the formats' DOINDEX. build_collect reports the start,
  // feeds every record from TOP_RECORD to the table's end (only those whose FOR
  // condition holds when WITH_FOR and the tag has one) as key (evaluated, ADJUSTVALUE
  // with trimming) and record number to ADD_KEY, reports each record and the stop, and
  // gives the count of keys fed. build_status forwards to the table's progress hook.
  // build_finish reports the stop, sets TAGCHANGED and calls TAGSTORE.
  int32_t build_collect(bool WITH_FOR,
                        const std::function<void(TzkVariant& KEY, int32_t RECNO)>& ADD_KEY);
  void build_status(int32_t STAT1, int32_t STAT2, int32_t STAT3);
  void build_finish();
  // The last step of a format's tag constructor (where TAGLOAD reaches the format):
  // TAGHDR -1 takes the new tag's header block from GETAVAILPAGE and sets TAGCHANGED,
  // any other reads the header there (TAGLOAD).
  void attach_header(int32_t TAGHDR);
  // The generic KEYADD with KEY.XTRA set to XTRA while it runs (the separators the
  // insertion makes copy it), put back afterwards, also when it raises.
  bool add_key_with_xtra(ZKobjIndexKeyData& KEY, int32_t XTRA);
  // Takes an entry for a page from the pool (cleared; a new one has room for 256 bytes,
  // one given back the room it had: set its value with CHECKBUFFER or a setter); give
  // it back with recycle_entry. Used by ZKobjIndexKey.
  std::unique_ptr<ZKobjIndexKeyData> take_entry();
  void recycle_entry(std::unique_ptr<ZKobjIndexKeyData> entry);
  // The decoded pages the path let go, kept while the file's pages stay as they were
  // (ZKobjIndexFile::pages_stay_current and page_generation): a walk takes a page back
  // from here instead of reading and decoding it again. keep_page takes a page freed
  // from the path (its child already freed) and keeps it when it holds what the file
  // holds: interior pages up to the file's budget of entries (kept_interior_entries,
  // their entries then given buffers of their values' size) while the program's block
  // cache budget grants what they cost (Morvane6BlockCache::reservation, shared by every
  // file open), and the last few leaves. It
  // writes nothing. take_kept_page gives page PAGE as a fresh page under PARENT (nil
  // for a root) would be, or nil when none is kept. Used by ZKobjIndexKey and TAGOPEN.
  void keep_page(std::unique_ptr<ZKobjIndexKey> PAGE);
  std::unique_ptr<ZKobjIndexKey> take_kept_page(int32_t PAGE, ZKobjIndexKey* PARENT);
  // Page PAGE under PARENT (nil for a root) as a new page object loads it: the kept page
  // when there is one, else loaded into the entries of the last leaf let go that was not
  // kept (a seek loads a leaf and lets one go every time).
  std::unique_ptr<ZKobjIndexKey> load_page(int32_t PAGE, ZKobjIndexKey* PARENT);
  // A hint that load_page(PAGE) follows: starts fetching where a kept page is looked for.
  void prefetch_kept_page(int32_t PAGE) const;

  std::string TAGSIG = "UNK";
  std::string TAGNAME;
  std::string KEYEXPR;
  int16_t KEYLENGTH = 0;
  int16_t DEFAULTLEN = 0;
  uint16_t ENTRYLENGTH = 0;
  uint16_t MAXKEYS = 0;
  uint16_t MINKEYS = 0;
  std::string FOREXPR;
  std::unique_ptr<ZKobjIndexKeyData> RANGELO;
  std::unique_ptr<ZKobjIndexKeyData> RANGEHI;
  int32_t RANGEEXTENT = -1;
  bool LOINRANGE = true;
  bool HIINRANGE = true;
  ZKobjIndexFile* OWNER = nullptr;  // not owned: the file owns the tag
  int32_t TAGBLOCK = 0;
  int32_t ROOTBLOCK = 0;
  std::unique_ptr<ZKobjIndexKey> ROOTPAGE;
  bool TAGCHANGED = false;
  bool ASCENDKEY = true;
  bool UNIQUEKEY = false;
  bool CONDITIONAL = false;
  char KEYTYPE = 'C';
  std::unique_ptr<ZKobjIndexKeyData> CURKEYINFO;
  int32_t CURKEYPAGE = 0;
  bool TAGBOF = false;
  bool TAGEOF = false;
  bool KEYUPDATED = false;
  bool INVERTCMPR = false;
  bool INVERTREAD = false;
  bool TAGUPDATING = false;
  std::unique_ptr<TzkExpHandler> EXPRHANDLR;
  std::unique_ptr<TzkExpHandler> FLTRHANDLR;

 private:
  // Writes and frees the path; the root made by a split during the write is written too.
  void release_path();
  // Removals that leave a changed root interior with one child make the child's
  // entries the root's (the root keeps its page), for formats with an interior_room.
  void lower_lone_root();
  void test_range();
  int32_t compare_range(const ZKobjIndexKeyData* bound, int32_t extent) const;
  bool check_external();
  // A step's check for another program's change (the format's report, EXTERNALCHANGE):
  // the entry the step goes on from. FROM when the step is made again from it; else, on
  // a report, the entry the path stood on when the step began (record BEGAN, the
  // current key's value), which a fresh path is brought back to: a key walk moves the
  // tag alone, so the table's current record need not be where the walk is. Nil when
  // there is none; on a report without an entry the path is opened again onto the
  // table's current record (check_external).
  const ZKobjIndexKeyData* step_origin(const ZKobjIndexKeyData* FROM, int32_t BEGAN);
  int32_t find(const ZKobjIndexKeyData& key, bool full);
  // find's seek itself, made once or again by Morvane6Index::read_consistent.
  int32_t seek(const ZKobjIndexKeyData& key, bool full);
  // seek's SEEKKEY for any record on a tag read backwards (INVERTREAD), in the tag's
  // order: 0 found, -1 on the key after K, 1 off the end; the path stands on the key.
  int32_t seek_read_backwards(const ZKobjIndexKeyData& k, int32_t partial);
  int32_t count_keys();
  std::unique_ptr<TzkExpHandler> compile(const std::string& text);
  // TAGOPEN's and KEYREAD's work. KEYREAD's FROM (nil: none): the entry the step began
  // on, which a step made again first brings a fresh path back to (resume_at).
  void open_path(int32_t POSN);
  int32_t read_key(int32_t TYPREAD, const ZKobjIndexKeyData* FROM);
  // A fresh path onto FROM: 0, standing on it; -1, FROM is gone and the path stands on
  // the first entry of its key or after (AFTER_EQUAL: after every entry of its key); 1,
  // no entry is there.
  int32_t resume_at(const ZKobjIndexKeyData& FROM, bool AFTER_EQUAL);
  // Runs STEP (a step of a walk) as the file's walk watch HOW says (watch_step: the
  // file's watch_walk_step, STARTS for a step that opens its path afresh): as it is,
  // watched, or under the steady walk, where AGAIN runs in its place; a watched step
  // whose pages came from another state of the file than its path runs AGAIN so too.
  template <typename Step, typename Again>
  auto walk_step(Morvane6Index::walk_watch HOW, Step&& STEP, Again&& AGAIN) -> decltype(STEP());
  Morvane6Index::walk_watch watch_step(bool STARTS);

  // Drops the kept pages unless they are of the file's present generation and root.
  bool kept_pages_current();
  // A path no range, update or unwritten header change bears on.
  bool path_plain() const;
  // After find's TAGOPEN(0): notes the top key it delivered (the first in reading order,
  // the last stored key of a tag read inverted), for the next find.
  void note_top_key();
  // Whether find may seek from the open path: every page of it loaded in the file's
  // present generation and unchanged, the top key noted in that generation. Reopening
  // would give the same root and top key.
  bool path_reusable();

  std::vector<std::unique_ptr<ZKobjIndexKeyData>> spare_entries_;
  // After spare_entries_: kept pages give their entries back to the pool when freed.
  std::unique_ptr<Morvane6Index::page_store> kept_pages_;
  std::vector<int32_t> kept_leaves_;  // oldest first
  // Pages let go and not kept, whose entries the next loads fill (load_page), the
  // last one let go first; spare_page adds one while there is room.
  std::vector<std::unique_ptr<ZKobjIndexKey>> spare_pages_;
  void spare_page(std::unique_ptr<ZKobjIndexKey> PAGE);
  int64_t kept_entries_ = 0;  // of the interior pages kept
  // What they cost within the block cache's budget.
  Morvane6BlockCache::reservation kept_reserved_;
  // The file's kept_interior_entries(), asked once the kept pages pass
  // Morvane6Index::KEPTENTRIESLEAST; -1 until then (a new generation forgets it).
  int64_t kept_budget_ = -1;
  uint64_t kept_generation_ = 0;
  int32_t kept_root_ = 0;
  std::unique_ptr<ZKobjIndexKeyData> top_key_;
  int32_t top_key_page_ = 0;
  uint64_t top_key_generation_ = 0;  // 0: none noted
  bool top_key_inverted_ = false;    // INVERTREAD when it was noted
  TzkVariant filter_value_{8};
  // find's search key in stored form.
  ZKobjIndexKeyData find_key_;
  // Set while TAGOPEN(0) reads the top of the path it has just opened.
  bool path_just_opened_ = false;
  bool placing_key_ = false;
  // The entry a watched walk step began on (walk_step), or a step that met another
  // program's change (step_origin).
  ZKobjIndexKeyData walk_from_;
  // Of a tag set aside: why; which expression did not compile ("key", "FOR condition")
  // and the parser's message, or the collation's name in uncompiled_part_.
  enum class aside_reason : uint8_t { none, uncompiled, collation, order };
  aside_reason aside_ = aside_reason::none;
  std::string uncompiled_part_;
  std::string uncompiled_message_;
};

// ---------------------------------------------------------------------------------
// Index files

class ZKobjIndexFile : public TObject {
 public:
  // The fields as after creation; the format constructors open the disk file with
  // INDEXFILEOPEN and load or prepare the tags. PDB (the table) may be nil; not owned.
  explicit ZKobjIndexFile(ZKO_dBaseFld* PDB);
  // Frees the tags and the disk file; writes nothing (see close_tags).
  ~ZKobjIndexFile() override;
  ZKobjIndexFile(const ZKobjIndexFile&) = delete;
  ZKobjIndexFile& operator=(const ZKobjIndexFile&) = delete;

  // Base: false. NDX and NTX make their one tag and build it; the compound files add one.
  virtual bool ADDTAG(std::string_view ITN, std::string_view KEYEXP, std::string_view FOREXP,
                      bool ASCND, bool UNIQ);
  // Base: false.
  virtual bool DELETETAG(std::string_view ITN);
  // The next free page, allocation_step_ page numbers on from the one before
  // (RESETAVAILPAGE first when NEXTAVAIL is -1); -1 for a file that allocates no pages
  // (allocation_step_ 0).
  virtual int32_t GETAVAILPAGE();
  // NEXTAVAIL from the file size, rounded up to a whole page of allocation_step_ page
  // numbers; -1 for a file that allocates no pages.
  virtual int32_t RESETAVAILPAGE();
  // Reads SIZE bytes of page BLOK (at byte BLOK * block_unit_), deciphering an
  // enciphered table's page in 512-byte chunks; false without a disk file or when fewer
  // bytes came.
  virtual bool PAGEREAD(int64_t BLOK, void* PAGE, int32_t SIZE);
  // Writes SIZE bytes at page BLOK (byte BLOK * block_unit_), enciphered in a copy for an
  // enciphered table (the caller's buffer is never changed); false without a disk file.
  virtual bool PAGEWRITE(int64_t BLOK, const void* PAGE, int32_t SIZE);
  // Whether the pages of this file stay as this object last read or wrote them until it
  // writes again: true for a file open for exclusive use (no other program can change
  // it); for a shared one only within a read that checks the format's change sign
  // (begin_unlocked_attempt, open_shared_find). Never while the file needs a rebuild.
  // Tags keep decoded pages only while it holds.
  virtual bool pages_stay_current();
  // How many entries of decoded interior pages each tag of this file may keep between
  // seeks (ZKobjIndexTag::keep_page): enough for every interior page of the file's tags,
  // which are fewer than the file's pages, between Morvane6Index::KEPTENTRIESLEAST and a
  // cap for very large files. Asks the file's size (fstat) each time.
  virtual int64_t kept_interior_entries() const;
  // A hint that page BLOK is about to be read: a file whose pages lie in memory may
  // start fetching them. Base: starts fetching where a held page would be found.
  virtual void prefetch_page(int64_t BLOK) const;
  // Reads of a shared file take no index lock under most protocols, while other
  // programs write it; the format's change sign (read_change_sign: a counter that
  // every change moves and the "needs rebuild" mark, with the file's size and change
  // time) tells a reader whether what it read could be part of someone's change.
  // Morvane6Index::read_consistent runs a read so; these are its steps.
  //
  // way_to_read(): direct for a file that is not shared, has no disk file or is
  // already inside such a read (nothing to check); locked while this object holds the
  // index lock or is in a change cycle, or the format keeps no sign (the pages cannot
  // change under the read, or nothing would tell); unlocked otherwise.
  using read_way = shared_file_reader::read_way;
  read_way way_to_read() const { return shared_.way_to_read(); }
  // An unlocked read. begin_unlocked_attempt() opens one: the pages kept from earlier
  // reads serve it as they were when the sign was last found unchanged (when no sign
  // is known, none are kept and the sign is read now). False, nothing opened, when the
  // sign shows a change in flight or cannot be read: read under the lock instead.
  // end_unlocked_attempt(FAILED) reads the sign again. stands: it is as before and no
  // mark is set, so no change of another program began while the read ran, and its
  // answer holds (unless the read FAILED, which then calls for the lock: a check that
  // fails on a file nobody changed is the file's own). again: a change ended in between;
  // the kept pages are dropped and the read may be made once more against the new
  // sign. locked: a change is in flight (or its writer died): read under the lock.
  // abandon_unlocked_attempt() closes an attempt left by an exception of another kind.
  using attempt_end = shared_file_reader::attempt_end;
  bool begin_unlocked_attempt() { return shared_.begin_unlocked_attempt(); }
  attempt_end end_unlocked_attempt(bool FAILED) { return shared_.end_unlocked_attempt(FAILED); }
  void abandon_unlocked_attempt() noexcept { shared_.abandon_unlocked_attempt(); }
  // A read under the index lock (or in a change cycle) on a shared file: the pages kept
  // from earlier reads serve it when the sign is as they were read under; otherwise
  // they are dropped. The read also holds the change byte to read (waiting, as
  // INDEXLOCK waits, for a writer of any protocol to end its change), so no program of
  // this engine changes the file while it runs, whatever protocol each chose. A mark
  // set is a writer's that died or failed in its change (none can be in flight now):
  // the file then needs a rebuild, and this raises
  // "Index file %s is corrupted", as opening it would. A sign that cannot be taken
  // whole has the read go to disk and keep nothing. While it is open,
  // pages_stay_current() holds and the page cache serves and keeps reads as for a file
  // open for exclusive use. Nothing for a file not shared, a format without a sign, a
  // file that needs a rebuild or one in a change cycle. Returns whether it opened;
  // close_shared_find() ends it. The report of EXTERNALCHANGE is left alone: the sign is
  // compared with a count of its own.
  bool open_shared_find() { return shared_.open_shared_find(); }
  void close_shared_find() noexcept { shared_.close_shared_find(); }
  // open_shared_find() for the life of the guard returned, which closes what it opened.
  auto shared_find_window() {
    const bool opened = open_shared_find();
    return ScopeGuard::on_exit([this, opened]() noexcept {
      if (opened) close_shared_find();
    });
  }
  // Walks of a shared file (the tag's KEYREAD and TAGOPEN: GO TOP, GO BOTTOM, SKIP,
  // counts, a range's walk) keep the path they read from one step to the next, while
  // other programs may change the pages; the checks are made where pages come from the
  // disk, so that a step that reads none costs nothing more. watch_walk_step(STARTS)
  // says how a step runs. none: a file not shared or without a sign, in this object's
  // change cycle or inside a seek's read, or a step inside a watched one: as it is.
  // watched: every page the step reads from the disk is followed by a read of the
  // change sign, which must be the one the path was read under (the seeks' sign), no
  // mark set; a step that STARTS a walk (opens its path afresh) takes the sign first.
  // steady: a mark is set now, run the step under steady_walk() straight away.
  // walk_step_window() holds the watch for a step; walk_disturbed() then tells whether
  // a page came from another state of the file than the path (a change the step cannot
  // account for: it is run again under steady_walk(), from where it began).
  // steady_walk() returns a guard for whose life no program of this engine changes the
  // file (the change byte held to read, waiting for a writer's change to end, under any
  // protocol; "Can not Lock file %s" when it does not end); a mark still set then is a
  // dead or failed writer's: the file needs a rebuild and this raises "Index file %s is
  // corrupted", as a seek and an open do.
  using walk_watch = Morvane6Index::walk_watch;
  walk_watch watch_walk_step(bool STARTS) { return shared_.watch_walk_step(STARTS); }
  auto walk_step_window() {
    shared_.open_step_window();
    return ScopeGuard::on_exit([this]() noexcept { shared_.close_step_window(); });
  }
  bool walk_disturbed() const { return shared_.walk_disturbed(); }
  auto steady_walk() {
    shared_.begin_steady_walk();
    return ScopeGuard::on_exit([this]() noexcept { shared_.end_steady_walk(); });
  }
  // Counts the changes of the file's pages: every page write, truncation and dropping
  // of the page cache. A decoded page of an older generation may differ from the file.
  uint64_t page_generation() const { return page_generation_; }
  // Whether page BLOK (the format's numbering) decoded at generation LOADED still holds
  // what the file holds: LOADED is the present generation, or, in a file open for
  // exclusive use, no write since reached the page's bytes and nothing else changed
  // the file (a truncation, a rebuild, a dropped cache, IXENCRYPT). A seek that wrote
  // one leaf so keeps the decoded pages it did not write. kept_since(GENERATION): whether
  // pages decoded at GENERATION or later may be asked so at all.
  bool page_current(int64_t BLOK, uint64_t LOADED) const {
    return LOADED == page_generation_ || unwritten_since(BLOK, LOADED);
  }
  bool kept_since(uint64_t GENERATION) const {
    return GENERATION == page_generation_ || judged_since(GENERATION);
  }
  // Page cache of a file opened for exclusive use, which no other program can change:
  // whole reads of a file that is not shared and not enciphered are kept in memory, the
  // last few of them, and those that keep_last_read() marks (the interior pages of a
  // path, read again at every seek) up to 4 MiB, counted in the program's block cache
  // budget (a reservation: past its share a page is not kept). Such a file also holds
  // the bytes around the other pages it reads (the leaves a seek ends on), in blocks of
  // Morvane6BlockCache::BLOCKBYTES, each read whole, in the program's block cache, whose
  // one budget every open file shares; where the cache takes no block a page is read
  // alone. Page writes write through into the blocks they touch. A shared file is read
  // from its pages and blocks held only within a read that checks the change sign
  // (read_consistent, open_shared_find), and holds them only while the sign stays as they
  // were read under: a sign found changed lets them all go before anything is read, so a
  // run of seeks over a file no other program changes reads only the sign, and a change
  // of another program's is never read stale. PAGEWRITE, truncate_file, IXENCRYPT, the
  // rebuilds and the needs-rebuild state keep it true to the file.
  void keep_last_read();
  void drop_cached_pages();
  // What the held blocks cost now (bytes and bookkeeping), within the cache's budget.
  int64_t held_page_bytes() const { return blocks_.bytes(); }
  // Rebuilds every tag from the table into a new file that then takes the file's place
  // (stage_rebuild, install_rebuild), so that a failure or a kill leaves the old file or
  // the new one whole; the object goes on with the new file. The errors of
  // stage_rebuild and install_rebuild pass through, the object left on the old file.
  // Nothing without a disk file.
  virtual void REINDEX();
  // The first half of REINDEX, for a caller that moves several files at once: every tag
  // is rebuilt from the table (OWNER's records) into a new file beside this one
  // (Morvane6DiskHandler::create_beside), which is left there, unmoved, and the object
  // goes on with it; the old file stays untouched at its name. Returns the new file's full
  // name (the staged one again when a rebuild is already staged; empty without a disk
  // file). What the tags' paths hold is written to the old file first, as far as it can
  // be. A shared file needs sole use (ZKO_DiskFile::take_sole_use): another holder's lock
  // region raises "Truncate requires full access to file %s", another holder "Reindex
  // requires full access to file %s". On any failure the new file is removed and the
  // object is back on the old file, its tags read from it again; the error passes through.
  std::string stage_rebuild();
  // Step 1 of stage_rebuild alone, for a caller that must know every file it rebuilds
  // is its own before the first is rebuilt: a shared file taken for sole use, raising
  // as stage_rebuild does, and kept so (against every other program's open) until the
  // rebuild has installed the new file or release_sole_use. Nothing for a file that is
  // not shared, has no disk file, or is held so already.
  void claim_sole_use();
  // Gives a claim up that no rebuild followed; never raises.
  void release_sole_use() noexcept;
  // Moves the staged file into the old one's place (ZKO_DiskFile::replace_with): the
  // object goes on with it under the old name. On failure as discard_rebuild, then the
  // error passes through.
  void install_rebuild();
  // For a caller that has moved the staged file to the old name itself: the object goes
  // on with it there (ZKO_DiskFile::continue_on).
  void adopt_rebuild();
  // Gives a staged rebuild up: the new file is removed and the object is back on the old
  // one, its tags read from it again (that read's errors pass through).
  void discard_rebuild();
  bool rebuild_staged() const { return staged_from_ != nullptr; }
  // Renames the file to NEWNAME with the extension of INDEXNAME; false without a disk file.
  virtual bool RENAME(std::string_view NEWNAME);
  // After record AKEY was written: NEXTAVAIL := -1, KEYUPDATE on every tag; true when
  // any tag changed.
  virtual bool TAGUPDATE(int32_t AKEY, bool ISAPPEND);
  // Base: false. NTX and CDX: another program wrote the file. A change is reported once:
  // the format takes the file's counter as its own when it reports it (the tag reopens its
  // path on a report, and that reopening asks again).
  virtual bool EXTERNALCHANGE();
  // For a shared file: the format's change counter as it is on disk and whether the
  // "needs rebuild" mark is set, read past the page cache (read_past_cache); false when
  // the format keeps no counter or the bytes cannot be read. Base: the count this engine
  // keeps beside the mark (change_count_bytes: NDX, MDX), read with the mark from the
  // file's first bytes; false for a format without one.
  virtual bool read_change_sign(int64_t& COUNTER, bool& MARKED);
  // Whether the format has a change sign at all (read_change_sign can answer). Base:
  // whether it keeps a change count.
  virtual bool keeps_change_sign() const { return change_count_bytes() > 0; }
  // Whether the format's counter alone tells every change of the file: every writer of
  // the format moves it and it is wide enough never to come round to a value a reader
  // holds. Then the change sign is that one read, without the file's size and change
  // time (no fstat per seek). Base: false (a count only this engine keeps, or one that
  // comes round soon).
  virtual bool counter_tells_every_change() const { return false; }
  // PAGEREAD from the disk, neither served nor kept by the page cache: for the bytes
  // another program may change (the counters of the formats).
  bool read_past_cache(int64_t BLOK, void* PAGE, int32_t SIZE);
  // Sets DFLOCKSTYLE and the lock offsets of the protocol.
  virtual void IXSETLOCKPROTOCOL(ZKsetLokProtocol LOKPROTOCOL);
  // Password change: every whole 512-byte block deciphered with the table's
  // ZKVPASSWORDIN and enciphered with ZKVPASSWORDOUT in place; a shorter tail is left.
  virtual void IXENCRYPT();

  // Opens or creates the disk file (the caller stores it in DISKFILE): FN trimmed, EX
  // put on when it has no extension, the table's directory put before a bare name.
  // CREATE without OVERWRITE on an existing file opens it. Open of a missing file, and a
  // blank name: nil.
  // Create raises "Could not create file %s"; open the disk file's errors.
  std::unique_ptr<ZKO_DiskFile> INDEXFILEOPEN(ZKO_dBaseFld* PDB, std::string_view FN,
                                              std::string_view EX, bool READWRITE, bool SHARED,
                                              bool CREATE, bool OVERWRITE);
  // Takes the protocol's index lock, trying DFACCESSMILISECONDS div DFACCESSMSECDELAY
  // times with a pause (Morvane6System::ZKSYSSLEEP) between tries; "Can not Lock file %s"
  // when every try failed. True at once for a file not shared. False without a file.
  // Release with DISKFILE->ZKUNLOCK().
  bool INDEXLOCK();
  // The protocol's index lock region (offset, length); valid after IXSETLOCKPROTOCOL.
  uint32_t index_lock_offset() const;
  uint32_t index_lock_length() const;
  bool ISFILENAME(std::string_view INAME) const;
  ZKobjIndexTag* KEYBYNAME(std::string_view AKEY, bool AFOR) const;
  const std::string& GETFILENAME() const { return INDEXNAME; }
  int32_t TAGCOUNT() const { return TAGLIST.Count(); }
  // Case-insensitive; nil when none.
  ZKobjIndexTag* TAGBYNAME(std::string_view ITN) const;
  // 0-based; nil out of range.
  ZKobjIndexTag* TAGBYNUMBER(int32_t N) const;

  // Closes every tag (TAGCLOSE: pages and headers written); raises the first error after
  // closing the others.
  void close_tags();
  // close_tags for destructors: a failure is reported on standard error.
  void close_tags_noexcept() noexcept;
  // Truncates the disk file to SIZE bytes under the whole-file lock (taken here unless
  // already held). Raises "Truncate requires full access to file %s" when the lock is
  // refused (another program holds a lock on the file) or the file is read-only.
  void truncate_file(uint32_t SIZE);
  // The name the corruption message gives: the disk file's full name (during a staged
  // rebuild, the one of the file being rebuilt), else INDEXNAME.
  std::string disk_name() const;

  // --- The "needs rebuild" mark. A change of the tree is several page writes; a
  // failure or a kill between them leaves a tree that would open as valid and be wrong.
  // So a change cycle first writes a mark into a header byte that no other reader
  // relies on (the format's change_mark_offset()) and clears it after its last write;
  // a file whose mark is set when it is opened, with no writer of this engine in its
  // change (holding the change byte, Morvane6LockBytes::kIndexChangeByte), is refused with "Index
  // file %s is corrupted".
  //
  // begin_change() opens a cycle: the mark itself is written before the first page or
  // header write that follows (PAGEWRITE does it), so a cycle that writes nothing costs
  // no write. A file that needs a rebuild raises instead. end_change() closes it:
  // the mark is cleared when it was written (a failed clear raises and leaves the file
  // needing a rebuild). Any failure inside a cycle (a write, a read, an expression)
  // leaves the file needing a rebuild: mark_needs_rebuild(). A file shared with other
  // programs has one cycle per record write, under the index lock, and holds the
  // change byte for the whole cycle (begin_change waits for it as INDEXLOCK waits,
  // "Can not Lock file %s" when it stays held: a writer of another protocol's cycle, or
  // a locked read); a file open for exclusive use keeps its cycle open from the first
  // record write to the table's next flush point (the caller's end_change();
  // close_tags() ends it too).
  void begin_change();
  // For a record write whose table bytes reach the file at once (a table in shared
  // use): opens the cycle as begin_change does and writes the mark now, unless it is on
  // disk already, so that a kill between the table's write and the pages' leaves the
  // file refused. Raises as begin_change does, or the mark's write error (no cycle then
  // open; an enciphered file needs a rebuild).
  void begin_change_marked();
  void end_change();
  bool change_open() const { return change_open_; }
  // Whether the mark is set on disk by this object.
  bool change_marked() const { return mark_on_disk_; }
  // In memory, from now on every use of the file raises "Index file %s is corrupted"
  // (pages are neither read nor written, closing writes nothing) until REINDEX
  // rebuilds it; the mark on disk stays as it is (set when the cycle wrote anything).
  void mark_needs_rebuild() noexcept;
  bool needs_rebuild() const { return needs_rebuild_; }
  // For an operation about to leave the file out of step with its table until it
  // rebuilds it (ZAP): the mark is written now, and the file needs a rebuild in memory
  // too. Raises the write error, the file then refused in memory all the same.
  void mark_for_rebuild();
  // Raises "Index file %s is corrupted" when the file needs a rebuild.
  void require_usable() const;
  // Raises for the first tag set aside (ZKobjIndexTag::require_compiled(true)): a
  // record write, a pack or a zap would leave that tag stale.
  void require_tags_kept() const;
  // For REINDEX: the file is usable again while it is rebuilt; end_change() after the
  // build clears the mark.
  void start_rebuild();
  // The object now works on a newly built file, which has no mark: usable, no cycle
  // open, no mark of its own on disk (a rebuild moved into place).
  void forget_mark() noexcept;
  // Byte offset of the format's mark in the file; -1: the format keeps no mark.
  virtual int64_t change_mark_offset() const;
  // For a format whose header has no change counter of its own (NDX, MDX): the number
  // of bytes right after the mark that count the change cycles of a shared file, as an
  // unsigned little-endian number that wraps. Each cycle that writes its mark on a
  // shared file writes the next count with it, in the one write, before any page of
  // the cycle: so a reader that sees the same count and no mark twice knows that no
  // change began in between. Page writes that cover these bytes keep them as they are
  // on disk. 0: no such count (the base; NTX and CDX keep a counter of their own).
  virtual int32_t change_count_bytes() const { return 0; }
  // For the format constructors, once the disk file is open and before anything else
  // is read: raises "Index file %s is corrupted" when the mark is set and no program of
  // this engine is in its change (mark_of_dead_writer: a sharing program's update in
  // flight holds the change byte for as long as its mark is set; other locks on the
  // file, a reader's index lock, tell nothing). While
  // Morvane6Index::OPENMARKEDFORREBUILD is set such a file is not refused: the result
  // is then true and the constructor calls adopt_mark() once its tags are loaded, so
  // that REINDEX can rebuild it.
  bool refuse_marked_file();
  // The mark on disk counts as this object's, and the file needs a rebuild.
  void adopt_mark() noexcept;
  // The disk file's size rounded up to a whole BLOCK bytes: where the next page may go,
  // so that no page overlaps a partial last block (RESETAVAILPAGE of the formats).
  int64_t allocation_end(int32_t BLOCK);
  // True when the SIZE bytes from byte offset AT lie wholly inside the disk file. A page
  // that names a child outside the file is damaged: the next page allocated, at the end
  // of the file, would be that child, and the tree would lead into itself. The size is
  // asked again only for bytes past the size last seen (allocation_end refreshes it,
  // drop_cached_pages forgets it: a cut of the file, another file moved into place).
  bool bytes_in_file(int64_t AT, int64_t SIZE);
  // The production index of the compound formats: when PDB is writable, has no
  // production index yet and is named as the disk file (directory and base name, the
  // table's extension), the table is marked as having one and its header written.
  void mark_production(ZKO_dBaseFld* PDB);
  // The single-tag formats' ADDTAG: false without a disk file; else the file's tag (its
  // tree abandoned, not written) is replaced by MAKE_TAG's, made once pages count from
  // 0 again, and the result is its INDEXTAGNEW. When that raises, the new tag is
  // dropped again.
  bool replace_only_tag(const std::function<std::unique_ptr<ZKobjIndexTag>()>& MAKE_TAG,
                        std::string_view ITN, std::string_view KEYEXP, std::string_view FOREXP,
                        bool ASCND, bool UNIQ);
  // The name a single-tag file's tag takes when the file is opened: the file's name
  // without directory and extension, cut to LIMIT characters.
  std::string only_tag_name(size_t LIMIT) const;

  std::string INDEXNAME;
  TzkCollection<ZKobjIndexTag> TAGLIST;
  int32_t TAGROOT = 0;
  ZKO_dBaseFld* OWNER = nullptr;  // the table; not owned
  std::unique_ptr<ZKO_DiskFile> DISKFILE;
  bool KEYWITHREC = false;
  // Set by the handler for a tag built in a General order. No format changes its keys
  // for it: a compound tag takes the GENERAL collation (ZKBYTCDXCOLLATEINFO), and a
  // single-tag file has no place to keep that its keys were changed.
  bool DICTIONARY = false;
  int32_t NEXTAVAIL = -1;
  bool EXACT = true;
  bool CREATEOK = false;
  bool CORRUPTED = false;
  ZKsetLokProtocol DFLOCKSTYLE = ZKsetLokProtocol::Default;
  uint32_t DFDIRTYREADMAX = 0;
  uint32_t DFDIRTYREADLMT = 0;
  uint32_t DFDIRTYREADMIN = 0;
  uint32_t DFDIRTYREADRNG = 0;

 protected:
  // The rebuild hooks of the formats. rebuild_tags: every tag built again from the
  // table in DISKFILE, a new file that holds only the first rebuild_keep_bytes() bytes of
  // the old one (a header the rebuild starts from); base: nothing. reload_tags: the
  // tags read again from DISKFILE after a rebuild was given up; base: nothing.
  // leave_old_file: what the paths hold written, as far as it can be, and the paths let
  // go, before the rebuild moves to the new file; base: every tag closed, a failure
  // ignored (the rebuild replaces what could not be written).
  virtual void rebuild_tags();
  virtual int32_t rebuild_keep_bytes() const { return 0; }
  // For rebuild_tags: a tag set aside (ZKobjIndexTag::compile_or_set_aside) cannot be
  // built again, and goes into the new file as it stands. read_rebuilt_page reads SIZE
  // bytes of page BLOK of the file being rebuilt (the old one, which the rebuild leaves
  // as it is), deciphered as PAGEREAD reads; false without a staged rebuild or when
  // fewer bytes came. carry_tree copies the tree of pages under ROOT from there into
  // DISKFILE: read breadth-first, each page once, each given a page from GETAVAILPAGE
  // in that order and written there with its links put right (FORM). It gives the new
  // number of ROOT, and of the first and last page written in FIRST and LAST. Raises
  // "Index file %s is corrupted" (the old file->TAG) for a page that cannot be read or
  // does not hold together, or a tree of more pages than the old file holds.
  bool read_rebuilt_page(int64_t BLOK, void* PAGE, int32_t SIZE);
  struct tree_form {
    int32_t page_size = 0;
    // Appends the pages PAGE leads down to; false when it does not hold together.
    std::function<bool(const uint8_t* PAGE, std::vector<int64_t>& CHILDREN)> children;
    // Puts new page numbers into PAGE's links: NEW_OF(old) gives the new number of a
    // page of the tree, -1 for any other; PREVIOUS is the new number of the page
    // written before this one, 0 for the first.
    std::function<void(uint8_t* PAGE, const std::function<int64_t(int64_t)>& NEW_OF,
                       int64_t PREVIOUS)>
        relink;
  };
  int64_t carry_tree(const ZKobjIndexTag& TAG, int64_t ROOT, const tree_form& FORM, int64_t& FIRST,
                     int64_t& LAST);
  // How the format numbers its pages, set by its constructor: page n lies at byte
  // n * block_unit_, and a page allocated at the end of the file takes allocation_step_
  // page numbers (0: the format allocates no pages through the base).
  int32_t block_unit_ = 1;
  int32_t allocation_step_ = 0;
  // What a format keeps in its file header about the file as a whole, written when its
  // tags close and before their change cycle ends, so that a failure there raises and
  // leaves the file marked like any other failed page write. Base: nothing.
  virtual void write_close_state() {}
  virtual void reload_tags();
  virtual void leave_old_file();
  // Whether the mark is set in the file now.
  bool mark_in_file();
  // Whether the mark set in the file now is a dead or failed writer's: set, and no
  // program of this engine in its change (the change byte, Morvane6LockBytes::kIndexChangeByte, is
  // free: this object gets a read lock on it without waiting, and reads the mark again
  // while it holds it). False for a file not shared: no one else can be changing it.
  bool mark_of_dead_writer() { return shared_.mark_of_dead_writer(); }

 private:
  // The shared-file reader works on the file's disk file, cache, mark and lock tries.
  friend class shared_file_reader;
  void cipher_chunks(uint8_t* buf, int32_t size, const std::string& key, int32_t mode) const;
  // The file a rebuild was staged from is DISKFILE again, holding whichever tree the
  // rebuild left under its name; nothing read before is kept.
  void back_on_staged_from();

  // A page is kept (an interior page, up to 4 MiB) or one of the recent reads.
  struct CachedPage {
    std::vector<uint8_t> bytes;
    bool kept = false;
  };

  bool cache_usable() const;
  // Lets every page held that overlaps SIZE bytes at AT go; BUT_WHOLE keeps the one
  // that covers just them.
  void forget_pages(int64_t at, int32_t size, bool but_whole = false) noexcept;
  // Whether blocks may be read and kept now: not for a shared file outside a read that
  // checks its change sign.
  bool may_hold_blocks() const;
  // Reads the block around SIZE bytes at AT, copies them to BUF and holds the block
  // where the cache takes it; false, with nothing read, where no block may be read.
  bool hold_block_of(int64_t AT, int32_t SIZE, uint8_t* BUF);

  // Writes the mark byte (VALUE 0 clears it) at change_mark_offset(); a set mark on a
  // shared file comes with the next change count (change_count_bytes).
  void write_mark(uint8_t VALUE);
  // The change count in the file, read past the page cache; 0 when it cannot be read.
  uint32_t count_in_file();

  // The change byte (Morvane6LockBytes::kIndexChangeByte) of a shared file. A change cycle holds it
  // to write from begin_change to the end of the cycle (the mark cleared, or the file refused); a
  // read that keeps changes out holds it to read, nested. The two holds are counted apart (the
  // reads nested, the write once): a change begun inside a read converts the lock to write and back
  // to read when it ends, and a read inside a change lets go only its own hold. take_change_byte
  // waits as INDEXLOCK does and raises "Can not Lock file %s", or at once "The file system refuses
  // the lock on %s: %s" for a refusal of the file system's own; a file not shared, or of a format
  // without a mark, takes nothing. let_go_change_byte(TO_WRITE) ends one hold of that kind.
  void take_change_byte(bool TO_WRITE) { shared_.take_change_byte(TO_WRITE); }
  void let_go_change_byte(bool TO_WRITE) noexcept { shared_.let_go_change_byte(TO_WRITE); }
  // Runs TRY (one lock try) as INDEXLOCK runs its tries; false when every try failed.
  bool try_as_index_lock(const std::function<bool()>& TRY);

  // The change sign, the reads checked against it, the change byte and the walk watch.
  shared_file_reader shared_{*this};
  bool staged_needs_rebuild_ = false;
  bool staged_mark_on_disk_ = false;
  bool change_open_ = false;
  bool mark_on_disk_ = false;
  bool needs_rebuild_ = false;
  bool writing_mark_ = false;
  // The change count this object wrote with its mark in the present change cycle, which
  // it holds the index lock for; -1 when not known.
  int64_t count_on_disk_ = -1;
  bool bypass_cache_ = false;
  std::vector<uint8_t> cipher_buf_;
  int64_t known_size_ = -1;  // the disk file's size when last asked; -1 after a cut
  std::map<int64_t, CachedPage> cached_pages_;
  // The most bytes a page of cached_pages_ has held, so that forget_pages looks no
  // further back for a page that overlaps the bytes it is given.
  int32_t largest_cached_ = 0;
  // page_current and kept_since past their present generation.
  bool unwritten_since(int64_t BLOK, uint64_t LOADED) const;
  bool judged_since(uint64_t GENERATION) const;
  // Every page of cached_pages_ by its byte offset (its nodes stay where they are until
  // erased), so that a read of one of tens of thousands of held pages costs a probe or
  // two instead of a walk down the map's tree.
  // (With its bytes' address and size, which place_page notes whenever they are set.)
  using page_place = std::map<int64_t, CachedPage>::iterator;
  struct page_spot {
    page_place it;
    const uint8_t* data = nullptr;
    size_t size = 0;
  };
  Morvane6Index::offset_table<page_spot> page_places_;
  void place_page(page_place IT);
  // Of a file open for exclusive use: the generation of the last write to each 512-byte
  // block PAGEWRITE wrote since invalidated_at_, the generation of the last change to
  // the file that was not a page write (page_current).
  Morvane6Index::offset_table<uint64_t> written_at_;
  uint64_t invalidated_at_ = 1;
  std::vector<int64_t> recent_reads_;  // oldest first; the pages not kept
  int64_t kept_bytes_ = 0;
  // What kept_bytes_ holds within the cache's budget, and the held blocks.
  Morvane6BlockCache::reservation kept_reserved_;
  Morvane6BlockCache::file_blocks blocks_;
  int64_t last_read_ = -1;
  // The old file while a rebuild is staged; DISKFILE is then the new one.
  std::unique_ptr<ZKO_DiskFile> staged_from_;

 protected:
  uint64_t page_generation_ = 1;
};

namespace Morvane6Index {

// Size of a work key: every key of the engine fits in 256 bytes.
inline constexpr uint16_t KEYWORKSIZE = 256;
// The decoded interior entries every tag may keep (ZKobjIndexFile::kept_interior_entries
// gives a larger budget for a larger file).
inline constexpr int64_t KEPTENTRIESLEAST = 8192;
// The deepest path a tag follows; deeper means a page points back up.
inline constexpr int32_t MAXPATHDEPTH = 32;
// A bottom-up build's page buffers, one a tree level (level 0 the leaves).
using page_levels = std::array<std::unique_ptr<uint8_t[]>, MAXPATHDEPTH>;
// The value of a set "needs rebuild" mark (0 when clear): a value of its own, so that
// a stray byte another program left there is not taken for it.
inline constexpr uint8_t CHANGEMARK = 0x5A;
// Set (with ScopeGuard::restore_value) around the opening of index files that are to be
// rebuilt: a file whose mark is set then opens needing a rebuild instead of being refused.
inline thread_local bool OPENMARKEDFORREBUILD = false;
// The cipher's chunk and IXENCRYPT's block.
inline constexpr int32_t CIPHERCHUNK = 512;

// KEYFILTER's operator codes (the expression engine's element bytes).
inline constexpr uint8_t OPEQUAL = 0x81;
inline constexpr uint8_t OPGREATER = 0x83;
inline constexpr uint8_t OPLESS = 0x84;
inline constexpr uint8_t OPGREATEREQUAL = 0x85;
inline constexpr uint8_t OPLESSEQUAL = 0x86;

// The index lock of IXFILE (ZKobjIndexFile::INDEXLOCK, which raises "Can not Lock file
// %s" when it cannot be had) for the length of a scope.
class index_lock {
 public:
  explicit index_lock(ZKobjIndexFile& IXFILE);
  ~index_lock();
  index_lock(const index_lock&) = delete;
  index_lock& operator=(const index_lock&) = delete;

 private:
  ZKobjIndexFile& file_;
};

// Runs READ, a read of IXFILE's pages (a seek and what follows from it) that gives a
// value, so that what it gives was true of the file at one moment while it ran, also
// while other programs write the file without regard to this one's reads. A shared
// file that this object does not hold locked is read without the lock first: READ runs
// against the pages kept from earlier reads and those it reads, and stands when the
// change sign afterwards is the one the kept pages were read under, no mark set. A
// change that ended meanwhile has READ run once more against the new sign; a change in
// flight, a second change, or a check of READ's that failed has it run under the lock
// that LOCK() takes (LOCK returns a guard that holds it for its scope, waiting for a
// live writer's change to end), and what READ raises then is raised; a mark still set
// then is a dead writer's, and raises "Index file %s is corrupted" (open_shared_find).
// A file not shared, one this object holds locked or changes, and a nested call read at
// once. READ may run up to three times: it must leave nothing of a run that does not
// stand.
template <typename Read, typename Lock>
auto read_consistent(ZKobjIndexFile* IXFILE, Read&& READ, Lock&& LOCK) -> decltype(READ()) {
  using way = ZKobjIndexFile::read_way;
  using end = ZKobjIndexFile::attempt_end;
  const way how = IXFILE ? IXFILE->way_to_read() : way::direct;
  if (how == way::direct) return READ();
  if (how == way::locked) {
    auto window = IXFILE->shared_find_window();
    return READ();
  }
  for (int attempt = 0; attempt < 2 && IXFILE->begin_unlocked_attempt(); ++attempt) {
    std::optional<decltype(READ())> got;
    ScopeGuard::on_exit abandon([IXFILE]() noexcept { IXFILE->abandon_unlocked_attempt(); });
    try {
      got.emplace(READ());
    } catch (const Exception&) {
      // Pages another program was changing may fail their checks: the sign tells.
    }
    abandon.dismiss();
    const end next = IXFILE->end_unlocked_attempt(!got);
    if (next == end::stands) return std::move(*got);
    if (next == end::locked) break;
  }
  auto held = LOCK();
  auto window = IXFILE->shared_find_window();
  return READ();
}

// Copies SOURCE's value and type into TARGET without giving up TARGET's buffer.
void assign_value(TzkVariant& TARGET, const TzkVariant& SOURCE);
// The comparison of a text search key with a stored text key, in the order the pages
// hold their keys: both count as padded with blanks to any length, so that a key whose
// further bytes lie below the blank (a tab, a control byte, a zero byte) comes before
// the shorter key it begins with ("82", 5, "x" before "82"), as the build sorts them
// and as other programs store them (padded to the key's width). PARTIAL decides a KEY
// that is a proper beginning of ENTRY: 0 counts it equal (a search that takes a key
// beginning with KEY), a positive value puts KEY after ENTRY, a negative one compares on
// (an exact search). An empty KEY is below every other key where PARTIAL is not
// negative (the open low end of a range, a search for nothing) and all blanks where
// it is. COLLATE (256 bytes, may be nil) maps every byte, padding included.
inline int32_t compare_text(std::string_view KEY, std::string_view ENTRY, int32_t PARTIAL,
                            const uint8_t* COLLATE = nullptr) {
  if (KEY.empty() && PARTIAL >= 0) return ENTRY.empty() ? 0 : -1;
  const auto at = [COLLATE](char ch) {
    const uint8_t b = static_cast<uint8_t>(ch);
    return COLLATE ? COLLATE[b] : b;
  };
  const size_t n = KEY.size() < ENTRY.size() ? KEY.size() : ENTRY.size();
  if (!COLLATE) {
    // Bytes compare as unsigned values, as memcmp compares them.
    const int c = n ? std::memcmp(KEY.data(), ENTRY.data(), n) : 0;
    if (c != 0) return c < 0 ? -1 : 1;
  } else {
    for (size_t k = 0; k < n; ++k)
      if (at(KEY[k]) != at(ENTRY[k])) return at(KEY[k]) < at(ENTRY[k]) ? -1 : 1;
  }
  const uint8_t blank = at(' ');
  for (size_t k = n; k < KEY.size(); ++k)
    if (at(KEY[k]) != blank) return at(KEY[k]) < blank ? -1 : 1;
  if (KEY.size() >= ENTRY.size()) return 0;
  if (PARTIAL >= 0) return PARTIAL > 0 ? 1 : 0;
  for (size_t k = n; k < ENTRY.size(); ++k)
    if (at(ENTRY[k]) != blank) return blank < at(ENTRY[k]) ? -1 : 1;
  return 0;
}
// Raises EMorvaneError "Argument for ITEM must be at most LIMIT characters" when TEXT is
// longer than LIMIT bytes: for names and texts that must fit a header field.
void require_text_fits(std::string_view ITEM, std::string_view TEXT, int32_t LIMIT);
// Raises "Argument for ITEM must be at most LIMIT" when VALUE exceeds LIMIT (counts).
void require_count_fits(std::string_view ITEM, int64_t VALUE, int64_t LIMIT);
// Raises EMorvaneError ZKERRINDEXKEYEMPTY (naming WHERE and EXPRESSION) when a text
// key's LENGTH, taken from the current record when a tag is built, is below 1.
void require_text_key_length(std::string_view WHERE, std::string_view EXPRESSION, int32_t LENGTH);

// ---------------------------------------------------------------------------------
// Key forms shared by the formats' hooks

// The stored day number of the empty date in the formats that keep dates as doubles:
// after every date.
inline constexpr double EMPTYDATEKEY = 1e100;

// The key type ('C' 'N' 'D') of an evaluated key: text and logical keys are text,
// floats 'N', dates 'D'; OTHERWISE for any other value.
char key_type_of(const TzkVariant& KEY, char OTHERWISE);
// ADJUSTVALUE of a text key: its text, trailing blanks dropped when DOTRIM.
void adjust_text_key(TzkVariant& KEY, bool DOTRIM);
// ADJUSTVALUE of a date key kept as a double: the day number, EMPTYDATEKEY for the
// empty date; a key already in that form (a float, or its raw bytes) stays as it is.
void adjust_date_key(TzkVariant& KEY);
// Writes the first LENGTH bytes of KEY at AT, padded with blanks to LENGTH.
void put_text_key(uint8_t* AT, std::string_view KEY, int32_t LENGTH);
// ENTRY := the text of the LENGTH key bytes at AT without their trailing blanks.
void get_text_key(ZKobjIndexKeyData& ENTRY, const uint8_t* AT, int32_t LENGTH);
// ENTRY := the key of an interior page's rightmost entry, which no page stores: after
// every key in the tag's order (ASCENDING or not), a float when NUMERIC, else text.
void put_top_key(ZKobjIndexKeyData& ENTRY, bool NUMERIC, bool ASCENDING);

}  // namespace Morvane6Index

namespace Morvane6Index {

// The file of the single-tag formats (File, derived from it, whose one tag is a Tag made
// as Tag(File*, name, header page)): the disk file opened with its one tag, the tag
// replaced by ADDTAG and read again by reload_tags.
template <typename File, typename Tag>
class single_tag_file : public ZKobjIndexFile {
 public:
  // Replaces the file's tag by a new one built from the table; the result is the tag's
  // INDEXTAGNEW. When that raises, the new tag is dropped again (replace_only_tag).
  bool ADDTAG(std::string_view ITN, std::string_view KEYEXP, std::string_view FOREXP, bool ASCND,
              bool UNIQ) override {
    return replace_only_tag([&] { return std::make_unique<Tag>(self(), ITN, -1); }, ITN, KEYEXP,
                            FOREXP, ASCND, UNIQ);
  }
  // The file's tag; nil before ADDTAG on a new file.
  Tag* tag() const { return static_cast<Tag*>(TAGBYNUMBER(0)); }

 protected:
  // Pages numbered in BLOCK_UNIT bytes, STEP numbers a page; the tag, when the file is
  // opened, is named after the file, cut to NAME_LIMIT characters.
  single_tag_file(ZKO_dBaseFld* PDB, int32_t BLOCK_UNIT, int32_t STEP, size_t NAME_LIMIT)
      : ZKobjIndexFile(PDB), name_limit_(NAME_LIMIT) {
    block_unit_ = BLOCK_UNIT;
    allocation_step_ = STEP;
  }
  // The constructor's work, once File is whole: opens (CREATE false) or creates FN (EX
  // put on when it has no extension); an existing file's mark is checked and its tag read
  // from its header. True when the file was created empty (no tag until ADDTAG). A
  // missing file opened without CREATE leaves DISKFILE nil and CREATEOK false. Raises the
  // disk file's errors and, for a damaged header, "Index file %s is corrupted".
  bool open_file(ZKO_dBaseFld* PDB, std::string_view FN, std::string_view EX, bool READWRITE,
                 bool SHARED, bool CREATE, bool OVERWRITE) {
    DISKFILE = INDEXFILEOPEN(PDB, FN, EX, READWRITE, SHARED, CREATE, OVERWRITE);
    if (!DISKFILE) return false;
    // An existing file opened for creation without OVERWRITE is opened as it is, unless
    // it is empty.
    const bool created = CREATE && DISKFILE->ZKFILESIZE() == 0;
    if (created) {
      NEXTAVAIL = 0;
    } else {
      const bool marked = refuse_marked_file();
      single_tag_file::reload_tags();
      if (marked) adopt_mark();
    }
    CREATEOK = true;
    return created;
  }
  // The tag read from the header, named after the file.
  void reload_tags() override {
    TAGLIST.FREEALL();
    auto t = std::make_unique<Tag>(self(), only_tag_name(name_limit_), 0);
    TAGLIST.Add(t.release());
    RESETAVAILPAGE();
  }

 private:
  File* self() { return static_cast<File*>(this); }
  size_t name_limit_;
};

}  // namespace Morvane6Index
