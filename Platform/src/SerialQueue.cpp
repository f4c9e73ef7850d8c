#include "zorv/platform/SerialQueue.hpp"

#include <array>
#include <asio/post.hpp>
#include <cstdint>

namespace zorv::platform {
namespace {

thread_local const SerialQueue* currentQueue = nullptr;

}  // namespace

// Two waits take turns, the one after next armed before the next fires. When a wait
// expires the context then sets its kernel timer once, straight to the next firing, instead
// of once to nothing and again when the wait is armed afresh: one call a firing fewer, which
// is most of what an idle daemon's tick costs besides its wakeup.
struct SerialQueue::RepeatingTimer {
  RepeatingTimer(asio::io_context& context, std::chrono::steady_clock::duration every,
                 std::function<void()> onFire)
      : waits{asio::steady_timer(context), asio::steady_timer(context)},
        interval(every),
        handler(std::move(onFire)) {}

  std::array<asio::steady_timer, 2> waits;
  // Counts each wait's arming, so that a wait that completed before it was armed again
  // (after an overrun) cannot fire as well.
  std::array<std::uint64_t, 2> armings{};
  std::chrono::steady_clock::duration interval;
  std::function<void()> handler;
  // The next firing's.
  std::chrono::steady_clock::time_point deadline;
};

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), keepAlive_(asio::make_work_guard(context_)) {
  thread_ = std::thread([this] {
    currentQueue = this;
    context_.run();
  });
}

struct SerialQueue::CancellableTimer {
  CancellableTimer(asio::io_context& context, std::chrono::steady_clock::duration every,
                   std::function<void()> onFire)
      : wait(context), interval(every), handler(std::move(onFire)) {}

  asio::steady_timer wait;
  std::chrono::steady_clock::duration interval;
  std::function<void()> handler;
  std::chrono::steady_clock::time_point deadline;
  bool cancelled = false;

  static void arm(const std::shared_ptr<CancellableTimer>& timer) {
    timer->wait.expires_at(timer->deadline);
    timer->wait.async_wait([timer](const std::error_code& error) {
      if (error || timer->cancelled) return;
      timer->handler();
      if (timer->cancelled) return;
      timer->deadline += timer->interval;
      const auto now = std::chrono::steady_clock::now();
      if (timer->deadline <= now) timer->deadline = now + timer->interval;
      arm(timer);
    });
  }
};

SerialQueue::~SerialQueue() {
  // Timers are cancelled on the queue itself, then the thread is let go.
  post([this] {
    for (auto& timer : timers_)
      for (auto& wait : timer->waits) wait.cancel();
    for (auto& [id, timer] : cancellableTimers_) {
      timer->cancelled = true;
      timer->wait.cancel();
    }
    cancellableTimers_.clear();
    keepAlive_.reset();
  });
  if (thread_.joinable()) {
    if (isCurrent())
      thread_.detach();
    else
      thread_.join();
  }
}

bool SerialQueue::isCurrent() const { return currentQueue == this; }

void SerialQueue::post(std::function<void()> work) { asio::post(context_, std::move(work)); }

void SerialQueue::asyncAfter(std::chrono::steady_clock::duration delay,
                             std::function<void()> work) {
  auto timer = std::make_shared<asio::steady_timer>(context_, delay);
  timer->async_wait([timer, work = std::move(work)](const std::error_code& error) {
    if (!error) work();
  });
}

void SerialQueue::scheduleRepeating(std::chrono::steady_clock::duration interval,
                                    std::function<void()> handler) {
  const auto start = std::chrono::steady_clock::now();
  sync([&] {
    auto timer = std::make_unique<RepeatingTimer>(context_, interval, std::move(handler));
    timer->deadline = start + interval;
    RepeatingTimer& armed = *timer;
    timers_.push_back(std::move(timer));
    arm(armed, 0, armed.deadline);
    arm(armed, 1, armed.deadline + interval);
  });
}

SerialQueue::RepeatingTimerId SerialQueue::scheduleCancellableRepeating(
    std::chrono::steady_clock::duration interval, std::function<void()> handler) {
  const auto start = std::chrono::steady_clock::now();
  return sync([&] {
    auto timer = std::make_shared<CancellableTimer>(context_, interval, std::move(handler));
    timer->deadline = start + interval;
    const RepeatingTimerId id = ++lastTimerId_;
    cancellableTimers_.emplace(id, timer);
    CancellableTimer::arm(timer);
    return id;
  });
}

void SerialQueue::cancelRepeating(RepeatingTimerId id) {
  sync([&] {
    const auto found = cancellableTimers_.find(id);
    if (found == cancellableTimers_.end()) return;
    found->second->cancelled = true;
    found->second->wait.cancel();
    cancellableTimers_.erase(found);
  });
}

void SerialQueue::arm(RepeatingTimer& timer, std::size_t which,
                      std::chrono::steady_clock::time_point at) {
  auto& wait = timer.waits[which];
  wait.expires_at(at);
  const std::uint64_t arming = ++timer.armings[which];
  wait.async_wait([this, &timer, which, arming](const std::error_code& error) {
    // Cancelled (the queue is going away), or armed again since.
    if (error || arming != timer.armings[which]) return;
    fire(timer, which);
  });
}

void SerialQueue::fire(RepeatingTimer& timer, std::size_t which) {
  timer.handler();
  // The other wait is armed for the next firing, an interval on. Fixed rate while the
  // handler keeps up; after an overrun the next firing waits a whole interval from now
  // instead of firing a burst to catch up.
  timer.deadline += timer.interval;
  const auto now = std::chrono::steady_clock::now();
  if (timer.deadline <= now) {
    timer.deadline = now + timer.interval;
    arm(timer, 1 - which, timer.deadline);
  }
  arm(timer, which, timer.deadline + timer.interval);
}

}  // namespace zorv::platform
