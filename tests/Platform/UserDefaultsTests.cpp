/*
 * Checks where user defaults are stored by changing HOME and XDG_CONFIG_HOME for the length of a
 * test, then comparing the resulting directory or the file written there. The environment belongs
 * to the whole process, so each change is held by a scoped object that undoes it when the test
 * body ends.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "CaseNames.hpp"
#include "TemporaryDirectory.hpp"
#include "zorv/platform/UserDefaults.hpp"

namespace zorv::platform {
namespace {

using zorv::testing::TemporaryDirectory;

// Sets an environment variable (or unsets it, for an absent value) for one test and puts
// it back after.
class Variable {
 public:
  Variable(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // Copied into a string before set() runs, since setenv may invalidate the pointer getenv
    // returned. A variable that was unset leaves saved_ empty, so the destructor unsets it again.
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    set(value);
  }
  ~Variable() { set(saved_); }

 private:
  void set(const std::optional<std::string>& value) {
    // An empty string still sets the variable, while nullopt removes it; the final 1 overwrites an
    // existing value.
    value ? ::setenv(name_.c_str(), value->c_str(), 1) : ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> saved_;
};

struct PlaceCase {
  std::string name;
  std::optional<std::string> configHome;
  std::string expected;
};

class UserDefaultsPlaceTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(UserDefaultsPlaceTest, FollowsTheBaseDirectoryRules) {
  // Pins the fallback, so that "cfg" gives /home/someone/.config/zorv on every machine.
  const Variable home("HOME", "/home/someone");
  const Variable configHome("XDG_CONFIG_HOME", GetParam().configHome);
  EXPECT_EQ(userDefaultsDirectory(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Environments, UserDefaultsPlaceTest,
    ::testing::Values(PlaceCase{"an absolute config home", "/srv/cfg", "/srv/cfg/zorv"},
                      PlaceCase{"no config home", std::nullopt, "/home/someone/.config/zorv"},
                      PlaceCase{"an empty config home", "", "/home/someone/.config/zorv"},
                      PlaceCase{"a relative config home is ignored", "cfg",
                                "/home/someone/.config/zorv"}),
    CaseNames::byName);

TEST(SuiteUserDefaultsTest, TheMainApplicationsSuiteIsOneStoreInThatFolder) {
  TemporaryDirectory temp;
  // Declared after temp, so the variable is restored before the directory object is destroyed.
  const Variable configHome("XDG_CONFIG_HOME", temp.path().string());
  suiteUserDefaults()->setString("token", "abc");
  EXPECT_TRUE(std::filesystem::is_regular_file(temp / "zorv" / "app.zorv.lockdown.plist"));
  EXPECT_EQ(suiteUserDefaults()->string("token"), "abc");
}

}  // namespace
}  // namespace zorv::platform
