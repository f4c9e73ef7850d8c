/*
 * Checks two kinds of layout arithmetic by their numbers. The logo is a fixed path in a design
 * space of 1622.27 by 735.75; its tests cut it into subpaths, check their make-up and bounds, and
 * then compare the scaled path with it element by element. The wrapping tests place item widths on
 * lines and check the two helpers that turn a height into a line count and a line count into a
 * height. Odd input such as NaN, negative or infinite sizes has a defined result throughout.
 */
#include "zorv/graphics/DrawingAids.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace zorv {
namespace {

using Kind = PathElement::Kind;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------------------
// ZorvLogo

// The path cut at its moves, one list of elements per subpath.
std::vector<std::vector<PathElement>> subpaths(const VectorPath& path) {
  std::vector<std::vector<PathElement>> parts;
  for (const PathElement& element : path.elements()) {
    // A move opens a new part and stays in it as element 0. The path must therefore begin with a
    // move, since back() on an empty vector is undefined.
    if (element.kind == Kind::move) parts.emplace_back();
    parts.back().push_back(element);
  }
  return parts;
}

TEST(ZorvLogoTest, SevenClosedSubpathsOfLinesAndCurves) {
  const VectorPath path = ZorvLogo::designPath();
  ASSERT_EQ(path.elements().front().kind, Kind::move);
  EXPECT_EQ(path.count(Kind::move), 7u);
  EXPECT_EQ(path.count(Kind::close), 7u);
  EXPECT_EQ(path.count(Kind::line), 40u);
  EXPECT_EQ(path.count(Kind::curve), 99u);

  struct Counts {
    std::size_t lines;
    std::size_t curves;
  };
  // The rows add up to the totals above: 40 lines and 99 curves.
  const Counts expected[] = {{3, 0}, {3, 0}, {3, 32}, {8, 12}, {1, 8}, {9, 33}, {13, 14}};
  const auto parts = subpaths(path);
  // Stops the test on a mismatch, because the loop uses the same index for the seven expected
  // rows.
  ASSERT_EQ(parts.size(), 7u);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& part = parts[i];
    std::size_t lines = 0;
    std::size_t curves = 0;
    // Skips the move at the front and the close at the end. Writing j + 1 < size instead of j <
    // size - 1 keeps the unsigned size from wrapping below zero.
    for (std::size_t j = 1; j + 1 < part.size(); ++j) {
      lines += part[j].kind == Kind::line ? 1 : 0;
      curves += part[j].kind == Kind::curve ? 1 : 0;
    }
    EXPECT_EQ(lines, expected[i].lines) << "subpath " << i;
    EXPECT_EQ(curves, expected[i].curves) << "subpath " << i;
    // Catches a second close inside a part, which neither of the two counters would see.
    EXPECT_EQ(lines + curves, part.size() - 2) << "subpath " << i << ": one move, one close";
    EXPECT_EQ(part.back().kind, Kind::close) << "subpath " << i;
    // Each outline is drawn all the way round; the close adds no edge of its own.
    const Point last = part[part.size() - 2].to;
    EXPECT_NEAR(last.x, part.front().to.x, 1e-9) << "subpath " << i;
    EXPECT_NEAR(last.y, part.front().to.y, 1e-9) << "subpath " << i;
  }
}

TEST(ZorvLogoTest, TheMarkIsAnHourglassOfTwoTriangles) {
  const auto parts = subpaths(ZorvLogo::designPath());
  const auto points = [](const std::vector<PathElement>& part) {
    std::vector<Point> out;
    for (const PathElement& e : part)
      if (e.kind != Kind::close) out.push_back(e.to);
    return out;
  };
  // Each triangle has four points because the last line returns to the start. Both start at the
  // shared tip, about half of 735.75 down. With y growing downwards, the first is the lower half
  // and the second the upper.
  EXPECT_EQ(
      points(parts[0]),
      (std::vector<Point>{{254.31, 367.88}, {0, 735.75}, {508.62, 735.75}, {254.31, 367.88}}));
  EXPECT_EQ(points(parts[1]),
            (std::vector<Point>{{254.31, 367.88}, {508.62, 0}, {0, 0}, {254.31, 367.88}}));
}

