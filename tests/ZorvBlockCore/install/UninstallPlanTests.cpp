/*
 * Checks which paths an uninstall lists and which of them it may delete. A plan is built from one
 * home string: the root paths stay the same for each home, and the user paths are that string with
 * fixed endings. Two tests then guard removal: isZorvOwned judges the form of a path by itself,
 * and permitsRemoval also wants the path to be in the plan. Paths are compared as text, so
 * spelling and order in the lists matter.
 */
#include <gtest/gtest.h>

#include "zorv/install/UninstallPlan.hpp"

namespace zorv {
namespace {

TEST(UninstallPlan, ListsTheInstallationForOneHome) {
  const UninstallPlan plan = UninstallPlan::make("/Users/ana");
  using Paths = std::vector<std::string>;
  struct Case {
    const char* name;
    // Refers into the plan instead of copying, so the plan has to outlive the table.
    const Paths& actual;
    Paths expected;
  };
  const Case cases[] = {
      {"root paths",
       plan.rootPaths,
       {
           "/Library/Application Support/Zorv",
           "/Library/PrivilegedHelperTools/app.zorv.lockdownd",
           "/Library/LaunchDaemons/app.zorv.lockdownd.plist",
           "/Library/PrivilegedHelperTools/app.zorv.lockdown.filter",
           "/etc/systemd/system/app.zorv.lockdownd.service",
           "/etc/systemd/system/app.zorv.lockdown.filter.service",
           "/var/log/app.zorv.lockdownd.log",
           "/var/log/app.zorv.lockdown.filter.log",
       }},
      {"user paths",
       plan.userPaths,
       {
           "/Users/ana/Library/LaunchAgents/app.zorv.lockdown.blocker.plist",
           "/Users/ana/Library/Group Containers/K7PQ2XW9MD.group.app.zorv.lockdown",
           "/Users/ana/Library/Application Support/Zorv",
           "/Users/ana/Library/Application Support/Google/Chrome/NativeMessagingHosts/"
           "app.zorv.lockdown.json",
           "/Users/ana/Library/Preferences/app.zorv.lockdown.plist",
           "/Users/ana/Library/Saved Application State/app.zorv.lockdown.savedState",
           "/Users/ana/.config/systemd/user/app.zorv.lockdown.blocker.service",
           "/Users/ana/.config/systemd/user/default.target.wants/app.zorv.lockdown.blocker.service",
           "/Users/ana/.config/autostart/app.zorv.lockdown.blocker.desktop",
           "/Users/ana/.config/chromium/NativeMessagingHosts/app.zorv.lockdown.json",
           "/Users/ana/.config/google-chrome/NativeMessagingHosts/app.zorv.lockdown.json",
           "/Users/ana/.config/zorv",
       }},
      {"what starts the agent",
       plan.userAgentPaths,
       {
           "/Users/ana/Library/LaunchAgents/app.zorv.lockdown.blocker.plist",
           "/Users/ana/.config/systemd/user/app.zorv.lockdown.blocker.service",
           "/Users/ana/.config/systemd/user/default.target.wants/app.zorv.lockdown.blocker.service",
           "/Users/ana/.config/autostart/app.zorv.lockdown.blocker.desktop",
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Vector equality also checks the order, so moving an entry fails here just as adding one
    // does.
    EXPECT_EQ(c.actual, c.expected);
    // A new entry must carry the name in its last component, or permitsRemoval would have to let
    // through something that isZorvOwned refuses.
    for (const std::string& path : c.actual) EXPECT_TRUE(UninstallPlan::isZorvOwned(path)) << path;
  }
  EXPECT_EQ(plan.rootLaunchdLabel, "app.zorv.lockdownd");
  // Each label is the file name of its plist without the .plist ending, and the two have to change
  // together.
  EXPECT_EQ(plan.userLaunchdLabel, "app.zorv.lockdown.blocker");
  // The plist has to stay first in the user list for this to hold.
  EXPECT_EQ(plan.userAgentPlistPath, plan.userPaths[0]);
  EXPECT_EQ(UninstallPlan::make("/Users/bo").rootPaths, plan.rootPaths);
}

TEST(UninstallPlan, PermitsRemovalOfItsOwnPathsOnly) {
  const UninstallPlan plan = UninstallPlan::make("/Users/ana");
  for (const auto* list : {&plan.rootPaths, &plan.userPaths, &plan.userAgentPaths})
    for (const std::string& path : *list) EXPECT_TRUE(plan.permitsRemoval(path)) << path;

  // The match is exact: a trailing slash, a child, a parent or another letter case is refused.
  // Several of these, such as /tmp/zorv and the folder under /Users/bo, would pass isZorvOwned,
  // which shows that a fitting name is not enough without a place in the plan.
  for (const char* path : {
           "/Library/Application Support/Zorv/",
           "/Library/Application Support/Zorv/lockdown.json",
           "/Library/Application Support",
           "/Users/ana/Library/Application Support/zorv",
           "/Users/bo/Library/Application Support/Zorv",
           "/Applications/Zorv.app",
           "/tmp/zorv",
           "/etc/systemd/system/multi-user.target.wants/app.zorv.lockdownd.service",
           "/Users/ana/.config/zorv/app.zorv.lockdown",
           "",
       }) {
    EXPECT_FALSE(plan.permitsRemoval(path)) << path;
  }
}

TEST(UninstallPlan, AHomeWithADoubleSlashStillPassesButOneWithDotDotPassesNothing) {
  // The home is joined as given, without tidying, so its trailing slash and the slash of the
  // ending both remain. Empty components do no harm to the ownership test.
  const UninstallPlan slashed = UninstallPlan::make("/Users/ana/");
  EXPECT_EQ(slashed.userPaths[2], "/Users/ana//Library/Application Support/Zorv");
  for (const std::string& path : slashed.userPaths)
    EXPECT_TRUE(slashed.permitsRemoval(path)) << path;

  // These paths are in the plan's own lists and are still refused, because a .. component could
  // lead out of the home. The root paths do not contain the home, so they keep passing.
  const UninstallPlan climbing = UninstallPlan::make("/Users/ana/..");
  for (const auto* list : {&climbing.userPaths, &climbing.userAgentPaths})
    for (const std::string& path : *list) EXPECT_FALSE(climbing.permitsRemoval(path)) << path;
  for (const std::string& path : climbing.rootPaths) EXPECT_TRUE(climbing.permitsRemoval(path));
}

TEST(UninstallPlan, IsZorvOwned) {
  struct Case {
    const char* path;
    bool owned;
  };
  // A path is owned when it starts with a slash, has no component equal to .. and its last
  // component contains the name in any letter case. A trailing slash leaves that last component
  // empty, so /x/zorv/ fails, and a match in a parent folder does not count.
  for (const Case c : {
           Case{"/Library/Application Support/Zorv", true},
           Case{"/x/ZORV", true},
           Case{"/x/app.zOrV.lockdownd.plist", true},
           Case{"/zorv", true},
           Case{"//x//zorv", true},
           Case{"/Library/LaunchDaemons", false},
           Case{"/Library/Zorv/LaunchDaemons", false},
           Case{"/x/zorv/", false},
           Case{"/", false},
           Case{"", false},
           Case{"Library/zorv", false},
           Case{"./zorv", false},
           Case{"/x/../zorv", false},
           Case{"/x/zorv/..", false},
           Case{"/../zorv", false},
           Case{"/x/..zorv", true},  // a name, not a step up
           Case{"/x/zo rv", false},
       }) {
    EXPECT_EQ(UninstallPlan::isZorvOwned(c.path), c.owned) << c.path;
  }
}

}  // namespace
}  // namespace zorv
