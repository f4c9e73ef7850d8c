/*
 * Decides which running applications belong to blocked web domains and when their processes are
 * due to be killed. Each domain is reduced to a table key and looked up in a fixed table of bundle
 * identifiers, and a safelist overrides whatever the table says. blockedBundleIDs gives the whole
 * set while shouldTerminate answers for one identifier by a shorter route, so their rules must
 * change together. AppReapPlan works apart from this on process ids and times, adding a grace
 * period before the kill.
 */
#include "zorv/apps/AppBlockPolicy.hpp"

#include <algorithm>

#include "zorv/text/Unicode.hpp"

namespace zorv {
namespace {

// The table key a blocked domain looks up, written into `key` so that a long domain
// list costs no allocation per name.
std::string_view siteKey(const std::string& domain, std::string& key) {
  bool ascii = true;
  key.assign(domain);
  for (char& c : key) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Non-ASCII names start over from the original domain, because the byte loop folds only A to Z.
  if (!ascii) key = Unicode::lowercased(domain);
  std::string_view view = key;
  if (view.starts_with("www.")) view.remove_prefix(4);
  return view;
}

}  // namespace

const AppBlockPolicy::IdentifierSet& AppBlockPolicy::protectedBrowserBundleIDs() {
  static const IdentifierSet browsers = {
      "com.apple.Safari",        "com.apple.SafariTechnologyPreview",
      "com.google.Chrome",       "com.google.Chrome.canary",
      "com.google.Chrome.beta",  "company.thebrowser.Browser",
      "com.brave.Browser",       "com.microsoft.edgemac",
      "com.operasoftware.Opera", "com.vivaldi.Vivaldi",
      "org.chromium.Chromium",   "org.mozilla.firefox",
      "org.mozilla.nightly",
  };
  return browsers;
}

const AppBlockPolicy::AppTable& AppBlockPolicy::appsByDomain() {
  static const AppTable table = {
      {"slack.com", {"com.tinyspeck.slackmacgap"}},
      {"discord.com", {"com.hnc.Discord"}},
      {"spotify.com", {"com.spotify.client"}},
      {"steampowered.com", {"com.valvesoftware.steam"}},
      {"steamcommunity.com", {"com.valvesoftware.steam"}},
      {"telegram.org", {"ru.keepcoder.Telegram"}},
      {"whatsapp.com", {"net.whatsapp.WhatsApp"}},
      {"twitter.com", {"maccatalyst.com.atebits.Tweetie2"}},
      {"x.com", {"maccatalyst.com.atebits.Tweetie2"}},
      {"netflix.com", {"com.netflix.Netflix"}},
  };
  return table;
}

const AppBlockPolicy::IdentifierSet& AppBlockPolicy::systemSafelist() {
  static const IdentifierSet safelist = [] {
    IdentifierSet ids = {
        "app.zorv.lockdown",        "app.zorv.lockdown.blocker", "app.zorv.lockdown.filter",
        "app.zorv.lockdown.safari", "com.apple.finder",          "com.apple.dock",
        "com.apple.loginwindow",    "com.apple.systemuiserver",  "com.apple.controlcenter",
        "com.apple.WindowManager",
    };
    // Adding the browsers here means that even a table row naming one could not get it closed.
    ids.insert(protectedBrowserBundleIDs().begin(), protectedBrowserBundleIDs().end());
    return ids;
  }();
  return safelist;
}

AppBlockPolicy::IdentifierSet AppBlockPolicy::blockedBundleIDs(
    const std::vector<std::string>& domains) {
  IdentifierSet ids;
  const AppTable& table = appsByDomain();
  std::string buffer;
  for (const std::string& domain : domains) {
    // The view from siteKey is used up by find before the next round overwrites the buffer.
    if (const auto row = table.find(siteKey(domain, buffer)); row != table.end())
      ids.insert(row->second.begin(), row->second.end());
  }
  // Removal comes after all domains are collected, so a later row cannot bring a safelisted
  // identifier back.
  for (const std::string& safe : systemSafelist()) ids.erase(safe);
  return ids;
}

std::vector<std::string> AppBlockPolicy::domainsNamingApplications(
    const std::vector<std::string>& domains) {
  const AppTable& table = appsByDomain();
  std::vector<std::string> naming;
  std::string buffer;
  // Returns the domains as they were given, not their keys, in input order and with duplicates
  // kept.
  for (const std::string& domain : domains)
    if (table.contains(siteKey(domain, buffer))) naming.push_back(domain);
  return naming;
}

bool AppBlockPolicy::shouldTerminate(std::string_view bundleID,
                                     const std::vector<std::string>& blockedDomains) {
  if (systemSafelist().contains(bundleID)) return false;
  // Called for every running application on every refresh: an identifier that no row
  // names can be answered without reading the domain list.
  static const IdentifierSet named = [] {
    IdentifierSet ids;
    // Gathers the identifiers of all rows once; the table is constant, so the set cannot go stale.
    for (const auto& [domain, row] : appsByDomain()) ids.insert(row.begin(), row.end());
    return ids;
  }();
  if (!named.contains(bundleID)) return false;
  // Not safelisted, so selected exactly when some domain's row names it.
  const AppTable& table = appsByDomain();
  std::string buffer;
  for (const std::string& domain : blockedDomains) {
    const auto row = table.find(siteKey(domain, buffer));
    if (row != table.end() &&
        std::find(row->second.begin(), row->second.end(), bundleID) != row->second.end())
      return true;
  }
  return false;
}

bool AppKillDecision::shouldKill(std::string_view bundleID,
                                 const std::vector<std::string>& blockedDomains) {
  return AppBlockPolicy::shouldTerminate(bundleID, blockedDomains);
}

// The new firstSeen holds only the processes blocked now, so one that drops out loses its time and
// starts a new grace period if it returns. Passing plan.firstSeen into the next call carries the
// times on. With a grace of 5 and a first sighting at 100, a call at 104 waits and one at 105
// kills.
AppReapPlan AppReapPlan::decide(const std::vector<std::int32_t>& blockedPIDs,
                                const std::map<std::int32_t, double>& firstSeen, double now,
                                double graceSeconds) {
  AppReapPlan plan;
  for (const std::int32_t pid : blockedPIDs) {
    const auto known = firstSeen.find(pid);
    // A process not seen before starts at now, so its age is 0 and it is killed at once only when
    // the grace is zero or negative.
    const double seen = known == firstSeen.end() ? now : known->second;
    plan.firstSeen[pid] = seen;
    // Written so that an unreadable time (NaN) never kills.
    if (graceSeconds <= now - seen) plan.kill.push_back(pid);
  }
  return plan;
}

}  // namespace zorv
