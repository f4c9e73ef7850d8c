#include "zorv/account/ZorvNativeHandoff.hpp"

#include <algorithm>

#include "zorv/account/AccountConstants.hpp"
#include "zorv/record/Uuid.hpp"
#include "zorv/text/Base64.hpp"
#include "zorv/text/Unicode.hpp"

namespace zorv {
namespace {

// Gives the UUID's 32 hex digits in lower case without hyphens. The spelling matters, since the
// state is later compared byte for byte and also enters the key derivation.
std::string freshState() {
  std::string state = Uuid::random();
  std::erase(state, '-');
  std::transform(state.begin(), state.end(), state.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return state;
}

[[noreturn]] void invalidCallback() {
  throw ZorvNativeHandoffError(ZorvNativeHandoffError::Kind::invalidCallback);
}

// The decoded value of the only item called `name`.
std::string soleDecodedValue(const Url& url, std::string_view name) {
  const auto value = url.soleQueryValue(name);
  if (!value) invalidCallback();
  // Bad Base64 ends in the same error as a missing item, so the caller has one kind to handle for
  // a malformed callback.
  auto bytes = Base64::decodeUrlSafe(*value);
  if (!bytes) invalidCallback();
  return std::move(*bytes);
}

}  // namespace

ZorvNativeHandoffError::ZorvNativeHandoffError(Kind kind)
    : std::runtime_error("The sign-in callback does not belong to this sign-in."), kind_(kind) {}

ZorvNativeHandoff::ZorvNativeHandoff()
    : ZorvNativeHandoff(X25519PrivateKey::generate(), freshState()) {}

ZorvNativeHandoff::ZorvNativeHandoff(X25519PrivateKey key, std::string state)
    : key_(std::move(key)), state_(std::move(state)) {}

// A fixed key and state make the sign-in URL and the derived key repeatable.
ZorvNativeHandoff ZorvNativeHandoff::forTesting(X25519PrivateKey key, std::string state) {
  return ZorvNativeHandoff(std::move(key), std::move(state));
}

Url ZorvNativeHandoff::authURL(bool create) const {
  // Holds only a path and a query, and its text becomes the single value of next. Key and state
  // thus travel inside next and not as items of the outer URL.
  const Url inner{.path = "/auth/zorv-native",
                  .queryItems = std::vector<QueryItem>{
                      {"key", Base64::encodeUrlSafe(key_.publicKey())}, {"state", state_}}};
  return Url{.scheme = "https",
             .host = std::string(AccountConstants::webSiteHost),
             .path = create ? "/sign-up" : "/sign-in",
             .queryItems = std::vector<QueryItem>{{"next", inner.text()}}};
}

ZorvNativeHandoff::Callback ZorvNativeHandoff::readCallback(std::string_view callbackUrl) const {
  const auto url = Url::parseStrict(callbackUrl);
  // A port is refused too: no callback of the site's carries one.
  if (!url || url->scheme != "zorv" || url->host != "auth" || url->port ||
      url->path != "/handoff" || !url->queryItems)
    invalidCallback();
  // A missing state compares unequal too. Checking it first refuses a callback of another sign-in
  // before anything is decoded.
  if (url->soleQueryValue("state") != state_) invalidCallback();
  // Both counted before either is decoded, so that a repeated item is refused as such.
  if (url->queryItemCount("server_key") != 1 || url->queryItemCount("sealed") != 1)
    invalidCallback();
  Callback callback;
  callback.serverKey = soleDecodedValue(*url, "server_key");
  callback.sealed = soleDecodedValue(*url, "sealed");
  return callback;
}

std::string ZorvNativeHandoff::open(std::string_view callbackUrl) const {
  const Callback callback = readCallback(callbackUrl);
  // The length is checked before the key agreement. This throws CryptoError and not
  // ZorvNativeHandoffError, so callers of open meet both types.
  if (callback.serverKey.size() != X25519PrivateKey::keyBytes)
    throw CryptoError("the server's key must be 32 bytes");
  const std::string shared = key_.sharedSecret(callback.serverKey);
  // The sealing side must use the same state, label and key length; any difference gives another
  // key, and GCM authentication then fails.
  const std::string symmetric =
      Crypto::hkdfSha256(shared, state_, AccountConstants::handoffLabel, Crypto::aesKeyBytes);
  return Crypto::aes256GcmOpen(symmetric, callback.sealed);
}

}  // namespace zorv
