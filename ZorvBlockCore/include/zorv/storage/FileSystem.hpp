#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zorv {

// The file-system calls the storage code makes, one virtual call each, so that a test
// can stand between the code and the disk (to cut the power after any one of them).
// Each has its POSIX namesake's arguments, result and errno; `syncDirectory` is the
// open, fsync and close that make a directory's changes durable, as one call.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual int close(int fd) = 0;
  virtual ssize_t read(int fd, void* buffer, std::size_t size) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
  virtual ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) = 0;
  virtual int ftruncate(int fd, off_t length) = 0;
  virtual int fsync(int fd) = 0;
  virtual int fstat(int fd, struct stat* info) = 0;
  virtual int fchown(int fd, uid_t owner, gid_t group) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int flock(int fd, int operation) = 0;
  virtual int stat(const char* path, struct stat* info) = 0;
  virtual int lstat(const char* path, struct stat* info) = 0;
  virtual ssize_t readlink(const char* path, char* buffer, std::size_t size) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  virtual int link(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
  virtual int fstatat(int directory, const char* name, struct stat* info, int flags) = 0;
  virtual int unlinkat(int directory, const char* name, int flags) = 0;
  virtual int syncDirectory(const char* path) = 0;
};

// The machine's own file system: every call goes straight to the kernel.
class PosixFileSystem final : public FileSystem {
 public:
  // The one instance the storage code uses unless it is given another.
  static PosixFileSystem& instance();

  int open(const char* path, int flags, mode_t mode) override;
  int close(int fd) override;
  ssize_t read(int fd, void* buffer, std::size_t size) override;
  ssize_t write(int fd, const void* data, std::size_t size) override;
  ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) override;
  int ftruncate(int fd, off_t length) override;
  int fsync(int fd) override;
  int fstat(int fd, struct stat* info) override;
  int fchown(int fd, uid_t owner, gid_t group) override;
  int fchmod(int fd, mode_t mode) override;
  int flock(int fd, int operation) override;
  int stat(const char* path, struct stat* info) override;
  int lstat(const char* path, struct stat* info) override;
  ssize_t readlink(const char* path, char* buffer, std::size_t size) override;
  int rename(const char* from, const char* to) override;
  int link(const char* from, const char* to) override;
  int unlink(const char* path) override;
  int fstatat(int directory, const char* name, struct stat* info, int flags) override;
  int unlinkat(int directory, const char* name, int flags) override;
  int syncDirectory(const char* path) override;
};

// A descriptor opened through `fileSystem`, closed through it on every way out; `release`
// hands it back for a close whose failure the caller wants to see.
class FileDescriptor {
 public:
  FileDescriptor(FileSystem& fileSystem, int fd) : fileSystem_(fileSystem), fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) fileSystem_.close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  FileSystem& fileSystem_;
  int fd_;
};

// The whole content of the regular file at `path`, read without blocking: opened
// non-blocking and without becoming a controlling terminal, so a FIFO or a device planted
// there cannot stall or disturb the reader. A directory fails with EISDIR, any other kind
// of file with EINVAL, a missing one with ENOENT, and a file longer than `maxBytes` (as
// far as it is really read, not only as its size said) with EFBIG; each as a
// std::system_error carrying the POSIX code. `after`, when given, receives the file's
// status once it has been read, which tells whether it changed meanwhile; `before` its
// status just before, which vouches for the content read (see FileIdentity).
std::string readRegularFile(const std::filesystem::path& path, std::size_t maxBytes,
                            FileSystem& fileSystem = PosixFileSystem::instance(),
                            struct stat* after = nullptr, struct stat* before = nullptr);

// The same read for callers to whom a missing file is an ordinary answer rather than a
// failure: nothing when there is no file at `path` (ENOENT), every other failure thrown
// as above. Paths read every second take this one, as a thrown exception costs far more
// than the failed open itself.
std::optional<std::string> readRegularFileIfPresent(
    const std::filesystem::path& path, std::size_t maxBytes,
    FileSystem& fileSystem = PosixFileSystem::instance(), struct stat* after = nullptr,
    struct stat* before = nullptr);

// What a stat says of a file: which file it is and when it last changed, enough to know
// without reading it again that a file has not been written since. Any write changes the
// modification and change times (the change time cannot be set back by anyone but the
// clock's owner), a replacement the inode, so two equal identities are the same content.
// Except in one case: a change made in the same tick of the file system's clock as the one
// before it (a few milliseconds, or whole seconds on coarse file systems) leaves both times
// as they were. So an identity vouches for its content only once `settled`: once the file
// had been still for `settleTime` when the stat was taken, or `fineSettleTime` where its
// change time has a fraction of a second. The change time is the file system's own stamp
// (no user can set it), and one that keeps fractions is stamped from the kernel's clock,
// whose tick is at most 10 ms, so a tenth of a second is ten ticks past the change.
struct FileIdentity {
  static constexpr std::chrono::seconds settleTime{3};
  static constexpr std::chrono::milliseconds fineSettleTime{100};

  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::int64_t changedNanoseconds = 0;

  static FileIdentity of(const struct stat& info);
  // Whether the stat was taken, at `takenAt` on the system's wall clock (the file system
  // stamps its times from that clock, not from any injected one), long enough after the
  // file's last change. A change time in the future is never settled.
  bool settled(std::chrono::system_clock::time_point takenAt) const;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  // An order of no meaning of its own, so that answers can be kept by the file they came from.
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

}  // namespace zorv
