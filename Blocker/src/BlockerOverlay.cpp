/*
 * Tidies an app's name for display, builds the paths for a mark and a rounded rectangle, centres
 * the card on a monitor, and shows and later hides the one window that carries it. show() must run
 * on the environment's queue and works on a shared State, which holds the window, the time each
 * name was last shown, the name on the card and the pending dismissal. A show() that finds or
 * presents a card replaces the pending dismissal, so the hiding time counts from the latest
 * request. The timed work holds State weakly and does nothing once the overlay is gone.
 */
#include "zorv/blocker/BlockerOverlay.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "zorv/platform/SerialQueue.hpp"
#include "zorv/text/Unicode.hpp"

namespace zorv {
namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

bool breaksTheLine(UChar32 c) {
  const std::int8_t type = u_charType(c);
  return type == U_CONTROL_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// The control-point distance that makes one cubic curve follow a quarter circle.
constexpr double quarterCircleKappa = 0.5522847498307936;

}  // namespace

std::string OverlayCard::displayName(std::string_view appName) {
  std::string cleaned;
  cleaned.reserve(appName.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(appName.data());
  // U8_NEXT counts in 32-bit integers, so a longer name is cut at INT32_MAX bytes.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(appName.size(), INT32_MAX));
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT reports an ill-formed sequence as a negative value but still moves i on, so the loop
    // ends and the bad bytes show as U+FFFD.
    if (c < 0) c = replacementCharacter;
    Unicode::appendUtf8(cleaned, breaksTheLine(c) ? U' ' : static_cast<char32_t>(c));
  }
  // Trimming comes after the replacement, which may have put spaces at the ends, and before the
  // cut, so that padding does not use up the character limit.
  const std::string_view trimmed = Unicode::trimmingWhitespaceAndNewlines(cleaned);
  return std::string(Unicode::prefixCharacters(trimmed, maximumNameCharacters));
}

// Two triangles that meet at the centre: in a 10 by 10 square at the origin, (0,0) (10,0) (5,5)
// and (5,5) (10,10) (0,10).
VectorPath ZorvMark::path(Rect rect) {
  const Point middle{rect.minX() + rect.width / 2, rect.minY() + rect.height / 2};
  VectorPath mark;
  mark.moveTo({rect.minX(), rect.minY()});
  mark.lineTo({rect.maxX(), rect.minY()});
  mark.lineTo(middle);
  mark.close();
  mark.moveTo(middle);
  mark.lineTo({rect.maxX(), rect.maxY()});
  mark.lineTo({rect.minX(), rect.maxY()});
  mark.close();
  return mark;
}

VectorPath roundedRectanglePath(Rect rect, double radius) {
  // At most half the shorter side, so that neighbouring arcs cannot overlap: a 100 by 40 rectangle
  // asked for radius 30 gets 20.
  const double r = std::clamp(radius, 0.0, std::min(rect.width, rect.height) / 2);
  const double k = r * quarterCircleKappa;
  const double left = rect.minX(), top = rect.minY(), right = rect.maxX(), bottom = rect.maxY();
  VectorPath path;
  path.moveTo({left + r, top});
  path.lineTo({right - r, top});
  path.curveTo({right - r + k, top}, {right, top + r - k}, {right, top + r});
  path.lineTo({right, bottom - r});
  path.curveTo({right, bottom - r + k}, {right - r + k, bottom}, {right - r, bottom});
  path.lineTo({left + r, bottom});
  path.curveTo({left + r - k, bottom}, {left, bottom - r + k}, {left, bottom - r});
  path.lineTo({left, top + r});
  path.curveTo({left, top + r - k}, {left + r - k, top}, {left + r, top});
  path.close();
  return path;
}

std::optional<Point> overlayOrigin(const std::vector<Monitor>& monitors) {
  if (monitors.empty()) return std::nullopt;
  auto main =
      std::find_if(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
  // Without a monitor marked primary, the first in the list takes the card.
  const Rect& frame = (main == monitors.end() ? monitors.front() : *main).frame;
  return Point{frame.minX() + frame.width / 2 - OverlayCard::width / 2,
               frame.minY() + frame.height / 2 - OverlayCard::height / 2};
}

// A dismissal is cancelled by marking it: the queue's timer cannot be called back, so the
// work item checks its mark when it fires.
struct BlockerOverlay::Dismissal {
  bool cancelled = false;
};

struct BlockerOverlay::State {
  std::unique_ptr<OverlayWindow> window;
  std::shared_ptr<Dismissal> dismiss;
  std::map<std::string, Date, std::less<>> lastShown;
  // The name on the card now; a visible card for another name is drawn again.
  std::string cardName;

  // The queued work shares ownership of the mark, so it still sees it after State lets go.
  void cancelDismissal() {
    if (dismiss) dismiss->cancelled = true;
    dismiss.reset();
  }
};

BlockerOverlay::BlockerOverlay(Environment environment)
    : environment_(std::move(environment)), state_(std::make_shared<State>()) {
  if (!environment_.clocks) environment_.clocks = &systemClocks();
}

BlockerOverlay::~BlockerOverlay() = default;

void BlockerOverlay::show(std::string_view appName) {
  ZORV_ASSERT_ON_QUEUE(environment_.queue);
  State& state = *state_;
  const Date now = environment_.clocks->wall();
  const auto last = state.lastShown.find(appName);
  // After the wall clock is set back the difference is negative; that counts as not recent, so the
  // card is presented anew.
  const bool recent = last != state.lastShown.end() && now - last->second >= 0 &&
                      now - last->second < throttleSeconds;
  // Stored only after `recent` is worked out, since this overwrites the time it reads. Repeated
  // requests also renew the time, so the throttle runs from the last request, not the last
  // drawing.
  state.lastShown.insert_or_assign(std::string(appName), now);
  if (recent && state.window && state.window->isVisible() && state.cardName == appName) {
    state.cancelDismissal();
    scheduleDismissal();
    return;
  }
  if (!state.window) state.window = environment_.makeWindow ? environment_.makeWindow() : nullptr;
  if (!state.window) return;
  state.window->present(OverlayCard{.appName = std::string(appName)});
  state.cardName = std::string(appName);
  state.cancelDismissal();
  scheduleDismissal();
}

// Does not cancel an earlier dismissal itself: callers do that first, or the older timer would
// hide the card too soon.
void BlockerOverlay::scheduleDismissal() {
  auto dismissal = std::make_shared<Dismissal>();
  state_->dismiss = dismissal;
  if (!environment_.schedule) return;
  std::weak_ptr<State> weakState = state_;
  environment_.schedule(visibleSeconds, [weakState, dismissal] {
    const std::shared_ptr<State> state = weakState.lock();
    if (!state || dismissal->cancelled) return;
    if (state->window) state->window->orderOut();
    state->dismiss.reset();
  });
}

}  // namespace zorv
