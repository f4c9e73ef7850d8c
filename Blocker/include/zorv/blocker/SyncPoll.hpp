#pragma once

// The agent's sync with the account's server. While a bearer token is signed in, it
// fetches the server's session, hands it to the daemon (which adopts it if its rules allow
// and answers with the live session) and posts the live session back when the server does
// not already hold all of it. A 1-second decision timer on the main queue paces it: every
// 30 s with the main application closed, every second while the application is open and
// no session runs, every 15 s while one runs.
//
//   SyncPoll poll({.clocks = &clocks, .mainQueue = &queue, .daemon = &daemonCalls,
//                  .transport = std::make_shared<platform::CurlHttpTransport>(),
//                  .defaults = [&] { return defaults.get(); },
//                  .mainApplicationRunning = [&] { return workspace.isRunning(id); }});
//   poll.start();
//   poll.setLastKnownStatus(status);  // on every status the controller applies
//
// Each sync runs on a detached thread of its own, one at a time. The thread holds only
// what it shares with the poll (never the poll itself), so the poll can go at any moment
// without waiting: a thread inside a request then finishes it, drops its result and ends.
// Nothing is logged, and no failure is shown: the next poll tries again.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zorv/blocker/SyncPollControl.hpp"
#include "zorv/net/HttpTransport.hpp"
#include "zorv/record/Clocks.hpp"
#include "zorv/shared/HelperProtocol.hpp"
#include "zorv/storage/UserDefaults.hpp"
#include "zorv/sync/MacSyncPlan.hpp"
#include "zorv/sync/SyncRecords.hpp"

namespace zorv {

class DaemonCalls;
class MainQueue;

namespace detail {
struct SyncPollShared;
}

// Lets exactly one of several racing events (the daemon's reply, its failure, a timeout)
// hand on the result of one exchange. Safe from any thread.
class SyncReplyGate {
 public:
  using Reply = std::function<void(std::optional<ByteBuffer> snapshot)>;

  explicit SyncReplyGate(Reply reply) : reply_(std::move(reply)) {}
  SyncReplyGate(const SyncReplyGate&) = delete;
  SyncReplyGate& operator=(const SyncReplyGate&) = delete;

  // The first call hands `snapshot` to the reply, outside the lock, so a reply may itself
  // call `finish`; every later call does nothing.
  void finish(std::optional<ByteBuffer> snapshot);

 private:
  std::mutex lock_;
  Reply reply_;
};

class SyncPoll final : public SyncPollControl {
 public:
  static constexpr double decisionPeriodSeconds = 1.0;
  // Poll intervals: the timer's period takes them to 30, 15 and 1 s.
  static constexpr double applicationClosedInterval = 29.75;
  static constexpr double sessionRunningInterval = 14.75;
  static constexpr double applicationOpenInterval = 0.75;
  // Each request, and the daemon's exchange, must end within this.
  static constexpr double requestTimeoutSeconds = 15.0;
  static constexpr std::string_view exchangeSelector = "exchangeSyncSessionWithData:origin:reply:";
  // What the daemon takes as an origin.
  static constexpr std::size_t maxOriginCharacters = 100;

  struct Environment {
    // Its uptime paces the decision; the wall clock may be set to anything meanwhile.
    const Clocks* clocks = &systemClocks();
    MainQueue* mainQueue = nullptr;
    DaemonCalls* daemon = nullptr;
    // Shared with the sync threads, which may outlive the poll by one request.
    std::shared_ptr<HttpTransport> transport;
    // The suite's defaults, or null when they cannot be opened (the tick is then skipped).
    // Called on the main queue; what it returns must outlive the poll.
    std::function<UserDefaults*()> defaults;
    // Whether the main application runs now. Called on the main queue.
    std::function<bool()> mainApplicationRunning;
  };

  // `mainQueue`, `daemon` and `transport` must be given.
  explicit SyncPoll(Environment environment);
  // On the main queue. Returns at once, whatever sync is running.
  ~SyncPoll() override;
  SyncPoll(const SyncPoll&) = delete;
  SyncPoll& operator=(const SyncPoll&) = delete;

  // The controller's side, all on the main queue. `start` a second time does nothing.
  void start() override;
  [[nodiscard]] std::optional<MacSyncPlan::LocalStatus> lastKnownStatus() const override;
  void setLastKnownStatus(MacSyncPlan::LocalStatus status) override;
  // Skipped while a sync runs, before any status was applied, when the defaults cannot be
  // opened and when no token (or an empty one) is stored; otherwise starts one sync.
  // Leaves the timer's pacing alone.
  void syncTick() override;

  // The three steps of a sync. Each blocks its caller, so none may run on the main queue.
  //
  // The server's session: absent for every answer but 200 with a valid session, and when
  // no answer came.
  [[nodiscard]] std::optional<SyncSession> fetch(const std::string& token) const;
  // Hands `incoming` (nil when absent) to the daemon and returns its snapshot of the live
  // session: absent when none is live, when the daemon cannot be reached, answers with an
  // error text or a snapshot that does not read, or has not answered within 15 s.
  [[nodiscard]] std::optional<SyncSession> exchangeWithHelper(
      const std::optional<SyncSession>& incoming, const std::string& origin) const;
  // Sends the live session to the server; the answer, or its absence, is not looked at.
  void postOutgoing(const SyncSession& session, const std::string& token) const;

  // This installation's identifier, made once and kept in `defaults`. A stored one is
  // used when the daemon would take it as an origin (1 to 100 characters of UTF-8); else
  // a fresh upper-case UUID is stored in one locked change, unless another program stored
  // one first, which is then used. When it cannot be stored the fresh one is returned all
  // the same, and the next call tries again.
  [[nodiscard]] static std::string deviceId(UserDefaults& defaults);

  // Whether the server's session already holds everything of the Mac's: the same
  // identifier and schedule, every domain, and an end at most a second earlier.
  [[nodiscard]] static bool covers(const SyncSession& remote, const SyncSession& local);
  // How long after the previous scheduled poll the next one is due.
  [[nodiscard]] static double interval(bool mainApplicationRunning,
                                       const std::optional<MacSyncPlan::LocalStatus>& status);
  [[nodiscard]] static bool isDue(std::optional<double> lastScheduledPoll, double now,
                                  double interval);

  // Main queue only.
  [[nodiscard]] bool inFlight() const;
  [[nodiscard]] std::optional<double> lastScheduledPoll() const { return lastScheduledPoll_; }

 private:
  void armTimer();
  void decide();
  bool mainApplicationRunning() const;

  Environment environment_;
  // What the sync threads share with the poll, `inFlight` among it.
  std::shared_ptr<detail::SyncPollShared> shared_;
  std::optional<double> lastScheduledPoll_;
  std::optional<double> decisionDue_;
  bool started_ = false;
  std::optional<MacSyncPlan::LocalStatus> lastKnownStatus_;
};

}  // namespace zorv
