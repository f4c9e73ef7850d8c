// The overlay's decisions, with the window replaced by one that records what it was asked to
// do and the main queue's timers stepped by hand.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaseNames.hpp"
#include "support/ManualMainQueue.hpp"
#include "zorv/blocker/BlockerOverlay.hpp"
#include "zorv/record/ManualClocks.hpp"

namespace zorv {
namespace {

using testing::ManualMainQueue;

// What the overlay did to its window.
struct WindowRecord {
  std::vector<std::string> presented;  // the name of each card drawn, in order
  // Counts every call, even on a window already hidden, so that a dismissal that runs twice is
  // seen.
  int orderedOut = 0;
  bool visible = false;
};

// The overlay owns its window, so what happened is kept in a record shared with the test, which
// can still read it once the overlay and the window are gone.
class RecordingWindow final : public OverlayWindow {
 public:
  explicit RecordingWindow(std::shared_ptr<WindowRecord> record) : record_(std::move(record)) {}
  void present(const OverlayCard& card) override {
    record_->presented.push_back(card.appName);
    record_->visible = true;
  }
  bool isVisible() const override { return record_->visible; }
  void orderOut() override {
    ++record_->orderedOut;
    record_->visible = false;
  }

 private:
  std::shared_ptr<WindowRecord> record_;
};

// The clocks come before the queue that is built on them. The environment points back into this
// fixture, so a fixture has to outlive the overlay made from it; the tests declare it first.
struct OverlayFixture {
  ManualClocks clocks{Date::fromSecondsSince1970(1'800'000'000), 500, "boot"};
  ManualMainQueue queue{clocks};
  std::shared_ptr<WindowRecord> record = std::make_shared<WindowRecord>();
  int windowsMade = 0;
  bool displayPresent = true;

  BlockerOverlay::Environment environment() {
    return {.clocks = &clocks,
            .makeWindow = [this]() -> std::unique_ptr<OverlayWindow> {
              // Counted before the display is looked at, so `windowsMade` is the number of times a
              // window was asked for, including those that gave none. `displayPresent` is read at
              // each call, which lets a test change it between shows.
              ++windowsMade;
              if (!displayPresent) return nullptr;
              return std::make_unique<RecordingWindow>(record);
            },
            .schedule = queue.schedule()};
  }
};

// One show, `after` seconds after the one before it; `wallShift` moves the wall clock alone
// just before it, as a user setting the time would.
struct Show {
  double after = 0;
  std::string name;
  double wallShift = 0;
};

struct ShowCase {
  const char* name;
  std::vector<Show> shows;
  std::vector<std::string> presented;
  // Seconds after the last show at which the card disappears.
  double hidesAfter = BlockerOverlay::visibleSeconds;
};

class OverlayShows : public ::testing::TestWithParam<ShowCase> {};

// Plays the shows in order on one overlay, then checks the moment of hiding from both sides: still
// up 0.01 s before it and gone at it.
TEST_P(OverlayShows, DrawTheCardOnlyWhenItMustAndHideItAfterTheLastShow) {
  const ShowCase& c = GetParam();
  OverlayFixture f;
  BlockerOverlay overlay(f.environment());
  for (const Show& show : c.shows) {
    // Advancing runs the dismissals that fall due on the way, so a card may already be hidden when
    // the next show comes.
    f.queue.advance(show.after);
    // After the advance and before the show, so that the shift changes only what the overlay reads
    // from the wall clock and not when a dismissal is due.
    if (show.wallShift != 0) f.clocks.setWall(f.clocks.wall() + show.wallShift);
    overlay.show(show.name);
  }
  EXPECT_EQ(f.record->presented, c.presented);
  EXPECT_EQ(f.windowsMade, 1) << "one window serves every show";
  // Not always zero: in the cases where the card hides between two shows it has been ordered out
  // once already.
  const int hiddenBefore = f.record->orderedOut;
  f.queue.advance(c.hidesAfter - 0.01);
  EXPECT_TRUE(f.record->visible) << "hidden too early";
  f.queue.advance(0.01);
  EXPECT_FALSE(f.record->visible) << "still up " << c.hidesAfter << " s after the last show";
  // Exactly one more dismissal. If a show left the one before it pending, the card would go too
  // early or be ordered out twice.
  EXPECT_EQ(f.record->orderedOut, hiddenBefore + 1) << "an earlier dismissal was left pending";
  EXPECT_EQ(f.queue.pending(), 0u);
}

// The throttle runs from the last show of a name, not from the drawing: with shows at 0, 2, 4 and
// 6 s the card is never drawn again, though at 4 s it is 4 s old, because the last show was 2 s
// before. Set back by 1 s, a show after 2.5 s seems to come 1.5 s after the last, yet draws
// because the card is hidden. Set forward by 10 s, 0.5 s reads as 10.5 s; set back by 10 s it
// reads as -9.5 s, and a negative time does not hold a card back.
INSTANTIATE_TEST_SUITE_P(
    Table, OverlayShows,
    ::testing::Values(
        ShowCase{"one show draws the card", {{0, "A"}}, {"A"}},
        ShowCase{"the same name twice a second apart while up keeps the first card",
                 {{0, "A"}, {1, "A"}},
                 {"A"}},
        ShowCase{"the same name again and again keeps one card up until the last show",
                 {{0, "A"}, {2, "A"}, {2, "A"}, {2, "A"}},
                 {"A"}},
        ShowCase{"another name within the throttle draws the card again with it",
                 {{0, "A"}, {1, "B"}},
                 {"A", "B"}},
        ShowCase{"a name whose card another name replaced is drawn again",
                 {{0, "A"}, {0.5, "B"}, {0.5, "A"}},
                 {"A", "B", "A"}},
        ShowCase{"a name shown 2.5 s or more before is drawn again while the card is up",
                 {{0, "A"}, {1, "B"}, {1.5, "A"}},
                 {"A", "B", "A"}},
        ShowCase{"a card that has hidden is drawn again at the next show",
                 {{0, "A"}, {2.5, "A"}},
                 {"A", "A"}},
        ShowCase{"a hidden card is drawn again though its last show is within the throttle",
                 // The dismissal waits on the queue's monotonic clock; the wall clock set
                 // back puts the last show less than 2.5 s ago.
                 {{0, "A"}, {2.5, "A", -1}},
                 {"A", "A"}},
        ShowCase{"the wall clock set forward past the throttle draws the card again",
                 {{0, "A"}, {0.5, "A", 10}},
                 {"A", "A"}},
        ShowCase{"the wall clock set back before the last show draws the card again",
                 {{0, "A"}, {0.5, "A", -10}},
                 {"A", "A"}}),
    CaseNames::byName);

// A show that got no window must leave no trace: no timer, no remembered window and no time for
// the throttle to count from. Otherwise the second show, of the same name only 0.5 s later, would
// be held back.
TEST(Overlay, WithoutADisplayShowDoesNothingAndAsksForAWindowAgainNextTime) {
  OverlayFixture f;
  f.displayPresent = false;
  BlockerOverlay overlay(f.environment());
  overlay.show("A");
  EXPECT_EQ(f.queue.pending(), 0u) << "nothing to dismiss";
  f.displayPresent = true;
  f.queue.advance(0.5);
  overlay.show("A");
  EXPECT_EQ(f.windowsMade, 2);
  EXPECT_EQ(f.record->presented, std::vector<std::string>{"A"});
}

// The overlay goes while its dismissal is still queued. The advance then reaches the time it was
// due, and it must notice that the overlay is gone and not touch it. The count of 0 also shows
// that destroying the overlay does not order the window out.
TEST(Overlay, ADismissalThatOutlivesItsOverlayDoesNothing) {
  OverlayFixture f;
  {
    BlockerOverlay overlay(f.environment());
    overlay.show("A");
  }
  f.queue.advance(BlockerOverlay::visibleSeconds);
  EXPECT_EQ(f.record->orderedOut, 0);
}

TEST(Overlay, TheMarkIsTwoTrianglesMeetingAtTheCentre) {
  // The rectangle runs from x 10 to 22 and from y 20 to 38, so its centre is (10 + 6, 20 + 9) =
  // (16, 29), the point both triangles share. The order of the elements is compared too.
  const VectorPath mark = ZorvMark::path({10, 20, 12, 18});
  using K = PathElement::Kind;
  const std::vector<PathElement> expected{
      {K::move, {10, 20}}, {K::line, {22, 20}}, {K::line, {16, 29}}, {K::close},
      {K::move, {16, 29}}, {K::line, {22, 38}}, {K::line, {10, 38}}, {K::close},
  };
  EXPECT_EQ(mark.elements(), expected);
}

TEST(Overlay, ARoundedRectangleKeepsItsRadiusWithinHalfTheShorterSide) {
  using K = PathElement::Kind;
  const VectorPath path = roundedRectanglePath({0, 0, 320, 150}, 14);
  // Asserted, not expected, because the lines below index into the elements.
  ASSERT_EQ(path.elements().size(), 10u);
  EXPECT_EQ(path.elements()[0].to, (Point{14, 0}));
  // The top edge stops one radius short of the corner, at 320 - 14 = 306, and the curve after it
  // ends one radius down the right side.
  EXPECT_EQ(path.elements()[1].to, (Point{306, 0}));
  EXPECT_EQ(path.elements()[2].kind, K::curve);
  EXPECT_EQ(path.elements()[2].to, (Point{320, 14}));
  EXPECT_EQ(path.count(K::curve), 4u);
  // Half of the height of 10 is 5, so a radius of 14 is cut to 5. Uncut, the corners would
  // overlap. The first curve then ends at (40, 5), the middle of the right side.
  const VectorPath pill = roundedRectanglePath({0, 0, 40, 10}, 14);
  EXPECT_EQ(pill.elements()[0].to, (Point{5, 0})) << "radius cut to half the height";
  EXPECT_EQ(pill.elements()[2].to, (Point{40, 5}));
}

struct OriginCase {
  const char* name;
  std::vector<Monitor> monitors;
  std::optional<Point> origin;
};

class OverlayOrigins : public ::testing::TestWithParam<OriginCase> {};

// No monitor gives no origin at all, which is not the same as the origin (0, 0).
TEST_P(OverlayOrigins, CentreTheCardOnTheMainMonitor) {
  EXPECT_EQ(overlayOrigin(GetParam().monitors), GetParam().origin);
}

// The numbers follow from a card of 320 by 150. On 1280 by 800 it goes at (1280 - 320) / 2 = 480
// and (800 - 150) / 2 = 325. The monitor's own position is added: 1280 + 800 = 2080 and 100 + 465
// = 565 for the primary one. With none primary the first listed counts, even if another one is at
// (0, 0).
INSTANTIATE_TEST_SUITE_P(
    Table, OverlayOrigins,
    ::testing::Values(OriginCase{"one screen", {{{0, 0, 1280, 800}}}, Point{480, 325}},
                      OriginCase{"the primary monitor though it is not the first",
                                 {{{0, 0, 1280, 800}}, {{1280, 100, 1920, 1080}, true}},
                                 Point{2080, 565}},
                      OriginCase{"the first monitor when none is primary",
                                 {{{1920, 0, 1280, 1024}}, {{0, 0, 1920, 1080}}},
                                 Point{2400, 437}},
                      OriginCase{"no monitor leaves the card where it was", {}, std::nullopt}),
    CaseNames::byName);

struct NameCase {
  const char* name;
  // May hold any bytes, including ones that are not well-formed UTF-8.
  std::string appName;
  std::string shown;
};

class OverlayNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(OverlayNames, AreCleanedToOneDrawableLine) {
  EXPECT_EQ(OverlayCard::displayName(GetParam().appName), GetParam().shown);
}

// Each control or line separator inside gives one space, and each of the two ill-formed bytes its
// own replacement character. The combining accent stays a separate code point and is not composed.
// The literal is split after \x1b because the c that follows is a hex digit and would be read as
// part of the escape. A name of controls alone ends up empty, not as a row of spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, OverlayNames,
    ::testing::Values(NameCase{"a plain name", "Slack", "Slack"},
                      NameCase{"an accent stays with its letter", "Caf\u00e9 e\u0301",
                               "Caf\u00e9 e\u0301"},
                      NameCase{"white space at the ends goes", " \tDiscord\n", "Discord"},
                      NameCase{"line breaks and controls inside become spaces",
                               "a\nb\x1b"
                               "c\u2028d",
                               "a b c d"},
                      NameCase{"ill-formed bytes become replacement characters", "ab\xff\xc0z",
                               "ab\uFFFD\uFFFDz"},
                      NameCase{"a long name keeps its first 200 characters", std::string(5000, 'x'),
                               std::string(200, 'x')},
                      NameCase{"nothing but controls leaves nothing", "\x01\x02", ""}),
    CaseNames::byName);

}  // namespace
}  // namespace zorv
