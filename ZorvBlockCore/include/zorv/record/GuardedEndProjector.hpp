#pragma once

#include <optional>
#include <string>

#include "zorv/record/Date.hpp"

namespace zorv {

// Turns the guarded remaining time into an end time that holds still for display: the
// published end stays put while the computation jitters by up to two seconds, and jumps
// when the session changes or its end really moves.
struct GuardedEndProjector {
  static constexpr double tolerance = 2.0;

  std::optional<std::string> sig;
  std::optional<double> published;

  // Seconds since 1970.
  double end(const std::string& sessionSig, double endsAtEpoch, std::optional<double> remaining,
             Date nowWall);
};

}  // namespace zorv
