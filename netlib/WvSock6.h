// The library's socket object: one TCP, UDP or Unix-domain handle with its peer
// address, its modes, a status code and line-oriented reading and writing.
//
// Nothing here throws. Every operation leaves its outcome in LastCommandStatus (0 for
// success, otherwise the operating system's error number, with "would block" reported
// as 35, or one of the fixed codes 13, 14, 36, 92, 98, 110, 111) and returns a result
// the caller checks. GETSOCKETERRORDESCRIPTION gives each code's text.
//
//   TTavoSock sock;
//   TTavoNewConnect params;
//   params.ipADDRESS = "127.0.0.1";
//   params.Port = 2525;
//   if (sock.CONNECT(params)) sock.WRITELN("HELO");
//   std::string answer = sock.READLN(5000);
//
// Readiness waits use poll(2), so descriptors of any number work. Sends use
// MSG_NOSIGNAL: a peer that went away gives a status, never SIGPIPE. Line and
// delimiter readers peek at what the kernel holds and consume exactly the bytes they
// use; no reader keeps unconsumed input of its own. Every time-out is measured with
// the counter's wrap-safe elapsed time (wvutil_environment::elapsed_since).
//
// Name resolution goes through a replaceable resolver (set_resolver), so tests need no
// DNS. A TTavoSock is used by one thread at a time; the unit-level routines may run on
// any thread (set_resolver only before threads start).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/DateTime.h"
#include "netlib/wvutil_classes.h"

// A time record handed to the readiness waits (seconds and microseconds).
struct timeval_ {
  int64_t tv_sec;
  int64_t tv_usec;
};

