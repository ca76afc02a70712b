// TTavoSock's data operations: chunked writes, lines, frames, integers on the wire,
// raw and counted reads, the peeking line and delimiter readers, counters.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "classlib/ByteCodec.h"
#include "classlib/Text.h"
#include "netlib/WvSock6.h"
#include "netlib/wvutil_environment.h"
#include "netlib/wvutil_internet.h"
#include "netlib/wvutil_numeric.h"
#include "netlib/wvutil_string.h"

namespace env = wvutil_environment;
using namespace WvSock6;

namespace {

bool passed(int64_t start, uint32_t timeout_ms) {
  int64_t limit = std::min<int64_t>(timeout_ms, env::kCounterCycle - 1);
  return env::elapsed_since(start) > limit;
}

// A status after which a read may go on waiting.
bool read_may_continue(int32_t status) {
  return status == 0 || status == kStatusWouldBlock || status == kStatusTimedOut;
}

}  // namespace

// --- Writing ------------------------------------------------------------------------------

int32_t TTavoSock::WRITE(const void* buf, int32_t len) {
  // 1.
  FERRSTATUS = 0;
  // 2. A datagram socket with a known peer opens itself on first use.
  if (FBISUDP && SOCKETHANDLE == -1 && GLOBALPEERPORT != 0 && !GLOBALPEERIPADDRESS.empty())
    CONNECTTO(GLOBALPEERIPADDRESS, static_cast<uint16_t>(GLOBALPEERPORT));
  // 3.
  if (SOCKETHANDLE == -1) return 0;
  // 4. One datagram. A failed send reports its error and 0 bytes sent.
  if (FBISUDP) {
    ssize_t n = ::sendto(SOCKETHANDLE, buf, static_cast<size_t>(std::max(len, 0)), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&SOCKADDR), sizeof SOCKADDR);
    if (n < 0) {
      FERRSTATUS = WSAGETLASTERROR();
      return 0;
    }
    set_peer_from_sockaddr();
    return static_cast<int32_t>(n);
  }
  // Nothing to send: an empty send would read as a closed peer.
  if (len <= 0) return 0;
  // 5. The stream loop.
  const char* p = static_cast<const char*>(buf);
  int32_t remaining = len;
  bool writable = true;
  int retries = 0;
  int not_writable = 0;
  int64_t progress = env::TIMECOUNTER();  // last time the peer took bytes
  bool first_pass = true;
  do {
    // 5.1 The processor is yielded between passes only: a write that goes out in one
    // send has nothing to wait for, and its caller may hold a lock others wait on (a
    // session script holds the engine's).
    if (!first_pass) env::PROCESSWINDOWSMESSAGEQUEUE();
    first_pass = false;
    // 5.2 A chunk size of 0 (bsfzero) sends the rest in one call.
    if (writable) {
      int32_t chunk = FACTUALBLOCKSIZE > 0 ? std::min(remaining, FACTUALBLOCKSIZE) : remaining;
      ssize_t n = ::send(SOCKETHANDLE, p, static_cast<size_t>(chunk), MSG_NOSIGNAL);
      FERRSTATUS = n < 0 ? WSAGETLASTERROR() : 0;
      if (n < 0) {
        switch (FERRSTATUS) {
          case 0:
          case ECONNABORTED:
          case ECONNRESET:
            CLOSENOW();
            break;
          case kStatusWouldBlock:
            // The peer does not read: wait for room, but not for ever.
            FERRSTATUS = 0;
            retries = 0;
            if (passed(progress, static_cast<uint32_t>(std::max(send_wait_limit_ms_, 0))))
              FERRSTATUS = kStatusTimedOut;
            else
              pause_for_output(10);
            break;
          case ENOBUFS:
          case kStatusTimedOut:
            FERRSTATUS = 0;
            writable = ISWRITEABLE();
            ++retries;
            env::DOSLEEPEX(10);
            break;
          default:
            break;  // the loop ends on the status
        }
      } else if (n == 0) {
        CLOSENOW();
      } else {
        retries = 0;
        remaining -= static_cast<int32_t>(n);
        progress = env::TIMECOUNTER();
        if (remaining > 0 && FERRSTATUS == 0) {
          p += n;
          writable = ISWRITEABLE();
        }
      }
    }
    // 5.3
    if (!writable && FERRSTATUS == 0 && remaining > 0) {
      env::DOSLEEPEX(0);
      writable = ISWRITEABLE();
      if (!writable) {
        if (++not_writable > 10) {
          writable = true;
          not_writable = 0;
        }
      } else {
        not_writable = 0;
      }
    }
    // 5.4
  } while (!(retries > 20 || remaining <= 0 || FERRSTATUS != 0 || SOCKETHANDLE == -1));
  // 6.
  if (retries > 20 && SOCKETHANDLE != -1) FERRSTATUS = kStatusTimedOut;
  // 7.
  int32_t sent = len - remaining;
  if (sent > 0) FTOTALWBYTES += static_cast<uint32_t>(sent);
  return sent;
}

