#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zorv/record/LockdownState.hpp"

namespace zorv::testing {

// An hour-long session named `id` over `domainCount` sites of its own: sessions of very
// different sizes cannot pass for one another, whole or torn.
inline LockdownState sessionOfSize(const std::string& id, std::size_t domainCount) {
  std::vector<std::string> domains;
  for (std::size_t i = 0; i < domainCount; ++i)
    domains.push_back(id + "-" + std::to_string(i) + ".example.com");
  const auto start = Date::fromSecondsSince1970(1765000000);
  return LockdownState{
      .endsAt = start + 3600,
      .domains = std::move(domains),
      .startedAt = start,
      .anchor = ExpiryAnchor{start, 100},
      .sessionId = id,
      .checkpoint = ExpiryCheckpoint(0, 100, 3600, 0, 0, "boot"),
  };
}

}  // namespace zorv::testing
