// The table engine's small building blocks:
// - TzkVariant: a typed value (text, double, day number, logical, raw bytes) in an
//   owned byte buffer that only grows, so index code can reuse one per key without
//   allocating. Index keys, key searches, field values and expression results travel
//   in it.
// - TzkCollection<T>: a list that owns its items and frees each through FREEITEM.
// - TzkHugeSet: a bit set over record numbers in 16384-byte pages (filters, key sets).
// - Text, buffer and file-name helpers and UNIQUE_FIELD; the byte codec of the file
//   formats (classlib/ByteCodec.h) is reachable here under its old names too.
// None of these take locks; an object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/ByteCodec.h"
#include "classlib/Exception.h"

enum TzkVariantType : uint8_t {
  zkvtUnknown = 0,  // no value
  zkvtText = 1,     // characters, not terminated, length SIZEVAR
  zkvtFloat = 2,    // 8-byte little-endian double
  zkvtDate = 3,     // signed 32-bit day number
  zkvtBoolean = 4,  // one byte, 0 false and 1 true
  zkvtBinary = 5    // raw bytes, length SIZEVAR
};

class TzkVariant {
 public:
  // An empty zkvtUnknown value with room for SIZE bytes.
  explicit TzkVariant(uint16_t SIZE = 0);
  ~TzkVariant() = default;
  TzkVariant(const TzkVariant&) = delete;
  TzkVariant& operator=(const TzkVariant&) = delete;
  TzkVariant(TzkVariant&&) noexcept;
  TzkVariant& operator=(TzkVariant&&) noexcept;

  uint8_t* MEMORY() const { return VARBUF.get(); }
  int32_t SIZEOFBUF() const { return SIZEBUF; }
  int32_t SIZEOFVAR() const { return SIZEVAR; }
  TzkVariantType TYPEOFVAR() const { return TYPEVAR; }
  void SETTYPEOFVAR(TzkVariantType type) { TYPEVAR = type; }
  // Shortens or lengthens the value within the buffer; the length is held to
  // 0..SIZEOFBUF.
  void SETSIZEOFVAR(int32_t size) { SIZEVAR = size < 0 ? 0 : (size > SIZEBUF ? SIZEBUF : size); }
  // Empty: no buffer or no byte in use, whatever the type.
  bool is_empty() const { return !VARBUF || SIZEVAR == 0; }
  std::string_view bytes() const {
    return is_empty() ? std::string_view()
                      : std::string_view(reinterpret_cast<const char*>(VARBUF.get()),
                                         static_cast<size_t>(SIZEVAR));
  }

  void CLEAR();
  // Room for NEWSIZE bytes, kept at the front; SIZEVAR becomes NEWSIZE. Never shrinks.
  void CHECKBUFFER(int32_t NEWSIZE) {
    if (NEWSIZE >= 0 && NEWSIZE <= SIZEBUF)
      SIZEVAR = NEWSIZE;
    else
      grow_buffer(NEWSIZE);
  }
  // A full copy of SOURCE; false (and cleared) for nil.
  bool ASSIGN(const TzkVariant* SOURCE);

  void PUTSTRING(std::string_view ASTRING);
  void PUTPCHAR(const char* APCHAR);
  void PUTBINARY(const void* ABUFFER, int32_t ALENGTH);
  void PUTFLOAT(double AFLOAT);
  void PUTDATE(int32_t ADATE);
  void PUTBOOLEAN(bool ABOOL);

  void APPENDBINARY(const void* ABUFFER, int32_t ALENGTH);
  // Raise EMorvaneError "Variant type is not valid for append" unless the value is
  // text or binary; the value is then unchanged.
  void APPENDSTRING(std::string_view ASTRING);
  void APPENDPCHAR(const char* APCHAR);

  std::string GETSTRING() const;
  // GETSTRING zero-terminated into BUFFER, cut to fit; returns BUFFER's start (nil for
  // an empty buffer).
  char* GETPCHAR(std::span<char> BUFFER) const;
  // Copies min(BUFFER size, SIZEVAR) bytes; nil (nothing copied) for an empty value.
  uint8_t* GETBINARY(std::span<uint8_t> BUFFER) const;
  std::string GETHEX() const;
  // Text raises EConvertError when it is no number.
  double GETFLOAT() const {
    // The usual case of the numeric keys' compares, without the call.
    if (TYPEVAR == zkvtFloat && SIZEVAR >= 8) return ByteCodec::get_le_double(VARBUF.get());
    return float_of_any();
  }
  // Text that is no date raises EConvertError.
  int32_t GETDATE() const;
  bool GETBOOLEAN() const;

