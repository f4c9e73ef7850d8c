// A UDP relay an ordinary user can run in front of a QUIC client: it forwards every
// datagram between one client and one server, and rewrites the client's first Initial so
// that its CRYPTO frames carry the part of the ClientHello that holds NAME a second time,
// at the same offset. Initials are protected only with keys anyone derives from their
// connection ID, so the relay opens the packet, changes its frames and seals it again;
// the server sees an Initial as valid as the client's own.
//   zorv-test-quic-relay MODE NAME LISTEN_ADDRESS SERVER_ADDRESS SERVER_PORT
// MODE: "decoy-before" the copy, with the last letter of the name's second-level label
// changed (so it names another site, not a subdomain), before the real
// CRYPTO frame; "decoy-after" the same after it; "repeat" an identical copy before it;
// "none" nothing changed. The relay prints "port N" once it listens, "rewrote" when it has
// rewritten the Initial (to standard output, each on a line), and ends after 30 seconds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "zorv/contentfilter/QuicInitial.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::optional<std::uint64_t> varint(const Bytes& b, std::size_t& at) {
  if (at >= b.size()) return std::nullopt;
  const std::size_t length = std::size_t{1} << (b[at] >> 6);
  if (b.size() - at < length) return std::nullopt;
  std::uint64_t value = b[at] & 0x3F;
  for (std::size_t i = 1; i < length; ++i) value = (value << 8) | b[at + i];
  at += length;
  return value;
}

void putVarint(Bytes& b, std::uint64_t value) {
  if (value < 64) {
    b.push_back(static_cast<std::uint8_t>(value));
  } else {
    b.push_back(static_cast<std::uint8_t>(0x40 | (value >> 8)));
    b.push_back(static_cast<std::uint8_t>(value));
  }
}

bool headerMask(const Bytes& hp, const std::uint8_t* sample, std::uint8_t* mask) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::uint8_t out[32];
  int written = 0;
  const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, hp.data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_EncryptUpdate(ctx, out, &written, sample, 16) == 1 && written == 16;
  EVP_CIPHER_CTX_free(ctx);
  std::memcpy(mask, out, 5);
  return ok;
}

// AES-128-GCM one way or the other over `in`, the header as associated data; the tag
// follows the sealed bytes.
std::optional<Bytes> aead(bool seal, const zorv::QuicInitial::Keys& keys, std::uint64_t number,
                          const Bytes& header, const Bytes& in) {
  Bytes nonce = keys.iv;
  for (std::size_t i = 0; i < 8; ++i)
    nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(number >> (8 * i));
  if (!seal && in.size() < 16) return std::nullopt;
  const std::size_t length = seal ? in.size() : in.size() - 16;
  Bytes out(length + 16);
  int written = 0, ignored = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto init = seal ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  const auto update = seal ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  bool ok = init(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            init(ctx, nullptr, nullptr, keys.key.data(), nonce.data()) == 1 &&
            update(ctx, nullptr, &ignored, header.data(), static_cast<int>(header.size())) == 1 &&
            update(ctx, out.data(), &written, in.data(), static_cast<int>(length)) == 1;
  if (ok && seal) {
    ok = EVP_EncryptFinal_ex(ctx, out.data() + written, &ignored) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + length) == 1;
  } else if (ok) {
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                             const_cast<std::uint8_t*>(in.data() + length)) == 1 &&
         EVP_DecryptFinal_ex(ctx, out.data() + written, &ignored) == 1;
    out.resize(length);
  }
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// The frames with the copy put in, padded back to their old length; nothing when the
// name is in no CRYPTO frame or there is no room.
std::optional<Bytes> withCopy(const Bytes& plain, const std::string& mode,
                              const std::string& name) {
  Bytes frames, copy;
  std::size_t realAt = 0;
  for (std::size_t at = 0; at < plain.size();) {
    const std::size_t start = at;
    const auto type = varint(plain, at);
    if (!type) return std::nullopt;
    if (*type == 0x00) continue;  // PADDING, put back at the end
    if (*type == 0x01) {
      frames.insert(frames.end(), plain.begin() + start, plain.begin() + at);
      continue;
    }
    if (*type != 0x06) return std::nullopt;  // a client's first Initial holds no other
    const auto offset = varint(plain, at);
    const auto length = varint(plain, at);
    if (!offset || !length || *length > plain.size() - at) return std::nullopt;
    const Bytes data(plain.begin() + at, plain.begin() + at + *length);
    at += *length;
    const auto found = std::search(data.begin(), data.end(), name.begin(), name.end());
    if (copy.empty() && found != data.end() && found - data.begin() >= 4 &&
        data.end() - found >= static_cast<std::ptrdiff_t>(name.size() + 4)) {
      const std::size_t from = static_cast<std::size_t>(found - data.begin()) - 4;
      const Bytes piece(data.begin() + from, data.begin() + from + 4 + name.size() + 4);
      copy.push_back(0x06);
      putVarint(copy, *offset + from);
      putVarint(copy, piece.size());
      copy.insert(copy.end(), piece.begin(), piece.end());
      // The letter before the top-level label: another registrable name, not a subdomain.
      const std::size_t letter = name.rfind('.') - 1;
      std::uint8_t& changed = copy[copy.size() - piece.size() + 4 + letter];
      if (mode != "repeat") changed = changed == 'x' ? 'y' : 'x';
      realAt = frames.size();
    }
    frames.insert(frames.end(), plain.begin() + start, plain.begin() + at);
  }
  if (copy.empty()) return std::nullopt;
  const std::size_t realEnd = frames.size();
  if (mode == "decoy-after")
    frames.insert(frames.begin() + static_cast<std::ptrdiff_t>(realEnd), copy.begin(), copy.end());
  else
    frames.insert(frames.begin() + static_cast<std::ptrdiff_t>(realAt), copy.begin(), copy.end());
  if (frames.size() > plain.size()) return std::nullopt;
  frames.resize(plain.size(), 0x00);
  return frames;
}

