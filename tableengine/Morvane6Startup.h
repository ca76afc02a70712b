// The table engine's start-up and shutdown: the units with process-wide state, in the
// order the system starts them (the date object, the open-file list, the function and
// field-variable registries, the collation tables) and the reverse. The host program's
// start-up and every test program call these, so the order is written once.
#pragma once

namespace Morvane6Startup {

// Both idempotent, as each unit's own routines are.
void initialize();
void finalize();

}  // namespace Morvane6Startup
