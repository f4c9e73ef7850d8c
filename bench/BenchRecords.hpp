#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zorv/record/LockdownState.hpp"

namespace zorv::bench {

// A heavy user's session record: `count` blocked names, every optional field present.
inline LockdownState recordWithDomains(
    std::size_t count, std::string sessionId = "5B0E7F0C-3A51-4F7B-8E0B-6F3C2D1A9B8E") {
  std::vector<std::string> domains;
  domains.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    domains.push_back("site-" + std::to_string(i) + ".example.com");
  const auto start = Date::fromSecondsSince1970(1765000000.125);
  return LockdownState{
      .endsAt = start + 3600,
      .domains = std::move(domains),
      .startedAt = start,
      .anchor = ExpiryAnchor{start, 12345.678},
      .sessionId = std::move(sessionId),
      .checkpoint =
          ExpiryCheckpoint(120.5, 12466.178, 3600, 0, 0, "8a3c5b2e-1f0d-4c9a-9e7b-2d6f4a1b0c3e"),
  };
}

}  // namespace zorv::bench
