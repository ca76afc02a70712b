#include "tableengine/index/Morvane6SharedReader.h"

#include <sys/stat.h>

#include <cerrno>

#include "classlib/ScopeGuard.h"
#include "tableengine/Morvane6LockBytes.h"
#include "tableengine/Morvane6System.h"
#include "tableengine/index/Morvane6Index.h"

using Morvane6Constants::ZKERRLOCKFAILED;
using Morvane6Index::walk_watch;

// ---------------------------------------------------------------- the change sign

bool shared_file_reader::read_sign(change_sign& SIGN, bool& MARKED) {
  MARKED = false;
  if (!file_.read_change_sign(SIGN.counter, MARKED)) return false;
  // Every write of another program changes the counter; where it may not (the NTX
  // counter counts to $7FFF only and comes round; NDX and MDX writers of other makers
  // keep no count), the size and the change time cover a counter that came round to the
  // same value, a file made anew and writers that keep neither counter nor mark. A
  // counter every writer moves and none wraps in practice needs neither: the seek's one
  // read of it is the whole sign.
  if (file_.counter_tells_every_change()) {
    SIGN.size = SIGN.changed_sec = SIGN.changed_nsec = 0;
    return true;
  }
  struct stat st {};
  if (Morvane6System::sys_calls().fstat(file_.DISKFILE->FILEHANDLE(), &st) != 0) MARKED = true;
  SIGN.size = st.st_size;
  SIGN.changed_sec = st.st_mtim.tv_sec;
  SIGN.changed_nsec = st.st_mtim.tv_nsec;
  return true;
}

// ---------------------------------------------------------------- reads

shared_file_reader::read_way shared_file_reader::way_to_read() const {
  const ZKO_DiskFile* disk = file_.DISKFILE.get();
  if (!disk || disk->FILEHANDLE() < 0 || !disk->FILESHARED() || read_ != read_state::idle)
    return read_way::direct;
  if (disk->LOCKCOUNT() > 0 || file_.change_open_ || file_.needs_rebuild_ ||
      !file_.keeps_change_sign())
    return read_way::locked;
  return read_way::unlocked;
}

bool shared_file_reader::begin_unlocked_attempt() {
  if (!sign_known_) {
    // Nothing kept can be vouched for: the read starts from the sign as it is now.
    file_.drop_cached_pages();
    change_sign sign;
    bool marked = true;
    if (!read_sign(sign, marked) || marked) return false;
    note_sign(sign, true);
  }
  read_ = read_state::unlocked_attempt;
  return true;
}

shared_file_reader::attempt_end shared_file_reader::end_unlocked_attempt(bool FAILED) {
  read_ = read_state::idle;
  change_sign sign;
  bool marked = true;
  const bool read = read_sign(sign, marked);
  const bool same = read && !marked && sign == sign_;
  if (same && !FAILED) return attempt_end::stands;
  // What was read may be part of a change, or failed its checks: nothing of it is kept,
  // and a read under the lock goes to the disk.
  file_.drop_cached_pages();
  if (same) return attempt_end::locked;
  note_sign(sign, read && !marked);
  return sign_known_ ? attempt_end::again : attempt_end::locked;
}

void shared_file_reader::abandon_unlocked_attempt() noexcept {
  read_ = read_state::idle;
  sign_known_ = false;
  file_.drop_cached_pages();
}

bool shared_file_reader::open_shared_find() {
  read_ = read_state::idle;
  const ZKO_DiskFile* disk = file_.DISKFILE.get();
  if (!disk || disk->FILEHANDLE() < 0 || !disk->FILESHARED() || file_.needs_rebuild_ ||
      file_.change_open_ || !file_.keeps_change_sign())
    return false;
  // The index lock keeps out the writers of this object's protocol only; the change
  // byte keeps out every writer of this engine, whatever protocol it chose.
  take_change_byte(false);
  ScopeGuard::on_failure let_go([this]() noexcept { let_go_change_byte(false); });
  change_sign sign;
  bool marked = false;
  if (!read_sign(sign, marked)) {
    let_go_change_byte(false);
    return false;
  }
  // No writer is in its change while this object holds the change byte: a mark found
  // now was left by a writer that died or failed amid its page writes, and the tree may
  // be half changed (a split's new page written, the page naming it not yet). A fresh
  // open refuses such a file; a reader that had it open refuses it too, rather than
  // answer from that tree.
  if (marked && file_.mark_in_file()) {
    file_.mark_needs_rebuild();
    file_.require_usable();
  }
  if (!sign_stands(sign)) file_.drop_cached_pages();
  // Marked without a mark byte: the sign could not be taken whole (the file's state
  // unknown); what is read now is kept for no later read.
  note_sign(sign, !marked);
  if (marked) {
    let_go_change_byte(false);
    return false;
  }
  read_ = read_state::locked_read;
  return true;
}

void shared_file_reader::close_shared_find() noexcept {
  read_ = read_state::idle;
  let_go_change_byte(false);
}

// ---------------------------------------------------------------- the change byte

