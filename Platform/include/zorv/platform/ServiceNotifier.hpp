#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace zorv::platform {

// What the daemon and the filter tell the service manager that started them: that they
// serve (once the daemon's socket listens, once the filter is bound to its queue), and at a
// steady pace that the work which proves them alive still goes on, so that one stuck but
// not dead is ended and started again. Where no service manager listens (no
// NOTIFY_SOCKET) every call does nothing.
//
//   const platform::ServiceNotifier notifier;
//   listener.start();
//   notifier.ready();
//   if (const auto every = notifier.aliveInterval()) queue.scheduleRepeating(*every, ping);
//
// The environment is left as it is: systemd takes a notification only from the unit's main
// process (NotifyAccess=main), so the commands the programs run cannot speak for them.
class ServiceNotifier {
 public:
  // How often to say "alive" within the service manager's watchdog period: three times,
  // so a loaded machine that delays one ping still sends the next in time.
  static constexpr int pingsPerPeriod = 3;

  // Reads once whether a watchdog is asked of this process, and its period.
  ServiceNotifier();

  // How often `alive()` should be called; absent when no watchdog is asked.
  [[nodiscard]] std::optional<std::chrono::microseconds> aliveInterval() const {
    return aliveInterval_;
  }

  // "READY=1": start-up is over and the program serves.
  void ready() const;
  // "WATCHDOG=1": still at work.
  void alive() const;
  // "RELOADING=1": about to run its program afresh in place; `ready()` follows once the new
  // one serves.
  void reloading() const;

 private:
  void send(std::string_view state) const;

  std::optional<std::chrono::microseconds> aliveInterval_;
};

}  // namespace zorv::platform
