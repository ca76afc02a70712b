// NDX and NTX files built here over a table written by python3-dbf (Debian's own
// interpreter) are read back by Perl's XBase::Index, before and after a few hundred
// record writes kept current through the tags.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "IndexFormatTestSupport.h"
#include "classlib/Format.h"
#include "tableengine/Morvane6Tools.h"
#include "tableengine/index/Morvane6MDX.h"
#include "tableengine/index/Morvane6NDX.h"
#include "tableengine/index/Morvane6NTX.h"

namespace {

using indextest::IndexedTable;
using tabletest::have;
using tabletest::run;
using tabletest::ScratchDir;
using tabletest::write_text;

constexpr int kRecords = 3000;

const char kMakeTable[] = R"(import sys, random, datetime, dbf
random.seed(int(sys.argv[2]))
t = dbf.Table(sys.argv[1], 'NAME C(10); AMT N(10,2); BORN D', dbf_type='db3', codepage='cp1252')
t.open(mode=dbf.READ_WRITE)
names = ['Smith', 'Jones', 'Brown', 'smith', 'Zeta', 'Adams', '', 'Miller', 'Baker', 'Young']
for i in range(int(sys.argv[3])):
    name = random.choice(names)
    if random.random() < 0.7:
        name += str(random.randint(0, 60))
    if random.random() < 0.8:
        amt = round(random.uniform(-99999, 99999), 2)
    else:
        amt = random.choice([0, -0.5, 12.5, -12.5, 0.01, 99999.99, -99999.99])
    born = None
    if random.random() >= 0.15:
        born = datetime.date(1900, 1, 1) + datetime.timedelta(days=random.randint(0, 45000))
    t.append((name, amt, born))
t.close()
)";

// For each file named (with its key type, "-" for the one in the header), prints "==
// file" and then "record<TAB>key" for every entry in the index's order.
const char kDump[] = R"(use XBase::Index;
while (my ($file, $type) = splice(@ARGV, 0, 2)) {
  print "== $file\n";
  my $i = XBase::Index->new($file, ($type ne '-' ? (type => $type) : ())) or die XBase::Index->errstr;
  $i->prepare_select or die $i->errstr;
  while (my ($k, $r) = $i->fetch) { print "$r\t$k\n"; }
}
)";

struct Rec {
  std::string name;  // as stored, padded
  double amt;
  int32_t born;  // 0: empty
};

// One tag of the test: its file, how XBase::Index reads it, and its order of records.
struct Tag {
  std::string file;
  bool ntx;
  std::string key, cond;
  bool ascending, unique;
  std::unique_ptr<ZKobjIndexFile> index;
};

// -1, 0, 1 of two records by the tag's key (NDX dates: empty last; NTX: empty first).
int compare(const Tag& t, const Rec& a, const Rec& b) {
  auto three = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (t.key == "NAME") return three(a.name, b.name);
  if (t.key == "AMT") return three(a.amt, b.amt);
  auto day = [&](const Rec& r) {
    return r.born == 0 ? (t.ntx ? -1.0 : 1e100) : static_cast<double>(r.born);
  };
  return three(day(a), day(b));
}

// The records of the tag as a build makes it: ordered by key, equal keys by record
// (descending: the exact reverse), FOR records only, unique keeping the first record
// in the tag's order.
std::vector<int32_t> expected_order(const Tag& t, const std::vector<Rec>& recs) {
  std::vector<int32_t> order;
  for (int32_t r = 1; r < static_cast<int32_t>(recs.size()); ++r)
    if (t.cond.empty() || recs[r].amt > 0) order.push_back(r);
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    int c = compare(t, recs[a], recs[b]);
    return c != 0 ? c < 0 : a < b;
  });
  if (!t.ascending) std::reverse(order.begin(), order.end());
  if (t.unique) {
    std::vector<int32_t> kept;
    for (int32_t r : order)
      if (kept.empty() || compare(t, recs[kept.back()], recs[r]) != 0) kept.push_back(r);
    order = kept;
  }
  return order;
}

