// A stand-in for a blocked application: it waits, and when SIGTERM comes it writes who sent
// it ("<sender pid>\n") to the file named by its first argument and ends. It ends by itself
// after two minutes, so a test that fails never leaves it behind for long.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

const char* markerPath = nullptr;

void onTerminate(int, siginfo_t* info, void*) {
  char text[32];
  int length = 0;
  // Only what a signal handler may call: no stdio.
  char digits[16];
  int count = 0;
  long sender = info->si_pid;
  do {
    digits[count++] = static_cast<char>('0' + sender % 10);
    sender /= 10;
  } while (sender > 0 && count < 15);
  while (count > 0) text[length++] = digits[--count];
  text[length++] = '\n';
  const int fd = ::open(markerPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(fd, text, static_cast<size_t>(length));
    ::close(fd);
  }
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MARKER\n", argv[0]);
    return 2;
  }
  markerPath = argv[1];
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = onTerminate;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGTERM, &action, nullptr) != 0) return 1;
  for (int i = 0; i < 120; ++i) ::sleep(1);
  return 0;
}
