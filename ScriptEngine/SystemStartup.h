// The one place where the units that keep process-wide state are set up and torn
// down, in the order the system needs: the table engine's date object, its list of
// open files, its function and field-variable registries, its locale tables, the
// dataset adapter's alias list, the console layer, the name resolver and the socket
// defaults. Finalize runs the finalisers in reverse order. Quillmere calls both; tests
// that need the whole system hold a SystemStartup::Guard.
#pragma once

namespace SystemStartup {

void Initialize();  // idempotent
void Finalize();    // idempotent

class Guard {
 public:
  Guard() { Initialize(); }
  ~Guard() { Finalize(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

}  // namespace SystemStartup
