#pragma once

// The card the agent puts in the middle of the screen just before it terminates a blocked
// application, so the user sees why it vanished. One card window serves every show: a show
// for the name already on a visible card within 2.5 s only keeps it up longer instead of
// flashing a new one, and the card hides itself 2.5 s after the last show.
//
//   BlockerOverlay& overlay = BlockerOverlay::shared(mainQueue);  // on the main queue
//   overlay.show("Slack");
//
// The logic here knows no window system: it takes its clock, its window and the queue its
// dismissal runs on from the Environment, so tests drive it with ManualClocks and a window
// that records what it was asked to do. The X11 window lives in ZorvBlockerWindow.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv/graphics/VectorPath.hpp"
#include "zorv/record/Clocks.hpp"

namespace zorv::platform {
class SerialQueue;
}  // namespace zorv::platform

namespace zorv {

class MainQueue;

// An opaque sRGB colour.
struct Colour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const Colour&, const Colour&) = default;
};

// What the card shows: the application's name and its four colours. Sizes are in points,
// one pixel each on the X11 screen.
struct OverlayCard {
  static constexpr Colour standardBg{20, 21, 23};          // #141517
  static constexpr Colour standardInk{243, 242, 239};      // #F3F2EF
  static constexpr Colour standardInkSoft{155, 156, 160};  // #9B9CA0
  static constexpr Colour standardLine{52, 54, 59};        // #34363B

  static constexpr double width = 320;
  static constexpr double height = 150;
  static constexpr double padding = 24;
  static constexpr double cornerRadius = 14;
  static constexpr double borderWidth = 1;
  static constexpr double rowSpacing = 10;
  static constexpr double markWidth = 12;
  static constexpr double markHeight = 18;
  static constexpr double markSpacing = 8;
  static constexpr double wordmarkSize = 20;
  static constexpr double titleSize = 13;
  static constexpr double subtitleSize = 11;

  // The longest name a card takes, in characters; the drawing shortens it further to fit.
  static constexpr std::size_t maximumNameCharacters = 200;

  static constexpr const char* wordmark = "zorv";
  static constexpr const char* titleSuffix = " is blocked";
  static constexpr const char* subtitle = "Focus session in progress";

  std::string appName;
  Colour bg = standardBg;
  Colour ink = standardInk;
  Colour inkSoft = standardInkSoft;
  Colour line = standardLine;

  // The name as a card can draw it: ill-formed UTF-8 becomes U+FFFD, control characters
  // and line breaks become spaces, the ends are trimmed and at most maximumNameCharacters
  // characters are kept. The name comes from another program's bundle, so it may be
  // anything.
  static std::string displayName(std::string_view appName);
};

// The product mark: an hourglass of two closed triangles meeting at the centre, the first
// standing on the top edge and the second on the bottom edge (y points down).
struct ZorvMark {
  static VectorPath path(Rect rect);
};

// A rounded rectangle, its quarter circles drawn as one cubic curve each (clockwise from the
// top edge). A radius past half the shorter side is cut down to it.
VectorPath roundedRectanglePath(Rect rect, double radius);

// One monitor of the screen, in screen coordinates.
struct Monitor {
  Rect frame;
  bool primary = false;
};

// Where the card's top-left corner goes: the middle of the primary monitor, else of the
// first, less half the card. Absent when there is no monitor: the card stays where it was.
std::optional<Point> overlayOrigin(const std::vector<Monitor>& monitors);

// What the overlay asks of its window.
class OverlayWindow {
 public:
  virtual ~OverlayWindow() = default;
  // Draws `card` as the window's content, centres the window on the main monitor (it stays
  // put when there is none), puts it in front of every other window and shows it at once.
  virtual void present(const OverlayCard& card) = 0;
  virtual bool isVisible() const = 0;
  // Hides the window; it stays ready for the next present.
  virtual void orderOut() = 0;
};

class BlockerOverlay {
 public:
  // A show within this many seconds of the last one for the same name, while its card is
  // up, keeps the card instead of drawing it again.
  static constexpr double throttleSeconds = 2.5;
  // The card hides this long after the last show.
  static constexpr double visibleSeconds = 2.5;

  struct Environment {
    const Clocks* clocks = nullptr;  // the machine's clocks when null
    // Makes the one window on the first show; null when there is no display, in which case
    // show does nothing (and the next show asks again).
    std::function<std::unique_ptr<OverlayWindow>()> makeWindow;
    // Runs `work` on the main queue `delaySeconds` from now.
    std::function<void(double delaySeconds, std::function<void()> work)> schedule;
    // The queue show must be called on, checked in debug builds; null checks nothing.
    platform::SerialQueue* queue = nullptr;
  };

  explicit BlockerOverlay(Environment environment);
  ~BlockerOverlay();
  BlockerOverlay(const BlockerOverlay&) = delete;
  BlockerOverlay& operator=(const BlockerOverlay&) = delete;

  // The agent's one overlay, made on first use with the X11 window and `mainQueue` for its
  // dismissals; every later call must pass the same queue. Call it on that queue. Defined
  // with the X11 window, in ZorvBlockerWindow.
  static BlockerOverlay& shared(MainQueue& mainQueue);

  // Shows or refreshes the card for an application and (re)starts its 2.5 seconds. Returns
  // at once; without a display it does nothing.
  void show(std::string_view appName);

 private:
  struct State;
  struct Dismissal;

  void scheduleDismissal();

  Environment environment_;
  std::shared_ptr<State> state_;
};

}  // namespace zorv
