#include "zorv/blocker/MainQueue.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace zorv {
namespace {

struct BeatCase {
  const char* name;
  std::optional<double> due;  // the beat before, if any
  double now;                 // when its work ran
  double delay;               // to the next beat
  double nextDue;
};

class NextBeat : public ::testing::TestWithParam<BeatCase> {};

TEST_P(NextBeat, KeepsItsFirstBeatAndStartsAfreshOnlyAWholePeriodBehind) {
  const auto& c = GetParam();
  std::optional<double> due = c.due;
  EXPECT_NEAR(nextBeat(due, c.now, 2.0), c.delay, 1e-9);
  ASSERT_TRUE(due);
  EXPECT_DOUBLE_EQ(*due, c.nextDue);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NextBeat,
    ::testing::Values(BeatCase{"theFirstIsAPeriodFromNow", std::nullopt, 100.0, 2.0, 102.0},
                      BeatCase{"onTime", 100.0, 100.0, 2.0, 102.0},
                      // The work's own time does not push the beat later.
                      BeatCase{"runLateByItsWork", 100.0, 100.3, 1.7, 102.0},
                      BeatCase{"almostAPeriodLate", 100.0, 101.9, 0.1, 102.0},
                      // A suspend or a stall: the missed beats are not made up in a burst.
                      BeatCase{"aWholePeriodBehind", 100.0, 102.0, 2.0, 104.0},
                      BeatCase{"longAfter", 100.0, 500.5, 2.0, 502.5}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zorv
