/*
 * Checks how running processes are listed, identified, signalled and attributed to users, against
 * the real /proc and a real child. Tests that need a child spawn a sleeper, wait until its exec
 * shows, and kill and reap it before they end. A path that does not exist stands in for a missing
 * /proc.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "zorv/platform/ProcessTable.hpp"

extern char** environ;

namespace zorv::platform {
namespace {

// A real child that waits to be killed; reaped by the test.
pid_t spawnSleeper() {
  // posix_spawn() takes arguments as non-const char pointers, hence the local arrays. On failure
  // the result is -1, which callers rule out before they signal or wait.
  pid_t pid = 0;
  char program[] = "/bin/sleep";
  char seconds[] = "60";
  char* argv[] = {program, seconds, nullptr};
  if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

// /proc names the resolved file, while /bin/sleep may be reached through symbolic links, so the
// path is resolved before comparing.
std::string sleeperExecutable() { return std::filesystem::canonical("/bin/sleep").string(); }

TEST(ProcProcessTableTest, ListsThisProcessAndItsChildWithTheirExecutables) {
  ProcProcessTable table;
  const pid_t child = spawnSleeper();
  ASSERT_GT(child, 0);
  const auto pids = table.allPIDs();
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
  EXPECT_TRUE(std::all_of(pids.begin(), pids.end(), [](pid_t p) { return p > 0; }));
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
  EXPECT_NE(std::find(pids.begin(), pids.end(), child), pids.end());

  // The exec may still be under way right after the spawn.
  std::optional<std::string> exe;
  // Tries up to 1000 times with a millisecond between, so about a second at most.
  for (int i = 0; i < 1000 && exe != sleeperExecutable(); ++i) {
    exe = table.executablePath(child);
    if (exe != sleeperExecutable()) ::usleep(1000);
  }
  EXPECT_EQ(exe, sleeperExecutable());
  EXPECT_EQ(table.executablePath(0), std::nullopt);
  EXPECT_EQ(table.executablePath(-1), std::nullopt);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(ProcProcessTableTest, SignalsOnlyAProcessStillRunningTheExpectedExecutable) {
  ProcProcessTable table;
  const pid_t child = spawnSleeper();
  ASSERT_GT(child, 0);
  // Until the exec is done the child may still show another executable, and the signal expected to
  // succeed below would be refused.
  for (int i = 0; i < 1000 && table.executablePath(child) != sleeperExecutable(); ++i)
    ::usleep(1000);

  EXPECT_FALSE(table.signal(child, SIGKILL, "/usr/bin/something-else"));
  int status = 0;
  // With WNOHANG, waitpid() returns 0 while the child has not changed state, which shows that no
  // SIGKILL reached it.
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the child must still run";

  EXPECT_TRUE(table.signal(child, SIGKILL, sleeperExecutable()));
  // This also reaps the child, so its pid no longer names a process when the next signal is tried.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  // Gone and reaped: nothing is left to signal.
  EXPECT_FALSE(table.signal(child, SIGKILL, sleeperExecutable()));
  // To kill(), pid 0 means the caller's whole process group, so passing it on would hit the test
  // itself.
  EXPECT_FALSE(table.signal(0, SIGKILL, sleeperExecutable()));
}

TEST(ProcProcessTableTest, ReadsWhoseAProcessIs) {
  ProcProcessTable table;
  uid_t real = 0, effective = 0, saved = 0;
  ASSERT_EQ(::getresuid(&real, &effective, &saved), 0);
  EXPECT_EQ(table.status(::getpid()), (ProcessStatus{real, effective, saved, false}));
  EXPECT_EQ(table.status(0), std::nullopt);
  // A process that cannot be read gives no status, rather than one with zeros that would look like
  // root.
  EXPECT_EQ(ProcProcessTable("/nonexistent-proc").status(::getpid()), std::nullopt);
}

TEST(ProcProcessTableTest, AMissingProcDirectoryListsNothing) {
  ProcProcessTable table("/nonexistent-proc");
  EXPECT_TRUE(table.allPIDs().empty());
  EXPECT_EQ(table.executablePath(::getpid()), std::nullopt);
}

}  // namespace
}  // namespace zorv::platform
