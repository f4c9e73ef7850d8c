// The session's progress kept in a checkpoint file beside the record: what the ledger's
// step writes, how a reader lays it over the record, and what it passes over. The rule
// every case comes back to: a checkpoint that does not extend the record it is found
// beside is as good as none, so the record's own, older, progress stands and the session
// comes out no shorter.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "CaseNames.hpp"
#include "RestampedFileSystem.hpp"
#include "StorageTestSupport.hpp"
#include "zorv/record/ManualClocks.hpp"
#include "zorv/storage/RecoverableSessionRecord.hpp"
#include "zorv/storage/SessionCheckpoint.hpp"

namespace zorv {
namespace {

using ::testing::IsEmpty;
using Kind = RecoverableSessionRecord::Read::Kind;
using Read = RecoverableSessionRecord::Read;
using Verdict = SessionCheckpoint::Verdict;
using zorv::testing::TemporaryDirectory;

const Date start = Date::fromSecondsSince1970(1765000000.25);

LockdownState session(const std::string& id, std::vector<std::string> domains = {"example.com"}) {
  return LockdownState{
      .endsAt = start + 3600,
      .domains = std::move(domains),
      .startedAt = start,
      .anchor = ExpiryAnchor{start, 4000.5},
      .sessionId = id,
      .checkpoint = ExpiryCheckpoint(0, 4000.5, 3600, 0, 0, "boot-1"),
  };
}

// `state` as the ledger carries it on after `seconds` more of running.
LockdownState ranFor(const LockdownState& state, double seconds) {
  const auto& cp = *state.checkpoint;
  return state.withCheckpoint(ExpiryCheckpoint(cp.elapsed + seconds, cp.continuousAt + seconds,
                                               cp.originalDuration, cp.elapsedAtLastRestamp,
                                               cp.overlockGranted, cp.bootId));
}

ExpiryCheckpoint checkpoint(double elapsed, double continuousAt, double duration = 3600,
                            double lastRestamp = 0, double granted = 0,
                            std::optional<std::string> boot = "boot-1") {
  return ExpiryCheckpoint::stored(elapsed, continuousAt, duration, lastRestamp, granted,
                                  std::move(boot));
}

// ---------------------------------------------------------------- which checkpoints extend

struct ExtendsCase {
  const char* name;
  ExpiryCheckpoint base;
  ExpiryCheckpoint next;
  bool extends;
};

void PrintTo(const ExtendsCase& c, std::ostream* os) { *os << c.name; }

class SessionCheckpointExtends : public ::testing::TestWithParam<ExtendsCase> {};

TEST_P(SessionCheckpointExtends, OnlyProgressAsTheContinuousClockRanMovesTheRecordOn) {
  EXPECT_EQ(SessionCheckpoint::extends(GetParam().base, GetParam().next), GetParam().extends);
}

const double inf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionCheckpointExtends,
    ::testing::Values(
        ExtendsCase{"tenSecondsOnTenSecondsOfClock", checkpoint(100, 5000), checkpoint(110, 5010),
                    true},
        ExtendsCase{"noProgressAtAll", checkpoint(100, 5000), checkpoint(100, 5000), true},
        ExtendsCase{"lessElapsedThanTheClockRanAfterASleepThatWasNotCounted", checkpoint(100, 5000),
                    checkpoint(105, 5010), true},
        ExtendsCase{"theBootNowKnown", checkpoint(100, 5000, 3600, 0, 0, std::nullopt),
                    checkpoint(110, 5010), true},
        ExtendsCase{"moreElapsedThanTheClockRan", checkpoint(100, 5000), checkpoint(200, 5010),
                    false},
        ExtendsCase{"elapsedGoingBack", checkpoint(100, 5000), checkpoint(90, 5010), false},
        ExtendsCase{"theClockGoingBack", checkpoint(100, 5000), checkpoint(100, 4990), false},
        ExtendsCase{"aShorterCommitment", checkpoint(100, 5000), checkpoint(110, 5010, 600), false},
        ExtendsCase{"aLongerCommitment", checkpoint(100, 5000), checkpoint(110, 5010, 7200), false},
        ExtendsCase{"anotherRestampMark", checkpoint(100, 5000), checkpoint(110, 5010, 3600, 50),
                    false},
        ExtendsCase{"anotherOverlockGrant", checkpoint(100, 5000),
                    checkpoint(110, 5010, 3600, 0, 30), false},
        ExtendsCase{"anotherBoot", checkpoint(100, 5000),
                    checkpoint(110, 5010, 3600, 0, 0, "boot-2"), false},
        ExtendsCase{"theBootForgotten", checkpoint(100, 5000),
                    checkpoint(110, 5010, 3600, 0, 0, std::nullopt), false},
        ExtendsCase{"anInfiniteClock", checkpoint(100, 5000), checkpoint(110, inf), false},
        ExtendsCase{"aNaNElapsed", checkpoint(100, 5000), checkpoint(std::nan(""), 5010), false}),
    CaseNames::byName);

// ---------------------------------------------------------------- the store

class SessionCheckpointStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<RecoverableSessionRecord> open() {
    return std::make_unique<RecoverableSessionRecord>(primary, mirror, clocks);
  }
  Read freshRead() { return open()->read(now); }
  // The checkpoint file's bytes for `next` over the record the store holds now.
  std::string checkpointFor(const LockdownState& next) {
    return SessionCheckpoint::encode(*next.checkpoint,
                                     SessionCheckpoint::digestOf(testing::readText(primary)));
  }

