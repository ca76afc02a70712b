// The socket core: message table, parameter objects, listen/accept/connect for TCP,
// UDP and Unix-domain sockets, probes, addresses and the resolver seam.
#include "netlib/WvSock6.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

#include "socket_test_support.h"

using socket_test::tcp_pair;
using socket_test::wait_until;

namespace {

// A resolver that knows a few names and addresses and nothing else, so the tests need
// no DNS and never reach another machine.
class WvSock6Resolver : public ::testing::Test {
 protected:
  // SetUp installs a fixed resolver before each test in this fixture and TearDown restores the
  // default. Every name lookup in these tests therefore goes through the three lambdas below, and
  // none of this state leaks into later tests.
  void SetUp() override {
    WvSock6::resolver r;
    r.lookup = [](const std::string& name) -> std::vector<std::string> {
      static const std::map<std::string, std::vector<std::string>> names = {
          {"loop.example.test", {"127.0.0.1"}},
          {"multi.example.test", {"127.0.0.1", "127.0.0.2", "127.0.0.3"}},
          {"box.corp.test", {"127.0.0.5"}},
      };
      auto it = names.find(name);
      return it == names.end() ? std::vector<std::string>{} : it->second;
    };
    r.reverse = [](const std::string& address) -> std::vector<std::string> {
      if (address == "127.0.0.1") return {"loop.example.test", "alias.example.test"};
      return {};
    };
    // The default domain completes a bare name: "box" plus "corp.test" becomes "box.corp.test",
    // which the forward table maps to 127.0.0.5.
    r.default_domain = [] { return std::string("corp.test"); };
    WvSock6::set_resolver(r);
  }
  void TearDown() override { WvSock6::reset_resolver(); }
};

}  // namespace

