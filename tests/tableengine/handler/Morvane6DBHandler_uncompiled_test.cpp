// Compound index files (CDX, MDX) holding a tag whose key or FOR condition this engine
// cannot compile, as other programs define them with functions the engine lacks: the
// file opens and its other tags work; the tag is refused when selected; no record can
// be written while the file is open (the tag could not be kept current), and nothing
// reaches the table or the index file; REINDEX rebuilds the others and carries the
// tag's header and pages over as they stand; INDEX ON adds a tag beside it. A
// single-tag file (NTX, NDX) with such a key is still refused when opened.
// The fixtures are files this engine writes, one tag's expression then patched in the
// file to name an unknown function of the same length.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "HandlerTestSupport.h"

namespace {

using handlertest::error_of;
using handlertest::patch_file;
using handlertest::Row;
using handlertest::walk_back;
using handlertest::walk_forward;

// The keys and records of text tag TAG of FILE as Perl's XBase::Index reads them;
// "(no reader)" where it is not installed.
std::string perl_walk(const std::string& file, const std::string& tag) {
  if (!tabletest::have("perl -MXBase::Index -e 1")) return "(no reader)";
  int status = 0;
  std::string out = tabletest::run(
      "perl -MXBase::Index -e '($f, $t) = @ARGV; $i = XBase::Index->new($f, tag => $t, type => "
      "\"C\") or die XBase::Index->errstr; $i->prepare_select; while (($k, $r) = $i->fetch) "
      "{ $k =~ s/\\s+$//; print \"$k:$r \" }' " +
          file + " " + tag + " 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

// Which expression of tag BAD does not compile.
struct Part {
  const char* name;  // as the message gives it
  const char* key;
  const char* condition;
  const char* good;  // the text in the file,
  const char* bad;   // patched to this
};
const Part kKey{"key", "UPPER(NAME)", "", "UPPER(NAME)", "QQQQQ(NAME)"};
const Part kFor{"FOR condition", "NAME", "ABS(AGE)>40", "ABS(AGE)>40", "QQQ(AGE)>40"};

struct Format {
  const char* ext;
};
const Format kFormats[] = {{".cdx"}, {".mdx"}};

class UncompiledTagTest : public handlertest::HandlerTest {
 protected:
  // The table's index file of FORMAT with tags AGE, BAD (PART) and NAME, BAD's
  // expression then patched to an unknown function. The table is open shared.
  std::unique_ptr<ZKO_dBHandler> make(const Format& format, const Part& part,
                                      const std::vector<Row>& rows = handlertest::kSix) {
    auto t = open_table(rows);
    index_ = dir_.file(std::string("t") + format.ext);
    std::filesystem::remove(index_);
    const auto add = [&](const char* tag, const char* key, const char* condition) {
      EXPECT_EQ(t->ZKINDEXTO(index_, tag, key, condition, ZKsetIndexUnique::Duplicates,
                             ZKsetSortStatus::Ascending),
                0);
    };
    add("NAME", "NAME", "");
    add("AGE", "AGE", "");
    add("BAD", part.key, part.condition);
    t.reset();
    patch_file(index_, part.good, part.bad);
    return std::make_unique<ZKO_dBHandler>(dir_.file("t.dbf"), "", true, true);
  }
  static std::string unusable(const std::string& index, const Part& part) {
    return "Index tag " + index + "->BAD cannot be used, its " + part.name +
           " does not compile: " + no_function(part);
  }
  static std::string not_kept(const std::string& index, const Part& part) {
    return "Records cannot be written while index tag " + index +
           "->BAD cannot be kept current, its " + part.name +
           " does not compile: " + no_function(part);
  }
  static std::string no_function(const Part& part) {
    const std::string bad = part.bad;
    return "There is no function for " + bad.substr(0, bad.find('('));
  }
  std::string index_;
};

// The records of ROWS in the order of their names, equal names by record.
std::vector<int32_t> name_order(const std::vector<Row>& rows, bool over_40 = false) {
  std::vector<int32_t> recs;
  for (size_t k = 0; k < rows.size(); ++k)
    if (!over_40 || rows[k].age > 40) recs.push_back(static_cast<int32_t>(k + 1));
  std::stable_sort(recs.begin(), recs.end(), [&](int32_t a, int32_t b) {
    return rows[static_cast<size_t>(a - 1)].name < rows[static_cast<size_t>(b - 1)].name;
  });
  return recs;
}

std::vector<int32_t> reversed(std::vector<int32_t> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

TEST_F(UncompiledTagTest, OpensWithItsOtherTagsAndRefusesThatOneWhenSelected) {
  for (const Format& format : kFormats) {
    for (const Part* part : {&kKey, &kFor}) {
      SCOPED_TRACE(std::string(format.ext) + " " + part->name);
      auto t = make(format, *part);
      ASSERT_EQ(error_of([&] { EXPECT_EQ(t->ZKINDEX(index_, "NAME"), 0); }), "(no error)");
      // By NAME: ADAMS(2) BROWN(4) JONES(6) MILLER(1) SMITH(5) TAYLOR(3).
      EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{2, 4, 6, 1, 5, 3}));
      EXPECT_EQ(walk_back(*t), (std::vector<int32_t>{3, 5, 1, 6, 4, 2}));
      EXPECT_TRUE(t->ZKFIND("JONES"));
      EXPECT_EQ(t->RECNUMBER, 6);
      t->ZKSETTAGTO("AGE", false);
      EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{4, 1, 2, 6, 3, 5}));
      EXPECT_TRUE(t->ZKFIND("60"));
      EXPECT_EQ(t->RECNUMBER, 3);
      // The tag is refused by name, whatever the case; the active tag stays.
      EXPECT_EQ(error_of([&] { t->ZKSETTAGTO("bad", false); }), unusable(index_, *part));
      ASSERT_NE(t->INDEXMASTER, nullptr);
      EXPECT_EQ(t->INDEXMASTER->TAGNAME, "AGE");
      EXPECT_EQ(t->RECNUMBER, 3);
      // Nor is it found for its key expression or offered by number.
      const ZKobjIndexTag* found = t->ZKINDEXEXPRESSIONFIND(part->key, false, true);
      EXPECT_TRUE(!found || found->TAGNAME != "BAD");
      TzkVariant value(Morvane6Index::KEYWORKSIZE);
      for (int32_t n = 1; n <= 3; ++n)
        if (t->ZKINDEXPOINTER(n)->TAGNAME == "BAD") {
          EXPECT_FALSE(t->ZKINDEXKEYVALUE(n, value));
          EXPECT_EQ(error_of([&] { t->ZKINDEXORDER(n); }), unusable(index_, *part));
        }
    }
  }
}

