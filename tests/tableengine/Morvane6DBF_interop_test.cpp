// Tables written here are read by independent readers (Debian's python3-dbfread,
// python3-dbf and Perl's XBase module), and tables written by python3-dbf and Perl's
// XBase open here with the same header, fields, record images and field values.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "TableEngineTestSupport.h"
#include "classlib/ByteCodec.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6Dates.h"

namespace {

using tabletest::ScratchDir;
using tabletest::have;
using tabletest::hex_of;
using tabletest::run;
using tabletest::write_text;

// Writes a dBASE III table with C, N, D and L fields and three records here.
std::string make_table(const ScratchDir& dir, char type) {
  // The table lives in the scratch directory, so every test that calls this gets its own copy of
  // made.dbf.
  std::string path = dir.file("made.dbf");
  // Each entry is name,type,length,decimals. A record is 1 + 12 + 6 + 9 + 8 + 1 = 37 bytes, the
  // first being the deletion flag, and the header is 32 + 5 * 32 + 1 = 193 bytes; dbfread reports
  // both numbers below.
  std::vector<std::string> schema = {"NAME,C,12,0", "QTY,N,6,0", "PRICE,N,9,2", "BORN,D,8,0",
                                     "OK,L,1,0"};
  // The handle the builder returns is dropped at once, so the new table is closed before it is
  // opened again for writing on the next line.
  Morvane6DBF::ZKCREATEDBF2(path, type, &schema).reset();
  // No password and opened for writing; with the last argument false it is opened for exclusive
  // use, as in the exclusive-use cases of the table tests.
  ZKO_dBaseDBF t(path, "", true, false);
  using Morvane6Tools::PADL;
  using Morvane6Tools::PADR;
  // Each image is the 36 data bytes that follow the flag. PADR pads text on the right and PADL
  // right-justifies numbers in their width. Bob's eight spaces leave his date blank, which dbfread
  // gives as None and XBase as undef. The \xc9 byte is one Latin-1 character: dbfread decodes it
  // and prints it as UTF-8 (\xc3\x89), while Perl prints the raw byte.
  const std::string rows[] = {
      PADR("Ann Smith", 12) + PADL("3", 6) + PADL("12.50", 9) + "19900517" + "T",
      PADR("Bob", 12) + PADL("-7", 6) + PADL("-3.25", 9) + "        " + "F",
      PADR("\xc9lise", 12) + PADL("1234", 6) + PADL("123456.78", 9) + "20241231" + "T",
  };
  for (const std::string& r : rows) {
    // Byte 0 of the buffer is the deletion flag, so the data starts at byte 1. ZKAPPEND writes the
    // buffer as the next record.
    std::memcpy(t.CURRECORD + 1, r.data(), r.size());
    t.ZKAPPEND();
  }
  // Record numbers start at 1. Record 2 (Bob) is read, flagged '*' and written back in place.
  // dbfread then lists it among its deleted records, and XBase gives 1 as its first value.
  t.ZKGETREC(2);
  t.CURRECORD[0] = '*';  // deleted
  t.ZKPUTREC(2);
  // Closing writes the header count before the other programs read the file.
  t.CLOSETABLE();
  return path;
}

TEST(DbfInterop, ReadByDbfread) {
  // A reader that is not installed makes the test skip rather than fail.
  if (!have("/usr/bin/python3 -c 'import dbfread'")) GTEST_SKIP() << "python3-dbfread missing";
  ScratchDir dir;
  // Type '3' makes the header's version byte 3, the first number dbfread prints.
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
  // status receives the program's exit status and out its output, so a failing script shows its
  // message in the assertion below.
  std::string out = run("/usr/bin/python3 " + dir.file("read.py") + " " + path, &status);
  EXPECT_EQ(status, 0) << out;
  // The first line gives version, live records, deleted records, header length and record length:
  // 3 2 1 193 37. The deleted record comes last because dbfread keeps deleted records in a
  // separate list, which the script prints after the live ones.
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
  // Type '4' here, yet XBase reports the same fields and values as dbfread does for the type '3'
  // table.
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
  // last_record + 1 counts the deleted record too, hence 3. Each record starts with its deletion
  // flag (0 live, 1 deleted). Dates come back as their eight digits, the blank date as undef, and
  // logicals as 1 and 0.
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
  // The script writes three rows, adding a memo column for every kind but db3. It then reopens the
  // table and prints the count, one structure line per field, and each record image in hex.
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
  // Each python-dbf kind comes with the version byte it must leave in the header and its field
  // count; the memo field makes six for fp and vfp.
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
    // The output is split into lines; the newline after the last line ends the loop without adding
    // an empty entry.
    size_t k = 0;
    while (k < out.size()) {
      size_t e = out.find('\n', k);
      lines.push_back(out.substr(k, e - k));
      k = e + 1;
    }
    // There is one count line, one structure line per field and three record lines: for db3 that
    // is 1 + 5 + 3 = 9.
    ASSERT_EQ(lines.size(), static_cast<size_t>(1 + c.fields + 3));
    EXPECT_EQ(lines[0], "3");
    // Opened read-only and shared, with no password.
    ZKO_dBaseDBF t(path, "", false, true);
    EXPECT_EQ(t.FILEVERS, c.version);
    EXPECT_EQ(t.NUMRECS, 3);
    ASSERT_EQ(t.NUMFIELDS, c.fields);
    auto bytes = tabletest::read_all(path);
    // Header and record lengths must equal the little-endian words at offsets 8 and 10 of the raw
    // file.
    EXPECT_EQ(t.HEADLEN, ByteCodec::get_le16(bytes.data() + 8));
    EXPECT_EQ(t.RECLEN, ByteCodec::get_le16(bytes.data() + 10));
    const char* want_fields[] = {"NAME C 10 0", "AGE N 3 0",   "BORN D 8 0",
                                 "OK L 1 0",    "PRICE N 8 2", "NOTES M 4 0"};
    for (int f = 0; f < c.fields; ++f) {
      const ZKR_DBFField& d = t.FIELDS[static_cast<size_t>(f)];
      // The field is rebuilt in the same "name type width decimals" form as want_fields.
      std::string mine = d.name() + " " + d.DBFIELDTYPE + " " + std::to_string(d.width()) + " " +
                         std::to_string(d.DBFIELDDEC);
      std::string want = want_fields[f];
      // The fp table's memo field is 10 wide and the vfp table's is 4.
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
      // The hex is lower-cased before comparing, so its case cannot decide the result.
      EXPECT_EQ(Text::LowerCase(hex), lines[static_cast<size_t>(c.fields + r)]) << r;
    }
  }
}

