#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "BoundedCommandPrinting.hpp"
#include "TemporaryDirectory.hpp"

namespace zorv::testing {

// A copy of a built program in a fresh folder every user may enter, for a test that runs it
// as an unprivileged user: the build itself may lie where only its owner can reach (a
// checkout in root's 0700 home), and a program that cannot be reached fails to start with
// nothing to tell why. The copy goes with the folder.
class ReachableProgram {
 public:
  explicit ReachableProgram(const std::filesystem::path& program)
      : path_(folder_.path() / program.filename()) {
    namespace fs = std::filesystem;
    fs::copy_file(program, path_);
    const auto everyone = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(folder_.path(), everyone);
    fs::permissions(path_, everyone);
  }

  const std::filesystem::path& path() const { return path_; }
  std::string string() const { return path_.string(); }

  // Why a user with `uid` and `gid` could not start the copy, in words; empty when it can.
  // The temporary folder's own parents (a private TMPDIR) are the one thing a copy cannot mend.
  std::string unreachableBy(uid_t uid, gid_t gid) const {
    for (auto dir = folder_.path(); dir != dir.root_path(); dir = dir.parent_path()) {
      struct stat info {};
      if (::stat(dir.c_str(), &info) != 0) return dir.string() + " cannot be examined";
      const bool searchable = info.st_uid == uid   ? (info.st_mode & S_IXUSR) != 0
                              : info.st_gid == gid ? (info.st_mode & S_IXGRP) != 0
                                                   : (info.st_mode & S_IXOTH) != 0;
      if (!searchable) return dir.string() + " is closed to uid " + std::to_string(uid);
    }
    return {};
  }

 private:
  TemporaryDirectory folder_;
  std::filesystem::path path_;
};

}  // namespace zorv::testing
