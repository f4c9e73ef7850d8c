/*
 * Keeps a dictionary as a property list on disk and changes it under an exclusive file lock.
 * locked takes the lock, loads the current dictionary through snapshot, lets the caller change it
 * and passes it to write when something has to be stored. A recoverable store has three files,
 * written and read in the same order: commit, plist, backup; other stores have just the plist.
 * snapshot itself takes no lock, and a good read or write resets the corruption grace.
 */
#include "zorv/storage/SharedFileStore.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "zorv/storage/AtomicRecordFile.hpp"
#include "zorv/storage/FileError.hpp"

namespace zorv {
namespace {

// The store's lock file, held from open to destruction: unlocked and closed on every way
// out of a transaction.
class HeldLock {
 public:
  // A timeout of zero or less still makes one attempt, as the deadline is looked at only after a
  // failed flock. Polling without blocking is what lets the wait end at a deadline. The lock
  // belongs to the open file, so two holders within one process exclude each other as well.
  HeldLock(FileSystem& fileSystem, const std::filesystem::path& path, double timeout,
           const Clocks& clocks)
      : fileSystem_(fileSystem),
        fd_(fileSystem.open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw posixError(errno, "open " + path.string());
    const double start = clocks.uptime();
    const double deadline = start + std::max(timeout, 0.0);
    while (fileSystem_.flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int code = errno;
      if (code != EWOULDBLOCK && code != EINTR) {
        // A constructor that throws gets no destructor call, so the descriptor is closed by hand
        // here and at the timeout. errno was copied first because close may change it.
        fileSystem_.close(fd_);
        throw posixError(code, "lock " + path.string());
      }
      if (clocks.uptime() >= deadline) {
        fileSystem_.close(fd_);
        throw posixError(ETIMEDOUT, "lock " + path.string());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    fileSystem_.flock(fd_, LOCK_UN);
    fileSystem_.close(fd_);
  }

 private:
  FileSystem& fileSystem_;
  int fd_;
};

std::optional<SharedFileStore::Dictionary> parseDictionary(std::string_view bytes) {
  try {
    auto value = PropertyList::parse(bytes);
    // The pointer leads into value, so the dictionary is moved out before value goes. A list whose
    // root is something else counts as damaged.
    if (auto* dictionary = value.get<PropertyList::Dictionary>()) return std::move(*dictionary);
  } catch (const PropertyListError&) {
  }
  return std::nullopt;
}

}  // namespace

SharedFileStore::SharedFileStore(std::filesystem::path directory, std::string name,
                                 bool recoverable, const Clocks& clocks, FileSystem& fileSystem)
    : directory_(std::move(directory)),
      name_(std::move(name)),
      recoverable_(recoverable),
      fileSystem_(fileSystem),
      corruption_(directory_ / (name_ + ".recovery"), fileSystem),
      clocks_(clocks) {}

std::filesystem::path SharedFileStore::file(std::string_view extension) const {
  return directory_ / (name_ + "." + std::string(extension));
}

std::optional<SharedFileStore::Dictionary> SharedFileStore::snapshot() {
  // The journal first: a reader without the lock may find it written and the rest not yet.
  const std::vector<std::filesystem::path> candidates =
      recoverable_ ? std::vector{file("commit"), file("plist"), file("backup")}
                   : std::vector{file("plist")};
  // One good file is enough, whatever happened to those before it. Without one, a read error
  // outranks damage: the content may be fine and just out of reach, so the grace is not consulted
  // and no empty dictionary is returned.
  std::optional<std::system_error> readError;
  bool damaged = false;
  for (const auto& candidate : candidates) {
    std::string bytes;
    try {
      bytes = AtomicRecordFile::read(candidate, AtomicRecordFile::maxRecordBytes, fileSystem_);
    } catch (const std::system_error& error) {
      // A copy over the cap is damaged, as one that does not parse is.
      if (error.code() == std::errc::file_too_large)
        damaged = true;
      else if (!isFileNotFound(error.code()))
        readError = error;
      continue;
    }
    if (auto dictionary = parseDictionary(bytes)) {
      corruption_.reset();
      return dictionary;
    }
    damaged = true;
  }
  if (readError) throw *readError;
  if (!damaged) return std::nullopt;
  // Once the grace is over the store counts as empty. The result is present though empty, so
  // locked starts from it and does not call initial.
  if (recoverable_ && corruption_.expired(clocks_.wall(), clocks_.continuous()))
    return Dictionary{};
  throw std::system_error(make_error_code(FileError::readCorruptFile), file("plist").string());
}

void SharedFileStore::write(const Dictionary& dictionary) {
  const std::string bytes = PropertyList(dictionary).binary();
  if (!recoverable_) {
    AtomicRecordFile::write(bytes, file("plist"), fileSystem_);
    corruption_.reset();
    return;
  }
  // Readers take the journal first, so once it is written the change has happened.
  AtomicRecordFile::write(bytes, file("commit"), fileSystem_);
  corruption_.reset();
  for (const auto& copy : {file("plist"), file("backup")}) {
    try {
      AtomicRecordFile::write(bytes, copy, fileSystem_);
    } catch (const std::exception&) {
      // Nobody reads a stale copy while the journal is intact; the next change
      // rewrites both.
    }
  }
}

void SharedFileStore::locked(double lockTimeout, const std::function<Dictionary()>& initial,
                             const std::function<void(Dictionary&)>& update,
                             const std::function<void(const Dictionary&)>& afterCommit) {
  std::filesystem::create_directories(directory_);
  const HeldLock lock(fileSystem_, file("lock"), lockTimeout, clocks_);

  // Read only once the lock is held; otherwise a change another process commits in between would
  // be overwritten.
  const auto current = snapshot();
  Dictionary dictionary = current ? *current : initial();
  const Dictionary before = dictionary;
  update(dictionary);

  // snapshot may have answered from a copy, so the journal is checked on its own. With commit
  // lost, plist good and an update that changes nothing, the write still happens and puts the
  // journal back.
  bool journalIntact = true;
  if (recoverable_) {
    try {
      journalIntact =
          parseDictionary(
              AtomicRecordFile::read(file("commit"), AtomicRecordFile::maxRecordBytes, fileSystem_))
              .has_value();
    } catch (const std::system_error&) {
      journalIntact = false;
    }
  }
  if (!current || dictionary != before || !journalIntact) write(dictionary);

  // Runs with the lock still held, also when nothing needed writing; a failed write throws past
  // it.
  afterCommit(dictionary);
}

}  // namespace zorv
