// A model test of navigation through every kind of tag. Tags of every index kind (NDX,
// NTX, MDX and CDX files, the memory index) and of many shapes (ascending and
// descending, unique, with a FOR condition, MACHINE and GENERAL order, text keys of 1 to
// 200 bytes with trailing blanks, blank keys, lower-case letters and bytes below the
// blank, key expressions of UPPER, +, DTOS, STR and SUBSTR, number keys of one to three
// decimals, date keys with empty dates) are built over tables of many sizes, up to
// three tags a table, and then changed by seeded random steps: appends, rewrites,
// deletes and recalls (made with the tag under test, another tag or no tag active),
// PACK, ZAP, REINDEX, INDEX ON of a tag the file already holds, the files closed and
// opened again, and writes of a table in shared use that fail at the system-call seam.
// After each step every answer of the tag under test is checked against a plain model
// the test keeps: the records in key order under the tag's comparison, and equal keys
// in the order the tag's kind keeps them (a build in record order, descending NTX and
// MDX tags highest record first; a key added later after the equal keys there; CDX
// tags and memory indexes by record, read backwards when descending). Checked are GO
// TOP, GO BOTTOM, SKIP of one and of n both ways to the ends, whole walks both ways,
// SKIP from a record just rewritten, SEEK exact and partial with SOFTSEEK and EXACT on
// and off, with deleted records shown and hidden and under SET FILTER (also one a write
// was made under), ranges both ways on ascending and descending tags, counts, the walks
// of the other tags and SET ORDER TO them keeping the record, the walks and seeks of a
// second handle that reads the files while the first writes, and at the end of a
// sequence every NDX and NTX file as Perl's XBase::Index reads it (but an NTX file of a
// tag with a FOR condition, which Perl does not read).
//
// The run prints its seed. Environment:
//   QM_MODEL_SEED=n        the first seed (each sequence of steps prints its own seed;
//                          that seed given here runs that sequence first)
//   QM_MODEL_SEQUENCES=n   random sequences to run (default 28)
//   QM_MODEL_SECONDS=n     keep running random sequences for n seconds
//   QM_MODEL_SIZES=...     the table sizes of the size sweep: "all" (every size up to
//                          QM_MODEL_MAX_SIZE, default 3000) or a list like "1250,1400-1410"
//   QM_MODEL_TIMES=1       print the time and shape of each random sequence
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "HandlerTestSupport.h"
#include "tableengine/Morvane6System.h"
#include "tableengine/handler/Morvane6DBHandler.h"

namespace {

using namespace Morvane6Globals;

// ------------------------------------------------------------------ run settings

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

int64_t env_number(const char* name, int64_t fallback) {
  const std::string v = env_text(name);
  return v.empty() ? fallback : std::strtoll(v.c_str(), nullptr, 10);
}

uint64_t first_seed() {
  const std::string v = env_text("QM_MODEL_SEED");
  if (!v.empty()) return std::strtoull(v.c_str(), nullptr, 10);
  return std::random_device{}() % 1000000000u;
}

// ------------------------------------------------------------------ shapes

enum class Kind { Ndx, Ntx, Mdx, Cdx, Memory };
constexpr Kind kKinds[] = {Kind::Ndx, Kind::Ntx, Kind::Mdx, Kind::Cdx, Kind::Memory};

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Ndx:
      return "NDX";
    case Kind::Ntx:
      return "NTX";
    case Kind::Mdx:
      return "MDX";
    case Kind::Cdx:
      return "CDX";
    case Kind::Memory:
      return "memory";
  }
  return "";
}

// CDX tags and memory indexes carry the record number in every interior key, so their
// equal keys lie in record order whatever order they came in.
bool keys_with_records(Kind k) { return k == Kind::Cdx || k == Kind::Memory; }

enum class KeyType { Text, Number, Date };
// The text keys: "N00001" counting up; short keys of few bytes (blanks, bytes below the
// blank, lower-case letters, many equal keys and prefixes); or words of letters and
// digits.
enum class Texts { Counted, Crowded, Words };
// The key expression of a text key.
enum class Expr { Name, Upper, NameDtos, Dtos, Str, Substr };

// The table the tags are built over (NAME C(width), QTY N(9,decimals), DAY D, FL N(1))
// and one tag of it.
struct Shape {
  // the table
  Texts texts = Texts::Counted;
  int width = 10;            // of NAME
  int decimals = 1;          // of QTY
  bool empty_dates = false;  // some records have an empty DAY
  // the tag
  KeyType type = KeyType::Text;
  Expr expr = Expr::Name;
  bool general = false;  // GENERAL order (CDX and memory text tags)
  bool descending = false;
  bool unique = false;
  bool with_for = false;  // FOR FL > 3

  int substr_length() const { return std::min(width - 1, 12); }
  std::string key_expr() const {
    if (type == KeyType::Number) return "QTY";
    if (type == KeyType::Date) return "DAY";
    switch (expr) {
      case Expr::Name:
        return "NAME";
      case Expr::Upper:
        return "UPPER(NAME)";
      case Expr::NameDtos:
        return "NAME+DTOS(DAY)";
      case Expr::Dtos:
        return "DTOS(DAY)";
      case Expr::Str:
        return "STR(QTY,12," + std::to_string(decimals) + ")";
      case Expr::Substr:
        return "SUBSTR(NAME,2," + std::to_string(substr_length()) + ")";
    }
    return "";
  }
  // The length of a text key.
  int key_width() const {
    switch (expr) {
      case Expr::Name:
      case Expr::Upper:
        return width;
      case Expr::NameDtos:
        return width + 8;
      case Expr::Dtos:
        return 8;
      case Expr::Str:
        return 12;
      case Expr::Substr:
        return substr_length();
    }
    return width;
  }
  std::string describe() const {
    std::string s = type == KeyType::Number ? "number key"
                    : type == KeyType::Date ? "date key"
                                            : "text key " + key_expr();
    s += texts == Texts::Counted   ? " over counted names"
         : texts == Texts::Crowded ? " over crowded names"
                                   : " over words";
    s += " C(" + std::to_string(width) + "), QTY of " + std::to_string(decimals) + " decimals";
    if (empty_dates) s += ", empty dates";
    if (general) s += ", GENERAL";
    s += descending ? ", descending" : ", ascending";
    if (unique) s += ", unique";
    if (with_for) s += ", FOR FL > 3";
    return s;
  }
};

// The shape a kind can hold: an NDX file has neither descending order nor a condition,
// and only CDX tags and memory indexes are collated GENERAL.
Shape fitted(Shape s, Kind k) {
  if (k == Kind::Ndx) s.descending = s.with_for = false;
  if (k != Kind::Cdx && k != Kind::Memory) s.general = false;
  if (s.type != KeyType::Text) s.general = false;
  if (s.expr == Expr::Substr && s.width < 3) s.expr = Expr::Name;
  return s;
}

// A table drawn for KIND: widths from 1 to 200 bytes (2 to 16 keys a page where the
// formats' pages differ most), two GENERAL text keys at most 100 bytes wide (their keys
// take two bytes a character).
Shape random_table(std::mt19937_64& rng, Kind kind) {
  Shape s;
  s.texts = static_cast<Texts>(rng() % 3);
  static constexpr int kWidths[] = {1, 3, 6, 10, 24, 10, 50, 100, 200};
  s.width = kWidths[rng() % 9];
  if (s.texts == Texts::Counted && s.width < 6) s.width = 6;
  s.decimals = 1 + static_cast<int>(rng() % 3);
  s.empty_dates = rng() % 3 == 0;
  s.general = (kind == Kind::Cdx || kind == Kind::Memory) && rng() % 3 == 0;
  if (s.general && s.width > 100) s.width = 100;
  return s;
}

// A tag drawn over the table of TABLE.
Shape random_tag(std::mt19937_64& rng, const Shape& table, Kind kind) {
  Shape s = table;
  const int t = static_cast<int>(rng() % 10);
  s.type = t < 6 ? KeyType::Text : t < 8 ? KeyType::Number : KeyType::Date;
  const int e = static_cast<int>(rng() % 12);
  s.expr = e < 6    ? Expr::Name
           : e < 8  ? Expr::Upper
           : e < 9  ? Expr::NameDtos
           : e < 10 ? Expr::Dtos
           : e < 11 ? Expr::Str
                    : Expr::Substr;
  s.descending = rng() % 2 == 0;
  s.unique = rng() % 4 == 0;
  s.with_for = rng() % 4 == 0;
  return fitted(s, kind);
}

// ------------------------------------------------------------------ records and keys

constexpr int kNoDay = -1000000;  // an empty date

struct Rec {
  std::string name;  // as stored: padded with blanks to the width
  int qty = 0;       // in units of the last decimal
  int day = 0;       // days from 2000-01-01, kNoDay for an empty date
  int fl = 0;
  bool deleted = false;
};

std::string qty_text(int units, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, units / std::pow(10.0, decimals));
  return buf;
}

// The days from 2000-01-01 to the date of YYYYMMDD text.
int days_of(const std::string& text) {
  int64_t y = std::strtol(text.substr(0, 4).c_str(), nullptr, 10);
  const int64_t m = std::strtol(text.substr(4, 2).c_str(), nullptr, 10);
  const int64_t d = std::strtol(text.substr(6, 2).c_str(), nullptr, 10);
  if (m <= 2) --y;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<int>(era * 146097 + doe - 719468 - 10957);
}

