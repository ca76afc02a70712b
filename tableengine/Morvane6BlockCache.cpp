#include "tableengine/Morvane6BlockCache.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

namespace Morvane6BlockCache {

// The cache's state, reached through the friend so that file_blocks keeps its members
// private.
struct cache_access {
  // One held block. A free place has no owner.
  struct place {
    file_blocks* owner = nullptr;
    int64_t number = 0;
    std::unique_ptr<uint8_t[]> bytes;
    int64_t length = 0;  // the file's bytes in it
    bool used = false;   // read since the clock's hand last passed
  };

  std::mutex lock;
  std::vector<place> places;
  std::vector<uint32_t> free_places;
  size_t hand = 0;
  int64_t held = 0;      // what the blocks cost
  int64_t reserved = 0;  // what the reservations hold
  int64_t blocks = 0;
  // The blocks asked for lately that were not kept, the oldest overwritten first: a block
  // asked for again while the budget is full is kept.
  struct asked_block {
    const file_blocks* owner = nullptr;
    int64_t number = -1;
    int asks = 0;  // refused since it was noted
  };
  std::vector<asked_block> asked;
  size_t asked_next = 0;

  // A block costs its whole allocation, also the short last block of a file (appends go
  // on into it): what the budget counts is what the program holds.
  static constexpr int64_t kCost = BLOCKBYTES + BLOCKOVERHEAD;
  // The room left to the reservations, as much as they hold up to this, that a block
  // is not read into while the budget has room. Reservations come and go by a few KiB
  // at every seek (a tag takes a decoded page onto its path and keeps it again after):
  // without the room, each time one gave bytes back a block would be read whole into
  // them and pushed out again when the next was granted, a block read for every few
  // seeks over many open tables.
  static constexpr int64_t kRoomKept = RESERVEDFLOOR;
  // Under a full budget a block is read to be kept at this ask within the window of
  // refusals (asked_before).
  static constexpr int kAsksToKeep = 3;
  static int64_t budget_now() {
    return std::max<int64_t>(Morvane6Globals::block_cache_budget.load(std::memory_order_relaxed),
                             0);
  }

  void release(uint32_t at) noexcept {
    place& p = places[at];
    p.owner->where_[static_cast<size_t>(p.number)] = 0;
    p.owner->bytes_ -= kCost;
    held -= kCost;
    --blocks;
    p.bytes.reset();
    p.owner = nullptr;
    p.used = false;
    free_places.push_back(at);
  }

  // The clock: a block read since the hand last passed gets another round; the first
  // one not read goes. False when no block is held.
  bool release_one() noexcept {
    if (blocks == 0) return false;
    for (size_t steps = 2 * places.size() + 1; steps > 0; --steps) {
      if (hand >= places.size()) hand = 0;
      place& p = places[hand];
      const auto at = static_cast<uint32_t>(hand++);
      if (!p.owner) continue;
      if (p.used) {
        p.used = false;
        continue;
      }
      release(at);
      return true;
    }
    return false;
  }

  // Lets blocks go until the blocks and reservations fit LIMIT.
  void fit(int64_t limit) noexcept {
    while (held + reserved > limit && release_one()) {
    }
  }

  uint32_t place_of(file_blocks& owner, int64_t number) const {
    const auto n = static_cast<size_t>(number);
    return number >= 0 && n < owner.where_.size() ? owner.where_[n] : 0;
  }

