// The key forms the formats share in their page hooks, and the level writer of their
// bottom-up builds.
#include <algorithm>
#include <cstring>

#include "tableengine/Morvane6Tools.h"
#include "tableengine/index/Morvane6Index.h"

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

void get_text_key(ZKobjIndexKeyData& ENTRY, const uint8_t* AT, int32_t LENGTH) {
  while (LENGTH > 0 && AT[LENGTH - 1] == ' ') --LENGTH;
  ENTRY.PUTBINARY(AT, LENGTH);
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
  auto& buf = levels_[static_cast<size_t>(LVL)];
  if (!buf) buf = std::make_unique<uint8_t[]>(static_cast<size_t>(size));
  uint8_t* b = buf.get();
  int32_t count = codec_.count(b);
  if (count >= codec_.max_keys()) {
    // Above the leaves the last entry carries only the rightmost child.
    if (LVL > 0) codec_.set_count(b, count - 1);
    const int32_t page = codec_.write_new(b);
    uint8_t last[KEYWORKSIZE];
    std::memcpy(last, codec_.key_at(b, count - 1), static_cast<size_t>(codec_.key_bytes()));
    std::memset(b, 0, static_cast<size_t>(size));
    add(LVL + 1, page, last);
    count = 0;
  }
  codec_.put_entry(b, count, LVL == 0, LINK, KEY);
  codec_.set_count(b, count + 1);
}

void level_writer::close() {
  if (!levels_[0]) {
    codec_.write_empty_root();
    return;
  }
  for (int32_t lvl = 0; lvl < MAXPATHDEPTH && levels_[static_cast<size_t>(lvl)]; ++lvl) {
    uint8_t* b = levels_[static_cast<size_t>(lvl)].get();
    const bool above = lvl + 1 < MAXPATHDEPTH && levels_[static_cast<size_t>(lvl + 1)] != nullptr;
    const int32_t count = codec_.count(b);
    if (lvl > 0) codec_.set_count(b, count - 1);
    const int32_t page = codec_.write_new(b);
    if (!above) tag_.ROOTBLOCK = page;
    if (above) {
      uint8_t last[KEYWORKSIZE];
      std::memcpy(last, codec_.key_at(b, count - 1), static_cast<size_t>(codec_.key_bytes()));
      add(lvl + 1, page, last);
    }
    levels_[static_cast<size_t>(lvl)].reset();
  }
}

}  // namespace Morvane6Index
