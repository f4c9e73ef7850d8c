#include "zorv/platform/SerialQueue.hpp"

#include <asio/post.hpp>

namespace zorv::platform {
namespace {

thread_local const SerialQueue* currentQueue = nullptr;

}  // namespace

struct SerialQueue::RepeatingTimer {
  RepeatingTimer(asio::io_context& context, std::chrono::steady_clock::duration every,
                 std::function<void()> onFire)
      : timer(context), interval(every), handler(std::move(onFire)) {}

  asio::steady_timer timer;
  std::chrono::steady_clock::duration interval;
  std::function<void()> handler;
  std::chrono::steady_clock::time_point deadline;
};

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), keepAlive_(asio::make_work_guard(context_)) {
  thread_ = std::thread([this] {
    currentQueue = this;
    context_.run();
  });
}

SerialQueue::~SerialQueue() {
  // Timers are cancelled on the queue itself, then the thread is let go.
  post([this] {
    for (auto& timer : timers_) timer->timer.cancel();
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
    arm(armed);
  });
}

void SerialQueue::arm(RepeatingTimer& timer) {
  timer.timer.expires_at(timer.deadline);
  timer.timer.async_wait([this, &timer](const std::error_code& error) {
    if (error) return;  // cancelled: the queue is going away
    timer.handler();
    // Fixed rate while the handler keeps up; after an overrun the next firing waits a
    // whole interval from now instead of firing a burst to catch up.
    timer.deadline += timer.interval;
    const auto now = std::chrono::steady_clock::now();
    if (timer.deadline <= now) timer.deadline = now + timer.interval;
    arm(timer);
  });
}

}  // namespace zorv::platform
