// The key forms the formats share in their page hooks, and the level writer of their
// bottom-up builds.
#include <algorithm>
#include <cstring>

#include "classlib/ByteCodec.h"
#include "tableengine/Morvane6Tools.h"
#include "tableengine/index/Morvane6Index.h"
#include "tableengine/index/Morvane6Index_pages.h"

namespace {

// The key of an interior page's rightmost entry: after every real key of the type.
constexpr double kTopNumber = 1.7e308;
constexpr uint8_t kTopText = 0xFF;

}  // namespace

namespace Morvane6Index {

char key_type_of(const TzkVariant& KEY, char OTHERWISE) {
  switch (KEY.TYPEOFVAR()) {
    case zkvtText:
    case zkvtBoolean:
      return 'C';
    case zkvtFloat:
      return 'N';
    case zkvtDate:
      return 'D';
    default:
      return OTHERWISE;
  }
}

void adjust_text_key(TzkVariant& KEY, bool DOTRIM) {
  std::string text = KEY.GETSTRING();
  if (DOTRIM) Morvane6Tools::STRTRIMR(text);
  KEY.PUTSTRING(text);
}

void adjust_date_key(TzkVariant& KEY) {
  if (KEY.TYPEOFVAR() == zkvtFloat || KEY.TYPEOFVAR() == zkvtBinary) {
    KEY.PUTFLOAT(KEY.GETFLOAT());
    return;
  }
  double day = KEY.is_empty() ? 0.0 : KEY.GETDATE();
  KEY.PUTFLOAT(day < 0.1 ? EMPTYDATEKEY : day);
}

void put_text_key(uint8_t* AT, std::string_view KEY, int32_t LENGTH) {
  std::memset(AT, ' ', static_cast<size_t>(LENGTH));
  if (!KEY.empty()) std::memcpy(AT, KEY.data(), std::min(KEY.size(), static_cast<size_t>(LENGTH)));
}

namespace {

// LENGTH less the trailing blanks of the key at AT. A seek decodes a leaf every time: the
// blanks go eight bytes at a time. Read little-endian, a word's last byte is its
// highest, so the blanks that end the word are its leading zero bytes once the blanks
// are cancelled out.
int32_t trimmed_length(const uint8_t* at, int32_t length) {
  constexpr uint64_t kBlanks = 0x2020202020202020ull;
  while (length >= 8) {
    const uint64_t x = ByteCodec::get_le64(at + length - 8) ^ kBlanks;
    if (x != 0) return length - (__builtin_clzll(x) >> 3);
    length -= 8;
  }
  while (length > 0 && at[length - 1] == ' ') --length;
  return length;
}

}  // namespace

void get_text_key(ZKobjIndexKeyData& ENTRY, const uint8_t* AT, int32_t LENGTH) {
  const int32_t length = trimmed_length(AT, LENGTH);
  ENTRY.CHECKBUFFER(length);
  if (length > 0) std::memcpy(ENTRY.MEMORY(), AT, static_cast<size_t>(length));
  ENTRY.SETTYPEOFVAR(zkvtText);
}

void put_top_key(ZKobjIndexKeyData& ENTRY, bool NUMERIC, bool ASCENDING) {
  if (NUMERIC) {
    // A descending tag needs the lowest number, not the smallest positive one.
    ENTRY.PUTFLOAT(ASCENDING ? kTopNumber : -kTopNumber);
    return;
  }
  ENTRY.PUTBINARY(&kTopText, ASCENDING ? 1 : 0);
  ENTRY.SETTYPEOFVAR(zkvtText);
}

// ---------------------------------------------------------------- level_writer

void level_writer::add(int32_t LVL, int32_t LINK, const uint8_t* KEY) {
  if (LVL >= MAXPATHDEPTH) tag_.raise_corrupted();
  const int32_t size = codec_.page_size();
  const auto lvl = static_cast<size_t>(LVL);
  auto& buf = levels_[lvl];
  if (!buf) buf = std::make_unique<uint8_t[]>(static_cast<size_t>(size));
  int32_t count = codec_.count(buf.get());
  if (count >= codec_.max_keys()) {
    // The page before is written now that this one is full too; this one waits.
    if (full_[lvl]) {
      std::unique_ptr<uint8_t[]> before = std::move(full_[lvl]);
      write_up(LVL, before.get(), false);
    }
    full_[lvl] = std::move(buf);
    buf = std::make_unique<uint8_t[]>(static_cast<size_t>(size));
    std::memset(buf.get(), 0, static_cast<size_t>(size));
    count = 0;
  }
  codec_.put_entry(buf.get(), count, LVL == 0, LINK, KEY);
  codec_.set_count(buf.get(), count + 1);
}

int32_t level_writer::write_up(int32_t LVL, uint8_t* PAGE, bool ROOT) {
  const int32_t count = codec_.count(PAGE);
  // Above the leaves the last entry carries only the rightmost child.
  if (LVL > 0) codec_.set_count(PAGE, count - 1);
  const int32_t page = codec_.write_new(PAGE);
  if (!ROOT) {
    uint8_t last[KEYWORKSIZE];
    std::memcpy(last, codec_.key_at(PAGE, count - 1), static_cast<size_t>(codec_.key_bytes()));
    add(LVL + 1, page, last);
  }
  return page;
}

bool level_writer::spread(int32_t LVL) {
  uint8_t* before = full_[static_cast<size_t>(LVL)].get();
  uint8_t* last = levels_[static_cast<size_t>(LVL)].get();
  const int32_t had = codec_.count(before), has = codec_.count(last);
  const int32_t moved = (had + has) / 2 - has;
  if (moved <= 0 || had - moved < 2) return false;
  const bool leaf = LVL == 0;
  for (int32_t i = has - 1; i >= 0; --i)
    codec_.put_entry(last, i + moved, leaf, codec_.link_at(last, i, leaf), codec_.key_at(last, i));
  const uint8_t zero[KEYWORKSIZE] = {};
  for (int32_t j = 0; j < moved; ++j) {
    const int32_t from = had - moved + j;
    codec_.put_entry(last, j, leaf, codec_.link_at(before, from, leaf),
                     codec_.key_at(before, from));
    codec_.put_entry(before, from, leaf, 0, zero);
  }
  codec_.set_count(before, had - moved);
  codec_.set_count(last, has + moved);
  return true;
}

bool level_writer::fold(int32_t LVL) {
  const auto at = static_cast<size_t>(LVL);
  uint8_t* before = full_[at].get();
  uint8_t* last = levels_[at].get();
  const int32_t had = codec_.count(before), has = codec_.count(last);
  if (had + has > codec_.max_children()) return false;
  for (int32_t i = 0; i < has; ++i)
    codec_.put_entry(before, had + i, false, codec_.link_at(last, i, false),
                     codec_.key_at(last, i));
  codec_.set_count(before, had + has);
  levels_[at] = std::move(full_[at]);
  return true;
}

void level_writer::close() {
  if (!levels_[0]) {
    codec_.write_empty_root();
    return;
  }
  for (int32_t lvl = 0; lvl < MAXPATHDEPTH && levels_[static_cast<size_t>(lvl)]; ++lvl) {
    const auto at = static_cast<size_t>(lvl);
    // An interior page of one entry would have no key: it takes entries from the full
    // page before it, or, where the two hold three entries and no page may hold two
    // keys, the full page takes its entry.
    if (full_[at] && lvl > 0 && codec_.count(levels_[at].get()) < 2 && !spread(lvl)) fold(lvl);
    if (full_[at]) {
      std::unique_ptr<uint8_t[]> before = std::move(full_[at]);
      write_up(lvl, before.get(), false);
    }
    const bool above = lvl + 1 < MAXPATHDEPTH && levels_[at + 1] != nullptr;
    const int32_t page = write_up(lvl, levels_[at].get(), !above);
    if (!above) tag_.ROOTBLOCK = page;
    levels_[at].reset();
  }
}

}  // namespace Morvane6Index
