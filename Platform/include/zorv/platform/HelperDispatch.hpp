#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "zorv/platform/XpcWire.hpp"
#include "zorv/shared/HelperProtocol.hpp"

namespace zorv::platform {

// The status reply's fields in wire order; each status method sends a prefix of them.
inline constexpr std::array<std::string_view, 12> statusFieldNames = {"active",
                                                                      "endsAt",
                                                                      "startedAt",
                                                                      "domains",
                                                                      "hasAnchor",
                                                                      "anchorWallStart",
                                                                      "anchorContinuousStart",
                                                                      "pomodoroCycles",
                                                                      "elapsed",
                                                                      "enforcing",
                                                                      "focusMinutes",
                                                                      "breakMinutes"};

// How many of `domains`, from the first, a status reply can list and still fit in one
// frame with all its other fields, and no more than maxStatusNames.
std::size_t statusDomainsThatFit(const std::vector<std::string>& domains);
// The longest sync snapshot a reply can carry in one frame: base64 makes it a third longer.
inline constexpr std::size_t maxSnapshotBytes = (maxFrameBytes - 1024) / 4 * 3;

// The first `count` fields of a status reply as wire values.
WireValues statusWireValues(const StatusWithTimingReply& status, std::size_t count);
// A status reply read back from wire values (a prefix of the fields; the rest keep their
// defaults). Throws WireError for more values than there are fields or a wrong type.
StatusWithTimingReply statusFromWire(const WireValues& values);
// The uninstall reply read back from its three wire values. Throws WireError.
UninstallReply uninstallFromWire(const WireValues& values);

// Calls the method of `protocol` that `call` names, with its decoded arguments, and turns
// what it hands its reply block into the reply values. Nothing when the method never
// called its reply block (the connection then closes without a reply); a second call of
// the block is ignored.
[[nodiscard]] std::optional<WireValues> dispatchHelperCall(HelperProtocol& protocol,
                                                           const XpcCall& call);

}  // namespace zorv::platform
