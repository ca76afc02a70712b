// TDataSet: the state machine and the sequences around the descendant's slots.
#include <algorithm>
#include <cstring>

#include "classlib/DB.h"
#include "classlib/ScopeGuard.h"
#include "classlib/Text.h"

namespace {

bool in_write_mode(TDataSetState s) {
  switch (s) {
    case dsEdit:
    case dsInsert:
    case dsSetKey:
    case dsCalcFields:
    case dsFilter:
    case dsNewValue:
    case dsInternalCalc:
      return true;
    default:
      return false;
  }
}

bool is_text_type(TFieldType t) {
  return t == ftString || t == ftFixedChar || t == ftWideString || t == ftMemo || t == ftFmtMemo;
}

// Whether the field's value on the current record matches one key value of a
// locate: texts compare as texts (optionally case-insensitive, optionally as a
// prefix), numbers, logicals and dates by value.
bool field_matches(const TField& f, const DB::Value& key, TLocateOptions options) {
  // A null key value matches only a null field, whatever the options.
  if (key.is_null()) return f.IsNull();
  // A null field is still compared when the key is an empty string, so an empty key can match a
  // string field whose empty text reads as null.
  if (f.IsNull() && !(key.kind == DB::Value::kString && key.str.empty())) return false;
  switch (key.kind) {
    case DB::Value::kString: {
      std::string have = f.AsString();
      std::string want = key.str;
      // Both sides are uppercased only for this comparison; the field's stored value is left as it
      // is.
      if (options.contains(loCaseInsensitive)) {
        have = Text::IsoUpperCase(have);
        want = Text::IsoUpperCase(want);
      }
      // With loPartialKey the key is a prefix: key "Sm" matches "Smith", while a field text
      // shorter than the key never matches.
      if (options.contains(loPartialKey)) return have.compare(0, want.size(), want) == 0;
      return have == want;
    }
    case DB::Value::kNumber:
      // A number against a text field compares text: key 12.5 is formatted by %g to "12.5" and
      // must equal the field's text exactly, so "12.50" does not match.
      if (is_text_type(f.DataType())) return f.AsString() == Format("%g", key.num);
      return f.AsFloat() == key.num;
    case DB::Value::kBoolean:
      return f.AsBoolean() == key.boolean;
    case DB::Value::kDateTime:
      return f.AsDateTime() == key.num;
    case DB::Value::kNull:
      break;
  }
  return false;
}

}  // namespace

TDataSet::TDataSet() : fields_(this), field_defs_(this) {}

TDataSet::~TDataSet() {
  // Walks a copy while update_state runs in each source; clearing dataset_ first leaves no source
  // pointing at this dataset once it is gone.
  for (TDataSource* s : std::vector<TDataSource*>(sources_)) {
    s->dataset_ = nullptr;
    s->update_state();
  }
  sources_.clear();
}

// --- opening and closing

void TDataSet::SetActive(bool Value) {
  // Setting the current value again does nothing, so open and close events never fire twice.
  if (Value == Active()) return;
  if (Value) {
    DoBeforeOpen();
    open_cursor();
    DoAfterOpen();
    // AfterScroll fires on open only when a first record was fetched.
    if (!IsEmpty()) DoAfterScroll();
  } else {
    // A pending edit or insert is discarded, not posted, before the close events.
    if (state_ == dsEdit || state_ == dsInsert) InternalCancel();
    DoBeforeClose();
    SetState(dsInactive);
    close_cursor();
    DoAfterClose();
  }
}

void TDataSet::open_cursor() {
  // dsOpening holds while the descendant opens; the on_exit guard puts state_ back to dsInactive
  // on success and failure alike, so the SetState(dsBrowse) after the block sees a real change and
  // sends deUpdateState.
  state_ = dsOpening;
  {
    // A failed open leaves nothing behind: no buffers, no cursor, no default fields.
    ScopeGuard::on_failure undo_open([this] {
      close_cursor();
      BindFields(false);
      if (default_fields_) DestroyFields();
    });
    ScopeGuard::on_exit opened([this] { state_ = dsInactive; });
    // Records whether the dataset had no fields before InternalOpen, so the failure path destroys
    // default fields only in that case and keeps fields defined beforehand.
    default_fields_ = fields_.Count() == 0;
    InternalOpen();
    alloc_buffers();
    bof_ = true;
    ClearBuffers();
    InternalFirst();
    // Reads one record from the start; eof_ is then true exactly when that fetch found nothing.
    fetch(gmNext);
    eof_ = record_count_ == 0;
  }
  SetState(dsBrowse);
}

