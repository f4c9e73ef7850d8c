/*
 * Opens the client's QUIC Initial packets and puts the ClientHello they carry back together.
 * Initial keys follow from a connection ID visible on the wire, so read can derive them, lift the
 * header protection, decrypt the payload and collect its CRYPTO frames. QuicCryptoStream then
 * places those pieces by offset and hands the unbroken start of the stream to ClientHelloRecords
 * as one TLS record. A packet that cannot be opened makes the datagram unreadable, unless an
 * Initial before it was already read.
 */
#include "zorv/contentfilter/QuicInitial.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace zorv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What a version changes: the salt its Initial secrets come from, the labels of its keys,
// and the type bits that mark an Initial.
struct VersionRules {
  std::array<std::uint8_t, 20> salt;
  std::string_view keyLabel, ivLabel, hpLabel;
  // Compared with bits 4 and 5 of the first byte. The Retry type follows from it as (initialType +
  // 3) % 4: 3 for version 1 and 0 for version 2.
  int initialType;
};

constexpr VersionRules version1Rules{{0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a},
                                     "quic key",
                                     "quic iv",
                                     "quic hp",
                                     0};
constexpr VersionRules version2Rules{{0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                      0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9},
                                     "quicv2 key",
                                     "quicv2 iv",
                                     "quicv2 hp",
                                     1};

// Null means the version's keys cannot be derived, and callers must test for it.
const VersionRules* rulesOf(std::uint32_t version) {
  if (version == QuicInitial::version1) return &version1Rules;
  if (version == QuicInitial::version2) return &version2Rules;
  return nullptr;
}

// A QUIC variable-length integer at `at`, moving `at` past it; absent past the end.
std::optional<std::uint64_t> varint(std::span<const std::uint8_t> b, std::size_t& at) {
  if (at >= b.size()) return std::nullopt;
  // The top two bits of the first byte give a length of 1, 2, 4 or 8 bytes, and the other six
  // start the value. Bytes 44 B0 have top bits 01, so two bytes are read: 4 * 256 + 176 = 1200. On
  // failure the position is left where it was.
  const std::size_t length = std::size_t{1} << (b[at] >> 6);
  if (b.size() - at < length) return std::nullopt;
  std::uint64_t value = b[at] & 0x3F;
  for (std::size_t i = 1; i < length; ++i) value = (value << 8) | b[at + i];
  at += length;
  return value;
}

using Secret = std::array<std::uint8_t, 32>;

// The salt is the HMAC key and the input is the message; swapping them would give other secrets.
// SHA-256 fills the 32 bytes of out exactly.
Secret hkdfExtract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> input) {
  Secret out{};
  unsigned int length = 0;
  ::HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()), input.data(), input.size(),
         out.data(), &length);
  return out;
}

// HKDF-Expand-Label with an empty context, for outputs of one hash block at most.
Bytes expandLabel(const Secret& secret, std::string_view label, std::size_t length) {
  static constexpr std::string_view prefix = "tls13 ";
  // The output length and the label length are part of what is hashed, so a changed length gives
  // different bytes and not merely fewer. For "quic key" at 16 bytes, info starts 0, 16, 14, the
  // last being 6 for the prefix plus 8.
  Bytes info = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
                static_cast<std::uint8_t>(prefix.size() + label.size())};
  info.insert(info.end(), prefix.begin(), prefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(0);  // no context
  info.push_back(1);  // the first block's counter
  Secret block{};
  unsigned int produced = 0;
  ::HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), info.data(), info.size(),
         block.data(), &produced);
  // Just one 32-byte block is produced, so a length above 32 would read past it. The callers here
  // ask for 32, 16 and 12.
  return Bytes(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(length));
}

using ClientKeys = QuicInitial::Keys;

// Works in two steps: salt and connection ID give a shared secret, and the label "client in"
// narrows it to the client's direction. The sizes are those of an AES-128 key, a GCM nonce and an
// AES-128 header key.
ClientKeys deriveClientKeys(const VersionRules& rules, std::span<const std::uint8_t> connectionId) {
  const Secret initial = hkdfExtract(rules.salt, connectionId);
  const Bytes client = expandLabel(initial, "client in", 32);
  Secret clientSecret{};
  std::copy(client.begin(), client.end(), clientSecret.begin());
  return {expandLabel(clientSecret, rules.keyLabel, 16),
          expandLabel(clientSecret, rules.ivLabel, 12),
          expandLabel(clientSecret, rules.hpLabel, 16)};
}

