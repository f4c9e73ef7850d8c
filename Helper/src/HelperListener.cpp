/*
 * Answers the daemon's clients by running their calls against the Enforcer on one serial queue,
 * which also guards the cached site list and the log marker kept here. An incoming call passes
 * three stages: the uninstall permission check, a direct path for status requests, and general
 * dispatch to the typed methods. Those methods turn the Enforcer's results or exceptions into
 * replies. Status is built from a single set of fields, and the site list is cut to what one reply
 * can carry. Uninstalling goes through supplied hooks, with a last step delayed until after the
 * reply.
 */
#include "zorv/helper/HelperListener.hpp"

#include <chrono>

#include "zorv/platform/HelperDispatch.hpp"
#include "zorv/record/Expiry.hpp"
#include "zorv/record/Pomodoro.hpp"

namespace zorv {

HelperListener::HelperListener(Enforcer& enforcer, platform::SerialQueue& queue,
                               Uninstall uninstall)
    : enforcer_(enforcer), queue_(queue), uninstall_(std::move(uninstall)) {}

// Fills every field except the site list, which each caller adds in its own form. With no live
// session the reply keeps its default values.
StatusWithTimingReply HelperListener::statusFields(const LockdownState* live, Plans reported) {
  StatusWithTimingReply values;
  if (!live) return values;
  const LockdownState& state = *live;

  values.active = true;
  values.endsAt = state.endsAt.secondsSince1970();
  // A session without a recorded start is reported as 0, since the field is a plain number with no
  // empty state.
  values.startedAt = state.startedAt ? state.startedAt->secondsSince1970() : 0;
  if (state.anchor) {
    values.hasAnchor = true;
    values.anchorWallStart = state.anchor->wallStart.secondsSince1970();
    values.anchorContinuousStart = state.anchor->continuousStart;
  }

  // One pair of readings serves both the elapsed time and the phase, so the two cannot disagree
  // about the moment they describe.
  const Date planWall = enforcer_.nowWall();
  const double planContinuous = enforcer_.nowContinuous();
  values.elapsed = Duration::elapsedGuarded(state, state.anchor, planWall, planContinuous,
                                            enforcer_.bootSessionId());
  // What was last applied takes precedence over what the plan wants now. The computed phase only
  // fills in when nothing has been recorded as applied.
  values.enforcing = enforcer_.appliedEnforcement().value_or(
      PhaseEnforcement::wanted(state, planWall, planContinuous, enforcer_.bootSessionId()));
  const PomodoroTiming timing = state.timing();
  // With standardOnly, a plan with other timing is shown as having no cycles. Six cycles of
  // non-standard length report 0 there and 6 under Plans::any. The minutes are filled in either
  // way.
  const bool reportable = reported == Plans::any || timing == PomodoroTiming::standard;
  values.pomodoroCycles = reportable ? state.pomodoroCycles.value_or(0) : 0;
  values.focusMinutes = timing.focusMinutes();
  values.breakMinutes = timing.breakMinutes();
  return values;
}

// Serves the typed status methods and copies the leading sites that fit into the reply. The direct
// path in statusReply uses the cached encoding instead.
StatusWithTimingReply HelperListener::statusValues(Plans reported) {
  const auto live = enforcer_.liveSharedState(enforcer_.nowWall(), enforcer_.nowContinuous());
  StatusWithTimingReply values = statusFields(live.get(), reported);
  if (live) {
    const auto& domains = live->domains;
    values.domains.assign(domains.begin(),
                          domains.begin() + static_cast<std::ptrdiff_t>(domainsThatFit(domains)));
  }
  return values;
}

// Answers the four status selectors without going through dispatch. Any other selector yields
// nothing, which tells the listener to carry on.
std::optional<platform::WireValues> HelperListener::statusReply(
    const HelperMethodSignature& method) {
  std::optional<Plans> reported;
  const std::string_view selector = method.selector;
  if (selector == "statusWithPlanWithReply:")
    reported = Plans::standardOnly;
  else if (selector == "statusWithReply:" || selector == "statusWithAnchorWithReply:" ||
           selector == "statusWithTimingWithReply:")
    reported = Plans::any;
  if (!reported) return std::nullopt;
  // The body reads the Enforcer's state and may rebuild or drop the cached encoding, so it has to
  // run on the state queue.
  return queue_.sync([&] {
    const auto live = enforcer_.liveSharedState(enforcer_.nowWall(), enforcer_.nowContinuous());
    // The signature's reply length sets how many values are produced, so one set of fields serves
    // all four selectors.
    auto values =
        platform::statusWireValues(statusFields(live.get(), *reported), method.reply.size());
    // Slot 3 holds the site list, which statusFields left empty. With no session, the cache is
    // dropped so it does not keep an ended record in memory.
    if (live)
      values[3] = encodedDomains(live);
    else
      encodedDomains_.reset();
    return values;
  });
}

// Nothing returned means the call may proceed. Only uninstalling is restricted, and the caller's
// uid must equal the permitted one exactly.
std::optional<platform::WireValues> HelperListener::refusal(const platform::XpcCall& call) const {
  if (call.method->selector != "uninstallWithReply:") return std::nullopt;
  if (call.callerUid == uninstall_.permittedCaller) return std::nullopt;
  // Refused as a running lockdown refuses it: blocked, nothing changed.
  return platform::WireValues{true, false, std::string(onlyRootUninstallsText)};
}

// The caller must pass a live record. The returned reference lasts until the cache is rebuilt for
// another record or reset.
const platform::WireEncodedTexts& HelperListener::encodedDomains(
    const std::shared_ptr<const LockdownState>& live) {
  // Records are compared by pointer, not by content, which makes a repeated status request cheap.
  // The cache shares ownership of its record, so that address cannot be reused by a newer one
  // while the entry exists.
  if (!encodedDomains_ || encodedDomains_->record != live) {
    // Clearing first frees the old encoding before the new one is built, and leaves no stale entry
    // if building throws.
    encodedDomains_.reset();
    const auto& domains = live->domains;
    const std::size_t fit = domainsThatFit(domains);
    encodedDomains_.emplace(EncodedDomains{
        live, fit == domains.size()
                  ? platform::WireEncodedTexts(domains)
                  : platform::WireEncodedTexts(std::vector<std::string>(
                        domains.begin(), domains.begin() + static_cast<std::ptrdiff_t>(fit)))});
  }
  return encodedDomains_->texts;
}

std::size_t HelperListener::domainsThatFit(const std::vector<std::string>& domains) {
  // Only a record stored past the session bound by an older build gets here. The agent
  // then enforces the sites it is told of; the hosts block and the filter cover them all.
  const std::size_t fit = platform::statusDomainsThatFit(domains);
  if (fit == domains.size()) return fit;
  // The last logged list size is remembered, so repeated status requests for the same oversized
  // list log one line. A list of a different oversized length logs again.
  if (cutLogged_ != domains.size()) {
    cutLogged_ = domains.size();
    enforcer_.log().line("Zorv helper: the session's " + std::to_string(domains.size()) +
                         " names are more than one status reply can carry; it lists the first " +
                         std::to_string(fit) + ", and the blocking still covers them all");
  }
  return fit;
}

// Replies exactly once on each path: an error text, or a snapshot that is empty when no session is
// live. It must be called on the queue.
void HelperListener::replySnapshot(const SnapshotReply& reply, const std::string& origin) {
  std::optional<ByteBuffer> snapshot;
  try {
    snapshot = enforcer_.syncSnapshot(origin);
  } catch (const std::exception& error) {
    reply(std::nullopt, std::string(error.what()));
    return;
  }
  if (snapshot && snapshot->size() > platform::maxSnapshotBytes) {
    reply(std::nullopt, std::string(snapshotTooLargeText));
    return;
  }
  reply(std::move(snapshot), std::nullopt);
}

void HelperListener::exchangeSyncSession(std::optional<ByteBuffer> data, std::string origin,
                                         SnapshotReply reply) {
  // The parameters are captured by reference, here and in the methods below, so the body must
  // finish before the method returns.
  onQueue([&] {
    try {
      // The first snapshot is made for its checks and discarded. A bad origin or an unreadable
      // record therefore ends the exchange before anything is adopted.
      enforcer_.syncSnapshot(origin);
    } catch (const std::exception& error) {
      reply(std::nullopt, std::string(error.what()));
      return;
    }
    // The reply is the snapshot that follows, which shows whether the session was taken.
    if (data) (void)enforcer_.adoptSyncSession(*data);
    replySnapshot(reply, origin);
  });
}

void HelperListener::syncSnapshot(std::string origin, SnapshotReply reply) {
  onQueue([&] { replySnapshot(reply, origin); });
}

void HelperListener::adoptSyncSession(ByteBuffer data, ErrorReply reply) {
  onQueue([&] { reply(enforcer_.adoptSyncSession(data)); });
}

void HelperListener::startLockdown(std::vector<std::string> domains, std::int64_t durationSeconds,
                                   ErrorReply reply) {
  onQueue([&] { reply(enforcer_.start(domains, durationSeconds)); });
}

void HelperListener::addDomains(std::vector<std::string> domains, ErrorReply reply) {
  onQueue([&] { reply(enforcer_.addDomains(domains)); });
}

void HelperListener::status(std::function<void(StatusReply)> reply) {
  onQueue([&] { reply(statusValues(Plans::any)); });
}

void HelperListener::statusWithAnchor(std::function<void(StatusWithAnchorReply)> reply) {
  onQueue([&] { reply(statusValues(Plans::any)); });
}

void HelperListener::startPomodoro(std::vector<std::string> domains, std::int64_t cycles,
                                   ErrorReply reply) {
  onQueue([&] { reply(enforcer_.startPomodoro(domains, cycles, PomodoroTiming::standard)); });
}

// Uses the same standardOnly choice as statusReply does for this selector, so both paths report a
// plan alike.
void HelperListener::statusWithPlan(std::function<void(StatusWithPlanReply)> reply) {
  onQueue([&] { reply(statusValues(Plans::standardOnly)); });
}

void HelperListener::startPomodoroWithTiming(std::vector<std::string> domains, std::int64_t cycles,
                                             std::int64_t focusMinutes, std::int64_t breakMinutes,
                                             ErrorReply reply) {
  onQueue([&] {
    // The ranges are tested before a PomodoroTiming is built from the client's numbers. Both cycle
    // limits are allowed: 2 and 12 pass, 1 and 13 are refused.
    if (cycles < 2 || cycles > 12 || !PomodoroTiming::focusRange.contains(focusMinutes) ||
        !PomodoroTiming::breakRange.contains(breakMinutes)) {
      reply(std::string(pomodoroRangeText));
      return;
    }
    reply(enforcer_.startPomodoro(domains, cycles, PomodoroTiming(focusMinutes, breakMinutes)));
  });
}

void HelperListener::statusWithTiming(std::function<void(StatusWithTimingReply)> reply) {
  onQueue([&] { reply(statusValues(Plans::any)); });
}

void HelperListener::uninstall(std::function<void(UninstallReply)> reply) {
  onQueue([&] {
    // Both hooks are required before anything is attempted, while the final step is optional and
    // tested separately below.
    if (!uninstall_.lockdownBlocksRemoval || !uninstall_.performRemoval) {
      reply(UninstallReply{.blocked = true, .message = std::string("Uninstall is not available.")});
      return;
    }
    // A message from this hook means removal is blocked, so it has to be asked before
    // performRemoval changes anything.
    if (auto message = uninstall_.lockdownBlocksRemoval()) {
      reply(UninstallReply{.blocked = true, .message = std::move(message)});
      return;
    }
    const Uninstall::Result result = uninstall_.performRemoval();
    reply(UninstallReply{.blocked = false,
                         .enforcementStillActive = result.enforcementStillActive,
                         .message = result.message});
    // Runs only when removal returned no message, and half a second after the reply was handed
    // over. Enforcement still being active does not hold it back.
    if (!result.message && uninstall_.finalStep)
      queue_.asyncAfter(std::chrono::milliseconds(500), uninstall_.finalStep);
  });
}

std::unique_ptr<platform::XpcListener> daemonListener(const std::filesystem::path& socketPath,
                                                      HelperListener& helper,
                                                      platform::SerialQueue& queue,
                                                      const platform::ClientCheck& check,
                                                      platform::Log& log) {
  // The sockets are served on the state queue itself, so a call is read, run and answered
  // with no hand-off between threads. Reading and writing are asynchronous: a slow client
  // holds nothing, and a tick never waits on a socket; the body runs only once its
  // request is whole.
  platform::XpcListenerOptions options;
  // The listener keeps a pointer to the queue's context and a reference to the helper, so both
  // must outlive it.
  options.context = &queue.context();
  return std::make_unique<platform::XpcListener>(
      socketPath,
      [&helper](const platform::XpcCall& call) {
        // The first stage to return values answers the call. The refusal must come first, because
        // dispatch would otherwise run the uninstall for any caller.
        if (auto refused = helper.refusal(call)) return refused;
        if (auto values = helper.statusReply(*call.method)) return values;
        return platform::dispatchHelperCall(helper, call);
      },
      check, log, std::move(options));
}

}  // namespace zorv