// ------------------------------------------------------------ field values across programs

// Every field of every record through the field layer, one line per record, in the
// form the dbfread script below prints: a blank value is "-", texts and memos in hex.
std::string field_values_here(const std::string& path) {
  // The field layer opened read-only and shared; records and fields are numbered from 1.
  ZKO_dBaseFld t(path, "", false, true);
  std::string out;
  for (int32_t r = 1; r <= t.NUMRECS; ++r) {
    t.ZKGETREC(r);
    std::string line;
    for (int32_t n = 1; n <= t.NUMFIELDS; ++n) {
      const ZKR_DBFField& f = t.FIELDS[static_cast<size_t>(n - 1)];
      // The untrimmed field text. A field holding only spaces counts as blank.
      const std::string raw = t.ZKFIELDGETN(n);
      const bool blank = Text::Trim(raw).empty();
      std::string v;
      switch (f.DBFIELDTYPE) {
        case 'C':
          v = hex_of(t.ZKSTRINGGETN(n));
          break;
        case 'N':
        case 'F':
          // A blank number prints "-", as the script prints None. Otherwise it takes the field's
          // own decimals: PRICE N(8,2) holding 12.5 prints 12.50, as the script's '%.*f' does.
          v = blank || t.ZKSTRINGGETN(n).empty()
                  ? "-"
                  : Format("%.*f", static_cast<int32_t>(f.DBFIELDDEC),
                           static_cast<double>(t.ZKNUMBERGETN(n)));
          break;
        case 'D':
          // A date value of 0 is an empty date. DTOS gives the same eight digits as the script's
          // strftime('%Y%m%d').
          v = t.ZKDATEGETN(n) == 0 ? "-" : Morvane6Dates::DBFDATE->DTOS(t.ZKDATEGETN(n));
          break;
        case 'L':
          // True prints T. A false value whose first byte is F, f, N or n prints F. Any other
          // byte, as in an unset logical, prints "-", matching the None the script turns into "-".
          v = t.ZKLOGICGETN(n) ? "T" : std::strchr("FfNn", raw[0]) ? "F" : "-";
          break;
        case 'M':
          v = hex_of(t.ZKSTRINGGETN(n));
          break;
        case 'I':
          // Integer fields print without decimals, as Python's str of an int does.
          v = std::to_string(static_cast<int64_t>(t.ZKNUMBERGETN(n)));
          break;
        case 'Y':
          // Currency is printed with four decimals, as the script's '%.4f' does.
          v = Format("%.4f", static_cast<double>(t.ZKNUMBERGETN(n)));
          break;
        case 'T':
          // A zero date-time prints "-". Any other prints as a whole number, which must equal the
          // script's ordinal day times 86400000 plus the milliseconds of the day.
          v = t.ZKNUMBERGETN(n) == 0 ? "-"
                                     : std::to_string(static_cast<int64_t>(t.ZKNUMBERGETN(n)));
          break;
        case 'B':
          // Doubles are printed with six decimals, as in the script.
          v = Format("%.6f", static_cast<double>(t.ZKNUMBERGETN(n)));
          break;
        default:
          // Other types print "?", matching the script's last return.
          v = "?";
      }
      // Fields are joined with "|" and no separator before the first, the same form as the
      // script's join.
      line += (n > 1 ? "|" : "") + v;
    }
    out += line + "\n";
  }
  return out;
}

