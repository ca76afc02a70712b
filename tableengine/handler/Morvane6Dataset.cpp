// TMorvaneDataSet core: the table object, record buffers and bookmarks, the mapping of
// DBF fields to generic fields, opening and closing, record fetching, field reading
// and writing and the edit cycle.
#include "tableengine/handler/Morvane6Dataset.h"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "classlib/DateTime.h"
#include "classlib/IniFiles.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6SQL.h"
#include "tableengine/Morvane6System.h"
#include "tableengine/index/Morvane6Index.h"

using Morvane6Globals::BTTM_RECORD;
using Morvane6Globals::NEXT_RECORD;
using Morvane6Globals::PREV_RECORD;
using Morvane6Globals::SAME_RECORD;
using Morvane6Globals::TOP_RECORD;

namespace {

// Record-info block: record number, update status (unused), bookmark flag.
constexpr uint32_t kRecInfoSize = 12;
// Each record buffer is laid out as the record bytes, one end-of-file mark byte, the
// calculated-field area, the record-info block and then this bookmark: ten characters from "%10d"
// plus a closing NUL, as bookmark_text builds it.
constexpr uint32_t kBookmarkSize = 11;

// Shows deleted records until the guard it returns ends, which gives USEDELETEDREC the
// dataset's value AFTER (not the one it had).
auto deleted_visible(ZKO_dBHandler& t, bool after) {
  // USEDELETEDREC turns true at once and gets `after` back when the guard is destroyed, so the
  // table `t` must outlive the guard, which holds it by reference.
  t.USEDELETEDREC = true;
  return ScopeGuard::on_exit([&t, after] { t.USEDELETEDREC = after; });
}

// Right-aligned with spaces, so record 42 gives eight spaces, "42" and a NUL, 11 bytes in all; for
// non-negative numbers of up to ten digits this makes strcmp order in CompareBookmarks match
// numeric order.
std::string bookmark_text(int32_t recno) {
  std::string s = Format("%10d", recno);
  s.push_back('\0');
  return s;
}

// The record number a bookmark's first ten characters give; false when they are no
// number.
bool bookmark_number(const char* bm, size_t size, int64_t& n) {
  // Only the first ten bytes, cut at the first NUL, are trimmed and parsed, so "        42" then
  // NUL gives 42; ten digits at most keep v within int64.
  std::string text =
      Text::Trim(std::string_view(bm, std::min<size_t>(size, 10))
                     .substr(0, std::string_view(bm, std::min<size_t>(size, 10)).find('\0')));
  if (text.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (text[0] == '-' || text[0] == '+') {
    neg = text[0] == '-';
    i = 1;
  }
  // A lone "+" or "-" counts as no number.
  if (i >= text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  n = neg ? -v : v;
  return true;
}

// Fields numbered 0 or below are handled as calculated fields, kept in the calculated-field area
// of the buffer rather than in the table record.
bool is_data_field(const TField* f) { return f->FieldNo() > 0; }

}  // namespace

// ------------------------------------------------------------------ aliases

namespace Morvane6Dataset {

namespace {
// Created on first use by ALIASLIST, or replaced by initialize; finalize frees it.
std::unique_ptr<TStringList> g_alias_list;
std::string g_config_file = "/etc/xbase.conf";
}  // namespace

// Creates the list lazily, so callers may use it before initialize has run.
TStringList& ALIASLIST() {
  if (!g_alias_list) g_alias_list = std::make_unique<TStringList>();
  return *g_alias_list;
}

void set_configuration_file(std::string path) { g_config_file = std::move(path); }
const std::string& configuration_file() { return g_config_file; }

// Reads the name=value lines of the "Alias" section of the current configuration file into the
// alias list.
void LOADCONFIGURATION() {
  TIniFile ini(g_config_file);
  ini.ReadSectionValues("Alias", ALIASLIST());
}

// On Linux /proc/self/exe links to the running program; when it cannot be read, the working
// directory is used instead. The result always ends in '/'.
std::string program_directory() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string dir = ec ? std::filesystem::current_path(ec).string() : exe.parent_path().string();
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir;
}

// Starts a fresh list whose first entry is "Default Directory", then appends the configured
// aliases.
void initialize() {
  g_alias_list = std::make_unique<TStringList>();
  g_alias_list->Add("Default Directory");
  LOADCONFIGURATION();
}

void finalize() { g_alias_list.reset(); }

bool file_exists(const std::string& name) {
  std::error_code ec;
  return std::filesystem::exists(name, ec);
}

// Finds the file whatever the case of its name; a lookup failure is passed on as a database error
// carrying the same message.
std::string resolved_name(const std::string& name) {
  try {
    return Morvane6DiskHandler::find_file_any_case(name);
  } catch (const EMorvaneError& e) {
    DB::DatabaseError(e.Message());
  }
}

// Reads leading decimal digits only and stops at the first other character: "12ab" gives 12, ""
// and "-5" give 0, and anything past INT32_MAX gives INT32_MAX.
int32_t PARSEINT(std::string_view S) {
  int64_t v = 0;
  for (char c : S) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
    if (v > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(v);
}

}  // namespace Morvane6Dataset

// ------------------------------------------------------------------ DBFObject

DBFObject::DBFObject(std::string_view FNAME, std::string_view APASSWORD, bool READWRITE,
                     bool SHARED, TMorvaneDataSet* TTAB)
    : ZKO_dBHandler(FNAME, APASSWORD, READWRITE, SHARED), LINKTAB(TTAB) {}

// Status reports go to the linked dataset's OnStatus handler when there is one; otherwise the base
// handler takes them.
void DBFObject::ZKSTATUSUPDATE(int32_t STAT1, int32_t STAT2, int32_t STAT3) {
  if (LINKTAB)
    LINKTAB->DOONSTATUS(STAT1, STAT2, STAT3);
  else
    ZKO_dBHandler::ZKSTATUSUPDATE(STAT1, STAT2, STAT3);
}

// The dataset's OnFilterRecord runs first; a rejection there skips the table's own filter
// expression, so a record must pass both.
bool DBFObject::ZKTESTFILTER() {
  bool accept = true;
  if (LINKTAB) LINKTAB->DOONFILTER(accept);
  return accept ? ZKO_dBHandler::ZKTESTFILTER() : false;
}

// ------------------------------------------------------------------ construction

TMorvaneDataSet::TMorvaneDataSet()
    : FINDEXDEFS(this),
      FINDEXFILES(std::make_unique<TStringList>()),
      FMASTERLINK(std::make_unique<TMasterDataLink>(this)) {
  // Every bookmark this dataset hands out is kBookmarkSize bytes long.
  SetBookmarkSize(static_cast<int>(kBookmarkSize));
  // These handlers capture this, so the string list and master link must not call them after the
  // dataset is destroyed; the destructor detaches the link's data source.
  FINDEXFILES->OnChange = [this](TStringList* sender) { DOONINDEXFILESCHANGE(sender); };
  FMASTERLINK->OnMasterChange = [this](void* sender) { MASTERCHANGED(sender); };
  FMASTERLINK->OnMasterDisable = [this](void* sender) { MASTERDISABLED(sender); };
}

// A failing Close is reported on stderr instead of escaping the destructor.
TMorvaneDataSet::~TMorvaneDataSet() {
  try {
    Close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Closing table %s: %s\n", FTABLENAME.c_str(), e.what());
  }
  FMASTERLINK->SetDataSource(nullptr);
}

std::string TMorvaneDataSet::GETVERSION() const { return "Morvane Version 6.98 (12 May 2007)"; }

void TMorvaneDataSet::SetExclusive(bool Value) {
  CheckInactive();
  FEXCLUSIVE = Value;
}

// While the open table has no write access, ReadOnly stays true whatever Value asks for.
void TMorvaneDataSet::SETREADONLY(bool Value) {
  if (Active() && FDBFHANDLE && !FDBFHANDLE->FILEREADWRITE()) {
    FREADONLY = true;
    return;
  }
  FREADONLY = Value;
}

// Kept for the next open, and also pushed to the open table at once.
void TMorvaneDataSet::SETUSEDELETED(bool Value) {
  FUSEDELETED = Value;
  if (FDBFHANDLE) FDBFHANDLE->USEDELETEDREC = Value;
}

void TMorvaneDataSet::SETAUTOFLUSH(bool Value) {
  FAUTOFLUSH = Value;
  if (FDBFHANDLE) FDBFHANDLE->ZKVAUTOFLUSH = Value;
}

// Only while closed; OPENDBFFILE passes this password when the table is next opened. ENCRYPTFILE
// changes it on an open table instead.
void TMorvaneDataSet::SETENCRYPTED(const std::string& Value) {
  CheckInactive();
  FENCRYPTION = Value;
}

void TMorvaneDataSet::ENCRYPTFILE(const std::string& Value) {
  CheckActive();
  FENCRYPTION = Value;
  FDBFHANDLE->ZKSETPASSWORD(Value);
}

void TMorvaneDataSet::SetLargeIntegerAs(TzkIntFields Value) {
  CheckInactive();
  FLARGEINTEGERAS = Value;
}

// ------------------------------------------------------------------ opening and closing

void TMorvaneDataSet::OPENDBFFILE(bool ReadWrite, bool Shared) {
  // Any earlier table object is dropped first. A name with no extension gets ".dbf" added to
  // FTABLENAME itself, so "clients" becomes "clients.dbf"; the path is the alias directory plus
  // the name, resolved regardless of case.
  FDBFHANDLE.reset();
  if (FTABLENAME.empty()) DB::DatabaseError("Table name missing");
  if (Morvane6Tools::path_extension(FTABLENAME).empty()) FTABLENAME += ".dbf";
  std::string path = Morvane6Dataset::resolved_name(CONVERTDATABASENAMEALIAS() + FTABLENAME);
  if (!Morvane6Dataset::file_exists(path)) DB::DatabaseErrorFmt("Cannot find file %s", path);
  FDBFHANDLE = std::make_unique<DBFObject>(path, FENCRYPTION, ReadWrite, Shared, this);
}

// Order matters: buffer offsets need the record length and the calculated-field size, so they are
// set only after the fields are created and bound.
void TMorvaneDataSet::InternalOpen() {
  // 1. The table object, read-write unless ReadOnly, shared unless Exclusive.
  OPENDBFFILE(!FREADONLY, !FEXCLUSIVE);
  // If any later step throws, the half-opened table object is dropped again.
  ScopeGuard::on_failure close_again([this] { FDBFHANDLE.reset(); });
  {
    // 2. The dataset's settings reach the table.
    DBFObject& t = *FDBFHANDLE;
    t.ZKVAUTOFLUSH = FAUTOFLUSH;
    t.USEDELETEDREC = FUSEDELETED;
    t.ZKSETDBFCACHE(FUSEDBFCACHE);
    t.ZKSETLOCKPROTOCOL(FLOKPROTOCOL);
    t.ZKASSIGNUSERID(FUSERID);
    // A table that could not be opened for writing makes the dataset read-only.
    if (!t.FILEREADWRITE()) FREADONLY = true;
    // 3. Fields bound to the table's descriptors, then the buffer layout.
    InternalInitFieldDefs();
    FieldDefs().SetUpdated(true);
    if (DefaultFields()) CreateFields();
    BindFields(true);
    INITBUFFERPOINTERS();
    // 4. The filter text of a filtered dataset.
    if (Filtered()) {
      t.ZKSETFILTERACTIVE(true);
      t.ZKSETFILTEREXPR(Filter(), FilterOptions().contains(foCaseInsensitive),
                        !FilterOptions().contains(foNoPartialCompare), false);
    }
    // 5. The top, the listed index files with the tag IndexName, the master's range.
    InternalFirst();
    SETINDEXLIST(*FINDEXFILES);
    FDOINGEDIT = false;
    CHECKMASTERRANGE();
  }
}

// Also works while closed: the table is then opened read-only and shared just to read its
// descriptors, and the guard closes it again, even on error.
void TMorvaneDataSet::InternalInitFieldDefs() {
  FieldDefs().Clear();
  FSCHEMA.clear();
  bool opened_here = false;
  if (!FDBFHANDLE) {
    OPENDBFFILE(false, true);
    opened_here = true;
  }
  ScopeGuard::on_exit close_again([this, opened_here] {
    if (opened_here) FDBFHANDLE.reset();
  });
  for (int32_t i = 1; i <= FDBFHANDLE->NUMFIELDS; ++i) ADDFIELDDESC(static_cast<uint16_t>(i));
}

// Maps a DBF field type to a generic field type and appends a "name,type,length,decimals" line,
// ended by CR LF, to FSCHEMA. Only character fields carry a size; an unknown type letter is a
// database error.
void TMorvaneDataSet::ADDFIELDDESC(uint16_t FieldNo) {
  DBFObject& t = *FDBFHANDLE;
  const std::string name = t.ZKFIELDNAME(FieldNo);
  const char type = t.ZKFIELDTYPE(FieldNo);
  const int32_t len = t.ZKFIELDLENGTH(FieldNo);
  const int32_t dec = t.ZKFIELDDECIMALS(FieldNo);
  TFieldType ft = ftUnknown;
  int size = 0;
  switch (type) {
    case 'B':
    case 'G':
      ft = ftBlob;
      break;
    case 'C':
      ft = ftString;
      size = len;
      break;
    case 'D':
      ft = ftDate;
      break;
    case 'F':
    case 'N':
      // Decimals make a float; integers longer than nine digits follow FLARGEINTEGERAS; lengths 5
      // to 9 give Integer and shorter ones Smallint. So N(4,0) is Smallint and N(10,0) is Largeint
      // under any setting other than asInteger or asFloat.
      if (dec > 0)
        ft = ftFloat;
      else if (len > 9)
        ft = FLARGEINTEGERAS == TzkIntFields::asInteger ? ftInteger
             : FLARGEINTEGERAS == TzkIntFields::asFloat ? ftFloat
                                                        : ftLargeint;
      else if (len >= 5)
        ft = ftInteger;
      else
        ft = ftSmallint;
      break;
    case 'I':
      ft = ftInteger;
      break;
    case 'L':
      ft = ftBoolean;
      break;
    case 'M':
      ft = ftMemo;
      break;
    case 'T':
      ft = ftDateTime;
      break;
    case 'Y':
      ft = ftCurrency;
      break;
    default:
      DB::DatabaseErrorFmt("FieldType for field %s is unknown", name);
  }
  FieldDefs().Add(name, ft, size, false);
  FSCHEMA += name + "," + std::string(1, type) + "," + Text::IntToStr(len) + "," +
             Text::IntToStr(dec) + "\r\n";
}

// Example: RECLEN 50 with 20 bytes of calculated fields gives FCALCOFS 51, FRECINFOOFS 71,
// FBOOKMARKOFS 83 and FRECBUFSIZE 94. Byte RECLEN holds the end-of-file mark.
void TMorvaneDataSet::INITBUFFERPOINTERS() {
  FRECORDSIZE = static_cast<uint32_t>(FDBFHANDLE->RECLEN);
  FCALCOFS = FRECORDSIZE + 1;
  FRECINFOOFS = FCALCOFS + static_cast<uint32_t>(CalcFieldsSize());
  FBOOKMARKOFS = FRECINFOOFS + kRecInfoSize;
  FRECBUFSIZE = FBOOKMARKOFS + kBookmarkSize;
}

// The table pointer is moved out before CLOSETABLE, so the cursor already reads as closed and the
// flags are already reset even if closing throws.
void TMorvaneDataSet::InternalClose() {
  BindFields(false);
  if (DefaultFields()) DestroyFields();
  std::unique_ptr<DBFObject> table = std::move(FDBFHANDLE);
  FDOINGEDIT = false;
  FBEFOREBOF = FAFTEREOF = false;
  if (table) table->CLOSETABLE();
}

bool TMorvaneDataSet::IsCursorOpen() { return FDBFHANDLE != nullptr; }

// ------------------------------------------------------------------ buffers and bookmarks

TRecordBuffer TMorvaneDataSet::AllocRecordBuffer() {
  // Zero-filled, with the end-of-file mark placed right after the record bytes.
  char* b = new char[FRECBUFSIZE]();
  b[FRECORDSIZE] = Morvane6Globals::EOFMARK;
  return b;
}

void TMorvaneDataSet::FreeRecordBuffer(TRecordBuffer& Buffer) {
  delete[] Buffer;
  Buffer = nullptr;
}

// The record number sits at offset 0 of the record-info block and the bookmark flag at offset 8;
// memcpy is used because these offsets need not be aligned.
int32_t TMorvaneDataSet::buffer_recno(const char* buffer) const {
  int32_t n = 0;
  std::memcpy(&n, buffer + FRECINFOOFS, 4);
  return n;
}

void TMorvaneDataSet::set_buffer_recno(char* buffer, int32_t n) const {
  std::memcpy(buffer + FRECINFOOFS, &n, 4);
}

TBookmarkFlag TMorvaneDataSet::buffer_flag(const char* buffer) const {
  int32_t f = 0;
  std::memcpy(&f, buffer + FRECINFOOFS + 8, 4);
  return static_cast<TBookmarkFlag>(f);
}

void TMorvaneDataSet::set_buffer_flag(char* buffer, TBookmarkFlag flag) const {
  const int32_t f = flag;
  std::memcpy(buffer + FRECINFOOFS + 8, &f, 4);
}

void TMorvaneDataSet::GetBookmarkData(TRecordBuffer Buffer, char* Data) {
  std::memcpy(Data, Buffer + FBOOKMARKOFS, kBookmarkSize);
}

void TMorvaneDataSet::SetBookmarkData(TRecordBuffer Buffer, const char* Data) {
  std::memcpy(Buffer + FBOOKMARKOFS, Data, kBookmarkSize);
}

TBookmarkFlag TMorvaneDataSet::GetBookmarkFlag(TRecordBuffer Buffer) { return buffer_flag(Buffer); }

void TMorvaneDataSet::SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) {
  set_buffer_flag(Buffer, Value);
}

int TMorvaneDataSet::GetRecordSize() { return static_cast<int>(FRECORDSIZE); }

void TMorvaneDataSet::ClearCalcFields(TRecordBuffer Buffer) {
  std::memset(Buffer + FCALCOFS, 0, static_cast<size_t>(CalcFieldsSize()));
}

// Valid only when the bookmark parses to a record number from 1 to NUMRECS.
bool TMorvaneDataSet::BookmarkValid(const TBookmark& Bookmark) {
  CheckActive();
  int64_t n = 0;
  if (!bookmark_number(Bookmark.data(), Bookmark.size(), n)) return false;
  return n >= 1 && n <= FDBFHANDLE->NUMRECS;
}

// An empty bookmark sorts before any other, and two empty ones are equal; otherwise the padded
// text compares with strcmp.
int TMorvaneDataSet::CompareBookmarks(const TBookmark& Bookmark1, const TBookmark& Bookmark2) {
  if (Bookmark1.empty() || Bookmark2.empty()) {
    if (Bookmark1.empty() && Bookmark2.empty()) return 0;
    return Bookmark1.empty() ? -1 : 1;
  }
  int c = std::strcmp(Bookmark1.c_str(), Bookmark2.c_str());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// An unreadable bookmark falls back to record 1; a number outside int32 or any failure while
// reading becomes a database error naming the table and the bookmark text.
void TMorvaneDataSet::InternalGotoBookmark(const char* Bookmark) {
  int64_t n = 1;
  if (!bookmark_number(Bookmark, kBookmarkSize, n)) n = 1;
  try {
    if (n < INT32_MIN || n > INT32_MAX) throw EMorvaneError("Record number out of range");
    FDBFHANDLE->ZKGETREC(static_cast<int32_t>(n));
  } catch (const std::exception&) {
    std::string bm(Bookmark, strnlen(Bookmark, kBookmarkSize));
    DB::DatabaseError("Bookmark is invalid for table " + FTABLENAME + bm);
  }
}

void TMorvaneDataSet::InternalSetToRecord(TRecordBuffer Buffer) {
  InternalGotoBookmark(Buffer + FBOOKMARKOFS);
}

// ------------------------------------------------------------------ current record pointer

bool TMorvaneDataSet::GETACTIVERECBUF(char*& RecBuf) {
  RecBuf = nullptr;
  switch (State()) {
    case dsBrowse:
      if (!IsEmpty()) RecBuf = ActiveBuffer();
      break;
    case dsEdit:
    case dsInsert:
    case dsNewValue:
      RecBuf = ActiveBuffer();
      break;
    case dsSetKey:
      RecBuf = FKEYBUFFER.get();
      break;
    case dsCalcFields:
      RecBuf = lookup_buffer_ ? lookup_buffer_ : CalcBuffer();
      break;
    case dsFilter:
      if (FDBFHANDLE) RecBuf = FDBFHANDLE->CURRECORD;
      break;
    case dsOldValue:
      if (FDOINGEDIT && FDBFHANDLE)
        RecBuf = FDBFHANDLE->ORIGREC.get();
      else
        RecBuf = ActiveBuffer();
      break;
    default:
      break;
  }
  return RecBuf != nullptr;
}

// Returns the table's previous current record; in the filter state, or for a null Buf, nothing
// changes.
char* TMorvaneDataSet::SETCURRECORD(char* Buf) {
  if (!FDBFHANDLE) return nullptr;
  char* previous = FDBFHANDLE->CURRECORD;
  if (State() == dsFilter || Buf == nullptr) return previous;
  FDBFHANDLE->CURRECORD = Buf;
  return previous;
}

// Puts the table back on its own hold buffer, except during filtering.
void TMorvaneDataSet::RESTORECURRECORD() {
  if (!FDBFHANDLE || State() == dsFilter) return;
  FDBFHANDLE->CURRECORD = FDBFHANDLE->CURRECHOLD.get();
}

bool TMorvaneDataSet::CONFIRMEDIT() {
  TDataSetState s = State();
  if (s == dsEdit || s == dsInsert || s == dsSetKey) return true;
  DB::DatabaseError(DB::kNotEditing);
}

// The first byte of a record is its deletion flag.
bool TMorvaneDataSet::ISDELETED() {
  char* buf = nullptr;
  return GETACTIVERECBUF(buf) && buf[0] == Morvane6Globals::ZK_DBASE_DLTCHR;
}

// The temporary filter state makes field reads in the handler use the table's current record; the
// guard restores the state even if the handler throws. Nothing runs while renaming.
void TMorvaneDataSet::DOONFILTER(bool& Accept) {
  if (!Active() || !Filtered() || !OnFilterRecord || FRENAMING) return;
  TDataSetState old = SetTempState(dsFilter);
  ScopeGuard::on_exit state_back([this, old] { RestoreState(old); });
  OnFilterRecord(this, Accept);
}

void TMorvaneDataSet::DOONSTATUS(int32_t stat1, int32_t stat2, int32_t stat3) {
  if (FRENAMING || !OnStatus) return;
  OnStatus(this, stat1, stat2, stat3);
}

// ------------------------------------------------------------------ fetching and moving

TGetResult TMorvaneDataSet::GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) {
  DBFObject& t = *FDBFHANDLE;
  TGetResult result = grOK;
  {
    auto on_buffer = record_on(Buffer);
    try {
      switch (GetMode) {
        case gmCurrent:
          if (FBEFOREBOF)
            result = grBOF;
          else if (FAFTEREOF)
            result = grEOF;
          else
            t.ZKGETREC(SAME_RECORD);
          break;
        case gmNext:
          if (FBEFOREBOF) {
            t.ZKGETREC(TOP_RECORD);
            FBEFOREBOF = false;
          } else if (FAFTEREOF) {
            result = grEOF;
          } else {
            t.ZKGETREC(NEXT_RECORD);
          }
          break;
        case gmPrior:
          if (FBEFOREBOF) {
            result = grBOF;
          } else if (FAFTEREOF) {
            if (State() == dsInsert && ActiveBuffer() != Buffer)
              t.ZKGETREC(PREV_RECORD);
            else
              t.ZKGETREC(BTTM_RECORD);
            FAFTEREOF = false;
          } else {
            t.ZKGETREC(PREV_RECORD);
          }
          break;
      }
      // After a successful read the table's own end and top flags decide whether it counts as EOF
      // or BOF.
      if (result == grOK) {
        if (t.FILE_EOF)
          result = grEOF;
        else if (t.FILE_TOF)
          result = grBOF;
      }
    } catch (const std::exception&) {
      result = grError;
    }
  }
  if (result == grError) {
    // A failed read raises an error only when DoCheck asks for it; otherwise grError is simply
    // returned.
    if (DoCheck) DB::DatabaseError("Record request beyond range of table");
    return result;
  }
  // Only a real record gets its info block, calculated fields and bookmark; RECNUMBER 7 gives the
  // bookmark nine spaces, "7" and a NUL.
  if (result == grOK) {
    set_buffer_flag(Buffer, bfCurrent);
    set_buffer_recno(Buffer, t.RECNUMBER);
    Buffer[FRECORDSIZE] = Morvane6Globals::EOFMARK;
    GetCalcFields(Buffer);
    std::string bm = bookmark_text(t.RECNUMBER);
    std::memcpy(Buffer + FBOOKMARKOFS, bm.data(), kBookmarkSize);
  }
  return result;
}

// Nothing is read here; the next forward fetch reads the top record.
void TMorvaneDataSet::InternalFirst() {
  FBEFOREBOF = true;
  FAFTEREOF = false;
}

// The next backward fetch reads the bottom record again and clears the flag.
void TMorvaneDataSet::InternalLast() {
  FDBFHANDLE->ZKGETREC(BTTM_RECORD);
  FAFTEREOF = true;
}

// In the calculated-field state the number comes from the calc buffer; an empty browse returns 0.
int32_t TMorvaneDataSet::GetRecNo() {
  if (!Active()) DB::DatabaseError(DB::kDataSetClosed);
  char* buf = State() == dsCalcFields ? CalcBuffer() : ActiveBuffer();
  if (!buf || (State() == dsBrowse && IsEmpty())) return 0;
  return buffer_recno(buf);
}

// Positions the table directly, then Resync refills every buffer around the new record between the
// scroll events.
void TMorvaneDataSet::SetRecNo(int32_t Value) {
  CheckBrowseMode();
  DoBeforeScroll();
  FDBFHANDLE->ZKGETREC(Value);
  Resync({});
  DoAfterScroll();
}

int32_t TMorvaneDataSet::GetRecordCount() {
  if (!Active() || !FDBFHANDLE) DB::DatabaseError(DB::kDataSetClosed);
  return FDBFHANDLE->ZKRECORDCOUNT(FEXACTCOUNT);
}

// Reported as sequenced only with no active index and no filter.
bool TMorvaneDataSet::IsSequenced() {
  return FDBFHANDLE && !FDBFHANDLE->INDEXMASTER && !Filtered();
}

// ------------------------------------------------------------------ field data

bool TMorvaneDataSet::GetFieldData(TField* Field, void* Buffer) {
  if (!Active()) return false;
  if (State() == dsBrowse && IsEmpty()) return false;
  char* rec = nullptr;
  if (!GETACTIVERECBUF(rec)) return false;
  if (!is_data_field(Field)) {
    TDataSetState s = State();
    if (s == dsBrowse || s == dsEdit || s == dsInsert || s == dsCalcFields) {
      const char* p = rec + FCALCOFS + Field->Offset();
      if (p[0] == 0) return false;
      if (Buffer) std::memcpy(Buffer, p + 1, static_cast<size_t>(Field->DataSize()));
    }
    return true;
  }
  const int32_t n = Field->FieldNo();
  const size_t size = static_cast<size_t>(Field->DataSize());
  if (Buffer) std::memset(Buffer, 0, size);
  DBFObject& t = *FDBFHANDLE;
  switch (Field->DataType()) {
    case ftString: {
      std::string s = t.string_in(rec, n);
      if (s.empty()) return false;
      // At most size-1 bytes are copied, so the zeroed last byte ends the string; an empty string
      // reads as null.
      if (Buffer) std::memcpy(Buffer, s.data(), std::min(s.size(), size > 0 ? size - 1 : 0));
      return true;
    }
    case ftSmallint:
    case ftInteger:
    case ftLargeint: {
      // The number is rounded, then clamped near the int64 limits, and the result is cut down to
      // the field's 2, 4 or 8 bytes.
      long double v = std::nearbyint(t.number_in(rec, n));
      int64_t i = v >= 9.2e18L ? INT64_MAX : v <= -9.2e18L ? INT64_MIN : static_cast<int64_t>(v);
      if (Buffer) {
        if (size == 2) {
          int16_t s = static_cast<int16_t>(i);
          std::memcpy(Buffer, &s, 2);
        } else if (size == 4) {
          int32_t s = static_cast<int32_t>(i);
          std::memcpy(Buffer, &s, 4);
        } else {
          std::memcpy(Buffer, &i, std::min<size_t>(size, 8));
        }
      }
      return true;
    }
    case ftBoolean: {
      // True is stored as -1 in two bytes, false as 0.
      int16_t b = t.logic_in(rec, n) ? -1 : 0;
      if (Buffer) std::memcpy(Buffer, &b, 2);
      return true;
    }
    case ftFloat:
    case ftCurrency: {
      double d = static_cast<double>(t.number_in(rec, n));
      if (Buffer) std::memcpy(Buffer, &d, std::min<size_t>(size, 8));
      return true;
    }
    case ftDate: {
      std::string raw = Text::TrimRight(t.field_in(rec, n));
      // The text must be eight digits read as year, month and day; blanks, all zeros, bad digits
      // or an impossible date read as null.
      if (raw.size() != 8 || raw == "00000000") return false;
      auto digits = [&](size_t from, size_t count, int& out) {
        out = 0;
        for (size_t i = from; i < from + count; ++i) {
          if (raw[i] < '0' || raw[i] > '9') return false;
          out = out * 10 + (raw[i] - '0');
        }
        return true;
      };
      int y = 0, m = 0, d = 0;
      TDateTime dt = 0;
      if (!digits(0, 4, y) || !digits(4, 2, m) || !digits(6, 2, d) ||
          !DateTime::TryEncodeDate(y, m, d, dt))
        return false;
      int32_t days = DB::date_to_native(dt);
      if (Buffer) std::memcpy(Buffer, &days, 4);
      return true;
    }
    case ftDateTime: {
      double d = static_cast<double>(t.number_in(rec, n));
      // A stored value of 0 means no date-time.
      if (d == 0) return false;
      if (Buffer) std::memcpy(Buffer, &d, std::min<size_t>(size, 8));
      return true;
    }
    case ftBlob:
    case ftMemo:
    case ftGraphic:
      // Blob and memo data is not copied here; the field only reports whether the memo has any
      // content.
      return t.memo_size_in(rec, n) > 0;
    default:
      return false;
  }
}

// Writes a field value into the buffer of the current state; a null Buffer stores the type's blank
// or zero value.
void TMorvaneDataSet::SetFieldData(TField* Field, const void* Buffer) {
  // 1. Only the writing states.
  switch (State()) {
    case dsEdit:
    case dsInsert:
    case dsSetKey:
    case dsCalcFields:
    case dsFilter:
    case dsNewValue:
    case dsInternalCalc:
    case dsRefreshFields:
      break;
    default:
      DB::DatabaseError(DB::kNotEditing);
  }
  // 2. The key state takes only the active tag's key fields.
  if (State() == dsSetKey && (!is_data_field(Field) || !GetIsIndexField(Field)))
    DB::DatabaseError("Field is not indexed and cannot be modified");
  char* rec = nullptr;
  GETACTIVERECBUF(rec);
  if (!rec) DB::DatabaseError(DB::kNotEditing);
  if (is_data_field(Field)) {
    // 3. Data fields, stored into the state's buffer.
    if (State() == dsCalcFields) DB::DatabaseError(DB::kNotEditing);
    // ReadOnly does not apply to key entry or to the filter state.
    if (Field->ReadOnly() && State() != dsSetKey && State() != dsFilter)
      DB::DatabaseErrorFmt(DB::kFieldReadOnly, Field->DisplayName());
    Field->Validate(Buffer);
    // Internally calculated fields pass validation but leave the table record untouched; the
    // field-change event still fires.
    if (Field->FieldKind() != fkInternalCalc) {
      DBFObject& t = *FDBFHANDLE;
      const int32_t n = Field->FieldNo();
      auto on_buffer = record_on(rec);
      switch (Field->DataType()) {
        case ftString:
          // The length is bounded by DataSize, so a value without a NUL cannot read past the
          // field.
          t.ZKSTRINGPUTN(n, Buffer
                                ? std::string_view(static_cast<const char*>(Buffer),
                                                   strnlen(static_cast<const char*>(Buffer),
                                                           static_cast<size_t>(Field->DataSize())))
                                : std::string_view());
          break;
        case ftSmallint: {
          int16_t v = 0;
          if (Buffer) std::memcpy(&v, Buffer, 2);
          t.ZKNUMBERPUTN(n, v);
          break;
        }
        case ftInteger: {
          int32_t v = 0;
          if (Buffer) std::memcpy(&v, Buffer, 4);
          t.ZKNUMBERPUTN(n, v);
          break;
        }
        case ftLargeint: {
          int64_t v = 0;
          if (Buffer) std::memcpy(&v, Buffer, 8);
          t.ZKNUMBERPUTN(n, static_cast<long double>(v));
          break;
        }
        case ftBoolean: {
          int16_t v = 0;
          if (Buffer) std::memcpy(&v, Buffer, 2);
          t.ZKLOGICPUTN(n, v != 0);
          break;
        }
        case ftFloat:
        case ftCurrency:
        case ftDateTime: {
          double v = 0;
          if (Buffer) std::memcpy(&v, Buffer, 8);
          t.ZKNUMBERPUTN(n, v);
          break;
        }
        case ftDate: {
          std::string text(8, ' ');
          if (Buffer) {
            int32_t days = 0;
            std::memcpy(&days, Buffer, 4);
            try {
              int y = 0, m = 0, d = 0;
              DateTime::DecodeDate(DB::native_to_date(days), y, m, d);
              // Only years 1 to 9999 are written; otherwise, or when conversion throws, eight
              // spaces are stored, which GetFieldData reads back as null.
              if (y >= 1 && y <= 9999) text = Format("%.4d%.2d%.2d", y, m, d);
            } catch (const EConvertError&) {
            }
          }
          t.ZKFIELDPUTN(n, text);
          break;
        }
        default:
          break;
      }
    }
    DataEvent(deFieldChange, reinterpret_cast<intptr_t>(Field));
    return;
  }
  // 4. Calculated fields: flag byte and data.
  char* p = rec + FCALCOFS + Field->Offset();
  if (Buffer) {
    p[0] = 1;
    std::memcpy(p + 1, Buffer, static_cast<size_t>(Field->DataSize()));
  } else {
    p[0] = 0;
  }
}

// ------------------------------------------------------------------ edit cycle

void TMorvaneDataSet::InternalInitRecord(TRecordBuffer Buffer) {
  // Blanks the record, marks it as not yet in the table (record number 0) and, outside editing,
  // copies it into ORIGREC so the old values of a new record read blank.
  DBFObject& t = *FDBFHANDLE;
  {
    auto on_buffer = record_on(Buffer);
    t.ZKBLANK();
  }
  Buffer[FRECORDSIZE] = Morvane6Globals::EOFMARK;
  set_buffer_recno(Buffer, 0);
  if (State() != dsEdit && t.ORIGREC)
    std::memcpy(t.ORIGREC.get(), Buffer, static_cast<size_t>(t.RECLEN));
}

void TMorvaneDataSet::InternalEdit() {
  DBFObject& t = *FDBFHANDLE;
  char* buf = ActiveBuffer();
  const int32_t n = buffer_recno(buf);
  auto on_buffer = record_on(buf);
  // Lock first, then read: a change another program commits in between is what the
  // edit starts from, and is not overwritten at post.
  const int32_t keep = t.RECNUMBER;
  // The lock applies to RECNUMBER, so it is pointed at the buffer's record and put back when
  // locking fails; a lock that throws counts as a failure.
  t.RECNUMBER = n;
  bool locked = false;
  try {
    locked = t.ZKRLOCK();
  } catch (const EMorvaneError&) {
    locked = false;
  }
  if (!locked) {
    t.RECNUMBER = keep;
    DB::DatabaseError("Record is locked by another user");
  }
  {
    // If re-reading fails, the lock is released again.
    ScopeGuard::on_failure unlock([&t] { t.ZKUNLOCK(); });
    t.ZKGETREC(n);
  }
  // Remembered so InternalPost writes back to the record that was locked.
  edit_recno_ = n;
  FDOINGEDIT = true;
}

void TMorvaneDataSet::InternalPost() {
  DBFObject& t = *FDBFHANDLE;
  char* buf = ActiveBuffer();
  {
    auto on_buffer = record_on(buf);
    if (State() == dsEdit) {
      const int32_t n = FDOINGEDIT ? edit_recno_ : buffer_recno(buf);
      // The edit lock is released whether or not the write succeeds.
      ScopeGuard::on_exit unlock([&t] { t.ZKUNLOCK(); });
      t.ZKPUTREC(n);
    } else {
      buf[FRECORDSIZE] = Morvane6Globals::EOFMARK;
      // New records are appended, whether they came from insert or append.
      t.ZKAPPEND();
    }
    if (FAUTOFLUSH) t.ZKFLUSH();
  }
  FDOINGEDIT = false;
  FBEFOREBOF = false;
  FAFTEREOF = false;
}

void TMorvaneDataSet::Post() {
  try {
    TDataSet::Post();
  } catch (...) {
    // A post that failed after its record reached the table (an index file could not
    // take the key) is not posted again by the next move: that would append the record
    // twice, or write the edit once more past a file already marked for a rebuild. The
    // edit ends and the buffers show what the table holds.
    if (FDBFHANDLE && FDBFHANDLE->failed_after_write() &&
        (State() == dsEdit || State() == dsInsert)) {
      try {
        Cancel();
      } catch (...) {
      }
    }
    throw;
  }
  // A post in key state returns the dataset to browsing.
  if (State() == dsSetKey) SetState(dsBrowse);
}

// The Append flag is not used: the record is always appended, then any lock is released.
void TMorvaneDataSet::InternalAddRecord(TRecordBuffer Buffer, bool /*Append*/) {
  DBFObject& t = *FDBFHANDLE;
  auto on_buffer = record_on(Buffer);
  Buffer[FRECORDSIZE] = Morvane6Globals::EOFMARK;
  t.ZKAPPEND();
  t.ZKUNLOCK();
  FDOINGEDIT = false;
}

// Only an edit holds a lock, so only an edit unlocks.
void TMorvaneDataSet::InternalCancel() {
  if (FDBFHANDLE && FDOINGEDIT) FDBFHANDLE->ZKUNLOCK();
  FDOINGEDIT = false;
}

void TMorvaneDataSet::DoAfterInsert() {
  if (FDBFHANDLE) {
    // A new record counts as past the table's end.
    FDBFHANDLE->FILE_TOF = false;
    FDBFHANDLE->FILE_EOF = true;
  }
  TDataSet::DoAfterInsert();
}

void TMorvaneDataSet::InternalDelete() {
  DBFObject& t = *FDBFHANDLE;
  char* buf = ActiveBuffer();
  const int32_t n = buffer_recno(buf);
  {
    // Deleted records stay visible while marking, so the marked record can still be read; after
    // that USEDELETEDREC goes back to the dataset's setting.
    auto shown = deleted_visible(t, FUSEDELETED);
    try {
      mark_record(n, true);
    } catch (const EMorvaneError&) {
      DB::DatabaseError("Cannot delete the record");
    }
  }
  // The next visible record, or at the end the last one with the end flag set.
  t.ZKGETREC(SAME_RECORD);
  delete_hit_end_ = t.FILE_EOF;
  if (t.FILE_EOF) {
    t.ZKGETREC(PREV_RECORD);
    t.FILE_EOF = true;
  }
}

void TMorvaneDataSet::DoAfterDelete() {
  // Uses the end reached during InternalDelete to leave the dataset at its end when any records
  // remain.
  if (delete_hit_end_ && !IsEmpty()) set_eof(true);
  delete_hit_end_ = false;
  TDataSet::DoAfterDelete();
}

// For an unposted insert or key entry, recalling just cancels. Otherwise the record is undeleted
// between the scroll events and the buffers are filled again.
void TMorvaneDataSet::RECALL() {
  CheckActive();
  if (State() == dsInsert || State() == dsSetKey) {
    Cancel();
    return;
  }
  if (IsEmpty()) DB::DatabaseError(DB::kDataSetEmpty);
  DoBeforeScroll();
  UpdateCursorPos();
  INTERNALRECALL();
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync({});
  DoAfterScroll();
}

void TMorvaneDataSet::INTERNALRECALL() {
  DBFObject& t = *FDBFHANDLE;
  const int32_t n = buffer_recno(ActiveBuffer());
  auto shown = deleted_visible(t, FUSEDELETED);
  try {
    mark_record(n, false);
  } catch (const EMorvaneError&) {
    DB::DatabaseError("Cannot recall the record");
  }
}

// Reads the active record from the table again, then lets the table re-evaluate its filter.
void TMorvaneDataSet::InternalRefresh() {
  DBFObject& t = *FDBFHANDLE;
  char* buf = ActiveBuffer();
  if (buf && !IsEmpty()) {
    auto on_buffer = record_on(buf);
    t.ZKGETREC(buffer_recno(buf));
  }
  t.ZKREFRESHFILTER();
}

bool TMorvaneDataSet::GetCurrentRecord(TRecordBuffer Buffer) {
  // Only a buffer that holds a fetched record can be copied; the cursor is moved to it first.
  if (IsEmpty() || !ActiveBuffer() || buffer_flag(ActiveBuffer()) != bfCurrent) return false;
  UpdateCursorPos();
  std::memcpy(Buffer, FDBFHANDLE->CURRECORD, static_cast<size_t>(FDBFHANDLE->RECLEN));
  return true;
}

// ------------------------------------------------------------------ other overrides

void TMorvaneDataSet::mark_record(int32_t n, bool deleted) {
  DBFObject& t = *FDBFHANDLE;
  RESTORECURRECORD();
  // A shared table is locked, read again and marked, so that others' changes to the
  // record since it was read are kept.
  const bool shared = t.FILESHARED();
  t.RECNUMBER = n;
  if (shared && !t.ZKRLOCK()) throw EMorvaneError("Record %d is locked", n);
  ScopeGuard::on_exit unlock([&t, shared] {
    if (shared) t.ZKUNLOCK();
  });
  t.ZKGETREC(n);
  if (deleted)
    t.ZKDELETEREC();
  else
    t.ZKUNDELETE();
}

bool TMorvaneDataSet::GetCanModify() { return !FREADONLY; }

void TMorvaneDataSet::CheckActive() {
  // Skipped while index descriptions are being updated; a table that is building an index or
  // copying counts as busy.
  if (FUPDATINGINDEXDESC) return;
  TDataSet::CheckActive();
  if (FACTIVITY == TzkDBFActivity::aIndexing) DB::DatabaseError("Table is busy building an index");
  if (FACTIVITY == TzkDBFActivity::aCopying) DB::DatabaseError("Table is busy copying");
}

std::unique_ptr<TStream> TMorvaneDataSet::CreateBlobStream(TField* Field, TBlobStreamMode Mode) {
  auto* blob = dynamic_cast<TBlobField*>(Field);
  // Only blob fields can have a stream.
  if (!blob) DB::DatabaseErrorFmt(DB::kFieldAccessError, Field->FieldName(), "Blob");
  return std::make_unique<TMVBlobStream>(blob, Mode);
}

// Returns the length of Src. A null Src gives an empty Dest and 0, a null Dest just returns the
// length, and when Src and Dest are the same buffer nothing is converted.
int TMorvaneDataSet::Translate(const char* Src, char* Dest, bool ToOem) {
  if (!Src) {
    if (Dest) *Dest = '\0';
    return 0;
  }
  const size_t n = std::strlen(Src);
  if (!Dest) return static_cast<int>(n);
  if (FTRANSLATEASCII) {
    if (Dest != Src) {
      if (ToOem)
        Morvane6System::ZKSYSCHARTOOEM(Src, Dest, static_cast<uint32_t>(n));
      else
        Morvane6System::ZKSYSOEMTOCHAR(Src, Dest, static_cast<uint32_t>(n));
    }
  } else if (Dest != Src) {
    std::memmove(Dest, Src, n);
  }
  return static_cast<int>(n);
}

// Lists the field names in the active index's key expression and compares each with the field
// name, ignoring case and surrounding spaces; positions in the list are 1-based.
bool TMorvaneDataSet::GetIsIndexField(TField* Field) {
  if (!FDBFHANDLE || !FDBFHANDLE->INDEXMASTER || !FDBFHANDLE->INDEXMASTER->EXPRHANDLR) return false;
  const std::string names =
      FDBFHANDLE->INDEXMASTER->EXPRHANDLR->ENUMERATETYPE(Morvane6Globals::ZKSQLTYPEVARDBF);
  const std::string want = Text::UpperCase(Field->FieldName());
  int32_t pos = 1;
  while (pos <= static_cast<int32_t>(names.size())) {
    const int32_t before = pos;
    std::string name = Morvane6DBF::ZKEXTRACTFIELDNAME(names, pos);
    if (Text::UpperCase(Text::Trim(name)) == want) return true;
    // Stops when extraction does not advance the position, which would otherwise loop forever.
    if (pos <= before) break;
  }
  return false;
}
