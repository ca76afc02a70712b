// Field access: catalogue, typed reads and writes of every field type, blank records,
// delete marks, record images for keys, memo fields, and expressions over a table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "TableEngineTestSupport.h"
#include "classlib/ByteCodec.h"
#include "classlib/Variant.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6Dates.h"
#include "tableengine/Morvane6Encryption.h"
#include "tableengine/Morvane6Memos.h"
#include "tableengine/Morvane6SQL.h"

namespace {

using tabletest::FieldDef;
using tabletest::ScratchDir;
using tabletest::table_image;

// Copies the whole current record image, RECLEN bytes, so the first character is the delete mark
// (' ' or '*') and field bytes follow in order.
std::string rec(const ZKO_dBaseDBF& t) { return std::string(t.CURRECORD, static_cast<size_t>(t.RECLEN)); }

using tabletest::message_of;

// Each test gets its own scratch directory; make() writes a complete table image there and returns
// its path for the table object to open.
class FieldTable : public ::testing::Test {
 protected:
  std::string make(const std::string& name, uint8_t version, const std::vector<FieldDef>& fields,
                   const std::vector<std::string>& records) {
    std::string path = dir_.file(name);
    tabletest::write_all(path, table_image(version, fields, records));
    return path;
  }
  ScratchDir dir_;
};

// Record width is 1 + 5 + 8 + 1 + 8 = 23 bytes, counting the leading delete mark.
const std::vector<FieldDef> kPeople = {{"NAME", 'C', 5, 0}, {"AGE", 'N', 8, 2}, {"OK", 'L', 1, 0},
                                        {"BORN", 'D', 8, 0}};

TEST_F(FieldTable, Catalogue) {
  // LONG is a character field whose decimals byte is 1, so its width is taken as 1 * 256 + 44 =
  // 300 and it has no decimals.
  std::string path = make("p.dbf", 0x03, {{"NAME", 'C', 5, 0}, {"LONG", 'C', 44, 1}, {"AGE", 'N', 8, 2}}, {""});
  ZKO_dBaseFld t(path, "", true, false);
  EXPECT_TRUE(t.OEMCHARS);
  ASSERT_EQ(t.FDBFFIELDLIST.size(), 3u);
  EXPECT_EQ(t.FDBFFIELDLIST[1]->FIELDDESCRIPTOR(), "LONG;C;44;1");
  EXPECT_EQ(t.ZKFIELDLENGTH(2), 300);
  EXPECT_EQ(t.ZKFIELDDECIMALS(2), 0);
  // Field numbers start at 1. Offsets count the delete mark, so AGE starts at 1 + 5 + 300 = 306.
  EXPECT_EQ(t.ZKFIELDOFFSET(3), 306);
  EXPECT_EQ(t.ZKFIELDDECIMALS(3), 2);
  EXPECT_EQ(t.ZKFIELDTYPE(3), 'N');
  EXPECT_EQ(t.ZKFIELDNAME(1), "NAME");
  // Field numbers outside 1..3, including 0, give an empty name and a NUL type instead of
  // throwing.
  EXPECT_EQ(t.ZKFIELDNAME(4), "");
  EXPECT_EQ(t.ZKFIELDTYPE(0), '\0');
  // Name lookup ignores case and trailing blanks, and an unknown name gives 0. ZKANALYZEFIELD
  // instead throws with the table path in the message.
  EXPECT_EQ(t.ZKFIELDNO("name  "), 1);
  EXPECT_EQ(t.ZKFIELDNO("nope"), 0);
  EXPECT_EQ(t.ZKANALYZEFIELD("age")->DBFIELDTYPE, 'N');
  EXPECT_EQ(message_of([&] { t.ZKANALYZEFIELD("NOPE"); }), "There is no field name " + path + "->NOPE");
  // Typed getters check the field type: a logical read of a character field throws.
  EXPECT_EQ(message_of([&] { t.ZKLOGICGET("NAME"); }), "Field NAME is the incorrect type");
  t.ZKGETREC(1);
  std::string wide(300, 'x');
  wide[299] = 'Z';
  // The 300-byte value survives up to its last byte, which shows the widened length is used for
  // writes as well as reads.
  t.ZKSTRINGPUT("LONG", wide);
  EXPECT_EQ(t.ZKSTRINGGET("LONG"), wide);
  // Reads and writes by an out-of-range number give empty text and false rather than an exception.
  EXPECT_EQ(t.ZKFIELDGETN(9), "");
  EXPECT_FALSE(t.ZKFIELDPUTN(9, "x"));
}

TEST_F(FieldTable, TextNumberDateLogical) {
  std::string path = make("p.dbf", 0x03, kPeople, {""});
  ZKO_dBaseFld t(path, "", true, false);
  t.ZKGETREC(1);
  // blank values
  EXPECT_EQ(t.ZKSTRINGGET("AGE"), "0.00");
  EXPECT_EQ(t.ZKNUMBERGET("AGE"), 0);
  EXPECT_EQ(t.ZKDATEGET("BORN"), 0);
  EXPECT_EQ(t.ZKSTRINGGET("BORN"), "");
  EXPECT_FALSE(t.ZKLOGICGET("OK"));
  EXPECT_EQ(t.ZKSTRINGGET("OK"), "F");
  EXPECT_FALSE(t.RECMODIFIED);

  // Text longer than the width is cut to 5 characters; shorter text is padded with blanks.
  // ZKSTRINGGET trims the padding that ZKFIELDGET keeps.
  t.ZKSTRINGPUT("NAME", "ABCDEFG");
  EXPECT_EQ(t.ZKFIELDGET("NAME"), "ABCDE");
  t.ZKSTRINGPUT("NAME", "AB");
  EXPECT_EQ(t.ZKFIELDGET("NAME"), "AB   ");
  EXPECT_EQ(t.ZKSTRINGGET("NAME"), "AB");
  EXPECT_TRUE(t.RECMODIFIED);
  // CURRECCHG is indexed by field number and marks only the fields written since the record was
  // read.
  EXPECT_EQ(t.CURRECCHG[1], 1);
  EXPECT_EQ(t.CURRECCHG[2], 0);

  // Numbers are stored right-aligned and rounded to the field's two decimals: 3.14159 becomes "
  // 3.14".
  t.ZKNUMBERPUT("AGE", 3.14159L);
  EXPECT_EQ(t.ZKFIELDGET("AGE"), "    3.14");
  EXPECT_NEAR(static_cast<double>(t.ZKNUMBERGET("AGE")), 3.14, 1e-12);
  t.ZKSTRINGPUT("AGE", "-12.5");
  EXPECT_EQ(t.ZKFIELDGET("AGE"), "  -12.50");
  // Both failing writes below must leave the record image byte for byte as it was.
  std::string before = rec(t);
  // 123456.789 rounds to 123456.79, nine characters, which does not fit the width of 8.
  EXPECT_EQ(message_of([&] { t.ZKNUMBERPUT("AGE", 123456.789L); }),
            "numeric value too big in field AGE - 123456.79");
  EXPECT_EQ(message_of([&] { t.ZKSTRINGPUT("AGE", "12x"); }), "Invalid Number value for field AGE");
  EXPECT_EQ(rec(t), before);

  int32_t jul = Morvane6Dates::DBFDATE->MDY2JUL(12, 31, 2024);
  // Dates are stored as the eight digits YYYYMMDD of the Julian day passed in.
  t.ZKDATEPUT("BORN", jul);
  EXPECT_EQ(t.ZKFIELDGET("BORN"), "20241231");
  EXPECT_EQ(t.ZKDATEGET("BORN"), jul);
  EXPECT_EQ(t.ZKSTRINGGET("BORN"), Morvane6Dates::DBFDATE->DTOC(jul));
  t.ZKSTRINGPUT("BORN", "20200229");
  EXPECT_EQ(t.ZKFIELDGET("BORN"), "20200229");
  before = rec(t);
  // Month 13 and a negative day number are both refused; the record stays as it was.
  EXPECT_EQ(message_of([&] { t.ZKSTRINGPUT("BORN", "20231345"); }), "Invalid Date value for field BORN");
  EXPECT_EQ(message_of([&] { t.ZKDATEPUT("BORN", -1); }), "Invalid Date value for field BORN");
  EXPECT_EQ(rec(t), before);
  // Day number 0 means an empty date and is stored as eight blanks.
  t.ZKDATEPUT("BORN", 0);
  EXPECT_EQ(t.ZKFIELDGET("BORN"), "        ");
  // ZKFIELDPUT stores raw text without checking it, so the typed read throws. The message names
  // the table "p" and shows the stored text.
  t.ZKFIELDPUT("BORN", "2024AB31");
  EXPECT_EQ(message_of([&] { t.ZKDATEGET("BORN"); }), "Invalid date in field p->BORN (2024AB31)");
  // The message shows "      1x": the four characters are stored right-aligned in the width of 8.
  t.ZKFIELDPUT("AGE", "  1x");
  EXPECT_EQ(message_of([&] { t.ZKNUMBERGET("AGE"); }), "Invalid numeric value in field p->AGE (      1x)");

  struct Case {
    const char* text;
    char stored;
  };
  // Y, J, T, 1 and any other nonzero number store T; N, F, 0 and empty text store F. Case does not
  // matter, and any other text throws.
  for (const Case& c : std::vector<Case>{{"y", 'T'}, {"J", 'T'}, {"1", 'T'}, {"2.5", 'T'}, {"n", 'F'},
                                         {"f", 'F'}, {"0", 'F'}, {"", 'F'}, {"T", 'T'}}) {
    t.ZKSTRINGPUT("OK", c.text);
    EXPECT_EQ(t.ZKFIELDGET("OK"), std::string(1, c.stored)) << c.text;
  }
  EXPECT_EQ(message_of([&] { t.ZKSTRINGPUT("OK", "x"); }), "Invalid Logical value for field OK");
  // ZKLOGICPUTN on field 1, a character field, is refused with that field's name.
  EXPECT_EQ(message_of([&] { t.ZKLOGICPUTN(1, true); }), "Invalid Logical value for field NAME");

  // a round trip through the file
  t.ZKLOGICPUT("OK", true);
  t.ZKSTRINGPUT("AGE", "42");
  t.ZKDATEPUT("BORN", jul);
  // ZKPUTREC writes the record to the file. Reading it back gives blank mark, "AB   ", "   42.00",
  // "T" and the date digits.
  t.ZKPUTREC(1);
  t.ZKGETREC(1);
  EXPECT_FALSE(t.RECMODIFIED && t.CURRECCHG[1]);
  EXPECT_EQ(rec(t), " AB      42.00T20241231");
}

// Numbers and dates as other writers store them read to exactly the value the C library
// reads from the same text, and every day of eight centuries to its Julian day number.
TEST_F(FieldTable, StoredNumbersAndDatesReadExactly) {
  // A 20-wide field with 4 decimals holds every stored text below without truncation.
  std::string path = make("n.dbf", 0x03, {{"AMOUNT", 'N', 20, 4}, {"BORN", 'D', 8, 0}}, {""});
  ZKO_dBaseFld t(path, "", true, false);
  t.ZKGETREC(1);
  struct Case {
    const char* stored;
    bool valid;
  };
  // The valid texts include an exponent, a leading plus, a bare leading or trailing point and 16
  // or more digits. Invalid texts have inner blanks, repeated points or signs, or no digits.
  const Case cases[] = {
      {"1234567.89", true},        {"-0.00", true},           {".5", true},
      {"5.", true},                {"-.25", true},            {"0.1", true},
      {"0.3", true},               {"123456789012345", true}, {"1234567890123456", true},
      {"99999999999.99999", true}, {"-123.456", true},        {"0000000000000.5", true},
      {"9007199254740993", true},  {"1e5", true},             {"+7", true},
      {"12 3", false},             {"1.2.3", false},          {"-", false},
      {".", false},                {"--1", false},            {"1-", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Each text is tried bare, with three leading blanks and with two trailing blanks, so padding
    // on either side must not change the result.
    for (const std::string& text :
         {std::string(c.stored), std::string("   ") + c.stored, std::string(c.stored) + "  "}) {
      t.ZKFIELDPUT("AMOUNT", text);
      if (!c.valid) {
        EXPECT_NE(message_of([&] { t.ZKNUMBERGET("AMOUNT"); }).find("Invalid numeric value"),
                  std::string::npos);
        continue;
      }
      // The read must equal strtod's double exactly and keep its sign bit, so "-0.00" reads as
      // negative zero.
      const double expected = std::strtod(c.stored, nullptr);
      const long double got = t.ZKNUMBERGET("AMOUNT");
      EXPECT_EQ(static_cast<double>(got), expected);
      EXPECT_EQ(std::signbit(static_cast<double>(got)), std::signbit(expected));
    }
  }
  // Every day from 1600 to 2399, against the Julian day number's arithmetic.
  const auto julian = [](int y, int m, int d) {
    // a is -1 for January and February and 0 otherwise, so those months count as the end of the
    // previous year. For 2000-01-01: 2483334 + 336 - 51 + 1 - 32075 = 2451545.
    const int a = (m - 14) / 12;
    return (1461 * (y + 4800 + a)) / 4 + (367 * (m - 2 - 12 * a)) / 12 -
           (3 * ((y + 4900 + a) / 100)) / 4 + d - 32075;
  };
  const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  char stored[40];
  for (int y = 1600; y < 2400; ++y) {
    // Gregorian leap rule: 1600 and 2000 are leap years, 1700 to 1900 and 2100 to 2300 are not.
    const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
    for (int m = 1; m <= 12; ++m) {
      const int days = month_days[m - 1] + (m == 2 && leap ? 1 : 0);
      // Runs one day past the month's end to check that an impossible day reads as 0. Unlike the
      // "2024AB31" case, it does not throw.
      for (int d = 1; d <= days + 1; ++d) {
        std::snprintf(stored, sizeof stored, "%04d%02d%02d", y, m, d);
        t.ZKFIELDPUT("BORN", stored);
        // The day after the month's last is no date.
        ASSERT_EQ(t.ZKDATEGET("BORN"), d <= days ? julian(y, m, d) : 0) << stored;
      }
    }
  }
}

TEST_F(FieldTable, BlankDeleteAndStuff) {
  // Record texts omit the delete mark: A is 5 wide, B is 6 with 2 decimals, C is 1.
  std::string path = make("b.dbf", 0x03, {{"A", 'C', 5, 0}, {"B", 'N', 6, 2}, {"C", 'L', 1, 0}},
                          {"HELLO  1.00T", "WORLD  2.00F"});
  ZKO_dBaseFld t(path, "", true, false);
  t.ZKGETREC(1);
  t.ZKBLANK();
  // Blanking leaves text and logical fields as blanks but writes a zero with its decimals into the
  // number field.
  EXPECT_EQ(rec(t), std::string(" ") + "     " + "  0.00" + " ");
  // The loop starts at 0, so ZKBLANK also sets entry 0 of CURRECCHG along with every field's
  // entry.
  for (int k = 0; k <= t.NUMFIELDS; ++k) EXPECT_EQ(t.CURRECCHG[k], 1);

  t.ZKGETREC(2);
  EXPECT_FALSE(t.ZKDELFLAG());
  // Reading another record and then record 2 again shows that the '*' mark was stored, not only
  // set in memory.
  t.ZKDELETEREC();
  t.ZKGETREC(1);
  t.ZKGETREC(2);
  EXPECT_TRUE(t.ZKDELFLAG());
  EXPECT_EQ(rec(t), "*WORLD  2.00F");
  t.ZKUNDELETE();
  t.ZKGETREC(2);
  EXPECT_FALSE(t.ZKDELFLAG());

  std::string held = rec(t);
  // One byte longer than a record; ZKSTUFFABUFFER gets the buffer start and is checked over RECLEN
  // bytes.
  std::vector<char> buf(static_cast<size_t>(t.RECLEN) + 1, 0);
  // Builds a record image in buf from a ";"-separated list of names paired with values. Unnamed
  // fields get blank values: B is "  7.50" and C is a blank.
  t.ZKSTUFFABUFFER(buf.data(), "A;B", {Variant("KEY"), Variant(7.5)});
  EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(t.RECLEN)), " KEY    7.50 ");
  // CURRECORD must point back at the record's own buffer, and the current record must be unchanged
  // afterwards.
  EXPECT_EQ(t.CURRECORD, t.CURRECHOLD.get());
  EXPECT_EQ(rec(t), held);
  // A null value leaves field A blank.
  t.ZKSTUFFABUFFER(buf.data(), "A", {Variant::MakeNull()});
  EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(t.RECLEN)), "        0.00 ");
  // An unknown name throws, and even then CURRECORD is restored.
  EXPECT_ANY_THROW(t.ZKSTUFFABUFFER(buf.data(), "A;NOPE", {Variant("x"), Variant("y")}));
  EXPECT_EQ(t.CURRECORD, t.CURRECHOLD.get());
}

