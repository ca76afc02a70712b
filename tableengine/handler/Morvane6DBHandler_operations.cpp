// Whole-table operations: copies of records and structure, pack (through a temporary
// copy or in place), zap and sort into a new table.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "classlib/ScopeGuard.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6Encryption.h"
#include "tableengine/Morvane6SQL.h"
#include "tableengine/Morvane6System.h"
#include "tableengine/handler/Morvane6DBHandler.h"
#include "tableengine/index/Morvane6Index.h"
#include "tableengine/index/Morvane6IndexFormats.h"

using namespace Morvane6Globals;

namespace {

// Progress codes of the status hook.
constexpr int32_t kLoadingKeys = 5;
constexpr int32_t kCopyingRecords = 6;
constexpr int32_t kPackingInPlace = 11;
constexpr int32_t kLongestSortKey = 240;
constexpr uint8_t kEndOfFile = 0x1A;
// The header byte of the table flags; bit 0 announces a production index.
constexpr size_t kTableFlagsAt = 28;

// Memo file header (512 bytes, zero elsewhere):
//   FPT ($30, $F5):  0 next free block (BE32) = 8    6 block size (BE16) = 64
//   DBT ($8B):       0 next free block (LE32) = 1    8 alias   18 = 2, 19 = 1
//                   20 block size (LE16) = 512
//   DBT (others):    0 next free block (LE32) = 1    8 alias
constexpr size_t kMemoHeader = 512;
constexpr size_t kAliasAt = 8;
constexpr size_t kAliasRoom = kMemoHeader - kAliasAt;

bool fox_memo(uint8_t version) { return version == 0x30 || version == 0xF5; }

std::string with_table_extension(std::string_view name) {
  return Morvane6Tools::CHANGEFILEEXTEMPTY(name, ".dbf");
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::vector<uint8_t> empty_memo_header(uint8_t version, std::string_view alias) {
  std::vector<uint8_t> h(kMemoHeader, 0);
  if (fox_memo(version)) {
    Morvane6Tools::put_be32(h.data(), 8);
    h[6] = 0;
    h[7] = 0x40;
    return h;
  }
  Morvane6Tools::put_le32(h.data(), 1);
  // The alias cannot run into the next block.
  const size_t n = std::min(alias.size(), kAliasRoom);
  std::memcpy(h.data() + kAliasAt, alias.data(), n);
  if (version == 0x8B) {
    h[18] = 2;
    h[19] = 1;
    h[20] = 0;
    h[21] = 2;
  }
  return h;
}

// Names drawn for pack's temporary table before giving up on a directory that has
// every one of them.
constexpr int kTemporaryNameDraws = 100;

// A filter in force names records by number: after records moved its bits are stale.
void rebuild_filter(ZKO_dBHandler& t) {
  if (t.FFILTERHNDLR && t.FFILTERLIVE) {
    t.FFILTERON = false;
    t.ZKSETFILTEREXPR(t.FFILTEREXPR, t.FFILTERHNDLR->CASEINSENSITIVE(),
                      t.FFILTERHNDLR->USEWILDCARDS(), true);
  }
}

// Whether TABLE has a field that refers to a memo. A version byte that allows a memo
// file ($F5) says nothing of whether one exists: without such a field there is nothing
// to copy into one, and other writers make none.
bool has_memo_fields(const ZKO_dBHandler& t) {
  for (const ZKR_DBFField& f : t.FIELDS)
    if (t.memo_field(f)) return true;
  return false;
}

// The memo file of TABLE, whatever case of extension it was found with; empty when
// the table has none or has no memo field.
std::string memo_file_name(ZKO_dBHandler& t) {
  if (!t.WITHMEMO || !has_memo_fields(t)) return {};
  if (!t.MEMOOBJECT) t.MEMOOBJECT.reset(t.ZKMEMOOBJECT());
  return t.MEMOOBJECT ? t.MEMOOBJECT->FILENAME() : std::string();
}

// The memo file a structure copy writes beside TARGET.
std::string structure_memo_name(const ZKO_dBHandler& t, const std::string& target) {
  return Morvane6Tools::change_file_ext(target, fox_memo(t.FILETARGET) ? ".FPT" : ".DBT");
}

// Creating a target truncates it: onto the table's own files that would be the source.
void refuse_own_files(ZKO_dBHandler& t, const std::string& target) {
  const std::string expanded = Morvane6DiskHandler::ZKGETEXPANDEDFILE(target);
  const std::string own_memo = memo_file_name(t);
  const std::string target_memo = structure_memo_name(t, expanded);
  auto own = [&](const std::string& name) {
    return same_file(name, t.FILENAME()) || (!own_memo.empty() && same_file(name, own_memo));
  };
  if (own(expanded) || (t.WITHMEMO && own(target_memo)))
    throw EMorvaneError(Morvane6Constants::ZKERRREWRITEFAILED, expanded);
}

void open_memo(ZKO_dBHandler& t) {
  if (t.WITHMEMO && !t.MEMOOBJECT && has_memo_fields(t)) t.MEMOOBJECT.reset(t.ZKMEMOOBJECT());
}

}  // namespace

void ZKO_dBHandler::ZKCOPYSTRUCTURE(std::string_view FILNAME) {
  const std::string target = Morvane6DiskHandler::ZKGETEXPANDEDFILE(with_table_extension(FILNAME));
  refuse_own_files(*this, target);
  write_structure(target, false);
}

bool ZKO_dBHandler::write_structure(const std::string& target, bool fresh) {
  const std::string memo_name = structure_memo_name(*this, target);

  std::vector<uint8_t> header(static_cast<size_t>(HEADLEN));
  if (ZKO_DiskFile::ZKREAD(0, header.data(), static_cast<uint32_t>(HEADLEN)) < HEADLEN)
    throw EMorvaneError(Morvane6Constants::ZKERRREADFAILED, DFFILENAME);
  Morvane6Tools::put_le32(header.data() + 4, 0);
  // A copy gets no index file: the byte that announces a production index (bit 0)
  // would send other programs after a file that is not there. A pack's new table
  // takes the place of this one, with its index files.
  if (!fresh && header.size() > kTableFlagsAt) header[kTableFlagsAt] &= 0xFE;
  // Written plain: the target opens without a password and its own password change
  // enciphers it.
  if (ZKVISENCRYPTED) {
    header[15] = 0;
    const int32_t area = enciphered_descriptor_bytes();
    if (area > 0 && !ZKVPASSWORDIN.empty())
      Morvane6Encryption::ENCRYPTION(ZKVPASSWORDIN, header.data() + 32, header.data() + 32, 0,
                                     area);
  }
  header.push_back(kEndOfFile);
  // Made fresh, the files go again when anything after their creation fails: the
  // caller listed the names as its own and finds nothing half-written under them.
  std::vector<std::string> made;
  auto make = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    ZKO_DiskFile out(name, true, false);
    if (!fresh) {
      out.ZKREWRITE();
    } else if (!out.create_new_unless_taken()) {
      return false;
    }
    made.push_back(name);
    out.ZKWRITE(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return true;
  };
  try {
    // The table file made a moment ago goes with a memo name that is taken: the
    // names go as a pair.
    const bool done =
        make(target, header) &&
        // A pack's new table gets a memo file only where there are memos to move into it.
        (!(WITHMEMO && (!fresh || has_memo_fields(*this))) ||
         make(memo_name, empty_memo_header(FILETARGET, DALIAS)));
    if (!done && fresh)
      for (const std::string& name : made) Morvane6System::sys_calls().unlink(name.c_str());
    return done;
  } catch (...) {
    if (fresh)
      for (const std::string& name : made) Morvane6System::sys_calls().unlink(name.c_str());
    throw;
  }
}

void ZKO_dBHandler::ZKCOPYMEMORECORD(ZKO_dBHandler* DF) {
  ZKobjMemo* from = MEMOOBJECT.get();
  ZKobjMemo* into = DF->MEMOOBJECT.get();
  for (int32_t n = 1; n <= NUMFIELDS; ++n) {
    if (!memo_field(FIELDS[static_cast<size_t>(n - 1)])) continue;
    const long double number = ZKNUMBERGETN(n);
    // No memo: the copied image already holds the field as the source stores it.
    if (number < 1 || number > 2147483647.0L) continue;
    if (!from || !into) continue;
    const int32_t block = static_cast<int32_t>(number + 0.5L);
    int32_t size = from->MOMEMOSIZE(block) + 16;
    std::vector<uint8_t> buffer(static_cast<size_t>(size));
    from->MOMEMOREAD(buffer.data(), block, size);
    int32_t written = 0;
    into->MOMEMOWRITE(buffer.data(), written, size);
    DF->ZKNUMBERPUTN(n, written);
  }
}

void ZKO_dBHandler::ZKCOPYRECORD(ZKO_dBHandler* TARGET) {
  bool same_layout = TARGET->RECLEN == RECLEN && TARGET->NUMFIELDS == NUMFIELDS;
  for (int32_t n = 0; same_layout && n < NUMFIELDS; ++n) {
    const ZKR_DBFField& a = FIELDS[static_cast<size_t>(n)];
    const ZKR_DBFField& b = TARGET->FIELDS[static_cast<size_t>(n)];
    same_layout = a.DBFIELDTYPE == b.DBFIELDTYPE && a.width() == b.width() &&
                  a.DBFIELDOFFSET == b.DBFIELDOFFSET && memo_field(a) == TARGET->memo_field(b);
  }
  if (!same_layout) throw EMorvaneError(Morvane6Constants::ZKERRFIELDDATA, TARGET->FILENAME());
  std::memcpy(TARGET->CURRECORD, CURRECORD, static_cast<size_t>(RECLEN));
  if (WITHMEMO) {
    open_memo(*this);
    open_memo(*TARGET);
    ZKCOPYMEMORECORD(TARGET);
  }
  TARGET->ZKAPPEND();
}

namespace {
// Record images a copy gathers: whole blocks of at least this size go to the file.
constexpr size_t kCopyBlock = size_t{1} << 20;
}  // namespace

// The records a copy appends to its new table, gathered and appended in large blocks
// (ZKO_dBaseDBF::append_images). The new table is in exclusive use and has no index
// and no filter: appending each record in turn would leave the same file.
class ZKO_dBHandler::copy_gatherer {
 public:
  copy_gatherer(ZKO_dBHandler& from, ZKO_dBHandler& into)
      : from_(from),
        into_(into),
        reclen_(static_cast<size_t>(from.RECLEN)),
        capacity_(std::max<size_t>(1, kCopyBlock / reclen_)),
        block_(capacity_ * reclen_ + 1) {}
  copy_gatherer(const copy_gatherer&) = delete;
  copy_gatherer& operator=(const copy_gatherer&) = delete;
  // After a failure elsewhere the records taken before it are appended all the same;
  // an error of that write cannot be reported over the first one.
  ~copy_gatherer() {
    try {
      write();
    } catch (...) {
    }
  }

