// Rebuilds of every index format under a full disk at each of their writes and a kill at
// each of their file changes: reopened, every file agrees with a scan of its table or is
// refused, and a rebuild then makes it agree. Also: the rebuild of a shared file, the
// staged rebuild a caller moves into place itself, and what the independent reader reads.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "IndexFormatTestSupport.h"
#include "classlib/Format.h"
#include "tableengine/Morvane6System.h"
#include "tableengine/index/Morvane6CDX.h"
#include "tableengine/index/Morvane6MDX.h"
#include "tableengine/index/Morvane6NDX.h"
#include "tableengine/index/Morvane6NTX.h"

namespace {

using indextest::error_of;
using indextest::IndexedTable;
using tabletest::read_all;
using tabletest::ScratchDir;
using tabletest::write_all;

constexpr int kRecords = 400;

// NAME C(10) and AMT N(10,2), both distinct in every record, so that each tag has one
// order only: names in a shuffled order, amounts a permutation of 0 .. 399.
std::vector<std::string> rows() {
  std::vector<std::string> out;
  for (int r = 1; r <= kRecords; ++r) {
    const int name = (r * 151) % 1000;
    const int amt = (r * 37) % kRecords;
    out.push_back(Morvane6Tools::PADR(Format("N%.4d", name), 10) +
                  Morvane6Tools::PADL(Format("%d.00", amt), 10));
  }
  return out;
}

struct TagDef {
  const char* name;
  const char* key;
  const char* cond;
};

// One index format of the test: how its file is made and which tags it holds.
struct Kind {
  const char* what;
  const char* file;
  std::function<std::unique_ptr<ZKobjIndexFile>(IndexedTable*, const std::string&, bool create,
                                                bool shared)>
      open;
  std::vector<TagDef> tags;
};

template <typename File>
std::unique_ptr<ZKobjIndexFile> make(IndexedTable* t, const std::string& path, bool create,
                                     bool shared) {
  return std::make_unique<File>(t, path, true, shared, create, create);
}

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"NDX", "t.ndx", make<ZKobjNDXFile>, {{"t", "NAME", ""}}},
      {"NTX", "t.ntx", make<ZKobjNTXFile>, {{"t", "NAME", ""}}},
      {"CDX", "t.cdx", make<ZKobjCDXFile>, {{"NAME", "NAME", ""}, {"AMT", "AMT", "AMT < 200"}}},
      {"MDX", "t.mdx", make<ZKobjMDXFile>, {{"AMT", "AMT", "AMT < 200"}, {"NAME", "NAME", ""}}},
  };
  return all;
}

// The tag of DEF in F: a single-tag file's one tag, a compound file's tag of the name.
ZKobjIndexTag* tag_of(ZKobjIndexFile& f, const Kind& k, const TagDef& def) {
  return k.tags.size() == 1 ? f.TAGBYNUMBER(0) : f.TAGBYNAME(def.name);
}

// The records of a tag as a scan of the table gives them: those its FOR condition
// admits, by key.
std::vector<int32_t> expected(const TagDef& tag) {
  std::vector<std::pair<double, int32_t>> by_amt;
  std::vector<std::pair<std::string, int32_t>> by_name;
  const std::vector<std::string> all = rows();
  for (int r = 1; r <= kRecords; ++r) {
    const std::string& row = all[static_cast<size_t>(r - 1)];
    const double amt = std::stod(row.substr(10));
    if (std::string(tag.key) == "AMT") {
      if (amt < 200) by_amt.emplace_back(amt, r);
    } else {
      by_name.emplace_back(row.substr(0, 10), r);
    }
  }
  std::sort(by_amt.begin(), by_amt.end());
  std::sort(by_name.begin(), by_name.end());
  std::vector<int32_t> out;
  for (const auto& [k, r] : by_amt) out.push_back(r);
  for (const auto& [k, r] : by_name) out.push_back(r);
  return out;
}

class IndexRebuild : public ::testing::Test {
 protected:
  void TearDown() override { Morvane6System::reset_sys_calls(); }

  std::string table_path() const { return dir_.file("t.dbf"); }
  std::string index_path(const Kind& k) const { return dir_.file(k.file); }

  // The table, and an index file whose tags took every record one by one, as record
  // writes give them (pages split, not laid out by a build). The table's and the
  // index's bytes are kept for the next round.
  void prepare(const Kind& k) {
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      if (e.path().filename() != "dump.pl") std::filesystem::remove(e.path());
    indextest::write_table(table_path(), {{"NAME", 'C', 10, 0}, {"AMT", 'N', 10, 2}}, {});
    {
      IndexedTable t(table_path());
      auto f = k.open(&t, index_path(k), true, false);
      for (const TagDef& d : k.tags) ASSERT_TRUE(f->ADDTAG(d.name, d.key, d.cond, true, false));
      t.index = f.get();
      for (const std::string& row : rows()) t.append({row.substr(0, 10), row.substr(10)});
      t.index = nullptr;
      f->close_tags();
    }
    table_bytes_ = read_all(table_path());
    index_bytes_ = read_all(index_path(k));
  }

