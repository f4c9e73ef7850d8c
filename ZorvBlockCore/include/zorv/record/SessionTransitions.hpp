#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorv/record/Date.hpp"
#include "zorv/record/LockdownState.hpp"
#include "zorv/sync/SyncRecords.hpp"

namespace zorv {

// How one session record joins another. A running session only widens: its end only
// moves later, its domains only grow, and its commitment grows by exactly the time its
// end moved.
struct SessionRatchet {
  class Merge {
   public:
    struct Merged {
      LockdownState record;
      friend bool operator==(const Merged&, const Merged&) = default;
    };
    // The incoming record belongs to another session; the live one stays as it is.
    struct Refused {
      LockdownState live;
      std::string incomingSessionId;
      friend bool operator==(const Refused&, const Refused&) = default;
    };

    static Merge merged(LockdownState record) { return Merge(Merged{std::move(record)}); }
    static Merge refused(LockdownState live, std::string incomingSessionId) {
      return Merge(Refused{std::move(live), std::move(incomingSessionId)});
    }

    // The merged record, or the untouched live one when refused.
    const LockdownState& record() const;
    bool wasRefused() const { return std::holds_alternative<Refused>(value_); }
    const std::variant<Merged, Refused>& value() const { return value_; }

    friend bool operator==(const Merge&, const Merge&) = default;

   private:
    explicit Merge(std::variant<Merged, Refused> value) : value_(std::move(value)) {}
    std::variant<Merged, Refused> value_;
  };

  class Start {
   public:
    static Start started(LockdownState record) {
      return Start(std::move(record), /*refused=*/false);
    }
    static Start refused(LockdownState live) { return Start(std::move(live), /*refused=*/true); }

    // The record to enforce either way: the started one, or the live one that refused it.
    const LockdownState& enforce() const { return record_; }
    bool wasRefused() const { return refused_; }

    friend bool operator==(const Start&, const Start&) = default;

   private:
    Start(LockdownState record, bool refused) : record_(std::move(record)), refused_(refused) {}
    LockdownState record_;
    bool refused_;
  };

  static Merge merging(const LockdownState& incoming, const std::optional<LockdownState>& live);

  // A fresh record at (nowWall, nowContinuous): a Pomodoro plan's length when cycles are
  // given, else the duration clamped to 1...86400 seconds.
  static LockdownState started(const std::vector<std::string>& domains,
                               std::int64_t durationSeconds,
                               std::optional<std::int64_t> pomodoroCycles,
                               const PomodoroTiming& pomodoroTiming, Date nowWall,
                               double nowContinuous, const std::string& sessionId);

  static Start starting(const std::vector<std::string>& domains, std::int64_t durationSeconds,
                        std::optional<std::int64_t> pomodoroCycles,
                        const PomodoroTiming& pomodoroTiming, Date nowWall, double nowContinuous,
                        const std::optional<LockdownState>& against, const std::string& sessionId);

  static LockdownState applying(const LockdownState& incoming,
                                const std::optional<LockdownState>& live);
};

// How large a session a request may make. Sized so that every request and every reply of a
// session at the bound, its names of the longest length allowed, fits in one frame of the
// daemon's socket: a status reply lists every name with its "www." form, a sync snapshot
// is that JSON again in base64.
struct SessionBound {
  // Sites, a name and its "www." form counting once.
  static constexpr std::size_t maxSites = 20000;
  // The longest host name DNS can resolve; a "www." form may be four characters longer.
  static constexpr std::size_t maxNameLength = 253;

  enum class Excess { none, tooManySites, nameTooLong };

  // The sites among normalised names: each name with one leading "www." dropped, once.
  static std::size_t siteCount(const std::vector<std::string>& names);
  // Whether `next` may replace `live`. A request never grows a session past the bound; a
  // record stored past it by an older build is still taken as it is, and a request that
  // adds no name to it (a later end, say) still goes through.
  static Excess excess(const LockdownState& next, const std::optional<LockdownState>& live);
};

// The daemon's session requests. Each returns the record to store, or nothing when there
// is nothing to change.
struct DaemonSession {
  [[nodiscard]] static std::optional<LockdownState> started(
      const std::vector<std::string>& domains, std::int64_t durationSeconds,
      const std::optional<LockdownState>& existing, Date nowWall, double nowContinuous,
      const std::optional<std::string>& bootId);

  [[nodiscard]] static std::optional<LockdownState> startedPomodoro(
      const std::vector<std::string>& domains, std::int64_t cycles, const PomodoroTiming& timing,
      Date nowWall, double nowContinuous, const std::optional<std::string>& bootId);

  [[nodiscard]] static std::optional<LockdownState> addingDomains(
      const std::vector<std::string>& domains, const LockdownState& record);

  // Whether a session from the server joins the local one, and how.
  [[nodiscard]] static std::optional<SessionRatchet::Merge> adoptingSyncSession(
      const SyncSession& session, const std::optional<LockdownState>& existing,
      bool localRecordIsUnreadable, Date nowWall, double nowContinuous,
      const std::optional<std::string>& bootId);
};

// The one-site addition offered while a lockdown runs.
struct AddSiteWhileLocked {
  struct RejectionMessage {
    std::string description;
    friend bool operator==(const RejectionMessage&, const RejectionMessage&) = default;
  };

  // A record to merge into `live` through SessionRatchet::merging, or why the text is
  // not a site.
  using Outcome = std::variant<LockdownState, RejectionMessage>;

  static constexpr std::string_view exampleHost = "example.com";

  static Outcome recordToMerge(std::string_view text, const LockdownState& live);
};

}  // namespace zorv
