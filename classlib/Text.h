// Byte-text helpers shared by every layer: ASCII casing, the fixed ISO-8859-1 case
// tables, trimming of codes 0..32, and 1-based Pos/Copy in the style the system
// speaks of positions. Nothing here reads the locale.
//
// ISO-8859-1 tables: ASCII capitals and codes 192..222 except 215 lower-case to the
// code 32 higher; codes 224..254 except 247 upper-case to the code 32 lower; code 255
// upper-cases to 'Y'.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Text {

inline char UpChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline char LoChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char IsoUpChar(char c);
char IsoLoChar(char c);

std::string UpperCase(std::string_view s);     // ASCII letters only
std::string LowerCase(std::string_view s);     // ASCII letters only
std::string IsoUpperCase(std::string_view s);  // ISO-8859-1 table
std::string IsoLowerCase(std::string_view s);  // ISO-8859-1 table

bool SameText(std::string_view a, std::string_view b);     // ASCII case-insensitive
bool IsoSameText(std::string_view a, std::string_view b);  // ISO-8859-1 fold
int CompareText(std::string_view a, std::string_view b);   // ASCII fold; <0, 0, >0
int CompareStr(std::string_view a, std::string_view b);    // byte order; <0, 0, >0

// Remove characters of codes 0..32 at either or both ends.
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);
// The same as views into s, for reads that copy nothing.
std::string_view TrimView(std::string_view s);
std::string_view TrimLeftView(std::string_view s);
std::string_view TrimRightView(std::string_view s);

// 1-based position of sub in s, 0 when absent (or when sub is empty).
size_t Pos(std::string_view sub, std::string_view s, size_t from = 1);
// Up to count characters from 1-based index; an index below 1 counts as 1; never
// reads outside s.
std::string Copy(std::string_view s, int64_t index, int64_t count);

std::string StringOfChar(char c, int64_t count);
bool StartsText(std::string_view prefix, std::string_view s);  // ASCII fold
bool EndsText(std::string_view suffix, std::string_view s);    // ASCII fold

std::string IntToStr(int64_t v);
std::string IntToHex(uint64_t v, int digits);  // upper case, at least `digits`

}  // namespace Text
