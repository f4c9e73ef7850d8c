// Any bytes as what one read from a loopback client brought: the answer must be one of the
// server's three, whole, with a Content-Length that tells the truth and no header line the
// client wrote; the domain it reaches the page with must be UTF-8 and travel back through
// the block address unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zorv/blocker/BlockPageServer.hpp"
#include "zorv/text/Unicode.hpp"

namespace {

using namespace zorv;

std::string_view headerLine(std::string_view& head) {
  const auto end = head.find("\r\n");
  const auto line = head.substr(0, end);
  head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
  return line;
}

void checkAnswer(std::string_view answer, std::string_view domain, bool pageMade) {
  const auto split = answer.find("\r\n\r\n");
  if (split == std::string_view::npos) std::abort();
  std::string_view head = answer.substr(0, split + 2);
  const auto body = answer.substr(split + 4);
  const auto status = headerLine(head);
  if (status != "HTTP/1.1 200 OK" && status != "HTTP/1.1 403 Forbidden") std::abort();
  if (status != "HTTP/1.1 200 OK" && (body != "forbidden" || pageMade)) std::abort();
  bool sawLength = false;
  for (std::size_t lines = 0; !head.empty(); ++lines) {
    const auto line = headerLine(head);
    if (lines >= 5 || line.find_first_of("\r\n") != std::string_view::npos) std::abort();
    if (line.starts_with("Content-Length: ")) {
      if (line.substr(16) != std::to_string(body.size())) std::abort();
      sawLength = true;
    }
    if (line.starts_with("Access-Control-Allow-Origin: ") &&
        !line.substr(29).starts_with("safari-web-extension://"))
      std::abort();
  }
  if (!sawLength) std::abort();
  if (pageMade && body != "<p>" + std::string(domain) + "</p>") std::abort();
}

void checkDomain(std::string_view domain) {
  if (!Unicode::isWellFormed(domain)) std::abort();
  if (domain.empty()) return;
  const std::string url = BlockPageServer::blockURL(domain);
  const auto query = url.substr(url.find("?d=") + 3);
  if (query.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789%") !=
      std::string::npos)
    std::abort();
  if (BlockPageRouter::domainParam(url.substr(url.find("/blocked"))) != domain) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  static const BridgeState state{true, 1700003600, 1700000000, {"example.com"}};
  bool pageMade = false;
  std::string domain;
  const std::string answer =
      BlockPageRouter::respond(received, state, [&](std::string_view reached) {
        pageMade = true;
        domain = reached;
        return "<p>" + domain + "</p>";
      });
  checkAnswer(answer, domain, pageMade);
  if (pageMade) checkDomain(domain);
  checkDomain(BlockPageRouter::domainParam(received));
  return 0;
}