namespace WvSock6 {

// --- Message table ------------------------------------------------------------------------

constexpr const char* _WSAHOST_NOT_FOUND = "Host not found";
constexpr const char* _WSATRY_AGAIN = "Non-authoritative host not found";
constexpr const char* _WSANO_RECOVERY = "Non-recoverable error";
constexpr const char* _WSANO_DATA = "No Data";
constexpr const char* _WSAEINTR = "Interrupted system call";
constexpr const char* _WSAEBADF = "Bad file number";
constexpr const char* _WSAEACCES = "Permission denied";
constexpr const char* _WSAEFAULT = "Bad address";
constexpr const char* _WSAEINVAL = "Invalid argument";
constexpr const char* _WSAEMFILE = "Too many open files";
constexpr const char* _WSAEWOULDBLOCK = "Operation would block";
constexpr const char* _WSAENAMETOOLONG = "File name too long";
constexpr const char* _WSAENOTEMPTY = "Directory not empty";
constexpr const char* _WSAELOOP = "Too many levels of symbolic links";
constexpr const char* _WSAEREMOTE = "Too many levels of remote in path";
constexpr const char* _WSAEUSERS = "Too many users";
constexpr const char* _WSAENOTSOCK = "Socket operation on non-socket";
constexpr const char* _WSAEDESTADDRREQ = "Destination address required";
constexpr const char* _WSAEMSGSIZE = "Message too long";
constexpr const char* _WSAEPROTOTYPE = "Protocol wrong type for socket";
constexpr const char* _WSAENOPROTOOPT = "Protocol not available";
constexpr const char* _WSAEPROTONOSUPPORT = "Protocol not supported";
constexpr const char* _WSAESOCKTNOSUPPORT = "Socket type not supported";
constexpr const char* _WSAEOPNOTSUPP = "Operation not supported on socket";
constexpr const char* _WSAEPFNOSUPPORT = "Protocol family not supported";
constexpr const char* _WSAEAFNOSUPPORT = "Address family not supported by protocol family";
constexpr const char* _WSAEADDRINUSE = "Address already in use";
constexpr const char* _WSAEADDRNOTAVAIL = "Can't assign requested address";
constexpr const char* _WSAENETDOWN = "Network is down";
constexpr const char* _WSAENETUNREACH = "Network is unreachable";
constexpr const char* _WSAENETRESET = "Network dropped connection on reset";
constexpr const char* _WSAECONNABORTED = "Software caused connection abort";
constexpr const char* _WSAECONNRESET = "Connection reset by peer";
constexpr const char* _WSAENOBUFS = "No buffer space available";
constexpr const char* _WSAEISCONN = "Socket is already connected";
constexpr const char* _WSAENOTCONN = "Socket is not connected";
constexpr const char* _WSAESHUTDOWN = "Can't send after socket shutdown";
constexpr const char* _WSAETOOMANYREFS = "Too many references can't splice";
constexpr const char* _WSAETIMEDOUT = "Connection timed out";
constexpr const char* _WSAECONNREFUSED = "Connection refused";
constexpr const char* _WSAEHOSTDOWN = "Host is down";
constexpr const char* _WSAEHOSTUNREACH = "No route to host";
constexpr const char* _WSAEALREADY = "Operation already in progress";
constexpr const char* _WSAEINPROGRESS = "Operation now in progress";
constexpr const char* _WSAESTALE = "Stale NFS file handle";
constexpr const char* _WSAEDQUOT = "Disk quota exceeded";
constexpr const char* _WSAEPROCLIM = "Too many processes";
constexpr const char* _WSASYSNOTREADY = "Network sub-system is unusable";
constexpr const char* _WSAVERNOTSUPPORTED = "WSOCK32.DLL DLL cannot support this application";
constexpr const char* _WSANOTINITIALISED = "WSOCK32.DLL not initialized";
constexpr const char* _WSAUNKNOWN = "Unknown Socket Error";

// The text of a status code; any code outside the table (0 and negatives included)
// gives "Unknown Socket Error (n)" with n grouped by commas: "(12,345)".
std::string GETSOCKETERRORDESCRIPTION(int32_t code);

// --- Unit constants and variables ---------------------------------------------------------

constexpr int32_t TTAVOXFERTIMEOUT = 5000;       // ms; send/receive time-out, connect wait
constexpr int32_t TTAVOMAXSOCKETBUFFER = 16384;  // socket buffers; bulk read of READSTR(-1)
constexpr int32_t PEEKBUFFERSIZE = 4096;         // the largest piece one peek returns
constexpr int32_t SIZEOFINT = 4;                 // integers on the wire and in options
// Status codes the layer sets or tests by number.
constexpr int32_t kStatusWouldBlock = 35;
constexpr int32_t kStatusNameTooLong = 36;
constexpr int32_t kStatusNoAddress = 14;
constexpr int32_t kStatusNoProtocol = 92;
constexpr int32_t kStatusAddressInUse = 98;
constexpr int32_t kStatusTimedOut = 110;
constexpr int32_t kStatusRefused = 111;

extern timeval_ GLOBALTIMEOUT;  // the wait of ISWRITEABLE: 0 s, 100 us
extern timeval_ TMPTIMEOUT;     // handed to ACCEPT's wait (which waits a fixed 30 ms)
extern int32_t STARTUPRESULT;   // 999 once the unit is initialised

// Sets the unit's variables and restores the system resolver. Idempotent; called from
// the one start-up place, and harmless to call again.
void initialize();
void finalize();

// --- Name resolution seam -----------------------------------------------------------------

// What the library asks of name resolution. `lookup` gives the IPv4 addresses of a
// name as dotted text (empty when it cannot be resolved); `reverse` gives the names of
// a dotted address; `default_domain` the resolver's default domain ("" for none).
struct resolver {
  std::function<std::vector<std::string>(const std::string& name)> lookup;
  std::function<std::vector<std::string>(const std::string& address)> reverse;
  std::function<std::string()> default_domain;
};
// Replaces the resolver; a member left empty falls back to the system's. Call before
// threads start (tests do). reset_resolver() restores the system resolver.
void set_resolver(resolver r);
void reset_resolver();

// --- Unit-level socket helpers (every Err receives 0 or the status of the failure) ---------

int32_t WSAGETLASTERROR();
int32_t CREATESOCKET(int32_t family, int32_t type, int32_t protocol, int32_t& Err);
void SOCKETCLOSE(int32_t& handle);
int32_t SOCKETCONNECT(int32_t handle, const sockaddr_in& addr);
int32_t SOCKETSENDTO(int32_t handle, const void* buf, int32_t len, const sockaddr_in& addr);
void SETNAGLEOPT(int32_t handle, bool use_nagle, int32_t& Err);
void SETBLOCKINGOPT(int32_t handle, bool blocking, int32_t& Err);
// Waits for one handle: read = true waits up to 30 ms for readability (timeout unused),
// read = false up to `timeout` for writability. 1 ready, 0 not, negative on failure.
int32_t BASICSELECT(int32_t handle, bool read, timeval_ timeout);
int32_t BASICRECV(int32_t handle, void* buf, int32_t len, int32_t flags, int32_t& Err);
int32_t UDPRECV(int32_t handle, void* buf, int32_t len, int32_t flags, sockaddr_in& addr,
                socklen_t& addr_len, int32_t& Err);
int32_t COUNTWAITINGONSOCKET(int32_t handle, int32_t& Err);
void SETRECEIVEBUFFER(int32_t handle, int32_t size, int32_t& Err);
int32_t GETSOCKSTATUSINT(int32_t handle, int32_t option, int32_t& Err);
int32_t GETRECEIVEBUFFER(int32_t handle, int32_t& Err);
uint16_t GETSOCKETLOCALPORT(int32_t handle);
std::string GETSOCKETLOCALIPADDR(int32_t handle);
void GETREMOTESOCKADDR(int32_t handle, sockaddr_in& addr, socklen_t& addr_len, int32_t& Err);

// Resolution. GETIPADDRESSBYHOST: the Which-th (1-based) address of Host as dotted
// text, empty when the name does not resolve. A name without "." is tried with the
// default domain, then as given; only this machine's own name falls back to the
// address of a local interface.
std::string GETIPADDRESSBYHOST(const std::string& host, int32_t which);
std::string GETHOSTBYIPADDRESS(const std::string& address, int32_t which);
int32_t GETADDRESSCOUNTBYHOST(const std::string& host);
int32_t GETADDRESSCOUNTBYIP(const std::string& address);
std::string GETLOCALHOSTNAME();

// A 1024-bit descriptor set. The library waits with poll and never uses it; the
// helpers are kept for callers and ignore handles outside 0..1023.
struct descriptor_set {
  uint64_t bits[16];
};
void FD_ZERO_(descriptor_set& set);
void FD_SET_(int32_t handle, descriptor_set& set);
bool FD_ISSET_(int32_t handle, const descriptor_set& set);

int32_t FCNTL(int32_t handle, int32_t command, int64_t arg);
int32_t GETFCNTL(int32_t handle, int32_t command, int64_t arg);
void INITIALIZEGLOBALSSL();

// What TTavoSock::wait_for_line saw.
enum class line_wait {
  ready,      // input to serve waits and the socket takes output
  closed,     // the peer has gone (its stream ended with nothing waiting, or it failed)
  timed_out,  // neither within the time given
};

}  // namespace WvSock6

