// The socket's data operations: line framing, time-outs and limits, delimiters,
// frames, integers, result-code lines, bounded writes, counters and helpers.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "classlib/DateTime.h"
#include "netlib/WvSock6.h"
#include "socket_test_support.h"

using socket_test::tcp_pair;
using socket_test::wait_until;
using socket_test::waiting_on;

namespace {

// Sends bytes one send call each (the client runs without Nagle), then waits until
// all of them wait at the receiver.
void send_byte_by_byte(tcp_pair& p, const std::string& bytes) {
  // WRITE of a single char sends one byte and returns 1 each time.
  for (char c : bytes) ASSERT_EQ(p.client.WRITE(c), 1);
  // The wait makes sure every byte is queued at the server before the test reads.
  ASSERT_TRUE(wait_until([&] { return waiting_on(p.server.SOCKETHANDLE) == int(bytes.size()); }));
}

}  // namespace

TEST(WvSock6Lines, WritelnSendsCrLf) {
  tcp_pair p;
  ASSERT_TRUE(p.open());
  // WRITELN adds CR LF, so three characters send five bytes; WRITENULL adds one zero byte, giving
  // three.
  EXPECT_EQ(p.client.WRITELN("abc"), 5);
  EXPECT_EQ(p.server.READSTRING(5, 2000), "abc\r\n");
  EXPECT_EQ(p.client.WRITENULL("ab"), 3);
  EXPECT_EQ(p.server.READSTRING(3, 2000), std::string("ab\0", 3));
}

TEST(WvSock6Lines, ReadlnFramingTable) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  // A line ends at CR, LF, or a CR LF or LF CR pair; a repeat of the same byte, as in CR CR or LF
  // LF, starts an empty line instead.
  const std::vector<Case> cases = {
      {"a\r\nb\n", {"a", "b"}},
      {"a\n\rb\r", {"a", "b"}},
      {"a\r\rb\n", {"a", "", "b"}},
      {"a\n\nb\r\n", {"a", "", "b"}},
      {"\r\n\r\nx\n", {"", "", "x"}},
      {"one\rtwo\r\nthree\n\rfour\n", {"one", "two", "three", "four"}},
  };
  // Each row runs twice, once sent in one piece and once a byte at a time, and both must split the
  // same way and leave nothing waiting.
  for (bool one_piece : {true, false}) {
    for (const auto& c : cases) {
      tcp_pair p;
      ASSERT_TRUE(p.open());
      if (one_piece) {
        p.client.WRITE(std::string_view(c.input));
        ASSERT_TRUE(
            wait_until([&] { return waiting_on(p.server.SOCKETHANDLE) == int(c.input.size()); }));
      } else {
        send_byte_by_byte(p, c.input);
      }
      for (const auto& want : c.lines) {
        EXPECT_EQ(p.server.READLN(2000), want)
            << (one_piece ? "one piece: " : "bytes: ") << testing::PrintToString(c.input);
        EXPECT_FALSE(p.server.LastReadTimeout());
      }
      EXPECT_EQ(p.server.GETCOUNTWAITING(), 0);
    }
  }
}

TEST(WvSock6Lines, TerminatorSplitAcrossSends) {
  tcp_pair p;
  ASSERT_TRUE(p.open());
  // Both halves of CR LF wait before the read: they end one line.
  p.client.WRITE(std::string_view("a\r"));
  p.client.WRITE(std::string_view("\nb\n"));
  // Five bytes waiting means the LF after the CR is already in hand when the first line is read.
  ASSERT_TRUE(wait_until([&] { return waiting_on(p.server.SOCKETHANDLE) == 5; }));
  EXPECT_EQ(p.server.READLN(2000), "a");
  EXPECT_EQ(p.server.READLN(2000), "b");
  // The LF arrives only after the line was handed over: the reader does not wait for
  // it, so it ends the next, empty, line.
  p.client.WRITE(std::string_view("c\r"));
  EXPECT_EQ(p.server.READLN(2000), "c");
  p.client.WRITE(std::string_view("\nd\r\n"));
  // The LF left over from the previous line's CR now ends an empty line.
  EXPECT_EQ(p.server.READLN(2000), "");
  EXPECT_EQ(p.server.READLN(2000), "d");
}

