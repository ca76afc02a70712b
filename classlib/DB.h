// The class library's generic dataset framework: a dataset (TDataSet) is a cursor over
// records with typed fields (TField and its descendants), a state machine (browse,
// edit, insert, ...), bookmarks, filters, calculated fields and notifications to data
// sources and data links (TDataSource, TDataLink, TMasterDataLink).
//
// A concrete dataset derives from TDataSet and fills the overridable slots: it opens
// and closes its cursor (InternalOpen/InternalClose), fetches records into record
// buffers that it allocates itself (AllocRecordBuffer, GetRecord), converts field
// values between its buffers and the native formats below (GetFieldData/SetFieldData),
// and writes records back (InternalPost, InternalDelete). The base owns the sequences
// around those slots: Open, First, Next, Edit, Post, Cancel, Delete, Resync, ...
//
// Record window: the base keeps one active record buffer (the current record), one
// scratch buffer that a move fetches into before it becomes the active one (so a move
// that fails leaves the current record untouched) and one temporary buffer for
// look-ups. Each buffer holds the dataset's record image followed by CalcFieldsSize
// bytes of calculated-field space: for each calculated field one flag byte (non-zero =
// has a value) at the field's Offset, followed by its DataSize bytes of data.
//
// Native field formats (what GetFieldData writes and SetFieldData reads):
//   ftString, ftFixedChar    Size characters and a terminating zero (DataSize Size+1)
//   ftSmallint, ftWord       16-bit integer;  ftInteger, ftAutoInc 32-bit integer
//   ftLargeint               64-bit integer
//   ftBoolean                16-bit logical, -1 True, 0 False
//   ftFloat, ftCurrency, ftBCD  double
//   ftDate                   32-bit day count where 30 December 1899 is 693594
//   ftTime                   32-bit milliseconds since midnight
//   ftDateTime               double: time-stamp milliseconds (day count * 86400000
//                            plus the milliseconds of the day)
//   ftBlob, ftMemo, ftGraphic  nothing in the buffer: read through CreateBlobStream
//
// Errors are EDatabaseError raised through DB::DatabaseError / DB::DatabaseErrorFmt;
// field conversions raise EConvertError, range checks ERangeError.
// Threads: a dataset, its fields, data sources and links are used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/DateTime.h"
#include "classlib/Exception.h"
#include "classlib/Format.h"
#include "classlib/Streams.h"

class TDataSet;
class TDataSource;
class TDataLink;
class TField;

CLASSLIB_EXCEPTION(EDatabaseError, Exception);

// ---------------------------------------------------------------------------------
// Types

enum TFieldType {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFmtMemo,
  ftTypedBinary,
  ftFixedChar,
  ftWideString,
  ftLargeint,
};

enum TDataSetState {
  dsInactive,
  dsBrowse,
  dsEdit,
  dsInsert,
  dsSetKey,
  dsCalcFields,
  dsFilter,
  dsNewValue,
  dsOldValue,
  dsCurValue,
  dsBlockRead,
  dsInternalCalc,
  dsOpening,
  dsRefreshFields,
};

enum TGetMode { gmCurrent, gmNext, gmPrior };
enum TGetResult { grOK, grBOF, grEOF, grError };
enum TBookmarkFlag : int32_t { bfCurrent, bfBOF, bfEOF, bfInserted };
enum TFieldKind { fkData, fkCalculated, fkLookup, fkInternalCalc };
enum TBlobStreamMode { bmRead, bmWrite, bmReadWrite };
enum TResyncModeItem { rmExact, rmCenter };
enum TLocateOption { loCaseInsensitive, loPartialKey };
enum TFilterOption { foCaseInsensitive, foNoPartialCompare };
enum TIndexOption {
  ixPrimary,
  ixUnique,
  ixDescending,
  ixCaseInsensitive,
  ixExpression,
  ixNonMaintained
};
enum TDataEvent {
  deFieldChange,
  deRecordChange,
  deDataSetChange,
  deDataSetScroll,
  deLayoutChange,
  deUpdateRecord,
  deUpdateState,
  deCheckBrowseMode,
  dePropertyChange,
  deFieldListChange,
  deFocusControl,
  deParentScroll,
  deConnectChange,
};

