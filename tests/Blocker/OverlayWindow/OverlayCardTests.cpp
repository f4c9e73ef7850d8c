// The card drawn into an image, checked by its pixels, and the overlay where there is no
// display at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "CaseNames.hpp"
#include "OverlayWindow/CardPixels.hpp"
#include "zorv/blocker/BlockerOverlay.hpp"
#include "zorv/blocker/OverlayCardDrawing.hpp"
#include "zorv/blocker/X11OverlayWindow.hpp"
#include "zorv/platform/Log.hpp"

// fontconfig keeps a little of the configuration it parses once per process beyond any
// reach; that is the library's, not the card's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace zorv {
namespace {

using testing::countPixels;
using testing::Pixel;
using testing::pixelAt;

constexpr int W = static_cast<int>(OverlayCard::width);
constexpr int H = static_cast<int>(OverlayCard::height);
constexpr int pad = static_cast<int>(OverlayCard::padding);

struct Image {
  explicit Image(const OverlayCard& card, CardCorners corners) {
    surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, W, H);
    layout =
        drawOverlayCard(surface, card, {0, 0, OverlayCard::width, OverlayCard::height}, corners);
  }
  ~Image() { cairo_surface_destroy(surface); }
  Pixel at(int x, int y) const { return pixelAt(surface, x, y); }
  int count(const Rect& box, const std::function<bool(Pixel)>& test) const {
    return countPixels(
        surface, static_cast<int>(std::floor(box.minX())), static_cast<int>(std::floor(box.minY())),
        static_cast<int>(std::ceil(box.maxX())), static_cast<int>(std::ceil(box.maxY())), test);
  }

  cairo_surface_t* surface = nullptr;
  OverlayCardLayout layout;
};

bool isInk(Pixel p) { return p.is(OverlayCard::standardInk, 2); }
// Text antialiased over the background: anything clearly lighter than it.
bool isLit(Pixel p) { return p.alpha == 255 && p.colour.green > 90; }

struct CornerCase {
  const char* name;
  CardCorners corners;
  std::uint8_t cornerAlpha;
};

class CardEdges : public ::testing::TestWithParam<CornerCase> {};

