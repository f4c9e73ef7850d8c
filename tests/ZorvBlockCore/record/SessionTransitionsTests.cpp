/*
 * Checks how a session record may change while it runs: by merging another record, by a new start
 * request, by added sites and by a session that arrives through sync. Most cases start from one
 * shared live record, and their expected result is that record with a few fields edited, compared
 * as a whole, so an unintended change to another field also fails. The rule behind them is that a
 * running session can gain domains and end later, but does not lose domains or end earlier, and a
 * record with a different session identifier is refused. The last tests follow a typed site from
 * text to a record and on through the same merge.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CaseNames.hpp"
#include "zorv/record/SessionTransitions.hpp"
#include "zorv/sync/SyncRules.hpp"

namespace zorv {
namespace {

using Strings = std::vector<std::string>;
using Merge = SessionRatchet::Merge;

// A fixed start, so the tests do not depend on the clock. Times in the tables are offsets in
// seconds from here.
constexpr double t0 = 1740821400.0;
Date at(double offset) { return Date::fromSecondsSince1970(t0 + offset); }

// A running session as the daemon holds it: started at t0, 3000 s long, 200 s run.
LockdownState liveRecord() {
  return LockdownState{
      .endsAt = at(3000),
      .domains = {"b.com", "a.com"},
      .startedAt = at(0),
      .anchor = ExpiryAnchor{at(0), 100},
      .sessionId = "S",
      .checkpoint = ExpiryCheckpoint(200, 300, 3000, 0, 0, "boot-1"),
  };
}

// Shares a.com with the live record, so a union has a duplicate to drop. Its start, anchor and
// checkpoint numbers differ from the live ones, so a result shows which side each came from. The
// original duration runs from its own start: an end of 3600 gives 3550.
LockdownState incomingRecord(double endOffset, std::optional<std::string> sessionId) {
  return LockdownState{
      .endsAt = at(endOffset),
      .domains = {"c.com", "a.com"},
      .startedAt = at(50),
      .anchor = ExpiryAnchor{at(50), 7000},
      .sessionId = std::move(sessionId),
      .checkpoint = ExpiryCheckpoint(10, 7000, endOffset - 50, 0, 0, std::nullopt),
  };
}

// Takes the record by value and returns the edited copy, so `live` itself stays as it is for the
// other cases.
template <class F>
LockdownState changed(LockdownState state, F change) {
  change(state);
  return state;
}

// ---- SessionRatchet.merging

struct MergeCase {
  const char* name;
  // Empty when no session is running. The incoming record is then taken as it is, without sorting
  // its domains.
  std::optional<LockdownState> live;
  LockdownState incoming;
  // Holds the kind of outcome as well as the record, so a refusal can't pass for a merge that
  // happened to change nothing.
  Merge expected;
};

class SessionRatchetMerging : public testing::TestWithParam<MergeCase> {};

// Runs each row through both entry points. `applying` has to return the record of the same merge,
// which after a refusal is the live one.
TEST_P(SessionRatchetMerging, OnlyWidens) {
  const auto& c = GetParam();
  const Merge merge = SessionRatchet::merging(c.incoming, c.live);
  EXPECT_EQ(merge, c.expected);
  EXPECT_EQ(SessionRatchet::applying(c.incoming, c.live), c.expected.record());
}

const LockdownState live = liveRecord();

// Clock marks stay with the live record if it has them. If it has none, the incoming start, anchor
// and checkpoint are taken together, and the original duration grows by the gap up to the kept
// end. An incoming session from 50 to 2000 lasts 1950 s, and with the live end at 3000 it becomes
// 1950 + 1000 = 2950, which is the time from 50 to 3000.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionRatchetMerging,
    testing::Values(
        MergeCase{"NoLiveRecordTakesIncomingAsIs", std::nullopt, incomingRecord(3600, "T"),
                  Merge::merged(incomingRecord(3600, "T"))},
        MergeCase{"LaterEndExtendsCommitmentByTheMove", live, incomingRecord(3600, "S"),
                  Merge::merged(changed(live,
                                        [](auto& s) {
                                          s.endsAt = at(3600);
                                          s.domains = {"a.com", "b.com", "c.com"};
                                          // The end moved from 3000 to 3600, so the original
                                          // duration grows by the same 600. The elapsed time, the
                                          // clock reading and the boot identifier stay those of
                                          // the live checkpoint.
                                          s.checkpoint =
                                              ExpiryCheckpoint(200, 300, 3600, 0, 0, "boot-1");
                                        }))},
        MergeCase{"EarlierEndKeepsEndAndCheckpoint", live, incomingRecord(1000, "S"),
                  Merge::merged(changed(live,
                                        [](auto& s) {
                                          // The incoming end of 1000 is before 3000 and has no
                                          // effect. The domains still widen to the sorted union,
                                          // with a.com in it once.
                                          s.domains = {"a.com", "b.com", "c.com"};
                                        }))},
        MergeCase{"OtherSessionIsRefused", live, incomingRecord(9000, "T"),
                  Merge::refused(live, "T")},
        MergeCase{"IncomingWithoutIdMerges", live, incomingRecord(3000, std::nullopt),
                  Merge::merged(changed(live,
                                        [](auto& s) {
                                          // A missing identifier on the incoming side is not a
                                          // conflict. The merge goes ahead and the live "S" is
                                          // kept.
                                          s.domains = {"a.com", "b.com", "c.com"};
                                        }))},
        MergeCase{"LiveWithoutIdTakesIncomingId",
                  changed(live, [](auto& s) { s.sessionId.reset(); }), incomingRecord(3000, "T"),
                  Merge::merged(changed(live,
                                        [](auto& s) {
                                          // With no live identifier there is nothing for "T" to
                                          // clash with, so it is adopted. Later merges are then
                                          // held to it.
                                          s.sessionId = "T";
                                          s.domains = {"a.com", "b.com", "c.com"};
                                        }))},
        MergeCase{"LiveWithoutClockMarksTakesIncomingOnesExtended",
                  LockdownState{.endsAt = at(3000), .domains = {"b.com"}},
                  incomingRecord(2000, "T"),
                  Merge::merged(LockdownState{
                      .endsAt = at(3000),
                      .domains = {"a.com", "b.com", "c.com"},
                      .startedAt = at(50),
                      .anchor = ExpiryAnchor{at(50), 7000},
                      .sessionId = "T",
                      .checkpoint = ExpiryCheckpoint(10, 7000, 1950 + 1000, 0, 0, std::nullopt),
                  })},
        MergeCase{"LiveWithoutClockMarksAndIncomingWithoutCheckpoint",
                  LockdownState{.endsAt = at(3000), .domains = {"b.com"}},
                  changed(incomingRecord(4000, "T"), [](auto& s) { s.checkpoint.reset(); }),
                  Merge::merged(LockdownState{
                      .endsAt = at(4000),
                      .domains = {"a.com", "b.com", "c.com"},
                      .startedAt = at(50),
                      .anchor = ExpiryAnchor{at(50), 7000},
                      .sessionId = "T",
                  })},
        // The guard rebuilds the checkpoint from the kept anchor and the new end.
        MergeCase{"LiveAnchorWithoutCheckpointDropsIncomingCheckpoint",
                  changed(live, [](auto& s) { s.checkpoint.reset(); }), incomingRecord(3600, "S"),
                  Merge::merged(changed(live,
                                        [](auto& s) {
                                          // Stays empty although the incoming record has a
                                          // checkpoint. That one was measured against a clock
                                          // reading of 7000, while the anchor that is kept started
                                          // at 100.
                                          s.checkpoint.reset();
                                          s.endsAt = at(3600);
                                          s.domains = {"a.com", "b.com", "c.com"};
                                        }))},
        MergeCase{"LivePomodoroStaysPomodoro",
                  changed(live,
                          [](auto& s) {
                            s.pomodoroCycles = 4;
                            s.pomodoroTiming = PomodoroTiming(30, 10);
                          }),
                  incomingRecord(1000, "S"),
                  Merge::merged(changed(live,
                                        [](auto& s) {
                                          // The incoming record is plain, which does not remove
                                          // the cycles or the timing from the live one.
                                          s.pomodoroCycles = 4;
                                          s.pomodoroTiming = PomodoroTiming(30, 10);
                                          s.domains = {"a.com", "b.com", "c.com"};
                                        }))},
        MergeCase{"PlainLiveStaysPlain", live,
                  changed(incomingRecord(1000, "S"),
                          [](auto& s) {
                            // The reverse of the case above: the incoming record is a pomodoro
                            // session, and the expected result has neither of these fields.
                            s.pomodoroCycles = 4;
                            s.pomodoroTiming = PomodoroTiming(30, 10);
                          }),
                  Merge::merged(changed(live,
                                        [](auto& s) {
                                          s.domains = {"a.com", "b.com", "c.com"};
                                        }))},
        MergeCase{"MissingLiveStartIsTakenFromIncoming",
                  changed(live, [](auto& s) { s.startedAt.reset(); }), incomingRecord(1000, "S"),
                  Merge::merged(changed(live,
                                        [](auto& s) {
                                          // Missing fields are filled one at a time. The start
                                          // comes from the incoming record, while the anchor and
                                          // checkpoint, which the live record has, are left alone.
                                          s.startedAt = at(50);
                                          s.domains = {"a.com", "b.com", "c.com"};
                                        }))}),
    CaseNames::byName);

TEST(SessionRatchetMerge, RefusalCarriesTheLiveRecordUntouched) {
  const auto merge = SessionRatchet::merging(incomingRecord(9000, "T"), live);
  EXPECT_TRUE(merge.wasRefused());
  EXPECT_EQ(merge.record(), live);
  // Checked with ASSERT because std::get below throws if the variant holds the other alternative.
  ASSERT_TRUE(std::holds_alternative<Merge::Refused>(merge.value()));
  // The refusal keeps the identifier that was turned away, next to the live record and not inside
  // it.
  EXPECT_EQ(std::get<Merge::Refused>(merge.value()).incomingSessionId, "T");
}

// ---- SessionRatchet.started / starting

TEST(SessionRatchetStarted, BuildsAFreshRecordAtNow) {
  struct Case {
    const char* name;
    std::int64_t duration;
    // Empty for a plain session. If it is set, the length comes from the cycles and the timing,
    // and `duration` is ignored.
    std::optional<std::int64_t> cycles;
    double length;
    std::optional<std::int64_t> storedCycles;
  };
  // A plain duration is held between 1 and 86400 seconds. A pomodoro plan counts the work blocks
  // and the breaks between them, with no break after the last. Two cycles of 30 and 10 minutes
  // give 2 * 1800 + 600 = 4200 s. A request for 20 cycles is cut to 12, which gives 21600 + 6600 =
  // 28200 s.
  const Case cases[] = {
      {"zero seconds lock one", 0, std::nullopt, 1, std::nullopt},
      {"over a day locks a day", 200000, std::nullopt, 86400, std::nullopt},
      {"plain", 1800, std::nullopt, 1800, std::nullopt},
      {"pomodoro ignores the duration", 60, 2, 2 * 1800 + 600, 2},
      {"pomodoro cycles clamp", 60, 20, 12 * 1800 + 11 * 600, 12},
  };
  const PomodoroTiming timing(30, 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "Example.com" is lowercased and gains its www form, while "junk" is dropped without failing
    // the start.
    const auto state = SessionRatchet::started({"Example.com", "junk"}, c.duration, c.cycles,
                                               timing, at(0), 500, "S-1");
    // A fresh checkpoint has nothing elapsed and the clock reading passed in. It has no boot
    // identifier, unlike the ones DaemonSession::started makes below. The timing is kept only if
    // cycles were asked for.
    EXPECT_EQ(state, (LockdownState{
                         .endsAt = at(c.length),
                         .domains = {"example.com", "www.example.com"},
                         .startedAt = at(0),
                         .anchor = ExpiryAnchor{at(0), 500},
                         .sessionId = "S-1",
                         .checkpoint = ExpiryCheckpoint(0, 500, c.length, 0, 0, std::nullopt),
                         .pomodoroCycles = c.storedCycles,
                         .pomodoroTiming = c.cycles ? std::optional(timing) : std::nullopt,
                     }));
  }
}

TEST(SessionRatchetStarting, MergesIntoTheLiveSessionOrIsRefused) {
  const PomodoroTiming timing = PomodoroTiming::standard;
  // With no live session there is nothing to merge into, so the end is simply 10 + 3600 = 3610.
  const auto fresh = SessionRatchet::starting({"new.com"}, 3600, std::nullopt, timing, at(10), 900,
                                              std::nullopt, "S");
  EXPECT_FALSE(fresh.wasRefused());
  // `enforce` gives the record to act on after either outcome. After a refusal it is the live
  // record, as the end of this test shows.
  EXPECT_EQ(fresh.enforce().endsAt, at(3610));

  const auto widened =
      SessionRatchet::starting({"new.com"}, 3600, std::nullopt, timing, at(10), 900, live, "S");
  EXPECT_FALSE(widened.wasRefused());
  EXPECT_EQ(widened.enforce().endsAt, at(3610));
  // Only the new request is expanded with www names. The live a.com and b.com go into the union as
  // they were stored.
  EXPECT_EQ(widened.enforce().domains, (Strings{"a.com", "b.com", "new.com", "www.new.com"}));
  // The end moved from 3000 to 3610, and the original duration of 3000 grows by that same 610.
  EXPECT_EQ(widened.enforce().checkpoint->originalDuration, 3610);

  // The same request under another session identifier. Neither the domain nor the later end gets
  // through.
  const auto refused =
      SessionRatchet::starting({"new.com"}, 3600, std::nullopt, timing, at(10), 900, live, "T");
  EXPECT_TRUE(refused.wasRefused());
  EXPECT_EQ(refused.enforce(), live);
}

// ---- DaemonSession.started

TEST(DaemonSessionStarted, NewSessionClampsTheDuration) {
  // `length` is what is left after the limits. Zero and negative requests become one second, 86400
  // is still allowed, and anything above it is cut to that.
  struct Case {
    std::int64_t requested;
    double length;
  };
  for (const auto& c :
       {Case{0, 1}, Case{-5, 1}, Case{600, 600}, Case{86400, 86400}, Case{200000, 86400}}) {
    SCOPED_TRACE(c.requested);
    const auto state =
        DaemonSession::started({"Site.org"}, c.requested, std::nullopt, at(0), 40, "boot-1");
    // Stops the test before an empty optional is dereferenced on the next line.
    ASSERT_TRUE(state);
    // Leaves out the session identifier, so the comparison also requires that a session started
    // this way has none. The boot identifier passed in is stored in the checkpoint.
    EXPECT_EQ(*state, (LockdownState{
                          .endsAt = at(c.length),
                          .domains = {"site.org", "www.site.org"},
                          .startedAt = at(0),
                          .anchor = ExpiryAnchor{at(0), 40},
                          .checkpoint = ExpiryCheckpoint(0, 40, c.length, 0, 0, "boot-1"),
                      }));
  }
}

TEST(DaemonSessionStarted, NothingStartsWithoutAValidDomain) {
  EXPECT_FALSE(DaemonSession::started({}, 600, std::nullopt, at(0), 0, std::nullopt));
  // A running session makes no difference: with no valid domain the result is empty, not the
  // unchanged live record. The names fail in different ways, by having no dot, by being blank and
  // by having an empty part between two dots.
  EXPECT_FALSE(DaemonSession::started({"nope", " ", "a..b"}, 600, live, at(0), 0, std::nullopt));
}

TEST(DaemonSessionStarted, RunningSessionOnlyWidens) {
  // live ends 3000 s after t0; the request comes at t0 + 400.
  struct Case {
    const char* name;
    std::int64_t requested;
    // The later of 3000 and 400 + requested. A request for 600 would end at 1000, so 3000 stays.
    // One for 2600 lands exactly on 3000 and moves nothing. One for 3600 ends at 4000, a move of
    // 1000.
    double end;
    double originalDuration;
  };
  const Case cases[] = {
      {"shorter request keeps end and commitment", 600, 3000, 3000},
      {"request ending exactly at the live end", 2600, 3000, 3000},
      {"longer request extends both by the move", 3600, 4000, 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock reading 999 and "boot-2" are not in the expected record. A checkpoint that is
    // already running keeps its own marks.
    const auto state =
        DaemonSession::started({"c.com", "a.com"}, c.requested, live, at(400), 999, "boot-2");
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, changed(live, [&](auto& s) {
      s.endsAt = at(c.end);
      // The requested names are expanded with www forms before the union. The live b.com gets
      // none, because stored names are not expanded again.
      s.domains = {"a.com", "b.com", "c.com", "www.a.com", "www.c.com"};
      s.checkpoint = ExpiryCheckpoint(200, 300, c.originalDuration, 0, 0, "boot-1");
    }));
  }
}

TEST(DaemonSessionStarted, ExistingWithoutCheckpointGainsNone) {
  const auto existing = changed(live, [](auto& s) { s.checkpoint.reset(); });
  // Asks for a full day so that the end does move, from 3000 to 86400. Extending a session must
  // not create a checkpoint where there was none.
  const auto state = DaemonSession::started({"a.com"}, 86400, existing, at(0), 0, "boot-1");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->endsAt, at(86400));
  EXPECT_FALSE(state->checkpoint);
}

// ---- DaemonSession.startedPomodoro

TEST(DaemonSessionStartedPomodoro, ClampsCyclesAndLocksForThePlan) {
  struct Case {
    std::int64_t cycles;
    std::int64_t stored;
  };
  const PomodoroTiming timing(50, 10);
  // The number of cycles is held between 1 and 12, and the stored count is the one after the
  // limit.
  for (const auto& c : {Case{0, 1}, Case{3, 3}, Case{12, 12}, Case{40, 12}}) {
    SCOPED_TRACE(c.cycles);
    // Work blocks of 50 minutes are 3000 s and the breaks between them 600 s. Three cycles give
    // 9000 + 1200 = 10200 s, and a single cycle has no break at all.
    const double total = static_cast<double>(c.stored) * 3000 + (c.stored - 1) * 600.0;
    const auto state =
        DaemonSession::startedPomodoro({"a.com"}, c.cycles, timing, at(0), 77, "boot-1");
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, (LockdownState{
                          .endsAt = at(total),
                          .domains = {"a.com", "www.a.com"},
                          .startedAt = at(0),
                          .anchor = ExpiryAnchor{at(0), 77},
                          .checkpoint = ExpiryCheckpoint(0, 77, total, 0, 0, "boot-1"),
                          .pomodoroCycles = c.stored,
                          .pomodoroTiming = timing,
                      }));
  }
  // The cycles are fine here. The start fails because "x" is not a valid domain, the same
  // condition as for a plain session.
  EXPECT_FALSE(DaemonSession::startedPomodoro({"x"}, 4, timing, at(0), 0, std::nullopt));
}

// ---- DaemonSession.addingDomains

TEST(DaemonSessionAddingDomains, AddsOnlyWhatIsNew) {
  const LockdownState sorted = changed(live, [](auto& s) { s.domains = {"a.com", "www.a.com"}; });
  // The same two names as `sorted` in the other order, for the case in which the stored list
  // itself needs to change.
  const LockdownState unsorted = changed(live, [](auto& s) { s.domains = {"www.a.com", "a.com"}; });
  struct Case {
    const char* name;
    LockdownState record;
    Strings adding;
    // Empty when the call should return nothing, meaning the record does not need to change.
    std::optional<Strings> result;
  };
  const Case cases[] = {
      {"already present", sorted, {"A.com"}, std::nullopt},
      {"nothing valid", sorted, {"nope", ""}, std::nullopt},
      {"empty", sorted, {}, std::nullopt},
      {"already present but stored unsorted", unsorted, {"a.com"}, Strings{"a.com", "www.a.com"}},
      {"new", sorted, {"https://B.com/x"}, Strings{"a.com", "b.com", "www.a.com", "www.b.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = DaemonSession::addingDomains(c.adding, c.record);
    if (!c.result) {
      EXPECT_FALSE(result);
      // Goes on to the next case, since there is no record to look at.
      continue;
    }
    ASSERT_TRUE(result);
    // The end and the clock marks do not move.
    EXPECT_EQ(*result, changed(c.record, [&](auto& s) { s.domains = *c.result; }));
  }
}

// ---- DaemonSession.adoptingSyncSession

struct AdoptionCase {
  const char* name;
  double startedAt;
  // Must be later than now: 1000 is refused and 1000.001 is taken. It may lie at most 86700 s
  // ahead, so 87700 is the last end allowed.
  double endsAt;
  // Can replace the end if it is later. A session that ended at 900 is still adopted with a
  // penalty until 1500, but not with one until 1000, which is already now. It may exceed the end
  // by up to 3600 s: with an end of 2000, 5600 is accepted and 5601 refused.
  std::optional<double> penaltyUntil;
  // If present, it must be valid and fit between the start and the end. The invalid row has plenty
  // of room, 50000 s, so there the refusal comes from the schedule itself and not from its length.
  std::optional<SyncSchedule> schedule;
  // When true, the session is refused even though it would otherwise be adopted. The row has the
  // same times as "Plain", so the flag is the only difference.
  bool unreadable;
  std::optional<double> adoptedEnd;  // absent: refused
};

class DaemonSessionAdoption : public testing::TestWithParam<AdoptionCase> {};

// Now is t0 + 1000 for every case. The daemon and the applications share these
// checks, so both adopters must agree on every row.
TEST_P(DaemonSessionAdoption, AcceptanceBoundaries) {
  const auto& c = GetParam();
  const SyncSession session("S", at(c.startedAt), at(c.endsAt), {"a.com"}, "phone",
                            c.penaltyUntil ? std::optional(at(*c.penaltyUntil)) : std::nullopt,
                            c.schedule);
  // No local record is given, so these rows test the acceptance checks alone. Merging into a
  // running session has its own test further down.
  const auto merge = DaemonSession::adoptingSyncSession(session, std::nullopt, c.unreadable,
                                                        at(1000), 5000, "boot-1");
  const auto adopted = SyncAdoption::adopting(session, c.unreadable, at(1000), 5000);
  if (!c.adoptedEnd) {
    EXPECT_FALSE(merge);
    EXPECT_FALSE(adopted);
    return;
  }
  // An accepted session gives a merge, and with no local record that merge can't be a refusal. The
  // two checks keep "not accepted" apart from "refused by the live session".
  ASSERT_TRUE(merge);
  EXPECT_FALSE(merge->wasRefused());
  EXPECT_EQ(merge->record().endsAt, at(*c.adoptedEnd));
  // The application-side adopter returns the conversion unchanged: no boot identifier.
  EXPECT_EQ(adopted, session.asLockdownState(at(1000), 5000));
}

// Four work blocks of 25 minutes and the three breaks of 5 between them: 6000 + 900 = 6900 s. The
// rows that use it give it exactly that much time, and then one second less.
const SyncSchedule fourByTwentyFive{1, 4, 25, 5};  // 6900 s

INSTANTIATE_TEST_SUITE_P(
    Table, DaemonSessionAdoption,
    testing::Values(
        AdoptionCase{"Plain", 0, 4600, std::nullopt, std::nullopt, false, 4600},
        AdoptionCase{"EndExactlyNow", 0, 1000, std::nullopt, std::nullopt, false, std::nullopt},
        AdoptionCase{"EndJustAfterNow", 0, 1000.001, std::nullopt, std::nullopt, false, 1000.001},
        AdoptionCase{"EndedButPenaltyAhead", 0, 900, 1500, std::nullopt, false, 1500},
        AdoptionCase{"EndedAndPenaltyEndedToo", 0, 900, 1000, std::nullopt, false, std::nullopt},
        AdoptionCase{"Penalty3600", 0, 2000, 5600, std::nullopt, false, 5600},
        AdoptionCase{"Penalty3601", 0, 2000, 5601, std::nullopt, false, std::nullopt},
        AdoptionCase{"PenaltyBeforeEndIsIgnored", 0, 2000, 1500, std::nullopt, false, 2000},
        AdoptionCase{"EndExactly86700Ahead", 0, 87700, std::nullopt, std::nullopt, false, 87700},
        AdoptionCase{"EndJustPast86700", 0, 87700.001, std::nullopt, std::nullopt, false,
                     std::nullopt},
        // Only the plain end is held to the horizon, not the penalty end.
        AdoptionCase{"PenaltyPastTheHorizon", 0, 87000, 90000, std::nullopt, false, 90000},
        AdoptionCase{"ScheduleFitsExactly", 0, 6900, std::nullopt, fourByTwentyFive, false, 6900},
        AdoptionCase{"ScheduleOneSecondTooLong", 1, 6900, std::nullopt, fourByTwentyFive, false,
                     std::nullopt},
        AdoptionCase{"InvalidSchedule", 0, 50000, std::nullopt, SyncSchedule{1, 5, 25, 5}, false,
                     std::nullopt},
        AdoptionCase{"UnreadableLocalRecord", 0, 4600, std::nullopt, std::nullopt, true,
                     std::nullopt}),
    CaseNames::byName);

TEST(DaemonSessionAdoptionResult, WithoutLocalRecordRebasesOnThisBoot) {
  const SyncSession session("S", at(400), at(8000), {"a.com"}, "phone", std::nullopt,
                            fourByTwentyFive);
  const auto merge = DaemonSession::adoptingSyncSession(
      session, std::nullopt, /*localRecordIsUnreadable=*/false, at(1000), 5000, "boot-1");
  ASSERT_TRUE(merge);
  // Expects the plain conversion with only the checkpoint replaced. The session began at 400 and
  // it is now 1000, so 600 s have elapsed and 7000 remain until 8000, 7600 in all. The clock
  // reading is the present one, 5000, stored with the identifier of the current boot.
  const auto expected =
      session.asLockdownState(at(1000), 5000)
          .withCheckpoint(ExpiryCheckpoint(600, 5000, 7000 + 600, 0, 0, "boot-1"));
  EXPECT_EQ(*merge, Merge::merged(expected));
}