  // Takes the source's current record.
  void take() {
    space();
    keep(from_.CURRECORD);
  }
  // Room for this many more images, from room() on; a full block is written first
  // (which changes the images in it).
  size_t space() {
    if (count_ == capacity_) write();
    return capacity_ - count_;
  }
  char* room() { return slot(count_); }
  // Keeps IMAGE (the source's current record, in the room or outside the block; at
  // most space() of them) as the next record: with its memos copied into the target's
  // memo file, the new block numbers in the image. Changes no image of the block.
  void keep(const char* image) {
    char* into = slot(count_);
    if (from_.WITHMEMO) {
      std::memcpy(into_.CURRECORD, image, reclen_);
      from_.ZKCOPYMEMORECORD(&into_);
      std::memcpy(into, into_.CURRECORD, reclen_);
    } else if (into != image) {
      std::memmove(into, image, reclen_);
    }
    ++count_;
  }
  // Appends what is gathered; raises the write error.
  void finish() { write(); }

 private:
  char* slot(size_t n) { return block_.data() + n * reclen_; }
  // A block whose write failed is not tried again: its images are enciphered already.
  void write() {
    const size_t n = count_;
    count_ = 0;
    if (n > 0) into_.append_images(block_.data(), static_cast<int32_t>(n));
  }

