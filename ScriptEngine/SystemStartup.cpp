#include "ScriptEngine/SystemStartup.h"

#include "classlib/Console.h"
#include "netlib/WvSock6.h"
#include "tableengine/Morvane6Dates.h"
#include "tableengine/Morvane6DiskHandler.h"
#include "tableengine/Morvane6Functions.h"
#include "tableengine/Morvane6Locale.h"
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
  Morvane6Dates::initialize();
  Morvane6DiskHandler::initialize();
  Morvane6Functions::initialize();  // function and field-variable registries
  Morvane6Locale::initialize();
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
  Morvane6Functions::finalize();
  Morvane6DiskHandler::finalize();
  Morvane6Dates::finalize();
}

}  // namespace SystemStartup
