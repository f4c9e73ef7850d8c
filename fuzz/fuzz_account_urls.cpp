// Any bytes as a URL that reaches the account code from outside: a scanned access request
// or a sign-in callback. Reading must never crash, a strict reading must equal the lenient
// one, what a strict reading gives must survive the builder, and a callback may fail only
// with the hand-off's own error or a CryptoError.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "zorv/account/MacAccessRequest.hpp"
#include "zorv/account/ZorvNativeHandoff.hpp"
#include "zorv/text/Base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto strict = Url::parseStrict(text)) {
    // With no broken escape the two readings are one.
    const auto lenient = Url::parse(text);
    if (!lenient || *lenient != *strict) std::abort();
    // The builder writes the host as it stands, so only a plain one is sure to read back.
    const bool plainHost =
        !strict->host || std::all_of(strict->host->begin(), strict->host->end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':';
        });
    if (plainHost) {
      const auto again = Url::parseStrict(strict->text());
      if (!again || *again != *strict) std::abort();
    }
  }
  if (const auto bytes = Base64::decodeUrlSafe(text))
    if (Base64::encodeUrlSafe(*bytes) != text) std::abort();

  const auto request = MacAccessRequest::fromUrl(text, Date::fromSecondsSince1970(1767225600));
  if (request && (request->secret || request->challenge.size() != 64)) std::abort();

  static const ZorvNativeHandoff handoff = ZorvNativeHandoff::forTesting(
      X25519PrivateKey::fromRaw(std::string(32, '\7')), "5b0e7f0c3a514f7b8e0b6f3c2d1a9b8e");
  try {
    (void)handoff.open(text);
  } catch (const ZorvNativeHandoffError&) {
  } catch (const CryptoError&) {
  }
  return 0;
}
