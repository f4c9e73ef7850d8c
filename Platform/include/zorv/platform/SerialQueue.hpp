#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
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

  // The context the queue runs, for I/O that should complete on the queue itself; whatever
  // runs there is work on the queue like any other, and must never block.
  asio::io_context& context() { return context_; }

  // Runs `work` on the queue once, `delay` from now.
  void asyncAfter(std::chrono::steady_clock::duration delay, std::function<void()> work);

  // A timer on the queue: first fires `interval` after it is scheduled, then every
  // `interval`. A handler that overruns delays the next firing; two never overlap. The
  // timer runs until the queue is destroyed.
  void scheduleRepeating(std::chrono::steady_clock::duration interval,
                         std::function<void()> handler);

  // A repeating timer that ends when `cancelRepeating` is called with its id. It first
  // fires `interval` after it is scheduled, then every `interval` from that first deadline;
  // after an overrun it waits a whole interval from the handler's end rather than firing
  // a burst to catch up.
  using RepeatingTimerId = std::uint64_t;
  [[nodiscard]] RepeatingTimerId scheduleCancellableRepeating(
      std::chrono::steady_clock::duration interval, std::function<void()> handler);
  // Once it returns the handler never starts again; called from inside the handler, that
  // run finishes and is the last. An unknown or already cancelled id does nothing.
  void cancelRepeating(RepeatingTimerId id);

 private:
  struct RepeatingTimer;
  struct CancellableTimer;

  void post(std::function<void()> work);
  // Arms the repeating timer's wait `which` for `at`.
  void arm(RepeatingTimer& timer, std::size_t which, std::chrono::steady_clock::time_point at);
  void fire(RepeatingTimer& timer, std::size_t which);

  std::string label_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> keepAlive_;
  std::list<std::unique_ptr<RepeatingTimer>> timers_;  // touched only on the queue
  // Shared with the waits still pending, so a wait that completes after its timer was
  // cancelled finds the timer still there. Touched only on the queue.
  std::map<RepeatingTimerId, std::shared_ptr<CancellableTimer>> cancellableTimers_;
  RepeatingTimerId lastTimerId_ = 0;
  std::thread thread_;
};

}  // namespace zorv::platform
