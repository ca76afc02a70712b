#include "tableengine/Morvane6DBF.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "classlib/ByteCodec.h"
#include "classlib/DateTime.h"
#include "classlib/Numbers.h"
#include "classlib/ScopeGuard.h"
#include "classlib/StdErr.h"
#include "classlib/Text.h"
#include "netlib/wvutil_string.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6Encryption.h"
#include "tableengine/Morvane6System.h"

using namespace Morvane6Constants;
using ByteCodec::get_le16;
using ByteCodec::get_le32;
using ByteCodec::put_le16;
using ByteCodec::put_le32;

namespace {

using Morvane6DiskHandler::kFullRegion;

constexpr int32_t kVfpBacklink = 263;
// Some writers end the descriptor list with a line feed instead of the $0D mark.
constexpr uint8_t kLineFeedMark = 0x0A;
// Table files are addressed with 32-bit sizes: no record may end beyond this offset.
constexpr int64_t kLargestFileSize = 0x7FFFFFFF;

// $84 is a dBASE IV table with a memo file as some tools mark it; it opens as the $8B
// table it is (with the dBASE IV memo file) and keeps its byte.
bool accepted_version(uint8_t v) {
  return v == 0x03 || v == 0x04 || v == 0x30 || v == 0x83 || v == 0x84 || v == 0x8B || v == 0xF5;
}

bool end_of_descriptors(uint8_t b) { return b == Morvane6DBF::EOHMARK || b == kLineFeedMark; }

// A dBASE level 7 table, which is not read: version $8C (with a memo file) or $04, the
// byte level 3 and 4 tables of some tools also carry; a $04 table is of level 7 where
// its header holds level 7 descriptors:
//    0  version, date, record count, header length, record length (as level 3)
//   32  the language driver's name (32 bytes), 4 bytes reserved
//   68  a descriptor of 48 bytes a field: name (32), type, length, decimals, ...
//       then $0D, then a field properties area up to the header length.
// A level 3 header never has its $0D mark where these descriptors end (68 + 48n falls
// on byte 4 or 20 of a 32-byte descriptor), so the two are not taken for each other.
constexpr uint8_t kLevelSevenMemo = 0x8C;
// The Visual FoxPro tables past $30, which are not read either: $31 holds
// autoincrement fields, whose counters (in their descriptors) an append must take and
// advance, and $32 varchar and varbinary fields, whose length lies in a bit of the
// null-flags field and a byte of the field: read as text they would show padding and
// length bytes as data, and a write would leave the flags wrong for their program.
constexpr uint8_t kVfpAutoincrement = 0x31;
constexpr uint8_t kVfpVarchar = 0x32;
constexpr size_t kLevelSevenFirst = 68;
constexpr size_t kLevelSevenSize = 48;

bool shows_level_seven_descriptors(const std::vector<uint8_t>& head) {
  size_t fields = 0;
  for (size_t at = kLevelSevenFirst; at < head.size(); at += kLevelSevenSize, ++fields) {
    if (head[at] == Morvane6DBF::EOHMARK) return fields > 0;
    if (at + kLevelSevenSize > head.size()) return false;
    const uint8_t type = head[at + 32];
    const bool typed = (type >= 'A' && type <= 'Z') || type == '+' || type == '@';
    if (head[at] == 0 || !typed || head[at + 33] == 0) return false;
  }
  return false;
}

// The update stamp of a time of day: ((hour * 64 + minute) * 64 + second) * 1024 + ms.
int32_t stamp_of(TDateTime now) {
  int h = 0, m = 0, s = 0, ms = 0;
  DateTime::DecodeTime(now, h, m, s, ms);
  return ((h * 64 + m) * 64 + s) * 1024 + ms;
}

}  // namespace

// ---------------------------------------------------------------- records of bytes

ZKR_DBFHeader ZKR_DBFHeader::decode(const uint8_t* p) {
  ZKR_DBFHeader h;
  h.DBTYPE = p[0];
  h.YEAR = p[1];
  h.MONTH = p[2];
  h.DAY = p[3];
  h.RECORDCOUNT = get_le32(p + 4);
  h.LOCATION = get_le16(p + 8);
  h.RECORDLEN = get_le16(p + 10);
  h.RESERVE1 = get_le16(p + 12);
  h.TRANINCMPL = p[14];
  h.ENCRYPTED = p[15];
  h.MULTUSEFLG = static_cast<int32_t>(get_le32(p + 16));
  h.USERIDLAST = static_cast<int32_t>(get_le32(p + 20));
  h.RESERVE2 = get_le32(p + 24);
  h.DBTABLEFLAG = p[28];
  h.LANGID = p[29];
  h.RESERVE3 = get_le16(p + 30);
  return h;
}

void ZKR_DBFHeader::encode(uint8_t* p) const {
  p[0] = DBTYPE;
  p[1] = YEAR;
  p[2] = MONTH;
  p[3] = DAY;
  put_le32(p + 4, RECORDCOUNT);
  put_le16(p + 8, LOCATION);
  put_le16(p + 10, RECORDLEN);
  put_le16(p + 12, RESERVE1);
  p[14] = TRANINCMPL;
  p[15] = ENCRYPTED;
  put_le32(p + 16, static_cast<uint32_t>(MULTUSEFLG));
  put_le32(p + 20, static_cast<uint32_t>(USERIDLAST));
  put_le32(p + 24, RESERVE2);
  p[28] = DBTABLEFLAG;
  p[29] = LANGID;
  put_le16(p + 30, RESERVE3);
}

ZKR_DBFField ZKR_DBFField::decode(const uint8_t* p) {
  ZKR_DBFField f;
  std::memcpy(f.DBFIELDNAME, p, 11);
  f.DBFIELDTYPE = static_cast<char>(p[11]);
  f.DBFIELDOFFSET = get_le32(p + 12);
  f.DBFIELDLGTH = p[16];
  f.DBFIELDDEC = p[17];
  f.DBFIELDFLAG = p[18];
  f.AUTOINCNEXT = get_le32(p + 19);
  f.AUTOINCSTEP = p[23];
  f.RESWORD = get_le16(p + 24);
  f.DBFIELDNUM = get_le16(p + 26);
  f.DBFILLER = get_le32(p + 28);
  return f;
}

void ZKR_DBFField::encode(uint8_t* p) const {
  std::memcpy(p, DBFIELDNAME, 11);
  p[11] = static_cast<uint8_t>(DBFIELDTYPE);
  put_le32(p + 12, DBFIELDOFFSET);
  p[16] = DBFIELDLGTH;
  p[17] = DBFIELDDEC;
  p[18] = DBFIELDFLAG;
  put_le32(p + 19, AUTOINCNEXT);
  p[23] = AUTOINCSTEP;
  put_le16(p + 24, RESWORD);
  put_le16(p + 26, DBFIELDNUM);
  put_le32(p + 28, DBFILLER);
}

std::string ZKR_DBFField::name() const {
  size_t n = 0;
  while (n < sizeof DBFIELDNAME && DBFIELDNAME[n] != '\0') ++n;
  return std::string(DBFIELDNAME, n);
}

int32_t ZKR_DBFField::width() const {
  return DBFIELDTYPE == 'C' ? DBFIELDLGTH + 256 * DBFIELDDEC : DBFIELDLGTH;
}

// ---------------------------------------------------------------- ZKO_dBaseDBF

