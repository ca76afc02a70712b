// TMorvaneDataSet: key search, the key buffer, ranges, master-detail links, index files
// and tags, tag information and the index definitions.
#include <cstring>
#include <filesystem>

#include "classlib/Text.h"
#include "tableengine/Morvane6SQL.h"
#include "tableengine/Morvane6System.h"
#include "tableengine/handler/Morvane6Dataset.h"
#include "tableengine/index/Morvane6Index.h"
#include "tableengine/index/Morvane6IndexFormats.h"

using Morvane6Globals::TOP_RECORD;

namespace {

// The insert marker: the master key while the master is inserting a record.
const std::string kInsertMarker(1, '\x01');

// Splits INAME into index names: leading blanks, commas and semicolons skipped; a comma
// or semicolon outside double quotes ends a name; a double quote toggles quoting and
// is dropped; names are trimmed and empty ones skipped.
std::vector<std::string> split_index_names(const std::string& iname) {
  std::vector<std::string> names;
  std::string current;
  bool quoted = false;
  for (char c : iname) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && (c == ',' || c == ';')) {
      std::string name = Text::Trim(current);
      if (!name.empty()) names.push_back(name);
      current.clear();
      continue;
    }
    current.push_back(c);
  }
  std::string name = Text::Trim(current);
  if (!name.empty()) names.push_back(name);
  return names;
}

// Runs the scroll events around a move of the handler; the dataset resynchronises on
// success.
}  // namespace

// ------------------------------------------------------------------ key texts

// Translates a key text to the table's character set in a work copy. Texts of any
// length are handled whole.
char* TMorvaneDataSet::key_work_text(const std::string& text, std::string& work) {
  work = text;
  if (FTRANSLATEASCII && !work.empty()) Translate(work.c_str(), work.data(), true);
  return work.data();
}

void TMorvaneDataSet::scroll_resync_after() {
  Resync({rmExact, rmCenter});
  DoAfterScroll();
}

// ------------------------------------------------------------------ seeks

bool TMorvaneDataSet::FIND(const std::string& SS, bool ISEXACT, bool ISNEAR) {
  // 1. Browse mode; a tag and a record are needed.
  CheckBrowseMode();
  FAFTEREOF = false;
  DBFObject& t = *FDBFHANDLE;
  if (!t.INDEXMASTER) DB::DatabaseError("No index is assigned for Find operation");
  if (t.NUMRECS == 0) return false;
  // 2. Before the move.
  DoBeforeScroll();
  CursorPosChanged();
  // 3. The seek.
  t.ZKVEXACTMATCH = ISEXACT;
  t.ZKVFINDNEAR = ISNEAR;
  std::string work;
  bool found;
  {
    RESTORECURRECORD();
    found = t.ZKFIND(key_work_text(SS, work));
  }
  // 4. Found (or near with a next key): the new record; otherwise the last one.
  if (found || (ISNEAR && !t.FILE_EOF))
    scroll_resync_after();
  else
    Last();
  return found;
}

bool TMorvaneDataSet::FINDTHISRECORD(const std::string& KEY, bool ISEXACT, bool ISNEAR) {
  DBFObject& t = *FDBFHANDLE;
  t.ZKVEXACTMATCH = ISEXACT;
  t.ZKVFINDNEAR = ISNEAR;
  std::string work;
  RESTORECURRECORD();
  return t.ZKFIND(key_work_text(KEY, work));
}

bool TMorvaneDataSet::FINDKEY(const std::vector<Variant>& KeyValues) {
  CheckActive();
  CheckBrowseMode();
  DBFObject& t = *FDBFHANDLE;
  if (!t.INDEXMASTER) DB::DatabaseError("No index is assigned for Find operation");
  if (t.NUMRECS == 0 || GetRecNo() == 0 || !ActiveBuffer()) return false;
  const int32_t n = GetRecNo();
  DoBeforeScroll();
  CursorPosChanged();
  ScopeGuard::on_exit after_scroll([this] { DoAfterScroll(); });
  const std::string key = t.ZKBUILDKEY(KeyValues, t.INDEXMASTER->EXPRHANDLR.get());
  const bool found = FINDTHISRECORD(key, false, false);
  if (found)
    Resync({rmExact, rmCenter});
  else
    t.ZKGETREC(n);
  return found;
}

