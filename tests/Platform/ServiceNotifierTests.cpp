#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "NotifySocket.hpp"
#include "TemporaryDirectory.hpp"
#include "zorv/platform/ServiceNotifier.hpp"

namespace zorv::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

// The service manager's variables for the test's own notify socket, put back as they were
// when it ends.
class ServiceManagerEnvironment {
 public:
  ServiceManagerEnvironment(const std::string& socket, std::optional<microseconds> watchdog,
                            std::optional<pid_t> watched) {
    for (const char* name : names) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
    ::setenv("NOTIFY_SOCKET", socket.c_str(), 1);
    if (watchdog) ::setenv("WATCHDOG_USEC", std::to_string(watchdog->count()).c_str(), 1);
    if (watched) ::setenv("WATCHDOG_PID", std::to_string(*watched).c_str(), 1);
  }
  ~ServiceManagerEnvironment() {
    for (const char* name : names) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr const char* names[] = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

// The daemon's pings as its repeating timer sends them, on a clock the test moves: one
// when it is ready, then one every interval the notifier asks, for `span`. The times at
// which the service manager heard "WATCHDOG=1".
std::vector<microseconds> pingsHeard(const ServiceNotifier& notifier,
                                     testing::NotifySocket& manager, microseconds span) {
  std::vector<microseconds> heard;
  const auto ping = [&](microseconds at) {
    notifier.alive();
    if (manager.awaitLine("WATCHDOG=1", 10ms)) heard.push_back(at);
  };
  ping(0us);
  const auto every = notifier.aliveInterval();
  if (!every || every->count() <= 0) return heard;
  for (microseconds at = *every; at <= span; at += *every) ping(at);
  return heard;
}

TEST(ServiceNotifierTest, PingsAtLeastThreeTimesInEachWatchdogPeriodAndOnlyWhenOneIsAsked) {
  struct Case {
    const char* name;
    std::optional<microseconds> watchdog;
    bool ofThisProcess;
    bool pings;
  };
  const Case cases[] = {
      {"a watchdog of 0.6 s", 600ms, true, true},
      {"a watchdog of a minute", 60s, true, true},
      {"a watchdog of 1 ms", 1ms, true, true},
      {"a watchdog asked of no process named", 3s, false, true},
      {"no watchdog", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    testing::TemporaryDirectory folder;
    testing::NotifySocket manager(folder.path() / "notify");
    ASSERT_TRUE(manager.bound());
    const ServiceManagerEnvironment environment(
        manager.path().string(), c.watchdog,
        c.ofThisProcess ? std::optional(::getpid()) : std::nullopt);
    const ServiceNotifier notifier;
    notifier.ready();
    EXPECT_TRUE(manager.awaitLine("READY=1", 10s)) << c.name;
    const microseconds period = c.watchdog.value_or(1s);
    const auto heard = pingsHeard(notifier, manager, 4 * period);
    if (!c.pings) {
      EXPECT_TRUE(heard.empty()) << c.name;
      continue;
    }
    // A ping delayed by a loaded machine still leaves the next one in time.
    ASSERT_GE(heard.size(), 12u) << c.name;
    for (std::size_t i = 1; i < heard.size(); ++i)
      ASSERT_LE(heard[i] - heard[i - 1], period / 3) << c.name << ", ping " << i;
  }
}

// A child that inherited the variables is not the process the service manager watches: it
// must not speak for it.
TEST(ServiceNotifierTest, AProcessTheWatchdogIsNotAskedOfSendsNoPing) {
  testing::TemporaryDirectory folder;
  testing::NotifySocket manager(folder.path() / "notify");
  ASSERT_TRUE(manager.bound());
  const ServiceManagerEnvironment environment(manager.path().string(), 600ms, ::getppid());
  const ServiceNotifier notifier;
  EXPECT_FALSE(notifier.aliveInterval());
  EXPECT_TRUE(pingsHeard(notifier, manager, 2400ms).empty());
}

}  // namespace
}  // namespace zorv::platform
