#include "tableengine/Morvane6Memos.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <vector>

#include "classlib/ByteCodec.h"
#include "classlib/ScopeGuard.h"
#include "classlib/StdErr.h"
#include "classlib/Text.h"
#include "netlib/wvutil_string.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6Encryption.h"
#include "tableengine/Morvane6System.h"
#include "tableengine/Morvane6Tools.h"

using ByteCodec::get_le16;
using ByteCodec::get_le32;
using ByteCodec::put_le16;
using ByteCodec::put_le32;

namespace {

// Files are addressed with 32-bit sizes: nothing may be placed beyond this offset.
constexpr int64_t kLargestFileSize = std::numeric_limits<int32_t>::max();

// dBASE III allocations: fixed 512-byte blocks, two terminator bytes after the data.
constexpr int64_t kDb3Terminators = 2;
// The enciphered dBASE III memo's plain length prefix.
constexpr int64_t kLengthPrefix = 4;
// A plain dBASE III memo ends at its first $1A: data holding one would read back cut.
constexpr char kEndMarkInMemo[] =
    "Memo data holds the byte $1A, which ends a memo in the dBASE III memo file %s";
// The first read of a memo into a text: longer memos take a second read of their rest.
constexpr int64_t kSmallestFirstRead = 512;
constexpr int64_t kLargestFirstRead = 65536;
// The read-ahead of a file no one else writes, read while memos are read in the order
// they lie in the file.
constexpr int64_t kWindowBytes = 65536;

// dBASE IV block sizes outside this range come from no writer; they would make the
// header or a block header straddle blocks, or overflow the block arithmetic.
constexpr int32_t kDb4SmallestBlock = 32;
constexpr int32_t kDb4LargestBlock = 65536;

// A FoxPro file header fills its first 512 bytes whatever the block size.
constexpr int64_t kFoxHeaderBytes = 512;

int64_t blocks_for(int64_t bytes, int64_t block_size) {
  return (bytes + block_size - 1) / block_size;
}

// Releases the memo lock however the scope is left: the forced unlock also drops any
// nesting. While an exception is leaving, a failed unlock is dropped so that the first
// error reaches the caller.
auto unlock_on_exit(ZKobjMemo& memo) {
  return ScopeGuard::on_exit([&memo] { memo.ZKFORCEUNLOCK(); });
}

}  // namespace

// ---------------------------------------------------------------- work record views

uint16_t ZKRECMEMOHEADER::DBIV() const { return get_le16(BLKARRAY); }
uint16_t ZKRECMEMOHEADER::STARTLOC() const { return get_le16(BLKARRAY + 2); }
uint32_t ZKRECMEMOHEADER::LENMEMO() const { return get_le32(BLKARRAY + 4); }
uint32_t ZKRECMEMOHEADER::FOX20() const { return get_le32(BLKARRAY); }
uint32_t ZKRECMEMOHEADER::NEXTEMTY() const { return get_le32(BLKARRAY); }
uint32_t ZKRECMEMOHEADER::BLKSEMTY() const { return get_le32(BLKARRAY + 4); }
void ZKRECMEMOHEADER::SETDBIV(uint16_t v) { put_le16(BLKARRAY, v); }
void ZKRECMEMOHEADER::SETSTARTLOC(uint16_t v) { put_le16(BLKARRAY + 2, v); }
void ZKRECMEMOHEADER::SETLENMEMO(uint32_t v) { put_le32(BLKARRAY + 4, v); }
void ZKRECMEMOHEADER::SETNEXTEMTY(uint32_t v) { put_le32(BLKARRAY, v); }
void ZKRECMEMOHEADER::SETBLKSEMTY(uint32_t v) { put_le32(BLKARRAY + 4, v); }
void ZKRECMEMOHEADER::clear() { std::memset(BLKARRAY, 0, sizeof BLKARRAY); }

// ---------------------------------------------------------------- unit routines

namespace {

// Some writers leave a Visual FoxPro table's memo flag clear although its memo and
// general fields keep their data in the FPT file; such a table still has its memos.
bool has_memo_field(const ZKO_dBaseDBF& table) {
  for (const ZKR_DBFField& f : table.FIELDS)
    if (f.DBFIELDTYPE == 'M' || f.DBFIELDTYPE == 'G') return true;
  return false;
}

}  // namespace

