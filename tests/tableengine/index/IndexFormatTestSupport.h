// Helpers of the index format tests: a table that keeps one index file current as the
// table handler does (the file's TAGUPDATE at every record write), tables written
// from rows, walks of a tag, the interop table python3-dbf writes, the fixture table
// and build of the single-tag formats, and damaged copies of an index file that must
// be refused.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../TableEngineTestSupport.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6Globals.h"
#include "tableengine/Morvane6Tools.h"
#include "tableengine/index/Morvane6Index.h"
#include "tableengine/index/Morvane6Index_pages.h"

namespace indextest {

// A table whose record writes reach one index file, after the write and before the
// record counts as unchanged again.
class IndexedTable : public ZKO_dBaseFld {
 public:
  IndexedTable(const std::string& name, bool shared = false)
      : ZKO_dBaseFld(name, "", true, shared) {}
  bool ZKDBFEVENT(dbFileEvent EVENT, int32_t ACTION) override {
    if (EVENT == dbPostWrite) {
      std::vector<ZKobjIndexFile*> all = also;
      if (index) all.insert(all.begin(), index);
      for (ZKobjIndexFile* f : all) {
        if (!f->INDEXLOCK()) continue;
        struct Unlock {
          ZKO_DiskFile* f;
          ~Unlock() { f->ZKUNLOCK(); }
        } unlock{f->DISKFILE.get()};
        f->TAGUPDATE(ACTION == 0 ? RECNUMBER : ACTION, ACTION == 0);
      }
    }
    return ZKO_dBaseFld::ZKDBFEVENT(EVENT, ACTION);
  }
  // Appends a record of the given field texts (by field order).
  int32_t append(const std::vector<std::string>& values) {
    ZKBLANK();
    for (size_t k = 0; k < values.size(); ++k) ZKFIELDPUTN(static_cast<int32_t>(k + 1), values[k]);
    return ZKAPPEND();
  }
  // Rewrites record n with the given field texts.
  void rewrite(int32_t n, const std::vector<std::string>& values) {
    ZKGETREC(n);
    for (size_t k = 0; k < values.size(); ++k) ZKFIELDPUTN(static_cast<int32_t>(k + 1), values[k]);
    ZKPUTREC(n);
  }

  ZKobjIndexFile* index = nullptr;    // not owned
  std::vector<ZKobjIndexFile*> also;  // more files kept current; not owned
};

// Writes a dBASE III table of the fields and rows (each row the record text without its
// deletion byte) at PATH.
inline void write_table(const std::string& path, const std::vector<tabletest::FieldDef>& fields,
                        const std::vector<std::string>& rows) {
  tabletest::write_all(path, tabletest::table_image(3, fields, rows));
}

// Every (key text, record) of a tag from the top.
inline std::vector<std::pair<std::string, int32_t>> walk(ZKobjIndexTag& tag) {
  std::vector<std::pair<std::string, int32_t>> out;
  tag.TAGOPEN(0);
  for (int32_t r = tag.CURKEYINFO->TAG; r != 0; r = tag.KEYREAD(Morvane6Globals::NEXT_RECORD)) {
    out.emplace_back(std::string(tag.CURKEYINFO->bytes()), r);
    if (out.size() > 1000000) break;
  }
  return out;
}

// The records of a tag from the top.
inline std::vector<int32_t> records(ZKobjIndexTag& tag) {
  std::vector<int32_t> out;
  for (const auto& [key, rec] : walk(tag)) out.push_back(rec);
  return out;
}

// Runs CODE and gives the message of the EMorvaneError it raises ("" when none).
template <typename F>
std::string error_of(F&& code) {
  try {
    code();
  } catch (const EMorvaneError& e) {
    return e.what();
  }
  return "";
}

// The fixture table of the single-tag formats: NAME C(10), CODE C(CODE_WIDTH) holding
// the name again, AMT N(10,2), BORN D. ROW gives a record's text.
inline std::vector<tabletest::FieldDef> fixture_fields(uint8_t code_width) {
  return {
      {"NAME", 'C', 10, 0}, {"CODE", 'C', code_width, 0}, {"AMT", 'N', 10, 2}, {"BORN", 'D', 8, 0}};
}
inline std::string fixture_row(int code_width, const std::string& name, const std::string& amt,
                               const std::string& born) {
  return Morvane6Tools::PADR(name, 10) + Morvane6Tools::PADR(name, code_width) +
         Morvane6Tools::PADL(amt, 10) + Morvane6Tools::PADR(born, 8);
}

// A table written from rows and a single-tag index file of the format FILE created on
// it as INDEX_NAME, its one tag added (and so built) and kept current by the table.
template <typename File>
struct Built {
  std::unique_ptr<IndexedTable> table;
  std::unique_ptr<File> file;
  auto* tag() const { return file->tag(); }
};

template <typename File>
Built<File> build_single_tag(const tabletest::ScratchDir& dir, const std::string& index_name,
                             const std::vector<tabletest::FieldDef>& fields,
                             const std::vector<std::string>& rows, const std::string& key,
                             const std::string& cond, bool ascending, bool unique) {
  write_table(dir.file("t.dbf"), fields, rows);
  Built<File> b;
  b.table = std::make_unique<IndexedTable>(dir.file("t.dbf"));
  b.file = std::make_unique<File>(b.table.get(), index_name, true, false, true, true);
  b.table->index = b.file.get();
  EXPECT_TRUE(b.file->ADDTAG("t", key, cond, ascending, unique));
  return b;
}

// One damage to an index file image: SIZE 2 or 4 writes VALUE little-endian at AT, 0
// fills the test's FILL bytes from AT with VALUE, -1 truncates the image at AT.
struct Damage {
  const char* what;
  size_t at;
  int size;
  uint32_t value;
};

// Every damaged copy of GOOD, written at PATH in turn, must make opening the file of
// format FILE for TABLE, walking its tag and seeking PROBE raise "Index file
// <PATH>->TAG_NAME is corrupted". At the end the undamaged file is written back.
template <typename File>
void expect_damage_refused(IndexedTable& table, const std::string& path,
                           const std::vector<uint8_t>& good, const std::vector<Damage>& cases,
                           size_t fill, const std::string& probe, const std::string& tag_name) {
  const std::string corrupted = "Index file " + path + "->" + tag_name + " is corrupted";
  for (const Damage& c : cases) {
    std::vector<uint8_t> bad = good;
    if (c.size == 2) Morvane6Tools::put_le16(bad.data() + c.at, static_cast<uint16_t>(c.value));
    if (c.size == 4) Morvane6Tools::put_le32(bad.data() + c.at, c.value);
    if (c.size == 0)
      std::fill(bad.begin() + c.at, bad.begin() + c.at + fill, static_cast<uint8_t>(c.value));
    if (c.size == -1) bad.resize(c.at);
    tabletest::write_all(path, bad);
    EXPECT_EQ(error_of([&] {
                File f(&table, path, true, false, false, false);
                walk(*f.tag());
                ZKobjIndexKeyData k(256);
                k.PUTSTRING(probe);
                k.TAG = -1;
                f.tag()->KEYFIND(k);
              }),
              corrupted)
        << c.what;
  }
  tabletest::write_all(path, good);
}

}  // namespace indextest

