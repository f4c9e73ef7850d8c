// What a killed test run left outside its process is removed by the next run only once
// its creator has ended: other runs' tests work on this machine at the same time.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Leftovers.hpp"

namespace zorv::testing {
namespace {

// A child that has exited; reaped (its pid free) or left a zombie.
pid_t endedChild(bool reap) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (reap) {
    ::waitpid(pid, nullptr, 0);
  } else {
    while (processStart(pid) && processStart(pid)->state != 'Z')
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pid;
}

TEST(Leftovers, GoOnlyOnceTheirCreatorHasEndedOrItsPidNamesAnotherProcess) {
  const std::string self = std::to_string(::getpid());
  const std::string started = std::to_string(processStart(::getpid())->ticks);
  const std::string initStarted = std::to_string(processStart(1)->ticks);
  const pid_t zombie = endedChild(false);
  const std::string reaped = std::to_string(endedChild(true));
  struct Case {
    std::string tag;
    std::optional<bool> gone;
  };
  const std::vector<Case> cases = {
      {creatorTag(), false},
      {self + "-" + started, false},
      {self, false},  // a name from before start times: the pid alone
      {"1-" + initStarted, false},
      {self + "-" + std::to_string(std::stoull(started) + 1), true},  // the pid was reused
      {reaped, true},
      {reaped + "-" + started, true},
      {std::to_string(zombie), true},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"abc", std::nullopt},
      {self + "-", std::nullopt},
      {self + "-x", std::nullopt},
      {"-" + self, std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(creatorGone(c.tag), c.gone) << "tag '" << c.tag << "'";
  ::waitpid(zombie, nullptr, 0);

  EXPECT_EQ(leftoversOfEndedCreators({"zorv-filter-test-" + reaped, "zorv-filter-test-" + self,
                                      "zorv-filter-service-" + reaped, "zorv-filter-test-mine",
                                      "zorv-filter-test-" + reaped + "-extra"},
                                     "zorv-filter-test-"),
            std::vector<std::string>{"zorv-filter-test-" + reaped});
}

}  // namespace
}  // namespace zorv::testing
