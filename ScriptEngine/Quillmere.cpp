// Quillmere, the console host of the script engine.
//
// Every start prints the banner and runs two demonstration lines that use the host's
// function GETVERSION and its variable HOST_TIME. Then the command line decides:
//
//   Quillmere                          interactive loop on standard input
//   Quillmere prog.prg                 runs the program file and ends
//   Quillmere session.prg /P8023 /S    TCP server on port 8023; each client's data
//                                      runs session.prg, which talks to the client
//                                      through the SOCKET_ host functions
//
// Arguments beginning with "/" or "-" are options (P<port>, S), unless they name an
// existing file. A last argument that is no existing file prints its not-found line
// and the interactive loop follows. An error that escapes a program run ends the
// process with status 217 and a one-line "Class: message" report on standard error.
//
// Threads: the main thread runs start-up, the interactive loop or the accept loop;
// every client has a session thread. The one engine is shared, so every run of it
// holds THostApp's engine lock, and the socket host functions act on the connection
// of the session thread that runs the script (none on the main thread). A session
// takes the lock only when its client has given it something to serve (a whole line,
// the end of its stream, or as much as the line reader takes in one line) and can take
// a reply; until then it sleeps on its own socket, so a client that sends half a line,
// goes quiet or stops reading holds back nobody but itself. Session runs are served in
// the order asked for, so one busy client cannot crowd the others out, and the session
// thread that runs the engine also makes the runs queued behind its own (a few at a
// time), so a busy server does not change threads at every run.
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ScriptEngine/SystemStartup.h"
#include "ScriptEngine/uDB3Engine.h"
#include "ScriptEngine/uDB3Expr.h"
#include "classlib/DateTime.h"
#include "classlib/Exception.h"
#include "classlib/Numbers.h"
#include "classlib/Object.h"
#include "classlib/ScopeGuard.h"
#include "classlib/StdErr.h"
#include "classlib/StdIn.h"
#include "classlib/StdOut.h"
#include "classlib/Text.h"
#include "netlib/WvSock6.h"
#include "netlib/wvsock_genericserver.h"
#include "netlib/wvutil_environment.h"
#include "netlib/wvutil_threads.h"

class THostApp : public TObject {
 public:
  THostApp();
  ~THostApp() override;
  THostApp(const THostApp&) = delete;
  THostApp& operator=(const THostApp&) = delete;

  std::unique_ptr<TDB3Engine> FENGINE;
  std::unique_ptr<TTavoGenericServer> FSERVER;
  // The connection of the session that started last; cleared when that session ends,
  // so it never points at a freed connection. Set by session threads without the
  // engine lock, hence atomic. Not owned.
  std::atomic<TTavoGenericServerSession*> SESSION{nullptr};

  // The engine's events.
  void OUTPUT(const std::string& S);
  void HOSTFUNC(const std::string& NAME, const TDB3ValueList& ARGS, TDB3Value& RESULT,
                bool& HANDLED);
  void HOSTGET(const std::string& NAME, TDB3Value& VALUE, bool& HANDLED);
  // The server's session hook, on the session's own thread. SENDER is the connection.
  void PROCESSSESSION(void* SENDER);

  // Runs one line or one program file on the engine under the engine lock.
  void run_line(const std::string& line);
  void run_file(const std::string& file_name);
  // Runs the session program for the session conn, whose thread this is: on this
  // thread, or on whichever session thread runs the queued session runs now (then
  // this one waits for its run). What the run throws is thrown here.
  void run_session(TTavoGenericServerSession* conn);

  // True when NAME (upper-cased) is one of the host functions.
  static bool serves(std::string_view name);

 private:
  // One host function: sets RESULT from ARGS. NAME is the function's, for its argument
  // count error. CONN is the session of this thread: null on the main thread, where the
  // socket functions touch no connection.
  using host_function = void (*)(const std::string& name, const TDB3ValueList& args,
                                 TDB3Value& result, TTavoGenericServerSession* conn);
  // The host function called NAME, null for none: one look-up in a table built once.
  static host_function find_function(std::string_view name);

  // Held for every run of the engine, so runs never overlap; first come, first served.
  wvutil_threads::fifo_mutex engine_lock_;
  // The connection of the session whose thread this is; null on the main thread, so a
  // script run there touches no connection. Not owned.
  static thread_local TTavoGenericServerSession* running_session_;