ZKO_dBaseDBF::ZKO_dBaseDBF(std::string_view FNAME, std::string_view APASSWORD, bool READWRITE,
                           bool SHARED)
    : ZKO_DiskFile(
          Morvane6DiskHandler::find_file_any_case(Morvane6Tools::CHANGEFILEEXTEMPTY(FNAME, ".dbf")),
          READWRITE, SHARED) {
  // 1. The file must exist. A set of files that a pack was swapping when its process
  // died is settled first, so the table, its memo file and its index files are read
  // as one set: the old one or the new one.
  if (!DFFILEEXST) throw EMorvaneError(ZKERRNOSUCHFILE, DFFILENAME);
  Morvane6DiskHandler::settle_file_set_swap(DFFILENAME);
  // Any failure after the file was opened closes it again.
  ScopeGuard::on_failure close_again([this] { INTERNALCLOSEFILE(); });
  open_table(APASSWORD);
}

ZKO_dBaseDBF::~ZKO_dBaseDBF() {
  try {
    CLOSETABLE();
  } catch (const std::exception& e) {
    StdErr::WriteLn(std::string("Error closing table ") + DFFILENAME + ": " + e.what());
    MEMOOBJECT.reset();
    INTERNALCLOSEFILE();
  }
}

void ZKO_dBaseDBF::CLOSETABLE() {
  if (DFCLOSED) return;
  // Records first, then the header that counts them, whatever lock is held. A failure
  // raises before anything is closed, so the bytes stay pending for another try.
  write_held();
  held_writes_done();
  MEMOOBJECT.reset();
  INTERNALCLOSEFILE();
  FILEISLOCKED = false;
  DSTATE = dbInactive;
}

bool ZKO_dBaseDBF::holds_writes() const {
  return !DFCLOSED && DFREADWRITE && (has_pending() || DSTATUS == Updated);
}

void ZKO_dBaseDBF::write_held() {
  if (DFCLOSED) return;
  write_pending();
  if (DFREADWRITE && DSTATUS == Updated) ZKHDRWRITE(true);
  write_pending();
}

void ZKO_dBaseDBF::open_table(std::string_view password) {
  // 2. Passwords, alias, protocol, open.
  ZKVPASSWORDIN = std::string(password);
  ZKVPASSWORDOUT = ZKVPASSWORDIN;
  DALIAS = Text::IsoUpperCase(Morvane6Tools::EXTRACTFILENAMEONLY(DFFILENAME));
  ZKSETLOCKPROTOCOL(ZKsetLokProtocol::Default);
  ZKRESET();
  FILEISLOCKED = false;
  // Tables open for exclusive use keep a read-ahead cache and gather their appends:
  // no one else reads or writes them while they are open.
  if (!DFFILESHRD) {
    set_read_cache(true);
    set_write_behind(true);
  }

  // 3. The 32 header bytes and the version byte.
  uint8_t raw[ZKR_DBFHeader::kSize];
  if (ZKREAD(0, raw, sizeof raw) < static_cast<int64_t>(sizeof raw))
    throw EMorvaneError(ZKERRREADFAILED, DFFILENAME);
  HEADPROLOG = ZKR_DBFHeader::decode(raw);
  bool unread_level = HEADPROLOG.DBTYPE == kLevelSevenMemo ||
                      HEADPROLOG.DBTYPE == kVfpAutoincrement || HEADPROLOG.DBTYPE == kVfpVarchar;
  if (HEADPROLOG.DBTYPE == 0x04 && HEADPROLOG.LOCATION > kLevelSevenFirst) {
    std::vector<uint8_t> head(HEADPROLOG.LOCATION);
    const int64_t got = ZKREAD(0, head.data(), static_cast<uint32_t>(head.size()));
    head.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
    unread_level = shows_level_seven_descriptors(head);
  }
  if (unread_level) throw EMorvaneError(ZKERRDBFLEVEL, DFFILENAME);
  if (!accepted_version(HEADPROLOG.DBTYPE)) throw EMorvaneError(ZKERRDBFHEADER, DFFILENAME);

  // 4. Copy out the header.
  FILEVERS = FILETARGET = HEADPROLOG.DBTYPE;
  NUMRECS =
      static_cast<int32_t>(std::min<uint32_t>(HEADPROLOG.RECORDCOUNT, Morvane6Globals::MAXRECNUM));
  HEADLEN = HEADPROLOG.LOCATION;
  RECLEN = HEADPROLOG.RECORDLEN;
  INDEXFLAG = HEADPROLOG.DBTABLEFLAG & 1;
  MEMOFLAG = HEADPROLOG.DBTABLEFLAG & 2;
  DBCFLAG = HEADPROLOG.DBTABLEFLAG & 4;
  UPDATETIME = HEADPROLOG.MULTUSEFLG;
  ZKVISENCRYPTED = HEADPROLOG.ENCRYPTED != 0;

  // 5. The password must match the table.
  if (ZKVISENCRYPTED && ZKVPASSWORDIN.empty())
    throw EMorvaneEncryption(ZKERRNOPASSWORD, DFFILENAME);
  if (!ZKVISENCRYPTED && !ZKVPASSWORDIN.empty())
    throw EMorvaneEncryption(ZKERRUNEXPECTEDPASSWORD, DFFILENAME);

  // 6. Memo and position.
  WITHMEMO = FILEVERS == 0x83 || FILEVERS == 0x84 || FILEVERS == 0x8B || FILEVERS == 0xF5 ||
             (FILEVERS == 0x30 && MEMOFLAG != 0);
  RECNUMBER = 0;
  FILE_EOF = false;
  FILE_TOF = true;

  // 7. The descriptors.
  read_descriptors();

  // 8. Buffers and flags.
  DSTATUS = NotUpdated;
  size_t size = static_cast<size_t>(RECLEN) + 1;
  CURRECHOLD = std::make_unique<char[]>(size);
  ORIGREC = std::make_unique<char[]>(size);
  CURRECENCRYPT = std::make_unique<uint8_t[]>(size);
  std::memset(CURRECHOLD.get(), ' ', static_cast<size_t>(RECLEN));
  std::memset(ORIGREC.get(), ' ', static_cast<size_t>(RECLEN));
  std::memset(CURRECENCRYPT.get(), ' ', static_cast<size_t>(RECLEN));
  CURRECHOLD[static_cast<size_t>(RECLEN)] = Morvane6Globals::EOFMARK;
  CURRECORD = CURRECHOLD.get();
  CURRECCHG = std::make_unique<uint8_t[]>(static_cast<size_t>(NUMFIELDS) + 1);
  MEMOOBJECT.reset();
  LASTFIELDQUERIED.clear();
  LASTFIELDINDEX = -1;
  EXTTABLECHG = INTTABLECHG = USEFILESIZE = USEREADLOCKINDEX = LOCKAPPEND4EDIT = false;
  ZKVEXACTMATCH = ZKVINDEXSTATE = ZKVAUTOFLUSH = RECMODIFIED = false;
  USEDELETEDREC = true;
  ZKVUSERID = 0;
  HDRLOCKED = 0;
  DSTATE = dbBrowse;

  // 9. Header, then the table-change event.
  ZKHDRREAD();
  ZKDBFEVENT(dbTableChange, 0);
}

