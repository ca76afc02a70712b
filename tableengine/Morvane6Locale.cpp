/*
 * Defines the four character-table pointers, null at start, and an initialize() that sets each
 * back to null.
 */
#include "tableengine/Morvane6Locale.h"

namespace Morvane6Locale {

const uint8_t* PDICTIONARYTABLE = nullptr;
const uint8_t* PCOLLATETABLE = nullptr;
const uint8_t* PUPPERTABLE = nullptr;
const uint8_t* PLOWERTABLE = nullptr;

// Calling it again sets all four back to null, whatever a caller stored in them meanwhile.
void initialize() {
  PDICTIONARYTABLE = nullptr;
  PCOLLATETABLE = nullptr;
  PUPPERTABLE = nullptr;
  PLOWERTABLE = nullptr;
}

}  // namespace Morvane6Locale
