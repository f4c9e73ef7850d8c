// The daemon's ledger over the checkpoint file: a running session's progress goes there
// and not into the record, a record an earlier build left is enforced as it is, and a
// checkpoint that does not belong to the record, or cannot be read, changes nothing a
// user could gain from: the blocks stay, and the session ends no sooner.

#include "CaseNames.hpp"
#include "EnforcerTestSupport.hpp"
#include "zorv/record/Expiry.hpp"
#include "zorv/storage/SessionCheckpoint.hpp"

namespace zorv {
namespace {

using testing::EnforcerRig;
using ::testing::IsEmpty;
using testing::readText;
using testing::writeText;
using Kind = RecoverableSessionRecord::Read::Kind;

double remainingOf(EnforcerRig& rig) {
  const auto read = rig.storedRecord();
  EXPECT_EQ(read.kind(), Kind::session);
  if (!read.state()) return -1;
  const auto now = rig.clocks.read();
  return Duration::remainingGuarded(*read.state(), read.state()->anchor, now.wall, now.continuous,
                                    now.bootId);
}

// Runs the daemon's tick until the blocks come down, at most `limit` seconds; the seconds
// it took.
int secondsUntilLifted(EnforcerRig& rig, int limit) {
  for (int second = 1; second <= limit; ++second) {
    rig.runFor(1);
    if (!rig.hostsBlocked()) return second;
  }
  return -1;
}

TEST(EnforcerCheckpoint, ARunningSessionsProgressGoesToTheCheckpointAndTheRecordStaysAsWritten) {
  EnforcerRig rig;
  rig.startSession({"example.com", "example.org"}, 600);
  rig.enforcer().reconcileOnLaunch();
  const std::string journal = readText(rig.journal());
  const std::string record = readText(rig.primary());

  rig.runFor(300);
  EXPECT_EQ(readText(rig.journal()), journal);
  EXPECT_EQ(readText(rig.primary()), record);
  EXPECT_EQ(readText(rig.mirror()), record);
  ASSERT_TRUE(std::filesystem::exists(rig.checkpointFile()));
  EXPECT_EQ(rig.storedRecord().state()->checkpoint->elapsed, 291);

  // A restart of the daemon alone carries on from the checkpoint; the session ends on time.
  rig.restart();
  rig.enforcer().reconcileOnLaunch();
  EXPECT_TRUE(rig.hostsBlocked());
  EXPECT_EQ(secondsUntilLifted(rig, 400), 300);
  EXPECT_EQ(rig.storedRecord().kind(), Kind::missing);
  EXPECT_FALSE(std::filesystem::exists(rig.checkpointFile()));
}

// A machine restart after the checkpoint loses no more than the seconds since its step.
TEST(EnforcerCheckpoint, ARestartCarriesOnFromTheLastCheckpoint) {
  EnforcerRig rig;
  rig.startSession({"example.com"}, 600);
  rig.enforcer().reconcileOnLaunch();
  rig.runFor(200);  // the last step was at 191 s

  rig.reboot(3600, "boot-B");
  rig.enforcer().reconcileOnLaunch();
  EXPECT_EQ(rig.storedRecord().state()->checkpoint->elapsed, 191);
  EXPECT_FALSE(std::filesystem::exists(rig.checkpointFile()));  // folded into the record
  EXPECT_EQ(secondsUntilLifted(rig, 600), 409);
}

// Records as builds before the checkpoint file left them: read, enforced, carried on, ended.
struct EarlierLayout {
  const char* name;
  bool withCheckpoint;  // the record's own checkpoint (the oldest builds wrote an anchor only)
  std::vector<const char*> files;
};

void PrintTo(const EarlierLayout& l, std::ostream* os) { *os << l.name; }

class EnforcerEarlierLayout : public ::testing::TestWithParam<EarlierLayout> {};

TEST_P(EnforcerEarlierLayout, IsReadEnforcedAndEndsOnTime) {
  EnforcerRig rig;
  auto state = *DaemonSession::started({"example.com"}, 600, std::nullopt, rig.clocks.wall(),
                                       rig.clocks.continuous(), rig.clocks.bootId());
  if (!GetParam().withCheckpoint) state.checkpoint.reset();
  const auto texts = RecoverableSessionRecord::encode(state);
  for (const std::string suffix : GetParam().files)
    writeText(rig.primary().string() + suffix, suffix == ".commit" ? texts.journal : texts.copy);
  rig.clocks.advance(5);

  rig.enforcer().reconcileOnLaunch();
  EXPECT_TRUE(rig.hostsBlocked());
  EXPECT_TRUE(rig.policy().enforcing);
  rig.runFor(100);
  EXPECT_TRUE(rig.hostsBlocked());
  EXPECT_NEAR(remainingOf(rig), 495, 10);
  EXPECT_TRUE(std::filesystem::exists(rig.checkpointFile()));
  EXPECT_EQ(secondsUntilLifted(rig, 600), 495);
  EXPECT_EQ(rig.storedRecord().kind(), Kind::missing);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, EnforcerEarlierLayout,
    ::testing::Values(EarlierLayout{"journal and both copies", true, {".commit", "", ".mirror"}},
                      EarlierLayout{"the record file alone", true, {""}},
                      EarlierLayout{
                          "an anchor without a checkpoint", false, {".commit", "", ".mirror"}}),
    CaseNames::byName);

// What a checkpoint could say to end the session early: nearly all of it run.
std::string nearlyOverCheckpoint(const EnforcerRig& rig, const LockdownState& state,
                                 double continuousAt) {
  const auto& cp = *state.checkpoint;
  return SessionCheckpoint::encode(
      ExpiryCheckpoint(cp.originalDuration - 5, continuousAt, cp.originalDuration, 0, 0, cp.bootId),
      SessionCheckpoint::digestOf(readText(rig.primary())));
}

TEST(EnforcerCheckpoint, ACheckpointOfAnotherRecordIsIgnored) {
  EnforcerRig rig;
  rig.startSession({"example.com"}, 600);
  rig.enforcer().reconcileOnLaunch();
  rig.runFor(590);
  const std::string nearlyOver = readText(rig.checkpointFile());
  rig.enforcer().records().remove();

  // Another session, and beside it the last one's checkpoint, as a cut between the new
  // record and the deletion of the old checkpoint could leave it.
  rig.restart();
  rig.startSession({"example.com"}, 3600);
  writeText(rig.checkpointFile(), nearlyOver);
  rig.restart();
  rig.enforcer().reconcileOnLaunch();
  rig.runFor(60);

  EXPECT_TRUE(rig.hostsBlocked());
  EXPECT_DOUBLE_EQ(remainingOf(rig), 3540);
}

// Damage of every kind, and checkpoints that name the record but say more than a running
// clock could: each is passed over for the record's own progress, which holds the blocks
// in place and lets the session end no sooner; after a machine restart, later.
struct Damage {
  const char* name;
  std::function<void(const EnforcerRig& rig, const LockdownState& stored)> plant;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class EnforcerDamagedCheckpoint : public ::testing::TestWithParam<std::tuple<Damage, bool>> {};

TEST_P(EnforcerDamagedCheckpoint, NeitherLowersTheBlockingNorShortensTheLockdown) {
  const auto& [damage, machineRestarts] = GetParam();
  EnforcerRig rig;
  rig.startSession({"example.com"}, 600);
  rig.enforcer().reconcileOnLaunch();
  rig.runFor(100);
  ASSERT_TRUE(std::filesystem::exists(rig.checkpointFile()));
  damage.plant(rig, *rig.storedRecord().state());

  if (machineRestarts)
    rig.reboot(3600, "boot-B");
  else
    rig.restart();
  rig.enforcer().reconcileOnLaunch();
  EXPECT_TRUE(rig.hostsBlocked());
  EXPECT_TRUE(rig.policy().enforcing);
  // On the same boot the continuous clock still counts every second from the record's own
  // checkpoint: the session ends when it would have. After a restart the seconds the lost
  // checkpoint held are lost with it, and are locked again.
  EXPECT_EQ(secondsUntilLifted(rig, 700), machineRestarts ? 600 : 500);
  EXPECT_FALSE(
      rig.log.contains("Zorv recovered unreadable session storage; stale blocking removed"));
  EXPECT_THAT(testing::linesStartingWith(rig.log, "Zorv helper: couldn't persist"), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Damages, EnforcerDamagedCheckpoint,
    ::testing::
        Combine(::testing::Values(
                    Damage{"garbage",
                           [](const auto& rig, const auto&) {
                             writeText(rig.checkpointFile(), "{\"chec");
                           }},
                    Damage{"empty", [](const auto& rig,
                                       const auto&) { writeText(rig.checkpointFile(), ""); }},
                    Damage{"a directory",
                           [](const auto& rig, const auto&) {
                             std::filesystem::remove(rig.checkpointFile());
                             testing::plantDirectory(rig.checkpointFile());
                           }},
                    Damage{
                        "a fifo",
                        [](const auto& rig, const auto&) {
                          std::filesystem::remove(rig.checkpointFile());
                          testing::plantFifo(rig.checkpointFile());
                        }},
                    Damage{"another record's digest",
                           [](const auto& rig, const LockdownState& stored) {
                             auto text =
                                 nearlyOverCheckpoint(rig, stored, stored.checkpoint->continuousAt);
                             const auto at = text.find("\"record\":\"") + 10;
                             text[at] = text[at] == '0' ? '1' : '0';
                             writeText(rig.checkpointFile(), text);
                           }},
                    Damage{"more run than the clock moved",
                           [](const auto& rig, const LockdownState& stored) {
                             writeText(rig.checkpointFile(),
                                       nearlyOverCheckpoint(rig, stored,
                                                            stored.checkpoint->continuousAt));
                           }}),
                ::testing::Bool()),
    [](const auto& info) {
      return CaseNames::identifier(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_acrossAMachineRestart" : "_onTheSameBoot");
    });

}  // namespace
}  // namespace zorv
