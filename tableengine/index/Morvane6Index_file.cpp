// The generic index file: naming and opening, page I/O with the table's cipher, the
// index lock of the lock protocols, the fan-out of record writes and the tag lookups.
#include <algorithm>
#include <cstring>
#include <exception>

#include "classlib/ScopeGuard.h"
#include "classlib/StdErr.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6System.h"
#include "tableengine/index/Morvane6Index.h"
#include "tableengine/index/Morvane6Index_pages.h"

using Morvane6Constants::ZKERRARGRANGE;
using Morvane6Constants::ZKERRINDEXCORRUPTED;
using Morvane6Constants::ZKERRINDEXKEYEMPTY;
using Morvane6Constants::ZKERRLOCKFAILED;
using Morvane6Constants::ZKERRNOFULLACCESS;

namespace {

// Reads larger than a page are not kept.
constexpr int32_t kMaxCachedPage = 8192;
// The kept pages: the upper levels of a tree of millions of keys.
constexpr int64_t kKeptBytes = 4 << 20;
// The pages read last that are not kept (a leaf read again, as a tag's top key is).
constexpr size_t kRecentPages = 4;
// The smallest page of the formats, and the most decoded interior entries a tag keeps
// (some 13 MB, the interior pages of a tree of about 2,000,000 keys).
constexpr int64_t kSmallestPage = 512;
constexpr int64_t kKeptEntriesMost = int64_t{1} << 17;
constexpr int64_t kHeldBlockBytes = Morvane6BlockCache::BLOCKBYTES;
// The unit in which a file open for exclusive use notes its page writes: every page of
// every format begins at a multiple of it.
constexpr int64_t kWrittenBlock = 512;
// The blocks noted at most (about 3 MiB of notes).
constexpr size_t kWrittenBlocksMost = size_t{1} << 16;

}  // namespace

ZKobjIndexFile::ZKobjIndexFile(ZKO_dBaseFld* PDB)
    : OWNER(PDB), EXACT(PDB ? PDB->ZKVEXACTMATCH : true) {}

ZKobjIndexFile::~ZKobjIndexFile() {
  // Tags first: their pages hold nothing the file still needs.
  TAGLIST.FREEALL();
  // A rebuild still staged is given up: the old file stays as it was.
  if (staged_from_ && DISKFILE) {
    const std::string temp = DISKFILE->FILENAME();
    DISKFILE->INTERNALCLOSEFILE();
    Morvane6System::sys_calls().unlink(temp.c_str());
  }
  DISKFILE.reset();
  staged_from_.reset();
}

bool ZKobjIndexFile::ADDTAG(std::string_view, std::string_view, std::string_view, bool, bool) {
  return false;
}
bool ZKobjIndexFile::DELETETAG(std::string_view) { return false; }
int32_t ZKobjIndexFile::GETAVAILPAGE() {
  if (allocation_step_ == 0) return -1;
  if (NEXTAVAIL == -1) RESETAVAILPAGE();
  const int32_t page = NEXTAVAIL;
  NEXTAVAIL += allocation_step_;
  return page;
}

int32_t ZKobjIndexFile::RESETAVAILPAGE() {
  if (allocation_step_ == 0) return -1;
  // A partial last page (another writer's, or a failed write's) is not overlapped.
  NEXTAVAIL = static_cast<int32_t>(allocation_end(block_unit_ * allocation_step_) / block_unit_);
  return NEXTAVAIL;
}
void ZKobjIndexFile::rebuild_tags() {}
void ZKobjIndexFile::reload_tags() {}
bool ZKobjIndexFile::EXTERNALCHANGE() { return false; }

std::unique_ptr<ZKO_DiskFile> ZKobjIndexFile::INDEXFILEOPEN(ZKO_dBaseFld* PDB, std::string_view FN,
                                                            std::string_view EX, bool READWRITE,
                                                            bool SHARED, bool CREATE,
                                                            bool OVERWRITE) {
  // 1. A blank name names no file: it would otherwise create one named by the
  // extension alone.
  std::string trimmed = Text::Trim(FN);
  if (trimmed.empty()) {
    INDEXNAME.clear();
    return nullptr;
  }
  std::string name = Morvane6Tools::CHANGEFILEEXTEMPTY(trimmed, EX);
  INDEXNAME = Morvane6Tools::extract_file_name(name);
  // 2.
  if (PDB && Morvane6Tools::extract_file_path(name).empty())
    name = Morvane6Tools::extract_file_path(PDB->FILENAME()) + name;
  // 3.-4.
  auto file = std::make_unique<ZKO_DiskFile>(name, READWRITE, SHARED);
  if (CREATE && !OVERWRITE && file->FILEEXIST()) CREATE = false;
  if (CREATE) {
    file = std::make_unique<ZKO_DiskFile>(name, true, false);
    file->ZKREWRITE();
    return file;
  }
  if (!file->FILEEXIST()) return nullptr;
  file->ZKRESET();
  // A rebuild killed before it moved its new file into place left that file beside it.
  Morvane6DiskHandler::remove_dead_scratch(file->FILENAME());
  // 5.
  return file;
}

std::string ZKobjIndexFile::disk_name() const {
  // A rebuild's scratch file is no name the caller knows: the file it replaces is.
  if (staged_from_) return staged_from_->FILENAME();
  return DISKFILE ? DISKFILE->FILENAME() : INDEXNAME;
}

int64_t ZKobjIndexFile::allocation_end(int32_t BLOCK) {
  if (!DISKFILE || BLOCK <= 0) return 0;
  int64_t size = DISKFILE->ZKFILESIZE();
  known_size_ = size;
  return (size + BLOCK - 1) / BLOCK * BLOCK;
}

