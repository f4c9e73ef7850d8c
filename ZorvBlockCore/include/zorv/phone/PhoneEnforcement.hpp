#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorv/record/Date.hpp"
#include "zorv/record/LockdownState.hpp"

// What the phone enforces of a session and when: the sites it can shield, the windows
// its screen-time schedules cover, the local notices it schedules, and the progress ring
// and countdown of the Pomodoro screen. Every function starts from the record and the
// phone's two clocks (`now` on the wall, `continuous` counting through sleep, read by
// PhoneClock), so planning again after a restart gives the same plan.
//
//   for (const auto& window : PhoneEnforcementPolicy::phaseWindows(state, now, continuous))
//     schedule(window.start, window.end);
//   for (const auto& notice : PhoneNotificationPlan::notices(state, now, continuous, true))
//     notify(notice.id, notice.title, notice.body, notice.date);
namespace zorv {

struct PhoneEnforcementPolicy {
  // Host names, not sites: a site and its "www." counterpart count as two.
  static constexpr std::int64_t domainLimit = 50;
  // The shortest window the phone schedules; a nearer end puts the start in the past.
  static constexpr double minimumWindowSeconds = 900;

  struct Window {
    Date start;
    Date end;
    friend bool operator==(const Window&, const Window&) = default;
  };

  // Whether the domains come to at most domainLimit distinct host names.
  static bool accepts(const std::vector<std::string>& domains);
  // At most domainLimit host names; when there are more, the first in alphabetical order
  // are kept, whatever order the domains came in.
  static std::vector<std::string> enforceableDomains(const std::vector<std::string>& domains);

  // Windows for the current Pomodoro segment and the next, in that order; none for a
  // plain session or a finished plan. Each ends on the next whole second.
  static std::vector<Window> phaseWindows(const LockdownState& state, Date now, double continuous);
  // The window up to the session's end; absent unless `remaining` is positive and finite.
  static std::optional<Window> expiryWindow(double remaining, Date now);
};

struct PhoneNotificationPlan {
  struct Notice {
    std::string id;
    std::string title;
    std::string body;
    Date date;  // when the notice is to be shown
    friend bool operator==(const Notice&, const Notice&) = default;
  };

  // The optional "start" notice, one "phase-N" notice per Pomodoro segment still ahead
  // (N the segment's index in the plan), and "complete"; nothing once the session is over.
  static std::vector<Notice> notices(const LockdownState& state, Date now, double continuous,
                                     bool announceStart);
};

struct PhonePomodoroPresentation {
  // How far the current segment has run, 0...1; absent for a plain session or a finished
  // plan.
  static std::optional<double> phaseProgress(const LockdownState& state, Date now,
                                             double continuous);
  // Whole seconds to show, rounded up: to the end of the current Pomodoro segment, but
  // never past the session's end; 0 once over.
  static std::int64_t remaining(const LockdownState& state, Date now, double continuous);
};

}  // namespace zorv
