#include "tableengine/index/Morvane6Sort.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6Globals.h"
#include "tableengine/Morvane6System.h"

using namespace Morvane6Constants;
using Morvane6Tools::get_be32;
using Morvane6Tools::put_be32;

namespace Morvane6Sort {

void ENCODEFLOAT(double value, uint8_t* out) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  bits = (bits >> 63) == 0 ? bits | (uint64_t{1} << 63) : ~bits;
  for (int k = 0; k < 8; ++k) out[k] = static_cast<uint8_t>(bits >> (8 * (7 - k)));
}

double DECODEFLOAT(const uint8_t* in) {
  uint64_t bits = 0;
  for (int k = 0; k < 8; ++k) bits = (bits << 8) | in[k];
  bits = (bits >> 63) != 0 ? bits & ~(uint64_t{1} << 63) : ~bits;
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

void ENCODEDATE(int32_t day, uint8_t* out) { put_be32(out, static_cast<uint32_t>(day)); }

int32_t DECODEDATE(const uint8_t* in) { return static_cast<int32_t>(get_be32(in)); }

}  // namespace Morvane6Sort

using namespace Morvane6Sort;

namespace {

// Longest stored run key: a key of 240 bytes and its tag.
constexpr int32_t kMaxStoredKey = MAXSORTKEYLENGTH + 4;
// A new run page is begun when the next entry could pass this offset, which leaves
// room for the entry's three header bytes and the 0 that ends the page.
constexpr int32_t kPageFillLimit = COLLECTIONSIZE - 4;

}  // namespace

// One sorted run.
//
// Run page layout: entries one after another from byte 0, each
//   offset 0  1    key-kind flag: 16 binary, 32 text, 48 float, 64 date
//          1  1    LEN: length of the key with its 4 tag bytes
//          2  1    TRL: trailing bytes stored
//          3  TRL  the last TRL bytes of the key; the first LEN - TRL bytes are those of
//                  the run's previous key (across pages too)
// and a 0 byte after the last entry. A page lives in memory or, once the runs pass the
// sorter's memory bound, at a 16,384-byte slot of the spill file.
class TzkPageCollection {
 public:
  struct page {
    std::unique_ptr<uint8_t[]> memory;  // nil when spilled
    int64_t file_offset = -1;
  };

  std::vector<page> FPAGELIST;

  // Writing.
  std::unique_ptr<uint8_t[]> write_page;
  int32_t write_pos = 0;
  uint8_t last_key[kMaxStoredKey] = {};
  int32_t last_len = 0;

  // Reading: the current key with its tag bytes, the position in the current page
  // (-1 once the run is exhausted) and the page itself.
  uint8_t FCURKEY[256] = {};
  int32_t cur_len = 0;
  uint8_t cur_flag = 0;
  int32_t FPAGEPOS = -1;
  const uint8_t* FWORKBUF = nullptr;
  size_t page_index = 0;
  std::unique_ptr<uint8_t[]> read_buffer;  // for spilled pages
};

struct TzkSort::cursor {
  TzkPageCollection* run = nullptr;  // nil: the working area; not owned
  size_t work_pos = 0;
  int32_t order = 0;  // earlier runs first among equal pairs
  bool exhausted = true;
  // The current entry.
  const uint8_t* compare = nullptr;
  uint8_t flag = 0;
  const uint8_t* key = nullptr;
  int32_t key_len = 0;
  uint32_t tag = 0;
  // Compare bytes of a run's key, and a key decoded from inverted compare bytes.
  uint8_t compare_buffer[kMaxStoredKey] = {};
  uint8_t key_buffer[kMaxStoredKey] = {};
};

TzkSort::TzkSort(int32_t AKEYLEN, bool UNIQ, bool ASCND, const uint8_t* ACOLLATETABLE)
    : FUNIQUE(UNIQ), FASCEND(ASCND), FOUTCNT(AKEYLEN), FCOLLATETABLE(ACOLLATETABLE) {
  if (AKEYLEN < 0 || AKEYLEN > MAXSORTKEYLENGTH)
    throw EMorvaneError(ZKERRSORTLENGTH, MAXSORTKEYLENGTH, AKEYLEN);
  key_width_ = AKEYLEN;
  compare_width_ = key_width_ + 4;
  record_width_ = static_cast<size_t>(compare_width_) + 2 + (FCOLLATETABLE ? key_width_ : 0);
  work_capacity_ = static_cast<uint32_t>(WORKAREABYTES / (record_width_ + sizeof(work_entry)));
  FUNIQUEKEY.assign(static_cast<size_t>(key_width_), 0);
}