void TMorvaneDataSet::FINDNEAREST(const std::vector<Variant>& KeyValues) {
  CheckActive();
  CheckBrowseMode();
  DBFObject& t = *FDBFHANDLE;
  if (!t.INDEXMASTER) DB::DatabaseError("No index is assigned for Find operation");
  if (t.NUMRECS == 0 || GetRecNo() == 0 || !ActiveBuffer()) return;
  DoBeforeScroll();
  CursorPosChanged();
  std::string key = t.ZKBUILDKEY(KeyValues, t.INDEXMASTER->EXPRHANDLR.get());
  FINDTHISRECORD(key, false, true);
  scroll_resync_after();
}

// ------------------------------------------------------------------ key buffer

void TMorvaneDataSet::SETKEY() {
  CheckBrowseMode();
  FKEYBUFFER.reset(new char[FRECBUFSIZE]());
  {
    DBFObject& t = *FDBFHANDLE;
    {
      ScopeGuard::restore_value on_key(t.CURRECORD, FKEYBUFFER.get());
      t.ZKBLANK();
    }
    t.CURRECORD = t.CURRECHOLD.get();
  }
  SetState(dsSetKey);
}

void TMorvaneDataSet::EDITKEY() {
  if (!FKEYBUFFER) {
    SETKEY();
    return;
  }
  CheckBrowseMode();
  SetState(dsSetKey);
}

namespace {
// The active tag's key evaluated on a record image, as text.
std::string key_of_image(ZKO_dBHandler& t, char* image) {
  TzkVariant v(256);
  // The key expression reads the fields of the table's current record.
  ScopeGuard::on_exit own_buffer([&t] { t.CURRECORD = t.CURRECHOLD.get(); });
  t.CURRECORD = image;
  t.INDEXMASTER->EXPRHANDLR->EXPRESSIONASVARIANT(v);
  return v.GETSTRING();
}
}  // namespace

bool TMorvaneDataSet::GOTOKEY() {
  CheckActive();
  CheckBrowseMode();
  DBFObject& t = *FDBFHANDLE;
  if (!t.INDEXMASTER) DB::DatabaseError("No index is assigned for Find operation");
  if (!FKEYBUFFER) DB::DatabaseError("No index key has been created");
  if (t.NUMRECS == 0 || GetRecNo() == 0 || !ActiveBuffer()) return false;
  const int32_t n = GetRecNo();
  DoBeforeScroll();
  CursorPosChanged();
  ScopeGuard::on_exit after_scroll([this] { DoAfterScroll(); });
  const std::string key = key_of_image(t, FKEYBUFFER.get());
  const bool found = FINDTHISRECORD(key, false, false);
  if (found)
    Resync({rmExact, rmCenter});
  else
    t.ZKGETREC(n);
  return found;
}

void TMorvaneDataSet::GOTONEAREST() {
  CheckActive();
  CheckBrowseMode();
  DBFObject& t = *FDBFHANDLE;
  if (!t.INDEXMASTER) DB::DatabaseError("No index is assigned for Find operation");
  if (!FKEYBUFFER) DB::DatabaseError("No index key has been created");
  if (t.NUMRECS == 0 || GetRecNo() == 0 || !ActiveBuffer()) return;
  DoBeforeScroll();
  CursorPosChanged();
  std::string key = key_of_image(t, FKEYBUFFER.get());
  FINDTHISRECORD(key, false, true);
  scroll_resync_after();
}

int32_t TMorvaneDataSet::HUNTDUPLICATE(const std::string& ST, const std::string& TG) {
  if (!FDBFHANDLE) return -1;
  return FDBFHANDLE->ZKHUNTDUPLICATE(ST, TG);
}

// ------------------------------------------------------------------ ranges

