#pragma once

// Client Initial packets made at test time, protected as RFC 9001 (and 9369 for version 2)
// say, with the keys the reader derives: the cases no capture holds. The captures in
// captures/ check the derivation itself.

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "ClientHellos.hpp"
#include "zorv/contentfilter/QuicInitial.hpp"

namespace zorv::test {

inline void putVarint(Bytes& b, std::uint64_t value) {
  if (value < 64) {
    b.push_back(static_cast<std::uint8_t>(value));
  } else if (value < 16384) {
    b.push_back(static_cast<std::uint8_t>(0x40 | (value >> 8)));
    b.push_back(static_cast<std::uint8_t>(value));
  } else {
    b.push_back(static_cast<std::uint8_t>(0x80 | (value >> 24)));
    b.push_back(static_cast<std::uint8_t>(value >> 16));
    b.push_back(static_cast<std::uint8_t>(value >> 8));
    b.push_back(static_cast<std::uint8_t>(value));
  }
}

inline Bytes cryptoFrame(std::uint64_t offset, const Bytes& data) {
  Bytes frame{0x06};
  putVarint(frame, offset);
  putVarint(frame, data.size());
  append(frame, data);
  return frame;
}

// The handshake message of an OpenSSL ClientHello naming `name`: what QUIC's CRYPTO
// frames carry, with no record around it.
inline Bytes helloMessage(const std::string& name) {
  const Bytes record = clientHello({TLS1_3_VERSION, name, true, true});
  return Bytes(record.begin() + 5, record.end());
}

struct InitialOptions {
  std::uint32_t version = QuicInitial::version1;
  Bytes destinationConnectionId = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  std::uint64_t packetNumber = 0;
  // Padded with PADDING frames until the packet is at least this long, as a client pads
  // its Initials.
  std::size_t padTo = 1200;
  // The connection ID whose keys protect the packet, when not its own: a client's later
  // Initials, sent to the ID the server chose.
  Bytes keyConnectionId = {};
};

// One protected Initial packet carrying `frames`.
inline Bytes sealInitial(const Bytes& frames, const InitialOptions& options = {}) {
  const auto keys = QuicInitial::clientKeys(options.version, options.keyConnectionId.empty()
                                                                 ? options.destinationConnectionId
                                                                 : options.keyConnectionId);
  if (keys.key.empty()) throw std::runtime_error("no keys for that version");
  const int initialType = options.version == QuicInitial::version2 ? 1 : 0;
  constexpr std::size_t numberLength = 2;
  Bytes header{static_cast<std::uint8_t>(0xC0 | (initialType << 4) | (numberLength - 1))};
  for (int i = 3; i >= 0; --i)
    header.push_back(static_cast<std::uint8_t>(options.version >> (8 * i)));
  header.push_back(static_cast<std::uint8_t>(options.destinationConnectionId.size()));
  append(header, options.destinationConnectionId);
  header.push_back(4);
  append(header, {0xc1, 0x1e, 0x17, 0x7d});  // source connection ID
  header.push_back(0);                       // no token
  Bytes plain = frames;
  const std::size_t fixed = header.size() + 2 + numberLength + 16;
  if (fixed + plain.size() < options.padTo) plain.resize(options.padTo - fixed, 0);
  const std::size_t length = numberLength + plain.size() + 16;
  header.push_back(static_cast<std::uint8_t>(0x40 | (length >> 8)));
  header.push_back(static_cast<std::uint8_t>(length));
  const std::size_t numberAt = header.size();
  header.push_back(static_cast<std::uint8_t>(options.packetNumber >> 8));
  header.push_back(static_cast<std::uint8_t>(options.packetNumber));

  Bytes nonce = keys.iv;
  for (std::size_t i = 0; i < 8; ++i)
    nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(options.packetNumber >> (8 * i));
  EVP_CIPHER_CTX* aead = EVP_CIPHER_CTX_new();
  Bytes sealed(plain.size() + 16);
  int written = 0, ignored = 0;
  EVP_EncryptInit_ex(aead, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(aead, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_EncryptInit_ex(aead, nullptr, nullptr, keys.key.data(), nonce.data());
  EVP_EncryptUpdate(aead, nullptr, &ignored, header.data(), static_cast<int>(header.size()));
  EVP_EncryptUpdate(aead, sealed.data(), &written, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(aead, sealed.data() + written, &ignored);
  EVP_CIPHER_CTX_ctrl(aead, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + plain.size());
  EVP_CIPHER_CTX_free(aead);

  Bytes packet = header;
  append(packet, sealed);
  EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
  unsigned char mask[32] = {};
  EVP_EncryptInit_ex(ecb, EVP_aes_128_ecb(), nullptr, keys.hp.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ecb, 0);
  EVP_EncryptUpdate(ecb, mask, &written, packet.data() + numberAt + 4, 16);
  EVP_CIPHER_CTX_free(ecb);
  packet[0] ^= mask[0] & 0x0F;
  for (std::size_t i = 0; i < numberLength; ++i) packet[numberAt + i] ^= mask[1 + i];
  return packet;
}

#ifdef ZORV_CAPTURES
// A capture of a real client's datagram.
inline Bytes capture(const std::string& name) {
  const std::filesystem::path path = std::filesystem::path(ZORV_CAPTURES) / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("no capture " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
#endif

}  // namespace zorv::test
