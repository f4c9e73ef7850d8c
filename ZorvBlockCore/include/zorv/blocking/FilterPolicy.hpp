#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorv/record/Date.hpp"
#include "zorv/record/LockdownState.hpp"

namespace zorv {

// What the daemon tells the content filter to enforce, published as "filter-policy.json".
// Compact JSON with sorted keys; the session's dates are ISO-8601 whole seconds with "Z".
struct FilterPolicy {
  // The session the daemon enforces; absent when none is stored.
  std::optional<LockdownState> state;
  // True while the daemon blocks; false in a Pomodoro break and without a session.
  bool enforcing = false;
  // The boot the policy was written in; absent when it could not be read.
  std::optional<std::string> bootID;
  // In a break: the continuous-clock second at which the break ends; otherwise 0.
  double allowUntilContinuous = 0;

  // Whether the filter must block now. An expired session never blocks; a break releases
  // the sites only within the boot that announced it and only until its end.
  bool shouldEnforce(Date nowWall, double nowContinuous,
                     const std::optional<std::string>& currentBootID) const;

  friend bool operator==(const FilterPolicy&, const FilterPolicy&) = default;

  nlohmann::json toJson() const;
  // Throws DecodingError; a bad date anywhere (a fraction, no zone) fails the whole policy.
  static FilterPolicy fromJson(const nlohmann::json& value);

  // The file's bytes. Throws EncodingError (NaN, infinity, a date ISO-8601 cannot hold).
  std::string encoded() const;
  // The bytes of the policy with these members, without a copy of the session.
  static std::string encode(const LockdownState* state, bool enforcing,
                            const std::optional<std::string>& bootID, double allowUntilContinuous);
  // Throws DecodingError.
  static FilterPolicy decode(std::string_view data);
};

// The filter's rule for trusting the policy file: a policy that decoded is believed for at
// most the guarded time its session had left when its bytes first arrived (never more than
// a day), on the continuous clock within the same boot and on the wall clock otherwise.
// One value per filter process, updated in place; calls must not overlap.
struct FilterPolicyResolver {
  // The longest the filter believes any policy's bytes, or the legacy list: the longest
  // session that can be started. Sessions can run longer (an adopted one with its penalty,
  // a start widened after the wall clock stepped forward); FilterPolicyRefresh keeps the
  // filter's trust in them from lapsing first.
  static constexpr double horizonCeiling = 86400;

  struct Decision {
    // The session's domains as stored, not yet expanded.
    std::vector<std::string> domains;
    bool enforcing = false;

    friend bool operator==(const Decision&, const Decision&) = default;
  };

  // Earlier than any real clock reading (the first day of year 1).
  static constexpr Date distantPast = Date::fromSecondsSince1970(-62135596800.0);

  std::optional<FilterPolicy> verified;
  std::optional<std::string> verifiedData;
  double fallbackEnd = 0;
  Date fallbackWallEnd = distantPast;
  std::optional<std::string> verifiedBoot;

  // `data` is the file's content, absent when it could not be read; `legacyDomains` and
  // `legacyEnd` the older configuration-borne list, used only while nothing was ever
  // verified.
  Decision resolve(const std::optional<std::string>& data,
                   const std::vector<std::string>& legacyDomains, Date legacyEnd, Date now,
                   double continuous, const std::optional<std::string>& bootID);

  // The same resolution without copying the domains, for callers that decide on every
  // flow: they are `verified->state->domains` (none without a session) when
  // `fromVerified`, else `legacyDomains`. `verifiedChanged` tells that this call
  // verified new bytes, so anything derived from the verified domains must be rebuilt.
  struct Outcome {
    bool enforcing = false;
    bool fromVerified = false;
    bool verifiedChanged = false;
  };
  Outcome resolveInPlace(const std::optional<std::string>& data,
                         const std::vector<std::string>& legacyDomains, Date legacyEnd, Date now,
                         double continuous, const std::optional<std::string>& bootID);
};

// When the daemon must write the policy again although nothing in it changed.
//
// The invariant where the daemon and the filter meet: whatever the filter computes from a
// policy the daemon wrote never ends before the daemon's own end of the session. The filter
// measures its trust once, when it first reads new bytes, as the session's guarded time
// left, cut at `FilterPolicyResolver::horizonCeiling`. Below the ceiling that is the very
// end the daemon judges; above it the trust ends first, however the session stands. So
// once that cut could fall within `margin` of now, the daemon writes the session as it
// stands now, whose bytes differ, and the filter measures afresh.
//
// The daemon cannot know when the filter read the bytes; it knows they were read no earlier
// than the checkpoint they carry was taken, which the filter measures on the same clock.
// Pure: the clock readings are passed in.
struct FilterPolicyRefresh {
  // How long before the trust could lapse the policy is written again: room for ticks
  // missed, a daemon restarted and a write that fails and is retried.
  static constexpr double margin = 3600;
  // The fewest seconds between two such writes, whatever the bytes let the daemon know.
  static constexpr double minimumInterval = 3600;
  // Ends closer than this are the same end read through rounding, not a lapse.
  static constexpr double tolerance = 0.001;

  // The continuous-clock second before which the filter cannot have first read bytes that
  // carry `published`: its checkpoint's reading when that was taken in this boot (no later
  // than now), else 0, the start of this boot, before which no filter of this boot ran.
  [[nodiscard]] static double earliestRead(const LockdownState& published, double nowContinuous,
                                           const std::optional<std::string>& bootId);

  // The earliest the filter's trust in bytes carrying `published` can end, on the
  // continuous clock: the ceiling after their earliest read (the session's own end, when
  // sooner, is not an end before the daemon's).
  [[nodiscard]] static double trustEnd(const LockdownState& published, double nowContinuous,
                                       const std::optional<std::string>& bootId);

  // Whether the policy must be written again now: its trust ends (`trustEnd`) before the
  // session does (`sessionEnd`, the daemon's continuous-clock end), and within `margin` of
  // `nowContinuous`, and no such write was made (`lastRefresh`) within `minimumInterval`.
  [[nodiscard]] static bool due(double trustEnd, double sessionEnd, double nowContinuous,
                                std::optional<double> lastRefresh);
};

// The filter's host matching, and the extra domains a few large services load their
// pages and apps from.
struct ServiceDomains {
  struct Expansion {
    std::string_view domain;
    std::vector<std::string_view> extras;
  };

  // Keys are registrable main domains, lower case, without trailing dots, none under
  // another; so a name falls under at most one service.
  static const std::array<Expansion, 4> expansions;

  // Trimmed of white space and line breaks, lower-cased, every trailing "." removed.
  static std::string canonical(std::string_view text);

  // Whether the host is one of the domains or lies under one, on whole labels.
  static bool isBlocked(std::string_view host, const std::vector<std::string>& domains);

  // The canonical domains in first-seen order without duplicates, each followed by the
  // extra domains of the service it belongs to.
  static std::vector<std::string> expand(const std::vector<std::string>& domains);
};

// The ports whose first outbound bytes can carry a host name (HTTP Host, TLS server name).
struct FlowInspection {
  static constexpr std::array<int, 2> inspectablePorts{80, 443};

  static bool canCarryHostname(int port);
};

}  // namespace zorv
