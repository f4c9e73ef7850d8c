/*
 * Follows an observation of the blocks through to what is stored and reported: settings are read
 * as present, absent or unknown, the observation is classed as a verdict, and the verdict is
 * recorded in a journal or turned into a report to sync. Throughout, the tests keep tampers, which
 * are chargeable, apart from silences, where nothing could be observed. Journal calls take the old
 * journal and return a new one, or nothing if there is no change, so the tests chain each result
 * into the next call. Times are minutes after one fixed moment.
 */
#include "zorv/phone/TamperJournal.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zorv {

// GoogleTest finds this printer through the namespace of the record's type, so it has to stand
// outside the unnamed namespace. Fixed notation matters because the default six digits would show
// times minutes apart as the same number.
static void PrintTo(const TamperRecord& record, std::ostream* os) {
  *os << std::fixed << record.key() << " " << record.firstObservedAt.secondsSince1970() << "..."
      << record.lastObservedAt.secondsSince1970();
}

namespace {

using Authorization = TamperObservation::Authorization;
using Kind = TamperRecord::Kind;
using Journal = std::vector<TamperRecord>;

constexpr double kInf = std::numeric_limits<double>::infinity();

// 10:00 on some day, and minutes after it.
Date tenPast(double minutes) { return Date::fromSecondsSince1970(1'740'823'200 + 60 * minutes); }

// Two tampers and two silences; the journal takes all four, the sync report only the tampers.
const TamperVerdict kCleared = TamperVerdict::tampered(TamperVerdict::Kind::shieldsCleared);
const TamperVerdict kRevoked = TamperVerdict::tampered(TamperVerdict::Kind::authorizationRevoked);
const TamperVerdict kUnknown =
    TamperVerdict::unobserved(TamperVerdict::Silence::authorizationUnknown);
const TamperVerdict kUnreadable =
    TamperVerdict::unobserved(TamperVerdict::Silence::shieldsUnreadable);

TEST(ShieldReadingTest, PresentFromEitherSetting) {
  struct Case {
    std::optional<bool> denyAppRemoval;
    std::optional<std::int64_t> count;
    std::optional<bool> present;
  };
  // Either setting is enough to prove the shields present: removal denied, or a count above zero.
  // One readable setting that shows nothing gives false, even when the other is missing. The
  // result is unknown only when neither could be read, and a negative count is treated like zero.
  const Case cases[] = {
      {true, std::nullopt, true},
      {true, 0, true},
      {false, std::nullopt, false},
      {false, 0, false},
      {false, 3, true},
      {false, -1, false},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, 0, false},
      {std::nullopt, 2, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ShieldReading::present(c.denyAppRemoval, c.count), c.present)
        << c.denyAppRemoval.value_or(-1) << " " << c.count.value_or(-1);
}

TEST(TamperVerdictTest, ClassifyEveryObservation) {
  struct Case {
    TamperObservation observation;
    TamperVerdict verdict;
    std::optional<Kind> journalKind;
  };
  // The order of the checks shows in the rows. With the first member false, everything else is
  // ignored and the verdict is clean. Denied authorization comes next and wins over shields that
  // still read as present. Unknown authorization is a silence even when the shields read as
  // absent. Only with approval do the shields decide: unreadable, cleared or clean.
  const Case cases[] = {
      {{false, Authorization::denied, false}, TamperVerdict::clean(), std::nullopt},
      {{false, Authorization::unknown, std::nullopt}, TamperVerdict::clean(), std::nullopt},
      {{true, Authorization::denied, true}, kRevoked, Kind::authorizationRevoked},
      {{true, Authorization::denied, std::nullopt}, kRevoked, Kind::authorizationRevoked},
      {{true, Authorization::unknown, false}, kUnknown, Kind::authorizationUnknown},
      {{true, Authorization::approved, std::nullopt}, kUnreadable, Kind::shieldsUnreadable},
      {{true, Authorization::approved, false}, kCleared, Kind::shieldsCleared},
      {{true, Authorization::approved, true}, TamperVerdict::clean(), std::nullopt},
  };
  for (const Case& c : cases) {
    const TamperVerdict verdict = TamperVerdict::classify(c.observation);
    EXPECT_TRUE(verdict == c.verdict);
    EXPECT_EQ(verdict.journalKind(), c.journalKind);
    // The verdict and the record kind must agree on what is chargeable. The kind is tested first
    // because a clean verdict has none, and the optional may not be dereferenced then.
    EXPECT_EQ(verdict.isChargeable(), c.journalKind && TamperRecord::isChargeable(*c.journalKind));
  }
}

TEST(TamperRecordTest, NamesKindsAndKeys) {
  EXPECT_EQ(rawValue(Authorization::unknown), "unknown");
  EXPECT_EQ(fromRawValue<Authorization>("denied"), Authorization::denied);
  EXPECT_EQ(fromRawValue<Authorization>("Denied"), std::nullopt);
  const auto kinds = allCases<Kind>();
  // The declaration order is compared as a whole, so a new kind has to be added here and then
  // passes through the loop below.
  EXPECT_EQ(std::vector<Kind>(kinds.begin(), kinds.end()),
            (std::vector<Kind>{Kind::authorizationRevoked, Kind::shieldsCleared,
                               Kind::authorizationUnknown, Kind::shieldsUnreadable}));
  for (Kind kind : kinds) {
    EXPECT_EQ(fromRawValue<Kind>(rawValue(kind)), kind);
    // Comparing the two answers for inequality means each kind is either chargeable or a silence,
    // never both and never neither.
    EXPECT_NE(TamperRecord::isChargeable(kind), TamperRecord::isSilence(kind));
  }
  EXPECT_EQ(fromRawValue<Kind>("clean"), std::nullopt);
  EXPECT_EQ(TamperRecord(Kind::shieldsCleared, "abc", tenPast(0), tenPast(0)).key(),
            "abc|shieldsCleared");
  // An absent session shows as a dash in the key.
  EXPECT_EQ(TamperRecord(Kind::authorizationUnknown, std::nullopt, tenPast(0), tenPast(0)).key(),
            "-|authorizationUnknown");
}

TEST(TamperRecordTest, NeverEndsBeforeItBegins) {
  // The end is given five minutes before the start, and the constructor raises it to the start.
  const TamperRecord backwards(Kind::shieldsCleared, "abc", tenPast(5), tenPast(0));
  EXPECT_EQ(backwards.firstObservedAt, tenPast(5));
  EXPECT_EQ(backwards.lastObservedAt, tenPast(5));
  // A sighting earlier than the end leaves the record as it is; only a later one moves the end.
  // The start stays in both cases.
  EXPECT_EQ(backwards.observed(tenPast(3)), backwards);
  const TamperRecord widened = backwards.observed(tenPast(9));
  EXPECT_EQ(widened.firstObservedAt, tenPast(5));
  EXPECT_EQ(widened.lastObservedAt, tenPast(9));
}

TEST(TamperRecordTest, JsonRoundTripAndRequiredMembers) {
  // Five and a half minutes are 330 s, which gives the second time in the text below. Times are
  // stored as seconds since 1970, and the members come out in alphabetical order.
  const TamperRecord record(Kind::authorizationRevoked, "abc", tenPast(0), tenPast(5.5));
  EXPECT_EQ(dumpJson(record.toJson(), JsonLayout::compact),
            R"({"firstObservedAt":1740823200.0,"kind":"authorizationRevoked",)"
            R"("lastObservedAt":1740823530.0,"sessionId":"abc"})");
  EXPECT_EQ(TamperRecord::fromJson(record.toJson()), record);
  const TamperRecord anonymous(Kind::shieldsUnreadable, std::nullopt, tenPast(0), tenPast(0));
  // An absent session leaves the member out rather than writing null, and reading the result back
  // must give an absent session again.
  EXPECT_FALSE(anonymous.toJson().contains("sessionId"));
  EXPECT_EQ(TamperRecord::fromJson(anonymous.toJson()), anonymous);
  // A stored record ending before its start is read as the constructor would build it.
  EXPECT_EQ(TamperRecord::fromJson(
                parseJson(R"({"kind":"shieldsCleared","firstObservedAt":20,"lastObservedAt":10})"))
                .lastObservedAt,
            Date::fromSecondsSince1970(20));

  struct Case {
    const char* json;
    DecodingError::Kind error;
  };
  // A missing required member, an unknown kind name and a value of the wrong type are told apart.
  // The session is optional only in being absent: if it is present as a number, that is a type
  // error and not an anonymous record. A top-level array is a type error too.
  const Case cases[] = {
      {R"({"firstObservedAt":1,"lastObservedAt":2})", DecodingError::Kind::keyNotFound},
      {R"({"kind":"shieldsCleared","lastObservedAt":2})", DecodingError::Kind::keyNotFound},
      {R"({"kind":"shieldsCleared","firstObservedAt":1})", DecodingError::Kind::keyNotFound},
      {R"({"kind":"clean","firstObservedAt":1,"lastObservedAt":2})",
       DecodingError::Kind::dataCorrupted},
      {R"({"kind":3,"firstObservedAt":1,"lastObservedAt":2})", DecodingError::Kind::typeMismatch},
      {R"({"kind":"shieldsCleared","firstObservedAt":"x","lastObservedAt":2})",
       DecodingError::Kind::typeMismatch},
      {R"({"kind":"shieldsCleared","sessionId":7,"firstObservedAt":1,"lastObservedAt":2})",
       DecodingError::Kind::typeMismatch},
      {R"([])", DecodingError::Kind::typeMismatch},
  };
  for (const Case& c : cases) {
    // The error's kind has to be inspected, which a plain check for the exception type can't do.
    // The added failure covers input that decodes without an error, and being non-fatal it lets
    // the remaining rows run.
    try {
      TamperRecord::fromJson(parseJson(c.json));
      ADD_FAILURE() << c.json;
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), c.error) << c.json;
    }
  }
  // JSON has no number for infinity, so an infinite time ends in an encoding error instead of an
  // unreadable record.
  EXPECT_THROW(
      TamperRecord(Kind::shieldsCleared, "abc", tenPast(0), Date::fromSecondsSince1970(kInf))
          .toJson(),
      EncodingError);
}

// ---------------------------------------------------------------------------------------
// TamperJournal

TEST(TamperJournalTest, OneRecordSpansRepeatedSightings) {
  // Starting from an empty journal, the first sighting creates a record that begins and ends at
  // the same minute.
  const auto first = TamperJournal::recording(kCleared, "abc", tenPast(0), {});
  ASSERT_TRUE(first);
  const auto second = TamperJournal::recording(kCleared, "abc", tenPast(5), *first);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (Journal{{Kind::shieldsCleared, "abc", tenPast(0), tenPast(5)}}));
  // Older or repeated sightings change nothing.
  EXPECT_EQ(TamperJournal::recording(kCleared, "abc", tenPast(3), *second), std::nullopt);
  // Only a strictly later time widens a record. An empty result means there is nothing new to
  // save, which is different from an empty journal.
  EXPECT_EQ(TamperJournal::recording(kCleared, "abc", tenPast(5), *second), std::nullopt);
  EXPECT_EQ(TamperJournal::recording(TamperVerdict::clean(), "abc", tenPast(9), *second),
            std::nullopt);

