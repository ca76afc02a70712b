// Number conversions without the locale, and the checked floating-point arithmetic
// every layer uses: a division by zero, an overflow or an invalid operation raises
// (EZeroDivide "Division by zero", EOverflow "Floating point overflow", EInvalidOp
// "Invalid floating point operation") instead of producing an infinity or a NaN.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Numbers {

// Decimal text: optional blanks (codes 0..32) around, optional sign, digits with an
// optional "." fraction, optional exponent "E[+-]digits". No hex, no "inf"/"nan".
// Returns false and leaves `out` alone when the text is no number or out of range.
bool TryStrToFloat(std::string_view text, double& out);
// Raises EConvertError "'%s' is not a valid floating point value".
double StrToFloat(std::string_view text);

// Fixed notation with DECIMALS places (0 or more), rounded half away from zero on the
// exact value of the double: 2.5 gives "3", 0.125 "0.13", while 1.005, whose double
// lies just below, gives "1.00". A result that rounds to zero has no minus sign. The
// value must be finite.
std::string FixedText(double v, int decimals);

// Optional blanks around, optional sign, decimal digits, or "$"/"0x" hex digits.
bool TryStrToInt64(std::string_view text, int64_t& out);
bool TryStrToInt(std::string_view text, int32_t& out);
// Raise EConvertError "'%s' is not a valid integer value".
int64_t StrToInt64(std::string_view text);
int32_t StrToInt(std::string_view text);

// Round to the nearest whole number, halves to the even neighbour.
// Raises EInvalidOp for NaN/infinity and ERangeError outside int64.
int64_t RoundHalfEven(double v);
// Truncate toward zero with the same checks.
int64_t TruncChecked(double v);
// Range-checked narrowing to 32 bits (ERangeError "Range check error").
int32_t ToInt32Checked(double v);

// Raise the matching error when v is an infinity or a NaN; return v otherwise.
double Check(double v);
double Add(double a, double b);
double Sub(double a, double b);
double Mul(double a, double b);
double Div(double a, double b);  // b == 0 raises EZeroDivide (0/0 too)

[[noreturn]] void RaiseZeroDivide();
[[noreturn]] void RaiseOverflow();
[[noreturn]] void RaiseInvalidOp();

}  // namespace Numbers
