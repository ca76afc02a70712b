// The generic server: start and stop, the accept loop, one thread per session, the
// active count, the refuse filter, statistics, idle/midnight/noon events, failures.
#include "netlib/wvsock_genericserver.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "classlib/DateTime.h"
#include "classlib/Exception.h"
#include "classlib/StdOut.h"
#include "netlib/wvutil_environment.h"
#include "socket_test_support.h"

using socket_test::CapturedOutput;
using socket_test::wait_until;

namespace {

// A client connected to port, greeted or not.
std::unique_ptr<TTavoSock> connect_to(int32_t port) {
  // Returns nullptr when the connect fails, which lets the tests assert that nothing listens.
  // Nagle is turned off so that each short line goes out at once instead of being held back for
  // merging.
  auto c = std::make_unique<TTavoSock>();
  TTavoNewConnect cp;
  cp.Port = static_cast<uint16_t>(port);
  cp.UseNAGLE = false;
  if (!c->CONNECT(cp)) return nullptr;
  return c;
}

// A session hook that echoes lines until the peer leaves or sends "bye".
void echo_session(void* sender) {
  // The server passes its session object as sender. The "hi" greeting tells a client that the
  // session thread is running before the client relies on it.
  auto* s = static_cast<TTavoGenericServerSession*>(sender);
  s->WRITELN("hi");
  while (s->ISCONNECTED()) {
    if (!s->ISREADABLE()) continue;
    // A socket that is readable with nothing waiting is taken as the peer having closed. Returning
    // ends the session, which lowers ACTIVECONNECTIONCOUNT.
    if (s->GETCOUNTWAITING() == 0) break;
    std::string line = s->READLN(5000);
    if (line == "bye") break;
    s->WRITELN(line);
  }
}

}  // namespace

TEST(GenericServer, InitialState) {
  TTavoGenericServer server;
  // -1 means not started; after a good start it reads 0, and it goes back to -1 once the loop ends
  // after STOP.
  EXPECT_EQ(server.FAILEDTOSTART(), -1);
  EXPECT_FALSE(server.ACTIVE());
  EXPECT_EQ(server.ACTIVECONNECTIONCOUNT(), 0);
  EXPECT_EQ(server.IDLETIMEOUT(), 120000u);
  EXPECT_EQ(server.FIRSTCONNECTION(), 0);
  EXPECT_EQ(server.CONFIGURATION(), nullptr);
  // FTODAY holds today's whole day serial, the integer part of NOW().
  EXPECT_EQ(server.FTODAY, std::floor(wvutil_environment::NOW()));
  EXPECT_FALSE(server.DESCRIPTION.empty());
}

// The hook check comes before any socket is opened: SOCKETHANDLE stays -1 and FAILEDTOSTART keeps
// -1, in both the blocking and the background start.
TEST(GenericServer, StartWithoutHookRaises) {
  TTavoGenericServer server;
  try {
    server.START("127.0.0.1", 0);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "You must hook OnProcessSession before starting the server!");
  }
  EXPECT_EQ(server.FAILEDTOSTART(), -1);
  EXPECT_EQ(server.SOCKETHANDLE, -1);
  EXPECT_THROW(server.STARTINBACKGROUND("127.0.0.1", 0), Exception);
  EXPECT_EQ(server.FAILEDTOSTART(), -1);
}

