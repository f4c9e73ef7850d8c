#pragma once

// A file system that forwards every call to the real one and remembers what a power cut
// would leave: per file, the bytes its last fsync made durable; per watched directory,
// the names its last directory fsync made durable. `losePower` then puts the watched
// directories back to exactly that: a name created or renamed in since the last
// directory fsync disappears, one renamed away or unlinked comes back, and every file
// holds what its last fsync saw (nothing, if it never had one).
//
// It can cut the power after any number of calls (the code under test is stopped by a
// `PowerCut` thrown out of the next call) and can skip chosen fsyncs, reporting success
// while making nothing durable, to show that a sweep of cuts notices a missing one. It can
// also refuse renames onto chosen names with EBUSY, as the kernel refuses a rename onto a
// mount point, so that a writer takes its in-place path, and can fill the disk.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "StorageTestSupport.hpp"
#include "zorv/storage/AtomicRecordFile.hpp"
#include "zorv/storage/FileSystem.hpp"

namespace zorv::testing {

// Not a std::exception, so that no best-effort catch in the code under test can swallow
// it: the machine is off, and nothing after the cut may run.
struct PowerCut {};

class FaultInjectingFileSystem final : public FileSystem {
 public:
  // Watches `directories`; what they hold now counts as durable.
  explicit FaultInjectingFileSystem(std::vector<std::filesystem::path> directories) {
    for (auto& directory : directories) directories_[canonical(directory)] = {};
    takeEverythingAsDurable();
  }

  // The power goes once `calls` more calls have been made: the next one throws PowerCut.
  void cutAfter(std::size_t calls) { cutAt_ = calls_.size() + calls; }
  bool powerCut() const { return cut_; }

  // The fsyncs (of files and of directories) whose description `skip` picks succeed
  // without making anything durable.
  void skipSyncsWhere(std::function<bool(const std::string& description)> skip) {
    skip_ = std::move(skip);
  }

  // Renames onto a file whose name (as the calls describe it) `refuse` picks fail with
  // EBUSY and change nothing.
  void refuseRenamesOnto(std::function<bool(const std::string& name)> refuse) {
    refuseRename_ = std::move(refuse);
  }

  // The disk fills once `calls` more calls have been made: from then on every write of
  // bytes fails with ENOSPC (the calls still counted) until `freeSpace`.
  void fillDiskAfter(std::size_t calls) { fullAt_ = calls_.size() + calls; }
  // The same, the disk filling right after the first call that `after` picks by its
  // description ("rename temporary 1 to lockdown.json.commit").
  void fillDiskAfterCallWhere(std::function<bool(const std::string& description)> after) {
    fillAfter_ = std::move(after);
  }
  void freeSpace() {
    fullAt_.reset();
    fillAfter_ = nullptr;
  }

  // What each counted call did, in order: "fsync temporary 1", "rename temporary 1 to
  // lockdown.json.commit", ...
  const std::vector<std::string>& calls() const { return calls_; }

  // Throws away everything not durable, then takes what is left as the new durable state.
  void losePower() {
    for (const auto& [directory, names] : directories_) restore(directory, names);
    cut_ = false;
    cutAt_.reset();
    takeEverythingAsDurable();
  }

