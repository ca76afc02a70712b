// Compound files and the independent reader: a table written by python3-dbf, tags of
// every kind built here and read by Perl's XBase::Index, before and after key upkeep;
// and files whose tags Perl's XBase updated, opened, searched and updated here.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "CDXTestFile.h"
#include "IndexFormatTestSupport.h"
#include "tableengine/index/Morvane6CDX.h"

namespace {

using indextest::IndexedTable;
using indextest::PyRow;
using tabletest::have;
using tabletest::run;
using tabletest::ScratchDir;
using tabletest::write_text;

// What XBase::Index reads of one tag: the records and the keys as it prints them.
struct Dumped {
  std::vector<int32_t> records;
  std::vector<std::string> keys;
};

struct PerlView {
  std::vector<std::string> tags;
  std::map<std::string, Dumped> dumps;
};

// Lists the file's tags and dumps each tag of TYPES (name to the reader's type letter).
PerlView perl_view(const ScratchDir& dir, const std::string& cdx,
                   const std::map<std::string, char>& types) {
  write_text(dir.file("dump.pl"), R"(use XBase::Index;
my $file = shift;
my $all = XBase::Index->new($file, type => 'C') or die XBase->errstr;
print "TAGS\t", join(',', $all->tags), "\n";
for my $pair (@ARGV) {
  my ($tag, $type) = split /=/, $pair;
  my $idx = XBase::Index->new($file, tag => $tag, type => $type) or die XBase->errstr;
  $idx->prepare_select;
  while (my ($key, $rec) = $idx->fetch) { print "$tag\t$rec\t$key\n"; }
}
)");
  std::string cmd = "perl " + dir.file("dump.pl") + " " + cdx;
  for (const auto& [tag, type] : types) cmd += " " + tag + "=" + type;
  int status = 0;
  const std::string out = run(cmd, &status);
  EXPECT_EQ(status, 0) << out.substr(0, 2000);
  PerlView view;
  for (const std::string& line : indextest::lines_of(out)) {
    const size_t a = line.find('\t');
    if (a == std::string::npos) continue;
    const std::string first = line.substr(0, a);
    if (first == "TAGS") {
      for (size_t p = a + 1; p <= line.size();) {
        size_t q = line.find(',', p);
        if (q == std::string::npos) q = line.size();
        if (q > p) view.tags.push_back(line.substr(p, q - p));
        p = q + 1;
      }
      continue;
    }
    const size_t b = line.find('\t', a + 1);
    if (b == std::string::npos) continue;
    Dumped& d = view.dumps[first];
    d.records.push_back(std::stoi(line.substr(a + 1, b - a - 1)));
    d.keys.push_back(line.substr(b + 1));
  }
  return view;
}

// The day number of yyyymmdd (0 for the empty date).
int64_t day_number(const std::string& ymd) {
  if (ymd.empty()) return 0;
  const int64_t y = std::stoi(ymd.substr(0, 4)), m = std::stoi(ymd.substr(4, 2)),
                d = std::stoi(ymd.substr(6, 2));
  const int64_t a = (14 - m) / 12, yy = y + 4800 - a, mm = m + 12 * a - 3;
  return d + (153 * mm + 2) / 5 + 365 * yy + yy / 4 - yy / 100 + yy / 400 - 32045;
}

std::string number_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// The tags of the test, their definitions and how the reader is told their type.
struct TagDef {
  const char* name;
  const char* key;
  const char* cond;
  bool ascending, unique;
  char type;
};
const TagDef kTags[] = {
    {"NAME", "NAME", "", true, false, 'C'},         {"AMT", "AMT", "", true, false, 'N'},
    {"BORN", "BORN", "", true, false, 'N'},         {"NAMEDESC", "NAME", "", false, false, 'C'},
    {"POSAMT", "AMT", "AMT > 0", true, false, 'N'}, {"UNAME", "NAME", "", true, true, 'C'},
};

// The record sequences the reader must give: the keys ascending as stored, equal keys
// by record (a descending tag is stored ascending too), empty dates first.
class Oracle {
 public:
  explicit Oracle(const std::vector<PyRow>& rows) : rows_(rows) {
    for (int32_t r = 1; r <= static_cast<int32_t>(rows_.size()); ++r) add_unique(r);
  }
  void append(const PyRow& row) {
    rows_.push_back(row);
    add_unique(static_cast<int32_t>(rows_.size()));
  }
  // A unique tag keeps a key once: a rewrite takes the old entry out and puts the new
  // one in only when no other record holds that key.
  void rewrite(int32_t r, const PyRow& row) {
    const std::string old = at(r).name;
    rows_[static_cast<size_t>(r - 1)] = row;
    if (old != row.name) unique_.erase({old, r});
    if (!unique_.count({row.name, r})) add_unique(r);
  }
  std::vector<int32_t> order(const std::string& tag) const {
    std::vector<int32_t> recs;
    if (tag == "UNAME") {
      for (const auto& e : unique_) recs.push_back(e.second);
      return recs;
    }
    for (int32_t r = 1; r <= static_cast<int32_t>(rows_.size()); ++r)
      if (tag != "POSAMT" || at(r).amt > 0) recs.push_back(r);
    auto by = [&](auto key) {
      std::stable_sort(recs.begin(), recs.end(),
                       [&](int32_t x, int32_t y) { return key(at(x)) < key(at(y)); });
    };
    if (tag == "AMT" || tag == "POSAMT")
      by([](const PyRow& p) { return p.amt; });
    else if (tag == "BORN")
      by([](const PyRow& p) { return p.born; });
    else
      by([](const PyRow& p) { return p.name; });
    return recs;
  }
  // The key the reader prints for record R of a numeric tag.
  std::string number_key(const std::string& tag, int32_t r) const {
    return tag == "BORN" ? std::to_string(day_number(at(r).born)) : number_text(at(r).amt);
  }
  // RECS holds every record of TAG once, in the order of their keys (equal keys in any
  // order of records).
  void expect_same_entries(const std::string& tag, std::vector<int32_t> recs,
                           const char* when) const {
    SCOPED_TRACE(tag + " " + when);
    const bool by_amt = tag == "AMT";
    for (size_t k = 1; k < recs.size(); ++k) {
      const PyRow &x = at(recs[k - 1]), &y = at(recs[k]);
      ASSERT_FALSE(by_amt ? y.amt < x.amt : y.name < x.name) << "at " << k;
    }
    std::vector<int32_t> want = order(tag);
    std::sort(recs.begin(), recs.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(recs, want);
  }
  const PyRow& at(int32_t r) const { return rows_[static_cast<size_t>(r - 1)]; }
  int32_t count() const { return static_cast<int32_t>(rows_.size()); }

 private:
  void add_unique(int32_t r) {
    const std::string& name = at(r).name;
    auto it = unique_.lower_bound({name, INT_MIN});
    if (it == unique_.end() || it->first != name) unique_.insert({name, r});
  }
  std::vector<PyRow> rows_;
  std::set<std::pair<std::string, int32_t>> unique_;
};

void expect_reader_agrees(const ScratchDir& dir, const std::string& cdx, const Oracle& oracle,
                          const char* when) {
  SCOPED_TRACE(when);
  std::map<std::string, char> types;
  std::vector<std::string> names;
  for (const TagDef& t : kTags) {
    types[t.name] = t.type;
    names.push_back(t.name);
  }
  std::sort(names.begin(), names.end());
  const PerlView view = perl_view(dir, cdx, types);
  EXPECT_EQ(view.tags, names);
  for (const TagDef& t : kTags) {
    SCOPED_TRACE(t.name);
    auto it = view.dumps.find(t.name);
    ASSERT_NE(it, view.dumps.end());
    const std::vector<int32_t> want = oracle.order(t.name);
    ASSERT_EQ(it->second.records, want);
    if (t.type != 'N') continue;
    for (size_t k = 0; k < want.size(); ++k)
      ASSERT_EQ(it->second.keys[k], oracle.number_key(t.name, want[k])) << "record " << want[k];
  }
}

TEST(CdxInterop, TagsReadByPerlXBaseIndex) {
  if (!have("/usr/bin/python3 -c 'import dbf'") || !have("perl -MXBase::Index -e 1"))
    GTEST_SKIP() << "python3-dbf or libdbd-xbase-perl missing";
  ScratchDir dir;
  const std::string dbf = dir.file("people.dbf");
  std::vector<PyRow> rows = indextest::python_table(dir, dbf);
  ASSERT_EQ(rows.size(), 4500u);
  auto table = std::make_unique<IndexedTable>(dbf);
  // Neighbouring negatives and a fraction below one, written before any tag exists.
  for (const PyRow& r :
       {PyRow{"NEG", -2.0, ""}, PyRow{"NEG", -2.5, "20000101"}, PyRow{"", -0.01, "19991231"}}) {
    table->append({r.name, number_text(r.amt), r.born});
    rows.push_back(r);
  }
  Oracle oracle(rows);
  auto file = std::make_unique<ZKobjCDXFile>(table.get(), "people", true, false, true, true);
  ASSERT_TRUE(file->CREATEOK);
  EXPECT_EQ(table->INDEXFLAG, 1);
  for (const TagDef& t : kTags)
    ASSERT_TRUE(file->ADDTAG(t.name, t.key, t.cond, t.ascending, t.unique)) << t.name;
  {
    // Root, interior level, leaves.
    auto* name = static_cast<ZKobjCDXTag*>(file->TAGBYNAME("NAME"));
    EXPECT_GE(cdxtest::shape(*name).levels.size(), 3u);
  }
  file.reset();
  expect_reader_agrees(dir, dir.file("people.cdx"), oracle, "built");

  // Rewrites and appends through the tags' upkeep.
  file = std::make_unique<ZKobjCDXFile>(table.get(), dir.file("people.cdx"), true, false, false,
                                        false);
  ASSERT_TRUE(file->CREATEOK);
  table->index = file.get();
  std::mt19937 rng(27);
  for (int k = 0; k < 300; ++k) {
    const double amt = static_cast<int>(rng() % 2000001 - 1000000) / 100.0;
    const std::string name = rng() % 5 ? "Q" + std::to_string(rng() % 300) : "";
    char born[16] = "";
    if (rng() % 6)
      std::snprintf(born, sizeof born, "19%02u0%u1%u", static_cast<unsigned>(rng() % 100),
                    static_cast<unsigned>(1 + rng() % 9), static_cast<unsigned>(rng() % 10));
    char amt_text[32];
    std::snprintf(amt_text, sizeof amt_text, "%.2f", amt);
    const PyRow r{name, std::stod(amt_text), born};
    if (k % 5 == 0) {
      table->append({name, amt_text, born});
      oracle.append(r);
    } else {
      const int32_t at = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(oracle.count()));
      table->rewrite(at, {name, amt_text, born});
      oracle.rewrite(at, r);
    }
  }
  table->index = nullptr;
  file.reset();
  expect_reader_agrees(dir, dir.file("people.cdx"), oracle, "after upkeep");

