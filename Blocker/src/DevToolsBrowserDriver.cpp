#include "zorv/blocker/DevToolsBrowserDriver.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "zorv/blocker/LoopbackClient.hpp"
#include "zorv/record/JsonCoding.hpp"

namespace zorv {
namespace {

using devtools::Deadline;
using devtools::Endpoint;
using devtools::Failure;
using nlohmann::json;

std::int32_t errorNumber(Failure failure) {
  // Whatever answers on the port and is no DevTools endpoint counts as no endpoint at all.
  return failure == Failure::timedOut ? script_error::timedOut : script_error::wouldRequireConsent;
}

template <class Value>
ScriptFailure failureOf(const devtools::Result<Value>& result) {
  return {errorNumber(std::get<Failure>(result))};
}

// What an endpoint's answer may hold. DevTools answers are a few levels deep (a list of
// targets, a result with a target's info) and their texts are URLs; anything nested deeper
// or larger is no endpoint's, and would only cost the agent its stack or its memory.
JsonBounds answerBounds(std::size_t maximumBytes) {
  return {.depth = 32,
          .bytes = maximumBytes,
          .items = 1 << 16,
          .values = 1 << 20,
          .textBytes = maximumBytes};
}

std::optional<json> parsed(const std::string& text, std::size_t maximumBytes) {
  return tryParseJson(text, answerBounds(maximumBytes));
}

// The path of the browser's own WebSocket in /json/version's answer; only the path is
// taken, as the connection goes to the port the browser was found on and nowhere else.
std::optional<std::string> browserSocketPath(const json& version) {
  if (!version.is_object()) return std::nullopt;
  const auto url = version.find("webSocketDebuggerUrl");
  if (url == version.end() || !url->is_string()) return std::nullopt;
  const std::string& text = url->get_ref<const std::string&>();
  constexpr std::string_view scheme = "ws://";
  if (!text.starts_with(scheme)) return std::nullopt;
  const std::size_t slash = text.find('/', scheme.size());
  if (slash == std::string::npos) return std::nullopt;
  std::string path = text.substr(slash);
  if (!path.starts_with("/devtools/browser/")) return std::nullopt;
  return path;
}

struct Reply {
  bool ok = false;  // false: the browser answered with an error
  json result;
};

// Commands over the browser's WebSocket, answered by id; events in between are passed over.
class Session {
 public:
  static devtools::Result<Session> open(const Endpoint& endpoint, Deadline deadline,
                                        std::size_t maximumBytes) {
    auto version = devtools::httpGet(endpoint, "/json/version", deadline, maximumBytes);
    if (auto* failure = std::get_if<Failure>(&version)) return *failure;
    const auto document = parsed(std::get<std::string>(version), maximumBytes);
    const auto path = document ? browserSocketPath(*document) : std::nullopt;
    if (!path) return Failure::malformed;
    auto socket = devtools::WebSocketClient::open(endpoint, *path, deadline, maximumBytes);
    if (auto* failure = std::get_if<Failure>(&socket)) return *failure;
    return Session(std::move(std::get<devtools::WebSocketClient>(socket)), maximumBytes);
  }

  // Sends every command at once and waits for all their replies.
  devtools::Result<std::vector<Reply>> callAll(const std::vector<json>& commands,
                                               Deadline deadline) {
    const int first = nextId_;
    for (json command : commands) {
      command["id"] = nextId_++;
      if (auto failure = socket_.sendText(command.dump(), deadline)) return *failure;
    }
    std::vector<std::optional<Reply>> replies(commands.size());
    for (std::size_t waiting = commands.size(); waiting > 0;) {
      auto text = socket_.receiveText(deadline);
      if (auto* failure = std::get_if<Failure>(&text)) return *failure;
      auto message = parsed(std::get<std::string>(text), maximumBytes_);
      if (!message || !message->is_object()) return Failure::malformed;
      const auto id = message->find("id");
      if (id == message->end()) continue;  // an event
      if (!id->is_number_integer()) return Failure::malformed;
      const auto index = id->get<long long>() - first;
      if (index < 0 || index >= static_cast<long long>(replies.size()) || replies[index]) continue;
      Reply& reply = replies[index].emplace();
      reply.ok = !message->contains("error");
      if (const auto result = message->find("result"); result != message->end())
        reply.result = std::move(*result);
      --waiting;
    }
    std::vector<Reply> all;
    for (auto& reply : replies) all.push_back(std::move(*reply));
    return all;
  }

