// The class library's variant: one value of a small set of kinds (unassigned, Null,
// boolean, byte, 32-bit integer, double, text) with the conversions, comparisons and
// arithmetic that expression code applies to such values.
//
// A Variant keeps the storage of its text across assignments of any kind, so code
// that evaluates into the same Variant over and over (an expression over a million
// records) allocates only while the text grows.
//
// Conversions follow the platform's rules where they matter to callers:
//   - unassigned reads as 0, "" or false; Null reads as "" or false, and raises
//     EVariantError when a number is asked of it;
//   - a boolean reads as -1 (true) or 0 (false) when a number is asked of it, and as
//     "True"/"False" as text;
//   - text reads as a number by the strict decimal conversion (EConvertError on bad
//     text) and as a boolean when it is "True"/"False" (any case) or a number;
//   - a double reads as text in the general format with 15 significant digits;
//   - AsInteger rounds to the nearest 32-bit integer, halves to the even neighbour,
//     and raises ERangeError outside that range.
// Arithmetic goes through the checked helpers of Numbers: a division by zero, an
// overflow or an invalid operation raises instead of giving infinity or NaN.
// A Variant is a plain value; it is not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "classlib/Exception.h"

CLASSLIB_EXCEPTION(EVariantError, Exception);

enum class VarType : uint8_t { Empty, Null, Boolean, Byte, Integer, Double, String };

class Variant {
 public:
  Variant() = default;
  Variant(bool v) { SetBoolean(v); }               // NOLINT: implicit by design
  Variant(int32_t v) { SetInteger(v); }            // NOLINT
  Variant(double v) { SetDouble(v); }              // NOLINT
  Variant(std::string_view v) { SetString(v); }    // NOLINT
  Variant(const char* v) { SetString(v); }         // NOLINT
  Variant(const std::string& v) { SetString(v); }  // NOLINT
  static Variant MakeNull() {
    Variant v;
    v.SetNull();
    return v;
  }

  VarType Type() const { return type_; }
  bool IsEmpty() const { return type_ == VarType::Empty; }
  bool IsNull() const { return type_ == VarType::Null; }
  // Empty or Null: no value.
  bool IsClear() const { return type_ == VarType::Empty || type_ == VarType::Null; }
  bool IsNumeric() const {
    return type_ == VarType::Byte || type_ == VarType::Integer || type_ == VarType::Double;
  }
  bool IsString() const { return type_ == VarType::String; }
  bool IsBoolean() const { return type_ == VarType::Boolean; }

  void Clear() { type_ = VarType::Empty; }
  void SetNull() { type_ = VarType::Null; }
  void SetBoolean(bool v) {
    type_ = VarType::Boolean;
    num_.b = v;
  }
  void SetByte(uint8_t v) {
    type_ = VarType::Byte;
    num_.byte = v;
  }
  void SetInteger(int32_t v) {
    type_ = VarType::Integer;
    num_.i = v;
  }
  void SetDouble(double v) {
    type_ = VarType::Double;
    num_.d = v;
  }
  void SetString(std::string_view v) {
    type_ = VarType::String;
    text_.assign(v.data(), v.size());
  }
  // Makes the value an empty text and hands out its storage for building in place.
  std::string& NewString() {
    type_ = VarType::String;
    text_.clear();
    return text_;
  }
  // The storage of a text value, for changing it in place. Only for String values.
  std::string& StringRef() { return text_; }
  const std::string& StringRef() const { return text_; }

  double AsDouble() const;
  int32_t AsInteger() const;  // rounded, halves to even; ERangeError outside 32 bits
  bool AsBoolean() const;
  std::string AsString() const;
  // The text of the value without copying when it is a text: the view refers to this
  // Variant's storage, or to `scratch` into which another kind was converted.
  std::string_view AsStringView(std::string& scratch) const;

  // Three-way comparison, -1, 0 or 1. Texts compare byte by byte; a text against a
  // number or a boolean is first converted to that kind (EConvertError when it does
  // not convert); Null is below every other value and equal to Null; unassigned
  // compares as the other side's zero value.
  int Compare(const Variant& other) const;
  // Equality by Compare, except that Null equals only Null.
  bool Equals(const Variant& other) const;

  // Checked double arithmetic on the numeric readings of both values.
  static double Add(const Variant& a, const Variant& b);
  static double Sub(const Variant& a, const Variant& b);
  static double Mul(const Variant& a, const Variant& b);
  static double Div(const Variant& a, const Variant& b);

  // The kind's name as the platform writes it in messages ("Double", "String", ...).
  static const char* TypeName(VarType t);

 private:
  VarType type_ = VarType::Empty;
  union {
    bool b;
    uint8_t byte;
    int32_t i;
    double d;
  } num_{};
  std::string text_;
};
