// ZKO_DiskFile: the one file class of the table engine. Tables, memo files and index
// files all go through it: open (shared or exclusive), create, positioned reads and
// writes with retries, one byte-range lock region per object with a nesting count,
// flush, rename and truncate. Every open file object stands in FILELIST, so that all
// files can be closed and their locks released when the program ends.
//
// Share modes: a shared open takes a shared flock and an exclusive open an exclusive
// one, both without waiting, so an exclusive open fails while anyone else has the file
// open through this engine, and a shared open fails while someone holds it
// exclusively or rebuilds it (the share byte, kShareLockByte). An open checks, once it
// holds its share, that the name still names the file it opened, and opens the name
// again when a rebuild moved a new file there meanwhile. Lock regions are
// open-file-description locks (Morvane6System), taken only for shared files; a file
// that is not shared only counts its locks.
//
// A closed object holds no descriptor (FILEHANDLE -1); reading, writing, locking or
// sizing a closed file raises "Access denied to file %s". Used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classlib/Object.h"
#include "tableengine/Morvane6BlockCache.h"
#include "tableengine/Morvane6Globals.h"
#include "tableengine/Morvane6LockBytes.h"
#include "tableengine/Morvane6Tools.h"

class ZKO_DiskFile : public TObject {
 public:
  // Makes the object for FNAME (expanded to a full path); the file is not opened.
  ZKO_DiskFile(std::string_view FNAME, bool READWRITE, bool SHARED);
  ~ZKO_DiskFile() override;
  ZKO_DiskFile(const ZKO_DiskFile&) = delete;
  ZKO_DiskFile& operator=(const ZKO_DiskFile&) = delete;

  int32_t FILEHANDLE() const { return DFFILEHNDL; }
  bool FILEFOUND() const { return DFFILEEXST; }
  bool FILEEXIST() const { return DFFILEEXST; }
  const std::string& FILENAME() const { return DFFILENAME; }
  bool FILESHARED() const { return DFFILESHRD; }
  bool FILEREADWRITE() const { return DFREADWRITE; }
  int32_t LOCKCOUNT() const { return DFLOCKREC; }
  int64_t LOCKPOSITION() const { return DFLOCKPOS; }
  int64_t LOCKLENGTH() const { return DFLOCKLTH; }
  bool HASWRITTEN() const { return DFHASWRITTEN; }
  bool CLOSED() const { return DFCLOSED; }
  int64_t FILEPOSITION() const { return DFFILEPOSN; }
  uint16_t ZKWRDACCESSMILISECONDS() const { return DFACCESSMILISECONDS; }
  void SETZKWRDACCESSMILISECONDS(uint16_t v) { DFACCESSMILISECONDS = v; }
  uint16_t ZKWRDACCESSMSECDELAY() const { return DFACCESSMSECDELAY; }
  void SETZKWRDACCESSMSECDELAY(uint16_t v) { DFACCESSMSECDELAY = v; }
  uint16_t ZKWRDDISKRETRIES() const { return DFDISKRETRIES; }
  void SETZKWRDDISKRETRIES(uint16_t v) { DFDISKRETRIES = v; }

