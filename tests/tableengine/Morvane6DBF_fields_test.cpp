// Field access: catalogue, typed reads and writes of every field type, blank records,
// delete marks, record images for keys, memo fields, and expressions over a table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "TableEngineTestSupport.h"
#include "classlib/Variant.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6Dates.h"
#include "tableengine/Morvane6Encryption.h"
#include "tableengine/Morvane6SQL.h"

namespace {

using tabletest::FieldSpec;
using tabletest::ScratchDir;
using tabletest::table_image;

std::string rec(const ZKO_dBaseDBF& t) { return std::string(t.CURRECORD, static_cast<size_t>(t.RECLEN)); }

template <typename F>
std::string message_of(F f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(no error)";
}

class FieldTable : public ::testing::Test {
 protected:
  std::string make(const std::string& name, uint8_t version, const std::vector<FieldSpec>& fields,
                   const std::vector<std::string>& records) {
    std::string path = dir_.file(name);
    tabletest::write_all(path, table_image(version, fields, records));
    return path;
  }
  ScratchDir dir_;
};

const std::vector<FieldSpec> kPeople = {{"NAME", 'C', 5, 0}, {"AGE", 'N', 8, 2}, {"OK", 'L', 1, 0},
                                        {"BORN", 'D', 8, 0}};

TEST_F(FieldTable, Catalogue) {
  std::string path = make("p.dbf", 0x03, {{"NAME", 'C', 5, 0}, {"LONG", 'C', 44, 1}, {"AGE", 'N', 8, 2}}, {""});
  ZKO_dBaseFld t(path, "", true, false);
  EXPECT_TRUE(t.OEMCHARS);
  ASSERT_EQ(t.FDBFFIELDLIST.size(), 3u);
  EXPECT_EQ(t.FDBFFIELDLIST[1]->FIELDDESCRIPTOR(), "LONG;C;44;1");
  EXPECT_EQ(t.ZKFIELDLENGTH(2), 300);
  EXPECT_EQ(t.ZKFIELDDECIMALS(2), 0);
  EXPECT_EQ(t.ZKFIELDOFFSET(3), 306);
  EXPECT_EQ(t.ZKFIELDDECIMALS(3), 2);
  EXPECT_EQ(t.ZKFIELDTYPE(3), 'N');
  EXPECT_EQ(t.ZKFIELDNAME(1), "NAME");
  EXPECT_EQ(t.ZKFIELDNAME(4), "");
  EXPECT_EQ(t.ZKFIELDTYPE(0), '\0');
  EXPECT_EQ(t.ZKFIELDNO("name  "), 1);
  EXPECT_EQ(t.ZKFIELDNO("nope"), 0);
  EXPECT_EQ(t.ZKANALYZEFIELD("age")->DBFIELDTYPE, 'N');
  EXPECT_EQ(message_of([&] { t.ZKANALYZEFIELD("NOPE"); }), "There is no field name " + path + "->NOPE");
  EXPECT_EQ(message_of([&] { t.ZKLOGICGET("NAME"); }), "Field NAME is the incorrect type");
  t.ZKGETREC(1);
  std::string wide(300, 'x');
  wide[299] = 'Z';
  t.ZKSTRINGPUT("LONG", wide);
  EXPECT_EQ(t.ZKSTRINGGET("LONG"), wide);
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

  t.ZKSTRINGPUT("NAME", "ABCDEFG");
  EXPECT_EQ(t.ZKFIELDGET("NAME"), "ABCDE");
  t.ZKSTRINGPUT("NAME", "AB");
  EXPECT_EQ(t.ZKFIELDGET("NAME"), "AB   ");
  EXPECT_EQ(t.ZKSTRINGGET("NAME"), "AB");
  EXPECT_TRUE(t.RECMODIFIED);
  EXPECT_EQ(t.CURRECCHG[1], 1);
  EXPECT_EQ(t.CURRECCHG[2], 0);

  t.ZKNUMBERPUT("AGE", 3.14159L);
  EXPECT_EQ(t.ZKFIELDGET("AGE"), "    3.14");
  EXPECT_NEAR(static_cast<double>(t.ZKNUMBERGET("AGE")), 3.14, 1e-12);
  t.ZKSTRINGPUT("AGE", "-12.5");
  EXPECT_EQ(t.ZKFIELDGET("AGE"), "  -12.50");
  std::string before = rec(t);
  EXPECT_EQ(message_of([&] { t.ZKNUMBERPUT("AGE", 123456.789L); }),
            "numeric value too big in field AGE - 123456.79");
  EXPECT_EQ(message_of([&] { t.ZKSTRINGPUT("AGE", "12x"); }), "Invalid Number value for field AGE");
  EXPECT_EQ(rec(t), before);

  int32_t jul = Morvane6Dates::DBFDATE->MDY2JUL(12, 31, 2024);
  t.ZKDATEPUT("BORN", jul);
  EXPECT_EQ(t.ZKFIELDGET("BORN"), "20241231");
  EXPECT_EQ(t.ZKDATEGET("BORN"), jul);
  EXPECT_EQ(t.ZKSTRINGGET("BORN"), Morvane6Dates::DBFDATE->DTOC(jul));
  t.ZKSTRINGPUT("BORN", "20200229");
  EXPECT_EQ(t.ZKFIELDGET("BORN"), "20200229");
  before = rec(t);
  EXPECT_EQ(message_of([&] { t.ZKSTRINGPUT("BORN", "20231345"); }), "Invalid Date value for field BORN");
  EXPECT_EQ(message_of([&] { t.ZKDATEPUT("BORN", -1); }), "Invalid Date value for field BORN");
  EXPECT_EQ(rec(t), before);
  t.ZKDATEPUT("BORN", 0);
  EXPECT_EQ(t.ZKFIELDGET("BORN"), "        ");
  t.ZKFIELDPUT("BORN", "2024AB31");
  EXPECT_EQ(message_of([&] { t.ZKDATEGET("BORN"); }), "Invalid date in field p->BORN (2024AB31)");
  t.ZKFIELDPUT("AGE", "  1x");
  EXPECT_EQ(message_of([&] { t.ZKNUMBERGET("AGE"); }), "Invalid numeric value in field p->AGE (      1x)");

  struct Case {
    const char* text;
    char stored;
  };
  for (const Case& c : std::vector<Case>{{"y", 'T'}, {"J", 'T'}, {"1", 'T'}, {"2.5", 'T'}, {"n", 'F'},
                                         {"f", 'F'}, {"0", 'F'}, {"", 'F'}, {"T", 'T'}}) {
    t.ZKSTRINGPUT("OK", c.text);
    EXPECT_EQ(t.ZKFIELDGET("OK"), std::string(1, c.stored)) << c.text;
  }
  EXPECT_EQ(message_of([&] { t.ZKSTRINGPUT("OK", "x"); }), "Invalid Logical value for field OK");
  EXPECT_EQ(message_of([&] { t.ZKLOGICPUTN(1, true); }), "Invalid Logical value for field NAME");

  // a round trip through the file
  t.ZKLOGICPUT("OK", true);
  t.ZKSTRINGPUT("AGE", "42");
  t.ZKDATEPUT("BORN", jul);
  t.ZKPUTREC(1);
  t.ZKGETREC(1);
  EXPECT_FALSE(t.RECMODIFIED && t.CURRECCHG[1]);
  EXPECT_EQ(rec(t), " AB      42.00T20241231");
}

TEST_F(FieldTable, BlankDeleteAndStuff) {
  std::string path = make("b.dbf", 0x03, {{"A", 'C', 5, 0}, {"B", 'N', 6, 2}, {"C", 'L', 1, 0}},
                          {"HELLO  1.00T", "WORLD  2.00F"});
  ZKO_dBaseFld t(path, "", true, false);
  t.ZKGETREC(1);
  t.ZKBLANK();
  EXPECT_EQ(rec(t), std::string(" ") + "     " + "  0.00" + " ");
  for (int k = 0; k <= t.NUMFIELDS; ++k) EXPECT_EQ(t.CURRECCHG[k], 1);

  t.ZKGETREC(2);
  EXPECT_FALSE(t.ZKDELFLAG());
  t.ZKDELETEREC();
  t.ZKGETREC(1);
  t.ZKGETREC(2);
  EXPECT_TRUE(t.ZKDELFLAG());
  EXPECT_EQ(rec(t), "*WORLD  2.00F");
  t.ZKUNDELETE();
  t.ZKGETREC(2);
  EXPECT_FALSE(t.ZKDELFLAG());

  std::string held = rec(t);
  std::vector<char> buf(static_cast<size_t>(t.RECLEN) + 1, 0);
  t.ZKSTUFFABUFFER(buf.data(), "A;B", {Variant("KEY"), Variant(7.5)});
  EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(t.RECLEN)), " KEY    7.50 ");
  EXPECT_EQ(t.CURRECORD, t.CURRECHOLD.get());
  EXPECT_EQ(rec(t), held);
  t.ZKSTUFFABUFFER(buf.data(), "A", {Variant::MakeNull()});
  EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(t.RECLEN)), "        0.00 ");
  EXPECT_ANY_THROW(t.ZKSTUFFABUFFER(buf.data(), "A;NOPE", {Variant("x"), Variant("y")}));
  EXPECT_EQ(t.CURRECORD, t.CURRECHOLD.get());
}

