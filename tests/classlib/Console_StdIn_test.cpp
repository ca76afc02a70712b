/*
 * Checks Console's escape-sequence builders, and that its writers emit through StdOut only when
 * treated as a terminal. Also checks StdIn's line splitting from a text and from a file
 * descriptor. CaptureOut redirects StdOut into a string while it lives. Each test resets the
 * terminal flag or input source at its end so later tests do not inherit it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "classlib/Console.h"
#include "classlib/StdIn.h"
#include "classlib/StdOut.h"

namespace {

// The sink lambda holds this, so the object must stay where it is until its destructor removes the
// sink.
struct CaptureOut {
  std::string text;
  CaptureOut() {
    StdOut::SetSink([this](std::string_view s) { text.append(s); });
  }
  ~CaptureOut() { StdOut::SetSink(nullptr); }
};

TEST(Console, SequencesFollowThePalette) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Console::ClrScrSequence(), "\x1b[2J\x1b[H"},
      {Console::GotoXYSequence(3, 2), "\x1b[2;3H"},
      {Console::TextColorSequence(0), "\x1b[30m"},
      {Console::TextColorSequence(1), "\x1b[34m"},   // blue
      {Console::TextColorSequence(4), "\x1b[31m"},   // red
      {Console::TextColorSequence(14), "\x1b[93m"},  // yellow
      {Console::TextColorSequence(15), "\x1b[97m"},
      {Console::TextColorSequence(30), "\x1b[93m"},  // low four bits
      {Console::TextBackgroundSequence(1), "\x1b[44m"},
      {Console::TextBackgroundSequence(9), "\x1b[104m"},
      {Console::ResetSequence(), "\x1b[0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Console, WritesNothingWhenNotATerminal) {
  CaptureOut out;
  Console::SetTerminal(false);
  Console::ClrScr();
  Console::GotoXY(1, 1);
  Console::TextColor(14);
  Console::TextBackground(1);
  Console::Finalize();
  Console::SetTerminal(std::nullopt);
  EXPECT_EQ(out.text, "");
}

TEST(Console, TerminalGetsSequencesAndColoursAreRestored) {
  CaptureOut out;
  Console::SetTerminal(true);
  Console::ClrScr();
  Console::GotoXY(10, 5);
  Console::TextColor(14);
  Console::Finalize();
  Console::Finalize();  // a second finalise has nothing left to restore
  Console::SetTerminal(std::nullopt);
  EXPECT_EQ(out.text, "\x1b[2J\x1b[H\x1b[5;10H\x1b[93m\x1b[0m");
}

std::vector<std::string> read_all() {
  std::vector<std::string> lines;
  std::string line;
  while (StdIn::ReadLine(line)) lines.push_back(line);
  // After the last line, ReadLine leaves the line empty and keeps returning false.
  EXPECT_EQ(line, "");
  EXPECT_FALSE(StdIn::ReadLine(line));
  return lines;
}

TEST(StdIn, SplitsLinesFromText) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"\n\nx\r", {"", "", "x"}},
      {"a\rb\n", {"a\rb"}},
  };
  for (const auto& c : cases) {
    StdIn::SetSourceText(c.input);
    EXPECT_EQ(read_all(), c.want) << c.input;
  }
  StdIn::ResetSource();
}

TEST(StdIn, KeepsReadAheadAcrossCallsAndChunks) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A long first line spans several reads; the short ones arrive in the same chunk
  // and must survive until asked for.
  std::string long_line(10000, 'x');
  std::string data = long_line + "\r\nsecond\nthird";
  // Everything is written and the write end closed before reading, so "third", which has no line
  // break, is still returned before end of file.
  ASSERT_EQ(write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fds[1]);
  StdIn::SetSourceFd(fds[0]);
  std::string line;
  ASSERT_TRUE(StdIn::ReadLine(line));
  EXPECT_EQ(line, long_line);
  ASSERT_TRUE(StdIn::ReadLine(line));
  EXPECT_EQ(line, "second");
  ASSERT_TRUE(StdIn::ReadLine(line));
  EXPECT_EQ(line, "third");
  EXPECT_FALSE(StdIn::ReadLine(line));
  close(fds[0]);
  StdIn::ResetSource();
}

}  // namespace