void ZKO_dBaseDBF::read_descriptors() {
  // The descriptors run from offset 32 to the first end mark ($0D, or $0A) found where
  // a descriptor would start, inside the header length. What follows the mark (the
  // 263-byte area of a Visual FoxPro table, or padding other tools leave) is not read:
  // some writers of $30 tables leave the 263 bytes out.
  if (HEADLEN < 33 || RECLEN < 1) throw EMorvaneError(ZKERRDBFHEADER, DFFILENAME);
  int32_t area = HEADLEN - 32;  // descriptors, the mark and whatever follows it
  // Enciphered descriptors cannot be searched for the plain mark: the enciphered span
  // is known from the header length.
  if (ZKVISENCRYPTED) area = enciphered_descriptor_bytes() + 1;
  std::vector<uint8_t> bytes(static_cast<size_t>(area));
  if (ZKREAD(32, bytes.data(), static_cast<uint32_t>(area)) < area)
    throw EMorvaneError(ZKERRREADFAILED, DFFILENAME);
  // Enciphered: the descriptors are one block from the first one; the mark is plain.
  if (ZKVISENCRYPTED)
    Morvane6Encryption::ENCRYPTION(ZKVPASSWORDIN, bytes.data(), bytes.data(), 0, area - 1);
  FIELDS.clear();
  int32_t count = -1;
  for (int32_t k = 0; k * 32 < area; ++k) {
    if (end_of_descriptors(bytes[static_cast<size_t>(k) * 32])) {
      count = k;
      break;
    }
    if ((k + 1) * 32 > area) break;
    FIELDS.push_back(ZKR_DBFField::decode(bytes.data() + static_cast<size_t>(k) * 32));
  }
  if (count < 0) throw EMorvaneError(ZKERRDBFHEADER, DFFILENAME);
  FIELDS.resize(static_cast<size_t>(count));
  NUMFIELDS = count;
  // Every field must have a length and fit the record. Descriptors deciphered with a
  // wrong password are garbage: the field layer tells that apart as a bad password.
  if (ZKVISENCRYPTED) return;
  int64_t total = 1;
  for (const auto& f : FIELDS) {
    if (f.width() < 1) throw EMorvaneError(ZKERRDBFHEADER, DFFILENAME);
    total += f.width();
  }
  if (total > RECLEN) throw EMorvaneError(ZKERRDBFHEADER, DFFILENAME);
}

int32_t ZKO_dBaseDBF::enciphered_descriptor_bytes() const {
  // The header length has room for the 263 bytes of a $30 table or has not.
  const int32_t rest = HEADLEN - 33;
  const bool tail = FILEVERS == 0x30 && rest >= kVfpBacklink && rest % 32 == kVfpBacklink % 32;
  return std::max(0, tail ? rest - kVfpBacklink : rest);
}

void ZKO_dBaseDBF::cipher(const void* in, void* out, const std::string& key, bool write) const {
  Morvane6Encryption::ENCRYPTION(key, in, out, write ? 1 : 0, RECLEN);
}

bool ZKO_dBaseDBF::ZKDBFEVENT(dbFileEvent EVENT, int32_t) {
  if (EVENT == dbPostRead || EVENT == dbPostWrite) {
    RECMODIFIED = false;
    if (DSTATE != dbCopy) DSTATE = dbBrowse;
  }
  return true;
}

bool ZKO_dBaseDBF::ZKDELFLAG() const {
  return CURRECORD != nullptr && CURRECORD[0] != Morvane6Globals::ZK_DBASE_UNDLTCHR;
}

void ZKO_dBaseDBF::read_record_at(int32_t n, char* into) {
  int64_t at = static_cast<int64_t>(HEADLEN) + static_cast<int64_t>(n - 1) * RECLEN;
  if (ZKREAD(at, into, static_cast<uint32_t>(RECLEN)) < RECLEN)
    throw EMorvaneError(ZKERRREADFAILED, DFFILENAME);
  if (ZKVISENCRYPTED) cipher(into, into, ZKVPASSWORDIN, false);
}

bool ZKO_dBaseDBF::record_reads_as_stored(int32_t n) noexcept {
  try {
    std::unique_ptr<char[]> back(new char[static_cast<size_t>(RECLEN)]);
    read_record_at(n, back.get());
    return std::memcmp(back.get(), ORIGREC.get(), static_cast<size_t>(RECLEN)) == 0;
  } catch (...) {
    return false;
  }
}

void ZKO_dBaseDBF::ZKGETREC(int32_t RECNUM) {
  using namespace Morvane6Globals;
  // 1. An empty table: maybe another process appended since.
  if (NUMRECS == 0) {
    ZKHDRREAD();
    if (NUMRECS == 0) {
      FILE_EOF = FILE_TOF = true;
      return;
    }
  }
  // 2. Nothing asked.
  if (RECNUM == 0) return;
  // 3. The target.
  int32_t n = 0;
  bool tof = false;
  switch (RECNUM) {
    case SAME_RECORD:
      n = RECNUMBER;
      break;
    case BTTM_RECORD:
      // The last record of a shared table may be one another program appended since.
      if (DFFILESHRD) ZKHDRREAD();
      n = NUMRECS;
      break;
    case TOP_RECORD:
      n = 1;
      break;
    case PREV_RECORD:
      n = RECNUMBER - 1;
      tof = n == 0;
      break;
    case NEXT_RECORD:
      n = RECNUMBER == MAXRECNUM ? MAXRECNUM : RECNUMBER + 1;
      break;
    default:
      if (RECNUM < 1) throw EMorvaneError(ZKERRDBFRECORDNO, RECNUM, DFFILENAME);
      n = RECNUM;
  }
  if (n < 0) throw EMorvaneError(ZKERRDBFRECORDNO, RECNUM, DFFILENAME);
  FILE_EOF = FILE_TOF = false;
  if (tof || n == 0) {
    FILE_TOF = true;
    return;
  }
  // 4. Past the known end: re-read the header first.
  if (n > NUMRECS) {
    ZKHDRREAD();
    if (static_cast<int64_t>(n) > static_cast<int64_t>(NUMRECS) + 1)
      throw EMorvaneError(ZKERRDBFRECORDNO, n, DFFILENAME);
    if (n == NUMRECS + 1) {
      FILE_EOF = true;
      return;
    }
  }
  // 5. Read (into a side buffer, so a failed read leaves the record as it was). A read
  // that fails may leave anything in that buffer: until it is whole it is no stored
  // image of any record, or an edit of the record read before would give back the
  // memos the half-read bytes name.
  ZKDBFEVENT(dbPreRead, RECNUM);
  ORIGRECNUMBER = 0;
  read_record_at(n, ORIGREC.get());
  std::memcpy(CURRECORD, ORIGREC.get(), static_cast<size_t>(RECLEN));
  // 6. Done.
  RECNUMBER = n;
  ZKDBFEVENT(dbPostRead, n);
  std::memcpy(ORIGREC.get(), CURRECORD, static_cast<size_t>(RECLEN));
  ORIGRECNUMBER = n;
}

