#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The input rules of the session set-up screens: the lock length typed or picked on a
// slider, the countdown text, and the typed list of sites, capped at what the phone can
// block.
//
//   DurationInput::normalize(" 1:30 ")            // 90
//   DurationInput::minutes(DurationInput::position(7))  // 5: the nearest stop
//   CountdownFormat::remaining(3725)              // "1:02:05"
//   SiteInput::parse("example.com, nope").note()  // "nope doesn't look like a site — …"
namespace zorv {

struct DurationInput {
  static constexpr std::int64_t minMinutes = 1;
  static constexpr std::int64_t maxMinutes = 1440;
  // The slider's stops in minutes, position 0 to position 26.
  static constexpr std::array<std::int64_t, 27> steps{
      5,   10,  15,  20,  25,  30,  40,  45,  50,  60,  75,  90,   105, 120,
      150, 180, 210, 240, 300, 360, 420, 480, 600, 720, 960, 1200, 1440};

  // The minutes limited to minMinutes...maxMinutes.
  static std::int64_t clamp(std::int64_t minutes);
  // "01:30" for 90, "24:00" for 1440. A negative count shows as "00:00": a remainder
  // below zero would otherwise print as "00:-1".
  static std::string format(std::int64_t minutes);
  // "45m", "2h", "1h 30m".
  static std::string phrase(std::int64_t minutes);
  // Minutes ("90") or hours and minutes ("1:30", ":30", "2:"), spaces and tabs around
  // the text ignored. Absent for anything else: a negative part, inner spaces, more than
  // one colon, or a value beyond the 64-bit range. 0 is a valid answer here.
  static std::optional<std::int64_t> parse(std::string_view text);
  // parse, then clamp.
  static std::optional<std::int64_t> normalize(std::string_view text);
  // Where the minutes sit on the slider, 0...26. Anything below the second stop,
  // negative counts included, sits at the bottom.
  static double position(std::int64_t minutes);
  // The stop nearest a slider position, halves away from zero; a position off the slider
  // takes the nearer end, and NaN the first stop.
  static std::int64_t minutes(double position);
};

struct CountdownFormat {
  // "02:05" below an hour, "1:02:05" from one on (hours unlimited); negative counts as 0.
  static std::string remaining(std::int64_t seconds);
};

// One typed list of sites, checked entry by entry. `hosts` never holds more than `limit`
// names: an entry whose new names would pass it is dropped whole, though it still counts
// as accepted, and a later smaller entry may still fit.
struct SiteInput {
  static constexpr std::int64_t maxHosts = 50;
  // The site the rejection sentence offers as an example.
  static constexpr std::string_view exampleDomain = "example.com";

  std::vector<std::string> accepted;      // entries naming a host, trimmed
  std::vector<std::string> rejected;      // entries naming none, trimmed
  std::vector<std::string> hosts;         // distinct host names, in entry order
  std::vector<std::string> droppedByCap;  // accepted entries whose hosts did not fit
  std::int64_t limit = maxHosts;

  friend bool operator==(const SiteInput&, const SiteInput&) = default;

  // Entries are the comma-separated pieces, trimmed; empty ones are skipped.
  static SiteInput parse(std::string_view text, std::int64_t limit = maxHosts);

  // The hosts without a leading "www.", once each, sorted.
  std::vector<std::string> displaySites() const;
  bool blocksSomething() const { return !hosts.empty(); }
  // What was left out and why; absent when nothing was.
  std::optional<std::string> note() const;
};

}  // namespace zorv
