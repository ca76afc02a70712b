#include "netlib/wvsock_genericserver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <exception>

#include "classlib/Exception.h"
#include "classlib/ScopeGuard.h"
#include "classlib/StdOut.h"
#include "netlib/wvutil_environment.h"
#include "netlib/wvutil_numeric.h"
#include "netlib/wvutil_threads.h"

namespace env = wvutil_environment;

namespace {

constexpr const char* kNoHook = "You must hook OnProcessSession before starting the server!";
constexpr const char* kLowPort =
    "Listener Thread: OS Kernel blocks ports 1-1024 for non-root users!";
constexpr const char* kForkException = "Fork Exception: ";
constexpr const char* kBackgroundException = "Background exception ";
constexpr const char* kSessionException = "Exception in Generic Server OnProcessSession: ";
constexpr const char* kDescription = "Tavo generic TCP/UDP server, one thread per connection";
constexpr const char* kSessionLimitReached[] = {
    "Session limit of ", " reached: new connections are closed until a session ends"};

// The message of whatever was thrown.
std::string message_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Exception& x) {
    return x.Message();
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

TDateTime whole_day(TDateTime t) { return std::floor(t); }

// The fraction of the day times 10000, truncated: 5000 from 12:00:00.000 to just
// before 12:00:08.640.
int64_t day_ten_thousandths(TDateTime t) {
  return static_cast<int64_t>((t - std::floor(t)) * 10000.0);
}

// Calls an optional handler of the accept loop; what it throws is swallowed.
void fire(const TNotifyEvent& handler, void* sender) {
  if (!handler) return;
  try {
    handler(sender);
  } catch (...) {
  }
}

wvsock_genericserver::thread_starter g_starter;

void start_thread(TOOTrick* trick) {
  if (g_starter)
    g_starter(trick);
  else
    wvutil_threads::start_thread(trick);
}

}  // namespace

void wvsock_genericserver::set_thread_starter(thread_starter starter) {
  g_starter = std::move(starter);
}