namespace indextest {

// The seed of a seeded test: the environment variable VAR's number when it is set, else
// a fresh one; printed with WHAT, so that a failing run can be made again.
inline uint32_t seed_from(const char* var, const char* what) {
  const char* given = std::getenv(var);
  const uint32_t seed =
      given ? static_cast<uint32_t>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::printf("%s seed %u (%s)\n", what, seed, var);
  return seed;
}

// Random appends, key changes and entry deletions on a table of NAME C(60) whose tag
// is NAME, checked against a multiset after every reopening of the file: each (key,
// record) once, the keys in the tag's order. Then every entry goes and the tag is
// filled again. OPEN makes the file object for the table (creating it when CREATE).
template <typename File>
void random_changes_against_oracle(bool ascending, uint32_t seed) {
  using Pair = std::pair<std::string, int32_t>;
  tabletest::ScratchDir dir;
  write_table(dir.file("o.dbf"), {{"NAME", 'C', 60, 0}}, {});
  IndexedTable table(dir.file("o.dbf"));
  std::mt19937 rng(seed);
  auto name = [&] {
    static const char* const kParts[] = {"AB", "B", "CAT", "D", "EEL", "F", "G0", "H"};
    std::string n;
    for (int k = 0, parts = 1 + static_cast<int>(rng() % 3); k < parts; ++k) n += kParts[rng() % 8];
    return n;
  };
  std::multiset<Pair> oracle;
  std::vector<std::string> value(1, "");  // value[r]: the name of record r
  for (int k = 0; k < 400; ++k) {
    value.push_back(name());
    table.append({value.back()});
  }
  auto file = std::make_unique<File>(&table, "o", true, false, true, true);
  ASSERT_TRUE(file->ADDTAG("o", "NAME", "", ascending, false));
  table.index = file.get();
  for (int32_t r = 1; r < static_cast<int32_t>(value.size()); ++r) oracle.emplace(value[r], r);

  auto check = [&](const char* when, int step) {
    table.index = nullptr;
    file.reset();
    file = std::make_unique<File>(&table, dir.file("o"), true, false, false, false);
    table.index = file.get();
    std::vector<Pair> got = walk(*file->tag());
    for (size_t k = 1; k < got.size(); ++k) {
      bool in_order =
          ascending ? got[k - 1].first <= got[k].first : got[k - 1].first >= got[k].first;
      ASSERT_TRUE(in_order) << when << " " << step << " at " << k;
    }
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, std::vector<Pair>(oracle.begin(), oracle.end())) << when << " " << step;
  };
  auto remove_entry = [&](int32_t r) {
    ZKobjIndexTag& tag = *file->tag();
    ZKobjIndexKeyData k(256);
    k.PUTSTRING(value[r]);
    tag.ADJUSTVALUE(k, true);
    tag.TAGOPEN(2);
    ASSERT_EQ(tag.ROOTPAGE->SEEKKEY(r, &k, -1), 0) << value[r] << " " << r;
    tag.ROOTPAGE->RETRIEVEKEY(tag.CURKEYINFO.get());
    tag.ROOTPAGE->DELETEKEY();
    tag.TAGCLOSE();
    oracle.erase(oracle.find(Pair(value[r], r)));
  };
  auto indexed = [&]() {
    std::vector<int32_t> rs;
    for (const Pair& p : oracle) rs.push_back(p.second);
    return rs;
  };

