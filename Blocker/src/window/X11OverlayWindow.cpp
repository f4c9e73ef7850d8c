#include "zorv/blocker/X11OverlayWindow.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <fcntl.h>

#include <atomic>
#include <bit>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zorv/blocker/MainQueue.hpp"
#include "zorv/blocker/OverlayCardDrawing.hpp"
#include "zorv/platform/Log.hpp"
#include "zorv/platform/SerialQueue.hpp"

namespace zorv {
namespace {

constexpr int cardWidth = static_cast<int>(OverlayCard::width);
constexpr int cardHeight = static_cast<int>(OverlayCard::height);

// Xlib's own handlers end the process on any protocol error and when the server goes; a
// card that could not be drawn must never take the agent (and its enforcement) down with
// it. A lost server is noted by the exit handler each connection sets.
int ignoreError(Display*, XErrorEvent*) { return 0; }
int ignoreLostServer(Display*) { return 0; }

void noteNoDisplay(platform::Log& log) {
  static std::atomic<bool> noted{false};
  if (!noted.exchange(true)) log.line(X11OverlayWindow::noDisplayLine);
}

std::vector<Monitor> monitorsOf(Display* display, Window root) {
  std::vector<Monitor> monitors;
  int eventBase = 0, errorBase = 0;
  if (!XRRQueryExtension(display, &eventBase, &errorBase)) {
    // No RandR: screen 0 is the one monitor there is.
    const int screen = DefaultScreen(display);
    monitors.push_back({{0, 0, static_cast<double>(DisplayWidth(display, screen)),
                         static_cast<double>(DisplayHeight(display, screen))},
                        true});
    return monitors;
  }
  int count = 0;
  XRRMonitorInfo* info = XRRGetMonitors(display, root, True, &count);
  for (int i = 0; info && i < count; ++i)
    monitors.push_back({{static_cast<double>(info[i].x), static_cast<double>(info[i].y),
                         static_cast<double>(info[i].width), static_cast<double>(info[i].height)},
                        info[i].primary != 0});
  if (info) XRRFreeMonitors(info);
  return monitors;
}

}  // namespace

struct X11OverlayWindow::Connection {
  Display* display = nullptr;
  Window root = 0;
  Window window = 0;
  Visual* visual = nullptr;
  int depth = 0;
  Colormap colormap = 0;
  Pixmap content = 0;
  GC gc = nullptr;
  char* ownData = nullptr;  // a converted image's pixels while it is put
  bool translucent = false;
  bool hasShape = false;
  bool shaped = false;
  Atom compositorSelection = 0;
  bool mapped = false;
  // Set once the server is gone: Xlib leaves the connection unusable, so nothing touches it.
  std::atomic<bool> lost{false};

  ~Connection() {
    if (!display) return;
    if (!lost) {
      if (window) XDestroyWindow(display, window);
      if (content) XFreePixmap(display, content);
      if (translucent && colormap) XFreeColormap(display, colormap);
    }
    if (gc) XFreeGC(display, gc);  // its memory is ours, whatever became of the server
    // A lost connection is closed too, for its memory; what it sends fails at once.
    XCloseDisplay(display);
  }

  bool usable() const { return display && !lost; }

  void chooseVisual(bool translucentIfPossible) {
    const int screen = DefaultScreen(display);
    XVisualInfo info{};
    if (translucentIfPossible && XMatchVisualInfo(display, screen, 32, TrueColor, &info)) {
      visual = info.visual;
      depth = info.depth;
      translucent = true;
      colormap = XCreateColormap(display, root, visual, AllocNone);
      return;
    }
    visual = DefaultVisual(display, screen);
    depth = DefaultDepth(display, screen);
    colormap = DefaultColormap(display, screen);
  }

  void createWindow() {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0;
    attributes.border_pixel = 0;
    attributes.colormap = colormap;
    window =
        XCreateWindow(display, root, 0, 0, cardWidth, cardHeight, 0, depth, InputOutput, visual,
                      CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWColormap, &attributes);
    content = XCreatePixmap(display, window, cardWidth, cardHeight, depth);
    XStoreName(display, window, "Zorv");
    // Compositors give a notification no focus and may give it a shadow.
    const Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    const Atom notification = XInternAtom(display, "_NET_WM_WINDOW_TYPE_NOTIFICATION", False);
    XChangeProperty(display, window, type, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&notification), 1);
  }

