// Whole-table operations: copies of records and structure, pack (through a temporary
// copy or in place), zap and sort into a new table.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "classlib/Text.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6Encryption.h"
#include "tableengine/Morvane6SQL.h"
#include "tableengine/Morvane6System.h"
#include "tableengine/handler/Morvane6DBHandler.h"
#include "tableengine/index/Morvane6Index.h"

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

// Puts FROM in TO's place: true when the two changed places (the replaced file is now
// FROM), false where the file system cannot swap names and TO was replaced. Raises
// "Error on Rename of file %s" with FROM, both names left as they were.
bool move_into_place(const std::string& from, const std::string& to) {
  if (Morvane6System::exchange_names(from, to)) return true;
  const bool cannot_swap = errno == EINVAL || errno == ENOSYS || errno == ENOTSUP;
  if (cannot_swap && Morvane6System::sys_calls().rename(from.c_str(), to.c_str(), 0) == 0)
    return false;
  throw EMorvaneError(Morvane6Constants::ZKERRRENAMEFAILED, from);
}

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
  {
    ZKO_DiskFile out(target, true, false);
    if (!fresh) {
      out.ZKREWRITE();
    } else if (!out.create_new_unless_taken()) {
      return false;
    }
    out.ZKWRITE(0, header.data(), static_cast<uint32_t>(header.size()));
  }
  // A pack's new table gets a memo file only where there are memos to move into it.
  if (WITHMEMO && (!fresh || has_memo_fields(*this))) {
    const std::vector<uint8_t> image = empty_memo_header(FILETARGET, DALIAS);
    ZKO_DiskFile out(memo_name, true, false);
    if (!fresh) {
      out.ZKREWRITE();
    } else {
      bool made = false;
      try {
        made = out.create_new_unless_taken();
      } catch (...) {
        Morvane6System::sys_calls().unlink(target.c_str());
        throw;
      }
      if (!made) {
        // The table file was made under this name a moment ago: the name goes as a pair.
        Morvane6System::sys_calls().unlink(target.c_str());
        return false;
      }
    }
    out.ZKWRITE(0, image.data(), static_cast<uint32_t>(image.size()));
  }
  return true;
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

  struct lock_back {
    ZKO_dBHandler& t;
    ~lock_back() {
      try {
        t.ZKLOCKOFF();
      } catch (...) {
      }
    }
  } lock_guard{*this};

  ZKHDRREAD();
  ZKSTATUSUPDATE(-1, kCopyingRecords, NUMRECS);
  const int32_t noted_record = RECNUMBER;
  if (!structure_written) ZKCOPYSTRUCTURE(target);
  ZKO_dBHandler out(target, "", true, false);
  out.ZKSETPASSWORD(password);
  struct target_back {
    ZKO_dBHandler& t;
    ~target_back() {
      t.FILEISLOCKED = false;
      t.DSTATUS = Updated;
    }
  } target_guard{out};
  out.FILEISLOCKED = true;
  open_memo(*this);
  open_memo(out);

  for (ZKGETREC(TOP_RECORD); !FILE_EOF; ZKGETREC(NEXT_RECORD)) {
    ZKSTATUSUPDATE(kCopyingRecords, RECNUMBER, 0);
    std::memcpy(out.CURRECORD, CURRECORD, static_cast<size_t>(RECLEN));
    if (WITHMEMO) ZKCOPYMEMORECORD(&out);
    out.ZKAPPEND();
  }
  ZKSTATUSUPDATE(0, 0, 0);
  ZKGETREC(noted_record);
  out.FILEISLOCKED = false;
  out.DSTATUS = Updated;
  out.CLOSETABLE();
}