// Each code either has a fixed message or falls back to "Unknown Socket Error (n)", with n written
// using comma thousands separators, negatives included. For example, 12345 becomes "12,345" and
// -1234567 becomes "-1,234,567". Codes 0, 5 and 1004 sit next to known codes and still fall back.
TEST(WvSock6Messages, KnownAndUnknownCodes) {
  struct Case {
    int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {1, "Host not found"},
      {4, "Interrupted system call"},
      {13, "Permission denied"},
      {14, "Bad address"},
      {35, "Operation would block"},
      {36, "File name too long"},
      {92, "Protocol not available"},
      {97, "Address family not supported by protocol family"},
      {98, "Address already in use"},
      {99, "Can't assign requested address"},
      {104, "Connection reset by peer"},
      {109, "Too many references can't splice"},
      {110, "Connection timed out"},
      {111, "Connection refused"},
      {122, "Disk quota exceeded"},
      {1002, "WSOCK32.DLL DLL cannot support this application"},
      {1003, "WSOCK32.DLL not initialized"},
      {0, "Unknown Socket Error (0)"},
      {-1, "Unknown Socket Error (-1)"},
      {12345, "Unknown Socket Error (12,345)"},
      {-1234567, "Unknown Socket Error (-1,234,567)"},
      {5, "Unknown Socket Error (5)"},
      {1004, "Unknown Socket Error (1,004)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WvSock6::GETSOCKETERRORDESCRIPTION(c.code), c.text) << c.code;
  // The instance helpers give the same texts as the static table: GETERRORSTR reads the stored
  // FERRSTATUS, while GETERRORDESC takes the code as an argument.
  TTavoSock s;
  s.FERRSTATUS = 98;
  EXPECT_EQ(s.GETERRORSTR(), "Address already in use");
  EXPECT_EQ(s.GETERRORDESC(111), "Connection refused");
}

// The protocol flags act as one choice. Setting one clears the others, clearing the current one
// leaves none set, and setting the flag already chosen changes nothing.
TEST(WvSock6Params, ProtocolFlagsAreExclusive) {
  TTavoNewConnect c;
  EXPECT_TRUE(c.UseTCP());
  EXPECT_EQ(c.ipADDRESS, "127.0.0.1");
  // ConnectTimeoutUSEC counts microseconds, so the default of 8000000 is eight seconds.
  EXPECT_EQ(c.ConnectTimeoutUSEC, 8000000u);
  c.SetUseUDP(true);
  EXPECT_TRUE(c.UseUDP());
  EXPECT_FALSE(c.UseTCP());
  c.SetUseUDP(false);
  // With no protocol chosen every query is false; the CONNECT and LISTEN tests below reach status
  // 92 through this state.
  EXPECT_FALSE(c.UseUDP() || c.UseTCP() || c.UseRDP() || c.UseIPX() || c.UseSPX() || c.UseICMP());
  c.SetUseICMP(true);
  c.SetUseICMP(true);  // the value it has: nothing else changes
  EXPECT_TRUE(c.UseICMP());

  // The listen parameters start with TCP, a backlog of 128 and non-blocking mode, and they use the
  // same exclusive flag setters.
  TTavoNewListen l;
  EXPECT_TRUE(l.UseTCP());
  EXPECT_EQ(l.AcceptQueue, 128);
  EXPECT_FALSE(l.WantsBlocking);
  l.SetUseSPX(true);
  EXPECT_TRUE(l.UseSPX());
  EXPECT_FALSE(l.UseTCP());
}

// A fresh socket has handle -1 and the bsfzero buffer flag, yet still a 16384 chunk size and a
// 20480 limit. Its port and address queries give "0", 0 and an empty string rather than failing,
// and it reports neither readable nor writeable.
TEST(WvSock6Socket, InitialState) {
  TTavoSock s;
  EXPECT_EQ(s.SOCKETHANDLE, -1);
  EXPECT_FALSE(s.ValidSocket());
  EXPECT_EQ(s.OutputBufferSize(), bsfzero);
  EXPECT_EQ(s.FACTUALBLOCKSIZE, 16384);
  EXPECT_EQ(s.TooManyCharacters(), 20480);
  EXPECT_EQ(s.PeerPortAsString(), "0");
  EXPECT_EQ(s.LocalPort(), 0);
  EXPECT_EQ(s.LocalIPAddress(), "");
  EXPECT_FALSE(s.Readable());
  EXPECT_FALSE(s.Writeable());
}

// Setting the buffer size flag also sets FACTUALBLOCKSIZE. The table pins each flag's chunk, from
// 128 for bsfrealsmall up to 16384 for bsfhuge, and 0 for bsfzero.
TEST(WvSock6Socket, ChunkSizeFollowsTheBlockSizeFlag) {
  struct Case {
    TTavoblocksizeflags flag;
    int32_t chunk;
  };
  const Case cases[] = {{bsfsmall, 256},   {bsfrealsmall, 128}, {bsfnormal, 2048},
                        {bsfbigger, 4096}, {bsfbiggest, 8192},  {bsfhuge, 16384},
                        {bsfzero, 0}};
  TTavoSock s;
  for (const auto& c : cases) {
    s.SetOutputBufferSize(c.flag);
    EXPECT_EQ(s.FACTUALBLOCKSIZE, c.chunk) << c.flag;
  }
}

// A listen with no protocol fails with status 92, "Protocol not available" in the message table,
// and keeps no handle.
TEST(WvSock6Listen, NoProtocolGives92AndNoHandle) {
  TTavoSock s;
  TTavoNewListen lp;
  lp.SetUseTCP(false);
  EXPECT_FALSE(s.LISTEN(lp));
  EXPECT_EQ(s.LastCommandStatus(), 92);
  EXPECT_EQ(s.SOCKETHANDLE, -1);
}

TEST(WvSock6Connect, NoProtocolGives92) {
  TTavoSock s;
  TTavoNewConnect cp;
  cp.SetUseTCP(false);
  cp.Port = 7;
  EXPECT_FALSE(s.CONNECT(cp));
  EXPECT_EQ(s.LastCommandStatus(), 92);
  EXPECT_EQ(s.SOCKETHANDLE, -1);
}

// tcp_pair gives a listener, a client and the accepted server side on loopback. The client and the
// listener are expected in keep-alive mode, and the client in client mode.
TEST(WvSock6Tcp, RoundTripAndPeerAddresses) {
  tcp_pair p;
  ASSERT_TRUE(p.open());
  EXPECT_TRUE(p.client.FBCLIENTMODE);
  EXPECT_TRUE(p.client.IsKeepAliveMode());
  EXPECT_TRUE(p.listener.IsKeepAliveMode());
  // Each side sees the other's address and port.
  EXPECT_EQ(p.server.PeerIPAddress(), "127.0.0.1");
  // The server's peer port is the client's local port, and the client's peer port is the listening
  // port, so the two views of one connection must agree.
  EXPECT_EQ(p.server.PeerPort(), p.client.GETLOCALPORT());
  EXPECT_EQ(p.server.PeerPortAsString(), std::to_string(p.client.GETLOCALPORT()));
  EXPECT_EQ(p.client.PeerIPAddress(), "127.0.0.1");
  EXPECT_EQ(p.client.PeerPort(), p.port);
  EXPECT_EQ(p.server.GETLOCALPORT(), p.port);
  EXPECT_EQ(WvSock6::GETSOCKETLOCALIPADDR(p.server.SOCKETHANDLE), "127.0.0.1");

  // WRITELN returns 7 for "hello": five characters plus two line-end bytes. READLN hands the line
  // back without them, and the client's byte counters then show 7 sent and 7 received.
  EXPECT_EQ(p.client.WRITELN("hello"), 7);
  EXPECT_EQ(p.server.READLN(5000), "hello");
  EXPECT_FALSE(p.server.LastReadTimeout());
  EXPECT_EQ(p.server.WRITELN("world"), 7);
  EXPECT_EQ(p.client.READLN(5000), "world");
  EXPECT_EQ(p.client.CHARACTERSPERSECONDWRITTENBYTES(), 7u);
  EXPECT_EQ(p.client.CHARACTERSPERSECONDRECEIVEDBYTES(), 7u);
  EXPECT_TRUE(p.server.Connected());
  EXPECT_TRUE(p.client.Writeable());
}

// ACCEPT with nothing pending is expected to wait at least 25 ms but return well under two
// seconds. It must leave FERRSTATUS at 0 rather than record a failure, and leave the target socket
// without a handle.
TEST(WvSock6Tcp, AcceptWithNothingPendingWaitsBrieflyAndKeepsStatus) {
  tcp_pair p;
  ASSERT_TRUE(p.open());
  TTavoSock other;
  p.listener.FERRSTATUS = 0;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.listener.ACCEPT(&other));
  EXPECT_GE(socket_test::ms_since(t0), 25);
  EXPECT_LT(socket_test::ms_since(t0), 2000);
  EXPECT_EQ(p.listener.LastCommandStatus(), 0);
  EXPECT_EQ(other.SOCKETHANDLE, -1);
  // A connection with nowhere to go is refused, not accepted into a lost object.
  TTavoSock c;
  TTavoNewConnect cp;
  cp.Port = p.port;
  ASSERT_TRUE(c.CONNECT(cp));
  EXPECT_FALSE(p.listener.ACCEPT(nullptr));
}

// A second listen on the port tcp_pair holds fails with 98 and closes its handle instead of
// keeping a half-made socket.
TEST(WvSock6Tcp, PortInUseGives98) {
  tcp_pair p;
  ASSERT_TRUE(p.open());
  TTavoSock second;
  TTavoNewListen lp;
  lp.Port = p.port;
  second.SetBindTo("127.0.0.1");
  EXPECT_FALSE(second.LISTEN(lp));
  EXPECT_EQ(second.LastCommandStatus(), 98);
  EXPECT_EQ(second.SOCKETHANDLE, -1);
}

// Nothing listens on the port from free_port. The connect must fail within six seconds with status
// 110, close its handle and clear client mode.
TEST(WvSock6Tcp, RefusedConnectFailsWithClosedHandle) {
  uint16_t port = socket_test::free_port();
  ASSERT_NE(port, 0);
  TTavoSock c;
  TTavoNewConnect cp;
  cp.Port = port;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.CONNECT(cp));
  EXPECT_LT(socket_test::ms_since(t0), 6000);
  EXPECT_EQ(c.LastCommandStatus(), 110);
  EXPECT_EQ(c.SOCKETHANDLE, -1);
  EXPECT_FALSE(c.FBCLIENTMODE);
}