  // Rebuilt from the rewritten table.
  file = std::make_unique<ZKobjCDXFile>(table.get(), dir.file("people.cdx"), true, false, false,
                                        false);
  ASSERT_TRUE(file->CREATEOK);
  file->REINDEX();
  file.reset();
  // A build keeps each key of the unique tag with its first record.
  std::vector<PyRow> now;
  for (int32_t r = 1; r <= oracle.count(); ++r) now.push_back(oracle.at(r));
  expect_reader_agrees(dir, dir.file("people.cdx"), Oracle(now), "rebuilt");
}

// Perl's XBase keeps the tags of an attached compound file current when it writes a
// record, in its own leaf layout. It opens every tag of the file and takes each key
// expression as a field name: the file holds ascending tags on fields only.
TEST(CdxInterop, FilesUpdatedByPerlXBaseOpenHere) {
  if (!have("/usr/bin/python3 -c 'import dbf'") || !have("perl -MXBase -e 1"))
    GTEST_SKIP() << "python3-dbf or libdbd-xbase-perl missing";
  ScratchDir dir;
  const std::string dbf = dir.file("people.dbf");
  Oracle oracle(indextest::python_table(dir, dbf));
  ASSERT_EQ(oracle.count(), 4500);
  auto table = std::make_unique<IndexedTable>(dbf);
  const std::string cdx = dir.file("people.cdx");
  {
    ZKobjCDXFile file(table.get(), "people", true, false, true, true);
    ASSERT_TRUE(file.ADDTAG("NAME", "NAME", "", true, false));
    ASSERT_TRUE(file.ADDTAG("AMT", "AMT", "", true, false));
  }
  table.reset();
  // Rewrites by the other program, with names of other lengths and new amounts.
  std::string sets;
  std::mt19937 rng(31);
  for (int k = 0; k < 40; ++k) {
    const int32_t r = 1 + static_cast<int32_t>(rng() % 4500u);
    const std::string name = k % 7 ? "P" + std::to_string(rng() % 100000) : "";
    const double amt = static_cast<int>(rng() % 200001 - 100000) / 100.0;
    PyRow row = oracle.at(r);
    row.name = name;
    row.amt = amt;
    oracle.rewrite(r, row);
    sets += "$t->set_record(" + std::to_string(r - 1) + ", '" + name + "', " + number_text(amt) +
            ", '" + row.born + "') or die $t->errstr;\n";
  }
  write_text(dir.file("update.pl"), "use XBase;\nmy $t = XBase->new('" + dbf +
                                        "') or die XBase->errstr;\n$t->attach_index('" + cdx +
                                        "') or die $t->errstr;\n" + sets + "$t->close;\n");
  int status = 0;
  // Whether the other program takes a record's old keys out depends on the order of its
  // hash tables: in some orders it leaves every old key in place. A fixed order that
  // does takes them out keeps the run repeatable.
  const std::string out =
      run("PERL_HASH_SEED=0 PERL_PERTURB_KEYS=0 perl " + dir.file("update.pl"), &status);
  ASSERT_EQ(status, 0) << out;

  table = std::make_unique<IndexedTable>(dbf);
  auto file = std::make_unique<ZKobjCDXFile>(table.get(), cdx, true, false, false, false);
  ASSERT_TRUE(file->CREATEOK);
  table->index = file.get();
  ZKobjIndexTag* name = file->TAGBYNAME("NAME");
  ZKobjIndexTag* amt = file->TAGBYNAME("AMT");
  ASSERT_TRUE(name && amt);
  // The other program puts a new key after the equal keys already there, not in
  // record order: every key is found, and each tag holds each record once with its
  // key, the keys in order.
  auto first_of = [](ZKobjIndexTag* tag, auto put) {
    ZKobjIndexKeyData key(256);
    put(key);
    tag->ADJUSTVALUE(key, true);
    key.TAG = -1;
    return tag->KEYFIND(key);
  };
  for (int32_t r = 1; r <= oracle.count(); ++r) {
    const PyRow& row = oracle.at(r);
    const int32_t by_name = first_of(name, [&](TzkVariant& k) { k.PUTSTRING(row.name); });
    ASSERT_GT(by_name, 0) << "NAME of " << r;
    ASSERT_EQ(oracle.at(by_name).name, row.name) << r;
    const int32_t by_amt = first_of(amt, [&](TzkVariant& k) { k.PUTFLOAT(row.amt); });
    ASSERT_GT(by_amt, 0) << "AMT of " << r;
    ASSERT_EQ(oracle.at(by_amt).amt, row.amt) << r;
  }
  oracle.expect_same_entries("NAME", indextest::records(*name), "after the other program");
  oracle.expect_same_entries("AMT", indextest::records(*amt), "after the other program");
  // Further writes here on the pages the other program laid out.
  for (int k = 0; k < 60; ++k) {
    const int32_t r = 1 + static_cast<int32_t>(rng() % 4500u);
    PyRow row = oracle.at(r);
    row.name = "R" + std::to_string(rng() % 1000);
    row.amt = static_cast<int>(rng() % 20001 - 10000) / 100.0;
    table->rewrite(r, {row.name, number_text(row.amt), row.born});
    oracle.rewrite(r, row);
  }
  table->index = nullptr;
  file.reset();
  const PerlView view = perl_view(dir, cdx, {{"NAME", 'C'}, {"AMT", 'N'}});
  EXPECT_EQ(view.tags, (std::vector<std::string>{"AMT", "NAME"}));
  for (const char* tag : {"NAME", "AMT"}) {
    auto it = view.dumps.find(tag);
    ASSERT_NE(it, view.dumps.end()) << tag;
    oracle.expect_same_entries(tag, it->second.records, "read back");
  }
}

}  // namespace