void TDataSet::close_cursor() {
  // Buffers go first, and InternalClose is called only while the descendant still reports an open
  // cursor, so this also works on a half-opened dataset from the failure path of open_cursor.
  free_buffers();
  if (IsCursorOpen()) InternalClose();
  bof_ = eof_ = true;
  record_count_ = 0;
  cursor_in_sync_ = false;
  // Drops the position saved by Insert or Append, which belongs to the cursor just closed.
  insert_return_.clear();
}

void TDataSet::alloc_buffers() {
  // Three buffers from the descendant: active_ holds the current record, fetch reads into scratch_
  // and swaps it in, and temp_ is allocated and freed together with them.
  active_ = AllocRecordBuffer();
  scratch_ = AllocRecordBuffer();
  temp_ = AllocRecordBuffer();
}

void TDataSet::free_buffers() {
  if (active_) FreeRecordBuffer(active_);
  if (scratch_) FreeRecordBuffer(scratch_);
  if (temp_) FreeRecordBuffer(temp_);
  // calc_buffer_ is nulled too, since it may point at one of the freed buffers.
  active_ = scratch_ = temp_ = calc_buffer_ = nullptr;
}

void TDataSet::CheckActive() {
  if (state_ == dsInactive) DB::DatabaseError(DB::kDataSetClosed);
}

void TDataSet::CheckInactive() {
  if (state_ != dsInactive) DB::DatabaseError(DB::kDataSetOpen);
}

void TDataSet::CheckCanModify() {
  if (!CanModify()) DB::DatabaseError(DB::kDataSetReadOnly);
}

// --- states

void TDataSet::SetState(TDataSetState Value) {
  // A repeated state sends no deUpdateState and keeps modified_.
  if (state_ == Value) return;
  state_ = Value;
  // Every real state change starts with an unmodified record.
  modified_ = false;
  DataEvent(deUpdateState, 0);
}

// Switches state without resetting modified_ or notifying sources; callers pair it with
// RestoreState, as GetCalcFields does through a guard.
TDataSetState TDataSet::SetTempState(TDataSetState Value) {
  const TDataSetState old = state_;
  state_ = Value;
  return old;
}

void TDataSet::RestoreState(TDataSetState Value) { state_ = Value; }

// --- fields

void TDataSet::CreateFields() {
  for (int i = 0; i < field_defs_.Count(); ++i) field_defs_[i]->CreateField(this);
}

