#pragma once

// Who holds a listening TCP socket, as /proc tells it: the listening sockets of the caller's
// own network namespace (/proc/thread-self/net/tcp and tcp6, the namespace its next
// connection goes through), each with its port, address, owner and inode, and the socket
// inodes behind a process's descriptors (/proc/PID/fd/N -> "socket:[INODE]"). A port on
// loopback is anyone's to take; these two together say whether the socket that answers
// there is a given process's own.
//
//   ProcSockets sockets;                                 // the real /proc
//   if (auto listening = sockets.listening())
//     for (const ListeningSocket& s : *listening)
//       if (s.port == 9222 && sockets.descriptorOf(pid, s.inode)) ...  // pid holds it
//
// Every read is bounded: the tables by their bytes, their lines and the length of one line,
// a process's descriptors by their number. A table beyond a bound, or unreadable, is no
// answer at all rather than part of one: a socket missing from a half-read table could be
// the very one that takes the connection.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace zorv::platform {

enum class SocketFamily { v4, v6 };

struct ListeningSocket {
  SocketFamily family = SocketFamily::v4;
  // The local address in network order; a v4 address fills the first four bytes.
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  uid_t owner = 0;  // whoever created the socket
  ino_t inode = 0;
  friend bool operator==(const ListeningSocket&, const ListeningSocket&) = default;
};

struct ProcSocketLimits {
  std::size_t tableBytes = 16 << 20;  // of one table
  std::size_t tableLines = 1 << 16;   // lines read of one table, its heading included
  std::size_t lineBytes = 512;        // the kernel pads every line to 150 or 178 bytes
  std::size_t descriptors = 1 << 15;  // of one process looked at
};

// The LISTEN entries of one table's text (the kernel's format for tcp or tcp6, heading
// first); nothing when a line is malformed or a bound is passed. Entries in any other state
// end the reading: the kernel lists every listening socket before any other, so what follows
// the first other entry is connections alone.
[[nodiscard]] std::optional<std::vector<ListeningSocket>> listeningSocketsIn(
    std::string_view table, SocketFamily family, const ProcSocketLimits& limits = {});

class ProcSockets {
 public:
  using Limits = ProcSocketLimits;

  explicit ProcSockets(std::filesystem::path proc = "/proc", Limits limits = {});

  // Every socket listening in the caller's network namespace, v4 and v6; nothing when
  // either table cannot be read whole within the limits.
  [[nodiscard]] std::optional<std::vector<ListeningSocket>> listening() const;

  // The lowest descriptor of `pid` that is the socket `inode`; nothing when there is none,
  // the descriptors cannot be read (gone, or another user's), or there are more than the
  // limit.
  [[nodiscard]] std::optional<int> descriptorOf(pid_t pid, ino_t inode) const;

  // Whether descriptor `fd` of `pid` is the socket `inode`: one link read, for a holder
  // found before.
  [[nodiscard]] bool holds(pid_t pid, int fd, ino_t inode) const;

 private:
  [[nodiscard]] std::optional<std::vector<ListeningSocket>> table(const char* name,
                                                                  SocketFamily family) const;

  std::filesystem::path proc_;
  Limits limits_;
};

}  // namespace zorv::platform