TEST(GenericServer, BackgroundStartServesAndStops) {
  TTavoGenericServer server;
  server.SetOnProcessSession(echo_session);
  // Port 0 lets the system pick a port, and listening_port reports the one actually bound.
  server.STARTINBACKGROUND("127.0.0.1", 0);
  ASSERT_EQ(server.FAILEDTOSTART(), 0);
  EXPECT_TRUE(server.ACTIVE());
  int32_t port = server.listening_port();
  ASSERT_GT(port, 0);
  auto c = connect_to(port);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->READLN(5000), "hi");
  c->WRITELN("one");
  EXPECT_EQ(c->READLN(5000), "one");
  // The count includes the session that is still in its echo loop.
  EXPECT_EQ(server.ACTIVECONNECTIONCOUNT(), 1);
  c->WRITELN("bye");
  EXPECT_TRUE(wait_until([&] { return server.ACTIVECONNECTIONCOUNT() == 0; }));
  // STOP returns before the loop has finished, so the test waits, bounded, for FAILEDTOSTART and
  // SOCKETHANDLE to return to -1.
  server.STOP();
  EXPECT_TRUE(wait_until([&] { return server.FAILEDTOSTART() == -1; }));
  EXPECT_TRUE(wait_until([&] { return server.SOCKETHANDLE == -1; }));
  EXPECT_FALSE(connect_to(port));  // nothing listens any more
}

// A second server on a port already bound reports 98 in FAILEDTOSTART. START then returns instead
// of blocking, and STARTINBACKGROUND returns with ACTIVE still false.
TEST(GenericServer, PortInUseReturnsAtOnce) {
  TTavoGenericServer first;
  first.SetOnProcessSession(echo_session);
  first.STARTINBACKGROUND("127.0.0.1", 0);
  ASSERT_EQ(first.FAILEDTOSTART(), 0);

  TTavoGenericServer second;
  second.SetOnProcessSession(echo_session);
  second.START("127.0.0.1", first.listening_port());  // on this thread: returns
  EXPECT_EQ(second.FAILEDTOSTART(), 98);
  TTavoGenericServer third;
  third.SetOnProcessSession(echo_session);
  third.STARTINBACKGROUND("127.0.0.1", first.listening_port());  // returns too
  EXPECT_EQ(third.FAILEDTOSTART(), 98);
  EXPECT_FALSE(third.ACTIVE());
}

TEST(GenericServer, RefusedConnectionIsClosedAndNotCounted) {
  TTavoGenericServer server;
  std::atomic<int> sessions{0};
  server.SetOnProcessSession([&](void*) { ++sessions; });
  // The filter refuses a connection when it returns false; the peer here is loopback, so every
  // connection is refused. The refused socket is closed without a session, the count stays 0, and
  // neither connection time is set.
  server.SetONACCEPTCONNECTION(
      [](void* sender) { return static_cast<TTavoSock*>(sender)->PeerIPAddress() != "127.0.0.1"; });
  server.STARTINBACKGROUND("127.0.0.1", 0);
  ASSERT_EQ(server.FAILEDTOSTART(), 0);
  auto c = connect_to(server.listening_port());
  ASSERT_TRUE(c);
  // The refused client reads the end of the stream.
  EXPECT_TRUE(wait_until([&] { return c->DROPPEDCONNECTION(); }));
  EXPECT_EQ(sessions, 0);
  EXPECT_EQ(server.ACTIVECONNECTIONCOUNT(), 0);
  EXPECT_EQ(server.FIRSTCONNECTION(), 0);
  EXPECT_EQ(server.LATESTCONNECTION(), 0);
}

