#include "ScriptEngine/SystemStartup.h"

namespace SystemStartup {

namespace {
bool g_initialized = false;
}

void Initialize() {
  if (g_initialized) return;
  g_initialized = true;
  // Each unit with global state adds its initialiser here, in start-up order.
}

void Finalize() {
  if (!g_initialized) return;
  g_initialized = false;
  // Finalisers in reverse order of Initialize.
}

}  // namespace SystemStartup