// --- Parameter objects ------------------------------------------------------------------

// Parameters of TTavoSock::CONNECT. The six protocol flags are exclusive: setting one
// to true (when it was false) clears the other five.
class TTavoNewConnect : public TTavoComponent {
 public:
  uint16_t Port = 0;
  bool UseNAGLE = true;
  bool UseBLOCKING = true;
  std::string ipADDRESS = "127.0.0.1";
  uint32_t ConnectTimeoutUSEC = 8000000;  // kept; CONNECT waits TTAVOXFERTIMEOUT

  bool UseUDP() const { return flags_[kUdp]; }
  bool UseRDP() const { return flags_[kRdp]; }
  bool UseIPX() const { return flags_[kIpx]; }
  bool UseSPX() const { return flags_[kSpx]; }
  bool UseTCP() const { return flags_[kTcp]; }
  bool UseICMP() const { return flags_[kIcmp]; }
  void SetUseUDP(bool v) { set_flag(kUdp, v); }
  void SetUseRDP(bool v) { set_flag(kRdp, v); }
  void SetUseIPX(bool v) { set_flag(kIpx, v); }
  void SetUseSPX(bool v) { set_flag(kSpx, v); }
  void SetUseTCP(bool v) { set_flag(kTcp, v); }
  void SetUseICMP(bool v) { set_flag(kIcmp, v); }