namespace Morvane6Memos {

void MAKELEFT2RIGHTINT(uint32_t value, uint8_t* buffer) { ByteCodec::put_be32(buffer, value); }

uint32_t MAKELONGINT(const uint8_t* buffer) { return ByteCodec::get_be32(buffer); }

std::string memo_file_name(std::string_view FNAME, uint8_t DBVER) {
  const bool fox = DBVER == Morvane6Globals::VFP3FILE || DBVER == Morvane6Globals::FXPWITHMEMO;
  std::string base = wvutil_string::TRIM(FNAME);
  std::string upper = Morvane6Tools::change_file_ext(base, fox ? ".FPT" : ".DBT");
  std::error_code ec;
  if (std::filesystem::exists(upper, ec)) return upper;
  // Other tools write the extension in lower case, and new files take the letter case
  // of their table's extension.
  std::string lower = Morvane6Tools::change_file_ext(base, fox ? ".fpt" : ".dbt");
  if (std::filesystem::exists(lower, ec)) return lower;
  std::string like_table = new_memo_file_name(base, fox ? ".FPT" : ".DBT");
  if (std::filesystem::exists(like_table, ec)) return like_table;
  // A table copied from a system without letter case may have its memo file under any
  // case (CUSTOMER.FPT beside customer.DBF).
  return Morvane6DiskHandler::find_file_any_case(upper);
}

std::string new_memo_file_name(std::string_view FNAME, std::string_view EXT) {
  const std::string table_ext = Morvane6Tools::extract_file_ext(FNAME);
  std::string ext(EXT);
  bool lower = false;
  for (size_t k = 1; k < ext.size(); ++k) {
    // Past the end of the table's extension the case of its last letter goes on.
    if (k < table_ext.size()) {
      const char c = table_ext[k];
      if (Text::LoChar(c) != Text::UpChar(c)) lower = Text::LoChar(c) == c;
    }
    ext[k] = lower ? Text::LoChar(ext[k]) : Text::UpChar(ext[k]);
  }
  return Morvane6Tools::change_file_ext(FNAME, ext);
}

std::unique_ptr<ZKobjMemo> make_memo_object(ZKO_dBaseDBF& table) {
  std::unique_ptr<ZKobjMemo> memo;
  const uint8_t v = table.FILEVERS;
  const std::string& name = table.FILENAME();
  const bool rw = table.FILEREADWRITE();
  const bool shared = table.FILESHARED();
  if (v == Morvane6Globals::DB3WITHMEMO) {
    memo = std::make_unique<ZKobjMemo>(&table, name, table.ZKVPASSWORDIN, rw, shared, v);
  } else if (v == Morvane6Globals::DB4WITHMEMO || v == Morvane6Globals::DB4WITHMEMOALT) {
    memo = std::make_unique<ZKobjMemo4>(&table, name, table.ZKVPASSWORDIN, rw, shared, v);
  } else if (v == Morvane6Globals::FXPWITHMEMO ||
             (v == Morvane6Globals::VFP3FILE && (table.MEMOFLAG != 0 || has_memo_field(table)))) {
    memo = std::make_unique<ZKobjFXMemo20>(&table, name, table.ZKVPASSWORDIN, rw, shared, v);
  } else {
    return nullptr;
  }
  memo->MOSETLOCKPROTOCOL(table.DFLOCKSTYLE);
  // A plain table's empty password makes the cipher copy bytes unchanged.
  memo->ISENCRYPTED = true;
  memo->PASSWORDIN = table.ZKVPASSWORDIN;
  memo->PASSWORDOUT = table.ZKVPASSWORDOUT;
  return memo;
}

}  // namespace Morvane6Memos

// ---------------------------------------------------------------- ZKobjMemo

ZKobjMemo::ZKobjMemo(ZKO_dBaseDBF* AOWNER, std::string_view FNAME, std::string_view APASSWORD,
                     bool READWRITE, bool SHARED, uint8_t DBVER)
    : ZKO_DiskFile(Morvane6Memos::memo_file_name(FNAME, DBVER), READWRITE, SHARED) {
  // 2. Missing file: "File %s could not be found" from the open.
  ZKRESET();
  // 3. Owner, format and passwords.
  OWNER = AOWNER;
  TYPEMEMO = DBVER;
  BYTESPERBLOK = Morvane6Globals::DBASEMEMOSIZE;
  MEMOBLOKSUSED = 0;
  MEMOLOCATION = 0;
  MOMEMOOFFSET = 0;
  MEMOHEADERDIRTY = false;
  ISENCRYPTED = !APASSWORD.empty();
  PASSWORDIN = std::string(APASSWORD);
  PASSWORDOUT = std::string(APASSWORD);
  // Until the table hands over its protocol, lock where the default protocol does.
  MOSETLOCKPROTOCOL(ZKsetLokProtocol::Default);
}

ZKobjMemo::~ZKobjMemo() {
  try {
    MOFLUSHHEADER();
  } catch (const std::exception& e) {
    StdErr::WriteLn(std::string("Error closing memo file ") + DFFILENAME + ": " + e.what());
  }
}

void ZKobjMemo::bad_memo() const {
  throw EMorvaneError(Morvane6Constants::ZKERRBADMEMORECORD, DFFILENAME);
}

int64_t ZKobjMemo::file_size() { return ZKFILESIZE(); }

void ZKobjMemo::read_exact(int64_t offset, void* dat, uint32_t len) {
  if (ZKREAD(offset, dat, len) != static_cast<int64_t>(len)) bad_memo();
}

int64_t ZKobjMemo::block_offset(int32_t blk) {
  if (blk <= 0) bad_memo();
  int64_t offset = static_cast<int64_t>(blk) * BYTESPERBLOK;
  if (offset >= file_size()) bad_memo();
  return offset;
}

