#include "zorv/text/Domain.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <stdexcept>
#include <unordered_set>

#include "zorv/text/Unicode.hpp"

namespace zorv {
namespace {

const icu::RegexPattern& hostNamePattern() {
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
        icu::UnicodeString(u"^[a-z0-9-]+(\\.[a-z0-9-]+)+$"), 0, parseError, status));
    if (U_FAILURE(status)) throw std::logic_error("host name pattern does not compile");
    return compiled;
  }();
  return *pattern;
}

// A matcher per thread, reused: compiling or allocating one per name would dominate
// the cost of normalising a long list. The matcher refers to `input`, so both live here.
struct HostNameMatcher {
  icu::UnicodeString input;
  std::unique_ptr<icu::RegexMatcher> matcher;

  bool matchesWhole(std::string_view text) {
    input = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    if (!matcher) {
      matcher.reset(hostNamePattern().matcher(input, status));
      if (U_FAILURE(status) || !matcher) {
        matcher.reset();
        return false;
      }
    } else {
      matcher->reset(input);
    }
    // matches() wants the whole text: "a.com\n" must not pass as "a.com".
    const bool matched = matcher->matches(status);
    return U_SUCCESS(status) && matched;
  }
};

std::string_view trimDots(std::string_view text) {
  const auto begin = text.find_first_not_of('.');
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of('.');
  return text.substr(begin, end - begin + 1);
}

std::string_view before(std::string_view text, std::string_view marker) {
  const auto at = text.find(marker);
  return at == std::string_view::npos ? text : text.substr(0, at);
}

}  // namespace

bool Domain::isValidHostName(std::string_view text) {
  thread_local HostNameMatcher matcher;
  return matcher.matchesWhole(text);
}

std::vector<std::string> Domain::normalize(std::string_view text) {
  const std::string lowered = Unicode::lowercased(Unicode::trimmingWhitespaceAndNewlines(text));
  std::string_view host = lowered;
  if (host.empty()) return {};
  if (const auto scheme = host.find("://"); scheme != std::string_view::npos)
    host.remove_prefix(scheme + 3);
  host = before(host, "/");
  host = before(host, "?");
  host = before(host, ":");
  host = trimDots(host);
  if (!isValidHostName(host)) return {};

  std::string name(host);
  if (host.starts_with("www.")) {
    // "www.com" must not yield "com": blocking matches suffixes, so a bare top-level
    // label would block every site under it.
    std::string_view bare = host.substr(4);
    if (!isValidHostName(bare)) return {name};
    return {name, std::string(bare)};
  }
  return {name, "www." + name};
}

std::vector<std::string> Domain::normalizeAll(const std::vector<std::string>& texts) {
  std::vector<std::string> result;
  std::unordered_set<std::string> seen;
  for (const std::string& text : texts) {
    for (std::string& name : normalize(text)) {
      if (seen.insert(name).second) result.push_back(std::move(name));
    }
  }
  return result;
}

}  // namespace zorv
