#include "zorv/storage/AtomicRecordFile.hpp"

#include "zorv/record/Uuid.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "zorv/storage/FileError.hpp"

namespace zorv {
namespace {

[[noreturn]] void fail(const std::string& operation, const std::filesystem::path& path) {
  const int code = errno;
  throw posixError(code, operation + " " + path.string());
}

std::filesystem::path directoryOf(const std::filesystem::path& target) {
  const auto parent = target.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

void writeAll(FileSystem& fs, int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    const ssize_t n = fs.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// What a fresh file is given before anyone but its writer may open it.
struct NewFile {
  mode_t mode = 0600;
  std::optional<AtomicRecordFile::Attributes> owner;  // absent: the writer's own
};

// Hands the file to the owner and group of the file it replaces. Skipped when they are the
// writer's already, so a writer without the right to give files away can still keep them.
void giveAway(FileSystem& fs, int fd, const AtomicRecordFile::Attributes& owner,
              const std::filesystem::path& path) {
  struct stat info {};
  if (fs.fstat(fd, &info) != 0) fail("stat", path);
  if (info.st_uid == owner.owner && info.st_gid == owner.group) return;
  if (fs.fchown(fd, owner.owner, owner.group) != 0) fail("chown", path);
}

// A new file holding `data` at `path`, complete on stable storage once this returns.
// Removes what it created when it fails part-way; a name that already exists belongs to
// somebody else and is never touched.
void writeFreshFile(FileSystem& fs, std::string_view data, const std::filesystem::path& path,
                    NewFile file = {}) {
  const int raw = fs.open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (raw < 0) fail("create", path);
  FileDescriptor fd(fs, raw);
  try {
    writeAll(fs, fd.get(), data, path);
    if (file.owner) giveAway(fs, fd.get(), *file.owner, path);
    // Set before the rename, so the target never shows a mode it should not have; after
    // the chown, which clears the set-id bits.
    if (fs.fchmod(fd.get(), file.mode) != 0) fail("chmod", path);
    // Without this a power cut after the rename can leave the target empty.
    if (fs.fsync(fd.get()) != 0) fail("fsync", path);
    if (fs.close(fd.release()) != 0) fail("close", path);
  } catch (...) {
    fs.unlink(path.c_str());
    throw;
  }
}

// Makes a rename or link in `directory` durable. The change is already visible to every
// reader, so a failure here is not reported: telling the caller that the write failed
// when readers already see it would invite a second, repeated change.
void makeDirectoryDurable(FileSystem& fs, const std::filesystem::path& directory) {
  fs.syncDirectory(directory.c_str());
}

// Renames the temporary over the target; on failure removes the temporary and gives the
// rename's errno (0 on success).
int renameOrRemoveUnflushed(FileSystem& fs, const std::filesystem::path& temporary,
                            const std::filesystem::path& target) {
  if (fs.rename(temporary.c_str(), target.c_str()) == 0) return 0;
  const int code = errno;
  fs.unlink(temporary.c_str());
  return code;
}

// The same, and the rename made durable.
int renameOrRemove(FileSystem& fs, const std::filesystem::path& temporary,
                   const std::filesystem::path& target) {
  const int code = renameOrRemoveUnflushed(fs, temporary, target);
  if (code == 0) makeDirectoryDurable(fs, directoryOf(target));
  return code;
}

void createExclusively(FileSystem& fs, std::string_view data, const std::filesystem::path& target,
                       const NewFile& file) {
  const auto directory = directoryOf(target);
  const auto temporary = directory / AtomicRecordFile::temporaryName();
  writeFreshFile(fs, data, temporary, file);
  // link(2) refuses an existing name, so the target appears complete or not at all.
  const int linked = fs.link(temporary.c_str(), target.c_str());
  const int code = errno;
  fs.unlink(temporary.c_str());
  if (linked != 0) throw posixError(code, "create " + target.string());
  makeDirectoryDurable(fs, directory);
}

void writeAllAt(FileSystem& fs, int fd, std::string_view data, const std::filesystem::path& path) {
  off_t offset = 0;
  while (!data.empty()) {
    const ssize_t n = fs.pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
}

// The regular file at `path`, opened for writing without following a link, without
// blocking on a FIFO and without truncating it; the caller closes the descriptor.
int openRegularForWriting(FileSystem& fs, const std::filesystem::path& path) {
  const int raw =
      fs.open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  if (raw < 0) fail("open", path);
  FileDescriptor fd(fs, raw);
  struct stat info {};
  if (fs.fstat(fd.get(), &info) != 0) fail("stat", path);
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    fail("write", path);
  }
  return fd.release();
}

// For a mount point, which no rename can replace: the new bytes over the old ones, then
// the length cut to theirs. The file keeps its inode, and so its owner, group and mode.
void overwriteInPlace(FileSystem& fs, std::string_view data, const std::filesystem::path& path) {
  FileDescriptor fd(fs, openRegularForWriting(fs, path));
  writeAllAt(fs, fd.get(), data, path);
  if (fs.ftruncate(fd.get(), static_cast<off_t>(data.size())) != 0) fail("truncate", path);
  if (fs.fsync(fd.get()) != 0) fail("fsync", path);
  if (fs.close(fd.release()) != 0) fail("close", path);
}

// The owner, group and mode of what lies at `path`, which must be a regular file.
AtomicRecordFile::Attributes regularFileAttributes(const struct stat& info,
                                                   const std::filesystem::path& path) {
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    fail("replace", path);
  }
  return {info.st_uid, info.st_gid, static_cast<unsigned>(info.st_mode & 07777)};
}

std::filesystem::path readLink(FileSystem& fs, const std::filesystem::path& link) {
  char text[PATH_MAX];
  const ssize_t n = fs.readlink(link.c_str(), text, sizeof text);
  if (n < 0) fail("readlink", link);
  if (static_cast<std::size_t>(n) == sizeof text) {
    errno = ENAMETOOLONG;
    fail("readlink", link);
  }
  return std::filesystem::path(std::string(text, static_cast<std::size_t>(n)));
}

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

double modifiedAt(const struct stat& info) {
  return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

// A temporary of ours that its writer can no longer be finishing.
bool isStale(const struct stat& info, Date now) {
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1 &&
         now.secondsSince1970() - modifiedAt(info) > AtomicRecordFile::staleTemporaryAgeSeconds;
}

bool removeIfStale(FileSystem& fs, int folder, const char* name, Date now) {
  if (!AtomicRecordFile::isTemporaryName(name)) return false;
  struct stat info {};
  if (fs.fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !isStale(info, now))
    return false;
  return fs.unlinkat(folder, name, 0) == 0;
}

// The folder for listing, itself not a link; nothing when it cannot be opened. The
// listing closes its descriptor itself.
DIR* openFolder(FileSystem& fs, const std::filesystem::path& directory) {
  const int raw = fs.open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (raw < 0) return nullptr;
  DIR* listing = ::fdopendir(raw);
  if (!listing) fs.close(raw);
  return listing;
}

struct stat linkStatus(FileSystem& fs, const std::filesystem::path& path) {
  struct stat info {};
  if (fs.lstat(path.c_str(), &info) != 0) fail("stat", path);
  return info;
}

// Where the link at `path` points, relative text taken from the link's folder; nothing
// when `path` is not a link (or does not exist).
std::optional<std::filesystem::path> linkDestination(FileSystem& fs,
                                                     const std::filesystem::path& path) {
  struct stat info {};
  if (fs.lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("stat", path);
  }
  if (!S_ISLNK(info.st_mode)) return std::nullopt;
  const auto text = readLink(fs, path);
  return text.is_absolute() ? text : directoryOf(path) / text;
}

}  // namespace

std::string AtomicRecordFile::temporaryName() { return ".zorv-" + Uuid::random(); }

void AtomicRecordFile::write(std::string_view data, const std::filesystem::path& target,
                             FileSystem& fileSystem) {
  write(data, target, temporaryName(), fileSystem);
}

void AtomicRecordFile::write(std::string_view data, const std::filesystem::path& target,
                             const std::string& temporaryName, FileSystem& fileSystem) {
  writeWithMode(data, target, 0600, temporaryName, fileSystem);
}

void AtomicRecordFile::writeWithMode(std::string_view data, const std::filesystem::path& target,
                                     unsigned mode, FileSystem& fileSystem) {
  writeWithMode(data, target, mode, temporaryName(), fileSystem);
}

void AtomicRecordFile::writeWithMode(std::string_view data, const std::filesystem::path& target,
                                     unsigned mode, const std::string& temporaryName,
                                     FileSystem& fileSystem) {
  const auto temporary = directoryOf(target) / temporaryName;
  writeFreshFile(fileSystem, data, temporary, {static_cast<mode_t>(mode & 07777), std::nullopt});
  if (const int code = renameOrRemove(fileSystem, temporary, target); code != 0)
    throw posixError(code, "rename " + temporary.string() + " to " + target.string());
}

void AtomicRecordFile::writeLeavingDirectoryUnflushed(std::string_view data,
                                                      const std::filesystem::path& target,
                                                      FileSystem& fileSystem) {
  const auto temporary = directoryOf(target) / temporaryName();
  writeFreshFile(fileSystem, data, temporary);
  if (const int code = renameOrRemoveUnflushed(fileSystem, temporary, target); code != 0)
    throw posixError(code, "rename " + temporary.string() + " to " + target.string());
}

void AtomicRecordFile::flushDirectory(const std::filesystem::path& directory,
                                      FileSystem& fileSystem) {
  makeDirectoryDurable(fileSystem, directory);
}

void AtomicRecordFile::create(std::string_view data, const std::filesystem::path& target,
                              FileSystem& fileSystem) {
  createExclusively(fileSystem, data, target, NewFile{});
}

void AtomicRecordFile::create(std::string_view data, const std::filesystem::path& target,
                              const Attributes& attributes, FileSystem& fileSystem) {
  createExclusively(fileSystem, data, target,
                    NewFile{static_cast<mode_t>(attributes.mode & 07777), attributes});
}

std::string AtomicRecordFile::read(const std::filesystem::path& path, std::size_t maxBytes,
                                   FileSystem& fileSystem) {
  return readRegularFile(path, maxBytes, fileSystem);
}

std::optional<std::string> AtomicRecordFile::readIfPresent(const std::filesystem::path& path,
                                                           std::size_t maxBytes,
                                                           FileSystem& fileSystem) {
  return readRegularFileIfPresent(path, maxBytes, fileSystem);
}

AtomicRecordFile::Placement AtomicRecordFile::replaceKeepingAttributes(
    std::string_view data, const std::filesystem::path& target, FileSystem& fileSystem) {
  const Attributes kept = regularFileAttributes(linkStatus(fileSystem, target), target);
  const auto temporary = directoryOf(target) / temporaryName();
  writeFreshFile(fileSystem, data, temporary, {static_cast<mode_t>(kept.mode), kept});
  const int code = renameOrRemove(fileSystem, temporary, target);
  if (code == 0) return Placement::renamed;
  // A regular file that cannot be renamed over is a mount point.
  if (code != EBUSY)
    throw posixError(code, "rename " + temporary.string() + " to " + target.string());
  overwriteInPlace(fileSystem, data, target);
  return Placement::inPlace;
}

AtomicRecordFile::Attributes AtomicRecordFile::attributesOf(const std::filesystem::path& path,
                                                            FileSystem& fileSystem) {
  struct stat info {};
  if (fileSystem.stat(path.c_str(), &info) != 0) fail("stat", path);
  return regularFileAttributes(info, path);
}

std::filesystem::path AtomicRecordFile::resolveLinks(const std::filesystem::path& path,
                                                     FileSystem& fileSystem) {
  std::filesystem::path current = path;
  for (int followed = 0; auto next = linkDestination(fileSystem, current); ++followed) {
    if (followed == maxLinks) {
      errno = ELOOP;
      fail("resolve", path);
    }
    current = std::move(*next);
  }
  return current;
}

bool AtomicRecordFile::isTemporaryName(std::string_view name) {
  constexpr std::string_view prefix = ".zorv-";
  if (name.size() != prefix.size() + 36 || !name.starts_with(prefix)) return false;
  const std::string_view uuid = name.substr(prefix.size());
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? uuid[i] != '-' : !isUpperHex(uuid[i])) return false;
  }
  return true;
}

std::vector<std::string> AtomicRecordFile::removeStaleTemporaries(
    const std::filesystem::path& directory, Date now, FileSystem& fileSystem) {
  std::vector<std::string> removed;
  DIR* listing = openFolder(fileSystem, directory);
  if (!listing) return removed;
  std::size_t seen = 0;
  for (const dirent* entry; seen < maxSweptEntries && (entry = ::readdir(listing)); ++seen)
    if (removeIfStale(fileSystem, ::dirfd(listing), entry->d_name, now))
      removed.emplace_back(entry->d_name);
  ::closedir(listing);
  return removed;
}

}  // namespace zorv