// The date DAYS after 2000-01-01 as YYYYMMDD; eight blanks for an empty date.
std::string day_text(int days) {
  if (days == kNoDay) return std::string(8, ' ');
  // Civil date from a day count (days from 1970-01-01 in the algorithm).
  int64_t z = days + 10957 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", static_cast<int>(y), static_cast<int>(m),
                static_cast<int>(d));
  return buf;
}

std::string printable(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

int byte_compare(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  const int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The GENERAL order of the bytes the test draws (ASCII): every byte below the blank but
// the tab weighs the same, below the tab and the blank, which weigh the same; then the
// digits; then the letters, a lower-case letter as its capital.
std::string general_weights(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    unsigned char w;
    if (c == '\t' || c == ' ')
      w = 0x11;
    else if (c < 0x20)
      w = 0x10;
    else if (c >= '0' && c <= '9')
      w = static_cast<unsigned char>(0x56 + (c - '0'));
    else if (c >= 'a' && c <= 'z')
      w = static_cast<unsigned char>(0x60 + (c - 'a'));
    else if (c >= 'A' && c <= 'Z')
      w = static_cast<unsigned char>(0x60 + (c - 'A'));
    else
      w = c;  // not drawn
    out += static_cast<char>(w);
  }
  return out;
}

// A search of a tag: the text given to SEEK and what the model compares.
struct Probe {
  std::string text;
  // number and date keys: the value sought; text keys use TEXT.
  int value = 0;
  // The beginning of a date's text (yyyy or yyyymm): VALUE is the first date it begins.
  bool date_beginning = false;
};

// The model of one tag over the records of the table.
class Model {
 public:
  // A build sorts equal keys by record number: ascending in an ascending tag, and in a
  // descending NTX or MDX tag descending too, so a unique build there keeps the first
  // key of each run, the last record of the key. CDX tags and memory indexes keep their
  // keys ascending and are read backwards, so they keep the first record, as an append
  // does in every kind.
  Model(Shape shape, Kind kind)
      : shape_(fitted(shape, kind)),
        kind_(kind),
        builds_downwards_(shape_.descending && (kind == Kind::Ntx || kind == Kind::Mdx)) {}

  const Shape& shape() const { return shape_; }
  Kind kind() const { return kind_; }
  std::vector<Rec> recs;     // record n at n - 1
  std::vector<char> in_tag;  // whether record n has an entry in the tag

  std::string pad(std::string s) const {
    s.resize(static_cast<size_t>(shape_.key_width()), ' ');
    return s;
  }
  bool for_ok(const Rec& r) const { return !shape_.with_for || r.fl > 3; }

  // The text of a text key, padded to the key's length.
  std::string key_text(const Rec& r) const {
    switch (shape_.expr) {
      case Expr::Name:
        return r.name;
      case Expr::Upper: {
        std::string s = r.name;
        for (char& c : s)
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return s;
      }
      case Expr::NameDtos:
        return r.name + day_text(r.day);
      case Expr::Dtos:
        return day_text(r.day);
      case Expr::Str: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%12.*f", shape_.decimals,
                      r.qty / std::pow(10.0, shape_.decimals));
        return buf;
      }
      case Expr::Substr:
        return pad(r.name.substr(1, static_cast<size_t>(shape_.substr_length())));
    }
    return r.name;
  }
  // Text as the tag orders it: the bytes, or their GENERAL weights.
  std::string collated(const std::string& s) const {
    return shape_.general ? general_weights(s) : s;
  }

  // A record's key as bytes whose order is the value order of the keys, before the
  // tag's direction.
  std::string sort_key(const Rec& r) const {
    uint64_t v = 0;
    switch (shape_.type) {
      case KeyType::Text:
        return collated(key_text(r));
      case KeyType::Number:
        v = static_cast<uint64_t>(static_cast<int64_t>(r.qty)) ^ (uint64_t{1} << 63);
        break;
      case KeyType::Date:
        v = static_cast<uint64_t>(day_value(r)) ^ (uint64_t{1} << 63);
        break;
    }
    std::string out(8, '\0');
    for (int k = 0; k < 8; ++k) out[static_cast<size_t>(k)] = static_cast<char>(v >> (56 - 8 * k));
    return out;
  }
  // A date key's place: NDX and MDX files keep the empty date after every date, NTX and
  // CDX files and memory indexes before.
  int64_t day_value(const Rec& r) const {
    if (r.day != kNoDay) return r.day;
    return kind_ == Kind::Ndx || kind_ == Kind::Mdx ? INT64_MAX : INT64_MIN;
  }
  bool equal_key(const Rec& a, const Rec& b) const { return sort_key(a) == sort_key(b); }
  bool equal_key(int32_t a, int32_t b) const { return key_at(a) == key_at(b); }
  const std::string& key_at(int32_t n) const { return keys_[static_cast<size_t>(n - 1)]; }
  const Rec& rec(int32_t n) const { return recs[static_cast<size_t>(n - 1)]; }

  std::string key_of(int32_t n) const {
    const Rec& r = rec(n);
    switch (shape_.type) {
      case KeyType::Text:
        return printable(key_text(r));
      case KeyType::Number:
        return qty_text(r.qty, shape_.decimals);
      case KeyType::Date:
        return r.day == kNoDay ? "(empty date)" : day_text(r.day);
    }
    return "";
  }

  // A build (INDEX ON, REINDEX, a rebuild by PACK): every record whose condition holds,
  // in a unique tag only the first record of each key; equal keys in the order of the
  // build's sort.
  void build() {
    in_tag.assign(recs.size(), 0);
    added_.assign(recs.size(), 0);
    keys_.clear();
    holders_.clear();
    for (const Rec& r : recs) keys_.push_back(sort_key(r));
    for (size_t j = 0; j < recs.size(); ++j) {
      const size_t k = builds_downwards_ ? recs.size() - 1 - j : j;
      if (!for_ok(recs[k])) continue;
      if (shape_.unique && holder_of(keys_[k], 0) != 0) continue;
      add_entry(k + 1);
    }
  }

  void append(const Rec& r) {
    recs.push_back(r);
    in_tag.push_back(0);
    added_.push_back(0);
    keys_.push_back(sort_key(r));
    if (for_ok(r) && !(shape_.unique && holder_of(keys_.back(), 0) != 0)) add_entry(recs.size());
  }

  // A rewrite of record N to R: the old entry goes when the key changed or the
  // condition no longer holds; the new key comes when its condition holds and (unique)
  // no other entry holds it. A rewrite that keeps the key keeps the entry where it is,
  // and gives a record without an entry one (a record a unique tag passed over while
  // another held its key), even when it changes no byte: every write of a record
  // counts as a change.
  void rewrite(int32_t n, const Rec& r) {
    const size_t k = static_cast<size_t>(n - 1);
    Rec& old = recs[k];
    const std::string key = sort_key(r);
    bool add;
    if (key != keys_[k] || !for_ok(r)) {
      drop_entry(k + 1);
      add = for_ok(r);
    } else {
      add = !in_tag[k];
    }
    old = r;
    keys_[k] = key;
    if (add && !(shape_.unique && holder_of(key, n) != 0)) add_entry(k + 1);
  }

  void pack() {
    std::vector<Rec> kept;
    for (const Rec& r : recs)
      if (!r.deleted) kept.push_back(r);
    recs = kept;
    build();
  }
  void zap() {
    recs.clear();
    in_tag.clear();
    added_.clear();
    keys_.clear();
    holders_.clear();
  }

  // The tag's entries in its order. Equal keys: in record order in CDX tags and memory
  // indexes (read backwards when descending); in the other kinds in the order they came
  // in, a key added after the build after the equal keys already there.
  std::vector<int32_t> entries() const {
    std::vector<int32_t> out;
    for (size_t k = 0; k < recs.size(); ++k)
      if (in_tag[k]) out.push_back(static_cast<int32_t>(k + 1));
    const bool by_record = keys_with_records(kind_);
    std::sort(out.begin(), out.end(), [&](int32_t a, int32_t b) {
      const int c = key_at(a).compare(key_at(b));
      if (c != 0) return shape_.descending ? c > 0 : c < 0;
      if (by_record) return shape_.descending ? a > b : a < b;
      return added_[static_cast<size_t>(a - 1)] < added_[static_cast<size_t>(b - 1)];
    });
    return out;
  }

  // How the probe compares with record N's key in value order (-1, 0, 1), and whether
  // the record's key matches it, under EXACT on or off. A text probe compares with the
  // key padded to its length: exactly, the probe padded as well; otherwise with the
  // key's beginning of the probe's length. The empty probe stands for the blank key.
  int probe_compare(const Probe& p, int32_t n, bool exact) const {
    const Rec& r = rec(n);
    switch (shape_.type) {
      case KeyType::Text: {
        const std::string& key = key_at(n);
        if (p.text.empty() || exact) return byte_compare(collated(pad(p.text)), key);
        const std::string probe = collated(p.text);
        const int c = key.compare(0, probe.size(), probe);
        return c < 0 ? 1 : c > 0 ? -1 : 0;
      }
      case KeyType::Number:
        return p.value < r.qty ? -1 : p.value > r.qty;
      case KeyType::Date:
        return p.value < day_value(r) ? -1 : p.value > day_value(r);
    }
    return 0;
  }
  // Whether record N's key is what the probe seeks: an equal key, or a date whose text
  // begins with the probe's when EXACT is off.
  bool probe_matches(const Probe& p, int32_t n, bool exact) const {
    if (!p.date_beginning) return probe_compare(p, n, exact) == 0;
    return !exact && rec(n).day != kNoDay && day_text(rec(n).day).rfind(p.text, 0) == 0;
  }
  int probe_tag_compare(const Probe& p, int32_t n, bool exact) const {
    const int c = probe_compare(p, n, exact);
    return shape_.descending ? -c : c;
  }

  // Whether record N's key lies in the range LO to HI (an empty bound is open; a text
  // bound compares with the beginning of the key of its length). A descending NTX or
  // MDX tag compares the other way round, so its range runs from the greater key LO
  // down to HI; a descending CDX tag or memory index keeps LO the smaller key.
  bool in_range(const Probe& lo, const Probe& hi, int32_t n) const {
    const int sign = builds_downwards_ ? -1 : 1;
    const bool lo_ok = lo.text.empty() || sign * probe_compare(lo, n, false) <= 0;
    const bool hi_ok = hi.text.empty() || sign * probe_compare(hi, n, false) >= 0;
    return lo_ok && hi_ok;
  }
  bool compares_downwards() const { return builds_downwards_; }

 private:
  void add_entry(size_t n) {
    in_tag[n - 1] = 1;
    added_[n - 1] = ++added_count_;
    if (shape_.unique) holders_[keys_[n - 1]] = static_cast<int32_t>(n);
  }
  void drop_entry(size_t n) {
    if (!in_tag[n - 1]) return;
    in_tag[n - 1] = 0;
    if (shape_.unique) holders_.erase(keys_[n - 1]);
  }
  // The record other than EXCEPT holding the entry of KEY in a unique tag; 0 when none.
  int32_t holder_of(const std::string& key, int32_t except) const {
    const auto at = holders_.find(key);
    return at == holders_.end() || at->second == except ? 0 : at->second;
  }

  Shape shape_;
  Kind kind_;
  bool builds_downwards_;
  std::vector<int64_t> added_;              // when record n's entry came into the tag
  std::vector<std::string> keys_;           // sort_key of record n
  std::map<std::string, int32_t> holders_;  // of a unique tag: the record of each key
  int64_t added_count_ = 0;
};

// The tags of one table: the tag under test K first, then the other tags of its file
// (or its files), each kept by every write.
struct Models {
  std::vector<Model> tags;

  Model& k() { return tags.front(); }
  const Model& k() const { return tags.front(); }
  const std::vector<Rec>& recs() const { return tags.front().recs; }
  void build_all() {
    for (Model& m : tags) m.build();
  }
  void append(const Rec& r) {
    for (Model& m : tags) m.append(r);
  }
  void rewrite(int32_t n, const Rec& r) {
    for (Model& m : tags) m.rewrite(n, r);
  }
  void pack() {
    for (Model& m : tags) m.pack();
  }
  void zap() {
    for (Model& m : tags) m.zap();
  }
};

// The seed, kind, tags and table size of a sequence or a build of the sweep.
std::string where_text(uint64_t seed, Kind kind, const Models& ms, size_t size) {
  std::string s = "seed " + std::to_string(seed) + ", " + kind_name(kind) + " tag K, " +
                  ms.k().shape().describe();
  for (size_t n = 1; n < ms.tags.size(); ++n)
    s += "; tag " + std::string(n == 1 ? "A" : "B") + ", " + ms.tags[n].shape().describe();
  return s + "; table of " + std::to_string(size) + " records";
}

// ------------------------------------------------------------------ index files as Perl reads them

// Perl's XBase::Index prints the entries of an index file in its order, one a line:
// the record number and the key's bytes in hexadecimal.
const char kPerlEntries[] = R"(use XBase::Index;
my ($file, @opts) = @ARGV;
my $i = XBase::Index->new($file, @opts) or die XBase::Index->errstr;
$i->prepare_select or die $i->errstr;
while (my ($k, $r) = $i->fetch) { print "$r ", unpack("H*", $k), "\n"; }
)";

uint32_t le32(const std::string& b, size_t at) {
  if (at + 4 > b.size()) return 0;
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t at) {
  if (at + 2 > b.size()) return 0;
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}

// The number of interior pages without a key that the tree of an NDX (512-byte blocks,
// block numbers) or NTX file (1024-byte pages, byte offsets) reaches from its root.
int keyless_interior_pages(const std::string& bytes, bool ntx) {
  const size_t page = ntx ? 1024 : 512;
  std::set<uint32_t> seen;
  std::vector<uint32_t> todo = {le32(bytes, 4 * (ntx ? 1 : 0))};
  int keyless = 0;
  while (!todo.empty()) {
    const uint32_t p = todo.back();
    todo.pop_back();
    const size_t at = ntx ? p : static_cast<size_t>(p) * page;
    if (p == 0 || at + page > bytes.size() || !seen.insert(p).second) continue;
    const int count = static_cast<int16_t>(le16(bytes, at));
    const auto child = [&](int slot) -> uint32_t {
      if (!ntx) {
        const uint16_t entry = le16(bytes, 18);  // ENTRY_SZ of the header
        return le32(bytes, at + 4 + static_cast<size_t>(slot) * entry);
      }
      return le32(bytes, at + le16(bytes, at + 2 + 2 * static_cast<size_t>(slot)));
    };
    if (child(0) == 0 || count < 0) continue;  // a leaf
    if (count == 0) ++keyless;
    for (int s = 0; s <= count; ++s) todo.push_back(child(s));
  }
  return keyless;
}

}  // namespace

namespace {

// ------------------------------------------------------------------ the test

class ModelTest : public handlertest::HandlerTest {
 protected:
  void SetUp() override {
    Morvane6System::sys_calls().sleep = [](uint32_t) {};
    perl_ = tabletest::have("perl -MXBase::Index -e 1");
    if (perl_) tabletest::write_text(dir_.file("entries.pl"), kPerlEntries);
  }
  void TearDown() override {
    reader_.reset();
    if (perl_files_ > 0)
      std::printf("model: Perl's XBase::Index read %d index files\n", perl_files_);
    handlertest::HandlerTest::TearDown();
  }

  // ---- random records

  Rec random_rec(std::mt19937_64& rng, const Shape& s, int serial, int size) {
    Rec r;
    std::string name;
    switch (s.texts) {
      case Texts::Counted: {
        char buf[16];
        std::snprintf(buf, sizeof buf, "N%05d", serial % 100000);
        name = buf;
        break;
      }
      case Texts::Crowded: {
        static const char kBytes[] = {'A', 'B', 'C', 'A', 'B', 'a', 'b', ' ', '\0', '\x05', '\t'};
        const size_t len = rng() % static_cast<size_t>(std::min(s.width, 4) + 1);
        for (size_t k = 0; k < len; ++k) name += kBytes[rng() % sizeof kBytes];
        break;
      }
      case Texts::Words: {
        static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij0123456789 \x01";
        const size_t len = 1 + rng() % static_cast<size_t>(std::min(s.width, 30));
        for (size_t k = 0; k < len; ++k) name += kChars[rng() % (sizeof kChars - 1)];
        break;
      }
    }
    name.resize(static_cast<size_t>(s.width), ' ');
    r.name = name;
    // Number and date keys repeat about one time in three.
    const int spread = std::max(4, size * 2 / 3);
    r.qty = static_cast<int>(rng() % static_cast<uint64_t>(spread)) * 5 - spread;
    if (s.decimals > 1) r.qty = r.qty * 10 + static_cast<int>(rng() % 3);
    r.day = static_cast<int>(rng() % static_cast<uint64_t>(spread)) * 3 + 30;
    if (s.empty_dates && rng() % 8 == 0) r.day = kNoDay;
    r.fl = static_cast<int>(rng() % 10);
    r.deleted = rng() % 10 == 0;
    return r;
  }

  // ---- the engine side

  static std::vector<uint8_t> image_of(const Models& ms) {
    const Shape& s = ms.k().shape();
    std::vector<std::string> records;
    for (const Rec& r : ms.recs()) {
      char tail[48];
      std::snprintf(tail, sizeof tail, "%9.*f%s%1d", s.decimals, r.qty / std::pow(10.0, s.decimals),
                    day_text(r.day).c_str(), r.fl);
      records.push_back(r.name + tail);
    }
    std::vector<uint8_t> image =
        tabletest::table_image(0x03,
                               {{"NAME", 'C', static_cast<uint8_t>(s.width), 0},
                                {"QTY", 'N', 9, static_cast<uint8_t>(s.decimals)},
                                {"DAY", 'D', 8, 0},
                                {"FL", 'N', 1, 0}},
                               records);
    const size_t headlen = image[8] | (image[9] << 8);
    const size_t reclen = image[10] | (image[11] << 8);
    for (size_t k = 0; k < ms.recs().size(); ++k)
      if (ms.recs()[k].deleted) image[headlen + k * reclen] = '*';
    return image;
  }

  // The file of tag N of the table (0 is K): NDX and NTX files one a tag, MDX and CDX
  // files one for all tags; none for a memory index.
  std::string file_of(Kind k, size_t n) const {
    static const char* const kNames[] = {"k", "a", "b"};
    switch (k) {
      case Kind::Ndx:
        return dir_.file(std::string(kNames[n]) + ".ndx");
      case Kind::Ntx:
        return dir_.file(std::string(kNames[n]) + ".ntx");
      case Kind::Mdx:
        return dir_.file("x.mdx");
      case Kind::Cdx:
        return dir_.file("x.cdx");
      case Kind::Memory:
        break;
    }
    return "";
  }
  static std::string tag_name(size_t n) { return n == 0 ? "K" : n == 1 ? "A" : "B"; }

  static ZKsetSortStatus order_of(const Shape& s) {
    if (s.general)
      return s.descending ? ZKsetSortStatus::DescendingGeneral : ZKsetSortStatus::AscendingGeneral;
    return s.descending ? ZKsetSortStatus::Descending : ZKsetSortStatus::Ascending;
  }

