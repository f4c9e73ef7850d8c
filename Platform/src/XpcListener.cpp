#include "zorv/platform/XpcListener.hpp"

#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zorv::platform {

using Protocol = asio::local::stream_protocol;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Who connected, as the kernel recorded it at the connect; a socket without credentials
// counts as one unknown user.
uid_t peerUser(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
    return static_cast<uid_t>(-1);
  return credentials.uid;
}

}  // namespace

class XpcListener::Impl {
 public:
  Impl(std::filesystem::path path, XpcDispatcher dispatcher, const ClientCheck& check, Log& log,
       XpcListenerOptions options)
      : path_(std::move(path)),
        dispatcher_(std::move(dispatcher)),
        check_(check),
        options_(options),
        throttled_(log),
        perUser_(options.maxConnectionsPerUser != 0
                     ? options.maxConnectionsPerUser
                     : std::max<std::size_t>(1, options.maxConnections / 4)),
        perUserBytes_(options.maxBufferedBytesPerUser != 0
                          ? options.maxBufferedBytesPerUser
                          : std::min(options.maxBufferedBytes,
                                     std::max(options.maxBufferedBytes / 4,
                                              maxFrameBytes + largestCallOverhead))),
        io_(options.context ? *options.context : ownIo_),
        keepAlive_(ownIo_.get_executor()),
        acceptor_(io_),
        retry_(io_) {
    if (!options_.runCall && !options_.context) {
      calls_.emplace(options.callThreads == 0 ? 1 : options.callThreads);
      options_.runCall = [this](std::function<void()> body) {
        asio::post(*calls_, std::move(body));
      };
    }
  }

  ~Impl() { stop(); }

