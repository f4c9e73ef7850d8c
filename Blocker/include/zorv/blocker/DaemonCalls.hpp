#pragma once

// The agent's calls to the daemon. A call waits on the daemon's socket until the reply or
// its timeout, so the calls run on one worker thread that lives as long as the calls do:
// it drives every call out at once over non-blocking sockets, each with its own timeout
// from the moment it was made, and each hands its result to the main queue; the decisions
// about it (is its token still current?) are made there. A daemon that never answers can
// therefore hold at most `maxInFlight` calls, each for at most its timeout, and no thread
// is started per call.
//
//   calls.call("statusWithTimingWithReply:", {}, std::chrono::seconds(5),
//              [](platform::XpcCallResult result) { /* on the main queue */ });

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "zorv/platform/XpcConnection.hpp"

namespace zorv {

class MainQueue;

class DaemonCalls {
 public:
  using Done = std::function<void(platform::XpcCallResult result)>;

  virtual ~DaemonCalls() = default;
  // Starts `selector` with `arguments`; `done` runs later on the main queue with how it
  // ended. False, and nothing started (`done` never runs), when the calls already out are
  // as many as may be. Call on the main queue.
  [[nodiscard]] virtual bool call(std::string_view selector, platform::WireValues arguments,
                                  std::chrono::milliseconds timeout, Done done) = 0;
};

// Calls over the daemon's socket, one connection per call, all driven by one worker thread.
class XpcDaemonCalls final : public DaemonCalls {
 public:
  static constexpr std::size_t maxInFlight = 5;

  XpcDaemonCalls(platform::XpcConnection connection, MainQueue& mainQueue);
  // Returns at once: the worker closes the calls still out, drops their results and ends.
  ~XpcDaemonCalls() override;
  XpcDaemonCalls(const XpcDaemonCalls&) = delete;
  XpcDaemonCalls& operator=(const XpcDaemonCalls&) = delete;

  [[nodiscard]] bool call(std::string_view selector, platform::WireValues arguments,
                          std::chrono::milliseconds timeout, Done done) override;

  [[nodiscard]] std::size_t inFlightForTesting() const;
  // Worker threads started so far: one, however many calls were made.
  [[nodiscard]] std::size_t threadsStartedForTesting() const;

 private:
  struct Shared;
  platform::XpcConnection connection_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zorv