void ZKO_dBaseDBF::ZKPUTREC(int32_t RECNUM) {
  failed_as_before_ = true;
  // 1. Only existing records.
  if (RECNUM < 1 || RECNUM > NUMRECS || DSTATE == dbAppend)
    throw EMorvaneError(ZKERRDBFRECORDNO, RECNUM, DFFILENAME);
  failed_after_write_ = false;
  // 2. Announce the write.
  ZKDBFEVENT(dbPreWrite, RECNUM);
  // Only an edit of the record read into the buffer gives the memos it replaced back:
  // a record moved or copied over another (a pack) may share its memos with the
  // record it came from.
  const bool edits_stored = ORIGRECNUMBER == RECNUM;
  // 3. The record as it is on disk before the write.
  if (ORIGRECNUMBER != RECNUM) {
    ORIGRECNUMBER = 0;  // as in ZKGETREC: no image while the read may fail half-way
    read_record_at(RECNUM, ORIGREC.get());
    ORIGRECNUMBER = RECNUM;
  }
  // 4. Write.
  DSTATUS = Updated;
  int64_t at = static_cast<int64_t>(HEADLEN) + static_cast<int64_t>(RECNUM - 1) * RECLEN;
  try {
    if (ZKVISENCRYPTED) {
      cipher(CURRECORD, CURRECENCRYPT.get(), ZKVPASSWORDOUT, true);
      ZKWRITE(at, CURRECENCRYPT.get(), static_cast<uint32_t>(RECLEN));
    } else {
      ZKWRITE(at, CURRECORD, static_cast<uint32_t>(RECLEN));
    }
  } catch (...) {
    // A write that failed may have reached the table in part, or not at all: what it
    // holds now tells those who keep the record's keys whether they still agree.
    failed_as_before_ = record_reads_as_stored(RECNUM);
    throw;
  }
  failed_as_before_ = false;
  // 5. Event, memos given back, stamp, flush. The event comes first: whatever fails
  // after the record was written, those who keep the record's keys have heard of it,
  // and a write they take back still finds the old record's memos.
  RECNUMBER = RECNUM;
  INTTABLECHG = true;
  writing_ = Writing::Rewrite;
  taken_back_ = false;
  try {
    ZKDBFEVENT(dbPostWrite, RECNUM);
    writing_ = Writing::None;
    // The record on disk no longer refers to what the old image did.
    if (edits_stored) record_replaced(ORIGREC.get());
    ZKHDRUPDATE();
    if (ZKVAUTOFLUSH) ZKFLUSH();
  } catch (...) {
    writing_ = Writing::None;
    failed_after_write_ = true;
    // A record not taken back is stored all the same: the next write starts from it.
    if (!taken_back_) {
      std::memcpy(ORIGREC.get(), CURRECORD, static_cast<size_t>(RECLEN));
      ORIGRECNUMBER = RECNUM;
    }
    throw;
  }
  // 6. The stored image is now the buffer's.
  std::memcpy(ORIGREC.get(), CURRECORD, static_cast<size_t>(RECLEN));
  ORIGRECNUMBER = RECNUM;
}

int32_t ZKO_dBaseDBF::ZKAPPEND() {
  failed_after_write_ = false;
  // 1. The append lock raises when it cannot be had.
  ZKLOCKAPPEND();
  int32_t old_count = NUMRECS;
  int32_t old_recnumber = RECNUMBER;
  bool written = false;
  bool record_locked = false;
  try {
    // 2. Announce it and take the count afresh.
    ZKDBFEVENT(dbPreWrite, 0);
    RECMODIFIED = true;
    DSTATUS = Updated;
    ZKHDRREAD();
    old_count = NUMRECS;
    if (NUMRECS >= Morvane6Globals::MAXRECNUM) throw EMorvaneError(ZKERRRECORDOUTOFRANGE);
    // The new record, and the file must be able to hold it with its end mark.
    int64_t at = static_cast<int64_t>(HEADLEN) + static_cast<int64_t>(NUMRECS) * RECLEN;
    if (at + RECLEN + 1 > kLargestFileSize) throw EMorvaneError(ZKERRWRITEFAILED, DFFILENAME);
    CURRECORD[0] = Morvane6Globals::ZK_DBASE_UNDLTCHR;
    ++NUMRECS;
    RECNUMBER = NUMRECS;
    if (LOCKAPPEND4EDIT) record_locked = ZKRLOCK();
    // Record and end mark in one write.
    uint8_t* image = CURRECENCRYPT.get();
    if (ZKVISENCRYPTED)
      cipher(CURRECORD, image, ZKVPASSWORDOUT, true);
    else
      std::memcpy(image, CURRECORD, static_cast<size_t>(RECLEN));
    image[RECLEN] = static_cast<uint8_t>(Morvane6Globals::EOFMARK);
    ZKWRITE(at, image, static_cast<uint32_t>(RECLEN) + 1);
    // 5. A table in exclusive use is read by no one else while it is open: its header
    // is written when it is flushed, unlocked or closed, not after every record. A
    // shared table's record is not there for others until its header counts it.
    if (DFFILESHRD) ZKHDRWRITE(false);
    written = true;
    writing_ = Writing::Append;
    count_before_ = old_count;
    taken_back_ = false;
    ZKDBFEVENT(dbPostWrite, 0);
    writing_ = Writing::None;
    if (ZKVAUTOFLUSH) ZKFLUSH();
  } catch (...) {
    writing_ = Writing::None;
    failed_after_write_ = written;
    // A failed append leaves the count as it was (unless the record reached the file
    // and was not taken back).
    if (written && !taken_back_) {
      std::memcpy(ORIGREC.get(), CURRECORD, static_cast<size_t>(RECLEN));
      ORIGRECNUMBER = RECNUMBER;
    } else {
      // Nor does it keep a lock on a record that was never written.
      if (record_locked) {
        try {
          ZKUNLOCK();
        } catch (...) {
        }
      }
      NUMRECS = old_count;
      RECNUMBER = old_recnumber;
    }
    // 6. The append lock goes in every case.
    try {
      ZKUNLOCKAPPEND();
    } catch (...) {
    }
    throw;
  }
  // 6. The append lock goes.
  ZKUNLOCKAPPEND();
  // 7. The new record is the current one.
  FILE_EOF = FILE_TOF = false;
  std::memcpy(ORIGREC.get(), CURRECORD, static_cast<size_t>(RECLEN));
  ORIGRECNUMBER = RECNUMBER;
  return RECNUMBER;
}

void ZKO_dBaseDBF::append_images(char* IMAGES, int32_t COUNT) {
  assert(!DFFILESHRD && !LOCKAPPEND4EDIT && !ZKVAUTOFLUSH);
  if (COUNT <= 0) return;
  failed_after_write_ = false;
  // The images ZKAPPEND would take before refusing one: the count and the file size
  // are its limits.
  const int64_t at = static_cast<int64_t>(HEADLEN) + static_cast<int64_t>(NUMRECS) * RECLEN;
  const int64_t by_count = int64_t{Morvane6Globals::MAXRECNUM} - NUMRECS;
  const int64_t by_size = RECLEN > 0 ? (kLargestFileSize - 1 - at) / RECLEN : COUNT;
  const int32_t taken =
      static_cast<int32_t>(std::clamp<int64_t>(std::min(by_count, by_size), 0, COUNT));
  if (taken > 0) {
    for (int32_t k = 0; k < taken; ++k) {
      char* image = IMAGES + static_cast<size_t>(k) * static_cast<size_t>(RECLEN);
      image[0] = Morvane6Globals::ZK_DBASE_UNDLTCHR;
      // The last image, plain, stays the current record.
      if (k + 1 == taken) std::memcpy(CURRECORD, image, static_cast<size_t>(RECLEN));
      if (ZKVISENCRYPTED) cipher(image, image, ZKVPASSWORDOUT, true);
    }
    char* end = IMAGES + static_cast<size_t>(taken) * static_cast<size_t>(RECLEN);
    // The records and the end mark behind the last, as consecutive appends leave them;
    // the caller's byte behind the images is its own again afterwards.
    const uint32_t len = static_cast<uint32_t>(end - IMAGES) + 1;
    RECMODIFIED = true;
    DSTATUS = Updated;
    {
      ScopeGuard::restore_value noted(*end, static_cast<char>(Morvane6Globals::EOFMARK));
      ZKWRITE(at, IMAGES, len);
    }
    NUMRECS += taken;
    RECNUMBER = NUMRECS;
    RECMODIFIED = false;
    if (DSTATE != dbCopy) DSTATE = dbBrowse;
    FILE_EOF = FILE_TOF = false;
    std::memcpy(ORIGREC.get(), CURRECORD, static_cast<size_t>(RECLEN));
    ORIGRECNUMBER = RECNUMBER;
  }
  if (taken < COUNT) {
    if (NUMRECS >= Morvane6Globals::MAXRECNUM) throw EMorvaneError(ZKERRRECORDOUTOFRANGE);
    throw EMorvaneError(ZKERRWRITEFAILED, DFFILENAME);
  }
}