TzkSort::~TzkSort() {
  if (spill_fd_ >= 0) ::close(spill_fd_);
}

int32_t TzkSort::run_count() const {
  return static_cast<int32_t>(FCOLLECTINGPAGES.size()) + (work_entries_.empty() ? 0 : 1);
}

void TzkSort::set_run_memory_limit(int64_t bytes) {
  run_memory_limit_ = std::max<int64_t>(bytes, COLLECTIONSIZE);
}

void TzkSort::set_spill_directory(std::string directory) {
  spill_directory_ = std::move(directory);
}

// The compare bytes of one key: the key (collated when it is text and a table is
// set), padded to the key width with blanks (text) or zero bytes (the other kinds),
// then the tag big-endian; all inverted for a descending sort.
void TzkSort::fill_compare(uint8_t flag, const uint8_t* key, int32_t length, uint32_t tag,
                           uint8_t* out) const {
  const auto n = static_cast<size_t>(length);
  const auto width = static_cast<size_t>(key_width_);
  if (pad_ >= 0) {
    if (n) std::memcpy(out, key, n);
    std::memset(out + n, pad_, width - n);
  } else if (flag == KEYISTEXT && FCOLLATETABLE) {
    for (size_t k = 0; k < n; ++k) out[k] = FCOLLATETABLE[key[k]];
    std::memset(out + n, FCOLLATETABLE[0x20], width - n);
  } else {
    if (n) std::memcpy(out, key, n);
    std::memset(out + n, flag == KEYISTEXT ? 0x20 : 0x00, width - n);
  }
  put_be32(out + width, tag);
  if (!FASCEND)
    for (size_t k = 0; k < width + 4; ++k) out[k] = static_cast<uint8_t>(~out[k]);
}

void TzkSort::ADDKEY(const TzkVariant& AKEY, int32_t TAG) {
  if (!FSTACKNOTINIT) throw EMorvaneError(ZKERRSORTBEGUN);
  if (AKEY.SIZEOFVAR() > FOUTCNT) throw EMorvaneError(ZKERRSORTLENGTH, FOUTCNT, AKEY.SIZEOFVAR());

  uint8_t encoded[8];
  const uint8_t* bytes = AKEY.MEMORY();
  int32_t length = AKEY.SIZEOFVAR();
  uint8_t flag;
  switch (AKEY.TYPEOFVAR()) {
    case zkvtText:
      while (length > 0 && bytes[length - 1] == 0x20) --length;
      flag = KEYISTEXT;
      break;
    case zkvtFloat:
      ENCODEFLOAT(Morvane6Tools::get_le_double(bytes), encoded);
      bytes = encoded;
      length = 8;
      flag = KEYISFLOAT;
      break;
    case zkvtDate:
      ENCODEDATE(static_cast<int32_t>(Morvane6Tools::get_le32(bytes)), encoded);
      bytes = encoded;
      length = 4;
      flag = KEYISDATE;
      break;
    case zkvtBinary:
      flag = KEYISBINARY;
      break;
    default:
      throw EMorvaneError(ZKERRVARIANTSORT);
  }

  if (!work_area_) {
    // Untouched pages of a large allocation cost no memory, so small sorts stay small.
    work_area_ = std::make_unique_for_overwrite<uint8_t[]>(work_capacity_ * record_width_);
    work_entries_.reserve(work_capacity_);
  }
  if (work_entries_.size() == work_capacity_) {
    flush_work_area();
    if (spill_error_pending_) {
      spill_error_pending_ = false;
      throw EMorvaneError(ZKERRWRITEFAILED, spill_directory_name());
    }
  }

  const auto index = static_cast<uint32_t>(work_entries_.size());
  uint8_t* rec = record(index);
  fill_compare(flag, bytes, length, static_cast<uint32_t>(TAG), rec);
  rec[compare_width_] = flag;
  rec[compare_width_ + 1] = static_cast<uint8_t>(length);
  if (FCOLLATETABLE && length)
    std::memcpy(rec + compare_width_ + 2, bytes, static_cast<size_t>(length));
  uint64_t prefix = 0;
  for (int32_t k = 0; k < 8; ++k) prefix = (prefix << 8) | (k < compare_width_ ? rec[k] : 0);
  work_entries_.push_back({prefix, index});
  ++FPOINTERCOUNT;
  ++FCOUNT;
}

