// Locale-free text formatting with the platform's directive set.
//
//   Format("%s has %d records", name, count)
//
// A directive is "%" [index ":"] ["-"] [width] ["." precision] type, where width and
// precision may be "*" (taken from the arguments). Types:
//   d  signed decimal (precision = least digits)     u  unsigned decimal
//   x  upper-case hex (precision = least digits)     s  text (precision = most characters)
//   f  fixed (precision = decimals, default 2)       n  like f with "," thousands groups
//   e  scientific "d.dddE+ddd" (precision = digits, default 15)
//   g  general, the shorter of fixed and scientific (precision = digits, default 15)
//   m  like n (no currency sign)                     p  pointer as 8 hex digits
//   %% a percent sign
// A mismatch between a directive and its argument raises EConvertError with the text
// "Format '<pattern>' invalid or incompatible with argument".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

struct FormatArg {
  enum Kind { kInt, kUInt, kFloat, kText, kPointer };
  Kind kind;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view s;
  const void* p = nullptr;

  template <typename T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
  FormatArg(T v) {  // NOLINT: implicit by design
    if constexpr (std::is_signed_v<T>) {
      kind = kInt;
      i = v;
    } else {
      kind = kUInt;
      u = v;
    }
  }
  FormatArg(bool v) : kind(kInt), i(v ? 1 : 0) {}
  FormatArg(double v) : kind(kFloat), f(v) {}
  FormatArg(float v) : kind(kFloat), f(v) {}
  FormatArg(long double v) : kind(kFloat), f(static_cast<double>(v)) {}
  FormatArg(const std::string& v) : kind(kText), s(v) {}
  FormatArg(std::string_view v) : kind(kText), s(v) {}
  FormatArg(const char* v) : kind(kText), s(v ? std::string_view(v) : std::string_view()) {}
  FormatArg(char v) : kind(kText), s(&storage_, 1), storage_(v) {}
  FormatArg(const void* v) : kind(kPointer), p(v) {}

  FormatArg(const FormatArg& o)
      : kind(o.kind), i(o.i), u(o.u), f(o.f), s(o.s), p(o.p), storage_(o.storage_) {
    if (kind == kText && o.s.data() == &o.storage_) s = std::string_view(&storage_, 1);
  }
  FormatArg& operator=(const FormatArg&) = delete;

 private:
  char storage_ = 0;
};

std::string FormatList(std::string_view pattern, std::span<const FormatArg> args);

inline std::string Format(std::string_view pattern) { return FormatList(pattern, {}); }

template <typename... Args>
std::string Format(std::string_view pattern, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)...};
  return FormatList(pattern, std::span<const FormatArg>(list, sizeof...(Args)));
}