using Dump = std::vector<std::pair<int32_t, std::string>>;

// Every tag read by XBase::Index in one run: the file's entries by its name.
std::map<std::string, Dump> dump(const ScratchDir& dir, const std::vector<Tag>& tags) {
  std::string args;
  for (const Tag& t : tags) {
    std::string path = dir.file(t.file);
    if (t.ntx && !t.cond.empty()) {
      // XBase::Index takes only the signatures 3 and 6: a copy without the FOR bit.
      std::vector<uint8_t> img = tabletest::read_all(path);
      img[0] = 6;
      path = dir.file("copy-" + t.file);
      tabletest::write_all(path, img);
    }
    args += " " + path + (t.ntx ? " C" : " -");
  }
  int status = 0;
  std::string out = run("perl " + dir.file("dump.pl") + args, &status);
  EXPECT_EQ(status, 0) << out.substr(0, 2000);
  std::map<std::string, Dump> files;
  Dump* rows = nullptr;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("== ", 0) == 0) {
      std::string name = line.substr(line.find_last_of('/') + 1);
      if (name.rfind("copy-", 0) == 0) name = name.substr(5);
      rows = &files[name];
      continue;
    }
    size_t tab = line.find('\t');
    if (!rows || tab == std::string::npos) continue;
    rows->emplace_back(std::stoi(line.substr(0, tab)), line.substr(tab + 1));
  }
  return files;
}

std::vector<Rec> read_records(IndexedTable& table) {
  std::vector<Rec> recs(1);
  for (int32_t r = 1; r <= table.NUMRECS; ++r) {
    table.ZKGETREC(r);
    recs.push_back(
        {table.ZKFIELDGETN(1), static_cast<double>(table.ZKNUMBERGETN(2)), table.ZKDATEGETN(3)});
  }
  return recs;
}

