#pragma once

#include <string>

namespace zorv {

// Where the programs reach the daemon and where the shared files lie. The paths are the
// installation's own; a program running under a root prefix resolves them through it.
struct HelperConstants {
  static constexpr const char* machServiceName = "app.zorv.lockdownd";
  // The daemon's one serial queue, on which every operation, tick and uninstall step runs.
  static constexpr const char* stateQueueLabel = "app.zorv.lockdownd.state";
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

  // The application group's container under a given home directory, where the phase
  // note, the filter policy and the bridge files lie.
  static std::string groupContainerDir(const std::string& homeDirectory);
  // The phase-note directory under a given home directory: the group container.
  static std::string phaseNoteDir(const std::string& homeDirectory);
};

// The home directory of the running process: its user's entry in the password database,
// else $HOME, else "/". For the root daemon and the filter, whose environment is whatever
// started them.
std::string processHomeDirectory();

// The home directory of a program that runs for its user (the agent, the native-messaging
// host): $HOME when it is an absolute path, else the user's entry in the password
// database, else "/". Such a program follows its user's environment, as the user's other
// programs do.
std::string userHomeDirectory();

}  // namespace zorv
