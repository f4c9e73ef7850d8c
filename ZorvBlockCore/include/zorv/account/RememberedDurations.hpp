#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "zorv/net/HttpTransport.hpp"
#include "zorv/storage/UserDefaults.hpp"
#include "zorv/sync/SyncRecords.hpp"

namespace zorv {

// The lengths the user last chose: a plain lock's minutes and the Pomodoro schedule.
struct RememberedDurations {
  static constexpr std::int64_t minTimerMinutes = 1;
  static constexpr std::int64_t maxTimerMinutes = 1440;

  std::optional<std::int64_t> timerMinutes;
  std::optional<SyncSchedule> pomodoro;

  // Minutes absent or in 1...1440, and a schedule absent or valid.
  bool isValid() const;
  // Field by field, `newer`'s value where it has one, else this one's.
  RememberedDurations merging(const RememberedDurations& newer) const;

  // {"timerMinutes": n, "pomodoro": {...}}, absent fields left out.
  nlohmann::ordered_json toJson() const;
  std::string encode() const;
  // Throws DecodingError: a mistyped member, or a schedule that is not valid, fails the
  // whole record. A missing member (or null) is absent.
  static RememberedDurations fromJson(const nlohmann::json& value);
  static RememberedDurations decode(std::string_view text);

  friend bool operator==(const RememberedDurations&, const RememberedDurations&) = default;
};

// Carries the remembered durations of the signed-in account to and from the server's
// preferences. A change waits in the user's defaults, under the account's pending key,
// until a sync has handed exactly those bytes to the server, so it survives being offline.
//
//   RememberedDurationsSync::record({.timerMinutes = 45}, token, accountIdOf, defaults);
//   if (auto server = RememberedDurationsSync::sync(tokenNow, accountIdOf, defaults, http))
//     show(*server);
struct RememberedDurationsSync {
  using TokenProvider = std::function<std::optional<std::string>()>;
  // The signed-in account a bearer token belongs to; absent counts as signed out.
  using AccountIdOf = std::function<std::optional<std::string>(const std::string& token)>;

  static constexpr std::string_view pendingKeyPrefix = "zorv.rememberedDurations.pending.";
  static constexpr int timeoutSeconds = 10;

  static std::string pendingKey(std::string_view accountId);

  // Merges a valid `value` into the account's pending entry (its present fields replace
  // the pending ones) in one locked change of `defaults`. Does nothing for an invalid
  // value or without a signed-in account. Throws SecureStoreError when the entry cannot
  // be written.
  static void record(const RememberedDurations& value, const std::optional<std::string>& token,
                     const AccountIdOf& accountIdOf, UserDefaults& defaults);

  // Sends the pending entry (PUT) or, with none, asks for the server's (GET), on the
  // caller's thread, and returns the server's valid preferences. The entry is removed only
  // when it still holds exactly the bytes the server took; one that changed meanwhile is
  // sent once more. Absent for every failure, and at once, without a request, while
  // another sync of this process runs.
  [[nodiscard]] static std::optional<RememberedDurations> sync(const TokenProvider& token,
                                                               const AccountIdOf& accountIdOf,
                                                               UserDefaults& defaults,
                                                               HttpTransport& transport);
};

}  // namespace zorv