  // Puts back the table and index files of prepare and removes every other file.
  void restore(const Kind& k) {
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (name != "t.dbf" && name != k.file && name != "dump.pl") std::filesystem::remove(e.path());
    }
    write_all(table_path(), table_bytes_);
    write_all(index_path(k), index_bytes_);
  }

  // The files in the directory besides the table and the index.
  std::vector<std::string> strays(const Kind& k) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (name != "t.dbf" && name != k.file && name != "dump.pl") out.push_back(name);
    }
    return out;
  }

  // Opens the index file again and walks every tag: "agrees" when each tag holds the
  // records a scan gives and the file lists every tag, else the message it was refused
  // with, or what it got wrong.
  std::string reopened(const Kind& k) {
    IndexedTable t(table_path());
    std::string outcome = "agrees";
    const std::string err = error_of([&] {
      auto f = k.open(&t, index_path(k), false, false);
      if (!f->CREATEOK) {
        outcome = f->CORRUPTED ? "corrupted" : "not opened";
        return;
      }
      if (f->TAGCOUNT() != static_cast<int32_t>(k.tags.size())) {
        outcome = Format("%d tags", f->TAGCOUNT());
        return;
      }
      for (const TagDef& d : k.tags) {
        ZKobjIndexTag* tag = tag_of(*f, k, d);
        if (!tag) {
          outcome = std::string("no tag ") + d.name;
          return;
        }
        const std::vector<int32_t> got = indextest::records(*tag);
        if (got != expected(d)) {
          outcome = Format("%s: %d entries for %d", d.name, static_cast<int>(got.size()),
                           static_cast<int>(expected(d).size()));
          return;
        }
      }
    });
    if (!err.empty()) return err;
    return outcome;
  }

  // Whether OUTCOME is one the contract allows: agreement, or a refusal naming the file.
  bool allowed(const Kind& k, const std::string& outcome) const {
    if (outcome == "agrees" || outcome == "corrupted") return true;
    return outcome.find("Index file " + index_path(k)) == 0 &&
           outcome.find("is corrupted") != std::string::npos;
  }

  // Reopens, rebuilds and checks that the file then agrees.
  void rebuild_agrees(const Kind& k) {
    {
      IndexedTable t(table_path());
      auto f = k.open(&t, index_path(k), false, false);
      ASSERT_TRUE(f->CREATEOK);
      f->REINDEX();
      f->close_tags();
    }
    EXPECT_EQ(reopened(k), "agrees");
  }

  ScratchDir dir_;
  std::vector<uint8_t> table_bytes_;
  std::vector<uint8_t> index_bytes_;
};

TEST_F(IndexRebuild, FullDiskAtEachWriteLeavesTheOldFileOrTheNew) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.what);
    prepare(k);
    bool completed = false;
    int n = 1;
    for (; n < 2000 && !completed; ++n) {
      SCOPED_TRACE(n);
      restore(k);
      int writes = 0;
      std::string err;
      {
        IndexedTable t(table_path());
        auto f = k.open(&t, index_path(k), false, false);
        ASSERT_TRUE(f->CREATEOK);
        tabletest::fill_disk_from(n, &writes);
        err = error_of([&] { f->REINDEX(); });
        Morvane6System::reset_sys_calls();
        completed = err.empty();
        if (!completed) {
          EXPECT_NE(err.find("Error 28 in Write of file"), std::string::npos) << err;
          // The object is back on the old file and still serves it.
          for (const TagDef& d : k.tags) {
            ZKobjIndexTag* tag = tag_of(*f, k, d);
            ASSERT_NE(tag, nullptr);
            EXPECT_EQ(indextest::records(*tag), expected(d));
          }
        }
        f->close_tags();
      }
      const std::string outcome = reopened(k);
      EXPECT_TRUE(allowed(k, outcome)) << outcome;
      EXPECT_EQ(strays(k), std::vector<std::string>{});
      if (!completed) rebuild_agrees(k);
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(n, 5);  // the rebuild makes several writes, each of them tried
  }
}

TEST_F(IndexRebuild, KillAtEachFileChangeLeavesTheOldFileOrTheNewAndNoScratchFile) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.what);
    prepare(k);
    // How many file changes a rebuild makes.
    auto rebuild = [&] {
      IndexedTable t(table_path());
      auto f = k.open(&t, index_path(k), false, false);
      f->REINDEX();
      f->close_tags();
    };
    restore(k);
    const int changes = tabletest::count_file_changes(rebuild);
    ASSERT_GT(changes, 3);
    for (int n = 1; n <= changes; ++n) {
      SCOPED_TRACE(n);
      restore(k);
      ASSERT_TRUE(tabletest::killed_at_change(n, rebuild));
      const std::string outcome = reopened(k);
      EXPECT_TRUE(allowed(k, outcome)) << outcome;
      // The reopen removed the new file the killed rebuild left beside the index.
      EXPECT_EQ(strays(k), std::vector<std::string>{});
      rebuild_agrees(k);
    }
  }
}

