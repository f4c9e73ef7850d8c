/*
 * Converts bytes to Base64 text and back, in the standard padded form and in a URL-safe form
 * without padding. The URL-safe pair only swaps two characters and handles the padding, leaving
 * the conversion to the standard pair. Decoding is strict and returns nullopt for white space, a
 * wrong length or misplaced padding, so a byte string has one accepted text in each form.
 */
#include "zorv/text/Base64.hpp"

#include <array>
#include <cstdint>

namespace zorv {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> decodeTable() {
  std::array<signed char, 256> table{};
  // Zero is the value of 'A', so unused entries need -1 to be told apart from it.
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return table;
}

constexpr auto sextets = decodeTable();

}  // namespace

std::string Base64::encode(std::string_view bytes) {
  std::string text;
  // Four characters for each started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Going through unsigned char keeps a byte of 0x80 or more from sign-extending over its
    // neighbours.
    const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                   static_cast<unsigned char>(bytes[i + 2]);
    text += alphabet[n >> 18 & 63];
    text += alphabet[n >> 12 & 63];
    text += alphabet[n >> 6 & 63];
    text += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One byte left over gives two characters and "==", two give three and "=": "M" becomes
    // "TQ==", "Ma" becomes "TWE=".
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    text += alphabet[n >> 18 & 63];
    text += alphabet[n >> 12 & 63];
    text += rest == 2 ? alphabet[n >> 6 & 63] : '=';
    text += '=';
  }
  return text;
}

std::optional<std::string> Base64::decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // A non-empty text has at least four characters here, so looking at the second to last is in
  // range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (last && j >= 4 - padding) {
        // Padding shifts in zeros, so the real bytes stay in their usual positions.
        n <<= 6;
        continue;
      }
      const signed char sextet = sextets[static_cast<unsigned char>(c)];
      if (sextet < 0) return std::nullopt;  // includes '=' anywhere but the end
      n = n << 6 | static_cast<std::uint32_t>(sextet);
    }
    // Bits the padding hides must be zero, so that each byte string has one encoding.
    if (last && padding == 2 && (n & 0xFFFF) != 0) return std::nullopt;
    // "TWE=" passes, but "TWF=" leaves 0x40 in the low byte and is refused.
    if (last && padding == 1 && (n & 0xFF) != 0) return std::nullopt;
    bytes += static_cast<char>(n >> 16 & 0xFF);
    if (!last || padding < 2) bytes += static_cast<char>(n >> 8 & 0xFF);
    if (!last || padding < 1) bytes += static_cast<char>(n & 0xFF);
  }
  return bytes;
}

std::string Base64::encodeUrlSafe(std::string_view bytes) {
  std::string text = encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::optional<std::string> Base64::decodeUrlSafe(std::string_view text) {
  // A single leftover character holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string standard;
  standard.reserve(text.size() + 2);
  for (const char c : text) {
    // The standard form's own characters would make two texts of one byte string.
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    standard += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  while (standard.size() % 4 != 0) standard += '=';
  return decode(standard);
}

}  // namespace zorv