TEST(GenericServer, StatisticsOfFirstAndLatestConnection) {
  // The clock is pinned so that the two sessions get different times.
  std::atomic<int64_t> fake_seconds{1700000000};
  // The inner block destroys the server before the hook is removed, so the server's threads read
  // only the pinned clock.
  DateTime::SetClockHook([&] { return DateTime::WallTime{fake_seconds.load(), 0}; });
  {
    TTavoGenericServer server;
    std::atomic<int> done{0};
    server.SetOnProcessSession([&](void*) { ++done; });
    server.STARTINBACKGROUND("127.0.0.1", 0);
    ASSERT_EQ(server.FAILEDTOSTART(), 0);
    auto a = connect_to(server.listening_port());
    ASSERT_TRUE(wait_until([&] { return done == 1; }));
    EXPECT_NE(server.FIRSTCONNECTION(), 0);
    EXPECT_EQ(server.FIRSTCONNECTION(), server.LATESTCONNECTION());
    // Only the second connection sees the later time, so LATESTCONNECTION moves while
    // FIRSTCONNECTION keeps the first.
    fake_seconds += 60;
    auto b = connect_to(server.listening_port());
    ASSERT_TRUE(wait_until([&] { return done == 2; }));
    EXPECT_TRUE(wait_until([&] { return server.ACTIVECONNECTIONCOUNT() == 0; }));
    EXPECT_NE(server.FIRSTCONNECTION(), server.LATESTCONNECTION());
    // Both times are day serials, so 60 seconds apart is 60 / 86400 ≈ 0.000694 days.
    EXPECT_NEAR(server.LATESTCONNECTION() - server.FIRSTCONNECTION(), 60.0 / 86400.0, 1e-6);
    server.STOP();
  }
  DateTime::SetClockHook(nullptr);
}

// An exception from the hook, of the library's type or a standard one, is caught in its own
// session and printed with a fixed prefix and its message. The connection is closed and
// ONENDSESSION still fires, and the next client is served.
TEST(GenericServer, ExceptionInHookIsPrintedAndEndsOnlyThatSession) {
  CapturedOutput out;
  {
    TTavoGenericServer server;
    std::atomic<int> ended{0};
    server.SetOnProcessSession([](void* sender) {
      auto* s = static_cast<TTavoSock*>(sender);
      std::string line = s->READLN(5000);
      // Exception fills in its arguments like printf, so the printed text reads "session went
      // wrong: fail".
      if (line == "fail") throw Exception("session went wrong: %s", line);
      if (line == "std") throw std::runtime_error("plain failure");
      s->WRITELN("ok " + line);
    });
    server.SetONENDSESSION([&](void*) { ++ended; });
    server.STARTINBACKGROUND("127.0.0.1", 0);
    ASSERT_EQ(server.FAILEDTOSTART(), 0);
    auto a = connect_to(server.listening_port());
    a->WRITELN("fail");
    EXPECT_TRUE(wait_until([&] { return a->DROPPEDCONNECTION(); }));
    auto b = connect_to(server.listening_port());
    b->WRITELN("std");
    EXPECT_TRUE(wait_until([&] { return b->DROPPEDCONNECTION(); }));
    auto c = connect_to(server.listening_port());
    c->WRITELN("fine");
    EXPECT_EQ(c->READLN(5000), "ok fine");
    EXPECT_TRUE(wait_until([&] { return ended == 3; }));
    // The end-of-session event fires before the session leaves the count.
    EXPECT_TRUE(wait_until([&] { return server.ACTIVECONNECTIONCOUNT() == 0; }));
  }
  // The text is read after the block has destroyed the server, so every session has printed by
  // then.
  std::string text = out.text();
  EXPECT_NE(text.find("Exception in Generic Server OnProcessSession: session went wrong: fail\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Exception in Generic Server OnProcessSession: plain failure\n"),
            std::string::npos)
      << text;
}

// START runs on its own thread because it blocks until the loop ends. A STOP called inside the
// session makes START return while that session still runs and is counted; release then lets it
// end so the count reaches 0.
TEST(GenericServer, StopFromASessionEndsTheLoopWhileTheSessionRuns) {
  TTavoGenericServer server;
  std::atomic<bool> in_session{false};
  std::atomic<bool> release{false};
  server.SetOnProcessSession([&](void*) {
    in_session = true;
    server.STOP();
    // This acts as a bounded sleep until the test sets release.
    wait_until([&] { return release.load(); }, 10000);
  });
  std::atomic<bool> returned{false};
  std::thread loop([&] {
    server.START("127.0.0.1", 0);
    returned = true;
  });
  ASSERT_TRUE(wait_until([&] { return server.FAILEDTOSTART() == 0; }));
  auto c = connect_to(server.listening_port());
  ASSERT_TRUE(c);
  EXPECT_TRUE(wait_until([&] { return returned.load(); }));
  EXPECT_TRUE(in_session);
  EXPECT_EQ(server.FAILEDTOSTART(), -1);
  EXPECT_EQ(server.ACTIVECONNECTIONCOUNT(), 1);  // the session still runs
  release = true;
  loop.join();
  EXPECT_TRUE(wait_until([&] { return server.ACTIVECONNECTIONCOUNT() == 0; }));
}