TEST_F(FieldTable, BinaryForms) {
  // Version 0x30 with integer, date-time, currency and double fields, all stored in binary.
  std::string path = make("v.dbf", 0x30,
                          {{"I", 'I', 4, 0}, {"T", 'T', 8, 0}, {"Y", 'Y', 8, 4}, {"B", 'B', 8, 2}}, {""});
  ZKO_dBaseFld t(path, "", true, false);
  t.ZKGETREC(1);
  // Four blank bytes in an integer field read as 0, not as their bit pattern.
  EXPECT_EQ(t.ZKNUMBERGETN(1), 0);  // four blanks
  t.ZKBLANK();
  EXPECT_EQ(t.ZKNUMBERGETN(2), 0);
  // A timestamp in milliseconds: 738000 whole days plus 5000 ms.
  const long double stamp = 86400000.0L * 738000 + 5000;
  t.ZKNUMBERPUTN(2, stamp);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(t.CURRECORD + t.ZKFIELDOFFSET(2));
  // The date-time is stored as two little-endian words: a day number 1721425 above the 738000 days
  // of the stamp, then the 5000 ms within the day.
  EXPECT_EQ(ByteCodec::get_le32(p), 2459425u);
  EXPECT_EQ(ByteCodec::get_le32(p + 4), 5000u);
  EXPECT_EQ(t.ZKNUMBERGETN(2), stamp);
  // Currency is stored as an integer scaled by 10^4 and rounded: 1.23456 becomes 12346, which
  // reads back as 1.2346.
  t.ZKNUMBERPUTN(3, 1.23456L);
  EXPECT_EQ(ByteCodec::get_le32(reinterpret_cast<const uint8_t*>(t.CURRECORD + t.ZKFIELDOFFSET(3))),
            12346u);
  EXPECT_NEAR(static_cast<double>(t.ZKNUMBERGETN(3)), 1.2346, 1e-12);
  // The integer field drops the fraction toward zero: -77.9 is stored as -77.
  t.ZKNUMBERPUTN(1, -77.9L);
  EXPECT_EQ(t.ZKNUMBERGETN(1), -77);
  // A double field keeps the value exactly, but as text it reads only as the marker "--BINARY--".
  t.ZKNUMBERPUTN(4, 2.75L);
  EXPECT_EQ(t.ZKNUMBERGETN(4), 2.75L);
  EXPECT_EQ(t.ZKSTRINGGETN(4), "--BINARY--");
  std::string before = rec(t);
  // 5e9 exceeds a 32-bit integer and 1e300 exceeds what the scaled currency integer holds; both
  // are refused with the record unchanged.
  EXPECT_EQ(message_of([&] { t.ZKNUMBERPUTN(1, 5e9L); }), "Invalid Number value for field I");
  EXPECT_EQ(message_of([&] { t.ZKNUMBERPUTN(3, 1e300L); }), "Invalid Number value for field Y");
  EXPECT_EQ(rec(t), before);
}