bool ZKobjIndexFile::bytes_in_file(int64_t AT, int64_t SIZE) {
  if (!DISKFILE || AT < 0 || SIZE < 0) return false;
  if (AT + SIZE > known_size_) known_size_ = DISKFILE->ZKFILESIZE();
  return AT + SIZE <= known_size_;
}

void ZKobjIndexFile::mark_production(ZKO_dBaseFld* PDB) {
  // A read-only table cannot take the mark in its header.
  if (!PDB || !DISKFILE || PDB->INDEXFLAG != 0 || !PDB->FILEREADWRITE()) return;
  const std::string& table_name = PDB->FILENAME();
  const std::string expected = Morvane6Tools::change_file_ext(
      DISKFILE->FILENAME(), Morvane6Tools::extract_file_ext(table_name));
  if (!Text::SameText(expected, table_name)) return;
  PDB->INDEXFLAG = 1;
  PDB->WITHINDEX = true;
  PDB->DSTATUS = Updated;
  PDB->ZKHDRWRITE(false);
}

// ---------------------------------------------------------------- page I/O

void ZKobjIndexFile::cipher_chunks(uint8_t* buf, int32_t size, const std::string& key,
                                   int32_t mode) const {
  for (int32_t off = 0; off < size; off += Morvane6Index::CIPHERCHUNK) {
    int32_t len = std::min(Morvane6Index::CIPHERCHUNK, size - off);
    Morvane6DBF::DBENCRYPTION(key, buf + off, buf + off, mode, len);
  }
}

bool ZKobjIndexFile::judged_since(uint64_t GENERATION) const {
  return GENERATION < page_generation_ && GENERATION >= invalidated_at_ && DISKFILE &&
         !DISKFILE->FILESHARED() && allocation_step_ > 0;
}

bool ZKobjIndexFile::unwritten_since(int64_t BLOK, uint64_t LOADED) const {
  if (BLOK < 0 || !judged_since(LOADED)) return false;
  const int64_t from = BLOK * block_unit_;
  const int64_t to = from + int64_t{block_unit_} * allocation_step_;
  for (int64_t b = from / kWrittenBlock; b * kWrittenBlock < to; ++b) {
    const uint64_t* w = written_at_.find(b);
    if (w && *w > LOADED) return false;
  }
  return true;
}

bool ZKobjIndexFile::cache_usable() const {
  return DISKFILE && DISKFILE->FILEHANDLE() >= 0 &&
         (!DISKFILE->FILESHARED() || shared_.read_checked()) && !bypass_cache_ &&
         !(OWNER && OWNER->ZKVISENCRYPTED);
}

void ZKobjIndexFile::forget_pages(int64_t at, int32_t size, bool but_whole) noexcept {
  if (cached_pages_.empty()) return;
  // No page held starts further before AT than the largest is long.
  const int64_t from = std::max<int64_t>(at - std::max<int32_t>(largest_cached_, 1) + 1, 0);
  auto it = cached_pages_.lower_bound(from);
  while (it != cached_pages_.end() && it->first < at + size) {
    const auto size_of = static_cast<int64_t>(it->second.bytes.size());
    const int64_t end = it->first + size_of;
    if (end <= at || (but_whole && it->first == at && end == at + size)) {
      ++it;
      continue;
    }
    if (it->second.kept) {
      kept_bytes_ -= size_of;
      kept_reserved_.shrink(size_of);
    } else {
      std::erase(recent_reads_, it->first);
    }
    page_places_.erase(it->first);
    it = cached_pages_.erase(it);
  }
}

bool ZKobjIndexFile::pages_stay_current() {
  return DISKFILE && DISKFILE->FILEHANDLE() >= 0 &&
         (!DISKFILE->FILESHARED() || shared_.read_checked()) && !needs_rebuild_;
}

bool ZKobjIndexFile::read_change_sign(int64_t& COUNTER, bool& MARKED) {
  const int64_t at = change_mark_offset();
  const int32_t count_bytes = std::min(change_count_bytes(), 4);
  if (at < 0 || count_bytes <= 0 || at + 1 + count_bytes > Morvane6Index::CIPHERCHUNK) return false;
  // From the file's first byte, where an enciphered table's cipher begins.
  uint8_t head[Morvane6Index::CIPHERCHUNK];
  const auto span = static_cast<int32_t>(at + 1 + count_bytes);
  if (!read_past_cache(0, head, span)) return false;
  MARKED = head[at] == Morvane6Index::CHANGEMARK;
  COUNTER = 0;
  for (int32_t k = 0; k < count_bytes; ++k) COUNTER |= int64_t{head[at + 1 + k]} << (8 * k);
  return true;
}

bool ZKobjIndexFile::read_past_cache(int64_t BLOK, void* PAGE, int32_t SIZE) {
  ScopeGuard::restore_value past(bypass_cache_, true);
  return PAGEREAD(BLOK, PAGE, SIZE);
}

void ZKobjIndexFile::prefetch_page(int64_t BLOK) const {
  // Only the places: what they name is fetched when the page is read.
  page_places_.prefetch(BLOK * block_unit_);
  blocks_.prefetch(BLOK * block_unit_);
}

void ZKobjIndexFile::place_page(page_place IT) {
  page_places_.put(IT->first, page_spot{IT, IT->second.bytes.data(), IT->second.bytes.size()});
}

int64_t ZKobjIndexFile::kept_interior_entries() const {
  // Every page of a tag but its root is named by one entry of an interior page, and
  // every page belongs to one tag: the file's pages (none smaller than 512 bytes) bound
  // the interior entries of all its tags together, so the pages kept, about 100 bytes
  // an entry, cost memory in step with the file. A 1,000,000-key NDX file of 30 MB
  // keeps its 59,000 interior entries, about 6 MB.
  struct stat st {};
  if (!DISKFILE || DISKFILE->FILEHANDLE() < 0 ||
      Morvane6System::sys_calls().fstat(DISKFILE->FILEHANDLE(), &st) != 0)
    return Morvane6Index::KEPTENTRIESLEAST;
  return std::clamp<int64_t>(st.st_size / kSmallestPage, Morvane6Index::KEPTENTRIESLEAST,
                             kKeptEntriesMost);
}

