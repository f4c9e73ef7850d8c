/*
 * Exercises SharedFileStore, which keeps one property-list dictionary in files that several
 * processes share, through its two calls, transaction and snapshot. A recoverable store keeps
 * three copies, read in the order commit (the journal), plist, backup, while a plain one has the
 * plist alone. A transaction takes the lock file, hands the stored or initial dictionary to an
 * update, writes the result if needed and then calls back with it while still holding the lock.
 * The fixture plants files behind the store's back and steers time through clocks that move only
 * when told, so timeouts and the recovery grace need no real waiting. Contention is real, though:
 * forked processes hold the lock or race for it.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "CaseNames.hpp"
#include "HandMadePropertyLists.hpp"
#include "StorageTestSupport.hpp"
#include "zorv/storage/AtomicRecordFile.hpp"
#include "zorv/storage/FileError.hpp"
#include "zorv/storage/SharedFileStore.hpp"

namespace zorv {
namespace {

using ::testing::IsEmpty;
using Dictionary = PropertyList::Dictionary;
using zorv::testing::TemporaryDirectory;

// X, Y and Z differ in both keys, so a snapshot's result tells which copy it was read from.
const Dictionary X{{"who", "x"}, {"count", 1}};
const Dictionary Y{{"who", "y"}, {"count", 2}};
const Dictionary Z{{"who", "z"}, {"count", 3}};

// The wall and continuous clocks stand where the test puts them; each uptime read stands
// for `uptimeStep` seconds of waiting, is counted, and is reported to `onUptimeRead`.
class SteppingClocks final : public Clocks {
 public:
  Date wall() const override { return wallTime; }
  double continuous() const override { return continuousTime; }
  // The callback runs before the time moves on, so what it does, such as releasing a lock, has
  // happened by the time the caller gets its reading. The counters are mutable because the clock
  // is read through a const interface. With the default step of 0, uptime stands still and no wait
  // can run out.
  double uptime() const override {
    ++uptimeReads;
    if (onUptimeRead) onUptimeRead(uptimeReads);
    return uptimeTime += uptimeStep;
  }
  std::optional<std::string> bootId() const override { return "boot-1"; }

  Date wallTime = Date::fromSecondsSince1970(1765000000);
  double continuousTime = 500;
  double uptimeStep = 0;
  mutable double uptimeTime = 0;
  mutable int uptimeReads = 0;
  std::function<void(int)> onUptimeRead;
};

// Another process holding the store's lock until released.
class LockHolder {
 public:
  // Forks a child that takes the lock, and returns only once the child reports that it has it. The
  // lock file is created if absent but its folder is not, so the folder must exist first.
  explicit LockHolder(const std::filesystem::path& lockFile) {
    // Two pipes, one for each direction: the child writes one byte to `ready` when it has the
    // lock, and the parent closes its end of `release` to let it go. Each side closes the ends it
    // does not use, because a read sees the end of a pipe only when no process holds its write
    // end; a child that kept release[1] would wait for itself for ever.
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // Opened in the child, so that the lock belongs to a file description the parent does not
      // share. It then lasts until the child exits, whatever the parent does with its own
      // descriptors.
      const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      const char byte = 'r';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      char ignored;
      // Nothing is ever sent here: the read blocks until the parent's end closes, which also
      // happens if the parent dies, so the holder does not outlive the test run.
      while (::read(release[0], &ignored, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    releaseFd_ = release[1];
    char byte = 0;
    // A child that fails exits without writing, and the read then returns 0 instead of blocking,
    // since the parent closed its own write end above. A failed fork ends the same way.
    const bool locked = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!locked) throw std::runtime_error("the lock holder did not get the lock");
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { release(); }

  // Closing the pipe ends the child, and waiting for it means the lock is free by the time this
  // returns. Resetting the pid makes a second call do nothing, so the destructor may follow an
  // explicit release.
  void release() {
    if (pid_ <= 0) return;
    ::close(releaseFd_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int releaseFd_ = -1;
};

// The store's folder lies two levels below the temporary root and is not created here, so tests
// can watch the store create it. Tests that plant files or hold the lock first have to create it
// themselves.
class SharedFileStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<SharedFileStore> open(bool recoverable) {
    // The store sees later changes to the fixture's clocks, which is how a test moves time on
    // after opening it.
    return std::make_unique<SharedFileStore>(directory, "prefs", recoverable, clocks);
  }
  std::filesystem::path file(const std::string& extension) const {
    return directory / ("prefs." + extension);
  }
  void plant(const std::string& extension, const Dictionary& dictionary) {
    std::filesystem::create_directories(directory);
    testing::writeText(file(extension), PropertyList(dictionary).binary());
  }
  Dictionary copy(const std::string& extension) const {
    return *PropertyList::parse(testing::readText(file(extension))).dictionary();
  }
  // Sets "who" to `who`; returns the count it found.
  static std::int64_t setWho(SharedFileStore& store, const std::string& who, double timeout = 1.0) {
    return store.transaction(
        timeout,
        [] {
          // The count starts at 0 and setWho leaves it alone, so 0 comes back on the first call
          // and on later ones. A result of -1 would mean that the dictionary read had no integer
          // count.
          return Dictionary{{"count", 0}};
        },
        [&](Dictionary& d) {
          d["who"] = who;
          return d["count"].integer().value_or(-1);
        },
        [](std::int64_t, const Dictionary&) {});
  }

  TemporaryDirectory root;
  std::filesystem::path directory = root / "group" / "store";
  SteppingClocks clocks;
};

TEST_F(SharedFileStoreTest, NeverWrittenStoreIsAbsentAndTouchesNothing) {
  EXPECT_EQ(open(true)->snapshot(), std::nullopt);
  // Reading must not create the folder: only a transaction brings a store into being.
  EXPECT_FALSE(std::filesystem::exists(directory));
}

TEST_F(SharedFileStoreTest, FirstTransactionCreatesTheStoreEvenWithoutAChange) {
  for (const bool recoverable : {true, false}) {
    SCOPED_TRACE(recoverable ? "recoverable" : "plain");
    std::filesystem::remove_all(root / "group");
    auto store = open(recoverable);
    int initialCalls = 0;
    std::optional<std::pair<int, Dictionary>> committed;

    const int result = store->transaction(
        1.0,
        [&] {
          ++initialCalls;
          // The update below leaves this dictionary as it is, so what reaches the disk is the
          // initial value itself, written because there was no store before.
          return X;
        },
        [](Dictionary&) { return 42; },
        [&](int r, const Dictionary& d) { committed.emplace(r, d); });

    EXPECT_EQ(result, 42);
    EXPECT_EQ(initialCalls, 1);
    ASSERT_TRUE(committed);
    EXPECT_EQ(*committed, std::make_pair(42, X));
    EXPECT_EQ(copy("plist"), X);
    EXPECT_EQ(std::filesystem::exists(file("commit")), recoverable);
    EXPECT_EQ(std::filesystem::exists(file("backup")), recoverable);
    if (recoverable) {
      EXPECT_EQ(copy("commit"), X);
      EXPECT_EQ(copy("backup"), X);
    }
    EXPECT_EQ(testing::permissions(file("lock")), 0600u);
    EXPECT_EQ(testing::permissions(file("plist")), 0600u);
    EXPECT_EQ(store->snapshot(), X);
  }
}

TEST_F(SharedFileStoreTest, WritesOnlyWhenTheDictionaryChangedOrTheJournalNeedsRepair) {
  auto store = open(true);
  setWho(*store, "x");
  // A file that is replaced gets a new inode, so equal inodes show that nothing was written, even
  // where the contents would have been the same.
  const auto inodes = [&] {
    return std::vector{testing::inode(file("commit")), testing::inode(file("plist")),
                       testing::inode(file("backup"))};
  };
  const auto written = inodes();

  setWho(*store, "x");
  EXPECT_EQ(inodes(), written) << "an unchanged dictionary is not written again";

  // Only the journal is spoilt. The transaction reads the same dictionary from the main file, so
  // the update changes nothing, yet the journal has to be written again.
  testing::writeText(file("commit"), "damaged");
  setWho(*store, "x");
  EXPECT_EQ(copy("commit"), (Dictionary{{"count", 0}, {"who", "x"}}));

  // Taken afresh after the repair, so that the differences below come from the change to "y"
  // alone. Each path is compared with its own earlier inode, since one file may reuse a number
  // another has freed.
  const auto repaired = inodes();
  setWho(*store, "y");
  for (std::size_t i = 0; i < repaired.size(); ++i) EXPECT_NE(inodes()[i], repaired[i]);
  EXPECT_EQ(store->snapshot(), (Dictionary{{"count", 0}, {"who", "y"}}));
}

TEST_F(SharedFileStoreTest, PlainStoreWithAnUnchangedDictionaryWritesNothing) {
  auto store = open(false);
  setWho(*store, "x");
  const auto written = testing::inode(file("plist"));
  setWho(*store, "x");
  EXPECT_EQ(testing::inode(file("plist")), written);
}

// What a copy holds before a snapshot.
// `deep`: a megabyte of nested lists, what a user sharing the folder could leave there.
// `oversized`: one byte longer than any record is read (a sparse file, so it costs nothing).
enum class Copy { absent, x, y, z, xmlX, damaged, deep, notADictionary, directory, oversized };

struct SnapshotCase {
  const char* name;
  bool recoverable;
  Copy commit, plist, backup;
  // Looked at only when `error` is empty. An empty value then means that the snapshot succeeds and
  // reports a store never written, which is not the same as an empty dictionary.
  std::optional<Dictionary> expected;  // when the snapshot succeeds
  std::optional<std::error_code> error;
};

class SharedFileStoreSnapshot : public SharedFileStoreTest,
                                public ::testing::WithParamInterface<SnapshotCase> {};

// Puts the three copies in place and takes one snapshot. No time passes, so where no copy can be
// read the error itself is seen and not the empty store that follows the grace.
TEST_P(SharedFileStoreSnapshot, TakesTheFirstIntactCopy) {
  const auto& c = GetParam();
  std::filesystem::create_directories(directory);
  for (const auto& [extension, content] :
       {std::pair{"commit", c.commit}, {"plist", c.plist}, {"backup", c.backup}}) {
    const auto path = file(extension);
    switch (content) {
      case Copy::absent:
        break;
      case Copy::x:
        plant(extension, X);
        break;
      case Copy::y:
        plant(extension, Y);
        break;
      case Copy::z:
        plant(extension, Z);
        break;
      case Copy::xmlX:
        // The same dictionary as X in the XML form, so the case passes only if the reader accepts
        // both forms and ends up with equal values.
        testing::writeText(path,
                           "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                           "<key>count</key><integer>1</integer>"
                           "<key>who</key><string>x</string></dict></plist>");
        break;
      case Copy::damaged:
        testing::writeText(path, "bplist00 torn");
        break;
      case Copy::deep:
        testing::writeText(path, testing::deepBinaryPropertyList(1 << 20, "x"));
        break;
      case Copy::notADictionary:
        testing::writeText(path, PropertyList(PropertyList::Array{1, 2}).binary());
        break;
      case Copy::directory:
        testing::plantDirectory(path);
        break;
      case Copy::oversized:
        testing::writeText(path, "");
        std::filesystem::resize_file(path, AtomicRecordFile::maxRecordBytes + 1);
        break;
    }
  }
  auto store = open(c.recoverable);

  if (c.error) {
    try {
      store->snapshot();
      ADD_FAILURE() << "snapshot succeeded";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), *c.error) << error.what();
    }
  } else {
    EXPECT_EQ(store->snapshot(), c.expected);
  }
}

const auto corrupt = make_error_code(FileError::readCorruptFile);
const auto isDirectory = std::make_error_code(std::errc::is_a_directory);

// The copies are listed in reading order: commit, plist, backup. With a damaged journal, Y in the
// plist and Z in the backup, the answer is Y. When no copy is intact, a read error is reported
// ahead of damage: a directory between two damaged files gives is_a_directory, not corrupt. The
// plain cases plant the other two files as decoys; an intact Z in the backup does not rescue a
// damaged plist there.
INSTANTIATE_TEST_SUITE_P(
    Cases, SharedFileStoreSnapshot,
    ::testing::Values(
        SnapshotCase{"journalFirst", true, Copy::x, Copy::y, Copy::z, X, {}},
        SnapshotCase{"xmlJournal", true, Copy::xmlX, Copy::y, Copy::z, X, {}},
        SnapshotCase{"damagedJournal", true, Copy::damaged, Copy::y, Copy::z, Y, {}},
        SnapshotCase{"deepJournal", true, Copy::deep, Copy::y, Copy::z, Y, {}},
        SnapshotCase{"onlyDeepCopies", true, Copy::deep, Copy::deep, Copy::deep, {}, corrupt},
        SnapshotCase{"journalNotADictionary", true, Copy::notADictionary, Copy::y, Copy::z, Y, {}},
        SnapshotCase{"oversizedJournalIsSkipped", true, Copy::oversized, Copy::y, Copy::z, Y, {}},
        SnapshotCase{"onlyOversizedCopiesAreDamage",
                     true,
                     Copy::oversized,
                     Copy::oversized,
                     Copy::oversized,
                     {},
                     corrupt},
        SnapshotCase{
            "unreadableMainFileIsSkipped", true, Copy::absent, Copy::directory, Copy::z, Z, {}},
        SnapshotCase{
            "onlyDamagedCopies", true, Copy::damaged, Copy::damaged, Copy::damaged, {}, corrupt},
        SnapshotCase{"readErrorOutranksDamage",
                     true,
                     Copy::damaged,
                     Copy::directory,
                     Copy::damaged,
                     {},
                     isDirectory},
        SnapshotCase{
            "nothingWritten", true, Copy::absent, Copy::absent, Copy::absent, std::nullopt, {}},
        SnapshotCase{"plainStoreReadsOnlyItsMainFile", false, Copy::x, Copy::y, Copy::z, Y, {}},
        SnapshotCase{"plainStoreIgnoresTheBackup",
                     false,
                     Copy::absent,
                     Copy::damaged,
                     Copy::z,
                     {},
                     corrupt}),
    CaseNames::byName);

TEST_F(SharedFileStoreTest, DamagedRecoverableStoreStartsAgainEmptyAfterTheGrace) {
  for (const auto* extension : {"commit", "plist", "backup"}) plant(extension, X);
  for (const auto* extension : {"commit", "plist", "backup"})
    testing::writeText(file(extension), "damaged");
  auto store = open(true);

  // The first failing read starts the grace and leaves the recovery file to mark it. The grace is
  // 60 seconds of the continuous clock: at 59 the snapshot still throws, and one second more gives
  // an empty dictionary. The wall clock does not move in between.
  EXPECT_THROW(store->snapshot(), std::system_error);
  EXPECT_TRUE(std::filesystem::exists(file("recovery")));
  clocks.continuousTime += 59;
  EXPECT_THROW(store->snapshot(), std::system_error);
  clocks.continuousTime += 1;
  EXPECT_EQ(store->snapshot(), Dictionary{});

  bool initialCalled = false;
  // The update is handed the empty dictionary of the recovered store, so only "fresh" is stored
  // and nothing of X comes back. The commit also removes the recovery file, so that later damage
  // starts a grace of its own.
  store->transaction(
      1.0,
      [&] {
        initialCalled = true;
        return X;
      },
      [](Dictionary& d) { d["fresh"] = true; }, [](const Dictionary&) {});
  EXPECT_FALSE(initialCalled) << "a recovered store is empty, not new";
  EXPECT_EQ(open(true)->snapshot(), (Dictionary{{"fresh", true}}));
  EXPECT_FALSE(std::filesystem::exists(file("recovery")));
}

TEST_F(SharedFileStoreTest, DamagedPlainStoreStaysAnError) {
  plant("plist", X);
  testing::writeText(file("plist"), "damaged");
  auto store = open(false);
  EXPECT_THROW(store->snapshot(), std::system_error);
  // An hour on both clocks, far past the grace of a recoverable store, changes nothing here. The
  // transaction has to fail as well and leave the damaged bytes alone, as writing would replace
  // data nobody could read.
  clocks.wallTime = clocks.wallTime + 3600;
  clocks.continuousTime += 3600;
  EXPECT_THROW(store->snapshot(), std::system_error);
  EXPECT_THROW(setWho(*store, "y"), std::system_error);
  EXPECT_EQ(testing::readText(file("plist")), "damaged");
}

TEST_F(SharedFileStoreTest, LockHeldElsewhereTimesOut) {
  struct TimeoutCase {
    double timeout;
    int minimumUptimeReads, maximumUptimeReads;
  };
  std::filesystem::create_directories(directory);
  LockHolder holder(file("lock"));
  // Each uptime read stands for one millisecond of waiting.
  clocks.uptimeStep = 0.001;
  // A timeout of zero or less still reads the clock twice and then gives up. For 0.05 at 0.001 a
  // read, 50 steps make up the wait, and the upper bound of 52 leaves room for a couple more. The
  // uptime is not set back between cases, only the count, so the store must measure from its own
  // first reading.
  for (const auto& c : {TimeoutCase{0, 2, 2}, TimeoutCase{-1, 2, 2}, TimeoutCase{0.05, 50, 52}}) {
    SCOPED_TRACE(c.timeout);
    clocks.uptimeReads = 0;
    bool updated = false;
    try {
      open(true)->transaction(
          c.timeout, [] { return Dictionary{}; }, [&](Dictionary&) { updated = true; },
          [](const Dictionary&) {});
      ADD_FAILURE() << "the transaction ran while the lock was held";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::errc::timed_out);
    }
    // The update must not run without the lock, and the check after the loop shows that nothing
    // was written either.
    EXPECT_FALSE(updated);
    EXPECT_GE(clocks.uptimeReads, c.minimumUptimeReads);
    EXPECT_LE(clocks.uptimeReads, c.maximumUptimeReads);
  }
  EXPECT_FALSE(std::filesystem::exists(file("plist")));
}

TEST_F(SharedFileStoreTest, WaitsForALockThatIsReleased) {
  std::filesystem::create_directories(directory);
  auto holder = std::make_unique<LockHolder>(file("lock"));
  auto store = open(true);
  // The holder lets go after the store's fourth look at the clock.
  clocks.uptimeStep = 0.001;
  // The release returns only when the holder has exited, so a later attempt at the lock can
  // succeed. The timeout of 10 is about 10000 reads at this step, far more than the four needed.
  clocks.onUptimeRead = [&](int reads) {
    if (reads == 4) holder->release();
  };
  SharedFileStore waiting(directory, "prefs", true, clocks);
  EXPECT_EQ(setWho(waiting, "x", 10), 0);
  EXPECT_GE(clocks.uptimeReads, 4);
  EXPECT_EQ(store->snapshot(), (Dictionary{{"count", 0}, {"who", "x"}}));
}

TEST_F(SharedFileStoreTest, AfterCommitRunsUnderTheLockWithTheFinalDictionary) {
  auto store = open(true);
  int lockAttempt = 0;
  Dictionary seen;
  store->transaction(
      1.0, [] { return X; }, [](Dictionary& d) { d["who"] = "changed"; },
      [&](const Dictionary& d) {
        seen = d;
        // A lock taken with flock belongs to the open file description, so a second open of the
        // file conflicts with the store's lock even inside one process. Without LOCK_NB this would
        // wait for a lock that its own caller holds. The error number is saved before the close
        // can change it.
        const int fd = ::open(file("lock").c_str(), O_RDWR);
        lockAttempt = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
        ::close(fd);
      });
  EXPECT_EQ(lockAttempt, EWOULDBLOCK);
  EXPECT_EQ(seen, (Dictionary{{"count", 1}, {"who", "changed"}}));
}

TEST_F(SharedFileStoreTest, FailingUpdateWritesNothingAndReleasesTheLock) {
  auto store = open(true);
  setWho(*store, "x");
  bool afterCommitRan = false;
  // The update changes its dictionary before it throws. The exception reaches the caller with its
  // own type, and the stored dictionary must not show the change.
  EXPECT_THROW(store->transaction(
                   1.0, [] { return Dictionary{}; },
                   [](Dictionary& d) -> int {
                     d["who"] = "lost";
                     throw std::runtime_error("no");
                   },
                   [&](int, const Dictionary&) { afterCommitRan = true; }),
               std::runtime_error);
  EXPECT_FALSE(afterCommitRan);
  EXPECT_EQ(copy("commit"), (Dictionary{{"count", 0}, {"who", "x"}}));
  // With a timeout of 0 there is hardly any waiting, so this succeeds only if the lock is already
  // free.
  EXPECT_EQ(setWho(*store, "y", 0), 0) << "the lock was released";
}

TEST_F(SharedFileStoreTest, OnceTheJournalIsWrittenTheTransactionHasCommitted) {
  for (const auto* blocked : {"plist", "backup"}) {
    SCOPED_TRACE(blocked);
    std::filesystem::remove_all(directory);
    auto store = open(true);
    setWho(*store, "x");
    // A directory in the file's place makes replacing that copy fail, while the journal can still
    // be written. The result must be success: the count goes from 0 to 1 in the journal, and a
    // fresh store reads it from there first.
    testing::plantDirectory(file(blocked));
    // Starts at a value the update cannot return, so a callback that never ran would show.
    int committedWith = -1;

    const auto result = store->transaction(
        1.0, [] { return Dictionary{}; },
        [](Dictionary& d) {
          const auto n = d["count"].integer().value_or(0) + 1;
          d["count"] = n;
          return n;
        },
        [&](std::int64_t r, const Dictionary&) { committedWith = static_cast<int>(r); });

    EXPECT_EQ(result, 1);
    EXPECT_EQ(committedWith, 1);
    EXPECT_EQ(copy("commit"), (Dictionary{{"count", 1}, {"who", "x"}}));
    EXPECT_EQ(open(true)->snapshot(), (Dictionary{{"count", 1}, {"who", "x"}}));
    EXPECT_THAT(testing::temporaries(directory), IsEmpty());
  }
}

TEST_F(SharedFileStoreTest, FailedCommitIsReportedAndChangesNothing) {
  struct FailCase {
    const char* name;
    bool recoverable;
    const char* blocked;
  };
  // Blocks the file whose writing is the commit: the journal of a recoverable store, the plist of
  // a plain one. Unlike a blocked later copy, this must reach the caller as an error.
  for (const auto& c :
       {FailCase{"journal", true, "commit"}, FailCase{"plainMainFile", false, "plist"}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(directory);
    auto store = open(c.recoverable);
    setWho(*store, "x");
    testing::plantDirectory(file(c.blocked));
    bool afterCommitRan = false;

    EXPECT_THROW(store->transaction(
                     1.0, [] { return Dictionary{}; }, [](Dictionary& d) { d["who"] = "y"; },
                     [&](const Dictionary&) { afterCommitRan = true; }),
                 std::system_error);

    EXPECT_FALSE(afterCommitRan);
    // Only the recoverable store has other copies to compare, and they must still say "x": they
    // may not run ahead of the journal. The plain store's one file is now the directory.
    if (c.recoverable) {
      EXPECT_EQ(copy("plist"), (Dictionary{{"count", 0}, {"who", "x"}}));
      EXPECT_EQ(copy("backup"), (Dictionary{{"count", 0}, {"who", "x"}}));
    }
    EXPECT_THAT(testing::temporaries(directory), IsEmpty());
  }
}

TEST_F(SharedFileStoreTest, FilesInTheWayOfTheStoreFailTheTransaction) {
  // The lock file's place taken by a directory.
  std::filesystem::create_directories(directory);
  testing::plantDirectory(file("lock"));
  try {
    setWho(*open(true), "x");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::is_a_directory);
  }

  // The directory's place taken by a file.
  std::filesystem::remove_all(root / "group");
  testing::writeText(root / "group", "a file");
  // The folder cannot be made below a plain file. Only the kind of exception is checked here, not
  // its code.
  EXPECT_THROW(setWho(*open(true), "x"), std::system_error);
}

TEST_F(SharedFileStoreTest, TransactionsOfSeveralProcessesNeverLoseAnUpdate) {
  constexpr int processes = 4, increments = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        // Made in the child with the store's default clocks, so these waits take real time. No
        // process creates the store beforehand, so the first transactions race to create it too.
        SharedFileStore store(directory, "prefs", true);
        for (int i = 0; i < increments; ++i) {
          store.transaction(
              10.0, [] { return Dictionary{}; },
              [](Dictionary& d) { d["count"] = d["count"].integer().value_or(0) + 1; },
              [](const Dictionary&) {});
        }
        ::_exit(0);
      } catch (...) {
        ::_exit(1);
      }
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    // Every child must have exited by itself with 0. One whose transaction threw exits with 1,
    // which tells a timeout or a failed write apart from a lost update.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(open(true)->snapshot(), (Dictionary{{"count", processes * increments}}));
}

}  // namespace
}  // namespace zorv