  // INDEX ON of tag N of MS.
  void index_on_tag(ZKO_dBHandler& t, const Models& ms, size_t n) {
    const Shape& s = ms.tags[n].shape();
    const ZKsetIndexUnique uniq =
        s.unique ? ZKsetIndexUnique::Unique : ZKsetIndexUnique::Duplicates;
    const std::string cond = s.with_for ? "FL > 3" : "";
    if (m_kind == Kind::Memory) {
      ASSERT_TRUE(t.ZKMEMORYINDEXADD(tag_name(n), s.key_expr(), cond, uniq, order_of(s)));
      return;
    }
    ASSERT_EQ(t.ZKINDEXTO(file_of(m_kind, n), tag_name(n), s.key_expr(), cond, uniq, order_of(s)),
              0);
  }
  // INDEX ON of every tag, K last, then the files opened with K active.
  void index_on_all(ZKO_dBHandler& t, const Models& ms) {
    for (size_t n = ms.tags.size(); n-- > 0;) {
      index_on_tag(t, ms, n);
      if (::testing::Test::HasFatalFailure()) return;
    }
    open_indexes(t, ms);
  }
  void open_indexes(ZKO_dBHandler& t, const Models& ms) {
    if (m_kind == Kind::Memory) {
      ASSERT_GT(t.ZKSETTAGTO("K", false), 0);
      return;
    }
    std::string list = file_of(m_kind, 0);
    if (m_kind == Kind::Ndx || m_kind == Kind::Ntx)
      for (size_t n = 1; n < ms.tags.size(); ++n) list += ";" + file_of(m_kind, n);
    ASSERT_EQ(t.ZKINDEX(list, "K"), 0);
    ASSERT_GT(t.ZKSETTAGTO("K", false), 0);
  }

  std::unique_ptr<ZKO_dBHandler> open(bool shared) {
    return std::make_unique<ZKO_dBHandler>(dir_.file("t.dbf"), "", true, shared);
  }

  // ---- answers

  struct Where {
    int32_t rec;
    bool bof, eof;
  };
  static Where where(ZKO_dBHandler& t) { return {t.RECNUMBER, t.FILE_TOF, t.FILE_EOF}; }
  static std::string show(const Where& w) {
    return "record " + std::to_string(w.rec) + (w.bof ? " BOF" : "") + (w.eof ? " EOF" : "");
  }

  // The answer a move should give: on V[POS], or off an end.
  static Where expected_at(const std::vector<int32_t>& v, int64_t pos) {
    if (v.empty()) return {0, true, true};
    if (pos < 0) return {v.front(), true, false};
    if (pos >= static_cast<int64_t>(v.size())) return {v.back(), false, true};
    return {v[static_cast<size_t>(pos)], false, false};
  }
  // A move in an empty order ends at an end, with no record to compare.
  bool same(const Where& got, const Where& want) const {
    if (want.bof && want.eof) return got.bof || got.eof;
    return got.rec == want.rec && got.bof == want.bof && got.eof == want.eof;
  }

  std::string list_of(const Model& m, const std::vector<int32_t>& v, size_t from, size_t n) {
    std::string out;
    for (size_t k = from; k < v.size() && k < from + n; ++k) {
      const int32_t r = v[k];
      out += std::to_string(r) + ":" +
             (r >= 1 && r <= static_cast<int32_t>(m.recs.size()) ? m.key_of(r) : "?") + " ";
    }
    return out;
  }

  // The walk compared with the model's order, record for record; the description of
  // the first difference, empty when none.
  std::string compare_walk(const Model& m, const std::vector<int32_t>& got,
                           const std::vector<int32_t>& want) {
    size_t k = 0;
    while (k < got.size() && k < want.size() && got[k] == want[k]) ++k;
    if (k == got.size() && k == want.size()) return "";
    const size_t from = k >= 2 ? k - 2 : 0;
    const bool valid = k < got.size() && got[k] >= 1 &&
                       got[k] <= static_cast<int32_t>(m.recs.size()) && k < want.size();
    const std::string why = valid && m.equal_key(got[k], want[k])
                                ? " (equal keys in another order of their records)"
                                : "";
    std::string missing;
    if (k < want.size()) {
      const auto at = std::find(got.begin(), got.end(), want[k]);
      missing = "; record " + std::to_string(want[k]) +
                (at == got.end() ? " is not in the walk"
                                 : " comes at position " + std::to_string(at - got.begin() + 1));
    }
    return std::to_string(got.size()) + " records where the model has " +
           std::to_string(want.size()) + "; from position " + std::to_string(from + 1) +
           " the walk shows " + list_of(m, got, from, 5) + "and the model " +
           list_of(m, want, from, 5) + why + missing;
  }

  // What navigation shows of record N: deleted records when SET DELETED is off, and
  // under the filter of the check only records whose FL is above filter_fl_.
  bool visible(const Model& m, int32_t n, bool show_deleted) const {
    const Rec& r = m.rec(n);
    return (show_deleted || !r.deleted) && (filter_fl_ < 0 || r.fl > filter_fl_);
  }

  // Every answer of the active tag and the walks of the others against the model; SWEEP
  // asks fewer seeks. Raises nothing: a difference comes back as its description, empty
  // when there is none.
  std::string check(ZKO_dBHandler& t, const Models& ms, std::mt19937_64& rng, bool sweep) {
    try {
      const std::vector<int32_t> order = ms.k().entries();
      if (kept_filter_ >= 0) {
        filter_fl_ = kept_filter_;
        kept_filter_ = -1;
        t.USEDELETEDREC = true;
        const std::string d = check_moves(
            t, ms.k(), order, true, rng, false,
            " (SET FILTER TO FL > " + std::to_string(filter_fl_) + " kept by the write)");
        t.ZKSETFILTEREXPR("", false, false, false);
        t.ZKSETFILTERACTIVE(false);
        filter_fl_ = -1;
        if (!d.empty()) return d;
      }
      if (std::string d = check_answers(t, ms.k(), order, rng, sweep); !d.empty()) return d;
      if (!sweep && rng() % 4 == 0) {
        if (std::string d = check_filtered(t, ms.k(), order, rng); !d.empty()) return d;
      }
      for (size_t n = 1; n < ms.tags.size(); ++n)
        if (std::string d = check_other(t, ms, n, rng); !d.empty()) return d;
      if (reader_) {
        if (std::string d = check_reader(ms, order, rng); !d.empty()) return d;
      }
      return "";
    } catch (const std::exception& e) {
      filter_fl_ = kept_filter_ = -1;
      return std::string("raised \"") + e.what() + "\"";
    }
  }

  // Tag N other than K, kept by every write and rebuilt with its file, but not by INDEX
  // ON of tag K: its walks both ways with deleted records shown, and a switch to it that
  // keeps the record.
  std::string check_other(ZKO_dBHandler& t, const Models& ms, size_t n, std::mt19937_64& rng) {
    const Model& other = ms.tags[n];
    const std::string name = "tag " + tag_name(n) + " (" + other.shape().describe() + ")";
    const std::vector<int32_t> want = other.entries();
    t.USEDELETEDREC = true;
    std::string d;
    if (!other.recs.empty() && rng() % 2 == 0) {
      // SET ORDER TO the tag on the current record: the record stays when the tag holds
      // it, and SKIP goes on in the tag's order; otherwise the tag's first record.
      const int32_t rec = static_cast<int32_t>(1 + rng() % other.recs.size());
      t.ZKGETREC(rec);
      if (t.ZKSETTAGTO(tag_name(n), true) <= 0) return "no " + name;
      const int64_t pos = std::find(want.begin(), want.end(), rec) - want.begin();
      const bool held = pos < static_cast<int64_t>(want.size());
      const Where w = where(t), e = expected_at(want, held ? pos : 0);
      if (!same(w, e)) {
        d = "on record " + std::to_string(rec) + ": " + show(w) + ", model " + show(e);
      } else if (held) {
        t.ZKSKIP(1);
        if (Where a = where(t), e2 = expected_at(want, pos + 1); !same(a, e2))
          d = "on record " + std::to_string(rec) + ", SKIP 1: " + show(a) + ", model " + show(e2);
      }
      t.ZKSETTAGTO("K", false);
      if (!d.empty()) return "SET ORDER TO " + name + " keeping the record " + d;
    }
    if (t.ZKSETTAGTO(tag_name(n), false) <= 0) return "no " + name;
    std::vector<int32_t> got = handlertest::walk_forward(t);
    d = compare_walk(other, got, want);
    if (d.empty()) {
      got = handlertest::walk_back(t);
      std::reverse(got.begin(), got.end());
      d = compare_walk(other, got, want);
      if (!d.empty()) d = "from GO BOTTOM: " + d;
    }
    t.ZKSETTAGTO("K", false);
    return d.empty() ? "" : "walk of " + name + ": " + d;
  }

  // The second handle, reading the files in shared use while the first writes: its walk
  // of tag K both ways with deleted records shown, and some seeks.
  std::string check_reader(const Models& ms, const std::vector<int32_t>& order,
                           std::mt19937_64& rng) {
    ZKO_dBHandler& r = *reader_;
    r.USEDELETEDREC = true;
    std::vector<int32_t> got = handlertest::walk_forward(r);
    if (std::string d = compare_walk(ms.k(), got, order); !d.empty())
      return "the second handle's walk: " + d;
    got = handlertest::walk_back(r);
    std::reverse(got.begin(), got.end());
    if (std::string d = compare_walk(ms.k(), got, order); !d.empty())
      return "the second handle's walk from GO BOTTOM: " + d;
    if (rng() % 3 == 0) {
      if (std::string d = check_seeks(r, ms.k(), rng, order, true, true); !d.empty())
        return "the second handle's " + d;
    }
    return "";
  }

