#include "zorv/blocker/DevToolsEndpoints.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace zorv {
namespace {

using platform::ListeningSocket;
using platform::SocketFamily;
using Bytes = std::array<std::uint8_t, 16>;

constexpr Bytes anyAddress{};
constexpr Bytes v4Loopback{127, 0, 0, 1};
constexpr Bytes v6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr Bytes v4MappedLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
constexpr Bytes v4MappedAny{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};

// Whether a connection to `address` at the socket's port may land on `socket`: the exact
// address, or a wildcard of its family; a v6 wildcard also takes v4 unless it is v6-only,
// which the table does not tell, so it counts.
bool reaches(const ListeningSocket& socket, devtools::LoopbackAddress address) {
  if (address == devtools::LoopbackAddress::v4) {
    if (socket.family == SocketFamily::v4)
      return socket.address == v4Loopback || socket.address == anyAddress;
    return socket.address == anyAddress || socket.address == v4MappedLoopback ||
           socket.address == v4MappedAny;
  }
  return socket.family == SocketFamily::v6 &&
         (socket.address == v6Loopback || socket.address == anyAddress);
}

}  // namespace

DevToolsEndpoints::DevToolsEndpoints(std::filesystem::path proc, uid_t uid,
                                     platform::ProcSocketLimits limits)
    : sockets_(std::move(proc), limits), uid_(uid) {}

bool DevToolsEndpoints::holds(pid_t pid, ino_t inode) const {
  const auto known = holders_.find({pid, inode});
  if (known != holders_.end() && sockets_.holds(pid, known->second, inode)) return true;
  const auto fd = sockets_.descriptorOf(pid, inode);
  if (!fd) {
    if (known != holders_.end()) holders_.erase(known);
    return false;
  }
  holders_[{pid, inode}] = *fd;
  return true;
}

std::vector<TrustedEndpoint> DevToolsEndpoints::trusted(
    const std::vector<BrowserProcess>& processes) const {
  std::vector<TrustedEndpoint> found;
  const bool anyPort = std::any_of(processes.begin(), processes.end(),
                                   [](const BrowserProcess& p) { return p.port.has_value(); });
  if (!anyPort) {
    holders_.clear();
    return found;
  }
  const auto listening = sockets_.listening();
  std::map<std::pair<pid_t, ino_t>, int> stillHeld;
  for (const BrowserProcess& process : processes) {
    if (!process.port || !listening) continue;
    for (const auto address : {devtools::LoopbackAddress::v4, devtools::LoopbackAddress::v6}) {
      bool any = false;
      bool all = true;
      for (const ListeningSocket& socket : *listening) {
        if (socket.port != *process.port || !reaches(socket, address)) continue;
        any = true;
        all = all && socket.owner == uid_ && holds(process.pid, socket.inode);
        if (!all) break;
        stillHeld[{process.pid, socket.inode}] = holders_[{process.pid, socket.inode}];
      }
      if (any && all) {
        found.push_back({process.pid, process.browser, {*process.port, address}});
        break;
      }
    }
  }
  // Only what this scan confirmed is remembered, so the memory follows the browsers.
  holders_ = std::move(stillHeld);
  return found;
}

}  // namespace zorv