  void start();
  void stop();
  void wait() {
    std::unique_lock lock(mutex_);
    stoppedChanged_.wait(lock, [this] { return stopped_; });
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  class Session;
  friend class Session;

  void accept();
  void acceptOne();
  // Whether `user` may have one more connection now: under its share, or at it with a
  // connection of its own still waiting for its request, which is closed to make room.
  [[nodiscard]] bool makeRoomFor(uid_t user);
  void leavePlace(uid_t user);
  // How long a request of `length` bytes is given from the connection's start.
  SteadyClock::duration requestTime(std::size_t length) const;
  void retryAccepting();
  void sessionEnded(std::optional<uid_t> placeOf);
  // On a context not its own: closes every connection and waits until each is gone, so
  // that nothing left on the context still points here.
  void closeSessionsAndWait();
  void removeSocketIfOurs();
  void waitForCalls() {
    {
      std::unique_lock lock(mutex_);
      callsChanged_.wait(lock, [this] { return callsOut_ == 0; });
    }
    if (calls_) calls_->join();
  }
  // Takes `bytes` of the buffer budget; false, taking nothing, when they are not there.
  [[nodiscard]] bool reserve(std::size_t bytes) {
    return reserveFrom(buffered_, options_.maxBufferedBytes, bytes);
  }
  void release(std::size_t bytes) { buffered_ -= bytes; }
  [[nodiscard]] static bool reserveFrom(std::atomic<std::size_t>& pool, std::size_t limit,
                                        std::size_t bytes);
  // Hands a call's body to the runner, and counts it until it has run; inline (on the io
  // thread) when there is none.
  void runCall(std::function<void()> body);
  void callFinished();

  std::filesystem::path path_;
  XpcDispatcher dispatcher_;
  const ClientCheck& check_;
  XpcListenerOptions options_;
  // Lines a client can cause.
  ThrottledLog throttled_;
  const std::size_t perUser_;
  const std::size_t perUserBytes_;

  // Declared before the io context: connections still pending when it is destroyed end
  // then, and touch these as they go.
  std::atomic<std::size_t> buffered_ = 0;

  // Touched only on the io thread.
  std::size_t active_ = 0;
  bool acceptPaused_ = false;
  // The places each user holds, and its connections still waiting for their requests,
  // oldest first; a user is here only while it holds a place. Its bytes are counted where
  // its connections are: a call's body gives them back on another thread, and may
  // outlast the entry.
  struct UserShare {
    std::size_t places = 0;
    std::list<Session*> waiting;
    std::shared_ptr<std::atomic<std::size_t>> bytes = std::make_shared<std::atomic<std::size_t>>(0);
  };
  // What one call may hold beyond its frame: the first read's room, the header.
  static constexpr std::size_t largestCallOverhead = 64 * 1024;
  std::unordered_map<uid_t, UserShare> users_;

  std::atomic<bool> stopping_ = false;
  bool started_ = false;
  struct stat bound_ {};
  std::mutex mutex_;
  std::condition_variable stoppedChanged_;
  bool stopped_ = false;
  // Calls handed to the runner that have not finished; guarded by mutex_.
  std::size_t callsOut_ = 0;
  std::condition_variable callsChanged_;
  // Every connection alive, guarded by mutex_, with a signal for each that ends.
  std::vector<Session*> sessions_;
  std::condition_variable sessionsChanged_;

  asio::io_context ownIo_;
  // The context the sockets are served on: ownIo_ on ioThread_, or the one the options
  // gave, on its own thread.
  asio::io_context& io_;
  // While every connection is out on a call thread and accepting is paused, the io
  // context has nothing to wait for; without this its thread would end.
  asio::executor_work_guard<asio::io_context::executor_type> keepAlive_;
  Protocol::acceptor acceptor_;
  asio::steady_timer retry_;
  // Only when no runner was given.
  std::optional<asio::thread_pool> calls_;
  std::thread ioThread_;
};

// One connection: checked, read, dispatched, answered, closed. Its descriptor and timer are
// touched only on the io thread; the call threads hand work back by posting.
//
// A call whose request has arrived by the time the client is checked, and whose reply
// fits in the socket's buffer, as nearly every call does, is served straight through on
// the descriptor: one read, the body, one send, one close, with no registration with the
// io context's poller and no timer. Only a connection that has to be waited for (a
// request still on its way, a reply the buffer could not take) is handed to an asio socket
// and given its deadline.
class XpcListener::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  // Holds one of `user`'s places from here on, and counts its bytes in `userBytes`.
  Session(Impl& owner, UniqueFd descriptor, uid_t user,
          std::shared_ptr<std::atomic<std::size_t>> userBytes)
      : owner_(owner),
        user_(user),
        userBytes_(std::move(userBytes)),
        accepted_(SteadyClock::now()),
        requestDeadline_(accepted_ + owner.requestTime(0)),
        descriptor_(std::move(descriptor)),
        socket_(owner.io_),
        deadline_(owner.io_) {
    std::lock_guard lock(owner_.mutex_);
    owner_.sessions_.push_back(this);
  }
  ~Session() {
    owner_.release(held_);
    *userBytes_ -= held_;
    if (!owner_.stopping_) stopWaiting();
    owner_.sessionEnded(placeHeld_ ? std::optional(user_) : std::nullopt);
    std::lock_guard lock(owner_.mutex_);
    std::erase(owner_.sessions_, this);
    owner_.sessionsChanged_.notify_all();
  }

  // On the io thread. The descriptor is this process's alone (it is never inherited), so
  // closing it ends the connection; no shutdown is needed first. Its place is free at once,
  // though the session itself goes only once its handlers have run.
  void close() {
    deadline_.cancel();
    if (socket_.is_open()) {
      std::error_code ignored;
      socket_.close(ignored);
    }
    descriptor_ = UniqueFd();
    stopWaiting();
    if (placeHeld_) {
      placeHeld_ = false;
      owner_.leavePlace(user_);
    }
  }