void ZKO_dBHandler::ZKPACK() {
  if (DFFILESHRD) throw EMorvaneError(Morvane6Constants::ZKERRNOFULLACCESS, "Pack", DFFILENAME);

  ZKobjIndexTag* const noted_tag = INDEXMASTER;
  const bool noted_cache = CACHEREAD;
  const bool noted_filter = FFILTERON;
  const bool noted_deleted = USEDELETEDREC;
  struct state_back {
    ZKO_dBHandler& t;
    ZKobjIndexTag* tag;
    bool cache, filter, deleted;
    bool armed = true;
    ~state_back() {
      if (!armed) return;
      t.INDEXMASTER = tag;
      t.FFILTERON = filter;
      t.USEDELETEDREC = deleted;
      try {
        t.ZKSETDBFCACHE(false);
        t.ZKSETDBFCACHE(cache);
      } catch (...) {
      }
    }
  } guard{*this, noted_tag, noted_cache, noted_filter, noted_deleted};

  USEDELETEDREC = false;
  FFILTERON = false;
  INDEXMASTER = nullptr;
  ZKSETDBFCACHE(false);
  ZKSETDBFCACHE(true);

  // The temporary table and its memo file are made new under a drawn name: nothing
  // that already has that name (a file, a link) is followed or replaced.
  const std::string dir = Morvane6Tools::extract_file_path(DFFILENAME);
  std::string temp;
  for (int draws = 0;; ++draws) {
    temp = dir + Text::LowerCase(Morvane6Tools::UNIQUE_FIELD() + ".dbf");
    if (write_structure(temp, true)) break;
    if (draws == kTemporaryNameDraws)
      throw EMorvaneError(Morvane6Constants::ZKERRREWRITEFAILED, temp);
  }

  copy_records(temp, ZKVISENCRYPTED ? std::string_view(ZKVPASSWORDIN) : std::string_view(), true);

  const std::string table_name = DFFILENAME;
  const std::string memo_name = memo_file_name(*this);
  const std::string temp_memo =
      memo_name.empty() ? std::string() : structure_memo_name(*this, temp);
  MEMOOBJECT.reset();
  ZKCLOSEFILE();
  // All or nothing: the packed files change places with the originals, so a refused
  // memo move puts the original table back. The originals end under the temporary
  // names and go once both moves are done; a refusal raises and keeps the packed files
  // under those names.
  bool table_swapped = false;
  try {
    table_swapped = move_into_place(temp, table_name);
    if (!memo_name.empty()) {
      try {
        if (move_into_place(temp_memo, memo_name))
          Morvane6System::sys_calls().unlink(temp_memo.c_str());
      } catch (...) {
        if (table_swapped) Morvane6System::exchange_names(temp, table_name);
        throw;
      }
    }
  } catch (...) {
    ZKRESET();
    throw;
  }
  if (table_swapped) Morvane6System::sys_calls().unlink(temp.c_str());
  ZKRESET();

  uint8_t head[32];
  if (ZKO_DiskFile::ZKREAD(0, head, sizeof head) < static_cast<int64_t>(sizeof head))
    throw EMorvaneError(Morvane6Constants::ZKERRREADFAILED, DFFILENAME);
  HEADPROLOG = ZKR_DBFHeader::decode(head);
  HEADLEN = Morvane6Tools::get_le16(head + 8);
  NUMRECS = static_cast<int32_t>((ZKFILESIZE() - HEADLEN) / RECLEN);
  ZKSETDBFCACHE(false);
  ZKSETDBFCACHE(true);
  ZKSTATUSUPDATE(0, 0, 0);

  guard.armed = false;
  INDEXMASTER = noted_tag;
  ZKREINDEX();
  ZKSETDBFCACHE(false);
  ZKSETDBFCACHE(noted_cache);
  USEDELETEDREC = noted_deleted;
  FFILTERON = noted_filter;
  rebuild_filter(*this);
  ZKGETREC(TOP_RECORD);
}