void TDataSet::DestroyFields() {
  // Walks backwards so erasing index i leaves the indices still to visit unchanged; items_ and
  // is_default_ are erased together to stay aligned.
  for (size_t i = fields_.items_.size(); i-- > 0;) {
    if (fields_.is_default_[i]) {
      fields_.items_.erase(fields_.items_.begin() + static_cast<std::ptrdiff_t>(i));
      fields_.is_default_.erase(fields_.is_default_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void TDataSet::BindFields(bool Binding) {
  // The calculated-field totals are recounted on every call, binding or not.
  calc_fields_size_ = 0;
  calc_field_count_ = 0;
  for (int i = 0; i < fields_.Count(); ++i) {
    TField* f = fields_[i];
    if (!Binding) {
      // Unbinding zeroes the number and offset of every field and skips the checks below.
      f->field_no_ = 0;
      f->offset_ = 0;
      continue;
    }
    if (f->FieldKind() == fkData) {
      // A data field binds by name to its field definition; a name without a definition raises
      // kFieldNotFound.
      const int k = field_defs_.IndexOf(f->FieldName());
      if (k < 0) DB::DatabaseErrorFmt(DB::kFieldNotFound, f->FieldName());
      const TFieldDef* def = field_defs_[k];
      // Types of one family bind to each other: string, fixed-char and wide-string interchange, as
      // do integer and auto-increment; any other difference raises kFieldTypeMismatch.
      const auto same_family = [](TFieldType a, TFieldType b) {
        if (a == b) return true;
        const auto text = [](TFieldType t) {
          return t == ftString || t == ftFixedChar || t == ftWideString;
        };
        const auto i32 = [](TFieldType t) { return t == ftInteger || t == ftAutoInc; };
        return (text(a) && text(b)) || (i32(a) && i32(b));
      };
      if (!same_family(f->DataType(), def->DataType()))
        DB::DatabaseErrorFmt(DB::kFieldTypeMismatch, f->FieldName(),
                             DB::field_type_name(f->DataType()),
                             DB::field_type_name(def->DataType()));
      f->field_no_ = def->FieldNo();
      // A size of zero takes the definition's size; a field with its own size keeps it.
      if (f->Size() == 0) f->size_ = def->Size();
    } else {
      // Every non-data field gets field_no_ -1 and a slot in the calculated area: one flag byte
      // plus DataSize. With DataSize 4 then 8, the offsets are 0 and 5 and calc_fields_size_ ends
      // at 14.
      f->field_no_ = -1;
      f->offset_ = calc_fields_size_;
      calc_fields_size_ += f->DataSize() + 1;
      ++calc_field_count_;
    }
  }
}

void TDataSet::InitFieldDefs() {
  InternalInitFieldDefs();
  // Marks the definitions updated once the descendant has filled them.
  field_defs_.SetUpdated(true);
}

void TDataSet::GetFieldList(std::vector<TField*>& List, std::string_view FieldNames) const {
  List.clear();
  // Names come from DB::split_field_names, one field per name, in order.
  for (const std::string& name : DB::split_field_names(FieldNames))
    List.push_back(FieldByName(name));
}

DB::Values TDataSet::FieldValues(std::string_view FieldNames) const {
  std::vector<TField*> list;
  GetFieldList(list, FieldNames);
  DB::Values out;
  for (TField* f : list) out.push_back(f->AsValue());
  return out;
}

void TDataSet::SetFieldValues(std::string_view FieldNames, const DB::Values& Values) {
  std::vector<TField*> list;
  GetFieldList(list, FieldNames);
  // Names and values pair by position; the surplus of the longer list is ignored.
  for (size_t i = 0; i < list.size() && i < Values.size(); ++i) list[i]->SetAsValue(Values[i]);
}

void TDataSet::FreeFieldBuffers() {
  // Only clears each field's modified_ flag; no buffer is freed here.
  for (int i = 0; i < fields_.Count(); ++i) fields_[i]->modified_ = false;
}

// --- record buffers

void TDataSet::ClearBuffers() {
  // Forgets the current record without touching the descendant's cursor.
  record_count_ = 0;
  cursor_in_sync_ = false;
}

bool TDataSet::fetch(TGetMode mode) {
  // GetRecord fills scratch_ and only success swaps it with active_, so on failure active_ still
  // holds the previous record and record_count_ is unchanged; the window holds at most one record.
  if (GetRecord(scratch_, mode, true) == grOK) {
    std::swap(active_, scratch_);
    record_count_ = 1;
    cursor_in_sync_ = true;
    return true;
  }
  cursor_in_sync_ = false;
  return false;
}

void TDataSet::UpdateCursorPos() {
  // The descendant's cursor is moved back only when it may have drifted, a record is held and that
  // record is a stored one (bfCurrent); an inserted or appended record has no position to return
  // to.
  if (!cursor_in_sync_ && record_count_ > 0 && GetBookmarkFlag(active_) == bfCurrent) {
    InternalSetToRecord(active_);
    cursor_in_sync_ = true;
  }
}

void TDataSet::InitRecord(TRecordBuffer Buffer) {
  InternalInitRecord(Buffer);
  ClearCalcFields(Buffer);
  SetBookmarkFlag(Buffer, bfInserted);
}

void TDataSet::ClearCalcFields(TRecordBuffer /*Buffer*/) {}

void TDataSet::GetCalcFields(TRecordBuffer Buffer) {
  // No calculated fields means no state switch and no OnCalcFields.
  if (calc_field_count_ == 0) return;
  // The state and calc_buffer_ are restored on exit even if OnCalcFields throws.
  const TDataSetState old = SetTempState(dsCalcFields);
  ScopeGuard::on_exit restore_state([this, old] { RestoreState(old); });
  ScopeGuard::restore_value calc(calc_buffer_, Buffer);
  CalculateFields(Buffer);
}

void TDataSet::CalculateFields(TRecordBuffer Buffer) {
  // The fields read the calculation buffer in dsCalcFields, also when a descendant
  // calls this directly for its temporary buffer.
  ScopeGuard::restore_value calc(calc_buffer_, Buffer);
  ClearCalcFields(Buffer);
  DoOnCalcFields();
}

bool TDataSet::get_calc_field_data(const char* buffer, const TField* field, void* out) {
  if (!buffer) return false;
  // The calculated area starts right after GetRecordSize() bytes; each field's slot is a flag
  // byte, 0 meaning null, followed by DataSize bytes of value.
  const char* p = buffer + GetRecordSize() + field->Offset();
  if (p[0] == 0) return false;
  // out may be null to test for a value without copying it.
  if (out) std::memcpy(out, p + 1, static_cast<size_t>(field->DataSize()));
  return true;
}

void TDataSet::set_calc_field_data(char* buffer, const TField* field, const void* in) {
  if (!buffer) return;
  char* p = buffer + GetRecordSize() + field->Offset();
  if (in) {
    p[0] = 1;
    std::memcpy(p + 1, in, static_cast<size_t>(field->DataSize()));
  } else {
    // A null value clears the flag and zeroes the data bytes.
    p[0] = 0;
    std::memset(p + 1, 0, static_cast<size_t>(field->DataSize()));
  }
}

// --- navigation

void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  {
    // The guard sets the flags even if the fetch throws: bof_ is always true, eof_ only when no
    // record was read.
    ScopeGuard::on_exit at_start([this] {
      bof_ = true;
      eof_ = record_count_ == 0;
    });
    InternalFirst();
    fetch(gmNext);
  }
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

void TDataSet::Last() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  // The last record is current, like any other a move lands on: the end is reached
  // only by a move past it (or on an empty view), so a command on the current record
  // after Last acts on that record.
  {
    ScopeGuard::on_exit at_end([this] { eof_ = bof_ = record_count_ == 0; });
    InternalLast();
    // Reading backwards from the end makes the fetched record the last one.
    fetch(gmPrior);
  }
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

void TDataSet::Next() { MoveBy(1); }
void TDataSet::Prior() { MoveBy(-1); }

int TDataSet::MoveBy(int Distance) {
  CheckBrowseMode();
  DoBeforeScroll();
  int moved = 0;
  // A move toward an end already reached does nothing: Next at eof_ or Prior at bof_ returns 0 and
  // sends no scroll event, though DoAfterScroll still fires.
  if ((Distance > 0 && !eof_) || (Distance < 0 && !bof_)) {
    bof_ = false;
    eof_ = false;
    // With no current record both ends are reached at once.
    if (record_count_ == 0) {
      bof_ = eof_ = true;
    } else {
      // The descendant's cursor is realigned to the current record before the first step.
      UpdateCursorPos();
      while (Distance > 0) {
        // Each successful step counts one; a failed fetch sets eof_ and keeps the last record
        // current. MoveBy(3) with one record after the current one returns 1 and sets eof_.
        if (!fetch(gmNext)) {
          eof_ = true;
          break;
        }
        --Distance;
        ++moved;
      }
      while (Distance < 0) {
        if (!fetch(gmPrior)) {
          bof_ = true;
          break;
        }
        ++Distance;
        --moved;
      }
    }
    // Info carries the signed count actually moved.
    if (moved != 0) DataEvent(deDataSetScroll, moved);
  }
  DoAfterScroll();
  return moved;
}

void TDataSet::Resync(TResyncMode Mode) {
  CheckActive();
  if (Mode.contains(rmExact)) {
    // Exact mode fetches the record at the cursor position and raises kRecordNotFound if there is
    // none.
    CursorPosChanged();
    if (GetRecord(scratch_, gmCurrent, false) != grOK) DB::DatabaseError(DB::kRecordNotFound);
    std::swap(active_, scratch_);
    record_count_ = 1;
    cursor_in_sync_ = true;
    bof_ = eof_ = false;
  } else if (fetch(gmCurrent) || fetch(gmNext)) {
    // Standing on a record again: neither end is reached.
    bof_ = eof_ = false;
  } else if (fetch(gmPrior)) {
    // Nothing lies after the record the cursor was on: the one before it is current
    // and the end has been reached.
    bof_ = false;
    eof_ = true;
  } else {
    // No record on either side: the view is empty.
    ClearBuffers();
  }
  if (record_count_ == 0) bof_ = eof_ = true;
  DataEvent(deDataSetChange, 0);
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  fire(BeforeRefresh);
  // The descendant's cursor is put back on the current record before refreshing, so the Resync
  // afterwards finds it or a neighbour.
  UpdateCursorPos();
  InternalRefresh();
  Resync({});
  fire(AfterRefresh);
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  // Sources hear deCheckBrowseMode before the state is settled.
  DataEvent(deCheckBrowseMode, 0);
  switch (state_) {
    case dsEdit:
    case dsInsert:
      // An edit or insert is posted if a field changed and cancelled otherwise; UpdateRecord
      // cannot raise here because both are write states.
      UpdateRecord();
      if (modified_) {
        Post();
      } else {
        Cancel();
      }
      break;
    case dsSetKey:
      Post();
      break;
    default:
      break;
  }
}

void TDataSet::SetRecNo(int32_t /*Value*/) {}

// --- editing

void TDataSet::Edit() {
  // Already editing or inserting: nothing to do. An empty dataset turns Edit into Insert.
  if (state_ == dsEdit || state_ == dsInsert) return;
  CheckActive();
  if (record_count_ == 0) {
    Insert();
    return;
  }
  // Settles any pending state before checking write access.
  CheckBrowseMode();
  CheckCanModify();
  DoBeforeEdit();
  UpdateCursorPos();
  InternalEdit();
  // Calculated fields are recomputed on the record before the state switch.
  GetCalcFields(active_);
  SetState(dsEdit);
  DataEvent(deRecordChange, 0);
  DoAfterEdit();
}

void TDataSet::begin_insert_append() {
  CheckBrowseMode();
  CheckCanModify();
  DoBeforeInsert();
  DoBeforeScroll();
  // Saves the current position before the descendant moves, so Cancel can return to it; it stays
  // empty when no stored record is current.
  insert_return_ = GetBookmark();
}

void TDataSet::end_insert_append() {
  SetState(dsInsert);
  {
    // If OnNewRecord throws, the new record is cancelled before the exception leaves.
    ScopeGuard::on_failure cancel([this] { Cancel(); });
    DoOnNewRecord();
  }
  // Values set in OnNewRecord do not count as changes, so CheckBrowseMode cancels rather than
  // posts an untouched new record.
  modified_ = false;
  DataEvent(deDataSetChange, 0);
  DoAfterInsert();
  DoAfterScroll();
}

void TDataSet::Insert() {
  begin_insert_append();
  UpdateCursorPos();
  InternalInsert();
  // The new record gets initial values and the bfInserted flag; record_count_ 1 makes it current,
  // not yet in sync with the cursor.
  InitRecord(active_);
  record_count_ = 1;
  cursor_in_sync_ = false;
  bof_ = eof_ = false;
  end_insert_append();
}

void TDataSet::Append() {
  begin_insert_append();
  // Append drops the current record, moves the descendant to the end and marks the new buffer
  // bfEOF in place of bfInserted.
  ClearBuffers();
  InternalLast();
  InitRecord(active_);
  SetBookmarkFlag(active_, bfEOF);
  record_count_ = 1;
  cursor_in_sync_ = false;
  bof_ = eof_ = false;
  end_insert_append();
}

void TDataSet::AppendRecord(const DB::Values& Values) {
  Append();
  ScopeGuard::on_failure cancel([this] { Cancel(); });
  // Values map to fields by index; a null value leaves that field as InitRecord set it, and extra
  // values are ignored. Any failure, Post's included, cancels the new record.
  for (int i = 0; i < fields_.Count() && i < static_cast<int>(Values.size()); ++i)
    if (!Values[static_cast<size_t>(i)].is_null())
      fields_[i]->SetAsValue(Values[static_cast<size_t>(i)]);
  Post();
}

void TDataSet::InsertRecord(const DB::Values& Values) {
  Insert();
  ScopeGuard::on_failure cancel([this] { Cancel(); });
  for (int i = 0; i < fields_.Count() && i < static_cast<int>(Values.size()); ++i)
    if (!Values[static_cast<size_t>(i)].is_null())
      fields_[i]->SetAsValue(Values[static_cast<size_t>(i)]);
  Post();
}

void TDataSet::UpdateRecord() {
  // Raises kNotEditing outside the write states, then tells the sources to write their values into
  // the record.
  if (!in_write_mode(state_)) DB::DatabaseError(DB::kNotEditing);
  DataEvent(deUpdateRecord, 0);
}

void TDataSet::Post() {
  CheckActive();
  UpdateRecord();
  // The other write states, such as dsSetKey, end after UpdateRecord.
  if (state_ != dsEdit && state_ != dsInsert) return;
  DataEvent(deCheckBrowseMode, 0);
  DoBeforePost();
  for (int i = 0; i < fields_.Count(); ++i) {
    TField* f = fields_[i];
    // Only data fields are checked, and a read-only field is exempt; the first empty required one
    // raises kFieldRequired and the record stays in edit or insert state.
    if (f->FieldKind() == fkData && f->Required() && !f->ReadOnly() && f->IsNull())
      DB::DatabaseErrorFmt(DB::kFieldRequired, f->DisplayName());
  }
  InternalPost();
  FreeFieldBuffers();
  insert_return_.clear();
  // Browse state comes before Resync, which reads the stored record back into active_.
  SetState(dsBrowse);
  Resync({});
  DoAfterPost();
}

void TDataSet::Cancel() {
  switch (state_) {
    case dsEdit:
    case dsInsert: {
      DataEvent(deCheckBrowseMode, 0);
      DoBeforeCancel();
      const bool was_insert = state_ == dsInsert;
      UpdateCursorPos();
      InternalCancel();
      FreeFieldBuffers();
      SetState(dsBrowse);
      // A cancelled insert returns to the bookmark saved by begin_insert_append when BookmarkValid
      // accepts it, then resyncs there; an edit resyncs in place.
      if (was_insert) {
        TBookmark back;
        // swap empties insert_return_ while keeping the bookmark for the move below.
        back.swap(insert_return_);
        ClearBuffers();
        if (!back.empty() && BookmarkValid(back)) InternalGotoBookmark(back.data());
        Resync({});
      } else {
        Resync({});
      }
      DoAfterCancel();
      break;
    }
    case dsSetKey:
      // Leaving dsSetKey needs no descendant call.
      SetState(dsBrowse);
      break;
    default:
      break;
  }
}

void TDataSet::Delete() {
  CheckActive();
  // Deleting an unsaved insert or a key-entry state just cancels it.
  if (state_ == dsInsert || state_ == dsSetKey) {
    Cancel();
    return;
  }
  // With no current record Delete raises kDataSetEmpty.
  if (record_count_ == 0) DB::DatabaseError(DB::kDataSetEmpty);
  DataEvent(deCheckBrowseMode, 0);
  DoBeforeDelete();
  DoBeforeScroll();
  UpdateCursorPos();
  InternalDelete();
  FreeFieldBuffers();
  SetState(dsBrowse);
  // Resync lands on the record after the deleted one, or on the one before when nothing follows.
  Resync({});
  DoAfterDelete();
  DoAfterScroll();
}

void TDataSet::ClearFields() {
  CheckActive();
  // Works only while editing or inserting: the active buffer is reinitialised and calculated
  // fields recomputed.
  if (state_ != dsEdit && state_ != dsInsert) DB::DatabaseError(DB::kNotEditing);
  InternalInitRecord(active_);
  GetCalcFields(active_);
  DataEvent(deRecordChange, 0);
}

// --- bookmarks

TBookmark TDataSet::GetBookmark() {
  // Empty when closed, empty, without bookmark support, or when the current record is inserted or
  // appended and not stored yet.
  if (!Active() || record_count_ == 0 || bookmark_size_ <= 0 ||
      GetBookmarkFlag(active_) != bfCurrent)
    return TBookmark();
  TBookmark bm(static_cast<size_t>(bookmark_size_), '\0');
  GetBookmarkData(active_, bm.data());
  return bm;
}

void TDataSet::GotoBookmark(const TBookmark& Bookmark) {
  CheckBrowseMode();
  // A bookmark of another size, an empty one included, raises kBookmarkNotAvailable.
  if (Bookmark.size() != static_cast<size_t>(bookmark_size_) || bookmark_size_ <= 0)
    DB::DatabaseError(DB::kBookmarkNotAvailable);
  DoBeforeScroll();
  InternalGotoBookmark(Bookmark.data());
  // rmExact makes a vanished record raise kRecordNotFound instead of landing on a neighbour.
  Resync({rmExact, rmCenter});
  bof_ = eof_ = false;
  DoAfterScroll();
}

bool TDataSet::BookmarkValid(const TBookmark& /*Bookmark*/) { return false; }

int TDataSet::CompareBookmarks(const TBookmark& Bookmark1, const TBookmark& Bookmark2) {
  // Empty bookmarks order first: empty against empty is 0, empty against any other is -1 or 1.
  if (Bookmark1.empty() || Bookmark2.empty()) {
    if (Bookmark1.empty() && Bookmark2.empty()) return 0;
    return Bookmark1.empty() ? -1 : 1;
  }
  // Otherwise the bytes compare as strings and the result is reduced to -1, 0 or 1.
  const int c = Bookmark1.compare(Bookmark2);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// --- filters

void TDataSet::SetFilterText(const std::string& Value) {
  // An open dataset settles any pending edit before its filter changes.
  if (Active()) CheckBrowseMode();
  filter_text_ = Value;
}

void TDataSet::SetFiltered(bool Value) {
  if (Active()) CheckBrowseMode();
  filtered_ = Value;
}

void TDataSet::SetFilterOptions(TFilterOptions Value) {
  if (Active()) CheckBrowseMode();
  filter_options_ = Value;
}

// --- searching: a scan through the public cursor, for datasets without a faster way

bool TDataSet::Locate(const std::string& KeyFields, const DB::Values& KeyValues,
                      TLocateOptions Options) {
  CheckBrowseMode();
  std::vector<TField*> keys;
  GetFieldList(keys, KeyFields);
  // Key field and value counts must match; a mismatch raises before the cursor moves.
  if (keys.size() != KeyValues.size())
    DB::DatabaseErrorFmt("Locate needs one value per key field (%d fields, %d values)",
                         static_cast<int>(keys.size()), static_cast<int>(KeyValues.size()));
  // The scan moves the cursor: on a miss it returns to this position when BookmarkValid accepts
  // it, on a hit it stays on the match.
  const TBookmark back = GetBookmark();
  bool found = false;
  // Sources are held for the whole scan and get one deDataSetChange at the end instead of an event
  // per step.
  DisableControls();
  ScopeGuard::on_exit enable([this] { EnableControls(); });
  // First and Next still settle edits and fire the dataset's own scroll events; only source
  // notification is held.
  for (First(); !Eof(); Next()) {
    bool all = true;
    for (size_t i = 0; i < keys.size() && all; ++i)
      all = field_matches(*keys[i], KeyValues[i], Options);
    if (all) {
      found = true;
      break;
    }
  }
  if (!found && !back.empty() && BookmarkValid(back)) GotoBookmark(back);
  return found;
}

DB::Values TDataSet::Lookup(const std::string& KeyFields, const DB::Values& KeyValues,
                            const std::string& ResultFields) {
  CheckBrowseMode();
  std::vector<TField*> results;
  GetFieldList(results, ResultFields);
  const TBookmark back = GetBookmark();
  DB::Values out;
  // This nests around Locate's own DisableControls; the count reaches zero only at this guard.
  DisableControls();
  {
    ScopeGuard::on_exit enable([this] { EnableControls(); });
    // Locate runs with no options, so keys match case-sensitively and in full; a miss leaves out
    // empty.
    if (Locate(KeyFields, KeyValues, {})) {
      for (TField* f : results) out.push_back(f->AsValue());
    }
    // The position is restored whether or not the key was found.
    if (!back.empty() && BookmarkValid(back)) GotoBookmark(back);
  }
  return out;
}

// --- slots with base defaults

std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField* /*Field*/, TBlobStreamMode /*Mode*/) {
  // Without a descendant stream, blob fields read as empty text.
  return nullptr;
}

bool TDataSet::GetCurrentRecord(TRecordBuffer /*Buffer*/) { return false; }

int TDataSet::Translate(const char* Src, char* Dest, bool /*ToOem*/) {
  // A null source gives 0 and an empty Dest.
  if (!Src) {
    if (Dest) *Dest = '\0';
    return 0;
  }
  const size_t n = std::strlen(Src);
  // Copies the n characters without a terminator; memmove allows overlap, and an in-place call
  // copies nothing. Returns n.
  if (Dest && Dest != Src) std::memmove(Dest, Src, n);
  return static_cast<int>(n);
}

bool TDataSet::GetIsIndexField(TField* /*Field*/) { return false; }

// --- controls and notifications

void TDataSet::DisableControls() {
  // Only the outermost call records the state and clears the held flag; inner calls just count.
  if (disable_count_++ == 0) {
    disable_state_ = state_;
    events_held_ = false;
  }
}

void TDataSet::EnableControls() {
  // Calls beyond the matching count are ignored. On the last one a changed state is announced,
  // then one deDataSetChange stands for every event held meanwhile, unless the dataset is now
  // closed.
  if (disable_count_ == 0 || --disable_count_ > 0) return;
  const bool held = events_held_;
  events_held_ = false;
  if (disable_state_ != state_) notify_sources(deUpdateState, 0);
  if (held && state_ != dsInactive) notify_sources(deDataSetChange, 0);
}

bool TDataSet::IsLinkedTo(TDataSource* Source) const {
  std::vector<const TDataSet*> seen;
  // Follows each dataset's own data source upward; the seen list stops a circular chain, which
  // counts as not linked.
  while (Source) {
    TDataSet* ds = Source->DataSet();
    if (!ds) return false;
    if (ds == this) return true;
    if (std::find(seen.begin(), seen.end(), ds) != seen.end()) return false;
    seen.push_back(ds);
    Source = ds->GetDataSource();
  }
  return false;
}

void TDataSet::DataEvent(TDataEvent Event, intptr_t Info) {
  if (Event == deFieldChange) {
    // For deFieldChange, Info carries the TField pointer.
    TField* f = reinterpret_cast<TField*>(Info);
    // Data and internal calculated fields mark the record modified, in dsSetKey too.
    if (f->FieldKind() == fkData || f->FieldKind() == fkInternalCalc) modified_ = true;
    if (state_ != dsSetKey) {
      // In edit or insert with auto_calc_fields_, a data field change recomputes the calculated
      // fields at once.
      if (f->FieldKind() == fkData && calc_field_count_ > 0 && auto_calc_fields_ &&
          (state_ == dsEdit || state_ == dsInsert))
        GetCalcFields(active_);
      f->modified_ = true;
      f->Change();
    }
  }
  // While controls are disabled the event itself is dropped; only the held flag survives for
  // EnableControls.
  if (disable_count_ > 0) {
    events_held_ = true;
    return;
  }
  notify_sources(Event, Info);
}

void TDataSet::notify_sources(TDataEvent event, intptr_t info) {
  // Iterates a copy and skips any source removed by an earlier handler in the same pass, so
  // handlers may detach sources.
  for (TDataSource* s : std::vector<TDataSource*>(sources_)) {
    if (std::find(sources_.begin(), sources_.end(), s) != sources_.end())
      s->data_event(event, info);
  }
}

void TDataSet::add_source(TDataSource* source) { sources_.push_back(source); }

void TDataSet::remove_source(TDataSource* source) {
  // Removes every occurrence of the source.
  sources_.erase(std::remove(sources_.begin(), sources_.end(), source), sources_.end());
}
