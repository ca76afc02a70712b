/*
 * Implements Variant's readings, comparison and arithmetic. Each As* reading switches on type_ and
 * reads the union member its setter filled, or text_ for texts. AsInteger's fallback and the
 * arithmetic helpers go through AsDouble, so a Null operand raises EVariantError there, and bad
 * text raises from the number parser. Compare puts Null first, then settles unassigned values,
 * booleans and text pairs before falling back to comparing double readings.
 */
#include "classlib/Variant.h"

#include <cmath>

#include "classlib/Format.h"
#include "classlib/Numbers.h"
#include "classlib/Text.h"

namespace {

[[noreturn]] void cannot_convert(VarType from, const char* to) {
  throw EVariantError("Could not convert variant of type (%s) into type (%s)",
                      Variant::TypeName(from), to);
}

bool text_to_boolean(std::string_view s) {
  // The text is trimmed and case-folded before it is matched against "True"/"False"; any other
  // text must parse as a number, and a non-zero one reads true, so "2" is true, "0" is false and
  // "yes" raises EConvertError.
  if (Text::SameText(Text::Trim(s), "True")) return true;
  if (Text::SameText(Text::Trim(s), "False")) return false;
  double d = 0;
  if (Numbers::TryStrToFloat(s, d)) return d != 0;
  throw EConvertError("Could not convert variant of type (String) into type (Boolean)");
}

int sign_of(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

const char* Variant::TypeName(VarType t) {
  switch (t) {
    case VarType::Empty:
      return "Empty";
    case VarType::Null:
      return "Null";
    case VarType::Boolean:
      return "Boolean";
    case VarType::Byte:
      return "Byte";
    case VarType::Integer:
      return "Integer";
    case VarType::Double:
      return "Double";
    case VarType::String:
      return "String";
  }
  return "Unknown";
}

double Variant::AsDouble() const {
  switch (type_) {
    case VarType::Empty:
      return 0;
    case VarType::Null:
      // cannot_convert never returns, so Null does not fall into the Boolean case.
      cannot_convert(type_, "Double");
    case VarType::Boolean:
      return num_.b ? -1 : 0;
    case VarType::Byte:
      return num_.byte;
    case VarType::Integer:
      return num_.i;
    case VarType::Double:
      return num_.d;
    case VarType::String:
      return Numbers::StrToFloat(text_);
  }
  return 0;
}

int32_t Variant::AsInteger() const {
  switch (type_) {
    case VarType::Byte:
      return num_.byte;
    case VarType::Integer:
      return num_.i;
    case VarType::Boolean:
      return num_.b ? -1 : 0;
    case VarType::Empty:
      return 0;
    default:
      break;
  }
  // Double, String and Null values reach this rounded double reading; a value such as 3e9 lies
  // outside the 32-bit range and raises ERangeError.
  int64_t r = Numbers::RoundHalfEven(AsDouble());
  if (r < INT32_MIN || r > INT32_MAX) throw ERangeError("Range check error");
  return static_cast<int32_t>(r);
}

bool Variant::AsBoolean() const {
  switch (type_) {
    case VarType::Empty:
    case VarType::Null:
      return false;
    case VarType::Boolean:
      return num_.b;
    case VarType::Byte:
      return num_.byte != 0;
    case VarType::Integer:
      return num_.i != 0;
    case VarType::Double:
      return num_.d != 0;
    case VarType::String:
      return text_to_boolean(text_);
  }
  return false;
}

std::string Variant::AsString() const {
  std::string scratch;
  return std::string(AsStringView(scratch));
}

std::string_view Variant::AsStringView(std::string& scratch) const {
  switch (type_) {
    case VarType::String:
      // Only a String returns a view into this Variant. Any other kind is written into scratch, so
      // the view stays valid only while scratch is unchanged.
      return text_;
    case VarType::Empty:
    case VarType::Null:
      scratch.clear();
      break;
    case VarType::Boolean:
      scratch = num_.b ? "True" : "False";
      break;
    case VarType::Byte:
      scratch = Text::IntToStr(num_.byte);
      break;
    case VarType::Integer:
      scratch = Text::IntToStr(num_.i);
      break;
    case VarType::Double:
      scratch = Format("%g", num_.d);
      break;
  }
  return scratch;
}

int Variant::Compare(const Variant& other) const {
  const Variant& a = *this;
  const Variant& b = other;
  // Null against Null gives 0, Null against any other value -1, and the reverse 1.
  if (a.IsNull() || b.IsNull()) return a.IsNull() == b.IsNull() ? 0 : (a.IsNull() ? -1 : 1);
  if (a.IsEmpty() && b.IsEmpty()) return 0;
  // Two texts compare byte by byte, with no case folding.
  if (a.IsString() && b.IsString()) {
    int c = Text::CompareStr(a.text_, b.text_);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // Unassigned against "" gives 0 and against any other text -1; against true it gives -1 and
  // against false 0; against a number it gives the sign of 0 minus it, so 5 gives -1 and -5 gives
  // 1.
  if (a.IsEmpty()) {
    if (b.IsString()) return b.text_.empty() ? 0 : -1;
    if (b.IsBoolean()) return b.num_.b ? -1 : 0;
    return sign_of(0, b.AsDouble());
  }
  // The mirrored case reuses the branch above with its sign flipped.
  if (b.IsEmpty()) return -b.Compare(a);
  // Two booleans, or a boolean against a text read by text_to_boolean, compare as 0/1 with false
  // below true; against a number both sides go through AsDouble, where true reads as -1.
  if (a.IsBoolean() || b.IsBoolean()) {
    if (a.IsBoolean() && b.IsBoolean())
      return static_cast<int>(a.num_.b) - static_cast<int>(b.num_.b);
    if (a.IsString()) {
      bool av = text_to_boolean(a.text_);
      return static_cast<int>(av) - static_cast<int>(b.num_.b);
    }
    if (b.IsString()) {
      bool bv = text_to_boolean(b.text_);
      return static_cast<int>(a.num_.b) - static_cast<int>(bv);
    }
    return sign_of(a.AsDouble(), b.AsDouble());
  }
  // Remaining pairs, such as number with number or text with number, compare as doubles; text that
  // does not parse raises EConvertError.
  return sign_of(a.AsDouble(), b.AsDouble());
}

bool Variant::Equals(const Variant& other) const {
  if (IsNull() || other.IsNull()) return IsNull() && other.IsNull();
  return Compare(other) == 0;
}

double Variant::Add(const Variant& a, const Variant& b) {
  // Both operands are read through AsDouble, so true + 1 gives 0 and "2" + 3 gives 5.
  return Numbers::Add(a.AsDouble(), b.AsDouble());
}
double Variant::Sub(const Variant& a, const Variant& b) {
  return Numbers::Sub(a.AsDouble(), b.AsDouble());
}
double Variant::Mul(const Variant& a, const Variant& b) {
  return Numbers::Mul(a.AsDouble(), b.AsDouble());
}
double Variant::Div(const Variant& a, const Variant& b) {
  return Numbers::Div(a.AsDouble(), b.AsDouble());
}
