/*
 * Sends one HTTP request through libcurl and returns the status and body, throwing TransportError
 * when no complete answer was had. The method, address and headers are checked before the transfer
 * starts, and plain http is accepted for loopback hosts alone. Each call makes its own easy
 * handle, header list and receive buffer, so calls share no transfer state beyond libcurl's
 * one-time initialisation. The body arrives through a callback that enforces the size cap as bytes
 * come in.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zorv/platform/HttpTransport.hpp"
#include "zorv/text/Url.hpp"

namespace zorv::platform {
namespace {

// If the initialisation throws, call_once leaves the flag unset, so constructing the next
// transport tries again.
void initialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw TransportError("libcurl could not be initialised");
  });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The characters HTTP allows in a method or header name. Blanks, colons and line ends are not
// among them, so a name cannot run over into the value or into another header.
bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// A value may hold blanks and tabs but nothing that ends a header line.
bool isHeaderValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](unsigned char c) {
    return c == '\r' || c == '\n' || c == 0 || (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Scheme names ignore case, so "HTTPS" is lowered before it is compared.
void checkDestination(const std::string& url) {
  const auto parsed = Url::parse(url);
  if (!parsed || !parsed->scheme || !parsed->host || parsed->host->empty())
    throw TransportError("not an absolute address: " + url);
  std::string scheme = *parsed->scheme;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "https") return;
  if (scheme == "http" && Url::isLoopbackHost(*parsed->host)) return;
  throw TransportError("refused scheme for " + url);
}

// The caller passes the name already in lower case; only the request's side is lowered here.
bool hasHeader(const HttpRequest& request, std::string_view lowerCaseName) {
  return std::any_of(request.headers.begin(), request.headers.end(), [&](const auto& header) {
    return std::equal(
        header.first.begin(), header.first.end(), lowerCaseName.begin(), lowerCaseName.end(),
        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  });
}

// The caller takes ownership of the returned list. Until then the unique_ptr holds it, so a throw
// halfway frees what was built.
curl_slist* headerList(const HttpRequest& request) {
  std::unique_ptr<curl_slist, ListDeleter> list;
  const auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) throw TransportError("out of memory for the request's headers");
    // curl_slist_append returns the head, which is the same pointer once the list has an entry.
    // Without the release, reset would free the list it is about to hold. On failure the old list
    // is still owned, so the check comes first.
    list.release();
    list.reset(grown);
  };
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name) || !isHeaderValue(value))
      throw TransportError("a header the request cannot carry: " + name);
    append(name + ": " + value);
  }
  // libcurl would otherwise wait for a "100 Continue" before a larger body, and give a
  // body without a type one of its own choosing.
  append("Expect:");
  if (request.body && !hasHeader(request, "content-type")) append("Content-Type:");
  return list.release();
}

struct Received {
  std::string body;
  bool overCap = false;
};

size_t receive(char* data, size_t size, size_t count, void* context) {
  auto& received = *static_cast<Received*>(context);
  const size_t bytes = size * count;
  // The stored size never exceeds the cap, so the subtraction cannot wrap below zero.
  if (bytes > HttpTransport::maxBodyBytes - received.body.size()) {
    received.overCap = true;
    return 0;  // any short count stops the transfer
  }
  received.body.append(data, bytes);
  return bytes;
}

void setMethodAndBody(CURL* easy, const HttpRequest& request) {
  if (request.body) {
    // The explicit size lets a body contain zero bytes, which libcurl would otherwise take for its
    // end.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
    // libcurl keeps this pointer without copying, so the request must stay unchanged until the
    // transfer is over. Setting it also selects POST, which is why other methods have to be named
    // afterwards.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST")
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

}  // namespace

CurlHttpTransport::CurlHttpTransport(Options options) : options_(std::move(options)) {
  initialiseOnce();
}

HttpResponse CurlHttpTransport::send(const HttpRequest& request) {
  if (!isToken(request.method)) throw TransportError("not a request method: " + request.method);
  checkDestination(request.url);
  const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw TransportError("libcurl could not make a handle");
  const std::unique_ptr<curl_slist, ListDeleter> headers(headerList(request));
  Received received;
  char message[CURL_ERROR_SIZE] = {};

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A redirect comes back as the answer instead of being followed, so no address that skipped
  // checkDestination is requested.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.caFile) curl_easy_setopt(e, CURLOPT_CAINFO, options_.caFile->c_str());
  // libcurl reads 0 as no deadline at all.
  curl_easy_setopt(
      e, CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::max<std::chrono::milliseconds::rep>(request.timeout.count(), 1)));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  // This stops a body whose declared length is too large; receive covers one that declares no
  // length.
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(HttpTransport::maxBodyBytes));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, receive);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, message);
  setMethodAndBody(e, request);

  const CURLcode result = curl_easy_perform(e);
  // Tested before the general failure, because a transfer stopped by receive ends as a write error
  // whose text would hide the real reason.
  if (received.overCap || result == CURLE_FILESIZE_EXCEEDED)
    throw TransportError("the answer's body is larger than 1 MiB: " + request.url);
  if (result != CURLE_OK)
    throw TransportError(std::string(message[0] ? message : curl_easy_strerror(result)));
  // An HTTP error such as 404 is an ordinary answer here and does not throw.
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  return {static_cast<int>(status), std::move(received.body)};
}

}  // namespace zorv::platform