void ZKobjIndexFile::drop_cached_pages() {
  known_size_ = -1;
  ++page_generation_;
  invalidated_at_ = page_generation_;
  written_at_.clear();
  cached_pages_.clear();
  largest_cached_ = 0;
  page_places_.clear();
  recent_reads_.clear();
  kept_bytes_ = 0;
  kept_reserved_.clear();
  blocks_.drop();
  last_read_ = -1;
}

void ZKobjIndexFile::keep_last_read() {
  // A page read from a held block stays there; only one read on its own is kept.
  const page_spot* place = last_read_ >= 0 ? page_places_.find(last_read_) : nullptr;
  CachedPage* page = place ? &place->it->second : nullptr;
  if (!page || page->kept) return;
  const auto size = static_cast<int64_t>(page->bytes.size());
  if (kept_bytes_ + size > kKeptBytes || !kept_reserved_.grow(size)) return;
  std::erase(recent_reads_, last_read_);
  page->kept = true;
  kept_bytes_ += size;
}

bool ZKobjIndexFile::may_hold_blocks() const {
  // A shared file's blocks stand for what it held under the sign last found; outside a
  // read that checks the sign they are neither read nor kept.
  return DISKFILE && (!DISKFILE->FILESHARED() || shared_.read_checked());
}

bool ZKobjIndexFile::hold_block_of(int64_t AT, int32_t SIZE, uint8_t* BUF) {
  const int64_t start = AT / kHeldBlockBytes * kHeldBlockBytes;
  // A read that runs into the next block is read alone.
  if (AT + SIZE > start + kHeldBlockBytes || !may_hold_blocks() || !blocks_.may_keep(AT))
    return false;
  auto bytes = Morvane6BlockCache::new_block();
  const int64_t got = DISKFILE->ZKREAD(start, bytes.get(), static_cast<uint32_t>(kHeldBlockBytes));
  // A short read is never kept: the page may still be written.
  if (got < AT - start + SIZE) return false;
  std::memcpy(BUF, bytes.get() + (AT - start), static_cast<size_t>(SIZE));
  blocks_.keep(start, std::move(bytes), got);
  return true;
}

bool ZKobjIndexFile::PAGEREAD(int64_t BLOK, void* PAGE, int32_t SIZE) {
  const int64_t at = BLOK * block_unit_;
  if (!DISKFILE || SIZE < 0) return false;
  require_usable();
  auto* buf = static_cast<uint8_t*>(PAGE);
  const bool cache = cache_usable() && SIZE > 0 && SIZE <= kMaxCachedPage;
  last_read_ = -1;
  if (cache) {
    // The place holds the bytes' address: one step from the lookup to the page.
    const page_spot* hit = page_places_.find(at);
    if (hit && hit->size == static_cast<size_t>(SIZE)) {
      std::memcpy(buf, hit->data, static_cast<size_t>(SIZE));
      last_read_ = at;
      return true;
    }
    const Morvane6BlockCache::lookup found = blocks_.read(at, buf, static_cast<uint32_t>(SIZE));
    if (found == Morvane6BlockCache::lookup::copied) return true;
    // A file open for exclusive use reads the block of 64 KiB around the page and holds
    // it where the cache takes it: random seeks over a file that fits then hold all of
    // it after a few hundred reads, where one read for each page would follow otherwise.
    if (found == Morvane6BlockCache::lookup::absent && hold_block_of(at, SIZE, buf)) return true;
  }
  const int64_t got = DISKFILE->ZKREAD(at, buf, static_cast<uint32_t>(SIZE));
  if (shared_.step_watched() && !bypass_cache_) shared_.check_walk_read();
  if (got < SIZE) std::fill(buf + std::max<int64_t>(got, 0), buf + SIZE, uint8_t{0});
  if (OWNER && OWNER->ZKVISENCRYPTED) cipher_chunks(buf, SIZE, OWNER->ZKVPASSWORDIN, 0);
  // A short read is never kept: the page may still be written.
  if (cache && got == SIZE) {
    forget_pages(at, SIZE);
    largest_cached_ = std::max(largest_cached_, SIZE);
    // The oldest of the recent reads makes room, and its place and buffer take this one:
    // a seek's leaf read allocates nothing.
    decltype(cached_pages_)::node_type place;
    if (recent_reads_.size() >= kRecentPages) {
      const int64_t oldest = recent_reads_.front();
      recent_reads_.erase(recent_reads_.begin());
      page_places_.erase(oldest);
      place = cached_pages_.extract(oldest);
    }
    if (place) {
      place.key() = at;
      place.mapped().kept = false;
      place.mapped().bytes.assign(buf, buf + SIZE);
      place_page(cached_pages_.insert(std::move(place)).position);
    } else {
      auto added = cached_pages_.try_emplace(at).first;
      added->second.bytes.assign(buf, buf + SIZE);
      place_page(added);
    }
    recent_reads_.push_back(at);
    last_read_ = at;
  }
  return got == SIZE;
}