  void start() {
    const int fd = descriptor_.get();
    peer_ = peerProcess(fd);
    // The pidfd keeps the pid from naming anyone else for as long as the peer runs. That
    // the peer still runs, so that the process checked was the peer, is seen just before
    // the body runs (dispatch), once for both.
    if (!peer_ || !owner_.check_.admits(peer_->pid)) {
      pid_t pid = peer_ ? peer_->pid : 0;
      if (!peer_) {
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0)
          pid = credentials.pid;
      }
      owner_.throttled_.line(
          user_, "refused",
          "Zorv helper: rejected untrusted XPC client pid=" + std::to_string(pid));
      close();
      return;
    }
    if (!hold(headBytes)) return close();
    body_.resize(headBytes);
    readHead(0);
  }

 private:
  bool open() const { return descriptor_ || socket_.is_open(); }
  int fd() { return socket_.is_open() ? socket_.native_handle() : descriptor_.get(); }

  enum class Awaited { request, replyTaken };

  // From here on the connection is waited for: its descriptor goes to an asio socket,
  // which registers it with the poller, and the deadline runs. A connection waited for
  // its request is one its user may be made to give up for a newer one.
  bool registerForWaiting(Awaited awaited) {
    if (!socket_.is_open()) {
      std::error_code error;
      socket_.assign(Protocol(), descriptor_.get(), error);
      if (error) {
        close();
        return false;
      }
      (void)descriptor_.release();  // the socket owns it now
    }
    if (awaited == Awaited::request) {
      if (!waitingAt_) {
        auto& waiting = owner_.users_[user_].waiting;
        waitingAt_ = waiting.insert(waiting.end(), this);
      }
      armDeadline(requestDeadline_);
    } else {
      armDeadline(SteadyClock::now() + owner_.options_.requestTimeout);
    }
    return true;
  }

  void stopWaiting() {
    if (!waitingAt_) return;
    if (auto share = owner_.users_.find(user_); share != owner_.users_.end()) {
      share->second.waiting.erase(*waitingAt_);
      if (share->second.places == 0 && share->second.waiting.empty()) owner_.users_.erase(share);
    }
    waitingAt_.reset();
  }

  void armDeadline(SteadyClock::time_point at) {
    deadline_.expires_at(at);
    std::weak_ptr<Session> weak = weak_from_this();
    deadline_.async_wait([weak](const std::error_code& error) {
      if (error) return;
      if (auto self = weak.lock()) self->close();
    });
  }

  // The header and the first bytes of the body, in one read for nearly every request:
  // read at once when they are there, else waited for.
  void readHead(std::size_t got) {
    if (!socket_.is_open()) {
      ssize_t n;
      do n = ::recv(fd(), body_.data() + got, body_.size() - got, MSG_DONTWAIT);
      while (n < 0 && errno == EINTR);
      if (n > 0) return readBody(got + static_cast<std::size_t>(n));
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return close();
      if (!registerForWaiting(Awaited::request)) return;
    }
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(body_.data() + got, body_.size() - got),
                            [self, got](const std::error_code& error, std::size_t n) {
                              if (error) return self->close();
                              self->readBody(got + n);
                            });
  }

  void readBody(std::size_t got) {
    if (got < frameHeaderBytes) return readHead(got);
    unsigned char header[frameHeaderBytes];
    std::copy(body_.begin(), body_.begin() + frameHeaderBytes, header);
    try {
      expected_ = frameBodyLength(header);
    } catch (const WireError&) {
      return close();
    }
    // A short request is given a short time: a place held by a client that announces a
    // few bytes and sends them one by one is soon free again.
    requestDeadline_ = accepted_ + owner_.requestTime(expected_);
    if (socket_.is_open()) armDeadline(requestDeadline_);
    // Bytes past the frame are no part of the call.
    body_.erase(0, frameHeaderBytes);
    body_.resize(std::min(got - frameHeaderBytes, expected_));
    readChunk();
  }

  // The body grows by what has arrived, at most doubling: a header that claims more than
  // the client sends holds no more than it sent.
  void readChunk() {
    const std::size_t have = body_.size();
    if (have == expected_) return decode();
    const std::size_t next = std::min(expected_ - have, std::max(have, firstChunkBytes));
    if (!hold(next)) return close();
    if (!socket_.is_open() && !registerForWaiting(Awaited::request)) return;
    body_.resize(have + next);
    auto self = shared_from_this();
    asio::async_read(socket_, asio::buffer(body_.data() + have, next),
                     [self](const std::error_code& error, std::size_t) {
                       if (error) return self->close();
                       self->readChunk();
                     });
  }

  void decode() {
    deadline_.cancel();
    stopWaiting();
    XpcCall call;
    try {
      call = decodeRequest(body_);
    } catch (const WireError&) {
      body_ = std::string();
      returnFreedMemory(expected_);
      return close();
    }
    call.callerUid = peer_->uid;
    // The decoded call stands in for the body's bytes, which stay counted until it ran.
    body_.clear();
    body_.shrink_to_fit();
    Impl& owner = owner_;
    owner.runCall([self = shared_from_this(), call = std::move(call)]() mutable {
      Impl& impl = self->owner_;
      self->dispatch(call);
      self.reset();
      impl.callFinished();
    });
  }

  // Where the runner runs it. The reply is its body alone, in its pieces: the header goes
  // out beside them, so that a long reply, or the long list it shares, is never copied
  // once more.
  void dispatch(XpcCall& call) {
    std::optional<WireReplyPieces> reply;
    if (peer_->stillRunning()) {
      try {
        if (auto values = owner_.dispatcher_(call)) {
          reply = encodeReplyPieces(*call.method, *values);
          replyHeader_ = frameHeader(reply->size());
        }
      } catch (const std::exception& error) {
        const std::string line =
            "Zorv helper: call " + std::string(call.method->selector) + " failed: " + error.what();
        owner_.throttled_.line(user_, line, line);
        reply.reset();
      }
    }
    const std::string_view selector = call.method->selector;
    call = {};
    returnFreedMemory(expected_);
    drop(held_);
    if (reply && !hold(frameHeaderBytes + reply->size())) {
      owner_.throttled_.line(user_, "reply dropped",
                             "Zorv helper: the reply to " + std::string(selector) +
                                 " was dropped: the replies waiting to be sent are at their limit");
      reply.reset();
    }
    if (owner_.io_.get_executor().running_in_this_thread()) return write(std::move(reply));
    auto self = shared_from_this();
    asio::post(owner_.io_,
               [self, reply = std::move(reply)]() mutable { self->write(std::move(reply)); });
  }

  void write(std::optional<WireReplyPieces> reply) {
    if (!reply || !open()) return close();
    reply_ = std::move(*reply);
    replyBuffers_ = {asio::buffer(replyHeader_)};
    for (const std::string_view piece : reply_.pieces())
      replyBuffers_.push_back(asio::buffer(piece.data(), piece.size()));
    // A reply that fits in the socket's buffer, as nearly every one does, goes at once in
    // one call, with no wait and no timer; only the rest of a longer one is waited for.
    const std::size_t total = asio::buffer_size(replyBuffers_);
    const std::size_t sent = sendNow();
    if (sent == total || !open()) return close();
    consume(sent);
    if (!registerForWaiting(Awaited::replyTaken)) return;
    auto self = shared_from_this();
    asio::async_write(socket_, replyBuffers_,
                      [self](const std::error_code&, std::size_t) { self->close(); });
  }

  // What one non-blocking send takes of the reply; on an error the connection is closed.
  std::size_t sendNow() {
    std::vector<iovec> vectors;
    vectors.reserve(replyBuffers_.size());
    for (const auto& buffer : replyBuffers_)
      vectors.push_back({const_cast<void*>(buffer.data()), buffer.size()});
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = vectors.size();
    ssize_t n;
    do n = ::sendmsg(fd(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK) close();
    return 0;
  }

  // Drops the first `bytes` of the reply's buffers, which have been sent.
  void consume(std::size_t bytes) {
    auto buffer = replyBuffers_.begin();
    for (; buffer != replyBuffers_.end() && bytes >= buffer->size(); ++buffer)
      bytes -= buffer->size();
    if (buffer != replyBuffers_.end()) *buffer += bytes;
    replyBuffers_.erase(replyBuffers_.begin(), buffer);
  }

  // What a large request's buffers and values freed stays in the allocator's heap, still
  // resident, until it is handed back: after each request above 128 KiB (the size from
  // which glibc first maps blocks apart) the free pages go back to the system, so that the
  // daemon's resident size returns to its rest rather than stay at its peak.
  static void returnFreedMemory(std::size_t requestBytes) {
    if (requestBytes > largeRequestBytes) ::malloc_trim(0);
  }

  // Of the listener's budget and of its user's share of it.
  bool hold(std::size_t bytes) {
    if (!owner_.reserve(bytes)) return false;
    if (!reserveFrom(*userBytes_, owner_.perUserBytes_, bytes)) {
      owner_.release(bytes);
      return false;
    }
    held_ += bytes;
    return true;
  }
  void drop(std::size_t bytes) {
    owner_.release(bytes);
    *userBytes_ -= bytes;
    held_ -= bytes;
  }

  static constexpr std::size_t firstChunkBytes = 64 * 1024;
  static constexpr std::size_t largeRequestBytes = 128 * 1024;
  // The first read's room: a whole request of the agent's, with its header.
  static constexpr std::size_t headBytes = 4096;

  Impl& owner_;
  const uid_t user_;
  const std::shared_ptr<std::atomic<std::size_t>> userBytes_;
  const SteadyClock::time_point accepted_;
  // When the request must be whole: once its length is known, a time that fits it.
  SteadyClock::time_point requestDeadline_;
  // Whose place this still holds (until close), and where it waits for its request in its
  // user's list; both on the io thread.
  bool placeHeld_ = true;
  std::optional<std::list<Session*>::iterator> waitingAt_;
  // The connection until it has to be waited for; then socket_ holds it.
  UniqueFd descriptor_;
  Protocol::socket socket_;
  asio::steady_timer deadline_;
  std::optional<PeerProcess> peer_;
  std::array<unsigned char, frameHeaderBytes> replyHeader_ = {};
  std::size_t expected_ = 0;
  std::string body_;
  WireReplyPieces reply_;
  std::vector<asio::const_buffer> replyBuffers_;
  // Of the listener's budget: touched by one thread at a time, handed over by posting.
  std::size_t held_ = 0;
};

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Whether something answers on the socket at `path`.
bool someoneListens(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return false;
  path.native().copy(address.sun_path, sizeof address.sun_path - 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Creates what is missing of `directory`, each part 0755 whatever the umask: whoever may
// write in one of them may put another socket in the listener's place.
void makeDirectories(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> missing;
  std::error_code error;
  for (auto d = directory; !d.empty() && !std::filesystem::exists(d, error); d = d.parent_path()) {
    missing.push_back(d);
    if (d == d.parent_path()) break;
  }
  for (auto d = missing.rbegin(); d != missing.rend(); ++d) {
    if (::mkdir(d->c_str(), 0755) != 0 && errno != EEXIST)
      fail(errno, "cannot create " + d->string());
    if (::chmod(d->c_str(), 0755) != 0) fail(errno, "cannot create " + d->string());
  }
}

}  // namespace

void XpcListener::Impl::start() {
  if (started_) return;
  if (path_.native().size() >= sizeof(sockaddr_un::sun_path))
    fail(ENAMETOOLONG, "socket path too long: " + path_.string());

  makeDirectories(path_.parent_path());
  std::error_code error;

  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) fail(EEXIST, path_.string() + " is in the way of the socket");
    if (someoneListens(path_)) fail(EADDRINUSE, "another daemon serves " + path_.string());
    // Left by an earlier run that ended without cleaning up.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
      fail(errno, "cannot remove the stale socket " + path_.string());
  }

  acceptor_.open(Protocol(), error);
  if (!error) acceptor_.bind(Protocol::endpoint(path_.string()), error);
  if (error) fail(error.value(), "cannot bind " + path_.string());
  auto unbind = [this](int code, const std::string& what) {
    ::unlink(path_.c_str());
    fail(code, what);
  };
  if (::chmod(path_.c_str(), 0666) != 0) unbind(errno, "cannot open up " + path_.string());
  ::lstat(path_.c_str(), &bound_);
  acceptor_.listen(asio::socket_base::max_listen_connections, error);
  // Connections are taken until none is left, which only a non-blocking socket can tell.
  if (!error) acceptor_.non_blocking(true, error);
  if (error) unbind(error.value(), "cannot listen on " + path_.string());

  started_ = true;
  asio::post(io_, [this] { accept(); });
  if (!options_.context) ioThread_ = std::thread([this] { io_.run(); });
}

