// Percent-escaping of URL texts.
#include <string>

#include "netlib/wvutil_internet.h"
#include "netlib/wvutil_numeric.h"
#include "netlib/wvutil_string.h"

namespace wvutil_internet {

namespace {

bool is_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void append_escape(std::string& r, unsigned char b) {
  // The typographic quotes 145 and 146 are sent as the plain apostrophe.
  r += '%';
  // INTEGERTOHEXPAD pads to two digits, so byte 10 becomes "%0A".
  r += (b == 0x91 || b == 0x92) ? std::string("27") : wvutil_numeric::INTEGERTOHEXPAD(b, 2);
}

std::string encode_except(std::string_view s, std::string_view keep) {
  std::string r;
  r.reserve(s.size());
  for (char c : s) {
    unsigned char b = static_cast<unsigned char>(c);
    // Letters and digits are always kept; anything else survives only if it appears in `keep`, so
    // a space becomes "%20" in both callers.
    if (is_alnum(b) || keep.find(c) != std::string_view::npos)
      r += c;
    else
      append_escape(r, b);
  }
  return r;
}

}  // namespace

std::string ESCAPEENCODE(std::string_view S, bool SpaceAsPlus) {
  std::string r;
  r.reserve(S.size());
  for (char c : S) {
    unsigned char b = static_cast<unsigned char>(c);
    // The branches are tested in order: digits, "-" and "." first, then the space, then the
    // escaped set; whatever is left, letters included, is copied as it is.
    if (c == '-' || c == '.' || (c >= '0' && c <= '9')) {
      r += c;  // 1.
    } else if (c == ' ') {
      if (SpaceAsPlus)
        r += '+';  // 2.
      else
        append_escape(r, b);
    } else if (c == '&' || c == '%' || c == ':' || b < 32 || b == 127 || b >= 128) {
      append_escape(r, b);  // 3. Every control byte too: none may reach a URL raw.
    } else {
      r += c;  // 4.
    }
  }
  return r;
}

std::string ESCAPEDECODE(std::string_view S) {
  // 1.
  std::string r;
  r.reserve(S.size());
  std::string_view rest = S;
  // 2. Each "%" takes the (up to) two characters after it.
  for (size_t at = rest.find('%'); at != std::string_view::npos; at = rest.find('%')) {
    r.append(rest.substr(0, at));
    std::string_view pair = rest.substr(at + 1, 2);
    // The pair is read through STRINGTOINTEGER with a "$" prefix. A result of 0 cannot by itself
    // tell "00" from a pair that is no number, hence the second test.
    int32_t v = wvutil_string::STRINGTOINTEGER("$" + std::string(pair));
    if (v != 0 || pair == "00") {
      r += static_cast<char>(v & 0xFF);
    } else {
      r += '%';
      r.append(pair);
    }
    // Skips the "%" and however much of the pair was taken, which is fewer than two characters
    // when the "%" sits near the end of the text.
    rest.remove_prefix(at + 1 + pair.size());
  }
  // 3. No "+" to space here.
  r.append(rest);
  return r;
}

std::string ENCODEURI(std::string_view S) { return encode_except(S, "@!$&'()*+,-./:;=?_~"); }

std::string ENCODEURICOMPONENT(std::string_view S) { return encode_except(S, "!'()*-._~"); }

}  // namespace wvutil_internet
