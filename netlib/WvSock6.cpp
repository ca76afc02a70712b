#include "netlib/WvSock6.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>

#include "classlib/Text.h"
#include "netlib/wvutil_environment.h"
#include "netlib/wvutil_internet.h"
#include "netlib/wvutil_numeric.h"
#include "netlib/wvutil_string.h"

namespace env = wvutil_environment;

// --- Unit state -------------------------------------------------------------------------

namespace WvSock6 {

// Constant-initialised, so a socket made before the start-up routine ran (a test, a
// static object) still sees an initialised unit.
timeval_ GLOBALTIMEOUT = {0, 100};
timeval_ TMPTIMEOUT = {0, 250000};
int32_t STARTUPRESULT = 999;

namespace {

struct message_row {
  int32_t code;
  const char* text;
};

// The message table, in code order.
constexpr message_row kMessages[] = {
    {1, _WSAHOST_NOT_FOUND},
    {2, _WSATRY_AGAIN},
    {3, _WSANO_RECOVERY},
    {4, _WSAEINTR},
    {9, _WSAEBADF},
    {13, _WSAEACCES},
    {14, _WSAEFAULT},
    {22, _WSAEINVAL},
    {24, _WSAEMFILE},
    {35, _WSAEWOULDBLOCK},
    {36, _WSAENAMETOOLONG},
    {39, _WSAENOTEMPTY},
    {40, _WSAELOOP},
    {66, _WSAEREMOTE},
    {87, _WSAEUSERS},
    {88, _WSAENOTSOCK},
    {89, _WSAEDESTADDRREQ},
    {90, _WSAEMSGSIZE},
    {91, _WSAEPROTOTYPE},
    {92, _WSAENOPROTOOPT},
    {93, _WSAEPROTONOSUPPORT},
    {94, _WSAESOCKTNOSUPPORT},
    {95, _WSAEOPNOTSUPP},
    {96, _WSAEPFNOSUPPORT},
    {97, _WSAEAFNOSUPPORT},
    {98, _WSAEADDRINUSE},
    {99, _WSAEADDRNOTAVAIL},
    {100, _WSAENETDOWN},
    {101, _WSAENETUNREACH},
    {102, _WSAENETRESET},
    {103, _WSAECONNABORTED},
    {104, _WSAECONNRESET},
    {105, _WSAENOBUFS},
    {106, _WSAEISCONN},
    {107, _WSAENOTCONN},
    {108, _WSAESHUTDOWN},
    {109, _WSAETOOMANYREFS},
    {110, _WSAETIMEDOUT},
    {111, _WSAECONNREFUSED},
    {112, _WSAEHOSTDOWN},
    {113, _WSAEHOSTUNREACH},
    {114, _WSAEALREADY},
    {115, _WSAEINPROGRESS},
    {116, _WSAESTALE},
    {122, _WSAEDQUOT},
    {1000, _WSAEPROCLIM},
    {1001, _WSASYSNOTREADY},
    {1002, _WSAVERNOTSUPPORTED},
    {1003, _WSANOTINITIALISED},
};
static_assert(sizeof(kMessages) / sizeof(kMessages[0]) == 49);

constexpr int kMaxAddresses = 9;  // the most names or addresses a lookup hands back

int32_t status_of(int e) { return (e == EAGAIN || e == EWOULDBLOCK) ? kStatusWouldBlock : e; }

// --- The system resolver ---

std::vector<std::string> system_lookup(const std::string& name) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return out;
  for (addrinfo* a = list; a != nullptr && static_cast<int>(out.size()) < kMaxAddresses;
       a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    std::string text = wvutil_internet::IPINTTOIPSTR(sin->sin_addr.s_addr);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  freeaddrinfo(list);
  return out;
}

std::vector<std::string> system_reverse(const std::string& address) {
  std::vector<std::string> out;
  in_addr addr{};
  if (inet_pton(AF_INET, address.c_str(), &addr) != 1) return out;
  hostent entry{};
  hostent* result = nullptr;
  int h_err = 0;
  std::vector<char> buffer(8192);
  if (gethostbyaddr_r(&addr, sizeof addr, AF_INET, &entry, buffer.data(), buffer.size(), &result,
                      &h_err) != 0 ||
      result == nullptr)
    return out;
  if (result->h_name != nullptr) out.emplace_back(result->h_name);
  for (char** alias = result->h_aliases;
       alias != nullptr && *alias != nullptr && static_cast<int>(out.size()) < kMaxAddresses;
       ++alias)
    out.emplace_back(*alias);
  return out;
}

// The default domain as the C library's resolver takes it: "domain" in resolv.conf,
// else the first "search" entry, else what follows the first "." of the host name.
std::string system_default_domain() {
  std::ifstream conf("/etc/resolv.conf");
  std::string line, search;
  while (std::getline(conf, line)) {
    std::string word = wvutil_string::FETCHBYCHAR(line, ' ');
    line = Text::Trim(line);
    std::string first = wvutil_string::FETCHBYCHAR(line, ' ');
    if (word == "domain" && !first.empty()) return first;
    if (word == "search" && search.empty()) search = first;
  }
  if (!search.empty()) return search;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) {
    const char* dot = std::strchr(host, '.');
    if (dot != nullptr) return dot + 1;
  }
  return "";
}

std::mutex g_resolver_mutex;
resolver g_resolver;

resolver current_resolver() {
  std::lock_guard<std::mutex> lock(g_resolver_mutex);
  resolver r = g_resolver;
  if (!r.lookup) r.lookup = system_lookup;
  if (!r.reverse) r.reverse = system_reverse;
  if (!r.default_domain) r.default_domain = system_default_domain;
  return r;
}

// The first IPv4 address of a local interface that is not 127.0.0.1, empty when none.
std::string own_interface_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    std::string text = wvutil_internet::IPINTTOIPSTR(sin->sin_addr.s_addr);
    if (text != "127.0.0.1") found = text;
  }
  freeifaddrs(list);
  return found;
}