// The client's Initial with the copy in its frames, sealed again with its own header.
std::optional<Bytes> rewritten(const Bytes& packet, const std::string& mode,
                               const std::string& name) {
  if (packet.size() < 7 || (packet[0] & 0xF0) != 0xC0) return std::nullopt;  // v1 Initial
  const std::uint32_t version = (static_cast<std::uint32_t>(packet[1]) << 24) |
                                (static_cast<std::uint32_t>(packet[2]) << 16) |
                                (static_cast<std::uint32_t>(packet[3]) << 8) | packet[4];
  std::size_t at = 5;
  const std::size_t dcidLength = packet[at++];
  if (packet.size() < at + dcidLength + 1) return std::nullopt;
  const Bytes dcid(packet.begin() + at, packet.begin() + at + dcidLength);
  at += dcidLength;
  at += 1 + packet[at];  // the source connection ID
  const auto token = varint(packet, at);
  if (!token) return std::nullopt;
  at += *token;
  const auto length = varint(packet, at);
  if (!length || at + *length > packet.size() || *length < 20) return std::nullopt;
  const std::size_t end = at + *length;
  const auto keys = zorv::QuicInitial::clientKeys(version, dcid);
  if (keys.key.empty()) return std::nullopt;
  std::uint8_t mask[5];
  if (!headerMask(keys.hp, packet.data() + at + 4, mask)) return std::nullopt;
  Bytes header(packet.begin(), packet.begin() + at);
  header[0] ^= mask[0] & 0x0F;
  const std::size_t numberLength = (header[0] & 0x03) + 1;
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < numberLength; ++i) {
    header.push_back(packet[at + i] ^ mask[1 + i]);
    number = (number << 8) | header.back();
  }
  const Bytes sealed(packet.begin() + at + numberLength, packet.begin() + end);
  const auto plain = aead(false, keys, number, header, sealed);
  if (!plain) return std::nullopt;
  const auto frames = withCopy(*plain, mode, name);
  if (!frames) return std::nullopt;
  const auto resealed = aead(true, keys, number, header, *frames);
  if (!resealed) return std::nullopt;
  Bytes out = header;
  out.insert(out.end(), resealed->begin(), resealed->end());
  out.insert(out.end(), packet.begin() + end, packet.end());  // coalesced packets stay
  if (!headerMask(keys.hp, out.data() + at + 4, mask)) return std::nullopt;
  out[0] ^= mask[0] & 0x0F;
  for (std::size_t i = 0; i < numberLength; ++i) out[at + i] ^= mask[1 + i];
  return out;
}

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::optional<Address> addressOf(const char* text, int port) {
  Address a;
  if (std::strchr(text, ':')) {
    auto* six = reinterpret_cast<sockaddr_in6*>(&a.storage);
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET6, text, &six->sin6_addr) != 1) return std::nullopt;
    a.length = sizeof *six;
  } else {
    auto* four = reinterpret_cast<sockaddr_in*>(&a.storage);
    four->sin_family = AF_INET;
    four->sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, text, &four->sin_addr) != 1) return std::nullopt;
    a.length = sizeof *four;
  }
  return a;
}

int boundPort(int fd) {
  sockaddr_storage s{};
  socklen_t length = sizeof s;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&s), &length) != 0) return -1;
  return ntohs(s.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&s)->sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: see the head of zorv-test-quic-relay.cpp\n");
    return 2;
  }
  const std::string mode = argv[1], name = argv[2];
  const auto listen = addressOf(argv[3], 0);
  const auto server = addressOf(argv[4], std::atoi(argv[5]));
  if (!listen || !server) return 2;
  const int front = socket(listen->storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int back = socket(server->storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (front < 0 || back < 0 ||
      bind(front, reinterpret_cast<const sockaddr*>(&listen->storage), listen->length) != 0 ||
      connect(back, reinterpret_cast<const sockaddr*>(&server->storage), server->length) != 0) {
    std::perror("zorv-test-quic-relay");
    return 2;
  }
  std::printf("port %d\n", boundPort(front));
  std::fflush(stdout);
  Address client;
  bool done = mode == "none";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<std::uint8_t> buffer(65536);
  while (std::chrono::steady_clock::now() < until) {
    pollfd fds[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
    if (poll(fds, 2, 200) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      client.length = sizeof client.storage;
      const ssize_t got = recvfrom(front, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&client.storage), &client.length);
      if (got <= 0) continue;
      Bytes datagram(buffer.begin(), buffer.begin() + got);
      if (!done) {
        if (const auto changed = rewritten(datagram, mode, name)) {
          datagram = *changed;
          done = true;
          std::printf("rewrote\n");
          std::fflush(stdout);
        }
      }
      (void)send(back, datagram.data(), datagram.size(), 0);
    }
    // An error (the refusal of a stopped connection) is read too, which clears it.
    if (fds[1].revents & (POLLIN | POLLERR)) {
      const ssize_t got = recv(back, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got > 0 && client.length > 0)
        (void)sendto(front, buffer.data(), static_cast<std::size_t>(got), 0,
                     reinterpret_cast<const sockaddr*>(&client.storage), client.length);
    }
  }
  return 0;
}
