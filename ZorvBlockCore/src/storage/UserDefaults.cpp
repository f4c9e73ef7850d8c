/*
 * Gives typed access by key to values kept in a recoverable SharedFileStore. The typed getters and
 * setters rest on two operations: value looks a key up in a snapshot, and modify runs a change on
 * one entry inside a store transaction. Reads turn a store failure into an absent value, while
 * changes report it as a SecureStoreError.
 */
#include "zorv/storage/UserDefaults.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace zorv {

// A value stored under the key with another type reads as absent.
std::optional<std::string> UserDefaults::string(std::string_view key) {
  auto stored = value(key);
  if (!stored || !stored->string()) return std::nullopt;
  return *stored->string();
}

std::optional<UserDefaults::Data> UserDefaults::data(std::string_view key) {
  auto stored = value(key);
  if (!stored || !stored->get<Data>()) return std::nullopt;
  return std::move(*stored->get<Data>());
}

// The change moves the value out, so modify may run it just once: a second run would store what
// the move left behind.
void UserDefaults::setString(std::string_view key, std::string value) {
  modify(key, [&](const std::optional<PropertyList>&) { return PropertyList(std::move(value)); });
}

void UserDefaults::setData(std::string_view key, Data value) {
  modify(key, [&](const std::optional<PropertyList>&) { return PropertyList(std::move(value)); });
}

void UserDefaults::remove(std::string_view key) {
  modify(key, [](const std::optional<PropertyList>&) { return std::optional<PropertyList>(); });
}

namespace {

// The folder holds a secret: only its user may list it. A folder that is already there
// is left as its user set it.
void makePrivateDirectory(const std::filesystem::path& directory) {
  // mkdir makes a single level, so the parents come first, with default permissions; the last
  // folder gets its mode at creation and is never open to others in between.
  if (directory.has_parent_path()) std::filesystem::create_directories(directory.parent_path());
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "mkdir " + directory.string());
}

}  // namespace

StoreUserDefaults::StoreUserDefaults(std::filesystem::path directory, std::string name,
                                     const Clocks& clocks, FileSystem& fileSystem)
    : store_(std::move(directory), std::move(name), true, clocks, fileSystem) {}

// The dictionary is a local, so the entry is returned as a copy.
std::optional<PropertyList> StoreUserDefaults::value(std::string_view key) {
  std::optional<SharedFileStore::Dictionary> dictionary;
  try {
    dictionary = store_.snapshot();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!dictionary) return std::nullopt;
  const auto found = dictionary->find(key);
  if (found == dictionary->end()) return std::nullopt;
  return found->second;
}

void StoreUserDefaults::modify(std::string_view key, const Change& change) {
  const std::string name(key);
  try {
    // This has to come before the transaction: the store would create a missing folder itself, but
    // with default permissions.
    makePrivateDirectory(store_.directory());
    store_.transaction(
        lockTimeoutSeconds, [] { return SharedFileStore::Dictionary{}; },
        [&](SharedFileStore::Dictionary& dictionary) {
          const auto found = dictionary.find(name);
          std::optional<PropertyList> now;
          if (found != dictionary.end()) now = found->second;
          // The change sees a copy of the entry, so found stays valid for the erase. An absent
          // result removes the key, and removing one that is not there leaves the dictionary as it
          // was.
          auto next = change(now);
          if (next)
            dictionary[name] = std::move(*next);
          else if (found != dictionary.end())
            dictionary.erase(found);
        },
        [](const SharedFileStore::Dictionary&) {});
  } catch (const std::system_error& error) {
    // Folder errors arrive here too, as filesystem_error is a system_error; the code is kept so
    // callers can tell the causes apart.
    throw SecureStoreError(error.code(), error.what());
  } catch (const PropertyListError& error) {
    throw SecureStoreError(std::make_error_code(std::errc::invalid_argument), error.what());
  }
}

}  // namespace zorv
