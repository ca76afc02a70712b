// A listening socket that runs its accept loop on the thread calling START and gives
// each accepted connection a detached thread of its own, on which it calls the
// owner's session hook (OnProcessSession) with the connection as Sender.
//
//   TTavoGenericServer server;
//   server.SetOnProcessSession([](void* sender) {
//     auto* session = static_cast<TTavoGenericServerSession*>(sender);
//     session->WRITELN("hello");
//   });
//   server.STARTINBACKGROUND("127.0.0.1", 0);   // or START(...) on this thread
//   ...
//   server.STOP();
//
// The server counts active sessions (atomically), keeps first, latest and longest
// connection statistics and fires the optional idle, midnight and noon events from
// the accept loop, which sleeps in poll(2) on its listening socket between
// connections. There is no pool, but at most session_limit() sessions run at once
// (kSessionLimit unless lowered): a connection beyond that is accepted and closed at
// once, counted in refused_sessions(), and reported on standard output once for each
// run of such refusals, while the sessions already running go on. An exception
// escaping a session hook is printed on standard output and ends only that session.
// The destructor stops the accept loop and waits for running sessions, since they use
// the server's hooks and counters. STOP, PAUSE, RESUME and the read-only properties
// may be called from any thread; hooks and the session limit are set before the server
// starts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "classlib/DateTime.h"
#include "classlib/Object.h"
#include "netlib/WvSock6.h"
#include "netlib/wvutil_threads.h"

// The event type of the class library (the same alias as its dataset framework's):
// Sender is the object the event is about.
using TNotifyEvent = std::function<void(void* Sender)>;
// A filter on a new connection (Sender); False refuses it.
using TTavoSockOnSuccess = std::function<bool(void* Sender)>;

namespace wvsock_genericserver {

// The most sessions a server runs at once, each on a thread of its own; enough for a
// line service, and few enough that a connection flood cannot exhaust threads or
// memory.
constexpr int32_t kSessionLimit = 1024;
// The longest the accept loop sleeps between looks at its timers, and between looks
// at nothing when no timer event is hooked (STOP, PAUSE and RESUME wake it at once
// either way).
constexpr int32_t kLoopWaitMs = 250;
constexpr int32_t kLoopIdleWaitMs = 5000;

// How the server starts its threads: wvutil_threads::start_thread unless replaced.
// The starter owns the record once it returns and throws when no thread was started.
// A seam for tests; set it before servers start (an empty function restores the
// default).
using thread_starter = std::function<void(TOOTrick*)>;
void set_thread_starter(thread_starter starter);

}  // namespace wvsock_genericserver

// One accepted connection. The session thread owns it and frees it when the session
// ends; the hook must not keep it.
class TTavoGenericServerSession : public TTavoSock {
 public:
  void* FPLISTENER = nullptr;  // not owned: the server that accepted it
};

// The arguments of a background start.
class TBackgroundStartupParms : public TObject {
 public:
  std::string BINDTO;
  int32_t PORT = 0;
};

class TTavoGenericServer : public TTavoSock {
 public:
  TTavoGenericServer();
  // Stops the accept loop and waits until it and every session thread have ended.
  ~TTavoGenericServer() override;

  // Fields in their declared order (flags and figures that threads share are atomic).
  TObject* FCONFIGURATION = nullptr;  // not owned: the owner's slot
  TDateTime FTODAY = 0;
  std::atomic<bool> FACTIVE{false};
  std::atomic<int32_t> FFAILEDTOSTART{-1};
  int32_t FACTIVECONNECTIONCOUNT = 0;  // changed only by LOCKEDINC / LOCKEDDEC
  std::atomic<uint32_t> FLONGESTCONNECTION{0};
  std::atomic<TDateTime> FFIRSTCONNECTION{0};
  std::atomic<TDateTime> FLATESTCONNECTION{0};
  TTavoSockOnSuccess FONACCEPTCONNECTION;
  TNotifyEvent FONPROCESSSESSION;
  TNotifyEvent FONENDSESSION;
  TNotifyEvent FONGOINGIDLE;
  TNotifyEvent FONMIDNIGHT;
  TNotifyEvent FONNOON;
  std::atomic<bool> FSUSPENDED{false};
  std::atomic<uint32_t> FIDLETIMEOUT{120000};
  std::string DESCRIPTION;

