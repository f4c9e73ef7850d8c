#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "zorv/platform/RootPrefix.hpp"
#include "zorv/platform/XpcWire.hpp"

namespace zorv::platform {

// How one call to the daemon ended.
enum class XpcCallStatus {
  replied,             // the reply values are there
  noConnection,        // nothing listens on the socket (or it is not there)
  closedWithoutReply,  // the daemon closed the connection: refused client or call
  timedOut,            // no reply within the time allowed
  invalidReply,        // a reply came that is not the method's reply
};

struct XpcCallResult {
  XpcCallStatus status = XpcCallStatus::noConnection;
  WireValues reply;  // only when replied
};

// The client side: a fresh connection per call, one request, one reply, closed.
class XpcConnection {
 public:
  explicit XpcConnection(std::filesystem::path socketPath) : path_(std::move(socketPath)) {}
  // The daemon's socket under a root prefix.
  explicit XpcConnection(const RootPrefix& root);

  // Calls `selector` with `arguments` (checked against its signature and its bounds first:
  // throws WireError for an unknown selector, values of the wrong types or a request beyond
  // what the daemon takes, sending nothing).
  [[nodiscard]] XpcCallResult call(std::string_view selector, const WireValues& arguments,
                                   std::chrono::milliseconds timeout) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zorv::platform
