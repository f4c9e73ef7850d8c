#pragma once

#include <array>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zorv::platform {

// Tells when anything may have changed in a few folders, so that their reader can wait for
// that instead of looking every second. Built on inotify, whose events follow the folder
// rather than a file, so a file replaced by rename is seen like one written in place:
// - each folder that exists is watched for any change to its entries or their content
//   (reads make no events, so another user reading a file there cannot wake anyone);
// - its parent, for the folder's own name coming, going or being replaced;
// - a folder that does not exist yet, at its deepest existing ancestor, for the next name
//   on its way;
// - every ancestor up to "/", for being moved or deleted.
// Whatever lies further off (a link farther up pointed elsewhere, a mount placed over a
// folder, a file system that reports no changes) is the reader's to catch on a slow tick
// of its own. Any news that makes the watches stale (an overflow, a watched folder gone,
// the awaited name arriving) asks for them to be set up again.
//
// Lives on one io_context and is used only from the thread that runs it.
class FolderWatch {
 public:
  // The two inotify calls the watch makes, for a test to make them fail as the kernel's
  // limits would, without changing the machine's.
  struct Calls {
    int (*init)(int flags);
    int (*addWatch)(int fd, const char* path, std::uint32_t mask);
  };
  static Calls inotify();

  // What came since the last look.
  struct News {
    // Something in a folder may have changed: its reader must look again.
    bool changed = false;
    // The watches no longer cover the folders as they are now.
    bool rearm = false;
  };

  FolderWatch(asio::io_context& context, std::vector<std::filesystem::path> folders,
              Calls calls = inotify());
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Sets the watches up afresh, dropping any news not yet taken. False when they cannot be
  // (no inotify, its limits reached, a folder that cannot be examined): nothing is watched
  // then, and `errorText` says why.
  bool arm();
  void disarm();
  bool armed() const { return descriptor_.is_open(); }
  const std::string& errorText() const { return error_; }

  // Reads what has come without waiting. Bounded: a queue longer than the bound counts as
  // an overflow.
  News take();

  // Calls `handler` once news that matters has come (news that does not, such as another
  // name created beside a missing folder, is read and dropped meanwhile), or `noise` have
  // come that did not: a flood is then handed on as a change, so that it costs its reader
  // one look, not one wakeup an event. Replaces any wait pending; nothing is called once
  // the wait is cancelled, the watch disarmed or destroyed.
  static constexpr int noiseBound = 8;
  void await(std::function<void(News)> handler);
  void cancelWait();

  // What one watch descriptor stands for: a folder whose content matters, a folder some
  // of whose names matter, or (neither) an ancestor that matters only as itself.
  struct Watch {
    int wd = -1;
    bool content = false;
    std::vector<std::string> names;
  };
  // What a run of raw inotify records means; public for the test of a batch the kernel
  // cannot be made to write on demand.
  static News classify(const char* bytes, std::size_t size, const std::vector<Watch>& watches);

 private:
  bool addWatches();
  int addWatch(const std::filesystem::path& folder, std::uint32_t mask);
  void note(int wd, bool content, const std::string& name = {});
  void waitForNews();

  asio::posix::stream_descriptor descriptor_;
  std::vector<std::filesystem::path> folders_;
  Calls calls_;
  std::vector<Watch> watches_;
  std::string error_;
  std::function<void(News)> handler_;
  int noise_ = 0;
  // Read for a wait that was cancelled before its handler ran: handed to the next take.
  News pending_;
  // Bumped by every disarm and cancel, so that a completion queued before it is dropped.
  std::shared_ptr<std::uint64_t> generation_;
  alignas(8) std::array<char, 8192> buffer_{};
};

}  // namespace zorv::platform
