// TMemDataSet: a dataset over a vector of rows, for tests of everything that drives
// the generic dataset interface (the framework itself, the script evaluator, the
// interpreter) without the table engine. Header-only so any test folder can include
// it as "tests/classlib/MemDataSet.h".
//
//   TMemDataSet ds;
//   ds.add_column("NAME", ftString, 20);
//   ds.add_column("AGE", ftInteger);
//   ds.add_row({"Alice", 30});
//   ds.Open();
//
// It implements every slot the way a real dataset does: record buffers laid out as
// the framework expects (record image, calculated-field space, record info), bookmarks
// (a 4-byte row id that survives inserts and deletes), RecNo as the 1-based row
// position and RecordCount as the number of rows (visible ones with exact_count),
// filters (the Filter text and OnFilterRecord), blob and memo fields through blob
// streams, and the detail side of a master-detail link (MasterSource plus
// MasterFields, matched against the detail's DetailFields).
//
// Filter texts: comparisons "FIELD op literal" (op = == <> # != < <= > >=) and bare
// logical fields, joined with AND / OR / NOT (dotted forms too) and parentheses;
// literals are 'text', "text", numbers, .T./.F., True/False. A text compared with "="
// matches when the field begins with it unless FilterOptions has foNoPartialCompare;
// foCaseInsensitive ignores letter case.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/DB.h"
#include "classlib/Numbers.h"
#include "classlib/Text.h"

// Each record buffer holds the record image (record_size_ bytes), then CalcFieldsSize bytes of
// calculated fields, then 8 info bytes: the int32 row id followed by the int32 bookmark flag.
// Stored rows keep only the image and the id, so the buffer and row layouts must agree through
// offsets_.
class TMemDataSet : public TDataSet {
 public:
  // size is the text capacity for string-like types; add_column gives a plain string of size 0 a
  // size of 20.
  struct column {
    std::string name;
    TFieldType type;
    int size;
    bool required;
  };

  // The bookmark size of 4 matches the int32 row id kept in the info area; the link callbacks
  // route master scrolls and link disabling to master_changed and master_disabled.
  TMemDataSet() : master_link_(this) {
    SetBookmarkSize(4);
    master_link_.OnMasterChange = [this](void*) { master_changed(); };
    master_link_.OnMasterDisable = [this](void*) { master_disabled(); };
  }
  // Close can raise, and an exception leaving a destructor would end the program, so any failure
  // here is dropped.
  ~TMemDataSet() override {
    try {
      Close();
    } catch (...) {
    }
  }

  // --- building the data (columns only while closed; rows at any time, appended at
  // the end without moving an open dataset)
  void add_column(std::string name, TFieldType type, int size = 0, bool required = false) {
    // Adding a column changes the record layout, so it is refused while open, when live buffers
    // already use the old layout.
    CheckInactive();
    if (type == ftString && size == 0) size = 20;
    columns_.push_back(column{std::move(name), type, size, required});
  }
  void add_row(const DB::Values& values) {
    // layout is rerun on every add_row so offsets match the current columns; it raises if columns
    // were added after rows exist. Values past the last column are ignored and missing ones leave
    // their columns null.
    layout();
    row r;
    // Ids only grow and are never reused, so a bookmark of a deleted row stays invalid even after
    // later inserts.
    r.id = next_id_++;
    r.image.assign(static_cast<size_t>(record_size_), '\0');
    r.blobs.resize(columns_.size());
    for (size_t i = 0; i < columns_.size() && i < values.size(); ++i) encode(r, i, values[i]);
    rows_.push_back(std::move(r));
  }
  int row_count() const { return static_cast<int>(rows_.size()); }
  const std::vector<column>& columns() const { return columns_; }
  // The stored value of a row (0-based) and column (by name, case-insensitive).
  DB::Value cell(int row_index, std::string_view column_name) const {
    // An unknown column name raises kFieldNotFound; a row index out of range throws
    // std::out_of_range from at().
    const size_t c = column_index(column_name);
    return decode(rows_.at(static_cast<size_t>(row_index)), c);
  }
  void set_cell(int row_index, std::string_view column_name, const DB::Value& v) {
    // This writes straight into the stored row with no event or resync, so an open dataset shows
    // the new value only after that record is fetched again.
    encode(rows_.at(static_cast<size_t>(row_index)), column_index(column_name), v);
  }

