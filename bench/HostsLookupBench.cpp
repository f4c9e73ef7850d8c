// What a lockdown's hosts block costs every other program on the machine: glibc's files
// backend opens and parses /etc/hosts on every lookup, so a name the block does not hold
// (nearly every name a program looks up) pays for reading the whole block first. Each
// figure is a getaddrinfo of such a name against a hosts file with a block of N sites, as
// the daemon writes it; N = 0, the machine's own lines alone, is the floor.
//
// The lookups see a hosts file and an nsswitch.conf ("hosts: files") of the bench's own,
// bind-mounted over the machine's in a mount namespace of its own: the machine's files are
// never touched, and no lookup leaves the machine. It needs root (or a user namespace) for
// that; without it the bench says so and exits 1.

#include <benchmark/benchmark.h>
#include <netdb.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "BenchRecords.hpp"
#include "zorv/ZorvBlockCore.hpp"

namespace {

std::string scratch;

// The machine's usual lines, then the block: what the resolver reads on every lookup.
std::string hostsText(std::size_t sites) {
  const std::string base =
      "127.0.0.1\tlocalhost\n127.0.1.1\tthis-machine\n::1\tlocalhost ip6-localhost "
      "ip6-loopback\nff02::1\tip6-allnodes\nff02::2\tip6-allrouters\n";
  if (sites == 0) return base;
  return zorv::Hosts::apply(base, zorv::Hosts::stanza(zorv::bench::plainSites(sites)));
}

bool writeFile(const std::string& path, const std::string& text) {
  // Truncated in place: the bind mount holds this inode, not the name.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

bool ownHostsFiles() {
  char folder[] = "/tmp/zorv-hosts-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return false;
  scratch = folder;
  if (!writeFile(scratch + "/hosts", hostsText(0)) ||
      !writeFile(scratch + "/nsswitch.conf", "hosts: files\n"))
    return false;
  if (::unshare(CLONE_NEWNS) != 0) {
    std::fprintf(stderr, "hosts bench: no mount namespace of its own (%s); run it as root\n",
                 std::strerror(errno));
    return false;
  }
  // Nothing mounted here may reach the machine's own namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const char* name : {"hosts", "nsswitch.conf"}) {
    const std::string file = scratch + "/" + name;
    const std::string target = std::string("/etc/") + name;
    if (::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      std::fprintf(stderr, "hosts bench: cannot bind %s over %s (%s)\n", file.c_str(),
                   target.c_str(), std::strerror(errno));
      return false;
    }
  }
  return true;
}

void BM_LookupOfANameOutsideTheBlock(benchmark::State& state) {
  const auto sites = static_cast<std::size_t>(state.range(0));
  if (!writeFile(scratch + "/hosts", hostsText(sites))) {
    state.SkipWithError("cannot write the bench's hosts file");
    return;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  int answer = 0;
  for (auto _ : state) {
    addrinfo* found = nullptr;
    answer = ::getaddrinfo("not-in-the-block.example", "443", &hints, &found);
    if (found != nullptr) ::freeaddrinfo(found);
    benchmark::DoNotOptimize(answer);
  }
  // The name is in no file and files are all the resolver may ask: found nowhere.
  if (answer != EAI_NONAME) state.SkipWithError("the lookup did not stay in the hosts file");
}
BENCHMARK(BM_LookupOfANameOutsideTheBlock)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(20000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!ownHostsFiles()) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* name : {"hosts", "nsswitch.conf"}) {
    ::umount2((std::string("/etc/") + name).c_str(), MNT_DETACH);
    ::unlink((scratch + "/" + name).c_str());
  }
  ::rmdir(scratch.c_str());
  return 0;
}