TEST(DaemonSessionAdoptionResult, WithLocalRecordGoesThroughTheRatchet) {
  // live: session S ending 3000 s after t0, checkpoint boot-1.
  const SyncSession same("S", at(0), at(3500), {"c.com"}, "phone");
  // The local record already has a checkpoint, so the clock reading 5000 and "boot-2" have no part
  // in the result.
  const auto widened = DaemonSession::adoptingSyncSession(
      same, live, /*localRecordIsUnreadable=*/false, at(1000), 5000, "boot-2");
  ASSERT_TRUE(widened);
  EXPECT_EQ(*widened, Merge::merged(changed(live, [](auto& s) {
    s.endsAt = at(3500);
    s.domains = {"a.com", "b.com", "c.com", "www.c.com"};
    // The end moves from 3000 to 3500, which adds 500 to the original duration. The rest of the
    // live checkpoint stays.
    s.checkpoint = ExpiryCheckpoint(200, 300, 3500, 0, 0, "boot-1");
  })));

  const SyncSession other("T", at(0), at(3500), {"c.com"}, "phone");
  const auto refused = DaemonSession::adoptingSyncSession(
      other, live, /*localRecordIsUnreadable=*/false, at(1000), 5000, "boot-2");
  // The optional is set although the session is refused. It would be empty only if the session
  // itself had failed the acceptance checks, so a caller has to look at both.
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, Merge::refused(live, "T"));
}

