// Variants (conversions, COMPARE across types), the owning collection, bit sets across
// page boundaries, the Boyer-Moore search and the small text and file-name helpers.
#include "tableengine/Morvane6Tools.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "classlib/ByteCodec.h"
#include "classlib/DateTime.h"
#include "tableengine/Morvane6Dates.h"
#include "tableengine/Morvane6Globals.h"

namespace {

// Each helper builds a variant of one type with a single PUT call, so the tables below can mix
// types within one row.
TzkVariant text(std::string_view s) {
  TzkVariant v;
  v.PUTSTRING(s);
  return v;
}
TzkVariant number(double d) {
  TzkVariant v;
  v.PUTFLOAT(d);
  return v;
}
TzkVariant date(int32_t d) {
  TzkVariant v;
  v.PUTDATE(d);
  return v;
}
TzkVariant logical(bool b) {
  TzkVariant v;
  v.PUTBOOLEAN(b);
  return v;
}
TzkVariant binary(std::string_view s) {
  TzkVariant v;
  v.PUTBINARY(s.data(), static_cast<int32_t>(s.size()));
  return v;
}

TEST(TzkVariant, BufferGrowsAndNeverShrinks) {
  // The constructor argument presets the buffer size while the value stays empty and untyped.
  TzkVariant v(4);
  EXPECT_EQ(v.SIZEOFBUF(), 4);
  EXPECT_EQ(v.SIZEOFVAR(), 0);
  EXPECT_EQ(v.TYPEOFVAR(), zkvtUnknown);
  v.PUTSTRING("ABCDEFGH");
  // The buffer grows to exactly the 8 bytes needed. A shorter value later keeps both that size and
  // the same memory.
  EXPECT_EQ(v.SIZEOFBUF(), 8);
  const uint8_t* buf = v.MEMORY();
  v.PUTSTRING("XY");
  EXPECT_EQ(v.SIZEOFBUF(), 8);
  EXPECT_EQ(v.MEMORY(), buf);  // reused, no allocation
  EXPECT_EQ(v.GETSTRING(), "XY");
  // CLEAR frees the buffer as well as resetting the type.
  v.CLEAR();
  EXPECT_EQ(v.MEMORY(), nullptr);
  EXPECT_EQ(v.SIZEOFBUF(), 0);
  EXPECT_EQ(v.TYPEOFVAR(), zkvtUnknown);
}

TEST(TzkVariant, AssignCopiesEverything) {
  TzkVariant src = text("HELLO");
  TzkVariant dst = number(3);
  // ASSIGN makes a deep copy with the same type, text and buffer size, but its own memory.
  EXPECT_TRUE(dst.ASSIGN(&src));
  EXPECT_EQ(dst.GETSTRING(), "HELLO");
  EXPECT_EQ(dst.TYPEOFVAR(), zkvtText);
  EXPECT_EQ(dst.SIZEOFBUF(), src.SIZEOFBUF());
  EXPECT_NE(dst.MEMORY(), src.MEMORY());
  // A null source returns false and leaves dst cleared rather than unchanged.
  EXPECT_FALSE(dst.ASSIGN(nullptr));
  EXPECT_EQ(dst.MEMORY(), nullptr);
  EXPECT_EQ(dst.TYPEOFVAR(), zkvtUnknown);
}

TEST(TzkVariant, Append) {
  TzkVariant v = text("AB");
  v.APPENDSTRING("CD");
  EXPECT_EQ(v.GETSTRING(), "ABCD");
  // Appending binary bytes turns the value binary, and appending a C string turns it back to text.
  // The bytes already held are kept each time.
  v.APPENDBINARY("\x01", 1);
  EXPECT_EQ(v.TYPEOFVAR(), zkvtBinary);
  v.APPENDPCHAR("E");
  EXPECT_EQ(v.TYPEOFVAR(), zkvtText);
  EXPECT_EQ(v.GETSTRING(), std::string("ABCD\x01"
                                       "E"));
  TzkVariant n = number(1);
  // An empty append is accepted even on a float. A non-empty one checks the type, and when it
  // fails the float stays intact.
  n.APPENDSTRING("");  // nothing to append: no error
  try {
    n.APPENDSTRING("x");
    FAIL();
  } catch (const EMorvaneError& e) {
    EXPECT_STREQ(e.what(), "Variant type is not valid for append");
  }
  EXPECT_EQ(n.TYPEOFVAR(), zkvtFloat);
  EXPECT_EQ(n.GETFLOAT(), 1.0);
  TzkVariant u;
  // An untyped variant refuses appends too.
  EXPECT_THROW(u.APPENDPCHAR("x"), EMorvaneError);
}

TEST(TzkVariant, Conversions) {
  struct Case {
    TzkVariant v;
    std::string str;
    double flt;
    int32_t dat;
    bool boolean;
  };
  // Each row is a value with its expected string, float, date and boolean readings. "19800101"
  // reads as day number 2444240, which date(2444240) prints back as "1-1-1980". A zero date prints
  // as eight blanks, 0.9 reads false while -1.5 reads true, and a logical true reads as 1.0.
  Case cases[] = {
      {TzkVariant(), "", 0, 0, false},
      {text(""), "", 0, 0, false},
      {text("12.5"), "12.5", 12.5, 0, false},
      {text("yes"), "yes", 0, 0, true},
      {text("no"), "no", 0, 0, false},
      {text("J"), "J", 0, 0, true},
      {text("19800101"), "19800101", 19800101, 2444240, false},
      {number(0.9), "0.9", 0.9, 0, false},
      {number(-1.5), "-1.5", -1.5, 0, true},
      {number(2444240.7), "2444240.7", 2444240.7, 2444240, true},
      {number(-5), "-5", -5, 0, true},
      {number(1e300), "1E300", 1e300, 0, true},
      {date(2444240), "1-1-1980", 2444240, 2444240, false},
      {date(0), "        ", 0, 0, false},
      {logical(true), "T", 1, 0, true},
      {logical(false), "F", 0, 0, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.str);
    EXPECT_EQ(c.v.GETSTRING(), c.str);
    // Text that is not a number throws on GETFLOAT, as the end of the test checks. So text rows
    // whose float is zero are not read as floats.
    if (c.v.TYPEOFVAR() != zkvtText || c.flt != 0) {
      EXPECT_DOUBLE_EQ(c.v.GETFLOAT(), c.flt);
    }
    // GETDATE likewise throws on text that is not a date, so only empty text or text holding a
    // date is read as one.
    if (c.v.TYPEOFVAR() != zkvtText || c.dat != 0 || c.str.empty()) {
      EXPECT_EQ(c.v.GETDATE(), c.dat);
    }
    EXPECT_EQ(c.v.GETBOOLEAN(), c.boolean);
  }
  EXPECT_THROW(text("abc").GETFLOAT(), EConvertError);
  EXPECT_THROW(text("yes").GETDATE(), EConvertError);
}

TEST(TzkVariant, FixedWidthReadsStayInsideTheValue) {
  // A binary value shorter than the width it is read at: missing bytes read as zero.
  TzkVariant b = binary(std::string("\x05", 1));
  // The one stored byte is read as the low byte of the date, giving 5.
  EXPECT_EQ(b.GETDATE(), 5);
  uint8_t raw[8] = {};
  raw[7] = 0x3F;
  raw[6] = 0xF0;  // 1.0 in little-endian
  TzkVariant f;
  f.PUTBINARY(raw, 4);  // only the low half of the double: the rest reads as zero
  EXPECT_EQ(f.GETFLOAT(), 0.0);
  TzkVariant full;
  full.PUTBINARY(raw, 8);
  EXPECT_EQ(full.GETFLOAT(), 1.0);
  TzkVariant d = date(7);
  // With only 2 of the 4 bytes counted, the low bytes still give 7.
  d.SETSIZEOFVAR(2);
  EXPECT_EQ(d.GETDATE(), 7);
  d.SETSIZEOFVAR(100);  // held to the buffer
  EXPECT_EQ(d.SIZEOFVAR(), 4);
}

TEST(TzkVariant, HexPcharBinary) {
  // Each byte becomes two upper-case hex digits followed by a blank.
  EXPECT_EQ(text("AB").GETHEX(), "41 42 ");
  EXPECT_EQ(TzkVariant().GETHEX(), "");
  char small[3];
  EXPECT_STREQ(text("ABCDE").GETPCHAR(small), "AB");  // cut to fit, terminated
  char big[10];
  EXPECT_STREQ(text("ABCDE").GETPCHAR(big), "ABCDE");
  uint8_t out[3] = {0, 0, 0};
  // An untyped variant copies nothing and returns nullptr. Otherwise out comes back holding the
  // first 3 of the 4 bytes.
  EXPECT_EQ(TzkVariant().GETBINARY(out), nullptr);
  EXPECT_EQ(text("XYZW").GETBINARY(out), out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "XYZ");
}

TEST(TzkVariant, CaseAndPadding) {
  TzkVariant v = text("abc\xe9\xff");
  // With no table, case mapping also covers the accented bytes. 0xE9 upper-cases to 0xC9, and 0xFF
  // becomes a plain 'Y' that lower-cases to 'y', so that byte does not come back.
  v.UPPERCASE(nullptr);
  EXPECT_EQ(v.GETSTRING(), "ABC\xc9Y");
  v.LOWERCASE(nullptr);
  EXPECT_EQ(v.GETSTRING(), "abc\xe9y");
  TzkVariant n = number(2);
  // Changing case on a float turns it into its text form.
  n.UPPERCASE(nullptr);
  EXPECT_EQ(n.TYPEOFVAR(), zkvtText);
  EXPECT_EQ(n.GETSTRING(), "2");

  struct Case {
    const char* start;
    int op;  // 0 PADR, 1 PADL, 2 TRIMR, 3 TRIML
    int32_t len;
    const char* want;
  };
  // Padding only lengthens, so a shorter target leaves "ABC" as it is. Trimming an all-blank value
  // leaves empty text that is still typed as text.
  const Case cases[] = {
      {"ABC", 0, 10, "ABC       "}, {"ABC", 0, 2, "ABC"},
      {"ABC", 1, 5, "  ABC"},       {"", 1, 2, "  "},
      {"AB  ", 2, 0, "AB"},         {"  AB", 3, 0, "AB"},
      {"    ", 3, 0, ""},           {"    ", 2, 0, ""},
  };
  for (const auto& c : cases) {
    TzkVariant t = text(c.start);
    if (c.op == 0) t.PADR(c.len);
    if (c.op == 1) t.PADL(c.len);
    if (c.op == 2) t.TRIMR();
    if (c.op == 3) t.TRIML();
    EXPECT_EQ(t.GETSTRING(), c.want) << c.start << " op " << c.op;
    EXPECT_EQ(t.TYPEOFVAR(), zkvtText);
  }
  // Padding and trimming leave a non-text value untouched, all 8 bytes of the float.
  TzkVariant f = number(1.5);
  f.PADL(5);
  f.PADR(5);
  f.TRIML();
  EXPECT_EQ(f.SIZEOFVAR(), 8);
  EXPECT_EQ(f.GETFLOAT(), 1.5);
}

TEST(TzkVariant, CompareText) {
  struct Case {
    std::string self, target;
    int32_t ifpartial, want, endpos;
  };
  // endpos is the 1-based byte where the scan stopped. When self runs out first, the result takes
  // the sign of ifpartial (0, -5 and 7 give 0, -1 and 1) and endpos is one past self. When target
  // runs out, trailing blanks in self still count as equal ("AB   " gives 0 at 6), while other
  // bytes make self greater. Equal lengths ignore ifpartial, an empty side gives endpos 0, and
  // without a table bytes compare raw, so 'a' is above 'B'.
  const Case cases[] = {
      {"AB   ", "AB", 0, 0, 6}, {"AB", "ABC", 0, 0, 3}, {"AB", "ABC", -5, -1, 3},
      {"AB", "AB  ", 7, 1, 3},  {"ABC", "AB", 0, 1, 3}, {"AB", "AC", 0, -1, 2},
      {"AB", "AB", 9, 0, 3},    {"B", "A", 0, 1, 1},    {"", "", 0, 0, 0},
      {"", "A", 0, -1, 0},      {"A", "", 0, 1, 0},     {"a", "B", 0, 1, 1},
  };
  for (const auto& c : cases) {
    TzkVariant a = text(c.self), b = text(c.target);
    int32_t endpos = -99;
    EXPECT_EQ(a.COMPARE(&b, endpos, c.ifpartial, nullptr), c.want) << c.self << "|" << c.target;
    EXPECT_EQ(endpos, c.endpos) << c.self << "|" << c.target;
  }
  // A collate table maps both sides before they are compared.
  uint8_t fold[256];
  // The table maps a-z to A-Z and leaves every other byte as it is.
  for (int k = 0; k < 256; ++k) fold[k] = static_cast<uint8_t>(k >= 'a' && k <= 'z' ? k - 32 : k);
  TzkVariant a = text("abc"), b = text("ABC");
  int32_t endpos = 0;
  EXPECT_EQ(a.COMPARE(&b, endpos, 0, fold), 0);
  EXPECT_EQ(a.COMPARE(&b, endpos, 0, nullptr), 1);
}

TEST(TzkVariant, CompareAcrossTypes) {
  int32_t endpos = 0;
  TzkVariant unknown;
  TzkVariant empty = text("");
  TzkVariant abc = text("ABC");
  // An untyped variant equals both empty text and a null target and sorts below any non-empty
  // value; a non-empty value is above null.
  EXPECT_EQ(unknown.COMPARE(&empty, endpos, 0, nullptr), 0);
  EXPECT_EQ(unknown.COMPARE(&abc, endpos, 0, nullptr), -1);
  EXPECT_EQ(unknown.COMPARE(nullptr, endpos, 0, nullptr), 0);
  EXPECT_EQ(abc.COMPARE(nullptr, endpos, 0, nullptr), 1);

  struct Case {
    TzkVariant a, b;
    int32_t want;
  };
  uint8_t raw2[8];
  ByteCodec::put_le_double(raw2, 2.0);
  std::string two(reinterpret_cast<char*>(raw2), 8);
  // Dates compare as signed numbers. Two binaries compare byte by byte, with a shorter prefix
  // sorting lower.
  Case cases[] = {
      {number(1), number(2), -1},
      {number(2), number(2), 0},
      {binary(two), number(3), -1},  // binary takes on the float type
      {number(3), binary(two), 1},
      {date(10), date(9), 1},
      {date(-1), date(1), -1},
      {logical(true), logical(false), 1},
      {logical(false), logical(true), -1},
      {logical(true), logical(true), 0},
      {binary("AB"), binary("ABC"), -1},
      {binary("AC"), binary("AB"), 1},
      {binary("AB"), binary("AB"), 0},
      {binary("AB"), text("AB "), 0},  // compared as text: padded
  };
  for (auto& c : cases) EXPECT_EQ(c.a.COMPARE(&c.b, endpos, 0, nullptr), c.want);

  // A float against text has no common type and throws; a date against a logical throws too.
  TzkVariant n = number(1);
  try {
    n.COMPARE(&abc, endpos, 0, nullptr);
    FAIL();
  } catch (const EMorvaneError& e) {
    EXPECT_STREQ(e.what(), "Variant types mismatch for compare");
  }
  TzkVariant d = date(1);
  TzkVariant b = logical(true);
  EXPECT_THROW(d.COMPARE(&b, endpos, 0, nullptr), EMorvaneError);
}

TEST(TzkVariant, CompareBin) {
  int32_t endpos = 0;
  // Two floats still compare as floats: -1 < 1 although its bytes are higher.
  TzkVariant neg = number(-1), pos = number(1);
  EXPECT_EQ(neg.COMPAREBIN(&pos, endpos, 0, nullptr), -1);
  EXPECT_EQ(neg.TYPEOFVAR(), zkvtFloat);
  // A float against binary bytes compares raw bytes.
  uint8_t raw[8];
  ByteCodec::put_le_double(raw, 1.0);
  TzkVariant bytes_of_one = binary(std::string(reinterpret_cast<char*>(raw), 8));
  ByteCodec::put_le_double(raw, -1.0);
  TzkVariant minus = number(-1);
  EXPECT_EQ(minus.COMPAREBIN(&bytes_of_one, endpos, 0, nullptr), 1);  // 0xBF > 0x3F at the end
  EXPECT_EQ(minus.TYPEOFVAR(), zkvtFloat);
  // The type comes back also when the comparison throws.
  TzkVariant t = text("X");
  EXPECT_NO_THROW(minus.COMPAREBIN(&t, endpos, 0, nullptr));  // binary self: compared as text
  TzkVariant d = date(3);
  TzkVariant l = logical(true);
  EXPECT_THROW(d.COMPAREBIN(&l, endpos, 0, nullptr), EMorvaneError);
  EXPECT_EQ(d.TYPEOFVAR(), zkvtDate);
}

// Counts its own destruction through the shared counter, so tests can see which items were
// deleted.
struct Counted {
  explicit Counted(int* counter) : counter_(counter) {}
  ~Counted() { ++*counter_; }
  int* counter_;
};

// Records items instead of deleting them. Its own destructor calls FREEALL because, once a base
// destructor is running, a virtual call can no longer reach this FREEITEM override.
class KeepingCollection : public TzkCollection<Counted> {
 public:
  ~KeepingCollection() override { FREEALL(); }
  void FREEITEM(Counted* item) override { kept.push_back(item); }
  std::vector<Counted*> kept;
};

TEST(TzkCollection, OwnsAndFreesItsItems) {
  int freed = 0;
  {
    TzkCollection<Counted> list;
    auto* a = new Counted(&freed);
    list.Add(a);
    list.Add(new Counted(&freed));
    list.Add(new Counted(&freed));
    // FREEONE both deletes the item and drops it from the list.
    list.FREEONE(a);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(list.Count(), 2);
    Counted stranger(&freed);
    try {
      // An item not in the list is found at index -1, which throws and leaves the list unchanged.
      list.FREEONE(&stranger);
      FAIL();
    } catch (const ERangeError& e) {
      EXPECT_STREQ(e.what(), "List index out of bounds (-1)");
    }
    EXPECT_EQ(list.Count(), 2);
    // With two items left, index 2 is past the end.
    EXPECT_THROW(list.Items(2), ERangeError);
  }
  EXPECT_EQ(freed, 4);  // the two left by the destructor, and the stranger

  int kept_freed = 0;
  Counted one(&kept_freed), two(&kept_freed);
  {
    KeepingCollection keep;
    keep.Add(&one);
    keep.Add(&two);
    // Each item passes through FREEITEM, first to last, and the list ends empty.
    keep.FREEALL();
    EXPECT_EQ(keep.Count(), 0);
    ASSERT_EQ(keep.kept.size(), 2u);
    EXPECT_EQ(keep.kept[0], &one);  // first to last
    // Left in the list so the destructor's FREEALL runs on it; the check below shows the stack
    // objects were never deleted.
    keep.Add(&one);
  }
  EXPECT_EQ(kept_freed, 0);  // the override ran, also at destruction
}

TEST(TzkHugeSet, BitsAcrossPages) {
  TzkHugeSet s;
  EXPECT_EQ(s.HIGHEST(), -1);
  EXPECT_FALSE(s.BITVALUE(0));
  // A page holds 131072 bits (see the page count checked later), so bit 200000 lies on page 1 and
  // the set grows to two pages.
  s.CHANGEBIT(200000, 1);
  EXPECT_EQ(s.page_count(), 2);
  EXPECT_TRUE(s.BITVALUE(200000));
  EXPECT_FALSE(s.BITVALUE(200001));
  EXPECT_EQ(s.HIGHEST(), 200000);
  struct Case {
    int64_t bit;
    int32_t value;
    bool want;
  };
  // Value 1 sets, 0 clears, 2 toggles, and any other value leaves the bit alone. 131071 and 131072
  // sit on either side of the first page boundary. A negative bit, or one at 2^32, is not stored
  // and reads false.
  const Case cases[] = {
      {131071, 1, true},  {131072, 1, true}, {131071, 2, false},
      {131072, 0, false}, {7, 2, true},      {7, 9, true},
      {8, 9, false},      {-1, 1, false},    {int64_t{1} << 32, 1, false},
  };
  for (const auto& c : cases) {
    s.CHANGEBIT(c.bit, c.value);
    EXPECT_EQ(s.BITVALUE(c.bit), c.want) << c.bit;
  }
  EXPECT_EQ(s.HIGHEST(), 200000);
  s.CHANGEBIT(5, 9);  // unknown value: no bit changes, the set does not grow
  EXPECT_EQ(s.page_count(), 2);
  // CLEAR drops every page.
  s.CLEAR();
  EXPECT_EQ(s.page_count(), 0);
  EXPECT_EQ(s.HIGHEST(), -1);
}

TEST(TzkHugeSet, LargeRecordNumbers) {
  TzkHugeSet s;
  s.CHANGEBIT(2000000, 1);
  // 2000000 / 131072 is 15, so bits 0 through 2000000 need 16 pages.
  EXPECT_EQ(s.page_count(), 2000000 / 131072 + 1);
  EXPECT_TRUE(s.BITVALUE(2000000));
  // Inverting flips every bit from 0 up to the highest set bit.
  s.NEGATESET();
  EXPECT_FALSE(s.BITVALUE(2000000));
  EXPECT_TRUE(s.BITVALUE(0));
  EXPECT_TRUE(s.BITVALUE(1999999));
  EXPECT_FALSE(s.BITVALUE(2000001));  // above the highest bit, though inverted
}

TEST(TzkHugeSet, CombineGrowsTheSmallerSet) {
  TzkHugeSet a, b;
  a.CHANGEBIT(10, 1);
  a.CHANGEBIT(3, 1);
  b.CHANGEBIT(200000, 1);
  b.CHANGEBIT(10, 1);
  TzkHugeSet o;
  o.CHANGEBIT(3, 1);
  // o has one page and b has two, so o grows to b's size before the bits are combined.
  o.ORSET(b);
  EXPECT_TRUE(o.BITVALUE(3) && o.BITVALUE(10) && o.BITVALUE(200000));
  TzkHugeSet x;
  x.CHANGEBIT(10, 1);
  x.XORSET(b);
  EXPECT_FALSE(x.BITVALUE(10));
  EXPECT_TRUE(x.BITVALUE(200000));
  // a grows to two pages, and bit 3 is cleared because b lacks it.
  a.ANDSET(b);
  EXPECT_EQ(a.page_count(), 2);
  EXPECT_EQ(b.page_count(), 2);
  EXPECT_TRUE(a.BITVALUE(10));
  EXPECT_FALSE(a.BITVALUE(3));
  EXPECT_FALSE(a.BITVALUE(200000));
  EXPECT_TRUE(b.BITVALUE(200000));  // the source's bits do not change
  // The other way round: the source grows with zero pages.
  TzkHugeSet big, small;
  big.CHANGEBIT(300000, 1);
  small.CHANGEBIT(1, 1);
  // The argument changes too: small grows with zero pages to big's three, and its HIGHEST then
  // reports 300000 although that bit is not set in it.
  big.ORSET(small);
  EXPECT_EQ(small.page_count(), 3);
  EXPECT_EQ(small.HIGHEST(), 300000);
  EXPECT_TRUE(big.BITVALUE(1) && big.BITVALUE(300000));
  EXPECT_FALSE(small.BITVALUE(300000));
}

// Adapts string views to the pointer-and-length form, with SEARCHBUFI as the case-folding search.
// Both return the 0-based offset of the first match at or after start, or -1.
int32_t find_in(std::string_view pat, std::string_view src, int32_t start, bool fold = false) {
  auto p = reinterpret_cast<const uint8_t*>(pat.data());
  auto s = reinterpret_cast<const uint8_t*>(src.data());
  int32_t pl = static_cast<int32_t>(pat.size()), sl = static_cast<int32_t>(src.size());
  return fold ? Morvane6Tools::SEARCHBUFI(p, s, start, pl, sl)
              : Morvane6Tools::SEARCHBUF(p, s, start, pl, sl);
}

TEST(Morvane6Tools, SearchBuf) {
  struct Case {
    std::string pat, src;
    int32_t start;
    bool fold;
    int32_t want;
  };
  // A start past the last full match, a negative start, an empty pattern, or a pattern longer than
  // the source each give -1. "AAB" in "AAAAAB" checks that a partial run of repeated bytes does
  // not make the search skip the real hit at 3. With folding, 0xE9 still does not match 0xC9 at
  // offset 1, so the hit is the identical byte at 2.
  const Case cases[] = {
      {"ABC", "xxABCxxABC", 0, false, 2},
      {"ABC", "xxABCxxABC", 3, false, 7},
      {"ABC", "xxABCxxABC", 8, false, -1},
      {"abc", "xxABC", 0, false, -1},
      {"abc", "xxABC", 0, true, 2},
      {"aBc", "xxabc", 0, true, 2},
      {"X", "X", 0, false, 0},
      {"", "ABC", 0, false, -1},
      {"A", "ABC", -1, false, -1},
      {"ABCD", "ABC", 0, false, -1},
      {"AAB", "AAAAAB", 0, false, 3},
      {"\xe9", "a\xc9\xe9", 0, true, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_in(c.pat, c.src, c.start, c.fold), c.want) << c.pat << " in " << c.src;
  EXPECT_EQ(Morvane6Tools::SEARCHBUF(nullptr, reinterpret_cast<const uint8_t*>("A"), 0, 1, 1), -1);
}

TEST(Morvane6Tools, SearchBufLongPatterns) {
  // Patterns over 255 bytes, where a byte-wide shift table would misplace the window.
  std::mt19937 rng(1234);
  for (int round = 0; round < 20; ++round) {
    std::string src(3000, 'a');
    // With only three letters, pieces of the pattern recur all over the source, which tests the
    // shifts hard.
    for (auto& c : src) c = static_cast<char>('a' + rng() % 3);
    size_t len = 256 + rng() % 400;
    size_t at = rng() % (src.size() - len);
    std::string pat = src.substr(at, len);
    // The pattern may also occur before at, so the expected offset is the first occurrence that
    // std::string::find reports.
    size_t want = src.find(pat);
    EXPECT_EQ(find_in(pat, src, 0), static_cast<int32_t>(want));
    std::string upper = pat;
    // Subtracting 32 turns a-c into A-C, so the folded search must find the same offset.
    for (auto& c : upper) c = static_cast<char>(c - 32);
    EXPECT_EQ(find_in(upper, src, 0, true), static_cast<int32_t>(want));
  }
  // The pattern is one 'a' and then 299 'b's, placed after 1000 'b's, so the only match starts at
  // offset 1000, where the 'a' is.
  std::string pat(300, 'b');
  pat[0] = 'a';
  std::string src = std::string(1000, 'b') + pat + "zz";
  EXPECT_EQ(find_in(pat, src, 0), 1000);
}

TEST(Morvane6Tools, TextAndFileNameHelpers) {
  using namespace Morvane6Tools;
  // An extension is added only when the name has none; a dot in a directory name does not count.
  EXPECT_EQ(CHANGEFILEEXTEMPTY("cust", ".ndx"), "cust.ndx");
  EXPECT_EQ(CHANGEFILEEXTEMPTY("dir.d/cust", ".ndx"), "dir.d/cust.ndx");
  EXPECT_EQ(CHANGEFILEEXTEMPTY("cust.idx", ".ndx"), "cust.idx");
  EXPECT_EQ(EXTRACTFILENAMEONLY("/data/x.y/cust.dbf"), "cust");
  EXPECT_EQ(EXTRACTFILENAMEONLY("cust"), "cust");
  struct PathCase {
    const char* path;
    const char* extension;
    const char* stem;
  };
  // A leading dot in the last component is part of the stem, not an extension, while a trailing
  // dot is an extension on its own.
  const PathCase paths[] = {
      {"/data/x.y/cust.dbf", ".dbf", "cust"},
      {"cust", "", "cust"},
      {"dir.d/cust", "", "cust"},
      {"a.b.ndx", ".ndx", "a.b"},
      {"/data/.ndx", "", ".ndx"},
      {"cust.", ".", "cust"},
  };
  for (const PathCase& c : paths) {
    EXPECT_EQ(path_extension(c.path), c.extension) << c.path;
    EXPECT_EQ(path_stem(c.path), c.stem) << c.path;
  }
  char c1, c2;
  // Digits come out upper-case.
  BYTE2HEX(0xA7, c1, c2);
  EXPECT_EQ(c1, 'A');
  EXPECT_EQ(c2, '7');
  struct HexCase {
    char c1, c2;
    uint8_t want;
  };
  // Only 0-9 and A-F count as hex digits here. Lower-case letters and 'G' read as zero, and the
  // preset 0x55 is overwritten whole.
  const HexCase hex[] = {{'0', 'f', 0x00}, {'0', 'F', 0x0F}, {'f', 'F', 0x0F},
                         {'F', 'F', 0xFF}, {'9', 'A', 0x9A}, {'G', '1', 0x01}};
  for (const auto& h : hex) {
    uint8_t b = 0x55;
    HEX2BYTE(b, h.c1, h.c2);
    EXPECT_EQ(b, h.want);
  }
  EXPECT_EQ(CMPRINTEGERS(1, 2), -1);
  // The extremes, whose difference does not fit in 32 bits, still order correctly.
  EXPECT_EQ(CMPRINTEGERS(-2147483647 - 1, 2147483647), -1);
  EXPECT_EQ(CMPRINTEGERS(5, 5), 0);
  // Empty input stays empty rather than being padded. A longer input is cut, with PADL keeping its
  // right end and PADR its left.
  EXPECT_EQ(PADL("", 5), "");
  EXPECT_EQ(PADL("ABC", 5), "  ABC");
  EXPECT_EQ(PADL("ABCDEF", 3), "DEF");
  EXPECT_EQ(PADR("ABC", 5), "ABC  ");
  EXPECT_EQ(PADR("ABCDEF", 3), "ABC");
  EXPECT_EQ(PADR("", 3), "");
  // Trailing blanks are cut, then the part before the first '~' moves to the end after a blank.
  // With no '~', a single blank is left at the end.
  EXPECT_EQ(STRIP_FLIP("A~B  "), "B A");
  EXPECT_EQ(STRIP_FLIP("Smith  "), "Smith ");
  EXPECT_EQ(STRIP_FLIP("Dr~John~Smith"), "John~Smith Dr");
  std::string s = "AB";
  // Pads in place with the given character up to the length.
  STRPADR(s, '.', 5);
  EXPECT_EQ(s, "AB...");
  s = "AB   ";
  STRTRIMR(s);
  EXPECT_EQ(s, "AB");
}

TEST(Morvane6Tools, UniqueFieldNeverRepeats) {
  // A pinned clock must not make the call hang or repeat itself.
  DateTime::SetClockHook([] { return DateTime::WallTime{1700000000, 123000}; });
  // The pinned clock returns the same instant both times, so the second value must still differ
  // from the first.
  std::string first = Morvane6Tools::UNIQUE_FIELD();
  std::string second = Morvane6Tools::UNIQUE_FIELD();
  // Restored at once so later tests see the real clock.
  DateTime::SetClockHook(nullptr);
  EXPECT_NE(first, second);
  EXPECT_LE(first.size(), 8u);
  EXPECT_EQ(Morvane6Tools::LASTUNIQUE(), second);
  EXPECT_GE(first[0], 'A');
  EXPECT_LE(first[0], 'Z');
  // Every character comes from CHRSAVAIL.
  EXPECT_EQ(first.find_first_not_of(Morvane6Tools::CHRSAVAIL), std::string::npos);
}

}  // namespace