uint32_t ZKobjMemo::MOHUNTAVAILBLOCK(uint32_t NUMBYTES) {
  // 1. Blocks for the data, its two terminators and, enciphered, the length prefix.
  int64_t need =
      static_cast<int64_t>(NUMBYTES) + kDb3Terminators + (PASSWORDOUT.empty() ? 0 : kLengthPrefix);
  const uint32_t k = static_cast<uint32_t>(blocks_for(need, BYTESPERBLOK));
  // 2. The next free block is read afresh (the caller holds the memo lock) and the
  // advanced value is written back at once: another program allocating next sees it,
  // and a crash before the data is written loses only these blocks, never makes a
  // later memo overwrite this one.
  header_copy_.clear();
  if (ZKREAD(0, header_copy_.BLKARRAY, Morvane6Memos::MOHEADERSIZE) < 4) bad_memo();
  header_loaded_ = true;
  const uint32_t next = header_copy_.NEXTEMTY();
  // Block 0 is the header itself; a value past the addressable size is damage.
  if (next == 0 || (static_cast<int64_t>(next) + k) * BYTESPERBLOK > kLargestFileSize) bad_memo();
  MEMOLOCATION = static_cast<int32_t>(next);
  header_copy_.SETNEXTEMTY(next + k);
  MEMOHEADERDIRTY = true;
  MOFLUSHHEADER();
  // 3. The blocks taken.
  MEMOBLOKSUSED = k;
  return k;
}

void ZKobjMemo::MOMEMOBLOCKRELEASE(int32_t) {}

void ZKobjMemo::MOMEMOPUTLAST(uint8_t* PS) {
  PS[0] = Morvane6Globals::EOFMARK;
  PS[1] = Morvane6Globals::EOFMARK;
}

void ZKobjMemo::MOMEMOSETPARAM(int64_t& BL) { BL = 0; }

void ZKobjMemo::MOFLUSHHEADER() {
  if (!MEMOHEADERDIRTY || !header_loaded_) return;
  ZKWRITE(0, header_copy_.BLKARRAY, Morvane6Memos::MOHEADERSIZE);
  MEMOHEADERDIRTY = false;
}

void ZKobjMemo::MOSETLOCKPROTOCOL(ZKsetLokProtocol protocol) {
  DFLOCKSTYLE = protocol;
  const ZKLockOffsets& at = lock_offsets(protocol);
  DFDIRTYREADMIN = at.MIN;
  DFDIRTYREADMAX = at.MAX;
  DFDIRTYREADRNG = at.RNG;
}

bool ZKobjMemo::MORENAME(std::string_view NEWNAME) {
  std::string target =
      Morvane6Tools::change_file_ext(NEWNAME, Morvane6Tools::extract_file_ext(DFFILENAME));
  bool ok = ZKRENAME(target);
  if (ok && DFREADWRITE) {
    // Only the title bytes 8..16 are written, so the next-free value that another
    // program may be changing is left alone.
    uint8_t title[9] = {};
    std::string name = Morvane6Tools::EXTRACTFILENAMEONLY(target);
    std::memcpy(title, name.data(), std::min<size_t>(name.size(), 8));
    ZKWRITE(8, title, sizeof title);
  }
  return ok;
}

void ZKobjMemo::MOMEMOSPACEUSED(int32_t BLK, int32_t& CB) {
  // 1. Block 0 holds no memo: just the block header's size.
  CB = MOMEMOOFFSET;
  if (BLK == 0) return;
  // 2. The block must start inside the file before anything is read from it.
  if (BLK <= 0) bad_memo();
  const int64_t offset = static_cast<int64_t>(BLK) * BYTESPERBLOK;
  const int64_t size = file_size();
  if (offset >= size) bad_memo();
  MEMOHEADER.clear();
  ZKREAD(offset, MEMOHEADER.BLKARRAY, Morvane6Memos::MOHEADERSIZE);
  int64_t stored = CB;
  MOMEMOSETPARAM(stored);
  if (MOMEMOOFFSET > 0) {
    // The stored length counts the block header and must end inside the file.
    if (stored < MOMEMOOFFSET || offset + stored > size) bad_memo();
    CB = static_cast<int32_t>(stored);
    return;
  }
  // 3. dBASE III: an enciphered memo carries its length in front.
  if (!PASSWORDIN.empty()) {
    const int64_t len = get_le32(MEMOHEADER.BLKARRAY);
    if (offset + kLengthPrefix > size || len > size - offset - kLengthPrefix) bad_memo();
    CB = static_cast<int32_t>(len);
    return;
  }
  // Otherwise the data runs to its first $1A, or to the end of the file: a memo is read
  // back whole, whatever its length.
  std::vector<uint8_t> chunk(static_cast<size_t>(BYTESPERBLOK) * 16);
  int64_t counted = 0;
  for (int64_t pos = offset; pos < size;) {
    int64_t got = ZKREAD(pos, chunk.data(), static_cast<uint32_t>(chunk.size()));
    if (got <= 0) break;
    const uint8_t* begin = chunk.data();
    const uint8_t* end = begin + got;
    const uint8_t* mark = std::find(begin, end, static_cast<uint8_t>(Morvane6Globals::EOFMARK));
    counted += mark - begin;
    if (mark != end) break;
    pos += got;
  }
  CB = static_cast<int32_t>(counted);
}

