#include "zorv/blocker/MainQueue.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cmath>
#include <memory>

namespace zorv {

AsioMainQueue::AsioMainQueue() : keepAlive_(asio::make_work_guard(context_)) {}

void AsioMainQueue::post(std::function<void()> work) { asio::post(context_, std::move(work)); }

void AsioMainQueue::after(double seconds, std::function<void()> work) {
  const double clamped = std::isfinite(seconds) && seconds > 0 ? seconds : 0;
  auto timer = std::make_shared<asio::steady_timer>(
      context_, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(clamped)));
  // The timer rides along in its own handler, so it lives exactly as long as its wait.
  timer->async_wait([timer, work = std::move(work)](const std::error_code& error) {
    if (!error) work();
  });
}

void AsioMainQueue::run() { context_.run(); }

void AsioMainQueue::stop() { context_.stop(); }

}  // namespace zorv
