/*
 * Tests the key sorter through its public calls only: keys go in with ADDKEY, tagged with an
 * int32, and come back in order through GETNEXTKEY and GETFIRSTKEY. The small In/Out structs, put,
 * drain and show turn each case's keys into a sorter feed and its output into one comparable
 * string. The later tests build a reference order with std::stable_sort over blank- or zero-padded
 * bytes and check it against sorts large enough to make several runs. Some of those runs are
 * forced to spill to disk under a small memory limit, or to fail while writing through a replaced
 * pwrite.
 */
#include "tableengine/index/Morvane6Sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "tableengine/Morvane6Globals.h"
#include "tableengine/Morvane6System.h"

namespace {

// One key as the sorter hands it back: bytes holds text and binary keys, number holds float and
// date keys, and the other field is left at its zero value.
struct Out {
  TzkVariantType type;
  std::string bytes;  // text and binary keys
  double number;      // float keys
  int32_t tag;
};

// One key to add: a type and either text/binary bytes or a number.
struct In {
  TzkVariantType type;
  std::string bytes;
  double number;
  int32_t tag;
};

In text(std::string s, int32_t tag) { return {zkvtText, std::move(s), 0, tag}; }
In bin(std::string s, int32_t tag) { return {zkvtBinary, std::move(s), 0, tag}; }
In flt(double d, int32_t tag) { return {zkvtFloat, {}, d, tag}; }
// The day number rides in the double field, and put casts it back to int32, so a day such as
// 2444240 survives the round trip exactly.
In date(int32_t d, int32_t tag) { return {zkvtDate, {}, static_cast<double>(d), tag}; }

// Boolean always puts true, whatever the In holds, and zkvtUnknown or any other type leaves v as
// it already was, so the sorter sees that earlier content with the new type check.
void put(TzkVariant& v, const In& in) {
  switch (in.type) {
    case zkvtText:
      v.PUTSTRING(in.bytes);
      break;
    case zkvtBinary:
      v.PUTBINARY(in.bytes.data(), static_cast<int32_t>(in.bytes.size()));
      break;
    case zkvtFloat:
      v.PUTFLOAT(in.number);
      break;
    case zkvtDate:
      v.PUTDATE(static_cast<int32_t>(in.number));
      break;
    case zkvtBoolean:
      v.PUTBOOLEAN(true);
      break;
    default:
      break;
  }
}

// Keeps calling GETNEXTKEY until it returns false, so it drains only what is left from where
// retrieval stands; after GETFIRSTKEY it yields every key but the first.
std::vector<Out> drain(TzkSort& sorter) {
  std::vector<Out> out;
  TzkVariant key;
  int32_t tag = 0;
  while (sorter.GETNEXTKEY(key, tag)) {
    Out o{key.TYPEOFVAR(), {}, 0, tag};
    if (o.type == zkvtFloat)
      o.number = key.GETFLOAT();
    else if (o.type == zkvtDate)
      o.number = key.GETDATE();
    else
      o.bytes = std::string(key.bytes());
    out.push_back(std::move(o));
  }
  return out;
}

// Builds the space-separated "value/tag" form the tests compare against, for example "\"A\"/1 -0/3
// 2.44424e+06/7".
std::string show(const std::vector<Out>& outs) {
  std::string s;
  for (const Out& o : outs) {
    if (!s.empty()) s += ' ';
    if (o.type == zkvtFloat || o.type == zkvtDate) {
      char buf[64];
      // %g keeps six significant digits, which is why the date 2415021 is expected as 2.41502e+06.
      std::snprintf(buf, sizeof buf, "%g", o.number);
      // Forces float negative zero to print as "-0", so the case lists can tell -0.0 from 0.
      if (o.type == zkvtFloat && o.number == 0 && std::signbit(o.number)) std::strcpy(buf, "-0");
      s += buf;
    } else {
      s += '"';
      for (unsigned char ch : o.bytes) {
        // Control bytes and bytes from 0x7F up are written as \x with two upper-case hex digits,
        // so 0xBF shows as \xBF.
        if (ch < 0x20 || ch >= 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02X", ch);
          s += buf;
        } else {
          s += static_cast<char>(ch);
        }
      }
      s += '"';
    }
    // The tag prints signed, so an added tag of -1 shows as "/-1".
    s += '/' + std::to_string(o.tag);
  }
  return s;
}

TEST(TzkSort, OrdersKeysOfEveryKind) {
  struct Case {
    const char* name;
    int32_t keylen;
    bool unique;
    bool ascending;
    std::vector<In> keys;
    const char* expected;
  };
  // Keys equal after blank padding order by tag, and the tag order turns round when descending. A
  // unique sort keeps the first of each group in output order: tag 4 of 9, 4 and 6 ascending, and
  // tag 9 descending. Tags compare as unsigned, so -1 (0xFFFFFFFF) follows 1.
  const std::vector<Case> cases = {
      {"trailing blanks do not count, equal keys by tag",
       10,
       false,
       true,
       {text("B", 3), text("A ", 2), text("A", 1)},
       "\"A\"/1 \"A\"/2 \"B\"/3"},
      {"same, descending",
       10,
       false,
       false,
       {text("B", 3), text("A ", 2), text("A", 1)},
       "\"B\"/3 \"A\"/2 \"A\"/1"},
      {"floats ascending",
       8,
       false,
       true,
       {flt(-2.5, 1), flt(0, 2), flt(-0.0, 3), flt(7, 4), flt(1e-300, 5)},
       "-2.5/1 -0/3 0/2 1e-300/5 7/4"},
      {"floats descending",
       8,
       false,
       false,
       {flt(-2.5, 1), flt(0, 2), flt(-0.0, 3), flt(7, 4), flt(1e-300, 5)},
       "7/4 1e-300/5 0/2 -0/3 -2.5/1"},
      {"unique keeps the lowest tag ascending",
       10,
       true,
       true,
       {text("C", 9), text("C", 4), text("C", 6)},
       "\"C\"/4"},
      {"unique keeps the highest tag descending",
       10,
       true,
       false,
       {text("C", 9), text("C", 4), text("C", 6)},
       "\"C\"/9"},
      {"unique keeps one of each group",
       10,
       true,
       true,
       {text("B", 5), text("A", 7), text("B", 2), text("A", 3), text("C", 1)},
       "\"A\"/3 \"B\"/2 \"C\"/1"},
      // A proper prefix sorts first, whatever the tags.
      {"binary prefix first",
       8,
       false,
       true,
       {bin(std::string("\xBF\xF0\x00\x00\x00\x00\x00\x01", 8), 1), bin("\xBF\xF0", 2),
        bin(std::string("\xBF\xF0\x00\x00\x00\x00\x00\x01", 8), 3)},
       "\"\\xBF\\xF0\"/2 \"\\xBF\\xF0\\x00\\x00\\x00\\x00\\x00\\x01\"/1 "
       "\"\\xBF\\xF0\\x00\\x00\\x00\\x00\\x00\\x01\"/3"},
      {"binary prefix last descending",
       8,
       false,
       false,
       {bin("\xBF\xF0", 2), bin(std::string("\xBF\xF0\x00\x00\x00\x00\x00\x01", 8), 3)},
       "\"\\xBF\\xF0\\x00\\x00\\x00\\x00\\x00\\x01\"/3 \"\\xBF\\xF0\"/2"},
      // A key that is another key followed by tag bytes comes out once each.
      {"binary key holding tag bytes",
       8,
       false,
       true,
       {bin(std::string("AB\x00\x00\x00\x05", 6), 9), bin("AB", 5)},
       "\"AB\"/5 \"AB\\x00\\x00\\x00\\x05\"/9"},
      // Padded with blanks: a byte below the blank sorts before the padding.
      {"text below blank",
       4,
       false,
       true,
       {text("A", 1), text("A\x01", 2)},
       "\"A\\x01\"/2 \"A\"/1"},
      {"dates",
       4,
       false,
       true,
       {date(2444240, 2), date(2415021, 7), date(0, 3)},
       "0/3 2.41502e+06/7 2.44424e+06/2"},
      {"empty text key",
       5,
       false,
       true,
       {text("B", 1), text("", 2), text("   ", 3)},
       "\"\"/2 \"\"/3 \"B\"/1"},
      {"key length 0", 0, false, true, {text("", 4), text("", 1)}, "\"\"/1 \"\"/4"},
      // Every key of length 0 is the same key: a unique sort keeps the first.
      {"unique key length 0", 0, true, true, {text("", 4), text("", 1), text("", 7)}, "\"\"/1"},
      {"unique key length 0 descending", 0, true, false, {text("", 4), text("", 1)}, "\"\"/4"},
      {"tags compare unsigned", 4, false, true, {text("A", -1), text("A", 1)}, "\"A\"/1 \"A\"/-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null collate table leaves text compared by its plain bytes.
    TzkSort sorter(c.keylen, c.unique, c.ascending, nullptr);
    TzkVariant key;
    for (const In& in : c.keys) {
      put(key, in);
      sorter.ADDKEY(key, in.tag);
    }
    // COUNT reports every key added, even in a unique sort: the three "C" keys count 3 though only
    // one comes out.
    EXPECT_EQ(sorter.COUNT(), static_cast<int32_t>(c.keys.size()));
    EXPECT_EQ(show(drain(sorter)), c.expected);
  }
}

TEST(TzkSort, HandsOutEachKeyWithItsOwnTypeAndLength) {
  TzkSort sorter(12, false, true, nullptr);
  TzkVariant key;
  key.PUTSTRING("XYZ   ");
  sorter.ADDKEY(key, 1);
  // The same variant is reused for each key, so the sorter must take its own copy of each key when
  // it is added.
  key.PUTFLOAT(3.25);
  sorter.ADDKEY(key, 2);
  key.PUTBINARY("\x01\x02", 2);
  sorter.ADDKEY(key, 3);
  key.PUTDATE(2444240);
  sorter.ADDKEY(key, 4);
  TzkVariant out;
  int32_t tag = 0;
  // By first byte: the date (00 25 4B D0), binary 01, text 58, the float C0.
  ASSERT_TRUE(sorter.GETNEXTKEY(out, tag));
  EXPECT_EQ(tag, 4);
  EXPECT_EQ(out.TYPEOFVAR(), zkvtDate);
  EXPECT_EQ(out.SIZEOFVAR(), 4);
  EXPECT_EQ(out.GETDATE(), 2444240);
  ASSERT_TRUE(sorter.GETNEXTKEY(out, tag));
  EXPECT_EQ(tag, 3);
  EXPECT_EQ(out.TYPEOFVAR(), zkvtBinary);
  EXPECT_EQ(out.bytes(), std::string_view("\x01\x02", 2));
  ASSERT_TRUE(sorter.GETNEXTKEY(out, tag));
  EXPECT_EQ(tag, 1);
  EXPECT_EQ(out.TYPEOFVAR(), zkvtText);
  // Text comes back with its trailing blanks gone, while binary keys keep their exact length.
  EXPECT_EQ(out.bytes(), "XYZ");
  ASSERT_TRUE(sorter.GETNEXTKEY(out, tag));
  EXPECT_EQ(tag, 2);
  EXPECT_EQ(out.TYPEOFVAR(), zkvtFloat);
  EXPECT_EQ(out.SIZEOFVAR(), 8);
  EXPECT_EQ(out.GETFLOAT(), 3.25);
  // Planted values that a failed GETNEXTKEY must leave untouched in both key and tag.
  out.PUTSTRING("unchanged");
  tag = 77;
  EXPECT_FALSE(sorter.GETNEXTKEY(out, tag));
  EXPECT_EQ(out.bytes(), "unchanged");
  EXPECT_EQ(tag, 77);
}

TEST(TzkSort, RaisesItsErrors) {
  struct Case {
    const char* name;
    int32_t create_length;
    bool begin_first;
    In key;
    const char* message;
  };
  // The length limit is checked on the key before its trailing blanks are dropped, so "AB  "
  // counts 4 against a limit of 3. A float key needs 8 bytes, which is more than a limit of 4
  // allows.
  const std::vector<Case> cases = {
      {"boolean key", 10, false, {zkvtBoolean, {}, 0, 1}, "Variant type cannot be sorted"},
      {"unknown key", 10, false, {zkvtUnknown, {}, 0, 1}, "Variant type cannot be sorted"},
      {"key longer than the limit", 3, false, text("ABCD", 1),
       "Sort key length must be 1-3 bytes, is 4"},
      {"trailing blanks count for the limit", 3, false, text("AB  ", 1),
       "Sort key length must be 1-3 bytes, is 4"},
      {"float in a short key", 4, false, flt(1, 1), "Sort key length must be 1-4 bytes, is 8"},
      {"add after retrieval began", 10, true, text("A", 1),
       "Cannot add sort keys after beginning retrieval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TzkSort sorter(c.create_length, false, true, nullptr);
    TzkVariant key;
    int32_t tag;
    // A GETNEXTKEY on an empty sorter already begins retrieval, so the ADDKEY after it must raise.
    if (c.begin_first) {
      EXPECT_FALSE(sorter.GETNEXTKEY(key, tag));
    }
    put(key, c.key);
    try {
      sorter.ADDKEY(key, c.key.tag);
      ADD_FAILURE() << "no error";
    } catch (const EMorvaneError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Creation lengths of 241, -1 and 1000 are refused with the 1-240 message, and 240 itself is
  // accepted below.
  for (int32_t bad : {241, -1, 1000}) {
    try {
      TzkSort sorter(bad, false, true, nullptr);
      ADD_FAILURE() << bad;
    } catch (const EMorvaneError& e) {
      EXPECT_EQ(e.Message(), "Sort key length must be 1-240 bytes, is " + std::to_string(bad));
    }
  }
  EXPECT_NO_THROW(TzkSort(240, false, true, nullptr));
}

TEST(TzkSort, EmptySorterEndsAtOnceAndMayBeDestroyedAnyTime) {
  TzkVariant key;
  int32_t tag = 5;
  {
    TzkSort sorter(10, false, true, nullptr);
    // A second GETNEXTKEY and a GETFIRSTKEY after the end still return false and leave tag at 5.
    EXPECT_FALSE(sorter.GETNEXTKEY(key, tag));
    EXPECT_FALSE(sorter.GETNEXTKEY(key, tag));
    EXPECT_FALSE(sorter.GETFIRSTKEY(key, tag));
    EXPECT_EQ(tag, 5);
  }
  {
    TzkSort sorter(10, false, true, nullptr);  // destroyed while adding
    key.PUTSTRING("A");
    // 200000 equal keys are enough to close more than one run before the sorter is destroyed
    // mid-add.
    for (int32_t k = 0; k < 200000; ++k) sorter.ADDKEY(key, k);
    EXPECT_GT(sorter.run_count(), 1);
  }
  {
    TzkSort sorter(10, false, true, nullptr);  // destroyed in the middle of retrieval
    key.PUTSTRING("A");
    for (int32_t k = 0; k < 200000; ++k) sorter.ADDKEY(key, k);
    // All keys are equal, so the first one out is the lowest tag, 0.
    EXPECT_TRUE(sorter.GETNEXTKEY(key, tag));
    EXPECT_EQ(tag, 0);
  }
}

TEST(TzkSort, GetFirstKeyStartsOver) {
  TzkSort sorter(4, false, true, nullptr);
  TzkVariant key;
  // 100000 keys with only 1000 distinct texts, so each text appears 100 times and its copies order
  // by tag.
  for (int32_t k = 0; k < 100000; ++k) {
    key.PUTSTRING(std::to_string(k % 1000));
    sorter.ADDKEY(key, k);
  }
  std::vector<Out> first = drain(sorter);
  int32_t tag;
  // GETFIRSTKEY rewinds and hands out the first key itself, which is why the drain after it is one
  // key shorter.
  ASSERT_TRUE(sorter.GETFIRSTKEY(key, tag));
  std::vector<Out> again = drain(sorter);
  ASSERT_EQ(again.size() + 1, first.size());
  EXPECT_EQ(tag, first[0].tag);
  // Every 997th position is sampled: again[k] must match first[k + 1].
  for (size_t k = 0; k < again.size(); k += 997) EXPECT_EQ(again[k].tag, first[k + 1].tag);
}

TEST(TzkSort, CollateTableOrdersTextBytesOnly) {
  // Reverses the alphabet, and maps 'a' and 'A' together: equal weights order by tag
  // and keep the bytes each key was added with.
  uint8_t table[256];
  for (int k = 0; k < 256; ++k) table[k] = static_cast<uint8_t>(k);
  for (int k = 'A'; k <= 'Z'; ++k) table[k] = static_cast<uint8_t>('Z' - (k - 'A'));
  for (int k = 'a'; k <= 'z'; ++k) table[k] = table[k - 'a' + 'A'];
  for (bool ascending : {true, false}) {
    TzkSort sorter(4, false, ascending, table);
    TzkVariant key;
    for (const In& in : {text("A", 1), text("b", 2), text("a", 3), text("B", 4)}) {
      put(key, in);
      sorter.ADDKEY(key, in.tag);
    }
    key.PUTBINARY("A", 1);  // binary keys are never collated
    sorter.ADDKEY(key, 5);
    key.PUTBINARY("B", 1);
    sorter.ADDKEY(key, 6);
    // The table gives B and b the weight 'Y' (0x59), and A and a the weight 'Z' (0x5A). The raw
    // binary bytes 0x41 and 0x42 stay below both, so ascending order puts binary A/5 and B/6
    // first, then b/2 and B/4, then A/1 and a/3.
    EXPECT_EQ(show(drain(sorter)), ascending ? "\"A\"/5 \"B\"/6 \"b\"/2 \"B\"/4 \"A\"/1 \"a\"/3"
                                             : "\"a\"/3 \"A\"/1 \"B\"/4 \"b\"/2 \"B\"/6 \"A\"/5");
  }
}

// The reference order of the tests below, written apart from the engine: the keys
// padded to the key length compared as unsigned bytes, then the tag.
struct Pair {
  std::string key;  // as added
  uint32_t tag;
  // The key as added, with text trailing blanks removed, then padded to the key width with blanks
  // for text or zero bytes for binary.
  std::string padded;
};

void check_many(TzkVariantType type, size_t width, bool ascending, bool unique,
                std::vector<Pair> pairs, int64_t memory_limit, bool expect_spill) {
  const char pad = type == zkvtText ? ' ' : '\0';
  TzkSort sorter(static_cast<int32_t>(width), unique, ascending, nullptr);
  // A limit of 0 leaves the sorter's own run memory limit in place.
  if (memory_limit) sorter.set_run_memory_limit(memory_limit);
  TzkVariant key;
  for (Pair& p : pairs) {
    if (type == zkvtText)
      key.PUTSTRING(p.key);
    else
      key.PUTBINARY(p.key.data(), static_cast<int32_t>(p.key.size()));
    sorter.ADDKEY(key, static_cast<int32_t>(p.tag));
    if (type == zkvtText)
      while (!p.key.empty() && p.key.back() == ' ') p.key.pop_back();
    p.padded = p.key + std::string(width - p.key.size(), pad);
  }
  // Each dataset passed in is large enough that the sorter must merge at least five runs.
  EXPECT_GE(sorter.run_count(), 5);
  EXPECT_EQ(sorter.spilled_pages() > 0, expect_spill);
  auto less = [&](const Pair& a, const Pair& b) {
    int r = std::memcmp(a.padded.data(), b.padded.data(), width);
    if (r) return ascending ? r < 0 : r > 0;
    return ascending ? a.tag < b.tag : a.tag > b.tag;
  };
  // Stable: pairs equal in both (binary keys equal but for trailing zero bytes, with the
  // same tag) come out in the order they were added.
  std::stable_sort(pairs.begin(), pairs.end(), less);
  // After the sort, std::unique keeps the first of each padded group. That is the lowest tag
  // ascending and the highest descending, matching the sorter's unique rule.
  if (unique)
    pairs.erase(std::unique(pairs.begin(), pairs.end(),
                            [](const Pair& a, const Pair& b) { return a.padded == b.padded; }),
                pairs.end());
  size_t at = 0;
  int32_t tag;
  size_t mismatches = 0;
  while (sorter.GETNEXTKEY(key, tag)) {
    if (at < pairs.size() &&
        (key.bytes() != pairs[at].key || static_cast<uint32_t>(tag) != pairs[at].tag)) {
      // Only the first four mismatches are reported, so a badly wrong order does not flood the
      // log.
      if (++mismatches < 5) ADD_FAILURE() << "at " << at << " tag " << tag;
    }
    ++at;
  }
  EXPECT_EQ(at, pairs.size());
  EXPECT_EQ(mismatches, 0u);
}

// Tags run from 1 to count and are all distinct, so within equal texts the expected order is fixed
// by tag alone.
std::vector<Pair> random_text(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Pair> pairs;
  pairs.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    std::string s(40, ' ');
    // Few letters and a frequent blank tail make many duplicates and shared prefixes.
    size_t len = rng() % 41;
    for (size_t j = 0; j < len; ++j) s[j] = static_cast<char>('A' + rng() % 4);
    // About one key in eight copies an earlier key exactly, blanks and all, to make exact
    // duplicates.
    if (rng() % 8 == 0 && !pairs.empty()) s = pairs[rng() % pairs.size()].key;
    pairs.push_back({s, static_cast<uint32_t>(k + 1), {}});
  }
  return pairs;
}

std::vector<Pair> random_binary(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Pair> pairs;
  pairs.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    size_t len = rng() % 13;
    std::string s(len, '\0');
    // Bytes 0 and 1 only: prefixes, zero tails and bytes like tag bytes everywhere.
    for (size_t j = 0; j < len; ++j) s[j] = static_cast<char>(rng() % 2);
    // Tags come from 5000 values, so equal tags on keys that differ only in zero tails are common.
    // The stable sort then falls back on the order the keys were added.
    pairs.push_back({s, static_cast<uint32_t>(rng() % 5000), {}});
  }
  return pairs;
}

TEST(TzkSort, ManyRunsMergeInOrder) {
  check_many(zkvtText, 40, true, false, random_text(300000, 7), 0, false);
}

TEST(TzkSort, ManyRunsDescendingAndUnique) {
  check_many(zkvtText, 40, false, false, random_text(200000, 11), 0, false);
  check_many(zkvtText, 40, true, true, random_text(200000, 13), 0, false);
  check_many(zkvtText, 40, false, true, random_text(200000, 17), 0, false);
}

TEST(TzkSort, ManyRunsOfBinaryKeysSharingPrefixes) {
  check_many(zkvtBinary, 12, true, false, random_binary(400000, 5), 0, false);
  check_many(zkvtBinary, 12, false, true, random_binary(400000, 9), 0, false);
}

TEST(TzkSort, RunsSpillToAFileWithTheSameOrder) {
  // A 64 KiB run limit forces runs out to disk, and the order must be the same as with the runs
  // kept in memory.
  check_many(zkvtText, 40, true, false, random_text(300000, 7), 64 * 1024, true);
  check_many(zkvtBinary, 12, false, false, random_binary(400000, 3), 64 * 1024, true);
}

TEST(TzkSort, FailedSpillRaisesAndKeepsEveryKey) {
  auto& calls = Morvane6System::sys_calls();
  int writes = 0;
  auto saved = calls.pwrite;
  // The first three writes go through to the real pwrite, and every later one fails with ENOSPC.
  calls.pwrite = [&](int fd, const void* buf, size_t len, off_t off) -> ssize_t {
    if (++writes > 3) {
      errno = ENOSPC;
      return -1;
    }
    return saved(fd, buf, len, off);
  };
  // Resets the system calls on every way out of the test, failed assertions included.
  struct Restore {
    ~Restore() { Morvane6System::reset_sys_calls(); }
  } restore;
  TzkSort sorter(10, false, true, nullptr);
  sorter.set_spill_directory("/tmp");
  sorter.set_run_memory_limit(16384);
  TzkVariant key;
  int32_t added = 0;
  bool raised = false;
  for (int32_t k = 0; k < 400000; ++k) {
    // The 64-bit product avoids overflow, since 399999 * 7919 is about 3.17e9, beyond int32.
    // Because 7919 and 100000 share no factor, each block of 100000 tags gives every remainder
    // once.
    key.PUTSTRING(std::to_string((int64_t{k} * 7919) % 100000));
    try {
      sorter.ADDKEY(key, k);
      ++added;
    } catch (const EMorvaneError& e) {
      EXPECT_STREQ(e.what(), "Error writing to /tmp");
      // Only one ADDKEY may raise; each one after it must succeed again.
      EXPECT_FALSE(raised);
      raised = true;
    }
  }
  EXPECT_TRUE(raised);
  // Real writes come back before retrieval, so the spill can be read back and written without
  // faults.
  Morvane6System::reset_sys_calls();
  int32_t tag;
  int32_t handed = 0;
  std::string last;
  while (sorter.GETNEXTKEY(key, tag)) {
    // Decimal strings compare the same as blank-padded bytes, because a blank sorts below every
    // digit; so std::string order must not go backwards.
    EXPECT_LE(last, key.GETSTRING());
    last = key.GETSTRING();
    ++handed;
  }
  EXPECT_EQ(handed, added);
  // All keys but the one whose ADDKEY raised are kept and handed out.
  EXPECT_EQ(added, 399999);
}

}  // namespace