int32_t ZKobjMemo::MOMEMOSIZE(int32_t BLK) {
  int32_t used = 0;
  MOMEMOSPACEUSED(BLK, used);
  return used - MOMEMOOFFSET;
}

void ZKobjMemo::MOMEMOREAD(void* BUF, int32_t BLK, int32_t& CB) {
  // 1. No room, nothing read.
  if (CB <= 0) {
    CB = 0;
    return;
  }
  // 2. Block 0 is the empty memo.
  MEMOLOCATION = BLK;
  MEMOBLOKSUSED = 0;
  if (BLK == 0) {
    CB = 0;
    static_cast<uint8_t*>(BUF)[0] = 0;
    return;
  }
  // 3.-5. The stored length, cut to the caller's buffer, and the data in one read
  // where the buffer holds it all.
  MemoSink out{static_cast<uint8_t*>(BUF), CB, nullptr};
  CB = static_cast<int32_t>(fetch_memo(BLK, out, std::min<int64_t>(CB, kLargestFirstRead)));
  MEMOBLOKSUSED = static_cast<uint32_t>(blocks_for(CB + prefix_bytes(), BYTESPERBLOK));
  if (ISENCRYPTED) Morvane6Encryption::ENCRYPTION(PASSWORDIN, BUF, BUF, 0, CB);
}

void ZKobjMemo::MemoSink::grow(int64_t n) {
  if (!text || n <= room) return;
  text->resize(static_cast<size_t>(n));
  data = reinterpret_cast<uint8_t*>(text->data());
  room = n;
}

uint32_t ZKobjMemo::prefix_bytes() const {
  if (MOMEMOOFFSET > 0) return static_cast<uint32_t>(MOMEMOOFFSET);
  return PASSWORDIN.empty() ? 0 : static_cast<uint32_t>(kLengthPrefix);
}

int64_t ZKobjMemo::first_read_size() const {
  const int64_t bs = BYTESPERBLOK;
  const int64_t k = prefix_bytes();
  // The end mark is read with the data, so a dBASE III read ends past it.
  // A first memo, or one after short ones, is read with at least 512 bytes: small blocks
  // would otherwise take a second read for an ordinary text.
  const int64_t want = std::max(
      last_length_ + last_length_ / 2 + k + (k == 0 ? kDb3Terminators : 0), kSmallestFirstRead);
  return std::min(blocks_for(want, bs) * bs - k, kLargestFirstRead);
}

int64_t ZKobjMemo::fetch_memo(int32_t blk, MemoSink& out, int64_t first) {
  if (blk <= 0) bad_memo();
  const int64_t offset = static_cast<int64_t>(blk) * BYTESPERBLOK;
  const uint32_t k = prefix_bytes();
  int64_t n = 0;
  if (window_at(offset, k)) {
    n = fetch_from_window(offset, out, k);
  } else if (k == 0) {
    n = last_length_ = fetch_to_end_mark(offset, out, 0, first);
  } else {
    // The block header (or length prefix) and as much data as the first read takes.
    out.grow(first);
    MEMOHEADER.clear();
    const int64_t got =
        read_with_head(offset, MEMOHEADER.BLKARRAY, k, out.data, static_cast<uint32_t>(first));
    // A block at or past the end, or a header cut off by it.
    if (got < k) bad_memo();
    const int64_t len = stored_length();
    const int64_t have = got - k;
    if (len <= have) {
      n = len;
    } else {
      // The file ended inside the memo.
      if (have < first) bad_memo();
      n = fetch_rest(offset, out, len, have);
    }
  }
  next_offset_ = offset + k + n;
  return n;
}

int64_t ZKobjMemo::stored_length() {
  int64_t len = 0;
  if (MOMEMOOFFSET > 0) {
    int64_t stored = MOMEMOOFFSET;
    MOMEMOSETPARAM(stored);
    if (stored < MOMEMOOFFSET) bad_memo();
    len = stored - MOMEMOOFFSET;
  } else {
    len = get_le32(MEMOHEADER.BLKARRAY);
  }
  last_length_ = len;
  return len;
}

int64_t ZKobjMemo::fetch_rest(int64_t offset, MemoSink& out, int64_t len, int64_t have) {
  const int64_t k = prefix_bytes();
  // Its length is checked against the file before room is made for it.
  if (offset + k + len > file_size()) bad_memo();
  const int64_t want = out.text ? len : std::min(len, out.room);
  if (want <= have) return want;
  out.grow(want);
  const int64_t more =
      ZKREAD(offset + k + have, out.data + have, static_cast<uint32_t>(want - have));
  // A file that shrank since it was measured delivers what is left.
  return have + std::max<int64_t>(more, 0);
}