  // Writes the gathered bytes of write-behind, drops a held lock region and closes;
  // true. When the gathered bytes cannot be written it raises the write error and
  // leaves the file open with the bytes still pending, so nothing is lost.
  virtual bool ZKCLOSEFILE();
  // Raises "Error getting FileSize for file %s".
  virtual int64_t ZKFILESIZE();
  // fsync; raises "Error on Flush for file %s".
  virtual void ZKFLUSH();
  virtual bool ZKFORCEUNLOCK();
  virtual bool ZKLOCKFILE();
  // False when another holder refuses the range; raises "Another lock active on file
  // %s" for a second, different region, and "The file system refuses the lock on file
  // %s: %s" (EMorvaneLockRefused, nothing held) when the file system refuses it for a
  // cause of its own (raise_unless_held_elsewhere).
  virtual bool ZKLOCKRECORD(uint32_t FILEPOSITION, uint32_t FILELENGTH);
  // ZKLOCKRECORD with a read lock, which a descriptor open read-only can hold: other
  // holders of read locks on the range share it, write locks wait. A region held nests
  // as ZKLOCKRECORD's does, whichever kind it is.
  bool lock_record_to_read(uint32_t FILEPOSITION, uint32_t FILELENGTH);
  // The errno of the last lock of a region this object was refused (0: none yet).
  int last_lock_refusal() const { return lock_refusal_; }
  // For ERR, the errno of a refused lock on this file: returns when another holder
  // refused it (Morvane6System::lock_refused_by_holder), which a later try may find
  // gone; else raises "The file system refuses the lock on %s: %s" (EMorvaneLockRefused,
  // with the file's name and the cause), since no wait would change the answer.
  void raise_unless_held_elsewhere(int ERR) const;
  // The count read: fewer at the end of the file, 0 past it. Failures raise after the
  // retries.
  virtual int64_t ZKREAD(int64_t BLK, void* DAT, uint32_t LEN);
  // Reads from BLK on HEAD_LEN bytes into HEAD and the LEN bytes after them into DAT, in
  // one positioned read (from the read-ahead cache where ZKREAD would take them from
  // there), so a block header and the data behind it reach their own buffers without a
  // copy. Returns the count read over both, fewer at the end of the file; failures
  // raise after the retries as ZKREAD's do.
  int64_t read_with_head(int64_t BLK, void* HEAD, uint32_t HEAD_LEN, void* DAT, uint32_t LEN);
  // Renames the file to NEWNAME (expanded) and keeps it open: the descriptor, the share
  // mode and every lock region held stay as they are. Never replaces a file: an
  // existing NEWNAME (or any other refusal) raises "Error on Rename of file %s" with
  // the old name and changes nothing. A closed object renames its file by name.
  virtual bool ZKRENAME(std::string_view NEWNAME);
  // Opens the file; raises "File %s could not be found" or "Access denied to file %s".
  virtual void ZKRESET();
  // Creates the file empty and reopens it for shared use; raises "Could not create
  // file %s".
  virtual void ZKREWRITE();
  // Creates the file, which must not exist yet (O_EXCL: a link at the name is not
  // followed), and opens it read-write for exclusive use; raises "Could not create
  // file %s". Builders stage new files so.
  void create_new();
  // As create_new, but false, with nothing created, when the name is taken (EEXIST):
  // for callers that then draw another name.
  bool create_new_unless_taken();
  virtual void ZKSTATUSUPDATE(int32_t STAT1, int32_t STAT2, int32_t STAT3);
  // Needs read-write and a full lock; raises "%s requires full access to file %s".
  virtual void ZKTRUNCATE(uint32_t LOC);
  virtual bool ZKUNLOCK();
  // Writes all LEN bytes or raises after the retries.
  virtual void ZKWRITE(int64_t BLK, const void* DAT, uint32_t LEN);

  // Rebuilds into a new file beside this one (Morvane6DiskHandler::create_beside) that
  // then takes this file's place. A file others go on using under its old descriptor
  // would not see the replacement: take_sole_use is true when no other open file object
  // (of this process or another) has the file open. Always for a file not shared; a shared
  // one takes its share byte (Morvane6DiskHandler::kShareLockByte) to write and keeps it
  // so until end_sole_use, replace_with or continue_on, which keeps every other program
  // from opening it meanwhile. False when another holder has the file open: this
  // object's share is kept throughout, refused or not.
  bool take_sole_use();
  // The share byte back to read. False, still counted as sole use (the write lock held),
  // when the system refuses that; the next call or the close lets it go.
  bool end_sole_use() noexcept;
  bool sole_use() const { return sole_use_; }
  // Moves FRESH's file over this object's name (a rename that replaces the file there)
  // and continues on FRESH's descriptor: this object keeps its name, share mode (a shared
  // object's flock on the new file is made shared before the rename), settings and the
  // lock region it holds (taken on the new descriptor before the rename, so no one can
  // lock the new file first). The old descriptor is closed; FRESH ends closed, naming
  // nothing. A refused rename raises "Error on Rename of file %s" with FRESH's name and
  // changes nothing.
  void replace_with(ZKO_DiskFile& FRESH);
  // As replace_with, for a caller that has already moved FRESH's file to this object's
  // name itself (a swap of several files): no rename.
  void continue_on(ZKO_DiskFile& FRESH);

