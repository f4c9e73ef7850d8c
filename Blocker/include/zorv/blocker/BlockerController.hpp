#pragma once

// The centre of the agent: every 2 seconds it asks the daemon for the lockdown status and
// applies the answer. It never decides by itself that a session runs. Each applied status
// renews a lease of at most 10 seconds that every termination checks, so an agent whose
// daemon stops answering stops terminating applications on its own within about 12
// seconds, while the daemon's own enforcement goes on. It hands the state on only by
// replacing published values (the watcher's lease, the block page's state and plan, the
// sync poll's last known status); none of them calls back.
//
//   BlockerController controller({.clocks = &clocks, .mainQueue = &queue, .daemon = &calls,
//                                 .workspace = &workspace, .syncPoll = &poll,
//                                 .blockPage = &BlockPageServer::shared()});
//   controller.start();  // on the main queue; the queue then drives everything
//
// The daemon and the agent are updated apart, so the controller learns at run time which
// of the status methods the daemon answers (timing, then plan, then the plain status with
// an anchor probe) and uses the richest one.
//
// Everything here runs on the main queue: the timers, the launch look, the daemon's
// replies and the delayed terminations. Nothing takes a lock of its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv/platform/Workspace.hpp"
#include "zorv/platform/XpcConnection.hpp"
#include "zorv/record/Clocks.hpp"
#include "zorv/record/EnforcementLease.hpp"
#include "zorv/record/GuardedEndProjector.hpp"
#include "zorv/record/LockdownState.hpp"
#include "zorv/shared/HelperProtocol.hpp"
#include "zorv/sync/MacSyncPlan.hpp"

namespace zorv {

class BlockPageServer;
class DaemonCalls;
class MainQueue;
class SyncPollControl;

class BlockerController {
 public:
  static constexpr double pollInterval = 2.0;
  // How long a status call holds the one slot, and how long a probe waits for its answer.
  static constexpr double callTimeout = 5.0;
  // Between the overlay and the termination: time for the card to appear, and for a
  // newer status to call the termination off.
  static constexpr double terminationDelay = 0.2;
  // How often the process list is looked at for new applications.
  static constexpr double launchLookInterval = 0.25;
  // A daemon found without the timing method is asked again after this long, while no
  // session runs: it may have been updated.
  static constexpr double timingReprobeInterval = 30.0;
  // The most domains held from one status: the daemon bounds a session at 20,000 sites,
  // which its status lists with their "www." forms. A longer list (from a record an older
  // build stored past the bound) keeps its first names.
  static constexpr std::size_t maxDomains = 40'000;

  struct Environment {
    const Clocks* clocks = nullptr;            // wall and continuous; required
    MainQueue* mainQueue = nullptr;            // required
    DaemonCalls* daemon = nullptr;             // required
    platform::Workspace* workspace = nullptr;  // required
    SyncPollControl* syncPoll = nullptr;       // required
    BlockPageServer* blockPage = nullptr;      // required; need not be serving
    // BrowserWatcher::update(session, enforcing, domains, identity, validFor). The watcher
    // appends "|" and the domains to the identity itself, so it is handed the session
    // signature ("" when the lease lapsed): its lease then has the controller's identity.
    // Null: no watcher.
    std::function<void(bool session, bool enforcing, const std::vector<std::string>& domains,
                       const std::string& identity, double validFor)>
        updateWatcher;
    std::function<void(std::string_view appName)> showOverlay;  // null: no overlay
    std::function<void()> refreshAutomationStatus;              // null: nothing to refresh
  };

  // Throws std::invalid_argument when a required part is missing.
  explicit BlockerController(Environment environment);
  ~BlockerController();
  BlockerController(const BlockerController&) = delete;
  BlockerController& operator=(const BlockerController&) = delete;

  // Arms the 2-second refresh and the launch look, starts the sync poll and refreshes
  // once at once. Call once.
  void start();
  // One cycle: lets a run-out lease lapse, then one round of the status ladder.
  void refresh();

  // Takes over one status the daemon gave: the lease, the watcher, the block page, the
  // sync poll's view and, while enforcing, a sweep of the running applications. The
  // epochs are seconds since 1970 as the daemon sent them (0 when absent).
  void apply(bool active, double endsAtEpoch, double startedAtEpoch,
             std::vector<std::string> domains, bool enforcing);
  // The end shown on the block page: the daemon's end without an anchor; with one, now
  // plus the clock-change-proof remaining time, held steady within 2 seconds of jitter.
  MacSyncPlan::ProjectedEnd publishedEnd(const std::string& sessionSig, double endsAtEpoch,
                                         double startedAtEpoch);

  // Covers the application with the overlay and terminates it 0.2 s later, when the lease
  // and the policy say so then and still say so after the delay; force-terminates it when
  // the request is refused.
  void enforce(const platform::RunningApplication& application);
  void appLaunched(const platform::RunningApplication& application);
  // Enforces on every running application, in the workspace's order, as its shared look
  // lists them.
  void sweep();

