#include "tableengine/handler/Morvane6DBHandler.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "classlib/ScopeGuard.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6Dates.h"
#include "tableengine/Morvane6DiskHandler.h"
#include "tableengine/Morvane6SQL.h"
#include "tableengine/index/Morvane6Index.h"

using namespace Morvane6Globals;
using Morvane6DBHandler::INDEXSLOTS;

// Every index file locked for the length of one record write (or, with
// USEREADLOCKINDEX, one read); a refused lock raises before anything is touched.
class ZKO_dBHandler::index_lock_bracket {
 public:
  explicit index_lock_bracket(ZKO_dBHandler& table) : table_(table) {
    if (!table_.ZKLOCKINDEXES()) table_.raise_index_locks();
  }
  ~index_lock_bracket() {
    try {
      table_.ZKUNLOCKINDEXES();
    } catch (...) {
      // Releasing cannot be reported from here; the error that ended the bracket, if
      // any, is the one that matters.
    }
  }
  index_lock_bracket(const index_lock_bracket&) = delete;
  index_lock_bracket& operator=(const index_lock_bracket&) = delete;

 private:
  ZKO_dBHandler& table_;
};

ZKO_dBHandler::ZKO_dBHandler(std::string_view FNAME, std::string_view APASSWORD, bool READWRITE,
                             bool SHARED)
    : ZKO_dBaseFld(FNAME, APASSWORD, READWRITE, SHARED) {
  // The hash record holds one whole record image, however long records are.
  CACHEHASHBUF = std::make_unique<uint8_t[]>(static_cast<size_t>(RECLEN));
  FKEYPOOL.reserve(Morvane6DBHandler::POOLKEYSKEPT);
  for (size_t k = 0; k < Morvane6DBHandler::POOLKEYSATSTART; ++k)
    FKEYPOOL.push_back(std::make_unique<ZKobjIndexKeyData>(Morvane6DBHandler::POOLKEYSIZE));
}

ZKO_dBHandler::~ZKO_dBHandler() {
  FFILTERSET.reset();
  FFILTERHNDLR.reset();
  INDEXMASTER = nullptr;
  // Index files write nothing when they are freed: their tags are closed first, after
  // the records they name. A failure cannot be reported from here; a file it leaves
  // behind the table stays marked, so it is refused when next opened, and the table's
  // own error is reported by the base destructor.
  const bool table_written = !write_held_for_indexes();
  for (auto& slot : INDEXSTACK) {
    if (slot) {
      try {
        close_index_file(*slot, table_written);
      } catch (...) {
      }
    }
    slot.reset();
  }
  CACHEREAD = false;
  CACHEPTR.reset();
  CACHEHASHREC = -1;
  slots_in_use_ = 0;
  FKEYPOOL.clear();
}

void ZKO_dBHandler::raise_index_locks() const {
  throw EMorvaneError(Morvane6Constants::ZKERRINDEXLOCKS, DFFILENAME);
}

ZKobjIndexFile* ZKO_dBHandler::index_slot(int32_t n) const {
  if (n < 1 || n > INDEXSLOTS) return nullptr;
  return INDEXSTACK[static_cast<size_t>(n - 1)].get();
}

int32_t ZKO_dBHandler::ZKINDEXINSERT(std::unique_ptr<ZKobjIndexFile> IX) {
  for (int32_t n = 1; n <= INDEXSLOTS; ++n) {
    auto& slot = INDEXSTACK[static_cast<size_t>(n - 1)];
    if (!slot) {
      slot = std::move(IX);
      slots_in_use_ = std::max(slots_in_use_, n);
      return n;
    }
  }
  if (IX) IX->close_tags_noexcept();
  return -1;
}

void ZKO_dBHandler::note_slots() {
  slots_in_use_ = INDEXSLOTS;
  while (slots_in_use_ > 0 && !INDEXSTACK[static_cast<size_t>(slots_in_use_ - 1)]) --slots_in_use_;
}

// ---------------------------------------------------------------- reading

void ZKO_dBHandler::ZKGETREC(int32_t RECNUM) {
  // Nothing asked: a blank record at the end, without any lock.
  if (RECNUM == 0) {
    ZKBLANK();
    FILE_EOF = true;
    return;
  }
  // Codes beyond the five position codes are refused on every path, not only on the
  // physical one.
  if (RECNUM < SAME_RECORD)
    throw EMorvaneError(Morvane6Constants::ZKERRDBFRECORDNO, RECNUM, DFFILENAME);
  note_walk(RECNUM == NEXT_RECORD || RECNUM == PREV_RECORD);
  RESYNCINDEX = false;
  if (USEREADLOCKINDEX) {
    index_lock_bracket locks(*this);
    navigate(RECNUM);
  } else {
    navigate(RECNUM);
  }
}

