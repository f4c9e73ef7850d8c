/*
 * Supplies the error values the storage code throws and tests. A custom category gives text to
 * FileError codes, while errno values travel in the generic category.
 */
#include "zorv/storage/FileError.hpp"

#include <cerrno>

namespace zorv {
namespace {

class FileErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zorv.file"; }
  std::string message(int code) const override {
    switch (static_cast<FileError>(code)) {
      case FileError::readCorruptFile:
        return "The file could not be read: its content is damaged.";
    }
    return "Unknown file error " + std::to_string(code);
  }
};

}  // namespace

const std::error_category& fileErrorCategory() {
  // Error codes compare categories by address, so everyone must share this one instance.
  static const FileErrorCategory category;
  return category;
}

std::system_error posixError(int code, const std::string& what) {
  // A code of 0 would mean success, so it and negative codes become EIO.
  return std::system_error(code > 0 ? code : EIO, std::generic_category(), what);
}

bool isFileNotFound(const std::error_code& code) {
  return code == std::errc::no_such_file_or_directory;
}

}  // namespace zorv