// A small set over one of the enumerations above: Options.contains(loPartialKey).
template <typename E>
class set_of {
 public:
  constexpr set_of() = default;
  constexpr set_of(std::initializer_list<E> items) {
    for (E e : items) bits_ |= bit(e);
  }
  constexpr bool contains(E e) const { return (bits_ & bit(e)) != 0; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr set_of& include(E e) {
    bits_ |= bit(e);
    return *this;
  }
  constexpr set_of& exclude(E e) {
    bits_ &= ~bit(e);
    return *this;
  }
  constexpr bool operator==(const set_of&) const = default;

 private:
  static constexpr uint32_t bit(E e) { return uint32_t{1} << static_cast<unsigned>(e); }
  uint32_t bits_ = 0;
};

using TResyncMode = set_of<TResyncModeItem>;
using TLocateOptions = set_of<TLocateOption>;
using TFilterOptions = set_of<TFilterOption>;
using TIndexOptions = set_of<TIndexOption>;

// A bookmark is the dataset's bookmark bytes (BookmarkSize of them); empty = none.
using TBookmark = std::string;
// A record buffer, allocated and freed by the dataset's own slots.
using TRecordBuffer = char*;

using TNotifyEvent = std::function<void(void* Sender)>;
using TDataSetNotifyEvent = std::function<void(TDataSet* DataSet)>;
using TFilterRecordEvent = std::function<void(TDataSet* DataSet, bool& Accept)>;
using TFieldNotifyEvent = std::function<void(TField* Sender)>;

namespace DB {

// Message texts of the framework.
inline constexpr const char* kNotEditing = "Dataset not in edit or insert mode";
inline constexpr const char* kDataSetClosed = "Cannot perform this operation on a closed dataset";
inline constexpr const char* kDataSetOpen = "Cannot perform this operation on an open dataset";
inline constexpr const char* kDataSetEmpty = "Cannot perform this operation on an empty dataset";
inline constexpr const char* kDataSetReadOnly = "Cannot modify a read-only dataset";
inline constexpr const char* kRecordNotFound = "Record not found";
inline constexpr const char* kFieldNotFound = "Field '%s' not found";
inline constexpr const char* kFieldReadOnly = "Field '%s' cannot be modified";
inline constexpr const char* kFieldRequired = "Field '%s' must have a value";
inline constexpr const char* kDuplicateFieldName = "Duplicate field name '%s'";
inline constexpr const char* kFieldAccessError = "Cannot access field '%s' as type %s";
inline constexpr const char* kFieldRangeError =
    "%s is not a valid value for field '%s'. The allowed range is %s to %s";
inline constexpr const char* kInvalidBoolValue = "'%s' is not a valid boolean value for field '%s'";
inline constexpr const char* kFieldTypeMismatch =
    "Type mismatch for field '%s', expecting: %s actual: %s";
inline constexpr const char* kCircularDataLink = "Circular datalinks are not allowed";
inline constexpr const char* kIndexNotFound = "Index '%s' not found";
inline constexpr const char* kBookmarkNotAvailable = "Bookmark not available";
inline constexpr const char* kNotBrowsing = "Dataset is not in browse mode";

[[noreturn]] void DatabaseError(const std::string& Message);
template <typename A, typename... Rest>
[[noreturn]] void DatabaseErrorFmt(std::string_view Pattern, const A& first, const Rest&... rest) {
  throw EDatabaseError(Format(Pattern, first, rest...));
}

// The name of a field type as error texts print it ("String", "Integer", ...).
const char* field_type_name(TFieldType type);
// Bytes a field of this type and size takes in a record buffer (see the unit header).
int native_size(TFieldType type, int size);

// A value handed to Locate and given back by Lookup: null, text, number, logical or
// date (TDateTime). Converts from the plain C++ types.
struct Value {
  enum Kind { kNull, kString, kNumber, kBoolean, kDateTime };
  Kind kind = kNull;
  std::string str;
  double num = 0;  // number or TDateTime
  bool boolean = false;

  Value() = default;
  Value(const char* s) : kind(kString), str(s) {}                   // NOLINT: implicit
  Value(std::string s) : kind(kString), str(std::move(s)) {}        // NOLINT: implicit
  Value(std::string_view s) : kind(kString), str(s) {}              // NOLINT: implicit
  Value(double d) : kind(kNumber), num(d) {}                        // NOLINT: implicit
  Value(int v) : kind(kNumber), num(v) {}                           // NOLINT: implicit
  Value(int64_t v) : kind(kNumber), num(static_cast<double>(v)) {}  // NOLINT: implicit
  Value(bool b) : kind(kBoolean), boolean(b) {}                     // NOLINT: implicit
  static Value Date(TDateTime dt) {
    Value v;
    v.kind = kDateTime;
    v.num = dt;
    return v;
  }
  bool is_null() const { return kind == kNull; }
  bool operator==(const Value& other) const;
};
using Values = std::vector<Value>;

// TDateTime <-> the native ftDate / ftDateTime forms. Out-of-range values (before
// year 1 or after 9999) raise EConvertError "Invalid argument to date encode".
int32_t date_to_native(TDateTime dt);
TDateTime native_to_date(int32_t days);
double datetime_to_native(TDateTime dt);
TDateTime native_to_datetime(double msecs);

// Splits "A;B; C" into trimmed names, dropping empty ones.
std::vector<std::string> split_field_names(std::string_view names);

}  // namespace DB

// ---------------------------------------------------------------------------------
// Field and index definitions

class TFieldDefs;

class TFieldDef {
 public:
  TFieldDef(TFieldDefs* Owner, std::string Name, TFieldType DataType, int Size, bool Required,
            int FieldNo);
  const std::string& Name() const { return name_; }
  TFieldType DataType() const { return data_type_; }
  int Size() const { return size_; }
  bool Required() const { return required_; }
  int FieldNo() const { return field_no_; }
  int Precision() const { return precision_; }
  void SetPrecision(int Value) { precision_ = Value; }
  // A new default field of the matching class, added to DataSet's fields (which own it).
  TField* CreateField(TDataSet* DataSet);