  // --- Properties ---
  TObject* CONFIGURATION() const { return FCONFIGURATION; }
  void SetCONFIGURATION(TObject* v) { FCONFIGURATION = v; }
  bool ACTIVE() const { return FACTIVE; }
  // -1 not started or stopped, 0 listening, otherwise the status of the failed listen.
  int32_t FAILEDTOSTART() const { return FFAILEDTOSTART; }
  int32_t ACTIVECONNECTIONCOUNT() const;
  uint32_t LONGESTCONNECTION() const { return FLONGESTCONNECTION; }
  TDateTime FIRSTCONNECTION() const { return FFIRSTCONNECTION; }
  TDateTime LATESTCONNECTION() const { return FLATESTCONNECTION; }
  bool SUSPENDED() const { return FSUSPENDED; }
  uint32_t IDLETIMEOUT() const { return FIDLETIMEOUT; }
  void SetIDLETIMEOUT(uint32_t ms) { FIDLETIMEOUT = ms; }
  void SetONACCEPTCONNECTION(TTavoSockOnSuccess f) { FONACCEPTCONNECTION = std::move(f); }
  void SetOnProcessSession(TNotifyEvent f) { FONPROCESSSESSION = std::move(f); }
  void SetONENDSESSION(TNotifyEvent f) { FONENDSESSION = std::move(f); }
  void SetONGOINGIDLE(TNotifyEvent f) { FONGOINGIDLE = std::move(f); }
  void SetONMIDNIGHT(TNotifyEvent f) { FONMIDNIGHT = std::move(f); }
  void SetONNOON(TNotifyEvent f) { FONNOON = std::move(f); }
  const TNotifyEvent& OnProcessSession() const { return FONPROCESSSESSION; }

  // The port the server listens on (the one the system chose for port 0), 0 when it
  // does not listen.
  int32_t listening_port() const { return listening_port_; }
  // The most sessions that run at once. set_session_limit keeps n within 1 ..
  // kSessionLimit: the limit can be lowered (a test does), never raised past it.
  int32_t session_limit() const { return session_limit_; }
  void set_session_limit(int32_t n);
  // Connections closed at once because session_limit() sessions were running.
  uint32_t refused_sessions() const { return refused_sessions_; }
  // A descriptor that polls readable from STOP until the server listens again (-1 when
  // the system gave none): sessions sleep on it beside their socket, so they need no
  // short time-outs to notice the end. The server owns it.
  int32_t stop_handle() const { return stop_fd_; }

  // Listens and runs the accept loop on this thread; returns when the loop ends
  // (STOP) or at once when listening fails (FAILEDTOSTART then holds the status).
  // Throws Exception when no OnProcessSession hook is set.
  void START(std::string_view BINDTOIPV4, int32_t PORT);
  // Runs START on a new thread; returns once the server listens or has failed to.
  // Throws like START.
  void STARTINBACKGROUND(std::string_view BINDTOIPV4, int32_t PORT);
  void STOP();
  void PAUSE();
  void RESUME();

  // Thread bodies: one session (Sender is the connection, which this call frees) and
  // the background start (Sender is a TBackgroundStartupParms, freed here).
  void INTERNALPROCESSSESSION(TObject* SENDER);
  void INTERNALSTARTUP(TObject* SENDER);

 private:
  void hand_off(std::unique_ptr<TTavoGenericServerSession> connection);
  // Counts a session thread about to start; false (nothing counted) at the limit.
  bool reserve_session();
  // Closes the spare's connection for want of room and makes a fresh spare.
  void refuse_spare();
  // Sleeps up to ms until a connection (or datagram) is pending, or STOP, PAUSE or
  // RESUME wakes the loop; true when one is pending and the loop accepts.
  bool wait_for_listener(int32_t ms);
  int32_t loop_wait_ms(int64_t idle_start, bool idle_fired) const;
  void wake_loop();
  void check_timers(int64_t& idle_start, bool& idle_fired, bool& noon_fired);
  void thread_started(int32_t& counter);
  void thread_ended(int32_t& counter);

  std::unique_ptr<TTavoGenericServerSession> spare_;
  std::atomic<int32_t> listening_port_{0};
  std::atomic<int32_t> session_limit_{wvsock_genericserver::kSessionLimit};
  std::atomic<uint32_t> refused_sessions_{0};
  bool refusing_ = false;  // the accept loop's: the current run of refusals is reported
  int32_t wake_fd_ = -1;   // an eventfd that STOP, PAUSE and RESUME signal; owned
  int32_t stop_fd_ = -1;   // an eventfd signalled by STOP, cleared by START; owned
  // Threads that still use this object: sessions, the accept loop, a background start.
  std::mutex threads_mutex_;
  std::condition_variable threads_cv_;
  int32_t session_threads_ = 0;
  int32_t loop_threads_ = 0;
  int32_t startup_threads_ = 0;
};