TEST_F(FieldTable, MemoField) {
  std::string path = dir_.file("m.dbf");
  std::vector<std::string> schema = {"NAME,C,8,0", "NOTE,M,10,0"};
  // The same two-field schema is created fresh for each memo kind passed to ZKCREATEDBF2. The
  // returned object is dropped at once so the table can be reopened.
  for (char kind : {'3', '4', 'F'}) {
    Morvane6DBF::ZKCREATEDBF2(path, kind, &schema).reset();
    ZKO_dBaseFld t(path, "", true, false);
    t.ZKBLANK();
    t.ZKSTRINGPUT("NAME", "first");
    std::string note = "line one\r\nline two";
    // The memo text keeps its CR LF pair through append and reread. ZKMEMOSIZE gives its byte
    // count.
    t.ZKSTRINGPUT("NOTE", note);
    t.ZKAPPEND();
    t.ZKGETREC(1);
    EXPECT_EQ(t.ZKSTRINGGET("NOTE"), note) << kind;
    EXPECT_EQ(t.ZKMEMOSIZE("NOTE"), static_cast<int32_t>(note.size())) << kind;
    // An expression naming the memo field evaluates to the memo's text.
    TzkExpHandler h(t.DBFEXPLINK.get(), "NOTE");
    Variant v;
    h.EXPRESSIONRESULT(v);
    EXPECT_EQ(v.AsString(), note) << kind;
  }
}