std::string pick(const std::vector<std::string>& list, int32_t which) {
  if (which < 1 || static_cast<int32_t>(list.size()) < which) return "";
  return list[which - 1];
}

// A Unix-domain address for path; false when the path does not fit (it is never cut).
bool make_unix_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Waits for events on one handle; ms < 0 is not used. Returns poll's result with the
// events seen in `revents`.
int poll_one(int32_t handle, short events, int ms, short* revents = nullptr) {
  pollfd p{handle, events, 0};
  int64_t start = env::TIMECOUNTER();
  int remaining = ms;
  for (;;) {
    int r = ::poll(&p, 1, remaining);
    if (r >= 0 || errno != EINTR) {
      if (revents != nullptr) *revents = p.revents;
      return r;
    }
    remaining = ms - static_cast<int>(env::elapsed_since(start));
    if (remaining < 0) remaining = 0;
  }
}

// poll_one with a second descriptor beside the handle (none when below 0): true in
// *woken when that one became readable, and poll then returns at once.
int poll_one_or_wake(int32_t handle, short events, int ms, int32_t wake, short* revents,
                     bool* woken) {
  pollfd p[2] = {{handle, events, 0}, {wake, POLLIN, 0}};
  int64_t start = env::TIMECOUNTER();
  int remaining = ms;
  for (;;) {
    int r = ::poll(p, wake >= 0 ? 2 : 1, remaining);
    if (r >= 0 || errno != EINTR) {
      *revents = p[0].revents;
      *woken = wake >= 0 && (p[1].revents & POLLIN) != 0;
      return r;
    }
    remaining = ms - static_cast<int>(env::elapsed_since(start));
    if (remaining < 0) remaining = 0;
  }
}

bool passed(int64_t start, uint32_t timeout_ms) {
  int64_t limit = std::min<int64_t>(timeout_ms, env::kCounterCycle - 1);
  return env::elapsed_since(start) > limit;
}

void set_int_option(int32_t handle, int level, int option, int value) {
  setsockopt(handle, level, option, &value, sizeof value);
}

}  // namespace

void initialize() {
  STARTUPRESULT = 999;
  GLOBALTIMEOUT = {0, 100};
  TMPTIMEOUT = {0, 250000};
  reset_resolver();
}

void finalize() { reset_resolver(); }

void set_resolver(resolver r) {
  std::lock_guard<std::mutex> lock(g_resolver_mutex);
  g_resolver = std::move(r);
}

void reset_resolver() { set_resolver(resolver{}); }

std::string GETSOCKETERRORDESCRIPTION(int32_t code) {
  for (const auto& row : kMessages)
    if (row.code == code) return row.text;
  return std::string(_WSAUNKNOWN) + " (" + wvutil_numeric::INTEGERTOCOMMASTR(code) + ")";
}

// --- Unit-level socket helpers ------------------------------------------------------------

int32_t WSAGETLASTERROR() { return status_of(errno); }

int32_t CREATESOCKET(int32_t family, int32_t type, int32_t protocol, int32_t& Err) {
  int h = ::socket(family, type | SOCK_CLOEXEC, protocol);
  Err = h < 0 ? WSAGETLASTERROR() : 0;
  if (h < 0 && Err == 0) Err = EINVAL;  // a failed creation always leaves a status
  return h < 0 ? -1 : h;
}

void SOCKETCLOSE(int32_t& handle) {
  if (handle < 0) {
    handle = -1;
    return;
  }
  ::shutdown(handle, SHUT_RDWR);
  ::close(handle);
  handle = -1;
}