  devtools::Result<Reply> call(const std::string& method, json params, Deadline deadline,
                               const std::string& sessionId = "") {
    json command = {{"method", method}, {"params", std::move(params)}};
    if (!sessionId.empty()) command["sessionId"] = sessionId;
    auto replies = callAll({command}, deadline);
    if (auto* failure = std::get_if<Failure>(&replies)) return *failure;
    return std::move(std::get<std::vector<Reply>>(replies).front());
  }

 private:
  Session(devtools::WebSocketClient socket, std::size_t maximumBytes)
      : socket_(std::move(socket)), maximumBytes_(maximumBytes) {}
  devtools::WebSocketClient socket_;
  std::size_t maximumBytes_;
  int nextId_ = 1;
};

std::string textAt(const json& object, const char* key) {
  const auto value = object.find(key);
  return value != object.end() && value->is_string() ? value->get<std::string>() : std::string();
}

// The "page" targets of /json/list, in its order; anything else in the list is skipped.
std::optional<std::vector<DevToolsBrowserDriver::Tab>> pageTargets(const std::string& body,
                                                                   std::size_t maximumBytes) {
  const auto list = parsed(body, maximumBytes);
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<DevToolsBrowserDriver::Tab> pages;
  for (const json& target : *list) {
    if (!target.is_object() || textAt(target, "type") != "page") continue;
    std::string id = textAt(target, "id");
    if (!id.empty()) pages.push_back({std::move(id), textAt(target, "url")});
  }
  return pages;
}

// A window or tab number as a position in `size` things: the browser counts from 1 and
// never from the end.
std::optional<std::size_t> position(std::int64_t number, std::size_t size) {
  if (number < 1 || static_cast<std::uint64_t>(number) > size) return std::nullopt;
  return static_cast<std::size_t>(number - 1);
}

using Windows = DevToolsBrowserDriver::Windows;
using Tab = DevToolsBrowserDriver::Tab;

// The browser's tabs by window, over `session`, which is opened when it is not yet.
DriverResult<Windows> listWindows(const Endpoint& endpoint, Deadline until,
                                  std::size_t maximumBytes, std::optional<Session>& session) {
  const auto list = devtools::httpGet(endpoint, "/json/list", until, maximumBytes);
  if (std::holds_alternative<Failure>(list)) return failureOf(list);
  const auto pages = pageTargets(std::get<std::string>(list), maximumBytes);
  if (!pages) return ScriptFailure{script_error::wouldRequireConsent};
  if (pages->empty()) return Windows{};
  if (!session) {
    auto opened = Session::open(endpoint, until, maximumBytes);
    if (std::holds_alternative<Failure>(opened)) return failureOf(opened);
    session.emplace(std::move(std::get<Session>(opened)));
  }
  std::vector<json> asks;
  for (const Tab& page : *pages)
    asks.push_back(
        {{"method", "Browser.getWindowForTarget"}, {"params", {{"targetId", page.targetId}}}});
  const auto replies = session->callAll(asks, until);
  if (std::holds_alternative<Failure>(replies)) return failureOf(replies);
  std::map<std::int64_t, std::vector<Tab>> byWindow;
  const auto& answers = std::get<std::vector<Reply>>(replies);
  for (std::size_t i = 0; i < pages->size(); ++i) {
    // A page that closed meanwhile, or has no window, is no tab.
    const json& result = answers[i].result;
    if (!answers[i].ok || !result.is_object() || !result.contains("windowId") ||
        !result["windowId"].is_number_integer())
      continue;
    byWindow[result["windowId"].get<std::int64_t>()].push_back((*pages)[i]);
  }
  Windows numbered;
  for (auto& [id, tabs] : byWindow) numbered.push_back(std::move(tabs));
  return numbered;
}

// Sends tab `tab` of `window` (both counted within this instance) to `newURL` while it
// shows `seenURL`, over the session its listing opened.
DriverResult<NoValue> navigateIn(const Windows& all, std::int64_t window, std::int64_t tab,
                                 const std::string& seenURL, const std::string& newURL,
                                 std::optional<Session>& opened, Deadline until) {
  const auto w = position(window, all.size());
  const auto t = w ? position(tab, all[*w].size()) : std::nullopt;
  if (!t || !opened) return ScriptFailure{script_error::noSuchObject};
  const std::string targetId = all[*w][*t].targetId;
  Session& session = *opened;
  // Attached first, so that the URL is read as close as it can be to the navigation.
  const auto attached =
      session.call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, until);
  if (std::holds_alternative<Failure>(attached)) return failureOf(attached);
  const Reply& attachment = std::get<Reply>(attached);
  const std::string sessionId =
      attachment.result.is_object() ? textAt(attachment.result, "sessionId") : "";
  if (!attachment.ok || sessionId.empty()) return NoValue{};  // the tab closed meanwhile
  const auto info = session.call("Target.getTargetInfo", {{"targetId", targetId}}, until);
  if (std::holds_alternative<Failure>(info)) return failureOf(info);
  const Reply& read = std::get<Reply>(info);
  const auto target = read.result.is_object() ? read.result.find("targetInfo") : read.result.end();
  if (read.ok && target != read.result.end() && target->is_object() &&
      textAt(*target, "url") == seenURL) {
    const auto sent = session.call("Page.navigate", {{"url", newURL}}, until, sessionId);
    if (std::holds_alternative<Failure>(sent)) return failureOf(sent);
  }
  // The navigation is under way whatever its page will say; leaving the tab attached
  // would only keep a session open in the browser until this socket closes.
  (void)session.call("Target.detachFromTarget", {{"sessionId", sessionId}}, until);
  return NoValue{};
}

// The part of the time left until `until` that the next of `left` instances may take: an
// equal share, so that one that never answers cannot starve those after it, and whatever
// an instance leaves unused passes on to the rest.
Deadline shareOf(Deadline until, std::size_t left) {
  const auto now = std::chrono::steady_clock::now();
  if (left <= 1 || now >= until) return until;
  return now + (until - now) / static_cast<long>(left);
}

}  // namespace

