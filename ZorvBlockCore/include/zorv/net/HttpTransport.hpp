#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zorv {

// One HTTP request as the account and sync rules make it.
struct HttpRequest {
  std::string method = "GET";
  // An absolute "https://" address.
  std::string url;
  // Sent in this order, names as written.
  std::vector<std::pair<std::string, std::string>> headers;
  // Absent sends no body at all, which differs from an empty one.
  std::optional<std::string> body;
  // The whole exchange, connecting included, must end within it.
  std::chrono::milliseconds timeout{15000};

  friend bool operator==(const HttpRequest&, const HttpRequest&) = default;
};

// The server's answer: any status, a 3xx among them, is an answer like another.
struct HttpResponse {
  int status = 0;
  std::string body;

  friend bool operator==(const HttpResponse&, const HttpResponse&) = default;
};

// No answer came: the server was out of reach, its certificate was refused, the deadline
// passed, or its body was larger than a transport takes.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sends requests and waits for their answers. The core's rules take one by reference, so
// that a program brings the real one and a test its own.
//
//   HttpResponse answer = transport.send({.method = "GET", .url = ZorvAPIHost::url("v2/x")});
class HttpTransport {
 public:
  // The longest answer body taken; a longer one is a TransportError, never held whole.
  static constexpr std::size_t maxBodyBytes = 1024 * 1024;

  virtual ~HttpTransport() = default;
  // Safe to call from several threads at once. Throws TransportError when no answer came.
  virtual HttpResponse send(const HttpRequest& request) = 0;
};

}  // namespace zorv