TEST_F(FieldTable, ExpressionOverEveryRecord) {
  // Record texts omit the delete mark. Carol's text stops inside AGE, so her age and date read as
  // empty.
  std::string path = make("people.dbf", 0x03,
                          {{"NAME", 'C', 6, 0}, {"AGE", 'N', 3, 0}, {"BORN", 'D', 8, 0}},
                          {"alice  3119930105", "Bob    4719770630", "carol    "});
  ZKO_dBaseFld t(path, "", false, true);
  TzkExpHandler h(t.DBFEXPLINK.get(), "UPPER(NAME)+STR(AGE,4)+DTOS(BORN)");
  // UPPER keeps NAME's trailing blank, STR(AGE,4) right-aligns to four, and DTOS of an empty date
  // gives eight blanks.
  const std::vector<std::string> expected = {"ALICE   3119930105", "BOB     4719770630", "CAROL    0        "};
  for (int32_t r = 1; r <= t.NUMRECS; ++r) {
    t.ZKGETREC(r);
    Variant v;
    h.EXPRESSIONRESULT(v);
    EXPECT_EQ(v.AsString(), expected[static_cast<size_t>(r - 1)]) << r;
  }
  struct Case {
    const char* expr;
    const char* value;
  };
  t.ZKGETREC(2);
  // RECNO, DELETED, TYPE and FIELDNO work on the current record. Field names in strings and alias
  // prefixes with '.' or '->' are matched without regard to case.
  for (const Case& c : std::vector<Case>{{"STR(RECNO(),2)", " 2"},
                                         {"IIF(DELETED(),'D','-')", "-"},
                                         {"TYPE('born')", "D"},
                                         {"STR(FIELDNO('age'),2)", " 2"},
                                         {"PEOPLE.NAME", "Bob   "},
                                         {"people->AGE > 40", "True"}}) {
    TzkExpHandler e(t.DBFEXPLINK.get(), c.expr, t.DALIAS);
    Variant v;
    e.EXPRESSIONRESULT(v);
    EXPECT_EQ(v.AsString(), c.value) << c.expr;
  }
}

