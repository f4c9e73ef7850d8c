/*
 * Calls a handful of the enforcer's entry points on the serial queue it was given, where they must
 * pass, then from the test's own thread, where a build with assertions must die.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "EnforcerTestSupport.hpp"
#include "zorv/platform/SerialQueue.hpp"

namespace zorv {
namespace {

using testing::EnforcerRig;

struct EntryPoint {
  std::string name;
  std::function<void(Enforcer&)> call;

  // GoogleTest finds this by argument-dependent lookup and prints the name for a failing case.
  friend void PrintTo(const EntryPoint& entry, std::ostream* out) { *out << entry.name; }
};

// Only the call matters here, not what it answers.
const EntryPoint entryPoints[] = {
    {"TheTick", [](Enforcer& e) { e.tick(); }},
    {"AStart", [](Enforcer& e) { (void)e.start({"example.com"}, 60); }},
    {"ARecordRead", [](Enforcer& e) { e.readRecord(); }},
    {"AStateRead", [](Enforcer& e) { e.appliedEnforcement(); }},
    {"TheStartOfARemoval", [](Enforcer& e) { e.beginRemoval(); }},
};

class EnforcerOnItsQueue : public ::testing::TestWithParam<EntryPoint> {};

TEST_P(EnforcerOnItsQueue, RunsThereAndStopsADebugBuildWhenEnteredFromElsewhere) {
  EnforcerRig rig;
  platform::SerialQueue queue("test.enforcer");
  // Must precede the first enforcer() call, which copies the pointer into the new enforcer.
  rig.queue = &queue;
  queue.sync([&] { GetParam().call(rig.enforcer()); });
#ifdef NDEBUG
  // The call on the queue has already run by here, so release builds still cover that half.
  GTEST_SKIP() << "release builds leave the queue check out";
#else
  // The queue's own thread is running: the child must start afresh rather than fork it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's stderr, so a death from another cause fails.
  EXPECT_DEATH(GetParam().call(rig.enforcer()), "isCurrent");
#endif
}

// Names become test-name suffixes, such as /TheTick, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(EntryPoints, EnforcerOnItsQueue, ::testing::ValuesIn(entryPoints),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zorv
