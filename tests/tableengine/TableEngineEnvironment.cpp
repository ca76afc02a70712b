// Sets the table engine's process-wide state up once for the whole test program, in
// the start-up order of the system, and tears it down in reverse.
//
// QM_BLOCK_CACHE_BUDGET in the environment (bytes, e.g. 1048576) sets the block cache's
// budget for the whole run, so that the suite shows every answer right under a small
// one too; tests that count reads set the budget they count under themselves.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tableengine/Morvane6BlockCache.h"
#include "tableengine/Morvane6Startup.h"

namespace {

class TableEngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Morvane6Startup::initialize();
    // An empty or unreadable value leaves the default.
    const char* budget = std::getenv("QM_BLOCK_CACHE_BUDGET");
    char* end = nullptr;
    const long long bytes = budget ? std::strtoll(budget, &end, 10) : 0;
    if (budget && *budget && end && *end == '\0') Morvane6BlockCache::set_budget(bytes);
  }
  void TearDown() override { Morvane6Startup::finalize(); }
};

[[maybe_unused]] const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new TableEngineEnvironment);

}  // namespace
