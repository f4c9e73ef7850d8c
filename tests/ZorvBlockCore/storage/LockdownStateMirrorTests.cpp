/*
 * Checks the translation between a LockdownState and the dictionary of mostly flat keys that
 * mirrors it. Writing is compared key by key, then sent through binary property-list bytes and
 * back. For reading, each case takes the dictionary of a complete record, spoils or alters some
 * keys, and states the record that must come out. A bad end time or a later version refuses the
 * whole record; other damage costs at most the field or group it touches.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

#include "CaseNames.hpp"
#include "zorv/storage/LockdownStateMirror.hpp"

namespace zorv {
namespace {

using Dictionary = PropertyList::Dictionary;

const LockdownState full{
    .endsAt = Date::fromSecondsSince1970(1765003600.5),
    .domains = {"example.com", "news.example.org"},
    .startedAt = Date::fromSecondsSince1970(1765000000.25),
    .anchor = ExpiryAnchor{Date::fromSecondsSince1970(1765000000.25), 4000.125},
    .sessionId = "5B0E7F0C-3A51-4F7B-8E0B-6F3C2D1A9B8E",
    .checkpoint = ExpiryCheckpoint(12.5, 4012.625, 3600, 6, 30, "boot-1"),
    .pomodoroCycles = 4,
    .pomodoroTiming = PomodoroTiming(50, 10),
};
const LockdownState bare{.endsAt = Date::fromSecondsSince1970(1765003600), .domains = {}};

// The anchor and the checkpoint are spread over prefixed keys at the top level, while the timing
// stays a dictionary of its own. The seconds are expected as reals even when whole, as in 3600.0.
TEST(LockdownStateMirror, WritesTheFlatKeysAndLeavesAbsentFieldsOut) {
  EXPECT_EQ(LockdownStateMirror::fields(full),
            (Dictionary{
                {"v", 1},
                {"endsAt", 1765003600.5},
                {"domains", PropertyList::Array{"example.com", "news.example.org"}},
                {"startedAt", 1765000000.25},
                {"anchorWallStart", 1765000000.25},
                {"anchorContinuousStart", 4000.125},
                {"sessionId", "5B0E7F0C-3A51-4F7B-8E0B-6F3C2D1A9B8E"},
                {"cpElapsed", 12.5},
                {"cpContinuousAt", 4012.625},
                {"cpOriginalDuration", 3600.0},
                {"cpElapsedAtLastRestamp", 6.0},
                {"cpOverlockGranted", 30.0},
                {"cpBootId", "boot-1"},
                {"pomodoroCycles", 4},
                {"pomodoroTiming", Dictionary{{"focusMinutes", 50}, {"breakMinutes", 10}}},
            }));
  // An empty domain list is still written, as an empty array; an absent optional has no key at
  // all.
  EXPECT_EQ(LockdownStateMirror::fields(bare),
            (Dictionary{{"v", 1}, {"endsAt", 1765003600.0}, {"domains", PropertyList::Array{}}}));
}

TEST(LockdownStateMirror, RoundTripsThroughABinaryPropertyList) {
  auto withoutBoot = full;
  // The boot id is optional within the checkpoint: its loss must not cost the checkpoint on the
  // way back.
  withoutBoot.checkpoint->bootId.reset();
  for (const auto& state : {full, bare, withoutBoot}) {
    const auto bytes = PropertyList(LockdownStateMirror::fields(state)).binary();
    // The parsed list is a temporary, so its dictionary is used within this one expression, before
    // the list is destroyed.
    EXPECT_EQ(LockdownStateMirror::state(*PropertyList::parse(bytes).dictionary()), state);
  }
}

struct LenientCase {
  const char* name;
  std::function<void(Dictionary&)> change;
  // The expected record, from the full one; absent when the dictionary is refused.
  std::function<std::optional<LockdownState>(const LockdownState&)> expected;
};

std::optional<LockdownState> refused(const LockdownState&) { return std::nullopt; }
std::optional<LockdownState> unchanged(const LockdownState& state) { return state; }

class LockdownStateMirrorReading : public ::testing::TestWithParam<LenientCase> {};

// Each case starts from a fresh dictionary of the full record, so whatever its change leaves alone
// must come back as it was.
TEST_P(LockdownStateMirrorReading, IsLenientExceptAboutTheEndAndTheVersion) {
  auto fields = LockdownStateMirror::fields(full);
  GetParam().change(fields);
  EXPECT_EQ(LockdownStateMirror::state(fields), GetParam().expected(full));
}

// Version 2 is refused as an integer or a real, but a version that is 0, missing or text is let
// through. The end has no fallback: missing, text or boolean refuses the record, and only a number
// will do.
INSTANTIATE_TEST_SUITE_P(
    Cases, LockdownStateMirrorReading,
    ::testing::Values(
        LenientCase{"laterVersion", [](auto& f) { f["v"] = 2; }, refused},
        LenientCase{"laterVersionAsReal", [](auto& f) { f["v"] = 2.0; }, refused},
        LenientCase{"versionZero", [](auto& f) { f["v"] = 0; }, unchanged},
        LenientCase{"versionMissing", [](auto& f) { f.erase("v"); }, unchanged},
        LenientCase{"versionAsText", [](auto& f) { f["v"] = "2"; }, unchanged},
        LenientCase{"endMissing", [](auto& f) { f.erase("endsAt"); }, refused},
        LenientCase{"endAsText", [](auto& f) { f["endsAt"] = "1765003600"; }, refused},
        LenientCase{"endAsBoolean", [](auto& f) { f["endsAt"] = true; }, refused},
        LenientCase{"endAsWholeInteger", [](auto& f) { f["endsAt"] = 1765003600; },
                    [](const LockdownState& full) -> std::optional<LockdownState> {
                      LockdownState s = full;
                      // A whole integer is accepted as an end. It replaces 1765003600.5, so the
                      // half second goes.
                      s.endsAt = Date::fromSecondsSince1970(1765003600);
                      return s;
                    }},
        LenientCase{"domainWithANonText",
                    [](auto& f) {
                      // One entry that is not text empties the whole list, "a.com" included, but
                      // the record survives.
                      f["domains"] = PropertyList::Array{"a.com", 7};
                    },
                    [](const LockdownState& full) -> std::optional<LockdownState> {
                      LockdownState s = full;
                      s.domains.clear();
                      return s;
                    }},
        LenientCase{"negativeAndNaNCheckpointValuesClamp",
                    [](auto& f) {
                      // Both become 0 and the checkpoint is kept. A plain comparison with 0 is
                      // false for NaN, so it needs its own case.
                      f["cpElapsed"] = -5.0;
                      f["cpOverlockGranted"] = std::nan("");
                    },
                    [](const LockdownState& full) -> std::optional<LockdownState> {
                      LockdownState s = full;
                      s.checkpoint->elapsed = 0;
                      s.checkpoint->overlockGranted = 0;
                      return s;
                    }},
        LenientCase{"checkpointWithoutOriginalDuration",
                    [](auto& f) { f.erase("cpOriginalDuration"); },
                    [](const LockdownState& full) -> std::optional<LockdownState> {
                      LockdownState s = full;
                      // Without the original duration the checkpoint goes as a whole, its other
                      // values being present or not.
                      s.checkpoint.reset();
                      return s;
                    }},
        LenientCase{"checkpointOptionalValuesDefault",
                    [](auto& f) {
                      f.erase("cpElapsedAtLastRestamp");
                      f["cpOverlockGranted"] = "thirty";
                      f["cpBootId"] = 1;
                    },
                    [](const LockdownState& full) -> std::optional<LockdownState> {
                      LockdownState s = full;
                      // Missing or mistyped, the last three arguments fall back to 0, 0 and no
                      // boot id, while the first three stay.
                      s.checkpoint = ExpiryCheckpoint(12.5, 4012.625, 3600, 0, 0, std::nullopt);
                      return s;
                    }},
        LenientCase{"anchorWithoutContinuousStart",
                    [](auto& f) { f.erase("anchorContinuousStart"); },
                    [](const LockdownState& full) -> std::optional<LockdownState> {
                      LockdownState s = full;
                      // An anchor needs both of its starts; the wall start alone gives none.
                      s.anchor.reset();
                      return s;
                    }},
        LenientCase{"timingOutOfRangeClamps",
                    [](auto& f) {
                      // Out-of-range minutes are pulled to the nearest bound, 200 to 90 and 0 to
                      // 1, where a missing key drops the timing.
                      f["pomodoroTiming"] = Dictionary{{"focusMinutes", 200}, {"breakMinutes", 0}};
                    },
                    [](const LockdownState& full) -> std::optional<LockdownState> {
                      LockdownState s = full;
                      s.pomodoroTiming = PomodoroTiming(90, 1);
                      return s;
                    }},
        LenientCase{"timingWithOneKey",
                    [](auto& f) {
                      f["pomodoroTiming"] = Dictionary{{"focusMinutes", 50}};
                    },
                    [](const LockdownState& full) -> std::optional<LockdownState> {
                      LockdownState s = full;
                      s.pomodoroTiming.reset();
                      return s;
                    }},
        LenientCase{"timingWithANonInteger",
                    [](auto& f) {
                      // Both needed keys are good here, yet one extra entry that is not an integer
                      // drops the timing.
                      f["pomodoroTiming"] = Dictionary{
                          {"focusMinutes", 50}, {"breakMinutes", 10}, {"label", "deep work"}};
                    },
                    [](const LockdownState& full) -> std::optional<LockdownState> {
                      LockdownState s = full;
                      s.pomodoroTiming.reset();
                      return s;
                    }},
        LenientCase{"wrongTypesCountAsMissing",
                    [](auto& f) {
                      f["sessionId"] = 12;
                      f["startedAt"] = "today";
                      // Not rounded to 2: a fraction makes the count absent.
                      f["pomodoroCycles"] = 2.5;
                      f["unknownKey"] = true;
                    },
                    [](const LockdownState& full) -> std::optional<LockdownState> {
                      LockdownState s = full;
                      s.sessionId.reset();
                      s.startedAt.reset();
                      s.pomodoroCycles.reset();
                      return s;
                    }}),
    CaseNames::byName);

}  // namespace
}  // namespace zorv
