#include "zorv/phone/PhoneClock.hpp"

#include <algorithm>

namespace zorv::PhoneClock {

double elapsed(const LockdownState& state, Date now, double continuous) {
  if (state.checkpoint) {
    const ExpiryCheckpoint& checkpoint = *state.checkpoint;
    // A reading below the checkpoint's is a restarted clock: it adds nothing.
    const double since =
        continuous >= checkpoint.continuousAt ? continuous - checkpoint.continuousAt : 0;
    return checkpoint.elapsed + since;
  }
  if (state.anchor) {
    if (state.anchor->continuousStart <= continuous)
      return continuous - state.anchor->continuousStart;
    // The clock restarted after the anchor was taken: all it has counted since is ours.
    return std::max(continuous, 0.0);
  }
  const Date start = state.startedAt.value_or(state.endsAt);
  return std::max(now - start, 0.0);
}

double remaining(const LockdownState& state, Date now, double continuous) {
  if (state.checkpoint) return state.checkpoint->originalDuration - elapsed(state, now, continuous);
  if (state.anchor) {
    const double planned = std::max(state.endsAt - state.anchor->wallStart, 0.0);
    return planned - elapsed(state, now, continuous);
  }
  return state.endsAt - now;
}

bool isOver(const LockdownState& state, Date now, double continuous) {
  return !(remaining(state, now, continuous) > 0);
}

}  // namespace zorv::PhoneClock