 private:
  TFieldDefs* owner_;  // not owned
  std::string name_;
  TFieldType data_type_;
  int size_;
  bool required_;
  int field_no_;
  int precision_ = 0;
};

// The dataset's physical fields as its cursor describes them (filled by the slot
// InternalInitFieldDefs). Field numbers are 1-based in order of addition.
class TFieldDefs {
 public:
  explicit TFieldDefs(TDataSet* DataSet) : dataset_(DataSet) {}
  TFieldDefs(const TFieldDefs&) = delete;
  TFieldDefs& operator=(const TFieldDefs&) = delete;

  TFieldDef* Add(const std::string& Name, TFieldType DataType, int Size = 0, bool Required = false);
  void Clear();
  int Count() const { return static_cast<int>(items_.size()); }
  TFieldDef* Items(int Index) const { return items_.at(static_cast<size_t>(Index)).get(); }
  TFieldDef* operator[](int Index) const { return Items(Index); }
  int IndexOf(std::string_view Name) const;      // case-insensitive, -1 when missing
  TFieldDef* Find(std::string_view Name) const;  // raises kFieldNotFound
  // Out of date until the dataset fills them; Update asks the dataset to do so.
  bool Updated() const { return updated_; }
  void SetUpdated(bool Value) { updated_ = Value; }
  void Update();
  TDataSet* DataSet() const { return dataset_; }

 private:
  TDataSet* dataset_;  // not owned
  std::vector<std::unique_ptr<TFieldDef>> items_;
  bool updated_ = false;
};

class TIndexDef {
 public:
  TIndexDef(std::string Name, std::string Fields, TIndexOptions Options)
      : name_(std::move(Name)), fields_(std::move(Fields)), options_(Options) {}
  const std::string& Name() const { return name_; }
  const std::string& Fields() const { return fields_; }  // "A;B" or an expression
  TIndexOptions Options() const { return options_; }
  const std::string& Expression() const { return fields_; }

 private:
  std::string name_;
  std::string fields_;
  TIndexOptions options_;
};

// Index definitions of a dataset. When marked out of date, Update asks the dataset
// (its slot UpdateIndexDefs) to rebuild them.
class TIndexDefs {
 public:
  explicit TIndexDefs(TDataSet* DataSet) : dataset_(DataSet) {}
  TIndexDefs(const TIndexDefs&) = delete;
  TIndexDefs& operator=(const TIndexDefs&) = delete;

  TIndexDef* Add(const std::string& Name, const std::string& Fields, TIndexOptions Options);
  void Clear();
  void Assign(const TIndexDefs& Source);
  int Count() const { return static_cast<int>(items_.size()); }
  TIndexDef* Items(int Index) const { return items_.at(static_cast<size_t>(Index)).get(); }
  TIndexDef* operator[](int Index) const { return Items(Index); }
  int IndexOf(std::string_view Name) const;      // case-insensitive, -1 when missing
  TIndexDef* Find(std::string_view Name) const;  // raises kIndexNotFound
  bool Updated() const { return updated_; }
  void SetUpdated(bool Value) { updated_ = Value; }
  void Update();

 private:
  TDataSet* dataset_;  // not owned
  std::vector<std::unique_ptr<TIndexDef>> items_;
  bool updated_ = false;
};

// ---------------------------------------------------------------------------------
// Fields

// One column of a dataset. Values are read and written through the dataset's current
// record (the buffer of its state): the As... getters convert from the native format,
// the setters convert, check and store through SetData. A field belongs to one
// dataset, which owns it.
class TField {
 public:
  TField(TFieldType DataType, int Size);
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;
  virtual ~TField() = default;

  const std::string& FieldName() const { return field_name_; }
  void SetFieldName(std::string Value);
  std::string DisplayName() const { return display_label_.empty() ? field_name_ : display_label_; }
  void SetDisplayLabel(std::string Value) { display_label_ = std::move(Value); }
  TFieldType DataType() const { return data_type_; }
  int Size() const { return size_; }
  void SetSize(int Value) { size_ = Value; }
  // Bytes of the field's native value in a record buffer.
  virtual int DataSize() const { return DB::native_size(data_type_, size_); }
  int FieldNo() const { return field_no_; }  // 1-based, <= 0 for calculated fields
  TFieldKind FieldKind() const { return field_kind_; }
  void SetFieldKind(TFieldKind Value) { field_kind_ = Value; }
  bool Calculated() const { return field_kind_ == fkCalculated || field_kind_ == fkLookup; }
  int Offset() const { return offset_; }  // of the flag byte in the calculated-field space
  int Index() const;                      // position among the dataset's fields
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool Value) { read_only_ = Value; }
  bool Required() const { return required_; }
  void SetRequired(bool Value) { required_ = Value; }
  bool Visible() const { return visible_; }
  void SetVisible(bool Value) { visible_ = Value; }
  bool Transliterate() const { return transliterate_; }
  void SetTransliterate(bool Value) { transliterate_ = Value; }
  bool IsIndexField() const;
  TDataSet* DataSet() const { return dataset_; }
  bool IsBlob() const;
  bool Modified() const { return modified_; }
  void SetModified(bool Value) { modified_ = Value; }

