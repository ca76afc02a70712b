// The DBF table file: versions and damaged headers, navigation with every position
// code, rewrites and appends with their events, header upkeep under file locks, the
// lock protocols' offsets seen from another process, the append lock, the cipher,
// and the table builders.
#include "tableengine/Morvane6DBF.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "TableEngineTestSupport.h"
#include "classlib/ByteCodec.h"
#include "classlib/DateTime.h"
#include "tableengine/Morvane6Encryption.h"
#include "tableengine/Morvane6System.h"

namespace {

using tabletest::FieldDef;
using tabletest::ScratchDir;
using tabletest::table_image;

// Records are 1 + 10 + 2 = 13 bytes and headers 32 + 2 * 32 + 1 = 97 bytes, the numbers many tests
// below rely on.
const std::vector<FieldDef> kFields = {{"NAME", 'C', 10, 0}, {"AGE", 'N', 2, 0}};

// The whole record buffer, deletion flag first.
std::string rec(const ZKO_dBaseDBF& t) {
  return std::string(t.CURRECORD, static_cast<size_t>(t.RECLEN));
}

// A table that records its events.
class EventTable : public ZKO_dBaseDBF {
 public:
  using ZKO_dBaseDBF::ZKO_dBaseDBF;
  // Logs each event as "number:argument", then runs the base handler so the table behaves as
  // before.
  bool ZKDBFEVENT(dbFileEvent e, int32_t a) override {
    events.push_back(std::to_string(static_cast<int>(e)) + ":" + std::to_string(a));
    return ZKO_dBaseDBF::ZKDBFEVENT(e, a);
  }
  std::vector<std::string> events;
};

class DbfTable : public ::testing::Test {
 protected:
  // Tests replace system calls such as pwrite and sleep; resetting them here keeps a replacement
  // from reaching the next test.
  void TearDown() override { Morvane6System::reset_sys_calls(); }
  std::string make(const std::string& name, const std::vector<uint8_t>& img) {
    std::string path = dir_.file(name);
    tabletest::write_all(path, img);
    return path;
  }
  // Three live records. Each 12-byte string follows the flag byte, so record 1 reads " ALPHA
  // 1".
  std::string three() {
    return make("t.dbf",
                table_image(0x03, kFields, {"ALPHA      1", "BETA       2", "GAMMA      3"}));
  }
  ScratchDir dir_;
};

TEST_F(DbfTable, AcceptedVersions) {
  // A 0x30 header carries 263 more bytes after the end mark: 64 + 33 + 263 = 360. Of these
  // versions, only 0x83, 0x8B and 0xF5 mark a memo table.
  for (uint8_t v : {0x03, 0x04, 0x30, 0x83, 0x8B, 0xF5}) {
    std::string path = make("v.dbf", table_image(v, kFields, {"ALPHA      1"}));
    ZKO_dBaseDBF t(path, "", false, true);
    EXPECT_EQ(t.FILEVERS, v);
    EXPECT_EQ(t.NUMFIELDS, 2);
    EXPECT_EQ(t.HEADLEN, v == 0x30 ? 32 * 2 + 33 + 263 : 32 * 2 + 33);
    EXPECT_EQ(t.RECLEN, 13);
    EXPECT_EQ(t.NUMRECS, 1);
    EXPECT_EQ(t.FIELDS[0].name(), "NAME");
    EXPECT_EQ(t.FIELDS[1].DBFIELDTYPE, 'N');
    EXPECT_EQ(t.WITHMEMO, v == 0x83 || v == 0x8B || v == 0xF5);
    // The alias is the file name "v.dbf" in upper case without its extension.
    EXPECT_EQ(t.DALIAS, "V");
    EXPECT_EQ(t.DSTATE, dbBrowse);
    // A freshly opened table is in browse state and at its top, with no record read yet.
    EXPECT_TRUE(t.FILE_TOF);
    t.ZKGETREC(1);
    EXPECT_EQ(rec(t), " ALPHA      1");
  }
}

TEST_F(DbfTable, DamagedHeaders) {
  auto good = table_image(0x03, kFields, {"ALPHA      1"});
  struct Case {
    const char* what;
    std::vector<uint8_t> img;
    const char* message;
  };
  // Offsets in the image: 0 is the version, 8 the header length, 10 the record length, 32 + 16 the
  // first descriptor's width, and 96 the $0D mark after two descriptors.
  std::vector<Case> cases;
  auto with = [&](auto change) {
    auto img = good;
    change(img);
    return img;
  };
  cases.push_back({"version 2", with([](auto& i) { i[0] = 2; }), "Table Header for %s is invalid"});
  // 20 bytes end inside the 32-byte header and 60 bytes inside the descriptors; both are read
  // errors, not header errors.
  cases.push_back({"truncated header", std::vector<uint8_t>(good.begin(), good.begin() + 20),
                   "Error on Read of file %s"});
  cases.push_back({"truncated descriptors", std::vector<uint8_t>(good.begin(), good.begin() + 60),
                   "Error on Read of file %s"});
  cases.push_back(
      {"no end mark", with([](auto& i) { i[96] = 0; }), "Table Header for %s is invalid"});
  cases.push_back(
      {"header too short", with([](auto& i) { i[8] = 20; }), "Table Header for %s is invalid"});
  // Record lengths of 5 and 0 are both shorter than the 13 bytes the fields need.
  cases.push_back(
      {"record too short", with([](auto& i) { i[10] = 5; }), "Table Header for %s is invalid"});
  cases.push_back(
      {"zero record length", with([](auto& i) { i[10] = 0; }), "Table Header for %s is invalid"});
  cases.push_back({"zero field length", with([](auto& i) { i[32 + 16] = 0; }),
                   "Table Header for %s is invalid"});
  // The mark moves to offset 40, byte 8 of the first descriptor, where the list may not end.
  cases.push_back({"end mark inside a descriptor", with([](auto& i) {
                     i[96] = 0;
                     i[40] = 0x0A;
                   }),
                   "Table Header for %s is invalid"});
  // A $30 table needs its extra area after the mark, but a header length of 96 ends before the
  // mark at offset 96 itself.
  cases.push_back({"$30 mark past the header length", with([](auto& i) {
                     i[0] = 0x30;
                     i[8] = 96;
                   }),
                   "Table Header for %s is invalid"});
  for (auto& c : cases) {
    std::string path = make("bad.dbf", c.img);
    try {
      ZKO_dBaseDBF t(path, "", false, true);
      ADD_FAILURE() << c.what;
    } catch (const EMorvaneError& e) {
      EXPECT_EQ(e.Message(), Format(c.message, path)) << c.what;
    }
    // An empty FILELIST shows that the failed constructor released the file it had opened.
    EXPECT_EQ(Morvane6DiskHandler::FILELIST->Count(), 0) << c.what;  // closed again
  }
  try {
    ZKO_dBaseDBF t(dir_.file("none"), "", false, true);
    FAIL();
  } catch (const EMorvaneError& e) {
    // A name with no extension is looked up with .dbf added, as the message shows.
    EXPECT_EQ(e.Message(), "File " + dir_.file("none.dbf") + " could not be found");
  }
}

// A level 7 table image: the 32 header bytes, a language driver's name and 4 reserved
// bytes (to offset 68), one 48-byte descriptor a field (name 32 bytes, type, length,
// decimals), $0D, PROPERTIES bytes of a field properties area, the records and $1A.
std::vector<uint8_t> level_seven_image(uint8_t version, const std::vector<FieldDef>& fields,
                                       const std::vector<std::string>& records,
                                       size_t properties = 0) {
  int reclen = 1;
  for (const auto& f : fields) reclen += f.length;
  // For example, two fields and no properties give 68 + 96 + 1 = 165 bytes. The record length
  // starts at 1 for the deletion flag.
  const size_t headlen = 68 + 48 * fields.size() + 1 + properties;
  std::vector<uint8_t> img(headlen, 0);
  img[0] = version;
  // Bytes 1 to 3 hold the header's date.
  img[1] = 112;
  img[2] = 9;
  img[3] = 6;
  ByteCodec::put_le32(img.data() + 4, static_cast<uint32_t>(records.size()));
  ByteCodec::put_le16(img.data() + 8, static_cast<uint16_t>(headlen));
  ByteCodec::put_le16(img.data() + 10, static_cast<uint16_t>(reclen));
  const std::string driver = "DBWINUS0";
  // The driver name goes at offset 32; the bytes after it up to offset 68 stay zero.
  std::copy(driver.begin(), driver.end(), img.begin() + 32);
  for (size_t k = 0; k < fields.size(); ++k) {
    uint8_t* d = img.data() + 68 + 48 * k;
    std::copy(fields[k].name.begin(), fields[k].name.end(), d);
    d[32] = static_cast<uint8_t>(fields[k].type);
    d[33] = fields[k].length;
    d[34] = fields[k].decimals;
  }
  // The $0D goes after the last 48-byte descriptor, at 68 + 48 * n.
  img[68 + 48 * fields.size()] = 0x0D;
  tabletest::append_records(img, records, reclen);
  return img;
}

// Tables of dBASE level 7 (version $04 with 48-byte descriptors, and $8C) and of the
// Visual FoxPro levels past $30 are refused in words that say so, for every count of
// fields; a $04 table of 32-byte descriptors opens as before, and a header that is
// damaged is still called invalid.
TEST_F(DbfTable, TablesOfALevelNotReadAreRefusedAsSuch) {
  const char* const level = "Table %s is of a level that cannot be read";
  const char* const invalid = "Table Header for %s is invalid";
  const std::vector<FieldDef> pool = {{"Engineer_No", '+', 4, 0}, {"FirstName", 'C', 10, 0},
                                      {"LastName", 'C', 20, 0},   {"Hired", 'D', 8, 0},
                                      {"Rate", 'N', 6, 2},        {"Notes", 'M', 10, 0}};
  struct Case {
    std::string what;
    std::vector<uint8_t> img;
    const char* message;
  };
  std::vector<Case> cases;
  // Each field count from 1 to 6 gives four images: $04 and $8C with records, $04 with a 100-byte
  // properties area and no records, and $04 with its end mark cleared.
  for (size_t n = 1; n <= pool.size(); ++n) {
    const std::vector<FieldDef> fields(pool.begin(), pool.begin() + static_cast<ptrdiff_t>(n));
    const std::string count = std::to_string(n) + " fields";
    cases.push_back({"$04, " + count, level_seven_image(0x04, fields, {"x", "y"}), level});
    cases.push_back({"$8C, " + count, level_seven_image(0x8C, fields, {"x"}), level});
    cases.push_back({"$04, properties, " + count, level_seven_image(0x04, fields, {}, 100), level});
    // The end mark gone: neither 48-byte nor 32-byte descriptors end where they should.
    auto damaged = level_seven_image(0x04, fields, {"x"});
    // With the mark cleared, neither descriptor size finds the end of the list, so the header is
    // called invalid rather than of another level.
    damaged[68 + 48 * n] = 0;
    cases.push_back({"$04, no end mark, " + count, damaged, invalid});
  }
  // $8C says the level whatever follows, as do the Visual FoxPro levels with
  // autoincrement ($31) and varchar fields ($32).
  cases.push_back(
      {"$8C, 32-byte descriptors", table_image(0x8C, kFields, {"ALPHA      1"}), level});
  cases.push_back({"$31", table_image(0x31, kFields, {"ALPHA      1"}), level});
  cases.push_back({"$32", table_image(0x32, kFields, {"ALPHA      1"}), level});
  auto no_mark = table_image(0x04, kFields, {"ALPHA      1"});
  no_mark[96] = 0;
  cases.push_back({"$04, 32-byte descriptors, no end mark", no_mark, invalid});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = make("seven.dbf", c.img);
    try {
      ZKO_dBaseDBF t(path, "", false, true);
      ADD_FAILURE() << "opened";
    } catch (const EMorvaneError& e) {
      EXPECT_EQ(e.Message(), Format(c.message, path));
    }
    // Every refused open released its file.
    EXPECT_EQ(Morvane6DiskHandler::FILELIST->Count(), 0);  // closed again
  }
  // A $04 table with 32-byte descriptors still opens and reads as before.
  std::string path = make("four.dbf", table_image(0x04, kFields, {"ALPHA      1"}));
  ZKO_dBaseDBF t(path, "", false, true);
  EXPECT_EQ(t.NUMFIELDS, 2);
  t.ZKGETREC(1);
  EXPECT_EQ(rec(t), " ALPHA      1");
}

