/*
 * Pins the wording and the text-building rules of the phone's session screens, the shield shown
 * over blocked apps and sites, the lockdown disclosures and the strength tiers. Fixed texts are
 * compared literally; computed ones run through small case tables that mix ordinary values with
 * edges such as zero, negative, NaN and infinite seconds. The shield tests share one table of
 * rows, used both for single copies and to rebuild the full list of strings. Lists are compared
 * position by position, so adding, dropping or reordering a text means changing the expected list
 * too.
 */
#include "zorv/phone/SessionTexts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zorv {
namespace {

using Subject = ShieldScreen::Subject;
using TimeLeft = ShieldScreen::TimeLeft;
using Strings = std::vector<std::string>;

// Infinity stands for a duration with no upper bound, which the remaining-time text must still
// turn into whole hours and minutes.
constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN makes every ordered comparison false, so a range check written the wrong way round would let
// it through; the time tests pass it in for that reason.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The texts below are written as the user reads them, with the dash and the ellipsis as
// characters, so that a wrong escape in the code shows.

// ---------------------------------------------------------------------------------------
// SessionCopy

TEST(SessionCopyTest, Labels) {
  EXPECT_EQ(SessionCopy::ready, "Ready to focus");
  EXPECT_EQ(SessionCopy::lockDown, "Lock down");
  EXPECT_EQ(SessionCopy::lockLength, "Lock");
  EXPECT_EQ(SessionCopy::breakLength, "Break");
  EXPECT_EQ(SessionCopy::complete, "Session complete");
  // The ellipsis is a single character here, so three full stops in the code would fail the
  // comparison.
  EXPECT_EQ(SessionCopy::openingBreak, "Opening your break…");
  EXPECT_EQ(SessionCopy::takeBreak, "Let's take a break.");
  EXPECT_EQ(SessionCopy::pairingScope,
            "Website blocks and Pomodoro schedules sync with updated devices. App selections "
            "stay local.");
}

TEST(SessionCopyTest, FocusBlocksAndNextBlock) {
  // Exactly one block is spelled out as a word in the singular. Every other count here, zero and
  // negative included, is printed in digits with the plural.
  EXPECT_EQ(SessionCopy::focusBlocks(1), "One focus block");
  EXPECT_EQ(SessionCopy::focusBlocks(0), "0 focus blocks");
  EXPECT_EQ(SessionCopy::focusBlocks(12), "12 focus blocks");
  EXPECT_EQ(SessionCopy::focusBlocks(-1), "-1 focus blocks");
  // The block number is padded to two digits, so 2 becomes "02" while 12 stays as it is. The start
  // time is inserted as given, whether it is a 24-hour time or carries "PM".
  EXPECT_EQ(SessionCopy::nextBlock(2, "10:30"), "BLOCK 02 STARTS 10:30");
  EXPECT_EQ(SessionCopy::nextBlock(7, "9:05 PM"), "BLOCK 07 STARTS 9:05 PM");
  EXPECT_EQ(SessionCopy::nextBlock(12, "10:30"), "BLOCK 12 STARTS 10:30");
}

// ---------------------------------------------------------------------------------------
// ShieldScreen

TEST(ShieldScreenTest, FormattedRemainingRoundsMinutesUp) {
  struct Case {
    double seconds;
    const char* text;
  };
  // Seconds are rounded up to whole minutes, with one minute as the least shown. 3540 s is 59
  // minutes, but 3541 s rounds up to 60 and so reads "1h left", the zero minutes being dropped.
  // 6420 s is 107 minutes, or 1h 47m. Days are not split off, so 86400 s stays 24h. Negative
  // values and NaN fall to the minimum, while infinity stops at the largest 64-bit minute count,
  // 9223372036854775807, which is 153722867280912930 hours and 7 minutes.
  const Case cases[] = {
      {0, "1m left"},        {30, "1m left"},     {60, "1m left"},
      {61, "2m left"},       {3540, "59m left"},  {3541, "1h left"},
      {3599, "1h left"},     {3600, "1h left"},   {3601, "1h 1m left"},
      {6420, "1h 47m left"}, {86400, "24h left"}, {-5, "1m left"},
      {kNaN, "1m left"},     {-kInf, "1m left"},  {kInf, "153722867280912930h 7m left"},
  };
  // The failing input is printed with the message, since several rows share the same expected
  // text.
  for (const Case& c : cases)
    EXPECT_EQ(ShieldScreen::formattedRemaining(c.seconds), c.text) << c.seconds;
}

TEST(ShieldScreenTest, TimeLeftOfGuardedSeconds) {
  // Any time above zero counts as remaining, even half a second. Zero, negative and NaN seconds
  // all count as served, so a countdown is built only from a positive number.
  EXPECT_EQ(TimeLeft::of(0.5), TimeLeft::remaining(0.5));
  EXPECT_EQ(TimeLeft::of(0), TimeLeft::served());
  EXPECT_EQ(TimeLeft::of(-3), TimeLeft::served());
  EXPECT_EQ(TimeLeft::of(kNaN), TimeLeft::served());
}

TEST(ShieldScreenTest, PhraseUsesTheTrimmedNameOrAFallback) {
  struct Case {
    Subject subject;
    const char* phrase;
  };
  const Case cases[] = {
      {Subject::app("Mail"), "Mail"},
      {Subject::app(" \n Mail\t"), "Mail"},
      {Subject::app("   "), "this app"},
      {Subject::app(""), "this app"},
      {Subject::app(), "this app"},
      {Subject::site("example.com"), "example.com"},
      {Subject::site("\u00a0"), "this site"},
      {Subject::appCategory("Games"), "everything under Games"},
      {Subject::appCategory(" "), "this whole category of apps"},
      {Subject::siteCategory("Social "), "everything under Social"},
      {Subject::siteCategory(), "this whole category of sites"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShieldScreen::phrase(c.subject), c.phrase) << c.phrase;
}

// The four copies of the shield, the subject's phrase in place of "%".
struct ShieldRow {
  // The time state is both the input to the copy call and what selects the row's title and
  // subtitle.
  TimeLeft time;
  const char* title;
  const char* subtitle;
};
// The order of the rows matters: the test of the full list walks them as remaining, served,
// unreadable, no record for each subject. The first row's 6420 s is therefore also the sample
// countdown that list must contain. Only that row names the subject, so the other three read the
// same whatever is blocked.
const ShieldRow kShieldRows[] = {
    {TimeLeft::remaining(6420), "1h 47m left",
     "You locked % down. zorv can't end a session early; the block lifts on its own when the "
     "timer runs out."},
    {TimeLeft::served(), "Time's up",
     "This session's timer has run out. zorv lifts the blocks the next time it runs in the "
     "background, or the moment you open it."},
    {TimeLeft::unreadable(), "Still locked",
     "zorv can't read this session's record, so the blocks stay on rather than coming off on a "
     "guess. There's no countdown until it can be read again."},
    {TimeLeft::noRecord(), "Still locked",
     "zorv has no record of a session on this phone, so there's no countdown to show. Open zorv "
     "and it takes these blocks off if nothing is running."},
};

// Replaces the first "%" only and returns a text without one unchanged, which lets every row go
// through the same call. The text is taken by value, so the shared table is never altered.
std::string withPhrase(std::string text, const std::string& phrase) {
  if (const auto at = text.find('%'); at != std::string::npos) text.replace(at, 1, phrase);
  return text;
}

TEST(ShieldScreenTest, CopyForEachTimeLeft) {
  // A named category is used because its phrase differs from the bare name: the subtitle must hold
  // "everything under News", not just "News".
  const Subject subject = Subject::siteCategory("News");
  for (const ShieldRow& row : kShieldRows) {
    // The whole copy is compared at once, so title, subtitle and the "Close" button must all
    // match. The extra parentheses keep the commas inside the braces from being read as macro
    // arguments.
    EXPECT_EQ(
        ShieldScreen::copy(subject, row.time),
        (ShieldScreen::Copy{row.title, withPhrase(row.subtitle, "everything under News"), "Close"}))
        << row.title;
  }
  // With no name and half a minute left, the title still follows the rounding rule and shows a
  // full minute.
  EXPECT_EQ(ShieldScreen::copy(Subject::app(), TimeLeft::remaining(30)).title, "1m left");
}

TEST(ShieldScreenTest, AllStringsGoSubjectBySubjectThroughTheFourTimes) {
  // The sample names are read from the class, so changing one there doesn't break this test. The
  // category sample is spelled out in the phrases instead, and is checked separately at the end.
  const std::string app(ShieldScreen::sampleApplicationName);
  const std::string site(ShieldScreen::sampleSiteName);
  // For each of app, app category, site and site category, the named phrase comes before the
  // fallback. The two named categories give the same phrase, so those texts appear twice in the
  // list and must not be merged as duplicates.
  const std::string phrases[] = {
      app,  "this app",  "everything under Social", "this whole category of apps",
      site, "this site", "everything under Social", "this whole category of sites",
  };
  // Built with the subject as the outer loop and the time as the inner one, and with title,
  // subtitle and button in turn. Swapping the loops would keep the same texts but put them in
  // another order.
  Strings expected;
  for (const std::string& phrase : phrases) {
    for (const ShieldRow& row : kShieldRows) {
      expected.push_back(row.title);
      expected.push_back(withPhrase(row.subtitle, phrase));
      expected.push_back("Close");
    }
  }
  const Strings texts = ShieldScreen::allStrings();
  // Eight phrases by four times by three texts make 96. The check is fatal because the loop below
  // indexes the expected list by the size of the actual one and would run past its end if that
  // were longer.
  ASSERT_EQ(texts.size(), 96u);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], expected[i]) << i;
  EXPECT_EQ(ShieldScreen::sampleCategoryName, "Social");
}

