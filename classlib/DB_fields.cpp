// Fields: conversions between the native buffer formats and the As... forms.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "classlib/DB.h"
#include "classlib/Numbers.h"
#include "classlib/Text.h"

namespace {

// Reads a date/time text: d-m-y or d/m/y (or y-m-d with a four-digit first part),
// then an optional time h:n[:s[.z]]; a time alone is accepted too.
bool parse_date_time(std::string_view text, TDateTime& out) {
  // The text is trimmed; everything up to the first space is checked for a colon to decide whether
  // a date part comes first.
  std::string s = Text::Trim(text);
  size_t i = 0;
  // Reads at most 9 digits, which keeps v inside int; digits reports how many were read.
  auto number = [&](int& v, int& digits) {
    v = 0;
    digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 9) {
      v = v * 10 + (s[i] - '0');
      ++i;
      ++digits;
    }
    return digits > 0;
  };
  TDateTime date = 0;
  bool have_date = false;
  int a = 0, b = 0, c = 0, da = 0, db = 0, dc = 0;
  const size_t date_end = s.find(' ');
  const std::string_view first(s.data(), date_end == std::string::npos ? s.size() : date_end);
  // Without a colon the first part must be a date: three numbers joined by the same separator,
  // '-', '/' or '.'.
  if (first.find(':') == std::string_view::npos) {
    if (!number(a, da) || i >= s.size() || (s[i] != '-' && s[i] != '/' && s[i] != '.'))
      return false;
    const char sep = s[i++];
    if (!number(b, db) || i >= s.size() || s[i] != sep) return false;
    ++i;
    if (!number(c, dc)) return false;
    int year = 0, month = 0, day = 0;
    // A four-digit first number reads as y-m-d; otherwise the order is d-m-y.
    if (da == 4) {
      year = a;
      month = b;
      day = c;
    } else {
      day = a;
      month = b;
      year = c;
      // A year of one or two digits is placed in the 100-year window starting 50 years before the
      // current year: base's century is added, and a year still below base moves one century up.
      if (dc <= 2) {
        int now_year = 0, m = 0, d = 0;
        DateTime::DecodeDate(DateTime::Now(), now_year, m, d);
        const int base = now_year - 50;
        year += base / 100 * 100;
        if (year < base) year += 100;
      }
    }
    // An impossible date such as 31-4 fails TryEncodeDate and the whole parse.
    if (!DateTime::TryEncodeDate(year, month, day, date)) return false;
    have_date = true;
    while (i < s.size() && s[i] == ' ') ++i;
  }
  TDateTime time = 0;
  if (i < s.size()) {
    int h = 0, n = 0, sec = 0, ms = 0, d1 = 0, d2 = 0, d3 = 0, d4 = 0;
    // The time needs hours and minutes; seconds and a fraction are optional.
    if (!number(h, d1) || i >= s.size() || s[i] != ':') return false;
    ++i;
    if (!number(n, d2)) return false;
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!number(sec, d3)) return false;
      if (i < s.size() && s[i] == '.') {
        ++i;
        // The fraction has at most three digits and is scaled to milliseconds: ".5" gives 500,
        // ".05" gives 50.
        if (!number(ms, d4) || d4 > 3) return false;
        while (d4++ < 3) ms *= 10;
      }
    }
    // Anything left after the time, such as a second space, fails the parse.
    if (i != s.size()) return false;
    if (!DateTime::TryEncodeTime(h, n, sec, ms, time)) return false;
  } else if (!have_date) {
    return false;
  }
  // For a date below zero the time is subtracted, so its fraction still counts away from zero; a
  // time alone is returned as it is.
  out = have_date ? (date >= 0 ? date + time : date - time) : time;
  return true;
}

std::string date_time_text(TFieldType type, TDateTime dt) {
  // Date fields use format ddddd, time fields tt, any other type c.
  switch (type) {
    case ftDate:
      return DateTime::FormatDateTime("ddddd", dt);
    case ftTime:
      return DateTime::FormatDateTime("tt", dt);
    default:
      return DateTime::FormatDateTime("c", dt);
  }
}