  void ZKSTATUSLINK(int32_t STAT1, int32_t STAT2, int32_t STAT3) {
    ZKSTATUSUPDATE(STAT1, STAT2, STAT3);
  }
  bool FILEFULLYLOCKED() const;
  void INCLOCKCOUNT() { ++DFLOCKREC; }
  void DECLOCKCOUNT() { ZKUNLOCK(); }
  // Closes without raising: bytes of write-behind that cannot be written are reported
  // on standard error and dropped. For destructors and the close of every file; all
  // other callers use ZKCLOSEFILE.
  bool INTERNALCLOSEFILE();

  // A read-ahead cache for files that are not shared: sequential reads of small items
  // (records, pages) are served from one block read, which grows up to 256 KiB while
  // the reads run on in file order; a read elsewhere reads only the kReadSpan-aligned
  // span around its bytes. Writes through this object keep it current; it is dropped
  // on truncate and close. Off by default.
  void set_read_cache(bool enabled);
  // A file that is not shared and keeps the read-ahead cache also holds the blocks of
  // Morvane6BlockCache::BLOCKBYTES around the reads that do not follow the last one (a
  // record a seek lands on), each read whole, in the program's block cache, whose one
  // budget every open file shares (Morvane6BlockCache); where the cache takes no block
  // such a read reads its span alone. Random reads over a table that fits then read it
  // once and make no system call after that. Every write through this object goes into
  // the blocks it touches (gathered bytes too, so a block always shows what this object
  // wrote); a write that fails lets those blocks go, and so do truncate, close, a new
  // descriptor and switching the cache off. What this file's blocks cost now:
  int64_t held_block_bytes() const { return blocks_.bytes(); }
  // Write-behind for files that are not shared: contiguous writes (appended records)
  // are gathered in memory, up to 256 KiB, and written in large pieces. They reach the
  // file when a write does not join them or would pass 256 KiB, and before any read,
  // size query, truncate, flush, rename or close, so what this object reads is always
  // what it wrote. A failure to write them raises from that call and leaves them
  // pending: the next such call writes them again. Off by default.
  void set_write_behind(bool enabled);
  // Writes the gathered bytes now; raises the write error of ZKWRITE.
  void write_pending();
  // Whether gathered bytes wait for the file.
  bool has_pending() const { return !pending_.empty(); }

 protected:
  void require_open() const;
  // ZKLOCKRECORD's steps, with a read lock when TO_READ: try_region, and a refusal the
  // file system gives raised (raise_unless_held_elsewhere).
  bool lock_region(uint32_t FILEPOSITION, uint32_t FILELENGTH, bool TO_READ);
  // One try at the region: false, nothing held and the cause in lock_refusal_, when it is
  // refused.
  bool try_region(uint32_t FILEPOSITION, uint32_t FILELENGTH, bool TO_READ);
  // ZKLOCKRECORD that, when it takes the region afresh on a shared file, also takes a
  // write lock on the bytes (ALSO_AT, ALSO_LEN), held with the region until its last
  // count goes (ZKUNLOCK releases them after the region; a rename or a replacement of
  // the file keeps them as it keeps the region). False, with neither held, when another
  // holder or the file system refuses either, the cause in last_lock_refusal() for the
  // caller to judge (raise_unless_held_elsewhere): a refusal never raises. For bytes of
  // this engine that lie beside a lock protocol's. Raises only as lock_region does before
  // it takes anything (a closed file, another region held).
  bool lock_region_with(uint32_t FILEPOSITION, uint32_t FILELENGTH, int64_t ALSO_AT,
                        int64_t ALSO_LEN);