TEST(ShieldScreenTest, ButtonNames) {
  using Button = ShieldScreen::ShieldButton;
  // The raw names are compared in declaration order and then turned back into values, so renaming
  // or reordering a button shows up here. The fatal size check keeps the indexing within both
  // lists.
  const auto buttons = allCases<Button>();
  const Strings names{"primary", "secondary", "firstSubmenuItem", "secondSubmenuItem",
                      "thirdSubmenuItem"};
  ASSERT_EQ(buttons.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(rawValue(buttons[i]), names[i]);
    EXPECT_EQ(fromRawValue<Button>(names[i]), buttons[i]);
  }
  EXPECT_EQ(buttons[0], Button::primary);
  // A name outside the list gives an empty optional rather than some default button; the same
  // holds for the outcome, where "close" is not a known name.
  EXPECT_EQ(fromRawValue<Button>("tertiary"), std::nullopt);
  EXPECT_EQ(rawValue(ShieldScreen::ShieldButtonOutcome::dismiss), "dismiss");
  EXPECT_EQ(fromRawValue<ShieldScreen::ShieldButtonOutcome>("close"), std::nullopt);
}

// ---------------------------------------------------------------------------------------
// LockdownDisclosure

TEST(LockdownDisclosureTest, AllStringsInOrder) {
  // The order is part of what is tested: the assertions after the loop pick entries by index, so a
  // text inserted in the middle shifts those indexes as well. The first two entries are the
  // confirmation with and without the Private Browsing clause. The unreadable-record text repeats
  // the subtitle of the shield's unreadable row, so a change of wording has to be made in both.
  const Strings expected{
      "It can't be ended early. Force-quitting zorv won't lift it, and restarting your phone "
      "keeps the same end time.\n\nWhile it runs, no app on this phone can be deleted — not "
      "only zorv — and Safari's Private Browsing is off.",
      "It can't be ended early. Force-quitting zorv won't lift it, and restarting your phone "
      "keeps the same end time.\n\nWhile it runs, no app on this phone can be deleted — not "
      "only zorv.",
      // liveNote
      "It can't be ended early. Force-quitting zorv won't lift it, and restarting your phone "
      "keeps the same end time. Switching off zorv's Screen Time access in Settings does lift "
      "everything — zorv records when that happens.",
      // liveDeviceWide
      "Plus every app on this phone: none can be deleted until the timer ends.",
      // sitesCoverage
      "To block an entire browser, select it under Apps.",
      // appGroupUnavailable
      "zorv can't reach its shared blocker storage. New sessions can't start. Reopen zorv to "
      "retry; existing blocks are unchanged.",
      // recordUnreadable
      "zorv can't read this session's record, so the blocks stay on rather than coming off on a "
      "guess. There's no countdown until it can be read again.",
      // recordUnreadableOnStart
      "zorv can't read your last session's record, so there's no countdown. Existing blocks stay "
      "on, and a new session can't replace them. Reopen zorv to retry.",
      // startRefusedSessionLive
      "A lockdown was already running on this device, so the one you just set up didn't start. "
      "What's below is the session that's being enforced, and like every session it ends when "
      "its own timer does.",
      // selectionStale
      "The apps you picked stopped being blocked when zorv's Screen Time access was switched off "
      "— iOS voids those picks. Sites are still blocked. Pick your apps again to put them back; "
      "mid-session you can only add, never remove.",
      // selectionStaleUnapproved
      "Turn zorv's Screen Time access back on in Settings first — without it the picker has "
      "nothing to offer.",
      // selectionStaleOnStart
      "The apps you picked stopped being blocked when zorv's Screen Time access was switched off "
      "— iOS voids those picks. Choose them again before you lock down.",
      // pickerRatchet
      "A session is running, so this can only add. Anything already locked stays locked until "
      "the timer ends.",
      // recoveryWithSecondAccount
      "Screen Time offers this right after you set the passcode. A spare account you'd have to "
      "go and sign into is the difference between a moment's friction and a real pause.",
      // recoveryWithoutSecondAccount
      "Then use the account this phone is already signed into. Forgot Passcode will reset the "
      "code with a Face ID scan, so it's a speed bump rather than a pause — and that's the right "
      "trade. Attaching an account you can't sign into would leave every Screen Time setting on "
      "this phone behind a code nobody can recover.",
      // observedGapNotice
      "There's a stretch of this session zorv couldn't see whether its own blocks were still on. "
      "zorv recorded the gap as a gap — it isn't evidence that anything happened.",
      "zorv's Screen Time access was switched off during this session. zorv recorded it.",
      "zorv's blocks were taken off during this session. zorv recorded it.",
  };
  const Strings texts = LockdownDisclosure::allStrings();
  // Fatal for the same reason as in the shield's list: a longer result would make the loop read
  // beyond the expected texts.
  ASSERT_EQ(texts.size(), 18u);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], expected[i]) << i;

  // These tie single members to their place in the list. The loop alone would still pass if two
  // members had swapped texts and the list had swapped them back.
  EXPECT_EQ(LockdownDisclosure::confirmation(true), expected[0]);
  EXPECT_EQ(LockdownDisclosure::confirmation(false), expected[1]);
  EXPECT_EQ(LockdownDisclosure::liveNote, expected[2]);
  EXPECT_EQ(LockdownDisclosure::selectionStaleUnapproved, expected[10]);
  EXPECT_EQ(LockdownDisclosure::selectionStaleOnStart, expected[11]);
  EXPECT_EQ(LockdownDisclosure::observedGapNotice, expected[15]);
}

