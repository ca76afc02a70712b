// The compact format's pure parts: key bytes, collation, leaf layouts and the leaf and
// interior codecs over page images built and damaged in the test.
#include "tableengine/index/Morvane6CDX.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tableengine/index/Morvane6Index_pages.h"

namespace {

using namespace Morvane6CDX;

// Writes each byte as two uppercase hex digits, with single spaces between bytes. An empty input
// gives an empty string, which the empty-text collation case expects. The four-byte buffer holds
// two digits and the terminator.
std::string hex(std::string_view bytes) {
  std::string s;
  char buf[4];
  for (unsigned char c : bytes) {
    if (!s.empty()) s += ' ';
    std::snprintf(buf, sizeof buf, "%02X", c);
    s += buf;
  }
  return s;
}

// Each value is checked against fixed key bytes, and number_from_key must undo number_key.
TEST(CDXKeys, NumbersAreOrderPreservingBytes) {
  struct Case {
    double value;
    const char* expected;
  };
  const Case cases[] = {
      {1.0, "BF F0"},
      {0.0, "80"},
      {-0.0, "7F FF FF FF FF FF FF FF"},
      {-1.0, "40 0F FF FF FF FF FF FF"},
      {-2.0, "3F FF FF FF FF FF FF FF"},
      {-2.5, "3F FB FF FF FF FF FF FF"},
      {2.0, "C0"},
      {1.0 + 2.220446049250313e-16, "BF F0 00 00 00 00 00 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(hex(number_key(c.value)), c.expected);
    double back = number_from_key(number_key(c.value));
    // The check compares bit patterns rather than using ==, because -0.0 == 0.0 would let a
    // sign-of-zero loss pass. Here -0.0 must come back with its sign.
    EXPECT_EQ(std::memcmp(&back, &c.value, sizeof back), 0);
  }
  // Bytewise with a proper prefix first, the keys sort as the numbers do.
  const double ordered[] = {-1e300, -2.5, -2.0,   -1.0, -1e-300,
                            -0.0,   0.0,  1e-300, 1.0,  1.0 + 2.220446049250313e-16,
                            2.0,    1e300};
  // Every neighbouring pair must be strictly ordered. std::string's < compares chars as unsigned.
  // -0.0 and 0.0 therefore need distinct keys, with the negative one first.
  for (size_t k = 1; k < std::size(ordered); ++k) {
    SCOPED_TRACE(ordered[k]);
    EXPECT_LT(number_key(ordered[k - 1]), number_key(ordered[k]));
  }
}

TEST(CDXKeys, GeneralCollation) {
  struct Case {
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"Ab", "60 61"},
      {"\xC9\x61", "66 60 F1"},
      {"AE", "60 66"},
      {"\xC6", "60 66"},
      {"\xDF", "76 76"},
      {"SS", "76 76"},
      {"JOHN", "6B 72 69 70"},
      {"JOHN SMITH", "6B 72 69 70 11 76 6F 6A 77 69"},
      {"\xE9t\xE9", "66 77 66 F1 F1"},
      {"\xFE", "77 69"},
      {"", ""},
  };
  // Compares each text's key bytes against the expected ones. The empty text must give an empty
  // key.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hex(general_key(c.text)), c.expected);
  }
  // Letter case does not change the key.
  EXPECT_EQ(general_key("a"), general_key("A"));
  // The byte 0xE9 collates after 'e' and before 'f', as the two comparisons require.
  EXPECT_LT(general_key("e"), general_key("\xE9"));
  EXPECT_LT(general_key("\xE9"), general_key("f"));
}

