#include "zorv/platform/SerialQueue.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace zorv::platform {
namespace {

thread_local const SerialQueue* currentQueue = nullptr;

}  // namespace

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] {
    currentQueue = this;
    run();
  });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  signal();
  if (thread_.joinable()) {
    if (isCurrent())
      thread_.detach();
    else
      thread_.join();
  }
}

bool SerialQueue::isCurrent() const { return currentQueue == this; }

void SerialQueue::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  signal();
}

void SerialQueue::addTimer(Timer timer) {
  {
    std::lock_guard lock(mutex_);
    timers_.push_back(std::move(timer));
  }
  signal();
}

void SerialQueue::signal() {
  changes_.fetch_add(1);
  if (sleeping_.load())
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&changes_), FUTEX_WAKE_PRIVATE, 1,
              nullptr, nullptr, 0);
}

void SerialQueue::sleep(std::uint32_t seen, const Clock::time_point* deadline) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  // steady_clock is CLOCK_MONOTONIC, which the wait's absolute deadline is read on.
  timespec until{};
  if (deadline) {
    const auto since = deadline->time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    until.tv_sec = static_cast<time_t>(seconds.count());
    until.tv_nsec = static_cast<long>(std::chrono::nanoseconds(since - seconds).count());
  }
  sleeping_.store(true);
  // Any change after `seen` was read makes the wait return at once.
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&changes_), FUTEX_WAIT_BITSET_PRIVATE, seen,
            deadline ? &until : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  sleeping_.store(false);
}

void SerialQueue::asyncAfter(std::chrono::steady_clock::duration delay,
                             std::function<void()> work) {
  addTimer({Clock::now() + delay, Clock::duration::zero(), std::move(work)});
}

void SerialQueue::scheduleRepeating(std::chrono::steady_clock::duration interval,
                                    std::function<void()> handler) {
  addTimer({Clock::now() + interval, interval, std::move(handler)});
}

void SerialQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!work_.empty()) {
      auto work = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      work();
      lock.lock();
      continue;
    }
    // Stopping cancels the repeating timers; delayed work still pending runs when due.
    if (stopping_)
      std::erase_if(timers_,
                    [](const Timer& timer) { return timer.interval != timer.interval.zero(); });
    if (timers_.empty()) {
      if (stopping_) return;
      const std::uint32_t seen = changes_.load();
      lock.unlock();
      sleep(seen, nullptr);
      lock.lock();
      continue;
    }
    const auto next =
        std::min_element(timers_.begin(), timers_.end(),
                         [](const auto& a, const auto& b) { return a.deadline < b.deadline; });
    if (Clock::now() < next->deadline) {
      const std::uint32_t seen = changes_.load();
      const Clock::time_point deadline = next->deadline;
      lock.unlock();
      sleep(seen, &deadline);
      lock.lock();
      continue;
    }
    if (next->interval == Clock::duration::zero()) {
      auto work = std::move(next->handler);
      timers_.erase(next);
      lock.unlock();
      work();
      lock.lock();
      continue;
    }
    Timer& timer = *next;
    lock.unlock();
    timer.handler();
    lock.lock();
    // Fixed rate while the handler keeps up; after an overrun the next firing waits a
    // whole interval from now instead of firing a burst to catch up.
    timer.deadline += timer.interval;
    const auto now = Clock::now();
    if (timer.deadline <= now) timer.deadline = now + timer.interval;
  }
}

}  // namespace zorv::platform