  // Another kind, and the same kind in another session, are records of their own; a
  // widening keeps the record where it was.
  auto journal = TamperJournal::recording(kRevoked, "abc", tenPast(6), *second);
  journal = TamperJournal::recording(kCleared, "xyz", tenPast(7), *journal);
  journal = TamperJournal::recording(kCleared, "abc", tenPast(8), *journal);
  // The widened record keeps its first position although it now has the latest end. The journal is
  // therefore ordered by when records were added, not by when they were last seen.
  EXPECT_EQ(*journal, (Journal{{Kind::shieldsCleared, "abc", tenPast(0), tenPast(8)},
                               {Kind::authorizationRevoked, "abc", tenPast(6), tenPast(6)},
                               {Kind::shieldsCleared, "xyz", tenPast(7), tenPast(7)}}));
}

TEST(TamperJournalTest, ASessionNamedDashIsNotTheAbsentSession) {
  auto journal = TamperJournal::recording(kUnreadable, std::nullopt, tenPast(0), {});
  // The dash is a real session id here, so the call must add a second record rather than widen the
  // anonymous one. Matching has to compare session and kind themselves, as the printed key is the
  // same for both.
  journal = TamperJournal::recording(kUnreadable, "-", tenPast(5), *journal);
  ASSERT_TRUE(journal);
  EXPECT_EQ(*journal, (Journal{{Kind::shieldsUnreadable, std::nullopt, tenPast(0), tenPast(0)},
                               {Kind::shieldsUnreadable, "-", tenPast(5), tenPast(5)}}));
  // Each widens its own record, though both show the key "-|shieldsUnreadable".
  journal = TamperJournal::recording(kUnreadable, std::nullopt, tenPast(9), *journal);
  EXPECT_EQ((*journal)[0].lastObservedAt, tenPast(9));
  EXPECT_EQ((*journal)[1].lastObservedAt, tenPast(5));
  EXPECT_EQ((*journal)[0].key(), (*journal)[1].key());
}