TEST(ZorvLogoTest, TheWordmarkStaysBesideTheMarkInTheDesignSpace) {
  const auto parts = subpaths(ZorvLogo::designPath());
  // Starting from the opposite infinities lets the first point set all four bounds.
  double minX = kInf, maxX = -kInf, minY = kInf, maxY = -kInf;
  // Parts 0 and 1 are the mark, so the wordmark starts at 2.
  for (std::size_t i = 2; i < parts.size(); ++i) {
    for (const PathElement& e : parts[i]) {
      if (e.kind == Kind::close) continue;
      std::vector<Point> touched{e.to};
      // A cubic curve stays within the hull of its end points and control points, so bounding
      // these bounds the drawn curve without sampling it.
      if (e.kind == Kind::curve) touched.insert(touched.end(), {e.control1, e.control2});
      for (const Point& p : touched) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
      }
    }
  }
  // The mark ends at x = 508.62, which leaves a gap of 42.15 before the wordmark.
  EXPECT_GE(minX, 550.77);
  EXPECT_LE(maxX, 1622.27);
  EXPECT_GE(minY, 0.0);
  EXPECT_LE(maxY, 735.75);
  // And it fills the space rather than sitting in a corner of it.
  EXPECT_LT(minX, 551.0);
  EXPECT_GT(maxX, 1615.0);
  EXPECT_LT(minY, 0.5);
  EXPECT_GT(maxY, 735.0);
}

// The scale is the smaller of width / 1622.27 and height / 735.75, and the room left over on the
// other axis is split evenly. For the tall rectangle the scale is 0.1, the logo is 73.575 high,
// and it starts at y = (1000 - 73.575) / 2 = 463.2125.
TEST(ZorvLogoTest, ScaledToFitAndCentred) {
  struct Case {
    const char* name;
    Rect rect;
    double scale;
    Point origin;  // where the design space's top left lands
  };
  const double wide = 100 / 735.75;       // the height limits
  const double tall = 162.227 / 1622.27;  // the width limits
  const Case cases[] = {
      {"a wide rectangle", {10, 20, 1000, 100}, wide, {10 + (1000 - 1622.27 * wide) / 2, 20}},
      {"a tall rectangle", {0, 0, 162.227, 1000}, tall, {0, (1000 - 735.75 * tall) / 2}},
      {"the design's own size", {5, -5, 1622.27, 735.75}, 1, {5, -5}},
  };
  const VectorPath design = ZorvLogo::designPath();
  for (const Case& c : cases) {
    const VectorPath scaled = ZorvLogo::path(c.rect);
    // The loop below indexes both paths together, so a difference in length has to end the test
    // here.
    ASSERT_EQ(scaled.elements().size(), design.elements().size()) << c.name;
    for (std::size_t i = 0; i < design.elements().size(); ++i) {
      const PathElement& d = design.elements()[i];
      const PathElement& s = scaled.elements()[i];
      ASSERT_EQ(s.kind, d.kind);
      if (d.kind == Kind::close) continue;
      EXPECT_NEAR(s.to.x, c.origin.x + d.to.x * c.scale, 1e-9) << c.name << " " << i;
      EXPECT_NEAR(s.to.y, c.origin.y + d.to.y * c.scale, 1e-9) << c.name << " " << i;
    }
  }
  // The wide case in plain numbers: the logo is 220.49 wide, with 389.75 either side.
  const auto marks = subpaths(ZorvLogo::path({10, 20, 1000, 100}));
  // Element 2 of the upper triangle is the design point (0, 0), so it lands on the origin itself:
  // 10 + 389.754.
  EXPECT_NEAR(marks[1][2].to.x, 399.7539925, 1e-6);  // the mark's top left corner
  EXPECT_NEAR(marks[1][2].to.y, 20, 1e-9);
  EXPECT_NEAR(marks[0][2].to.y, 120, 1e-9);  // its bottom edge on the rectangle's
}

// ---------------------------------------------------------------------------------------
// FlowWrap

using Slot = FlowWrap::Slot;
using Plan = FlowWrap::Plan;