  int open(const char* path, int flags, mode_t mode) override {
    const bool creates = (flags & O_CREAT) && !exists(path);
    note("open " + describe(path));
    const int fd = ::open(path, flags, mode);
    if (fd >= 0) {
      openNames_[fd] = describe(path);
      if (creates) freshIdentity(fd);
    }
    return fd;
  }
  // Releasing a descriptor or a lock changes nothing a power cut could lose, and
  // destructors do it on every way out, so neither is counted nor ever cut.
  int close(int fd) override { return ::close(fd); }
  ssize_t read(int fd, void* buffer, std::size_t size) override {
    note("read " + nameOf(fd));
    return ::read(fd, buffer, size);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    note("write " + nameOf(fd));
    if (diskFull()) return -1;
    return ::write(fd, data, size);
  }
  ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) override {
    note("write " + nameOf(fd));
    if (diskFull()) return -1;
    return ::pwrite(fd, data, size, offset);
  }
  int ftruncate(int fd, off_t length) override {
    note("truncate " + nameOf(fd));
    return ::ftruncate(fd, length);
  }
  int fsync(int fd) override {
    const std::string description = "fsync " + nameOf(fd);
    note(description);
    if (::fsync(fd) != 0) return -1;
    if (!skipped(description)) contents_[identityOf(fd)] = contentOf(fd);
    return 0;
  }
  int fstat(int fd, struct stat* info) override {
    note("stat " + nameOf(fd));
    return ::fstat(fd, info);
  }
  int fchown(int fd, uid_t owner, gid_t group) override {
    note("chown " + nameOf(fd));
    return ::fchown(fd, owner, group);
  }
  int fchmod(int fd, mode_t mode) override {
    note("chmod " + nameOf(fd));
    return ::fchmod(fd, mode);
  }
  int flock(int fd, int operation) override {
    if (!(operation & LOCK_UN)) note("lock " + nameOf(fd));
    return ::flock(fd, operation);
  }
  int stat(const char* path, struct stat* info) override {
    note("stat " + describe(path));
    return ::stat(path, info);
  }
  int lstat(const char* path, struct stat* info) override {
    note("stat " + describe(path));
    return ::lstat(path, info);
  }
  ssize_t readlink(const char* path, char* buffer, std::size_t size) override {
    note("readlink " + describe(path));
    return ::readlink(path, buffer, size);
  }
  int rename(const char* from, const char* to) override {
    note("rename " + describe(from) + " to " + describe(to));
    if (refuseRename_ && refuseRename_(describe(to))) {
      errno = EBUSY;
      return -1;
    }
    return ::rename(from, to);
  }
  int link(const char* from, const char* to) override {
    note("link " + describe(from) + " to " + describe(to));
    return ::link(from, to);
  }
  int unlink(const char* path) override {
    note("unlink " + describe(path));
    return ::unlink(path);
  }
  int fstatat(int directory, const char* name, struct stat* info, int flags) override {
    note("stat " + describe(name));
    return ::fstatat(directory, name, info, flags);
  }
  int unlinkat(int directory, const char* name, int flags) override {
    note("unlink " + describe(name));
    return ::unlinkat(directory, name, flags);
  }
  int syncDirectory(const char* path) override {
    const std::string description = "fsync directory " + directoryName(path);
    note(description);
    if (PosixFileSystem::instance().syncDirectory(path) != 0) return -1;
    const auto watched = directories_.find(canonical(path));
    if (watched != directories_.end() && !skipped(description))
      watched->second = namesIn(watched->first);
    return 0;
  }

 private:
  // A file's identity for as long as this file system knows it; inode numbers alone
  // would not do, as the kernel hands a freed one to the next new file.
  using Identity = std::size_t;
  using Names = std::map<std::string, Identity>;

  static std::filesystem::path canonical(const std::filesystem::path& path) {
    std::error_code ignored;
    auto resolved = std::filesystem::weakly_canonical(path, ignored);
    return resolved.empty() ? path : resolved;
  }

  // A test's private directory has a random name; any other is named as it is.
  static std::string directoryName(const std::filesystem::path& path) {
    const auto name = path.filename().string();
    return name.starts_with("zorv-test-") ? "of the test" : name;
  }

  static bool exists(const char* path) {
    struct stat info {};
    return ::lstat(path, &info) == 0;
  }

  // A temporary's random name would make every description differ from run to run:
  // they are numbered in the order they appear.
  std::string describe(const std::filesystem::path& path) {
    const auto name = path.filename().string();
    if (!AtomicRecordFile::isTemporaryName(name)) return name;
    const auto [found, added] = temporaries_.try_emplace(name, temporaries_.size() + 1);
    return "temporary " + std::to_string(found->second);
  }

  // Counts the call; throws when it is the first after the cut.
  void note(std::string description) {
    if (cut_ || (cutAt_ && calls_.size() >= *cutAt_)) {
      cut_ = true;
      throw PowerCut{};
    }
    calls_.push_back(std::move(description));
    if (fillAfter_ && fillAfter_(calls_.back())) {
      fullAt_ = calls_.size();
      fillAfter_ = nullptr;
    }
  }

  // Whether the call just counted finds the disk full; sets errno when it does.
  bool diskFull() const {
    if (!fullAt_ || calls_.size() <= *fullAt_) return false;
    errno = ENOSPC;
    return true;
  }

  bool skipped(const std::string& description) const { return skip_ && skip_(description); }