void ZKO_dBaseDBF::take_back_record() {
  if (writing_ == Writing::None || taken_back_) return;
  if (writing_ == Writing::Rewrite) {
    const int64_t at = static_cast<int64_t>(HEADLEN) + static_cast<int64_t>(RECNUMBER - 1) * RECLEN;
    if (ZKVISENCRYPTED) {
      cipher(ORIGREC.get(), CURRECENCRYPT.get(), ZKVPASSWORDOUT, true);
      ZKWRITE(at, CURRECENCRYPT.get(), static_cast<uint32_t>(RECLEN));
    } else {
      ZKWRITE(at, ORIGREC.get(), static_cast<uint32_t>(RECLEN));
    }
  } else {
    // The record's bytes stay behind the count, where the next append writes again.
    const int32_t counted = NUMRECS;
    NUMRECS = count_before_;
    if (DFFILESHRD) {
      DSTATUS = Updated;
      ScopeGuard::on_failure recount([this, counted] { NUMRECS = counted; });
      ZKHDRWRITE(false);
    }
  }
  taken_back_ = true;
}

void ZKO_dBaseDBF::set_stamp_now() {
  TDateTime now = DateTime::Now();
  UPDATETIME = stamp_of(now);
  HEADPROLOG.MULTUSEFLG = UPDATETIME;
  HEADPROLOG.USERIDLAST = ZKVUSERID;
}

void ZKO_dBaseDBF::ZKHDRREAD() {
  if (!DFFILESHRD) {
    EXTTABLECHG = false;
    return;
  }
  shared_reads_stale();
  // Under our own file lock no one else can append, and the header on disk lags
  // behind ours until ZKLOCKOFF writes it: re-reading it would forget our appends and
  // let the next one overwrite the last.
  if (FILEISLOCKED && DSTATUS == Updated) {
    EXTTABLECHG = false;
    return;
  }
  uint8_t raw[ZKR_DBFHeader::kSize];
  if (ZKREAD(0, raw, sizeof raw) < static_cast<int64_t>(sizeof raw))
    throw EMorvaneError(ZKERRREADFAILED, DFFILENAME);
  HEADPROLOG = ZKR_DBFHeader::decode(raw);
  int64_t count = HEADPROLOG.RECORDCOUNT;
  if (USEFILESIZE && RECLEN > 0) count = std::max<int64_t>(0, (ZKFILESIZE() - HEADLEN) / RECLEN);
  count = std::min<int64_t>(count, Morvane6Globals::MAXRECNUM);
  EXTTABLECHG = count != NUMRECS || HEADPROLOG.MULTUSEFLG != UPDATETIME;
  NUMRECS = static_cast<int32_t>(count);
  UPDATETIME = HEADPROLOG.MULTUSEFLG;
}

void ZKO_dBaseDBF::ZKHDRWRITE(bool FORCE) {
  if (!DFREADWRITE || DSTATUS != Updated) return;
  if (!FORCE && FILEISLOCKED) return;  // a file lock defers it to ZKLOCKOFF
  TDateTime now = DateTime::Now();
  int y = 0, m = 0, d = 0;
  DateTime::DecodeDate(now, y, m, d);
  set_stamp_now();
  HEADPROLOG.YEAR = static_cast<uint8_t>(y % 100);
  HEADPROLOG.MONTH = static_cast<uint8_t>(m);
  HEADPROLOG.DAY = static_cast<uint8_t>(d);
  HEADPROLOG.RECORDCOUNT = static_cast<uint32_t>(NUMRECS);
  HEADPROLOG.DBTABLEFLAG = static_cast<uint8_t>(INDEXFLAG | MEMOFLAG | DBCFLAG);
  HEADPROLOG.ENCRYPTED = ZKVISENCRYPTED ? 1 : 0;
  uint8_t raw[ZKR_DBFHeader::kSize];
  HEADPROLOG.encode(raw);
  ZKWRITE(0, raw, sizeof raw);
  DSTATUS = NotUpdated;
}

void ZKO_dBaseDBF::ZKHDRUPDATE() {
  if (!DFREADWRITE || DSTATUS != Updated || FILEISLOCKED) return;
  // Appends of a table in exclusive use leave the count to the next header write;
  // a rewrite must not mark that header clean without writing the count.
  if (HEADPROLOG.RECORDCOUNT != static_cast<uint32_t>(NUMRECS)) {
    ZKHDRWRITE(false);
    return;
  }
  set_stamp_now();
  // Only the stamp (MULTUSEFLG and USERIDLAST, bytes 16 to 23) and, when the day has
  // changed, the version and date (bytes 0 to 3) are written, from the one encoding.
  uint8_t raw[ZKR_DBFHeader::kSize];
  HEADPROLOG.encode(raw);
  ZKWRITE(16, raw + 16, 8);
  int y = 0, m = 0, d = 0;
  DateTime::DecodeDate(DateTime::Now(), y, m, d);
  if (HEADPROLOG.YEAR != y % 100 || HEADPROLOG.MONTH != m || HEADPROLOG.DAY != d) {
    HEADPROLOG.YEAR = static_cast<uint8_t>(y % 100);
    HEADPROLOG.MONTH = static_cast<uint8_t>(m);
    HEADPROLOG.DAY = static_cast<uint8_t>(d);
    HEADPROLOG.encode(raw);
    ZKWRITE(0, raw, 4);
  }
  DSTATUS = NotUpdated;
}

int32_t ZKO_dBaseDBF::ZKEXTERNALCHANGE() {
  ZKHDRREAD();
  int32_t r = (INTTABLECHG ? 1 : 0) + (EXTTABLECHG ? 2 : 0);
  INTTABLECHG = EXTTABLECHG = false;
  return r;
}

void ZKO_dBaseDBF::ZKRETURNDATETIMEUSER(int32_t& DT, int32_t& TM, int32_t& US) {
  ZKHDRREAD();
  DT = HEADPROLOG.YEAR * 65536 + HEADPROLOG.MONTH * 256 + HEADPROLOG.DAY;
  TM = UPDATETIME;
  US = HEADPROLOG.USERIDLAST;
}

void ZKO_dBaseDBF::ZKFLUSH() {
  if (!DFCLOSED && !DFFILESHRD && DFREADWRITE && DSTATUS == Updated) {
    // The appended records are on the disk before the header that counts them is
    // written, so not even a power cut leaves a count of records that are not there.
    ZKO_DiskFile::ZKFLUSH();
    ZKHDRWRITE(true);
  }
  ZKO_DiskFile::ZKFLUSH();
  if (!MEMOOBJECT && memo_object_needed()) MEMOOBJECT.reset(ZKMEMOOBJECT());
  if (MEMOOBJECT) MEMOOBJECT->ZKFLUSH();
  ZKDBFEVENT(dbFlush, RECNUMBER);
}

bool ZKO_dBaseDBF::memo_object_needed() const {
  if (!WITHMEMO) return false;
  for (const ZKR_DBFField& f : FIELDS)
    if (f.DBFIELDTYPE == 'M' || f.DBFIELDTYPE == 'G' || f.DBFIELDTYPE == 'B' ||
        f.DBFIELDTYPE == 'P')
      return true;
  return Morvane6System::file_exists(
      Morvane6DiskHandler::ZKGETEXPANDEDFILE(Morvane6Memos::memo_file_name(DFFILENAME, FILEVERS)));
}

