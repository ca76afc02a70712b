// The program's one cache of file blocks. Tables open for exclusive use and index files
// hold the 64 KiB blocks around the bytes a seek lands on here, so that a warm seek is a
// copy from memory and no system call. Every open file that holds blocks owns one
// file_blocks; blocks are keyed by that owner and their offset. All owners share one
// budget, Morvane6Globals::block_cache_budget (64 MiB unless set), and give their
// blocks up by recent use across all files (a clock over the blocks): a file sought
// often keeps its blocks, one not read for a while loses them to the others.
//
// The owner keeps the blocks true to its file: every write through it goes into the
// blocks it touches (file_blocks::write), a write that fails lets them go (forget), and
// truncation, close, a new descriptor and anything else that changes the file behind
// the blocks' back let them all go (drop). The cache itself never reads a file.
//
// Several threads may each use their own files at once: one mutex guards the
// bookkeeping and every copy out of a block, so a block another thread's file makes
// room by taking is never read half gone. One file_blocks is used by one thread at a
// time (the thread that uses its file).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tableengine/Morvane6Globals.h"

namespace Morvane6BlockCache {

// The size of a block; block N of a file holds its bytes from N * BLOCKBYTES on.
inline constexpr int64_t BLOCKBYTES = int64_t{64} << 10;
// What a block costs beyond its bytes: its place and the heap's own words.
inline constexpr int64_t BLOCKOVERHEAD = 128;
// What every reservation may hold past the budget's half (see reservation).
inline constexpr int64_t RESERVEDFLOOR = int64_t{128} << 10;
// The blocks of a file beyond this number (64 GiB) are not held.
inline constexpr int64_t MOSTBLOCKS = int64_t{1} << 20;

// The budget now, and a new one (negative counts as 0, which holds nothing): blocks past
// it go at once; bytes reserved already stay until their holders give them back (an
// index file's kept pages, at its next change or close), and no more are granted past
// it. Any thread.
int64_t budget();
void set_budget(int64_t BYTES);
// Sets the budget for a scope and puts the one before back when it ends (a test, a
// measurement of one budget).
class scoped_budget {
 public:
  explicit scoped_budget(int64_t BYTES) : before_(budget()) { set_budget(BYTES); }
  ~scoped_budget() { set_budget(before_); }
  scoped_budget(const scoped_budget&) = delete;
  scoped_budget& operator=(const scoped_budget&) = delete;

 private:
  int64_t before_;
};
// What the program holds now: the blocks' bytes and bookkeeping and the reserved bytes
// (reservation), within the budget (but for reservations granted before it was lowered);
// and the blocks held.
int64_t bytes_held();
int64_t blocks_held();

// The bytes of a block, not yet read.
inline std::unique_ptr<uint8_t[]> new_block() {
  return std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(BLOCKBYTES));
}

// What a read of the blocks found.
enum class lookup : uint8_t {
  copied,  // the bytes were copied from the block that holds them
  absent,  // no block holds them
  short_,  // their block is held but ends before them (past the file's end as it was read)
};

// The blocks of one open file. Not copyable; the destructor lets them all go.
class file_blocks {
 public:
  file_blocks() = default;
  ~file_blocks();
  file_blocks(const file_blocks&) = delete;
  file_blocks& operator=(const file_blocks&) = delete;

  // LEN bytes at AT copied to DAT from the block that holds them all. A read that runs
  // into the next block is never served (absent).
  lookup read(int64_t AT, void* DAT, uint32_t LEN);
  // Whether the block around AT should be read and offered to keep: true while the budget
  // has room for it beside a little left to the reservations (up to RESERVEDFLOOR, which
  // they take and give back at every seek); once full, only for a block asked for twice
  // before not long ago, so that a run of seeks over more than the budget holds reads a
  // span for most of them instead of a block that would only push another out.
  bool may_keep(int64_t AT);
  // Holds block AT / BLOCKBYTES: BYTES (from new_block), of which the first LENGTH are the
  // file's, read by the caller. Blocks of any file, the least recently used first, go
  // to make room. False, with nothing held, when the budget cannot take it at all.
  bool keep(int64_t AT, std::unique_ptr<uint8_t[]> BYTES, int64_t LENGTH);
  // After LEN bytes from DAT were written at AT: the blocks they touch take them, and a
  // block grows by the bytes that follow on from its end (an append); a gap is not known,
  // and the block keeps what it had.
  void write(int64_t AT, const void* DAT, int64_t LEN) noexcept;
  // Lets the blocks that LEN bytes at AT touch go.
  void forget(int64_t AT, int64_t LEN) noexcept;
  // Lets every block of the file go.
  void drop() noexcept;
  // What this file's blocks cost now (bytes and bookkeeping).
  int64_t bytes() const;
  // Starts fetching the place that says whether the block around AT is held.
  void prefetch(int64_t AT) const {
    const auto number = static_cast<size_t>(AT / BLOCKBYTES);
    if (AT >= 0 && number < where_.size()) __builtin_prefetch(&where_[number]);
  }

 private:
  friend struct cache_access;
  // Block number -> its place in the cache + 1 (0: not held). Resized by the owner's
  // thread only; entries are cleared by whichever thread makes room, under the mutex.
  std::vector<uint32_t> where_;
  int64_t bytes_ = 0;
};

// Bytes a file holds beside its blocks that count in the budget (an index file's kept
// pages, a tag's decoded interior pages): granted while all reservations together stay
// within half the budget, and past it while this one holds less than RESERVEDFLOOR and
// all together stay within three quarters; blocks go to make room. Not copyable; the
// destructor gives them back.
class reservation {
 public:
  reservation() = default;
  ~reservation() { clear(); }
  reservation(const reservation&) = delete;
  reservation& operator=(const reservation&) = delete;

  // Reserves BYTES more; false, with nothing reserved, where the rule above refuses.
  bool grow(int64_t BYTES);
  void shrink(int64_t BYTES) noexcept;
  void clear() noexcept;
  int64_t bytes() const { return bytes_; }

 private:
  int64_t bytes_ = 0;
};

}  // namespace Morvane6BlockCache
