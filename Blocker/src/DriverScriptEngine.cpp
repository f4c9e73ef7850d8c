#include "zorv/blocker/DriverScriptEngine.hpp"

#include <algorithm>
#include <charconv>

#include "zorv/blocker/BrowserScripting.hpp"

namespace zorv {
namespace {

// Reads a script text front to back; any mismatch leaves it failed for good.
class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}

  bool failed() const { return failed_; }

  void expect(std::string_view text) {
    if (!failed_ && rest_.starts_with(text))
      rest_.remove_prefix(text.size());
    else
      failed_ = true;
  }

  // Up to, not including, the next `stop`, which is consumed.
  std::string_view until(char stop) {
    const std::size_t at = rest_.find(stop);
    if (failed_ || at == std::string_view::npos) return fail<std::string_view>();
    const std::string_view taken = rest_.substr(0, at);
    rest_.remove_prefix(at + 1);
    return taken;
  }

  // An optional '-' and digits, as the scripts print a 64-bit index.
  std::int64_t integer() {
    std::int64_t value = 0;
    const auto [stop, error] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), value);
    if (failed_ || error != std::errc()) return fail<std::int64_t>();
    rest_.remove_prefix(static_cast<std::size_t>(stop - rest_.data()));
    return value;
  }

  // The body of a quoted string, its opening quote already read, through the closing
  // quote; only the two escapes the scripts write are taken.
  std::string quoted() {
    std::string text;
    while (!failed_ && !rest_.empty()) {
      const char c = rest_.front();
      rest_.remove_prefix(1);
      if (c == '"') return text;
      if (c == '\\') {
        if (rest_.empty() || (rest_.front() != '\\' && rest_.front() != '"')) break;
        text += rest_.front();
        rest_.remove_prefix(1);
        continue;
      }
      text += c;
    }
    return fail<std::string>();
  }

 private:
  template <class Value>
  Value fail() {
    failed_ = true;
    return Value{};
  }

  std::string_view rest_;
  bool failed_ = false;
};

// The browser named by a script's first line.
std::optional<SupportedBrowser> namedBrowser(Reader& reader) {
  reader.expect("if application \"");
  const std::string_view name = reader.until('"');
  if (reader.failed()) return std::nullopt;
  return supportedBrowserNamed(name);
}

std::optional<RecognisedScript> recognisedListing(std::string_view source) {
  constexpr std::string_view opening = "on run\n";
  if (!source.starts_with(opening)) return std::nullopt;
  Reader reader(source.substr(opening.size()));
  const auto browser = namedBrowser(reader);
  if (!browser) return std::nullopt;
  const std::string_view name = scriptName(*browser);
  if (source == BrowserScripting::wrappedInRun(BrowserScripting::flatTabsScript(name)))
    return RecognisedScript{.kind = RecognisedScript::Kind::flatListing, .browser = *browser};
  if (source == BrowserScripting::wrappedInRun(BrowserScripting::perWindowTabsScript(name)))
    return RecognisedScript{.kind = RecognisedScript::Kind::perWindowListing, .browser = *browser};
  return std::nullopt;
}

std::optional<RecognisedScript> recognisedNavigation(std::string_view source) {
  Reader reader(source);
  const auto browser = namedBrowser(reader);
  if (!browser) return std::nullopt;
  RecognisedScript script{.kind = RecognisedScript::Kind::navigation, .browser = *browser};
  const std::string name(scriptName(*browser));
  reader.expect(" is not running then return \"\"\ntell application \"" + name +
                "\"\n  with timeout of 5 seconds\n    if (URL of tab ");
  script.tab = reader.integer();
  reader.expect(" of window ");
  script.window = reader.integer();
  reader.expect(") is \"");
  script.seenURL = reader.quoted();
  reader.expect(" then\n      set URL of tab " + std::to_string(script.tab) + " of window " +
                std::to_string(script.window) + " to \"");
  script.newURL = reader.quoted();
  // The text written anew from what was read must be the very text given: that rules out
  // every other spelling of a number, a stray escape and anything after the end.
  if (reader.failed() ||
      source != BrowserScripting::navigationScript(name, script.window, script.tab, script.seenURL,
                                                   script.newURL))
    return std::nullopt;
  return script;
}