TTavoGenericServer::TTavoGenericServer()
    : FTODAY(whole_day(env::NOW())),
      DESCRIPTION(kDescription),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TTavoGenericServer::~TTavoGenericServer() {
  STOP();
  {
    std::unique_lock<std::mutex> lock(threads_mutex_);
    threads_cv_.wait(lock, [this] {
      return session_threads_ == 0 && loop_threads_ == 0 && startup_threads_ == 0;
    });
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void TTavoGenericServer::set_session_limit(int32_t n) {
  session_limit_ = std::clamp(n, 1, wvsock_genericserver::kSessionLimit);
}

// Without an eventfd (the system refused one) the loop still sees the flags at its
// next look, at most kLoopWaitMs later.
namespace {

// Raises an eventfd; a full counter (or none at all) changes nothing.
void signal_event(int32_t fd) {
  if (fd < 0) return;
  const uint64_t one = 1;
  const ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}

void clear_event(int32_t fd) {
  if (fd < 0) return;
  uint64_t count = 0;
  const ssize_t n = ::read(fd, &count, sizeof count);
  (void)n;  // nothing to read: it was clear
}

}  // namespace

void TTavoGenericServer::wake_loop() { signal_event(wake_fd_); }

int32_t TTavoGenericServer::ACTIVECONNECTIONCOUNT() const {
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(FACTIVECONNECTIONCOUNT)).load();
}

void TTavoGenericServer::thread_started(int32_t& counter) {
  std::lock_guard<std::mutex> lock(threads_mutex_);
  ++counter;
}

void TTavoGenericServer::thread_ended(int32_t& counter) {
  std::lock_guard<std::mutex> lock(threads_mutex_);
  --counter;
  threads_cv_.notify_all();
}

void TTavoGenericServer::STOP() {
  FACTIVE = false;
  signal_event(stop_fd_);
  wake_loop();
  env::DOSLEEPEX(0);
}

void TTavoGenericServer::PAUSE() {
  FSUSPENDED = true;
  wake_loop();
  env::DOSLEEPEX(0);
}

void TTavoGenericServer::RESUME() {
  FSUSPENDED = false;
  wake_loop();
  env::DOSLEEPEX(0);
}

bool TTavoGenericServer::wait_for_listener(int32_t ms) {
  // While suspended nothing is accepted, so only a wake-up ends the sleep early.
  pollfd fds[2] = {{FSUSPENDED ? -1 : SOCKETHANDLE, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  const int r = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, ms);
  if (r <= 0) return false;
  if (fds[1].revents & POLLIN) clear_event(wake_fd_);  // a racing signal wakes the next sleep
  return FACTIVE && !FSUSPENDED && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

// The sleep ends in time for the idle event; the midnight and noon checks need no more
// than kLoopWaitMs (the noon window lasts 8.64 s).
int32_t TTavoGenericServer::loop_wait_ms(int64_t idle_start, bool idle_fired) const {
  const bool timers = FONGOINGIDLE || FONMIDNIGHT || FONNOON;
  int64_t ms = timers || wake_fd_ < 0 ? wvsock_genericserver::kLoopWaitMs
                                      : wvsock_genericserver::kLoopIdleWaitMs;
  if (FONGOINGIDLE && !idle_fired)
    ms = std::min(ms,
                  std::max<int64_t>(0, int64_t{FIDLETIMEOUT} - env::elapsed_since(idle_start)) + 1);
  return static_cast<int32_t>(ms);
}

bool TTavoGenericServer::reserve_session() {
  std::lock_guard<std::mutex> lock(threads_mutex_);
  if (session_threads_ >= session_limit_) return false;
  ++session_threads_;
  return true;
}

void TTavoGenericServer::refuse_spare() {
  // Counted before the close, so whoever sees the connection closed sees it counted.
  ++refused_sessions_;
  spare_->CLOSENOW();
  spare_ = std::make_unique<TTavoGenericServerSession>();
  if (refusing_) return;
  refusing_ = true;
  StdOut::WriteLn(kSessionLimitReached[0] + std::to_string(session_limit_.load()) +
                  kSessionLimitReached[1]);
}

void TTavoGenericServer::START(std::string_view BINDTOIPV4, int32_t PORT) {
  // 1.
  FFAILEDTOSTART = -1;
  if (!FONPROCESSSESSION) throw Exception(kNoHook);
  thread_started(loop_threads_);
  ScopeGuard::on_exit loop_ended([this] { thread_ended(loop_threads_); });
  // 2.
  TTavoNewListen params;
  params.Port = static_cast<uint16_t>(PORT);
  params.AcceptQueue = 128;
  if (FBISUDP) params.SetUseUDP(true);
  SetBindTo(BINDTOIPV4);
  // 3.
  if (!LISTEN(params)) {
    int32_t status = FERRSTATUS != 0 ? FERRSTATUS : EINVAL;
    if (status == EACCES && PORT < 1025) StdOut::WriteLn(kLowPort);
    FFAILEDTOSTART = status;
    return;
  }
  // 4. ACTIVE is raised before FAILEDTOSTART reports success, so a STOP that follows
  // a background start at once is never lost.
  listening_port_ = GETLOCALPORT();
  spare_ = std::make_unique<TTavoGenericServerSession>();
  clear_event(stop_fd_);
  FACTIVE = true;
  FFAILEDTOSTART = 0;
  int64_t idle_start = env::TIMECOUNTER();
  bool idle_fired = false;
  bool noon_fired = false;
  // 5. The loop sleeps on the listening socket; ACCEPT's own wait then finds the
  // connection at once.
  while (FACTIVE) {
    if (wait_for_listener(loop_wait_ms(idle_start, idle_fired)) && ACCEPT(spare_.get())) {
      // 5a.1 to 5a.2
      idle_start = env::TIMECOUNTER();
      idle_fired = false;
      spare_->FPLISTENER = this;
      // 5a.3 A datagram becomes the session data of its own connection.
      if (FBISUDP) {
        std::unique_ptr<std::string> own = std::move(FPSESSIONDATA);
        FERRSTATUS = 0;
        std::string datagram = READSTR(-1);
        bool received = FERRSTATUS == 0;
        FPSESSIONDATA = std::move(own);
        if (!received) continue;  // nothing arrived after all
        spare_->FPSESSIONDATA = std::make_unique<std::string>(std::move(datagram));
        spare_->SetIsUDPMode(true);
        spare_->SOCKCLIENTSETGLOBAL(GLOBALPEERIPADDRESS, static_cast<uint16_t>(GLOBALPEERPORT));
      }
      // 5a.4 to 5a.5, when there is room for another session.
      if (!reserve_session()) {
        refuse_spare();
        continue;
      }
      refusing_ = false;
      hand_off(std::move(spare_));
      spare_ = std::make_unique<TTavoGenericServerSession>();
    } else {
      // 5b.
      env::PROCESSWINDOWSMESSAGEQUEUE();
      check_timers(idle_start, idle_fired, noon_fired);
    }
  }
  // 6.
  spare_.reset();
  listening_port_ = 0;
  FFAILEDTOSTART = -1;
  CLOSENOW();
}

void TTavoGenericServer::check_timers(int64_t& idle_start, bool& idle_fired, bool& noon_fired) {
  // 1. Idle, measured wrap-safe.
  if (FONGOINGIDLE && !idle_fired && env::elapsed_since(idle_start) > int64_t{FIDLETIMEOUT}) {
    fire(FONGOINGIDLE, this);
    idle_fired = true;
  }
  // 2. Midnight.
  if (FONMIDNIGHT) {
    TDateTime today = whole_day(env::NOW());
    if (today != FTODAY) {
      fire(FONMIDNIGHT, this);
      noon_fired = false;
      FTODAY = today;
    }
  }
  // 3. Noon; the wait for the noon window to pass ends early on STOP.
  if (FONNOON && !noon_fired && day_ten_thousandths(env::NOW()) == 5000) {
    noon_fired = true;
    fire(FONNOON, this);
    while (FACTIVE && day_ten_thousandths(env::NOW()) == 5000) env::DOSLEEPEX(10);
  }
}

void TTavoGenericServer::hand_off(std::unique_ptr<TTavoGenericServerSession> connection) {
  auto trick = std::make_unique<TOOTrick>();
  trick->OOFUNC = [this](TObject* sender) { INTERNALPROCESSSESSION(sender); };
  trick->SENDERPARAMETER = connection.get();
  try {
    start_thread(trick.get());
  } catch (...) {
    // The thread never ran: its connection and record are freed here and the loop
    // goes on.
    StdOut::WriteLn(kForkException + message_of(std::current_exception()));
    thread_ended(session_threads_);
    return;
  }
  trick.release();       // now the thread's
  connection.release();  // freed by INTERNALPROCESSSESSION
}

void TTavoGenericServer::INTERNALPROCESSSESSION(TObject* SENDER) {
  // The guard outlives the connection: the destructor may go on only once both the
  // connection is freed and this thread is done with the server.
  ScopeGuard::on_exit session_ended([this] { thread_ended(session_threads_); });
  std::unique_ptr<TTavoGenericServerSession> connection(
      static_cast<TTavoGenericServerSession*>(SENDER));
  // 1. A refused connection is closed and not counted; a filter that throws refuses.
  if (FONACCEPTCONNECTION) {
    bool accepted = false;
    try {
      accepted = FONACCEPTCONNECTION(connection.get());
    } catch (...) {
    }
    if (!accepted) {
      connection->DISCONNECT();
      return;
    }
  }
  // 2.
  wvutil_numeric::LOCKEDINC(FACTIVECONNECTIONCOUNT);
  TDateTime now = env::NOW();
  FLATESTCONNECTION = now;
  TDateTime unset = 0;
  FFIRSTCONNECTION.compare_exchange_strong(unset, now);
  int64_t start = env::TIMECOUNTER();
  // 3. Nothing escapes the session thread.
  try {
    FONPROCESSSESSION(connection.get());
  } catch (...) {
    StdOut::WriteLn(kSessionException + message_of(std::current_exception()));
  }
  // 4.
  uint32_t duration = static_cast<uint32_t>(env::elapsed_since(start));
  uint32_t longest = FLONGESTCONNECTION;
  while (duration > longest && !FLONGESTCONNECTION.compare_exchange_weak(longest, duration)) {
  }
  // 5.
  connection->DISCONNECT();
  fire(FONENDSESSION, connection.get());
  connection.reset();
  wvutil_numeric::LOCKEDDEC(FACTIVECONNECTIONCOUNT);
}

void TTavoGenericServer::STARTINBACKGROUND(std::string_view BINDTOIPV4, int32_t PORT) {
  // 1.
  FFAILEDTOSTART = -1;
  if (!FONPROCESSSESSION) throw Exception(kNoHook);
  // 2. The whole bind text is kept: a Unix-domain path is longer than dotted text.
  auto parms = std::make_unique<TBackgroundStartupParms>();
  parms->BINDTO = std::string(BINDTOIPV4);
  parms->PORT = PORT;
  auto trick = std::make_unique<TOOTrick>();
  trick->OOFUNC = [this](TObject* sender) { INTERNALSTARTUP(sender); };
  trick->SENDERPARAMETER = parms.get();
  thread_started(startup_threads_);
  try {
    start_thread(trick.get());
  } catch (...) {
    StdOut::WriteLn(kBackgroundException + message_of(std::current_exception()));
    thread_ended(startup_threads_);
    return;
  }
  trick.release();
  parms.release();
  // 3. Until the server listens, or the start has failed or ended.
  for (;;) {
    if (FFAILEDTOSTART >= 0) return;
    {
      std::lock_guard<std::mutex> lock(threads_mutex_);
      if (startup_threads_ == 0) return;
    }
    env::DOSLEEPEX(1);
  }
}

void TTavoGenericServer::INTERNALSTARTUP(TObject* SENDER) {
  std::unique_ptr<TBackgroundStartupParms> parms(static_cast<TBackgroundStartupParms*>(SENDER));
  try {
    START(parms->BINDTO, parms->PORT);
  } catch (...) {
    StdOut::WriteLn(kBackgroundException + message_of(std::current_exception()));
  }
  parms.reset();
  thread_ended(startup_threads_);
}
