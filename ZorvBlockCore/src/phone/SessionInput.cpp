/*
 * Converts between what a person types or sees and the values a session uses: minutes, slider
 * positions, countdown seconds and hostnames. For durations, parse reports the number as typed and
 * normalize adds the clamp to the permitted range. For sites, parse sorts the entries into lists
 * in one pass, and displaySites and note later build their text from those lists. Unreadable
 * durations come back as nullopt, while unreadable sites are kept so that note can name them.
 */
#include "zorv/phone/SessionInput.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "zorv/bridge/PomodoroLedger.hpp"
#include "zorv/text/Domain.hpp"
#include "zorv/text/Unicode.hpp"

namespace zorv {
namespace {

std::string_view trimSpacesAndTabs(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  // The text has at least one other character by now, so the search from the back can't fail.
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// A decimal integer of ASCII digits with an optional sign, 0 or more: "-0" is 0, and
// anything negative or past the 64-bit range is no count.
std::optional<std::int64_t> nonNegativeInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Checked after the sign is removed, which refuses a lone "+" as well as "+-5". from_chars would
  // itself accept a minus and stop quietly at the first stray character.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative && value != 0) return std::nullopt;
  return value;
}

std::optional<std::int64_t> colonPart(std::string_view part) {
  // An empty side of the colon counts as zero: ":30" is 30 minutes, "2:" is 120 and ":" is 0.
  if (part.empty()) return 0;
  return nonNegativeInteger(part);
}

// "a, b, c and 2 more": the first three, and how many are left unnamed.
std::string firstThree(const std::vector<std::string>& entries) {
  std::string text;
  for (std::size_t i = 0; i < entries.size() && i < 3; ++i) {
    if (i > 0) text += ", ";
    text += entries[i];
  }
  if (entries.size() > 3) text += " and " + std::to_string(entries.size() - 3) + " more";
  return text;
}

}  // namespace

std::int64_t DurationInput::clamp(std::int64_t minutes) {
  return std::clamp(minutes, minMinutes, maxMinutes);
}

std::string DurationInput::format(std::int64_t minutes) {
  // A negative count is shown as zero. Hours are not wrapped at a day: 1500 minutes splits into 25
  // and 0.
  const std::int64_t shown = std::max<std::int64_t>(minutes, 0);
  return PomodoroLedger::two(shown / 60) + ":" + PomodoroLedger::two(shown % 60);
}

// Drops the part that is zero: 45 gives "45m", 120 gives "2h" and 125 gives "2h 5m".
std::string DurationInput::phrase(std::int64_t minutes) {
  if (minutes > -60 && minutes < 60) return std::to_string(minutes) + "m";
  const std::string hours = std::to_string(minutes / 60) + "h";
  const std::int64_t rest = minutes % 60;
  return rest == 0 ? hours : hours + " " + std::to_string(rest) + "m";
}

// A bare number is minutes, and the part after a colon may exceed 59: "1:90" is 150. A second
// colon is refused.
std::optional<std::int64_t> DurationInput::parse(std::string_view text) {
  text = trimSpacesAndTabs(text);
  if (text.empty()) return std::nullopt;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return nonNegativeInteger(text);
  const std::string_view minutesText = text.substr(colon + 1);
  if (minutesText.find(':') != std::string_view::npos) return std::nullopt;
  const auto hours = colonPart(text.substr(0, colon));
  const auto minutes = colonPart(minutesText);
  if (!hours || !minutes) return std::nullopt;
  std::int64_t total = 0;
  // Each part may be as large as 64 bits allow, and signed overflow is undefined in C++, so the
  // checked operations turn it into nullopt.
  if (__builtin_mul_overflow(*hours, std::int64_t{60}, &total) ||
      __builtin_add_overflow(total, *minutes, &total))
    return std::nullopt;
  return total;
}

std::optional<std::int64_t> DurationInput::normalize(std::string_view text) {
  const auto minutes = parse(text);
  if (!minutes) return std::nullopt;
  return clamp(*minutes);
}

// Gives the index of a stop plus the fraction of the way to the next: between neighbouring stops
// of 30 and 60, 45 minutes lies half a step past the first. This needs steps in strictly ascending
// order.
double DurationInput::position(std::int64_t minutes) {
  // A negative count is no lock length: it goes to the bottom, where reading the slider
  // back gives the shortest stop, never the longest.
  if (minutes < 6) return 0.0;
  const auto last = static_cast<double>(steps.size() - 1);
  if (minutes > 1439) return last;
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    if (steps[i] <= minutes && minutes <= steps[i + 1]) {
      return static_cast<double>(i) +
             static_cast<double>(minutes - steps[i]) / static_cast<double>(steps[i + 1] - steps[i]);
    }
  }
  return last;
}