int32_t TTavoSock::SENDBUF(const void* buf, int32_t count) { return WRITE(buf, count); }

int32_t TTavoSock::WRITE(char ch) { return WRITE(&ch, 1); }

int32_t TTavoSock::WRITE(std::string_view s) {
  return WRITE(s.data(), static_cast<int32_t>(s.size()));
}

int32_t TTavoSock::WRITELN(std::string_view s) {
  std::string line;
  line.reserve(s.size() + 2);
  line.append(s);
  line.append("\r\n");
  return WRITE(std::string_view(line));
}

int32_t TTavoSock::WRITENULL(std::string_view s) {
  std::string text(s);
  text.push_back('\0');
  return WRITE(std::string_view(text));
}

int32_t TTavoSock::WRITERESULTCODE(int32_t code, std::string_view text) {
  return WRITE(std::string_view(Text::IntToStr(code) + " " + std::string(text) + "\r\n"));
}

int32_t TTavoSock::WRITERESULTBYCODE(int32_t code, std::span<const TTavoStatusCodeRecord> table) {
  for (auto it = table.rbegin(); it != table.rend(); ++it)
    if (it->CODE == code) return WRITERESULTCODE(code, it->MSG);
  return WRITE(std::string_view(Text::IntToStr(code) + " \r\n"));
}

// Frame layout:
//   offset 0  4 bytes  payload length, big-endian (1 .. TooManyCharacters)
//   offset 4  n bytes  payload
bool TTavoSock::WRITEWITHSIZE(std::string_view s) {
  if (s.empty()) return false;
  std::string frame(4 + s.size(), '\0');
  ByteCodec::put_be32(frame.data(), static_cast<uint32_t>(s.size()));
  std::memcpy(frame.data() + 4, s.data(), s.size());
  return WRITE(std::string_view(frame)) == static_cast<int32_t>(frame.size());
}

int32_t TTavoSock::WRITELONGINT(int32_t n) {
  char b[4];
  ByteCodec::put_be32(b, static_cast<uint32_t>(n));
  return WRITE(b, 4);
}

int32_t TTavoSock::WRITELONGINTNOENDIAN(int32_t n) {
  char b[4];
  std::memcpy(b, &n, 4);
  return WRITE(b, 4);
}

// --- Raw reading ----------------------------------------------------------------------------

int32_t TTavoSock::READ(void* buf, int32_t len) {
  // 1.
  FREADTIMEOUT = false;
  if (SOCKETHANDLE == -1 || len <= 0) return 0;
  int32_t n;
  if (FBISUDP) {
    // 2. One datagram with its sender, who becomes the peer.
    socklen_t addr_len = sizeof SOCKADDR;
    int32_t ignored = 0;
    n = UDPRECV(SOCKETHANDLE, buf, len, 0, SOCKADDR, addr_len, ignored);
    set_peer_from_sockaddr();
  } else {
    // 3. No yield before the receive: the readers call READ for bytes they have seen
    // waiting, often under a lock that other threads wait on.
    n = BASICRECV(SOCKETHANDLE, buf, len, 0, FERRSTATUS);
  }
  // 4.
  FREADTIMEOUT = n <= 0;
  if (n > 0) FTOTALRBYTES += static_cast<uint32_t>(n);
  if (n == 0 && !FBISUDP) CLOSEGRACEFULLY();
  return n;
}

int32_t TTavoSock::RECEIVEBUF(void* buf, int32_t count) { return READ(buf, count); }

char TTavoSock::READ() {
  char c = '\0';
  if (BASICRECV(SOCKETHANDLE, &c, 1, 0, FERRSTATUS) != 1) return '\0';
  return c;
}

int32_t TTavoSock::READLONGINT() {
  char b[4];
  if (READ(b, 4) != 4) return -1;
  return static_cast<int32_t>(ByteCodec::get_be32(b));
}

