#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zorv/nmhost/HostMessages.hpp"
#include "zorv/record/Clocks.hpp"

namespace zorv {

// The host's two files in the user's group container: the bridge state it relays (written
// by the main application) and the block events it appends (read by the main application).
struct NativeMessagingHostFiles {
  std::filesystem::path stateFile;
  std::filesystem::path eventsFile;

  static NativeMessagingHostFiles under(const std::string& homeDirectory);
};

// What a look at the state file's path tells apart. The modification time alone misses a
// file replaced within one tick of it (a rename over the old one), so the inode, the device
// and the size count too.
struct StateFileIdentity {
  std::int64_t mtimeNanoseconds = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;

  friend bool operator==(const StateFileIdentity&, const StateFileIdentity&) = default;

  // Absent when nothing is there or it cannot be looked at.
  static std::optional<StateFileIdentity> of(const std::filesystem::path& path);
};

// How writing to the extension went. `readerGone`: the other end of the pipe is closed, and
// the host has no one left to talk to.
enum class OutputResult { written, readerGone, failed };

// Writes all of `bytes` to `fd`: the rest of a short write is written again, an interrupted
// write is retried, and a descriptor that would block is waited on.
OutputResult writeFully(int fd, std::string_view bytes);

// Appends `line` to the file at `path` with one write (the rest of a short write retried),
// creating it with mode 0600 when missing and never replacing it, so hosts started for
// several connections at once add whole lines side by side. False when the line could not
// be written; anything there but a regular file is left alone.
bool appendLine(const std::filesystem::path& path, std::string_view line);

// The native-messaging host's logic: the state frames to the extension and the block
// events from it. The program runs `sendState` once at start and `checkState` on its timer
// thread, the only writer of `outputFd` after that, and feeds standard input to `receive`
// (or runs `readInput`) on the main thread.
class NativeMessagingHost {
 public:
  static constexpr std::size_t maxStateFileBytes = 1024 * 1024;

  NativeMessagingHost(NativeMessagingHostFiles files, int outputFd, const Clocks& clocks);

  // Reads the state file and writes its "desktopState" frame; the idle state's when the file
  // is missing or cannot be read or decoded.
  OutputResult sendState();

  // Sends the state again when the state file's identity has changed since the last check
  // (absent at first, so a file that exists is sent at the first check; a deleted one sends
  // the idle state once). `written` when there was nothing to send.
  OutputResult checkState();

  // Takes bytes from standard input; every whole "blockEvent" message among them appends
  // its line to the events file. Everything else is dropped without a word.
  void receive(std::string_view bytes);

  // Reads `inputFd` into `receive` until its end (or an error that ends it).
  void readInput(int inputFd);

  const NativeMessagingHostFiles& files() const { return files_; }

 private:
  void handle(std::string_view payload);

  NativeMessagingHostFiles files_;
  int outputFd_;
  const Clocks& clocks_;
  std::optional<StateFileIdentity> lastSeen_;
  NativeMessageReader reader_;
};

}  // namespace zorv
