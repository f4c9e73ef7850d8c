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

// A reader who owns no file and is in no group of any: who may read only what every user
// may. For a process whose user cannot be told, or that holds more than one user's ids.
inline constexpr uid_t anyUser = static_cast<uid_t>(-1);

// The identifier of the application bundle that holds an executable: the nearest of the
// path's first five ancestors whose extension is exactly "app" (the executable itself is
// never taken for a bundle), read from that bundle's "Contents/Info.plist", binary or
// XML, only as `reader` (the user whose process runs the executable) could read it: the
// daemon reads as root for every user, and what it then does must not tell a user what
// a file they cannot read holds. So no link is followed anywhere on the way from "/",
// every folder on it must be one `reader` may search, and the Info.plist must be a
// regular file that `reader` owns or root owns and that `reader` may read. Permissions
// are judged by the mode bits, and for a file of someone else's both its group's and the
// others' bits must allow it, as the reader's groups are not known here. Nothing when no
// ancestor is a bundle, or when the nearest bundle's Info.plist fails any of that, is
// larger than `maximumInfoPlistBytes`, unreadable, not a dictionary or has no text
// "CFBundleIdentifier". Reading never waits on a FIFO planted as the Info.plist.
std::optional<std::string> bundleIdentifierForExecutable(const std::string& executablePath,
                                                         uid_t reader);
// Whether any of the executable's first five ancestors is a bundle, so that an Info.plist
// would be read for it; judged from the path's text alone.
bool liesInBundle(const std::string& executablePath);
// The text "CFBundleIdentifier" of an Info.plist's bytes, binary or XML; nothing when they
// are not a dictionary or have none.
std::optional<std::string> bundleIdentifierInInfoPlist(std::string_view bytes);

// The text "CFBundleName" of the Info.plist of the bundle that holds an executable: the
// same bundle and the same careful reading as `bundleIdentifierForExecutable`. Nothing
// when there is no bundle, when its Info.plist cannot be taken or when it names no text.
std::optional<std::string> bundleNameForExecutable(const std::string& executablePath, uid_t reader);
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
// change time. The file is still opened on every call, as `reader` could (see
// `bundleIdentifierForExecutable`), so a remembered answer only ever goes to a reader
// who may have the file; what is remembered depends on nothing but the file's content,
// and a file swapped in or rewritten always has a new change time (which, unlike the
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

  // The enclosing bundle's identifier when there is one, its Info.plist read as `reader`
  // could (the user whose process runs the executable), else the Linux build's. Safe to
  // call from several threads.
  virtual std::optional<std::string> bundleIdentifier(const std::string& executablePath,
                                                      uid_t reader) const;

  // How many times an Info.plist has been read so far.
  std::size_t infoPlistReads() const { return reads_; }

 private:
  std::optional<std::string> identifierInBundle(const std::string& bundle, uid_t reader) const;
  std::optional<std::optional<std::string>> rememberedAnswer(const FileIdentity& file) const;
  void remember(const FileIdentity& file, const std::optional<std::string>& answer) const;

  const Clocks& clocks_;
  mutable std::mutex mutex_;
  mutable std::map<FileIdentity, std::optional<std::string>> answers_;
  mutable std::atomic<std::size_t> reads_{0};
};

}  // namespace zorv::platform