TEST(TamperJournalTest, TheLimitDropsTheOldestOnlyWhenARecordIsAdded) {
  Journal full;
  // Fills the journal to the default limit, with a session of its own for each record so that none
  // could be merged.
  for (int i = 0; i < 200; ++i)
    full.emplace_back(Kind::shieldsCleared, "s" + std::to_string(i), tenPast(i), tenPast(i));

  // The session "s199" is in the journal under another kind, so this adds a record. That makes
  // 201, the oldest, "s0", is dropped, and "s1" becomes the first.
  const auto added = TamperJournal::recording(kRevoked, "s199", tenPast(300), full);
  ASSERT_TRUE(added);
  ASSERT_EQ(added->size(), 200u);
  EXPECT_EQ(added->front().sessionId, "s1");
  EXPECT_EQ(added->back(),
            (TamperRecord{Kind::authorizationRevoked, "s199", tenPast(300), tenPast(300)}));

  // Widening adds nothing, so the full journal loses no record, not even the oldest one, which is
  // the very record being widened.
  const auto widened = TamperJournal::recording(kCleared, "s0", tenPast(300), full);
  ASSERT_TRUE(widened);
  ASSERT_EQ(widened->size(), 200u);
  EXPECT_EQ(widened->front(), (TamperRecord{Kind::shieldsCleared, "s0", tenPast(0), tenPast(300)}));

  // A limit of zero or below means no limit: all 200 records and the new one remain.
  for (std::int64_t limit : {std::int64_t{0}, std::int64_t{-5}})
    EXPECT_EQ(TamperJournal::recording(kRevoked, "new", tenPast(300), full, limit)->size(), 201u);
  // A smaller limit trims as many as needed, not just one. Of 201 records the last two stay: the
  // newest old one and the one just added.
  const auto small = TamperJournal::recording(kRevoked, "new", tenPast(300), full, 2);
  EXPECT_EQ(*small, (Journal{full.back(),
                             {Kind::authorizationRevoked, "new", tenPast(300), tenPast(300)}}));
}

