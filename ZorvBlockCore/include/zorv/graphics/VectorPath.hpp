#pragma once

#include <cstddef>
#include <utility>
#include <vector>

// A drawing as data: closed or open subpaths of straight lines and cubic Bézier curves, in
// a coordinate space with y pointing down. The core draws nothing itself; it hands shapes
// such as the logo and the overlay's mark to whatever renders them (cairo in the agent),
// and tests read the points back.
//
//   VectorPath triangle;
//   triangle.moveTo({0, 0});
//   triangle.lineTo({10, 0});
//   triangle.lineTo({5, 8});
//   triangle.close();
//   triangle.transformed(2, 100, 50);  // twice the size, moved by (100, 50)
namespace zorv {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// A rectangle by its origin (top left, as y points down) and size.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct PathElement {
  enum class Kind { move, line, curve, close };
  Kind kind = Kind::move;
  // The end point of a move, line or curve; unused by a close.
  Point to;
  // A curve's two control points; unused otherwise.
  Point control1;
  Point control2;
  friend bool operator==(const PathElement&, const PathElement&) = default;
};

class VectorPath {
 public:
  void moveTo(Point to) { elements_.push_back({PathElement::Kind::move, to, {}, {}}); }
  void lineTo(Point to) { elements_.push_back({PathElement::Kind::line, to, {}, {}}); }
  void curveTo(Point control1, Point control2, Point to) {
    elements_.push_back({PathElement::Kind::curve, to, control1, control2});
  }
  void close() { elements_.push_back({PathElement::Kind::close, {}, {}, {}}); }

  const std::vector<PathElement>& elements() const { return elements_; }
  bool empty() const { return elements_.empty(); }

  // How many elements of `kind` the path holds; the number of moves is the number of
  // subpaths.
  std::size_t count(PathElement::Kind kind) const {
    std::size_t n = 0;
    for (const PathElement& e : elements_) n += e.kind == kind ? 1 : 0;
    return n;
  }

  // Every point scaled by `scale` about the origin, then moved by (dx, dy).
  VectorPath transformed(double scale, double dx, double dy) const {
    VectorPath out;
    out.elements_.reserve(elements_.size());
    auto map = [&](Point p) { return Point{p.x * scale + dx, p.y * scale + dy}; };
    for (PathElement e : elements_) {
      if (e.kind != PathElement::Kind::close) {
        e.to = map(e.to);
        if (e.kind == PathElement::Kind::curve) {
          e.control1 = map(e.control1);
          e.control2 = map(e.control2);
        }
      }
      out.elements_.push_back(e);
    }
    return out;
  }

  friend bool operator==(const VectorPath&, const VectorPath&) = default;

 private:
  std::vector<PathElement> elements_;
};

}  // namespace zorv
