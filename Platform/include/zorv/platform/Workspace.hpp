#pragma once

// The user's running applications, as the agent sees them: its own user's processes from
// /proc, what each is (executable, bundle identifier, a name to show), the ones started
// since the last look, and a way to ask one to quit or to make it.
//
//   ProcWorkspace workspace(processes, bundles);
//   for (const RunningApplication& app : workspace.launchedSinceLastLook()) ...;
//   if (!workspace.terminate(app)) workspace.forceTerminate(app);

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::platform {

struct RunningApplication {
  pid_t pid = 0;
  // The absolute path /proc gave for the process's executable.
  std::string executable;
  // The enclosing bundle's identifier, else the known Linux build's; absent for anything
  // else.
  std::optional<std::string> bundleIdentifier;
  // The bundle's CFBundleName, else the executable's file name.
  std::string localizedName;

  friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

class Workspace {
 public:
  virtual ~Workspace() = default;

  // The user's applications now, in pid order.
  [[nodiscard]] virtual std::vector<RunningApplication> runningApplications() = 0;
  // The same from a look shared with the rest of the agent, which may be up to a few tenths
  // of a second old; the sweep takes this. This default is `runningApplications`.
  [[nodiscard]] virtual std::vector<RunningApplication> currentApplications() {
    return runningApplications();
  }
  // Looks at the process list again and returns the applications that were not in it at
  // the previous look, in pid order; the first look returns none.
  [[nodiscard]] virtual std::vector<RunningApplication> launchedSinceLastLook() = 0;
  // Whether one of the user's applications has this bundle identifier now; may answer from
  // what the launch looks learned, so an exec long after a process's start can show late.
  [[nodiscard]] virtual bool isRunning(std::string_view bundleIdentifier) = 0;
  // Asks the application to quit (SIGTERM) while its pid still runs its executable and is
  // still the user's; true when the request was delivered.
  [[nodiscard]] virtual bool terminate(const RunningApplication& application) = 0;
  // Ends it (SIGKILL) on the same terms.
  [[nodiscard]] virtual bool forceTerminate(const RunningApplication& application) = 0;
};

}  // namespace zorv::platform