  ZKO_dBHandler& from_;  // not owned
  ZKO_dBHandler& into_;  // not owned
  size_t reclen_;
  size_t capacity_;
  std::vector<char> block_;
  size_t count_ = 0;
};

bool ZKO_dBHandler::moves_in_file_order() const {
  return DSTATE == dbBrowse && !INDEXMASTER && !FFILTERON &&
         (!USEREADLOCKINDEX || slots_in_use_ == 0);
}

void ZKO_dBHandler::copy_in_file_order(copy_gatherer& gathered) {
  const size_t reclen = static_cast<size_t>(RECLEN);
  // While a block's records are tested CURRECORD points at their images; after each
  // block, and when the copy raises, the record buffer holds the last record read, as
  // after the walk's read of it.
  char* const buffer = CURRECORD;
  auto settle = [this, buffer, reclen] {
    if (CURRECORD == buffer) return;
    std::memcpy(buffer, CURRECORD, reclen);
    std::memcpy(ORIGREC.get(), CURRECORD, reclen);
    ORIGRECNUMBER = RECNUMBER;
    CURRECORD = buffer;
  };
  ScopeGuard::on_exit buffer_back(settle);
  for (int64_t n = 1; n <= MAXRECNUM;) {
    // Past the known end the header is read again, as the walk's read does.
    if (n > NUMRECS) {
      ZKHDRREAD();
      if (n > int64_t{NUMRECS} + 1)
        throw EMorvaneError(Morvane6Constants::ZKERRDBFRECORDNO, static_cast<int32_t>(n),
                            DFFILENAME);
      if (n > NUMRECS) break;
    }
    // The next records are read where the gathered ones end; those the walk hides are
    // then passed over, those it shows close up behind the gathered ones.
    const int64_t want =
        std::min<int64_t>(static_cast<int64_t>(gathered.space()), int64_t{NUMRECS} - n + 1);
    char* block = gathered.room();
    const int64_t at = int64_t{HEADLEN} + (n - 1) * RECLEN;
    const int64_t got = ZKREAD(at, block, static_cast<uint32_t>(want * RECLEN));
    const int64_t held = std::max<int64_t>(got, 0) / RECLEN;
    // A record cut short raises once the whole ones before it are copied.
    if (held < 1) throw EMorvaneError(Morvane6Constants::ZKERRREADFAILED, DFFILENAME);
    for (int64_t k = 0; k < held; ++k, ++n) {
      // The record as the walk's read leaves it: deciphered, current, its field changes
      // cleared; the walk's flags as they are while it tests it.
      char* image = block + static_cast<size_t>(k) * reclen;
      if (ZKVISENCRYPTED) cipher(image, image, ZKVPASSWORDIN, false);
      CURRECORD = image;
      RECNUMBER = static_cast<int32_t>(n);
      ZKCLEARFLDCHANGED();
      RECMODIFIED = false;
      ZKVRECREAD = FILE_EOF = FILE_TOF = false;
      RESYNCINDEX = false;
      if ((ZKDELFLAG() && !USEDELETEDREC) || !ZKTESTFILTER()) continue;
      ZKVRECREAD = true;
      ZKSTATUSUPDATE(kCopyingRecords, RECNUMBER, 0);
      gathered.keep(image);
    }
    settle();
  }
}

void ZKO_dBHandler::ZKCOPYFILE(std::string_view FILNAME, std::string_view APASSWORD) {
  copy_records(with_table_extension(FILNAME), APASSWORD, false);
}

void ZKO_dBHandler::copy_records(const std::string& target, std::string_view password,
                                 bool structure_written) {
  const int tries =
      DFACCESSMSECDELAY == 0 ? 1 : std::max(1, DFACCESSMILISECONDS / DFACCESSMSECDELAY);
  bool locked = false;
  for (int k = 0; k < tries && !locked; ++k) {
    locked = ZKLOCKFILE();
    if (!locked && k + 1 < tries) Morvane6System::ZKSYSSLEEP(DFACCESSMSECDELAY);
  }
  if (!locked) throw EMorvaneError(Morvane6Constants::ZKERRNOFULLACCESS, "CopyFile", DFFILENAME);

  // The lock goes whatever happens; a failure to drop it is not the copy's.
  ScopeGuard::on_exit lock_back([this] {
    try {
      ZKLOCKOFF();
    } catch (...) {
    }
  });

  ZKHDRREAD();
  ZKSTATUSUPDATE(-1, kCopyingRecords, NUMRECS);
  const int32_t noted_record = RECNUMBER;
  if (!structure_written) ZKCOPYSTRUCTURE(target);
  ZKO_dBHandler out(target, "", true, false);
  out.ZKSETPASSWORD(password);
  ScopeGuard::on_exit target_back([&out] {
    out.FILEISLOCKED = false;
    out.DSTATUS = Updated;
  });
  out.FILEISLOCKED = true;
  open_memo(*this);
  open_memo(out);

  // Declared after the target: when the copy raises, the records gathered so far are
  // appended before the target closes, as appending each in turn would have left them.
  copy_gatherer gathered(*this, out);
  if (moves_in_file_order()) {
    copy_in_file_order(gathered);
  } else {
    int64_t moves = 0;
    for (ZKGETREC(TOP_RECORD); !FILE_EOF; ZKGETREC(NEXT_RECORD)) {
      bound_walk(moves);
      ZKSTATUSUPDATE(kCopyingRecords, RECNUMBER, 0);
      gathered.take();
    }
  }
  gathered.finish();
  ZKSTATUSUPDATE(0, 0, 0);
  ZKGETREC(noted_record);
  out.FILEISLOCKED = false;
  out.DSTATUS = Updated;
  out.CLOSETABLE();
}

// The pack's state notes, put back when it raises: natural order with deleted records
// hidden is what a pack works in, so those are restored; once the index objects were
// replaced by ones on the swapped files the noted tag is gone and natural order stays.
struct ZKO_dBHandler::pack_state {
  ZKO_dBHandler& t;
  ZKobjIndexTag* tag;
  std::string tag_name;
  bool cache, filter, deleted;
  bool armed = true;
  bool indexes_replaced = false;
  explicit pack_state(ZKO_dBHandler& table)
      : t(table),
        tag(table.INDEXMASTER),
        tag_name(table.INDEXMASTER ? table.INDEXMASTER->TAGNAME : std::string()),
        cache(table.CACHEREAD),
        filter(table.FFILTERON),
        deleted(table.USEDELETEDREC) {}
  pack_state(const pack_state&) = delete;
  pack_state& operator=(const pack_state&) = delete;
  ~pack_state() {
    if (!armed) return;
    t.INDEXMASTER = indexes_replaced ? nullptr : tag;
    t.FFILTERON = filter;
    t.USEDELETEDREC = deleted;
    try {
      t.ZKSETDBFCACHE(false);
      t.ZKSETDBFCACHE(cache);
    } catch (...) {
    }
  }
};

namespace {

// The formats whose files a pack rebuilds beside the originals: an object of the format
// of LIKE opened on NAME for TABLE, nil for any other kind (memory indexes).
std::unique_ptr<ZKobjIndexFile> open_like(const ZKobjIndexFile& like, ZKO_dBaseFld* table,
                                          const std::string& name, bool rw, bool shared) {
  const auto* format = Morvane6IndexFormats::format_of(like);
  return format ? format->open(table, name, rw, shared) : nullptr;
}

bool rebuilt_beside(const ZKobjIndexFile* f) {
  return f && f->DISKFILE && Morvane6IndexFormats::format_of(*f);
}

// Writes what the object holds of its file (tag paths, the compound tag, a changed
// header), so that a copy of the file has every tag definition.
// The tags stay open where they are.
void write_out(ZKobjIndexFile& f) {
  for (ZKobjIndexTag* tag : f.TAGLIST) tag->TAGFLUSH();
  const auto* format = Morvane6IndexFormats::format_of(f);
  if (format && format->write_state) format->write_state(f);
}

// FROM's bytes written over INTO's from the start.
void copy_bytes(ZKO_DiskFile& from, ZKO_DiskFile& into) {
  constexpr uint32_t kChunk = 65536;
  std::vector<uint8_t> buf(kChunk);
  const int64_t size = from.ZKFILESIZE();
  for (int64_t at = 0; at < size;) {
    const uint32_t want = static_cast<uint32_t>(std::min<int64_t>(kChunk, size - at));
    const int64_t got = from.ZKREAD(at, buf.data(), want);
    if (got <= 0) throw EMorvaneError(Morvane6Constants::ZKERRREADFAILED, from.FILENAME());
    into.ZKWRITE(at, buf.data(), static_cast<uint32_t>(got));
    at += got;
  }
}

// The handler on the new table that rebuilds the index files beside theirs: its
// progress reports are the packing table's.
class pack_target : public ZKO_dBHandler {
 public:
  pack_target(ZKO_dBHandler& owner, const std::string& name, std::string_view password)
      : ZKO_dBHandler(name, password, true, false), owner_(owner) {}
  void ZKSTATUSUPDATE(int32_t a, int32_t b, int32_t c) override { owner_.ZKSTATUSUPDATE(a, b, c); }

