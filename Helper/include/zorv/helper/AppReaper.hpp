#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "zorv/platform/ApplicationBundles.hpp"
#include "zorv/platform/ProcessTable.hpp"
#include "zorv/platform/RootPrefix.hpp"
#include "zorv/record/Clocks.hpp"

namespace zorv {

static_assert(std::is_same_v<pid_t, std::int32_t>, "process identifiers are 32-bit");

// The daemon's backing for the agent: kills, as root, every process of an application
// that belongs to a blocked site once it has stayed blocked for the grace. Runs only on
// the daemon's state queue, from the enforcement tick.
class AppReaper {
 public:
  static constexpr double graceSeconds = 2.0;
  // The tick fires once a second, but each round reads the clock only after the work
  // before it (a ledger write, a settle), so two rounds two ticks apart can measure a
  // hair under two seconds; without this slack a process seen on a tick would survive a
  // whole extra tick past its grace.
  static constexpr double tickJitterAllowance = 0.05;

  // Under a root prefix other than the machine's, only processes whose executable lies
  // inside the prefix are ever looked at, so a test or a demo installation cannot hit
  // the machine's own programs.
  AppReaper(platform::ProcessTable& processes, const Clocks& clocks, platform::RootPrefix root,
            const platform::ApplicationBundles& bundles);

  // One round over every process, with the session's domains while blocking is up and
  // with none during a break (which forgets every grace, so the next focus block starts
  // each one afresh). A process is killed with SIGKILL on the first round at which it
  // has been blocked for `graceSeconds` of uptime; a failed kill is tried again on the
  // next round while the process stays blocked. The daemon's own process is never hit.
  // A bundle's Info.plist is read only as the process's own user could read it, so that
  // the kill tells no user what a file they cannot read holds.
  void reap(const std::vector<std::string>& domains);

  // When each process blocked on the last round was first seen blocked, in uptime
  // seconds.
  const std::map<std::int32_t, double>& firstSeen() const { return firstSeen_; }

 private:
  // The user whose rights the process's bundle is read with.
  uid_t readerOf(pid_t pid) const;

  platform::ProcessTable& processes_;
  const Clocks& clocks_;
  platform::RootPrefix root_;
  const platform::ApplicationBundles& bundles_;
  std::map<std::int32_t, double> firstSeen_;
};

}  // namespace zorv
