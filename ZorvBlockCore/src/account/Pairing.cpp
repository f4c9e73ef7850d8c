/*
 * Turns a typed pairing code and the server's answers about minting, redeeming and polling into
 * typed outcomes, and decides whether unpairing is allowed. The functions do no I/O and keep no
 * state: the caller passes in the HTTP status, absent when there is none, and the body. Malformed
 * JSON does not escape as a DecodingError but ends in the outcome used for unexpected answers. The
 * unpair decision is equally cautious and refuses when the server's state is unknown.
 */
#include "zorv/account/Pairing.hpp"

#include <cmath>

#include "zorv/record/JsonCoding.hpp"
#include "zorv/sync/SyncRecords.hpp"
#include "zorv/text/Unicode.hpp"

namespace zorv {
namespace {

// The body as a JSON object, or absent when it is no JSON or not an object.
std::optional<nlohmann::json> objectOf(std::string_view body) {
  try {
    nlohmann::json json = parseJson(body);
    if (json.is_object()) return json;
  } catch (const DecodingError&) {
  }
  return std::nullopt;
}

// The member when it is a string.
const std::string* stringMember(const nlohmann::json& object, const char* key) {
  // The result points into the object passed in, so it may be used only while that object lives
  // and is not changed.
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

}  // namespace

std::optional<std::string> PairingCode::normalized(std::string_view text) {
  // Trimming and uppercasing come first because length and alphabet are checked on the cleaned
  // text. The size counts bytes, not characters.
  std::string code = Unicode::uppercased(Unicode::trimmingWhitespaceAndNewlines(text));
  if (code.size() != length || code.find_first_not_of(alphabet) != std::string::npos)
    return std::nullopt;
  return code;
}

std::optional<PairingMint> PairingMint::parse(std::string_view body) {
  const auto object = objectOf(body);
  if (!object) return std::nullopt;
  const std::string* code = stringMember(*object, "code");
  const std::string* expiresAt = stringMember(*object, "expiresAt");
  if (!code || code->empty() || !expiresAt) return std::nullopt;
  const auto date = SyncSession::parse(*expiresAt);
  if (!date) return std::nullopt;
  return PairingMint{.code = *code, .expiresAt = *date};
}

std::int64_t PairingMint::remainingSeconds(Date now) const {
  // Rounds up, so that 0.2 seconds left still counts as 1 and the result reaches 0 only once the
  // expiry has come.
  const double seconds = std::ceil(expiresAt - now);
  // Also 0 for a NaN; the date forms the server sends stay far inside the range.
  if (!(seconds > 0)) return 0;
  // Converting a double beyond the 64-bit range is undefined behaviour, so far-off dates are
  // capped before the cast.
  if (seconds > 9.0e15) return static_cast<std::int64_t>(9.0e15);
  return static_cast<std::int64_t>(seconds);
}

PairingMintOutcome PairingMint::classify(std::optional<int> statusCode, std::string_view body) {
  if (statusCode == 401) return PairingMintOutcome::invalidToken();
  if (statusCode == 200) {
    // A 200 whose body holds no usable mint falls through to failed, just like an absent status or
    // a 500.
    if (auto mint = parse(body)) return PairingMintOutcome::ready(std::move(*mint));
  }
  return PairingMintOutcome::failed();
}

PairingRedemption PairingRedeemResponse::classify(std::optional<int> statusCode,
                                                  const std::optional<nlohmann::json>& json) {
  using enum PairingRedemption::Case;
  // Null for absent JSON, a non-object and an empty object alike. The member lambda passes that
  // null on, so each case below needs only one pointer check.
  const nlohmann::json* object = json && json->is_object() && !json->empty() ? &*json : nullptr;
  const auto member = [&](const char* key) -> const std::string* {
    return object ? stringMember(*object, key) : nullptr;
  };
  if (!statusCode) return PairingRedemption::of(unreachable);
  switch (*statusCode) {
    case 200:
      if (const std::string* token = member("token")) {
        const std::string_view trimmed = Unicode::trimmingWhitespaceAndNewlines(*token);
        // A token of nothing but whitespace counts as no token. The view points into the JSON,
        // hence the copy into a string.
        if (!trimmed.empty()) return PairingRedemption::paired(std::string(trimmed));
      }
      return PairingRedemption::of(unreachable);
    case 400:
      if (const std::string* error = member("error")) {
        if (*error == "invalid_code") return PairingRedemption::of(invalidCode);
        if (*error == "malformed") return PairingRedemption::of(malformed);
      }
      return PairingRedemption::of(unreachable);
    case 403: {
      const std::string* error = member("error");
      // Only the explicit device_revoked error reports a revoked device; a 403 with another body,
      // or none, is reported as unreachable.
      return PairingRedemption::of(error && *error == "device_revoked" ? deviceRevoked
                                                                       : unreachable);
    }
    case 429:
      return PairingRedemption::of(rateLimited);
    default:
      return PairingRedemption::of(unreachable);
  }
}

PairingStatusOutcome PairingStatus::classify(std::optional<int> statusCode, std::string_view body) {
  // Only these three statuses end the polling. An absent status, a 500, or a 200 whose redeemed
  // flag is false, missing or unreadable leaves it running.
  if (statusCode == 400 || statusCode == 401 || statusCode == 403)
    return PairingStatusOutcome::stopPolling;
  if (statusCode != 200) return PairingStatusOutcome::keepPolling;
  try {
    const nlohmann::json json = parseJson(body);
    if (JsonObjectReader(json, DateEncoding::iso8601).boolean("redeemed"))
      return PairingStatusOutcome::paired;
  } catch (const DecodingError&) {
  }
  return PairingStatusOutcome::keepPolling;
}

UnpairDecision UnpairPolicy::decide(bool localSessionLive, ServerLiveness server) {
  // The local session is tested first, so a live one refuses whatever the server reports.
  if (localSessionLive) return UnpairDecision::refusedLocalSessionLive;
  switch (server) {
    case ServerLiveness::live:
      return UnpairDecision::refusedServerSessionLive;
    case ServerLiveness::nothingLive:
      return UnpairDecision::allowed;
    case ServerLiveness::unknown:
      break;
  }
  // Reached for unknown, and placed after the switch so that a value outside the named cases is
  // refused as well.
  return UnpairDecision::refusedCannotVerify;
}

}  // namespace zorv
