#include "zorv/shared/HelperConstants.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace zorv {

std::string processHomeDirectory() {
  // The password database first: a root daemon's environment is whatever started it.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/')
    return found->pw_dir;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  return "/";
}

std::string HelperConstants::phaseNoteDir(const std::string& homeDirectory) {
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