  // True when the current record holds no value for the field. False while the
  // dataset is closed or empty... in which case the getters give the empty value.
  virtual bool IsNull() const;
  virtual std::string AsString() const;
  virtual double AsFloat() const;
  virtual int64_t AsInteger() const;
  virtual bool AsBoolean() const;
  virtual TDateTime AsDateTime() const;
  double AsCurrency() const { return AsFloat(); }
  int64_t AsLargeInt() const { return AsInteger(); }
  virtual DB::Value AsValue() const;
  std::string DisplayText() const { return AsString(); }

  // Setters: the dataset must be in a writing state (kNotEditing otherwise); a
  // read-only field raises kFieldReadOnly; conversions raise EConvertError and values
  // outside a numeric field's range raise ERangeError with kFieldRangeError.
  virtual void SetAsString(std::string_view Value);
  virtual void SetAsFloat(double Value);
  virtual void SetAsInteger(int64_t Value);
  virtual void SetAsBoolean(bool Value);
  virtual void SetAsDateTime(TDateTime Value);
  void SetAsCurrency(double Value) { SetAsFloat(Value); }
  void SetAsLargeInt(int64_t Value) { SetAsInteger(Value); }
  virtual void SetAsValue(const DB::Value& Value);
  virtual void Clear();  // stores the null value

  // Raw access in the native format. GetData: true when there is a value (Buffer may
  // be null to ask just that). SetData: a null Buffer stores the null value.
  bool GetData(void* Buffer) const;
  void SetData(const void* Buffer);
  // Runs OnValidate with the value about to be stored; called by the dataset.
  virtual void Validate(const void* Buffer);
  // Runs OnChange; called by the dataset after a value was stored.
  virtual void Change();

  TFieldNotifyEvent OnChange;
  TFieldNotifyEvent OnValidate;

 protected:
  [[noreturn]] void access_error(const char* type_name) const;
  void check_writable() const;

 private:
  friend class TDataSet;
  friend class TFields;
  std::string field_name_;
  std::string display_label_;
  TFieldType data_type_;
  int size_;
  int field_no_ = 0;
  TFieldKind field_kind_ = fkData;
  int offset_ = 0;
  bool read_only_ = false;
  bool required_ = false;
  bool visible_ = true;
  bool transliterate_ = true;
  bool modified_ = false;
  TDataSet* dataset_ = nullptr;  // not owned: the dataset owns the field
};

class TStringField : public TField {
 public:
  explicit TStringField(int Size = 20, TFieldType DataType = ftString) : TField(DataType, Size) {}
  bool IsNull() const override;
  std::string AsString() const override;
  double AsFloat() const override;
  int64_t AsInteger() const override;
  bool AsBoolean() const override;
  TDateTime AsDateTime() const override;
  void SetAsString(std::string_view Value) override;  // cut to Size characters
  void SetAsFloat(double Value) override;
  void SetAsInteger(int64_t Value) override;
  void SetAsBoolean(bool Value) override;
  void SetAsDateTime(TDateTime Value) override;
};

class TNumericField : public TField {
 public:
  using TField::TField;
};

// Integer fields: 16-bit (ftSmallint, ftWord), 32-bit (ftInteger, ftAutoInc) and
// 64-bit (ftLargeint). MinValue/MaxValue narrow the range when either is non-zero.
class TIntegerField : public TNumericField {
 public:
  explicit TIntegerField(TFieldType DataType = ftInteger);
  int64_t MinValue() const { return min_value_; }
  int64_t MaxValue() const { return max_value_; }
  void SetMinValue(int64_t Value) { min_value_ = Value; }
  void SetMaxValue(int64_t Value) { max_value_ = Value; }
  bool IsNull() const override;
  std::string AsString() const override;
  double AsFloat() const override;
  int64_t AsInteger() const override;
  bool AsBoolean() const override;
  void SetAsString(std::string_view Value) override;
  void SetAsFloat(double Value) override;  // rounded half to even
  void SetAsInteger(int64_t Value) override;
  void SetAsBoolean(bool Value) override;  // 1 or 0

 private:
  bool get_value(int64_t& out) const;
  void range(int64_t& lo, int64_t& hi) const;  // the bounds SetAsInteger checks
  int64_t min_value_ = 0;
  int64_t max_value_ = 0;
};
class TSmallintField : public TIntegerField {
 public:
  TSmallintField() : TIntegerField(ftSmallint) {}
};
class TWordField : public TIntegerField {
 public:
  TWordField() : TIntegerField(ftWord) {}
};
class TAutoIncField : public TIntegerField {
 public:
  TAutoIncField() : TIntegerField(ftAutoInc) {}
};
class TLargeintField : public TIntegerField {
 public:
  TLargeintField() : TIntegerField(ftLargeint) {}
};

// Double fields (ftFloat, ftCurrency, ftBCD). MinValue/MaxValue as for integers.
class TFloatField : public TNumericField {
 public:
  explicit TFloatField(TFieldType DataType = ftFloat) : TNumericField(DataType, 0) {}
  double MinValue() const { return min_value_; }
  double MaxValue() const { return max_value_; }
  void SetMinValue(double Value) { min_value_ = Value; }
  void SetMaxValue(double Value) { max_value_ = Value; }
  int Precision() const { return precision_; }
  void SetPrecision(int Value) { precision_ = Value; }
  bool IsNull() const override;
  std::string AsString() const override;
  double AsFloat() const override;
  int64_t AsInteger() const override;  // rounded half to even
  bool AsBoolean() const override;
  void SetAsString(std::string_view Value) override;
  void SetAsFloat(double Value) override;
  void SetAsInteger(int64_t Value) override;
  void SetAsBoolean(bool Value) override;

