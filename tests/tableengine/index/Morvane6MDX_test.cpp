// The MDX file and its tags: BCD keys, the header and slots as bytes, builds, page
// chains, reopening, seeks and updates, damaged files, and random changes.
#include "tableengine/index/Morvane6MDX.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "IndexFormatTestSupport.h"
#include "IndexTestTree.h"
#include "classlib/Format.h"
#include "classlib/StdErr.h"
#include "classlib/StdOut.h"
#include "tableengine/Morvane6System.h"
#include "tableengine/Morvane6Tools.h"

namespace {

using indextest::error_of;
using indextest::IndexedTable;
using indextest::records;
using Morvane6Tools::get_le16;
using Morvane6Tools::get_le32;
using Morvane6Tools::PADL;
using Morvane6Tools::PADR;
using Morvane6Tools::put_le16;
using Morvane6Tools::put_le32;
using tabletest::FieldDef;
using tabletest::read_all;
using tabletest::ScratchDir;

// Records of 28 characters: NAME padded right, AMT right-aligned over 10 with 2 decimals, BORN as
// 8 digits.
const std::vector<FieldDef> kFields = {
    {"NAME", 'C', 10, 0}, {"AMT", 'N', 10, 2}, {"BORN", 'D', 8, 0}};

std::string row(const std::string& name, const std::string& amt, const std::string& born = "") {
  // An empty born gives 8 spaces, a blank date, and the tests expect such dates to sort after
  // every real one.
  return PADR(name, 10) + PADL(amt, 10) + PADR(born, 8);
}

std::string bcd_hex(double v) {
  // FLT2BCD fills 12 bytes, which are given back as hex text to compare with the cases.
  uint8_t b[12];
  Morvane6MDX::FLT2BCD(v, b);
  return tabletest::hex_of(std::string_view(reinterpret_cast<const char*>(b), 12));
}

struct Built {
  std::unique_ptr<IndexedTable> table;
  std::unique_ptr<ZKobjMDXFile> file;
  ZKobjMDXTag* tag(const char* name) const {
    // TAGBYNAME's result is cast to the MDX tag type without any check.
    return static_cast<ZKobjMDXTag*>(file->TAGBYNAME(name));
  }
};

Built open_table(const ScratchDir& dir, const std::vector<std::string>& rows) {
  indextest::write_table(dir.file("t.dbf"), kFields, rows);
  Built b;
  b.table = std::make_unique<IndexedTable>(dir.file("t.dbf"));
  // With these arguments a new t.mdx is written next to the table, which NewFileAndTagLayout reads
  // at once. The table's index pointer is set last so later writes reach its tags.
  b.file = std::make_unique<ZKobjMDXFile>(b.table.get(), "t", true, false, true, true);
  b.table->index = b.file.get();
  return b;
}

void reopen(const ScratchDir& dir, Built& b) {
  // The table is detached before the file is destroyed, so no write event reaches a file that is
  // gone. The file is then opened again from the t.mdx already on disk.
  b.table->index = nullptr;
  b.file.reset();
  b.file =
      std::make_unique<ZKobjMDXFile>(b.table.get(), dir.file("t.mdx"), true, false, false, false);
  b.table->index = b.file.get();
}

std::vector<std::string> numbered_rows(int n) {
  std::vector<std::string> rows;
  for (int i = 1; i <= n; ++i) {
    char amt[16];
    // For i = 1 with n = 3000 this gives name N1919, amount -463.01 and the date 19990101. Rows
    // 1001 and 2001 get the same amount. Every fifth row has a blank date, and names can repeat.
    std::snprintf(amt, sizeof amt, "%d.%02d", (i * 37) % 1000 - 500, i % 100);
    rows.push_back(row("N" + std::to_string((i * 7919) % n), amt, i % 5 ? "19990101" : ""));
  }
  return rows;
}

TEST(MdxBcd, BytesAndRoundTrip) {
  struct Case {
    double value;
    const char* hex;
  };
  // Each value's 12 BCD bytes as hex. 1e20 and 1e15 give the same bytes, and so do 0 and plus or
  // minus 1e-20.
  const Case cases[] = {
      {125, "371112500000000000000000"},    {-0.5, "348950000000000000000000"},
      {0, "340100000000000000000000"},      {1e20, "434199999999999999900000"},
      {1e15, "434199999999999999900000"},   {1e-20, "340100000000000000000000"},
      {-1e-20, "340100000000000000000000"}, {1, "350910000000000000000000"},
      {0.001, "320910000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(bcd_hex(c.value), c.hex) << c.value;
  const double trips[] = {125,
                          -0.5,
                          0,
                          1,
                          12345.67,
                          -9999999.99,
                          0.125,
                          999999999999999,
                          123456789012345.6,
                          3.14159265358979,
                          -2.5e-10,
                          1e-15};
  // Decoding gives back every value in the list, 15 significant digits included.
  for (double v : trips) {
    uint8_t b[12];
    Morvane6MDX::FLT2BCD(v, b);
    EXPECT_DOUBLE_EQ(Morvane6MDX::BCD2FLT(b), v) << v;
  }
  // Order survives: the BCD of an ordered list decodes in the same order.
  double prev = -1e30;
  for (double v : {-1e10, -3.5, -0.001, 0.0, 0.001, 2.0, 2.5, 1e12}) {
    uint8_t b[12];
    Morvane6MDX::FLT2BCD(v, b);
    const double d = Morvane6MDX::BCD2FLT(b);
    EXPECT_LT(prev, d);
    prev = d;
  }
}

TEST(MdxFile, NewFileAndTagLayout) {
  ScratchDir dir;
  // No rows: the new file with no tags is 2048 bytes.
  Built b = open_table(dir, {});
  EXPECT_EQ(read_all(dir.file("t.mdx")).size(), 2048u);
  struct Case {
    const char* name;
    const char* key;
    char type;
    int length, entry, keys;
  };
  const Case cases[] = {
      {"B", "NAME", 'C', 10, 16, 62}, {"A", "AMT", 'N', 12, 16, 62}, {"C", "BORN", 'D', 8, 12, 83}};
  for (const auto& c : cases) ASSERT_TRUE(b.file->ADDTAG(c.name, c.key, "", true, false));
  b.file.reset();
  b.table->index = nullptr;
  std::vector<uint8_t> f = read_all(dir.file("t.mdx"));
  // Fields of the file header. The 1024-byte page size matches the 2 written just before it,
  // counted in 512-byte blocks, and the tag count is 3.
  EXPECT_EQ(f[0], 2);
  EXPECT_EQ(get_le16(&f[20]), 2);
  EXPECT_EQ(get_le16(&f[22]), 1024);
  EXPECT_EQ(f[24], 1);
  EXPECT_EQ(f[25], 48);
  EXPECT_EQ(get_le16(&f[26]), 32);
  EXPECT_EQ(get_le16(&f[28]), 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[4])), "T");
  // The first tag made (B) has its header at block 4 and its root at block 6.
  const char* slot_names[] = {"A", "B", "C"};
  const int next[] = {1, 2, 3, 0};
  // Slot 0 and the three tag slots are linked 0 to 1 to 2 to 3, and the 0 at the last slot ends
  // the list.
  for (int i = 0; i <= 3; ++i) EXPECT_EQ(f[512 + 32 * i + 17], next[i]) << i;
  for (int i = 1; i <= 3; ++i) {
    const uint8_t* slot = &f[512 + 32 * i];
    // Slots hold the tags in name order, A B C, whatever the order they were added in.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot + 4)), slot_names[i - 1]);
    EXPECT_EQ(slot[19], 2);
    const Case& c = *std::find_if(std::begin(cases), std::end(cases), [&](const Case& x) {
      return std::string(x.name) == slot_names[i - 1];
    });
    EXPECT_EQ(slot[20], c.type);
    const uint32_t hdr = get_le32(slot);
    // The slot's first four bytes give the block of the tag's header.
    const uint8_t* h = &f[hdr * 512];
    EXPECT_EQ(h[9], c.type);
    EXPECT_EQ(get_le16(h + 12), c.length) << c.name;
    EXPECT_EQ(get_le16(h + 18), c.entry) << c.name;
    EXPECT_EQ(get_le16(h + 14), c.keys) << c.name;
    EXPECT_EQ(h[8], 0x10);
    // An empty table's tag names its root as first and last page.
    EXPECT_EQ(get_le32(h + 248), get_le32(h));
    EXPECT_EQ(get_le32(h + 252), get_le32(h));
    if (std::string(c.name) == "B") {
      EXPECT_EQ(hdr, 4u);
      EXPECT_EQ(get_le32(h), 6u);
    }
  }
  // The block count at byte 32 covers the whole file.
  EXPECT_GE(get_le32(&f[32]) * 512, f.size());
  reopen(dir, b);
  ASSERT_EQ(b.file->TAGCOUNT(), 3);
  // On reopen, tag numbers follow slot order.
  EXPECT_EQ(b.file->TAGBYNUMBER(0)->TAGNAME, "A");
  EXPECT_EQ(b.file->TAGBYNUMBER(2)->TAGNAME, "C");
}

// Walks a tag's LASTUSED chain from FINALBLOCK back: the pages visited, each once.
std::vector<uint32_t> chain(const std::vector<uint8_t>& f, uint32_t header) {
  // Starts at the page named at header+252 and follows the 32-bit link at each page's offset 4. It
  // stops at the page named at header+248 or at a 0 link. The 100000 cap ends the walk if a chain
  // loops.
  const uint8_t* h = &f[header * 512];
  std::vector<uint32_t> out;
  for (uint32_t p = get_le32(h + 252); p != 0 && out.size() < 100000;
       p = get_le32(&f[p * 512 + 4])) {
    out.push_back(p);
    if (p == get_le32(h + 248)) break;
  }
  return out;
}

// Every page of a tag reached from its root, with the interior ones.
void tree_pages(const std::vector<uint8_t>& f, uint32_t page, int entry, std::set<uint32_t>& all,
                int& interior_bad) {
  // A page counts its entries in its first 4 bytes. It is taken as interior when the child pointer
  // after its last entry is nonzero, and then all count + 1 children are visited. The bound keeps
  // that read inside a 1024-byte page.
  all.insert(page);
  const uint8_t* p = &f[page * 512];
  const uint32_t n = get_le32(p);
  if (8 + n * entry + 4 <= 1024 && get_le32(p + 8 + n * entry) != 0) {
    for (uint32_t i = 0; i <= n; ++i)
      tree_pages(f, get_le32(p + 8 + i * entry), entry, all, interior_bad);
  } else if (n == 0 && page != 0) {
    (void)interior_bad;
  }
}

TEST(MdxFile, BuildChainsReopenSeekAndUpdate) {
  ScratchDir dir;
  std::vector<std::string> rows = numbered_rows(3000);
  Built b = open_table(dir, rows);
  ASSERT_TRUE(b.file->ADDTAG("NAME", "NAME", "", true, false));
  // An ascending flag of false makes AMT a descending tag.
  ASSERT_TRUE(b.file->ADDTAG("AMT", "AMT", "", false, false));
  ASSERT_TRUE(b.file->ADDTAG("BORN", "BORN", "", true, false));
  // Reads go through a file opened afresh from disk, not the one that did the builds.
  reopen(dir, b);
  // Names in order, ties by record.
  std::vector<std::pair<std::string, int>> expect;
  for (int i = 0; i < 3000; ++i) {
    std::string n = rows[static_cast<size_t>(i)].substr(0, 10);
    while (!n.empty() && n.back() == ' ') n.pop_back();
    expect.emplace_back(n, i + 1);
  }
  // Pairs sort by name and then by record, the order the NAME tag should give to equal names.
  std::sort(expect.begin(), expect.end());
  std::vector<int> want;
  for (auto& e : expect) want.push_back(e.second);
  EXPECT_EQ(records(*b.tag("NAME")), want);
  // Empty dates last.
  std::vector<int32_t> born = records(*b.tag("BORN"));
  ASSERT_EQ(born.size(), 3000u);
  // Rows whose number is a multiple of 5 have blank dates, so such a record ends the BORN tag and
  // none begins it.
  EXPECT_EQ(born.back() % 5, 0);
  EXPECT_NE(born.front() % 5, 0);
  // Seek.
  ZKobjIndexKeyData k(256);
  k.PUTSTRING("N1234");
  k.TAG = -1;
  const int32_t found = b.tag("NAME")->KEYFIND(k);
  ASSERT_GT(found, 0);
  EXPECT_EQ(rows[static_cast<size_t>(found - 1)].substr(0, 5), "N1234");
  ZKobjIndexKeyData amt(256);
  amt.PUTFLOAT(-463.01);
  amt.TAG = -1;
  // The key goes through the tag's ADJUSTVALUE before the find. -463.01 belongs to records 1, 1001
  // and 2001, and the descending tag reaches 2001 first.
  b.tag("AMT")->ADJUSTVALUE(amt, true);
  EXPECT_EQ(b.tag("AMT")->KEYFIND(amt), 2001);  // descending: ties by descending record
  // Update: record 1 renamed to the front, one appended at the end.
  b.table->rewrite(1, {"AAAA", "1", ""});
  b.table->append({"ZZZZ", "2", "20200202"});
  b.table->index = nullptr;
  b.file.reset();
  std::vector<uint8_t> f = read_all(dir.file("t.mdx"));
  EXPECT_GE(uint64_t{get_le32(&f[32])} * 512, f.size());
  for (int i = 1; i <= 3; ++i) {
    const uint32_t hdr = get_le32(&f[512 + 32 * i]);
    const uint8_t* h = &f[hdr * 512];
    // No page of any tag's chain lies below block 4, where the first tag header goes.
    EXPECT_GE(get_le32(h + 248), 4u);
    // The chain holds no page twice and ends at the tag's first page. The pages reached from the
    // root are exactly the chain's pages, so the chain lists every page the tree uses and no
    // other.
    std::vector<uint32_t> c = chain(f, hdr);
    std::set<uint32_t> seen(c.begin(), c.end());
    EXPECT_EQ(seen.size(), c.size());
    EXPECT_EQ(c.back(), get_le32(h + 248));
    std::set<uint32_t> reached;
    int unused = 0;
    tree_pages(f, get_le32(h), get_le16(h + 18), reached, unused);
    EXPECT_EQ(reached.size(), seen.size()) << i;
    for (uint32_t p : reached) EXPECT_TRUE(seen.count(p)) << p;
  }
  reopen(dir, b);
  std::vector<int32_t> names = records(*b.tag("NAME"));
  // The rewrite and the append survived closing and reopening.
  EXPECT_EQ(names.front(), 1);
  EXPECT_EQ(names.back(), 3001);
  EXPECT_EQ(names.size(), 3001u);
}

TEST(MdxFile, InteriorPagesCountOneLess) {
  ScratchDir dir;
  Built b = open_table(dir, numbered_rows(200));
  ASSERT_TRUE(b.file->ADDTAG("NAME", "NAME", "", true, false));
  b.table->index = nullptr;
  b.file.reset();
  std::vector<uint8_t> f = read_all(dir.file("t.mdx"));
  // Slot 1's header, the only tag here.
  const uint32_t hdr = get_le32(&f[512 + 32]);
  const uint8_t* root = &f[get_le32(&f[hdr * 512]) * 512];
  // 200 keys, 62 a leaf: four leaves under a root that counts three.
  EXPECT_EQ(get_le32(root), 3u);
  // With 16-byte entries, the root's pointer after its third entry lies at 8 + 3 * 16 and is
  // nonzero: the fourth child has no entry of its own.
  EXPECT_NE(get_le32(root + 8 + 3 * 16), 0u);
}

TEST(MdxFile, RefusalsAndDeleteAndReindex) {
  ScratchDir dir;
  Built b = open_table(dir, numbered_rows(100));
  struct Case {
    const char* name;
    std::string key, cond, message;
  };
  // The limits are 10 characters for a tag name and 219 for a key or a FOR condition. The refusals
  // come as errors, and no tag is added.
  const std::vector<Case> cases = {
      {"ELEVENCHARS", "NAME", "", "Argument for tag name must be at most 10 characters"},
      {"K", std::string(220, ' ') + "NAME", "",
       "Argument for index key must be at most 219 characters"},
      {"K", "NAME", "NAME=\"" + std::string(220, 'x') + "\"",
       "Argument for FOR condition must be at most 219 characters"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { b.file->ADDTAG(c.name, c.key, c.cond, true, false); }), c.message);
  EXPECT_EQ(b.file->TAGCOUNT(), 0);
  for (int i = 0; i < 47; ++i)
    ASSERT_TRUE(b.file->ADDTAG("T" + std::to_string(i), "NAME", "", true, false));
  // The 48th tag is refused, as the message shows, 47 being the most a file holds.
  EXPECT_EQ(error_of([&] { b.file->ADDTAG("EXTRA", "NAME", "", true, false); }),
            "Argument for number of tags must be at most 47");
  // Replacing one by name is not adding.
  EXPECT_TRUE(b.file->ADDTAG("T3", "AMT", "AMT > 0", true, true));
  EXPECT_EQ(b.file->TAGCOUNT(), 47);
  // Lower-case names still delete T0 to T45, so lookup by name ignores case. Only T46 is left.
  for (int i = 0; i < 46; ++i) EXPECT_TRUE(b.file->DELETETAG("t" + std::to_string(i)));
  EXPECT_FALSE(b.file->DELETETAG("nope"));
  b.file->REINDEX();
  reopen(dir, b);
  ASSERT_EQ(b.file->TAGCOUNT(), 1);
  EXPECT_EQ(records(*b.file->TAGBYNUMBER(0)).size(), 100u);
  // After REINDEX the one remaining tag's header is back at block 4, the first tag block.
  EXPECT_EQ(b.file->TAGBYNUMBER(0)->TAGBLOCK, 4);
  EXPECT_TRUE(b.file->DELETETAG("T46"));
  b.table->index = nullptr;
  b.file.reset();
  // Deleting the last tag brings the file back to the 2048 bytes of a file with no tags.
  EXPECT_EQ(read_all(dir.file("t.mdx")).size(), 2048u);
}

// A file whose header cannot be brought up to date when it closes says so on standard
// error; standard output is the script's.
TEST(MdxFile, FailedCloseReportsOnStandardErrorOnly) {
  ScratchDir dir;
  Built b = open_table(dir, numbered_rows(20));
  ASSERT_TRUE(b.file->ADDTAG("NAME", "NAME", "", true, false));
  std::string out, err;
  StdOut::SetSink([&](std::string_view t) { out += t; });
  StdErr::SetSink([&](std::string_view t) { err += t; });
  auto& calls = Morvane6System::sys_calls();
  const int fd = b.file->DISKFILE->FILEHANDLE();
  auto original = calls.pread;
  // Only reads of this file's handle at offset 0 fail, with EIO. Other reads go to the saved
  // function.
  calls.pread = [&, original](int d, void* buf, size_t len, off_t off) -> ssize_t {
    if (d == fd && off == 0) {
      errno = EIO;
      return -1;
    }
    return original(d, buf, len, off);
  };
  b.table->index = nullptr;
  b.file.reset();
  // The system calls and sinks are restored only after the file is destroyed, so the failing read
  // is met while the file closes.
  Morvane6System::reset_sys_calls();
  StdOut::SetSink(nullptr);
  StdErr::SetSink(nullptr);
  EXPECT_EQ(out, "");
  // rfind at position 0 tests that the error text begins with the message and the file's path.
  EXPECT_EQ(err.rfind("Error closing index " + dir.file("t.mdx"), 0), 0u) << err;
}

TEST(MdxFile, DamagedFiles) {
  ScratchDir dir;
  {
    // The block ends Built's life so the good file is on disk before it is read.
    Built b = open_table(dir, numbered_rows(300));
    ASSERT_TRUE(b.file->ADDTAG("NAME", "NAME", "", true, false));
  }
  const std::vector<uint8_t> good = read_all(dir.file("t.mdx"));
  const uint32_t hdr = get_le32(&good[512 + 32]);
  const uint32_t root = get_le32(&good[hdr * 512]);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  // Each case changes one field of a copy of the good file. The first three are in the file
  // header, the others in NAME's tag header or its root page. Setting the type to N leaves a
  // length of 10, while a numeric key is 12, and 64 entries exceed the 62 a page holds.
  const std::vector<Case> cases = {
      {"page size not whole blocks", [](auto& f) { put_le16(&f[22], 1000); }},
      {"page size below a tag header",
       [](auto& f) {
         put_le16(&f[20], 1);
         put_le16(&f[22], 512);
       }},
      {"tags beyond the slots", [](auto& f) { put_le16(&f[28], 48); }},
      {"tag header in the file header", [](auto& f) { put_le32(&f[512 + 32], 2); }},
      {"tag header past the end", [](auto& f) { put_le32(&f[512 + 32], 100000); }},
      {"root in the file header", [&](auto& f) { put_le32(&f[hdr * 512], 1); }},
      {"root past the end", [&](auto& f) { put_le32(&f[hdr * 512], 90000); }},
      {"key type", [&](auto& f) { f[hdr * 512 + 9] = 'X'; }},
      {"text key too long", [&](auto& f) { put_le16(&f[hdr * 512 + 12], 300); }},
      {"numeric key length", [&](auto& f) { f[hdr * 512 + 9] = 'N'; }},
      {"entry shorter than key", [&](auto& f) { put_le16(&f[hdr * 512 + 18], 8); }},
      {"too many keys a page", [&](auto& f) { put_le16(&f[hdr * 512 + 14], 200); }},
      {"key expression without end", [&](auto& f) { std::memset(&f[hdr * 512 + 24], 'A', 220); }},
      {"entry count over the page", [&](auto& f) { put_le32(&f[root * 512], 64); }},
      {"child in the header", [&](auto& f) { put_le32(&f[root * 512 + 8], 3); }},
      {"child past the end", [&](auto& f) { put_le32(&f[root * 512 + 8], 77777); }},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> f = good;
    c.damage(f);
    tabletest::write_all(dir.file("t.mdx"), f);
    IndexedTable table(dir.file("t.dbf"));
    const std::string msg = error_of([&] {
      // The error may come from the open or from walking any tag, so both run inside error_of.
      ZKobjMDXFile file(&table, dir.file("t.mdx"), true, false, false, false);
      for (int i = 0; i < file.TAGCOUNT(); ++i) records(*file.TAGBYNUMBER(i));
    });
    // The file's own header names the file, a tag's header or page the tag too.
    const std::string s = c.what;
    // The two page-size cases and the tag-count case damage the file's own header, so their
    // message names no tag.
    const bool whole_file = s.rfind("page size", 0) == 0 || s == "tags beyond the slots";
    EXPECT_EQ(msg,
              "Index file " + dir.file("t.mdx") + (whole_file ? "" : "->NAME") + " is corrupted")
        << c.what;
  }
}

// A file whose last page is only partly there (a copy cut it after its last bytes that
// are not zero, or another program wrote it so): a page split by an append goes to a
// whole page after it. Rounded to a block, the new page took the second half of the last
// page, whose next write wiped the new page's first half and another tag's keys in it.
TEST(MdxFile, AnAppendToAFileEndingInsideAPageOverlapsNoPage) {
  ScratchDir dir;
  std::vector<std::string> rows;
  // Multiplying by 37 modulo 61 sends 1 to 60 to distinct values, so all 60 names differ.
  for (int i = 1; i <= 60; ++i) rows.push_back(row(Format("N%03d", (i * 37) % 61), "1"));
  {
    Built b = open_table(dir, rows);
    // Keys of 30 and 40 bytes: leaves of 27 and 22 keys, the first of each tag full,
    // and the last page written the second tag's root of three entries.
    ASSERT_TRUE(b.file->ADDTAG("T0", "NAME+NAME+NAME", "", true, false));
    ASSERT_TRUE(b.file->ADDTAG("T1", "NAME+NAME+NAME+NAME", "", true, false));
  }
  std::vector<uint8_t> f = read_all(dir.file("t.mdx"));
  ASSERT_EQ(f.size() % 1024, 0u);
  size_t end = f.size();
  while (end > 0 && f[end - 1] == 0) --end;
  // The trailing zero bytes of the last page are trimmed away, and what is left ends inside the
  // page's first half.
  ASSERT_GT(end % 1024, 0u);
  ASSERT_LE(end % 1024, 512u) << "the last page's bytes end in its first half";
  // The file cut after its last nonzero byte, cut by one block, and whole.
  for (const size_t size : {end, f.size() - 512, f.size()}) {
    SCOPED_TRACE(Format("%d bytes of %d", static_cast<int>(size), static_cast<int>(f.size())));
    tabletest::write_all(dir.file("t.mdx"),
                         std::vector<uint8_t>(f.begin(), f.begin() + static_cast<long>(size)));
    // The table is written anew each pass so record numbers start again at 61.
    indextest::write_table(dir.file("t.dbf"), kFields, rows);
    std::vector<std::pair<std::string, int>> want;
    for (int i = 1; i <= 60; ++i)
      want.emplace_back(rows[static_cast<size_t>(i - 1)].substr(0, 4), i);
    {
      IndexedTable table(dir.file("t.dbf"));
      ZKobjMDXFile file(&table, dir.file("t.mdx"), true, false, false, false);
      table.index = &file;
      // Keys before every other: the first leaf of each tag splits.
      for (int k = 0; k < 6; ++k)
        want.emplace_back(Format("A%03d", k), table.append({Format("A%03d", k), "2"}));
      // The table is detached before the tags are closed so no write event reaches a closing file.
      table.index = nullptr;
      file.close_tags();
    }
    std::sort(want.begin(), want.end());
    std::vector<int32_t> order;
    for (const auto& [name, rec] : want) order.push_back(rec);
    const std::vector<uint8_t> after = read_all(dir.file("t.mdx"));
    // The file still ends on a whole page, and the block count at byte 32 covers it.
    EXPECT_EQ(after.size() % 1024, 0u);
    EXPECT_GE(uint64_t{get_le32(&after[32])} * 512, after.size());
    IndexedTable table(dir.file("t.dbf"));
    ZKobjMDXFile file(&table, dir.file("t.mdx"), true, false, false, false);
    for (const char* name : {"T0", "T1"}) {
      SCOPED_TRACE(name);
      ZKobjIndexTag& tag = *file.TAGBYNAME(name);
      // Both tags must give the same name order forward and in reverse backward, so no page was
      // partly overwritten.
      EXPECT_EQ(records(tag), order);
      std::vector<int32_t> back;
      for (const auto& [key, rec] : indextest::walk_backward(tag)) back.push_back(rec);
      EXPECT_EQ(back, std::vector<int32_t>(order.rbegin(), order.rend()));
    }
  }
}

TEST(MdxFile, RandomRewritesKeepTagsCurrent) {
  ScratchDir dir;
  std::vector<std::string> rows = numbered_rows(1500);
  Built b = open_table(dir, rows);
  ASSERT_TRUE(b.file->ADDTAG("NAME", "NAME", "", true, false));
  ASSERT_TRUE(b.file->ADDTAG("AMT", "AMT", "", false, false));
  // A fixed seed makes every run make the same changes.
  std::mt19937 rng(28);
  // Entry 0 is a placeholder so that an index into value is a record number.
  std::vector<std::pair<std::string, double>> value(1);
  auto name_of = [](const std::string& r) {
    std::string n = r.substr(0, 10);
    while (!n.empty() && n.back() == ' ') n.pop_back();
    return n;
  };
  for (auto& r : rows) value.emplace_back(name_of(r), std::stod(r.substr(10, 10)));
  for (int k = 0; k < 300; ++k) {
    const std::string n = "R" + std::to_string(rng() % 500);
    const double a = static_cast<int>(rng() % 200000 - 100000) / 100.0;
    char amt[32];
    std::snprintf(amt, sizeof amt, "%.2f", a);
    // About one change in four appends, and the rest rewrite a record already there, appended ones
    // included.
    if (rng() % 4 == 0) {
      b.table->append({n, amt, ""});
      value.emplace_back(n, a);
    } else {
      const int32_t r = 1 + static_cast<int32_t>(rng() % (value.size() - 1));
      b.table->rewrite(r, {n, amt, ""});
      value[static_cast<size_t>(r)] = {n, a};
    }
  }
  reopen(dir, b);
  std::vector<std::pair<std::string, int32_t>> want_names;
  std::vector<std::pair<double, int32_t>> want_amts;
  for (size_t r = 1; r < value.size(); ++r) {
    want_names.emplace_back(value[r].first, static_cast<int32_t>(r));
    want_amts.emplace_back(value[r].second, static_cast<int32_t>(r));
  }
  std::vector<std::pair<std::string, int32_t>> got = indextest::walk(*b.tag("NAME"));
  EXPECT_TRUE(
      std::is_sorted(got.begin(), got.end(), [](auto& x, auto& y) { return x.first < y.first; }));
  // Sorted on both parts, so the comparison checks that each record appears once with its latest
  // name, whatever the order among equal names.
  std::sort(got.begin(), got.end());
  std::sort(want_names.begin(), want_names.end());
  EXPECT_EQ(got, want_names);
  ZKobjIndexTag& t = *b.tag("AMT");
  std::vector<std::pair<double, int32_t>> amts;
  t.TAGOPEN(0);
  // Starts at the record of the first key after TAGOPEN(0) and reads on until KEYREAD returns 0.
  for (int32_t r = t.CURKEYINFO->TAG; r != 0; r = t.KEYREAD(Morvane6Globals::NEXT_RECORD))
    amts.emplace_back(t.CURKEYINFO->GETFLOAT(), r);
  EXPECT_TRUE(
      std::is_sorted(amts.begin(), amts.end(), [](auto& x, auto& y) { return x.first > y.first; }));
  std::sort(amts.begin(), amts.end());
  std::sort(want_amts.begin(), want_amts.end());
  ASSERT_EQ(amts.size(), want_amts.size());
  for (size_t i = 0; i < amts.size(); ++i) {
    // Only the sorted amounts are compared, within 1e-9, so records with equal amounts may pair up
    // in any order.
    EXPECT_NEAR(amts[i].first, want_amts[i].first, 1e-9);
  }
}

}  // namespace

