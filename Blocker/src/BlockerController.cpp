#include "zorv/blocker/BlockerController.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "zorv/apps/AppBlockPolicy.hpp"
#include "zorv/blocker/BlockPageServer.hpp"
#include "zorv/blocker/DaemonCalls.hpp"
#include "zorv/blocker/MainQueue.hpp"
#include "zorv/blocker/SyncPollControl.hpp"
#include "zorv/bridge/Bridge.hpp"
#include "zorv/platform/HelperDispatch.hpp"
#include "zorv/record/Expiry.hpp"
#include "zorv/record/Pomodoro.hpp"
#include "zorv/record/Uuid.hpp"
#include "zorv/sync/SyncRules.hpp"
#include "zorv/text/DecimalFormat.hpp"

namespace zorv {
namespace {

constexpr std::string_view timingSelector = "statusWithTimingWithReply:";
constexpr std::string_view planSelector = "statusWithPlanWithReply:";
constexpr std::string_view plainSelector = "statusWithReply:";
constexpr std::string_view anchorSelector = "statusWithAnchorWithReply:";

constexpr std::chrono::milliseconds callTimeoutMs{
    static_cast<std::int64_t>(BlockerController::callTimeout * 1000)};

std::vector<std::string> capped(std::vector<std::string> domains) {
  if (domains.size() > BlockerController::maxDomains) domains.resize(BlockerController::maxDomains);
  return domains;
}

// The anchor a reply reports, when it reports a session that has one.
std::optional<ExpiryAnchor> anchorOf(const StatusWithAnchorReply& reply) {
  if (!reply.active || !reply.hasAnchor) return std::nullopt;
  return ExpiryAnchor{Date::fromSecondsSince1970(reply.anchorWallStart),
                      reply.anchorContinuousStart};
}

// A reply that does not read as a status is as good as none.
std::optional<StatusWithTimingReply> statusOf(const platform::XpcCallResult& result) {
  if (result.status != platform::XpcCallStatus::replied) return std::nullopt;
  try {
    return platform::statusFromWire(result.reply);
  } catch (const platform::WireError&) {
    return std::nullopt;
  }
}

}  // namespace

BlockerController::BlockerController(Environment environment)
    : environment_(std::move(environment)),
      syncPoll_(environment_.syncPoll ? *environment_.syncPoll
                                      : throw std::invalid_argument("no sync poll")),
      self_(std::make_shared<BlockerController*>(this)) {
  if (!environment_.clocks || !environment_.mainQueue || !environment_.daemon ||
      !environment_.workspace || !environment_.blockPage)
    throw std::invalid_argument("BlockerController: a required part is missing");
}

// Callbacks still queued find their weak reference empty and do nothing.
BlockerController::~BlockerController() = default;

std::string BlockerController::sessionSignature(double endsAtEpoch, double startedAtEpoch) {
  return formatShortestDecimal(endsAtEpoch) + "|" + formatShortestDecimal(startedAtEpoch);
}

void BlockerController::after(double seconds, std::function<void(BlockerController&)> work) {
  environment_.mainQueue->after(seconds, [self = Self(self_), work = std::move(work)] {
    if (const auto controller = self.lock()) work(**controller);
  });
}

void BlockerController::callDaemon(
    std::string_view selector,
    std::function<void(BlockerController&, const platform::XpcCallResult&)> done) {
  const bool started = environment_.daemon->call(
      selector, {}, callTimeoutMs,
      [self = Self(self_), done = std::move(done)](platform::XpcCallResult result) {
        if (const auto controller = self.lock()) done(**controller, result);
      });
  // A call that could not start (too many out already) ends like one that never
  // answers: at the timeout its caller set beside it.
  (void)started;
}

// ---- Start-up and the cycle ----

void BlockerController::start() {
  // A second start would double every timer.
  if (pollTimer_) return;
  armPollTimer();
  armLaunchLook();
  syncPoll_.start();
  refresh();
}

void BlockerController::armPollTimer() {
  pollTimer_ = true;
  after(nextBeat(pollDue_, environment_.clocks->uptime(), pollInterval),
        [](BlockerController& controller) {
          controller.refresh();
          controller.armPollTimer();
        });
}

void BlockerController::armLaunchLook() {
  launchLookArmed_ = true;
  after(launchLookInterval, [](BlockerController& controller) {
    // The look four times a second, and the timer itself, rest while the lease allows no
    // termination: enforce would act on nothing it found, and the sweep that comes with
    // the next enforcing status (which arms the look again) catches whatever started
    // meanwhile.
    if (!controller.leaseRuns() || !controller.enforcing_) {
      controller.launchLookArmed_ = false;
      controller.launchLooksRun_ = false;
      return;
    }
    for (const auto& application : controller.environment_.workspace->launchedSinceLastLook())
      controller.appLaunched(application);
    controller.armLaunchLook();
  });
}

void BlockerController::startLaunchLooks() {
  // A workspace's first launch look only sets where the next one starts from. Taken here,
  // just before the sweep that acts on everything this look saw, it leaves no gap: an
  // application started between the sweep and the timer's first look is what that look
  // reports, rather than part of its baseline, left to the sweep two seconds later.
  (void)environment_.workspace->launchedSinceLastLook();
  launchLooksRun_ = true;
  if (!launchLookArmed_) armLaunchLook();
}

void BlockerController::refresh() {
  lapseIfRunOut();
  statusRound();
}

bool BlockerController::leaseRuns() const {
  return effectLease_.active && environment_.clocks->continuous() < effectLease_.until;
}

void BlockerController::lapseIfRunOut() {
  if (leaseRuns()) return;
  enforcing_ = false;
  // The watcher's lease becomes "|", inactive, for 10 s, and the watcher stops.
  if (environment_.updateWatcher) environment_.updateWatcher(active_, false, {}, "", 10.0);
  environment_.blockPage->publish(BridgeState::idle());
}

// ---- Applying a status ----

void BlockerController::apply(bool active, double endsAtEpoch, double startedAtEpoch,
                              std::vector<std::string> domains, bool enforcing) {
  const bool wasActive = active_;
  active_ = active;
  enforcing_ = enforcing;
  domains_ = active ? capped(std::move(domains)) : std::vector<std::string>{};
  const std::string sig = sessionSignature(endsAtEpoch, startedAtEpoch);

  double published = 0;
  if (active) {
    published = publishedEnd(sig, endsAtEpoch, startedAtEpoch).epochSeconds;
  } else if (wasActive) {
    // A session has just ended: a method the daemon lacked may have come with an update.
    if (planSupported_ == false) planSupported_.reset();
    if (timingSupported_ == false) timingSupported_.reset();
  }

  MacSyncPlan::LocalStatus current{active, endsAtEpoch, startedAtEpoch, domains_,
                                   timingSupported_ == true || planSupported_.has_value()};
  // Judged before the status is handed over, so that its domains are copied only once.
  const bool announce = ImmediateAnnounce::isWarranted(syncPoll_.lastKnownStatus(), current);
  syncPoll_.setLastKnownStatus(std::move(current));
  if (announce) syncPoll_.syncTick();

  const double validFor = leaseValidity(published);
  const std::string identity = EnforcementLease::identityOf(sig, domains_);
  effectLease_.update(enforcing, identity, environment_.clocks->continuous(), validFor);
  if (environment_.updateWatcher)
    environment_.updateWatcher(active, enforcing, domains_, sig, validFor);

  BridgeState state;
  state.active = enforcing;
  state.endsAtEpoch = published;
  state.startedAtEpoch = enforcing ? startedAtEpoch : 0;
  if (enforcing) state.domains = domains_;
  environment_.blockPage->publish(std::move(state));
  environment_.blockPage->publishPlan(
      {pomodoroCycles_, planElapsed_, planElapsedReadAt_, pomodoroTiming_});

  if (enforcing) {
    if (!launchLooksRun_) startLaunchLooks();
    sweep();
  } else if (environment_.refreshAutomationStatus)
    environment_.refreshAutomationStatus();
}

// Never past the published end, the current Pomodoro phase or 10 seconds; an end that is
// not a number leaves nothing.
double BlockerController::leaseValidity(double publishedEnd) const {
  double toEnd = publishedEnd - environment_.clocks->wall().secondsSince1970();
  if (!(toEnd > 0)) toEnd = 0;
  double toPhaseEnd = toEnd;
  if (pomodoroCycles_ >= 1)
    toPhaseEnd = PomodoroPlan::remainingInPhase(pomodoroCycles_, planElapsed_, pomodoroTiming_);
  const double chosen = toPhaseEnd > 0 ? toPhaseEnd : toEnd;
  return std::min({chosen, toEnd, EnforcementLease::maxValidFor});
}

MacSyncPlan::ProjectedEnd BlockerController::publishedEnd(const std::string& sessionSig,
                                                          double endsAtEpoch,
                                                          double startedAtEpoch) {
  const Date now = environment_.clocks->wall();
  std::optional<double> remaining;
  if (anchor_) {
    // The guarded remaining time reads only the record's times, so the session's domains
    // are not copied into it.
    LockdownState session;
    session.endsAt = Date::fromSecondsSince1970(endsAtEpoch);
    if (startedAtEpoch > 0) session.startedAt = Date::fromSecondsSince1970(startedAtEpoch);
    session.anchor = anchor_;
    remaining = Duration::remainingGuarded(session, anchor_, now, environment_.clocks->continuous(),
                                           std::nullopt);
  }
  return {bridgeEndProjector_.end(sessionSig, endsAtEpoch, remaining, now)};
}

// ---- Terminating applications ----

void BlockerController::enforce(const platform::RunningApplication& application) {
  if (!leaseRuns() || !enforcing_ || !application.bundleIdentifier) return;
  if (!AppBlockPolicy::shouldTerminate(*application.bundleIdentifier, domains_)) return;
  if (environment_.showOverlay)
    environment_.showOverlay(application.localizedName.empty() ? *application.bundleIdentifier
                                                               : application.localizedName);
  terminateLater(application);
}

void BlockerController::terminateLater(const platform::RunningApplication& application) {
  const std::uint64_t generation = effectLease_.generation;
  after(terminationDelay, [generation, application](BlockerController& controller) {
    // A status that ended the session, changed its domains or let the lease run out in
    // the meantime calls the termination off.
    if (!controller.effectLease_.permits(generation, controller.environment_.clocks->continuous()))
      return;
    if (!AppBlockPolicy::shouldTerminate(*application.bundleIdentifier, controller.domains_))
      return;
    auto& workspace = *controller.environment_.workspace;
    // Whether the kill landed is not looked at: the next sweep sees what is left.
    if (!workspace.terminate(application)) (void)workspace.forceTerminate(application);
  });
}

void BlockerController::appLaunched(const platform::RunningApplication& application) {
  enforce(application);
}

void BlockerController::sweep() {
  // From the look the launch looks share: it is at most a quarter of a second old while
  // they run, and reads no executable link it has read before.
  for (const auto& application : environment_.workspace->currentApplications())
    enforce(application);
}

// ---- The status ladder ----

void BlockerController::statusRound() {
  const double now = environment_.clocks->continuous();
  if (!active_ && timingSupported_ == false && now - lastTimingProbe_ > timingReprobeInterval)
    timingSupported_.reset();
  if (!timingSupported_) return probeTimingSupport();
  if (*timingSupported_) return refreshWithTiming();
  if (planSupported_ == true) return refreshWithPlan();
  refreshLegacy();
  if (!planSupported_) probePlanSupport();
}

// The slot frees itself at the call's timeout. That is checked when the slot is next
// asked for rather than by a timer of its own: every status call would otherwise wake the
// agent once more five seconds later, for nothing when the reply came.
bool BlockerController::statusSlotTaken() const {
  return statusRequest_ && environment_.clocks->continuous() - statusRequestedAt_ < callTimeout;
}

std::optional<std::string> BlockerController::beginStatus() {
  if (statusSlotTaken()) return std::nullopt;
  const std::string token = Uuid::random();
  statusRequest_ = token;
  statusRequestedAt_ = environment_.clocks->continuous();
  return token;
}

bool BlockerController::acceptStatus(const std::string& token) {
  // A reply after the timeout finds the slot free, as it did when a timer freed it.
  if (statusRequest_ != token || !statusSlotTaken()) return false;
  statusRequest_.reset();
  return true;
}

void BlockerController::refreshWithTiming() { statusCall(StatusKind::timing); }
void BlockerController::refreshWithPlan() { statusCall(StatusKind::plan); }
void BlockerController::refreshLegacy() { statusCall(StatusKind::plain); }

void BlockerController::statusCall(StatusKind kind) {
  const auto token = beginStatus();
  if (!token) return;
  const std::string_view selector = kind == StatusKind::timing ? timingSelector
                                    : kind == StatusKind::plan ? planSelector
                                                               : plainSelector;
  callDaemon(selector, [token = *token, kind](BlockerController& controller,
                                              const platform::XpcCallResult& result) {
    controller.statusEnded(token, kind, result);
  });
}

// A failed call leaves the slot taken until its timeout, so calls to a daemon in trouble
// never overlap and come at most every 5 seconds.
void BlockerController::statusEnded(const std::string& token, StatusKind kind,
                                    const platform::XpcCallResult& result) {
  auto reply = statusOf(result);
  if (!reply) return;
  if (!acceptStatus(token)) return;
  switch (kind) {
    case StatusKind::timing:
      return takeTiming(std::move(*reply));
    case StatusKind::plan:
      if (timingSupported_ != true) takePlan(std::move(*reply));
      return;
    case StatusKind::plain:
      if (planSupported_ != true && timingSupported_ != true) takePlain(std::move(*reply));
      return;
  }
}

void BlockerController::takeTiming(StatusWithTimingReply&& reply) {
  pomodoroTiming_ = PomodoroTiming(reply.focusMinutes, reply.breakMinutes);
  takeAnchorAndPlan(std::move(reply));
}

void BlockerController::takePlan(StatusWithTimingReply&& reply) {
  pomodoroTiming_ = PomodoroTiming::standard;
  takeAnchorAndPlan(std::move(reply));
}

// The richer replies carry the anchor, so no anchor probe follows them.
void BlockerController::takeAnchorAndPlan(StatusWithTimingReply&& reply) {
  const bool active = reply.active;
  anchor_ = anchorOf(reply);
  if (active)
    anchorProbedSig_ = sessionSignature(reply.endsAt, reply.startedAt);
  else
    anchorProbedSig_.reset();
  pomodoroCycles_ = active ? reply.pomodoroCycles : 0;
  planElapsed_ = reply.elapsed;
  planElapsedReadAt_ = environment_.clocks->continuous();
  apply(active, reply.endsAt, reply.startedAt, std::move(reply.domains), active && reply.enforcing);
}

void BlockerController::takePlain(StatusWithTimingReply&& reply) {
  if (reply.active) {
    probeAnchorIfNeeded(sessionSignature(reply.endsAt, reply.startedAt));
  } else {
    anchor_.reset();
    anchorProbedSig_.reset();
  }
  pomodoroCycles_ = 0;
  apply(reply.active, reply.endsAt, reply.startedAt, std::move(reply.domains), reply.active);
}

// ---- Probes ----

void BlockerController::probeTimingSupport() {
  if (timingProbeToken_) return;
  lastTimingProbe_ = environment_.clocks->continuous();
  const std::string token = Uuid::random();
  timingProbeToken_ = token;
  // Any well-formed reply proves the method; an error or silence counts as its absence.
  callDaemon(timingSelector, [token](BlockerController& controller,
                                     const platform::XpcCallResult& result) {
    controller.timingProbeEnded(token, result.status == platform::XpcCallStatus::replied);
  });
  after(callTimeout,
        [token](BlockerController& controller) { controller.timingProbeEnded(token, false); });
}

void BlockerController::timingProbeEnded(const std::string& token, bool supported) {
  if (timingProbeToken_ != token) return;
  timingProbeToken_.reset();
  timingSupported_ = supported;
  if (supported)
    refreshWithTiming();
  else
    refresh();
}

void BlockerController::probePlanSupport() {
  if (planProbeToken_) return;
  const std::string token = Uuid::random();
  planProbeToken_ = token;
  callDaemon(planSelector,
             [token](BlockerController& controller, const platform::XpcCallResult& result) {
               controller.planProbeEnded(token, result.status == platform::XpcCallStatus::replied);
             });
  after(callTimeout,
        [token](BlockerController& controller) { controller.planProbeEnded(token, false); });
}

void BlockerController::planProbeEnded(const std::string& token, bool supported) {
  if (planProbeToken_ != token) return;
  planProbeToken_.reset();
  planSupported_ = supported;
  if (supported) refreshWithPlan();
}

void BlockerController::probeAnchorIfNeeded(const std::string& sessionSig) {
  if (anchorProbedSig_ == sessionSig || anchorProbeToken_) return;
  anchorProbedSig_ = sessionSig;
  anchor_.reset();
  const std::string token = Uuid::random();
  anchorProbeToken_ = token;
  callDaemon(anchorSelector,
             [token](BlockerController& controller, const platform::XpcCallResult& result) {
               const auto reply = statusOf(result);
               controller.settleAnchorProbe(token, reply ? anchorOf(*reply) : std::nullopt);
             });
  after(callTimeout, [token](BlockerController& controller) {
    controller.settleAnchorProbe(token, std::nullopt);
  });
}

void BlockerController::settleAnchorProbe(const std::string& token,
                                          std::optional<ExpiryAnchor> anchor) {
  if (anchorProbeToken_ != token) return;
  anchorProbeToken_.reset();
  anchor_ = anchor;
}

void BlockerController::setTimingSupportedForTesting(std::optional<bool> value) {
  timingSupported_ = value;
  lastTimingProbe_ = environment_.clocks->continuous();
}

}  // namespace zorv