void TzkSort::sort_work_area() {
  const uint8_t* area = work_area_.get();
  const size_t width = record_width_;
  const size_t rest = compare_width_ > 8 ? static_cast<size_t>(compare_width_) - 8 : 0;
  std::sort(work_entries_.begin(), work_entries_.end(),
            [area, width, rest](const work_entry& a, const work_entry& b) {
              if (a.prefix != b.prefix) return a.prefix < b.prefix;
              if (rest) {
                int r = std::memcmp(area + a.index * width + 8, area + b.index * width + 8, rest);
                if (r) return r < 0;
              }
              return a.index < b.index;
            });
}

// The key bytes and tag of a working-area record, undoing the inversion of a
// descending sort; OUT must hold the key width.
static void decode_record(const uint8_t* rec, int32_t key_width, int32_t compare_width,
                          bool collated, bool ascending, uint8_t* out, int32_t& length,
                          uint32_t& tag) {
  length = rec[compare_width + 1];
  const uint8_t* source = collated ? rec + compare_width + 2 : rec;
  const bool inverted = !ascending && !collated;
  for (int32_t k = 0; k < length; ++k)
    out[k] = inverted ? static_cast<uint8_t>(~source[k]) : source[k];
  tag = get_be32(rec + key_width);
  if (!ascending) tag = ~tag;
}

// Sorts the working area and writes it as a new run, front-compressed against each
// key's predecessor; the area is then empty.
void TzkSort::flush_work_area() {
  sort_work_area();
  auto run = std::make_unique<TzkPageCollection>();
  uint8_t stored[kMaxStoredKey];
  for (const work_entry& entry : work_entries_) {
    const uint8_t* rec = record(entry.index);
    int32_t length;
    uint32_t tag;
    decode_record(rec, key_width_, compare_width_, FCOLLATETABLE != nullptr, FASCEND, stored,
                  length, tag);
    put_be32(stored + length, tag);
    const int32_t len = length + 4;
    const int32_t common = std::min(len, run->last_len);
    int32_t shared = 0;
    while (shared < common && stored[shared] == run->last_key[shared]) ++shared;
    const int32_t trl = len - shared;

    if (!run->write_page || run->write_pos + len > kPageFillLimit) {
      if (run->write_page) {
        run->write_page[static_cast<size_t>(run->write_pos)] = 0;
        store_run_page(*run, std::move(run->write_page));
      }
      run->write_page = std::make_unique_for_overwrite<uint8_t[]>(COLLECTIONSIZE);
      run->write_pos = 0;
    }
    uint8_t* at = run->write_page.get() + run->write_pos;
    at[0] = rec[compare_width_];
    at[1] = static_cast<uint8_t>(len);
    at[2] = static_cast<uint8_t>(trl);
    std::memcpy(at + 3, stored + shared, static_cast<size_t>(trl));
    run->write_pos += 3 + trl;
    std::memcpy(run->last_key + shared, stored + shared, static_cast<size_t>(trl));
    run->last_len = len;
  }
  if (run->write_page) {
    run->write_page[static_cast<size_t>(run->write_pos)] = 0;
    store_run_page(*run, std::move(run->write_page));
  }
  FCOLLECTINGPAGES.push_back(std::move(run));
  work_entries_.clear();
  FPOINTERCOUNT = 0;
}

std::string TzkSort::spill_directory_name() const {
  if (!spill_directory_.empty()) return spill_directory_;
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? std::string(tmp) : std::string("/tmp");
}

// The spill file has no name from the start (O_TMPFILE) or loses it at once, so it
// disappears with its descriptor whatever happens to the sorter or the process.
void TzkSort::open_spill_file() {
  const std::string directory = spill_directory_name();
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string pattern = directory + "/qmsortXXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(pattern.c_str());
  }
  spill_fd_ = fd;
}