struct Compiled final : CompiledScript {
  explicit Compiled(RecognisedScript recognised) : script(std::move(recognised)) {}
  RecognisedScript script;
};

void appendRows(std::string& out, std::int64_t window, const std::vector<std::string>& urls) {
  std::int64_t tab = 0;
  for (const std::string& url : urls)
    out += std::to_string(window) + "|" + std::to_string(++tab) + "|" + url + "\n";
}

}  // namespace

std::optional<RecognisedScript> DriverScriptEngine::recognise(std::string_view source) {
  if (auto listing = recognisedListing(source)) return listing;
  return recognisedNavigation(source);
}

std::int32_t DriverScriptEngine::permissionStatus(SupportedBrowser browser) {
  return driver_.permissionStatus(browser);
}

std::variant<ScriptHandle, ScriptFailure> DriverScriptEngine::compile(std::string_view source) {
  auto recognised = recognise(source);
  if (!recognised) return ScriptFailure{script_error::syntaxError};
  return std::make_shared<const Compiled>(std::move(*recognised));
}

std::variant<std::string, ScriptFailure> DriverScriptEngine::execute(const ScriptHandle& handle) {
  const auto* compiled = dynamic_cast<const Compiled*>(handle.get());
  if (!compiled) return ScriptFailure{script_error::syntaxError};
  const RecognisedScript& script = compiled->script;
  // Each script's first line: never start a browser that has quit since it was listed.
  if (!driver_.isRunning(script.browser)) return std::string();
  switch (script.kind) {
    case RecognisedScript::Kind::flatListing:
      return listFlat(script.browser);
    case RecognisedScript::Kind::perWindowListing:
      return listPerWindow(script.browser);
    case RecognisedScript::Kind::navigation:
      return navigate(script);
  }
  return ScriptFailure{script_error::syntaxError};
}

std::variant<std::string, ScriptFailure> DriverScriptEngine::listFlat(SupportedBrowser browser) {
  auto answer = driver_.everyTab(browser);
  if (const auto* failure = std::get_if<ScriptFailure>(&answer)) return *failure;
  const auto& every = std::get<EveryTabOfEveryWindow>(answer);
  std::string out;
  if (every.singleWindowFlat) {
    // A flat list of URLs is one window's, wrapped again as window 1.
    std::vector<std::string> only;
    for (const auto& window : every.windows) only.insert(only.end(), window.begin(), window.end());
    appendRows(out, 1, only);
    return out;
  }
  std::int64_t window = 0;
  for (const auto& urls : every.windows) appendRows(out, ++window, urls);
  return out;
}

std::variant<std::string, ScriptFailure> DriverScriptEngine::listPerWindow(
    SupportedBrowser browser) {
  const auto count = driver_.windowCount(browser);
  if (const auto* failure = std::get_if<ScriptFailure>(&count)) return *failure;
  std::string out;
  const std::int64_t windows = std::min(std::get<std::int64_t>(count), maxListedWindows);
  for (std::int64_t window = 1; window <= windows; ++window) {
    // A window that fails is left out; the others are still listed.
    const auto urls = driver_.tabsOfWindow(browser, window);
    if (const auto* listed = std::get_if<std::vector<std::string>>(&urls))
      appendRows(out, window, *listed);
  }
  return out;
}

std::variant<std::string, ScriptFailure> DriverScriptEngine::navigate(
    const RecognisedScript& script) {
  const auto done = driver_.navigateIfShowing(script.browser, script.window, script.tab,
                                              script.seenURL, script.newURL);
  if (const auto* failure = std::get_if<ScriptFailure>(&done)) return *failure;
  return std::string();
}

}  // namespace zorv