TEST(NdxNtxInterop, TagsOverAPythonDbfTableReadByXBaseIndex) {
  if (!have("/usr/bin/python3 -c 'import dbf'")) GTEST_SKIP() << "python3-dbf missing";
  if (!have("perl -MXBase::Index -e 1")) GTEST_SKIP() << "libdbd-xbase-perl missing";
  ScratchDir dir;
  write_text(dir.file("make.py"), kMakeTable);
  write_text(dir.file("dump.pl"), kDump);
  int status = 0;
  std::string out = run("/usr/bin/python3 " + dir.file("make.py") + " " + dir.file("t.dbf") +
                            " 7 " + std::to_string(kRecords),
                        &status);
  ASSERT_EQ(status, 0) << out;

  IndexedTable table(dir.file("t.dbf"));
  ASSERT_EQ(table.NUMRECS, kRecords);
  std::vector<Rec> recs = read_records(table);
  std::vector<Tag> tags;
  tags.push_back({"name.ndx", false, "NAME", "", true, false, nullptr});
  tags.push_back({"amt.ndx", false, "AMT", "", true, false, nullptr});
  tags.push_back({"born.ndx", false, "BORN", "", true, false, nullptr});
  tags.push_back({"name.ntx", true, "NAME", "", true, false, nullptr});
  tags.push_back({"amt.ntx", true, "AMT", "", true, false, nullptr});
  tags.push_back({"born.ntx", true, "BORN", "", true, false, nullptr});
  tags.push_back({"down.ntx", true, "NAME", "", false, false, nullptr});
  tags.push_back({"cond.ntx", true, "NAME", "AMT > 0", true, false, nullptr});
  tags.push_back({"uniq.ntx", true, "NAME", "", true, true, nullptr});
  for (Tag& t : tags) {
    if (t.ntx)
      t.index = std::make_unique<ZKobjNTXFile>(&table, t.file, true, false, true, true);
    else
      t.index = std::make_unique<ZKobjNDXFile>(&table, t.file, true, false, true, true);
    ASSERT_TRUE(t.index->ADDTAG("t", t.key, t.cond, t.ascending, t.unique)) << t.file;
    t.index->close_tags();
    table.also.push_back(t.index.get());
  }
  std::map<std::string, Dump> built = dump(dir, tags);
  for (const Tag& t : tags) {
    std::vector<int32_t> got;
    for (const auto& [rec, key] : built[t.file]) got.push_back(rec);
    EXPECT_EQ(got, expected_order(t, recs)) << t.file;
  }

  // Rewrites and appends, each kept current in every tag.
  std::mt19937 rng(3);
  const char* const names[] = {"Smith", "smith", "Adams", "", "Zeta9", "Brown12", "Young"};
  for (int step = 0; step < 300; ++step) {
    std::string name = names[rng() % 7];
    std::string amt = Format("%.2f", (static_cast<int>(rng() % 2000000) - 1000000) / 100.0);
    std::string born =
        rng() % 5 == 0 ? ""
                       : Format("%d%.2d%.2d", 1950 + rng() % 70, 1 + rng() % 12, 1 + rng() % 28);
    if (rng() % 3 == 0) {
      table.append({name, amt, born});
    } else {
      table.rewrite(1 + static_cast<int32_t>(rng() % table.NUMRECS), {name, amt, born});
    }
  }
  table.also.clear();
  recs = read_records(table);
  for (Tag& t : tags) t.index->close_tags();
  std::map<std::string, Dump> updated = dump(dir, tags);
  for (Tag& t : tags) {
    const Dump& rows = updated[t.file];
    std::vector<int32_t> got, want = expected_order(t, recs);
    for (const auto& [rec, key] : rows) got.push_back(rec);
    if (t.unique) {
      // A unique tag adds a key only while no entry holds it, and an entry that goes
      // does not bring back another record of its key: at most one entry a key.
      ASSERT_LE(got.size(), want.size()) << t.file;
    } else {
      std::vector<int32_t> a = got, b = want;
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      ASSERT_EQ(a, b) << t.file;
    }
    // The records follow the tag's order by their values in the table, and each text
    // key is the record's own.
    for (size_t k = 1; k < got.size(); ++k) {
      int c = compare(t, recs[got[k - 1]], recs[got[k]]);
      EXPECT_TRUE(t.ascending ? c <= 0 : c >= 0) << t.file << " at " << k;
      if (t.unique) {
        EXPECT_NE(c, 0) << t.file << " at " << k;
      }
    }
    if (t.key == "NAME")
      for (const auto& [rec, key] : rows) {
        std::string name = recs[rec].name;
        Morvane6Tools::STRTRIMR(name);
        std::string stored = key;
        Morvane6Tools::STRTRIMR(stored);
        EXPECT_EQ(stored, name) << t.file << " record " << rec;
      }
  }

  // Rebuilt from the rewritten table: the build's order again, read whole (the FOR
  // condition NTX file, which the reader refuses as it is, also through the engine's
  // own walk).
  for (Tag& t : tags) {
    t.index->REINDEX();
    t.index->close_tags();
  }
  std::map<std::string, Dump> rebuilt = dump(dir, tags);
  for (Tag& t : tags) {
    std::vector<int32_t> got;
    for (const auto& [rec, key] : rebuilt[t.file]) got.push_back(rec);
    EXPECT_EQ(got, expected_order(t, recs)) << t.file;
    if (!t.cond.empty()) {
      EXPECT_EQ(indextest::records(*t.index->TAGBYNUMBER(0)), expected_order(t, recs)) << t.file;
    }
  }
}

