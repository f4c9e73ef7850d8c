/*
 * Checks the records and replies by which the phone decides whether its schedule and its sync are
 * in place. A schedule receipt ties a deadline to the identity of one session, and canResume looks
 * for a matching receipt before a break may lift the block. Server replies are sorted into
 * readiness states, which carry a stored name and an optional notice. The last tests compare the
 * local session with the server's copy and choose the status message from the result. The tables
 * build their cases by changing one detail at a time from a case that passes.
 */
#include "zorv/phone/PhoneReceipts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "PhoneSessions.hpp"

namespace zorv {
namespace {

using testing::anchoredSession;
using testing::at;
using testing::kPhoneContinuousStart;
using testing::kPhoneStart;
using Dictionary = PropertyList::Dictionary;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------------------
// PhoneScheduleReceipt

TEST(PhoneScheduleReceiptTest, IdentityNamesTheSessionAndItsAnchor) {
  struct Case {
    std::optional<std::string> sessionId;
    std::optional<double> continuousStart;
    const char* identity;
  };
  // A missing session id reads "legacy" and a missing anchor -1.0, while an empty id is kept as it
  // is and gives ":5.0". Whole numbers keep their ".0", because identities are compared as text
  // and "abc:1200" would not equal "abc:1200.0".
  const Case cases[] = {
      {std::nullopt, std::nullopt, "legacy:-1.0"},
      {"abc", 1234.5, "abc:1234.5"},
      {"abc", 1200, "abc:1200.0"},
      // Not "1e+05": the text must read the same on every device that compares it.
      {"abc", 100000, "abc:100000.0"},
      {"abc", 0.1, "abc:0.1"},
      {"", 5, ":5.0"},
  };
  for (const Case& c : cases) {
    LockdownState state = anchoredSession(3600);
    state.sessionId = c.sessionId;
    // The fixture comes with an anchor of its own, which has to go first or the case without a
    // continuous start would not be tested.
    state.anchor.reset();
    if (c.continuousStart) state.anchor = ExpiryAnchor{at(kPhoneStart), *c.continuousStart};
    EXPECT_EQ(PhoneScheduleReceipt::identity(state), c.identity);
  }
}

TEST(PhoneScheduleReceiptTest, MatchesWithinOneSecondOfTheDeadline) {
  struct Case {
    const char* name;
    Dictionary record;
    bool matches;
  };
  // The tolerance works both ways and includes the full second: 499 and 501 match a deadline of
  // 500, 501.01 does not. The record is loosely typed, so the kinds of value matter too. A whole
  // number is as good as a floating-point one, but text and Booleans are not read as numbers, and
  // a missing or mistyped field means no match rather than an error.
  const Case cases[] = {
      {"its own fields", PhoneScheduleReceipt::fields("abc:1.0", 500), true},
      {"a second later", PhoneScheduleReceipt::fields("abc:1.0", 501), true},
      {"a second earlier", PhoneScheduleReceipt::fields("abc:1.0", 499), true},
      {"1.01 seconds later", PhoneScheduleReceipt::fields("abc:1.0", 501.01), false},
      {"another identity", PhoneScheduleReceipt::fields("abc:2.0", 500), false},
      {"a whole-number deadline", {{"identity", "abc:1.0"}, {"deadline", 500}}, true},
      {"a deadline that is no number", PhoneScheduleReceipt::fields("abc:1.0", kNaN), false},
      {"a deadline as text", {{"identity", "abc:1.0"}, {"deadline", "500"}}, false},
      {"a Boolean deadline", {{"identity", "abc:1.0"}, {"deadline", true}}, false},
      {"an identity that is no text", {{"identity", 1}, {"deadline", 500.0}}, false},
      {"no deadline", {{"identity", "abc:1.0"}}, false},
      {"no identity", {{"deadline", 500.0}}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PhoneScheduleReceipt::matches(c.record, "abc:1.0", 500), c.matches) << c.name;
}

TEST(PhoneScheduleReceiptTest, ResumeNeedsThisBreaksReceiptUnderEitherName) {
  // 25/5 plan of two blocks; at 1600 s the break has 200 s left.
  const LockdownState state = anchoredSession(3300, 2);
  const Date now = at(kPhoneStart + 1600);
  const double continuous = kPhoneContinuousStart + 1600;
  // The deadline is on the continuous clock: 1000 + 1600 + 200 = 2800, the end of the break.
  const double deadline = continuous + 200;
  const PropertyList receipt = PhoneScheduleReceipt::fields("abc:1000.0", deadline);
  // Right identity, wrong deadline: 2500 is where the break began, far beyond the one second
  // allowed. It stands for a receipt left from an earlier phase.
  const PropertyList stale = PhoneScheduleReceipt::fields("abc:1000.0", deadline - 300);
  const auto phase = std::string(PhoneScheduleReceipt::phaseRecordName);
  const auto resume = std::string(PhoneScheduleReceipt::resumeRecordName);
  struct Case {
    const char* name;
    Dictionary records;
    bool resumes;
  };
  // Either record is enough, and a stale first one must not stop the search before the second is
  // read. Receipts under other names are ignored, and a value that is no dictionary counts as no
  // receipt.
  const Case cases[] = {
      {"the first name", {{phase, receipt}}, true},
      {"the second name, the first missing", {{resume, receipt}}, true},
      {"the second name, the first stale", {{phase, stale}, {resume, receipt}}, true},
      {"only stale receipts", {{phase, stale}, {resume, stale}}, false},
      {"under another name", {{"zorv.other", receipt}}, false},
      {"a record that is no dictionary", {{phase, "abc:1000.0"}}, false},
      {"no receipts", {}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PhoneScheduleReceipt::canResume(state, c.records, now, continuous), c.resumes)
        << c.name;

  // In a focus block a receipt does not help; a plain timer needs none.
  const Dictionary records{{phase, PhoneScheduleReceipt::fields("abc:1000.0", continuous - 1400)}};
  EXPECT_FALSE(PhoneScheduleReceipt::canResume(state, records, at(kPhoneStart + 100),
                                               kPhoneContinuousStart + 100));
  EXPECT_TRUE(PhoneScheduleReceipt::canResume(anchoredSession(3600), {}, now, continuous));
}

// ---------------------------------------------------------------------------------------
// PhonePushReadiness

TEST(PhonePushReadinessTest, ClassifyEveryReply) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> status;
    std::optional<nlohmann::json> json;
    PhonePushReadiness expected;
  };
  // Parses the text when the table is built. Malformed JSON would throw here, so an unreadable
  // body is represented by a missing one instead.
  const auto body = [](const char* text) { return nlohmann::json::parse(text); };
  // The status decides first. None at all means retry, and 401 and 403 ask for the account
  // whatever the body says. 429 and the 5xx cases are worth a retry, and other codes are rejected,
  // 201 included, since the body is read for 200 alone. There "ok" must be the Boolean true, not
  // 1. Then deliveryAvailable picks ready for true, serverUnavailable for false and
  // registeredUnverified when it is missing or of another type.
  const Case cases[] = {
      {"no reply", std::nullopt, body(R"({"ok":true,"deliveryAvailable":true})"),
       PhonePushReadiness::retry},
      {"401 whatever the body", 401, body(R"({"ok":true,"deliveryAvailable":true})"),
       PhonePushReadiness::accountRequired},
      {"403", 403, std::nullopt, PhonePushReadiness::accountRequired},
      {"delivery available", 200, body(R"({"ok":true,"deliveryAvailable":true})"),
       PhonePushReadiness::ready},
      {"delivery not available", 200, body(R"({"ok":true,"deliveryAvailable":false})"),
       PhonePushReadiness::serverUnavailable},
      {"delivery not said", 200, body(R"({"ok":true})"), PhonePushReadiness::registeredUnverified},
      {"delivery not a Boolean", 200, body(R"({"ok":true,"deliveryAvailable":1})"),
       PhonePushReadiness::registeredUnverified},
      {"not ok", 200, body(R"({"ok":false,"deliveryAvailable":true})"), PhonePushReadiness::retry},
      {"ok as a number", 200, body(R"({"ok":1,"deliveryAvailable":true})"),
       PhonePushReadiness::retry},
      {"an empty object", 200, body("{}"), PhonePushReadiness::retry},
      {"no body", 200, std::nullopt, PhonePushReadiness::retry},
      {"a body that is no object", 200, body("[true]"), PhonePushReadiness::retry},
      {"429", 429, std::nullopt, PhonePushReadiness::retry},
      {"500", 500, std::nullopt, PhonePushReadiness::retry},
      {"503", 503, body(R"({"ok":true})"), PhonePushReadiness::retry},
      {"404 without a body", 404, std::nullopt, PhonePushReadiness::rejected},
      {"201", 201, body(R"({"ok":true,"deliveryAvailable":true})"), PhonePushReadiness::rejected},
      {"499", 499, std::nullopt, PhonePushReadiness::rejected},
      {"a negative status", -1, std::nullopt, PhonePushReadiness::rejected},
  };
  // Comparing the raw names puts readable text into the message of a failed check.
  for (const Case& c : cases)
    EXPECT_EQ(PhonePushReadiness::classify(c.status, c.json).rawValue(), c.expected.rawValue())
        << c.name;
}

TEST(PhonePushReadinessTest, NamesAndNotices) {
  struct Case {
    PhonePushReadiness readiness;
    const char* name;
    std::optional<std::string_view> notice;
  };
  // Ready is the one state without a notice, as it leaves the user nothing to do. The account
  // notice is compared with the shared constant, so its wording can change in one place.
  const Case cases[] = {
      {PhonePushReadiness::ready, "ready", std::nullopt},
      {PhonePushReadiness::registeredUnverified, "registeredUnverified",
       "This iPhone is registered. The server hasn't confirmed background delivery; open zorv "
       "to catch up with your Mac."},
      {PhonePushReadiness::serverUnavailable, "serverUnavailable",
       "Background sync isn't enabled on the zorv server. Opening zorv still syncs website "
       "lockdowns."},
      {PhonePushReadiness::retry, "retry",
       "Background sync couldn't connect. zorv will retry automatically when online."},
      {PhonePushReadiness::accountRequired, "accountRequired",
       PhonePushReadiness::accountRequiredNotice},
      {PhonePushReadiness::rejected, "rejected",
       "The server couldn't register this iPhone for background sync. Reconnect it and try "
       "again."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.readiness.rawValue(), c.name);
    // The name must lead back to the same state; renaming one would make values written under the
    // old name unreadable.
    EXPECT_EQ(PhonePushReadiness::fromRawValue(c.name), c.readiness) << c.name;
    EXPECT_EQ(c.readiness.notice(), c.notice) << c.name;
  }
  // Names are matched exactly, with their letter case. An unknown or empty one gives no value
  // instead of some default state.
  EXPECT_EQ(PhonePushReadiness::fromRawValue("Ready"), std::nullopt);
  EXPECT_EQ(PhonePushReadiness::fromRawValue(""), std::nullopt);
}

// ---------------------------------------------------------------------------------------
// PhoneSyncStatus

SyncSession serverCopy(const LockdownState& local, double endShift,
                       std::vector<std::string> domains,
                       std::optional<SyncSchedule> schedule = std::nullopt) {
  // The local session must have a start, since it is read without a check. endShift is in seconds,
  // and a negative one makes the server's copy end earlier. A session without an id gets "abc"
  // here, so in the anonymous case the two sides differ in the id.
  return SyncSession(local.sessionId.value_or("abc"), *local.startedAt, local.endsAt + endShift,
                     domains, "phone", std::nullopt, schedule);
}

TEST(PhoneSyncStatusTest, CoversTheSameSessionEndingNoEarlier) {
  // The records are copied from one another, so the order counts: custom takes its four cycles
  // from pomodoro, which takes its domains from plain.
  LockdownState plain = anchoredSession(3600);
  plain.domains = {"a.com", "www.a.com", "b.com", "www.b.com"};
  LockdownState pomodoro = plain;
  pomodoro.pomodoroCycles = 4;
  LockdownState custom = pomodoro;
  custom.pomodoroTiming = PomodoroTiming(50, 10);
  LockdownState anonymous = plain;
  anonymous.sessionId.reset();
  const std::vector<std::string> both{"b.com", "a.com"};
  struct Case {
    const char* name;
    LockdownState local;
    std::optional<SyncSession> server;
    bool covers;
  };
  // The server's copy may block more or longer, but not less: an extra domain or a later end
  // passes, a missing domain does not. An end 0.0005 s early is forgiven as rounding, 0.002 s is
  // not. Schedules have no such slack, and version, cycle count and both lengths must agree. A
  // Pomodoro without a timing of its own counts as the standard one, and a plain session must have
  // no schedule at all.
  const Case cases[] = {
      {"the same session", plain, serverCopy(plain, 0, both), true},
      {"no server session", plain, std::nullopt, false},
      {"another identifier", plain,
       SyncSession("xyz", *plain.startedAt, plain.endsAt, both, "phone"), false},
      {"a local session without identifier", anonymous, serverCopy(anonymous, 0, both), false},
      {"ending 0.002 s earlier", plain, serverCopy(plain, -0.002, both), false},
      {"ending 0.0005 s earlier", plain, serverCopy(plain, -0.0005, both), true},
      {"ending later", plain, serverCopy(plain, 3600, both), true},
      {"a domain missing, even with others", plain, serverCopy(plain, 0, {"a.com", "c.com"}),
       false},
      {"more domains than local", plain, serverCopy(plain, 0, {"a.com", "b.com", "c.com"}), true},
      {"a schedule for a plain session", plain,
       serverCopy(plain, 0, both, SyncSchedule(4, PomodoroTiming::standard)), false},
      {"the standard schedule", pomodoro,
       serverCopy(pomodoro, 0, both, SyncSchedule(4, PomodoroTiming::standard)), true},
      {"no schedule for a Pomodoro", pomodoro, serverCopy(pomodoro, 0, both), false},
      {"another cycle count", pomodoro,
       serverCopy(pomodoro, 0, both, SyncSchedule(3, PomodoroTiming::standard)), false},
      {"another version", pomodoro, serverCopy(pomodoro, 0, both, SyncSchedule(2, 4, 25, 5)),
       false},
      {"the local timing", custom, serverCopy(custom, 0, both, SyncSchedule(1, 4, 50, 10)), true},
      {"the standard timing against a custom one", custom,
       serverCopy(custom, 0, both, SyncSchedule(4, PomodoroTiming::standard)), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PhoneSyncStatus::covers(c.local, c.server), c.covers) << c.name;
}

TEST(PhoneSyncStatusTest, MessageSaysWhereTheSessionStands) {
  const LockdownState local = anchoredSession(3600);
  EXPECT_EQ(PhoneSyncStatus::message(std::nullopt, std::nullopt),
            "Start a Timer or Pomodoro to share website blocks with your connected Mac.");
  // An exact copy covers the session, but it proves just that the server has it. The text
  // therefore sends the user to the Mac instead of claiming that the Mac is blocking.
  EXPECT_EQ(PhoneSyncStatus::message(local, serverCopy(local, 0, local.domains)),
            "This website lockdown reached zorv's server. Check your Mac to confirm it's "
            "blocking.");
  // Without a server copy the message still says that the phone itself is blocking, because the
  // local lockdown does not wait for the server.
  EXPECT_EQ(PhoneSyncStatus::message(local, std::nullopt),
            "This iPhone is blocking locally. This website lockdown hasn't been confirmed by "
            "zorv's server yet.");
}

}  // namespace
}  // namespace zorv