  check("built", 0);
  {
    ZKobjIndexTag& tag = *file->tag();
    tag.TAGOPEN(0);
    int depth = 0;
    for (ZKobjIndexKey* p = tag.ROOTPAGE.get(); p; p = p->CHILD.get()) ++depth;
    EXPECT_GE(depth, 3);
    tag.TAGCLOSE();
  }
  for (int step = 1; step <= 600; ++step) {
    const uint32_t op = rng() % 10;
    std::vector<int32_t> rs = indexed();
    if (op < 4 || rs.empty()) {
      value.push_back(name());
      int32_t r = table.append({value.back()});
      oracle.emplace(value.back(), r);
    } else if (op < 7) {
      int32_t r = rs[rng() % rs.size()];
      oracle.erase(oracle.find(Pair(value[r], r)));
      value[r] = name();
      table.rewrite(r, {value[r]});
      oracle.emplace(value[r], r);
    } else {
      remove_entry(rs[rng() % rs.size()]);
    }
    if (step % 60 == 0) check("step", step);
  }
  // Down to nothing, in random order, then up again.
  std::vector<int32_t> rs = indexed();
  std::shuffle(rs.begin(), rs.end(), rng);
  for (size_t k = 0; k < rs.size(); ++k) {
    remove_entry(rs[k]);
    if (k % 97 == 0) check("emptying", static_cast<int>(k));
  }
  check("empty", 0);
  EXPECT_TRUE(oracle.empty());
  for (int k = 0; k < 300; ++k) {
    value.push_back(name());
    int32_t r = table.append({value.back()});
    oracle.emplace(value.back(), r);
  }
  check("refilled", 0);
  table.index = nullptr;
}

// The lines of a program's output, without their line ends.
inline std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// One row of the interop table as python3-dbf printed it.
struct PyRow {
  std::string name;  // without trailing blanks
  double amt;
  std::string born;  // yyyymmdd or empty
};

// Writes PATH with python3-dbf (Debian's interpreter): NAME C(10), AMT N(10,2), BORN D,
// 4500 records with duplicate and blank names, negatives, fractions and empty dates;
// gives its rows as python3-dbf printed them.
inline std::vector<PyRow> python_table(const tabletest::ScratchDir& dir, const std::string& path) {
  tabletest::write_text(dir.file("write.py"), R"(import sys, random, datetime, dbf
random.seed(28)
t = dbf.Table(sys.argv[1], 'NAME C(10); AMT N(10,2); BORN D', dbf_type='db3')
t.open(dbf.READ_WRITE)
names = ['', 'ANN', 'BOB', 'CY', 'DORA', 'EVE', 'FINN', 'GUS', 'HAL', 'IDA']
for i in range(4500):
    if i % 3 == 0:
        name = random.choice(names)
    else:
        name = random.choice('ABCDEFGHJKLMNPQRSTUVWXYZ') + str(random.randrange(400))
    amt = round(random.uniform(-5000, 5000), 2) if i % 7 else float(random.randrange(-3, 4))
    if i % 11 == 0:
        born = None
    else:
        born = datetime.date(1940, 1, 1) + datetime.timedelta(days=random.randrange(30000))
    t.append((name, amt, born))
t.close()
t.open()
for r in t:
    b = r.born
    print('%s|%.2f|%s' % (r.name.rstrip(), r.amt, b.strftime('%Y%m%d') if b else ''))
t.close()
)");
  int status = 0;
  std::string out =
      tabletest::run("/usr/bin/python3 " + dir.file("write.py") + " " + path, &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<PyRow> rows;
  for (const std::string& line : lines_of(out)) {
    size_t a = line.find('|'), c = line.rfind('|');
    if (a == std::string::npos || a == c) continue;
    rows.push_back(
        {line.substr(0, a), std::stod(line.substr(a + 1, c - a - 1)), line.substr(c + 1)});
  }
  return rows;
}

}  // namespace indextest
