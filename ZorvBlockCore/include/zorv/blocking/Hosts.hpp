#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

// The marked block the daemon keeps in the hosts file, and the two text operations
// around it. Nothing here touches a file, validates a name or reorders a list.
struct Hosts {
  // Each marker is a whole line of the hosts file.
  static constexpr std::string_view beginMarker = "# >>> zorv-lockdown (do not edit) >>>";
  static constexpr std::string_view endMarker = "# <<< zorv-lockdown <<<";
  // The longest hosts file read: room for the largest published block lists, while a
  // file grown without end cannot exhaust the daemon's memory.
  static constexpr std::size_t maxFileBytes = 256 * 1024 * 1024;

  // The begin marker, "0.0.0.0 d" and ":: d" for each domain in the order given, the end
  // marker; lines joined with "\n" and one "\n" after the end marker.
  static std::string stanza(const std::vector<std::string>& domains);
  // The stanza of `domains` followed by `more`, as if they were one list; the daemon's
  // block is its session's names and the resolvers they lack, joined here without a copy
  // of the names.
  static std::string stanza(const std::vector<std::string>& domains,
                            const std::vector<std::string_view>& more);

  // The text with every old block removed and the stanza appended on a line of its own.
  static std::string apply(std::string_view text, std::string_view stanza);
  // The same with the stanza of `domains` and `more`, built in place.
  static std::string apply(std::string_view text, const std::vector<std::string>& domains,
                           const std::vector<std::string_view>& more);

  // The text without any block. Marker lines match whole and exactly, so a marker with a
  // trailing "\r" or blank is an ordinary line; an unclosed block runs to the end of the
  // text; everything outside blocks comes back byte for byte.
  static std::string strip(std::string_view text);
  // The same, appended to `output`.
  static void stripInto(std::string& output, std::string_view text);
};

// Public DNS-over-HTTPS resolvers, blocked together with the user's sites so that a
// browser cannot step around the hosts file through an encrypted resolver.
struct DoH {
  static constexpr std::array<std::string_view, 17> hosts{
      // Cloudflare: its resolver, the Firefox and Chrome endpoints, and 1.1.1.1's name.
      "cloudflare-dns.com",
      "mozilla.cloudflare-dns.com",
      "chrome.cloudflare-dns.com",
      "one.one.one.one",
      // Google Public DNS.
      "dns.google",
      "dns.google.com",
      // Quad9: the default and its unsecured, ECS and secured-with-ECS variants.
      "dns.quad9.net",
      "dns9.quad9.net",
      "dns10.quad9.net",
      "dns11.quad9.net",
      // OpenDNS: standard and FamilyShield.
      "doh.opendns.com",
      "doh.familyshield.opendns.com",
      // NextDNS.
      "dns.nextdns.io",
      // AdGuard: default, family and unfiltered.
      "dns.adguard-dns.com",
      "family.adguard-dns.com",
      "unfiltered.adguard-dns.com",
      // CleanBrowsing.
      "doh.cleanbrowsing.org",
  };

  // The domains unchanged (their order and duplicates kept), then each resolver host they
  // do not already hold, in list order. Membership is exact string equality.
  static std::vector<std::string> applied(const std::vector<std::string>& domains);
  // The resolver hosts the domains do not hold, in list order: what applied appends.
  static std::vector<std::string_view> missingFrom(const std::vector<std::string>& domains);
};

// Names of the packet-filter anchors an older version used. No rules are loaded any more;
// the daemon only flushes both anchors and lists the rules of the current one.
struct PF {
  static constexpr std::string_view anchor = "com.apple/250.ZorvLockdown";
  static constexpr std::string_view legacyAnchor = "zorv.lockdown";

  // Always the empty text: this version installs no rules of its own.
  static std::string rules(const std::vector<std::string>& ips);

  // The reference token from the enable output ("Token : 1234"): the first line whose key
  // is "token" in any case and whose value is ASCII digits only. The token ends up as an
  // argument of a root command, so nothing else is taken for one.
  [[nodiscard]] static std::optional<std::string> enableToken(std::string_view pfctlOutput);
};

// The ingress hosts of iCloud Private Relay.
struct PrivateRelay {
  static constexpr std::array<std::string_view, 2> maskHosts{
      "mask.icloud.com",
      "mask-h2.icloud.com",
  };

  // Lower-cased, then an exact match: no trimming, no trailing-dot removal, no sub-domains.
  static bool isRelayIngress(std::string_view host);
};

}  // namespace zorv
