#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/io_context.hpp>

#include "zorv/platform/ClientCheck.hpp"
#include "zorv/platform/Log.hpp"
#include "zorv/platform/RootPrefix.hpp"
#include "zorv/platform/XpcWire.hpp"

namespace zorv::platform {

// Where the daemon listens, as an installation path (resolve it through a RootPrefix).
inline constexpr std::string_view helperSocketPath = "/var/run/app.zorv.lockdownd.sock";

// Runs one admitted, fully read and type-checked call and gives its reply values, or
// nothing to close the connection without a reply. Called where the options' `runCall`
// runs it: on the listener's call threads, several at a time, unless a runner is given.
using XpcDispatcher = std::function<std::optional<WireValues>(const XpcCall&)>;
// Runs a call's body (the dispatcher, then the reply's encoding) somewhere, later.
using XpcCallRunner = std::function<void(std::function<void()> body)>;

struct XpcListenerOptions {
  // The whole request must arrive within this time of the connection, and within the
  // time its length allows (below), whichever is sooner; a reply must be taken within it
  // too.
  std::chrono::milliseconds requestTimeout{5000};
  // Threads that run the dispatcher; reading and writing never wait for them.
  std::size_t callThreads = 4;
  // Connections served at once (each holds two descriptors, its socket and its pidfd);
  // further ones wait in the socket's backlog.
  std::size_t maxConnections = 256;
  // Where each call's body runs; empty: on the listener's own call threads, or inline on
  // `context` when one is given.
  XpcCallRunner runCall;
  // The context the listener's I/O runs on, on that context's own thread; null: a thread
  // of the listener's own. A daemon whose bodies all run on one serial queue gives the
  // queue's, so that a call is read, run and answered with no hand-off between threads.
  // Every socket step there is asynchronous and never waits for a client; the client
  // check runs there too. stop() must then be called from another thread.
  asio::io_context* context = nullptr;
  // The bytes of requests and replies held at once, over all connections: a request is
  // held from its first byte until its body has run, a reply until it is written. A
  // request or reply that would go past it is closed without a reply (a reply: logged).
  std::size_t maxBufferedBytes = 4 * maxFrameBytes;
  // Connections one user (the peer's uid, read as the connection is taken, before a byte
  // of it) holds at once; 0: a quarter of `maxConnections`. A user at its share who
  // connects again has its own oldest connection whose request is still on its way
  // closed, or the new one when none is; no one else's is touched. So one user, however
  // many connections it opens, leaves the rest of the places to everyone else.
  std::size_t maxConnectionsPerUser = 0;
  // The bytes of `maxBufferedBytes` one user's connections hold at once; 0: a quarter of
  // it, but room for one call of the largest frame. A connection of a user at its share
  // that would hold more is closed, as one past the whole budget is.
  std::size_t maxBufferedBytesPerUser = 0;
  // The time a request is given: this, plus its announced length at `requestBytesPerSecond`
  // (a client sends its request at once; only one that means to hold a place is slower).
  std::chrono::milliseconds requestBaseTime{1000};
  std::size_t requestBytesPerSecond = 1024 * 1024;
};

// Whether `seen`, what is at the socket's path now, is still the socket a listener bound and
// saw as `bound`: the same file, and not a newer one that a file system gave the freed inode
// number of the old (its change time, stamped as it was made, tells them apart).
[[nodiscard]] bool isTheSocketBound(const struct stat& bound, const struct stat& seen);

// The daemon's side of the socket: one call per connection. Each connection's user is
// given its share of the places first, then its client is checked (refused: closed without
// a word, logged at a rate a flood cannot raise); then its request is read
// whole on the listener's own thread, so a slow or hostile client holds nothing else, in
// pieces as its bytes arrive (never at the length its header claims); then the dispatcher
// runs it and the reply is written, and the connection is closed. A frame too long,
// malformed, of an unknown selector or of the wrong argument types is closed without a
// reply.
class XpcListener {
 public:
  XpcListener(std::filesystem::path socketPath, XpcDispatcher dispatcher, const ClientCheck& check,
              Log& log, XpcListenerOptions options = {});
  ~XpcListener();
  XpcListener(const XpcListener&) = delete;
  XpcListener& operator=(const XpcListener&) = delete;

  // The daemon's socket under a root prefix.
  static std::filesystem::path socketPath(const RootPrefix& root);

  // Creates the socket's directory, replaces a stale socket left by an earlier run, binds
  // (mode 0666: the client check is the gate, not the file mode) and starts serving.
  // Throws std::system_error when another listener is already serving there, when the
  // path is taken by something that is not a socket, or when it cannot bind.
  void start();
  // Stops accepting, waits for calls already handed out and removes the socket. Idempotent.
  // Never from inside a call's body: it would wait for itself.
  void stop();
  // Blocks until stop() (the daemon's "run for ever").
  void wait();

  const std::filesystem::path& path() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::platform
