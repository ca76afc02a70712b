// Password change of a table in exclusive use: records, memos and descriptors are
// enciphered and deciphered again in place, and a shared table is refused.
#include <gtest/gtest.h>

#include <algorithm>

#include "HandlerTestSupport.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/handler/Morvane6DBHandler.h"

namespace {

using namespace Morvane6Globals;
using handlertest::error_of;
using handlertest::HandlerTest;

TEST_F(HandlerTest, PasswordRoundTripWithMemos) {
  std::string path = dir_.file("p.dbf");
  std::vector<std::string> schema = {"NAME,C,8,0", "NOTE,M,10,0"};
  Morvane6DBF::ZKCREATEDBF2(path, '3', &schema).reset();
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"ANN", "first memo"}, {"BOB", ""}, {"CAROL", std::string(700, 'x')}};
  {
    ZKO_dBHandler t(path, "", true, false);
    for (const auto& [name, note] : rows) {
      t.ZKBLANK();
      t.ZKSTRINGPUT("NAME", name);
      if (!note.empty()) t.ZKSTRINGPUT("NOTE", note);
      t.ZKAPPEND();
    }
    t.CLOSETABLE();
  }
  auto check = [&](ZKO_dBHandler& t) {
    for (size_t k = 0; k < rows.size(); ++k) {
      t.ZKGETREC(static_cast<int32_t>(k) + 1);
      EXPECT_EQ(t.ZKSTRINGGET("NAME"), rows[k].first);
      EXPECT_EQ(t.ZKSTRINGGET("NOTE"), rows[k].second);
    }
  };
  // A memo written again goes to new blocks (the stored record still refers to the old
  // ones until it is rewritten), so the memo fields' block numbers move: the records
  // are compared without them (the texts are compared by check).
  const auto plain_records = [&] {
    auto bytes = tabletest::read_all(path);
    std::vector<uint8_t> recs(bytes.begin() + (bytes[8] | (bytes[9] << 8)), bytes.end());
    constexpr size_t kRecLen = 19, kNoteAt = 9, kNoteLen = 10;
    for (size_t r = 0; r + kRecLen <= recs.size(); r += kRecLen)
      std::fill(recs.begin() + r + kNoteAt, recs.begin() + r + kNoteAt + kNoteLen, ' ');
    return recs;
  };
  const auto before = plain_records();
  {
    ZKO_dBHandler t(path, "", true, false);
    t.ZKGETREC(2);
    t.ZKSETPASSWORD("SECRET");
    EXPECT_TRUE(t.ZKVISENCRYPTED);
    EXPECT_EQ(t.RECNUMBER, 2);
    check(t);
  }
  EXPECT_NE(plain_records(), before);
  EXPECT_EQ(error_of([&] { ZKO_dBHandler t(path, "", true, false); }),
            "No Password for encrypted file " + path);
  {
    ZKO_dBHandler t(path, "SECRET", true, false);
    check(t);
    // The same password again changes nothing; an empty one deciphers everything.
    const auto enciphered = tabletest::read_all(path);
    t.ZKSETPASSWORD("SECRET");
    EXPECT_EQ(tabletest::read_all(path), enciphered);
    t.ZKSETPASSWORD("");
    EXPECT_FALSE(t.ZKVISENCRYPTED);
    check(t);
  }
  EXPECT_EQ(plain_records(), before);
  ZKO_dBHandler t(path, "", true, false);
  check(t);
  EXPECT_EQ(t.DSTATE, dbBrowse);
}

TEST_F(HandlerTest, PasswordNeedsTheTableToItself) {
  auto t = open_six();
  const auto before = tabletest::read_all(t->FILENAME());
  EXPECT_EQ(error_of([&] { t->ZKSETPASSWORD("SECRET"); }),
            "SetPassword requires full access to file " + t->FILENAME());
  EXPECT_EQ(tabletest::read_all(t->FILENAME()), before);
  EXPECT_FALSE(t->ZKVISENCRYPTED);
}

}  // namespace