// Headers as other programs write them open with every field, read their records, and
// are left exactly as they were, even when opened for writing.
TEST_F(DbfTable, HeadersOtherProgramsWrite) {
  using tabletest::HeaderEnd;
  struct Case {
    const char* what;
    std::vector<uint8_t> img;
    int32_t headlen;
    bool memo;
  };
  // Each header differs from this engine's own in the byte that ends the descriptor list or in the
  // 263-byte area of $30 tables.
  const std::vector<Case> cases = {
      {"$30 without the 263-byte area", table_image(0x30, kFields, {"ALPHA      1"}, {0x0D, false}),
       32 * 2 + 33, false},
      {"$30 with the 263-byte area", table_image(0x30, kFields, {"ALPHA      1"}),
       32 * 2 + 33 + 263, false},
      {"list ended by a line feed", table_image(0x03, kFields, {"ALPHA      1"}, {0x0A, true}),
       32 * 2 + 33, false},
      {"$30 ended by a line feed", table_image(0x30, kFields, {"ALPHA      1"}, {0x0A, false}),
       32 * 2 + 33, false},
      {"dBASE IV memo table marked $84", table_image(0x84, kFields, {"ALPHA      1"}), 32 * 2 + 33,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = make("other.dbf", c.img);
    {
      // Opened for writing and exclusive, then closed, so any header rewrite on open or close
      // would show in the byte check below.
      ZKO_dBaseDBF t(path, "", true, false);
      EXPECT_EQ(t.FILEVERS, c.img[0]);
      EXPECT_EQ(t.HEADLEN, c.headlen);
      ASSERT_EQ(t.NUMFIELDS, 2);
      EXPECT_EQ(t.FIELDS[0].name(), "NAME");
      EXPECT_EQ(t.FIELDS[1].width(), 2);
      EXPECT_EQ(t.WITHMEMO, c.memo);
      t.ZKGETREC(1);
      EXPECT_EQ(rec(t), " ALPHA      1");
      // Moving next from the only record sets end of file.
      t.ZKGETREC(Morvane6Globals::NEXT_RECORD);
      EXPECT_TRUE(t.FILE_EOF);
      t.CLOSETABLE();
    }
    // The file must still be the image it was built from, byte for byte.
    EXPECT_EQ(tabletest::read_all(path), c.img);
  }
}

TEST_F(DbfTable, PaddedHeaderEndsAtFirstMark) {
  // Other tools pad the header after the $0D mark.
  auto img = table_image(0x03, kFields, {});
  // Drops the $1A end byte of the empty image so that padding can follow the $0D mark.
  img.pop_back();
  img.insert(img.end(), 31, 0);  // header grows by 31 bytes of padding
  // The header length now counts the padding, 97 + 31 = 128, so records start at offset 128.
  img[8] = static_cast<uint8_t>(img.size());
  // One 13-byte record and the $1A end byte; the count at offset 4 is then set to 1.
  img.insert(img.end(), {' ', 'Z', 'E', 'T', 'A', ' ', ' ', ' ', ' ', ' ', ' ', ' ', '9', 0x1A});
  img[4] = 1;
  std::string path = make("pad.dbf", img);
  ZKO_dBaseDBF t(path, "", false, true);
  EXPECT_EQ(t.NUMFIELDS, 2);
  t.ZKGETREC(1);
  EXPECT_EQ(rec(t), " ZETA       9");
}

TEST_F(DbfTable, NavigationWithEveryPositionCode) {
  using namespace Morvane6Globals;
  std::string path = three();
  ZKO_dBaseDBF t(path, "", false, true);
  struct Step {
    int32_t code;
    int32_t recno;
    bool eof, tof;
    const char* name;
  };
  // Each step gives a position code, then the record number, end and top flags, and name expected
  // after it. Code 0 keeps the current record (0 before any read, with a blank buffer). A positive
  // code is a record number; 4 is one past the last record and sets end of file while the buffer
  // keeps record 2. Moving past either end sets its flag but keeps the record.
  const Step steps[] = {
      {0, 0, false, true, "          "},
      {TOP_RECORD, 1, false, false, "ALPHA     "},
      {NEXT_RECORD, 2, false, false, "BETA      "},
      {SAME_RECORD, 2, false, false, "BETA      "},
      {BTTM_RECORD, 3, false, false, "GAMMA     "},
      {NEXT_RECORD, 3, true, false, "GAMMA     "},
      {PREV_RECORD, 2, false, false, "BETA      "},
      {PREV_RECORD, 1, false, false, "ALPHA     "},
      {PREV_RECORD, 1, false, true, "ALPHA     "},
      {0, 1, false, true, "ALPHA     "},
      {2, 2, false, false, "BETA      "},
      {4, 2, true, false, "BETA      "},
  };
  for (const auto& s : steps) {
    t.ZKGETREC(s.code);
    EXPECT_EQ(t.RECNUMBER, s.recno) << s.code;
    EXPECT_EQ(t.FILE_EOF, s.eof) << s.code;
    EXPECT_EQ(t.FILE_TOF, s.tof) << s.code;
    EXPECT_EQ(rec(t).substr(1, 10), s.name) << s.code;
  }
  // 5 is two past the last record, and -6 and -10 are not position codes; each throws without
  // moving.
  for (int32_t bad : {5, -6, -10}) {
    try {
      t.ZKGETREC(bad);
      ADD_FAILURE() << bad;
    } catch (const EMorvaneError& e) {
      EXPECT_EQ(e.Message(), Format("Record number %d is not in table %s", bad, path));
    }
  }
  EXPECT_EQ(t.RECNUMBER, 2);  // unchanged by the failures
}

TEST_F(DbfTable, ReadsRecordsAppendedByAnother) {
  std::string path = three();
  ZKO_dBaseDBF reader(path, "", false, true);
  // The reader has seen three records.
  reader.ZKGETREC(Morvane6Globals::BTTM_RECORD);
  {
    ZKO_dBaseDBF writer(path, "", true, true);
    std::memcpy(writer.CURRECORD + 1, "DELTA      4", 12);
    // ZKAPPEND returns the new record's number.
    EXPECT_EQ(writer.ZKAPPEND(), 4);
  }
  // Record 4 lies past the reader's count of 3, so the read must take the new count from the file.
  reader.ZKGETREC(4);
  EXPECT_EQ(reader.RECNUMBER, 4);
  EXPECT_EQ(rec(reader), " DELTA      4");
  EXPECT_EQ(reader.NUMRECS, 4);
  EXPECT_EQ(reader.ZKEXTERNALCHANGE(), 0);  // already seen by the re-read
}

TEST_F(DbfTable, AppendAndPutWithEvents) {
  std::string path = three();
  // The clock is pinned so the header's date and time stamp can be checked exactly.
  DateTime::SetClockHook([] { return DateTime::WallTime{1781870400 + 3723, 456000}; });
  {
    EventTable t(path, "", true, true);
    // The buffer is flagged '*' on purpose: the append must still store the record live.
    std::memcpy(t.CURRECORD, "*OMEGA     99", 13);
    EXPECT_EQ(t.ZKAPPEND(), 4);
    EXPECT_EQ(t.NUMRECS, 4);
    EXPECT_FALSE(t.RECMODIFIED);
    EXPECT_EQ(t.CURRECORD[0], ' ');  // an appended record is live
    t.ZKGETREC(2);
    std::memcpy(t.CURRECORD + 1, "BETTY", 5);
    t.ZKPUTREC(2);
    EXPECT_TRUE(t.INTTABLECHG);
    // The append sends 5 then 7 with argument 0. Reading record 2 sends 4 then 6, and rewriting it
    // sends 5 then 7, each with the record number.
    const std::vector<std::string> want = {"5:0", "7:0", "4:2", "6:2", "5:2", "7:2"};
    EXPECT_EQ(t.events, want);
    // 5 is past the four records and 0 is no record, so both rewrites throw.
    EXPECT_THROW(t.ZKPUTREC(5), EMorvaneError);
    EXPECT_THROW(t.ZKPUTREC(0), EMorvaneError);
  }
  DateTime::SetClockHook(nullptr);
  auto bytes = tabletest::read_all(path);
  int headlen = 97, reclen = 13;
  // The file holds the header, four 13-byte records and the $1A byte: 97 + 52 + 1 = 150.
  ASSERT_EQ(bytes.size(), static_cast<size_t>(headlen + 4 * reclen + 1));
  EXPECT_EQ(bytes[4], 4);  // the count
  EXPECT_EQ(bytes.back(), 0x1A);
  // Record 4 starts at 97 + 3 * 13 = 136, and its flag reads ' ' although the buffer held '*'.
  EXPECT_EQ(std::string(bytes.begin() + headlen + 3 * reclen, bytes.begin() + headlen + 4 * reclen),
            " OMEGA     99");
  // Only the first five name bytes changed, "BETA " to "BETTY"; the rest of the record is as it
  // was.
  EXPECT_EQ(std::string(bytes.begin() + headlen + reclen, bytes.begin() + headlen + 2 * reclen),
            " BETTY      2");
  // Date and stamp of the pinned clock: 19 June 2026, 13:02:03.456 UTC as local time.
  DateTime::LocalTime lt = DateTime::ToLocal(1781870400 + 3723);
  EXPECT_EQ(bytes[1], lt.year % 100);
  // Hour, minute and second are packed in steps of 64, then milliseconds in 10 bits. If local time
  // reads 13:02:03.456 the stamp is ((13 * 64 + 2) * 64 + 3) * 1024 + 456 = 54660552.
  int32_t stamp = ((lt.hour * 64 + lt.minute) * 64 + lt.second) * 1024 + 456;
  EXPECT_EQ(ByteCodec::get_le32(bytes.data() + 16), static_cast<uint32_t>(stamp));
}

TEST_F(DbfTable, FailedAppendKeepsTheCount) {
  std::string path = three();
  ZKO_dBaseDBF t(path, "", true, true);
  // Sleep does nothing, so any wait between retries costs no time.
  Morvane6System::sys_calls().sleep = [](uint32_t) {};
  // Every positioned write fails with EIO, so the append cannot write.
  Morvane6System::sys_calls().pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  EXPECT_THROW(t.ZKAPPEND(), EMorvaneError);
  // The count stays at 3 after the failed append.
  EXPECT_EQ(t.NUMRECS, 3);
  Morvane6System::reset_sys_calls();
  // The append lock was released: another object can append.
  ZKO_dBaseDBF other(path, "", true, true);
  EXPECT_EQ(other.ZKAPPEND(), 4);
}

TEST_F(DbfTable, HeaderWritesWaitForTheFileLock) {
  std::string path = three();
  ZKO_dBaseDBF t(path, "", true, true);
  // Under the file lock, an append writes its record but keeps the new count in memory until the
  // last release.
  ASSERT_TRUE(t.ZKFLOCK());
  EXPECT_TRUE(t.FILEISLOCKED);
  EXPECT_EQ(t.ZKAPPEND(), 4);  // under the file lock: no append lock, no header write
  EXPECT_EQ(tabletest::read_all(path)[4], 3);
  // ZKHDRWRITE(false) also leaves the count byte at 3 while the lock is held.
  t.ZKHDRWRITE(false);
  EXPECT_EQ(tabletest::read_all(path)[4], 3);
  EXPECT_TRUE(t.ZKFLOCK());  // nests
  // Releasing one of two nested locks keeps the table locked and the header unwritten.
  t.ZKLOCKOFF();
  EXPECT_TRUE(t.FILEISLOCKED);
  EXPECT_EQ(tabletest::read_all(path)[4], 3);
  t.ZKLOCKOFF();
  EXPECT_FALSE(t.FILEISLOCKED);
  // The last release writes the pending count of 4.
  EXPECT_EQ(tabletest::read_all(path)[4], 4);
  EXPECT_EQ(t.DSTATUS, NotUpdated);
}

TEST_F(DbfTable, CloseWritesAPendingHeader) {
  std::string path = three();
  {
    ZKO_dBaseDBF t(path, "", true, true);
    // The lock is held until the object's destructor closes the table.
    ASSERT_TRUE(t.ZKFLOCK());
    std::memcpy(t.CURRECORD + 1, "FOURTH", 6);
    EXPECT_EQ(t.ZKAPPEND(), 4);
    std::memcpy(t.CURRECORD + 1, "FIFTH ", 6);
    EXPECT_EQ(t.ZKAPPEND(), 5);  // the second append does not overwrite the first
    t.ZKGETREC(4);
    EXPECT_EQ(rec(t).substr(1, 6), "FOURTH");
    // closed while the file lock is still held
  }
  EXPECT_EQ(tabletest::read_all(path)[4], 5);
  // The file holds the header, five records and the end byte: 97 + 5 * 13 + 1 = 163.
  EXPECT_EQ(tabletest::read_all(path).size(), 97u + 5 * 13 + 1);
  {
    ZKO_dBaseDBF t(path, "", true, false);
    t.ZKAPPEND();
    t.ZKGETREC(1);
    t.ZKPUTREC(1);  // a rewrite after appends keeps the new count
    // Rewriting record 1 must not restore the count the table was opened with: 5 + 1 append = 6.
    EXPECT_EQ(t.HEADPROLOG.RECORDCOUNT, 6u);
    t.ZKFLUSH();  // exclusive use: written bytes may wait until a flush
    EXPECT_EQ(tabletest::read_all(path)[4], 6);
    t.ZKAPPEND();
    t.ZKFLUSH();
    EXPECT_EQ(tabletest::read_all(path)[4], 7);
    t.ZKAPPEND();
    t.CLOSETABLE();
    EXPECT_TRUE(t.CLOSED());
  }
  EXPECT_EQ(tabletest::read_all(path)[4], 8);
  // Close writes the eighth record's count: 97 + 8 * 13 + 1 = 202 bytes.
  EXPECT_EQ(tabletest::read_all(path).size(), 97u + 8 * 13 + 1);
}

// Runs fn in a child process and returns its exit status.
template <typename Fn>
int in_child(Fn fn) {
  pid_t pid = ::fork();
  // The child leaves through _exit with fn's result as its exit status, so results must stay
  // within 0 to 255.
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that did not exit normally reports 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// 1 when another process sees a write lock on the byte at `at`.
int probe(const std::string& path, int64_t at) {
  // 1 or 0, so that several probes add up to a count of held bytes.
  return tabletest::locked_by_other(path, at) ? 1 : 0;
}

// A version byte that allows memos on a table without memo fields, and no memo file:
// flushing, renaming and closing the table need none.
TEST_F(DbfTable, TableWithoutMemoFieldsNeedsNoMemoFile) {
  // Each version byte that marks a memo table, used on a table with no memo fields and no memo
  // file beside it.
  for (const uint8_t version : {uint8_t{0x83}, uint8_t{0x8B}, uint8_t{0xF5}}) {
    SCOPED_TRACE(static_cast<int>(version));
    const std::string path = make("m.dbf", table_image(version, kFields, {"ALPHA      1"}));
    {
      ZKO_dBaseDBF t(path, "", true, false);
      std::memcpy(t.CURRECORD + 1, "BETA  ", 6);
      EXPECT_EQ(t.ZKAPPEND(), 2);
      EXPECT_NO_THROW(t.ZKFLUSH());
      EXPECT_NO_THROW(t.ZKRENAME(dir_.file("r.dbf")));
      EXPECT_NO_THROW(t.CLOSETABLE());
    }
    // The renamed file carries the header written on close, with a count of 2.
    EXPECT_EQ(tabletest::read_all(dir_.file("r.dbf"))[4], 2);
    std::filesystem::remove(dir_.file("r.dbf"));
  }
}

// Beside its protocol's bytes every lock also holds the engine's bytes for it, the same
// under every protocol: record N at kTableLockBase + 1 + N, the whole span for a file or
// full-file lock, kTableLockBase for an append.
TEST_F(DbfTable, LockProtocolOffsetsSeenFromAnotherProcess) {
  std::string path = three();
  const int64_t engine = Morvane6DBF::kTableLockBase;
  // The engine's span runs from kTableLockBase up to, but not including, engine_end.
  const int64_t engine_end = engine + Morvane6DBF::kTableLockSpan;
  struct Case {
    ZKsetLokProtocol protocol;
    int64_t record1, record3, file_lo, file_hi, append;
  };
  const int64_t hl = 97, rl = 13;
  // Per protocol the fields are: the bytes for records 1 and 3, the file lock's first and last
  // byte, and the append byte. Default and FoxLock put record N at 0x40000000 + 97 + (N - 1) * 13.
  // DB4Lock counts down, with record N at 0xEFFFFFFE - N. ClipLock puts record N at 1000000000 +
  // N.
  const Case cases[] = {
      {ZKsetLokProtocol::Default, 0x40000000 + hl, 0x40000000 + hl + 2 * rl, 0x40000000, 0x7FFFFFFE,
       0x7FFFFFFE},
      {ZKsetLokProtocol::FoxLock, 0x40000000 + hl, 0x40000000 + hl + 2 * rl, 0x40000000, 0x7FFFFFFE,
       0x7FFFFFFE},
      {ZKsetLokProtocol::DB4Lock, 0xEFFFFFFD, 0xEFFFFFFB, 0x40000000, 0xEFFFFFFF, 0xEFFFFFFF},
      {ZKsetLokProtocol::ClipLock, 1000000001, 1000000003, 1000000000, 1999999999, 1000000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.protocol));
    ZKO_dBaseDBF t(path, "", true, true);
    t.ZKSETLOCKPROTOCOL(c.protocol);
    // Only ClipLock sets USEREADLOCKINDEX.
    EXPECT_EQ(t.USEREADLOCKINDEX, c.protocol == ZKsetLokProtocol::ClipLock);
    for (int32_t r : {1, 3}) {
      t.ZKGETREC(r);
      int64_t at = r == 1 ? c.record1 : c.record3;
      ASSERT_TRUE(t.ZKRLOCK());
      // Both the protocol's byte and the engine's byte for the record are held, so the child
      // counts 2.
      EXPECT_EQ(in_child([&] { return probe(path, at) + probe(path, engine + 1 + r); }), 2);
      // The bytes beside each are free, so a record lock covers exactly one byte in each range.
      EXPECT_EQ(in_child([&] {
                  return probe(path, at - 1) + probe(path, at + 1) + probe(path, engine + r) +
                         probe(path, engine + 2 + r);
                }),
                0);
      t.ZKLOCKOFF();
      EXPECT_EQ(in_child([&] { return probe(path, at) + probe(path, engine + 1 + r); }), 0);
    }
    ASSERT_TRUE(t.ZKFLOCK());
    // A file lock holds both ends of its range and neither neighbour.
    EXPECT_EQ(in_child([&] { return probe(path, c.file_lo) + probe(path, c.file_hi); }), 2);
    EXPECT_EQ(in_child([&] { return probe(path, c.file_lo - 1) + probe(path, c.file_hi + 1); }), 0);
    t.ZKLOCKOFF();
    ASSERT_TRUE(t.ZKLOCKFULLFILE());
    // A full-file lock spans 0 to 0x7FFFFFFE under every protocol and leaves 0x7FFFFFFF free.
    EXPECT_EQ(in_child([&] { return probe(path, 0) + probe(path, 0x7FFFFFFE); }), 2);
    EXPECT_EQ(in_child([&] { return probe(path, 0x7FFFFFFF); }), 0);
    // The first pass checks the engine span under the full-file lock, then takes a file lock for
    // the second pass. Each pass ends with the span released.
    for (bool full : {true, false}) {
      EXPECT_EQ(in_child([&] { return probe(path, engine) + probe(path, engine_end - 1); }), 2);
      EXPECT_EQ(in_child([&] { return probe(path, engine - 1) + probe(path, engine_end); }), 0);
      t.ZKLOCKOFF();
      EXPECT_EQ(in_child([&] { return probe(path, engine) + probe(path, engine_end - 1); }), 0);
      if (full) {
        ASSERT_TRUE(t.ZKFLOCK());
      }
    }
    // The append lock is held only during the append: watch it through the event.
    struct Watch : ZKO_dBaseDBF {
      using ZKO_dBaseDBF::ZKO_dBaseDBF;
      bool ZKDBFEVENT(dbFileEvent e, int32_t a) override {
        // The probe runs at the pre-write event, while the append still holds its lock; 2 means
        // both bytes were held then.
        if (e == dbPreWrite)
          seen = in_child([&] {
            return probe(FILENAME(), DFDIRTYREADMAX) +
                   probe(FILENAME(), Morvane6DBF::kTableLockBase);
          });
        return ZKO_dBaseDBF::ZKDBFEVENT(e, a);
      }
      // The value stays -1 unless the event ran, so a missing event fails the check.
      int seen = -1;
    };
    Watch w(path, "", true, true);
    w.ZKSETLOCKPROTOCOL(c.protocol);
    w.ZKAPPEND();
    EXPECT_EQ(w.seen, 2);
    // After the append, neither the protocol's append byte nor the engine's byte is held.
    EXPECT_EQ(in_child([&] { return probe(path, c.append) + probe(path, engine); }), 0);
  }
}

TEST_F(DbfTable, AppendLockRefused) {
  std::string path = three();
  ZKO_dBaseDBF t(path, "", true, true);
  // The append waits up to 200 ms for its lock in 20 ms pauses, so 200 / 20 = 10 pauses come
  // before it gives up.
  t.SETZKWRDACCESSMILISECONDS(200);
  t.SETZKWRDACCESSMSECDELAY(20);
  int pauses = 0;
  // Counts the pauses instead of sleeping; each must be the 20 ms set above.
  Morvane6System::sys_calls().sleep = [&](uint32_t ms) {
    EXPECT_EQ(ms, 20u);
    ++pauses;
  };
  // Another process holds the append byte until told to let go.
  int go[2], ready[2];
  // ready tells the parent whether the child got the lock, and go tells the child to exit, which
  // drops the lock.
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_RDWR);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // This is the append byte under the default protocol.
    fl.l_start = 0x7FFFFFFE;
    fl.l_len = 1;
    // An open-file-description lock on the child's own descriptor, held until the child exits.
    int ok = ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 1 : 0;
    char c = static_cast<char>(ok);
    (void)!::write(ready[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // 1 means the child holds the byte; without that, the refusal below would show nothing.
  ASSERT_EQ(c, 1);
  try {
    t.ZKAPPEND();
    ADD_FAILURE();
  } catch (const EMorvaneError& e) {
    EXPECT_EQ(e.Message(), "Can not Lock file " + path);
  }
  // Exactly 10 pauses, so the wait used its whole 200 ms.
  EXPECT_EQ(pauses, 10);
  EXPECT_EQ(t.NUMRECS, 3);
  (void)!::write(go[1], &c, 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // With the child gone the byte is free, and the append succeeds as record 4.
  EXPECT_EQ(t.ZKAPPEND(), 4);
  for (int fd : {go[0], go[1], ready[0], ready[1]}) ::close(fd);
}

TEST_F(DbfTable, AppendUnderFileLockKeepsTheLockWhole) {
  std::string path = three();
  ZKO_dBaseDBF t(path, "", true, true);
  ASSERT_TRUE(t.ZKFLOCK());
  t.ZKAPPEND();
  // Under the default protocol, 0x7FFFFFFE is both the file lock's last byte and the append byte,
  // so the append must not release it.
  EXPECT_EQ(in_child([&] { return probe(path, 0x7FFFFFFE); }), 1);  // no hole punched
  t.ZKLOCKOFF();
}

TEST(Morvane6Encryption, RoundTrip) {
  const std::string plain = "AAAA plain record bytes \x01\xff";
  std::string out(plain.size(), '\0');
  // Mode 1 enciphers and returns 1.
  EXPECT_EQ(Morvane6Encryption::ENCRYPTION("key", plain.data(), out.data(), 1, plain.size()), 1);
  EXPECT_NE(out, plain);
  EXPECT_NE(out[0], out[1]);  // equal plain bytes at different positions differ
  // The second byte is XORed with the key's second character with its low bit set: 'A' ^ ('e' |
  // 1).
  EXPECT_EQ(static_cast<uint8_t>(out[1]), static_cast<uint8_t>('A' ^ ('e' | 1)));
  std::string back(plain.size(), '\0');
  // Mode 0 deciphers and returns -1.
  EXPECT_EQ(Morvane6Encryption::ENCRYPTION("key", out.data(), back.data(), 0, out.size()), -1);
  EXPECT_EQ(back, plain);
  std::string copy(plain.size(), '\0');
  // An empty key copies the bytes unchanged and returns 0.
  EXPECT_EQ(Morvane6Encryption::ENCRYPTION("", plain.data(), copy.data(), 1, plain.size()), 0);
  EXPECT_EQ(copy, plain);
  std::string inplace = plain;
  // Source and destination may be the same buffer.
  Morvane6Encryption::ENCRYPTION("k", inplace.data(), inplace.data(), 1, inplace.size());
  Morvane6Encryption::ENCRYPTION("k", inplace.data(), inplace.data(), 0, inplace.size());
  EXPECT_EQ(inplace, plain);
}

TEST_F(DbfTable, EncipheredTable) {
  // Build an enciphered table by hand: header plain, descriptors one block, records
  // one at a time.
  auto img = table_image(0x03, kFields, {"SECRET     7"});
  // Setting byte 15 of the header to 1 marks the table as enciphered.
  img[15] = 1;
  // The 64 descriptor bytes after the 32-byte header are enciphered as one run, and the 13-byte
  // record at 97 on its own.
  Morvane6Encryption::ENCRYPTION("pw", img.data() + 32, img.data() + 32, 1, 64);
  Morvane6Encryption::ENCRYPTION("pw", img.data() + 97, img.data() + 97, 1, 13);
  std::string path = make("enc.dbf", img);
  {
    ZKO_dBaseDBF t(path, "pw", true, true);
    EXPECT_TRUE(t.ZKVISENCRYPTED);
    EXPECT_EQ(t.FIELDS[0].name(), "NAME");
    t.ZKGETREC(1);
    EXPECT_EQ(rec(t), " SECRET     7");
    std::memcpy(t.CURRECORD + 1, "HIDDEN     8", 12);
    t.ZKAPPEND();
  }
  auto bytes = tabletest::read_all(path);
  EXPECT_EQ(bytes[15], 1);
  // The appended record starts at 97 + 13 = 110 and is written enciphered, so its plain name does
  // not appear.
  EXPECT_EQ(std::string(bytes.begin() + 110, bytes.begin() + 123).find("HIDDEN"),
            std::string::npos);
  // Deciphering those 13 bytes with the same key gives the record back.
  Morvane6Encryption::ENCRYPTION("pw", bytes.data() + 110, bytes.data() + 110, 0, 13);
  EXPECT_EQ(std::string(bytes.begin() + 110, bytes.begin() + 123), " HIDDEN     8");
  try {
    ZKO_dBaseDBF t(path, "", false, true);
    FAIL();
  } catch (const EMorvaneEncryption& e) {
    EXPECT_EQ(e.Message(), "No Password for encrypted file " + path);
  }
  // A wrong password deciphers garbage descriptors; telling that apart as a bad
  // password is the field layer's check, so the table itself still opens.
  EXPECT_NO_THROW(ZKO_dBaseDBF(path, "wrong", false, true));
  std::string plain = three();
  try {
    // A password given for a plain table is refused too.
    ZKO_dBaseDBF t(plain, "pw", false, true);
    FAIL();
  } catch (const EMorvaneEncryption& e) {
    EXPECT_EQ(e.Message(), "A Password is included for unencrypted file " + plain);
  }
}

// ---------------------------------------------------------------- builders

TEST_F(DbfTable, BuildDbase3WithMemo) {
  // The memo field's width of 0 is stored as 10, as checked below.
  std::vector<std::string> schema = {"NAME,C,20,0", "AGE,N,3,0", "NOTES,M,0,0"};
  auto file = Morvane6DBF::ZKCREATEDBF2(dir_.file("people"), '3', &schema);
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(file->CLOSED());
  file.reset();
  auto dbf = tabletest::read_all(dir_.file("people.dbf"));
  // The file is the 129-byte header plus the $1A byte, with no records.
  ASSERT_EQ(dbf.size(), 130u);
  // The memo field makes the version $83.
  EXPECT_EQ(dbf[0], 0x83);
  // 32 + 3 * 32 + 1 = 129 for the header; the record is 1 + 20 + 3 + 10 = 34.
  EXPECT_EQ(ByteCodec::get_le16(dbf.data() + 8), 129);
  EXPECT_EQ(ByteCodec::get_le16(dbf.data() + 10), 34);
  EXPECT_EQ(dbf[128], 0x0D);
  EXPECT_EQ(dbf[129], 0x1A);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dbf.data() + 32)), "NAME");
  EXPECT_EQ(dbf[32 + 11], 'C');
  EXPECT_EQ(dbf[32 + 16], 20);
  // Offset 96 is the third descriptor: 32 + 2 * 32.
  EXPECT_EQ(dbf[96 + 11], 'M');
  EXPECT_EQ(dbf[96 + 16], 10);
  auto dbt = tabletest::read_all(dir_.file("people.dbt"));
  // One 512-byte block plus the $1A byte. The first four bytes hold next free block 1,
  // little-endian, and offset 8 holds the table's name without its extension.
  ASSERT_EQ(dbt.size(), 513u);
  EXPECT_EQ(std::vector<uint8_t>(dbt.begin(), dbt.begin() + 4), (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dbt.data() + 8)), "people");
  EXPECT_EQ(dbt.back(), 0x1A);
  // It opens.
  ZKO_dBaseDBF t(dir_.file("people.dbf"), "", false, true);
  EXPECT_EQ(t.NUMFIELDS, 3);
  EXPECT_EQ(t.NUMRECS, 0);
}