bool ZKobjIndexFile::PAGEWRITE(int64_t BLOK, const void* PAGE, int32_t SIZE) {
  const int64_t at = BLOK * block_unit_;
  if (!DISKFILE || SIZE < 0) return false;
  ++page_generation_;
  require_usable();
  // The mark goes to disk before the first write of a change cycle.
  if (change_open_ && !mark_on_disk_ && !writing_mark_) {
    ScopeGuard::on_failure refuse([this] { mark_needs_rebuild(); });
    write_mark(Morvane6Index::CHANGEMARK);
    mark_on_disk_ = true;
  }
  // A write that covers the mark's byte keeps the mark as it stands on disk: the
  // formats compose their headers without it.
  const int64_t mark_at = writing_mark_ ? -1 : change_mark_offset();
  const bool covers_mark = mark_at >= at && mark_at < at + SIZE;
  // So does one that covers a shared file's change count: only a mark changes it.
  const int32_t count_bytes =
      mark_at >= 0 && DISKFILE->FILESHARED() ? std::min(change_count_bytes(), 4) : 0;
  const bool covers_count =
      count_bytes > 0 && mark_at + 1 < at + SIZE && mark_at + 1 + count_bytes > at;
  const uint32_t count = !covers_count         ? 0
                         : count_on_disk_ >= 0 ? static_cast<uint32_t>(count_on_disk_)
                                               : count_in_file();
  const bool encrypted = OWNER && OWNER->ZKVISENCRYPTED;
  const page_spot* was_place = page_places_.find(at);
  CachedPage* was = was_place ? &was_place->it->second : nullptr;
  const bool was_whole = was && was->bytes.size() == static_cast<size_t>(SIZE);
  const bool was_kept = was_whole && was->kept;
  // A page kept already takes the written bytes where it is; until the write is done
  // it is gone as every other page it covers is. So are the held blocks it touches.
  const bool in_place = cache_usable() && was_kept;
  forget_pages(at, SIZE, in_place);
  const void* image = PAGE;
  if (encrypted || covers_mark || covers_count) {
    cipher_buf_.assign(static_cast<const uint8_t*>(PAGE), static_cast<const uint8_t*>(PAGE) + SIZE);
    if (covers_mark)
      cipher_buf_[static_cast<size_t>(mark_at - at)] =
          mark_on_disk_ ? Morvane6Index::CHANGEMARK : uint8_t{0};
    for (int32_t k = 0; covers_count && k < count_bytes; ++k) {
      const int64_t byte_at = mark_at + 1 + k;
      if (byte_at >= at && byte_at < at + SIZE)
        cipher_buf_[static_cast<size_t>(byte_at - at)] = static_cast<uint8_t>(count >> (8 * k));
    }
    if (encrypted) cipher_chunks(cipher_buf_.data(), SIZE, OWNER->ZKVPASSWORDOUT, 1);
    image = cipher_buf_.data();
  }
  // Noted before the write: pages decoded before it no longer tell what the file holds
  // there, also when it fails halfway.
  if (!DISKFILE->FILESHARED() && SIZE > 0) {
    // A long run of writes all over a large file forgets the decoded pages once rather
    // than noting every block it ever wrote.
    if (written_at_.size() >= kWrittenBlocksMost) {
      written_at_.clear();
      invalidated_at_ = page_generation_;
    }
    for (int64_t b = at / kWrittenBlock; b * kWrittenBlock < at + SIZE; ++b)
      written_at_.put(b, page_generation_);
  }
  ScopeGuard::on_exit refuse([this, in_place, at, SIZE]() noexcept {
    if (in_place) forget_pages(at, SIZE);
    blocks_.forget(at, SIZE);
    if (change_open_) mark_needs_rebuild();
  });
  DISKFILE->ZKWRITE(at, image, static_cast<uint32_t>(SIZE));
  refuse.dismiss();
  // The file reaches at least as far as what was just written.
  if (known_size_ >= 0) known_size_ = std::max(known_size_, at + SIZE);
  // The blocks held take what now lies on disk; a kept page stays kept with the page
  // as written (the path is read again next).
  blocks_.write(at, image, SIZE);
  if (in_place) std::memcpy(was->bytes.data(), PAGE, static_cast<size_t>(SIZE));
  return true;
}

void ZKobjIndexFile::IXENCRYPT() {
  if (!DISKFILE || !OWNER) return;
  drop_cached_pages();
  const int64_t blocks = DISKFILE->ZKFILESIZE() / Morvane6Index::CIPHERCHUNK;
  uint8_t block[Morvane6Index::CIPHERCHUNK];
  for (int64_t b = 0; b < blocks; ++b) {
    int64_t at = b * Morvane6Index::CIPHERCHUNK;
    if (DISKFILE->ZKREAD(at, block, sizeof block) != static_cast<int64_t>(sizeof block)) break;
    Morvane6DBF::DBENCRYPTION(OWNER->ZKVPASSWORDIN, block, block, 0, sizeof block);
    Morvane6DBF::DBENCRYPTION(OWNER->ZKVPASSWORDOUT, block, block, 1, sizeof block);
    DISKFILE->ZKWRITE(at, block, sizeof block);
  }
  ++page_generation_;
  invalidated_at_ = page_generation_;
  written_at_.clear();
}

bool ZKobjIndexFile::RENAME(std::string_view NEWNAME) {
  if (!DISKFILE) return false;
  std::string name =
      Morvane6Tools::change_file_ext(NEWNAME, Morvane6Tools::extract_file_ext(INDEXNAME));
  bool ok = DISKFILE->ZKRENAME(name);
  if (ok) INDEXNAME = Morvane6Tools::extract_file_name(name);
  return ok;
}

void ZKobjIndexFile::truncate_file(uint32_t SIZE) {
  if (!DISKFILE) return;
  drop_cached_pages();
  // A cut that takes the mark's byte away takes the mark with it.
  if (mark_on_disk_ && change_mark_offset() >= static_cast<int64_t>(SIZE)) mark_on_disk_ = false;
  if (DISKFILE->FILEFULLYLOCKED()) {
    DISKFILE->ZKTRUNCATE(SIZE);
    return;
  }
  // A refused lock leaves the file not fully locked, so the truncation raises the
  // full-access message below.
  if (!DISKFILE->ZKLOCKFILE()) {
    DISKFILE->ZKTRUNCATE(SIZE);
    return;
  }
  ScopeGuard::on_exit unlock([this] { DISKFILE->ZKUNLOCK(); });
  DISKFILE->ZKTRUNCATE(SIZE);
}

