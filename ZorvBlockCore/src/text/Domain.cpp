#include "zorv/text/Domain.hpp"

#include <stdexcept>

#include "zorv/text/NameSet.hpp"
#include "zorv/text/Unicode.hpp"

namespace zorv {
namespace {

bool isLabelCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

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

// What one typed site yields: nothing, the host alone, or the host and its counterpart.
struct HostNames {
  std::string names[2];
  std::size_t count = 0;
};

HostNames hostNames(std::string_view text) {
  std::string lowered = Unicode::lowercased(Unicode::trimmingWhitespaceAndNewlines(text));
  std::string_view host = lowered;
  if (host.empty()) return {};
  if (const auto scheme = host.find("://"); scheme != std::string_view::npos)
    host.remove_prefix(scheme + 3);
  host = before(host, "/");
  host = before(host, "?");
  host = before(host, ":");
  host = trimDots(host);
  if (!Domain::isValidHostName(host)) return {};

  // The host is a piece of the lowered text: cut that down to it rather than copy it.
  const std::size_t offset = static_cast<std::size_t>(host.data() - lowered.data());
  lowered.resize(offset + host.size());
  lowered.erase(0, offset);
  HostNames result{{std::move(lowered), {}}, 1};
  const std::string_view name = result.names[0];
  if (name.starts_with("www.")) {
    // "www.com" must not yield "com": blocking matches suffixes, so a bare top-level
    // label would block every site under it.
    const std::string_view bare = name.substr(4);
    if (Domain::isValidHostName(bare)) result.names[result.count++] = std::string(bare);
    return result;
  }
  std::string counterpart;
  counterpart.reserve(4 + name.size());
  counterpart += "www.";
  counterpart += name;
  result.names[result.count++] = std::move(counterpart);
  return result;
}

}  // namespace

bool Domain::isValidHostName(std::string_view text) {
  // "^[a-z0-9-]+(\.[a-z0-9-]+)+$" over the whole text, by hand: every character it admits
  // is ASCII, so bytes are characters, and a pattern engine would cost a long list most of
  // its time.
  bool dotSeen = false;
  bool labelEmpty = true;
  for (const char c : text) {
    if (c == '.') {
      if (labelEmpty) return false;
      dotSeen = true;
      labelEmpty = true;
    } else if (isLabelCharacter(c)) {
      labelEmpty = false;
    } else {
      return false;
    }
  }
  return dotSeen && !labelEmpty;
}

std::vector<std::string> Domain::normalize(std::string_view text) {
  HostNames names = hostNames(text);
  std::vector<std::string> result;
  result.reserve(names.count);
  for (std::size_t i = 0; i < names.count; ++i) result.push_back(std::move(names.names[i]));
  return result;
}

std::vector<std::string> Domain::normalizeAll(const std::vector<std::string>& texts) {
  // Room for every name up front, so that neither the result nor the set grows on the way.
  const std::size_t mostNames = 2 * texts.size();
  std::vector<std::string> result;
  result.reserve(mostNames);
  NameSet seen(mostNames, [&](std::size_t at) -> std::string_view { return result[at]; });
  for (const std::string& text : texts) {
    HostNames names = hostNames(text);
    for (std::size_t i = 0; i < names.count; ++i) {
      // Taken in, then given back if it was there already: one hash a name.
      result.push_back(std::move(names.names[i]));
      if (!seen.insert(result.back(), result.size() - 1)) result.pop_back();
    }
  }
  return result;
}

}  // namespace zorv
