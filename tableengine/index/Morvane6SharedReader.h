// The reader of an index file that other programs write while this one reads it: the
// change sign it reads are checked against, the reads made without the index lock and
// checked afterwards, the reads made under the lock, the change byte every program of
// this engine holds while it changes the file (or keeps changes out), and the watch over
// the steps of a walk. ZKobjIndexFile holds one and answers the formats, the tags and
// the handler through its own members (way_to_read, begin_unlocked_attempt,
// open_shared_find, watch_walk_step, steady_walk, ...), where each step is described;
// this unit keeps the state of those steps, as two states rather than a set of flags:
// the read under way and the walk step under way, which nest as the file's reads do (a
// seek's read inside a steady walk, an unlocked read inside a watched step).
//
// One object per index file, used by the thread that uses the file.
#pragma once

#include <cstdint>

class ZKobjIndexFile;
namespace Morvane6Index {
enum class walk_watch : uint8_t;
}

class shared_file_reader {
 public:
  // ZKobjIndexFile::way_to_read and end_unlocked_attempt.
  enum class read_way : uint8_t { direct, locked, unlocked };
  enum class attempt_end : uint8_t { stands, again, locked };

  // IXFILE owns this object; not owned.
  explicit shared_file_reader(ZKobjIndexFile& IXFILE) : file_(IXFILE) {}
  shared_file_reader(const shared_file_reader&) = delete;
  shared_file_reader& operator=(const shared_file_reader&) = delete;

  // The reads (ZKobjIndexFile's members of the same names).
  read_way way_to_read() const;
  bool begin_unlocked_attempt();
  attempt_end end_unlocked_attempt(bool FAILED);
  void abandon_unlocked_attempt() noexcept;
  bool open_shared_find();
  void close_shared_find() noexcept;
  // Whether a read that checks the change sign is open (unlocked or under the lock):
  // the pages of a shared file stay current, and the page cache serves it, only then.
  bool read_checked() const { return read_ != read_state::idle; }

  // The walks (ZKobjIndexFile's members of the same names).
  Morvane6Index::walk_watch watch_walk_step(bool STARTS);
  void open_step_window() noexcept { walk_ = walk_state::watched; }
  void close_step_window() noexcept { walk_ = walk_state::idle; }
  bool walk_disturbed() const { return walk_ == walk_state::disturbed; }
  // Whether a watched step is under way: every page it reads from the disk is followed
  // by check_walk_read().
  bool step_watched() const {
    return walk_ == walk_state::watched || walk_ == walk_state::disturbed;
  }
  void check_walk_read();
  void begin_steady_walk();
  void end_steady_walk() noexcept;

  // The change byte (ZKobjIndexFile::take_change_byte, let_go_change_byte).
  void take_change_byte(bool TO_WRITE);
  void let_go_change_byte(bool TO_WRITE) noexcept;
  // ZKobjIndexFile::mark_of_dead_writer.
  bool mark_of_dead_writer();

 private:
  // The change sign as it is now: the format's counter and mark, the file's size and
  // change time; false when the format gives none.
  struct change_sign {
    int64_t counter = 0;
    int64_t size = 0;
    int64_t changed_sec = 0;
    int64_t changed_nsec = 0;
    bool operator==(const change_sign&) const = default;
  };
  bool read_sign(change_sign& SIGN, bool& MARKED);
  // Whether SIGN is the one the pages of the present generation were read under.
  bool sign_stands(const change_sign& SIGN) const { return sign_known_ && SIGN == sign_; }
  void note_sign(const change_sign& SIGN, bool KNOWN) {
    sign_ = SIGN;
    sign_known_ = KNOWN;
  }

  // The read under way: none; a read without the index lock whose answer the sign read
  // after it decides (begin_unlocked_attempt); a read that holds the change byte, under
  // the index lock or in a steady walk's step (open_shared_find).
  enum class read_state : uint8_t { idle, unlocked_attempt, locked_read };
  // The walk step under way: none; a watched one, whose pages so far all came from the
  // state of the file its path was read under, or disturbed, one of them did not; or a
  // steady walk, for whose life no writer of this engine changes the file.
  enum class walk_state : uint8_t { idle, watched, disturbed, steady };

  ZKobjIndexFile& file_;
  read_state read_ = read_state::idle;
  walk_state walk_ = walk_state::idle;
  // The change sign as its last check found it: the pages of the present generation were
  // read while it stood (sign_known_ false: none).
  change_sign sign_;
  bool sign_known_ = false;
  // The holds of the change byte: the write one of a change cycle, and the nested reads.
  bool change_byte_to_write_ = false;
  int32_t change_byte_reads_ = 0;
};
