// General text routines of the network and utility library: cutting a text at a
// delimiter, trimming, searching, character classes, filtering, justification,
// replacing, case and code-page mapping and text-to-number conversions.
//
// Texts are byte strings; positions are counted from 1 and 0 means "not found".
// Letters, digits and case always mean the ASCII ranges A-Z, a-z and 0-9; nothing
// here reads the locale. Routines that take `std::string&` change that variable as
// described; every other routine returns a new text. All routines are pure functions
// of their arguments and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "netlib/wvutil_common.h"

// The options of wvutil_string::STRINGREPLACE.
enum TReplaceFlag : uint8_t { rfReplaceAll = 1, rfIgnoreCase = 2 };

// A set of TReplaceFlag values: `rfReplaceAll | rfIgnoreCase`, or `{}` for none.
class TReplaceFlags {
 public:
  constexpr TReplaceFlags() = default;
  constexpr TReplaceFlags(TReplaceFlag flag) : bits_(flag) {}  // NOLINT: implicit on purpose
  constexpr bool Contains(TReplaceFlag flag) const { return (bits_ & flag) != 0; }
  constexpr TReplaceFlags operator|(TReplaceFlags other) const {
    return TReplaceFlags(static_cast<uint8_t>(bits_ | other.bits_));
  }

 private:
  constexpr explicit TReplaceFlags(uint8_t bits) : bits_(bits) {}
  uint8_t bits_ = 0;
};

constexpr TReplaceFlags operator|(TReplaceFlag a, TReplaceFlag b) {
  return TReplaceFlags(a) | TReplaceFlags(b);
}

