// Internet address text of the network library: IPv4 addresses as dotted-quad text and
// as 32-bit values whose bytes, in memory order, are the four parts of the text (so a
// value in network byte order gives its usual text). Percent-escaping of URL texts
// lives here too. Every routine is a plain function and may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wvutil_internet {

// --- Dotted-quad addresses ---------------------------------------------------------------

// The four bytes of `address` in memory order, in decimal, joined by ".".
std::string IPINTTOIPSTR(uint32_t address);
// Splits the text at "." into four parts, each converted by wvutil_string.STRINGTOINTEGER
// (so a part that is no number counts 0) and cut to its low byte; missing parts
// count 0 and text after the fourth "." is ignored. The bytes go in memory order.
uint32_t IPSTRTOIPINT(std::string_view text);
// The text parsed as by IPSTRTOIPINT and written back plainly: "010.000.000.001" gives
// "10.0.0.1", "256.1.2.3" gives "0.1.2.3", "1.2" gives "1.2.0.0".
std::string FIXDOTTEDIP(std::string_view text);
// The same with every part three digits wide: "10.0.0.1" gives "010.000.000.001".
std::string FATDOTTEDIP(std::string_view text);

// --- Percent-escaping of URL texts -------------------------------------------------------
// An escape is "%" and two upper-case hexadecimal digits; the two typographic single
// quotes of the Windows Latin-1 code page (bytes 145 and 146) are written as the plain
// apostrophe "%27", so those two bytes do not survive a round trip.

// Form-style escaping: letters, digits and most punctuation stay; "&", "%", ":", every
// control byte (0..31 and 127) and the bytes 128..255 are escaped; a space becomes "+"
// when SpaceAsPlus, else "%20".
std::string ESCAPEENCODE(std::string_view S, bool SpaceAsPlus);
// Turns each "%" and its hexadecimal pair back into the byte; a "%" without a valid
// pair stays as it is ("50%zz"), and "+" stays "+". Never fails.
std::string ESCAPEDECODE(std::string_view S);
// Escapes every byte except letters, digits and @ ! $ & ' ( ) * + , - . / : ; = ? _ ~.
std::string ENCODEURI(std::string_view S);
// Escapes every byte except letters, digits and ! ' ( ) * - . _ ~.
std::string ENCODEURICOMPONENT(std::string_view S);

}  // namespace wvutil_internet
