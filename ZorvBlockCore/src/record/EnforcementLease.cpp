/*
 * Grants a short permission to enforce one session, tied to a generation number and an end time
 * that update must keep renewing.
 */
#include "zorv/record/EnforcementLease.hpp"

#include <algorithm>

namespace zorv {

std::string EnforcementLease::identityOf(const std::string& sessionSig,
                                         const std::vector<std::string>& domains) {
  std::string identity = sessionSig + "|";
  for (std::size_t i = 0; i < domains.size(); ++i) {
    if (i > 0) identity += ',';
    identity += domains[i];
  }
  return identity;
}

void EnforcementLease::update(bool newActive, const std::string& newIdentity, double now,
                              double validFor) {
  // Renewing an unchanged lease keeps its generation; any change makes numbers handed out earlier
  // fail in permits.
  if (newActive != active || newIdentity != identity) ++generation;
  active = newActive;
  identity = newIdentity;
  // Never more than ten seconds ahead; a negative or NaN validity grants nothing.
  until = now + (validFor >= 0 ? std::min(validFor, maxValidFor) : 0.0);
}

bool EnforcementLease::permits(std::uint64_t g, double now) const {
  return active && g == generation && now < until;
}

void EnforcementLease::invalidate() {
  active = false;
  // The new generation keeps old holders out even after a later update activates the lease again.
  ++generation;
  until = 0;
}

}  // namespace zorv
