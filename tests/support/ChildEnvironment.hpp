#pragma once

// The environment a test gives a program it starts. A test may itself run under a service
// manager (inside systemd-nspawn, a systemd service, a container runtime), which hands it
// the variables of its notify, watchdog and socket protocols. A child that inherited them
// would tell that manager it is ready, ping its watchdog or take sockets that are not its
// own, and the test that set up a manager of its own would wait for messages that went
// elsewhere. So they never pass down: a test that wants one sets it for the child.
//
//   ChildEnvironment environment({"NOTIFY_SOCKET=" + socket.string()});
//   posix_spawn(&pid, program, &actions, nullptr, argv, environment.get());

#include <stdlib.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace zorv::testing {

// What systemd and other service managers pass the processes they start.
inline constexpr std::array<const char*, 8> serviceManagerVariables = {
    "NOTIFY_SOCKET", "WATCHDOG_USEC",  "WATCHDOG_PID",  "LISTEN_FDS",
    "LISTEN_PID",    "LISTEN_FDNAMES", "INVOCATION_ID", "JOURNAL_STREAM"};

[[nodiscard]] inline bool isServiceManagerVariable(std::string_view name) {
  for (const char* variable : serviceManagerVariables)
    if (name == variable) return true;
  return false;
}

// Takes the service manager's variables out of this process's own environment, so that
// neither the code a test runs in process nor any child it starts in any way sees them.
// The main of every test program calls it first.
inline void forgetServiceManagerVariables() {
  for (const char* variable : serviceManagerVariables) ::unsetenv(variable);
}

// The test's own environment without the service manager's variables, with `overrides`
// ("NAME=value") in place of any variable of the same name.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(const std::vector<std::string>& overrides = {}) : entries_(overrides) {
    for (char** entry = environ; entry && *entry; ++entry) {
      const std::string_view text = *entry;
      const std::string_view name = text.substr(0, text.find('='));
      if (!isServiceManagerVariable(name) && !overridden(name, overrides))
        entries_.emplace_back(text);
    }
    for (std::string& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  // For posix_spawn and execve; valid while this object lives.
  [[nodiscard]] char** get() { return pointers_.data(); }
  [[nodiscard]] const std::vector<std::string>& entries() const { return entries_; }

 private:
  [[nodiscard]] static bool overridden(std::string_view name,
                                       const std::vector<std::string>& overrides) {
    for (const std::string& entry : overrides)
      if (std::string_view(entry).substr(0, entry.find('=')) == name) return true;
    return false;
  }

  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace zorv::testing
