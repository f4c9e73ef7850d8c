/*
 * Serves a small model of browser pages over HTTP and WebSocket from one background thread. The
 * constructor binds, listens and starts serve(), which takes one client at a time through
 * converse(); an upgraded client moves on to commands(), where answer() looks up or changes the
 * pages. The test's thread and the server's thread share the pages and the replacements under one
 * mutex, so a navigation sent over the WebSocket shows up in urlOf() and in the next listing. The
 * destructor raises a stop flag that the waiting loops poll, then joins the thread.
 */
#pragma once

// A DevTools endpoint of the test's own on loopback: /json/version, /json/list and the
// browser's WebSocket, answering the commands the driver sends (Browser.getWindowForTarget,
// Target.attachToTarget, Target.getTargetInfo, Page.navigate, Target.detachFromTarget) over
// a model of pages it keeps. Any answer can be replaced by text of the test's choosing
// (a reply nested a million deep, a frame past the limit), and every connection is counted.
//
//   FakeDevToolsServer server({{"p1", "https://blocked.example/", 7}});
//   server.replace("Target.getTargetInfo", [](int id) { return deepReply(id); });

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zorv/blocker/LoopbackClient.hpp"

namespace zorv::testing {

// The id doubles as the target id, and with "session-" before it as the session id that attaching
// hands out.
struct FakePage {
  std::string id;
  std::string url;
  std::int64_t windowId = 1;
};

// Text nested `depth` deep: `depth` brackets open, then as many closed.
inline std::string nestedArrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// A reply to command `id` whose result is nested `depth` deep.
inline std::string deepReply(int id, std::size_t depth = 1'000'000) {
  return "{\"id\":" + std::to_string(id) + ",\"result\":" + nestedArrays(depth) + "}";
}

// One unmasked server frame.
inline std::string serverFrame(std::uint8_t opcode, const std::string& payload, bool final = true) {
  // The top bit marks the last frame of a message, so a final text frame starts with 0x81. Passing
  // `final` as false leaves a message open for later frames.
  std::string frame(1, static_cast<char>((final ? 0x80 : 0) | opcode));
  const std::uint64_t length = payload.size();
  // Lengths below 126 fit in the second byte. Otherwise that byte is 126 or 127 and the length
  // follows in 2 or 8 bytes, highest first: 300 goes out as 126, 0x01, 0x2C. The mask bit stays
  // clear, as a server's frames are unmasked.
  if (length < 126) {
    frame.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    frame.push_back(126);
    for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(length >> shift));
  } else {
    frame.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(static_cast<char>(length >> shift));
  }
  return frame + payload;
}

class FakeDevToolsServer {
 public:
  // What goes out instead of the answer to a path or a method: the whole HTTP body, or the
  // raw bytes of the WebSocket frames (serverFrame) for a command, given its id.
  using Replacement = std::function<std::string(int id)>;

