/*
 * Covers how a session's end is judged and how its record is kept up across clock changes and
 * restarts. Duration answers how much time is served and left, preferring the checkpoint, then the
 * anchor, then the wall clock. ExpiryGuard decides whether the machine restarted and produces the
 * next record: checkpointed adds progress on the same boot, restampedAfterReboot moves the record
 * to a new boot, and reconciled picks between them. An empty result means there is nothing to
 * write. Small builder functions supply the starting records, whose numbers the tables rely on.
 */
#include "CaseNames.hpp"
#include "zorv/record/Expiry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "zorv/record/Date.hpp"
#include "zorv/record/LockdownState.hpp"

namespace zorv {

// Readable failure output for whole records. Internal linkage keeps these apart from any
// printer another test file may define for the same types.
static void PrintTo(Date date, std::ostream* os) {
  *os << std::setprecision(15) << date.secondsSince1970();
}

// GoogleTest finds these printers by argument-dependent lookup in zorv. That lookup ignores
// using-directives, including the implicit one of an unnamed namespace, so moving them into the
// unnamed namespace below would hide them.
static void PrintTo(const ExpiryAnchor& anchor, std::ostream* os) {
  *os << std::setprecision(15) << "{wallStart " << anchor.wallStart.secondsSince1970()
      << ", continuousStart " << anchor.continuousStart << "}";
}

static void PrintTo(const ExpiryCheckpoint& cp, std::ostream* os) {
  *os << std::setprecision(15) << "{elapsed " << cp.elapsed << ", continuousAt " << cp.continuousAt
      << ", originalDuration " << cp.originalDuration << ", elapsedAtLastRestamp "
      << cp.elapsedAtLastRestamp << ", overlockGranted " << cp.overlockGranted << ", bootId "
      << (cp.bootId ? *cp.bootId : "(absent)") << "}";
}

// The domains are printed as a count and pomodoroTiming is left out, so two records that differ in
// just those print the same text. Compare these fields directly when a failure shows no visible
// difference.
static void PrintTo(const LockdownState& s, std::ostream* os) {
  *os << std::setprecision(15) << "{endsAt " << s.endsAt.secondsSince1970() << ", domains "
      << s.domains.size() << ", startedAt ";
  if (s.startedAt)
    *os << s.startedAt->secondsSince1970();
  else
    *os << "(absent)";
  *os << ", anchor ";
  if (s.anchor)
    *os << "(" << s.anchor->wallStart.secondsSince1970() << ", " << s.anchor->continuousStart
        << ")";
  else
    *os << "(absent)";
  *os << ", sessionId " << s.sessionId.value_or("(absent)") << ", checkpoint ";
  if (s.checkpoint)
    PrintTo(*s.checkpoint, os);
  else
    *os << "(absent)";
  *os << ", pomodoroCycles ";
  if (s.pomodoroCycles)
    *os << *s.pomodoroCycles;
  else
    *os << "(absent)";
  *os << "}";
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Date at(double seconds) { return Date::fromSecondsSince1970(seconds); }

// A session of 600 s started at wall 10000 / continuous 4900 that has been checkpointed
// 100 s in, at continuous 5000, on boot "A". The Pomodoro fields and session id ride
// along so that every rewrite can be checked for leaving them alone.
LockdownState checkpointedSession(std::optional<std::string> storedBoot = "A") {
  // The checkpoint arguments are, in order, elapsed, continuousAt, originalDuration,
  // elapsedAtLastRestamp, overlockGranted and the boot identifier. The marks agree with each
  // other: 5000 - 4900 = 100 s elapsed, and 10600 - 10000 = 600 s of length.
  return LockdownState{
      .endsAt = at(10600),
      .domains = {"example.com", "www.example.com"},
      .startedAt = at(10000),
      .anchor = ExpiryAnchor{at(10000), 4900},
      .sessionId = "session-1",
      .checkpoint = ExpiryCheckpoint(100, 5000, 600, 0, 0, std::move(storedBoot)),
      .pomodoroCycles = 3,
      .pomodoroTiming = PomodoroTiming(40, 10),
  };
}

// A 600 s session anchored at wall 10000 / continuous 1000 that was never checkpointed.
LockdownState anchorOnlySession() {
  // The boot identifier lives in the checkpoint, so this record has none, and a restart can be
  // noticed only when the continuous clock reads less than 1000.
  return LockdownState{
      .endsAt = at(10600),
      .domains = {"example.com"},
      .startedAt = at(10000),
      .anchor = ExpiryAnchor{at(10000), 1000},
      .sessionId = "session-2",
  };
}

// A record with no continuous measurement at all: only the wall clock can judge it.
LockdownState wallOnlySession(std::optional<Date> startedAt) {
  // With a start at 1400 the planned length is 600 s; without one, only the end at 2000 is known.
  return LockdownState{.endsAt = at(2000), .domains = {"example.com"}, .startedAt = startedAt};
}

// ---------------------------------------------------------------------------------------
// Duration: plain lengths and the wall-clock judgement.

struct ClampCase {
  const char* name;
  std::int64_t seconds;
  std::int64_t expected;
};

class DurationClampTest : public testing::TestWithParam<ClampCase> {};

TEST_P(DurationClampTest, KeepsLengthWithinOneSecondAndOneDay) {
  EXPECT_EQ(Duration::clamp(GetParam().seconds), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    DurationClamp, DurationClampTest,
    testing::Values(
        ClampCase{"zeroBecomesOne", 0, 1}, ClampCase{"oneStays", 1, 1},
        ClampCase{"negativeBecomesOne", -30, 1},
        ClampCase{"mostNegativeBecomesOne", std::numeric_limits<std::int64_t>::min(), 1},
        ClampCase{"inRangeStays", 1500, 1500}, ClampCase{"oneDayStays", 86400, 86400},
        ClampCase{"justOverOneDayBecomesOneDay", 86401, 86400},
        ClampCase{"farOverBecomesOneDay", 100000, 86400},
        ClampCase{"largestBecomesOneDay", std::numeric_limits<std::int64_t>::max(), 86400}),
    CaseNames::byName);

TEST(DurationTest, ExtendedEndNeverMovesAnEndEarlier) {
  struct Case {
    const char* name;
    std::optional<Date> current;
    Date requested;
    Date expected;
  };
  const Case cases[] = {
      {"no current end takes the request", std::nullopt, at(5000), at(5000)},
      {"a later request moves the end", at(5000), at(6000), at(6000)},
      {"an earlier request keeps the current end", at(6000), at(5000), at(6000)},
      {"an equal request keeps the same end", at(5000), at(5000), at(5000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Duration::extendedEnd(c.current, c.requested).secondsSince1970(),
              c.expected.secondsSince1970());
  }
}

TEST(DurationTest, WallClockExpiryAndRemaining) {
  struct Case {
    const char* name;
    double now;
    bool expired;
    double remaining;
  };
  // The NaN row shows that the two answers are not opposites: nothing is left, yet the session
  // does not count as expired. Code that must not end a session early has to ask isExpired and not
  // test remaining for zero.
  const Case cases[] = {
      {"before the end", 999.5, false, 0.5},
      {"exactly at the end is expired", 1000, true, 0},
      {"after the end remaining stays at zero", 1600, true, 0},
      {"a NaN reading is not expired and has nothing left", kNaN, false, 0},
  };
  const LockdownState state{.endsAt = at(1000), .domains = {"example.com"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Duration::isExpired(state, at(c.now)), c.expired);
    EXPECT_EQ(Duration::remaining(state, at(c.now)), c.remaining);
  }
}

TEST(DurationTest, RemainingOfRecordWithNaNEndIsZero) {
  const LockdownState state{.endsAt = at(kNaN), .domains = {"example.com"}};
  EXPECT_EQ(Duration::remaining(state, at(1000)), 0);
  EXPECT_FALSE(Duration::isExpired(state, at(1000)));
}

TEST(DurationTest, PlainJudgementIgnoresTheContinuousMeasurement) {
  // The checkpoint says 500 s are left; the unguarded functions look at the wall only.
  const LockdownState state = checkpointedSession();
  // The wall stands exactly at endsAt, so the plain functions report the end although the
  // checkpoint has counted just 100 of 600 s.
  EXPECT_TRUE(Duration::isExpired(state, at(10600)));
  EXPECT_EQ(Duration::remaining(state, at(10600)), 0);
}

// ---------------------------------------------------------------------------------------
// Guarded elapsed time, remaining time and expiry.

struct GuardedCase {
  const char* name;
  LockdownState state;
  double wall;
  double continuous;
  std::optional<std::string> bootId;
  double elapsed;
  double remaining;
  bool expired;
  // False passes an empty anchor argument while the record keeps its own, which shows that the
  // guarded functions judge by the argument and not by the field in the record.
  bool passRecordAnchor = true;
};

// Puts the same readings to all three guarded functions so that elapsed, remaining and expired are
// held to one consistent answer. Exact comparison of doubles works because the finite values in
// the tables are whole seconds.
void expectGuarded(const GuardedCase& c) {
  SCOPED_TRACE(c.name);
  const std::optional<ExpiryAnchor> anchor =
      c.passRecordAnchor ? c.state.anchor : std::optional<ExpiryAnchor>();
  EXPECT_EQ(Duration::elapsedGuarded(c.state, anchor, at(c.wall), c.continuous, c.bootId),
            c.elapsed);
  EXPECT_EQ(Duration::remainingGuarded(c.state, anchor, at(c.wall), c.continuous, c.bootId),
            c.remaining);
  EXPECT_EQ(Duration::isExpiredGuarded(c.state, anchor, at(c.wall), c.continuous, c.bootId),
            c.expired);
}

TEST(GuardedExpiryTest, FromCheckpoint) {
  // On the same boot the served time is the stored 100 s plus the continuous progress: at 5200
  // that is 100 + 200 = 300. Two known identifiers settle the question alone; "B" against "A"
  // freezes the time at 100 even with the clock ahead. If either one is absent, a reading below
  // 5000 means a restart and freezes it, while a higher reading advances it.
  const GuardedCase cases[] = {
      {"same boot by identifier advances", checkpointedSession(), 10300, 5200, "A", 300, 300,
       false},
      {"other boot by identifier is frozen", checkpointedSession(), 10300, 20, "B", 100, 500,
       false},
      {"other boot by identifier is frozen even when the continuous clock is ahead",
       checkpointedSession(), 10300, 5200, "B", 100, 500, false},
      {"current identifier absent, continuous clock went back: frozen", checkpointedSession(),
       10300, 4000, std::nullopt, 100, 500, false},
      {"current identifier absent, continuous clock ahead: advances and expires",
       checkpointedSession(), 10300, 5600, std::nullopt, 700, 0, true},
      {"stored identifier absent, continuous clock went back: frozen",
       checkpointedSession(std::nullopt), 10300, 20, "B", 100, 500, false},
      {"stored identifier absent, continuous clock ahead: advances",
       checkpointedSession(std::nullopt), 10300, 5200, "B", 300, 300, false},
      {"one second short of the length is not expired", checkpointedSession(), 10300, 5499, "A",
       599, 1, false},
      {"elapsed exactly equal to the length is expired", checkpointedSession(), 10300, 5500, "A",
       600, 0, true},
      {"the wall clock is not consulted", checkpointedSession(), 0, 5200, "A", 300, 300, false},
  };
  for (const GuardedCase& c : cases) expectGuarded(c);
}

TEST(GuardedExpiryTest, FromCheckpointUsesItsOwnLengthNotTheWallEnd) {
  // The wall end says 600 s, the checkpoint says the commitment was extended to 900 s.
  LockdownState state = checkpointedSession();
  // The commitment grows from 600 to 900 s while endsAt stays at 10600. At continuous 5600 the
  // session has served 100 + 600 = 700 s, so 200 remain even though the wall, at 10700, has passed
  // the end.
  state.checkpoint = state.checkpoint->extended(300);
  expectGuarded({"extended commitment", state, 10700, 5600, "A", 700, 200, false});
}

TEST(GuardedExpiryTest, FromAnchorOnly) {
  // Here the length is endsAt less the anchor's wall start, 600 s, and the served time is the
  // reading less 1000. A reading below 1000 proves a restart, and then the reading itself is what
  // this boot has served: 300 counts as 300, and -5 is raised to 0. Without the anchor argument
  // the wall gives 10300 - 10000 = 300.
  const GuardedCase cases[] = {
      {"midway", anchorOnlySession(), 10300, 1300, std::nullopt, 300, 300, false},
      {"elapsed exactly equal to the planned length is expired", anchorOnlySession(), 10300, 1600,
       std::nullopt, 600, 0, true},
      {"past the planned length", anchorOnlySession(), 10300, 2000, std::nullopt, 1000, 0, true},
      {"continuous clock went back after a restart counts this boot only", anchorOnlySession(),
       10300, 300, "B", 300, 300, false},
      {"a negative reading after a restart counts as nothing", anchorOnlySession(), 10300, -5,
       std::nullopt, 0, 600, false},
      {"without the anchor argument the wall decides", anchorOnlySession(), 10300, 1600,
       std::nullopt, 300, 300, false, /*passRecordAnchor=*/false},
  };
  for (const GuardedCase& c : cases) expectGuarded(c);
}

TEST(GuardedExpiryTest, AnchorEndingBeforeItStartsHasNoLength) {
  LockdownState state = anchorOnlySession();
  state.endsAt = at(9000);
  // The planned length would be 9000 - 10000 = -1000 and is raised to 0. Nothing has elapsed at
  // the anchor itself, but 0 served of 0 already counts as expired.
  expectGuarded({"negative planned length", state, 10300, 1000, std::nullopt, 0, 0, true});
}

TEST(GuardedExpiryTest, FromWallClockOnly) {
  // Elapsed and remaining are worked out separately here and need not add up to the length. With
  // the wall at 1000, before the start at 1400, nothing is served, yet 2000 - 1000 = 1000 s remain
  // of a 600 s session. Without a start, elapsed is the time past the end: 2300 - 2000 = 300.
  const GuardedCase cases[] = {
      {"midway since the start", wallOnlySession(at(1400)), 1700, 99999, "A", 300, 300, false},
      {"wall before the start counts nothing", wallOnlySession(at(1400)), 1000, 0, std::nullopt, 0,
       1000, false},
      {"exactly at the end is expired", wallOnlySession(at(1400)), 2000, 0, std::nullopt, 600, 0,
       true},
      {"without a start, elapsed before the end is nothing", wallOnlySession(std::nullopt), 1700, 0,
       std::nullopt, 0, 300, false},
      {"without a start, elapsed is the wall time past the end", wallOnlySession(std::nullopt),
       2300, 0, std::nullopt, 300, 0, true},
  };
  for (const GuardedCase& c : cases) expectGuarded(c);
}

TEST(GuardedExpiryTest, SettingTheWallClockForwardADayShortensNothing) {
  const double day = 86400;
  struct Case {
    const char* name;
    LockdownState state;
    double wall;
    double continuous;
  };
  const Case cases[] = {
      {"checkpointed session", checkpointedSession(), 10300, 5200},
      {"anchor-only session", anchorOnlySession(), 10300, 1300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& a = c.state.anchor;
    // The baseline is taken before the wall is moved. The calls after it change just the wall by a
    // day and keep the continuous reading, so any difference would come from the wall clock; both
    // rows have 300 s left.
    const double remainingBefore =
        Duration::remainingGuarded(c.state, a, at(c.wall), c.continuous, "A");
    EXPECT_EQ(Duration::remainingGuarded(c.state, a, at(c.wall + day), c.continuous, "A"),
              remainingBefore);
    EXPECT_EQ(Duration::elapsedGuarded(c.state, a, at(c.wall + day), c.continuous, "A"),
              Duration::elapsedGuarded(c.state, a, at(c.wall), c.continuous, "A"));
    EXPECT_FALSE(Duration::isExpiredGuarded(c.state, a, at(c.wall + day), c.continuous, "A"));
    EXPECT_GT(remainingBefore, 0);
  }
  // Only a record without any continuous measurement can be ended that way.
  EXPECT_TRUE(
      Duration::isExpiredGuarded(wallOnlySession(at(1400)), std::nullopt, at(1700 + day), 0, "A"));
}

TEST(GuardedExpiryTest, NaNNeverExpires) {
  struct Case {
    const char* name;
    LockdownState state;
    double wall;
    double continuous;
    std::optional<std::string> bootId;
  };
  // Comparing NaN with a number is false, so "elapsed has reached the length" cannot hold, and a
  // damaged record keeps blocking instead of ending early. The remaining time still has to come
  // out as a real number of at least 0, because callers may display it or set a timer from it.
  LockdownState nanElapsed = checkpointedSession();
  nanElapsed.checkpoint = ExpiryCheckpoint::stored(kNaN, 5000, 600, 0, 0, "A");
  LockdownState nanLength = checkpointedSession();
  nanLength.checkpoint = ExpiryCheckpoint::stored(100, 5000, kNaN, 0, 0, "A");
  const Case cases[] = {
      {"NaN elapsed in the checkpoint", nanElapsed, 10300, 99999, "A"},
      {"NaN length in the checkpoint", nanLength, 10300, 99999, "A"},
      {"NaN wall reading without a measurement", wallOnlySession(at(1400)), kNaN, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(
        Duration::isExpiredGuarded(c.state, c.state.anchor, at(c.wall), c.continuous, c.bootId));
    const double remaining =
        Duration::remainingGuarded(c.state, c.state.anchor, at(c.wall), c.continuous, c.bootId);
    EXPECT_FALSE(std::isnan(remaining));
    EXPECT_GE(remaining, 0);
  }
}

TEST(GuardedExpiryTest, NaNContinuousReadingAddsNothing) {
  // A NaN difference counts as 0: the checkpoint's own elapsed time stands, and an
  // anchor-only session counts nothing of this boot.
  expectGuarded({"checkpoint", checkpointedSession(), 10300, kNaN, std::nullopt, 100, 500, false});
  expectGuarded({"anchor only", anchorOnlySession(), 10300, kNaN, std::nullopt, 0, 600, false});
}

TEST(GuardedExpiryTest, InfiniteElapsedIsExpiredWithNothingLeft) {
  // Infinity less the anchor's 1000 is still infinity, which reaches any finite length. The time
  // left would be minus infinity and is raised to 0.
  expectGuarded({"anchor only", anchorOnlySession(), 10300, kInf, std::nullopt, kInf, 0, true});
}

// ---------------------------------------------------------------------------------------
// ExpiryGuard.indicatesReboot

TEST(ExpiryGuardTest, IndicatesReboot) {
  struct Case {
    const char* name;
    LockdownState state;
    double continuous;
    std::optional<std::string> bootId;
    bool expected;
  };
  LockdownState noMarks = wallOnlySession(at(1400));
  LockdownState anchorAboveCheckpoint = checkpointedSession();
  // Raising the anchor to 6000 above the checkpoint's 5000 leaves a gap, in which a reading of
  // 5500 passes the checkpoint test and fails the anchor test. This shows that the second mark is
  // consulted too.
  anchorAboveCheckpoint.anchor->continuousStart = 6000;
  LockdownState checkpointWithoutAnchor = checkpointedSession();
  checkpointWithoutAnchor.anchor.reset();
  // The rows follow the order of the decision. Two known identifiers answer alone, whatever the
  // clock says. Otherwise a reading below the checkpoint's mark means a restart, and after that a
  // reading below the anchor's. Both clock tests are strict: 1000 against an anchor at 1000 is no
  // restart, 999 is.
  const Case cases[] = {
      {"no clock marks", noMarks, 0, "A", false},
      {"anchor only, continuous clock ahead", anchorOnlySession(), 1300, "A", false},
      {"anchor only, continuous clock exactly at the anchor", anchorOnlySession(), 1000, "A",
       false},
      {"anchor only, continuous clock went back", anchorOnlySession(), 999, "A", true},
      {"identifiers equal", checkpointedSession(), 5200, "A", false},
      {"identifiers equal although the continuous clock is below both marks", checkpointedSession(),
       20, "A", false},
      {"identifiers equal although the anchor lies above the continuous clock",
       anchorAboveCheckpoint, 5500, "A", false},
      {"identifiers differ although the continuous clock is ahead", checkpointedSession(), 5200,
       "B", true},
      {"current identifier absent, continuous clock went below the checkpoint",
       checkpointedSession(), 4999, std::nullopt, true},
      {"stored identifier absent, continuous clock went below the checkpoint",
       checkpointedSession(std::nullopt), 4999, "B", true},
      {"identifier absent, continuous clock at the checkpoint", checkpointedSession(), 5000,
       std::nullopt, false},
      {"identifier absent, falls through to an anchor above the continuous clock",
       anchorAboveCheckpoint, 5500, std::nullopt, true},
      {"identifier absent, checkpoint without anchor, continuous clock ahead",
       checkpointWithoutAnchor, 5200, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExpiryGuard::indicatesReboot(c.state, c.continuous, c.bootId), c.expected);
  }
}

// ---------------------------------------------------------------------------------------
// ExpiryGuard.checkpointed

TEST(ExpiryGuardTest, CheckpointedHasNothingToWrite) {
  struct Case {
    const char* name;
    LockdownState state;
    double continuous;
    std::optional<std::string> bootId;
  };
  LockdownState withoutAnchor = checkpointedSession();
  withoutAnchor.anchor.reset();
  // Three reasons lead to an empty result: the record has no anchor, a restart is indicated and
  // belongs to the restamp instead, or neither the served time nor the known identifier would
  // change. A NaN reading falls under the last one, since it counts as no progress.
  const Case cases[] = {
      {"no anchor", withoutAnchor, 5200, "A"},
      {"no clock marks", wallOnlySession(at(1400)), 5200, "A"},
      {"after a restart seen by identifier", checkpointedSession(), 5200, "B"},
      {"after a restart seen by the continuous clock", checkpointedSession(), 20, std::nullopt},
      {"anchor only after a restart", anchorOnlySession(), 500, "A"},
      {"no progress, same identifier", checkpointedSession(), 5000, "A"},
      {"no progress, identifier unknown now", checkpointedSession(), 5000, std::nullopt},
      {"no progress, identifier unknown both times", checkpointedSession(std::nullopt), 5000,
       std::nullopt},
      {"NaN reading, same identifier", checkpointedSession(), kNaN, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExpiryGuard::checkpointed(c.state, c.continuous, c.bootId), std::nullopt);
  }
}

TEST(ExpiryGuardTest, CheckpointedAdvancesTheCheckpoint) {
  struct Case {
    const char* name;
    std::optional<std::string> storedBoot;
    double continuous;
    std::optional<std::string> bootId;
    ExpiryCheckpoint expected;
  };
  // 200 s of progress turn 100 at 5000 into 300 at 5200. The restamp mark of 50 and the grant of
  // 120 must pass through unchanged, as losing them would alter what the next restart is charged.
  // An identifier that is unknown now does not erase the stored one, whereas one that becomes
  // known is worth writing by itself.
  const Case cases[] = {
      {"progress on the same boot", "A", 5200, "A", ExpiryCheckpoint(300, 5200, 600, 50, 120, "A")},
      {"progress with the identifier unknown now keeps the stored one", "A", 5200, std::nullopt,
       ExpiryCheckpoint(300, 5200, 600, 50, 120, "A")},
      {"a newly known identifier is written even without progress", std::nullopt, 5000, "A",
       ExpiryCheckpoint(100, 5000, 600, 50, 120, "A")},
      {"progress with the identifier unknown both times", std::nullopt, 5200, std::nullopt,
       ExpiryCheckpoint(300, 5200, 600, 50, 120, std::nullopt)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockdownState state = checkpointedSession(c.storedBoot);
    state.checkpoint = ExpiryCheckpoint(100, 5000, 600, 50, 120, c.storedBoot);
    const auto result = ExpiryGuard::checkpointed(state, c.continuous, c.bootId);
    ASSERT_TRUE(result.has_value());
    // Comparing whole records also proves that the end, domains, session id and Pomodoro fields
    // were left alone.
    EXPECT_EQ(*result, state.withCheckpoint(c.expected));
  }
}

TEST(ExpiryGuardTest, CheckpointedClampsAStoredNegativeElapsed) {
  LockdownState state = checkpointedSession();
  state.checkpoint = ExpiryCheckpoint::stored(-50, 5000, 600, 0, 0, "A");
  const auto result = ExpiryGuard::checkpointed(state, 5010, "A");
  ASSERT_TRUE(result.has_value());
  // The 10 s of progress are added before the limit at 0 is applied: -50 + 10 = -40, which becomes
  // 0. Limiting the stored value first would give 10.
  EXPECT_EQ(result->checkpoint, ExpiryCheckpoint(0, 5010, 600, 0, 0, "A"));
}

TEST(ExpiryGuardTest, CheckpointedCreatesACheckpointFromTheAnchor) {
  struct Case {
    const char* name;
    double endsAt;
    double continuous;
    std::optional<std::string> bootId;
    ExpiryCheckpoint expected;
  };
  // The first checkpoint takes its served time from the anchor, 1250 - 1000 = 250, and its length
  // from the wall, 10600 - 10000 = 600. Even at the anchor itself, with nothing served, the record
  // is written, because gaining a checkpoint is a change. An end at 9000 would give -1000 and the
  // length becomes 0.
  const Case cases[] = {
      {"with a boot identifier", 10600, 1250, "A", ExpiryCheckpoint(250, 1250, 600, 0, 0, "A")},
      {"without a boot identifier", 10600, 1250, std::nullopt,
       ExpiryCheckpoint(250, 1250, 600, 0, 0, std::nullopt)},
      {"at the anchor itself", 10600, 1000, "A", ExpiryCheckpoint(0, 1000, 600, 0, 0, "A")},
      {"an end before the anchor gives no length", 9000, 1250, "A",
       ExpiryCheckpoint(250, 1250, 0, 0, 0, "A")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockdownState state = anchorOnlySession();
    state.endsAt = at(c.endsAt);
    const auto result = ExpiryGuard::checkpointed(state, c.continuous, c.bootId);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, state.withCheckpoint(c.expected));
  }
}

// ---------------------------------------------------------------------------------------
// ExpiryGuard.restampedAfterReboot

// A 1000 s session started at wall 10000 / continuous 4600 on boot "A", 400 s in.
LockdownState thousandSecondSession(double elapsedAtLastRestamp = 0, double overlockGranted = 0) {
  // 600 s are left, the amount that the restart tests below carry over or charge. The two
  // parameters set the restamp mark and the grant already used, which together decide whether the
  // next restart is free.
  return LockdownState{
      .endsAt = at(11000),
      .domains = {"example.com", "www.example.com"},
      .startedAt = at(10000),
      .anchor = ExpiryAnchor{at(10000), 4600},
      .sessionId = "session-3",
      .checkpoint = ExpiryCheckpoint(400, 5000, 1000, elapsedAtLastRestamp, overlockGranted, "A"),
      .pomodoroCycles = 2,
      .pomodoroTiming = PomodoroTiming(30, 5),
  };
}

TEST(ExpiryGuardRestampTest, NothingToRestamp) {
  // The three calls stand for a missing anchor, a matching identifier, and an absent identifier
  // with the clock still above the anchor. In each the wall is at 12000, past the end, which must
  // not be mistaken for a sign of a restart.
  LockdownState withoutAnchor = thousandSecondSession();
  withoutAnchor.anchor.reset();
  for (RebootPolicy policy : {RebootPolicy::carryRemainder, RebootPolicy::preserveEnd}) {
    SCOPED_TRACE(policy == RebootPolicy::preserveEnd ? "preserving the end"
                                                     : "carrying the remaining time over");
    EXPECT_EQ(ExpiryGuard::restampedAfterReboot(withoutAnchor, at(12000), 30, "B", policy),
              std::nullopt);
    EXPECT_EQ(
        ExpiryGuard::restampedAfterReboot(thousandSecondSession(), at(12000), 5200, "A", policy),
        std::nullopt);
    EXPECT_EQ(ExpiryGuard::restampedAfterReboot(anchorOnlySession(), at(12000), 1300, std::nullopt,
                                                policy),
              std::nullopt);
  }
}

TEST(ExpiryGuardRestampTest, CarriesRemainingTimeOverUntilTheOverlockBudgetIsSpent) {
  struct Restart {
    const char* name;
    double wall;
    double continuous;
    const char* bootId;
    double endsAt;
    double startedAt;
    double granted;
  };
  // A restart is free when elapsed has grown since the last restamp: 400 against a mark of 0 lets
  // the end move to 12000 + 600 = 12600. The second finds 400 against 400 and is charged 600,
  // within the 1000 s length that serves as the budget. The third would reach 1200, so end and
  // start keep their values, though the clock marks still move to the new boot.
  const Restart restarts[] = {
      {"first restart: the session ran since its start, so it is free", 12000, 30, "B", 12600,
       12000, 0},
      {"second restart before any progress: charged the 600 s left", 13000, 15, "C", 13600, 13000,
       600},
      {"third restart: 600 + 600 exceeds 1000, the end stays", 14000, 12, "D", 13600, 13000, 600},
  };
  LockdownState state = thousandSecondSession();
  for (const Restart& r : restarts) {
    SCOPED_TRACE(r.name);
    const auto result = ExpiryGuard::restampedAfterReboot(state, at(r.wall), r.continuous, r.bootId,
                                                          RebootPolicy::carryRemainder);
    ASSERT_TRUE(result.has_value());
    LockdownState expected = state;
    expected.endsAt = at(r.endsAt);
    expected.startedAt = at(r.startedAt);
    expected.anchor = ExpiryAnchor{at(r.startedAt), r.continuous};
    expected.checkpoint = ExpiryCheckpoint(400, r.continuous, 1000, 400, r.granted, r.bootId);
    EXPECT_EQ(*result, expected);
    // If the rewritten record still looked like a restart, each later pass with the same readings
    // would restamp it again and use up more of the budget.
    EXPECT_FALSE(ExpiryGuard::indicatesReboot(*result, r.continuous, r.bootId));
    state = *result;
  }

  // With the budget spent, progress since the last restamp still makes the next restart free.
  const auto advanced = ExpiryGuard::checkpointed(state, 112, "D");
  ASSERT_TRUE(advanced.has_value());
  const auto afterProgress =
      ExpiryGuard::restampedAfterReboot(*advanced, at(15000), 8, "E", RebootPolicy::carryRemainder);
  ASSERT_TRUE(afterProgress.has_value());
  EXPECT_EQ(afterProgress->endsAt, at(15500));
  EXPECT_EQ(afterProgress->startedAt, at(15000));
  EXPECT_EQ(afterProgress->checkpoint, ExpiryCheckpoint(500, 8, 1000, 500, 600, "E"));
}

TEST(ExpiryGuardRestampTest, OverlockBudgetBoundary) {
  // Every case restarts before any progress since the last restamp: charge 600 of 1000.
  struct Case {
    const char* name;
    double granted;
    bool withinBudget;
  };
  const Case cases[] = {
      {"exactly using up the budget is allowed", 400, true},
      {"within the 1e-9 s slack is allowed", 400 + 5e-10, true},
      {"beyond the slack is refused", 400.001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting the mark to 400, equal to elapsed, means no progress since the last restamp, so the
    // 600 s left are charged in each row. The total is then compared with 1000: 400 + 600 just
    // fits, 400.001 + 600 does not.
    const LockdownState state = thousandSecondSession(400, c.granted);
    const auto result =
        ExpiryGuard::restampedAfterReboot(state, at(12000), 30, "B", RebootPolicy::carryRemainder);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->endsAt, c.withinBudget ? at(12600) : at(11000));
    EXPECT_EQ(result->startedAt, c.withinBudget ? at(12000) : at(10000));
    // The continuous mark becomes 30 in both outcomes. Only the wall start depends on the budget,
    // and it keeps the old value when the end does.
    EXPECT_EQ(result->anchor, (ExpiryAnchor{c.withinBudget ? at(12000) : at(10000), 30}));
    EXPECT_EQ(
        result->checkpoint,
        ExpiryCheckpoint(400, 30, 1000, 400, c.withinBudget ? c.granted + 600 : c.granted, "B"));
  }
}

TEST(ExpiryGuardRestampTest, NaNGrantIsOverBudget) {
  LockdownState state = thousandSecondSession();
  // NaN + 600 is NaN, and "within the budget" is false for it, so the end stays at 11000. The mark
  // of 400 matters here: with a lower one the restart would be free and the grant would not be
  // consulted.
  state.checkpoint = ExpiryCheckpoint::stored(400, 5000, 1000, 400, kNaN, "A");
  const auto result =
      ExpiryGuard::restampedAfterReboot(state, at(12000), 30, "B", RebootPolicy::carryRemainder);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->endsAt, at(11000));
  EXPECT_EQ(result->startedAt, at(10000));
  EXPECT_EQ(result->anchor, (ExpiryAnchor{at(10000), 30}));
  EXPECT_EQ(result->checkpoint, ExpiryCheckpoint(400, 30, 1000, 400, 0, "B"));
}

TEST(ExpiryGuardRestampTest, WithoutCheckpointChargesTheWholeLength) {
  LockdownState state = thousandSecondSession();
  // Without a checkpoint it is unknown how much was served, so elapsed counts as 0 and the whole
  // length of 11000 - 10000 = 1000 s is carried over, giving 10500 + 1000 = 11500. It is also
  // charged in full, which uses up the budget in one go.
  state.checkpoint.reset();
  const auto first =
      ExpiryGuard::restampedAfterReboot(state, at(10500), 25, "B", RebootPolicy::carryRemainder);
  ASSERT_TRUE(first.has_value());
  LockdownState expected = state;
  expected.endsAt = at(11500);
  expected.startedAt = at(10500);
  expected.anchor = ExpiryAnchor{at(10500), 25};
  expected.checkpoint = ExpiryCheckpoint(0, 25, 1000, 0, 1000, "B");
  EXPECT_EQ(*first, expected);

  // The whole budget went on the first restart, so the next one keeps the wall end.
  const auto second =
      ExpiryGuard::restampedAfterReboot(*first, at(11000), 10, "C", RebootPolicy::carryRemainder);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->endsAt, at(11500));
  EXPECT_EQ(second->anchor, (ExpiryAnchor{at(10500), 10}));
}

TEST(ExpiryGuardRestampTest, PreservingTheEndCountsTheDowntimeAsServed) {
  struct Case {
    const char* name;
    double wall;
    double elapsed;
  };
  // Elapsed is the length less the wall time left, kept within 0 and the length. At 10750 there
  // are 250 s left, so 1000 - 250 = 750. At 12000 nothing is left and all 1000 count. At 8000
  // there would be 3000 left, and -2000 becomes 0.
  const Case cases[] = {
      {"250 s of wall time left", 10750, 750},
      {"wall past the end: the whole length is served", 12000, 1000},
      {"wall set back before the start: nothing is served", 8000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LockdownState state = thousandSecondSession(300, 200);
    const auto result =
        ExpiryGuard::restampedAfterReboot(state, at(c.wall), 25, "B", RebootPolicy::preserveEnd);
    ASSERT_TRUE(result.has_value());
    LockdownState expected = state;
    // The end and startedAt stay as they were, while the anchor takes the current wall time. The
    // mark of 300 and the grant of 200 both return to 0, since this policy lengthens nothing that
    // would need charging.
    expected.anchor = ExpiryAnchor{at(c.wall), 25};
    expected.checkpoint = ExpiryCheckpoint(c.elapsed, 25, 1000, 0, 0, "B");
    EXPECT_EQ(*result, expected);
  }
}

TEST(ExpiryGuardRestampTest, PreservingTheEndWithoutCheckpointTakesTheLengthFromTheStart) {
  struct Case {
    const char* name;
    std::optional<Date> startedAt;
    ExpiryCheckpoint expected;
  };
  // In both rows 11000 - 10900 = 100 s of wall time are left. A start at 10200 makes the length
  // 800 and elapsed 700; falling back to the anchor's 10000 gives 1000 and 900.
  const Case cases[] = {
      {"from startedAt when present", at(10200), ExpiryCheckpoint(700, 25, 800, 0, 0, "B")},
      {"from the anchor's wall start otherwise", std::nullopt,
       ExpiryCheckpoint(900, 25, 1000, 0, 0, "B")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockdownState state = thousandSecondSession();
    state.checkpoint.reset();
    state.startedAt = c.startedAt;
    const auto result =
        ExpiryGuard::restampedAfterReboot(state, at(10900), 25, "B", RebootPolicy::preserveEnd);
    ASSERT_TRUE(result.has_value());
    LockdownState expected = state;
    expected.anchor = ExpiryAnchor{at(10900), 25};
    expected.checkpoint = c.expected;
    EXPECT_EQ(*result, expected);
  }
}

// ---------------------------------------------------------------------------------------
// ExpiryGuard.reconciled

TEST(ExpiryGuardTest, ReconciledWithoutRestart) {
  struct Case {
    const char* name;
    LockdownState state;
    double continuous;
    std::optional<std::string> bootId;
  };
  const Case cases[] = {
      {"progress on the same boot", checkpointedSession(), 5200, "A"},
      {"no progress", checkpointedSession(), 5000, "A"},
      {"anchor only", anchorOnlySession(), 1250, "A"},
      {"no clock marks", wallOnlySession(at(1400)), 5200, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (RebootPolicy policy : {RebootPolicy::carryRemainder, RebootPolicy::preserveEnd}) {
      // While the boot is the same, the policy and the wall time must have no influence, and an
      // empty result has to be passed on as it is. Comparing with checkpointed covers both the
      // written and the empty outcome.
      EXPECT_EQ(ExpiryGuard::reconciled(c.state, at(10300), c.continuous, c.bootId, policy),
                ExpiryGuard::checkpointed(c.state, c.continuous, c.bootId));
    }
  }
}

TEST(ExpiryGuardTest, ReconciledRightAfterARestartReturnsTheRestampedRecord) {
  for (RebootPolicy policy : {RebootPolicy::carryRemainder, RebootPolicy::preserveEnd}) {
    SCOPED_TRACE(policy == RebootPolicy::preserveEnd ? "preserving the end"
                                                     : "carrying the remaining time over");
    const LockdownState state = thousandSecondSession();
    const auto restamped = ExpiryGuard::restampedAfterReboot(state, at(12000), 30, "B", policy);
    ASSERT_TRUE(restamped.has_value());
    const auto result = ExpiryGuard::reconciled(state, at(12000), 30, "B", policy);
    EXPECT_EQ(result, restamped);
    // Once written, the same readings leave nothing more to do.
    ASSERT_TRUE(result.has_value());
    // A second pass with the same readings finds the new boot's marks in place and no progress.
    // Without this, a caller that reconciles repeatedly would rewrite the record each time.
    EXPECT_EQ(ExpiryGuard::reconciled(*result, at(12000), 30, "B", policy), std::nullopt);
  }
}

TEST(ExpiryGuardTest, ReconciledRestartSeenOnlyByTheContinuousClock) {
  const LockdownState state = thousandSecondSession();
  LockdownState unknownBoot = state;
  // With no identifier on either side, the drop from 5000 to 30 is the whole evidence of a
  // restart. The result is as for a known boot, 12000 + 600 = 12600, and the identifier stays
  // absent instead of being made up.
  unknownBoot.checkpoint->bootId.reset();
  const auto result = ExpiryGuard::reconciled(unknownBoot, at(12000), 30, std::nullopt,
                                              RebootPolicy::carryRemainder);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->endsAt, at(12600));
  EXPECT_EQ(result->checkpoint, ExpiryCheckpoint(400, 30, 1000, 400, 0, std::nullopt));
}

TEST(ExpiryGuardTest, SessionSurvivesClockChangeAndRestartWithoutLosingTime) {
  // Start: 600 s at wall 10000 on boot "A", continuous 100.
  LockdownState state{
      .endsAt = at(10600),
      .domains = {"example.com"},
      .startedAt = at(10000),
      .anchor = ExpiryAnchor{at(10000), 100},
      .sessionId = "session-4",
      .checkpoint = ExpiryCheckpoint(0, 100, 600, 0, 0, "A"),
  };

  // 200 s run, then the clock is set a day forward.
  auto next = ExpiryGuard::reconciled(state, at(10200), 300, "A", RebootPolicy::carryRemainder);
  ASSERT_TRUE(next.has_value());
  state = *next;
  EXPECT_EQ(Duration::remainingGuarded(state, state.anchor, at(10200 + 86400), 300, "A"), 400);
  EXPECT_FALSE(Duration::isExpiredGuarded(state, state.anchor, at(10200 + 86400), 300, "A"));

  // The machine is off for 100 s; before the restamp the time stays frozen.
  EXPECT_EQ(Duration::remainingGuarded(state, state.anchor, at(10300), 10, "B"), 400);
  next = ExpiryGuard::reconciled(state, at(10300), 10, "B", RebootPolicy::carryRemainder);
  ASSERT_TRUE(next.has_value());
  state = *next;
  // The 100 s spent switched off are not counted as served. The 400 s left start again at 10300,
  // which moves the end from 10600 to 10700.
  EXPECT_EQ(state.endsAt, at(10700));
  EXPECT_EQ(Duration::remainingGuarded(state, state.anchor, at(10300), 10, "B"), 400);

  // The rest is served on the new boot.
  EXPECT_FALSE(Duration::isExpiredGuarded(state, state.anchor, at(10699), 409, "B"));
  EXPECT_TRUE(Duration::isExpiredGuarded(state, state.anchor, at(10700), 410, "B"));
}

}  // namespace
}  // namespace zorv
