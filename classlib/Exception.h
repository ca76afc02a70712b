// The root of every exception the system raises, and the platform errors that the
// class-library stand-ins raise themselves (conversion, range, floating point).
//
// An exception holds its message text. Each class names itself through ClassName(),
// which the host uses for the one-line report of an error that ends the program.
// Every class takes either a ready message or a Format pattern with its arguments:
//   throw EConvertError("'%s' is not a valid integer value", text);
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "classlib/Format.h"

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  explicit Exception(const char* message) : message_(message) {}
  template <typename A, typename... Rest>
  Exception(std::string_view pattern, const A& first, const Rest&... rest)
      : message_(Format(pattern, first, rest...)) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  void SetMessage(std::string message) { message_ = std::move(message); }
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string message_;
};

// Declares an exception class that inherits every constructor of its base and names
// itself. Use at namespace scope: CLASSLIB_EXCEPTION(EMyError, Exception);
#define CLASSLIB_EXCEPTION(Name, Base)                                    \
  class Name : public Base {                                              \
   public:                                                                \
    using Base::Base;                                                     \
    const char* ClassName() const noexcept override { return #Name; }     \
  }

CLASSLIB_EXCEPTION(EConvertError, Exception);
CLASSLIB_EXCEPTION(ERangeError, Exception);
CLASSLIB_EXCEPTION(EIntOverflow, Exception);
// Floating-point failures are errors, never special values.
CLASSLIB_EXCEPTION(EMathError, Exception);
CLASSLIB_EXCEPTION(EZeroDivide, EMathError);
CLASSLIB_EXCEPTION(EOverflow, EMathError);
CLASSLIB_EXCEPTION(EInvalidOp, EMathError);
CLASSLIB_EXCEPTION(EDivByZero, Exception);  // integer division by zero
CLASSLIB_EXCEPTION(EInOutError, Exception);
CLASSLIB_EXCEPTION(EAbort, Exception);
CLASSLIB_EXCEPTION(EInvalidCast, Exception);  // "Invalid class typecast"
