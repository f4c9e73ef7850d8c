#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorv {

// The daemon's command line: `ZorvLockdownHelper [--root DIR]`.
struct DaemonOptions {
  // Runs the whole installation inside this directory instead of the machine's own.
  // Absent also for a directory that resolves to "/": that is the machine itself.
  std::optional<std::filesystem::path> root;

  // Absent with `error` set when the arguments cannot be used.
  [[nodiscard]] static std::optional<DaemonOptions> parse(const std::vector<std::string>& arguments,
                                                          std::string& error);

  // Where the boot identifier is read: inside the root when the root provides one (so a
  // test can stage a restart), otherwise the kernel's.
  std::filesystem::path bootIdPath() const;
};

}  // namespace zorv
