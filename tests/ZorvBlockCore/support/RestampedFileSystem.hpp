/*
 * Passes each file operation on to PosixFileSystem::instance() and hands its result back
 * unchanged. The four calls that report a status, fstat, stat, lstat and fstatat, go through
 * restamped on the way back, where the caller's function edits the filled struct. The wrapper
 * alters only that reported copy, so the times on disk stay as they are.
 */
#pragma once

// The machine's file system with the times of every status it reports rewritten by one
// function, and its opens counted: how a test or a benchmark makes files it has just
// written look long still, or as fresh as a file written this very moment.

#include <sys/stat.h>

#include <functional>
#include <utility>

#include "zorv/storage/FileSystem.hpp"

namespace zorv::testing {

class RestampedFileSystem final : public FileSystem {
 public:
  explicit RestampedFileSystem(std::function<void(struct stat&)> restamp)
      : restamp_(std::move(restamp)) {}

  // Goes up in open alone: any opens made inside posix().syncDirectory do not show here. The
  // wrapper does not reset it, so to measure one step, compare the values before and after.
  int opens = 0;

  int open(const char* path, int flags, mode_t mode) override {
    // Counted before the attempt, so an open that fails counts too.
    ++opens;
    return posix().open(path, flags, mode);
  }
  int close(int fd) override { return posix().close(fd); }
  ssize_t read(int fd, void* buffer, std::size_t size) override {
    return posix().read(fd, buffer, size);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    return posix().write(fd, data, size);
  }
  ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) override {
    return posix().pwrite(fd, data, size, offset);
  }
  int ftruncate(int fd, off_t length) override { return posix().ftruncate(fd, length); }
  int fsync(int fd) override { return posix().fsync(fd); }
  int fstat(int fd, struct stat* info) override { return restamped(posix().fstat(fd, info), info); }
  int fchown(int fd, uid_t owner, gid_t group) override { return posix().fchown(fd, owner, group); }
  int fchmod(int fd, mode_t mode) override { return posix().fchmod(fd, mode); }
  int flock(int fd, int operation) override { return posix().flock(fd, operation); }
  int stat(const char* path, struct stat* info) override {
    return restamped(posix().stat(path, info), info);
  }
  int lstat(const char* path, struct stat* info) override {
    return restamped(posix().lstat(path, info), info);
  }
  ssize_t readlink(const char* path, char* buffer, std::size_t size) override {
    return posix().readlink(path, buffer, size);
  }
  int rename(const char* from, const char* to) override { return posix().rename(from, to); }
  int link(const char* from, const char* to) override { return posix().link(from, to); }
  int unlink(const char* path) override { return posix().unlink(path); }
  int fstatat(int directory, const char* name, struct stat* info, int flags) override {
    return restamped(posix().fstatat(directory, name, info, flags), info);
  }
  int unlinkat(int directory, const char* name, int flags) override {
    return posix().unlinkat(directory, name, flags);
  }
  int syncDirectory(const char* path) override { return posix().syncDirectory(path); }

 private:
  static FileSystem& posix() { return PosixFileSystem::instance(); }
  // The real call is this function's argument, so it has already filled info when the body runs.
  // After a failure the struct need not hold a status, so restamp_ is skipped and errno stays as
  // the call left it.
  int restamped(int result, struct stat* info) const {
    if (result == 0) restamp_(*info);
    return result;
  }

  // Must hold a callable: an empty std::function would throw std::bad_function_call at the first
  // successful status.
  std::function<void(struct stat&)> restamp_;
};

}  // namespace zorv::testing
