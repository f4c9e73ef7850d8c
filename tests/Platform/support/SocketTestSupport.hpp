/*
 * Gives tests plain Unix-socket client calls: connect to a path, send raw bytes, and collect what
 * comes back until the peer closes. Failure is reported through the return value, so a test can
 * assert on it.
 */
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "TemporaryDirectory.hpp"
#include "zorv/platform/ClientCheck.hpp"

namespace zorv::testing {

using TemporaryRoot = TemporaryDirectory;

// A connected raw client socket, or an empty one.
inline platform::UniqueFd connectRaw(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds, so the zeroed last byte still ends the
  // path.
  path.native().copy(address.sun_path, sizeof address.sun_path - 1);
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return {};
  return fd;
}

inline bool sendRaw(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error, and so into false, instead of a
    // SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Everything that arrives until the other side closes (a reset counts as a close), or
// nothing if it is still open after `limit`.
inline std::optional<std::string> readToEnd(int fd,
                                            std::chrono::steady_clock::time_point deadline) {
  std::string bytes;
  for (;;) {
    // Worked out anew each round, so a peer that keeps trickling bytes cannot stretch the wait
    // past the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) == 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is an orderly close and a negative value an error; both return what has arrived so far,
    // which may be empty.
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

inline std::optional<std::string> readToEnd(
    int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return readToEnd(fd, std::chrono::steady_clock::now() + limit);
}

}  // namespace zorv::testing
