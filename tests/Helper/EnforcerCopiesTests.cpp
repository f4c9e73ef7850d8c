// The daemon on a disk that fills: whatever call of a start, an add or an adoption the
// space runs out at, once it returns the record's copies are rebuilt within a step or two,
// so that a journal damaged or unreadable later brings back the last record whose journal
// was written, every site of it, with its end, and the hosts block never comes down; not
// while the daemon runs on, nor after it restarts and its corruption grace would be over.

#include "EnforcerTestSupport.hpp"
#include "FaultInjectingFileSystem.hpp"
#include "zorv/sync/SyncRecords.hpp"

namespace zorv {
namespace {

using testing::EnforcerRig;
using testing::FaultInjectingFileSystem;
using ::testing::IsEmpty;
using Kind = RecoverableSessionRecord::Read::Kind;

std::vector<std::string> sites(const std::string& prefix, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i) + ".example.com");
  return names;
}

const auto manySites = sites("many-", 150);

struct Change {
  const char* name;
  std::function<void(EnforcerRig&)> before;
  std::function<void(EnforcerRig&)> act;
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

const Change changes[] = {
    {"aStart", [](EnforcerRig&) {},
     [](EnforcerRig& rig) { (void)rig.enforcer().start(manySites, 3600); }},
    {"anAdd",
     [](EnforcerRig& rig) {
       (void)rig.enforcer().start(sites("few-", 4), 3600);
       rig.runFor(12);
     },
     [](EnforcerRig& rig) { (void)rig.enforcer().addDomains(manySites); }},
    {"anAdoption", [](EnforcerRig&) {},
     [](EnforcerRig& rig) {
       const Date wall = rig.clocks.wall();
       const SyncSession incoming("5B0E7F0C-3A51-4F7B-8E0B-6F3C2D1A9B8E", wall - 10, wall + 3600,
                                  manySites, "phone");
       (void)rig.enforcer().adoptSyncSession(incoming.encode());
     }},
};

struct Damage {
  const char* name;
  std::function<void(const std::filesystem::path& journal)> apply;
};

const Damage damages[] = {
    {"damaged", [](const auto& journal) { testing::writeText(journal, "{\"version\":"); }},
    {"unreadable",
     [](const auto& journal) {
       std::filesystem::remove(journal);
       testing::plantDirectory(journal);
     }},
};

std::string problemWith(const RecoverableSessionRecord::Read& read, const LockdownState& expected) {
  if (read.kind() != Kind::session) return "no session read back";
  if (read.state()->domains != expected.domains)
    return std::to_string(read.state()->domains.size()) + " sites read back instead of " +
           std::to_string(expected.domains.size());
  if (read.state()->endsAt != expected.endsAt) return "another end read back";
  return "";
}

// Runs the daemon `seconds` seconds; the first second its hosts block was down, if any.
std::optional<int> secondDown(EnforcerRig& rig, int seconds) {
  for (int second = 1; second <= seconds; ++second) {
    rig.runFor(1);
    if (!rig.hostsBlocked()) return second;
  }
  return std::nullopt;
}

struct Trial {
  std::vector<std::string> calls;  // the calls the change made
  std::string problem;
};

// The disk fills after `call` calls of the change (never, when absent).
Trial fillDiskAt(const Change& change, const Damage& damage, std::optional<std::size_t> call) {
  EnforcerRig rig;
  FaultInjectingFileSystem fileSystem({rig.stateDir()});
  rig.fileSystem = &fileSystem;
  rig.enforcer().reconcileOnLaunch();
  change.before(rig);

  const std::size_t before = fileSystem.calls().size();
  if (call) fileSystem.fillDiskAfter(*call);
  change.act(rig);
  const std::vector<std::string> calls(fileSystem.calls().begin() + before,
                                       fileSystem.calls().end());
  fileSystem.freeSpace();
  // What the journal holds now: the last record written, as a fresh reader finds it.
  const auto written = rig.storedRecord();
  if (written.kind() != Kind::session) return {calls, ""};  // no session was ever saved
  const LockdownState expected = *written.state();

  // The first second after space returns puts up any block the change could not.
  rig.runFor(1);
  // Past the ledger's next step.
  if (secondDown(rig, 12)) return {calls, "blocks down before the damage"};
  damage.apply(rig.journal());
  if (secondDown(rig, 3)) return {calls, "blocks down after the journal was damaged"};
  if (auto problem = problemWith(rig.enforcer().readRecord(), expected); !problem.empty())
    return {calls, "the running daemon: " + problem};

  rig.restart();
  rig.enforcer().reconcileOnLaunch();
  if (!rig.hostsBlocked()) return {calls, "blocks down at the restart"};
  if (secondDown(rig, 3)) return {calls, "blocks down after the restart"};
  // A record that could not be read would be given up now, its grace over.
  rig.clocks.advance(61);
  rig.enforcer().tick();
  if (secondDown(rig, 2)) return {calls, "blocks down once a corruption grace would be over"};
  if (auto problem = problemWith(rig.storedRecord(), expected); !problem.empty())
    return {calls, "after the restart: " + problem};
  if (rig.hostsText().find(expected.domains.back()) == std::string::npos)
    return {calls, "the hosts block lacks a site"};
  return {calls, ""};
}

class EnforcerOnAFillingDisk : public ::testing::TestWithParam<std::tuple<Change, Damage>> {};

// A full disk first fails the write after it, so the disk is filled before each write of
// the change in turn: the calls in between would only come to the same.
TEST_P(EnforcerOnAFillingDisk, KeepsEverySiteAndTheBlocksThroughALaterDamagedJournal) {
  const auto& [change, damage] = GetParam();
  const Trial uncut = fillDiskAt(change, damage, std::nullopt);
  std::vector<std::string> problems;
  if (!uncut.problem.empty()) problems.push_back("with room: " + uncut.problem);
  for (std::size_t call = 0; call < uncut.calls.size(); ++call) {
    if (!uncut.calls[call].starts_with("write ")) continue;
    const Trial trial = fillDiskAt(change, damage, call);
    if (!trial.problem.empty())
      problems.push_back("disk full from call " + std::to_string(call + 1) + " (" +
                         uncut.calls[call] + "): " + trial.problem);
  }
  EXPECT_THAT(problems, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Changes, EnforcerOnAFillingDisk,
                         ::testing::Combine(::testing::ValuesIn(changes),
                                            ::testing::ValuesIn(damages)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "ThenTheJournal" +
                                  std::string(std::get<1>(info.param).name);
                         });

TEST(EnforcerCopies, AreRebuiltWithinTwoStepsOnceSpaceReturns) {
  EnforcerRig rig;
  FaultInjectingFileSystem fileSystem({rig.stateDir()});
  rig.fileSystem = &fileSystem;
  rig.enforcer().reconcileOnLaunch();
  (void)rig.enforcer().start(sites("few-", 4), 3600);
  rig.runFor(12);
  // Room for the journal and nothing after it.
  fileSystem.fillDiskAfterCallWhere(
      [](const std::string& call) { return call.ends_with("to lockdown.json.commit"); });
  (void)rig.enforcer().addDomains(manySites);
  const std::string journalRecord = LockdownState::encoder().encode(*rig.storedRecord().state());
  ASSERT_NE(testing::readText(rig.primary()), journalRecord);
  rig.runFor(5);
  fileSystem.freeSpace();

  int seconds = 0;
  while (seconds < 60 && (testing::readText(rig.primary()) != journalRecord ||
                          testing::readText(rig.mirror()) != journalRecord)) {
    rig.runFor(1);
    ++seconds;
  }
  EXPECT_LE(seconds, 20) << "the copies still differ from the journal after " << seconds << " s";
}

}  // namespace
}  // namespace zorv
