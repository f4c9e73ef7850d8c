#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::platform {

// Plain log lines, each already carrying its component's prefix ("Zorv helper: …").
class Log {
 public:
  virtual ~Log() = default;
  virtual void line(std::string_view text) = 0;
};

// Standard error, one line per call: under systemd that is the journal.
class StandardErrorLog final : public Log {
 public:
  void line(std::string_view text) override;

 private:
  std::mutex mutex_;
};

// Keeps every line: for tests that check what was logged.
class RecordingLog final : public Log {
 public:
  void line(std::string_view text) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(text);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l == text) return true;
    return false;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace zorv::platform
