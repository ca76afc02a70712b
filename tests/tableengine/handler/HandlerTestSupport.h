// Fixtures of the table-handler tests: tables of NAME C(10) and AGE N(3,0) made from
// rows in the test (the six-record table has records 2 and 5 deleted), walks in both
// directions, and a count of the record reads that reach the disk seam.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../TableEngineTestSupport.h"
#include "tableengine/Morvane6System.h"
#include "tableengine/handler/Morvane6DBHandler.h"
#include "tableengine/index/Morvane6Index.h"
#include "tableengine/index/Morvane6NDX.h"

namespace handlertest {

// The lock protocols in the order the shared-table tests index them by.
struct Protocol {
  const char* name;
  ZKsetLokProtocol protocol;
};
inline const Protocol kProtocols[] = {{"Default", ZKsetLokProtocol::Default},
                                      {"DB4Lock", ZKsetLokProtocol::DB4Lock},
                                      {"FoxLock", ZKsetLokProtocol::FoxLock},
                                      {"ClipLock", ZKsetLokProtocol::ClipLock}};

// The name of record R in the shared-table tests: K and twice R in two digits (K02, K04,
// ...), so that keys between and before those of the records can be appended.
inline std::string even_key_name(int32_t R) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "K%02d", 2 * R);
  return buf;
}

// Builds index file FILE (TAG for a multi-tag file, "" otherwise) over NAME of the table
// at PATH, opened for exclusive use and closed again.
inline void build_name_index(const std::string& path, const char* file, const char* tag) {
  ZKO_dBHandler build(path, "", true, false);
  EXPECT_EQ(build.ZKINDEXTO(file, tag, "NAME", "", ZKsetIndexUnique::Duplicates,
                            ZKsetSortStatus::Ascending),
            0);
  build.ZKINDEXCLEAR();
}

struct Row {
  std::string name;
  int age;
  bool deleted;
};

// Physical order MILLER ADAMS TAYLOR BROWN SMITH JONES; ADAMS and SMITH are deleted.
// By NAME: ADAMS(2) BROWN(4) JONES(6) MILLER(1) SMITH(5) TAYLOR(3).
// AGE > 40: 2, 3, 5, 6.
inline const std::vector<Row> kSix = {{"MILLER", 30, false}, {"ADAMS", 45, true},
                                      {"TAYLOR", 60, false}, {"BROWN", 25, false},
                                      {"SMITH", 70, true},   {"JONES", 55, false}};

inline std::vector<uint8_t> rows_image(const std::vector<Row>& rows) {
  std::vector<std::string> records;
  for (const Row& r : rows) {
    std::string name = r.name;
    name.resize(10, ' ');
    char age[8];
    std::snprintf(age, sizeof age, "%3d", r.age);
    records.push_back(name + age);
  }
  std::vector<uint8_t> image =
      tabletest::table_image(0x03, {{"NAME", 'C', 10, 0}, {"AGE", 'N', 3, 0}}, records);
  const size_t headlen = image[8] | (image[9] << 8);
  for (size_t k = 0; k < rows.size(); ++k)
    if (rows[k].deleted) image[headlen + k * 14] = '*';
  return image;
}

// The folder of the other programs' files: QM_PEER_FIXTURES when set, else the one
// beside the source tree that the build names.
inline std::string peer_fixtures_dir() {
  const char* env = std::getenv("QM_PEER_FIXTURES");
  return env && *env ? env : QM_PEER_FIXTURES_DIR;
}

