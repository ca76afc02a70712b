// Password change of a table in exclusive use: records, memos and descriptors are
// enciphered and deciphered again in place, and a shared table is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "HandlerTestSupport.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/handler/Morvane6DBHandler.h"

namespace {

using namespace Morvane6Globals;
using handlertest::error_of;
using handlertest::HandlerTest;
using handlertest::walk_forward;
using handlertest::xbase_index_walk;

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

TEST_F(HandlerTest, PasswordChangesReachTheIndexFiles) {
  // Records, memos, descriptors and the NDX pages are enciphered by a new password,
  // left as they are by the same one again, and deciphered by an empty one, after which
  // the independent readers read the table, its memos and the index as before.
  const std::string path = dir_.file("ix.dbf");
  const std::vector<std::string> schema = {"NAME,C,8,0", "NOTE,M,10,0"};
  Morvane6DBF::ZKCREATEDBF2(path, '3', &schema).reset();
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"TAYLOR", "t memo"}, {"ADAMS", "a memo"}, {"MILLER", std::string(600, 'm')}};
  const std::string ndx = dir_.file("ixname.ndx");
  {
    ZKO_dBHandler t(path, "", true, false);
    for (const auto& [name, note] : rows) {
      t.ZKBLANK();
      t.ZKSTRINGPUT("NAME", name);
      t.ZKSTRINGPUT("NOTE", note);
      t.ZKAPPEND();
    }
    add_ndx(t, "ixname.ndx", "NAME");
    t.CLOSETABLE();
  }
  const std::vector<uint8_t> plain_table = tabletest::read_all(path);
  const std::vector<uint8_t> plain_index = tabletest::read_all(ndx);
  const std::vector<int32_t> by_name = {2, 3, 1};
  auto open_with_index = [&](const std::string& password) {
    auto t = std::make_unique<ZKO_dBHandler>(path, password, true, false);
    auto file = std::make_unique<ZKobjNDXFile>(t.get(), ndx, true, false, false, false);
    EXPECT_TRUE(file->CREATEOK);
    EXPECT_GT(t->ZKINDEXINSERT(std::move(file)), 0);
    t->ZKSETTAGTO("ixname", false);
    return t;
  };
  {
    auto t = open_with_index("");
    t->ZKSETPASSWORD("SECRET");
    EXPECT_EQ(walk_forward(*t), by_name);
  }
  const std::vector<uint8_t> enciphered_index = tabletest::read_all(ndx);
  EXPECT_NE(enciphered_index, plain_index);
  EXPECT_EQ(enciphered_index.size(), plain_index.size());
  const std::vector<uint8_t> enciphered_table = tabletest::read_all(path);
  // Descriptors: the first field name no longer reads in the header.
  EXPECT_NE(std::string(enciphered_table.begin() + 32, enciphered_table.begin() + 36), "NAME");
  {
    auto t = open_with_index("SECRET");
    EXPECT_EQ(walk_forward(*t), by_name);
    EXPECT_TRUE(t->ZKFIND("MILLER"));
    EXPECT_EQ(t->RECNUMBER, 3);
    t->ZKSETPASSWORD("SECRET");
    EXPECT_EQ(tabletest::read_all(path), enciphered_table);
    EXPECT_EQ(tabletest::read_all(ndx), enciphered_index);
    t->ZKSETPASSWORD("");
    EXPECT_FALSE(t->ZKVISENCRYPTED);
    EXPECT_EQ(walk_forward(*t), by_name);
  }
  EXPECT_EQ(tabletest::read_all(ndx), plain_index);
  const std::vector<uint8_t> deciphered = tabletest::read_all(path);
  ASSERT_GE(deciphered.size(), 32u + 32u * 2u);
  EXPECT_TRUE(
      std::equal(plain_table.begin() + 32, plain_table.begin() + 96, deciphered.begin() + 32));
  const std::string walked = xbase_index_walk(ndx);
  if (walked != "(no reader)") {
    EXPECT_EQ(walked, "ADAMS:2 MILLER:3 TAYLOR:1 ");
  }
  if (tabletest::have("perl -MXBase -e 1")) {
    int status = 0;
    const std::string out = tabletest::run(
        "perl -MXBase -e '$t = XBase->new(shift) or die XBase->errstr; for $i (0 .. "
        "$t->last_record) { ($d, @v) = $t->get_record($i); s/\\s+$// for @v; print "
        "join(\"|\", $v[0], length $v[1], substr($v[1], 0, 6)), \"\\n\" }' " +
            path,
        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "TAYLOR|6|t memo\nADAMS|6|a memo\nMILLER|600|mmmmmm\n");
  }
}

TEST_F(HandlerTest, RebuildsOfAnEncipheredTablesIndexFilesReadWithItsPassword) {
  // A rebuild writes a new file beside the old one: its pages (and, for MDX, the header
  // it copies from the old file) are enciphered as the old ones were, so the table's
  // password reads every file after the move, and without it the files read as noise.
  const std::string path = dir_.file("ix.dbf");
  const std::vector<std::string> schema = {"NAME,C,8,0"};
  Morvane6DBF::ZKCREATEDBF2(path, '3', &schema).reset();
  const std::string list = "ixname.ndx;ix.cdx;ix.mdx";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"ixname.ndx", "IXNAME"}, {"ix.cdx", "BYNAMEC"}, {"ix.mdx", "BYNAMEM"}};
  {
    ZKO_dBHandler t(path, "", true, false);
    for (const char* name : {"TAYLOR", "ADAMS", "MILLER"}) {
      t.ZKBLANK();
      t.ZKSTRINGPUT("NAME", name);
      t.ZKAPPEND();
    }
    for (const auto& [file, tag] : files)
      ASSERT_EQ(t.ZKINDEXTO(file, tag, "NAME", "", ZKsetIndexUnique::Duplicates,
                            ZKsetSortStatus::Ascending),
                0);
    ASSERT_EQ(t.ZKINDEX(list, ""), 0);
    t.ZKSETPASSWORD("SECRET");
    // A record changed, so that the rebuilt files differ from the enciphered old ones.
    t.ZKGETREC(1);
    t.ZKSTRINGPUT("NAME", "AARON");
    t.ZKPUTREC(1);
    t.ZKINDEXCLEAR();
    ASSERT_EQ(t.ZKINDEX(list, ""), 0);
    t.ZKREINDEX();
    t.CLOSETABLE();
  }
  ZKO_dBHandler t(path, "SECRET", true, false);
  ASSERT_EQ(t.ZKINDEX(list, ""), 0);
  for (const auto& [file, tag] : files) {
    SCOPED_TRACE(file);
    ASSERT_GT(t.ZKSETTAGTO(tag, false), 0);
    EXPECT_EQ(walk_forward(t), (std::vector<int32_t>{1, 2, 3}));
    const std::vector<uint8_t> bytes = tabletest::read_all(dir_.file(file));
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), std::begin("AARON"), std::end("AARON") - 1),
              bytes.end())
        << file;
  }
}

}  // namespace