  std::string nameOf(int fd) const {
    const auto found = openNames_.find(fd);
    return found == openNames_.end() ? "descriptor " + std::to_string(fd) : found->second;
  }

  void freshIdentity(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) == 0) identities_[info.st_ino] = next_++;
  }

  Identity identityOf(ino_t inode) {
    const auto [found, added] = identities_.try_emplace(inode, next_);
    if (added) ++next_;
    return found->second;
  }

  Identity identityOf(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw std::runtime_error("fstat failed");
    return identityOf(info.st_ino);
  }

  // What the file open at `fd` holds now; through a descriptor of its own, as the one
  // the code holds may be open for writing only.
  static std::string contentOf(int fd) { return readText("/proc/self/fd/" + std::to_string(fd)); }

  // The regular files in `directory`, by name.
  Names namesIn(const std::filesystem::path& directory) {
    Names names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      struct stat info {};
      if (::lstat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
        names[entry.path().filename().string()] = identityOf(info.st_ino);
    }
    return names;
  }

  void takeEverythingAsDurable() {
    identities_.clear();
    contents_.clear();
    for (auto& [directory, names] : directories_) {
      names = namesIn(directory);
      for (const auto& [name, identity] : names) contents_[identity] = readText(directory / name);
    }
  }

  void restore(const std::filesystem::path& directory, const Names& names) {
    for (const auto& entry : std::filesystem::directory_iterator(directory))
      if (!std::filesystem::is_directory(entry.symlink_status()))
        std::filesystem::remove(entry.path());
    for (const auto& [name, identity] : names) {
      const auto content = contents_.find(identity);
      writeText(directory / name, content == contents_.end() ? "" : content->second);
    }
  }

  std::map<std::filesystem::path, Names> directories_;
  std::map<ino_t, Identity> identities_;
  std::map<Identity, std::string> contents_;
  std::map<int, std::string> openNames_;
  std::map<std::string, std::size_t> temporaries_;
  Identity next_ = 0;
  std::vector<std::string> calls_;
  std::optional<std::size_t> cutAt_;
  std::optional<std::size_t> fullAt_;
  std::function<bool(const std::string&)> fillAfter_;
  bool cut_ = false;
  std::function<bool(const std::string&)> skip_;
  std::function<bool(const std::string&)> refuseRename_;
};

// What one run of a write sequence cut short left behind.
struct CutTrial {
  bool completed = false;          // the sequence ran to its end before the cut
  std::vector<std::string> calls;  // the calls made before the cut
  std::string problem;             // what was wrong with the state read back; empty if none
};

// Runs `act` through `fileSystem` with the power cut after `calls` calls, then loses the
// power. Whether `act` ran to its end first.
inline bool cutPowerAfter(FaultInjectingFileSystem& fileSystem, std::size_t calls,
                          const std::function<void()>& act) {
  fileSystem.cutAfter(calls);
  bool completed = false;
  try {
    act();
    completed = true;
  } catch (const PowerCut&) {
  }
  fileSystem.losePower();
  return completed;
}

// Whether the first directory fsync is among `calls`: the moment a journal written first
// becomes durable, after which only the new state may be read back.
inline bool firstDirectorySyncMade(const std::vector<std::string>& calls) {
  for (const auto& call : calls)
    if (call.starts_with("fsync directory")) return true;
  return false;
}

// Cuts the power after call 1, 2, ... of a write sequence until one run completes uncut
// (each run a fresh `trial(n)`), and gives every problem found, each naming the call it
// was cut after: "after call 7 (rename temporary 1 to lockdown.json.commit): ...".
inline std::vector<std::string> sweepPowerCuts(const std::function<CutTrial(std::size_t)>& trial) {
  constexpr std::size_t longestSequence = 500;
  std::vector<std::string> problems;
  for (std::size_t n = 1; n <= longestSequence; ++n) {
    const CutTrial run = trial(n);
    if (!run.problem.empty())
      problems.push_back("after call " + std::to_string(n) + " (" +
                         (n <= run.calls.size() ? run.calls[n - 1] : "?") + "): " + run.problem);
    if (run.completed) return problems;
  }
  problems.push_back("the sequence did not end within " + std::to_string(longestSequence) +
                     " calls");
  return problems;
}

}  // namespace zorv::testing