// Other writers store a key that names its table by alias with every character a name
// cannot hold written as '_' (ntx_char-> for ntx-char.dbf, whose alias is NTX-CHAR):
// such a file opens and is searched here; a key naming another table does not open.
TEST(NtxInterop, KeyNamingItsTableByAliasAsOtherWritersSpellIt) {
  ScratchDir dir;
  indextest::write_table(dir.file("ntx-char.dbf"), {{"V1", 'C', 10, 0}},
                         {"BETA", "ALPHA", "GAMMA"});
  IndexedTable table(dir.file("ntx-char.dbf"));
  ASSERT_EQ(table.DALIAS, "NTX-CHAR");
  const std::string path = dir.file("ntx-char.ntx");
  {
    ZKobjNTXFile built(&table, path, true, false, true, true);
    ASSERT_TRUE(built.ADDTAG("ntx-char", "V1", "", true, false));
    built.close_tags();
  }
  const std::vector<uint8_t> made = tabletest::read_all(path);
  // The header as the other writer lays it: the key text at 22, zero-filled.
  auto with_key = [&](const std::string& key) {
    std::vector<uint8_t> img = made;
    std::fill(img.begin() + 22, img.begin() + 22 + 256, 0);
    std::copy(key.begin(), key.end(), img.begin() + 22);
    tabletest::write_all(path, img);
  };
  struct Case {
    const char* key;
    const char* message;  // "" when the file opens
  };
  const Case cases[] = {
      {"ntx_char->V1", ""},
      {"NTX_CHAR->V1", ""},
      {"ntx_char.V1", ""},
      {"upper(ntx_char->V1)", ""},
      {"ntx_chars->V1", "There is no function for ntx_chars"},
      {"other->V1", "There is no function for other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    with_key(c.key);
    std::unique_ptr<ZKobjNTXFile> file;
    const std::string message = tabletest::message_of(
        [&] { file = std::make_unique<ZKobjNTXFile>(&table, path, true, false, false, false); });
    EXPECT_EQ(message, *c.message ? c.message : "(no error)");
    if (*c.message) continue;
    ASSERT_TRUE(file && file->CREATEOK);
    ZKobjIndexTag& tag = *file->TAGBYNUMBER(0);
    EXPECT_EQ(indextest::records(tag), (std::vector<int32_t>{2, 1, 3}));
    ZKobjIndexKeyData key(256);
    key.PUTSTRING("GAMMA");
    key.TAG = -1;
    EXPECT_EQ(tag.KEYFIND(key), 3);
    // Kept current by a record write through the key as stored.
    table.index = file.get();
    table.rewrite(2, {"ZETA"});
    EXPECT_EQ(indextest::records(tag), (std::vector<int32_t>{1, 3, 2}));
    table.rewrite(2, {"ALPHA"});
    table.index = nullptr;
  }
}

// The number of keys XBase::Index reads from FILE (of TAG when given, of key type TYPE
// when given, as an NTX file needs), and whether they came in ascending order; -1 when
// it failed.
std::pair<int, bool> xbase_key_count(const ScratchDir& dir, const std::string& file,
                                     const std::string& tag, const std::string& type = "") {
  write_text(dir.file("count.pl"), R"(use XBase::Index;
my ($file, $tag, $type) = @ARGV;
my $i = XBase::Index->new($file, ($tag ne '' ? (tag => $tag) : ()),
                          ($type ne '' ? (type => $type) : ())) or die XBase::Index->errstr;
$i->prepare_select or die $i->errstr;
my ($n, $sorted, $last) = (0, 1, undef);
while (my ($k, $r) = $i->fetch) { $sorted = 0 if defined $last && $k lt $last; $last = $k; ++$n; }
print "$n $sorted\n";
)");
  int status = 0;
  const std::string out =
      run("perl " + dir.file("count.pl") + " " + file + " '" + tag + "' '" + type + "'", &status);
  EXPECT_EQ(status, 0) << out;
  int n = -1, sorted = 0;
  std::istringstream(out) >> n >> sorted;
  return {n, sorted == 1};
}

// A bottom-up build whose last leaf would be the one child of a level's last interior
// page (332 keys of 20 bytes, 18 to an NDX page: 18 full leaves and one of 8; 1686 to
// MDX pages of 41), or, in an NTX file, a leaf without a key (544 keys, 31 a leaf and
// the one after each going up) spreads that level's last two pages: every page keeps a
// key, and XBase::Index reads every key, built and rebuilt.
TEST(NdxNtxInterop, BuildsLeaveNoInteriorPageWithoutAKey) {
  if (!have("perl -MXBase::Index -e 1")) GTEST_SKIP() << "libdbd-xbase-perl missing";
  struct Case {
    const char* file;
    int records;
  };
  for (const Case& c : {Case{"k.ndx", 332}, Case{"k.mdx", 1686}, Case{"k.ntx", 544}}) {
    SCOPED_TRACE(c.file);
    ScratchDir dir;
    std::vector<std::string> rows;
    for (int i = 0; i < c.records; ++i)
      rows.push_back(Morvane6Tools::PADR("KEY" + std::to_string((i * 7919) % c.records), 20));
    indextest::write_table(dir.file("k.dbf"), {{"NAME", 'C', 20, 0}}, rows);
    IndexedTable table(dir.file("k.dbf"));
    const bool mdx = std::string(c.file).find(".mdx") != std::string::npos;
    std::unique_ptr<ZKobjIndexFile> file;
    if (mdx)
      file = std::make_unique<ZKobjMDXFile>(&table, dir.file(c.file), true, false, true, true);
    else if (std::string(c.file).find(".ntx") != std::string::npos)
      file = std::make_unique<ZKobjNTXFile>(&table, dir.file(c.file), true, false, true, true);
    else
      file = std::make_unique<ZKobjNDXFile>(&table, dir.file(c.file), true, false, true, true);
    ASSERT_TRUE(file->ADDTAG("NAME", "NAME", "", true, false));
    file->close_tags();
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "built" : "rebuilt");
      const bool ntx = std::string(c.file).find(".ntx") != std::string::npos;
      const auto [count, sorted] =
          xbase_key_count(dir, dir.file(c.file), mdx ? "NAME" : "", ntx ? "C" : "");
      EXPECT_EQ(count, c.records);
      EXPECT_TRUE(sorted);
      EXPECT_EQ(indextest::records(*file->TAGBYNUMBER(0)).size(), static_cast<size_t>(c.records));
      file->REINDEX();
      file->close_tags();
    }
  }
}

