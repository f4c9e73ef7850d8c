#include "zorv/record/Clocks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "zorv/storage/FileSystem.hpp"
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
  std::string text;
  try {
    // A boot identifier is a UUID; anything longer than this is not one.
    text = readRegularFile(path, 256);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  const std::string_view trimmed = Unicode::trimmingWhitespaceAndNewlines(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace zorv