TEST_F(DbfTable, BuildWithoutMemoAndWideFields) {
  ZKO_DBFBuild b(dir_.file("wide"));
  // A lower-case 'c' is taken as a character type, and the names are stored in upper case.
  b.INSERTFIELD("name", 'c', 20, 0);
  b.INSERTFIELD("age", 'N', 3, 0);
  b.INSERTFIELD("averyveryverylongname", 'C', 300, 7);
  b.INSERTFIELD("", 'C', 5, 0);  // ignored
  b.COMPLETE();
  auto dbf = tabletest::read_all(dir_.file("wide.dbf"));
  EXPECT_EQ(dbf[0], 3);
  // Three descriptors, so the empty name added none: 32 * 3 + 33 = 129.
  EXPECT_EQ(ByteCodec::get_le16(dbf.data() + 8), 32 * 3 + 33);
  EXPECT_EQ(ByteCodec::get_le16(dbf.data() + 10), 1 + 20 + 3 + 300);
  const uint8_t* d3 = dbf.data() + 32 + 64;
  // The name is cut to 10 characters and upper-cased. Bytes 10 to 31 are zero except the type,
  // width and decimals bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d3), 10), "AVERYVERYV");
  for (int k = 10; k < 32; ++k)
    if (k != 11 && k != 16 && k != 17) {
      EXPECT_EQ(d3[k], 0) << k;
    }
  // Width 300 = 1 * 256 + 44, so the low byte is at 16 and the high byte takes the decimals byte
  // at 17; the 7 decimals asked for are not kept.
  EXPECT_EQ(d3[16], 44);
  EXPECT_EQ(d3[17], 1);
  // No memo field, so no memo file is made.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("wide.dbt")));
}

