#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv/blocking/BoundedCommand.hpp"

namespace zorv {

// The packet rules that feed the queue, one iptables command a line. Outbound only: the
// kernel marks a new TCP connection itself, from its SYN, as under inspection when its port
// is one whose first bytes can name a host and as allowed otherwise; only a SYN that may
// carry bytes (TCP Fast Open) goes to the queue. A connection under inspection sends its
// packets through the queue until it is judged, each carrying back from the mark whether
// its peek has begun, the first of them also that it is the first; the verdict the filter
// gives is kept as the connection's mark, so an allowed connection leaves the queue and a
// dropped one is reset at its next packet. Of UDP to port 443 only QUIC's long-header
// packets go to the queue, whatever their connection's mark; a stopped QUIC connection's
// packets are refused.
//
// The filter loads and removes them itself, so that its service needs no shell:
//
//   const auto outcome = QueueRules::load(7366, SystemRuleRunner{}, {.ipv6 = hasIpv6});
//   if (!outcome.ok) std::cerr << outcome.error << '\n';
//
// Each line is split at its blanks into the tool's name and its arguments (a word in double
// quotes loses them, as in a shell), and the runner decides where that tool lives.
struct QueueRules {
  static constexpr const char* chain = "ZORV_FILTER";
  static constexpr std::string_view ipv4Tool = "iptables-legacy";
  static constexpr std::string_view ipv6Tool = "ip6tables-legacy";
  // The TCP options of Fast Open, whose SYN may carry the connection's first bytes.
  static constexpr int fastOpenOption = 34;
  static constexpr int experimentalOption = 254;
  // The TCP header lengths, in 32-bit words, of a packet without bytes that stays in the
  // kernel: no options, and the timestamps Linux puts on every segment by default.
  static constexpr std::array<int, 2> bytelessHeaderWords{5, 8};
  // Jump rules taken away by one removal at most: hand-loaded rules may have piled up
  // several, and a tool that claims every delete worked must not keep us looping.
  static constexpr int maxJumpRemovals = 64;

  static std::vector<std::string> install(std::uint16_t queue);
  static std::vector<std::string> remove();
  // The jumps earlier builds added (TCP only), which a load or an unload also takes away.
  static std::vector<std::string> earlierJumpRemovals();

  // Runs one line, given as its words: the tool's name first.
  using Runner = std::function<BoundedCommand::Result(const std::vector<std::string>& words)>;

  // The address families whose rules are loaded and removed.
  struct Families {
    bool ipv4 = true;
    bool ipv6 = true;
  };

  struct Outcome {
    bool ok = true;
    // One line naming the command that failed and how, empty on success.
    std::string error;

    friend bool operator==(const Outcome&, const Outcome&) = default;
  };

  // Leaves a family's rules alone when they are already exactly ours (the chain holds just
  // the rules `install(queue)` adds and OUTPUT just one jump into it, first): taking them
  // away, even for a moment, can let the kernel stop tracking connections, and a
  // connection tracked from its middle escapes the queue. Otherwise takes away whatever an
  // earlier run left (a filter killed outright never removed its rules), then runs the
  // install lines in order. Fails without installing anything when the old rules cannot be
  // taken away; when an install line fails, what was installed is taken away again and the
  // error names that line.
  [[nodiscard]] static Outcome load(std::uint16_t queue, const Runner& run, Families families);

  // The commands that list what a family's tool holds in our chain and in OUTPUT.
  static std::vector<std::string> listings(std::string_view tool);

  // Whether those listings (the tool's `-S` output, read as it prints rules: `--syn` as
  // its flags, `-m tcp` added before the first TCP option) show exactly the rules `install(queue)`
  // adds for `tool`. Anything it does not know, a line cut short included, counts as not ours.
  static bool areExactlyOurs(std::uint16_t queue, std::string_view tool,
                             std::string_view chainListing, std::string_view outputListing);

  // Whether the rules stay after the filter's service ended with `serviceResult` (what
  // systemd passes its ExecStopPost as $SERVICE_RESULT): only after a death, when the
  // service brings the filter back at once, never after a requested stop ("success") or
  // when nothing says how it ended.
  static bool keptAfter(const char* serviceResult);

  // Removes every jump into the chain, then the chain. A rule or chain that is already
  // gone counts as removed; any other failure is reported, after the remaining lines have
  // still been tried, and means something of ours may be left.
  [[nodiscard]] static Outcome unload(const Runner& run, Families families);

  static std::vector<std::string> words(std::string_view line);
};

// Runs rule lines on this machine through BoundedCommand: never a shell, never the search
// path. The tool is taken from the first of `directories` that holds it as a regular
// executable file owned by root and writable by no one else; a tool found nowhere counts
// as not started (status -1) with a line saying so as its output.
class SystemRuleRunner {
 public:
  // iptables waits for the xtables lock while another program changes rules.
  static constexpr double timeout = 5.0;
  static constexpr std::size_t outputLimit = 65536;

  SystemRuleRunner() = default;
  explicit SystemRuleRunner(std::vector<std::string> directories)
      : directories_(std::move(directories)) {}

  [[nodiscard]] BoundedCommand::Result operator()(const std::vector<std::string>& words) const;

  // The tool's absolute path, or nothing when no directory holds a trustworthy copy.
  [[nodiscard]] std::optional<std::string> toolPath(std::string_view tool) const;

 private:
  std::vector<std::string> directories_{"/usr/sbin", "/sbin"};
};

}  // namespace zorv
