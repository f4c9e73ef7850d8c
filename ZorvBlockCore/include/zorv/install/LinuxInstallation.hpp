#pragma once

#include <cstddef>
#include <string_view>

namespace zorv {

// Where an installation on Linux keeps what macOS keeps in launchd's folders and in the
// user's Library, beside the fixed paths the rest of the system already names.
struct LinuxInstallation {
  // Inside the application bundle (MainApplicationContract::installedPath).
  static constexpr std::string_view controlExecutable = "Contents/MacOS/zorvctl";
  static constexpr std::string_view filterExecutable = "Contents/MacOS/ZorvContentFilter";
  static constexpr std::string_view hostExecutable = "Contents/MacOS/zorv-nm-host";
  static constexpr std::string_view agentBundle = "Contents/Library/LoginItems/ZorvBlocker.app";
  static constexpr std::string_view agentExecutable =
      "Contents/Library/LoginItems/ZorvBlocker.app/Contents/MacOS/ZorvBlocker";

  // The jobs, by the labels launchd would know them by; systemd knows each as LABEL.service.
  static constexpr std::string_view daemonLabel = "app.zorv.lockdownd";
  static constexpr std::string_view filterLabel = "app.zorv.lockdown.filter";
  static constexpr std::string_view agentLabel = "app.zorv.lockdown.blocker";

  // Root's files. The filter runs from a copy beside the daemon's, so that a deleted
  // application leaves a filter that can still take its rules away.
  static constexpr std::string_view filterDestination =
      "/Library/PrivilegedHelperTools/app.zorv.lockdown.filter";
  static constexpr std::string_view daemonUnit = "/etc/systemd/system/app.zorv.lockdownd.service";
  static constexpr std::string_view filterUnit =
      "/etc/systemd/system/app.zorv.lockdown.filter.service";
  // Where a daemon and a filter started without systemd write their lines.
  static constexpr std::string_view daemonLog = "/var/log/app.zorv.lockdownd.log";
  static constexpr std::string_view filterLog = "/var/log/app.zorv.lockdown.filter.log";

  // The users whose files the installation wrote, one decimal user id a line, written by
  // root alone into the daemon's root-only state folder: where nobody sits at the console
  // the uninstall finds them here, and no user can add a name to it.
  static constexpr std::string_view installedUsers =
      "/Library/Application Support/Zorv/installed-users";
  // How many of its lines the uninstall takes, and how long the file may be.
  static constexpr std::size_t installedUsersLimit = 64;
  // The folders on the way to the installation's files that were not there before the
  // first install (machine paths, one a line), written by the install like the users' record:
  // the uninstall removes those of them that are left empty.
  static constexpr std::string_view createdFolders =
      "/Library/Application Support/Zorv/created-folders";
  static constexpr std::size_t createdFoldersBytes = 65536;
  static constexpr std::size_t installedUsersBytes = 4096;
  // The client on everyone's PATH: a link to the bundle's own, which the daemon's client
  // check judges by the program it leads to.
  static constexpr std::string_view controlLink = "/usr/local/bin/zorvctl";

  // Under the user's home directory.
  static constexpr std::string_view agentUnit =
      "/.config/systemd/user/app.zorv.lockdown.blocker.service";
  static constexpr std::string_view agentUnitLink =
      "/.config/systemd/user/default.target.wants/app.zorv.lockdown.blocker.service";
  static constexpr std::string_view agentAutostart =
      "/.config/autostart/app.zorv.lockdown.blocker.desktop";
  static constexpr std::string_view chromiumManifest =
      "/.config/chromium/NativeMessagingHosts/app.zorv.lockdown.json";
  static constexpr std::string_view chromeManifest =
      "/.config/google-chrome/NativeMessagingHosts/app.zorv.lockdown.json";
  // The user defaults suite's folder where XDG_CONFIG_HOME is not set.
  static constexpr std::string_view userSettings = "/.config/zorv";
};

}  // namespace zorv
