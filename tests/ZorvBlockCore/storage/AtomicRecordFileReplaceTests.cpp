// Replacing a file the system owns (the hosts file) as the system keeps it, following its
// links, and sweeping the temporaries that writers killed mid-write leave behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <system_error>

#include "CaseNames.hpp"
#include "StorageTestSupport.hpp"
#include "zorv/storage/AtomicRecordFile.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using zorv::testing::Ownership;
using zorv::testing::TemporaryDirectory;
using Placement = AtomicRecordFile::Placement;

// Both ids are used as plain numbers; chown needs no account or group with that number to exist.
constexpr uid_t nobody = 65534;
constexpr gid_t adm = 4;

// Gives 0 when the operation finishes without throwing, which matches no errno expected below, so
// a call that wrongly succeeds fails the comparison. Exceptions other than std::system_error pass
// through to GoogleTest.
int errorCodeOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const std::system_error& error) {
    return error.code().value();
  }
  return 0;
}

// Whole seconds since 1970, so that subtracting a whole age gives a file time without a fraction.
double nowSeconds() { return static_cast<double>(::time(nullptr)); }

// ---------------------------------------------------------------- replacing a system file

TEST(AtomicRecordFileReplace, KeepsOwnerGroupAndModeWhateverTheUmask) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to nobody:adm needs root";
  TemporaryDirectory dir;
  const auto target = dir / "hosts";
  testing::writeText(target, "old\n");
  // Differs from what a fresh file of root's would get in owner, group and mode, so each of them
  // must have been carried over.
  const Ownership system{nobody, adm, 0640};
  testing::setOwnership(target, system);
  const auto before = testing::inode(target);

  // Under this umask a file created with mode 0640 comes out as 0600, so the check below holds
  // only if the mode is also set explicitly. The umask belongs to the whole process and is put
  // back before anything is checked.
  const mode_t saved = ::umask(0077);
  const auto placement = AtomicRecordFile::replaceKeepingAttributes("new\n", target);
  ::umask(saved);

  EXPECT_EQ(placement, Placement::renamed);
  EXPECT_EQ(testing::readText(target), "new\n");
  EXPECT_EQ(testing::ownershipOf(target), system);
  // With a rename the old file still exists while the new one is written, so the two cannot have
  // the same inode number. An equal number would mean the old file had been rewritten.
  EXPECT_NE(testing::inode(target), before);
  EXPECT_THAT(testing::temporaries(dir.path()), IsEmpty());
}

// Needs no root, since the file already belongs to the writer and no ownership has to change. The
// odd mode 0604 matches neither 0600 nor 0644, so a default mode could not pass for a kept one.
TEST(AtomicRecordFileReplace, AWriterThatCannotGiveFilesAwayStillKeepsItsOwnFile) {
  TemporaryDirectory dir;
  const auto target = dir / "hosts";
  testing::writeText(target, "old\n");
  ::chmod(target.c_str(), 0604);
  AtomicRecordFile::replaceKeepingAttributes("new\n", target);
  EXPECT_EQ(testing::ownershipOf(target), (Ownership{::geteuid(), ::getegid(), 0604}));
}

