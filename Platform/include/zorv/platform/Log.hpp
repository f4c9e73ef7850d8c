#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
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

// Lines that any user of the machine can make the daemon write, one for each connection
// it refuses, say: kept to a trickle per user and kind, so that a user who connects in a
// loop fills neither the log nor the disk under it. The first line of a kind goes out at
// once; after it, at most one a second, and while more keep coming the wait doubles up to
// a minute (a day of a steady flood is some 1,500 lines). The line that ends a wait says
// how many were left out. A user who stays quiet for one whole wait starts afresh.
//
// At most `maxRemembered` users and kinds are remembered; past that, every line of a user
// and kind not remembered shares one more entry, as "other users". Safe to call from
// several threads.
class ThrottledLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds firstWait{1};
  static constexpr std::chrono::seconds longestWait{60};
  static constexpr std::size_t maxRemembered = 64;

  explicit ThrottledLog(Log& log, std::function<Clock::time_point()> now = Clock::now);

  // `kind` names the line without its details (a pid), so that lines differing only in
  // those count as the same; `text` is the whole line.
  void line(uid_t user, std::string_view kind, std::string_view text);

  // What is remembered now; never more than maxRemembered plus one.
  std::size_t rememberedForTesting() const;

 private:
  struct Entry {
    Clock::time_point quietUntil;
    Clock::duration wait{};
    std::size_t leftOut = 0;
  };
  using Key = std::pair<long long, std::string>;
  Entry& entryFor(uid_t user, std::string_view kind, Clock::time_point now, bool& shared);

  Log& log_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::map<Key, Entry, std::less<>> entries_;
};

}  // namespace zorv::platform
