#include "zorv/blocker/DaemonCalls.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include "zorv/blocker/MainQueue.hpp"
#include "zorv/record/JsonCoding.hpp"

namespace zorv {
namespace {

using Clock = std::chrono::steady_clock;
using platform::XpcCallResult;
using platform::XpcCallStatus;

// How often a connect refused for a full backlog is tried again, within its call's time.
constexpr auto connectRetry = std::chrono::milliseconds(20);

struct Job {
  std::string selector;
  platform::WireValues arguments;
  Clock::time_point deadline;
  DaemonCalls::Done done;
};

// One call on its way: connect, send the request, read the reply's header, then its body.
struct Call {
  enum class Step { connecting, sending, header, body, done };

  Job job;
  const HelperMethodSignature* method = nullptr;
  int fd = -1;
  Step step = Step::connecting;
  std::string request;
  std::size_t sent = 0;
  unsigned char header[platform::frameHeaderBytes]{};
  std::size_t headerGot = 0;
  std::string body;
  std::size_t bodyGot = 0;
  Clock::time_point retryAt{};
  XpcCallResult result;

  ~Call() {
    if (fd >= 0) ::close(fd);
  }
  void finish(XpcCallStatus status) {
    result.status = status;
    step = Step::done;
  }
};

// The request as the blocking client would send it, or the reason there is none.
void prepare(Call& call) {
  call.method = HelperProtocol::method(call.job.selector);
  if (!call.method) return call.finish(XpcCallStatus::invalidReply);
  try {
    std::string request = platform::encodeRequest({call.method, call.job.arguments});
    // What the daemon would refuse without a word is not sent.
    if (jsonBeyondBounds(request, platform::requestBounds(*call.method)))
      return call.finish(XpcCallStatus::invalidReply);
    call.request = platform::frame(request);
  } catch (const std::exception&) {
    return call.finish(XpcCallStatus::invalidReply);
  }
}

void tryConnect(Call& call, const std::filesystem::path& path, Clock::time_point now) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path)
    return call.finish(XpcCallStatus::noConnection);
  path.native().copy(address.sun_path, sizeof address.sun_path - 1);
  if (call.fd < 0) {
    call.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (call.fd < 0) return call.finish(XpcCallStatus::noConnection);
  }
  int connected;
  do connected = ::connect(call.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  while (connected != 0 && errno == EINTR);
  if (connected == 0) {
    call.step = Call::Step::sending;
    return;
  }
  // A full backlog: tried again shortly, until the call's time is up.
  if (errno == EAGAIN) {
    call.retryAt = now + connectRetry;
    return;
  }
  call.finish(XpcCallStatus::noConnection);
}

// Moves the call on as far as its socket lets it without waiting.
void advance(Call& call) {
  for (;;) {
    switch (call.step) {
      case Call::Step::connecting:
      case Call::Step::done:
        return;
      case Call::Step::sending: {
        const ssize_t n = ::send(call.fd, call.request.data() + call.sent,
                                 call.request.size() - call.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) return call.finish(XpcCallStatus::closedWithoutReply);
        call.sent += static_cast<std::size_t>(n);
        if (call.sent == call.request.size()) {
          call.request = std::string();
          call.step = Call::Step::header;
        }
        break;
      }
      case Call::Step::header: {
        const ssize_t n = ::recv(call.fd, call.header + call.headerGot,
                                 platform::frameHeaderBytes - call.headerGot, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) return call.finish(XpcCallStatus::closedWithoutReply);
        call.headerGot += static_cast<std::size_t>(n);
        if (call.headerGot < platform::frameHeaderBytes) break;
        std::size_t length = 0;
        try {
          length = platform::frameBodyLength(call.header);
        } catch (const platform::WireError&) {
          return call.finish(XpcCallStatus::invalidReply);
        }
        call.body.resize(length);
        call.step = Call::Step::body;
        break;
      }
      case Call::Step::body: {
        if (call.bodyGot < call.body.size()) {
          const ssize_t n = ::recv(call.fd, call.body.data() + call.bodyGot,
                                   call.body.size() - call.bodyGot, MSG_DONTWAIT);
          if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
          if (n <= 0) return call.finish(XpcCallStatus::invalidReply);
          call.bodyGot += static_cast<std::size_t>(n);
          if (call.bodyGot < call.body.size()) break;
        }
        try {
          call.result.reply = platform::decodeReply(*call.method, call.body);
          call.finish(XpcCallStatus::replied);
        } catch (const platform::WireError&) {
          call.finish(XpcCallStatus::invalidReply);
        }
        return;
      }
    }
  }
}

}  // namespace

// What the handlers share with the owner. The owner may go first: it then clears `queue`,
// and whatever ends afterwards is dropped.
struct XpcDaemonCalls::Shared {
  Shared(std::filesystem::path p, MainQueue& mainQueue, asio::io_context& context)
      : path(std::move(p)),
        reactor(context),
        direct(mainQueue.ownContext() == &context),
        queue(&mainQueue) {}

  // One call as the reactor drives it: its socket's waits, its deadline and its retry.
  // Every handler holds it, so it lives while any wait of its is out.
  struct Op {
    Op(std::shared_ptr<Shared> s, asio::io_context& reactor)
        : shared(std::move(s)), socket(reactor), deadline(reactor), retry(reactor) {}
    ~Op() {
      // The call owns the descriptor and closes it; asio must not close it a second time.
      if (socket.is_open()) (void)socket.release();
    }

    std::shared_ptr<Shared> shared;
    Call call;
    asio::posix::stream_descriptor socket;
    asio::steady_timer deadline;
    asio::steady_timer retry;
    bool ended = false;
  };

