// Helpers shared by the table-engine tests: a scratch directory removed afterwards,
// whole-file reads and writes, a header/descriptor image builder for fixtures, a
// runner for the independent readers' commands, a child process that holds a lock
// against the test, and faults at the system-call seam (a full disk from the Nth write,
// a hook at each file change for kills at chosen points).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/Exception.h"
#include "tableengine/Morvane6System.h"

namespace tabletest {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmtbl-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char* made = ::mkdtemp(buf.data());
    path_ = made ? made : "";
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::vector<uint8_t> read_all(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

inline void write_all(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

struct FieldDef {
  std::string name;
  char type;
  uint8_t length;
  uint8_t decimals;
};

// How other writers lay out the end of the header.
struct HeaderEnd {
  uint8_t mark = 0x0D;
  bool vfp_area = true;  // the 263 bytes after the mark of a $30 table
};

// Appends to table image IMG the records given (each without its deletion byte: a blank
// one goes before it, and blanks after it to RECLEN bytes) and the end mark $1A.
inline void append_records(std::vector<uint8_t>& img, const std::vector<std::string>& records,
                           int reclen) {
  for (const auto& r : records) {
    img.push_back(' ');
    std::string body = r;
    body.resize(static_cast<size_t>(reclen - 1), ' ');
    img.insert(img.end(), body.begin(), body.end());
  }
  img.push_back(0x1A);
}

// A table image: header, descriptors, $0D (plus 263 bytes for version $30), the
// records given (each without its deletion byte) and $1A.
inline std::vector<uint8_t> table_image(uint8_t version, const std::vector<FieldDef>& fields,
                                        const std::vector<std::string>& records,
                                        HeaderEnd end = {}) {
  int reclen = 1;
  for (const auto& f : fields) reclen += f.type == 'C' ? f.length + 256 * f.decimals : f.length;
  int headlen =
      32 * static_cast<int>(fields.size()) + 33 + (version == 0x30 && end.vfp_area ? 263 : 0);
  std::vector<uint8_t> img(static_cast<size_t>(headlen), 0);
  img[0] = version;
  img[1] = 124;
  img[2] = 12;
  img[3] = 15;
  uint32_t n = static_cast<uint32_t>(records.size());
  for (int k = 0; k < 4; ++k) img[4 + k] = static_cast<uint8_t>(n >> (8 * k));
  img[8] = static_cast<uint8_t>(headlen);
  img[9] = static_cast<uint8_t>(headlen >> 8);
  img[10] = static_cast<uint8_t>(reclen);
  img[11] = static_cast<uint8_t>(reclen >> 8);
  for (size_t k = 0; k < fields.size(); ++k) {
    uint8_t* d = img.data() + 32 + 32 * k;
    for (size_t c = 0; c < fields[k].name.size() && c < 10; ++c)
      d[c] = static_cast<uint8_t>(fields[k].name[c]);
    d[11] = static_cast<uint8_t>(fields[k].type);
    d[16] = fields[k].length;
    d[17] = fields[k].decimals;
  }
  img[32 + 32 * fields.size()] = end.mark;
  append_records(img, records, reclen);
  return img;
}

// Runs a shell command of a test (an independent reader) and returns what it printed,
// standard error included; its exit status goes to *status.
inline std::string run(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

// Whether a probe command succeeds (an interpreter or module is installed).
inline bool have(const std::string& probe) {
  int status = 0;
  run(probe, &status);
  return status == 0;
}

// The bytes of S as lower-case hexadecimal digits, two per byte.
inline std::string hex_of(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The message of the exception F raises, or "(no error)".
template <typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(no error)";
}

// Whether a write lock on the byte at AT is seen from a new open file description,
// as another program would see it (open-file-description locks of this process
// included).
inline bool locked_by_other(const std::string& path, int64_t at) {
  int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return false;
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(at);
  fl.l_len = 1;
  int rc = ::fcntl(fd, F_OFD_GETLK, &fl);
  ::close(fd);
  return rc == 0 && fl.l_type != F_UNLCK;
}

// The hidden scratch files (".<name>.<pid>-<n>.tmp") in directory DIR, by name.
inline std::vector<std::string> scratch_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 5 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0)
      out.push_back(name);
  }
  return out;
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Writes SCRIPT, a Perl program that prints the record numbers Perl's XBase::Index reads
// from the index file given first (options "name=value" after it, e.g. "tag=NAME
// type=C"), in its order, comma-separated on one line.
inline void write_xbase_index_dump(const std::string& script) {
  write_text(script, R"(use XBase::Index;
my ($file, @opts) = @ARGV;
my $i = XBase::Index->new($file, map { split /=/ } @opts) or die XBase::Index->errstr;
$i->prepare_select or die $i->errstr;
my @r;
while (my ($k, $r) = $i->fetch) { push @r, $r; }
print join(',', @r), "\n";
)");
}

// Counts the reads (preads) of descriptor FD that reach the operating system while
// the object lives; the read it replaced is back afterwards.
class ReadCounter {
 public:
  explicit ReadCounter(int fd) : original_(Morvane6System::sys_calls().pread) {
    Morvane6System::sys_calls().pread = [this, fd](int d, void* buf, size_t len, off_t off) {
      if (d == fd) ++count;
      return original_(d, buf, len, off);
    };
  }
  ~ReadCounter() { Morvane6System::sys_calls().pread = original_; }
  ReadCounter(const ReadCounter&) = delete;
  ReadCounter& operator=(const ReadCounter&) = delete;
  int count = 0;

 private:
  decltype(Morvane6System::sys_calls().pread) original_;
};

// A child process that holds something the test must run into (a lock on a table,
// record or index file) until the test lets it go. HOLD runs in the child: it takes
// the hold and calls REPORT with whether it got it; REPORT returns once the test
// releases the child (or has ended), and HOLD then gives the hold up. The child leaves
// by _exit, so none of the test's teardown runs in it; an error in HOLD ends it too.
class HoldingChild {
 public:
  using Report = std::function<void(bool)>;

  explicit HoldingChild(const std::function<void(const Report&)>& hold) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(release) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      try {
        hold([&](bool ok) {
          char c = ok ? 'y' : 'n';
          (void)!::write(ready[1], &c, 1);
          (void)!::read(release[0], &c, 1);
        });
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    ready_ = ready[0];
    release_ = release[1];
    char c = 0;
    held_ = pid_ > 0 && ::read(ready_, &c, 1) == 1 && c == 'y';
  }
  ~HoldingChild() { release(); }
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;

  // Whether the child reported its hold taken.
  bool held() const { return held_; }
  // Lets the child give up its hold and waits until it has ended.
  void release() {
    if (release_ < 0) return;
    char c = 'q';
    (void)!::write(release_, &c, 1);
    ::close(release_);
    ::close(ready_);
    release_ = ready_ = -1;
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// The file changes of the seam: writes, truncations, creations, renames and removals.
// Each call to one of them first asks ON_CHANGE, which may raise or end the process.
inline void on_each_file_change(const std::function<void()>& on_change) {
  auto& calls = Morvane6System::sys_calls();
  auto pwrite = calls.pwrite;
  auto ftruncate = calls.ftruncate;
  auto open = calls.open;
  auto rename = calls.rename;
  auto unlink = calls.unlink;
  calls.pwrite = [=](int fd, const void* buf, size_t len, off_t off) {
    on_change();
    return pwrite(fd, buf, len, off);
  };
  calls.ftruncate = [=](int fd, off_t len) {
    on_change();
    return ftruncate(fd, len);
  };
  calls.open = [=](const char* path, int flags, mode_t mode) {
    if (flags & O_CREAT) on_change();
    return open(path, flags, mode);
  };
  calls.rename = [=](const char* from, const char* to, unsigned flags) {
    on_change();
    return rename(from, to, flags);
  };
  calls.unlink = [=](const char* path) {
    on_change();
    return unlink(path);
  };
}

// The file changes WORK makes (as on_each_file_change counts them), run in this process;
// the system calls are put back afterwards.
inline int count_file_changes(const std::function<void()>& work) {
  int changes = 0;
  on_each_file_change([&] { ++changes; });
  try {
    work();
  } catch (...) {
    Morvane6System::reset_sys_calls();
    throw;
  }
  Morvane6System::reset_sys_calls();
  return changes;
}

// Runs WORK in a forked child that is killed with SIGKILL just before its Nth file change,
// counted as count_file_changes counts them: true when the child died so, false when WORK
// ended first. The child leaves by _exit, so none of the test's teardown runs in it.
inline bool killed_at_change(int n, const std::function<void()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int seen = 0;
    on_each_file_change([&] {
      if (++seen == n) ::kill(::getpid(), SIGKILL);
    });
    try {
      work();
    } catch (...) {
    }
    ::_exit(3);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Every lock request (not a release) on bytes that end at or past FROM is refused with
// ERR, as a file system refuses a lock it cannot place or keep; *CLOCK_MS adds up the
// pauses between tries, which take no time.
inline void refuse_locks_from(int64_t from, int err, int64_t* clock_ms) {
  auto& calls = Morvane6System::sys_calls();
  auto fcntl_lock = calls.fcntl_lock;
  calls.sleep = [=](uint32_t ms) { *clock_ms += ms; };
  calls.fcntl_lock = [=](int fd, int cmd, void* request) {
    const auto* fl = static_cast<const struct flock*>(request);
    const int64_t end = fl->l_len == 0 ? INT64_MAX : fl->l_start + fl->l_len;
    if (cmd == F_OFD_SETLK && fl->l_type != F_UNLCK && end > from) {
      errno = err;
      return -1;
    }
    return fcntl_lock(fd, cmd, request);
  };
}

// From the Nth write on every write fails with a full disk (retries too, without pauses).
inline void fill_disk_from(int n, int* writes) {
  auto& calls = Morvane6System::sys_calls();
  auto pwrite = calls.pwrite;
  calls.sleep = [](uint32_t) {};
  calls.pwrite = [=](int fd, const void* buf, size_t len, off_t off) -> ssize_t {
    if (++*writes >= n) {
      errno = ENOSPC;
      return -1;
    }
    return pwrite(fd, buf, len, off);
  };
}

}  // namespace tabletest
