#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "zorv/record/Date.hpp"

// The pure rules around pairing a device to the account with a short code: the code as the
// user types it, and what the server's answers to minting, redeeming and polling mean.
// Nothing here talks to the network: callers pass the HTTP status (absent when no answer
// came) and the body. No function throws; every malformed, missing or unexpected answer
// is the generic outcome of its kind (failed, unreachable, keep polling).
namespace zorv {

struct PairingCode {
  // Capital letters without I, L and O, and the digits 2 to 9: none two alike to read.
  static constexpr std::string_view alphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
  static constexpr std::size_t length = 6;

  // The typed text without white space and line breaks at its ends, upper-cased; absent
  // unless that is exactly six symbols of the alphabet.
  static std::optional<std::string> normalized(std::string_view text);
};

struct PairingMintOutcome;

// A code the server minted, and when it stops being redeemable.
struct PairingMint {
  std::string code;
  Date expiresAt;

  // {"code": a non-empty string, "expiresAt": an ISO-8601 date, with or without a
  // fraction}; absent for anything else. The code is taken as sent.
  static std::optional<PairingMint> parse(std::string_view body);
  // Whole seconds until `expiresAt`, rounded up, never below 0.
  std::int64_t remainingSeconds(Date now) const;
  // 200 with a mint: ready; 401: invalidToken; anything else, or no answer: failed.
  static PairingMintOutcome classify(std::optional<int> statusCode, std::string_view body);

  friend bool operator==(const PairingMint&, const PairingMint&) = default;
};

struct PairingMintOutcome {
  enum class Case { ready, invalidToken, failed };

  Case kind = Case::failed;
  // Only for `ready`.
  std::optional<PairingMint> mint;

  static PairingMintOutcome ready(PairingMint mint) { return {Case::ready, std::move(mint)}; }
  static PairingMintOutcome invalidToken() { return {Case::invalidToken, std::nullopt}; }
  static PairingMintOutcome failed() { return {Case::failed, std::nullopt}; }

  friend bool operator==(const PairingMintOutcome&, const PairingMintOutcome&) = default;
};

struct PairingRedemption {
  enum class Case { paired, invalidCode, deviceRevoked, malformed, rateLimited, unreachable };

  Case kind = Case::unreachable;
  // Only for `paired`: the device's token.
  std::optional<std::string> token;

  static PairingRedemption paired(std::string token) { return {Case::paired, std::move(token)}; }
  static PairingRedemption of(Case kind) { return {kind, std::nullopt}; }

  friend bool operator==(const PairingRedemption&, const PairingRedemption&) = default;
};

struct PairingRedeemResponse {
  // What a redeem answer means. `json` is the body already parsed; absent, empty, or not
  // an object, it counts as missing. Error codes are compared exactly.
  static PairingRedemption classify(std::optional<int> statusCode,
                                    const std::optional<nlohmann::json>& json);
};

enum class PairingStatusOutcome { paired, keepPolling, stopPolling };

struct PairingStatus {
  // 200 with {"redeemed": true}: paired; 400, 401 or 403: stop polling; anything else,
  // no answer or a body that does not decode included: keep polling.
  static PairingStatusOutcome classify(std::optional<int> statusCode, std::string_view body);
};

// What the server says about a running session.
enum class ServerLiveness { live, nothingLive, unknown };

enum class UnpairDecision {
  allowed,
  refusedLocalSessionLive,
  refusedServerSessionLive,
  refusedCannotVerify
};

struct UnpairPolicy {
  // A device may be unpaired only when no session runs here and the server says none
  // runs there; a server that cannot say refuses it too.
  static UnpairDecision decide(bool localSessionLive, ServerLiveness server);
};

}  // namespace zorv