// ---------------------------------------------------------------------------------
// Files kept through appends, rewrites and key removals, at 2 to 16 keys a page

// What a walk of a file's own bytes found: the records of its leaves and interior keys,
// and every interior page that holds no key (its count 0, a lone child link).
struct FileWalk {
  std::vector<int32_t> records;
  std::vector<std::string> keyless;
};

// NDX: 512-byte blocks, the root at header byte 0, the entry size at 18; a page counts
// its keys at 0 and an interior page holds one child link more than it counts.
void walk_ndx(const std::vector<uint8_t>& img, int32_t block, int depth, FileWalk& out) {
  using Morvane6Tools::get_le32;
  const size_t at = static_cast<size_t>(block) * 512;
  ASSERT_LT(depth, 40);
  ASSERT_LE(at + 512, img.size()) << "block " << block;
  const int32_t es = Morvane6Tools::get_le16(img.data() + 18);
  const uint8_t* page = img.data() + at;
  const int32_t count = static_cast<int32_t>(get_le32(page));
  if (get_le32(page + 4) == 0) {
    for (int32_t i = 0; i < count; ++i) out.records.push_back(get_le32(page + 4 + i * es + 4));
    return;
  }
  if (count < 1) out.keyless.push_back(Format("block %d (count %d)", block, count));
  for (int32_t i = 0; i <= count; ++i)
    walk_ndx(img, static_cast<int32_t>(get_le32(page + 4 + i * es)), depth + 1, out);
}

