#pragma once

// ClientHellos as OpenSSL's client writes them, made at test time, and a few made by
// hand for the cases no real client sends.

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorv::test {

using Bytes = std::vector<std::uint8_t>;

struct HelloOptions {
  int maxVersion = TLS1_3_VERSION;
  std::optional<std::string> serverName;
  // GREASE values (0x?a?a), which real browsers scatter among their extensions.
  bool grease = false;
  // ALPN, status request, SCT, a ticket, padding: a long list of extensions.
  bool manyExtensions = false;
};

inline int addGrease(SSL*, unsigned int, const unsigned char** out, size_t* outlen, int*, void*) {
  static const unsigned char body[] = {0};
  *out = body;
  *outlen = 1;
  return 1;
}

// The first flight of a client: the record holding the ClientHello.
inline Bytes clientHello(const HelloOptions& options) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(context, options.maxVersion);
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  if (options.grease) {
    for (unsigned int type : {0x0a0au, 0x3a3au, 0xfafau})
      SSL_CTX_add_client_custom_ext(context, type, addGrease, nullptr, nullptr, nullptr, nullptr);
  }
  SSL* ssl = SSL_new(context);
  if (options.manyExtensions) {
    static const unsigned char alpn[] = "\x02h2\x08http/1.1";
    SSL_set_alpn_protos(ssl, alpn, sizeof alpn - 1);
    SSL_set_tlsext_status_type(ssl, TLSEXT_STATUSTYPE_ocsp);
    SSL_enable_ct(ssl, SSL_CT_VALIDATION_PERMISSIVE);
    SSL_set_options(ssl, SSL_OP_TLSEXT_PADDING);
    SSL_set1_groups_list(ssl, "X25519:P-256:P-384:P-521:ffdhe2048");
  }
  if (options.serverName) SSL_set_tlsext_host_name(ssl, options.serverName->c_str());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_connect(ssl);  // wants to read the server's answer; the hello is written by then
  Bytes bytes(static_cast<std::size_t>(BIO_ctrl_pending(out)));
  BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
  SSL_free(ssl);
  SSL_CTX_free(context);
  if (bytes.size() < 50 || bytes[0] != 22) throw std::runtime_error("no ClientHello written");
  return bytes;
}

inline void putU16(Bytes& b, std::size_t value) {
  b.push_back(static_cast<std::uint8_t>(value >> 8));
  b.push_back(static_cast<std::uint8_t>(value));
}

inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// One extension: type, length, body.
inline Bytes extension(std::size_t type, const Bytes& body) {
  Bytes e;
  putU16(e, type);
  putU16(e, body.size());
  append(e, body);
  return e;
}

// A server_name body holding the given entries of (name type, name).
inline Bytes serverNameList(const std::vector<std::pair<std::uint8_t, std::string>>& entries) {
  Bytes list;
  for (const auto& [type, name] : entries) {
    list.push_back(type);
    putU16(list, name.size());
    list.insert(list.end(), name.begin(), name.end());
  }
  Bytes body;
  putU16(body, list.size());
  append(body, list);
  return body;
}

// A minimal ClientHello record around the given extension bytes, with lengths that add
// up unless told otherwise.
inline Bytes handmadeHello(const Bytes& extensions, std::size_t sessionIdLength = 0) {
  Bytes hello;
  hello.push_back(0x03);
  hello.push_back(0x03);
  hello.insert(hello.end(), 32, 0x42);  // random
  hello.push_back(static_cast<std::uint8_t>(sessionIdLength));
  hello.insert(hello.end(), sessionIdLength, 0x07);
  putU16(hello, 2);
  hello.push_back(0x13);
  hello.push_back(0x01);  // one cipher suite
  hello.push_back(1);
  hello.push_back(0);  // null compression
  putU16(hello, extensions.size());
  append(hello, extensions);

  Bytes handshake{1};
  handshake.push_back(static_cast<std::uint8_t>(hello.size() >> 16));
  handshake.push_back(static_cast<std::uint8_t>(hello.size() >> 8));
  handshake.push_back(static_cast<std::uint8_t>(hello.size()));
  append(handshake, hello);

  Bytes record{22, 0x03, 0x01};
  putU16(record, handshake.size());
  append(record, handshake);
  return record;
}

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The handshake message of a one-record hello, written again as one record for each piece
// between the cuts (offsets into the message, ascending), after an empty record when asked.
inline Bytes inRecords(const Bytes& record, const std::vector<std::size_t>& cuts,
                       bool emptyFirst = false) {
  const Bytes message(record.begin() + 5, record.end());
  Bytes out;
  const auto put = [&](std::size_t from, std::size_t to) {
    out.insert(out.end(), record.begin(), record.begin() + 3);
    putU16(out, to - from);
    out.insert(out.end(), message.begin() + static_cast<std::ptrdiff_t>(from),
               message.begin() + static_cast<std::ptrdiff_t>(to));
  };
  if (emptyFirst) put(0, 0);
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    put(from, cut);
    from = cut;
  }
  put(from, message.size());
  return out;
}

// Where `text` begins in `bytes`; the size of `bytes` when it is not there.
inline std::size_t offsetOf(const Bytes& bytes, std::string_view text) {
  const auto at = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
  return static_cast<std::size_t>(at - bytes.begin());
}

}  // namespace zorv::test
