/*
 * Locates the user's settings directory and opens a named suite's store in it.
 */
#include "zorv/platform/UserDefaults.hpp"

#include <cstdlib>
#include <string>

#include "zorv/shared/HelperConstants.hpp"

namespace zorv::platform {

std::filesystem::path userDefaultsDirectory() {
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative value counts as unset; /tmp/c gives /tmp/c/zorv.
  if (configHome && configHome[0] == '/') return std::filesystem::path(configHome) / "zorv";
  return std::filesystem::path(userHomeDirectory()) / ".config" / "zorv";
}

std::unique_ptr<StoreUserDefaults> suiteUserDefaults(std::string_view suite) {
  return std::make_unique<StoreUserDefaults>(userDefaultsDirectory(), std::string(suite));
}

}  // namespace zorv::platform
