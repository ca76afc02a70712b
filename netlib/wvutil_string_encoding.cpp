// Byte-to-text encodings: Base64 and hexadecimal dumps with their reverse.
#include <string>

#include "netlib/wvutil_numeric.h"
#include "netlib/wvutil_string.h"

namespace wvutil_string {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert(sizeof(kBase64) - 1 == 64);

// The value of a Base64 character; anything outside the alphabet counts as 0.
unsigned base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;
}

std::string hex_pair(unsigned char b) { return wvutil_numeric::INTEGERTOHEXPAD(b, 2); }

std::string dump(const unsigned char* p, size_t n, bool spaced) {
  std::string r;
  r.reserve(n * (spaced ? 3 : 2));
  for (size_t k = 0; k < n; ++k) {
    r += hex_pair(p[k]);
    if (spaced) r += ' ';
  }
  return r;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string STRINGTOBASE64(std::string_view S) {
  std::string r;
  r.reserve((S.size() + 2) / 3 * 4);
  const unsigned char* p = bytes(S);
  size_t k = 0;
  for (; k + 3 <= S.size(); k += 3) {
    unsigned v = (p[k] << 16) | (p[k + 1] << 8) | p[k + 2];
    r += kBase64[(v >> 18) & 63];
    r += kBase64[(v >> 12) & 63];
    r += kBase64[(v >> 6) & 63];
    r += kBase64[v & 63];
  }
  size_t left = S.size() - k;
  if (left == 1) {
    unsigned v = p[k] << 16;
    r += kBase64[(v >> 18) & 63];
    r += kBase64[(v >> 12) & 63];
    r += "==";
  } else if (left == 2) {
    unsigned v = (p[k] << 16) | (p[k + 1] << 8);
    r += kBase64[(v >> 18) & 63];
    r += kBase64[(v >> 12) & 63];
    r += kBase64[(v >> 6) & 63];
    r += '=';
  }
  return r;
}

std::string BASE64TOSTRING(std::string_view S) {
  // 1. Whole groups only; what follows the last one is ignored. Groups are
  //    independent, so decoding them in text order gives the same bytes.
  std::string r;
  r.reserve(S.size() / 4 * 3);
  for (size_t k = 0; k + 4 <= S.size(); k += 4) {
    // 2. Values from the alphabet, 0 for anything else.
    unsigned a = base64_value(S[k]), b = base64_value(S[k + 1]);
    unsigned c = base64_value(S[k + 2]), d = base64_value(S[k + 3]);
    // 3. Padding in the third or fourth place shortens the group.
    r += static_cast<char>((a * 4 + b / 16) & 0xFF);
    if (S[k + 2] == '=') continue;
    r += static_cast<char>((b * 16 + c / 4) & 0xFF);
    if (S[k + 3] == '=') continue;
    r += static_cast<char>((c * 64 + d) & 0xFF);
  }
  return r;
}

std::string HEXDUMP(std::string_view S) { return dump(bytes(S), S.size(), true); }

std::string HEXDUMPNOSPACING(std::string_view S) { return dump(bytes(S), S.size(), false); }

std::string HEXDUMPMEMORY(const void* P, int Len) {
  if (P == nullptr || Len <= 0) return std::string();
  return dump(static_cast<const unsigned char*>(P), static_cast<size_t>(Len), true);
}

std::string HEXDUMPMEMORYNOSPACING(const void* P, int Len) {
  if (P == nullptr || Len <= 0) return std::string();
  return dump(static_cast<const unsigned char*>(P), static_cast<size_t>(Len), false);
}

std::string HEXOUT(std::string_view S) {
  std::string r;
  r.reserve(S.size() / 2);
  for (size_t k = 0; k + 1 < S.size(); k += 2) {
    std::string pair = "$";
    pair.append(S.substr(k, 2));
    // STRINGTOINTEGER gives 0 for a pair that is not hexadecimal.
    r += static_cast<char>(STRINGTOINTEGER(pair) & 0xFF);
  }
  return r;
}

int32_t HEXTOINTEGER(std::string_view S) {
  uint32_t sum = 0, weight = 1;
  for (size_t k = S.size(); k-- > 0;) {
    char c = S[k];
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 32);
    uint32_t digit = 0;
    if (c >= '1' && c <= '9')
      digit = static_cast<uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<uint32_t>(c - 'A' + 10);
    sum += digit * weight;  // unsigned: wraps at 32 bits
    weight *= 16;
  }
  return static_cast<int32_t>(sum);
}

}  // namespace wvutil_string
