// Writes a fixed set of tables, memo files and index files into a folder, through the
// table handler as a program would: a build of several tags in each index format, then
// appends with memos, rewrites, deletions, PACK, appends again, REINDEX, shared
// rewrites, and ZAP on a copy. The clock is pinned, so every run of the same build
// writes the same bytes and two builds of the engine can be compared file by file
// (tests/tools/same_bytes.sh). Usage: write_corpus <folder>.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "classlib/DateTime.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6Startup.h"
#include "tableengine/handler/Morvane6DBHandler.h"

namespace {

namespace fs = std::filesystem;

struct Shape {
  const char* name;    // base name of the table
  char type;           // ZKCREATEDBF2's table type
  const char* ext;     // index file extension
  bool multiple_tags;  // one file holding every tag
};

constexpr Shape kShapes[] = {
    {"d3ndx", '3', ".ndx", false}, {"d3ntx", '3', ".ntx", false}, {"d4ndx", '4', ".ndx", false},
    {"d4mdx", '4', ".mdx", true},  {"fpcdx", 'F', ".cdx", true},  {"fpntx", 'F', ".ntx", false},
};

struct Key {
  const char* tag;
  const char* expr;
  const char* for_expr;
  ZKsetSortStatus order;
  bool single_file_too;  // also built as a file of its own in single-tag formats
};

const Key kKeys[] = {
    {"NAME", "NAME", "", ZKsetSortStatus::Ascending, true},
    {"AMT", "AMT", "", ZKsetSortStatus::Ascending, true},
    {"NAMEBORN", "UPPER(NAME)+DTOS(BORN)", "", ZKsetSortStatus::Ascending, true},
    {"BORNDESC", "DTOS(BORN)", "", ZKsetSortStatus::Descending, false},
    {"BIG", "NAME", "AMT > 0", ZKsetSortStatus::Ascending, false},
};

uint32_t next_random(uint32_t& seed) {
  seed = seed * 1103515245u + 12345u;
  return (seed >> 8) & 0xFFFFFF;
}

std::string name_of(uint32_t& seed) {
  static const char* const kStems[] = {"ADAMS", "BROWN", "CLARK", "DAVIS", "EVANS",
                                       "FOX",   "GRANT", "HILL",  "IVES",  "JONES"};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%u", kStems[next_random(seed) % 10], next_random(seed) % 500);
  return buf;
}

void fill_record(ZKO_dBHandler& t, uint32_t& seed, int n) {
  t.ZKBLANK();
  t.ZKFIELDPUTN(1, name_of(seed));
  char buf[64];
  std::snprintf(
      buf, sizeof buf, "%10.2f",
      static_cast<double>(static_cast<int32_t>(next_random(seed) % 200000) - 50000) / 100.0);
  t.ZKFIELDPUTN(2, buf);
  std::snprintf(buf, sizeof buf, "%04u%02u%02u", 1950 + next_random(seed) % 70,
                1 + next_random(seed) % 12, 1 + next_random(seed) % 28);
  t.ZKFIELDPUTN(3, buf);
  t.ZKFIELDPUTN(5, n % 3 == 0 ? "T" : "F");
  if (n % 4 != 1) {
    std::string memo = "Memo of record " + std::to_string(n) + ": ";
    memo.append(next_random(seed) % 1500, static_cast<char>('a' + n % 26));
    int32_t cb = static_cast<int32_t>(memo.size());
    t.ZKMEMOSAVE("NOTE", memo.data(), cb);
  }
}

void build_tags(ZKO_dBHandler& t, const Shape& s) {
  for (const Key& k : kKeys) {
    if (!s.multiple_tags && !k.single_file_too) continue;
    std::string file =
        s.multiple_tags ? std::string(s.name) + s.ext : std::string(s.name) + "_" + k.tag + s.ext;
    t.ZKINDEXTO(file, k.tag, k.expr, k.for_expr, ZKsetIndexUnique::Duplicates, k.order);
  }
}

void write_shape(const fs::path& dir, const Shape& s) {
  const std::string table = (dir / (std::string(s.name) + ".dbf")).string();
  std::vector<std::string> schema = {"NAME,C,12,0", "AMT,N,10,2", "BORN,D,8,0", "NOTE,M,10,0",
                                     "FLAG,L,1,0"};
  Morvane6DBF::ZKCREATEDBF2(table, s.type, &schema).reset();
  uint32_t seed = 7;
  {
    auto t = std::make_unique<ZKO_dBHandler>(table, "", true, false);
    for (int n = 0; n < 40; ++n) {
      fill_record(*t, seed, n);
      t->ZKAPPEND();
    }
    build_tags(*t, s);
    for (int n = 40; n < 400; ++n) {
      fill_record(*t, seed, n);
      t->ZKAPPEND();
    }
    for (int n = 0; n < 100; ++n) {
      t->ZKGETREC(1 + static_cast<int32_t>(next_random(seed) % 400));
      t->ZKFIELDPUTN(1, name_of(seed));
      if (n % 2 == 0) {
        std::string memo = "Rewritten " + std::to_string(n);
        int32_t cb = static_cast<int32_t>(memo.size());
        t->ZKMEMOSAVE("NOTE", memo.data(), cb);
      }
      t->ZKPUTREC(t->RECNUMBER);
    }
    for (int n = 0; n < 60; ++n) {
      t->ZKGETREC(1 + static_cast<int32_t>(next_random(seed) % 400));
      t->ZKDELETEREC();
    }
    t->ZKPACK();
    for (int n = 400; n < 450; ++n) {
      fill_record(*t, seed, n);
      t->ZKAPPEND();
    }
    t->ZKREINDEX();
    t->ZKINDEXCLEAR();
  }
  {
    // Shared use: rewrites and appends reach every tag as they go.
    auto t = std::make_unique<ZKO_dBHandler>(table, "", true, true);
    build_tags(*t, s);
    for (int n = 0; n < 20; ++n) {
      t->ZKGETREC(1 + static_cast<int32_t>(next_random(seed) % 300));
      t->ZKFIELDPUTN(1, name_of(seed));
      t->ZKFIELDPUTN(2, "1.50");
      t->ZKPUTREC(t->RECNUMBER);
    }
    for (int n = 450; n < 460; ++n) {
      fill_record(*t, seed, n);
      t->ZKAPPEND();
    }
    t->ZKINDEXCLEAR();
  }
  // ZAP on a copy of the whole set.
  const fs::path zapped = dir / (std::string(s.name) + "_zap");
  fs::create_directory(zapped);
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename().string().rfind(s.name, 0) == 0)
      fs::copy_file(e.path(), zapped / e.path().filename());
  {
    auto t = std::make_unique<ZKO_dBHandler>((zapped / (std::string(s.name) + ".dbf")).string(), "",
                                             true, false);
    std::string cwd = fs::current_path().string();
    fs::current_path(zapped);
    build_tags(*t, s);
    t->ZKZAP();
    for (int n = 0; n < 10; ++n) {
      fill_record(*t, seed, n);
      t->ZKAPPEND();
    }
    t->ZKINDEXCLEAR();
    fs::current_path(cwd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_corpus <folder>\n");
    return 2;
  }
  try {
    Morvane6Startup::initialize();
    // Headers carry the date and a time stamp of the last change.
    DateTime::SetClockHook([] { return DateTime::WallTime{1781000000, 0}; });
    const fs::path dir = fs::absolute(argv[1]);
    fs::create_directories(dir);
    fs::current_path(dir);
    for (const Shape& s : kShapes) write_shape(dir, s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "write_corpus: %s\n", e.what());
    return 1;
  }
  return 0;
}
