/*
 * Exercises SerialQueue with real threads and real time: sync must run work away from the calling
 * thread and hand back its result or exception, or run it inline when the caller is already on the
 * queue, while async, delayed and repeating work shares the same queue without overlapping. A
 * promise or condition variable tells the test's thread that something has happened, and a closing
 * sync acts as a barrier after which state written on the queue can be read. Measured times are
 * compared only with lower bounds, since a loaded machine may run work late.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zorv/platform/SerialQueue.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;

TEST(DaemonQueueTest, SyncRunsOnTheQueueAndHandsBackTheResult) {
  platform::SerialQueue queue("test.queue");
  EXPECT_FALSE(queue.isCurrent());
  const auto caller = std::this_thread::get_id();
  const auto [onQueue, thread] = queue.sync([&] {
    return std::pair{queue.isCurrent(), std::this_thread::get_id()};
  });
  EXPECT_TRUE(onQueue);
  EXPECT_NE(thread, caller);
  EXPECT_EQ(queue.label(), "test.queue");
}

TEST(DaemonQueueTest, CodeAlreadyOnTheQueueRunsInline) {
  platform::SerialQueue queue("test.queue");
  // A nested synchronous entry would deadlock if it were dispatched onto itself.
  const int result =
      queue.sync([&] { return queue.sync([&] { return queue.sync([] { return 7; }); }); });
  EXPECT_EQ(result, 7);
}

TEST(DaemonQueueTest, AnErrorThrownOnTheQueueReachesTheCaller) {
  platform::SerialQueue queue("test.queue");
  EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(queue.sync([] { return 1; }), 1);  // the queue keeps working
}

TEST(DaemonQueueTest, WorkFromManyThreadsNeverOverlaps) {
  platform::SerialQueue queue("test.queue");
  int counter = 0;  // deliberately unguarded: the queue is the lock
  // Counts the blocks inside the queue at this moment. fetch_add gives the value before adding, so
  // anything but 0 means another block had not left yet.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        queue.sync([&] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          ++counter;
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Eight threads of 500 increments make 4000; an update lost to an overlap would leave less.
  EXPECT_EQ(queue.sync([&] { return counter; }), 8 * 500);
  EXPECT_FALSE(overlapped);
}

TEST(DaemonQueueTest, RepeatingTimerWaitsOneIntervalFirstAndNeverOverlapsItself) {
  platform::SerialQueue queue("test.queue");
  std::mutex mutex;
  std::condition_variable fired;
  std::vector<std::chrono::steady_clock::time_point> firings;
  std::atomic<int> inside{0};
  // The handler writes these plain bools on the queue and the last sync reads them there, so the
  // queue orders the accesses. The firings need the mutex because the test's own thread reads them
  // while the timer goes on.
  bool overlapped = false;
  bool inlineCallWorked = true;

  const auto interval = 20ms;
  const auto scheduled = std::chrono::steady_clock::now();
  queue.scheduleRepeating(interval, [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
    // A handler entering the queue again must run inline.
    inlineCallWorked = inlineCallWorked && queue.sync([&] { return queue.isCurrent(); });
    {
      std::lock_guard lock(mutex);
      firings.push_back(std::chrono::steady_clock::now());
    }
    inside.fetch_sub(1);
    fired.notify_all();
  });

  std::unique_lock lock(mutex);
  ASSERT_TRUE(fired.wait_for(lock, 10s, [&] { return firings.size() >= 3; }));
  EXPECT_GE(firings.front() - scheduled, interval);
  for (std::size_t i = 1; i < firings.size(); ++i) EXPECT_GE(firings[i], firings[i - 1]);
  // The handler takes this mutex on the queue, so holding it across the sync below could leave the
  // two waiting for each other.
  lock.unlock();
  queue.sync([&] {
    EXPECT_FALSE(overlapped);
    EXPECT_TRUE(inlineCallWorked);
  });
}

TEST(DaemonQueueTest, AsyncWorkRunsInOrder) {
  platform::SerialQueue queue("test.queue");
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) queue.async([&order, i] { order.push_back(i); });
  // Queued behind the hundred pushes, this sync sees them all, and it returns a copy that can be
  // read off the queue.
  const auto seen = queue.sync([&] { return order; });
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

TEST(DaemonQueueDelayTest, DelayedWorkRunsOnceOnTheQueueNotBeforeItsTime) {
  platform::SerialQueue queue("test.queue");
  std::mutex mutex;
  std::condition_variable done;
  int runs = 0;
  bool onQueue = false;
  const auto delay = std::chrono::milliseconds(30);
  const auto posted = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ranAt;
  queue.asyncAfter(delay, [&] {
    std::lock_guard lock(mutex);
    ++runs;
    onQueue = queue.isCurrent();
    ranAt = std::chrono::steady_clock::now();
    done.notify_all();
  });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return runs > 0; }));
  EXPECT_GE(ranAt - posted, delay);
  EXPECT_TRUE(onQueue);
  lock.unlock();
  // Returns once the delayed block has ended, so the block has let go of the mutex and the count
  // can be read without it.
  queue.sync([] {});
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

// Waits on the queue itself for `delay`, so that any firing due by then has run.
void letTimePass(platform::SerialQueue& queue, std::chrono::milliseconds delay) {
  std::promise<void> passed;
  queue.asyncAfter(delay, [&] { passed.set_value(); });
  // Called from the queue itself, this wait would hold up the very work that ends it.
  passed.get_future().wait();
}

TEST(DaemonQueueCancellableTimerTest, NeverFiresAgainOnceCancelledFromOutsideOrFromItsHandler) {
  platform::SerialQueue queue("test.queue");
  std::atomic<int> outsideRuns{0};
  std::atomic<int> insideRuns{0};
  std::promise<void> thirdOutside;
  const auto outside = queue.scheduleCancellableRepeating(5ms, [&] {
    if (++outsideRuns == 3) thirdOutside.set_value();
  });
  // Scheduled from the queue itself, so that its handler, which runs there too, cannot
  // fire before its id is stored however long the test's own thread waits for a core.
  platform::SerialQueue::RepeatingTimerId inside = 0;
  queue.sync([&] {
    inside = queue.scheduleCancellableRepeating(5ms, [&] {
      if (++insideRuns == 2) queue.cancelRepeating(inside);
    });
  });
  EXPECT_NE(outside, inside);

  thirdOutside.get_future().wait();
  queue.cancelRepeating(outside);
  // Read after the cancel has returned, so that a fourth firing that came before it belongs to the
  // baseline and is not taken for a late one.
  const int runsAtCancel = outsideRuns;
  // Eight more intervals of 5 ms, in which a timer that was still alive would show itself.
  letTimePass(queue, 40ms);
  EXPECT_EQ(outsideRuns, runsAtCancel);
  EXPECT_EQ(insideRuns, 2);
  queue.cancelRepeating(outside);  // a second time: nothing left to end
}

// Under the sanitizers this shows the pending waits let go of their timers.
TEST(DaemonQueueCancellableTimerTest, AQueueGoingAwayEndsTimersStillRunning) {
  // Declared before the queue and so destroyed after it: the 1 ms timer may still count while the
  // queue goes away.
  std::atomic<int> runs{0};
  platform::SerialQueue queue("test.queue");
  std::promise<void> fired;
  (void)queue.scheduleCancellableRepeating(1ms, [&] {
    if (++runs == 1) fired.set_value();
  });
  (void)queue.scheduleCancellableRepeating(1h, [] {});
  fired.get_future().wait();
}

}  // namespace
}  // namespace zorv
