// TMorvaneDataSet: locate, lookup and record search, the table's own filter,
// maintenance (pack, zap, flush, copy, sort, structure, one record, rename, create),
// locks, blobs by field, tables and database aliases.
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>

#include "classlib/DateTime.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6System.h"
#include "tableengine/handler/Morvane6Dataset.h"
#include "tableengine/index/Morvane6IndexFormats.h"

namespace {

// A locate value as the handler compares it: dates as the table stores them.
Variant to_variant(const DB::Value& v) {
  switch (v.kind) {
    case DB::Value::kNull:
      return Variant::MakeNull();
    case DB::Value::kString:
      return Variant(v.str);
    case DB::Value::kNumber:
      return Variant(v.num);
    case DB::Value::kBoolean:
      return Variant(v.boolean);
    case DB::Value::kDateTime: {
      int y = 0, m = 0, d = 0;
      DateTime::DecodeDate(v.num, y, m, d);
      return Variant(Format("%.4d%.2d%.2d", y, m, d));
    }
  }
  return Variant();
}

std::vector<Variant> to_variants(const DB::Values& values) {
  std::vector<Variant> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(to_variant(v));
  return out;
}

}  // namespace

// ------------------------------------------------------------------ locate and search

bool TMorvaneDataSet::LOCATENEXT(const std::string& KeyFields, const DB::Values& KeyValues,
                                 TLocateOptions Options, int32_t RECNUM) {
  // 1. Browse mode and the record to come back to.
  CheckActive();
  CheckBrowseMode();
  const int32_t n = GetRecNo();
  if (RECNUM == -1) RECNUM = n;
  // 2. The table's own buffer.
  RESTORECURRECORD();
  FAFTEREOF = false;
  // 3. The search.
  DBFObject& t = *FDBFHANDLE;
  const bool found =
      t.ZKLOCATERECORD(KeyFields, to_variants(KeyValues), Options.contains(loCaseInsensitive),
                       Options.contains(loPartialKey), RECNUM);
  // 4. Found: the scroll pair; otherwise the dataset stays.
  if (found) {
    DoBeforeScroll();
    Resync({rmExact, rmCenter});
    DoAfterScroll();
  } else if (n > 0) {
    t.ZKGETREC(n);
  }
  return found;
}

bool TMorvaneDataSet::Locate(const std::string& KeyFields, const DB::Values& KeyValues,
                             TLocateOptions Options) {
  return LOCATENEXT(KeyFields, KeyValues, Options, 0);
}

DB::Values TMorvaneDataSet::Lookup(const std::string& KeyFields, const DB::Values& KeyValues,
                                   const std::string& ResultFields) {
  CheckActive();
  CheckBrowseMode();
  const int32_t n = GetRecNo();
  DBFObject& t = *FDBFHANDLE;
  DB::Values result;
  SETCURRECORD(TempBuffer());
  FAFTEREOF = false;
  ScopeGuard::on_exit back([&] {
    RESTORECURRECORD();
    if (n > 0) t.ZKGETREC(n);
  });
  if (t.ZKLOCATERECORD(KeyFields, to_variants(KeyValues), false, false, 0)) {
    // The temporary buffer now holds the record: its calculated fields, then the
    // values read from it in the calculation state.
    std::memcpy(TempBuffer(), t.CURRECORD, static_cast<size_t>(t.RECLEN));
    TDataSetState old = SetTempState(dsCalcFields);
    ScopeGuard::on_exit state_back([this, old] { RestoreState(old); });
    CalculateFields(TempBuffer());
    lookup_buffer_ = TempBuffer();
    ScopeGuard::on_exit lookup_done([this] { lookup_buffer_ = nullptr; });
    result = FieldValues(ResultFields);
  }
  return result;
}

uint16_t TMorvaneDataSet::SEARCHDBF(const std::string& S, uint16_t& FNUM, int32_t& FROMREC,
                                    int32_t TOREC) {
  CheckBrowseMode();
  DisableControls();
  DBFObject& t = *FDBFHANDLE;
  const int32_t n = GetRecNo();
  const int32_t from = FROMREC;
  uint16_t r = 0;
  ScopeGuard::on_exit enable([this] { EnableControls(); });
  {
    DoBeforeScroll();
    RESTORECURRECORD();
    // The handler's search sets the tag aside (in its default mode) and so passes
    // records outside the dataset's range or tag. A hit counts only when the dataset
    // shows that record (reading it as the dataset does keeps it current); otherwise the
    // search goes on after it. Each round starts after the last hit, so the rounds are
    // bounded by the table's records.
    for (int64_t rounds = int64_t{t.NUMRECS} + 1; rounds > 0; --rounds) {
      const int32_t after = FROMREC;
      r = t.ZKSEARCHDBF(S, FNUM, FROMREC, TOREC);
      if (r == 0) break;
      const int32_t hit = FROMREC;
      t.ZKGETREC(Morvane6Globals::SAME_RECORD);
      if (!t.FILE_EOF && !t.FILE_TOF && t.RECNUMBER == hit) break;
      r = 0;
      FROMREC = hit;
      if (hit == after) break;
    }
    if (r != 0) {
      FBEFOREBOF = FAFTEREOF = false;
      Resync({rmExact, rmCenter});
      DoAfterScroll();
    } else {
      // Nothing the dataset shows holds the text: it stays where it was.
      FROMREC = from;
      if (n > 0) t.ZKGETREC(n);
    }
  }
  return r;
}