std::string float_text(double v, int precision) {
  // A precision outside 1..15 falls back to 15 significant digits.
  return Format("%.*g", precision > 0 && precision <= 15 ? precision : 15, v);
}

}  // namespace

// --- TField

TField::TField(TFieldType DataType, int Size) : data_type_(DataType), size_(Size) {}

void TField::SetFieldName(std::string Value) {
  // A field cannot be renamed while its dataset is open.
  if (dataset_ && dataset_->Active()) DB::DatabaseError(DB::kDataSetOpen);
  field_name_ = std::move(Value);
}

int TField::Index() const { return dataset_ ? dataset_->Fields().IndexOf(this) : -1; }

bool TField::IsIndexField() const {
  // Only data fields on a dataset ask the dataset whether they are index fields.
  return dataset_ && field_kind_ == fkData && dataset_->GetIsIndexField(const_cast<TField*>(this));
}

bool TField::IsBlob() const {
  switch (data_type_) {
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftFmtMemo:
    case ftTypedBinary:
      return true;
    default:
      return false;
  }
}

bool TField::GetData(void* Buffer) const {
  // Without an open dataset a field reads as null.
  if (!dataset_ || !dataset_->Active()) return false;
  return dataset_->GetFieldData(const_cast<TField*>(this), Buffer);
}

void TField::SetData(const void* Buffer) {
  // Writing raises an error without a dataset or with a closed one.
  check_writable();
  dataset_->SetFieldData(this, Buffer);
}

void TField::Validate(const void* /*Buffer*/) {
  if (OnValidate) OnValidate(this);
}

void TField::Change() {
  if (OnChange) OnChange(this);
}

bool TField::IsNull() const {
  // A buffer of at least 8 bytes receives the value; only whether GetData succeeds matters.
  std::vector<char> buf(static_cast<size_t>(std::max(DataSize(), 8)));
  return !GetData(buf.data());
}

void TField::access_error(const char* type_name) const {
  DB::DatabaseErrorFmt(DB::kFieldAccessError, DisplayName(), type_name);
}

void TField::check_writable() const {
  if (!dataset_) DB::DatabaseErrorFmt("Field '%s' has no dataset", DisplayName());
  if (!dataset_->Active()) DB::DatabaseError(DB::kDataSetClosed);
}

// The base class converts nothing: each As accessor and setter raises kFieldAccessError with the
// field and type, and the field classes below override the ones they support.
std::string TField::AsString() const { access_error("String"); }
double TField::AsFloat() const { access_error("Float"); }
int64_t TField::AsInteger() const { access_error("Integer"); }
bool TField::AsBoolean() const { access_error("Boolean"); }
TDateTime TField::AsDateTime() const { access_error("DateTime"); }
void TField::SetAsString(std::string_view) { access_error("String"); }
void TField::SetAsFloat(double) { access_error("Float"); }
void TField::SetAsInteger(int64_t) { access_error("Integer"); }
void TField::SetAsBoolean(bool) { access_error("Boolean"); }
void TField::SetAsDateTime(TDateTime) { access_error("DateTime"); }

void TField::Clear() { SetData(nullptr); }

DB::Value TField::AsValue() const {
  // Null gives an empty Value; every numeric type becomes a number through AsFloat, date and time
  // types a date, all others text.
  if (IsNull()) return DB::Value();
  switch (data_type_) {
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftAutoInc:
    case ftLargeint:
    case ftFloat:
    case ftCurrency:
    case ftBCD:
      return DB::Value(AsFloat());
    case ftBoolean:
      return DB::Value(AsBoolean());
    case ftDate:
    case ftTime:
    case ftDateTime:
      return DB::Value::Date(AsDateTime());
    default:
      return DB::Value(AsString());
  }
}

