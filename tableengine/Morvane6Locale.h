// The four 256-byte character tables (dictionary weights, collate weights, upper- and
// lower-case mappings) that key comparisons, index builds and finds pass on. They are
// unset (nil) at start and nothing in the system sets them, so every comparison handed
// PCOLLATETABLE compares raw byte values. initialize() runs at start-up after the
// expression registries and before any table is opened; there is no shutdown step.
#pragma once

#include <cstdint>

namespace Morvane6Locale {

extern const uint8_t* PDICTIONARYTABLE;
extern const uint8_t* PCOLLATETABLE;
extern const uint8_t* PUPPERTABLE;
extern const uint8_t* PLOWERTABLE;

void initialize();

}  // namespace Morvane6Locale
