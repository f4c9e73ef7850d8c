/*
 * Checks how the two home lookups treat $HOME: userHomeDirectory() takes it when it is an absolute
 * path and otherwise uses the password database, while processHomeDirectory() ignores it. Each
 * test changes the variable through a guard object that restores it on leaving.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "CaseNames.hpp"
#include "zorv/shared/HelperConstants.hpp"
#include "zorv/shared/PasswordDatabase.hpp"

namespace zorv {
namespace {

// Sets $HOME (or unsets it, for an absent value) for one test and puts it back after.
class HomeVariable {
 public:
  explicit HomeVariable(const std::optional<std::string>& value) {
    // Copied before the change, because setenv or unsetenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("HOME")) saved_ = old;
    value ? ::setenv("HOME", value->c_str(), 1) : ::unsetenv("HOME");
  }
  // An absent saved value means the variable was not set before, so it is unset again and not left
  // empty.
  ~HomeVariable() { saved_ ? ::setenv("HOME", saved_->c_str(), 1) : ::unsetenv("HOME"); }

 private:
  std::optional<std::string> saved_;
};

// The expected fallback: the current user's home if the entry exists and its path is absolute,
// otherwise "/".
std::string passwordDatabaseHome() {
  const auto entry = lookUpPasswordEntryById(::getuid());
  return entry && entry->homeDirectory.starts_with('/') ? entry->homeDirectory : "/";
}

struct HomeCase {
  std::string name;
  std::optional<std::string> home;
  // True if the result must be the value of home itself; such a case must have a home, as the test
  // dereferences it.
  bool followsHome;
};

class UserHomeDirectory : public ::testing::TestWithParam<HomeCase> {};

TEST_P(UserHomeDirectory, FollowsAnAbsoluteHomeElseThePasswordDatabase) {
  const HomeVariable home(GetParam().home);
  EXPECT_EQ(userHomeDirectory(),
            GetParam().followsHome ? *GetParam().home : passwordDatabaseHome());
}

INSTANTIATE_TEST_SUITE_P(Cases, UserHomeDirectory,
                         ::testing::Values(HomeCase{"an absolute home", "/tmp/zorv-home", true},
                                           HomeCase{"the root folder", "/", true},
                                           HomeCase{"no home", std::nullopt, false},
                                           HomeCase{"an empty home", "", false},
                                           HomeCase{"a relative home", "tmp/zorv-home", false}),
                         CaseNames::byName);

TEST(ProcessHomeDirectory, KeepsToThePasswordDatabaseWhateverHomeSays) {
  // Without an entry the expected value would be just "/", so the test insists on a real one
  // first.
  ASSERT_TRUE(lookUpPasswordEntryById(::getuid())) << "this process's user has no entry";
  const HomeVariable home(std::string("/tmp/zorv-home"));
  EXPECT_EQ(processHomeDirectory(), passwordDatabaseHome());
  EXPECT_EQ(userHomeDirectory(), "/tmp/zorv-home");
}

}  // namespace
}  // namespace zorv
