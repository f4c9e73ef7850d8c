/*
 * Drives a HelperListener, built on the Enforcer and the queue, through the calls a client makes:
 * starting, widening, reporting, syncing and uninstalling sessions. A typical test makes a call,
 * catches the answer in a callback, and then compares it with the record read back through the
 * enforcer, the hosts file or the bytes on disk. Expected times are sums from startWall, because
 * tests move time by calls on clocks. Tests that swap the enforcer or fill in the uninstall steps
 * must build the listener again before going on.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "DaemonTestRoot.hpp"
#include "zorv/blocking/FilterPolicy.hpp"
#include "zorv/helper/HelperListener.hpp"
#include "zorv/platform/HelperDispatch.hpp"
#include "zorv/storage/RecoverableSessionRecord.hpp"
#include "zorv/sync/SyncRecords.hpp"

namespace zorv {
namespace {

using testing::DaemonTestRoot;

class SessionOperationsTest : public DaemonTestRoot {
 protected:
  // The queue has to be handed over before the base sets up, and the listener comes last because
  // it is built from the enforcer, which must exist by then.
  void SetUp() override {
    stateQueue = &queue;
    DaemonTestRoot::SetUp();
    listener = std::make_unique<HelperListener>(*enforcer, queue, uninstallSteps);
  }
  // The listener refers to the enforcer, so it goes before the base class takes its own parts
  // down.
  void TearDown() override {
    listener.reset();
    DaemonTestRoot::TearDown();
  }

  std::optional<std::string> start(std::vector<std::string> domains, std::int64_t seconds) {
    // An empty optional means success here, so the result starts as a text: a callback that never
    // ran then fails the test instead of passing as success. The callback writes to this local by
    // reference, which relies on the reply arriving before the call returns.
    std::optional<std::string> result = "no reply";
    listener->startLockdown(std::move(domains), seconds, [&](auto e) { result = std::move(e); });
    return result;
  }
  std::optional<std::string> pomodoro(std::vector<std::string> domains, std::int64_t cycles,
                                      std::int64_t focus, std::int64_t rest) {
    std::optional<std::string> result = "no reply";
    listener->startPomodoroWithTiming(std::move(domains), cycles, focus, rest,
                                      [&](auto e) { result = std::move(e); });
    return result;
  }
  StatusWithTimingReply timingStatus() {
    StatusWithTimingReply reply;
    // A value no expectation uses, so the idle test's check for 25 minutes can pass only if a
    // reply really came in.
    reply.focusMinutes = -1;
    listener->statusWithTiming([&](StatusWithTimingReply r) { reply = std::move(r); });
    return reply;
  }
  StatusWithPlanReply planStatus() {
    StatusWithPlanReply reply;
    listener->statusWithPlan([&](StatusWithPlanReply r) { reply = std::move(r); });
    return reply;
  }
  // Reads the record on the queue, in turn with the other work there. A session past its end is
  // still returned until something removes or replaces it, so a value here does not mean that
  // status calls report it as active.
  std::optional<LockdownState> stored() {
    return queue.sync([this] { return enforcer->currentState(); });
  }

  // Declared before the listener so that it is destroyed after it; the listener is given a
  // reference to this queue.
  platform::SerialQueue queue{"test.queue"};
  // Stays empty except in the uninstall test, which fills in the steps and then builds a new
  // listener with them.
  HelperListener::Uninstall uninstallSteps;
  std::unique_ptr<HelperListener> listener;
};

TEST_F(SessionOperationsTest, StartPutsTheRecordAndTheBlockInPlaceBeforeReplying) {
  EXPECT_EQ(start({"Example.com", "https://news.site.org/x"}, 600), std::nullopt);

  const auto state = stored();
  ASSERT_TRUE(state);
  // Names are lowercased, a URL is cut down to its host, and every host is followed by its www
  // form. A new session keeps the order given; joined lists are sorted instead.
  EXPECT_EQ(state->domains, (std::vector<std::string>{"example.com", "www.example.com",
                                                      "news.site.org", "www.news.site.org"}));
  EXPECT_EQ(state->endsAt, Date::fromSecondsSince1970(startWall + 600));
  EXPECT_TRUE(hostsBlocked());
  EXPECT_NE(hosts().find("0.0.0.0 www.example.com"), std::string::npos) << hosts();
  // The backup must hold the file as it was before the block's lines went in.
  EXPECT_EQ(readFile(statePath("hosts.backup")), originalHosts);
  EXPECT_TRUE(FilterPolicy::decode(readFile(policyPath())).enforcing);
  EXPECT_EQ(tickStarts, 1);

  const auto status = timingStatus();
  EXPECT_TRUE(status.active);
  EXPECT_EQ(status.endsAt, startWall + 600);
  EXPECT_EQ(status.startedAt, startWall);
  EXPECT_TRUE(status.hasAnchor);
  EXPECT_EQ(status.anchorContinuousStart, startContinuous);
  EXPECT_TRUE(status.enforcing);
  EXPECT_EQ(status.pomodoroCycles, 0);
}

TEST_F(SessionOperationsTest, InvalidSitesAreRefusedWithTheirOwnTexts) {
  EXPECT_EQ(start({"not a site", "localhost", ""}, 600), "No valid domains.");
  // No commit file means that the refusal came before anything was written.
  EXPECT_FALSE(std::filesystem::exists(statePath("lockdown.json.commit")));
  EXPECT_FALSE(hostsBlocked());

  std::optional<std::string> added = "no reply";
  // The names are checked before the session: with nothing running, a bad name gets the text about
  // sites, and only a valid one gets as far as the missing lockdown.
  listener->addDomains({"not a site"}, [&](auto e) { added = e; });
  EXPECT_EQ(added, "No valid sites.");
  listener->addDomains({"example.com"}, [&](auto e) { added = e; });
  EXPECT_EQ(added, "No active lockdown.");
}

TEST_F(SessionOperationsTest, ARunningSessionOnlyWidens) {
  ASSERT_EQ(start({"a.com"}, 3600), std::nullopt);
  clocks.advance(60);
  ASSERT_EQ(start({"b.com"}, 60), std::nullopt);  // ends earlier than the running one
  const auto state = stored();
  ASSERT_TRUE(state);
  // The second start would end at 60 + 60 = 120 seconds after startWall, so the later end, 3600,
  // is kept while the names are still added.
  EXPECT_EQ(state->endsAt, Date::fromSecondsSince1970(startWall + 3600));
  // Joined and sorted, as every widening stores them.
  EXPECT_EQ(state->domains, (std::vector<std::string>{"a.com", "b.com", "www.a.com", "www.b.com"}));
  EXPECT_NE(hosts().find("0.0.0.0 b.com"), std::string::npos);

  std::optional<std::string> added = "no reply";
  // A.com becomes a.com, which the session already has. That counts as success, and the unchanged
  // bytes show that the record was left as it was.
  const std::string before = readFile(statePath("lockdown.json.commit"));
  listener->addDomains({"A.com"}, [&](auto e) { added = e; });  // nothing new
  EXPECT_EQ(added, std::nullopt);
  EXPECT_EQ(readFile(statePath("lockdown.json.commit")), before);
  listener->addDomains({"c.com"}, [&](auto e) { added = e; });
  EXPECT_EQ(added, std::nullopt);
  EXPECT_NE(hosts().find("0.0.0.0 www.c.com"), std::string::npos);
}

TEST_F(SessionOperationsTest, AnEndedSessionIsReplacedAndNotReportedActive) {
  ASSERT_EQ(start({"a.com"}, 60), std::nullopt);
  clocks.advance(61);  // the tick has not removed it yet
  EXPECT_TRUE(stored());
  EXPECT_FALSE(timingStatus().active);
  EXPECT_FALSE(planStatus().active);
  StatusReply plain;
  // Set to true first, so that the false expected below has to come from the reply.
  plain.active = true;
  listener->status([&](StatusReply r) { plain = r; });
  EXPECT_FALSE(plain.active);

  ASSERT_EQ(start({"b.com"}, 120), std::nullopt);
  const auto state = stored();
  ASSERT_TRUE(state);
  // An ended session is replaced, not widened: a.com is gone, and the end counts from the present
  // moment, 61 + 120 = 181 seconds after startWall.
  EXPECT_EQ(state->domains, (std::vector<std::string>{"b.com", "www.b.com"}));
  EXPECT_EQ(state->endsAt, Date::fromSecondsSince1970(startWall + 61 + 120));
}

TEST_F(SessionOperationsTest, NoSessionStatusIsTheIdleReply) {
  const auto status = timingStatus();
  EXPECT_FALSE(status.active);
  EXPECT_EQ(status.endsAt, 0);
  EXPECT_TRUE(status.domains.empty());
  EXPECT_FALSE(status.hasAnchor);
  EXPECT_EQ(status.pomodoroCycles, 0);
  EXPECT_FALSE(status.enforcing);
  // The idle reply still carries a timing of 25 and 5 minutes, although it has no cycles.
  EXPECT_EQ(status.focusMinutes, 25);
  EXPECT_EQ(status.breakMinutes, 5);
}

TEST_F(SessionOperationsTest, PomodoroTimingOutsideItsRangesIsRefusedAndChangesNothing) {
  struct Case {
    std::int64_t cycles, focus, rest;
  };
  // Each case breaks one limit by one and keeps the other two values in range: cycles 1 and 13,
  // focus 91 and 0, break 0 and 31. A limit that was moved or dropped therefore shows up by
  // itself.
  for (const Case c : {Case{1, 25, 5}, Case{13, 25, 5}, Case{4, 91, 5}, Case{4, 0, 5},
                       Case{4, 25, 0}, Case{4, 25, 31}}) {
    SCOPED_TRACE(std::to_string(c.cycles) + "/" + std::to_string(c.focus) + "/" +
                 std::to_string(c.rest));
    EXPECT_EQ(pomodoro({"a.com"}, c.cycles, c.focus, c.rest),
              "Choose 2\u201312 blocks, a lock length of 1\u201390 minutes, and a break of "
              "1\u201330 minutes.");
    EXPECT_FALSE(stored());
  }
  // The plain Pomodoro method has no such check: one cycle is fine.
  std::optional<std::string> plain = "no reply";
  listener->startPomodoro({"a.com"}, 1, [&](auto e) { plain = e; });
  EXPECT_EQ(plain, std::nullopt);
  EXPECT_EQ(stored()->pomodoroCycles, 1);
}

TEST_F(SessionOperationsTest, PomodoroReportsItsPlanAndLogsItsStart) {
  ASSERT_EQ(pomodoro({"a.com"}, 4, 50, 10), std::nullopt);
  EXPECT_TRUE(log.contains(
      "Zorv helper: Pomodoro started \u2014 4 \u00d7 50 with 10-minute breaks; the daemon owns "
      "every boundary"));
  EXPECT_EQ(planStatus().pomodoroCycles, 0);  // that reply cannot carry a 50/10 timing
  const auto timing = timingStatus();
  EXPECT_EQ(timing.pomodoroCycles, 4);
  EXPECT_EQ(timing.focusMinutes, 50);
  EXPECT_EQ(timing.breakMinutes, 10);
  // Four blocks of 50 minutes are 4 * 3000 seconds, with three breaks of 600 between them: 13800
  // in all. No break follows the last block.
  EXPECT_EQ(stored()->endsAt, Date::fromSecondsSince1970(startWall + 4 * 3000 + 3 * 600));

  // No second session while this one runs, Pomodoro or plain.
  EXPECT_EQ(pomodoro({"b.com"}, 2, 25, 5), "A session is already running. It has to finish first.");
  // A Pomodoro start is refused outright where a plain start would widen a running lockdown, so
  // b.com must not have slipped into the record.
  EXPECT_EQ(stored()->domains, (std::vector<std::string>{"a.com", "www.a.com"}));
}

TEST_F(SessionOperationsTest, StandardPomodoroShowsItsCyclesInThePlanReply) {
  std::optional<std::string> result = "no reply";
  listener->startPomodoro({"a.com"}, 4, [&](auto e) { result = e; });
  ASSERT_EQ(result, std::nullopt);
  EXPECT_EQ(planStatus().pomodoroCycles, 4);
  EXPECT_TRUE(planStatus().enforcing);
}

TEST_F(SessionOperationsTest, UnreadableRecordRefusesEveryChangeAndKeepsTheBlock) {
  ASSERT_EQ(start({"a.com"}, 600), std::nullopt);
  // All three files are damaged, so that no intact copy is left to restore the session from.
  for (const char* name : {"lockdown.json", "lockdown.json.commit", "lockdown.json.mirror"})
    writeFile(statePath(name), "{ damaged");
  enforcer = makeEnforcer();  // nothing remembered in memory
  // The old listener was built on the enforcer just replaced, so a new one is needed before any
  // further call.
  listener = std::make_unique<HelperListener>(*enforcer, queue, uninstallSteps);

  EXPECT_EQ(start({"b.com"}, 60), Enforcer::recoveryText);
  EXPECT_EQ(pomodoro({"b.com"}, 2, 25, 5), Enforcer::recoveryText);
  std::optional<std::string> result;
  listener->addDomains({"b.com"}, [&](auto e) { result = e; });
  EXPECT_EQ(result, Enforcer::recoveryText);
  // The answer is about the record and not about the payload: the unreadable state is what gets
  // reported.
  listener->adoptSyncSession("{}", [&](auto e) { result = e; });
  EXPECT_EQ(result, Enforcer::recoveryText);
  EXPECT_TRUE(hostsBlocked());
  // Inactive here does not mean unblocked: the hosts file still holds the block while the status
  // cannot name a session.
  EXPECT_FALSE(timingStatus().active);

  std::optional<std::string> snapshotError;
  // An unreadable record must give an error, since a snapshot with neither data nor error is the
  // answer for no session at all.
  listener->syncSnapshot("mac", [&](auto, auto error) { snapshotError = error; });
  EXPECT_TRUE(snapshotError.has_value());
}

TEST_F(SessionOperationsTest, DuringRemovalChangesAreRefusedButSnapshotsServed) {
  ASSERT_EQ(start({"a.com"}, 600), std::nullopt);
  queue.sync([this] { enforcer->beginRemoval(); });
  EXPECT_EQ(start({"b.com"}, 60), "zorv is being uninstalled.");
  EXPECT_EQ(pomodoro({"b.com"}, 2, 25, 5), "zorv is being uninstalled.");
  std::optional<std::string> result;
  listener->addDomains({"b.com"}, [&](auto e) { result = e; });
  EXPECT_EQ(result, "zorv is being uninstalled.");
  listener->adoptSyncSession("{}", [&](auto e) { result = e; });
  EXPECT_EQ(result, "zorv is being uninstalled.");
  std::optional<ByteBuffer> snapshot;
  listener->syncSnapshot("mac", [&](auto data, auto) { snapshot = data; });
  // A snapshot changes nothing about the block, and the session is still running, so it is
  // answered during a removal.
  EXPECT_TRUE(snapshot.has_value());
}

TEST_F(SessionOperationsTest, AStateDirectoryThatCannotBeReadCountsAsUnreadable) {
  // Only "does not exist" means no session: a file where the directory belongs is damage.
  std::filesystem::create_directories(dir / "Library/Application Support");
  // Opening a path below a regular file fails with a different error from a missing file, and that
  // difference is what keeps this from passing as no session.
  writeFile(dir / "Library/Application Support/Zorv", "not a directory");
  EXPECT_EQ(start({"a.com"}, 600), Enforcer::recoveryText);
  EXPECT_FALSE(hostsBlocked());
}

TEST_F(SessionOperationsTest, ASavedSessionWhoseBlockCannotGoUpSaysSo) {
  // A directory in the place of the hosts file makes the block fail while the record can still be
  // written.
  std::filesystem::remove(dir / "etc/hosts");
  std::filesystem::create_directories(dir / "etc/hosts");
  EXPECT_EQ(start({"a.com"}, 600),
            "Your lockdown was saved. Some blocking could not be applied yet; zorv is retrying. "
            "The timer has not restarted.");
  // The session counts as running from the moment it is saved, block or no block, which is why the
  // Pomodoro below is refused.
  EXPECT_TRUE(stored());
  EXPECT_EQ(pomodoro({"b.com"}, 2, 25, 5), "A session is already running. It has to finish first.");
  std::optional<std::string> added;
  listener->addDomains({"b.com"}, [&](auto e) { added = e; });
  EXPECT_EQ(added, "Couldn't add sites: the blocks could not be applied");
}

TEST_F(SessionOperationsTest, SnapshotsGiveTheSessionAnIdentifierOnce) {
  std::optional<std::string> error = "no reply";
  std::optional<ByteBuffer> data;
  listener->syncSnapshot("mac", [&](auto d, auto e) { data = d, error = e; });
  EXPECT_EQ(data, std::nullopt);  // no session: nothing, and no error
  EXPECT_EQ(error, std::nullopt);

  ASSERT_EQ(start({"a.com"}, 600), std::nullopt);
  // A plain start stores no identifier. The first snapshot creates one and saves it in the record,
  // so that later snapshots name the same session.
  ASSERT_FALSE(stored()->sessionId);
  // An origin of 100 characters is the longest accepted here; 101 and an empty one are refused
  // below.
  listener->syncSnapshot(std::string(100, 'm'), [&](auto d, auto e) { data = d, error = e; });
  ASSERT_TRUE(data) << error.value_or("");
  const auto first = SyncSession::decode(*data);
  EXPECT_EQ(stored()->sessionId, first.sessionId());
  listener->syncSnapshot("mac", [&](auto d, auto e) { data = d, error = e; });
  EXPECT_EQ(SyncSession::decode(*data).sessionId(), first.sessionId());

  for (const std::string& origin : {std::string(101, 'm'), std::string()}) {
    listener->syncSnapshot(origin, [&](auto d, auto e) { data = d, error = e; });
    // The variable still holds the previous snapshot, so an empty value proves that the refusal
    // replaced it.
    EXPECT_EQ(data, std::nullopt);
    EXPECT_TRUE(error.has_value());
  }
}

TEST_F(SessionOperationsTest, ExchangeAdoptsThenAnswersWithAFreshSnapshot) {
  const SyncSession incoming("5B0E7F0C-3A51-4F7B-8E0B-6F3C2D1A9B8E",
                             Date::fromSecondsSince1970(startWall - 10),
                             Date::fromSecondsSince1970(startWall + 900), {"phone.com"}, "phone");
  std::optional<ByteBuffer> data;
  std::optional<std::string> error = "no reply";

  // The origin is checked before the incoming session is adopted; otherwise a call that reports an
  // error would still have started a block.
  listener->exchangeSyncSession(incoming.encode(), "",
                                [&](auto d, auto e) { data = d, error = e; });
  EXPECT_EQ(data, std::nullopt);
  EXPECT_TRUE(error.has_value());
  EXPECT_FALSE(stored());  // an empty origin adopts nothing

  listener->exchangeSyncSession(incoming.encode(), "mac",
                                [&](auto d, auto e) { data = d, error = e; });
  EXPECT_EQ(error, std::nullopt);
  ASSERT_TRUE(data);
  const auto answer = SyncSession::decode(*data);
  EXPECT_EQ(answer.sessionId(), incoming.sessionId());
  // The session keeps its identifier, but the origin is the caller's and not the incoming "phone":
  // the answer is a new snapshot and not an echo.
  EXPECT_EQ(answer.origin(), "mac");
  EXPECT_TRUE(hostsBlocked());

  // Nothing new to adopt: the same session comes back and nothing is written.
  const std::string before = readFile(statePath("lockdown.json.commit"));
  listener->exchangeSyncSession(std::nullopt, "mac", [&](auto d, auto e) { data = d, error = e; });
  EXPECT_EQ(SyncSession::decode(*data).sessionId(), incoming.sessionId());
  EXPECT_EQ(readFile(statePath("lockdown.json.commit")), before);
}

TEST_F(SessionOperationsTest, BadSyncDataIsRefusedWithoutDecodingTooMuch) {
  std::optional<std::string> result;
  // One byte more than 64 KiB. Oversized and malformed data get the same text.
  listener->adoptSyncSession(std::string(65537, ' '), [&](auto e) { result = e; });
  EXPECT_EQ(result, "Invalid sync session.");
  listener->adoptSyncSession("{\"sessionId\": 1}", [&](auto e) { result = e; });
  EXPECT_EQ(result, "Invalid sync session.");
  EXPECT_FALSE(stored());
}

TEST_F(SessionOperationsTest, UninstallIsRefusedWhileBlockedAndFinishesLater) {
  std::mutex mutex;
  std::condition_variable finished;
  bool finalRan = false;
  // The step below reads this by reference, so clearing it later lifts the refusal without
  // building another listener.
  std::optional<std::string> blockMessage = "A lockdown is active.";
  uninstallSteps.lockdownBlocksRemoval = [&] { return blockMessage; };
  // An empty result stands for a complete removal, with no message and no enforcement left, so the
  // final step may follow.
  uninstallSteps.performRemoval = [] { return HelperListener::Uninstall::Result{}; };
  uninstallSteps.finalStep = [&] {
    std::lock_guard lock(mutex);
    // Records whether the step runs on the queue, so the wait below succeeds only if it does.
    // Notifying with the lock held keeps the test from returning, and destroying these locals, in
    // the middle of the call.
    finalRan = queue.isCurrent();
    finished.notify_all();
  };
  listener = std::make_unique<HelperListener>(*enforcer, queue, uninstallSteps);

  UninstallReply reply;
  listener->uninstall([&](UninstallReply r) { reply = r; });
  EXPECT_TRUE(reply.blocked);
  EXPECT_FALSE(reply.enforcementStillActive);
  EXPECT_EQ(reply.message, "A lockdown is active.");

  blockMessage.reset();
  listener->uninstall([&](UninstallReply r) { reply = r; });
  EXPECT_FALSE(reply.blocked);
  EXPECT_EQ(reply.message, std::nullopt);
  std::unique_lock lock(mutex);
  // The final step may run before or after this point; the predicate covers both, as it is checked
  // before waiting.
  EXPECT_TRUE(finished.wait_for(lock, std::chrono::seconds(10), [&] { return finalRan; }));
}

// The socket's status replies keep the session's names encoded between calls; every one
// must still be what the method itself answers, whatever changed since the last call.
TEST_F(SessionOperationsTest, TheSocketsStatusReplyFollowsEveryChangeOfRecordAndClock) {
  const char* const selectors[] = {"statusWithReply:", "statusWithAnchorWithReply:",
                                   "statusWithPlanWithReply:", "statusWithTimingWithReply:"};
  // Both as a client reads them off the wire.
  const auto asRead = [](const HelperMethodSignature& method, const platform::WireValues& values) {
    return platform::decodeReply(method, platform::encodeReply(method, values));
  };
  // Compares the kept reply with one made by calling the method itself. A failed ASSERT leaves
  // only this lambda, so the test goes on to its next step.
  const auto expectSameAsTheMethods = [&](const std::string& when) {
    SCOPED_TRACE(when);
    for (const char* selector : selectors) {
      const auto& method = *HelperProtocol::method(selector);
      const auto cached = listener->statusReply(method);
      ASSERT_TRUE(cached) << selector;
      const auto own = platform::dispatchHelperCall(*listener, {&method, {}});
      ASSERT_TRUE(own) << selector;
      EXPECT_EQ(asRead(method, *cached), asRead(method, *own)) << selector;
    }
  };
  const auto domainsOnTheWire = [&] {
    const auto& method = *HelperProtocol::method("statusWithTimingWithReply:");
    return platform::statusFromWire(asRead(method, *listener->statusReply(method))).domains;
  };
  using Texts = std::vector<std::string>;

  expectSameAsTheMethods("no session");
  ASSERT_EQ(pomodoro({"a.com"}, 3, 50, 10), std::nullopt);
  expectSameAsTheMethods("a Pomodoro the plan reply cannot carry");
  // The names are also checked against fixed lists, because the comparison alone would pass if
  // both replies were wrong in the same way.
  EXPECT_EQ(domainsOnTheWire(), (Texts{"a.com", "www.a.com"}));

  std::optional<std::string> added = "no reply";
  listener->addDomains({"b.com"}, [&](auto e) { added = e; });
  ASSERT_EQ(added, std::nullopt);
  EXPECT_EQ(domainsOnTheWire(), (Texts{"a.com", "b.com", "www.a.com", "www.b.com"}));
  expectSameAsTheMethods("sites added");

  clocks.advance(1800);
  expectSameAsTheMethods("half an hour on, in the first break");
  clocks.sleep(600);
  expectSameAsTheMethods("after a sleep");
  clocks.setWall(Date::fromSecondsSince1970(startWall - 3600));
  expectSameAsTheMethods("the wall clock set back");
  // Puts the wall clock back in step with the time that has passed: 1800 + 600 = 2400 seconds.
  clocks.setWall(Date::fromSecondsSince1970(startWall + 2400));

  // Another writer changes the record behind this daemon's store: read afresh, new names.
  {
    auto state = *stored();
    state.domains = {"c.com", "www.c.com"};
    // A second store over the same files, so the daemon's own store is not told of the change and
    // has to notice it from the files.
    RecoverableSessionRecord other(statePath("lockdown.json"), statePath("lockdown.json.mirror"),
                                   clocks);
    other.write(state);
  }
  EXPECT_EQ(domainsOnTheWire(), (Texts{"c.com", "www.c.com"}));
  expectSameAsTheMethods("the record rewritten by another writer");

  // The session lasts 3 * 3000 + 2 * 600 = 10200 seconds, so this step of 13800 passes its end by
  // itself.
  clocks.advance(4 * 3000 + 3 * 600);
  EXPECT_TRUE(stored());
  expectSameAsTheMethods("past its end, the record not yet removed");
  // The record still holds c.com, but an ended session must not send its names, even if they were
  // kept from an earlier call.
  EXPECT_EQ(domainsOnTheWire(), Texts{});
  ASSERT_EQ(start({"d.com"}, 600), std::nullopt);
  EXPECT_EQ(domainsOnTheWire(), (Texts{"d.com", "www.d.com"}));
  expectSameAsTheMethods("a new session");

  // A restart with a new boot: a new daemon over the same record.
  clocks.reboot(60, 10, "boot-B");
  // The session for d.com was recorded under the earlier boot, so both ways of answering must now
  // cope with a start from another boot.
  enforcer = makeEnforcer();
  listener = std::make_unique<HelperListener>(*enforcer, queue, uninstallSteps);
  expectSameAsTheMethods("after a reboot");
}

}  // namespace
}  // namespace zorv