  // The tables are accepted for the callers' sake and not used: casing follows the
  // fixed ISO-8859-1 tables. The value becomes text.
  void UPPERCASE(const uint8_t* UPPERTABLE);
  void LOWERCASE(const uint8_t* LOWERTABLE);
  void PADR(int32_t LEN);
  void PADL(int32_t LEN);
  void TRIMR();
  void TRIML();

  // Three-way compare with TARGET (-1, 0, 1); ENDPOS receives the count of positions
  // compared. A text that matches TARGET over its whole length and is shorter gives
  // IFPARTIAL. Two different types, neither binary, raise EMorvaneError "Variant types
  // mismatch for compare". COLLATETABLE (256 bytes) may be nil: raw bytes.
  int32_t COMPARE(const TzkVariant* TARGET, int32_t& ENDPOS, int32_t IFPARTIAL,
                  const uint8_t* COLLATETABLE) const;
  // COMPARE with a float self taken as binary for the call; the type is restored even
  // when the comparison throws.
  int32_t COMPAREBIN(const TzkVariant* TARGET, int32_t& ENDPOS, int32_t IFPARTIAL,
                     const uint8_t* COLLATETABLE);

 private:
  // GETFLOAT of any type and size.
  double float_of_any() const;
  // CHECKBUFFER for a size the buffer does not hold.
  void grow_buffer(int32_t NEWSIZE);
  // Reads the first width bytes; bytes beyond the value's length read as zero.
  void read_fixed(void* out, size_t width) const;

  std::unique_ptr<uint8_t[]> VARBUF;
  int32_t SIZEBUF = 0;
  int32_t SIZEVAR = 0;
  TzkVariantType TYPEVAR = zkvtUnknown;
};

// A list that owns its items. FREEITEM frees one item (the base deletes it); a
// descendant that frees differently (or not at all) overrides it and must call
// FREEALL in its own destructor, since the base destructor cannot reach the override.
template <typename T>
class TzkCollection {
 public:
  TzkCollection() = default;
  virtual ~TzkCollection() { free_all_with_base(); }
  TzkCollection(const TzkCollection&) = delete;
  TzkCollection& operator=(const TzkCollection&) = delete;

  virtual void FREEITEM(T* ITEM) { delete ITEM; }
  // Removes ITEM (by identity) and frees it; an item not in the list raises
  // ERangeError "List index out of bounds (-1)".
  void FREEONE(T* ITEM) {
    int32_t at = IndexOf(ITEM);
    if (at < 0) throw ERangeError("List index out of bounds (%d)", at);
    items_.erase(items_.begin() + at);
    FREEITEM(ITEM);
  }
  // Frees every item, first to last, and empties the list.
  void FREEALL() {
    std::vector<T*> taken;
    taken.swap(items_);
    for (T* item : taken) FREEITEM(item);
  }

  // The list itself, in the platform list's manner; none of these free anything.
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  T* Items(int32_t index) const {
    check(index, Count());
    return items_[static_cast<size_t>(index)];
  }
  void SetItem(int32_t index, T* item) {
    check(index, Count());
    items_[static_cast<size_t>(index)] = item;
  }
  int32_t Add(T* item) {
    items_.push_back(item);
    return Count() - 1;
  }
  void Insert(int32_t index, T* item) {
    check(index, Count() + 1);
    items_.insert(items_.begin() + index, item);
  }
  void Delete(int32_t index) {
    check(index, Count());
    items_.erase(items_.begin() + index);
  }
  int32_t IndexOf(const T* item) const {
    for (size_t k = 0; k < items_.size(); ++k)
      if (items_[k] == item) return static_cast<int32_t>(k);
    return -1;
  }
  // Takes ITEM out without freeing it; -1 when absent.
  int32_t Remove(const T* item) {
    int32_t at = IndexOf(item);
    if (at >= 0) items_.erase(items_.begin() + at);
    return at;
  }
  void Clear() { items_.clear(); }
  // Room for COUNT items without growing again (a page about to be filled).
  void reserve(int32_t COUNT) {
    if (COUNT > 0) items_.reserve(static_cast<size_t>(COUNT));
  }
  T* First() const { return Items(0); }
  T* Last() const { return Items(Count() - 1); }
  typename std::vector<T*>::const_iterator begin() const { return items_.begin(); }
  typename std::vector<T*>::const_iterator end() const { return items_.end(); }

 private:
  static void check(int32_t index, int32_t limit) {
    if (index < 0 || index >= limit) throw ERangeError("List index out of bounds (%d)", index);
  }
  void free_all_with_base() {
    for (T* item : items_) TzkCollection::FREEITEM(item);
    items_.clear();
  }

  std::vector<T*> items_;
};