  const std::filesystem::path path;
  asio::io_context& reactor;
  // The reactor is the main queue: `done` runs from the handler that ended the call.
  const bool direct;
  mutable std::mutex mutex;
  MainQueue* queue;
  // Made and not yet ended.
  std::size_t inFlight = 0;
  // The calls on their way, for the owner's going to close.
  std::vector<std::weak_ptr<Op>> live;

  // On the reactor, or within `call` when the reactor is the caller's own.
  static void start(const std::shared_ptr<Op>& op, bool withinCall) {
    prepare(op->call);
    {
      std::lock_guard lock(op->shared->mutex);
      // Handed to the reactor just before the owner went: not even connected.
      if (!op->shared->queue) op->call.finish(XpcCallStatus::noConnection);
      if (op->call.step != Call::Step::done) {
        std::erase_if(op->shared->live, [](const std::weak_ptr<Op>& o) { return o.expired(); });
        op->shared->live.push_back(op);
      }
    }
    if (op->call.step == Call::Step::done) return end(op, withinCall);
    op->deadline.expires_at(op->call.job.deadline);
    op->deadline.async_wait([op](const std::error_code& error) {
      if (error || op->ended) return;
      op->call.finish(XpcCallStatus::timedOut);
      end(op, false);
    });
    step(op, withinCall);
  }

  // Moves the call on as far as it goes now, then waits for what it needs next.
  static void step(const std::shared_ptr<Op>& op, bool withinCall) {
    Call& call = op->call;
    if (call.step == Call::Step::connecting) {
      tryConnect(call, op->shared->path, Clock::now());
      if (call.step != Call::Step::done && !op->socket.is_open()) {
        std::error_code error;
        op->socket.assign(call.fd, error);
        if (error) call.finish(XpcCallStatus::noConnection);
      }
    }
    advance(call);
    if (call.step == Call::Step::done) return end(op, withinCall);
    if (call.step == Call::Step::connecting) {
      op->retry.expires_at(call.retryAt);
      op->retry.async_wait([op](const std::error_code& error) {
        if (!error && !op->ended) step(op, false);
      });
      return;
    }
    const auto wait = call.step == Call::Step::sending ? asio::posix::descriptor_base::wait_write
                                                       : asio::posix::descriptor_base::wait_read;
    op->socket.async_wait(wait, [op](const std::error_code& error) {
      if (op->ended) return;
      if (error) {
        op->call.finish(XpcCallStatus::closedWithoutReply);
        return end(op, false);
      }
      step(op, false);
    });
  }

  // Closes the call and hands on its result. Within `call` the result waits for the
  // reactor's next turn, so that `done` never runs before `call` returned.
  static void end(const std::shared_ptr<Op>& op, bool withinCall) {
    if (op->ended) return;
    op->ended = true;
    op->deadline.cancel();
    op->retry.cancel();
    if (op->socket.is_open()) (void)op->socket.release();
    if (op->call.fd >= 0) {
      ::close(op->call.fd);
      op->call.fd = -1;
    }
    if (withinCall) return asio::post(op->shared->reactor, [op] { deliver(*op); });
    deliver(*op);
  }

  static void deliver(Op& op) {
    Shared& shared = *op.shared;
    std::unique_lock lock(shared.mutex);
    --shared.inFlight;
    if (!shared.queue) return;
    if (shared.direct) {
      lock.unlock();
      op.call.job.done(std::move(op.call.result));
      return;
    }
    // Posted under the lock, so the owner's going waits for it and no result is posted to
    // the queue after. One that is on the queue when the owner goes is dropped there.
    shared.queue->post([shared = op.shared, done = std::move(op.call.job.done),
                        result = std::move(op.call.result)]() mutable {
      {
        std::lock_guard lock(shared->mutex);
        if (!shared->queue) return;
      }
      done(std::move(result));
    });
  }

  // On the reactor: the owner went, so the calls out are closed and their results dropped.
  void closeAll() {
    std::vector<std::shared_ptr<Op>> ops;
    {
      std::lock_guard lock(mutex);
      for (const auto& weak : live)
        if (auto op = weak.lock()) ops.push_back(std::move(op));
      live.clear();
    }
    for (const auto& op : ops) {
      op->call.finish(XpcCallStatus::noConnection);
      end(op, false);
    }
  }
};

XpcDaemonCalls::XpcDaemonCalls(platform::XpcConnection connection, MainQueue& mainQueue,
                               asio::io_context& reactor)
    : shared_(std::make_shared<Shared>(connection.path(), mainQueue, reactor)) {}

XpcDaemonCalls::~XpcDaemonCalls() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue = nullptr;
  }
  if (shared_->direct) {
    shared_->closeAll();
    return;
  }
  asio::post(shared_->reactor, [shared = shared_] { shared->closeAll(); });
}

bool XpcDaemonCalls::call(std::string_view selector, platform::WireValues arguments,
                          std::chrono::milliseconds timeout, Done done) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->inFlight >= maxInFlight || !shared_->queue) return false;
    ++shared_->inFlight;
  }
  auto op = std::make_shared<Shared::Op>(shared_, shared_->reactor);
  op->call.job = {std::string(selector), std::move(arguments), Clock::now() + timeout,
                  std::move(done)};
  // On the reactor's own thread the connect and the first send are made here and now;
  // from any other thread the reactor's objects are only touched by the reactor.
  if (shared_->direct) {
    Shared::start(op, true);
  } else {
    asio::post(shared_->reactor, [op] { Shared::start(op, false); });
  }
  return true;
}

std::size_t XpcDaemonCalls::inFlightForTesting() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->inFlight;
}

}  // namespace zorv