TEST_P(CardEdges, AreAOnePixelBorderRoundedOffAtTheCorners) {
  const Image image(OverlayCard{.appName = "Slack"}, GetParam().corners);
  for (auto [x, y] : std::vector<std::pair<int, int>>{{160, 0}, {0, 75}, {319, 75}, {160, 149}})
    EXPECT_TRUE(image.at(x, y).is(OverlayCard::standardLine)) << x << "," << y;
  for (auto [x, y] : std::vector<std::pair<int, int>>{{160, 1}, {1, 75}, {318, 75}, {160, 148}})
    EXPECT_TRUE(image.at(x, y).is(OverlayCard::standardBg))
        << "the border is wider at " << x << "," << y;
  for (auto [x, y] :
       std::vector<std::pair<int, int>>{{0, 0}, {2, 2}, {319, 0}, {0, 149}, {317, 147}}) {
    const Pixel corner = image.at(x, y);
    EXPECT_EQ(corner.alpha, GetParam().cornerAlpha) << x << "," << y;
    if (GetParam().cornerAlpha == 255) {
      EXPECT_TRUE(corner.is(OverlayCard::standardBg));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CardEdges,
                         ::testing::Values(CornerCase{"clear corners for a translucent window",
                                                      CardCorners::clear, 0},
                                           CornerCase{"background corners for an opaque window",
                                                      CardCorners::filled, 255}),
                         CaseNames::byName);

TEST(Card, DrawsTheMarkWordmarkAndNameInInkAndTheSecondLineSofter) {
  const Image image(OverlayCard{.appName = "Slack"}, CardCorners::clear);
  const OverlayCardLayout& l = image.layout;
  EXPECT_EQ(l.titleText, "Slack is blocked");
  // The mark is solid ink near its top edge and at its waist.
  EXPECT_TRUE(isInk(image.at(static_cast<int>(l.mark.x + 6), static_cast<int>(l.mark.y + 2))));
  EXPECT_GT(image.count(l.mark, isInk), 50);
  EXPECT_GT(image.count(l.wordmark, isInk), 30);
  EXPECT_GT(image.count(l.title, isLit), 60);
  EXPECT_GT(image.count(l.title, [](Pixel p) { return p.is(OverlayCard::standardInk, 40); }), 5);
  EXPECT_EQ(image.count(l.subtitle, isInk), 0) << "the second line is not in full ink";
  EXPECT_GT(image.count(l.subtitle, [](Pixel p) { return p.is(OverlayCard::standardInkSoft, 30); }),
            5);
  // Rows stacked top to bottom, 10 points apart, centred on the card.
  EXPECT_LE(std::max(l.mark.maxY(), l.wordmark.maxY()) + OverlayCard::rowSpacing,
            l.title.minY() + 0.01);
  EXPECT_NEAR(l.title.maxY() + OverlayCard::rowSpacing, l.subtitle.minY(), 0.01);
  EXPECT_NEAR(l.title.minX() + l.title.width / 2, 160, 0.01);
  EXPECT_NEAR(l.mark.minX() + (l.wordmark.maxX() - l.mark.minX()) / 2, 160, 0.01);
  EXPECT_NEAR(l.wordmark.minX() - l.mark.maxX(), OverlayCard::markSpacing, 0.01);
  // The background shows between the rows, in the middle of the card.
  const int gap = static_cast<int>((l.title.maxY() + l.subtitle.minY()) / 2);
  EXPECT_TRUE(image.at(160, gap).is(OverlayCard::standardBg));
  EXPECT_TRUE(image.at(pad / 2, H / 2).is(OverlayCard::standardBg));
}

struct NameCase {
  const char* name;
  std::string appName;
  std::string titleStart;
};

class CardNames : public ::testing::TestWithParam<NameCase> {};

// Nothing but the border may touch the 24-point padding, whatever the name.
TEST_P(CardNames, StayInsideThePadding) {
  const Image image(OverlayCard{.appName = GetParam().appName}, CardCorners::clear);
  const std::string& title = image.layout.titleText;
  EXPECT_EQ(title.substr(0, GetParam().titleStart.size()), GetParam().titleStart);
  EXPECT_EQ(title.substr(title.size() - 11), " is blocked");
  EXPECT_LE(image.layout.title.width, OverlayCard::width - 2 * OverlayCard::padding);
  auto lit = [](Pixel p) { return p.alpha == 255 && p.colour.green > 60; };
  EXPECT_EQ(image.count({2, 2, pad - 2.0, H - 4.0}, lit), 0) << "ink in the left padding";
  EXPECT_EQ(image.count({W - pad + 2.0, 2, pad - 4.0, H - 4.0}, lit), 0)
      << "ink in the right padding";
  EXPECT_EQ(image.count({2, 2, W - 4.0, pad - 4.0}, lit), 0) << "ink in the top padding";
  EXPECT_EQ(image.count({2, H - pad + 2.0, W - 4.0, pad - 4.0}, lit), 0)
      << "ink in the bottom padding";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CardNames,
    ::testing::Values(
        NameCase{"a short name whole", "Discord", "Discord is blocked"},
        NameCase{"a name too long for the card shortened with an ellipsis",
                 "Extraordinarily Long Application Name For Testing", "Extraordinarily"},
        NameCase{"the longest name the card takes", std::string(300, 'W'), "WWW"},
        NameCase{"a name of wide characters",
                 "\u6f22\u5b57\u6f22\u5b57\u6f22\u5b57\u6f22"
                 "\u5b57\u6f22\u5b57\u6f22\u5b57\u6f22\u5b57\u6f22"
                 "\u5b57\u6f22\u5b57\u6f22\u5b57",
                 "\u6f22"},
        NameCase{"ill-formed bytes drawn as replacement characters", "Bad\xff", "Bad\uFFFD"}),
    CaseNames::byName);

TEST(Card, AShortenedNameEndsInAnEllipsisAndFillsTheLine) {
  const Image image(OverlayCard{.appName = std::string(300, 'W')}, CardCorners::clear);
  const std::string& title = image.layout.titleText;
  EXPECT_NE(title.find("W\u2026 is blocked"), std::string::npos) << title;
  // Not cut shorter than it had to be: one more character would not have fitted.
  EXPECT_GT(image.layout.title.width, OverlayCard::width - 2 * OverlayCard::padding - 12);
}

TEST(Card, RendersAtTheCardsOwnSize) {
  cairo_surface_t* image = renderOverlayCard(OverlayCard{.appName = "A"}, CardCorners::filled);
  EXPECT_EQ(cairo_image_surface_get_width(image), W);
  EXPECT_EQ(cairo_image_surface_get_height(image), H);
  EXPECT_TRUE(pixelAt(image, 0, 0).is(OverlayCard::standardBg));
  cairo_surface_destroy(image);
}

// The window shape that stands in for clear corners where no compositor runs: it must keep
// every pixel the card paints solid and drop every one it leaves clear.
TEST(Card, ItsShapeKeepsWhatTheCardPaintsAndCutsItsClearCorners) {
  const Image image(OverlayCard{.appName = "Slack"}, CardCorners::clear);
  const std::vector<PixelBand> bands = overlayCardShape();
  ASSERT_FALSE(bands.empty());
  std::vector<std::vector<bool>> kept(H, std::vector<bool>(W, false));
  int nextRow = 0;
  for (const PixelBand& b : bands) {
    EXPECT_EQ(b.y, nextRow) << "bands must follow one another, top to bottom";
    EXPECT_EQ(b.x + b.x + b.width, W) << "not centred: band at row " << b.y;
    nextRow = b.y + b.height;
    for (int y = b.y; y < b.y + b.height && y < H; ++y)
      for (int x = b.x; x < b.x + b.width && x < W; ++x) kept[y][x] = true;
  }
  EXPECT_EQ(nextRow, H);
  for (int y = 0; y < H; ++y)
    EXPECT_EQ(kept[y], kept[H - 1 - y]) << "rows " << y << " and " << H - 1 - y << " differ";
  int keptPartly = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const std::uint8_t alpha = image.at(x, y).alpha;
      if (alpha == 255) {
        EXPECT_TRUE(kept[y][x]) << "painted pixel " << x << "," << y << " is cut";
      } else if (alpha == 0) {
        EXPECT_FALSE(kept[y][x]) << "clear pixel " << x << "," << y << " is kept";
      } else {
        keptPartly += kept[y][x] ? 1 : 0;
      }
    }
  // Along each curve some half-covered pixels stay, so the steps are not all cut inwards.
  EXPECT_GT(keptPartly, 4);
  // The straight middle is one band of the whole width.
  EXPECT_TRUE(std::any_of(bands.begin(), bands.end(), [](const PixelBand& b) {
    return b.x == 0 && b.width == W && b.y <= pad && b.y + b.height >= H - pad;
  }));
}

class WithoutDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* d = std::getenv("DISPLAY")) saved_ = d;
  }
  void TearDown() override {
    if (saved_)
      ::setenv("DISPLAY", saved_->c_str(), 1);
    else
      ::unsetenv("DISPLAY");
  }

 private:
  std::optional<std::string> saved_;
};

// ctest runs each case in a process of its own, so this is the process's first try.
TEST_F(WithoutDisplay, TheOverlayLogsOnceAndSchedulesNothing) {
  platform::RecordingLog log;
  int scheduled = 0;
  BlockerOverlay overlay({.makeWindow = [&]() -> std::unique_ptr<OverlayWindow> {
                            return X11OverlayWindow::open(log);
                          },
                          .schedule = [&](double, std::function<void()>) { ++scheduled; }});
  ::unsetenv("DISPLAY");
  overlay.show("A");
  ::setenv("DISPLAY", "", 1);
  overlay.show("B");
  overlay.show("A");
  EXPECT_EQ(log.lines(), std::vector<std::string>{X11OverlayWindow::noDisplayLine});
  EXPECT_EQ(scheduled, 0);
}

}  // namespace
}  // namespace zorv