// ------------------------------------------------------------------ filters

void TMorvaneDataSet::SETFILTERDATA(const std::string& Text, TFilterOptions Options) {
  if (Active() && Filtered()) {
    CheckBrowseMode();
    DBFObject& t = *FDBFHANDLE;
    RESTORECURRECORD();
    t.ZKSETFILTERACTIVE(true);
    {
      // A refused expression leaves no filter in force, and the dataset says so.
      ScopeGuard::on_failure unfiltered([this, &t] {
        TDataSet::SetFiltered(false);
        t.ZKSETFILTERACTIVE(false);
      });
      t.ZKSETFILTEREXPR(Text, Options.contains(foCaseInsensitive),
                        !Options.contains(foNoPartialCompare), false);
    }
    TDataSet::SetFilterText(Text);
    TDataSet::SetFilterOptions(Options);
    First();
    return;
  }
  TDataSet::SetFilterText(Text);
  TDataSet::SetFilterOptions(Options);
}

void TMorvaneDataSet::SetFilterText(const std::string& Value) {
  SETFILTERDATA(Value, FilterOptions());
}

void TMorvaneDataSet::SetFilterOptions(TFilterOptions Value) { SETFILTERDATA(Filter(), Value); }

void TMorvaneDataSet::SetFiltered(bool Value) {
  if (!Active()) {
    TDataSet::SetFiltered(Value);
    return;
  }
  CheckBrowseMode();
  if (Value == Filtered()) return;
  TDataSet::SetFiltered(Value);
  FDBFHANDLE->ZKSETFILTERACTIVE(Value);
  if (!Value) {
    First();
    return;
  }
  SETFILTERDATA(Filter(), FilterOptions());
}

// ------------------------------------------------------------------ maintenance

bool TMorvaneDataSet::CREATEDBF(const std::string& FNAME, const std::string& APASSWORD,
                                TXBASEDBFType DBFTYPE, const TStringList& SCHEMA) {
  char type = 'C';
  switch (DBFTYPE) {
    case TXBASEDBFType::Clipper:
      type = 'C';
      break;
    case TXBASEDBFType::DBase3:
      type = '3';
      break;
    case TXBASEDBFType::DBase4:
      type = '4';
      break;
    case TXBASEDBFType::DBase5:
      type = '5';
      break;
    case TXBASEDBFType::FoxPro:
      type = 'F';
      break;
  }
  std::vector<std::string> lines;
  for (int i = 0; i < SCHEMA.Count(); ++i) lines.push_back(SCHEMA[i]);
  std::unique_ptr<ZKO_DiskFile> file = Morvane6DBF::ZKCREATEDBF2(FNAME, type, &lines);
  if (!file) return false;
  const std::string name = file->FILENAME();
  file.reset();
  // A caller who gives a password gets an enciphered table.
  if (!APASSWORD.empty()) {
    ZKO_dBHandler table(name, "", true, false);
    table.ZKSETPASSWORD(APASSWORD);
    table.CLOSETABLE();
  }
  renew_index_files(name, APASSWORD);
  return true;
}