TEST_F(FieldTable, BinaryForms) {
  std::string path = make("v.dbf", 0x30,
                          {{"I", 'I', 4, 0}, {"T", 'T', 8, 0}, {"Y", 'Y', 8, 4}, {"B", 'B', 8, 2}}, {""});
  ZKO_dBaseFld t(path, "", true, false);
  t.ZKGETREC(1);
  EXPECT_EQ(t.ZKNUMBERGETN(1), 0);  // four blanks
  t.ZKBLANK();
  EXPECT_EQ(t.ZKNUMBERGETN(2), 0);
  const long double stamp = 86400000.0L * 738000 + 5000;
  t.ZKNUMBERPUTN(2, stamp);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(t.CURRECORD + t.ZKFIELDOFFSET(2));
  EXPECT_EQ(Morvane6Tools::get_le32(p), 2459425u);
  EXPECT_EQ(Morvane6Tools::get_le32(p + 4), 5000u);
  EXPECT_EQ(t.ZKNUMBERGETN(2), stamp);
  t.ZKNUMBERPUTN(3, 1.23456L);
  EXPECT_EQ(Morvane6Tools::get_le32(reinterpret_cast<const uint8_t*>(t.CURRECORD + t.ZKFIELDOFFSET(3))), 12346u);
  EXPECT_NEAR(static_cast<double>(t.ZKNUMBERGETN(3)), 1.2346, 1e-12);
  t.ZKNUMBERPUTN(1, -77.9L);
  EXPECT_EQ(t.ZKNUMBERGETN(1), -77);
  t.ZKNUMBERPUTN(4, 2.75L);
  EXPECT_EQ(t.ZKNUMBERGETN(4), 2.75L);
  EXPECT_EQ(t.ZKSTRINGGETN(4), "--BINARY--");
  std::string before = rec(t);
  EXPECT_EQ(message_of([&] { t.ZKNUMBERPUTN(1, 5e9L); }), "Invalid Number value for field I");
  EXPECT_EQ(message_of([&] { t.ZKNUMBERPUTN(3, 1e300L); }), "Invalid Number value for field Y");
  EXPECT_EQ(rec(t), before);
}

