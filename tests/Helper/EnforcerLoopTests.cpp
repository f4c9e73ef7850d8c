// The enforcement loop: what the daemon does at launch and on each tick with the stored
// session, the clocks and the machine's blocking, and in what order.

#include "CaseNames.hpp"
#include "EnforcerTestSupport.hpp"
#include "zorv/record/Expiry.hpp"

namespace zorv {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::EnforcerRig;
using testing::flushAnchor;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::readText;
using testing::writeText;
using Kind = RecoverableSessionRecord::Read::Kind;

using testing::deleteRecord;
using testing::writeCheckpoint;
using testing::writeHosts;
using testing::writeJournal;
using testing::writePolicy;

// Logged once the re-anchored record has been saved; while saving fails, the line stays out of the
// log.
const std::string reanchoredLine =
    "Zorv helper: re-anchored lockdown after reboot to what is LEFT of the commitment; expiry "
    "cannot be shortened by wall-clock changes";
// Only the start of the line. The reason for the failure follows it, so tests look for lines that
// start with this text.
const std::string ledgerFailure = "Zorv helper: couldn't persist the monotonic progress ledger: ";

bool contains(const std::vector<std::string>& events, const std::string& event) {
  return std::find(events.begin(), events.end(), event) != events.end();
}

// ---------------------------------------------------------------- order of effects

TEST(EnforcerOrder, TheRecordComesFirstTheFilterBeforeTheHostsBlockAndTheRecordGoesLast) {
  EnforcerRig rig;
  rig.startSession({"example.com"}, 60);
  // advance moves the clocks without running the loop, unlike runFor, so the new daemon finds a
  // second of progress that nobody has saved.
  rig.clocks.advance(1);
  rig.restart();
  // Drops what setting up the session left in the trace, so the order checked below is that of the
  // launch alone.
  rig.trace.clear();

  rig.enforcer().reconcileOnLaunch();

  // The second the session has run is its only change: the checkpoint carries it.
  EXPECT_THAT(rig.trace.only({writeJournal, writeCheckpoint, writePolicy, writeHosts}),
              ElementsAre(writeCheckpoint, writePolicy, writeHosts));
  EXPECT_TRUE(rig.hostsBlocked());
  EXPECT_TRUE(rig.policy().enforcing);
  // appliedEnforcement has three answers: true while blocking, false after storage recovery, and
  // no value once a session has ended normally. Comparing with true rules out both others.
  EXPECT_EQ(rig.enforcer().appliedEnforcement(), true);
  EXPECT_EQ(rig.tickStarts, 1);

  // With the second before the launch this makes 59 of the 60 seconds, the last moment at which
  // the block must still stand.
  rig.runFor(58);
  EXPECT_TRUE(rig.hostsBlocked());
  rig.trace.clear();
  rig.runFor(1);

  // The hosts block and the packet filter come down, then the filter relaxes, and only
  // then is the record deleted (tombstone first, then the copies).
  EXPECT_THAT(rig.trace.only({writeHosts, flushAnchor, writePolicy, writeJournal, deleteRecord}),
              ElementsAre(writeHosts, flushAnchor, writePolicy, writeJournal, deleteRecord));
  EXPECT_FALSE(rig.hostsBlocked());
  // The relaxed policy: no session, not enforcing, the current boot, and 0 for
  // allowUntilContinuous.
  EXPECT_EQ(rig.policy(), (FilterPolicy{std::nullopt, false, "boot-A", 0}));
  EXPECT_EQ(rig.storedRecord().kind(), Kind::missing);
  EXPECT_FALSE(rig.enforcer().idleCleanupNeeded());
  EXPECT_EQ(rig.enforcer().appliedEnforcement(), std::nullopt);
  EXPECT_THAT(rig.enforcer().appliedDomains(), IsEmpty());
}

TEST(EnforcerOrder, ALaunchAfterTheEndRemovesTheSessionInsteadOfBlocking) {
  EnforcerRig rig;
  rig.startSession({"example.com"}, 60);
  rig.restart();
  // One second past the 60 s length, with no loop running in between, so the launch itself has to
  // notice the end.
  rig.clocks.advance(61);

  rig.enforcer().reconcileOnLaunch();

  EXPECT_THAT(rig.trace.only({writeHosts, writePolicy, deleteRecord}),
              ElementsAre(writeHosts, writePolicy, deleteRecord));
  EXPECT_EQ(rig.hostsText(), EnforcerRig::originalHosts);
  EXPECT_EQ(rig.storedRecord().kind(), Kind::missing);
  // The tick starts although no session is left, since the loop also looks after the idle machine.
  EXPECT_EQ(rig.tickStarts, 1);
}

// ---------------------------------------------------------------- the clocks

TEST(EnforcerClocks, ASessionEndsByTheContinuousClockWhateverTheWallClockSays) {
  // A day back and a day ahead, each far more than the 600 s session, so an end judged by the wall
  // clock would come at once or much too late.
  for (const double shift : {-86400.0, 86400.0}) {
    SCOPED_TRACE(shift);
    EnforcerRig rig;
    rig.startSession({"example.com"}, 600);
    rig.enforcer().reconcileOnLaunch();
    rig.runFor(100);
    rig.clocks.setWall(rig.clocks.wall() + shift);

    rig.runFor(1);
    EXPECT_TRUE(rig.hostsBlocked());
    EXPECT_EQ(rig.storedRecord().kind(), Kind::session);
    // 100 + 1 + 498 makes 599 s on the continuous clock, still blocked; the one second after that
    // completes the 600.
    rig.runFor(498);
    EXPECT_TRUE(rig.hostsBlocked());
    EXPECT_TRUE(rig.policy().enforcing);
    rig.runFor(1);
    EXPECT_FALSE(rig.hostsBlocked());
    EXPECT_EQ(rig.storedRecord().kind(), Kind::missing);
    EXPECT_THAT(rig.log.lines(), IsEmpty());
  }
}

TEST(EnforcerClocks, TheLedgerIsWrittenAtMostOnceEveryTenSecondsAndAFailureWaitsAsLong) {
  for (const bool journalWritable : {true, false}) {
    SCOPED_TRACE(journalWritable);
    EnforcerRig rig;
    rig.startSession({"example.com"}, 3600);
    rig.enforcer().reconcileOnLaunch();
    // A directory at the journal's path makes writing the journal fail. It is planted after the
    // launch, so only the ticks meet it.
    if (!journalWritable) testing::plantDirectory(rig.journal());

    std::vector<int> attempts;
    for (int second = 1; second <= 35; ++second) {
      rig.trace.clear();
      // A failed attempt may leave no write in the trace, so it is recognised by a new failure
      // line in the log. The count is taken before the tick for that comparison.
      const auto failuresBefore = testing::linesStartingWith(rig.log, ledgerFailure).size();
      rig.runFor(1);
      const bool failed =
          testing::linesStartingWith(rig.log, ledgerFailure).size() > failuresBefore;
      const auto events = rig.trace.events();
      if (contains(events, writeJournal) || contains(events, writeCheckpoint) || failed)
        attempts.push_back(second);
    }
    // Attempts come ten seconds apart whether they succeed or fail. A failure that was retried on
    // every tick would add 2, 3 and so on to the list.
    EXPECT_THAT(attempts, ElementsAre(1, 11, 21, 31));
    // Failing or not, the session stays blocked.
    EXPECT_TRUE(rig.hostsBlocked());
  }
}

TEST(EnforcerClocks, ATickWithNothingNewWritesNothingAndALedgerWriteOnlyTheCheckpoint) {
  EnforcerRig rig;
  rig.startSession({"example.com", "slack.com"}, 3600);
  rig.enforcer().reconcileOnLaunch();
  // Takes in the ledger write of the first second, so the next one is due at second 11 and the
  // nine ticks from 2 to 10 have nothing to write.
  rig.runFor(1);
  rig.commands.clear();
  rig.trace.clear();

  rig.runFor(9);
  EXPECT_THAT(rig.trace.events(), IsEmpty());
  EXPECT_THAT(rig.commands.commands(), IsEmpty());

  const auto policyBefore = readText(rig.policyFile());
  rig.runFor(1);
  EXPECT_THAT(rig.trace.events(), ElementsAre(writeCheckpoint));
  EXPECT_THAT(rig.commands.commands(), IsEmpty());
  // The policy holds the session as it last changed, from which the filter counts the very
  // same time on the continuous clock.
  const auto current = rig.enforcer().currentState();
  ASSERT_TRUE(current);
  EXPECT_EQ(readText(rig.policyFile()), policyBefore);
  const auto published = rig.policy().state;
  ASSERT_TRUE(published);
  // Giving the published state the current checkpoint must make the two equal, which shows that
  // the checkpoint is the only part in which the policy may lag behind.
  EXPECT_EQ(published->withCheckpoint(current->checkpoint), *current);
  // One reading serves both sides, so the remaining times are compared at the same instant.
  const auto now = rig.clocks.read();
  EXPECT_EQ(
      Duration::remainingGuarded(*published, published->anchor, now.wall, now.continuous,
                                 now.bootId),
      Duration::remainingGuarded(*current, current->anchor, now.wall, now.continuous, now.bootId));

  // The policy is put back at once when it disappears.
  std::filesystem::remove(rig.policyFile());
  rig.runFor(1);
  EXPECT_TRUE(rig.policy().enforcing);

  // The reaper is given the names that name an application, the only ones it looks at.
  ASSERT_FALSE(rig.reaps.empty());
  EXPECT_THAT(rig.reaps.back(), ElementsAre("slack.com", "www.slack.com"));
}

// One daemon lives through many lockdowns: each one's applications are the ones killed,
// not those of the first lockdown the daemon saw.
TEST(EnforcerReaper, EachLockdownInTheSameDaemonHandsTheReaperItsOwnApplications) {
  EnforcerRig rig;
  rig.startSession({"example.com", "slack.com"}, 30);
  rig.enforcer().reconcileOnLaunch();
  rig.runFor(5);
  ASSERT_FALSE(rig.reaps.empty());
  EXPECT_THAT(rig.reaps.back(), ElementsAre("slack.com", "www.slack.com"));

  // 45 s in all, well past the 30 s of the first lockdown, so it has ended before the next one
  // starts.
  rig.runFor(40);
  ASSERT_FALSE(rig.hostsBlocked());
  rig.reaps.clear();
  // There is no restart between the lockdowns, so names kept from the first one would turn up in
  // the check below.
  rig.startSession({"discord.com", "example.org"}, 60);
  rig.runFor(5);
  ASSERT_TRUE(rig.hostsBlocked());
  ASSERT_FALSE(rig.reaps.empty());
  EXPECT_THAT(rig.reaps.back(), ElementsAre("discord.com", "www.discord.com"));

  // And a lockdown that names no application leaves the reaper nothing to look for.
  rig.runFor(60);
  rig.reaps.clear();
  rig.startSession({"example.net"}, 60);
  rig.runFor(5);
  // The reaper is still called for this lockdown, only with an empty list; leaving out the call
  // would fail here.
  ASSERT_FALSE(rig.reaps.empty());
  EXPECT_THAT(rig.reaps.back(), IsEmpty());
}

TEST(EnforcerClocks, ARestartReanchorsTheRecordAtOnceAndCountsOnlyTheTimeTheMachineRan) {
  EnforcerRig rig;
  rig.startSession({"example.com"}, 600);
  rig.enforcer().reconcileOnLaunch();
  rig.runFor(200);  // the last checkpoint was at 191 s
  const Date beforeRestart = rig.clocks.wall();

  // The machine is off for 3600 s and comes back with a new boot id and the continuous clock at
  // 30, which is why the new anchor below pairs the wall time with 30.
  rig.reboot(3600, "boot-B", 30);
  rig.trace.clear();
  rig.enforcer().reconcileOnLaunch();

  EXPECT_TRUE(rig.log.contains(reanchoredLine));
  EXPECT_THAT(rig.trace.only({writeJournal, writePolicy, writeHosts}),
              ElementsAre(writeJournal, writePolicy, writeHosts));
  const auto stored = rig.storedRecord();
  ASSERT_EQ(stored.kind(), Kind::session);
  const LockdownState& state = *stored.state();
  EXPECT_EQ(state.anchor, (ExpiryAnchor{rig.clocks.wall(), 30}));
  ASSERT_TRUE(state.checkpoint);
  EXPECT_EQ(state.checkpoint->bootId, "boot-B");
  // Only saved progress counts. The nine seconds between the checkpoint at 191 and the restart at
  // 200 have to be served again, and the hour switched off counts for nothing.
  EXPECT_EQ(state.checkpoint->elapsed, 191);
  // The hour the machine was off lengthens the wall-clock end by the same hour.
  EXPECT_EQ(state.endsAt, rig.clocks.wall() + 409);
  // Measured from before the restart, 400 s were left. An end no later than that would mean the
  // downtime had been taken off the commitment.
  EXPECT_GT(state.endsAt, beforeRestart + 400);

  // 600 - 191 leaves 409 s: blocked after 408 of them, lifted with the next.
  rig.runFor(408);
  EXPECT_TRUE(rig.hostsBlocked());
  rig.runFor(1);
  EXPECT_FALSE(rig.hostsBlocked());
  EXPECT_EQ(rig.storedRecord().kind(), Kind::missing);
}

TEST(EnforcerClocks, RestartsWithoutProgressLengthenTheEndOnlyWithinTheSessionsOwnLength) {
  EnforcerRig rig;
  rig.startSession({"example.com"}, 600);
  rig.enforcer().reconcileOnLaunch();
  rig.runFor(100);  // the last checkpoint was at 91 s
  rig.reboot(3600, "boot-B");
  rig.enforcer().reconcileOnLaunch();

  // Straight into another restart, before a second has run: the downtime is still made up
  // once, out of a budget as long as the session itself...
  rig.reboot(7200, "boot-C");
  rig.enforcer().reconcileOnLaunch();
  const auto charged = *rig.storedRecord().state();
  // 600 - 91 leaves 509 s, counted anew from the wall time after this restart.
  EXPECT_EQ(charged.endsAt, rig.clocks.wall() + 509);
  EXPECT_EQ(charged.checkpoint->overlockGranted, 509);

  // ...which the next one would overdraw, so the end stays where it was.
  rig.reboot(7200, "boot-D");
  rig.enforcer().reconcileOnLaunch();
  const auto refused = *rig.storedRecord().state();
  // Of the 600 s budget 509 are spent, and the 91 left cannot cover another 509. The stored end
  // has by now passed on the wall clock, because 7200 s of downtime exceed the 509 s, yet the
  // block stays up.
  EXPECT_EQ(refused.endsAt, charged.endsAt);
  EXPECT_EQ(refused.checkpoint->bootId, "boot-D");
  // Neither restart adds to the progress, as no second ran between them that was saved.
  EXPECT_EQ(refused.checkpoint->elapsed, 91);
  EXPECT_TRUE(rig.hostsBlocked());

  // Either way the session runs for exactly what was left of it on the continuous clock.
  rig.runFor(508);
  EXPECT_TRUE(rig.hostsBlocked());
  rig.runFor(1);
  EXPECT_FALSE(rig.hostsBlocked());
}

TEST(EnforcerClocks, AnUnsavedReanchoringKeepsTheBlockAndDefersTheEnd) {
  EnforcerRig rig;
  // The daemon stopped just as the session reached its length, before it could remove it.
  const Date start = rig.clocks.wall() - 60;
  // All 60 s have been served: the anchor stands at 4940 on the continuous clock and the
  // checkpoint at 5000.
  const LockdownState ended{
      .endsAt = start + 60,
      .domains = {"example.com"},
      .startedAt = start,
      .anchor = ExpiryAnchor{start, 4940},
      .checkpoint = ExpiryCheckpoint(60, 5000, 60, 0, 0, "boot-A"),
  };
  // Written straight to the store, so no loop gets to see the finished session and remove it
  // before the restart.
  rig.enforcer().records().write(ended);
  rig.reboot(600, "boot-B");
  // Planted only after the record is stored, so that storing works and just the re-anchoring after
  // the restart fails.
  testing::plantDirectory(rig.journal());

  rig.enforcer().reconcileOnLaunch();
  // Although the full length has been served, the end is not acted on while the re-anchored record
  // cannot be saved.
  EXPECT_TRUE(rig.hostsBlocked());
  EXPECT_EQ(rig.enforcer().appliedEnforcement(), true);
  EXPECT_EQ(testing::linesStartingWith(rig.log, ledgerFailure).size(), 1u);
  EXPECT_FALSE(rig.log.contains(reanchoredLine));
  EXPECT_EQ(rig.tickStarts, 1);

  rig.runFor(5);
  EXPECT_TRUE(rig.hostsBlocked());
  EXPECT_TRUE(std::filesystem::exists(rig.primary()));
  EXPECT_THAT(rig.reaps, IsEmpty());

  // Once the record can be saved, the end is judged, and it has passed.
  std::filesystem::remove_all(rig.journal());
  // The launch failed to save six seconds ago, so this retry does not wait out the ten seconds
  // between ledger writes. The same tick saves the record, finds the session over and removes it.
  rig.runFor(1);
  EXPECT_TRUE(rig.log.contains(reanchoredLine));
  EXPECT_FALSE(rig.hostsBlocked());
  EXPECT_EQ(rig.storedRecord().kind(), Kind::missing);
}

// ---------------------------------------------------------------- ending and failing

TEST(EnforcerEnd, AnEndThatCannotBeLiftedKeepsEverythingAndRetriesEverySecond) {
  EnforcerRig rig;
  // Larger than the write limit below; the record and the policy stay well under it.
  writeText(rig.hosts(), std::string(EnforcerRig::originalHosts) + std::string(20000, '#') + "\n");
  rig.startSession({"example.com"}, 10);
  rig.enforcer().reconcileOnLaunch();
  ASSERT_TRUE(rig.hostsBlocked());
  {
    // Holds only inside this block. The hosts file, with more than 20000 bytes, cannot be written
    // under a limit of 8192.
    testing::FileSizeLimit limit(8192);
    rig.runFor(12);
  }
  // The hosts file is the first thing an end has to write. When that fails, the policy goes on
  // enforcing and the record stays, so a later tick can start the end again.
  EXPECT_TRUE(rig.hostsBlocked());
  EXPECT_TRUE(rig.policy().enforcing);
  EXPECT_EQ(rig.storedRecord().kind(), Kind::session);
  std::size_t retries = 0;
  for (const auto& line : rig.log.lines())
    if (line == "Zorv helper: expiry cleanup failed; will retry") ++retries;
  // The session ends at second 10 and the loop runs for 12, so seconds 10, 11 and 12 each try
  // once.
  EXPECT_EQ(retries, 3u);
  EXPECT_TRUE(rig.enforcer().idleCleanupNeeded());

  rig.runFor(1);
  EXPECT_FALSE(rig.hostsBlocked());
  EXPECT_EQ(rig.storedRecord().kind(), Kind::missing);
  EXPECT_FALSE(rig.policy().enforcing);
}

TEST(EnforcerEnd, ARecordThatCannotBeDeletedIsReportedAndRetried) {
  EnforcerRig rig;
  rig.startSession({"example.com"}, 10);
  rig.enforcer().reconcileOnLaunch();
  rig.runFor(9);
  // The tombstone cannot be written; the copies still hold the session.
  testing::plantDirectory(rig.journal());
  rig.runFor(1);
  // The blocking comes down before the record is deleted, so a failing deletion does not hold the
  // user beyond the end.
  EXPECT_FALSE(rig.hostsBlocked());
  EXPECT_EQ(testing::linesStartingWith(
                rig.log, "Zorv helper: enforcement is down but state cleanup failed: ")
                .size(),
            1u);
  EXPECT_TRUE(rig.log.contains("Zorv helper: expiry cleanup failed; will retry"));

  std::filesystem::remove_all(rig.journal());
  rig.runFor(1);
  EXPECT_EQ(rig.storedRecord().kind(), Kind::missing);
  EXPECT_FALSE(rig.enforcer().idleCleanupNeeded());
}

TEST(EnforcerEnd, NothingHappensOnceTheUninstallerHasStarted) {
  EnforcerRig rig;
  rig.startSession({"example.com"}, 10);
  rig.enforcer().reconcileOnLaunch();
  rig.enforcer().beginRemoval();
  rig.commands.clear();
  rig.trace.clear();
  // Runs well past the 10 s end, which the loop would otherwise have acted on. After beginRemoval
  // it neither writes, lifts nor reaps.
  rig.runFor(20);
  EXPECT_THAT(rig.trace.events(), IsEmpty());
  EXPECT_TRUE(rig.hostsBlocked());
  EXPECT_THAT(rig.reaps, IsEmpty());
}

TEST(EnforcerEnd, TheTickIsStartedOnceAndRunsTheLoop) {
  EnforcerRig rig;
  rig.startSession({"example.com"}, 10);
  rig.enforcer().reconcileOnLaunch();
  // Both this call and the second launch ask for a tick that already runs, and the count must stay
  // at one.
  rig.enforcer().scheduleExpiry();
  rig.enforcer().reconcileOnLaunch();
  EXPECT_EQ(rig.tickStarts, 1);
  ASSERT_TRUE(rig.ticker);
  // Moves the clocks without ticking, so the end can only come from calling the stored ticker by
  // hand.
  rig.clocks.advance(10);
  rig.ticker();
  EXPECT_FALSE(rig.hostsBlocked());
}

// ---------------------------------------------------------------- no session

TEST(EnforcerIdle, TheRelaxedPolicyIsWrittenOnceAndPutBackWhenRemovedOrChanged) {
  EnforcerRig rig;
  rig.enforcer().reconcileOnLaunch();
  // With nothing left over, the launch writes no policy; the first tick does.
  EXPECT_FALSE(std::filesystem::exists(rig.policyFile()));
  rig.commands.clear();

  rig.runFor(1);
  EXPECT_EQ(rig.policy(), (FilterPolicy{std::nullopt, false, "boot-A", 0}));
  rig.trace.clear();
  rig.runFor(30);
  EXPECT_THAT(rig.trace.events(), IsEmpty());
  EXPECT_THAT(rig.commands.commands(), IsEmpty());
  EXPECT_THAT(rig.reaps, IsEmpty());

  std::filesystem::remove(rig.policyFile());
  rig.runFor(1);
  EXPECT_EQ(rig.policy(), (FilterPolicy{std::nullopt, false, "boot-A", 0}));

  // A readable policy for the current boot that wrongly enforces. The file exists, so the loop has
  // to look at its content to put it right.
  writeText(rig.policyFile(), R"({"allowUntilContinuous":0,"bootID":"boot-A","enforcing":true})");
  rig.runFor(1);
  EXPECT_FALSE(rig.policy().enforcing);
}

// ---------------------------------------------------------------- leftovers at launch

TEST(EnforcerOrphans, LaunchWithoutLeftoversTouchesNothing) {
  EnforcerRig rig;
  rig.enforcer().reconcileOnLaunch();
  // Looking for leftovers costs one command, which lists the anchor and changes nothing.
  EXPECT_THAT(rig.commandLines(), ElementsAre(testing::listAnchor));
  EXPECT_THAT(rig.trace.only({writeHosts, writePolicy, writeJournal}), IsEmpty());
  EXPECT_THAT(rig.log.lines(), IsEmpty());
  EXPECT_FALSE(rig.enforcer().idleCleanupNeeded());
  EXPECT_EQ(rig.tickStarts, 1);
}

TEST(EnforcerOrphans, LeftoverBlockingIsRemovedAtLaunch) {
  EnforcerRig rig;
  // Puts a block and packet filter rules in place without storing a session, so no record accounts
  // for them.
  writeText(rig.hosts(), Hosts::apply(EnforcerRig::originalHosts, Hosts::stanza({"example.com"})));
  writeText(rig.pfRules(), "block drop quick to 203.0.113.7\n");

  rig.enforcer().reconcileOnLaunch();

  EXPECT_EQ(rig.hostsText(), EnforcerRig::originalHosts);
  EXPECT_FALSE(std::filesystem::exists(rig.pfRules()));
  EXPECT_EQ(rig.policy(), (FilterPolicy{std::nullopt, false, "boot-A", 0}));
  EXPECT_EQ(rig.storedRecord().kind(), Kind::missing);
  EXPECT_FALSE(rig.enforcer().idleCleanupNeeded());
  EXPECT_THAT(rig.log.lines(), IsEmpty());

  rig.commands.clear();
  rig.runFor(3);
  EXPECT_THAT(rig.commands.commands(), IsEmpty());
}

TEST(EnforcerOrphans, LeftoversOnAMachineWithoutAStateDirectoryAreRemovedOnce) {
  // A reinstall after an uninstall that removed the state directory but not the block.
  EnforcerRig rig;
  std::filesystem::remove_all(rig.stateDir());
  writeText(rig.hosts(), Hosts::apply(EnforcerRig::originalHosts, Hosts::stanza({"example.com"})));

  rig.enforcer().reconcileOnLaunch();
  EXPECT_EQ(rig.hostsText(), EnforcerRig::originalHosts);
  EXPECT_FALSE(rig.enforcer().idleCleanupNeeded());
  EXPECT_THAT(rig.log.lines(), IsEmpty());
  // The cleanup creates the state directory again, open to its owner alone.
  EXPECT_EQ(testing::permissions(rig.stateDir()), 0700u);

  rig.commands.clear();
  rig.runFor(3);
  EXPECT_THAT(rig.commands.commands(), IsEmpty());
}

TEST(EnforcerOrphans, AFailedRemovalAtLaunchIsRetriedByTheTickUntilItSucceeds) {
  EnforcerRig rig;
  // Captured by reference, so clearing it later changes the answers of the function already
  // installed.
  bool pfFails = true;
  rig.answer = [&](const platform::CommandInvocation& command) {
    const auto& a = command.arguments;
    const bool anchor = a.size() == 4 && a[1] == PF::anchor;
    // The listing reports a rule to the end, even after flushing works. What stops the retries is
    // therefore the status of the flush, not an empty listing.
    if (anchor && a[2] == "-s") return BoundedCommand::Result{0, "block drop quick all\n", false};
    return BoundedCommand::Result{anchor && pfFails ? 1 : 0, {}, false};
  };

  rig.enforcer().reconcileOnLaunch();
  EXPECT_TRUE(rig.log.contains("Zorv helper: orphan cleanup pending; retrying next tick"));
  EXPECT_TRUE(rig.log.contains("Zorv helper: pf anchor cleanup failed with status 1"));
  EXPECT_TRUE(rig.enforcer().idleCleanupNeeded());

  // Commands are cleared before each tick, so every one of the three must show a flush of its own.
  for (int attempt = 0; attempt < 3; ++attempt) {
    rig.commands.clear();
    rig.runFor(1);
    EXPECT_THAT(rig.commandLines(), Contains(flushAnchor));
    EXPECT_TRUE(rig.enforcer().idleCleanupNeeded());
  }

  pfFails = false;
  rig.runFor(1);
  EXPECT_FALSE(rig.enforcer().idleCleanupNeeded());
  EXPECT_EQ(rig.storedRecord().kind(), Kind::missing);

  // Done: the tick stops removing.
  rig.commands.clear();
  rig.runFor(5);
  EXPECT_THAT(rig.commands.commands(), IsEmpty());
}

// ---------------------------------------------------------------- unreadable storage

struct DamageCase {
  const char* name;
  bool journalIsDirectory;  // the recovery's own deletion then fails too
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class EnforcerUnreadableStorage : public ::testing::TestWithParam<DamageCase> {};

// Runs once with a journal that can be overwritten and once with one that cannot. The blocks must
// go after the grace in both cases; only the deletion of the record turns out differently.
TEST_P(EnforcerUnreadableStorage, KeepsEveryBlockThroughTheGraceThenRemovesThem) {
  EnforcerRig rig;
  rig.startSession({"example.com"}, 3600);
  rig.enforcer().reconcileOnLaunch();
  ASSERT_TRUE(rig.hostsBlocked());

  // A fresh daemon that never saw the record finds every copy damaged.
  rig.restart();
  // The three copies are broken in different ways: JSON cut short, an empty file, and a journal
  // that is either garbage or a directory.
  writeText(rig.primary(), "{\"endsAt\":");
  writeText(rig.mirror(), "");
  if (GetParam().journalIsDirectory)
    testing::plantDirectory(rig.journal());
  else
    writeText(rig.journal(), "garbage");
  rig.reaps.clear();
  rig.trace.clear();

  rig.enforcer().reconcileOnLaunch();
  EXPECT_TRUE(rig.log.contains(std::string("Zorv helper: ") + Enforcer::recoveryText));
  EXPECT_EQ(rig.tickStarts, 2);  // one per daemon

  rig.runFor(58);
  EXPECT_TRUE(rig.hostsBlocked());
  EXPECT_TRUE(rig.policy().enforcing);
  // During the grace the loop leaves the blocking and the storage as they are, which keeps the
  // hosts block and the enforcing policy of the earlier daemon in force.
  EXPECT_THAT(rig.trace.only({writeHosts, writePolicy, writeJournal, deleteRecord}), IsEmpty());
  EXPECT_THAT(rig.reaps, IsEmpty());

  // Completes 60 s since the launch, by which time the grace is over.
  rig.runFor(2);
  EXPECT_FALSE(rig.hostsBlocked());
  EXPECT_EQ(rig.policy(), (FilterPolicy{std::nullopt, false, "boot-A", 0}));
  if (GetParam().journalIsDirectory) {
    // The pending line appears just once by this point, and success is not reported, because the
    // record could not be deleted.
    EXPECT_EQ(testing::linesStartingWith(rig.log, "Zorv storage recovery pending: ").size(), 1u);
    EXPECT_FALSE(
        rig.log.contains("Zorv recovered unreadable session storage; stale blocking removed"));
  } else {
    EXPECT_TRUE(
        rig.log.contains("Zorv recovered unreadable session storage; stale blocking removed"));
    EXPECT_EQ(rig.storedRecord().kind(), Kind::missing);
    // Recovery leaves false here, whereas a session that ended normally leaves no value.
    EXPECT_EQ(rig.enforcer().appliedEnforcement(), false);
  }
}

INSTANTIATE_TEST_SUITE_P(Damage, EnforcerUnreadableStorage,
                         ::testing::Values(DamageCase{"damagedJournal", false},
                                           DamageCase{"journalIsADirectory", true}),
                         CaseNames::byName);

TEST(EnforcerUnreadableStorage, DamageWhileTheDaemonRunsIsBridgedByTheRecordItLastSaw) {
  EnforcerRig rig;
  rig.startSession({"example.com"}, 3600);
  rig.enforcer().reconcileOnLaunch();
  writeText(rig.primary(), "x");
  writeText(rig.mirror(), "x");
  writeText(rig.journal(), "x");
  // Twice as long as the unreadable storage above was given. This daemon read the session before
  // the damage and keeps enforcing it from memory, so no recovery sets in.
  rig.runFor(120);
  EXPECT_TRUE(rig.hostsBlocked());
  EXPECT_FALSE(
      rig.log.contains("Zorv recovered unreadable session storage; stale blocking removed"));
}

}  // namespace
}  // namespace zorv
