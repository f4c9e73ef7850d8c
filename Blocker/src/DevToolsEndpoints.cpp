/*
 * Picks out the browser debugging ports that really belong to the browser listed with them: the
 * listening sockets a loopback connection could land on must be owned by the given user and held
 * open by that process. A scan first tries the result remembered for the same pid and port, which
 * costs one descriptor check, and otherwise goes through the listening table. The const methods
 * update the remembered results and descriptor numbers, so one scan shapes the next.
 */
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
  // The remembered descriptor number spares a lookup by inode, but is checked again first, since
  // the process may have closed or reused it.
  if (known != holders_.end() && sockets_.holds(pid, known->second, inode)) return true;
  const auto fd = sockets_.descriptorOf(pid, inode);
  if (!fd) {
    if (known != holders_.end()) holders_.erase(known);
    return false;
  }
  holders_[{pid, inode}] = *fd;
  return true;
}

std::optional<devtools::LoopbackAddress> DevToolsEndpoints::verify(
    const BrowserProcess& process, const std::vector<ListeningSocket>& listening,
    Verified& verified) const {
  for (const auto address : {devtools::LoopbackAddress::v4, devtools::LoopbackAddress::v6}) {
    std::optional<ino_t> held;
    bool all = true;
    for (const ListeningSocket& socket : listening) {
      if (socket.port != *process.port || !reaches(socket, address)) continue;
      // One matching socket of another user or process rules the address out, because a connection
      // could land there instead.
      all = socket.owner == uid_ && holds(process.pid, socket.inode);
      if (!all) break;
      held = held.value_or(socket.inode);
    }
    if (!held || !all) continue;
    verified.address = address;
    verified.inode = *held;
    // The entry exists: holds() returned true for this inode, and then its descriptor is in
    // holders_.
    verified.fd = holders_.at({process.pid, *held});
    return address;
  }
  return std::nullopt;
}

std::vector<TrustedEndpoint> DevToolsEndpoints::trusted(
    const std::vector<BrowserProcess>& processes, std::size_t perBrowser) const {
  ++scans_;
  std::map<SupportedBrowser, std::size_t> lookedAt;
  std::vector<TrustedEndpoint> found;
  std::optional<std::optional<std::vector<ListeningSocket>>> listening;  // read when needed
  std::map<std::pair<pid_t, std::uint16_t>, Verified> stillVerified;
  for (const BrowserProcess& process : processes) {
    if (!process.port || lookedAt[process.browser]++ >= perBrowser) continue;
    const std::pair key{process.pid, *process.port};
    const auto known = verified_.find(key);
    if (known != verified_.end() && scans_ - known->second.at < fullCheckEvery &&
        sockets_.holds(process.pid, known->second.fd, known->second.inode)) {
      // Copied with its old scan number, so the quick check cannot prolong itself: with a
      // fullCheckEvery of 5, a result from scan 10 serves through scan 14, and scan 15 calls
      // verify() again.
      stillVerified.insert(*known);
      found.push_back({process.pid, process.browser, {*process.port, known->second.address}});
      continue;
    }
    if (!listening) listening = sockets_.listening();
    // The table gave no answer; the outer optional is set by now, so later processes in this scan
    // do not read it again.
    if (!*listening) continue;
    Verified verified{devtools::LoopbackAddress::v4, 0, -1, scans_};
    if (const auto address = verify(process, **listening, verified)) {
      stillVerified[key] = verified;
      found.push_back({process.pid, process.browser, {*process.port, *address}});
    }
  }
  // Only what this scan confirmed is remembered, so the memory follows the browsers.
  verified_ = std::move(stillVerified);
  std::erase_if(holders_, [&](const auto& entry) {
    return std::none_of(verified_.begin(), verified_.end(),
                        [&](const auto& v) { return v.first.first == entry.first.first; });
  });
  return found;
}

}  // namespace zorv
