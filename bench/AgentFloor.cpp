// The floors of the agent, measured from outside beside it (bench/agent-cost.sh). Runs until
// it is killed.
//
//   --rest SOCKET  what the agent at rest cannot do without: wake every 0.4 s, and every
//                  2 s make one call on the daemon's socket (connect, send a status request,
//                  read until the daemon closes; it refuses this client, which costs it
//                  no less).
//   --enforce      what the agent's launch looks cannot do without: list /proc four times a
//                  second and read the executable link of each process not seen before.
//
// Usage: ZorvAgentFloor --rest SOCKET | --enforce

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

void sleepUntil(timespec& next, long stepNs) {
  next.tv_nsec += stepNs;
  while (next.tv_nsec >= 1'000'000'000) {
    next.tv_nsec -= 1'000'000'000;
    ++next.tv_sec;
  }
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
  }
}

void call(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string body = R"({"arguments":[],"selector":"statusWithTimingWithReply:"})";
    std::string frame;
    for (int shift = 0; shift < 32; shift += 8)
      frame.push_back(static_cast<char>(body.size() >> shift));
    frame += body;
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[65536];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }
  ::close(fd);
}

// pid to its /proc entry's inode, for the processes of the last listing.
std::unordered_map<long, std::uint64_t> seen;

void look() {
  DIR* dir = ::opendir("/proc");
  if (!dir) return;
  std::unordered_map<long, std::uint64_t> now;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const long pid = std::strtol(entry->d_name, nullptr, 10);
    now.emplace(pid, entry->d_ino);
    const auto at = seen.find(pid);
    if (at != seen.end() && at->second == entry->d_ino) continue;
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/%ld/exe", pid);
    (void)::readlink(link, target, sizeof target);
  }
  ::closedir(dir);
  seen.swap(now);
}

}  // namespace

int main(int argc, char** argv) {
  const bool rest = argc == 3 && std::strcmp(argv[1], "--rest") == 0;
  const bool enforce = argc == 2 && std::strcmp(argv[1], "--enforce") == 0;
  if (!rest && !enforce) {
    std::fprintf(stderr, "usage: ZorvAgentFloor --rest SOCKET | --enforce\n");
    return 2;
  }
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  for (long wake = 0;; ++wake) {
    if (rest) {
      sleepUntil(next, 400'000'000);
      if (wake % 5 == 0) call(argv[2]);
    } else {
      sleepUntil(next, 250'000'000);
      look();
    }
  }
}