  // A new table: no index file of an earlier one is left.
  void forget_files() {
    reader_.reset();
    for (Kind k : kKinds)
      for (size_t n = 0; n < 3; ++n)
        if (k != Kind::Memory) std::remove(file_of(k, n).c_str());
  }

  // Under SET FILTER TO FL > n with tag K active: the walks, ends, count and seeks.
  std::string check_filtered(ZKO_dBHandler& t, const Model& m, const std::vector<int32_t>& order,
                             std::mt19937_64& rng) {
    filter_fl_ = static_cast<int>(rng() % 8);
    const bool show_deleted = rng() % 2 == 0;
    const std::string mode = " (SET FILTER TO FL > " + std::to_string(filter_fl_) +
                             (show_deleted ? ", SET DELETED OFF)" : ", SET DELETED ON)");
    t.USEDELETEDREC = show_deleted;
    t.ZKSETFILTEREXPR("FL > " + std::to_string(filter_fl_), false, false, false);
    t.ZKSETFILTERACTIVE(true);
    std::string d = check_moves(t, m, order, show_deleted, rng, false, mode);
    t.ZKSETFILTEREXPR("", false, false, false);
    t.ZKSETFILTERACTIVE(false);
    filter_fl_ = -1;
    t.USEDELETEDREC = true;
    return d;
  }

  std::string check_answers(ZKO_dBHandler& t, const Model& m, const std::vector<int32_t>& order,
                            std::mt19937_64& rng, bool sweep) {
    t.USEDELETEDREC = true;
    t.ZKVEXACTMATCH = false;
    t.ZKVFINDNEAR = false;
    const std::vector<int32_t> got = handlertest::walk_forward(t);
    if (std::string d = compare_walk(m, got, order); !d.empty())
      return "walk from GO TOP with deleted records shown: " + d;
    for (bool show_deleted : {true, false}) {
      t.USEDELETEDREC = show_deleted;
      const std::string mode = show_deleted ? " (SET DELETED OFF)" : " (SET DELETED ON)";
      if (std::string d = check_moves(t, m, order, show_deleted, rng, sweep, mode); !d.empty())
        return d;
    }
    t.USEDELETEDREC = true;
    return "";
  }

  // The ends, walks, count, skips, seeks and a range of the active tag in one mode of
  // visibility.
  std::string check_moves(ZKO_dBHandler& t, const Model& m, const std::vector<int32_t>& order,
                          bool show_deleted, std::mt19937_64& rng, bool sweep,
                          const std::string& mode) {
    std::vector<int32_t> v;
    for (int32_t r : order)
      if (visible(m, r, show_deleted)) v.push_back(r);
    t.ZKGETREC(TOP_RECORD);
    if (Where w = where(t), e = expected_at(v, 0); !same(w, e))
      return "GO TOP" + mode + ": " + show(w) + ", model " + show(e);
    t.ZKGETREC(BTTM_RECORD);
    if (Where w = where(t), e = expected_at(v, static_cast<int64_t>(v.size()) - 1); !same(w, e))
      return "GO BOTTOM" + mode + ": " + show(w) + ", model " + show(e);
    if (!show_deleted || filter_fl_ >= 0) {
      const std::vector<int32_t> got = handlertest::walk_forward(t);
      if (got != v) return "walk from GO TOP" + mode + ": " + compare_walk(m, got, v);
    }
    std::vector<int32_t> back = handlertest::walk_back(t);
    std::reverse(back.begin(), back.end());
    if (back != v) return "walk from GO BOTTOM" + mode + ": " + compare_walk(m, back, v);
    const int32_t count = t.ZKRECORDCOUNT(true);
    if (count != static_cast<int32_t>(v.size()))
      return "count" + mode + " " + std::to_string(count) + ", model " + std::to_string(v.size());

    // SKIP n from the top and back, by one and by many, over the ends.
    const int64_t n = static_cast<int64_t>(v.size());
    for (int round = 0; round < (sweep ? 2 : 4) && n > 0; ++round) {
      const bool from_bottom = round % 2 == 1;
      int64_t pos = from_bottom ? n - 1 : 0;
      t.ZKGETREC(from_bottom ? BTTM_RECORD : TOP_RECORD);
      std::string path = from_bottom ? "GO BOTTOM" : "GO TOP";
      for (int move = 0; move < 3; ++move) {
        int64_t by = 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(n + 2));
        if (rng() % 3 == 0) by = 1;
        if ((from_bottom ? move % 2 == 0 : move % 2 == 1)) by = -by;
        t.ZKSKIP(static_cast<int32_t>(by));
        path += ", SKIP " + std::to_string(by);
        pos += by;
        const Where e = expected_at(v, pos);
        if (Where w = where(t); !same(w, e))
          return path + mode + ": " + show(w) + ", model " + show(e);
        if (e.bof || e.eof) break;
      }
    }
    if (std::string d = check_seeks(t, m, rng, order, show_deleted, sweep); !d.empty())
      return d + mode;
    if (!sweep || rng() % 2 == 0) {
      if (std::string d = check_range(t, m, rng, v); !d.empty()) return d + mode;
    }
    return "";
  }

  Probe random_probe(const Model& m, std::mt19937_64& rng, bool beginnings = true) {
    Probe p;
    const Shape& s = m.shape();
    const bool from_record = !m.recs.empty() && rng() % 3 != 0;
    const Rec* r = from_record ? &m.recs[rng() % m.recs.size()] : nullptr;
    if (s.type == KeyType::Text) {
      std::string base;
      if (r) {
        base = trimmed(m.key_text(*r));
      } else {
        static const char kBytes[] = {'A', 'B', 'C', 'N', '0', '1', 'a', ' ', '\0', '\x05'};
        const size_t len = rng() % 4;
        for (size_t k = 0; k < len; ++k) base += kBytes[rng() % sizeof kBytes];
      }
      switch (rng() % 5) {
        case 0:  // a beginning
          base = base.substr(0, base.empty() ? 0 : rng() % base.size());
          break;
        case 1:  // a byte below the blank after it
          base += "\x01";
          break;
        case 2:  // a trailing blank
          base += " ";
          break;
        default:
          break;
      }
      if (base.size() > static_cast<size_t>(s.key_width()))
        base.resize(static_cast<size_t>(s.key_width()));
      p.text = base;
      return p;
    }
    int value;
    if (r && (s.type == KeyType::Number || r->day != kNoDay)) {
      value = s.type == KeyType::Number ? r->qty : r->day;
      if (rng() % 3 == 0) value += rng() % 2 ? 1 : -1;
    } else {
      value = static_cast<int>(rng() % 2000) - 1000;
      if (s.type == KeyType::Date) value = std::abs(value);
    }
    p.value = value;
    if (s.type == KeyType::Number) {
      p.text = qty_text(value, s.decimals);
      if (value % 10 != 0 && rng() % 2) p.text += "0";  // 12.30 is 12.3
    } else {
      p.text = day_text(value);
      // The beginning of a date's text searches an ascending date tag by the first date
      // of that year or month.
      if (beginnings && !s.descending && rng() % 4 == 0) {
        p.text.resize(rng() % 2 ? 4 : 6);
        p.value = days_of(p.text + (p.text.size() == 4 ? "0101" : "01"));
        p.date_beginning = true;
      }
    }
    return p;
  }

  std::string check_seeks(ZKO_dBHandler& t, const Model& m, std::mt19937_64& rng,
                          const std::vector<int32_t>& order, bool show_deleted, bool sweep) {
    const bool text = m.shape().type == KeyType::Text;
    std::vector<Probe> probes;
    const int count = sweep ? 4 : 12;
    for (int k = 0; k < count; ++k) probes.push_back(random_probe(m, rng));
    if (text) probes.push_back(Probe{"", 0});
    std::vector<int32_t> shown;
    std::vector<size_t> shown_at;  // the place in ORDER of each visible record
    for (size_t k = 0; k < order.size(); ++k)
      if (visible(m, order[k], show_deleted)) {
        shown.push_back(order[k]);
        shown_at.push_back(k);
      }
    for (const Probe& p : probes) {
      for (bool exact : {false, true}) {
        // The first entry the key does not follow in the tag's order, then the first
        // visible record from there.
        size_t land = 0;
        while (land < order.size() && m.probe_tag_compare(p, order[land], exact) > 0) ++land;
        const int64_t vpos =
            std::lower_bound(shown_at.begin(), shown_at.end(), land) - shown_at.begin();
        const bool on_record = vpos < static_cast<int64_t>(shown.size());
        const bool match = on_record && m.probe_matches(p, shown[static_cast<size_t>(vpos)], exact);
        for (bool soft : {false, true}) {
          t.ZKVEXACTMATCH = exact;
          t.ZKVFINDNEAR = soft;
          t.ZKGETREC(TOP_RECORD);
          const bool found = t.ZKFIND(p.text);
          const Where w = where(t);
          Where e = match || (on_record && soft)
                        ? expected_at(shown, vpos)
                        : expected_at(shown, static_cast<int64_t>(shown.size()));
          const std::string what = std::string("SEEK ") + printable(p.text) +
                                   (exact ? " EXACT ON" : " EXACT OFF") +
                                   (soft ? " SOFTSEEK ON" : " SOFTSEEK OFF");
          if (found != match || !same(w, e)) {
            t.ZKVEXACTMATCH = false;
            t.ZKVFINDNEAR = false;
            return what + ": found " + (found ? ".T." : ".F.") + " " + show(w) + ", model found " +
                   (match ? ".T." : ".F.") + " " + show(e) +
                   (on_record ? " (key " + m.key_of(shown[static_cast<size_t>(vpos)]) + ")" : "");
          }
          // The walk goes on from the record found.
          if (match && !sweep) {
            t.ZKSKIP(1);
            const Where after = where(t), e2 = expected_at(shown, vpos + 1);
            if (!same(after, e2)) return what + ", SKIP 1: " + show(after) + ", model " + show(e2);
            if (!e2.eof) {
              t.ZKSKIP(-2);
              const Where back = where(t), e3 = expected_at(shown, vpos - 1);
              if (!same(back, e3))
                return what + ", SKIP 1, SKIP -2: " + show(back) + ", model " + show(e3);
            }
          }
        }
      }
    }
    t.ZKVEXACTMATCH = false;
    t.ZKVFINDNEAR = false;
    return "";
  }

