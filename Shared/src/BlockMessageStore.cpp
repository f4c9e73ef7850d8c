#include "zorv/shared/BlockMessageStore.hpp"

#include <sys/stat.h>

#include <exception>

#include "zorv/install/MainApplicationContract.hpp"
#include "zorv/shared/HelperConstants.hpp"
#include "zorv/storage/AtomicRecordFile.hpp"
#include "zorv/text/Unicode.hpp"

namespace zorv {

const std::string& BlockMessageStore::directory() {
  static const std::string fixed = directory(userHomeDirectory());
  return fixed;
}

const std::string& BlockMessageStore::path() {
  static const std::string fixed = path(userHomeDirectory());
  return fixed;
}

std::string BlockMessageStore::directory(const std::string& homeDirectory) {
  return homeDirectory + "/Library/Application Support/Zorv";
}

std::string BlockMessageStore::path(const std::string& homeDirectory) {
  return directory(homeDirectory) + "/" + std::string(MainApplicationContract::blockMessageFile);
}

std::optional<std::string> BlockMessageStore::read(const std::filesystem::path& path) {
  // The name itself is judged, not what a link points to; the read below then takes a
  // regular file only, opened without blocking, and holds the cap again for a file that
  // grew or was swapped since.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uintmax_t>(info.st_size) > maxFileBytes)
    return std::nullopt;
  std::string text;
  try {
    text = AtomicRecordFile::read(path, maxFileBytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!Unicode::isWellFormed(text)) return std::nullopt;
  return text;
}

}  // namespace zorv
