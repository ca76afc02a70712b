// Sets the table engine's process-wide state up once for the whole test program, in
// the start-up order of the system, and tears it down in reverse.
#include <gtest/gtest.h>

#include "tableengine/Morvane6Startup.h"

namespace {

class TableEngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Morvane6Startup::initialize(); }
  void TearDown() override { Morvane6Startup::finalize(); }
};

[[maybe_unused]] const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new TableEngineEnvironment);

}  // namespace