// The script prints "== name" and then one line per live record. Texts and memos go out as hex of
// their Latin-1 bytes, so every byte is compared.
constexpr char kDbfreadValues[] = R"(import sys, dbfread, datetime
def norm(t, f, v):
    if f.type == 'C':
        return v.encode('latin-1').hex()
    if f.type == 'M':
        b = (v or '').encode('latin-1')
        if t.header.dbversion in (0x84, 0x8b):
            b = b.rstrip(b'\0')  # this reader counts the block header into the length
        return b.hex()
    if v is None:
        return '-'
    if f.type in 'NF':
        return '%.*f' % (f.decimal_count, v)
    if f.type == 'D':
        return v.strftime('%Y%m%d')
    if f.type == 'L':
        return 'T' if v else 'F'
    if f.type == 'I':
        return str(v)
    if f.type == 'Y':
        return '%.4f' % v
    if f.type == 'T':
        return str(v.toordinal() * 86400000 + ((v.hour * 60 + v.minute) * 60 + v.second) * 1000 + v.microsecond // 1000)
    if f.type == 'B':
        return '%.6f' % v
    return '?'
for name in sys.argv[1:]:
    t = dbfread.DBF(name, encoding='latin-1', load=True)
    print('==', name)
    for r in t.records:
        print('|'.join(norm(t, f, r[f.name]) for f in t.fields))
)";