int32_t TTavoSock::READLONGINTNOENDIAN() {
  char b[4];
  if (READ(b, 4) != 4) return -1;
  int32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

std::string TTavoSock::READSTR(int32_t len) {
  // 1. to 4.
  if (len == 0 || len < -1) return "";
  if (len >= 1 && len <= 250) return READSTRING(len, 1000);
  if (len == -1 && FBISUDP && FPSESSIONDATA) return *FPSESSIONDATA;
  int32_t size = len == -1 ? (FBISUDP ? 65535 : TTAVOMAXSOCKETBUFFER) : len;
  std::string buf(static_cast<size_t>(size), '\0');
  int32_t got = 0;
  // 5. A peer that stops sending mid-way ends the read after TTAVOXFERTIMEOUT without
  // progress (status 110) instead of holding the caller for ever.
  int64_t progress = env::TIMECOUNTER();
  for (;;) {
    int32_t n = READ(buf.data() + got, size - got);
    bool done = got + n == size || (n == -1 && len == -1) || FERRSTATUS == ECONNABORTED ||
                FERRSTATUS == ECONNRESET;
    if (done) {
      if (n > 0) got += n;
      break;
    }
    if (n > 0) {
      got += n;
      progress = env::TIMECOUNTER();
      // One datagram is one message: never join a second one to it.
      if (len == -1 && (FBISUDP || GETCOUNTWAITING() == 0)) break;
    } else {
      if (!ISCONNECTED()) break;
      if (passed(progress, TTAVOXFERTIMEOUT)) {
        FERRSTATUS = kStatusTimedOut;
        break;
      }
      pause_for_input(1);
    }
  }
  // 6.
  switch (FERRSTATUS) {
    case 0:
    case kStatusWouldBlock:
    case ENOTSOCK:
    case kStatusTimedOut:
      FREADTIMEOUT = false;
      buf.resize(static_cast<size_t>(got));
      return buf;
    default:
      return "";
  }
}

std::string TTavoSock::READSTRING(int32_t len, uint32_t timeout_ms) {
  // 1. to 2.
  if (len < 1 || len > 250) return READSTR(len);
  FREADTIMEOUT = false;
  if (SOCKETHANDLE == -1) return "";
  FERRSTATUS = 0;
  // 3.
  if (GETCOUNTWAITING() < len) {
    int64_t start = env::TIMECOUNTER();
    while (GETCOUNTWAITING() < len && !passed(start, timeout_ms) && ISCONNECTED())
      pause_for_input(1);
    if (GETCOUNTWAITING() < len) {
      FREADTIMEOUT = true;
      return "";
    }
  }
  // 4.
  char buf[250];
  int32_t n = READ(buf, len);
  if ((FERRSTATUS == 0 || FERRSTATUS == kStatusTimedOut || FERRSTATUS == kStatusWouldBlock) &&
      n != 0 && n != -1)
    return std::string(buf, static_cast<size_t>(n));
  return "";
}

Str1 TTavoSock::GETCHAR() {
  char c;
  int32_t n = BASICRECV(SOCKETHANDLE, &c, 1, 0, FERRSTATUS);
  if (n == 1) return Str1(1, c);
  if (n == 0) {
    CLOSENOW();
    return "";
  }
  if (FERRSTATUS == kStatusTimedOut || FERRSTATUS == kStatusWouldBlock)
    FREADTIMEOUT = false;
  else if (FERRSTATUS == ECONNABORTED || FERRSTATUS == ENOTSOCK)
    FREADTIMEOUT = true;
  return "";
}

uint8_t TTavoSock::GETBYTE() {
  Str1 c = GETCHAR();
  return c.empty() ? 0 : static_cast<uint8_t>(c[0]);
}

// --- Peeking readers --------------------------------------------------------------------

std::string TTavoSock::PEEKSTRING() {
  // 1.
  FREADTIMEOUT = false;
  if (SOCKETHANDLE == -1) return "";
  std::string result;
  // 2.
  int32_t n = GETCOUNTWAITING();
  if (FERRSTATUS == 0) {
    // 3. The peek never blocks, so a blocking socket's reads keep their time-outs.
    if (n < 1 || n > PEEKBUFFERSIZE) n = PEEKBUFFERSIZE;
    ssize_t got =
        ::recv(SOCKETHANDLE, FPEEKBUFFER.get(), static_cast<size_t>(n), MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) result.assign(FPEEKBUFFER.get(), static_cast<size_t>(got));
  }
  // 4.
  FERRSTATUS = 0;
  return result;
}

char TTavoSock::PEEKCHAR() {
  FREADTIMEOUT = false;
  if (SOCKETHANDLE == -1) return '\0';
  char c = '\0';
  ssize_t n = ::recv(SOCKETHANDLE, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) CLOSENOW();
  FERRSTATUS = 0;
  return n == 1 ? c : '\0';
}

std::string TTavoSock::READLN(uint32_t timeout_ms) {
  // 1.
  FREADTIMEOUT = false;
  if (SOCKETHANDLE == -1) return "";
  // 2.
  FERRSTATUS = 0;
  std::string acc;
  int32_t total = 0;
  bool found = false;
  int64_t start = env::TIMECOUNTER();
  // 3.
  while (!found && total < FTOOMANYCHARACTERS && read_may_continue(FERRSTATUS)) {
    // 3.1
    if (FERRSTATUS == kStatusWouldBlock) {
      env::DOSLEEPEX(0);
      env::PROCESSWINDOWSMESSAGEQUEUE();
    } else if (passed(start, timeout_ms)) {
      break;
    }
    // 3.2
    std::string piece = PEEKSTRING();
    // 3.3 Nothing yet: wait for input, waking as soon as it comes. A peer that has
    // ended its stream sends nothing more, so what is held is the answer now (a peek
    // alone cannot tell it from a quiet peer). With nothing held the end is met as a
    // read meets it: the socket closes, without lingering, so a caller that loops on
    // the connection stops.
    if (piece.empty()) {
      if (SOCKETHANDLE == -1) return "";
      if (stream_ended()) {
        if (acc.empty()) CLOSENOW();
        return acc;
      }
      pause_for_input(1);
      continue;
    }
    size_t p = piece.find_first_of("\r\n");
    if (p == std::string::npos) {
      // 3.4
      acc += piece;
      total += static_cast<int32_t>(piece.size());
      READ(FPEEKBUFFER.get(), static_cast<int32_t>(piece.size()));
      if (SOCKETHANDLE == -1) return "";
      continue;
    }
    // 3.5 The line ends at the first CR or LF; its partner (LF after CR, CR after LF)
    // goes with it, a repeated same terminator ends the next, empty, line.
    char partner = piece[p] == '\r' ? '\n' : '\r';
    acc.append(piece, 0, p);
    READ(FPEEKBUFFER.get(), static_cast<int32_t>(p + 1));
    if (p + 1 < piece.size()) {
      if (piece[p + 1] == partner) READ(FPEEKBUFFER.get(), 1);
    } else if (SOCKETHANDLE != -1) {
      int32_t err = 0;
      if (COUNTWAITINGONSOCKET(SOCKETHANDLE, err) > 0 && PEEKCHAR() == partner) GETCHAR();
    }
    found = true;
  }
  // 4. to 5.
  FREADTIMEOUT = !found && passed(start, timeout_ms);
  return acc;
}

std::string TTavoSock::READTOANYDELIMITER(uint32_t timeout_ms, std::string_view delimiter) {
  // 1.
  FREADTIMEOUT = false;
  if (SOCKETHANDLE == -1) return "";
  // 2.
  FERRSTATUS = 0;
  std::string acc;
  int pos = 0;
  int64_t start = env::TIMECOUNTER();
  // 3.
  while (SOCKETHANDLE != -1 && pos == 0 && static_cast<int32_t>(acc.size()) < FTOOMANYCHARACTERS &&
         read_may_continue(FERRSTATUS)) {
    // 3.1
    if (passed(start, timeout_ms)) break;
    if (FERRSTATUS == kStatusWouldBlock) {
      env::DOSLEEPEX(0);
      env::PROCESSWINDOWSMESSAGEQUEUE();
    }
    // 3.2
    std::string piece = PEEKSTRING();
    if (piece.empty()) {
      if (SOCKETHANDLE == -1) continue;
      // The end of the stream, as in READLN.
      if (stream_ended()) {
        if (acc.empty()) CLOSENOW();
        return acc;
      }
      pause_for_input(1);
      continue;
    }
    // 3.3 The delimiter may begin in an earlier piece.
    std::string joined = acc + piece;
    pos = delimiter.empty() ? 0 : wvutil_string::QUICKPOS(delimiter, joined);
    if (pos == 0) {
      // 3.4
      acc = std::move(joined);
      READ(FPEEKBUFFER.get(), static_cast<int32_t>(piece.size()));
    } else {
      // 3.5 Consume exactly up to the delimiter's last byte.
      int32_t consume =
          pos + static_cast<int32_t>(delimiter.size()) - 1 - static_cast<int32_t>(acc.size());
      acc = joined.substr(0, static_cast<size_t>(pos - 1));
      if (consume > 0) READ(FPEEKBUFFER.get(), consume);
    }
  }
  // 4.
  if (SOCKETHANDLE == -1) return "";
  // 5.
  FREADTIMEOUT = pos == 0 && passed(start, timeout_ms);
  return acc;
}

std::string TTavoSock::READCRLF(uint32_t timeout_ms) {
  return READTOANYDELIMITER(timeout_ms, "\r\n");
}

std::string TTavoSock::READNULL(uint32_t timeout_ms) {
  return READTOANYDELIMITER(timeout_ms, std::string_view("\0", 1));
}

std::string TTavoSock::READSPACE(uint32_t timeout_ms) {
  return READTOANYDELIMITER(timeout_ms, " ");
}

std::string TTavoSock::READWITHSIZE() {
  // 1.
  FERRSTATUS = 0;
  std::string header;
  // 2. A header that stops arriving ends after TTAVOXFERTIMEOUT rather than spinning.
  int64_t start = env::TIMECOUNTER();
  while ((FERRSTATUS == 0 || FERRSTATUS == kStatusWouldBlock) && header.size() < 4) {
    Str1 c = GETCHAR();
    header += c;
    if (c.empty() && FERRSTATUS == kStatusWouldBlock) {
      if (passed(start, TTAVOXFERTIMEOUT)) {
        FREADTIMEOUT = true;
        break;
      }
      pause_for_input(1);
    }
  }
  // 3. to 4.
  if (header.size() < 4) return header;
  int64_t len = static_cast<int32_t>(ByteCodec::get_be32(header.data()));
  if (len >= 1 && len <= FTOOMANYCHARACTERS) return READSTR(static_cast<int32_t>(len));
  return header;
}

// --- Counters and helpers ---------------------------------------------------------------

void TTavoSock::RESTARTCHARACTERSPERSECONDTIMER() {
  FCPSSTART = env::NOW();
  FTOTALWBYTES = 0;
  FTOTALRBYTES = 0;
}

namespace {

// Bytes per second since start; the whole days of the elapsed time are ignored.
int32_t per_second(uint32_t bytes, TDateTime start) {
  try {
    uint16_t h, m, s, ms;
    env::DECODETIME(env::NOW() - start, h, m, s, ms);
    int64_t total_ms = ((int64_t{h} * 60 + m) * 60 + s) * 1000 + ms;
    return static_cast<int32_t>(bytes / std::max<int64_t>(total_ms / 1000, 1));
  } catch (...) {
    return 0;
  }
}

}  // namespace

int32_t TTavoSock::CHARACTERSPERSECONDWRITTEN() { return per_second(FTOTALWBYTES, FCPSSTART); }

int32_t TTavoSock::CHARACTERSPERSECONDRECEIVED() { return per_second(FTOTALRBYTES, FCPSSTART); }

int32_t TTavoSock::GETSESSIONCOMMAND(const std::vector<std::string>& commands, std::string& cmd) {
  cmd = READLN(5000);
  if (cmd.empty()) return -1;
  std::string word = wvutil_string::FETCHBYCHAR(cmd, ' ');
  int32_t index = wvutil_string::INSTRARRAY(Text::UpperCase(word), commands);
  if (index == -1 && !word.empty()) cmd = word + " " + cmd;
  return index;
}

void TTavoSock::SOCKETVERSION(PTavoSocketInfo info) {
  static constexpr char kVendor[] = "Quillmere network library";
  if (info == nullptr || STARTUPRESULT != 999) return;
  info->MAJOR_VERSION = 2;
  info->MINOR_VERSION = 0;
  info->HIGHEST_MAJOR_VERSION = 2;
  info->HIGHEST_MINOR_VERSION = 0;
  std::memcpy(info->DESCRIPTION, "Linux Socket Layer 2.0", 22);
  std::memcpy(info->SYSTEMSTATUS, "Ready", 5);
  info->MAXSOCKETS = 32768;
  info->MAXUDPDATAGRAMSIZE = 8192;
  info->VENDORINFO = kVendor;
}