TEST(CDXKeys, Helpers) {
  // FLIPLONGINT reverses the four bytes of a 32-bit value.
  EXPECT_EQ(FLIPLONGINT(0x01020304u), 0x04030201u);
  struct MaskCase {
    int32_t bits;
    uint32_t mask;
  };
  // MAKEMASK sets the low bits given, so MAKEMASK(8) is 0xFF. Any count from 32 up gives all 32
  // bits, as the 40 case shows.
  for (const MaskCase& c :
       {MaskCase{0, 0}, MaskCase{1, 1}, MaskCase{8, 0xFF}, MaskCase{24, 0xFFFFFF},
        MaskCase{32, 0xFFFFFFFFu}, MaskCase{40, 0xFFFFFFFFu}})
    EXPECT_EQ(MAKEMASK(c.bits), c.mask) << c.bits;
  struct DupCase {
    TzkVariantType type;
    std::string key, previous;
    int32_t dup;
  };
  // FINDDUPLENGTH gives how many leading bytes the key shares with the previous key. For "A B"
  // after "A", the blank matches the previous key's padding, so two bytes are shared. A binary key
  // after an empty one shares nothing.
  const DupCase dups[] = {
      {zkvtText, "ABC", "ABD", 2},
      {zkvtText, "A B", "A", 2},  // the previous key counts as padded
                                  // with blanks
      {zkvtText, "AB", "ABCD", 2},
      {zkvtBinary, "AB\x01", "AB", 2},
      {zkvtBinary, "AB", "ABCD", 2},
      {zkvtBinary, "X", "", 0},
  };
  for (const DupCase& c : dups) {
    // The raw bytes are stored first, then the type is set. The text and binary cases therefore
    // compare the same bytes under their own rules.
    TzkVariant a, b;
    a.PUTBINARY(c.key.data(), static_cast<int32_t>(c.key.size()));
    b.PUTBINARY(c.previous.data(), static_cast<int32_t>(c.previous.size()));
    a.SETTYPEOFVAR(c.type);
    b.SETTYPEOFVAR(c.type);
    EXPECT_EQ(FINDDUPLENGTH(a, b), c.dup) << c.key << "/" << c.previous;
  }
  struct BitsCase {
    int32_t keylength, c;
  };
  // count_bits gives how many bits hold the key length. For example, 10 is 1010 in binary and
  // needs 4 bits, 16 needs 5, 240 needs 8, and 0 needs none.
  for (const BitsCase& c : {BitsCase{10, 4}, BitsCase{8, 4}, BitsCase{16, 5}, BitsCase{240, 8},
                            BitsCase{1, 1}, BitsCase{0, 0}})
    EXPECT_EQ(count_bits(c.keylength), c.c) << c.keylength;
}

TEST(CDXLeafLayout, WidthsFollowTheRecordCount) {
  struct Case {
    const char* name;
    leaf_layout layout;
    int reqbyte, rnbits;
    uint32_t mask;
  };
  // In every case the record bits plus twice the count width fill the header bytes exactly. With
  // key length 10, the counts take 4+4 bits, so 255 records fit 8 record bits in 2 bytes, while
  // 256 records need 16 bits and 3 bytes. In these cases the build layout for key length 10 keeps
  // at least 24 record bits, even for an empty root.
  const Case cases[] = {
      {"writer, 255 records", writer_layout(10, 255), 2, 8, 0xFF},
      {"writer, 256 records", writer_layout(10, 256), 3, 16, 0xFFFF},
      {"writer, 65535 records", writer_layout(10, 65535), 3, 16, 0xFFFF},
      {"writer, 65536 records", writer_layout(10, 65536), 4, 24, 0xFFFFFF},
      {"writer, 16777216 records", writer_layout(10, 16777216), 5, 32, 0xFFFFFFFFu},
      {"writer, key length 240", writer_layout(240, 10), 3, 8, 0xFF},
      {"build, empty root", build_layout(10, 0, false), 4, 24, 0xFFFFFF},
      {"build, 65535 records", build_layout(10, 65535, true), 4, 24, 0xFFFFFF},
      {"build, 16777216 records", build_layout(10, 16777216, true), 5, 32, 0xFFFFFFFFu},
      {"build, key length 240", build_layout(240, 65535, true), 4, 16, 0xFFFF},
      {"build, key length 240, 65536 records", build_layout(240, 65536, true), 5, 24, 0xFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.layout.REQBYTE, c.reqbyte);
    EXPECT_EQ(c.layout.RNBITS, c.rnbits);
    EXPECT_EQ(c.layout.RNMASK, c.mask);
  }
  // Key length 10 needs 4 bits, so both counts get width 4 and mask 15.
  leaf_layout l = writer_layout(10, 1);
  EXPECT_EQ(l.DCBITS, 4);
  EXPECT_EQ(l.TCBITS, 4);
  EXPECT_EQ(l.DCMASK, 15);
  EXPECT_EQ(l.TCMASK, 15);
}

