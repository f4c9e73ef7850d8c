#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zorv/apps/BrowserWatchPlan.hpp"
#include "zorv/record/Clocks.hpp"
#include "zorv/record/EnforcementLease.hpp"

namespace zorv::platform {
class Log;
class SerialQueue;
}  // namespace zorv::platform

namespace zorv {

class AutomationStatusFile;
class BrowserScripting;
class WatchDiagnostic;

// While the agent holds a valid enforcing lease, polls every running supported browser
// 2.5 times a second and sends a tab seen on a blocked site on two consecutive polls to
// the block page. It never asks for automation permission, never navigates while the
// block page server is down, and stops by itself once its lease lapses, so a watcher whose
// controller stopped renewing it cannot go on redirecting tabs.
//
//   BrowserWatcher watcher({.scripting = &scripting, .statusFile = &statusFile,
//                           .diagnostic = &diagnostic});
//   watcher.update(true, true, {"example.com"}, sessionId, 10);  // renewed on every status
class BrowserWatcher {
 public:
  static constexpr std::string_view queueLabel = "app.zorv.lockdown.blocker.browserwatch";
  static constexpr std::chrono::milliseconds pollInterval{400};

  // Runs `tick` on `queue` every `interval` until the returned function is called (on the
  // queue), after which it never runs again.
  using PollTimer = std::function<std::function<void()>(
      platform::SerialQueue& queue, std::chrono::steady_clock::duration interval,
      std::function<void()> tick)>;

  struct Environment {
    // Required, and outliving the watcher; the watcher's queue is the only one that lists
    // and navigates through `scripting`.
    BrowserScripting* scripting = nullptr;
    AutomationStatusFile* statusFile = nullptr;
    WatchDiagnostic* diagnostic = nullptr;
    const Clocks* clocks = nullptr;  // the machine's when null
    platform::Log* log = nullptr;    // the standard error log when null
    // Whether the block page server is serving; the agent's server when null.
    std::function<bool()> blockPageServing;
    // The queue's own cancellable timer when null.
    PollTimer pollTimer;
  };

  explicit BrowserWatcher(Environment environment);
  ~BrowserWatcher();
  BrowserWatcher(const BrowserWatcher&) = delete;
  BrowserWatcher& operator=(const BrowserWatcher&) = delete;

  // From any thread, on every status the controller applies and when its own lease lapses.
  // `validFor` is clamped to 0...10 seconds.
  void update(bool session, bool enforcing, const std::vector<std::string>& domains,
              const std::string& identity, double validFor);

  platform::SerialQueue& queueForTesting() { return *queue_; }
  [[nodiscard]] EnforcementLease leaseForTesting() const;

 private:
  void apply(std::uint64_t generation, bool watch, std::vector<std::string> domains);
  void start();
  void stop();
  void tick();
  // Whether the tick may go on touching browsers: the lease it was configured for still
  // runs.
  bool permits() const;
  // Lists every running browser's tabs and hands their statuses on; false when the lease
  // ran out on the way.
  bool collect(std::vector<BrowserTab>& tabs);
  void redirect(const std::vector<BrowserTab>& confirmed);
  void log(const std::string& line);

  Environment environment_;
  const Clocks& clocks_;

  // Touched only on the queue.
  std::function<void()> cancelTimer_;
  std::vector<std::string> domains_;
  BlockedHostSet blocked_{domains_};  // domains_, built for lookups
  std::vector<BrowserTab> previous_;
  std::set<std::string> refused_;
  bool loggedServerDown_ = false;
  std::uint64_t queuedGeneration_ = 0;

  mutable std::mutex leaseMutex_;
  EnforcementLease activeState_;
  // The lease generation of the stop queued last, while nothing has been queued after it.
  std::optional<std::uint64_t> stopQueued_;

  // Last, so that it goes first: nothing it still runs can find the rest gone.
  std::unique_ptr<platform::SerialQueue> queue_;
};

}  // namespace zorv
