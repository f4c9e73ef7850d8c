// Preloaded into a stock client (LD_PRELOAD), it sends one byte of TCP urgent data, "X"
// with MSG_OOB, on each TCP socket the client writes to: before the bytes of the socket's
// first write, or ZORV_URGENT_AT bytes into them (counted from the end of the first
// ZORV_URGENT_AFTER text in them, when that is set). A server that does not read urgent
// data inline never sees the byte; a filter that takes it for part of the stream reads
// something else than the server does. Says "zorv-urgent-shim: sending" on standard
// error each time, so that a test knows the shim was at work.

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

using Send = ssize_t (*)(int, const void*, size_t, int);
using Write = ssize_t (*)(int, const void*, size_t);
using SendTo = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

Send realSend() {
  static const Send function = next<Send>("send");
  return function;
}

// The socket, by its inode, whose first write each descriptor has had.
constexpr int maxDescriptor = 4096;
ino_t written[maxDescriptor];
std::mutex lock;

bool isTcp(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  sockaddr_storage address{};
  socklen_t addressLength = sizeof address;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM &&
         ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 &&
         (address.ss_family == AF_INET || address.ss_family == AF_INET6);
}

// Where in these bytes the urgent byte goes; -1 when they are not a TCP socket's first.
long urgentAt(int fd, const void* data, size_t size) {
  const int saved = errno;
  struct stat status {};
  const bool first =
      fd >= 0 && fd < maxDescriptor && size > 0 && isTcp(fd) && ::fstat(fd, &status) == 0;
  errno = saved;
  if (!first) return -1;
  {
    std::lock_guard guard(lock);
    if (written[fd] == status.st_ino) return -1;
    written[fd] = status.st_ino;
  }
  const char* at = std::getenv("ZORV_URGENT_AT");
  long offset = at ? std::atol(at) : 0;
  if (const char* after = std::getenv("ZORV_URGENT_AFTER"); after && *after) {
    const void* found = ::memmem(data, size, after, std::strlen(after));
    if (!found) {
      std::fprintf(stderr, "zorv-urgent-shim: \"%s\" is not in the first write\n", after);
      std::abort();
    }
    offset += static_cast<const char*>(found) - static_cast<const char*>(data) +
              static_cast<long>(std::strlen(after));
  }
  if (offset < 0 || static_cast<size_t>(offset) > size) {
    std::fprintf(stderr, "zorv-urgent-shim: offset %ld is outside the first write\n", offset);
    std::abort();
  }
  return offset;
}

// All of the bytes, waiting for room on a non-blocking socket.
bool sendAll(int fd, const char* data, size_t size, int flags) {
  while (size > 0) {
    const ssize_t sent = realSend()(fd, data, size, flags | MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd room{fd, POLLOUT, 0};
      if (::poll(&room, 1, 10000) != 1) return false;
      continue;
    }
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// The bytes up to `at`, the urgent byte, then the rest: the whole write, or -1.
ssize_t sendWithUrgentByte(int fd, const void* data, size_t size, size_t at, int flags) {
  const char* bytes = static_cast<const char*>(data);
  if (!sendAll(fd, bytes, at, flags)) return -1;
  // Said before the byte goes: a filter that stops the connection on the bytes before it
  // may reset it first.
  std::fprintf(stderr, "zorv-urgent-shim: sending\n");
  if (!sendAll(fd, "X", 1, flags | MSG_OOB) || !sendAll(fd, bytes + at, size - at, flags))
    return -1;
  return static_cast<ssize_t>(size);
}

}  // namespace

extern "C" {

ssize_t send(int fd, const void* data, size_t size, int flags) {
  if ((flags & MSG_OOB) == 0)
    if (const long at = urgentAt(fd, data, size); at >= 0)
      return sendWithUrgentByte(fd, data, size, static_cast<size_t>(at), flags);
  return realSend()(fd, data, size, flags);
}

ssize_t write(int fd, const void* data, size_t size) {
  static const Write realWrite = next<Write>("write");
  if (const long at = urgentAt(fd, data, size); at >= 0)
    return sendWithUrgentByte(fd, data, size, static_cast<size_t>(at), 0);
  return realWrite(fd, data, size);
}

// Only on a connected socket: a Fast Open connect's sendto carries its own address.
ssize_t sendto(int fd, const void* data, size_t size, int flags, const sockaddr* to,
               socklen_t length) {
  static const SendTo realSendTo = next<SendTo>("sendto");
  if (!to && (flags & MSG_OOB) == 0)
    if (const long at = urgentAt(fd, data, size); at >= 0)
      return sendWithUrgentByte(fd, data, size, static_cast<size_t>(at), flags);
  return realSendTo(fd, data, size, flags, to, length);
}

}  // extern "C"