void ZKO_dBHandler::ZKPACKMEMO() {
  if (DFFILESHRD) throw EMorvaneError(Morvane6Constants::ZKERRNOFULLACCESS, "Pack", DFFILENAME);
  ZKobjIndexTag* const noted_tag = INDEXMASTER;
  const bool noted_cache = CACHEREAD;
  struct order_back {
    ZKO_dBHandler& t;
    ZKobjIndexTag* tag;
    bool cache;
    ~order_back() {
      t.INDEXMASTER = tag;
      try {
        t.ZKSETDBFCACHE(false);
        t.ZKSETDBFCACHE(cache);
      } catch (...) {
      }
    }
  } guard{*this, noted_tag, noted_cache};
  open_memo(*this);
  INDEXMASTER = nullptr;
  ZKSETDBFCACHE(false);
  ZKSETDBFCACHE(true);
  ZKSTATUSUPDATE(-1, kPackingInPlace, NUMRECS);

  int32_t kept = 0;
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
      if (kept != n) ZKO_dBaseDBF::ZKPUTREC(kept);
    } else if (MEMOOBJECT) {
      for (int32_t f = 1; f <= NUMFIELDS; ++f) {
        if (!memo_field(FIELDS[static_cast<size_t>(f - 1)])) continue;
        const long double number = ZKNUMBERGETN(f);
        if (number < 1 || number > 2147483647.0L) continue;
        MEMOOBJECT->MEMOLOCATION = static_cast<int32_t>(number + 0.5L);
        MEMOOBJECT->MOMEMOBLOCKRELEASE(MEMOOBJECT->MEMOLOCATION);
      }
    }
    ZKSTATUSUPDATE(kPackingInPlace, n, 0);
  }
  const bool removed = kept < NUMRECS;
  if (removed) {
    NUMRECS = kept;
    const int64_t end = static_cast<int64_t>(HEADLEN) + static_cast<int64_t>(kept) * RECLEN;
    ZKWRITE(end, &kEndOfFile, 1);
    ZKTRUNCATE(static_cast<uint32_t>(end + 1));
    DSTATUS = Updated;
    ZKHDRWRITE(true);
  }
  ZKSTATUSUPDATE(0, 0, 0);
  ZKSETDBFCACHE(false);
  ZKSETDBFCACHE(true);
  if (removed) ZKREINDEX();
  INDEXMASTER = noted_tag;
  ZKSETDBFCACHE(false);
  ZKSETDBFCACHE(noted_cache);
  if (INDEXMASTER) INDEXMASTER->TAGOPEN(0);
  if (removed) rebuild_filter(*this);
  ZKGETREC(TOP_RECORD);
}

void ZKO_dBHandler::ZKZAP() {
  if (DFFILESHRD) throw EMorvaneError(Morvane6Constants::ZKERRNOFULLACCESS, "Zap", DFFILENAME);
  if (WITHMEMO) {
    // A fresh memo object: the old one's header copy would be written back over the
    // emptied header when it is freed.
    MEMOOBJECT.reset();
    std::unique_ptr<ZKobjMemo> memo(ZKMEMOOBJECT());
    if (memo) {
      std::vector<uint8_t> head(kMemoHeader, 0);
      memo->ZKREAD(0, head.data(), static_cast<uint32_t>(head.size()));
      std::memset(head.data(), 0, 4);
      if (fox_memo(memo->TYPEMEMO))
        Morvane6Tools::put_be32(head.data(), 8);
      else
        Morvane6Tools::put_le32(head.data(), 1);
      memo->ZKWRITE(0, head.data(), static_cast<uint32_t>(head.size()));
      memo->ZKTRUNCATE(static_cast<uint32_t>(kMemoHeader));
    }
  }
  NUMRECS = 0;
  RECNUMBER = 0;
  DSTATUS = Updated;
  ZKWRITE(HEADLEN, &kEndOfFile, 1);
  ZKTRUNCATE(static_cast<uint32_t>(HEADLEN + 1));
  ZKHDRWRITE(true);
  const bool noted_cache = CACHEREAD;
  ZKSETDBFCACHE(false);
  ZKSETDBFCACHE(noted_cache);
  ZKREINDEX();
  rebuild_filter(*this);
  ZKGETREC(TOP_RECORD);
}

void ZKO_dBHandler::ZKLOADTOINDEX(ZKobjSortDB& IXCOLL, std::string_view ZFLD) {
  TzkExpHandler expr(DBFEXPLINK.get(), ZFLD, DALIAS);
  TzkVariant key(Morvane6DBHandler::POOLKEYSIZE);
  ZKSTATUSUPDATE(-1, kLoadingKeys, NUMRECS);
  for (ZKGETREC(TOP_RECORD); !FILE_EOF; ZKGETREC(NEXT_RECORD)) {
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