int64_t ZKobjMemo::fetch_to_end_mark(int64_t offset, MemoSink& out, int64_t total, int64_t ask) {
  for (;;) {
    out.grow(total + ask);
    const int64_t got =
        std::max<int64_t>(ZKREAD(offset + total, out.data + total, static_cast<uint32_t>(ask)), 0);
    // A block at or past the end holds no memo.
    if (total == 0 && got == 0) bad_memo();
    const uint8_t* from = out.data + total;
    const void* mark = std::memchr(from, Morvane6Globals::EOFMARK, static_cast<size_t>(got));
    if (mark) return total + (static_cast<const uint8_t*>(mark) - from);
    total += got;
    // The end of the file, or of the caller's buffer.
    if (got < ask || (!out.text && total >= out.room)) return total;
    // Twice the length so far, so a long memo takes few reads.
    ask = out.text ? std::min<int64_t>(total, kLargestFileSize - total)
                   : std::min(total, out.room - total);
    if (ask <= 0) return total;
  }
}

bool ZKobjMemo::window_at(int64_t offset, uint32_t k) {
  // Only a file no one else can write may be read ahead of what is asked.
  if (DFFILESHRD || DFCLOSED) return false;
  const int64_t need = std::max<uint32_t>(k, 1);
  if (window_len_ > 0 && offset >= window_pos_ && offset + need <= window_pos_ + window_len_)
    return true;
  // A memo that starts shortly after the last one read: the table is being read in the
  // order its memos were written, and the next ones are read with this one.
  const bool forward =
      next_offset_ >= 0 && offset >= next_offset_ && offset - next_offset_ < kWindowBytes;
  if (!forward) return false;
  if (!window_) window_ = std::make_unique<uint8_t[]>(kWindowBytes);
  window_len_ = 0;
  const int64_t got = ZKREAD(offset, window_.get(), static_cast<uint32_t>(kWindowBytes));
  window_pos_ = offset;
  window_len_ = std::max<int64_t>(got, 0);
  window_ends_file_ = window_len_ < kWindowBytes;
  // Too little for a memo: the direct read tells why.
  return window_len_ >= need;
}

int64_t ZKobjMemo::fetch_from_window(int64_t offset, MemoSink& out, uint32_t k) {
  const uint8_t* view = window_.get() + (offset - window_pos_);
  const int64_t avail = window_pos_ + window_len_ - offset;
  const auto deliver = [&](int64_t from, int64_t n) {
    const int64_t want = out.text ? n : std::min(n, out.room);
    out.grow(want);
    std::memcpy(out.data, view + from, static_cast<size_t>(want));
    return want;
  };
  if (k == 0) {
    // dBASE III: up to the first end mark, the end of the file, or on past the window.
    const void* mark = std::memchr(view, Morvane6Globals::EOFMARK, static_cast<size_t>(avail));
    if (mark) return last_length_ = deliver(0, static_cast<const uint8_t*>(mark) - view);
    const int64_t have = deliver(0, avail);
    if (window_ends_file_ || (!out.text && have >= out.room)) return last_length_ = have;
    const int64_t ask = out.text ? std::min<int64_t>(have, kLargestFileSize - have)
                                 : std::min(have, out.room - have);
    return last_length_ = ask <= 0 ? have : fetch_to_end_mark(offset, out, have, ask);
  }
  MEMOHEADER.clear();
  std::memcpy(MEMOHEADER.BLKARRAY, view, k);
  const int64_t len = stored_length();
  if (k + len <= avail) return deliver(k, len);
  // The file ends inside the memo.
  if (window_ends_file_) bad_memo();
  const int64_t have = deliver(k, std::min<int64_t>(avail - k, len));
  return fetch_rest(offset, out, len, have);
}

void ZKobjMemo::drop_window() {
  window_len_ = 0;
  window_ends_file_ = false;
}

void ZKobjMemo::ZKWRITE(int64_t BLK, const void* DAT, uint32_t LEN) {
  const int64_t end = window_pos_ + window_len_;
  if (window_len_ > 0 && BLK < end && BLK + static_cast<int64_t>(LEN) > window_pos_)
    drop_window();
  else if (BLK >= end)
    window_ends_file_ = false;  // the file now goes on past the window
  ZKO_DiskFile::ZKWRITE(BLK, DAT, LEN);
}

void ZKobjMemo::ZKTRUNCATE(uint32_t LOC) {
  drop_window();
  ZKO_DiskFile::ZKTRUNCATE(LOC);
}

void ZKobjMemo::ZKRESET() {
  drop_window();
  ZKO_DiskFile::ZKRESET();
}

void ZKobjMemo::ZKREWRITE() {
  drop_window();
  ZKO_DiskFile::ZKREWRITE();
}