  // --- options
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool v) { read_only_ = v; }
  // RecordCount counts the visible rows instead of all rows.
  void set_exact_count(bool v) { exact_count_ = v; }

  // --- master-detail: the detail's rows are those whose DetailFields equal the
  // master's MasterFields on the master's current record.
  TDataSource* GetDataSource() override { return master_link_.DataSource(); }
  void SetDataSource(TDataSource* Value) {
    // Refuses a source whose chain leads back to this dataset, raising kCircularDataLink before
    // anything is changed.
    if (IsLinkedTo(Value)) DB::DatabaseError(DB::kCircularDataLink);
    master_link_.SetDataSource(Value);
  }
  TDataSource* MasterSource() { return GetDataSource(); }
  void SetMasterSource(TDataSource* Value) { SetDataSource(Value); }
  const std::string& MasterFields() const { return master_link_.FieldNames(); }
  void SetMasterFields(const std::string& Value) { master_link_.SetFieldNames(Value); }
  const std::string& DetailFields() const { return detail_fields_; }
  void SetDetailFields(const std::string& Value) { detail_fields_ = Value; }
  TMasterDataLink& master_link() { return master_link_; }
  // What the link reported, for tests.
  int master_change_count = 0;
  int master_disable_count = 0;
  int master_insert_count = 0;  // changes seen while the master was inserting

  // --- filters: the base stores them, then the view is rebuilt from the top
  void SetFilterText(const std::string& Value) override {
    // The text is parsed before the base stores it, so a malformed filter raises first; when
    // inactive or unfiltered, parsing waits for Open or SetFiltered(true).
    if (Active() && Filtered()) parse_filter(Value);
    TDataSet::SetFilterText(Value);
    // The current row may now be hidden, so the view is refetched from the first visible row.
    if (Active() && Filtered()) First();
  }
  void SetFiltered(bool Value) override {
    // An unchanged value returns early, so the cursor does not jump to the top.
    if (Value == Filtered()) return;
    // Only switching on needs a parse; when switched off, the tree stays but visible() ignores it
    // because Filtered() is false.
    if (Active() && Value) parse_filter(Filter());
    TDataSet::SetFiltered(Value);
    if (Active()) First();
  }
  void SetFilterOptions(TFilterOptions Value) override {
    TDataSet::SetFilterOptions(Value);
    // Case and partial-match options change eval_filter results, so the view is refetched.
    if (Active() && Filtered()) First();
  }

  // --- field data
  bool GetFieldData(TField* Field, void* Buffer) override {
    // The buffer depends on the state (see active_rec_buf); no buffer, as in browse on an empty
    // dataset, means no data.
    const char* buf = active_rec_buf();
    if (!buf) return false;
    if (Field->FieldNo() > 0) {
      const size_t i = static_cast<size_t>(Field->FieldNo() - 1);
      const char* p = buf + offsets_[i];
      // Each column starts with a flag byte; 0 means null, so GetFieldData returns false and
      // leaves Buffer untouched.
      if (p[0] == 0) return false;
      // Blob contents live in row.blobs and are read through CreateBlobStream, so only their
      // presence is reported here.
      if (Field->IsBlob()) return true;
      const int n = DB::native_size(columns_[i].type, columns_[i].size);
      // A text column whose first character is the terminator counts as null, so empty text reads
      // the same as no value.
      if (is_text(columns_[i].type) && p[1] == '\0') return false;
      if (Buffer) {
        std::memset(Buffer, 0, static_cast<size_t>(Field->DataSize()));
        // The field buffer is zeroed, then at most the smaller of the native size and DataSize is
        // copied, so a larger field buffer gets a zero tail.
        std::memcpy(Buffer, p + 1, static_cast<size_t>(std::min(n, Field->DataSize())));
      }
      return true;
    }
    // Calculated fields (FieldNo 0 or less) are read from the calculated area while a record
    // exists; other states report data present without copying anything.
    switch (State()) {
      case dsBrowse:
      case dsEdit:
      case dsInsert:
      case dsCalcFields:
        return get_calc_field_data(buf, Field, Buffer);
      default:
        return true;
    }
  }

  void SetFieldData(TField* Field, const void* Buffer) override {
    // Only these states allow a write; any other raises kNotEditing before the buffer is touched.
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
    char* buf = active_rec_buf();
    if (!buf) DB::DatabaseError(DB::kNotEditing);
    if (Field->FieldNo() > 0) {
      // Data fields cannot be written while calculated fields are being computed; only the
      // calculated area may change then.
      if (State() == dsCalcFields) DB::DatabaseError(DB::kNotEditing);
      // Read-only fields may still be set in key and filter states, where values are criteria
      // rather than edits.
      if (Field->ReadOnly() && State() != dsSetKey && State() != dsFilter)
        DB::DatabaseErrorFmt(DB::kFieldReadOnly, Field->DisplayName());
      Field->Validate(Buffer);
      const size_t i = static_cast<size_t>(Field->FieldNo() - 1);
      char* p = buf + offsets_[i];
      const int n = DB::native_size(columns_[i].type, columns_[i].size);
      // Flag and value are cleared first, so a null Buffer leaves the column null; otherwise the
      // flag is set to 1 before copying.
      std::memset(p, 0, static_cast<size_t>(n) + 1);
      if (Buffer) {
        p[0] = 1;
        std::memcpy(p + 1, Buffer, static_cast<size_t>(n));
        // The last native byte is forced to zero, so text that fills all n bytes still ends in a
        // terminator.
        if (is_text(columns_[i].type)) p[n] = '\0';
      }
      // The field pointer travels as the event argument so listeners know which field changed.
      DataEvent(deFieldChange, reinterpret_cast<intptr_t>(Field));
    } else {
      set_calc_field_data(buf, Field, Buffer);
    }
  }

  std::unique_ptr<TStream> CreateBlobStream(TField* Field, TBlobStreamMode Mode) override {
    // Calculated fields have no stored blob, so they get no stream.
    if (Field->FieldNo() <= 0) return nullptr;
    const size_t i = static_cast<size_t>(Field->FieldNo() - 1);
    // Any mode other than bmRead needs a writable field and an edit or insert in progress.
    if (Mode != bmRead) {
      if (Field->ReadOnly()) DB::DatabaseErrorFmt(DB::kFieldReadOnly, Field->DisplayName());
      if (State() != dsEdit && State() != dsInsert) DB::DatabaseError(DB::kNotEditing);
    }
    auto s = std::make_unique<blob_stream>(this, Field);
    // bmWrite starts empty, replacing the contents; other modes load the current contents.
    if (Mode == bmWrite) {
      s->modified = true;
    } else if (auto it = pending_blobs_.find(i);
               it != pending_blobs_.end() && State() != dsBrowse) {
      s->write_text(it->second);
      s->SetPosition(0);
    } else if (const char* buf = active_rec_buf()) {
      // The stored row is found by the id in the buffer's info area; an unposted insert matches no
      // row and gets an empty stream.
      const int k = index_of(buffer_id(buf));
      if (k >= 0) {
        s->write_text(rows_[static_cast<size_t>(k)].blobs[i]);
        s->SetPosition(0);
      }
    }
    // Loading the contents may have marked the stream modified, so the flag is reset to reflect
    // only bmWrite; later writes by the caller set it again.
    s->modified = Mode == bmWrite;
    return s;
  }

  bool GetCurrentRecord(TRecordBuffer Buffer) override {
    // Only a buffer holding a fetched record (flag bfCurrent) counts; an empty dataset or a new
    // unposted record yields false.
    if (IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return false;
    UpdateCursorPos();
    // Only the record image is copied; the calculated area and info bytes are left out.
    std::memcpy(Buffer, ActiveBuffer(), static_cast<size_t>(record_size_));
    return true;
  }
  // Positions match RecNo only when neither a filter nor a master range hides rows.
  bool IsSequenced() override { return !Filtered() && !range_active_; }
  bool BookmarkValid(const TBookmark& Bookmark) override {
    // A bookmark is valid only if it is exactly 4 bytes and names a row that still exists.
    if (Bookmark.size() != 4) return false;
    int32_t id;
    std::memcpy(&id, Bookmark.data(), 4);
    return index_of(id) >= 0;
  }

  int32_t GetRecordCount() override {
    CheckActive();
    // Without exact_count the count includes rows hidden by filters or master ranges; with it,
    // visible() runs on every row, including the filter and OnFilterRecord.
    if (!exact_count_) return static_cast<int32_t>(rows_.size());
    int32_t n = 0;
    for (size_t k = 0; k < rows_.size(); ++k) n += visible(static_cast<int>(k)) ? 1 : 0;
    return n;
  }
  // RecNo is the position among all rows, hidden ones included: with row 0 filtered out, the first
  // visible row reports 2. An unposted insert reports 0.
  int32_t GetRecNo() override {
    CheckActive();
    const char* buf =
        State() == dsCalcFields ? CalcBuffer() : (IsEmpty() ? nullptr : ActiveBuffer());
    if (!buf || (State() == dsInsert && buf == ActiveBuffer())) return 0;
    return index_of(buffer_id(buf)) + 1;
  }
  void SetRecNo(int32_t Value) override {
    CheckBrowseMode();
    // The range check uses all rows, not only visible ones.
    if (Value < 1 || Value > static_cast<int32_t>(rows_.size()))
      DB::DatabaseError(DB::kRecordNotFound);
    DoBeforeScroll();
    cursor_ = Value - 1;
    CursorPosChanged();
    // After moving the cursor, the buffers are resynced between the scroll events.
    Resync({});
    DoAfterScroll();
  }

 protected:
  bool GetCanModify() override { return !read_only_; }
  // Edit, cancel and insert each drop pending blob contents, so nothing from an earlier edit
  // reaches the next post.
  void InternalEdit() override { pending_blobs_.clear(); }
  void InternalCancel() override { pending_blobs_.clear(); }
  void InternalInsert() override { pending_blobs_.clear(); }
  TRecordBuffer AllocRecordBuffer() override {
    // The buffer is zero-initialised and sized for image, calculated area and info bytes.
    return new char[static_cast<size_t>(buffer_size())]();
  }
  void FreeRecordBuffer(TRecordBuffer& Buffer) override {
    delete[] Buffer;
    Buffer = nullptr;
  }
  void GetBookmarkData(TRecordBuffer Buffer, char* Data) override {
    // The bookmark is the first 4 info bytes, the row id; the flag sits in the next 4.
    std::memcpy(Data, info(Buffer), 4);
  }
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer Buffer) override {
    int32_t f;
    std::memcpy(&f, info(Buffer) + 4, 4);
    return static_cast<TBookmarkFlag>(f);
  }
  void SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) override {
    const int32_t f = Value;
    std::memcpy(info(Buffer) + 4, &f, 4);
  }
  void SetBookmarkData(TRecordBuffer Buffer, const char* Data) override {
    std::memcpy(info(Buffer), Data, 4);
  }
  int GetRecordSize() override { return record_size_; }
  void InternalAddRecord(TRecordBuffer Buffer, bool Append) override {
    // row_from gives the new row a fresh id, whatever id the buffer held.
    row r = row_from(Buffer);
    const int at = Append ? static_cast<int>(rows_.size())
                          : std::clamp(cursor_, 0, static_cast<int>(rows_.size()));
    rows_.insert(rows_.begin() + at, std::move(r));
    cursor_ = at;
  }
  void InternalDelete() override {
    const int k = index_of(buffer_id(ActiveBuffer()));
    if (k < 0) DB::DatabaseError(DB::kRecordNotFound);
    rows_.erase(rows_.begin() + k);
    cursor_ = k;  // the row that followed takes its place
  }
  // First and Last put the cursor just outside the rows, so the next gmNext or gmPrior fetch lands
  // on the first or last visible row.
  void InternalFirst() override { cursor_ = -1; }
  void InternalLast() override { cursor_ = static_cast<int>(rows_.size()); }
  void InternalGotoBookmark(const char* Bookmark) override {
    int32_t id;
    std::memcpy(&id, Bookmark, 4);
    const int k = index_of(id);
    // A bookmark of a deleted row raises kRecordNotFound and leaves the cursor unchanged.
    if (k < 0) DB::DatabaseError(DB::kRecordNotFound);
    cursor_ = k;
  }
  void InternalInitRecord(TRecordBuffer Buffer) override {
    std::memset(Buffer, 0, static_cast<size_t>(record_size_));
    // Zeroing the id means the new record matches no stored row, because ids start at 1.
    std::memset(info(Buffer), 0, 4);
    pending_blobs_.clear();
  }
  void InternalPost() override {
    // An edit overwrites the stored row found by the buffer's id and merges pending blob contents,
    // keeping the row's id and position.
    if (State() == dsEdit) {
      const int k = index_of(buffer_id(ActiveBuffer()));
      if (k < 0) DB::DatabaseError(DB::kRecordNotFound);
      row& r = rows_[static_cast<size_t>(k)];
      r.image.assign(ActiveBuffer(), static_cast<size_t>(record_size_));
      for (auto& [i, bytes] : pending_blobs_) r.blobs[i] = bytes;
      cursor_ = k;
    } else {
      // A record started with Append carries the bfEOF flag and goes at the end; any other insert
      // goes at the cursor.
      InternalAddRecord(ActiveBuffer(), GetBookmarkFlag(ActiveBuffer()) == bfEOF);
    }
    pending_blobs_.clear();
  }
  void InternalSetToRecord(TRecordBuffer Buffer) override {
    const int k = index_of(buffer_id(Buffer));
    // An unknown id leaves the cursor where it is.
    if (k >= 0) cursor_ = k;
  }
  TGetResult GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool /*DoCheck*/) override {
    const int n = static_cast<int>(rows_.size());
    switch (GetMode) {
      case gmNext: {
        // The scan starts after the cursor and skips hidden rows. With 4 rows, cursor 0 and rows 1
        // and 2 hidden, k becomes 3. At the end the cursor stays at n, so a later gmPrior starts
        // from the last row.
        int k = std::max(cursor_, -1) + 1;
        while (k < n && !visible(k)) ++k;
        if (k >= n) {
          cursor_ = n;
          return grEOF;
        }
        cursor_ = k;
        break;
      }
      case gmPrior: {
        // The backward scan mirrors gmNext; running off the start parks the cursor at -1.
        int k = std::min(cursor_, n) - 1;
        while (k >= 0 && !visible(k)) --k;
        if (k < 0) {
          cursor_ = -1;
          return grBOF;
        }
        cursor_ = k;
        break;
      }
      case gmCurrent:
        if (cursor_ < 0) return grBOF;
        if (cursor_ >= n) return grEOF;
        // The current row exists but is hidden by the filter or range, so no record is returned.
        if (!visible(cursor_)) return grError;
        break;
    }
    const row& r = rows_[static_cast<size_t>(cursor_)];
    // The buffer gets the stored image and row id, is marked bfCurrent and has its calculated
    // fields recomputed.
    std::memcpy(Buffer, r.image.data(), static_cast<size_t>(record_size_));
    std::memcpy(info(Buffer), &r.id, 4);
    SetBookmarkFlag(Buffer, bfCurrent);
    ClearCalcFields(Buffer);
    GetCalcFields(Buffer);
    return grOK;
  }
  void ClearCalcFields(TRecordBuffer Buffer) override {
    // The calculated area sits between the record image and the info bytes.
    std::memset(Buffer + record_size_, 0, static_cast<size_t>(CalcFieldsSize()));
  }
  void InternalOpen() override {
    // layout comes first so buffer_size is right when the filter buffer is sized below.
    layout();
    InternalInitFieldDefs();
    if (DefaultFields()) CreateFields();
    BindFields(true);
    filter_buffer_.assign(static_cast<size_t>(buffer_size()), '\0');
    // A filter set while closed is parsed only now.
    if (Filtered()) parse_filter(Filter());
    cursor_ = -1;
    open_ = true;
    // If the link is already active with master fields, the detail picks up the master's current
    // values at once.
    check_master_range();
  }
  void InternalClose() override {
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    open_ = false;
    cursor_ = -1;
    pending_blobs_.clear();
  }
  void InternalInitFieldDefs() override {
    FieldDefs().Clear();
    for (const column& c : columns_)
      FieldDefs().Add(c.name, c.type, is_text(c.type) ? c.size : 0, c.required);
  }
  bool IsCursorOpen() override { return open_; }

 private:
  struct row {
    // Unique among rows and never reused; copied into the info area of fetched buffers.
    int32_t id = 0;
    std::string image;               // per column: a null flag byte, then the native value
    std::vector<std::string> blobs;  // contents of blob and memo columns
  };

  class blob_stream : public TMemoryStream {
   public:
    blob_stream(TMemDataSet* ds, TField* field) : ds_(ds), field_(field) {}
    ~blob_stream() override {
      // Nothing is stored unless something was written and the dataset is still editing or
      // inserting.
      if (!modified || (ds_->State() != dsEdit && ds_->State() != dsInsert)) return;
      try {
        const size_t i = static_cast<size_t>(field_->FieldNo() - 1);
        // The contents are held as pending until Post, so Cancel drops them without touching the
        // stored row.
        ds_->pending_blobs_[i] = bytes();
        // The flag in the active buffer follows the contents: empty contents make the column null.
        ds_->ActiveBuffer()[ds_->offsets_[i]] = bytes().empty() ? 0 : 1;
        field_->SetModified(true);
        ds_->DataEvent(deFieldChange, reinterpret_cast<intptr_t>(field_));
      } catch (...) {
        // A destructor cannot raise; the value is stored, only a change handler failed.
      }
    }
    int64_t Write(const void* Buffer, int64_t Count) override {
      // Only an actual write of bytes marks the stream modified.
      if (Count > 0) modified = true;
      return TMemoryStream::Write(Buffer, Count);
    }
    bool modified = false;

   private:
    TMemDataSet* ds_;
    TField* field_;
  };

  // --- filter texts
  struct filter_node {
    // kCompare uses field, op and literal; kField tests a logical field; kAnd and kOr have two
    // kids and kNot has one.
    enum Kind { kAnd, kOr, kNot, kCompare, kField } kind = kField;
    std::vector<filter_node> kids;
    std::string field;
    std::string op;
    DB::Value literal;
  };
  // A recursive-descent parser with OR binding loosest, then AND, then NOT, then comparisons and
  // parentheses; i is the read position in s.
  struct filter_parser {
    std::string_view s;
    size_t i = 0;
    [[noreturn]] void fail() const {
      DB::DatabaseErrorFmt("Invalid filter expression: %s", std::string(s));
    }
    void blanks() {
      while (i < s.size() && static_cast<unsigned char>(s[i]) <= 32) ++i;
    }
    bool word(std::string_view w) {
      blanks();
      // Keywords match regardless of case.
      if (s.size() - i < w.size() || !Text::SameText(s.substr(i, w.size()), w)) return false;
      const size_t end = i + w.size();
      const bool dotted = w.front() == '.';
      // A word keyword must end at a boundary, so ORDER is read as a field name and not as OR
      // followed by DER; dotted forms need no boundary.
      if (!dotted && end < s.size() &&
          (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_'))
        return false;
      i = end;
      return true;
    }
    filter_node parse_or() {
      filter_node left = parse_and();
      // Operators group from the left: A OR B OR C becomes (A OR B) OR C.
      while (word(".OR.") || word("OR")) {
        filter_node n;
        n.kind = filter_node::kOr;
        n.kids.push_back(std::move(left));
        n.kids.push_back(parse_and());
        left = std::move(n);
      }
      return left;
    }
    filter_node parse_and() {
      filter_node left = parse_not();
      while (word(".AND.") || word("AND")) {
        filter_node n;
        n.kind = filter_node::kAnd;
        n.kids.push_back(std::move(left));
        n.kids.push_back(parse_not());
        left = std::move(n);
      }
      return left;
    }
    filter_node parse_not() {
      if (word(".NOT.") || word("NOT")) {
        filter_node n;
        n.kind = filter_node::kNot;
        // Recursion lets NOT be repeated, as in NOT NOT X.
        n.kids.push_back(parse_not());
        return n;
      }
      return parse_primary();
    }
    filter_node parse_primary() {
      blanks();
      if (i < s.size() && s[i] == '(') {
        ++i;
        filter_node n = parse_or();
        blanks();
        if (i >= s.size() || s[i] != ')') fail();
        ++i;
        return n;
      }
      const size_t start = i;
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
      if (i == start) fail();
      filter_node n;
      n.field = std::string(s.substr(start, i - start));
      blanks();
      // Two-character operators are tried first, so AGE<=30 is read as <= followed by 30, not as <
      // followed by =30.
      static constexpr std::string_view ops[] = {"==", "<>", "!=", "<=", ">=", "=", "#", "<", ">"};
      for (std::string_view op : ops) {
        if (s.substr(i, op.size()) == op) {
          n.kind = filter_node::kCompare;
          n.op = std::string(op);
          i += op.size();
          n.literal = parse_literal();
          return n;
        }
      }
      // With no operator after the name, the field itself is tested as a logical value.
      n.kind = filter_node::kField;
      return n;
    }
    DB::Value parse_literal() {
      blanks();
      if (i >= s.size()) fail();
      if (s[i] == '\'' || s[i] == '"') {
        const char q = s[i++];
        // Quoted text runs to the next matching quote, with no escape; an unclosed quote raises.
        const size_t end = s.find(q, i);
        if (end == std::string_view::npos) fail();
        DB::Value v(std::string(s.substr(i, end - i)));
        i = end + 1;
        return v;
      }
      if (word(".T.") || word("TRUE")) return DB::Value(true);
      if (word(".F.") || word("FALSE")) return DB::Value(false);
      const size_t start = i;
      // The number is the run of digits, dots and signs; if TryStrToFloat rejects it, as for an
      // empty run, the parse fails.
      while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.' ||
                              s[i] == '-' || s[i] == '+'))
        ++i;
      double d = 0;
      if (!Numbers::TryStrToFloat(s.substr(start, i - start), d)) fail();
      return DB::Value(d);
    }
  };

  void parse_filter(const std::string& text) {
    filter_tree_.reset();
    // A blank text leaves no tree, so only OnFilterRecord can hide rows.
    if (Text::Trim(text).empty()) return;
    filter_parser p{text};
    filter_node root = p.parse_or();
    p.blanks();
    // Text left over after a full expression, as in A = 1 B, raises.
    if (p.i != text.size()) p.fail();
    filter_tree_ = std::make_unique<filter_node>(std::move(root));
  }

  bool eval_filter(const filter_node& n) {
    switch (n.kind) {
      case filter_node::kAnd:
        return eval_filter(n.kids[0]) && eval_filter(n.kids[1]);
      case filter_node::kOr:
        return eval_filter(n.kids[0]) || eval_filter(n.kids[1]);
      case filter_node::kNot:
        return !eval_filter(n.kids[0]);
      case filter_node::kField:
        return FieldByName(n.field)->AsBoolean();
      case filter_node::kCompare:
        break;
    }
    TField* f = FieldByName(n.field);
    int c = 0;
    bool prefix_equal = false;
    if (n.literal.kind == DB::Value::kString) {
      // Text compares after trimming trailing blanks from the field, so padded values still match.
      std::string have = Text::TrimRight(f->AsString());
      std::string want = n.literal.str;
      if (FilterOptions().contains(foCaseInsensitive)) {
        have = Text::IsoUpperCase(have);
        want = Text::IsoUpperCase(want);
      }
      if (!FilterOptions().contains(foNoPartialCompare) && n.op == "=")
        prefix_equal = have.compare(0, want.size(), want) == 0;
      // A quoted literal against a numeric field compares text, so AsString ordering applies.
      c = have.compare(want);
    } else if (n.literal.kind == DB::Value::kBoolean) {
      // False and true become 0 and 1, so c is -1, 0 or 1.
      c = static_cast<int>(f->AsBoolean()) - static_cast<int>(n.literal.boolean);
    } else {
      const double have = f->AsFloat();
      c = have < n.literal.num ? -1 : (have > n.literal.num ? 1 : 0);
    }
    if (n.op == "=") return c == 0 || prefix_equal;
    if (n.op == "==") return c == 0;
    if (n.op == "<>" || n.op == "#" || n.op == "!=") return c != 0;
    if (n.op == "<") return c < 0;
    if (n.op == "<=") return c <= 0;
    if (n.op == ">") return c > 0;
    // The only operator left here is ">=".
    return c >= 0;
  }

  bool visible(int k) {
    const row& r = rows_[static_cast<size_t>(k)];
    // The master range is checked before the filter, and a mismatching key hides the row without
    // running the filter.
    if (range_active_) {
      std::vector<TField*> keys;
      GetFieldList(keys, detail_fields_);
      // Keys and master values are paired up to the shorter of the two lists.
      for (size_t j = 0; j < keys.size() && j < range_values_.size(); ++j) {
        const size_t c = static_cast<size_t>(keys[j]->FieldNo() - 1);
        if (!same_value(decode(r, c), range_values_[j])) return false;
      }
    }
    if (!Filtered()) return true;
    // The row is copied into filter_buffer_ under state dsFilter, so field reads during the test
    // resolve there through active_rec_buf.
    std::memcpy(filter_buffer_.data(), r.image.data(), static_cast<size_t>(record_size_));
    std::memcpy(info(filter_buffer_.data()), &r.id, 4);
    const TDataSetState old = SetTempState(dsFilter);
    bool accept = true;
    try {
      if (filter_tree_) accept = eval_filter(*filter_tree_);
      // OnFilterRecord runs only for rows the filter text accepted, and may still reject them.
      if (accept && OnFilterRecord) OnFilterRecord(this, accept);
    } catch (...) {
      // The previous state is restored even when the filter or handler raises, then the exception
      // continues.
      RestoreState(old);
      throw;
    }
    RestoreState(old);
    return accept;
  }

  // --- master-detail
  void master_changed() {
    ++master_change_count;
    TDataSet* master = master_link_.DataSet();
    if (!Active() || !master) return;
    CheckBrowseMode();
    if (master->State() == dsInsert) {
      ++master_insert_count;  // the detail keeps the range of the previous master record
      return;
    }
    take_master_values();
    // First refetches the view under the new master values.
    First();
  }
  void master_disabled() {
    ++master_disable_count;
    // Disabling the link removes the range, so all rows become visible again.
    range_active_ = false;
    range_values_.clear();
    if (Active()) First();
  }
  void check_master_range() {
    TDataSet* master = master_link_.DataSet();
    // No range is taken while the link is inactive, has no fields, or the master is inserting.
    if (!master_link_.Active() || master_link_.Fields().empty() || master->State() == dsInsert)
      return;
    take_master_values();
  }
  void take_master_values() {
    range_values_.clear();
    for (TField* f : master_link_.Fields())
      range_values_.push_back(master_link_.DataSet()->IsEmpty() ? DB::Value() : f->AsValue());
    range_active_ = true;
  }

  // --- values and layout
  static bool is_text(TFieldType t) {
    return t == ftString || t == ftFixedChar || t == ftWideString;
  }
  static bool is_blob(TFieldType t) {
    return t == ftBlob || t == ftMemo || t == ftGraphic || t == ftFmtMemo || t == ftTypedBinary;
  }
  static std::string value_text(const DB::Value& v) {
    switch (v.kind) {
      case DB::Value::kString:
        return v.str;
      case DB::Value::kBoolean:
        return v.boolean ? "T" : "F";
      case DB::Value::kNull:
        return std::string();
      default:
        return Format("%g", v.num);
    }
  }
  static bool same_value(const DB::Value& a, const DB::Value& b) {
    // Values of the same non-text kind compare directly; otherwise their text forms are compared,
    // so the number 5 (shown by %g as "5") matches the text "5", and true matches "T".
    if (a.kind != DB::Value::kString && a.kind == b.kind) return a == b;
    return value_text(a) == value_text(b);
  }

  void layout() {
    offsets_.clear();
    int at = 0;
    for (const column& c : columns_) {
      offsets_.push_back(at);
      // Each column takes one flag byte plus its native size: with NAME and AGE, AGE's flag sits
      // at 1 plus NAME's native size.
      at += 1 + DB::native_size(c.type, c.size);
    }
    // Once rows exist their images have a fixed size, so a layout of a different size is refused.
    if (!rows_.empty() && at != record_size_)
      DB::DatabaseError("Columns cannot change once rows are added");
    record_size_ = at;
  }
  // The 8 extra bytes are the info area: 4 for the row id and 4 for the bookmark flag.
  int buffer_size() { return record_size_ + CalcFieldsSize() + 8; }
  char* info(char* buf) { return buf + record_size_ + CalcFieldsSize(); }
  const char* info(const char* buf) { return buf + record_size_ + CalcFieldsSize(); }
  int32_t buffer_id(const char* buf) {
    int32_t id;
    std::memcpy(&id, info(buf), 4);
    return id;
  }
  int index_of(int32_t id) const {
    // A linear search by id, so positions stay right after inserts and deletes.
    for (size_t k = 0; k < rows_.size(); ++k)
      if (rows_[k].id == id) return static_cast<int>(k);
    return -1;
  }
  size_t column_index(std::string_view name) const {
    for (size_t i = 0; i < columns_.size(); ++i)
      if (Text::IsoSameText(columns_[i].name, name)) return i;
    DB::DatabaseErrorFmt(DB::kFieldNotFound, name);
  }
  char* active_rec_buf() {
    // Browse on an empty dataset gives null so reads report no data; calculated states use
    // CalcBuffer and filter tests use filter_buffer_.
    switch (State()) {
      case dsBrowse:
        return IsEmpty() ? nullptr : ActiveBuffer();
      case dsEdit:
      case dsInsert:
      case dsNewValue:
      case dsOldValue:
        return ActiveBuffer();
      case dsCalcFields:
      case dsInternalCalc:
        return CalcBuffer();
      case dsFilter:
        return filter_buffer_.data();
      default:
        return nullptr;
    }
  }
  row row_from(const char* buf) {
    row r;
    r.id = next_id_++;
    r.image.assign(buf, static_cast<size_t>(record_size_));
    r.blobs.resize(columns_.size());
    // Blob contents written during the insert go with the new row.
    for (auto& [i, bytes] : pending_blobs_) r.blobs[i] = bytes;
    return r;
  }

  void encode(row& r, size_t i, const DB::Value& v) {
    const column& c = columns_[i];
    char* p = r.image.data() + offsets_[i];
    const int n = DB::native_size(c.type, c.size);
    // Flag and value are cleared first, as are the column's blob contents, so a null value leaves
    // the column null.
    std::memset(p, 0, static_cast<size_t>(n) + 1);
    r.blobs[i].clear();
    if (v.is_null()) return;
    p[0] = 1;
    // A string is parsed as a number, a boolean becomes 1 or 0, and other kinds use num.
    const auto num = [&]() {
      return v.kind == DB::Value::kString
                 ? Numbers::StrToFloat(v.str)
                 : (v.kind == DB::Value::kBoolean ? (v.boolean ? 1.0 : 0.0) : v.num);
    };
    switch (c.type) {
      case ftString:
      case ftFixedChar:
      case ftWideString: {
        const std::string s = value_text(v);
        // Text longer than the column is cut: "Alexandria" in a size-5 column stores "Alexa", with
        // no terminator when full.
        std::memcpy(p + 1, s.data(), std::min(s.size(), static_cast<size_t>(c.size)));
        break;
      }
      case ftSmallint:
      case ftWord: {
        // Integer types round half to even, so 2.5 stores 2 and 3.5 stores 4.
        const auto x = static_cast<int16_t>(Numbers::RoundHalfEven(num()));
        std::memcpy(p + 1, &x, 2);
        break;
      }
      case ftInteger:
      case ftAutoInc: {
        const auto x = static_cast<int32_t>(Numbers::RoundHalfEven(num()));
        std::memcpy(p + 1, &x, 4);
        break;
      }
      case ftLargeint: {
        const int64_t x = Numbers::RoundHalfEven(num());
        std::memcpy(p + 1, &x, 8);
        break;
      }
      case ftBoolean: {
        // Booleans are stored as 2 bytes, -1 for true and 0 for false; a non-boolean counts as
        // true when its number is not zero.
        const int16_t x = (v.kind == DB::Value::kBoolean ? v.boolean : num() != 0) ? -1 : 0;
        std::memcpy(p + 1, &x, 2);
        break;
      }
      case ftFloat:
      case ftCurrency:
      case ftBCD: {
        const double x = num();
        std::memcpy(p + 1, &x, 8);
        break;
      }
      case ftDate: {
        const int32_t x = DB::date_to_native(v.num);
        std::memcpy(p + 1, &x, 4);
        break;
      }
      case ftTime: {
        const int32_t x = DateTime::DateTimeToTimeStamp(v.num).Time;
        std::memcpy(p + 1, &x, 4);
        break;
      }
      case ftDateTime: {
        const double x = DB::datetime_to_native(v.num);
        std::memcpy(p + 1, &x, 8);
        break;
      }
      default:
        // Blob contents go to row.blobs as text; the flag is set only when that text is non-empty.
        if (is_blob(c.type)) {
          r.blobs[i] = value_text(v);
          p[0] = r.blobs[i].empty() ? 0 : 1;
        }
        break;
    }
  }

  DB::Value decode(const row& r, size_t i) const {
    const column& c = columns_[i];
    const char* p = r.image.data() + offsets_[i];
    if (p[0] == 0) return DB::Value();
    switch (c.type) {
      case ftString:
      case ftFixedChar:
      case ftWideString:
        // strnlen is bounded by the column size because text that fills the column has no
        // terminator.
        return DB::Value(std::string(p + 1, strnlen(p + 1, static_cast<size_t>(c.size))));
      case ftSmallint: {
        int16_t x;
        std::memcpy(&x, p + 1, 2);
        return DB::Value(static_cast<int>(x));
      }
      case ftWord: {
        uint16_t x;
        std::memcpy(&x, p + 1, 2);
        return DB::Value(static_cast<int>(x));
      }
      case ftInteger:
      case ftAutoInc: {
        int32_t x;
        std::memcpy(&x, p + 1, 4);
        return DB::Value(static_cast<int>(x));
      }
      case ftLargeint: {
        int64_t x;
        std::memcpy(&x, p + 1, 8);
        return DB::Value(x);
      }
      case ftBoolean: {
        int16_t x;
        std::memcpy(&x, p + 1, 2);
        return DB::Value(x != 0);
      }
      case ftFloat:
      case ftCurrency:
      case ftBCD: {
        double x;
        std::memcpy(&x, p + 1, 8);
        return DB::Value(x);
      }
      case ftDate: {
        int32_t x;
        std::memcpy(&x, p + 1, 4);
        return DB::Value::Date(DB::native_to_date(x));
      }
      case ftTime: {
        int32_t x;
        std::memcpy(&x, p + 1, 4);
        return DB::Value::Date(x / DateTime::kMSecsPerDay);
      }
      case ftDateTime: {
        double x;
        std::memcpy(&x, p + 1, 8);
        return DB::Value::Date(DB::native_to_datetime(x));
      }
      default:
        // Blob columns return their stored text; unhandled types read as null.
        return is_blob(c.type) ? DB::Value(r.blobs[i]) : DB::Value();
    }
  }

  std::vector<column> columns_;
  std::vector<int> offsets_;  // of each column's null flag in the record image
  // Bytes of the record image only; calculated fields and info bytes are not included.
  int record_size_ = 0;
  std::vector<row> rows_;
  // Starts at 1 so the zeroed id of a freshly initialised buffer matches no row.
  int32_t next_id_ = 1;
  int cursor_ = -1;  // row index; -1 before the first, rows_.size() after the last
  bool open_ = false;
  bool read_only_ = false;
  bool exact_count_ = false;
  std::string filter_buffer_;  // the record a filter test reads (state dsFilter)
  std::unique_ptr<filter_node> filter_tree_;
  std::map<size_t, std::string> pending_blobs_;  // blob contents written during an edit
  TMasterDataLink master_link_;
  std::string detail_fields_;
  // Set while master values restrict the visible rows; range_values_ holds one value for each
  // master link field, in order.
  bool range_active_ = false;
  DB::Values range_values_;
};