 private:
  enum { kUdp, kRdp, kIpx, kSpx, kTcp, kIcmp, kFlagCount };
  void set_flag(int which, bool v);
  bool flags_[kFlagCount] = {false, false, false, false, true, false};
};

// Parameters of TTavoSock::LISTEN. UDP, RDP, IPX, SPX and TCP are exclusive as above.
class TTavoNewListen : public TTavoComponent {
 public:
  uint16_t Port = 0;
  uint16_t AcceptQueue = 128;
  bool UseNAGLE = true;
  bool WantsBlocking = false;
  bool CONNECTIONLESS = false;  // set by LISTEN

  bool UseUDP() const { return flags_[kUdp]; }
  bool UseRDP() const { return flags_[kRdp]; }
  bool UseIPX() const { return flags_[kIpx]; }
  bool UseSPX() const { return flags_[kSpx]; }
  bool UseTCP() const { return flags_[kTcp]; }
  void SetUseUDP(bool v) { set_flag(kUdp, v); }
  void SetUseRDP(bool v) { set_flag(kRdp, v); }
  void SetUseIPX(bool v) { set_flag(kIpx, v); }
  void SetUseSPX(bool v) { set_flag(kSpx, v); }
  void SetUseTCP(bool v) { set_flag(kTcp, v); }

 private:
  enum { kUdp, kRdp, kIpx, kSpx, kTcp, kFlagCount };
  void set_flag(int which, bool v);
  bool flags_[kFlagCount] = {false, false, false, false, true};
};

// The write chunk size: bsfzero sends everything in one go (no chunking).
enum TTavoblocksizeflags {
  bsfzero,
  bsfrealsmall,
  bsfsmall,
  bsfnormal,
  bsfbigger,
  bsfbiggest,
  bsfhuge
};

struct TTavoStatusCodeRecord {
  int32_t CODE;
  std::string MSG;
};

struct TTavoSocketInfo {
  uint8_t MAJOR_VERSION;
  uint8_t MINOR_VERSION;
  uint8_t HIGHEST_MAJOR_VERSION;
  uint8_t HIGHEST_MINOR_VERSION;
  char DESCRIPTION[257];
  char SYSTEMSTATUS[129];
  uint16_t MAXSOCKETS;
  uint16_t MAXUDPDATAGRAMSIZE;
  const char* VENDORINFO;  // not owned: a fixed text
};
using PTavoSocketInfo = TTavoSocketInfo*;

// A text of at most one character.
using Str1 = std::string;

// --- The socket ---------------------------------------------------------------------------

class TTavoSock : public TTavoComponentCritical {
 public:
  TTavoSock();
  ~TTavoSock() override;  // DISCONNECT when open
  TTavoSock(const TTavoSock&) = delete;
  TTavoSock& operator=(const TTavoSock&) = delete;

  // Fields, in their declared order. They are public because the library's own units
  // (the server) move them between sockets; callers use the accessors below.
  bool FBCLIENTMODE = false;
  bool FBISUDP = false;
  bool FBISKEEPALIVE = false;
  std::string FSBINDTO;
  std::unique_ptr<char[]> FPEEKBUFFER;
  bool FREADTIMEOUT = false;
  bool FISBLOCKING = true;
  bool FISUSINGNAGLE = true;
  TTavoblocksizeflags FBLOCKSIZEFLAGS = bsfzero;
  int32_t FACTUALBLOCKSIZE = 16384;
  int32_t FERRSTATUS = 0;
  int32_t FTOOMANYCHARACTERS = 20480;
  int32_t GLOBALPEERPORT = 0;
  std::string GLOBALPEERPORTASSTRING = "0";
  std::string GLOBALPEERIPADDRESS;
  uint32_t FTOTALWBYTES = 0;
  uint32_t FTOTALRBYTES = 0;
  TDateTime FCPSSTART = 0;
  bool FBUSINGOPENSSL = false;
  int64_t TAGCOMP = 0;
  sockaddr_in SOCKADDR{};
  int32_t SOCKETHANDLE = -1;
  // UDP mode: one stored datagram (its bytes; the length is their count), or null.
  std::unique_ptr<std::string> FPSESSIONDATA;

