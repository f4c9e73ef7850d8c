/*
 * Draws the overlay card with cairo and describes its outline as pixel bands. drawOverlayCard
 * paints the background, measures the text, works out centred rows from those measurements, then
 * paints the mark and the text and returns the boxes it used. renderOverlayCard runs it on a fresh
 * image, while overlayCardShape rasterises the same rounded rectangle for a window that has to be
 * cut to it. Measuring and drawing text both use the font currently set on the context, so useFont
 * has to come before either.
 */
#include "zorv/blocker/OverlayCardDrawing.hpp"

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <string_view>

#include "zorv/text/Unicode.hpp"

namespace zorv {
namespace {

constexpr const char* ellipsis = "\u2026";

// A face fontconfig picks for a family and weight; made once and kept for the process,
// since every card uses the same two.
cairo_font_face_t* matchFace(const char* family, int weight) {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  FcPatternAddInteger(pattern, FC_WEIGHT, weight);
  // Both substitutions have to run before the match: they apply the configured aliases, such as
  // the real families behind "serif", and fill in the properties the pattern leaves open.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* matched = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  // With nothing installed cairo's own fallback face still draws something.
  if (!matched)
    return cairo_toy_font_face_create(family, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_font_face_t* face = cairo_ft_font_face_create_for_pattern(matched);
  FcPatternDestroy(matched);
  return face;
}

cairo_font_face_t* wordmarkFace() {
  static cairo_font_face_t* const face = matchFace("serif", FC_WEIGHT_SEMIBOLD);
  return face;
}

cairo_font_face_t* monospaceFace() {
  static cairo_font_face_t* const face = matchFace("monospace", FC_WEIGHT_REGULAR);
  return face;
}

void setColour(cairo_t* cr, Colour c) {
  cairo_set_source_rgb(cr, c.red / 255.0, c.green / 255.0, c.blue / 255.0);
}

void useFont(cairo_t* cr, cairo_font_face_t* face, double size) {
  cairo_set_font_face(cr, face);
  cairo_set_font_size(cr, size);
}

// One line of text as laid out: its box (the font's ascent to descent) and baseline.
struct Line {
  double width = 0;
  double ascent = 0;
  double height = 0;
};

// The width is the advance rather than the inked extent, and the height comes from the font rather
// than the letters, so a row keeps its height whatever the text says.
Line measure(cairo_t* cr, const std::string& text) {
  cairo_font_extents_t font{};
  cairo_font_extents(cr, &font);
  cairo_text_extents_t extents{};
  cairo_text_extents(cr, text.c_str(), &extents);
  return {extents.x_advance, font.ascent, font.ascent + font.descent};
}

// The name shortened, a character at a time from its end, until the line fits `width`. A
// search over the name's characters keeps the work to a handful of measurements.
std::string fittingTitle(cairo_t* cr, const std::string& name, double width) {
  const std::string whole = name + OverlayCard::titleSuffix;
  if (measure(cr, whole).width <= width) return whole;
  // fits is the count taken to fit and tooMany the count taken not to; the search halves the gap
  // until they are neighbours. For 20 characters it tries 10, then 15 if 10 fitted or 5 if not.
  // Zero is accepted without being measured, so the narrowest box still gets the ellipsis and the
  // suffix.
  std::size_t fits = 0, tooMany = Unicode::characterCount(name);
  auto shortened = [&](std::size_t characters) {
    return std::string(Unicode::prefixCharacters(name, characters)) + ellipsis +
           OverlayCard::titleSuffix;
  };
  while (tooMany - fits > 1) {
    const std::size_t middle = fits + (tooMany - fits) / 2;
    (measure(cr, shortened(middle)).width <= width ? fits : tooMany) = middle;
  }
  return shortened(fits);
}

void drawText(cairo_t* cr, const std::string& text, const Rect& box, double ascent) {
  // cairo places text by its baseline, while the box starts at the top of the line, hence the
  // added ascent.
  cairo_move_to(cr, box.x, box.y + ascent);
  cairo_show_text(cr, text.c_str());
}

void drawBackground(cairo_t* cr, const OverlayCard& card, Rect rect, CardCorners corners) {
  cairo_save(cr);
  cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
  cairo_clip(cr);
  // The source operator replaces pixels instead of blending, so painting with zero alpha really
  // clears the corners; under the default operator it would change nothing. The clip keeps this
  // within the card, and the restore brings back the default operator for the drawing that
  // follows.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  if (corners == CardCorners::clear)
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
  else
    setColour(cr, card.bg);
  cairo_paint(cr);
  cairo_restore(cr);

  appendPath(cr, roundedRectanglePath(rect, OverlayCard::cornerRadius));
  setColour(cr, card.bg);
  cairo_fill(cr);
  // The border sits just inside the edge, so the whole of its width shows.
  const double inset = OverlayCard::borderWidth / 2;
  // A stroke is centred on its path. With a border 2 wide the path runs 1 inside the edge, and the
  // radius shrinks by the same 1 so that both curves share a centre.
  const Rect border{rect.x + inset, rect.y + inset, rect.width - 2 * inset,
                    rect.height - 2 * inset};
  appendPath(cr, roundedRectanglePath(border, OverlayCard::cornerRadius - inset));
  setColour(cr, card.line);
  cairo_set_line_width(cr, OverlayCard::borderWidth);
  cairo_stroke(cr);
}

}  // namespace

// Adds to the context's current path without starting a new one, so a caller has to fill or
// stroke, which empties the path, before it appends another shape.
void appendPath(cairo_t* cr, const VectorPath& path) {
  for (const PathElement& e : path.elements()) {
    switch (e.kind) {
      case PathElement::Kind::move:
        cairo_move_to(cr, e.to.x, e.to.y);
        break;
      case PathElement::Kind::line:
        cairo_line_to(cr, e.to.x, e.to.y);
        break;
      case PathElement::Kind::curve:
        cairo_curve_to(cr, e.control1.x, e.control1.y, e.control2.x, e.control2.y, e.to.x, e.to.y);
        break;
      case PathElement::Kind::close:
        cairo_close_path(cr);
        break;
    }
  }
}

OverlayCardLayout drawOverlayCard(cairo_surface_t* target, const OverlayCard& card, Rect rect,
                                  CardCorners corners) {
  cairo_t* cr = cairo_create(target);
  drawBackground(cr, card, rect, corners);

  const double innerWidth = rect.width - 2 * OverlayCard::padding;
  const double innerHeight = rect.height - 2 * OverlayCard::padding;
  OverlayCardLayout layout;
  // Each face and size set for measuring is set again for painting below; the two have to agree,
  // or the text no longer matches its box.
  useFont(cr, wordmarkFace(), OverlayCard::wordmarkSize);
  const Line wordmark = measure(cr, OverlayCard::wordmark);
  useFont(cr, monospaceFace(), OverlayCard::titleSize);
  layout.titleText = fittingTitle(cr, OverlayCard::displayName(card.appName), innerWidth);
  const Line title = measure(cr, layout.titleText);
  useFont(cr, monospaceFace(), OverlayCard::subtitleSize);
  const Line subtitle = measure(cr, OverlayCard::subtitle);

  const double firstRow = std::max(OverlayCard::markHeight, wordmark.height);
  const double rows =
      firstRow + OverlayCard::rowSpacing + title.height + OverlayCard::rowSpacing + subtitle.height;
  // The spare height is split evenly above and below the rows: with 100 available and rows of 60,
  // the first starts 20 below the padding.
  double top = rect.y + OverlayCard::padding + (innerHeight - rows) / 2;
  const double middleX = rect.x + rect.width / 2;

  // The mark, the gap and the wordmark are centred as one group. Widths of 20, 8 and 72 make 100,
  // so the mark starts 50 left of the middle.
  const double firstRowWidth = OverlayCard::markWidth + OverlayCard::markSpacing + wordmark.width;
  const double firstRowLeft = middleX - firstRowWidth / 2;
  // The first row is as tall as the taller of the mark and the wordmark, and each is centred
  // within it.
  layout.mark = {firstRowLeft, top + (firstRow - OverlayCard::markHeight) / 2,
                 OverlayCard::markWidth, OverlayCard::markHeight};
  layout.wordmark = {firstRowLeft + OverlayCard::markWidth + OverlayCard::markSpacing,
                     top + (firstRow - wordmark.height) / 2, wordmark.width, wordmark.height};
  top += firstRow + OverlayCard::rowSpacing;
  layout.title = {middleX - title.width / 2, top, title.width, title.height};
  top += title.height + OverlayCard::rowSpacing;
  layout.subtitle = {middleX - subtitle.width / 2, top, subtitle.width, subtitle.height};

  setColour(cr, card.ink);
  appendPath(cr, ZorvMark::path(layout.mark));
  // Under the winding rule, an inner outline cuts a hole only if it runs against the one around
  // it; overlaps running the same way stay filled.
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_fill(cr);
  useFont(cr, wordmarkFace(), OverlayCard::wordmarkSize);
  drawText(cr, OverlayCard::wordmark, layout.wordmark, wordmark.ascent);
  useFont(cr, monospaceFace(), OverlayCard::titleSize);
  drawText(cr, layout.titleText, layout.title, title.ascent);
  useFont(cr, monospaceFace(), OverlayCard::subtitleSize);
  setColour(cr, card.inkSoft);
  drawText(cr, OverlayCard::subtitle, layout.subtitle, subtitle.ascent);

  cairo_destroy(cr);
  // Finishes pending drawing so that the caller can read the surface's pixels directly.
  cairo_surface_flush(target);
  return layout;
}

std::vector<PixelBand> overlayCardShape() {
  constexpr int width = static_cast<int>(OverlayCard::width);
  constexpr int height = static_cast<int>(OverlayCard::height);
  // A8 keeps one byte of coverage per pixel, and a new context paints in opaque black, so the fill
  // leaves 255 inside the card, 0 outside and values between along the curves.
  cairo_surface_t* coverage = cairo_image_surface_create(CAIRO_FORMAT_A8, width, height);
  cairo_t* cr = cairo_create(coverage);
  appendPath(cr, roundedRectanglePath({0, 0, OverlayCard::width, OverlayCard::height},
                                      OverlayCard::cornerRadius));
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_flush(coverage);
  const unsigned char* data = cairo_image_surface_get_data(coverage);
  // Rows may be padded, so they are stepped by the stride rather than the width.
  const int stride = cairo_image_surface_get_stride(coverage);

  // The card is convex, so each row is one run, set in from both sides by the same inset.
  // The curves' coverage is not quite mirror-even, so a pixel kept on one side or end is
  // kept on the other too.
  std::vector<int> inset(height, width);
  // A pixel counts as part of the card from a coverage of 128, about half. A row with no such
  // pixel gets an inset of the full width and is dropped below.
  for (int y = 0; y < height; ++y) {
    const unsigned char* row = data + y * stride;
    int left = 0, right = 0;
    while (left < width && row[left] < 128) ++left;
    while (right < width && row[width - 1 - right] < 128) ++right;
    inset[y] = std::min(left, right);
  }
  std::vector<PixelBand> bands;
  for (int y = 0; y < height; ++y) {
    // Takes the smaller inset of a row and its mirror row, so 5 at the top and 4 at the bottom
    // both become 4.
    const int in = std::min(inset[y], inset[height - 1 - y]);
    if (2 * in >= width) continue;
    // A row that touches the last band and has the same inset extends it, so the straight sides
    // become one tall band. Bands come out from top to bottom without overlap, the order the X11
    // window promises the server when it passes them as YXBanded.
    if (!bands.empty() && bands.back().x == in && bands.back().y + bands.back().height == y)
      ++bands.back().height;
    else
      bands.push_back({in, y, width - 2 * in, 1});
  }
  cairo_surface_destroy(coverage);
  return bands;
}

// The caller owns the returned surface and has to destroy it.
cairo_surface_t* renderOverlayCard(const OverlayCard& card, CardCorners corners) {
  cairo_surface_t* image =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(OverlayCard::width),
                                 static_cast<int>(OverlayCard::height));
  drawOverlayCard(image, card, {0, 0, OverlayCard::width, OverlayCard::height}, corners);
  return image;
}

}  // namespace zorv
