#pragma once

#include <cstdint>
#include <vector>

#include "zorv/graphics/VectorPath.hpp"

// Two drawing aids of the interfaces: the product logo as a path, and the arithmetic of a
// row of chips (site names) that wraps onto as many lines as it needs. Both are pure; the
// screens draw.
//
//   draw(ZorvLogo::path({0, 0, 320, 120}));  // centred, proportions kept
//   const FlowWrap::Plan plan = FlowWrap::plan(chipWidths, 28, 300, 8, 6);
//   for (const FlowWrap::Slot& slot : plan.slots) placeChip(slot.index, slot.x, slot.y);
namespace zorv {

struct ZorvLogo {
  // The design space, y down.
  static constexpr double designWidth = 1622.27;
  static constexpr double designHeight = 735.75;

  // Seven closed subpaths: the hourglass mark (two triangles meeting at their tips) and
  // the five of the wordmark beside it, scaled uniformly to fit `rect` and centred in it.
  static VectorPath path(const Rect& rect);
  // The same in the design space itself.
  static VectorPath designPath();
};

struct FlowWrap {
  // How far an item may pass the container's edge and still stay on its line, so that
  // rounding in the widths does not wrap an item that fits.
  static constexpr double tolerance = 0.0001;

  struct Slot {
    std::int64_t index = 0;  // the item's position in the input
    std::int64_t line = 0;   // from 0
    double x = 0;
    double y = 0;
    double width = 0;
    friend bool operator==(const Slot&, const Slot&) = default;
  };

  struct Plan {
    std::vector<Slot> slots;  // one per item, in input order
    std::int64_t lineCount = 0;
    double width = 0;  // the right edge of the widest line
    double height = 0;
    bool isEmpty() const { return slots.empty(); }
    friend bool operator==(const Plan&, const Plan&) = default;
  };

  // Items in order, each after the previous plus `spacing`, a new line when it would pass
  // the container; an item wider than the container sits alone on its line. Negative or
  // NaN sizes count as 0; a container width that is not finite is unlimited.
  static Plan plan(const std::vector<double>& itemWidths, double itemHeight, double containerWidth,
                   double spacing, double lineSpacing);
  // How many lines fit in `available`; 0 for an item height of 0 or less, or larger than
  // the room. An unlimited height gives the largest count.
  static std::int64_t lineCount(double available, double itemHeight, double lineSpacing);
  // The height `lines` lines take; 0 for fewer than one.
  static double height(std::int64_t lines, double itemHeight, double lineSpacing);
};

}  // namespace zorv
