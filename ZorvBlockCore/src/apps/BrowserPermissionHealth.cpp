/*
 * Names the browsers that have been refused permission for at least problemAfterSeconds, timed
 * across calls through missingSince.
 */
#include "zorv/apps/BrowserPermissionHealth.hpp"

namespace zorv {

std::set<std::string> BrowserPermissionHealth::update(
    const std::map<std::string, std::int32_t>& statuses, double checkedAt, double now,
    bool enforcing) {
  const double age = now - checkedAt;
  // Written so that a NaN counts as outside the window.
  if (!enforcing || !(age >= -maxCheckAheadSeconds && age <= maxCheckAgeSeconds)) {
    // Time without enforcement or a recent check does not count, so the wait starts over
    // afterwards.
    missingSince.clear();
    return {};
  }
  std::set<std::string> refused;
  for (const auto& [browser, status] : statuses)
    if (status == notPermitted || status == wouldRequireConsent) refused.insert(browser);

  std::erase_if(missingSince,
                [&refused](const auto& entry) { return !refused.contains(entry.first); });
  // Keeps the time of the first refusal; overwriting it on each call would hold the elapsed time
  // at zero.
  for (const std::string& browser : refused) missingSince.try_emplace(browser, now);

  std::set<std::string> problems;
  for (const std::string& browser : refused)
    if (now - missingSince.at(browser) >= problemAfterSeconds) problems.insert(browser);
  return problems;
}

}  // namespace zorv
