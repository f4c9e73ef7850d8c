#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zorv/platform/Log.hpp"

namespace zorv::platform {
namespace {

using namespace std::chrono_literals;
using Clock = ThrottledLog::Clock;

// A throttle on a clock the test moves.
class ThrottledLogTest : public ::testing::Test {
 protected:
  void advance(Clock::duration by) { now_ += by; }
  void refuse(uid_t user, int pid) {
    throttled_.line(user, "refused",
                    "Zorv helper: rejected untrusted XPC client pid=" + std::to_string(pid));
  }
  std::vector<std::string> lines() const { return log_.lines(); }

  RecordingLog log_;
  Clock::time_point now_{};
  ThrottledLog throttled_{log_, [this] { return now_; }};
};

TEST_F(ThrottledLogTest, AFloodFromOneUserIsWrittenAtWaitsThatDoubleWithTheCountLeftOut) {
  refuse(65534, 1);
  for (int i = 0; i < 9; ++i) {
    advance(100ms);
    refuse(65534, 2 + i);
  }
  advance(100ms);  // one second after the first
  refuse(65534, 20);
  advance(1500ms);  // the wait is two seconds now
  refuse(65534, 21);
  advance(500ms);
  refuse(65534, 22);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Zorv helper: rejected untrusted XPC client pid=1",
                         "Zorv helper: rejected untrusted XPC client pid=20 (9 more like it from "
                         "uid 65534 since the last such line)",
                         "Zorv helper: rejected untrusted XPC client pid=22 (1 more like it from "
                         "uid 65534 since the last such line)",
                     }));
}

TEST_F(ThrottledLogTest, EachUserAndKindHasItsOwnWaitAndAQuietUserStartsAfresh) {
  refuse(65534, 1);
  refuse(1000, 2);  // another user
  throttled_.line(65534, "reply dropped", "Zorv helper: the reply to x was dropped");
  refuse(65534, 3);  // folded
  EXPECT_EQ(lines().size(), 3u);

  // A user who refused nothing for a whole wait is written at once, with no count, and
  // waits a second again.
  advance(1s);
  refuse(1000, 4);
  advance(999ms);
  refuse(1000, 5);
  EXPECT_EQ(lines().back(), "Zorv helper: rejected untrusted XPC client pid=4");
  advance(1ms);
  refuse(1000, 6);
  EXPECT_EQ(lines().back(),
            "Zorv helper: rejected untrusted XPC client pid=6 (1 more like it from uid 1000 since "
            "the last such line)");
}

// When each line went out, on the test's clock.
class WhenWritten final : public Log {
 public:
  explicit WhenWritten(const Clock::time_point& now) : now_(now) {}
  void line(std::string_view) override { times.push_back(now_); }
  std::vector<Clock::time_point> times;

 private:
  const Clock::time_point& now_;
};

TEST_F(ThrottledLogTest, AFloodThatNeverStopsIsStillWrittenOnceAMinute) {
  // Ten refusals a second for three hours: the waits double at first, then stay at a
  // minute, so that what a user does is never kept out of the log for longer.
  WhenWritten written(now_);
  ThrottledLog throttled(written, [this] { return now_; });
  for (int tick = 0; tick < 10 * 3 * 3600; ++tick) {
    throttled.line(65534, "refused", "Zorv helper: rejected untrusted XPC client pid=1");
    advance(100ms);
  }
  const auto& times = written.times;
  ASSERT_GT(times.size(), 100u);
  for (std::size_t i = 1; i < times.size(); ++i)
    ASSERT_LE(times[i] - times[i - 1], 60s) << "line " << i;
  EXPECT_EQ(times.back() - times[times.size() - 2], 60s);
}

TEST_F(ThrottledLogTest, ADayOfFloodingStaysUnderAFewMegabytes) {
  // Ten refusals a second, for a day: the wait soon stays at a minute.
  for (int tick = 0; tick < 10 * 86400; ++tick) {
    refuse(65534, 100000 + tick % 50000);
    advance(100ms);
  }
  std::size_t bytes = 0;
  for (const auto& line : lines()) bytes += line.size() + 1;
  EXPECT_LT(lines().size(), 1500u);
  EXPECT_LT(bytes, 200u * 1024);
}

TEST_F(ThrottledLogTest, UsersPastWhatIsRememberedShareOneEntry) {
  constexpr uid_t firstUser = 10000;
  constexpr uid_t remembered = ThrottledLog::maxRemembered;
  const auto each = [&](uid_t from, uid_t to, int pid) {
    for (uid_t user = from; user < to; ++user) refuse(firstUser + user, pid);
  };
  each(0, remembered, 1);
  advance(500ms);
  // While those wait, a thousand others: written once together, the rest folded.
  each(remembered, 1000, 2);
  each(remembered, 1000, 3);
  each(0, remembered, 4);
  EXPECT_EQ(lines().size(), remembered + 1);
  EXPECT_LE(throttled_.rememberedForTesting(), remembered + 1);

  advance(1s);
  each(0, remembered, 5);  // their own counts, and a longer wait
  refuse(50000, 6);
  EXPECT_EQ(lines().back(), "Zorv helper: rejected untrusted XPC client pid=6 (" +
                                std::to_string(2 * (1000 - remembered) - 1) +
                                " more like it from other users since the last such line)");
  // Once their waits are over, those remembered make room for new users.
  advance(2s);
  refuse(60000, 7);
  EXPECT_EQ(lines().back(), "Zorv helper: rejected untrusted XPC client pid=7");
  EXPECT_LE(throttled_.rememberedForTesting(), remembered + 1);
}

}  // namespace
}  // namespace zorv::platform