  // A range of keys: the walks within it both ways and its count. A descending tag's
  // range runs in the tag's order.
  std::string check_range(ZKO_dBHandler& t, const Model& m, std::mt19937_64& rng,
                          const std::vector<int32_t>& v) {
    Probe lo = random_probe(m, rng, false), hi = random_probe(m, rng, false);
    if (rng() % 4 == 0) lo = Probe{};
    if (rng() % 4 == 0) hi = Probe{};
    const bool downwards = m.compares_downwards();
    if (m.shape().type != KeyType::Text) {
      if (!lo.text.empty() && !hi.text.empty() && (lo.value > hi.value) != downwards)
        std::swap(lo, hi);
    } else if (!lo.text.empty() && !hi.text.empty() &&
               (byte_compare(m.collated(lo.text), m.collated(hi.text)) > 0) != downwards) {
      std::swap(lo, hi);
    }
    // A text bound that is blank would be an open end.
    if (m.shape().type == KeyType::Text) {
      for (Probe* p : {&lo, &hi})
        if (trimmed(p->text).empty()) p->text.clear();
    }
    std::vector<int32_t> want;
    for (int32_t r : v)
      if (m.in_range(lo, hi, r)) want.push_back(r);
    const std::string what = "range " + printable(lo.text) + " to " + printable(hi.text);
    t.ZKSETRANGE(lo.text, hi.text, true, true, true);
    std::string d;
    std::vector<int32_t> got = handlertest::walk_forward(t);
    if (got != want) d = what + ": " + compare_walk(m, got, want);
    if (d.empty()) {
      got = handlertest::walk_back(t);
      std::reverse(got.begin(), got.end());
      if (got != want) d = what + " from GO BOTTOM: " + compare_walk(m, got, want);
    }
    if (d.empty()) {
      const int32_t count = t.ZKRECORDCOUNT(true);
      if (count != static_cast<int32_t>(want.size()))
        d = what + ": count " + std::to_string(count) + ", model " + std::to_string(want.size());
    }
    t.ZKRESETRANGE();
    return d;
  }

  // ---- Perl's reading of the NDX and NTX files

  // Every NDX or NTX file of the table as Perl's XBase::Index reads it against the
  // model: the records in the tag's order and, of text keys, the key bytes. The files
  // are closed for the read and opened again.
  std::string check_by_perl(ZKO_dBHandler& t, const Models& ms) {
    if (!perl_ || (m_kind != Kind::Ndx && m_kind != Kind::Ntx)) return "";
    t.ZKINDEXCLEAR();
    std::string d;
    for (size_t n = 0; n < ms.tags.size() && d.empty(); ++n) {
      const Model& m = ms.tags[n];
      // Perl does not read an NTX file whose tag has a FOR condition.
      if (m_kind == Kind::Ntx && m.shape().with_for) continue;
      const std::string file = file_of(m_kind, n);
      std::string opts;
      if (m_kind == Kind::Ntx)
        opts = m.shape().type == KeyType::Text     ? " type C"
               : m.shape().type == KeyType::Number ? " type N"
                                                   : " type D";
      int status = 0;
      const std::string out =
          tabletest::run("perl " + dir_.file("entries.pl") + " " + file + opts, &status);
      ++perl_files_;
      std::vector<int32_t> got;
      std::vector<std::string> keys;
      std::istringstream in(out);
      for (std::string line; std::getline(in, line);) {
        const size_t blank = line.find(' ');
        got.push_back(static_cast<int32_t>(std::strtol(line.c_str(), nullptr, 10)));
        keys.push_back(blank == std::string::npos ? "" : line.substr(blank + 1));
      }
      const std::vector<int32_t> want = m.entries();
      std::string diff = status != 0 ? "Perl ended with " + std::to_string(status) + ": " + out
                                     : compare_walk(m, got, want);
      if (diff.empty() && m.shape().type == KeyType::Text) {
        for (size_t k = 0; k < want.size() && diff.empty(); ++k) {
          std::string key = m.key_text(m.rec(want[k]));
          while (!key.empty() && (key.back() == ' ' || key.back() == '\0')) key.pop_back();
          std::string read = keys[k];
          while (read.size() >= 2 && (read.ends_with("20") || read.ends_with("00")))
            read.resize(read.size() - 2);
          if (read != tabletest::hex_of(key))
            diff = "key " + std::to_string(k + 1) + " of record " + std::to_string(want[k]) +
                   " reads as bytes " + read + ", the model " + m.key_of(want[k]);
        }
      }
      if (diff.empty()) continue;
      const std::vector<uint8_t> bytes = tabletest::read_all(file);
      const int keyless =
          keyless_interior_pages(std::string(bytes.begin(), bytes.end()), m_kind == Kind::Ntx);
      d = "Perl's XBase::Index reads " + file.substr(file.find_last_of('/') + 1) + " (" +
          std::to_string(keyless) + " interior pages without a key): " + diff;
    }
    open_indexes(t, ms);
    return d;
  }

  // ---- random steps

  void put_fields(ZKO_dBHandler& t, const Rec& r, int decimals) {
    t.ZKFIELDPUTN(1, r.name);
    t.ZKFIELDPUTN(2, qty_text(r.qty, decimals));
    t.ZKFIELDPUTN(3, day_text(r.day));
    t.ZKFIELDPUTN(4, std::to_string(r.fl));
  }

  // Opens the table (in shared use or not) with the tag of the sequence active; memory
  // indexes are built anew, so the model's tags are too. The second handle, when there
  // is one, opens again after it.
  void reopen(std::unique_ptr<ZKO_dBHandler>& t, Models& ms, bool shared) {
    const bool had_reader = reader_ != nullptr;
    reader_.reset();
    t.reset();
    t = open(shared);
    if (m_kind == Kind::Memory) {
      index_on_all(*t, ms);
      ms.build_all();
    } else {
      open_indexes(*t, ms);
    }
    if (had_reader) open_reader(ms);
  }
  void open_reader(const Models& ms) {
    reader_.reset();
    reader_ = open(true);
    open_indexes(*reader_, ms);
  }