bool ZKO_dBaseDBF::ZKRENAME(std::string_view NEWNAME) {
  if (!MEMOOBJECT && memo_object_needed()) MEMOOBJECT.reset(ZKMEMOOBJECT());
  // A deferred header goes out under the old name, while the locks that defer it are
  // still held.
  if (!DFCLOSED) {
    write_held();
    held_writes_done();
  }
  // Both new names must be free before either file is renamed.
  if (MEMOOBJECT) {
    std::string memo_target = Morvane6DiskHandler::ZKGETEXPANDEDFILE(Morvane6Tools::change_file_ext(
        NEWNAME, Morvane6Tools::extract_file_ext(MEMOOBJECT->FILENAME())));
    if (Morvane6System::file_exists(memo_target))
      throw EMorvaneError(ZKERRRENAMEFAILED, MEMOOBJECT->FILENAME());
  }
  const std::string old_name = DFFILENAME;
  ZKO_DiskFile::ZKRENAME(NEWNAME);
  if (MEMOOBJECT) {
    // The table goes back to its old name, so the pair stays together.
    ScopeGuard::on_failure rename_back([this, &old_name] {
      if (Morvane6System::rename_no_replace(DFFILENAME, old_name)) DFFILENAME = old_name;
    });
    MEMOOBJECT->MORENAME(NEWNAME);
  }
  DALIAS = Text::IsoUpperCase(Morvane6Tools::EXTRACTFILENAMEONLY(DFFILENAME));
  return true;
}

void ZKO_dBaseDBF::ZKSTATUSUPDATE(int32_t, int32_t, int32_t) {}

ZKobjMemo* ZKO_dBaseDBF::ZKMEMOOBJECT() {
  if (MEMOOBJECT) return MEMOOBJECT.get();
  return Morvane6Memos::make_memo_object(*this).release();
}

bool ZKO_dBaseDBF::ZKWITHINDEX() { return false; }

void ZKO_dBaseDBF::ZKSETLOCKPROTOCOL(ZKsetLokProtocol LOKPROTOCOL) {
  DFLOCKSTYLE = LOKPROTOCOL;
  const ZKLockOffsets& at = lock_offsets(LOKPROTOCOL);
  DFDIRTYREADMIN = at.MIN;
  DFDIRTYREADMAX = at.MAX;
  DFDIRTYREADRNG = at.RNG;
  if (LOKPROTOCOL == ZKsetLokProtocol::ClipLock) USEREADLOCKINDEX = true;
  if (MEMOOBJECT) MEMOOBJECT->MOSETLOCKPROTOCOL(LOKPROTOCOL);
}

int64_t ZKO_dBaseDBF::record_lock_offset() const {
  // A record lock falls inside its protocol's region and never on the append byte;
  // an offset that cannot (no current record, a table too large for the region)
  // raises rather than collide with another kind of lock.
  int64_t at = record_lock_offset_unchecked();
  if (at < DFDIRTYREADMIN || at >= static_cast<int64_t>(DFDIRTYREADMIN) + DFDIRTYREADRNG ||
      at == DFDIRTYREADMAX)
    throw EMorvaneError(ZKERRRECORDOUTOFRANGE);
  return at;
}

int64_t ZKO_dBaseDBF::record_lock_offset_unchecked() const {
  int64_t rec = RECNUMBER;
  switch (DFLOCKSTYLE) {
    case ZKsetLokProtocol::DB4Lock:
      return static_cast<int64_t>(DFDIRTYREADMAX) - rec - 1;
    case ZKsetLokProtocol::ClipLock:
      return static_cast<int64_t>(DFDIRTYREADMIN) + rec;
    default:
      if (const_cast<ZKO_dBaseDBF*>(this)->ZKWITHINDEX())
        return static_cast<int64_t>(DFDIRTYREADMAX) - rec;
      return static_cast<int64_t>(DFDIRTYREADMIN) + HEADLEN + (rec - 1) * RECLEN;
  }
}

bool ZKO_dBaseDBF::ZKLOCKTHEFILE(uint32_t FPOSN, uint32_t FLGTH) {
  if (FILEISLOCKED) {
    INCLOCKCOUNT();
    return true;
  }
  return ZKLOCKRECORD(FPOSN, FLGTH);
}

bool ZKO_dBaseDBF::lock_with_engine_bytes(uint32_t FPOSN, uint32_t FLGTH, int64_t AT, int64_t LEN) {
  if (FILEISLOCKED) return ZKLOCKTHEFILE(FPOSN, FLGTH);  // a nesting
  // Refused also when another program of this engine holds the record or the table
  // under another protocol; a refusal of the file system's own raises, nothing held.
  if (lock_region_with(FPOSN, FLGTH, AT, LEN)) {
    // What is read under the lock is what the others committed before it: the lock,
    // read again, change, write pattern must never write an older record back.
    if (DFFILESHRD) shared_reads_stale();
    return true;
  }
  raise_unless_held_elsewhere(last_lock_refusal());
  return false;
}

bool ZKO_dBaseDBF::ZKRLOCK() {
  const int64_t at = record_lock_offset();
  // A negative number names no record, and its engine byte would be another's.
  if (RECNUMBER < 0) throw EMorvaneError(ZKERRRECORDOUTOFRANGE);
  return lock_with_engine_bytes(static_cast<uint32_t>(at), 1,
                                Morvane6DBF::table_record_lock_byte(RECNUMBER), 1);
}

bool ZKO_dBaseDBF::ZKFLOCK() {
  const bool taken = lock_with_engine_bytes(
      DFDIRTYREADMIN, DFDIRTYREADRNG, Morvane6DBF::kTableLockBase, Morvane6DBF::kTableLockSpan);
  if (FILEISLOCKED) return taken;
  FILEISLOCKED = taken;
  if (FILEISLOCKED) ZKHDRREAD();
  return FILEISLOCKED;
}

bool ZKO_dBaseDBF::ZKLOCKFULLFILE() {
  const bool taken = lock_with_engine_bytes(0, kFullRegion, Morvane6DBF::kTableLockBase,
                                            Morvane6DBF::kTableLockSpan);
  if (FILEISLOCKED) return taken;
  FILEISLOCKED = taken;
  if (FILEISLOCKED) ZKHDRREAD();
  return FILEISLOCKED;
}

bool ZKO_dBaseDBF::ZKLOCKOFF() {
  // A table in exclusive use sends its gathered records, then its header, to the file
  // when its last lock goes (or when it holds none).
  if (!DFCLOSED && !DFFILESHRD && DFLOCKREC <= 1) {
    write_held();
    held_writes_done();
  }
  return ZKUNLOCK();
}

bool ZKO_dBaseDBF::ZKUNLOCK() {
  // The header deferred by a file lock is written before the lock goes: once it is
  // released another program may append, and it must count our records.
  if (DFLOCKREC == 1 && FILEISLOCKED && DFFILESHRD && !DFCLOSED && DFREADWRITE &&
      DSTATUS == Updated)
    ZKHDRWRITE(true);
  bool r = ZKO_DiskFile::ZKUNLOCK();
  if (DFLOCKREC < 1) FILEISLOCKED = false;
  return r;
}

bool ZKO_dBaseDBF::ZKLOCKAPPEND() {
  append_locked_ = false;
  if (!DFFILESHRD || FILEISLOCKED) return true;
  require_open();
  int tries = DFACCESSMSECDELAY == 0 ? 1 : std::max(1, DFACCESSMILISECONDS / DFACCESSMSECDELAY);
  // The protocol's byte, and the engine's that programs under other protocols take
  // (Morvane6DBF::kTableLockBase): both or neither are held.
  // A refusal of the file system's own ends the wait at once, nothing held.
  for (int k = 0; k < tries; ++k) {
    if (!Morvane6System::ZKSYSLOCKFILE(DFFILEHNDL, DFDIRTYREADMAX, 1)) {
      raise_unless_held_elsewhere(errno);
    } else if (Morvane6System::ZKSYSLOCKFILE(DFFILEHNDL, Morvane6DBF::kTableLockBase, 1)) {
      append_locked_ = true;
      shared_reads_stale();
      return true;
    } else {
      const int refusal = errno;
      Morvane6System::ZKSYSUNLOCKFILE(DFFILEHNDL, DFDIRTYREADMAX, 1);
      raise_unless_held_elsewhere(refusal);
    }
    Morvane6System::ZKSYSSLEEP(DFACCESSMSECDELAY);
  }
  throw EMorvaneError(ZKERRLOCKFAILED, DFFILENAME);
}