  // An empty input shape: the pointer sees through the window to whatever lies below.
  void passClicksThrough() {
    int eventBase = 0, errorBase = 0, major = 5, minor = 0;
    if (!XFixesQueryExtension(display, &eventBase, &errorBase)) return;
    XFixesQueryVersion(display, &major, &minor);
    const XserverRegion nothing = XFixesCreateRegion(display, nullptr, 0);
    XFixesSetWindowShapeRegion(display, window, ShapeInput, 0, 0, nothing);
    XFixesDestroyRegion(display, nothing);
  }

  // A compositing manager announces itself by owning this selection for the screen. Only
  // then is a 32-bit window's alpha blended with what lies behind; without one the server
  // shows the colour channels as they are, and clear corners are black.
  void findShapeAndCompositorSelection() {
    int eventBase = 0, errorBase = 0;
    hasShape = XShapeQueryExtension(display, &eventBase, &errorBase);
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    compositorSelection = XInternAtom(display, name.c_str(), False);
  }

  // Asked on every present, so a compositor that came or went since the last card is
  // followed: one round trip beside the one present makes anyway.
  bool composited() const {
    return translucent && XGetSelectionOwner(display, compositorSelection) != 0;
  }

  // Where nobody blends the corners away, the window's bounding region is cut to the
  // rounded card itself, so the corners show the windows behind. Without the Shape
  // extension the card stays a rectangle.
  void shapeCorners(bool cut) {
    if (!hasShape || cut == shaped) return;
    if (cut) {
      static const std::vector<XRectangle> card = [] {
        std::vector<XRectangle> rectangles;
        for (const PixelBand& b : overlayCardShape())
          rectangles.push_back({static_cast<short>(b.x), static_cast<short>(b.y),
                                static_cast<unsigned short>(b.width),
                                static_cast<unsigned short>(b.height)});
        return rectangles;
      }();
      XShapeCombineRectangles(display, window, ShapeBounding, 0, 0,
                              const_cast<XRectangle*>(card.data()), static_cast<int>(card.size()),
                              ShapeSet, YXBanded);
    } else {
      // No mask: the bounding region is the window's own rectangle again.
      XShapeCombineMask(display, window, ShapeBounding, 0, 0, 0, ShapeSet);
    }
    shaped = cut;
  }

  // The card is drawn into an image and put into the window's pixmap. (cairo's own Xlib
  // surface would keep state for every connection it ever drew on alive in its global font
  // caches.) The corners are clear only where a compositor blends them; elsewhere the
  // pixels along the curve that the shape keeps are the card's own colours, not black.
  void draw(const OverlayCard& card, CardCorners corners) {
    cairo_surface_t* image = cairo_image_surface_create(
        translucent ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, cardWidth, cardHeight);
    drawOverlayCard(image, card, {0, 0, OverlayCard::width, OverlayCard::height}, corners);
    upload(image);
    cairo_surface_destroy(image);
    XSetWindowBackgroundPixmap(display, window, content);
    XClearWindow(display, window);
  }

  void upload(cairo_surface_t* image) {
    auto* pixels = reinterpret_cast<char*>(cairo_image_surface_get_data(image));
    XImage* x = XCreateImage(display, visual, depth, ZPixmap, 0, pixels, cardWidth, cardHeight, 32,
                             cairo_image_surface_get_stride(image));
    if (!x) return;
    // cairo's pixels are 32-bit words in the machine's own order; Xlib swaps them for a
    // server of the other order.
    x->byte_order = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
    const bool sameLayout = x->bits_per_pixel == 32 && visual->red_mask == 0xff0000 &&
                            visual->green_mask == 0xff00 && visual->blue_mask == 0xff;
    if (!sameLayout && !convertInPlace(x, image)) {
      x->data = nullptr;
      XDestroyImage(x);
      return;
    }
    if (!gc) gc = XCreateGC(display, content, 0, nullptr);
    XPutImage(display, content, gc, x, 0, 0, 0, 0, cardWidth, cardHeight);
    x->data = nullptr;  // cairo's, or ours below
    XDestroyImage(x);
    std::free(ownData);
    ownData = nullptr;
  }