  // --- Properties ---
  bool IsUDPMode() const { return FBISUDP; }
  void SetIsUDPMode(bool v) { FBISUDP = v; }
  bool IsKeepAliveMode() const { return FBISKEEPALIVE; }
  const std::string& BindTo() const { return FSBINDTO; }
  void SetBindTo(std::string_view v) { FSBINDTO = std::string(v); }
  bool LastReadTimeout() const { return FREADTIMEOUT; }
  TTavoblocksizeflags OutputBufferSize() const { return FBLOCKSIZEFLAGS; }
  void SetOutputBufferSize(TTavoblocksizeflags v) { SETFBLOCKSIZEFLAGS(v); }
  int32_t LastCommandStatus() const { return FERRSTATUS; }
  int32_t TooManyCharacters() const { return FTOOMANYCHARACTERS; }
  void SetTooManyCharacters(int32_t v) { FTOOMANYCHARACTERS = v; }
  int32_t PeerPort() const { return GLOBALPEERPORT; }
  const std::string& PeerPortAsString() const { return GLOBALPEERPORTASSTRING; }
  const std::string& PeerIPAddress() const { return GLOBALPEERIPADDRESS; }
  bool UsingOpenSSL() const { return FBUSINGOPENSSL; }
  bool Connected() { return ISCONNECTED(); }
  int32_t CharactersToRead() { return GETCOUNTWAITING(); }
  int32_t ReceiveLength() { return GETCOUNTWAITING(); }
  bool ValidSocket() const { return ISVALIDSOCKET(); }
  std::string LocalIPAddress() { return GETLOCALIPADDR(); }
  int32_t LocalPort() { return GETLOCALPORT(); }
  bool Readable() { return ISREADABLE(); }
  bool Writeable() { return ISWRITEABLE(); }

  // The longest a stream write waits without progress for a peer that does not read
  // (ms); past it the write fails with status 110 so a session can end.
  int32_t SendWaitLimit() const { return send_wait_limit_ms_; }
  void SetSendWaitLimit(int32_t ms) { send_wait_limit_ms_ = ms; }

  // --- Opening and closing ---
  virtual bool CONNECT(TTavoNewConnect& P);
  virtual bool CONNECTTO(std::string_view host, uint16_t port);
  virtual bool LISTEN(TTavoNewListen& P);
  // Accepts one pending connection into NewSock (a null NewSock is refused: the
  // result is False and nothing is accepted). Waits up to 30 ms.
  virtual bool ACCEPT(TTavoSock* NewSock);
  virtual void CLOSEGRACEFULLY();
  virtual void DISCONNECT();
  virtual void CLOSENOW();

  // --- Writing (never raises SIGPIPE) ---
  virtual int32_t SENDBUF(const void* buf, int32_t count);
  virtual int32_t WRITE(char ch);
  virtual int32_t WRITE(std::string_view s);
  virtual int32_t WRITE(const void* buf, int32_t len);
  virtual int32_t WRITELN(std::string_view s);
  virtual int32_t WRITENULL(std::string_view s);
  virtual int32_t WRITERESULTBYCODE(int32_t code, std::span<const TTavoStatusCodeRecord> table);
  virtual int32_t WRITERESULTCODE(int32_t code, std::string_view text);
  virtual bool WRITEWITHSIZE(std::string_view s);
  virtual int32_t WRITELONGINT(int32_t n);
  virtual int32_t WRITELONGINTNOENDIAN(int32_t n);

