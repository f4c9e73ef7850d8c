#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv/phone/EnumNames.hpp"
#include "zorv/phone/TamperJournal.hpp"

// The fixed wording of sessions, in one place for the applications, the phone's shield
// screen and their tests: the session screens' labels, what the shield shows over a
// blocked app or site, what the phone discloses before and during a lockdown, and how
// strong its protection is on this device.
//
//   ShieldScreen::copy(ShieldScreen::Subject::app("Mail"),
//                      ShieldScreen::TimeLeft::of(guardedSeconds)).title;  // "1h 47m left"
//   LockdownDisclosure::confirmation(true);
//   StrengthTier::current(hasPin, systemVersion).headline();
namespace zorv {

struct SessionCopy {
  static constexpr std::string_view ready = "Ready to focus";
  static constexpr std::string_view lockDown = "Lock down";
  static constexpr std::string_view lockLength = "Lock";
  static constexpr std::string_view breakLength = "Break";
  static constexpr std::string_view complete = "Session complete";
  static constexpr std::string_view openingBreak = "Opening your break\u2026";
  static constexpr std::string_view takeBreak = "Let's take a break.";
  static constexpr std::string_view pairingScope =
      "Website blocks and Pomodoro schedules sync with updated devices. App selections stay "
      "local.";

  // "One focus block", "0 focus blocks", "12 focus blocks".
  static std::string focusBlocks(std::int64_t count);
  // "BLOCK 02 STARTS 10:30".
  static std::string nextBlock(std::int64_t block, std::string_view at);
};

struct ShieldScreen {
  static constexpr std::string_view primaryButton = "Close";
  // The names the review list shows for a named application and site.
  static constexpr std::string_view sampleApplicationName = "Mail";
  static constexpr std::string_view sampleSiteName = "news.example.com";
  static constexpr std::string_view sampleCategoryName = "Social";

  // What the shield covers, with the name the platform gives it, if any.
  struct Subject {
    enum class Kind { app, appCategory, site, siteCategory };
    Kind kind = Kind::app;
    std::optional<std::string> name;

    static Subject app(std::optional<std::string> name = std::nullopt) {
      return {Kind::app, std::move(name)};
    }
    static Subject appCategory(std::optional<std::string> name = std::nullopt) {
      return {Kind::appCategory, std::move(name)};
    }
    static Subject site(std::optional<std::string> name = std::nullopt) {
      return {Kind::site, std::move(name)};
    }
    static Subject siteCategory(std::optional<std::string> name = std::nullopt) {
      return {Kind::siteCategory, std::move(name)};
    }
    friend bool operator==(const Subject&, const Subject&) = default;
  };

  struct TimeLeft {
    enum class Kind { remaining, served, unreadable, noRecord };
    Kind kind = Kind::noRecord;
    double seconds = 0;  // `remaining` only: the guarded seconds left

    static TimeLeft remaining(double seconds) { return {Kind::remaining, seconds}; }
    static TimeLeft served() { return {Kind::served, 0}; }
    static TimeLeft unreadable() { return {Kind::unreadable, 0}; }
    static TimeLeft noRecord() { return {Kind::noRecord, 0}; }
    // `remaining` while seconds are left, else `served`.
    static TimeLeft of(double guardedSeconds);
    friend bool operator==(const TimeLeft&, const TimeLeft&) = default;
  };

  struct Copy {
    std::string title;
    std::string subtitle;
    std::string primaryButton;
    friend bool operator==(const Copy&, const Copy&) = default;
  };

  enum class ShieldButton {
    primary,
    secondary,
    firstSubmenuItem,
    secondSubmenuItem,
    thirdSubmenuItem
  };
  enum class ShieldButtonOutcome { dismiss };

