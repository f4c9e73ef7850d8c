#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zorv {

// One open tab as browser scripting reports it.
struct BrowserTab {
  std::string browser;  // the browser's bundle identifier
  std::int64_t windowIndex = 0;
  std::int64_t tabIndex = 0;
  std::string url;  // as the browser reports it

  friend bool operator==(const BrowserTab&, const BrowserTab&) = default;
};

// Which open tabs the watcher sends to the block page.
struct BrowserWatchPlan {
  // The tabs of `current` on a blocked host that were also on a blocked host in
  // `previous` with the same browser and the same address text, in the order of
  // `current` and with its indices: a tab that moved still counts, a tab whose address
  // changed waits for the next poll. A host is blocked when it is a blocked domain or
  // lies under one; only http and https addresses count.
  static std::vector<BrowserTab> confirmedBlocked(const std::vector<BrowserTab>& current,
                                                  const std::vector<BrowserTab>& previous,
                                                  const std::vector<std::string>& blockedDomains);
};

}  // namespace zorv

template <>
struct std::hash<zorv::BrowserTab> {
  std::size_t operator()(const zorv::BrowserTab& tab) const noexcept;
};