 private:
  bool get_value(double& out) const;
  double min_value_ = 0;
  double max_value_ = 0;
  int precision_ = 15;
};
class TCurrencyField : public TFloatField {
 public:
  TCurrencyField() : TFloatField(ftCurrency) {}
};
class TBCDField : public TFloatField {
 public:
  TBCDField() : TFloatField(ftBCD) {}
};

// Logical field, stored as a 16-bit -1/0. Text forms "True"/"False"; SetAsString
// also takes any leading part of them and T/F/Y/N in either case.
class TBooleanField : public TField {
 public:
  TBooleanField() : TField(ftBoolean, 0) {}
  bool IsNull() const override;
  std::string AsString() const override;
  bool AsBoolean() const override;
  double AsFloat() const override;     // 1 or 0
  int64_t AsInteger() const override;  // 1 or 0
  void SetAsString(std::string_view Value) override;
  void SetAsBoolean(bool Value) override;
  void SetAsInteger(int64_t Value) override;  // non-zero is True
  void SetAsFloat(double Value) override;

 private:
  bool get_value(bool& out) const;
};

// Date, time and date-time fields (ftDate 32-bit days, ftTime 32-bit milliseconds,
// ftDateTime double time-stamp milliseconds). AsString gives the system's short date
// ("d-m-yy"), the long time ("hh:nn:ss") or both (the time left out at midnight).
// SetAsString reads d-m-y or d/m/y (two-digit years in a 50-year window), y-m-d
// with a four-digit year, then an optional time h:n[:s[.z]].
class TDateTimeField : public TField {
 public:
  explicit TDateTimeField(TFieldType DataType = ftDateTime) : TField(DataType, 0) {}
  bool IsNull() const override;
  std::string AsString() const override;
  double AsFloat() const override;  // the TDateTime
  TDateTime AsDateTime() const override;
  void SetAsString(std::string_view Value) override;
  void SetAsFloat(double Value) override;
  void SetAsDateTime(TDateTime Value) override;

 private:
  bool get_value(TDateTime& out) const;
};
class TDateField : public TDateTimeField {
 public:
  TDateField() : TDateTimeField(ftDate) {}
};
class TTimeField : public TDateTimeField {
 public:
  TTimeField() : TDateTimeField(ftTime) {}
};

// Binary and memo fields: the value lives outside the record buffer and is read and
// written through the dataset's blob stream (CreateBlobStream).
class TBlobField : public TField {
 public:
  explicit TBlobField(TFieldType DataType = ftBlob) : TField(DataType, 0) {}
  bool IsNull() const override;
  std::string AsString() const override;              // the whole contents
  void SetAsString(std::string_view Value) override;  // replaces the contents
  void Clear() override;
  int64_t BlobSize() const;
  void LoadFromStream(TStream& Stream);
  void SaveToStream(TStream& Stream) const;
};
class TMemoField : public TBlobField {
 public:
  TMemoField() : TBlobField(ftMemo) {}
};
class TGraphicField : public TBlobField {
 public:
  TGraphicField() : TBlobField(ftGraphic) {}
};

// The fields of a dataset in order; it owns them. FindField is case-insensitive.
class TFields {
 public:
  explicit TFields(TDataSet* DataSet) : dataset_(DataSet) {}
  TFields(const TFields&) = delete;
  TFields& operator=(const TFields&) = delete;

  int Count() const { return static_cast<int>(items_.size()); }
  // Raises ERangeError "List index out of bounds (%d)" outside 0 .. Count-1.
  TField* operator[](int Index) const;
  TField* Fields(int Index) const { return (*this)[Index]; }
  TField* FindField(std::string_view FieldName) const;    // nullptr when missing
  TField* FieldByName(std::string_view FieldName) const;  // raises kFieldNotFound
  TField* FieldByNumber(int FieldNo) const;
  int IndexOf(const TField* Field) const;
  // Takes ownership; a name already used raises kDuplicateFieldName. Only while the
  // dataset is closed.
  TField* Add(std::unique_ptr<TField> Field);
  void Remove(TField* Field);
  void Clear();
  TDataSet* DataSet() const { return dataset_; }

 private:
  friend class TDataSet;
  friend class TFieldDef;
  TDataSet* dataset_;  // not owned
  std::vector<std::unique_ptr<TField>> items_;
  std::vector<bool> is_default_;
};

// ---------------------------------------------------------------------------------
// The dataset

class TDataSet {
 public:
  TDataSet();
  TDataSet(const TDataSet&) = delete;
  TDataSet& operator=(const TDataSet&) = delete;
  // A derived class closes itself in its own destructor (a virtual call does not
  // reach it from here); the base only detaches data sources and frees what it owns.
  virtual ~TDataSet();