void TMorvaneDataSet::SETRANGE(const std::string& RLO, const std::string& RHI) {
  CheckBrowseMode();
  std::string lo, hi;
  key_work_text(RLO, lo);
  key_work_text(RHI, hi);
  if (FDBFHANDLE->ZKSETRANGE(lo, hi, true, true, false)) First();
}

void TMorvaneDataSet::SETRANGEEX(const std::string& RLO, const std::string& RHI, bool LOIN,
                                 bool HIIN, bool PARTIAL) {
  CheckBrowseMode();
  std::string lo, hi;
  key_work_text(RLO, lo);
  key_work_text(RHI, hi);
  FDBFHANDLE->ZKSETRANGE(lo, hi, LOIN, HIIN, PARTIAL);
  First();
}

// ------------------------------------------------------------------ master-detail

std::string TMorvaneDataSet::GETMASTERKEY() {
  bool whole = true;
  return master_key(whole);
}

namespace {
// The byte a key field is filled with to tell its part of a key from the part before
// it: the widest value of its kind, and unlike the blank a field is stuffed with.
char contrast_fill(char type) {
  switch (type) {
    case 'D':
      return '1';  // 11111111, a valid date
    case 'L':
      return 'T';
    default:
      return '9';
  }
}
}  // namespace

std::string TMorvaneDataSet::master_key(bool& whole) {
  whole = true;
  DBFObject& t = *FDBFHANDLE;
  // 1. The relation needs a tag.
  if (!t.INDEXMASTER)
    DB::DatabaseErrorFmt("Master/Detail relation failed, no index open for %s", FTABLENAME);
  // 2. An inserting master keeps the detail's range.
  TDataSource* source = FMASTERLINK->DataSource();
  TDataSet* master = source ? source->DataSet() : nullptr;
  if (master && master->State() == dsInsert) return kInsertMarker;
  // 3. The master fields' values, stuffed into the tag's key fields of a blank image.
  const std::string m = GETMASTERFIELDS();
  if (m.empty() || !master) return std::string();
  std::vector<Variant> values;
  int32_t pos = 1;
  while (pos <= static_cast<int32_t>(m.size())) {
    std::string name = Morvane6DBF::ZKEXTRACTFIELDNAME(m, pos);
    if (name.empty()) continue;
    values.emplace_back(master->FieldByName(name)->AsString());
  }
  const std::string keys =
      t.INDEXMASTER->EXPRHANDLR->ENUMERATETYPE(Morvane6Globals::ZKSQLTYPEVARDBF);
  std::vector<std::string> key_fields;
  pos = 1;
  while (pos <= static_cast<int32_t>(keys.size())) {
    std::string name = Morvane6DBF::ZKEXTRACTFIELDNAME(keys, pos);
    if (!name.empty()) key_fields.push_back(name);
  }
  if (key_fields.size() < values.size())
    DB::DatabaseErrorFmt("Master/Detail relation failed, field missmatch for %s", FTABLENAME);
  std::string stuff;
  for (size_t i = 0; i < values.size(); ++i) stuff += key_fields[i] + ";";
  const size_t reclen = static_cast<size_t>(t.RECLEN);
  std::unique_ptr<char[]> image(new char[reclen + 1]());
  t.ZKSTUFFABUFFER(image.get(), stuff, values);
  const std::string key = key_of_image(t, image.get());
  // 4. A tag with key fields beyond the master's (CUST+ITEM under CUST): the detail
  // records of a master hold every value there, so the range takes only the part of the
  // key that the master's values make. That part is where the key stops agreeing with
  // the key of the same image whose other key fields are filled instead of blank.
  if (key_fields.size() == values.size() || t.INDEXMASTER->KEYTYPE != 'C') return key;
  std::unique_ptr<char[]> filled(new char[reclen + 1]());
  std::memcpy(filled.get(), image.get(), reclen);
  for (size_t i = values.size(); i < key_fields.size(); ++i) {
    const int32_t n = t.ZKFIELDNO(key_fields[i]);
    if (n < 1 || n > t.NUMFIELDS) return key;
    const ZKR_DBFField& f = t.FIELDS[static_cast<size_t>(n - 1)];
    const size_t width = static_cast<size_t>(f.width());
    if (f.DBFIELDOFFSET + width > reclen) return key;
    std::memset(filled.get() + f.DBFIELDOFFSET, contrast_fill(f.DBFIELDTYPE), width);
  }
  std::string other;
  try {
    other = key_of_image(t, filled.get());
  } catch (const std::exception&) {
    return key;  // a key that cannot be built from the filled fields: the whole key
  }
  size_t common = 0;
  while (common < key.size() && common < other.size() && key[common] == other[common]) ++common;
  whole = false;
  return key.substr(0, common);
}

