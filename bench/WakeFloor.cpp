// The floor of the daemon, measured from outside beside it (bench/daemon-cost.sh): a process
// that does nothing but wake on a 1-second timer, and, when given files, make the calls a tick
// must make on them. Each `--stat` path is looked at by a stat every second, as a tick looks
// at files that have settled. `--checkpoint PATH` writes, every tenth second, `--bytes` bytes
// (245 unless told) to PATH as the ledger writes its checkpoint (a fresh file beside it,
// written, flushed, renamed over PATH, the folder flushed) and reads PATH back whole the
// second after, as a tick reads a file that changed. The older floors remain for comparison:
// each `--missing` path is opened and found absent, each `--read` file opened and read whole,
// every second. Runs until it is killed.
//
// Usage: ZorvWakeFloor [--stat PATH]... [--checkpoint PATH [--bytes N]]
//                      [--missing PATH]... [--read PATH]...

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

char buffer[16384];

// With `identity`, the status a later stat is compared with is taken from the open file.
void readWhole(const std::string& path, bool identity) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat info {};
  if (identity) (void)::fstat(fd, &info);
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  ::close(fd);
}

void writeFlushedAndRenamed(const std::string& target, const std::string& bytes) {
  const std::string temporary = target + ".floor-temporary";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written =
      ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  (void)::fsync(fd);
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) return;
  const std::string folder = target.substr(0, target.find_last_of('/') + 1);
  const int directory =
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (directory < 0) return;
  (void)::fsync(directory);
  ::close(directory);
}

int usage() {
  std::fprintf(stderr,
               "usage: ZorvWakeFloor [--stat PATH]... [--checkpoint PATH [--bytes N]] "
               "[--missing PATH]... [--read PATH]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> stats, missing, read;
  std::string checkpoint;
  long bytes = 245;
  if (argc % 2 != 1) return usage();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--stat") == 0)
      stats.emplace_back(argv[i + 1]);
    else if (std::strcmp(argv[i], "--checkpoint") == 0)
      checkpoint = argv[i + 1];
    else if (std::strcmp(argv[i], "--bytes") == 0)
      bytes = std::strtol(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--missing") == 0)
      missing.emplace_back(argv[i + 1]);
    else if (std::strcmp(argv[i], "--read") == 0)
      read.emplace_back(argv[i + 1]);
    else
      return usage();
  }
  if (bytes < 1 || bytes > 1 << 20) return usage();
  const std::string checkpointBytes(static_cast<std::size_t>(bytes), 'x');
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  for (unsigned long second = 1;; ++second) {
    ++next.tv_sec;
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
    }
    for (const auto& path : stats) {
      struct stat info {};
      (void)::stat(path.c_str(), &info);
    }
    if (!checkpoint.empty() && second % 10 == 0)
      writeFlushedAndRenamed(checkpoint, checkpointBytes);
    if (!checkpoint.empty() && second % 10 == 1 && second > 1) readWhole(checkpoint, true);
    for (const auto& path : missing) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    for (const auto& path : read) readWhole(path, false);
  }
}
