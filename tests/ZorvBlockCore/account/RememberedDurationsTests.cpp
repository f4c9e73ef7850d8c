/*
 * Checks how remembered timer and schedule settings are encoded, merged, stored per account and
 * exchanged with the server. record merges a value into the pending entry of the token's account.
 * sync sends a usable entry with PUT, or asks with GET when there is none, and removes a sent
 * entry only once the server has taken it and it has not changed meanwhile. The fixture supplies a
 * temporary store, a fake transport whose answers are queued beforehand and used in order, and a
 * token that can change during a request.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "CaseNames.hpp"
#include "FakeHttpTransport.hpp"
#include "TemporaryDirectory.hpp"
#include "zorv/account/RememberedDurations.hpp"

namespace zorv {
namespace {

using zorv::testing::FakeHttpTransport;
using zorv::testing::TemporaryDirectory;
using Sync = RememberedDurationsSync;
using Bytes = UserDefaults::Data;

// The arguments are version, cycles, focus minutes and break minutes, in the order classicJson
// lists them.
const SyncSchedule classic(1, 4, 25, 5);
const std::string classicJson = R"({"version":1,"cycles":4,"focusMinutes":25,"breakMinutes":5})";

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// ---- the record

TEST(RememberedDurationsTest, WritesOnlyItsPresentFieldsAndReadsThemBack) {
  const RememberedDurations both{30, classic};
  EXPECT_EQ(both.encode(), R"({"timerMinutes":30,"pomodoro":)" + classicJson + "}");
  EXPECT_EQ(RememberedDurations{}.encode(), "{}");
  EXPECT_EQ(RememberedDurations::decode(both.encode()), both);
  // A null member reads as absent and an unknown one is ignored.
  EXPECT_EQ(RememberedDurations::decode(R"({"timerMinutes":null,"other":1})"),
            RememberedDurations{});
}

// There is no partial result: the first text has good minutes, yet five cycles in its schedule
// make the whole decode throw. 2.5 and the quoted 30 are neither rounded nor converted.
TEST(RememberedDurationsTest, AnInvalidScheduleOrMistypedMemberFailsTheWholeRecord) {
  for (
      const std::string text :
      {R"({"timerMinutes":30,"pomodoro":{"version":1,"cycles":5,"focusMinutes":25,"breakMinutes":5}})",
       R"({"timerMinutes":2.5})", R"({"timerMinutes":"30"})", R"({"pomodoro":[]})", "[]", ""})
    EXPECT_THROW(RememberedDurations::decode(text), DecodingError) << text;
}

TEST(RememberedDurationsTest, MergingTakesTheNewerFieldsThatArePresent) {
  const RememberedDurations minutes{30, std::nullopt}, schedule{std::nullopt, classic};
  EXPECT_EQ(minutes.merging(schedule), (RememberedDurations{30, classic}));
  EXPECT_EQ(schedule.merging(minutes), (RememberedDurations{30, classic}));
  // Where both have the field the argument wins: 45 replaces 30, while the schedule it lacks is
  // kept.
  EXPECT_EQ((RememberedDurations{30, classic}).merging({45, std::nullopt}),
            (RememberedDurations{45, classic}));
  EXPECT_EQ(minutes.merging({}), minutes);
}

// ---- recording and syncing against a fake server and real defaults files

std::optional<std::string> accountOf(const std::string& token) {
  // Tokens not listed here give no account, so a test can use a token that is present but belongs
  // to nobody.
  if (token == "tok-A") return "A";
  if (token == "tok-B") return "B";
  return std::nullopt;
}

class RememberedDurationsSyncTest : public ::testing::Test {
 protected:
  // The base is shared by the whole process, so TearDown has to undo it for later tests. It ends
  // in a slash, yet the request test expects a single slash before v2.
  void SetUp() override { ZorvAPIHost::setBase("https://api.example.test/"); }
  void TearDown() override { ZorvAPIHost::resetBase(); }

  void record(const RememberedDurations& value, std::optional<std::string> with = "tok-A") {
    Sync::record(value, with, accountOf, defaults);
  }
  // The token goes in as a function, not a value, so that sync can read it again after the answer
  // and notice a change of account.
  std::optional<RememberedDurations> sync() {
    return Sync::sync([this] { return currentToken(); }, accountOf, defaults, transport);
  }
  // The lock is held only for the copy. signIn also runs from a transport handler in the middle of
  // a sync and would block if the mutex were still held then.
  std::optional<std::string> currentToken() {
    std::lock_guard lock(mutex);
    return token;
  }
  void signIn(std::optional<std::string> next) {
    std::lock_guard lock(mutex);
    token = std::move(next);
  }
  // Gives the stored bytes unchanged, so tests can compare the exact text. Empty means no entry at
  // all, which differs from a stored {}.
  std::optional<std::string> pending(const std::string& account = "A") {
    const auto data = defaults.data(Sync::pendingKey(account));
    if (!data) return std::nullopt;
    return std::string(data->begin(), data->end());
  }

  // Declared before defaults, which builds its path from it; members are destroyed in reverse, so
  // the directory outlasts the store.
  TemporaryDirectory temp;
  StoreUserDefaults defaults{temp / "zorv", "app.zorv.lockdown"};
  FakeHttpTransport transport;
  std::mutex mutex;
  std::optional<std::string> token = "tok-A";
};

struct RecordCase {
  std::string name;
  RememberedDurations value;
  std::optional<std::string> stored;
};

class RecordValidityTest : public RememberedDurationsSyncTest,
                           public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordValidityTest, StoresOnlyAValidValue) {
  record(GetParam().value);
  EXPECT_EQ(pending(), GetParam().stored);
}

// One bad field refuses the whole value: zero minutes discard the valid schedule beside them.
// Minutes are accepted at 1 and 1440 and refused at 0 and 1441. A SyncSchedule can be built with
// five cycles or version 2, so the check has to happen when recording. A value without fields is
// valid and stored as {}.
INSTANTIATE_TEST_SUITE_P(
    Values, RecordValidityTest,
    ::testing::Values(
        RecordCase{"one minute", {1, std::nullopt}, R"({"timerMinutes":1})"},
        RecordCase{"a whole day", {1440, std::nullopt}, R"({"timerMinutes":1440})"},
        RecordCase{"zero minutes beside a valid schedule", {0, classic}, std::nullopt},
        RecordCase{"a day and a minute", {1441, std::nullopt}, std::nullopt},
        RecordCase{
            "a schedule alone", {std::nullopt, classic}, R"({"pomodoro":)" + classicJson + "}"},
        RecordCase{"five cycles", {std::nullopt, SyncSchedule(1, 5, 25, 5)}, std::nullopt},
        RecordCase{"91 focus minutes", {std::nullopt, SyncSchedule(1, 4, 91, 5)}, std::nullopt},
        RecordCase{"31 break minutes", {std::nullopt, SyncSchedule(1, 4, 25, 31)}, std::nullopt},
        RecordCase{"version 2", {std::nullopt, SyncSchedule(2, 4, 25, 5)}, std::nullopt},
        RecordCase{"nothing at all", {}, "{}"}),
    CaseNames::byName);

struct MergeCase {
  std::string name;
  std::optional<std::string> before;
  RememberedDurations value;
  RememberedDurations after;
};

class RecordMergeTest : public RememberedDurationsSyncTest,
                        public ::testing::WithParamInterface<MergeCase> {};

TEST_P(RecordMergeTest, MergesIntoWhatIsPending) {
  // Written straight to the store, because record would not produce the text that fails to decode.
  if (GetParam().before) defaults.setData(Sync::pendingKey("A"), bytes(*GetParam().before));
  record(GetParam().value);
  EXPECT_EQ(RememberedDurations::decode(*pending()), GetParam().after);
}

// An entry that cannot be decoded offers nothing to merge with, so the new value takes its place
// instead of being lost.
INSTANTIATE_TEST_SUITE_P(Entries, RecordMergeTest,
                         ::testing::Values(MergeCase{"a schedule keeps pending minutes",
                                                     R"({"timerMinutes":30})",
                                                     {std::nullopt, classic},
                                                     {30, classic}},
                                           MergeCase{"minutes keep a pending schedule",
                                                     R"({"pomodoro":)" + classicJson + "}",
                                                     {45, std::nullopt},
                                                     {45, classic}},
                                           MergeCase{"new minutes replace pending ones",
                                                     R"({"timerMinutes":30,"pomodoro":)" +
                                                         classicJson + "}",
                                                     {45, std::nullopt},
                                                     {45, classic}},
                                           MergeCase{"an entry that does not decode is replaced",
                                                     "{not json",
                                                     {45, std::nullopt},
                                                     {45, std::nullopt}},
                                           MergeCase{"an empty value leaves the entry as it was",
                                                     R"({"timerMinutes":30})",
                                                     {},
                                                     {30, std::nullopt}}),
                         CaseNames::byName);

TEST_F(RememberedDurationsSyncTest, RecordNeedsASignedInAccount) {
  record({30, std::nullopt}, std::nullopt);
  record({30, std::nullopt}, "tok-unknown");
  // Must be checked before the next record, which creates the folder.
  EXPECT_FALSE(std::filesystem::exists(temp / "zorv"));
  record({30, std::nullopt}, "tok-B");
  EXPECT_EQ(pending("B"), R"({"timerMinutes":30})");
  EXPECT_EQ(pending("A"), std::nullopt);
}

// Two threads that each record their own field: with the merge done as one locked
// change of the defaults, the entry ends holding both.
TEST_F(RememberedDurationsSyncTest, ConcurrentRecordsLoseNeitherField) {
  // Minutes rise to 6 and the schedule stays the same, so the end state is known however the
  // threads interleave. Without the lock both could read the same entry, and the later write would
  // drop the other's field.
  std::thread minutes([&] {
    for (int i = 1; i <= 6; ++i) record({i, std::nullopt});
  });
  for (int i = 0; i < 6; ++i) record({std::nullopt, classic});
  minutes.join();
  EXPECT_EQ(RememberedDurations::decode(*pending()), (RememberedDurations{6, classic}));
}

// No test records 50 minutes, so this value in a result can only have come from the server.
const std::string serverJson = R"({"timerMinutes":50,"pomodoro":)" + classicJson + "}";
const RememberedDurations server{50, classic};

TEST_F(RememberedDurationsSyncTest, WithNothingPendingItGetsTheServersPreferences) {
  transport.thenAnswer(200, serverJson);
  EXPECT_EQ(sync(), server);
  EXPECT_EQ(transport.requests(),
            (std::vector<HttpRequest>{{.method = "GET",
                                       .url = "https://api.example.test/v2/preferences",
                                       .headers = {{"Authorization", "Bearer tok-A"},
                                                   {"Content-Type", "application/json"}},
                                       .timeout = std::chrono::seconds(10)}}));
  // The fetched value is only returned; a sync with nothing pending writes no file.
  EXPECT_FALSE(std::filesystem::exists(temp / "zorv"));
}

TEST_F(RememberedDurationsSyncTest, APendingEntryIsPutAsStoredAndRemovedOnceTaken) {
  // The schedule comes first here, while encode puts the minutes first, so decoding and encoding
  // again would alter the body and fail the test.
  const std::string stored = R"({"pomodoro":)" + classicJson + R"(,"timerMinutes":25})";
  defaults.setData(Sync::pendingKey("A"), bytes(stored));
  transport.thenAnswer(200, serverJson);
  EXPECT_EQ(sync(), server);
  ASSERT_EQ(transport.requests().size(), 1u);
  EXPECT_EQ(transport.requests()[0].method, "PUT");
  EXPECT_EQ(transport.requests()[0].body, stored);
  EXPECT_EQ(pending(), std::nullopt);
}

struct FailedAnswer {
  std::string name;
  // A function, because the rows exist before the fixture and its transport do.
  std::function<void(FakeHttpTransport&)> arrange;
};

class SyncFailureTest : public RememberedDurationsSyncTest,
                        public ::testing::WithParamInterface<FailedAnswer> {};

// And the flag is down again after it: the next sync is sent.
TEST_P(SyncFailureTest, YieldsNothingAndKeepsTheEntry) {
  record({30, std::nullopt});
  GetParam().arrange(transport);
  EXPECT_EQ(sync(), std::nullopt);
  EXPECT_EQ(pending(), R"({"timerMinutes":30})");
  transport.thenAnswer(200, serverJson);
  EXPECT_EQ(sync(), server);
  EXPECT_EQ(pending(), std::nullopt);
}

// The refusal row carries a good body, so its status alone must decide. The out-of-range rows have
// status 200, so the body must be checked too, and a bad value is refused, not cut down to fit.
INSTANTIATE_TEST_SUITE_P(
    Answers, SyncFailureTest,
    ::testing::Values(
        FailedAnswer{"no answer", [](auto& t) { t.thenFail(); }},
        FailedAnswer{"a refusal", [](auto& t) { t.thenAnswer(400, serverJson); }},
        FailedAnswer{"a server error", [](auto& t) { t.thenAnswer(500); }},
        FailedAnswer{"minutes out of range",
                     [](auto& t) { t.thenAnswer(200, R"({"timerMinutes":2000})"); }},
        FailedAnswer{
            "an invalid schedule",
            [](auto& t) {
              t.thenAnswer(
                  200,
                  R"({"pomodoro":{"version":2,"cycles":4,"focusMinutes":25,"breakMinutes":5}})");
            }},
        FailedAnswer{"a body that is not json", [](auto& t) { t.thenAnswer(200, "<html>"); }}),
    CaseNames::byName);

TEST_F(RememberedDurationsSyncTest, WithoutAnAccountNothingIsSent) {
  for (const auto& who :
       {std::optional<std::string>(), std::optional<std::string>("tok-unknown")}) {
    signIn(who);
    EXPECT_EQ(sync(), std::nullopt);
  }
  EXPECT_TRUE(transport.requests().empty());
}

class SyncAccountChangeTest : public RememberedDurationsSyncTest,
                              public ::testing::WithParamInterface<std::optional<std::string>> {};

TEST_P(SyncAccountChangeTest, DuringTheRequestYieldsNothingAndRemovesNothing) {
  record({30, std::nullopt});
  // The handler runs while the request is under way, so the account changes after sync has chosen
  // A and before it handles the answer.
  transport.then([&](const HttpRequest&) {
    signIn(GetParam());
    return HttpResponse{200, serverJson};
  });
  EXPECT_EQ(sync(), std::nullopt);
  EXPECT_EQ(pending(), R"({"timerMinutes":30})");
}

INSTANTIATE_TEST_SUITE_P(Changes, SyncAccountChangeTest,
                         ::testing::Values(std::nullopt, "tok-B", "tok-unknown"),
                         [](const auto& info) {
                           return info.param ? CaseNames::identifier(*info.param) : "signed_out";
                         });

// An entry the server would refuse on every sync is dropped, and the server's value
// fetched instead.
TEST_F(RememberedDurationsSyncTest, APendingEntryThatCannotBeSentIsRemovedAndTheServerAsked) {
  // The first text is no JSON, the second is JSON with minutes out of range; both must be
  // discarded before a request is built.
  for (const std::string stored : {"{not json", R"({"timerMinutes":2000})"}) {
    defaults.setData(Sync::pendingKey("A"), bytes(stored));
    transport.thenAnswer(200, serverJson);
    EXPECT_EQ(sync(), server) << stored;
    EXPECT_EQ(pending(), std::nullopt) << stored;
  }
  for (const auto& request : transport.requests()) EXPECT_EQ(request.method, "GET");
}

// The fake server holds its first answer until the test has recorded from its own thread.
class SyncWhileRecordingTest : public RememberedDurationsSyncTest {
 protected:
  // Usable once per test, since a promise can be set once and its future taken once. The handler
  // blocks the sync, so the test must run sync on another thread and set release before waiting
  // for its result.
  void holdFirstAnswer() {
    transport.then([this](const HttpRequest&) {
      arrived.set_value();
      release.get_future().wait();
      return HttpResponse{200, serverJson};
    });
  }
  std::promise<void> arrived, release;
};

// The first PUT carries 30. When it is answered the entry holds 45, so it is not removed but sent
// in a second PUT, and that answer empties it.
TEST_F(SyncWhileRecordingTest, ARecordDuringThePutIsSentInASecondRequest) {
  record({30, std::nullopt});
  holdFirstAnswer();
  transport.thenAnswer(200, serverJson);
  auto result = std::async(std::launch::async, [this] { return sync(); });
  // Waiting here makes sure that 30 is already on its way when 45 is recorded; otherwise a single
  // request could carry 45.
  arrived.get_future().wait();
  record({45, std::nullopt});
  release.set_value();
  EXPECT_EQ(result.get(), server);
  const auto requests = transport.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"timerMinutes":30})");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].body, R"({"timerMinutes":45})");
  EXPECT_EQ(pending(), std::nullopt);
}

// There is one resend and no more. The GET is followed by a PUT of 45, during which 60 is
// recorded; sync then ends without a result and leaves 60 for the next call.
TEST_F(SyncWhileRecordingTest, AnEntryThatChangesDuringTheResendStays) {
  holdFirstAnswer();  // a GET: nothing pending yet
  // Recording in the middle of the request works only if sync holds no lock that record needs
  // while it waits for an answer.
  transport.then([this](const HttpRequest&) {
    record({60, std::nullopt});
    return HttpResponse{200, serverJson};
  });
  auto result = std::async(std::launch::async, [this] { return sync(); });
  arrived.get_future().wait();
  record({45, std::nullopt});
  release.set_value();
  EXPECT_EQ(result.get(), std::nullopt);
  const auto requests = transport.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[1].body, R"({"timerMinutes":45})");
  EXPECT_EQ(pending(), R"({"timerMinutes":60})");
}

TEST_F(SyncWhileRecordingTest, ASecondSyncMeanwhileYieldsNothingWithoutARequest) {
  holdFirstAnswer();
  auto first = std::async(std::launch::async, [this] { return sync(); });
  arrived.get_future().wait();
  auto second = std::async(std::launch::async, [this] { return sync(); });
  // Read while the first answer is still held, so a second sync that waited its turn would hang
  // here.
  EXPECT_EQ(second.get(), std::nullopt);
  EXPECT_EQ(transport.requests().size(), 1u);
  release.set_value();
  EXPECT_EQ(first.get(), server);
}

}  // namespace
}  // namespace zorv
