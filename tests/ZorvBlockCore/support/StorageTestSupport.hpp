#pragma once

// Real files for the storage tests: a private directory per test, and the small file
// operations the tests use to plant, damage and inspect what the stores leave on disk.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TemporaryDirectory.hpp"

namespace zorv::testing {

inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A directory in place of a file: opening it for a read or renaming a file onto it fails,
// even for root, which permissions would not stop.
inline void plantDirectory(const std::filesystem::path& path) {
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path / "occupied");
}

inline void plantFifo(const std::filesystem::path& path) {
  std::filesystem::remove_all(path);
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
}

// The ".zorv-" temporaries left in a directory.
inline std::vector<std::string> temporaries(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const auto name = entry.path().filename().string();
    if (name.rfind(".zorv-", 0) == 0) names.push_back(name);
  }
  return names;
}

inline unsigned permissions(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("stat failed");
  return info.st_mode & 07777;
}

// Changes with every atomic replacement, so it tells whether a file was rewritten.
inline ino_t inode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_ino;
}

// Who owns a file, and its permission bits.
struct Ownership {
  uid_t owner;
  gid_t group;
  unsigned mode;
  bool operator==(const Ownership&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Ownership& o) {
  return os << o.owner << ":" << o.group << " 0" << std::oct << o.mode << std::dec;
}

inline Ownership ownershipOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("stat failed");
  return {info.st_uid, info.st_gid, info.st_mode & 07777};
}

// The file given to `ownership`, as a system might keep its hosts file.
inline void setOwnership(const std::filesystem::path& path, const Ownership& ownership) {
  if (::chown(path.c_str(), ownership.owner, ownership.group) != 0 ||
      ::chmod(path.c_str(), ownership.mode) != 0)
    throw std::runtime_error("cannot set the ownership of " + path.string());
}

// Sets a file's modification time (not following a link), so an age can be tested
// without waiting for it.
inline void setModified(const std::filesystem::path& path, double secondsSince1970) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(secondsSince1970);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat failed for " + path.string());
}

// Runs `body` in a child process with a private mount namespace of its own, so that it
// may mount without the machine seeing any of it. The result is `body`'s, 199 for an
// exception out of it, 128 + the signal that ended the child, and -1 (only) when the
// namespace cannot be had (not root, or no permission).
inline int inPrivateMountNamespace(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(200);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(201);
    int code = 199;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  if (!WIFEXITED(status)) return 128 + WTERMSIG(status);
  const int code = WEXITSTATUS(status);
  return code == 200 || code == 201 ? -1 : code;
}

// Bind-mounts the file `source` over the file `target`, as a container gets its hosts
// file; only inside a private mount namespace.
inline bool bindMount(const std::filesystem::path& source, const std::filesystem::path& target) {
  return ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace zorv::testing