// An empty address fails with 14, "Bad address" in the table, without a connection attempt.
TEST(WvSock6Tcp, EmptyAddressGives14) {
  TTavoSock c;
  TTavoNewConnect cp;
  cp.ipADDRESS = "";
  EXPECT_FALSE(c.CONNECT(cp));
  EXPECT_EQ(c.LastCommandStatus(), 14);
}

// After the client sends three bytes and closes, the server still counts as connected while those
// bytes wait, even with a failing status stored. DROPPEDCONNECTION reports true, and closes the
// handle, only once nothing is left to read.
TEST(WvSock6Tcp, ConnectedWhileBytesStayBufferedAfterPeerClosed) {
  tcp_pair p;
  ASSERT_TRUE(p.open());
  p.client.WRITE(std::string_view("abc"));
  p.client.CLOSEGRACEFULLY();
  ASSERT_TRUE(wait_until([&] { return p.server.GETCOUNTWAITING() == 3; }));
  EXPECT_TRUE(p.server.ISCONNECTED());
  // Even with a failing status the buffered bytes keep the connection readable.
  p.server.FERRSTATUS = 32;
  EXPECT_TRUE(p.server.ISCONNECTED());
  p.server.FERRSTATUS = 0;
  EXPECT_FALSE(p.server.DROPPEDCONNECTION());
  EXPECT_EQ(p.server.READSTRING(3, 1000), "abc");
  // Nothing left and the peer gone: the probe closes the socket.
  EXPECT_TRUE(p.server.DROPPEDCONNECTION());
  EXPECT_EQ(p.server.SOCKETHANDLE, -1);
  EXPECT_FALSE(p.server.ISCONNECTED());
}