// One kind of target that must be refused. `plant` gets the folder as well as the target, because
// the link case also needs a second file beside it; a plant that does nothing leaves the target
// missing.
struct RefusedCase {
  const char* name;
  std::function<void(const fs::path& dir, const fs::path& target)> plant;
  int expectedErrno;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class AtomicRecordFileReplaceRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(AtomicRecordFileReplaceRefuses, AnythingButAnExistingRegularFileAndLeavesItAlone) {
  TemporaryDirectory dir;
  const auto target = dir / "hosts";
  GetParam().plant(dir.path(), target);
  EXPECT_EQ(errorCodeOf([&] { AtomicRecordFile::replaceKeepingAttributes("new\n", target); }),
            GetParam().expectedErrno);
  EXPECT_THAT(testing::temporaries(dir.path()), IsEmpty());
  // Only the link case makes this file. Its unchanged text shows that the refused write did not go
  // through the link either.
  if (fs::exists(dir / "real")) {
    EXPECT_EQ(testing::readText(dir / "real"), "real\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AtomicRecordFileReplaceRefuses,
    ::testing::Values(
        RefusedCase{"missing", [](const auto&, const auto&) {}, ENOENT},
        RefusedCase{"directory", [](const auto&, const auto& t) { testing::plantDirectory(t); },
                    EINVAL},
        RefusedCase{"fifo", [](const auto&, const auto& t) { testing::plantFifo(t); }, EINVAL},
        // Links are the caller's to resolve; written through blindly, a link
        // would be replaced by a file.
        RefusedCase{"link",
                    [](const auto& d, const auto& t) {
                      // The link holds the bare name "real", which the system resolves against the
                      // folder of the link, so it points to this file wherever the temporary
                      // directory lies.
                      testing::writeText(d / "real", "real\n");
                      fs::create_symlink("real", t);
                    },
                    EINVAL}),
    CaseNames::byName);

// The file as a container has it: another file bind-mounted over the name. No rename can
// replace a mount point; the bytes go into the mounted file itself.
TEST(AtomicRecordFileReplace, AMountPointIsWrittenInPlaceLongerAndShorter) {
  if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  TemporaryDirectory dir;
  const auto source = dir / "mounted-hosts";
  const auto target = dir / "hosts";
  testing::writeText(source, "mounted\n");
  testing::writeText(target, "underneath\n");
  testing::setOwnership(source, {nobody, adm, 0640});
  const auto inode = testing::inode(source);

  // Each step returns its own number, so a failing status tells where the run stopped: 10 is the
  // mount, 11 and 13 the reported placement, 12 and 14 the bytes, 15 a temporary left in the
  // folder.
  const int status = testing::inPrivateMountNamespace([&] {
    if (!testing::bindMount(source, target)) return 10;
    // Far longer than the 8 bytes of "mounted\n", so the file has to grow here and to shrink from
    // 5000 to 6 bytes in the next write.
    const std::string longer(5000, 'x');
    if (AtomicRecordFile::replaceKeepingAttributes(longer, target) != Placement::inPlace) return 11;
    // Read by the source's own name, which shows that the bytes reached the mounted file and not
    // the one hidden under the mount.
    if (testing::readText(source) != longer) return 12;
    // Shorter than what was there: nothing of the old bytes may be left at the end.
    if (AtomicRecordFile::replaceKeepingAttributes("short\n", target) != Placement::inPlace)
      return 13;
    if (testing::readText(target) != "short\n") return 14;
    return testing::temporaries(dir.path()).empty() ? 0 : 15;
  });
  // A negative status means that the steps could not be run at all, unlike 10 to 15, which report
  // a step that failed.
  if (status < 0) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(testing::readText(source), "short\n");
  // The same inode, owner, group and mode as before show that the file was written in place and
  // not exchanged for a new one.
  EXPECT_EQ(testing::inode(source), inode);
  EXPECT_EQ(testing::ownershipOf(source), (Ownership{nobody, adm, 0640}));
  // The file under the mount was never touched.
  EXPECT_EQ(testing::readText(target), "underneath\n");
}

// ---------------------------------------------------------------- links

TEST(AtomicRecordFileResolveLinks, FollowsAChainRelativeToEachLinkUpToTheLimit) {
  TemporaryDirectory dir;
  fs::create_directories(dir / "etc/real");
  testing::writeText(dir / "etc/real/hosts", "real\n");
  fs::create_symlink("real/hosts", dir / "etc/hop");
  // The first link is absolute and the second relative: etc/hosts leads to etc/hop, whose
  // "real/hosts" counts from etc, giving etc/real/hosts. Resolved against the working directory,
  // the second step would miss the file.
  fs::create_symlink((dir / "etc/hop").string(), dir / "etc/hosts");

  EXPECT_EQ(AtomicRecordFile::resolveLinks(dir / "etc/hosts"), dir / "etc/real/hosts");
  // A path that is no link comes back as it is, so callers can resolve without asking first.
  EXPECT_EQ(AtomicRecordFile::resolveLinks(dir / "etc/real/hosts"), dir / "etc/real/hosts");
  // A dangling link ends at the name it points to.
  fs::create_symlink("gone", dir / "etc/dangling");
  EXPECT_EQ(AtomicRecordFile::resolveLinks(dir / "etc/dangling"), dir / "etc/gone");

  // A chain of exactly the limit resolves; one more link, or a loop, fails with ELOOP.
  std::string next = "etc/real/hosts";
  // chain0 points to the real file, chain1 to chain0 and so on, so after the loop `next` is
  // exactly maxLinks links away from the file.
  for (int i = 0; i < AtomicRecordFile::maxLinks; ++i) {
    const std::string name = "chain" + std::to_string(i);
    fs::create_symlink(dir / next, dir / name);
    next = name;
  }
  EXPECT_EQ(AtomicRecordFile::resolveLinks(dir / next), dir / "etc/real/hosts");
  fs::create_symlink(dir / next, dir / "oneTooMany");
  EXPECT_EQ(errorCodeOf([&] { AtomicRecordFile::resolveLinks(dir / "oneTooMany"); }), ELOOP);
  // The first link is made before its target exists, which symlinks allow. Neither name ever leads
  // to a file, so only the limit on links ends the walk.
  fs::create_symlink("loopB", dir / "loopA");
  fs::create_symlink("loopA", dir / "loopB");
  EXPECT_EQ(errorCodeOf([&] { AtomicRecordFile::resolveLinks(dir / "loopA"); }), ELOOP);
}

TEST(AtomicRecordFileCreate, WithAttributesTheFileHasThemFromTheStartAndIsMadeOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to nobody:adm needs root";
  TemporaryDirectory dir;
  const auto target = dir / "hosts.backup";
  AtomicRecordFile::create("original\n", target, {nobody, adm, 0640});
  EXPECT_EQ(testing::ownershipOf(target), (Ownership{nobody, adm, 0640}));
  // The second call asks for other bytes and other attributes, and must fail before either reaches
  // the existing file.
  EXPECT_EQ(errorCodeOf([&] {
              AtomicRecordFile::create("later\n", target, {0, 0, 0644});
            }),
            EEXIST);
  EXPECT_EQ(testing::readText(target), "original\n");
  EXPECT_THAT(testing::temporaries(dir.path()), IsEmpty());
}

// ---------------------------------------------------------------- temporaries left behind

constexpr const char* oldName = ".zorv-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

// One directory entry and whether the sweep may take it. `removed` is checked twice, against the
// names the sweep returns and against what is left on disk.
struct SweepCase {
  const char* name;
  std::string entry;
  // Plants `entry` in the folder; the file's time is then set by `ageSeconds`.
  std::function<void(const fs::path& folder, const fs::path& entry)> plant;
  // Counted back from the moment handed to the sweep; a negative age puts the file's time in the
  // future.
  double ageSeconds;
  bool removed;
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

void plainFile(const fs::path&, const fs::path& entry) { testing::writeText(entry, "copy\n"); }

class AtomicRecordFileSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(AtomicRecordFileSweep, RemovesOnlyStaleTemporariesOfOurOwn) {
  const auto& c = GetParam();
  TemporaryDirectory dir;
  const auto entry = dir / c.entry;
  c.plant(dir.path(), entry);
  // One reading of the clock serves both the file's time and the sweep, so the age is exact
  // however slowly the test runs. That lets 60 seconds be kept and 61 be removed without
  // flakiness.
  const double now = nowSeconds();
  // Must come after planting, because writing the file sets its time to the present.
  testing::setModified(entry, now - c.ageSeconds);

  const auto removed =
      AtomicRecordFile::removeStaleTemporaries(dir.path(), Date::fromSecondsSince1970(now));

  EXPECT_EQ(!removed.empty(), c.removed);
  // symlink_status looks at the entry itself; a plain exists would follow a link and answer for
  // its target.
  EXPECT_EQ(fs::exists(fs::symlink_status(entry)), !c.removed);
  // Nothing but the entry itself is ever removed.
  if (fs::exists(dir / "target")) {
    EXPECT_EQ(testing::readText(dir / "target"), "target\n");
  }
  if (fs::exists(dir / "other-link")) {
    EXPECT_TRUE(fs::is_regular_file(dir / "other-link"));
  }
}

// Only the first row is removed. Rows about the name or the kind of entry use an age of 600
// seconds, well past the limit, so it is not their age that saves them.
INSTANTIATE_TEST_SUITE_P(
    Entries, AtomicRecordFileSweep,
    ::testing::Values(
        SweepCase{"staleTemporary", oldName, plainFile, 61, true},
        SweepCase{"aMinuteOldOrLess", oldName, plainFile, 60, false},
        SweepCase{"fresh", oldName, plainFile, 0, false},
        SweepCase{"writtenInTheFuture", oldName, plainFile, -3600, false},
        SweepCase{"lowerCaseUuid", ".zorv-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", plainFile, 600,
                  false},
        SweepCase{"longerName", std::string(oldName) + ".json", plainFile, 600, false},
        SweepCase{"shortUuid", ".zorv-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4", plainFile, 600, false},
        SweepCase{"dashesMisplaced", ".zorv-0A1B2C3D4-E5F-4A6B-8C7D-9E0F1A2B3C4D", plainFile, 600,
                  false},
        SweepCase{"otherPrefix", ".zorx-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", plainFile, 600,
                  false},
        SweepCase{"twoLinks", oldName,
                  [](const fs::path& folder, const fs::path& entry) {
                    // Two names for one inode: the entry has the right name, age and kind, and
                    // only its link count of 2 keeps it.
                    testing::writeText(entry, "copy\n");
                    fs::create_hard_link(entry, folder / "other-link");
                  },
                  600, false},
        SweepCase{"symbolicLink", oldName,
                  [](const fs::path& folder, const fs::path& entry) {
                    // Gives the link a real file to point to, whose text the test reads afterwards
                    // to see that the sweep did not reach through the link.
                    testing::writeText(folder / "target", "target\n");
                    fs::create_symlink(folder / "target", entry);
                  },
                  600, false},
        SweepCase{"directory", oldName,
                  [](const fs::path&, const fs::path& entry) { fs::create_directory(entry); }, 600,
                  false},
        SweepCase{"fifo", oldName,
                  [](const fs::path&, const fs::path& e) { testing::plantFifo(e); }, 600, false}),
    CaseNames::byName);

TEST(AtomicRecordFileSweep, ATemporaryOfAnotherOwnerIsLeftAlone) {
  // Root could delete the file whatever its owner, so its survival comes from the sweep's own
  // check and not from a refusal by the system.
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another owner needs root to make";
  TemporaryDirectory dir;
  const auto theirs = dir / oldName;
  testing::writeText(theirs, "nobody's\n");
  testing::setOwnership(theirs, {nobody, nobody, 0600});
  testing::setModified(theirs, nowSeconds() - 600);
  EXPECT_THAT(AtomicRecordFile::removeStaleTemporaries(dir.path(),
                                                       Date::fromSecondsSince1970(nowSeconds())),
              IsEmpty());
  EXPECT_TRUE(fs::exists(theirs));
}

TEST(AtomicRecordFileSweep, AFolderThatIsALinkOrMissingIsNotSwept) {
  TemporaryDirectory dir;
  fs::create_directory(dir / "real");
  testing::writeText(dir / "real" / oldName, "copy\n");
  // Old enough to be swept, so the empty results for the link below are due to the folder and not
  // to the file.
  testing::setModified(dir / "real" / oldName, nowSeconds() - 600);
  fs::create_directory_symlink(dir / "real", dir / "link");
  const Date now = Date::fromSecondsSince1970(nowSeconds());
  EXPECT_THAT(AtomicRecordFile::removeStaleTemporaries(dir / "link", now), IsEmpty());
  // A missing folder gives an empty result rather than an exception.
  EXPECT_THAT(AtomicRecordFile::removeStaleTemporaries(dir / "absent", now), IsEmpty());
  EXPECT_TRUE(fs::exists(dir / "real" / oldName));
  // The same file goes once the folder is named directly, which proves that it was eligible all
  // along.
  EXPECT_THAT(AtomicRecordFile::removeStaleTemporaries(dir / "real", now),
              UnorderedElementsAre(oldName));
}

}  // namespace
}  // namespace zorv