void TMorvaneDataSet::renew_index_files(const std::string& TABLE_FILE,
                                        const std::string& TABLE_PASSWORD) {
  namespace fs = std::filesystem;
  auto& sys = Morvane6System::sys_calls();
  const std::string table = Morvane6DiskHandler::ZKGETEXPANDEDFILE(TABLE_FILE);
  // 1. The listed files, when the table is this dataset's own.
  std::vector<std::string> listed;
  std::string own = FTABLENAME;
  if (!own.empty() && Morvane6Tools::path_extension(own).empty()) own += ".dbf";
  if (!own.empty() &&
      Morvane6DiskHandler::ZKGETEXPANDEDFILE(CONVERTDATABASENAMEALIAS() + own) == table) {
    for (int i = 0; i < FINDEXFILES->Count(); ++i) {
      const std::string path = Morvane6DiskHandler::ZKGETEXPANDEDFILE(
          Morvane6Dataset::resolved_name(index_file_path((*FINDEXFILES)[i])));
      if (Morvane6Dataset::file_exists(path)) listed.push_back(path);
    }
  }
  // 2. Another table's production index goes, unless the dataset lists it (then it is
  // rebuilt below, its tags kept).
  const fs::path table_path(table);
  const std::string stem = table_path.stem().string();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(table_path.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    const auto formats = Morvane6IndexFormats::production_formats();
    if (std::none_of(formats.begin(), formats.end(), [&](const auto* format) {
          return Text::SameText(name, stem + std::string(format->extension));
        }))
      continue;
    const std::string path = e.path().string();
    if (std::find(listed.begin(), listed.end(), path) != listed.end()) continue;
    if (sys.unlink(path.c_str()) != 0 && errno != ENOENT)
      throw EMorvaneError(Morvane6Constants::ZKERRNOFULLACCESS, "Create", path);
  }
  if (listed.empty()) return;
  // 3. Each listed file rebuilt from the new table, one at a time, so that one that
  // cannot be is removed alone.
  ZKO_dBHandler t(table, TABLE_PASSWORD, true, false);
  std::exception_ptr first;
  for (const std::string& path : listed) {
    try {
      t.ZKINDEX(path, "");
      t.ZKREINDEX();
      t.ZKINDEXCLEAR();
    } catch (...) {
      if (!first) first = std::current_exception();
      try {
        t.ZKINDEXCLEAR();
      } catch (...) {
        // The file goes anyway: it cannot serve the new table.
      }
      sys.unlink(path.c_str());
    }
  }
  t.CLOSETABLE();
  if (first) std::rethrow_exception(first);
}

// ------------------------------------------------------------------ locks and settings

bool TMorvaneDataSet::FLOCK() {
  CheckActive();
  return FDBFHANDLE->ZKFLOCK();
}

bool TMorvaneDataSet::RLOCK() {
  CheckActive();
  DBFObject& t = *FDBFHANDLE;
  ScopeGuard::restore_value on_shown(t.RECNUMBER, GetRecNo());
  return t.ZKRLOCK();
}

void TMorvaneDataSet::UNLOCK() {
  CheckActive();
  FDBFHANDLE->ZKLOCKOFF();
}

void TMorvaneDataSet::SETLOCKPROTOCOL(TzkLokProtocol LOKPROTOCOL) {
  FLOKPROTOCOL = LOKPROTOCOL;
  if (FDBFHANDLE) FDBFHANDLE->ZKSETLOCKPROTOCOL(LOKPROTOCOL);
}

void TMorvaneDataSet::SETDBFCACHE(bool TF) {
  FUSEDBFCACHE = TF;
  if (FDBFHANDLE) FDBFHANDLE->ZKSETDBFCACHE(TF);
}

void TMorvaneDataSet::SETTEMPDIRECTORY(const std::string& Value) {
  FTEMPDIR = Value;
  if (!FTEMPDIR.empty() && FTEMPDIR.back() != '/') FTEMPDIR.push_back('/');
  if (FDBFHANDLE) FDBFHANDLE->ZKVTEMPDIR = FTEMPDIR;
}

void TMorvaneDataSet::ASSIGNUSERID(int32_t ID) {
  FUSERID = ID;
  if (FDBFHANDLE) FDBFHANDLE->ZKASSIGNUSERID(ID);
}

void TMorvaneDataSet::RETURNDATETIMEUSER(int32_t& DT, int32_t& TM, int32_t& US) {
  DT = TM = US = 0;
  CheckActive();
  FDBFHANDLE->ZKRETURNDATETIMEUSER(DT, TM, US);
}

int32_t TMorvaneDataSet::EXTERNALCHANGE() {
  CheckActive();
  return FDBFHANDLE->ZKEXTERNALCHANGE();
}

// ------------------------------------------------------------------ blobs by field

// The memo calls read and write the record the dataset shows (the one being edited in
// edit state), not whatever the table's own buffer last held.

