#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorv {

// Base64 in its two forms: the standard one with padding (the daemon's wire), and the
// url-safe one without padding ("-" and "_" for "+" and "/", for values carried in a URL).
// Decoding is strict in both, so that each byte string has exactly one text: only the
// form's alphabet, no white space, and no stray bits in the last character.
//
//   Base64::encode("fo");         // "Zm8="
//   Base64::encodeUrlSafe("fo");  // "Zm8"
//   Base64::decode("Zm8");        // absent: the standard form needs its padding
struct Base64 {
  static std::string encode(std::string_view bytes);
  // Absent unless the length is a multiple of 4 with padding only at the end.
  [[nodiscard]] static std::optional<std::string> decode(std::string_view text);

  static std::string encodeUrlSafe(std::string_view bytes);
  // Absent for a "=" anywhere, a "+" or "/", or a length that leaves 1 over a multiple of
  // 4, which no byte string encodes to.
  [[nodiscard]] static std::optional<std::string> decodeUrlSafe(std::string_view text);
};

}  // namespace zorv
