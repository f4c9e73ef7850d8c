#include "zorv/apps/BrowserWatchPlan.hpp"

#include <functional>
#include <string_view>
#include <unordered_set>

#include "zorv/text/Unicode.hpp"
#include "zorv/text/Url.hpp"

namespace zorv {
namespace {

// Trimmed, lower-cased and without trailing dots: "WWW.Example.COM." and "www.example.com"
// name the same host.
std::string hostKey(std::string_view text) {
  std::string key = Unicode::lowercased(Unicode::trimmingWhitespaceAndNewlines(text));
  while (!key.empty() && key.back() == '.') key.pop_back();
  return key;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string tabKey(const BrowserTab& tab) {
  std::string key = tab.browser;
  key.push_back('\0');
  key += tab.url;
  return key;
}

}  // namespace

BlockedHostSet::BlockedHostSet(const std::vector<std::string>& domains) {
  for (const std::string& domain : domains) {
    std::string key = hostKey(domain);
    if (!key.empty()) keys_.insert(std::move(key));
  }
}

bool BlockedHostSet::blocks(const BrowserTab& tab) const {
  if (keys_.empty()) return false;
  const auto url = Url::parse(tab.url);
  if (!url || !url->scheme || !url->host || url->host->empty()) return false;
  if (!equalsIgnoringAsciiCase(*url->scheme, "http") &&
      !equalsIgnoringAsciiCase(*url->scheme, "https"))
    return false;
  const std::string host = hostKey(*url->host);
  if (host.empty()) return false;
  // The host itself, then every suffix that starts after a dot: a blocked "b.com"
  // covers "a.b.com" but not "ab.com".
  std::string_view candidate = host;
  while (true) {
    if (keys_.contains(candidate)) return true;
    const auto dot = candidate.find('.');
    if (dot == std::string_view::npos) return false;
    candidate.remove_prefix(dot + 1);
  }
}

std::vector<BrowserTab> BrowserWatchPlan::confirmedBlocked(
    const std::vector<BrowserTab>& current, const std::vector<BrowserTab>& previous,
    const std::vector<std::string>& blockedDomains) {
  // A tab is confirmed only when it shows in both polls; with no tab in one of them there is
  // nothing to look up, and the host set of a large session is not built every poll for it.
  if (current.empty() || previous.empty()) return {};
  return confirmedBlocked(current, previous, BlockedHostSet(blockedDomains));
}

std::vector<BrowserTab> BrowserWatchPlan::confirmedBlocked(const std::vector<BrowserTab>& current,
                                                           const std::vector<BrowserTab>& previous,
                                                           const BlockedHostSet& blocked) {
  if (current.empty() || previous.empty() || blocked.empty()) return {};
  std::unordered_set<std::string> seenBefore;
  for (const BrowserTab& tab : previous)
    if (blocked.blocks(tab)) seenBefore.insert(tabKey(tab));

  std::vector<BrowserTab> confirmed;
  if (seenBefore.empty()) return confirmed;
  for (const BrowserTab& tab : current)
    if (seenBefore.contains(tabKey(tab)) && blocked.blocks(tab)) confirmed.push_back(tab);
  return confirmed;
}

}  // namespace zorv

std::size_t std::hash<zorv::BrowserTab>::operator()(const zorv::BrowserTab& tab) const noexcept {
  std::size_t seed = std::hash<std::string>{}(tab.browser);
  const auto mix = [&seed](std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  };
  mix(std::hash<std::int64_t>{}(tab.windowIndex));
  mix(std::hash<std::int64_t>{}(tab.tabIndex));
  mix(std::hash<std::string>{}(tab.url));
  return seed;
}
