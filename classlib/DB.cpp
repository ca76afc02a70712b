// Shared parts of the dataset framework: messages, values, native date forms, field
// and index definitions, the field list.
#include "classlib/DB.h"

#include <cmath>

#include "classlib/Text.h"

namespace DB {

// Always throws; it is declared [[noreturn]], which lets callers such as CreateField go on as if
// an error branch cannot fall through.
void DatabaseError(const std::string& Message) { throw EDatabaseError(Message); }

// ftUnknown, and any value outside the enumeration, fall out of the switch to "Unknown".
const char* field_type_name(TFieldType type) {
  switch (type) {
    case ftString:
      return "String";
    case ftSmallint:
      return "Smallint";
    case ftInteger:
      return "Integer";
    case ftWord:
      return "Word";
    case ftBoolean:
      return "Boolean";
    case ftFloat:
      return "Float";
    case ftCurrency:
      return "Currency";
    case ftBCD:
      return "BCD";
    case ftDate:
      return "Date";
    case ftTime:
      return "Time";
    case ftDateTime:
      return "DateTime";
    case ftBytes:
      return "Bytes";
    case ftVarBytes:
      return "VarBytes";
    case ftAutoInc:
      return "AutoInc";
    case ftBlob:
      return "Blob";
    case ftMemo:
      return "Memo";
    case ftGraphic:
      return "Graphic";
    case ftFmtMemo:
      return "FmtMemo";
    case ftTypedBinary:
      return "TypedBinary";
    case ftFixedChar:
      return "FixedChar";
    case ftWideString:
      return "WideString";
    case ftLargeint:
      return "Largeint";
    case ftUnknown:
      break;
  }
  return "Unknown";
}

// Text types add one byte for the terminating zero (ftString size 10 takes 11); blob, memo,
// graphic, typed-binary and unknown types take 0 because their value lives outside the record
// buffer.
int native_size(TFieldType type, int size) {
  switch (type) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
      return size + 1;
    case ftSmallint:
    case ftWord:
    case ftBoolean:
      return 2;
    case ftInteger:
    case ftAutoInc:
    case ftDate:
    case ftTime:
      return 4;
    case ftLargeint:
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftDateTime:
      return 8;
    case ftBytes:
    case ftVarBytes:
      return size;
    default:
      return 0;
  }
}

// Kinds must match first, so Value(1) differs from Value(true) and from a date 1.0; numbers and
// dates both compare num as doubles.
bool Value::operator==(const Value& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case kNull:
      return true;
    case kString:
      return str == other.str;
    case kBoolean:
      return boolean == other.boolean;
    default:
      return num == other.num;
  }
}

namespace {
// TDateTime of 1 January 0001 and of the day after 31 December 9999.
constexpr double kMinDateTime = -693593.0;
// Exclusive upper bound.
constexpr double kMaxDateTime = 2958466.0;

// Written as a negated range test so that NaN, which fails every comparison, is also rejected.
void check_date_range(TDateTime dt) {
  if (!(dt >= kMinDateTime && dt < kMaxDateTime))
    throw EConvertError("Invalid argument to date encode");
}
}  // namespace

// Only the Date part of the time stamp is kept; the time of day is dropped.
int32_t date_to_native(TDateTime dt) {
  check_date_range(dt);
  return DateTime::DateTimeToTimeStamp(dt).Date;
}

// No range check on this side; the day count is shifted by kDateDelta.
TDateTime native_to_date(int32_t days) {
  return static_cast<TDateTime>(days) - DateTime::kDateDelta;
}

// The whole time stamp, date and time of day, as milliseconds.
double datetime_to_native(TDateTime dt) {
  check_date_range(dt);
  return DateTime::TimeStampToMSecs(DateTime::DateTimeToTimeStamp(dt));
}

TDateTime native_to_datetime(double msecs) {
  return DateTime::TimeStampToDateTime(DateTime::MSecsToTimeStamp(msecs));
}