// Snaps to the nearest stop, so a length between two stops does not survive a trip through
// position and back.
std::int64_t DurationInput::minutes(double position) {
  // clamp would let NaN through, and converting that to an index is undefined. Infinities are
  // handled by the clamp.
  if (std::isnan(position)) return steps.front();
  const double stop = std::clamp(std::round(position), 0.0, static_cast<double>(steps.size() - 1));
  return steps[static_cast<std::size_t>(stop)];
}

std::string CountdownFormat::remaining(std::int64_t seconds) {
  const std::int64_t s = std::max<std::int64_t>(seconds, 0);
  // The hour appears only from 3600 on: 3599 splits into 59 and 59, 3661 into 1, 1 and 1.
  if (s < 3600) return PomodoroLedger::two(s / 60) + ":" + PomodoroLedger::two(s % 60);
  return std::to_string(s / 3600) + ":" + PomodoroLedger::two(s / 60 % 60) + ":" +
         PomodoroLedger::two(s % 60);
}

SiteInput SiteInput::parse(std::string_view text, std::int64_t limit) {
  SiteInput input;
  input.limit = limit;
  std::unordered_set<std::string> known;
  std::size_t from = 0;
  while (from <= text.size()) {
    // With no comma left this is the end of the text, and the step past it below ends the loop.
    const auto comma = std::min(text.find(',', from), text.size());
    const std::string_view entry =
        Unicode::trimmingWhitespaceAndNewlines(text.substr(from, comma - from));
    from = comma + 1;
    if (entry.empty()) continue;
    std::vector<std::string> names = Domain::normalize(entry);
    if (names.empty()) {
      input.rejected.emplace_back(entry);
      continue;
    }
    // Accepted means readable, not blocked: an entry the cap drops is in this list too.
    input.accepted.emplace_back(entry);
    // Only names not yet kept count towards the cap, so repeating a site costs nothing.
    std::erase_if(names, [&](const std::string& name) { return known.contains(name); });
    // An entry goes in whole or not at all. With a limit of 3 and two names per entry, the second
    // entry is dropped, yet a later entry with a single new name still fits. A negative limit
    // drops every readable entry, and testing it first keeps the cast from turning it into a huge
    // number.
    if (limit < 0 || input.hosts.size() + names.size() > static_cast<std::uint64_t>(limit)) {
      input.droppedByCap.emplace_back(entry);
      continue;
    }
    for (std::string& name : names) {
      known.insert(name);
      input.hosts.push_back(std::move(name));
    }
  }
  return input;
}

std::vector<std::string> SiteInput::displaySites() const {
  std::vector<std::string> sites;
  sites.reserve(hosts.size());
  for (const std::string& host : hosts)
    sites.push_back(host.starts_with("www.") ? host.substr(4) : host);
  std::sort(sites.begin(), sites.end());
  sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
  return sites;
}

std::optional<std::string> SiteInput::note() const {
  if (rejected.empty() && droppedByCap.empty()) return std::nullopt;
  std::vector<std::string> sentences;
  if (!rejected.empty()) {
    sentences.push_back(
        firstThree(rejected) +
        (rejected.size() == 1 ? " doesn't look like a site" : " don't look like sites") +
        " \u2014 type the full domain, like " + std::string(exampleDomain) + ".");
  }
  if (!droppedByCap.empty()) {
    sentences.push_back("iOS blocks at most " + std::to_string(limit) +
                        " hostnames a session, and each site counts twice (with and without "
                        "www.). " +
                        firstThree(droppedByCap) + " won't be included.");
  }
  std::string text = sentences.front();
  // There are at most two sentences, so the last is the one about the cap.
  if (sentences.size() > 1) text += " " + sentences.back();
  return text;
}

}  // namespace zorv