TEST(WvSock6Lines, TimeoutReturnsPartialText) {
  tcp_pair p;
  ASSERT_TRUE(p.open());
  auto t0 = std::chrono::steady_clock::now();
  // With nothing sent, READLN waits the full 100 ms, returns empty and flags the time-out.
  EXPECT_EQ(p.server.READLN(100), "");
  EXPECT_TRUE(p.server.LastReadTimeout());
  EXPECT_GE(socket_test::ms_since(t0), 99);
  p.client.WRITE(std::string_view("partial"));
  t0 = std::chrono::steady_clock::now();
  // Text without an end comes back as it stands once the time runs out, still flagged as a
  // time-out; the lower bound shows the reader waits the whole 150 ms instead of returning at the
  // first arrival.
  EXPECT_EQ(p.server.READLN(150), "partial");
  EXPECT_TRUE(p.server.LastReadTimeout());
  EXPECT_GE(socket_test::ms_since(t0), 149);
  EXPECT_LT(socket_test::ms_since(t0), 3000);
  // The rest of the line completes in time.
  p.client.WRITE(std::string_view(" rest\r\n"));
  EXPECT_EQ(p.server.READLN(2000), " rest");
  EXPECT_FALSE(p.server.LastReadTimeout());
}

TEST(WvSock6Lines, LineArrivingDuringTheWaitWakesTheReader) {
  tcp_pair p;
  ASSERT_TRUE(p.open());
  std::thread writer([&] {
    // A predicate that is never true makes wait_until a 30 ms pause, so the line arrives after
    // READLN has begun waiting.
    wait_until([] { return false; }, 30);
    p.client.WRITELN("late");
  });
  // The reader wakes on the arrival, well before its 5 s limit.
  EXPECT_EQ(p.server.READLN(5000), "late");
  EXPECT_FALSE(p.server.LastReadTimeout());
  writer.join();
}

TEST(WvSock6Lines, LengthLimitStopsTheRead) {
  tcp_pair p;
  ASSERT_TRUE(p.open());
  std::string big(30000, 'z');
  std::thread writer([&] { p.client.WRITE(std::string_view(big)); });
  std::string got = p.server.READLN(5000);
  // A line with no end stops at the 20480-byte limit and may run past it by less than one
  // 4096-byte piece, which the upper bound allows.
  EXPECT_GE(got.size(), 20480u);
  EXPECT_LE(got.size(), 20480u + 4095u);
  // Reaching the limit is not a time-out.
  EXPECT_FALSE(p.server.LastReadTimeout());
  EXPECT_EQ(got, std::string(got.size(), 'z'));
  // What is left stays for the next read.
  std::string rest;
  // The rest is gathered with short reads until every byte is accounted for or a read comes back
  // empty.
  while (rest.size() + got.size() < big.size()) {
    std::string more = p.server.READLN(300);
    if (more.empty()) break;
    rest += more;
  }
  writer.join();
  EXPECT_EQ(got.size() + rest.size(), big.size());
  // With the limit lowered to 10, a 16-character line still yields at least 10 characters.
  p.server.SetTooManyCharacters(10);
  p.client.WRITELN("0123456789abcdef");
  std::string limited = p.server.READLN(2000);
  EXPECT_GE(limited.size(), 10u);
}