TEST_F(UncompiledTagTest, EveryRecordWriteRaisesBeforeAnythingIsWritten) {
  for (const Format& format : kFormats) {
    for (const Part* part : {&kKey, &kFor}) {
      SCOPED_TRACE(std::string(format.ext) + " " + part->name);
      auto t = make(format, *part);
      ASSERT_EQ(t->ZKINDEX(index_, "NAME"), 0);
      t->ZKGETREC(1);
      const std::vector<uint8_t> table = tabletest::read_all(dir_.file("t.dbf"));
      const std::vector<uint8_t> index = tabletest::read_all(index_);
      const std::string want = not_kept(index_, *part);
      struct Write {
        const char* what;
        std::function<void()> run;
      };
      const Write writes[] = {
          {"rewrite",
           [&] {
             t->ZKGETREC(1);
             t->ZKFIELDPUTN(1, "ZED");
             t->ZKPUTREC(1);
           }},
          {"append",
           [&] {
             t->ZKBLANK();
             t->ZKFIELDPUTN(1, "KING");
             t->ZKAPPEND();
           }},
          {"delete",
           [&] {
             t->ZKGETREC(1);
             t->ZKDELETEREC();
           }},
      };
      for (const Write& w : writes) {
        SCOPED_TRACE(w.what);
        EXPECT_EQ(error_of(w.run), want);
        EXPECT_EQ(t->NUMRECS, 6);
      }
      // A pack and a zap, which the files share, are refused too (exclusive use).
      t.reset();
      t = std::make_unique<ZKO_dBHandler>(dir_.file("t.dbf"), "", true, false);
      ASSERT_EQ(t->ZKINDEX(index_, "NAME"), 0);
      EXPECT_EQ(error_of([&] { t->ZKPACK(); }), want);
      EXPECT_EQ(error_of([&] { t->ZKZAP(); }), want);
      EXPECT_EQ(t->NUMRECS, 6);
      EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{2, 4, 6, 1, 5, 3}));
      t.reset();
      EXPECT_EQ(tabletest::read_all(dir_.file("t.dbf")), table);
      EXPECT_EQ(tabletest::read_all(index_), index);
    }
  }
}

// Tables of SIZE records of random names (some repeated) and ages.
std::vector<Row> random_rows(std::mt19937& rng, size_t size) {
  std::vector<Row> rows;
  std::uniform_int_distribution<int> letter(0, 25), length(1, 10), age(1, 99);
  for (size_t k = 0; k < size; ++k) {
    std::string name;
    const int n = k % 7 == 3 && !rows.empty() ? 0 : length(rng);
    for (int i = 0; i < n; ++i) name += static_cast<char>('A' + letter(rng));
    if (name.empty()) name = rows.empty() ? "A" : rows[k / 2].name;
    rows.push_back({name, age(rng), false});
  }
  return rows;
}

