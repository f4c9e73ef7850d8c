// A writer killed at a random instant, over and over: whatever moment the kill lands on,
// the next reader must find a session, never an unreadable or missing one.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "SessionsOfSize.hpp"
#include "StorageTestSupport.hpp"
#include "zorv/storage/RecoverableSessionRecord.hpp"

namespace zorv {
namespace {

using Kind = RecoverableSessionRecord::Read::Kind;

using testing::sessionOfSize;

// Writes a and b alternately for ever; tells the parent once the first write is done.
[[noreturn]] void writeForever(const std::filesystem::path& primary,
                               const std::filesystem::path& mirror, const LockdownState& a,
                               const LockdownState& b, int readyFd) {
  try {
    RecoverableSessionRecord store(primary, mirror);
    for (std::uint64_t n = 0;; ++n) {
      store.write(n % 2 ? b : a);
      if (n == 0) {
        const char ready = 'r';
        if (::write(readyFd, &ready, 1) != 1) ::_exit(3);
        ::close(readyFd);
      }
    }
  } catch (...) {
    ::_exit(2);
  }
}

TEST(RecoverableSessionRecordCrash, KilledWriterNeverLeavesTheRecordUnreadable) {
  testing::TemporaryDirectory dir;
  const auto primary = dir / "lockdown.json";
  const auto mirror = dir / "lockdown.json.mirror";
  // Sizes apart, so that a torn or mixed file could not pass for either one.
  const LockdownState a = sessionOfSize("A", 40);
  const LockdownState b = sessionOfSize("B", 400);
  const Date now = Date::fromSecondsSince1970(1765000100);

  // Aim the kills over the first few writes, whatever this machine's disk costs.
  const auto calibrationStart = std::chrono::steady_clock::now();
  {
    RecoverableSessionRecord store(dir / "calibration.json", dir / "calibration.json.mirror");
    for (int i = 0; i < 5; ++i) store.write(i % 2 ? b : a);
  }
  const auto oneWrite = (std::chrono::steady_clock::now() - calibrationStart) / 5;
  const auto window = std::chrono::duration_cast<std::chrono::microseconds>(oneWrite * 4).count();

  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed) + ", kill window " + std::to_string(window) + " us");
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> delay(0, std::max<long>(window, 50));

  constexpr int kills = 250;
  for (int round = 0; round < kills; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      writeForever(primary, mirror, a, b, ready[1]);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(started) << "round " << round << ": the writer failed before its first write";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "round " << round << ": the writer stopped by itself, status " << status;

    RecoverableSessionRecord reader(primary, mirror);
    const auto read = reader.read(now);
    ASSERT_EQ(read.kind(), Kind::session) << "round " << round;
    ASSERT_TRUE(read.state() == a || read.state() == b) << "round " << round;
  }

  // Kills that landed inside a file write leave its temporary behind: proof that the
  // rounds hit the windows that matter, not only the gaps between writes.
  EXPECT_FALSE(testing::temporaries(dir.path()).empty());
}

}  // namespace
}  // namespace zorv
