#pragma once

#include <sys/types.h>

#include <atomic>
#include <compare>
#include <cstddef>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zorv/record/Clocks.hpp"
#include "zorv/storage/FileSystem.hpp"

struct stat;

namespace zorv::platform {

// The largest Info.plist read; a real one is a few kilobytes.
inline constexpr std::size_t maximumInfoPlistBytes = 1 << 20;

// The identifier of the application bundle that holds an executable: the nearest of the
// path's first five ancestors whose extension is exactly "app" (the executable itself is
// never taken for a bundle), read from that bundle's "Contents/Info.plist", binary or
// XML. Nothing when no ancestor is a bundle, or when the nearest bundle's Info.plist is
// missing, not a regular file, too large, unreadable, not a dictionary or has no text
// "CFBundleIdentifier". Reading never waits on a FIFO planted as the Info.plist.
std::optional<std::string> bundleIdentifierForExecutable(const std::string& executablePath);
// The text "CFBundleIdentifier" of an Info.plist's bytes, binary or XML; nothing when they
// are not a dictionary or have none.
std::optional<std::string> bundleIdentifierInInfoPlist(std::string_view bytes);

// The text "CFBundleName" of the Info.plist of the bundle that holds an executable: the
// same bundle and the same careful reading as `bundleIdentifierForExecutable`, with the
// size refused before anything is read. Nothing when there is no bundle, when its
// Info.plist cannot be taken or when it names no text.
std::optional<std::string> bundleNameForExecutable(const std::string& executablePath);
// The text "CFBundleName" of an Info.plist's bytes, binary or XML.
std::optional<std::string> bundleNameInInfoPlist(std::string_view bytes);

// The identifier under which a known application's Linux build runs, judged from the
// executable's install path. Linux programs have no bundles, so this is what lets a
// blocked site stop its desktop client here. Only the layouts these clients install
// with are recognised (packages, snaps, flatpaks, the vendors' archives), by their last
// path components; a false match would kill a user's own program, so a name that could
// be anything ("slack" in a random directory) is not enough on its own. An executable
// replaced on disk while it runs (" (deleted)" at the end of its path) still counts.
std::optional<std::string> linuxApplicationBundleIdentifier(const std::string& executablePath);

// Which application a process belongs to; an interface so that the daemon's tests can
// hand in their own.
//
// The reaper asks about every process once a second, so the answer read from an Info.plist
// is remembered by that file's identity: device, inode, size, modification time and
// change time. The answer depends on nothing else the executable's path does not already
// name, and a file swapped in or rewritten always has a new change time (which, unlike the
// modification time, no user can set back), so a remembered answer is never a stale one.
// A file changed less than `settleSeconds` ago is read afresh every time: its change time
// may not yet differ from that of a change still to come within the clock's granularity.
class ApplicationBundles {
 public:
  static constexpr std::size_t maximumRememberedAnswers = 4096;
  static constexpr double settleSeconds = 2.0;

  // Reads the wall clock of `clocks`, the clock file times are stamped with; `clocks`
  // must outlive the cache.
  explicit ApplicationBundles(const Clocks& clocks = systemClocks());
  virtual ~ApplicationBundles() = default;

  // The enclosing bundle's identifier when there is one, else the Linux build's. Safe to
  // call from several threads.
  virtual std::optional<std::string> bundleIdentifier(const std::string& executablePath) const;

  // How many times an Info.plist has been read so far.
  std::size_t infoPlistReads() const { return reads_; }

 private:
  std::optional<std::string> identifierInBundle(const std::string& bundle) const;
  std::optional<std::optional<std::string>> rememberedAnswer(const FileIdentity& file) const;
  void remember(const FileIdentity& file, const std::optional<std::string>& answer) const;

  const Clocks& clocks_;
  mutable std::mutex mutex_;
  mutable std::map<FileIdentity, std::optional<std::string>> answers_;
  mutable std::atomic<std::size_t> reads_{0};
};

}  // namespace zorv::platform
