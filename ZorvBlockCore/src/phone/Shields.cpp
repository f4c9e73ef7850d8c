/*
 * Decides what should be blocked at a given moment, and whether a selection of apps predates a
 * loss of authorization. The functions keep no state: the caller passes in the clocks, the session
 * and the last remembered authorization, and stores what comes back.
 */
#include "zorv/phone/Shields.hpp"

#include <limits>

#include "zorv/phone/PhoneClock.hpp"
#include "zorv/record/Pomodoro.hpp"

namespace zorv {

ShieldPlan ShieldPlan::forSession(const std::optional<LockdownState>& session, Date nowWall,
                                  double nowContinuous, bool allowBreak) {
  // A finished session clears everything, even while its record still exists, so this test must
  // come before the break and focus rules.
  if (!session || PhoneClock::isOver(*session, nowWall, nowContinuous)) return cleared;
  if (allowBreak && session->pomodoroCycles) {
    const double elapsed = PhoneClock::elapsed(*session, nowWall, nowContinuous);
    // Any phase other than rest, or a session without cycles, falls through to the full plan.
    if (PomodoroPlan::phase(*session->pomodoroCycles, elapsed, session->timing()).kind ==
        PomodoroPlan::Phase::Kind::rest) {
      // Apps and sites are free in the break, but apps still cannot be deleted.
      return ShieldPlan{.denyAppRemoval = true};
    }
  }
  return ShieldPlan{
      .denyAppRemoval = true, .shieldSelectedApps = true, .shieldDomains = session->domains};
}

std::int64_t AuthorizationGeneration::bumped(std::int64_t generation,
                                             std::optional<Authorization> from,
                                             std::optional<Authorization> to) {
  // Only a direct step from approved to denied counts. At the largest value the counter stays put
  // instead of overflowing.
  const bool revoked = from == Authorization::approved && to == Authorization::denied;
  if (!revoked || generation == std::numeric_limits<std::int64_t>::max()) return generation;
  return generation + 1;
}

std::optional<AuthorizationGeneration::Authorization> AuthorizationGeneration::remembered(
    std::optional<Authorization> previous, Authorization observing) {
  // An unknown reading keeps the earlier answer. With approved, unknown, denied, the remembered
  // value is still approved when denied arrives, so bumped sees the revocation if it is given that
  // value.
  return observing == Authorization::unknown ? previous : observing;
}

bool AuthorizationGeneration::isStale(std::optional<std::int64_t> selectionGeneration,
                                      std::int64_t current) {
  // A selection without a generation counts as 0: it is current while the counter is 0 and stale
  // once it reaches 1.
  return current > selectionGeneration.value_or(0);
}

}  // namespace zorv