void TMorvaneDataSet::MASTERCHANGED(void* /*Sender*/) {
  TDataSource* source = FMASTERLINK->DataSource();
  if (!source || !source->DataSet() || !source->DataSet()->Active() || source->DataSet()->IsEmpty())
    return;
  if (!Active()) return;
  CheckBrowseMode();
  bool whole = true;
  std::string key = master_key(whole);
  if (key == kInsertMarker) return;
  // A key made by only some of the tag's fields is always a prefix of the detail keys.
  SETRANGEEX(key, key, true, true, !FEXACTDETAIL || !whole);
}

void TMorvaneDataSet::MASTERDISABLED(void* /*Sender*/) {
  if (!Active()) return;
  SETRANGE("", "");
}

void TMorvaneDataSet::CHECKMASTERRANGE() {
  if (!FDBFHANDLE) return;
  TDataSource* source = FMASTERLINK->DataSource();
  if (!source || !source->DataSet() || !source->DataSet()->Active() || source->DataSet()->IsEmpty())
    return;
  std::string key = GETMASTERKEY();
  if (key == kInsertMarker) return;
  FDBFHANDLE->ZKSETRANGE(key, key, true, true, true);
}

std::string TMorvaneDataSet::GETMASTERFIELDS() const { return FMASTERLINK->FieldNames(); }

void TMorvaneDataSet::SETMASTERFIELDS(const std::string& Value) {
  FMASTERLINK->SetFieldNames(Value);
}

TDataSource* TMorvaneDataSet::GetDataSource() { return FMASTERLINK->DataSource(); }

void TMorvaneDataSet::SETDATASOURCE(TDataSource* Value) {
  if (Value && IsLinkedTo(Value)) DB::DatabaseError(DB::kCircularDataLink);
  FMASTERLINK->SetDataSource(Value);
}

// ------------------------------------------------------------------ index files

std::string TMorvaneDataSet::index_file_path(const std::string& name) const {
  std::string extended = name;
  if (Morvane6Tools::path_extension(extended).empty()) extended += Morvane6DBHandler::INDEXEXT;
  if (std::filesystem::path(extended).has_parent_path()) return extended;
  return CONVERTDATABASENAMEALIAS() + extended;
}

void TMorvaneDataSet::open_listed_index_files(bool already_open_is_error) {
  DBFObject& t = *FDBFHANDLE;
  for (int i = 0; i < FINDEXFILES->Count(); ++i) {
    const std::string path = Morvane6Dataset::resolved_name(index_file_path((*FINDEXFILES)[i]));
    if (!Morvane6Dataset::file_exists(path)) DB::DatabaseErrorFmt("Cannot find file %s", path);
    if (t.ZKINDEXROUTE(path) != 0 && already_open_is_error)
      DB::DatabaseErrorFmt("Index file %s already open", path);
  }
}

void TMorvaneDataSet::SETINDEXLIST(const TStringList& Value) {
  FINDEXDEFS.SetUpdated(false);
  FINDEXDEFS.Clear();
  if (&Value != FINDEXFILES.get()) {
    // Copying raises the change event, which reopens the files of an open table.
    FINDEXFILES->Assign(Value);
    return;
  }
  if (FINDEXFILES->Count() == 0 || !FDBFHANDLE) return;
  FDBFHANDLE->ZKINDEX("", "");
  open_listed_index_files(false);
  UpdateIndexDefs();
  SETPRIMARYTAG(FINDEXNAME, false);
}