  // On 127.0.0.1, or ::1 when `v6`, at `port` or one the kernel picks.
  explicit FakeDevToolsServer(std::vector<FakePage> pages, bool v6 = false, std::uint16_t port = 0)
      : pages_(std::move(pages)) {
    listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (v6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(address);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(port);
      length = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(address);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      length = sizeof a;
    }
    // getsockname comes last because with port 0 the kernel's choice is known only after bind. On
    // any failure the listener is -1, the port stays 0 and no thread starts.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (listener_ >= 0) ::close(listener_);
      listener_ = -1;
      return;
    }
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                     : reinterpret_cast<sockaddr_in&>(address).sin_port);
    // Started once the listener and port are set, since the thread reads both without the lock.
    thread_ = std::thread([this] { serve(); });
  }
  // The running thread holds `this`, so the object must stay where it was built.
  FakeDevToolsServer(const FakeDevToolsServer&) = delete;
  FakeDevToolsServer& operator=(const FakeDevToolsServer&) = delete;
  ~FakeDevToolsServer() {
    // The flag goes up before the join, which would otherwise wait forever on serve(). The
    // listener is closed after the join, so the thread never polls a closed descriptor.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  // Still owned by the server: callers may inspect it, as FakeProc::holdListeningSocket does with
  // a socket, but must not close it.
  int listener() const { return listener_; }
  int connections() const { return connections_; }

  void replace(const std::string& what, Replacement replacement) {
    std::lock_guard lock(mutex_);
    replacements_[what] = std::move(replacement);
  }
  void restore(const std::string& what) {
    std::lock_guard lock(mutex_);
    replacements_.erase(what);
  }

  // Returns a copy made under the lock; an unknown id gives an empty string.
  std::string urlOf(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const FakePage& page : pages_)
      if (page.id == id) return page.url;
    return {};
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      // The 50 ms limit brings the loop back to the stop flag even when nobody connects.
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Counted on accept, before a byte is read, so a client that sends nothing counts too.
      ++connections_;
      // Runs until this client is done; later ones wait in the listen backlog meanwhile.
      converse(client);
      ::close(client);
    }
  }

  // Bytes from `fd` into `into` until it holds `needed`; false at the end or on stop.
  bool readUntil(int fd, std::string& into, std::size_t needed) {
    char chunk[65536];
    // Bytes already buffered count, so this may return without touching the socket. A read can
    // also bring more than `needed`; the surplus stays in `into` for the next call.
    while (into.size() < needed) {
      pollfd ready{fd, POLLIN, 0};
      if (stop_) return false;
      if (::poll(&ready, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      into.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  bool sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the test process. A partial send resumes from `sent`.
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::optional<Replacement> replacement(const std::string& what) {
    std::lock_guard lock(mutex_);
    const auto found = replacements_.find(what);
    if (found == replacements_.end()) return std::nullopt;
    // Hands back a copy so that the caller runs it without the lock; the function may then call
    // replace() or urlOf() itself.
    return found->second;
  }

  void converse(int fd) {
    std::string bytes;
    std::size_t end = 0;
    while ((end = bytes.find("\r\n\r\n")) == std::string::npos)
      if (!readUntil(fd, bytes, bytes.size() + 1)) return;
    const std::string head = bytes.substr(0, end);
    bytes.erase(0, end + 4);
    // Skips the four characters of "GET ". In "GET /json/list HTTP/1.1" the next space is at 14,
    // so 10 characters are taken: "/json/list".
    const std::string path = head.substr(4, head.find(' ', 4) - 4);
    const auto keyAt = head.find("Sec-WebSocket-Key: ");
    if (keyAt != std::string::npos) {
      // 19 is the length of the header name with its colon and space. If the key is the last
      // header no line end is found, and substr stops at the end of the head.
      const std::string key = head.substr(keyAt + 19, head.find("\r\n", keyAt) - keyAt - 19);
      sendAll(fd,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
              "Upgrade\r\nSec-WebSocket-Accept: " +
                  devtools::webSocketAccept(key) + "\r\n\r\n");
      // `bytes` may already hold frames that arrived right behind the request head.
      return commands(fd, bytes);
    }
    std::string body;
    if (auto replaced = replacement(path))
      body = (*replaced)(0);
    else if (path == "/json/version")
      body = nlohmann::json{{"Browser", "Fake/1.0"},
                            {"webSocketDebuggerUrl",
                             "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/browser/fake"}}
                 .dump();
    else if (path == "/json/list")
      body = list();
    else
      return (void)sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  std::string list() {
    std::lock_guard lock(mutex_);
    nlohmann::json targets = nlohmann::json::array();
    for (const FakePage& page : pages_)
      targets.push_back({{"id", page.id}, {"type", "page"}, {"url", page.url}});
    return targets.dump();
  }

  // Client frames, each a whole masked text message, answered one by one.
  void commands(int fd, std::string& bytes) {
    for (;;) {
      if (!readUntil(fd, bytes, 2)) return;
      // Drops the mask bit; 126 and 127 announce a longer length, rebuilt below highest byte
      // first.
      std::uint64_t length = static_cast<std::uint8_t>(bytes[1]) & 0x7F;
      std::size_t header = 2;
      if (length >= 126) {
        const std::size_t extra = length == 126 ? 2 : 8;
        if (!readUntil(fd, bytes, 2 + extra)) return;
        length = 0;
        for (std::size_t i = 0; i < extra; ++i)
          length = (length << 8) | static_cast<std::uint8_t>(bytes[2 + i]);
        header += extra;
      }
      // The 4 extra bytes are the client's mask key, between the header and the payload.
      if (!readUntil(fd, bytes, header + 4 + length)) return;
      if ((static_cast<std::uint8_t>(bytes[0]) & 0x0F) == 0x8) return;  // close
      std::string payload = bytes.substr(header + 4, length);
      // Unmasks by XOR with the key bytes in rotation: payload byte 5 uses key byte 1.
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= bytes[header + i % 4];
      bytes.erase(0, header + 4 + length);
      // With exceptions off, bad JSON yields a discarded value, which fails is_object() and ends
      // the connection. An empty replacement counts as sent, so that command gets no answer while
      // the connection stays open.
      const auto command = nlohmann::json::parse(payload, nullptr, false);
      if (!command.is_object() || !sendAll(fd, answer(command))) return;
    }
  }

  std::string answer(const nlohmann::json& command) {
    const int id = command.value("id", 0);
    const std::string method = command.value("method", "");
    // Must come before the lock below: replacement() takes the same non-recursive mutex.
    if (auto replaced = replacement(method)) return (*replaced)(id);
    const nlohmann::json params = command.value("params", nlohmann::json::object());
    const std::string target = params.value("targetId", "");
    nlohmann::json result = nlohmann::json::object();
    std::lock_guard lock(mutex_);
    FakePage* page = nullptr;
    // Finds the page by target id or by session id, so "p1" and "session-p1" lead to the same
    // page.
    for (FakePage& candidate : pages_)
      if (candidate.id == target || "session-" + candidate.id == command.value("sessionId", ""))
        page = &candidate;
    if (method == "Browser.getWindowForTarget" && page)
      result = {{"windowId", page->windowId}};
    else if (method == "Target.attachToTarget" && page)
      result = {{"sessionId", "session-" + page->id}};
    else if (method == "Target.getTargetInfo" && page)
      result = {{"targetInfo", {{"targetId", page->id}, {"url", page->url}}}};
    else if (method == "Page.navigate" && page)
      page->url = params.value("url", "");
    nlohmann::json reply = {{"id", id}, {"result", result}};
    // A command that names no known page gets an error, except a detach, which succeeds with an
    // empty result. An unlisted method on a known page also gets an empty result.
    if (!page && method != "Target.detachFromTarget")
      reply = {{"id", id}, {"error", {{"message", "no such target"}}}};
    return serverFrame(0x1, reply.dump());
  }

  // Guards pages_ and replacements_; mutable so that the const urlOf() can lock it.
  mutable std::mutex mutex_;
  std::vector<FakePage> pages_;
  std::map<std::string, Replacement> replacements_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zorv::testing
