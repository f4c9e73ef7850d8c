// The filter's trust in the policy outlasts every session the daemon enforces: sessions
// longer than the filter believes any bytes (a day) are written again, changed, before that
// trust could lapse, and no more often than that.

#include <cmath>

#include "EnforcerTestSupport.hpp"
#include "FaultInjectingFileSystem.hpp"
#include "zorv/record/Expiry.hpp"
#include "zorv/sync/SyncRecords.hpp"

namespace zorv {
namespace {

using testing::EnforcerRig;
using testing::FaultInjectingFileSystem;
using testing::readText;
using testing::writePolicy;

// What the content filter makes of the policy file at this moment: one resolver for the
// life of the filter, fed the file's bytes whenever it decides, so that it measures its
// trust afresh only when they change.
class Filter {
 public:
  explicit Filter(EnforcerRig& rig) : rig_(rig) {}

  bool blocks(std::string_view host) {
    std::optional<std::string> bytes;
    try {
      bytes = readText(rig_.policyFile());
    } catch (const std::exception&) {
    }
    return blocksReading(bytes, host);
  }

  bool blocksReading(const std::optional<std::string>& bytes, std::string_view host) {
    const auto now = rig_.clocks.read();
    const auto decision = resolver_.resolve(bytes, {}, FilterPolicyResolver::distantPast, now.wall,
                                            now.continuous, now.bootId);
    return decision.enforcing && ServiceDomains::isBlocked(host, decision.domains);
  }

