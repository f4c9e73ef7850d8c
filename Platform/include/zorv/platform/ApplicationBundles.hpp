#pragma once

#include <cstddef>
#include <optional>
#include <string>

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
class ApplicationBundles {
 public:
  virtual ~ApplicationBundles() = default;

  // The enclosing bundle's identifier when there is one, else the Linux build's.
  virtual std::optional<std::string> bundleIdentifier(const std::string& executablePath) const;
};

}  // namespace zorv::platform