  // --- opening and state
  bool Active() const { return state_ != dsInactive; }
  void SetActive(bool Value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  TDataSetState State() const { return state_; }
  bool Modified() const { return modified_; }
  bool IsEmpty() const { return Active() && record_count_ == 0; }
  bool CanModify() { return GetCanModify(); }

  // --- navigation
  void First();
  void Last();
  void Next();
  void Prior();
  int MoveBy(int Distance);  // the number of records actually moved (signed)
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  int32_t RecNo() { return GetRecNo(); }
  int32_t RecordCount() { return GetRecordCount(); }
  // The slots behind RecNo and RecordCount; SetRecNo is the RecNo setter (moves to
  // that record). The base knows no numbers: -1, and SetRecNo does nothing.
  virtual int32_t GetRecordCount() { return -1; }
  virtual int32_t GetRecNo() { return -1; }
  virtual void SetRecNo(int32_t Value);
  void Refresh();
  void Resync(TResyncMode Mode);
  void CheckBrowseMode();
  void UpdateCursorPos();
  void CursorPosChanged() { cursor_in_sync_ = false; }

  // --- fields
  TFields& Fields() { return fields_; }
  const TFields& Fields() const { return fields_; }
  TField* Fields(int Index) const { return fields_[Index]; }
  int FieldCount() const { return fields_.Count(); }
  TFieldDefs& FieldDefs() { return field_defs_; }
  TField* FindField(std::string_view FieldName) const { return fields_.FindField(FieldName); }
  TField* FieldByName(std::string_view FieldName) const { return fields_.FieldByName(FieldName); }
  // The fields named in a ";"-separated list, in order (kFieldNotFound for a miss).
  void GetFieldList(std::vector<TField*>& List, std::string_view FieldNames) const;
  // The values of the named fields (";"-separated) on the record of the current
  // state; SetFieldValues stores them in order (the dataset must be editing).
  DB::Values FieldValues(std::string_view FieldNames) const;
  void SetFieldValues(std::string_view FieldNames, const DB::Values& Values);
  bool DefaultFields() const { return default_fields_; }
  int CalcFieldsSize() const { return calc_fields_size_; }
  bool AutoCalcFields() const { return auto_calc_fields_; }
  void SetAutoCalcFields(bool Value) { auto_calc_fields_ = Value; }

  // --- editing
  void Edit();
  void Insert();
  void Append();
  virtual void Post();
  void Cancel();
  void Delete();
  // A new record with Values in field order (a null value leaves a field empty),
  // posted at once: Append or Insert, the values, Post.
  void AppendRecord(const DB::Values& Values);
  void InsertRecord(const DB::Values& Values);
  void UpdateRecord();  // asks the controls to store their pending values
  void ClearFields();   // every field of the record being edited to null

  // --- bookmarks
  int BookmarkSize() const { return bookmark_size_; }
  TBookmark GetBookmark();  // empty when there is no current record
  void GotoBookmark(const TBookmark& Bookmark);
  virtual bool BookmarkValid(const TBookmark& Bookmark);
  // -1, 0, 1; an empty bookmark is below every other.
  virtual int CompareBookmarks(const TBookmark& Bookmark1, const TBookmark& Bookmark2);

  // --- filters
  const std::string& Filter() const { return filter_text_; }
  void SetFilter(const std::string& Value) { SetFilterText(Value); }
  bool Filtered() const { return filtered_; }
  TFilterOptions FilterOptions() const { return filter_options_; }
  virtual void SetFilterText(const std::string& Value);
  virtual void SetFiltered(bool Value);
  virtual void SetFilterOptions(TFilterOptions Value);

  // --- searching
  virtual bool Locate(const std::string& KeyFields, const DB::Values& KeyValues,
                      TLocateOptions Options);
  bool Locate(const std::string& KeyFields, const DB::Value& KeyValue, TLocateOptions Options) {
    return Locate(KeyFields, DB::Values{KeyValue}, Options);
  }
  // The values of ResultFields (";"-separated) of the first record matching; empty
  // when none matches. The dataset does not move.
  virtual DB::Values Lookup(const std::string& KeyFields, const DB::Values& KeyValues,
                            const std::string& ResultFields);

  // --- controls and links
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return disable_count_ > 0; }
  // True when Source's dataset, or a dataset that one is a detail of, is this one.
  bool IsLinkedTo(TDataSource* Source) const;
  virtual TDataSource* GetDataSource() { return nullptr; }
  // Raises an event to the dataset and its data sources; Info is a TField* for the
  // field events, a distance for scrolls, else 0.
  virtual void DataEvent(TDataEvent Event, intptr_t Info);

  // --- slots the fields and blob streams call
  virtual bool GetFieldData(TField* Field, void* Buffer) = 0;
  virtual void SetFieldData(TField* Field, const void* Buffer) = 0;
  // A stream over a blob field of the current record; the caller owns it.
  virtual std::unique_ptr<TStream> CreateBlobStream(TField* Field, TBlobStreamMode Mode);
  virtual bool GetCurrentRecord(TRecordBuffer Buffer);
  virtual bool IsSequenced() { return true; }
  // Text conversion between the dataset's and the program's character sets: the
  // length of Src; the base copies Src to Dest when they differ.
  virtual int Translate(const char* Src, char* Dest, bool ToOem);
  virtual bool GetIsIndexField(TField* Field);