// The session is blocked in READLN when the server's scope ends, and late writes after about 50
// ms. finished being true right after the block shows that the destructor waited for the session.
// c and late are declared outside the block so that they outlive the server.
TEST(GenericServer, DestructorWaitsForRunningSessions) {
  std::atomic<bool> finished{false};
  std::unique_ptr<TTavoSock> c;
  std::thread late;
  {
    TTavoGenericServer server;
    std::atomic<bool> started{false};
    server.SetOnProcessSession([&](void* sender) {
      started = true;
      auto* s = static_cast<TTavoSock*>(sender);
      s->READLN(5000);  // until the client speaks
      finished = true;
    });
    server.STARTINBACKGROUND("127.0.0.1", 0);
    c = connect_to(server.listening_port());
    ASSERT_TRUE(wait_until([&] { return started.load(); }));
    late = std::thread([&] {
      // A predicate that never holds turns wait_until into a 50 ms sleep.
      wait_until([] { return false; }, 50);
      c->WRITELN("done");
    });
  }
  EXPECT_TRUE(finished);
  late.join();
}

// An idle timeout of 60 makes the first idle event come quickly, and the event's sender is the
// server itself. Only a new connection re-arms the event; quiet time alone does not.
TEST(GenericServer, IdleFiresOncePerQuietPeriod) {
  TTavoGenericServer server;
  std::atomic<int> idle{0};
  server.SetOnProcessSession([](void*) {});
  server.SetIDLETIMEOUT(60);
  server.SetONGOINGIDLE([&](void* sender) {
    EXPECT_EQ(sender, &server);
    ++idle;
  });
  server.STARTINBACKGROUND("127.0.0.1", 0);
  ASSERT_TRUE(wait_until([&] { return idle == 1; }));
  // No second event without another connection, however long it stays quiet.
  wait_until([] { return false; }, 200);
  EXPECT_EQ(idle, 1);
  auto c = connect_to(server.listening_port());
  EXPECT_TRUE(wait_until([&] { return idle == 2; }));
  server.STOP();
}

TEST(GenericServer, MidnightAndNoonEvents) {
  // Local 11:59:59 of some day, then noon, then the next day's noon.
  DateTime::LocalTime lt = DateTime::ToLocal(1700000000);
  // Subtracting the seconds since local midnight gives that day's midnight, and adding 11*3600 +
  // 59*60 + 59 = 43199 puts the clock one second before noon.
  std::atomic<int64_t> fake{1700000000 - ((lt.hour * 60 + lt.minute) * 60 + lt.second) + 11 * 3600 +
                            59 * 60 + 59};
  DateTime::SetClockHook([&] { return DateTime::WallTime{fake.load(), 0}; });
  {
    TTavoGenericServer server;
    std::atomic<int> midnight{0}, noon{0};
    server.SetOnProcessSession([](void*) {});
    server.SetONMIDNIGHT([&](void*) { ++midnight; });
    server.SetONNOON([&](void*) {
      ++noon;
      // The server swallows the noon hook's throw, and its loop keeps running and fires noon again
      // the next day.
      throw Exception("swallowed");
    });
    server.STARTINBACKGROUND("127.0.0.1", 0);
    ASSERT_EQ(server.FAILEDTOSTART(), 0);
    wait_until([] { return false; }, 60);
    EXPECT_EQ(noon, 0);
    fake += 1;  // 12:00:00
    ASSERT_TRUE(wait_until([&] { return noon == 1; }));
    fake += 10;  // past the noon window: no second noon the same day
    wait_until([] { return false; }, 60);
    EXPECT_EQ(noon, 1);
    EXPECT_EQ(midnight, 0);
    // From 12:00:11 this lands on the next day's 12:00:00 and crosses midnight. The test waits for
    // midnight first, then moves one more second before it expects the second noon.
    fake += 24 * 3600 - 11;  // the next day's noon
    ASSERT_TRUE(wait_until([&] { return midnight == 1; }));
    EXPECT_EQ(noon, 1);
    fake += 1;
    EXPECT_TRUE(wait_until([&] { return noon == 2; }));
    server.STOP();
  }
  DateTime::SetClockHook(nullptr);
}

