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

Io receiveAll(int fd, char* data, std::size_t size, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, data + done, size - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd, POLLIN, deadline)) return Io::timedOut;
    } else {
      return Io::closed;
    }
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
    if (!waitFor(fd, POLLIN, deadline)) return Io::timedOut;
    iovec vectors[2] = {{header + got, frameHeaderBytes - got}, {body, firstReadBytes}};
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = 2;
    const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      return Io::closed;
    }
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
  const std::string request = frame(encodeRequest({method, arguments}));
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
