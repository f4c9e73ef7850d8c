/*
 * Carries data both ways between the extension's pipes and two files. Going out, the state file's
 * text becomes a framed message on the output descriptor, sent again when the file's identity
 * changes. Coming in, raw bytes pass through the reader, which splits them into payloads, and a
 * payload that names a blocked host ends as one line in the events file. The sending side changes
 * only `lastSeen_` and the receiving side only `reader_`, so one thread for each needs no lock.
 */
#include "zorv/nmhost/NativeMessagingHost.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <vector>

#include "zorv/bridge/NativeMessageFraming.hpp"
#include "zorv/install/MainApplicationContract.hpp"
#include "zorv/shared/HelperConstants.hpp"
#include "zorv/storage/FileSystem.hpp"

namespace zorv {
namespace {

// Standard input and output may come non-blocking from whoever started the host.
void waitFor(int fd, short events) {
  pollfd entry{fd, events, 0};
  // No time limit, but poll also reports a hang-up or an error nobody asked for, so a closed pipe
  // ends the wait and the caller's next read or write finds out.
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
}

std::optional<std::string> readStateText(const std::filesystem::path& path) {
  try {
    return readRegularFile(path, NativeMessagingHost::maxStateFileBytes);
  } catch (const std::exception&) {
    // Missing, not a regular file, too large or unreadable: shown as no lockdown.
    return std::nullopt;
  }
}

}  // namespace

NativeMessagingHostFiles NativeMessagingHostFiles::under(const std::string& homeDirectory) {
  const std::filesystem::path dir = HelperConstants::groupContainerDir(homeDirectory);
  return {dir / MainApplicationContract::bridgeStateFile,
          dir / MainApplicationContract::bridgeEventsFile};
}

std::optional<StateFileIdentity> StateFileIdentity::of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // Widened to 64 bits before multiplying; 5 s and 20 ns give 5000000020.
  return StateFileIdentity{
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
      static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
      static_cast<std::int64_t>(info.st_size)};
}

OutputResult writeFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitFor(fd, POLLOUT);
    } else {
      // errno means something only after a negative result; a write that takes zero bytes counts
      // as failed instead of looping forever.
      return written < 0 && errno == EPIPE ? OutputResult::readerGone : OutputResult::failed;
    }
  }
  return OutputResult::written;
}

bool appendLine(const std::filesystem::path& path, std::string_view line) {
  // Non-blocking, so a FIFO planted at the path cannot hold the host up.
  const int raw =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  if (raw < 0) return false;
  const FileDescriptor file(PosixFileSystem::instance(), raw);
  struct stat info {};
  // Judged on the open descriptor, not the path, so the file checked is the one written even if
  // the path is replaced meanwhile.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return writeFully(file.get(), line) == OutputResult::written;
}

NativeMessagingHost::NativeMessagingHost(NativeMessagingHostFiles files, int outputFd,
                                         const Clocks& clocks)
    : files_(std::move(files)), outputFd_(outputFd), clocks_(clocks) {}

OutputResult NativeMessagingHost::sendState() {
  const std::string message = desktopStateMessage(readStateText(files_.stateFile));
  return writeFully(outputFd_, NativeMessageFraming::frame(message));
}

OutputResult NativeMessagingHost::checkState() {
  auto now = StateFileIdentity::of(files_.stateFile);
  if (now == lastSeen_) return OutputResult::written;
  // Noted before the file is read: a change landing between the look and the read leaves another
  // identity, and the next check sends again.
  lastSeen_ = std::move(now);
  return sendState();
}

void NativeMessagingHost::receive(std::string_view bytes) {
  reader_.receive(bytes, [this](std::string_view payload) { handle(payload); });
}

void NativeMessagingHost::readInput(int inputFd) {
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    const ssize_t count = ::read(inputFd, chunk.data(), chunk.size());
    if (count > 0) {
      // The reader keeps its own copy of an unfinished message, so the chunk can be overwritten by
      // the next read.
      receive(std::string_view(chunk.data(), static_cast<std::size_t>(count)));
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitFor(inputFd, POLLIN);
    } else {
      return;  // the end of input, or an error that ends it as surely
    }
  }
}

void NativeMessagingHost::handle(std::string_view payload) {
  const auto host = blockEventHost(payload);
  if (!host) return;
  // The time is when the host handles the message, not one the extension gives.
  const auto line = blockEventLine(*host, clocks_.wall());
  // A line that could not be written is lost; the host has no one to tell.
  if (line) appendLine(files_.eventsFile, *line);
}

}  // namespace zorv
