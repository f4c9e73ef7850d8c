/*
 * Checks SyncSession on its whole way round: JSON text is decoded into a session, the session
 * becomes a LockdownState, and a LockdownState is announced as a session and encoded again. The
 * date and schedule rules that decoding and encoding rest on are tested first. The last part
 * covers the server address in ZorvAPIHost, which is shared by the whole process and so must be
 * put back after each test. Expected times are mostly offsets in seconds from t0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>

#include "CaseNames.hpp"
#include "zorv/record/Iso8601.hpp"
#include "zorv/sync/SyncRecords.hpp"

namespace zorv {
namespace {

// 2025-03-01T09:30:00Z
constexpr double t0 = 1740821400.0;
// An hour later is at(3600), which is 10:30:00Z.
Date at(double offset) { return Date::fromSecondsSince1970(t0 + offset); }

// ---- dates

struct ParseCase {
  const char* text;
  // The zone is already taken into account: 09:30 at +01:00 is 08:30Z, hence -3600, and at -05:30
  // it is 15:00Z, hence 19800.
  std::optional<double> offsetFromT0;  // absent: the text must not read
};

class SyncDateParse : public testing::TestWithParam<ParseCase> {};

// One body serves both kinds of case, and an absent offset turns the expectation into a refusal.
TEST_P(SyncDateParse, ReadsOrRefuses) {
  const auto& c = GetParam();
  const auto date = SyncSession::parse(c.text);
  if (!c.offsetFromT0) {
    // The streamed part is evaluated only when the expectation fails, and then date holds a value,
    // so the dereference is valid.
    EXPECT_FALSE(date) << c.text << " read as " << date->secondsSince1970();
    // Leaves here because the checks below need a date.
    return;
  }
  ASSERT_TRUE(date) << c.text;
  // Fractions are millisecond texts read as one exact division: compare exactly.
  EXPECT_EQ(date->secondsSince1970(), (t0 * 1000 + std::round(*c.offsetFromT0 * 1000)) / 1000)
      << c.text;
}

// A dot without digits is padded like any short fraction, so ".Z" reads as zero milliseconds. The
// refused forms include a text without a zone, a lower-case z, an offset without its colon, 29
// February in a year that is not a leap year, and an hour or an offset of 24.
INSTANTIATE_TEST_SUITE_P(
    Forms, SyncDateParse,
    testing::Values(
        // whole seconds, through the fallback
        ParseCase{"2025-03-01T09:30:00Z", 0}, ParseCase{"2025-03-01T09:30:00+00:00", 0},
        ParseCase{"2025-03-01T09:30:00-05:30", 19800},
        // fractions of every length: padded or cut to milliseconds, never rounded
        ParseCase{"2025-03-01T09:30:00.000Z", 0}, ParseCase{"2025-03-01T09:30:00.250Z", 0.25},
        ParseCase{"2025-03-01T09:30:00.5Z", 0.5}, ParseCase{"2025-03-01T09:30:00.12Z", 0.12},
        ParseCase{"2025-03-01T09:30:00.1239Z", 0.123},
        ParseCase{"2025-03-01T09:30:00.999999999Z", 0.999}, ParseCase{"2025-03-01T09:30:00.Z", 0},
        // numeric offsets with a fraction
        ParseCase{"2025-03-01T09:30:00.5+01:00", -3600 + 0.5},
        ParseCase{"2025-03-01T09:30:00.123456+02:00", -7200 + 0.123},
        ParseCase{"2025-03-01T09:30:00.75-00:30", 1800 + 0.75},
        // garbage
        ParseCase{"", std::nullopt}, ParseCase{"yesterday", std::nullopt},
        ParseCase{"2025-03-01", std::nullopt}, ParseCase{"2025-03-01T09:30:00", std::nullopt},
        ParseCase{"2025-03-01T09:30:00.5", std::nullopt},
        ParseCase{"2025-03-01 09:30:00Z", std::nullopt},
        ParseCase{"2025-03-01T09:30:00.5z", std::nullopt},
        ParseCase{"2025-03-01T09:30:00.5+0100", std::nullopt},
        ParseCase{"2025-03-01T09:30:00.12aZ", std::nullopt},
        ParseCase{"2025-03-01T09:30:00Z.5", std::nullopt},
        ParseCase{"2025-03-01T09:30:00.5Zjunk", std::nullopt},
        ParseCase{"2025-03-01T09:30:00Z ", std::nullopt},
        ParseCase{"2025-02-29T09:30:00Z", std::nullopt},
        ParseCase{"2025-03-01T24:00:00.000Z", std::nullopt},
        ParseCase{"2025-03-01T09:30:00.5+24:00", std::nullopt}),
    CaseNames::numberedBy(&ParseCase::text));

struct FormatCase {
  double seconds;
  // Absent when the date has no text form, which format reports with an empty optional instead of
  // throwing.
  std::optional<std::string> text;
};

class SyncDateFormat : public testing::TestWithParam<FormatCase> {};

// Rounding may carry through the larger units: 59.9996 s past 09:30 is written as 09:31:00.000,
// while 0.0004 s disappears.
TEST_P(SyncDateFormat, WritesThreeDigitsRounded) {
  EXPECT_EQ(SyncSession::format(Date::fromSecondsSince1970(GetParam().seconds)), GetParam().text)
      << std::to_string(GetParam().seconds);
}

// Times before 1970 count back from midnight, so -0.25 is 23:59:59.750 of the day before. The year
// field has four digits, which makes 9999-12-31T23:59:59.999Z the last date that can be written.
INSTANTIATE_TEST_SUITE_P(
    Forms, SyncDateFormat,
    testing::Values(FormatCase{t0, "2025-03-01T09:30:00.000Z"},
                    FormatCase{t0 + 0.25, "2025-03-01T09:30:00.250Z"},
                    // 0.1 and 0.57 are stored a hair below: cutting would print .099 and .569
                    FormatCase{t0 + 0.1, "2025-03-01T09:30:00.100Z"},
                    FormatCase{t0 + 0.57, "2025-03-01T09:30:00.570Z"},
                    FormatCase{t0 + 0.0004, "2025-03-01T09:30:00.000Z"},
                    FormatCase{t0 + 59.9996, "2025-03-01T09:31:00.000Z"},
                    FormatCase{0, "1970-01-01T00:00:00.000Z"},
                    FormatCase{-0.25, "1969-12-31T23:59:59.750Z"},
                    FormatCase{253402300799.999, "9999-12-31T23:59:59.999Z"},
                    // rounding would carry into the year 10000
                    FormatCase{253402300799.9996, std::nullopt},
                    FormatCase{std::numeric_limits<double>::quiet_NaN(), std::nullopt},
                    FormatCase{std::numeric_limits<double>::infinity(), std::nullopt}),
    CaseNames::byNumberIn(&FormatCase::seconds));

TEST(SyncDate, MillisecondDatesSurviveTheRoundTripExactly) {
  // Each date is built with one division by 1000, as the reader does it, so exact equality can be
  // asked for. The last value is one millisecond short of 24 hours after t0.
  for (const double ms : {0.0, 1.0, 123.0, 250.0, 999.0, 86399999.0}) {
    const Date date = Date::fromSecondsSince1970((t0 * 1000 + ms) / 1000);
    const auto text = SyncSession::format(date);
    ASSERT_TRUE(text);
    EXPECT_EQ(SyncSession::parse(*text), date) << *text;
  }
}

TEST(SyncDate, WholeSecondFormsAreUnchanged) {
  // The whole-second reader still refuses fractions; the new reader insists on one.
  EXPECT_FALSE(Iso8601::parseWholeSeconds("2025-03-01T09:30:00.250Z"));
  EXPECT_FALSE(Iso8601::parseFractionalSeconds("2025-03-01T09:30:00Z"));
  // The whole-second writer cuts the fraction, unlike SyncSession::format, which would carry
  // 0.9996 into the next second.
  EXPECT_EQ(Iso8601::formatWholeSeconds(at(0.999)), "2025-03-01T09:30:00Z");
  EXPECT_EQ(Iso8601::parseWholeSeconds("2025-03-01T10:30:00+01:00"), at(0));
}

// ---- schedules

TEST(SyncSchedule, ValidityAndLength) {
  // The length is cycles × focus + (cycles - 1) × break, as no break follows the last cycle: 4 ×
  // 1500 + 3 × 300 = 6900 s. It is computed for invalid schedules too, with cycles clamped to 1 to
  // 12, focus to 1 to 90 minutes and breaks to 1 to 30. So 13 cycles count as 12, 18000 + 3300 =
  // 21300 s, and 0 cycles as one. Validity is not a plain range of cycles: 4 and 12 pass but 5
  // does not.
  struct Case {
    SyncSchedule schedule;
    bool valid;
    double totalSeconds;
  };
  const Case cases[] = {
      {{1, 4, 25, 5}, true, 6900},
      {{1, 1, 90, 30}, true, 5400},
      {{1, 12, 1, 1}, true, 1380},
      {{1, 2, 25, 5}, true, 3300},
      {{1, 5, 25, 5}, false, 8700},
      {{1, 0, 25, 5}, false, 1500},
      {{1, 13, 25, 5}, false, 21300},  // cycles clamp to 12 for the length
      {{1, 4, 0, 5}, false, 4 * 60 + 3 * 300},
      {{1, 4, 91, 5}, false, 4 * 5400 + 3 * 300},
      {{1, 4, 25, 0}, false, 6000 + 3 * 60},
      {{1, 4, 25, 31}, false, 6000 + 3 * 1800},
      {{2, 4, 25, 5}, false, 6900},
      {{0, 4, 25, 5}, false, 6900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "v" << c.schedule.version << " " << c.schedule.cycles << "x"
                                    << c.schedule.focusMinutes << "/" << c.schedule.breakMinutes);
    EXPECT_EQ(c.schedule.isValid(), c.valid);
    EXPECT_EQ(c.schedule.totalSeconds(), c.totalSeconds);
  }
  // Building from a cycle count and a timing fills in version 1.
  EXPECT_EQ(SyncSchedule(4, PomodoroTiming(50, 10)), (SyncSchedule{1, 4, 50, 10}));
}

// ---- decoding

constexpr const char* validRecord = R"({
  "sessionId": "S-1", "startedAt": "2025-03-01T09:30:00Z", "endsAt": "2025-03-01T10:30:00.5Z",
  "domains": ["Example.com"], "origin": "phone"})";

struct DecodeFailure {
  const char* name;
  std::string json;
  DecodingError::Kind kind;
  // Names the member at fault, with a dot for nesting and an index for arrays, as in
  // schedule.version or domains[0]. It is empty when the text as a whole is at fault.
  std::string codingPath;
  std::string description;  // empty: not checked
};

// Inserts just after the opening brace, so validRecord must begin with that brace and have at
// least one member for the comma to separate. The added member comes first in the text.
std::string withMember(const std::string& member) {
  std::string text = validRecord;
  text.insert(1, member + ",");
  return text;
}

// Changes the first occurrence only. The searched text must be present, because find would
// otherwise return npos and replace would throw std::out_of_range.
std::string replacing(const std::string& from, const std::string& to) {
  std::string text = validRecord;
  text.replace(text.find(from), from.size(), to);
  return text;
}

class SyncSessionDecodeFailure : public testing::TestWithParam<DecodeFailure> {};

// A single bad member, even an optional one, must make decode throw instead of returning a session
// without it.
TEST_P(SyncSessionDecodeFailure, FailsTheWholeRecord) {
  const auto& c = GetParam();
  try {
    SyncSession::decode(c.json);
    // Reached only when decode returned normally. FAIL leaves the test at once and throws nothing
    // that the handler below would catch.
    FAIL() << "decoded";
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.codingPath(), c.codingPath);
    if (!c.description.empty()) {
      EXPECT_EQ(error.description(), c.description);
    }
  }
}

constexpr auto corrupted = DecodingError::Kind::dataCorrupted;
constexpr auto mismatch = DecodingError::Kind::typeMismatch;
constexpr auto missing = DecodingError::Kind::keyNotFound;
// Shared by the cases whose schedule has well-typed members but values that are not allowed. Their
// path stops at schedule, since the schedule is judged as a whole, whereas a missing or mistyped
// member inside it is reported under its own name.
const std::string badSchedule = "Unsupported or invalid Pomodoro schedule";

// A required member that is null is a type mismatch, not a missing key. An empty penaltyUntil is a
// bad date, not an absent one, although that member is optional.
INSTANTIATE_TEST_SUITE_P(
    Records, SyncSessionDecodeFailure,
    testing::Values(
        DecodeFailure{"BadStart", replacing("2025-03-01T09:30:00Z", "yesterday"), corrupted,
                      "startedAt", "not an ISO-8601 date: yesterday"},
        DecodeFailure{"BadEnd", replacing("2025-03-01T10:30:00.5Z", "2025-03-01T10:30:00.5"),
                      corrupted, "endsAt", "not an ISO-8601 date: 2025-03-01T10:30:00.5"},
        DecodeFailure{"BadPenalty", withMember(R"("penaltyUntil": "")"), corrupted, "penaltyUntil",
                      "not an ISO-8601 date: "},
        DecodeFailure{"NumericDate", replacing("\"2025-03-01T09:30:00Z\"", "1740821400"), mismatch,
                      "startedAt", ""},
        DecodeFailure{"MissingId", replacing(R"("sessionId": "S-1",)", ""), missing, "sessionId",
                      ""},
        DecodeFailure{"NullId", replacing(R"("S-1")", "null"), mismatch, "sessionId", ""},
        DecodeFailure{"MissingOrigin", replacing(R"(, "origin": "phone")", ""), missing, "origin",
                      ""},
        DecodeFailure{"DomainsNotArray", replacing(R"(["Example.com"])", R"("Example.com")"),
                      mismatch, "domains", ""},
        DecodeFailure{"DomainNotText", replacing(R"(["Example.com"])", "[7]"), mismatch,
                      "domains[0]", ""},
        DecodeFailure{
            "CyclesFive",
            withMember(
                R"("schedule": {"version":1,"cycles":5,"focusMinutes":25,"breakMinutes":5})"),
            corrupted, "schedule", badSchedule},
        DecodeFailure{
            "FocusZero",
            withMember(R"("schedule": {"version":1,"cycles":4,"focusMinutes":0,"breakMinutes":5})"),
            corrupted, "schedule", badSchedule},
        DecodeFailure{
            "Focus91",
            withMember(
                R"("schedule": {"version":1,"cycles":4,"focusMinutes":91,"breakMinutes":5})"),
            corrupted, "schedule", badSchedule},
        DecodeFailure{
            "Break31",
            withMember(
                R"("schedule": {"version":1,"cycles":4,"focusMinutes":25,"breakMinutes":31})"),
            corrupted, "schedule", badSchedule},
        DecodeFailure{
            "Version2",
            withMember(
                R"("schedule": {"version":2,"cycles":4,"focusMinutes":25,"breakMinutes":5})"),
            corrupted, "schedule", badSchedule},
        DecodeFailure{"ScheduleMissingVersion",
                      withMember(R"("schedule": {"cycles":4,"focusMinutes":25,"breakMinutes":5})"),
                      missing, "schedule.version", ""},
        DecodeFailure{
            "ScheduleFractionalCycles",
            withMember(
                R"("schedule": {"version":1,"cycles":2.5,"focusMinutes":25,"breakMinutes":5})"),
            mismatch, "schedule.cycles", ""},
        DecodeFailure{"ScheduleNotObject", withMember(R"("schedule": "4x25")"), mismatch,
                      "schedule", ""},
        DecodeFailure{"TopLevelArray", "[]", mismatch, "", ""},
        DecodeFailure{"NotJson", "{\"sessionId\":", corrupted, "", ""}),
    CaseNames::byName);

// Members are read in field order, so the bad date is reported before the bad schedule
// even though the schedule comes first in the text.
TEST(SyncSessionDecode, ReportsTheFirstBadMemberInReadingOrder) {
  // Two members are bad here, the schedule with version 9 and the end "later", so the reported
  // path tells which was read first.
  std::string text = R"({"schedule": {"version":9,"cycles":4,"focusMinutes":25,"breakMinutes":5},
    "sessionId": "S", "startedAt": "2025-03-01T09:30:00Z", "endsAt": "later",
    "domains": [], "origin": "o"})";
  try {
    SyncSession::decode(text);
    FAIL() << "decoded";
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.codingPath(), "endsAt");
  }
}

// For the optional members null means the same as leaving them out, unlike the required sessionId,
// where null is an error.
TEST(SyncSessionDecode, NullOptionalsAreAbsentAndUnknownMembersIgnored) {
  const auto session = SyncSession::decode(
      withMember(R"("penaltyUntil": null, "schedule": null, "future": {"x": 1})"));
  EXPECT_EQ(session.sessionId(), "S-1");
  EXPECT_EQ(session.startedAt(), at(0));
  // The record's end is 10:30:00.5, an hour and half a second after t0.
  EXPECT_EQ(session.endsAt(), at(3600.5));
  EXPECT_FALSE(session.penaltyUntil());
  EXPECT_FALSE(session.schedule());
  EXPECT_EQ(session.origin(), "phone");
}

TEST(SyncSessionDecode, ReadsAValidScheduleAndPenalty) {
  // The schedule's members stand in the reverse of the order encode writes them in, so they must
  // be found by name, not by position.
  const auto session = SyncSession::decode(withMember(
      R"("schedule": {"breakMinutes":5,"focusMinutes":25,"cycles":12,"version":1},
         "penaltyUntil": "2025-03-01T11:00:00+00:00")"));
  EXPECT_EQ(session.schedule(), (SyncSchedule{1, 12, 25, 5}));
  EXPECT_EQ(session.penaltyUntil(), at(5400));
}

TEST(SyncSessionDomains, AreNormalisedOnEveryWayIn) {
  const std::vector<std::string> typed{"HTTPS://Example.com/path", "www.example.com",
                                       "news.site.org:443", "not a site", " Other.NET "};
  const std::vector<std::string> expected{"example.com",       "www.example.com", "news.site.org",
                                          "www.news.site.org", "other.net",       "www.other.net"};
  EXPECT_EQ(SyncSession("S", at(0), at(60), typed, "o").domains(), expected);

  nlohmann::json json = nlohmann::json::parse(validRecord);
  json["domains"] = typed;
  EXPECT_EQ(SyncSession::fromJson(json).domains(), expected);

  LockdownState state{.endsAt = at(60), .domains = typed, .sessionId = "S"};
  EXPECT_EQ(SyncSession::from(state, "o").domains(), expected);
}

// ---- encoding

TEST(SyncSessionEncode, WritesScheduleFirstThenFieldOrder) {
  // The expected text is compared byte for byte, so the order of members and the three-digit
  // fractions are fixed here. The penalty 4000.1 s after t0 becomes 10:36:40.100Z.
  const SyncSession full("S-1", at(0.25), at(3600), {"a.com"}, "mac", at(4000.1),
                         SyncSchedule{1, 4, 25, 5});
  EXPECT_EQ(full.encode(),
            R"({"schedule":{"version":1,"cycles":4,"focusMinutes":25,"breakMinutes":5},)"
            R"("sessionId":"S-1","startedAt":"2025-03-01T09:30:00.250Z",)"
            R"("endsAt":"2025-03-01T10:30:00.000Z","domains":["a.com","www.a.com"],)"
            R"("origin":"mac","penaltyUntil":"2025-03-01T10:36:40.100Z"})");

  // Absent optionals leave no member at all, not a null, while an empty domain list is still
  // written as an array.
  const SyncSession plain("S-2", at(0), at(60), {}, "mac");
  EXPECT_EQ(plain.encode(), R"({"sessionId":"S-2","startedAt":"2025-03-01T09:30:00.000Z",)"
                            R"("endsAt":"2025-03-01T09:31:00.000Z","domains":[],"origin":"mac"})");
}

// The dates lie on whole milliseconds because the text keeps only three digits: an offset of
// 0.1237 would come back as 0.124 and compare unequal. The third session has quotes and non-ASCII
// letters, which must survive escaping.
TEST(SyncSessionEncode, RoundTripsEveryShape) {
  const SyncSession sessions[] = {
      {"S-1", at(0.25), at(3600), {"a.com"}, "mac", at(4000.125), SyncSchedule{1, 4, 25, 5}},
      {"S-2", at(-1e9 + 0.001), at(86400.999), {}, ""},
      {"Ünï-çødé \"quoted\"",
       at(0),
       at(1),
       {"b.org", "a.com"},
       "phone",
       std::nullopt,
       SyncSchedule{1, 12, 90, 30}},
  };
  for (const auto& session : sessions) {
    const std::string text = session.encode();
    EXPECT_EQ(SyncSession::decode(text), session) << text;
  }
}

TEST(SyncSessionEncode, RefusesADateItCannotWrite) {
  // The constructor accepts the NaN end, and only encode refuses it, as no date text exists for
  // it.
  const SyncSession session("S", at(0), Date::fromSecondsSince1970(NAN), {}, "o");
  try {
    session.encode();
    FAIL() << "encoded";
  } catch (const EncodingError& error) {
    EXPECT_EQ(error.codingPath(), "endsAt");
  }
}

// ---- conversion to the local record

TEST(SyncSessionAsLockdownState, EndFollowsALaterPenaltyOnly) {
  // The local end is the later of the session's end and its penalty, so a penalty before or at the
  // end changes nothing.
  struct Case {
    const char* name;
    std::optional<double> penalty;
    double end;
  };
  const Case cases[] = {
      {"none", std::nullopt, 3600},
      {"earlier", 3000, 3600},
      {"equal", 3600, 3600},
      {"later", 4200, 4200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SyncSession session("S", at(0), at(3600), {"a.com"}, "o",
                              c.penalty ? std::optional(at(*c.penalty)) : std::nullopt);
    // Now is 600 s after t0, so an end at 3600 leaves 3000 s, and a penalty at 4200 leaves 3600 s.
    // The second argument is the continuous clock reading, which the checkpoint must carry.
    const auto state = session.asLockdownState(at(600), 5000);
    EXPECT_EQ(state.endsAt, at(c.end));
    // Stops the test here if there is no checkpoint, since the next check dereferences it.
    ASSERT_TRUE(state.checkpoint);
    // No schedule: the whole remaining time is the commitment, none of it run yet.
    EXPECT_EQ(*state.checkpoint, ExpiryCheckpoint(0, 5000, c.end - 600, 0, 0, std::nullopt));
  }
}

// The anchor pairs the conversion's own moment with the continuous reading, while startedAt keeps
// the session's start 700 s earlier. Without a schedule both pomodoro fields stay empty.
TEST(SyncSessionAsLockdownState, CarriesIdentityAndAnchorsAtNow) {
  const SyncSession session("S-9", at(-100), at(3600), {"a.com"}, "o");
  const auto state = session.asLockdownState(at(600), 5000);
  EXPECT_EQ(state.sessionId, "S-9");
  EXPECT_EQ(state.startedAt, at(-100));
  EXPECT_EQ(state.domains, (std::vector<std::string>{"a.com", "www.a.com"}));
  EXPECT_EQ(state.anchor, (ExpiryAnchor{at(600), 5000}));
  EXPECT_FALSE(state.pomodoroCycles);
  EXPECT_FALSE(state.pomodoroTiming);
}

// Elapsed is the time since the start, held between 0 and the plan's 6900 s, so a clock reading
// before the start or beyond the plan cannot place the phase outside it.
TEST(SyncSessionAsLockdownState, PomodoroKeepsItsPhasePosition) {
  struct Case {
    const char* name;
    double now;
    double elapsed;
  };
  // 4 × 25/5 = 6900 s inside a session of 8000 s
  const Case cases[] = {
      {"before its start", -50, 0},      {"600 s in", 600, 600},
      {"at the plan's end", 6900, 6900}, {"past the plan", 7500, 6900},
      {"past the end", 9000, 6900},
  };
  const SyncSession session("S", at(0), at(8000), {"a.com"}, "o", std::nullopt,
                            SyncSchedule{1, 4, 25, 5});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto state = session.asLockdownState(at(c.now), 42);
    ASSERT_TRUE(state.checkpoint);
    EXPECT_EQ(state.checkpoint->elapsed, c.elapsed);
    // The duration is the time left plus the elapsed part. At 600 it is 7400 + 600 = 8000 s. At
    // 7500, with elapsed held at 6900, it is 500 + 6900 = 7400 s, and past the end only the 6900 s
    // remain.
    EXPECT_EQ(state.checkpoint->originalDuration, std::max(0.0, 8000 - c.now) + c.elapsed);
    EXPECT_EQ(state.pomodoroCycles, 4);
    EXPECT_EQ(state.pomodoroTiming, PomodoroTiming(25, 5));
  }
}

TEST(SyncSessionAsLockdownState, TimingIsClampedAndCyclesKeptAsReceived) {
  // The constructor takes a schedule that decode would refuse, so the conversion has to cope with
  // one. Focus 120 becomes 90 and break 0 becomes 1, but the 20 cycles pass through unclamped.
  const SyncSession session("S", at(0), at(8000), {}, "o", std::nullopt,
                            SyncSchedule{1, 20, 120, 0});
  const auto state = session.asLockdownState(at(0), 0);
  EXPECT_EQ(state.pomodoroCycles, 20);
  EXPECT_EQ(state.pomodoroTiming, PomodoroTiming(90, 1));
}

// ---- announcing a local record

TEST(SyncSessionFrom, StartAndScheduleOfTheLocalRecord) {
  // The 2000 is the original duration, and only the pomodoro case with a checkpoint uses it: its
  // announced start is the end minus that duration, 3600 - 2000 = 1600, not the recorded 100. The
  // elapsed 10 plays no part.
  const ExpiryCheckpoint checkpoint(10, 0, 2000, 0, 0, "boot");
  struct Case {
    const char* name;
    LockdownState state;
    Date startedAt;
    std::optional<SyncSchedule> schedule;
  };
  // Without a checkpoint the recorded start is announced, and without a start either, the end
  // stands in for it. A missing timing becomes 25/5, and the cycle count is passed on unchecked,
  // even 99.
  const Case cases[] = {
      {"plain",
       {.endsAt = at(3600), .startedAt = at(100), .checkpoint = checkpoint},
       at(100),
       std::nullopt},
      {"plain without start", {.endsAt = at(3600)}, at(3600), std::nullopt},
      {"pomodoro with checkpoint",
       {.endsAt = at(3600),
        .startedAt = at(100),
        .checkpoint = checkpoint,
        .pomodoroCycles = 2,
        .pomodoroTiming = PomodoroTiming(30, 10)},
       at(1600),
       SyncSchedule{1, 2, 30, 10}},
      {"pomodoro without checkpoint",
       {.endsAt = at(3600), .startedAt = at(100), .pomodoroCycles = 5},
       at(100),
       SyncSchedule{1, 5, 25, 5}},
      {"pomodoro without start or checkpoint",
       {.endsAt = at(3600), .pomodoroCycles = 99},
       at(3600),
       SyncSchedule{1, 99, 25, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LockdownState state = c.state;
    // Set so that the identifier can be compared: a record without one gets a new identifier on
    // every conversion.
    state.sessionId = "S";
    const auto session = SyncSession::from(state, "device-7");
    EXPECT_EQ(session.sessionId(), "S");
    EXPECT_EQ(session.startedAt(), c.startedAt);
    EXPECT_EQ(session.endsAt(), at(3600));
    EXPECT_EQ(session.origin(), "device-7");
    EXPECT_FALSE(session.penaltyUntil());
    EXPECT_EQ(session.schedule(), c.schedule);
  }
}

TEST(SyncSessionFrom, MakesAFreshUpperCaseUuidEachTime) {
  const LockdownState state{.endsAt = at(60)};
  // The fixed 4 and the 8, 9, A or B are the version and variant marks of a random UUID.
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  // The same record is converted every time, so distinct identifiers show that each call makes its
  // own.
  for (int i = 0; i < 50; ++i) {
    const auto id = SyncSession::from(state, "o").sessionId();
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// ---- server address

class ZorvAPIHostTest : public testing::Test {
 protected:
  // The base outlives a single test. TearDown also runs after a failed assertion, so an address
  // set by one test cannot leak into the next.
  void TearDown() override { ZorvAPIHost::resetBase(); }
};

// The base ends in a slash and url drops a leading one from the path, so both spellings give the
// same address without a double slash.
TEST_F(ZorvAPIHostTest, CompiledBaseIsHttpsAndTakesRelativePaths) {
  const std::string base = ZorvAPIHost::base();
  EXPECT_TRUE(base.starts_with("https://")) << base;
  EXPECT_TRUE(base.ends_with("/")) << base;
  EXPECT_EQ(ZorvAPIHost::url("v2/session"), base + "v2/session");
  EXPECT_EQ(ZorvAPIHost::url("/v2/session"), base + "v2/session");
}

TEST_F(ZorvAPIHostTest, SettableToLoopbackForTests) {
  struct Case {
    const char* address;
    std::optional<std::string> base;  // absent: refused
  };
  const Case cases[] = {
      {"http://127.0.0.1:18080", "http://127.0.0.1:18080/"},
      {"http://localhost:9/api", "http://localhost:9/api/"},
      {"http://[::1]:8443/", "http://[::1]:8443/"},
      {"https://staging.example.net/zorv/", "https://staging.example.net/zorv/"},
      {"http://api.example.net/", std::nullopt},  // plain HTTP leaves loopback: refused
      {"http://127.0.0.1.evil.net/", std::nullopt},
      {"ftp://127.0.0.1/", std::nullopt},
      {"https://user:pw@api.example.net/", std::nullopt},
      {"https://api.example.net/?x=1", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://host:port/", std::nullopt},
      {"https://a b/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // Gives every round the same known base, so a refusal can be shown to leave the earlier
    // address in force instead of a half-applied one.
    ZorvAPIHost::setBase("https://previous.example.net/");
    if (c.base) {
      ZorvAPIHost::setBase(c.address);
      EXPECT_EQ(ZorvAPIHost::base(), *c.base);
    } else {
      EXPECT_THROW(ZorvAPIHost::setBase(c.address), std::invalid_argument);
      EXPECT_EQ(ZorvAPIHost::base(), "https://previous.example.net/");
    }
  }
  // Resetting must bring back the compiled address whatever the last round set.
  ZorvAPIHost::resetBase();
  EXPECT_EQ(ZorvAPIHost::base(), ZorvAPIHost::compiledBase);
}

}  // namespace
}  // namespace zorv
