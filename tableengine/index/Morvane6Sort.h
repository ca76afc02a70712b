// The sort engine behind every index build and table sort.
//
// A TzkSort takes keys (TzkVariant values) with a 4-byte tag, normally a record number,
// and hands them back in order. Index builders derive from it and write their pages
// bottom-up from the sorted stream in an OUTPUTWORD of their own; the table sort does
// the same for records. Use:
//   TzkSort sorter(key_length, unique, ascending, collate_table);
//   for each record: sorter.ADDKEY(key, record_number);
//   while (sorter.GETNEXTKEY(key, tag)) ... write key / tag ...
//
// Keys are encoded into bytes whose unsigned order is the wanted order:
//   text    the bytes without trailing blanks; compared as if padded with blanks to
//           the key length, each byte (padding included) mapped through the collate
//           table when one is given
//   float   the 8 bytes of the double big-endian, the sign bit set for a value with
//           the sign bit clear and all 64 bits inverted for one with it set, so that
//           byte order is numeric order (-0.0 just below +0.0)
//   date    the 4-byte day number big-endian
//   binary  the bytes as given; compared as if padded with zero bytes, so that a
//           proper prefix comes first
// and then by the tag as 4 big-endian bytes, so every (key, tag) pair has one place.
// Ascending sorts hand out the lowest (key, tag) first; descending sorts the exact
// reverse (equal keys by descending tag). A unique sort hands out the first key of
// each group of equal keys: the lowest tag ascending, the highest descending.
//
// Memory: keys are gathered in a working area of at most 32 x 73,728 bytes, sorted
// there and written as a sorted, front-compressed run into 16,384-byte pages when the
// area is full; retrieval merges the runs (the earlier run first among equal pairs).
// The runs stay in memory up to a bound (256 MB by default); above it their pages go
// to an unnamed temporary file, which vanishes with the sorter or the process.
//
// A sorter is used by one thread at a time. It may be destroyed at any stage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tableengine/Morvane6Tools.h"

namespace Morvane6Sort {

// Bytes of one run page.
inline constexpr int32_t COLLECTIONSIZE = 16384;
// The working area is measured in the memory pages of the original trie layout: 32
// pages of KEYSPERPAGE nodes of 18 bytes.
inline constexpr int32_t KEYSPERPAGE = 4096;
inline constexpr int32_t SORTPAGEBYTES = KEYSPERPAGE * 18;  // 73,728
inline constexpr int32_t SORTPAGES = 32;
inline constexpr size_t WORKAREABYTES = static_cast<size_t>(SORTPAGES) * SORTPAGEBYTES;

// Key-kind flags, stored with each run entry and telling how a key is handed out.
inline constexpr uint8_t KEYISBINARY = 16;
inline constexpr uint8_t KEYISTEXT = 32;
inline constexpr uint8_t KEYISFLOAT = 48;
inline constexpr uint8_t KEYISDATE = 64;

// The greatest key length a sorter takes.
inline constexpr int32_t MAXSORTKEYLENGTH = 240;
// Default bound on the bytes of runs held in memory before they spill to a file.
inline constexpr int64_t DEFAULTRUNMEMORY = int64_t{256} * 1024 * 1024;

// The order-preserving byte forms of a double and a day number (8 and 4 bytes,
// big-endian), and their inverses.
void ENCODEFLOAT(double value, uint8_t* out);
double DECODEFLOAT(const uint8_t* in);
void ENCODEDATE(int32_t day, uint8_t* out);
int32_t DECODEDATE(const uint8_t* in);

}  // namespace Morvane6Sort

// Kept from the original layout; a sorter is sttChar and nothing consults it.
enum TzkSortTrieType : uint8_t { sttChar, sttFloat };

class TzkPageCollection;

class TzkSort {
 public:
  // AKEYLEN: the longest key accepted (0 to 240; 0 takes only empty keys). UNIQ keeps
  // one key of each equal group, ASCND chooses the order. ACOLLATETABLE (256 bytes,
  // not owned, may be nil) maps the bytes of text keys before they are compared; it
  // must outlive the sorter.
  // Raises EMorvaneError "Sort key length must be 1-240 bytes, is %d" for a length
  // outside 0..240.
  TzkSort(int32_t AKEYLEN, bool UNIQ, bool ASCND, const uint8_t* ACOLLATETABLE);
  ~TzkSort();
  TzkSort(const TzkSort&) = delete;
  TzkSort& operator=(const TzkSort&) = delete;

  // Adds AKEY (text, float, date or binary; not kept) with TAG. Raises EMorvaneError:
  //   "Cannot add sort keys after beginning retrieval" once GETNEXTKEY has been called,
  //   "Sort key length must be 1-%d bytes, is %d" with the key length limit and the
  //     key's length (text counted with its trailing blanks) when it is longer,
  //   "Variant type cannot be sorted" for a boolean or unknown value,
  //   "Error writing to %s" (the spill directory) when run pages cannot be written to
  //     the spill file; the keys added before are all kept (in memory) and AKEY is
  //     not added.
  void ADDKEY(const TzkVariant& AKEY, int32_t TAG);

