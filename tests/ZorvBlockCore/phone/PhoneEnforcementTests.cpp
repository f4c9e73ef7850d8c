/*
 * Checks what the phone derives from a running session: the host names it can block, the time
 * windows it blocks in, the notices it schedules and the progress and countdown it shows. Most
 * tests are tables that build a session of known length, place the wall and continuous clocks at a
 * chosen elapsed time and compare the whole result. The Pomodoro cases share one plan of two
 * 25-minute blocks with a 5-minute break, whose boundaries at 1500, 1800 and 3300 s explain most
 * of the expected numbers.
 */
#include "zorv/phone/PhoneEnforcement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "PhoneSessions.hpp"

namespace zorv {

// GoogleTest finds PrintTo by argument-dependent lookup, which searches zorv for these nested
// types but not the unnamed namespace inside it, so the printers must stay out here. std::fixed
// matters because the default six significant digits would print dates a few seconds apart as the
// same number.
static void PrintTo(const PhoneEnforcementPolicy::Window& window, std::ostream* os) {
  *os << std::fixed << "[" << window.start.secondsSince1970() << ", "
      << window.end.secondsSince1970() << "]";
}

static void PrintTo(const PhoneNotificationPlan::Notice& notice, std::ostream* os) {
  *os << std::fixed << notice.id << " \"" << notice.title << "\" \"" << notice.body << "\" at "
      << notice.date.secondsSince1970();
}

namespace {

using testing::anchoredSession;
using testing::at;
using testing::kPhoneContinuousStart;
using testing::kPhoneStart;
using testing::wallSession;
using Window = PhoneEnforcementPolicy::Window;
using Notice = PhoneNotificationPlan::Notice;
using Strings = std::vector<std::string>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The 2-cycle 25/5 session: focus [0, 1500), break [1500, 1800), focus [1800, 3300).
const double kTwoCycles = 3300;

// The wall and continuous readings at which the anchored session has run `elapsed`.
Date wallAfter(double elapsed) { return at(kPhoneStart + elapsed); }
// Must be given the same elapsed time as wallAfter, or the two clocks describe different moments
// of the session.
double continuousAfter(double elapsed) { return kPhoneContinuousStart + elapsed; }

// "a.com" to "z.com", last first.
Strings lettersReversed() {
  Strings sites;
  for (char c = 'z'; c >= 'a'; --c) sites.push_back(std::string(1, c) + ".com");
  return sites;
}

// ---------------------------------------------------------------------------------------
// PhoneEnforcementPolicy: the sites

TEST(PhoneEnforcementPolicyTest, AcceptsCountsHostNamesNotSites) {
  Strings twentyFiveTwice;
  for (int i = 0; i < 25; ++i) {
    twentyFiveTwice.push_back("site" + std::to_string(i) + ".com");
    twentyFiveTwice.push_back("https://WWW.site" + std::to_string(i) + ".com/");
  }
  EXPECT_TRUE(PhoneEnforcementPolicy::accepts(twentyFiveTwice));
  EXPECT_FALSE(PhoneEnforcementPolicy::accepts(lettersReversed()));  // 26 sites, 52 names
  EXPECT_TRUE(PhoneEnforcementPolicy::accepts({}));
}

TEST(PhoneEnforcementPolicyTest, EnforceableDomainsKeepTheAlphabeticallyFirstSites) {
  // The names are sorted before they are read as sites, so "www.x.com" comes before
  // "x.com" and brings it along; z.com is the site that no longer fits.
  Strings expected;
  // a to w are 23 sites and 46 names. The two pairs for x and y bring the list to 50, so z has no
  // room.
  for (char c = 'a'; c <= 'w'; ++c) {
    expected.push_back(std::string(1, c) + ".com");
    expected.push_back("www." + std::string(1, c) + ".com");
  }
  for (const char* name : {"www.x.com", "x.com", "www.y.com", "y.com"}) expected.push_back(name);
  // The input is in reverse order and holds an entry that is no site. The entry must vanish
  // without taking a place from a real one.
  Strings input = lettersReversed();
  input.push_back("not a site");
  EXPECT_EQ(PhoneEnforcementPolicy::enforceableDomains(input), expected);
  // Another input order must give the same list; otherwise the blocked sites would depend on how
  // the user happened to enter them.
  std::rotate(input.begin(), input.begin() + 7, input.end());
  EXPECT_EQ(PhoneEnforcementPolicy::enforceableDomains(input), expected);
  EXPECT_EQ(PhoneEnforcementPolicy::enforceableDomains({"WWW.b.org", "a.org"}),
            (Strings{"a.org", "www.a.org", "b.org", "www.b.org"}));
}

// ---------------------------------------------------------------------------------------
// PhoneEnforcementPolicy: the windows

TEST(PhoneEnforcementPolicyTest, PhaseWindowsCoverTheCurrentAndNextSegment) {
  struct Case {
    const char* name;
    double elapsed;
    double wallFraction;  // added to the wall time, to show the rounding up
    std::vector<Window> windows;
  };
  const double now = kPhoneStart;  // plus elapsed and the fraction, per case
  // A window ends at its segment's end, rounded up to a whole second, and starts now or 900 s
  // before that end, whichever is earlier. At 1320.25 the block has 180 s left, so its end 1500.25
  // becomes 1501 and its start 601. At 2000 the end is 3300, and since 3300 - 900 = 2400 is still
  // ahead, the window starts now.
  const Case cases[] = {
      {"at the start: the first block and the break after it",
       0,
       0,
       {{at(now), at(now + 1500)}, {at(now), at(now + 1800)}}},
      // Three minutes before the block ends, the window reaches twelve minutes back.
      {"three minutes before a block ends",
       1320,
       0.25,
       {{at(now + 1320 + 181 - 900), at(now + 1320 + 181)},
        {at(now + 1320 + 481 - 900), at(now + 1320 + 481)}}},
      {"a block's end starts the break",
       1500,
       0,
       {{at(now + 1800 - 900), at(now + 1800)}, {at(now + 1500), at(now + 3300)}}},
      {"the last block alone", 2000, 0, {{at(now + 2000), at(now + 3300)}}},
      {"a finished plan", kTwoCycles, 0, {}},
  };
  const LockdownState state = anchoredSession(kTwoCycles, 2);
  for (const Case& c : cases) {
    // The fraction goes to the wall time alone. The phase is still found at the exact elapsed
    // second, and just the window dates are shifted.
    EXPECT_EQ(PhoneEnforcementPolicy::phaseWindows(state, wallAfter(c.elapsed) + c.wallFraction,
                                                   continuousAfter(c.elapsed)),
              c.windows)
        << c.name;
  }
  // A session without cycles has no phases, so it yields no phase windows even while it runs.
  EXPECT_TRUE(
      PhoneEnforcementPolicy::phaseWindows(anchoredSession(3600), wallAfter(0), continuousAfter(0))
          .empty());
}

TEST(PhoneEnforcementPolicyTest, ExpiryWindowNeedsAPositiveFiniteRemainder) {
  // The quarter second shows that the end is rounded up and a start at now is not: 0.25 + 3600
  // ends at 3601 but starts at 0.25. With 100.5 s left the end is 101, and the start moves back to
  // 101 - 900.
  const Date now = at(kPhoneStart + 0.25);
  EXPECT_EQ(PhoneEnforcementPolicy::expiryWindow(3600, now), (Window{now, at(kPhoneStart + 3601)}));
  EXPECT_EQ(PhoneEnforcementPolicy::expiryWindow(100.5, now),
            (Window{at(kPhoneStart + 101 - 900), at(kPhoneStart + 101)}));
  // Without a positive, finite remainder there is no end to place, so the result is empty rather
  // than a window of odd dates. NaN has to be refused as well, although it is neither zero nor
  // negative.
  for (double remaining : {0.0, -1.0, kInf, -kInf, kNaN})
    EXPECT_EQ(PhoneEnforcementPolicy::expiryWindow(remaining, now), std::nullopt) << remaining;
}

// ---------------------------------------------------------------------------------------
// PhoneNotificationPlan

TEST(PhoneNotificationPlanTest, APomodoroAnnouncesEachPhaseAndTheEnd) {
  const Date now = wallAfter(0);
  // The start notice is set one second ahead, and the others fall on the segment boundaries. The
  // number in an id is the index of the segment in the plan, with the first block as 0.
  EXPECT_EQ(
      PhoneNotificationPlan::notices(anchoredSession(kTwoCycles, 2), now, continuousAfter(0), true),
      (std::vector<Notice>{
          {"start", "Focus is on", "Your focus session has started.", now + 1},
          {"phase-1", "Time for a break", "Your scheduled break is starting.", now + 1500},
          {"phase-2", "Time to focus", "Your next focus block is starting.", now + 1800},
          {"complete", "Time well spent", "Your Pomodoro is complete.", now + 3300},
      }));
  // In the break only the next block is still ahead.
  const Date later = wallAfter(1600);
  // The ids do not restart at the current time: the next block is still phase-2, 1800 - 1600 = 200
  // s away. The start is left out although it was asked for, because the session is long under
  // way.
  EXPECT_EQ(PhoneNotificationPlan::notices(anchoredSession(kTwoCycles, 2), later,
                                           continuousAfter(1600), true),
            (std::vector<Notice>{
                {"phase-2", "Time to focus", "Your next focus block is starting.", later + 200},
                {"complete", "Time well spent", "Your Pomodoro is complete.", later + 1700},
            }));
}

TEST(PhoneNotificationPlanTest, ASegmentStartingAtTheEndIsNotAnnounced) {
  // The session ends where the second block would begin.
  const Date now = at(kPhoneStart);
  // The break at 1500 lies before the end and gets its notice. The second block would begin at
  // 1800, the very end, so the completion notice stands there alone.
  const auto notices =
      PhoneNotificationPlan::notices(wallSession(now, 0, 1800, 2), now, kNaN, false);
  // Stops the test here on a wrong count, as the lines below index into the list.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].id, "phase-1");
  EXPECT_EQ(notices[1].id, "complete");
  EXPECT_EQ(notices[1].date, now + 1800);
}

TEST(PhoneNotificationPlanTest, APlainTimerHasTheStartAndTheEndOnly) {
  struct Case {
    const char* name;
    double elapsed;
    double remaining;
    bool announceStart;
    Strings ids;
  };
  // The start is announced when asked for, with less than 10 s elapsed and more than 1 s left.
  // With exactly one second left, a start notice set at now + 1 would coincide with the
  // completion.
  const Case cases[] = {
      {"announced just before ten seconds", 9.9, 2, true, {"start", "complete"}},
      {"not announced at ten seconds", 10, 2, true, {"complete"}},
      {"not announced with one second left", 0, 1, true, {"complete"}},
      {"not asked to announce", 0, 600, false, {"complete"}},
      {"nothing once no time is left", 0, 0, true, {}},
      {"nothing past the end", 5, -3, true, {}},
  };
  const Date now = at(kPhoneStart);
  for (const Case& c : cases) {
    Strings ids;
    for (const Notice& notice : PhoneNotificationPlan::notices(
             wallSession(now, c.elapsed, c.remaining), now, kNaN, c.announceStart)) {
      ids.push_back(notice.id);
      if (notice.id == "complete") {
        EXPECT_EQ(notice.body, "Your timer is complete.") << c.name;
        EXPECT_EQ(notice.date, now + c.remaining) << c.name;
      }
    }
    // Compares the order as well as the ids, so the start has to come before the completion.
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// PhonePomodoroPresentation

TEST(PhonePomodoroPresentationTest, ProgressRunsThroughEachSegment) {
  struct Case {
    double elapsed;
    std::optional<double> progress;
  };
  // Progress is the share of the current segment, not of the session: at 1650 the break is (1650 -
  // 1500) / 300 = 0.5 done, and at 3299.5 the second block has run 1499.5 of 1500 s.
  const Case cases[] = {
      {0, 0.0},
      {750, 0.5},
      {1500, 0.0},
      {1650, 0.5},
      {3299.5, 1499.5 / 1500},
      {kTwoCycles, std::nullopt},
  };
  // The session outlasts its 3300 s plan by 700 s, so the last case shows that it is the end of
  // the plan, not of the session, that leaves no progress to show.
  const LockdownState state = anchoredSession(4000, 2);
  for (const Case& c : cases) {
    const auto progress = PhonePomodoroPresentation::phaseProgress(state, wallAfter(c.elapsed),
                                                                   continuousAfter(c.elapsed));
    // Has to be fatal: the check below reads both optionals and relies on them being set together.
    ASSERT_EQ(progress.has_value(), c.progress.has_value()) << c.elapsed;
    if (progress) {
      EXPECT_NEAR(*progress, *c.progress, 1e-12) << c.elapsed;
    }
  }
  EXPECT_EQ(PhonePomodoroPresentation::phaseProgress(anchoredSession(3600), wallAfter(0),
                                                     continuousAfter(0)),
            std::nullopt);
}

TEST(PhonePomodoroPresentationTest, RemainingShowsThePhaseButNeverPastTheEnd) {
  struct Case {
    const char* name;
    LockdownState state;
    double elapsed;
    std::int64_t seconds;
  };
  // Ends 150 s into the break. At 1600 the break alone has 200 s left but the session has 50, and
  // the smaller number is shown.
  LockdownState endsInTheBreak = anchoredSession(1650, 2);
  LockdownState endless = anchoredSession(3600);
  endless.anchor.reset();
  endless.endsAt = at(kInf);
  // Fractions round up: 1500 - 100.25 = 1399.75 shows as 1400. Once the plan is finished the
  // session's own remainder counts, 4000 - 3500 = 500, and past the end the result stays at 0. An
  // infinite remainder becomes the largest integer, since converting it directly is undefined in
  // C++.
  const Case cases[] = {
      {"in a block, to its end", anchoredSession(kTwoCycles, 2), 100.25, 1400},
      {"in a break, to the next block", anchoredSession(kTwoCycles, 2), 1600, 200},
      {"a session ending in the break", endsInTheBreak, 1600, 50},
      {"a plan finished before the session", anchoredSession(4000, 2), 3500, 500},
      {"a plain timer, rounded up", anchoredSession(3600), 100.2, 3500},
      {"over", anchoredSession(3600, 2), 3700, 0},
      {"an endless session saturates", endless, 10, std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PhonePomodoroPresentation::remaining(c.state, wallAfter(c.elapsed),
                                                   continuousAfter(c.elapsed)),
              c.seconds)
        << c.name;
  }
}

}  // namespace
}  // namespace zorv
