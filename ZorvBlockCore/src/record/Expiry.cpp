/*
 * Works out how much of a session has run and when it is over, without letting wall-clock changes
 * or restarts shorten it where a continuous measurement exists. Duration answers from the state it
 * is given, preferring the checkpoint, then the anchor, then the wall clock. ExpiryGuard produces
 * the next state to store: reconciled first restamps a record from an earlier boot and then
 * advances its checkpoint. Neither changes its input, and nullopt from the guard means there is
 * nothing to store.
 */
#include "zorv/record/Expiry.hpp"

#include <algorithm>

namespace zorv {
namespace {

// max(0, x), a NaN counting as 0.
double nonNegative(double x) { return x > 0 ? x : 0; }

// The measured run and the planned length, when the record carries a continuous
// measurement (a checkpoint, or at least an anchor).
struct Measurement {
  double elapsed;
  double length;
};

std::optional<Measurement> measure(const LockdownState& state,
                                   const std::optional<ExpiryAnchor>& anchor, double nowContinuous,
                                   const std::optional<std::string>& bootId) {
  if (const auto& cp = state.checkpoint) {
    // After a restart that is not yet restamped the elapsed time stays frozen: the time
    // the machine was off does not count.
    const bool sameBoot = !cp->indicatesReboot(nowContinuous, bootId);
    return Measurement{sameBoot ? cp->totalElapsed(nowContinuous) : cp->elapsed,
                       cp->originalDuration};
  }
  if (anchor) {
    // The planned length is counted from the anchor's wall time to the end, and an end before the
    // anchor gives 0.
    const double length = nonNegative(state.endsAt - anchor->wallStart);
    // A continuous clock below the anchor means a restart: count this boot only.
    const double elapsed = anchor->continuousStart <= nowContinuous
                               ? nowContinuous - anchor->continuousStart
                               : nonNegative(nowContinuous);
    return Measurement{elapsed, length};
  }
  return std::nullopt;
}

}  // namespace

std::int64_t Duration::clamp(std::int64_t seconds) {
  // Zero and negative requests become one second, and long ones stop at maxSeconds.
  return std::min<std::int64_t>(std::max<std::int64_t>(seconds, 1), maxSeconds);
}

Date Duration::extendedEnd(std::optional<Date> current, Date requested) {
  // An end can only stay or move later; an earlier request returns the current end.
  if (!current || requested >= *current) return requested;
  return *current;
}

bool Duration::isExpired(const LockdownState& state, Date now) { return now >= state.endsAt; }

double Duration::remaining(const LockdownState& state, Date now) {
  return nonNegative(state.endsAt - now);
}

double Duration::elapsedGuarded(const LockdownState& state,
                                const std::optional<ExpiryAnchor>& anchor, Date nowWall,
                                double nowContinuous, const std::optional<std::string>& bootId) {
  if (auto m = measure(state, anchor, nowContinuous, bootId)) return m->elapsed;
  // With no start recorded the end stands in for it, so elapsed stays 0 until the end has passed.
  return nonNegative(nowWall - state.startedAt.value_or(state.endsAt));
}

double Duration::remainingGuarded(const LockdownState& state,
                                  const std::optional<ExpiryAnchor>& anchor, Date nowWall,
                                  double nowContinuous, const std::optional<std::string>& bootId) {
  if (auto m = measure(state, anchor, nowContinuous, bootId))
    return nonNegative(m->length - m->elapsed);
  return nonNegative(state.endsAt - nowWall);
}

bool Duration::isExpiredGuarded(const LockdownState& state,
                                const std::optional<ExpiryAnchor>& anchor, Date nowWall,
                                double nowContinuous, const std::optional<std::string>& bootId) {
  // Inclusive, and false whenever a NaN takes part.
  if (auto m = measure(state, anchor, nowContinuous, bootId)) return m->length <= m->elapsed;
  return nowWall >= state.endsAt;
}

bool ExpiryGuard::indicatesReboot(const LockdownState& state, double nowContinuous,
                                  const std::optional<std::string>& bootId) {
  if (const auto& cp = state.checkpoint) {
    // When both boot ids are known they decide alone, whatever the clocks say. Otherwise a
    // continuous clock that has gone below a recorded value shows a restart, because it doesn't
    // run backwards within one boot.
    if (cp->bootId && bootId) return *cp->bootId != *bootId;
    if (nowContinuous < cp->continuousAt) return true;
  }
  if (state.anchor) return nowContinuous < state.anchor->continuousStart;
  return false;
}

std::optional<LockdownState> ExpiryGuard::checkpointed(const LockdownState& state,
                                                       double nowContinuous,
                                                       const std::optional<std::string>& bootId) {
  if (!state.anchor) return std::nullopt;
  // Values from two boots can't be subtracted, so a restarted record must go through
  // restampedAfterReboot first.
  if (indicatesReboot(state, nowContinuous, bootId)) return std::nullopt;
  if (const auto& cp = state.checkpoint) {
    const double elapsed = cp->totalElapsed(nowContinuous);
    // A boot id that can't be read now does not erase the one already stored.
    std::optional<std::string> recordedBoot = bootId ? bootId : cp->bootId;
    // Nothing to write if the elapsed time has not grown and the boot id is the same. A newly
    // learned id is worth storing even without progress.
    if (!(elapsed > cp->elapsed) && recordedBoot == cp->bootId) return std::nullopt;
    return state.withCheckpoint(ExpiryCheckpoint(elapsed, nowContinuous, cp->originalDuration,
                                                 cp->elapsedAtLastRestamp, cp->overlockGranted,
                                                 std::move(recordedBoot)));
  }
  // The first checkpoint fixes the planned length, which later checkpoints carry along unchanged.
  const ExpiryAnchor& anchor = *state.anchor;
  return state.withCheckpoint(
      ExpiryCheckpoint(nonNegative(nowContinuous - anchor.continuousStart), nowContinuous,
                       nonNegative(state.endsAt - anchor.wallStart), 0, 0, bootId));
}

std::optional<LockdownState> ExpiryGuard::restampedAfterReboot(
    const LockdownState& state, Date nowWall, double nowContinuous,
    const std::optional<std::string>& bootId, RebootPolicy afterReboot) {
  if (!state.anchor) return std::nullopt;
  if (!indicatesReboot(state, nowContinuous, bootId)) return std::nullopt;
  const ExpiryAnchor& anchor = *state.anchor;
  const auto& cp = state.checkpoint;
  LockdownState result = state;

  if (afterReboot == RebootPolicy::preserveEnd) {
    // The wall-clock end holds; time lost while the machine was off is not made up.
    const double length =
        cp ? cp->originalDuration
           : nonNegative(state.endsAt - state.startedAt.value_or(anchor.wallStart));
    // Capped at the planned length, so a wall clock set back can't leave more to serve than the
    // session had. With a length of 3600 and the end 1200 seconds away, 2400 is stored as elapsed
    // and 1200 remains.
    const double ahead = std::min(nonNegative(state.endsAt - nowWall), length);
    result.anchor = ExpiryAnchor{nowWall, nowContinuous};
    result.checkpoint = ExpiryCheckpoint(nonNegative(length - ahead), nowContinuous,
                                         nonNegative(length), 0, 0, bootId);
    return result;
  }

  // The remaining commitment is carried over, so the downtime lengthens the lock, but the
  // extra lock that restarts can add is bounded by the session's own length.
  const double length = cp ? cp->originalDuration : nonNegative(state.endsAt - anchor.wallStart);
  const double elapsed = cp ? cp->elapsed : 0;
  const double granted = cp ? cp->overlockGranted : 0;
  // Without a checkpoint there is no progress to show, so the full length is charged, which uses
  // up the whole allowance at once.
  double charge = length;
  if (cp) {
    charge =
        cp->elapsedAtLastRestamp < elapsed ? 0 : nonNegative(length - cp->elapsedAtLastRestamp);
  }
  double newGranted = granted;
  // Continuing that example, the second restart fits (0 + 3000 is within 3600) and the end moves
  // to 3000 seconds from now. A third without progress would make 6000, so the end is left alone.
  // The tiny margin absorbs rounding in the sums.
  if (granted + charge <= length + 1e-9) {
    result.endsAt = nowWall + nonNegative(length - elapsed);
    result.startedAt = nowWall;
    result.anchor = ExpiryAnchor{nowWall, nowContinuous};
    newGranted = granted + charge;
  } else {
    // Only the continuous side moves to the new boot; the wall start and the end stay, so no
    // further time is added to the wall-clock end.
    result.anchor = ExpiryAnchor{anchor.wallStart, nowContinuous};
  }
  // Elapsed is stored twice: as the running value and as the mark the next restart compares
  // against to see whether there was progress.
  result.checkpoint = ExpiryCheckpoint(nonNegative(elapsed), nowContinuous, nonNegative(length),
                                       nonNegative(elapsed), nonNegative(newGranted), bootId);
  return result;
}

std::optional<LockdownState> ExpiryGuard::reconciled(const LockdownState& state, Date nowWall,
                                                     double nowContinuous,
                                                     const std::optional<std::string>& bootId,
                                                     RebootPolicy afterReboot) {
  // The order matters: checkpointed refuses a record that still shows a restart, so it has to be
  // given the restamped one. If it has nothing to add, the restamp itself is returned.
  auto restamped = restampedAfterReboot(state, nowWall, nowContinuous, bootId, afterReboot);
  if (auto advanced = checkpointed(restamped ? *restamped : state, nowContinuous, bootId))
    return advanced;
  return restamped;
}

}  // namespace zorv
