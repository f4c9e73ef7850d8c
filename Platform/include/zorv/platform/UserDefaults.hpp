#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "zorv/install/MainApplicationContract.hpp"
#include "zorv/storage/UserDefaults.hpp"

namespace zorv::platform {

// The interface lives in the core, whose account rules read and write it; here is where
// a user's suites lie on this system.
using UserDefaults = zorv::UserDefaults;

// The folder of the user's Zorv settings: $XDG_CONFIG_HOME/zorv when that is an absolute
// path (a relative one is ignored, as the base-directory rules say), else ~/.config/zorv,
// with the home from $HOME or the password database.
std::filesystem::path userDefaultsDirectory();

// The defaults of `suite`, kept in that folder as the shared store `suite` (suite.plist
// with its .commit, .backup, .lock and .recovery companions, all 0600).
std::unique_ptr<StoreUserDefaults> suiteUserDefaults(
    std::string_view suite = MainApplicationContract::userDefaultsSuite);

}  // namespace zorv::platform