// A read that meets the closed peer returns 0, sets the read-timeout flag and closes the socket
// itself, so ISCONNECTED then reports the end.
TEST(WvSock6Tcp, ReadThatMeetsTheEndClosesGracefully) {
  tcp_pair p;
  ASSERT_TRUE(p.open());
  p.client.CLOSENOW();
  char buf[8];
  ASSERT_TRUE(wait_until([&] { return p.server.ISREADABLE(); }));
  EXPECT_EQ(p.server.READ(buf, 8), 0);
  EXPECT_TRUE(p.server.LastReadTimeout());
  EXPECT_EQ(p.server.SOCKETHANDLE, -1);
  EXPECT_FALSE(p.server.ISCONNECTED());
}

// With nothing arriving, WAITFORDATA waits the whole timeout (80 ms here, at least 79 measured).
// It returns true as soon as a byte is there. It returns false, and the handle is closed, once the
// data is consumed and the peer has gone.
TEST(WvSock6Tcp, WaitForDataIsBounded) {
  tcp_pair p;
  ASSERT_TRUE(p.open());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.server.WAITFORDATA(80));
  EXPECT_GE(socket_test::ms_since(t0), 79);
  EXPECT_LT(socket_test::ms_since(t0), 3000);
  p.client.WRITE('x');
  EXPECT_TRUE(p.server.WAITFORDATA(5000));
  p.client.CLOSENOW();
  EXPECT_EQ(p.server.READSTRING(1, 1000), "x");
  EXPECT_FALSE(p.server.WAITFORDATA(5000));  // the peer went away
  EXPECT_EQ(p.server.SOCKETHANDLE, -1);
}