  // The status slot: a token when it was free, nothing when a call is already out.
  std::optional<std::string> beginStatus();
  // Whether the slot still holds `token`; it is then freed. False for a late or stale
  // reply, which is then dropped.
  bool acceptStatus(const std::string& token);
  void refreshWithTiming();
  void refreshWithPlan();
  void refreshLegacy();
  void probeTimingSupport();
  void probePlanSupport();
  // Asks for the anchor once per session signature (daemons that answer only the plain
  // status).
  void probeAnchorIfNeeded(const std::string& sessionSig);
  void settleAnchorProbe(const std::string& token, std::optional<ExpiryAnchor> anchor);

  // endsAt and startedAt, each in its shortest decimal form, joined by "|".
  [[nodiscard]] static std::string sessionSignature(double endsAtEpoch, double startedAtEpoch);

  [[nodiscard]] const EnforcementLease& effectLeaseForTesting() const { return effectLease_; }
  [[nodiscard]] bool activeForTesting() const { return active_; }
  [[nodiscard]] bool enforcingForTesting() const { return enforcing_; }
  [[nodiscard]] const std::vector<std::string>& domainsForTesting() const { return domains_; }
  [[nodiscard]] const std::optional<ExpiryAnchor>& anchorForTesting() const { return anchor_; }
  [[nodiscard]] const std::optional<std::string>& anchorProbedSigForTesting() const {
    return anchorProbedSig_;
  }
  [[nodiscard]] std::optional<bool> timingSupportedForTesting() const { return timingSupported_; }
  [[nodiscard]] std::optional<bool> planSupportedForTesting() const { return planSupported_; }
  [[nodiscard]] bool statusInFlightForTesting() const { return statusSlotTaken(); }
  [[nodiscard]] bool probesInFlightForTesting() const {
    return timingProbeToken_ || planProbeToken_ || anchorProbeToken_;
  }
  [[nodiscard]] std::int64_t pomodoroCyclesForTesting() const { return pomodoroCycles_; }
  [[nodiscard]] const PomodoroTiming& pomodoroTimingForTesting() const { return pomodoroTiming_; }
  // As if a probe had just found it so.
  void setTimingSupportedForTesting(std::optional<bool> value);
  void setPlanSupportedForTesting(std::optional<bool> value) { planSupported_ = value; }

 private:
  // Which status method a call went to, and so which reply it brings.
  enum class StatusKind { timing, plan, plain };
  // What callbacks hold instead of the controller: it is gone when they run late.
  using Self = std::weak_ptr<BlockerController*>;

  void lapseIfRunOut();
  void statusRound();
  void statusCall(StatusKind kind);
  void statusEnded(const std::string& token, StatusKind kind,
                   const platform::XpcCallResult& result);
  // Each takes the reply's domains over.
  void takeTiming(StatusWithTimingReply&& reply);
  void takePlan(StatusWithTimingReply&& reply);
  void takePlain(StatusWithTimingReply&& reply);
  void takeAnchorAndPlan(StatusWithTimingReply&& reply);
  void timingProbeEnded(const std::string& token, bool supported);
  void planProbeEnded(const std::string& token, bool supported);
  // Calls `selector` with the call timeout; `done` runs on the main queue while the
  // controller lives.
  void callDaemon(std::string_view selector,
                  std::function<void(BlockerController&, const platform::XpcCallResult&)> done);
  void after(double seconds, std::function<void(BlockerController&)> work);
  double leaseValidity(double publishedEnd) const;
  bool leaseRuns() const;
  void terminateLater(const platform::RunningApplication& application);
  void armPollTimer();
  void armLaunchLook();
  void startLaunchLooks();
  bool statusSlotTaken() const;

  Environment environment_;

  EnforcementLease effectLease_;
  std::optional<std::string> statusRequest_;
  // When the call in the slot began, on the continuous clock.
  double statusRequestedAt_ = 0;
  bool active_ = false;
  std::vector<std::string> domains_;
  // The 2-second timer re-arms itself on the main queue once started.
  bool pollTimer_ = false;
  std::optional<double> pollDue_;
  // The launch look is queued; it stops itself while the lease allows no termination.
  bool launchLookArmed_ = false;
  // The launch looks have their baseline: set by the enforcing status that starts them,
  // cleared when they rest.
  bool launchLooksRun_ = false;
  std::optional<ExpiryAnchor> anchor_;
  std::optional<std::string> anchorProbedSig_;
  std::optional<std::string> anchorProbeToken_;
  GuardedEndProjector bridgeEndProjector_;
  SyncPollControl& syncPoll_;
  std::optional<bool> planSupported_;
  std::optional<bool> timingSupported_;
  std::optional<std::string> timingProbeToken_;
  double lastTimingProbe_ = 0;
  std::optional<std::string> planProbeToken_;
  bool enforcing_ = false;
  std::int64_t pomodoroCycles_ = 0;
  PomodoroTiming pomodoroTiming_ = PomodoroTiming::standard;
  double planElapsed_ = 0;
  double planElapsedReadAt_ = 0;

  std::shared_ptr<BlockerController*> self_;
};

}  // namespace zorv