// ---- AddSiteWhileLocked

TEST(AddSiteWhileLocked, AcceptsASiteAsARecordToMerge) {
  // The input has spaces, a scheme, capitals, a path and a line break, all of which are removed to
  // get the host name. That name gains a www form like any other, although it already has a
  // subdomain.
  const auto outcome =
      AddSiteWhileLocked::recordToMerge("  HTTPS://News.Example.org/today\n", live);
  ASSERT_TRUE(std::holds_alternative<LockdownState>(outcome));
  const auto& record = std::get<LockdownState>(outcome);
  // Takes the end and the identifier from the live session, so the merge can't be refused for its
  // identifier or move the end. It has no start, anchor or checkpoint of its own.
  EXPECT_EQ(record, (LockdownState{.endsAt = live.endsAt,
                                   .domains = {"news.example.org", "www.news.example.org"},
                                   .sessionId = live.sessionId}));
  // Merged in, it adds the site and moves nothing else.
  EXPECT_EQ(SessionRatchet::applying(record, live), changed(live, [](auto& s) {
              s.domains = {"a.com", "b.com", "news.example.org", "www.news.example.org"};
            }));
}

TEST(AddSiteWhileLocked, RejectsWhatIsNotASite) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Blank input gets the sentence with no quotation, since there is nothing to quote. Other text
  // is quoted after trimming, so "  my site.com  " appears as "my site.com". In the first message
  // \x27 is an apostrophe, which makes it the same text as the second.
  const Case cases[] = {
      {"", "That doesn\x27t look like a site \u2014 type the full domain, like example.com."},
      {" \t\n ", "That doesn't look like a site \u2014 type the full domain, like example.com."},
      {"reddit",
       "\"reddit\" doesn't look like a site \u2014 type the full domain, like example.com."},
      {"  my site.com  ",
       "\"my site.com\" doesn't look like a site \u2014 type the full domain, like example.com."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto outcome = AddSiteWhileLocked::recordToMerge(c.text, live);
    // The variant must hold the rejection before std::get reads it. A record here would mean that
    // the text was accepted as a site.
    ASSERT_TRUE(std::holds_alternative<AddSiteWhileLocked::RejectionMessage>(outcome));
    EXPECT_EQ(std::get<AddSiteWhileLocked::RejectionMessage>(outcome).description, c.message);
  }
}

}  // namespace
}  // namespace zorv