  int32_t DFFILEHNDL = -1;
  bool DFFILEEXST = false;
  std::string DFFILENAME;
  int64_t DFFILEPOSN = 0;
  bool DFFILESHRD = false;
  bool DFREADWRITE = false;
  int32_t DFGOODREC = 0;
  int32_t DFLOCKREC = 0;
  int64_t DFLOCKPOS = 0;
  int64_t DFLOCKLTH = 0;
  // The bytes lock_region_with holds with the region (length 0: none).
  int64_t also_at_ = 0;
  int64_t also_len_ = 0;
  int lock_refusal_ = 0;  // errno of the last refused region (last_lock_refusal)
  bool DFHASWRITTEN = false;
  bool DFCLOSED = true;
  uint16_t DFACCESSMILISECONDS;
  uint16_t DFACCESSMSECDELAY;
  uint16_t DFDISKRETRIES;

 private:
  int64_t read_through(int64_t blk, void* dat, uint32_t len);
  // Raises the read error of a failed call: R -2 for an offset that cannot be reached.
  [[noreturn]] void read_failed(int64_t r, int64_t blk) const;
  void write_through(int64_t blk, const void* dat, uint32_t len);
  // replace_with and continue_on: the new descriptor takes this object's share flock and
  // lock region; then (after the caller's rename) the old one is closed and the new taken.
  void prepare_successor(ZKO_DiskFile& fresh);
  void take_descriptor(ZKO_DiskFile& fresh);
  void update_cache(int64_t blk, const void* dat, uint32_t len);
  // Reads the block that serves a read of LEN bytes at BLK, which it does not hold.
  void fill_cache(int64_t blk, uint32_t len);
  // Whether a read of LEN bytes at BLK runs on from the last one or from the block read
  // ahead (a scan), or ends where that block begins (a scan backwards).
  bool reads_on(int64_t blk, uint32_t len) const;
  // The held blocks (see held_block_bytes): LEN bytes at BLK copied to DAT from the
  // block that holds them, read and held first when MAY_HOLD and the cache takes it;
  // false, with nothing copied, where no block serves the read.
  bool read_held(int64_t blk, void* dat, uint32_t len, bool may_hold);
  void drop_held() noexcept;

  bool cache_enabled_ = false;
  std::unique_ptr<uint8_t[]> cache_;
  int64_t cache_pos_ = 0;
  int64_t cache_len_ = 0;     // bytes valid; 0 = empty
  int64_t cache_next_ = -1;   // the offset after the last cached read
  int64_t cache_window_ = 0;  // the size of the last block read
  bool write_behind_ = false;
  std::vector<uint8_t> pending_;
  int64_t pending_pos_ = 0;
  bool sole_use_ = false;  // a shared file's flock taken exclusively
  Morvane6BlockCache::file_blocks blocks_;
};

// The list of open files; it never frees them.
class ZKobjFileColl : public TzkCollection<ZKO_DiskFile> {
 public:
  ~ZKobjFileColl() override { Clear(); }
  void FREEITEM(ZKO_DiskFile*) override {}
  void INSERTITEM(ZKO_DiskFile* ITEM) { Add(ITEM); }
  void DELETEITEM(ZKO_DiskFile* ITEM) { Remove(ITEM); }
  int32_t INDEXOFITEM(const ZKO_DiskFile* ITEM) const { return IndexOf(ITEM); }
};