int64_t ZKO_dBHandler::filter_scan(int64_t from, int64_t limit, bool up) const {
  // Whole zero bytes are passed over at once; the bit layout is the set's own (bit n
  // in byte n shr 3 of the run of pages, bit n and 7 within it).
  const TzkHugeSet& set = *FFILTERSET;
  constexpr int64_t kBitsPerPage = int64_t{TzkHugeSet::HUGESETSIZEOFPAGE} * 8;
  auto byte_of = [&](int64_t bit) -> uint8_t {
    return set.page(static_cast<int32_t>(bit / kBitsPerPage))[(bit % kBitsPerPage) >> 3];
  };
  if (up) {
    for (int64_t n = from; n <= limit;) {
      if ((n & 7) == 0 && n + 7 <= limit && byte_of(n) == 0) {
        n += 8;
        continue;
      }
      if (set.BITVALUE(n)) return n;
      ++n;
    }
  } else {
    for (int64_t n = std::min<int64_t>(from, set.HIGHEST()); n >= limit;) {
      if ((n & 7) == 7 && n - 7 >= limit && byte_of(n) == 0) {
        n -= 8;
        continue;
      }
      if (set.BITVALUE(n)) return n;
      --n;
    }
  }
  return 0;
}

void ZKO_dBHandler::navigate(int32_t recnum) {
  // Any state but browsing reads the record as asked (edit, append, index build).
  if (DSTATE != dbBrowse) {
    read_physical(recnum);
    return;
  }
  ZKVRECREAD = FILE_EOF = FILE_TOF = false;
  const bool noted_cache = CACHEREAD;
  ScopeGuard::restore_value cache_back(CACHEREAD);

  // The first move uses the code asked for; a rejected record moves on by the step.
  const int32_t step = (recnum == TOP_RECORD || recnum == SAME_RECORD) ? NEXT_RECORD
                       : recnum == BTTM_RECORD                         ? PREV_RECORD
                                                                       : recnum;
  int32_t candidate = recnum;
  int32_t tag_record = 0;
  bool accepted = false;
  bool rejected = false;
  const int32_t start = RECNUMBER;
  // A tag of a shared file that another program changed finds its place again by the
  // key of the record buffer, and a caller may have pointed CURRECORD at a buffer that
  // holds another record's image (the dataset reads into its own buffers): the current
  // record's stored image goes there first, so that the key sought is the record's.
  if (recnum == SAME_RECORD && INDEXMASTER && DFFILESHRD && RECNUMBER > 0 &&
      ORIGRECNUMBER == RECNUMBER && CURRECORD != ORIGREC.get())
    std::memcpy(CURRECORD, ORIGREC.get(), static_cast<size_t>(RECLEN));
  // Where others may write the table the set may be behind the records (rewritten into
  // or out of the filter, appended): every record a step lands on is read and tested.
  const bool by_set = FFILTERON && !filter_tests_records();
  // A table others append to ends where its header now says.
  if (FFILTERON && !by_set && !INDEXMASTER && recnum == BTTM_RECORD) ZKHDRREAD();
  while (!accepted) {
    // Choose the candidate: the tag's next key, the next set bit, or the code itself.
    if (INDEXMASTER && candidate < 0) {
      CACHEREAD = false;
      for (;;) {
        candidate = INDEXMASTER->KEYREAD(candidate);
        tag_record = candidate;
        FILE_EOF = INDEXMASTER->TAGEOF;
        FILE_TOF = INDEXMASTER->TAGBOF;
        if (FILE_EOF || FILE_TOF) break;
        if (!by_set || FFILTERSET->BITVALUE(candidate)) break;
        candidate = step;
      }
    } else if (by_set && candidate < 0) {
      const int64_t highest = FFILTERSET->HIGHEST();
      if (highest < 1) {
        FILE_TOF = FILE_EOF = true;
        break;
      }
      int64_t found = -1;
      switch (candidate) {
        case TOP_RECORD:
          found = filter_scan(1, highest, true);
          if (found == 0) FILE_EOF = true;
          break;
        case BTTM_RECORD:
          found = filter_scan(highest, 1, false);
          if (found == 0) FILE_TOF = true;
          break;
        case NEXT_RECORD:
          found = filter_scan(int64_t{RECNUMBER} + 1, highest, true);
          if (found == 0) FILE_EOF = true;
          break;
        case PREV_RECORD:
          found = filter_scan(int64_t{RECNUMBER} - 1, 1, false);
          if (found == 0) FILE_TOF = true;
          break;
        default:  // SAME_RECORD stays and is tested once read
          break;
      }
      if (found > 0) candidate = tag_record = static_cast<int32_t>(found);
    }
    if (FILE_EOF || FILE_TOF) break;

    // Read it; a number past the table gives a blank record at the end.
    read_physical(candidate);
    if (candidate == 0 || candidate > NUMRECS) {
      ZKBLANK();
      FILE_EOF = true;
      break;
    }
    if (FILE_EOF || FILE_TOF) break;
    // A record asked for by number is shown as it is; a move hides deleted and
    // filtered records.
    accepted = step > 0 || ((!ZKDELFLAG() || USEDELETEDREC) && ZKTESTFILTER());
    if (!accepted) {
      candidate = step;
      rejected = true;
    }
  }
  // A move to an end that found every record hidden: the view is empty, as the set
  // tells where it decides.
  if ((FILE_EOF || FILE_TOF) && rejected && FFILTERON && !by_set && !INDEXMASTER &&
      (recnum == TOP_RECORD || recnum == BTTM_RECORD))
    FILE_EOF = FILE_TOF = true;
  // A move that passed hidden records and then ran off the end leaves the record it
  // started from current, not the hidden one it read last.
  if ((FILE_EOF || FILE_TOF) && rejected && (recnum == NEXT_RECORD || recnum == PREV_RECORD) &&
      start >= 1 && start <= NUMRECS && RECNUMBER != start) {
    const bool eof = FILE_EOF, tof = FILE_TOF;
    read_physical(start);
    FILE_EOF = eof;
    FILE_TOF = tof;
  }

  CACHEREAD = noted_cache;
  ZKVRECREAD = !FILE_EOF && !FILE_TOF;

  // Resynchronisation: a record read by number may lie outside the view.
  if (INDEXMASTER && RECNUMBER != tag_record && ZKVRECREAD &&
      INDEXMASTER->KEYSYNC(RECNUMBER) != RECNUMBER)
    RESYNCINDEX = true;
  // (A move's record passed the filter's test already.)
  if (FFILTERON && !RESYNCINDEX && step > 0 && RECNUMBER != tag_record && ZKVRECREAD &&
      !filter_admits_read())
    RESYNCINDEX = true;
}

