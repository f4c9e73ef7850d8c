#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace zorv {

// Which browsers have refused automation long enough to be a real problem rather than
// a passing state: refused for 10 seconds, counted only while enforcing and only from
// fresh checks.
struct BrowserPermissionHealth {
  static constexpr std::int32_t notPermitted = -1743;
  static constexpr std::int32_t wouldRequireConsent = -1744;
  static constexpr double problemAfterSeconds = 10.0;
  static constexpr double maxCheckAgeSeconds = 45.0;
  static constexpr double maxCheckAheadSeconds = 2.0;

  // Browser key to the start of its current unbroken run of refusals.
  std::map<std::string, double> missingSince;

  // `checkedAt` and `now` are on the caller's clock. A stale check, one from the future,
  // or not enforcing forgets every run and reports nothing.
  std::set<std::string> update(const std::map<std::string, std::int32_t>& statuses,
                               double checkedAt, double now, bool enforcing);
};

}  // namespace zorv
