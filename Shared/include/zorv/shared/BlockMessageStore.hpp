#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace zorv {

// The user's own block message, which the main application writes and the block page
// shows. The agent only reads it, on every page it serves, from the server's one queue:
// so the read takes nothing but a small regular file and never waits on what it finds.
//
//   BlockMessageStore::read(BlockMessageStore::path())  // "Back to work." or absent
struct BlockMessageStore {
  // Far more than the longest message the page shows (280 characters of at most 4 bytes
  // each, with room for the blanks and controls that cleaning removes); a larger file is
  // not a message.
  static constexpr std::size_t maxFileBytes = 64 * 1024;

  // "/Library/Application Support/Zorv" under the user's home directory, and the message
  // file in it; fixed on first use for the life of the process.
  static const std::string& directory();
  static const std::string& path();
  // The same under a given home directory.
  static std::string directory(const std::string& homeDirectory);
  static std::string path(const std::string& homeDirectory);

  // The file's text as it stands, or absent when there is no message to show: a missing
  // or unreadable file, anything but a regular file (a link, a FIFO, a folder, a device),
  // a file over maxFileBytes, or bytes that are not UTF-8. A FIFO or a device is never
  // opened, so the call returns at once whatever lies at the path.
  [[nodiscard]] static std::optional<std::string> read(const std::filesystem::path& path);
};

}  // namespace zorv
