#include "classlib/ScopeGuard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

enum class Ending { normal, thrown, dismissed };

// Runs BODY in a scope holding a guard made by MAKE and ends it as ENDING says.
template <typename Make>
void end_scope(Ending ending, Make make) {
  try {
    auto&& guard = make();
    if (ending == Ending::dismissed) guard.dismiss();
    if (ending == Ending::thrown) throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
}

TEST(ScopeGuard, EachKindRunsWhenItsScopeEndsItsWay) {
  struct Case {
    Ending ending;
    bool exit_runs, failure_runs, value_back;
  };
  const Case cases[] = {
      {Ending::normal, true, false, true},
      {Ending::thrown, true, true, true},
      {Ending::dismissed, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.ending));
    int exits = 0, failures = 0;
    std::string value = "before";
    end_scope(c.ending, [&] { return ScopeGuard::on_exit([&] { ++exits; }); });
    end_scope(c.ending, [&] { return ScopeGuard::on_failure([&] { ++failures; }); });
    end_scope(c.ending, [&] { return ScopeGuard::restore_value(value, "during"); });
    EXPECT_EQ(exits, c.exit_runs ? 1 : 0);
    EXPECT_EQ(failures, c.failure_runs ? 1 : 0);
    EXPECT_EQ(value, c.value_back ? "before" : "during");
  }
}

TEST(ScopeGuard, RestoreKeepsTheValueOfItsStartNotOfItsEnd) {
  int depth = 3;
  {
    ScopeGuard::restore_value keep(depth);
    EXPECT_EQ(keep.saved(), 3);
    depth = 9;
  }
  EXPECT_EQ(depth, 3);
}

TEST(ScopeGuard, GuardsRunInReverseOrder) {
  std::string trace;
  {
    ScopeGuard::on_exit first([&] { trace += "1"; });
    ScopeGuard::on_exit second([&] { trace += "2"; });
  }
  EXPECT_EQ(trace, "21");
}

// A guard made while an exception unwinds (in a destructor) reports only a failure of
// its own scope, not the exception around it.
TEST(ScopeGuard, FailureIsCountedFromTheGuardsOwnStart) {
  int failures = -1;
  struct Unwinder {
    int& failures;
    ~Unwinder() {
      int seen = 0;
      {
        ScopeGuard::on_failure f([&] { ++seen; });
      }
      failures = seen;
    }
  };
  try {
    Unwinder u{failures};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(failures, 0);
}

// On the normal path an action's exception reaches the caller; while another exception
// is leaving, the first fault is the one that arrives.
TEST(ScopeGuard, FirstFaultWins) {
  EXPECT_THROW({ ScopeGuard::on_exit unlock([] { throw std::runtime_error("unlock failed"); }); },
               std::runtime_error);
  try {
    ScopeGuard::on_exit unlock([] { throw std::runtime_error("unlock failed"); });
    throw std::logic_error("write failed");
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "write failed");
  } catch (const std::runtime_error&) {
    ADD_FAILURE() << "the action's exception replaced the first one";
  }
}

}  // namespace
