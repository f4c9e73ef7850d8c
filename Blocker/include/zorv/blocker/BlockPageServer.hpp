#pragma once

// The agent's block page: a minimal HTTP/1.1 server on 127.0.0.1:17366 that serves the page
// blocked tabs are sent to, and "/state", the small JSON document the page polls to learn
// whether the lockdown still runs. It answers loopback peers only, reads one request per
// connection and closes it after one response. It never asks the daemon: it serves the
// last state the blocker controller published.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zorv/bridge/Bridge.hpp"
#include "zorv/record/Clocks.hpp"
#include "zorv/record/LockdownState.hpp"

namespace zorv::platform {
class Log;
class SerialQueue;
}  // namespace zorv::platform

namespace zorv {

// What the server answers to one request, as a pure function of the bytes received.
struct BlockPageRouter {
  // Renders the page for a domain (the decoded `d` parameter, possibly empty).
  using PageProvider = std::function<std::string(std::string_view domain)>;

  // The whole response (header and body) for the bytes one read received.
  [[nodiscard]] static std::string respond(std::string_view received, const BridgeState& state,
                                           const PageProvider& page);

  // The decoded value of the first `d=` piece of the target's query, or "" when there is
  // none or its escapes do not decode to UTF-8.
  [[nodiscard]] static std::string domainParam(std::string_view target);

  // Whether a peer's address, in its textual form, is this machine's own: exactly
  // "127.0.0.1" or "::1". Another 127.x.y.z or a mapped "::ffff:127.0.0.1" is not.
  [[nodiscard]] static bool isLoopback(std::string_view address);
};

class BlockPageServer {
 public:
  static constexpr std::uint16_t port = 17366;

  // The Pomodoro snapshot the page counts down from; cycles 0 is not a Pomodoro session.
  struct Plan {
    std::int64_t cycles = 0;
    double elapsed = 0;           // seconds of the session elapsed when it was read
    double readAtContinuous = 0;  // continuous-clock seconds at that read
    PomodoroTiming timing = PomodoroTiming::standard;
    friend bool operator==(const Plan&, const Plan&) = default;
  };

  // The snapshot advanced to now.
  struct CurrentPlan {
    std::int64_t cycles = 0;
    double elapsed = 0;
    PomodoroTiming timing = PomodoroTiming::standard;
    friend bool operator==(const CurrentPlan&, const CurrentPlan&) = default;
  };

  struct Environment {
    const Clocks* clocks = nullptr;  // the machine's clocks when null
    platform::Log* log = nullptr;    // the standard error log when null
    std::string blockMessagePath;    // empty: the user's own block message file
    // Waits out the delay before a rebind, then calls `rebind` (from any thread); null waits
    // on a timer of the server's queue. Tests hand in one that keeps the delays and fires
    // them when they choose, so the back-off is stepped through without waiting it out.
    std::function<void(std::chrono::duration<double> delay, std::function<void()> rebind)>
        rebindTimer;
  };

  BlockPageServer();
  explicit BlockPageServer(Environment environment);
  ~BlockPageServer();
  BlockPageServer(const BlockPageServer&) = delete;
  BlockPageServer& operator=(const BlockPageServer&) = delete;

  // Connections served at once, and connections accepted to wait for a place. Every client
  // is accepted at once and the places are shared by user (ConnectionShares): another
  // user's crowd of silent clients loses its own connections, not this user's. Each lives
  // at most 5 seconds, waiting included, so a local flood can run the agent out of neither
  // descriptors nor memory.
  static constexpr std::size_t maxConnections = 128;
  static constexpr std::size_t maxWaitingConnections = 256;
  // The longest request read, and the longest a connection lives.
  static constexpr std::size_t maxRequestBytes = 8192;
  static constexpr std::chrono::seconds connectionLifetime{5};

  // The agent's one server, created on first use.
  static BlockPageServer& shared();

  // Starts serving, and rebinding after failures, for the life of the server. Returns at once.
  void start();

  // True while the listener is bound and accepting; the browser watcher redirects tabs
  // only then.
  [[nodiscard]] bool serving() const;

  // "http://127.0.0.1:17366/blocked?d=" and the domain's UTF-8 with every byte but ASCII
  // letters and digits as %XX (upper case): a dot travels as %2E.
  [[nodiscard]] static std::string blockURL(std::string_view domain);

  void publish(BridgeState state);
  [[nodiscard]] BridgeState liveState() const;
  void publishPlan(Plan plan);
  [[nodiscard]] Plan livePlan() const;

  // The document for one accepted GET other than "/state".
  [[nodiscard]] std::string page(std::string_view domain) const;
  // The published snapshot advanced to now by the continuous clock; absent when the session
  // is not a Pomodoro.
  [[nodiscard]] std::optional<CurrentPlan> currentPlan() const;
  // The ledger block of a Pomodoro page.
  [[nodiscard]] static std::string ledgerHTML(std::int64_t cycles, double elapsed,
                                              const PomodoroTiming& timing);

 private:
  struct Listening;
  struct Connection;
  friend struct Listening;

  void setServing(bool value);
  platform::Log& log() const;

  Environment environment_;

  mutable std::mutex stateMutex_;
  BridgeState liveState_;
  mutable std::mutex planMutex_;
  Plan livePlan_;
  mutable std::mutex servingMutex_;
  bool serving_ = false;
  // Every listener, connection and timer callback runs on it.
  std::unique_ptr<platform::SerialQueue> queue_;
  // The listener, its connections and their timers, touched only on the queue. Callbacks
  // share it, so one that runs after the server has stopped finds it still there.
  std::shared_ptr<Listening> listening_;
};

}  // namespace zorv