// Waits until a connection is there. A wait completes whenever the listening socket is
// readable, however long it has been (asio re-arms the poller for each wait), so taking
// one connection a wait leaves none behind, and costs no failed accept a call.
void XpcListener::Impl::accept() {
  if (stopping_) return;
  if (active_ >= options_.maxConnections) {
    acceptPaused_ = true;
    return;
  }
  acceptor_.async_wait(Protocol::acceptor::wait_read, [this](const std::error_code& error) {
    if (stopping_ || error == asio::error::operation_aborted) return;
    if (error) return retryAccepting();
    acceptOne();
  });
}

// Takes one connection and serves it as far as it goes at once. The descriptor is
// non-blocking and closed on exec from the start, so that no command the daemon runs
// inherits a client's connection.
void XpcListener::Impl::acceptOne() {
  int fd;
  do fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
    return retryAccepting();
  if (fd >= 0) {
    UniqueFd connection(fd);
    // Before anything of the connection is read or checked: whose it is.
    const uid_t user = peerUser(fd);
    if (makeRoomFor(user)) {
      ++active_;
      auto& share = users_[user];
      ++share.places;
      std::make_shared<Session>(*this, std::move(connection), user, share.bytes)->start();
    } else {
      throttled_.line(user, "share",
                      "Zorv helper: uid " + std::to_string(user) +
                          " holds as many connections as one user may, each with its call under "
                          "way; a new one was closed");
    }
  }
  accept();
}

