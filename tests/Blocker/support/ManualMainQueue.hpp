#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "zorv/blocker/MainQueue.hpp"
#include "zorv/record/ManualClocks.hpp"

namespace zorv::testing {

// The agent's main queue with its timers stepped by hand: work scheduled on it waits, by
// the uptime of `clocks` (as the queue's own timers wait on a monotonic clock, whatever the
// wall clock does), until a test moves time past it. Everything runs on the test's thread;
// work posted from other threads (a daemon call's result) waits in an inbox until the test
// runs it with `runPosted` or `runPostedUntil`.
class ManualMainQueue final : public MainQueue {
 public:
  explicit ManualMainQueue(ManualClocks& clocks) : clocks_(clocks) {}

  // What BlockerOverlay's environment takes as its schedule.
  std::function<void(double, std::function<void()>)> schedule() {
    return [this](double delay, std::function<void()> work) { after(delay, std::move(work)); };
  }

  void post(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      inbox_.push_back(std::move(work));
    }
    posted_.notify_all();
  }
  void after(double seconds, std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    due_.emplace(clocks_.uptime() + seconds, std::move(work));
  }

  // Runs what other threads posted so far, and what that posts in turn.
  void runPosted() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex_);
        if (inbox_.empty()) return;
        work = std::move(inbox_.front());
        inbox_.pop_front();
      }
      work();
    }
  }
  // Runs posted work as it arrives until `done` holds or `limit` of real time has passed;
  // whether `done` held. For results that come from real threads and sockets.
  template <class Predicate>
  bool runPostedUntil(Predicate done,
                      std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      runPosted();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // `done` may also turn on something another thread does without posting (a daemon
      // that takes a call), so it is asked again every few milliseconds.
      std::unique_lock lock(mutex_);
      posted_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !inbox_.empty(); });
    }
  }

  // Moves every clock on by `seconds`, stopping at each piece of work that falls due on the
  // way to run it then.
  void advance(double seconds) {
    const double end = clocks_.uptime() + seconds;
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex_);
        if (due_.empty() || due_.begin()->first > end) break;
        auto next = due_.begin();
        clocks_.advance(next->first - clocks_.uptime());
        work = std::move(next->second);
        due_.erase(next);
      }
      work();
    }
    clocks_.advance(end - clocks_.uptime());
  }

  // Waits, running nothing, until other threads have posted `count` pieces of work that
  // have not run yet, or `limit` of real time has passed; whether they had.
  bool waitForPosted(std::size_t count,
                     std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return posted_.wait_for(lock, limit, [&] { return inbox_.size() >= count; });
  }

  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return due_.size();
  }

 private:
  ManualClocks& clocks_;
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::multimap<double, std::function<void()>> due_;
  std::deque<std::function<void()>> inbox_;
};

}  // namespace zorv::testing