  // Whether the block was refused twice lately, this being its third ask; notes the ask.
  // Remembers a quarter as many as the budget holds blocks, 16 to 256: a block that
  // comes back twice within that many refusals is worth a place; a search of them costs
  // less than the read that follows a refusal. Twice, not once: over files many times
  // the budget read at random, a block comes back once within the window by chance often
  // enough that reading it whole, where a refusal reads a page, and pushing out a block
  // as likely to be read costs more than its hits spare; twice by chance is rare, and a
  // block read often comes back soon.
  bool asked_before(const file_blocks& owner, int64_t number, int64_t budget) {
    const auto size = static_cast<size_t>(std::clamp<int64_t>(budget / BLOCKBYTES / 4, 16, 256));
    if (asked.size() != size) {
      asked.assign(size, asked_block{});
      asked_next = 0;
    }
    for (asked_block& a : asked) {
      if (a.owner == &owner && a.number == number) {
        if (++a.asks < kAsksToKeep) return false;
        a = asked_block{};
        return true;
      }
    }
    asked[asked_next] = asked_block{&owner, number, 1};
    asked_next = (asked_next + 1) % size;
    return false;
  }
};

namespace {

// Never destroyed: files closed while the program ends still find it.
cache_access& cache() {
  static cache_access* const state = new cache_access;
  return *state;
}

}  // namespace

int64_t budget() { return cache_access::budget_now(); }

void set_budget(int64_t BYTES) {
  Morvane6Globals::block_cache_budget.store(std::max<int64_t>(BYTES, 0), std::memory_order_relaxed);
  cache_access& c = cache();
  std::lock_guard guard(c.lock);
  c.fit(cache_access::budget_now());
}

int64_t bytes_held() {
  cache_access& c = cache();
  std::lock_guard guard(c.lock);
  return c.held + c.reserved;
}

int64_t blocks_held() {
  cache_access& c = cache();
  std::lock_guard guard(c.lock);
  return c.blocks;
}

file_blocks::~file_blocks() { drop(); }

lookup file_blocks::read(int64_t AT, void* DAT, uint32_t LEN) {
  if (where_.empty() || AT < 0) return lookup::absent;
  const int64_t number = AT / BLOCKBYTES;
  const int64_t from = AT - number * BLOCKBYTES;
  if (from + LEN > BLOCKBYTES) return lookup::absent;
  cache_access& c = cache();
  std::lock_guard guard(c.lock);
  const uint32_t at = c.place_of(*this, number);
  if (at == 0) return lookup::absent;
  cache_access::place& p = c.places[at - 1];
  if (from + LEN > p.length) return lookup::short_;
  std::memcpy(DAT, p.bytes.get() + from, LEN);
  p.used = true;
  return lookup::copied;
}

bool file_blocks::may_keep(int64_t AT) {
  const int64_t number = AT / BLOCKBYTES;
  if (AT < 0 || number >= MOSTBLOCKS) return false;
  cache_access& c = cache();
  std::lock_guard guard(c.lock);
  const int64_t limit = cache_access::budget_now();
  if (cache_access::kCost > limit - c.reserved) return false;
  const int64_t room_kept = std::min(c.reserved, cache_access::kRoomKept);
  return c.held + c.reserved + cache_access::kCost + room_kept <= limit ||
         c.asked_before(*this, number, limit);
}

bool file_blocks::keep(int64_t AT, std::unique_ptr<uint8_t[]> BYTES, int64_t LENGTH) {
  const int64_t number = AT / BLOCKBYTES;
  if (AT < 0 || number >= MOSTBLOCKS || LENGTH <= 0 || LENGTH > BLOCKBYTES) return false;
  cache_access& c = cache();
  std::lock_guard guard(c.lock);
  const int64_t limit = cache_access::budget_now();
  if (cache_access::kCost > limit - c.reserved) return false;
  if (const uint32_t was = c.place_of(*this, number)) c.release(was - 1);
  c.fit(limit - cache_access::kCost);
  if (static_cast<size_t>(number) >= where_.size())
    where_.resize(static_cast<size_t>(number) + 1, 0);
  uint32_t at = 0;
  if (!c.free_places.empty()) {
    at = c.free_places.back();
    c.free_places.pop_back();
  } else {
    at = static_cast<uint32_t>(c.places.size());
    c.places.emplace_back();
  }
  cache_access::place& p = c.places[at];
  p.owner = this;
  p.number = number;
  p.bytes = std::move(BYTES);
  p.length = LENGTH;
  // Read once already, by the caller: it earns its next round by being read again, so a
  // block read once and never again goes before those read often.
  p.used = false;
  where_[static_cast<size_t>(number)] = at + 1;
  bytes_ += cache_access::kCost;
  c.held += cache_access::kCost;
  ++c.blocks;
  return true;
}

void file_blocks::write(int64_t AT, const void* DAT, int64_t LEN) noexcept {
  if (where_.empty() || AT < 0 || LEN <= 0) return;
  const auto* src = static_cast<const uint8_t*>(DAT);
  cache_access& c = cache();
  std::lock_guard guard(c.lock);
  for (int64_t number = AT / BLOCKBYTES; number * BLOCKBYTES < AT + LEN; ++number) {
    const uint32_t at = c.place_of(*this, number);
    if (at == 0) continue;
    cache_access::place& p = c.places[at - 1];
    const int64_t start = number * BLOCKBYTES;
    const int64_t from = std::max(AT, start);
    const int64_t to = std::min(AT + LEN, start + BLOCKBYTES);
    if (from > start + p.length) continue;
    std::memcpy(p.bytes.get() + (from - start), src + (from - AT), static_cast<size_t>(to - from));
    p.length = std::max(p.length, to - start);
  }
}

void file_blocks::forget(int64_t AT, int64_t LEN) noexcept {
  if (where_.empty() || LEN <= 0) return;
  cache_access& c = cache();
  std::lock_guard guard(c.lock);
  for (int64_t number = std::max<int64_t>(AT, 0) / BLOCKBYTES;
       number * BLOCKBYTES < AT + LEN && static_cast<size_t>(number) < where_.size(); ++number)
    if (const uint32_t at = c.place_of(*this, number)) c.release(at - 1);
}

void file_blocks::drop() noexcept {
  if (where_.empty()) return;
  {
    cache_access& c = cache();
    std::lock_guard guard(c.lock);
    for (const uint32_t at : where_)
      if (at != 0) c.release(at - 1);
  }
  where_.clear();
  where_.shrink_to_fit();
}

int64_t file_blocks::bytes() const {
  cache_access& c = cache();
  std::lock_guard guard(c.lock);
  return bytes_;
}

bool reservation::grow(int64_t BYTES) {
  if (BYTES <= 0) return true;
  cache_access& c = cache();
  std::lock_guard guard(c.lock);
  const int64_t limit = cache_access::budget_now();
  // Within half the budget, first come first served; past it each reservation still
  // gets a little (the upper pages of every tree open, which every seek passes), up to
  // three quarters. (Measured over 40 open tables: decoded pages spare more reads than
  // the blocks they push out, up to about half.)
  const bool in_share = c.reserved + BYTES <= limit / 2;
  const bool in_floor = bytes_ + BYTES <= RESERVEDFLOOR && c.reserved + BYTES <= limit / 4 * 3;
  if (!in_share && !in_floor) return false;
  c.reserved += BYTES;
  bytes_ += BYTES;
  c.fit(limit);
  return true;
}

void reservation::shrink(int64_t BYTES) noexcept {
  BYTES = std::clamp<int64_t>(BYTES, 0, bytes_);
  if (BYTES == 0) return;
  cache_access& c = cache();
  std::lock_guard guard(c.lock);
  c.reserved -= BYTES;
  bytes_ -= BYTES;
}

void reservation::clear() noexcept { shrink(bytes_); }

}  // namespace Morvane6BlockCache
