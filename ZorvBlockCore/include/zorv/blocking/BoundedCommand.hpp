#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zorv/record/Clocks.hpp"

namespace zorv {

// Runs one external program with a hard deadline and a cap on the output it keeps, so
// that a hanging tool cannot stall the daemon's state queue. No shell and no search path:
// the program file is started directly and each argument reaches it as one word, as is.
struct BoundedCommand {
  struct Result {
    // The exit status, or the number of the signal that ended the child; -1 when the
    // program could not be started or the deadline passed.
    std::int32_t status = -1;
    // At most the output limit in bytes, as UTF-8 with every invalid sequence (a character
    // cut at the limit included) replaced by U+FFFD.
    std::string output;
    // The child was still running at the deadline.
    bool timedOut = false;

    friend bool operator==(const Result&, const Result&) = default;
  };

  // Blocks for at most about max(timeout, 0.01) seconds (at most 1e9) plus 0.1 seconds of
  // termination grace (SIGTERM, then SIGKILL) plus one second for the killed child to go,
  // and never throws. Standard error joins the captured output when `includingErrors`,
  // else goes to /dev/null; standard input is /dev/null. The child is reaped before this
  // returns, or, when it cannot die yet (uninterruptible sleep), by a background thread
  // as soon as it does. Every deadline is counted on the uptime of `clocks`, so a
  // wall-clock change moves none.
  [[nodiscard]] static Result run(const std::string& program,
                                  const std::vector<std::string>& arguments, double timeout,
                                  bool includingErrors, std::size_t outputLimit,
                                  const Clocks& clocks = systemClocks());

  // Whom a child runs as: its user, primary group and supplementary groups.
  struct Identity {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::vector<std::uint32_t> groups;
  };

  // The same, with the child's ids set to `identity` before the program starts; it gets
  // only "PATH=/usr/bin:/bin" for an environment and "/" as its working directory. A child
  // whose ids cannot be set never starts the program (-1). Changing ids needs root; a
  // caller that already runs as that user (other than root) keeps its ids.
  [[nodiscard]] static Result runAs(const Identity& identity, const std::string& program,
                                    const std::vector<std::string>& arguments, double timeout,
                                    bool includingErrors, std::size_t outputLimit,
                                    const Clocks& clocks = systemClocks());
};

// Runs a lookup for many names in parallel on a shared pool of at most four workers and
// returns the distinct values that arrived by the deadline, in no particular order.
// Lookups still queued at the deadline never run; one already running is not interrupted,
// and what it finds afterwards is dropped. `lookup` must be callable from several threads
// at once; a lookup that throws counts as finding nothing. The deadline is counted on the
// uptime of `clocks`.
struct BoundedLookup {
  static constexpr std::size_t maxConcurrentLookups = 4;

  static std::vector<std::string> resolve(
      const std::vector<std::string>& names, double timeout,
      std::function<std::vector<std::string>(const std::string&)> lookup,
      const Clocks& clocks = systemClocks());
};

}  // namespace zorv
