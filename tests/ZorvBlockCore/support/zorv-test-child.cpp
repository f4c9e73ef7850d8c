// A child for the bounded-command tests. Its arguments are a small script of steps run
// in order, so one program covers every kind of child a test needs:
//   out TEXT      write TEXT to standard output
//   err TEXT      write TEXT to standard error
//   bytes N       write N bytes of "x" to standard output
//   args          write every remaining argument on a line of its own, then stop
//   fds           write the open descriptors above 2, one a line
//   ignore-term   ignore SIGTERM from now on
//   sleep S       sleep S seconds
//   kill-self N   end by signal N
//   exit N        exit with status N

#include <dirent.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(120);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void writeText(int fd, const std::string& text) { writeAll(fd, text.data(), text.size()); }

void sleepFor(double seconds) {
  timespec interval{static_cast<time_t>(seconds),
                    static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
  while (nanosleep(&interval, &interval) == -1 && errno == EINTR) {
  }
}

void writeOpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) std::_Exit(121);
  const int own = dirfd(dir);
  std::string list;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != own) list += std::string(entry->d_name) + "\n";
  }
  closedir(dir);
  writeText(1, list);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const auto operand = [&]() -> std::string {
      if (i + 1 >= argc) std::_Exit(122);
      return argv[++i];
    };
    if (step == "out") {
      writeText(1, operand());
    } else if (step == "err") {
      writeText(2, operand());
    } else if (step == "bytes") {
      std::size_t remaining = std::stoull(operand());
      const std::string chunk(8192, 'x');
      while (remaining > 0) {
        const std::size_t n = remaining < chunk.size() ? remaining : chunk.size();
        writeAll(1, chunk.data(), n);
        remaining -= n;
      }
    } else if (step == "args") {
      for (++i; i < argc; ++i) writeText(1, std::string(argv[i]) + "\n");
    } else if (step == "fds") {
      writeOpenDescriptors();
    } else if (step == "ignore-term") {
      signal(SIGTERM, SIG_IGN);
    } else if (step == "sleep") {
      sleepFor(std::stod(operand()));
    } else if (step == "kill-self") {
      const int number = std::stoi(operand());
      signal(number, SIG_DFL);
      raise(number);
      std::_Exit(123);
    } else if (step == "exit") {
      return std::stoi(operand());
    } else {
      std::_Exit(124);
    }
  }
  return 0;
}
