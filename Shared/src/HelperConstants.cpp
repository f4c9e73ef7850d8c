/*
 * Finds the home directory from the password database and $HOME, and builds the group container's
 * paths beneath it. The two lookups consult the same sources in opposite order; the cached paths
 * use the one that asks the database first.
 */
#include "zorv/shared/HelperConstants.hpp"

#include <unistd.h>

#include <cstdlib>

#include "zorv/shared/PasswordDatabase.hpp"

namespace zorv {

std::string processHomeDirectory() {
  // The password database first: a root daemon's environment is whatever started it.
  const auto entry = lookUpPasswordEntryById(::getuid());
  // Only an absolute path counts, so an empty or relative entry falls through to the next source.
  if (entry && entry->homeDirectory.starts_with('/')) return entry->homeDirectory;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  return "/";
}

std::string userHomeDirectory() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  const auto entry = lookUpPasswordEntryById(::getuid());
  if (entry && entry->homeDirectory.starts_with('/')) return entry->homeDirectory;
  return "/";
}

std::string HelperConstants::phaseNoteDir(const std::string& homeDirectory) {
  return groupContainerDir(homeDirectory);
}

std::string HelperConstants::groupContainerDir(const std::string& homeDirectory) {
  // Trailing slashes are cut so that the join below adds exactly one: "/Users/me//" becomes
  // "/Users/me", and "/" becomes empty.
  std::string dir = homeDirectory;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir == "/") dir.clear();
  return dir + "/Library/Group Containers/" + applicationGroup;
}

const std::string& HelperConstants::phaseNoteDir() {
  static const std::string dir = phaseNoteDir(processHomeDirectory());
  return dir;
}

const std::string& HelperConstants::filterPolicyFile() {
  static const std::string file = phaseNoteDir() + "/filter-policy.json";
  return file;
}

const std::string& HelperConstants::phaseNoteFile() {
  static const std::string file = phaseNoteDir() + "/phase.json";
  return file;
}

}  // namespace zorv
