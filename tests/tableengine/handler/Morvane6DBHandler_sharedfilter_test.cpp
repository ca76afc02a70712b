// Filters on a table open shared while another writer changes it: a program of its own
// (forked) or a second handle of this one. The writer rewrites one record into the
// filter and one out of it and appends one that meets it, with its key first, between
// the others or last; the reader's filtered walks, in natural order and over a tag of
// each format (and a descending one), forward and back, then show exactly the records
// that meet the filter as they are now, each once, in the walk's order. The reader's
// bit set was built before the writes and is not built again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "HandlerTestSupport.h"

namespace {

using namespace Morvane6Globals;
using handlertest::HandlerTest;
using handlertest::Row;
using handlertest::walk_back;
using handlertest::walk_forward;

constexpr int kRecords = 10;
constexpr int kPasses = 50;  // AGE of the records that meet "AGE > 40"
constexpr int kFails = 20;

std::string name_of(int32_t r) { return handlertest::even_key_name(r); }

struct Order {
  const char* file;    // none: natural order
  const char* tag;     // of the build: none for a single-tag file
  const char* select;  // the tag's name
  bool descending = false;
};
const Order kOrders[] = {{"", "", ""},
                         {"f.ndx", "", "F"},
                         {"f.ntx", "", "F"},
                         {"f.mdx", "NAME", "NAME"},
                         {"f.cdx", "NAME", "NAME"},
                         {"d.cdx", "NAME", "NAME", true}};

struct Placement {
  const char* what;
  const char* name;  // of the appended record, among K02 .. K20
};
const Placement kPlacements[] = {{"first", "K00"}, {"between", "K11"}, {"last", "K99"}};

// The writes of the other writer: record 2 rewritten into the filter, record 3 out of
// it, and record 11 appended meeting it.
void write_across(ZKO_dBHandler& t, const std::string& appended) {
  t.ZKGETREC(2);
  t.ZKFIELDPUTN(2, "60");
  t.ZKPUTREC(2);
  t.ZKGETREC(3);
  t.ZKFIELDPUTN(2, "10");
  t.ZKPUTREC(3);
  t.ZKBLANK();
  t.ZKFIELDPUTN(1, appended);
  t.ZKFIELDPUTN(2, "70");
  t.ZKAPPEND();
}

class SharedFilterTest : public HandlerTest {
 protected:
  // The table of kRecords records, odd ones meeting the filter, and ORDER's index file.
  std::string write_indexed(const Order& order) {
    std::vector<Row> rows;
    for (int32_t r = 1; r <= kRecords; ++r)
      rows.push_back({name_of(r), r % 2 == 1 ? kPasses : kFails, false});
    const std::string path = write_table("f.dbf", rows);
    if (*order.file) {
      ZKO_dBHandler build(path, "", true, false);
      EXPECT_EQ(build.ZKINDEXTO(
                    order.file, order.tag, "NAME", "", ZKsetIndexUnique::Duplicates,
                    order.descending ? ZKsetSortStatus::Descending : ZKsetSortStatus::Ascending),
                0);
      build.ZKINDEXCLEAR();
    }
    return path;
  }
  static std::unique_ptr<ZKO_dBHandler> open_shared(const std::string& path, const Order& order) {
    auto t = std::make_unique<ZKO_dBHandler>(path, "", true, true);
    if (*order.file) {
      EXPECT_EQ(t->ZKINDEX(order.file, order.select), 0);
    }
    return t;
  }
};

// What the walks must show after the writes, in natural order or by name.
std::vector<int32_t> expected_after(const Order& order, const std::string& appended, bool forward) {
  std::vector<std::pair<std::string, int32_t>> shown;
  for (int32_t r = 1; r <= kRecords; ++r)
    if ((r % 2 == 1 && r != 3) || r == 2) shown.emplace_back(name_of(r), r);
  shown.emplace_back(appended, kRecords + 1);
  if (*order.file) std::sort(shown.begin(), shown.end());
  std::vector<int32_t> records;
  for (const auto& s : shown) records.push_back(s.second);
  if (forward == order.descending) std::reverse(records.begin(), records.end());
  return records;
}

TEST_F(SharedFilterTest, FilteredWalksShowWhatMeetsTheFilterAfterAnotherWritersChanges) {
  for (const bool forked : {true, false})
    for (const Order& order : kOrders)
      for (const Placement& place : kPlacements)
        for (const bool forward : {true, false}) {
          SCOPED_TRACE(std::string(forked ? "another program" : "a second handle") + ", " +
                       (*order.file ? order.file : "natural order") + ", appended key " +
                       place.what + (forward ? ", forward" : ", back"));
          const std::string path = write_indexed(order);
          auto t = open_shared(path, order);
          t->ZKSETFILTERACTIVE(true);
          t->ZKSETFILTEREXPR("AGE > 40", false, false, false);
          ASSERT_TRUE(t->FFILTERON);
          const std::vector<int32_t> before = forward ? walk_forward(*t) : walk_back(*t);
          ASSERT_EQ(before.size(), 5u);
          if (forked) {
            tabletest::HoldingChild writer([&](const tabletest::HoldingChild::Report& report) {
              auto w = open_shared(path, order);
              write_across(*w, place.name);
              report(true);
            });
            ASSERT_TRUE(writer.held());
          } else {
            auto w = open_shared(path, order);
            write_across(*w, place.name);
          }
          const std::vector<int32_t> want = expected_after(order, place.name, forward);
          EXPECT_EQ(forward ? walk_forward(*t) : walk_back(*t), want);
          // And again: what the walk read does not change what the next one shows.
          EXPECT_EQ(forward ? walk_forward(*t) : walk_back(*t), want);
        }
}

}  // namespace
