/*
 * Passes file operations through to the system calls and builds bounded whole-file reads on top of
 * them. A read opens the path, checks type and size on the open descriptor rather than the path,
 * then reads to the end under the caller's byte limit. Failures of the wrapped calls stay in
 * errno, while the read functions turn them into exceptions through posixError. FileIdentity
 * condenses a stat result into values to compare, and tells whether its times are old enough to
 * rely on.
 */
#include "zorv/storage/FileSystem.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "zorv/storage/FileError.hpp"

namespace zorv {

PosixFileSystem& PosixFileSystem::instance() {
  static PosixFileSystem machine;
  return machine;
}

int PosixFileSystem::open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}

int PosixFileSystem::close(int fd) { return ::close(fd); }

ssize_t PosixFileSystem::read(int fd, void* buffer, std::size_t size) {
  return ::read(fd, buffer, size);
}

ssize_t PosixFileSystem::write(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size);
}

ssize_t PosixFileSystem::pwrite(int fd, const void* data, std::size_t size, off_t offset) {
  return ::pwrite(fd, data, size, offset);
}

int PosixFileSystem::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

int PosixFileSystem::fsync(int fd) { return ::fsync(fd); }

int PosixFileSystem::fstat(int fd, struct stat* info) { return ::fstat(fd, info); }

int PosixFileSystem::fchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }

int PosixFileSystem::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }

int PosixFileSystem::flock(int fd, int operation) { return ::flock(fd, operation); }

int PosixFileSystem::stat(const char* path, struct stat* info) { return ::stat(path, info); }

int PosixFileSystem::lstat(const char* path, struct stat* info) { return ::lstat(path, info); }

ssize_t PosixFileSystem::readlink(const char* path, char* buffer, std::size_t size) {
  return ::readlink(path, buffer, size);
}

int PosixFileSystem::rename(const char* from, const char* to) { return ::rename(from, to); }

int PosixFileSystem::link(const char* from, const char* to) { return ::link(from, to); }

int PosixFileSystem::unlink(const char* path) { return ::unlink(path); }

int PosixFileSystem::fstatat(int directory, const char* name, struct stat* info, int flags) {
  return ::fstatat(directory, name, info, flags);
}

int PosixFileSystem::unlinkat(int directory, const char* name, int flags) {
  return ::unlinkat(directory, name, flags);
}

int PosixFileSystem::syncDirectory(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int result = ::fsync(fd);
  // The close below may overwrite errno, so the fsync's code is kept and put back for the caller.
  const int code = errno;
  ::close(fd);
  errno = code;
  return result;
}

namespace {

[[noreturn]] void fail(int code, const char* operation, const std::filesystem::path& path) {
  throw posixError(code, std::string(operation) + " " + path.string());
}

// Reads straight into `content`, sized first for what the file said it holds and one byte
// more, so that a file that did not change is read in one call and its end seen in the
// next; a file that grows meanwhile is read on in steps.
void readUpTo(FileSystem& fileSystem, const FileDescriptor& file, std::string& content,
              std::size_t expected, std::size_t maxBytes, const std::filesystem::path& path) {
  constexpr std::size_t step = 16384;
  std::size_t used = 0;
  // For a file of 100 bytes the buffer is 101: the first read can return 100, and the second asks
  // for the one spare byte and gets 0, which ends the loop. With no spare byte, the buffer would
  // have to grow by a whole step just to see the end.
  content.resize(expected + 1);
  for (;;) {
    // A full buffer must grow before the next read, because a request for zero bytes returns 0 and
    // would pass for the end of the file.
    if (used == content.size()) content.resize(used + step);
    const ssize_t n = fileSystem.read(file.get(), content.data() + used, content.size() - used);
    // A signal interrupted the call before any data arrived, so nothing is lost by asking again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "read", path);
    if (n == 0) break;
    // The file can grow after its size was taken; the cap holds for what is really read.
    if (static_cast<std::size_t>(n) > maxBytes - used) fail(EFBIG, "read", path);
    // The check above keeps used at or below maxBytes, so the unsigned subtraction there cannot
    // wrap round.
    used += static_cast<std::size_t>(n);
  }
  // Cuts off the unread tail, which resize had filled with zero bytes.
  content.resize(used);
}

std::string readOpened(FileSystem& fileSystem, const FileDescriptor& file,
                       const std::filesystem::path& path, std::size_t maxBytes, struct stat* after,
                       struct stat* before) {
  struct stat info {};
  if (fileSystem.fstat(file.get(), &info) != 0) fail(errno, "stat", path);
  // Filled in ahead of the checks, so a caller has it even when the file is then refused for its
  // type or size.
  if (before) *before = info;
  if (!S_ISREG(info.st_mode)) fail(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, "read", path);
  // Refuses an oversized file before any memory is set aside for it.
  if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) fail(EFBIG, "read", path);
  std::string content;
  readUpTo(fileSystem, file, content, static_cast<std::size_t>(info.st_size), maxBytes, path);
  // Taken once the last byte is read, so comparing it with before can show a change made during
  // the read.
  if (after && fileSystem.fstat(file.get(), after) != 0) fail(errno, "stat", path);
  return content;
}

}  // namespace

std::optional<std::string> readRegularFileIfPresent(const std::filesystem::path& path,
                                                    std::size_t maxBytes, FileSystem& fileSystem,
                                                    struct stat* after, struct stat* before) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
  // keeps a terminal from becoming the controlling one. Both are then refused by the regular-file
  // check.
  const int raw = fileSystem.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
  // Only ENOENT counts as absent; a denied permission, for example, still throws.
  if (raw < 0 && errno == ENOENT) return std::nullopt;
  if (raw < 0) fail(errno, "open", path);
  return readOpened(fileSystem, FileDescriptor(fileSystem, raw), path, maxBytes, after, before);
}

std::string readRegularFile(const std::filesystem::path& path, std::size_t maxBytes,
                            FileSystem& fileSystem, struct stat* after, struct stat* before) {
  auto content = readRegularFileIfPresent(path, maxBytes, fileSystem, after, before);
  // Raises the same error a failed open would, so isFileNotFound recognises it.
  if (!content) fail(ENOENT, "open", path);
  return std::move(*content);
}

namespace {

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& info) {
  return {info.st_dev,
          info.st_ino,
          info.st_mode,
          info.st_size,
          nanoseconds(info.st_mtim),
          nanoseconds(info.st_ctim)};
}

// Tells whether the file had been left alone long enough when takenAt was read. Two writes within
// one tick of the file system's clock can leave equal times, so a recent identity does not prove
// unchanged content.
bool FileIdentity::settled(std::chrono::system_clock::time_point takenAt) const {
  // The later of the two times counts: a modification time set ahead of the clock delays settling
  // until that time plus the wait has passed.
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(std::max(changedNanoseconds, modifiedNanoseconds))));
  // A change time of whole seconds may come from a file system that keeps no fraction.
  const bool fine = changedNanoseconds % 1'000'000'000 != 0;
  // A change time of 5.25 s has a fraction and gets fineSettleTime; one of exactly 5 s gets
  // settleTime, even if the fraction was zero by chance.
  const std::chrono::system_clock::duration wait =
      fine ? std::chrono::system_clock::duration(fineSettleTime)
           : std::chrono::system_clock::duration(settleTime);
  return changed + wait <= takenAt;
}

}  // namespace zorv
