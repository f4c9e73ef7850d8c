#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zorv/record/Date.hpp"
#include "zorv/record/LockdownState.hpp"

namespace zorv {

// Lengths and the guarded judgement of a session: how long it has run, how long it has
// left and whether it is over, measured on the continuous clock wherever the record
// allows it, so that setting the wall clock forward shortens nothing.
struct Duration {
  static constexpr std::int64_t maxSeconds = 86400;
  static constexpr std::int64_t adoptionGraceSeconds = 300;

  // min(max(x, 1), 86400).
  static std::int64_t clamp(std::int64_t seconds);
  // An end is never moved earlier.
  static Date extendedEnd(std::optional<Date> current, Date requested);

  // Wall clock only.
  static bool isExpired(const LockdownState& state, Date now);
  static double remaining(const LockdownState& state, Date now);

  static double elapsedGuarded(const LockdownState& state,
                               const std::optional<ExpiryAnchor>& anchor, Date nowWall,
                               double nowContinuous, const std::optional<std::string>& bootId);
  static double remainingGuarded(const LockdownState& state,
                                 const std::optional<ExpiryAnchor>& anchor, Date nowWall,
                                 double nowContinuous, const std::optional<std::string>& bootId);
  static bool isExpiredGuarded(const LockdownState& state,
                               const std::optional<ExpiryAnchor>& anchor, Date nowWall,
                               double nowContinuous, const std::optional<std::string>& bootId);
};

// What a restart does to a session: the remaining commitment is carried over (the downtime
// lengthens the lock), or the wall-clock end holds and the time lost is not made up.
enum class RebootPolicy { carryRemainder, preserveEnd };

// Keeps a record's clock marks current: checkpoints while the machine runs, restamps
// after a restart. Each returns the record to write, or nothing when nothing changed.
struct ExpiryGuard {
  static bool indicatesReboot(const LockdownState& state, double nowContinuous,
                              const std::optional<std::string>& bootId);

  static std::optional<LockdownState> checkpointed(const LockdownState& state, double nowContinuous,
                                                   const std::optional<std::string>& bootId);

  static std::optional<LockdownState> restampedAfterReboot(const LockdownState& state, Date nowWall,
                                                           double nowContinuous,
                                                           const std::optional<std::string>& bootId,
                                                           RebootPolicy afterReboot);

  static std::optional<LockdownState> reconciled(const LockdownState& state, Date nowWall,
                                                 double nowContinuous,
                                                 const std::optional<std::string>& bootId,
                                                 RebootPolicy afterReboot);
};

}  // namespace zorv
