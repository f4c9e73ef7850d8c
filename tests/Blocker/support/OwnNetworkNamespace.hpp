#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Loopback.hpp"

namespace zorv::testing {

// Moves the calling thread into a fresh network namespace with its loopback up, and back
// when it ends. Threads and processes started from this thread meanwhile stay in it: the
// server's queue and the browser.
class OwnNetworkNamespace {
 public:
  OwnNetworkNamespace() {
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      problem_ = std::string("no network namespace of our own: ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    if (!bringLoopbackUp()) problem_ = std::string("lo stays down: ") + std::strerror(errno);
  }
  ~OwnNetworkNamespace() {
    if (entered_) ::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
  }
  OwnNetworkNamespace(const OwnNetworkNamespace&) = delete;
  OwnNetworkNamespace& operator=(const OwnNetworkNamespace&) = delete;

  // Empty when the namespace is ready.
  const std::string& problem() const { return problem_; }

 private:
  int original_ = -1;
  bool entered_ = false;
  std::string problem_;
};

}  // namespace zorv::testing
