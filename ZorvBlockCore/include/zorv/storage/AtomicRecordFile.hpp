#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv/record/Date.hpp"
#include "zorv/storage/FileSystem.hpp"

namespace zorv {

// Whole-file replacement that a crash at any instant cannot tear: a reader sees the old
// bytes or the new ones, never a mix and never an empty file. Every failure is thrown as
// a std::system_error carrying a POSIX error code. Every call goes through the given
// file system, the machine's unless a test brings its own.
struct AtomicRecordFile {
  // Who owns a file and what its permission bits are.
  struct Attributes {
    uid_t owner = 0;
    gid_t group = 0;
    unsigned mode = 0600;
  };

  // How `replaceKeepingAttributes` put the new bytes in place.
  enum class Placement { renamed, inPlace };

  // Links followed at most by `resolveLinks`: far more than any system sets up, few enough
  // that a loop planted on purpose ends at once.
  static constexpr int maxLinks = 16;
  // Temporaries younger than this may belong to a write still under way.
  static constexpr double staleTemporaryAgeSeconds = 60.0;
  // Directory entries looked at per folder and sweep, so a folder flooded with names
  // cannot hold the caller.
  static constexpr std::size_t maxSweptEntries = 65536;
  // The longest record `read` takes by default: a session that fills the largest request
  // a client may send is a small fraction of this.
  static constexpr std::size_t maxRecordBytes = 16 * 1024 * 1024;

  // Replaces `target`'s content with `data`. The bytes go to a fresh ".zorv-<UUID>" file
  // beside the target, created exclusively with mode 0600 and flushed to stable storage,
  // which is then renamed over the target; the directory is flushed after the rename.
  // The new file is always 0600 and owned by the writer, whatever the old one was.
  static void write(std::string_view data, const std::filesystem::path& target,
                    FileSystem& fileSystem = PosixFileSystem::instance());

  // The same up to the rename, leaving the directory unflushed: for files written one
  // after another into one directory, which then share one `flushDirectory`. Until it has
  // run, a power cut can still bring the old file back.
  static void writeLeavingDirectoryUnflushed(std::string_view data,
                                             const std::filesystem::path& target,
                                             FileSystem& fileSystem = PosixFileSystem::instance());

  // Makes the renames done in `directory` durable. A failure is not reported: the files are
  // in place already for every reader.
  static void flushDirectory(const std::filesystem::path& directory,
                             FileSystem& fileSystem = PosixFileSystem::instance());

  // The same with the temporary file's name chosen by the caller.
  static void write(std::string_view data, const std::filesystem::path& target,
                    const std::string& temporaryName,
                    FileSystem& fileSystem = PosixFileSystem::instance());

  // The same with another mode for the new file, for files that other users must read
  // (the hosts file, the filter policy: 0644).
  static void writeWithMode(std::string_view data, const std::filesystem::path& target,
                            unsigned mode, FileSystem& fileSystem = PosixFileSystem::instance());
  static void writeWithMode(std::string_view data, const std::filesystem::path& target,
                            unsigned mode, const std::string& temporaryName,
                            FileSystem& fileSystem = PosixFileSystem::instance());

  // Replaces the content of the existing regular file `target` as the system keeps it:
  // the new file is given the old one's owner, group and mode while only its writer can
  // open it, and then renamed over it. A target that is a mount point (a bind-mounted
  // file, as containers have) cannot be renamed over: its bytes are rewritten in the file
  // itself (inPlace), so a crash mid-write can tear that one. `target` itself must not be
  // a link (resolve it first): EINVAL for a link or any file that is not regular, ENOENT
  // when missing; every other failure as it comes, with the target untouched.
  static Placement replaceKeepingAttributes(std::string_view data,
                                            const std::filesystem::path& target,
                                            FileSystem& fileSystem = PosixFileSystem::instance());

  // Owner, group and mode of the regular file at `path`, following links; EINVAL for any
  // other kind of file.
  static Attributes attributesOf(const std::filesystem::path& path,
                                 FileSystem& fileSystem = PosixFileSystem::instance());

  // Where the chain of symbolic links that starts at `path` ends: the first name that is
  // not a link (which need not exist). A link's relative text is taken from the link's
  // own directory, as the kernel does. More than `maxLinks` links fail with ELOOP.
  static std::filesystem::path resolveLinks(const std::filesystem::path& path,
                                            FileSystem& fileSystem = PosixFileSystem::instance());

  // Creates `target` with `data`, all at once, only if nothing exists at that path:
  // EEXIST otherwise, and the existing file is left alone.
  static void create(std::string_view data, const std::filesystem::path& target,
                     FileSystem& fileSystem = PosixFileSystem::instance());
  // The same with the given owner, group and mode, which the file has from the moment
  // it appears.
  static void create(std::string_view data, const std::filesystem::path& target,
                     const Attributes& attributes,
                     FileSystem& fileSystem = PosixFileSystem::instance());

  // Removes the temporaries that writers killed mid-write left in `directory`: names of
  // exactly ".zorv-" and an upper-case UUID, regular files (a link is never followed)
  // owned by this process's effective user, with one link, last modified more than
  // `staleTemporaryAgeSeconds` before `now`. Nothing else is touched. Returns the names
  // removed; a directory that cannot be opened (missing, a link) yields none.
  static std::vector<std::string> removeStaleTemporaries(
      const std::filesystem::path& directory, Date now,
      FileSystem& fileSystem = PosixFileSystem::instance());

  // Whether `name` is one this file's writers give their temporaries.
  static bool isTemporaryName(std::string_view name);

  // The whole content of a regular file. A directory fails with EISDIR, any other kind of
  // file (a FIFO, a socket, a device) with EINVAL, without blocking on it; a missing file
  // fails with ENOENT, the only error that means "does not exist"; a file longer than
  // `maxBytes` with EFBIG.
  static std::string read(const std::filesystem::path& path, std::size_t maxBytes = maxRecordBytes,
                          FileSystem& fileSystem = PosixFileSystem::instance());
  // The same, with a missing file answered by nothing instead of thrown.
  static std::optional<std::string> readIfPresent(
      const std::filesystem::path& path, std::size_t maxBytes = maxRecordBytes,
      FileSystem& fileSystem = PosixFileSystem::instance());

  // ".zorv-" and a fresh random UUID in upper-case text.
  static std::string temporaryName();
};

}  // namespace zorv
