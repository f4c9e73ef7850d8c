// The floor of the idle daemon, measured from outside beside it (bench/daemon-cost.sh): a
// process that does nothing but wake on a 1-second timer, and, when given files, look at
// them as an idle tick must: each `--missing` path is opened and found absent, each
// `--read` file is opened and read whole. Runs until it is killed.
//
// Usage: ZorvWakeFloor [--missing PATH]... [--read PATH]...

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> missing, read;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--missing") == 0)
      missing.emplace_back(argv[i + 1]);
    else if (std::strcmp(argv[i], "--read") == 0)
      read.emplace_back(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: ZorvWakeFloor [--missing PATH]... [--read PATH]...\n");
      return 2;
    }
  }
  char buffer[16384];
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    ++next.tv_sec;
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
    }
    for (const auto& path : missing) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    for (const auto& path : read) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) continue;
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
      ::close(fd);
    }
  }
}
