// The table engine's operating-system layer: positioned reads and writes, fsync,
// truncate, file size, byte-range write and read locks, a pause, and two text routines of the
// expression engine (a soundex code and a wildcard match).
//
// Byte-range locks are Linux open-file-description locks (F_OFD_SETLK): they belong to
// the descriptor, not the process, so they also exclude a second descriptor of the
// same process and survive the closing of another descriptor of the file; they still
// conflict with the classic POSIX record locks of other programs. All locks are
// advisory.
//
// Every system call of the disk layer goes through one replaceable table (SysCalls):
// existence tests, opens, share-mode flocks, closes, renames, links, unlinks, reads,
// writes, fsync, truncate, sizes, locks, the listing of a folder and the pause. Tests
// inject short writes, I/O errors, a full disk, refused renames and locks and a pause
// that does not sleep there.
// Replace it before threads start; restore with reset_sys_calls().
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane6System {

struct SysCalls {
  std::function<int(const char* path, struct stat* st)> stat;
  std::function<int(const char* path, int flags, mode_t mode)> open;
  std::function<int(int fd, int operation)> flock;
  std::function<int(int fd)> close;
  // renameat2 relative to the current directory; FLAGS RENAME_NOREPLACE or
  // RENAME_EXCHANGE (or 0).
  std::function<int(const char* from, const char* to, unsigned flags)> rename;
  std::function<int(const char* from, const char* to)> link;
  std::function<int(const char* path)> unlink;
  std::function<int(int fd, struct stat* st)> fstat;
  std::function<ssize_t(int fd, void* buf, size_t len, off_t off)> pread;
  std::function<ssize_t(int fd, const struct iovec* parts, int count, off_t off)> preadv;
  std::function<ssize_t(int fd, const void* buf, size_t len, off_t off)> pwrite;
  std::function<int(int fd)> fsync;
  std::function<int(int fd, off_t len)> ftruncate;
  // F_OFD_SETLK / F_OFD_GETLK on a struct flock.
  std::function<int(int fd, int cmd, void* flock)> fcntl_lock;
  // The names in folder DIR that are not folders themselves ("." and ".." left out),
  // into NAMES: 0, or -1 with errno when the folder cannot be read.
  std::function<int(const char* dir, std::vector<std::string>& names)> list_names;
  std::function<void(uint32_t ms)> sleep;
};
// The table in use; the default calls the operating system.
SysCalls& sys_calls();
void reset_sys_calls();

// Four-character soundex code; empty for a blank text.
std::string ZKSOUNDEX(std::string_view SNAME);
// Wildcard match: 0 for no match, else a 1-based position (1 for a prefix match).
int32_t ZKSTRPOSWILD(std::string_view PAT, std::string_view STR);

// Copies at most MAXLEN characters of the zero-terminated source and terminates the
// copy; no character conversion.
void ZKSYSCHARTOOEM(const char* ANSISTR, char* NATIVESTR, uint32_t MAXLEN);
void ZKSYSOEMTOCHAR(const char* NATIVESTR, char* ANSISTR, uint32_t MAXLEN);

bool ZKSYSFLUSHFILEBUFFERS(int32_t HANDLE);
int32_t ZKSYSTRUNCATE(int32_t HANDLE, int64_t POSITION);  // 0, or -1 on failure
int32_t GETLASTERROR();
void SETLASTERROR(int32_t VALUE);
// The engine's own lock bytes lie from 4 GiB on: an off_t of 32 bits would put them at
// offset 0, on the protocols' bytes and the file's first records, without a word.
static_assert(sizeof(off_t) == 8, "byte-range locks need a 64-bit off_t");
// A write lock on the byte range, tried without waiting: true when granted; on false,
// errno tells why (lock_refused_by_holder).
bool ZKSYSLOCKFILE(int32_t HANDLE, int64_t POSITION, int64_t LENGTH);
// A read lock on the byte range, tried without waiting: true when granted. Read locks
// of other holders share the range; a write lock excludes it.
bool lock_file_to_read(int32_t HANDLE, int64_t POSITION, int64_t LENGTH);
// Whether ERR, the errno of a refused lock, says that another holder has the bytes
// (EAGAIN, EACCES): a later try may find them free. Any other cause (EINVAL or EOVERFLOW
// for an offset the file system cannot place, ENOLCK where it keeps no locks) is the
// file system's own, and no wait changes it.
bool lock_refused_by_holder(int ERR);
// The text of errno ERR, as the C library words it (no locale).
std::string error_text(int ERR);
// Releases the range; a failure also prints "Unlock failed: <errno>".
bool ZKSYSUNLOCKFILE(int32_t HANDLE, int64_t POSITION, int64_t LENGTH);
// Whether another open file description (another program, or another descriptor of
// this one) holds a lock on any byte of the range (LENGTH 0: to the end, however far);
// false when the question cannot be asked.
bool range_locked_elsewhere(int32_t HANDLE, int64_t POSITION, int64_t LENGTH);
int64_t ZKSYSFILESIZE(int32_t HANDLE);  // -1 on failure
// Whether NAME exists (links followed).
bool file_exists(const std::string& NAME);
// Renames FROM to TO only when TO does not exist: true when done. Where the file system
// refuses the no-replace flag the file is linked to TO (which fails on an existing TO)
// and FROM unlinked. An open descriptor of FROM stays valid, with its locks.
bool rename_no_replace(const std::string& FROM, const std::string& TO);
// Swaps the two names atomically (both must exist): true when done; false where the
// file system cannot (errno tells).
bool exchange_names(const std::string& A, const std::string& B);
// The count read or written, -1 when the call fails, -2 for an offset that cannot be
// reached (negative). A write is repeated until every byte is written; a write that
// makes no progress fails.
int64_t ZKSYSREADFILE(int32_t HANDLE, int64_t BLK, void* DAT, uint32_t LEN);
int64_t ZKSYSWRITEFILE(int32_t HANDLE, int64_t BLK, const void* DAT, uint32_t LEN);
// One positioned read that fills the COUNT buffers of PARTS in turn: the count read
// over all of them, -1 or -2 as ZKSYSREADFILE.
int64_t read_file_parts(int32_t HANDLE, int64_t BLK, const struct iovec* PARTS, int COUNT);
void ZKSYSSLEEP(uint32_t MS);
std::string ZKSYSROOTDIRECTORY();
// Runs the program at CMDLINE (no shell, no arguments) and waits: 0 when it exits with
// 0, else the absolute value of the last error number (1 when there is none).
int32_t ZKSYSSPAWN(std::string_view CMDLINE, int32_t VISIBILITY);
int32_t ZKSYSSPAWNANDWAIT(std::string_view CMDLINE, int32_t VISIBILITY);

}  // namespace Morvane6System
