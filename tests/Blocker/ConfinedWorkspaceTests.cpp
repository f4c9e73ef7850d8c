/*
 * Checks that a workspace confined to a root lists, finds and signals only applications whose
 * executable lies under that root. The fixture wraps a recording stub holding three applications,
 * so a test can compare the wrapper's answers with what the stub holds and which signals reached
 * it. One test covers the listing and lookup calls, the other the two signalling calls.
 */
#include "zorv/blocker/ConfinedWorkspace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv {
namespace {

using platform::RunningApplication;

// Hands back what it was given and records what it was asked to signal.
class ListedWorkspace final : public platform::Workspace {
 public:
  std::vector<RunningApplication> apps;
  std::vector<std::string> signalled;

  std::vector<RunningApplication> runningApplications() override { return apps; }
  std::vector<RunningApplication> launchedSinceLastLook() override { return apps; }
  bool isRunning(std::string_view id) override {
    for (const auto& app : apps)
      if (app.bundleIdentifier == id) return true;
    return false;
  }
  // Succeeds for whatever it is given, as `forceTerminate` does, so a false seen through the
  // wrapper can't have come from here.
  bool terminate(const RunningApplication& app) override {
    signalled.push_back("TERM " + app.executable);
    return true;
  }
  bool forceTerminate(const RunningApplication& app) override {
    signalled.push_back("KILL " + app.executable);
    return true;
  }
};

class ConfinedWorkspaceTest : public ::testing::Test {
 protected:
  ConfinedWorkspaceTest() {
    // The first two share a bundle identifier, so only the path tells them apart. The list is
    // filled after `confined` is built, so the wrapper has to ask `inner` at the time of each
    // call.
    inner.apps = {{1, "/tmp/r/Applications/Slack.app/Contents/MacOS/Slack",
                   "com.tinyspeck.slackmacgap", "Slack"},
                  {2, "/usr/lib/slack/slack", "com.tinyspeck.slackmacgap", "slack"},
                  {3, "/tmp/r-rival/Zorv.app/Contents/MacOS/Zorv", "app.zorv.lockdown", "Zorv"}};
  }
  // Must stay declared before `confined`, which is constructed around it.
  ListedWorkspace inner;
  ConfinedWorkspace confined{inner, platform::RootPrefix("/tmp/r")};
};

TEST_F(ConfinedWorkspaceTest, SeesOnlyTheApplicationsInsideTheRoot) {
  const auto running = confined.runningApplications();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].pid, 1);
  EXPECT_EQ(confined.launchedSinceLastLook(), running);
  EXPECT_TRUE(confined.isRunning("com.tinyspeck.slackmacgap"));
  // A prefix of the root's name is not inside it.
  EXPECT_FALSE(confined.isRunning("app.zorv.lockdown"));
}

TEST_F(ConfinedWorkspaceTest, NeverSignalsAnApplicationOutsideTheRoot) {
  EXPECT_TRUE(confined.terminate(inner.apps[0]));
  EXPECT_FALSE(confined.terminate(inner.apps[1]));
  EXPECT_FALSE(confined.forceTerminate(inner.apps[1]));
  EXPECT_TRUE(confined.forceTerminate(inner.apps[0]));
  // Comparing the whole list also shows that neither refused call reached the stub.
  EXPECT_EQ(inner.signalled,
            (std::vector<std::string>{"TERM /tmp/r/Applications/Slack.app/Contents/MacOS/Slack",
                                      "KILL /tmp/r/Applications/Slack.app/Contents/MacOS/Slack"}));
}

}  // namespace
}  // namespace zorv
