/*
 * Checks how a projector turns a wall clock reading and a guarded remaining time into a steady end
 * time. Table rows feed calls to one projector, and after each call the returned end is compared
 * along with the signature and published end the projector keeps. That kept state decides the next
 * answer, so the order of rows matters: under an unchanged signature a candidate close to the
 * published end is held back, otherwise it replaces it.
 */
#include "zorv/record/GuardedEndProjector.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "zorv/record/Date.hpp"

namespace zorv {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Date at(double seconds) { return Date::fromSecondsSince1970(seconds); }

// One call of the projector and what it must show and remember afterwards.
struct Call {
  const char* name;
  std::string sig;
  std::optional<double> remaining;
  double wall;
  double shown;
  std::optional<double> published;
};

// The record's wall end; only shown when no guarded remaining time is known.
constexpr double kEndsAtEpoch = 5000;

// Takes the projector by reference because the state left by one row is the input of the next. The
// two fields are read after end() has updated them.
void run(GuardedEndProjector& projector, const Call& call) {
  SCOPED_TRACE(call.name);
  EXPECT_EQ(projector.end(call.sig, kEndsAtEpoch, call.remaining, at(call.wall)), call.shown);
  EXPECT_EQ(projector.sig, call.sig);
  EXPECT_EQ(projector.published, call.published);
}

TEST(GuardedEndProjectorTest, StartsWithNothingPublished) {
  const GuardedEndProjector projector;
  EXPECT_EQ(projector.sig, std::nullopt);
  EXPECT_EQ(projector.published, std::nullopt);
}

TEST(GuardedEndProjectorTest, HoldsTheEndThroughJitterOfTwoSeconds) {
  GuardedEndProjector projector;
  // The candidate is wall plus remaining, so 900 + 102 = 1002 is 2 away from 1000 and held, while
  // 1003 is published. The row after that gives 1001, which is held at 1003.
  const Call calls[] = {
      {"first candidate is published", "s1", 100, 900, 1000, 1000},
      {"one second later holds", "s1", 101, 900, 1000, 1000},
      {"two seconds later holds: tolerance is inclusive", "s1", 102, 900, 1000, 1000},
      {"three seconds later moves", "s1", 103, 900, 1003, 1003},
      {"measured against the new end, two seconds back holds", "s1", 101, 900, 1003, 1003},
      {"three seconds back moves", "s1", 100, 900, 1000, 1000},
  };
  for (const Call& call : calls) run(projector, call);
}

TEST(GuardedEndProjectorTest, ToleranceIsMeasuredFromTheCandidateNotTheRemaining) {
  // The same end reached through a later wall reading and less remaining time.
  GuardedEndProjector projector;
  // 931.6 + 70.2 = 1001.8 rounds to 1002, exactly 2 from the published 1000, so it is still held.
  const Call calls[] = {
      {"published", "s1", 100, 900, 1000, 1000},
      {"wall moved on by 30 s, remaining down by 29 s", "s1", 71, 930, 1000, 1000},
      {"fractional readings that round to within tolerance", "s1", 70.2, 931.6, 1000, 1000},
  };
  for (const Call& call : calls) run(projector, call);
}

TEST(GuardedEndProjectorTest, NewSignatureAlwaysPublishesItsCandidate) {
  GuardedEndProjector projector;
  const Call calls[] = {
      {"first session", "s1", 100, 900, 1000, 1000},
      {"another session one second later is not held", "s2", 101, 900, 1001, 1001},
      {"the first session again is new too", "s1", 101, 900, 1001, 1001},
  };
  for (const Call& call : calls) run(projector, call);
}

TEST(GuardedEndProjectorTest, AbsentRemainingShowsTheWallEndAndForgetsThePublishedOne) {
  GuardedEndProjector projector;
  // The third row's 1001 lies within tolerance of the old 1000, so showing 1001 proves that the
  // call without a remaining time cleared it.
  const Call calls[] = {
      {"published", "s1", 100, 900, 1000, 1000},
      {"no guarded time: the record's end, nothing published", "s1", std::nullopt, 900,
       kEndsAtEpoch, std::nullopt},
      {"the next candidate is published afresh, not held", "s1", 101, 900, 1001, 1001},
      {"a new signature without guarded time is remembered", "s2", std::nullopt, 900, kEndsAtEpoch,
       std::nullopt},
  };
  for (const Call& call : calls) run(projector, call);
}

TEST(GuardedEndProjectorTest, CandidateIsTheWallPlusTheRemainingRoundedHalfAwayFromZero) {
  struct Case {
    const char* name;
    std::optional<double> remaining;
    double wall;
    double candidate;
  };
  const Case cases[] = {
      {"whole seconds", 600, 1000, 1600},
      {"half rounds up, not to even", 0.5, 1000, 1001},
      {"half of an odd second rounds up", 0.5, 1001, 1002},
      {"below half rounds down", 0.49, 1000, 1000},
      {"half before 1970 rounds away from zero", 0, -1000.5, -1001},
      {"negative remaining counts as nothing", -50, 1000, 1000},
      {"NaN remaining counts as nothing", kNaN, 1000.4, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh projector: with a shared one and the same signature, 1002 would be
    // held at the 1001 published before it.
    GuardedEndProjector projector;
    EXPECT_EQ(projector.end("s1", kEndsAtEpoch, c.remaining, at(c.wall)), c.candidate);
    EXPECT_EQ(projector.published, c.candidate);
  }
}

}  // namespace
}  // namespace zorv
