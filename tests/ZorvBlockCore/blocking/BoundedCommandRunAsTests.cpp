/*
 * Checks running a command under given user and group ids: what the child inherits, and how a late
 * child, one that never started and one that failed are told apart. The fixture's tests need root
 * and skip without it, while the last test skips for root, so a single run exercises only one
 * side. Results are compared whole where possible, as exit status, output and a timed-out flag.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "ReachableProgram.hpp"
#include "zorv/blocking/BoundedCommand.hpp"

namespace zorv {
namespace {

using ::testing::HasSubstr;
using Result = BoundedCommand::Result;

constexpr std::size_t limit = 65536;
// "nobody" on Debian; any unprivileged ids would do.
const BoundedCommand::Identity nobody{65534, 65534, {65534}};

class BoundedCommandRunAsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here returns from SetUp and leaves out the test body, but TearDown still runs, so it
    // must not rely on copy or child being set.
    if (::geteuid() != 0) GTEST_SKIP() << "changing a child's ids needs root";
    copy.emplace(ZORV_TEST_CHILD);
    const std::string why = copy->unreachableBy(nobody.uid, nobody.gid);
    if (!why.empty()) GTEST_SKIP() << "nobody could not start the test child: " << why;
    child = copy->string();
  }
  void TearDown() override {
    // waitpid gives 0 for a child still running and a pid for a zombie; only -1 with ECHILD means
    // there is no child at all. errno is cleared first so that an old value cannot pass for the
    // answer.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  // The child, where nobody can start it wherever the build lies.
  std::optional<testing::ReachableProgram> copy;
  std::string child;
};

TEST_F(BoundedCommandRunAsTest, TheChildRunsWithExactlyTheGivenIds) {
  const Result ids =
      BoundedCommand::runAs({65534, 65534, {65534, 4242}}, "/usr/bin/id", {"-u"}, 5, false, limit);
  EXPECT_EQ(ids, (Result{0, "65534\n", false}));
  EXPECT_EQ(BoundedCommand::runAs(nobody, "/usr/bin/id", {"-g"}, 5, false, limit).output,
            "65534\n");
  // The list must be exactly the two given groups; any other number would be a group kept from the
  // caller.
  EXPECT_EQ(
      BoundedCommand::runAs({65534, 65534, {65534, 4242}}, "/usr/bin/id", {"-G"}, 5, false, limit)
          .output,
      "65534 4242\n");
  // Real, effective and saved ids alike: nothing is left to climb back with.
  EXPECT_THAT(
      BoundedCommand::runAs(nobody, "/bin/grep", {"^[UG]id", "/proc/self/status"}, 5, false, limit)
          .output,
      "Uid:\t65534\t65534\t65534\t65534\nGid:\t65534\t65534\t65534\t65534\n");
}

TEST_F(BoundedCommandRunAsTest, TheChildStartsCleanWhateverTheCallerHasSetUp) {
  // A caller that ignores SIGPIPE and blocks SIGTERM, as a daemon may.
  struct sigaction ignore {};
  // Ignored signals and the signal mask survive both fork and exec, so runAs has to reset them for
  // the child. The old values are kept because the changes affect the test process too.
  struct sigaction previousPipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previousPipe);
  sigset_t term;
  sigset_t previousMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &previousMask);

  // The five runs take place while the signals are altered; their results are checked after the
  // restore.
  const Result signals = BoundedCommand::runAs(nobody, "/bin/grep",
                                               {"^Sig[BI]", "/proc/self/status"}, 5, false, limit);
  const Result descriptors = BoundedCommand::runAs(nobody, child, {"fds"}, 5, false, limit);
  const Result errors =
      BoundedCommand::runAs(nobody, child, {"err", "to the caller"}, 5, true, limit);
  const Result environment = BoundedCommand::runAs(nobody, "/usr/bin/env", {}, 5, false, limit);
  const Result directory = BoundedCommand::runAs(nobody, "/bin/pwd", {}, 5, false, limit);

  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::sigaction(SIGPIPE, &previousPipe, nullptr);

  // Both lines are hexadecimal bit masks, so zeros mean that nothing is blocked or ignored.
  EXPECT_EQ(signals.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  EXPECT_EQ(descriptors, (Result{0, "", false}));
  EXPECT_EQ(errors.output, "to the caller");
  EXPECT_EQ(environment.output, "PATH=/usr/bin:/bin\n");
  EXPECT_EQ(directory.output, "/\n");
}

TEST_F(BoundedCommandRunAsTest, KeepsTheDeadlineAndTellsANonStarterFromAFailure) {
  // The child ignores SIGTERM and would sleep 30 seconds, so the 0.2 second deadline has to end it
  // by force.
  const Result late =
      BoundedCommand::runAs(nobody, child, {"ignore-term", "sleep", "30"}, 0.2, false, limit);
  EXPECT_EQ(late, (Result{-1, "", true}));
  // Also -1, but the flag stays false: that separates a program that never started from one that
  // ran out of time.
  EXPECT_EQ(BoundedCommand::runAs(nobody, "/nonexistent/program", {}, 2, false, limit),
            (Result{-1, "", false}));
  // Shells use 127 for a command not found; here it is the program's own exit status and must come
  // through unchanged.
  EXPECT_EQ(BoundedCommand::runAs(nobody, child, {"exit", "127"}, 2, false, limit).status, 127);
  EXPECT_EQ(BoundedCommand::runAs(nobody, child, {"out", "abc"}, 2, false, 2).output, "ab");
}

TEST(BoundedCommandRunAsWithoutRootTest, OnlyTheCallersOwnUserCanBeRunAs) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may change ids";
  const uid_t self = ::geteuid();
  // Without root the switch to another user id fails, and the result is that of a program that
  // never started, not output produced under the caller's own id.
  EXPECT_EQ(
      BoundedCommand::runAs({self + 1, ::getegid(), {}}, "/usr/bin/id", {"-u"}, 2, false, limit),
      (Result{-1, "", false}));
  EXPECT_EQ(BoundedCommand::runAs({self, ::getegid(), {}}, "/usr/bin/id", {"-u"}, 2, false, limit),
            (Result{0, std::to_string(self) + "\n", false}));
}

}  // namespace
}  // namespace zorv