// A paused server still binds and listens, so the start succeeds and the connect goes through;
// only the accepting waits for RESUME.
TEST(GenericServer, PausedServerAcceptsNothingUntilResumed) {
  TTavoGenericServer server;
  std::atomic<int> sessions{0};
  server.SetOnProcessSession([&](void*) { ++sessions; });
  server.PAUSE();  // before the loop starts, so no accept can be under way
  EXPECT_TRUE(server.SUSPENDED());
  server.STARTINBACKGROUND("127.0.0.1", 0);
  ASSERT_EQ(server.FAILEDTOSTART(), 0);
  auto c = connect_to(server.listening_port());  // queued by the kernel
  wait_until([] { return false; }, 100);
  EXPECT_EQ(sessions, 0);
  server.RESUME();
  EXPECT_TRUE(wait_until([&] { return sessions == 1; }));
  server.STOP();
}

TEST(GenericServer, TwoHundredConcurrentConnectionsExchangeLines) {
  // Each connection uses two descriptors in this process, the client and the accepted side, so 200
  // connections need more than 400. A soft limit below 1024 is raised toward 1024, capped by the
  // hard limit.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 1024) {
    rlimit raised = lim;
    raised.rlim_cur = std::min<rlim_t>(1024, lim.rlim_max);
    setrlimit(RLIMIT_NOFILE, &raised);
  }
  constexpr int kClients = 200;
  constexpr int kRounds = 5;
  TTavoGenericServer server;
  server.SetOnProcessSession(echo_session);
  server.STARTINBACKGROUND("127.0.0.1", 0);
  ASSERT_EQ(server.FAILEDTOSTART(), 0);
  std::vector<std::unique_ptr<TTavoSock>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = connect_to(server.listening_port());
    ASSERT_TRUE(c) << i;
    clients.push_back(std::move(c));
  }
  // Reading every greeting first shows that all 200 session threads are running before the count
  // is checked.
  for (auto& c : clients) ASSERT_EQ(c->READLN(10000), "hi");
  EXPECT_TRUE(wait_until([&] { return server.ACTIVECONNECTIONCOUNT() == kClients; }));
  // Each round writes all lines before reading any, so the 200 sessions echo at the same time;
  // each line carries its client and round number, so a reply that reaches the wrong client fails
  // the check.
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kClients; ++i)
      clients[i]->WRITELN("line " + std::to_string(i) + " " + std::to_string(round));
    for (int i = 0; i < kClients; ++i)
      ASSERT_EQ(clients[i]->READLN(10000),
                "line " + std::to_string(i) + " " + std::to_string(round));
  }
  for (auto& c : clients) c->WRITELN("bye");
  // The longer wait allows 200 sessions to read "bye" and end.
  EXPECT_TRUE(wait_until([&] { return server.ACTIVECONNECTIONCOUNT() == 0; }, 20000));
  server.STOP();
}