namespace Morvane6DiskHandler {

inline constexpr uint16_t ZKCSTACCESSMILISECONDS = 5000;
inline constexpr uint16_t ZKCSTACCESSMSECDELAY = 50;
inline constexpr uint16_t ZKCSTDISKRETRIES = 3;
// The region of a full-file lock, (0, kFullRegion).
inline constexpr uint32_t kFullRegion = 0x7FFFFFFF;
// The alignment of what a read-ahead cache reads for a read that does not follow the
// last one: the aligned span around the bytes asked for.
inline constexpr int64_t kReadSpan = 512;
// The byte of every file that a program of this engine holds locked to read for as long
// as it has the file open shared, and to write while it rebuilds it alone
// (ZKO_DiskFile::take_sole_use): a read lock becomes a write lock only where no one else
// holds one, and a refused change keeps the read lock, so the test never lets the share
// go. It lies at 8 GiB, beyond every byte a lock protocol or this engine's other locks
// use (Morvane6LockBytes), so it takes nothing from them. A file system that cannot place
// a lock there gives no share byte: an open goes on without one, and a rebuild of a
// shared file is refused there.
inline constexpr int64_t kShareLockByte = Morvane6LockBytes::kShareByte;

// Takes the share byte of descriptor FD to read: false when another holder keeps it
// (a rebuild has the file to itself); true when held, or when the file system cannot
// place the lock at all (nothing held then).
bool take_share_byte(int FD);
// Changes this descriptor's lock on the share byte to a write lock (TO_WRITE) or to a
// read lock, without waiting: false when refused, with the lock held before unchanged.
bool change_share_byte(int FD, bool TO_WRITE);

// An existing file about to be replaced by a rename of a new one over its name (a build
// over it): held() when no program of this engine has it open, shared or exclusive, and
// from then on, until the object goes, none can take a share on it; those that opened it
// meanwhile see, once they hold their share, that the name names the new file, and open
// that. Not held: someone has it open, or it cannot be opened.
class share_hold {
 public:
  explicit share_hold(const std::string& TARGET);
  ~share_hold();
  share_hold(const share_hold&) = delete;
  share_hold& operator=(const share_hold&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// The process's open files; nil before initialize() and after finalize(). Not owned
// by callers.
extern ZKobjFileColl* FILELIST;

// Start-up (after the date object, before the function registries) and shutdown
// (closes every listed file and releases its locks). Both idempotent.
void initialize();
void finalize();

// A full path: relative names are taken from the current directory, "." and ".."
// parts are resolved; a name holding "\\" or a ':' from its second character on is
// kept as given.
std::string ZKGETEXPANDEDFILE(std::string_view FILENAME);
void ZK_CLOSEALLFILES();
// A new empty file beside TARGET: same directory, the hidden name
// ".<name>.<pid>-<n>.tmp", made with O_EXCL (a link at the name is not followed) and open
// read-write for exclusive use, for a build that is moved into TARGET's place once whole.
// TARGET itself is not looked at (its holder may be the caller). Raises "Could not create
// file %s" with TARGET.
std::unique_ptr<ZKO_DiskFile> create_beside(const std::string& TARGET);
// Removes the scratch files that create_beside made beside TARGET for processes that no
// longer run (a build killed before its rename); create_beside and every open of an
// index file call it. A file is left where its process may still run (a process of
// this host with its id), where anyone holds it open under a flock (a live build, also
// one whose process id this host does not know), and where the name is a link or no
// plain file. Raises nothing: what cannot be removed stays.
void remove_dead_scratch(const std::string& TARGET);
// The file to open for NAME, a name the engine derived (a memo file, a production
// index) or was given (an index file, a table). Files copied from systems whose names
// have no letter case keep whatever case their writer gave them, so a name that is not
// on the disk as written is looked for in its folder ignoring ASCII case:
// - NAME itself when it exists (the folder is not read then);
// - else the one file of its folder whose name equals NAME's last part but for the case
//   of ASCII letters, with NAME's folder part as given;
// - else NAME, so that the open reports "File %s could not be found" as before.
// Several such files: raises "File %s could be any of %s: their names differ only in
// case" with NAME expanded and their names. Never creates anything; new files take the
// name their caller gives.
std::string find_file_any_case(const std::string& NAME);
// "#name; name#", "##" for none.
std::string ZK_LISTOPENFILES();

// ---- a set of files replaced together

// Replaces several files as one change: the new files are built under temporary names
// beside the ones they replace and then change places with them. No rename moves more
// than one file, so an intent file, the anchor's name followed by ".swap" (the anchor is
// the table), lists the pairs while the set is built and moved; whoever opens the
// anchor next finds it (settle_file_set_swap) and removes a set that was still being
// built, or finishes one that was complete. A kill at any point therefore leaves the
// old set or the new set, whole, and no temporary file once the anchor was opened.
//
//   file_set_swap swap(table);
//   swap.prepare({{temp_table, table}, {temp_memo, memo}});  // intent, then build
//   ... create and write the new files ...
//   swap.commit();    // every new file complete and flushed
//   swap.move_all();  // the new files take the final names
//   swap.finish();    // the replaced files and the intent go
//
// The intent is locked (flock) by the process that runs the swap for as long as the swap
// runs, so a live swap is never settled by another opener. All file work goes through
// Morvane6System's calls. Used by one thread at a time.
class file_set_swap {
 public:
  // (new name, final name); full names.
  using pairs = std::vector<std::pair<std::string, std::string>>;

  explicit file_set_swap(std::string ANCHOR);
  // A swap that was not committed removes every new file it listed and the intent: a
  // build that gave up leaves nothing behind. A committed one that did not finish keeps
  // everything for the next open of the anchor to settle. Never raises.
  ~file_set_swap();
  file_set_swap(const file_set_swap&) = delete;
  file_set_swap& operator=(const file_set_swap&) = delete;

  // Lists the pairs in the intent, before any new file is created: the first call
  // creates the intent (a file already at its name raises "Could not create file %s"
  // with that name), a later one (other names drawn after one was taken) rewrites it.
  // Raises the write and flush errors of the file layer.
  void prepare(const pairs& PAIRS);
  // NEWNAME (one of the listed new names) was created by the caller: a swap that gives
  // up removes it. A name found taken is never marked, so what had it stays.
  void made(const std::string& NEWNAME);
  // Every new file is complete and flushed: the intent records which file is new and
  // that the set is to be moved. From here on a kill is finished by the next open.
  void commit();
  // Moves the new files into place in the listed order. A refused move raises "Error on
  // Rename of file %s" with its new name after the files already moved are put back:
  // the old set is in place again, the new files keep their temporary names and the
  // intent is gone. When even putting back fails, the intent stays for the next open.
  void move_all();
  // After move_all: removes the replaced files, which now carry the temporary names,
  // and then the intent.
  void finish();
  // The intent's name, and the pairs last prepared.
  const std::string& intent_name() const { return intent_; }
  const pairs& listed() const { return pairs_; }

 private:
  void write_intent(char state);
  void remove_intent();

  std::string intent_;
  std::unique_ptr<ZKO_DiskFile> file_;  // the intent, open and share-locked
  pairs pairs_;
  std::vector<bool> made_;
  std::vector<std::pair<uint64_t, uint64_t>> ids_;  // (device, inode) of each new file
  std::vector<bool> swapped_;  // per pair: the old file now has the temporary name
  bool committed_ = false;
  bool done_ = false;
};

// The intent of a swap under ANCHOR, left by a process that died: a set still being
// built is removed (with the scratch files create_beside made beside its new files), a
// complete one moved into place; the intent is then removed. No intent: nothing. A live
// process still running the swap: raises "Access denied to file %s" with ANCHOR. A file
// at the intent's name that this engine did not write is left alone. Raises "Error on
// Rename of file %s" when a move is refused.
void settle_file_set_swap(const std::string& ANCHOR);

}  // namespace Morvane6DiskHandler
