// A Pomodoro session under the enforcement loop: blocking during focus, lifted during a
// break, and the order in which the hosts block and the filter policy change between them.

#include <cmath>

#include "EnforcerTestSupport.hpp"

namespace zorv {
namespace {

using ::testing::ElementsAre;
using testing::EnforcerRig;
using ::testing::IsEmpty;
using testing::writeText;
using Kind = RecoverableSessionRecord::Read::Kind;

using testing::deleteRecord;
using testing::writeHosts;
using testing::writeJournal;
using testing::writePolicy;

const std::string focusLine = "Zorv helper: Pomodoro focus block \u2014 blocks are up";
const std::string breakLine =
    "Zorv helper: Pomodoro break \u2014 blocks are down until the next focus block";

std::size_t count(const platform::RecordingLog& log, const std::string& line) {
  std::size_t n = 0;
  for (const auto& l : log.lines())
    if (l == line) ++n;
  return n;
}

// Two cycles of one minute's focus and one minute's break: focus 0-60 s, break 60-120 s,
// focus 120-180 s, then the end.
class EnforcerPomodoro : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.startPomodoro({"example.com", "slack.com"}, 2, PomodoroTiming(1, 1));
    rig.enforcer().reconcileOnLaunch();
  }

  EnforcerRig rig;
  // What the reaper is given in a focus block: the names that name an application.
  const std::vector<std::string> applicationDomains = {"slack.com", "www.slack.com"};
};

TEST_F(EnforcerPomodoro, FocusBlocksBreakLiftsFocusBlocksAgainAndTheEndDeletesTheRecord) {
  EXPECT_TRUE(rig.hostsBlocked());
  EXPECT_TRUE(rig.policy().enforcing);
  EXPECT_EQ(count(rig.log, focusLine), 1u);

  rig.runFor(59);
  EXPECT_TRUE(rig.hostsBlocked());
  EXPECT_EQ(rig.reaps.back(), applicationDomains);

  // Into the break: the hosts block comes down before the filter is told to relax.
  rig.trace.clear();
  rig.runFor(1);
  EXPECT_THAT(rig.trace.only({writeHosts, writePolicy}), ElementsAre(writeHosts, writePolicy));
  EXPECT_FALSE(rig.hostsBlocked());
  const auto relaxed = rig.policy();
  EXPECT_FALSE(relaxed.enforcing);
  EXPECT_EQ(relaxed.allowUntilContinuous, rig.clocks.continuous() + 60);
  EXPECT_EQ(count(rig.log, breakLine), 1u);
  EXPECT_EQ(rig.enforcer().appliedEnforcement(), false);
  // The reaper is told to stand down (and forget) for the break.
  EXPECT_THAT(rig.reaps.back(), IsEmpty());

  rig.trace.clear();
  rig.runFor(59);
  EXPECT_FALSE(rig.hostsBlocked());
  EXPECT_THAT(rig.trace.only({writeHosts}), IsEmpty());

  // Back to focus: the filter enforces before the hosts block returns.
  rig.trace.clear();
  rig.runFor(1);
  EXPECT_THAT(rig.trace.only({writeHosts, writePolicy}), ElementsAre(writePolicy, writeHosts));
  EXPECT_TRUE(rig.hostsBlocked());
  EXPECT_TRUE(rig.policy().enforcing);
  EXPECT_EQ(rig.policy().allowUntilContinuous, 0);
  EXPECT_EQ(count(rig.log, focusLine), 2u);
  EXPECT_EQ(rig.reaps.back(), applicationDomains);

  rig.runFor(59);
  EXPECT_TRUE(rig.hostsBlocked());
  EXPECT_EQ(count(rig.log, breakLine), 1u);

  rig.trace.clear();
  rig.runFor(1);
  EXPECT_THAT(rig.trace.only({writeHosts, writePolicy, writeJournal, deleteRecord}),
              ElementsAre(writeHosts, writePolicy, writeJournal, deleteRecord));
  EXPECT_FALSE(rig.hostsBlocked());
  EXPECT_EQ(rig.policy(), (FilterPolicy{std::nullopt, false, "boot-A", 0}));
  EXPECT_EQ(rig.storedRecord().kind(), Kind::missing);
  EXPECT_THAT(rig.log.lines(), ElementsAre(focusLine, breakLine, focusLine));
}

TEST_F(EnforcerPomodoro, ABreakThatCannotLiftTheBlockKeepsEverythingUpUntilItCan) {
  rig.runFor(59);
  const std::string blocked = rig.hostsText();
  testing::plantDirectory(rig.hosts());

  rig.runFor(2);
  EXPECT_EQ(
      count(rig.log,
            "Zorv helper: could not lift the blocks for a break; keeping them up and retrying"),
      2u);
  EXPECT_TRUE(rig.policy().enforcing);
  EXPECT_EQ(rig.enforcer().appliedEnforcement(), true);
  EXPECT_EQ(count(rig.log, breakLine), 0u);

  std::filesystem::remove_all(rig.hosts());
  writeText(rig.hosts(), blocked);
  rig.runFor(1);
  EXPECT_FALSE(rig.hostsBlocked());
  EXPECT_FALSE(rig.policy().enforcing);
  EXPECT_EQ(count(rig.log, breakLine), 1u);
}

TEST_F(EnforcerPomodoro, AFocusBlockThatCannotBePutBackKeepsTheFilterEnforcingAndRetries) {
  rig.runFor(60);
  ASSERT_FALSE(rig.hostsBlocked());
  const std::string lifted = rig.hostsText();
  rig.runFor(59);
  testing::plantDirectory(rig.hosts());

  rig.runFor(1);
  const auto failures = testing::linesStartingWith(
      rig.log, "Zorv helper: could not put the blocks back up for a focus block (");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(
      failures[0].ends_with("); retrying next tick \u2014 nothing is lifted until this confirms"));
  // The filter was told first, so the sites stay blocked there.
  EXPECT_TRUE(rig.policy().enforcing);
  EXPECT_EQ(rig.enforcer().appliedEnforcement(), false);
  EXPECT_EQ(count(rig.log, focusLine), 1u);

  std::filesystem::remove_all(rig.hosts());
  writeText(rig.hosts(), lifted);
  rig.runFor(1);
  EXPECT_TRUE(rig.hostsBlocked());
  EXPECT_EQ(rig.enforcer().appliedEnforcement(), true);
  EXPECT_EQ(count(rig.log, focusLine), 2u);
}

TEST_F(EnforcerPomodoro, ABreakAcrossARestartStaysLiftedAndEndsWhenItsTimeHasRun) {
  rig.runFor(70);  // ten seconds into the break
  ASSERT_FALSE(rig.hostsBlocked());

  rig.reboot(600, "boot-B", 40);
  rig.enforcer().reconcileOnLaunch();
  // The break resumes where the ledger left it, on the new boot's clock.
  EXPECT_FALSE(rig.hostsBlocked());
  const auto policy = rig.policy();
  EXPECT_FALSE(policy.enforcing);
  EXPECT_EQ(policy.bootID, "boot-B");
  const double elapsed = rig.storedRecord().state()->checkpoint->elapsed;
  EXPECT_EQ(policy.allowUntilContinuous, std::ceil(40 + (120 - elapsed)));

  rig.runFor(static_cast<int>(120 - elapsed));
  EXPECT_TRUE(rig.hostsBlocked());
}

}  // namespace
}  // namespace zorv