DevToolsBrowserDriver::DevToolsBrowserDriver(BrowserProcesses processes,
                                             DevToolsDriverOptions options)
    : processes_(std::move(processes)),
      trust_(processes_.proc(), processes_.uid()),
      options_(std::move(options)) {}

DevToolsBrowserDriver::Deadline DevToolsBrowserDriver::deadline() const {
  return std::chrono::steady_clock::now() + options_.timeout;
}

DevToolsBrowserDriver::Scan DevToolsBrowserDriver::scan() const {
  const auto now = options_.now ? options_.now() : std::chrono::steady_clock::now();
  const std::lock_guard lock(scanMutex_);
  if (!scannedAt_ || now - *scannedAt_ >= options_.scanReuse || now < *scannedAt_) {
    scanned_.processes = processes_.scan();
    scanned_.endpoints = trust_.trusted(scanned_.processes, maximumInstances);
    scannedAt_ = now;
  }
  return scanned_;
}

DriverResult<std::vector<Endpoint>> DevToolsBrowserDriver::endpoints(
    SupportedBrowser browser) const {
  const Scan found = scan();
  std::vector<Endpoint> own;
  for (const TrustedEndpoint& trusted : found.endpoints)
    if (trusted.browser == browser && own.size() < maximumInstances)
      own.push_back(trusted.endpoint);
  if (!own.empty()) return own;
  bool running = false;
  bool named = false;
  for (const BrowserProcess& process : found.processes) {
    if (process.browser != browser) continue;
    running = true;
    named = named || process.namesEndpoint;
  }
  if (!running) return ScriptFailure{script_error::notRunning};
  return ScriptFailure{named ? script_error::wouldRequireConsent : script_error::notPermitted};
}

