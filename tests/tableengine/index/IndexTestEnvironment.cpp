// Sets the table engine's process-wide state up once for the index-engine test
// program, in the start-up order of the system, and tears it down in reverse.
#include <gtest/gtest.h>

#include "tableengine/Morvane6Dates.h"
#include "tableengine/Morvane6DiskHandler.h"
#include "tableengine/Morvane6Functions.h"
#include "tableengine/Morvane6Locale.h"

namespace {

class IndexTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Morvane6Dates::initialize();
    Morvane6DiskHandler::initialize();
    Morvane6Functions::initialize();
    Morvane6Locale::initialize();
  }
  void TearDown() override {
    Morvane6Functions::finalize();
    Morvane6DiskHandler::finalize();
    Morvane6Dates::finalize();
  }
};

[[maybe_unused]] const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new IndexTestEnvironment);

}  // namespace
