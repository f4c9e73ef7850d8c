#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "zorv/record/Clocks.hpp"
#include "zorv/storage/FileSystem.hpp"
#include "zorv/storage/PropertyList.hpp"
#include "zorv/storage/SharedFileStore.hpp"

namespace zorv {

// A value could not be saved in the user's defaults, so a secret meant for them (the
// account's bearer token) is not kept. `code()` is the underlying file or lock error.
class SecureStoreError : public std::runtime_error {
 public:
  SecureStoreError(std::error_code code, const std::string& what)
      : std::runtime_error(what), code_(code) {}
  std::error_code code() const { return code_; }

 private:
  std::error_code code_;
};

// Per-user key-value settings that several threads and processes share, such as the
// signed-in account's token and the values waiting to be synced.
//
//   defaults.setString("token", "abc");
//   defaults.modify("count", [](const std::optional<PropertyList>& now) {
//     return PropertyList(now && now->integer() ? *now->integer() + 1 : 1);
//   });
//
// Reads never fail: a store that cannot be read reads as holding nothing. Writes throw
// SecureStoreError and change nothing when the store cannot be written.
class UserDefaults {
 public:
  using Data = PropertyList::Data;
  // Given what the key holds now (absent when nothing), returns what it is to hold
  // (absent removes it). Must be short: the store is locked while it runs.
  using Change = std::function<std::optional<PropertyList>(const std::optional<PropertyList>&)>;

  virtual ~UserDefaults() = default;

  // What the key holds, absent when nothing.
  virtual std::optional<PropertyList> value(std::string_view key) = 0;
  // One read-modify-write of `key` that no other write of the store, from this process or
  // another, can come between.
  virtual void modify(std::string_view key, const Change& change) = 0;

  // The key's text, or its bytes; absent when it holds nothing or a value of another kind.
  std::optional<std::string> string(std::string_view key);
  std::optional<Data> data(std::string_view key);
  void setString(std::string_view key, std::string value);
  void setData(std::string_view key, Data value);
  void remove(std::string_view key);
};

// User defaults kept as one dictionary in a shared file store (a binary property list
// beside its lock file, journal and backup, each 0600), so that every program of the user
// that opens the same directory and name sees and serialises the same values.
class StoreUserDefaults final : public UserDefaults {
 public:
  // How long a write waits for another writer to finish.
  static constexpr double lockTimeoutSeconds = 2.0;

  // Touches no file until the first write; the directory is made then, mode 0700.
  StoreUserDefaults(std::filesystem::path directory, std::string name,
                    const Clocks& clocks = systemClocks(),
                    FileSystem& fileSystem = PosixFileSystem::instance());

  std::optional<PropertyList> value(std::string_view key) override;
  void modify(std::string_view key, const Change& change) override;

 private:
  SharedFileStore store_;
};

}  // namespace zorv
