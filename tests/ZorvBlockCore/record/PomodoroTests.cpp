/*
 * Pins down how a Pomodoro plan is cut into focus and rest spans, and when a lockdown should be
 * enforced during one. The plan tests feed plain second counts to PomodoroPlan and compare
 * segments, totals, phases and remaining times with fixed numbers. The PhaseEnforcement tests
 * build a LockdownState and pass in wall time, continuous time and a boot id, so elapsed time is
 * derived from stored clock marks rather than given directly. The last suite checks how that yes
 * or no, set against what was last applied, becomes apply, lift or hold. Clock readings are passed
 * as arguments, so no test waits for real time.
 */
#include "CaseNames.hpp"
#include "zorv/record/Pomodoro.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "zorv/record/Date.hpp"
#include "zorv/record/Expiry.hpp"
#include "zorv/record/LockdownState.hpp"

namespace zorv {

// Readable failure output; internal linkage so another file's printer cannot collide.
static void PrintTo(const PomodoroPlan::Phase& phase, std::ostream* os) {
  // googletest finds these printers by argument-dependent lookup, so they must stay in zorv, the
  // namespace enclosing the printed types, and not move into the unnamed namespace below.
  switch (phase.kind) {
    case PomodoroPlan::Phase::Kind::focus:
      *os << "focus(" << phase.index << ")";
      break;
    case PomodoroPlan::Phase::Kind::rest:
      *os << "rest(" << phase.index << ")";
      break;
    case PomodoroPlan::Phase::Kind::finished:
      *os << "finished";
      break;
  }
}

static void PrintTo(const PomodoroPlan::Segment& segment, std::ostream* os) {
  // Overload resolution picks the Phase printer here, so a segment reads like "rest(0) [1500,
  // 1800)". The mixed brackets show that the start belongs to the segment and the end does not.
  PrintTo(segment.phase, os);
  *os << " [" << segment.start << ", " << segment.end << ")";
}

static void PrintTo(PhaseEnforcement::Step step, std::ostream* os) {
  switch (step) {
    case PhaseEnforcement::Step::apply:
      *os << "apply";
      break;
    case PhaseEnforcement::Step::lift:
      *os << "lift";
      break;
    case PhaseEnforcement::Step::hold:
      *os << "hold";
      break;
  }
}

namespace {

using Phase = PomodoroPlan::Phase;
using Segment = PomodoroPlan::Segment;

// NaN compares unequal even to itself, so it serves only as an input in the tables and not as an
// expected value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The extremes of the type catch arithmetic done before clamping: subtracting one from this value,
// for instance, would overflow a signed integer, which is undefined behaviour.
constexpr std::int64_t kMinCycles = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxCycles = std::numeric_limits<std::int64_t>::max();

// A reference, not a copy: the library's constant is built during dynamic initialization,
// which other translation units cannot rely on having happened before their own.
const PomodoroTiming& kStandard = PomodoroTiming::standard;
// Both lengths differ from the standard 25/5, so code that ignored its timing argument would fail:
// the first block ends at 3000 s here instead of 1500 s.
const PomodoroTiming kLong(50, 10);

// Lets wall times be written as small second counts, so a start at 10000 and a reading of 11600
// visibly lie 1600 s apart.
Date at(double seconds) { return Date::fromSecondsSince1970(seconds); }

// The standard plan with 12 blocks: focus(i) at 1800·i, rest(i) at 1800·i + 1500.
std::vector<Segment> twelveStandardBlocks() {
  std::vector<Segment> result;
  for (std::int64_t i = 0; i < 12; ++i) {
    const double start = 1800.0 * static_cast<double>(i);
    result.push_back({Phase::focus(i), start, start + 1500});
    // A break only stands between two blocks, so the twelfth block gets none. That leaves 12 focus
    // and 11 rest segments, the last running from 19800 to 21300.
    if (i < 11) result.push_back({Phase::rest(i), start + 1500, start + 1800});
  }
  return result;
}

// Copied while this file's globals are initialized, as any caller's global default may be.
const PomodoroTiming kStandardCopiedAtStartup = PomodoroTiming::standard;

TEST(PomodoroTimingStartupTest, StandardTimingIsReadyForOtherGlobals) {
  // A 0/0 copy would break the timing's own invariant and collapse every plan built from
  // it to zero length.
  EXPECT_EQ(kStandardCopiedAtStartup.focusMinutes(), 25);
  EXPECT_EQ(kStandardCopiedAtStartup.breakMinutes(), 5);
}

// ---------------------------------------------------------------------------------------
// PomodoroPlan

TEST(PomodoroPlanTest, Segments) {
  struct Case {
    const char* name;
    std::int64_t cycles;
    PomodoroTiming timing;
    std::vector<Segment> expected;
  };
  // Shared by the single-cycle row and the rows whose count is clamped up to one, which ties them
  // to the same expected plan.
  const std::vector<Segment> oneStandardBlock = {{Phase::focus(0), 0, 1500}};
  const Case cases[] = {
      {"one cycle at 25/5 has no break", 1, kStandard, oneStandardBlock},
      {"four cycles at 25/5",
       4,
       kStandard,
       {{Phase::focus(0), 0, 1500},
        {Phase::rest(0), 1500, 1800},
        {Phase::focus(1), 1800, 3300},
        {Phase::rest(1), 3300, 3600},
        {Phase::focus(2), 3600, 5100},
        {Phase::rest(2), 5100, 5400},
        {Phase::focus(3), 5400, 6900}}},
      {"three cycles at 50/10 take their lengths from the timing",
       3,
       kLong,
       {{Phase::focus(0), 0, 3000},
        {Phase::rest(0), 3000, 3600},
        {Phase::focus(1), 3600, 6600},
        {Phase::rest(1), 6600, 7200},
        {Phase::focus(2), 7200, 10200}}},
      {"shortest timing",
       2,
       PomodoroTiming(1, 1),
       {{Phase::focus(0), 0, 60}, {Phase::rest(0), 60, 120}, {Phase::focus(1), 120, 180}}},
      {"zero cycles behave as one", 0, kStandard, oneStandardBlock},
      {"negative cycles behave as one", -3, kStandard, oneStandardBlock},
      {"most negative cycles behave as one", kMinCycles, kStandard, oneStandardBlock},
      {"twelve cycles", 12, kStandard, twelveStandardBlocks()},
      {"thirteen cycles behave as twelve", 13, kStandard, twelveStandardBlocks()},
      {"largest cycles behave as twelve", kMaxCycles, kStandard, twelveStandardBlocks()},
  };
  // Exact comparison of doubles is fine here, because the expected bounds are whole seconds small
  // enough to be represented exactly.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Segment> segments = PomodoroPlan::segments(c.cycles, c.timing);
    EXPECT_EQ(segments, c.expected);
    // Guards the back() call below, which is undefined on an empty vector. ASSERT leaves the whole
    // test function, so the later cases would not run either.
    ASSERT_FALSE(segments.empty());
    // Ties the two functions together: the total must equal the end of the last segment, also when
    // the cycle count is clamped.
    EXPECT_EQ(PomodoroPlan::totalSeconds(c.cycles, c.timing), segments.back().end);
  }
}

TEST(PomodoroPlanTest, TotalSeconds) {
  struct Case {
    const char* name;
    std::int64_t cycles;
    PomodoroTiming timing;
    double expected;
  };
  // A total is n focus blocks plus n - 1 breaks. Twelve cycles at 90/30 give 12 · 5400 + 11 · 1800
  // = 84600 s, and thirteen standard cycles give the twelve-cycle total of 21300 s.
  const Case cases[] = {
      {"one cycle at 25/5", 1, kStandard, 1500},
      {"four cycles at 25/5", 4, kStandard, 6900},
      {"three cycles at 50/10", 3, kLong, 10200},
      {"twelve cycles at the longest timing", 12, PomodoroTiming(90, 30), 84600},
      {"zero cycles count as one", 0, kStandard, 1500},
      {"negative cycles count as one", -1, kStandard, 1500},
      {"thirteen cycles count as twelve", 13, kStandard, 21300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PomodoroPlan::totalSeconds(c.cycles, c.timing), c.expected);
  }
}

// One table serves both the phase test and the enforcement test, so a row added here is checked
// for phase, remaining time and enforcement.
struct PhaseCase {
  const char* name;
  std::int64_t cycles;
  PomodoroTiming timing;
  double elapsed;
  Phase phase;
  double remainingInPhase;
};

// Two standard cycles: focus(0) [0, 1500), rest(0) [1500, 1800), focus(1) [1800, 3300).
std::vector<PhaseCase> phaseCases() {
  // Phases are half-open, so a boundary instant belongs to the phase that begins there, with its
  // full length remaining: 1500 gives rest(0) with 300 s left. Times before the start count as
  // zero elapsed, hence 1500 s left at -10. NaN is its own case: it stays in focus(0) but with 0 s
  // remaining. With 99 cycles the plan is clamped to twelve, so 21299 lies one second before the
  // end of focus(11).
  return {
      {"before the start", 2, kStandard, -10, Phase::focus(0), 1500},
      {"minus infinity", 2, kStandard, -kInf, Phase::focus(0), 1500},
      {"at the start", 2, kStandard, 0, Phase::focus(0), 1500},
      {"inside the first block", 2, kStandard, 100, Phase::focus(0), 1400},
      {"just before the first break", 2, kStandard, 1499.5, Phase::focus(0), 0.5},
      {"the boundary belongs to the break", 2, kStandard, 1500, Phase::rest(0), 300},
      {"inside the break", 2, kStandard, 1700, Phase::rest(0), 100},
      {"the next boundary belongs to the next block", 2, kStandard, 1800, Phase::focus(1), 1500},
      {"one second before the end", 2, kStandard, 3299, Phase::focus(1), 1},
      {"exactly at the total is finished", 2, kStandard, 3300, Phase::finished(), 0},
      {"long after the total", 2, kStandard, 1e9, Phase::finished(), 0},
      {"infinity", 2, kStandard, kInf, Phase::finished(), 0},
      {"NaN", 2, kStandard, kNaN, Phase::focus(0), 0},
      {"single cycle finishes where its only block ends", 1, kStandard, 1500, Phase::finished(), 0},
      {"cycles clamped to one", 0, kStandard, 1600, Phase::finished(), 0},
      {"cycles clamped to twelve", 99, kStandard, 21299, Phase::focus(11), 1},
      {"break of a longer timing", 3, kLong, 3000, Phase::rest(0), 600},
      {"second block of a longer timing", 3, kLong, 3600, Phase::focus(1), 3000},
      {"second break of a longer timing", 3, kLong, 7199, Phase::rest(1), 1},
      {"longer timing finished", 3, kLong, 10200, Phase::finished(), 0},
  };
}

TEST(PomodoroPlanTest, PhaseAndRemainingInPhase) {
  for (const PhaseCase& c : phaseCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PomodoroPlan::phase(c.cycles, c.elapsed, c.timing), c.phase);
    EXPECT_EQ(PomodoroPlan::remainingInPhase(c.cycles, c.elapsed, c.timing), c.remainingInPhase);
  }
}