// The files the rebuilds leave are read by the independent reader in the order a scan
// gives.
TEST_F(IndexRebuild, RebuiltFilesReadByXBaseIndex) {
  if (!tabletest::have("perl -MXBase::Index -e 1")) GTEST_SKIP() << "libdbd-xbase-perl missing";
  tabletest::write_xbase_index_dump(dir_.file("dump.pl"));
  struct Reader {
    const char* what;
    const char* tag;
    std::string opts;
  };
  const std::map<std::string, std::vector<Reader>> readers = {
      {"NDX", {{"t", "t", ""}}},
      {"NTX", {{"t", "t", "type=C"}}},
      {"CDX", {{"NAME", "NAME", "tag=NAME type=C"}}},
      {"MDX", {{"NAME", "NAME", "tag=NAME"}, {"AMT", "AMT", "tag=AMT"}}},
  };
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.what);
    prepare(k);
    rebuild_agrees(k);
    for (const Reader& r : readers.at(k.what)) {
      const TagDef* def = nullptr;
      for (const TagDef& d : k.tags)
        if (std::string(d.name) == r.tag) def = &d;
      ASSERT_NE(def, nullptr);
      int status = 0;
      const std::string out = tabletest::run(
          "perl " + dir_.file("dump.pl") + " " + index_path(k) + " " + r.opts, &status);
      ASSERT_EQ(status, 0) << out;
      std::string want;
      for (int32_t rec : expected(*def)) want += (want.empty() ? "" : ",") + std::to_string(rec);
      EXPECT_EQ(out, want + "\n") << r.what;
    }
  }
}

// A shared file is rebuilt only by its one holder: others would go on with the file it
// replaces. Once alone, the holder rebuilds it and goes on with the new file, as does a
// program that opens it afterwards.
TEST_F(IndexRebuild, SharedFileIsRebuiltOnlyByItsOneHolder) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.what);
    prepare(k);
    IndexedTable ta(table_path(), true);
    IndexedTable tb(table_path(), true);
    auto fa = k.open(&ta, index_path(k), false, true);
    auto fb = k.open(&tb, index_path(k), false, true);
    ASSERT_TRUE(fa->CREATEOK && fb->CREATEOK);
    EXPECT_EQ(error_of([&] { fa->REINDEX(); }),
              "Reindex requires full access to file " + index_path(k));
    EXPECT_EQ(read_all(index_path(k)), index_bytes_);
    EXPECT_EQ(strays(k), std::vector<std::string>{});
    // Both still read the file, and the other one may still use it after the refusal.
    EXPECT_EQ(indextest::records(*tag_of(*fa, k, k.tags[0])), expected(k.tags[0]));
    fb->close_tags();
    fb.reset();
    fa->REINDEX();
    EXPECT_NE(read_all(index_path(k)), index_bytes_);
    EXPECT_EQ(indextest::records(*tag_of(*fa, k, k.tags[0])), expected(k.tags[0]));
    // The rebuilt file is shared again: another object opens it beside this one.
    auto fc = k.open(&tb, index_path(k), false, true);
    ASSERT_TRUE(fc->CREATEOK);
    EXPECT_EQ(indextest::records(*tag_of(*fc, k, k.tags[0])), expected(k.tags[0]));
    fc->close_tags();
    fa->close_tags();
  }
}

// The first half of a rebuild leaves the new file beside the old one; a caller that moves
// it into place itself lets the object go on with it, and one that gives it up is back
// on the old file.
TEST_F(IndexRebuild, StagedRebuildIsMovedOrGivenUpByTheCaller) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.what);
    prepare(k);
    {
      IndexedTable t(table_path());
      auto f = k.open(&t, index_path(k), false, false);
      const std::string staged = f->stage_rebuild();
      EXPECT_TRUE(f->rebuild_staged());
      EXPECT_EQ(Morvane6Tools::extract_file_path(staged), dir_.path() + "/");
      EXPECT_EQ(read_all(index_path(k)), index_bytes_);
      f->discard_rebuild();
      EXPECT_FALSE(f->rebuild_staged());
      EXPECT_FALSE(std::filesystem::exists(staged));
      EXPECT_EQ(indextest::records(*tag_of(*f, k, k.tags[0])), expected(k.tags[0]));

      const std::string again = f->stage_rebuild();
      ASSERT_EQ(std::rename(again.c_str(), index_path(k).c_str()), 0);
      f->adopt_rebuild();
      EXPECT_FALSE(f->rebuild_staged());
      EXPECT_EQ(f->DISKFILE->FILENAME(), index_path(k));
      EXPECT_EQ(indextest::records(*tag_of(*f, k, k.tags[0])), expected(k.tags[0]));
      f->close_tags();
    }
    EXPECT_EQ(reopened(k), "agrees");
    EXPECT_EQ(strays(k), std::vector<std::string>{});
  }
}

}  // namespace
