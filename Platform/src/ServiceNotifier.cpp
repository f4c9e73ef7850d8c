#include "zorv/platform/ServiceNotifier.hpp"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <string>

namespace zorv::platform {

ServiceNotifier::ServiceNotifier() {
  std::uint64_t period = 0;
  // Also false when WATCHDOG_PID names another process: a child that inherited the
  // variables is not the one being watched.
  if (::sd_watchdog_enabled(0, &period) > 0 && period > 0)
    aliveInterval_ = std::chrono::microseconds(period / pingsPerPeriod);
}

void ServiceNotifier::ready() const { send("READY=1"); }

void ServiceNotifier::alive() const {
  if (aliveInterval_) send("WATCHDOG=1");
}

void ServiceNotifier::reloading() const { send("RELOADING=1"); }

void ServiceNotifier::send(std::string_view state) const {
  // Without a service manager (no NOTIFY_SOCKET) this is a no-op; a failed send changes
  // nothing the program does, and the manager's own timeouts judge what follows.
  (void)::sd_notify(0, std::string(state).c_str());
}

}  // namespace zorv::platform
