#pragma once

// Which browsers' DevTools ports are their own. A port named on a browser's command line
// (or in its DevToolsActivePort file) says only where the browser meant to listen: when it
// was already taken, the browser runs on without an endpoint and whoever took the port
// answers there, another user as easily as the browser. So an endpoint counts only when
// every socket listening where the agent would connect (127.0.0.1 or ::1 at that port, the
// wildcard addresses included) was made by the user and is held open by the very browser
// process that names the port, as Chromium's own listening socket is.
//
//   DevToolsEndpoints endpoints("/proc", ::getuid());
//   for (const TrustedEndpoint& e : endpoints.trusted(processes.scan())) connect to e.endpoint
//
// The listening sockets come from the caller's own network namespace, where its
// connections go. A browser whose socket cannot be vouched for (tables beyond their bounds,
// descriptors that cannot be read) is one without an endpoint.
//
// Reading the tables walks every bucket of the kernel's connection hash, a millisecond or
// more each whatever they hold, so an endpoint once believed is checked at the scans that
// follow by its one descriptor link alone: while the browser holds that listening socket the
// port stays bound, and the kernel lets no other user bind where a connection to it could
// land. The tables are read again for it every `fullCheckEvery` scans all the same, and at
// once when the link no longer shows that socket.

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "zorv/blocker/BrowserProcesses.hpp"
#include "zorv/blocker/LoopbackClient.hpp"
#include "zorv/platform/ProcSockets.hpp"

namespace zorv {

struct TrustedEndpoint {
  pid_t pid = 0;
  SupportedBrowser browser = SupportedBrowser::chromium;
  devtools::Endpoint endpoint;
  friend bool operator==(const TrustedEndpoint&, const TrustedEndpoint&) = default;
};

class DevToolsEndpoints {
 public:
  static constexpr std::uint64_t fullCheckEvery = 8;

  explicit DevToolsEndpoints(std::filesystem::path proc = "/proc", uid_t uid = ::getuid(),
                             platform::ProcSocketLimits limits = {});

  // The endpoint of each of `processes` whose port is its own, in their order; the others
  // are left out. Of each browser, only the first `perBrowser` processes that name a port
  // are looked at, so a scan's work stays bounded however many the user starts. The tables
  // are read at most once a call, and only when some process needs them.
  [[nodiscard]] std::vector<TrustedEndpoint> trusted(
      const std::vector<BrowserProcess>& processes,
      std::size_t perBrowser = static_cast<std::size_t>(-1)) const;

 private:
  // Whether `pid` holds the socket `inode`, by the descriptor it was found at before when
  // that still is it.
  [[nodiscard]] bool holds(pid_t pid, ino_t inode) const;

  struct Verified {
    devtools::LoopbackAddress address;
    ino_t inode = 0;       // one socket of the browser's that listens there
    int fd = -1;           // where the browser holds it
    std::uint64_t at = 0;  // the scan that read the tables for it
  };

  // The endpoint `process` names, when every socket in `listening` that would take a
  // connection to it is the browser's; the socket and descriptor that show it in `verified`.
  [[nodiscard]] std::optional<devtools::LoopbackAddress> verify(
      const BrowserProcess& process, const std::vector<platform::ListeningSocket>& listening,
      Verified& verified) const;

  platform::ProcSockets sockets_;
  uid_t uid_;
  mutable std::uint64_t scans_ = 0;
  // What the last full check of each browser and port found.
  mutable std::map<std::pair<pid_t, std::uint16_t>, Verified> verified_;
  // Where each browser held each socket when last looked at; a browser holds its listening
  // socket for its life, so one link read confirms it at every later scan.
  mutable std::map<std::pair<pid_t, ino_t>, int> holders_;
};

}  // namespace zorv
