// Memo texts across programs: tables with memo fields made and filled here are read
// by python3-dbfread and Perl's XBase module with the same texts, and memo tables
// written by python3-dbf are read here with the same texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TableEngineTestSupport.h"
#include "classlib/ByteCodec.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6Memos.h"
#include "tableengine/Morvane6Tools.h"

namespace {

using tabletest::ScratchDir;
using tabletest::have;
using tabletest::hex_of;
using tabletest::run;
using tabletest::write_text;

// The memo texts both sides agree on: empty, short, with CR LF, several blocks, and
// one far over 64 KiB. The scripts below build the same list.
std::vector<std::string> memo_texts() {
  std::string large;
  for (int i = 0; i < 7000; ++i) large += "line " + std::to_string(i) + "\r\n";
  std::string blocks;
  for (int i = 0; i < 150; ++i) blocks += "0123456789";
  return {"", "short", "first line\r\nsecond line\r\n", blocks, large};
}

constexpr char kPythonTexts[] = R"(
large = ''.join('line %d\r\n' % i for i in range(7000))
texts = ['', 'short', 'first line\r\nsecond line\r\n', '0123456789' * 150, large]
)";

// Writes a table NAME C 10, NOTES M with one record per memo text, through the table
// builder, the table's own memo object and appends. Memos are written, then some are
// rewritten, so that reused and moved blocks are what the readers see.
std::string make_memo_table(const ScratchDir& dir, char type) {
  std::string path = dir.file("memos.dbf");
  std::vector<std::string> schema = {"NAME,C,10,0", "NOTES,M,10,0"};
  Morvane6DBF::ZKCREATEDBF2(path, type, &schema).reset();
  ZKO_dBaseDBF t(path, "", true, false);
  t.MEMOOBJECT.reset(t.ZKMEMOOBJECT());
  EXPECT_NE(t.MEMOOBJECT, nullptr);
  if (!t.MEMOOBJECT) return path;
  auto texts = memo_texts();
  for (size_t i = 0; i < texts.size(); ++i) {
    // A first, different text, then the real one over it.
    int32_t blk = t.MEMOOBJECT->write_memo(std::string(700, 'q'), 0);
    if (texts[i].empty()) {
      blk = 0;
    } else {
      blk = t.MEMOOBJECT->write_memo(texts[i], blk);
    }
    std::string row = Morvane6Tools::PADR("R" + std::to_string(i), 10) +
                      (blk ? Morvane6Tools::PADL(std::to_string(blk), 10) : std::string(10, ' '));
    std::memcpy(t.CURRECORD + 1, row.data(), row.size());
    t.ZKAPPEND();
  }
  t.CLOSETABLE();
  return path;
}

std::string expected_listing() {
  std::string want;
  auto texts = memo_texts();
  for (size_t i = 0; i < texts.size(); ++i)
    want += "R" + std::to_string(i) + " " + hex_of(texts[i]) + "\n";
  return want;
}

TEST(MemoInterop, MemosWrittenHereReadByDbfread) {
  if (!have("/usr/bin/python3 -c 'import dbfread'")) GTEST_SKIP() << "python3-dbfread missing";
  struct Case {
    char type;
    uint8_t version;
  };
  const Case cases[] = {{'3', 0x83}, {'4', 0x8B}, {'F', 0xF5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ScratchDir dir;
    std::string path = make_memo_table(dir, c.type);
    EXPECT_EQ(tabletest::read_all(path)[0], c.version);
    write_text(dir.file("read.py"), R"(import sys, dbfread
t = dbfread.DBF(sys.argv[1], encoding='latin-1')
for r in t:
    notes = (r['NOTES'] or '').encode('latin-1')
    if t.header.dbversion == 0x8b:
        # This reader takes a dBASE IV memo's stored length, which counts the 8-byte
        # block header, as the data length: it returns the 8 bytes after the data too,
        # which are block padding here.
        notes = notes.rstrip(b'\0')
    print(r['NAME'].strip(), notes.hex())
)");
    int status = 0;
    std::string out = run("/usr/bin/python3 " + dir.file("read.py") + " " + path, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, expected_listing());
  }
}

TEST(MemoInterop, MemosWrittenHereReadByPerlXBase) {
  if (!have("perl -MXBase -e 1")) GTEST_SKIP() << "libdbd-xbase-perl missing";
  struct Case {
    char type;
  };
  const Case cases[] = {{'3'}, {'4'}, {'F'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ScratchDir dir;
    std::string path = make_memo_table(dir, c.type);
    write_text(dir.file("read.pl"), R"(use XBase;
my $t = XBase->new($ARGV[0]) or die XBase->errstr;
for my $i (0..$t->last_record) {
  my ($del, $name, $notes) = $t->get_record($i);
  $notes = '' unless defined $notes;
  $name =~ s/\s+$//;
  print $name, ' ', unpack('H*', $notes), "\n";
}
)");
    int status = 0;
    std::string out = run("perl " + dir.file("read.pl") + " " + path, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, expected_listing());
  }
}

TEST(MemoInterop, MemosWrittenByPythonDbfReadHere) {
  if (!have("/usr/bin/python3 -c 'import dbf'")) GTEST_SKIP() << "python3-dbf missing";
  struct Case {
    const char* kind;
    uint8_t version;
    const char* memo_file;  // python-dbf writes lower-case extensions
  };
  const Case cases[] = {{"db3", 0x83, "py.dbt"}, {"fp", 0xF5, "py.fpt"}, {"vfp", 0x30, "py.fpt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ScratchDir dir;
    std::string path = dir.file("py.dbf");
    write_text(dir.file("write.py"), std::string("import sys, dbf\n") + kPythonTexts + R"(
t = dbf.Table(sys.argv[2], 'NAME C(10); NOTES M', dbf_type=sys.argv[1], codepage='cp1252')
t.open(dbf.READ_WRITE)
for i, s in enumerate(texts):
    t.append(('R%d' % i, s))
t.close()
)");
    int status = 0;
    std::string out =
        run("/usr/bin/python3 " + dir.file("write.py") + " " + c.kind + " " + path, &status);
    ASSERT_EQ(status, 0) << out;
    ZKO_dBaseDBF t(path, "", false, true);
    ASSERT_EQ(t.FILEVERS, c.version);
    t.MEMOOBJECT.reset(t.ZKMEMOOBJECT());
    ASSERT_NE(t.MEMOOBJECT, nullptr);
    EXPECT_EQ(t.MEMOOBJECT->FILENAME(), dir.file(c.memo_file));
    ASSERT_GE(t.NUMFIELDS, 2);
    const int32_t at = 1 + t.FIELDS[0].width();
    const int32_t width = t.FIELDS[1].width();
    auto texts = memo_texts();
    ASSERT_EQ(t.NUMRECS, static_cast<int32_t>(texts.size()));
    for (int32_t r = 1; r <= t.NUMRECS; ++r) {
      t.ZKGETREC(r);
      int32_t blk = 0;
      if (width == 4) {
        blk = static_cast<int32_t>(ByteCodec::get_le32(t.CURRECORD + at));
      } else {
        std::string field(t.CURRECORD + at, static_cast<size_t>(width));
        std::istringstream(field) >> blk;
      }
      const std::string& want = texts[static_cast<size_t>(r - 1)];
      EXPECT_EQ(t.MEMOOBJECT->MOMEMOSIZE(blk), static_cast<int32_t>(want.size())) << r;
      EXPECT_EQ(t.MEMOOBJECT->read_memo(blk), want) << r;
    }
  }
}

}  // namespace
