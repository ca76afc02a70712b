// Shared types of the network and utility library.
#pragma once

#include <bitset>

// A set of the 256 byte values (indexed by the byte as unsigned char).
using WvCharSet = std::bitset<256>;
