/*
 * Works out what one sync tick calls for: a block to apply, a penalty to apply and a session to
 * announce, any of which may be absent. The tick method first drops ineligible devices, then asks
 * SyncAdoption for a verdict on the incoming session and hands the result to applying and penalty.
 * The announcement is built apart from that verdict. Nothing is kept between calls, so a plan
 * depends on the arguments alone.
 */
#include "zorv/sync/MacSyncPlan.hpp"

#include <cmath>
#include <limits>
#include <set>

#include "zorv/record/Expiry.hpp"
#include "zorv/sync/SyncRules.hpp"

namespace zorv {
namespace {

// 2^63: the first double that no longer fits a signed 64-bit integer.
constexpr double int64Limit = 9223372036854775808.0;

// Whole seconds, rounded up; a count too large for 64 bits saturates rather than wraps.
std::int64_t wholeSecondsUp(double seconds) {
  const double up = std::ceil(seconds);
  // Converting a double of 2^63 or more to int64 is undefined, so this test has to come before the
  // cast. Both callers pass at least 1, which is why there is no lower bound.
  if (up >= int64Limit) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(up);
}

// Order and repeats make no difference, and an empty list of needles counts as contained.
bool containsAll(const std::vector<std::string>& haystack,
                 const std::vector<std::string>& needles) {
  const std::set<std::string> names(haystack.begin(), haystack.end());
  for (const auto& name : needles)
    if (!names.contains(name)) return false;
  return true;
}

}  // namespace

std::optional<std::string> MacSyncPlan::sessionId(double startedAtEpoch) {
  // Written as a negated comparison so that NaN is refused along with zero and negative starts.
  if (!(startedAtEpoch > 0)) return std::nullopt;
  // A start of 1700000000.1234 gives "mac-1700000000123". The same start yields the same
  // identifier on each tick.
  const double milliseconds = std::trunc(startedAtEpoch * 1000);
  if (!(milliseconds < int64Limit)) return std::nullopt;
  return "mac-" + std::to_string(static_cast<std::int64_t>(milliseconds));
}

std::optional<std::string> MacSyncPlan::adoptableServerSessionId(
    const std::optional<SyncSession>& session, Date now) {
  if (!session) return std::nullopt;
  // An end equal to now is refused, one exactly maxAheadSeconds away is taken. Only endsAt is
  // looked at, not a penalty or a schedule.
  if (now < session->endsAt() && session->endsAt() <= now + SyncAdoption::maxAheadSeconds)
    return session->sessionId();
  return std::nullopt;
}

std::optional<SyncSession> MacSyncPlan::outgoing(
    const LocalStatus& status, const std::string& origin,
    const std::optional<std::string>& serverSessionId) {
  if (!status.active || !status.syncEligible) return std::nullopt;
  auto identifier = serverSessionId ? serverSessionId : sessionId(status.startedAtEpoch);
  if (!identifier) return std::nullopt;
  // Made here, a record never carries a penalty or a schedule.
  return SyncSession(std::move(*identifier), Date::fromSecondsSince1970(status.startedAtEpoch),
                     Date::fromSecondsSince1970(status.endsAtEpoch), status.domains, origin);
}

std::optional<MacSyncPlan::Action> MacSyncPlan::applying(const LockdownState& state,
                                                         const LocalStatus& status, Date now) {
  if (state.domains.empty()) return std::nullopt;
  const double remaining = state.endsAt - now;
  // Less than a second left, or a NaN difference, gives no action.
  if (!(remaining >= 1)) return std::nullopt;
  const bool later = state.endsAt > Date::fromSecondsSince1970(status.endsAtEpoch);
  const bool newDomains = !containsAll(status.domains, state.domains);
  if (!later && !newDomains) return std::nullopt;
  // The action carries the incoming list and time unmerged. When new domains alone trigger it, the
  // seconds can be fewer than the local block has left.
  return Action{state.domains, wholeSecondsUp(remaining)};
}

std::optional<MacSyncPlan::Action> MacSyncPlan::penalty(bool active, bool sessionAccepted,
                                                        std::optional<Date> penaltyUntil,
                                                        Date currentEnd,
                                                        const std::vector<std::string>& domains,
                                                        Date now) {
  if (!active || !sessionAccepted || !penaltyUntil) return std::nullopt;
  // The penalty must end after the current block and no more than Duration::maxSeconds from now.
  if (!(*penaltyUntil > currentEnd) ||
      !(*penaltyUntil <= now + static_cast<double>(Duration::maxSeconds)) || domains.empty())
    return std::nullopt;
  // Counted from now, not from the current end: a penalty 90.2 seconds away becomes 91.
  const double seconds = *penaltyUntil - now;
  if (!(seconds >= 1)) return std::nullopt;
  return Action{domains, wholeSecondsUp(seconds)};
}

MacSyncPlan::TickPlan MacSyncPlan::tick(const std::optional<SyncSession>& incoming,
                                        const LocalStatus& status,
                                        const std::optional<std::string>& origin, Date now,
                                        double nowContinuous) {
  if (!status.syncEligible) return {};
  TickPlan plan;
  const auto adopted =
      SyncAdoption::adopting(incoming, /*localRecordIsUnreadable=*/false, now, nowContinuous);
  if (adopted) plan.applyAction = applying(*adopted, status, now);
  // The penalty date is read from the raw session because the adopted state has already folded it
  // into endsAt. Both actions can therefore be set in one plan, this one with the local domains.
  plan.penaltyAction = penalty(status.active, adopted.has_value(),
                               incoming ? incoming->penaltyUntil() : std::nullopt,
                               Date::fromSecondsSince1970(status.endsAtEpoch), status.domains, now);
  // The announcement takes the server's identifier whenever its session is adoptable by
  // date, whether or not it was accepted.
  if (origin) plan.outgoing = outgoing(status, *origin, adoptableServerSessionId(incoming, now));
  return plan;
}

}  // namespace zorv
