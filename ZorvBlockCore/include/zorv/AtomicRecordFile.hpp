#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zorv {

// Whole-file replacement that a crash at any instant cannot tear: a reader sees the old
// bytes or the new ones, never a mix and never an empty file. Every failure is thrown as
// a std::system_error carrying a POSIX error code.
struct AtomicRecordFile {
  // Replaces `target`'s content with `data`. The bytes go to a fresh ".zorv-<UUID>" file
  // beside the target, created exclusively with mode 0600 and flushed to stable storage,
  // which is then renamed over the target; the directory is flushed after the rename.
  // The new file is always 0600 and owned by the writer, whatever the old one was.
  static void write(std::string_view data, const std::filesystem::path& target);

  // The same with the temporary file's name chosen by the caller.
  static void write(std::string_view data, const std::filesystem::path& target,
                    const std::string& temporaryName);

  // The same with another mode for the new file, for files that other users must read
  // (the hosts file, the filter policy: 0644).
  static void writeWithMode(std::string_view data, const std::filesystem::path& target,
                            unsigned mode);
  static void writeWithMode(std::string_view data, const std::filesystem::path& target,
                            unsigned mode, const std::string& temporaryName);

  // Creates `target` with `data`, all at once, only if nothing exists at that path:
  // EEXIST otherwise, and the existing file is left alone.
  static void create(std::string_view data, const std::filesystem::path& target);

  // The whole content of a regular file. A directory fails with EISDIR, any other kind of
  // file (a FIFO, a socket, a device) with EINVAL, without blocking on it; a missing file
  // fails with ENOENT, the only error that means "does not exist".
  static std::string read(const std::filesystem::path& path);

  // ".zorv-" and a fresh random UUID in upper-case text.
  static std::string temporaryName();
};

}  // namespace zorv
