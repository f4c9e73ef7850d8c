#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv/net/HttpTransport.hpp"
#include "zorv/record/JsonCoding.hpp"

namespace zorv {

// The server's device-connection endpoints under "v2/pair/connect/": a device, known by
// its token and identifier, asks which peers it is paired with and acknowledges a
// challenge. Every call waits for its answer on the caller's thread.
//
//   auto status = DeviceConnectionAPI::status(transport, token, deviceId);
//   for (const auto& peer : status.peers) show(peer.name, peer.activityDescription());
struct DeviceConnectionAPI {
  struct Peer {
    std::string id;
    std::string name;
    bool online = false;

    // "Paired · Recently seen" when online, else "Paired · Not recently seen".
    std::string activityDescription() const;

    static Peer fromJson(const JsonObjectReader& object);
    friend bool operator==(const Peer&, const Peer&) = default;
  };

  struct Status {
    std::vector<Peer> peers;

    // Throws DecodingError for a missing or mistyped member, its peers' included.
    static Status fromJson(const nlohmann::json& value);
    friend bool operator==(const Status&, const Status&) = default;
  };

  struct Inspection {
    std::string name;
    bool hasAccess = false;

    static Inspection fromJson(const nlohmann::json& value);
    friend bool operator==(const Inspection&, const Inspection&) = default;
  };

  struct Grant {
    std::string token;
    std::optional<std::string> name;

    static Grant fromJson(const nlohmann::json& value);
    friend bool operator==(const Grant&, const Grant&) = default;
  };

  // The server refused or deferred a call: "pending" for a 202, its own "error" code for
  // another refusal, "unavailable" when the refusal does not say why.
  class Failure : public std::exception {
   public:
    explicit Failure(std::string code);
    const std::string& code() const { return code_; }
    // The text shown to the user.
    std::string errorDescription() const;
    const char* what() const noexcept override { return what_.c_str(); }

   private:
    std::string code_;
    std::string what_;
  };

  // POSTs `body` as JSON to "v2/pair/connect/" + action and returns a 200 answer's body.
  // Throws Failure for any other status, TransportError when no answer came (a body
  // over the transport's cap included), EncodingError for a body JSON cannot hold.
  static std::string call(HttpTransport& transport, std::string_view action,
                          const nlohmann::json& body);
  // Throws as `call` does, and DecodingError for a 200 answer that is not a Status.
  static Status status(HttpTransport& transport, const std::string& token,
                       const std::string& deviceId);
  // The answer's body is not looked at.
  static void acknowledge(HttpTransport& transport, const std::string& challenge,
                          const std::string& token, const std::string& deviceId);

  static constexpr int timeoutSeconds = 15;
};

}  // namespace zorv
