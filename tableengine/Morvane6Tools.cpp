/*
 * Implements the typed value buffer, the paged bit set over record numbers, and the engine's
 * search, text, file-name and identifier helpers. A TzkVariant keeps one owned byte buffer that
 * grows through CHECKBUFFER and grow_buffer but never shrinks. Each PUT method sizes that buffer,
 * writes the bytes and sets the type; each GET method decodes the bytes by type, converting across
 * types where it can. COMPARE orders two variants, letting a binary side take the other side's
 * type. TzkHugeSet adds zero-filled pages up to the highest bit touched, and UNIQUE_FIELD keeps
 * its last identifier in a file-level string so the next call can differ from it.
 */
#include "tableengine/Morvane6Tools.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "classlib/ByteCodec.h"
#include "classlib/DateTime.h"
#include "classlib/Numbers.h"
#include "classlib/ScopeGuard.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6Dates.h"
#include "tableengine/Morvane6Globals.h"

namespace {

// Reduces a difference to -1, 0 or 1; COMPARE returns only this sign.
int32_t sign_of(int64_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

}  // namespace

// ---------------------------------------------------------------- TzkVariant

TzkVariant::TzkVariant(uint16_t SIZE) : SIZEBUF(SIZE) {
  // A zero SIZE leaves VARBUF null, so the value counts as empty until a PUT grows it.
  if (SIZE > 0) VARBUF = std::make_unique<uint8_t[]>(SIZE);
}

// Takes the buffer over and leaves the source empty and unknown, as CLEAR would.
TzkVariant::TzkVariant(TzkVariant&& o) noexcept
    : VARBUF(std::move(o.VARBUF)), SIZEBUF(o.SIZEBUF), SIZEVAR(o.SIZEVAR), TYPEVAR(o.TYPEVAR) {
  o.SIZEBUF = o.SIZEVAR = 0;
  o.TYPEVAR = zkvtUnknown;
}

TzkVariant& TzkVariant::operator=(TzkVariant&& o) noexcept {
  // Self-move leaves the value as it is; otherwise the trailing reset would zero this object's own
  // sizes and type.
  if (this != &o) {
    VARBUF = std::move(o.VARBUF);
    SIZEBUF = o.SIZEBUF;
    SIZEVAR = o.SIZEVAR;
    TYPEVAR = o.TYPEVAR;
    o.SIZEBUF = o.SIZEVAR = 0;
    o.TYPEVAR = zkvtUnknown;
  }
  return *this;
}

// Frees the buffer as well as the value, so the next PUT allocates again.
void TzkVariant::CLEAR() {
  VARBUF.reset();
  SIZEBUF = 0;
  SIZEVAR = 0;
  TYPEVAR = zkvtUnknown;
}

// Reached from CHECKBUFFER only when NEWSIZE is negative or above SIZEBUF. A negative size becomes
// 0, which any buffer holds, so only SIZEVAR changes. Growth allocates exactly NEWSIZE zeroed
// bytes with no headroom and copies the whole old buffer, so bytes past SIZEVAR survive.
void TzkVariant::grow_buffer(int32_t NEWSIZE) {
  if (NEWSIZE < 0) NEWSIZE = 0;
  if (SIZEBUF < NEWSIZE) {
    auto grown = std::make_unique<uint8_t[]>(static_cast<size_t>(NEWSIZE));
    if (VARBUF && SIZEBUF > 0) std::memcpy(grown.get(), VARBUF.get(), static_cast<size_t>(SIZEBUF));
    VARBUF = std::move(grown);
    SIZEBUF = NEWSIZE;
  }
  SIZEVAR = NEWSIZE;
}

// Self-assignment returns true before CLEAR could destroy the value. The copy gets a buffer as
// large as the source's buffer, not just its value. A source with no buffer leaves this value
// empty but with the source's type.
bool TzkVariant::ASSIGN(const TzkVariant* SOURCE) {
  if (SOURCE == this) return true;
  CLEAR();
  if (!SOURCE) return false;
  if (SOURCE->SIZEBUF > 0 && SOURCE->VARBUF) {
    VARBUF = std::make_unique<uint8_t[]>(static_cast<size_t>(SOURCE->SIZEBUF));
    std::memcpy(VARBUF.get(), SOURCE->VARBUF.get(), static_cast<size_t>(SOURCE->SIZEBUF));
    SIZEBUF = SOURCE->SIZEBUF;
  }
  SIZEVAR = std::min(SOURCE->SIZEVAR, SIZEBUF);
  TYPEVAR = SOURCE->TYPEVAR;
  return true;
}

// CHECKBUFFER both sizes the buffer and sets SIZEVAR to the string's length. An empty string gives
// an empty text value that keeps its buffer.
void TzkVariant::PUTSTRING(std::string_view ASTRING) {
  CHECKBUFFER(static_cast<int32_t>(ASTRING.size()));
  if (!ASTRING.empty()) std::memcpy(VARBUF.get(), ASTRING.data(), ASTRING.size());
  TYPEVAR = zkvtText;
}

void TzkVariant::PUTPCHAR(const char* APCHAR) {
  PUTSTRING(APCHAR ? std::string_view(APCHAR) : std::string_view());
}

// A null buffer or a negative length stores an empty binary value. memmove tolerates a source that
// overlaps the destination.
void TzkVariant::PUTBINARY(const void* ABUFFER, int32_t ALENGTH) {
  if (!ABUFFER || ALENGTH < 0) ALENGTH = 0;
  CHECKBUFFER(ALENGTH);
  if (ALENGTH > 0) std::memmove(VARBUF.get(), ABUFFER, static_cast<size_t>(ALENGTH));
  TYPEVAR = zkvtBinary;
}

// Always eight little-endian bytes whatever the host, the layout that GETFLOAT's fast path reads
// back.
void TzkVariant::PUTFLOAT(double AFLOAT) {
  CHECKBUFFER(8);
  ByteCodec::put_le_double(VARBUF.get(), AFLOAT);
  TYPEVAR = zkvtFloat;
}

// Stored as the day number's 32-bit pattern; GETDATE casts it back, so negative days survive the
// round trip.
void TzkVariant::PUTDATE(int32_t ADATE) {
  CHECKBUFFER(4);
  ByteCodec::put_le32(VARBUF.get(), static_cast<uint32_t>(ADATE));
  TYPEVAR = zkvtDate;
}

void TzkVariant::PUTBOOLEAN(bool ABOOL) {
  CHECKBUFFER(1);
  VARBUF[0] = ABOOL ? 1 : 0;
  TYPEVAR = zkvtBoolean;
}

// Appends after the current SIZEVAR bytes and makes the value binary, whatever it was. A null
// source or a non-positive length changes nothing, the type included.
void TzkVariant::APPENDBINARY(const void* ABUFFER, int32_t ALENGTH) {
  if (!ABUFFER || ALENGTH <= 0) return;
  int32_t old = SIZEVAR;
  // The source may lie in our own buffer, which CHECKBUFFER can move.
  std::string copy(static_cast<const char*>(ABUFFER), static_cast<size_t>(ALENGTH));
  CHECKBUFFER(old + ALENGTH);
  std::memcpy(VARBUF.get() + old, copy.data(), copy.size());
  TYPEVAR = zkvtBinary;
}

// The type test comes before APPENDBINARY, so a rejected append leaves the value untouched.
// APPENDBINARY marks the value binary, so the text type is set back afterwards.
void TzkVariant::APPENDSTRING(std::string_view ASTRING) {
  if (ASTRING.empty()) return;
  if (TYPEVAR != zkvtText && TYPEVAR != zkvtBinary)
    throw EMorvaneError(Morvane6Constants::ZKERRVARIANTAPPEND);
  APPENDBINARY(ASTRING.data(), static_cast<int32_t>(ASTRING.size()));
  TYPEVAR = zkvtText;
}

void TzkVariant::APPENDPCHAR(const char* APCHAR) {
  APPENDSTRING(APCHAR ? std::string_view(APCHAR) : std::string_view());
}

// Zero-fills first, so a shorter value yields its own bytes followed by zeros. For example, a
// 3-byte binary read as a 4-byte date gets a zero high byte.
void TzkVariant::read_fixed(void* out, size_t width) const {
  std::memset(out, 0, width);
  if (is_empty()) return;
  std::memcpy(out, VARBUF.get(), std::min(width, static_cast<size_t>(SIZEVAR)));
}

// A binary value comes back as its bytes as they stand, and a double through %g. A date goes
// through the shared date formatter, and a logical becomes the first character of the global true
// or false string.
std::string TzkVariant::GETSTRING() const {
  if (is_empty()) return std::string();
  switch (TYPEVAR) {
    case zkvtText:
    case zkvtBinary:
      return std::string(bytes());
    case zkvtFloat:
      return Format("%g", GETFLOAT());
    case zkvtDate:
      return Morvane6Dates::DBFDATE->DTOC(GETDATE());
    case zkvtBoolean:
      return std::string(
          1, GETBOOLEAN() ? Morvane6Globals::LOGICALTRUE[0] : Morvane6Globals::LOGICALFALSE[0]);
    default:
      return std::string();
  }
}

// One byte is kept for the terminator, so a 4-byte buffer takes at most 3 characters of a longer
// string.
char* TzkVariant::GETPCHAR(std::span<char> BUFFER) const {
  if (BUFFER.empty()) return nullptr;
  std::string s = GETSTRING();
  size_t n = std::min(s.size(), BUFFER.size() - 1);
  std::memcpy(BUFFER.data(), s.data(), n);
  BUFFER[n] = '\0';
  return BUFFER.data();
}

// Returns BUFFER's start even when BUFFER is empty and nothing is copied.
uint8_t* TzkVariant::GETBINARY(std::span<uint8_t> BUFFER) const {
  if (is_empty()) return nullptr;
  size_t n = std::min(BUFFER.size(), static_cast<size_t>(SIZEVAR));
  if (n > 0) std::memcpy(BUFFER.data(), VARBUF.get(), n);
  return BUFFER.data();
}

// Each byte becomes two upper-case hex digits and a blank, so the bytes 0x0A 0xFF give "0A FF "
// with a trailing blank.
std::string TzkVariant::GETHEX() const {
  std::string out;
  if (is_empty()) return out;
  out.reserve(static_cast<size_t>(SIZEVAR) * 3);
  for (int32_t k = 0; k < SIZEVAR; ++k) {
    char c1, c2;
    Morvane6Tools::BYTE2HEX(VARBUF[k], c1, c2);
    out += c1;
    out += c2;
    out += ' ';
  }
  return out;
}

// Text is parsed as a number. A binary value, or a float shorter than eight bytes, is read as
// eight little-endian bytes padded with zeros. A date gives its day number and a logical gives 1
// or 0.
double TzkVariant::float_of_any() const {
  if (is_empty()) return 0;
  switch (TYPEVAR) {
    case zkvtText:
      return Numbers::StrToFloat(GETSTRING());
    case zkvtFloat:
    case zkvtBinary: {
      uint8_t raw[8];
      read_fixed(raw, 8);
      return ByteCodec::get_le_double(raw);
    }
    case zkvtDate:
      return GETDATE();
    case zkvtBoolean:
      return GETBOOLEAN() ? 1 : 0;
    default:
      return 0;
  }
}

// A binary value is read as a date's four bytes. A float is truncated to a day number and sent
// through DTOS and CTOD, so the result is whatever day CTOD makes of that string.
int32_t TzkVariant::GETDATE() const {
  if (is_empty()) return 0;
  switch (TYPEVAR) {
    case zkvtText:
      return Morvane6Dates::DBFDATE->CTOD(GETSTRING());
    // The negated range test also sends NaN to 0, since every comparison with NaN is false. The
    // upper bound keeps the cast to int32_t in range.
    case zkvtFloat: {
      double d = GETFLOAT();
      // A number outside the day range is no date.
      if (!(d >= 1.0 && d < 2147483648.0)) return 0;
      const TzkDBFDate& dates = *Morvane6Dates::DBFDATE;
      return dates.CTOD(dates.DTOS(static_cast<int32_t>(d)));
    }
    case zkvtDate:
    case zkvtBinary: {
      uint8_t raw[4];
      read_fixed(raw, 4);
      return static_cast<int32_t>(ByteCodec::get_le32(raw));
    }
    default:
      return 0;
  }
}

// Text is true when its first byte occurs in the global true characters. The zero-byte test is
// needed because strchr also finds the string's terminating zero.
bool TzkVariant::GETBOOLEAN() const {
  if (is_empty()) return false;
  switch (TYPEVAR) {
    case zkvtText:
      return std::strchr(Morvane6Globals::LOGICALTRUE, static_cast<char>(VARBUF[0])) != nullptr &&
             VARBUF[0] != 0;
    case zkvtFloat: {
      double d = GETFLOAT();
      return d >= 1.0 || d <= -1.0;  // truncated towards zero, not 0
    }
    case zkvtBoolean:
    case zkvtBinary:
      return VARBUF[0] != 0;
    default:
      return false;
  }
}

// GETSTRING comes first, so a float, date or logical is cased in its text form and then stays
// text.
void TzkVariant::UPPERCASE(const uint8_t*) { PUTSTRING(Text::IsoUpperCase(GETSTRING())); }
void TzkVariant::LOWERCASE(const uint8_t*) { PUTSTRING(Text::IsoLowerCase(GETSTRING())); }

// Only text shorter than LEN is padded, with blanks after the old SIZEVAR: "ab" with LEN 4 gives
// "ab  ".
void TzkVariant::PADR(int32_t LEN) {
  if (TYPEVAR != zkvtText || LEN <= SIZEVAR) return;
  int32_t old = SIZEVAR;
  CHECKBUFFER(LEN);
  std::memset(VARBUF.get() + old, ' ', static_cast<size_t>(LEN - old));
}

// The old bytes move right by LEN minus the old length, then the front is blanked; memmove handles
// the overlap. For example, "ab" with LEN 5 shifts by 3 and gives "   ab".
void TzkVariant::PADL(int32_t LEN) {
  if (TYPEVAR != zkvtText || LEN <= SIZEVAR) return;
  int32_t old = SIZEVAR;
  CHECKBUFFER(LEN);
  int32_t shift = LEN - old;
  if (old > 0) std::memmove(VARBUF.get() + shift, VARBUF.get(), static_cast<size_t>(old));
  std::memset(VARBUF.get(), ' ', static_cast<size_t>(shift));
}

// Only SIZEVAR shrinks; the buffer and its bytes stay.
void TzkVariant::TRIMR() {
  if (TYPEVAR != zkvtText || !VARBUF) return;
  while (SIZEVAR > 0 && VARBUF[SIZEVAR - 1] == ' ') --SIZEVAR;
}

// Counts the leading blanks and moves the rest to the front, so an all-blank text ends with
// SIZEVAR 0.
void TzkVariant::TRIML() {
  if (TYPEVAR != zkvtText || !VARBUF) return;
  int32_t lead = 0;
  while (lead < SIZEVAR && VARBUF[lead] == ' ') ++lead;
  if (lead == 0) return;
  std::memmove(VARBUF.get(), VARBUF.get() + lead, static_cast<size_t>(SIZEVAR - lead));
  SIZEVAR -= lead;
}

// ENDPOS counts the positions compared. It counts one more when a text or binary loop reaches its
// end without finding a difference.
int32_t TzkVariant::COMPARE(const TzkVariant* TARGET, int32_t& ENDPOS, int32_t IFPARTIAL,
                            const uint8_t* COLLATETABLE) const {
  // 1. An unknown self is lower than any non-empty target.
  if (TYPEVAR == zkvtUnknown) {
    ENDPOS = 0;
    return (TARGET && TARGET->SIZEVAR > 0) ? -1 : 0;
  }
  // 2. Anything is higher than no target.
  if (!TARGET) {
    ENDPOS = 0;
    return 1;
  }
  // 3. The comparison type: binary takes on the other side's type.
  TzkVariantType kind;
  // Equal types compare as that type. A binary side takes the other side's type, so its bytes are
  // decoded as that type.
  if (TYPEVAR == TARGET->TYPEVAR)
    kind = TYPEVAR;
  else if (TYPEVAR == zkvtBinary)
    kind = TARGET->TYPEVAR;
  else if (TARGET->TYPEVAR == zkvtBinary)
    kind = TYPEVAR;
  else
    throw EMorvaneError(Morvane6Constants::ZKERRVARIANTTYPES);
  // 4. Emptiness decides first.
  ENDPOS = 0;
  bool self_empty = is_empty(), target_empty = TARGET->is_empty();
  // Two empty values are equal, and an empty side is lower, before any type-specific compare. This
  // also keeps the loops below from reading a missing buffer.
  if (self_empty || target_empty) return self_empty == target_empty ? 0 : (self_empty ? -1 : 1);

  int64_t result = 0;
  switch (kind) {
    case zkvtText: {
      // 5. The target counts as padded with blanks; a self that matched over its whole
      // length and is shorter than the target is a partial match.
      const uint8_t* a = VARBUF.get();
      const uint8_t* b = TARGET->VARBUF.get();
      int32_t i = 0;
      for (; i < SIZEVAR; ++i) {
        uint8_t ca = a[i];
        // Past the end of TARGET a blank stands in, so a self "AB  " equals a target "AB".
        uint8_t cb = i < TARGET->SIZEVAR ? b[i] : ' ';
        ++ENDPOS;
        if (COLLATETABLE) {
          // Both bytes map through the table, so the table decides order and equality. A table
          // mapping 'a' and 'A' to one value makes case irrelevant.
          ca = COLLATETABLE[ca];
          cb = COLLATETABLE[cb];
        }
        if (ca != cb) {
          result = static_cast<int64_t>(ca) - cb;
          break;
        }
      }
      // The loop ran through all of self. The result is equal when self is at least as long as
      // target, else -1. For example, "AB" against "ABC" gives ENDPOS 3 and -1.
      if (i == SIZEVAR) {
        ++ENDPOS;
        result = SIZEVAR >= TARGET->SIZEVAR ? 0 : -1;
      }
      // ENDPOS exceeds SIZEVAR only after a full-length match, so only a shorter self that is a
      // prefix of target becomes IFPARTIAL. A byte difference keeps its own sign.
      if (result < 0 && ENDPOS > SIZEVAR) result = IFPARTIAL;
      break;
    }
    case zkvtFloat: {
      double x = GETFLOAT(), y = TARGET->GETFLOAT();
      result = x < y ? -1 : (x > y ? 1 : 0);  // an unordered pair counts as equal
      break;
    }
    // Both sides are read as four raw bytes, so a binary side counts as a day number, zero-padded
    // by read_fixed when short.
    case zkvtDate: {
      uint8_t ra[4], rb[4];
      read_fixed(ra, 4);
      TARGET->read_fixed(rb, 4);
      int32_t x = static_cast<int32_t>(ByteCodec::get_le32(ra));
      int32_t y = static_cast<int32_t>(ByteCodec::get_le32(rb));
      result = Morvane6Tools::CMPRINTEGERS(x, y);
      break;
    }
    case zkvtBoolean:
      // Equal bytes compare equal; otherwise a nonzero self is higher.
      result = VARBUF[0] == TARGET->VARBUF[0] ? 0 : (VARBUF[0] != 0 ? 1 : -1);
      break;
    default: {
      // 7. Binary: bytes up to the shorter length, then a proper prefix is lower.
      int32_t n = std::min(SIZEVAR, TARGET->SIZEVAR);
      int32_t i = 0;
      for (; i < n; ++i) {
        ++ENDPOS;
        if (VARBUF[i] != TARGET->VARBUF[i]) {
          result = static_cast<int64_t>(VARBUF[i]) - TARGET->VARBUF[i];
          break;
        }
      }
      if (i == n) {
        ++ENDPOS;
        // After a common prefix the length difference decides: 3 bytes against 5 gives -2, reduced
        // to -1.
        result = static_cast<int64_t>(SIZEVAR) - TARGET->SIZEVAR;
      }
      break;
    }
  }
  // 8. Only the sign counts.
  return sign_of(result);
}

// The guard makes a float self binary for the call, so it takes the target's type in COMPARE. For
// example, a float compared with a date has the double's low four bytes read as a day number.
int32_t TzkVariant::COMPAREBIN(const TzkVariant* TARGET, int32_t& ENDPOS, int32_t IFPARTIAL,
                               const uint8_t* COLLATETABLE) {
  if (TYPEVAR != zkvtFloat) return COMPARE(TARGET, ENDPOS, IFPARTIAL, COLLATETABLE);
  ScopeGuard::restore_value restore(TYPEVAR, zkvtBinary);
  return COMPARE(TARGET, ENDPOS, IFPARTIAL, COLLATETABLE);
}

// ---------------------------------------------------------------- TzkHugeSet

namespace {
// SETHIGHESTBIT and CHANGEBIT ignore bits above this limit.
constexpr int64_t kMaxBit = Morvane6Globals::MAXRECNUM;
constexpr int kBitsPerPageShift = 17;  // 16384 bytes of 8 bits
}  // namespace

// Drops every page; FHIGHESTBIT -1 makes BITVALUE answer false for any bit.
void TzkHugeSet::CLEAR() {
  FSETLIST.clear();
  FHIGHESTBIT = -1;
}

// Appends zero-filled pages until page bit >> 17 exists, so bit 131072 needs two pages. It raises
// FHIGHESTBIT but never lowers it.
void TzkHugeSet::grow_to(int64_t bit) {
  size_t need = static_cast<size_t>(bit >> kBitsPerPageShift) + 1;
  while (FSETLIST.size() < need)
    FSETLIST.push_back(std::make_unique<uint8_t[]>(HUGESETSIZEOFPAGE));  // zero-filled
  if (bit > FHIGHESTBIT) FHIGHESTBIT = static_cast<int32_t>(bit);
}

void TzkHugeSet::SETHIGHESTBIT(int64_t BIT) {
  if (BIT < 0 || BIT > kMaxBit) return;
  grow_to(BIT);
}

// Any in-range bit first grows the set, even for VALUE 0 or an unknown VALUE. Clearing a far bit
// therefore still allocates its pages and raises HIGHEST.
void TzkHugeSet::CHANGEBIT(int64_t BIT, int32_t VALUE) {
  if (BIT < 0 || BIT > kMaxBit) return;
  grow_to(BIT);
  // Bit 300000 lies on page 300000 >> 17 = 2, byte 37500 & 0x3FFF = 4732, bit 300000 & 7 = 0 of
  // that byte.
  uint8_t& byte =
      FSETLIST[static_cast<size_t>(BIT >> kBitsPerPageShift)][(BIT >> 3) & HUGESETPAGEMASK];
  switch (VALUE) {
    case 0:
      byte &= CLEARBITARRAY[BIT & 7];
      break;
    case 1:
      byte |= SETBITARRAY[BIT & 7];
      break;
    case 2:
      byte ^= SETBITARRAY[BIT & 7];
      break;
    default:
      break;
  }
}

// A bit above FHIGHESTBIT reads as clear without touching FSETLIST; by grow_to, every bit up to it
// has its page.
bool TzkHugeSet::BITVALUE(int64_t BIT) const {
  if (BIT < 0 || BIT > FHIGHESTBIT) return false;
  return (FSETLIST[static_cast<size_t>(BIT >> kBitsPerPageShift)][(BIT >> 3) & HUGESETPAGEMASK] &
          SETBITARRAY[BIT & 7]) != 0;
}

// Flips every byte of every existing page, eight bytes at a time; no page is added.
void TzkHugeSet::NEGATESET() {
  for (auto& p : FSETLIST) {
    uint64_t* words = reinterpret_cast<uint64_t*>(p.get());
    for (int32_t k = 0; k < HUGESETSIZEOFPAGE / 8; ++k) words[k] = ~words[k];
  }
}

// Evening out the highest bits gives both sets the same page count through grow_to, so the loop
// can index the source's pages by this set's indices. The source may grow, which is why it is not
// const.
template <typename Op>
void TzkHugeSet::combine(TzkHugeSet& source, Op op) {
  if (FHIGHESTBIT < source.FHIGHESTBIT)
    SETHIGHESTBIT(source.FHIGHESTBIT);
  else if (source.FHIGHESTBIT < FHIGHESTBIT)
    source.SETHIGHESTBIT(FHIGHESTBIT);
  for (size_t p = 0; p < FSETLIST.size(); ++p) {
    uint8_t* a = FSETLIST[p].get();
    const uint8_t* b = source.FSETLIST[p].get();
    for (int32_t k = 0; k < HUGESETSIZEOFPAGE; ++k) a[k] = op(a[k], b[k]);
  }
}

void TzkHugeSet::ANDSET(TzkHugeSet& SOURCESET) {
  // AND or OR of a set with itself leaves it unchanged, so that case returns at once.
  if (&SOURCESET == this) return;
  combine(SOURCESET, [](uint8_t a, uint8_t b) { return static_cast<uint8_t>(a & b); });
}

void TzkHugeSet::ORSET(TzkHugeSet& SOURCESET) {
  if (&SOURCESET == this) return;
  combine(SOURCESET, [](uint8_t a, uint8_t b) { return static_cast<uint8_t>(a | b); });
}

void TzkHugeSet::XORSET(TzkHugeSet& SOURCESET) {
  // A set XORed with itself is empty, so its pages are zeroed and HIGHEST is kept.
  if (&SOURCESET == this) {
    for (auto& p : FSETLIST) std::memset(p.get(), 0, HUGESETSIZEOFPAGE);
    return;
  }
  combine(SOURCESET, [](uint8_t a, uint8_t b) { return static_cast<uint8_t>(a ^ b); });
}

// ---------------------------------------------------------------- helpers

namespace Morvane6Tools {

namespace {

// Only ASCII a to z are raised; every other byte, including those above 127, passes unchanged.
inline uint8_t ascii_up(uint8_t c) {
  return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c;
}

// Boyer-Moore with the bad-character rule. The table holds, per byte value, its last
// position in the pattern counted from 1 (0 when absent); full integers, so patterns
// of any length shift correctly.
template <bool kFold>
int32_t search(const uint8_t* pattern, const uint8_t* source, int32_t startpos, int32_t patlen,
               int32_t srclen) {
  // 1. Nothing to search.
  if (!pattern || !source || startpos < 0 || patlen <= 0 ||
      static_cast<int64_t>(srclen) < static_cast<int64_t>(patlen) + startpos)
    return -1;
  // 2. Last positions.
  std::vector<uint8_t> pat(pattern, pattern + patlen);
  // Folding the pattern once here, and each source byte in the loop, makes both the compare and
  // the table blind to ASCII case.
  if (kFold)
    for (auto& c : pat) c = ascii_up(c);
  int32_t table[256] = {};
  // Later occurrences overwrite earlier ones, so each byte keeps its rightmost position. For
  // "ABCA", 'A' gets 4, 'B' 2 and 'C' 3.
  for (int32_t k = 0; k < patlen; ++k) table[pat[static_cast<size_t>(k)]] = k + 1;
  // 3. Slide the window, comparing from its end.
  int64_t p = startpos;
  // p is 64-bit, so adding a shift near the end of a large source cannot overflow.
  while (p <= static_cast<int64_t>(srclen) - patlen) {
    int32_t j = patlen - 1;
    uint8_t c = 0;
    while (j >= 0) {
      c = source[p + j];
      if (kFold) c = ascii_up(c);
      if (c != pat[static_cast<size_t>(j)]) break;
      --j;
    }
    if (j < 0) return static_cast<int32_t>(p);
    // The shift lines the mismatched source byte c up with its last occurrence in the pattern. An
    // occurrence to the right of j gives zero or less, so the window moves by one. With patlen 4,
    // a mismatch at j 3 on an absent byte shifts by 4.
    int32_t shift = j - table[c] + 1;
    p += shift > 0 ? shift : 1;
  }
  // 4. The window passed the end.
  return -1;
}

// The last identifier, shared by UNIQUE_FIELD and LASTUNIQUE across all callers.
std::string g_lastunique;

}  // namespace

int32_t SEARCHBUF(const uint8_t* PATTERN, const uint8_t* SOURCE, int32_t STARTPOS, int32_t PATLEN,
                  int32_t SRCLEN) {
  return search<false>(PATTERN, SOURCE, STARTPOS, PATLEN, SRCLEN);
}

int32_t SEARCHBUFI(const uint8_t* PATTERN, const uint8_t* SOURCE, int32_t STARTPOS, int32_t PATLEN,
                   int32_t SRCLEN) {
  return search<true>(PATTERN, SOURCE, STARTPOS, PATLEN, SRCLEN);
}

// A dot before the last '/' belongs to a directory, so "a.d/name" has no extension, while "name."
// gives ".".
std::string extract_file_ext(std::string_view file_name) {
  size_t slash = file_name.find_last_of('/');
  size_t dot = file_name.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return std::string();
  return std::string(file_name.substr(dot));
}

// Cuts the old extension's length off the end and appends the new one, so "x/a.dbf" with ".ndx"
// gives "x/a.ndx". An empty extension just strips it.
std::string change_file_ext(std::string_view file_name, std::string_view extension) {
  std::string ext = extract_file_ext(file_name);
  std::string out(file_name.substr(0, file_name.size() - ext.size()));
  out += extension;
  return out;
}

std::string extract_file_name(std::string_view file_name) {
  size_t slash = file_name.find_last_of('/');
  return std::string(slash == std::string_view::npos ? file_name : file_name.substr(slash + 1));
}

std::string extract_file_path(std::string_view file_name) {
  size_t slash = file_name.find_last_of('/');
  return slash == std::string_view::npos ? std::string()
                                         : std::string(file_name.substr(0, slash + 1));
}

std::string path_extension(std::string_view file_name) {
  return std::filesystem::path(file_name).extension().string();
}

std::string path_stem(std::string_view file_name) {
  return std::filesystem::path(file_name).stem().string();
}

std::string CHANGEFILEEXTEMPTY(std::string_view FILENAME, std::string_view EXTENSION) {
  if (!extract_file_ext(FILENAME).empty()) return std::string(FILENAME);
  return change_file_ext(FILENAME, EXTENSION);
}

// Only the last extension goes: "dir/a.b.dbf" gives "a.b".
std::string EXTRACTFILENAMEONLY(std::string_view FILENAME) {
  std::string name = extract_file_name(FILENAME);
  return change_file_ext(name, "");
}

// High nibble first: 0x3C gives '3' and 'C'.
void BYTE2HEX(uint8_t BYT, char& CH1, char& CH2) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  CH1 = kDigits[BYT >> 4];
  CH2 = kDigits[BYT & 15];
}

void HEX2BYTE(uint8_t& BYT, char CH1, char CH2) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  BYT = static_cast<uint8_t>(value(CH1) * 16 + value(CH2));
}

