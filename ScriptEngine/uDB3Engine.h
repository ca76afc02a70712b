// The one object through which a host uses the script engine: it owns an interpreter,
// passes the host's events to it and offers four ways to run code.
//
//   TDB3Engine engine(nullptr);                 // no dataset
//   engine.SETONOUTPUT([](const std::string& s) { StdOut::Write(s); });
//   engine.RUNFILE("hello.prg");
//
// RUNSCRIPT and RUNFILE report command errors as "** Error: " lines and let every
// other error through; RUNLINE and EVAL let everything through, the RETURN and QUIT
// signals included. An engine has no input event: ACCEPT, INPUT and WAIT read the
// shared standard-input reader. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ScriptEngine/uDB3Interp.h"

class TDB3Engine {
 public:
  // CREATE: the dataset (or nullptr) is handed to the interpreter, never owned.
  explicit TDB3Engine(TDataSet* ADATASET);
  ~TDB3Engine();  // DESTROY
  TDB3Engine(const TDB3Engine&) = delete;
  TDB3Engine& operator=(const TDB3Engine&) = delete;

  // Loads the program text and runs it from its first line.
  void RUNSCRIPT(const std::string& ASOURCE);
  // Runs a program file when it exists; a missing file does nothing. The script
  // directory is left as it was. The program last run this way is kept loaded: it is
  // read and split again only when the file changes (its size, modification time or
  // identity), so a program run over and over, such as a server's session script,
  // costs one stat per run.
  void RUNFILE(const std::string& AFILENAME);
  // Executes one command line.
  void RUNLINE(const std::string& ALINE);
  // Evaluates one expression text.
  TDB3Value EVAL(const std::string& EXPR);

  const TDB3OutputProc& GETONOUTPUT() const;
  void SETONOUTPUT(TDB3OutputProc v);
  const TDB3HostFuncEvent& GETONHOSTFUNC() const;
  void SETONHOSTFUNC(TDB3HostFuncEvent v);
  // The names the host function event serves (TDB3Interpreter::set_host_function_names).
  void set_host_function_names(TDB3HostFuncNames names);
  const TDB3HostVarGetEvent& GETONHOSTGET() const;
  void SETONHOSTGET(TDB3HostVarGetEvent v);
  const TDB3HostVarSetEvent& GETONHOSTSET() const;
  void SETONHOSTSET(TDB3HostVarSetEvent v);

 private:
  // What identifies a version of a file on disk.
  struct file_stamp {
    int64_t size = -1;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const file_stamp&) const = default;
  };

  std::unique_ptr<TDB3Interpreter> FINTERP;
  // The program file RUNFILE read last, its stamp then and its text with line feeds.
  std::string cached_name_;
  file_stamp cached_stamp_;
  std::string cached_text_;
  // The interpreter's lines are cached_text_'s: no other program was loaded since.
  bool cached_loaded_ = false;
};