int32_t ZKobjMemo::MOMEMOWRITE(const void* BUF, int32_t& BLK, int32_t& CB) {
  // An empty text needs no blocks.
  if (CB < 0) CB = 0;
  if (CB == 0) {
    BLK = 0;
    return 0;
  }
  // A plain dBASE III memo has no stored length: refused before anything is written.
  if (MOMEMOOFFSET == 0 && PASSWORDOUT.empty() &&
      std::memchr(BUF, Morvane6Globals::EOFMARK, static_cast<size_t>(CB)) != nullptr)
    throw EMorvaneError(kEndMarkInMemo, DFFILENAME);
  auto unlock = unlock_on_exit(*this);
  if (DFFILESHRD) MOMEMOLOCK();
  // Always new blocks: the memo at BLK belongs to the stored record until the record
  // that replaces it is written, so it is neither overwritten nor released here.
  MEMOLOCATION = 0;
  MEMOBLOKSUSED = 0;
  const int64_t n = CB;
  MOHUNTAVAILBLOCK(static_cast<uint32_t>(n));
  // Lay out the image: block header or length prefix, data, end mark, whole blocks.
  int64_t d = MOMEMOOFFSET;
  int64_t s = blocks_for(n + d, BYTESPERBLOK) * BYTESPERBLOK;
  if (d == 0) {
    if (!PASSWORDOUT.empty()) {
      d = kLengthPrefix;
      put_le32(MEMOHEADER.BLKARRAY, static_cast<uint32_t>(n));
    }
    if (n + d + kDb3Terminators > s) s += BYTESPERBLOK;
  }
  if (static_cast<int64_t>(MEMOLOCATION) * BYTESPERBLOK + s > kLargestFileSize) bad_memo();
  // Fill it.
  std::vector<uint8_t> image(static_cast<size_t>(s), 0);
  std::memcpy(image.data(), MEMOHEADER.BLKARRAY, static_cast<size_t>(d));
  if (n > 0) {
    if (ISENCRYPTED)
      Morvane6Encryption::ENCRYPTION(PASSWORDOUT, BUF, image.data() + d, 1, n);
    else
      std::memcpy(image.data() + d, BUF, static_cast<size_t>(n));
  }
  MOMEMOPUTLAST(image.data() + d + n);
  // Write it where the blocks were found.
  ZKWRITE(static_cast<int64_t>(MEMOLOCATION) * BYTESPERBLOK, image.data(),
          static_cast<uint32_t>(s));
  BLK = MEMOLOCATION;
  return MEMOLOCATION;
}

void ZKobjMemo::release_memo(int32_t blk) {
  if (blk <= 0) return;
  auto unlock = unlock_on_exit(*this);
  if (DFFILESHRD) MOMEMOLOCK();
  MOMEMOBLOCKRELEASE(blk);
}

void ZKobjMemo::MOMEMOLOCK() {
  const uint32_t delay = DFACCESSMSECDELAY;
  uint32_t tries = delay == 0 ? 1 : DFACCESSMILISECONDS / delay;
  if (tries == 0) tries = 1;
  for (uint32_t t = 0; t < tries; ++t) {
    bool locked = DFLOCKSTYLE == ZKsetLokProtocol::DB4Lock
                      ? lock_region_with(DFDIRTYREADMAX - 1, 2, Morvane6Memos::kMemoLockByte, 1)
                      : lock_region_with(DFDIRTYREADMIN, 1, Morvane6Memos::kMemoLockByte, 1);
    if (locked) return;
    raise_unless_held_elsewhere(last_lock_refusal());
    Morvane6System::ZKSYSSLEEP(delay);
  }
  throw EMorvaneError(Morvane6Constants::ZKERRLOCKFAILED, DFFILENAME);
}

std::string ZKobjMemo::read_memo(int32_t blk) {
  std::string text;
  read_memo_into(blk, text);
  return text;
}

void ZKobjMemo::read_memo_into(int32_t blk, std::string& text) {
  text.clear();
  if (blk == 0) return;
  MEMOLOCATION = blk;
  MEMOBLOKSUSED = 0;
  MemoSink out{reinterpret_cast<uint8_t*>(text.data()), 0, &text};
  const int64_t n = fetch_memo(blk, out, first_read_size());
  text.resize(static_cast<size_t>(n));
  MEMOBLOKSUSED = static_cast<uint32_t>(blocks_for(n + prefix_bytes(), BYTESPERBLOK));
  if (ISENCRYPTED) Morvane6Encryption::ENCRYPTION(PASSWORDIN, text.data(), text.data(), 0, n);
}

int32_t ZKobjMemo::write_memo(std::string_view text, int32_t blk) {
  if (text.size() > static_cast<size_t>(kLargestFileSize)) bad_memo();
  int32_t cb = static_cast<int32_t>(text.size());
  return MOMEMOWRITE(text.data(), blk, cb);
}

// ---------------------------------------------------------------- ZKobjMemo4

