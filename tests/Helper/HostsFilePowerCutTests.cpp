// The power cut after each single call of a hosts-file rewrite: the file is the original
// or the blocked one, never missing or torn, and once it is blocked the backup holds the
// original, from which it can always be restored. The same holds where the hosts file is a
// mount point and is rewritten in place, as far as its flush can make it hold.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CaseNames.hpp"
#include "EnforcerTestSupport.hpp"
#include "FaultInjectingFileSystem.hpp"

namespace zorv {
namespace {

using testing::CutTrial;
using testing::EnforcerRig;
using testing::FaultInjectingFileSystem;
using ::testing::IsEmpty;
using ::testing::Not;
using SkipSync = std::function<bool(const std::string&)>;

const std::string blockedHosts =
    Hosts::apply(EnforcerRig::originalHosts, Hosts::stanza(DoH::applied({"example.com"})));

std::string judgeHosts(const EnforcerRig& rig, const std::string& finalText, bool completed) {
  if (!std::filesystem::exists(rig.hosts())) return "the hosts file is gone";
  const std::string text = rig.hostsText();
  if (text != EnforcerRig::originalHosts && text != blockedHosts)
    return "the hosts file is neither the original nor the blocked one";
  if (completed && text != finalText) return "the finished rewrite did not survive the cut";
  if (text == blockedHosts && (!std::filesystem::exists(rig.hostsBackup()) ||
                               testing::readText(rig.hostsBackup()) != EnforcerRig::originalHosts))
    return "the hosts file is blocked without the original in the backup";
  return "";
}

struct HostsRewrite {
  const char* name;
  bool blockedBefore;
  std::function<void(Enforcer&)> act;
  std::string finalText;
};

void PrintTo(const HostsRewrite& r, std::ostream* os) { *os << r.name; }

// How the new text is put in place: renamed over the old file, or, where the file is a
// mount point that no rename can replace, written over its bytes.
enum class Placement { renamed, inPlace };

CutTrial rewriteCutAfter(const HostsRewrite& rewrite, std::size_t calls,
                         Placement placement = Placement::renamed, const SkipSync& skip = nullptr) {
  EnforcerRig rig;
  if (rewrite.blockedBefore) {
    rig.enforcer().applyBlock({"example.com"});
    rig.restart();
  }
  FaultInjectingFileSystem fileSystem({rig.root() / "etc", rig.stateDir()});
  if (placement == Placement::inPlace)
    fileSystem.refuseRenamesOnto([](const std::string& name) { return name == "hosts"; });
  fileSystem.skipSyncsWhere(skip);
  rig.fileSystem = &fileSystem;
  const bool completed = cutPowerAfter(fileSystem, calls, [&] { rewrite.act(rig.enforcer()); });
  return {completed, fileSystem.calls(), judgeHosts(rig, rewrite.finalText, completed)};
}

class HostsFilePowerCut : public ::testing::TestWithParam<HostsRewrite> {};

TEST_P(HostsFilePowerCut, AfterEachCallLeavesTheOriginalOrTheBlockedFile) {
  const auto problems =
      testing::sweepPowerCuts([](std::size_t calls) { return rewriteCutAfter(GetParam(), calls); });
  EXPECT_THAT(problems, IsEmpty());
}

const HostsRewrite rewrites[] = {
    {"the first block, with its backup", false,
     [](Enforcer& enforcer) { enforcer.applyBlock({"example.com"}); }, blockedHosts},
    {"the lift of the block", true, [](Enforcer& enforcer) { (void)enforcer.liftEnforcement(); },
     EnforcerRig::originalHosts},
};

INSTANTIATE_TEST_SUITE_P(Rewrites, HostsFilePowerCut, ::testing::ValuesIn(rewrites));

class HostsFileMountPointPowerCut : public ::testing::TestWithParam<HostsRewrite> {};

TEST_P(HostsFileMountPointPowerCut, AfterEachCallLeavesTheOriginalOrTheBlockedFile) {
  const auto problems = testing::sweepPowerCuts(
      [](std::size_t calls) { return rewriteCutAfter(GetParam(), calls, Placement::inPlace); });
  EXPECT_THAT(problems, IsEmpty());
}

// The in-place rewrite's flush is all that makes its bytes durable: without it the sweep
// must find a finished rewrite that a power cut takes back.
TEST_P(HostsFileMountPointPowerCut, WithTheInPlaceFlushLeftOutFindsABadOutcome) {
  const auto problems = testing::sweepPowerCuts([](std::size_t calls) {
    return rewriteCutAfter(GetParam(), calls, Placement::inPlace,
                           [](const std::string& call) { return call == "fsync hosts"; });
  });
  EXPECT_THAT(problems, Not(IsEmpty()));
}

INSTANTIATE_TEST_SUITE_P(Rewrites, HostsFileMountPointPowerCut, ::testing::ValuesIn(rewrites),
                         CaseNames::byName);

}  // namespace
}  // namespace zorv