// The <= bound visits the segment after the last ';' even when it is empty: "A;;B " yields "A",
// "B"; an empty input yields nothing.
std::vector<std::string> split_field_names(std::string_view names) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= names.size()) {
    size_t end = names.find(';', start);
    if (end == std::string_view::npos) end = names.size();
    std::string name = Text::Trim(names.substr(start, end - start));
    if (!name.empty()) out.push_back(std::move(name));
    start = end + 1;
  }
  return out;
}

}  // namespace DB

// --- field definitions

TFieldDef::TFieldDef(TFieldDefs* Owner, std::string Name, TFieldType DataType, int Size,
                     bool Required, int FieldNo)
    : owner_(Owner),
      name_(std::move(Name)),
      data_type_(DataType),
      size_(Size),
      required_(Required),
      field_no_(FieldNo) {}

// Chooses the field class by data type; ftUnknown throws, so f is never null afterwards. Precision
// is copied only to float fields and only when positive; otherwise the field keeps its own
// default.
TField* TFieldDef::CreateField(TDataSet* DataSet) {
  std::unique_ptr<TField> f;
  switch (data_type_) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
      f = std::make_unique<TStringField>(size_, data_type_);
      break;
    case ftSmallint:
      f = std::make_unique<TSmallintField>();
      break;
    case ftInteger:
      f = std::make_unique<TIntegerField>();
      break;
    case ftWord:
      f = std::make_unique<TWordField>();
      break;
    case ftAutoInc:
      f = std::make_unique<TAutoIncField>();
      break;
    case ftLargeint:
      f = std::make_unique<TLargeintField>();
      break;
    case ftBoolean:
      f = std::make_unique<TBooleanField>();
      break;
    case ftFloat:
      f = std::make_unique<TFloatField>();
      break;
    case ftCurrency:
      f = std::make_unique<TCurrencyField>();
      break;
    case ftBCD:
      f = std::make_unique<TBCDField>();
      break;
    case ftDate:
      f = std::make_unique<TDateField>();
      break;
    case ftTime:
      f = std::make_unique<TTimeField>();
      break;
    case ftDateTime:
      f = std::make_unique<TDateTimeField>();
      break;
    case ftMemo:
    case ftFmtMemo:
      f = std::make_unique<TMemoField>();
      break;
    case ftGraphic:
      f = std::make_unique<TGraphicField>();
      break;
    case ftBlob:
    case ftBytes:
    case ftVarBytes:
    case ftTypedBinary:
      f = std::make_unique<TBlobField>(data_type_);
      break;
    case ftUnknown:
      DB::DatabaseErrorFmt("Field '%s' is of an unknown type", name_);
  }
  f->SetFieldName(name_);
  f->SetRequired(required_);
  if (auto* ff = dynamic_cast<TFloatField*>(f.get()); ff && precision_ > 0)
    ff->SetPrecision(precision_);
  // Add throws on an open dataset or a duplicate name, destroying f; on success the dataset's
  // field list owns the field.
  TField* raw = DataSet->Fields().Add(std::move(f));
  // is_default_ runs parallel to items_, and Add has just appended, so back() is this field's
  // entry.
  DataSet->Fields().is_default_.back() = true;
  return raw;
}

// A case-insensitive duplicate throws; Count()+1 is taken before the push, so the first definition
// gets FieldNo 1.
TFieldDef* TFieldDefs::Add(const std::string& Name, TFieldType DataType, int Size, bool Required) {
  if (IndexOf(Name) >= 0) DB::DatabaseErrorFmt(DB::kDuplicateFieldName, Name);
  items_.push_back(std::make_unique<TFieldDef>(this, Name, DataType, Size, Required, Count() + 1));
  return items_.back().get();
}

void TFieldDefs::Clear() { items_.clear(); }

int TFieldDefs::IndexOf(std::string_view Name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (Text::IsoSameText(items_[i]->Name(), Name)) return static_cast<int>(i);
  return -1;
}