bool ZKO_dBaseDBF::ZKUNLOCKAPPEND() {
  // Only a lock the append took itself is released: under a file lock the append
  // took none, and releasing the byte would punch a hole in the file lock.
  if (!DFFILESHRD || !append_locked_) return true;
  append_locked_ = false;
  const bool released = Morvane6System::ZKSYSUNLOCKFILE(DFFILEHNDL, DFDIRTYREADMAX, 1);
  return Morvane6System::ZKSYSUNLOCKFILE(DFFILEHNDL, Morvane6DBF::kTableLockBase, 1) && released;
}

// ---------------------------------------------------------------- builders

namespace {

// Type letters a new table may hold.
bool known_type(char t) { return std::strchr("CNFLDMBGPIYT", t) != nullptr && t != '\0'; }

[[noreturn]] void invalid_field_list() { throw EMorvaneError(ZKERRINVALIDFIELDLIST); }

constexpr int32_t kMaxFields = (0xFFFF - 33) / 32;  // what the 16-bit header length holds
constexpr int32_t kMaxRecordLength = 0xFFFF;

}  // namespace

ZKO_DBFBuild::ZKO_DBFBuild(std::string_view FNAME) {
  FILENAME = Morvane6Tools::CHANGEFILEEXTEMPTY(wvutil_string::TRIM(FNAME), ".dbf");
  DBTITLE = Morvane6Tools::EXTRACTFILENAMEONLY(FILENAME);
}

ZKO_DBFBuild::~ZKO_DBFBuild() {
  // A builder freed while GOODTOGO is set writes its table first.
  if (!DFILE && GOODTOGO) {
    try {
      COMPLETE();
    } catch (const std::exception& e) {
      StdErr::WriteLn(std::string("Error creating table ") + FILENAME + ": " + e.what());
    }
  }
  DFILE.reset();
  FREEALL();
}

void ZKO_DBFBuild::INSERTFIELD(std::string_view S, char T, int32_t L, int32_t D) {
  if (S.empty()) return;
  ZKR_DBFField f;
  std::string name = Text::IsoUpperCase(S).substr(0, 10);
  for (char c : name)
    if (static_cast<uint8_t>(c) <= 32) invalid_field_list();
  // Names are cut to 10 characters: two that become equal would leave the second
  // field unreachable by name.
  for (int32_t k = 0; k < Count(); ++k)
    if (Items(k)->name() == name) invalid_field_list();
  std::memcpy(f.DBFIELDNAME, name.data(), name.size());
  f.DBFIELDTYPE = Text::UpChar(T);
  if (!known_type(f.DBFIELDTYPE)) invalid_field_list();
  int32_t width = 0;
  switch (f.DBFIELDTYPE) {
    case 'B':
    case 'G':
    case 'M':
      f.DBFIELDLGTH = 10;
      HASMEMO = true;
      width = 10;
      break;
    case 'C':
      if (L < 1 || L > 0xFFFF) invalid_field_list();
      f.DBFIELDLGTH = static_cast<uint8_t>(L % 256);
      f.DBFIELDDEC = static_cast<uint8_t>(L / 256);
      width = L;
      break;
    case 'D':
      f.DBFIELDLGTH = 8;
      width = 8;
      break;
    case 'L':
      f.DBFIELDLGTH = 1;
      width = 1;
      break;
    case 'N':
    case 'F':
      // A number needs a digit and fewer decimals than places.
      if (L < 1 || L > 255 || D < 0 || D >= L) invalid_field_list();
      f.DBFIELDLGTH = static_cast<uint8_t>(L);
      f.DBFIELDDEC = static_cast<uint8_t>(D);
      width = L;
      break;
    default:
      if (L < 1 || L > 255 || D < 0 || D > 255) invalid_field_list();
      f.DBFIELDLGTH = static_cast<uint8_t>(L);
      f.DBFIELDDEC = static_cast<uint8_t>(D);
      width = L;
  }
  if (Count() >= kMaxFields || DBRECLEN + width > kMaxRecordLength) invalid_field_list();
  Add(new ZKR_DBFField(f));
  DBRECLEN += width;
}

void ZKO_DBFBuild::COMPLETE() {
  if (!GOODTOGO) return;
  GOODTOGO = false;  // written once
  // All or nothing: the table and its memo file are written under new names beside
  // their targets and moved into place only when both are complete; any failure
  // removes what this creation made and leaves an existing table as it was.
  const std::string table_name = Morvane6DiskHandler::ZKGETEXPANDEDFILE(FILENAME);
  {
    ScopeGuard::on_failure discard([this] { discard_staged(); });
    DFILE = stage(table_name);
    WRITEDBF();
    DFILE->ZKCLOSEFILE();
    if (HASMEMO) WRITEDBT();
    install_staged();
  }
  DFILE = std::make_unique<ZKO_DiskFile>(table_name, true, true);
  DFILE->ZKRESET();
}

std::unique_ptr<ZKO_DiskFile> ZKO_DBFBuild::stage(const std::string& target) {
  // An existing target must be a plain file that this program may write and that no
  // one has open: a program that has it open would go on with the replaced file. It is
  // held so, against every open, until the new file is in its place.
  struct stat st;
  auto& sys = Morvane6System::sys_calls();
  std::unique_ptr<Morvane6DiskHandler::share_hold> hold;
  if (sys.stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) throw EMorvaneError(ZKERRREWRITEFAILED, target);
    int fd = sys.open(target.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) throw EMorvaneError(ZKERRREWRITEFAILED, target);
    sys.close(fd);
    hold = std::make_unique<Morvane6DiskHandler::share_hold>(target);
    if (!hold->held()) throw EMorvaneError(ZKERRREWRITEFAILED, target);
  }
  std::unique_ptr<ZKO_DiskFile> file = Morvane6DiskHandler::create_beside(target);
  staged_.push_back(staged_file{target, file->FILENAME(), std::move(hold)});
  return file;
}

void ZKO_DBFBuild::install_staged() {
  auto& sys = Morvane6System::sys_calls();
  for (staged_file& f : staged_) {
    if (Morvane6System::file_exists(f.target)) {
      // The old file changes places with the new one, so a later failure can put it
      // back; a file system that cannot swap names gets a plain replacement.
      if (Morvane6System::exchange_names(f.temp, f.target)) {
        f.exchanged = true;
      } else if (sys.rename(f.temp.c_str(), f.target.c_str(), 0) != 0) {
        throw EMorvaneError(ZKERRREWRITEFAILED, f.target);
      }
    } else if (!Morvane6System::rename_no_replace(f.temp, f.target)) {
      throw EMorvaneError(ZKERRREWRITEFAILED, f.target);
    }
    f.installed = true;
  }
  for (const staged_file& f : staged_)
    if (f.exchanged) sys.unlink(f.temp.c_str());  // the replaced file
  staged_.clear();
}

void ZKO_DBFBuild::discard_staged() {
  auto& sys = Morvane6System::sys_calls();
  if (DFILE) DFILE->INTERNALCLOSEFILE();
  if (MFILE) MFILE->INTERNALCLOSEFILE();
  DFILE.reset();
  MFILE.reset();
  for (auto it = staged_.rbegin(); it != staged_.rend(); ++it) {
    if (it->installed && it->exchanged) {
      Morvane6System::exchange_names(it->temp, it->target);
      sys.unlink(it->temp.c_str());
    } else if (it->installed) {
      sys.unlink(it->target.c_str());
    } else {
      sys.unlink(it->temp.c_str());
    }
  }
  staged_.clear();
}

