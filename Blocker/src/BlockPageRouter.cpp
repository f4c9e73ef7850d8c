// The block page server's answer to one read, as a pure function of the bytes: nothing here
// touches a socket, so every route can be tested, and fuzzed, on bytes alone.
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv/blocker/BlockPageServer.hpp"
#include "zorv/text/Unicode.hpp"
#include "zorv/text/Url.hpp"

namespace zorv {
namespace {

constexpr std::string_view acceptedHosts[] = {"127.0.0.1:17366", "localhost:17366"};

// Pieces of `text` between separators, empty pieces dropped; after `maxSplits` kept pieces
// the rest is one last piece, whatever separators it holds. Dropped pieces do not count
// towards `maxSplits`, so "=d=x" split once at "=" gives "d" and "x".
std::vector<std::string_view> splitDroppingEmpty(
    std::string_view text, char separator,
    std::size_t maxSplits = std::numeric_limits<std::size_t>::max()) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size() && pieces.size() < maxSplits; ++i) {
    if (text[i] != separator) continue;
    if (i > start) pieces.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

// Lines end at CRLF only: a bare CR or LF stays inside its line.
std::vector<std::string_view> crlfLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto end = text.find("\r\n", start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 2;
  }
}

std::string_view trimmingBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool startsWithIgnoringCase(std::string_view line, std::string_view lowerKey) {
  if (line.size() < lowerKey.size()) return false;
  for (std::size_t i = 0; i < lowerKey.size(); ++i) {
    const char c = line[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lowerKey[i]) return false;
  }
  return true;
}

// C0 controls and DEL, and the C1 controls as UTF-8: a bare CR or LF in a value that is
// echoed would start a header line of the sender's choosing.
bool holdsControl(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) < 0xA0)
      return true;
  }
  return false;
}

struct Request {
  std::string_view method;
  std::string_view target;
  std::string_view path;
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
};

std::optional<std::string_view> header(const std::vector<std::string_view>& lines,
                                       std::string_view lowerName) {
  const std::string key = std::string(lowerName) + ":";
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (startsWithIgnoringCase(lines[i], key)) return trimmingBlanks(lines[i].substr(key.size()));
  return std::nullopt;
}

Request parse(std::string_view text) {
  const auto lines = crlfLines(text);
  const auto words = splitDroppingEmpty(lines.front(), ' ');
  Request request;
  if (words.size() > 0) request.method = words[0];
  if (words.size() > 1) request.target = words[1];
  const auto pathPieces = splitDroppingEmpty(request.target, '?', 1);
  request.path = pathPieces.empty() ? request.target : pathPieces.front();
  request.host = header(lines, "host");
  request.origin = header(lines, "origin");
  return request;
}

std::string response(std::string_view status, std::string_view contentType, std::string_view body,
                     const std::optional<std::string>& corsOrigin = std::nullopt) {
  std::string text =
      "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(contentType) +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n";
  if (corsOrigin) text += "Access-Control-Allow-Origin: " + *corsOrigin + "\r\n";
  text += "Connection: close\r\n\r\n";
  text += body;
  return text;
}

std::string forbidden() {
  return response("403 Forbidden", "text/plain; charset=utf-8", "forbidden");
}

std::string stateResponse(const Request& request, const BridgeState& state) {
  const auto decision =
      BridgeGate::evaluate(request.method, request.path, request.host, request.origin, std::nullopt,
                           "", BlockPageServer::port);
  if (!decision.isAllowed()) return forbidden();
  std::string body;
  try {
    body = state.encoded();
  } catch (const std::exception&) {
    body = BridgeState::idleFallbackText;
  }
  return response("200 OK", "application/json; charset=utf-8", body, decision.corsOrigin());
}

bool isAcceptedHost(std::optional<std::string_view> host) {
  for (const auto accepted : acceptedHosts)
    if (host == accepted) return true;
  return false;
}

}  // namespace

std::string BlockPageRouter::respond(std::string_view received, const BridgeState& state,
                                     const PageProvider& page) {
  const std::string_view text = Unicode::isWellFormed(received) ? received : std::string_view();
  const Request request = parse(text);
  if ((request.host && holdsControl(*request.host)) ||
      (request.origin && holdsControl(*request.origin)))
    return forbidden();
  if (request.method != "GET") return forbidden();
  if (request.path == "/state") return stateResponse(request, state);
  if (!isAcceptedHost(request.host) || request.origin) return forbidden();
  return response("200 OK", "text/html; charset=utf-8", page(domainParam(request.target)));
}

std::string BlockPageRouter::domainParam(std::string_view target) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return {};
  for (const auto piece : splitDroppingEmpty(target.substr(mark + 1), '&')) {
    const auto parts = splitDroppingEmpty(piece, '=', 1);
    if (parts.size() != 2 || parts[0] != "d") continue;
    auto decoded = Url::percentDecoded(parts[1]);
    return decoded && Unicode::isWellFormed(*decoded) ? std::move(*decoded) : std::string();
  }
  return {};
}

bool BlockPageRouter::isLoopback(std::string_view address) {
  return address == "127.0.0.1" || address == "::1";
}

}  // namespace zorv
