#pragma once

#include <filesystem>
#include <optional>

#include "zorv/net/HttpTransport.hpp"

namespace zorv::platform {

// The interface lives in the core, whose account and sync rules send through it.
using HttpTransport = zorv::HttpTransport;
using HttpRequest = zorv::HttpRequest;
using HttpResponse = zorv::HttpResponse;
using TransportError = zorv::TransportError;

// HTTPS through libcurl, one easy handle per request, so any thread may send. The server's
// certificate is checked against the system's CA store (or the given file) and its name;
// no cookie is kept or sent, nothing is cached, and a redirect is returned, not followed.
// Plain "http://" is taken for a loopback address only, so a secret in a header never
// crosses a network in the clear; other schemes are refused.
class CurlHttpTransport final : public HttpTransport {
 public:
  struct Options {
    // Trusted instead of the system's store, for a test's own server.
    std::optional<std::filesystem::path> caFile;
  };

  CurlHttpTransport() : CurlHttpTransport(Options{}) {}
  explicit CurlHttpTransport(Options options);

  // Throws TransportError when no answer came, when the answer's body is longer than
  // maxBodyBytes, or when the request itself cannot be sent as given (a method or a
  // header with characters a request line or header cannot hold, a refused scheme).
  HttpResponse send(const HttpRequest& request) override;

 private:
  Options options_;
};

}  // namespace zorv::platform