// A bit set over record numbers, in pages of 16384 bytes (131072 bits). The pages
// 0 .. HIGHEST shr 17 always exist. A negative bit number, or one above MAXRECNUM,
// reads as clear and changes nothing.
class TzkHugeSet {
 public:
  static constexpr int32_t HUGESETSIZEOFPAGE = 16384;
  static constexpr int32_t HUGESETPAGEMASK = 0x3FFF;
  static constexpr int32_t HUGESETBITSINMASK = 14;
  static constexpr uint8_t SETBITARRAY[8] = {1, 2, 4, 8, 16, 32, 64, 128};
  static constexpr uint8_t CLEARBITARRAY[8] = {0xFE, 0xFD, 0xFB, 0xF7, 0xEF, 0xDF, 0xBF, 0x7F};

  TzkHugeSet() = default;
  TzkHugeSet(const TzkHugeSet&) = delete;
  TzkHugeSet& operator=(const TzkHugeSet&) = delete;

  int32_t HIGHEST() const { return FHIGHESTBIT; }
  int32_t page_count() const { return static_cast<int32_t>(FSETLIST.size()); }
  const uint8_t* page(int32_t index) const { return FSETLIST.at(static_cast<size_t>(index)).get(); }

  void CLEAR();
  void SETHIGHESTBIT(int64_t BIT);
  // VALUE 0 clears, 1 sets, 2 toggles, anything else changes no bit.
  void CHANGEBIT(int64_t BIT, int32_t VALUE);
  bool BITVALUE(int64_t BIT) const;
  void NEGATESET();
  void ANDSET(TzkHugeSet& SOURCESET);
  void ORSET(TzkHugeSet& SOURCESET);
  void XORSET(TzkHugeSet& SOURCESET);

 private:
  void grow_to(int64_t bit);
  template <typename Op>
  void combine(TzkHugeSet& source, Op op);

  std::vector<std::unique_ptr<uint8_t[]>> FSETLIST;
  int32_t FHIGHESTBIT = -1;
};

namespace Morvane6Tools {

inline constexpr char CHRSAVAIL[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// 0-based offset of the first occurrence of the PATLEN bytes of PATTERN in SOURCE at
// or after STARTPOS, or -1. SEARCHBUFI ignores the case of ASCII letters.
int32_t SEARCHBUF(const uint8_t* PATTERN, const uint8_t* SOURCE, int32_t STARTPOS, int32_t PATLEN,
                  int32_t SRCLEN);
int32_t SEARCHBUFI(const uint8_t* PATTERN, const uint8_t* SOURCE, int32_t STARTPOS, int32_t PATLEN,
                   int32_t SRCLEN);

// FILENAME unchanged when it has an extension, else with EXTENSION (".ndx") put on.
std::string CHANGEFILEEXTEMPTY(std::string_view FILENAME, std::string_view EXTENSION);
// The name without its directory and extension.
std::string EXTRACTFILENAMEONLY(std::string_view FILENAME);
// The platform's file-name pieces, '/' separating directories.
std::string extract_file_ext(std::string_view file_name);  // with the '.', or empty
std::string change_file_ext(std::string_view file_name, std::string_view extension);
std::string extract_file_name(std::string_view file_name);  // without the directory
std::string extract_file_path(std::string_view file_name);  // the directory with its '/'
// The extension (with its '.') and the stem of the last name of a path as the operating
// system's path rules split them: a name whose only dot leads it (".ndx") has no
// extension and is all stem, where extract_file_ext would call it an extension.
std::string path_extension(std::string_view file_name);
std::string path_stem(std::string_view file_name);

void BYTE2HEX(uint8_t BYT, char& CH1, char& CH2);
// '0'-'9' count 0-9, 'A'-'F' 10-15, every other character 0.
void HEX2BYTE(uint8_t& BYT, char CH1, char CH2);
int32_t CMPRINTEGERS(int32_t V1, int32_t V2);
std::string PADL(std::string_view STRN, int32_t LTH);  // LTH held to 0..255
std::string PADR(std::string_view STRN, int32_t LTH);
std::string STRIP_FLIP(std::string_view ST);
void STRPADR(std::string& S, char C, int32_t N);
void STRTRIMR(std::string& S);
// A new identifier of at most 8 characters from the clock, never the same as the one
// before. Not thread-safe.
std::string UNIQUE_FIELD();
// The identifier UNIQUE_FIELD returned last (empty at start).
const std::string& LASTUNIQUE();

// The byte codec under the names the engine's units have long used.
using ByteCodec::get_be16;
using ByteCodec::get_be32;
using ByteCodec::get_le16;
using ByteCodec::get_le32;
using ByteCodec::get_le64;
using ByteCodec::get_le_double;
using ByteCodec::put_be16;
using ByteCodec::put_be32;
using ByteCodec::put_le16;
using ByteCodec::put_le32;
using ByteCodec::put_le64;
using ByteCodec::put_le_double;

}  // namespace Morvane6Tools
