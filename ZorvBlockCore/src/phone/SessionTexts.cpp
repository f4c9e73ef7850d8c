/*
 * Builds the text the phone shows about sessions: block counts, the shield shown over a locked app
 * or site, the notices about a lockdown, and how strong the protection is. For the shield,
 * TimeLeft::of turns guarded seconds into a state, and copy picks title and subtitle for it, using
 * formattedRemaining and phrase. StrengthTier::current compares the system version with the
 * minimum and hands the answer to tier; headline, badge and detail then read the stored case. No
 * function changes shared state, apart from one sentence built on first use.
 */
#include "zorv/phone/SessionTexts.hpp"

#include <cmath>

#include "WholeNumber.hpp"
#include "zorv/bridge/PomodoroLedger.hpp"
#include "zorv/text/Unicode.hpp"

namespace zorv {

// ---------------------------------------------------------------------------------------
// SessionCopy

std::string SessionCopy::focusBlocks(std::int64_t count) {
  // Only exactly 1 takes the singular, so 0 gives "0 focus blocks".
  return count == 1 ? "One focus block" : std::to_string(count) + " focus blocks";
}

std::string SessionCopy::nextBlock(std::int64_t block, std::string_view at) {
  return "BLOCK " + PomodoroLedger::two(block) + " STARTS " + std::string(at);
}

// ---------------------------------------------------------------------------------------
// ShieldScreen

ShieldScreen::TimeLeft ShieldScreen::TimeLeft::of(double guardedSeconds) {
  // Zero, negative and NaN all fail the comparison and count as served, so a countdown made here
  // has time left on it.
  return guardedSeconds > 0 ? remaining(guardedSeconds) : served();
}

std::string ShieldScreen::formattedRemaining(double seconds) {
  const double counted = seconds > 0 ? seconds : 0;  // NaN too
  // Rounds up, so 61 seconds reads "2m left", and never shows less than one minute, so 0 reads "1m
  // left". The saturating conversion keeps an infinite or huge input from being an undefined cast.
  const std::int64_t minutes = std::max<std::int64_t>(saturatingInt64(std::ceil(counted / 60)), 1);
  if (minutes < 60) return std::to_string(minutes) + "m left";
  // From an hour on, the minutes are split: 6420 seconds is 107 minutes and gives "1h 47m left".
  // 3541 seconds rounds up to 60 minutes, which gives "1h left" without a zero minute part.
  const std::string hours = std::to_string(minutes / 60) + "h";
  if (minutes % 60 == 0) return hours + " left";
  return hours + " " + std::to_string(minutes % 60) + "m left";
}

std::string ShieldScreen::phrase(const Subject& subject) {
  // A missing name and one made only of whitespace end up the same: both are empty after trimming
  // and take the generic wording. The view points into subject, so each branch copies it into a
  // string before returning.
  const std::string_view name =
      Unicode::trimmingWhitespaceAndNewlines(subject.name ? std::string_view(*subject.name) : "");
  const bool named = !name.empty();
  switch (subject.kind) {
    case Subject::Kind::app:
      return named ? std::string(name) : "this app";
    case Subject::Kind::site:
      return named ? std::string(name) : "this site";
    case Subject::Kind::appCategory:
      // A category named "Games" becomes "everything under Games". The phrase has to fit between
      // "You locked " and " down" in the subtitle that copy builds.
      return named ? "everything under " + std::string(name) : "this whole category of apps";
    case Subject::Kind::siteCategory:
      return named ? "everything under " + std::string(name) : "this whole category of sites";
  }
  return "this app";
}

// Only the remaining state uses the subject; the other states read the same for whatever was
// locked. The button is the same in every state.
ShieldScreen::Copy ShieldScreen::copy(const Subject& subject, const TimeLeft& timeLeft) {
  const std::string button(primaryButton);
  switch (timeLeft.kind) {
    case TimeLeft::Kind::remaining:
      // A remaining state built directly with 0 seconds would still read "1m left" here.
      // TimeLeft::of is what sends such values to the served text.
      return {formattedRemaining(timeLeft.seconds),
              "You locked " + phrase(subject) +
                  " down. zorv can't end a session early; the block lifts on its own when the "
                  "timer runs out.",
              button};
    case TimeLeft::Kind::served:
      return {"Time's up",
              "This session's timer has run out. zorv lifts the blocks the next time it runs in "
              "the background, or the moment you open it.",
              button};
    case TimeLeft::Kind::unreadable:
      return {"Still locked", std::string(LockdownDisclosure::recordUnreadable), button};
    case TimeLeft::Kind::noRecord:
      // Leaves the switch for the text at the end, which also serves a kind outside the listed
      // values, so the function always returns a full copy.
      break;
  }
  return {"Still locked",
          "zorv has no record of a session on this phone, so there's no countdown to show. Open "
          "zorv and it takes these blocks off if nothing is running.",
          button};
}

// Runs every pairing of the sample subjects and times through copy, so the list holds the text as
// it is really shown. With 8 subjects, 4 times and 3 strings each it has 96 entries, many of them
// repeats. A new subject kind or time state must be added to the arrays by hand.
std::vector<std::string> ShieldScreen::allStrings() {
  const std::string app(sampleApplicationName);
  const std::string site(sampleSiteName);
  const std::string category(sampleCategoryName);
  const Subject subjects[] = {
      Subject::app(app),
      Subject::app(),
      Subject::appCategory(category),
      Subject::appCategory(),
      Subject::site(site),
      Subject::site(),
      Subject::siteCategory(category),
      Subject::siteCategory(),
  };
  // 6420 seconds takes the longest path in formattedRemaining, with both hours and minutes.
  const TimeLeft times[] = {TimeLeft::remaining(6420), TimeLeft::served(), TimeLeft::unreadable(),
                            TimeLeft::noRecord()};
  std::vector<std::string> texts;
  for (const Subject& subject : subjects) {
    for (const TimeLeft& time : times) {
      Copy shown = copy(subject, time);
      texts.push_back(std::move(shown.title));
      texts.push_back(std::move(shown.subtitle));
      texts.push_back(std::move(shown.primaryButton));
    }
  }
  return texts;
}

// ---------------------------------------------------------------------------------------
// LockdownDisclosure

std::string LockdownDisclosure::confirmation(bool blocksSites) {
  // The first part is made a std::string because two literals can't be joined with +. The rule on
  // deleting apps is stated in both variants, and ShieldPlan::forSession likewise denies removal
  // in focus and in breaks; only the Private Browsing sentence depends on blocksSites.
  return std::string(
             "It can't be ended early. Force-quitting zorv won't lift it, and restarting your "
             "phone keeps the same end time.\n\nWhile it runs, ") +
         (blocksSites ? "no app on this phone can be deleted \u2014 not only zorv \u2014 and "
                        "Safari's Private Browsing is off."
                      : "no app on this phone can be deleted \u2014 not only zorv.");
}

// Gives a notice for the same kinds that TamperRecord::isChargeable accepts. The two kinds that
// only say something could not be read give none, so a gap in observation is not worded as an act.
// The views point at literals and stay valid.
std::optional<std::string_view> LockdownDisclosure::observedNotice(TamperRecord::Kind kind) {
  switch (kind) {
    case TamperRecord::Kind::authorizationRevoked:
      return "zorv's Screen Time access was switched off during this session. zorv recorded it.";
    case TamperRecord::Kind::shieldsCleared:
      return "zorv's blocks were taken off during this session. zorv recorded it.";
    case TamperRecord::Kind::authorizationUnknown:
    case TamperRecord::Kind::shieldsUnreadable:
      break;
  }
  return std::nullopt;
}

std::vector<std::string> LockdownDisclosure::allStrings() {
  // This list is kept by hand, so a new constant has to be added here. The notices by kind are
  // collected by the loop below and follow observedNotice on their own.
  std::vector<std::string> texts{
      confirmation(true),
      confirmation(false),
      std::string(liveNote),
      std::string(liveDeviceWide),
      std::string(sitesCoverage),
      std::string(appGroupUnavailable),
      std::string(recordUnreadable),
      std::string(recordUnreadableOnStart),
      std::string(startRefusedSessionLive),
      std::string(selectionStale),
      std::string(selectionStaleUnapproved),
      std::string(selectionStaleOnStart),
      std::string(pickerRatchet),
      std::string(recoveryWithSecondAccount),
      std::string(recoveryWithoutSecondAccount),
      std::string(observedGapNotice),
  };
  for (TamperRecord::Kind kind : allCases<TamperRecord::Kind>())
    if (const auto notice = observedNotice(kind)) texts.emplace_back(*notice);
  return texts;
}

// ---------------------------------------------------------------------------------------
// StrengthTier

namespace {

// Ends in a space: the rest of the detail follows on.
std::string leadIn() {
  return std::string(StrengthTier::Unverified::deletionBlocked) +
         " But switching off its Screen Time access in Settings lifts that block too. ";
}

}  // namespace

std::string StrengthTier::label(const SystemVersion& version) {
  return std::to_string(version.majorVersion) + "." + std::to_string(version.minorVersion);
}

const std::string& StrengthTier::Verified::passcodeGuardsTheSwitch() {
  // Built on the first call and kept, so the returned reference stays valid after the call.
  static const std::string text =
      "On iOS " + minimumOSLabel() +
      " and later, the Screen Time passcode stands in front of that switch \u2014 tested on iOS " +
      verifiedOSLabel() +
      ", which demanded it. It's four digits you chose, so it's a price rather than a lock.";
  return text;
}

StrengthTier StrengthTier::tier(bool hasPin, bool meetsMinimumOS) {
  // The version test comes first: a passcode on an older system still gives belowMinimumOS,
  // because the passcode is described as guarding the switch only from the minimum version on.
  if (!meetsMinimumOS) return belowMinimumOS;
  return hasPin ? full : noPin;
}

StrengthTier StrengthTier::current(bool hasPin, const SystemVersionProvider& systemVersion) {
  // The comparison is inclusive, so a phone exactly on the minimum version passes. The version is
  // asked for on each call.
  return tier(hasPin, systemVersion() >= minimumOS);
}

std::string_view StrengthTier::rawValue() const { return zorv::rawValue(value_); }

std::optional<StrengthTier> StrengthTier::fromRawValue(std::string_view text) {
  const auto value = zorv::fromRawValue<Case>(text);
  // Text that names no case gives nullopt rather than a default tier, which leaves the fallback to
  // the caller.
  if (!value) return std::nullopt;
  return StrengthTier(*value);
}

std::string_view StrengthTier::headline() const {
  switch (value_) {
    case full:
      return "Strongest";
    case noPin:
      return "Good";
    case belowMinimumOS:
      break;
  }
  return "Limited on this iOS version";
}

std::string StrengthTier::badge() const {
  // The lowest tier leaves the switch, so its text doubles as the fallback. headline and detail
  // follow the same pattern.
  switch (value_) {
    case full:
      return "PASSCODE CONFIRMED";
    case noPin:
      return "NO PASSCODE";
    case belowMinimumOS:
      break;
  }
  return "IOS " + minimumOSLabel() + "+";
}

std::string StrengthTier::detail() const {
  switch (value_) {
    case full:
      return leadIn() + Verified::passcodeGuardsTheSwitch() + " You've set that passcode.";
    case noPin:
      // Leaves out the sentence about the passcode guarding the switch, since there is no passcode
      // to speak of here.
      return leadIn() + "With no Screen Time passcode, nothing guards that switch.";
    case belowMinimumOS:
      break;
  }
  return leadIn() + Verified::passcodeGuardsTheSwitch() +
         " This iPhone is on an older version, so nothing guards it.";
}

}  // namespace zorv