int32_t CMPRINTEGERS(int32_t V1, int32_t V2) { return V1 < V2 ? -1 : (V1 > V2 ? 1 : 0); }

// A long STRN keeps its rightmost LTH characters, so "abcdef" with 3 gives "def". An empty STRN
// gives an empty result, not LTH blanks.
std::string PADL(std::string_view STRN, int32_t LTH) {
  LTH = std::clamp(LTH, 0, 255);
  if (STRN.empty()) return std::string();
  size_t n = static_cast<size_t>(LTH);
  if (STRN.size() >= n) return std::string(STRN.substr(STRN.size() - n));
  return std::string(n - STRN.size(), ' ') + std::string(STRN);
}

// Unlike PADL, LTH has no upper bound, and a long STRN keeps its first LTH characters: "abcdef"
// with 3 gives "abc".
std::string PADR(std::string_view STRN, int32_t LTH) {
  if (LTH < 0) LTH = 0;
  if (STRN.empty()) return std::string();
  size_t n = static_cast<size_t>(LTH);
  if (STRN.size() >= n) return std::string(STRN.substr(0, n));
  return std::string(STRN) + std::string(n - STRN.size(), ' ');
}

// Trailing blanks go first, then the part after the first '~' is put before the part ahead of it:
// "Smith~John  " gives "John Smith". Without a '~', one blank is appended.
std::string STRIP_FLIP(std::string_view ST) {
  size_t end = ST.size();
  while (end > 0 && ST[end - 1] == ' ') --end;
  std::string s(ST.substr(0, end));
  size_t tilde = s.find('~');
  if (tilde == std::string::npos) return s + ' ';
  return s.substr(tilde + 1) + ' ' + s.substr(0, tilde);
}