  // One session's wait for its run, on that session thread's stack.
  struct session_run {
    TTavoGenericServerSession* conn;  // not owned
    std::condition_variable woken;
    bool done = false;       // it ran; error holds what it threw
    bool take_over = false;  // its thread is to run the queue now
    std::exception_ptr error;
    session_run* next = nullptr;
  };
  // Session runs waiting, first come first served. One session thread at a time runs
  // them (running_), each under the engine lock, so a busy server changes threads
  // only every kRunsPerTurn runs instead of at every run.
  std::mutex queue_mutex_;
  session_run* first_ = nullptr;  // not owned
  session_run* last_ = nullptr;   // not owned
  bool running_ = false;
};

thread_local TTavoGenericServerSession* THostApp::running_session_ = nullptr;

namespace Quillmere {

inline constexpr std::string_view kVersion = "v1.0-Brevin-Host";
inline constexpr std::string_view kBanner = "--- dBase III+ Host Integration Demo ---";
// The longest a session sleeps on its socket and its server's stop handle before it
// looks again whether it is still connected and the server still runs: input, the
// peer's close and STOP each end the sleep at once, so this is only a safety net, kept
// long because every wake-up of an idle session costs. Without a stop handle the
// session looks every kSessionPollMs so that STOP is still seen soon.
inline constexpr int32_t kSessionWaitMs = 60000;
inline constexpr int32_t kSessionPollMs = 250;
// The most runs of other sessions a session thread makes after its own before it hands
// the queue on, so that its own client waits at most that many runs longer.
inline constexpr int kRunsPerTurn = 16;

std::unique_ptr<THostApp> HOST;
int32_t LOOP = 0;       // index of the argument being read
std::string WS;         // that argument, upper-cased
uint16_t HOSTPORT = 0;  // set by the P option
// The first argument as given: the program every server session runs.
std::string session_program;

void INTERACTIVEREPL();

}  // namespace Quillmere

