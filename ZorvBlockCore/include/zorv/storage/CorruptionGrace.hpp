#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "zorv/record/Date.hpp"
#include "zorv/storage/FileSystem.hpp"

namespace zorv {

// Remembers, across restarts of the process, when a store was first found unreadable,
// and says when the wait for it to come back is over: 60 seconds on the wall clock or on
// the continuous clock, or a restart of the machine since. Until then an unreadable store
// must be treated as still holding what it held.
//
// One instance per guarded store, shared by reference. Safe to call from any thread.
// It never reports a failure: a stamp file that cannot be read or written leaves the
// stamp in memory only.
class CorruptionGrace {
 public:
  static constexpr double seconds = 60;

  // Reads nothing yet; the stamp file at `url` is looked at on the first `expired`.
  explicit CorruptionGrace(std::filesystem::path url,
                           FileSystem& fileSystem = PosixFileSystem::instance());

  CorruptionGrace(const CorruptionGrace&) = delete;
  CorruptionGrace& operator=(const CorruptionGrace&) = delete;

  const std::filesystem::path& url() const { return url_; }

  // Takes the stamp at the first call (or loads the one a previous process left), then
  // answers whether the grace is over at (now, continuous).
  bool expired(Date now, double continuous);

  // The store was found or made good again: forget the stamp and delete its file.
  void reset();

 private:
  struct Stamp {
    Date wall;
    double continuous;
  };

  std::optional<Stamp> loadStamp() const;
  void storeStamp(const Stamp& stamp) const;

  std::filesystem::path url_;
  FileSystem& fileSystem_;
  std::optional<Stamp> firstObserved_;
  std::mutex lock_;
};

}  // namespace zorv