void shared_file_reader::take_change_byte(bool TO_WRITE) {
  ZKO_DiskFile* disk = file_.DISKFILE.get();
  if (!disk || disk->FILEHANDLE() < 0 || !disk->FILESHARED() || file_.change_mark_offset() < 0)
    return;
  // A read inside a change, or a read inside a read, nests on the lock held; a second
  // write hold is the one already there.
  if (TO_WRITE ? change_byte_to_write_ : change_byte_reads_ > 0 || change_byte_to_write_) {
    if (!TO_WRITE) ++change_byte_reads_;
    return;
  }
  // A write lock over the read one held converts it in place; refused, the read lock
  // stays as it was, and with it the outer read's hold.
  const int32_t handle = disk->FILEHANDLE();
  const int64_t at = Morvane6LockBytes::kIndexChangeByte;
  if (!file_.try_as_index_lock([&] {
        if (TO_WRITE ? Morvane6System::ZKSYSLOCKFILE(handle, at, 1)
                     : Morvane6System::lock_file_to_read(handle, at, 1))
          return true;
        disk->raise_unless_held_elsewhere(errno);
        return false;
      }))
    throw EMorvaneError(ZKERRLOCKFAILED, disk->FILENAME());
  if (TO_WRITE)
    change_byte_to_write_ = true;
  else
    change_byte_reads_ = 1;
}

void shared_file_reader::let_go_change_byte(bool TO_WRITE) noexcept {
  if (TO_WRITE) {
    if (!change_byte_to_write_) return;
    change_byte_to_write_ = false;
  } else {
    if (change_byte_reads_ == 0) return;
    --change_byte_reads_;
  }
  // A descriptor closed since has dropped the lock with it.
  const ZKO_DiskFile* disk = file_.DISKFILE.get();
  if (!disk || disk->FILEHANDLE() < 0) return;
  const int32_t handle = disk->FILEHANDLE();
  if (change_byte_to_write_) return;  // the change goes on: its write lock covers the reads
  if (change_byte_reads_ > 0) {
    // The change inside a read ends: the lock goes back to a read lock, in place, so no
    // writer slips in while the outer read runs on.
    if (TO_WRITE) Morvane6System::lock_file_to_read(handle, Morvane6LockBytes::kIndexChangeByte, 1);
    return;
  }
  Morvane6System::ZKSYSUNLOCKFILE(handle, Morvane6LockBytes::kIndexChangeByte, 1);
}

bool shared_file_reader::mark_of_dead_writer() {
  ZKO_DiskFile* disk = file_.DISKFILE.get();
  if (!disk || disk->FILEHANDLE() < 0 || !file_.mark_in_file()) return false;
  if (!disk->FILESHARED()) return true;
  // Held by this object, the byte keeps every writer out already.
  if (change_byte_to_write_ || change_byte_reads_ > 0) return true;
  // A writer sets its mark only while it holds the byte, and clears it before it lets
  // go: with the byte held to read, a mark still set is no live writer's.
  const int32_t handle = disk->FILEHANDLE();
  const int64_t at = Morvane6LockBytes::kIndexChangeByte;
  if (!Morvane6System::lock_file_to_read(handle, at, 1)) {
    // A live writer holds it; a file system that refuses the lock cannot tell either way.
    disk->raise_unless_held_elsewhere(errno);
    return false;
  }
  change_byte_reads_ = 1;
  ScopeGuard::on_exit let_go([this]() noexcept { let_go_change_byte(false); });
  return file_.mark_in_file();
}

// ---------------------------------------------------------------- walks of a shared file

walk_watch shared_file_reader::watch_walk_step(bool STARTS) {
  const ZKO_DiskFile* disk = file_.DISKFILE.get();
  if (walk_ != walk_state::idle || read_ != read_state::idle || file_.change_open_ ||
      file_.needs_rebuild_ || !disk || disk->FILEHANDLE() < 0 || !disk->FILESHARED() ||
      !file_.keeps_change_sign())
    return walk_watch::none;
  if (!STARTS) return walk_watch::watched;
  change_sign sign;
  bool marked = true;
  if (!read_sign(sign, marked) || marked) return walk_watch::steady;
  // Pages kept under another sign are not vouched for by this one.
  if (!sign_stands(sign)) file_.drop_cached_pages();
  note_sign(sign, true);
  return walk_watch::watched;
}

void shared_file_reader::check_walk_read() {
  if (walk_ == walk_state::disturbed) return;
  change_sign sign;
  bool marked = true;
  const bool read = read_sign(sign, marked);
  if (!read || marked || !sign_stands(sign)) walk_ = walk_state::disturbed;
}

void shared_file_reader::begin_steady_walk() {
  take_change_byte(false);
  ScopeGuard::on_failure let_go([this]() noexcept { let_go_change_byte(false); });
  change_sign sign;
  bool marked = false;
  const bool read = read_sign(sign, marked);
  // No writer of this engine is in its change now: a mark is a dead or failed one's.
  if (marked && file_.mark_in_file()) {
    file_.mark_needs_rebuild();
    file_.require_usable();
  }
  if (!read || marked || !sign_stands(sign)) file_.drop_cached_pages();
  note_sign(sign, read && !marked);
  walk_ = walk_state::steady;
}

void shared_file_reader::end_steady_walk() noexcept {
  walk_ = walk_state::idle;
  let_go_change_byte(false);
}