  TemporaryDirectory dir;
  std::filesystem::path primary = dir / "lockdown.json";
  std::filesystem::path mirror = dir / "lockdown.json.mirror";
  std::filesystem::path journal = dir / "lockdown.json.commit";
  std::filesystem::path checkpointFile = dir / "lockdown.json.checkpoint";
  std::filesystem::path stamp = dir / "lockdown.json.recovery";
  Date now = start + 100;
  ManualClocks clocks{now, 4100.5, "boot-1"};
};

TEST_F(SessionCheckpointStoreTest, ProgressGoesToTheCheckpointAloneAndIsReadBackOverTheRecord) {
  const LockdownState a = session("A");
  auto store = open();
  store->write(a);
  const std::string journalBefore = testing::readText(journal);
  const std::string copyBefore = testing::readText(primary);

  const LockdownState later = ranFor(a, 10);
  const auto held = store->writeProgress(LockdownState(later));

  EXPECT_EQ(*held, later);
  EXPECT_EQ(store->read(now), Read::session(later));
  EXPECT_EQ(testing::readText(journal), journalBefore);
  EXPECT_EQ(testing::readText(primary), copyBefore);
  EXPECT_EQ(testing::readText(mirror), copyBefore);
  EXPECT_EQ(testing::readText(checkpointFile), checkpointFor(later));
  EXPECT_EQ(testing::permissions(checkpointFile), 0600u);
  EXPECT_LT(testing::readText(checkpointFile).size(), 400u);
  EXPECT_EQ(freshRead(), Read::session(later));
  // The record as it last changed, which the filter policy carries.
  const auto shared = store->readShared(now).state;
  ASSERT_TRUE(store->lastChangeOf(shared.get()));
  EXPECT_EQ(*store->lastChangeOf(shared.get()), a);
  EXPECT_EQ(store->lastChangeOf(&later), nullptr);

  // And on: each step replaces the last.
  const LockdownState later2 = ranFor(later, 10);
  store->writeProgress(LockdownState(later2));
  EXPECT_EQ(freshRead(), Read::session(later2));
  EXPECT_EQ(testing::readText(journal), journalBefore);
  EXPECT_THAT(testing::temporaries(dir.path()), IsEmpty());
}

