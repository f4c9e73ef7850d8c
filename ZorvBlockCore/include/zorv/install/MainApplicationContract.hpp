#pragma once

#include <string_view>

namespace zorv {

// What the rest of the system relies on from the main application, which is built
// elsewhere: where it is installed, how it is identified and whose signature it carries.
struct MainApplicationContract {
  static constexpr std::string_view bundleIdentifier = "app.zorv.lockdown";
  // The only place the daemon's install script and its self-cleanup accept.
  static constexpr std::string_view installedPath = "/Applications/Zorv.app";
  // The signing team shared by the application, the agent and the daemon.
  static constexpr std::string_view signingTeamIdentifier = "K7PQ2XW9MD";
  static constexpr std::string_view applicationGroup = "K7PQ2XW9MD.group.app.zorv.lockdown";
  // The daemon executable inside the bundle, and the identifier it is signed with.
  static constexpr std::string_view helperExecutable = "Contents/MacOS/ZorvLockdownHelper";
  static constexpr std::string_view helperSigningIdentifier = "app.zorv.lockdownhelper";

  // The browser extension its native-messaging host serves, as the browser names it (32
  // letters a-p, from the extension's public key); the install allows others besides.
  static constexpr std::string_view browserExtensionIdentifier = "mkpldfbjgcnhlhaoicdpgnpjbmfkhbfb";

  // The files it writes for the others to read, and those it reads back.
  // In the user's "/Library/Application Support/Zorv" folder:
  static constexpr std::string_view blockMessageFile = "block-message.txt";
  static constexpr std::string_view automationStatusFile = "automation-status.json";
  // In the group container:
  static constexpr std::string_view bridgeStateFile = "bridge-state.json";
  static constexpr std::string_view bridgeEventsFile = "bridge-events.jsonl";
  // The loopback bridge it serves, and the user defaults suite that holds the account's
  // bearer token.
  static constexpr int bridgePort = 17365;
  static constexpr std::string_view userDefaultsSuite = "app.zorv.lockdown";
  // Keys of that suite. The signed-in account's bearer token, a text the application
  // writes at sign-in and removes at sign-out; the agent only reads it.
  static constexpr std::string_view bearerTokenKey = "zorv.account.bearerToken";
  // This installation's identifier, a UUID text made once by whichever program needs it
  // first and then kept; the agent sends it as the origin of every sync.
  static constexpr std::string_view deviceIdentifierKey = "zorv.deviceIdentifier";
};

}  // namespace zorv