// One key's bytes and its record number, as given to the encoder or handed back by the decoder.
struct Key {
  std::string key;
  uint32_t record;
};

// Encodes the keys into one page image, decodes them back, and returns what the decoder handed
// over. It also requires that the decode succeeds and that the free-space field matches
// leaf_bytes. The ok out-parameter is optional.
std::vector<Key> round_trip(const leaf_layout& layout, const std::vector<Key>& keys,
                            int32_t keylength, key_form form, bool* ok = nullptr) {
  std::vector<leaf_entry> entries;
  for (const Key& k : keys) entries.push_back({k.key, k.record});
  uint8_t page[CDXBLOKSIZE];
  // The 0xEE filler makes any byte the encoder leaves unwritten stand out, so the decoder cannot
  // pass by leaning on zero or blank leftovers.
  std::memset(page, 0xEE, sizeof page);
  encode_leaf(page, layout, entries.data(), entries.size(), keylength, form);
  std::vector<Key> out;
  bool fine = decode_leaf(page, keylength, form, [&](std::string_view key, uint32_t rec) {
    out.push_back({std::string(key), rec});
  });
  if (ok) *ok = fine;
  EXPECT_TRUE(fine);
  // Bytes 12 and 13 hold the page's free key-area bytes, little-endian.
  EXPECT_EQ(Morvane6Tools::get_le16(page + 12),
            EXTSPACE - leaf_bytes(entries.data(), entries.size(), keylength, form, layout.REQBYTE));
  return out;
}

// Renders keys and records as one string, so a mismatch shows every entry in the failure message.
std::string show(const std::vector<Key>& keys) {
  std::string s;
  for (const Key& k : keys) s += "[" + hex(k.key) + "]/" + std::to_string(k.record) + " ";
  return s;
}

