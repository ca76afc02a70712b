#include "tableengine/Morvane6DiskHandler.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "classlib/StdErr.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6Globals.h"
#include "tableengine/Morvane6System.h"

namespace Morvane6DiskHandler {
ZKobjFileColl* FILELIST = nullptr;
}

namespace {

using namespace Morvane6Constants;
using Morvane6DiskHandler::kFullRegion;

constexpr int64_t kCacheBlock = 262144;
constexpr size_t kPendingLimit = 262144;
constexpr uint32_t kCacheItemLimit = 16384;  // larger reads bypass the cache
// Opens of a name that a rebuild replaced meanwhile, each time once more; past this the
// open is refused (a name replaced again and again).
constexpr int kOpenTries = 16;
using Morvane6DiskHandler::kReadSpan;

std::unique_ptr<ZKobjFileColl> g_filelist;

void list_add(ZKO_DiskFile* f) {
  if (!Morvane6DiskHandler::FILELIST) Morvane6DiskHandler::initialize();
  if (Morvane6DiskHandler::FILELIST->INDEXOFITEM(f) < 0)
    Morvane6DiskHandler::FILELIST->INSERTITEM(f);
}

void list_remove(ZKO_DiskFile* f) {
  if (Morvane6DiskHandler::FILELIST) Morvane6DiskHandler::FILELIST->DELETEITEM(f);
}

// Whether NAME names the file of descriptor FD: 1 when it does, 0 when it names another
// file (a rebuild may have moved a new file over the name since FD was opened), -1 when
// either side cannot be asked.
int names_file(int fd, const std::string& name) {
  auto& sys = Morvane6System::sys_calls();
  struct stat held {};
  struct stat named {};
  if (sys.fstat(fd, &held) != 0 || sys.stat(name.c_str(), &named) != 0) return -1;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino ? 1 : 0;
}

// Only a name that names another file says no: where it cannot be asked, the file stays.
bool still_named(int fd, const std::string& name) { return names_file(fd, name) != 0; }

// Opens with the share mode: an flock without waiting, shared for deny-none and
// exclusive otherwise; a shared open also holds the share byte to read. A rebuild that
// holds the share byte (it has the file to itself) refuses the open. Once the share is
// held, no rebuild can replace the file any more; a name that names another file by then
// (a rebuild moved its new file there meanwhile) is opened again. -1 on failure (the
// descriptor is closed again).
int open_with_share(const std::string& name, bool read_write, bool shared) {
  auto& sys = Morvane6System::sys_calls();
  for (int tries = 0; tries < kOpenTries; ++tries) {
    int fd = sys.open(name.c_str(), (read_write ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (sys.flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0 ||
        (shared && !Morvane6DiskHandler::take_share_byte(fd))) {
      sys.close(fd);
      return -1;
    }
    if (still_named(fd, name)) return fd;
    sys.close(fd);
  }
  return -1;
}
}  // namespace

ZKO_DiskFile::ZKO_DiskFile(std::string_view FNAME, bool READWRITE, bool SHARED)
    : DFFILENAME(Morvane6DiskHandler::ZKGETEXPANDEDFILE(FNAME)),
      DFFILESHRD(SHARED),
      DFREADWRITE(READWRITE),
      DFACCESSMILISECONDS(Morvane6DiskHandler::ZKCSTACCESSMILISECONDS),
      DFACCESSMSECDELAY(Morvane6DiskHandler::ZKCSTACCESSMSECDELAY),
      DFDISKRETRIES(Morvane6DiskHandler::ZKCSTDISKRETRIES) {
  DFFILEEXST = Morvane6System::file_exists(DFFILENAME);
}

ZKO_DiskFile::~ZKO_DiskFile() { INTERNALCLOSEFILE(); }

void ZKO_DiskFile::require_open() const {
  if (DFCLOSED || DFFILEHNDL < 0) throw EMorvaneError(ZKERRRESETFAILED, DFFILENAME);
}

void ZKO_DiskFile::set_read_cache(bool enabled) {
  cache_enabled_ = enabled;
  cache_len_ = 0;
  drop_held();
  if (!enabled) cache_.reset();
}

void ZKO_DiskFile::set_write_behind(bool enabled) {
  if (!enabled) write_pending();
  write_behind_ = enabled;
}

void ZKO_DiskFile::write_pending() {
  if (pending_.empty()) return;
  // The bytes stay pending until the write has succeeded: a failed write raises and
  // the next flush, unlock or close tries them again.
  write_through(pending_pos_, pending_.data(), static_cast<uint32_t>(pending_.size()));
  pending_.clear();  // keeps the capacity
}

bool ZKO_DiskFile::INTERNALCLOSEFILE() {
  if (!DFCLOSED) {
    try {
      write_pending();
    } catch (const std::exception& e) {
      // Only a destructor or the close of every file gets here with bytes it could not
      // write: neither can raise, so the loss is reported where it cannot be missed.
      StdErr::WriteLn("Error closing file " + DFFILENAME + ": " + e.what());
    }
    pending_.clear();
    if (DFLOCKREC > 0) {
      DFLOCKREC = 1;
      try {
        ZKO_DiskFile::ZKUNLOCK();
      } catch (const EMorvaneError&) {
        // Closing the descriptor below drops the lock anyway.
        DFLOCKREC = 0;
      }
    }
    list_remove(this);
    if (DFFILEHNDL >= 0) Morvane6System::sys_calls().close(DFFILEHNDL);
    DFCLOSED = true;
    DFFILEPOSN = 0;
    DFFILEHNDL = -1;
    DFLOCKREC = 0;
    also_len_ = 0;  // the descriptor's locks went with it
    sole_use_ = false;
    cache_len_ = 0;
    drop_held();
  }
  return true;
}

bool ZKO_DiskFile::ZKCLOSEFILE() {
  if (!DFCLOSED) write_pending();  // raises with the file still open and nothing lost
  return INTERNALCLOSEFILE();
}

int64_t ZKO_DiskFile::ZKFILESIZE() {
  require_open();
  write_pending();
  int64_t size = Morvane6System::ZKSYSFILESIZE(DFFILEHNDL);
  if (size < 0) throw EMorvaneError(ZKERRGETFILESIZE, DFFILENAME);
  return size;
}

void ZKO_DiskFile::ZKFLUSH() {
  if (DFCLOSED) return;
  write_pending();
  if (!Morvane6System::ZKSYSFLUSHFILEBUFFERS(DFFILEHNDL))
    throw EMorvaneError(ZKERRFLUSHFAILED, DFFILENAME);
  DFHASWRITTEN = false;
}

bool ZKO_DiskFile::ZKFORCEUNLOCK() {
  if (DFLOCKREC >= 1) {
    DFLOCKREC = 1;
    ZKUNLOCK();
  }
  return true;
}

bool ZKO_DiskFile::ZKLOCKFILE() {
  if (!DFFILESHRD) return true;
  return ZKLOCKRECORD(0, kFullRegion);
}

bool ZKO_DiskFile::ZKLOCKRECORD(uint32_t FILEPOSITION, uint32_t FILELENGTH) {
  return lock_region(FILEPOSITION, FILELENGTH, false);
}

bool ZKO_DiskFile::lock_record_to_read(uint32_t FILEPOSITION, uint32_t FILELENGTH) {
  return lock_region(FILEPOSITION, FILELENGTH, true);
}

bool ZKO_DiskFile::lock_region(uint32_t FILEPOSITION, uint32_t FILELENGTH, bool TO_READ) {
  if (try_region(FILEPOSITION, FILELENGTH, TO_READ)) return true;
  raise_unless_held_elsewhere(lock_refusal_);
  return false;
}

void ZKO_DiskFile::raise_unless_held_elsewhere(int ERR) const {
  if (Morvane6System::lock_refused_by_holder(ERR)) return;
  throw EMorvaneLockRefused(ZKERRLOCKREFUSED, DFFILENAME, Morvane6System::error_text(ERR));
}

bool ZKO_DiskFile::try_region(uint32_t FILEPOSITION, uint32_t FILELENGTH, bool TO_READ) {
  if (!DFFILESHRD) {
    ++DFLOCKREC;
    DFLOCKPOS = FILEPOSITION;
    DFLOCKLTH = FILELENGTH;
    return true;
  }
  require_open();
  // 1. A region is held: the same one nests, another one is an error.
  if (DFLOCKREC > 0) {
    if (DFLOCKPOS == FILEPOSITION && DFLOCKLTH == FILELENGTH) {
      ++DFLOCKREC;
      return true;
    }
    throw EMorvaneError(ZKERRLOCKACTIVE, DFFILENAME);
  }
  // 2. Store the region and try it once; waiting is the caller's business.
  DFLOCKPOS = FILEPOSITION;
  DFLOCKLTH = FILELENGTH;
  const bool locked = TO_READ
                          ? Morvane6System::lock_file_to_read(DFFILEHNDL, FILEPOSITION, FILELENGTH)
                          : Morvane6System::ZKSYSLOCKFILE(DFFILEHNDL, FILEPOSITION, FILELENGTH);
  if (!locked) {
    lock_refusal_ = errno;
    return false;
  }
  DFLOCKREC = 1;
  return true;
}

bool ZKO_DiskFile::lock_region_with(uint32_t FILEPOSITION, uint32_t FILELENGTH, int64_t ALSO_AT,
                                    int64_t ALSO_LEN) {
  const bool afresh = DFLOCKREC == 0;
  if (!try_region(FILEPOSITION, FILELENGTH, false)) return false;
  if (!afresh || !DFFILESHRD) return true;
  if (Morvane6System::ZKSYSLOCKFILE(DFFILEHNDL, ALSO_AT, ALSO_LEN)) {
    also_at_ = ALSO_AT;
    also_len_ = ALSO_LEN;
    return true;
  }
  // Refused as the region would have been: the region goes again, without raising (a
  // failed release is left to the close, which drops the descriptor's locks anyway).
  lock_refusal_ = errno;
  Morvane6System::ZKSYSUNLOCKFILE(DFFILEHNDL, DFLOCKPOS, DFLOCKLTH);
  DFLOCKREC = 0;
  return false;
}

bool ZKO_DiskFile::FILEFULLYLOCKED() const {
  return !DFFILESHRD || (DFLOCKREC > 0 && DFLOCKPOS == 0 && DFLOCKLTH == kFullRegion);
}

int64_t ZKO_DiskFile::read_through(int64_t blk, void* dat, uint32_t len) {
  // 1.-2. One call, then up to DFDISKRETRIES more after a pause.
  int64_t r = Morvane6System::ZKSYSREADFILE(DFFILEHNDL, blk, dat, len);
  for (int tries = 0; r < 0 && tries < DFDISKRETRIES; ++tries) {
    Morvane6System::ZKSYSSLEEP(DFACCESSMSECDELAY);
    r = Morvane6System::ZKSYSREADFILE(DFFILEHNDL, blk, dat, len);
  }
  // 3. Still failing.
  if (r < 0) read_failed(r, blk);
  return r;
}

void ZKO_DiskFile::read_failed(int64_t r, int64_t blk) const {
  if (r == -2)
    throw EMorvaneError("Error %d in FileSeek of file %s at block %d", errno, DFFILENAME, blk);
  throw EMorvaneError("Error %d in Read of file %s at block %d", errno, DFFILENAME, blk);
}

int64_t ZKO_DiskFile::read_with_head(int64_t BLK, void* HEAD, uint32_t HEAD_LEN, void* DAT,
                                     uint32_t LEN) {
  const int64_t total = static_cast<int64_t>(HEAD_LEN) + LEN;
  const bool cached = cache_len_ > 0 && pending_.empty() && BLK >= cache_pos_ &&
                      BLK + total <= cache_pos_ + cache_len_;
  if (cached || (cache_enabled_ && !DFFILESHRD && total <= kCacheItemLimit)) {
    int64_t got = ZKREAD(BLK, HEAD, HEAD_LEN);
    if (got < HEAD_LEN) return got;
    return got + ZKREAD(BLK + HEAD_LEN, DAT, LEN);
  }
  require_open();
  write_pending();
  const struct iovec parts[2] = {{HEAD, HEAD_LEN}, {DAT, LEN}};
  int64_t r = Morvane6System::read_file_parts(DFFILEHNDL, BLK, parts, 2);
  for (int tries = 0; r < 0 && tries < DFDISKRETRIES; ++tries) {
    Morvane6System::ZKSYSSLEEP(DFACCESSMSECDELAY);
    r = Morvane6System::read_file_parts(DFFILEHNDL, BLK, parts, 2);
  }
  if (r < 0) read_failed(r, BLK);
  DFFILEPOSN = BLK + total;
  return r;
}

int64_t ZKO_DiskFile::ZKREAD(int64_t BLK, void* DAT, uint32_t LEN) {
  // The common case of a sequential scan: the bytes are in the read-ahead block.
  if (cache_len_ > 0 && pending_.empty() && BLK >= cache_pos_ &&
      BLK + LEN <= cache_pos_ + cache_len_) {
    std::memcpy(DAT, cache_.get() + (BLK - cache_pos_), LEN);
    DFFILEPOSN = BLK + LEN;
    cache_next_ = DFFILEPOSN;
    return LEN;
  }
  require_open();
  write_pending();
  int64_t got = 0;
  if (cache_enabled_ && !DFFILESHRD && LEN <= kCacheItemLimit && BLK >= 0) {
    const bool in_block =
        cache_len_ > 0 && BLK >= cache_pos_ && BLK + LEN <= cache_pos_ + cache_len_;
    // Bytes held are read from their block; a seek's read (one that does not run on
    // from the last) reads and holds the block around it.
    if (!in_block && read_held(BLK, DAT, LEN, !reads_on(BLK, LEN))) {
      cache_next_ = DFFILEPOSN = BLK + LEN;
      return LEN;
    }
    if (!in_block) fill_cache(BLK, LEN);
    int64_t avail = cache_pos_ + cache_len_ - BLK;
    got = std::clamp<int64_t>(avail, 0, LEN);
    if (got > 0) std::memcpy(DAT, cache_.get() + (BLK - cache_pos_), static_cast<size_t>(got));
    cache_next_ = BLK + LEN;
  } else {
    got = read_through(BLK, DAT, LEN);
  }
  DFFILEPOSN = BLK + LEN;
  return got;
}

bool ZKO_DiskFile::reads_on(int64_t blk, uint32_t len) const {
  return blk == cache_next_ ||
         (cache_len_ > 0 && blk <= cache_pos_ + cache_len_ && blk + len >= cache_pos_);
}

void ZKO_DiskFile::fill_cache(int64_t blk, uint32_t len) {
  if (!cache_) cache_ = std::make_unique<uint8_t[]>(kCacheBlock);
  // Reads that run on from the last one (or from the block) are a scan: the block read
  // ahead doubles with each refill up to its full size. A read that ends where the block
  // begins is a scan backwards, read ahead so too, towards the start of the file. Any
  // other read is a seek: only the aligned span around the bytes asked for is read, and
  // the next scan starts small again.
  const int64_t end = blk + len;
  const bool follows =
      blk == cache_next_ || (cache_len_ > 0 && blk >= cache_pos_ && blk <= cache_pos_ + cache_len_);
  const bool backwards = !follows && cache_len_ > 0 && blk < cache_pos_ && end >= cache_pos_;
  int64_t from = blk;
  int64_t size = 0;
  if (follows || backwards) {
    cache_window_ = std::min(kCacheBlock, std::max(cache_window_ * 2, 2 * kReadSpan));
    size = std::max<int64_t>(cache_window_, len);
    if (backwards) {
      from = std::max<int64_t>(0, end - size);
      size = end - from;
    }
  } else {
    cache_window_ = kReadSpan;
    from = blk / kReadSpan * kReadSpan;
    size = (end + kReadSpan - 1) / kReadSpan * kReadSpan - from;
  }
  cache_len_ = 0;
  cache_pos_ = from;
  cache_len_ = read_through(from, cache_.get(), static_cast<uint32_t>(size));
}

bool ZKO_DiskFile::read_held(int64_t blk, void* dat, uint32_t len, bool may_hold) {
  using Morvane6BlockCache::BLOCKBYTES;
  const int64_t start = blk / BLOCKBYTES * BLOCKBYTES;
  // A read that runs into the next block is read alone, and so is one past the end of
  // the block held (past the file's end when it was read).
  if (blk + len > start + BLOCKBYTES) return false;
  const Morvane6BlockCache::lookup found = blocks_.read(blk, dat, len);
  if (found != Morvane6BlockCache::lookup::absent)
    return found == Morvane6BlockCache::lookup::copied;
  if (!may_hold || !blocks_.may_keep(blk)) return false;
  auto bytes = Morvane6BlockCache::new_block();
  const int64_t got = read_through(start, bytes.get(), static_cast<uint32_t>(BLOCKBYTES));
  // A block that ends short of the bytes asked for is not kept: they are past the end.
  if (got < blk - start + len) return false;
  std::memcpy(dat, bytes.get() + (blk - start), len);
  blocks_.keep(start, std::move(bytes), got);
  return true;
}

void ZKO_DiskFile::drop_held() noexcept { blocks_.drop(); }

void ZKO_DiskFile::write_through(int64_t blk, const void* dat, uint32_t len) {
  int64_t r = Morvane6System::ZKSYSWRITEFILE(DFFILEHNDL, blk, dat, len);
  for (int tries = 0; r < 0 && tries < DFDISKRETRIES; ++tries) {
    Morvane6System::ZKSYSSLEEP(DFACCESSMSECDELAY);
    r = Morvane6System::ZKSYSWRITEFILE(DFFILEHNDL, blk, dat, len);
  }
  if (r == -2)
    throw EMorvaneError("Error %d in FileSeek of file %s at block %d", errno, DFFILENAME, blk);
  if (r < 0) {
    cache_len_ = 0;  // part of the range may have been written
    blocks_.forget(blk, len);
    throw EMorvaneError("Error %d in Write of file %s at block %d", errno, DFFILENAME, blk);
  }
}

void ZKO_DiskFile::update_cache(int64_t blk, const void* dat, uint32_t len) {
  if (cache_len_ <= 0) return;
  int64_t lo = std::max(blk, cache_pos_);
  int64_t hi = std::min(blk + static_cast<int64_t>(len), cache_pos_ + cache_len_);
  if (lo < hi)
    std::memcpy(cache_.get() + (lo - cache_pos_), static_cast<const uint8_t*>(dat) + (lo - blk),
                static_cast<size_t>(hi - lo));
  // A write that extends the file just past the cached end is appended to the cache
  // when it fits, so an append followed by a read of it stays a cache hit.
  int64_t end = cache_pos_ + cache_len_;
  if (blk <= end && blk + len > end && blk + len <= cache_pos_ + kCacheBlock) {
    std::memcpy(cache_.get() + (end - cache_pos_), static_cast<const uint8_t*>(dat) + (end - blk),
                static_cast<size_t>(blk + len - end));
    cache_len_ = blk + len - cache_pos_;
  }
}

void ZKO_DiskFile::ZKWRITE(int64_t BLK, const void* DAT, uint32_t LEN) {
  require_open();
  DFHASWRITTEN = false;
  if (write_behind_ && !DFFILESHRD && BLK >= 0 && LEN <= kPendingLimit) {
    int64_t pend_end = pending_pos_ + static_cast<int64_t>(pending_.size());
    bool joins = !pending_.empty() && BLK >= pending_pos_ && BLK <= pend_end &&
                 BLK + LEN - pending_pos_ <= static_cast<int64_t>(kPendingLimit);
    if (!joins) {
      write_pending();
      pending_pos_ = BLK;
    }
    // A full buffer goes out with the next write that does not join it, so a failed
    // write is always the call's own: its bytes were not taken, the earlier ones stay.
    size_t at = static_cast<size_t>(BLK - pending_pos_);
    if (at + LEN > pending_.size()) pending_.resize(at + LEN);
    std::memcpy(pending_.data() + at, DAT, LEN);
  } else {
    write_pending();
    write_through(BLK, DAT, LEN);
  }
  update_cache(BLK, DAT, LEN);
  blocks_.write(BLK, DAT, LEN);
  DFFILEPOSN = BLK + LEN;
  DFHASWRITTEN = true;
}

bool ZKO_DiskFile::ZKRENAME(std::string_view NEWNAME) {
  // The open file is renamed where it stands: its descriptor, and with it the share
  // flock and every lock region, stays with the open file description. Closing and
  // reopening would drop the locks while this object still counts them.
  if (!DFCLOSED) write_pending();
  std::string target = Morvane6DiskHandler::ZKGETEXPANDEDFILE(NEWNAME);
  if (!Morvane6System::rename_no_replace(DFFILENAME, target))
    throw EMorvaneError(ZKERRRENAMEFAILED, DFFILENAME);
  DFFILENAME = target;
  DFFILEEXST = true;
  return true;
}

void ZKO_DiskFile::ZKRESET() {
  if (!DFFILEEXST) throw EMorvaneError(ZKERRNOSUCHFILE, DFFILENAME);
  if (!DFCLOSED) return;  // one descriptor per object: never a second one
  int fd = open_with_share(DFFILENAME, DFREADWRITE, DFFILESHRD);
  if (fd < 0) throw EMorvaneError(ZKERRRESETFAILED, DFFILENAME);
  DFFILEHNDL = fd;
  DFFILEPOSN = 0;
  list_add(this);
  DFCLOSED = false;
  cache_len_ = 0;
  drop_held();
}

void ZKO_DiskFile::ZKREWRITE() {
  INTERNALCLOSEFILE();
  auto& sys = Morvane6System::sys_calls();
  int fd = sys.open(DFFILENAME.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw EMorvaneError(ZKERRREWRITEFAILED, DFFILENAME);
  // Truncate only once no one else holds the file exclusively.
  if (sys.flock(fd, LOCK_SH | LOCK_NB) != 0 || sys.ftruncate(fd, 0) != 0) {
    sys.close(fd);
    throw EMorvaneError(ZKERRREWRITEFAILED, DFFILENAME);
  }
  sys.close(fd);
  DFFILEEXST = true;
  DFFILESHRD = true;
  ZKRESET();
}

void ZKO_DiskFile::create_new() {
  if (!create_new_unless_taken()) throw EMorvaneError(ZKERRREWRITEFAILED, DFFILENAME);
}

bool ZKO_DiskFile::create_new_unless_taken() {
  INTERNALCLOSEFILE();
  auto& sys = Morvane6System::sys_calls();
  int fd = sys.open(DFFILENAME.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) return false;
  if (fd < 0) throw EMorvaneError(ZKERRREWRITEFAILED, DFFILENAME);
  if (sys.flock(fd, LOCK_EX | LOCK_NB) != 0) {
    sys.close(fd);
    sys.unlink(DFFILENAME.c_str());
    throw EMorvaneError(ZKERRREWRITEFAILED, DFFILENAME);
  }
  DFFILEHNDL = fd;
  DFFILEEXST = true;
  DFFILESHRD = false;
  DFREADWRITE = true;
  DFFILEPOSN = 0;
  list_add(this);
  DFCLOSED = false;
  cache_len_ = 0;
  drop_held();
  return true;
}

void ZKO_DiskFile::ZKSTATUSUPDATE(int32_t, int32_t, int32_t) {}

bool ZKO_DiskFile::take_sole_use() {
  if (!DFFILESHRD || sole_use_) return true;
  require_open();
  // Every program that has the file open shared holds the share byte to read; this
  // object's read lock becomes a write lock only where no one else holds it. A refused
  // change leaves the read lock as it was (unlike an flock conversion, which lets the
  // shared flock go first), so this object's share is never given up while it asks.
  if (!Morvane6DiskHandler::change_share_byte(DFFILEHNDL, true)) return false;
  sole_use_ = true;
  return true;
}

bool ZKO_DiskFile::end_sole_use() noexcept {
  if (!sole_use_) return true;
  // A write lock turned back into a read lock: no one else can hold the byte meanwhile,
  // so only the system can refuse it. Refused, the write lock stays, more than the share,
  // and the object still counts it as sole use (the next call or the close lets it go).
  if (DFFILEHNDL >= 0 && !Morvane6DiskHandler::change_share_byte(DFFILEHNDL, false)) return false;
  sole_use_ = false;
  return true;
}

void ZKO_DiskFile::prepare_successor(ZKO_DiskFile& fresh) {
  require_open();
  fresh.require_open();
  fresh.write_pending();
  if (!DFFILESHRD) return;
  // The new file is still known to no one: neither can be refused.
  if (Morvane6System::sys_calls().flock(fresh.DFFILEHNDL, LOCK_SH | LOCK_NB) != 0 ||
      !Morvane6DiskHandler::change_share_byte(fresh.DFFILEHNDL, false))
    throw EMorvaneError(ZKERRRESETFAILED, fresh.DFFILENAME);
  if (DFLOCKREC > 0 && !Morvane6System::ZKSYSLOCKFILE(fresh.DFFILEHNDL, DFLOCKPOS, DFLOCKLTH))
    throw EMorvaneError(ZKERRLOCKFAILED, fresh.DFFILENAME);
  if (DFLOCKREC > 0 && also_len_ > 0 &&
      !Morvane6System::ZKSYSLOCKFILE(fresh.DFFILEHNDL, also_at_, also_len_))
    throw EMorvaneError(ZKERRLOCKFAILED, fresh.DFFILENAME);
}

void ZKO_DiskFile::take_descriptor(ZKO_DiskFile& fresh) {
  // Bytes still gathered for the old file would only reach the file that was replaced.
  pending_.clear();
  cache_len_ = 0;
  drop_held();
  Morvane6System::sys_calls().close(DFFILEHNDL);
  DFFILEHNDL = fresh.DFFILEHNDL;
  DFFILEPOSN = 0;
  DFFILEEXST = true;
  DFHASWRITTEN = true;
  sole_use_ = false;
  list_remove(&fresh);
  fresh.DFFILEHNDL = -1;
  fresh.DFCLOSED = true;
  fresh.DFFILEEXST = false;
  fresh.DFLOCKREC = 0;
  fresh.cache_len_ = 0;
  fresh.drop_held();
  fresh.DFFILEPOSN = 0;
}

void ZKO_DiskFile::replace_with(ZKO_DiskFile& FRESH) {
  prepare_successor(FRESH);
  if (Morvane6System::sys_calls().rename(FRESH.DFFILENAME.c_str(), DFFILENAME.c_str(), 0) != 0)
    throw EMorvaneError(ZKERRRENAMEFAILED, FRESH.DFFILENAME);
  take_descriptor(FRESH);
}

void ZKO_DiskFile::continue_on(ZKO_DiskFile& FRESH) {
  prepare_successor(FRESH);
  take_descriptor(FRESH);
}

void ZKO_DiskFile::ZKTRUNCATE(uint32_t LOC) {
  if (!DFREADWRITE || !FILEFULLYLOCKED())
    throw EMorvaneError(ZKERRNOFULLACCESS, "Truncate", DFFILENAME);
  require_open();
  write_pending();
  cache_len_ = 0;
  drop_held();
  if (Morvane6System::ZKSYSTRUNCATE(DFFILEHNDL, LOC) != 0)
    throw EMorvaneError(ZKERRTRUNCATEFAILED, DFFILENAME);
}

bool ZKO_DiskFile::ZKUNLOCK() {
  if (DFLOCKREC > 0) {
    if (DFFILESHRD && DFLOCKREC == 1 && !DFCLOSED) {
      if (!Morvane6System::ZKSYSUNLOCKFILE(DFFILEHNDL, DFLOCKPOS, DFLOCKLTH))
        throw EMorvaneError(ZKERRUNLOCKFAILED, DFFILENAME);
      // A failure keeps the count, so the next unlock tries both again.
      if (also_len_ > 0 && !Morvane6System::ZKSYSUNLOCKFILE(DFFILEHNDL, also_at_, also_len_))
        throw EMorvaneError(ZKERRUNLOCKFAILED, DFFILENAME);
    }
    if (DFLOCKREC == 1) also_len_ = 0;
    --DFLOCKREC;
  }
  return true;
}

namespace Morvane6DiskHandler {

namespace {

int lock_share_byte(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShareLockByte;
  fl.l_len = 1;
  return Morvane6System::sys_calls().fcntl_lock(fd, F_OFD_SETLK, &fl);
}

bool held_elsewhere(int error) { return error == EAGAIN || error == EACCES; }

}  // namespace

bool take_share_byte(int FD) {
  if (lock_share_byte(FD, F_RDLCK) == 0) return true;
  return !held_elsewhere(errno);
}

bool change_share_byte(int FD, bool TO_WRITE) {
  return lock_share_byte(FD, TO_WRITE ? F_WRLCK : F_RDLCK) == 0;
}

share_hold::share_hold(const std::string& TARGET) {
  auto& sys = Morvane6System::sys_calls();
  fd_ = sys.open(TARGET.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Every open of this engine holds an flock, shared or exclusive: a new descriptor's
  // exclusive one (no conversion, nothing to lose) is granted only where none is held,
  // and keeps every open out until it goes.
  if (sys.flock(fd_, LOCK_EX | LOCK_NB) == 0 && still_named(fd_, TARGET)) {
    held_ = true;
    return;
  }
  sys.close(fd_);
  fd_ = -1;
}

share_hold::~share_hold() {
  if (fd_ >= 0) Morvane6System::sys_calls().close(fd_);
}

void initialize() {
  if (g_filelist) return;
  g_filelist = std::make_unique<ZKobjFileColl>();
  FILELIST = g_filelist.get();
}

void finalize() {
  if (!g_filelist) return;
  ZK_CLOSEALLFILES();
  FILELIST = nullptr;
  g_filelist.reset();
}

std::string ZKGETEXPANDEDFILE(std::string_view FILENAME) {
  std::string name(FILENAME);
  if (name.find("\\\\") != std::string::npos) return name;
  if (name.size() > 1 && name.find(':', 1) != std::string::npos) return name;
  std::string full;
  if (!name.empty() && name[0] == '/') {
    full = name;
  } else {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return name;
    full = std::string(buf) + "/" + name;
  }
  // Resolve "." and ".." and doubled separators textually (links are not followed).
  std::vector<std::string> parts;
  size_t k = 0;
  while (k <= full.size()) {
    size_t e = full.find('/', k);
    if (e == std::string::npos) e = full.size();
    std::string part = full.substr(k, e - k);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    k = e + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  if (out.empty()) out = "/";
  if (!name.empty() && name.back() == '/' && out != "/") out += '/';
  return out;
}

namespace {

constexpr std::string_view kScratchSuffix = ".tmp";

// The process id in NAME when it is a scratch name of create_beside for a file named
// BASE (".<base>.<pid>-<n>.tmp"), else 0.
pid_t scratch_owner(std::string_view name, std::string_view base) {
  const size_t lead = 1 + base.size() + 1;
  if (name.size() <= lead + kScratchSuffix.size() || name[0] != '.' ||
      name.substr(1, base.size()) != base || name[lead - 1] != '.' ||
      name.substr(name.size() - kScratchSuffix.size()) != kScratchSuffix)
    return 0;
  const std::string_view middle = name.substr(lead, name.size() - lead - kScratchSuffix.size());
  const size_t dash = middle.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == middle.size()) return 0;
  int64_t pid = 0;
  for (size_t k = 0; k < middle.size(); ++k) {
    const char c = middle[k];
    if (k == dash) continue;
    if (c < '0' || c > '9') return 0;
    if (k < dash) {
      pid = pid * 10 + (c - '0');
      if (pid > INT_MAX) return 0;
    }
  }
  return static_cast<pid_t>(pid);
}

// Whether the process PID may still run: only a definite "no such process" says no.
bool process_may_run(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Removes the scratch file at PATH unless someone holds it: it is opened without
// following a link, must be a plain file, and is removed under an exclusive flock, which
// a builder that holds its scratch file open (as every build does) keeps us from taking.
void remove_unheld(const std::string& path) {
  auto& sys = Morvane6System::sys_calls();
  const int fd = sys.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return;
  struct stat held {};
  // Still the file that was opened (not replaced meanwhile) when it is removed.
  if (sys.fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && sys.flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      names_file(fd, path) == 1)
    sys.unlink(path.c_str());
  sys.close(fd);
}

}  // namespace

void remove_dead_scratch(const std::string& TARGET) {
  const std::string dir = Morvane6Tools::extract_file_path(TARGET);
  const std::string base = Morvane6Tools::extract_file_name(TARGET);
  if (base.empty()) return;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return;
  std::vector<std::string> dead;
  while (const dirent* e = ::readdir(d)) {
    const pid_t owner = scratch_owner(e->d_name, base);
    // A link, a directory or anything else at such a name was not made by a build.
    if (owner > 0 && (e->d_type == DT_REG || e->d_type == DT_UNKNOWN) && !process_may_run(owner))
      dead.push_back(dir + e->d_name);
  }
  ::closedir(d);
  for (const std::string& path : dead) remove_unheld(path);
}

std::string find_file_any_case(const std::string& NAME) {
  if (Morvane6System::file_exists(NAME)) return NAME;
  const size_t slash = NAME.rfind('/');
  const std::string folder_part = slash == std::string::npos ? "" : NAME.substr(0, slash + 1);
  const std::string leaf = NAME.substr(folder_part.size());
  if (leaf.empty()) return NAME;
  std::vector<std::string> names;
  if (Morvane6System::sys_calls().list_names(folder_part.empty() ? "." : folder_part.c_str(),
                                             names) != 0)
    return NAME;
  std::vector<std::string> found;
  for (const std::string& n : names)
    if (Text::SameText(n, leaf)) found.push_back(n);
  if (found.empty()) return NAME;
  if (found.size() == 1) return folder_part + found.front();
  std::sort(found.begin(), found.end());
  std::string listed;
  for (size_t k = 0; k < found.size(); ++k)
    listed += (k == 0 ? "" : k + 1 == found.size() ? " and " : ", ") + found[k];
  throw EMorvaneError(Morvane6Constants::ZKERRFILENAMECASE, ZKGETEXPANDEDFILE(NAME), listed);
}

std::unique_ptr<ZKO_DiskFile> create_beside(const std::string& TARGET) {
  static uint32_t serial = 0;
  const std::string dir = Morvane6Tools::extract_file_path(TARGET);
  const std::string base = Morvane6Tools::extract_file_name(TARGET);
  remove_dead_scratch(TARGET);
  for (;;) {
    const std::string temp = dir + "." + base + "." + std::to_string(::getpid()) + "-" +
                             std::to_string(++serial) + ".tmp";
    auto file = std::make_unique<ZKO_DiskFile>(temp, true, false);
    bool made = false;
    try {
      made = file->create_new_unless_taken();
    } catch (const EMorvaneError&) {
      throw EMorvaneError(ZKERRREWRITEFAILED, TARGET);
    }
    if (made) return file;
  }
}

void ZK_CLOSEALLFILES() {
  if (!FILELIST) return;
  // Closing takes a file out of the list, so walk a copy.
  std::vector<ZKO_DiskFile*> files(FILELIST->begin(), FILELIST->end());
  for (ZKO_DiskFile* f : files) f->INTERNALCLOSEFILE();
  FILELIST->Clear();
}

std::string ZK_LISTOPENFILES() {
  std::string out = "#";
  bool first = true;
  if (FILELIST) {
    for (ZKO_DiskFile* f : *FILELIST) {
      if (!first) out += "; ";
      out += f->FILENAME();
      first = false;
    }
  }
  return out + "#";
}

}  // namespace Morvane6DiskHandler
