#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "zorv/record/Clocks.hpp"
#include "zorv/record/Date.hpp"
#include "zorv/storage/FileSystem.hpp"

namespace zorv {

class BrowserScripting;

// The hand-over of the browsers' automation permissions to the main application, which
// shows them: a small JSON file in the user's Application Support folder,
//
//   {"granted":["com.apple.Safari"],"permissionStatuses":{"com.apple.Safari":0,
//    "com.google.Chrome":-1743},"checkedAt":1797500964.25}
//
// "granted" is sorted; "checkedAt" is wall-clock seconds since 1970. An unchanged map is
// written at most every 30 seconds. Nothing here reports an error: the next write tries
// again.
class AutomationStatusFile {
 public:
  static constexpr double unchangedRewriteSeconds = 30.0;

  using Statuses = std::map<std::string, std::int32_t>;

  // What was last handed to the file.
  struct WriteRecord {
    std::optional<Statuses> permissionStatuses;
    Date at = Date::fromSecondsSince1970(-62135596800.0);  // the distant past
  };

  // The user's "~/Library/Application Support/Zorv", $HOME first.
  [[nodiscard]] static std::filesystem::path defaultDirectory();

  explicit AutomationStatusFile(std::filesystem::path directory = defaultDirectory(),
                                const Clocks& clocks = systemClocks(),
                                FileSystem& fileSystem = PosixFileSystem::instance());

  const std::filesystem::path& directory() const { return directory_; }
  const std::filesystem::path& path() const { return path_; }

  // Asks every running supported browser, never prompting, and writes what they answer.
  void refresh(BrowserScripting& scripting);

  // Writes the map unless the same one was written less than 30 seconds ago (by the wall
  // clock, which may have been set back: that counts as less).
  void write(const Statuses& permissionStatuses);
  // Whether `write` would write this map now: the caller may skip asking the browsers when
  // it already knows the answer and it would not be written.
  [[nodiscard]] bool wouldWrite(const Statuses& permissionStatuses) const;

  [[nodiscard]] WriteRecord lastWriteForTesting() const;

 private:
  void writeFile();
  bool dueLocked(const Statuses& permissionStatuses, const Date& now) const;

  std::filesystem::path directory_;
  std::filesystem::path path_;
  const Clocks& clocks_;
  FileSystem& fileSystem_;
  mutable std::mutex recordMutex_;
  WriteRecord lastWrite_;
  // Two writers (the main thread's refresh and the watcher's queue) take turns at the file,
  // and each writes the record current when its turn comes: an older map can never land
  // after a newer one.
  std::mutex fileMutex_;
};

}  // namespace zorv