// Linger on with a zero time makes the client's close send a reset. The server's write then
// returns 0 with status 104 or 32, depending on timing, and a second write must not end the
// process through SIGPIPE.
TEST(WvSock6Tcp, WriteToAResetPeerGivesAStatusNotASignal) {
  tcp_pair p;
  ASSERT_TRUE(p.open());
  // A linger time of 0 makes the close send a reset.
  linger l{1, 0};
  setsockopt(p.client.SOCKETHANDLE, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(p.client.SOCKETHANDLE);
  p.client.SOCKETHANDLE = -1;
  ASSERT_TRUE(wait_until([&] { return p.server.ISREADABLE(); }));
  int32_t sent = p.server.WRITELN("anyone there?");
  EXPECT_EQ(sent, 0);
  EXPECT_TRUE(p.server.LastCommandStatus() == 104 || p.server.LastCommandStatus() == 32)
      << p.server.LastCommandStatus();
  p.server.WRITELN("still alive");  // and again: no SIGPIPE ends the process
  EXPECT_FALSE(p.server.ISCONNECTED());
}

// The soft descriptor limit is raised to at least 1200, and the test is skipped if the hard limit
// is lower. Low numbers are then filled with /dev/null descriptors so the pair's sockets land
// above 1023, beyond what a standard fd_set holds; readiness checks must still work there.
TEST(WvSock6Tcp, DescriptorAbove1023StillReportsReadiness) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t want = 1200;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want)
    GTEST_SKIP() << "the hard descriptor limit is below " << want;
  rlimit raised = lim;
  if (raised.rlim_cur == RLIM_INFINITY || raised.rlim_cur < want) raised.rlim_cur = want;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  // Spare descriptors push the sockets' numbers past 1023.
  std::vector<int> spare;
  int fd;
  while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && fd < 1030) spare.push_back(fd);
  if (fd >= 0) spare.push_back(fd);
  {
    tcp_pair p;
    ASSERT_TRUE(p.open());
    EXPECT_GT(p.server.SOCKETHANDLE, 1023);
    EXPECT_GT(p.client.SOCKETHANDLE, 1023);
    EXPECT_FALSE(p.server.ISREADABLE());
    p.client.WRITELN("high");
    EXPECT_TRUE(wait_until([&] { return p.server.ISREADABLE(); }));
    EXPECT_TRUE(p.server.WAITFORDATA(1000));
    EXPECT_EQ(p.server.READLN(1000), "high");
    EXPECT_TRUE(p.server.ISWRITEABLE());
    // The descriptor-set helpers leave such handles alone.
    WvSock6::descriptor_set set;
    WvSock6::FD_ZERO_(set);
    WvSock6::FD_SET_(p.server.SOCKETHANDLE, set);
    EXPECT_FALSE(WvSock6::FD_ISSET_(p.server.SOCKETHANDLE, set));
    WvSock6::FD_SET_(5, set);
    EXPECT_TRUE(WvSock6::FD_ISSET_(5, set));
    EXPECT_FALSE(WvSock6::FD_ISSET_(-1, set));
  }
  // The pair's scope has ended, so its sockets are closed before the spare descriptors and the old
  // limit are restored.
  for (int f : spare) ::close(f);
  setrlimit(RLIMIT_NOFILE, &lim);
}

// --- Unix-domain sockets -------------------------------------------------------------

namespace {

// mkdtemp rewrites the trailing XXXXXX in place, so the pattern is copied into a writable,
// null-terminated buffer. An empty result means the directory could not be made.
std::string temp_dir() {
  std::string pattern = ::testing::TempDir() + "wvsock6_XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const char* made = ::mkdtemp(buf.data());
  return made ? std::string(made) : std::string();
}

}  // namespace