// Never cuts: a string already N long or longer is left as it is, and so is any string when N is
// zero or less.
void STRPADR(std::string& S, char C, int32_t N) {
  if (N > 0 && S.size() < static_cast<size_t>(N)) S.append(static_cast<size_t>(N) - S.size(), C);
}

void STRTRIMR(std::string& S) {
  while (!S.empty() && S.back() == ' ') S.pop_back();
}

namespace {

// Emits at least one digit, least significant first, so 0 gives "0" and 36 gives "01".
void append_base36(std::string& out, int64_t v) {
  do {
    out += CHRSAVAIL[v % 36];
    v /= 36;
  } while (v > 0);
}

std::string identifier_at(TDateTime now, int extra_ms) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  DateTime::DecodeDate(now, year, month, day);
  DateTime::DecodeTime(now, hour, minute, second, msec);
  // 2. Two numbers from the date and the time.
  int64_t c = static_cast<int64_t>(month) * 100 + day + 10000;
  int64_t t =
      (static_cast<int64_t>(hour) + 10) * 1000000 + minute * 10000 + second * 100 + msec + extra_ms;
  // 3. A letter, then both numbers in base 36, least significant digit first.
  std::string id(1, static_cast<char>('A' + c % 26));
  append_base36(id, c / 26);
  append_base36(id, t);
  return id.substr(0, 8);
}

}  // namespace

// g_lastunique is replaced only after a differing identifier is found, so two calls within one
// clock tick still return different values.
std::string UNIQUE_FIELD() {
  // 1.-4. Read the clock until it gives an identifier other than the last one. A clock
  // that does not move (a pinned test clock, a coarse timer) must not hang the caller:
  // after a bounded number of readings the time part is stepped on by a millisecond.
  constexpr int kClockReads = 100000;
  std::string id;
  TDateTime now = 0;
  for (int k = 0; k < kClockReads; ++k) {
    now = DateTime::Now();
    id = identifier_at(now, 0);
    if (id != g_lastunique) break;
  }
  // Runs only when every reading matched the last identifier. Each step adds one to t, which
  // changes its least significant base-36 digit, right after c's digits, so one step normally
  // suffices.
  for (int extra = 1; id == g_lastunique; ++extra) id = identifier_at(now, extra);
  g_lastunique = id;
  return id;
}

// A reference to the shared string, so it reflects any later UNIQUE_FIELD call.
const std::string& LASTUNIQUE() { return g_lastunique; }

}  // namespace Morvane6Tools
