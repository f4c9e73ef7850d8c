#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "TemporaryDirectory.hpp"

namespace zorv {
namespace {

// Exit status of `zorv-record status PATH`, its output discarded; a tool that blocked
// would be stopped by the timeout and answer 124.
int statusOf(const std::filesystem::path& path) {
  const std::string command = "timeout 10 '" + std::string(ZORV_RECORD_TOOL) + "' status '" +
                              path.string() + "' >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ZorvRecordStatus, AFifoOrAFileLargerThanAnyRecordIsRefusedAtOnce) {
  const testing::TemporaryDirectory dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto huge = dir / "huge";
  std::ofstream(huge) << std::string(17 * 1024 * 1024, ' ');

  EXPECT_EQ(statusOf(fifo), 1);
  EXPECT_EQ(statusOf(huge), 1);
}

TEST(ZorvRecordStatus, ARecordItMadeIsRead) {
  const testing::TemporaryDirectory dir;
  const auto record = dir / "lockdown.json";
  const std::string command =
      "'" + std::string(ZORV_RECORD_TOOL) + "' new 60 example.com > '" + record.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(statusOf(record), 0);
}

}  // namespace
}  // namespace zorv