namespace {

using tabletest::have;
using tabletest::run;
using tabletest::write_text;

using indextest::PyRow;
using indextest::python_table;

// The records of each tag as XBase::Index walks them, one line of numbers per tag.
std::map<std::string, std::vector<int32_t>> perl_dump(const ScratchDir& dir, const std::string& mdx,
                                                      const std::vector<std::string>& tags) {
  // The script prints one line per tag: its name, a colon, then the records in the order
  // XBase::Index fetches them.
  write_text(dir.file("dump.pl"), R"(use XBase::Index;
my $file = shift;
for my $tag (@ARGV) {
  my $idx = XBase::Index->new($file, 'tag' => $tag) or die XBase->errstr;
  $idx->prepare_select;
  my @recs;
  while (my ($key, $rec) = $idx->fetch) { push @recs, $rec; }
  print "$tag:", join(',', @recs), "\n";
}
)");
  std::string cmd = "perl " + dir.file("dump.pl") + " " + mdx;
  for (const auto& t : tags) cmd += " " + t;
  int status = 0;
  std::string out = run(cmd, &status);
  EXPECT_EQ(status, 0) << out.substr(0, 2000);
  std::map<std::string, std::vector<int32_t>> got;
  // Lines without a colon are skipped, and a tag with no records gives an empty list.
  for (const std::string& line : indextest::lines_of(out)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::vector<int32_t>& v = got[line.substr(0, colon)];
    for (size_t p = colon + 1; p < line.size();) {
      size_t q = line.find(',', p);
      if (q == std::string::npos) q = line.size();
      v.push_back(std::stoi(line.substr(p, q - p)));
      p = q + 1;
    }
  }
  return got;
}

// The record sequence of each tag computed from the rows.
std::map<std::string, std::vector<int32_t>> expected_orders(const std::vector<PyRow>& rows,
                                                            bool with_unique) {
  std::map<std::string, std::vector<int32_t>> out;
  const int32_t n = static_cast<int32_t>(rows.size());
  // stable_sort keeps records with equal keys in record order, the order a fresh build gives them.
  auto ordered = [&](auto less, auto keep) {
    std::vector<int32_t> recs;
    for (int32_t r = 1; r <= n; ++r)
      if (keep(rows[static_cast<size_t>(r - 1)])) recs.push_back(r);
    std::stable_sort(recs.begin(), recs.end(), [&](int32_t x, int32_t y) {
      return less(rows[static_cast<size_t>(x - 1)], rows[static_cast<size_t>(y - 1)]);
    });
    return recs;
  };
  auto all = [](const PyRow&) { return true; };
  // A blank date is given a key above any real date so it sorts last.
  auto born_key = [](const PyRow& r) { return r.born.empty() ? std::string("99999999") : r.born; };
  out["NAME"] = ordered([](const PyRow& a, const PyRow& b) { return a.name < b.name; }, all);
  out["AMT"] = ordered([](const PyRow& a, const PyRow& b) { return a.amt < b.amt; }, all);
  out["BORN"] =
      ordered([&](const PyRow& a, const PyRow& b) { return born_key(a) < born_key(b); }, all);
  // Descending: the ascending order reversed, so ties by descending record.
  std::vector<int32_t> desc = out["NAME"];
  std::reverse(desc.begin(), desc.end());
  out["NAMEDESC"] = desc;
  // Only records with a positive amount, matching the AMT > 0 condition.
  out["POSAMT"] = ordered([](const PyRow& a, const PyRow& b) { return a.amt < b.amt; },
                          [](const PyRow& r) { return r.amt > 0; });
  if (with_unique) {
    std::vector<int32_t> uniq;
    std::set<std::string> seen;
    // Walking the names in ascending order, the first record of each name is kept, which is its
    // lowest record.
    for (int32_t r : out["NAME"])
      if (seen.insert(rows[static_cast<size_t>(r - 1)].name).second) uniq.push_back(r);
    out["UNAME"] = uniq;
  }
  return out;
}

TEST(MdxInterop, TagsReadByPerlXBaseIndex) {
  if (!have("/usr/bin/python3 -c 'import dbf'") || !have("perl -MXBase::Index -e 1"))
    GTEST_SKIP() << "python3-dbf or libdbd-xbase-perl missing";
  ScratchDir dir;
  const std::string dbf = dir.file("people.dbf");
  std::vector<PyRow> rows = python_table(dir, dbf);
  // python_table writes the table through the Python dbf module and returns its 4500 rows.
  ASSERT_EQ(rows.size(), 4500u);
  auto table = std::make_unique<IndexedTable>(dbf);
  auto file = std::make_unique<ZKobjMDXFile>(table.get(), "people", true, false, true, true);
  table->index = file.get();
  // The production index: the table says it has one.
  EXPECT_EQ(table->INDEXFLAG, 1);
  struct Tag {
    const char* name;
    const char* key;
    const char* cond;
    bool ascending, unique;
  };
  const Tag tags[] = {
      {"NAME", "NAME", "", true, false},         {"AMT", "AMT", "", true, false},
      {"BORN", "BORN", "", true, false},         {"NAMEDESC", "NAME", "", false, false},
      {"POSAMT", "AMT", "AMT > 0", true, false}, {"UNAME", "NAME", "", true, true}};
  for (const auto& t : tags)
    ASSERT_TRUE(file->ADDTAG(t.name, t.key, t.cond, t.ascending, t.unique));
  table->index = nullptr;
  file.reset();
  {
    std::vector<uint8_t> f = read_all(dir.file("people.mdx"));
    // Three levels or more for the text tag: root, interior, leaves.
    const uint32_t hdr = get_le32(&f[512 + 32 * 3]);  // slots: AMT BORN NAME ...
    // Slot 3 must hold NAME for the root read below to be that tag's.
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(&f[512 + 32 * 3 + 4])), "NAME");
    const uint8_t* root = &f[get_le32(&f[hdr * 512]) * 512];
    const uint32_t child = get_le32(root + 8);
    // The root's first child has a nonzero pointer after its last entry, so it is interior too.
    EXPECT_NE(get_le32(&f[child * 512 + 8 + get_le32(&f[child * 512]) * 16]), 0u);
  }
  std::vector<std::string> names;
  for (const auto& t : tags) names.push_back(t.name);
  std::map<std::string, std::vector<int32_t>> want = expected_orders(rows, true);
  std::map<std::string, std::vector<int32_t>> got = perl_dump(dir, dir.file("people.mdx"), names);
  // Right after the build Perl must read every tag in exactly the computed order, ties included.
  for (const auto& t : tags) EXPECT_EQ(got[t.name], want[t.name]) << t.name;

  // Rewrites and appends through the tags' upkeep, then the same comparison.
  file = std::make_unique<ZKobjMDXFile>(table.get(), dir.file("people.mdx"), true, false, false,
                                        false);
  table->index = file.get();
  std::mt19937 rng(4);
  for (int k = 0; k < 300; ++k) {
    char amt[32];
    std::snprintf(amt, sizeof amt, "%.2f", static_cast<int>(rng() % 2000001 - 1000000) / 100.0);
    // One name in five and about one date in six are left empty.
    const std::string name = rng() % 5 ? "Q" + std::to_string(rng() % 300) : "";
    char born[16] = "";
    if (rng() % 6)
      std::snprintf(born, sizeof born, "19%02u0%u1%u", static_cast<unsigned>(rng() % 100),
                    static_cast<unsigned>(1 + rng() % 9), static_cast<unsigned>(rng() % 10));
    PyRow r{name, std::stod(amt), born};
    if (k % 5 == 0) {
      table->append({name, amt, born});
      rows.push_back(r);
    } else {
      const int32_t at = 1 + static_cast<int32_t>(rng() % rows.size());
      table->rewrite(at, {name, amt, born});
      rows[static_cast<size_t>(at - 1)] = r;
    }
  }
  table->index = nullptr;
  file.reset();
  // The unique tag is left out of the checks after updates, because it keeps the records it
  // already had.
  names.pop_back();  // a unique tag keeps what it kept
  want = expected_orders(rows, false);
  got = perl_dump(dir, dir.file("people.mdx"), names);
  // Equal keys written later go after those already there: the keys are in the tag's
  // order, and each record is there once with its key.
  auto in_order = [&](const std::vector<int32_t>& recs, auto key, bool ascending) {
    for (size_t i = 1; i < recs.size(); ++i) {
      const auto x = key(rows[static_cast<size_t>(recs[i - 1] - 1)]);
      const auto y = key(rows[static_cast<size_t>(recs[i] - 1)]);
      if (ascending ? y < x : x < y) return false;
    }
    return true;
  };
  auto name = [](const PyRow& r) { return r.name; };
  auto amount = [](const PyRow& r) { return r.amt; };
  auto day = [](const PyRow& r) { return r.born.empty() ? std::string("99999999") : r.born; };
  EXPECT_TRUE(in_order(got["NAME"], name, true));
  EXPECT_TRUE(in_order(got["NAMEDESC"], name, false));
  EXPECT_TRUE(in_order(got["AMT"], amount, true));
  EXPECT_TRUE(in_order(got["POSAMT"], amount, true));
  EXPECT_TRUE(in_order(got["BORN"], day, true));
  // Each tag holds exactly the expected set of records. The sort drops tie order, which updates
  // may leave different from a build.
  for (const auto& n : names) {
    std::vector<int32_t> g = got[n], w = want[n];
    std::sort(g.begin(), g.end());
    std::sort(w.begin(), w.end());
    EXPECT_EQ(g, w) << n;
  }
  std::vector<uint8_t> f = read_all(dir.file("people.mdx"));
  EXPECT_GE(uint64_t{get_le32(&f[32])} * 512, f.size());

  // Rebuilt from the rewritten table: the build's order again, unique tag included.
  file = std::make_unique<ZKobjMDXFile>(table.get(), dir.file("people.mdx"), true, false, false,
                                        false);
  // REINDEX rebuilds every tag from the changed table, so the build order holds again, for UNAME
  // too.
  file->REINDEX();
  file.reset();
  names.push_back("UNAME");
  want = expected_orders(rows, true);
  got = perl_dump(dir, dir.file("people.mdx"), names);
  for (const auto& t : tags) EXPECT_EQ(got[t.name], want[t.name]) << t.name << " rebuilt";
}