  // One step on the engine and the model; its description. A step the table's state
  // has no room for (a recall without deleted records) becomes an append.
  std::string step(std::unique_ptr<ZKO_dBHandler>& t, Models& ms, std::mt19937_64& rng, bool shared,
                   int& serial) {
    const Model& m = ms.k();
    const Shape& s = m.shape();
    const size_t n = m.recs.size();
    auto pick = [&](int want_deleted) -> int32_t {  // -1 any, 0 not deleted, 1 deleted
      std::vector<int32_t> c;
      for (size_t k = 0; k < n; ++k)
        if (want_deleted < 0 || m.recs[k].deleted == (want_deleted == 1))
          c.push_back(static_cast<int32_t>(k + 1));
      return c.empty() ? 0 : c[rng() % c.size()];
    };
    int op = static_cast<int>(rng() % 105);
    if (op >= 60 && op < 70 && !shared) op = 0;
    int32_t rec = 0;
    if (op >= 20 && op < 60) {
      rec = pick(op < 42 ? -1 : op < 52 ? 0 : 1);
      if (rec == 0) op = 0;
    }
    if (op >= 100) {
      reopen(t, ms, shared);
      return "the files closed and opened again";
    }
    // A write made with another tag or no tag active; K is active again after it.
    std::string active;
    if (op < 60 && rng() % 4 == 0) {
      const size_t other = 1 + rng() % ms.tags.size();
      if (other < ms.tags.size()) {
        t->ZKSETTAGTO(tag_name(other), false);
        active = " with tag " + tag_name(other) + " active";
      } else {
        t->ZKSETTAGTO("", false);
        active = " in natural order";
      }
    }
    // A write under a filter, which the write keeps current; the check after the step
    // reads through it.
    if (op < 60 && rng() % 8 == 0) {
      kept_filter_ = static_cast<int>(rng() % 8);
      t->ZKSETFILTEREXPR("FL > " + std::to_string(kept_filter_), false, false, false);
      t->ZKSETFILTERACTIVE(true);
      active += " under SET FILTER TO FL > " + std::to_string(kept_filter_);
    }
    const auto back_to_k = [&] {
      if (!active.empty()) t->ZKSETTAGTO("K", false);
    };
    if (op < 15) {  // one append
      Rec r = random_rec(rng, s, ++serial, static_cast<int>(n));
      r.deleted = false;
      t->ZKBLANK();
      put_fields(*t, r, s.decimals);
      const int32_t got = t->ZKAPPEND();
      ms.append(r);
      if (got != static_cast<int32_t>(m.recs.size()))
        step_error_ = "APPEND gave record " + std::to_string(got);
      back_to_k();
      return "APPEND of record " + std::to_string(got) + " key " + m.key_of(got) + active;
    }
    if (op < 20) {  // many appends, across page boundaries
      const int many = 10 + static_cast<int>(rng() % 150);
      for (int k = 0; k < many; ++k) {
        Rec r = random_rec(rng, s, ++serial, static_cast<int>(n));
        r.deleted = false;
        t->ZKBLANK();
        put_fields(*t, r, s.decimals);
        t->ZKAPPEND();
        ms.append(r);
      }
      back_to_k();
      return std::to_string(many) + " APPENDs" + active;
    }
    if (op < 42) {  // a rewrite: every field new, or only the key, or only FL
      Rec r = random_rec(rng, s, ++serial, static_cast<int>(n));
      Rec old = m.rec(rec);
      r.deleted = old.deleted;
      const int part = static_cast<int>(rng() % 3);
      if (part == 1) r.fl = old.fl;
      if (part == 2) {
        const int fl = r.fl;
        r = old;
        r.fl = fl;
      }
      const std::string before = m.key_of(rec);
      t->ZKGETREC(rec);
      put_fields(*t, r, s.decimals);
      t->ZKPUTREC(rec);
      ms.rewrite(rec, r);
      std::string what = "REPLACE of record " + std::to_string(rec) + " key " + before + " by " +
                         m.key_of(rec) + " FL " + std::to_string(r.fl) + active;
      // SKIP from the record just rewritten, while K is active and holds it.
      if (active.empty() && m.in_tag[static_cast<size_t>(rec - 1)] && rng() % 2 == 0) {
        const std::vector<int32_t> v = m.entries();
        const int64_t pos = std::find(v.begin(), v.end(), rec) - v.begin();
        const int32_t by = rng() % 2 ? 1 : -1;
        t->USEDELETEDREC = true;
        t->ZKSKIP(by);
        const Where w = where(*t), e = expected_at(v, pos + by);
        what += ", SKIP " + std::to_string(by);
        if (!same(w, e))
          step_error_ =
              "SKIP " + std::to_string(by) + " from it: " + show(w) + ", model " + show(e);
      }
      back_to_k();
      return what;
    }
    if (op < 60) {
      const bool del = op < 52;
      Rec r = m.rec(rec);
      r.deleted = del;
      t->ZKGETREC(rec);
      if (del)
        t->ZKDELETEREC();
      else
        t->ZKUNDELETE();
      t->ZKPUTREC(rec);
      ms.rewrite(rec, r);
      back_to_k();
      return std::string(del ? "DELETE" : "RECALL") + " of record " + std::to_string(rec) + active;
    }
    if (op < 70) {
      // A write of the shared table that fails at the disk on every try: of the table
      // (the record then stays as it was and every index file stays usable), or of the
      // index file of K (the record is taken back and the file is refused until
      // REINDEX).
      const bool on_index = op >= 67 && m_kind != Kind::Memory;
      const bool append = op < 64 || (on_index && op == 67) || n == 0;
      Rec r = random_rec(rng, s, ++serial, static_cast<int>(n));
      if (!append) {
        rec = pick(-1);
        r.deleted = m.rec(rec).deleted;
      } else {
        r.deleted = false;
      }
      auto& calls = Morvane6System::sys_calls();
      const auto original = calls.pwrite;
      const int fd = on_index ? t->index_slot(1)->DISKFILE->FILEHANDLE() : t->FILEHANDLE();
      calls.pwrite = [fd, original](int d, const void* buf, size_t len, off_t off) -> ssize_t {
        if (d == fd) {
          errno = EIO;
          return -1;
        }
        return original(d, buf, len, off);
      };
      std::string raised = "(no error)";
      try {
        if (append) {
          t->ZKBLANK();
          put_fields(*t, r, s.decimals);
          t->ZKAPPEND();
        } else {
          t->ZKGETREC(rec);
          put_fields(*t, r, s.decimals);
          t->ZKPUTREC(rec);
        }
      } catch (const std::exception& e) {
        raised = e.what();
      }
      calls.pwrite = original;
      std::string what =
          std::string(append ? "APPEND" : "REPLACE of record " + std::to_string(rec)) +
          " with every write of the " + (on_index ? "index file" : "table") + " failing with EIO";
      if (raised == "(no error)") {
        step_error_ = "raised nothing";
        return what;
      }
      what += " (raised \"" + raised + "\")";
      try {
        step_error_ = check_records(*t, ms);
      } catch (const std::exception& e) {
        step_error_ = std::string("reading the records back raised \"") + e.what() + "\"";
      }
      if (on_index && step_error_.empty()) {
        const bool had_reader = reader_ != nullptr;
        reader_.reset();
        t->ZKREINDEX();
        ms.build_all();
        if (t->INDEXMASTER == nullptr) t->ZKSETTAGTO("K", false);
        if (had_reader) open_reader(ms);
        what += ", then REINDEX";
      }
      return what;
    }
    if (op < 80) {
      const bool had_reader = reader_ != nullptr;
      reader_.reset();
      t->ZKREINDEX();
      ms.build_all();
      if (m_kind == Kind::Memory || t->INDEXMASTER == nullptr) t->ZKSETTAGTO("K", false);
      if (had_reader) open_reader(ms);
      return "REINDEX";
    }
    if (op < 90) {
      const bool had_reader = reader_ != nullptr;
      reader_.reset();
      index_on_tag(*t, ms, 0);
      open_indexes(*t, ms);
      ms.k().build();
      if (had_reader) open_reader(ms);
      return "INDEX ON of tag K again";
    }
    const bool zap = op >= 97;
    const bool had_reader = reader_ != nullptr;
    reader_.reset();
    if (shared) reopen(t, ms, false);
    if (zap)
      t->ZKZAP();
    else
      t->ZKPACK();
    if (zap)
      ms.zap();
    else
      ms.pack();
    if (shared)
      reopen(t, ms, true);
    else
      t->ZKSETTAGTO("K", false);
    if (had_reader) open_reader(ms);
    return zap ? "ZAP" : "PACK";
  }

  // The records of the table as the model has them: the count, each key field and
  // deletion mark; the first difference, empty when none.
  std::string check_records(ZKO_dBHandler& t, const Models& ms) {
    const Model& m = ms.k();
    if (t.NUMRECS != static_cast<int32_t>(m.recs.size()))
      return "the table counts " + std::to_string(t.NUMRECS) + " records, the model " +
             std::to_string(m.recs.size());
    const double scale = std::pow(10.0, m.shape().decimals);
    for (size_t k = 0; k < m.recs.size(); ++k) {
      const int32_t rec = static_cast<int32_t>(k + 1);
      t.ZKGETREC(rec);
      const Rec& r = m.recs[k];
      if (t.ZKFIELDGETN(1) != r.name || t.ZKDELFLAG() != r.deleted ||
          std::fabs(std::strtod(t.ZKFIELDGETN(2).c_str(), nullptr) - r.qty / scale) > 0.5 / scale)
        return "record " + std::to_string(rec) + " holds " + printable(t.ZKFIELDGETN(1)) +
               (t.ZKDELFLAG() ? " (deleted)" : "") + ", the model " + m.key_of(rec);
    }
    return "";
  }

  // The tags of a table drawn for kind M_KIND: K, and in one table of two also tags A
  // and B of the same file or files.
  Models random_models(std::mt19937_64& rng, bool others) {
    Models ms;
    const Shape table = random_table(rng, m_kind);
    const size_t count = others ? 3 : 1;
    for (size_t n = 0; n < count; ++n) {
      ms.tags.emplace_back(random_tag(rng, table, m_kind), m_kind);
    }
    return ms;
  }

  // One seeded sequence: a table and its tags, then steps; false after a difference.
  bool run_sequence(uint64_t seed) {
    std::mt19937_64 rng(seed);
    kept_filter_ = -1;
    m_kind = kKinds[rng() % 5];
    Models ms = random_models(rng, rng() % 2 == 0);
    const int pick = static_cast<int>(rng() % 100);
    const size_t size = pick < 50   ? rng() % 200
                        : pick < 85 ? 200 + rng() % 1800
                                    : 2000 + rng() % 3000;
    const bool shared = rng() % 4 != 0;
    const bool with_reader = shared && m_kind != Kind::Memory && rng() % 3 == 0;
    const int steps = size > 2000 ? 8 : size > 500 ? 14 : 30;
    int serial = 0;
    for (size_t k = 0; k < size; ++k) {
      const Rec r = random_rec(rng, ms.k().shape(), ++serial, static_cast<int>(size));
      for (Model& m : ms.tags) m.recs.push_back(r);
    }
    ms.build_all();
    forget_files();
    tabletest::write_all(dir_.file("t.dbf"), image_of(ms));
    auto t = open(shared);
    index_on_all(*t, ms);
    if (HasFatalFailure()) return false;
    if (with_reader) open_reader(ms);
    const std::string where = "sequence " + where_text(seed, m_kind, ms, size) +
                              (shared ? " in shared use" : " in exclusive use") +
                              (with_reader ? ", read by a second handle" : "");
    last_where_ = where;
    if (std::string d = check(*t, ms, rng, false); !d.empty()) {
      ADD_FAILURE() << where << ", as built: " << d;
      return false;
    }
    std::string what_before = "the build";
    for (int k = 1; k <= steps; ++k) {
      const std::string before = what_before;
      std::string what;
      step_error_.clear();
      try {
        what = step(t, ms, rng, shared, serial);
      } catch (const std::exception& e) {
        ADD_FAILURE() << where << ", step " << k << " (after " << before << ") raised \""
                      << e.what() << "\"";
        return false;
      }
      if (HasFatalFailure()) return false;
      if (!step_error_.empty()) {
        ADD_FAILURE() << where << ", step " << k << " (" << what << "): " << step_error_;
        return false;
      }
      if (std::string d = check(*t, ms, rng, false); !d.empty()) {
        ADD_FAILURE() << where << ", step " << k << " (" << what << ", now " << ms.recs().size()
                      << " records): " << d;
        return false;
      }
      what_before = "step " + std::to_string(k) + ", " + what;
    }
    if (std::string d = check_by_perl(*t, ms); !d.empty()) {
      ADD_FAILURE() << where << ", after step " << steps << ": " << d;
      return false;
    }
    return true;
  }

