/*
 * Checks when a periodic tick may stop and what starts it again. One table test covers the plain
 * decision, TickRest::mayWait; the others drive a TickSchedule on a real serial queue over a
 * temporary folder, with a counter for a tick and an atomic flag that says whether it may rest.
 * The schedule is built, asked and destroyed on its queue, while the test thread changes files,
 * flips the flag and polls with eventually. A change in the folder or a call to wake ends a rest,
 * and a quiet interval restores it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "DaemonProcess.hpp"
#include "TemporaryDirectory.hpp"
#include "zorv/helper/TickSchedule.hpp"
#include "zorv/platform/Log.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = RecoverableSessionRecord::Read::Kind;
using testing::eventually;

TEST(TickRestTest, OnlyANothingToDoThatHasSettledMayWaitForAChange) {
  // The first case expects true for this baseline, and each later row changes one field of it, so
  // a different answer can only come from that field.
  const TickRest atRest{.record = Kind::missing, .policySettled = true};
  struct Case {
    const char* name;
    TickRest rest;
    bool mayWait;
  };
  const auto with = [&](auto change) {
    TickRest rest = atRest;
    change(rest);
    return rest;
  };
  const Case cases[] = {
      {"no session, nothing left, all settled", atRest, true},
      {"blocking known to be down", with([](TickRest& r) { r.blocking = false; }), true},
      {"a session", with([](TickRest& r) { r.record = Kind::session; }), false},
      {"a record changed and not yet settled", with([](TickRest& r) { r.record.reset(); }), false},
      {"a damaged record in its grace", with([](TickRest& r) { r.record = Kind::unreadable; }),
       false},
      {"a damaged record past its grace",
       with([](TickRest& r) { r.record = Kind::recoveryRequired; }), false},
      {"blocking left over to remove", with([](TickRest& r) { r.cleanupPending = true; }), false},
      {"blocking in force", with([](TickRest& r) { r.blocking = true; }), false},
      {"a policy just published", with([](TickRest& r) { r.policySettled = false; }), false},
      {"an uninstall under way", with([](TickRest& r) { r.removalStarted = true; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TickRest::mayWait(c.rest), c.mayWait);
  }
}

// A schedule on a real queue over a real folder, with a tick that only counts and a rest
// the test allows or not. The interval is short so that the 1-second tick's role is seen
// quickly; the safety tick is out of reach, so a tick at rest can only come from a change.
class TickScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder); }
  // Resetting inside sync puts the destruction in the queue's own order, so it cannot overlap a
  // block that is running there.
  void TearDown() override {
    queue.sync([&] { schedule.reset(); });
  }

  void start(platform::FolderWatch::Calls calls = platform::FolderWatch::inotify()) {
    queue.sync([&] {
      schedule = std::make_unique<TickSchedule>(
          queue,
          std::make_unique<platform::FolderWatch>(queue.context(), std::vector<fs::path>{folder},
                                                  calls),
          [this] { ++ticks; }, [this] { return mayRest.load(); }, &log,
          TickSchedule::Timing{.interval = 20ms, .safetyInterval = 1h});
      schedule->start();
    });
  }
  bool resting() {
    return queue.sync([&] { return schedule->resting(); });
  }
  // One call creates or truncates the file, writes a byte and closes it, so it can raise several
  // kernel events.
  void touch(const std::string& name) { std::ofstream(folder / name) << "x"; }

  testing::TemporaryDirectory temporary;
  const fs::path folder = temporary.path() / "state";
  platform::SerialQueue queue{"test.tick"};
  platform::RecordingLog log;
  std::atomic<int> ticks{0};
  std::atomic<bool> mayRest{true};
  std::unique_ptr<TickSchedule> schedule;
};

TEST_F(TickScheduleTest, AtRestAChangeInTheFolderRunsTheTickAtOnce) {
  start();
  ASSERT_TRUE(eventually([&] { return resting(); }));
  // The second round shows that a wake does not use up the watch: the folder is still followed
  // after the schedule has gone back to rest.
  for (const char* change : {"a file written", "another file written"}) {
    SCOPED_TRACE(change);
    const int before = ticks;
    touch(change);
    EXPECT_TRUE(eventually([&] { return ticks > before; }));
    // One quiet interval later it rests again.
    EXPECT_TRUE(eventually([&] { return resting(); }));
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(TickScheduleTest, ABurstOfChangesCostsOneTickAndOneQuietIntervalToRestAgain) {
  start();
  ASSERT_TRUE(eventually([&] { return resting(); }));
  // The queue is held while the burst lands, so that all of it waits in the kernel.
  std::promise<void> release;
  // share() makes the future copyable, and with it the lambda. Asking resting() before release is
  // set would hang, because it waits for this same queue.
  queue.async([done = release.get_future().share()] { done.wait(); });
  const int before = ticks;
  for (int i = 0; i < 500; ++i) touch("burst-" + std::to_string(i % 50));
  release.set_value();
  // Both conditions are needed: resting() may still be true from before the burst, and a raised
  // count alone may be seen after the first of the two ticks.
  ASSERT_TRUE(eventually([&] { return ticks > before && resting(); }));
  EXPECT_EQ(ticks - before, 2) << "the tick at once, then the one that found an interval quiet";
}

TEST_F(TickScheduleTest, WhileTheTickMayNotRestItRunsEveryInterval) {
  mayRest = false;
  start();
  ASSERT_TRUE(eventually([&] { return ticks >= 5; }));
  EXPECT_FALSE(resting());
  // Allowed again, it rests; a session started wakes it back to the interval.
  mayRest = true;
  ASSERT_TRUE(eventually([&] { return resting(); }));
  mayRest = false;
  // Flipping the flag changes nothing in the folder, so a resting schedule needs this call to tick
  // again. The flag goes first, or the tick could still find rest allowed.
  queue.sync([&] { schedule->wake(); });
  const int before = ticks;
  EXPECT_TRUE(eventually([&] { return ticks >= before + 3; }));
  EXPECT_FALSE(resting());
}

TEST_F(TickScheduleTest, AFolderThatAppearsOrIsReplacedIsWatchedAsItNowIs) {
  fs::remove_all(folder);
  start();
  ASSERT_TRUE(eventually([&] { return resting(); }));
  fs::create_directories(folder);
  ASSERT_TRUE(eventually([&] { return resting(); }));
  const int created = ticks;
  touch("record");
  ASSERT_TRUE(eventually([&] { return ticks > created; }));

  ASSERT_TRUE(eventually([&] { return resting(); }));
  // An inotify watch follows the folder itself and not its name, so one that was not renewed would
  // stay on state.old and miss the file written to the new folder.
  fs::rename(folder, temporary.path() / "state.old");
  fs::create_directories(folder);
  ASSERT_TRUE(eventually([&] { return resting(); }));
  const int replaced = ticks;
  touch("record");
  EXPECT_TRUE(eventually([&] { return ticks > replaced; }));
}

TEST_F(TickScheduleTest, WithoutAWatchItKeepsTheIntervalAndSaysWhy) {
  // The real init is kept and only adding a watch fails, with the error Linux gives when the limit
  // on watches is reached.
  start({platform::FolderWatch::inotify().init, [](int, const char*, std::uint32_t) {
           errno = ENOSPC;
           return -1;
         }});
  ASSERT_TRUE(eventually([&] { return ticks >= 5; }));
  EXPECT_FALSE(resting());
  EXPECT_FALSE(queue.sync([&] { return schedule->watching(); }));
  // At least five ticks have run by now, so a single line shows that the failure is not logged
  // again at each tick.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("cannot watch its folders for changes"), std::string::npos);
  EXPECT_NE(log.lines()[0].find("No space left on device"), std::string::npos);
}

}  // namespace
}  // namespace zorv