namespace {

// Refuses the thread starts whose numbers (from 1) are listed, for one test.
class RefusingStarter {
 public:
  // Replaces the server's thread starter for the life of the object. Calls are numbered from 1; a
  // listed number throws the Exception a failed start would, and any other call goes to
  // wvutil_threads::start_thread. The destructor passes nullptr to put back the default.
  explicit RefusingStarter(std::vector<int> refused) : refused_(std::move(refused)) {
    wvsock_genericserver::set_thread_starter([this](TOOTrick* trick) {
      int n = ++calls_;
      for (int r : refused_)
        if (r == n) throw Exception("Cannot start thread: no resources for a test");
      wvutil_threads::start_thread(trick);
    });
  }
  ~RefusingStarter() { wvsock_genericserver::set_thread_starter(nullptr); }

 private:
  std::vector<int> refused_;
  // Atomic because calls come both from STARTINBACKGROUND and from the server's session starts.
  std::atomic<int> calls_{0};
};

}  // namespace

// When a session's thread cannot start, the accepted connection is closed and the failure is
// printed after "Fork Exception:". The loop keeps running and serves the next client.
TEST(GenericServer, SessionThreadThatCannotStartFreesItsConnection) {
  CapturedOutput out;
  {
    RefusingStarter starter({2});  // 1 is the background start, 2 the first session
    TTavoGenericServer server;
    server.SetOnProcessSession(echo_session);
    server.STARTINBACKGROUND("127.0.0.1", 0);
    ASSERT_EQ(server.FAILEDTOSTART(), 0);
    auto a = connect_to(server.listening_port());
    // The connection without a thread is closed, and the next client is served.
    EXPECT_TRUE(wait_until([&] { return a->DROPPEDCONNECTION(); }));
    auto b = connect_to(server.listening_port());
    EXPECT_EQ(b->READLN(5000), "hi");
    b->WRITELN("bye");
    server.STOP();
  }
  EXPECT_NE(out.text().find("Fork Exception: Cannot start thread: no resources for a test\n"),
            std::string::npos)
      << out.text();
}

// When the loop thread itself cannot start, STARTINBACKGROUND returns with FAILEDTOSTART at -1 and
// ACTIVE false, and it prints exactly the one line checked below.
TEST(GenericServer, BackgroundStartThatCannotStartReturns) {
  CapturedOutput out;
  {
    RefusingStarter starter({1});
    TTavoGenericServer server;
    server.SetOnProcessSession(echo_session);
    server.STARTINBACKGROUND("127.0.0.1", 0);
    EXPECT_EQ(server.FAILEDTOSTART(), -1);
    EXPECT_FALSE(server.ACTIVE());
  }
  EXPECT_EQ(out.text(), "Background exception Cannot start thread: no resources for a test\n");
}

// In UDP mode each datagram becomes a session: READSTR(-1) takes its payload, and WRITE replies to
// the sender's address.
TEST(GenericServer, UdpDatagramsBecomeSessions) {
  TTavoGenericServer server;
  server.SetIsUDPMode(true);
  std::mutex m;
  std::vector<std::string> seen;
  server.SetOnProcessSession([&](void* sender) {
    auto* s = static_cast<TTavoGenericServerSession*>(sender);
    std::string data = s->READSTR(-1);
    {
      std::lock_guard<std::mutex> lock(m);
      seen.push_back(data);
    }
    s->WRITE(std::string_view("got " + data));  // back to the sender
  });
  server.STARTINBACKGROUND("127.0.0.1", 0);
  ASSERT_EQ(server.FAILEDTOSTART(), 0);
  TTavoSock client;
  TTavoNewConnect cp;
  cp.SetUseUDP(true);
  cp.Port = static_cast<uint16_t>(server.listening_port());
  ASSERT_TRUE(client.CONNECT(cp));
  client.WRITE(std::string_view("first"));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(m);
    return seen.size() == 1;
  }));
  EXPECT_EQ(seen[0], "first");
  // The reply arrives later, so the client polls until bytes are waiting before it reads.
  ASSERT_TRUE(wait_until([&] { return client.GETCOUNTWAITING() > 0; }));
  EXPECT_EQ(client.READSTR(-1), "got first");
  server.STOP();
}