void TField::SetAsValue(const DB::Value& Value) {
  // Each kind goes to the matching setter, so the field's own conversion and range rules apply;
  // kNull clears.
  switch (Value.kind) {
    case DB::Value::kNull:
      Clear();
      break;
    case DB::Value::kString:
      SetAsString(Value.str);
      break;
    case DB::Value::kNumber:
      SetAsFloat(Value.num);
      break;
    case DB::Value::kBoolean:
      SetAsBoolean(Value.boolean);
      break;
    case DB::Value::kDateTime:
      SetAsDateTime(Value.num);
      break;
  }
}

// --- TStringField

bool TStringField::IsNull() const { return !GetData(nullptr) || AsString().empty(); }

std::string TStringField::AsString() const {
  // One byte beyond DataSize stays zero and strnlen stops at DataSize, so text filling the whole
  // slot still ends; trailing zeros are cut.
  std::vector<char> buf(static_cast<size_t>(DataSize()) + 1, '\0');
  if (!GetData(buf.data())) return std::string();
  return std::string(buf.data(), strnlen(buf.data(), static_cast<size_t>(DataSize())));
}

double TStringField::AsFloat() const {
  // Blank text converts to 0 instead of going through StrToFloat.
  const std::string s = Text::Trim(AsString());
  return s.empty() ? 0.0 : Numbers::StrToFloat(s);
}

int64_t TStringField::AsInteger() const {
  const std::string s = Text::Trim(AsString());
  return s.empty() ? 0 : Numbers::StrToInt64(s);
}

bool TStringField::AsBoolean() const {
  const std::string s = Text::Trim(AsString());
  if (s.empty()) return false;
  // Only the first character decides: "yes" and "Tr" give true, "no" gives false, and "1" raises
  // EConvertError.
  switch (s[0]) {
    case 'T':
    case 't':
    case 'Y':
    case 'y':
      return true;
    case 'F':
    case 'f':
    case 'N':
    case 'n':
      return false;
    default:
      throw EConvertError(DB::kInvalidBoolValue, s, DisplayName());
  }
}

TDateTime TStringField::AsDateTime() const {
  const std::string s = AsString();
  TDateTime dt = 0;
  // Blank text reads as 0, not as an error.
  if (Text::Trim(s).empty()) return 0;
  if (!parse_date_time(s, dt)) throw EConvertError("'%s' is not a valid date and time", s);
  return dt;
}

void TStringField::SetAsString(std::string_view Value) {
  std::vector<char> buf(static_cast<size_t>(DataSize()), '\0');
  // Text longer than Size() is cut: with Size 5, "abcdefg" stores "abcde"; the rest of the buffer
  // stays zero.
  const size_t n = std::min(Value.size(), static_cast<size_t>(Size()));
  std::memcpy(buf.data(), Value.data(), n);
  SetData(buf.data());
}

// Numbers are stored as text with 15 significant digits.
void TStringField::SetAsFloat(double Value) { SetAsString(float_text(Numbers::Check(Value), 15)); }
void TStringField::SetAsInteger(int64_t Value) { SetAsString(Text::IntToStr(Value)); }
// Booleans are stored as "T" or "F", which AsBoolean reads back.
void TStringField::SetAsBoolean(bool Value) { SetAsString(Value ? "T" : "F"); }
void TStringField::SetAsDateTime(TDateTime Value) {
  SetAsString(date_time_text(ftDateTime, Value));
}

// --- TIntegerField

TIntegerField::TIntegerField(TFieldType DataType) : TNumericField(DataType, 0) {}

bool TIntegerField::get_value(int64_t& out) const {
  char buf[8] = {};
  if (!GetData(buf)) return false;
  // The value is read at the type's width: 2 bytes for ftSmallint and ftWord, ftWord unsigned, 8
  // for ftLargeint, 4 for every other type.
  switch (DataType()) {
    case ftSmallint: {
      int16_t v;
      std::memcpy(&v, buf, 2);
      out = v;
      break;
    }
    case ftWord: {
      uint16_t v;
      std::memcpy(&v, buf, 2);
      out = v;
      break;
    }
    case ftLargeint: {
      int64_t v;
      std::memcpy(&v, buf, 8);
      out = v;
      break;
    }
    default: {
      int32_t v;
      std::memcpy(&v, buf, 4);
      out = v;
      break;
    }
  }
  return true;
}

