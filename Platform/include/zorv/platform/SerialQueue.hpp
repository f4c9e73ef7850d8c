#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

// Stops a debug build at once when code that belongs to `queue` runs anywhere else; release
// builds leave the check out. A null queue checks nothing: a test that drives such code
// alone from one thread has no queue to be on.
#define ZORV_ASSERT_ON_QUEUE(queue) assert((queue) == nullptr || (queue)->isCurrent())

namespace zorv::platform {

// A serial queue on a thread of its own: work posted to it runs one piece at a time, in
// order, so the state it owns needs no other lock. The daemon runs every operation, tick
// and uninstall step on one; the agent's block page server runs on another. Code already
// on the queue runs inline; anyone else enters synchronously and waits.
//
// Its thread sleeps in one timed wait until the next timer is due or work arrives: a daemon
// at rest wakes once for each firing and makes no other call to do so.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  // Whether the calling code is running on this queue.
  bool isCurrent() const;

  // Runs `work` on the queue and returns its result (or rethrows what it threw). Inline
  // when already on the queue, so a timer handler or a nested call cannot deadlock.
  template <class Work>
  auto sync(Work&& work) -> std::invoke_result_t<Work&> {
    using Result = std::invoke_result_t<Work&>;
    if (isCurrent()) return work();
    std::packaged_task<Result()> task(std::forward<Work>(work));
    std::future<Result> done = task.get_future();
    post([&task] { task(); });
    return done.get();
  }

  // Queues `work` to run later on the queue.
  void async(std::function<void()> work) { post(std::move(work)); }

  // Runs `work` on the queue once, `delay` from now.
  void asyncAfter(std::chrono::steady_clock::duration delay, std::function<void()> work);

  // A timer on the queue: first fires `interval` after it is scheduled, then every
  // `interval`. A handler that overruns delays the next firing; two never overlap. The
  // timer runs until the queue is destroyed; work already queued and delayed work still
  // due run first.
  void scheduleRepeating(std::chrono::steady_clock::duration interval,
                         std::function<void()> handler);

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer {
    Clock::time_point deadline;
    Clock::duration interval;  // zero: fires once
    std::function<void()> handler;
  };

  void post(std::function<void()> work);
  void addTimer(Timer timer);
  void run();
  // Wakes the queue's thread if it sleeps; called after every change, without the lock.
  void signal();
  // Sleeps until `seen` is outdated by a signal or `deadline` has come (no deadline: for
  // ever). Without the lock.
  void sleep(std::uint32_t seen, const Clock::time_point* deadline);

  std::string label_;
  std::mutex mutex_;
  // Moved on every change; the queue's thread sleeps on it. A condition variable would do,
  // but each timed-out wait of one also wakes a futex on the way out: a second call a tick.
  std::atomic<std::uint32_t> changes_ = 0;
  std::atomic<bool> sleeping_ = false;
  // All guarded by mutex_. A timer stays where it is while its handler runs, so the list
  // (whose elements never move) can take new timers meanwhile.
  std::deque<std::function<void()>> work_;
  std::list<Timer> timers_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zorv::platform