TEST(LockdownDisclosureTest, ObservedNoticeOnlyForTampers) {
  // The two tampers each have their own sentence, the same ones that close the full list.
  EXPECT_EQ(LockdownDisclosure::observedNotice(TamperRecord::Kind::authorizationRevoked),
            "zorv's Screen Time access was switched off during this session. zorv recorded it.");
  EXPECT_EQ(LockdownDisclosure::observedNotice(TamperRecord::Kind::shieldsCleared),
            "zorv's blocks were taken off during this session. zorv recorded it.");
  // An unknown authorization or unreadable shields mean nothing was seen, so there is no notice at
  // all: the result is an empty optional, not an empty string.
  EXPECT_EQ(LockdownDisclosure::observedNotice(TamperRecord::Kind::authorizationUnknown),
            std::nullopt);
  EXPECT_EQ(LockdownDisclosure::observedNotice(TamperRecord::Kind::shieldsUnreadable),
            std::nullopt);
}

// ---------------------------------------------------------------------------------------
// StrengthTier

const char* const kLeadIn =
    "While a session runs, no app on this phone can be deleted — zorv included. Apple doesn't "
    "guarantee the deletion half, so treat it as friction rather than a wall. But switching off "
    "its Screen Time access in Settings lifts that block too. ";
// Kept apart from the lead-in because the tier without a passcode leaves this part out, and
// because it is also compared alone as the verified claim. It has no trailing space, while the
// lead-in has one, so the sentences appended to it must start with a space.
const char* const kGuards =
    "On iOS 26.4 and later, the Screen Time passcode stands in front of that switch — tested on "
    "iOS 26.6, which demanded it. It's four digits you chose, so it's a price rather than a "
    "lock.";