int32_t SOCKETCONNECT(int32_t handle, const sockaddr_in& addr) {
  return ::connect(handle, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

int32_t SOCKETSENDTO(int32_t handle, const void* buf, int32_t len, const sockaddr_in& addr) {
  ssize_t n = ::sendto(handle, buf, static_cast<size_t>(std::max(len, 0)), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  return n < 0 ? WSAGETLASTERROR() : static_cast<int32_t>(n);
}

void SETNAGLEOPT(int32_t handle, bool use_nagle, int32_t& Err) {
  int value = use_nagle ? 0 : 1;
  Err = setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) < 0 ? WSAGETLASTERROR()
                                                                               : 0;
}

void SETBLOCKINGOPT(int32_t handle, bool blocking, int32_t& Err) {
  int flags = ::fcntl(handle, F_GETFL, 0);
  if (flags < 0) {
    Err = WSAGETLASTERROR();
  } else {
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    Err = ::fcntl(handle, F_SETFL, flags) < 0 ? WSAGETLASTERROR() : 0;
  }
  if (Err == ENOTCONN) Err = 0;
}

int32_t BASICSELECT(int32_t handle, bool read, timeval_ timeout) {
  if (handle < 0) return -1;
  pollfd p{handle, static_cast<short>(read ? POLLIN : POLLOUT), 0};
  int r;
  if (read) {
    r = poll_one(handle, POLLIN, 30, &p.revents);
  } else {
    timespec ts{static_cast<time_t>(timeout.tv_sec), static_cast<long>(timeout.tv_usec * 1000)};
    do {
      r = ::ppoll(&p, 1, &ts, nullptr);
    } while (r < 0 && errno == EINTR);
  }
  if (r < 0) return r;
  if (r == 0) return 0;
  return (p.revents & POLLNVAL) ? -1 : 1;
}

int32_t BASICRECV(int32_t handle, void* buf, int32_t len, int32_t flags, int32_t& Err) {
  ssize_t n = ::recv(handle, buf, static_cast<size_t>(std::max(len, 0)), flags);
  Err = n < 0 ? WSAGETLASTERROR() : 0;
  return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t UDPRECV(int32_t handle, void* buf, int32_t len, int32_t flags, sockaddr_in& addr,
                socklen_t& addr_len, int32_t& Err) {
  ssize_t n = ::recvfrom(handle, buf, static_cast<size_t>(std::max(len, 0)), flags,
                         reinterpret_cast<sockaddr*>(&addr), &addr_len);
  Err = n < 0 ? WSAGETLASTERROR() : 0;
  return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t COUNTWAITINGONSOCKET(int32_t handle, int32_t& Err) {
  int count = 0;
  if (::ioctl(handle, FIONREAD, &count) < 0) {
    Err = WSAGETLASTERROR();
    return 0;
  }
  Err = 0;
  return count;
}

void SETRECEIVEBUFFER(int32_t handle, int32_t size, int32_t& Err) {
  Err = setsockopt(handle, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) < 0 ? WSAGETLASTERROR() : 0;
}

int32_t GETSOCKSTATUSINT(int32_t handle, int32_t option, int32_t& Err) {
  int value = 0;
  socklen_t len = sizeof value;
  if (getsockopt(handle, SOL_SOCKET, option, &value, &len) < 0) {
    Err = WSAGETLASTERROR();
    return Err;
  }
  Err = 0;
  return value;
}

int32_t GETRECEIVEBUFFER(int32_t handle, int32_t& Err) {
  return GETSOCKSTATUSINT(handle, SO_RCVBUF, Err);
}

uint16_t GETSOCKETLOCALPORT(int32_t handle) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(handle, reinterpret_cast<sockaddr*>(&addr), &len) < 0 ||
      addr.sin_family != AF_INET)
    return 0;
  return wvutil_numeric::SWAP16BIT(addr.sin_port);
}

std::string GETSOCKETLOCALIPADDR(int32_t handle) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(handle, reinterpret_cast<sockaddr*>(&addr), &len) < 0 ||
      addr.sin_family != AF_INET)
    return "0.0.0.0";
  return wvutil_internet::IPINTTOIPSTR(addr.sin_addr.s_addr);
}

void GETREMOTESOCKADDR(int32_t handle, sockaddr_in& addr, socklen_t& addr_len, int32_t& Err) {
  Err = getpeername(handle, reinterpret_cast<sockaddr*>(&addr), &addr_len) < 0 ? WSAGETLASTERROR()
                                                                               : 0;
}

std::string GETIPADDRESSBYHOST(const std::string& host, int32_t which) {
  if (host.empty()) return "";
  resolver r = current_resolver();
  if (host.find('.') != std::string::npos) return pick(r.lookup(host), which);
  // A bare name: with the default domain first, then as given (names such as
  // "localhost" live in the hosts file without one).
  std::string domain = r.default_domain();
  if (!domain.empty()) {
    auto list = r.lookup(host + "." + domain);
    if (!list.empty()) return list.front();
  }
  auto list = r.lookup(host);
  if (!list.empty()) return list.front();
  // Only this machine's own name may fall back to a local interface; any other name
  // that does not resolve is not found.
  if (Text::SameText(host, env::GETCOMPUTERNAME())) return own_interface_address();
  return "";
}

std::string GETHOSTBYIPADDRESS(const std::string& address, int32_t which) {
  return pick(current_resolver().reverse(wvutil_internet::FIXDOTTEDIP(address)), which);
}

int32_t GETADDRESSCOUNTBYHOST(const std::string& host) {
  if (host.empty()) return 0;
  return std::min<int32_t>(static_cast<int32_t>(current_resolver().lookup(host).size()),
                           kMaxAddresses);
}

int32_t GETADDRESSCOUNTBYIP(const std::string& address) {
  return std::min<int32_t>(
      static_cast<int32_t>(
          current_resolver().reverse(wvutil_internet::FIXDOTTEDIP(address)).size()),
      kMaxAddresses);
}

std::string GETLOCALHOSTNAME() {
  std::string name = GETHOSTBYIPADDRESS(GETIPADDRESSBYHOST(env::GETCOMPUTERNAME(), 1), 1);
  return name.empty() ? "Localhost" : name;
}

void FD_ZERO_(descriptor_set& set) { std::memset(set.bits, 0, sizeof set.bits); }

void FD_SET_(int32_t handle, descriptor_set& set) {
  if (handle < 0 || handle > 1023) return;
  set.bits[handle / 64] |= uint64_t{1} << (handle % 64);
}