TEST(CDXLeafCodec, RoundTrips) {
  // Starts from the build layout for key length 10, which uses 4-byte headers with 24 record bits,
  // before the two fields below narrow it.
  leaf_layout old_build = build_layout(10, 0, false);
  // The earlier build layout: 16 record bits, 8 unused bits below the counts.
  old_build.RNBITS = 16;
  old_build.RNMASK = 0xFFFF;
  struct Case {
    const char* name;
    leaf_layout layout;
    int32_t keylength;
    key_form form;
    std::vector<Key> keys;
  };
  // The two 240-byte keys differ only in their last byte, so the second shares 239 bytes. This
  // pushes the counts to the top of their 8-bit range.
  const std::string k240a(240, 'Q'), k240b = std::string(239, 'Q') + "R";
  // The first case mixes an all-blank key, a key that extends its predecessor, and "B A" after
  // "B". That last pair needs the blank in the shared part to come from padding, not from stored
  // bytes.
  const std::vector<Case> cases = {
      {"all-blank key and shared prefixes",
       writer_layout(10, 300),
       10,
       key_form::machine_text,
       {{"", 1}, {"ABC", 2}, {"ABCD", 3}, {"ABD", 4}, {"B", 300}, {"B A", 5}, {"ZZZZZZZZZZ", 6}}},
      {"records at 255/256",
       writer_layout(10, 256),
       10,
       key_form::machine_text,
       {{"A", 255}, {"B", 256}}},
      {"records at 65535/65536",
       writer_layout(10, 65536),
       10,
       key_form::machine_text,
       {{"A", 65535}, {"B", 65536}}},
      {"records at 16777215/16777216",
       writer_layout(10, 16777216),
       10,
       key_form::machine_text,
       {{"A", 16777215}, {"B", 16777216}}},
      {"build layout",
       build_layout(10, 70000, true),
       10,
       key_form::machine_text,
       {{"A", 70000}, {"AB", 2}, {"AB", 3}}},
      {"earlier build layout",
       old_build,
       10,
       key_form::machine_text,
       {{"A", 65535}, {"AB", 2}, {"AC", 3}}},
      {"3-byte headers",
       writer_layout(10, 1000),
       10,
       key_form::machine_text,
       {{"X", 1000}, {"XY", 7}}},
      {"240-byte keys",
       writer_layout(240, 10),
       240,
       key_form::machine_text,
       {{k240a, 1}, {k240b, 2}}},
      {"numbers",
       writer_layout(8, 10),
       8,
       key_form::binary,
       {{number_key(-1.0), 1},
        {number_key(0), 2},
        {number_key(1.0), 3},
        {number_key(1.0 + 2.220446049250313e-16), 4}}},
      {"GENERAL marks",
       writer_layout(20, 10),
       20,
       key_form::general_text,
       {{general_key("E"), 1},
        {general_key("\xC9"), 2},
        {general_key("\xC9t\xC9"), 3},
        {general_key("\xC9t\xCA"), 4},
        {general_key("F/"), 5}}},
  };
  // Each case must come back with the same bytes and records, in the same order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Key> back = round_trip(c.layout, c.keys, c.keylength, c.form);
    EXPECT_EQ(show(back), show(c.keys));
  }
}

TEST(CDXLeafCodec, CountsSitAtTheTopOfTheHeader) {
  // The build layout of a key length 10: 24 record bits, then dup, then trail.
  leaf_layout l = build_layout(10, 0, false);
  // With key length 10, "ABC" keeps 7 trailing blanks. "ABX" shares "AB" with it and also has 7
  // trailing blanks, so only 'X' is stored.
  std::vector<leaf_entry> entries = {{"ABC", 0x123456}, {"ABX", 7}};
  uint8_t page[CDXBLOKSIZE] = {};
  encode_leaf(page, l, entries.data(), entries.size(), 10, key_form::machine_text);
  // The fixed page header takes 24 bytes, and the entry headers start there.
  const uint8_t* h = page + 24;
  // The trailing count sits in the top 4 bits, the dup count in the next 4, and the record in the
  // low 24.
  EXPECT_EQ(Morvane6Tools::get_le32(h), 0x70123456u);      // trail 7, dup 0
  EXPECT_EQ(Morvane6Tools::get_le32(h + 4), 0x72000007u);  // trail 7, dup 2
  // Key bytes fill the 488-byte area from its end backward: "ABC" takes its last three bytes, and
  // 'X' sits just before them.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(page + 24 + 488 - 3), 3), "ABC");
  EXPECT_EQ(page[24 + 488 - 4], 'X');
  // Free space is 488 minus 3 key bytes, minus 4 header bytes, minus 1 key byte, minus 4 header
  // bytes, which gives 476.
  EXPECT_EQ(Morvane6Tools::get_le16(page + 12), 488 - 3 - 4 - 1 - 4);
}

// A page of records with the given key bytes, in the writer layout.
std::vector<uint8_t> leaf_page(const std::vector<Key>& keys, int32_t keylength) {
  std::vector<leaf_entry> entries;
  for (const Key& k : keys) entries.push_back({k.key, k.record});
  std::vector<uint8_t> page(CDXBLOKSIZE, 0);
  // For key length 10 and 100 records, this gives 2-byte headers with 8 record bits. The damage
  // offsets in the next test rely on that width.
  encode_leaf(page.data(), writer_layout(keylength, 100), entries.data(), entries.size(), keylength,
              key_form::machine_text);
  return page;
}