void TMorvaneDataSet::DOONINDEXFILESCHANGE(TStringList* /*Sender*/) {
  if (FRENAMING || !FDBFHANDLE) return;
  FDBFHANDLE->ZKINDEX("", "");
  FINDEXDEFS.SetUpdated(false);
  if (FINDEXFILES->Count() > 0) {
    open_listed_index_files(true);
    SETPRIMARYTAG(FINDEXNAME, true);
  } else {
    FINDEXNAME.clear();
  }
}

void TMorvaneDataSet::SETINDEXNAME(const std::string& Value) {
  const std::string previous = FINDEXNAME;
  FINDEXNAME = Value;
  if (!FDBFHANDLE) return;
  {
    // A name no open file has would make every later open fail.
    ScopeGuard::on_failure name_back([this, &previous] { FINDEXNAME = previous; });
    SETPRIMARYTAG(Value, true);
  }
  DBFObject& t = *FDBFHANDLE;
  const bool resync = t.RESYNCINDEX;
  const bool at_end = t.FILE_TOF || t.FILE_EOF;
  if (Active()) {
    try {
      CHECKMASTERRANGE();
      if (resync || at_end)
        First();
      else
        Resync({rmExact, rmCenter});
    } catch (const std::exception&) {
    }
    DoAfterScroll();
  }
}

void TMorvaneDataSet::SETTAGTO(const std::string& TAG) {
  CheckActive();
  SETINDEXNAME(TAG);
}

int32_t TMorvaneDataSet::SETPRIMARYTAG(const std::string& TAG, bool SAMEREC) {
  if (!FDBFHANDLE) return 0;
  DBFObject& t = *FDBFHANDLE;
  RESTORECURRECORD();
  const int32_t slot = t.ZKSETTAGTO(TAG, false);
  if (SAMEREC && Active() && !t.FILE_TOF && !t.FILE_EOF) {
    const int32_t n = GetRecNo();
    if (n > 0) t.ZKGETREC(n);
  }
  return slot;
}

void TMorvaneDataSet::INDEX(const std::string& INAME, const std::string& TAG) {
  CheckBrowseMode();
  FINDEXDEFS.SetUpdated(false);
  TStringList names;
  for (const std::string& n : split_index_names(INAME)) names.Add(n);
  // The tag of the old list need not be in the new one: TAG is selected next.
  FINDEXNAME.clear();
  FINDEXFILES->Assign(names);
  SETINDEXNAME(TAG);
}

void TMorvaneDataSet::INDEXFILEINCLUDE(const std::string& INAME) {
  CheckActive();
  FINDEXDEFS.SetUpdated(false);
  FDBFHANDLE->ZKINDEXROUTE(INAME);
}

void TMorvaneDataSet::INDEXFILEREMOVE(const std::string& INAME) {
  CheckActive();
  FINDEXDEFS.SetUpdated(false);
  FDBFHANDLE->ZKINDEXFILEREMOVE(INAME);
}

void TMorvaneDataSet::INDEXTAGREMOVE(const std::string& INAME, const std::string& TAG) {
  CheckActive();
  FINDEXDEFS.SetUpdated(false);
  FDBFHANDLE->ZKINDEXTAGREMOVE(INAME, TAG);
}

