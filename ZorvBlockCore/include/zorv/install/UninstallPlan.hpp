#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorv {

// Everything an uninstall removes for one user, and the test every removal passes
// first: nothing outside these fixed lists is ever deleted.
struct UninstallPlan {
  // The daemon's state directory, its executable and its launchd file.
  std::vector<std::string> rootPaths;
  // The agent's launch-agent file, the shared group container, the support directory,
  // the browser's native-messaging manifest, the application's preferences and its
  // saved window state, each under the user's home directory.
  std::vector<std::string> userPaths;
  std::string rootLaunchdLabel;
  std::string userLaunchdLabel;
  std::string userAgentPlistPath;

  // The home directory is joined by plain concatenation.
  static UninstallPlan make(std::string_view homeDir);

  // Exactly one of the plan's paths (whole-text equality) and ours by name.
  bool permitsRemoval(std::string_view path) const;
  // Absolute, not ending in "/", no ".." segment, and the product word in the last
  // component in any letter case.
  static bool isZorvOwned(std::string_view path);

  friend bool operator==(const UninstallPlan&, const UninstallPlan&) = default;
};

}  // namespace zorv