  TRecordBuffer ActiveBuffer() const { return active_; }
  TRecordBuffer TempBuffer() const { return temp_; }
  TRecordBuffer CalcBuffer() const { return calc_buffer_; }

  // --- events
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
  TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
  TDataSetNotifyEvent BeforeRefresh, AfterRefresh;
  TDataSetNotifyEvent OnCalcFields, OnNewRecord;
  TFilterRecordEvent OnFilterRecord;

 protected:
  // --- overridable slots, in the order a descendant usually meets them
  virtual void CheckActive();
  virtual void CheckInactive();
  virtual void ClearCalcFields(TRecordBuffer Buffer);
  virtual bool GetCanModify() { return true; }
  virtual void InternalCancel() {}
  virtual void InternalEdit() {}
  virtual void InternalInsert() {}
  virtual void InternalRefresh() {}
  virtual void UpdateIndexDefs() {}
  virtual TRecordBuffer AllocRecordBuffer() = 0;
  virtual void FreeRecordBuffer(TRecordBuffer& Buffer) = 0;
  virtual void GetBookmarkData(TRecordBuffer Buffer, char* Data) = 0;
  virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer Buffer) = 0;
  virtual void SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) = 0;
  virtual void SetBookmarkData(TRecordBuffer Buffer, const char* Data) = 0;
  virtual int GetRecordSize() = 0;
  virtual void InternalAddRecord(TRecordBuffer Buffer, bool Append) = 0;
  virtual void InternalDelete() = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalGotoBookmark(const char* Bookmark) = 0;
  virtual void InternalHandleException() {}
  virtual void InternalInitRecord(TRecordBuffer Buffer) = 0;
  virtual void InternalLast() = 0;
  virtual void InternalPost() = 0;
  virtual void InternalSetToRecord(TRecordBuffer Buffer) = 0;
  virtual TGetResult GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) = 0;
  virtual void InternalClose() = 0;
  virtual void InternalOpen() = 0;
  virtual void InternalInitFieldDefs() = 0;
  virtual bool IsCursorOpen() = 0;
  virtual void GetCalcFields(TRecordBuffer Buffer);
  virtual void CalculateFields(TRecordBuffer Buffer);

  // --- event hooks (each raises its event)
  virtual void DoBeforeOpen() { fire(BeforeOpen); }
  virtual void DoAfterOpen() { fire(AfterOpen); }
  virtual void DoBeforeClose() { fire(BeforeClose); }
  virtual void DoAfterClose() { fire(AfterClose); }
  virtual void DoBeforeInsert() { fire(BeforeInsert); }
  virtual void DoAfterInsert() { fire(AfterInsert); }
  virtual void DoBeforeEdit() { fire(BeforeEdit); }
  virtual void DoAfterEdit() { fire(AfterEdit); }
  virtual void DoBeforePost() { fire(BeforePost); }
  virtual void DoAfterPost() { fire(AfterPost); }
  virtual void DoBeforeCancel() { fire(BeforeCancel); }
  virtual void DoAfterCancel() { fire(AfterCancel); }
  virtual void DoBeforeDelete() { fire(BeforeDelete); }
  virtual void DoAfterDelete() { fire(AfterDelete); }
  virtual void DoBeforeScroll() { fire(BeforeScroll); }
  virtual void DoAfterScroll() { fire(AfterScroll); }
  virtual void DoOnCalcFields() { fire(OnCalcFields); }
  virtual void DoOnNewRecord() { fire(OnNewRecord); }

  // --- services for descendants
  void SetState(TDataSetState Value);
  // Switches the state without events; give the result to RestoreState.
  TDataSetState SetTempState(TDataSetState Value);
  void RestoreState(TDataSetState Value);
  void SetModified(bool Value) { modified_ = Value; }
  void SetBookmarkSize(int Value) { bookmark_size_ = Value; }
  void CreateFields();   // one default field per field definition
  void DestroyFields();  // the default fields
  // Links data fields to their definitions (FieldNo) and lays out the calculated
  // fields (Offset, CalcFieldsSize); Binding false unlinks them.
  void BindFields(bool Binding);
  void InitFieldDefs();  // InternalInitFieldDefs while closed, marking them up to date
  void InitRecord(TRecordBuffer Buffer);
  void FreeFieldBuffers();
  void CheckCanModify();
  void ClearBuffers();  // no current record (the window is empty)
  // The calculated-field space of a record buffer: for descendants that lay the
  // buffer out as the unit header describes (record image of RecordSize bytes first).
  bool get_calc_field_data(const char* buffer, const TField* field, void* out);
  void set_calc_field_data(char* buffer, const TField* field, const void* in);
  // For a descendant whose cursor knows it stands at an end after a change the base
  // resynchronised around (a delete of the last visible record).
  void set_eof(bool Value) { eof_ = Value; }
  // True while the base is opening (between InternalOpen and the first fetch).
  bool opening() const { return state_ == dsOpening; }

 private:
  friend class TField;
  friend class TFieldDefs;
  friend class TIndexDefs;
  friend class TDataSource;

  static void fire(const TDataSetNotifyEvent& e, TDataSet* self) {
    if (e) e(self);
  }
  void fire(const TDataSetNotifyEvent& e) { fire(e, this); }
  void open_cursor();
  void close_cursor();
  void alloc_buffers();
  void free_buffers();
  // Fetches into the scratch buffer and makes it the active one on success.
  bool fetch(TGetMode mode);
  void begin_insert_append();
  void end_insert_append();
  void notify_sources(TDataEvent event, intptr_t info);
  void add_source(TDataSource* source);
  void remove_source(TDataSource* source);

  TDataSetState state_ = dsInactive;
  TFields fields_;
  TFieldDefs field_defs_;
  bool default_fields_ = false;
  int calc_fields_size_ = 0;
  int calc_field_count_ = 0;
  bool auto_calc_fields_ = true;
  bool modified_ = false;
  bool bof_ = true;
  bool eof_ = true;
  int record_count_ = 0;  // 0 or 1: whether the active buffer holds a record
  bool cursor_in_sync_ = false;
  int bookmark_size_ = 0;
  TRecordBuffer active_ = nullptr;       // owned through Alloc/FreeRecordBuffer
  TRecordBuffer scratch_ = nullptr;      // owned
  TRecordBuffer temp_ = nullptr;         // owned
  TRecordBuffer calc_buffer_ = nullptr;  // not owned: one of the above during dsCalcFields
  TBookmark insert_return_;              // the record to go back to when an insert is cancelled
  std::string filter_text_;
  bool filtered_ = false;
  TFilterOptions filter_options_;
  int disable_count_ = 0;
  TDataSetState disable_state_ = dsInactive;
  bool events_held_ = false;
  std::vector<TDataSource*> sources_;  // not owned: each source unregisters itself
};

