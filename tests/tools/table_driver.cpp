// Runs a program file as the host does (RUNFILE; an error that ends the run is reported
// on standard error as "Class: message" with exit status 217), on an engine given a
// closed table-engine dataset whose database directory holds the tables the program's
// first line asks for:
//
//   table_driver prog.prg DIR
//
// The first line is a "*" comment of clauses separated by " ; ":
//   TABLE name F,T,LEN,DEC ...      a dBASE III table NAME.dbf (upper case, as USE opens it)
//   ROWS name v|v|.../v|v|...       records in field order ('*' first marks one deleted)
//   INDEX name file key             an index file built on the table
//   EXCLUSIVE | SHARED              how the dataset opens its table (default exclusive)
//   INDEXFILES a.ndx,b.ndx          the dataset's IndexFiles (for the first table)
//   INDEXNAME tag                   its IndexName
//   LOCKED name n                   another process holds the lock of record N of
//                                   NAME.dbf (open shared) while the program runs; the
//                                   driver's lock tries do not pause
//   RENAME name file                NAME.dbf takes the file name FILE, as written (a
//                                   table copied from a system without letter case)
// DIR must exist and is left as the run leaves it, for the caller to inspect.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ScriptEngine/SystemStartup.h"
#include "ScriptEngine/uDB3Engine.h"
#include "classlib/StdOut.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6System.h"
#include "tableengine/handler/Morvane6DBHandler.h"
#include "tableengine/handler/Morvane6Dataset.h"

namespace {

std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t next = s.find(sep, at);
    out.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + sep.size();
  }
  return out;
}

std::string word(std::string& s) {
  s = Text::TrimLeft(s);
  size_t end = s.find(' ');
  std::string w = s.substr(0, end);
  s = end == std::string::npos ? "" : Text::TrimLeft(s.substr(end));
  return w;
}

void open_table(TMorvaneDataSet& ds, const std::string& dir, const std::string& name) {
  ds.SETDATABASENAME(dir);
  ds.SETTABLENAME(name + ".dbf");
  ds.SetExclusive(true);
  ds.SETUSEDELETED(true);
  ds.Open();
}

// A child process holding one record lock until the driver lets it go (by closing
// the pipe, which also happens when the driver dies).
class record_locker {
 public:
  record_locker() = default;
  record_locker(const record_locker&) = delete;
  record_locker& operator=(const record_locker&) = delete;
  ~record_locker() { release(); }

  void hold(const std::string& table, int32_t recno) {
    int ready[2], stay[2];
    if (::pipe(ready) != 0 || ::pipe(stay) != 0) throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stay[1]);
      char c = 'n';
      try {
        ZKO_dBHandler t(table, "", true, true);
        t.ZKGETREC(recno);
        if (t.ZKRLOCK()) c = 'y';
        (void)!::write(ready[1], &c, 1);
        while (::read(stay[0], &c, 1) > 0) {
        }
      } catch (...) {
        (void)!::write(ready[1], &c, 1);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stay[0]);
    stay_ = stay[1];
    char c = 'n';
    const bool told = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!told || c != 'y') throw std::runtime_error("the child could not lock " + table);
  }

  void release() {
    if (stay_ >= 0) ::close(stay_);
    stay_ = -1;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stay_ = -1;
};

void set_up(const std::string& line, const std::string& dir, TMorvaneDataSet& main_ds,
            record_locker& locker) {
  bool exclusive = true;
  std::string first_table;
  std::string index_name;
  TStringList index_files;
  for (std::string clause : split(line.substr(1), " ; ")) {
    std::string kind = Text::UpperCase(word(clause));
    if (kind == "TABLE") {
      std::string name = Text::UpperCase(word(clause));
      if (first_table.empty()) first_table = name;
      std::vector<std::string> schema;
      for (std::string f = word(clause); !f.empty(); f = word(clause)) schema.push_back(f);
      Morvane6DBF::ZKCREATEDBF2(dir + "/" + name + ".dbf", '3', &schema).reset();
    } else if (kind == "ROWS") {
      std::string name = Text::UpperCase(word(clause));
      TMorvaneDataSet ds;
      open_table(ds, dir, name);
      for (const std::string& row : split(clause, "/")) {
        std::string text = row;
        bool deleted = !text.empty() && text[0] == '*';
        if (deleted) text.erase(0, 1);
        std::vector<std::string> values = split(text, "|");
        ds.Append();
        for (int i = 0; i < ds.FieldCount() && i < static_cast<int>(values.size()); ++i)
          if (!values[static_cast<size_t>(i)].empty())
            ds.Fields(i)->SetAsString(values[static_cast<size_t>(i)]);
        ds.Post();
        if (deleted) ds.Delete();
      }
    } else if (kind == "INDEX") {
      std::string name = Text::UpperCase(word(clause));
      std::string file = word(clause);
      TMorvaneDataSet ds;
      open_table(ds, dir, name);
      ds.INDEXON(file, "", Text::Trim(clause), "", ZKsetIndexUnique::Duplicates,
                 ZKsetSortStatus::Ascending);
    } else if (kind == "EXCLUSIVE") {
      exclusive = true;
    } else if (kind == "SHARED") {
      exclusive = false;
    } else if (kind == "INDEXFILES") {
      for (const std::string& f : split(Text::Trim(clause), ",")) index_files.Add(f);
    } else if (kind == "INDEXNAME") {
      index_name = Text::Trim(clause);
    } else if (kind == "RENAME") {
      std::string name = Text::UpperCase(word(clause));
      std::string file = word(clause);
      if (std::rename((dir + "/" + name + ".dbf").c_str(), (dir + "/" + file).c_str()) != 0)
        throw std::runtime_error("cannot rename " + name + ".dbf to " + file);
    } else if (kind == "LOCKED") {
      std::string name = Text::UpperCase(word(clause));
      const int32_t recno = std::stoi(word(clause));
      locker.hold(dir + "/" + name + ".dbf", recno);
      // The refused lock is tried as often as ever, only without the pauses.
      Morvane6System::sys_calls().sleep = [](uint32_t) {};
    }
  }
  main_ds.SETDATABASENAME(dir);
  // The first table's name, as USE sets it, so that USE keeps the index list.
  if (!first_table.empty()) main_ds.SETTABLENAME(first_table + ".dbf");
  main_ds.SetExclusive(exclusive);
  main_ds.SETINDEXLIST(index_files);
  main_ds.SETINDEXNAME(index_name);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: table_driver prog.prg DIR\n");
    return 2;
  }
  SystemStartup::Guard startup;
  int status = 0;
  try {
    std::ifstream in(argv[1], std::ios::binary);
    std::string first;
    std::getline(in, first);
    if (!first.empty() && first.back() == '\r') first.pop_back();
    record_locker locker;
    TMorvaneDataSet ds;
    if (!first.empty() && first[0] == '*') set_up(first, argv[2], ds, locker);
    TDB3Engine engine(&ds);
    engine.SETONOUTPUT([](const std::string& s) { StdOut::Write(s); });
    try {
      engine.RUNFILE(argv[1]);
    } catch (const Exception& e) {
      std::fprintf(stderr, "%s: %s\n", e.ClassName(), e.Message().c_str());
      status = 217;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Exception: %s\n", e.what());
      status = 217;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "driver set-up failed: %s\n", e.what());
    return 3;
  }
  return status;
}
