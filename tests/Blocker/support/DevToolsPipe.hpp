#pragma once

// Headless Chromium driven through its DevTools protocol over a pair of pipes
// (--remote-debugging-pipe): the browser reads commands on its fd 3 and writes replies and
// events on its fd 4, each message one JSON text ended by a NUL byte. No WebSocket and no
// port is involved, so nothing but the page under test touches the network.
//
//   DevToolsBrowser browser(chromium, arguments, log);
//   DevToolsPage page(browser);
//   page.navigate("http://127.0.0.1:17366/blocked?d=example.com");
//   page.evaluate("document.title");  // "Blocked by zorv"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zorv::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Whether Chromium has written its DevToolsActivePort whole: the port and the browser's
// path, on two lines. The file exists a moment before its text does, which a loaded
// machine stretches into a scan that reads no port.
inline bool devToolsActivePortWritten(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string port, path;
  return std::getline(in, port) && !port.empty() && std::getline(in, path) && !path.empty();
}

inline bool waitForDevToolsActivePort(const std::filesystem::path& file,
                                      Clock::time_point deadline) {
  while (!devToolsActivePortWritten(file)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class DevToolsBrowser {
 public:
  // Starts `executable` with `arguments` and "--remote-debugging-pipe", in a process group
  // of its own, its output appended to `log`, with HOME set to `home`.
  DevToolsBrowser(const std::filesystem::path& executable, std::vector<std::string> arguments,
                  const std::filesystem::path& home, const std::filesystem::path& log) {
    int commands[2], replies[2];
    if (::pipe2(commands, O_CLOEXEC) != 0) return;
    if (::pipe2(replies, O_CLOEXEC) != 0) {
      ::close(commands[0]);
      ::close(commands[1]);
      return;
    }
    arguments.insert(arguments.begin(), executable.string());
    arguments.push_back("--remote-debugging-pipe");
    std::vector<char*> argv;
    for (auto& word : arguments) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::string homeVariable = "HOME=" + home.string();
    std::string pathVariable = "PATH=/usr/bin:/bin";
    char* envp[] = {homeVariable.data(), pathVariable.data(), nullptr};
    const std::string logPath = log.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here: the parent has other threads.
      ::setpgid(0, 0);
      const int in = ::fcntl(commands[0], F_DUPFD, 10);
      const int out = ::fcntl(replies[1], F_DUPFD, 10);
      const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      const int nullFd = ::open("/dev/null", O_RDONLY);
      if (in < 0 || out < 0 || logFd < 0 || nullFd < 0 || ::dup2(nullFd, 0) < 0 ||
          ::dup2(logFd, 1) < 0 || ::dup2(logFd, 2) < 0 || ::dup2(in, 3) < 0 || ::dup2(out, 4) < 0)
        ::_exit(127);
      ::execve(argv[0], argv.data(), envp);
      ::_exit(127);
    }
    ::close(commands[0]);
    ::close(replies[1]);
    toBrowser_ = commands[1];
    fromBrowser_ = replies[0];
    if (pid_ < 0) {
      ::close(toBrowser_);
      ::close(fromBrowser_);
      toBrowser_ = fromBrowser_ = -1;
    }
  }

  DevToolsBrowser(const DevToolsBrowser&) = delete;
  DevToolsBrowser& operator=(const DevToolsBrowser&) = delete;

  // Asked to close first, so it leaves its profile tidy; killed with its whole group if it
  // takes too long.
  ~DevToolsBrowser() {
    if (pid_ <= 0) return;
    try {
      send("Browser.close", nlohmann::json::object(), "");
    } catch (const std::exception&) {
    }
    const auto deadline = Clock::now() + 5s;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, WNOHANG);
    ::close(toBrowser_);
    ::close(fromBrowser_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Sends a command and waits for its reply: the reply's "result", or a runtime_error for
  // an error reply, a browser that went away or no reply within `limit`. Events that
  // arrive meanwhile are kept for waitForEvent.
  nlohmann::json call(const std::string& method, const nlohmann::json& params = {},
                      const std::string& sessionId = "", std::chrono::milliseconds limit = 30s) {
    const int id = send(method, params.is_null() ? nlohmann::json::object() : params, sessionId);
    const auto deadline = Clock::now() + limit;
    for (;;) {
      auto message = readMessage(deadline);
      if (!message) throw std::runtime_error("no reply to " + method);
      if (!message->contains("id")) {
        events_.push_back(std::move(*message));
        continue;
      }
      if ((*message)["id"] != id) continue;
      if (message->contains("error"))
        throw std::runtime_error(method + " failed: " + (*message)["error"].dump());
      return (*message)["result"];
    }
  }

  // The first event, kept or new, that `matches` accepts, taken out of the kept ones; absent
  // when none came within `limit`. Events it passes over stay kept.
  std::optional<nlohmann::json> waitForEvent(
      const std::function<bool(const nlohmann::json&)>& matches, std::chrono::milliseconds limit) {
    for (auto it = events_.begin(); it != events_.end(); ++it)
      if (matches(*it)) {
        auto event = std::move(*it);
        events_.erase(it);
        return event;
      }
    const auto deadline = Clock::now() + limit;
    while (auto message = readMessage(deadline)) {
      if (message->contains("id")) continue;  // a reply nobody waits for any more
      if (matches(*message)) return message;
      events_.push_back(std::move(*message));
    }
    return std::nullopt;
  }

 private:
  int send(const std::string& method, const nlohmann::json& params, const std::string& sessionId) {
    nlohmann::json command = {{"id", nextId_}, {"method", method}, {"params", params}};
    if (!sessionId.empty()) command["sessionId"] = sessionId;
    std::string bytes = command.dump();
    bytes.push_back('\0');
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::write(toBrowser_, bytes.data() + sent, bytes.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the browser's command pipe is closed");
      sent += static_cast<std::size_t>(n);
    }
    return nextId_++;
  }

  // The next whole message, or absent at the deadline or the end of the pipe.
  std::optional<nlohmann::json> readMessage(Clock::time_point deadline) {
    for (;;) {
      if (const auto end = buffer_.find('\0'); end != std::string::npos) {
        auto message = nlohmann::json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        if (message.is_object()) return message;
        continue;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd ready{fromBrowser_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(left));
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(fromBrowser_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  int nextId_ = 1;
  std::string buffer_;
  std::deque<nlohmann::json> events_;
};

// One tab of the browser, attached in flat mode so its commands and events carry its
// session id.
class DevToolsPage {
 public:
  explicit DevToolsPage(DevToolsBrowser& browser) : browser_(browser) {
    const auto target = browser_.call("Target.createTarget", {{"url", "about:blank"}});
    targetId_ = target.at("targetId").get<std::string>();
    sessionId_ =
        browser_.call("Target.attachToTarget", {{"targetId", targetId_}, {"flatten", true}})
            .at("sessionId")
            .get<std::string>();
    call("Page.enable");
    call("Network.enable");
  }
  DevToolsPage(const DevToolsPage&) = delete;
  DevToolsPage& operator=(const DevToolsPage&) = delete;
  ~DevToolsPage() {
    try {
      browser_.call("Target.closeTarget", {{"targetId", targetId_}}, "", 5s);
    } catch (const std::exception&) {
    }
  }

  nlohmann::json call(const std::string& method, const nlohmann::json& params = {}) {
    return browser_.call(method, params, sessionId_);
  }

  // Loads `url` and waits for its load event.
  void navigate(const std::string& url, std::chrono::milliseconds limit = 30s) {
    call("Page.navigate", {{"url", url}});
    if (!waitForEvent("Page.loadEventFired", limit))
      throw std::runtime_error("no load event for " + url);
  }

  // The value of a JavaScript expression in the page, promises awaited.
  nlohmann::json evaluate(const std::string& expression) {
    const auto reply =
        call("Runtime.evaluate",
             {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
    if (reply.contains("exceptionDetails"))
      throw std::runtime_error(expression + " threw: " + reply["exceptionDetails"].dump());
    return reply.at("result").value("value", nlohmann::json());
  }

  // The next event of this tab, whatever it is.
  std::optional<nlohmann::json> nextEvent(std::chrono::milliseconds limit) {
    return browser_.waitForEvent(
        [&](const nlohmann::json& event) { return event.value("sessionId", "") == sessionId_; },
        limit);
  }

  // The next event of this tab named `method` that `matches` accepts.
  std::optional<nlohmann::json> waitForEvent(
      const std::string& method, std::chrono::milliseconds limit,
      const std::function<bool(const nlohmann::json& params)>& matches = {}) {
    return browser_.waitForEvent(
        [&](const nlohmann::json& event) {
          return event.value("sessionId", "") == sessionId_ &&
                 event.value("method", "") == method &&
                 (!matches || matches(event.value("params", nlohmann::json::object())));
        },
        limit);
  }

 private:
  DevToolsBrowser& browser_;
  std::string targetId_;
  std::string sessionId_;
};

}  // namespace zorv::testing
