#include "zorv/graphics/DrawingAids.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "../phone/WholeNumber.hpp"

namespace zorv {
namespace {

// Builds one closed subpath from its first point on.
class Outline {
 public:
  Outline(VectorPath& path, Point start) : path_(path), at_(start) { path_.moveTo(start); }

  void line(Point to) {
    path_.lineTo(to);
    at_ = to;
  }

  void curve(Point control1, Point control2, Point to) {
    path_.curveTo(control1, control2, to);
    at_ = to;
  }

  // An elliptic arc about `centre` from the current point, at `fromDegrees`, to
  // `toDegrees` (y down, so angles grow clockwise on the screen), as `pieces` cubic
  // curves. Where an extreme of the ellipse falls on a piece's end, no control point
  // passes the ellipse's box.
  void arc(Point centre, double rx, double ry, double fromDegrees, double toDegrees, int pieces) {
    const double from = fromDegrees * std::numbers::pi / 180;
    const double step = (toDegrees - fromDegrees) * std::numbers::pi / 180 / pieces;
    const double k = 4.0 / 3.0 * std::tan(step / 4);
    for (int i = 0; i < pieces; ++i) {
      const double a = from + step * i;
      const double b = a + step;
      const Point end{centre.x + rx * cosine(b), centre.y + ry * sine(b)};
      curve({at_.x - k * rx * sine(a), at_.y + k * ry * cosine(a)},
            {end.x + k * rx * sine(b), end.y - k * ry * cosine(b)}, end);
    }
  }

  // The corner at `vertex`, between the edge from the current point and the edge on to
  // `next`, cut back by `cut` on both edges and rounded: a line to the first cut, then
  // the quadratic through the two cuts with the vertex as its control, as `pieces` cubic
  // curves. The rounding stays inside the corner's triangle.
  void corner(Point vertex, Point next, double cut, int pieces) {
    const Point in = toward(vertex, at_, cut);
    const Point out = toward(vertex, next, cut);
    line(in);
    const auto onQuadratic = [&](double s) {
      const double u = 1 - s;
      return Point{u * u * in.x + 2 * s * u * vertex.x + s * s * out.x,
                   u * u * in.y + 2 * s * u * vertex.y + s * s * out.y};
    };
    for (int i = 0; i < pieces; ++i) {
      const double s0 = static_cast<double>(i) / pieces;
      const double s1 = static_cast<double>(i + 1) / pieces;
      const Point a = onQuadratic(s0);
      const Point b = onQuadratic(s1);
      // The control point of the quadratic's piece [s0, s1], then the piece as a cubic.
      const double h = s1 - s0;
      const Point q{a.x + h * ((1 - s0) * (vertex.x - in.x) + s0 * (out.x - vertex.x)),
                    a.y + h * ((1 - s0) * (vertex.y - in.y) + s0 * (out.y - vertex.y))};
      curve({a.x + 2.0 / 3 * (q.x - a.x), a.y + 2.0 / 3 * (q.y - a.y)},
            {b.x + 2.0 / 3 * (q.x - b.x), b.y + 2.0 / 3 * (q.y - b.y)}, b);
    }
  }

  void close() { path_.close(); }

 private:
  // The point `distance` from `from` toward `to`.
  static Point toward(Point from, Point to, double distance) {
    const double length = std::hypot(to.x - from.x, to.y - from.y);
    const double t = length > 0 ? distance / length : 0;
    return {from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t};
  }

  // At the quarter turns these are exactly 0 and 1, so that a curve meeting the top of
  // its ellipse does not overshoot it by a rounding error.
  static double snapped(double value) {
    if (std::fabs(value) < 1e-12) return 0;
    if (std::fabs(std::fabs(value) - 1) < 1e-12) return value > 0 ? 1 : -1;
    return value;
  }
  static double cosine(double angle) { return snapped(std::cos(angle)); }
  static double sine(double angle) { return snapped(std::sin(angle)); }

