// The block page server's sockets: one IPv4 listener on 127.0.0.1:17366 and, for each
// loopback client, one read, one answer from the router and a close that lets the client
// read that answer. Everything here runs on the server's queue.
#include "zorv/blocker/BlockPageServer.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <optional>
#include <unordered_map>

#include "zorv/blocker/ConnectionShares.hpp"
#include "zorv/platform/Log.hpp"
#include "zorv/platform/SerialQueue.hpp"
#include "zorv/platform/SocketPeer.hpp"
#include "zorv/text/Unicode.hpp"

namespace zorv {
namespace {

using asio::ip::tcp;

constexpr std::string_view queueLabel = "app.zorv.lockdown.blocker.blockpage";
constexpr double firstRetryDelay = 0.5;
constexpr double longestRetryDelay = 30.0;
// After the answer, how long the client gets to close its side; reading what it still
// sends until then keeps the kernel from answering unread bytes with a reset.
constexpr auto drainLimit = std::chrono::seconds(1);

constexpr std::string_view portDigits = "17366";
static_assert(BlockPageServer::port == 17366, "the port's digits in the log lines and the address");
const std::string portText(portDigits);

// The agent will start other programs; none of them may inherit the port.
void closeOnExec(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFD);
  if (flags >= 0) ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}

bool isPassingAcceptError(const std::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::interrupted;
}

}  // namespace

struct BlockPageServer::Connection {
  Connection(asio::io_context& context, tcp::socket accepted, ConnectionShares::Id number)
      : socket(std::move(accepted)), timer(context), id(number) {}

  tcp::socket socket;
  asio::steady_timer timer;
  ConnectionShares::Id id;
  std::chrono::steady_clock::time_point closesAt;
  std::array<char, maxRequestBytes> buffer{};
  std::string response;
  bool closed = false;
};

struct BlockPageServer::Listening : std::enable_shared_from_this<Listening> {
  using ConnectionPointer = std::shared_ptr<Connection>;

  Listening(BlockPageServer& owner, platform::SerialQueue& serverQueue)
      : server(owner), queue(serverQueue) {}

  BlockPageServer& server;
  platform::SerialQueue& queue;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retryTimer;
  std::unordered_map<ConnectionShares::Id, ConnectionPointer> connections;
  ConnectionShares shares{maxConnections, maxWaitingConnections};
  ConnectionShares::Id nextId = 0;
  platform::TcpPeerOwners owners;
  double retryDelay = firstRetryDelay;
  bool wantsServing = false;
  bool accepting = false;
  bool stopped = false;