void ZKO_dBHandler::ZKREFRESH() { ZKGETREC(SAME_RECORD); }

void ZKO_dBHandler::shared_reads_stale() {
  CACHEFIRST = -1;
  CACHELAST = 0;
  CACHEHASHREC = -1;
}

void ZKO_dBHandler::note_walk(bool STEP) {
  // The natural-order cache of a shared table serves only the steps of one walk: GO
  // TOP/BOTTOM, a seek, a read by number or SAME_RECORD, and the first step after any
  // of them, read what the other programs committed before them. Letting the block go
  // there, rather than keeping the cache off for shared tables, keeps a shared scan at
  // one read per block instead of one per record; a table in exclusive use has no one
  // else to follow and keeps its block.
  if (!DFFILESHRD || in_walk_step_) return;
  if (!STEP || !walk_going_) shared_reads_stale();
  walk_going_ = STEP;
}

void ZKO_dBHandler::ZKSKIP(int32_t RECCNT) {
  if (RECCNT == 0) {
    ZKGETREC(SAME_RECORD);
    return;
  }
  note_walk(true);
  ScopeGuard::restore_value in_step(in_walk_step_, true);
  const bool forward = RECCNT > 0;
  const int32_t edge = forward ? BTTM_RECORD : TOP_RECORD;
  const int32_t step = forward ? NEXT_RECORD : PREV_RECORD;
  const int64_t count = std::llabs(int64_t{RECCNT});

  // Fast path: no record can be rejected, so the walk needs no reads on the way.
  if (!FFILTERLIVE && USEDELETEDREC) {
    bool off_end = false;
    bool empty = false;
    if (INDEXMASTER) {
      int32_t target = RECNUMBER;
      for (int64_t k = 0; k < count; ++k) {
        int32_t r = INDEXMASTER->KEYREAD(step);
        if (r > 0) {
          target = r;
          continue;
        }
        target = INDEXMASTER->KEYREAD(edge);
        off_end = true;
        break;
      }
      empty = target == 0;
      if (target != 0) {
        // A plain physical read of the key's record: the tag already stands on it.
        ScopeGuard::restore_value tag_back(INDEXMASTER, nullptr);
        ZKGETREC(target);
      }
    } else {
      int64_t target = int64_t{RECNUMBER} + RECCNT;
      // Past the known end of a shared table lie the records others appended since.
      if (target > NUMRECS && DFFILESHRD) ZKHDRREAD();
      if (target > NUMRECS) {
        target = NUMRECS;
        off_end = true;
      }
      if (target < 1) {
        target = 1;
        off_end = true;
      }
      empty = NUMRECS == 0;
      ZKGETREC(static_cast<int32_t>(target));
    }
    if (off_end) {
      // The last (first) record of the order stays current with its end flag; an
      // empty order has neither, so both flags are set.
      FILE_EOF = forward || empty;
      FILE_TOF = !forward || empty;
      ZKVRECREAD = false;
    }
    return;
  }
  // The flags of the move before do not stop this one: only a move that reaches an end.
  for (int64_t k = 0; k < count; ++k) {
    ZKGETREC(step);
    if (FILE_EOF || FILE_TOF) break;
  }
}

