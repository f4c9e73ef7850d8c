#pragma once

// The agent's calls to the daemon. A call waits on the daemon's socket until the reply or
// its timeout, so its socket is left to a reactor (an Asio context) rather than waited on:
// every call out at once is driven over a non-blocking socket from that reactor's own loop,
// each with its own timeout from the moment it was made, and each hands its result to the
// main queue, where the decisions about it (is its token still current?) are made. In the
// agent the reactor is the main queue's own context, so the main thread's one wait covers
// the calls' sockets too and a reply is read and handled there, with no thread between. A
// daemon that never answers can therefore hold at most `maxInFlight` calls, each for at
// most its timeout, and no thread is started for the calls.
//
//   XpcDaemonCalls calls(connection, mainQueue, mainQueue.context());
//   calls.call("statusWithTimingWithReply:", {}, std::chrono::seconds(5),
//              [](platform::XpcCallResult result) { /* on the main queue */ });

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "zorv/platform/XpcConnection.hpp"

namespace asio {
class io_context;
}

namespace zorv {

class MainQueue;

class DaemonCalls {
 public:
  using Done = std::function<void(platform::XpcCallResult result)>;

  virtual ~DaemonCalls() = default;
  // Starts `selector` with `arguments`; `done` runs later on the main queue with how it
  // ended, never before this returns, even for a call that fails at once. False, and
  // nothing started (`done` never runs), when the calls already out are as many as may be.
  // Call on the main queue.
  [[nodiscard]] virtual bool call(std::string_view selector, platform::WireValues arguments,
                                  std::chrono::milliseconds timeout, Done done) = 0;
};

// Calls over the daemon's socket, one connection per call, all driven by one reactor.
class XpcDaemonCalls final : public DaemonCalls {
 public:
  static constexpr std::size_t maxInFlight = 5;

  // The calls run on `reactor`, which one thread runs; their results go to `mainQueue`. When
  // the reactor is the main queue's own context (`MainQueue::ownContext`), a call starts
  // within `call` and its `done` runs straight from the reactor's handler; otherwise a call
  // is handed to the reactor and its result posted to the main queue.
  XpcDaemonCalls(platform::XpcConnection connection, MainQueue& mainQueue,
                 asio::io_context& reactor);
  // Returns at once: the calls still out are closed on the reactor and their results dropped,
  // also those already posted to the main queue and not yet run. The reactor may go on
  // running, or be stopped and destroyed later.
  ~XpcDaemonCalls() override;
  XpcDaemonCalls(const XpcDaemonCalls&) = delete;
  XpcDaemonCalls& operator=(const XpcDaemonCalls&) = delete;

  [[nodiscard]] bool call(std::string_view selector, platform::WireValues arguments,
                          std::chrono::milliseconds timeout, Done done) override;

  [[nodiscard]] std::size_t inFlightForTesting() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zorv