bool FD_ISSET_(int32_t handle, const descriptor_set& set) {
  if (handle < 0 || handle > 1023) return false;
  return (set.bits[handle / 64] >> (handle % 64)) & 1;
}

int32_t FCNTL(int32_t handle, int32_t command, int64_t arg) {
  return ::fcntl(handle, command, static_cast<long>(arg));
}

int32_t GETFCNTL(int32_t handle, int32_t command, int64_t arg) {
  return ::fcntl(handle, command, static_cast<long>(arg));
}

void INITIALIZEGLOBALSSL() {}

}  // namespace WvSock6

using namespace WvSock6;

// --- Parameter objects ------------------------------------------------------------------

void TTavoNewConnect::set_flag(int which, bool v) {
  if (v && !flags_[which])
    for (bool& f : flags_) f = false;
  flags_[which] = v;
}

void TTavoNewListen::set_flag(int which, bool v) {
  if (v && !flags_[which])
    for (bool& f : flags_) f = false;
  flags_[which] = v;
}

// --- TTavoSock: life, opening, closing -------------------------------------------------

TTavoSock::TTavoSock() : FPEEKBUFFER(std::make_unique<char[]>(PEEKBUFFERSIZE)) {
  if (STARTUPRESULT != 999)
    env::SHOWMESSAGEWINDOW("Fatal Socket Error",
                           "(WSAStartup) " + GETSOCKETERRORDESCRIPTION(STARTUPRESULT));
}

TTavoSock::~TTavoSock() {
  if (SOCKETHANDLE != -1) TTavoSock::DISCONNECT();
}