// Tables that python3-dbf and Perl's XBase write (dBASE III with currency, date-time
// and integer fields, dBASE IV with memos marked $84, Visual FoxPro without the
// 263-byte area) open here and read the values python3-dbfread reads in them.
TEST(DbfInterop, TablesOtherProgramsWriteReadAsDbfreadReadsThem) {
  // Both Python modules and the Perl module are needed: the tables come from two writers and the
  // values to match from dbfread.
  if (!have("/usr/bin/python3 -c 'import dbfread, dbf'") || !have("perl -MXBase -e 1"))
    GTEST_SKIP() << "python3-dbfread, python3-dbf or libdbd-xbase-perl missing";
  ScratchDir dir;
  write_text(dir.file("values.py"), kDbfreadValues);
  // Arguments come in kind/name pairs. Each kind picks a version, field names, types, lengths and
  // decimals, and set_record fills records from index 0, with undef leaving a field empty.
  write_text(dir.file("write.pl"), R"(use XBase;
my %layout = (
  types => [3, ["NAME","AMT","CASH","WHEN","CNT","BORN","OK"], ["C","N","Y","T","I","D","L"],
            [10,8,8,8,4,8,1], [0,2,4,0,0,0,0]],
  memo4 => [4, ["NAME","NOTES","AMT"], ["C","M","N"], [10,10,8], [0,0,2]],
  vfp   => [0x30, ["NAME","NOTES","CNT","CASH","WHEN"], ["C","M","I","Y","T"], [10,10,4,8,8], [0,0,0,4,0]],
);
while (my ($kind, $name) = splice(@ARGV, 0, 2)) {
my ($v, $n, $ty, $l, $d) = @{$layout{$kind}};
my $t = XBase->create(name => $name, version => $v, field_names => $n, field_types => $ty,
                      field_lengths => $l, field_decimals => $d) or die XBase->errstr;
if ($kind eq 'types') {
  $t->set_record(0, "Ann", 12.5, 1234.5678, 1700000000, 42, "19900517", 1);
  $t->set_record(1, "Bob", -3.25, -0.5, undef, -7, undef, 0);
} elsif ($kind eq 'memo4') {
  $t->set_record(0, "Ann", "a dBASE IV memo", 1.5);
  $t->set_record(1, "Bob", "x" x 1500, -2);
  $t->set_record(2, "Cy", undef, 0);
} else {
  $t->set_record(0, "Ann", "a FoxPro memo", 7, 2.5, 1000000000);
  $t->set_record(1, "Bob", "y" x 700, -1, -0.125, undef);
}
$t->close;
}
)");
  // Arguments come in kind/name pairs, as for the Perl writer. vfp adds integer, currency,
  // date-time and double fields, and its second row leaves the date-time empty.
  write_text(dir.file("write.py"), R"(import sys, datetime, dbf
for kind, name in zip(sys.argv[1::2], sys.argv[2::2]):
  fields = 'NAME C(10); AGE N(3,0); PRICE N(8,2); BORN D; OK L'
  if kind != 'db3':
      fields += '; NOTES M'
  if kind == 'vfp':
      fields += '; CNT I; CASH Y; WHEN T; RATE B'
  t = dbf.Table(name, fields, dbf_type=kind, codepage='cp1252')
  t.open(dbf.READ_WRITE)
  rows = [('Ann', 31, 12.5, datetime.date(1990, 5, 17), True), ('Bob', 7, -3.25, None, False)]
  for i, r in enumerate(rows):
      if kind != 'db3':
          r += ('memo %d' % i,)
      if kind == 'vfp':
          r += (7 - i, 12.5 * i, datetime.datetime(2024, 5, 6, 7, 8, 9) if i == 0 else None, 6.0 * i)
      t.append(r)
  t.close()
)");
  struct Case {
    const char* writer;
    const char* kind;
    uint8_t version;
  };
  // The version byte each writer must leave: XBase version 4 with a memo gives $84, and
  // python-dbf's fp gives $F5.
  const Case cases[] = {{"perl", "types", 0x03}, {"perl", "memo4", 0x84}, {"perl", "vfp", 0x30},
                        {"python", "db3", 0x03}, {"python", "fp", 0xF5},  {"python", "vfp", 0x30}};
  // One run of each program for all its tables.
  std::string perl_args, python_args, paths;
  // Collects each writer's kind/path pairs so that each program runs once for all its tables, and
  // collects every path for the single dbfread run.
  for (const auto& c : cases) {
    std::string path = dir.file(std::string(c.writer) + "_" + c.kind + ".dbf");
    (std::string(c.writer) == "perl" ? perl_args : python_args) +=
        std::string(" ") + c.kind + " " + path;
    paths += " " + path;
  }
  int status = 0;
  std::string out = run("perl " + dir.file("write.pl") + perl_args, &status);
  ASSERT_EQ(status, 0) << out;
  out = run("/usr/bin/python3 " + dir.file("write.py") + python_args, &status);
  ASSERT_EQ(status, 0) << out;
  // The raw bytes are kept before anything is read here, so the loop at the end can show that
  // reading changed no file.
  std::vector<std::vector<uint8_t>> before;
  std::string here;
  for (const auto& c : cases) {
    std::string path = dir.file(std::string(c.writer) + "_" + c.kind + ".dbf");
    before.push_back(tabletest::read_all(path));
    ASSERT_FALSE(before.back().empty()) << path;
    EXPECT_EQ(before.back()[0], c.version) << path;
    // This is the same "== path" heading as the script's print('==', name), whose two arguments
    // Python separates with one space.
    here += "== " + path + "\n" + field_values_here(path);
  }
  std::string peer = run("/usr/bin/python3 " + dir.file("values.py") + paths, &status);
  ASSERT_EQ(status, 0) << peer;
  // One comparison of the whole text, so a differing field of any table shows up in the diff.
  EXPECT_EQ(here, peer);
  // Reading wrote nothing.
  for (size_t k = 0; k < std::size(cases); ++k) {
    std::string path = dir.file(std::string(cases[k].writer) + "_" + cases[k].kind + ".dbf");
    // Compared byte for byte against the copy taken before this engine opened the file.
    EXPECT_EQ(tabletest::read_all(path), before[k]) << path;
  }
}

