#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "zorv/record/Clocks.hpp"
#include "zorv/storage/CorruptionGrace.hpp"
#include "zorv/storage/FileSystem.hpp"
#include "zorv/storage/PropertyList.hpp"

namespace zorv {

// One dictionary of property-list values in a directory that several processes share,
// changed by read-modify-write transactions under an exclusive lock on N.lock. The
// dictionary lives in N.plist as a binary property list. A recoverable store also keeps
// N.commit, written first, and N.backup, written last, reads the first intact copy, and
// treats a store holding only damaged copies as an error until its corruption grace
// (N.recovery) is over, after which it starts again from an empty dictionary.
//
// Failures are std::system_error: POSIX codes for the files and the lock (ETIMEDOUT when
// the lock stays taken), FileError::readCorruptFile for a store with only damaged copies.
// A dictionary the format cannot hold fails with PropertyListError.
class SharedFileStore {
 public:
  using Dictionary = PropertyList::Dictionary;

  // Touches no file. The store reads the wall and continuous clocks of `clocks` for the
  // grace and uptime for the lock timeout; every file, the lock's too, is reached through
  // `fileSystem`. Both must outlive the store.
  SharedFileStore(std::filesystem::path directory, std::string name, bool recoverable,
                  const Clocks& clocks = systemClocks(),
                  FileSystem& fileSystem = PosixFileSystem::instance());

  SharedFileStore(const SharedFileStore&) = delete;
  SharedFileStore& operator=(const SharedFileStore&) = delete;

  const std::filesystem::path& directory() const { return directory_; }
  const std::string& name() const { return name_; }
  bool recoverable() const { return recoverable_; }
  // directory/name + extension, for the store's files: "plist", "commit", "backup", "lock",
  // "recovery".
  std::filesystem::path file(std::string_view extension) const;

  // The current contents without taking the lock; absent when the store was never written.
  std::optional<Dictionary> snapshot();

  // One locked read-modify-write. `initial()` gives the dictionary of a store that was
  // never written; `update(dictionary&)` may change it and returns the result (or throws,
  // and nothing is written); `afterCommit(result, dictionary)` runs with the lock still
  // held, whether or not anything had to be written (with a void result it takes the
  // dictionary alone). The lock is waited for up to `lockTimeout` seconds.
  //
  // Once a recoverable store's journal is written the change has happened: the other two
  // copies are then best effort and their failures are not reported.
  template <class Initial, class Update, class AfterCommit>
  auto transaction(double lockTimeout, Initial&& initial, Update&& update,
                   AfterCommit&& afterCommit) {
    using Result = std::invoke_result_t<Update&, Dictionary&>;
    const std::function<Dictionary()> makeInitial = std::forward<Initial>(initial);
    if constexpr (std::is_void_v<Result>) {
      locked(
          lockTimeout, makeInitial, [&](Dictionary& dictionary) { update(dictionary); },
          [&](const Dictionary& dictionary) { afterCommit(dictionary); });
    } else {
      std::optional<Result> result;
      locked(
          lockTimeout, makeInitial,
          [&](Dictionary& dictionary) { result.emplace(update(dictionary)); },
          [&](const Dictionary& dictionary) { afterCommit(std::as_const(*result), dictionary); });
      return std::move(*result);
    }
  }

 private:
  void locked(double lockTimeout, const std::function<Dictionary()>& initial,
              const std::function<void(Dictionary&)>& update,
              const std::function<void(const Dictionary&)>& afterCommit);
  void write(const Dictionary& dictionary);

  std::filesystem::path directory_;
  std::string name_;
  bool recoverable_;
  FileSystem& fileSystem_;
  CorruptionGrace corruption_;
  const Clocks& clocks_;
};

}  // namespace zorv