std::int32_t DevToolsBrowserDriver::permissionStatus(SupportedBrowser browser) {
  const auto found = endpoints(browser);
  if (const auto* failure = std::get_if<ScriptFailure>(&found)) return failure->number;
  const auto& all = std::get<std::vector<Endpoint>>(found);
  const Deadline until = deadline();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto version = devtools::httpGet(all[i], "/json/version", shareOf(until, all.size() - i),
                                           options_.maximumReplyBytes);
    const auto* body = std::get_if<std::string>(&version);
    const auto document = body ? parsed(*body, options_.maximumReplyBytes) : std::nullopt;
    if (document && browserSocketPath(*document)) return 0;
  }
  return script_error::wouldRequireConsent;
}

bool DevToolsBrowserDriver::isRunning(SupportedBrowser browser) {
  for (const BrowserProcess& process : scan().processes)
    if (process.browser == browser) return true;
  return false;
}

DriverResult<Windows> DevToolsBrowserDriver::windows(SupportedBrowser browser) const {
  const auto found = endpoints(browser);
  if (const auto* failure = std::get_if<ScriptFailure>(&found)) return *failure;
  const auto& all = std::get<std::vector<Endpoint>>(found);
  const Deadline until = deadline();
  std::optional<ScriptFailure> firstFailure;
  bool answered = false;
  Windows joined;
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::optional<Session> session;
    auto listed =
        listWindows(all[i], shareOf(until, all.size() - i), options_.maximumReplyBytes, session);
    if (const auto* failure = std::get_if<ScriptFailure>(&listed)) {
      if (!firstFailure) firstFailure = *failure;
      continue;
    }
    answered = true;
    for (auto& window : std::get<Windows>(listed)) joined.push_back(std::move(window));
  }
  if (!answered) return *firstFailure;
  return joined;
}

DriverResult<EveryTabOfEveryWindow> DevToolsBrowserDriver::everyTab(SupportedBrowser browser) {
  auto found = windows(browser);
  if (const auto* failure = std::get_if<ScriptFailure>(&found)) return *failure;
  EveryTabOfEveryWindow every;
  for (const auto& window : std::get<Windows>(found)) {
    auto& urls = every.windows.emplace_back();
    for (const Tab& tab : window) urls.push_back(tab.url);
  }
  return every;
}

DriverResult<std::int64_t> DevToolsBrowserDriver::windowCount(SupportedBrowser browser) {
  auto found = windows(browser);
  if (const auto* failure = std::get_if<ScriptFailure>(&found)) return *failure;
  return static_cast<std::int64_t>(std::get<Windows>(found).size());
}

DriverResult<std::vector<std::string>> DevToolsBrowserDriver::tabsOfWindow(SupportedBrowser browser,
                                                                           std::int64_t window) {
  auto found = windows(browser);
  if (const auto* failure = std::get_if<ScriptFailure>(&found)) return *failure;
  const auto& all = std::get<Windows>(found);
  const auto at = position(window, all.size());
  if (!at) return ScriptFailure{script_error::noSuchObject};
  std::vector<std::string> urls;
  for (const Tab& tab : all[*at]) urls.push_back(tab.url);
  return urls;
}

DriverResult<NoValue> DevToolsBrowserDriver::navigateIfShowing(SupportedBrowser browser,
                                                               std::int64_t window,
                                                               std::int64_t tab,
                                                               const std::string& seenURL,
                                                               const std::string& newURL) {
  const auto found = endpoints(browser);
  if (const auto* failure = std::get_if<ScriptFailure>(&found)) return *failure;
  const auto& all = std::get<std::vector<Endpoint>>(found);
  const Deadline until = deadline();
  std::optional<ScriptFailure> firstFailure;
  bool answered = false;
  // The windows of the instances before this one: the window's number within its own is
  // what is left of it.
  std::int64_t before = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::optional<Session> opened;
    auto listed =
        listWindows(all[i], shareOf(until, all.size() - i), options_.maximumReplyBytes, opened);
    if (const auto* failure = std::get_if<ScriptFailure>(&listed)) {
      if (!firstFailure) firstFailure = *failure;
      continue;
    }
    answered = true;
    const auto& windows = std::get<Windows>(listed);
    const auto count = static_cast<std::int64_t>(windows.size());
    if (window <= before + count)
      return navigateIn(windows, window - before, tab, seenURL, newURL, opened, until);
    before += count;
  }
  if (!answered) return *firstFailure;
  return ScriptFailure{script_error::noSuchObject};
}

}  // namespace zorv
