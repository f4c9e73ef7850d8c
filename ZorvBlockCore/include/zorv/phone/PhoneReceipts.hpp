#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "zorv/phone/EnumNames.hpp"
#include "zorv/record/Date.hpp"
#include "zorv/record/LockdownState.hpp"
#include "zorv/storage/PropertyList.hpp"
#include "zorv/sync/SyncRecords.hpp"

// Three small rule sets of the phone: the receipt it keeps for a Pomodoro break it has
// scheduled (and whether a session may resume from it), what the server's answer to its
// background-sync registration means, and whether the server's copy covers the local
// session.
//
//   records["zorv.phase"] = PhoneScheduleReceipt::fields(
//       PhoneScheduleReceipt::identity(state), continuous + breakLeft);
//   PhoneScheduleReceipt::canResume(state, records, now, continuous);
//   PhonePushReadiness::classify(200, reply).notice();
//   PhoneSyncStatus::message(local, server);
namespace zorv {

struct PhoneScheduleReceipt {
  // The record names canResume consults, in this order.
  static constexpr std::string_view phaseRecordName = "zorv.phase";
  static constexpr std::string_view resumeRecordName = "zorv.resume";
  // How far a receipt's deadline may lie from the expected one, inclusive, in seconds.
  static constexpr double deadlineTolerance = 1.0;

  // "<session identifier or legacy>:<anchor's continuous start or -1.0>", the number as
  // its shortest decimal with a point: "abc:1200.0", "legacy:-1.0".
  static std::string identity(const LockdownState& state);
  // {"identity": identity, "deadline": deadline}, the deadline a continuous-clock reading.
  static PropertyList::Dictionary fields(const std::string& identity, double deadline);
  // False for a missing entry or one of another type.
  static bool matches(const PropertyList::Dictionary& record, std::string_view identity,
                      double deadline);
  // Always for a plain session; for a Pomodoro only in a break, and only when one of the
  // two records (by name in `records`) is this session's receipt for this break.
  static bool canResume(const LockdownState& state, const PropertyList::Dictionary& records,
                        Date now, double continuous);
};

class PhonePushReadiness {
 public:
  enum Case { ready, registeredUnverified, serverUnavailable, retry, accountRequired, rejected };

  // Shown when the server refuses the phone's account (a 401 or 403 reply).
  static constexpr std::string_view accountRequiredNotice =
      "Background sync needs you signed in. Sign in to zorv again and it will register this "
      "iPhone.";

  constexpr PhonePushReadiness(Case value) : value_(value) {}

  // `status` is absent when no reply came; `json` is the body's top-level object, absent
  // when there is none (a body that is not an object counts as none).
  static PhonePushReadiness classify(std::optional<std::int64_t> status,
                                     const std::optional<nlohmann::json>& json);
  static std::optional<PhonePushReadiness> fromRawValue(std::string_view text);

  Case value() const { return value_; }
  std::string_view rawValue() const;
  // What to tell the user; absent when all is well.
  std::optional<std::string_view> notice() const;

  friend bool operator==(PhonePushReadiness, PhonePushReadiness) = default;

 private:
  Case value_;
};

template <>
struct EnumNames<PhonePushReadiness::Case> {
  static constexpr std::array<std::string_view, 6> names{
      "ready", "registeredUnverified", "serverUnavailable", "retry", "accountRequired", "rejected"};
};

struct PhoneSyncStatus {
  // Whether the server's session is this one, ends no more than a millisecond earlier,
  // runs the same schedule and blocks at least the same domains.
  static bool covers(const LockdownState& local, const std::optional<SyncSession>& server);
  // The status line under the session.
  static std::string message(const std::optional<LockdownState>& local,
                             const std::optional<SyncSession>& server);
};

}  // namespace zorv
