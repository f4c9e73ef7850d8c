#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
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

// The blocked domains made ready for looking up hosts: each trimmed, lower-cased and
// without trailing dots, blank ones dropped. Building it costs a case mapping per domain,
// so the watcher builds one per configuration, not one per poll.
//
//   const BlockedHostSet blocked(domains);
//   BrowserWatchPlan::confirmedBlocked(current, previous, blocked);
class BlockedHostSet {
 public:
  // No default: a bare {} stays a list of domains for confirmedBlocked.
  explicit BlockedHostSet(const std::vector<std::string>& domains);

  // No domain that blocks anything.
  [[nodiscard]] bool empty() const { return keys_.empty(); }
  // The tab shows an http or https address whose host is a blocked domain or lies under one.
  [[nodiscard]] bool blocks(const BrowserTab& tab) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> keys_;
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
  // The same, with the domains built into a set beforehand.
  static std::vector<BrowserTab> confirmedBlocked(const std::vector<BrowserTab>& current,
                                                  const std::vector<BrowserTab>& previous,
                                                  const BlockedHostSet& blocked);
};

}  // namespace zorv

template <>
struct std::hash<zorv::BrowserTab> {
  std::size_t operator()(const zorv::BrowserTab& tab) const noexcept;
};
