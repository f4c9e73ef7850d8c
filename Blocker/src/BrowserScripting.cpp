/*
 * Writes AppleScript sources that list a browser's tabs or send one tab to another URL, runs them
 * through the script engine and parses the text that comes back. listTabs tries a single request
 * for all windows first and turns to a window-by-window script when that run fails; both answer in
 * rows of window, tab and URL, which parseTabs reads. navigate takes a tab from such a list and
 * addresses it by the same indexes. Compiled listing scripts and the keys of lines already logged
 * are kept between calls until the two forget methods clear them.
 */
#include "zorv/blocker/BrowserScripting.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>

#include "zorv/platform/Log.hpp"

namespace zorv {
namespace {

constexpr std::string_view logPrefix = "Zorv browser watch: ";

std::string joinedLines(std::initializer_list<std::string> lines) {
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

// A tell block can launch an application that is not running, so the guard has to come first. Its
// empty answer parses as no tabs. The name goes in unescaped and so must hold no quotation mark or
// backslash.
std::string notRunningGuard(std::string_view name) {
  return "if application \"" + std::string(name) + "\" is not running then return \"\"";
}

std::string tellApplication(std::string_view name) {
  return "tell application \"" + std::string(name) + "\"";
}

// The decimal integer a whole text spells, an optional sign first; none for anything else
// or a value past 64 bits.
std::optional<std::int64_t> wholeInteger(std::string_view text) {
  // from_chars takes a '-' but no '+'; a '+' is taken here, and only before a digit.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Line feed, vertical tab, form feed, carriage return, U+0085, U+2028 and U+2029.
std::size_t lineEndLength(std::string_view text, bool atEnd) {
  const auto endsWith = [&](std::string_view end) {
    return atEnd ? text.ends_with(end) : text.starts_with(end);
  };
  // These take two or three bytes in UTF-8, so they are compared whole and their byte length is
  // returned; removing a single byte would leave a broken character.
  for (std::string_view end : {"\u0085", "\u2028", "\u2029"})
    if (endsWith(end)) return end.size();
  // Zero ends the trimming loops, and front() or back() must not be called on empty text.
  if (text.empty()) return 0;
  const char c = atEnd ? text.back() : text.front();
  return (c >= '\n' && c <= '\r') ? 1 : 0;
}

std::string_view trimmedOfLineEnds(std::string_view text) {
  while (std::size_t n = lineEndLength(text, false)) text.remove_prefix(n);
  while (std::size_t n = lineEndLength(text, true)) text.remove_suffix(n);
  return text;
}

// Splits at the first two bars only, so bars in the URL survive: "2|5|a|b" is window 2, tab 5 and
// "a|b". A row whose indexes are not whole numbers gives nothing.
std::optional<BrowserTab> parsedRow(std::string_view line, std::string_view browser) {
  const std::size_t first = line.find('|');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = line.find('|', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto window = wholeInteger(line.substr(0, first));
  const auto tab = wholeInteger(line.substr(first + 1, second - first - 1));
  if (!window || !tab) return std::nullopt;
  return BrowserTab{std::string(browser), *window, *tab,
                    std::string(trimmedOfLineEnds(line.substr(second + 1)))};
}

}  // namespace

AutomationPermissionState automationPermissionState(std::int32_t rawStatus) {
  if (rawStatus == 0) return AutomationPermissionState::granted;
  if (rawStatus == script_error::notPermitted) return AutomationPermissionState::denied;
  // Any other status lands here, errors included, so this value does not prove that the user has
  // yet to be asked.
  return AutomationPermissionState::notDetermined;
}

std::string_view name(AutomationPermissionState state) {
  switch (state) {
    case AutomationPermissionState::granted:
      return "granted";
    case AutomationPermissionState::denied:
      return "denied";
    case AutomationPermissionState::notDetermined:
      return "notDetermined";
  }
  return {};
}

BrowserScripting::BrowserScripting(ScriptEngine& engine, BrowserDriver& driver, platform::Log& log)
    : engine_(engine), driver_(driver), log_(log) {}

std::int32_t BrowserScripting::permissionStatusRaw(SupportedBrowser browser) {
  return engine_.permissionStatus(browser);
}

std::vector<SupportedBrowser> BrowserScripting::runningBrowsers() {
  std::vector<SupportedBrowser> running;
  for (SupportedBrowser browser : allSupportedBrowsers)
    if (isRunning(browser)) running.push_back(browser);
  return running;
}

bool BrowserScripting::isRunning(SupportedBrowser browser) { return driver_.isRunning(browser); }

// Fetches the URLs in one request, then builds the rows outside the tell block. {{a, b}, {c}}
// becomes the rows 1|1|a, 1|2|b and 2|1|c; a flat {a, b} is wrapped first and becomes 1|1|a and
// 1|2|b. An error or a timeout fails the whole script, which is what sends listTabs to the other
// form.
std::string BrowserScripting::flatTabsScript(std::string_view scriptName) {
  return joinedLines({
      notRunningGuard(scriptName),
      "set zorvRows to {}",
      tellApplication(scriptName),
      "  with timeout of 5 seconds",
      "    set zorvRows to URL of every tab of every window",
      "  end timeout",
      "end tell",
      "-- A browser with one window may answer with a flat list of its URLs instead of a list",
      "-- of one list: wrap that again, or the loop below would walk the characters of a text.",
      "if (count of zorvRows) > 0 and (class of item 1 of zorvRows) is not list then",
      "  set zorvRows to {zorvRows}",
      "end if",
      "set zorvOut to \"\"",
      "repeat with w from 1 to (count of zorvRows)",
      "  set zorvRow to item w of zorvRows",
      "  if (class of zorvRow) is not list then set zorvRow to {zorvRow}",
      "  repeat with t from 1 to (count of zorvRow)",
      "    set zorvOut to zorvOut & w & \"|\" & t & \"|\" & (item t of zorvRow) & linefeed",
      "  end repeat",
      "end repeat",
      "return zorvOut",
  });
}

// Asks for each window inside its own try, so a window that fails or times out adds no rows while
// the others are still listed under their own indexes. zorvRow is emptied at each turn, or a
// failed window would repeat the URLs of the one before. Counting the windows stands outside the
// try, so a failure there fails the script.
std::string BrowserScripting::perWindowTabsScript(std::string_view scriptName) {
  return joinedLines({
      notRunningGuard(scriptName),
      "set zorvCount to 0",
      tellApplication(scriptName),
      "  with timeout of 5 seconds",
      "    set zorvCount to (count of windows)",
      "  end timeout",
      "end tell",
      "set zorvOut to \"\"",
      "repeat with w from 1 to zorvCount",
      "  set zorvRow to {}",
      "  try",
      "    " + tellApplication(scriptName),
      "      with timeout of 5 seconds",
      "        set zorvRow to URL of every tab of window w",
      "      end timeout",
      "    end tell",
      "  end try",
      "  if (class of zorvRow) is not list then set zorvRow to {zorvRow}",
      "  repeat with t from 1 to (count of zorvRow)",
      "    set zorvOut to zorvOut & w & \"|\" & t & \"|\" & (item t of zorvRow) & linefeed",
      "  end repeat",
      "end repeat",
      "return zorvOut",
  });
}

// Indexes may have shifted since the tabs were listed, so the script compares the URL now at that
// position with the one seen before it sets the new one. A mismatch is no error: the script just
// does nothing.
std::string BrowserScripting::navigationScript(std::string_view scriptName, std::int64_t window,
                                               std::int64_t tab, std::string_view seenURL,
                                               std::string_view newURL) {
  const std::string target = "tab " + std::to_string(tab) + " of window " + std::to_string(window);
  return joinedLines({
      notRunningGuard(scriptName),
      tellApplication(scriptName),
      "  with timeout of 5 seconds",
      "    if (URL of " + target + ") is \"" + escaped(seenURL) + "\" then",
      "      set URL of " + target + " to \"" + escaped(newURL) + "\"",
      "    end if",
      "  end timeout",
      "end tell",
  });
}

std::string BrowserScripting::wrappedInRun(std::string_view source) {
  return "on run\n" + std::string(source) + "\nend run";
}

// Backslashes are doubled before quotation marks are escaped. The other way round, the backslash
// put before a quotation mark would itself be doubled and the mark would end the AppleScript
// literal early.
std::string BrowserScripting::escaped(std::string_view text) {
  std::string doubled;
  for (const char c : text) {
    if (c == '\\') doubled += '\\';
    doubled += c;
  }
  std::string quoted;
  for (const char c : doubled) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted;
}

std::vector<BrowserTab> BrowserScripting::parseTabs(std::string_view text,
                                                    SupportedBrowser browser) {
  std::vector<BrowserTab> tabs;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    // The last row may lack a line feed: end is then text.size(), and the minimum keeps
    // remove_prefix within the text.
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.empty()) continue;
    // A row that does not parse is dropped without losing the rest, such as the tail of a URL that
    // held a line feed.
    if (auto tab = parsedRow(line, bundleID(browser))) tabs.push_back(std::move(*tab));
  }
  return tabs;
}

// Gives the script's text, or nothing when it fails to compile or to run. With an enumerationKey
// the compiled script is cached, and a later call with that key runs the cached one without
// looking at source, so a key must stand for one source only.
std::optional<std::string> BrowserScripting::run(std::string_view source,
                                                 std::optional<SupportedBrowser> logging,
                                                 std::optional<std::string> enumerationKey) {
  ScriptHandle script;
  if (const auto stored =
          enumerationKey ? enumerationScripts_.find(*enumerationKey) : enumerationScripts_.end();
      stored != enumerationScripts_.end()) {
    script = stored->second;
  } else {
    auto compiled = engine_.compile(enumerationKey ? wrappedInRun(source) : std::string(source));
    // Nothing is cached or logged here, so the next call compiles again.
    if (!std::holds_alternative<ScriptHandle>(compiled)) return std::nullopt;
    script = std::get<ScriptHandle>(std::move(compiled));
    if (enumerationKey) enumerationScripts_.emplace(std::move(*enumerationKey), script);
  }
  auto result = engine_.execute(script);
  if (const auto* failure = std::get_if<ScriptFailure>(&result)) {
    // The flat attempt passes no browser to log, since a second form follows it. For the others
    // the bundle identifier is the key, so listing and navigation share one failure line per
    // browser.
    if (logging && insertLogged(std::string(bundleID(*logging))))
      log_.line(std::string(logPrefix) + std::string(scriptName(*logging)) +
                " did not answer DevTools (error " + std::to_string(failure->number) +
                "); no branded screen there this session");
    return std::nullopt;
  }
  return std::get<std::string>(std::move(result));
}

// Nothing means that the browser is not running or both scripts failed; an empty list means that a
// script answered without usable rows. An empty answer from the flat script is a success and does
// not bring on the second one.
std::optional<std::vector<BrowserTab>> BrowserScripting::listTabs(SupportedBrowser browser) {
  if (!isRunning(browser)) return std::nullopt;
  const std::string bundle(bundleID(browser));
  if (auto text = run(flatTabsScript(scriptName(browser)), std::nullopt, bundle + ":flat")) {
    auto tabs = parseTabs(*text, browser);
    logEnumerationShapeOnce(browser, "flat", tabs);
    return tabs;
  }
  auto text = run(perWindowTabsScript(scriptName(browser)), browser, bundle + ":per-window");
  if (!text) return std::nullopt;
  auto tabs = parseTabs(*text, browser);
  logEnumerationShapeOnce(browser, "per-window", tabs);
  return tabs;
}

void BrowserScripting::logEnumerationShapeOnce(SupportedBrowser browser, std::string_view path,
                                               const std::vector<BrowserTab>& tabs) {
  // The prefix keeps this key apart from the failure key, which is the bare bundle identifier. The
  // path is not part of it, so only the first form to answer is reported.
  if (!insertLogged("enum:" + std::string(bundleID(browser)))) return;
  std::int64_t maxWindow = tabs.empty() ? 0 : tabs.front().windowIndex;
  for (const BrowserTab& tab : tabs) maxWindow = std::max(maxWindow, tab.windowIndex);
  log_.line(std::string(logPrefix) + std::string(scriptName(browser)) + " listTabs via " +
            std::string(path) + " path, " + std::to_string(tabs.size()) +
            " rows, max window index " + std::to_string(maxWindow));
}

void BrowserScripting::navigate(const BrowserTab& tab, std::string_view url) {
  // The tab carries its browser as a bundle identifier; one that matches no supported browser is
  // ignored.
  const auto browser = supportedBrowser(tab.browser);
  if (!browser || !isRunning(*browser)) return;
  // The result says nothing the caller acts on; a failure has been logged.
  (void)run(navigationScript(scriptName(*browser), tab.windowIndex, tab.tabIndex, tab.url, url),
            *browser, std::nullopt);
}

// The cache is not under loggedMutex_, so this must not overlap a listTabs or navigate on another
// thread.
void BrowserScripting::forgetCompiledScripts() { enumerationScripts_.clear(); }

void BrowserScripting::forgetLoggedFailures() {
  std::lock_guard lock(loggedMutex_);
  loggedFailures_.clear();
}

// True only for the caller that adds the key. Looking and adding are one step under the lock, so
// two threads cannot both log the same line.
bool BrowserScripting::insertLogged(const std::string& key) {
  std::lock_guard lock(loggedMutex_);
  return loggedFailures_.insert(key).second;
}

}  // namespace zorv
