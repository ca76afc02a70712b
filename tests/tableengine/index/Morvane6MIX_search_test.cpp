// Seeks in the memory index, which keeps its interior pages decoded and finds its place
// on them by halving: every find, over tags of every kind of key, gives what a plain scan
// of the tag's keys in stored order gives, and what the same tag in a disk file gives
// (whose seeks compare entry by entry); the path it leaves reads on as that one does.
// Also: the store of kept pages, and the reads of a warm find.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../TableEngineTestSupport.h"
#include "CDXTestFile.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6Tools.h"
#include "tableengine/index/Morvane6CDX.h"
#include "tableengine/index/Morvane6Index_pages.h"
#include "tableengine/index/Morvane6MIX.h"

namespace {

using cdxtest::Entries;
using cdxtest::OneTagFile;
using tabletest::FieldDef;
using namespace Morvane6CDX;
using Morvane6Globals::NEXT_RECORD;
using Morvane6Globals::PREV_RECORD;
using Morvane6Globals::SAME_RECORD;

constexpr int32_t kMaxInt = std::numeric_limits<int32_t>::max();

const std::vector<FieldDef> kFields = {{"NAME", 'C', 12, 0}, {"AMT", 'N', 6, 0}};

std::string record(const std::string& name, int amount) {
  std::string r = name;
  r.resize(12, ' ');
  std::string a = std::to_string(amount);
  a.insert(0, 6 - std::min<size_t>(a.size(), 6), ' ');
  return r + a;
}

// Names drawn from a few letters with many repeats, so that runs of equal keys and of
// keys that begin one another cross leaves and interior pages.
std::vector<std::string> drawn_names(int count, uint32_t seed, const std::string& letters,
                                     int longest) {
  std::mt19937 rng(seed);
  std::vector<std::string> common = {"SMITH", "SMITHS", "SMIT", "S", "JONES", "JONESA"};
  std::vector<std::string> out;
  for (int k = 0; k < count; ++k) {
    if (rng() % 3 == 0) {
      out.push_back(common[rng() % common.size()]);
      continue;
    }
    std::string name(1 + rng() % static_cast<uint32_t>(longest), ' ');
    for (char& ch : name) ch = letters[rng() % letters.size()];
    out.push_back(name);
  }
  return out;
}

struct DataSet {
  const char* name;
  std::vector<std::string> names;
  const char* key;  // the key expression
  bool ascending, unique;
  ZKsetCDXCollateType collate;
  bool halved;   // the memory index's interior pages are searched by halving
  bool ordered;  // one order for every search key: a plain scan finds as a seek does
};

std::vector<DataSet> data_sets() {
  std::vector<std::string> with_blanks = drawn_names(1500, 11, "AB ", 8);
  // Bytes below the blank sort before it, also where they follow a key's last byte
  // ("A", 1 before "A"): pages holding them are in the order seeks halve by.
  std::vector<std::string> below_blank = drawn_names(1500, 12, "AB\x01", 6);
  std::vector<std::string> zero_bytes = drawn_names(1500, 14, std::string("AB\0", 3), 6);
  // Long runs of such keys: the interior pages hold them next to each other.
  std::vector<std::string> below_blank_runs;
  const char* tricky[] = {"A",
                          "A\x01",
                          "A\x01\x01",
                          "A\x02",
                          "AB",
                          "A B",
                          "A\x01"
                          "B",
                          "B",
                          "B\x01",
                          "A\x1F"};
  for (int k = 0; k < 1200; ++k) below_blank_runs.push_back(tricky[(k / 40) % 10]);
  std::vector<std::string> with_empty = drawn_names(1500, 13, "ABC", 5);
  for (size_t k = 0; k < with_empty.size(); k += 7) with_empty[k].clear();
  std::vector<std::string> general = {"JOHN",
                                      "John",
                                      "\xC9MILE",
                                      "EMILE",
                                      "\xE9mile Z",
                                      "M\xDCLLER",
                                      "MUELLER",
                                      "STRA\xDF"
                                      "E",
                                      "STRASSE",
                                      "AE",
                                      "\xC6",
                                      "O'NEIL",
                                      "ONEIL",
                                      "Z",
                                      "zz"};
  std::vector<std::string> many_general;
  for (int k = 0; k < 1500; ++k)
    many_general.push_back(general[static_cast<size_t>(k * 7) % general.size()]);
  return {
      {"duplicates", drawn_names(3000, 1, "ABCD", 6), "NAME", true, false,
       ZKsetCDXCollateType::Machine, true, true},
      {"duplicates descending", drawn_names(3000, 1, "ABCD", 6), "NAME", false, false,
       ZKsetCDXCollateType::Machine, true, true},
      {"unique", drawn_names(3000, 2, "ABCD", 6), "NAME", true, true, ZKsetCDXCollateType::Machine,
       true, true},
      {"unique descending", drawn_names(3000, 2, "ABCD", 6), "NAME", false, true,
       ZKsetCDXCollateType::Machine, true, true},
      {"prefix chains", drawn_names(3000, 3, "AB", 11), "NAME", true, false,
       ZKsetCDXCollateType::Machine, true, true},
      {"inner blanks", with_blanks, "NAME", true, false, ZKsetCDXCollateType::Machine, true, true},
      {"bytes below the blank", below_blank, "NAME", true, false, ZKsetCDXCollateType::Machine,
       true, true},
      {"bytes below the blank in runs", below_blank_runs, "NAME", true, false,
       ZKsetCDXCollateType::Machine, true, true},
      {"zero bytes", zero_bytes, "NAME", true, false, ZKsetCDXCollateType::Machine, true, true},
      {"empty keys", with_empty, "NAME", true, false, ZKsetCDXCollateType::Machine, true, true},
      {"numbers", drawn_names(3000, 4, "AB", 3), "AMT", true, false, ZKsetCDXCollateType::Machine,
       true, true},
      {"numbers descending", drawn_names(3000, 4, "AB", 3), "AMT", false, false,
       ZKsetCDXCollateType::Machine, true, true},
      {"general collation", many_general, "NAME", true, false, ZKsetCDXCollateType::General, true,
       true},
      {"long keys", drawn_names(2000, 5, "ABC", 12), "NAME+NAME+NAME", true, false,
       ZKsetCDXCollateType::Machine, true, true},
      {"one leaf",
       {"SMITH", "JONES", "SMIT", "SMITH", ""},
       "NAME",
       true,
       false,
       ZKsetCDXCollateType::Machine,
       false,
       true},
      {"empty tag", {}, "NAME", true, false, ZKsetCDXCollateType::Machine, false, true},
  };
}

// Amounts with repeats and both signs, from the record's position.
int amount_of(size_t k) { return static_cast<int>((k * 7919) % 101) - 50; }

// One probe: the find's key, record (-1 any, kMaxInt past all equal keys) and matching.
struct Probe {
  std::string text;
  double number = 0;
  int32_t tag = -1;
  bool exact = true;
};

// What a find gives and where it leaves the tag.
struct Outcome {
  int32_t found = 0;
  bool eof = false;
  std::string key;        // the current key when found
  int32_t same = 0;       // KEYREAD(SAME_RECORD) after it, when not at the end
  int32_t next = 0;       // then KEYREAD(NEXT_RECORD)
  int32_t previous = 0;   // KEYREAD(PREV_RECORD) after the same find again
  int32_t duplicate = 0;  // HUNTDUPLICATE of the same key
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{found " << o.found << " eof " << o.eof << " key '" << o.key << "' same " << o.same
            << " next " << o.next << " prev " << o.previous << " dup " << o.duplicate << "}";
}

ZKobjIndexKeyData key_of(const ZKobjCDXTag& tag, const Probe& p) {
  ZKobjIndexKeyData key(256);
  if (tag.KEYTYPE == 'N')
    key.PUTFLOAT(p.number);
  else
    key.PUTSTRING(p.text);
  key.TAG = p.tag;
  return key;
}

Outcome run(ZKO_dBaseFld& table, ZKobjCDXTag& tag, const Probe& p) {
  table.ZKVEXACTMATCH = p.exact;
  ZKobjIndexKeyData key = key_of(tag, p);
  Outcome o;
  o.found = tag.KEYFIND(key);
  o.eof = tag.TAGEOF;
  if (o.found) o.key = std::string(tag.CURKEYINFO->bytes());
  if (!o.eof) {
    o.same = tag.KEYREAD(SAME_RECORD);
    o.next = tag.KEYREAD(NEXT_RECORD);
    tag.KEYFIND(key);
    o.previous = tag.KEYREAD(PREV_RECORD);
  }
  o.duplicate = tag.HUNTDUPLICATE(key);
  return o;
}

// The tag's entries in stored order, as its pages hold them.
struct Stored {
  Entries entries;
  std::vector<std::unique_ptr<ZKobjIndexKeyData>> keys;
};

Stored stored_of(ZKobjCDXTag& tag, bool ascending) {
  Stored s;
  s.entries = cdxtest::walk(tag, !ascending);
  for (const auto& [bytes, rec] : s.entries) {
    auto e = std::make_unique<ZKobjIndexKeyData>(256);
    e->PUTBINARY(bytes.data(), static_cast<int32_t>(bytes.size()));
    if (tag.form() == key_form::machine_text) e->SETTYPEOFVAR(zkvtText);
    e->TAG = e->XTRA = rec;
    s.keys.push_back(std::move(e));
  }
  return s;
}

// The plain scan: the first stored entry the seek does not pass over, compared as the
// tag compares. READ_NEXT: the stored position reading forward moves to (+1, or -1 for
// a tag read inverted).
Outcome scan(ZKobjCDXTag& tag, const Stored& stored, int read_next, const Probe& p) {
  ZKobjIndexKeyData k = key_of(tag, p);
  tag.ADJUSTVALUE(k, false);
  auto first_not_passed = [&](int32_t rec, int32_t partial, int32_t* r) {
    for (size_t i = 0; i < stored.keys.size(); ++i) {
      int32_t c = tag.compare_key(&k, stored.keys[i].get(), partial);
      const int32_t at = stored.keys[i]->TAG;
      if (c == 0 && rec == kMaxInt) c = 1;
      if (c == 0 && rec != -1) c = at < rec ? 1 : (at > rec ? -1 : 0);
      if (c <= 0) {
        *r = c;
        return static_cast<int>(i);
      }
    }
    *r = 1;
    return -1;
  };
  // A seek for any record lands on the first entry in the tag's order that does not
  // follow the key: in a tag read inverted, the last stored one that does not (at the
  // end of the equal keys, or before the first that follows the key).
  const auto land = [&](int32_t partial, int32_t* r) {
    if (read_next > 0 || p.tag != -1) return first_not_passed(p.tag, partial, r);
    int32_t past = 1;
    const int after = first_not_passed(kMaxInt, partial, &past);
    const int at = (after < 0 ? static_cast<int>(stored.keys.size()) : after) - 1;
    *r = at < 0
             ? 1
             : (tag.compare_key(&k, stored.keys[static_cast<size_t>(at)].get(), partial) == 0 ? 0
                                                                                              : -1);
    return at;
  };
  // The empty search text stands for the blank key, which only a blank key matches.
  const bool blank = tag.KEYTYPE == 'C' && p.text.empty();
  const Entries& e = stored.entries;
  Outcome o;
  int32_t r = 1;
  const int at = land(p.exact || blank ? -1 : 0, &r);
  o.eof = at < 0;
  if (at >= 0) {
    if (r == 0) {
      o.found = e[static_cast<size_t>(at)].second;
      o.key = e[static_cast<size_t>(at)].first;
    }
    o.same = e[static_cast<size_t>(at)].second;
    const int n = at + read_next;
    o.next = n >= 0 && n < static_cast<int>(e.size()) ? e[static_cast<size_t>(n)].second : 0;
    const int b = at - read_next;
    o.previous = b >= 0 && b < static_cast<int>(e.size()) ? e[static_cast<size_t>(b)].second : 0;
  }
  int32_t rd = 1;
  const int dup = land(-1, &rd);
  o.duplicate = dup >= 0 && rd == 0 ? e[static_cast<size_t>(dup)].second : 0;
  return o;
}

// The first and last key of every leaf of a memory tag of text keys: the entries next
// to a page boundary, where a search by halving could stop on the wrong side.
std::vector<std::string> leaf_edges(ZKobjMIXFile& file, const ZKobjCDXTag& tag) {
  std::vector<std::string> out;
  uint8_t page[CDXBLOKSIZE];
  for (int32_t b = 0; b < file.MEMCOLL.Count(); ++b) {
    if (b == tag.TAGBLOCK || b == tag.TAGBLOCK + 1 || !file.PAGEREAD(b, page, CDXBLOKSIZE))
      continue;
    if (Morvane6Tools::get_le16(page) != 2 && Morvane6Tools::get_le16(page) != 3) continue;
    std::vector<std::string> keys;
    EXPECT_TRUE(decode_leaf(page, tag.KEYLENGTH, key_form::machine_text,
                            [&](std::string_view key, uint32_t) { keys.emplace_back(key); }));
    if (keys.empty()) continue;
    out.push_back(keys.front());
    out.push_back(keys.back());
  }
  return out;
}

// The probes of some keys: each key, padded, cut short, lengthened and moved by one at
// its end; keys before the first and after the last; with any record, past all equal
// keys and (exact) the record given; exact and not.
std::vector<Probe> text_probes(const std::map<std::string, int32_t>& keys) {
  std::vector<Probe> out;
  auto add = [&](const std::string& text, int32_t rec) {
    for (bool exact : {true, false}) out.push_back({text, 0, -1, exact});
    out.push_back({text, 0, kMaxInt, rec == 0});
    if (rec > 0) out.push_back({text, 0, rec, true});
  };
  for (const auto& [n, rec] : keys) {
    add(n, rec);
    add(n + "  ", 0);
    add(n + "!", 0);
    if (n.size() > 1) add(n.substr(0, n.size() - 1), 0);
    if (!n.empty()) {
      std::string down = n;
      --down.back();
      add(down, 0);
    }
  }
  for (const char* t : {" ", "\x01", "0", "~~~~"}) add(t, 0);
  return out;
}

std::vector<Probe> number_probes(const std::vector<int>& amounts) {
  std::vector<Probe> out;
  std::map<int, int32_t> seen;
  for (size_t k = 0; k < amounts.size(); ++k) seen.emplace(amounts[k], static_cast<int32_t>(k + 1));
  for (const auto& [v, rec] : seen) {
    for (bool exact : {true, false}) out.push_back({{}, static_cast<double>(v), -1, exact});
    out.push_back({{}, static_cast<double>(v), kMaxInt, true});
    out.push_back({{}, static_cast<double>(v), rec, true});
    out.push_back({{}, v + 0.5, -1, true});
  }
  for (double v : {-1000.0, 1000.0}) out.push_back({{}, v, -1, true});
  return out;
}

// Every leaf of a memory tag loaded into a page: how many there are, how many were found
// in search order while they were decoded, and how many of those findings differ from
// the order of their neighbouring pairs.
struct LeafOrders {
  int leaves = 0, in_order = 0, mismatched = 0;
};

LeafOrders leaf_orders(ZKobjMIXFile& file, ZKobjCDXTag& tag) {
  LeafOrders out;
  uint8_t page[CDXBLOKSIZE];
  for (int32_t b = 0; b < file.MEMCOLL.Count(); ++b) {
    if (b == tag.TAGBLOCK || b == tag.TAGBLOCK + 1 || !file.PAGEREAD(b, page, CDXBLOKSIZE))
      continue;
    if (Morvane6Tools::get_le16(page) != 2 && Morvane6Tools::get_le16(page) != 3) continue;
    ZKobjIndexKey leaf(&tag, nullptr, b);
    bool pairs = true;
    for (int32_t k = 1; k < leaf.Count(); ++k)
      pairs = pairs && tag.checked_order(*leaf.Items(k - 1), *leaf.Items(k), true);
    ++out.leaves;
    out.in_order += leaf.in_search_order;
    out.mismatched += leaf.in_search_order != pairs;
  }
  return out;
}

class MIXSearch : public ::testing::Test {
 protected:
  std::string make_table(const std::vector<std::string>& names) {
    std::vector<std::string> records;
    for (size_t k = 0; k < names.size(); ++k) records.push_back(record(names[k], amount_of(k)));
    std::string path = dir_.file("t.dbf");
    tabletest::write_all(path, tabletest::table_image(0x03, kFields, records));
    return path;
  }
  std::string idx() const { return dir_.file("t.idx"); }
  tabletest::ScratchDir dir_;
};

ZKobjCDXTag* memory_tag(ZKobjMIXFile& file, const DataSet& d) {
  ZKBYTCDXCOLLATEINFO = d.collate;
  EXPECT_TRUE(file.ADDTAG("t", d.key, {}, d.ascending, d.unique));
  ZKBYTCDXCOLLATEINFO = ZKsetCDXCollateType::Machine;
  return static_cast<ZKobjCDXTag*>(file.TAGBYNUMBER(0));
}

// Compares every probe on the memory tag with the plain scan and with the disk tag.
void compare_all(ZKO_dBaseFld& table, ZKobjCDXTag& mem, ZKobjCDXTag& disk, bool ascending,
                 const std::vector<Probe>& probes, bool against_scan) {
  const Stored stored = stored_of(mem, ascending);
  ASSERT_EQ(stored.entries, cdxtest::walk(disk, !ascending));
  for (const Probe& p : probes) {
    SCOPED_TRACE("probe '" + p.text + "' " + std::to_string(p.number) + " tag " +
                 std::to_string(p.tag) + (p.exact ? " exact" : " partial"));
    const Outcome m = run(table, mem, p);
    EXPECT_EQ(m, run(table, disk, p));
    if (against_scan) {
      EXPECT_EQ(m, scan(mem, stored, ascending ? 1 : -1, p));
    }
  }
  table.ZKVEXACTMATCH = true;
}

// Some keys of a table of names: the leaf edges of the memory tag (text keys), and every
// tenth name besides; each with the first record that holds it.
std::map<std::string, int32_t> probe_keys(ZKobjMIXFile& file, const ZKobjCDXTag& tag,
                                          const std::vector<std::string>& names) {
  std::map<std::string, int32_t> first;
  for (size_t k = 0; k < names.size(); ++k) first.emplace(names[k], static_cast<int32_t>(k + 1));
  std::map<std::string, int32_t> keys;
  if (tag.form() == key_form::machine_text)
    for (const std::string& edge : leaf_edges(file, tag)) keys.emplace(edge, first[edge]);
  size_t k = 0;
  for (const auto& [name, rec] : first)
    if (k++ % 10 == 0 || first.size() < 40) keys.emplace(name, rec);
  return keys;
}

TEST_F(MIXSearch, FindsAsAPlainScanAndAsTheDiskTag) {
  for (const DataSet& d : data_sets()) {
    SCOPED_TRACE(d.name);
    std::string path = make_table(d.names);
    ZKO_dBaseFld table(path, "", true, false);
    ZKobjMIXFile file(&table, "m");
    ZKobjCDXTag* mem = memory_tag(file, d);
    OneTagFile disk_file(&table, idx(), true);
    ZKobjCDXTag* disk = disk_file.build(d.key, {}, d.ascending, d.unique, d.collate);
    std::vector<Probe> probes;
    if (std::string(d.key) == "AMT") {
      std::vector<int> amounts;
      for (size_t k = 0; k < d.names.size(); ++k) amounts.push_back(amount_of(k));
      probes = number_probes(amounts);
    } else {
      probes = text_probes(probe_keys(file, *mem, d.names));
    }
    compare_all(table, *mem, *disk, d.ascending, probes, d.ordered);
    // The interior pages the finds passed were checked and searched by halving.
    if (d.halved) {
      ASSERT_TRUE(mem->ROOTPAGE && mem->ROOTPAGE->is_interior());
      EXPECT_TRUE(mem->ROOTPAGE->in_search_order);
      ASSERT_TRUE(mem->ROOTPAGE->CHILD);
    }
    // Leaves are checked while they are decoded: as every neighbouring pair would be. A
    // build writes them all in that order.
    const LeafOrders orders = leaf_orders(file, *mem);
    EXPECT_EQ(orders.mismatched, 0);
    EXPECT_EQ(orders.in_order, orders.leaves);
  }
}

// Keys added one by one split leaves and interior pages; keys taken out empty some
// leaves, whose entries leave their parents. Both tags get the same changes.
TEST_F(MIXSearch, FindsAsTheDiskTagAfterAddsAndDeletes) {
  for (bool ascending : {true, false}) {
    SCOPED_TRACE(ascending ? "ascending" : "descending");
    DataSet d = data_sets()[0];
    d.ascending = ascending;
    std::string path = make_table(d.names);
    ZKO_dBaseFld table(path, "", true, false);
    table.ZKVEXACTMATCH = true;
    ZKobjMIXFile file(&table, "m");
    ZKobjCDXTag* mem = memory_tag(file, d);
    OneTagFile disk_file(&table, idx(), true);
    ZKobjCDXTag* disk = disk_file.build(d.key, {}, d.ascending, d.unique, d.collate);
    std::mt19937 rng(21);
    std::vector<std::string> names = d.names;
    for (int k = 0; k < 1500; ++k) {
      std::string name = k % 2 ? std::string("SMITH") : std::string(1 + rng() % 6, 'A');
      for (char& ch : name)
        if (k % 2 == 0) ch = static_cast<char>('A' + rng() % 4);
      const int32_t rec = static_cast<int32_t>(d.names.size()) + 1 + k;
      for (ZKobjCDXTag* tag : {mem, disk}) {
        ZKobjIndexKeyData key(256);
        key.PUTSTRING(name);
        key.TAG = rec;
        ASSERT_TRUE(tag->KEYADD(key));
      }
      names.push_back(name);
    }
    // Every key of a few names goes, the equal runs of "SMITH" and "S" among them.
    int deleted = 0;
    for (const auto& [name, rec] : cdxtest::walk(*mem)) {
      if (name != "SMITH" && name != "S" && name.rfind("AB", 0) != 0) continue;
      for (ZKobjCDXTag* tag : {mem, disk}) {
        ZKobjIndexKeyData key(256);
        key.PUTSTRING(name);
        key.TAG = rec;
        ASSERT_EQ(tag->KEYFIND(key), rec);
        tag->ROOTPAGE->DELETEKEY();
        tag->TAGCLOSE();
      }
      ++deleted;
    }
    ASSERT_GT(deleted, 500);
    // The records added have no rows in the table: the probes come from the tag.
    compare_all(table, *mem, *disk, ascending, text_probes(probe_keys(file, *mem, names)), true);
  }
}

// A warm find reads at most its leaf: the interior pages stay decoded, and the tag is
// not opened again.
TEST_F(MIXSearch, WarmFindReadsOnlyItsLeaf) {
  class CountingMIX : public ZKobjMIXFile {
   public:
    using ZKobjMIXFile::ZKobjMIXFile;
    bool PAGEREAD(int64_t BLOK, void* PAGE, int32_t SIZE) override {
      const bool ok = ZKobjMIXFile::PAGEREAD(BLOK, PAGE, SIZE);
      count(ok ? static_cast<const uint8_t*>(PAGE) : nullptr, SIZE);
      return ok;
    }
    // Pages decoded where they lie are reads too.
    const uint8_t* page_view(int64_t BLOK, int32_t SIZE) const override {
      const uint8_t* page = ZKobjMIXFile::page_view(BLOK, SIZE);
      const_cast<CountingMIX*>(this)->count(page, SIZE);
      return page;
    }
    void count(const uint8_t* page, int32_t size) {
      ++reads;
      if (page && size == CDXBLOKSIZE && (Morvane6Tools::get_le16(page) & 2) == 0) ++interior_reads;
    }
    int reads = 0, interior_reads = 0;
  };
  for (bool ascending : {true, false}) {
    SCOPED_TRACE(ascending ? "ascending" : "descending");
    std::vector<std::string> names = drawn_names(6000, 7, "ABCDEFGH", 9);
    std::string path = make_table(names);
    ZKO_dBaseFld table(path, "", true, false);
    CountingMIX file(&table, "m");
    ASSERT_TRUE(file.ADDTAG("t", "NAME", {}, ascending, false));
    ZKobjIndexTag* tag = file.TAGBYNUMBER(0);
    table.ZKVEXACTMATCH = true;
    auto find_all = [&] {
      for (size_t k = 0; k < names.size(); k += 3) {
        ZKobjIndexKeyData key(256);
        key.PUTSTRING(names[k]);
        key.TAG = -1;
        ASSERT_NE(tag->KEYFIND(key), 0) << names[k];
      }
    };
    find_all();
    file.reads = file.interior_reads = 0;
    find_all();
    EXPECT_EQ(file.interior_reads, 0);
    EXPECT_LE(file.reads, static_cast<int>(names.size() + 2) / 3);
    EXPECT_GT(file.reads, 0);
  }
}

// The store of kept pages against a map: numbers that share their place, runs that wrap
// round the end, removals from the middle of a run, growth.
TEST(PageStore, HoldsWhatAMapHolds) {
  struct Case {
    const char* name;
    int32_t step;  // numbers are multiples of it
    int count;
  };
  const Case cases[] = {{"pages of 512 bytes", 512, 3000},
                        {"block numbers", 1, 3000},
                        {"few", 1024, 5},
                        {"one place apart", 1 << 27, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(5);
    Morvane6Index::page_store store;
    std::map<int32_t, ZKobjIndexKey*> model;
    for (int round = 0; round < 4 * c.count; ++round) {
      const int32_t number =
          c.step * (1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(c.count)));
      if (rng() % 3 != 0 && !model.contains(number)) {
        auto page = std::make_unique<ZKobjIndexKey>(nullptr, nullptr, 0);
        page->PAGE = number;
        model[number] = page.get();
        store.put(number, std::move(page));
      } else {
        std::unique_ptr<ZKobjIndexKey> page = store.take(number);
        auto it = model.find(number);
        ASSERT_EQ(page.get(), it == model.end() ? nullptr : it->second) << number;
        if (it != model.end()) model.erase(it);
      }
      if (round % 97 == 0) {
        for (const auto& [n, p] : model) ASSERT_TRUE(store.contains(n)) << n;
      }
    }
    EXPECT_EQ(store.empty(), model.empty());
    for (const auto& [n, p] : model) EXPECT_EQ(store.take(n).get(), p);
    EXPECT_TRUE(store.empty());
    EXPECT_FALSE(store.contains(c.step));
  }
}

}  // namespace

// GENERAL keys are the weights of the text without its trailing blanks: a blank key is
// empty, and control characters weigh less than the blank (CHR(13) and CHR(16) 0x10, the
// blank and a tab 0x11, "!" 0x12). Keys count as padded with the blank's weight, in the
// build, in the order checks of the pages and in every seek: six CHR(16) before CHR(13)
// before the blank, "A" + CHR(13) before "A" before "A!". Memory and disk tags, built
// over the table and kept key by key, walk so and find so.
TEST_F(MIXSearch, GeneralOrderOfBlanksAndBytesBelowTheBlank) {
  const std::vector<std::string> names = {"",  "\r", std::string(6, '\x10'), "A", "A\r", "A!",
                                          "B", "\t"};
  // Records in ascending order: the blank and the tab weigh the same (by record).
  const std::vector<int32_t> ascending = {3, 2, 1, 8, 5, 4, 6, 7};
  struct Probe {
    const char* text;
    bool exact;
    int32_t found;
  };
  const Probe probes[] = {
      {"", false, 1},                      // the empty text: the blank key only
      {" ", false, 1},                     // the blank key
      {"  ", true, 1},  {"", true, 1},     // exact: as blanks
      {"\t", false, 1}, {"\r", false, 3},  // CHR(13) weighs as CHR(16) and begins six of them
      {"\r", true, 2},  {"A", false, 5},   // "A" + CHR(13) begins with "A"
      {"A", true, 4},   {"A!", false, 6}, {"B", false, 7}, {"C", false, 0}, {"\x10", true, 2},
  };
  for (const bool kept : {false, true}) {
    for (const bool memory : {true, false}) {
      for (const bool up : {true, false}) {
        SCOPED_TRACE(std::string(memory ? "memory" : "disk") +
                     (kept ? ", kept key by key" : ", built") +
                     (up ? ", ascending" : ", descending"));
        ZKO_dBaseFld table(make_table(kept ? std::vector<std::string>{} : names), "", true, false);
        ZKobjMIXFile mem_file(&table, "m");
        std::unique_ptr<OneTagFile> disk_file;
        ZKobjCDXTag* tag = nullptr;
        if (memory) {
          ZKBYTCDXCOLLATEINFO = ZKsetCDXCollateType::General;
          ASSERT_TRUE(mem_file.ADDTAG("t", "NAME", {}, up, false));
          ZKBYTCDXCOLLATEINFO = ZKsetCDXCollateType::Machine;
          tag = static_cast<ZKobjCDXTag*>(mem_file.TAGBYNUMBER(0));
        } else {
          std::remove(idx().c_str());
          disk_file = std::make_unique<OneTagFile>(&table, idx(), true);
          tag = disk_file->build("NAME", {}, up, false, ZKsetCDXCollateType::General);
        }
        if (kept) {
          for (size_t k = 0; k < names.size(); ++k) {
            ZKobjIndexKeyData key(256);
            key.PUTSTRING(Morvane6Tools::PADR(names[k], 12));
            key.TAG = static_cast<int32_t>(k + 1);
            ASSERT_TRUE(tag->KEYADD(key));
            tag->TAGCLOSE();
          }
        }
        std::vector<int32_t> walked;
        for (const auto& [bytes, rec] : cdxtest::walk(*tag)) walked.push_back(rec);
        std::vector<int32_t> back;
        for (const auto& [bytes, rec] : cdxtest::walk(*tag, true)) back.push_back(rec);
        std::reverse(back.begin(), back.end());
        EXPECT_EQ(back, walked);
        // The key of each record in the order walked: equal keys aside, the tag's order.
        std::vector<std::string> keys, want;
        for (int32_t r : walked) keys.push_back(names[static_cast<size_t>(r - 1)]);
        for (int32_t r : ascending) want.push_back(names[static_cast<size_t>(r - 1)]);
        if (!up) std::reverse(want.begin(), want.end());
        for (std::vector<std::string>* k : {&keys, &want})
          for (std::string& s : *k)
            if (s == "\t") s = "";
        EXPECT_EQ(keys, want);
        if (up) {
          EXPECT_EQ(walked, ascending);
          for (const Probe& p : probes) {
            SCOPED_TRACE(std::string("seek '") + p.text + (p.exact ? "' exact" : "'"));
            table.ZKVEXACTMATCH = p.exact;
            ZKobjIndexKeyData key(256);
            key.PUTSTRING(p.text);
            key.TAG = -1;
            EXPECT_EQ(tag->KEYFIND(key), p.found);
          }
          table.ZKVEXACTMATCH = true;
        }
        tag->TAGCLOSE();
      }
    }
  }
}

// Many pages of such keys, with weights at the blank's and around it at their ends ("/"
// weighs what the pages pad their keys with, and is dropped at the end of a key as the
// pages drop it): the tags walk in the one order and an exact seek of a name lands on
// the first record in that order whose key counts as equal to it.
TEST_F(MIXSearch, GeneralKeysBelowAndAboveTheBlankOverManyPages) {
  const char* const parts[] = {"", " ", "\r", "\x10", "\t", "!", "/", "A", "B", "\xC9", "a"};
  std::mt19937 rng(64);
  std::vector<std::string> names;
  for (int k = 0; k < 1200; ++k) {
    std::string n;
    for (int p = 0, count = 1 + static_cast<int>(rng() % 4); p < count; ++p) n += parts[rng() % 11];
    names.push_back(n.substr(0, 12));
  }
  ZKO_dBaseFld table(make_table(names), "", true, false);
  ZKobjMIXFile mem_file(&table, "m");
  ZKBYTCDXCOLLATEINFO = ZKsetCDXCollateType::General;
  ASSERT_TRUE(mem_file.ADDTAG("t", "NAME", {}, true, false));
  ZKBYTCDXCOLLATEINFO = ZKsetCDXCollateType::Machine;
  OneTagFile disk_file(&table, idx(), true);
  for (ZKobjCDXTag* tag :
       {static_cast<ZKobjCDXTag*>(mem_file.TAGBYNUMBER(0)),
        disk_file.build("NAME", {}, true, false, ZKsetCDXCollateType::General)}) {
    SCOPED_TRACE(tag == mem_file.TAGBYNUMBER(0) ? "memory" : "disk");
    const Entries walked = cdxtest::walk(*tag);
    ASSERT_EQ(walked.size(), names.size());
    for (size_t k = 1; k < walked.size(); ++k) {
      const int c = compare_general(walked[k - 1].first, walked[k].first, -1);
      EXPECT_TRUE(c < 0 || (c == 0 && walked[k - 1].second < walked[k].second)) << "at " << k;
    }
    table.ZKVEXACTMATCH = true;
    for (size_t r = 0; r < names.size(); r += 3) {
      ZKobjIndexKeyData key(256);
      key.PUTSTRING(names[r]);
      key.TAG = -1;
      const int32_t found = tag->KEYFIND(key);
      ZKobjIndexKeyData stored(256);
      stored.PUTSTRING(Morvane6Tools::PADR(names[r], 12));
      tag->ADJUSTVALUE(stored, true);
      int32_t want = 0;
      for (const auto& [bytes, rec] : walked)
        if (compare_general(bytes, stored.bytes(), -1) == 0) {
          want = rec;
          break;
        }
      EXPECT_EQ(found, want) << "name of record " << r + 1;
    }
  }
}