bool XpcListener::Impl::makeRoomFor(uid_t user) {
  const auto share = users_.find(user);
  if (share == users_.end() || share->second.places < perUser_) return true;
  if (share->second.waiting.empty()) return false;
  // Its own oldest, which gives its place back as it closes; never anyone else's.
  share->second.waiting.front()->close();
  return true;
}

void XpcListener::Impl::leavePlace(uid_t user) {
  const auto share = users_.find(user);
  if (share == users_.end()) return;
  if (share->second.places > 0) --share->second.places;
  if (share->second.places == 0 && share->second.waiting.empty()) users_.erase(share);
}

SteadyClock::duration XpcListener::Impl::requestTime(std::size_t length) const {
  const SteadyClock::duration limit = options_.requestTimeout;
  if (options_.requestBytesPerSecond == 0) return limit;
  const SteadyClock::duration fitted =
      options_.requestBaseTime +
      std::chrono::microseconds(static_cast<std::int64_t>(length) * 1'000'000 /
                                static_cast<std::int64_t>(options_.requestBytesPerSecond));
  return std::min(fitted, limit);
}

// Out of descriptors, most likely: wait a little rather than spin.
void XpcListener::Impl::retryAccepting() {
  retry_.expires_after(std::chrono::milliseconds(50));
  retry_.async_wait([this](const std::error_code& e) {
    if (!e) accept();
  });
}