  // --- Reading ---
  virtual int32_t RECEIVEBUF(void* buf, int32_t count);
  virtual int32_t READ(void* buf, int32_t len);
  virtual char READ();
  virtual int32_t READLONGINT();
  virtual int32_t READLONGINTNOENDIAN();
  virtual std::string READSTR(int32_t len);
  virtual std::string READSTRING(int32_t len, uint32_t timeout_ms);
  // One line ending in CR, LF, CR LF or LF CR (the terminator is not returned). On a
  // time-out or at TooManyCharacters the partial text is returned.
  virtual std::string READLN(uint32_t timeout_ms);
  virtual std::string READCRLF(uint32_t timeout_ms);
  virtual std::string READTOANYDELIMITER(uint32_t timeout_ms, std::string_view delimiter);
  virtual std::string READNULL(uint32_t timeout_ms);
  virtual std::string READSPACE(uint32_t timeout_ms);
  virtual std::string READWITHSIZE();
  virtual Str1 GETCHAR();
  virtual uint8_t GETBYTE();
  virtual bool DROPPEDCONNECTION();
  virtual bool WAITFORDATA(uint32_t timeout_ms);
  // Waits up to timeout_ms, sleeping in poll(2) and consuming nothing, until there is
  // something a line-serving session should act on:
  //   ready      a whole line waits (CR or LF), TooManyCharacters bytes wait, the
  //              kernel holds all it will take before someone reads, or the peer has
  //              ended its stream after sending; and the socket takes output
  //   closed     no handle, the peer ended its stream with nothing waiting, or the
  //              connection failed
  //   timed_out  none of these yet, or wake_handle (when not -1) polls readable
  // A half-sent line therefore costs no wake-ups until more of it comes, and a session
  // that also hands in its server's stop_handle() may sleep long and still end at once
  // on STOP. Takes no lock; the caller decides what to lock once input waits.
  WvSock6::line_wait wait_for_line(int32_t timeout_ms, int32_t wake_handle = -1);

  std::string PEEKSTRING();
  char PEEKCHAR();

  // --- Probes, options, addresses ---
  bool ISVALIDSOCKET() const { return SOCKETHANDLE != -1; }
  bool ISCONNECTED();
  int32_t GETCOUNTWAITING();
  bool ISREADABLE();
  bool ISWRITEABLE();
  void SETTIMEOUTANDBUFFER(int32_t handle);
  void SETNAGLE(bool use_nagle);
  void SETBLOCKING(bool blocking);
  void SETFBLOCKSIZEFLAGS(TTavoblocksizeflags v);
  void SOCKCLIENTSETGLOBAL(std::string_view address, uint16_t port);
  int32_t GETLOCALPORT();
  std::string GETLOCALIPADDR();
  std::string GETERRORSTR() const;
  std::string GETERRORDESC(int32_t code) const;

  // --- Counters and helpers ---
  void RESTARTCHARACTERSPERSECONDTIMER();
  int32_t CHARACTERSPERSECONDWRITTEN();
  int32_t CHARACTERSPERSECONDRECEIVED();
  uint32_t CHARACTERSPERSECONDWRITTENBYTES() const { return FTOTALWBYTES; }
  uint32_t CHARACTERSPERSECONDRECEIVEDBYTES() const { return FTOTALRBYTES; }
  // Reads a line (5 s); its first word, upper-cased, is looked up in commands (last
  // entry first). Returns the index, -1 when absent (cmd then holds the line again,
  // with one space after the word) or when the line is empty.
  int32_t GETSESSIONCOMMAND(const std::vector<std::string>& commands, std::string& cmd);
  void SOCKETVERSION(PTavoSocketInfo info);

 private:
  void close_with_linger(bool linger_on);
  void set_peer_from_sockaddr();
  // Waits up to ms for more input without spinning: polls when nothing is waiting,
  // sleeps when bytes wait already or the stream has ended.
  void pause_for_input(int32_t ms);
  // Waits up to ms for the handle to take more output.
  void pause_for_output(int32_t ms);
  // True when the bytes waiting (at most count, never more than TooManyCharacters) hold
  // a CR or LF.
  bool holds_line_end(int32_t count);
  // True when the stream has ended: a peek gives 0 bytes.
  bool stream_ended();
  // The receive low-water mark (SO_RCVLOWAT): poll reports input only once this many
  // bytes wait (or the stream ends). 1 outside wait_for_line.
  void set_low_water(int32_t bytes);
  // Enlarges the receive buffer once per connection; false when it was done already.
  bool raise_receive_buffer();
  bool is_unix_domain_ = false;  // handle is a Unix-domain socket (no TCP options)
  int32_t send_wait_limit_ms_ = 30000;
  int32_t low_water_ = 1;
  bool receive_buffer_raised_ = false;  // by set_low_water, once per connection
};
