#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorv {

// A short-lived, generation-checked permission to enforce. A caller takes the
// generation when it decides to act and asks `permits` with it right before each action,
// so a change of subject, an invalidation or the lapse of the lease stops it.
struct EnforcementLease {
  static constexpr double maxValidFor = 10.0;

  std::uint64_t generation = 0;  // wraps around
  std::string identity;
  bool active = false;
  double until = 0;

  // What a lease for a session stands for: its signature, "|", and its domains joined with
  // "," ("500.0|250.5|a.com,b.com"); a change of either is a new subject.
  static std::string identityOf(const std::string& sessionSig,
                                const std::vector<std::string>& domains);

  void update(bool active, const std::string& identity, double now, double validFor);
  bool permits(std::uint64_t generation, double now) const;
  void invalidate();
};

}  // namespace zorv