TEST_F(UncompiledTagTest, ReindexRebuildsTheOthersAndCarriesThatTagAsItStands) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (const Format& format : kFormats) {
    for (const Part* part : {&kKey, &kFor}) {
      // One leaf, and trees of two and three levels.
      for (const size_t size : {size_t{6}, size_t{400}, size_t{5000}}) {
        SCOPED_TRACE(std::string(format.ext) + " " + part->name + " " + std::to_string(size));
        const std::vector<Row> rows = size == 6 ? handlertest::kSix : random_rows(rng, size);
        auto t = make(format, *part, rows);
        const std::string before = perl_walk(index_, "BAD");
        if (before != "(no reader)") {
          EXPECT_NE(before.find(':'), std::string::npos) << before;
        }
        ASSERT_EQ(t->ZKINDEX(index_, "AGE"), 0);
        EXPECT_EQ(error_of([&] { t->ZKREINDEX(); }), "(no error)");
        ASSERT_NE(t->INDEXMASTER, nullptr);
        EXPECT_EQ(t->INDEXMASTER->TAGNAME, "AGE");
        t->ZKSETTAGTO("NAME", false);
        EXPECT_EQ(walk_forward(*t), name_order(rows));
        EXPECT_EQ(error_of([&] { t->ZKSETTAGTO("BAD", false); }), unusable(index_, *part));
        t.reset();
        // Reopened: the same; another reader walks the tag as before.
        t = std::make_unique<ZKO_dBHandler>(dir_.file("t.dbf"), "", true, true);
        ASSERT_EQ(t->ZKINDEX(index_, "NAME"), 0);
        EXPECT_EQ(walk_forward(*t), name_order(rows));
        EXPECT_EQ(error_of([&] { t->ZKSETTAGTO("BAD", false); }), unusable(index_, *part));
        t.reset();
        EXPECT_EQ(perl_walk(index_, "BAD"), before);
        // With the expression put back, the carried tree is the tag it was.
        patch_file(index_, part->bad, part->good);
        t = std::make_unique<ZKO_dBHandler>(dir_.file("t.dbf"), "", true, true);
        ASSERT_EQ(t->ZKINDEX(index_, "BAD"), 0);
        const std::vector<int32_t> order = name_order(rows, part == &kFor);
        EXPECT_EQ(walk_forward(*t), order);
        EXPECT_EQ(walk_back(*t), reversed(order));
        const Row& probe = rows[static_cast<size_t>(order[order.size() / 2] - 1)];
        EXPECT_TRUE(t->ZKFIND(probe.name)) << probe.name;
        t->ZKSETTAGTO("AGE", false);
        EXPECT_EQ(walk_forward(*t).size(), rows.size());
        t.reset();
      }
    }
  }
}

TEST_F(UncompiledTagTest, IndexOnAddsATagBesideItAndKeepsTheOthers) {
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.ext);
    auto t = make(format, kKey);
    EXPECT_EQ(t->ZKINDEXTO(index_, "AGED", "AGE", "AGE>40", ZKsetIndexUnique::Duplicates,
                           ZKsetSortStatus::Descending),
              0);
    ASSERT_EQ(t->ZKINDEX(index_, "AGED"), 0);
    EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{5, 3, 6, 2}));
    t->ZKSETTAGTO("NAME", false);
    EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{2, 4, 6, 1, 5, 3}));
    t->ZKSETTAGTO("AGE", false);
    EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{4, 1, 2, 6, 3, 5}));
    EXPECT_EQ(error_of([&] { t->ZKSETTAGTO("BAD", false); }), unusable(index_, kKey));
    // Replacing the tag by one that compiles makes the file writable again.
    EXPECT_EQ(t->ZKINDEXTO(index_, "BAD", "UPPER(NAME)", "", ZKsetIndexUnique::Duplicates,
                           ZKsetSortStatus::Ascending),
              0);
    ASSERT_EQ(t->ZKINDEX(index_, "BAD"), 0);
    t->ZKGETREC(1);
    t->ZKFIELDPUTN(1, "AARON");
    EXPECT_EQ(error_of([&] { t->ZKPUTREC(1); }), "(no error)");
    EXPECT_EQ(walk_forward(*t), (std::vector<int32_t>{1, 2, 4, 6, 5, 3}));
  }
}

TEST_F(UncompiledTagTest, ASingleTagFileWithSuchAKeyIsStillRefusedWhenOpened) {
  for (const char* ext : {".ntx", ".ndx"}) {
    SCOPED_TRACE(ext);
    auto t = open_six();
    const std::string index = dir_.file(std::string("bad") + ext);
    EXPECT_EQ(t->ZKINDEXTO(index, "", "UPPER(NAME)", "", ZKsetIndexUnique::Duplicates,
                           ZKsetSortStatus::Ascending),
              0);
    t.reset();
    patch_file(index, kKey.good, kKey.bad);
    t = std::make_unique<ZKO_dBHandler>(dir_.file("t.dbf"), "", true, true);
    EXPECT_EQ(error_of([&] { t->ZKINDEX(index, ""); }), "There is no function for QQQQQ");
    EXPECT_EQ(t->ZKINDEXFILEISOPEN(index), 0);
  }
}

}  // namespace
