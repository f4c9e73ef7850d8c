#include "zorv/blocker/WatchDiagnostic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "zorv/blocker/AutomationStatusFile.hpp"
#include "zorv/record/Iso8601.hpp"

namespace zorv {
namespace {

// The log's own file, never what a link points at, never a FIFO that would hold the
// watcher's queue, never a device.
int openForAppend(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

off_t sizeOf(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? info.st_size : 0;
}

}  // namespace

std::filesystem::path WatchDiagnostic::defaultPath() {
  return AutomationStatusFile::defaultDirectory() / fileName;
}

WatchDiagnostic::WatchDiagnostic(std::filesystem::path path, const Clocks& clocks)
    : path_(std::move(path)), clocks_(clocks) {}

std::filesystem::path WatchDiagnostic::previousPath() const {
  std::filesystem::path previous = path_;
  previous += ".1";
  return previous;
}

void WatchDiagnostic::once(std::string_view key, std::string_view line) {
  {
    std::lock_guard lock(seenMutex_);
    if (!seen_.emplace(key).second) return;
  }
  append(Iso8601::formatWholeSeconds(clocks_.wall()).value_or("") + "  " + std::string(line) +
         "\n");
}

void WatchDiagnostic::forgetSeen() {
  std::lock_guard lock(seenMutex_);
  seen_.clear();
}

void WatchDiagnostic::append(const std::string& text) {
  std::lock_guard turn(fileMutex_);
  std::error_code ignored;
  std::filesystem::create_directories(path_.parent_path(), ignored);
  int fd = openForAppend(path_);
  if (fd < 0) return;
  if (static_cast<std::size_t>(sizeOf(fd)) + text.size() > maxBytes) {
    ::close(fd);
    // The rename moves the name, not what a planted link points at, and the old previous
    // file goes.
    if (std::rename(path_.c_str(), previousPath().c_str()) != 0) return;
    fd = openForAppend(path_);
    if (fd < 0) return;
  }
  // A short or failed write loses (part of) the line; the log is a diagnostic only.
  (void)::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace zorv
