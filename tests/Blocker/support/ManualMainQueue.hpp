#pragma once

#include <functional>
#include <map>
#include <utility>

#include "zorv/record/ManualClocks.hpp"

namespace zorv::testing {

// The agent's main queue with its timers stepped by hand: work scheduled on it waits, by
// the uptime of `clocks` (as the queue's own timers wait on a monotonic clock, whatever the
// wall clock does), until a test moves time past it. Everything runs on the test's thread.
class ManualMainQueue {
 public:
  explicit ManualMainQueue(ManualClocks& clocks) : clocks_(clocks) {}

  // What BlockerOverlay's environment takes as its schedule.
  std::function<void(double, std::function<void()>)> schedule() {
    return [this](double delay, std::function<void()> work) {
      due_.emplace(clocks_.uptime() + delay, std::move(work));
    };
  }

  // Moves every clock on by `seconds`, stopping at each piece of work that falls due on the
  // way to run it then.
  void advance(double seconds) {
    const double end = clocks_.uptime() + seconds;
    while (!due_.empty() && due_.begin()->first <= end) {
      auto next = due_.begin();
      clocks_.advance(next->first - clocks_.uptime());
      std::function<void()> work = std::move(next->second);
      due_.erase(next);
      work();
    }
    clocks_.advance(end - clocks_.uptime());
  }

  std::size_t pending() const { return due_.size(); }

 private:
  ManualClocks& clocks_;
  std::multimap<double, std::function<void()>> due_;
};

}  // namespace zorv::testing
