#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorv {

// The daemon's command line: `ZorvLockdownHelper [--root DIR] [--self-cleanup-grace SECONDS]`.
struct DaemonOptions {
  // The longest grace the option takes: it only ever shortens the installed one.
  static constexpr std::chrono::seconds longestSelfCleanupGrace{300};

  // Runs the whole installation inside this directory instead of the machine's own.
  // Absent also for a directory that resolves to "/": that is the machine itself.
  std::optional<std::filesystem::path> root;
  // A self-cleanup grace shorter than the installed daemon's five minutes, for the test of
  // the installation, which deletes the bundle and waits for the removal. The installation
  // never passes it, and it cannot end a lockdown: the removal waits for its end whatever
  // the grace.
  std::optional<std::chrono::seconds> selfCleanupGrace;

  // Absent with `error` set when the arguments cannot be used.
  [[nodiscard]] static std::optional<DaemonOptions> parse(const std::vector<std::string>& arguments,
                                                          std::string& error);

  // Where the boot identifier is read: inside the root when the root provides one (so a
  // test can stage a restart), otherwise the kernel's.
  std::filesystem::path bootIdPath() const;
};

}  // namespace zorv