TEST_F(FieldTable, MemoField) {
  std::string path = dir_.file("m.dbf");
  std::vector<std::string> schema = {"NAME,C,8,0", "NOTE,M,10,0"};
  for (char kind : {'3', '4', 'F'}) {
    Morvane6DBF::ZKCREATEDBF2(path, kind, &schema).reset();
    ZKO_dBaseFld t(path, "", true, false);
    t.ZKBLANK();
    t.ZKSTRINGPUT("NAME", "first");
    std::string note = "line one\r\nline two";
    t.ZKSTRINGPUT("NOTE", note);
    t.ZKAPPEND();
    t.ZKGETREC(1);
    EXPECT_EQ(t.ZKSTRINGGET("NOTE"), note) << kind;
    EXPECT_EQ(t.ZKMEMOSIZE("NOTE"), static_cast<int32_t>(note.size())) << kind;
    TzkExpHandler h(t.DBFEXPLINK.get(), "NOTE");
    Variant v;
    h.EXPRESSIONRESULT(v);
    EXPECT_EQ(v.AsString(), note) << kind;
  }
}

TEST_F(FieldTable, ExpressionOverEveryRecord) {
  std::string path = make("people.dbf", 0x03,
                          {{"NAME", 'C', 6, 0}, {"AGE", 'N', 3, 0}, {"BORN", 'D', 8, 0}},
                          {"alice  3119930105", "Bob    4719770630", "carol    "});
  ZKO_dBaseFld t(path, "", false, true);
  TzkExpHandler h(t.DBFEXPLINK.get(), "UPPER(NAME)+STR(AGE,4)+DTOS(BORN)");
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
  auto img = table_image(0x03, {{"NAME", 'C', 10, 0}, {"AGE", 'N', 2, 0}}, {"SECRET     7"});
  img[15] = 1;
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
  try {
    ZKO_dBaseFld t(path, "wrong", false, true);
    FAIL();
  } catch (const EMorvaneEncryption& e) {
    EXPECT_EQ(e.Message(), "Invalid Password for encrypted file " + path);
  }
}

// What field access writes is read back by an independent reader with the same values.
TEST_F(FieldTable, WrittenValuesReadByDbfread) {
  if (!tabletest::have("/usr/bin/python3 -c 'import dbfread'"))
    GTEST_SKIP() << "python3-dbfread missing";
  std::string path = dir_.file("w.dbf");
  std::vector<std::string> schema = {"NAME,C,8,0", "AGE,N,6,2", "BORN,D,8,0", "OK,L,1,0", "NOTE,M,10,0"};
  Morvane6DBF::ZKCREATEDBF2(path, '3', &schema).reset();
  {
    ZKO_dBaseFld t(path, "", true, false);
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
    t.CLOSETABLE();
  }
  std::string script = dir_.file("read.py");
  std::ofstream(script) << "import sys, dbfread\n"
                           "for r in dbfread.DBF(sys.argv[1], load=True):\n"
                           "    print('|'.join(repr(v) for v in r.values()))\n";
  int status = 0;
  std::string out = tabletest::run("/usr/bin/python3 " + script + " " + path, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "'Ann'|31.26|datetime.date(1990, 5, 17)|True|'two\\r\\nlines'\n"
            "'Bob'|-7.0|None|False|None\n");
}

}  // namespace
