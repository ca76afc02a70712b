// Tables written here are read by independent readers (Debian's python3-dbfread and
// Perl's XBase module), and tables written by python3-dbf open here with the same
// header, fields and record images.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "TableEngineTestSupport.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6DBF.h"

namespace {

using tabletest::ScratchDir;
using tabletest::have;
using tabletest::run;
using tabletest::write_text;

// Writes a dBASE III table with C, N, D and L fields and three records here.
std::string make_table(const ScratchDir& dir, char type) {
  std::string path = dir.file("made.dbf");
  std::vector<std::string> schema = {"NAME,C,12,0", "QTY,N,6,0", "PRICE,N,9,2", "BORN,D,8,0",
                                     "OK,L,1,0"};
  Morvane6DBF::ZKCREATEDBF2(path, type, &schema).reset();
  ZKO_dBaseDBF t(path, "", true, false);
  using Morvane6Tools::PADL;
  using Morvane6Tools::PADR;
  const std::string rows[] = {
      PADR("Ann Smith", 12) + PADL("3", 6) + PADL("12.50", 9) + "19900517" + "T",
      PADR("Bob", 12) + PADL("-7", 6) + PADL("-3.25", 9) + "        " + "F",
      PADR("\xc9lise", 12) + PADL("1234", 6) + PADL("123456.78", 9) + "20241231" + "T",
  };
  for (const std::string& r : rows) {
    std::memcpy(t.CURRECORD + 1, r.data(), r.size());
    t.ZKAPPEND();
  }
  t.ZKGETREC(2);
  t.CURRECORD[0] = '*';  // deleted
  t.ZKPUTREC(2);
  t.CLOSETABLE();
  return path;
}

TEST(DbfInterop, ReadByDbfread) {
  if (!have("/usr/bin/python3 -c 'import dbfread'")) GTEST_SKIP() << "python3-dbfread missing";
  ScratchDir dir;
  std::string path = make_table(dir, '3');
  write_text(dir.file("read.py"), R"(import sys, dbfread
t = dbfread.DBF(sys.argv[1], encoding='latin-1', load=True)
print(t.header.dbversion, len(t.records), len(t.deleted), t.header.headerlen, t.header.recordlen)
for f in t.fields:
    print(f.name, f.type, f.length, f.decimal_count)
for r in t.records:
    print('|'.join(repr(v) for v in r.values()))
for r in t.deleted:
    print('deleted', '|'.join(repr(v) for v in r.values()))
)");
  int status = 0;
  std::string out = run("/usr/bin/python3 " + dir.file("read.py") + " " + path, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "3 2 1 193 37\n"
            "NAME C 12 0\n"
            "QTY N 6 0\n"
            "PRICE N 9 2\n"
            "BORN D 8 0\n"
            "OK L 1 0\n"
            "'Ann Smith'|3|12.5|datetime.date(1990, 5, 17)|True\n"
            "'\xc3\x89lise'|1234|123456.78|datetime.date(2024, 12, 31)|True\n"
            "deleted 'Bob'|-7|-3.25|None|False\n");
}

TEST(DbfInterop, ReadByPerlXBase) {
  if (!have("perl -MXBase -e 1")) GTEST_SKIP() << "libdbd-xbase-perl missing";
  ScratchDir dir;
  std::string path = make_table(dir, '4');
  write_text(dir.file("read.pl"), R"(use XBase;
my $t = XBase->new($ARGV[0]) or die XBase->errstr;
print $t->last_record + 1, "\n";
my @n = $t->field_names; my @ty = $t->field_types; my @l = $t->field_lengths; my @d = $t->field_decimals;
for my $i (0..$#n) { print "$n[$i] $ty[$i] $l[$i] $d[$i]\n"; }
for my $i (0..$t->last_record) { my @r = $t->get_record($i); print join('|', map { defined $_ ? $_ : 'undef' } @r), "\n"; }
)");
  int status = 0;
  std::string out = run("perl " + dir.file("read.pl") + " " + path, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "3\n"
            "NAME C 12 0\n"
            "QTY N 6 0\n"
            "PRICE N 9 2\n"
            "BORN D 8 0\n"
            "OK L 1 0\n"
            "0|Ann Smith|3|12.5|19900517|1\n"
            "1|Bob|-7|-3.25|undef|0\n"
            "0|\xc9lise|1234|123456.78|20241231|1\n");
}

TEST(DbfInterop, TablesWrittenByPythonDbfOpenHere) {
  if (!have("/usr/bin/python3 -c 'import dbf'")) GTEST_SKIP() << "python3-dbf missing";
  ScratchDir dir;
  write_text(dir.file("write.py"), R"(import sys, datetime, dbf
kind, name = sys.argv[1], sys.argv[2]
field_list = 'NAME C(10); AGE N(3,0); BORN D; OK L; PRICE N(8,2)'
if kind != 'db3':
    field_list += '; NOTES M'
t = dbf.Table(name, field_list, dbf_type=kind, codepage='cp1252')
t.open(dbf.READ_WRITE)
rows = [('Ann', 31, datetime.date(1990, 5, 17), True, 12.5), ('Bob', 7, None, False, -3.25),
        ('Cy', 100, datetime.date(2000, 2, 29), None, 0)]
for r in rows:
    t.append(r + (('memo',) if kind != 'db3' else ()))
t.close()
t.open()
print(len(t))
for f in t.structure():
    print(f)
for r in t:
    print(bytes(r._data).hex())
t.close()
)");
  struct Case {
    const char* kind;
    uint8_t version;
    int fields;
  };
  const Case cases[] = {{"db3", 0x03, 5}, {"fp", 0xF5, 6}, {"vfp", 0x30, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string path = dir.file(std::string("py_") + c.kind + ".dbf");
    int status = 0;
    std::string out =
        run("/usr/bin/python3 " + dir.file("write.py") + " " + c.kind + " " + path, &status);
    ASSERT_EQ(status, 0) << out;
    // The python side: count, structure lines, record images in hex.
    std::vector<std::string> lines;
    size_t k = 0;
    while (k < out.size()) {
      size_t e = out.find('\n', k);
      lines.push_back(out.substr(k, e - k));
      k = e + 1;
    }
    ASSERT_EQ(lines.size(), static_cast<size_t>(1 + c.fields + 3));
    EXPECT_EQ(lines[0], "3");
    ZKO_dBaseDBF t(path, "", false, true);
    EXPECT_EQ(t.FILEVERS, c.version);
    EXPECT_EQ(t.NUMRECS, 3);
    ASSERT_EQ(t.NUMFIELDS, c.fields);
    auto bytes = tabletest::read_all(path);
    EXPECT_EQ(t.HEADLEN, Morvane6Tools::get_le16(bytes.data() + 8));
    EXPECT_EQ(t.RECLEN, Morvane6Tools::get_le16(bytes.data() + 10));
    const char* want_fields[] = {"NAME C 10 0", "AGE N 3 0",   "BORN D 8 0",
                                 "OK L 1 0",    "PRICE N 8 2", "NOTES M 4 0"};
    for (int f = 0; f < c.fields; ++f) {
      const ZKR_DBFField& d = t.FIELDS[static_cast<size_t>(f)];
      std::string mine = d.name() + " " + d.DBFIELDTYPE + " " + std::to_string(d.width()) + " " +
                         std::to_string(d.DBFIELDDEC);
      std::string want = want_fields[f];
      if (f == 5 && c.version == 0xF5) want = "NOTES M 10 0";
      EXPECT_EQ(mine, want);
      // python-dbf's own structure line names the same field.
      EXPECT_NE(Text::IsoUpperCase(lines[1 + static_cast<size_t>(f)]).find(d.name()),
                std::string::npos);
    }
    for (int r = 1; r <= 3; ++r) {
      t.ZKGETREC(r);
      std::string hex;
      for (int b = 0; b < t.RECLEN; ++b)
        hex += Format("%.2x", static_cast<uint8_t>(t.CURRECORD[b]));
      EXPECT_EQ(Text::LowerCase(hex), lines[static_cast<size_t>(c.fields + r)]) << r;
    }
  }
}

}  // namespace
