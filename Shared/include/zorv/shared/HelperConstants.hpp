#pragma once

#include <string>

namespace zorv {

// Where the programs reach the daemon and where the shared files lie. The paths are the
// installation's own; a program running under a root prefix resolves them through it.
struct HelperConstants {
  static constexpr const char* machServiceName = "app.zorv.lockdownd";
  static constexpr const char* stateDir = "/Library/Application Support/Zorv";
  static constexpr const char* stateFile = "/Library/Application Support/Zorv/lockdown.json";

  // The signing team that names the group container, and the group itself.
  static constexpr const char* teamIdentifier = "K7PQ2XW9MD";
  static constexpr const char* applicationGroup = "K7PQ2XW9MD.group.app.zorv.lockdown";

  // Under the running process's home directory, fixed on first use for the life of the
  // process.
  static const std::string& phaseNoteDir();
  static const std::string& filterPolicyFile();
  static const std::string& phaseNoteFile();

  // The phase-note directory under a given home directory.
  static std::string phaseNoteDir(const std::string& homeDirectory);
};

// The home directory of the running process: its user's entry in the password database,
// else $HOME, else "/".
std::string processHomeDirectory();

}  // namespace zorv
