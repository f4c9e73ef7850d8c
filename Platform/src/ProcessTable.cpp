#include "zorv/platform/ProcessTable.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace zorv::platform {
namespace {

[[nodiscard]] std::optional<pid_t> parsePid(const char* name) {
  if (*name < '1' || *name > '9') return std::nullopt;
  long long value = 0;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    value = value * 10 + (*c - '0');
    if (value > INT32_MAX) return std::nullopt;
  }
  return static_cast<pid_t>(value);
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

[[nodiscard]] int pidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace

std::vector<pid_t> ProcProcessTable::allPIDs() const {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir(proc_.c_str());
  if (!dir) return pids;
  while (const dirent* entry = ::readdir(dir)) {
    if (auto pid = parsePid(entry->d_name)) pids.push_back(*pid);
  }
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<std::string> ProcProcessTable::executablePath(pid_t pid) const {
  if (pid <= 0) return std::nullopt;
  const std::string link = (proc_ / std::to_string(pid) / "exe").string();
  char buffer[PATH_MAX + 1];
  const ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
  if (n < 1) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

bool ProcProcessTable::signal(pid_t pid, int signal, const std::string& expectedExecutable) {
  if (pid <= 0) return false;
  const int pidfd = pidfdOpen(pid);
  if (pidfd < 0) {
    // Kernels without pidfds: the check and the signal are as close as they can be.
    if (errno != ENOSYS || executablePath(pid) != expectedExecutable) return false;
    return ::kill(pid, signal) == 0;
  }
  // The pidfd refers to this very process now; if the identifier was reused before it
  // was opened, the executable no longer matches.
  bool sent = false;
  if (executablePath(pid) == expectedExecutable) sent = pidfdSendSignal(pidfd, signal) == 0;
  ::close(pidfd);
  return sent;
}

}  // namespace zorv::platform
