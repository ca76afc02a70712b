// Key walks (ZKGETKEY from the top, then on by NEXT_RECORD) over a tag of a table open
// shared, while another writer, a program of its own (forked) or a second handle of this
// one, appends records and rewrites keys between two steps of the walk. The walk moves
// the tag alone: the table's current record stays where it was, anywhere in the tag's
// order. After the writes the walk goes on from the entry it stood on and shows every
// entry after it as the tag now holds it, each once, in every format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HandlerTestSupport.h"

namespace {

using namespace Morvane6Globals;
using handlertest::HandlerTest;
using handlertest::Row;

constexpr int kRecords = 12;

std::string name_of(int32_t r) { return handlertest::even_key_name(r); }

struct Format {
  const char* file;
  const char* tag;     // of the build: none for a single-tag file
  const char* select;  // the tag's name
};
const Format kFormats[] = {
    {"w.ndx", "", "W"}, {"w.ntx", "", "W"}, {"w.mdx", "NAME", "NAME"}, {"w.cdx", "NAME", "NAME"}};

using Entry = std::pair<std::string, int32_t>;  // key, record

// The writer's changes: appends before, between and after the walk's place, and two
// rewrites that move records ahead of it and behind it (none of the first four records,
// where the walks stand when the writes come).
struct Write {
  int32_t record;  // 0: an append
  const char* name;
};
const Write kWrites[] = {{0, "K99"}, {0, "K01"}, {0, "K13"}, {9, "K15"}, {8, "K03"}, {0, "K05"}};

std::vector<Entry> entries_after_writes() {
  std::vector<Entry> e;
  for (int32_t r = 1; r <= kRecords; ++r) e.emplace_back(name_of(r), r);
  int32_t appended = kRecords;
  for (const Write& w : kWrites) {
    if (w.record == 0)
      e.emplace_back(w.name, ++appended);
    else
      e[static_cast<size_t>(w.record - 1)].first = w.name;
  }
  std::sort(e.begin(), e.end());
  return e;
}

void write_changes(ZKO_dBHandler& t) {
  for (const Write& w : kWrites) {
    if (w.record == 0) {
      t.ZKBLANK();
      t.ZKFIELDPUTN(1, w.name);
      t.ZKAPPEND();
      continue;
    }
    t.ZKGETREC(w.record);
    t.ZKFIELDPUTN(1, w.name);
    t.ZKPUTREC(w.record);
  }
}

class SharedKeyWalkTest : public HandlerTest {
 protected:
  std::string write_indexed(const Format& f) {
    std::vector<Row> rows;
    for (int32_t r = 1; r <= kRecords; ++r) rows.push_back({name_of(r), 1, false});
    const std::string path = write_table("w.dbf", rows);
    handlertest::build_name_index(path, f.file, f.tag);
    return path;
  }
  static std::unique_ptr<ZKO_dBHandler> open_shared(const std::string& path, const Format& f) {
    auto t = std::make_unique<ZKO_dBHandler>(path, "", true, true);
    EXPECT_EQ(t->ZKINDEX(f.file, f.select), 0);
    return t;
  }
};

TEST_F(SharedKeyWalkTest, AKeyWalkShowsEveryEntryWhileAnotherWriterChangesTheTag) {
  struct Place {
    const char* what;
    int32_t record;  // the reader's current record through the walk
  };
  const Place places[] = {
      {"first in the order", 1}, {"between", 6}, {"last in the order", kRecords}, {"none read", 0}};
  const std::vector<Entry> after = entries_after_writes();
  for (const bool forked : {true, false})
    for (const Format& f : kFormats)
      for (const Place& place : places)
        for (const int steps_before : {0, 1, 3}) {
          SCOPED_TRACE(std::string(forked ? "another program, " : "a second handle, ") + f.file +
                       ", the table's record " + place.what + ", writes after " +
                       std::to_string(steps_before) + " entries");
          const std::string path = write_indexed(f);
          auto t = open_shared(path, f);
          if (place.record != 0) t->ZKGETREC(place.record);
          auto writes = [&] {
            if (!forked) {
              write_changes(*open_shared(path, f));
              return;
            }
            tabletest::HoldingChild writer([&](const tabletest::HoldingChild::Report& report) {
              write_changes(*open_shared(path, f));
              report(true);
            });
            EXPECT_TRUE(writer.held());
          };
          std::vector<Entry> shown;
          std::string key;
          int32_t r = 0;
          if (steps_before == 0) writes();
          for (r = t->ZKGETKEY(TOP_RECORD, key); r != 0 && shown.size() < 2 * after.size();
               r = t->ZKGETKEY(NEXT_RECORD, key)) {
            shown.emplace_back(key.substr(0, 3), r);
            if (static_cast<int>(shown.size()) == steps_before) writes();
          }
          if (place.record != 0) {
            EXPECT_EQ(t->RECNUMBER, place.record) << "the walk moves the tag alone";
          }
          if (steps_before == 0) {
            // Written before the walk began: the walk shows the tag as it is.
            EXPECT_EQ(shown, after);
            continue;
          }
          // Written between two steps: every entry after the one the walk stood on that
          // the writer left alone is shown, in the tag's order, and none twice. (Entries
          // the writer made or moved are shown as the pages the walk reads hold them.)
          ASSERT_GE(static_cast<int>(shown.size()), steps_before);
          const Entry stood_on = shown[static_cast<size_t>(steps_before - 1)];
          for (int32_t k = 1; k <= kRecords; ++k) {
            const Entry kept(name_of(k), k);
            if (kept > stood_on && std::count(after.begin(), after.end(), kept) == 1) {
              EXPECT_EQ(std::count(shown.begin(), shown.end(), kept), 1) << kept.first;
            }
          }
          EXPECT_TRUE(
              std::is_sorted(shown.begin(), shown.end(),
                             [](const Entry& a, const Entry& b) { return a.first < b.first; }));
        }
}

}  // namespace