// ---------------------------------------------------------------------------------
// Data sources and links

// Connects a dataset to data links (views, detail datasets). Not owned by either side.
class TDataSource {
 public:
  TDataSource() = default;
  TDataSource(const TDataSource&) = delete;
  TDataSource& operator=(const TDataSource&) = delete;
  virtual ~TDataSource();

  TDataSet* DataSet() const { return dataset_; }
  void SetDataSet(TDataSet* Value);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool Value);
  bool AutoEdit() const { return auto_edit_; }
  void SetAutoEdit(bool Value) { auto_edit_ = Value; }
  TDataSetState State() const { return state_; }
  // True when DataSet is this source's dataset or a master of it, followed upwards.
  bool IsLinkedTo(TDataSet* DataSet) const;
  void Edit();  // puts the dataset into edit state when AutoEdit allows it

  TNotifyEvent OnStateChange;
  std::function<void(TDataSource* Sender, TField* Field)> OnDataChange;
  TNotifyEvent OnUpdateData;

 private:
  friend class TDataSet;
  friend class TDataLink;
  void data_event(TDataEvent event, intptr_t info);
  void update_state();
  void add_link(TDataLink* link);
  void remove_link(TDataLink* link);

  TDataSet* dataset_ = nullptr;  // not owned
  bool enabled_ = true;
  bool auto_edit_ = true;
  TDataSetState state_ = dsInactive;
  std::vector<TDataLink*> links_;  // not owned: each link unregisters itself
};

// One observer of a data source. Descendants override the notifications.
class TDataLink {
 public:
  TDataLink() = default;
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;
  virtual ~TDataLink();

  TDataSource* DataSource() const { return source_; }
  void SetDataSource(TDataSource* Value);
  TDataSet* DataSet() const;
  bool Active() const { return active_; }
  bool Editing() const { return editing_; }
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool Value) { read_only_ = Value; }
  int ActiveRecord() const { return 0; }
  int RecordCount() const;
  bool Edit();  // the dataset in edit state (through the source); false if refused
  void UpdateRecord();

 protected:
  virtual void ActiveChanged() {}
  virtual void CheckBrowseMode() {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  virtual void DataSetScrolled(int /*Distance*/) { DataSetChanged(); }
  virtual void EditingChanged() {}
  virtual void FocusControl(TField* /*Field*/) {}
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void RecordChanged(TField* /*Field*/) {}
  virtual void UpdateData() {}

 private:
  friend class TDataSource;
  void data_event(TDataEvent event, intptr_t info);
  void update_state();

  TDataSource* source_ = nullptr;  // not owned
  bool active_ = false;
  bool editing_ = false;
  bool read_only_ = false;
  bool updating_ = false;
};

// The link a detail dataset keeps to its master: FieldNames names the master's
// fields (";"-separated); OnMasterChange runs when the master moves or one of those
// fields changes, OnMasterDisable when the master closes or the link is detached.
class TMasterDataLink : public TDataLink {
 public:
  explicit TMasterDataLink(TDataSet* DataSet) : detail_(DataSet) {}
  TDataSet* DetailDataSet() const { return detail_; }
  const std::string& FieldNames() const { return field_names_; }
  void SetFieldNames(const std::string& Value);
  const std::vector<TField*>& Fields() const { return fields_; }

  TNotifyEvent OnMasterChange;
  TNotifyEvent OnMasterDisable;

 protected:
  void ActiveChanged() override;
  void CheckBrowseMode() override;
  void LayoutChanged() override { ActiveChanged(); }
  void RecordChanged(TField* Field) override;

 private:
  TDataSet* detail_;  // not owned: the detail owns the link
  std::string field_names_;
  std::vector<TField*> fields_;  // not owned: the master's fields
};
