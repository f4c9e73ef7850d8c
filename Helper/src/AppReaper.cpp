#include "zorv/helper/AppReaper.hpp"

#include <signal.h>
#include <unistd.h>

#include "zorv/apps/AppBlockPolicy.hpp"

namespace zorv {

AppReaper::AppReaper(platform::ProcessTable& processes, const Clocks& clocks,
                     platform::RootPrefix root, const platform::ApplicationBundles& bundles)
    : processes_(processes), clocks_(clocks), root_(std::move(root)), bundles_(bundles) {}

uid_t AppReaper::readerOf(pid_t pid) const {
  // A process holding two users' ids (a set-user-id program) is judged as neither: only
  // what every user may read is read for it.
  const auto status = processes_.status(pid);
  if (!status || !status->ownedBy(status->realUser)) return platform::anyUser;
  return status->realUser;
}

void AppReaper::reap(const std::vector<std::string>& domains) {
  // Most sessions block no site that has an application; then no process can be blocked
  // and the scan of the whole machine, once a second, is skipped.
  if (domains.empty() || AppBlockPolicy::blockedBundleIDs(domains).empty()) {
    firstSeen_.clear();
    return;
  }

  const pid_t self = ::getpid();
  std::vector<std::int32_t> blocked;
  // The path each blocked process was seen running, which its kill must still match.
  std::map<std::int32_t, std::string> executables;
  for (const pid_t pid : processes_.allPIDs()) {
    if (pid <= 0 || pid == self) continue;
    auto path = processes_.executablePath(pid);
    if (!path || path->empty()) continue;
    if (!root_.contains(*path)) continue;
    // Only a process inside a bundle has an Info.plist read for it, and only as its own
    // user could read it: that file's content decides the kill.
    const uid_t reader = platform::liesInBundle(*path) ? readerOf(pid) : platform::anyUser;
    const auto identifier = bundles_.bundleIdentifier(*path, reader);
    if (!identifier || !AppKillDecision::shouldKill(*identifier, domains)) continue;
    blocked.push_back(pid);
    executables.emplace(pid, std::move(*path));
  }

  AppReapPlan plan = AppReapPlan::decide(blocked, firstSeen_, clocks_.uptime(),
                                         graceSeconds - tickJitterAllowance);
  // A kill that fails (the process ended, or its pid went to another program) needs no
  // answer here: a process still running is found again on the next tick.
  for (const std::int32_t pid : plan.kill) (void)processes_.signal(pid, SIGKILL, executables[pid]);
  firstSeen_ = std::move(plan.firstSeen);
}

}  // namespace zorv