ZKobjMemo4::ZKobjMemo4(ZKO_dBaseDBF* AOWNER, std::string_view FNAME, std::string_view APASSWORD,
                       bool READWRITE, bool SHARED, uint8_t DBVER)
    : ZKobjMemo(AOWNER, FNAME, APASSWORD, READWRITE, SHARED, DBVER) {
  ZKRECMEMOHEADER head;
  int64_t got = ZKREAD(0, head.BLKARRAY, Morvane6Memos::MOHEADERSIZE);
  if (got < 24) bad_memo();
  const uint32_t block = get_le32(head.BLKARRAY + 20);
  if (block < static_cast<uint32_t>(kDb4SmallestBlock) ||
      block > static_cast<uint32_t>(kDb4LargestBlock))
    bad_memo();
  BYTESPERBLOK = static_cast<int32_t>(block);
  MOMEMOOFFSET = 8;
  // A header shorter than its block is padded to one block, under the memo lock so
  // that a program writing its first memo meanwhile does not get its header replaced.
  if (DFREADWRITE && file_size() < BYTESPERBLOK) {
    auto unlock = unlock_on_exit(*this);
    if (DFFILESHRD) MOMEMOLOCK();
    if (file_size() < BYTESPERBLOK) {
      std::vector<uint8_t> image(static_cast<size_t>(BYTESPERBLOK), 0);
      int64_t now = ZKREAD(0, image.data(), Morvane6Memos::MOHEADERSIZE);
      std::fill(image.begin() + std::max<int64_t>(now, 0), image.end(), 0);
      ZKWRITE(0, image.data(), static_cast<uint32_t>(image.size()));
    }
  }
}

uint32_t ZKobjMemo4::end_block() {
  return static_cast<uint32_t>(blocks_for(file_size(), BYTESPERBLOK));
}

bool ZKobjMemo4::free_run_at(uint32_t run, uint32_t e, std::map<uint32_t, uint32_t>& visited,
                             ZKRECMEMOHEADER& free_run) {
  // Block 0 is the header.
  if (run == 0) return false;
  free_run.clear();
  if (ZKREAD(static_cast<int64_t>(run) * BYTESPERBLOK, free_run.BLKARRAY, 8) != 8) return false;
  // A block that starts with a memo's block header is in use: a freed run's first block
  // holds its next link and its length instead, and a release overwrites the marker.
  // (A run whose next link is block $0008FFFF reads the same; it is taken for a memo
  // and only its blocks are lost to reuse.)
  if (free_run.DBIV() == 0xFFFF && free_run.STARTLOC() == 8) return false;
  const uint32_t count = free_run.BLKSEMTY();
  // A run of no blocks, or one that reaches past the end of the file.
  if (count == 0 || count > e - run) return false;
  // A run that overlaps one already walked (the same run again: a loop) would be handed
  // out twice.
  auto after = visited.lower_bound(run);
  if (after != visited.end() && after->first < run + count) return false;
  if (after != visited.begin() && std::prev(after)->first + std::prev(after)->second > run)
    return false;
  visited.emplace(run, count);
  return true;
}

uint32_t ZKobjMemo4::MOHUNTAVAILBLOCK(uint32_t NUMBYTES) {
  const int64_t bs = BYTESPERBLOK;
  // 1. Blocks for the data and the 8-byte block header.
  const uint32_t k = static_cast<uint32_t>(blocks_for(8 + static_cast<int64_t>(NUMBYTES), bs));
  // 2. First fit along the chain of freed runs.
  ZKRECMEMOHEADER head;
  if (ZKREAD(0, head.BLKARRAY, Morvane6Memos::MOHEADERSIZE) < 8) bad_memo();
  // The end-of-file block rounds up, so a last memo that another tool did not pad to a
  // whole block is never taken for free space.
  uint32_t e = end_block();
  if (e == 0) {
    e = 1;
    ZKWRITE(0, head.BLKARRAY, Morvane6Memos::MOHEADERSIZE);
  }
  int64_t predecessor = 0;  // byte offset of the link to rewrite: the header's or a run's
  uint32_t chosen = 0;
  uint32_t link = 0;
  // A chain that leads somewhere no freed run can be is cut at the last sound run: its
  // link gets the new end of the file like a chain that ends there, and the memo goes to
  // the end. The blocks of the rest of the chain are not reused (space, never data, is
  // lost); raising instead would refuse every later memo write of a table whose records
  // are all sound, and following the link would hand out blocks a memo still uses.
  std::map<uint32_t, uint32_t> visited;  // first block -> blocks, of each run walked
  for (uint32_t run = head.NEXTEMTY(); run < e;) {
    ZKRECMEMOHEADER free_run;
    if (!free_run_at(run, e, visited, free_run)) break;
    const uint32_t next = free_run.NEXTEMTY();
    const uint32_t count = free_run.BLKSEMTY();
    if (count >= k) {
      chosen = run;
      if (count > k) {
        // The remainder stays in the chain in the predecessor's place.
        ZKRECMEMOHEADER rest;
        rest.SETNEXTEMTY(next);
        rest.SETBLKSEMTY(count - k);
        ZKWRITE(static_cast<int64_t>(run + k) * bs, rest.BLKARRAY, 8);
        link = run + k;
      } else {
        link = next;
      }
      break;
    }
    predecessor = static_cast<int64_t>(run) * bs;
    run = next;
  }
  // 4. No run fits: the memo goes to the end of the file.
  if (chosen == 0) {
    if ((static_cast<int64_t>(e) + k) * bs > kLargestFileSize) bad_memo();
    chosen = e;
    link = e + k;
  }
  // 5. The link that led to the run now leads past it.
  uint8_t link_bytes[4];
  put_le32(link_bytes, link);
  ZKWRITE(predecessor, link_bytes, sizeof link_bytes);
  // 6. The new memo's place and block header.
  MEMOLOCATION = static_cast<int32_t>(chosen);
  MEMOBLOKSUSED = k;
  MEMOHEADER.clear();
  MEMOHEADER.SETDBIV(0xFFFF);
  MEMOHEADER.SETSTARTLOC(8);
  MEMOHEADER.SETLENMEMO(8 + NUMBYTES);
  return k;
}