void TTavoSock::close_with_linger(bool linger_on) {
  if (SOCKETHANDLE == -1) return;
  linger l{linger_on ? 1 : 0, 8};
  setsockopt(SOCKETHANDLE, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  SOCKETCLOSE(SOCKETHANDLE);
  if (FBISUDP) FPSESSIONDATA.reset();
  low_water_ = 1;
  receive_buffer_raised_ = false;
}

void TTavoSock::CLOSEGRACEFULLY() { close_with_linger(true); }
void TTavoSock::CLOSENOW() { close_with_linger(false); }
void TTavoSock::DISCONNECT() { CLOSEGRACEFULLY(); }

void TTavoSock::SETTIMEOUTANDBUFFER(int32_t handle) {
  timeval t{TTAVOXFERTIMEOUT / 1000, 0};
  setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  set_int_option(handle, SOL_SOCKET, SO_SNDBUF, TTAVOMAXSOCKETBUFFER);
  set_int_option(handle, SOL_SOCKET, SO_RCVBUF, TTAVOMAXSOCKETBUFFER);
  FERRSTATUS = 0;
}

bool TTavoSock::LISTEN(TTavoNewListen& P) {
  // Re-opening an open object must not leak its handle.
  if (SOCKETHANDLE != -1) CLOSENOW();
  FERRSTATUS = 0;
  SOCKADDR = sockaddr_in{};
  is_unix_domain_ = false;

  if (!FSBINDTO.empty() && FSBINDTO[0] == '/') {
    // 1. The address record: a path that does not fit is refused, never cut.
    sockaddr_un addr;
    if (!make_unix_address(FSBINDTO, addr)) {
      FERRSTATUS = kStatusNameTooLong;
      return false;
    }
    // 2. An old socket at the path is removed; any other file is left alone.
    struct stat st {};
    if (::lstat(FSBINDTO.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        FERRSTATUS = kStatusAddressInUse;
        return false;
      }
      ::unlink(FSBINDTO.c_str());
    }
    // 3. Modes and peer fields.
    FBISUDP = P.UseUDP();
    SOCKCLIENTSETGLOBAL(FSBINDTO, P.Port);
    FBISKEEPALIVE = false;
    // 4. to 6. Socket, bind, listen.
    SOCKETHANDLE = CREATESOCKET(AF_UNIX, P.UseUDP() ? SOCK_DGRAM : SOCK_STREAM, 0, FERRSTATUS);
    if (SOCKETHANDLE == -1) return false;
    is_unix_domain_ = true;
    if (::bind(SOCKETHANDLE, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
      FERRSTATUS = WSAGETLASTERROR();
      SOCKETCLOSE(SOCKETHANDLE);
      return false;
    }
    if (!P.UseUDP() && ::listen(SOCKETHANDLE, P.AcceptQueue) < 0) {
      FERRSTATUS = WSAGETLASTERROR();
      SOCKETCLOSE(SOCKETHANDLE);
      return false;
    }
    // 7. Everybody may connect.
    ::chmod(FSBINDTO.c_str(), 0666);
    FCPSSTART = env::NOW();
    return true;
  }

  // Internet listener: the first flag in the order TCP, UDP, RDP, IPX, SPX decides.
  int family = AF_INET, type = SOCK_STREAM, protocol = IPPROTO_TCP;
  P.CONNECTIONLESS = false;
  if (P.UseTCP()) {
  } else if (P.UseUDP()) {
    type = SOCK_DGRAM, protocol = IPPROTO_UDP, P.CONNECTIONLESS = true;
  } else if (P.UseRDP()) {
    type = SOCK_DGRAM, protocol = 27, P.CONNECTIONLESS = true;
  } else if (P.UseIPX()) {
    family = 4, type = SOCK_DGRAM, protocol = 1000;
  } else if (P.UseSPX()) {
    family = 4, type = SOCK_STREAM, protocol = 1256;
  } else {
    FERRSTATUS = kStatusNoProtocol;
    return false;
  }
  // 1. The socket.
  SOCKETHANDLE = CREATESOCKET(family, type, protocol, FERRSTATUS);
  if (SOCKETHANDLE == -1) return false;
  if (P.UseTCP()) set_int_option(SOCKETHANDLE, SOL_SOCKET, SO_REUSEADDR, 1);
  // 2. The bind address: empty means every interface; dotted text is taken as it is;
  // a name must resolve, or the listen fails rather than widen to every interface.
  SOCKADDR.sin_family = static_cast<sa_family_t>(family);
  SOCKADDR.sin_port = wvutil_numeric::SWAP16BIT(P.Port);
  if (!FSBINDTO.empty()) {
    std::string address = FSBINDTO;
    if (!wvutil_numeric::ISNUMERICSTRING(address)) address = GETIPADDRESSBYHOST(FSBINDTO, 1);
    if (address.empty()) {
      FERRSTATUS = kStatusNoAddress;
      SOCKETCLOSE(SOCKETHANDLE);
      return false;
    }
    SOCKADDR.sin_addr.s_addr = wvutil_internet::IPSTRTOIPINT(address);
  }
  // 3. Bind.
  if (::bind(SOCKETHANDLE, reinterpret_cast<sockaddr*>(&SOCKADDR), sizeof SOCKADDR) < 0) {
    FERRSTATUS = WSAGETLASTERROR();
    if (FERRSTATUS == 0) FERRSTATUS = EACCES;
    SOCKETCLOSE(SOCKETHANDLE);
    return false;
  }
  // 4. Listen.
  if (!P.CONNECTIONLESS) {
    if (::listen(SOCKETHANDLE, P.AcceptQueue) < 0) {
      FERRSTATUS = WSAGETLASTERROR();
      SOCKETCLOSE(SOCKETHANDLE);
      return false;
    }
    SETTIMEOUTANDBUFFER(SOCKETHANDLE);
  }
  // 5. Options: Nagle means something to TCP only.
  if (FERRSTATUS == 0 && P.UseTCP()) SETNAGLEOPT(SOCKETHANDLE, P.UseNAGLE, FERRSTATUS);
  if (FERRSTATUS == 0) SETBLOCKINGOPT(SOCKETHANDLE, P.WantsBlocking, FERRSTATUS);
  // 6. Modes.
  FISBLOCKING = P.WantsBlocking;
  FISUSINGNAGLE = P.UseNAGLE;
  FBISUDP = P.UseUDP();
  // 7. Keep-alive.
  if (!FBISUDP) {
    int one = 1;
    FBISKEEPALIVE = setsockopt(SOCKETHANDLE, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) == 0;
  }
  return true;
}

bool TTavoSock::ACCEPT(TTavoSock* NewSock) {
  // 1. A 30 ms readiness wait.
  bool ready = BASICSELECT(SOCKETHANDLE, true, TMPTIMEOUT) > 0;
  // 2. A datagram listener hands the waiting datagram to its caller.
  if (FBISUDP) return ready;
  // 3. Nothing pending.
  if (!ready) {
    env::PROCESSWINDOWSMESSAGEQUEUE();
    return false;
  }
  // 4. The connection would have nowhere to go: refused.
  if (NewSock == nullptr) return false;
  if (NewSock->SOCKETHANDLE != -1) NewSock->CLOSENOW();
  // 5. Accept.
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  int h = ::accept4(SOCKETHANDLE, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (h < 0)
    FERRSTATUS = WSAGETLASTERROR();
  else if (len == 0)
    FERRSTATUS = kStatusNoAddress;
  else
    FERRSTATUS = 0;
  // 6. Failure.
  if (FERRSTATUS != 0) {
    if (h >= 0) ::close(h);
    NewSock->SOCKETHANDLE = -1;
    return false;
  }
  // 7. The new connection's peer fields and modes.
  NewSock->SOCKETHANDLE = h;
  NewSock->is_unix_domain_ = is_unix_domain_;
  if (peer.ss_family == AF_INET) {
    std::memcpy(&NewSock->SOCKADDR, &peer, sizeof NewSock->SOCKADDR);
    NewSock->set_peer_from_sockaddr();
  } else {
    // A Unix-domain peer: its own path when it bound one, else the listener's path.
    const auto* un = reinterpret_cast<const sockaddr_un*>(&peer);
    std::string path;
    if (len > offsetof(sockaddr_un, sun_path))
      path.assign(un->sun_path, strnlen(un->sun_path, len - offsetof(sockaddr_un, sun_path)));
    NewSock->SOCKCLIENTSETGLOBAL(path.empty() ? FSBINDTO : path, 0);
  }
  NewSock->SETBLOCKING(FISBLOCKING);
  NewSock->SETNAGLE(FISUSINGNAGLE);
  SETTIMEOUTANDBUFFER(NewSock->SOCKETHANDLE);
  NewSock->FCPSSTART = env::NOW();
  return true;
}

bool TTavoSock::CONNECT(TTavoNewConnect& P) {
  // 1.
  FTOTALWBYTES = 0;
  FTOTALRBYTES = 0;
  if (SOCKETHANDLE != -1) CLOSENOW();
  FERRSTATUS = 0;
  is_unix_domain_ = false;
  // 2.
  if (P.ipADDRESS.empty()) {
    FERRSTATUS = kStatusNoAddress;
    return false;
  }
  // 3.
  SOCKADDR = sockaddr_in{};
  // 4. Unix-domain client.
  if (P.ipADDRESS[0] == '/') {
    sockaddr_un addr;
    if (!make_unix_address(P.ipADDRESS, addr)) {
      FERRSTATUS = kStatusNameTooLong;
      return false;
    }
    FBISUDP = false;
    SOCKCLIENTSETGLOBAL(P.ipADDRESS, P.Port);
    FBISKEEPALIVE = false;
    SOCKETHANDLE = CREATESOCKET(AF_UNIX, SOCK_STREAM, 0, FERRSTATUS);
    if (SOCKETHANDLE == -1) return false;
    is_unix_domain_ = true;
    if (::connect(SOCKETHANDLE, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
      FERRSTATUS = WSAGETLASTERROR();
      SOCKETCLOSE(SOCKETHANDLE);
      return false;
    }
    FBCLIENTMODE = true;
    FCPSSTART = env::NOW();
    return true;
  }
  // 5.1 The address: dotted text as it is, a name through the resolver.
  std::string address;
  if (wvutil_numeric::ISNUMERICSTRING(P.ipADDRESS)) {
    address = wvutil_internet::FIXDOTTEDIP(P.ipADDRESS);
  } else {
    address = GETIPADDRESSBYHOST(P.ipADDRESS, 1);
    if (address.empty()) {
      FERRSTATUS = kStatusNoAddress;
      return false;
    }
  }
  // 5.2, 5.3
  SOCKADDR.sin_family = AF_INET;
  SOCKADDR.sin_port = wvutil_numeric::SWAP16BIT(P.Port);
  SOCKADDR.sin_addr.s_addr = wvutil_internet::IPSTRTOIPINT(address);
  FISBLOCKING = P.UseBLOCKING;
  FISUSINGNAGLE = P.UseNAGLE;
  FBISUDP = P.UseUDP();
  if (P.UseTCP()) {
    // 5.4 A connect that does not block, waited for up to TTAVOXFERTIMEOUT.
    SOCKETHANDLE = CREATESOCKET(AF_INET, SOCK_STREAM, IPPROTO_TCP, FERRSTATUS);
    if (SOCKETHANDLE == -1) return false;
    SETNAGLEOPT(SOCKETHANDLE, P.UseNAGLE, FERRSTATUS);
    SETBLOCKINGOPT(SOCKETHANDLE, false, FERRSTATUS);
    SETTIMEOUTANDBUFFER(SOCKETHANDLE);
    FERRSTATUS = 0;
    if (SOCKETCONNECT(SOCKETHANDLE, SOCKADDR) < 0) {
      FERRSTATUS = WSAGETLASTERROR();
      if (FERRSTATUS == 0) FERRSTATUS = kStatusRefused;
      if (FERRSTATUS == kStatusWouldBlock || FERRSTATUS == EINPROGRESS) {
        // Completion shows as writability; the outcome is the socket's pending error.
        short revents = 0;
        if (poll_one(SOCKETHANDLE, POLLOUT, TTAVOXFERTIMEOUT, &revents) > 0) {
          int err = 0;
          socklen_t len = sizeof err;
          if (getsockopt(SOCKETHANDLE, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            FERRSTATUS = 0;
        }
      }
      if (FERRSTATUS != 0) {
        SOCKETCLOSE(SOCKETHANDLE);
        FERRSTATUS = kStatusTimedOut;
      }
    }
  } else {
    // 5.5 Connectionless protocols: the address in SOCKADDR is where WRITE sends.
    int family = AF_INET, type = SOCK_DGRAM, protocol = IPPROTO_UDP;
    if (P.UseUDP()) {
    } else if (P.UseRDP()) {
      protocol = 27;
    } else if (P.UseIPX()) {
      family = 4, protocol = 1000;
    } else if (P.UseSPX()) {
      family = 4, type = SOCK_STREAM, protocol = 1256;
    } else if (P.UseICMP()) {
      type = SOCK_RAW, protocol = IPPROTO_ICMP;
    } else {
      FERRSTATUS = kStatusNoProtocol;
      return false;
    }
    SOCKETHANDLE = CREATESOCKET(family, type, protocol, FERRSTATUS);
    if (SOCKETHANDLE == -1) return false;
    if (P.UseICMP()) FBISUDP = true;
  }
  // 6.
  if (SOCKETHANDLE != -1 && FERRSTATUS == 0) {
    if (P.UseTCP() && P.UseBLOCKING) SETBLOCKING(true);
    SOCKCLIENTSETGLOBAL(address, P.Port);
    FBISKEEPALIVE = false;
    if (!FBISUDP) {
      int one = 1;
      FBISKEEPALIVE = setsockopt(SOCKETHANDLE, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) == 0;
    }
    if (P.UseTCP()) SETTIMEOUTANDBUFFER(SOCKETHANDLE);
    FBCLIENTMODE = true;
    FCPSSTART = env::NOW();
    return true;
  }
  // 7.
  if (SOCKETHANDLE != -1) SOCKETCLOSE(SOCKETHANDLE);
  return false;
}

bool TTavoSock::CONNECTTO(std::string_view host, uint16_t port) {
  TTavoNewConnect params;
  params.ipADDRESS = std::string(host);
  params.Port = port;
  if (FBISUDP) params.SetUseUDP(true);
  return CONNECT(params);
}

// --- Probes and options ---------------------------------------------------------------

void TTavoSock::set_peer_from_sockaddr() {
  GLOBALPEERPORT = wvutil_numeric::SWAP16BIT(SOCKADDR.sin_port);
  GLOBALPEERPORTASSTRING = Text::IntToStr(GLOBALPEERPORT);
  GLOBALPEERIPADDRESS = wvutil_internet::IPINTTOIPSTR(SOCKADDR.sin_addr.s_addr);
}

bool TTavoSock::ISCONNECTED() {
  if (SOCKETHANDLE != -1) {
    switch (FERRSTATUS) {
      case 0:
      case kStatusWouldBlock:
      case ENOTSOCK:
      case ENOBUFS:
      case kStatusTimedOut:
        return true;
      default:
        break;
    }
  }
  return GETCOUNTWAITING() > 0;
}

int32_t TTavoSock::GETCOUNTWAITING() {
  if (FBISUDP && FPSESSIONDATA) return static_cast<int32_t>(FPSESSIONDATA->size());
  return COUNTWAITINGONSOCKET(SOCKETHANDLE, FERRSTATUS);
}

bool TTavoSock::ISREADABLE() {
  FREADTIMEOUT = false;
  if (SOCKETHANDLE == -1) return false;
  if (GETCOUNTWAITING() > 0) return true;
  // The end of the stream counts as readable: the caller tells it by a count of 0.
  bool ready = BASICSELECT(SOCKETHANDLE, true, TMPTIMEOUT) > 0;
  FERRSTATUS = 0;
  return ready;
}

bool TTavoSock::ISWRITEABLE() {
  FREADTIMEOUT = false;
  if (SOCKETHANDLE == -1) return false;
  bool ready = BASICSELECT(SOCKETHANDLE, false, GLOBALTIMEOUT) > 0;
  FERRSTATUS = 0;
  return ready;
}

bool TTavoSock::DROPPEDCONNECTION() {
  if (ISREADABLE() && GETCOUNTWAITING() == 0) {
    CLOSENOW();
    return true;
  }
  return false;
}

bool TTavoSock::WAITFORDATA(uint32_t timeout_ms) {
  int64_t start = env::TIMECOUNTER();
  while (!passed(start, timeout_ms)) {
    if (DROPPEDCONNECTION()) return false;
    if (GETCOUNTWAITING() > 0) return true;
    env::PROCESSWINDOWSMESSAGEQUEUE();
    pause_for_input(1);
  }
  return false;
}

void TTavoSock::SETNAGLE(bool use_nagle) {
  FISUSINGNAGLE = use_nagle;
  // Unix-domain sockets have no Nagle algorithm; asking would only leave a status.
  if (is_unix_domain_) {
    FERRSTATUS = 0;
    return;
  }
  SETNAGLEOPT(SOCKETHANDLE, use_nagle, FERRSTATUS);
}

void TTavoSock::SETBLOCKING(bool blocking) {
  FISBLOCKING = blocking;
  SETBLOCKINGOPT(SOCKETHANDLE, blocking, FERRSTATUS);
}

void TTavoSock::SETFBLOCKSIZEFLAGS(TTavoblocksizeflags v) {
  static constexpr int32_t kChunk[] = {0, 128, 256, 2048, 4096, 8192, 16384};
  if (v == FBLOCKSIZEFLAGS) return;
  FBLOCKSIZEFLAGS = v;
  FACTUALBLOCKSIZE = kChunk[v];
}

void TTavoSock::SOCKCLIENTSETGLOBAL(std::string_view address, uint16_t port) {
  GLOBALPEERPORT = port;
  GLOBALPEERPORTASSTRING = Text::IntToStr(port);
  GLOBALPEERIPADDRESS = std::string(address);
}

int32_t TTavoSock::GETLOCALPORT() {
  return SOCKETHANDLE == -1 ? 0 : GETSOCKETLOCALPORT(SOCKETHANDLE);
}

std::string TTavoSock::GETLOCALIPADDR() {
  if (SOCKETHANDLE == -1) return "";
  std::string a = GETSOCKETLOCALIPADDR(SOCKETHANDLE);
  if (a == "127.0.0.1" && a != GLOBALPEERIPADDRESS) {
    std::string b = GETIPADDRESSBYHOST(env::GETCOMPUTERNAME(), 1);
    if (!b.empty() && b != a) a = b;
  }
  return a;
}

std::string TTavoSock::GETERRORSTR() const { return GETSOCKETERRORDESCRIPTION(FERRSTATUS); }

std::string TTavoSock::GETERRORDESC(int32_t code) const { return GETSOCKETERRORDESCRIPTION(code); }

void TTavoSock::pause_for_input(int32_t ms) {
  int32_t err = 0;
  if (SOCKETHANDLE == -1 || COUNTWAITINGONSOCKET(SOCKETHANDLE, err) > 0) {
    // Bytes wait already (or there is no handle): readiness would report at once.
    env::DOSLEEPEX(static_cast<uint32_t>(ms));
    return;
  }
  short revents = 0;
  if (poll_one(SOCKETHANDLE, POLLIN, ms, &revents) > 0 &&
      COUNTWAITINGONSOCKET(SOCKETHANDLE, err) == 0)
    env::DOSLEEPEX(static_cast<uint32_t>(ms));  // the end of the stream, or an error
}

void TTavoSock::pause_for_output(int32_t ms) {
  if (SOCKETHANDLE == -1) return;
  poll_one(SOCKETHANDLE, POLLOUT, ms);
}

bool TTavoSock::holds_line_end(int32_t count) {
  const int32_t n = std::min(count, std::max(FTOOMANYCHARACTERS, 1));
  if (n <= 0) return false;
  // Most lines fit the peek buffer; a longer wait is scanned in a buffer of its own.
  std::string large;
  char* buf = FPEEKBUFFER.get();
  if (n > PEEKBUFFERSIZE) {
    large.resize(static_cast<size_t>(n));
    buf = large.data();
  }
  ssize_t got = ::recv(SOCKETHANDLE, buf, static_cast<size_t>(n), MSG_PEEK | MSG_DONTWAIT);
  if (got <= 0) return false;
  const char* begin = buf;
  const char* end = buf + got;
  return std::find_if(begin, end, [](char c) { return c == '\r' || c == '\n'; }) != end;
}

bool TTavoSock::stream_ended() {
  if (SOCKETHANDLE == -1 || FBISUDP) return false;
  char c;
  return ::recv(SOCKETHANDLE, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void TTavoSock::set_low_water(int32_t bytes) {
  if (bytes == low_water_) return;
  low_water_ = bytes;
  if (SOCKETHANDLE == -1) return;
  // The kernel caps the mark at the receive buffer size asked for.
  if (bytes > TTAVOMAXSOCKETBUFFER) raise_receive_buffer();
  set_int_option(SOCKETHANDLE, SOL_SOCKET, SO_RCVLOWAT, bytes);
}

// Room for a whole line of TooManyCharacters bytes with a full segment's window to
// spare (64 KiB on the loopback device): with less, the kernel reports input on a long
// half line as if its buffer were full, to keep the sender from stalling.
bool TTavoSock::raise_receive_buffer() {
  if (receive_buffer_raised_ || SOCKETHANDLE == -1) return false;
  receive_buffer_raised_ = true;
  set_int_option(SOCKETHANDLE, SOL_SOCKET, SO_RCVBUF, 2 * FTOOMANYCHARACTERS + 65536);
  return true;
}

// The wait of a line-serving session:
// 1. Count what waits. The stream ended with nothing waiting, or a failed count: closed.
// 2. Input is there to serve when the stream has ended (what is left is the last of it),
//    TooManyCharacters bytes wait, or a CR or LF waits.
// 3. Then only writability is awaited: ready, or closed on a failed connection.
// 4. Otherwise the low-water mark is raised past what waits, so that poll wakes on the
//    next byte or the end of the stream and not on the half line already there, and
//    the wait goes on at 1.
// 5. poll may still report input that is no more than before: Unix-domain sockets
//    ignore the mark, and TCP reports a long half line as readable once the window it
//    last offered is smaller than a segment, to keep the sender from stalling. The
//    receive buffer is then enlarged (once) so that a whole line of TooManyCharacters
//    bytes fits, and the half line is looked at again every 10 ms until it grows.
WvSock6::line_wait TTavoSock::wait_for_line(int32_t timeout_ms, int32_t wake_handle) {
  using WvSock6::line_wait;
  if (SOCKETHANDLE == -1) return line_wait::closed;
  const int64_t start = env::TIMECOUNTER();
  bool ended = false;
  bool waited = false;
  auto finish = [this](line_wait outcome) {
    set_low_water(1);
    return outcome;
  };
  for (;;) {
    // 1.
    int32_t err = 0;
    const int32_t count = COUNTWAITINGONSOCKET(SOCKETHANDLE, err);
    if (err != 0 || (count == 0 && ended)) return finish(line_wait::closed);
    const int remaining =
        static_cast<int>(std::max<int64_t>(0, timeout_ms - env::elapsed_since(start)));
    // 2.
    if (ended || count >= FTOOMANYCHARACTERS || (count > 0 && holds_line_end(count))) {
      // 3.
      set_low_water(1);
      short revents = 0;
      bool woken = false;
      const int r =
          poll_one_or_wake(SOCKETHANDLE, POLLOUT, remaining, wake_handle, &revents, &woken);
      if (r < 0 || (revents & (POLLERR | POLLHUP | POLLNVAL))) return line_wait::closed;
      return (revents & POLLOUT) ? line_wait::ready : line_wait::timed_out;
    }
    // 4.
    if (remaining <= 0 && waited) return finish(line_wait::timed_out);
    waited = true;
    if (count > 0 && !is_unix_domain_) set_low_water(count + 1);
    short revents = 0;
    bool woken = false;
    const int r = poll_one_or_wake(SOCKETHANDLE, POLLIN | POLLRDHUP, remaining, wake_handle,
                                   &revents, &woken);
    if (r < 0 || (revents & (POLLERR | POLLHUP | POLLNVAL))) return finish(line_wait::closed);
    if (r == 0 || (woken && revents == 0)) return finish(line_wait::timed_out);
    if (revents & POLLRDHUP) ended = true;
    // 5.
    if (!ended && count > 0 && COUNTWAITINGONSOCKET(SOCKETHANDLE, err) == count) {
      raise_receive_buffer();
      env::DOSLEEPEX(static_cast<uint32_t>(std::min(remaining, 10)));
    }
  }
}