// Tables written here with halfway numbers and memos, under lower-case names, read in
// python3-dbfread, python3-dbf and Perl's XBase with the values STR prints.
TEST(DbfInterop, HalfwayValuesAndMemosWrittenHereReadByEveryPeer) {
  if (!have("/usr/bin/python3 -c 'import dbfread, dbf'") || !have("perl -MXBase -e 1"))
    GTEST_SKIP() << "python3-dbfread, python3-dbf or libdbd-xbase-perl missing";
  struct Row {
    const char* name;
    long double a;  // N(10,2)
    long double b;  // N(6,0)
    std::string notes;
  };
  // These values lie on or near a rounding halfway point. For a, an N(10,2) field, every reader
  // must print 0.13, 1.00, 0.00 and 2.67. For b, an N(6,0) field, they must print 3, -1, 4 and 0,
  // so halves of b go away from zero and -0.001 is stored with no minus sign.
  const std::vector<Row> rows = {{"R0", 0.125L, 2.5L, "first memo"},
                                 {"R1", 1.005L, -0.5L, ""},
                                 {"R2", -0.001L, 3.5L, std::string(1300, 'z')},
                                 {"R3", 2.675L, -0.4L, "line one\r\nline two"}};
  // R1's empty memo prints as empty hex, so its line ends in a space.
  const std::string want = "R0 0.13 3 " + hex_of("first memo") + "\n" + "R1 1.00 -1 \n" +
                           "R2 0.00 4 " + hex_of(std::string(1300, 'z')) + "\n" + "R3 2.67 0 " +
                           hex_of("line one\r\nline two") + "\n";
  // Each reader runs once over all the tables, printing "== name" before each.
  const std::string dbfread_script = R"(import sys, dbfread
for name in sys.argv[1:]:
    print('==', name)
    t = dbfread.DBF(name, encoding='latin-1')
    for r in t:
        notes = (r['NOTES'] or '').encode('latin-1')
        if t.header.dbversion == 0x8b:
            notes = notes.rstrip(b'\0')  # this reader counts the block header into the length
        print(r['NAME'], '%.2f' % r['A'], '%d' % r['B'], notes.hex())
)";
  // The name is stripped of its padding before printing, as the Perl script does with its regex.
  const std::string dbf_script = R"(import sys, dbf