// ---------------------------------------------------------------- rebuilds

void ZKobjIndexFile::leave_old_file() {
  for (ZKobjIndexTag* tag : TAGLIST) {
    try {
      tag->TAGCLOSE();
    } catch (...) {
      // The path is gone even then; the rebuild writes every page again.
    }
  }
}

void ZKobjIndexFile::claim_sole_use() {
  if (!DISKFILE || staged_from_ || !DISKFILE->FILESHARED() || DISKFILE->sole_use()) return;
  if (DISKFILE->LOCKCOUNT() == 0) {
    if (!DISKFILE->ZKLOCKFILE())
      throw EMorvaneError(ZKERRNOFULLACCESS, "Truncate", DISKFILE->FILENAME());
    DISKFILE->ZKUNLOCK();
  }
  if (!DISKFILE->take_sole_use())
    throw EMorvaneError(ZKERRNOFULLACCESS, "Reindex", DISKFILE->FILENAME());
}

void ZKobjIndexFile::release_sole_use() noexcept {
  if (DISKFILE && !staged_from_) DISKFILE->end_sole_use();
}

std::string ZKobjIndexFile::stage_rebuild() {
  if (!DISKFILE) return {};
  if (staged_from_) return DISKFILE->FILENAME();
  // 1. A file that others go on using under their own descriptors would not see the
  // new one: a shared file is rebuilt only when this object is its one holder.
  claim_sole_use();
  // 2. The old file as current as it can be made, in case the rebuild is given up.
  leave_old_file();
  // 3. The new file beside it, holding the old header bytes the format starts from.
  std::unique_ptr<ZKO_DiskFile> fresh;
  {
    ScopeGuard::on_failure release([this] { DISKFILE->end_sole_use(); });
    fresh = Morvane6DiskHandler::create_beside(DISKFILE->FILENAME());
  }
  drop_cached_pages();
  staged_from_ = std::move(DISKFILE);
  DISKFILE = std::move(fresh);
  NEXTAVAIL = -1;
  // The new file has no mark and is built whole; the old one keeps its state in case
  // the rebuild is given up.
  staged_needs_rebuild_ = needs_rebuild_;
  staged_mark_on_disk_ = mark_on_disk_;
  forget_mark();
  {
    // Should the discard fail too, the rebuild's own error is the one reported.
    ScopeGuard::on_failure give_up([this] { discard_rebuild(); });
    const int32_t keep = rebuild_keep_bytes();
    if (keep > 0) {
      // Copied as stored: an enciphered table's header stays enciphered with its key.
      std::vector<uint8_t> head(static_cast<size_t>(keep));
      if (staged_from_->ZKREAD(0, head.data(), static_cast<uint32_t>(keep)) < keep)
        throw EMorvaneError(ZKERRINDEXCORRUPTED, staged_from_->FILENAME());
      // The old file's mark does not come along (an enciphered header is written
      // again by the build, which puts the byte right).
      const int64_t mark_at = change_mark_offset();
      if (mark_at >= 0 && mark_at < keep && !(OWNER && OWNER->ZKVISENCRYPTED))
        head[static_cast<size_t>(mark_at)] = 0;
      DISKFILE->ZKWRITE(0, head.data(), static_cast<uint32_t>(keep));
    }
    // 4. Every tag built in the new file.
    rebuild_tags();
  }
  return DISKFILE->FILENAME();
}

void ZKobjIndexFile::install_rebuild() {
  if (!staged_from_) return;
  {
    ScopeGuard::on_failure give_up([this] { discard_rebuild(); });
    staged_from_->replace_with(*DISKFILE);
  }
  back_on_staged_from();
}

void ZKobjIndexFile::adopt_rebuild() {
  if (!staged_from_) return;
  staged_from_->continue_on(*DISKFILE);
  back_on_staged_from();
}

void ZKobjIndexFile::back_on_staged_from() {
  DISKFILE = std::move(staged_from_);
  drop_cached_pages();
  NEXTAVAIL = -1;
}

void ZKobjIndexFile::discard_rebuild() {
  if (!staged_from_) return;
  // The tags point into the new file: they go before it does.
  TAGLIST.FREEALL();
  const std::string temp = DISKFILE->FILENAME();
  DISKFILE->INTERNALCLOSEFILE();
  Morvane6System::sys_calls().unlink(temp.c_str());
  DISKFILE = std::move(staged_from_);
  DISKFILE->end_sole_use();
  drop_cached_pages();
  NEXTAVAIL = -1;
  forget_mark();
  mark_on_disk_ = staged_mark_on_disk_;
  reload_tags();
  if (staged_needs_rebuild_) mark_needs_rebuild();
}

bool ZKobjIndexFile::read_rebuilt_page(int64_t BLOK, void* PAGE, int32_t SIZE) {
  if (!staged_from_ || SIZE < 0) return false;
  const int64_t got = staged_from_->ZKREAD(BLOK * block_unit_, PAGE, static_cast<uint32_t>(SIZE));
  if (got < SIZE) return false;
  if (OWNER && OWNER->ZKVISENCRYPTED)
    cipher_chunks(static_cast<uint8_t*>(PAGE), SIZE, OWNER->ZKVPASSWORDIN, 0);
  return true;
}