  VectorPath& path_;
  Point at_;
};

// The hourglass: two triangles meeting at their tips.
void mark(VectorPath& path) {
  const Point waist{254.31, 367.88};
  Outline lower(path, waist);
  lower.line({0, 735.75});
  lower.line({508.62, 735.75});
  lower.line(waist);
  lower.close();
  Outline upper(path, waist);
  upper.line({508.62, 0});
  upper.line({0, 0});
  upper.line(waist);
  upper.close();
}

// The letters stand the mark's full height, 40 units apart: "z" from x 550.77, "o" from
// 830.77, "r" from 1130.77 and "v" from 1370.77 to 1622.27.

// The "o": a tall stadium, round at the top and the bottom.
void letterO(VectorPath& path) {
  Outline o(path, {830.77, 367.875});
  o.line({830.77, 130});
  o.arc({960.77, 130}, 130, 130, 180, 360, 16);
  o.line({1090.77, 605.75});
  o.arc({960.77, 605.75}, 130, 130, 0, 180, 16);
  o.line({830.77, 367.875});
  o.close();
}

// The "z": two bars with round right ends and a round outer corner each, and the
// diagonal between them.
void letterZ(VectorPath& path) {
  Outline z(path, {550.77, 55});
  z.arc({605.77, 55}, 55, 55, 180, 270, 2);
  z.line({735.77, 0});
  z.arc({735.77, 55}, 55, 55, 270, 450, 4);
  z.line({670.77, 625.75});
  z.line({735.77, 625.75});
  z.arc({735.77, 680.75}, 55, 55, 270, 450, 4);
  z.line({605.77, 735.75});
  z.arc({605.77, 680.75}, 55, 55, 90, 180, 2);
  z.line({550.77, 625.75});
  z.line({615.77, 110});
  z.line({550.77, 110});
  z.line({550.77, 55});
  z.close();
}

// The counter of the "o", wound the other way so that it stays open: straight on its
// right, swelling a little on its left.
void letterOCounter(VectorPath& path) {
  Outline counter(path, {1020.77, 565.75});
  counter.line({1020.77, 170});
  counter.arc({960.77, 170}, 60, 60, 0, -180, 3);
  counter.curve({898.77, 236}, {896.77, 302}, {896.77, 367.875});
  counter.curve({896.77, 434}, {898.77, 500}, {900.77, 565.75});
  counter.arc({960.77, 565.75}, 60, 60, 180, 0, 3);
  counter.close();
}

// The "r": a stem with round corners and an arm that springs from it to the upper right.
void letterR(VectorPath& path) {
  Outline r(path, {1130.77, 367.875});
  r.corner({1130.77, 0}, {1240.77, 0}, 40, 3);
  r.line({1240.77, 0});
  r.line({1240.77, 150});
  r.arc({1340.77, 150}, 100, 150, 180, 270, 12);
  r.line({1340.77, 55});
  r.line({1335.77, 110});
  r.arc({1335.77, 250}, 85, 140, 270, 180, 12);
  r.line({1240.77, 260});
  r.corner({1240.77, 735.75}, {1130.77, 735.75}, 40, 3);
  r.corner({1130.77, 735.75}, {1130.77, 0}, 40, 3);
  r.line({1130.77, 367.875});
  r.close();
}

// The "v": two arms with rounded tops and a rounded base, flaring slightly toward the
// top, with a small point in the notch between them.
void letterV(VectorPath& path) {
  Outline v(path, {1407.77, 360});
  v.corner({1370.77, 0}, {1470.77, 0}, 24, 2);
  v.corner({1470.77, 0}, {1484.77, 270}, 24, 2);
  v.line({1484.77, 270});
  v.line({1490.52, 530});
  v.line({1496.52, 545});
  v.line({1502.52, 530});
  v.line({1508.27, 270});
  v.corner({1522.27, 0}, {1622.27, 0}, 24, 2);
  v.corner({1622.27, 0}, {1585.27, 360}, 24, 2);
  v.line({1585.27, 360});
  v.corner({1546.52, 735.75}, {1446.52, 735.75}, 30, 3);
  v.corner({1446.52, 735.75}, {1407.77, 360}, 30, 3);
  v.line({1407.77, 360});
  v.close();
}

double nonNegative(double value) { return value > 0 ? value : 0; }  // NaN too

}  // namespace

VectorPath ZorvLogo::designPath() {
  VectorPath path;
  mark(path);
  letterO(path);
  letterZ(path);
  letterOCounter(path);
  letterR(path);
  letterV(path);
  return path;
}

VectorPath ZorvLogo::path(const Rect& rect) {
  const double scale = std::min(rect.width / designWidth, rect.height / designHeight);
  return designPath().transformed(scale, rect.minX() + (rect.width - designWidth * scale) / 2,
                                  rect.minY() + (rect.height - designHeight * scale) / 2);
}

FlowWrap::Plan FlowWrap::plan(const std::vector<double>& itemWidths, double itemHeight,
                              double containerWidth, double spacing, double lineSpacing) {
  Plan plan;
  if (itemWidths.empty()) return plan;
  const double height = nonNegative(itemHeight);
  const double gap = nonNegative(spacing);
  const double lineGap = nonNegative(lineSpacing);
  const double room = std::isfinite(containerWidth) ? nonNegative(containerWidth) : INFINITY;
  plan.slots.reserve(itemWidths.size());
  std::int64_t line = 0;
  double end = 0;
  for (std::size_t i = 0; i < itemWidths.size(); ++i) {
    const double width = nonNegative(itemWidths[i]);
    double x = i == 0 ? 0 : end + gap;
    if (i > 0 && x + width > room + tolerance) {
      ++line;
      x = 0;
    }
    end = x + width;
    plan.slots.push_back({static_cast<std::int64_t>(i), line, x,
                          static_cast<double>(line) * (height + lineGap), width});
    plan.width = std::max(plan.width, end);
  }
  plan.lineCount = line + 1;
  plan.height = FlowWrap::height(plan.lineCount, height, lineGap);
  return plan;
}

std::int64_t FlowWrap::lineCount(double available, double itemHeight, double lineSpacing) {
  if (!(itemHeight > 0) || !(itemHeight <= available + tolerance)) return 0;
  const double lines =
      std::floor((available - itemHeight + tolerance) / (itemHeight + nonNegative(lineSpacing)));
  return saturatingInt64(lines + 1);
}

double FlowWrap::height(std::int64_t lines, double itemHeight, double lineSpacing) {
  if (lines < 1) return 0;
  const auto n = static_cast<double>(lines);
  return nonNegative(itemHeight) * n + nonNegative(lineSpacing) * (n - 1);
}

}  // namespace zorv
