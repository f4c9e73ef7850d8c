#pragma once

// The overlay card drawn with cairo: the same function paints the X11 window and, for
// tests and screenshots, an image surface without any display. Fonts come from fontconfig
// (a serif at semibold for the wordmark, a monospace for the two lines).
//
//   cairo_surface_t* image = renderOverlayCard(OverlayCard{.appName = "Slack"},
//                                              CardCorners::clear);
//   cairo_surface_write_to_png(image, "card.png");
//   cairo_surface_destroy(image);

#include <cairo.h>

#include <string>
#include <vector>

#include "zorv/blocker/BlockerOverlay.hpp"
#include "zorv/graphics/VectorPath.hpp"

namespace zorv {

// What lies outside the rounded corners: nothing, where the surface has an alpha channel
// that a compositor honours; else the card's background, a plain rectangle.
enum class CardCorners { clear, filled };

// Where the card's rows went, for a card filling `rect`.
struct OverlayCardLayout {
  Rect mark;
  Rect wordmark;
  Rect title;
  Rect subtitle;
  // The first line as drawn: the name, shortened with "…" when the whole would not fit
  // between the paddings, and " is blocked".
  std::string titleText;
};

// Whole pixel rows of the card that share one span, in card pixels.
struct PixelBand {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelBand&, const PixelBand&) = default;
};

// The card's rounded rectangle in whole pixels, as a window shape takes it: the bands top
// to bottom, a pixel belonging to the card when its background covers at least half of it.
// The drawing's own path and radius, so the shape cuts exactly the corners it paints.
std::vector<PixelBand> overlayCardShape();

// Draws the card filling `rect` of `target` (which stays the caller's). Everything inside
// `rect` is replaced, the clear corners included.
OverlayCardLayout drawOverlayCard(cairo_surface_t* target, const OverlayCard& card, Rect rect,
                                  CardCorners corners);

// A new ARGB32 image of the card at its own size (320 × 150); the caller destroys it.
cairo_surface_t* renderOverlayCard(const OverlayCard& card, CardCorners corners);

// Adds `path` to the current path of `cr`.
void appendPath(cairo_t* cr, const VectorPath& path);

}  // namespace zorv