void XpcListener::Impl::sessionEnded(std::optional<uid_t> placeOf) {
  if (stopping_) return;
  const auto ended = [this, placeOf] {
    if (placeOf) leavePlace(*placeOf);
    --active_;
    if (acceptPaused_) {
      acceptPaused_ = false;
      accept();
    }
  };
  if (io_.get_executor().running_in_this_thread())
    ended();
  else
    asio::post(io_, ended);
}

bool XpcListener::Impl::reserveFrom(std::atomic<std::size_t>& pool, std::size_t limit,
                                    std::size_t bytes) {
  std::size_t now = pool.load();
  do {
    if (bytes > limit || now > limit - bytes) return false;
  } while (!pool.compare_exchange_weak(now, now + bytes));
  return true;
}

void XpcListener::Impl::runCall(std::function<void()> body) {
  {
    std::lock_guard lock(mutex_);
    ++callsOut_;
  }
  if (options_.runCall)
    options_.runCall(std::move(body));
  else
    body();
}

void XpcListener::Impl::callFinished() {
  std::lock_guard lock(mutex_);
  --callsOut_;
  callsChanged_.notify_all();
}

// Only if it is still the one this listener made: once its name was taken away (an
// uninstall removes it), a newer daemon may have bound the same path, and removing its
// socket would leave it running with no way to reach it. A file system may hand the freed
// inode number to that very socket, so its change time, stamped as it was made, must
// match too.
void XpcListener::Impl::removeSocketIfOurs() {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && isTheSocketBound(bound_, st)) ::unlink(path_.c_str());
}