TEST_F(FieldTable, EncipheredTablePassword) {
  // A dBASE table, and a Visual FoxPro one without the 263-byte area.
  for (uint8_t version : {0x03, 0x30}) {
    SCOPED_TRACE(static_cast<int>(version));
    // Two fields give a 13-byte record: a 1-byte mark, 10 bytes of NAME and 2 of AGE.
    auto img = table_image(version, {{"NAME", 'C', 10, 0}, {"AGE", 'N', 2, 0}}, {"SECRET     7"},
                           {0x0D, false});
    // Sets the header's flag byte at offset 15 that marks the table as encrypted.
    img[15] = 1;
    // Enciphers the two 32-byte field descriptors from offset 32. The next call enciphers the one
    // record that follows the descriptors and their one-byte terminator at offset 97.
    Morvane6Encryption::ENCRYPTION("pw", img.data() + 32, img.data() + 32, 1, 64);
    Morvane6Encryption::ENCRYPTION("pw", img.data() + 97, img.data() + 97, 1, 13);
    std::string path = dir_.file("enc.dbf");
    tabletest::write_all(path, img);
    {
      ZKO_dBaseFld t(path, "pw", false, true);
      t.ZKGETREC(1);
      EXPECT_EQ(t.ZKSTRINGGET("NAME"), "SECRET");
      EXPECT_EQ(t.ZKNUMBERGET("AGE"), 7);
    }
    // Opening with the wrong password must throw EMorvaneEncryption from the constructor; reaching
    // FAIL() means it did not.
    try {
      ZKO_dBaseFld t(path, "wrong", false, true);
      FAIL();
    } catch (const EMorvaneEncryption& e) {
      EXPECT_EQ(e.Message(), "Invalid Password for encrypted file " + path);
    }
  }
}

// What field access writes is read back by an independent reader with the same values.
TEST_F(FieldTable, WrittenValuesReadByDbfread) {
  // Skips rather than fails when the external Python reader is not installed.
  if (!tabletest::have("/usr/bin/python3 -c 'import dbfread'"))
    GTEST_SKIP() << "python3-dbfread missing";
  std::string path = dir_.file("w.dbf");
  std::vector<std::string> schema = {"NAME,C,8,0", "AGE,N,6,2", "BORN,D,8,0", "OK,L,1,0", "NOTE,M,10,0"};
  Morvane6DBF::ZKCREATEDBF2(path, '3', &schema).reset();
  {
    ZKO_dBaseFld t(path, "", true, false);
    // The first record sets every field. The second leaves BORN and NOTE blank, which the reader
    // must report as None.
    t.ZKBLANK();
    t.ZKSTRINGPUT("NAME", "Ann");
    t.ZKNUMBERPUT("AGE", 31.256L);
    t.ZKDATEPUT("BORN", Morvane6Dates::DBFDATE->MDY2JUL(5, 17, 1990));
    t.ZKLOGICPUT("OK", true);
    t.ZKSTRINGPUT("NOTE", "two\r\nlines");
    t.ZKAPPEND();
    t.ZKBLANK();
    t.ZKSTRINGPUT("NAME", "Bob");
    t.ZKSTRINGPUT("AGE", "-7");
    t.ZKSTRINGPUT("OK", "n");
    t.ZKAPPEND();
    // Closes the table before the external reader opens the files.
    t.CLOSETABLE();
  }
  std::string script = dir_.file("read.py");
  std::ofstream(script) << "import sys, dbfread\n"
                           "for r in dbfread.DBF(sys.argv[1], load=True):\n"
                           "    print('|'.join(repr(v) for v in r.values()))\n";
  int status = 0;
  std::string out = tabletest::run("/usr/bin/python3 " + script + " " + path, &status);
  EXPECT_EQ(status, 0) << out;
  // 31.256 is stored rounded to 31.26; "-7" reads as a float, and "n" reads as False.
  EXPECT_EQ(out,
            "'Ann'|31.26|datetime.date(1990, 5, 17)|True|'two\\r\\nlines'\n"
            "'Bob'|-7.0|None|False|None\n");
}