TEST(MdxInterop, FilesLaidOutAsOtherWritersDo) {
  if (!have("perl -MXBase::Index -e 1")) GTEST_SKIP() << "libdbd-xbase-perl missing";
  ScratchDir dir;
  {
    Built b = open_table(dir, numbered_rows(500));
    ASSERT_TRUE(b.file->ADDTAG("NAME", "NAME", "", true, false));
    ASSERT_TRUE(b.file->ADDTAG("AMT", "AMT", "AMT < 100", true, false));
    ASSERT_TRUE(b.file->ADDTAG("BORN", "BORN", "", false, false));
  }
  std::vector<uint8_t> f = read_all(dir.file("t.mdx"));
  // Slots out of name order (NAME, AMT, BORN), threaded as a tree, a free list.
  std::vector<uint8_t> slots(f.begin() + 512 + 32, f.begin() + 512 + 4 * 32);
  // Puts NAME in slot 1, AMT in slot 2 and BORN in slot 3.
  const int order[] = {2, 0, 1};
  for (int i = 0; i < 3; ++i)
    std::copy(slots.begin() + 32 * order[i], slots.begin() + 32 * order[i] + 32,
              f.begin() + 512 + 32 * (i + 1));
  const uint8_t thread[][3] = {{0, 2, 3}, {1, 0, 0}, {1, 0, 0}};  // PREVTAG, NEXTTAG, FIELDTAG
  for (int i = 0; i < 3; ++i) {
    f[512 + 32 * (i + 1) + 16] = thread[i][0];
    f[512 + 32 * (i + 1) + 17] = thread[i][1];
    f[512 + 32 * (i + 1) + 15] = thread[i][2];
  }
  // Slot 0's next tag becomes slot 1.
  f[512 + 17] = 1;
  put_le32(&f[36], 6);
  put_le32(&f[40], 2);
  tabletest::write_all(dir.file("t.mdx"), f);

  Built b;
  b.table = std::make_unique<IndexedTable>(dir.file("t.dbf"));
  b.file =
      std::make_unique<ZKobjMDXFile>(b.table.get(), dir.file("t.mdx"), true, false, false, false);
  b.table->index = b.file.get();
  ASSERT_EQ(b.file->TAGCOUNT(), 3);
  // Tag numbers follow the slots as found, not name order.
  EXPECT_EQ(b.file->TAGBYNUMBER(0)->TAGNAME, "NAME");
  ZKobjIndexKeyData k(256);
  k.PUTSTRING("N250");
  k.TAG = -1;
  const int32_t found = b.tag("NAME")->KEYFIND(k);
  ASSERT_GT(found, 0);
  size_t below = 0;
  // Counts the rows that the FOR AMT < 100 condition keeps.
  for (const auto& r : numbered_rows(500)) below += std::stod(r.substr(10, 10)) < 100;
  EXPECT_EQ(records(*b.tag("AMT")).size(), below);
  // Record found becomes AAA, which sorts first. The 100 appends are records 501 to 600 and sort
  // after every N name.
  b.table->rewrite(found, {"AAA", "5", "20010101"});
  for (int i = 0; i < 100; ++i) b.table->append({"ZZ" + std::to_string(i), "7", ""});
  b.table->index = nullptr;
  b.file.reset();
  std::vector<uint8_t> after = read_all(dir.file("t.mdx"));
  // The free list is kept as found; the slots as they were.
  EXPECT_EQ(get_le32(&after[36]), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&after[512 + 32 + 4])), "NAME");
  std::map<std::string, std::vector<int32_t>> got =
      perl_dump(dir, dir.file("t.mdx"), {"NAME", "AMT", "BORN"});
  ASSERT_EQ(got["NAME"].size(), 600u);
  EXPECT_EQ(got["NAME"].front(), found);
  EXPECT_EQ(got["NAME"].back(), 600);
  EXPECT_EQ(got["BORN"].size(), 600u);
  reopen(dir, b);
  // Our own reads and Perl's agree on every tag after the changes.
  EXPECT_EQ(records(*b.tag("NAME")), got["NAME"]);
  EXPECT_EQ(records(*b.tag("AMT")), got["AMT"]);
  EXPECT_EQ(records(*b.tag("BORN")), got["BORN"]);
}

}  // namespace
