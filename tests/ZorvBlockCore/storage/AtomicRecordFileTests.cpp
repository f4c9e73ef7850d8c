/*
 * Checks what callers rely on when records are written, created and read: a target changes as a
 * whole or not at all, has its final mode from the moment it appears, and leaves no temporary
 * beside it. Failures are compared by errno, through a helper that turns the thrown error into a
 * number. Two tests run a second thread against repeated writes, to catch states that a look
 * afterwards would miss. The parameterized suites plant one kind or size of file and then read it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <regex>
#include <system_error>
#include <thread>

#include "CaseNames.hpp"
#include "StorageTestSupport.hpp"
#include "zorv/storage/AtomicRecordFile.hpp"

namespace zorv {
namespace {

using ::testing::IsEmpty;
using zorv::testing::TemporaryDirectory;

// Returns 0 when nothing is thrown, so the tables below can use 0 for success. The category is
// checked because the code is compared with errno constants, whose meaning belongs to the generic
// category.
int errorCodeOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().category(), std::generic_category());
    return error.code().value();
  }
  return 0;
}

TEST(AtomicRecordFile, ReplacesContentWithAPrivateFileAndLeavesNoTemporary) {
  TemporaryDirectory dir;
  const auto target = dir / "lockdown.json";
  testing::writeText(target, "old");
  ::chmod(target.c_str(), 0644);

  AtomicRecordFile::write("new bytes", target);

  EXPECT_EQ(testing::readText(target), "new bytes");
  // The old file had 0644, so 0600 shows that the mode is not taken over from the file being
  // replaced.
  EXPECT_EQ(testing::permissions(target), 0600u);
  EXPECT_THAT(testing::temporaries(dir.path()), IsEmpty());
}

TEST(AtomicRecordFile, WriteWithModeGivesTheNewFileThatModeWhateverTheUmaskOrOldFile) {
  TemporaryDirectory dir;
  const auto target = dir / "hosts";
  testing::writeText(target, "old");
  ::chmod(target.c_str(), 0600);
  // A umask that would strip the read bits if the mode were only asked for at creation.
  const mode_t saved = ::umask(0077);
  AtomicRecordFile::writeWithMode("shared", target, 0644);
  ::umask(saved);

  EXPECT_EQ(testing::readText(target), "shared");
  EXPECT_EQ(testing::permissions(target), 0644u);
  EXPECT_THAT(testing::temporaries(dir.path()), IsEmpty());
}

TEST(AtomicRecordFile, ATargetWrittenWithAModeNeverShowsAnyOtherMode) {
  TemporaryDirectory dir;
  const auto target = dir / "policy";
  // Written once before the watcher starts, so the name already exists at its first look.
  AtomicRecordFile::writeWithMode("first", target, 0644);
  // Were the mode set after the rename, a reader could catch the file private for a moment.
  std::atomic<bool> done{false};
  // Keeps the last stray mode seen, so that a failure prints it; 0 stands for none.
  std::atomic<unsigned> otherMode{0};
  std::thread watcher([&] {
    while (!done) {
      struct stat info {};
      if (::stat(target.c_str(), &info) == 0 && (info.st_mode & 07777) != 0644)
        otherMode = info.st_mode & 07777;
    }
  });
  for (int i = 0; i < 200; ++i) AtomicRecordFile::writeWithMode(std::to_string(i), target, 0644);
  // Has to come before the join, since the watcher loops until it sees this flag.
  done = true;
  watcher.join();
  EXPECT_EQ(otherMode.load(), 0u);
}

TEST(AtomicRecordFile, TemporaryNamesAreFreshUpperCaseUuids) {
  // The fixed 4 and the 8, 9, A or B after it mark a random, version 4 UUID. Upper case matters:
  // the sweep for stale temporaries is expected to leave lower-case names alone.
  const std::regex form(
      "^\\.zorv-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  const auto first = AtomicRecordFile::temporaryName();
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_NE(first, AtomicRecordFile::temporaryName());
}

TEST(AtomicRecordFile, NameCollisionFailsWithoutTouchingTheOtherFileOrTheTarget) {
  TemporaryDirectory dir;
  const auto target = dir / "record";
  testing::writeText(target, "target");
  // Passing the temporary's name in forces a collision that random names would practically never
  // produce.
  const std::string name = ".zorv-00000000-0000-4000-8000-000000000000";
  testing::writeText(dir / name, "somebody else's");

  EXPECT_EQ(errorCodeOf([&] { AtomicRecordFile::write("new", target, name); }), EEXIST);

  // Cleaning up after a failure must not delete a temporary that this call did not create.
  EXPECT_EQ(testing::readText(dir / name), "somebody else's");
  EXPECT_EQ(testing::readText(target), "target");
}

TEST(AtomicRecordFile, FailedRenameReportsItsErrnoAndRemovesTheTemporary) {
  TemporaryDirectory dir;
  const auto target = dir / "record";
  // A file cannot be renamed over a directory, so the write fails only at its last step, when the
  // temporary already exists and has to be removed.
  testing::plantDirectory(target);

  EXPECT_EQ(errorCodeOf([&] { AtomicRecordFile::write("new", target); }), EISDIR);

  EXPECT_TRUE(std::filesystem::is_directory(target / "occupied"));
  EXPECT_THAT(testing::temporaries(dir.path()), IsEmpty());
}

TEST(AtomicRecordFile, MissingDirectoryFailsWithEnoent) {
  TemporaryDirectory dir;
  EXPECT_EQ(errorCodeOf([&] { AtomicRecordFile::write("x", dir / "absent" / "record"); }), ENOENT);
}

TEST(AtomicRecordFile, CreateOnlyWhereNothingIsAndLeavesAnExistingFileAlone) {
  TemporaryDirectory dir;
  const auto target = dir / "stamp";

  AtomicRecordFile::create("first", target);
  EXPECT_EQ(errorCodeOf([&] { AtomicRecordFile::create("second", target); }), EEXIST);

  EXPECT_EQ(testing::readText(target), "first");
  EXPECT_EQ(testing::permissions(target), 0600u);
  EXPECT_THAT(testing::temporaries(dir.path()), IsEmpty());
}

struct ReadCase {
  const char* name;
  std::function<void(const std::filesystem::path&)> plant;
  int expectedErrno;  // 0: read succeeds
  const char* expectedContent;
};

class AtomicRecordFileRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(AtomicRecordFileRead, RefusesAnythingButARegularFile) {
  TemporaryDirectory dir;
  const auto path = dir / "record";
  GetParam().plant(path);
  std::string content;
  // A FIFO must fail at once; were it opened blocking, this would hang here.
  EXPECT_EQ(errorCodeOf([&] { content = AtomicRecordFile::read(path); }), GetParam().expectedErrno);
  if (GetParam().expectedErrno == 0) {
    EXPECT_EQ(content, GetParam().expectedContent);
  }
}

// A directory gives EISDIR here, while replaceKeepingAttributes is expected to answer EINVAL for
// one.
INSTANTIATE_TEST_SUITE_P(
    Kinds, AtomicRecordFileRead,
    ::testing::Values(
        ReadCase{"regular", [](const auto& p) { testing::writeText(p, "bytes"); }, 0, "bytes"},
        ReadCase{"empty", [](const auto& p) { testing::writeText(p, ""); }, 0, ""},
        ReadCase{"missing", [](const auto&) {}, ENOENT, ""},
        ReadCase{"directory", [](const auto& p) { testing::plantDirectory(p); }, EISDIR, ""},
        ReadCase{"fifo", [](const auto& p) { testing::plantFifo(p); }, EINVAL, ""}),
    CaseNames::byName);

struct CapCase {
  const char* name;
  std::filesystem::path path;  // empty: a file of `size` bytes in a fresh directory
  // Not used for the row that names its own path, since that row expects a failure.
  std::size_t size;
  std::size_t cap;
  int expectedErrno;
};

void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }

class ReadRegularFileCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(ReadRegularFileCap, RefusesMoreThanTheCapWithEFBIG) {
  const auto& c = GetParam();
  TemporaryDirectory dir;
  auto path = c.path;
  if (path.empty()) {
    path = dir / "record";
    testing::writeText(path, std::string(c.size, 'r'));
  }
  std::string content;
  EXPECT_EQ(errorCodeOf([&] { content = readRegularFile(path, c.cap); }), c.expectedErrno);
  if (c.expectedErrno == 0) {
    EXPECT_EQ(content.size(), c.size);
  }
}

// The cap is inclusive: 40000 bytes pass under a cap of 40000 and 40001 do not, and an empty file
// passes even under a cap of 0.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ReadRegularFileCap,
    ::testing::Values(CapCase{"exactlyTheCap", {}, 40000, 40000, 0},
                      CapCase{"oneByteOverTheCap", {}, 40001, 40000, EFBIG},
                      CapCase{"emptyUnderAZeroCap", {}, 0, 0, 0},
                      // Its size says 0; the cap must hold for what is really read.
                      CapCase{"aFileLongerThanItsSizeSays", "/proc/self/status", 0, 16, EFBIG}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AtomicRecordFile, ReadersNeverSeeATornOrEmptyFile) {
  TemporaryDirectory dir;
  const auto target = dir / "record";
  // The two contents differ in both letter and length, so an empty, shortened or mixed file equals
  // neither of them.
  const std::string a(64 * 1024, 'a');
  const std::string b(96 * 1024, 'b');
  AtomicRecordFile::write(a, target);

  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Even rounds write b and odd ones a, so the first round already replaces the a written above.
    for (int i = 0; i < 40; ++i) AtomicRecordFile::write(i % 2 ? a : b, target);
    done = true;
  });
  int reads = 0, bad = 0;
  // The second condition guarantees at least one read even if the writer is done before this loop
  // starts.
  while (!done || reads == 0) {
    const auto content = AtomicRecordFile::read(target);
    if (content != a && content != b) ++bad;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_THAT(testing::temporaries(dir.path()), IsEmpty());
}

}  // namespace
}  // namespace zorv