  Kind m_kind = Kind::Ndx;
  std::string step_error_;                 // what a step itself answered wrongly
  std::string last_where_;                 // the shape of the last sequence
  int kept_filter_ = -1;                   // the filter FL > n a write was made under, -1 without
  int filter_fl_ = -1;                     // the filter FL > n of a check, -1 without
  std::unique_ptr<ZKO_dBHandler> reader_;  // the second handle
  bool perl_ = false;
  int perl_files_ = 0;
};

// The sizes the sweep builds: every size to 48, then every size around each multiple of
// 250 and a spread between, to 3,000 (QM_MODEL_SIZES: every size, or those listed).
std::vector<size_t> sweep_sizes() {
  const std::string v = env_text("QM_MODEL_SIZES");
  std::vector<size_t> out;
  if (v == "all") {
    const int64_t most = env_number("QM_MODEL_MAX_SIZE", 3000);
    for (int64_t n = 0; n <= most; ++n) out.push_back(static_cast<size_t>(n));
    return out;
  }
  if (!v.empty()) {
    std::stringstream in(v);
    std::string item;
    while (std::getline(in, item, ',')) {
      const size_t dash = item.find('-');
      const size_t a = std::strtoull(item.c_str(), nullptr, 10);
      const size_t b =
          dash == std::string::npos ? a : std::strtoull(item.c_str() + dash + 1, nullptr, 10);
      for (size_t n = a; n <= b; ++n) out.push_back(n);
    }
    return out;
  }
  for (size_t n = 0; n <= 48; ++n) out.push_back(n);
  for (size_t n = 97; n <= 3000; n += 173) out.push_back(n);
  for (size_t m = 250; m <= 3000; m += 250)
    for (size_t n = m - 1; n <= m + 1; ++n) out.push_back(n);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Every kind over every size of the sweep, built once: as plain tags on counted keys in
// record order and as three tags drawn for the size; every answer checked, and the NDX
// and NTX files of the drawn tags read by Perl at every seventh size.
TEST_F(ModelTest, EveryKindBuiltOverTableSizesAcrossPageBoundaries) {
  const uint64_t seed = first_seed();
  std::printf("model sweep seed %llu (QM_MODEL_SEED)\n", static_cast<unsigned long long>(seed));
  int failures = 0;
  size_t sizes = 0;
  for (size_t size : sweep_sizes()) {
    ++sizes;
    for (Kind kind : kKinds) {
      // Past the small sizes, one kind a size takes the drawn shape.
      const int variants = size <= 48 || static_cast<size_t>(kind) == size % 5 ? 2 : 1;
      for (int variant = 0; variant < variants && failures < 10; ++variant) {
        std::mt19937_64 rng(seed * 1000003u + size * 7u + static_cast<uint64_t>(kind) * 2 +
                            variant);
        m_kind = kind;
        Models ms;
        if (variant == 1) {
          ms = random_models(rng, true);
        } else {
          ms.tags.emplace_back(Shape{}, kind);
        }
        for (size_t k = 0; k < size; ++k) {
          Rec r = random_rec(rng, ms.k().shape(), static_cast<int>(k + 1), static_cast<int>(size));
          if (variant == 0) r.deleted = false;
          for (Model& m : ms.tags) m.recs.push_back(r);
        }
        ms.build_all();
        forget_files();
        tabletest::write_all(dir_.file("t.dbf"), image_of(ms));
        auto t = open(true);
        index_on_all(*t, ms);
        if (HasFatalFailure()) return;
        std::string d = check(*t, ms, rng, true);
        if (d.empty() && variant == 1 && sizes % 7 == 0) d = check_by_perl(*t, ms);
        if (!d.empty()) {
          ++failures;
          ADD_FAILURE() << where_text(seed, kind, ms, size) << ", as built: " << d;
        }
      }
    }
  }
}

}  // namespace

namespace {

// Seeded sequences of random steps over tables of random sizes, each checked after
// every step; QM_MODEL_SEQUENCES or QM_MODEL_SECONDS run more of them.
TEST_F(ModelTest, RandomStepsKeepEveryAnswerOfEveryKind) {
  const uint64_t seed = first_seed();
  std::printf("model sequences from seed %llu (QM_MODEL_SEED)\n",
              static_cast<unsigned long long>(seed));
  const int64_t sequences = env_number("QM_MODEL_SEQUENCES", 28);
  const int64_t seconds = env_number("QM_MODEL_SECONDS", 0);
  const bool times = env_number("QM_MODEL_TIMES", 0) != 0;
  const auto start = std::chrono::steady_clock::now();
  int failures = 0;
  int64_t run = 0;
  for (;; ++run) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds > 0 ? elapsed >= static_cast<double>(seconds) : run >= sequences) break;
    const auto began = std::chrono::steady_clock::now();
    if (!run_sequence(seed + static_cast<uint64_t>(run)) && ++failures >= 5) break;
    if (times)
      std::printf("model sequence %.2f s: %s\n",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
                  last_where_.c_str());
  }
  std::printf("model sequences run: %lld\n", static_cast<long long>(run));
}

}  // namespace

namespace {

// Equal keys in the order each kind keeps them, on one small table: a build, an append
// of an equal key, and a rewrite that gives a record the equal key. NDX, NTX and MDX
// tags keep equal keys in the order they came (the build's in record order, highest
// record first in a descending NTX or MDX tag), CDX tags and memory indexes by record,
// read backwards when descending.
TEST_F(ModelTest, EqualKeysKeepTheOrderEachKindDocuments) {
  struct Case {
    const char* file;  // empty: a memory index
    ZKsetSortStatus order;
    std::vector<int32_t> built, appended, rewritten;
  };
  const auto asc = ZKsetSortStatus::Ascending, desc = ZKsetSortStatus::Descending;
  // Records 1 to 4 hold A, A, B, A; record 5 appended holds A; record 3 is rewritten to A.
  const Case cases[] = {
      {"k.ndx", asc, {1, 2, 4, 3}, {1, 2, 4, 5, 3}, {1, 2, 4, 5, 3}},
      {"k.ntx", asc, {1, 2, 4, 3}, {1, 2, 4, 5, 3}, {1, 2, 4, 5, 3}},
      {"k.ntx", desc, {3, 4, 2, 1}, {3, 4, 2, 1, 5}, {4, 2, 1, 5, 3}},
      {"x.mdx", asc, {1, 2, 4, 3}, {1, 2, 4, 5, 3}, {1, 2, 4, 5, 3}},
      {"x.mdx", desc, {3, 4, 2, 1}, {3, 4, 2, 1, 5}, {4, 2, 1, 5, 3}},
      {"x.cdx", asc, {1, 2, 4, 3}, {1, 2, 4, 5, 3}, {1, 2, 3, 4, 5}},
      {"x.cdx", desc, {3, 4, 2, 1}, {3, 5, 4, 2, 1}, {5, 4, 3, 2, 1}},
      {"", asc, {1, 2, 4, 3}, {1, 2, 4, 5, 3}, {1, 2, 3, 4, 5}},
      {"", desc, {3, 4, 2, 1}, {3, 5, 4, 2, 1}, {5, 4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(*c.file ? c.file : "memory index") +
                             (c.order == desc ? " descending" : " ascending");
    auto t = open_table({{"A", 1, false}, {"A", 2, false}, {"B", 3, false}, {"A", 4, false}});
    if (*c.file) {
      ASSERT_EQ(
          t->ZKINDEXTO(dir_.file(c.file), "K", "NAME", "", ZKsetIndexUnique::Duplicates, c.order),
          0);
      ASSERT_EQ(t->ZKINDEX(dir_.file(c.file), "K"), 0);
      ASSERT_GT(t->ZKSETTAGTO("K", false), 0);
    } else {
      ASSERT_TRUE(t->ZKMEMORYINDEXADD("K", "NAME", "", ZKsetIndexUnique::Duplicates, c.order));
    }
    EXPECT_EQ(handlertest::walk_forward(*t), c.built) << what;
    t->ZKBLANK();
    t->ZKFIELDPUTN(1, "A");
    t->ZKFIELDPUTN(2, "5");
    EXPECT_EQ(t->ZKAPPEND(), 5) << what;
    EXPECT_EQ(handlertest::walk_forward(*t), c.appended) << what << ", after the append";
    t->ZKGETREC(3);
    t->ZKFIELDPUTN(1, "A");
    t->ZKPUTREC(3);
    EXPECT_EQ(handlertest::walk_forward(*t), c.rewritten) << what << ", after the rewrite";
    t.reset();
    for (const char* f : {"k.ndx", "k.ntx", "x.mdx", "x.cdx"}) std::remove(dir_.file(f).c_str());
  }
}

}  // namespace
