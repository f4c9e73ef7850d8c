#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorv {

// The agent's command line: `ZorvBlocker [--root DIR] [--api-base URL] [--ca-file PATH]`.
//
//   std::string error;
//   auto options = AgentOptions::parse({argv + 1, argv + argc}, error);
//   if (!options) { std::cerr << error << "\n"; return 2; }
struct AgentOptions {
  // The installation inside this directory instead of the machine's own (the daemon's
  // socket under it), as the daemon's --root. Absent also for a directory that resolves
  // to "/": that is the machine itself.
  std::optional<std::filesystem::path> root;
  // For tests: the web API server the sync poll talks to (https, or http to loopback only),
  // and a CA file trusted in place of the system's store.
  std::optional<std::string> apiBase;
  std::optional<std::filesystem::path> caFile;

  // Absent with `error` set when the arguments cannot be used: an unknown one, a missing
  // value, a root that is no directory, an API address ZorvAPIHost would refuse, a CA file
  // that is not a regular file.
  [[nodiscard]] static std::optional<AgentOptions> parse(const std::vector<std::string>& arguments,
                                                         std::string& error);
};

}  // namespace zorv
