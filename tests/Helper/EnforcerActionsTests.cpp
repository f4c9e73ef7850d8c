// The enforcer's hands and its access to the stored session: the hosts block, the
// packet-filter cleanup, the DNS flush, the filter policy, the leftovers it looks for and
// the record and boot identifier it reads.

#include <sys/stat.h>

#include <cmath>

#include "CaseNames.hpp"
#include "EnforcerTestSupport.hpp"

namespace zorv {
namespace {

using ::testing::ElementsAre;
using testing::EnforcerRig;
using testing::flushAnchor;
using testing::flushCache;
using testing::flushLegacyAnchor;
using ::testing::HasSubstr;
using testing::hupResolver;
using ::testing::IsEmpty;
using testing::listAnchor;
using ::testing::Not;
using testing::readText;
using testing::writeText;

// The search resumes one character past each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". An empty `what` would match at every position and give the text's length plus
// one.
std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// ---------------------------------------------------------------- the hosts block

TEST(EnforcerApplyBlock, PutsUpOneStanzaWithTheResolversAndFlushesAfterThePfCleanup) {
  // The mode is narrowed to 0600 before the block goes up, so that the permission check further
  // down can tell a carried-over mode from whatever mode a freshly written file would get.
  EnforcerRig rig;
  ::chmod(rig.hosts().c_str(), 0600);

  rig.enforcer().applyBlock({"example.com", "news.example.org"});

  const std::string text = rig.hostsText();
  EXPECT_TRUE(text.starts_with(EnforcerRig::originalHosts));
  EXPECT_EQ(occurrences(text, Hosts::beginMarker), 1u);
  // The expected text comes from the same Hosts and DoH helpers, fed with the original hosts file.
  // The two substring checks after it make sure that a requested site and a resolver host really
  // reached the file.
  EXPECT_EQ(text, Hosts::apply(EnforcerRig::originalHosts,
                               Hosts::stanza(DoH::applied({"example.com", "news.example.org"}))));
  EXPECT_THAT(text, HasSubstr("example.com"));
  EXPECT_THAT(text, HasSubstr(std::string(DoH::hosts.front())));
  // The mode is the system's choice, not ours.
  EXPECT_EQ(testing::permissions(rig.hosts()), 0600u);
  // ElementsAre fixes both the order and the full set: the two anchor flushes come first, then the
  // cache flush and the resolver signal. An extra command, or a DNS flush moved ahead of the
  // cleanup, fails here.
  EXPECT_THAT(rig.commandLines(),
              ElementsAre(flushLegacyAnchor, flushAnchor, flushCache, hupResolver));
  // The limits are checked on the recorded invocations themselves, since the command lines
  // compared above don't show them. A command added to this path has to carry the same ones.
  for (const auto& command : rig.commands.commands()) {
    EXPECT_EQ(command.timeout, 2.0);
    EXPECT_FALSE(command.includingErrors);
    EXPECT_EQ(command.outputLimit, 65536u);
  }
}

TEST(EnforcerApplyBlock, ReplacesAnOldBlockInsteadOfAddingASecond) {
  EnforcerRig rig;
  rig.enforcer().applyBlock({"old.example"});
  // There is no lift between the two calls, so the second applyBlock meets a file that still holds
  // a stanza and has to strip it before adding its own.
  rig.enforcer().applyBlock({"new.example"});

  const std::string text = rig.hostsText();
  EXPECT_EQ(occurrences(text, Hosts::beginMarker), 1u);
  EXPECT_THAT(text, HasSubstr("new.example"));
  EXPECT_THAT(text, Not(HasSubstr("old.example")));
}

TEST(EnforcerApplyBlock, KeepsTheFirstBackupOfTheHostsFileForever) {
  EnforcerRig rig;
  rig.enforcer().applyBlock({"example.com"});
  EXPECT_EQ(readText(rig.hostsBackup()), EnforcerRig::originalHosts);

  // The user edits the hosts file between sessions; the backup still holds the original.
  ASSERT_TRUE(rig.enforcer().liftEnforcement());
  // The extra line makes the hosts file differ from the backup before the second block. If each
  // block took a fresh backup, the printer entry would turn up in it and the last check would
  // fail.
  writeText(rig.hosts(), std::string(EnforcerRig::originalHosts) + "10.0.0.2\tprinter\n");
  rig.enforcer().applyBlock({"example.org"});

  EXPECT_EQ(readText(rig.hostsBackup()), EnforcerRig::originalHosts);
}

TEST(EnforcerApplyBlock, AnUnwritableBackupDoesNotStopTheBlock) {
  EnforcerRig rig;
  // A directory where the backup goes: writing it fails, and that is ignored.
  testing::plantDirectory(rig.hostsBackup());
  rig.enforcer().applyBlock({"example.com"});
  EXPECT_TRUE(rig.hostsBlocked());
}

TEST(EnforcerApplyBlock, AnUnreadableHostsFileIsThrownAndNothingElseRuns) {
  EnforcerRig rig;
  testing::plantDirectory(rig.hosts());
  EXPECT_ANY_THROW(rig.enforcer().applyBlock({"example.com"}));
  // The planted directory still has its "occupied" entry, so the failed call did not clear or
  // replace what stood at the path. With no backup and no commands either, the hosts file must be
  // read before the other steps.
  EXPECT_TRUE(std::filesystem::is_directory(rig.hosts() / "occupied"));
  EXPECT_FALSE(std::filesystem::exists(rig.hostsBackup()));
  EXPECT_THAT(rig.commandLines(), IsEmpty());
}

TEST(EnforcerApplyBlock, AFailedAnchorFlushIsThrownAfterTheBlockIsUpAndSkipsTheDnsFlush) {
  EnforcerRig rig;
  // Only the flush of the current anchor fails: four arguments, the anchor second and "-F" third.
  // Checking the size first keeps the indexing in range for shorter command lines, and the legacy
  // flush still gets status 0.
  rig.answer = [](const platform::CommandInvocation& command) {
    const bool anchorFlush = command.arguments.size() == 4 && command.arguments[1] == PF::anchor &&
                             command.arguments[2] == "-F";
    return BoundedCommand::Result{anchorFlush ? 1 : 0, {}, false};
  };
  EXPECT_ANY_THROW(rig.enforcer().applyBlock({"example.com"}));
  // The hosts file is written before the packet-filter cleanup, so the throw leaves the block
  // standing. The command list ends at the failed flush, with neither the cache flush nor the
  // resolver signal after it.
  EXPECT_TRUE(rig.hostsBlocked());
  EXPECT_THAT(rig.commandLines(), ElementsAre(flushLegacyAnchor, flushAnchor));
  EXPECT_TRUE(rig.log.contains("Zorv helper: pf anchor cleanup failed with status 1"));
}

TEST(EnforcerLiftEnforcement, RewritesTheHostsFileWithoutTheBlockAndCleansUpEvenWithoutOne) {
  EnforcerRig rig;
  rig.enforcer().applyBlock({"example.com"});
  ::chmod(rig.hosts().c_str(), 0600);
  // The inode is noted so that a file swapped in for the old one can be told from one edited in
  // place. The chmod just before it comes after the block, so it is the lift that must carry 0600
  // over.
  const auto blockedInode = testing::inode(rig.hosts());
  rig.commands.clear();

  EXPECT_TRUE(rig.enforcer().liftEnforcement());
  EXPECT_EQ(rig.hostsText(), EnforcerRig::originalHosts);
  EXPECT_EQ(testing::permissions(rig.hosts()), 0600u);
  EXPECT_NE(testing::inode(rig.hosts()), blockedInode);

  // Nothing left to strip: the same text is written again and the cleanup still runs.
  rig.commands.clear();
  const auto liftedInode = testing::inode(rig.hosts());
  EXPECT_TRUE(rig.enforcer().liftEnforcement());
  EXPECT_EQ(rig.hostsText(), EnforcerRig::originalHosts);
  EXPECT_NE(testing::inode(rig.hosts()), liftedInode);
  EXPECT_THAT(rig.commandLines(),
              ElementsAre(flushLegacyAnchor, flushAnchor, flushCache, hupResolver));
}

// Where applyBlock throws on an unreadable hosts file, the lift returns false, writes no log line
// and goes on to run the same four cleanup commands.
TEST(EnforcerLiftEnforcement, FailsQuietlyOnAnUnreadableHostsFileButStillCleansUp) {
  EnforcerRig rig;
  testing::plantDirectory(rig.hosts());
  EXPECT_FALSE(rig.enforcer().liftEnforcement());
  EXPECT_THAT(rig.log.lines(), IsEmpty());
  EXPECT_THAT(rig.commandLines(),
              ElementsAre(flushLegacyAnchor, flushAnchor, flushCache, hupResolver));
}

TEST(EnforcerLiftEnforcement, LogsAHostsFileThatCannotBeRewrittenAndKeepsTheBlock) {
  EnforcerRig rig;
  rig.enforcer().applyBlock({"example.com"});
  // Larger than the limit below, which the policy and record files are not.
  writeText(rig.hosts(), std::string(20000, '#') + "\n" + rig.hostsText());
  bool lifted = true;
  {
    // The limit must cover the lift alone. Stripping the stanza leaves over 20000 bytes to write,
    // far above 8192, so the rewrite fails. The inner scope ends the limit before the checks, and
    // the padded file is written before it starts.
    testing::FileSizeLimit limit(8192);
    lifted = rig.enforcer().liftEnforcement();
  }
  EXPECT_FALSE(lifted);
  EXPECT_TRUE(rig.hostsBlocked());
  const auto lines =
      testing::linesStartingWith(rig.log, "Zorv helper: failed to remove hosts block: ");
  ASSERT_EQ(lines.size(), 1u);
  // The line must be longer than its prefix, so some reason follows it. The wording of that reason
  // is left open.
  EXPECT_GT(lines[0].size(), std::string("Zorv helper: failed to remove hosts block: ").size());
}

TEST(EnforcerLiftEnforcement, AFailedAnchorFlushFailsTheLiftAfterTheHostsBlockIsDown) {
  EnforcerRig rig;
  rig.enforcer().applyBlock({"example.com"});
  // Here the current anchor's command reports -1 instead of 1, and that number has to appear in
  // the log line.
  rig.answer = [](const platform::CommandInvocation& command) {
    const bool anchorFlush = command.arguments.size() == 4 && command.arguments[1] == PF::anchor;
    return BoundedCommand::Result{anchorFlush ? -1 : 0, {}, anchorFlush};
  };
  // The result covers both halves of the lift: it is false although the stanza is already gone.
  // applyBlock throws on a failed anchor flush, while this path only reports it.
  EXPECT_FALSE(rig.enforcer().liftEnforcement());
  EXPECT_FALSE(rig.hostsBlocked());
  EXPECT_TRUE(rig.log.contains("Zorv helper: pf anchor cleanup failed with status -1"));
}

// ---------------------------------------------------------------- packet-filter leftovers

struct TokenCase {
  const char* name;
  std::string token;
  bool released;  // "-X <token>" is run
  bool fileRemains;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the type's own
// namespace. Failure messages then show the case name instead of a dump of the object's bytes.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class EnforcerPfToken : public ::testing::TestWithParam<TokenCase> {};

TEST_P(EnforcerPfToken, OnlyAReferenceNumberIsReleased) {
  const auto& c = GetParam();
  EnforcerRig rig;
  writeText(rig.pfToken(), c.token);
  writeText(rig.pfRules(), "block drop quick from any to 203.0.113.7\n");

  // The removal succeeds for rejected tokens as well. A token that is not a number only means that
  // nothing is released; it is not an error.
  EXPECT_TRUE(rig.enforcer().removePF());

  std::vector<std::string> expected{flushLegacyAnchor, flushAnchor};
  // The padded token expects the very same command line as the bare digits, so white space around
  // the number must be trimmed before it becomes an argument.
  if (c.released) expected.push_back("run /sbin/pfctl -X 18446744073709551");
  EXPECT_EQ(rig.commandLines(), expected);
  EXPECT_EQ(std::filesystem::exists(rig.pfToken()), c.fileRemains);
  EXPECT_FALSE(std::filesystem::exists(rig.pfRules()));
}

// The table holds three outcomes: a number is released and its file deleted; a blank file releases
// nothing and stays; any other text releases nothing, yet its file is deleted.
INSTANTIATE_TEST_SUITE_P(Tokens, EnforcerPfToken,
                         ::testing::Values(TokenCase{"digits", "18446744073709551", true, false},
                                           TokenCase{"digitsWithLineEnd", " 18446744073709551\n",
                                                     true, false},
                                           TokenCase{"empty", "", false, true},
                                           TokenCase{"whiteSpaceOnly", " \t\n\n", false, true},
                                           // The token would become an argument of a root command.
                                           TokenCase{"option", "-F all", false, false},
                                           TokenCase{"shellText", "1; rm -rf /", false, false},
                                           TokenCase{"signed", "-1", false, false}),
                         CaseNames::byName);

TEST(EnforcerPfToken, NoTokenFileAndNoRulesFileIsStillACleanRemoval) {
  EnforcerRig rig;
  EXPECT_TRUE(rig.enforcer().removePF());
  EXPECT_THAT(rig.commandLines(), ElementsAre(flushLegacyAnchor, flushAnchor));
  EXPECT_THAT(rig.log.lines(), IsEmpty());
}

TEST(EnforcerPfToken, AFailedLegacyFlushIsIgnored) {
  EnforcerRig rig;
  rig.answer = [](const platform::CommandInvocation& command) {
    // Only the second argument is compared, after a size check that guards the index. Status 1 for
    // this anchor leaves the removal true and the log empty, whereas the same status for the
    // current anchor counts as a failure.
    const bool legacy = command.arguments.size() > 1 && command.arguments[1] == PF::legacyAnchor;
    return BoundedCommand::Result{legacy ? 1 : 0, {}, false};
  };
  EXPECT_TRUE(rig.enforcer().removePF());
  EXPECT_THAT(rig.log.lines(), IsEmpty());
}

// ---------------------------------------------------------------- leftover blocking

struct OrphanCase {
  const char* name;
  bool hostsStanza;
  bool hostsUnreadable;
  int listingStatus;
  std::string listingOutput;
  bool rulesFile;
  // Absent when nothing is left over; otherwise the names joined by ", " in a fixed order: hosts
  // stanza, anchor rules, rules file.
  std::optional<std::string> expected;
};

void PrintTo(const OrphanCase& c, std::ostream* os) { *os << c.name; }

class EnforcerOrphans : public ::testing::TestWithParam<OrphanCase> {};

TEST_P(EnforcerOrphans, NamesEachKindOfLeftoverInOrder) {
  const auto& c = GetParam();
  EnforcerRig rig;
  if (c.hostsStanza)
    writeText(rig.hosts(),
              Hosts::apply(EnforcerRig::originalHosts, Hosts::stanza({"example.com"})));
  if (c.hostsUnreadable) testing::plantDirectory(rig.hosts());
  if (c.rulesFile) writeText(rig.pfRules(), "block drop quick to 203.0.113.7\n");
  // Whatever command is run gets the case's listing as its answer. The check on the command lines
  // then shows that the listing was the only one, with no flush slipped in.
  rig.answer = [&](const platform::CommandInvocation&) {
    return BoundedCommand::Result{c.listingStatus, c.listingOutput, false};
  };

  EXPECT_EQ(rig.enforcer().orphanedEnforcement(), c.expected);
  EXPECT_THAT(rig.commandLines(), ElementsAre(listAnchor));
  // Looking changes nothing.
  EXPECT_EQ(std::filesystem::exists(rig.pfRules()), c.rulesFile);
}

// Doubtful evidence doesn't count as a leftover: a listing of white space only, a listing that
// failed with status 1 though it printed something, and a hosts file that can't be read each give
// no result.
INSTANTIATE_TEST_SUITE_P(
    Leftovers, EnforcerOrphans,
    ::testing::Values(OrphanCase{"nothing", false, false, 0, "", false, std::nullopt},
                      OrphanCase{"blankListing", false, false, 0, " \n\t\n", false, std::nullopt},
                      OrphanCase{"failedListingWithOutput", false, false, 1, "pfctl: error", false,
                                 std::nullopt},
                      OrphanCase{"unreadableHosts", false, true, 0, "", false, std::nullopt},
                      OrphanCase{"hostsStanza", true, false, 0, "", false, "/etc/hosts stanza"},
                      OrphanCase{"anchorRules", false, false, 0, "block drop quick all\n", false,
                                 "pf anchor rules"},
                      OrphanCase{"hostsAndRulesFile", true, false, 0, "", true,
                                 "/etc/hosts stanza, pf rules file"},
                      OrphanCase{"everything", true, false, 0, "block drop all", true,
                                 "/etc/hosts stanza, pf anchor rules, pf rules file"}),
    CaseNames::byName);

// ---------------------------------------------------------------- the filter policy

TEST(EnforcerFilterPolicy, WritesOnceForTheSameBytesAndAgainWhenTheFileIsGoneOrChanged) {
  EnforcerRig rig;
  auto& enforcer = rig.enforcer();
  const auto state = rig.startSession({"example.com"}, 600);
  const Date wall = rig.clocks.wall();
  const double continuous = rig.clocks.continuous();

  ASSERT_TRUE(enforcer.writeFilterPolicy(state, /*enforcing=*/true, wall, continuous));
  EXPECT_EQ(testing::permissions(rig.policyFile()), 0644u);
  // The inode tells a skipped write from a repeated one: a file swapped in by the second call
  // would have another number, while its contents would look the same either way.
  const auto first = testing::inode(rig.policyFile());
  ASSERT_TRUE(enforcer.writeFilterPolicy(state, /*enforcing=*/true, wall, continuous));
  EXPECT_EQ(testing::inode(rig.policyFile()), first);

  // The arguments stay the same from here on. Remembering the last published bytes would not be
  // enough, since it would skip this write and the one after the tampering; the file on disk has
  // to be looked at too.
  std::filesystem::remove(rig.policyFile());
  ASSERT_TRUE(enforcer.writeFilterPolicy(state, /*enforcing=*/true, wall, continuous));
  ASSERT_TRUE(std::filesystem::exists(rig.policyFile()));
  EXPECT_EQ(rig.policy(), (FilterPolicy{state, true, "boot-A", 0}));

  // Someone rewrote it behind the daemon's back: the daemon's bytes go back.
  const std::string ours = readText(rig.policyFile());
  writeText(rig.policyFile(), "{\"enforcing\":false}");
  ASSERT_TRUE(enforcer.writeFilterPolicy(state, /*enforcing=*/true, wall, continuous));
  EXPECT_EQ(readText(rig.policyFile()), ours);
}

TEST(EnforcerFilterPolicy, LandsInTheHomesGroupContainerAndCreatesItWhenMissing) {
  EnforcerRig rig;
  // Where the content filter looks for it, under the root prefix.
  const auto expected = rig.root() / "var/root/Library/Group Containers" /
                        "K7PQ2XW9MD.group.app.zorv.lockdown" / "filter-policy.json";
  // Removing the whole of var takes the home directory with it, so the write has to create every
  // missing level of the path and not just the last one.
  std::filesystem::remove_all(rig.root() / "var");
  ASSERT_TRUE(rig.enforcer().writeFilterPolicy(std::nullopt, /*enforcing=*/false, rig.clocks.wall(),
                                               rig.clocks.continuous()));
  EXPECT_EQ(rig.enforcer().filterPolicyPath(), expected);
  EXPECT_EQ(FilterPolicy::decode(readText(expected)),
            (FilterPolicy{std::nullopt, false, "boot-A", 0}));
}

TEST(EnforcerFilterPolicy, AFailedWriteIsLoggedAndTheNextGoodWriteIsNotSkipped) {
  EnforcerRig rig;
  auto& enforcer = rig.enforcer();
  const Date wall = rig.clocks.wall();
  const double continuous = rig.clocks.continuous();
  ASSERT_TRUE(enforcer.writeFilterPolicy(std::nullopt, /*enforcing=*/false, wall, continuous));
  const auto relaxed = enforcer.lastPublishedPolicy();

  const auto state = rig.startSession({"example.com"}, 600);
  testing::plantDirectory(rig.policyFile());
  EXPECT_FALSE(enforcer.writeFilterPolicy(state, /*enforcing=*/true, wall, continuous));
  const auto lines =
      testing::linesStartingWith(rig.log, "Zorv helper: cannot publish filter policy: ");
  EXPECT_EQ(lines.size(), 1u);
  // A policy that failed to land must not be remembered as published. The retry below passes the
  // same arguments, and would otherwise look like a repeat that needs no write.
  EXPECT_EQ(enforcer.lastPublishedPolicy(), relaxed);

  // The planted directory is not empty, which a plain remove would refuse, so remove_all is needed
  // to clear the path.
  std::filesystem::remove_all(rig.policyFile());
  EXPECT_TRUE(enforcer.writeFilterPolicy(state, /*enforcing=*/true, wall, continuous));
  EXPECT_TRUE(rig.policy().enforcing);
}

TEST(EnforcerFilterPolicy, ABreakAllowsFlowsUntilItsEndOnTheContinuousClockRoundedUp) {
  // Focus 1 minute, break 2 minutes, two cycles.
  EnforcerRig rig(Date::fromSecondsSince1970(1800000000), 5000.25);
  auto& enforcer = rig.enforcer();
  const auto pomodoro = rig.startPomodoro({"example.com"}, 2, PomodoroTiming(1, 2));
  const auto plain = rig.startSession({"example.com"}, 600);

  struct Case {
    const char* name;
    std::optional<LockdownState> state;
    bool enforcing;
    // Moves both clocks together: 70.5 gives a wall time of 1800000070.5 and a continuous reading
    // of 5070.75.
    double after;  // seconds since the start
    double allowUntil;
  };
  // The break ends at 5070.75 + 109.5 = 5180.25, published as 5181. A plain session that isn't
  // enforced gets only the present moment, 5070.75 rounded up to 5071, and 5000.25 + 70.75 is
  // exactly 5071 and stays. These quarter and half seconds are exact in binary, so comparing
  // doubles for equality is sound.
  const Case cases[] = {
      {"enforcing", pomodoro, true, 70.5, 0},
      {"noSession", std::nullopt, false, 70.5, 0},
      // 10.5 s into the 120 s break: 109.5 s left, from 5070.75, rounded up.
      {"pomodoroBreak", pomodoro, false, 70.5, std::ceil(5070.75 + 109.5)},
      {"plainSession", plain, false, 70.5, std::ceil(5070.75)},
      {"wholeSecondStays", plain, false, 70.75, 5071},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double continuous = 5000.25 + c.after;
    ASSERT_TRUE(enforcer.writeFilterPolicy(
        c.state, c.enforcing, Date::fromSecondsSince1970(1800000000 + c.after), continuous));
    const auto policy = rig.policy();
    EXPECT_EQ(policy.allowUntilContinuous, c.allowUntil);
    EXPECT_EQ(policy.enforcing, c.enforcing);
    EXPECT_EQ(policy.state, c.state);
  }
}

// ---------------------------------------------------------------- the state directory

TEST(EnforcerStateDir, IsCreatedPrivateWhateverTheUmaskAndAnExistingOneIsLeftAlone) {
  // Mask 0277 would cut a requested 0700 down to 0500, so passing it takes more than a mkdir with
  // the right mode. Mask 0 strips nothing, so a wider requested mode would show.
  for (const mode_t mask : {mode_t{022}, mode_t{0277}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    EnforcerRig rig;
    std::filesystem::remove_all(rig.stateDir());
    // The umask belongs to the whole process. It is changed only after the rig has built its own
    // files, and put back right after the call, so that later checks and tests don't inherit it.
    const mode_t saved = ::umask(mask);
    rig.enforcer().ensureStateDir();
    ::umask(saved);
    EXPECT_EQ(testing::permissions(rig.stateDir()), 0700u);
  }
  EnforcerRig rig;
  ::chmod(rig.stateDir().c_str(), 0755);
  rig.enforcer().ensureStateDir();
  EXPECT_EQ(testing::permissions(rig.stateDir()), 0755u);
}

TEST(EnforcerStateDir, AFileInTheWayIsThrown) {
  EnforcerRig rig;
  std::filesystem::remove_all(rig.stateDir());
  writeText(rig.stateDir(), "not a directory");
  ::chmod(rig.stateDir().c_str(), 0644);
  EXPECT_THROW(rig.enforcer().ensureStateDir(), std::system_error);
  // Not ours: its mode is left alone.
  EXPECT_EQ(testing::permissions(rig.stateDir()), 0644u);
  EXPECT_EQ(readText(rig.stateDir()), "not a directory");
}

// ---------------------------------------------------------------- session access

TEST(EnforcerSessionAccess, AnEndedRecordIsStillCurrentButNoLongerLive) {
  EnforcerRig rig;
  const auto state = rig.startSession({"example.com"}, 60);
  auto& enforcer = rig.enforcer();
  EXPECT_EQ(enforcer.liveState(rig.clocks.wall(), rig.clocks.continuous()), state);

  // Sixty seconds into a sixty-second session is exactly its end, and that moment already counts
  // as over. currentState takes no clock readings and still returns the record, since nothing has
  // removed it.
  rig.clocks.advance(60);
  EXPECT_EQ(enforcer.currentState(), state);
  EXPECT_EQ(enforcer.liveState(rig.clocks.wall(), rig.clocks.continuous()), std::nullopt);
  EXPECT_FALSE(enforcer.recordUnreadable());
}

TEST(EnforcerSessionAccess, ADamagedRecordIsUnreadableNotMissing) {
  EnforcerRig rig;
  EXPECT_FALSE(rig.enforcer().recordUnreadable());
  EXPECT_EQ(rig.enforcer().currentState(), std::nullopt);

  writeText(rig.primary(), "{ not json");
  EXPECT_TRUE(rig.enforcer().recordUnreadable());
  // currentState gives the same empty answer for a missing and a damaged record. Only
  // recordUnreadable tells them apart, so a caller that sees no state has to ask it before
  // concluding that there is no session.
  EXPECT_EQ(rig.enforcer().currentState(), std::nullopt);
  // After 61 seconds the damaged record reads as recoveryRequired, and recordUnreadable has to
  // stay true for that kind as well.
  rig.clocks.advance(61);
  EXPECT_EQ(rig.enforcer().readRecord().kind(),
            RecoverableSessionRecord::Read::Kind::recoveryRequired);
  EXPECT_TRUE(rig.enforcer().recordUnreadable());
}

TEST(EnforcerSessionAccess, TheBootIdentifierIsReadOnceForTheLifeOfTheDaemon) {
  EnforcerRig rig;
  EXPECT_EQ(rig.enforcer().bootSessionId(), "boot-A");
  // The clocks now report another boot while the same daemon object lives on, so it must keep the
  // identifier it already read. Only the restart builds a daemon that reads the new one.
  rig.clocks.reboot(0, 1, "boot-B");
  EXPECT_EQ(rig.enforcer().bootSessionId(), "boot-A");
  rig.restart();
  EXPECT_EQ(rig.enforcer().bootSessionId(), "boot-B");

  // With no identifier to be had, the answer is empty rather than a made-up value or an exception.
  EnforcerRig unknown(Date::fromSecondsSince1970(1800000000), 5000, std::nullopt);
  EXPECT_EQ(unknown.enforcer().bootSessionId(), std::nullopt);
}

TEST(EnforcerSessionAccess, TheRecordLivesInTheStateDirectoryWithItsMirror) {
  EnforcerRig rig;
  rig.startSession({"example.com"}, 60);
  EXPECT_EQ(rig.enforcer().records().primary(), rig.primary());
  EXPECT_TRUE(std::filesystem::exists(rig.journal()));
  EXPECT_TRUE(std::filesystem::exists(rig.mirror()));
}

}  // namespace
}  // namespace zorv
