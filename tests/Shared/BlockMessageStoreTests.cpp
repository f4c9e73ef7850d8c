// The block message is read on the block page server's only queue, on every page: what
// lies at its path must never hold that queue, and anything but a small regular file of
// UTF-8 is no message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "CaseNames.hpp"
#include "TemporaryDirectory.hpp"
#include "zorv/shared/BlockMessageStore.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(BlockMessageStorePath, IsTheMessageFileInTheApplicationSupportFolderOfTheHome) {
  EXPECT_EQ(BlockMessageStore::directory("/home/ada"),
            "/home/ada/Library/Application Support/Zorv");
  EXPECT_EQ(BlockMessageStore::path("/home/ada"),
            "/home/ada/Library/Application Support/Zorv/block-message.txt");
}

struct StoreCase {
  std::string name;
  // Puts something at the path, in the given directory.
  std::function<void(const fs::path& path, const fs::path& dir)> plant;
  std::optional<std::string> expected;
};

const std::string limitFull(BlockMessageStore::maxFileBytes, 'a');

class BlockMessageStoreRead : public ::testing::TestWithParam<StoreCase> {};

TEST_P(BlockMessageStoreRead, TakesOnlyASmallRegularFileOfUtf8) {
  const testing::TemporaryDirectory dir;
  const fs::path path = dir / "block-message.txt";
  GetParam().plant(path, dir.path());
  EXPECT_EQ(BlockMessageStore::read(path), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockMessageStoreRead,
    ::testing::Values(
        StoreCase{
            "a message is read as it stands",
            [](const fs::path& path, const fs::path&) { writeFile(path, "  Back to work.\n"); },
            "  Back to work.\n"},
        StoreCase{"an empty file is an empty text",
                  [](const fs::path& path, const fs::path&) { writeFile(path, ""); }, ""},
        StoreCase{"a missing file is no message", [](const fs::path&, const fs::path&) {},
                  std::nullopt},
        StoreCase{"a file of exactly the cap is read",
                  [](const fs::path& path, const fs::path&) { writeFile(path, limitFull); },
                  limitFull},
        StoreCase{"one byte over the cap is no message",
                  [](const fs::path& path, const fs::path&) { writeFile(path, limitFull + "a"); },
                  std::nullopt},
        StoreCase{"a huge sparse file is no message",
                  [](const fs::path& path, const fs::path&) {
                    writeFile(path, "x");
                    fs::resize_file(path, std::uintmax_t{8} << 30);
                  },
                  std::nullopt},
        StoreCase{"bytes that are not UTF-8 are no message",
                  [](const fs::path& path, const fs::path&) { writeFile(path, "caf\xE9"); },
                  std::nullopt},
        StoreCase{"a link to a good message is no message",
                  [](const fs::path& path, const fs::path& dir) {
                    writeFile(dir / "elsewhere.txt", "Back to work.");
                    fs::create_symlink(dir / "elsewhere.txt", path);
                  },
                  std::nullopt},
        StoreCase{"a folder is no message",
                  [](const fs::path& path, const fs::path&) { fs::create_directory(path); },
                  std::nullopt},
        StoreCase{
            "a device is no message",
            [](const fs::path& path, const fs::path&) { fs::create_symlink("/dev/zero", path); },
            std::nullopt}),
    CaseNames::byName);

// Run in a child under an alarm, so a read that blocks fails the test instead of hanging it.
bool returnsAtOnceWithNoMessage(const fs::path& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(5);
    ::_exit(BlockMessageStore::read(path) ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(BlockMessageStoreRead, AFifoWithNoWriterReturnsAtOnceWithNoMessage) {
  const testing::TemporaryDirectory dir;
  const fs::path path = dir / "block-message.txt";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_TRUE(returnsAtOnceWithNoMessage(path));
}

TEST(BlockMessageStoreRead, AFifoHeldOpenByASilentWriterReturnsAtOnceWithNoMessage) {
  const testing::TemporaryDirectory dir;
  const fs::path path = dir / "block-message.txt";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Open both ends ourselves, so the FIFO has a writer that never writes: a blocking read
  // of it would wait for ever.
  const int held = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(held, 0);
  EXPECT_TRUE(returnsAtOnceWithNoMessage(path));
  ::close(held);
}

TEST(BlockMessageStoreRead, AFileTheUserCannotReadIsNoMessage) {
  const testing::TemporaryDirectory dir;
  const fs::path path = dir / "block-message.txt";
  writeFile(path, "Back to work.");
  if (::geteuid() != 0) {
    fs::permissions(path, fs::perms::none);
    EXPECT_EQ(BlockMessageStore::read(path), std::nullopt);
    return;
  }
  // Root reads every file: the reader is `nobody` instead, who may look at the name (the
  // folder is open to all) but not open the file, which stays root's own at 0600.
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(BlockMessageStore::read(path) ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "nobody read root's message, or could not become nobody";
}

}  // namespace
}  // namespace zorv