// Replaces the one occurrence of FROM in file PATH by TO (of the same length).
inline void patch_file(const std::string& path, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  std::vector<uint8_t> bytes = tabletest::read_all(path);
  const std::string text(bytes.begin(), bytes.end());
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  ASSERT_EQ(text.find(from, at + 1), std::string::npos) << from;
  std::copy(to.begin(), to.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  tabletest::write_all(path, bytes);
}

// The message of what F raises, "(no error)" when it raises nothing.
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// The records visible from FIRST on, moving by STEP until an end flag is set.
inline std::vector<int32_t> walk(ZKO_dBHandler& t, int32_t first, int32_t step) {
  std::vector<int32_t> seen;
  for (t.ZKGETREC(first); !t.FILE_EOF && !t.FILE_TOF; t.ZKGETREC(step)) seen.push_back(t.RECNUMBER);
  return seen;
}
inline std::vector<int32_t> walk_forward(ZKO_dBHandler& t) {
  return walk(t, Morvane6Globals::TOP_RECORD, Morvane6Globals::NEXT_RECORD);
}
inline std::vector<int32_t> walk_back(ZKO_dBHandler& t) {
  return walk(t, Morvane6Globals::BTTM_RECORD, Morvane6Globals::PREV_RECORD);
}

// The first FIELDS fields of each record of table PATH that is not deleted, joined by
// "|" and blanks trimmed, one line per record, as python3-dbfread reads them (a memo
// left empty is empty) or as Perl's XBase does; "(no reader)" where one is not
// installed. The script goes into DIR.
// Runs reader script TEXT, written to DIR/NAME, with INTERPRETER on table PATH and
// FIELDS; "(no reader)" where PROBE shows the reader is not installed.
inline std::string first_fields_by(const std::string& probe, const std::string& interpreter,
                                   const std::string& dir, const std::string& name,
                                   const char* text, const std::string& path, int fields) {
  if (!tabletest::have(probe)) return "(no reader)";
  const std::string script = dir + "/" + name;
  tabletest::write_text(script, text);
  int status = 0;
  std::string out = tabletest::run(
      interpreter + " " + script + " " + path + " " + std::to_string(fields), &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}
inline std::string dbfread_first_fields(const std::string& dir, const std::string& path,
                                        int fields) {
  return first_fields_by("/usr/bin/python3 -c 'import dbfread'", "/usr/bin/python3", dir,
                         "first_fields.py",
                         "import sys, dbfread\n"
                         "for r in dbfread.DBF(sys.argv[1]):\n"
                         "    v = list(r.values())[:int(sys.argv[2])]\n"
                         "    print('|'.join('' if x is None else str(x).strip() for x in v))\n",
                         path, fields);
}
inline std::string xbase_first_fields(const std::string& dir, const std::string& path, int fields) {
  return first_fields_by("perl -MXBase -e 1", "perl", dir, "first_fields.pl",
                         "use XBase; my ($f, $n) = @ARGV;\n"
                         "my $t = XBase->new($f) or die XBase->errstr;\n"
                         "for my $i (0 .. $t->last_record) {\n"
                         "  my ($del, @v) = $t->get_record($i); next if $del;\n"
                         "  s/\\s+$// for @v; print join('|', @v[0 .. $n - 1]), \"\\n\"; }\n",
                         path, fields);
}

// The records of a tag file (of its tag TAG when given) as Perl's XBase::Index walks
// it, "key:record" apart by blanks; "(no reader)" where the module is not installed.
// TYPE ("C", "N") is the key type for files whose header does not give it (NTX).
inline std::string xbase_index_walk(const std::string& file, const std::string& tag = "",
                                    const std::string& type = "") {
  if (!tabletest::have("perl -MXBase::Index -e 1")) return "(no reader)";
  int status = 0;
  std::string out = tabletest::run(
      "perl -MXBase::Index -e '($f, $t, $y) = @ARGV; $i = XBase::Index->new($f, ($t ne \"\" ? "
      "(tag => $t) : ()), ($y ne \"\" ? (type => $y) : ())) or die XBase::Index->errstr; "
      "$i->prepare_select; while (($k, $r) = $i->fetch) { $k =~ s/\\s+$//; print \"$k:$r \" "
      "}' " +
          file + " '" + tag + "' '" + type + "'",
      &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

class HandlerTest : public ::testing::Test {
 protected:
  void TearDown() override { Morvane6System::reset_sys_calls(); }

  std::string write_table(const std::string& name, const std::vector<Row>& rows) {
    std::string path = dir_.file(name);
    tabletest::write_all(path, rows_image(rows));
    return path;
  }
  std::unique_ptr<ZKO_dBHandler> open_table(const std::vector<Row>& rows,
                                            const std::string& name = "t.dbf") {
    return std::make_unique<ZKO_dBHandler>(write_table(name, rows), "", true, true);
  }
  std::unique_ptr<ZKO_dBHandler> open_six() { return open_table(kSix); }

  // An index file of the table without tags, open shared in the lowest free slot: what
  // the tests of locks and renames need of an index file.
  ZKobjIndexFile* add_bare_index(ZKO_dBHandler& t, const std::string& name) {
    std::string path = dir_.file(name);
    tabletest::write_all(path, std::vector<uint8_t>(512, 0));
    auto ix = std::make_unique<ZKobjIndexFile>(&t);
    ix->DISKFILE = ix->INDEXFILEOPEN(&t, path, ".ndx", true, true, false, false);
    ix->IXSETLOCKPROTOCOL(t.DFLOCKSTYLE);
    ZKobjIndexFile* raw = ix.get();
    EXPECT_GT(t.ZKINDEXINSERT(std::move(ix)), 0);
    return raw;
  }

  // An NDX file NAME of KEY built from the table and opened again shared, as a table
  // in shared use has it, in the lowest free slot.
  ZKobjIndexTag* add_ndx(ZKO_dBHandler& t, const std::string& name, const std::string& key) {
    {
      ZKobjNDXFile built(&t, dir_.file(name), true, false, true, true);
      EXPECT_TRUE(built.CREATEOK);
      EXPECT_TRUE(built.ADDTAG(Morvane6Tools::EXTRACTFILENAMEONLY(name), key, "", true, false));
      built.close_tags();
    }
    auto file = std::make_unique<ZKobjNDXFile>(&t, dir_.file(name), true, true, false, false);
    EXPECT_TRUE(file->CREATEOK);
    file->IXSETLOCKPROTOCOL(t.DFLOCKSTYLE);
    ZKobjIndexTag* tag = file->TAGBYNUMBER(0);
    EXPECT_GT(t.ZKINDEXINSERT(std::move(file)), 0);
    return tag;
  }

  static std::string field(ZKO_dBHandler& t, int32_t n) { return t.ZKFIELDGETN(n); }

  // Record reads (at or past the header) that reach the operating system while F runs.
  static int count_table_reads(ZKO_dBHandler& t, const std::function<void()>& f) {
    int count = 0;
    auto& calls = Morvane6System::sys_calls();
    auto original = calls.pread;
    const int fd = t.FILEHANDLE();
    const int64_t headlen = t.HEADLEN;
    calls.pread = [&, original](int d, void* buf, size_t len, off_t off) {
      if (d == fd && off >= headlen) ++count;
      return original(d, buf, len, off);
    };
    f();
    calls.pread = original;
    return count;
  }

  // Every read of descriptor FD that reaches the operating system while F runs.
  static int count_reads(int fd, const std::function<void()>& f) {
    tabletest::ReadCounter reads(fd);
    f();
    return reads.count;
  }

  tabletest::ScratchDir dir_;
};

}  // namespace handlertest