bool TIntegerField::IsNull() const {
  int64_t v;
  return !get_value(v);
}

std::string TIntegerField::AsString() const {
  int64_t v = 0;
  return get_value(v) ? Text::IntToStr(v) : std::string();
}

double TIntegerField::AsFloat() const { return static_cast<double>(AsInteger()); }

int64_t TIntegerField::AsInteger() const {
  int64_t v = 0;
  return get_value(v) ? v : 0;
}

bool TIntegerField::AsBoolean() const { return AsInteger() != 0; }

void TIntegerField::SetAsString(std::string_view Value) {
  const std::string s = Text::Trim(Value);
  // Blank text clears the field; text that is not an integer raises EConvertError.
  if (s.empty()) {
    Clear();
    return;
  }
  int64_t v = 0;
  if (!Numbers::TryStrToInt64(s, v)) throw EConvertError("'%s' is not a valid integer value", s);
  SetAsInteger(v);
}

void TIntegerField::range(int64_t& lo, int64_t& hi) const {
  switch (DataType()) {
    case ftSmallint:
      lo = -32768;
      hi = 32767;
      break;
    case ftWord:
      lo = 0;
      hi = 65535;
      break;
    case ftLargeint:
      lo = std::numeric_limits<int64_t>::min();
      hi = std::numeric_limits<int64_t>::max();
      break;
    default:
      lo = std::numeric_limits<int32_t>::min();
      hi = std::numeric_limits<int32_t>::max();
      break;
  }
  // MinValue/MaxValue narrow the range of the type; they never widen it.
  if (min_value_ != 0 || max_value_ != 0) {
    // With ftSmallint, MinValue 0 and MaxValue 100000 give the range 0..32767.
    lo = std::max(lo, min_value_);
    hi = std::min(hi, max_value_);
  }
}

void TIntegerField::SetAsFloat(double Value) {
  Numbers::Check(Value);
  // Beyond the 64-bit range a value cannot be rounded to an integer at all: it is
  // out of the range of every integer field.
  if (!(std::fabs(Value) < 9.2e18)) {
    // The negated comparison sends NaN here as well.
    int64_t lo, hi;
    range(lo, hi);
    throw ERangeError(DB::kFieldRangeError, Format("%g", Value), DisplayName(), Text::IntToStr(lo),
                      Text::IntToStr(hi));
  }
  // Inside that bound the value is rounded by RoundHalfEven and then range-checked as an integer.
  SetAsInteger(Numbers::RoundHalfEven(Value));
}

void TIntegerField::SetAsInteger(int64_t Value) {
  int64_t lo, hi;
  range(lo, hi);
  // Out of range raises ERangeError with the value and both bounds; nothing is written.
  if (Value < lo || Value > hi)
    throw ERangeError(DB::kFieldRangeError, Text::IntToStr(Value), DisplayName(),
                      Text::IntToStr(lo), Text::IntToStr(hi));
  // Writes at the same widths get_value reads.
  char buf[8] = {};
  switch (DataType()) {
    case ftSmallint: {
      const auto v = static_cast<int16_t>(Value);
      std::memcpy(buf, &v, 2);
      break;
    }
    case ftWord: {
      const auto v = static_cast<uint16_t>(Value);
      std::memcpy(buf, &v, 2);
      break;
    }
    case ftLargeint:
      std::memcpy(buf, &Value, 8);
      break;
    default: {
      const auto v = static_cast<int32_t>(Value);
      std::memcpy(buf, &v, 4);
      break;
    }
  }
  SetData(buf);
}

void TIntegerField::SetAsBoolean(bool Value) { SetAsInteger(Value ? 1 : 0); }

// --- TFloatField

bool TFloatField::get_value(double& out) const {
  char buf[8] = {};
  if (!GetData(buf)) return false;
  std::memcpy(&out, buf, 8);
  return true;
}

bool TFloatField::IsNull() const {
  double v;
  return !get_value(v);
}

