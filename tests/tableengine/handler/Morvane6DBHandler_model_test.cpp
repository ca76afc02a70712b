// A model test of navigation through every kind of tag. Tags of every index kind (NDX,
// NTX, MDX and CDX files, the memory index) and of many shapes (ascending and
// descending, unique, with a FOR condition, text keys with trailing blanks, blank keys
// and bytes below the blank, number and date keys) are built over tables of many sizes
// and then changed by seeded random steps: appends, rewrites, deletes and recalls,
// PACK, ZAP, REINDEX, INDEX ON of a tag the file already holds, and writes of a table
// in shared use that fail at the system-call seam. After each step every answer of the
// active tag is checked against a plain model the test keeps (the records in key
// order under the tag's comparison): GO TOP, GO BOTTOM, SKIP of one and of n both ways
// to the ends, whole walks both ways, SEEK exact and partial with SOFTSEEK and EXACT on
// and off and with deleted records shown and hidden, ranges and counts.
//
// The run prints its seed. Environment:
//   QM_MODEL_SEED=n        the first seed (each sequence of steps prints its own seed;
//                          that seed given here runs that sequence first)
//   QM_MODEL_SEQUENCES=n   random sequences to run (default 40)
//   QM_MODEL_SECONDS=n     keep running random sequences for n seconds
//   QM_MODEL_SIZES=...     the table sizes of the size sweep: "all" (every size up to
//                          QM_MODEL_MAX_SIZE, default 3000) or a list like "1250,1400-1410"
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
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

enum class KeyType { Text, Number, Date };
// The text keys: "N00001" counting up; short keys of few bytes (blanks, bytes below the
// blank, many equal keys and prefixes); or words of letters and digits.
enum class Texts { Counted, Crowded, Words };

struct Shape {
  KeyType type = KeyType::Text;
  Texts texts = Texts::Counted;
  int width = 10;  // of NAME
  bool descending = false;
  bool unique = false;
  bool with_for = false;  // FOR FL > 3

  std::string describe() const {
    std::string s = type == KeyType::Number ? "number key"
                    : type == KeyType::Date ? "date key"
                    : texts == Texts::Counted
                        ? "counted text key"
                        : (texts == Texts::Crowded ? "crowded text key" : "word text key");
    if (type == KeyType::Text) s += " C(" + std::to_string(width) + ")";
    s += descending ? ", descending" : ", ascending";
    if (unique) s += ", unique";
    if (with_for) s += ", FOR FL > 3";
    return s;
  }
  const char* key_expr() const {
    return type == KeyType::Text ? "NAME" : type == KeyType::Number ? "QTY" : "DAY";
  }
};

// The shape a kind can hold: an NDX file has neither descending order nor a condition.
Shape fitted(Shape s, Kind k) {
  if (k == Kind::Ndx) s.descending = s.with_for = false;
  return s;
}

Shape random_shape(std::mt19937_64& rng) {
  Shape s;
  const int t = static_cast<int>(rng() % 10);
  s.type = t < 6 ? KeyType::Text : t < 8 ? KeyType::Number : KeyType::Date;
  s.texts = static_cast<Texts>(rng() % 3);
  static constexpr int kWidths[] = {1, 3, 6, 10, 24};
  s.width = kWidths[rng() % 5];
  if (s.texts == Texts::Counted && s.width < 6) s.width = 6;
  s.descending = rng() % 2 == 0;
  s.unique = rng() % 4 == 0;
  s.with_for = rng() % 4 == 0;
  return s;
}

// ------------------------------------------------------------------ records and keys

struct Rec {
  std::string name;  // as stored: padded with blanks to the width
  int qty = 0;       // tenths
  int day = 0;       // days from 2000-01-01
  int fl = 0;
  bool deleted = false;
};

std::string qty_text(int tenths) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", tenths / 10.0);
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