namespace {

// The same test the engine's RUNFILE makes: a regular file (links followed).
bool names_existing_file(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A number argument as a whole number, truncated toward zero and kept within the
// range every text length fits in.
int64_t truncated(const TDB3Value& v) {
  const double d = uDB3Expr::DB3VALUETONUM(v);
  if (std::isnan(d)) return 0;
  if (d >= 9.0e18) return INT64_C(9000000000000000000);
  if (d <= -9.0e18) return -INT64_C(9000000000000000000);
  return static_cast<int64_t>(std::trunc(d));
}

std::string text_of(const TDB3ValueList& args, size_t k) {
  return uDB3Expr::DB3VALUETOSTR(args[k]);
}

// Fewer arguments than a host function reads is an error with the function's own
// counts; surplus ones are ignored.
void need_args(const std::string& name, const TDB3ValueList& args, int min, int max) {
  if (static_cast<int>(args.size()) < min) uDB3Expr::CHECKARGS(name, args, min, max);
}

// count characters of s from the 1-based position start (below 1 counts as 1).
std::string copy_from(const std::string& s, int64_t start, int64_t count) {
  const int64_t len = static_cast<int64_t>(s.size());
  if (start < 1) start = 1;
  if (start > len || count <= 0) return std::string();
  const int64_t n = std::min(count, len - start + 1);
  return s.substr(static_cast<size_t>(start - 1), static_cast<size_t>(n));
}

}  // namespace

// ---- THostApp ----

THostApp::THostApp() {}

// The server first: its destructor waits for sessions still running, and they use the
// engine.
THostApp::~THostApp() {
  FSERVER.reset();
  FENGINE.reset();
}

void THostApp::OUTPUT(const std::string& S) { StdOut::Write(S); }

void THostApp::HOSTGET(const std::string& NAME, TDB3Value& VALUE, bool& HANDLED) {
  if (NAME != "HOST_TIME") return;
  VALUE = uDB3Expr::DB3MAKESTR(DateTime::FormatDateTime("hh:nn:ss", wvutil_environment::NOW()));
  HANDLED = true;
}

void THostApp::HOSTFUNC(const std::string& NAME, const TDB3ValueList& ARGS, TDB3Value& RESULT,
                        bool& HANDLED) {
  HANDLED = false;
  const host_function run = find_function(NAME);
  if (run == nullptr) return;
  run(NAME, ARGS, RESULT, running_session_);
  HANDLED = true;
}

bool THostApp::serves(std::string_view name) { return find_function(name) != nullptr; }

THostApp::host_function THostApp::find_function(std::string_view wanted) {
  using namespace uDB3Expr;
  using Args = const TDB3ValueList&;
  using Conn = TTavoGenericServerSession*;
  static const std::unordered_map<std::string_view, host_function> functions = {
      {"SOCKET_CONNECTED",
       [](const std::string&, Args, TDB3Value& result, Conn conn) {
         result = DB3MAKEBOOL(conn != nullptr && conn->ISCONNECTED());
       }},
      {"SOCKET_READABLE",
       [](const std::string&, Args, TDB3Value& result, Conn conn) {
         result = DB3MAKEBOOL(conn != nullptr && conn->ISREADABLE());
       }},
      {"SOCKET_DISCONNECT",
       [](const std::string&, Args, TDB3Value& result, Conn conn) {
         // Closed without lingering: what was written still goes out, but the engine
         // lock is not held while the peer acknowledges it (up to 8 s with a lingering
         // close).
         if (conn != nullptr) conn->CLOSENOW();
         result = DB3MAKEBOOL(true);
       }},
      {"SOCKET_READLN",
       [](const std::string&, Args, TDB3Value& result, Conn conn) {
         result = DB3MAKESTR(conn != nullptr ? conn->READLN(5000) : std::string());
       }},
      {"SOCKET_WRITELN",
       [](const std::string&, Args args, TDB3Value& result, Conn conn) {
         std::string line;
         if (args.size() == 2)
           line = std::to_string(truncated(args[0])) + " " + DB3VALUETOSTR(args[1]);
         else if (args.size() == 1)
           line = DB3VALUETOSTR(args[0]);
         if (conn != nullptr) conn->WRITELN(line);
         result = DB3MAKEBOOL(true);
       }},
      {"SOCKET_PEERIP",
       [](const std::string&, Args, TDB3Value& result, Conn conn) {
         result = DB3MAKESTR(conn != nullptr ? conn->PeerIPAddress() : std::string());
       }},
      {"SOCKET_PEERPORT",
       [](const std::string&, Args, TDB3Value& result, Conn conn) {
         result = DB3MAKENUM(conn != nullptr ? conn->PeerPort() : 0);
       }},
      {"GETVERSION", [](const std::string&, Args, TDB3Value& result,
                        Conn) { result = DB3MAKESTR(Quillmere::kVersion); }},
      {"TRIM",
       [](const std::string& name, Args args, TDB3Value& result, Conn) {
         need_args(name, args, 1, 1);
         result = DB3MAKESTR(Text::Trim(text_of(args, 0)));
       }},
      {"UPPER",
       [](const std::string& name, Args args, TDB3Value& result, Conn) {
         need_args(name, args, 1, 1);
         result = DB3MAKESTR(Text::UpperCase(text_of(args, 0)));
       }},
      {"AT",
       [](const std::string& name, Args args, TDB3Value& result, Conn) {
         need_args(name, args, 2, 2);
         result = DB3MAKENUM(static_cast<double>(Text::Pos(text_of(args, 0), text_of(args, 1))));
       }},
      {"LEFT",
       [](const std::string& name, Args args, TDB3Value& result, Conn) {
         need_args(name, args, 2, 2);
         result = DB3MAKESTR(copy_from(text_of(args, 0), 1, truncated(args[1])));
       }},
      {"SUBSTR",
       [](const std::string& name, Args args, TDB3Value& result, Conn) {
         need_args(name, args, 2, 3);
         const std::string s = text_of(args, 0);
         // The length counts like the built-in's (rounded); without it, the rest.
         const int64_t count = args.size() >= 3 ? Numbers::RoundHalfEven(DB3VALUETONUM(args[2]))
                                                : static_cast<int64_t>(s.size());
         result = DB3MAKESTR(copy_from(s, truncated(args[1]), count));
       }},
      {"LOGIT",
       [](const std::string& name, Args args, TDB3Value& result, Conn) {
         need_args(name, args, 1, 1);
         StdOut::WriteLn(text_of(args, 0));
         result = DB3MAKEBOOL(true);
       }},
  };
  const auto found = functions.find(wanted);
  return found != functions.end() ? found->second : nullptr;
}

void THostApp::PROCESSSESSION(void* SENDER) {
  auto* conn = static_cast<TTavoGenericServerSession*>(SENDER);
  const auto* server = static_cast<const TTavoGenericServer*>(conn->FPLISTENER);
  const int32_t stop = server != nullptr ? server->stop_handle() : -1;
  SESSION = conn;
  running_session_ = conn;
  // However the session ends (a script error included), nothing keeps the connection
  // after the server frees it.
  ScopeGuard::on_exit forget([this, conn] {
    running_session_ = nullptr;
    TTavoGenericServerSession* mine = conn;
    SESSION.compare_exchange_strong(mine, nullptr);
  });

  // The greeting and the log line need no engine: a new client is greeted whatever
  // script runs now.
  conn->WRITELN("Connected to Tarnwell DBASE Script Engine!");
  StdOut::WriteLn(DateTime::FormatDateTime("ddd mmm dd : hh:nn:ss ", wvutil_environment::NOW()) +
                  conn->PeerIPAddress() + ":" + std::to_string(conn->PeerPort()));
  while (conn->ISCONNECTED() && (server == nullptr || server->ACTIVE())) {
    switch (conn->wait_for_line(stop >= 0 ? Quillmere::kSessionWaitMs : Quillmere::kSessionPollMs,
                                stop)) {
      case WvSock6::line_wait::ready: {
        const uint32_t read_before = conn->CHARACTERSPERSECONDRECEIVEDBYTES();
        run_session(conn);
        // A script that leaves the waiting bytes unread would otherwise run again at
        // once, for as long as they wait, on a full core.
        if (conn->CHARACTERSPERSECONDRECEIVEDBYTES() == read_before)
          wvutil_environment::DOSLEEPEX(1);
        break;
      }
      case WvSock6::line_wait::closed:
        conn->DISCONNECT();
        break;
      case WvSock6::line_wait::timed_out:
        break;
    }
  }
}

void THostApp::run_line(const std::string& line) {
  std::lock_guard<wvutil_threads::fifo_mutex> hold(engine_lock_);
  FENGINE->RUNLINE(line);
}

void THostApp::run_file(const std::string& file_name) {
  std::lock_guard<wvutil_threads::fifo_mutex> hold(engine_lock_);
  FENGINE->RUNFILE(file_name);
}

// Queue runs:
// 1. Join the queue. When a thread runs it, wait until this run is done (its error is
//    then this thread's) or this thread is told to take the queue over.
// 2. Otherwise, or when taking over, run the queue from its front: each run on this
//    thread with the socket functions pointed at that run's connection, under the
//    engine lock; its waiter is told when it is done.
// 3. Stop when the queue is empty, or hand it to the waiter at its front once this
//    thread's own run is done and kRunsPerTurn more have followed.
void THostApp::run_session(TTavoGenericServerSession* conn) {
  session_run me;
  me.conn = conn;
  std::unique_lock<std::mutex> hold(queue_mutex_);
  // 1.
  (last_ != nullptr ? last_->next : first_) = &me;
  last_ = &me;
  if (running_) {
    me.woken.wait(hold, [&] { return me.done || me.take_over; });
    if (me.done) {
      hold.unlock();
      if (me.error) std::rethrow_exception(me.error);
      return;
    }
  }
  running_ = true;
  // 2. This thread's own run is in the queue until this thread takes it.
  bool own_done = false;
  int after_own = 0;
  for (;;) {
    session_run* run = first_;
    // 3.
    if (run == nullptr) {
      running_ = false;
      break;
    }
    if (own_done && after_own >= Quillmere::kRunsPerTurn) {
      run->take_over = true;
      run->woken.notify_one();
      break;
    }
    first_ = run->next;
    if (first_ == nullptr) last_ = nullptr;
    hold.unlock();
    running_session_ = run->conn;
    try {
      run_file(Quillmere::session_program);
    } catch (...) {
      run->error = std::current_exception();
    }
    running_session_ = conn;
    hold.lock();
    if (run == &me) {
      own_done = true;
    } else {
      if (own_done) ++after_own;
      // Told while the mutex is held: once it is released the waiter may return, and
      // its record is gone.
      run->done = true;
      run->woken.notify_one();
    }
  }
  hold.unlock();
  if (me.error) std::rethrow_exception(me.error);
}

// ---- The interactive loop ----

void Quillmere::INTERACTIVEREPL() {
  StdOut::WriteLn("DBase III+ Script Engine for Morvane \xE2\x80\x94 Interactive Mode");
  StdOut::WriteLn("Type dBASE III+ commands or expressions. QUIT to exit.");
  StdOut::WriteLn("");
  std::string line;
  for (;;) {
    StdOut::Write(". ");
    if (!StdIn::ReadLine(line)) break;
    line = Text::Trim(line);
    if (line.empty()) continue;
    if (Text::UpperCase(line) == "QUIT") break;
    try {
      HOST->run_line(line);
    } catch (const Exception& e) {
      // Straight to standard output: shown also while SET CONSOLE is OFF.
      StdOut::WriteLn("** Error: " + e.Message());
    } catch (const std::exception& e) {
      StdOut::WriteLn(std::string("** Error: ") + e.what());
    }
  }
}

// ---- main ----

namespace {

// The P option's port: the text read as an integer (at most 255 characters; no
// integer gives 0), kept modulo 65536.
uint16_t read_port(std::string_view text) {
  int32_t value = 0;
  if (!Numbers::TryStrToInt(text.substr(0, 255), value)) value = 0;
  return static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFFu);
}

// A server that could not listen says so on standard error, in the system's words,
// before the remaining arguments are read; standard output keeps only what it always
// showed, so the failure is not taken for the not-found line that may follow.
void report_listen_failure(uint16_t port, int32_t status) {
  if (status <= 0) return;
  StdErr::WriteLn("Cannot listen on port " + std::to_string(port) + ": " + std::strerror(status));
}

// Steps after the banner: demonstration lines, options, then a program file or the
// interactive loop. Errors escape to main.
void run_program(int argc, char** argv) {
  using namespace Quillmere;
  StdOut::WriteLn(kBanner);
  HOST->run_line("? \"[HOST FUNC] Current Version: \" + GETVERSION()");
  HOST->run_line("? \"[HOST VARS] Host Time: \" + HOST_TIME");
  if (argc <= 1) {
    StdOut::WriteLn("");
    INTERACTIVEREPL();
    return;
  }
  session_program = argv[1];
  for (LOOP = 1; LOOP < argc; ++LOOP) {
    const std::string arg = argv[LOOP];
    WS = Text::UpperCase(arg);
    // A program file is never read as an option, whatever its path begins with.
    if (names_existing_file(arg)) continue;
    if (WS.size() < 2 || (WS[0] != '/' && WS[0] != '-')) continue;
    switch (WS[1]) {
      case 'P':
        HOSTPORT = read_port(std::string_view(WS).substr(2));
        break;
      case 'S':
        StdOut::WriteLn("> Starting Server on Port " + std::to_string(HOSTPORT));
        // Runs the accept loop here; returns only when it cannot listen.
        HOST->FSERVER->START("", HOSTPORT);
        report_listen_failure(HOSTPORT, HOST->FSERVER->FAILEDTOSTART());
        break;
      default:
        break;
    }
  }
  const std::string last = argv[argc - 1];
  if (names_existing_file(last)) {
    HOST->run_file(last);
  } else {
    StdOut::Write("\r\n");
    StdOut::WriteLn("File " + last + " not found.");
    INTERACTIVEREPL();
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace Quillmere;
  SystemStartup::Guard system;
  // 1. The host and its server, whose sessions the host serves.
  HOST = std::make_unique<THostApp>();
  HOST->FSERVER = std::make_unique<TTavoGenericServer>();
  THostApp* host = HOST.get();
  HOST->FSERVER->SetOnProcessSession([host](void* sender) { host->PROCESSSESSION(sender); });
  // 2. The engine with no dataset and its events; the variable write event stays unset.
  HOST->FENGINE = std::make_unique<TDB3Engine>(nullptr);
  HOST->FENGINE->SETONOUTPUT([host](const std::string& s) { host->OUTPUT(s); });
  HOST->FENGINE->SETONHOSTFUNC(
      [host](const std::string& name, const TDB3ValueList& args, TDB3Value& result, bool& handled) {
        host->HOSTFUNC(name, args, result, handled);
      });
  HOST->FENGINE->set_host_function_names(THostApp::serves);
  HOST->FENGINE->SETONHOSTGET([host](const std::string& name, TDB3Value& value, bool& handled) {
    host->HOSTGET(name, value, handled);
  });
  int status = 0;
  try {
    run_program(argc, argv);
  } catch (const Exception& e) {
    // Standard output is written unbuffered, so everything printed so far is out.
    std::fprintf(stderr, "%s: %s\n", e.ClassName(), e.Message().c_str());
    status = 217;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Exception: %s\n", e.what());
    status = 217;
  }
  HOST.reset();
  WS.clear();
  return status;
}
