#include "tableengine/Morvane6Startup.h"

#include "tableengine/Morvane6Dates.h"
#include "tableengine/Morvane6DiskHandler.h"
#include "tableengine/Morvane6Functions.h"
#include "tableengine/Morvane6Locale.h"

namespace Morvane6Startup {

void initialize() {
  Morvane6Dates::initialize();
  Morvane6DiskHandler::initialize();
  Morvane6Functions::initialize();  // needs the date object
  Morvane6Locale::initialize();
}

void finalize() {
  Morvane6Functions::finalize();
  Morvane6DiskHandler::finalize();  // closes every file still open
  Morvane6Dates::finalize();
}

}  // namespace Morvane6Startup
