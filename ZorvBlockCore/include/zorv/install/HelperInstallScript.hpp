#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorv {

// The shell script the main application runs as root to install the programs that run as
// root: the daemon and the content filter, their launchd property list and their systemd
// units. It refuses to write through a symbolic link or a directory others can write,
// installs only copies taken from a bundle that root owns and nobody else can write, and
// replaces the installed files by renames. Where systemd runs it enables and starts the
// units; elsewhere it starts both programs itself (inside a root, the daemon alone) and
// says so.
struct HelperInstallScript {
  static constexpr std::string_view destination =
      "/Library/PrivilegedHelperTools/app.zorv.lockdownd";

  // The script, only for the one accepted location of the application (exact text: no
  // trailing slash, no other letter case).
  [[nodiscard]] static std::optional<std::string> make(std::string_view appPath);

  // The same script for an installation inside `root` (tests, `make install ROOT=DIR`):
  // every path lies inside it, the daemon is started with `--root`, and what would reach
  // the machine's service manager, firewall or packet queue (the content filter, which
  // no prefix confines) is recorded in ROOT/recorded-commands instead of run;
  // ROOT/run/systemd/system present stands for a running systemd. Absent
  // unless `root` is a plain absolute path (letters, digits and "/._-" only, no "." or
  // ".." piece, no trailing slash) other than "/", so that it cannot change what any
  // command of the script does.
  [[nodiscard]] static std::optional<std::string> make(std::string_view appPath,
                                                       std::string_view root);

  static bool isPlainRoot(std::string_view root);
};

// The script the console user runs with the user's own rights: the agent's systemd user
// unit (enabled where the user's service manager answers) and its XDG autostart entry,
// which starts the agent at login where no user manager runs it, and the browsers'
// native-messaging manifests naming the installed host. Files go under $HOME, each
// written beside its target and renamed into place.
struct UserInstallScript {
  // `extensionIds`: the browser extensions allowed to start the host, each 32 letters
  // a–p, separated by blanks. Absent for any other application path, a root that is not
  // plain (as above; empty for the machine) or an extension id of another form.
  [[nodiscard]] static std::optional<std::string> make(std::string_view appPath,
                                                       std::string_view root,
                                                       std::string_view extensionIds);
  static bool isExtensionId(std::string_view id);
};

}  // namespace zorv
