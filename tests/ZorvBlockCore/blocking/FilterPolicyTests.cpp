/*
 * Checks how a blocking policy is written, read back and turned into a decision to block. Sessions
 * built at a fixed start time go into a FilterPolicy, are encoded to text and handed to a
 * FilterPolicyResolver along with a wall time, a continuous clock reading and a boot identifier,
 * so no test depends on the real clock. The resolver carries state from call to call: the last
 * policy that decoded, its bytes, and the horizons up to which it is believed. Further tests cover
 * when the policy must be rewritten before that belief runs out, and how host names and ports are
 * matched.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zorv/blocking/FilterPolicy.hpp"
#include "zorv/record/JsonCoding.hpp"

namespace zorv {
namespace {

// 2025-03-01T09:30:00Z.
constexpr double t0 = 1740821400;
// Lies on a whole second because the policy's text form drops fractions. Dates made from it with
// whole offsets come back from encoding unchanged, which the round-trip and horizon comparisons
// below rely on.
const Date start = Date::fromSecondsSince1970(t0);

// The anchor pairs the wall start with a reading of the continuous clock, so the session can also
// run out on that clock. With 3600 s and a continuous start of 1000 it is over at continuous 4600,
// even if the wall clock has moved less than an hour.
LockdownState anchoredSession(double seconds, double continuousStart,
                              std::vector<std::string> domains = {"example.com",
                                                                  "www.example.com"}) {
  return LockdownState{
      .endsAt = start + seconds,
      .domains = std::move(domains),
      .startedAt = start,
      .anchor = ExpiryAnchor{start, continuousStart},
      .sessionId = "S1",
  };
}

// Judged on the wall clock alone: lets a test move the continuous clock without the
// session itself running out.
LockdownState wallOnlySession(Date endsAt, std::vector<std::string> domains = {"example.com"}) {
  return LockdownState{.endsAt = endsAt, .domains = std::move(domains)};
}

// Taking a FilterPolicy by reference lets callers pass a bare braced list, which is converted to a
// policy here and encoded in one step.
std::string bytesOf(const FilterPolicy& policy) { return policy.encoded(); }

// ---- The file ----

TEST(FilterPolicyJson, IsCompactWithSortedKeysAndIsoDates) {
  // The exact text matters, not just its meaning: the resolver tells a new policy from an old one
  // by its bytes, so equal policies have to encode alike. Sorted keys and a fixed number form (a
  // zero is written 0.0) give that stability.
  const FilterPolicy policy{anchoredSession(3600, 5000.5), true, "boot-a", 0};
  EXPECT_EQ(policy.encoded(),
            R"({"allowUntilContinuous":0.0,"bootID":"boot-a","enforcing":true,)"
            R"("state":{"anchor":{"continuousStart":5000.5,"wallStart":"2025-03-01T09:30:00Z"},)"
            R"("domains":["example.com","www.example.com"],"endsAt":"2025-03-01T10:30:00Z",)"
            R"("sessionId":"S1","startedAt":"2025-03-01T09:30:00Z"}})");
  EXPECT_EQ(FilterPolicy::decode(policy.encoded()), policy);

  // Absent optionals are left out.
  EXPECT_EQ(FilterPolicy({std::nullopt, false, std::nullopt, 12.5}).encoded(),
            R"({"allowUntilContinuous":12.5,"enforcing":false})");
}

// The decoder refuses dates with fractions, so the writer has to cut them off or its own output
// would not be readable. An end at 09:30:00.75 is written as 09:30:00, which makes the session
// read back end 0.75 s earlier.
TEST(FilterPolicyJson, DropsAFractionOfASecondWhenWriting) {
  LockdownState state = wallOnlySession(start + 0.75);
  const std::string text = FilterPolicy{state, true, std::nullopt, 0}.encoded();
  EXPECT_NE(text.find(R"("endsAt":"2025-03-01T09:30:00Z")"), std::string::npos) << text;
}

// JSON has no form for NaN or for an infinite date, so encoding throws instead of producing text
// that the decoder would reject.
TEST(FilterPolicyJson, RefusesWhatJsonCannotHold) {
  EXPECT_THROW(
      FilterPolicy({std::nullopt, false, std::nullopt, std::numeric_limits<double>::quiet_NaN()})
          .encoded(),
      EncodingError);
  EXPECT_THROW(
      FilterPolicy({wallOnlySession(Date::fromSecondsSince1970(INFINITY)), true, std::nullopt, 0})
          .encoded(),
      EncodingError);
}

// Null stands for absence only in the optional members, here bootID and state. A null
// allowUntilContinuous is an error, as the cases of the next test show.
TEST(FilterPolicyJson, ReadsNullAsAbsentAndIgnoresUnknownMembers) {
  const auto policy = FilterPolicy::decode(
      R"({"allowUntilContinuous":7,"bootID":null,"enforcing":false,"state":null,"extra":[1]})");
  EXPECT_EQ(policy, (FilterPolicy{std::nullopt, false, std::nullopt, 7}));

  // A zone other than Z is still an internet date-time.
  const auto offset = FilterPolicy::decode(
      R"({"allowUntilContinuous":0,"enforcing":true,)"
      R"("state":{"domains":["a.com"],"endsAt":"2025-03-01T10:30:00+01:00"}})");
  // Fatal on purpose: the next line dereferences the optional state, so the test has to stop here
  // if it is empty. 10:30 at +01:00 is 09:30 in UTC, which is start.
  ASSERT_TRUE(offset.state);
  EXPECT_EQ(offset.state->endsAt, start);
}

// Decoding is all or nothing. A bad member, even one nested in the anchor, throws DecodingError
// instead of yielding a policy with that part missing, because a policy that quietly lost its
// session would stop blocking.
TEST(FilterPolicyJson, AnyBadMemberFailsTheWholePolicy) {
  const std::string state = R"("state":{"domains":["a.com"],"endsAt":"2025-03-01T10:30:00Z"})";
  struct Case {
    const char* why;
    std::string text;
  };
  // Each text breaks one rule. The numeric date 1740825000 is t0 + 3600, the same instant as the
  // 10:30:00Z in the control, so it is refused for its form and not for its value.
  const Case cases[] = {
      {"not JSON", "{"},
      {"trailing garbage", R"({"allowUntilContinuous":0,"enforcing":true} x)"},
      {"an array", "[]"},
      {"no enforcing", R"({"allowUntilContinuous":0})"},
      {"no allowUntilContinuous", R"({"enforcing":true})"},
      {"enforcing as a number", R"({"allowUntilContinuous":0,"enforcing":1})"},
      {"allowUntilContinuous as text", R"({"allowUntilContinuous":"0","enforcing":true})"},
      {"allowUntilContinuous null", R"({"allowUntilContinuous":null,"enforcing":true})"},
      {"bootID as a number", R"({"allowUntilContinuous":0,"enforcing":true,"bootID":5})"},
      {"a fraction of a second",
       R"({"allowUntilContinuous":0,"enforcing":true,"state":{"domains":[],"endsAt":"2025-03-01T10:30:00.5Z"}})"},
      {"a date without a zone",
       R"({"allowUntilContinuous":0,"enforcing":true,"state":{"domains":[],"endsAt":"2025-03-01T10:30:00"}})"},
      {"a date as seconds since 1970",
       R"({"allowUntilContinuous":0,"enforcing":true,"state":{"domains":[],"endsAt":1740825000}})"},
      {"a bad date deep in the anchor",
       R"({"allowUntilContinuous":0,"enforcing":true,"state":{"domains":[],"endsAt":"2025-03-01T10:30:00Z",)"
       R"("anchor":{"continuousStart":1,"wallStart":"2025-03-01T09:30:00.000Z"}}})"},
      {"a state without domains",
       R"({"allowUntilContinuous":0,"enforcing":true,"state":{"endsAt":"2025-03-01T10:30:00Z"}})"},
      {"a state that is not an object",
       R"({"allowUntilContinuous":0,"enforcing":true,"state":[]})"},
  };
  for (const auto& c : cases) EXPECT_THROW(FilterPolicy::decode(c.text), DecodingError) << c.why;
  // The control: the same frame with a good state decodes.
  EXPECT_NO_THROW(
      FilterPolicy::decode(R"({"allowUntilContinuous":0,"enforcing":true,)" + state + "}"));
}

// ---- Whether to enforce ----

TEST(FilterPolicyShouldEnforce, FollowsTheSessionTheFlagAndTheBreakBoot) {
  // The session began at continuous 1000 and runs 3600 s; at continuous 2000 it has an
  // hour less 1000 s left.
  const auto live = anchoredSession(3600, 1000);
  struct Case {
    const char* why;
    FilterPolicy policy;
    double continuous;
    std::optional<std::string> boot;
    bool expected;
  };
  // The wall time is start + 1000 throughout, so the row at 4600 expires by the continuous clock
  // alone: 1000 + 3600. A break ends at its limit, not after it: 2499.5 releases, 2500 blocks. It
  // also needs both boot identifiers present and equal. Two absent ones do not match here,
  // although the resolver takes them for the same boot when it chooses a clock for its horizon.
  const Case cases[] = {
      {"no session", {std::nullopt, true, "a", 0}, 2000, "a", false},
      {"an expired session, though enforcing", {live, true, "a", 0}, 4600, "a", false},
      {"a live session, enforcing", {live, true, "a", 0}, 2000, "a", true},
      {"a break, same boot, before its end", {live, false, "a", 2500}, 2499.5, "a", false},
      {"a break, same boot, at its end", {live, false, "a", 2500}, 2500, "a", true},
      {"a break, same boot, past its end", {live, false, "a", 2500}, 2501, "a", true},
      {"a break announced in another boot", {live, false, "a", 2500}, 2000, "b", true},
      {"a break without a policy boot", {live, false, std::nullopt, 2500}, 2000, "a", true},
      {"a break without a current boot", {live, false, "a", 2500}, 2000, std::nullopt, true},
      {"a break with no boot on either side",
       {live, false, std::nullopt, 2500},
       2000,
       std::nullopt,
       true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.policy.shouldEnforce(start + 1000, c.continuous, c.boot), c.expected) << c.why;
}

// ---- Trusting the file ----

class FilterPolicyResolverTest : public ::testing::Test {
 protected:
  const std::vector<std::string> legacy{"legacy.com"};
  // Ten minutes ahead, which is inside the day the legacy list may run. The list would therefore
  // block if it were consulted at start, so a false decision at that time shows that something
  // else decided.
  const Date legacyEnd = start + 600;
  FilterPolicyResolver resolver;

  FilterPolicyResolver::Decision resolve(const std::optional<std::string>& data, Date now,
                                         double continuous,
                                         const std::optional<std::string>& boot) {
    return resolver.resolve(data, legacy, legacyEnd, now, continuous, boot);
  }
};

TEST_F(FilterPolicyResolverTest, StartsWithNothingVerified) {
  EXPECT_FALSE(resolver.verified);
  EXPECT_FALSE(resolver.verifiedData);
  EXPECT_EQ(resolver.fallbackEnd, 0);
  // The initial wall horizon lies before any realistic date, so a resolver that has verified
  // nothing cannot appear to hold a horizon that is still running.
  EXPECT_LT(resolver.fallbackWallEnd, Date::fromSecondsSince1970(-2208988800));  // 1900
  EXPECT_FALSE(resolver.verifiedBoot);
}

// On new bytes the resolver takes the session's remaining time, caps it at 86400 s and adds it to
// both clocks. For 200000 s left at continuous 1000 that gives 87400 on the continuous clock and
// start + 86400 on the wall clock. The boot is stored as well, because it decides later which of
// the two horizons applies.
TEST_F(FilterPolicyResolverTest, NewBytesSetTheHorizonFromTheGuardedRemainingTime) {
  struct Case {
    const char* why;
    double sessionSeconds;
    double horizon;
  };
  const Case cases[] = {
      {"an hour left", 3600, 3600},
      {"exactly a day left", 86400, 86400},
      {"more than a day left is held to a day", 200000, 86400},
      {"nothing left", 0, 0},
  };
  for (const auto& c : cases) {
    FilterPolicyResolver fresh;
    const auto data = bytesOf({anchoredSession(c.sessionSeconds, 1000), true, "a", 0});
    const auto decision = fresh.resolve(data, legacy, legacyEnd, start, 1000, "a");
    EXPECT_EQ(fresh.fallbackEnd, 1000 + c.horizon) << c.why;
    EXPECT_EQ(fresh.fallbackWallEnd, start + c.horizon) << c.why;
    EXPECT_EQ(fresh.verifiedBoot, "a") << c.why;
    EXPECT_EQ(fresh.verifiedData, data) << c.why;
    EXPECT_EQ(decision.enforcing, c.horizon > 0) << c.why;
    // The domains are reported even when nothing is enforced, as in the row with no time left.
    // Callers have to look at the flag, not at whether the list is empty.
    EXPECT_EQ(decision.domains, (std::vector<std::string>{"example.com", "www.example.com"}))
        << c.why;
  }
}

// Reading the same bytes again must not extend the trust in them, or a stale file that nobody
// updates any more would be believed for as long as it is read.
TEST_F(FilterPolicyResolverTest, TheSameBytesKeepTheirFirstHorizon) {
  // A wall-clock session: setting the continuous clock apart from the wall shows whether
  // the horizon was measured again.
  const auto data = bytesOf({wallOnlySession(start + 3600), true, "a", 0});
  resolve(data, start, 1000, "a");
  ASSERT_EQ(resolver.fallbackEnd, 4600);

  // Measuring again here would give 2000 + 3600 = 5600 and store boot "b". Both the old end of
  // 4600 and boot "a" have to survive.
  const auto again = resolve(data, start, 2000, "b");
  EXPECT_EQ(resolver.fallbackEnd, 4600);
  EXPECT_EQ(resolver.fallbackWallEnd, start + 3600);
  EXPECT_EQ(resolver.verifiedBoot, "a");
  EXPECT_TRUE(again.enforcing);

  // Damaged bytes in between change nothing; the good bytes coming back are not new.
  resolve(std::string("{\"enforcing\":"), start, 3000, "a");
  EXPECT_EQ(resolver.verifiedData, data);
  resolve(data, start, 3000, "a");
  EXPECT_EQ(resolver.fallbackEnd, 4600);

  // Different bytes are measured afresh.
  resolve(bytesOf({wallOnlySession(start + 3600, {"other.com"}), true, "a", 0}), start, 3000, "a");
  EXPECT_EQ(resolver.fallbackEnd, 6600);
  EXPECT_EQ(resolver.verified->state->domains, std::vector<std::string>{"other.com"});
}

TEST_F(FilterPolicyResolverTest, APolicyWithoutASessionBlocksNothingAndTrustsUntilNow) {
  // With no session there is no remaining time, so both horizons equal the moment of reading. The
  // policy still counts as verified, which is what keeps the legacy list out of the decision on
  // the next call.
  const auto decision = resolve(bytesOf({std::nullopt, false, "a", 0}), start, 1000, "a");
  EXPECT_EQ(decision, (FilterPolicyResolver::Decision{{}, false}));
  EXPECT_EQ(resolver.fallbackEnd, 1000);
  EXPECT_EQ(resolver.fallbackWallEnd, start);
  // And it, not the legacy list, decides from now on.
  EXPECT_EQ(resolve(std::nullopt, start, 1001, "a"), (FilterPolicyResolver::Decision{{}, false}));
}

TEST_F(FilterPolicyResolverTest, AVerifiedPolicyBlocksOnlyWithinItsHorizon) {
  // The daemon keeps writing "enforcing" but its session is 10 s from its end: the file is
  // believed for those 10 s and no longer.
  const auto data = bytesOf({wallOnlySession(start + 10), true, "a", 0});
  EXPECT_TRUE(resolve(data, start, 1000, "a").enforcing);
  EXPECT_TRUE(resolve(data, start, 1009.9, "a").enforcing);
  // The wall clock is held at start, so by its own end date the session still has 10 s left. What
  // stops the blocking is the horizon of 1000 + 10, and a reading equal to it is already outside.
  // The file is intact here: the horizon binds it just as it binds a missing one.
  EXPECT_FALSE(resolve(data, start, 1010, "a").enforcing);
}

TEST_F(FilterPolicyResolverTest, AFileGoneOnTheSameBootIsTrustedOnTheContinuousClock) {
  // A wall-clock session an hour long, with the wall clock held still: only the
  // continuous horizon can end the blocking. A boot unknown on both sides is the same boot.
  struct Case {
    std::optional<std::string> data;
    double continuous;
    bool enforcing;
  };
  // Missing and undecodable data get the same treatment. The fourth row goes back to 4599 after
  // 4600 has already stopped the blocking, and it blocks again: the answer is worked out anew on
  // each call and not latched.
  const Case cases[] = {
      {std::nullopt, 1001, true},
      {std::nullopt, 4599.9, true},
      {std::nullopt, 4600, false},
      {std::string("not json"), 4599, true},
      {std::string("not json"), 4600, false},
  };
  for (const auto& boot : {std::optional<std::string>{"a"}, std::optional<std::string>{}}) {
    FilterPolicyResolver fresh;
    fresh.resolve(bytesOf({wallOnlySession(start + 3600), true, boot, 0}), legacy, legacyEnd, start,
                  1000, boot);
    for (const auto& c : cases) {
      const auto decision = fresh.resolve(c.data, legacy, legacyEnd, start, c.continuous, boot);
      EXPECT_EQ(decision.enforcing, c.enforcing) << c.continuous << " boot " << boot.has_value();
      EXPECT_EQ(decision.domains, std::vector<std::string>{"example.com"});
    }
    // None of the reads without usable data may have moved the horizon, which is still 1000 +
    // 3600.
    EXPECT_EQ(fresh.fallbackEnd, 4600);
  }
}

TEST_F(FilterPolicyResolverTest, AFileGoneAfterARestartIsTrustedOnTheWallClock) {
  // An anchored hour verified in boot "a" at continuous 1000. After a restart the
  // continuous clock starts near zero, so its horizon means nothing; the wall one holds.
  struct Case {
    const char* why;
    std::optional<std::string> verifiedIn;
    std::optional<std::string> now;
    double continuous;
  };
  // The continuous horizon is used only when the boots agree and the reading is not negative. In
  // each of these rows the reading is far below 4600, so comparing it would keep blocking for too
  // long; the wall horizon ends it at start + 3600 instead.
  const Case cases[] = {
      {"another boot", "a", "b", 5},
      {"no current boot", "a", std::nullopt, 5},
      {"no verified boot", std::nullopt, "a", 5},
      {"a negative continuous reading on the same boot", "a", "a", -1},
  };
  for (const auto& c : cases) {
    FilterPolicyResolver fresh;
    fresh.resolve(bytesOf({anchoredSession(3600, 1000), true, c.verifiedIn, 0}), legacy, legacyEnd,
                  start, 1000, c.verifiedIn);
    const auto within =
        fresh.resolve(std::nullopt, legacy, legacyEnd, start + 3599, c.continuous, c.now);
    const auto past =
        fresh.resolve(std::nullopt, legacy, legacyEnd, start + 3600, c.continuous, c.now);
    EXPECT_TRUE(within.enforcing) << c.why;
    EXPECT_FALSE(past.enforcing) << c.why;
    EXPECT_EQ(past.domains, (std::vector<std::string>{"example.com", "www.example.com"})) << c.why;
  }

  // Past the continuous horizon, on another boot, the wall horizon still holds.
  resolve(bytesOf({wallOnlySession(start + 3600), true, "a", 0}), start, 1000, "a");
  // The reverse trap: 999999 is far past the continuous horizon of 4600, and would end the
  // blocking at once if it were compared across boots.
  EXPECT_TRUE(resolve(std::nullopt, start, 999999, "b").enforcing);
}

// The break ends at continuous 1300. In boot "a" it releases at 1100 and is over at 1300. After
// the restart the reading is 5, below 1300 again, so the numbers alone would bring the break back
// to life; the differing boot is what prevents that.
TEST_F(FilterPolicyResolverTest, BreakReleasesOnlyWithinItsBoot) {
  const auto data = bytesOf({anchoredSession(3600, 1000), false, "a", 1300});
  EXPECT_FALSE(resolve(data, start + 100, 1100, "a").enforcing);
  EXPECT_TRUE(resolve(data, start + 300, 1300, "a").enforcing);
  EXPECT_TRUE(resolve(std::nullopt, start + 200, 5, "b").enforcing);
}

TEST_F(FilterPolicyResolverTest, TheLegacyListDecidesOnlyUntilSomethingIsVerified) {
  struct Case {
    const char* why;
    std::vector<std::string> domains;
    double endIn;
    bool enforcing;
  };
  // The legacy list blocks when it is not empty and its end is more than 0 and at most 86400 s
  // ahead. An end beyond a day makes it ignored altogether, unlike a verified session, whose
  // remaining time is cut to a day and still blocks.
  const Case cases[] = {
      {"one second ahead", {"legacy.com"}, 1, true},
      {"ending now", {"legacy.com"}, 0, false},
      {"already over", {"legacy.com"}, -5, false},
      {"a day ahead", {"legacy.com"}, 86400, true},
      {"a second more than a day ahead", {"legacy.com"}, 86401, false},
      {"an empty list", {}, 60, false},
  };
  for (const auto& c : cases) {
    // "[1]" is valid JSON but not a policy, so it has to behave exactly like a missing file and
    // leave the resolver's stored fields untouched.
    for (const auto& data : {std::optional<std::string>{}, std::optional<std::string>{"[1]"}}) {
      FilterPolicyResolver fresh;
      const auto decision = fresh.resolve(data, c.domains, start + c.endIn, start, 1000, "a");
      EXPECT_EQ(decision, (FilterPolicyResolver::Decision{c.domains, c.enforcing})) << c.why;
      EXPECT_FALSE(fresh.verified) << c.why;
      EXPECT_FALSE(fresh.verifiedData) << c.why;
      EXPECT_EQ(fresh.fallbackEnd, 0) << c.why;
    }
  }

  // Once a policy decoded, the legacy list is never consulted again in this process.
  resolve(bytesOf({std::nullopt, false, "a", 0}), start, 1000, "a");
  // The legacy end is 60 s ahead, which would block if the list were still in use.
  const auto decision = resolver.resolve(std::nullopt, legacy, start + 60, start, 1001, "a");
  EXPECT_EQ(decision, (FilterPolicyResolver::Decision{{}, false}));
}

// The in-place form says where the domains come from and when new bytes were verified;
// its flag and its stored fields are the plain form's.
TEST_F(FilterPolicyResolverTest, InPlaceResolutionTellsTheSourceAndWhenNewBytesArrive) {
  using Outcome = FilterPolicyResolver::Outcome;
  const auto same = [](const Outcome& a, const Outcome& b) {
    return a.enforcing == b.enforcing && a.fromVerified == b.fromVerified &&
           a.verifiedChanged == b.verifiedChanged;
  };
  const auto first = bytesOf({anchoredSession(3600, 1000), true, "a", 0});
  const auto second = bytesOf({anchoredSession(1800, 1000), true, "a", 0});
  // The order of the steps is part of the test, since one resolver lives through all of them. Its
  // memory is why the same damaged text yields the legacy list in the second step and the verified
  // policy in the sixth.
  const struct {
    const char* why;
    std::optional<std::string> data;
    Outcome expected;
  } steps[] = {
      {"nothing verified: the legacy list", std::nullopt, {true, false, false}},
      {"damaged, nothing verified", std::string("{"), {true, false, false}},
      {"new bytes", first, {true, true, true}},
      {"the same bytes", first, {true, true, false}},
      {"file gone", std::nullopt, {true, true, false}},
      {"damaged after verifying", std::string("{"), {true, true, false}},
      {"other bytes", second, {true, true, true}},
  };
  // Runs in step with the fixture's resolver and gets the same input at each step, so any
  // difference between the two forms shows up at the step that causes it.
  FilterPolicyResolver plain;
  for (const auto& step : steps) {
    const auto outcome = resolver.resolveInPlace(step.data, legacy, legacyEnd, start, 1000, "a");
    EXPECT_TRUE(same(outcome, step.expected)) << step.why;
    const auto decision = plain.resolve(step.data, legacy, legacyEnd, start, 1000, "a");
    EXPECT_EQ(decision.enforcing, outcome.enforcing) << step.why;
    // When fromVerified is set, the domains are read from the resolver's own verified policy
    // instead of being returned. The dereference of state holds because each policy in these steps
    // has a session; a verified policy can also lack one.
    EXPECT_EQ(decision.domains,
              outcome.fromVerified ? resolver.verified->state->domains.list() : legacy)
        << step.why;
    EXPECT_EQ(plain.verifiedData, resolver.verifiedData) << step.why;
    EXPECT_EQ(plain.fallbackEnd, resolver.fallbackEnd) << step.why;
  }
}

// ---- Writing the policy again before the filter's trust in it lapses ----

// A session of `seconds` whose checkpoint was taken at continuous `at` in boot "a".
LockdownState checkpointedSession(double seconds, double at) {
  auto state = anchoredSession(seconds, at);
  state.checkpoint = ExpiryCheckpoint(0, at, seconds, 0, 0, "a");
  return state;
}

// Works out the earliest moment in this boot at which the filter may have read the published
// bytes. Assuming the earliest is the careful choice, because a later read gives the filter a
// horizon that ends no sooner. The trust end is that moment plus a day: 4000 + 86400 = 90400.
TEST(FilterPolicyRefreshEarliestRead, IsTheCheckpointOfThisBootNoLaterThanNowElseTheBootsStart) {
  const auto withCheckpoint = [](double at, std::optional<std::string> boot) {
    auto state = anchoredSession(3600, 1000);
    state.checkpoint = ExpiryCheckpoint(0, at, 3600, 0, 0, std::move(boot));
    return state;
  };
  const struct {
    const char* why;
    LockdownState published;
    std::optional<std::string> boot;
    double expected;
  } cases[] = {
      {"a checkpoint of this boot", withCheckpoint(4000, "a"), "a", 4000},
      {"a checkpoint of this boot by the continuous clock", withCheckpoint(4000, std::nullopt),
       std::nullopt, 4000},
      {"a checkpoint stamped later than now", withCheckpoint(9000, "a"), "a", 5000},
      {"a checkpoint below zero", withCheckpoint(-20, "a"), "a", 0},
      {"a checkpoint of another boot", withCheckpoint(4000, "b"), "a", 0},
      {"a checkpoint above the clock without boot identifiers", withCheckpoint(9000, std::nullopt),
       std::nullopt, 0},
      {"no checkpoint", anchoredSession(3600, 1000), "a", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilterPolicyRefresh::earliestRead(c.published, 5000, c.boot), c.expected) << c.why;
    EXPECT_EQ(FilterPolicyRefresh::trustEnd(c.published, 5000, c.boot), c.expected + 86400)
        << c.why;
  }
}

TEST(FilterPolicyRefreshDue, OnlyWhenTheTrustEndsBeforeTheSessionAndSoonAtMostHourly) {
  // Trust in the bytes ends at 90000 on the continuous clock.
  constexpr double trust = 90000;
  const struct {
    const char* why;
    double sessionEnd;
    double now;
    std::optional<double> lastRefresh;
    bool expected;
  } cases[] = {
      {"the trust ends with the session", trust, trust - 1, std::nullopt, false},
      {"the trust ends after the session", trust - 600, trust - 1, std::nullopt, false},
      {"the ends differ by rounding alone", trust + 0.0001, trust - 1, std::nullopt, false},
      {"the trust ends first, over an hour ahead", trust + 1, trust - 3601, std::nullopt, false},
      {"the trust ends first, an hour ahead", trust + 1, trust - 3600, std::nullopt, true},
      {"the trust ends first by a hundredth", trust + 0.01, trust - 3600, std::nullopt, true},
      {"the trust has already lapsed", trust + 7200, trust + 10, std::nullopt, true},
      {"written so less than an hour ago", trust + 7200, trust, trust - 3599, false},
      {"written so an hour ago", trust + 7200, trust, trust - 3600, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FilterPolicyRefresh::due(trust, c.sessionEnd, c.now, c.lastRefresh), c.expected)
        << c.why;
}

// The bound the daemon works with holds for the filter: however late it first reads the
// bytes, its horizon never ends before their trust end; and below the ceiling, the session
// decides alone.
TEST_F(FilterPolicyResolverTest, NeverEndsItsHorizonBeforeTheTrustEndOfTheBytes) {
  const struct {
    const char* why;
    double seconds;
    double readAt;
    double expectedEnd;
  } cases[] = {
      {"a long session read at once", 90280, 5000, 5000 + 86400},
      {"a long session read later", 90280, 8000, 8000 + 86400},
      {"a long session read near its end", 90280, 5000 + 90000, 5000 + 90280},
      {"a day read at once", 86400, 5000, 5000 + 86400},
      {"an hour read later", 3600, 6000, 5000 + 3600},
  };
  for (const auto& c : cases) {
    const auto state = checkpointedSession(c.seconds, 5000);
    FilterPolicyResolver filter;
    (void)filter.resolve(bytesOf({state, true, "a", 0}), legacy, legacyEnd,
                         start + (c.readAt - 5000), c.readAt, "a");
    EXPECT_EQ(filter.fallbackEnd, c.expectedEnd) << c.why;
    EXPECT_GE(filter.fallbackEnd,
              std::min(FilterPolicyRefresh::trustEnd(state, c.readAt, "a"), 5000 + c.seconds))
        << c.why;
  }
}

// ---- Host matching ----

TEST(ServiceDomainsCanonical, TrimsLowersAndDropsTrailingDots) {
  EXPECT_EQ(ServiceDomains::canonical(" \tWWW.Example.COM..\n"), "www.example.com");
  // The literals are split because a hex escape takes in every hex digit that follows. Joined up,
  // the C of CHER or the c of cher would become part of the escape before it.
  EXPECT_EQ(ServiceDomains::canonical("\xC2\xA0"
                                      "B\xC3\x9C"
                                      "CHER.de.\xE3\x80\x80"),
            "b\xC3\xBC"
            "cher.de");  // no-break and ideographic spaces, Ü
  // Blanks are trimmed once and trailing dots are dropped after that, without a second trim. Here
  // the last dot goes, and the blank it had shielded stays.
  EXPECT_EQ(ServiceDomains::canonical("a. ."), "a. ");
  EXPECT_EQ(ServiceDomains::canonical("..."), "");
}

TEST(ServiceDomainsIsBlocked, MatchesTheDomainAndItsSubdomainsOnWholeLabels) {
  struct Case {
    const char* host;
    std::vector<std::string> domains;
    bool blocked;
  };
  // Both the host and the listed names are put in canonical form before comparing. A longer host
  // matches only if a dot stands before the listed name, which rules out badexample.com. Entries
  // that canonicalise to nothing must be skipped, since an empty suffix would fit any host.
  const Case cases[] = {
      {"example.com", {"example.com"}, true},
      {"WWW.Example.COM.", {"example.com"}, true},
      {"example.com..", {"example.com"}, true},
      {"news.eu.example.com", {"example.com"}, true},
      {"example.com", {"  Example.COM.\n"}, true},
      {"example.com", {"other.org", "example.com"}, true},
      {"badexample.com", {"example.com"}, false},
      {"example.com.evil.org", {"example.com"}, false},
      {"example.com", {"www.example.com"}, false},
      {"example.co", {"example.com"}, false},
      {"", {"example.com"}, false},
      {" \n\t", {"example.com"}, false},
      {".", {"example.com"}, false},
      {"example.com", {"", "  ", "\n", "..."}, false},
      {"example.com", {}, false},
      // Non-ASCII names lower-case the Unicode way, on either side.
      {"www.B\xC3\x9C"
       "CHER.de",
       {"b\xC3\xBC"
        "cher.de"},
       true},
      {"b\xC3\xBC"
       "cher.de",
       {"B\xC3\x9C"
        "CHER.DE."},
       true},
      {"xb\xC3\xBC"
       "cher.de",
       {"b\xC3\xBC"
        "cher.de"},
       false},
      {"www.example.com",
       {"EXAMPLE.COM",
        "b\xC3\xBC"
        "cher.de"},
       true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ServiceDomains::isBlocked(c.host, c.domains), c.blocked)
        << ::testing::PrintToString(c.host) << " in " << ::testing::PrintToString(c.domains);
}

std::vector<std::string> extrasOf(std::string_view service) {
  for (const auto& expansion : ServiceDomains::expansions)
    if (expansion.domain == service)
      return std::vector<std::string>(expansion.extras.begin(), expansion.extras.end());
  // GoogleTest's fatal macros return without a value and cannot be used in a function that returns
  // one, so this records the failure and goes on.
  ADD_FAILURE() << "no service " << service;
  return {};
}

TEST(ServiceDomainsExpand, AddsEachServicesDomainsOnceInFirstSeenOrder) {
  const auto youtube = extrasOf("youtube.com");
  const auto reddit = extrasOf("reddit.com");
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    const char* why;
    std::vector<std::string> input;
    std::vector<std::string> expected;
  };
  // Expected lists are built from the real table, but the row with an extra listed first names
  // youtube.com's extras by index and assumes there are exactly four; changing that entry means
  // changing the row. A sub-domain such as m.youtube.com brings in the extras but not youtube.com
  // itself.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"empty and blank entries are dropped", {"", " ", "..."}, {}},
      {"a plain domain stays alone", {"example.com"}, {"example.com"}},
      {"the same domain twice, written two ways", {"Example.com", "example.com."}, {"example.com"}},
      {"a service brings its domains after itself",
       {"youtube.com", "example.com"},
       with(with({"youtube.com"}, youtube), {"example.com"})},
      {"an extra domain already listed is not repeated",
       {"youtube.com", youtube[1]},
       with({"youtube.com"}, youtube)},
      {"an extra domain listed first keeps its place",
       {youtube[1], "youtube.com"},
       with({youtube[1], "youtube.com"}, {youtube[0], youtube[2], youtube[3]})},
      {"a sub-domain of a service brings the service's domains",
       {"M.YouTube.com"},
       with({"m.youtube.com"}, youtube)},
      {"sharing final letters is not being under", {"notreddit.com"}, {"notreddit.com"}},
      {"two services",
       {"reddit.com", "www.youtube.com"},
       with(with(with({"reddit.com"}, reddit), {"www.youtube.com"}), youtube)},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceDomains::expand(c.input), c.expected) << c.why;
}

// An extra under its own service would be redundant, as blocking the service already covers its
// sub-domains. Keeping services apart from each other means a host cannot fall under two of them
// during expansion.
TEST(ServiceDomainsExpansions, AreCanonicalAndNoServiceLiesUnderAnother) {
  for (const auto& expansion : ServiceDomains::expansions) {
    EXPECT_EQ(ServiceDomains::canonical(expansion.domain), expansion.domain);
    for (const auto extra : expansion.extras) {
      EXPECT_EQ(ServiceDomains::canonical(extra), extra);
      EXPECT_FALSE(ServiceDomains::isBlocked(extra, {std::string(expansion.domain)})) << extra;
    }
    for (const auto& other : ServiceDomains::expansions) {
      // A service always matches itself, so it has to be skipped. Comparing addresses works
      // because both loops bind references into the same table; copies would have different
      // addresses.
      if (&other == &expansion) continue;
      EXPECT_FALSE(ServiceDomains::isBlocked(expansion.domain, {std::string(other.domain)}))
          << expansion.domain << " under " << other.domain;
    }
  }
}

TEST(FlowInspection, OnlyWebPortsCarryAHostName) {
  for (const int port : {80, 443}) EXPECT_TRUE(FlowInspection::canCarryHostname(port)) << port;
  // 443 + 65536 would become 443 if the port were narrowed to 16 bits, and -443 would pass if the
  // sign were lost, so the comparison has to use the full int.
  for (const int port : {0, 8080, 8443, -443, 443 + 65536, 53})
    EXPECT_FALSE(FlowInspection::canCarryHostname(port)) << port;
}

}  // namespace
}  // namespace zorv
