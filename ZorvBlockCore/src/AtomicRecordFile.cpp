#include "zorv/AtomicRecordFile.hpp"

#include "zorv/Uuid.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "zorv/FileError.hpp"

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

// Closes on every way out; `release` hands the descriptor back for an explicit close.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void writeAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A new file holding `data` at `path`, complete on stable storage once this returns.
// Removes what it created when it fails part-way; a name that already exists belongs to
// somebody else and is never touched.
void writeFreshFile(std::string_view data, const std::filesystem::path& path, mode_t mode = 0600) {
  const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (raw < 0) fail("create", path);
  FileDescriptor fd(raw);
  try {
    writeAll(fd.get(), data, path);
    // Set before the rename, so the target never shows a mode it should not have.
    if (::fchmod(fd.get(), mode) != 0) fail("chmod", path);
    // Without this a power cut after the rename can leave the target empty.
    if (::fsync(fd.get()) != 0) fail("fsync", path);
    if (::close(fd.release()) != 0) fail("close", path);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
}

// Makes a rename or link in `directory` durable. The change is already visible to every
// reader, so a failure here is not reported: telling the caller that the write failed
// when readers already see it would invite a second, repeated change.
void flushDirectory(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string AtomicRecordFile::temporaryName() { return ".zorv-" + Uuid::random(); }

void AtomicRecordFile::write(std::string_view data, const std::filesystem::path& target) {
  write(data, target, temporaryName());
}

void AtomicRecordFile::write(std::string_view data, const std::filesystem::path& target,
                             const std::string& temporaryName) {
  writeWithMode(data, target, 0600, temporaryName);
}

void AtomicRecordFile::writeWithMode(std::string_view data, const std::filesystem::path& target,
                                     unsigned mode) {
  writeWithMode(data, target, mode, temporaryName());
}

void AtomicRecordFile::writeWithMode(std::string_view data, const std::filesystem::path& target,
                                     unsigned mode, const std::string& temporaryName) {
  const auto directory = directoryOf(target);
  const auto temporary = directory / temporaryName;
  writeFreshFile(data, temporary, static_cast<mode_t>(mode & 07777));
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    throw posixError(code, "rename " + temporary.string() + " to " + target.string());
  }
  flushDirectory(directory);
}

void AtomicRecordFile::create(std::string_view data, const std::filesystem::path& target) {
  const auto directory = directoryOf(target);
  const auto temporary = directory / temporaryName();
  writeFreshFile(data, temporary);
  // link(2) refuses an existing name, so the target appears complete or not at all.
  const int linked = ::link(temporary.c_str(), target.c_str());
  const int code = errno;
  ::unlink(temporary.c_str());
  if (linked != 0) throw posixError(code, "create " + target.string());
  flushDirectory(directory);
}

std::string AtomicRecordFile::read(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO planted at the path cannot stall the caller.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) fail("open", path);
  FileDescriptor fd(raw);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail("stat", path);
  if (!S_ISREG(info.st_mode)) {
    errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    fail("read", path);
  }
  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read", path);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace zorv