// ------------------------------------------------------------ tables other programs write

namespace other {

using ByteCodec::put_be16;
using ByteCodec::put_be32;
using ByteCodec::put_le32;

// Four bytes of v, least significant first.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  put_le32(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}

// Eight bytes, least significant first. Negative values are shifted as their unsigned
// two's-complement bit pattern.
std::string le64(int64_t v) {
  std::string s(8, '\0');
  for (int k = 0; k < 8; ++k)
    s[static_cast<size_t>(k)] = static_cast<char>(static_cast<uint64_t>(v) >> (8 * k));
  return s;
}

// The double's bytes in host order, for the 'B' field images.
std::string double_bytes(double d) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &d, 8);
  return s;
}

// A dBASE IV memo file as other tools write it: a 512-byte header (next free block,
// title, block size at 20) and one memo per block from block 1.
std::vector<uint8_t> db4_memo_file(const std::vector<std::string>& memos) {
  std::vector<uint8_t> img(512, 0);
  // The next free block comes right after the last memo written: block 1 + count.
  put_le32(img.data(), static_cast<uint32_t>(1 + memos.size()));
  std::memcpy(img.data() + 8, "OTHER", 5);
  put_le32(img.data() + 20, 512);
  for (const std::string& m : memos) {
    std::vector<uint8_t> block(512, 0);
    // Each memo block starts with FF FF 08 00, then a length at 4 that counts the 8-byte head,
    // then the text.
    block[0] = block[1] = 0xFF;
    block[2] = 8;
    put_le32(block.data() + 4, static_cast<uint32_t>(8 + m.size()));
    std::memcpy(block.data() + 8, m.data(), m.size());
    img.insert(img.end(), block.begin(), block.end());
  }
  return img;
}

// A FoxPro memo file with 64-byte blocks; the memos from block 8 on, one block each.
std::vector<uint8_t> fox_memo_file(const std::vector<std::string>& memos) {
  std::vector<uint8_t> img(512, 0);
  // The 512-byte header fills eight 64-byte blocks, so the memos start at block 8. The header
  // stores the next free block and the block size big-endian.
  put_be32(img.data(), static_cast<uint32_t>(8 + memos.size()));
  put_be16(img.data() + 6, 64);
  for (const std::string& m : memos) {
    std::vector<uint8_t> block(64, 0);
    // Each memo block has a big-endian type word of 1 and the text length, then the text.
    put_be32(block.data(), 1);
    put_be32(block.data() + 4, static_cast<uint32_t>(m.size()));
    std::memcpy(block.data() + 8, m.data(), m.size());
    img.insert(img.end(), block.begin(), block.end());
  }
  return img;
}

}  // namespace other

// A dBASE IV memo table marked $84, with a lower-case memo file and a number field of
// overflow marks, read field by field and left as it was.
TEST_F(FieldTable, DbaseIvTableMarked84WithMemos) {
  // Version 0x84. Record 1's NOTES points at memo block 1; record 2 has blank NOTES and an AMT of
  // overflow stars.
  std::string path =
      make("other.dbf", 0x84, {{"NAME", 'C', 10, 0}, {"NOTES", 'M', 10, 0}, {"AMT", 'N', 8, 2}},
           {"Ann                1    1.50", "Bob                 ********"});
  tabletest::write_all(dir_.file("other.dbt"), other::db4_memo_file({"hello memo"}));
  // Both files are saved so the end of the test can check that reading and closing changed no
  // byte.
  const auto dbf_before = tabletest::read_all(path);
  const auto dbt_before = tabletest::read_all(dir_.file("other.dbt"));
  {
    ZKO_dBaseFld t(path, "", true, false);
    EXPECT_TRUE(t.WITHMEMO);
    t.ZKGETREC(1);
    EXPECT_EQ(t.ZKSTRINGGET("NAME"), "Ann");
    EXPECT_EQ(t.ZKSTRINGGET("NOTES"), "hello memo");
    // Ten is the byte count of "hello memo"; the dBASE IV head is not counted.
    EXPECT_EQ(t.ZKMEMOSIZE("NOTES"), 10);
    EXPECT_EQ(dynamic_cast<ZKobjMemo4*>(t.MEMOOBJECT.get()) != nullptr, true);
    EXPECT_EQ(t.ZKNUMBERGET("AMT"), 1.5L);
    EXPECT_EQ(t.ZKSTRINGGET("AMT"), "1.50");
    t.ZKGETREC(2);
    EXPECT_EQ(t.ZKSTRINGGET("NOTES"), "");
    EXPECT_EQ(t.ZKMEMOSIZE("NOTES"), 0);
    // Overflow marks hold no value.
    EXPECT_EQ(t.ZKNUMBERGET("AMT"), 0);
    EXPECT_EQ(t.ZKSTRINGGET("AMT"), "");
    TzkExpHandler h(t.DBFEXPLINK.get(), "AMT + 1");
    Variant v;
    h.EXPRESSIONRESULT(v);
    // The overflow field counts as 0 in an expression, so AMT + 1 gives 1.
    EXPECT_EQ(v.AsString(), "1");
    // Writing still refuses a value too wide.
    EXPECT_EQ(message_of([&] { t.ZKNUMBERPUT("AMT", 123456.789L); }),
              "numeric value too big in field AMT - 123456.79");
    t.CLOSETABLE();
  }
  EXPECT_EQ(tabletest::read_all(path), dbf_before);
  EXPECT_EQ(tabletest::read_all(dir_.file("other.dbt")), dbt_before);
}