TEST(WvSock6Lines, ReadlnSeesAClosedPeerAtOnce) {
  // Half a line and then the end of the stream: the half line is the answer at once,
  // not after the time-out, and the socket stays open until a read meets the end with
  // nothing in hand.
  struct Case {
    const char* what;
    bool blocking;
  } cases[] = {{"non-blocking", false}, {"blocking", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tcp_pair p;
    // Runs once on a non-blocking and once on a blocking server socket.
    ASSERT_TRUE(p.open(true, c.blocking));
    p.client.WRITE(std::string_view("gone"));
    ASSERT_TRUE(wait_until([&] { return waiting_on(p.server.SOCKETHANDLE) == 4; }));
    p.client.CLOSENOW();
    auto t0 = std::chrono::steady_clock::now();
    // The peer's close ends the half line at once, with no time-out, and the socket is still
    // valid.
    EXPECT_EQ(p.server.READLN(5000), "gone");
    EXPECT_FALSE(p.server.LastReadTimeout());
    EXPECT_TRUE(p.server.ISVALIDSOCKET());
    // The next read meets the end with nothing in hand: it returns empty and closes the socket,
    // after which reads return empty at once.
    EXPECT_EQ(p.server.READLN(5000), "");
    EXPECT_FALSE(p.server.LastReadTimeout());
    EXPECT_FALSE(p.server.ISVALIDSOCKET());
    EXPECT_FALSE(p.server.ISCONNECTED());
    EXPECT_LT(socket_test::ms_since(t0), 2000);
    EXPECT_EQ(p.server.READLN(5000), "");
  }
}

TEST(WvSock6Delimiters, DelimiterReaderSeesAClosedPeerAtOnce) {
  tcp_pair p;
  ASSERT_TRUE(p.open());
  p.client.WRITE(std::string_view("ab#"));
  ASSERT_TRUE(wait_until([&] { return waiting_on(p.server.SOCKETHANDLE) == 3; }));
  p.client.CLOSENOW();
  auto t0 = std::chrono::steady_clock::now();
  // A lone '#' is not the two-byte delimiter, so after the close the text comes back with it
  // included; the following read finds the end and closes the socket.
  EXPECT_EQ(p.server.READTOANYDELIMITER(5000, "##"), "ab#");
  EXPECT_EQ(p.server.READTOANYDELIMITER(5000, "##"), "");
  EXPECT_FALSE(p.server.ISVALIDSOCKET());
  EXPECT_LT(socket_test::ms_since(t0), 2000);
}

TEST(WvSock6Lines, ReadlnWorksOnABlockingSocketWithinItsTimeout) {
  tcp_pair p;
  ASSERT_TRUE(p.open(true, true));
  auto t0 = std::chrono::steady_clock::now();
  // A blocking client with nothing sent still gives up after its own 100 ms, returning empty with
  // the time-out flag set.
  EXPECT_EQ(p.client.READLN(100), "");
  EXPECT_TRUE(p.client.LastReadTimeout());
  EXPECT_LT(socket_test::ms_since(t0), 2000);  // never the 5 s receive time-out
  p.server.WRITELN("blocking ok");
  EXPECT_EQ(p.client.READLN(2000), "blocking ok");
}

TEST(WvSock6Delimiters, DelimiterAcrossPieces) {
  tcp_pair p;
  ASSERT_TRUE(p.open());
  p.client.WRITE(std::string_view("ab#"));
  ASSERT_TRUE(wait_until([&] { return waiting_on(p.server.SOCKETHANDLE) == 3; }));
  std::thread writer([&] {
    // Only once the reader has taken "ab#" does the rest come.
    wait_until([&] { return waiting_on(p.server.SOCKETHANDLE) == 0; });
    p.client.WRITE(std::string_view("#cd"));
  });
  // The delimiter "##" spans two arrivals; the reader joins them, returns the text before it and
  // consumes the delimiter, so only "cd" waits afterwards.
  EXPECT_EQ(p.server.READTOANYDELIMITER(1000, "##"), "ab");
  EXPECT_FALSE(p.server.LastReadTimeout());
  writer.join();
  ASSERT_TRUE(wait_until([&] { return p.server.GETCOUNTWAITING() == 2; }));
  EXPECT_EQ(p.server.READSTRING(2, 1000), "cd");
}

TEST(WvSock6Delimiters, NamedDelimitersAndTimeout) {
  struct Case {
    std::string input;
    int which;  // 0 CR LF, 1 zero byte, 2 space
    std::string want;
    int left;
  };
  // The delimiter is consumed but not returned, and left counts the bytes after it; a bare CR is
  // no CR LF, so "a\rb" comes back whole.
  const std::vector<Case> cases = {
      {"hello\r\nrest", 0, "hello", 4},
      {std::string("name\0more", 9), 1, "name", 4},
      {"word next", 2, "word", 4},
      {"a\rb\r\n", 0, "a\rb", 0},
  };
  for (const auto& c : cases) {
    tcp_pair p;
    ASSERT_TRUE(p.open());
    p.client.WRITE(std::string_view(c.input));
    ASSERT_TRUE(
        wait_until([&] { return waiting_on(p.server.SOCKETHANDLE) == int(c.input.size()); }));
    std::string got = c.which == 0   ? p.server.READCRLF(1000)
                      : c.which == 1 ? p.server.READNULL(1000)
                                     : p.server.READSPACE(1000);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(p.server.GETCOUNTWAITING(), c.left);
  }
  tcp_pair p;
  ASSERT_TRUE(p.open());
  p.client.WRITE(std::string_view("no end"));
  // Without a delimiter before the time-out, the text so far comes back with the time-out flag
  // set.
  EXPECT_EQ(p.server.READCRLF(100), "no end");
  EXPECT_TRUE(p.server.LastReadTimeout());
  // An empty delimiter is never found.
  p.client.WRITE(std::string_view("x"));
  EXPECT_EQ(p.server.READTOANYDELIMITER(60, ""), "x");
  EXPECT_TRUE(p.server.LastReadTimeout());
}

TEST(WvSock6Frames, SizeFramedBlocks) {
  tcp_pair p;
  ASSERT_TRUE(p.open());
  EXPECT_TRUE(p.client.WRITEWITHSIZE("xyz"));
  // A frame is a four-byte length, most significant byte first, then the payload: length 3 gives
  // the header 00 00 00 03.
  EXPECT_EQ(p.server.READSTRING(7, 2000), std::string("\0\0\0\3xyz", 7));
  // An empty payload is refused and nothing is sent.
  EXPECT_FALSE(p.client.WRITEWITHSIZE(""));
  EXPECT_EQ(p.server.GETCOUNTWAITING(), 0);

  struct Case {
    std::string payload;
  };
  // Sizes around 250 up to the 20480 maximum; the writer has its own thread so a large frame can
  // fill the socket buffers while the server reads.
  const Case cases[] = {
      {"a"}, {std::string(250, 'b')}, {std::string(251, 'c')}, {std::string(20480, 'd')}};
  for (const auto& c : cases) {
    std::thread writer([&] { EXPECT_TRUE(p.client.WRITEWITHSIZE(c.payload)); });
    EXPECT_EQ(p.server.READWITHSIZE(), c.payload) << c.payload.size();
    writer.join();
  }
}

TEST(WvSock6Frames, BadHeaderIsReturnedAsRead) {
  struct Case {
    std::string header;
  };
  const Case cases[] = {
      {std::string("\x00\x00\x50\x01", 4)},  // 20481: above the limit
      {std::string("\x00\x00\x00\x00", 4)},  // empty frame
      {std::string("\xff\xff\xff\xff", 4)},  // negative
  };
  for (const auto& c : cases) {
    tcp_pair p;
    ASSERT_TRUE(p.open());
    p.client.WRITE(std::string_view(c.header + "payload"));
    ASSERT_TRUE(wait_until([&] { return waiting_on(p.server.SOCKETHANDLE) == 11; }));
    // A header that fails the checks comes back as its four raw bytes, and the payload is left
    // unread.
    EXPECT_EQ(p.server.READWITHSIZE(), c.header);
    EXPECT_EQ(p.server.GETCOUNTWAITING(), 7);  // the payload stays waiting
  }
  // A header cut short by the peer's close gives what came.
  tcp_pair p;
  ASSERT_TRUE(p.open());
  p.client.WRITE(std::string_view("\x00\x00", 2));
  p.client.CLOSENOW();
  EXPECT_EQ(p.server.READWITHSIZE(), std::string("\x00\x00", 2));
}

TEST(WvSock6Raw, CountedReadsAndIntegers) {
  tcp_pair p;
  ASSERT_TRUE(p.open());
  // With nothing waiting, a count of 0 or a negative count returns empty; further down, -1 takes
  // whatever waits.
  EXPECT_EQ(p.server.READSTR(0), "");
  EXPECT_EQ(p.server.READSTR(-5), "");
  // A count that does not arrive in time: nothing is consumed.
  p.client.WRITE(std::string_view("ab"));
  EXPECT_EQ(p.server.READSTRING(3, 80), "");
  EXPECT_TRUE(p.server.LastReadTimeout());
  // Both bytes are still waiting after the failed read.
  EXPECT_EQ(p.server.GETCOUNTWAITING(), 2);
  EXPECT_EQ(p.server.READSTRING(2, 1000), "ab");

  // WRITELONGINT sends the most significant byte first and the NOENDIAN form the reverse order;
  // each reader undoes its own writer, so -2 and 123456 come back unchanged.
  EXPECT_EQ(p.client.WRITELONGINT(0x01020304), 4);
  EXPECT_EQ(p.server.READSTRING(4, 1000), "\x01\x02\x03\x04");
  EXPECT_EQ(p.client.WRITELONGINT(-2), 4);
  ASSERT_TRUE(wait_until([&] { return p.server.GETCOUNTWAITING() == 4; }));
  EXPECT_EQ(p.server.READLONGINT(), -2);
  EXPECT_EQ(p.client.WRITELONGINTNOENDIAN(0x01020304), 4);
  EXPECT_EQ(p.server.READSTRING(4, 1000), "\x04\x03\x02\x01");
  p.client.WRITELONGINTNOENDIAN(123456);
  ASSERT_TRUE(wait_until([&] { return p.server.GETCOUNTWAITING() == 4; }));
  EXPECT_EQ(p.server.READLONGINTNOENDIAN(), 123456);

  // A bulk read of more than 250 bytes.
  std::string block(1000, 'q');
  p.client.WRITE(std::string_view(block));
  EXPECT_EQ(p.server.READSTR(1000), block);
  p.client.WRITE(std::string_view("bulk"));
  ASSERT_TRUE(wait_until([&] { return p.server.GETCOUNTWAITING() == 4; }));
  EXPECT_EQ(p.server.READSTR(-1), "bulk");

  p.client.WRITE(std::string_view("gh"));
  ASSERT_TRUE(wait_until([&] { return p.server.GETCOUNTWAITING() == 2; }));
  // PEEKCHAR and PEEKSTRING leave the bytes waiting; GETCHAR then returns a one-character string
  // and GETBYTE the byte value.
  EXPECT_EQ(p.server.PEEKCHAR(), 'g');
  EXPECT_EQ(p.server.PEEKSTRING(), "gh");
  EXPECT_EQ(p.server.GETCHAR(), "g");
  EXPECT_EQ(p.server.GETBYTE(), 'h');
  char buf[4];
  EXPECT_EQ(p.server.RECEIVEBUF(buf, 4), -1);  // nothing waits on a non-blocking socket
  // The failed receive is kept as the last status and leaves the connection up.
  EXPECT_EQ(p.server.LastCommandStatus(), 35);
  EXPECT_TRUE(p.server.ISCONNECTED());
}

TEST(WvSock6Writes, ResultCodeLines) {
  tcp_pair p;
  ASSERT_TRUE(p.open());
  // Code 250 appears twice, and the expected wire shows the later entry is the one sent; a code
  // not in the table is sent with empty text.
  const std::vector<TTavoStatusCodeRecord> table = {
      {220, "ready"}, {250, "first"}, {354, "go ahead"}, {250, "later"}};
  struct Case {
    int32_t code;
    std::string wire;
  };
  const Case cases[] = {{250, "250 later\r\n"}, {220, "220 ready\r\n"}, {500, "500 \r\n"}};
  for (const auto& c : cases) {
    EXPECT_EQ(p.client.WRITERESULTBYCODE(c.code, table), int32_t(c.wire.size()));
    EXPECT_EQ(p.server.READSTRING(int32_t(c.wire.size()), 2000), c.wire);
  }
  // WRITERESULTCODE sends the code, a blank, the text and CR LF: 3 + 1 + 7 + 2 = 13 bytes.
  EXPECT_EQ(p.client.WRITERESULTCODE(421, "closing"), 13);
  EXPECT_EQ(p.server.READSTRING(13, 2000), "421 closing\r\n");
  EXPECT_EQ(p.client.WRITE(std::string_view("")), 0);  // an empty write closes nothing
  EXPECT_TRUE(p.client.ISVALIDSOCKET());
}

TEST(WvSock6Writes, ChunkingAndNoChunking) {
  // Each output buffer setting must deliver all 100000 bytes intact and in order; the repeating a
  // to z pattern shows any loss or reordering.
  for (TTavoblocksizeflags flag : {bsfzero, bsfsmall, bsfhuge}) {
    tcp_pair p;
    ASSERT_TRUE(p.open());
    p.server.SetOutputBufferSize(flag);
    std::string data(100000, 'w');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    std::string got;
    // The reader drains on its own thread so the write can finish; it stops once it has everything
    // or the connection is gone.
    std::thread reader([&] {
      while (got.size() < data.size()) {
        std::string piece = p.client.READSTR(-1);
        if (piece.empty() && !p.client.ISCONNECTED()) break;
        got += piece;
      }
    });
    EXPECT_EQ(p.server.WRITE(std::string_view(data)), 100000) << flag;
    EXPECT_TRUE(p.server.ISVALIDSOCKET());
    reader.join();
    EXPECT_EQ(got, data) << flag;
    // The written byte counter ends at exactly the count sent.
    EXPECT_EQ(p.server.CHARACTERSPERSECONDWRITTENBYTES(), 100000u);
  }
}

TEST(WvSock6Writes, PeerThatNeverReadsEndsTheWriteWithAStatus) {
  tcp_pair p;
  ASSERT_TRUE(p.open());
  // With a 150 ms send wait limit and a peer that never reads, an 8 MiB write cannot finish: it
  // returns early with fewer bytes and a status, after at least the limit.
  p.server.SetSendWaitLimit(150);
  std::string data(8 * 1024 * 1024, 'n');
  auto t0 = std::chrono::steady_clock::now();
  int32_t sent = p.server.WRITE(std::string_view(data));
  EXPECT_LT(sent, int32_t(data.size()));
  EXPECT_EQ(p.server.LastCommandStatus(), 110);
  EXPECT_GE(socket_test::ms_since(t0), 150);
  EXPECT_LT(socket_test::ms_since(t0), 5000);
  // A graceful close would linger for the unsent bytes.
  p.server.CLOSENOW();
}

TEST(WvSock6Helpers, SessionCommand) {
  tcp_pair p;
  ASSERT_TRUE(p.open());
  const std::vector<std::string> commands = {"HELO", "QUIT"};
  struct Case {
    std::string line;
    int32_t index;
    std::string rest;
  };
  // A known command matches without case and returns its index with the rest of the line, empty
  // for a lone command; an unknown word gives -1 and keeps the line whole, with a trailing blank
  // when it had no arguments.
  const Case cases[] = {
      {"quit now", 1, "now"},
      {"HELO", 0, ""},
      {"noop", -1, "noop "},
      {"noop with args", -1, "noop with args"},
  };
  for (const auto& c : cases) {
    p.client.WRITELN(c.line);
    std::string cmd;
    EXPECT_EQ(p.server.GETSESSIONCOMMAND(commands, cmd), c.index) << c.line;
    EXPECT_EQ(cmd, c.rest) << c.line;
  }
  // An empty line gives -1 and clears cmd.
  p.client.WRITELN("");
  std::string cmd = "x";
  EXPECT_EQ(p.server.GETSESSIONCOMMAND(commands, cmd), -1);
  EXPECT_EQ(cmd, "");
}

TEST(WvSock6Helpers, SocketVersion) {
  TTavoSock s;
  TTavoSocketInfo info;
  // Filling the record with '#' first shows what SOCKETVERSION writes: the byte after each text
  // field keeps its '#'.
  std::memset(&info, '#', sizeof info);
  s.SOCKETVERSION(&info);
  EXPECT_EQ(info.MAJOR_VERSION, 2);
  EXPECT_EQ(info.MINOR_VERSION, 0);
  EXPECT_EQ(info.HIGHEST_MAJOR_VERSION, 2);
  EXPECT_EQ(info.HIGHEST_MINOR_VERSION, 0);
  EXPECT_EQ(std::string(info.DESCRIPTION, 23), "Linux Socket Layer 2.0#");
  EXPECT_EQ(std::string(info.SYSTEMSTATUS, 6), "Ready#");
  EXPECT_EQ(info.MAXSOCKETS, 32768);
  EXPECT_EQ(info.MAXUDPDATAGRAMSIZE, 8192);
  EXPECT_NE(info.VENDORINFO, nullptr);
  s.SOCKETVERSION(nullptr);  // nothing happens
}

TEST(WvSock6Helpers, CharactersPerSecond) {
  int64_t seconds = 1700000000;
  // The hook makes the clock return seconds, which the test moves forward by hand.
  DateTime::SetClockHook([&] { return DateTime::WallTime{seconds, 0}; });
  {
    tcp_pair p;
    ASSERT_TRUE(p.open());
    p.client.RESTARTCHARACTERSPERSECONDTIMER();
    std::string data(9000, 'c');
    EXPECT_EQ(p.client.WRITE(std::string_view(data)), 9000);
    seconds += 90;
    // 9000 bytes over 90 seconds is 100 per second; nothing was received, so the receive rate is
    // 0.
    EXPECT_EQ(p.client.CHARACTERSPERSECONDWRITTEN(), 100);
    EXPECT_EQ(p.client.CHARACTERSPERSECONDRECEIVED(), 0);
    // Under a second counts as one.
    p.client.RESTARTCHARACTERSPERSECONDTIMER();
    p.client.WRITE(std::string_view("12345"));
    EXPECT_EQ(p.client.CHARACTERSPERSECONDWRITTEN(), 5);
    // Restarting the timer also resets the written byte count, from 9000 to 5.
    EXPECT_EQ(p.client.CHARACTERSPERSECONDWRITTENBYTES(), 5u);
  }
  // The hook is cleared only after the socket pair has gone out of scope.
  DateTime::SetClockHook(nullptr);
}

// --- The wait of a line-serving session ----------------------------------------------

namespace {

using WvSock6::line_wait;

// Reads the socket's receive low-water mark, which wait_for_line must leave at one byte.
int low_water_of(int fd) {
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &v, &len);
  return v;
}

// True once the kernel reports the connection as hung up (the peer reset it).
bool hung_up(int fd) {
  // A zero time-out makes the poll a check, not a wait.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

// Fills the server side's send buffer and the client's receive buffer behind it: the
// client reads nothing.
void fill_output(tcp_pair& p) {
  const std::string block(4096, 'r');
  // Sends 4096-byte blocks without blocking until a send fails, then polls up to 100 ms for room;
  // the loop ends once no room appears within that time.
  pollfd out{p.server.SOCKETHANDLE, POLLOUT, 0};
  while (::poll(&out, 1, 100) == 1)
    while (::send(p.server.SOCKETHANDLE, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >
           0) {
    }
}

}  // namespace

TEST(WvSock6LineWait, WhatWaitsDecides) {
  struct Case {
    const char* what;
    std::vector<std::string> sends;  // one client write each
    bool close_after;
    int32_t limit;  // TooManyCharacters of the waiting side
    line_wait want;
  };
  // The wait answers ready for a complete line, a line ending in a lone CR, text cut off by the
  // peer's close, or waiting bytes that reach the reader's limit; closed only for the end with
  // nothing waiting; otherwise it times out, so 20479 bytes under a 20480 limit is still a partial
  // line.
  const std::vector<Case> cases = {
      {"nothing yet", {}, false, 20480, line_wait::timed_out},
      {"half a line", {"hel"}, false, 20480, line_wait::timed_out},
      {"the rest of the line", {"hel", "lo\r\n"}, false, 20480, line_wait::ready},
      {"a line ending in CR alone", {"abc\r"}, false, 20480, line_wait::ready},
      {"an empty line", {"\n"}, false, 20480, line_wait::ready},
      {"half a line and the end", {"abc"}, true, 20480, line_wait::ready},
      {"the end alone", {}, true, 20480, line_wait::closed},
      {"the reader's limit", {std::string(20480, 'x')}, false, 20480, line_wait::ready},
      {"a byte short of the limit", {std::string(20479, 'x')}, false, 20480, line_wait::timed_out},
      {"a lowered limit", {"abcdef"}, false, 4, line_wait::ready},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tcp_pair p;
    ASSERT_TRUE(p.open());
    p.server.SetTooManyCharacters(c.limit);
    int total = 0;
    for (const std::string& s : c.sends) {
      ASSERT_EQ(p.client.WRITE(std::string_view(s)), int(s.size()));
      total += int(s.size());
      // Each send is waited for on its own, so all bytes wait at the server before the check.
      ASSERT_TRUE(wait_until([&] { return waiting_on(p.server.SOCKETHANDLE) == total; }));
    }
    if (c.close_after) p.client.CLOSENOW();
    // Only a wait that is to time out is given a short time; the others end at once.
    const int32_t ms = c.want == line_wait::timed_out ? 50 : 5000;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p.server.wait_for_line(ms), c.want);
    if (c.want != line_wait::timed_out) {
      EXPECT_LT(socket_test::ms_since(t0), 2000);
    }
    // Nothing is consumed, and the low-water mark is back at one byte.
    EXPECT_EQ(waiting_on(p.server.SOCKETHANDLE), total);
    EXPECT_EQ(low_water_of(p.server.SOCKETHANDLE), 1);
  }
}

TEST(WvSock6LineWait, TheRestOfALineEndsTheWait) {
  tcp_pair p;
  ASSERT_TRUE(p.open());
  p.client.WRITE(std::string_view("hel"));
  ASSERT_TRUE(wait_until([&] { return waiting_on(p.server.SOCKETHANDLE) == 3; }));
  line_wait got = line_wait::timed_out;
  auto t0 = std::chrono::steady_clock::now();
  // The waiter runs on its own thread while the rest of the line arrives in two sends; its 10 s
  // limit is far above the bound checked, so only the arriving LF can end it in time.
  std::thread waiter([&] { got = p.server.wait_for_line(10000); });
  p.client.WRITE(std::string_view("lo"));
  p.client.WRITE(std::string_view("\n"));
  waiter.join();
  EXPECT_EQ(got, line_wait::ready);
  EXPECT_LT(socket_test::ms_since(t0), 5000);
  // The wait consumed nothing: the whole line is still read afterwards.
  EXPECT_EQ(p.server.READLN(1000), "hello");
}

TEST(WvSock6LineWait, APeerThatDoesNotReadIsNotServed) {
  tcp_pair p;
  ASSERT_TRUE(p.open());
  // With the send path full, a complete waiting line does not make the wait ready, as no reply
  // could go out.
  fill_output(p);
  p.client.WRITELN("a line");
  ASSERT_TRUE(wait_until([&] { return waiting_on(p.server.SOCKETHANDLE) == 8; }));
  EXPECT_EQ(p.server.wait_for_line(50), line_wait::timed_out);
  // Once the peer reads, there is room for a reply again.
  std::string drained;
  // Each round drains some of the client's input until a zero-time wait reports ready.
  EXPECT_TRUE(wait_until([&] {
    drained += p.client.READSTR(-1);
    return p.server.wait_for_line(0) == line_wait::ready;
  }));
  EXPECT_FALSE(drained.empty());
  EXPECT_EQ(p.server.wait_for_line(5000), line_wait::ready);
}

TEST(WvSock6LineWait, AResetConnectionIsClosed) {
  tcp_pair p;
  ASSERT_TRUE(p.open());
  p.client.WRITELN("a line");
  p.server.WRITELN("unread");
  ASSERT_TRUE(wait_until([&] { return p.client.GETCOUNTWAITING() == 8; }));
  p.client.CLOSENOW();  // with unread input: the peer resets the connection
  // Waits until the reset has reached the server before asking.
  ASSERT_TRUE(wait_until([&] { return hung_up(p.server.SOCKETHANDLE); }));
  // A reset connection answers closed even with a line waiting, and a socket never opened answers
  // the same.
  EXPECT_EQ(p.server.wait_for_line(5000), line_wait::closed);
  TTavoSock never_opened;
  EXPECT_EQ(never_opened.wait_for_line(5000), line_wait::closed);
}
