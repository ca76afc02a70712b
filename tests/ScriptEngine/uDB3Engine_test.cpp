// The engine facade's program files: a file run again is taken from the lines already
// loaded until the file changes, whichever way it changes.
#include "ScriptEngine/uDB3Engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct EngineDir {
  fs::path dir = fs::temp_directory_path() / ("qm_facade_" + std::to_string(::getpid()));
  EngineDir() { fs::create_directories(dir); }
  ~EngineDir() { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << text;
    return (dir / name).string();
  }
};

// Sets a file's modification time to whole seconds since the epoch.
void set_mtime(const std::string& path, int64_t seconds) {
  timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(EngineFacade, ProgramFileIsReadAgainOnlyWhenItChanges) {
  EngineDir d;
  std::string out;
  TDB3Engine engine(nullptr);
  engine.SETONOUTPUT([&out](const std::string& s) { out += s; });
  const std::string prog = d.write("prog.prg", "n = n + 1\n? 'one', n\n");
  const std::string other = d.write("other.prg", "? 'other'\n");
  engine.RUNLINE("n = 0");
  set_mtime(prog, 1700000000);

  struct Case {
    const char* what;
    std::string text;  // new contents; empty keeps the file as it is
    int64_t mtime;     // 0 keeps the modification time
    std::string want;
  };
  const Case cases[] = {
      {"first run", "", 0, "one1\n"},
      {"unchanged", "", 0, "one2\n"},
      // Same size, same time: taken for the same file (the stamp is all that is looked at).
      {"same size and time", "n = n + 1\n? 'ONE', n\n", 1700000000, "one3\n"},
      {"same size, new time", "", 1700000001, "ONE4\n"},
      {"new size, same time", "n = n + 1\n? 'longer', n\n", 1700000001, "longer5\n"},
      {"CR LF lines and no final line end", "n = n + 1\r\n? 'crlf', n", 1700000002, "crlf6\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.text.empty()) d.write("prog.prg", c.text);
    if (c.mtime != 0) set_mtime(prog, c.mtime);
    out.clear();
    engine.RUNFILE(prog);
    EXPECT_EQ(out, c.want);
  }
  // Another program in between, by file or by text, and the first is loaded again.
  out.clear();
  engine.RUNFILE(other);
  engine.RUNFILE(prog);
  engine.RUNSCRIPT("? 'text'\n");
  engine.RUNFILE(prog);
  EXPECT_EQ(out, "other\ncrlf7\ntext\ncrlf8\n");
  // A file replaced by another one (a new inode) with the same size and time.
  const std::string replacement = d.write("new.prg", "n = n + 1\r\n? 'repl', n");
  set_mtime(replacement, 1700000002);
  fs::rename(replacement, prog);
  out.clear();
  engine.RUNFILE(prog);
  EXPECT_EQ(out, "repl9\n");
  // A file that has gone does nothing, and a run that fails leaves the program loaded.
  fs::remove(prog);
  out.clear();
  engine.RUNFILE(prog);
  EXPECT_EQ(out, "");
  const std::string failing = d.write("fails.prg", "? 'before'\n? 1/0\n");
  EXPECT_ANY_THROW(engine.RUNFILE(failing));
  EXPECT_ANY_THROW(engine.RUNFILE(failing));
  EXPECT_EQ(out, "before\nbefore\n");
}

}  // namespace
