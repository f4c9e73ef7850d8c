/*
 * Checks the lockdown record and its nested timing, anchor and checkpoint values, first as plain
 * values and then through JSON in both date forms. Values built by a constructor are clamped into
 * range, while checkpoints from the stored factory or the decoder keep what they were given, and
 * many tests here turn on that difference. The JSON tests mostly encode a sample record, read it
 * back and compare the whole value, or break one member and check which member the error names.
 * Text goes through the shared seconds-based encoder and decoder unless a test builds its own
 * codec for ISO dates. Expected records are usually a fresh sample with the changed fields set by
 * hand.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "CaseNames.hpp"
#include "SampleRecords.hpp"
#include "zorv/record/Date.hpp"
#include "zorv/record/JsonCoding.hpp"
#include "zorv/record/LockdownState.hpp"

namespace zorv {
namespace {

using namespace std::string_literals;

// NaN compares unequal to everything, itself included, so an expected NaN has to be checked with
// sameBits or std::isnan instead of EXPECT_EQ.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

Date at(double seconds) { return Date::fromSecondsSince1970(seconds); }

// Same bits, so -0.0 and 0.0 differ and a NaN matches a NaN.
bool sameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

using testing::fullRecord;
using testing::minimalRecord;

// Goes through the shared decoder, so dates in the text must be numbers of seconds; the ISO tests
// call their own codec instead.
LockdownState decode(const std::string& text) { return LockdownState::decoder().decode(text); }

// Takes ordered_json because it keeps members in the order of the text. The plain nlohmann::json
// sorts its keys, so an encoder that wrote them in the wrong order would still look right.
std::vector<std::string> keysInWrittenOrder(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// --- PomodoroTiming -------------------------------------------------------------------

struct TimingCase {
  std::int64_t focus;
  std::int64_t rest;
  // The two results are clamped independently, focus into 1 to 90 and rest into 1 to 30, so in {0,
  // 45, 1, 30} focus rises to its lower bound while rest falls to its upper one.
  std::int64_t expectedFocus;
  std::int64_t expectedRest;
};

// Covers both bounds, one step past each of them, and the ends of int64. The extreme rows would
// catch a clamp that did arithmetic on its input, since subtracting from the smallest int64
// overflows.
const std::vector<TimingCase> timingCases = {
    {25, 5, 25, 5},
    {0, 45, 1, 30},
    {500, -3, 90, 1},
    {1, 1, 1, 1},
    {90, 30, 90, 30},
    {91, 31, 90, 30},
    {-1, 0, 1, 1},
    {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 1, 30},
    {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), 90, 1},
};

TEST(PomodoroTimingTest, ConstructorClampsIntoRanges) {
  for (const auto& c : timingCases) {
    SCOPED_TRACE(::testing::Message() << c.focus << "/" << c.rest);
    const PomodoroTiming timing(c.focus, c.rest);
    EXPECT_EQ(timing.focusMinutes(), c.expectedFocus);
    EXPECT_EQ(timing.breakMinutes(), c.expectedRest);
  }
}

// Out-of-range minutes in a record are pulled into range, not refused: 500 and -3 read back as 90
// and 1. Sharing the table with the constructor test keeps the two paths from drifting apart.
TEST(PomodoroTimingTest, DecodingClampsExactlyAsTheConstructorDoes) {
  for (const auto& c : timingCases) {
    SCOPED_TRACE(::testing::Message() << c.focus << "/" << c.rest);
    const std::string text = R"({"endsAt": 0, "domains": [], "pomodoroTiming": {"focusMinutes": )" +
                             std::to_string(c.focus) + R"(, "breakMinutes": )" +
                             std::to_string(c.rest) + "}}";
    const LockdownState state = decode(text);
    // ASSERT leaves the test at once, because the lines below dereference the optional and that is
    // undefined when it is empty.
    ASSERT_TRUE(state.pomodoroTiming.has_value());
    EXPECT_EQ(state.pomodoroTiming->focusMinutes(), c.expectedFocus);
    EXPECT_EQ(state.pomodoroTiming->breakMinutes(), c.expectedRest);
    EXPECT_EQ(*state.pomodoroTiming, PomodoroTiming(c.focus, c.rest));
  }
}

TEST(PomodoroTimingTest, StandardRangesAndSeconds) {
  EXPECT_EQ(PomodoroTiming::standard, PomodoroTiming(25, 5));
  EXPECT_EQ(PomodoroTiming::focusRange.lowerBound, 1);
  EXPECT_EQ(PomodoroTiming::focusRange.upperBound, 90);
  EXPECT_EQ(PomodoroTiming::breakRange.lowerBound, 1);
  EXPECT_EQ(PomodoroTiming::breakRange.upperBound, 30);
  // Minutes times 60, returned as a double: 25 gives 1500 and 5 gives 300.
  EXPECT_DOUBLE_EQ(PomodoroTiming::standard.focusSeconds(), 1500.0);
  EXPECT_DOUBLE_EQ(PomodoroTiming::standard.restSeconds(), 300.0);
  EXPECT_DOUBLE_EQ(PomodoroTiming(90, 30).focusSeconds(), 5400.0);
  EXPECT_DOUBLE_EQ(PomodoroTiming(90, 30).restSeconds(), 1800.0);
}

// --- ExpiryCheckpoint -----------------------------------------------------------------

TEST(ExpiryCheckpointTest, ConstructorKeepsFieldsInOrder) {
  // The five numbers share one type, so the compiler would accept them in any order. Giving each a
  // different value exposes a swapped pair.
  const ExpiryCheckpoint checkpoint(1, 2, 3, 4, 5, "boot");
  EXPECT_EQ(checkpoint.elapsed, 1);
  EXPECT_EQ(checkpoint.continuousAt, 2);
  EXPECT_EQ(checkpoint.originalDuration, 3);
  EXPECT_EQ(checkpoint.elapsedAtLastRestamp, 4);
  EXPECT_EQ(checkpoint.overlockGranted, 5);
  EXPECT_EQ(checkpoint.bootId, "boot");

  // The stored factory takes its arguments in the same order as the constructor, and a missing
  // boot id stays missing instead of turning into an empty string.
  const ExpiryCheckpoint stored = ExpiryCheckpoint::stored(1, 2, 3, 4, 5, std::nullopt);
  EXPECT_EQ(stored.elapsed, 1);
  EXPECT_EQ(stored.continuousAt, 2);
  EXPECT_EQ(stored.originalDuration, 3);
  EXPECT_EQ(stored.elapsedAtLastRestamp, 4);
  EXPECT_EQ(stored.overlockGranted, 5);
  EXPECT_EQ(stored.bootId, std::nullopt);
}

TEST(ExpiryCheckpointTest, ConstructorClampsAllButContinuousAt) {
  struct Case {
    double input;
    double clamped;
  };
  // Negative, NaN and negative infinite inputs become 0, while positive infinity passes because
  // there is no upper limit. The -0.0 row wants a positive zero: std::max(value, 0.0) would hand
  // back -0.0 there, and NaN for a NaN, so a clamp written that way fails two rows.
  const std::vector<Case> cases = {
      {-5, 0}, {nan, 0}, {-inf, 0}, {-0.0, 0}, {0, 0}, {7.5, 7.5}, {inf, inf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // One input goes into all five numbers, so a single row shows which fields are clamped and
    // that continuousAt is not.
    const ExpiryCheckpoint checkpoint(c.input, c.input, c.input, c.input, c.input, std::nullopt);
    EXPECT_TRUE(sameBits(checkpoint.elapsed, c.clamped)) << checkpoint.elapsed;
    EXPECT_TRUE(sameBits(checkpoint.originalDuration, c.clamped)) << checkpoint.originalDuration;
    EXPECT_TRUE(sameBits(checkpoint.elapsedAtLastRestamp, c.clamped))
        << checkpoint.elapsedAtLastRestamp;
    EXPECT_TRUE(sameBits(checkpoint.overlockGranted, c.clamped)) << checkpoint.overlockGranted;
    // The continuous clock restarts near 0 after a reboot; its reading is kept as given.
    EXPECT_TRUE(sameBits(checkpoint.continuousAt, c.input)) << checkpoint.continuousAt;
  }
}

TEST(ExpiryCheckpointTest, StoredAndDecodedCheckpointsAreNotClamped) {
  // The stored factory keeps negatives and NaN as given, where the constructor would turn
  // everything here but continuousAt into 0.
  const ExpiryCheckpoint stored = ExpiryCheckpoint::stored(-5, -1, -2, -3, nan, std::nullopt);
  EXPECT_EQ(stored.elapsed, -5);
  EXPECT_EQ(stored.originalDuration, -2);
  EXPECT_EQ(stored.elapsedAtLastRestamp, -3);
  EXPECT_TRUE(std::isnan(stored.overlockGranted));

  const LockdownState state = decode(R"({"endsAt": 0, "domains": [], "checkpoint": {
      "elapsed": -5, "continuousAt": -1, "originalDuration": -2,
      "elapsedAtLastRestamp": -3, "overlockGranted": -4}})");
  ASSERT_TRUE(state.checkpoint.has_value());
  // Comparing with a stored value matters: a decoder that went through the constructor would yield
  // zeros for elapsed, originalDuration, elapsedAtLastRestamp and overlockGranted, and this would
  // fail.
  EXPECT_EQ(*state.checkpoint, ExpiryCheckpoint::stored(-5, -1, -2, -3, -4, std::nullopt));
}

TEST(ExpiryCheckpointTest, TotalElapsedNeverCountsBackwards) {
  // 100 seconds had elapsed when the continuous clock read 1000. The total is 100 plus however far
  // the clock has moved past 1000, so a reading of 1060 gives 160.
  const ExpiryCheckpoint checkpoint(100, 1000, 3600, 0, 0, std::nullopt);
  struct Case {
    double continuous;
    double expected;
  };
  // A reading below 1000 adds nothing, so 999 and 0 both leave 100. NaN also adds nothing, which
  // calls for a comparison that is false for NaN, while positive infinity carries through to the
  // result.
  const std::vector<Case> cases = {
      {1000, 100}, {1060, 160}, {999, 100}, {0, 100}, {nan, 100}, {-inf, 100}, {inf, inf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.continuous);
    EXPECT_EQ(checkpoint.totalElapsed(c.continuous), c.expected);
  }
}

TEST(ExpiryCheckpointTest, IndicatesReboot) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> current;
    double continuous;
    bool expected;
  };
  // continuousAt is 1000 throughout.
  const std::vector<Case> cases = {
      // Both boots known: only they decide, whatever the clock did.
      {"boot-a", "boot-a", 10, false},
      {"boot-a", "boot-a", 5000, false},
      {"boot-a", "boot-b", 5000, true},
      {"boot-a", "boot-b", 10, true},
      // Either unknown: a continuous clock that went back means a restart.
      {std::nullopt, "boot-a", 10, true},
      {std::nullopt, "boot-a", 5000, false},
      {"boot-a", std::nullopt, 10, true},
      {"boot-a", std::nullopt, 5000, false},
      {std::nullopt, std::nullopt, 999.5, true},
      {std::nullopt, std::nullopt, 1000, false},
      {std::nullopt, std::nullopt, nan, false},
  };
  // The clock test is strict: 999.5 is below the stored 1000 and counts as a restart, an equal
  // reading does not, and NaN does not because it compares false. With both boot ids known the
  // reading is ignored, so the same id at reading 10 is no reboot.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.stored.value_or("<none>") << " vs "
                                      << c.current.value_or("<none>") << " at " << c.continuous);
    const ExpiryCheckpoint checkpoint(100, 1000, 3600, 0, 0, c.stored);
    EXPECT_EQ(checkpoint.indicatesReboot(c.continuous, c.current), c.expected);
  }
}

TEST(ExpiryCheckpointTest, OverlockBudget) {
  struct Case {
    double originalDuration;
    double overlockGranted;
    double expected;
  };
  // The budget is originalDuration minus overlockGranted with a floor of 0: 3600 less 600 leaves
  // 3000, and 600 less 3600 gives 0, not -3000. A NaN on either side gives 0, and so does infinity
  // minus infinity, which is itself NaN.
  const std::vector<Case> cases = {
      {3600, 0, 3600}, {3600, 600, 3000}, {600, 600, 0}, {600, 3600, 0},
      {nan, 0, 0},     {3600, nan, 0},    {inf, inf, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.originalDuration << " - " << c.overlockGranted);
    // Built with the stored factory because the constructor would turn a NaN grant into 0 first,
    // and the {3600, nan} row would then yield 3600 where 0 is expected.
    const auto checkpoint =
        ExpiryCheckpoint::stored(0, 0, c.originalDuration, 0, c.overlockGranted, std::nullopt);
    // Bit comparison also demands a positive zero for an exhausted budget, which EXPECT_EQ could
    // not tell from -0.0.
    EXPECT_TRUE(sameBits(checkpoint.overlockBudget(), c.expected)) << checkpoint.overlockBudget();
  }
}

TEST(ExpiryCheckpointTest, ExtendedByNothingIsUnchanged) {
  const ExpiryCheckpoint checkpoint(600, 1200, 3600, 100, 50, "boot");
  // Extending takes effect for amounts above zero; zero of either sign, negatives and NaN hand
  // back an equal checkpoint. A negative amount must never shorten the commitment.
  for (double seconds : {0.0, -0.0, -10.0, nan, -inf}) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(checkpoint.extended(seconds), checkpoint);
  }
  // Unchanged also means not re-clamped: a stored negative survives.
  const auto stored = ExpiryCheckpoint::stored(-5, 1200, 3600, 0, 0, std::nullopt);
  // Had the no-op path rebuilt the checkpoint through the constructor, this -5 would have become
  // 0.
  EXPECT_EQ(stored.extended(0).elapsed, -5);
}

TEST(ExpiryCheckpointTest, ExtendedLengthensOnlyTheCommitment) {
  const ExpiryCheckpoint checkpoint(600, 1200, 3600, 100, 50, "boot");
  const ExpiryCheckpoint extended = checkpoint.extended(60);
  // 60 seconds go onto originalDuration, 3600 to 3660. Time already elapsed, the clock reading,
  // the grant and the boot id carry over as they were.
  EXPECT_EQ(extended, ExpiryCheckpoint(600, 1200, 3660, 100, 50, "boot"));
  // The call returns a new checkpoint and leaves the one it was called on alone.
  EXPECT_EQ(checkpoint.originalDuration, 3600);

  const ExpiryCheckpoint unknownBoot(600, 1200, 3600, 0, 0, std::nullopt);
  // Extending must not invent a boot id, and fractions of a second are kept, so 0.5 gives 3600.5.
  EXPECT_EQ(unknownBoot.extended(0.5).bootId, std::nullopt);
  EXPECT_EQ(unknownBoot.extended(0.5).originalDuration, 3600.5);
}

TEST(ExpiryCheckpointTest, ExtendingAStoredCheckpointGoesThroughTheClampingConstructor) {
  const auto stored = ExpiryCheckpoint::stored(-5, -7, -3600, -1, -2, "boot");
  // The sum comes before the clamp: -3600 plus 60 is -3540, which becomes 0. Clamping the duration
  // first would give 60 instead. continuousAt stays at -7 because the constructor does not clamp
  // it.
  EXPECT_EQ(stored.extended(60), ExpiryCheckpoint(0, -7, 0, 0, 0, "boot"));
}

TEST(ExpiryCheckpointTest, EqualityComparesEveryFieldAndNaNNeverEquals) {
  // Each 9 below changes a single number of this base, so a field left out of the comparison makes
  // exactly its own line fail.
  const ExpiryCheckpoint base(1, 2, 3, 4, 5, "boot");
  EXPECT_EQ(base, ExpiryCheckpoint(1, 2, 3, 4, 5, "boot"));
  EXPECT_NE(base, ExpiryCheckpoint(9, 2, 3, 4, 5, "boot"));
  EXPECT_NE(base, ExpiryCheckpoint(1, 9, 3, 4, 5, "boot"));
  EXPECT_NE(base, ExpiryCheckpoint(1, 2, 9, 4, 5, "boot"));
  EXPECT_NE(base, ExpiryCheckpoint(1, 2, 3, 9, 5, "boot"));
  EXPECT_NE(base, ExpiryCheckpoint(1, 2, 3, 4, 9, "boot"));
  EXPECT_NE(base, ExpiryCheckpoint(1, 2, 3, 4, 5, "other"));
  EXPECT_NE(base, ExpiryCheckpoint(1, 2, 3, 4, 5, std::nullopt));
  // Uses the stored factory since the constructor would replace the NaN with 0. Because such a
  // checkpoint is unequal even to itself, whole-record comparisons cannot be used for values
  // holding NaN.
  const auto withNaN = ExpiryCheckpoint::stored(nan, 2, 3, 4, 5, "boot");
  EXPECT_NE(withNaN, withNaN);
}

// --- LockdownState values -------------------------------------------------------------

TEST(LockdownStateTest, TimingDefaultsToStandard) {
  LockdownState state = minimalRecord();
  // With no timing set, timing() falls back to the 25 and 5 minute standard; the field itself
  // stays empty.
  EXPECT_EQ(state.timing(), PomodoroTiming(25, 5));
  state.pomodoroTiming = PomodoroTiming(50, 10);
  EXPECT_EQ(state.timing(), PomodoroTiming(50, 10));

  // Clamping has already happened while decoding, so timing() hands out values in range here
  // without checking them again.
  const LockdownState decoded = decode(
      R"({"endsAt": 0, "domains": [], "pomodoroTiming": {"focusMinutes": 500, "breakMinutes": -3}})");
  EXPECT_EQ(decoded.timing().focusMinutes(), 90);
  EXPECT_EQ(decoded.timing().breakMinutes(), 1);
}

TEST(LockdownStateTest, WithCheckpointReplacesOrClearsOnlyTheCheckpoint) {
  const LockdownState original = fullRecord();
  const ExpiryCheckpoint replacement(900, 13000, 3600, 0, 0, "boot-2");

  const LockdownState replaced = original.withCheckpoint(replacement);
  EXPECT_EQ(replaced.checkpoint, replacement);
  // The expected record is the original with a single field changed, so a withCheckpoint that
  // dropped or altered any other compared field fails the comparison.
  LockdownState expected = original;
  expected.checkpoint = replacement;
  EXPECT_EQ(replaced, expected);

  const LockdownState cleared = original.withCheckpoint(std::nullopt);
  EXPECT_EQ(cleared.checkpoint, std::nullopt);
  // Passing nullopt means clear the checkpoint, not keep the current one.
  expected.checkpoint.reset();
  EXPECT_EQ(cleared, expected);

  // Compared with a fresh sample at the end to show that neither call changed the record it was
  // made on.
  EXPECT_EQ(original, fullRecord());
}

TEST(LockdownStateTest, EqualityComparesEveryField) {
  // The changes dereference the anchor and checkpoint and index two domains without checking, so
  // fullRecord() has to keep supplying them. New values must also differ from the sample: cycles
  // becomes 5 because the sample holds 4. A field added to the record needs its own row here, or
  // leaving it out of the comparison goes unnoticed.
  const std::vector<std::pair<const char*, std::function<void(LockdownState&)>>> changes = {
      {"endsAt", [](LockdownState& s) { s.endsAt = s.endsAt + 1; }},
      {"domains order",
       [](LockdownState& s) { std::swap(s.domains.mutableList()[0], s.domains.mutableList()[1]); }},
      {"domains length", [](LockdownState& s) { s.domains.mutableList().pop_back(); }},
      {"startedAt", [](LockdownState& s) { s.startedAt.reset(); }},
      {"anchor.wallStart", [](LockdownState& s) { s.anchor->wallStart = at(0); }},
      {"anchor.continuousStart", [](LockdownState& s) { s.anchor->continuousStart += 1; }},
      {"sessionId", [](LockdownState& s) { s.sessionId = "other"; }},
      {"checkpoint", [](LockdownState& s) { s.checkpoint->bootId.reset(); }},
      {"pomodoroCycles", [](LockdownState& s) { s.pomodoroCycles = 5; }},
      {"pomodoroTiming", [](LockdownState& s) { s.pomodoroTiming.reset(); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // A fresh copy for each change; otherwise an earlier difference would keep the records unequal
    // and hide a field that is not compared.
    LockdownState changed = fullRecord();
    change(changed);
    EXPECT_NE(changed, fullRecord());
  }
  EXPECT_EQ(fullRecord(), fullRecord());
}

TEST(LockdownStateTest, EncoderAndDecoderAreSharedAndUseSecondsSince1970) {
  // Addresses are compared, not contents: repeated calls must return a reference to one and the
  // same object.
  EXPECT_EQ(&LockdownState::encoder(), &LockdownState::encoder());
  EXPECT_EQ(&LockdownState::decoder(), &LockdownState::decoder());
  EXPECT_EQ(LockdownState::encoder().dates(), DateEncoding::secondsSince1970);
  EXPECT_EQ(LockdownState::decoder().dates(), DateEncoding::secondsSince1970);
}

// --- The record file ------------------------------------------------------------------

TEST(LockdownStateJsonTest, FullAndMinimalRecordsRoundTrip) {
  for (const LockdownState& state : {fullRecord(), minimalRecord()}) {
    EXPECT_EQ(decode(LockdownState::encoder().encode(state)), state);
  }
  LockdownState empty = minimalRecord();
  // An empty domain list has to be written as an empty array, because the decoder treats a missing
  // domains member as an error.
  empty.domains.clear();
  EXPECT_EQ(decode(LockdownState::encoder().encode(empty)), empty);
}

TEST(LockdownStateJsonTest, TextAndIntegerExtremesRoundTrip) {
  LockdownState state = fullRecord();
  // The s suffix builds the string from the full length of the literal. Converted from a plain
  // char pointer it would end at the embedded nul, and neither the nul nor the text after it would
  // be tested.
  state.sessionId = "quote \" backslash \\ newline \n tab \t nul \0 end"s;
  // Non-ASCII names and an empty name must come back unchanged; the record neither converts nor
  // drops them.
  state.domains = {"bücher.example", "例え.テスト", ""};
  state.checkpoint->bootId = "\u00e9\U0001F600";
  // The largest int64 has no exact double, so a count that passed through floating point on the
  // way would come back changed or be refused.
  for (std::int64_t cycles : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1},
                              std::int64_t{0}, std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(cycles);
    state.pomodoroCycles = cycles;
    EXPECT_EQ(decode(LockdownState::encoder().encode(state)), state);
  }
}

// The fixture has no state of its own; it exists so that both round-trip tests below run over the
// same list of doubles.
class LockdownStateDoubleRoundTripTest : public ::testing::TestWithParam<double> {};

TEST_P(LockdownStateDoubleRoundTripTest, SurvivesTheNumberForm) {
  const double value = GetParam();
  LockdownState state = minimalRecord();
  state.endsAt = at(value);
  state.startedAt = at(value);
  state.anchor = ExpiryAnchor{at(value), value};
  // The stored factory is needed for the negative values: the constructor would clamp -2.5 to 0
  // before anything was written.
  state.checkpoint = ExpiryCheckpoint::stored(value, value, value, value, value, std::nullopt);

  const LockdownState back = decode(LockdownState::encoder().encode(state));
  for (double read :
       {back.endsAt.secondsSince1970(), back.startedAt->secondsSince1970(),
        back.anchor->wallStart.secondsSince1970(), back.anchor->continuousStart,
        back.checkpoint->elapsed, back.checkpoint->continuousAt, back.checkpoint->originalDuration,
        back.checkpoint->elapsedAtLastRestamp, back.checkpoint->overlockGranted}) {
    // An equality check would accept 0.0 for -0.0 and miss the lost sign. Hexfloat prints the
    // exact value, so a difference in the last bit is visible in the failure message.
    EXPECT_TRUE(sameBits(read, value)) << std::hexfloat << read << " vs " << value;
  }
}

TEST_P(LockdownStateDoubleRoundTripTest, SurvivesTheIso8601FormOutsideDates) {
  // The ISO form holds whole seconds, so only the plain numbers carry the value.
  const double value = GetParam();
  LockdownState state = minimalRecord();
  // Both dates set here are whole seconds, so the ISO form can hold them, and the value under test
  // goes into the plain numbers alone.
  state.startedAt = at(1740821400);
  state.anchor = ExpiryAnchor{at(1740821400), value};
  state.checkpoint = ExpiryCheckpoint::stored(value, value, value, value, value, "boot");

  const LockdownStateCodec codec(DateEncoding::iso8601, JsonLayout::compact);
  const LockdownState back = codec.decode(codec.encode(state));
  EXPECT_EQ(back.endsAt, state.endsAt);
  for (double read : {back.anchor->continuousStart, back.checkpoint->elapsed,
                      back.checkpoint->continuousAt, back.checkpoint->originalDuration,
                      back.checkpoint->elapsedAtLastRestamp, back.checkpoint->overlockGranted}) {
    EXPECT_TRUE(sameBits(read, value)) << std::hexfloat << read << " vs " << value;
  }
}

// These values stress the writing and parsing of doubles: both zeros, the smallest subnormals, the
// two neighbours where normal numbers begin, and the largest finite values. 0.30000000000000004
// needs all 17 digits, and fewer would read back as 0.3. 9007199254740992 is 2 to the 53rd, past
// which doubles skip odd integers. The nextafter entry lies one step above a whole second, so
// rounding a date to milliseconds or microseconds would lose it.
INSTANTIATE_TEST_SUITE_P(LockdownStateFiniteDoubles, LockdownStateDoubleRoundTripTest,
                         ::testing::Values(0.0, -0.0, 0.1, 0.30000000000000004, 1.0 / 3.0, -2.5,
                                           1e-300, -1e-300, 5e-324, -5e-324,
                                           2.2250738585072014e-308, 2.225073858507201e-308,
                                           1.7976931348623157e308, -1.7976931348623157e308, 1e21,
                                           1e22, 9007199254740991.0, 9007199254740992.0,
                                           1740821400.0, 1740821400.123456, 1740821400.987654321,
                                           -1740821400.5, 253402300799.999,
                                           std::nextafter(1740821400.0, 2e9), 4503599627370495.5,
                                           123456789012345680000.0),
                         CaseNames::byNumber);

// Sorted keys make equal records produce the same text. The nested objects are listed as well,
// since the order has to hold at each level and not just at the top.
TEST(LockdownStateJsonTest, WritesSortedKeysAndOmitsAbsentFields) {
  const std::string text = LockdownState::encoder().encode(fullRecord());
  const auto written = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(keysInWrittenOrder(written),
            (std::vector<std::string>{"anchor", "checkpoint", "domains", "endsAt", "pomodoroCycles",
                                      "pomodoroTiming", "sessionId", "startedAt"}));
  EXPECT_EQ(keysInWrittenOrder(written["anchor"]),
            (std::vector<std::string>{"continuousStart", "wallStart"}));
  EXPECT_EQ(keysInWrittenOrder(written["checkpoint"]),
            (std::vector<std::string>{"bootId", "continuousAt", "elapsed", "elapsedAtLastRestamp",
                                      "originalDuration", "overlockGranted"}));
  EXPECT_EQ(keysInWrittenOrder(written["pomodoroTiming"]),
            (std::vector<std::string>{"breakMinutes", "focusMinutes"}));
  // Pretty-printed, two spaces a level.
  EXPECT_EQ(text.rfind("{\n  \"anchor\": {\n    \"continuousStart\": ", 0), 0u) << text;

  // Absent optionals leave no key behind, not even one holding null, so this record writes just
  // its two required members and the checkpoint. The same holds one level down for bootId.
  LockdownState sparse = minimalRecord();
  sparse.checkpoint = ExpiryCheckpoint(1, 2, 3, 4, 5, std::nullopt);
  const auto sparseWritten = nlohmann::ordered_json::parse(LockdownState::encoder().encode(sparse));
  EXPECT_EQ(keysInWrittenOrder(sparseWritten),
            (std::vector<std::string>{"checkpoint", "domains", "endsAt"}));
  EXPECT_FALSE(sparseWritten["checkpoint"].contains("bootId"));
}

TEST(LockdownStateJsonTest, WritesEachFieldUnderItsOwnNameAndType) {
  // The plain json type is enough here because members are looked up by name and their order does
  // not matter.
  const auto written = nlohmann::json::parse(LockdownState::encoder().encode(fullRecord()));
  EXPECT_EQ(written["endsAt"], 1740825000.25);
  EXPECT_EQ(written["startedAt"], 1740821400.5);
  EXPECT_EQ(written["domains"],
            nlohmann::json::array({"example.com", "www.example.com", "news.example.org"}));
  EXPECT_EQ(written["anchor"]["wallStart"], 1740821401.75);
  EXPECT_EQ(written["anchor"]["continuousStart"], 12345.678);
  EXPECT_EQ(written["sessionId"], "6F9619FF-8B86-D011-B42D-00C04FC964FF");
  EXPECT_EQ(written["checkpoint"]["elapsed"], 600.5);
  EXPECT_EQ(written["checkpoint"]["continuousAt"], 12946.25);
  EXPECT_EQ(written["checkpoint"]["originalDuration"], 3600.0);
  EXPECT_EQ(written["checkpoint"]["elapsedAtLastRestamp"], 120.125);
  EXPECT_EQ(written["checkpoint"]["overlockGranted"], 30.5);
  EXPECT_EQ(written["checkpoint"]["bootId"], "boot-1");
  // The type is checked apart from the value because nlohmann::json compares an integer and a
  // float by value: 4.0 would pass the equality check below.
  EXPECT_TRUE(written["pomodoroCycles"].is_number_integer());
  EXPECT_EQ(written["pomodoroCycles"], 4);
  EXPECT_TRUE(written["pomodoroTiming"]["focusMinutes"].is_number_integer());
  EXPECT_EQ(written["pomodoroTiming"]["focusMinutes"], 50);
  EXPECT_EQ(written["pomodoroTiming"]["breakMinutes"], 10);
}

TEST(LockdownStateJsonTest, ReadsAnyMemberOrderAndLayout) {
  // Adjacent raw literals join into one line of JSON, with members in the reverse of the order the
  // encoder writes. The 3600 has no fraction, so this also shows that a plain number field accepts
  // integer text.
  const LockdownState state = decode(
      R"({"startedAt":1740821400.5,"sessionId":"6F9619FF-8B86-D011-B42D-00C04FC964FF",)"
      R"("pomodoroTiming":{"breakMinutes":10,"focusMinutes":50},"pomodoroCycles":4,)"
      R"("endsAt":1740825000.25,"domains":["example.com","www.example.com","news.example.org"],)"
      R"("checkpoint":{"overlockGranted":30.5,"originalDuration":3600,"elapsedAtLastRestamp":120.125,)"
      R"("elapsed":600.5,"continuousAt":12946.25,"bootId":"boot-1"},)"
      R"("anchor":{"wallStart":1740821401.75,"continuousStart":12345.678}})");
  EXPECT_EQ(state, fullRecord());
}

TEST(LockdownStateJsonTest, NullOptionalMembersReadAsAbsent) {
  // Null stands for absent in optional members only; a null endsAt or domains is a type mismatch,
  // as the failure cases further down show.
  const LockdownState state = decode(R"({
      "endsAt": 1740825000, "domains": ["example.com"], "startedAt": null, "anchor": null,
      "sessionId": null, "checkpoint": null, "pomodoroCycles": null, "pomodoroTiming": null})");
  EXPECT_EQ(state, minimalRecord());

  // Null is also accepted for the optional bootId inside a checkpoint, while the checkpoint itself
  // still reads as present.
  const LockdownState nullBoot = decode(R"({"endsAt": 0, "domains": [], "checkpoint": {
      "elapsed": 1, "continuousAt": 2, "originalDuration": 3, "elapsedAtLastRestamp": 4,
      "overlockGranted": 5, "bootId": null}})");
  ASSERT_TRUE(nullBoot.checkpoint.has_value());
  EXPECT_EQ(nullBoot.checkpoint->bootId, std::nullopt);
}

TEST(LockdownStateJsonTest, UnknownMembersAreIgnoredAtEveryLevel) {
  const LockdownState state = decode(R"({
      "endsAt": 1740825000, "domains": ["example.com"], "future": {"anything": [1, true]},
      "anchor": {"wallStart": 10, "continuousStart": 20, "extra": "x"},
      "checkpoint": {"elapsed": 1, "continuousAt": 2, "originalDuration": 3,
                     "elapsedAtLastRestamp": 4, "overlockGranted": 5, "note": null},
      "pomodoroTiming": {"focusMinutes": 30, "breakMinutes": 6, "longBreakMinutes": 15}})");
  // Compared as a whole record, so an unknown member that leaked into a known field, or made the
  // reader drop a nested object, would show.
  LockdownState expected = minimalRecord();
  expected.anchor = ExpiryAnchor{at(10), 20};
  expected.checkpoint = ExpiryCheckpoint::stored(1, 2, 3, 4, 5, std::nullopt);
  expected.pomodoroTiming = PomodoroTiming(30, 6);
  EXPECT_EQ(state, expected);
}

TEST(LockdownStateJsonTest, DatesMayBeWrittenAsIntegers) {
  const LockdownState state = decode(R"({"endsAt": 1740825000, "domains": [], "startedAt": -1})");
  EXPECT_EQ(state.endsAt, at(1740825000));
  // Dates before 1970 are valid, and -1 is one second earlier.
  EXPECT_EQ(state.startedAt, at(-1));
}

TEST(LockdownStateJsonTest, RecordContentIsNotJudgedByTheReader) {
  // A date a day before 1970, no domains and a million cycles all decode as written, since their
  // types are right. Anything that cares whether such values are sensible has to check them after
  // decoding.
  const LockdownState state =
      decode(R"({"endsAt": -86400, "domains": [], "pomodoroCycles": 1000000})");
  EXPECT_EQ(state.endsAt, at(-86400));
  EXPECT_TRUE(state.domains.empty());
  EXPECT_EQ(state.pomodoroCycles, 1000000);
}

// --- Decode failures ------------------------------------------------------------------

struct DecodeFailureCase {
  const char* name;
  std::string text;
  DecodingError::Kind kind;
  // Dotted path to the failing member, with list positions in brackets counted from 0, as in
  // domains[1]. It is empty when the text as a whole is at fault and no member can be named.
  std::string codingPath;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const DecodeFailureCase& c, std::ostream* os) { *os << c.name; }

class LockdownStateDecodeFailureTest : public ::testing::TestWithParam<DecodeFailureCase> {};

TEST_P(LockdownStateDecodeFailureTest, FailsTheWholeDecodeNamingTheMember) {
  const DecodeFailureCase& c = GetParam();
  try {
    (void)decode(c.text);
    // Reached when the decode returns normally. A different exception type is not caught here and
    // fails the test through GoogleTest.
    ADD_FAILURE() << "decoded " << c.text;
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.kind(), c.kind) << error.what();
    EXPECT_EQ(error.codingPath(), c.codingPath) << error.what();
    // The message must quote the full path, so a log line alone identifies the member. Cases with
    // an empty path have nothing to look for.
    if (!c.codingPath.empty()) {
      EXPECT_NE(std::string(error.what()).find("\"" + c.codingPath + "\""), std::string::npos)
          << error.what();
    }
  }
}

constexpr auto keyNotFound = DecodingError::Kind::keyNotFound;
constexpr auto typeMismatch = DecodingError::Kind::typeMismatch;
constexpr auto dataCorrupted = DecodingError::Kind::dataCorrupted;

// A record around one member, so each case reads as the member it breaks.
std::string with(const std::string& member) {
  // Both required members are present and valid, so the error can come just from the added one.
  // The argument is the member's bare text without a comma: "sessionId": 7 lands after the domains
  // list and before the closing brace.
  return R"({"endsAt": 1740825000, "domains": ["example.com"], )" + member + "}";
}

// The checkpoint members other than elapsed and bootId, which the cases supply, break or leave out
// themselves. It has no trailing comma and therefore has to come last in the object.
const char* const validCheckpointTail =
    R"("continuousAt": 2, "originalDuration": 3, "elapsedAtLastRestamp": 4, "overlockGranted": 5)";

// A missing required member is keyNotFound, a null or wrongly typed one is typeMismatch, and text
// that does not parse is dataCorrupted. Valid JSON whose top level is not an object is a
// typeMismatch with an empty path. The cycle counts one past either end of int64 must be refused,
// because a plain conversion of 9223372036854775808 would wrap to a negative count. Booleans are
// refused as numbers too, though C++ would convert them without complaint.
INSTANTIATE_TEST_SUITE_P(
    LockdownStateDecodeFailures, LockdownStateDecodeFailureTest,
    ::testing::Values(
        DecodeFailureCase{"MissingEndsAt", R"({"domains": []})", keyNotFound, "endsAt"},
        DecodeFailureCase{"MissingDomains", R"({"endsAt": 0})", keyNotFound, "domains"},
        DecodeFailureCase{"NullEndsAt", R"({"endsAt": null, "domains": []})", typeMismatch,
                          "endsAt"},
        DecodeFailureCase{"NullDomains", R"({"endsAt": 0, "domains": null})", typeMismatch,
                          "domains"},
        DecodeFailureCase{"StringEndsAt", R"({"endsAt": "1740825000", "domains": []})",
                          typeMismatch, "endsAt"},
        DecodeFailureCase{"BooleanEndsAt", R"({"endsAt": true, "domains": []})", typeMismatch,
                          "endsAt"},
        DecodeFailureCase{"IsoEndsAtInTheNumberForm",
                          R"({"endsAt": "2025-03-01T09:30:00Z", "domains": []})", typeMismatch,
                          "endsAt"},
        DecodeFailureCase{"StringDomains", R"({"endsAt": 0, "domains": "example.com"})",
                          typeMismatch, "domains"},
        DecodeFailureCase{"NumberInDomains", R"({"endsAt": 0, "domains": ["a.com", 3]})",
                          typeMismatch, "domains[1]"},
        DecodeFailureCase{"NullInDomains", R"({"endsAt": 0, "domains": ["a.com", "b.com", null]})",
                          typeMismatch, "domains[2]"},
        DecodeFailureCase{"BooleanStartedAt", with(R"("startedAt": false)"), typeMismatch,
                          "startedAt"},
        DecodeFailureCase{"NumberSessionId", with(R"("sessionId": 7)"), typeMismatch, "sessionId"},
        DecodeFailureCase{"FractionalCycles", with(R"("pomodoroCycles": 2.5)"), typeMismatch,
                          "pomodoroCycles"},
        DecodeFailureCase{"BooleanCycles", with(R"("pomodoroCycles": true)"), typeMismatch,
                          "pomodoroCycles"},
        DecodeFailureCase{"StringCycles", with(R"("pomodoroCycles": "4")"), typeMismatch,
                          "pomodoroCycles"},
        DecodeFailureCase{"CyclesAboveInt64", with(R"("pomodoroCycles": 9223372036854775808)"),
                          typeMismatch, "pomodoroCycles"},
        DecodeFailureCase{"CyclesAboveUInt64", with(R"("pomodoroCycles": 18446744073709551616)"),
                          typeMismatch, "pomodoroCycles"},
        DecodeFailureCase{"CyclesBelowInt64", with(R"("pomodoroCycles": -9223372036854775809)"),
                          typeMismatch, "pomodoroCycles"},
        DecodeFailureCase{"FractionalFocus",
                          with(R"("pomodoroTiming": {"focusMinutes": 2.5, "breakMinutes": 5})"),
                          typeMismatch, "pomodoroTiming.focusMinutes"},
        DecodeFailureCase{"BooleanBreak",
                          with(R"("pomodoroTiming": {"focusMinutes": 25, "breakMinutes": true})"),
                          typeMismatch, "pomodoroTiming.breakMinutes"},
        DecodeFailureCase{"MissingBreak", with(R"("pomodoroTiming": {"focusMinutes": 25})"),
                          keyNotFound, "pomodoroTiming.breakMinutes"},
        DecodeFailureCase{"TimingNotAnObject", with(R"("pomodoroTiming": [25, 5])"), typeMismatch,
                          "pomodoroTiming"},
        DecodeFailureCase{"AnchorMissingWallStart", with(R"("anchor": {"continuousStart": 1})"),
                          keyNotFound, "anchor.wallStart"},
        DecodeFailureCase{"AnchorBooleanContinuousStart",
                          with(R"("anchor": {"wallStart": 1, "continuousStart": false})"),
                          typeMismatch, "anchor.continuousStart"},
        DecodeFailureCase{"CheckpointMissingElapsed",
                          with(std::string(R"("checkpoint": {)") + validCheckpointTail + "}"),
                          keyNotFound, "checkpoint.elapsed"},
        DecodeFailureCase{"CheckpointMissingOverlockGranted",
                          with(R"("checkpoint": {"elapsed": 1, "continuousAt": 2,
                                  "originalDuration": 3, "elapsedAtLastRestamp": 4})"),
                          keyNotFound, "checkpoint.overlockGranted"},
        DecodeFailureCase{
            "CheckpointNullElapsed",
            with(std::string(R"("checkpoint": {"elapsed": null, )") + validCheckpointTail + "}"),
            typeMismatch, "checkpoint.elapsed"},
        DecodeFailureCase{
            "CheckpointStringElapsed",
            with(std::string(R"("checkpoint": {"elapsed": "1", )") + validCheckpointTail + "}"),
            typeMismatch, "checkpoint.elapsed"},
        DecodeFailureCase{"CheckpointNumberBootId",
                          with(std::string(R"("checkpoint": {"elapsed": 1, "bootId": 7, )") +
                               validCheckpointTail + "}"),
                          typeMismatch, "checkpoint.bootId"},
        DecodeFailureCase{"CheckpointNotAnObject", with(R"("checkpoint": "later")"), typeMismatch,
                          "checkpoint"},
        DecodeFailureCase{"NotJson", "not json", dataCorrupted, ""},
        DecodeFailureCase{"EmptyText", "", dataCorrupted, ""},
        DecodeFailureCase{"Truncated", R"({"endsAt": 0, "domains": [)", dataCorrupted, ""},
        DecodeFailureCase{"TrailingText", R"({"endsAt": 0, "domains": []} x)", dataCorrupted, ""},
        DecodeFailureCase{"TopLevelArray", R"([{"endsAt": 0, "domains": []}])", typeMismatch, ""},
        DecodeFailureCase{"TopLevelNull", "null", typeMismatch, ""}),
    CaseNames::byName);

TEST(LockdownStateJsonTest, NumberBeyondDoubleRangeIsADecodingError) {
  // A damaged file must surface as a decoding error the caller handles, never as
  // another exception type.
  for (const char* text : {R"({"endsAt": 1e400, "domains": []})",
                           R"({"endsAt": 0, "domains": [], "anchor": {"wallStart": 0,
                               "continuousStart": -1e400}})"}) {
    SCOPED_TRACE(text);
    // The text is well-formed JSON, but its number overflows a double. nlohmann::json signals that
    // with out_of_range, a different type from its parse_error, so a decoder that translated parse
    // errors alone would let this one escape.
    EXPECT_THROW(decode(text), DecodingError);
  }
}

TEST(LockdownStateJsonTest, EmbeddedRecordPrefixesItsCodingPaths) {
  const auto missing = nlohmann::json::parse(R"({"domains": []})");
  try {
    // The last argument is the path of the record inside a larger document. Error paths start with
    // it, joined by a dot, so the caller does not have to add it.
    LockdownState::fromJson(missing, DateEncoding::secondsSince1970, "policy.lockdown");
    ADD_FAILURE() << "decoded";
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.codingPath(), "policy.lockdown.endsAt");
  }

  // An element index follows the member name directly, after the same prefix.
  const auto badDomain = nlohmann::json::parse(R"({"endsAt": 0, "domains": [1]})");
  try {
    LockdownState::fromJson(badDomain, DateEncoding::secondsSince1970, "policy.lockdown");
    ADD_FAILURE() << "decoded";
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.codingPath(), "policy.lockdown.domains[0]");
  }

  LockdownState state = fullRecord();
  // Needs the stored factory: the constructor would turn the NaN into 0 and the record would
  // encode without an error.
  state.checkpoint = ExpiryCheckpoint::stored(nan, 0, 0, 0, 0, std::nullopt);
  try {
    state.toJson(DateEncoding::secondsSince1970, "policy.lockdown");
    ADD_FAILURE() << "encoded";
  } catch (const EncodingError& error) {
    EXPECT_EQ(error.codingPath(), "policy.lockdown.checkpoint.elapsed");
  }
}

// --- Encode failures ------------------------------------------------------------------

TEST(LockdownStateJsonTest, NonFiniteNumbersFailTheEncodeNamingTheMember) {
  using Change = std::function<void(LockdownState&, double)>;
  // JSON has no way to write NaN or infinity, and nlohmann::json writes them as null. Such a
  // record would be saved and then be refused on reading, since null is a type mismatch for these
  // numbers, so the encode has to fail instead. The changes assign through the anchor and
  // checkpoint without checking, so the sample must contain both.
  const std::vector<std::pair<std::string, Change>> members = {
      {"endsAt", [](LockdownState& s, double v) { s.endsAt = at(v); }},
      {"startedAt", [](LockdownState& s, double v) { s.startedAt = at(v); }},
      {"anchor.wallStart", [](LockdownState& s, double v) { s.anchor->wallStart = at(v); }},
      {"anchor.continuousStart", [](LockdownState& s, double v) { s.anchor->continuousStart = v; }},
      {"checkpoint.elapsed", [](LockdownState& s, double v) { s.checkpoint->elapsed = v; }},
      // The constructor keeps continuousAt as given, NaN included.
      {"checkpoint.continuousAt",
       [](LockdownState& s, double v) {
         s.checkpoint = ExpiryCheckpoint(1, v, 3, 4, 5, std::nullopt);
       }},
      {"checkpoint.originalDuration",
       [](LockdownState& s, double v) { s.checkpoint->originalDuration = v; }},
      {"checkpoint.elapsedAtLastRestamp",
       [](LockdownState& s, double v) { s.checkpoint->elapsedAtLastRestamp = v; }},
      {"checkpoint.overlockGranted",
       [](LockdownState& s, double v) {
         // The stored factory keeps the bad value; the constructor would turn NaN and negative
         // infinity into 0 and nothing would fail.
         s.checkpoint = ExpiryCheckpoint::stored(1, 2, 3, 4, v, "boot");
       }},
  };
  for (const auto& [path, change] : members) {
    for (double bad : {nan, inf, -inf}) {
      SCOPED_TRACE(::testing::Message() << path << " = " << bad);
      // Starts from a valid record each time, so a single member is non-finite and the path in the
      // error is unambiguous.
      LockdownState state = fullRecord();
      change(state, bad);
      try {
        const std::string text = LockdownState::encoder().encode(state);
        ADD_FAILURE() << "encoded " << text;
      } catch (const EncodingError& error) {
        EXPECT_EQ(error.codingPath(), path);
        // Encoding errors quote the path in their message in the same way as decoding errors.
        EXPECT_NE(std::string(error.what()).find("\"" + path + "\""), std::string::npos)
            << error.what();
      }
    }
  }
}

TEST(LockdownStateJsonTest, TextThatIsNotUtf8FailsTheEncode) {
  LockdownState domain = minimalRecord();
  // The byte FF cannot occur in UTF-8. The hex escape takes as many hex digits as follow it, so it
  // ends here because a dot comes next; a letter from a to f would be swallowed into it.
  domain.domains.push_back("bad\xFF.com");
  EXPECT_THROW(LockdownState::encoder().encode(domain), EncodingError);

  LockdownState session = minimalRecord();
  // C3 opens a two-byte sequence, and the string ends before the second byte.
  session.sessionId = "\xC3";
  EXPECT_THROW(LockdownState::encoder().encode(session), EncodingError);
}

// --- The ISO-8601 date form -----------------------------------------------------------

TEST(LockdownStateIso8601Test, WritesDatesAsWholeSecondStrings) {
  // Fractions are cut off, not rounded: the sample starts its anchor at 1740821401.75, which is
  // written as 09:30:01 and not 09:30:02.
  const nlohmann::json written = fullRecord().toJson(DateEncoding::iso8601);
  EXPECT_EQ(written["endsAt"], "2025-03-01T10:30:00Z");
  EXPECT_EQ(written["startedAt"], "2025-03-01T09:30:00Z");
  EXPECT_EQ(written["anchor"]["wallStart"], "2025-03-01T09:30:01Z");
  // Only points in time change form.
  EXPECT_EQ(written["anchor"]["continuousStart"], 12345.678);
  EXPECT_EQ(written["checkpoint"]["elapsed"], 600.5);
  EXPECT_EQ(written["pomodoroCycles"], 4);
}

TEST(LockdownStateIso8601Test, ReadsBackFlooredDates) {
  // The shared encoder and decoder are fixed to seconds, so the ISO form needs a codec of its own.
  const LockdownStateCodec codec(DateEncoding::iso8601, JsonLayout::compact);
  const LockdownState back = codec.decode(codec.encode(fullRecord()));
  // The ISO round trip loses the fractions of the three dates and nothing else. Each is set to its
  // whole second here, and the remaining fields must match exactly, fractions included.
  LockdownState expected = fullRecord();
  expected.endsAt = at(1740825000);
  expected.startedAt = at(1740821400);
  expected.anchor->wallStart = at(1740821401);
  EXPECT_EQ(back, expected);

  // Offsets are applied, not ignored: 11:30 at +01:00 is 10:30 UTC, and 04:00 at -05:30 is 09:30
  // UTC, which are the two instants expected below.
  const LockdownState offset = codec.decode(
      R"({"endsAt": "2025-03-01T11:30:00+01:00", "domains": [], "startedAt": "2025-03-01T04:00:00-05:30"})");
  EXPECT_EQ(offset.endsAt, at(1740825000));
  EXPECT_EQ(offset.startedAt, at(1740821400));
}

TEST(LockdownStateIso8601Test, RefusesDatesInTheWrongForm) {
  const LockdownStateCodec codec(DateEncoding::iso8601, JsonLayout::compact);
  struct Case {
    std::string text;
    DecodingError::Kind kind;
    std::string path;
  };
  // A number where a string is due is a typeMismatch, while a string that is no valid date is
  // dataCorrupted. Fractional seconds are refused on reading, although the writer silently drops
  // them. The 30th of February has the right shape, so the reader must check the calendar and not
  // just the digits.
  const std::vector<Case> cases = {
      {R"({"endsAt": 1740825000, "domains": []})", typeMismatch, "endsAt"},
      {R"({"endsAt": "2025-03-01T10:30:00.5Z", "domains": []})", dataCorrupted, "endsAt"},
      {R"({"endsAt": "tomorrow", "domains": []})", dataCorrupted, "endsAt"},
      {R"({"endsAt": "2025-03-01T10:30:00Z", "domains": [], "anchor": {"wallStart": "2025-02-30T00:00:00Z", "continuousStart": 0}})",
       dataCorrupted, "anchor.wallStart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      codec.decode(c.text);
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.codingPath(), c.path);
    }
  }
}

TEST(LockdownStateIso8601Test, DatesTheFormCannotExpressFailTheEncode) {
  const LockdownStateCodec codec(DateEncoding::iso8601, JsonLayout::compact);
  // The form has a four-digit year, so its range ends where that does: 253402300800 is the first
  // second of year 10000, and -62167219201 is the last second before year 0. Infinity and NaN name
  // no point in time at all. The final row is a plain number, to show that the check for
  // non-finite values applies in this date form too.
  const std::vector<std::pair<std::string, std::function<void(LockdownState&)>>> cases = {
      {"endsAt", [](LockdownState& s) { s.endsAt = at(253402300800.0); }},
      {"endsAt", [](LockdownState& s) { s.endsAt = at(inf); }},
      {"startedAt", [](LockdownState& s) { s.startedAt = at(nan); }},
      {"anchor.wallStart", [](LockdownState& s) { s.anchor->wallStart = at(-62167219201.0); }},
      {"anchor.continuousStart", [](LockdownState& s) { s.anchor->continuousStart = nan; }},
  };
  for (const auto& [path, change] : cases) {
    SCOPED_TRACE(path);
    // Each change is made to a new copy, which keeps the error tied to the one path being checked.
    LockdownState state = fullRecord();
    change(state);
    try {
      codec.encode(state);
      ADD_FAILURE() << "encoded";
    } catch (const EncodingError& error) {
      EXPECT_EQ(error.codingPath(), path);
    }
  }
}

}  // namespace
}  // namespace zorv