void TzkSort::store_run_page(TzkPageCollection& run, std::unique_ptr<uint8_t[]> memory) {
  TzkPageCollection::page slot;
  if (!spill_failed_ && run_memory_ + COLLECTIONSIZE > run_memory_limit_) {
    if (spill_fd_ < 0) open_spill_file();
    if (spill_fd_ >= 0 && Morvane6System::ZKSYSWRITEFILE(spill_fd_, spill_size_, memory.get(),
                                                         COLLECTIONSIZE) == COLLECTIONSIZE) {
      slot.file_offset = spill_size_;
      spill_size_ += COLLECTIONSIZE;
      ++spilled_pages_;
      run.FPAGELIST.push_back(std::move(slot));
      return;
    }
    // Nothing is lost: the page stays in memory and the caller hears of the failure
    // once the run is complete.
    spill_failed_ = true;
    spill_error_pending_ = true;
  }
  run_memory_ += COLLECTIONSIZE;
  slot.memory = std::move(memory);
  run.FPAGELIST.push_back(std::move(slot));
}

// Makes page PAGE_INDEX of the run current; false past its last page.
bool TzkSort::load_run_page(TzkPageCollection& run, size_t page_index) {
  run.page_index = page_index;
  if (page_index >= run.FPAGELIST.size()) {
    run.FWORKBUF = nullptr;
    run.FPAGEPOS = -1;
    return false;
  }
  TzkPageCollection::page& slot = run.FPAGELIST[page_index];
  if (slot.memory) {
    run.FWORKBUF = slot.memory.get();
  } else {
    if (!run.read_buffer)
      run.read_buffer = std::make_unique_for_overwrite<uint8_t[]>(COLLECTIONSIZE);
    if (Morvane6System::ZKSYSREADFILE(spill_fd_, slot.file_offset, run.read_buffer.get(),
                                      COLLECTIONSIZE) != COLLECTIONSIZE)
      throw EMorvaneError(ZKERRREADFAILED, spill_directory_name());
    run.FWORKBUF = run.read_buffer.get();
  }
  run.FPAGEPOS = 0;
  return true;
}

// Reads the run's next entry into FCURKEY (PULLKEY); false once the run is exhausted.
bool TzkSort::pull_key(TzkPageCollection& run) {
  for (;;) {
    if (run.FPAGEPOS < 0) return false;
    const uint8_t* page = run.FWORKBUF;
    const int32_t pos = run.FPAGEPOS;
    if (pos >= COLLECTIONSIZE || page[pos] == 0) {
      if (!load_run_page(run, run.page_index + 1)) return false;
      continue;
    }
    const int32_t len = page[pos + 1];
    const int32_t trl = page[pos + 2];
    assert(trl <= len && len - trl <= run.cur_len);
    run.cur_flag = page[pos];
    std::memcpy(run.FCURKEY + (len - trl), page + pos + 3, static_cast<size_t>(trl));
    run.cur_len = len;
    run.FPAGEPOS = pos + 3 + trl;
    return true;
  }
}

void TzkSort::load_work_key(cursor& c) {
  const uint8_t* rec = record(work_entries_[c.work_pos].index);
  c.compare = rec;
  c.flag = rec[compare_width_];
  if (FCOLLATETABLE) {
    c.key_len = rec[compare_width_ + 1];
    c.key = rec + compare_width_ + 2;
    c.tag = get_be32(rec + key_width_);
    if (!FASCEND) c.tag = ~c.tag;
  } else if (FASCEND) {
    c.key_len = rec[compare_width_ + 1];
    c.key = rec;
    c.tag = get_be32(rec + key_width_);
  } else {
    decode_record(rec, key_width_, compare_width_, false, false, c.key_buffer, c.key_len, c.tag);
    c.key = c.key_buffer;
  }
}

void TzkSort::advance(cursor& c) {
  if (c.run) {
    TzkPageCollection& run = *c.run;
    if (!pull_key(run)) {
      c.exhausted = true;
      return;
    }
    c.flag = run.cur_flag;
    c.key = run.FCURKEY;
    c.key_len = run.cur_len - 4;
    c.tag = get_be32(run.FCURKEY + c.key_len);
    fill_compare(c.flag, c.key, c.key_len, c.tag, c.compare_buffer);
    c.compare = c.compare_buffer;
  } else {
    if (++c.work_pos >= work_entries_.size()) {
      c.exhausted = true;
      return;
    }
    load_work_key(c);
  }
}