// The date DAYS after 2000-01-01 as YYYYMMDD.
std::string day_text(int days) {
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

// A search of the active tag: the text given to SEEK and what the model compares.
struct Probe {
  std::string text;
  // number and date keys: the value sought; text keys use TEXT.
  int value = 0;
  // The beginning of a date's text (yyyy or yyyymm): VALUE is the first date it begins.
  bool date_beginning = false;
};

// The model of one table and its one tag under test.
class Model {
 public:
  // A descending NTX or MDX tag is built from keys sorted descending, equal keys by
  // record number descending too, and a unique build keeps the first key of each run:
  // the last record of the key. CDX tags and memory indexes keep their keys ascending
  // and are read backwards, so they keep the first record, as an append does in every
  // kind.
  Model(Shape shape, Kind kind)
      : shape_(fitted(shape, kind)),
        build_keeps_last_(shape_.unique && shape_.descending &&
                          (kind == Kind::Ntx || kind == Kind::Mdx)) {}

  const Shape& shape() const { return shape_; }
  std::vector<Rec> recs;     // record n at n - 1
  std::vector<char> in_tag;  // whether record n has an entry in the tag

  std::string pad(std::string s) const {
    s.resize(static_cast<size_t>(shape_.width), ' ');
    return s;
  }
  bool for_ok(const Rec& r) const { return !shape_.with_for || r.fl > 3; }

  // Value order of two records' keys (-1, 0, 1), before the tag's direction.
  int key_compare(const Rec& a, const Rec& b) const {
    switch (shape_.type) {
      case KeyType::Text:
        return byte_compare(a.name, b.name);
      case KeyType::Number:
        return a.qty < b.qty ? -1 : a.qty > b.qty;
      case KeyType::Date:
        return a.day < b.day ? -1 : a.day > b.day;
    }
    return 0;
  }
  bool equal_key(const Rec& a, const Rec& b) const { return key_compare(a, b) == 0; }
  int tag_compare(const Rec& a, const Rec& b) const {
    const int c = key_compare(a, b);
    return shape_.descending ? -c : c;
  }

  std::string key_of(int32_t rec) const {
    const Rec& r = recs[static_cast<size_t>(rec - 1)];
    switch (shape_.type) {
      case KeyType::Text:
        return printable(r.name);
      case KeyType::Number:
        return qty_text(r.qty);
      case KeyType::Date:
        return day_text(r.day);
    }
    return "";
  }

  // A build (INDEX ON, REINDEX, a rebuild by PACK): every record whose condition holds,
  // in a unique tag only the first record of each key.
  void build() {
    in_tag.assign(recs.size(), 0);
    for (size_t j = 0; j < recs.size(); ++j) {
      const size_t k = build_keeps_last_ ? recs.size() - 1 - j : j;
      if (!for_ok(recs[k])) continue;
      if (shape_.unique && holder_of(recs[k], 0) != 0) continue;
      in_tag[k] = 1;
    }
  }

  void append(const Rec& r) {
    recs.push_back(r);
    in_tag.push_back(0);
    if (for_ok(r) && !(shape_.unique && holder_of(r, 0) != 0)) in_tag.back() = 1;
  }

  // A rewrite of record REC to R: the old entry goes when the key changed or the
  // condition no longer holds; the new key comes when its condition holds and (unique)
  // no other entry holds it. A rewrite that changes nothing of an unconditional tag's
  // record changes nothing.
  void rewrite(int32_t rec, const Rec& r) {
    Rec& old = recs[static_cast<size_t>(rec - 1)];
    char& member = in_tag[static_cast<size_t>(rec - 1)];
    const bool unchanged = old.name == r.name && old.qty == r.qty && old.day == r.day &&
                           old.fl == r.fl && old.deleted == r.deleted;
    if (unchanged && !shape_.with_for) return;
    bool add;
    if (!equal_key(old, r) || !for_ok(r)) {
      member = 0;
      add = for_ok(r);
    } else {
      add = !member;
    }
    old = r;
    if (add && !(shape_.unique && holder_of(r, rec) != 0)) member = 1;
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
  }

  // The tag's entries in its order; equal keys in record order (the engine's order of
  // equal keys is taken from its walk).
  std::vector<int32_t> entries() const {
    std::vector<int32_t> out;
    for (size_t k = 0; k < recs.size(); ++k)
      if (in_tag[k]) out.push_back(static_cast<int32_t>(k + 1));
    std::stable_sort(out.begin(), out.end(), [&](int32_t a, int32_t b) {
      return tag_compare(recs[static_cast<size_t>(a - 1)], recs[static_cast<size_t>(b - 1)]) < 0;
    });
    return out;
  }

  bool visible(int32_t rec, bool show_deleted) const {
    return show_deleted || !recs[static_cast<size_t>(rec - 1)].deleted;
  }

  // How the probe compares with record REC's key in value order (-1, 0, 1), and
  // whether the record's key matches it, under EXACT on or off. A text probe compares
  // with the key padded to the width: exactly, the probe padded as well; otherwise
  // with the key's beginning of the probe's length. The empty probe stands for the
  // blank key.
  int probe_compare(const Probe& p, int32_t rec, bool exact) const {
    const Rec& r = recs[static_cast<size_t>(rec - 1)];
    switch (shape_.type) {
      case KeyType::Text: {
        if (p.text.empty() || exact) return byte_compare(pad(p.text), r.name);
        return byte_compare(p.text, r.name.substr(0, p.text.size()));
      }
      case KeyType::Number:
        return p.value < r.qty ? -1 : p.value > r.qty;
      case KeyType::Date:
        return p.value < r.day ? -1 : p.value > r.day;
    }
    return 0;
  }
  // Whether record REC's key is what the probe seeks: an equal key, or a date whose
  // text begins with the probe's when EXACT is off.
  bool probe_matches(const Probe& p, int32_t rec, bool exact) const {
    if (!p.date_beginning) return probe_compare(p, rec, exact) == 0;
    return !exact && day_text(recs[static_cast<size_t>(rec - 1)].day).rfind(p.text, 0) == 0;
  }
  int probe_tag_compare(const Probe& p, int32_t rec, bool exact) const {
    const int c = probe_compare(p, rec, exact);
    return shape_.descending ? -c : c;
  }

  // Whether record REC's key lies in the range LO to HI (ascending tags; an empty bound
  // is open; a text bound compares with the beginning of the key of its length).
  bool in_range(const Probe& lo, const Probe& hi, int32_t rec) const {
    const bool lo_ok = lo.text.empty() || probe_compare(lo, rec, false) <= 0;
    const bool hi_ok = hi.text.empty() || probe_compare(hi, rec, false) >= 0;
    return lo_ok && hi_ok;
  }

 private:
  // A record other than EXCEPT holding an entry with R's key; 0 when none.
  int32_t holder_of(const Rec& r, int32_t except) const {
    for (size_t k = 0; k < recs.size(); ++k)
      if (in_tag[k] && static_cast<int32_t>(k + 1) != except && equal_key(recs[k], r))
        return static_cast<int32_t>(k + 1);
    return 0;
  }

  Shape shape_;
  bool build_keeps_last_;
};

// ------------------------------------------------------------------ the test

struct Mismatch {
  std::string what;
};

class ModelTest : public handlertest::HandlerTest {
 protected:
  void SetUp() override {
    Morvane6System::sys_calls().sleep = [](uint32_t) {};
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
        static const char kBytes[] = {'\0', '\x05', '\t', ' ', 'A', 'B', 'C', 'A', 'B'};
        const size_t len = rng() % static_cast<size_t>(std::min(s.width, 4) + 1);
        for (size_t k = 0; k < len; ++k) name += kBytes[rng() % sizeof kBytes];
        break;
      }
      case Texts::Words: {
        static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \x01";
        const size_t len = 1 + rng() % static_cast<size_t>(s.width);
        for (size_t k = 0; k < len; ++k) name += kChars[rng() % (sizeof kChars - 1)];
        break;
      }
    }
    name.resize(static_cast<size_t>(s.width), ' ');
    r.name = name;
    // Number and date keys repeat about one time in three.
    const int spread = std::max(4, size * 2 / 3);
    r.qty = static_cast<int>(rng() % static_cast<uint64_t>(spread)) * 5 - spread;
    r.day = static_cast<int>(rng() % static_cast<uint64_t>(spread)) * 3 + 30;
    r.fl = static_cast<int>(rng() % 10);
    r.deleted = rng() % 10 == 0;
    return r;
  }

  // ---- the engine side

  static std::vector<uint8_t> image_of(const Model& m) {
    std::vector<std::string> records;
    for (const Rec& r : m.recs) {
      char tail[32];
      std::snprintf(tail, sizeof tail, "%7.1f%s%1d", r.qty / 10.0, day_text(r.day).c_str(), r.fl);
      records.push_back(r.name + tail);
    }
    std::vector<uint8_t> image =
        tabletest::table_image(0x03,
                               {{"NAME", 'C', static_cast<uint8_t>(m.shape().width), 0},
                                {"QTY", 'N', 7, 1},
                                {"DAY", 'D', 8, 0},
                                {"FL", 'N', 1, 0}},
                               records);
    const size_t headlen = image[8] | (image[9] << 8);
    const size_t reclen = image[10] | (image[11] << 8);
    for (size_t k = 0; k < m.recs.size(); ++k)
      if (m.recs[k].deleted) image[headlen + k * reclen] = '*';
    return image;
  }

  std::string file_of(Kind k) const {
    switch (k) {
      case Kind::Ndx:
        return dir_.file("k.ndx");
      case Kind::Ntx:
        return dir_.file("k.ntx");
      case Kind::Mdx:
        return dir_.file("x.mdx");
      case Kind::Cdx:
        return dir_.file("x.cdx");
      case Kind::Memory:
        break;
    }
    return "";
  }

  // INDEX ON of the tag K (and, in a file of several tags, first of a tag on another
  // field), then the file opened with K active.
  void index_on(ZKO_dBHandler& t, Kind k, const Shape& s, bool with_other) {
    const ZKsetIndexUnique uniq =
        s.unique ? ZKsetIndexUnique::Unique : ZKsetIndexUnique::Duplicates;
    const ZKsetSortStatus order =
        s.descending ? ZKsetSortStatus::Descending : ZKsetSortStatus::Ascending;
    const std::string cond = s.with_for ? "FL > 3" : "";
    if (k == Kind::Memory) {
      ASSERT_TRUE(t.ZKMEMORYINDEXADD("K", s.key_expr(), cond, uniq, order));
      return;
    }
    const std::string file = file_of(k);
    if (with_other && (k == Kind::Mdx || k == Kind::Cdx)) {
      has_other_ = true;
      ASSERT_EQ(t.ZKINDEXTO(file, "OTHER", s.type == KeyType::Text ? "QTY" : "NAME", "",
                            ZKsetIndexUnique::Duplicates, ZKsetSortStatus::Ascending),
                0);
    }
    ASSERT_EQ(t.ZKINDEXTO(file, "K", s.key_expr(), cond, uniq, order), 0);
    open_indexes(t, k);
  }
  void open_indexes(ZKO_dBHandler& t, Kind k) {
    ASSERT_EQ(t.ZKINDEX(file_of(k), "K"), 0);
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
    for (size_t k = from; k < v.size() && k < from + n; ++k)
      out += std::to_string(v[k]) + ":" + m.key_of(v[k]) + " ";
    return out;
  }

  // The walk compared with the model's order: keys in the same order, equal keys in any
  // order of their records; the description of the first difference.
  std::string compare_walk(const Model& m, const std::vector<int32_t>& got,
                           const std::vector<int32_t>& want) {
    size_t k = 0;
    for (; k < got.size() && k < want.size(); ++k) {
      const int32_t g = got[k];
      if (g < 1 || g > static_cast<int32_t>(m.recs.size()) ||
          !m.equal_key(m.recs[static_cast<size_t>(g - 1)],
                       m.recs[static_cast<size_t>(want[k] - 1)]))
        break;
    }
    if (k == got.size() && k == want.size()) {
      // The keys agree: the records of each run of equal keys must too.
      for (size_t a = 0; a < got.size();) {
        size_t b = a + 1;
        while (b < got.size() && m.equal_key(m.recs[static_cast<size_t>(got[a] - 1)],
                                             m.recs[static_cast<size_t>(got[b] - 1)]))
          ++b;
        std::vector<int32_t> g(got.begin() + static_cast<std::ptrdiff_t>(a),
                               got.begin() + static_cast<std::ptrdiff_t>(b));
        std::vector<int32_t> w(want.begin() + static_cast<std::ptrdiff_t>(a),
                               want.begin() + static_cast<std::ptrdiff_t>(b));
        std::sort(g.begin(), g.end());
        std::sort(w.begin(), w.end());
        if (g != w)
          return "key " + m.key_of(got[a]) + " at position " + std::to_string(a + 1) +
                 ": the walk shows records " + list_of(m, g, 0, 5) + "where the model has " +
                 list_of(m, w, 0, 5);
        a = b;
      }
      return "";
    }
    const size_t from = k >= 2 ? k - 2 : 0;
    return std::to_string(got.size()) + " records where the model has " +
           std::to_string(want.size()) + "; from position " + std::to_string(from + 1) +
           " the walk shows " + list_of(m, got, from, 5) + "and the model " +
           list_of(m, want, from, 5);
  }

  // Every answer of the active tag against the model; SWEEP asks fewer seeks. Raises
  // nothing: a difference comes back as its description, empty when there is none.
  std::string check(ZKO_dBHandler& t, const Model& m, std::mt19937_64& rng, bool sweep) {
    try {
      if (std::string d = check_answers(t, m, rng, sweep); !d.empty()) return d;
      return has_other_ ? check_other(t, m) : "";
    } catch (const std::exception& e) {
      return std::string("raised \"") + e.what() + "\"";
    }
  }

  // The other tag of the file, on QTY (or on NAME for a tag of numbers or dates), kept
  // by every write and rebuilt with the file, but not by INDEX ON of tag K: its walk.
  std::string check_other(ZKO_dBHandler& t, const Model& m) {
    Shape shape;
    shape.type = m.shape().type == KeyType::Text ? KeyType::Number : KeyType::Text;
    shape.width = m.shape().width;
    Model other(shape, m_kind);
    other.recs = m.recs;
    other.build();
    t.USEDELETEDREC = true;
    if (t.ZKSETTAGTO("OTHER", false) <= 0) return "no tag OTHER";
    const std::vector<int32_t> got = handlertest::walk_forward(t);
    t.ZKSETTAGTO("K", false);
    const std::string d = compare_walk(other, got, other.entries());
    return d.empty() ? "" : "walk of tag OTHER: " + d;
  }

  // A new table: no index file of an earlier one is left.
  void forget_files() {
    for (Kind k : kKinds)
      if (k != Kind::Memory) std::remove(file_of(k).c_str());
    has_other_ = false;
  }

  std::string check_answers(ZKO_dBHandler& t, const Model& m, std::mt19937_64& rng, bool sweep) {
    // The whole order with deleted records shown: the model's, with the engine's order
    // of equal keys, which every other answer then follows.
    t.USEDELETEDREC = true;
    t.ZKVEXACTMATCH = false;
    t.ZKVFINDNEAR = false;
    const std::vector<int32_t> order = handlertest::walk_forward(t);
    if (std::string d = compare_walk(m, order, m.entries()); !d.empty())
      return "walk from GO TOP with deleted records shown: " + d;

    for (bool show_deleted : {true, false}) {
      t.USEDELETEDREC = show_deleted;
      const std::string mode = show_deleted ? " (SET DELETED OFF)" : " (SET DELETED ON)";
      std::vector<int32_t> v;
      for (int32_t r : order)
        if (m.visible(r, show_deleted)) v.push_back(r);
      t.ZKGETREC(TOP_RECORD);
      if (Where w = where(t), e = expected_at(v, 0); !same(w, e))
        return "GO TOP" + mode + ": " + show(w) + ", model " + show(e);
      t.ZKGETREC(BTTM_RECORD);
      if (Where w = where(t), e = expected_at(v, static_cast<int64_t>(v.size()) - 1); !same(w, e))
        return "GO BOTTOM" + mode + ": " + show(w) + ", model " + show(e);
      if (!show_deleted) {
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
      if (!m.shape().descending && (!sweep || rng() % 2 == 0)) {
        if (std::string d = check_range(t, m, rng, v); !d.empty()) return d + mode;
      }
    }
    t.USEDELETEDREC = true;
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
        base = r->name;
        while (!base.empty() && base.back() == ' ') base.pop_back();
      } else {
        static const char kBytes[] = {'\0', '\x05', ' ', 'A', 'B', 'C', 'N', '0', '1'};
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
      if (base.size() > static_cast<size_t>(s.width)) base.resize(static_cast<size_t>(s.width));
      p.text = base;
      return p;
    }
    int value;
    if (r) {
      value = s.type == KeyType::Number ? r->qty : r->day;
      if (rng() % 3 == 0) value += rng() % 2 ? 1 : -1;
    } else {
      value = static_cast<int>(rng() % 2000) - 1000;
      if (s.type == KeyType::Date) value = std::abs(value);
    }
    p.value = value;
    if (s.type == KeyType::Number) {
      p.text = qty_text(value);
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
    std::vector<int32_t> visible;
    std::vector<size_t> visible_at;  // the place in ORDER of each visible record
    for (size_t k = 0; k < order.size(); ++k)
      if (m.visible(order[k], show_deleted)) {
        visible.push_back(order[k]);
        visible_at.push_back(k);
      }
    for (const Probe& p : probes) {
      for (bool exact : {false, true}) {
        // The first entry the key does not follow in the tag's order, then the first
        // visible record from there.
        size_t land = 0;
        while (land < order.size() && m.probe_tag_compare(p, order[land], exact) > 0) ++land;
        const int64_t vpos =
            std::lower_bound(visible_at.begin(), visible_at.end(), land) - visible_at.begin();
        const bool on_record = vpos < static_cast<int64_t>(visible.size());
        const bool match =
            on_record && m.probe_matches(p, visible[static_cast<size_t>(vpos)], exact);
        for (bool soft : {false, true}) {
          t.ZKVEXACTMATCH = exact;
          t.ZKVFINDNEAR = soft;
          t.ZKGETREC(TOP_RECORD);
          const bool found = t.ZKFIND(p.text);
          const Where w = where(t);
          Where e = match || (on_record && soft)
                        ? expected_at(visible, vpos)
                        : expected_at(visible, static_cast<int64_t>(visible.size()));
          const std::string what = std::string("SEEK ") + printable(p.text) +
                                   (exact ? " EXACT ON" : " EXACT OFF") +
                                   (soft ? " SOFTSEEK ON" : " SOFTSEEK OFF");
          if (found != match || !same(w, e)) {
            t.ZKVEXACTMATCH = false;
            t.ZKVFINDNEAR = false;
            return what + ": found " + (found ? ".T." : ".F.") + " " + show(w) + ", model found " +
                   (match ? ".T." : ".F.") + " " + show(e) +
                   (on_record ? " (key " + m.key_of(visible[static_cast<size_t>(vpos)]) + ")" : "");
          }
          // The walk goes on from the record found.
          if (match && !sweep) {
            t.ZKSKIP(1);
            const Where after = where(t), e2 = expected_at(visible, vpos + 1);
            if (!same(after, e2)) return what + ", SKIP 1: " + show(after) + ", model " + show(e2);
            if (!e2.eof) {
              t.ZKSKIP(-2);
              const Where back = where(t), e3 = expected_at(visible, vpos - 1);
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

  // A range of keys on an ascending tag: the walk within it and its count.
  std::string check_range(ZKO_dBHandler& t, const Model& m, std::mt19937_64& rng,
                          const std::vector<int32_t>& v) {
    Probe lo = random_probe(m, rng, false), hi = random_probe(m, rng, false);
    if (rng() % 4 == 0) lo = Probe{};
    if (rng() % 4 == 0) hi = Probe{};
    if (m.shape().type != KeyType::Text) {
      if (!lo.text.empty() && !hi.text.empty() && lo.value > hi.value) std::swap(lo, hi);
    } else if (!lo.text.empty() && !hi.text.empty() && byte_compare(lo.text, hi.text) > 0) {
      std::swap(lo, hi);
    }
    // A text bound that is blank would be an open end.
    if (m.shape().type == KeyType::Text) {
      for (Probe* p : {&lo, &hi}) {
        std::string trimmed = p->text;
        while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
        if (trimmed.empty()) p->text.clear();
      }
    }
    std::vector<int32_t> want;
    for (int32_t r : v)
      if (m.in_range(lo, hi, r)) want.push_back(r);
    const std::string what = "range " + printable(lo.text) + " to " + printable(hi.text);
    t.ZKSETRANGE(lo.text, hi.text, true, true, true);
    std::string d;
    const std::vector<int32_t> got = handlertest::walk_forward(t);
    if (got != want) d = what + ": " + compare_walk(m, got, want);
    if (d.empty()) {
      const int32_t count = t.ZKRECORDCOUNT(true);
      if (count != static_cast<int32_t>(want.size()))
        d = what + ": count " + std::to_string(count) + ", model " + std::to_string(want.size());
    }
    t.ZKRESETRANGE();
    return d;
  }

  // ---- random steps

  void put_fields(ZKO_dBHandler& t, const Rec& r) {
    t.ZKFIELDPUTN(1, r.name);
    t.ZKFIELDPUTN(2, qty_text(r.qty));
    t.ZKFIELDPUTN(3, day_text(r.day));
    t.ZKFIELDPUTN(4, std::to_string(r.fl));
  }

  // Opens the table (in shared use or not) with the tag of the sequence active; a
  // memory index is built anew, so the model's tag is too.
  void reopen(std::unique_ptr<ZKO_dBHandler>& t, Model& m, bool shared) {
    t.reset();
    t = open(shared);
    if (m_kind == Kind::Memory) {
      index_on(*t, m_kind, m.shape(), false);
      m.build();
    } else {
      open_indexes(*t, m_kind);
    }
  }

  // One step on the engine and the model; its description. A step the table's state
  // has no room for (a recall without deleted records) becomes an append.
  std::string step(std::unique_ptr<ZKO_dBHandler>& t, Model& m, std::mt19937_64& rng, bool shared,
                   int& serial) {
    const Shape& s = m.shape();
    const size_t n = m.recs.size();
    auto pick = [&](int want_deleted) -> int32_t {  // -1 any, 0 not deleted, 1 deleted
      std::vector<int32_t> c;
      for (size_t k = 0; k < n; ++k)
        if (want_deleted < 0 || m.recs[k].deleted == (want_deleted == 1))
          c.push_back(static_cast<int32_t>(k + 1));
      return c.empty() ? 0 : c[rng() % c.size()];
    };
    int op = static_cast<int>(rng() % 100);
    if (op >= 60 && op < 70 && !shared) op = 0;
    int32_t rec = 0;
    if (op >= 20 && op < 60) {
      rec = pick(op < 42 ? -1 : op < 52 ? 0 : 1);
      if (rec == 0) op = 0;
    }
    if (op < 15) {  // one append
      Rec r = random_rec(rng, s, ++serial, static_cast<int>(n));
      r.deleted = false;
      t->ZKBLANK();
      put_fields(*t, r);
      const int32_t got = t->ZKAPPEND();
      m.append(r);
      if (got != static_cast<int32_t>(m.recs.size()))
        step_error_ = "APPEND gave record " + std::to_string(got);
      return "APPEND of record " + std::to_string(got) + " key " + m.key_of(got);
    }
    if (op < 20) {  // many appends, across page boundaries
      const int many = 10 + static_cast<int>(rng() % 150);
      for (int k = 0; k < many; ++k) {
        Rec r = random_rec(rng, s, ++serial, static_cast<int>(n));
        r.deleted = false;
        t->ZKBLANK();
        put_fields(*t, r);
        t->ZKAPPEND();
        m.append(r);
      }
      return std::to_string(many) + " APPENDs";
    }
    if (op < 42) {  // a rewrite: every field new, or only the key, or only FL
      Rec r = random_rec(rng, s, ++serial, static_cast<int>(n));
      Rec old = m.recs[static_cast<size_t>(rec - 1)];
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
      put_fields(*t, r);
      t->ZKPUTREC(rec);
      m.rewrite(rec, r);
      return "REPLACE of record " + std::to_string(rec) + " key " + before + " by " +
             m.key_of(rec) + " FL " + std::to_string(r.fl);
    }
    if (op < 60) {
      const bool del = op < 52;
      Rec r = m.recs[static_cast<size_t>(rec - 1)];
      r.deleted = del;
      t->ZKGETREC(rec);
      if (del)
        t->ZKDELETEREC();
      else
        t->ZKUNDELETE();
      t->ZKPUTREC(rec);
      m.rewrite(rec, r);
      return std::string(del ? "DELETE" : "RECALL") + " of record " + std::to_string(rec);
    }
    if (op < 70) {
      // A write of the shared table that fails at the disk on every try: of the table
      // (the record then stays as it was and every index file stays usable), or of the
      // index file (the record is taken back and the file is refused until REINDEX).
      const bool on_index = op >= 67 && m_kind != Kind::Memory;
      const bool append = op < 64 || (on_index && op == 67) || n == 0;
      Rec r = random_rec(rng, s, ++serial, static_cast<int>(n));
      if (!append) {
        rec = pick(-1);
        r.deleted = m.recs[static_cast<size_t>(rec - 1)].deleted;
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
          put_fields(*t, r);
          t->ZKAPPEND();
        } else {
          t->ZKGETREC(rec);
          put_fields(*t, r);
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
        step_error_ = check_records(*t, m);
      } catch (const std::exception& e) {
        step_error_ = std::string("reading the records back raised \"") + e.what() + "\"";
      }
      if (on_index && step_error_.empty()) {
        t->ZKREINDEX();
        m.build();
        if (t->INDEXMASTER == nullptr) t->ZKSETTAGTO("K", false);
        what += ", then REINDEX";
      }
      return what;
    }
    if (op < 80) {
      t->ZKREINDEX();
      m.build();
      if (m_kind == Kind::Memory || t->INDEXMASTER == nullptr) t->ZKSETTAGTO("K", false);
      return "REINDEX";
    }
    if (op < 90) {
      index_on(*t, m_kind, s, false);
      m.build();
      return "INDEX ON of tag K again";
    }
    const bool zap = op >= 97;
    if (shared) reopen(t, m, false);
    if (zap)
      t->ZKZAP();
    else
      t->ZKPACK();
    if (zap)
      m.zap();
    else
      m.pack();
    if (shared)
      reopen(t, m, true);
    else
      t->ZKSETTAGTO("K", false);
    return zap ? "ZAP" : "PACK";
  }

  // The records of the table as the model has them: the count, each key field and
  // deletion mark; the first difference, empty when none.
  std::string check_records(ZKO_dBHandler& t, const Model& m) {
    if (t.NUMRECS != static_cast<int32_t>(m.recs.size()))
      return "the table counts " + std::to_string(t.NUMRECS) + " records, the model " +
             std::to_string(m.recs.size());
    for (size_t k = 0; k < m.recs.size(); ++k) {
      const int32_t rec = static_cast<int32_t>(k + 1);
      t.ZKGETREC(rec);
      const Rec& r = m.recs[k];
      if (t.ZKFIELDGETN(1) != r.name || t.ZKDELFLAG() != r.deleted ||
          std::strtod(t.ZKFIELDGETN(2).c_str(), nullptr) != r.qty / 10.0)
        return "record " + std::to_string(rec) + " holds " + printable(t.ZKFIELDGETN(1)) +
               (t.ZKDELFLAG() ? " (deleted)" : "") + ", the model " + m.key_of(rec);
    }
    return "";
  }

  // One seeded sequence: a table and its tag, then steps; false after a difference.
  bool run_sequence(uint64_t seed) {
    std::mt19937_64 rng(seed);
    m_kind = kKinds[rng() % 5];
    Model m(random_shape(rng), m_kind);
    const int pick = static_cast<int>(rng() % 100);
    const size_t size = pick < 50   ? rng() % 200
                        : pick < 85 ? 200 + rng() % 1800
                                    : 2000 + rng() % 3000;
    const bool shared = rng() % 4 != 0;
    const int steps = size > 2000 ? 8 : size > 500 ? 14 : 30;
    int serial = 0;
    for (size_t k = 0; k < size; ++k)
      m.recs.push_back(random_rec(rng, m.shape(), ++serial, static_cast<int>(size)));
    m.build();
    forget_files();
    tabletest::write_all(dir_.file("t.dbf"), image_of(m));
    auto t = open(shared);
    index_on(*t, m_kind, m.shape(), true);
    if (HasFatalFailure()) return false;
    const std::string where = "sequence seed " + std::to_string(seed) + ", " + kind_name(m_kind) +
                              " tag, " + m.shape().describe() + ", table of " +
                              std::to_string(size) + " records" +
                              (shared ? " in shared use" : " in exclusive use");
    if (std::string d = check(*t, m, rng, false); !d.empty()) {
      ADD_FAILURE() << where << ", as built: " << d;
      return false;
    }
    std::string what_before = "the build";
    for (int k = 1; k <= steps; ++k) {
      const std::string before = what_before;
      std::string what;
      step_error_.clear();
      try {
        what = step(t, m, rng, shared, serial);
      } catch (const std::exception& e) {
        ADD_FAILURE() << where << ", step " << k << " (after " << before << ") raised \""
                      << e.what() << "\"";
        return false;
      }
      if (!step_error_.empty()) {
        ADD_FAILURE() << where << ", step " << k << " (" << what << "): " << step_error_;
        return false;
      }
      if (std::string d = check(*t, m, rng, false); !d.empty()) {
        ADD_FAILURE() << where << ", step " << k << " (" << what << ", now " << m.recs.size()
                      << " records): " << d;
        return false;
      }
      what_before = "step " + std::to_string(k) + ", " + what;
    }
    return true;
  }

  Kind m_kind = Kind::Ndx;
  bool has_other_ = false;  // the file holds tag OTHER beside K
  std::string step_error_;  // what a step itself answered wrongly
};

std::string where_text(uint64_t seed, Kind kind, const Shape& shape, size_t size) {
  return "seed " + std::to_string(seed) + ", " + kind_name(kind) + " tag, " + shape.describe() +
         ", table of " + std::to_string(size) + " records";
}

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
// record order and in a shape drawn for the size; every answer checked.
TEST_F(ModelTest, EveryKindBuiltOverTableSizesAcrossPageBoundaries) {
  const uint64_t seed = first_seed();
  std::printf("model sweep seed %llu (QM_MODEL_SEED)\n", static_cast<unsigned long long>(seed));
  int failures = 0;
  for (size_t size : sweep_sizes()) {
    for (Kind kind : kKinds) {
      // Past the small sizes, one kind a size takes the drawn shape.
      const int variants = size <= 48 || static_cast<size_t>(kind) == size % 5 ? 2 : 1;
      for (int variant = 0; variant < variants && failures < 10; ++variant) {
        std::mt19937_64 rng(seed * 1000003u + size * 7u + static_cast<uint64_t>(kind) * 2 +
                            variant);
        Shape shape;
        if (variant == 1) shape = random_shape(rng);
        m_kind = kind;
        Model m(shape, kind);
        for (size_t k = 0; k < size; ++k) {
          Rec r = random_rec(rng, m.shape(), static_cast<int>(k + 1), static_cast<int>(size));
          if (variant == 0) r.deleted = false;
          m.recs.push_back(r);
        }
        m.build();
        forget_files();
        tabletest::write_all(dir_.file("t.dbf"), image_of(m));
        auto t = open(true);
        index_on(*t, kind, m.shape(), variant == 1);
        if (HasFatalFailure()) return;
        const std::string d = check(*t, m, rng, true);
        if (!d.empty()) {
          ++failures;
          ADD_FAILURE() << where_text(seed, kind, m.shape(), size) << ", as built: " << d;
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
  const int64_t sequences = env_number("QM_MODEL_SEQUENCES", 40);
  const int64_t seconds = env_number("QM_MODEL_SECONDS", 0);
  const auto start = std::chrono::steady_clock::now();
  int failures = 0;
  int64_t run = 0;
  for (;; ++run) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds > 0 ? elapsed >= static_cast<double>(seconds) : run >= sequences) break;
    if (!run_sequence(seed + static_cast<uint64_t>(run)) && ++failures >= 5) break;
  }
  std::printf("model sequences run: %lld\n", static_cast<long long>(run));
}

}  // namespace
