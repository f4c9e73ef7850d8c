/*
 * Creates a short-lived access request, writes it as a URL and reads it back from one. make draws
 * a random secret and derives the challenge from it, the device id and the expiry; url carries the
 * challenge but not the secret, so a request rebuilt by fromUrl has none. approvalBody therefore
 * works on either kind of request, while redemptionBody gives a value only where the secret is
 * held. Challenge, device id and expiry belong together, and changing one of them alone breaks the
 * match.
 */
#include "zorv/account/MacAccessRequest.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "zorv/account/AccountConstants.hpp"
#include "zorv/account/Crypto.hpp"
#include "zorv/record/Uuid.hpp"
#include "zorv/text/Unicode.hpp"

namespace zorv {
namespace {

// The length of a SHA-256 digest in hex: 32 bytes at two digits each.
constexpr std::size_t hexDigits = 64;

// Seconds since 1970 truncated toward zero; absent for NaN, an infinity, or a value so far
// out that adding the lifetime could leave the integer range.
std::optional<std::int64_t> wholeSeconds(Date date) {
  const double seconds = std::trunc(date.secondsSince1970());
  constexpr double bound = 9.0e15;  // well inside 2^63 and exact in a double
  // A NaN fails both comparisons, so the negated form sends it to nullopt along with the values
  // out of range.
  if (!(seconds > -bound && seconds < bound)) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

}  // namespace

std::string MacAccessRequest::challengeFor(std::string_view secret, std::string_view deviceId,
                                           std::int64_t expires) {
  // The hashed text is the label, directly followed by secret:deviceId:expires with the expiry in
  // decimal. Any change to the order, the colons or the number format yields a different challenge
  // for the same request.
  std::string text(AccountConstants::challengeLabel);
  text += secret;
  text += ':';
  text += deviceId;
  text += ':';
  text += std::to_string(expires);
  return Crypto::hexLowercase(Crypto::sha256(text));
}

namespace {

bool isLowerHex(std::string_view text) {
  return text.size() == hexDigits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// An optional sign, then digits only, within the 64-bit range.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
  // from_chars accepts a minus but no plus, so the plus is removed by hand. The second test keeps
  // "+-5" from being read as -5, while "+12" gives 12.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters, as in "12a", where from_chars would otherwise
  // succeed with 12. The error check covers overflow.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool hasExactlyTheItems(const Url& url) {
  // Four items in all and each of the four names exactly once leave no room for a repeated or an
  // unknown item.
  if (!url.queryItems || url.queryItems->size() != 4) return false;
  for (const char* name : {"v", "challenge", "device", "expires"})
    if (url.queryItemCount(name) != 1) return false;
  return true;
}

}  // namespace

MacAccessRequest MacAccessRequest::make(std::string deviceId, Date now) {
  const auto nowSeconds = wholeSeconds(now);
  if (!nowSeconds) throw std::invalid_argument("the date is no clock reading");
  MacAccessRequest request;
  request.secret = Crypto::hexLowercase(Crypto::randomBytes(32));
  request.expires = *nowSeconds + lifetimeSeconds;
  // Must come before deviceId is moved into the request below, since the hash still reads it.
  request.challenge = challengeFor(*request.secret, deviceId, request.expires);
  request.deviceId = std::move(deviceId);
  return request;
}

// Only the form of the challenge can be checked here, because the secret it was derived from is
// not part of the link.
std::optional<MacAccessRequest> MacAccessRequest::fromUrl(std::string_view text, Date now) {
  const auto url = Url::parseStrict(text);
  if (!url || url->scheme != urlScheme || url->host != urlHost || url->port || !url->path.empty() ||
      !hasExactlyTheItems(*url))
    return std::nullopt;
  if (url->soleQueryValue("v") != urlVersion) return std::nullopt;
  auto challenge = url->soleQueryValue("challenge");
  if (!challenge || !isLowerHex(*challenge)) return std::nullopt;
  auto device = url->soleQueryValue("device");
  if (!device || !Uuid::isCanonical(*device)) return std::nullopt;
  const auto expiresText = url->soleQueryValue("expires");
  const auto expires = expiresText ? decimalInteger(*expiresText) : std::nullopt;
  const auto nowSeconds = wholeSeconds(now);
  // The expiry has to lie after the current second and at most one lifetime ahead: with now at
  // 1000, the accepted values run from 1001 to 1000 + lifetimeSeconds.
  if (!expires || !nowSeconds ||
      !(*nowSeconds < *expires && *expires <= *nowSeconds + lifetimeSeconds))
    return std::nullopt;
  return MacAccessRequest{.challenge = std::move(*challenge),
                          .deviceId = std::move(*device),
                          .expires = *expires,
                          .secret = std::nullopt};
}

// Writes exactly the items that hasExactlyTheItems demands; a fifth one here would make fromUrl
// refuse the link.
Url MacAccessRequest::url() const {
  return Url{.scheme = std::string(urlScheme),
             .host = std::string(urlHost),
             .queryItems = std::vector<QueryItem>{{"v", std::string(urlVersion)},
                                                  {"challenge", challenge},
                                                  {"device", deviceId},
                                                  {"expires", std::to_string(expires)}}};
}

nlohmann::json MacAccessRequest::approvalBody() const {
  return {{"challenge", challenge}, {"deviceId", deviceId}, {"expires", expires}};
}

std::optional<nlohmann::json> MacAccessRequest::redemptionBody() const {
  if (!secret) return std::nullopt;
  return nlohmann::json{{"secret", *secret}, {"deviceId", deviceId}, {"expires", expires}};
}

// A challenge starting with 3fa9c1 gives 3FA9C1. The link carries the challenge unchanged, so both
// sides get the same code.
std::string MacAccessRequest::confirmationCode() const {
  return Unicode::uppercased(challenge.substr(0, 6));
}

// The expiry second itself already counts as expired, matching the strict lower bound in fromUrl.
// A date that is no clock reading counts as expired too.
bool MacAccessRequest::expired(Date at) const {
  const auto atSeconds = wholeSeconds(at);
  return !atSeconds || expires <= *atSeconds;
}

}  // namespace zorv