int32_t ZKO_dBHandler::ZKRECORDCOUNT(bool EXACT) {
  // A count asked of a shared table counts what the others appended.
  if (!EXACT && DFFILESHRD) ZKHDRREAD();
  if (!EXACT) return NUMRECS;
  const int32_t noted = RECNUMBER;
  int32_t visible = 0;
  int64_t moves = 0;
  try {
    for (ZKGETREC(TOP_RECORD); !FILE_EOF; ZKGETREC(NEXT_RECORD)) {
      bound_walk(moves);
      ++visible;
    }
  } catch (...) {
    try {
      ZKGETREC(noted);
    } catch (...) {
    }
    throw;
  }
  ZKGETREC(noted);
  return visible;
}

void ZKO_dBHandler::bound_walk(int64_t& moves) const {
  // Twice, not once: a program writing the shared table meanwhile may move a record met
  // already to a key still ahead.
  if (INDEXMASTER && ++moves > 2 * int64_t{NUMRECS} + 2) INDEXMASTER->raise_corrupted();
}

// ---------------------------------------------------------------- writing

void ZKO_dBHandler::check_new_keys() {
  // Every key of the record in CURRECORD, evaluated and put into its stored form as the
  // tag will store it; a key a tag would refuse raises here, before the record or any
  // tag is written. A record the FOR condition keeps out needs no key.
  if (open_slots().empty()) return;
  TzkVariant key(Morvane6Index::KEYWORKSIZE);
  for (auto& file : open_slots()) {
    if (!file) continue;
    // An index file that needs a rebuild takes no record write, nor one holding a tag
    // that could not be kept current.
    file->require_usable();
    file->require_tags_kept();
    for (int32_t n = 0; n < file->TAGCOUNT(); ++n) {
      ZKobjIndexTag* tag = file->TAGBYNUMBER(n);
      if (!tag || !tag->EXPRHANDLR) continue;
      if (tag->CONDITIONAL && !tag->SOLVEFILTER()) continue;
      bool changed = false;
      if (!tag->SOLVEEXPRESSION(key, changed)) continue;
      tag->ADJUSTVALUE(key, true);
      tag->check_key(key);
    }
  }
}

void ZKO_dBHandler::require_indexes_kept() const {
  for (const auto& file : open_slots())
    if (file) file->require_tags_kept();
}

int32_t ZKO_dBHandler::ZKAPPEND() {
  index_lock_bracket locks(*this);
  check_new_keys();
  try {
    return ZKO_dBaseFld::ZKAPPEND();
  } catch (...) {
    // Raised before the index files took the record: the table's header does not count
    // a record whose write failed, so they agree with it as they are.
    end_untaken_changes(true);
    throw;
  }
}

void ZKO_dBHandler::ZKPUTREC(int32_t RECNUM) {
  RESYNCINDEX = false;
  index_lock_bracket locks(*this);
  check_new_keys();
  try {
    ZKO_dBaseFld::ZKPUTREC(RECNUM);
  } catch (...) {
    // Raised before the index files took the record: they agree with a table that
    // still holds the old record, and are not trusted when bytes of the new one may
    // have reached it.
    end_untaken_changes(failed_with_record_as_before());
    throw;
  }
}

void ZKO_dBHandler::mark_indexes_before_write() {
  if (!DFFILESHRD) return;
  for (auto& file : open_slots()) {
    if (!file || !file->DISKFILE || !file->DISKFILE->FILESHARED()) continue;
    try {
      file->begin_change_marked();
    } catch (...) {
      end_untaken_changes(true);
      throw;
    }
  }
}

void ZKO_dBHandler::end_untaken_changes(bool TABLE_AS_BEFORE) noexcept {
  for (auto& file : open_slots()) {
    if (!file || !file->DISKFILE || !file->DISKFILE->FILESHARED() || !file->change_open()) continue;
    if (!TABLE_AS_BEFORE) {
      file->mark_needs_rebuild();
      continue;
    }
    try {
      file->end_change();
    } catch (...) {
      // A mark that cannot be cleared leaves the file refused, which is sound.
    }
  }
}

