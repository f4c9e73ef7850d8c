#include "zorv/platform/RootPrefix.hpp"

#include <stdexcept>

namespace zorv::platform {

RootPrefix::RootPrefix(const std::filesystem::path& root) {
  if (!root.is_absolute()) throw std::invalid_argument("root prefix must be an absolute path");
  // Judged by what it resolves to: "//", "/tmp/.." and a link to "/" are all the machine.
  // Only a prefix that does not exist yet is taken by its text alone.
  std::error_code missing;
  std::filesystem::path normal = std::filesystem::canonical(root, missing);
  if (missing) normal = root.lexically_normal();
  // "/tmp/r/" and "/tmp/r" are one prefix; "/" is the machine itself.
  if (normal.has_filename() == false && normal != normal.root_path()) normal = normal.parent_path();
  if (normal != normal.root_path()) root_ = std::move(normal);
}

std::filesystem::path RootPrefix::resolve(std::string_view absolutePath) const {
  std::string_view relative = absolutePath;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  const std::filesystem::path base = root_.empty() ? std::filesystem::path("/") : root_;
  // Normalised first; what is left of ".." then stands at the front and is dropped, so a
  // path can never climb above the prefix.
  std::filesystem::path inside;
  for (const auto& part : std::filesystem::path(relative).lexically_normal()) {
    if (part == ".." || part == "." || part.empty()) continue;
    inside /= part;
  }
  if (inside.empty()) return base;
  return base / inside;
}

bool RootPrefix::contains(const std::filesystem::path& path) const {
  if (root_.empty()) return true;
  const std::filesystem::path normal = path.lexically_normal();
  auto p = normal.begin();
  for (auto r = root_.begin(); r != root_.end(); ++r, ++p) {
    if (p == normal.end() || *p != *r) return false;
  }
  return true;
}

std::optional<bool> RootPrefix::holdsFolderOf(const std::filesystem::path& path) const {
  if (root_.empty()) return true;
  std::error_code folderError, rootError;
  const auto folder = std::filesystem::canonical(path.parent_path(), folderError);
  const auto root = std::filesystem::canonical(root_, rootError);
  if (folderError || rootError) return std::nullopt;
  return RootPrefix(root).contains(folder);
}

}  // namespace zorv::platform
