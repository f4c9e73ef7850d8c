#include "zorv/blocker/DaemonCalls.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include "zorv/blocker/MainQueue.hpp"

namespace zorv {

// What the worker threads share with the owner. The owner may go first: it then clears
// `queue`, and a thread that finishes afterwards drops its result.
struct XpcDaemonCalls::Shared {
  mutable std::mutex mutex;
  MainQueue* queue = nullptr;
  std::size_t inFlight = 0;
};

XpcDaemonCalls::XpcDaemonCalls(platform::XpcConnection connection, MainQueue& mainQueue)
    : connection_(std::move(connection)), shared_(std::make_shared<Shared>()) {
  shared_->queue = &mainQueue;
}

XpcDaemonCalls::~XpcDaemonCalls() {
  std::lock_guard lock(shared_->mutex);
  shared_->queue = nullptr;
}

bool XpcDaemonCalls::call(std::string_view selector, platform::WireValues arguments,
                          std::chrono::milliseconds timeout, Done done) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->inFlight >= maxInFlight) return false;
    ++shared_->inFlight;
  }
  auto work = [shared = shared_, connection = connection_, selector = std::string(selector),
               arguments = std::move(arguments), timeout, done = std::move(done)]() mutable {
    platform::XpcCallResult result;
    try {
      result = connection.call(selector, arguments, timeout);
    } catch (const std::exception&) {
      // A selector or arguments the protocol does not take: nothing was sent.
      result.status = platform::XpcCallStatus::invalidReply;
    }
    std::lock_guard lock(shared->mutex);
    --shared->inFlight;
    if (shared->queue)
      shared->queue->post([done = std::move(done), result = std::move(result)] { done(result); });
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(shared_->mutex);
    --shared_->inFlight;
    return false;
  }
  return true;
}

std::size_t XpcDaemonCalls::inFlightForTesting() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->inFlight;
}

}  // namespace zorv
