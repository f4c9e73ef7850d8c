/*
 * Keeps a JSON record on disk of the automation permission status of the running browsers. A
 * refresh collects one status per browser and hands the map to the write step, which goes to disk
 * only when the map has changed or the last record has grown old. One lock guards the record in
 * memory, and a second lets one thread at a time write the file.
 */
#include "zorv/blocker/AutomationStatusFile.hpp"

#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "zorv/blocker/BrowserScripting.hpp"
#include "zorv/install/MainApplicationContract.hpp"
#include "zorv/shared/HelperConstants.hpp"
#include "zorv/storage/AtomicRecordFile.hpp"

namespace zorv {

std::filesystem::path AutomationStatusFile::defaultDirectory() {
  return std::filesystem::path(userHomeDirectory()) / "Library/Application Support/Zorv";
}

AutomationStatusFile::AutomationStatusFile(std::filesystem::path directory, const Clocks& clocks,
                                           FileSystem& fileSystem)
    : directory_(std::move(directory)),
      path_(directory_ / MainApplicationContract::automationStatusFile),
      clocks_(clocks),
      fileSystem_(fileSystem) {}

void AutomationStatusFile::refresh(BrowserScripting& scripting) {
  Statuses statuses;
  for (SupportedBrowser browser : scripting.runningBrowsers())
    statuses[std::string(bundleID(browser))] = scripting.permissionStatusRaw(browser);
  write(statuses);
}

void AutomationStatusFile::write(const Statuses& permissionStatuses) {
  const Date now = clocks_.wall();
  {
    std::lock_guard lock(recordMutex_);
    if (!dueLocked(permissionStatuses, now)) return;
    // Replaced before the file is written: a write that then fails waits for a change or
    // the next 30 seconds, as an unchanged one does.
    lastWrite_ = {permissionStatuses, now};
  }
  // Called once the block above has released recordMutex_, because writeFile takes that lock again
  // while it holds fileMutex_.
  writeFile();
}

bool AutomationStatusFile::wouldWrite(const Statuses& permissionStatuses) const {
  const Date now = clocks_.wall();
  std::lock_guard lock(recordMutex_);
  return dueLocked(permissionStatuses, now);
}

bool AutomationStatusFile::dueLocked(const Statuses& permissionStatuses, const Date& now) const {
  // The caller must hold recordMutex_. Before the first write the optional holds no map, which
  // differs even from an empty one, so the first call is due whatever it brings.
  return lastWrite_.permissionStatuses != permissionStatuses ||
         now - lastWrite_.at >= unchangedRewriteSeconds;
}

AutomationStatusFile::WriteRecord AutomationStatusFile::lastWriteForTesting() const {
  std::lock_guard lock(recordMutex_);
  return lastWrite_;
}

void AutomationStatusFile::writeFile() {
  std::lock_guard turn(fileMutex_);
  // Read only after the turn is held, so a thread that had to wait writes the newest record and
  // can't put an older map over a newer one.
  const WriteRecord record = lastWriteForTesting();
  const Statuses& statuses = record.permissionStatuses.value_or(Statuses{});
  std::vector<std::string> granted;
  for (const auto& [bundle, status] : statuses)
    if (status == 0) granted.push_back(bundle);  // the map's order is ascending already
  std::string bytes;
  try {
    bytes = nlohmann::json{{"granted", granted},
                           {"permissionStatuses", statuses},
                           {"checkedAt", record.at.secondsSince1970()}}
                .dump();
  } catch (const nlohmann::json::exception&) {
    // dump throws on text that isn't valid UTF-8; the file is then left as it was.
    return;
  }
  std::error_code ignored;
  std::filesystem::create_directories(directory_, ignored);
  try {
    AtomicRecordFile::write(bytes, path_, fileSystem_);
  } catch (const std::system_error&) {
    // The old file, or none, stays; the next write tries again.
  }
}

}  // namespace zorv
