// The overlay's window under a real X server: one Xvfb on a free display of the suite's
// own, with a cookie of its own and no TCP, started once for every case and killed at the
// end. The machine's own displays are never touched. The card's 2.5 seconds are stepped
// through the overlay's injected clock and queue, not waited out.
// GoogleTest comes before Xlib, whose macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OverlayWindow/CardPixels.hpp"
#include "TemporaryDirectory.hpp"
#include "support/ManualMainQueue.hpp"
#include "zorv/blocker/BlockerOverlay.hpp"
#include "zorv/blocker/OverlayCardDrawing.hpp"
#include "zorv/blocker/X11OverlayWindow.hpp"
#include "zorv/platform/Log.hpp"
#include "zorv/record/ManualClocks.hpp"

extern char** environ;

// fontconfig keeps a little of the configuration it parses once per process beyond any
// reach; that is the library's, not the card's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace zorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ManualMainQueue;
using testing::Pixel;
using testing::pixelAt;

constexpr int screenWidth = 1280;
constexpr int screenHeight = 800;
constexpr int cardX = 480;
constexpr int cardY = 325;

// Starts `argv` with its output in `logPath`, keeping `keepFd` open in the child; 0 when it
// cannot be started.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& logPath, int keepFd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (keepFd >= 0) posix_spawn_file_actions_adddup2(&actions, keepFd, keepFd);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : 0;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string randomCookie() {
  unsigned char bytes[16] = {};
  std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(bytes), 16);
  std::string hex;
  for (unsigned char b : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

bool displayNumberLooksFree(int n) {
  return !fs::exists("/tmp/.X" + std::to_string(n) + "-lock") &&
         !fs::exists("/tmp/.X11-unix/X" + std::to_string(n));
}

// An Xvfb of the suite's own. Its readiness comes through -displayfd: the server writes its
// number there once it accepts connections.
class PrivateXServer {
 public:
  // Reads up to the end of the line the server writes, within 15 s. The server writes the
  // number and the line's end apart, and ends itself if the second write finds no reader.
  static bool readLine(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    char c = 0;
    for (int bytes = 0; bytes < 16; ++bytes) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd wait{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) != 1 ||
          ::read(fd, &c, 1) != 1)
        return false;
      if (c == '\n') return true;
    }
    return false;
  }

  PrivateXServer() {
    for (int n = 73, tries = 0; n < 400 && tries < 5 && !pid_; ++n) {
      if (!displayNumberLooksFree(n)) continue;
      ++tries;
      start(n);
    }
  }
  ~PrivateXServer() {
    if (!pid_) return;
    ::kill(pid_, SIGTERM);
    waitFor(pid_);
  }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  bool running() const { return pid_ != 0; }
  // Ends the server at once, as a crashed one would.
  void kill() {
    if (!pid_) return;
    ::kill(pid_, SIGKILL);
    waitFor(pid_);
    pid_ = 0;
  }
  const std::string& display() const { return display_; }
  const fs::path& authority() const { return authority_; }
  std::string log() const {
    std::ifstream in(dir_ / "Xvfb.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  void start(int n) {
    const std::string display = ":" + std::to_string(n);
    const pid_t xauth =
        spawn({"xauth", "-q", "-f", authority_.string(), "add", display, ".", randomCookie()},
              dir_ / "xauth.log");
    if (!xauth || waitFor(xauth) != 0) return;
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const pid_t pid = spawn({"Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                             "-auth", authority_.string(), "-displayfd", std::to_string(ready[1])},
                            dir_ / "Xvfb.log", ready[1]);
    ::close(ready[1]);
    const bool up = pid && readLine(ready[0]);
    ::close(ready[0]);
    if (!up) {
      if (pid) {
        ::kill(pid, SIGKILL);
        waitFor(pid);
      }
      return;
    }
    pid_ = pid;
    display_ = display;
  }

  zorv::testing::TemporaryDirectory dir_;
  fs::path authority_ = dir_ / "Xauthority";
  pid_t pid_ = 0;
  std::string display_;
};

class OverlayOnX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists("/usr/bin/Xvfb") && std::system("command -v Xvfb >/dev/null 2>&1") != 0) {
      skipReason_ = "Xvfb is not installed (tools/install-deps.sh installs it)";
      return;
    }
    server_ = std::make_unique<PrivateXServer>();
    if (!server_->running()) {
      failure_ = "Xvfb did not start: " + server_->log();
      return;
    }
    if (const char* d = std::getenv("DISPLAY")) savedDisplay_ = d;
    if (const char* a = std::getenv("XAUTHORITY")) savedAuthority_ = a;
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    ::setenv("XAUTHORITY", server_->authority().c_str(), 1);
    x_ = XOpenDisplay(nullptr);
    if (!x_) failure_ = "cannot connect to our own Xvfb: " + server_->log();
  }

  static void TearDownTestSuite() {
    if (x_) XCloseDisplay(x_);
    x_ = nullptr;
    server_.reset();
    restore("DISPLAY", savedDisplay_);
    restore("XAUTHORITY", savedAuthority_);
  }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    // Installed but not working is a fault of the machine that must not pass as a skip.
    if (!failure_.empty()) FAIL() << failure_;
  }

  void TearDown() override {
    if (!x_) return;
    for (Window w : ownWindows_) XDestroyWindow(x_, w);
    XSync(x_, False);
  }

  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }

  // An overlay whose dismissals wait on `queue`; `window` is set to its window once made.
  BlockerOverlay makeOverlay(X11OverlayWindow*& window, X11OverlayWindow::Options options = {}) {
    return BlockerOverlay(
        {.clocks = &clocks_,
         .makeWindow = [this, &window, options]() -> std::unique_ptr<OverlayWindow> {
           auto made = X11OverlayWindow::open(log_, options);
           window = made.get();
           return made;
         },
         .schedule = queue_.schedule()});
  }

  XWindowAttributes attributes(Window w) {
    XSync(x_, False);
    XWindowAttributes a{};
    XGetWindowAttributes(x_, w, &a);
    return a;
  }

  std::pair<int, int> positionOnRoot(Window w) {
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(x_, w, DefaultRootWindow(x_), 0, 0, &x, &y, &child);
    return {x, y};
  }

  // A plain window of our own under the card, taking button presses.
  Window windowBelow(unsigned long background) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = background;
    a.event_mask = ButtonPressMask;
    const Window w = XCreateWindow(x_, DefaultRootWindow(x_), 0, 0, screenWidth, screenHeight, 0,
                                   CopyFromParent, InputOutput, CopyFromParent,
                                   CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    ownWindows_.push_back(w);
    XMapRaised(x_, w);
    XSync(x_, False);
    return w;
  }

  // Whether the window's bounding region is its own (set by the Shape extension) rather
  // than the plain rectangle of its size.
  bool boundingShaped(Window w) {
    XSync(x_, False);
    Bool bounding = False, clip = False;
    int bx = 0, by = 0, cx = 0, cy = 0;
    unsigned int bw = 0, bh = 0, cw = 0, ch = 0;
    XShapeQueryExtents(x_, w, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch);
    return bounding;
  }

  // Stands in for a compositing manager the way the card can see one: a window of ours
  // owns the screen's compositor selection until `leave`.
  Window compositorArrives() {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    const Window w = XCreateWindow(x_, DefaultRootWindow(x_), -10, -10, 1, 1, 0, CopyFromParent,
                                   InputOnly, CopyFromParent, CWOverrideRedirect, &a);
    ownWindows_.push_back(w);
    XSetSelectionOwner(x_, compositorSelection(), w, CurrentTime);
    XSync(x_, False);
    return w;
  }
  void compositorLeaves() {
    XSetSelectionOwner(x_, compositorSelection(), 0, CurrentTime);
    XSync(x_, False);
  }
  Atom compositorSelection() { return XInternAtom(x_, "_NET_WM_CM_S0", False); }

  // The screen as it looks now, as a cairo image; the caller destroys it.
  cairo_surface_t* screenshot() {
    XSync(x_, False);
    XImage* shot =
        XGetImage(x_, DefaultRootWindow(x_), 0, 0, screenWidth, screenHeight, AllPlanes, ZPixmap);
    cairo_surface_t* image =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, screenWidth, screenHeight);
    unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    for (int y = 0; shot && y < screenHeight; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
      // A 24-bit screen keeps its pixels as 32-bit words, as cairo does; anything else
      // goes pixel by pixel.
      if (shot->bits_per_pixel == 32 && shot->byte_order == LSBFirst)
        std::memcpy(row, shot->data + y * shot->bytes_per_line, screenWidth * 4);
      else
        for (int x = 0; x < screenWidth; ++x)
          row[x] = static_cast<std::uint32_t>(XGetPixel(shot, x, y) & 0xffffff);
    }
    cairo_surface_mark_dirty(image);
    if (shot) XDestroyImage(shot);
    return image;
  }

  static inline std::unique_ptr<PrivateXServer> server_;
  static inline Display* x_ = nullptr;
  static inline std::string skipReason_;
  static inline std::string failure_;
  static inline std::optional<std::string> savedDisplay_, savedAuthority_;

  ManualClocks clocks_{Date::fromSecondsSince1970(1'800'000'000), 100, "boot"};
  ManualMainQueue queue_{clocks_};
  platform::RecordingLog log_;
  std::vector<Window> ownWindows_;
};

TEST_F(OverlayOnX11, TheCardIsAnOverrideRedirectWindowCentredAndOnTop) {
  windowBelow(0x404040);
  X11OverlayWindow* window = nullptr;
  BlockerOverlay overlay = makeOverlay(window);
  overlay.show("Slack");
  ASSERT_NE(window, nullptr) << "no window on a display that is there";
  const XWindowAttributes a = attributes(window->windowId());
  EXPECT_TRUE(a.override_redirect);
  EXPECT_EQ(a.map_state, IsViewable);
  EXPECT_EQ(a.width, 320);
  EXPECT_EQ(a.height, 150);
  EXPECT_EQ(a.depth, 32) << "Xvfb offers a 32-bit visual";
  EXPECT_TRUE(window->translucent());
  EXPECT_EQ(positionOnRoot(window->windowId()), (std::pair{cardX, cardY}));
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count);
  ASSERT_GT(count, 0u);
  EXPECT_EQ(children[count - 1], window->windowId()) << "not raised over the others";
  XFree(children);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(OverlayOnX11, ItsInputShapeIsEmptySoAClickReachesTheWindowBelow) {
  const Window below = windowBelow(0x404040);
  X11OverlayWindow* window = nullptr;
  BlockerOverlay overlay = makeOverlay(window);
  overlay.show("Slack");
  ASSERT_NE(window, nullptr);
  int rectangles = -1, ordering = 0;
  XRectangle* shape =
      XShapeGetRectangles(x_, window->windowId(), ShapeInput, &rectangles, &ordering);
  EXPECT_EQ(rectangles, 0);
  if (shape) XFree(shape);

  const int x = cardX + 160, y = cardY + 75;
  XTestFakeMotionEvent(x_, 0, x, y, CurrentTime);
  XTestFakeButtonEvent(x_, 1, True, CurrentTime);
  XTestFakeButtonEvent(x_, 1, False, CurrentTime);
  XSync(x_, False);
  XEvent event{};
  bool pressed = false;
  for (int waited = 0; !pressed && waited < 40; ++waited) {
    while (!pressed && XCheckTypedWindowEvent(x_, below, ButtonPress, &event)) pressed = true;
    if (!pressed) {
      pollfd fd{ConnectionNumber(x_), POLLIN, 0};
      ::poll(&fd, 1, 50);
      XSync(x_, False);
    }
  }
  ASSERT_TRUE(pressed) << "the click never reached the window below the card";
  EXPECT_EQ(event.xbutton.x_root, x);
  EXPECT_EQ(event.xbutton.y_root, y);
}

TEST_F(OverlayOnX11, ItHidesTwoAndAHalfSecondsAfterTheLastShowAndComesBackOnTheNext) {
  X11OverlayWindow* window = nullptr;
  BlockerOverlay overlay = makeOverlay(window);
  overlay.show("Slack");
  ASSERT_NE(window, nullptr);
  const Window id = window->windowId();
  queue_.advance(1);
  overlay.show("Slack");
  queue_.advance(2.4);
  EXPECT_EQ(attributes(id).map_state, IsViewable) << "hidden 2.5 s after the first show";
  queue_.advance(0.1);
  EXPECT_EQ(attributes(id).map_state, IsUnmapped);
  overlay.show("Discord");
  EXPECT_EQ(window->windowId(), id) << "the window is made once";
  EXPECT_EQ(attributes(id).map_state, IsViewable);
}

TEST_F(OverlayOnX11, TheCardIsOnTheScreen) {
  windowBelow(0x2a5d8f);
  X11OverlayWindow* window = nullptr;
  BlockerOverlay overlay = makeOverlay(window);
  overlay.show("Slack");
  cairo_surface_t* shot = screenshot();
  EXPECT_TRUE(pixelAt(shot, cardX + 160, cardY).is(OverlayCard::standardLine));
  EXPECT_TRUE(pixelAt(shot, cardX + 12, cardY + 75).is(OverlayCard::standardBg));
  EXPECT_TRUE(pixelAt(shot, cardX - 1, cardY + 75).is({0x2a, 0x5d, 0x8f})) << "card too wide";
  EXPECT_GT(
      testing::countPixels(shot, cardX, cardY, cardX + 320, cardY + 150,
                           [](testing::Pixel p) { return p.is(OverlayCard::standardInk, 2); }),
      100);
  cairo_surface_destroy(shot);
}

// Without a compositor nobody blends a 32-bit window's alpha: the server shows its colour
// channels as they are, so clear corners would be black boxes over the page. There the
// window is cut to the rounded card; only a compositor with the translucent visual gets
// the clear corners.
TEST_F(OverlayOnX11, TheCornersShowThePageBehindUnlessACompositorBlendsThem) {
  constexpr Colour page{0xee, 0xee, 0xff};
  constexpr Colour clearUnblended{0, 0, 0};  // alpha 0, shown as it is
  struct Case {
    const char* name;
    bool translucentIfPossible;
    bool compositor;
    bool shaped;
    Colour corner;
  } const cases[] = {
      {"32-bit visual, no compositor", true, false, true, page},
      {"opaque visual, no compositor", false, false, true, page},
      {"opaque visual under a compositor", false, true, true, page},
      {"32-bit visual under a compositor", true, true, false, clearUnblended},
  };
  // Just outside each rounded corner, and a little inside along its diagonal.
  const std::pair<int, int> outside[] = {{0, 0}, {1, 1}, {318, 1}, {1, 148}, {318, 148}};
  const std::pair<int, int> inside[] = {{5, 5}, {314, 5}, {5, 144}, {314, 144}, {160, 75}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    windowBelow(0xeeeeff);
    if (c.compositor) compositorArrives();
    X11OverlayWindow* window = nullptr;
    BlockerOverlay overlay =
        makeOverlay(window, {.translucentIfPossible = c.translucentIfPossible});
    overlay.show("Slack");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->translucent(), c.translucentIfPossible);
    EXPECT_EQ(attributes(window->windowId()).depth, c.translucentIfPossible ? 32 : 24);
    EXPECT_EQ(boundingShaped(window->windowId()), c.shaped);
    cairo_surface_t* shot = screenshot();
    if (const char* path = std::getenv("ZORV_OVERLAY_SCREENSHOT"); path && &c == cases)
      cairo_surface_write_to_png(shot, path);
    for (auto [x, y] : outside) {
      const Pixel p = pixelAt(shot, cardX + x, cardY + y);
      EXPECT_TRUE(p.is(c.corner)) << "corner pixel " << x << "," << y << " is " << p;
    }
    for (auto [x, y] : inside) {
      const Pixel p = pixelAt(shot, cardX + x, cardY + y);
      EXPECT_TRUE(p.is(OverlayCard::standardBg)) << "card pixel " << x << "," << y << " is " << p;
    }
    EXPECT_TRUE(pixelAt(shot, cardX + 160, cardY).is(OverlayCard::standardLine));
    cairo_surface_destroy(shot);
    if (c.compositor) compositorLeaves();
    TearDown();
    ownWindows_.clear();
  }
}

