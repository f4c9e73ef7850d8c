/*
 * Turns remaining time into a wall-clock end in whole seconds, holding the published one while the
 * session is the same and the new value lies within tolerance, so small drifts don't move it.
 */
#include "zorv/record/GuardedEndProjector.hpp"

#include <cmath>

namespace zorv {

double GuardedEndProjector::end(const std::string& sessionSig, double endsAtEpoch,
                                std::optional<double> remaining, Date nowWall) {
  if (!remaining) {
    sig = sessionSig;
    // Forgets the held end, so the next measured one is published as it comes.
    published.reset();
    return endsAtEpoch;
  }
  const double ahead = *remaining > 0 ? *remaining : 0;
  const double candidate = std::round(nowWall.secondsSince1970() + ahead);
  if (sig == sessionSig && published && std::fabs(candidate - *published) <= tolerance)
    return *published;
  sig = sessionSig;
  published = candidate;
  return candidate;
}

}  // namespace zorv
