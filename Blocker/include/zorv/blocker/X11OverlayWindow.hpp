#pragma once

// The overlay's window on X11. X has no click-through window type, so the card is an
// override-redirect window (no window manager frames, moves or stacks it) whose input
// shape is empty, so every click lands on whatever lies below. The corners are clear where
// the server has a 32-bit visual and a compositing manager blends it; everywhere else the
// Shape extension cuts the window to the rounded card, looked at again on every present
// (and where the server lacks that extension, the card is a plain rectangle). The card is
// drawn once per present into the window's background pixmap, so the server repaints it by
// itself and no event loop is needed. All calls belong on the agent's main queue.
//
// On a Wayland session this works only through XWayland, and native Wayland windows may
// cover the card.

#include <memory>
#include <optional>

#include "zorv/blocker/BlockerOverlay.hpp"

namespace zorv::platform {
class Log;
}  // namespace zorv::platform

namespace zorv {

class X11OverlayWindow final : public OverlayWindow {
 public:
  static constexpr const char* noDisplayLine =
      "Zorv overlay: no display; the blocked-app card is not shown";

  struct Options {
    // Tests turn the 32-bit visual off to see the opaque card a server without one gets.
    bool translucentIfPossible = true;
  };

  // Connects to the display DISPLAY names and makes the (hidden) window. Null when there
  // is no display: DISPLAY unset, or the connection fails; the first such failure of the
  // process writes noDisplayLine to `log`.
  static std::unique_ptr<X11OverlayWindow> open(platform::Log& log, Options options);
  static std::unique_ptr<X11OverlayWindow> open(platform::Log& log) { return open(log, {}); }

  ~X11OverlayWindow() override;
  X11OverlayWindow(const X11OverlayWindow&) = delete;
  X11OverlayWindow& operator=(const X11OverlayWindow&) = delete;

  void present(const OverlayCard& card) override;
  bool isVisible() const override;
  void orderOut() override;

  // The window's X identifier, for tests that look at it from a connection of their own.
  unsigned long windowId() const;
  // Whether the window has the 32-bit visual, so its corners are clear.
  bool translucent() const;

 private:
  struct Connection;
  explicit X11OverlayWindow(std::unique_ptr<Connection> connection);

  std::unique_ptr<Connection> x_;
};

}  // namespace zorv