  // The next key in order into AKEY (the caller's variant; it gets the key's own type
  // and length: text without trailing blanks, a float as its double, a date as its
  // day number, binary as added) and its tag. False at the end, AKEY and TAG then
  // unchanged. The first call ends adding and begins retrieval.
  bool GETNEXTKEY(TzkVariant& AKEY, int32_t& TAG);
  // Starts the retrieval over from the first key (begins it when not yet begun) and
  // hands out that key as GETNEXTKEY does.
  bool GETFIRSTKEY(TzkVariant& AKEY, int32_t& TAG);

  // Keys added so far.
  int32_t COUNT() const { return FCOUNT; }
  // Keys in the working area, not yet written into a run.
  int32_t POINTERCOUNT() const { return FPOINTERCOUNT; }
  bool ASCENDING() const { return FASCEND; }
  bool UNIQUE() const { return FUNIQUE; }
  int32_t KEYLENGTH() const { return FOUTCNT; }

  // Runs made so far (the working area at retrieval counts as one when it holds keys).
  int32_t run_count() const;
  // Bound on the run bytes held in memory; beyond it run pages spill to a file. Set
  // before the first key; at least one page.
  void set_run_memory_limit(int64_t bytes);
  // The byte every key is padded with to the key width, text and binary alike, in
  // place of blanks for text and zero bytes for the others: for keys that are made of
  // weights padded with the blank's. Set before the first key.
  void set_pad(uint8_t PAD) { pad_ = PAD; }
  // Directory of the spill file (default: TMPDIR, else /tmp). The table's own
  // directory keeps the spill on the table's disk.
  void set_spill_directory(std::string directory);
  // Run pages written to the spill file so far.
  int64_t spilled_pages() const { return spilled_pages_; }

 private:
  struct work_entry {
    uint64_t prefix;  // the first 8 compare bytes, big-endian
    uint32_t index;   // record number in the working area (insertion order)
  };
  struct cursor;

  void sort_work_area();
  void flush_work_area();
  void begin_retrieval();
  void rewind_all();
  bool hand_out(TzkVariant& key, int32_t& tag);
  void advance(cursor& c);
  void load_work_key(cursor& c);
  bool cursor_less(const cursor& a, const cursor& b) const;
  void heap_down(size_t at);
  bool load_run_page(TzkPageCollection& run, size_t page_index);
  bool pull_key(TzkPageCollection& run);
  std::string spill_directory_name() const;
  void fill_compare(uint8_t flag, const uint8_t* key, int32_t length, uint32_t tag,
                    uint8_t* out) const;
  uint8_t* record(uint32_t index) const {
    return work_area_.get() + static_cast<size_t>(index) * record_width_;
  }
  // Keeps a full run page, in memory or in the spill file.
  void store_run_page(TzkPageCollection& run, std::unique_ptr<uint8_t[]> page);
  void open_spill_file();

  TzkSortTrieType FTYPE = sttChar;
  bool FUNIQUE = false;
  bool FASCEND = true;
  int32_t FCOUNT = 0;
  // The runs, oldest first.
  std::vector<std::unique_ptr<TzkPageCollection>> FCOLLECTINGPAGES;
  int32_t FMEMREQ = Morvane6Sort::SORTPAGEBYTES;
  int32_t FOUTCNT = 0;
  bool FSTACKNOTINIT = true;
  int32_t FPOINTERCOUNT = 0;
  // The last key handed out by a unique sort (compare bytes without the tag).
  std::vector<uint8_t> FUNIQUEKEY;
  bool have_unique_key_ = false;
  const uint8_t* FCOLLATETABLE = nullptr;  // not owned
  // set_pad's byte; -1: blanks for text, zero bytes for the others.
  int32_t pad_ = -1;

  // Working area: fixed records of [compare bytes: key_width_ + 4][flag][length]
  // [original key bytes: key_width_, only with a collate table]. The compare bytes are
  // the padded (collated) key and the big-endian tag, all inverted in a descending
  // sort, so one unsigned byte compare gives the order either way.
  int32_t key_width_ = 0;
  int32_t compare_width_ = 4;
  size_t record_width_ = 0;
  uint32_t work_capacity_ = 0;
  std::unique_ptr<uint8_t[]> work_area_;
  std::vector<work_entry> work_entries_;

  // Retrieval: one cursor per run plus the working area, in a min-heap.
  std::vector<std::unique_ptr<cursor>> cursors_;
  std::vector<cursor*> heap_;

  // Spill file.
  int64_t run_memory_limit_ = Morvane6Sort::DEFAULTRUNMEMORY;
  int64_t run_memory_ = 0;
  std::string spill_directory_;
  int spill_fd_ = -1;
  int64_t spill_size_ = 0;
  int64_t spilled_pages_ = 0;
  bool spill_failed_ = false;
  bool spill_error_pending_ = false;
};