TEST_F(DbfTable, MemoFilesOfEachBuilder) {
  ZKO_DB4Build b4(dir_.file("four.dbf"));
  b4.INSERTFIELD("NOTES", 'M', 0, 0);
  b4.COMPLETE();
  auto dbt = tabletest::read_all(dir_.file("four.dbt"));
  // This builder's memo file is 24 bytes: next free block 1 in its first bytes, zeros up to offset
  // 8, and the name at 8.
  ASSERT_EQ(dbt.size(), 24u);
  EXPECT_EQ(std::vector<uint8_t>(dbt.begin(), dbt.begin() + 8),
            (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dbt.data() + 8)), "four");
  EXPECT_EQ(std::vector<uint8_t>(dbt.begin() + 18, dbt.begin() + 22),
            (std::vector<uint8_t>{2, 1, 0, 2}));
  // A memo field from this builder gives version $8B.
  EXPECT_EQ(tabletest::read_all(dir_.file("four.dbf"))[0], 0x8B);
  ZKO_DBFoxBuild bf(dir_.file("fox.dbf"));
  bf.INSERTFIELD("PIC", 'G', 0, 0);
  bf.COMPLETE();
  auto fpt = tabletest::read_all(dir_.file("fox.fpt"));
  // Next free block 8, big-endian, in bytes 0 to 3, and block size 0x40 = 64 in bytes 6 and 7; 8
  // blocks of 64 bytes make up the 512-byte file.
  ASSERT_EQ(fpt.size(), 512u);
  EXPECT_EQ(std::vector<uint8_t>(fpt.begin(), fpt.begin() + 8),
            (std::vector<uint8_t>{0, 0, 0, 8, 0, 0, 0, 0x40}));
  // A 'G' field counts as a memo field, giving version $F5.
  EXPECT_EQ(tabletest::read_all(dir_.file("fox.dbf"))[0], 0xF5);
}

