#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorv::platform {

// Whose a process is, as its "Uid:" line in /proc says, and whether it is a kernel thread
// (which never runs a program of its own).
struct ProcessStatus {
  uid_t realUser = 0;
  uid_t effectiveUser = 0;
  uid_t savedUser = 0;
  bool kernelThread = false;

  // All three ids are `user`: a program the user started and that holds no one else's
  // rights (a set-user-id program they run keeps another effective or saved id).
  bool ownedBy(uid_t user) const {
    return realUser == user && effectiveUser == user && savedUser == user;
  }
  friend bool operator==(const ProcessStatus&, const ProcessStatus&) = default;
};

// A process as the listing of /proc shows it: its identifier and its entry's inode. The
// kernel makes a new entry for a new process, so a pid whose inode changed may belong to
// another process now (or its entry was only dropped from the cache and made again).
struct ProcessEntry {
  pid_t pid = 0;
  std::uint64_t inode = 0;  // 0 from a table that cannot tell
  friend bool operator==(const ProcessEntry&, const ProcessEntry&) = default;
};

// The machine's processes: who is running, from which executable, and a way to stop one.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // Every process identifier greater than 0, in ascending order.
  virtual std::vector<pid_t> allPIDs() const = 0;
  // The same listing with each entry's inode; this default gives inode 0 for all.
  virtual std::vector<ProcessEntry> entries() const;
  // When the process started, in clock ticks since boot (field 22 of /proc/PID/stat): with
  // the pid, it names one process for good. Nothing when it cannot be read, as this
  // default.
  virtual std::optional<std::uint64_t> startTime(pid_t pid) const;
  // The identifier the kernel gave last, to a process or a thread (the last field of
  // /proc/loadavg): while it stays the same, no process has started. Nothing when it cannot
  // be read, as this default.
  virtual std::optional<std::uint64_t> lastCreatedPid() const;
  // The executable's absolute path, or nothing when it cannot be read (gone, or a kernel
  // thread).
  virtual std::optional<std::string> executablePath(pid_t pid) const = 0;
  // Sends `signal` to `pid` only while it still runs `expectedExecutable`, so that an
  // identifier reused by an unrelated process since the scan is never hit. Returns
  // whether the signal was sent.
  [[nodiscard]] virtual bool signal(pid_t pid, int signal,
                                    const std::string& expectedExecutable) = 0;

  // Who the process belongs to, or nothing when that cannot be read (gone, or a table
  // that does not know, as this default).
  virtual std::optional<ProcessStatus> status(pid_t pid) const;
  // The signal on the terms of `signal`, and only while the process is also
  // `ownedBy(owner)`, checked once the process is pinned: a caller running as root never
  // hits another user's process this way, not even one whose identifier was reused since
  // the scan. A table that cannot tell owners, as this default, sends nothing.
  [[nodiscard]] virtual bool signalOwnedBy(pid_t pid, int signal,
                                           const std::string& expectedExecutable, uid_t owner);
};

// The process table read from /proc; signals go through a pidfd, which pins the process
// between the check of its executable and the signal.
class ProcProcessTable final : public ProcessTable {
 public:
  explicit ProcProcessTable(std::filesystem::path proc = "/proc") : proc_(std::move(proc)) {}

  std::vector<pid_t> allPIDs() const override;
  std::vector<ProcessEntry> entries() const override;
  std::optional<std::uint64_t> startTime(pid_t pid) const override;
  std::optional<std::uint64_t> lastCreatedPid() const override;
  std::optional<std::string> executablePath(pid_t pid) const override;
  [[nodiscard]] bool signal(pid_t pid, int signal, const std::string& expectedExecutable) override;
  // Read from the first 4 KiB of /proc/PID/status, where the "Uid:" line always is.
  std::optional<ProcessStatus> status(pid_t pid) const override;
  [[nodiscard]] bool signalOwnedBy(pid_t pid, int signal, const std::string& expectedExecutable,
                                   uid_t owner) override;

 private:
  [[nodiscard]] bool signalChecked(pid_t pid, int signal, const std::string& expectedExecutable,
                                   std::optional<uid_t> owner);

  std::filesystem::path proc_;
};

}  // namespace zorv::platform