TEST(PomodoroPlanTest, ShouldEnforceEverywhereButInABreak) {
  for (const PhaseCase& c : phaseCases()) {
    SCOPED_TRACE(c.name);
    // Finished counts as enforced, and so does NaN, since its phase is focus(0). Only a positively
    // identified break lifts enforcement.
    EXPECT_EQ(PomodoroPlan::shouldEnforce(c.cycles, c.elapsed, c.timing),
              c.phase.kind != Phase::Kind::rest);
  }
}

// ---------------------------------------------------------------------------------------
// PhaseEnforcement.wanted

// Two standard cycles checkpointed on boot "A" at continuous 5000 with `elapsed` run.
LockdownState pomodoroSession(double elapsed, std::optional<PomodoroTiming> timing = std::nullopt,
                              std::int64_t cycles = 2) {
  // The marks agree with each other: the session starts at wall 10000, and the anchor's continuous
  // mark is 5000 - elapsed, so a reading of 5000 on boot "A" means exactly `elapsed` seconds have
  // run. For 1600 the anchor sits at 3400. The end time and the 3300 s in the checkpoint stay
  // those of two standard cycles even when a test passes another timing or count.
  return LockdownState{
      .endsAt = at(13300),
      .domains = {"example.com"},
      .startedAt = at(10000),
      .anchor = ExpiryAnchor{at(10000), 5000 - elapsed},
      .sessionId = "pomodoro-1",
      .checkpoint = ExpiryCheckpoint(elapsed, 5000, 3300, 0, 0, "A"),
      .pomodoroCycles = cycles,
      .pomodoroTiming = timing,
  };
}