std::string TFloatField::AsString() const {
  double v = 0;
  return get_value(v) ? float_text(v, precision_) : std::string();
}

double TFloatField::AsFloat() const {
  double v = 0;
  return get_value(v) ? v : 0.0;
}

int64_t TFloatField::AsInteger() const { return Numbers::RoundHalfEven(AsFloat()); }
bool TFloatField::AsBoolean() const { return AsFloat() != 0.0; }

void TFloatField::SetAsString(std::string_view Value) {
  const std::string s = Text::Trim(Value);
  if (s.empty()) {
    Clear();
    return;
  }
  // Blank text clears; other text is converted before the range check.
  SetAsFloat(Numbers::StrToFloat(s));
}

void TFloatField::SetAsFloat(double Value) {
  Numbers::Check(Value);
  // Bounds apply only when MinValue or MaxValue is non-zero; the error shows them at the field's
  // precision.
  if ((min_value_ != 0 || max_value_ != 0) && (Value < min_value_ || Value > max_value_))
    throw ERangeError(DB::kFieldRangeError, float_text(Value, precision_), DisplayName(),
                      float_text(min_value_, precision_), float_text(max_value_, precision_));
  char buf[8];
  std::memcpy(buf, &Value, 8);
  SetData(buf);
}

void TFloatField::SetAsInteger(int64_t Value) { SetAsFloat(static_cast<double>(Value)); }
void TFloatField::SetAsBoolean(bool Value) { SetAsFloat(Value ? 1.0 : 0.0); }

// --- TBooleanField

bool TBooleanField::get_value(bool& out) const {
  // The native boolean is a 2-byte integer; any non-zero value reads as true.
  char buf[2] = {};
  if (!GetData(buf)) return false;
  int16_t v;
  std::memcpy(&v, buf, 2);
  out = v != 0;
  return true;
}

bool TBooleanField::IsNull() const {
  bool v;
  return !get_value(v);
}

std::string TBooleanField::AsString() const {
  bool v = false;
  if (!get_value(v)) return std::string();
  return v ? "True" : "False";
}

bool TBooleanField::AsBoolean() const {
  bool v = false;
  return get_value(v) && v;
}

double TBooleanField::AsFloat() const { return AsBoolean() ? 1.0 : 0.0; }
int64_t TBooleanField::AsInteger() const { return AsBoolean() ? 1 : 0; }

void TBooleanField::SetAsString(std::string_view Value) {
  const std::string s = Text::UpperCase(Text::Trim(Value));
  if (s.empty()) {
    Clear();
    return;
  }
  // Any non-empty prefix of TRUE or FALSE counts: "T", "TR" and "TRUE" give true, "FA" false; Y,
  // YES, .T., .Y. and their negatives count only whole.
  const auto prefix_of = [&](std::string_view word) {
    return s.size() <= word.size() && word.substr(0, s.size()) == s;
  };
  if (prefix_of("TRUE") || s == "Y" || s == "YES" || s == ".T." || s == ".Y.") {
    SetAsBoolean(true);
  } else if (prefix_of("FALSE") || s == "N" || s == "NO" || s == ".F." || s == ".N.") {
    SetAsBoolean(false);
  } else {
    // Anything else raises EConvertError with the trimmed text.
    throw EConvertError(DB::kInvalidBoolValue, Text::Trim(Value), DisplayName());
  }
}

void TBooleanField::SetAsBoolean(bool Value) {
  // True is stored as -1, all bits set.
  const int16_t v = Value ? -1 : 0;
  char buf[2];
  std::memcpy(buf, &v, 2);
  SetData(buf);
}

void TBooleanField::SetAsInteger(int64_t Value) { SetAsBoolean(Value != 0); }
void TBooleanField::SetAsFloat(double Value) { SetAsBoolean(Numbers::Check(Value) != 0.0); }

// --- TDateTimeField

