/*
 * Implements the disk layer's system calls, the byte-range locks and the two text routines of the
 * expression engine. Every file call goes through one SysCalls table, a static built by
 * default_calls on first use; sys_calls and reset_sys_calls both reach that same object, so a
 * table a test puts in is seen by every routine here. The lock routines build a struct flock and
 * pass it to fcntl_lock with the non-waiting open-file-description commands. Reads and writes
 * retry calls cut short by a signal and report a count, -1 or -2. ZKSOUNDEX and ZKSTRPOSWILD only
 * work on text and make no system calls.
 */
#include "tableengine/Morvane6System.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "classlib/StdErr.h"
#include "classlib/Text.h"

extern char** environ;

namespace Morvane6System {

namespace {

// Each entry only forwards to the system call of the same kind; rename uses renameat2 with
// AT_FDCWD, so relative names resolve against the current directory just as the other calls
// resolve them.
SysCalls default_calls() {
  SysCalls c;
  c.stat = [](const char* path, struct stat* st) { return ::stat(path, st); };
  c.open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); };
  c.flock = [](int fd, int op) { return ::flock(fd, op); };
  c.close = [](int fd) { return ::close(fd); };
  c.rename = [](const char* from, const char* to, unsigned flags) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
  };
  c.link = [](const char* from, const char* to) { return ::link(from, to); };
  c.unlink = [](const char* path) { return ::unlink(path); };
  c.fstat = [](int fd, struct stat* st) { return ::fstat(fd, st); };
  c.pread = [](int fd, void* buf, size_t len, off_t off) { return ::pread(fd, buf, len, off); };
  c.preadv = [](int fd, const struct iovec* parts, int count, off_t off) {
    return ::preadv(fd, parts, count, off);
  };
  c.pwrite = [](int fd, const void* buf, size_t len, off_t off) {
    return ::pwrite(fd, buf, len, off);
  };
  c.fsync = [](int fd) { return ::fsync(fd); };
  c.ftruncate = [](int fd, off_t len) { return ::ftruncate(fd, len); };
  c.fcntl_lock = [](int fd, int cmd, void* fl) { return ::fcntl(fd, cmd, fl); };
  // When opendir fails, the -1 leaves opendir's errno in place. A link that leads nowhere fails
  // fstatat, is taken as not a folder and is listed.
  c.list_names = [](const char* dir, std::vector<std::string>& names) {
    DIR* d = ::opendir(dir);
    if (!d) return -1;
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      bool folder = e->d_type == DT_DIR;
      // A link is taken for what it leads to, as an open would take it.
      if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
        struct stat st;
        folder = ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
      }
      if (!folder) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    return 0;
  };
  c.sleep = [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  return c;
}

// The table lives in this function's static, set up on the first call; replacing fields later
// changes the calls that every routine of the layer makes.
SysCalls& calls_storage() {
  static SysCalls calls = default_calls();
  return calls;
}

// The memset zeroes every field not set below; an l_len of 0 covers from l_start to the end of the
// file, however far it grows.
struct flock lock_request(int64_t position, int64_t length, short type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = position;
  fl.l_len = length;
  fl.l_pid = 0;  // open-file-description locks carry no process id
  return fl;
}

// F_OFD_SETLK never waits; on false, errno is what fcntl_lock left.
bool lock_range(int32_t handle, int64_t position, int64_t length, short type) {
  struct flock fl = lock_request(position, length, type);
  return sys_calls().fcntl_lock(handle, F_OFD_SETLK, &fl) == 0;
}

// Vowels, H, W, Y and anything that is not a letter get '0'. Step 3 of ZKSOUNDEX drops these, but
// they still split two letters of the same code.
char soundex_digit(char c) {
  switch (c) {
    case 'B':
    case 'F':
    case 'P':
    case 'V':
      return '1';
    case 'C':
    case 'G':
    case 'J':
    case 'K':
    case 'Q':
    case 'S':
    case 'X':
    case 'Z':
      return '2';
    case 'D':
    case 'T':
      return '3';
    case 'L':
      return '4';
    case 'M':
    case 'N':
      return '5';
    case 'R':
      return '6';
    default:
      return '0';
  }
}

