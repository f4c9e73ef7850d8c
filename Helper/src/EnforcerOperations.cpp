// The five session operations the daemon's clients call. Each checks, decides through the
// core session rules, stores the record before touching any blocking, and settles.

#include "zorv/helper/Enforcer.hpp"
#include "zorv/record/SessionTransitions.hpp"
#include "zorv/record/Uuid.hpp"
#include "zorv/sync/SyncRecords.hpp"
#include "zorv/text/Domain.hpp"
#include "zorv/text/Unicode.hpp"

namespace zorv {
namespace {

// Why `next` may not be stored in place of `live`, or nothing when it may.
std::optional<std::string> boundRefusal(const LockdownState& next,
                                        const std::optional<LockdownState>& live) {
  // Callers run this check after the core rules have built the next record and before it is
  // written, so a refusal leaves the stored session as it was. The live record goes in beside the
  // new one because the verdict depends on both. A Pomodoro passes nothing there, since it never
  // starts over a live session.
  switch (SessionBound::excess(next, live)) {
    case SessionBound::Excess::tooManySites:
      return Enforcer::tooManySitesText;
    case SessionBound::Excess::nameTooLong:
      return Enforcer::siteNameTooLongText;
    case SessionBound::Excess::none:
      break;
  }
  return std::nullopt;
}

}  // namespace

// An empty return means success, and a string is the message for the client. A running session is
// not refused here: it is handed to the core rules, which build the next record with it in view.
std::optional<std::string> Enforcer::start(const std::vector<std::string>& domains,
                                           std::int64_t durationSeconds) {
  checkOnQueue();
  if (removalStarted_) return uninstallingText;
  if (recordUnreadable()) return recoveryText;
  // Both clocks are read once and reused for the liveness check, the new record and the settling,
  // so all three judge the same instant.
  const Date wall = nowWall();
  const double continuous = nowContinuous();
  const auto live = liveState(wall, continuous);
  auto next =
      DaemonSession::started(domains, durationSeconds, live, wall, continuous, bootSessionId());
  if (!next) return noDomainsText;
  if (auto refused = boundRefusal(*next, live)) return refused;
  std::shared_ptr<const LockdownState> stored;
  // A failed write returns from the catch, before the expiry timer or the blocking is touched.
  // Nothing is ever enforced for a session that was not recorded. The new record is moved into the
  // store, so only the returned one may be read afterwards.
  try {
    ensureStateDir();
    stored = records_.write(std::move(*next));
  } catch (const std::exception& error) {
    return std::string("No new lockdown was saved: ") + error.what();
  }
  // This comes before settling because a failed settle returns early, and the saved session still
  // needs its expiry scheduled.
  scheduleExpiry();
  // The store's own record: the policy recognises it and keeps no copy of its own.
  if (!settle(*stored, wall, continuous))
    return "Your lockdown was saved. Some blocking could not be applied yet; zorv is retrying. "
           "The timer has not restarted.";
  return std::nullopt;
}

std::optional<std::string> Enforcer::startPomodoro(const std::vector<std::string>& domains,
                                                   std::int64_t cycles,
                                                   const PomodoroTiming& timing) {
  checkOnQueue();
  if (removalStarted_) return uninstallingText;
  if (recordUnreadable()) return recoveryText;
  const Date wall = nowWall();
  const double continuous = nowContinuous();
  // A plain start passes the live session on to the core rules, but a Pomodoro refuses outright
  // while any session is live.
  if (liveState(wall, continuous)) return "A session is already running. It has to finish first.";
  auto next =
      DaemonSession::startedPomodoro(domains, cycles, timing, wall, continuous, bootSessionId());
  if (!next) return noDomainsText;
  if (auto refused = boundRefusal(*next, std::nullopt)) return refused;
  std::shared_ptr<const LockdownState> stored;
  try {
    ensureStateDir();
    stored = records_.write(std::move(*next));
  } catch (const std::exception& error) {
    return std::string("No new Pomodoro was saved: ") + error.what();
  }
  scheduleExpiry();
  // Drops the enforcement value remembered from before this plan, so that settling does not begin
  // from an earlier session's phase.
  appliedEnforcement_.reset();
  if (!settle(*stored, wall, continuous))
    return "Your Pomodoro was saved. Some blocking could not be applied yet; zorv is retrying. "
           "The timer has not restarted.";
  const PomodoroTiming storedTiming = stored->timing();
  // Reached only when both the write and the settle succeeded. Four cycles of 25 and 5 minutes
  // would log as 4 × 25 with 5-minute breaks.
  log().line("Zorv helper: Pomodoro started \u2014 " +
             std::to_string(stored->pomodoroCycles.value_or(0)) + " \u00d7 " +
             std::to_string(storedTiming.focusMinutes()) + " with " +
             std::to_string(storedTiming.breakMinutes()) + "-minute breaks; " +
             "the daemon owns every boundary");
  return std::nullopt;
}

// Extends the live session's list. The core rule is given neither a clock nor a duration, and the
// expiry is not scheduled again.
std::optional<std::string> Enforcer::addDomains(const std::vector<std::string>& domains) {
  checkOnQueue();
  if (removalStarted_) return uninstallingText;
  if (recordUnreadable()) return recoveryText;
  // Tested before the session lookup, so a list with no usable name gets this answer even when no
  // lockdown is running.
  if (Domain::normalizeAll(domains).empty()) return "No valid sites.";
  const Date wall = nowWall();
  const double continuous = nowContinuous();
  const auto live = liveState(wall, continuous);
  if (!live) return "No active lockdown.";
  auto next = DaemonSession::addingDomains(domains, *live);
  // No new record means there is nothing to change. That counts as success, with no write and no
  // settle.
  if (!next) return std::nullopt;
  if (auto refused = boundRefusal(*next, live)) return refused;
  std::shared_ptr<const LockdownState> stored;
  try {
    stored = records_.write(std::move(*next));
  } catch (const std::exception& error) {
    return std::string("Couldn't add sites: ") + error.what();
  }
  if (!settle(*stored, wall, continuous))
    return std::string("Couldn't add sites: ") + settleFailedText;
  return std::nullopt;
}

// Failures are thrown as SnapshotError, which keeps the empty return free to mean that no session
// is live.
std::optional<std::string> Enforcer::syncSnapshot(const std::string& origin) {
  checkOnQueue();
  // The limit counts characters and not bytes, so 100 characters of two bytes each still pass.
  const std::size_t characters = Unicode::characterCount(origin);
  if (characters == 0 || characters > maxOriginCharacters)
    throw SnapshotError("The origin must be 1 to 100 characters.");
  if (recordUnreadable()) throw SnapshotError("The saved session couldn\u2019t be read.");
  auto live = liveState(nowWall(), nowContinuous());
  if (!live) return std::nullopt;
  if (!live->sessionId) {
    // Identifiers are assigned lazily, by the first snapshot of a session that has none.
    live->sessionId = Uuid::random();
    // The identifier must be stored before it is handed out. Otherwise the next snapshot would
    // draw another random one for the same session.
    try {
      records_.write(*live);
    } catch (const std::exception& error) {
      throw SnapshotError(error.what());
    }
  }
  try {
    return SyncSession::from(*live, origin).encode();
  } catch (const std::exception& error) {
    throw SnapshotError(error.what());
  }
}

std::optional<std::string> Enforcer::adoptSyncSession(const std::string& data) {
  checkOnQueue();
  if (removalStarted_) return uninstallingText;
  if (recordUnreadable()) return recoveryText;
  // The size is tested before decoding, so an oversized message is never parsed.
  if (data.size() > maxSyncSessionBytes) return "Invalid sync session.";
  std::optional<SyncSession> incoming;
  try {
    incoming = SyncSession::decode(data);
  } catch (const std::exception&) {
    return "Invalid sync session.";
  }
  const Date wall = nowWall();
  const double continuous = nowContinuous();
  const bool unreadable = recordUnreadable();
  const auto live = liveState(wall, continuous);
  const auto outcome = DaemonSession::adoptingSyncSession(*incoming, live, unreadable, wall,
                                                          continuous, bootSessionId());
  // The two refusals differ: no outcome means the incoming session cannot be adopted at all, while
  // a refused one means another session holds this Mac.
  if (!outcome) return "Session cannot be adopted.";
  if (outcome->wasRefused()) return "A different session is active on this Mac.";
  const LockdownState& state = outcome->record();
  // Adopting a record equal to the live one succeeds at once, so a repeated sync causes no write,
  // no rescheduling and no settling.
  if (live && state == *live) return std::nullopt;
  if (auto refused = boundRefusal(state, live)) return refused;
  try {
    ensureStateDir();
    records_.write(state);
  } catch (const std::exception& error) {
    return std::string("Sync couldn't apply: ") + error.what();
  }
  scheduleExpiry();
  if (!settle(state, wall, continuous))
    return std::string("Sync couldn't apply: ") + settleFailedText;
  return std::nullopt;
}

}  // namespace zorv