void TMorvaneDataSet::INDEXON(const std::string& INAME, const std::string& TAG,
                              const std::string& KEYEXP, const std::string& FOREXP,
                              TzkIndexUnique UNIQ, TzkSortStatus ASCND) {
  CheckBrowseMode();
  FINDEXDEFS.SetUpdated(false);
  FACTIVITY = TzkDBFActivity::aIndexing;
  DisableControls();
  DBFObject& t = *FDBFHANDLE;
  {
    // A build that raised still puts the dataset on its first record where it can.
    ScopeGuard::on_failure to_first([this] { First(); });
    ScopeGuard::on_exit finish([&] {
      FACTIVITY = TzkDBFActivity::aNormal;
      EnableControls();
      // The build closed every index file: the listed ones are opened again, so that
      // later writes keep them current, and the new file with them; its tag is active.
      t.ZKINDEX("", "");
      const std::string built = index_file_path(INAME);
      try {
        open_listed_index_files(false);
      } catch (...) {
      }
      if (t.ZKINDEXFILEISOPEN(built) == 0 && Morvane6Dataset::file_exists(built)) {
        try {
          t.ZKINDEXROUTE(built);
        } catch (...) {
        }
      }
    });
    RESTORECURRECORD();
    t.ZKINDEXTO(INAME, TAG, KEYEXP, FOREXP, UNIQ, ASCND);
  }
  std::string tag = TAG;
  const auto* format =
      Morvane6IndexFormats::format_of_extension(Morvane6Tools::path_extension(INAME));
  if (!format || !format->multiple_tags) tag = Morvane6Tools::path_stem(INAME);
  try {
    t.ZKSETTAGTO(tag, false);
  } catch (...) {
  }
  UpdateIndexDefs();
  First();
}

bool TMorvaneDataSet::MEMORYINDEXADD(const std::string& TAG, const std::string& KEYEXPR,
                                     const std::string& FOREXPR, TzkIndexUnique UNIQ,
                                     TzkSortStatus ASCND) {
  CheckBrowseMode();
  FACTIVITY = TzkDBFActivity::aIndexing;
  DisableControls();
  DBFObject& t = *FDBFHANDLE;
  bool result = false;
  {
    // A build that raised still puts the dataset on its first record where it can.
    ScopeGuard::on_failure to_first([this] { First(); });
    ScopeGuard::on_exit idle([this] {
      FACTIVITY = TzkDBFActivity::aNormal;
      EnableControls();
    });
    RESTORECURRECORD();
    result = t.ZKMEMORYINDEXADD(TAG, KEYEXPR, FOREXPR, UNIQ, ASCND);
    if (result) FINDEXNAME = t.PRIMARYTAGNAME;
  }
  First();
  return result;
}

void TMorvaneDataSet::REINDEX() {
  CheckBrowseMode();
  RESTORECURRECORD();
  FDBFHANDLE->ZKREINDEX();
}

void TMorvaneDataSet::INDEXISPRODUCTION(bool TF) {
  CheckActive();
  DBFObject& t = *FDBFHANDLE;
  t.INDEXFLAG = TF ? 1 : 0;
  t.WITHINDEX = TF;
  t.DSTATUS = Updated;
  t.ZKHDRWRITE(false);
}

// ------------------------------------------------------------------ tag information

ZKobjIndexTag* TMorvaneDataSet::tag_by_number(int32_t VALUE) {
  CheckActive();
  return FDBFHANDLE->ZKINDEXPOINTER(VALUE);
}

std::string TMorvaneDataSet::INDEXEXPRESSION(int32_t VALUE) {
  ZKobjIndexTag* tag = tag_by_number(VALUE);
  return tag ? tag->KEYEXPR : std::string();
}

std::string TMorvaneDataSet::INDEXFILTER(int32_t VALUE) {
  ZKobjIndexTag* tag = tag_by_number(VALUE);
  return tag ? tag->FOREXPR : std::string();
}

int32_t TMorvaneDataSet::INDEXKEYLENGTH(int32_t VALUE) {
  ZKobjIndexTag* tag = tag_by_number(VALUE);
  return tag ? tag->KEYLENGTH : 0;
}

bool TMorvaneDataSet::INDEXUNIQUE(int32_t VALUE) {
  ZKobjIndexTag* tag = tag_by_number(VALUE);
  return tag ? tag->UNIQUEKEY : false;
}

bool TMorvaneDataSet::INDEXASCENDING(int32_t VALUE) {
  ZKobjIndexTag* tag = tag_by_number(VALUE);
  return tag ? tag->ASCENDKEY : true;
}

std::string TMorvaneDataSet::INDEXFILENAME(int32_t VALUE) {
  ZKobjIndexTag* tag = tag_by_number(VALUE);
  return tag && tag->OWNER ? tag->OWNER->INDEXNAME : std::string();
}

