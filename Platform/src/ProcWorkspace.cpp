#include "zorv/platform/ProcWorkspace.hpp"

#include <signal.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace zorv::platform {
namespace {

// How /proc names an executable replaced on disk while it runs, as in an update.
constexpr std::string_view deletedSuffix = " (deleted)";

std::string baseName(std::string_view executable) {
  if (executable.ends_with(deletedSuffix)) executable.remove_suffix(deletedSuffix.size());
  const std::size_t slash = executable.rfind('/');
  return std::string(slash == std::string_view::npos ? executable : executable.substr(slash + 1));
}

}  // namespace

std::string truncatedName(std::string name, std::size_t maximumBytes) {
  if (name.size() <= maximumBytes) return name;
  std::size_t end = maximumBytes;
  // Back off continuation bytes (10xxxxxx) so the cut falls before a sequence's lead byte;
  // a sequence has at most three, so bytes that are no UTF-8 cost no more than that.
  const auto continuation = [&](std::size_t at) {
    return (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80;
  };
  while (end > 0 && maximumBytes - end < 3 && continuation(end)) --end;
  name.resize(end);
  return name;
}

ProcWorkspace::ProcWorkspace(ProcessTable& processes, const ApplicationBundles& bundles, uid_t user)
    : processes_(processes), bundles_(bundles), user_(user) {}

std::vector<RunningApplication> ProcWorkspace::runningApplications() { return look(true, 0); }

std::vector<RunningApplication> ProcWorkspace::launchedSinceLastLook() {
  const std::uint64_t previous = lastLaunchLook_;
  // Examined since the previous launch look: a new pid, or one that runs another
  // executable now (an exec, or a pid reused in between), whichever look first saw it.
  std::vector<RunningApplication> launched = look(false, previous);
  lastLaunchLook_ = looks_;
  if (previous == 0) return {};
  return launched;
}

bool ProcWorkspace::isRunning(std::string_view bundleIdentifier) {
  // Asked every second to pace the sync poll: a look that reads only new and young pids
  // is enough for that, and costs about a tenth of one that reads every executable link.
  // Launches it examines are still reported by the next launch look.
  const auto applications = look(false, 0);
  return std::any_of(applications.begin(), applications.end(), [&](const auto& application) {
    return application.bundleIdentifier == bundleIdentifier;
  });
}

bool ProcWorkspace::terminate(const RunningApplication& application) {
  return send(application, SIGTERM);
}

bool ProcWorkspace::forceTerminate(const RunningApplication& application) {
  return send(application, SIGKILL);
}

bool ProcWorkspace::send(const RunningApplication& application, int signal) {
  // The owner is checked again once the process is pinned: the ids it had at the look
  // may have changed since, and a root agent would otherwise be let through by the kernel.
  return processes_.signalOwnedBy(application.pid, signal, application.executable, user_);
}

std::vector<RunningApplication> ProcWorkspace::look(bool full, std::uint64_t examinedAfter) {
  ++looks_;
  std::vector<pid_t> pids = processes_.allPIDs();
  if (pids.size() > maximumProcesses) pids.resize(maximumProcesses);

  // Updated in place, so that a look with nothing new allocates nothing per process.
  std::vector<RunningApplication> applications;
  for (const pid_t pid : pids) {
    Known& entry = update(pid, full);
    entry.seenAt = looks_;
    if (entry.application && entry.examinedAt > examinedAfter)
      applications.push_back(*entry.application);
  }
  std::erase_if(known_, [&](const auto& entry) { return entry.second.seenAt != looks_; });
  return applications;
}

ProcWorkspace::Known& ProcWorkspace::update(pid_t pid, bool full) {
  const auto [at, added] = known_.try_emplace(pid);
  Known& known = at->second;
  if (added) return known = examine(pid, processes_.executablePath(pid));
  if (known.kernelThread) return known;
  if (!full) {
    if (known.youngLooksLeft <= 0) return known;
    --known.youngLooksLeft;
  }
  std::optional<std::string> executable = processes_.executablePath(pid);
  if (executable != known.executable) known = examine(pid, std::move(executable));
  return known;
}

ProcWorkspace::Known ProcWorkspace::examine(pid_t pid, std::optional<std::string> executable) {
  ++examined_;
  Known entry;
  entry.examinedAt = looks_;
  const auto status = processes_.status(pid);
  entry.kernelThread = status && status->kernelThread;
  if (status && status->ownedBy(user_) && executable && !entry.kernelThread) {
    RunningApplication application;
    application.pid = pid;
    application.executable = *executable;
    application.bundleIdentifier = bundles_.bundleIdentifier(*executable, user_);
    // Only a bundled application has an Info.plist worth opening for its name.
    std::string name;
    if (application.bundleIdentifier)
      name =
          truncatedName(bundleNameForExecutable(*executable, user_).value_or(""), maximumNameBytes);
    if (name.empty()) name = truncatedName(baseName(*executable), maximumNameBytes);
    application.localizedName = std::move(name);
    entry.application = std::move(application);
  }
  // An owner that could not be read (a process on its way out, or no descriptor to spare)
  // leaves the executable unknown, so that the next look that reads the link examines it
  // again rather than keep it out for good.
  if (status) entry.executable = std::move(executable);
  return entry;
}

}  // namespace zorv::platform
