#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorv {

// The shell script the main application runs as root to install the daemon. It refuses
// to write through a symbolic link or a directory others can write, installs only a
// copy signed by our team as the daemon, and replaces the installed files by renames.
struct HelperInstallScript {
  static constexpr std::string_view destination =
      "/Library/PrivilegedHelperTools/app.zorv.lockdownd";

  // The script, only for the one accepted location of the application (exact text: no
  // trailing slash, no other letter case).
  [[nodiscard]] static std::optional<std::string> make(std::string_view appPath);
};

}  // namespace zorv