// A new memo file takes the letter case of its table's extension, and the table finds
// it again.
TEST_F(DbfTable, NewMemoFileTakesTheTablesLetterCase) {
  struct Case {
    const char* table;
    char type;
    const char* memo;
  };
  // The memo extension follows the table extension's case letter by letter, so m.Dbf gives m.Dbt.
  // A name with no extension gets .dbf for the table and .dbt for the memo.
  const Case cases[] = {{"x.dbf", '3', "x.dbt"},    {"X.DBF", '3', "X.DBT"},
                        {"f.dbf", '4', "f.dbt"},    {"y.dbf", 'F', "y.fpt"},
                        {"Y.DBF", 'F', "Y.FPT"},    {"m.Dbf", '3', "m.Dbt"},
                        {"plain", '3', "plain.dbt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    ScratchDir dir;
    std::vector<std::string> schema = {"NOTES,M,10,0"};
    Morvane6DBF::ZKCREATEDBF2(dir.file(c.table), c.type, &schema).reset();
    std::vector<std::string> names;
    // The directory must hold exactly the table and its memo file.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string table = Morvane6Tools::CHANGEFILEEXTEMPTY(c.table, ".dbf");
    std::vector<std::string> want = {table, c.memo};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    ZKO_dBaseDBF t(dir.file(table), "", true, false);
    // ZKMEMOOBJECT finds the memo file again under the same case rule.
    t.MEMOOBJECT.reset(t.ZKMEMOOBJECT());
    ASSERT_NE(t.MEMOOBJECT, nullptr);
    EXPECT_EQ(t.MEMOOBJECT->FILENAME(), dir.file(c.memo));
  }
}

TEST_F(DbfTable, BuilderFreedWhileGoodToGoWritesItsTable) {
  {
    ZKO_DBFBuild b(dir_.file("late"));
    // The logical field's width of 0 is stored as 1.
    b.INSERTFIELD("A", 'L', 0, 0);
  }
  auto dbf = tabletest::read_all(dir_.file("late.dbf"));
  // A builder destroyed without COMPLETE still writes its table: 32 header bytes + 32 descriptor
  // bytes + $0D + $1A = 66 bytes.
  ASSERT_EQ(dbf.size(), 32u + 32 + 2);
  // The record is 1 + 1 = 2 bytes.
  EXPECT_EQ(ByteCodec::get_le16(dbf.data() + 10), 2);
}

TEST_F(DbfTable, BadSchemasWriteNothing) {
  std::string path = dir_.file("keep.dbf");
  tabletest::write_all(path, {'o', 'l', 'd'});
  struct Case {
    std::vector<std::string> schema;
    std::string message;
  };
  // Each schema fails before anything is written. The cases are a non-integer width, width 0, an
  // unknown or empty type, decimals as wide as the field, an N width of 300, a space in a name,
  // and 1 + 65535 + 10 bytes, more than a 16-bit record length holds.
  const Case cases[] = {
      {{"NAME,C,20,0", "AGE,N,x,0"}, "'x' is not a valid integer value"},
      {{"NAME,C,0,0"}, "Field list is invalid"},
      {{"NAME,Q,5,0"}, "Field list is invalid"},
      {{"NAME,,5,0"}, "Field list is invalid"},
      {{"N,N,5,5"}, "Field list is invalid"},
      {{"N,N,300,0"}, "Field list is invalid"},
      {{"A B,C,5,0"}, "Field list is invalid"},
      {{"BIG,C,65535,0", "MORE,C,10,0"}, "Field list is invalid"},
  };
  for (const auto& c : cases) {
    try {
      Morvane6DBF::ZKCREATEDBF2(path, 'C', &c.schema);
      ADD_FAILURE() << c.schema[0];
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    // The old file survives every failure byte for byte.
    EXPECT_EQ(tabletest::read_all(path), (std::vector<uint8_t>{'o', 'l', 'd'}));
  }
  std::vector<std::string> ok = {"A,C,1,0"};
  // These return null without throwing: an empty path, no schema, the unknown type 'X', and an
  // empty schema.
  EXPECT_EQ(Morvane6DBF::ZKCREATEDBF2("", 'C', &ok), nullptr);
  EXPECT_EQ(Morvane6DBF::ZKCREATEDBF2(path, 'C', nullptr), nullptr);
  EXPECT_EQ(Morvane6DBF::ZKCREATEDBF2(path, 'X', &ok), nullptr);
  std::vector<std::string> empty;
  EXPECT_EQ(Morvane6DBF::ZKCREATEDBF2(path, 'C', &empty), nullptr);
}

TEST_F(DbfTable, CreateFromCallback) {
  std::string path = dir_.file("cb.dbf");
  // A callback that returns false at once gives null and creates no file.
  auto none = Morvane6DBF::ZKCREATEDBFEX(
      path, 'F', [](int32_t, std::string&, char&, int32_t&, int32_t&) { return false; });
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(std::filesystem::exists(path));
  // An empty name on the first call ends the list, giving a table with no fields: a header of 32 +
  // 1 = 33 and a 1-byte record.
  auto empty =
      Morvane6DBF::ZKCREATEDBFEX(path, 'F', [](int32_t, std::string& s, char&, int32_t&, int32_t&) {
        s.clear();
        return true;
      });
  ASSERT_NE(empty, nullptr);
  empty.reset();
  auto bytes = tabletest::read_all(path);
  EXPECT_EQ(ByteCodec::get_le16(bytes.data() + 8), 33);
  EXPECT_EQ(ByteCodec::get_le16(bytes.data() + 10), 1);
  const char* names[] = {"ID", "WHEN", "OK"};
  const char types[] = {'N', 'D', 'L'};
  bool made = Morvane6DBF::ZKCREATEDBF(
      path, '4', [&](int32_t k, std::string& s, char& t, int32_t& l, int32_t& d) {
        if (k > 3) {
          s.clear();
          return true;
        }
        s = names[k - 1];
        t = types[k - 1];
        l = 6;
        d = 0;
        return true;
      });
  EXPECT_TRUE(made);
  ZKO_dBaseDBF t(path, "", false, true);
  EXPECT_EQ(t.NUMFIELDS, 3);
  // The width of 6 is kept only for N; D is stored 8 wide and L 1 wide, so 1 + 6 + 8 + 1 = 16.
  EXPECT_EQ(t.RECLEN, 1 + 6 + 8 + 1);
  // A zero-length character field makes ZKCREATEDBF return false.
  EXPECT_FALSE(Morvane6DBF::ZKCREATEDBF(
      dir_.file("x.dbf"), 'C', [](int32_t, std::string& s, char& ty, int32_t& l, int32_t&) {
        s = "A";
        ty = 'C';
        l = 0;  // no length: rejected
        return true;
      }));
}

TEST(Morvane6DBF, ExtractFieldName) {
  // Names are split on ';' with the spaces around them trimmed.
  const std::string list = "NAME; AGE ;;BORN";
  // pos is 1-based, and each call moves it past the next separator.
  int32_t pos = 1;
  std::vector<std::string> got;
  while (pos <= static_cast<int32_t>(list.size()))
    got.push_back(Morvane6DBF::ZKEXTRACTFIELDNAME(list, pos));
  // The empty field between ";;" yields "".
  EXPECT_EQ(got, (std::vector<std::string>{"NAME", "AGE", "", "BORN"}));
  // The last call leaves pos one past the end: size + 1.
  EXPECT_EQ(pos, static_cast<int32_t>(list.size()) + 1);
}

}  // namespace
