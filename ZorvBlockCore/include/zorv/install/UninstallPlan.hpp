#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorv {

// Everything an uninstall removes for one user, and the test every removal passes
// first: nothing outside these fixed lists is ever deleted.
struct UninstallPlan {
  // The daemon's state directory, its executable and its launchd file; then what a Linux
  // installation adds beside them: the filter's copy, the daemon's and the filter's
  // systemd units, and the logs both write where no systemd keeps their lines.
  std::vector<std::string> rootPaths;
  // The agent's launch-agent file, the shared group container, the support directory,
  // the browser's native-messaging manifest, the application's preferences and its
  // saved window state; then the Linux stand-ins: the agent's user unit and the link that
  // enables it, its autostart entry, the manifests Chromium and Chrome read, and the
  // folder of the user defaults suite. Each under the user's home directory.
  std::vector<std::string> userPaths;
  std::string rootLaunchdLabel;
  std::string userLaunchdLabel;
  std::string userAgentPlistPath;
  // What starts the agent at login: the launch-agent file, and on Linux the user unit,
  // its enable link and the autostart entry. The main application's uninstall takes
  // these and leaves the user's other files. Each is one of `userPaths`.
  std::vector<std::string> userAgentPaths;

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