// A Visual FoxPro table without the 263-byte area, with binary memo numbers, integers,
// currency, date-times and doubles.
TEST_F(FieldTable, VisualFoxProTableWithoutTheBacklinkArea) {
  using other::le32;
  using other::le64;
  const std::vector<FieldDef> fields = {{"NAME", 'C', 10, 0}, {"NOTES", 'M', 4, 0},
                                         {"CNT", 'I', 4, 0},   {"AMT", 'Y', 8, 4},
                                         {"WHEN", 'T', 8, 0},  {"RATE", 'B', 8, 2}};
  const int64_t jd_1970 = 2440588;
  // NOTES holds block number 8 as binary, the first memo of the FoxPro file. AMT 123456 is scaled
  // by 10^4; WHEN is day 2440588 plus 3723000 ms.
  const std::string r1 = "Bob       " + le32(8) + le32(static_cast<uint32_t>(-42)) + le64(123456) +
                         le32(jd_1970) + le32(3723000) + other::double_bytes(6.0);
  // Record 2 has blanks in NOTES, CNT and AMT, zero bytes in WHEN and 0.0 in RATE; all must read
  // as empty or zero.
  const std::string r2 = "Cy        " + std::string(4, ' ') + std::string(4, ' ') +
                         std::string(8, ' ') + std::string(8, '\0') + other::double_bytes(0);
  auto img = table_image(0x30, fields, {r1, r2}, {0x0D, false});
  img[28] = 2;  // memo file present
  std::string path = dir_.file("vfp.dbf");
  tabletest::write_all(path, img);
  tabletest::write_all(dir_.file("vfp.fpt"), other::fox_memo_file({"vfp memo"}));
  const auto before = tabletest::read_all(path);
  {
    ZKO_dBaseFld t(path, "", true, false);
    // Header length is 32 header bytes + 6 descriptors of 32 + 1 terminator = 225. No 263-byte
    // area follows.
    EXPECT_EQ(t.HEADLEN, 32 * 6 + 33);
    t.ZKGETREC(1);
    EXPECT_EQ(t.ZKSTRINGGET("NAME"), "Bob");
    EXPECT_EQ(t.ZKSTRINGGET("NOTES"), "vfp memo");
    EXPECT_EQ(t.ZKNUMBERGET("CNT"), -42);
    EXPECT_EQ(t.ZKNUMBERGET("AMT"), 12.3456L);
    // The day number is rebased by ZKTIMESTAMPDIFF and turned into milliseconds, then the time of
    // day is added.
    const long double when = (jd_1970 - Morvane6Globals::ZKTIMESTAMPDIFF) * 86400000.0L + 3723000;
    EXPECT_EQ(t.ZKNUMBERGET("WHEN"), when);
    EXPECT_EQ(t.ZKNUMBERGET("RATE"), 6.0L);
    EXPECT_EQ(t.ZKSTRINGGET("RATE"), "--BINARY--");
    // The double is no block number: it reaches no memo.
    EXPECT_EQ(t.ZKMEMOSIZE("RATE"), 0);
    // cb gives the buffer size to ZKMEMOLOAD.
    int32_t cb = 16;
    char buf[16] = {};
    EXPECT_FALSE(t.ZKMEMOLOAD("RATE", buf, cb));
    t.ZKGETREC(2);
    EXPECT_EQ(t.ZKSTRINGGET("NOTES"), "");
    EXPECT_EQ(t.ZKNUMBERGET("CNT"), 0);
    EXPECT_EQ(t.ZKNUMBERGET("AMT"), 0);
    EXPECT_EQ(t.ZKNUMBERGET("WHEN"), 0);
    EXPECT_EQ(t.ZKSTRINGGET("WHEN"), "");
    // A zero double reads as the lower-case marker, unlike the upper-case one for 6.0.
    EXPECT_EQ(t.ZKSTRINGGET("RATE"), "--binary--");
    t.CLOSETABLE();
  }
  EXPECT_EQ(tabletest::read_all(path), before);
}