bool ZKO_dBHandler::ZKDBFEVENT(dbFileEvent EVENT, int32_t ACTION) {
  // The index files are marked before the table's bytes change: a program killed
  // between the two leaves them refused, not naming the old record.
  if (EVENT == dbPreWrite) mark_indexes_before_write();
  if (EVENT == dbPostWrite) {
    // The tags are kept up to date whatever the filter does with the record, so an
    // error of the filter expression loses no key; it passes on afterwards.
    std::exception_ptr filter_error;
    const bool filtered = FFILTERHNDLR && FFILTERSET;
    const bool was_shown = filtered && FFILTERSET->BITVALUE(RECNUMBER);
    if (filtered) {
      bool passes = false;
      try {
        passes = filter_passes();
      } catch (...) {
        filter_error = std::current_exception();
      }
      FFILTERSET->CHANGEBIT(RECNUMBER, passes ? 1 : 0);
    }
    try {
      // Captured by value: small enough for the function object to hold without a heap
      // block, which every record write would otherwise allocate.
      update_indexes(ACTION == 0,
                     [this, EVENT, ACTION] { ZKO_dBaseFld::ZKDBFEVENT(EVENT, ACTION); });
    } catch (...) {
      // A record taken back is shown as the table holds it again.
      if (filtered && record_taken_back()) FFILTERSET->CHANGEBIT(RECNUMBER, was_shown ? 1 : 0);
      throw;
    }
    RESYNCINDEX = false;
    if (INDEXMASTER) {
      RESYNCINDEX = INDEXMASTER->KEYSYNC(RECNUMBER) != RECNUMBER;
      FILE_TOF = INDEXMASTER->TAGBOF;
      FILE_EOF = INDEXMASTER->TAGEOF;
    }
    if (FFILTERON && !RESYNCINDEX) RESYNCINDEX = !FFILTERSET->BITVALUE(RECNUMBER);
    if (INDEXMASTER && !FFILTERON) {
      FILE_EOF = ACTION == 0 || ACTION == NUMRECS;
      FILE_TOF = ACTION == 1;
    }
    bool result = ZKO_dBaseFld::ZKDBFEVENT(EVENT, ACTION);
    if (filter_error) std::rethrow_exception(filter_error);
    return result;
  }
  if (EVENT == dbFlush) {
    if (INDEXMASTER) INDEXMASTER->TAGCLOSE();
    // The records and the header are on disk: the index files' changes are made
    // durable, then their marks cleared.
    for (auto& file : open_slots())
      if (file && file->DISKFILE && !file->needs_rebuild()) {
        file->DISKFILE->ZKFLUSH();
        file->end_change();
      }
    RESYNCINDEX = false;
    if (INDEXMASTER) {
      INDEXMASTER->TAGOPEN(1);
      RESYNCINDEX = INDEXMASTER->KEYSYNC(RECNUMBER) != RECNUMBER;
    }
  }
  return ZKO_dBaseFld::ZKDBFEVENT(EVENT, ACTION);
}