bool isTheSocketBound(const struct stat& bound, const struct stat& seen) {
  return seen.st_ino == bound.st_ino && seen.st_dev == bound.st_dev &&
         seen.st_ctim.tv_sec == bound.st_ctim.tv_sec &&
         seen.st_ctim.tv_nsec == bound.st_ctim.tv_nsec;
}

void XpcListener::Impl::closeSessionsAndWait() {
  bool drained = false;
  asio::post(io_, [this, &drained] {
    std::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    std::vector<std::shared_ptr<Session>> open;
    {
      std::lock_guard lock(mutex_);
      for (Session* session : sessions_)
        if (auto alive = session->weak_from_this().lock()) open.push_back(std::move(alive));
    }
    for (const auto& session : open) session->close();
    open.clear();
    // The handlers those closes ended were queued just now; this runs after all of them.
    asio::post(io_, [this, &drained] {
      std::lock_guard lock(mutex_);
      drained = true;
      sessionsChanged_.notify_all();
    });
  });
  std::unique_lock lock(mutex_);
  sessionsChanged_.wait(lock, [&] { return drained && sessions_.empty(); });
}

void XpcListener::Impl::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
  }
  stopping_ = true;
  if (started_ && options_.context) {
    waitForCalls();
    closeSessionsAndWait();
    removeSocketIfOurs();
  } else if (started_) {
    asio::post(io_, [this] {
      std::error_code ignored;
      acceptor_.close(ignored);
      retry_.cancel();
    });
    // Calls already handed out finish; their replies are dropped with the io context.
    waitForCalls();
    io_.stop();
    if (ioThread_.joinable()) ioThread_.join();
    removeSocketIfOurs();
  } else {
    waitForCalls();
  }
  std::lock_guard lock(mutex_);
  stopped_ = true;
  stoppedChanged_.notify_all();
}

XpcListener::XpcListener(std::filesystem::path socketPath, XpcDispatcher dispatcher,
                         const ClientCheck& check, Log& log, XpcListenerOptions options)
    : impl_(std::make_unique<Impl>(std::move(socketPath), std::move(dispatcher), check, log,
                                   options)) {}

XpcListener::~XpcListener() = default;

std::filesystem::path XpcListener::socketPath(const RootPrefix& root) {
  return root.resolve(helperSocketPath);
}

void XpcListener::start() { impl_->start(); }
void XpcListener::stop() { impl_->stop(); }
void XpcListener::wait() { impl_->wait(); }
const std::filesystem::path& XpcListener::path() const { return impl_->path(); }

}  // namespace zorv::platform
