#pragma once

// The user's applications as an agent started with --root sees them: only those whose
// executable lies inside the root. A test or a demo runs the agent as the user who runs
// everything else on the machine; confined so, it can stop the test's own programs and
// nothing of that user's outside them, as the daemon under --root does.
//
//   ConfinedWorkspace confined(workspace, root);  // root.isMachineRoot(): everything

#include <string_view>
#include <vector>

#include "zorv/platform/RootPrefix.hpp"
#include "zorv/platform/Workspace.hpp"

namespace zorv {

class ConfinedWorkspace final : public platform::Workspace {
 public:
  ConfinedWorkspace(platform::Workspace& inner, platform::RootPrefix root)
      : inner_(inner), root_(std::move(root)) {}

  std::vector<platform::RunningApplication> runningApplications() override;
  std::vector<platform::RunningApplication> currentApplications() override;
  std::vector<platform::RunningApplication> launchedSinceLastLook() override;
  bool isRunning(std::string_view bundleIdentifier) override;
  bool terminate(const platform::RunningApplication& application) override;
  bool forceTerminate(const platform::RunningApplication& application) override;

 private:
  [[nodiscard]] bool inside(const platform::RunningApplication& application) const;
  std::vector<platform::RunningApplication> onlyInside(
      std::vector<platform::RunningApplication> applications) const;

  platform::Workspace& inner_;
  platform::RootPrefix root_;
};

}  // namespace zorv