// NTX: pages at byte offsets, the root at header byte 4; a page counts its keys at 0,
// word i names slot i, and slot count + 1 of an interior page holds its last child.
void walk_ntx(const std::vector<uint8_t>& img, int32_t offset, int depth, FileWalk& out) {
  using Morvane6Tools::get_le16;
  using Morvane6Tools::get_le32;
  ASSERT_LT(depth, 40);
  ASSERT_LE(static_cast<size_t>(offset) + 1024, img.size()) << "page " << offset;
  const uint8_t* page = img.data() + offset;
  const int32_t count = static_cast<int16_t>(get_le16(page));
  auto slot = [&](int32_t i) { return page + get_le16(page + 2 * i); };
  if (get_le32(slot(1)) == 0) {
    for (int32_t i = 1; i <= count; ++i) out.records.push_back(get_le32(slot(i) + 4));
    return;
  }
  if (count < 1) out.keyless.push_back(Format("page %d (count %d)", offset, count));
  for (int32_t i = 1; i <= count + 1; ++i) {
    walk_ntx(img, static_cast<int32_t>(get_le32(slot(i))), depth + 1, out);
    if (i <= count) out.records.push_back(get_le32(slot(i) + 4));
  }
}

FileWalk walk_file(const std::string& path, bool ntx) {
  const std::vector<uint8_t> img = tabletest::read_all(path);
  FileWalk out;
  if (img.size() < 1024) {
    ADD_FAILURE() << path << " is " << img.size() << " bytes";
    return out;
  }
  if (ntx)
    walk_ntx(img, static_cast<int32_t>(Morvane6Tools::get_le32(img.data() + 4)), 0, out);
  else
    walk_ndx(img, static_cast<int32_t>(Morvane6Tools::get_le32(img.data())), 0, out);
  return out;
}

