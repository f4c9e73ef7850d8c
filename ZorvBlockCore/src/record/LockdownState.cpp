/*
 * Converts the state of a lockdown to JSON and back, and does the arithmetic on its elapsed time.
 * Encoding through the codec turns dates and floating-point numbers into text first and then
 * streams the members in sorted order; decoding parses the text and reads the members with a
 * JsonObjectReader. A separate set of toJson methods builds the same members as a tree. A member
 * added to the state therefore has to go into the tree form, the streamed form and fromJson to
 * survive a round trip by either way.
 */
#include "zorv/record/LockdownState.hpp"

#include <algorithm>

namespace zorv {
namespace {

// max(0, x) with a NaN giving 0.
double nonNegative(double x) { return x > 0 ? x : 0; }

}  // namespace

nlohmann::json PomodoroTiming::toJson() const {
  // The object holds no dates, so the encoding chosen here has no effect.
  JsonObjectWriter writer(DateEncoding::secondsSince1970);
  writer.set("focusMinutes", focusMinutes_);
  writer.set("breakMinutes", breakMinutes_);
  return std::move(writer).json();
}

// Both members are required. The order in which constructor arguments are evaluated is not fixed,
// so when both are bad either may be the one reported.
PomodoroTiming PomodoroTiming::fromJson(const JsonObjectReader& object) {
  return PomodoroTiming(object.integer("focusMinutes"), object.integer("breakMinutes"));
}

nlohmann::json ExpiryAnchor::toJson(DateEncoding dates, const std::string& codingPath) const {
  JsonObjectWriter writer(dates, codingPath);
  writer.set("wallStart", wallStart);
  writer.set("continuousStart", continuousStart);
  return std::move(writer).json();
}

// Both members are required, so an anchor that lacks one is an error and not a partial anchor.
ExpiryAnchor ExpiryAnchor::fromJson(const JsonObjectReader& object) {
  return ExpiryAnchor{object.date("wallStart"), object.number("continuousStart")};
}

// Amounts are clamped, with negative numbers and NaN becoming 0; continuousAt is a clock reading
// and is kept as given. Inside the parentheses the names mean the parameters, not the members.
ExpiryCheckpoint::ExpiryCheckpoint(double elapsed, double continuousAt, double originalDuration,
                                   double elapsedAtLastRestamp, double overlockGranted,
                                   std::optional<std::string> bootId)
    : elapsed(nonNegative(elapsed)),
      continuousAt(continuousAt),
      originalDuration(nonNegative(originalDuration)),
      elapsedAtLastRestamp(nonNegative(elapsedAtLastRestamp)),
      overlockGranted(nonNegative(overlockGranted)),
      bootId(std::move(bootId)) {}

// Fills the fields without the constructor's clamping, so a checkpoint read from JSON keeps the
// numbers as they were written. Code that uses the fields therefore can't rely on them being
// non-negative.
ExpiryCheckpoint ExpiryCheckpoint::stored(double elapsed, double continuousAt,
                                          double originalDuration, double elapsedAtLastRestamp,
                                          double overlockGranted,
                                          std::optional<std::string> bootId) {
  ExpiryCheckpoint checkpoint;
  checkpoint.elapsed = elapsed;
  checkpoint.continuousAt = continuousAt;
  checkpoint.originalDuration = originalDuration;
  checkpoint.elapsedAtLastRestamp = elapsedAtLastRestamp;
  checkpoint.overlockGranted = overlockGranted;
  checkpoint.bootId = std::move(bootId);
  return checkpoint;
}

// With 100 elapsed at reading 50, a reading of 80 gives 130. A reading of 20, behind the
// checkpoint, adds nothing and gives 100, so the total does not drop below what was recorded.
double ExpiryCheckpoint::totalElapsed(double continuous) const {
  return elapsed + nonNegative(continuous - continuousAt);
}

bool ExpiryCheckpoint::indicatesReboot(double continuous,
                                       const std::optional<std::string>& currentBootId) const {
  // When both boot ids are known they decide alone, even if the reading went backwards. Otherwise
  // a reading below the saved one is the sign of a restart, and one equal to or above it counts as
  // the same boot.
  if (bootId && currentBootId) return *bootId != *currentBootId;
  return continuous < continuousAt;
}

// A duration of 3600 with 600 granted leaves 3000; with 4000 granted it leaves 0, not a negative
// budget.
double ExpiryCheckpoint::overlockBudget() const {
  return nonNegative(originalDuration - overlockGranted);
}

ExpiryCheckpoint ExpiryCheckpoint::extended(double seconds) const {
  // Written as a negation so that NaN is turned away together with zero and negative amounts.
  if (!(seconds > 0)) return *this;
  // Only the duration grows, and with it overlockBudget: 600 more seconds on 3600 give 4200. Going
  // through the constructor also clamps amounts that stored had let in as they were.
  return ExpiryCheckpoint(elapsed, continuousAt, originalDuration + seconds, elapsedAtLastRestamp,
                          overlockGranted, bootId);
}

nlohmann::json ExpiryCheckpoint::toJson(const std::string& codingPath) const {
  JsonObjectWriter writer(DateEncoding::secondsSince1970, codingPath);
  writer.set("elapsed", elapsed);
  writer.set("continuousAt", continuousAt);
  writer.set("originalDuration", originalDuration);
  writer.set("elapsedAtLastRestamp", elapsedAtLastRestamp);
  writer.set("overlockGranted", overlockGranted);
  writer.set("bootId", bootId);
  return std::move(writer).json();
}

// The five numbers are required, while bootId may be missing or null. Building through stored
// keeps them unclamped.
ExpiryCheckpoint ExpiryCheckpoint::fromJson(const JsonObjectReader& object) {
  return stored(object.number("elapsed"), object.number("continuousAt"),
                object.number("originalDuration"), object.number("elapsedAtLastRestamp"),
                object.number("overlockGranted"), object.optionalString("bootId"));
}

PomodoroTiming LockdownState::timing() const {
  return pomodoroTiming.value_or(PomodoroTiming::standard);
}

// Leaves this state untouched and changes nothing but the checkpoint of the copy. Passing nullopt
// removes it.
LockdownState LockdownState::withCheckpoint(std::optional<ExpiryCheckpoint> newCheckpoint) const {
  LockdownState copy = *this;
  copy.checkpoint = std::move(newCheckpoint);
  return copy;
}

nlohmann::json LockdownState::toJson(DateEncoding dates, const std::string& codingPath) const {
  JsonObjectWriter writer(dates, codingPath);
  writer.set("endsAt", endsAt);
  writer.set("domains", domains.list());
  writer.set("startedAt", startedAt);
  // An absent part is left out altogether. The nested path makes an error inside name its place
  // from the root, for example a NaN in continuousStart.
  if (anchor) writer.set("anchor", anchor->toJson(dates, writer.codingPath("anchor")));
  writer.set("sessionId", sessionId);
  if (checkpoint) writer.set("checkpoint", checkpoint->toJson(writer.codingPath("checkpoint")));
  writer.set("pomodoroCycles", pomodoroCycles);
  if (pomodoroTiming) writer.set("pomodoroTiming", pomodoroTiming->toJson());
  return std::move(writer).json();
}

LockdownState LockdownState::fromJson(const nlohmann::json& value, DateEncoding dates,
                                      std::string codingPath) {
  const JsonObjectReader object(value, dates, std::move(codingPath));
  LockdownState state;
  // Only endsAt and domains are required. The remaining members may be missing or null and then
  // stay empty, but a nested object that is present must be complete.
  state.endsAt = object.date("endsAt");
  state.domains = object.strings("domains");
  state.startedAt = object.optionalDate("startedAt");
  if (auto anchor = object.optionalObject("anchor")) state.anchor = ExpiryAnchor::fromJson(*anchor);
  state.sessionId = object.optionalString("sessionId");
  if (auto checkpoint = object.optionalObject("checkpoint"))
    state.checkpoint = ExpiryCheckpoint::fromJson(*checkpoint);
  state.pomodoroCycles = object.optionalInteger("pomodoroCycles");
  if (auto timing = object.optionalObject("pomodoroTiming"))
    state.pomodoroTiming = PomodoroTiming::fromJson(*timing);
  return state;
}

const LockdownStateCodec& LockdownState::encoder() {
  // Built on first use, once even with several threads, and alive until the program ends, so the
  // reference can be kept.
  static const LockdownStateCodec codec(DateEncoding::secondsSince1970, JsonLayout::pretty);
  return codec;
}

// Sharing the encoder's codec keeps both directions on one date encoding; the layout plays no part
// in decoding.
const LockdownStateCodec& LockdownState::decoder() { return encoder(); }

// Does the conversions that can fail on a number or a date before any output is written, while the
// member's path is at hand for the error. Text that is not valid UTF-8 is still found later, in
// write.
LockdownStateText::LockdownStateText(const LockdownState& state, DateEncoding dates,
                                     const std::string& codingPath)
    : state_(state) {
  const auto path = [&](std::string_view key) { return joinCodingPath(codingPath, key); };
  endsAt_ = encodedDate(state.endsAt, dates, path("endsAt"));
  if (state.startedAt) startedAt_ = encodedDate(*state.startedAt, dates, path("startedAt"));
  if (const auto& anchor = state.anchor) {
    const std::string at = path("anchor");
    anchorWallStart_ = encodedDate(anchor->wallStart, dates, joinCodingPath(at, "wallStart"));
    anchorContinuousStart_ =
        encodedNumber(anchor->continuousStart, joinCodingPath(at, "continuousStart"));
  }
  if (const auto& cp = state.checkpoint) {
    const std::string at = path("checkpoint");
    // The order here fixes the indexes that write uses: 0 elapsed, 1 continuousAt, 2
    // originalDuration, 3 elapsedAtLastRestamp, 4 overlockGranted. Changing it here alone would
    // put numbers under the wrong keys.
    checkpoint_ = {
        encodedNumber(cp->elapsed, joinCodingPath(at, "elapsed")),
        encodedNumber(cp->continuousAt, joinCodingPath(at, "continuousAt")),
        encodedNumber(cp->originalDuration, joinCodingPath(at, "originalDuration")),
        encodedNumber(cp->elapsedAtLastRestamp, joinCodingPath(at, "elapsedAtLastRestamp")),
        encodedNumber(cp->overlockGranted, joinCodingPath(at, "overlockGranted"))};
  }
}

void LockdownStateText::write(JsonTextWriter& out) const {
  // Members in sorted order, as a plain nlohmann::json keeps them.
  out.beginObject();
  if (state_.anchor) {
    out.key("anchor");
    out.beginObject();
    out.key("continuousStart");
    out.literal(anchorContinuousStart_);
    out.key("wallStart");
    out.literal(anchorWallStart_);
    out.endObject();
  }
  if (const auto& cp = state_.checkpoint) {
    out.key("checkpoint");
    out.beginObject();
    if (cp->bootId) {
      out.key("bootId");
      out.string(*cp->bootId);
    }
    out.key("continuousAt");
    // The indexes run 1, 0, 3, 2, 4 because the keys are sorted by name while the array follows
    // the constructor.
    out.literal(checkpoint_[1]);
    out.key("elapsed");
    out.literal(checkpoint_[0]);
    out.key("elapsedAtLastRestamp");
    out.literal(checkpoint_[3]);
    out.key("originalDuration");
    out.literal(checkpoint_[2]);
    out.key("overlockGranted");
    out.literal(checkpoint_[4]);
    out.endObject();
  }
  out.key("domains");
  // Room for the rest at once: the list is nearly all of the text, the members after it
  // are short.
  constexpr std::size_t shortMembers = 1024;
  // The session id is counted separately, since its length is not fixed and the allowance for
  // short members might not cover it.
  out.reserve(out.plainStringsSize(state_.domains) + shortMembers +
              (state_.sessionId ? state_.sessionId->size() : 0));
  out.strings(state_.domains);
  out.key("endsAt");
  out.literal(endsAt_);
  if (state_.pomodoroCycles) {
    out.key("pomodoroCycles");
    // Integers are converted here and not in the constructor because no int64 value is refused, so
    // there is no error that needs a path.
    out.literal(encodedInteger(*state_.pomodoroCycles));
  }
  if (const auto& timing = state_.pomodoroTiming) {
    out.key("pomodoroTiming");
    out.beginObject();
    out.key("breakMinutes");
    out.literal(encodedInteger(timing->breakMinutes()));
    out.key("focusMinutes");
    out.literal(encodedInteger(timing->focusMinutes()));
    out.endObject();
  }
  if (state_.sessionId) {
    out.key("sessionId");
    out.string(*state_.sessionId);
  }
  // Set by the constructor exactly when the state has a startedAt.
  if (startedAt_) {
    out.key("startedAt");
    out.literal(*startedAt_);
  }
  out.endObject();
}

std::string LockdownStateCodec::encode(const LockdownState& state) const {
  // Comes before the writer so that a bad number or date throws with nothing written yet.
  const LockdownStateText text(state, dates_);
  std::string json;
  // Appends into json, which therefore has to outlive the writer.
  JsonTextWriter out(json, layout_);
  text.write(out);
  return json;
}

LockdownState LockdownStateCodec::decode(std::string_view text) const {
  // Parses under the default bounds. Faults in the text and in its members both surface as
  // DecodingError, with paths that start at the state's own members.
  return LockdownState::fromJson(parseJson(text), dates_);
}

}  // namespace zorv