TEST(GenericServer, SessionLimitClosesTheConnectionsBeyondIt) {
  CapturedOutput out;
  constexpr int kLimit = 50;
  constexpr int kClients = 60;
  {
    TTavoGenericServer server;
    EXPECT_EQ(server.session_limit(), wvsock_genericserver::kSessionLimit);
    // set_session_limit clamps its value to 1 through kSessionLimit: 0 becomes 1, and
    // kSessionLimit + 1 becomes kSessionLimit.
    server.set_session_limit(0);
    EXPECT_EQ(server.session_limit(), 1);
    server.set_session_limit(wvsock_genericserver::kSessionLimit + 1);
    EXPECT_EQ(server.session_limit(), wvsock_genericserver::kSessionLimit);
    server.set_session_limit(kLimit);
    server.SetOnProcessSession(echo_session);
    server.STARTINBACKGROUND("127.0.0.1", 0);
    ASSERT_EQ(server.FAILEDTOSTART(), 0);
    // Each client is greeted or closed before the next connects, so the first 50 are
    // the greeted ones.
    std::vector<std::unique_ptr<TTavoSock>> greeted;
    int closed = 0;
    for (int i = 0; i < kClients; ++i) {
      auto c = connect_to(server.listening_port());
      ASSERT_TRUE(c) << i;
      // A connection over the limit is closed on accept, so it reads "" at once with no timeout
      // flagged, while a greeted one reads "hi".
      std::string first = c->READLN(5000);
      if (first == "hi") {
        greeted.push_back(std::move(c));
      } else {
        EXPECT_EQ(first, "") << i;
        EXPECT_FALSE(c->LastReadTimeout()) << i;  // closed at once, not left waiting
        ++closed;
      }
    }
    EXPECT_EQ(greeted.size(), size_t{kLimit});
    EXPECT_EQ(closed, kClients - kLimit);
    // refused_sessions counts the connections closed over the limit: 60 - 50 = 10.
    EXPECT_EQ(server.refused_sessions(), uint32_t{kClients - kLimit});
    EXPECT_EQ(server.ACTIVECONNECTIONCOUNT(), kLimit);
    // The sessions already running go on.
    greeted.front()->WRITELN("still served");
    EXPECT_EQ(greeted.front()->READLN(5000), "still served");
    for (auto& c : greeted) c->WRITELN("bye");
    EXPECT_TRUE(wait_until([&] { return server.ACTIVECONNECTIONCOUNT() == 0; }, 20000));
    // Once the count has dropped below the limit, new connections are served again.
    auto late = connect_to(server.listening_port());
    ASSERT_TRUE(late);
    EXPECT_EQ(late->READLN(5000), "hi");
    late->WRITELN("bye");
    server.STOP();
  }
  // One report for the one run of refusals.
  const std::string report =
      "Session limit of 50 reached: new connections are closed until a session ends\n";
  std::string text = out.text();
  // The report is printed once when refusals begin, not once per refused connection, so a search
  // past the first match finds nothing.
  size_t first = text.find(report);
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(report, first + 1), std::string::npos) << text;
}

TEST(GenericServer, StopEndsTheLoopWithoutWaitingOutItsSleep) {
  TTavoGenericServer server;
  server.SetOnProcessSession(echo_session);
  server.STARTINBACKGROUND("127.0.0.1", 0);
  ASSERT_EQ(server.FAILEDTOSTART(), 0);
  auto t0 = std::chrono::steady_clock::now();
  // Success means FAILEDTOSTART is back to -1 well within 2000 ms of the STOP.
  server.STOP();
  EXPECT_TRUE(wait_until([&] { return server.FAILEDTOSTART() == -1; }));
  // The loop sleeps up to kLoopWaitMs at a time; STOP wakes it at once.
  EXPECT_LT(socket_test::ms_since(t0), 2000);
}