// Currency, date-time and integer fields of a dBASE III table are binary as well, by
// their type letter, and are read and written by name as by number.
TEST_F(FieldTable, BinaryTypesInEveryVersion) {
  using other::le32;
  using other::le64;
  // Same binary layouts in a version 0x03 table: AMT 8 bytes scaled by 10^4, WHEN a day and
  // milliseconds, CNT a 32-bit integer.
  const std::vector<FieldDef> fields = {
      {"NAME", 'C', 10, 0}, {"AMT", 'Y', 8, 4}, {"WHEN", 'T', 8, 0}, {"CNT", 'I', 4, 0}};
  const int64_t jd = 2460000;
  std::string path = make("types.dbf", 0x03, fields,
                          {"Ann       " + le64(125000) + le32(jd) + le32(1000) + le32(7),
                           "Blank     " + std::string(20, ' ')});
  ZKO_dBaseFld t(path, "", true, false);
  t.ZKGETREC(1);
  const long double when = (jd - Morvane6Globals::ZKTIMESTAMPDIFF) * 86400000.0L + 1000;
  struct Case {
    const char* name;
    long double value;
  };
  for (const Case& c : std::vector<Case>{{"AMT", 12.5L}, {"WHEN", when}, {"CNT", 7}}) {
    EXPECT_EQ(t.ZKNUMBERGET(c.name), c.value) << c.name;
    // Reads by field number must agree with reads by name.
    EXPECT_EQ(t.ZKNUMBERGETN(t.ZKFIELDNO(c.name)), c.value) << c.name;
  }
  // Eight blanks are an empty date-time, not day 538976288.
  t.ZKGETREC(2);
  for (const char* name : {"AMT", "WHEN", "CNT"}) EXPECT_EQ(t.ZKNUMBERGET(name), 0) << name;
  EXPECT_EQ(t.ZKSTRINGGET("WHEN"), "");
  // Writes by name store the binary forms.
  EXPECT_TRUE(t.ZKNUMBERPUT("AMT", 1.23456L));
  EXPECT_TRUE(t.ZKNUMBERPUT("WHEN", when));
  EXPECT_TRUE(t.ZKNUMBERPUT("CNT", -3));
  EXPECT_EQ(rec(t),
            " Blank     " + le64(12346) + le32(jd) + le32(1000) + le32(static_cast<uint32_t>(-3)));
  EXPECT_EQ(message_of([&] { t.ZKNUMBERGET("NAME"); }), "Field NAME is the incorrect type");
  EXPECT_EQ(message_of([&] { t.ZKNUMBERPUT("NAME", 1); }), "Field NAME is the incorrect type");
  // A blank record holds binary zeros there.
  t.ZKBLANK();
  // ZKBLANK writes blanks for the mark and NAME but zero bytes for the 20 binary bytes.
  EXPECT_EQ(rec(t), std::string(11, ' ') + std::string(20, '\0'));
}

// A B field is a memo outside Visual FoxPro tables.
TEST_F(FieldTable, BinaryMemoOutsideVisualFoxPro) {
  std::string path =
      make("bin.dbf", 0x83, {{"NAME", 'C', 4, 0}, {"DATA", 'B', 10, 0}}, {"one          1"});
  std::vector<uint8_t> dbt(1024, 0);
  // Byte 0 of the memo file header is 2, the next free block. Block 1 at offset 512 holds three
  // bytes ended by two 0x1A bytes.
  dbt[0] = 2;
  std::memcpy(dbt.data() + 512, "\x01\x02\x03\x1a\x1a", 5);
  tabletest::write_all(dir_.file("bin.dbt"), dbt);
  ZKO_dBaseFld t(path, "", false, true);
  t.ZKGETREC(1);
  EXPECT_EQ(t.ZKMEMOSIZE("DATA"), 3);
  char buf[8] = {};
  int32_t cb = sizeof buf;
  // cb comes back as the 3 bytes loaded, which must not include the 0x1A end bytes.
  EXPECT_TRUE(t.ZKMEMOLOAD("DATA", buf, cb));
  EXPECT_EQ(std::string(buf, static_cast<size_t>(cb)), "\x01\x02\x03");
  // A binary memo never reads as text; only the marker is returned.
  EXPECT_EQ(t.ZKSTRINGGET("DATA"), "--BINARY--");
}

// Number fields are written as STR writes the number: halves away from zero on the
// double's exact value, no minus sign on what rounds to zero.
TEST_F(FieldTable, HalfwayValuesAreWrittenAsStrWritesThem) {
  std::string path =
      make("half.dbf", 0x03,
           {{"A", 'N', 10, 2}, {"B", 'N', 6, 0}, {"C", 'N', 6, 2}, {"D", 'F', 12, 4}}, {""});
  ZKO_dBaseFld t(path, "", true, false);
  t.ZKGETREC(1);
  struct Case {
    const char* field;
    const char* value;  // as a literal of the engine's expressions too
    const char* stored;
  };
  // 1.005 and 2.675 round down because their doubles lie just below the half, while 0.125 and
  // 0.375 are exact halves and round away from zero. -0.001 and -0.004 round to a zero with no
  // sign.
  const Case cases[] = {
      {"A", "0.125", "0.13"},   {"A", "1.005", "1.00"},     {"A", "2.675", "2.67"},
      {"A", "-0.125", "-0.13"}, {"A", "-0.001", "0.00"},    {"A", "1234567.5", "1234567.50"},
      {"B", "2.5", "3"},        {"B", "-0.5", "-1"},        {"B", "0.5", "1"},
      {"B", "-0.4", "0"},       {"B", "3.5", "4"},          {"C", "-0.004", "0.00"},
      {"C", "0.375", "0.38"},   {"D", "1.03125", "1.0313"}, {"D", "-2.03125", "-2.0313"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.value);
    const int32_t n = t.ZKFIELDNO(c.field);
    // Each case writes the parsed value, compares the trimmed text, checks the raw field against
    // STR, and then writes the same value again as text.
    t.ZKNUMBERPUTN(n, std::stold(c.value));
    EXPECT_EQ(t.ZKSTRINGGETN(n), c.stored);
    // Builds the expression STR(value,width,decimals) from the field's own width and decimals, so
    // its text must equal the raw field bytes.
    TzkExpHandler str(t.DBFEXPLINK.get(), Format("STR(%s,%d,%d)", std::string(c.value),
                                                 t.ZKFIELDLENGTH(n), t.ZKFIELDDECIMALS(n)));
    Variant v;
    str.EXPRESSIONRESULT(v);
    EXPECT_EQ(t.ZKFIELDGETN(n), v.AsString());
    // Writing the value as text must round exactly like writing it as a number.
    t.ZKSTRINGPUTN(n, c.value);
    EXPECT_EQ(t.ZKSTRINGGETN(n), c.stored);
  }
}

}  // namespace
