#include "zorv/platform/XpcConnection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "zorv/platform/ClientCheck.hpp"
#include "zorv/platform/XpcListener.hpp"

namespace zorv::platform {
namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until `fd` is ready for `events`; false on the deadline.
[[nodiscard]] bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remainingMs(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the read or write report it
  }
}

enum class Io { done, closed, timedOut };

Io sendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd, POLLOUT, deadline)) return Io::timedOut;
    } else {
      return Io::closed;
    }
  }
  return Io::done;
}

// Receives what has come into `message`'s buffers, waiting for it until `deadline`: a read
// that blocks for at most the time left, which costs far less than a poll before each read.
// `got` receives how many bytes came.
Io receiveSome(int fd, msghdr& message, Clock::time_point deadline, std::size_t& got) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count();
    // A receive timeout of zero would wait for ever: past the deadline, only a look.
    int flags = MSG_DONTWAIT;
    if (left > 0) {
      const timeval limit{static_cast<time_t>(left / 1'000'000),
                          static_cast<suseconds_t>(left % 1'000'000)};
      if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0)
        flags = 0;
      else if (!waitFor(fd, POLLIN, deadline))
        return Io::timedOut;
    }
    const ssize_t n = ::recvmsg(fd, &message, flags);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return Io::done;
    }
    if (n == 0) return Io::closed;
    if (errno == EINTR) continue;
    // A blocking read gives up with EAGAIN once its timeout has passed; a look after a
    // poll that woke for nothing waits again while time is left.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (flags == MSG_DONTWAIT && left > 0) continue;
      return Io::timedOut;
    }
    return Io::closed;
  }
}

Io receiveAll(int fd, char* data, std::size_t size, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    iovec vector{data + done, size - done};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    std::size_t got = 0;
    if (const Io io = receiveSome(fd, message, deadline, got); io != Io::done) return io;
    done += got;
  }
  return Io::done;
}

// What the first read takes of a reply's body beside its header.
constexpr std::size_t firstReadBytes = 64 * 1024;

// Waits for a reply, then reads its header and whatever of its body came with it, up to
// `firstReadBytes` of it into `body`; `bodyGot` says how much.
Io receiveHeader(int fd, unsigned char (&header)[frameHeaderBytes], char* body,
                 std::size_t& bodyGot, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < frameHeaderBytes) {
    iovec vectors[2] = {{header + got, frameHeaderBytes - got}, {body, firstReadBytes}};
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = 2;
    std::size_t n = 0;
    if (const Io io = receiveSome(fd, message, deadline, n); io != Io::done) return io;
    got += n;
  }
  bodyGot = got - frameHeaderBytes;
  return Io::done;
}

XpcCallStatus statusOf(Io io) {
  return io == Io::timedOut ? XpcCallStatus::timedOut : XpcCallStatus::closedWithoutReply;
}

}  // namespace

XpcConnection::XpcConnection(const RootPrefix& root) : path_(XpcListener::socketPath(root)) {}

XpcCallResult XpcConnection::call(std::string_view selector, const WireValues& arguments,
                                  std::chrono::milliseconds timeout) const {
  const HelperMethodSignature* method = HelperProtocol::method(selector);
  if (!method) throw WireError("unknown selector " + std::string(selector));
  std::string request = encodeRequest({method, arguments});
  // What the daemon would refuse without a word is refused here, saying why.
  if (auto beyond = jsonBeyondBounds(request, requestBounds(*method)))
    throw WireError("the daemon takes no request of JSON " + *beyond);
  request = frame(request);
  const auto deadline = Clock::now() + timeout;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.native().size() >= sizeof address.sun_path) return {XpcCallStatus::noConnection, {}};
  path_.native().copy(address.sun_path, sizeof address.sun_path - 1);

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {XpcCallStatus::noConnection, {}};
  // A full backlog makes connect wait; the send timeout bounds that wait.
  const auto ms = std::max<long long>(1, timeout.count());
  timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int connected;
  do connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    return {errno == EAGAIN || errno == EINPROGRESS ? XpcCallStatus::timedOut
                                                    : XpcCallStatus::noConnection,
            {}};
  }

  if (const Io sent = sendAll(fd.get(), request, deadline); sent != Io::done)
    return {statusOf(sent), {}};

  // The header and, for most replies, the whole body come in one read.
  unsigned char header[frameHeaderBytes];
  auto first = std::make_unique_for_overwrite<char[]>(firstReadBytes);
  std::size_t bodyGot = 0;
  if (const Io got = receiveHeader(fd.get(), header, first.get(), bodyGot, deadline);
      got != Io::done)
    return {statusOf(got), {}};
  std::size_t length = 0;
  try {
    length = frameBodyLength(header);
  } catch (const WireError&) {
    return {XpcCallStatus::invalidReply, {}};
  }
  bodyGot = std::min(bodyGot, length);
  // Not cleared first: every byte of it is received before it is read.
  std::unique_ptr<char[]> longer;
  char* body = first.get();
  if (length > firstReadBytes) {
    longer = std::make_unique_for_overwrite<char[]>(length);
    std::copy(first.get(), first.get() + bodyGot, longer.get());
    body = longer.get();
  }
  if (const Io got = receiveAll(fd.get(), body + bodyGot, length - bodyGot, deadline);
      got != Io::done)
    return {got == Io::timedOut ? XpcCallStatus::timedOut : XpcCallStatus::invalidReply, {}};
  try {
    return {XpcCallStatus::replied, decodeReply(*method, std::string_view(body, length))};
  } catch (const WireError&) {
    return {XpcCallStatus::invalidReply, {}};
  }
}

}  // namespace zorv::platform
