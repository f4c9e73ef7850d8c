#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildEnvironment.hpp"

namespace zorv::testing {

// The real daemon program, started in a root of the test's own; killed and reaped when
// it goes out of scope.
class DaemonProcess {
 public:
  DaemonProcess(const std::filesystem::path& root, const std::filesystem::path& logFile)
      : root_(root), logFile_(logFile) {}
  ~DaemonProcess() { kill(SIGKILL); }

  // Started as `start` does, but with every inotify watch refused as when the kernel's
  // limit on watches is reached: a seccomp filter in the child, before it runs the daemon,
  // so that nothing on the machine changes. False where no filter can be made.
  bool startWithWatchesRefused() {
#if defined(__x86_64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_inotify_add_watch, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSPC & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    std::string binary = ZORV_DAEMON_BINARY;
    std::string flag = "--root";
    std::string dir = root_.string();
    char* argv[] = {binary.data(), flag.data(), dir.data(), nullptr};
    ChildEnvironment environment;
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      // Only calls that are safe between a fork and an exec.
      const int out = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
        ::_exit(126);
      ::execve(binary.c_str(), argv, environment.get());
      ::_exit(127);
    }
    pid_ = child;
    return true;
  }

  pid_t pid() const { return pid_; }

  // With `overrides` ("NAME=value") in the test's own environment, which passes on nothing
  // of a service manager's: a notify socket or a watchdog the daemon gets is the test's.
  bool start(const std::vector<std::string>& overrides = {}) {
    ChildEnvironment environment(overrides);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string program = ZORV_DAEMON_BINARY;
    std::string flag = "--root";
    std::string dir = root_.string();
    char* argv[] = {program.data(), flag.data(), dir.data(), nullptr};
    const int failed =
        ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environment.get());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0;
  }

  void kill(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // The exit status once it has ended by itself, waiting at most `limit`.
  std::optional<int> waitForExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  std::string logText() const {
    std::ifstream file(logFile_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path logFile_;
  pid_t pid_ = -1;
};

// Polls `condition` until it holds or `limit` has passed; the daemon works on its own
// one-second tick, so the tests wait for what it does rather than for a fixed time.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace zorv::testing
