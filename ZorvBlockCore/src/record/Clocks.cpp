#include "zorv/record/Clocks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "zorv/text/Unicode.hpp"

namespace zorv {
namespace {

double readClock(clockid_t clock) {
  timespec ts{};
  // These clocks exist on every kernel this runs on; a failure leaves 0.
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

SystemClocks::SystemClocks(std::filesystem::path bootIdPath) : bootIdPath_(std::move(bootIdPath)) {}

Date SystemClocks::wall() const { return Date::fromSecondsSince1970(readClock(CLOCK_REALTIME)); }

double SystemClocks::continuous() const { return readClock(CLOCK_BOOTTIME); }

double SystemClocks::uptime() const { return readClock(CLOCK_MONOTONIC); }

std::optional<std::string> SystemClocks::bootId() const { return readBootId(bootIdPath_); }

const Clocks& systemClocks() {
  // Never destroyed: a reader on another thread may still ask while statics go away.
  static const SystemClocks* const clocks = new SystemClocks;
  return *clocks;
}

std::optional<std::string> readBootId(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO planted at the path cannot stall the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::string text;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // A boot identifier is a UUID; anything longer than this is not one.
    char buffer[256];
    ssize_t n;
    while (text.size() < sizeof buffer && (n = ::read(fd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::string_view trimmed = Unicode::trimmingWhitespaceAndNewlines(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace zorv
