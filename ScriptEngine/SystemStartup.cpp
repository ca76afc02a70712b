#include "ScriptEngine/SystemStartup.h"

#include "classlib/Console.h"
#include "netlib/WvSock6.h"
#include "tableengine/Morvane6Startup.h"
#include "tableengine/handler/Morvane6Dataset.h"
#include "tableengine/index/Morvane6CDX.h"

namespace SystemStartup {

namespace {
bool g_initialized = false;
}

void Initialize() {
  if (g_initialized) return;
  g_initialized = true;
  // Each unit with global state adds its initialiser here, in start-up order.
  Morvane6Startup::initialize();  // dates, open files, registries, collation
  Morvane6CDX::initialize();      // the collation of the next new compact-format tag
  Morvane6Dataset::initialize();  // the database aliases of the configuration file
  Console::Initialize();
  WvSock6::initialize();  // the name resolver and the socket defaults
}

void Finalize() {
  if (!g_initialized) return;
  g_initialized = false;
  // Finalisers in reverse order of Initialize.
  WvSock6::finalize();
  Console::Finalize();
  Morvane6Dataset::finalize();
  Morvane6Startup::finalize();
}

}  // namespace SystemStartup