int64_t ZKobjIndexFile::carry_tree(const ZKobjIndexTag& TAG, int64_t ROOT, const tree_form& FORM,
                                   int64_t& FIRST, int64_t& LAST) {
  const std::string old_name = disk_name();
  const auto corrupted = [&] {
    return EMorvaneError(ZKERRINDEXCORRUPTED, old_name + "->" + TAG.TAGNAME);
  };
  if (!staged_from_ || FORM.page_size <= 0) throw corrupted();
  // 1. The pages breadth-first from the root, each once; a tree cannot hold more pages
  // than the old file does.
  const int64_t most = staged_from_->ZKFILESIZE() / FORM.page_size + 1;
  const auto size = static_cast<size_t>(FORM.page_size);
  std::vector<int64_t> order{ROOT};
  std::map<int64_t, size_t> place{{ROOT, 0}};
  std::vector<std::vector<uint8_t>> pages;
  std::vector<int64_t> children;
  for (size_t k = 0; k < order.size(); ++k) {
    std::vector<uint8_t> bytes(size);
    if (!read_rebuilt_page(order[k], bytes.data(), FORM.page_size)) throw corrupted();
    children.clear();
    if (!FORM.children(bytes.data(), children)) throw corrupted();
    for (int64_t child : children) {
      if (place.contains(child)) throw corrupted();
      place.emplace(child, order.size());
      order.push_back(child);
      if (static_cast<int64_t>(order.size()) > most) throw corrupted();
    }
    pages.push_back(std::move(bytes));
  }
  // 2. Their new numbers, in the same order.
  std::vector<int64_t> fresh(order.size());
  for (int64_t& n : fresh) n = GETAVAILPAGE();
  const std::function<int64_t(int64_t)> new_of = [&](int64_t old) -> int64_t {
    const auto at = place.find(old);
    return at == place.end() ? -1 : fresh[at->second];
  };
  // 3. Each page relinked and written.
  for (size_t k = 0; k < pages.size(); ++k) {
    FORM.relink(pages[k].data(), new_of, k == 0 ? 0 : fresh[k - 1]);
    PAGEWRITE(fresh[k], pages[k].data(), FORM.page_size);
  }
  FIRST = fresh.front();
  LAST = fresh.back();
  return fresh.front();
}

void ZKobjIndexFile::REINDEX() {
  if (!DISKFILE) return;
  stage_rebuild();
  install_rebuild();
}

// ---------------------------------------------------------------- the change mark

int64_t ZKobjIndexFile::change_mark_offset() const { return -1; }

void ZKobjIndexFile::require_usable() const {
  if (needs_rebuild_) throw EMorvaneError(ZKERRINDEXCORRUPTED, disk_name());
}

void ZKobjIndexFile::require_tags_kept() const {
  for (const ZKobjIndexTag* tag : TAGLIST) tag->require_compiled(true);
}

void ZKobjIndexFile::mark_needs_rebuild() noexcept {
  // Nothing read before is vouched for once the tree may be half changed.
  drop_cached_pages();
  needs_rebuild_ = true;
  change_open_ = false;
  count_on_disk_ = -1;
  // The change ends here: other programs now see the mark as a failed writer's.
  let_go_change_byte(true);
}

void ZKobjIndexFile::mark_for_rebuild() {
  if (DISKFILE && !mark_on_disk_ && change_mark_offset() >= 0) {
    // Written even when an earlier failure already refused the file in memory. A mark
    // that cannot be written leaves the file in memory as it was.
    ScopeGuard::restore_value usable(needs_rebuild_, false);
    write_mark(Morvane6Index::CHANGEMARK);
    mark_on_disk_ = true;
  }
  mark_needs_rebuild();
}

void ZKobjIndexFile::start_rebuild() {
  needs_rebuild_ = false;
  change_open_ = false;
  let_go_change_byte(true);
}

void ZKobjIndexFile::forget_mark() noexcept {
  needs_rebuild_ = false;
  change_open_ = false;
  count_on_disk_ = -1;
  mark_on_disk_ = false;
  let_go_change_byte(true);
}

void ZKobjIndexFile::begin_change() {
  require_usable();
  if (change_open_ || !DISKFILE || change_mark_offset() < 0) return;
  // The change byte first: held, no other writer of any protocol is in its change, so
  // a mark found now was left by a sharing program that failed or died in its update,
  // and the tree is not to be trusted.
  take_change_byte(true);
  if (DISKFILE->FILESHARED() && mark_in_file()) {
    mark_needs_rebuild();
    require_usable();
  }
  change_open_ = true;
}

void ZKobjIndexFile::begin_change_marked() {
  begin_change();
  if (!change_open_ || mark_on_disk_) return;
  // A failed one-byte write changed nothing else: the tree is as it was, and should the
  // byte have reached the disk after all, the next cycle finds it and refuses the file.
  // An enciphered mark is written with the whole chunk around it, which a failure may
  // leave half written.
  ScopeGuard::on_failure undo([this] {
    if (OWNER && OWNER->ZKVISENCRYPTED) {
      mark_needs_rebuild();
    } else {
      change_open_ = false;
      let_go_change_byte(true);
    }
  });
  write_mark(Morvane6Index::CHANGEMARK);
  mark_on_disk_ = true;
}

void ZKobjIndexFile::end_change() {
  change_open_ = false;
  count_on_disk_ = -1;
  // Let go once the mark is cleared (or, failing that, the file refused), never before:
  // another program must not see the mark while the byte is free and this one lives.
  ScopeGuard::on_exit let_go([this]() noexcept { let_go_change_byte(true); });
  if (!mark_on_disk_ || needs_rebuild_ || !DISKFILE) return;
  ScopeGuard::on_failure refuse([this] { mark_needs_rebuild(); });
  write_mark(0);
  mark_on_disk_ = false;
}

