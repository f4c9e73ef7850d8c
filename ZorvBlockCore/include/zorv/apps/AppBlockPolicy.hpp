#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

// Which running applications belong to the blocked sites. Callers list the
// applications by bundle identifier and act on the answers; nothing here touches a
// process.
struct AppBlockPolicy {
  using IdentifierSet = std::set<std::string, std::less<>>;
  using AppTable = std::map<std::string, std::vector<std::string>, std::less<>>;

  // Browsers are never terminated: the block page and the tab watcher deal with the
  // sites open in them.
  static const IdentifierSet& protectedBrowserBundleIDs();
  // Site domain (lower case, without "www.") to the desktop applications serving it.
  static const AppTable& appsByDomain();
  // Never terminated or killed, whatever is blocked: this system's own programs, the
  // parts of the desktop a user cannot do without, and every protected browser.
  static const IdentifierSet& systemSafelist();

  // Only a row's exact site domain or its "www." form selects the row, in any letter
  // case; a sub-domain selects nothing.
  static IdentifierSet blockedBundleIDs(const std::vector<std::string>& domains);
  // The domains of `domains`, in order, that select a row: the only ones either decision
  // ever looks at, so that given these alone both answer exactly as given all.
  static std::vector<std::string> domainsNamingApplications(
      const std::vector<std::string>& domains);
  // Identifiers compare exactly, case included.
  static bool shouldTerminate(std::string_view bundleID,
                              const std::vector<std::string>& blockedDomains);
};

// The daemon's name for the same decision.
struct AppKillDecision {
  static bool shouldKill(std::string_view bundleID, const std::vector<std::string>& blockedDomains);
};

// Which blocked processes have been blocked long enough to be killed, and the
// bookkeeping for the next round.
struct AppReapPlan {
  std::vector<std::int32_t> kill;
  // Exactly the processes of this round, so one that stops being blocked and comes back
  // starts a new grace.
  std::map<std::int32_t, double> firstSeen;

  // `now` and the times in `firstSeen` are on one clock that does not jump (the daemon
  // uses the uptime). A grace of 0 kills on first sight.
  static AppReapPlan decide(const std::vector<std::int32_t>& blockedPIDs,
                            const std::map<std::int32_t, double>& firstSeen, double now,
                            double graceSeconds);

  friend bool operator==(const AppReapPlan&, const AppReapPlan&) = default;
};

}  // namespace zorv
