#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorv::platform {

// The machine's processes: who is running, from which executable, and a way to stop one.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // Every process identifier greater than 0, in ascending order.
  virtual std::vector<pid_t> allPIDs() const = 0;
  // The executable's absolute path, or nothing when it cannot be read (gone, or a kernel
  // thread).
  virtual std::optional<std::string> executablePath(pid_t pid) const = 0;
  // Sends `signal` to `pid` only while it still runs `expectedExecutable`, so that an
  // identifier reused by an unrelated process since the scan is never hit. Returns
  // whether the signal was sent.
  [[nodiscard]] virtual bool signal(pid_t pid, int signal,
                                    const std::string& expectedExecutable) = 0;
};

// The process table read from /proc; signals go through a pidfd, which pins the process
// between the check of its executable and the signal.
class ProcProcessTable final : public ProcessTable {
 public:
  explicit ProcProcessTable(std::filesystem::path proc = "/proc") : proc_(std::move(proc)) {}

  std::vector<pid_t> allPIDs() const override;
  std::optional<std::string> executablePath(pid_t pid) const override;
  [[nodiscard]] bool signal(pid_t pid, int signal, const std::string& expectedExecutable) override;

 private:
  std::filesystem::path proc_;
};

}  // namespace zorv::platform
