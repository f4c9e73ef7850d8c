#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zorv::platform {

// Where the installation's fixed paths ("/etc/hosts", "/Library/Application Support/Zorv/…")
// really lie. Empty means the machine itself; a directory puts the whole installation
// inside it, so a test or a demo can run the daemon without touching the machine.
class RootPrefix {
 public:
  RootPrefix() = default;
  // `root` must be absolute. It is resolved as the kernel would (links, "." and ".."), so
  // a prefix that resolves to "/" is the machine itself; one that does not exist is made
  // lexically normal instead.
  explicit RootPrefix(const std::filesystem::path& root);

  bool isMachineRoot() const { return root_.empty(); }
  const std::filesystem::path& root() const { return root_; }

  // An absolute installation path, moved under the prefix. "/etc/hosts" under "/tmp/r" is
  // "/tmp/r/etc/hosts". A relative path is taken as relative to "/".
  std::filesystem::path resolve(std::string_view absolutePath) const;

  // Whether a real path lies inside the prefix (always true for the machine root). Works
  // on the text of the path after lexical normalisation; resolve links beforehand.
  bool contains(const std::filesystem::path& path) const;

  // Whether the folder that holds `path`, with every link on the way resolved, lies inside
  // the prefix: a linked folder could lead a write or a removal out of it. Absent when the
  // folder (or the prefix) cannot be resolved; always true for the machine root.
  std::optional<bool> holdsFolderOf(const std::filesystem::path& path) const;

 private:
  std::filesystem::path root_;
};

}  // namespace zorv::platform
