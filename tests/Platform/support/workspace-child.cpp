// A stand-in application for the workspace tests, copied into their bundles. It writes one
// byte to standard output once it is set up, then waits to be signalled; it dies with
// the test that started it.
//
//   workspace-child wait            waits
//   workspace-child trap MARKER     on SIGTERM writes "terminated" to MARKER and exits 0
//   workspace-child ignore          ignores SIGTERM
//   workspace-child linger MS       on SIGTERM waits MS milliseconds, then exits 0
//   workspace-child become UID      on a byte from standard input takes UID as all its
//                                   user ids, answers with a byte, waits
//   workspace-child exec PATH ARG…  on a byte from standard input runs PATH with ARG…

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

const char* marker = nullptr;
volatile sig_atomic_t askedToEnd = 0;

void onAskedToEnd(int) { askedToEnd = 1; }

void onTerminate(int) {
  const int fd = ::open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const char text[] = "terminated";
    [[maybe_unused]] const ssize_t ignored = ::write(fd, text, sizeof text - 1);
    ::close(fd);
  }
  ::_exit(0);
}

void ready() {
  const char byte = 'r';
  if (::write(STDOUT_FILENO, &byte, 1) != 1) ::_exit(3);
}

void awaitByte() {
  char byte = 0;
  if (::read(STDIN_FILENO, &byte, 1) != 1) ::_exit(4);
}

[[noreturn]] void waitForever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return 5;  // the test is already gone
  if (argc < 2) return 2;
  const char* mode = argv[1];

  if (std::strcmp(mode, "wait") == 0) {
    ready();
    waitForever();
  }
  if (std::strcmp(mode, "trap") == 0 && argc == 3) {
    marker = argv[2];
    struct sigaction action {};
    action.sa_handler = onTerminate;
    ::sigaction(SIGTERM, &action, nullptr);
    ready();
    waitForever();
  }
  if (std::strcmp(mode, "ignore") == 0) {
    ::signal(SIGTERM, SIG_IGN);
    ready();
    waitForever();
  }
  if (std::strcmp(mode, "linger") == 0 && argc == 3) {
    const auto milliseconds = std::strtoul(argv[2], nullptr, 10);
    struct sigaction action {};
    action.sa_handler = onAskedToEnd;
    ::sigaction(SIGTERM, &action, nullptr);
    ready();
    while (!askedToEnd) ::pause();
    ::usleep(static_cast<useconds_t>(milliseconds * 1000));
    return 0;
  }
  if (std::strcmp(mode, "become") == 0 && argc == 3) {
    const auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
    ready();
    awaitByte();
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) return 6;
    // A change of ids clears the parent-death signal.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ready();
    waitForever();
  }
  if (std::strcmp(mode, "exec") == 0 && argc >= 3) {
    ready();
    awaitByte();
    ::execv(argv[2], argv + 2);
    return 7;
  }
  return 2;
}