struct CipherContext {
  // Frees the context on every return path. Allocation can fail and leave it null, so users test
  // ctx before the first call.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx{EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free};
};

// The header protection mask: AES-128 of the 16-byte sample.
std::optional<std::array<std::uint8_t, 16>> headerMask(const Bytes& hp,
                                                       const std::uint8_t* sample) {
  CipherContext c;
  std::array<std::uint8_t, 32> out{};
  int written = 0;
  // With padding off, one whole block comes out of the update itself and no final call is needed.
  // The sample must have 16 readable bytes, which read checks beforehand.
  if (!c.ctx ||
      EVP_EncryptInit_ex(c.ctx.get(), EVP_aes_128_ecb(), nullptr, hp.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(c.ctx.get(), out.data(), &written, sample, 16) != 1 || written != 16)
    return std::nullopt;
  std::array<std::uint8_t, 16> mask{};
  std::copy_n(out.begin(), 16, mask.begin());
  return mask;
}

// The header is authenticated along with the payload, so it must be passed with its protection
// already removed; one wrong bit makes the tag fail.
std::optional<Bytes> openPayload(const ClientKeys& keys, std::uint64_t packetNumber,
                                 std::span<const std::uint8_t> header,
                                 std::span<const std::uint8_t> sealed) {
  constexpr std::size_t tagLength = 16;
  if (sealed.size() < tagLength) return std::nullopt;
  Bytes nonce = keys.iv;
  // The packet number is XORed into the last 8 of the 12 nonce bytes, lowest byte last. Number
  // 0x0102 changes the last byte by 02 and the one before it by 01.
  for (std::size_t i = 0; i < 8; ++i)
    nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(packetNumber >> (8 * i));
  const std::size_t length = sealed.size() - tagLength;
  CipherContext c;
  // The spare 16 bytes keep the output pointer non-null even when nothing but a tag is sealed;
  // given a null output, EVP_DecryptUpdate would take its input as associated data.
  Bytes plain(length + 16);
  int written = 0, ignored = 0;
  // The control call takes a non-const pointer, though setting the tag only reads from it.
  auto* tag = const_cast<std::uint8_t*>(sealed.data() + length);
  // The order matters: cipher, nonce length, key and nonce, associated data, ciphertext, tag,
  // final. The final call is what checks the tag, so no plaintext is returned before it succeeds.
  if (!c.ctx ||
      EVP_DecryptInit_ex(c.ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx.get(), nullptr, nullptr, keys.key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(c.ctx.get(), nullptr, &ignored, header.data(),
                        static_cast<int>(header.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx.get(), plain.data(), &written, sealed.data(),
                        static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_SET_TAG, tagLength, tag) != 1 ||
      EVP_DecryptFinal_ex(c.ctx.get(), plain.data() + written, &ignored) != 1)
    return std::nullopt;
  plain.resize(length);
  return plain;
}

// The frames an Initial may carry; CRYPTO frames are kept. False for anything else, which
// a server treats as a protocol violation.
bool readFrames(std::span<const std::uint8_t> payload, std::vector<QuicInitial::Crypto>& crypto) {
  // Each frame takes at least its type byte, so the walk ends within the payload.
  for (std::size_t at = 0; at < payload.size();) {
    const auto type = varint(payload, at);
    if (!type) return false;
    switch (*type) {
      case 0x00:  // PADDING
      case 0x01:  // PING
        break;
      case 0x02:  // ACK
      case 0x03: {
        // The largest acknowledged number and the delay are skipped, but must still be whole.
        if (!varint(payload, at) || !varint(payload, at)) return false;
        const auto ranges = varint(payload, at);
        // The first range follows the count and is not included in it. Each further range takes at
        // least two bytes, so a count above the payload's size cannot fit.
        if (!ranges || !varint(payload, at) || *ranges > payload.size()) return false;
        for (std::uint64_t i = 0; i < *ranges; ++i)
          if (!varint(payload, at) || !varint(payload, at)) return false;
        // This form of ACK ends with three ECN counters.
        if (*type == 0x03)
          for (int i = 0; i < 3; ++i)
            if (!varint(payload, at)) return false;
        break;
      }
      case 0x06: {  // CRYPTO
        const auto offset = varint(payload, at);
        const auto length = varint(payload, at);
        // Compared with the space left instead of adding to the position, since a varint can be
        // close to 2^62. The position never passes the payload's end, so the subtraction cannot
        // wrap.
        if (!offset || !length || *length > payload.size() - at) return false;
        const auto data = payload.subspan(at, static_cast<std::size_t>(*length));
        // The bytes are copied because the decrypted payload lives only for one packet's turn in
        // read.
        crypto.push_back({*offset, Bytes(data.begin(), data.end())});
        at += static_cast<std::size_t>(*length);
        break;
      }
      case 0x1c: {  // CONNECTION_CLOSE
        // The error code and the type of the frame at fault come before the reason text.
        if (!varint(payload, at) || !varint(payload, at)) return false;
        const auto reason = varint(payload, at);
        if (!reason || *reason > payload.size() - at) return false;
        at += static_cast<std::size_t>(*reason);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

// A non-empty keyConnectionId replaces the packet's own ID for deriving keys, but the result still
// reports the ID on the wire. The kind goes from notLongHeader to otherPacket to initial as
// packets are recognised.
QuicInitial::Datagram QuicInitial::read(std::span<const std::uint8_t> datagram,
                                        std::span<const std::uint8_t> keyConnectionId) {
  Datagram result;
  // A server that has read an Initial ignores what it cannot read after it in the datagram.
  const auto unreadable = [&result] {
    if (result.kind != Kind::initial) result = {Kind::unreadable, {}, {}};
    return result;
  };
  // Each packet takes at least its header, so the walk ends within the datagram.
  for (std::size_t start = 0; start < datagram.size();) {
    const auto b = datagram.subspan(start);
    if ((b[0] & 0x80) == 0) break;  // a short-header packet runs to the datagram's end
    // The shortest long header has one flag byte, four of version and two ID lengths. The check
    // covers the fixed reads up to the first ID length.
    if (b.size() < 7) return unreadable();
    const std::uint32_t version = (static_cast<std::uint32_t>(b[1]) << 24) |
                                  (static_cast<std::uint32_t>(b[2]) << 16) |
                                  (static_cast<std::uint32_t>(b[3]) << 8) | b[4];
    const VersionRules* rules = rulesOf(version);
    // Another version: what its server makes of the packet is not known here.
    if (!rules || (b[0] & 0x40) == 0) return unreadable();
    if (result.kind == Kind::notLongHeader) result.kind = Kind::otherPacket;
    std::size_t at = 5;
    const std::size_t dcidLength = b[at++];
    // The extra byte is the source ID's length, which is read right after this ID.
    if (dcidLength > 20 || b.size() - at < dcidLength + 1) return unreadable();
    const auto dcid = b.subspan(at, dcidLength);
    // Coalesced packets share one connection ID; a server drops those that do not.
    if (result.kind == Kind::initial &&
        !std::equal(dcid.begin(), dcid.end(), result.destinationConnectionId.begin(),
                    result.destinationConnectionId.end()))
      break;
    at += dcidLength;
    const std::size_t scidLength = b[at++];
    if (scidLength > 20 || b.size() - at < scidLength) return unreadable();
    at += scidLength;
    const int type = (b[0] >> 4) & 0x03;
    const bool initial = type == rules->initialType;
    // Retry, which only a server sends, has no length: nothing follows it.
    const bool retry = type == (rules->initialType + 3) % 4;
    if (retry) break;
    // Initials alone carry a token between the connection IDs and the length.
    if (initial) {
      const auto tokenLength = varint(b, at);
      if (!tokenLength || *tokenLength > b.size() - at) return unreadable();
      at += static_cast<std::size_t>(*tokenLength);
    }
    const auto length = varint(b, at);
    if (!length || *length > b.size() - at) return unreadable();
    // The length covers the packet number and the sealed payload, and end counts from this
    // packet's start. With the number at 30 and a length of 1170, end is 1200.
    const std::size_t end = at + static_cast<std::size_t>(*length);
    if (initial) {
      // The packet number's length is protected: the sample is taken as if it were 4.
      if (end < at + 4 + 16) return unreadable();
      const ClientKeys keys =
          deriveClientKeys(*rules, keyConnectionId.empty() ? dcid : keyConnectionId);
      const auto mask = headerMask(keys.hp, b.data() + at + 4);
      if (!mask) return unreadable();
      // Works on a copy, since the datagram is read-only and openPayload needs the header in the
      // clear, packet number included.
      Bytes header(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at));
      // Long headers protect just the low four bits. A first byte of C5 and a mask byte of 96 give
      // C5 ^ 06 = C3, whose low two bits, 3, mean a 4-byte number.
      header[0] ^= (*mask)[0] & 0x0F;
      const std::size_t numberLength = (header[0] & 0x03) + 1;
      std::uint64_t number = 0;
      for (std::size_t i = 0; i < numberLength; ++i) {
        const auto byte = static_cast<std::uint8_t>(b[at + i] ^ (*mask)[1 + i]);
        header.push_back(byte);
        // The number is used as sent, without being widened from earlier packets.
        number = (number << 8) | byte;
      }
      // At least 20 bytes follow the number's start and the number takes at most 4, so 16 or more
      // remain for the tag and the subtraction cannot wrap.
      const auto payload =
          openPayload(keys, number, header, b.subspan(at + numberLength, end - at - numberLength));
      // Frames are gathered apart from the result, so a packet that fails halfway adds none of its
      // pieces.
      std::vector<Crypto> crypto;
      if (!payload || !readFrames(*payload, crypto)) return unreadable();
      // The first Initial sets the ID that the check above holds later packets to.
      if (result.kind != Kind::initial) {
        result.kind = Kind::initial;
        result.destinationConnectionId.assign(dcid.begin(), dcid.end());
      }
      for (auto& piece : crypto) result.crypto.push_back(std::move(piece));
    }
    start += end;
  }
  return result;
}

// An unknown version yields empty keys, which callers must rule out before using them.
QuicInitial::Keys QuicInitial::clientKeys(std::uint32_t version,
                                          std::span<const std::uint8_t> destinationConnectionId) {
  const VersionRules* rules = rulesOf(version);
  if (!rules) return {};
  return deriveClientKeys(*rules, destinationConnectionId);
}

void QuicCryptoStream::add(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  constexpr std::size_t most = ClientHelloRecords::maxHelloBytes;
  // The offset is checked while still 64 bits wide, before the narrowing below. A piece that
  // starts past the limit is ignored, and one that crosses it is cut at the limit.
  if (offset >= most || bytes.empty()) return;
  const std::size_t from = static_cast<std::size_t>(offset);
  const std::size_t to = std::min(most, from + bytes.size());
  if (bytes_.size() < to) {
    // Both arrays grow together, and new places count as gaps until filled. If bytes 100 to 149
    // come first, contiguous_ stays 0; once 0 to 99 arrive, it moves straight to 150.
    bytes_.resize(to);
    present_.resize(to);
  }
  for (std::size_t i = from; i < to; ++i) {
    const std::uint8_t byte = bytes[i - from];
    if (present_[i]) {
      // The first copy stays, but a copy that differs leaves no one reading: servers
      // differ on which copy they keep.
      conflicting_ = conflicting_ || bytes_[i] != byte;
      continue;
    }
    bytes_[i] = byte;
    present_[i] = true;
  }
  while (contiguous_ < present_.size() && present_[contiguous_]) ++contiguous_;
}

ClientHelloRecords::Reading QuicCryptoStream::reading() const {
  // The unbroken prefix is wrapped as one handshake record, however many frames brought it. The
  // length field has 16 bits, so maxHelloBytes must fit in them; 300 bytes are written as 01 2C.
  Bytes record = {ClientHelloRecords::handshakeRecord, 0x03, 0x01,
                  static_cast<std::uint8_t>(contiguous_ >> 8),
                  static_cast<std::uint8_t>(contiguous_)};
  record.insert(record.end(), bytes_.begin(),
                bytes_.begin() + static_cast<std::ptrdiff_t>(contiguous_));
  // Without byte 0 there is nothing to parse, whatever later pieces have arrived, so the answer is
  // partial with a bare record header.
  if (contiguous_ == 0) return {ClientHelloRecords::State::partial, record};
  return ClientHelloRecords::read(record);
}

}  // namespace zorv
