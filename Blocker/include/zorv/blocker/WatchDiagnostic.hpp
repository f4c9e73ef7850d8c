#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "zorv/record/Clocks.hpp"

namespace zorv {

// The browser watcher's small log of what it saw per browser, for a person looking into
// why a tab was or was not redirected; nothing in the system reads it. Each line is
//
//   2026-12-16T09:29:24Z  browser=org.chromium.Chromium running=yes rawStatus=0 state=granted
//
// and each key is written once per watch period. The file only ever grows by appending;
// past 1 MiB it becomes the one previous file ("….1") and a fresh one is started, so it
// cannot fill the disk over a long lockdown.
class WatchDiagnostic {
 public:
  static constexpr std::size_t maxBytes = 1024 * 1024;
  static constexpr std::string_view fileName = "watch-diagnostic.log";

  // The user's "~/Library/Application Support/Zorv/watch-diagnostic.log", $HOME first.
  [[nodiscard]] static std::filesystem::path defaultPath();

  explicit WatchDiagnostic(std::filesystem::path path = defaultPath(),
                           const Clocks& clocks = systemClocks());

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path previousPath() const;

  // Appends the line, stamped with the wall clock, unless `key` was written already this
  // watch period. A line that cannot be written is lost without a word.
  void once(std::string_view key, std::string_view line);

  // The end of a watch period: every key may be written again.
  void forgetSeen();

 private:
  void append(const std::string& text);

  std::filesystem::path path_;
  const Clocks& clocks_;
  std::mutex seenMutex_;
  std::set<std::string, std::less<>> seen_;
  // Appends and the rotation take turns.
  std::mutex fileMutex_;
};

}  // namespace zorv
