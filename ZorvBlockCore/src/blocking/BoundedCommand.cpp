#include "zorv/blocking/BoundedCommand.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <mutex>
#include <thread>

extern char** environ;

namespace zorv {
namespace {

constexpr double minimumWindow = 0.01;
// An infinite or huge timeout still gives a deadline, as the lookups have.
constexpr double longestWindow = 1e9;
constexpr double pollInterval = 0.01;
constexpr double terminationGrace = 0.1;
// How long a killed child may take to be gone before it is left to the late reaper.
constexpr double killGrace = 1.0;
constexpr std::size_t readSize = 4096;
constexpr int readsPerDrain = 16;

void sleepSeconds(double seconds) {
  timespec interval{0, static_cast<long>(seconds * 1e9)};
  while (nanosleep(&interval, &interval) == -1 && errno == EINTR) {
  }
}

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// Moves a descriptor above the standard three, so that wiring the child's 0, 1 and 2
// can never close or overwrite it first.
int aboveStandardStreams(int fd) {
  if (fd >= 3) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// Every maximal ill-formed subsequence becomes one U+FFFD.
std::string repairedUtf8(const std::string& bytes) {
  std::string text;
  text.reserve(bytes.size());
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  int32_t offset = 0;
  while (offset < length) {
    const int32_t start = offset;
    UChar32 c;
    U8_NEXT(data, offset, length, c);
    if (c < 0)
      text += "\xEF\xBF\xBD";
    else
      text.append(bytes, static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start));
  }
  return text;
}

// The read end of the capture pipe, with what has been kept of the output so far.
class Capture {
 public:
  Capture(int fd, std::size_t limit) : fd_(fd), limit_(limit) {}
  ~Capture() { closeQuietly(fd_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // A bounded number of non-blocking reads; bytes past the limit are read and dropped so
  // that a talkative child never stalls on a full pipe.
  void drain() {
    char buffer[readSize];
    for (int reads = 0; reads < readsPerDrain && !atEnd_;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      ++reads;
      if (n == 0) atEnd_ = true;
      if (n <= 0) return;
      const std::size_t room = limit_ - std::min(limit_, bytes_.size());
      bytes_.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
  }

  // Waits up to `seconds` for output (a plain sleep once the writers have gone).
  void await(double seconds) {
    if (atEnd_) return sleepSeconds(seconds);
    pollfd entry{fd_, POLLIN, 0};
    const int milliseconds = static_cast<int>(std::ceil(seconds * 1000));
    while (::poll(&entry, 1, milliseconds) == -1 && errno == EINTR) {
    }
  }

  const std::string& bytes() const { return bytes_; }
  bool atEnd() const { return atEnd_; }

 private:
  int fd_;
  std::size_t limit_;
  std::string bytes_;
  bool atEnd_ = false;
};

// Children that outlived SIGKILL by more than the grace (uninterruptible sleep, a frozen
// cgroup): one background thread reaps them whenever they finally end, so no caller waits
// for them and none is left a zombie. It runs only while it has children to wait for.
class LateReaper {
 public:
  static void adopt(pid_t pid) {
    LateReaper& reaper = shared();
    std::lock_guard lock(reaper.mutex_);
    reaper.children_.push_back(pid);
    if (reaper.running_) return;
    reaper.running_ = true;
    std::thread([&reaper] { reaper.loop(); }).detach();
  }

 private:
  // Never destroyed: the thread may outlive the statics of a process that is ending.
  static LateReaper& shared() {
    static LateReaper* const reaper = new LateReaper;
    return *reaper;
  }

  void loop() {
    for (;;) {
      sleepSeconds(0.05);
      std::lock_guard lock(mutex_);
      // Gone once reaped, or once it is no child of ours to reap (ECHILD).
      std::erase_if(children_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
      if (children_.empty()) {
        running_ = false;
        return;
      }
    }
  }

  std::mutex mutex_;
  std::vector<pid_t> children_;
  bool running_ = false;
};

// A started child; reaped at the latest when this goes away.
class Child {
 public:
  // The pidfd lets a wait end the moment the child does: most tools are done in a few
  // milliseconds, and a sleep of the whole poll interval would cost more than they do.
  Child(pid_t pid, const Clocks& clocks)
      : pid_(pid), clocks_(clocks), exitFd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Child() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      waitForExit();
    }
    closeQuietly(exitFd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reaps the child as soon as it has ended, so no zombie stays behind.
  bool running() { return !reaped_ && !reap(WNOHANG); }

  void signal(int number) {
    if (!reaped_) ::kill(pid_, number);
  }
  // Waits at most the kill grace; a child still there is handed to the late reaper, so
  // the caller's thread is never held by a child that cannot die yet.
  void waitForExit() {
    const double end = clocks_.uptime() + killGrace;
    while (running() && clocks_.uptime() < end) sleepSeconds(pollInterval);
    if (reaped_) return;
    LateReaper::adopt(pid_);
    reaped_ = true;
  }

  std::int32_t status() const { return status_; }

  // Waits up to `seconds` for the child to end (a plain sleep without a pidfd).
  void awaitExit(double seconds) {
    if (exitFd_ < 0 || reaped_) return sleepSeconds(seconds);
    pollfd entry{exitFd_, POLLIN, 0};
    const int milliseconds = static_cast<int>(std::ceil(seconds * 1000));
    while (::poll(&entry, 1, milliseconds) == -1 && errno == EINTR) {
    }
  }

 private:
  // True once the child is gone.
  bool reap(int options) {
    int raw = 0;
    pid_t result;
    do {
      result = ::waitpid(pid_, &raw, options);
    } while (result == -1 && errno == EINTR);
    if (result == 0) return false;
    reaped_ = true;
    if (result == pid_) {
      if (WIFEXITED(raw))
        status_ = WEXITSTATUS(raw);
      else if (WIFSIGNALED(raw))
        status_ = WTERMSIG(raw);
    }
    // Otherwise someone else reaped it (SIGCHLD ignored): the status is unknown.
    return true;
  }

  pid_t pid_;
  const Clocks& clocks_;
  bool reaped_ = false;
  std::int32_t status_ = -1;
  int exitFd_;
};

class SpawnSettings {
 public:
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  bool prepare(int writeEnd, bool includingErrors) {
    bool ok = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
              posix_spawn_file_actions_adddup2(&actions_, writeEnd, 1) == 0 &&
              (includingErrors
                   ? posix_spawn_file_actions_adddup2(&actions_, writeEnd, 2) == 0
                   : posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) == 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // The daemon's own descriptors (sockets, record files) are none of a tool's business.
    ok = ok && posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0;
#endif
    // A child starts with default signal handling and nothing blocked, whatever the caller
    // has set up for itself (an ignored SIGPIPE, a blocked SIGTERM).
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    ok =
        ok && posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
        posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
    return ok;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Starts the program with the ids of `identity`. posix_spawn cannot change ids, so this
// forks; between fork and exec the child calls only async-signal-safe functions and raw
// system calls (in a threaded parent, glibc's set*id wrappers would wait for threads the
// child no longer has). Any failure before exec is sent back over a close-on-exec pipe,
// so "could not start" stays distinct from a program that exits 127.
int spawnAs(const BoundedCommand::Identity& identity, pid_t& pid, const char* program,
            char* const argv[], int writeEnd, bool includingErrors) {
  static char pathEntry[] = "PATH=/usr/bin:/bin";
  char* const environment[] = {pathEntry, nullptr};
  const std::vector<gid_t> groups(identity.groups.begin(), identity.groups.end());
  const uid_t uid = identity.uid;
  const gid_t gid = identity.gid;
  // A caller that already is that user (and not root) has nothing to drop, and no right
  // to set even its own groups.
  const bool keepIds = uid != 0 && ::getuid() == uid && ::geteuid() == uid;

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  const int reportRead = report[0];
  const int reportWrite = aboveStandardStreams(report[1]);
  if (reportWrite < 0) {
    ::close(reportRead);
    return EMFILE;
  }

  long openMax = ::sysconf(_SC_OPEN_MAX);
  if (openMax < 0 || openMax > 65536) openMax = 65536;
  const int highestFd = static_cast<int>(openMax) - 1;

  // No handler of the parent may run in the child before its dispositions are reset.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t child = ::fork();
  if (child == 0) {
    const auto fail = [reportWrite](int error) {
      while (::write(reportWrite, &error, sizeof error) == -1 && errno == EINTR) {
      }
      ::_exit(127);
    };
    // Through the kernel directly: the C library refuses to touch the signals it keeps
    // for itself, and an ignored one would stay ignored across exec.
    struct KernelSigaction {
      void (*handler)(int);
      unsigned long flags;
      void (*restorer)();
      unsigned long mask;
    } defaults{SIG_DFL, 0, nullptr, 0};
    for (int number = 1; number < NSIG; ++number)
      ::syscall(SYS_rt_sigaction, number, &defaults, nullptr, sizeof defaults.mask);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    const int input = ::open("/dev/null", O_RDONLY);
    if (input < 0) fail(errno);
    if (input != 0 && (::dup2(input, 0) < 0 || ::close(input) != 0)) fail(errno);
    if (::dup2(writeEnd, 1) < 0) fail(errno);
    if (includingErrors) {
      if (::dup2(writeEnd, 2) < 0) fail(errno);
    } else {
      const int sink = ::open("/dev/null", O_WRONLY);
      if (sink < 0) fail(errno);
      if (sink != 2 && (::dup2(sink, 2) < 0 || ::close(sink) != 0)) fail(errno);
    }
    // The daemon's own descriptors (sockets, record files) are none of the child's business.
    const auto closeRange = [highestFd](int first, int last) {
      if (first > last) return;
      if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last),
                    0u) == 0)
        return;
      for (int fd = first; fd <= last && fd <= highestFd; ++fd) ::close(fd);
    };
    closeRange(3, reportWrite - 1);
    closeRange(reportWrite + 1, highestFd > reportWrite ? INT32_MAX : reportWrite);

    if (!keepIds) {
      if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) fail(errno);
      if (::syscall(SYS_setresgid, gid, gid, gid) != 0) fail(errno);
      if (::syscall(SYS_setresuid, uid, uid, uid) != 0) fail(errno);
    }
    if (::chdir("/") != 0) fail(errno);
    ::execve(program, argv, environment);
    fail(errno);
  }
  const int forkError = child < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(reportWrite);
  if (child < 0) {
    ::close(reportRead);
    return forkError;
  }

  int error = 0;
  ssize_t n;
  do {
    n = ::read(reportRead, &error, sizeof error);
  } while (n == -1 && errno == EINTR);
  ::close(reportRead);
  if (n > 0) {
    int ignored;
    while (::waitpid(child, &ignored, 0) == -1 && errno == EINTR) {
    }
    return error != 0 ? error : EINVAL;
  }
  pid = child;
  return 0;
}

BoundedCommand::Result runBounded(const std::string& program,
                                  const std::vector<std::string>& arguments, double timeout,
                                  bool includingErrors, std::size_t outputLimit,
                                  const BoundedCommand::Identity* identity, const Clocks& clocks) {
  using Result = BoundedCommand::Result;
  const Result notStarted{-1, {}, false};

  // A word with a NUL in it cannot reach the program as it is, only cut short; such a
  // command is not run at all.
  const auto hasNul = [](const std::string& word) { return word.find('\0') != std::string::npos; };
  if (hasNul(program) || std::any_of(arguments.begin(), arguments.end(), hasNul)) return notStarted;

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return notStarted;
  const int readEnd = aboveStandardStreams(ends[0]);
  const int writeEnd = aboveStandardStreams(ends[1]);
  if (readEnd < 0 || writeEnd < 0) {
    closeQuietly(readEnd);
    closeQuietly(writeEnd);
    return notStarted;
  }
  Capture capture(readEnd, outputLimit);

  pid_t pid = -1;
  int spawned = -1;
  if (identity) {
    spawned = spawnAs(*identity, pid, program.c_str(), argv.data(), writeEnd, includingErrors);
  } else {
    SpawnSettings settings;
    if (settings.prepare(writeEnd, includingErrors))
      spawned = posix_spawn(&pid, program.c_str(), settings.actions(), settings.attributes(),
                            argv.data(), environ);
  }
  // Only the child writes: with our copy closed, the pipe reports its end once the child
  // (and anything it left holding its output) is gone.
  closeQuietly(writeEnd);
  if (spawned != 0) return notStarted;

  {
    const int flags = fcntl(readEnd, F_GETFL);
    if (flags != -1) fcntl(readEnd, F_SETFL, flags | O_NONBLOCK);
  }

  Child child(pid, clocks);
  // NaN counts as no time at all; there is always one short window.
  const double window = timeout > minimumWindow ? std::min(timeout, longestWindow) : minimumWindow;
  const double start = clocks.uptime();
  if (child.running()) {
    const double deadline = start + window;
    while (clocks.uptime() < deadline) {
      capture.drain();
      // Once the output has ended, only the child's own end is left to wait for.
      if (capture.atEnd())
        child.awaitExit(pollInterval);
      else
        capture.await(pollInterval);
      if (!child.running()) break;
    }
  }

  const bool timedOut = child.running();
  if (timedOut) {
    child.signal(SIGTERM);
    const double graceEnd = clocks.uptime() + terminationGrace;
    while (child.running() && clocks.uptime() < graceEnd) sleepSeconds(pollInterval);
    if (child.running()) child.signal(SIGKILL);
    child.waitForExit();
  }

  capture.drain();
  return Result{timedOut ? -1 : child.status(), repairedUtf8(capture.bytes()), timedOut};
}

}  // namespace

BoundedCommand::Result BoundedCommand::run(const std::string& program,
                                           const std::vector<std::string>& arguments,
                                           double timeout, bool includingErrors,
                                           std::size_t outputLimit, const Clocks& clocks) {
  try {
    return runBounded(program, arguments, timeout, includingErrors, outputLimit, nullptr, clocks);
  } catch (...) {
    // Out of memory at worst; a started child has been killed and reaped on the way out.
    return Result{-1, {}, false};
  }
}

BoundedCommand::Result BoundedCommand::runAs(const Identity& identity, const std::string& program,
                                             const std::vector<std::string>& arguments,
                                             double timeout, bool includingErrors,
                                             std::size_t outputLimit, const Clocks& clocks) {
  try {
    return runBounded(program, arguments, timeout, includingErrors, outputLimit, &identity, clocks);
  } catch (...) {
    return Result{-1, {}, false};
  }
}

}  // namespace zorv