void ZKobjIndexFile::write_mark(uint8_t VALUE) {
  const int64_t at = change_mark_offset();
  if (at < 0 || !DISKFILE) return;
  ScopeGuard::restore_value marking(writing_mark_, true);
  // The mark and, set on a shared file, the next change count after it: one write.
  const int32_t count_bytes =
      VALUE != 0 && DISKFILE->FILESHARED() ? std::min(change_count_bytes(), 4) : 0;
  uint8_t bytes[5] = {VALUE, 0, 0, 0, 0};
  uint32_t count = 0;
  if (count_bytes > 0) {
    count = count_in_file() + 1;
    for (int32_t k = 0; k < count_bytes; ++k) bytes[1 + k] = static_cast<uint8_t>(count >> (8 * k));
  }
  const auto size = static_cast<uint32_t>(1 + count_bytes);
  if (OWNER && OWNER->ZKVISENCRYPTED) {
    // The cipher works on whole chunks: the chunk holding the mark is written again.
    const int64_t chunk = at / Morvane6Index::CIPHERCHUNK * Morvane6Index::CIPHERCHUNK;
    uint8_t buf[Morvane6Index::CIPHERCHUNK];
    PAGEREAD(chunk, buf, Morvane6Index::CIPHERCHUNK);
    std::copy(bytes, bytes + size, buf + (at - chunk));
    PAGEWRITE(chunk, buf, Morvane6Index::CIPHERCHUNK);
  } else {
    forget_pages(at, static_cast<int32_t>(size));
    ScopeGuard::on_exit drop([this, at, size]() noexcept { blocks_.forget(at, size); });
    DISKFILE->ZKWRITE(at, bytes, size);
    drop.dismiss();
    blocks_.write(at, bytes, size);
  }
  if (count_bytes > 0) count_on_disk_ = count;
}

uint32_t ZKobjIndexFile::count_in_file() {
  int64_t count = 0;
  bool marked = false;
  return ZKobjIndexFile::read_change_sign(count, marked) ? static_cast<uint32_t>(count) : 0;
}

bool ZKobjIndexFile::mark_in_file() {
  const int64_t at = change_mark_offset();
  if (at < 0 || !DISKFILE || DISKFILE->FILEHANDLE() < 0) return false;
  uint8_t value = 0;
  if (OWNER && OWNER->ZKVISENCRYPTED) {
    const int64_t chunk = at / Morvane6Index::CIPHERCHUNK * Morvane6Index::CIPHERCHUNK;
    uint8_t buf[Morvane6Index::CIPHERCHUNK];
    if (DISKFILE->ZKREAD(chunk, buf, sizeof buf) != static_cast<int64_t>(sizeof buf)) return false;
    Morvane6DBF::DBENCRYPTION(OWNER->ZKVPASSWORDIN, buf, buf, 0, sizeof buf);
    value = buf[at - chunk];
  } else if (DISKFILE->ZKREAD(at, &value, 1) != 1) {
    return false;
  }
  return value == Morvane6Index::CHANGEMARK;
}

bool ZKobjIndexFile::refuse_marked_file() {
  if (!mark_in_file()) return false;
  // The mark of a live sharing program's update stands while that program holds the
  // change byte; only that byte tells, whatever other locks programs hold on the file
  // (a reader's index lock, a seek of ClipLock's).
  if (DISKFILE->FILESHARED() && !mark_of_dead_writer()) return false;
  if (Morvane6Index::OPENMARKEDFORREBUILD) return true;
  CREATEOK = false;
  throw EMorvaneError(ZKERRINDEXCORRUPTED, disk_name());
}

void ZKobjIndexFile::adopt_mark() noexcept {
  mark_on_disk_ = true;
  mark_needs_rebuild();
}

// ---------------------------------------------------------------- record writes

bool ZKobjIndexFile::TAGUPDATE(int32_t AKEY, bool ISAPPEND) {
  // Another program may have grown a shared file since the last allocation. A file open
  // for exclusive use grows by this object's allocations alone, unless an update that
  // failed left one unwritten: then the file's size is asked again.
  if (!DISKFILE || DISKFILE->FILESHARED()) NEXTAVAIL = -1;
  ScopeGuard::on_failure ask_again([this]() noexcept { NEXTAVAIL = -1; });
  require_usable();
  bool changed = false;
  for (ZKobjIndexTag* tag : TAGLIST)
    if (tag->KEYUPDATE(AKEY, ISAPPEND)) changed = true;
  return changed;
}