TEST(StrengthTierTest, TierFromPasscodeAndSystem) {
  // The arguments are whether a passcode is set and whether the system is new enough. The system
  // decides first: on an older one the passcode makes no difference, and both rows give the same
  // tier.
  EXPECT_EQ(StrengthTier::tier(true, true), StrengthTier::full);
  EXPECT_EQ(StrengthTier::tier(false, true), StrengthTier::noPin);
  EXPECT_EQ(StrengthTier::tier(true, false), StrengthTier::belowMinimumOS);
  EXPECT_EQ(StrengthTier::tier(false, false), StrengthTier::belowMinimumOS);

  struct Case {
    StrengthTier::SystemVersion version;
    bool meets;
  };
  // Versions are compared number by number, major first. 26.10 passes because 10 is greater than
  // 4, which a comparison as text or as a decimal would get wrong, and 26.3.9 fails however high
  // its patch number is. The minimum itself, 26.4.0, is included.
  const Case cases[] = {
      {{26, 4, 0}, true},  {{26, 4, 1}, true},  {{26, 10, 0}, true}, {{27, 0, 0}, true},
      {{26, 3, 9}, false}, {{25, 9, 9}, false}, {{0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    // The version comes in through a callable, so the result depends on the table and not on the
    // system that runs the test.
    const auto version = [&] { return c.version; };
    EXPECT_EQ(StrengthTier::current(true, version),
              c.meets ? StrengthTier::full : StrengthTier::belowMinimumOS)
        << c.version.majorVersion << "." << c.version.minorVersion << "." << c.version.patchVersion;
  }
}

TEST(StrengthTierTest, TextsOfEachTier) {
  struct Case {
    StrengthTier tier;
    const char* name;
    const char* headline;
    const char* badge;
    std::string detail;
    bool offersSetup;
  };
  // The full and older-system tiers are joined from the shared parts plus one closing sentence.
  // The tier without a passcode is written out whole, which also checks that the guard paragraph
  // is absent from it. Setup is offered in that tier alone, the one where setting a passcode
  // changes the result.
  const Case cases[] = {
      {StrengthTier::full, "full", "Strongest", "PASSCODE CONFIRMED",
       std::string(kLeadIn) + kGuards + " You've set that passcode.", false},
      {StrengthTier::noPin, "noPin", "Good", "NO PASSCODE",
       "While a session runs, no app on this phone can be deleted — zorv included. Apple "
       "doesn't guarantee the deletion half, so treat it as friction rather than a wall. But "
       "switching off its Screen Time access in Settings lifts that block too. With no Screen "
       "Time passcode, nothing guards that switch.",
       true},
      {StrengthTier::belowMinimumOS, "belowMinimumOS", "Limited on this iOS version", "IOS 26.4+",
       std::string(kLeadIn) + kGuards +
           " This iPhone is on an older version, so nothing guards it.",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.tier.rawValue(), c.name);
    EXPECT_EQ(StrengthTier::fromRawValue(c.name), c.tier);
    EXPECT_EQ(c.tier.headline(), c.headline) << c.name;
    EXPECT_EQ(c.tier.badge(), c.badge) << c.name;
    EXPECT_EQ(c.tier.detail(), c.detail) << c.name;
    EXPECT_EQ(c.tier.offersSetup(), c.offersSetup) << c.name;
  }
  // Names are matched with regard to case, so "Full" is not read as "full".
  EXPECT_EQ(StrengthTier::fromRawValue("Full"), std::nullopt);
  // Copied into a vector so that one comparison covers both the number of tiers and their order.
  const auto tiers = allCases<StrengthTier::Case>();
  EXPECT_EQ(std::vector<StrengthTier::Case>(tiers.begin(), tiers.end()),
            (std::vector<StrengthTier::Case>{StrengthTier::full, StrengthTier::noPin,
                                             StrengthTier::belowMinimumOS}));
}

TEST(StrengthTierTest, VersionLabelsAndFixedTexts) {
  EXPECT_EQ(StrengthTier::minimumOSLabel(), "26.4");
  EXPECT_EQ(StrengthTier::verifiedOSLabel(), "26.6");
  // The label keeps a zero minor version and drops the patch: 27.0.3 reads "27.0".
  EXPECT_EQ(StrengthTier::label({27, 0, 3}), "27.0");
  EXPECT_EQ(StrengthTier::Verified::passcodeGuardsTheSwitch(), kGuards);
  EXPECT_TRUE(StrengthTier::Verified::passcodeIsWorthSetting);
  // This is the lead-in without its last sentence, so the two must be reworded together.
  EXPECT_EQ(StrengthTier::Unverified::deletionBlocked,
            "While a session runs, no app on this phone can be deleted — zorv included. Apple "
            "doesn't guarantee the deletion half, so treat it as friction rather than a wall.");
}

}  // namespace
}  // namespace zorv
