#include "zorv/blocking/FilterPolicy.hpp"

#include <algorithm>
#include <unordered_set>

#include "zorv/record/Expiry.hpp"
#include "zorv/record/JsonCoding.hpp"
#include "zorv/text/Unicode.hpp"

namespace zorv {
namespace {

constexpr DateEncoding policyDates = DateEncoding::iso8601;

constexpr double horizonCeiling = FilterPolicyResolver::horizonCeiling;
static_assert(horizonCeiling == static_cast<double>(Duration::maxSeconds));

std::vector<std::string> sessionDomains(const FilterPolicy& policy) {
  return policy.state ? policy.state->domains.list() : std::vector<std::string>{};
}

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The White_Space characters that ASCII holds.
bool isAsciiWhitespace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view withoutTrailingDots(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The canonical form of an ASCII text, as a view into it plus the promise that only its
// letter case differs from the canonical text; nothing is allocated.
std::string_view asciiCanonicalView(std::string_view text) {
  while (!text.empty() && isAsciiWhitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiWhitespace(text.back())) text.remove_suffix(1);
  return withoutTrailingDots(text);
}

// Whether `host` (canonical) is `domain` or lies under it, where `domain` is ASCII and
// canonical but for its letter case.
bool matchesAscii(std::string_view host, std::string_view domain) {
  if (host.size() < domain.size()) return false;
  const std::size_t offset = host.size() - domain.size();
  if (offset != 0 && host[offset - 1] != '.') return false;
  for (std::size_t i = 0; i < domain.size(); ++i)
    if (host[offset + i] != asciiLower(domain[i])) return false;
  return true;
}

bool isSameOrUnder(std::string_view name, std::string_view domain) {
  if (name.size() == domain.size()) return name == domain;
  return name.size() > domain.size() && name.ends_with(domain) &&
         name[name.size() - domain.size() - 1] == '.';
}

}  // namespace

bool FilterPolicy::shouldEnforce(Date nowWall, double nowContinuous,
                                 const std::optional<std::string>& currentBootID) const {
  if (!state) return false;
  if (Duration::isExpiredGuarded(*state, state->anchor, nowWall, nowContinuous, currentBootID))
    return false;
  if (enforcing) return true;
  // A break is only honoured in the boot that announced it: after a restart the
  // continuous clock starts again near zero and would release the sites far too long.
  if (bootID && currentBootID && *bootID == *currentBootID)
    return nowContinuous >= allowUntilContinuous;
  return true;
}

nlohmann::json FilterPolicy::toJson() const {
  JsonObjectWriter writer(policyDates);
  if (state) writer.set("state", state->toJson(policyDates, writer.codingPath("state")));
  writer.set("enforcing", enforcing);
  writer.set("bootID", bootID);
  writer.set("allowUntilContinuous", allowUntilContinuous);
  return std::move(writer).json();
}

FilterPolicy FilterPolicy::fromJson(const nlohmann::json& value) {
  const JsonObjectReader object(value, policyDates);
  FilterPolicy policy;
  if (const auto* state = object.member("state"))
    policy.state = LockdownState::fromJson(*state, policyDates, object.codingPath("state"));
  policy.enforcing = object.boolean("enforcing");
  policy.bootID = object.optionalString("bootID");
  policy.allowUntilContinuous = object.number("allowUntilContinuous");
  return policy;
}

std::string FilterPolicy::encoded() const {
  return encode(state ? &*state : nullptr, enforcing, bootID, allowUntilContinuous);
}

std::string FilterPolicy::encode(const LockdownState* state, bool enforcing,
                                 const std::optional<std::string>& bootID,
                                 double allowUntilContinuous) {
  // The checks in toJson's order, then the members in sorted order.
  std::optional<LockdownStateText> session;
  if (state) session.emplace(*state, policyDates, "state");
  const std::string allowUntil = encodedNumber(allowUntilContinuous, "allowUntilContinuous");
  std::string text;
  JsonTextWriter out(text, JsonLayout::compact);
  out.beginObject();
  out.key("allowUntilContinuous");
  out.literal(allowUntil);
  if (bootID) {
    out.key("bootID");
    out.string(*bootID);
  }
  out.key("enforcing");
  out.literal(enforcing ? "true" : "false");
  if (session) {
    out.key("state");
    session->write(out);
  }
  out.endObject();
  return text;
}

FilterPolicy FilterPolicy::decode(std::string_view data) { return fromJson(parseJson(data)); }

FilterPolicyResolver::Decision FilterPolicyResolver::resolve(
    const std::optional<std::string>& data, const std::vector<std::string>& legacyDomains,
    Date legacyEnd, Date now, double continuous, const std::optional<std::string>& bootID) {
  const Outcome outcome = resolveInPlace(data, legacyDomains, legacyEnd, now, continuous, bootID);
  return Decision{outcome.fromVerified ? sessionDomains(*verified) : legacyDomains,
                  outcome.enforcing};
}

FilterPolicyResolver::Outcome FilterPolicyResolver::resolveInPlace(
    const std::optional<std::string>& data, const std::vector<std::string>& legacyDomains,
    Date legacyEnd, Date now, double continuous, const std::optional<std::string>& bootID) {
  // This runs for every flow: bytes equal to the verified ones decode to the verified
  // policy, so only new bytes are decoded at all.
  const bool unchanged = data && verified && verifiedData && *verifiedData == *data;
  std::optional<FilterPolicy> decoded;
  if (data && !unchanged) {
    try {
      decoded = FilterPolicy::decode(*data);
    } catch (const DecodingError&) {
      // A damaged or half-written file counts as no file: the horizons below decide.
    }
  }

  if (unchanged || decoded) {
    const bool changed = decoded.has_value();
    if (decoded) {
      verified = std::move(decoded);
      verifiedData = data;
      // Measured once per new content: a policy the daemon stops rewriting runs out with
      // its session, even if it still says enforcing. A session longer than the ceiling
      // outlives this measure; the daemon writes it again first (FilterPolicyRefresh).
      const double remaining =
          verified->state ? Duration::remainingGuarded(*verified->state, verified->state->anchor,
                                                       now, continuous, bootID)
                          : 0;
      const double horizon = std::clamp(remaining > 0 ? remaining : 0.0, 0.0, horizonCeiling);
      fallbackEnd = continuous + horizon;
      fallbackWallEnd = now + horizon;
      verifiedBoot = bootID;
    }
    return Outcome{
        .enforcing = continuous < fallbackEnd && verified->shouldEnforce(now, continuous, bootID),
        .fromVerified = true,
        .verifiedChanged = changed};
  }

  if (!verified) {
    const double ahead = legacyEnd - now;
    return Outcome{.enforcing = ahead > 0 && ahead <= horizonCeiling && !legacyDomains.empty()};
  }

  // The file is gone or damaged: keep believing what was verified, within its horizon.
  const bool sameBoot = verifiedBoot == bootID;
  const bool holds = sameBoot && continuous >= 0 ? continuous < fallbackEnd : now < fallbackWallEnd;
  return Outcome{.enforcing = holds && verified->shouldEnforce(now, continuous, bootID),
                 .fromVerified = true};
}

double FilterPolicyRefresh::earliestRead(const LockdownState& published, double nowContinuous,
                                         const std::optional<std::string>& bootId) {
  const auto& checkpoint = published.checkpoint;
  if (!checkpoint || checkpoint->indicatesReboot(nowContinuous, bootId)) return 0;
  // A reading not yet reached cannot be when anything was read; NaN and below 0 alike.
  const double at = std::min(checkpoint->continuousAt, nowContinuous);
  return at > 0 ? at : 0;
}

double FilterPolicyRefresh::trustEnd(const LockdownState& published, double nowContinuous,
                                     const std::optional<std::string>& bootId) {
  return earliestRead(published, nowContinuous, bootId) + horizonCeiling;
}

bool FilterPolicyRefresh::due(double trustEnd, double sessionEnd, double nowContinuous,
                              std::optional<double> lastRefresh) {
  if (!(trustEnd + tolerance < sessionEnd)) return false;
  if (lastRefresh && nowContinuous - *lastRefresh < minimumInterval) return false;
  return nowContinuous >= trustEnd - margin;
}

const std::array<ServiceDomains::Expansion, 4> ServiceDomains::expansions{{
    {"tiktok.com",
     {"tiktokcdn.com", "tiktokcdn-us.com", "tiktokv.com", "ttwstatic.com", "byteoversea.com",
      "ibytedtos.com"}},
    {"youtube.com", {"googlevideo.com", "ytimg.com", "youtubei.googleapis.com", "youtu.be"}},
    {"instagram.com", {"cdninstagram.com", "ig.me"}},
    {"reddit.com", {"redd.it", "redditmedia.com", "redditstatic.com"}},
}};

std::string ServiceDomains::canonical(std::string_view text) {
  return std::string(
      withoutTrailingDots(Unicode::lowercased(Unicode::trimmingWhitespaceAndNewlines(text))));
}

bool ServiceDomains::isBlocked(std::string_view host, const std::vector<std::string>& domains) {
  const std::string h = canonical(host);
  if (h.empty()) return false;
  // The filter asks on every flow against lists of thousands of names, so ASCII entries,
  // all of them in practice, are matched in place without building their canonical copy.
  for (const auto& domain : domains) {
    if (isAscii(domain)) {
      const std::string_view c = asciiCanonicalView(domain);
      if (!c.empty() && matchesAscii(h, c)) return true;
    } else {
      const std::string c = canonical(domain);
      if (!c.empty() && isSameOrUnder(h, c)) return true;
    }
  }
  return false;
}

std::vector<std::string> ServiceDomains::expand(const std::vector<std::string>& domains) {
  std::vector<std::string> result;
  std::unordered_set<std::string> seen;
  const auto add = [&](std::string c) {
    if (!c.empty() && seen.insert(c).second) result.push_back(std::move(c));
  };
  for (const auto& domain : domains) {
    const std::string c = canonical(domain);
    add(c);
    for (const auto& service : expansions) {
      if (!isSameOrUnder(c, service.domain)) continue;
      for (const std::string_view extra : service.extras) add(canonical(extra));
    }
  }
  return result;
}

bool FlowInspection::canCarryHostname(int port) {
  return std::find(inspectablePorts.begin(), inspectablePorts.end(), port) !=
         inspectablePorts.end();
}

}  // namespace zorv
