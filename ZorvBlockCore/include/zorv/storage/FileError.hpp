#pragma once

#include <string>
#include <system_error>

namespace zorv {

// Failures of the record files that are not an operating-system error.
enum class FileError {
  // The file exists and was read, but its content is not a record of the expected kind.
  readCorruptFile = 259,
};

const std::error_category& fileErrorCategory();

inline std::error_code make_error_code(FileError error) {
  return {static_cast<int>(error), fileErrorCategory()};
}

// A POSIX error as thrown by the record files: `code` is an errno value; 0 (no code
// was left by the failing call) becomes EIO, so a failure never reads as success.
std::system_error posixError(int code, const std::string& what);

// Whether a failure means "there is no such file", the one failure that is not damage.
bool isFileNotFound(const std::error_code& code);

}  // namespace zorv

template <>
struct std::is_error_code_enum<zorv::FileError> : std::true_type {};