bool TzkSort::cursor_less(const cursor& a, const cursor& b) const {
  int r = std::memcmp(a.compare, b.compare, static_cast<size_t>(compare_width_));
  if (r) return r < 0;
  return a.order < b.order;
}

void TzkSort::heap_down(size_t at) {
  const size_t n = heap_.size();
  cursor* moving = heap_[at];
  for (;;) {
    size_t child = 2 * at + 1;
    if (child >= n) break;
    if (child + 1 < n && cursor_less(*heap_[child + 1], *heap_[child])) ++child;
    if (!cursor_less(*heap_[child], *moving)) break;
    heap_[at] = heap_[child];
    at = child;
  }
  heap_[at] = moving;
}

void TzkSort::rewind_all() {
  heap_.clear();
  have_unique_key_ = false;
  for (auto& owned : cursors_) {
    cursor& c = *owned;
    c.exhausted = false;
    if (c.run) {
      c.run->cur_len = 0;
      if (!load_run_page(*c.run, 0)) {
        c.exhausted = true;
        continue;
      }
      // advance() reads the first entry of the rewound run.
      advance(c);
    } else {
      c.work_pos = 0;
      if (work_entries_.empty()) {
        c.exhausted = true;
        continue;
      }
      load_work_key(c);
    }
    if (!c.exhausted) heap_.push_back(&c);
  }
  for (size_t k = heap_.size() / 2; k-- > 0;) heap_down(k);
}

// Retrieval begins: the working area is sorted and merged in place as the newest run.
void TzkSort::begin_retrieval() {
  FSTACKNOTINIT = false;
  if (!work_entries_.empty()) sort_work_area();
  int32_t order = 0;
  for (auto& run : FCOLLECTINGPAGES) {
    auto c = std::make_unique<cursor>();
    c->run = run.get();
    c->order = order++;
    cursors_.push_back(std::move(c));
  }
  if (!work_entries_.empty()) {
    auto c = std::make_unique<cursor>();
    c->order = order;
    cursors_.push_back(std::move(c));
  }
}

bool TzkSort::hand_out(TzkVariant& AKEY, int32_t& TAG) {
  while (!heap_.empty()) {
    cursor& top = *heap_.front();
    // An empty unique key (a sort of key length 0) has no bytes to compare: every key
    // after the first repeats it. memcmp may not be given the null data() of the empty
    // vector, even for no bytes.
    const bool skip =
        FUNIQUE && have_unique_key_ &&
        (FUNIQUEKEY.empty() || std::memcmp(top.compare, FUNIQUEKEY.data(), FUNIQUEKEY.size()) == 0);
    if (!skip) {
      switch (top.flag) {
        case KEYISTEXT:
          AKEY.PUTSTRING(std::string_view(reinterpret_cast<const char*>(top.key),
                                          static_cast<size_t>(top.key_len)));
          break;
        case KEYISFLOAT:
          AKEY.PUTFLOAT(DECODEFLOAT(top.key));
          break;
        case KEYISDATE:
          AKEY.PUTDATE(DECODEDATE(top.key));
          break;
        default:
          AKEY.PUTBINARY(top.key, top.key_len);
          break;
      }
      TAG = static_cast<int32_t>(top.tag);
      if (FUNIQUE) {
        if (!FUNIQUEKEY.empty()) std::memcpy(FUNIQUEKEY.data(), top.compare, FUNIQUEKEY.size());
        have_unique_key_ = true;
      }
    }
    advance(top);
    if (top.exhausted) {
      heap_.front() = heap_.back();
      heap_.pop_back();
    }
    if (!heap_.empty()) heap_down(0);
    if (!skip) return true;
  }
  return false;
}

bool TzkSort::GETNEXTKEY(TzkVariant& AKEY, int32_t& TAG) {
  if (FSTACKNOTINIT) {
    begin_retrieval();
    rewind_all();
  }
  return hand_out(AKEY, TAG);
}

bool TzkSort::GETFIRSTKEY(TzkVariant& AKEY, int32_t& TAG) {
  if (FSTACKNOTINIT) begin_retrieval();
  rewind_all();
  return hand_out(AKEY, TAG);
}