std::string TMorvaneDataSet::INDEXTAGNAME(int32_t VALUE) {
  ZKobjIndexTag* tag = tag_by_number(VALUE);
  return tag ? tag->TAGNAME : std::string();
}

std::string TMorvaneDataSet::INDEXKEYVALUE(int32_t VALUE) {
  CHECKACTIVESET();
  TzkVariant v(256);
  ScopeGuard::on_exit own_buffer([this] {
    if (!FUPDATINGINDEXDESC) RESTORECURRECORD();
  });
  return FDBFHANDLE->ZKINDEXKEYVALUE(VALUE, v) ? v.GETSTRING() : std::string();
}

int32_t TMorvaneDataSet::INDEXCOUNT() {
  CheckActive();
  int32_t n = 0;
  for (int32_t slot = 1; slot <= FDBFHANDLE->slots_in_use(); ++slot)
    if (ZKobjIndexFile* f = FDBFHANDLE->index_slot(slot)) n += f->TAGCOUNT();
  return n;
}

std::string TMorvaneDataSet::INDEXCURRENT() {
  CheckActive();
  return FDBFHANDLE->INDEXMASTER ? FDBFHANDLE->INDEXMASTER->TAGNAME : std::string();
}

int32_t TMorvaneDataSet::INDEXCURRENTORDER() {
  CheckActive();
  if (!FDBFHANDLE->INDEXMASTER) return 0;
  const std::string& want = FDBFHANDLE->PRIMARYTAGNAME;
  int32_t count = 0;
  for (int32_t slot = 1; slot <= FDBFHANDLE->slots_in_use(); ++slot) {
    ZKobjIndexFile* f = FDBFHANDLE->index_slot(slot);
    if (!f) continue;
    for (int32_t i = 0; i < f->TAGCOUNT(); ++i) {
      ++count;
      // Tag selection upper-cases the name, single-tag files keep their file's case.
      if (Text::SameText(f->TAGLIST.Items(i)->TAGNAME, want)) return count;
    }
  }
  return 0;
}

void TMorvaneDataSet::GETINDEXTAGLIST(TStringList& List) {
  List.Clear();
  const bool was_active = Active();
  if (!was_active) {
    try {
      Open();
    } catch (const std::exception&) {
    }
    if (!FDBFHANDLE) return;
  }
  for (int32_t slot = 1; slot <= FDBFHANDLE->slots_in_use(); ++slot) {
    ZKobjIndexFile* f = FDBFHANDLE->index_slot(slot);
    if (!f) continue;
    for (int32_t i = 0; i < f->TAGCOUNT(); ++i) List.Add(f->TAGLIST.Items(i)->TAGNAME);
  }
  if (!was_active) Close();
}

void TMorvaneDataSet::CHECKACTIVESET() {
  CheckActive();
  if (FUPDATINGINDEXDESC) return;
  char* buf = nullptr;
  if (!GETACTIVERECBUF(buf)) buf = ActiveBuffer();
  SETCURRECORD(buf);
}

void TMorvaneDataSet::UpdateIndexDefs() {
  if (!FDBFHANDLE) return;
  FUPDATINGINDEXDESC = true;
  {
    ScopeGuard::on_exit done([this] { FUPDATINGINDEXDESC = false; });
    FINDEXDEFS.Clear();
    const int32_t count = INDEXCOUNT();
    for (int32_t i = 1; i <= count; ++i) {
      const std::string expr = INDEXEXPRESSION(i);
      TIndexOptions options;
      std::string fields;
      if (expr.find('(') != std::string::npos) {
        fields = expr;
        options.include(ixExpression);
      } else {
        for (char c : expr) {
          if (c == ' ') continue;
          fields.push_back(c == '+' || c == '-' ? ';' : c);
        }
      }
      FINDEXDEFS.Add(INDEXTAGNAME(i), fields, options);
    }
  }
  FINDEXDEFS.SetUpdated(true);
}

void TMorvaneDataSet::SETINDEXDEFS(const TIndexDefs& Value) { FINDEXDEFS.Assign(Value); }
