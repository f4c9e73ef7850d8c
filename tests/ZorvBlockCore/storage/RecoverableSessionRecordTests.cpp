/*
 * Runs RecoverableSessionRecord against real files in a temporary directory: a journal, a primary
 * copy, a mirror and a stamp that marks the start of a grace period. The tests write, damage or
 * replace those files and then read, either through the same store, which may still remember a
 * record, or through a fresh one that stands for a restarted process. One fixture holds the paths,
 * the wall time and the manual clocks, and the parameterized suites build on it. Together they fix
 * the order in which files are consulted, when damage turns from unreadable into recoveryRequired,
 * and what a failed write may leave behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "CaseNames.hpp"
#include "StorageTestSupport.hpp"
#include "zorv/record/JsonCoding.hpp"
#include "zorv/record/ManualClocks.hpp"
#include "zorv/storage/AtomicRecordFile.hpp"
#include "zorv/storage/RecoverableSessionRecord.hpp"

namespace zorv {
namespace {

using ::testing::IsEmpty;
using Kind = RecoverableSessionRecord::Read::Kind;
using zorv::testing::TemporaryDirectory;

// The id goes into both the session id and a domain, so records with different ids never compare
// equal. The fractions used here, such as .25 and .5, are exact in binary, so a round trip through
// JSON can be compared with ==.
LockdownState session(const std::string& id, double end) {
  const auto start = Date::fromSecondsSince1970(1765000000.25);
  return LockdownState{
      .endsAt = Date::fromSecondsSince1970(end),
      .domains = {"example.com", id + ".example.org"},
      .startedAt = start,
      .anchor = ExpiryAnchor{start, 4000.5},
      .sessionId = id,
      .checkpoint = ExpiryCheckpoint(12.5, 4013, 3600, 0, 0, "boot-1"),
  };
}

// These live at file scope because PrecedenceCase keeps pointers to them. All three end after the
// fixture's starting time of 1765000100.
const LockdownState A = session("A", 1765003600);
const LockdownState B = session("B", 1765007200.75);
const LockdownState C = session("C", 1765010800);

// Builds the journal text a test expects or plants. Without a state the "state" key is left out,
// which is the tombstone form; a version of 2 gives a journal this code must pass over. The pretty
// layout matters because one test compares this text with the store's own output byte for byte.
std::string commitText(const std::optional<LockdownState>& state, std::int64_t version = 1) {
  nlohmann::json commit{{"version", version}};
  if (state) commit["state"] = state->toJson(DateEncoding::secondsSince1970);
  return dumpJson(commit, JsonLayout::pretty);
}

class RecoverableSessionRecordTest : public ::testing::Test {
 protected:
  // A new instance shares the files and clocks with earlier ones but none of their memory, so it
  // acts as a restarted process.
  std::unique_ptr<RecoverableSessionRecord> open() {
    return std::make_unique<RecoverableSessionRecord>(primary, mirror, clocks);
  }
  // Each read is handed the wall time; the record takes only the continuous clock from
  // `clocks`, which a restart of the machine sets back.
  void advance(double wallSeconds, double continuousSeconds) {
    now = now + wallSeconds;
    // A negative amount stands for a machine restart: the continuous clock drops by that much and
    // the boot name changes. With -4000, a clock at 4100 comes back at 100 under "boot-2".
    if (continuousSeconds >= 0)
      clocks.sleep(continuousSeconds);
    else
      clocks.reboot(0, clocks.continuous() + continuousSeconds, "boot-2");
  }
  // Leaves all three files present but cut off in the middle of the JSON, so they count as damage
  // and not as absence.
  void damageAll() {
    for (const auto& file : {journal, primary, mirror}) testing::writeText(file, "{\"endsAt\":");
  }
  // Returns nullopt for a tombstone, so a caller can compare the result with either a record or
  // std::nullopt.
  std::optional<LockdownState> journalState() {
    const auto json = parseJson(testing::readText(journal));
    EXPECT_EQ(json.at("version"), 1);
    if (!json.contains("state")) return std::nullopt;
    return LockdownState::fromJson(json.at("state"), DateEncoding::secondsSince1970);
  }
  // The plain copies have no version wrapper and go through LockdownState's own decoder, unlike
  // the journal.
  LockdownState copyState(const std::filesystem::path& copy) {
    return LockdownState::decoder().decode(testing::readText(copy));
  }

  // The order of these members matters: the paths are built from dir, and clocks from now. Being
  // first, dir is also destroyed last.
  TemporaryDirectory dir;
  std::filesystem::path primary = dir / "lockdown.json";
  std::filesystem::path mirror = dir / "lockdown.json.mirror";
  std::filesystem::path journal = dir / "lockdown.json.commit";
  std::filesystem::path stamp = dir / "lockdown.json.recovery";
  Date now = Date::fromSecondsSince1970(1765000100);
  ManualClocks clocks{now, 4100, "boot-1"};
};

TEST_F(RecoverableSessionRecordTest, WritesTheJournalAndBothCopiesAsPrivateRecordFiles) {
  auto store = open();
  // The store is given only the primary and mirror paths. These checks tie the names it derives to
  // the fixture's, on which the tests that plant a journal or look for the stamp depend.
  EXPECT_EQ(store->journal(), journal);
  EXPECT_EQ(store->graceStamp(), stamp);

  store->write(A);

  EXPECT_EQ(testing::readText(journal), commitText(A));
  EXPECT_EQ(testing::readText(primary), LockdownState::encoder().encode(A));
  EXPECT_EQ(testing::readText(mirror), LockdownState::encoder().encode(A));
  for (const auto& file : {journal, primary, mirror}) EXPECT_EQ(testing::permissions(file), 0600u);
  // A fresh instance has to take the record from disk, so this proves the files are enough without
  // the writer's memory.
  EXPECT_EQ(open()->read(now), RecoverableSessionRecord::Read::session(A));
}

// What each file holds before a fresh instance reads.
enum class Content { absent, a, b, c, tombstone, laterVersion, damaged, empty, directory, fifo };

// Puts one kind of content at a path. The same record has a different text in the journal than in
// a copy, hence isJournal. The tombstone and laterVersion forms are journal text whatever the flag
// says, and the cases below use them for the journal alone.
void plant(const std::filesystem::path& path, Content content, bool isJournal) {
  const auto record = [&](const LockdownState& s) {
    testing::writeText(path, isJournal ? commitText(s) : LockdownState::encoder().encode(s));
  };
  switch (content) {
    case Content::absent:
      break;
    case Content::a:
      record(A);
      break;
    case Content::b:
      record(B);
      break;
    case Content::c:
      record(C);
      break;
    case Content::tombstone:
      testing::writeText(path, commitText(std::nullopt));
      break;
    case Content::laterVersion:
      testing::writeText(path, commitText(A, 2));
      break;
    case Content::damaged:
      testing::writeText(path, "{\"endsAt\": 17650");
      break;
    case Content::empty:
      testing::writeText(path, "");
      break;
    case Content::directory:
      testing::plantDirectory(path);
      break;
    // Opening a FIFO for reading normally blocks until a writer appears, so a store that opened it
    // carelessly would hang the test.
    case Content::fifo:
      testing::plantFifo(path);
      break;
  }
}

// One starting arrangement of the three files and the result of the first read. A case with
// rebuilt set must also have a state, because the test dereferences the pointer to compare the
// files.
struct PrecedenceCase {
  const char* name;
  Content journal, primary, mirror;
  Kind kind;
  const LockdownState* state;  // for a session read
  bool rebuilt;                // the journal and every plain-file copy now hold `state`
};

class RecoverableSessionRecordPrecedence : public RecoverableSessionRecordTest,
                                           public ::testing::WithParamInterface<PrecedenceCase> {};

// Plants the files, reads once through a fresh store, then checks the answer and the files
// separately: a read that falls back to a copy must repair the journal, and other reads must leave
// the contents alone.
TEST_P(RecoverableSessionRecordPrecedence, ReadsJournalThenPrimaryThenMirror) {
  const auto& c = GetParam();
  plant(journal, c.journal, true);
  plant(primary, c.primary, false);
  plant(mirror, c.mirror, false);
  // Only regular files are captured, since a directory has no text and reading a FIFO could block.
  std::map<std::filesystem::path, std::string> before;
  for (const auto& file : {journal, primary, mirror})
    if (std::filesystem::is_regular_file(file)) before[file] = testing::readText(file);

  const auto read = open()->read(now);

  EXPECT_EQ(read.kind(), c.kind);
  if (c.state) {
    EXPECT_EQ(read.state(), *c.state);
  }
  if (c.rebuilt) {
    EXPECT_EQ(journalState(), *c.state);
    // A copy that is absent or is a directory is skipped here, so the cases make no demand on it.
    // A regular file must hold the recovered record even if it held another one before.
    for (const auto& copy : {primary, mirror}) {
      if (std::filesystem::is_regular_file(copy)) {
        EXPECT_EQ(copyState(copy), *c.state);
      }
    }
  } else {
    // This covers unreadable results as well as a good journal: damaged text must survive the read
    // unchanged.
    for (const auto& [file, text] : before) EXPECT_EQ(testing::readText(file), text) << file;
  }
  EXPECT_THAT(testing::temporaries(dir.path()), IsEmpty());
}

// The copies often hold a different record than the journal, so the state returned shows which
// file won. Missing requires a tombstone or no files at all. An empty journal on its own is
// unreadable, because a file that exists without a usable record is damage. A tombstone beats two
// good copies, whereas a damaged, empty or later-version journal lets the primary answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecoverableSessionRecordPrecedence,
    ::testing::Values(PrecedenceCase{"journalWinsAndNothingIsRewritten", Content::a, Content::b,
                                     Content::c, Kind::session, &A, false},
                      PrecedenceCase{"tombstoneWinsOverCopies", Content::tombstone, Content::b,
                                     Content::b, Kind::missing, nullptr, false},
                      PrecedenceCase{"damagedJournalGivesWayToPrimary", Content::damaged,
                                     Content::b, Content::c, Kind::session, &B, true},
                      PrecedenceCase{"emptyJournalGivesWayToPrimary", Content::empty, Content::b,
                                     Content::absent, Kind::session, &B, true},
                      PrecedenceCase{"laterJournalVersionIsPassedOver", Content::laterVersion,
                                     Content::b, Content::b, Kind::session, &B, true},
                      PrecedenceCase{"mirrorWhenJournalGoneAndPrimaryDamaged", Content::absent,
                                     Content::damaged, Content::c, Kind::session, &C, true},
                      PrecedenceCase{"mirrorWhenPrimaryIsADirectory", Content::absent,
                                     Content::directory, Content::c, Kind::session, &C, true},
                      PrecedenceCase{"noFilesAtAll", Content::absent, Content::absent,
                                     Content::absent, Kind::missing, nullptr, false},
                      PrecedenceCase{"onlyAnEmptyJournal", Content::empty, Content::absent,
                                     Content::absent, Kind::unreadable, nullptr, false},
                      PrecedenceCase{"onlyALaterJournalVersion", Content::laterVersion,
                                     Content::absent, Content::absent, Kind::unreadable, nullptr,
                                     false},
                      PrecedenceCase{"everyCopyDamaged", Content::damaged, Content::damaged,
                                     Content::damaged, Kind::unreadable, nullptr, false},
                      PrecedenceCase{"directoryAtPrimaryOnly", Content::absent, Content::directory,
                                     Content::absent, Kind::unreadable, nullptr, false},
                      PrecedenceCase{"fifoAtJournalDoesNotHang", Content::fifo, Content::absent,
                                     Content::absent, Kind::unreadable, nullptr, false}),
    CaseNames::byName);

// A record file grown past what any record needs is damage, not absence: the blocking
// stays while the grace runs.
TEST_F(RecoverableSessionRecordTest, FilesLongerThanAnyRecordAreUnreadableNeverMissing) {
  // resize_file needs an existing file, hence the empty write first. One byte above maxRecordBytes
  // is the shortest length past the limit.
  for (const auto& file : {journal, primary, mirror}) {
    testing::writeText(file, "");
    std::filesystem::resize_file(file, AtomicRecordFile::maxRecordBytes + 1);
  }
  EXPECT_EQ(open()->read(now).kind(), Kind::unreadable);
  // The stamp shows that the grace has started, which a missing result would not do.
  EXPECT_TRUE(std::filesystem::exists(stamp));
}

TEST_F(RecoverableSessionRecordTest, LastGoodRecordBridgesDamageUntilTheProcessEnds) {
  auto store = open();
  store->write(A);
  damageAll();

  // No file is readable now, so this answer comes from what the store remembers of its own write.
  // As the read succeeds, no grace begins.
  EXPECT_EQ(store->read(now), RecoverableSessionRecord::Read::session(A));
  EXPECT_FALSE(std::filesystem::exists(stamp));

  // A restarted process has only the damaged files: unreadable, never missing.
  auto restarted = open();
  // This first unreadable read starts the grace. After 59 seconds it still holds, and one more
  // second brings it to 60, where the result changes, so the boundary itself already counts as
  // over.
  EXPECT_EQ(restarted->read(now).kind(), Kind::unreadable);
  advance(59, 59);
  EXPECT_EQ(restarted->read(now).kind(), Kind::unreadable);
  advance(1, 1);
  EXPECT_EQ(restarted->read(now).kind(), Kind::recoveryRequired);
  // The damaged files are evidence, not rubbish: nothing was deleted.
  for (const auto& file : {journal, primary, mirror}) EXPECT_TRUE(std::filesystem::exists(file));
}

// Describes how far each clock moves between two reads of damaged files. A negative
// continuousMoved means a machine restart, as in advance().
struct GraceCase {
  const char* name;
  double wallMoved, continuousMoved;
  bool restartProcess;  // a new instance asks the second time
  Kind kind;
};

class RecoverableSessionRecordGrace : public RecoverableSessionRecordTest,
                                      public ::testing::WithParamInterface<GraceCase> {};

// The first read sets the stamp and the second is judged against it. The ASSERTs stop the test
// early, because without a running grace the second result would say nothing.
TEST_P(RecoverableSessionRecordGrace, UnreadableTurnsIntoRecoveryOnlyWhenTheGraceIsOver) {
  damageAll();
  auto store = open();
  ASSERT_EQ(store->read(now).kind(), Kind::unreadable);
  ASSERT_TRUE(std::filesystem::exists(stamp));

  advance(GetParam().wallMoved, GetParam().continuousMoved);
  if (GetParam().restartProcess) store = open();
  EXPECT_EQ(store->read(now).kind(), GetParam().kind);
}

// Sixty seconds on either clock end the grace. Setting the wall clock back an hour therefore
// cannot stretch it: the continuous clock still ends it at 60 and not at 59. A new process
// continues from the stamp instead of starting over. After a machine restart the continuous
// reading falls from 4100 to 100, and recovery is required although the wall clock moved only 20
// seconds.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecoverableSessionRecordGrace,
    ::testing::Values(
        GraceCase{"stillWaiting", 30, 30, false, Kind::unreadable},
        GraceCase{"wallClockAlone", 60, 0, false, Kind::recoveryRequired},
        GraceCase{"continuousClockAlone", 0, 60, false, Kind::recoveryRequired},
        GraceCase{"wallSetBackDoesNotProlong", -3600, 60, false, Kind::recoveryRequired},
        GraceCase{"wallSetBackBeforeTheEnd", -3600, 59, false, Kind::unreadable},
        GraceCase{"processRestartKeepsTheStamp", 30, 30, true, Kind::unreadable},
        GraceCase{"processRestartAfterTheGrace", 60, 60, true, Kind::recoveryRequired},
        GraceCase{"machineRestart", 20, -4000, true, Kind::recoveryRequired}),
    CaseNames::byName);

TEST_F(RecoverableSessionRecordTest, GoodWriteClearsTheGrace) {
  damageAll();
  auto store = open();
  ASSERT_EQ(store->read(now).kind(), Kind::unreadable);

  // A successful write ends the emergency, so the stamp must go with it.
  store->write(B);
  EXPECT_FALSE(std::filesystem::exists(stamp));

  // The 120 seconds exceed the 60-second grace, so a leftover start time would give
  // recoveryRequired at once. A fresh store is needed because the old one would still answer with
  // B from memory.
  advance(120, 120);
  damageAll();
  auto restarted = open();
  EXPECT_EQ(restarted->read(now).kind(), Kind::unreadable) << "a new grace, not the old one";
}

TEST_F(RecoverableSessionRecordTest, RemoveLeavesATombstoneAndDeletesTheCopies) {
  auto store = open();
  store->write(A);
  store->remove();

  // The journal stays, without a state. It is what tells a deliberate removal apart from lost
  // files, and it would overrule a copy that survived.
  EXPECT_EQ(journalState(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(primary));
  EXPECT_FALSE(std::filesystem::exists(mirror));
  // The same store must also forget the record it wrote, or its memory would bring the removed
  // session back.
  EXPECT_EQ(store->read(now).kind(), Kind::missing);
  EXPECT_EQ(open()->read(now).kind(), Kind::missing);
}

TEST_F(RecoverableSessionRecordTest, FailedJournalWriteThrowsAndChangesNothing) {
  auto store = open();
  store->write(A);
  // A directory at the journal's path makes replacing the journal fail for both write and remove.
  testing::plantDirectory(journal);

  EXPECT_THROW(store->write(B), std::system_error);
  EXPECT_THROW(store->remove(), std::system_error);

  // Both copies still hold A after the two failures, so neither call may touch a copy before its
  // journal step has succeeded.
  EXPECT_EQ(copyState(primary), A);
  EXPECT_EQ(copyState(mirror), A);
  EXPECT_EQ(store->read(now), RecoverableSessionRecord::Read::session(A));
  EXPECT_THAT(testing::temporaries(dir.path()), IsEmpty());
}

TEST_F(RecoverableSessionRecordTest, RecordThatCannotBeEncodedIsRefusedBeforeAnyFile) {
  auto store = open();
  auto bad = A;
  // JSON has no form for NaN, so the record fails while being encoded.
  bad.endsAt = Date::fromSecondsSince1970(std::nan(""));

  EXPECT_THROW(store->write(bad), EncodingError);

  EXPECT_FALSE(std::filesystem::exists(journal));
  // Missing, and not a session, shows that the refused record was not kept in memory either.
  EXPECT_EQ(store->read(now).kind(), Kind::missing);
}

TEST_F(RecoverableSessionRecordTest, FailedCopyWritesDoNotFailTheWrite) {
  testing::plantDirectory(primary);
  auto store = open();

  // The write counts as done once the journal holds the record. A copy that cannot be written is
  // tolerated, and the mirror is still updated after the primary fails.
  EXPECT_NO_THROW(store->write(A));

  EXPECT_EQ(journalState(), A);
  EXPECT_EQ(copyState(mirror), A);
  EXPECT_EQ(open()->read(now), RecoverableSessionRecord::Read::session(A));
  EXPECT_THAT(testing::temporaries(dir.path()), IsEmpty());
}

// A store that has read the journal once takes it again only while its bytes are the ones
// it read; every change behind its back is read as a fresh store would read it.
struct ChangeBehindTheStore {
  const char* name;
  // Takes the directory as an argument because the cases are built apart from the fixture and
  // cannot know its temporary path.
  std::function<void(const std::filesystem::path& dir)> change;
  RecoverableSessionRecord::Read expected;
};

// Opens a second store on the same files, so a change can be made without the store under test
// taking part.
RecoverableSessionRecord anotherStore(const std::filesystem::path& dir) {
  return RecoverableSessionRecord(dir / "lockdown.json", dir / "lockdown.json.mirror");
}

class RecoverableSessionRecordRereads : public RecoverableSessionRecordTest,
                                        public ::testing::WithParamInterface<ChangeBehindTheStore> {
};

// One store writes A and a second one reads it, so the second knows A only from disk. After the
// change, read() and readShared() must both report the new situation and not the remembered
// record.
TEST_P(RecoverableSessionRecordRereads, AJournalWhoseBytesChangedIsDecodedAgain) {
  open()->write(A);
  auto store = open();
  ASSERT_EQ(store->read(now), RecoverableSessionRecord::Read::session(A));

  GetParam().change(dir.path());

  EXPECT_EQ(store->read(now), GetParam().expected);
  EXPECT_EQ(store->readShared(now).kind, GetParam().expected.kind());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, RecoverableSessionRecordRereads,
    ::testing::Values(ChangeBehindTheStore{"anotherStoreWritesANewRecord",
                                           [](const auto& dir) { anotherStore(dir).write(B); },
                                           RecoverableSessionRecord::Read::session(B)},
                      ChangeBehindTheStore{"anotherStoreRemovesTheRecord",
                                           [](const auto& dir) { anotherStore(dir).remove(); },
                                           RecoverableSessionRecord::Read::missing()},
                      ChangeBehindTheStore{"theJournalIsRewrittenByHand",
                                           [](const auto& dir) {
                                             // The copies still hold A, so getting C shows that
                                             // the changed journal was decoded again and kept its
                                             // precedence.
                                             testing::writeText(dir / "lockdown.json.commit",
                                                                commitText(C));
                                           },
                                           RecoverableSessionRecord::Read::session(C)},
                      ChangeBehindTheStore{"theJournalIsDamagedOverOtherCopies",
                                           [](const auto& dir) {
                                             // The mirror and the store's memory still hold A. The
                                             // expected B shows that a readable primary comes
                                             // before both; memory bridges the gap only when no
                                             // file can be read.
                                             testing::writeText(dir / "lockdown.json",
                                                                LockdownState::encoder().encode(B));
                                             testing::writeText(dir / "lockdown.json.commit",
                                                                "{\"version\":");
                                           },
                                           RecoverableSessionRecord::Read::session(B)},
                      ChangeBehindTheStore{"theJournalIsDeletedOverOtherCopies",
                                           [](const auto& dir) {
                                             testing::writeText(dir / "lockdown.json",
                                                                LockdownState::encoder().encode(C));
                                             // A deleted journal is not a removal. Without a
                                             // tombstone the primary still counts, so the answer
                                             // is C and not missing.
                                             std::filesystem::remove(dir / "lockdown.json.commit");
                                           },
                                           RecoverableSessionRecord::Read::session(C)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecoverableSessionRecordTest, ASharedRecordStaysAsItWasWhateverTheStoreDoesNext) {
  auto store = open();
  store->write(A);
  const auto shared = store->readShared(now);
  ASSERT_EQ(shared.kind, Kind::session);

  store->write(B);
  store->remove();

  // The caller's shared state must not be overwritten in place when the store moves on to B and
  // then to nothing.
  EXPECT_EQ(*shared.state, A);
  // With no session to share, the pointer is null, so callers must check the kind or the pointer
  // before dereferencing.
  EXPECT_EQ(store->readShared(now).state, nullptr);
}

TEST_F(RecoverableSessionRecordTest, MissingFilesReadAsMissingWithoutTouchingTheGrace) {
  auto store = open();
  EXPECT_EQ(store->readShared(now).kind, Kind::missing);
  EXPECT_EQ(store->read(now), RecoverableSessionRecord::Read::missing());
  // Absence is an ordinary answer and must not start the countdown to recovery.
  EXPECT_FALSE(std::filesystem::exists(stamp));
}

}  // namespace
}  // namespace zorv