TEST(CDXLeafCodec, RefusesPagesThatDoNotHoldTogether) {
  struct Case {
    const char* name;
    void (*damage)(std::vector<uint8_t>&);
  };
  // Byte 2 is the low byte of the entry count and byte 23 the header width. Bytes 20 and 21 hold
  // bit widths. Byte 24+2+1 is the high byte of the second entry header, where the counts live.
  // 250 two-byte headers alone take 500 bytes, which is more than the 488-byte area.
  const Case cases[] = {
      {"entry count beyond the key area", [](std::vector<uint8_t>& p) { p[2] = 250; }},
      {"header of one byte", [](std::vector<uint8_t>& p) { p[23] = 1; }},
      {"header of nine bytes", [](std::vector<uint8_t>& p) { p[23] = 9; }},
      {"record bits beyond the header", [](std::vector<uint8_t>& p) { p[20] = 20; }},
      {"count bits beyond 8", [](std::vector<uint8_t>& p) { p[21] = 9; }},
      {"dup and trail beyond the key",
       [](std::vector<uint8_t>& p) { p[24 + 2 + 1] = 0xFF; }},  // second header's counts
      {"key bytes over the headers",
       [](std::vector<uint8_t>& p) {
         // Every entry claims a full key: 10 bytes each for 60 entries of 2 bytes.
         p[2] = 60;
         // A zero high byte means dup and trail are both 0, so each entry needs all 10 key bytes.
         // That makes 600 key bytes plus 120 header bytes.
         for (int k = 0; k < 60; ++k) p[24 + 2 * k + 1] = 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh page, so the damage does not pile up from case to case.
    std::vector<uint8_t> page = leaf_page({{"ABC", 1}, {"ABD", 2}, {"X", 3}}, 10);
    c.damage(page);
    int handed = 0;
    EXPECT_FALSE(decode_leaf(page.data(), 10, key_form::machine_text,
                             [&](std::string_view, uint32_t) { ++handed; }));
  }
  // The same valid page decodes under key length 10 but must be refused under 241.
  std::vector<uint8_t> page = leaf_page({{"ABC", 1}}, 10);
  EXPECT_FALSE(
      decode_leaf(page.data(), 241, key_form::machine_text, [](std::string_view, uint32_t) {}));
}

// The leaf walk written plainly, a byte at a time, for the comparison below.
bool reference_decode(const uint8_t* page, int32_t keylength, key_form form,
                      std::vector<Key>& out) {
  // Reads the widths and masks stored in the page header, then rejects any layout whose fields
  // cannot fit the header bytes, or whose headers overflow the key area.
  const leaf_layout l = get_leaf_layout(page);
  const int32_t count = Morvane6Tools::get_le16(page + 2), sb = l.REQBYTE;
  const bool widths_fit = l.RNBITS <= 32 && l.DCBITS <= 8 && l.TCBITS <= 8 &&
                          l.DCBITS + l.TCBITS <= 16 && l.RNBITS + l.DCBITS + l.TCBITS <= 8 * sb;
  if (sb < 1 || sb > 8 || !widths_fit || count * sb > EXTSPACE) return false;
  const uint8_t* area = page + 24;
  // Carries the previous key, so the dup bytes can be taken from it in place. Its 256 bytes cover
  // any key length up to 255.
  uint8_t buf[256];
  std::memset(buf, ' ', sizeof buf);
  const uint8_t pad = form == key_form::machine_text ? ' ' : 0;
  // Marks where the previous key's stored bytes ended. Anything past that point counts as padding,
  // not as whatever an older, longer key left in the buffer.
  int32_t pad_from = keylength;
  int32_t k = EXTSPACE;
  for (int32_t i = 0; i < count; ++i) {
    uint64_t header = 0;
    // Headers are little-endian: the last byte read is the most significant.
    for (int32_t b = sb - 1; b >= 0; --b) header = (header << 8) | area[i * sb + b];
    const uint32_t record = static_cast<uint32_t>(header) & l.RNMASK;
    // The counts are the header's top bits, trailing count highest.
    const int32_t trail = static_cast<int32_t>((header >> (8 * sb - l.TCBITS)) & l.TCMASK);
    // The dup count sits just below the trailing count. For example, with 4-byte headers and 4-bit
    // counts, trail is bits 28–31 and dup is bits 24–27.
    const int32_t dup = static_cast<int32_t>((header >> (8 * sb - l.TCBITS - l.DCBITS)) & l.DCMASK);
    if (dup + trail > keylength) return false;
    const int32_t n = keylength - dup - trail;
    k -= n;
    // Keys are taken from the end of the area backward. A key whose start reaches into the header
    // array is refused, with the entries already handed over kept.
    if (k < count * sb) return false;
    // For example, if the previous key kept 1 byte and this one shares 3, bytes 1 and 2 become
    // padding: blanks for machine text, and zero otherwise.
    if (dup > pad_from) std::memset(buf + pad_from, pad, static_cast<size_t>(dup - pad_from));
    for (int32_t p = 0; p < n; ++p) buf[dup + p] = area[k + p];
    int32_t len = keylength - trail;
    // The untrimmed length is kept, because the trimmed blanks or zeros still sit in the buffer as
    // real bytes.
    pad_from = len;
    if (form == key_form::general_text) {
      // Trailing bytes below 0x10 get 0xF0 added, so 0x01 becomes 0xF1. The walk stops at the
      // first byte of 0x10 or more and never touches byte 0. GENERAL keys keep their trailing
      // bytes.
      for (int32_t p = len - 1; p >= 1 && buf[p] < 0x10; --p) buf[p] |= 0xF0;
    } else if (form == key_form::machine_text) {
      while (len > 0 && buf[len - 1] == ' ') --len;
    } else {
      while (len > 0 && buf[len - 1] == 0) --len;
    }
    out.push_back(
        {std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(len)), record});
  }
  return true;
}

// Pages written byte by byte with every header width, counts that reach past the
// previous key (read as the padding of the form: blanks for text, zero bytes for binary
// keys), zero bytes (text keys keep them), blanks and bytes below them, GENERAL
// marks, key bytes that run into the headers, free-space counts true and false: the walk
// hands over what the byte loop handed over, the page's entries hold it, and the order it
// reports for halving is that of its neighbouring pairs.
TEST(CDXLeafCodec, DecodesAsTheByteLoopDoes) {
  // The fixed seed makes every round reproducible from its number.
  std::mt19937 rng(17);
  // The alphabet includes zero, blanks, bytes below a blank, bytes either side of 0x10, and high
  // bytes, so that trimming and mark restoring both meet their edge bytes.
  const uint8_t alphabet[] = {0x00, 0x01, ' ', 'A', 'B', 'C', 0x05, 0x0F, 0x10, 0xF3, 0xFF};
  ZKobjIndexTag tag(nullptr, "T", 0);
  int pages_in_order = 0, pages_out_of_order = 0, failed = 0;
  for (int round = 0; round < 3000; ++round) {
    // Casts round % 3 to key_form, so the forms take turns.
    const key_form form = static_cast<key_form>(round % 3);
    const int32_t keylength = 1 + static_cast<int32_t>(rng() % (round % 7 == 0 ? 60 : 12));
    const int32_t sb = 2 + static_cast<int32_t>(rng() % 7);
    // The layout is built by hand: both counts get the key length's width, and record bits take
    // the rest of the header, clamped to 0–32. For example, sb 2 with key length 60 gives 6-bit
    // counts and 4 record bits.
    const int32_t cbits = count_bits(keylength);
    std::vector<uint8_t> page(CDXBLOKSIZE, 0);
    leaf_layout l;
    l.REQBYTE = static_cast<uint8_t>(sb);
    l.DCBITS = l.TCBITS = static_cast<uint8_t>(cbits);
    l.DCMASK = l.TCMASK = static_cast<uint8_t>(MAKEMASK(cbits));
    l.RNBITS = static_cast<uint8_t>(std::clamp(8 * sb - 2 * cbits, 0, 32));
    l.RNMASK = MAKEMASK(l.RNBITS);
    put_leaf_layout(page.data(), l, 0);
    // A quarter of short pages, which come out in order more often.
    const int32_t most = round % 4 == 0 ? 4 : EXTSPACE / sb / 2 + 1;
    // The count is below half the area divided by the header width, so the headers alone never
    // overflow the area.
    const int32_t count = static_cast<int32_t>(rng() % static_cast<uint32_t>(most));
    Morvane6Tools::put_le16(page.data() + 2, static_cast<uint16_t>(count));
    int32_t k = EXTSPACE;
    const int bits = 8 * sb;
    for (int32_t i = 0; i < count; ++i) {
      const int32_t trail = static_cast<int32_t>(rng() % static_cast<uint32_t>(keylength + 1));
      // Dup plus trail never exceeds the key length, and the widths always fit. Refusals here
      // therefore come from key bytes running into the headers.
      const int32_t dup =
          static_cast<int32_t>(rng() % static_cast<uint32_t>(keylength - trail + 1));
      const uint64_t header = (static_cast<uint64_t>(trail) << (bits - l.TCBITS)) |
                              (static_cast<uint64_t>(dup) << (bits - l.TCBITS - l.DCBITS)) |
                              (rng() & l.RNMASK);
      for (int32_t b = 0; b < sb; ++b)
        page[24 + i * sb + b] = static_cast<uint8_t>(header >> (8 * b));
      const int32_t n = keylength - dup - trail;
      k -= n;
      // Key bytes are written only inside the area and past the header array. Bytes of an
      // overrunning key are left as they are, and the reference refuses that key.
      for (int32_t p = 0; p < n && k + p >= 0; ++p)
        if (k + p < EXTSPACE && k + p >= count * sb)
          page[24 + k + p] = alphabet[rng() % sizeof alphabet];
    }
    // The free-space count: none, the true one (the free bytes blank or zero), or one
    // that claims more than is free, so that the first keys lie before where it says
    // the keys begin.
    const int32_t free_bytes = std::max(0, k - count * sb);
    int32_t claimed = 0;
    // Case 0 leaves the claim at zero; those rounds are also the short pages. Case 2 blanks the
    // free bytes, which otherwise stay zero.
    switch (round % 4) {
      case 1:
        claimed = free_bytes;
        break;
      case 2:
        claimed = free_bytes;
        std::fill(page.begin() + 24 + count * sb, page.begin() + 24 + count * sb + free_bytes, ' ');
        break;
      case 3:
        claimed = free_bytes + 1 + static_cast<int32_t>(rng() % 40);
        break;
    }
    Morvane6Tools::put_le16(page.data() + 12, static_cast<uint16_t>(claimed));
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Key> want;
    // The reference decides both the expected outcome and the expected keys.
    const bool want_ok = reference_decode(page.data(), keylength, form, want);
    std::vector<Key> got;
    // Even on a refusal, the keys handed over before stopping must match those the reference
    // pushed.
    EXPECT_EQ(decode_leaf(page.data(), keylength, form,
                          [&](std::string_view key, uint32_t rec) {
                            got.push_back({std::string(key), rec});
                          }),
              want_ok);
    ASSERT_EQ(show(got), show(want));
    ZKobjIndexKey pik(&tag, nullptr, 0);
    bool in_order = true;
    // The second walk must report the same outcome and fill one entry per key the reference
    // produced.
    EXPECT_EQ(decode_leaf_entries(page.data(), keylength, form, &pik, &in_order), want_ok);
    ASSERT_EQ(pik.Count(), static_cast<int32_t>(want.size()));
    // Starts from the outcome, so a refused page must report not-in-order.
    bool pairs = want_ok;
    for (int32_t i = 0; i < pik.Count(); ++i) {
      const ZKobjIndexKeyData* e = pik.Items(i);
      EXPECT_EQ(hex(e->bytes()), hex(want[static_cast<size_t>(i)].key));
      // Both binary and GENERAL keys are typed binary; only machine text is typed text.
      EXPECT_EQ(e->TYPEOFVAR(), form == key_form::machine_text ? zkvtText : zkvtBinary);
      EXPECT_EQ(e->TAG, static_cast<int32_t>(want[static_cast<size_t>(i)].record));
      EXPECT_EQ(e->XTRA, e->TAG);
      if (i > 0) {
        const int32_t r = search_order(form, pik.Items(i - 1)->bytes(), e->bytes());
        // A pair is in order when search_order puts the keys strictly first, or when the keys are
        // equal and the records do not decrease.
        pairs = pairs && (r < 0 || (r == 0 && pik.Items(i - 1)->TAG <= e->TAG));
      }
    }
    EXPECT_EQ(in_order, pairs);
    (want_ok ? (pairs ? pages_in_order : pages_out_of_order) : failed)++;
  }
  // Every kind of page came up.
  EXPECT_GT(pages_in_order, 50);
  EXPECT_GT(pages_out_of_order, 50);
  EXPECT_GT(failed, 50);
}

TEST(CDXInteriorCodec, RoundTripsAndRefusals) {
  struct Case {
    const char* name;
    int32_t keylength;
    key_form form;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"text", 10, key_form::machine_text, {"", "A", "AB C", "ZZZZZZZZZZ"}},
      {"numbers", 8, key_form::binary, {number_key(-1.0), number_key(0), number_key(2.0)}},
      {"GENERAL",
       20,
       key_form::general_text,
       {general_key("E"), general_key("\xC9t\xC9"), general_key("\xC9t\xCA")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<interior_entry> entries;
    // Entry k gets record k+1 and child 512*(k+3), so that each link can be told apart.
    for (size_t k = 0; k < c.keys.size(); ++k)
      entries.push_back(
          {c.keys[k], static_cast<uint32_t>(k + 1), static_cast<uint32_t>(512 * (k + 3))});
    uint8_t page[CDXBLOKSIZE] = {};
    encode_interior(page, entries.data(), entries.size(), c.keylength, c.form);
    std::vector<std::string> keys;
    std::vector<uint32_t> links;
    ASSERT_TRUE(decode_interior(page, c.keylength, c.form,
                                [&](std::string_view key, uint32_t rec, uint32_t child) {
                                  keys.emplace_back(key);
                                  // Packs the record and child into one number so that one
                                  // comparison checks both. The children here stay far below
                                  // 100000, so the two parts do not overlap.
                                  links.push_back(rec * 100000 + child);
                                }));
    EXPECT_EQ(keys, c.keys);
    for (size_t k = 0; k < links.size(); ++k) EXPECT_EQ(links[k], (k + 1) * 100000 + 512 * (k + 3));
  }
  uint8_t page[CDXBLOKSIZE] = {};
  // A count one above the key length's capacity must be refused, even on an otherwise blank page.
  Morvane6Tools::put_le16(page + 2, static_cast<uint16_t>(max_interior_keys(10) + 1));
  EXPECT_FALSE(decode_interior(page, 10, key_form::machine_text,
                               [](std::string_view, uint32_t, uint32_t) {}));
  // Capacity shrinks with key length: 27 keys of length 10, but only 2 of length 240.
  EXPECT_EQ(max_interior_keys(10), 27);
  EXPECT_EQ(max_interior_keys(240), 2);
}

}  // namespace