bool is_letter(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

SysCalls& sys_calls() { return calls_storage(); }
void reset_sys_calls() { calls_storage() = default_calls(); }

std::string ZKSOUNDEX(std::string_view SNAME) {
  // 1. Upper-case and trim.
  std::string s = Text::UpperCase(SNAME);
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  // Cuts leading and trailing blanks only; inner blanks stay and get '0' through soundex_digit.
  s = s.substr(b, s.find_last_not_of(' ') - b + 1);
  std::string kept;
  if (s.size() > 1) {
    // 2. Code digits of the letters.
    std::string digits;
    for (char c : s)
      if (is_letter(c)) digits += soundex_digit(c);
    // 3. Drop repeats of the digit just before and every 0.
    for (size_t k = 0; k < digits.size(); ++k)
      if (digits[k] != '0' && (k == 0 || digits[k] != digits[k - 1])) kept += digits[k];
  }
  // 4. Pad.
  kept += "0000";
  // 5. The first character takes the place of its own digit, or goes in front.
  char first = s[0];
  if (is_letter(first) && soundex_digit(first) != '0') {
    if (s.size() > 1) {
      // The first letter's nonzero digit is always kept at position 0, so the letter overwrites
      // it: "R1630000" becomes "R163" in step 6.
      kept[0] = first;
    } else {
      // A single letter never reached step 2, so kept is just "0000": "B" gives "B000".
      kept = std::string(1, first) + kept.substr(1);
    }
  } else {
    // Trace "Ellery": E has code 0, so kept is "46" from L,L,R? No: L,L give one 4 and R gives 6,
    // so kept is "460000". E goes in front, giving "E460".
    kept.insert(kept.begin(), first);
  }
  // 6. Four characters.
  return kept.substr(0, 4);
}

int32_t ZKSTRPOSWILD(std::string_view PAT, std::string_view STR) {
  // 1. Nothing to match.
  if (PAT.empty() || STR.size() < PAT.size()) return 0;
  std::string pat(PAT);
  bool search = false;
  // 2. Leading and trailing '*'.
  if (pat[0] == '*') {
    // A pattern of "*" alone matches any text at position 1.
    if (pat.size() == 1) return 1;
    pat.erase(0, 1);
    search = true;
  }
  if (!pat.empty() && pat.back() == '*') {
    if (pat.size() == 1) return 1;
    pat.pop_back();
  }
  // 3. A search: '?' is a plain character here.
  if (search) {
    // Trace "*BC" in "ABCD": pat becomes "BC", find returns 1 and the result is 2. A trailing '*'
    // is dropped too, so "*BC*" gives the same.
    size_t at = STR.find(pat);
    return at == std::string_view::npos ? 0 : static_cast<int32_t>(at) + 1;
  }
  // 4. A prefix test with '?' matching any character.
  if (STR.size() < pat.size()) return 0;
  for (size_t k = 0; k < pat.size(); ++k)
    if (pat[k] != '?' && pat[k] != STR[k]) return 0;
  return 1;
}

// The terminator is written at NATIVESTR[MAXLEN] when the source is longer, so the destination
// needs MAXLEN+1 bytes. The same buffer for both, or a null, is left untouched and not terminated.
void ZKSYSCHARTOOEM(const char* ANSISTR, char* NATIVESTR, uint32_t MAXLEN) {
  if (!ANSISTR || !NATIVESTR || ANSISTR == NATIVESTR) return;
  uint32_t k = 0;
  for (; k < MAXLEN && ANSISTR[k] != '\0'; ++k) NATIVESTR[k] = ANSISTR[k];
  NATIVESTR[k] = '\0';
}

void ZKSYSOEMTOCHAR(const char* NATIVESTR, char* ANSISTR, uint32_t MAXLEN) {
  ZKSYSCHARTOOEM(NATIVESTR, ANSISTR, MAXLEN);
}

bool ZKSYSFLUSHFILEBUFFERS(int32_t HANDLE) { return sys_calls().fsync(HANDLE) == 0; }

int32_t ZKSYSTRUNCATE(int32_t HANDLE, int64_t POSITION) {
  return sys_calls().ftruncate(HANDLE, static_cast<off_t>(POSITION)) == 0 ? 0 : -1;
}

// errno is per thread, so these read and set the calling thread's last error.
int32_t GETLASTERROR() { return errno; }
void SETLASTERROR(int32_t VALUE) { errno = VALUE; }

bool ZKSYSLOCKFILE(int32_t HANDLE, int64_t POSITION, int64_t LENGTH) {
  return lock_range(HANDLE, POSITION, LENGTH, F_WRLCK);
}

bool lock_refused_by_holder(int ERR) { return ERR == EAGAIN || ERR == EACCES; }

std::string error_text(int ERR) {
  // strerrordesc_np gives the untranslated description, or null for a number it does not know;
  // 9999 would then read "Unknown error 9999".
  const char* text = ::strerrordesc_np(ERR);
  return text ? text : "Unknown error " + std::to_string(ERR);
}

bool lock_file_to_read(int32_t HANDLE, int64_t POSITION, int64_t LENGTH) {
  return lock_range(HANDLE, POSITION, LENGTH, F_RDLCK);
}

bool ZKSYSUNLOCKFILE(int32_t HANDLE, int64_t POSITION, int64_t LENGTH) {
  if (lock_range(HANDLE, POSITION, LENGTH, F_UNLCK)) return true;
  StdErr::WriteLn("Unlock failed: " + std::to_string(errno));
  return false;
}

bool range_locked_elsewhere(int32_t HANDLE, int64_t POSITION, int64_t LENGTH) {
  // A write-lock request conflicts with any read or write lock. GETLK reports the first lock held
  // by another open file description, or sets l_type to F_UNLCK; this description's own locks
  // never conflict with it.
  struct flock fl = lock_request(POSITION, LENGTH, F_WRLCK);
  if (sys_calls().fcntl_lock(HANDLE, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

int64_t ZKSYSFILESIZE(int32_t HANDLE) {
  struct stat st;
  if (sys_calls().fstat(HANDLE, &st) != 0) return -1;
  return st.st_size;
}

bool file_exists(const std::string& NAME) {
  struct stat st;
  return sys_calls().stat(NAME.c_str(), &st) == 0;
}

bool rename_no_replace(const std::string& FROM, const std::string& TO) {
  if (sys_calls().rename(FROM.c_str(), TO.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only a file system that does not know the flag gets the link-and-unlink way; an
  // existing TO (EEXIST) or any other refusal ends here.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  // link refuses an existing TO with EEXIST, so the no-replace rule holds on this path too.
  if (sys_calls().link(FROM.c_str(), TO.c_str()) != 0) return false;
  if (sys_calls().unlink(FROM.c_str()) != 0) {
    // If FROM cannot be removed, the new name is removed again so only FROM remains. errno is
    // restored so the caller sees why the unlink of FROM failed, not what the clean-up did.
    int saved = errno;
    sys_calls().unlink(TO.c_str());
    errno = saved;
    return false;
  }
  return true;
}

bool exchange_names(const std::string& A, const std::string& B) {
  return sys_calls().rename(A.c_str(), B.c_str(), RENAME_EXCHANGE) == 0;
}

int64_t ZKSYSREADFILE(int32_t HANDLE, int64_t BLK, void* DAT, uint32_t LEN) {
  // A negative offset is refused before any call, with EINVAL and -2, so callers can tell it from
  // a failed read.
  if (BLK < 0) {
    errno = EINVAL;
    return -2;
  }
  ssize_t n;
  do {
    n = sys_calls().pread(HANDLE, DAT, LEN, static_cast<off_t>(BLK));
  } while (n < 0 && errno == EINTR);
  // A short read is returned as it is, not repeated; 0 means BLK is at or past the end of the
  // file.
  return n < 0 ? -1 : n;
}

int64_t read_file_parts(int32_t HANDLE, int64_t BLK, const struct iovec* PARTS, int COUNT) {
  if (BLK < 0) {
    errno = EINVAL;
    return -2;
  }
  ssize_t n;
  do {
    n = sys_calls().preadv(HANDLE, PARTS, COUNT, static_cast<off_t>(BLK));
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : n;
}

int64_t ZKSYSWRITEFILE(int32_t HANDLE, int64_t BLK, const void* DAT, uint32_t LEN) {
  if (BLK < 0) {
    errno = EINVAL;
    return -2;
  }
  const char* p = static_cast<const char*>(DAT);
  uint32_t done = 0;
  while (done < LEN) {
    // Each try starts where the last one stopped. For LEN 8192 with a first write of 4096, the
    // second call writes 4096 bytes at BLK+4096.
    ssize_t n = sys_calls().pwrite(HANDLE, p + done, LEN - done, static_cast<off_t>(BLK + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      // No progress: report it as a failed write rather than loop for ever.
      if (errno == 0) errno = EIO;
      return -1;
    }
    done += static_cast<uint32_t>(n);
  }
  // Reached only when every byte is written, so the result equals LEN.
  return done;
}

// Goes through the table, so a test's pause entry can return without sleeping.
void ZKSYSSLEEP(uint32_t MS) { sys_calls().sleep(MS); }

std::string ZKSYSROOTDIRECTORY() { return "/usr/"; }

int32_t ZKSYSSPAWN(std::string_view CMDLINE, int32_t) {
  // The program is run directly, never through a shell, so the text names one program
  // and cannot smuggle in further commands.
  std::string path(CMDLINE);
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn reports failure through its return value, not errno; argv holds only the path as
  // the program's own name.
  int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return rc < 0 ? -rc : rc;
  int status = 0;
  // Waiting is restarted when a signal interrupts it; any other failure returns that errno.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  // Only a normal exit with status 0 counts as success; a nonzero exit or a death by signal falls
  // through to the error result.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  return errno != 0 ? (errno < 0 ? -errno : errno) : 1;
}

int32_t ZKSYSSPAWNANDWAIT(std::string_view, int32_t) { return 0; }

}  // namespace Morvane6System