void ZKO_DBFBuild::WRITEDBF() {
  int32_t n = Count();
  int y = 0, m = 0, d = 0;
  DateTime::DecodeDate(DateTime::Now(), y, m, d);
  HEADREC = ZKR_DBFHeader();
  HEADREC.DBTYPE = HASMEMO ? DBTYPEMEMO : DBTYPENOMO;
  HEADREC.YEAR = static_cast<uint8_t>(y % 100);
  HEADREC.MONTH = static_cast<uint8_t>(m);
  HEADREC.DAY = static_cast<uint8_t>(d);
  HEADREC.LOCATION = static_cast<uint16_t>(32 * n + 33);
  HEADREC.RECORDLEN = static_cast<uint16_t>(DBRECLEN);
  std::vector<uint8_t> image(static_cast<size_t>(32 * n + 34), 0);
  HEADREC.encode(image.data());
  for (int32_t k = 0; k < n; ++k) Items(k)->encode(image.data() + 32 + 32 * k);
  image[static_cast<size_t>(32 * n + 32)] = Morvane6DBF::EOHMARK;
  image[static_cast<size_t>(32 * n + 33)] = static_cast<uint8_t>(Morvane6Globals::EOFMARK);
  DFILE->ZKWRITE(0, image.data(), static_cast<uint32_t>(image.size()));
}

void ZKO_DBFBuild::write_memo_file(const std::vector<uint8_t>& image) {
  MFILE = stage(Morvane6DiskHandler::ZKGETEXPANDEDFILE(FILENAME));
  MFILE->ZKWRITE(0, image.data(), static_cast<uint32_t>(image.size()));
  MFILE->ZKCLOSEFILE();
  MFILE.reset();
}

void ZKO_DBFBuild::WRITEDBT() {
  FILENAME = Morvane6Memos::new_memo_file_name(FILENAME, ".DBT");
  // Block 0 (512 bytes): next free block 1 at 0, the title at 8 (504 bytes of room);
  // then one $1A.
  std::vector<uint8_t> image(513, 0);
  put_le32(image.data(), 1);
  std::string title = DBTITLE.substr(0, 504);
  std::memcpy(image.data() + 8, title.data(), title.size());
  image[512] = static_cast<uint8_t>(Morvane6Globals::EOFMARK);
  write_memo_file(image);
}

void ZKO_DB4Build::WRITEDBT() {
  FILENAME = Morvane6Memos::new_memo_file_name(FILENAME, ".DBT");
  // 24 bytes: next free block 1 at 0, the title at 8 (10 bytes of room), 2 at 18,
  // 1 at 19, the block size 512 at 20.
  std::vector<uint8_t> image(24, 0);
  put_le32(image.data(), 1);
  std::string title = DBTITLE.substr(0, 10);
  std::memcpy(image.data() + 8, title.data(), title.size());
  image[18] = 2;
  image[19] = 1;
  put_le32(image.data() + 20, 512);
  write_memo_file(image);
}

void ZKO_DBFoxBuild::WRITEDBT() {
  FILENAME = Morvane6Memos::new_memo_file_name(FILENAME, ".FPT");
  // 512 bytes: next free block 8 (big-endian) at 0, block size 64 (big-endian) at 6.
  std::vector<uint8_t> image(512, 0);
  ByteCodec::put_be32(image.data(), 8);
  ByteCodec::put_be16(image.data() + 6, Morvane6Globals::FOXMEMOSIZE);
  write_memo_file(image);
}

std::unique_ptr<ZKO_DiskFile> ZKO_DBFBuild::take_file() {
  GOODTOGO = false;
  return std::move(DFILE);
}

namespace Morvane6DBF {

namespace {

std::unique_ptr<ZKO_DBFBuild> make_builder(std::string_view name, char type) {
  switch (Text::UpChar(type)) {
    case '3':
    case 'C':
      return std::make_unique<ZKO_DBFBuild>(name);
    case '4':
    case '5':
      return std::make_unique<ZKO_DB4Build>(name);
    case 'F':
      return std::make_unique<ZKO_DBFoxBuild>(name);
    default:
      return nullptr;
  }
}

}  // namespace

int32_t DBENCRYPTION(std::string_view KEY, const void* BUFFERIN, void* BUFFEROUT,
                     int32_t READORWRITE, int64_t SIZE) {
  return Morvane6Encryption::ENCRYPTION(KEY, BUFFERIN, BUFFEROUT, READORWRITE, SIZE);
}

std::string ZKEXTRACTFIELDNAME(std::string_view FIELDS, int32_t& POS) {
  if (POS < 1) POS = 1;
  size_t start = static_cast<size_t>(POS) - 1;
  if (start >= FIELDS.size()) {
    POS = static_cast<int32_t>(FIELDS.size()) + 1;
    return std::string();
  }
  size_t end = FIELDS.find(';', start);
  std::string_view item =
      FIELDS.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  POS = static_cast<int32_t>(end == std::string_view::npos ? FIELDS.size() + 1 : end + 2);
  return wvutil_string::TRIM(item);
}

std::unique_ptr<ZKO_DiskFile> ZKCREATEDBF2(std::string_view FNAME, char FTYPE,
                                           const std::vector<std::string>* SCHEMA) {
  if (FNAME.empty() || !SCHEMA || SCHEMA->empty()) return nullptr;
  auto builder = make_builder(FNAME, FTYPE);
  if (!builder) return nullptr;
  // The whole schema is read and checked before anything is written.
  builder->GOODTOGO = false;
  for (const std::string& line : *SCHEMA) {
    std::string rest = line;
    std::string name = wvutil_string::TRIM(wvutil_string::FETCH(rest, ","));
    std::string type = wvutil_string::TRIM(wvutil_string::FETCH(rest, ","));
    std::string length = wvutil_string::FETCH(rest, ",");
    std::string decimals = rest;
    if (name.empty()) continue;
    if (type.empty()) invalid_field_list();
    int32_t len = Text::Trim(length).empty() ? 0 : Numbers::StrToInt(length);
    int32_t dec = Text::Trim(decimals).empty() ? 0 : Numbers::StrToInt(decimals);
    builder->INSERTFIELD(name, type[0], len, dec);
  }
  builder->GOODTOGO = true;
  builder->COMPLETE();
  return builder->take_file();
}

std::unique_ptr<ZKO_DiskFile> ZKCREATEDBFEX(std::string_view FNAME, char FTYPE,
                                            const dbInsertFieldProc& FPROC) {
  if (FNAME.empty() || !FPROC) return nullptr;
  auto builder = make_builder(FNAME, FTYPE);
  if (!builder) return nullptr;
  builder->GOODTOGO = false;
  std::string s;
  bool go_on = true;
  for (int32_t k = 1;; ++k) {
    char t = ' ';
    int32_t l = 0, d = 0;
    go_on = FPROC(k, s, t, l, d);
    if (!go_on || s.empty()) break;
    builder->INSERTFIELD(s, t, l, d);
  }
  if (!go_on) return nullptr;
  builder->GOODTOGO = true;
  builder->COMPLETE();
  return builder->take_file();
}

bool ZKCREATEDBF(std::string_view FNAME, char FTYPE, const dbInsertFieldProc& FPROC) {
  try {
    auto file = ZKCREATEDBFEX(FNAME, FTYPE, FPROC);
    file.reset();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace Morvane6DBF
