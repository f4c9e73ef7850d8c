#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "zorv/record/Date.hpp"

namespace zorv {

// The three clocks every expiry decision takes, read together.
struct ClockReading {
  Date wall;
  double continuous = 0;
  std::optional<std::string> bootId;
};

// The machine's clocks. Everything that needs the time takes one of these, so tests can
// move time by handing in a ManualClocks.
class Clocks {
 public:
  virtual ~Clocks() = default;

  // Wall clock: what the system says the time is; the user may set it to anything.
  virtual Date wall() const = 0;
  // Continuous clock, in seconds: counts through suspend, starts again near 0 at boot.
  virtual double continuous() const = 0;
  // Uptime, in seconds: monotonic, pauses while the machine sleeps.
  virtual double uptime() const = 0;
  // Same text for one whole boot and new after each restart; absent when unreadable.
  virtual std::optional<std::string> bootId() const = 0;

  ClockReading read() const { return {wall(), continuous(), bootId()}; }
};

// CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_MONOTONIC and the kernel's boot identifier.
class SystemClocks final : public Clocks {
 public:
  static constexpr const char* defaultBootIdPath = "/proc/sys/kernel/random/boot_id";

  explicit SystemClocks(std::filesystem::path bootIdPath = defaultBootIdPath);

  Date wall() const override;
  double continuous() const override;
  double uptime() const override;
  std::optional<std::string> bootId() const override;

  const std::filesystem::path& bootIdPath() const { return bootIdPath_; }

 private:
  std::filesystem::path bootIdPath_;
};

// The machine's clocks with the kernel's boot identifier, for readers handed none. Lives
// as long as the process.
const Clocks& systemClocks();

// Reads a boot identifier file: its text with surrounding white space trimmed, or absent
// when the file is missing, not a regular file, unreadable or empty.
std::optional<std::string> readBootId(const std::filesystem::path& path);

}  // namespace zorv