// Anything but progress is a change of the session, stored whole, and the checkpoint of the
// record before goes with it.
TEST_F(SessionCheckpointStoreTest, AChangeOfTheSessionItselfIsWrittenWhole) {
  const std::vector<std::pair<const char*, std::function<void(LockdownState&)>>> changes = {
      {"a site added", [](LockdownState& s) { s.domains.push_back("more.example"); }},
      {"a later end",
       [](LockdownState& s) {
         s.endsAt = s.endsAt + 60;
         s.checkpoint = s.checkpoint->extended(60);
       }},
      {"a restamp",
       [](LockdownState& s) {
         s.anchor = ExpiryAnchor{s.endsAt, 30};
         s.checkpoint = ExpiryCheckpoint(10, 30, 3600, 10, 0, "boot-2");
       }},
      {"an anchor moved by a zero's sign",
       [](LockdownState& s) { s.anchor->continuousStart = -0.0; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    TemporaryDirectory fresh;
    RecoverableSessionRecord store(fresh / "lockdown.json", fresh / "lockdown.json.mirror");
    LockdownState a = session("A");
    a.anchor->continuousStart = 0;
    store.write(a);
    store.writeProgress(ranFor(a, 10));
    ASSERT_TRUE(std::filesystem::exists(fresh / "lockdown.json.checkpoint"));

    LockdownState changed = ranFor(a, 20);
    change(changed);
    store.writeProgress(LockdownState(changed));

    EXPECT_FALSE(std::filesystem::exists(fresh / "lockdown.json.checkpoint"));
    EXPECT_EQ(LockdownState::decoder().decode(testing::readText(fresh / "lockdown.json")), changed);
    RecoverableSessionRecord reader(fresh / "lockdown.json", fresh / "lockdown.json.mirror");
    EXPECT_EQ(reader.read(now), Read::session(changed));
  }
}

// Records written before the checkpoint file existed, in any of the shapes the store ever
// left them, are read as they are, and their progress moves on in a checkpoint from then on.
TEST_F(SessionCheckpointStoreTest, ARecordOfTheEarlierLayoutIsReadAndCarriedOn) {
  const LockdownState a = session("A");
  const auto texts = RecoverableSessionRecord::encode(a);
  const std::vector<std::pair<const char*, std::vector<std::filesystem::path>>> layouts = {
      {"journal and both copies", {journal, primary, mirror}},
      {"the record file alone", {primary}},
  };
  for (const auto& [name, files] : layouts) {
    SCOPED_TRACE(name);
    for (const auto& file : {journal, primary, mirror, checkpointFile})
      std::filesystem::remove(file);
    for (const auto& file : files)
      testing::writeText(file, file == journal ? texts.journal : texts.copy);

    auto store = open();
    ASSERT_EQ(store->read(now), Read::session(a));
    const LockdownState later = ranFor(a, 10);
    store->writeProgress(LockdownState(later));

    EXPECT_EQ(freshRead(), Read::session(later));
    EXPECT_EQ(testing::readText(journal), texts.journal);
    EXPECT_TRUE(std::filesystem::exists(checkpointFile));
  }
}

// A checkpoint found beside a record it does not extend: what it would have said is not
// taken, whatever it says.
struct PassedOver {
  const char* name;
  // Puts something at the checkpoint's path; `extending` is a checkpoint file that does
  // extend the record the store holds now, to be spoilt.
  std::function<void(const std::filesystem::path& file, const std::string& extending)> plant;
  Verdict verdict;  // what SessionCheckpoint::read says of it, for those it reads
};

void PrintTo(const PassedOver& p, std::ostream* os) { *os << p.name; }

class SessionCheckpointPassedOver : public SessionCheckpointStoreTest,
                                    public ::testing::WithParamInterface<PassedOver> {};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("no " + from + " in " + text);
  return text.replace(at, from.size(), to);
}

TEST_P(SessionCheckpointPassedOver, LeavesTheRecordsOwnProgressAndStartsNoGrace) {
  const LockdownState a = session("A");
  open()->write(a);
  // Far on: were it taken, the session would be nearly over.
  const LockdownState nearlyOver = ranFor(a, 3500);
  GetParam().plant(checkpointFile, checkpointFor(nearlyOver));

  EXPECT_EQ(freshRead(), Read::session(a));
  auto store = open();
  EXPECT_EQ(store->readShared(now).kind, Kind::session);
  EXPECT_FALSE(std::filesystem::exists(stamp));
  if (std::filesystem::is_regular_file(checkpointFile)) {
    const auto reading =
        SessionCheckpoint::read(testing::readText(checkpointFile), a,
                                SessionCheckpoint::digestOf(testing::readText(primary)));
    EXPECT_EQ(reading.verdict, GetParam().verdict);
    EXPECT_EQ(reading.checkpoint, std::nullopt);
  }

  // The next step of the ledger replaces it with a good one.
  const LockdownState later = ranFor(a, 10);
  (void)store->read(now);
  try {
    store->writeProgress(LockdownState(later));
  } catch (const std::exception&) {
  }
  EXPECT_EQ(freshRead(), Read::session(later));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionCheckpointPassedOver,
    ::testing::Values(
        PassedOver{"anotherRecordsCheckpoint",
                   [](const auto& file, const std::string&) {
                     const LockdownState other = session("B");
                     testing::writeText(file,
                                        SessionCheckpoint::encode(
                                            checkpoint(3500, 7500.5),
                                            SessionCheckpoint::digestOf(
                                                RecoverableSessionRecord::encode(other).copy)));
                   },
                   Verdict::otherRecord},
        PassedOver{"aCheckpointClaimingMoreThanTheClockRan",
                   [](const auto& file, const std::string& extending) {
                     testing::writeText(file, replaced(extending, "\"continuousAt\":7500.5",
                                                       "\"continuousAt\":4010.5"));
                   },
                   Verdict::notForward},
        PassedOver{"aShortenedCommitment",
                   [](const auto& file, const std::string& extending) {
                     testing::writeText(file, replaced(extending, "\"originalDuration\":3600.0",
                                                       "\"originalDuration\":3500.0"));
                   },
                   Verdict::notForward},
        PassedOver{"aLaterVersion",
                   [](const auto& file, const std::string& extending) {
                     testing::writeText(file,
                                        replaced(extending, "\"version\":1", "\"version\":2"));
                   },
                   Verdict::damaged},
        PassedOver{"noDigest",
                   [](const auto& file, const std::string& extending) {
                     testing::writeText(file, replaced(extending, "\"record\":", "\"recorded\":"));
                   },
                   Verdict::damaged},
        PassedOver{"cutShort",
                   [](const auto& file, const std::string& extending) {
                     testing::writeText(file, extending.substr(0, extending.size() / 2));
                   },
                   Verdict::damaged},
        PassedOver{"empty",
                   [](const auto& file, const std::string&) { testing::writeText(file, ""); },
                   Verdict::damaged},
        PassedOver{"nestedPastItsShape",
                   [](const auto& file, const std::string&) {
                     testing::writeText(file, std::string(1000, '[') + std::string(1000, ']'));
                   },
                   Verdict::damaged},
        PassedOver{"longerThanAnyCheckpoint",
                   [](const auto& file, const std::string& extending) {
                     testing::writeText(file,
                                        extending + std::string(SessionCheckpoint::maxBytes, ' '));
                   },
                   Verdict::damaged},
        PassedOver{"aDirectory",
                   [](const auto& file, const std::string&) { testing::plantDirectory(file); },
                   Verdict::damaged},
        PassedOver{"aFifo", [](const auto& file, const std::string&) { testing::plantFifo(file); },
                   Verdict::damaged}),
    CaseNames::byName);

// The checkpoint of the record before a change (an earlier session, or the same one before
// sites were added) no longer names the record once the change is in.
TEST_F(SessionCheckpointStoreTest, ACheckpointOfAnEarlierRecordIsIgnored) {
  const LockdownState a = session("A");
  auto store = open();
  store->write(a);
  store->writeProgress(ranFor(a, 3500));
  const std::string stale = testing::readText(checkpointFile);

  LockdownState widened = ranFor(a, 3500);
  widened.domains.push_back("more.example");
  store->write(widened);
  testing::writeText(checkpointFile, stale);

  EXPECT_EQ(freshRead(), Read::session(widened));
  const LockdownState b = session("B");
  store->write(b);
  testing::writeText(checkpointFile, stale);
  EXPECT_EQ(freshRead(), Read::session(b));
}

TEST_F(SessionCheckpointStoreTest, AJournalRebuiltFromACopyTakesTheCheckpointsProgressIn) {
  const LockdownState a = session("A");
  auto writer = open();
  writer->write(a);
  const LockdownState later = ranFor(a, 120);
  writer->writeProgress(LockdownState(later));
  testing::writeText(journal, "{\"version\":");

  EXPECT_EQ(freshRead(), Read::session(later));
  // The record holds the progress now, and the checkpoint that carried it is gone.
  EXPECT_EQ(LockdownState::decoder().decode(testing::readText(primary)), later);
  EXPECT_EQ(LockdownState::decoder().decode(testing::readText(mirror)), later);
  EXPECT_FALSE(std::filesystem::exists(checkpointFile));
  EXPECT_EQ(freshRead(), Read::session(later));
}

TEST_F(SessionCheckpointStoreTest, TheLastGoodRecordBridgesDamageWithItsProgress) {
  const LockdownState a = session("A");
  auto store = open();
  store->write(a);
  const LockdownState later = ranFor(a, 30);
  store->writeProgress(LockdownState(later));
  for (const auto& file : {journal, primary, mirror}) testing::writeText(file, "{\"endsAt\":");

  EXPECT_EQ(store->read(now), Read::session(later));
  // A checkpoint alone is no record.
  EXPECT_EQ(freshRead(), Read::unreadable());
  for (const auto& file : {journal, primary, mirror}) std::filesystem::remove(file);
  std::filesystem::remove(stamp);
  EXPECT_EQ(freshRead(), Read::missing());
}

// While the journal cannot be trusted to hold the record, progress is no place to put the
// record's change: the ledger's step writes the record whole, which mends the journal.
TEST_F(SessionCheckpointStoreTest, ProgressOverAJournalThatIsNotTheRecordIsWrittenWhole) {
  const LockdownState a = session("A");
  auto store = open();
  store->write(a);
  testing::writeText(journal, "{\"version\":");
  testing::plantDirectory(primary);
  testing::plantDirectory(mirror);
  ASSERT_EQ(store->read(now), Read::session(a));  // from memory

  const LockdownState later = ranFor(a, 10);
  store->writeProgress(LockdownState(later));
  EXPECT_FALSE(std::filesystem::exists(checkpointFile));
  EXPECT_EQ(freshRead(), Read::session(later));
}

TEST_F(SessionCheckpointStoreTest, ACheckpointThatCannotBeWrittenStoresTheProgressWithTheRecord) {
  const LockdownState a = session("A");
  auto store = open();
  store->write(a);
  testing::plantDirectory(checkpointFile);

  const LockdownState later = ranFor(a, 10);
  store->writeProgress(LockdownState(later));
  EXPECT_EQ(freshRead(), Read::session(later));
  EXPECT_EQ(LockdownState::decoder().decode(testing::readText(primary)), later);
}

TEST_F(SessionCheckpointStoreTest, RemoveDeletesTheCheckpointToo) {
  const LockdownState a = session("A");
  auto store = open();
  store->write(a);
  store->writeProgress(ranFor(a, 10));
  store->remove();
  EXPECT_FALSE(std::filesystem::exists(checkpointFile));
  EXPECT_EQ(freshRead(), Read::missing());
}

// A store that has read the record once opens nothing while the files stay still, and sees
// a checkpoint changed behind its back as a fresh store would.
TEST_F(SessionCheckpointStoreTest, ACheckpointChangedBehindTheStoreIsReadAgain) {
  const LockdownState a = session("A");
  // Each change after a first read of its own. In place, so that only the checkpoint's own
  // size and times move, not its folder's.
  const std::vector<std::tuple<const char*, std::function<void()>, LockdownState>> changes = {
      {"another store's step",
       [&] {
         auto other = open();
         (void)other->read(now);
         other->writeProgress(ranFor(a, 20));
       },
       ranFor(a, 20)},
      {"rewritten in place",
       [&] { testing::writeText(checkpointFile, checkpointFor(ranFor(a, 1000))); },
       ranFor(a, 1000)},
      {"deleted", [&] { std::filesystem::remove(checkpointFile); }, a},
  };
  for (const auto& [name, change, expected] : changes) {
    SCOPED_TRACE(name);
    for (const auto& file : {journal, primary, mirror, checkpointFile})
      std::filesystem::remove(file);
    auto writer = open();
    writer->write(a);
    writer->writeProgress(ranFor(a, 10));
    ASSERT_TRUE(std::filesystem::exists(checkpointFile));
    // Every time the file system reports is an hour older: the files count as long still.
    testing::RestampedFileSystem files([](struct stat& info) {
      info.st_mtim.tv_sec -= 3600;
      info.st_ctim.tv_sec -= 3600;
    });
    RecoverableSessionRecord store(primary, mirror, clocks, files);
    ASSERT_EQ(store.read(now), Read::session(ranFor(a, 10)));
    files.opens = 0;
    EXPECT_EQ(store.read(now), Read::session(ranFor(a, 10)));
    EXPECT_EQ(files.opens, 0);

    change();
    EXPECT_EQ(store.read(now), Read::session(expected));
    files.opens = 0;
    EXPECT_EQ(store.read(now), Read::session(expected));
    EXPECT_EQ(files.opens, 0);
  }
}

}  // namespace
}  // namespace zorv