  // For a screen of another pixel layout (16-bit colour, say): each pixel through the
  // visual's masks into a buffer of the image's own.
  bool convertInPlace(XImage* x, cairo_surface_t* image) {
    std::vector<std::uint32_t> source(static_cast<std::size_t>(cardWidth) * cardHeight);
    const int stride = cairo_image_surface_get_stride(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    for (int y = 0; y < cardHeight; ++y)
      std::memcpy(&source[static_cast<std::size_t>(y) * cardWidth], data + y * stride,
                  cardWidth * 4);
    x->data = static_cast<char*>(
        std::calloc(1, static_cast<std::size_t>(x->bytes_per_line) * cardHeight));
    if (!x->data) return false;
    for (int y = 0; y < cardHeight; ++y)
      for (int i = 0; i < cardWidth; ++i) {
        const std::uint32_t p = source[static_cast<std::size_t>(y) * cardWidth + i];
        XPutPixel(x, i, y,
                  scaled(p >> 16, visual->red_mask) | scaled(p >> 8, visual->green_mask) |
                      scaled(p, visual->blue_mask));
      }
    ownData = x->data;
    return true;
  }

  static unsigned long scaled(std::uint32_t channel, unsigned long mask) {
    if (mask == 0) return 0;
    const int shift = __builtin_ctzl(mask);
    const unsigned long top = mask >> shift;
    return (((channel & 0xff) * top + 127) / 255) << shift;
  }
};

std::unique_ptr<X11OverlayWindow> X11OverlayWindow::open(platform::Log& log, Options options) {
  const char* name = std::getenv("DISPLAY");
  Display* display = name && *name ? XOpenDisplay(name) : nullptr;
  if (!display) {
    noteNoDisplay(log);
    return nullptr;
  }
  XSetErrorHandler(ignoreError);
  XSetIOErrorHandler(ignoreLostServer);
  ::fcntl(ConnectionNumber(display), F_SETFD, FD_CLOEXEC);
  auto x = std::make_unique<Connection>();
  x->display = display;
  XSetIOErrorExitHandler(
      display,
      [](Display*, void* connection) { static_cast<Connection*>(connection)->lost = true; },
      x.get());
  x->root = DefaultRootWindow(display);
  x->chooseVisual(options.translucentIfPossible);
  x->createWindow();
  x->passClicksThrough();
  x->findShapeAndCompositorSelection();
  XSync(display, False);
  return std::unique_ptr<X11OverlayWindow>(new X11OverlayWindow(std::move(x)));
}

X11OverlayWindow::X11OverlayWindow(std::unique_ptr<Connection> connection)
    : x_(std::move(connection)) {}

X11OverlayWindow::~X11OverlayWindow() = default;

void X11OverlayWindow::present(const OverlayCard& card) {
  if (!x_->usable()) return;
  const bool composited = x_->composited();
  x_->draw(card, composited ? CardCorners::clear : CardCorners::filled);
  x_->shapeCorners(!composited);
  if (const auto origin = overlayOrigin(monitorsOf(x_->display, x_->root)))
    XMoveWindow(x_->display, x_->window, static_cast<int>(origin->x), static_cast<int>(origin->y));
  XMapRaised(x_->display, x_->window);
  // A round trip, so the card is on screen before the application it covers is ended.
  XSync(x_->display, False);
  x_->mapped = !x_->lost;
}

bool X11OverlayWindow::isVisible() const { return x_->mapped && x_->usable(); }

void X11OverlayWindow::orderOut() {
  if (!x_->usable()) return;
  XUnmapWindow(x_->display, x_->window);
  XSync(x_->display, False);
  x_->mapped = false;
}

unsigned long X11OverlayWindow::windowId() const { return x_->window; }

bool X11OverlayWindow::translucent() const { return x_->translucent; }

BlockerOverlay& BlockerOverlay::shared(MainQueue& mainQueue) {
  static platform::StandardErrorLog log;
  static MainQueue* const queue = &mainQueue;
  static BlockerOverlay overlay({
      .makeWindow = []() -> std::unique_ptr<OverlayWindow> { return X11OverlayWindow::open(log); },
      .schedule = [](double delaySeconds,
                     std::function<void()> work) { queue->after(delaySeconds, std::move(work)); },
  });
  assert(queue == &mainQueue);
  return overlay;
}

}  // namespace zorv