TEST(TamperJournalTest, ChargeableAndSilencesBySession) {
  // Mixes tampers and silences over two named sessions and the absent one, so the filters on kind
  // and on session can each be seen at work.
  const Journal journal{
      {Kind::shieldsCleared, "abc", tenPast(0), tenPast(1)},
      {Kind::authorizationUnknown, "abc", tenPast(2), tenPast(2)},
      {Kind::authorizationRevoked, std::nullopt, tenPast(3), tenPast(3)},
      {Kind::shieldsUnreadable, std::nullopt, tenPast(4), tenPast(4)},
      {Kind::authorizationRevoked, "xyz", tenPast(5), tenPast(5)},
  };
  // A named session gets only its own records; anonymous ones are not attributed to it. With no
  // session given the filter is off, so records of every session are returned, not just the
  // anonymous ones. Both calls keep the journal's order.
  EXPECT_EQ(TamperJournal::chargeable(journal, "abc"), (Journal{journal[0]}));
  EXPECT_EQ(TamperJournal::chargeable(journal, std::nullopt),
            (Journal{journal[0], journal[2], journal[4]}));
  EXPECT_EQ(TamperJournal::silences(journal, "abc"), (Journal{journal[1]}));
  EXPECT_EQ(TamperJournal::silences(journal, std::nullopt), (Journal{journal[1], journal[3]}));
  EXPECT_TRUE(TamperJournal::chargeable(journal, "nobody").empty());
}

// ---------------------------------------------------------------------------------------
// SyncTamperReport

TEST(SyncTamperReportTest, OnlyTampersOfANamedSessionAreReported) {
  // A quarter of a second is exact in binary, so the milliseconds in the text below come out as
  // .250 without rounding doubts.
  const Date at = Date::fromSecondsSince1970(1'740'821'400.25);
  const auto report = SyncTamperReport::from(kCleared, "abc", at);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (SyncTamperReport{"abc", TamperVerdict::Kind::shieldsCleared, at}));
  // Unlike the journal's record, the report writes its time as UTC text with milliseconds, and its
  // members keep the order session, kind, time.
  EXPECT_EQ(
      report->toJson().dump(),
      R"({"sessionId":"abc","kind":"shieldsCleared","observedAt":"2025-03-01T09:30:00.250Z"})");
  EXPECT_EQ(SyncTamperReport::from(kRevoked, "abc", at)->toJson()["kind"], "authorizationRevoked");

  // A report needs a session to belong to, so an empty id is refused just like an absent one.
  // Silences and clean verdicts give no report even with a valid id, although the journal does
  // record the silences.
  EXPECT_EQ(SyncTamperReport::from(kCleared, "", at), std::nullopt);
  EXPECT_EQ(SyncTamperReport::from(kCleared, std::nullopt, at), std::nullopt);
  EXPECT_EQ(SyncTamperReport::from(kUnknown, "abc", at), std::nullopt);
  EXPECT_EQ(SyncTamperReport::from(kUnreadable, "abc", at), std::nullopt);
  EXPECT_EQ(SyncTamperReport::from(TamperVerdict::clean(), "abc", at), std::nullopt);
  // An infinite time has no calendar date to write, so encoding the report throws, as it does for
  // the journal's record.
  EXPECT_THROW(SyncTamperReport::from(kCleared, "abc", Date::fromSecondsSince1970(kInf))->toJson(),
               EncodingError);
}

}  // namespace
}  // namespace zorv
