/*
 * Checks how the elapsed time and the time left of a phone session are read from whichever clock
 * its record allows. One table feeds the same state, wall time and continuous reading to elapsed,
 * remaining and isOver, so the three answers must agree. A checkpoint or an anchor is measured on
 * the continuous clock, and a record with neither falls back to its wall dates. A second test
 * walks isOver across the end of a session.
 */
#include "zorv/phone/PhoneClock.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "PhoneSessions.hpp"

namespace zorv {
namespace {

using testing::anchoredSession;
using testing::at;
using testing::kPhoneStart;

// Passed as the continuous reading in the wall cases: a result computed from it would be NaN and
// fail the comparison.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The base is an anchored session, yet the checkpoint decides: at reading 5100 it gives 600 +
// (5100 - 5000) = 700, where counting from the anchor at 1000 would give 4100.
LockdownState withCheckpoint(double elapsed, double continuousAt, double duration) {
  return anchoredSession(3600).withCheckpoint(
      ExpiryCheckpoint(elapsed, continuousAt, duration, 0, 0, std::nullopt));
}

LockdownState wallOnly(std::optional<Date> startedAt, Date endsAt) {
  LockdownState state;
  state.startedAt = startedAt;
  state.endsAt = endsAt;
  return state;
}

TEST(PhoneClockTest, ElapsedAndRemainingFromCheckpointAnchorOrWall) {
  struct Case {
    const char* name;
    LockdownState state;
    Date now;
    double continuous;
    double elapsed;
    double remaining;
  };
  // The wall clock given to the checkpoint and anchor cases is far off on purpose: only
  // the wall-only records may read it.
  const Date farOff = at(kPhoneStart + 99'999);
  // The end lies 60 s before the start. The planned length then counts as 0, not -60, so after 100
  // s the remainder is 0 - 100 = -100.
  LockdownState anchoredBackwards = anchoredSession(3600);
  anchoredBackwards.endsAt = at(kPhoneStart - 60);
  // With wall dates the remainder is the end minus now, not the length minus the elapsed time: 100
  // s before the start the elapsed time is held at 0 while 3700 s remain.
  const Case cases[] = {
      {"checkpoint counts on from its reading", withCheckpoint(600, 5000, 3600), farOff, 5100, 700,
       2900},
      {"checkpoint at its own reading", withCheckpoint(600, 5000, 3600), farOff, 5000, 600, 3000},
      {"checkpoint above the reading (restarted) counts its elapsed alone",
       withCheckpoint(600, 5000, 3600), farOff, 40, 600, 3000},
      {"checkpoint past its duration", withCheckpoint(3000, 5000, 3600), farOff, 5700, 3700, -100},
      {"anchor counts the continuous clock", anchoredSession(3600), farOff, 1500, 500, 3100},
      {"anchor above the reading (restarted) counts the reading", anchoredSession(3600), farOff,
       200, 200, 3400},
      {"restarted reading below zero counts nothing", anchoredSession(3600), farOff, -5, 0, 3600},
      {"anchor with an end before its start plans nothing", anchoredBackwards, farOff, 1100, 100,
       -100},
      {"wall clock from the start", wallOnly(at(kPhoneStart), at(kPhoneStart + 3600)),
       at(kPhoneStart + 100), kNaN, 100, 3500},
      {"wall clock before the start", wallOnly(at(kPhoneStart), at(kPhoneStart + 3600)),
       at(kPhoneStart - 100), kNaN, 0, 3700},
      {"no start counts from the end, not below 0", wallOnly(std::nullopt, at(kPhoneStart)),
       at(kPhoneStart - 30), kNaN, 0, 30},
      {"no start, past the end", wallOnly(std::nullopt, at(kPhoneStart)), at(kPhoneStart + 50),
       kNaN, 50, -50},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(PhoneClock::elapsed(c.state, c.now, c.continuous), c.elapsed) << c.name;
    EXPECT_DOUBLE_EQ(PhoneClock::remaining(c.state, c.now, c.continuous), c.remaining) << c.name;
    EXPECT_EQ(PhoneClock::isOver(c.state, c.now, c.continuous), !(c.remaining > 0)) << c.name;
  }
}

// The end itself belongs to the finished side: a 60 s session still runs at 59.999 s and is over
// at exactly 60 s.
TEST(PhoneClockTest, OverWhenNothingIsLeft) {
  const LockdownState state = wallOnly(at(kPhoneStart), at(kPhoneStart + 60));
  EXPECT_FALSE(PhoneClock::isOver(state, at(kPhoneStart + 59.999), 0));
  EXPECT_TRUE(PhoneClock::isOver(state, at(kPhoneStart + 60), 0));
  EXPECT_TRUE(PhoneClock::isOver(state, at(kPhoneStart + 61), 0));
  // A reading that is no number is no time left.
  EXPECT_TRUE(PhoneClock::isOver(state, at(kNaN), 0));
}

}  // namespace
}  // namespace zorv
