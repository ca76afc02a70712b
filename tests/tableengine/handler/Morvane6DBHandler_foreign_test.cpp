// Index files that other programs wrote (kept in a folder of their tables beside the
// source tree, never copied into it): each tag walks both ways in the order its
// table's values give, every key is found, and after 50 appends and rewrites made
// here, and again after a rebuild, the tag walks in order and Perl's XBase::Index
// reads the same order.
// Files that are damaged or stale as they stand are refused or walked as they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "HandlerTestSupport.h"
#include "classlib/Text.h"

namespace {

namespace fs = std::filesystem;
using handlertest::error_of;
using handlertest::peer_fixtures_dir;
using handlertest::walk_back;
using handlertest::walk_forward;

enum class value_kind { text, integer };

struct TagCase {
  const char* tag;    // as the file names it (an NDX file's one tag: its base name)
  const char* field;  // the field its key is made of
  value_kind kind;
  bool not_deleted;  // FOR .NOT.DELETED()
  // A tag the file holds stale: the records of its keys in their stored order. A walk
  // gives them up to the first that is no record of the table, or the file is refused
  // as corrupted; no writes follow.
  std::vector<int32_t> as_stored = {};
};

struct FileCase {
  const char* source;  // folder
  const char* table;
  const char* index;
  std::vector<TagCase> tags;
  // A file refused as it stands: the message of selecting it, "%s" for its path.
  const char* refused = nullptr;
  bool perl_reads = true;  // XBase::Index reads this file
};

const FileCase kFiles[] = {
    {"dbfdatareader",
     "calls.dbf",
     "calls.CDX",
     {{"CALL_ID", "CALL_ID", value_kind::integer, false},
      {"CONTACT_ID", "CONTACT_ID", value_kind::integer, false}}},
    {"dbfdatareader",
     "contacts.dbf",
     "contacts.CDX",
     {{"CONTACT_ID", "CONTACT_ID", value_kind::integer, false},
      {"TYPE_ID", "CONTACT_TY", value_kind::integer, false}}},
    {"dbfdatareader",
     "setup.dbf",
     "setup.CDX",
     {{"KEY_NAME", "KEY_NAME", value_kind::text, false}}},
    {"dbfdatareader",
     "types.dbf",
     "types.CDX",
     {{"TYPE_ID", "CONTACT_TY", value_kind::integer, false}}},
    {"go-dbase",
     "employees.dbf",
     "employees.CDX",
     {{"DEPARTMENT", "DEPARTMENT", value_kind::text, false},
      {"EMAILNAME", "EMAILNAME", value_kind::text, false},
      {"LASTNAME", "LASTNAME", value_kind::text, false},
      {"POSTALCODE", "POSTALCODE", value_kind::text, false},
      {"PRIMARYKEY", "EMPLOYEEID", value_kind::integer, false}}},
    {"javadbf",
     "employees.dbf",
     "employees.cdx",
     {{"EMAILNAME", "EMAILNAME", value_kind::text, false},
      {"LASTNAME", "LASTNAME", value_kind::text, false},
      {"POSTALCODE", "POSTALCODE", value_kind::text, false},
      {"PRIMARYKEY", "EMPLOYEEID", value_kind::integer, false}}},
    {"javadbf",
     "payments.dbf",
     "payments.cdx",
     {{"PAYMENTMET", "PAYMENTMET", value_kind::integer, false},
      {"PRIMARYKEY", "PAYMENTID", value_kind::integer, false},
      {"PROJECTID", "PROJECTID", value_kind::integer, false}}},
    {"php-xbase",
     "issue115.dbf",
     "issue115.cdx",
     // Both tags hold one key over a table of nine records.
     {{"COD", "COD", value_kind::text, true, {1}},
      {"DENUMIRE", "DENUMIRE", value_kind::text, false, {1}}}},
    // Four keys over a table of three records (the fourth record is none of the
    // table's, and the third's key is not its values').
    {"xbasej",
     "class.DBF",
     "classId.ndx",
     {{"CLASSID", "CLASSID", value_kind::text, false, {1, 2, 3, 4}}}},
    {"xbasej",
     "class.DBF",
     "TchrClass.ndx",
     {{"TCHRCLASS", "TEACHERID", value_kind::text, false, {1, 4, 2, 3}}}},
    // Shorter than one block.
    {"xbasej", "test.dbf", "test.mdx", {}, "Index file %s is corrupted", false},
};

// The key of a record as the test works it out from the table's value.
struct Key {
  value_kind kind;
  std::string text;
  int64_t number = 0;
  bool operator<(const Key& o) const {
    return kind == value_kind::text ? text < o.text : number < o.number;
  }
  bool operator==(const Key& o) const {
    return kind == value_kind::text ? text == o.text : number == o.number;
  }
};

std::string trim_right(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

int32_t field_number(ZKO_dBHandler& t, const std::string& name) {
  for (int32_t n = 1; n <= t.NUMFIELDS; ++n)
    if (Text::SameText(trim_right(t.ZKFIELDNAME(n)), name)) return n;
  ADD_FAILURE() << "no field " << name;
  return 0;
}

Key key_of(ZKO_dBHandler& t, int32_t field, value_kind kind) {
  if (kind == value_kind::text) return {kind, trim_right(t.ZKFIELDGETN(field))};
  // An integer field holds 4 bytes, little-endian.
  const auto* raw = reinterpret_cast<const uint8_t*>(t.CURRECORD + t.ZKFIELDOFFSET(field));
  return {kind, "", static_cast<int32_t>(Morvane6Tools::get_le32(raw))};
}

// Every record's key and deletion mark, read by record number.
struct Snapshot {
  std::vector<Key> keys;  // [record - 1]
  std::vector<bool> deleted;
};

Snapshot snapshot(ZKO_dBHandler& t, int32_t field, value_kind kind) {
  Snapshot s;
  for (int32_t r = 1; r <= t.NUMRECS; ++r) {
    t.ZKGETREC(r);
    s.keys.push_back(key_of(t, field, kind));
    s.deleted.push_back(t.CURRECORD[0] == '*');
  }
  return s;
}

// The records in key order, equal keys by record.
std::vector<int32_t> key_order(const Snapshot& s, bool not_deleted) {
  std::vector<int32_t> recs;
  for (size_t k = 0; k < s.keys.size(); ++k)
    if (!not_deleted || !s.deleted[k]) recs.push_back(static_cast<int32_t>(k + 1));
  std::stable_sort(recs.begin(), recs.end(), [&](int32_t a, int32_t b) {
    return s.keys[static_cast<size_t>(a - 1)] < s.keys[static_cast<size_t>(b - 1)];
  });
  return recs;
}

// The records of the active tag from one end, at most 10000 of them.
std::vector<int32_t> bounded_walk(ZKO_dBHandler& t, bool back) {
  using namespace Morvane6Globals;
  std::vector<int32_t> seen;
  for (t.ZKGETREC(back ? BTTM_RECORD : TOP_RECORD);
       !t.FILE_EOF && !t.FILE_TOF && seen.size() < 10000;
       t.ZKGETREC(back ? PREV_RECORD : NEXT_RECORD))
    seen.push_back(t.RECNUMBER);
  return seen;
}

std::vector<int32_t> reversed(std::vector<int32_t> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

// Seeks every key of ORDER: exactly, and for text by its first half; each must stop at
// the first record of ORDER that has (or begins with) it.
void expect_every_key_found(ZKO_dBHandler& t, const Snapshot& s, const std::vector<int32_t>& order,
                            value_kind kind) {
  for (int32_t r : order) {
    const Key& key = s.keys[static_cast<size_t>(r - 1)];
    if (kind == value_kind::text && key.text.empty()) continue;
    const std::string text = kind == value_kind::text ? key.text : std::to_string(key.number);
    const int32_t first = *std::find_if(order.begin(), order.end(), [&](int32_t x) {
      return s.keys[static_cast<size_t>(x - 1)] == key;
    });
    EXPECT_TRUE(t.ZKFIND(text)) << text;
    EXPECT_EQ(t.RECNUMBER, first) << text;
    if (kind != value_kind::text) continue;
    const std::string prefix = text.substr(0, std::max<size_t>(1, text.size() / 2));
    const int32_t first_prefixed = *std::find_if(order.begin(), order.end(), [&](int32_t x) {
      return s.keys[static_cast<size_t>(x - 1)].text.rfind(prefix, 0) == 0;
    });
    EXPECT_TRUE(t.ZKFIND(prefix)) << prefix;
    EXPECT_EQ(t.RECNUMBER, first_prefixed) << prefix;
  }
}

// The records Perl's XBase::Index reads from TAG of FILE, in its order.
std::string perl_order(const tabletest::ScratchDir& dir, const std::string& file,
                       const std::string& tag, value_kind kind) {
  const std::string script = dir.file("order.pl");
  tabletest::write_xbase_index_dump(script);
  std::string cmd = "perl " + script + " " + file;
  if (*tag.c_str()) cmd += " tag=" + tag + " type=" + (kind == value_kind::text ? "C" : "N");
  int status = 0;
  std::string out = tabletest::run(cmd + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string joined(const std::vector<int32_t>& v) {
  std::string s;
  for (int32_t r : v) s += (s.empty() ? "" : ",") + std::to_string(r);
  return s;
}

// The value operation I (of 50) gives a field: distinct integers, some with zero bytes
// at the end of their keys and some negative; distinct texts sharing beginnings, one
// of them empty.
std::string written_value(value_kind kind, int i, int32_t width) {
  if (kind == value_kind::integer) {
    static const int64_t special[] = {256, -7, 0, 65536, 16777216, -65536, 2147483647, -2147483647};
    if (i < 8) return std::to_string(special[i]);
    return std::to_string(1000 + (i * 37) % 101);
  }
  if (i == 10) return "";
  std::string v = std::string(1, static_cast<char>('A' + (i * 7) % 26)) + "ev" +
                  static_cast<char>('a' + (i * 11) % 26) + std::to_string(i);
  return v.substr(0, static_cast<size_t>(width));
}

class ForeignIndexTest : public handlertest::HandlerTest {};

TEST_F(ForeignIndexTest, EveryIndexFileOfOtherProgramsWalksSeeksAndStaysReadable) {
  const fs::path root = peer_fixtures_dir();
  if (!fs::is_directory(root)) GTEST_SKIP() << "no folder of other programs' files at " << root;
  // Every index file of the folder is a case here.
  std::vector<std::string> on_disk, listed;
  for (const auto& source : fs::directory_iterator(root)) {
    // Files in orders and levels the engine does not keep have tests of their own
    // (CollationTest).
    if (!source.is_directory() || source.path().filename() == "other-collations") continue;
    for (const auto& f : fs::directory_iterator(source.path())) {
      const std::string ext = Text::IsoUpperCase(f.path().extension().string());
      if (ext == ".CDX" || ext == ".MDX" || ext == ".NDX" || ext == ".NTX")
        on_disk.push_back(source.path().filename().string() + "/" + f.path().filename().string());
    }
  }
  for (const FileCase& c : kFiles) listed.push_back(std::string(c.source) + "/" + c.index);
  std::sort(on_disk.begin(), on_disk.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(on_disk, listed);
  const bool perl = tabletest::have("perl -MXBase::Index -e 1");

  for (const FileCase& c : kFiles) {
    SCOPED_TRACE(std::string(c.source) + "/" + c.index);
    tabletest::ScratchDir dir;
    // A copy of the table, its memo and its index files: opening a table's own
    // compound file writes the table's header.
    const std::string base = Text::IsoUpperCase(fs::path(c.table).stem().string());
    for (const auto& f : fs::directory_iterator(root / c.source))
      if (Text::IsoUpperCase(f.path().stem().string()) == base || f.path().filename() == c.index)
        fs::copy_file(f.path(), dir.file(f.path().filename().string()));
    const std::string table = dir.file(c.table), index = dir.file(c.index);
    auto t = std::make_unique<ZKO_dBHandler>(table, "", true, false);
    if (c.refused) {
      std::string want = c.refused;
      want.replace(want.find("%s"), 2, index);
      EXPECT_EQ(error_of([&] { t->ZKINDEX(index, ""); }), want);
      continue;
    }
    ASSERT_EQ(t->ZKINDEX(index, c.tags.front().tag), 0);
    std::map<std::string, int32_t> key_lengths;
    for (const TagCase& tc : c.tags) {
      SCOPED_TRACE(tc.tag);
      if (*tc.tag) {
        ASSERT_GE(t->ZKSETTAGTO(tc.tag, false), 0);
      }
      const int32_t field = field_number(*t, tc.field);
      const Snapshot s = snapshot(*t, field, tc.kind);
      if (t->INDEXMASTER) key_lengths[tc.tag] = t->INDEXMASTER->KEYLENGTH;
      if (!tc.as_stored.empty()) {
        for (const bool back : {false, true}) {
          std::vector<int32_t> want = back ? reversed(tc.as_stored) : tc.as_stored;
          const auto past =
              std::find_if(want.begin(), want.end(), [&](int32_t r) { return r > t->NUMRECS; });
          want.erase(past, want.end());
          std::vector<int32_t> seen;
          const std::string error = error_of([&] { seen = bounded_walk(*t, back); });
          if (error != "(no error)")
            EXPECT_EQ(error, "Index file " + index + "->" + tc.tag + " is corrupted");
          else
            EXPECT_EQ(seen, want) << (back ? "backward" : "forward");
        }
        continue;
      }
      const std::vector<int32_t> order = key_order(s, tc.not_deleted);
      EXPECT_EQ(walk_forward(*t), order);
      EXPECT_EQ(walk_back(*t), reversed(order));
      expect_every_key_found(*t, s, order, tc.kind);
    }
    bool all_stale = true;
    for (const TagCase& tc : c.tags) all_stale = all_stale && !tc.as_stored.empty();
    if (all_stale) continue;

    // 50 appends and rewrites through the handler, every tag's field given a value.
    for (int i = 0; i < 50; ++i) {
      const bool rewrite = i % 3 == 2;
      const int32_t r = rewrite ? 1 + (i * 7) % t->NUMRECS : 0;
      if (rewrite)
        t->ZKGETREC(r);
      else
        t->ZKBLANK();
      for (const TagCase& tc : c.tags) {
        const int32_t field = field_number(*t, tc.field);
        const std::string v = written_value(tc.kind, i, t->ZKFIELDLENGTH(field));
        if (tc.kind == value_kind::integer)
          t->ZKNUMBERPUTN(field, std::stoll(v));
        else
          t->ZKFIELDPUTN(field, v);
      }
      if (rewrite)
        t->ZKPUTREC(r);
      else
        t->ZKAPPEND();
    }
    t.reset();
    t = std::make_unique<ZKO_dBHandler>(table, "", true, false);
    ASSERT_EQ(t->ZKINDEX(index, c.tags.front().tag), 0);
    for (const TagCase& tc : c.tags) {
      if (!tc.as_stored.empty()) continue;
      SCOPED_TRACE(std::string(tc.tag) + " after writes");
      if (*tc.tag) {
        ASSERT_GE(t->ZKSETTAGTO(tc.tag, false), 0);
      }
      const Snapshot s = snapshot(*t, field_number(*t, tc.field), tc.kind);
      const std::vector<int32_t> order = key_order(s, tc.not_deleted);
      EXPECT_EQ(walk_forward(*t), order);
      EXPECT_EQ(walk_back(*t), reversed(order));
      expect_every_key_found(*t, s, order, tc.kind);
      if (perl && c.perl_reads) {
        EXPECT_EQ(perl_order(dir, index, tc.tag, tc.kind), joined(order));
      }
    }
    // A rebuild keeps each tag's key form (its key length tells it) and order.
    t->ZKREINDEX();
    t.reset();
    t = std::make_unique<ZKO_dBHandler>(table, "", true, false);
    ASSERT_EQ(t->ZKINDEX(index, c.tags.front().tag), 0);
    for (const TagCase& tc : c.tags) {
      SCOPED_TRACE(std::string(tc.tag) + " after a rebuild");
      if (*tc.tag) {
        ASSERT_GE(t->ZKSETTAGTO(tc.tag, false), 0);
      }
      ASSERT_NE(t->INDEXMASTER, nullptr);
      EXPECT_EQ(t->INDEXMASTER->KEYLENGTH, key_lengths[tc.tag]);
      const Snapshot s = snapshot(*t, field_number(*t, tc.field), tc.kind);
      const std::vector<int32_t> order = key_order(s, tc.not_deleted);
      EXPECT_EQ(walk_forward(*t), order);
      expect_every_key_found(*t, s, order, tc.kind);
      if (perl && c.perl_reads) {
        EXPECT_EQ(perl_order(dir, index, tc.tag, tc.kind), joined(order));
      }
    }
  }
}

}  // namespace