 private:
  ZKO_dBHandler& owner_;  // not owned
};

std::string_view own_password(const ZKO_dBHandler& t) {
  return t.ZKVISENCRYPTED ? std::string_view(t.ZKVPASSWORDIN) : std::string_view();
}

}  // namespace

std::string ZKO_dBHandler::begin_pack(Morvane6DiskHandler::file_set_swap& swap) {
  // The new table and its memo file are made new under a drawn name: nothing that
  // already has that name (a file, a link) is followed or replaced. The intent lists
  // every new name before the first is created, so a kill from here on leaves nothing
  // once the table is opened again.
  const std::string dir = Morvane6Tools::extract_file_path(DFFILENAME);
  const bool with_memo = WITHMEMO && has_memo_fields(*this);
  std::string memo_name;
  if (with_memo) {
    memo_name = memo_file_name(*this);
    if (memo_name.empty()) memo_name = structure_memo_name(*this, DFFILENAME);
  }
  for (int draws = 0;; ++draws) {
    const std::string stem = Text::LowerCase(Morvane6Tools::UNIQUE_FIELD());
    const std::string temp = dir + stem + ".dbf";
    Morvane6DiskHandler::file_set_swap::pairs pairs = {{temp, DFFILENAME}};
    if (with_memo) pairs.emplace_back(structure_memo_name(*this, temp), memo_name);
    bool free = true;
    for (int32_t s = 1; s <= Morvane6DBHandler::INDEXSLOTS; ++s) {
      const ZKobjIndexFile* f = index_slot(s);
      if (!rebuilt_beside(f)) continue;
      const std::string& name = f->DISKFILE->FILENAME();
      std::string beside = Morvane6Tools::extract_file_path(name) + stem + "-" + std::to_string(s) +
                           Morvane6Tools::extract_file_ext(name);
      if (Morvane6System::file_exists(beside)) free = false;
      pairs.emplace_back(std::move(beside), name);
    }
    if (free) {
      swap.prepare(pairs);
      if (write_structure(temp, true)) {
        for (size_t k = 0; k < (with_memo ? 2u : 1u); ++k) swap.made(pairs[k].first);
        return temp;
      }
    }
    if (draws == kTemporaryNameDraws)
      throw EMorvaneError(Morvane6Constants::ZKERRREWRITEFAILED, temp);
  }
}

void ZKO_dBHandler::end_pack(Morvane6DiskHandler::file_set_swap& swap, pack_state& state) {
  const Morvane6DiskHandler::file_set_swap::pairs pairs = swap.listed();
  const std::string& temp = pairs.front().first;
  const size_t first_index = WITHMEMO && has_memo_fields(*this) ? 2 : 1;
  std::vector<int32_t> slots;
  for (int32_t s = 1; s <= Morvane6DBHandler::INDEXSLOTS; ++s)
    if (rebuilt_beside(index_slot(s))) slots.push_back(s);

  // 1. Each index file copied beside itself (its tag definitions), opened as its class
  // against the new table and rebuilt there; everything new is flushed.
  {
    pack_target built(*this, temp, own_password(*this));
    built.DALIAS = DALIAS;  // key expressions may name the table's alias
    for (size_t k = 0; k < slots.size(); ++k) {
      ZKobjIndexFile& f = *index_slot(slots[k]);
      const std::string& beside = pairs[first_index + k].first;
      write_out(f);
      {
        ZKO_DiskFile copy(beside, true, false);
        copy.create_new();
        swap.made(beside);
        copy_bytes(*f.DISKFILE, copy);
        copy.ZKCLOSEFILE();
      }
      std::unique_ptr<ZKobjIndexFile> rebuilt = open_like(f, &built, beside, true, false);
      if (!rebuilt || !rebuilt->CREATEOK) {
        if (rebuilt) rebuilt->close_tags_noexcept();
        throw EMorvaneError(Morvane6Constants::ZKERRINDEXCORRUPTED, f.disk_name());
      }
      if (built.ZKINDEXINSERT(std::move(rebuilt)) < 0)
        throw EMorvaneError(Morvane6Constants::ZKERRINDEXCORRUPTED, f.disk_name());
    }
    if (!slots.empty()) built.ZKREINDEX();
    for (int32_t s = 1; s <= Morvane6DBHandler::INDEXSLOTS; ++s) {
      if (ZKobjIndexFile* f = built.index_slot(s)) {
        write_out(*f);
        f->DISKFILE->ZKFLUSH();
      }
    }
    built.ZKINDEXCLEAR();
    // The file alone: the table's own flush would look for a memo file that a table
    // without memo fields does not have.
    built.ZKO_DiskFile::ZKFLUSH();
    open_memo(built);
    if (built.MEMOOBJECT) built.MEMOOBJECT->ZKFLUSH();
    built.CLOSETABLE();
  }

  // 2. The whole set changes places with the originals. A refused move puts the old
  // set back and raises with the table reopened on it.
  // What the table and its memo object hold back goes out first: after the commit
  // nothing may be left to write into the old files.
  write_pending();
  if (MEMOOBJECT) MEMOOBJECT->MOFLUSHHEADER();
  MEMOOBJECT.reset();
  swap.commit();
  ZKCLOSEFILE();
  {
    ScopeGuard::on_exit reopen([this] { ZKRESET(); });
    swap.move_all();
    swap.finish();
  }

  uint8_t head[32];
  if (ZKO_DiskFile::ZKREAD(0, head, sizeof head) < static_cast<int64_t>(sizeof head))
    throw EMorvaneError(Morvane6Constants::ZKERRREADFAILED, DFFILENAME);
  HEADPROLOG = ZKR_DBFHeader::decode(head);
  HEADLEN = Morvane6Tools::get_le16(head + 8);
  NUMRECS = static_cast<int32_t>((ZKFILESIZE() - HEADLEN) / RECLEN);
  ZKSETDBFCACHE(false);
  ZKSETDBFCACHE(true);

  // 3. The index objects are opened again on the swapped files; memory indexes are
  // rebuilt where they are.
  INDEXMASTER = nullptr;
  state.indexes_replaced = !slots.empty();
  std::string first_error;
  for (int32_t s : slots) {
    std::unique_ptr<ZKobjIndexFile>& slot = INDEXSTACK[static_cast<size_t>(s - 1)];
    const std::string name = slot->DISKFILE->FILENAME();
    std::unique_ptr<ZKobjIndexFile> reopened =
        open_like(*slot, this, name, slot->DISKFILE->FILEREADWRITE(), slot->DISKFILE->FILESHARED());
    if (!reopened || !reopened->CREATEOK) {
      // The old object reads a file that is gone: the slot is given up.
      if (reopened) reopened->close_tags_noexcept();
      slot.reset();
      if (first_error.empty()) first_error = name;
      continue;
    }
    slot = std::move(reopened);
    slot->IXSETLOCKPROTOCOL(DFLOCKSTYLE);
  }
  const bool noted_cache = CACHEREAD;
  {
    ScopeGuard::on_exit state_back([this] { DSTATE = dbBrowse; });
    DSTATE = dbIndex;
    for (int32_t s = 1; s <= Morvane6DBHandler::INDEXSLOTS; ++s) {
      ZKobjIndexFile* f = index_slot(s);
      if (f && std::find(slots.begin(), slots.end(), s) == slots.end()) f->REINDEX();
    }
  }
  ZKSETDBFCACHE(noted_cache);
  if (!first_error.empty())
    throw EMorvaneError(Morvane6Constants::ZKERRINDEXCORRUPTED, first_error);
  if (!state.tag_name.empty()) {
    state.indexes_replaced = false;
    state.tag = nullptr;
    ZKSETTAGTO(state.tag_name, false);
    state.tag = INDEXMASTER;
  }
}

void ZKO_dBHandler::ZKPACK() {
  if (DFFILESHRD) throw EMorvaneError(Morvane6Constants::ZKERRNOFULLACCESS, "Pack", DFFILENAME);
  require_indexes_kept();

  pack_state state(*this);
  USEDELETEDREC = false;
  FFILTERON = false;
  INDEXMASTER = nullptr;
  ZKSETDBFCACHE(false);
  ZKSETDBFCACHE(true);

  // The records that are not deleted, with their memos, into a new table; the index
  // files rebuilt beside theirs; then the whole set swapped in.
  Morvane6DiskHandler::file_set_swap swap(DFFILENAME);
  const std::string temp = begin_pack(swap);
  copy_records(temp, own_password(*this), true);
  end_pack(swap, state);
  ZKSTATUSUPDATE(0, 0, 0);

  state.armed = false;
  ZKSETDBFCACHE(false);
  ZKSETDBFCACHE(state.cache);
  USEDELETEDREC = state.deleted;
  FFILTERON = state.filter;
  rebuild_filter(*this);
  ZKGETREC(TOP_RECORD);
}

void ZKO_dBHandler::ZKPACKMEMO() {
  if (DFFILESHRD) throw EMorvaneError(Morvane6Constants::ZKERRNOFULLACCESS, "Pack", DFFILENAME);
  pack_state state(*this);
  open_memo(*this);
  INDEXMASTER = nullptr;
  ZKSETDBFCACHE(false);
  ZKSETDBFCACHE(true);

  // The kept records go raw, their memo blocks unchanged, into a new table whose memo
  // file is a copy of the table's with the deleted records' blocks released: nothing is
  // moved inside the live files, so a pack that gives up or dies leaves them as they
  // were, and the whole set is swapped in at the end.
  Morvane6DiskHandler::file_set_swap swap(DFFILENAME);
  const std::string temp = begin_pack(swap);
  if (MEMOOBJECT) {
    ZKO_DiskFile copy(swap.listed()[1].first, true, false);
    copy.ZKRESET();
    copy_bytes(*MEMOOBJECT, copy);
    copy.ZKCLOSEFILE();
  }
  ZKSTATUSUPDATE(-1, kPackingInPlace, NUMRECS);
  int32_t kept = 0;
  {
    ZKO_dBHandler out(temp, "", true, false);
    out.ZKSETPASSWORD(own_password(*this));
    open_memo(out);
    std::vector<char> raw(static_cast<size_t>(RECLEN));
    for (int32_t n = 1; n <= NUMRECS; ++n) {
      const int64_t at = static_cast<int64_t>(HEADLEN) + static_cast<int64_t>(n - 1) * RECLEN;
      if (ZKREAD(at, raw.data(), static_cast<uint32_t>(RECLEN)) < RECLEN)
        throw EMorvaneError(Morvane6Constants::ZKERRREADFAILED, DFFILENAME);
      if (ZKVISENCRYPTED)
        cipher(raw.data(), CURRECORD, ZKVPASSWORDIN, false);
      else
        std::memcpy(CURRECORD, raw.data(), raw.size());
      RECNUMBER = n;
      if (CURRECORD[0] != '*') {
        ++kept;
        std::memcpy(out.CURRECORD, CURRECORD, static_cast<size_t>(RECLEN));
        out.ZKAPPEND();
      } else if (out.MEMOOBJECT) {
        for (int32_t f = 1; f <= NUMFIELDS; ++f) {
          if (!memo_field(FIELDS[static_cast<size_t>(f - 1)])) continue;
          const long double number = ZKNUMBERGETN(f);
          if (number < 1 || number > 2147483647.0L) continue;
          out.MEMOOBJECT->MEMOLOCATION = static_cast<int32_t>(number + 0.5L);
          out.MEMOOBJECT->MOMEMOBLOCKRELEASE(out.MEMOOBJECT->MEMOLOCATION);
        }
      }
      ZKSTATUSUPDATE(kPackingInPlace, n, 0);
    }
    out.DSTATUS = Updated;
    out.CLOSETABLE();
  }
  const bool removed = kept < NUMRECS;
  // Nothing removed: the new files go again (the swap's destructor) and nothing changes.
  if (removed) end_pack(swap, state);
  ZKSTATUSUPDATE(0, 0, 0);

  state.armed = false;
  if (!removed) INDEXMASTER = state.tag;
  ZKSETDBFCACHE(false);
  ZKSETDBFCACHE(state.cache);
  open_memo(*this);
  if (INDEXMASTER) INDEXMASTER->TAGOPEN(0);
  if (removed) rebuild_filter(*this);
  ZKGETREC(TOP_RECORD);
}

void ZKO_dBHandler::ZKZAP() {
  if (DFFILESHRD) throw EMorvaneError(Morvane6Constants::ZKERRNOFULLACCESS, "Zap", DFFILENAME);
  require_indexes_kept();
  // The index files name every record until the rebuild below: they are marked before
  // the table loses a record, so a program killed in between leaves them refused. No
  // tag is active while they are refused.
  const std::string tag = INDEXMASTER ? INDEXMASTER->TAGNAME : std::string();
  ZKSETTAGTO("", true);
  for (auto& file : open_slots())
    if (file && file->DISKFILE) file->mark_for_rebuild();
  // The header counts no record before the records go, and the records go before the
  // memo blocks they refer to.
  NUMRECS = 0;
  RECNUMBER = 0;
  DSTATUS = Updated;
  ZKHDRWRITE(true);
  ZKWRITE(HEADLEN, &kEndOfFile, 1);
  ZKTRUNCATE(static_cast<uint32_t>(HEADLEN + 1));
  if (WITHMEMO) {
    // A fresh memo object: the old one's header copy would be written back over the
    // emptied header when it is freed.
    MEMOOBJECT.reset();
    std::unique_ptr<ZKobjMemo> memo(ZKMEMOOBJECT());
    if (memo) {
      // The old memos go before the header stops pointing at them: killed in between,
      // the file still takes new memos at the old next-free block (dBASE III, FoxPro) or,
      // dBASE IV, its old chain now leads past the end of the file, which means no freed
      // run. The other order would leave a dBASE IV chain into old memos.
      std::vector<uint8_t> head(kMemoHeader, 0);
      memo->ZKREAD(0, head.data(), static_cast<uint32_t>(head.size()));
      memo->ZKTRUNCATE(static_cast<uint32_t>(kMemoHeader));
      std::memset(head.data(), 0, 4);
      if (fox_memo(memo->TYPEMEMO)) {
        Morvane6Tools::put_be32(head.data(), 8);
      } else {
        // dBASE III: block 1. dBASE IV (a block header in front of each memo): the
        // end-of-file block, so that no freed run is named; block 1 too unless its blocks
        // are smaller than the 512 bytes kept.
        const int64_t bs = std::max<int64_t>(memo->BYTESPERBLOK, 1);
        const int64_t first = memo->MOMEMOOFFSET > 0 ? (kMemoHeader + bs - 1) / bs : 1;
        Morvane6Tools::put_le32(head.data(), static_cast<uint32_t>(first));
      }
      memo->ZKWRITE(0, head.data(), static_cast<uint32_t>(head.size()));
    }
  }
  const bool noted_cache = CACHEREAD;
  ZKSETDBFCACHE(false);
  ZKSETDBFCACHE(noted_cache);
  ZKREINDEX();
  if (!tag.empty()) ZKSETTAGTO(tag, false);
  rebuild_filter(*this);
  ZKGETREC(TOP_RECORD);
}

void ZKO_dBHandler::ZKLOADTOINDEX(ZKobjSortDB& IXCOLL, std::string_view ZFLD) {
  TzkExpHandler expr(DBFEXPLINK.get(), ZFLD, DALIAS);
  TzkVariant key(Morvane6DBHandler::POOLKEYSIZE);
  ZKSTATUSUPDATE(-1, kLoadingKeys, NUMRECS);
  int64_t moves = 0;
  for (ZKGETREC(TOP_RECORD); !FILE_EOF; ZKGETREC(NEXT_RECORD)) {
    bound_walk(moves);
    expr.EXPRESSIONASVARIANT(key);
    IXCOLL.ADDKEY(key, RECNUMBER);
    ZKSTATUSUPDATE(kLoadingKeys, RECNUMBER, 0);
  }
  ZKSTATUSUPDATE(0, 0, 0);
}

void ZKO_dBHandler::ZKCOPYFROMINDEX(ZKobjSortDB& IXCOLL, std::string_view FILNAME,
                                    std::string_view APASSWORD) {
  const std::string target = with_table_extension(FILNAME);
  ZKSTATUSUPDATE(-1, kCopyingRecords, IXCOLL.COUNT());
  IXCOLL.KEYCNT = 0;
  ZKCOPYSTRUCTURE(target);
  ZKO_dBHandler out(target, "", true, false);
  out.ZKSETPASSWORD(APASSWORD);
  open_memo(*this);
  open_memo(out);
  IXCOLL.CURFILE = this;
  IXCOLL.NEWFILE = &out;
  IXCOLL.OUTPUTWORD();
  IXCOLL.CURFILE = nullptr;
  IXCOLL.NEWFILE = nullptr;
  ZKSTATUSUPDATE(0, 0, 0);
  out.DSTATUS = Updated;
  out.CLOSETABLE();
}

void ZKobjSortDB::OUTPUTWORD() {
  TzkVariant key(Morvane6DBHandler::POOLKEYSIZE);
  int32_t record = 0;
  while (GETNEXTKEY(key, record)) {
    CURFILE->ZKGETREC(record);
    ++KEYCNT;
    CURFILE->ZKSTATUSUPDATE(kCopyingRecords, KEYCNT, 0);
    std::memcpy(NEWFILE->CURRECORD, CURFILE->CURRECORD, static_cast<size_t>(CURFILE->RECLEN));
    if (CURFILE->WITHMEMO) CURFILE->ZKCOPYMEMORECORD(NEWFILE);
    NEWFILE->ZKAPPEND();
  }
}

void ZKO_dBHandler::ZKSORTFILE(std::string_view FILNAME, std::string_view APASSWORD,
                               std::string_view FORMLA, ZKsetSortStatus SORTSEQ) {
  const std::string formula = Text::Trim(FORMLA);
  const int32_t length = static_cast<int32_t>(formula.size());
  if (length < 1 || length > kLongestSortKey)
    throw EMorvaneError(Morvane6Constants::ZKERRSORTLENGTH, kLongestSortKey, length);
  const std::string target = with_table_extension(Text::Trim(FILNAME));
  refuse_own_files(*this, target);
  if (Morvane6System::file_exists(target)) {
    bool usable = true;
    try {
      ZKO_DiskFile probe(target, true, false);
      probe.ZKRESET();
    } catch (const EMorvaneError&) {
      usable = false;
    }
    if (!usable) throw EMorvaneError(Morvane6Constants::ZKERRNOFULLACCESS, "SortFile", target);
  }
  const int32_t noted_record = RECNUMBER != 0 ? RECNUMBER : TOP_RECORD;
  {
    ZKobjSortDB sorter(kLongestSortKey, false, SORTSEQ == ZKsetSortStatus::SortUp, nullptr);
    ZKLOADTOINDEX(sorter, formula);
    ZKCOPYFROMINDEX(sorter, target, APASSWORD);
  }
  ZKGETREC(noted_record);
}