for name in sys.argv[1:]:
    print('==', name)
    t = dbf.Table(name)
    t.open()
    for r in t:
        print(r['name'].strip(), '%.2f' % r['a'], '%d' % r['b'], (r['notes'] or '').encode('latin-1').hex())
    t.close()
)";
  // get_record gives the deletion flag first, which the script drops; a missing memo prints as
  // empty hex.
  const std::string perl_script = R"(use XBase;
for my $name (@ARGV) {
  print "== $name\n";
  my $t = XBase->new($name) or die XBase->errstr;
  for my $i (0..$t->last_record) {
    my ($del, $name, $a, $b, $notes) = $t->get_record($i);
    $name =~ s/\s+$//;
    printf "%s %.2f %d %s\n", $name, $a, $b, unpack('H*', defined $notes ? $notes : '');
  }
}
)";
  struct Case {
    char type;
    const char* memo;
    bool python_dbf;  // python3-dbf reads no dBASE IV tables
  };
  // Each builder type comes with the memo file it must create: '3' and '4' make a .dbt and 'F'
  // makes a .fpt, named after the table.
  const Case cases[] = {
      {'3', "lower.dbt", true}, {'4', "lower.dbt", false}, {'F', "lower.fpt", true}};
  ScratchDir dir;
  std::string all, all_python_dbf, want_all, want_python_dbf;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Each table gets its own subdirectory because all three share the names lower.dbf and
    // lower.dbt.
    const std::string sub = dir.file(std::string("kind") + c.type);
    std::filesystem::create_directory(sub);
    std::string path = sub + "/lower.dbf";
    // The schema uses lower-case names, while the puts below name the same fields in upper case.
    std::vector<std::string> schema = {"name,C,10,0", "a,N,10,2", "b,N,6,0", "notes,M,10,0"};
    Morvane6DBF::ZKCREATEDBF2(path, c.type, &schema).reset();
    EXPECT_TRUE(std::filesystem::exists(sub + "/" + c.memo));
    ZKO_dBaseFld t(path, "", true, false);
    for (const Row& r : rows) {
      // The buffer is cleared before each row, so no value of the previous row remains.
      t.ZKBLANK();
      t.ZKSTRINGPUT("NAME", r.name);
      t.ZKNUMBERPUT("A", r.a);
      t.ZKNUMBERPUT("B", r.b);
      // R1's empty string leaves its memo empty, which every reader prints as empty hex.
      t.ZKSTRINGPUT("NOTES", r.notes);
      t.ZKAPPEND();
    }
    t.CLOSETABLE();
    all += " " + path;
    want_all += "== " + path + "\n" + want;
    // Tables python-dbf cannot read are left out of both its argument list and its expected text.
    if (c.python_dbf) {
      all_python_dbf += " " + path;
      want_python_dbf += "== " + path + "\n" + want;
    }
  }
  write_text(dir.file("read_dbfread.py"), dbfread_script);
  write_text(dir.file("read_pydbf.py"), dbf_script);
  write_text(dir.file("read.pl"), perl_script);
  int status = 0;
  // Each reader gets every table on one command line and prints "== path" before each table's
  // rows.
  std::string out = run("/usr/bin/python3 " + dir.file("read_dbfread.py") + all, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, want_all) << "dbfread";
  out = run("/usr/bin/python3 " + dir.file("read_pydbf.py") + all_python_dbf, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, want_python_dbf) << "python3-dbf";
  out = run("perl " + dir.file("read.pl") + all, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, want_all) << "XBase";
}

}  // namespace