uint32_t TMorvaneDataSet::GETBLOBSIZE(TField* F) {
  CheckActive();
  char* rec = nullptr;
  if (!GETACTIVERECBUF(rec)) return 0;
  int32_t n = FDBFHANDLE->memo_size_in(rec, F->FieldNo());
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

int32_t TMorvaneDataSet::GETBLOB(TField* F, void* BUF, size_t BUFSIZE) {
  CheckActive();
  char* rec = nullptr;
  if (!GETACTIVERECBUF(rec)) return 0;
  DBFObject& t = *FDBFHANDLE;
  const int32_t size = t.memo_size_in(rec, F->FieldNo());
  if (size <= 0) return 0;
  if (static_cast<size_t>(size) <= BUFSIZE) {
    int32_t cb = size;
    t.memo_load_in(rec, F->FieldNo(), BUF, cb);
    return cb;
  }
  // The memo is longer than the caller's buffer: read it whole, hand out what fits.
  std::string all(static_cast<size_t>(size), '\0');
  int32_t cb = size;
  t.memo_load_in(rec, F->FieldNo(), all.data(), cb);
  const size_t n = std::min(BUFSIZE, static_cast<size_t>(std::max(cb, 0)));
  std::memcpy(BUF, all.data(), n);
  return static_cast<int32_t>(n);
}

void TMorvaneDataSet::SETBLOB(TField* F, const void* BUF, int32_t CB) {
  CONFIRMEDIT();
  {
    char* rec = nullptr;
    GETACTIVERECBUF(rec);
    auto on_record = record_on(rec);
    FDBFHANDLE->ZKMEMOSAVEN(F->FieldNo(), BUF, CB);
  }
  // The record now differs from the stored one, as after any field change.
  F->SetModified(true);
  DataEvent(deFieldChange, reinterpret_cast<intptr_t>(F));
}

// ------------------------------------------------------------------ tables and aliases

void TMorvaneDataSet::SETTABLENAME(const std::string& Value) {
  CheckInactive();
  // Index files belong to a table: a new table starts without them.
  if (Value != FTABLENAME) FINDEXFILES->Clear();
  FTABLENAME = Value;
}

void TMorvaneDataSet::SETDATABASENAME(const std::string& Value) {
  if (Value == FDATABASENAME) return;
  std::string name = Value;
  if (!Text::SameText(name, "Default Directory")) {
    if (name.size() > 1 && name.back() == '/') name.pop_back();
    TStringList& aliases = Morvane6Dataset::ALIASLIST();
    if (aliases.IndexOfName(name) < 0) aliases.Add(name + "=" + name);
  }
  CheckInactive();
  FDATABASENAME = name;
}

std::string TMorvaneDataSet::CONVERTDATABASENAMEALIAS() const {
  if (FDATABASENAME.empty()) return std::string();
  std::string dir;
  if (Text::SameText(FDATABASENAME, "Default Directory")) {
    dir = Morvane6Dataset::program_directory();
  } else {
    TStringList& aliases = Morvane6Dataset::ALIASLIST();
    int i = aliases.IndexOfName(FDATABASENAME);
    dir = i >= 0 ? aliases.ValueFromIndex(i) : FDATABASENAME;
    if (dir.empty()) dir = FDATABASENAME;
  }
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  return dir;
}

void TMorvaneDataSet::GETDATABASENAMES(TStringList& List) {
  List.Clear();
  TStringList& aliases = Morvane6Dataset::ALIASLIST();
  for (int i = 0; i < aliases.Count(); ++i) List.Add(aliases.Names(i));
}

namespace {
// The names of the directory's entries whose name ends in EXT (letter case ignored),
// in the order the directory gives them.
std::vector<std::string> entries_with_extension(const std::string& dir, const std::string& ext) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > ext.size() && Text::EndsText(ext, name)) out.push_back(name);
  }
  ::closedir(d);
  return out;
}
}  // namespace

void TMorvaneDataSet::GETTABLENAMES(TStringList& List) {
  std::vector<std::string> names = entries_with_extension(CONVERTDATABASENAMEALIAS(), ".dbf");
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return Text::CompareText(a, b) < 0;
  });
  List.Clear();
  for (auto& n : names) List.Add(n);
}

void TMorvaneDataSet::GETINDEXNAMES(TStringList& List) {
  for (const auto& format : Morvane6IndexFormats::formats())
    for (auto& n :
         entries_with_extension(CONVERTDATABASENAMEALIAS(), std::string(format.extension)))
      List.Add(n);
}

void TMorvaneDataSet::ADDALIAS(const std::string& ALIAS, const std::string& PATH) {
  const std::string name = Text::UpperCase(Text::Trim(ALIAS));
  const std::string dir = Text::Trim(PATH);
  TStringList& aliases = Morvane6Dataset::ALIASLIST();
  if (aliases.IndexOfName(name) >= 0) DB::DatabaseErrorFmt("Alias %s already assigned", name);
  aliases.Add(name + "=" + dir);
}