  void bind() {
    if (stopped || !wantsServing || acceptor) return;
    tcp::acceptor candidate(queue.context());
    std::error_code error;
    candidate.open(tcp::v4(), error);
    if (!error) closeOnExec(candidate.native_handle());
    // SO_REUSEADDR lets a restarted agent bind past its old connections' TIME_WAIT;
    // SO_REUSEPORT would let another process of the same user share the port.
    if (!error) candidate.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) candidate.bind({asio::ip::address_v4::loopback(), port}, error);
    if (!error) candidate.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
      server.log().line("Zorv block page: could not create a listener on " + portText +
                        "; retrying");
      scheduleRetry();
      return;
    }
    acceptor.emplace(std::move(candidate));
    server.setServing(true);
    retryDelay = firstRetryDelay;
    server.log().line("Zorv block page: serving on 127.0.0.1:" + portText);
    acceptNext();
  }

  void failed() {
    server.setServing(false);
    acceptor.reset();
    if (!wantsServing) return;
    server.log().line("Zorv block page: listener on " + portText + " went down; rebinding");
    scheduleRetry();
  }

  void scheduleRetry() {
    const double delay = retryDelay;
    retryDelay = std::min(delay * 2, longestRetryDelay);
    if (const auto& timer = server.environment_.rebindTimer) {
      timer(std::chrono::duration<double>(delay), [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->queue.async([self] { self->bind(); });
      });
      return;
    }
    retryTimer.emplace(queue.context(), std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::duration<double>(delay)));
    retryTimer->async_wait([self = shared_from_this()](const std::error_code& error) {
      if (!error) self->bind();
    });
  }

  // One accept at a time, and always one: a client left in the backlog would wait behind
  // whoever fills it. The shares say who is served, who waits and who is closed.
  void acceptNext() {
    if (stopped || !acceptor || accepting) return;
    accepting = true;
    acceptor->async_accept(
        [self = shared_from_this()](const std::error_code& error, tcp::socket socket) {
          self->accepting = false;
          if (self->stopped || error == asio::error::operation_aborted) return;
          if (!error)
            self->handle(std::move(socket));
          else if (!isPassingAcceptError(error))
            return self->failed();
          self->acceptNext();
        });
  }

  void handle(tcp::socket socket) {
    std::error_code error;
    const auto peer = socket.remote_endpoint(error);
    if (error || !BlockPageRouter::isLoopback(peer.address().to_string()))
      return;  // closed unanswered
    closeOnExec(socket.native_handle());
    const auto user = owners.ownerOfPeer(socket.native_handle());
    auto connection = std::make_shared<Connection>(queue.context(), std::move(socket), nextId++);
    const auto admission = shares.admit(connection->id, user);
    if (admission.closed) drop(*admission.closed);
    if (admission.kind == ConnectionShares::Admission::Kind::refuse) return close(*connection);
    connections.emplace(connection->id, connection);
    // Waiting counts against the same 5 seconds.
    connection->closesAt = std::chrono::steady_clock::now() + connectionLifetime;
    armTimer(connection);
    if (admission.kind == ConnectionShares::Admission::Kind::serve) receive(connection);
  }

  // Closed to make room; its place is already someone else's.
  void drop(ConnectionShares::Id id) {
    const auto found = connections.find(id);
    if (found == connections.end()) return;
    close(*found->second);
    connections.erase(found);
  }

  void armTimer(const ConnectionPointer& connection) {
    connection->timer.expires_at(connection->closesAt);
    connection->timer.async_wait(
        [self = shared_from_this(), connection](const std::error_code& error) {
          if (!error) self->finish(connection);
        });
  }

  // Exactly one read: a request that does not arrive in it is judged on what did.
  void receive(const ConnectionPointer& connection) {
    connection->socket.async_read_some(
        asio::buffer(connection->buffer),
        [self = shared_from_this(), connection](const std::error_code&, std::size_t size) {
          if (self->stopped || connection->closed) return;
          self->answer(connection, std::string_view(connection->buffer.data(), size));
        });
  }

  void answer(const ConnectionPointer& connection, std::string_view received) {
    shares.answering(connection->id);
    try {
      connection->response =
          BlockPageRouter::respond(received, server.liveState(),
                                   [this](std::string_view domain) { return server.page(domain); });
    } catch (const std::exception&) {
      return finish(connection);  // a page that cannot be made ends this connection, not the queue
    }
    asio::async_write(
        connection->socket, asio::buffer(connection->response),
        [self = shared_from_this(), connection](const std::error_code& error, std::size_t) {
          if (self->stopped || connection->closed) return;
          if (error) return self->finish(connection);
          self->drain(connection);
        });
  }

  void drain(const ConnectionPointer& connection) {
    std::error_code ignored;
    connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
    connection->closesAt =
        std::min(connection->closesAt, std::chrono::steady_clock::now() + drainLimit);
    armTimer(connection);
    discard(connection);
  }

  void discard(const ConnectionPointer& connection) {
    connection->socket.async_read_some(
        asio::buffer(connection->buffer),
        [self = shared_from_this(), connection](const std::error_code& error, std::size_t) {
          if (self->stopped || connection->closed) return;
          if (error) return self->finish(connection);  // the client's end, or a broken line
          self->discard(connection);
        });
  }

  void finish(const ConnectionPointer& connection) {
    if (stopped || connection->closed) return;
    close(*connection);
    connections.erase(connection->id);
    if (const auto next = shares.ended(connection->id))
      if (const auto found = connections.find(*next); found != connections.end())
        receive(found->second);
  }

  static void close(Connection& connection) {
    connection.closed = true;
    std::error_code ignored;
    connection.socket.close(ignored);
    connection.timer.cancel();
  }

  // Every pending callback then runs cancelled and finds `stopped`.
  void stop() {
    stopped = true;
    wantsServing = false;
    retryTimer.reset();
    acceptor.reset();
    for (const auto& [id, connection] : connections) close(*connection);
    connections.clear();
  }
};

BlockPageServer::BlockPageServer() : BlockPageServer(Environment{}) {}

BlockPageServer::BlockPageServer(Environment environment)
    : environment_(std::move(environment)),
      queue_(std::make_unique<platform::SerialQueue>(std::string(queueLabel))),
      listening_(std::make_shared<Listening>(*this, *queue_)) {}

BlockPageServer::~BlockPageServer() {
  queue_->sync([this] { listening_->stop(); });
  listening_.reset();
  // Joins the queue's thread once the cancelled callbacks have run and let go of the rest.
  queue_.reset();
}

BlockPageServer& BlockPageServer::shared() {
  static BlockPageServer server;
  return server;
}

void BlockPageServer::start() {
  queue_->async([listening = listening_] {
    listening->wantsServing = true;
    listening->bind();
  });
}

bool BlockPageServer::serving() const {
  std::lock_guard lock(servingMutex_);
  return serving_;
}

void BlockPageServer::setServing(bool value) {
  std::lock_guard lock(servingMutex_);
  serving_ = value;
}

std::string BlockPageServer::blockURL(std::string_view domain) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string url = "http://127.0.0.1:" + std::string(portDigits) + "/blocked?d=";
  if (!Unicode::isWellFormed(domain)) return url;
  for (const char c : domain) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      url += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    url += {'%', hex[byte >> 4], hex[byte & 0xF]};
  }
  return url;
}

void BlockPageServer::publish(BridgeState state) {
  std::lock_guard lock(stateMutex_);
  liveState_ = std::move(state);
}

BridgeState BlockPageServer::liveState() const {
  std::lock_guard lock(stateMutex_);
  return liveState_;
}

void BlockPageServer::publishPlan(Plan plan) {
  std::lock_guard lock(planMutex_);
  livePlan_ = plan;
}

BlockPageServer::Plan BlockPageServer::livePlan() const {
  std::lock_guard lock(planMutex_);
  return livePlan_;
}

platform::Log& BlockPageServer::log() const {
  // Never destroyed: the queue may still log while the process's statics go away.
  static auto* const standardError = new platform::StandardErrorLog;
  return environment_.log ? *environment_.log : *standardError;
}

}  // namespace zorv
