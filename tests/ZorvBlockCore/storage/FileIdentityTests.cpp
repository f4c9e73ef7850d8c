/*
 * Checks how a stat becomes a file's identity, when its times make that identity settled, and that
 * a RecoverableSessionRecord answers repeated reads of unchanged files without opening any. The
 * first two suites work on plain values around fixed times. The last uses real files in a
 * temporary folder, where the store reads through a file system that reports older times and
 * counts opens. The order matters there: prepare, read once, zero the count, read again, change
 * the files, read once more.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "CaseNames.hpp"
#include "RestampedFileSystem.hpp"
#include "StorageTestSupport.hpp"
#include "zorv/record/ManualClocks.hpp"
#include "zorv/storage/FileSystem.hpp"
#include "zorv/storage/RecoverableSessionRecord.hpp"

namespace zorv {
namespace {

using Kind = RecoverableSessionRecord::Read::Kind;
using zorv::testing::TemporaryDirectory;

struct IdentityCase {
  const char* name;
  std::function<void(struct stat&)> change;
};

class FileIdentityFields : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(FileIdentityFields, EachFieldThatAChangeMovesTellsTheFilesApart) {
  // Zeroed first, so that fields not named below are equal in both copies and cannot be what tells
  // the identities apart.
  struct stat info {};
  info.st_dev = 3;
  info.st_ino = 41;
  info.st_mode = S_IFREG | 0644;
  info.st_size = 94;
  info.st_mtim = {1800000000, 5};
  info.st_ctim = {1800000000, 7};
  struct stat changed = info;
  GetParam().change(changed);
  EXPECT_EQ(FileIdentity::of(info), FileIdentity::of(info));
  EXPECT_NE(FileIdentity::of(info), FileIdentity::of(changed));
}

// The steps are small: the size goes from 94 to 95 and the modification time from 5 to 6
// nanoseconds, while the kind changes with the permission bits kept. The change time moves once by
// seconds and once by nanoseconds, as either part could be lost alone.
INSTANTIATE_TEST_SUITE_P(
    Fields, FileIdentityFields,
    ::testing::Values(
        IdentityCase{"anotherDevice", [](auto& s) { s.st_dev = 4; }},
        IdentityCase{"anotherInode", [](auto& s) { s.st_ino = 42; }},
        IdentityCase{"anotherKind", [](auto& s) { s.st_mode = S_IFIFO | 0644; }},
        IdentityCase{"anotherSize", [](auto& s) { s.st_size = 95; }},
        IdentityCase{"modifiedANanosecondLater", [](auto& s) { s.st_mtim.tv_nsec = 6; }},
        IdentityCase{"changedASecondLater", [](auto& s) { s.st_ctim.tv_sec += 1; }},
        IdentityCase{"changedANanosecondLater", [](auto& s) { s.st_ctim.tv_nsec = 8; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Times in whole seconds before the stat stand for a file system that keeps no fraction
// of a second; any fraction, for one that stamps from the kernel's clock.
struct SettleCase {
  const char* name;
  double changedSecondsBefore;   // of the stat, on the file's change time
  double modifiedSecondsBefore;  // on its modification time
  bool settled;
};

class FileIdentitySettling : public ::testing::TestWithParam<SettleCase> {};

// The limit follows the grain of the change time: for a whole-second stamp 3 seconds are enough
// and 2 are not, while one with a fraction needs 0.1 second and 0.099 is too short. Reaching the
// limit exactly counts as settled.
TEST_P(FileIdentitySettling, VouchesOnlyForAFileStillForTheWholeSettleTime) {
  const auto takenAt = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  // Turns an age into nanoseconds since the epoch. As takenAt is a whole second, an age of 3 gives
  // a whole-second stamp and 0.1 gives 1799999999900000000; a negative age lands after takenAt.
  const auto at = [&](double before) {
    const auto time = takenAt - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    std::chrono::duration<double>(before));
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  };
  FileIdentity identity;
  identity.changedNanoseconds = at(GetParam().changedSecondsBefore);
  identity.modifiedNanoseconds = at(GetParam().modifiedSecondsBefore);
  EXPECT_EQ(identity.settled(takenAt), GetParam().settled);
}

INSTANTIATE_TEST_SUITE_P(
    Times, FileIdentitySettling,
    ::testing::Values(SettleCase{"longStill", 3600, 3600, true},
                      SettleCase{"stillExactlyTheSettleTime", 3, 3, true},
                      SettleCase{"changedASecondUnderIt", 2, 3600, false},
                      SettleCase{"changedJustNow", 0, 0, false},
                      // A modification time set ahead is never settled.
                      SettleCase{"modifiedInTheFuture", 3600, -60, false},
                      SettleCase{"changedInTheFuture", -60, 3600, false},
                      SettleCase{"fineStillATenth", 0.1, 0.1, true},
                      SettleCase{"fineChangedJustUnderATenth", 0.099, 3600, false},
                      SettleCase{"fineChangedJustNow", 0.000001, 0.000001, false},
                      // A modification time set to whole seconds tells
                      // nothing: the change time is the stamp.
                      SettleCase{"fineChangedWithAWholeModification", 0.5, 1, true},
                      SettleCase{"fineModifiedInTheFuture", 0.5, -60.5, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Every time the file system reports is an hour older, so that the files a test has just
// written count as long still.
void anHourOlder(struct stat& info) {
  info.st_mtim.tv_sec -= 3600;
  info.st_ctim.tv_sec -= 3600;
}

// An hour-long session that fits the fixture's clocks: they stand at 1765000100 and 4100, both 100
// seconds past the anchor, so 3500 seconds remain.
LockdownState session(const std::string& id) {
  const auto start = Date::fromSecondsSince1970(1765000000);
  return LockdownState{.endsAt = start + 3600,
                       .domains = {id + ".example.org"},
                       .startedAt = start,
                       .anchor = ExpiryAnchor{start, 4000},
                       .sessionId = id};
}

// Changes that give the files a new identity whatever the clock's grain: a new inode, a
// name gone, a folder that was not there.
struct StillChange {
  const char* name;
  std::function<void(const std::filesystem::path& folder)> before;  // what the store first reads
  std::function<void(const std::filesystem::path& folder)> change;
  Kind expected;
};

// Members are built in the order written: folder needs dir, and store needs folder, clocks and
// files. The folder itself is not created here, so a case can start without one.
class RecordOfStillFiles : public ::testing::TestWithParam<StillChange> {
 protected:
  TemporaryDirectory dir;
  std::filesystem::path folder = dir / "Zorv";
  ManualClocks clocks{Date::fromSecondsSince1970(1765000100), 4100, "boot-1"};
  testing::RestampedFileSystem files{anHourOlder};
  RecoverableSessionRecord store{folder / "lockdown.json", folder / "lockdown.json.mirror", clocks,
                                 files};
};

// A second store that is not given the fixture's `files`, so its own writes do not add to the
// opens counted there.
RecoverableSessionRecord plainStore(const std::filesystem::path& folder) {
  return RecoverableSessionRecord(folder / "lockdown.json", folder / "lockdown.json.mirror");
}

// The count of opens is what proves the last read fresh: where session A gives way to session B
// the kind is the same before and after, so the kind alone would not show that the change was
// noticed.
TEST_P(RecordOfStillFiles, OpensNothingWhileNothingChangesAndSeesEveryChange) {
  GetParam().before(folder);
  // One moment serves every read, so passing time cannot alter an answer and only the files can.
  const auto now = clocks.wall();
  const auto first = store.readShared(now);
  files.opens = 0;
  for (int i = 0; i < 3; ++i) {
    const auto again = store.readShared(now);
    EXPECT_EQ(again.kind, first.kind);
    EXPECT_EQ(again.state, first.state);
  }
  EXPECT_EQ(files.opens, 0);

  GetParam().change(folder);

  EXPECT_EQ(store.readShared(now).kind, GetParam().expected);
  EXPECT_GT(files.opens, 0);
}

const auto noFolder = [](const std::filesystem::path&) {};
const auto sessionA = [](const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  plainStore(folder).write(session("A"));
};
const auto ended = [](const std::filesystem::path& folder) {
  sessionA(folder);
  plainStore(folder).remove();
};

// Deleting the journal is not an end: the copies still give the session back.
INSTANTIATE_TEST_SUITE_P(
    Changes, RecordOfStillFiles,
    ::testing::Values(
        StillChange{"aRecordInAFolderThatWasNotThere", noFolder, sessionA, Kind::session},
        StillChange{"anotherStoreReplacesTheRecord", sessionA,
                    [](const auto& folder) { plainStore(folder).write(session("B")); },
                    Kind::session},
        StillChange{"anotherStoreEndsTheSession", sessionA,
                    [](const auto& folder) { plainStore(folder).remove(); }, Kind::missing},
        StillChange{"aSessionAfterAnEnd", ended, sessionA, Kind::session},
        // In place, so that only the journal's own size and times move, not its folder's.
        StillChange{"theJournalRewrittenInPlaceWithATombstone", sessionA,
                    [](const auto& folder) {
                      // Holds no session. The copies still carry session A, yet the read must come
                      // back missing, because a readable journal outranks them.
                      testing::writeText(folder / "lockdown.json.commit", "{\"version\": 1}");
                    },
                    Kind::missing},
        StillChange{
            "theJournalDeletedOverACopy", sessionA,
            [](const auto& folder) { std::filesystem::remove(folder / "lockdown.json.commit"); },
            Kind::session},
        StillChange{"theJournalReplacedByAFolder", ended,
                    [](const auto& folder) {
                      std::filesystem::remove(folder / "lockdown.json.commit");
                      // A folder under the journal's name must count as unreadable, not as
                      // missing.
                      std::filesystem::create_directory(folder / "lockdown.json.commit");
                    },
                    Kind::unreadable},
        StillChange{"aNewFolderWithARecordInPlaceOfTheOld", ended,
                    [](const auto& folder) {
                      auto old = folder;
                      // Appended to the name, not joined as a child: Zorv becomes Zorv.old beside
                      // it, and the path is free for a new folder.
                      old += ".old";
                      std::filesystem::rename(folder, old);
                      sessionA(folder);
                    },
                    Kind::session}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv
