#include "zorv/blocker/DaemonCalls.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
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

// What the worker shares with the owner. The owner may go first: it then clears `queue`,
// and the worker drops what it still holds and ends.
struct XpcDaemonCalls::Shared {
  explicit Shared(std::filesystem::path p) : path(std::move(p)) {}
  ~Shared() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  const std::filesystem::path path;
  mutable std::mutex mutex;
  MainQueue* queue = nullptr;
  std::deque<Job> jobs;
  // Handed over and not yet ended.
  std::size_t inFlight = 0;
  bool workerRuns = false;
  std::size_t threadsStarted = 0;
  // Wakes the worker's poll for a new call or the owner's going.
  int wakeFd = -1;

  void nudge() const {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }

  void work() {
    std::vector<std::unique_ptr<Call>> calls;
    std::vector<pollfd> polled;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (!queue) return;
        while (!jobs.empty()) {
          auto call = std::make_unique<Call>();
          call->job = std::move(jobs.front());
          jobs.pop_front();
          prepare(*call);
          calls.push_back(std::move(call));
        }
      }
      const Clock::time_point now = Clock::now();
      for (auto& call : calls) {
        if (call->step == Call::Step::connecting && now >= call->retryAt)
          tryConnect(*call, path, now);
        advance(*call);
        if (call->step != Call::Step::done && now >= call->job.deadline)
          call->finish(XpcCallStatus::timedOut);
      }
      // Hand on what ended.
      std::vector<std::unique_ptr<Call>> ended;
      for (auto& call : calls)
        if (call->step == Call::Step::done) ended.push_back(std::move(call));
      std::erase(calls, nullptr);
      if (!ended.empty()) {
        std::lock_guard lock(mutex);
        inFlight -= ended.size();
        if (!queue) return;
        for (auto& call : ended)
          queue->post([done = std::move(call->job.done), result = std::move(call->result)] {
            done(result);
          });
      }

      // Wait for a socket, a new call or the next deadline.
      polled.assign(1, pollfd{wakeFd, POLLIN, 0});
      Clock::time_point until = Clock::time_point::max();
      for (const auto& call : calls) {
        until = std::min(until, call->job.deadline);
        if (call->step == Call::Step::connecting) {
          until = std::min(until, call->retryAt);
          continue;
        }
        polled.push_back(pollfd{
            call->fd, static_cast<short>(call->step == Call::Step::sending ? POLLOUT : POLLIN), 0});
      }
      int wait = -1;
      if (until != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        wait = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
      }
      if (::poll(polled.data(), polled.size(), wait) > 0 && (polled[0].revents & POLLIN)) {
        std::uint64_t count = 0;
        (void)!::read(wakeFd, &count, sizeof count);
      }
    }
  }
};

XpcDaemonCalls::XpcDaemonCalls(platform::XpcConnection connection, MainQueue& mainQueue)
    : connection_(connection), shared_(std::make_shared<Shared>(connection.path())) {
  shared_->queue = &mainQueue;
  shared_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

XpcDaemonCalls::~XpcDaemonCalls() {
  std::lock_guard lock(shared_->mutex);
  shared_->queue = nullptr;
  shared_->jobs.clear();
  if (shared_->wakeFd >= 0) shared_->nudge();
}

bool XpcDaemonCalls::call(std::string_view selector, platform::WireValues arguments,
                          std::chrono::milliseconds timeout, Done done) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->inFlight >= maxInFlight || !shared_->queue || shared_->wakeFd < 0) return false;
  if (!shared_->workerRuns) {
    // The thread holds only what it shares with the owner, so it may outlive it.
    try {
      std::thread([shared = shared_] { shared->work(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    shared_->workerRuns = true;
    ++shared_->threadsStarted;
  }
  ++shared_->inFlight;
  shared_->jobs.push_back(
      {std::string(selector), std::move(arguments), Clock::now() + timeout, std::move(done)});
  shared_->nudge();
  return true;
}

std::size_t XpcDaemonCalls::inFlightForTesting() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->inFlight;
}

std::size_t XpcDaemonCalls::threadsStartedForTesting() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threadsStarted;
}

}  // namespace zorv