void ZKO_dBHandler::update_indexes(bool ISAPPEND, const std::function<void()>& ON_FAILURE) {
  // Every index file takes the record inside a change cycle of its own. A file shared
  // with other programs ends its cycle (clears its mark) only once every file has the
  // record; a file open for exclusive use keeps it open to the next flush point. When
  // one file fails, every file the record reached needs a rebuild: a reached file has
  // the record's key while the table takes the record back.
  int32_t reached = 0;
  try {
    for (auto& file : open_slots()) {
      ++reached;
      if (!file) continue;
      file->begin_change();
      file->TAGUPDATE(RECNUMBER, ISAPPEND);
    }
    // Under a file lock a shared table's header waits for the lock's end, but the
    // shared files below clear their marks now: the header counting the appended
    // record goes first, or a program killed before the unlock would leave index files
    // naming a record the table does not count.
    if (ISAPPEND && DFFILESHRD && holds_writes() && reached_shared_file()) write_held();
  } catch (...) {
    for (int32_t n = 0; n < reached; ++n)
      if (auto& file = INDEXSTACK[static_cast<size_t>(n)]) file->mark_needs_rebuild();
    // The files not reached lack the record, as does one that failed before its first
    // write (its mark unwritten): without the record the table agrees with them, and
    // the others are refused. An undo that cannot be written leaves the record, and
    // the shared files not reached, marked before the write, stay marked.
    bool taken_back = false;
    try {
      take_back_record();
      taken_back = true;
    } catch (...) {
    }
    end_untaken_changes(taken_back);
    // The base hook still ends the write (browse state, record no longer modified).
    ON_FAILURE();
    throw;
  }
  // Every file has the record, which now stays: a shared file whose mark cannot be
  // cleared stays marked (refused), the others still end their cycles.
  std::exception_ptr first;
  for (auto& file : open_slots()) {
    if (!file || !file->DISKFILE || !file->DISKFILE->FILESHARED()) continue;
    try {
      file->end_change();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) {
    ON_FAILURE();
    std::rethrow_exception(first);
  }
}

bool ZKO_dBHandler::reached_shared_file() const {
  for (const auto& file : open_slots())
    if (file && file->DISKFILE && file->DISKFILE->FILESHARED() && file->change_open()) return true;
  return false;
}

// ---------------------------------------------------------------- flush points

bool ZKO_dBHandler::held_index_changes() const {
  for (const auto& file : open_slots())
    if (file && file->DISKFILE && !file->DISKFILE->FILESHARED() && file->change_open() &&
        !file->needs_rebuild())
      return true;
  return false;
}

void ZKO_dBHandler::held_writes_done() {
  if (!held_index_changes()) return;
  // The pages of the active tag's path go out before the marks are cleared.
  if (INDEXMASTER) INDEXMASTER->TAGCLOSE();
  std::exception_ptr first;
  for (auto& file : open_slots()) {
    if (!file || !file->DISKFILE || file->DISKFILE->FILESHARED() || !file->change_open() ||
        file->needs_rebuild())
      continue;
    try {
      file->end_change();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (INDEXMASTER) {
    INDEXMASTER->TAGOPEN(1);
    RESYNCINDEX = INDEXMASTER->KEYSYNC(RECNUMBER) != RECNUMBER;
  }
  if (first) std::rethrow_exception(first);
}

std::exception_ptr ZKO_dBHandler::write_held_for_indexes() {
  if (!held_index_changes()) return nullptr;
  try {
    write_held();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

void ZKO_dBHandler::close_index_file(ZKobjIndexFile& file, bool table_written) {
  if (!table_written && file.change_open()) file.mark_needs_rebuild();
  file.close_tags();
}

// ---------------------------------------------------------------- locks

bool ZKO_dBHandler::ZKLOCKINDEXES() {
  for (int32_t n = 1; n <= slots_in_use_; ++n) {
    ZKobjIndexFile* file = index_slot(n);
    if (!file || !file->DISKFILE) continue;
    // Nothing stays held after a refusal: the files locked before this one are
    // released. A refusal of the file system's own passes with its cause.
    const auto release_before = [&] {
      for (int32_t m = 1; m < n; ++m) {
        ZKobjIndexFile* before = index_slot(m);
        if (before && before->DISKFILE) before->DISKFILE->ZKFORCEUNLOCK();
      }
    };
    try {
      file->INDEXLOCK();
    } catch (const EMorvaneLockRefused&) {
      release_before();
      throw;
    } catch (const EMorvaneError&) {
      release_before();
      return false;
    }
  }
  return true;
}

bool ZKO_dBHandler::ZKUNLOCKINDEXES() {
  for (auto& file : open_slots())
    if (file && file->DISKFILE) file->DISKFILE->ZKFORCEUNLOCK();
  return true;
}

bool ZKO_dBHandler::ZKLOCKACTIVEINDEX() {
  if (INDEXMASTER && INDEXMASTER->OWNER) INDEXMASTER->LOCKOWNER();
  return true;
}

bool ZKO_dBHandler::ZKUNLOCKACTIVEINDEX() {
  if (INDEXMASTER && INDEXMASTER->OWNER && INDEXMASTER->OWNER->DISKFILE)
    INDEXMASTER->OWNER->DISKFILE->ZKFORCEUNLOCK();
  return true;
}

void ZKO_dBHandler::ZKSETLOCKPROTOCOL(ZKsetLokProtocol LOKPROTOCOL) {
  ZKO_dBaseFld::ZKSETLOCKPROTOCOL(LOKPROTOCOL);
  for (auto& file : open_slots())
    if (file && file->DISKFILE) file->IXSETLOCKPROTOCOL(LOKPROTOCOL);
}

bool ZKO_dBHandler::ZKWITHINDEX() { return INDEXSTACK[0] != nullptr; }

// ---------------------------------------------------------------- renaming

bool ZKO_dBHandler::ZKRENAME(std::string_view NEWNAME) {
  const std::string noted = Morvane6Tools::EXTRACTFILENAMEONLY(DFFILENAME);
  auto exists = [](const std::string& name) {
    struct stat st;
    return ::lstat(Morvane6DiskHandler::ZKGETEXPANDEDFILE(name).c_str(), &st) == 0;
  };
  // Every new name is checked before anything is renamed, so a refused rename leaves
  // table, memo and index files all under their old names.
  if (exists(std::string(NEWNAME)))
    throw EMorvaneError(Morvane6Constants::ZKERRRENAMEFAILED, DFFILENAME);
  if (!MEMOOBJECT && memo_object_needed()) MEMOOBJECT.reset(ZKMEMOOBJECT());
  if (MEMOOBJECT) {
    std::string memo_target = Morvane6Tools::change_file_ext(
        NEWNAME, Morvane6Tools::extract_file_ext(MEMOOBJECT->FILENAME()));
    if (exists(memo_target))
      throw EMorvaneError(Morvane6Constants::ZKERRRENAMEFAILED, MEMOOBJECT->FILENAME());
  }
  std::vector<ZKobjIndexFile*> follow;
  for (auto& file : open_slots()) {
    if (!file || !file->DISKFILE) continue;
    const std::string& name = file->DISKFILE->FILENAME();
    if (!Text::IsoSameText(Morvane6Tools::EXTRACTFILENAMEONLY(name), noted)) continue;
    std::string target =
        Morvane6Tools::change_file_ext(NEWNAME, Morvane6Tools::extract_file_ext(name));
    if (exists(target)) throw EMorvaneError(Morvane6Constants::ZKERRRENAMEFAILED, name);
    follow.push_back(file.get());
  }
  // The production index the header announces goes with the table even when it is not
  // open: other programs look for it under the table's name.
  std::string production = production_index_file();
  if (!production.empty() && ZKINDEXFILEISOPEN(production) != 0) production.clear();
  if (!production.empty()) {
    const std::string target =
        Morvane6Tools::change_file_ext(NEWNAME, Morvane6Tools::extract_file_ext(production));
    if (exists(target)) throw EMorvaneError(Morvane6Constants::ZKERRRENAMEFAILED, production);
  }
  const std::string old_table = DFFILENAME;
  ZKO_dBaseFld::ZKRENAME(NEWNAME);
  // A move refused now puts back the index files already moved, then the table with
  // its memo file, so the files stay together under one name.
  std::vector<std::pair<ZKobjIndexFile*, std::string>> moved;
  try {
    for (ZKobjIndexFile* file : follow) {
      std::string old_index = file->DISKFILE->FILENAME();
      if (file->RENAME(NEWNAME)) moved.emplace_back(file, std::move(old_index));
    }
    if (!production.empty()) rename_closed_index(production, NEWNAME);
  } catch (...) {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      try {
        it->first->RENAME(it->second);
      } catch (...) {
      }
    }
    try {
      ZKO_dBaseFld::ZKRENAME(old_table);
    } catch (...) {
    }
    throw;
  }
  // A header that announces a production index which is neither open nor on the disk
  // beside the table would send other programs after a file that is not there.
  if (INDEXFLAG != 0 && production_index_file().empty()) {
    INDEXFLAG = 0;
    WITHINDEX = false;
    DSTATUS = Updated;
    ZKHDRWRITE(false);
  }
  return true;
}

// ---------------------------------------------------------------- ranges

bool ZKO_dBHandler::ZKSETRANGE(std::string_view RLO, std::string_view RHI, bool LOIN, bool HIIN,
                               bool PARTIAL) {
  if (!INDEXMASTER) return false;
  auto bound = [](std::string_view text) -> std::unique_ptr<TzkVariant> {
    if (text.empty()) return nullptr;
    auto v = std::make_unique<TzkVariant>(Morvane6DBHandler::POOLKEYSIZE);
    v->PUTSTRING(text);
    return v;
  };
  std::unique_ptr<TzkVariant> lo = bound(RLO);
  std::unique_ptr<TzkVariant> hi = bound(RHI);
  bool result = INDEXMASTER->SETRANGE(lo.get(), LOIN, hi.get(), HIIN, PARTIAL);
  if (result) {
    ZKGETREC(TOP_RECORD);
    if (FILE_TOF) ZKBLANK();
  }
  return result;
}

void ZKO_dBHandler::ZKRESETRANGE() {
  if (INDEXMASTER) INDEXMASTER->SETRANGE(nullptr, false, nullptr, false, false);
}

// ---------------------------------------------------------------- key search

namespace {

// Whether ST is the beginning (one to seven digits) of a date's yyyymmdd text.
bool is_date_beginning(std::string_view ST) {
  if (ST.empty() || ST.size() >= 8) return false;
  for (char c : ST)
    if (c < '0' || c > '9') return false;
  return true;
}

// The yyyymmdd text of the first date whose text begins with BEGINNING.
std::string first_date_text(std::string_view BEGINNING) {
  std::string text(BEGINNING);
  text.append(8 - text.size(), '0');
  if (text[4] == '0' && text[5] == '0') text[5] = '1';
  if (text[6] == '0' && text[7] == '0') text[7] = '1';
  return text;
}

}  // namespace

bool ZKO_dBHandler::ZKFIND(std::string_view ST) {
  ZKVFOUND = false;
  // A seek reads what the others committed before it.
  note_walk(false);
  ScopeGuard::restore_value in_step(in_walk_step_, true);
  if (NUMRECS == 0 && DFFILESHRD) ZKHDRREAD();
  if (NUMRECS == 0) return false;
  // A refused lock is an error, not a miss: a miss would move the caller to the end.
  std::optional<index_lock_bracket> locks;
  if (USEREADLOCKINDEX) locks.emplace(*this);
  if (!INDEXMASTER) {
    ZKGETREC(BTTM_RECORD);
    FILE_EOF = true;
    return false;
  }
  // Without the read locks, another program may be changing the tag's pages (or the
  // found record) while they are read: the seek and the record read stand only when
  // the index file shows no change of theirs in between, and are made again otherwise.
  return Morvane6Index::read_consistent(
      INDEXMASTER->OWNER, [&] { return find_on_master(ST); },
      [&] { return index_lock_bracket(*this); });
}

bool ZKO_dBHandler::find_on_master(std::string_view ST) {
  ZKVFOUND = false;
  std::unique_ptr<ZKobjIndexKeyData> work = GETKEYFROMPOOL();
  ScopeGuard::on_exit pooled([this, &work] { RETURNKEYTOPOOL(std::move(work)); });
  ZKobjIndexKeyData& key = *work;
  // The beginning of a date's text searches a date tag: the tags that keep dates as
  // numbers have no text to match by its beginning, so the first date of that
  // beginning is sought and matches when its own text begins so, where a prefix may
  // match (ZKVEXACTMATCH clear); with exact matching it is a miss, as it is no date.
  const bool date_beginning = INDEXMASTER->KEYTYPE == 'D' && is_date_beginning(ST);
  if (date_beginning)
    key.PUTSTRING(first_date_text(ST));
  else
    key.PUTSTRING(ST);
  key.TAG = -1;
  int32_t r = INDEXMASTER->KEYFIND(key);
  // No date is that beginning itself: the tag's first date after it may begin so.
  if (date_beginning && r == 0 && !INDEXMASTER->TAGEOF) r = INDEXMASTER->KEYREAD(SAME_RECORD);
  auto to_end = [this] {
    ZKGETREC(BTTM_RECORD);
    FILE_EOF = true;
  };
  if (r > 0) {
    read_physical(r);
    while (!FILE_EOF && (!ZKTESTFILTER() || (ZKDELFLAG() && !USEDELETEDREC))) ZKSKIP(1);
    // Hidden records to the end: a miss like any other, at the bottom, not on the
    // hidden record the skip started from.
    if (FILE_EOF) {
      to_end();
      return ZKVFOUND;
    }
    if (date_beginning) {
      TzkVariant day(Morvane6Index::KEYWORKSIZE);
      bool changed = false;
      ZKVFOUND = !ZKVEXACTMATCH && INDEXMASTER->SOLVEEXPRESSION(day, changed) &&
                 day.TYPEOFVAR() == zkvtDate &&
                 Morvane6Dates::DTOS(day.GETDATE()).rfind(ST, 0) == 0;
      if (!ZKVFOUND && !ZKVFINDNEAR) to_end();
      return ZKVFOUND;
    }
    INDEXMASTER->ADJUSTVALUE(key, false);
    // The format compares (its stored keys need not be ordered as the variant types
    // say); a search key that is a prefix of the tag key matches unless exact matching
    // is on.
    const ZKobjIndexKeyData* current = INDEXMASTER->CURKEYINFO.get();
    ZKVFOUND = INDEXMASTER->compare_key(&key, current, -1) == 0 ||
               (!ZKVEXACTMATCH && INDEXMASTER->compare_key(&key, current, 0) == 0);
    if (!ZKVFOUND && !ZKVFINDNEAR) to_end();
    return ZKVFOUND;
  }
  if (INDEXMASTER->TAGEOF || !ZKVFINDNEAR) {
    to_end();
    return ZKVFOUND;
  }
  RECNUMBER = INDEXMASTER->KEYREAD(SAME_RECORD);
  ZKGETREC(SAME_RECORD);
  if (FILE_EOF) to_end();
  return ZKVFOUND;
}

int32_t ZKO_dBHandler::ZKHUNTDUPLICATE(std::string_view ST, std::string_view KY) {
  ZKobjIndexTag* tag = nullptr;
  for (auto& file : open_slots())
    if (file && (tag = file->TAGBYNAME(ST)) != nullptr) break;
  if (!tag) return -1;
  bool held = false;
  ScopeGuard::on_exit locks([this, &held] {
    if (held) ZKUNLOCKINDEXES();
  });
  if (USEREADLOCKINDEX) {
    if (!ZKLOCKINDEXES()) return -1;
    held = true;
  }
  std::unique_ptr<ZKobjIndexKeyData> work = GETKEYFROMPOOL();
  ScopeGuard::on_exit pooled([this, &work] { RETURNKEYTOPOOL(std::move(work)); });
  ScopeGuard::restore_value exact(ZKVEXACTMATCH, true);
  work->PUTSTRING(KY);
  work->TAG = -1;
  return tag->HUNTDUPLICATE(*work);
}

// ---------------------------------------------------------------- key pool

std::unique_ptr<ZKobjIndexKeyData> ZKO_dBHandler::GETKEYFROMPOOL() {
  if (FKEYPOOL.empty()) return std::make_unique<ZKobjIndexKeyData>(Morvane6DBHandler::POOLKEYSIZE);
  std::unique_ptr<ZKobjIndexKeyData> key = std::move(FKEYPOOL.back());
  FKEYPOOL.pop_back();
  return key;
}

void ZKO_dBHandler::RETURNKEYTOPOOL(std::unique_ptr<ZKobjIndexKeyData> KEY) {
  if (!KEY || FKEYPOOL.size() >= Morvane6DBHandler::POOLKEYSKEPT) return;
  KEY->CLEAR();
  FKEYPOOL.push_back(std::move(KEY));
}