// A bind address that is a path makes LISTEN use a Unix-domain socket. The scoped listener leaves
// its socket file behind, and the second listen on the same path must replace it rather than fail.
TEST(WvSock6Unix, ListenAcceptConnectAndMode) {
  std::string dir = temp_dir();
  ASSERT_FALSE(dir.empty());
  std::string path = dir + "/echo.sock";
  // An old socket at the path is replaced.
  {
    TTavoSock old;
    old.SetBindTo(path);
    TTavoNewListen lp;
    ASSERT_TRUE(old.LISTEN(lp));
  }
  TTavoSock listener;
  listener.SetBindTo(path);
  TTavoNewListen lp;
  ASSERT_TRUE(listener.LISTEN(lp)) << listener.LastCommandStatus();
  struct stat st {};
  // The socket file is expected with mode 0666, and the listener reports the path itself as its
  // peer address.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(listener.PeerIPAddress(), path);

  TTavoSock client, server;
  TTavoNewConnect cp;
  cp.ipADDRESS = path;
  ASSERT_TRUE(client.CONNECT(cp)) << client.LastCommandStatus();
  // ACCEPT is polled because it returns false until the connection is pending. Afterwards both the
  // accepted side and the connecting side report the path as their peer address.
  ASSERT_TRUE(wait_until([&] { return listener.ACCEPT(&server); }));
  EXPECT_EQ(server.PeerIPAddress(), path);
  EXPECT_EQ(client.PeerIPAddress(), path);
  EXPECT_EQ(client.WRITELN("over unix"), 11);
  EXPECT_EQ(server.READLN(5000), "over unix");
  EXPECT_TRUE(server.ISCONNECTED());
  server.WRITELN("back");
  EXPECT_EQ(client.READLN(5000), "back");
  listener.CLOSENOW();
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

// LISTEN on a path that holds a plain file fails with 98 and must leave the file's contents
// intact. A path too long for a Unix socket fails with 36 for both listen and connect.
TEST(WvSock6Unix, RefusesOtherFilesAndLongPaths) {
  std::string dir = temp_dir();
  ASSERT_FALSE(dir.empty());
  std::string path = dir + "/plain.txt";
  { std::ofstream(path) << "keep me"; }
  TTavoSock s;
  TTavoNewListen lp;
  s.SetBindTo(path);
  EXPECT_FALSE(s.LISTEN(lp));
  EXPECT_EQ(s.LastCommandStatus(), 98);
  EXPECT_EQ(s.SOCKETHANDLE, -1);
  std::ifstream in(path);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");

  std::string too_long = dir + "/" + std::string(120, 'x');
  s.SetBindTo(too_long);
  EXPECT_FALSE(s.LISTEN(lp));
  EXPECT_EQ(s.LastCommandStatus(), 36);
  TTavoNewConnect cp;
  cp.ipADDRESS = too_long;
  EXPECT_FALSE(s.CONNECT(cp));
  EXPECT_EQ(s.LastCommandStatus(), 36);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

// --- UDP ---------------------------------------------------------------------------

TEST(WvSock6Udp, SendAndReceiveOnLoopback) {
  // A UDP listen marks the parameters CONNECTIONLESS and the socket as UDP mode. GETLOCALPORT then
  // gives the port the client targets.
  TTavoSock listener;
  TTavoNewListen lp;
  lp.SetUseUDP(true);
  listener.SetBindTo("127.0.0.1");
  ASSERT_TRUE(listener.LISTEN(lp)) << listener.LastCommandStatus();
  EXPECT_TRUE(lp.CONNECTIONLESS);
  EXPECT_TRUE(listener.IsUDPMode());
  uint16_t port = static_cast<uint16_t>(listener.GETLOCALPORT());

  TTavoSock client;
  TTavoNewConnect cp;
  cp.SetUseUDP(true);
  cp.Port = port;
  // A UDP connect only fixes the peer. Each WRITE sends one datagram and returns its full length.
  ASSERT_TRUE(client.CONNECT(cp)) << client.LastCommandStatus();
  EXPECT_TRUE(client.IsUDPMode());
  EXPECT_EQ(client.WRITE(std::string_view("ping")), 4);
  EXPECT_EQ(client.WRITE(std::string_view("pong!")), 5);

  // The listener reports a datagram as a pending "connection" and reads one at a time.
  ASSERT_TRUE(wait_until([&] { return listener.ACCEPT(nullptr); }));
  // READSTR(-1) takes one datagram per call, so the two writes come back separately. After a read,
  // the peer address and port are those of its sender.
  EXPECT_EQ(listener.READSTR(-1), "ping");
  EXPECT_EQ(listener.PeerIPAddress(), "127.0.0.1");
  EXPECT_EQ(listener.PeerPort(), client.GETLOCALPORT());
  EXPECT_EQ(listener.READSTR(-1), "pong!");
  // The listener answers its latest sender.
  EXPECT_EQ(listener.WRITE(std::string_view("ack")), 3);
  ASSERT_TRUE(wait_until([&] { return client.GETCOUNTWAITING() > 0; }));
  EXPECT_EQ(client.READSTR(-1), "ack");

  // A stored datagram is read without being consumed.
  client.FPSESSIONDATA = std::make_unique<std::string>("stored");
  EXPECT_EQ(client.GETCOUNTWAITING(), 6);
  EXPECT_EQ(client.READSTR(-1), "stored");
  EXPECT_EQ(client.GETCOUNTWAITING(), 6);
  EXPECT_TRUE(client.ISCONNECTED());
  client.CLOSENOW();
  EXPECT_EQ(client.FPSESSIONDATA, nullptr);
}

// A 70000-byte datagram is over the UDP size limit, so the write returns 0 and stores status 90
// instead of sending part of it.
TEST(WvSock6Udp, FailedWriteReportsStatusAndNothingSent) {
  TTavoSock client;
  TTavoNewConnect cp;
  cp.SetUseUDP(true);
  cp.Port = 9;
  ASSERT_TRUE(client.CONNECT(cp));
  std::string huge(70000, 'x');  // larger than any datagram
  EXPECT_EQ(client.WRITE(std::string_view(huge)), 0);
  EXPECT_EQ(client.LastCommandStatus(), 90);
}

// --- Resolution ----------------------------------------------------------------------

TEST_F(WvSock6Resolver, LookupsGoThroughTheSeam) {
  // GETIPADDRESSBYHOST counts from 1, and index 0 or one past the end gives an empty string. A
  // bare name gets the default domain, and an unknown or empty name also gives an empty string,
  // not a local address.
  struct Case {
    const char* host;
    int32_t which;
    const char* address;
  };
  const Case cases[] = {
      {"loop.example.test", 1, "127.0.0.1"},
      {"multi.example.test", 2, "127.0.0.2"},
      {"multi.example.test", 3, "127.0.0.3"},
      {"multi.example.test", 4, ""},
      {"multi.example.test", 0, ""},
      {"box", 1, "127.0.0.5"},  // with the default domain
      {"nowhere", 1, ""},       // never this machine's address
      {"nowhere.example.test", 1, ""},
      {"", 1, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WvSock6::GETIPADDRESSBYHOST(c.host, c.which), c.address) << c.host << c.which;
  EXPECT_EQ(WvSock6::GETADDRESSCOUNTBYHOST("multi.example.test"), 3);
  EXPECT_EQ(WvSock6::GETADDRESSCOUNTBYHOST("nowhere.example.test"), 0);
  EXPECT_EQ(WvSock6::GETHOSTBYIPADDRESS("127.000.000.001", 2), "alias.example.test");
  EXPECT_EQ(WvSock6::GETHOSTBYIPADDRESS("127.0.0.1", 3), "");
  EXPECT_EQ(WvSock6::GETADDRESSCOUNTBYIP("127.0.0.1"), 2);
  EXPECT_EQ(WvSock6::GETADDRESSCOUNTBYIP("10.1.2.3"), 0);
}

// LISTEN and CONNECT both resolve names through the fixture's resolver. A bind name that does not
// resolve must fail with 14 and no handle, instead of listening on every address.
TEST_F(WvSock6Resolver, ConnectAndListenByName) {
  TTavoSock listener;
  TTavoNewListen lp;
  listener.SetBindTo("loop.example.test");
  ASSERT_TRUE(listener.LISTEN(lp)) << listener.LastCommandStatus();
  EXPECT_EQ(WvSock6::GETSOCKETLOCALIPADDR(listener.SOCKETHANDLE), "127.0.0.1");

  TTavoSock client;
  TTavoNewConnect cp;
  cp.ipADDRESS = "loop.example.test";
  cp.Port = static_cast<uint16_t>(listener.GETLOCALPORT());
  ASSERT_TRUE(client.CONNECT(cp));
  EXPECT_EQ(client.PeerIPAddress(), "127.0.0.1");

  // A name that does not resolve: the connect reports it, the listen does not widen.
  TTavoSock other;
  cp.ipADDRESS = "nowhere.example.test";
  EXPECT_FALSE(other.CONNECT(cp));
  EXPECT_EQ(other.LastCommandStatus(), 14);
  EXPECT_EQ(other.SOCKETHANDLE, -1);
  other.SetBindTo("nowhere.example.test");
  EXPECT_FALSE(other.LISTEN(lp));
  EXPECT_EQ(other.LastCommandStatus(), 14);
  EXPECT_EQ(other.SOCKETHANDLE, -1);
}
