// Another user's program on a port a browser meant to take: it answers as a DevTools
// endpoint would, with a tab list of its own making and, to every command, a reply nested a
// million deep. It listens on 127.0.0.1 at a port the kernel picks, and with "both" on ::1
// at the same port too, as Chromium falls back to ::1 when 127.0.0.1 is taken. It prints
// the port, then a line for every connection made to it, and runs until it is killed.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "FakeDevToolsServer.hpp"

namespace {

using zorv::testing::FakeDevToolsServer;

std::unique_ptr<FakeDevToolsServer> squat(bool v6, std::uint16_t port) {
  auto server = std::make_unique<FakeDevToolsServer>(
      std::vector<zorv::testing::FakePage>{{"forged", "https://blocked.example/forged", 1}}, v6,
      port);
  for (const char* method : {"Browser.getWindowForTarget", "Target.attachToTarget",
                             "Target.getTargetInfo", "Page.navigate", "Target.detachFromTarget"})
    server->replace(method, [](int id) {
      return zorv::testing::serverFrame(0x1, zorv::testing::deepReply(id));
    });
  return server;
}

}  // namespace

int main(int argc, char** argv) {
  const bool both = argc > 1 && std::string(argv[1]) == "both";
  std::vector<std::unique_ptr<FakeDevToolsServer>> servers;
  servers.push_back(squat(false, 0));
  if (servers.front()->port() == 0) return 1;
  if (both) servers.push_back(squat(true, servers.front()->port()));
  if (servers.back()->port() == 0) return 1;
  std::printf("%u\n", static_cast<unsigned>(servers.front()->port()));
  std::fflush(stdout);
  for (int told = 0;; ::usleep(20'000)) {
    int connections = 0;
    for (const auto& server : servers) connections += server->connections();
    for (; told < connections; ++told) std::printf("connection\n");
    std::fflush(stdout);
  }
}
