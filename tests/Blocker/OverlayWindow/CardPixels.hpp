#pragma once

#include <cairo.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ostream>

#include "zorv/blocker/BlockerOverlay.hpp"

namespace zorv::testing {

// One pixel of an ARGB32 or RGB24 image, its colour taken back out of cairo's
// premultiplied form.
struct Pixel {
  std::uint8_t alpha = 0;
  Colour colour;

  bool is(Colour c, int tolerance = 0) const {
    return alpha == 255 && std::abs(colour.red - c.red) <= tolerance &&
           std::abs(colour.green - c.green) <= tolerance &&
           std::abs(colour.blue - c.blue) <= tolerance;
  }
};

inline std::ostream& operator<<(std::ostream& out, const Pixel& p) {
  const char* digits = "0123456789abcdef";
  out << '#';
  for (std::uint8_t c : {p.colour.red, p.colour.green, p.colour.blue})
    out << digits[c >> 4] << digits[c & 15];
  return out << " alpha " << static_cast<int>(p.alpha);
}

inline Pixel pixelAt(cairo_surface_t* image, int x, int y) {
  cairo_surface_flush(image);
  const unsigned char* row =
      cairo_image_surface_get_data(image) + y * cairo_image_surface_get_stride(image);
  const std::uint32_t p = reinterpret_cast<const std::uint32_t*>(row)[x];
  const bool hasAlpha = cairo_image_surface_get_format(image) == CAIRO_FORMAT_ARGB32;
  const auto alpha = static_cast<std::uint8_t>(hasAlpha ? p >> 24 : 255);
  auto channel = [&](int shift) {
    const unsigned v = (p >> shift) & 0xff;
    return static_cast<std::uint8_t>(alpha == 0 ? 0 : (v * 255 + alpha / 2) / alpha);
  };
  return {alpha, {channel(16), channel(8), channel(0)}};
}

// How many pixels of the box from (x0, y0) to (x1, y1), ends excluded, satisfy `test`.
inline int countPixels(cairo_surface_t* image, int x0, int y0, int x1, int y1,
                       const std::function<bool(Pixel)>& test) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) n += test(pixelAt(image, x, y)) ? 1 : 0;
  return n;
}

}  // namespace zorv::testing
