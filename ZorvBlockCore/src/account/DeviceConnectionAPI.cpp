/*
 * Sends the device-connection calls as JSON POST requests and turns each answer into a typed value
 * or a thrown Failure. Both status and acknowledge go through call, the one place that looks at
 * the HTTP status: a 200 hands the body back, anything else throws with a short code. Failure
 * carries that code until errorDescription finds a sentence for it. The fromJson readers see only
 * bodies that came with a 200, so a malformed one surfaces as a DecodingError and not as a
 * Failure.
 */
#include "zorv/account/DeviceConnectionAPI.hpp"

#include <array>

#include "zorv/install/WebAPIContract.hpp"
#include "zorv/record/JsonCoding.hpp"
#include "zorv/sync/SyncRecords.hpp"

namespace zorv {

using API = DeviceConnectionAPI;

std::string API::Peer::activityDescription() const {
  return online ? "Paired \u00B7 Recently seen" : "Paired \u00B7 Not recently seen";
}

API::Peer API::Peer::fromJson(const JsonObjectReader& object) {
  return {object.string("id"), object.string("name"), object.boolean("online")};
}

API::Status API::Status::fromJson(const nlohmann::json& value) {
  const JsonObjectReader object(value, DateEncoding::iso8601);
  const auto& peers = object.required("peers");
  if (!peers.is_array())
    throw DecodingError(DecodingError::Kind::typeMismatch, "peers", "expected an array");
  Status status;
  // One unreadable peer throws out of the loop, so a partial list is never returned. The index
  // goes into the name, so the third entry is read as peers[2]. An empty array is fine and gives a
  // Status without peers.
  for (std::size_t i = 0; i < peers.size(); ++i)
    status.peers.push_back(Peer::fromJson(
        JsonObjectReader(peers[i], DateEncoding::iso8601, "peers[" + std::to_string(i) + "]")));
  return status;
}

API::Inspection API::Inspection::fromJson(const nlohmann::json& value) {
  const JsonObjectReader object(value, DateEncoding::iso8601);
  return {object.string("name"), object.boolean("hasAccess")};
}

API::Grant API::Grant::fromJson(const nlohmann::json& value) {
  const JsonObjectReader object(value, DateEncoding::iso8601);
  return {object.string("token"), object.optionalString("name")};
}

namespace {

struct CodeText {
  std::string_view code;
  std::string_view text;
};

// Searched by errorDescription with an exact, case-sensitive comparison. A code without a row
// here, such as "unavailable", gets the general sentence about the connection.
constexpr std::array failureTexts{
    CodeText{"code_expired",
             "This code has expired. Choose New code on your Mac and scan it again."},
    CodeText{"session_running", "Finish the current session before changing this connection."},
    CodeText{"device_revoked", "This installation was disconnected. Reconnect with a new code."},
    CodeText{"already_approved", "Another iPhone approved this code. Choose New code on your Mac."},
    CodeText{"repair_required", "This saved connection needs to be refreshed."},
    CodeText{"refresh_access", "This saved connection needs to be refreshed."},
    CodeText{"connection_changed", "The connection changed while saving. Please try again."},
};

// Every refusal ends up with a code: {"error":"code_expired"} gives code_expired, while an HTML
// page, a JSON array or a numeric error member gives "unavailable".
std::string refusalCode(const std::string& body) {
  const auto json = tryParseJson(body);
  if (json && json->is_object()) {
    const auto error = json->find("error");
    if (error != json->end() && error->is_string()) return error->get<std::string>();
  }
  return "unavailable";
}

}  // namespace

// The message is built from code_ because the parameter has been moved from by then. This relies
// on code_ being declared before what_, as members are initialised in declaration order.
API::Failure::Failure(std::string code)
    : code_(std::move(code)), what_("device connection failed: " + code_) {}

std::string API::Failure::errorDescription() const {
  for (const auto& row : failureTexts)
    if (row.code == code_) return std::string(row.text);
  return "Couldn\u2019t reach zorv. Check your connection and try again.";
}

std::string API::call(HttpTransport& transport, std::string_view action,
                      const nlohmann::json& body) {
  HttpRequest request{
      .method = "POST",
      .url = ZorvAPIHost::url(std::string(WebAPIContract::pairConnectPath) + std::string(action)),
      .headers = {{std::string(WebAPIContract::contentTypeHeader),
                   std::string(WebAPIContract::jsonContentType)}},
      .body = dumpJson(body, JsonLayout::compact),
      .timeout = std::chrono::seconds(timeoutSeconds)};
  HttpResponse response = transport.send(request);
  // Success is exactly 200. A 202 becomes the code "pending" without its body being read, and
  // another 2xx such as 204 is treated as a refusal.
  if (response.status == 200) return std::move(response.body);
  if (response.status == 202) throw Failure("pending");
  throw Failure(refusalCode(response.body));
}

API::Status API::status(HttpTransport& transport, const std::string& token,
                        const std::string& deviceId) {
  const std::string answer = call(transport, WebAPIContract::pairConnectStatus,
                                  {{"token", token}, {"deviceId", deviceId}});
  return Status::fromJson(parseJson(answer));
}

void API::acknowledge(HttpTransport& transport, const std::string& challenge,
                      const std::string& token, const std::string& deviceId) {
  // The returned body is dropped on purpose: getting past this call without an exception already
  // means the server answered 200.
  call(transport, WebAPIContract::pairConnectAck,
       {{"challenge", challenge}, {"token", token}, {"deviceId", deviceId}});
}

}  // namespace zorv
