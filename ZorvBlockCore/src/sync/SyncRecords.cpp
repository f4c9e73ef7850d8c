/*
 * Carries a sync session and its optional Pomodoro schedule between JSON text, typed records and
 * the device's LockdownState, and holds the server's base address. Decoding reads the members,
 * checks the dates and the schedule, and ends in the SyncSession constructor, which normalises the
 * domains. The conversions to and from LockdownState are not exact inverses, since a penalty is
 * merged into the end on the way in. The base address is process-wide state behind one mutex, and
 * a new address is checked before it replaces the old one.
 */
#include "zorv/sync/SyncRecords.hpp"

#include "zorv/record/Uuid.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "zorv/record/Iso8601.hpp"
#include "zorv/record/Pomodoro.hpp"
#include "zorv/text/Domain.hpp"
#include "zorv/text/Url.hpp"

namespace zorv {
namespace {

constexpr const char* invalidScheduleText = "Unsupported or invalid Pomodoro schedule";
constexpr const char* badDatePrefix = "not an ISO-8601 date: ";

// Compares characters directly, so the result does not depend on the locale and a negative char is
// harmless.
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The fraction cut or padded to exactly three digits: "00.5Z" → "00.500Z",
// "00.123456+02:00" → "00.123+02:00", "00.Z" → "00.000Z".
std::string withMillisecondFraction(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::string(text);
  std::size_t runEnd = dot + 1;
  while (runEnd < text.size() && isAsciiDigit(text[runEnd])) ++runEnd;
  std::string run(text.substr(dot + 1, runEnd - dot - 1));
  // Padding before cutting gives the cut at least three characters: "5" becomes "5000" and then
  // "500". Longer runs are truncated, not rounded.
  run += "000";
  std::string normalised(text.substr(0, dot + 1));
  normalised += run.substr(0, 3);
  normalised += text.substr(runEnd);
  return normalised;
}

Date readDate(const JsonObjectReader& object, std::string_view key) {
  const std::string path = object.codingPath(key);
  const std::string text = json_value::string(object.required(key), path);
  if (auto date = SyncSession::parse(text)) return *date;
  throw DecodingError(DecodingError::Kind::dataCorrupted, path, badDatePrefix + text);
}

std::optional<Date> readOptionalDate(const JsonObjectReader& object, std::string_view key) {
  // Only an absent member gives nullopt here; a member that is present but malformed still throws
  // from readDate.
  if (!object.member(key)) return std::nullopt;
  return readDate(object, key);
}

std::string writeDate(Date date, const std::string& codingPath) {
  // A date that cannot be formatted stops the whole encoding instead of being left out.
  if (auto text = SyncSession::format(date)) return *text;
  throw EncodingError(codingPath, "date cannot be written as an ISO-8601 date");
}

}  // namespace

// ---- SyncSchedule

SyncSchedule::SyncSchedule(std::int64_t cycles, const PomodoroTiming& timing)
    : SyncSchedule(1, cycles, timing.focusMinutes(), timing.breakMinutes()) {}

// Stores the numbers unchecked, so a schedule built here may be invalid until isValid has been
// asked.
SyncSchedule::SyncSchedule(std::int64_t version, std::int64_t cycles, std::int64_t focusMinutes,
                           std::int64_t breakMinutes)
    : version(version), cycles(cycles), focusMinutes(focusMinutes), breakMinutes(breakMinutes) {}

bool SyncSchedule::isValid() const {
  // Only these cycle counts pass: 4 or 6 is accepted, 5 is not.
  static constexpr std::array<std::int64_t, 7> cycleSteps{1, 2, 3, 4, 6, 8, 12};
  return version == 1 &&
         std::find(cycleSteps.begin(), cycleSteps.end(), cycles) != cycleSteps.end() &&
         PomodoroTiming::focusRange.contains(focusMinutes) &&
         PomodoroTiming::breakRange.contains(breakMinutes);
}

PomodoroTiming SyncSchedule::timing() const { return PomodoroTiming(focusMinutes, breakMinutes); }

double SyncSchedule::totalSeconds() const { return PomodoroPlan::totalSeconds(cycles, timing()); }

nlohmann::ordered_json SyncSchedule::toJson() const {
  OrderedJsonObjectWriter writer(DateEncoding::iso8601);
  writer.set("version", version);
  writer.set("cycles", cycles);
  writer.set("focusMinutes", focusMinutes);
  writer.set("breakMinutes", breakMinutes);
  return std::move(writer).json();
}

SyncSchedule SyncSchedule::fromJson(const JsonObjectReader& object) {
  const auto version = object.integer("version");
  const auto cycles = object.integer("cycles");
  const auto focusMinutes = object.integer("focusMinutes");
  const auto breakMinutes = object.integer("breakMinutes");
  SyncSchedule schedule(version, cycles, focusMinutes, breakMinutes);
  // Checked once all four numbers are read. The exception also passes through
  // SyncSession::fromJson, so a session with an unsupported schedule does not decode at all.
  if (!schedule.isValid())
    throw DecodingError(DecodingError::Kind::dataCorrupted, object.codingPath(),
                        invalidScheduleText);
  return schedule;
}

// ---- SyncSession

SyncSession::SyncSession(std::string sessionId, Date startedAt, Date endsAt,
                         const std::vector<std::string>& domains, std::string origin,
                         std::optional<Date> penaltyUntil, std::optional<SyncSchedule> schedule)
    : sessionId_(std::move(sessionId)),
      startedAt_(startedAt),
      endsAt_(endsAt),
      domains_(Domain::normalizeAll(domains)),
      origin_(std::move(origin)),
      penaltyUntil_(penaltyUntil),
      schedule_(std::move(schedule)) {}

// The later of the two ends; a penalty that falls before endsAt changes nothing.
Date SyncSession::effectiveEnd() const {
  if (penaltyUntil_ && *penaltyUntil_ > endsAt_) return *penaltyUntil_;
  return endsAt_;
}

std::optional<Date> SyncSession::parse(std::string_view text) {
  // Text without a dot reaches the fractional parser unchanged, and the whole-second parser below
  // gets the original text if that one refuses it.
  if (auto date = Iso8601::parseFractionalSeconds(withMillisecondFraction(text))) return date;
  return Iso8601::parseWholeSeconds(text);
}

std::optional<std::string> SyncSession::format(Date date) {
  return Iso8601::formatMilliseconds(date);
}

nlohmann::ordered_json SyncSession::toJson() const {
  OrderedJsonObjectWriter writer(DateEncoding::iso8601);
  if (schedule_) writer.set("schedule", schedule_->toJson());
  writer.set("sessionId", sessionId_);
  writer.set("startedAt", writeDate(startedAt_, writer.codingPath("startedAt")));
  writer.set("endsAt", writeDate(endsAt_, writer.codingPath("endsAt")));
  writer.set("domains", domains_);
  writer.set("origin", origin_);
  // An unset penalty or schedule is left out of the object, not written as null.
  if (penaltyUntil_)
    writer.set("penaltyUntil", writeDate(*penaltyUntil_, writer.codingPath("penaltyUntil")));
  return std::move(writer).json();
}

SyncSession SyncSession::fromJson(const nlohmann::json& value, std::string codingPath) {
  const JsonObjectReader object(value, DateEncoding::iso8601, std::move(codingPath));
  auto sessionId = object.string("sessionId");
  const Date startedAt = readDate(object, "startedAt");
  const Date endsAt = readDate(object, "endsAt");
  const auto domains = object.strings("domains");
  auto origin = object.string("origin");
  const auto penaltyUntil = readOptionalDate(object, "penaltyUntil");
  std::optional<SyncSchedule> schedule;
  if (auto scheduleObject = object.optionalObject("schedule"))
    schedule = SyncSchedule::fromJson(*scheduleObject);
  return SyncSession(std::move(sessionId), startedAt, endsAt, domains, std::move(origin),
                     penaltyUntil, std::move(schedule));
}

std::string SyncSession::encode() const { return dumpJson(toJson(), JsonLayout::compact); }

SyncSession SyncSession::decode(std::string_view text) { return fromJson(parseJson(text)); }

// Both clocks must be read at the same moment, because the anchor and the checkpoint pair them.
LockdownState SyncSession::asLockdownState(Date nowWall, double nowContinuous) const {
  // From here on the state has a single end and no longer tells a penalty from the ordinary one.
  const Date end = penaltyUntil_ && *penaltyUntil_ >= endsAt_ ? *penaltyUntil_ : endsAt_;
  const double remaining = end - nowWall;
  double elapsed = 0;
  if (schedule_) {
    const double sinceStart = nowWall - startedAt_;
    // Held between zero and the plan's length, so a start in the future counts as no time elapsed
    // and a long finished plan does not count past its total.
    elapsed = std::min(sinceStart > 0 ? sinceStart : 0.0, schedule_->totalSeconds());
  }
  const double ahead = remaining > 0 ? remaining : 0.0;
  // The checkpoint's original duration is the time ahead plus the time elapsed. A 3600-second plan
  // begun 600 seconds ago with 3000 left gives 3000 + 600 = 3600. Without a schedule, elapsed
  // stays 0 and the duration is just what remains.
  return LockdownState{
      .endsAt = end,
      .domains = domains_,
      .startedAt = startedAt_,
      .anchor = ExpiryAnchor{nowWall, nowContinuous},
      .sessionId = sessionId_,
      .checkpoint = ExpiryCheckpoint(elapsed, nowContinuous, ahead + elapsed, 0, 0, std::nullopt),
      .pomodoroCycles = schedule_ ? std::optional(schedule_->cycles) : std::nullopt,
      .pomodoroTiming = schedule_ ? std::optional(schedule_->timing()) : std::nullopt,
  };
}

SyncSession SyncSession::from(const LockdownState& state, const std::string& origin) {
  // A state without an identifier gets a random one, so converting it twice gives two different
  // sessions.
  std::string sessionId = state.sessionId ? *state.sessionId : Uuid::random();
  // With no recorded start the end stands in for it, which makes a session of zero length unless
  // the checkpoint below supplies a start.
  Date startedAt = state.startedAt.value_or(state.endsAt);
  std::optional<SyncSchedule> schedule;
  if (state.pomodoroCycles) {
    // The plan starts its full committed length before the end, so a peer that lays the
    // phases out from startedAt sees the same phase this device counts.
    if (state.checkpoint) startedAt = state.endsAt - state.checkpoint->originalDuration;
    // Not validated here; a peer decoding the result with fromJson refuses values outside the
    // supported set.
    schedule = SyncSchedule(*state.pomodoroCycles, state.timing());
  }
  return SyncSession(std::move(sessionId), startedAt, state.endsAt, state.domains, origin,
                     std::nullopt, std::move(schedule));
}

// ---- ZorvAPIHost

const char* const ZorvAPIHost::compiledBase = "https://api.zorv.app/";

namespace {

// Built on first use, so it is ready even for a call made during static initialisation.
std::mutex& baseMutex() {
  static std::mutex mutex;
  return mutex;
}

// Hands out a reference to the shared string, so callers must hold baseMutex for as long as they
// use it.
std::string& currentBase() {
  // This value does not pass through checkedBase, so the constant itself has to end in "/".
  static std::string base = ZorvAPIHost::compiledBase;
  return base;
}

// An absolute address with no user name, query or fragment, ending in "/".
std::string checkedBase(std::string_view address) {
  // Always throws, so the code after a failed test can rely on that test having passed.
  const auto fail = [&] {
    throw std::invalid_argument("not a usable server address: " + std::string(address));
  };
  bool secure = address.starts_with("https://");
  if (!secure && !address.starts_with("http://")) fail();
  const std::string_view rest = address.substr(secure ? 8 : 7);
  // The unsigned type makes bytes from 0x80 up compare as large values, so non-ASCII text is
  // refused together with spaces and control characters.
  for (unsigned char c : rest)
    if (c <= ' ' || c >= 0x7F || c == '?' || c == '#' || c == '@' || c == '\\') fail();
  const std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view host = authority;
  // A bracketed IPv6 host needs its own branch because its colons would be taken for a port
  // separator: "[::1]:8080" splits into "[::1]" and ":8080".
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) fail();
    const std::string_view after = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!after.empty() && (after[0] != ':' || after.size() == 1)) fail();
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), isAsciiDigit)) fail();
    // "localhost:8080" leaves "localhost", the form the loopback test below needs.
    host = host.substr(0, colon);
  }
  if (host.empty()) fail();
  // Plain http is accepted for a loopback host only.
  if (!secure && !Url::isLoopbackHost(host)) fail();
  std::string base(address);
  if (!base.ends_with('/')) base += '/';
  return base;
}

}  // namespace

std::string ZorvAPIHost::base() {
  std::lock_guard lock(baseMutex());
  return currentBase();
}

std::string ZorvAPIHost::url(std::string_view relativePath) {
  while (relativePath.starts_with('/')) relativePath.remove_prefix(1);
  // The base ends in one slash and the path has lost its leading ones, so "/v1/x" and "v1/x" give
  // the same address. The mutex is not recursive, and base() locks it, so this must not run while
  // it is held.
  return base() + std::string(relativePath);
}

void ZorvAPIHost::setBase(std::string_view address) {
  // Checked before the lock is taken: a refused address throws and the current base stays in
  // force.
  std::string checked = checkedBase(address);
  std::lock_guard lock(baseMutex());
  currentBase() = std::move(checked);
}

void ZorvAPIHost::resetBase() {
  std::lock_guard lock(baseMutex());
  currentBase() = compiledBase;
}

}  // namespace zorv