TEST(FlowWrapTest, ItemsWrapWhenTheyWouldPassTheContainer) {
  struct Case {
    const char* name;
    std::vector<double> widths;
    double container;
    // The five numbers of a slot are the item's index, its line, x, y and its width.
    std::vector<Slot> slots;
    std::int64_t lineCount;
    // The widest line rather than the container: two items of 40 with a gap of 10 make 90, and an
    // oversized item makes its own 500.
    double width;
  };
  // Item height 20 and line spacing 5: line n sits at y = 25 n.
  const Case cases[] = {
      {"the third wraps at 130",
       {40, 40, 40},
       130,
       {{0, 0, 0, 0, 40}, {1, 0, 50, 0, 40}, {2, 1, 0, 25, 40}},
       2,
       90},
      {"all three fit at 140",
       {40, 40, 40},
       140,
       {{0, 0, 0, 0, 40}, {1, 0, 50, 0, 40}, {2, 0, 100, 0, 40}},
       1,
       140},
      {"ending 0.0001 beyond stays",
       {40, 40, 40},
       139.9999,
       {{0, 0, 0, 0, 40}, {1, 0, 50, 0, 40}, {2, 0, 100, 0, 40}},
       1,
       140},
      {"ending further wraps",
       {40, 40, 40},
       139.9998,
       {{0, 0, 0, 0, 40}, {1, 0, 50, 0, 40}, {2, 1, 0, 25, 40}},
       2,
       90},
      {"an oversized item alone", {500}, 100, {{0, 0, 0, 0, 500}}, 1, 500},
      {"an oversized item between others",
       {10, 500, 10},
       100,
       {{0, 0, 0, 0, 10}, {1, 1, 0, 25, 500}, {2, 2, 0, 50, 10}},
       3,
       500},
      {"negative and NaN widths count as 0",
       {-5, kNaN, 10},
       100,
       {{0, 0, 0, 0, 0}, {1, 0, 10, 0, 0}, {2, 0, 20, 0, 10}},
       1,
       30},
      {"an unlimited container",
       {400, 400},
       kInf,
       {{0, 0, 0, 0, 400}, {1, 0, 410, 0, 400}},
       1,
       810},
      {"a NaN container is unlimited",
       {400, 400},
       kNaN,
       {{0, 0, 0, 0, 400}, {1, 0, 410, 0, 400}},
       1,
       810},
      {"a negative container is none", {10, 10}, -50, {{0, 0, 0, 0, 10}, {1, 1, 0, 25, 10}}, 2, 10},
  };
  // With a gap of 10, three items of 40 end at 140. An overshoot of 0.0001 is tolerated and 0.0002
  // wraps. The first item on a line stays there however wide it is, so even a container of no
  // width gets one item per line. Items of width 0 still take their gap, which puts the third at x
  // = 20.
  for (const Case& c : cases) {
    const Plan plan = FlowWrap::plan(c.widths, 20, c.container, 10, 5);
    EXPECT_EQ(plan.slots, c.slots) << c.name;
    EXPECT_EQ(plan.lineCount, c.lineCount) << c.name;
    EXPECT_DOUBLE_EQ(plan.width, c.width) << c.name;
    // n lines have n - 1 gaps between them: three lines give 60 + 10 = 70.
    EXPECT_DOUBLE_EQ(plan.height, 20.0 * c.lineCount + 5.0 * (c.lineCount - 1)) << c.name;
    EXPECT_FALSE(plan.isEmpty()) << c.name;
  }
}

TEST(FlowWrapTest, EmptyAndDegenerateSizes) {
  const Plan empty = FlowWrap::plan({}, 20, 100, 10, 5);
  EXPECT_EQ(empty, Plan{});
  EXPECT_TRUE(empty.isEmpty());
  // Negative height and spacings count as 0: everything on one row of no height.
  const Plan flat = FlowWrap::plan({10, 10, 10}, -3, 100, kNaN, -1);
  // The NaN here is the item spacing, so x advances by the widths alone.
  EXPECT_EQ(flat.slots,
            (std::vector<Slot>{{0, 0, 0, 0, 10}, {1, 0, 10, 0, 10}, {2, 0, 20, 0, 10}}));
  EXPECT_EQ(flat.height, 0);
}

TEST(FlowWrapTest, LineCountFittingIn) {
  struct Case {
    double available;
    double itemHeight;
    double lineSpacing;
    std::int64_t lines;
  };
  // n lines need n heights and n - 1 gaps, with the same 0.0001 of tolerance as wrapping: 100
  // holds three (80) but not four (110). An item height that is zero, negative or NaN gives 0
  // lines. A NaN space also gives 0, unlike a NaN container in plan, which is unlimited. The last
  // row's quotient overflows a double, so the count must be capped before it becomes an integer.
  const Case cases[] = {
      {100, 20, 10, 3},
      {110, 20, 10, 4},
      {109.9999, 20, 10, 4},
      {109.9998, 20, 10, 3},
      {20, 20, 10, 1},
      {19.9999, 20, 10, 1},
      {19.9998, 20, 10, 0},
      {100, 0, 10, 0},
      {100, -20, 10, 0},
      {100, kNaN, 10, 0},
      {100, 20, -5, 5},
      {-100, 20, 10, 0},
      {kNaN, 20, 10, 0},
      {kInf, 20, 10, std::numeric_limits<std::int64_t>::max()},
      {1e300, 1e-300, 0, std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FlowWrap::lineCount(c.available, c.itemHeight, c.lineSpacing), c.lines)
        << c.available << " " << c.itemHeight << " " << c.lineSpacing;
  }
}

// No lines means no gaps either, so 0 and -1 give 0 and not a negative height. A bad height or
// spacing counts as 0 by itself and leaves the other in force: two lines of height -5 still keep
// their gap of 10.
TEST(FlowWrapTest, HeightOfLines) {
  EXPECT_EQ(FlowWrap::height(0, 20, 10), 0);
  EXPECT_EQ(FlowWrap::height(-1, 20, 10), 0);
  EXPECT_EQ(FlowWrap::height(1, 20, 10), 20);
  EXPECT_EQ(FlowWrap::height(3, 20, 10), 80);
  EXPECT_EQ(FlowWrap::height(2, -5, 10), 10);
  EXPECT_EQ(FlowWrap::height(2, 20, kNaN), 40);
}

}  // namespace
}  // namespace zorv