bool TDateTimeField::get_value(TDateTime& out) const {
  char buf[8] = {};
  if (!GetData(buf)) return false;
  // ftDate holds an int32 day number, ftTime an int32 count of milliseconds, other types a double
  // converted by native_to_datetime.
  switch (DataType()) {
    case ftDate: {
      int32_t days;
      std::memcpy(&days, buf, 4);
      out = DB::native_to_date(days);
      break;
    }
    case ftTime: {
      int32_t ms;
      std::memcpy(&ms, buf, 4);
      // Milliseconds since midnight are divided by kMSecsPerDay to give the time as part of a day.
      out = ms / DateTime::kMSecsPerDay;
      break;
    }
    default: {
      double ms;
      std::memcpy(&ms, buf, 8);
      out = DB::native_to_datetime(ms);
      break;
    }
  }
  return true;
}

bool TDateTimeField::IsNull() const {
  TDateTime v;
  return !get_value(v);
}

std::string TDateTimeField::AsString() const {
  TDateTime v = 0;
  return get_value(v) ? date_time_text(DataType(), v) : std::string();
}

double TDateTimeField::AsFloat() const { return AsDateTime(); }

TDateTime TDateTimeField::AsDateTime() const {
  TDateTime v = 0;
  return get_value(v) ? v : 0.0;
}

void TDateTimeField::SetAsString(std::string_view Value) {
  // Blank text clears; unparsable text raises EConvertError.
  if (Text::Trim(Value).empty()) {
    Clear();
    return;
  }
  TDateTime dt = 0;
  if (!parse_date_time(Value, dt))
    throw EConvertError("'%s' is not a valid date and time", Text::Trim(Value));
  SetAsDateTime(dt);
}

void TDateTimeField::SetAsFloat(double Value) { SetAsDateTime(Numbers::Check(Value)); }

void TDateTimeField::SetAsDateTime(TDateTime Value) {
  char buf[8] = {};
  switch (DataType()) {
    case ftDate: {
      const int32_t days = DB::date_to_native(Value);
      std::memcpy(buf, &days, 4);
      break;
    }
    case ftTime: {
      DB::date_to_native(Value);  // range check
      // Only the time of day, in milliseconds, is stored.
      const int32_t ms = DateTime::DateTimeToTimeStamp(Value).Time;
      std::memcpy(buf, &ms, 4);
      break;
    }
    default: {
      const double ms = DB::datetime_to_native(Value);
      std::memcpy(buf, &ms, 8);
      break;
    }
  }
  SetData(buf);
}

// --- TBlobField

bool TBlobField::IsNull() const {
  char buf[8] = {};
  // Null test only; the buffer's contents are not used.
  return !GetData(buf);
}

std::string TBlobField::AsString() const {
  // A closed dataset or one without a blob stream gives empty text.
  if (!DataSet() || !DataSet()->Active()) return std::string();
  std::unique_ptr<TStream> s = DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
  return s ? s->read_all() : std::string();
}

void TBlobField::SetAsString(std::string_view Value) {
  check_writable();
  std::unique_ptr<TStream> s = DataSet()->CreateBlobStream(this, bmWrite);
  // No writable stream means the field cannot take text, raising kFieldAccessError.
  if (!s) access_error("String");
  s->write_text(Value);
  s->Commit();
}

void TBlobField::Clear() {
  check_writable();
  // A write stream committed with nothing written empties the blob; without a stream nothing
  // happens.
  std::unique_ptr<TStream> s = DataSet()->CreateBlobStream(this, bmWrite);
  if (s) s->Commit();
}

int64_t TBlobField::BlobSize() const {
  if (!DataSet() || !DataSet()->Active()) return 0;
  std::unique_ptr<TStream> s = DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
  // 0 when the dataset is closed or has no stream.
  return s ? s->Size() : 0;
}

void TBlobField::LoadFromStream(TStream& Stream) {
  check_writable();
  // The whole source stream is read into memory, then written through SetAsString.
  const std::string bytes = Stream.read_all();
  SetAsString(bytes);
}

void TBlobField::SaveToStream(TStream& Stream) const {
  // A closed dataset writes empty text.
  const std::string bytes = AsString();
  Stream.write_text(bytes);
}