TFieldDef* TFieldDefs::Find(std::string_view Name) const {
  const int i = IndexOf(Name);
  if (i < 0) DB::DatabaseErrorFmt(DB::kFieldNotFound, Name);
  return items_[static_cast<size_t>(i)].get();
}

// Unlike TIndexDefs::Update, this does not set updated_; it relies on InitFieldDefs to mark the
// definitions up to date.
void TFieldDefs::Update() {
  if (!updated_ && dataset_) dataset_->InitFieldDefs();
}

// --- index definitions

TIndexDef* TIndexDefs::Add(const std::string& Name, const std::string& Fields,
                           TIndexOptions Options) {
  items_.push_back(std::make_unique<TIndexDef>(Name, Fields, Options));
  return items_.back().get();
}

void TIndexDefs::Clear() { items_.clear(); }

// The self check keeps clear() from emptying the source before it is read; only name, fields and
// options are copied, not updated_.
void TIndexDefs::Assign(const TIndexDefs& Source) {
  if (&Source == this) return;
  items_.clear();
  for (const auto& d : Source.items_) Add(d->Name(), d->Fields(), d->Options());
}

int TIndexDefs::IndexOf(std::string_view Name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (Text::IsoSameText(items_[i]->Name(), Name)) return static_cast<int>(i);
  return -1;
}

TIndexDef* TIndexDefs::Find(std::string_view Name) const {
  const int i = IndexOf(Name);
  if (i < 0) DB::DatabaseErrorFmt(DB::kIndexNotFound, Name);
  return items_[static_cast<size_t>(i)].get();
}

// Runs the dataset's rebuild at most once until SetUpdated(false) marks the definitions stale
// again.
void TIndexDefs::Update() {
  if (updated_ || !dataset_) return;
  dataset_->UpdateIndexDefs();
  updated_ = true;
}

// --- the field list

TField* TFields::operator[](int Index) const {
  if (Index < 0 || Index >= Count()) throw ERangeError("List index out of bounds (%d)", Index);
  return items_[static_cast<size_t>(Index)].get();
}

TField* TFields::FindField(std::string_view FieldName) const {
  for (const auto& f : items_)
    if (Text::IsoSameText(f->FieldName(), FieldName)) return f.get();
  return nullptr;
}

TField* TFields::FieldByName(std::string_view FieldName) const {
  TField* f = FindField(FieldName);
  if (!f) DB::DatabaseErrorFmt(DB::kFieldNotFound, FieldName);
  return f;
}

// First field with that number, or nullptr; calculated fields carry numbers <= 0.
TField* TFields::FieldByNumber(int FieldNo) const {
  for (const auto& f : items_)
    if (f->FieldNo() == FieldNo) return f.get();
  return nullptr;
}

int TFields::IndexOf(const TField* Field) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == Field) return static_cast<int>(i);
  return -1;
}

// Allowed with no dataset, or while the dataset is inactive or opening; the name check is
// case-insensitive. The field is pointed at this list's dataset and marked non-default, which
// keeps is_default_ parallel.
TField* TFields::Add(std::unique_ptr<TField> Field) {
  if (dataset_ && dataset_->State() != dsInactive && dataset_->State() != dsOpening)
    DB::DatabaseError(DB::kDataSetOpen);
  if (FindField(Field->FieldName()))
    DB::DatabaseErrorFmt(DB::kDuplicateFieldName, Field->FieldName());
  Field->dataset_ = dataset_;
  items_.push_back(std::move(Field));
  is_default_.push_back(false);
  return items_.back().get();
}

// An unknown pointer is ignored; erasing destroys the field, so the caller's pointer is invalid
// afterwards.
void TFields::Remove(TField* Field) {
  const int i = IndexOf(Field);
  if (i < 0) return;
  items_.erase(items_.begin() + i);
  is_default_.erase(is_default_.begin() + i);
}

// Destroys every field and its default flag together, keeping both vectors the same length.
void TFields::Clear() {
  items_.clear();
  is_default_.clear();
}