  // Whole minutes rounded up, at least 1: "1m left", "59m left", "1h left", "1h 47m left".
  // Negative and NaN seconds count as 0.
  static std::string formattedRemaining(double seconds);
  // The subject's trimmed name, or a fallback when it has none or a blank one.
  static std::string phrase(const Subject& subject);
  static Copy copy(const Subject& subject, const TimeLeft& timeLeft);
  // Every text the shield can show, for review: title, subtitle and button for eight
  // sample subjects at four sample times, subjects outermost.
  static std::vector<std::string> allStrings();
};

template <>
struct EnumNames<ShieldScreen::ShieldButton> {
  static constexpr std::array<std::string_view, 5> names{"primary", "secondary", "firstSubmenuItem",
                                                         "secondSubmenuItem", "thirdSubmenuItem"};
};

template <>
struct EnumNames<ShieldScreen::ShieldButtonOutcome> {
  static constexpr std::array<std::string_view, 1> names{"dismiss"};
};

struct LockdownDisclosure {
  static constexpr std::string_view liveNote =
      "It can't be ended early. Force-quitting zorv won't lift it, and restarting your phone "
      "keeps the same end time. Switching off zorv's Screen Time access in Settings does lift "
      "everything \u2014 zorv records when that happens.";
  static constexpr std::string_view liveDeviceWide =
      "Plus every app on this phone: none can be deleted until the timer ends.";
  static constexpr std::string_view sitesCoverage =
      "To block an entire browser, select it under Apps.";
  static constexpr std::string_view appGroupUnavailable =
      "zorv can't reach its shared blocker storage. New sessions can't start. Reopen zorv to "
      "retry; existing blocks are unchanged.";
  static constexpr std::string_view recordUnreadable =
      "zorv can't read this session's record, so the blocks stay on rather than coming off on "
      "a guess. There's no countdown until it can be read again.";
  static constexpr std::string_view recordUnreadableOnStart =
      "zorv can't read your last session's record, so there's no countdown. Existing blocks "
      "stay on, and a new session can't replace them. Reopen zorv to retry.";
  static constexpr std::string_view startRefusedSessionLive =
      "A lockdown was already running on this device, so the one you just set up didn't "
      "start. What's below is the session that's being enforced, and like every session it "
      "ends when its own timer does.";
  static constexpr std::string_view selectionStale =
      "The apps you picked stopped being blocked when zorv's Screen Time access was switched "
      "off \u2014 iOS voids those picks. Sites are still blocked. Pick your apps again to put "
      "them back; mid-session you can only add, never remove.";
  static constexpr std::string_view selectionStaleOnStart =
      "The apps you picked stopped being blocked when zorv's Screen Time access was switched "
      "off \u2014 iOS voids those picks. Choose them again before you lock down.";
  static constexpr std::string_view pickerRatchet =
      "A session is running, so this can only add. Anything already locked stays locked until "
      "the timer ends.";
  static constexpr std::string_view recoveryWithSecondAccount =
      "Screen Time offers this right after you set the passcode. A spare account you'd have "
      "to go and sign into is the difference between a moment's friction and a real pause.";
  static constexpr std::string_view recoveryWithoutSecondAccount =
      "Then use the account this phone is already signed into. Forgot Passcode will reset the "
      "code with a Face ID scan, so it's a speed bump rather than a pause \u2014 and that's the "
      "right trade. Attaching an account you can't sign into would leave every Screen Time "
      "setting on this phone behind a code nobody can recover.";
  static constexpr std::string_view selectionStaleUnapproved =
      "Turn zorv's Screen Time access back on in Settings first \u2014 without it the picker "
      "has nothing to offer.";
  static constexpr std::string_view observedGapNotice =
      "There's a stretch of this session zorv couldn't see whether its own blocks were still "
      "on. zorv recorded the gap as a gap \u2014 it isn't evidence that anything happened.";

  // What a lockdown commits to, told before it starts.
  static std::string confirmation(bool blocksSites);
  // The notice of a recorded tamper; absent for a gap (see observedGapNotice).
  static std::optional<std::string_view> observedNotice(TamperRecord::Kind kind);
  // Every text above, for review, in a fixed order.
  static std::vector<std::string> allStrings();
};

// How strong the phone's protection is here: it needs a minimum system version, and a
// screen-time passcode guards the switch that would lift it.
class StrengthTier {
 public:
  enum Case { full, noPin, belowMinimumOS };

  struct SystemVersion {
    std::int64_t majorVersion = 0;
    std::int64_t minorVersion = 0;
    std::int64_t patchVersion = 0;
    friend auto operator<=>(const SystemVersion&, const SystemVersion&) = default;
  };
  // Asked for the running system's version; tests give their own.
  using SystemVersionProvider = std::function<SystemVersion()>;

  static constexpr SystemVersion minimumOS{26, 4, 0};
  static constexpr SystemVersion verifiedOS{26, 6, 0};
  // "26.4": major and minor.
  static std::string label(const SystemVersion& version);
  static std::string minimumOSLabel() { return label(minimumOS); }
  static std::string verifiedOSLabel() { return label(verifiedOS); }

  struct Verified {
    static constexpr bool passcodeIsWorthSetting = true;
    static const std::string& passcodeGuardsTheSwitch();
  };
  struct Unverified {
    static constexpr std::string_view deletionBlocked =
        "While a session runs, no app on this phone can be deleted \u2014 zorv included. Apple "
        "doesn't guarantee the deletion half, so treat it as friction rather than a wall.";
  };

  constexpr StrengthTier(Case value) : value_(value) {}

  static StrengthTier tier(bool hasPin, bool meetsMinimumOS);
  // tier, with the minimum checked against what `systemVersion` reports.
  static StrengthTier current(bool hasPin, const SystemVersionProvider& systemVersion);

  Case value() const { return value_; }
  std::string_view rawValue() const;
  static std::optional<StrengthTier> fromRawValue(std::string_view text);
  // Only a device without a passcode is offered to set one.
  bool offersSetup() const { return value_ == noPin; }
  std::string_view headline() const;
  std::string badge() const;
  std::string detail() const;

  friend bool operator==(StrengthTier, StrengthTier) = default;

 private:
  Case value_;
};

template <>
struct EnumNames<StrengthTier::Case> {
  static constexpr std::array<std::string_view, 3> names{"full", "noPin", "belowMinimumOS"};
};

}  // namespace zorv