// The card's window lives as long as the agent, and a compositor may start or stop in
// between: every show looks again.
TEST_F(OverlayOnX11, EachShowFollowsACompositorThatCameOrWent) {
  X11OverlayWindow* window = nullptr;
  BlockerOverlay overlay = makeOverlay(window);
  overlay.show("Slack");
  ASSERT_NE(window, nullptr);
  const Window id = window->windowId();
  EXPECT_TRUE(boundingShaped(id));
  queue_.advance(BlockerOverlay::visibleSeconds);
  compositorArrives();
  overlay.show("Slack");
  EXPECT_FALSE(boundingShaped(id)) << "the compositor that came is not given the clear corners";
  queue_.advance(BlockerOverlay::visibleSeconds);
  compositorLeaves();
  overlay.show("Discord");
  EXPECT_TRUE(boundingShaped(id)) << "the corners stay clear, so black, once it went";
  EXPECT_EQ(attributes(id).map_state, IsViewable);
}

TEST_F(OverlayOnX11, ThePrimaryMonitorHoldsTheCard) {
  // A second monitor, made primary, on the right half of the screen.
  XRRMonitorInfo* monitor = XRRAllocateMonitor(x_, 0);
  monitor->name = XInternAtom(x_, "ZORV-TEST", False);
  monitor->primary = True;
  monitor->x = 640;
  monitor->y = 0;
  monitor->width = 640;
  monitor->height = 400;
  monitor->mwidth = 160;
  monitor->mheight = 100;
  XRRSetMonitor(x_, DefaultRootWindow(x_), monitor);
  XSync(x_, False);
  X11OverlayWindow* window = nullptr;
  BlockerOverlay overlay = makeOverlay(window);
  overlay.show("Slack");
  XRRDeleteMonitor(x_, DefaultRootWindow(x_), monitor->name);
  XRRFreeMonitors(monitor);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(positionOnRoot(window->windowId()), (std::pair{800, 125}));
}

// Xlib ends the process when its server goes; the agent must outlive a crashed or ended
// X session, and its overlay simply stops showing.
TEST_F(OverlayOnX11, AServerThatGoesAwayDoesNotEndTheAgent) {
  PrivateXServer doomed;
  ASSERT_TRUE(doomed.running()) << doomed.log();
  ::setenv("DISPLAY", doomed.display().c_str(), 1);
  ::setenv("XAUTHORITY", doomed.authority().c_str(), 1);
  X11OverlayWindow* window = nullptr;
  BlockerOverlay overlay = makeOverlay(window);
  overlay.show("Slack");
  ::setenv("DISPLAY", server_->display().c_str(), 1);
  ::setenv("XAUTHORITY", server_->authority().c_str(), 1);
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  doomed.kill();
  queue_.advance(BlockerOverlay::visibleSeconds);
  EXPECT_FALSE(window->isVisible());
  overlay.show("Discord");
  overlay.show("Slack");
  EXPECT_FALSE(window->isVisible());
}

}  // namespace
}  // namespace zorv
