// Number and bit helpers of the network library: atomic counters, byte-order swaps,
// halves, joins, rotations and single bits of 8- to 64-bit values, decimal, comma and
// hexadecimal number text, size and rate texts, two-decimal text and Unix permission
// text.
//
// Every routine is a plain function without state and may run on any thread.
// LOCKEDINC and LOCKEDDEC are the library's only atomic operations.
// Bit numbers of the SET and GET routines count from 1 (the lowest bit).
// MAX and MIN are spelled MAX_ and MIN_ (C macros of the same names exist).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wvutil_numeric {

// --- Atomic counters ------------------------------------------------------------------

// Atomic increment / decrement of a 32-bit counter (wraps at the type's limits);
// returns the new value. The counter must be naturally aligned (any int32_t object is).
int32_t LOCKEDINC(int32_t& counter);
int32_t LOCKEDDEC(int32_t& counter);

// --- Halves, joins and swaps ------------------------------------------------------------

uint8_t HIOF8BIT(uint8_t b);     // high nibble
uint8_t LOOF8BIT(uint8_t b);     // low nibble
uint8_t HIOF16BIT(uint16_t w);   // high byte
uint8_t LOOF16BIT(uint16_t w);   // low byte
uint16_t HIOF32BIT(uint32_t l);  // high word
uint16_t LOOF32BIT(uint32_t l);  // low word
uint32_t HIOF64BIT(uint64_t q);  // high longword
uint32_t LOOF64BIT(uint64_t q);  // low longword

// (hi * 16 + lo) mod 256: only the low nibble of hi counts, a lo above 15 carries.
uint8_t JOIN8BIT(uint8_t hi, uint8_t lo);
uint16_t JOIN16BIT(uint8_t hi, uint8_t lo);
uint32_t JOIN32BIT(uint16_t hi, uint16_t lo);
uint64_t JOIN64BIT(uint32_t hi, uint32_t lo);

uint8_t SWAP8BIT(uint8_t b);     // exchanges the two nibbles
uint16_t SWAP16BIT(uint16_t w);  // exchanges the two bytes
uint32_t SWAP32BIT(uint32_t l);  // reverses the four bytes
uint64_t SWAP64BIT(uint64_t q);  // reverses the eight bytes

// --- Rotations --------------------------------------------------------------------------
// Every count is taken modulo the width, so a count equal to the width (or 0) gives
// the value unchanged.

uint8_t LROT8(uint8_t b, uint8_t n);
uint8_t RROT8(uint8_t b, uint8_t n);
uint16_t LROT16(uint16_t w, uint32_t n);
uint16_t RROT16(uint16_t w, uint32_t n);
uint32_t LROT32(uint32_t l, uint32_t n);
uint32_t RROT32(uint32_t l, uint32_t n);
uint64_t LROT64(uint64_t q, uint32_t n);
uint64_t RROT64(uint64_t q, uint32_t n);

// --- Single bits ------------------------------------------------------------------------
// The bit position used is (bit - 1) mod 32 for the 8-, 16- and 32-bit forms and
// (bit - 1) mod 64 for the 64-bit form, so bit 0 is the top bit of the 32- and 64-bit
// forms. A position not below the width (8- and 16-bit forms) changes nothing and
// reads as False.

void SET8BIT(uint8_t& b, uint8_t bit, bool value);
void SET16BIT(uint16_t& w, uint8_t bit, bool value);
void SET32BIT(uint32_t& l, uint8_t bit, bool value);
void SET64BIT(uint64_t& q, uint8_t bit, bool value);
bool GET8BIT(uint8_t b, uint8_t bit);
bool GET16BIT(uint16_t w, uint8_t bit);
bool GET32BIT(uint32_t l, uint8_t bit);
bool GET64BIT(uint64_t q, uint8_t bit);

// --- Small tests ------------------------------------------------------------------------

bool ODD(uint8_t b);
bool EVEN(uint8_t b);
bool ISNUMERIC(char c);  // '0'..'9'
// False for the empty text; True when every character is a digit, '-' or '.'.
bool ISNUMERICSTRING(std::string_view s);

// --- Arithmetic -------------------------------------------------------------------------

// quotient = dividend div divisor, remainder = dividend mod divisor (truncating, the
// remainder takes the dividend's sign), both kept in 16 bits.
// Throws EDivByZero "Division by zero" when divisor is 0.
void DIVMOD(int32_t dividend, uint16_t divisor, uint16_t& quotient, uint16_t& remainder);
int32_t MAX_(int32_t a, int32_t b);
int32_t MIN_(int32_t a, int32_t b);

// --- Number text ------------------------------------------------------------------------

std::string BINARYTOSTRING(uint8_t b);  // "00000101" for 5, the bit of 128 first
std::string INTEGERTOSTRING(int32_t n);
std::string INTEGER64TOSTRING(int64_t n);
std::string ADDRESSTOSTRING(uint32_t l);  // unsigned decimal
// "," between groups of three digits from the right; a leading "-" is never followed
// by a comma: -123456 gives "-123,456".
std::string INTEGERTOCOMMASTR(int32_t n);
std::string INTEGER64TOCOMMASTR(int64_t n);

// Upper-case hexadecimal of the value read as unsigned, no leading zeros; 0 gives the
// empty text. The PAD forms put "0" in front up to `width` and never cut.
std::string INTEGERTOHEX(int32_t n);
std::string INTEGERTOHEXPAD(int32_t n, int32_t width);
std::string INTEGER64TOHEX(uint64_t n);
std::string INTEGER64TOHEXPAD(uint64_t n, int32_t width);

// x with exactly two decimals, truncated towards zero; "0" when x * 100 truncates to 0.
// Throws ERangeError "Range check error" when x * 100 lies outside the 32-bit signed
// range (NaN and infinities included).
std::string FLOAT2PLACES(long double x);

// A byte count with a unit: 1023b, 1.00kb, 1.02mb, 4.19gb.
std::string SIZESTAMPPREFIX(uint32_t n);
// A rate in bits per second: -2048bps, 1.50kbps ...
std::string SIZESTAMP(int32_t n);
// A rate in bytes per second: 999 Bps, 1.46 KBps ...
std::string NICSIZESTAMP(int32_t n);

// Permission text from three decimal digits read like octal digits: 755 gives
// "rwxr-xr-x". Throws ERangeError "Range check error" for n < 0 or n >= 25600.
std::string INTEGERTOUNIXATTR(int32_t n);
// Permission bits from a nine-letter text: "rwxr-xr-x" gives 493; -1 when the text
// is not nine characters long.
int32_t UNIXATTRTOINTEGER(std::string_view s);

}  // namespace wvutil_numeric