void ZKobjMemo4::MOMEMOBLOCKRELEASE(int32_t RPT) {
  const int64_t bs = BYTESPERBLOK;
  const int64_t offset = block_offset(RPT);
  ZKRECMEMOHEADER run;
  read_exact(offset, run.BLKARRAY, 8);
  // Only a live memo is given back: a run released twice would join the chain twice
  // and make it loop.
  if (run.DBIV() != 0xFFFF || run.LENMEMO() < 8 || offset + run.LENMEMO() > file_size()) bad_memo();
  const uint32_t blocks = static_cast<uint32_t>(blocks_for(run.LENMEMO(), bs));
  ZKRECMEMOHEADER head;
  read_exact(0, head.BLKARRAY, 8);
  run.SETNEXTEMTY(head.NEXTEMTY());
  run.SETBLKSEMTY(blocks);
  ZKWRITE(offset, run.BLKARRAY, 8);
  head.SETNEXTEMTY(static_cast<uint32_t>(RPT));
  head.SETBLKSEMTY(0);
  ZKWRITE(0, head.BLKARRAY, 8);
}

void ZKobjMemo4::MOMEMOPUTLAST(uint8_t*) {}

void ZKobjMemo4::MOMEMOSETPARAM(int64_t& BL) {
  if (MEMOHEADER.DBIV() != 0xFFFF) bad_memo();
  BL = MEMOHEADER.LENMEMO();
}

// ---------------------------------------------------------------- ZKobjFXMemo20

ZKobjFXMemo20::ZKobjFXMemo20(ZKO_dBaseDBF* AOWNER, std::string_view FNAME,
                             std::string_view APASSWORD, bool READWRITE, bool SHARED, uint8_t DBVER)
    : ZKobjMemo(AOWNER, FNAME, APASSWORD, READWRITE, SHARED, DBVER) {
  ZKRECMEMOHEADER head;
  if (ZKREAD(0, head.BLKARRAY, Morvane6Memos::MOHEADERSIZE) < 8) bad_memo();
  const uint16_t block = ByteCodec::get_be16(head.BLKARRAY + 6);
  if (block == 0) bad_memo();
  BYTESPERBLOK = block;
  MOMEMOOFFSET = 8;
}

uint32_t ZKobjFXMemo20::MOHUNTAVAILBLOCK(uint32_t NUMBYTES) {
  const int64_t bs = BYTESPERBLOK;
  const uint32_t k = static_cast<uint32_t>(blocks_for(8 + static_cast<int64_t>(NUMBYTES), bs));
  // New or rewritten, a memo always takes the next free blocks; the advanced value is
  // written back at once.
  uint8_t head[8];
  read_exact(0, head, sizeof head);
  const uint32_t next = ByteCodec::get_be32(head);
  if (static_cast<int64_t>(next) * bs < kFoxHeaderBytes ||
      (static_cast<int64_t>(next) + k) * bs > kLargestFileSize)
    bad_memo();
  uint8_t advanced[4];
  ByteCodec::put_be32(advanced, next + k);
  ZKWRITE(0, advanced, sizeof advanced);
  MEMOLOCATION = static_cast<int32_t>(next);
  MEMOBLOKSUSED = k;
  MEMOHEADER.clear();
  ByteCodec::put_be32(MEMOHEADER.BLKARRAY, 1);
  ByteCodec::put_be32(MEMOHEADER.BLKARRAY + 4, NUMBYTES);
  return k;
}

void ZKobjFXMemo20::MOMEMOPUTLAST(uint8_t*) {}

void ZKobjFXMemo20::MOMEMOSETPARAM(int64_t& BL) {
  const uint32_t type = ByteCodec::get_be32(MEMOHEADER.BLKARRAY);
  if (type != 1 && type != 0) bad_memo();
  BL = static_cast<int64_t>(ByteCodec::get_be32(MEMOHEADER.BLKARRAY + 4)) + 8;
}

bool ZKobjFXMemo20::MORENAME(std::string_view NEWNAME) {
  return ZKRENAME(
      Morvane6Tools::change_file_ext(NEWNAME, Morvane6Tools::extract_file_ext(DFFILENAME)));
}
