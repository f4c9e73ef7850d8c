#pragma once

#include <string_view>

namespace zorv {

// The requests this system makes of the account's web API server, which is built
// elsewhere. Every path is relative to ZorvAPIHost::base().
struct WebAPIContract {
  // GET: 200 with a sync session is the account's current session, anything else none.
  // POST: the local session; the answer is not examined.
  static constexpr std::string_view sessionPath = "v2/session";
  // Pairing: POST {"token", "deviceId"} to status, {"challenge", "token", "deviceId"} to ack.
  static constexpr std::string_view pairConnectPath = "v2/pair/connect/";
  static constexpr std::string_view pairConnectStatus = "status";
  static constexpr std::string_view pairConnectAck = "ack";
  // GET, or PUT with the pending preferences.
  static constexpr std::string_view preferencesPath = "v2/preferences";

  static constexpr std::string_view authorizationHeader = "Authorization";
  static constexpr std::string_view bearerPrefix = "Bearer ";
  static constexpr std::string_view contentTypeHeader = "Content-Type";
  static constexpr std::string_view jsonContentType = "application/json";
};

}  // namespace zorv
