#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "zorv/record/Date.hpp"
#include "zorv/text/Url.hpp"

namespace zorv {

// A Mac's short-lived request for access, shown as a URL (for a QR code) beside a
// six-character confirmation code. The challenge commits to the secret, the device and
// the expiry, so whoever later presents the secret can be held to what the phone approved.
// The secret never leaves the Mac: a request read from a URL has none.
//
//   const auto request = MacAccessRequest::make(deviceId, now);
//   show(request.url().text(), request.confirmationCode());
//   // on the phone:
//   if (const auto scanned = MacAccessRequest::fromUrl(text, now)) send(scanned->approvalBody());
struct MacAccessRequest {
  static constexpr std::int64_t lifetimeSeconds = 300;
  static constexpr std::string_view urlScheme = "zorv";
  static constexpr std::string_view urlHost = "connect-mac";
  static constexpr std::string_view urlVersion = "2";

  // 64 lower-case hexadecimal digits: SHA-256 of the label, secret, device and expiry.
  std::string challenge;
  // The Mac's identifier in UUID text form, kept as written.
  std::string deviceId;
  // Whole seconds since 1970.
  std::int64_t expires = 0;
  // 64 lower-case hexadecimal digits; only on the Mac that made the request.
  std::optional<std::string> secret;

  // A new request, with a fresh secret, expiring 300 seconds after `now` (cut to whole
  // seconds). Throws std::invalid_argument for a date that is no clock reading (NaN,
  // infinite, or beyond the range of whole seconds).
  static MacAccessRequest make(std::string deviceId, Date now);
  // The request a scanned URL carries, or absent unless every check holds: scheme "zorv"
  // and host "connect-mac" as written, no path, exactly the items "v" = "2", "challenge"
  // (64 lower-case hexadecimal digits), "device" (a UUID) and "expires" (a decimal
  // integer) once each, and `now` < expires ≤ `now` + 300.
  static std::optional<MacAccessRequest> fromUrl(std::string_view url, Date now);

  // SHA-256, in lower-case hexadecimal, of the challenge label, the secret, ":", the
  // device, ":" and the expiry in decimal.
  static std::string challengeFor(std::string_view secret, std::string_view deviceId,
                                  std::int64_t expires);

  // "zorv://connect-mac?v=2&challenge=…&device=…&expires=…".
  Url url() const;
  // {"challenge", "deviceId", "expires"}: what the phone sends to approve.
  nlohmann::json approvalBody() const;
  // {"secret", "deviceId", "expires"}: what the Mac sends to redeem; absent without a secret.
  std::optional<nlohmann::json> redemptionBody() const;
  // The first six characters of the challenge, upper-cased.
  std::string confirmationCode() const;
  // Whether `at`, cut to whole seconds, has reached `expires`. A date that is no clock
  // reading counts as expired.
  bool expired(Date at) const;

  friend bool operator==(const MacAccessRequest&, const MacAccessRequest&) = default;
};

}  // namespace zorv