 private:
  EnforcerRig& rig_;
  FilterPolicyResolver resolver_;
};

// The daemon's own end of the stored session, on the continuous clock.
double sessionEnd(EnforcerRig& rig) {
  const auto state = rig.enforcer().currentState();
  if (!state) throw std::runtime_error("no session stored");
  const auto now = rig.clocks.read();
  return now.continuous +
         Duration::remainingGuarded(*state, state->anchor, now.wall, now.continuous, now.bootId);
}

// Runs the daemon's tick up to continuous `until`, a tick every five minutes (the policy's
// schedule is counted in hours), noting when the policy file was replaced.
void tickUntil(EnforcerRig& rig, double until, std::vector<double>& policyWrites) {
  while (rig.clocks.continuous() < until) {
    rig.clocks.advance(std::min(300.0, until - rig.clocks.continuous()));
    rig.trace.clear();
    rig.enforcer().tick();
    for (const auto& event : rig.trace.events())
      if (event == writePolicy) policyWrites.push_back(rig.clocks.continuous());
  }
}

// From now to the end of the stored session: `filter`, which read the policy when the
// session began, reads it every hour and one second before the end and blocks the session's
// site each time; after the end it blocks it no more, with the daemon running and with the
// last bytes the daemon left alone. The policy is written again at most once an hour.
void expectTheFilterToFollowTheSessionToItsEnd(EnforcerRig& rig, Filter& filter) {
  const double start = rig.clocks.continuous();
  const double end = sessionEnd(rig);
  ASSERT_GT(end - start, FilterPolicyResolver::horizonCeiling)
      << "the session must outlast the filter's longest trust";
  std::vector<double> policyWrites;
  for (int hour = 0; start + 3600.0 * hour < end - 1; ++hour) {
    tickUntil(rig, start + 3600.0 * hour, policyWrites);
    EXPECT_TRUE(filter.blocks("example.com")) << "hour " << hour;
  }
  tickUntil(rig, end - 1, policyWrites);
  EXPECT_TRUE(filter.blocks("example.com")) << "one second before the end";
  const std::string lastBytes = readText(rig.policyFile());

  for (std::size_t i = 1; i < policyWrites.size(); ++i)
    EXPECT_GE(policyWrites[i] - policyWrites[i - 1], 3600) << "write " << i;
  EXPECT_FALSE(policyWrites.empty()) << "a session longer than a day is written again";

  // Without the daemon, the bytes it left lose their force at the session's end.
  Filter alone(rig);
  EXPECT_TRUE(alone.blocksReading(lastBytes, "example.com"));
  rig.clocks.advance(1);
  EXPECT_FALSE(alone.blocksReading(lastBytes, "example.com")) << "at the end";

  // With it, the policy says so within a tick.
  rig.enforcer().tick();
  rig.clocks.advance(1);
  EXPECT_FALSE(filter.blocks("example.com")) << "a second after the end";
  EXPECT_FALSE(rig.hostsBlocked());
}

TEST(EnforcerPolicyTrust, AnAdoptedSessionAtTheAdoptionBoundsIsEnforcedByTheFilterToItsEnd) {
  EnforcerRig rig;
  rig.enforcer().reconcileOnLaunch();
  const Date now = rig.clocks.wall();
  // The furthest end and the longest penalty an adoption takes, near enough.
  const SyncSession incoming("4C7B6A2E-0D55-4A0C-9E57-3D7A1E2B9F10", now, now + 86690,
                             {"example.com"}, "phone", now + 86690 + 3590);
  ASSERT_EQ(rig.enforcer().adoptSyncSession(incoming.encode()), std::nullopt);
  EXPECT_EQ(sessionEnd(rig) - rig.clocks.continuous(), 86690 + 3590);

  Filter filter(rig);
  expectTheFilterToFollowTheSessionToItsEnd(rig, filter);
}

TEST(EnforcerPolicyTrust, ADayStartWidenedAfterTheWallClockSteppedForwardIsEnforcedToItsEnd) {
  EnforcerRig rig;
  rig.enforcer().reconcileOnLaunch();
  ASSERT_EQ(rig.enforcer().start({"example.com"}, 86400), std::nullopt);
  rig.runFor(25);
  // Two days forward: a second one-day start ends two days later, and the session keeps the
  // commitment it gained, counted on the continuous clock.
  rig.clocks.setWall(rig.clocks.wall() + 2 * 86400);
  ASSERT_EQ(rig.enforcer().start({"example.com"}, 86400), std::nullopt);
  EXPECT_NEAR(sessionEnd(rig) - rig.clocks.continuous(), 3 * 86400, 1);

  Filter filter(rig);
  expectTheFilterToFollowTheSessionToItsEnd(rig, filter);
}

// The daemon started again finds the bytes an earlier one wrote, of which it knows only
// what they carry: it writes them again, changed, when their trust could lapse, not at once.
TEST(EnforcerPolicyTrust, ARestartedDaemonKeepsThePolicyFromTheBytesItFinds) {
  EnforcerRig rig;
  rig.enforcer().reconcileOnLaunch();
  const Date now = rig.clocks.wall();
  const SyncSession incoming("5D8C7B3F-1E66-4B1D-8F68-4E8B2F3CA021", now, now + 86690,
                             {"example.com"}, "phone", now + 86690 + 3590);
  ASSERT_EQ(rig.enforcer().adoptSyncSession(incoming.encode()), std::nullopt);
  Filter filter(rig);
  EXPECT_TRUE(filter.blocks("example.com"));
  std::vector<double> policyWrites;
  tickUntil(rig, rig.clocks.continuous() + 3600, policyWrites);

  rig.clocks.advance(5);  // between two checkpoints
  const std::string before = readText(rig.policyFile());
  rig.restart();
  rig.enforcer().reconcileOnLaunch();
  // The same bytes: the filter goes on trusting them from the adoption, not the restart.
  EXPECT_EQ(readText(rig.policyFile()), before);

  expectTheFilterToFollowTheSessionToItsEnd(rig, filter);
}

// The policy's renewal does not wait on the ledger: with neither the checkpoint nor the
// journal storable after the adoption (their renames refused) the stored progress stands
// still, and the session still reaches the filter as it stands, in bytes it has not seen.
TEST(EnforcerPolicyTrust, ALedgerThatCannotStoreItsProgressDoesNotHoldBackThePolicy) {
  EnforcerRig rig;
  FaultInjectingFileSystem fileSystem({rig.stateDir()});
  rig.fileSystem = &fileSystem;
  rig.enforcer().reconcileOnLaunch();
  const Date now = rig.clocks.wall();
  const SyncSession incoming("6E9D8C40-2F77-4C2E-9079-5F9C3A4DB132", now, now + 86690,
                             {"example.com"}, "phone", now + 86690 + 3590);
  ASSERT_EQ(rig.enforcer().adoptSyncSession(incoming.encode()), std::nullopt);
  Filter filter(rig);
  fileSystem.refuseRenamesOnto([](const std::string& name) {
    return name == "lockdown.json.checkpoint" || name == "lockdown.json.commit";
  });

  expectTheFilterToFollowTheSessionToItsEnd(rig, filter);
  EXPECT_FALSE(
      testing::linesStartingWith(rig.log, "Zorv helper: couldn't persist the monotonic progress")
          .empty());
}

}  // namespace
}  // namespace zorv
