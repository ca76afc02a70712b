#include "classlib/Streams.h"

#include <gtest/gtest.h>

TEST(Streams, MemoryStreamReadWriteSeek) {
  TMemoryStream s;
  s.write_text("abcdef");
  EXPECT_EQ(s.Position(), 6);
  EXPECT_EQ(s.Size(), 6);
  s.SetPosition(2);
  char buf[10] = {};
  EXPECT_EQ(s.Read(buf, 10), 4);
  EXPECT_EQ(std::string(buf, 4), "cdef");
  EXPECT_EQ(s.Read(buf, 10), 0);
  // A position beyond the end is kept; a write there fills the gap with zeros.
  EXPECT_EQ(s.Seek(2, soEnd), 8);
  EXPECT_EQ(s.Read(buf, 1), 0);
  s.write_text("Z");
  EXPECT_EQ(s.bytes(), std::string("abcdef\0\0Z", 9));
  EXPECT_EQ(s.Seek(-1, soCurrent), 8);
  EXPECT_EQ(s.Seek(0, 7), 8);  // an unknown origin leaves the position
  s.SetPosition(0);
  EXPECT_EQ(s.read_all(), std::string("abcdef\0\0Z", 9));
  s.SetPosition(8);
  try {
    s.ReadBuffer(buf, 2);
    FAIL();
  } catch (const EReadError& e) {
    EXPECT_STREQ(e.what(), "Stream read error");
  }
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
}