void ZKobjIndexFile::close_tags() {
  // A file that needs a rebuild writes nothing more.
  if (needs_rebuild_) {
    for (ZKobjIndexTag* tag : TAGLIST) tag->TAGCLOSE();
    return;
  }
  std::exception_ptr first;
  for (ZKobjIndexTag* tag : TAGLIST) {
    try {
      tag->TAGCLOSE();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
  write_close_state();
  end_change();
}

void ZKobjIndexFile::close_tags_noexcept() noexcept {
  try {
    close_tags();
  } catch (const std::exception& e) {
    StdErr::WriteLn(std::string("Error closing index ") + disk_name() + ": " + e.what());
  } catch (...) {
    StdErr::WriteLn(std::string("Error closing index ") + disk_name());
  }
}

// ---------------------------------------------------------------- locks

void ZKobjIndexFile::IXSETLOCKPROTOCOL(ZKsetLokProtocol LOKPROTOCOL) {
  DFLOCKSTYLE = LOKPROTOCOL;
  switch (LOKPROTOCOL) {
    case ZKsetLokProtocol::DB4Lock:
      DFDIRTYREADMIN = 0x40000000u;
      DFDIRTYREADMAX = 0xEFFFFFFFu;
      DFDIRTYREADRNG = 0xB0000000u;
      break;
    case ZKsetLokProtocol::ClipLock:
      DFDIRTYREADMIN = DFDIRTYREADMAX = DFDIRTYREADRNG = 1000000000u;
      break;
    case ZKsetLokProtocol::Default:
    case ZKsetLokProtocol::FoxLock:
      DFDIRTYREADMIN = 0x40000000u;
      DFDIRTYREADMAX = 0x7FFFFFFEu;
      DFDIRTYREADRNG = 0x3FFFFFFFu;
      break;
  }
}

uint32_t ZKobjIndexFile::index_lock_offset() const {
  switch (DFLOCKSTYLE) {
    case ZKsetLokProtocol::DB4Lock:
      return DFDIRTYREADMAX - 1;
    case ZKsetLokProtocol::ClipLock:
      return DFDIRTYREADMIN;
    default:
      return DFDIRTYREADMAX;
  }
}

uint32_t ZKobjIndexFile::index_lock_length() const {
  return DFLOCKSTYLE == ZKsetLokProtocol::DB4Lock ? 2 : 1;
}

bool ZKobjIndexFile::try_as_index_lock(const std::function<bool()>& TRY) {
  // 2.
  uint16_t delay = DISKFILE->ZKWRDACCESSMSECDELAY();
  int32_t tries = delay ? DISKFILE->ZKWRDACCESSMILISECONDS() / delay : 1;
  if (tries < 1) tries = 1;
  for (int32_t k = 0; k < tries; ++k) {
    if (TRY()) return true;
    Morvane6System::ZKSYSSLEEP(delay);
  }
  return false;
}

bool ZKobjIndexFile::INDEXLOCK() {
  // 1.
  if (!DISKFILE) return false;
  if (!DISKFILE->FILESHARED()) return true;
  // 3. A descriptor open read-only cannot hold a write lock; a read lock on the same
  // bytes keeps writers out all the same, and only a read-only table's reads take it.
  const bool to_read = !DISKFILE->FILEREADWRITE();
  if (try_as_index_lock([&] {
        return to_read ? DISKFILE->lock_record_to_read(index_lock_offset(), index_lock_length())
                       : DISKFILE->ZKLOCKRECORD(index_lock_offset(), index_lock_length());
      }))
    return true;
  // 4.
  throw EMorvaneError(ZKERRLOCKFAILED, DISKFILE->FILENAME());
}

Morvane6Index::index_lock::index_lock(ZKobjIndexFile& IXFILE) : file_(IXFILE) { file_.INDEXLOCK(); }

Morvane6Index::index_lock::~index_lock() {
  try {
    if (file_.DISKFILE) file_.DISKFILE->ZKUNLOCK();
  } catch (...) {
    // The read it guarded is over; closing the file drops the lock in any case.
  }
}

// ---------------------------------------------------------------- lookups

bool ZKobjIndexFile::ISFILENAME(std::string_view INAME) const {
  return Text::IsoSameText(Morvane6Tools::extract_file_name(INAME), INDEXNAME);
}

ZKobjIndexTag* ZKobjIndexFile::KEYBYNAME(std::string_view AKEY, bool AFOR) const {
  for (ZKobjIndexTag* tag : TAGLIST) {
    if (AFOR && !tag->FOREXPR.empty()) continue;
    if (Text::IsoSameText(tag->KEYEXPR, AKEY)) return tag;
  }
  return nullptr;
}

ZKobjIndexTag* ZKobjIndexFile::TAGBYNAME(std::string_view ITN) const {
  for (ZKobjIndexTag* tag : TAGLIST)
    if (Text::IsoSameText(tag->TAGNAME, ITN)) return tag;
  return nullptr;
}

ZKobjIndexTag* ZKobjIndexFile::TAGBYNUMBER(int32_t N) const {
  if (N < 0 || N >= TAGLIST.Count()) return nullptr;
  return TAGLIST.Items(N);
}

// ---------------------------------------------------------------- header field limits

bool ZKobjIndexFile::replace_only_tag(
    const std::function<std::unique_ptr<ZKobjIndexTag>()>& MAKE_TAG, std::string_view ITN,
    std::string_view KEYEXP, std::string_view FOREXP, bool ASCND, bool UNIQ) {
  if (!DISKFILE) return false;
  TAGLIST.FREEALL();
  NEXTAVAIL = 0;
  std::unique_ptr<ZKobjIndexTag> fresh = MAKE_TAG();
  ZKobjIndexTag* t = fresh.get();
  TAGLIST.Add(fresh.release());
  // A new tree replaces whatever the file held: it is usable again once built.
  start_rebuild();
  bool built = false;
  {
    ScopeGuard::on_failure drop([this, t] { TAGLIST.FREEONE(t); });
    built = t->INDEXTAGNEW(ITN, KEYEXP, FOREXP, ASCND, UNIQ);
  }
  end_change();
  return built;
}

std::string ZKobjIndexFile::only_tag_name(size_t LIMIT) const {
  std::string name = Morvane6Tools::EXTRACTFILENAMEONLY(INDEXNAME);
  if (name.size() > LIMIT) name.resize(LIMIT);
  return name;
}

void Morvane6Index::require_text_fits(std::string_view ITEM, std::string_view TEXT, int32_t LIMIT) {
  if (static_cast<int64_t>(TEXT.size()) > LIMIT)
    throw EMorvaneError(ZKERRARGRANGE, ITEM, Format("at most %d characters", LIMIT));
}

void Morvane6Index::require_count_fits(std::string_view ITEM, int64_t VALUE, int64_t LIMIT) {
  if (VALUE > LIMIT) throw EMorvaneError(ZKERRARGRANGE, ITEM, Format("at most %d", LIMIT));
}

// A text key is as long as its value for the current record, which for TRIM() of a
// blank field is nothing. Such a tag would store every key as the empty text and find
// nothing by any other, so it is refused; the length rule itself, which other programs
// building these files follow too, stays as it is.
void Morvane6Index::require_text_key_length(std::string_view WHERE, std::string_view EXPRESSION,
                                            int32_t LENGTH) {
  if (LENGTH < 1) throw EMorvaneError(ZKERRINDEXKEYEMPTY, WHERE, EXPRESSION);
}