TEST(PhaseEnforcementTest, PlainLockdownIsAlwaysWanted) {
  // Same clock marks as a Pomodoro session in its break; without cycles nothing is lifted.
  LockdownState plain = pomodoroSession(1600);
  // The cycle count is what makes the state a Pomodoro session; the other marks stay in place, so
  // only its absence can explain the different result.
  plain.pomodoroCycles.reset();
  struct Case {
    const char* name;
    double wall;
    double continuous;
    std::optional<std::string> bootId;
  };
  const Case cases[] = {
      {"at the checkpoint", 11600, 5000, "A"},
      {"after a restart", 11600, 20, "B"},
      {"long after the end", 99999, 99999, "A"},
      {"NaN readings", kNaN, kNaN, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(PhaseEnforcement::wanted(plain, at(c.wall), c.continuous, c.bootId));
  }
}

TEST(PhaseEnforcementTest, WantedFollowsTheGuardedElapsedTime) {
  struct Case {
    const char* name;
    LockdownState state;
    double wall;
    double continuous;
    std::optional<std::string> bootId;
    bool expected;
  };
  // These two states strip the clock marks step by step. Without a checkpoint, elapsed time comes
  // from the anchor: 2600 - 1000 = 1600 s is in the break, although the wall clock still shows the
  // start.
  LockdownState anchorOnly = pomodoroSession(0);
  anchorOnly.checkpoint.reset();
  anchorOnly.anchor = ExpiryAnchor{at(10000), 1000};
  // Copied after the checkpoint was cleared, so once the anchor goes too, only wall time is left:
  // 11900 - 10000 = 1900 s falls in the second block.
  LockdownState wallOnly = anchorOnly;
  wallOnly.anchor.reset();
  // On the same boot, continuous time since the checkpoint is added to its elapsed time: 1600 +
  // (5200 - 5000) = 1800 s starts the second block. A different boot id, or a continuous reading
  // below the checkpoint's when no id is given, means a restart, and elapsed time then stays at
  // 1600 s whatever the wall clock says. In the rows without a stored timing, the results follow
  // the standard 25/5 plan.
  const Case cases[] = {
      {"first focus block", pomodoroSession(100), 10100, 5000, "A", true},
      {"mid-break", pomodoroSession(1600), 11600, 5000, "A", false},
      {"break over on the same boot", pomodoroSession(1600), 11800, 5200, "A", true},
      {"plan finished keeps enforcing", pomodoroSession(1600), 13300, 6700, "A", true},
      {"a wall clock set forward does not end the break", pomodoroSession(1600), 99999, 5000, "A",
       false},
      {"restarted mid-break: frozen in the break", pomodoroSession(1600), 11900, 20, "B", false},
      {"restarted mid-break, much later: still frozen", pomodoroSession(1600), 20000, 99999, "B",
       false},
      {"restart seen by the continuous clock only", pomodoroSession(1600), 11900, 20, std::nullopt,
       false},
      {"anchor only, in the break", anchorOnly, 10000, 2600, std::nullopt, false},
      {"anchor only, in a focus block", anchorOnly, 10000, 2900, std::nullopt, true},
      {"wall clock only, in the break", wallOnly, 11600, 0, std::nullopt, false},
      {"wall clock only, in a focus block", wallOnly, 11900, 0, std::nullopt, true},
      {"the stored timing decides: 1600 s is still focus at 50/10", pomodoroSession(1600, kLong),
       11600, 5000, "A", true},
      {"the stored timing decides: 3300 s is a break at 50/10", pomodoroSession(3300, kLong), 13300,
       5000, "A", false},
      {"the stored cycles decide: a single cycle is finished at 1600 s",
       pomodoroSession(1600, std::nullopt, 1), 11600, 5000, "A", true},
      {"cycles below one count as one", pomodoroSession(1600, std::nullopt, 0), 11600, 5000, "A",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PhaseEnforcement::wanted(c.state, at(c.wall), c.continuous, c.bootId), c.expected);
  }
}

TEST(PhaseEnforcementTest, RestartedMidBreakResumesAfterTheRestamp) {
  // The stored marks still name boot "A", so this session would stay in its break on boot "B"
  // until it is restamped.
  const LockdownState frozen = pomodoroSession(1600);
  const auto restamped =
      ExpiryGuard::reconciled(frozen, at(11900), 20, "B", RebootPolicy::carryRemainder);
  // Dereferencing an empty optional is undefined, so the test stops here if no new state comes
  // back.
  ASSERT_TRUE(restamped.has_value());
  // Right after the restamp the session is where it stopped: in its break.
  EXPECT_FALSE(PhaseEnforcement::wanted(*restamped, at(11900), 20, "B"));
  // The restamp happened at continuous 20, so 219 means 1600 + 199 = 1799 s, the last whole second
  // of the break; 220 reaches 1800 s, where focus begins.
  EXPECT_FALSE(PhaseEnforcement::wanted(*restamped, at(12099), 219, "B"));
  // The remaining 200 s of the break run on the new boot.
  EXPECT_TRUE(PhaseEnforcement::wanted(*restamped, at(12100), 220, "B"));
}

// ---------------------------------------------------------------------------------------
// PhaseEnforcement.step

struct StepCase {
  // googletest requires generated test names to be unique and made of letters, digits and
  // underscores, so these are written as identifiers, unlike the free-text names traced in the
  // tables above.
  const char* name;
  bool wanted;
  // Empty means it is not known what was last applied, which is distinct from false, meaning
  // enforcement was lifted.
  std::optional<bool> applied;
  PhaseEnforcement::Step expected;
};

class PhaseEnforcementStepTest : public testing::TestWithParam<StepCase> {};

// The six rows below cover both values of wanted against all three states of applied. Hold is
// expected only when the last applied state is known and already matches; an unknown state leads
// to an explicit apply or lift.
TEST_P(PhaseEnforcementStepTest, MatchesWhatWasLastApplied) {
  EXPECT_EQ(PhaseEnforcement::step(GetParam().wanted, GetParam().applied), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    PhaseEnforcementStep, PhaseEnforcementStepTest,
    testing::Values(
        StepCase{"unknownWantedApplies", true, std::nullopt, PhaseEnforcement::Step::apply},
        StepCase{"unknownUnwantedLifts", false, std::nullopt, PhaseEnforcement::Step::lift},
        StepCase{"appliedAndWantedHolds", true, true, PhaseEnforcement::Step::hold},
        StepCase{"liftedAndUnwantedHolds", false, false, PhaseEnforcement::Step::hold},
        StepCase{"liftedButWantedApplies", true, false, PhaseEnforcement::Step::apply},
        StepCase{"appliedButUnwantedLifts", false, true, PhaseEnforcement::Step::lift}),
    CaseNames::byName);

}  // namespace
}  // namespace zorv
