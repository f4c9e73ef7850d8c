#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorv/record/LockdownState.hpp"
#include "zorv/record/SessionTransitions.hpp"

namespace zorv::bench {

// A fresh folder for one benchmark's files, under ZORV_BENCH_DIR when set (to measure
// another file system than the temporary one).
inline std::filesystem::path makeBenchDirectory() {
  const char* base = std::getenv("ZORV_BENCH_DIR");
  auto pattern = ((base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
                  "zorv-bench-XXXXXX")
                     .string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

inline constexpr const char* benchSessionId = "5B0E7F0C-3A51-4F7B-8E0B-6F3C2D1A9B8E";

// `count` sites as a user hands them to a start: "site-<i>.example.com".
inline std::vector<std::string> plainSites(std::size_t count) {
  std::vector<std::string> sites;
  sites.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    sites.push_back("site-" + std::to_string(i) + ".example.com");
  return sites;
}

// A session of `siteCount` sites as the daemon stores it after a start: the sites through
// the daemon's own start rule, so each is there with its "www." form (2 × siteCount
// names), and every optional field present.
inline LockdownState sessionOfSites(std::size_t siteCount,
                                    std::optional<std::string> sessionId = benchSessionId) {
  const auto start = Date::fromSecondsSince1970(1765000000.125);
  auto session = DaemonSession::started(plainSites(siteCount), 3600, std::nullopt, start, 12345.678,
                                        "8a3c5b2e-1f0d-4c9a-9e7b-2d6f4a1b0c3e");
  if (!session) std::abort();
  // Assigned by the first sync snapshot of the session.
  session->sessionId = std::move(sessionId);
  return std::move(*session);
}

// A record holding exactly `count` names, for what is measured per stored name rather than
// per site; a session of N sites is sessionOfSites(N).
inline LockdownState recordWithDomains(std::size_t count, std::string sessionId = benchSessionId) {
  const auto start = Date::fromSecondsSince1970(1765000000.125);
  return LockdownState{
      .endsAt = start + 3600,
      .domains = plainSites(count),
      .startedAt = start,
      .anchor = ExpiryAnchor{start, 12345.678},
      .sessionId = std::move(sessionId),
      .checkpoint =
          ExpiryCheckpoint(120.5, 12466.178, 3600, 0, 0, "8a3c5b2e-1f0d-4c9a-9e7b-2d6f4a1b0c3e"),
  };
}

}  // namespace zorv::bench
