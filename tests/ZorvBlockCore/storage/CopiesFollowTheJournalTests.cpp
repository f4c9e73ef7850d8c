// The two copies of the record follow the journal: a copy whose write failed (a full disk)
// or that changed behind the store is written again at the ledger's next step, so that a
// journal damaged later falls back on the record it held, never on an older one. A copy
// that is known to be older never stands above the record the store holds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "CaseNames.hpp"
#include "FaultInjectingFileSystem.hpp"
#include "SessionsOfSize.hpp"
#include "StorageTestSupport.hpp"
#include "zorv/storage/RecoverableSessionRecord.hpp"
#include "zorv/storage/SessionCheckpoint.hpp"

namespace zorv {
namespace {

using testing::FaultInjectingFileSystem;
using ::testing::IsEmpty;
using Kind = RecoverableSessionRecord::Read::Kind;

const Date now = Date::fromSecondsSince1970(1765000100);

LockdownState ranFor(const LockdownState& state, double seconds) {
  const auto& cp = *state.checkpoint;
  return state.withCheckpoint(ExpiryCheckpoint(cp.elapsed + seconds, cp.continuousAt + seconds,
                                               cp.originalDuration, cp.elapsedAtLastRestamp,
                                               cp.overlockGranted, cp.bootId));
}

const LockdownState few = testing::sessionOfSize("FEW", 4);
// The same session with many more sites and a later end: a change written whole.
const LockdownState many = [] {
  auto state = testing::sessionOfSize("FEW", 150);
  state.endsAt = state.endsAt + 600;
  return state;
}();

struct Damage {
  const char* name;
  std::function<void(const std::filesystem::path& journal)> apply;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

const Damage damages[] = {
    {"theJournalIsDamaged",
     [](const auto& journal) { testing::writeText(journal, "{\"version\":"); }},
    {"theJournalCannotBeRead",
     [](const auto& journal) {
       std::filesystem::remove(journal);
       testing::plantDirectory(journal);
     }},
    {"theJournalIsGone", [](const auto& journal) { std::filesystem::remove(journal); }},
};

// What is wrong with `read` as the record `expected`: its every site and its end.
std::string problemWith(const RecoverableSessionRecord::Read& read, const LockdownState& expected) {
  if (read.kind() != Kind::session) return "no session read back";
  if (read.state()->domains != expected.domains)
    return std::to_string(read.state()->domains.size()) + " sites read back instead of " +
           std::to_string(expected.domains.size());
  if (read.state()->endsAt != expected.endsAt) return "another end read back";
  return "";
}

class CopiesFollowTheJournal : public ::testing::TestWithParam<Damage> {};

// The disk fills at each call of the write of `many` in turn; space then returns, the
// ledger steps twice, and the journal is damaged. Both the store itself and a fresh one
// must find the last record whose journal was written, every site of it.
TEST_P(CopiesFollowTheJournal, AfterAFullDiskAtAnyCallOfAWholeWrite) {
  std::vector<std::string> problems;
  for (std::size_t call = 0;; ++call) {
    testing::TemporaryDirectory dir;
    const auto primary = dir / "lockdown.json";
    const auto mirror = dir / "lockdown.json.mirror";
    FaultInjectingFileSystem fileSystem({dir.path()});
    RecoverableSessionRecord store(primary, mirror, systemClocks(), fileSystem);
    store.write(few);
    (void)store.writeProgress(ranFor(few, 10));

    const std::size_t before = fileSystem.calls().size();
    fileSystem.fillDiskAfter(call);
    const LockdownState* lastGood = &many;
    double ran = 0;
    try {
      store.write(many);
    } catch (const std::exception&) {
      lastGood = &few;
      ran = 10;
    }
    const bool filledInTime = fileSystem.calls().size() - before > call;
    fileSystem.freeSpace();
    for (int step = 1; step <= 2; ++step) (void)store.writeProgress(ranFor(*lastGood, ran += 10));

    GetParam().apply(store.journal());
    const std::string where = "disk full from call " + std::to_string(call + 1) + ": ";
    if (auto problem = problemWith(store.read(now), *lastGood); !problem.empty())
      problems.push_back(where + "the store: " + problem);
    RecoverableSessionRecord fresh(primary, mirror);
    if (auto problem = problemWith(fresh.read(now), *lastGood); !problem.empty())
      problems.push_back(where + "a fresh store: " + problem);
    if (std::filesystem::exists(store.graceStamp()))
      problems.push_back(where + "the corruption grace started");
    if (!filledInTime) break;
  }
  EXPECT_THAT(problems, IsEmpty());
}

// Before space returns nothing can be rebuilt; the store still holds the newer record and
// does not give it up for the copies its own write could not replace.
TEST_P(CopiesFollowTheJournal, BeforeSpaceReturnsTheStoreKeepsItsRecordOverOlderCopies) {
  testing::TemporaryDirectory dir;
  FaultInjectingFileSystem fileSystem({dir.path()});
  RecoverableSessionRecord store(dir / "lockdown.json", dir / "lockdown.json.mirror",
                                 systemClocks(), fileSystem);
  store.write(few);
  fileSystem.fillDiskAfterCallWhere(
      [](const std::string& call) { return call.ends_with("to lockdown.json.commit"); });
  store.write(many);
  ASSERT_EQ(
      problemWith(
          RecoverableSessionRecord(dir / "lockdown.json", dir / "lockdown.json.mirror").read(now),
          many),
      "");

  GetParam().apply(store.journal());

  EXPECT_EQ(problemWith(store.read(now), many), "");
  EXPECT_EQ(problemWith(store.read(now), many), "");
}

INSTANTIATE_TEST_SUITE_P(Damages, CopiesFollowTheJournal, ::testing::ValuesIn(damages),
                         CaseNames::byName);

// Copies changed behind the store: each is known again by its identity, or for a record the
// store read rather than wrote, by its text, and written again at the next step.
struct CopyChange {
  const char* name;
  // Run on a store that has written `many` and stepped once.
  std::function<void(const std::filesystem::path& primary, const std::filesystem::path& mirror)>
      change;
  bool freshStore;  // the step is taken by a store started after the change
};

void PrintTo(const CopyChange& c, std::ostream* os) { *os << c.name; }

const std::string fewText = LockdownState::encoder().encode(few);

const CopyChange copyChanges[] = {
    {"aCopyIsReplacedByAnOlderRecord",
     [](const auto& primary, const auto&) { testing::writeText(primary, fewText); }, false},
    {"aCopyIsDeleted", [](const auto&, const auto& mirror) { std::filesystem::remove(mirror); },
     false},
    {"bothCopiesHoldAnOlderRecordWhenTheStoreStarts",
     [](const auto& primary, const auto& mirror) {
       testing::writeText(primary, fewText);
       testing::writeText(mirror, fewText);
     },
     true},
    {"aCopyIsMissingWhenTheStoreStarts",
     [](const auto& primary, const auto&) { std::filesystem::remove(primary); }, true},
};

class CopiesChangedBehindTheStore : public ::testing::TestWithParam<CopyChange> {};

TEST_P(CopiesChangedBehindTheStore, AreWrittenAgainAtTheNextStep) {
  testing::TemporaryDirectory dir;
  const auto primary = dir / "lockdown.json";
  const auto mirror = dir / "lockdown.json.mirror";
  auto writer = std::make_unique<RecoverableSessionRecord>(primary, mirror);
  writer->write(many);
  (void)writer->writeProgress(ranFor(many, 10));
  GetParam().change(primary, mirror);
  if (GetParam().freshStore) {
    writer = std::make_unique<RecoverableSessionRecord>(primary, mirror);
    ASSERT_EQ(problemWith(writer->read(now), many), "");
  }

  (void)writer->writeProgress(ranFor(many, 20));

  const std::string manyText = LockdownState::encoder().encode(many);
  EXPECT_EQ(testing::readText(primary), manyText);
  EXPECT_EQ(testing::readText(mirror), manyText);
}

INSTANTIATE_TEST_SUITE_P(Changes, CopiesChangedBehindTheStore, ::testing::ValuesIn(copyChanges),
                         CaseNames::byName);

// A copy in line with the journal costs a step one stat each, and is never read again, not
// even once the journal the store wrote has been read back.
TEST(CopiesInLine, AreOnlyLookedAtByAStatAtEachStep) {
  testing::TemporaryDirectory dir;
  FaultInjectingFileSystem fileSystem({dir.path()});
  RecoverableSessionRecord store(dir / "lockdown.json", dir / "lockdown.json.mirror",
                                 systemClocks(), fileSystem);
  store.write(many);
  ASSERT_EQ(problemWith(store.read(now), many), "");
  const std::size_t before = fileSystem.calls().size();

  (void)store.writeProgress(ranFor(many, 10));

  std::vector<std::string> copyCalls;
  for (std::size_t i = before; i < fileSystem.calls().size(); ++i)
    if (const auto& call = fileSystem.calls()[i];
        call.ends_with(" lockdown.json") || call.ends_with(" lockdown.json.mirror"))
      copyCalls.push_back(call);
  EXPECT_THAT(copyCalls, ::testing::ElementsAre("stat lockdown.json", "stat lockdown.json.mirror"));
}

// With the journal damaged, a copy of another record than the one the checkpoint names is
// older than the journal was: the copy that is that record wins, whichever comes first.
TEST(CopiesAgainstTheCheckpoint, TheCopyOfTheRecordTheCheckpointNamesWinsOverAnOlderOne) {
  testing::TemporaryDirectory dir;
  const auto primary = dir / "lockdown.json";
  const auto mirror = dir / "lockdown.json.mirror";
  {
    RecoverableSessionRecord store(primary, mirror);
    store.write(many);
    (void)store.writeProgress(ranFor(many, 10));
  }
  testing::writeText(primary, fewText);
  testing::writeText(dir / "lockdown.json.commit", "");

  RecoverableSessionRecord fresh(primary, mirror);
  const auto read = fresh.read(now);

  EXPECT_EQ(problemWith(read, many), "");
  EXPECT_EQ(read.state()->checkpoint->elapsed, 10);
}

}  // namespace
}  // namespace zorv