namespace wvutil_string {

// ---- Cutting: the variable loses the returned text and the delimiter ----

// The text of S before the first (case-sensitive) Delimiter; S keeps what follows
// it. When Delimiter is absent or empty, all of S is returned and S becomes empty.
std::string FETCH(std::string& S, std::string_view Delimiter);
// As FETCH, the delimiter found ASCII case-insensitively; the result keeps S's case.
std::string FETCHIGNORE(std::string& S, std::string_view Delimiter);
std::string FETCHBYCHAR(std::string& S, char Ch);
std::string FETCHBYCHARIGNORE(std::string& S, char Ch);
// The first N characters of S (all of S when shorter; none for N <= 0).
std::string FETCHBYLENGTH(std::string& S, int N);
// The first / last N characters: empty for N <= 0, S itself when shorter than N.
std::string EXTRACTLEFT(std::string_view S, int N);
std::string EXTRACTRIGHT(std::string_view S, int N);
// The run of letters and digits holding position Pos; empty when Pos is outside S
// or the character there is neither a letter nor a digit.
std::string EXTRACTWORDAT(std::string_view S, int Pos);

// ---- Trimming and filtering ----

// Removes leading and trailing spaces (byte 32 only; tabs and other blanks stay).
std::string TRIM(std::string_view S);
// Removes every CR LF pair; a lone CR or LF stays.
std::string NOCRLF(std::string_view S);
// The text between a leading "<" and a trailing ">", else S.
std::string NOANGLEBRACKETS(std::string_view S);
std::string ALPHAONLY(std::string_view S);
// Letters kept, each run of other characters made one space, then TRIM.
std::string SPACESONLY(std::string_view S);
// Letters and digits kept, each run of other characters made one space, then TRIM.
std::string ALPHANUMERICSPACESONLY(std::string_view S);
// Bytes 33..90 and 97..122 kept, each run of other bytes made one space, then TRIM.
std::string ALPHANUMERICSPACESPUNCTUATIONONLY(std::string_view S);
// S without the characters that are in Set.
std::string FILTER(std::string_view S, const WvCharSet& Set);
// The leading run of digits, "-" and "." of S.
std::string ONLYNUMERICSTRING(std::string_view S);
// Maps a byte to a printable look-alike: control codes and the upper half through
// fixed tables, 32..127 unchanged (30 maps to the zero byte, 31 to a space).
char CLEANCHAR(char Ch);
std::string CLEANSTR(std::string_view S);

// ---- Searching and counting ----

// 1-based position of the first Sub in S; 0 when absent or when Sub is empty.
int QUICKPOS(std::string_view Sub, std::string_view S);
int CHARPOS(char Ch, std::string_view S);
int POSLASTCHAR(char Ch, std::string_view S);
// Index (from 0) of an entry equal to S, searching from the last entry, or -1.
int INSTRARRAY(std::string_view S, const std::vector<std::string>& Arr);
// The number of runs of characters other than space, tab and ";".
int WORDCOUNT(std::string_view S);
bool ISCHARALPHA(char Ch);
bool ISCHARALPHANUMERIC(char Ch);
// Length of the zero-terminated text at P; 0 for a null pointer.
int PCHARLEN(const char* P);

// ---- Building and changing ----

std::string REPLICATE(std::string_view S, int N);
std::string REVERSESTR(std::string_view S);
// Reverses the first N characters of S in place (N above the length counts as it).
void INVERSESTRING(std::string& S, int N);
// Empty for an empty S or Width <= 0; a text longer than Width keeps its first
// Width characters; a shorter one is padded with Ch on the right (LEFT...) or on the
// left (RIGHT...).
std::string LEFTJUSTIFYCH(std::string_view S, char Ch, int Width);
std::string RIGHTJUSTIFYCH(std::string_view S, char Ch, int Width);
std::string LEFTJUSTIFY(std::string_view S, int Width);
std::string RIGHTJUSTIFY(std::string_view S, int Width);
// Centres S in Width characters of Ch; an odd-length S first gains one Ch on the
// right, so an odd-length text not shorter than Width comes back one longer.
std::string CENTER(std::string_view S, char Ch, int Width);
// Replaces Old by New (the first occurrence, or all with rfReplaceAll; found ASCII
// case-insensitively with rfIgnoreCase). Inserted text is never rescanned. An empty
// S gives the empty text; an empty Old gives S unchanged.
std::string STRINGREPLACE(std::string_view S, std::string_view Old, std::string_view New,
                          TReplaceFlags Flags);
std::string REPLACECHAR(std::string_view S, char Old, char New);
// Every run of N spaces becomes one tab (N <= 0 leaves S unchanged).
std::string ENCODETABS(std::string_view S, int N);
// Every tab becomes N spaces (N <= 0 removes the tabs).
std::string DECODETABS(std::string_view S, int N);
// Lower-cases S, then upper-cases a leading letter and every letter that follows a
// character other than a small letter: "o'neil" gives "O'Neil", "3rd" gives "3Rd".
std::string PROPERCASE(std::string_view S);
// Maps the German letters between the two single-byte code pages.
std::string ASCIITOOEM(std::string_view S);
std::string OEMTOASCII(std::string_view S);
// The bytes of S in ascending order (stable).
std::string SORTLETTERS(std::string_view S);
// Fills Count bytes at Buf with Ch; nothing for Count <= 0. The caller owns Buf.
void FILLCHAR2(void* Buf, int Count, char Ch);
// Copies Count bytes from Source to Dest; the ranges may overlap.
void FASTMOVE(const void* Source, void* Dest, int Count);

// ---- Conversions ----

// Optional leading spaces or tabs and sign, then decimal digits or "$"/"0x" and
// hexadecimal digits, nothing after them. 0 when the text is no number or out of
// range; hexadecimal text may fill all 32 bits ("$FFFFFFFF" is -1).
int32_t STRINGTOINTEGER(std::string_view S);
// The same for an unsigned 32-bit value.
uint32_t STRINGTOADDRESS(std::string_view S);
// Strict 64-bit conversion. Throws EConvertError "'<S>' is not a valid integer value".
int64_t STRINGTOINTEGER64(std::string_view S);
// TRIM(S) left-padded with "0" to 8 characters; its first 8 characters are bits
// 128 down to 1, only "1" counting as set: "101" gives 5.
uint8_t STRINGTOBINARY(std::string_view S);
// Value shifted right by Count bits (0..63) with zeros coming in; 0 for Count >= 64.
uint64_t _SHR(uint64_t Value, uint8_t Count);

// ---- Loose comparison (wvutil_string_match.cpp); case-sensitive byte comparisons ----

// Wildcard match of Text against Mask: "*" and "%" stand for a run of characters,
// "?" for one character, "_" for one character where the mask is matched character
// by character (inside a part searched after a star it stands for itself). A star at
// the end needs at least one more character; each part between stars is searched
// after the previous one; the part after the last star is matched against the end
// of Text. An empty Text or Mask never matches.
bool WILDCOMPARE(std::string_view Mask, std::string_view Text);
// True when S holds "*", "?" or "%".
bool ISWILDCARD(std::string_view S);
// True when A = B, or when A is a capital letter and B a capital next to it on the
// keyboard.
bool FATFINGERSIMILAR(char A, char B);
// 100 x (1 - edit distance / the longer length), at least 0; 0 when either is empty.
double LEVENSHTEIN(std::string_view A, std::string_view B);
// The longest common subsequence as a percentage of the longer text; 0 when either
// is empty or when the lengths add up to 50 or more.
double SIMILARITY(std::string_view A, std::string_view B);

// ---- Phonetic codes (wvutil_string_phonetic.cpp); an empty text gives "" ----

// One capital and three digits ("Robert" gives "R163"); "" when S has no character
// above code 64.
std::string SOUNDEX(std::string_view S);
// A sound-alike code in lower case, unlimited in length ("Thompson" gives "0mpsn").
std::string METAPHONE(std::string_view S);
// A sound-alike code in capitals, no longer than S ("Knight" gives "NT").
std::string METAPHONE2(std::string_view S);
// A ten-character sound-alike code ("Peter" gives "PTA1111111").
std::string CARVERPHONE(std::string_view S);

// ---- Byte encodings (wvutil_string_encoding.cpp); hexadecimal is upper case ----

// Base64 with "=" padding and no line breaks.
std::string STRINGTOBASE64(std::string_view S);
// Decodes whole groups of four characters; a trailing partial group is ignored and a
// character outside the alphabet counts as 0. Never fails.
std::string BASE64TOSTRING(std::string_view S);
// Each byte as two hexadecimal digits and a space ("01 FF ").
std::string HEXDUMP(std::string_view S);
// Each byte as two hexadecimal digits ("01FF").
std::string HEXDUMPNOSPACING(std::string_view S);
// As HEXDUMP / HEXDUMPNOSPACING for Len bytes at P (not owned); "" for a null P or
// Len <= 0.
std::string HEXDUMPMEMORY(const void* P, int Len);
std::string HEXDUMPMEMORYNOSPACING(const void* P, int Len);
// The reverse of HEXDUMPNOSPACING: each pair of digits becomes one byte, a pair that
// is not hexadecimal the zero byte; a last single digit is ignored.
std::string HEXOUT(std::string_view S);
// Sums digit x 16^place from the right; characters other than 1-9, A-F (either
// case) add nothing but keep their place. Wraps at 32 bits.
int32_t HEXTOINTEGER(std::string_view S);

}  // namespace wvutil_string