// One shape: an NDX or NTX file on NAME C(WIDTH), built over a few records and kept
// through seeded appends, key changes and key removals, the last phase mostly
// removals. At every checkpoint the file's own bytes hold no interior page without a
// key and name every record the tag should hold, the engine walks them in order, and
// XBase::Index reads the same (record, key) pairs.
void keep_shape(bool ntx, int width, int built, std::mt19937& rng) {
  const int keys_a_page = ntx ? Morvane6NTX::max_keys(width + 8)
                              : Morvane6NDX::max_keys(Morvane6NDX::entry_size(width));
  SCOPED_TRACE(Format("%s on NAME C(%d), %d keys a page, %d records built", ntx ? "NTX" : "NDX",
                      width, keys_a_page, built));
  ScratchDir dir;
  write_text(dir.file("dump.pl"), kDump);
  indextest::write_table(dir.file("t.dbf"), {{"NAME", 'C', static_cast<uint8_t>(width), 0}}, {});
  IndexedTable table(dir.file("t.dbf"));
  auto name = [&] {
    static const char* const kParts[] = {"AB", "B", "CAT", "D", "EEL", "F", "G0", "H"};
    std::string n;
    for (int k = 0, parts = 1 + static_cast<int>(rng() % 3); k < parts; ++k) n += kParts[rng() % 8];
    return n;
  };
  using Pair = std::pair<int32_t, std::string>;  // record, key without its blanks
  std::vector<std::string> value(1);
  std::multiset<Pair> oracle;
  for (int k = 0; k < built; ++k) {
    value.push_back(name());
    oracle.emplace(table.append({value.back()}), value.back());
  }
  const std::string path = dir.file(ntx ? "t.ntx" : "t.ndx");
  std::unique_ptr<ZKobjIndexFile> file;
  if (ntx)
    file = std::make_unique<ZKobjNTXFile>(&table, path, true, false, true, true);
  else
    file = std::make_unique<ZKobjNDXFile>(&table, path, true, false, true, true);
  ASSERT_TRUE(file->ADDTAG("t", "NAME", "", true, false));
  table.index = file.get();

  auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    file->close_tags();
    const FileWalk walked = walk_file(path, ntx);
    std::string list;
    for (size_t k = 0; k < walked.keyless.size() && k < 5; ++k) list += walked.keyless[k] + "; ";
    EXPECT_TRUE(walked.keyless.empty())
        << walked.keyless.size() << " interior pages without a key: " << list;
    std::vector<int32_t> want;
    for (const Pair& p : oracle) want.push_back(p.first);
    std::vector<int32_t> in_file = walked.records;
    std::sort(in_file.begin(), in_file.end());
    EXPECT_EQ(in_file, want);
    std::vector<std::pair<std::string, int32_t>> engine = indextest::walk(*file->TAGBYNUMBER(0));
    file->close_tags();
    EXPECT_EQ(engine.size(), oracle.size());
    for (size_t k = 1; k < engine.size(); ++k)
      EXPECT_LE(engine[k - 1].first, engine[k].first) << "engine walk at " << k;
    std::vector<Tag> tags;
    tags.push_back({ntx ? "t.ntx" : "t.ndx", ntx, "NAME", "", true, false, nullptr});
    Dump read = dump(dir, tags)[tags[0].file];
    std::vector<Pair> got;
    for (auto [rec, key] : read) {
      Morvane6Tools::STRTRIMR(key);
      got.emplace_back(rec, key);
    }
    for (size_t k = 1; k < got.size(); ++k)
      EXPECT_LE(got[k - 1].second, got[k].second) << "XBase::Index order at " << k;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, std::vector<Pair>(oracle.begin(), oracle.end())) << "as XBase::Index reads it";
  };
  auto remove_key = [&](const Pair& p) {
    ZKobjIndexTag& tag = *file->TAGBYNUMBER(0);
    ZKobjIndexKeyData k(256);
    k.PUTSTRING(value[p.first]);
    tag.ADJUSTVALUE(k, true);
    tag.TAGOPEN(2);
    ASSERT_EQ(tag.ROOTPAGE->SEEKKEY(p.first, &k, -1), 0) << p.second << " " << p.first;
    tag.ROOTPAGE->RETRIEVEKEY(tag.CURKEYINFO.get());
    tag.ROOTPAGE->DELETEKEY();
    tag.TAGCLOSE();
    oracle.erase(oracle.find(p));
  };

  check("built");
  for (int step = 1; step <= 360; ++step) {
    // Adds first, then changes, then mostly removals: deep trees that lose their keys.
    const uint32_t op = rng() % 10;
    const uint32_t adds = step <= 120 ? 6 : step <= 240 ? 3 : 1;
    if (op < adds || oracle.empty()) {
      value.push_back(name());
      oracle.emplace(table.append({value.back()}), value.back());
    } else {
      auto it = std::next(oracle.begin(), static_cast<long>(rng() % oracle.size()));
      const Pair p = *it;
      if (op < 7) {
        oracle.erase(it);
        value[p.first] = name();
        table.rewrite(p.first, {value[p.first]});
        oracle.emplace(p.first, value[p.first]);
      } else {
        remove_key(p);
      }
    }
    if (step % 120 == 0) check(Format("step %d", step));
  }
  while (oracle.size() > 3)
    remove_key(*std::next(oracle.begin(), static_cast<long>(rng() % oracle.size())));
  check("emptied to three keys");
  table.index = nullptr;
}

// XBase::Index takes an interior page that counts no key for an empty one and loses the
// keys below it: no build and no write leaves one, at any number of keys a page.
TEST(NdxNtxInterop, FilesKeptThroughWritesHoldNoInteriorPageWithoutAKey) {
  if (!have("perl -MXBase::Index -e 1")) GTEST_SKIP() << "libdbd-xbase-perl missing";
  std::mt19937 rng(indextest::seed_from("QM_KEPT_SHAPES_SEED", "kept shapes"));
  // NDX: 15, 8, 4 and 2 keys a page; NTX: 16, 8, 4 and 2.
  for (int width : {24, 50, 100, 200})
    keep_shape(false, width, 1 + static_cast<int>(rng() % 90), rng);
  for (int width : {50, 100, 150, 200})
    keep_shape(true, width, 1 + static_cast<int>(rng() % 90), rng);
  // A build whose last interior page would get one child of three: 5 records at 2 keys
  // a page.
  keep_shape(false, 200, 5, rng);
}

}  // namespace
