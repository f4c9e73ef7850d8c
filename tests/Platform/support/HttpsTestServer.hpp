/*
 * Runs a small TLS server inside the test process and makes the keys and certificates it needs. An
 * authority signs a loopback certificate, that pair becomes the server's identity, and the
 * authority's certificate can be written out as PEM for a client. One acceptor thread gives each
 * connection a thread of its own, which reads a request, records it and sends what the responder
 * returns. The recorded requests and the connection threads share one mutex, while an atomic flag
 * and a pipe bring the threads to an end.
 */
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zorv::testing {

// A certificate authority made on the spot, and the certificates it signs.
class TestCertificates {
 public:
  struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
  };
  using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
  using Cert = std::unique_ptr<X509, CertDeleter>;

  struct Pair {
    Key key;
    Cert cert;
  };

  // A self-signed authority named `commonName`.
  static Pair authority(const std::string& commonName) {
    Pair ca{newKey(), Cert(X509_new())};
    fill(ca.cert.get(), ca.key.get(), commonName, 1);
    // Issuer and subject are the same name here, which is what self-signed means. The name is
    // copied from the subject, so fill must have run first.
    X509_set_issuer_name(ca.cert.get(), X509_get_subject_name(ca.cert.get()));
    extend(ca.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    extend(ca.cert.get(), ca.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Signing comes last because the signature covers names, dates and extensions; a later change
    // would make it invalid.
    sign(ca.cert.get(), ca.key.get());
    return ca;
  }

  // A server certificate for 127.0.0.1, signed by `ca`.
  static Pair loopbackServer(const Pair& ca) {
    Pair leaf{newKey(), Cert(X509_new())};
    // Serial 2 keeps the leaf apart from the authority's own certificate, which has serial 1 under
    // the same issuer name.
    fill(leaf.cert.get(), leaf.key.get(), "127.0.0.1", 2);
    X509_set_issuer_name(leaf.cert.get(), X509_get_subject_name(ca.cert.get()));
    extend(ca.cert.get(), leaf.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    // A client that connects by address looks for it in this extension as an IP entry; the common
    // name alone would not match.
    extend(ca.cert.get(), leaf.cert.get(), NID_subject_alt_name, "IP:127.0.0.1");
    extend(ca.cert.get(), leaf.cert.get(), NID_ext_key_usage, "serverAuth");
    sign(leaf.cert.get(), ca.key.get());
    return leaf;
  }

  // Writes the certificate only, not the key. The file is closed before the result is checked, so
  // a failed write does not leak it.
  static void writePem(const Pair& pair, const std::filesystem::path& path) {
    BIO* file = BIO_new_file(path.c_str(), "w");
    if (!file) throw std::runtime_error("cannot write " + path.string());
    const bool ok = PEM_write_bio_X509(file, pair.cert.get()) == 1;
    BIO_free(file);
    if (!ok) throw std::runtime_error("cannot write " + path.string());
  }

 private:
  static Key newKey() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) throw std::runtime_error("key generation failed");
    return key;
  }
  static void fill(X509* cert, EVP_PKEY* key, const std::string& commonName, long serial) {
    // The version field counts from zero, so 2 means X.509 version 3, the one that allows
    // extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago until an hour from now, so a small clock difference does not matter.
    // A test must finish with the certificate within that hour.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
  }
  // Builds the extension from its text form, with issuer and subject as context. X509_add_ext
  // stores a copy, at the end for position -1, so the one made here is freed.
  static void extend(X509* issuer, X509* cert, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) throw std::runtime_error("bad extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  static void sign(X509* cert, EVP_PKEY* key) {
    // X509_sign returns the signature's size, so zero is the failure value.
    if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("signing failed");
  }
};

// One request as the server read it.
struct ReceivedRequest {
  std::string method;
  std::string target;
  // Names lower-cased.
  std::multimap<std::string, std::string> headers;
  // Holds what followed the blank line: at least as many bytes as Content-Length announced.
  std::string body;
};

// An HTTPS/1.1 server on 127.0.0.1 and a port of its own, one thread per connection, one
// request per connection. `respond` turns each request into the raw bytes of the answer
// after the status line's "HTTP/1.1 "; returning nothing holds the connection open,
// unanswered, until the client leaves or the server stops.
class HttpsTestServer {
 public:
  using Responder = std::function<std::optional<std::string>(const ReceivedRequest&)>;

  // Ignores SIGPIPE for the whole process, since a write to a client that has left would otherwise
  // kill the tests. Throws if any part of the setup fails.
  HttpsTestServer(const TestCertificates::Pair& identity, Responder respond)
      : respond_(std::move(respond)) {
    ::signal(SIGPIPE, SIG_IGN);
    context_ = SSL_CTX_new(TLS_server_method());
    if (!context_ || SSL_CTX_use_certificate(context_, identity.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context_, identity.key.get()) != 1)
      throw std::runtime_error("server context");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one; getsockname then reads it back into the
    // same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("listen");
    port_ = ntohs(address.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Started last, because the loop uses the listener and the pipe at once.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // The threads capture this object's address, so it must not be copied.
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  ~HttpsTestServer() {
    // The flag is set before the byte is written, so the acceptor finds it set when the pipe wakes
    // it.
    stopping_ = true;
    [[maybe_unused]] auto ignored = ::write(wake_[1], "x", 1);
    // Once the acceptor has ended, no further connection thread can be added to the list.
    acceptor_.join();
    std::vector<std::thread> connections;
    {
      // The threads are moved out under the lock but joined without it: a serving thread takes the
      // same mutex to record its request, and joining while holding it could deadlock.
      std::lock_guard lock(mutex_);
      connections.swap(connections_);
    }
    for (auto& connection : connections) connection.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    SSL_CTX_free(context_);
  }

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Returns a copy made under the lock, so a test can look through it while connections are still
  // adding requests.
  std::vector<ReceivedRequest> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      // Waits without a time limit on both the listener and the pipe's read end; the pipe is what
      // lets the destructor end an idle wait.
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (stopping_) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      // A finished thread stays in this list until the destructor joins it.
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Waits until the client closes or the server stops.
  void holdOpen(int fd) {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      // Wakes every 50 ms to look at the stop flag. Any event on the socket ends the hold,
      // including bytes from the client such as a TLS close alert.
      if (::poll(&p, 1, 50) > 0) return;
    }
  }

  // A failed handshake or an unreadable request ends the connection with nothing recorded. A
  // request is recorded before the responder runs, so one left unanswered still shows up in
  // received().
  void serve(int fd) {
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      if (auto request = readRequest(ssl)) {
        {
          std::lock_guard lock(mutex_);
          received_.push_back(*request);
        }
        // Called without the mutex, on this connection's thread. Two connections can be in the
        // responder at the same time, so any state it changes needs its own guard.
        if (auto answer = respond_(*request)) {
          const std::string bytes = "HTTP/1.1 " + *answer;
          writeAll(ssl, bytes);
          // Sends the TLS close alert, which lets the client tell a finished answer from one cut
          // short.
          SSL_shutdown(ssl);
        } else {
          holdOpen(fd);
        }
      }
    }
    SSL_free(ssl);
    ::close(fd);
  }

  static void writeAll(SSL* ssl, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // One call may take only part of the bytes, so the loop goes on from where it stopped. The
      // 65536 cap keeps the length within an int.
      const int n = SSL_write(ssl, bytes.data() + done,
                              static_cast<int>(std::min<std::size_t>(bytes.size() - done, 65536)));
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  static std::optional<ReceivedRequest> readRequest(SSL* ssl) {
    std::string bytes;
    char buffer[4096];
    std::size_t headEnd;
    // Searches from the start after each read, since the blank line may be split between two
    // reads.
    while ((headEnd = bytes.find("\r\n\r\n")) == std::string::npos) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      // The size is checked before appending, so the buffer can reach 65536 + 4096 bytes at most
      // in this loop.
      if (n <= 0 || bytes.size() > (1 << 16)) return std::nullopt;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ReceivedRequest request;
    std::size_t lineEnd = bytes.find("\r\n");
    const std::string line = bytes.substr(0, lineEnd);
    request.method = line.substr(0, line.find(' '));
    // The target lies between the first and last space: in "GET /a HTTP/1.1" these are at 3 and 6,
    // so two characters are taken from position 4, "/a".
    request.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    std::size_t contentLength = 0;
    // lineEnd is the CRLF that closes the line before. The last header's own CRLF is at headEnd,
    // which ends the loop; without headers it does not run.
    while (lineEnd < headEnd) {
      const std::size_t next = bytes.find("\r\n", lineEnd + 2);
      const std::string header = bytes.substr(lineEnd + 2, next - lineEnd - 2);
      lineEnd = next;
      const auto colon = header.find(':');
      if (colon == std::string::npos) continue;
      std::string name = header.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = header.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (name == "content-length") contentLength = std::stoul(value);
      request.headers.emplace(std::move(name), std::move(value));
    }
    // The reads for the head may already have brought part of the body, so only the rest is read
    // below.
    request.body = bytes.substr(headEnd + 4);
    while (request.body.size() < contentLength) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
    return request;
  }

  Responder respond_;
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  // The read end, polled by the acceptor, comes first; the destructor writes to the second.
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread acceptor_;
  // Guards connections_ and received_; mutable so that the const received() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<ReceivedRequest> received_;
};

}  // namespace zorv::testing
