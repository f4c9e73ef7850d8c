/*
 * Builds the fixed lists of paths an uninstall covers and answers whether a single path may be
 * removed. A removal has to pass two separate tests: the path is listed in the plan that make
 * built, and its own form passes isZorvOwned. macOS and Linux paths share one plan, with no
 * platform check, so a listed path need not exist.
 */
#include "zorv/install/UninstallPlan.hpp"

#include <algorithm>

#include "zorv/install/LinuxInstallation.hpp"
#include "zorv/install/MainApplicationContract.hpp"
#include "zorv/text/Unicode.hpp"

namespace zorv {
namespace {

constexpr std::string_view agentPlist = "/Library/LaunchAgents/app.zorv.lockdown.blocker.plist";

}  // namespace

// homeDir is joined to suffixes such as agentPlist that begin with a slash, so it must not end in
// one: the doubled slash would no longer equal the usual spelling in permitsRemoval.
UninstallPlan UninstallPlan::make(std::string_view homeDir) {
  const std::string home(homeDir);
  UninstallPlan plan;
  plan.rootPaths = {
      "/Library/Application Support/Zorv",
      "/Library/PrivilegedHelperTools/app.zorv.lockdownd",
      "/Library/LaunchDaemons/app.zorv.lockdownd.plist",
      std::string(LinuxInstallation::filterDestination),
      std::string(LinuxInstallation::daemonUnit),
      std::string(LinuxInstallation::filterUnit),
      std::string(LinuxInstallation::daemonLog),
      std::string(LinuxInstallation::filterLog),
  };
  plan.userPaths = {
      home + std::string(agentPlist),
      home + "/Library/Group Containers/" + std::string(MainApplicationContract::applicationGroup),
      home + "/Library/Application Support/Zorv",
      home +
          "/Library/Application Support/Google/Chrome/NativeMessagingHosts/app.zorv.lockdown.json",
      home + "/Library/Preferences/app.zorv.lockdown.plist",
      home + "/Library/Saved Application State/app.zorv.lockdown.savedState",
      home + std::string(LinuxInstallation::agentUnit),
      home + std::string(LinuxInstallation::agentUnitLink),
      home + std::string(LinuxInstallation::agentAutostart),
      home + std::string(LinuxInstallation::chromiumManifest),
      home + std::string(LinuxInstallation::chromeManifest),
      home + std::string(LinuxInstallation::userSettings),
  };
  plan.rootLaunchdLabel = "app.zorv.lockdownd";
  plan.userLaunchdLabel = "app.zorv.lockdown.blocker";
  plan.userAgentPlistPath = home + std::string(agentPlist);
  // These paths repeat entries of userPaths. permitsRemoval doesn't consult this list, so a path
  // added only here would be refused.
  plan.userAgentPaths = {
      plan.userAgentPlistPath,
      home + std::string(LinuxInstallation::agentUnit),
      home + std::string(LinuxInstallation::agentUnitLink),
      home + std::string(LinuxInstallation::agentAutostart),
  };
  return plan;
}

// The match is on the exact text: a file inside a listed directory is refused, as is another
// spelling of a listed path.
bool UninstallPlan::permitsRemoval(std::string_view path) const {
  const auto listed = [path](const std::vector<std::string>& paths) {
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  };
  return (listed(rootPaths) || listed(userPaths)) && isZorvOwned(path);
}

// Only the last segment has to carry the name: "/Library/Application Support/Zorv" passes,
// "/Library/Zorv/cache" does not.
bool UninstallPlan::isZorvOwned(std::string_view path) {
  if (!path.starts_with('/') || path.ends_with('/')) return false;
  std::string_view last;
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = path.find('/', begin);
    const std::string_view segment =
        path.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    // A ".." at any depth is refused, because the path would then lead somewhere other than its
    // text suggests. A name like "a..b" is not affected.
    if (segment == "..") return false;
    if (end == std::string_view::npos) {
      last = segment;
      break;
    }
    begin = end + 1;
  }
  return Unicode::lowercased(last).find("zorv") != std::string::npos;
}

}  // namespace zorv
