// The real filter on real packets: inside a network namespace of its own, with a local
// web server, the packet rules and ZorvContentFilter reading a lockdown's policy, a
// blocked name fails at once and another name gets its page, however the client writes,
// after a flood, and with files planted at the filter's paths. The namespace has only its
// loopback, so nothing leaves it; it is removed at the end.

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "support/FilterInNamespace.hpp"
#include "zorv/contentfilter/FilterDataProvider.hpp"
#include "zorv/platform/RootPrefix.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;

using test::Child;
using test::curlTimedOut;
using test::Namespace;
using test::onPath;
using test::Result;
using test::run;

// The filter's stated bound with a small policy: about 23 MiB of flow table over a base of
// about 5 MiB. A sanitized build carries shadow memory of its own.
constexpr long maxFilterKiB = 32 * 1024;
#ifdef ZORV_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// The filter in its namespace; the folder of its vendor's settings file is made too, so
// that files can be planted at either of the filter's paths.
class ContentFilterNetwork : public test::FilterInNamespace {
 protected:
  fs::path vendorFile;

  ContentFilterNetwork()
      : FilterInNamespace("zorv-filter-test-",
                          {"ip", "iptables-legacy", "ip6tables-legacy", "curl", "openssl"}, false) {
  }

  void SetUp() override {
    vendorFile = platform::RootPrefix(dir.path())
                     .resolve(std::string_view(FilterDataProvider::vendorConfigurationFile));
    fs::create_directories(vendorFile.parent_path());
    FilterInNamespace::SetUp();
  }

  bool removeRules() { return applyRules("--print-rule-removal", "removal.sh"); }

  Result curlTls(const std::string& name) {
    return run(ns->exec({"curl", "-sS", "-k", "--max-time", "10", "--resolve",
                         name + ":443:127.0.0.1", "https://" + name + "/"}));
  }
  Result curlHttp(const std::string& host) {
    return run(
        ns->exec({"curl", "-sS", "--max-time", "10", "-H", "Host: " + host, "http://127.0.0.1/"}));
  }
  std::vector<std::string> client(std::vector<std::string> args) {
    args.insert(args.begin(), ZORV_TEST_CLIENT);
    return ns->exec(std::move(args));
  }

  // A blocked name fails at once with a reset, an allowed one gets its page.
  void expectFiltered(const char* when) {
    for (const auto& [name, blocked] :
         {std::pair{"blocked.example", true}, std::pair{"www.blocked.example", true},
          std::pair{"fine.example", false}}) {
      for (const Result& result : {curlTls(name), curlHttp(name)}) {
        if (blocked) {
          EXPECT_NE(result.status, 0) << when << ": " << name;
          EXPECT_NE(result.status, curlTimedOut) << when << ": " << name;
        } else {
          EXPECT_EQ(result.status, 0) << when << ": " << name;
          EXPECT_EQ(result.output, "ok\n") << when << ": " << name;
        }
      }
    }
  }

  // Test clients started at once, each to be reset (a blocked name) or to get its request
  // echoed intact.
  struct ClientRun {
    std::string label;
    bool blocked;
    std::unique_ptr<Child> child;
  };
  static void expectResetOrEchoed(std::vector<ClientRun>& runs) {
    for (auto& r : runs) {
      const int status = r.child->wait();
      EXPECT_EQ(r.child->output(), r.blocked ? "reset\n" : "ok\n") << r.label;
      EXPECT_EQ(status, r.blocked ? 1 : 0) << r.label;
    }
  }

  // VmRSS and VmHWM of the filter, in KiB. `ip netns exec` runs the filter in its own
  // process, so the child's process is the filter's.
  std::pair<long, long> filterMemory() const {
    std::ifstream status("/proc/" + std::to_string(filter->pid()) + "/status");
    long rss = -1, peak = -1;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
      if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
    }
    return {rss, peak};
  }
};

TEST_F(ContentFilterNetwork, ALockdownStopsBlockedNamesOverTlsAndHttp) {
  struct Case {
    const char* name;
    std::function<Result()> request;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {"tls allowed", [&] { return curlTls("fine.example"); }, false},
      {"tls blocked", [&] { return curlTls("blocked.example"); }, true},
      {"tls blocked subdomain", [&] { return curlTls("www.blocked.example"); }, true},
      {"http allowed", [&] { return curlHttp("fine.example"); }, false},
      {"http blocked", [&] { return curlHttp("Blocked.Example:80"); }, true},
      // After the blocked ones: stopped connections hold nothing up.
      {"tls allowed again", [&] { return curlTls("other.example"); }, false},
  };
  for (const auto& c : cases) {
    const Result result = c.request();
    if (c.blocked) {
      EXPECT_NE(result.status, 0) << c.name;
      // A reset, not a connection left hanging until curl gives up.
      EXPECT_NE(result.status, curlTimedOut) << c.name;
    } else {
      EXPECT_EQ(result.status, 0) << c.name;
      EXPECT_EQ(result.output, "ok\n") << c.name;
    }
  }
}

// However the first bytes are cut and paced, a blocked name is reset and an allowed one
// gets its request echoed intact. All cases run at once: each waits on holds of its own.
TEST_F(ContentFilterNetwork, NoWritePatternLetsABlockedNameThrough) {
  struct Pattern {
    const char* name;
    std::vector<std::string> args;  // after the mode and the name
    const char* mode;
  };
  const std::vector<Pattern> patterns = {
      {"tls in one write", {"443", "65536", "0"}, "tls"},
      {"tls in 1-byte writes", {"443", "1", "0"}, "tls"},
      {"tls in 1-byte writes 0.5 ms apart", {"443", "1", "500"}, "tls"},
      {"tls in 20-byte writes 20 ms apart", {"443", "20", "20000"}, "tls"},
      {"tls in 60-byte writes 20 ms apart", {"443", "60", "20000"}, "tls"},
      {"http in one write", {"80", "65536", "0"}, "http"},
      {"http in 1-byte writes", {"80", "1", "0"}, "http"},
      {"http in 1-byte writes 0.5 ms apart", {"80", "1", "500"}, "http"},
      {"http in 20-byte writes 20 ms apart", {"80", "20", "20000"}, "http"},
      {"http in 60-byte writes 20 ms apart", {"80", "60", "20000"}, "http"},
      {"http with the host line in the last of 5 writes 20 ms apart", {"80", "20000"}, "host-last"},
  };
  std::vector<ClientRun> runs;
  for (const auto& pattern : patterns) {
    for (const auto& [name, blocked] :
         {std::pair{"blocked.example", true}, std::pair{"fine.example", false}}) {
      std::vector<std::string> args = {pattern.mode, name};
      args.insert(args.end(), pattern.args.begin(), pattern.args.end());
      runs.push_back({std::string(pattern.name) + " to " + name, blocked,
                      std::make_unique<Child>(client(args))});
    }
  }
  expectResetOrEchoed(runs);
}

// A server joins a ClientHello cut into records and reads a request whose lines end in a
// bare LF, whose target is absolute or whose Host header comes twice or folded: the
// filter reads them the same way. Clients run as an ordinary user; a blocked name is
// reset, an allowed one gets its request echoed intact.
TEST_F(ContentFilterNetwork, FramingsAServerAcceptsAreJudgedAsItReadsThem) {
  if (!::getpwnam("nobody")) GTEST_SKIP() << "needs the user nobody";
  struct Framing {
    const char* name;
    std::vector<std::string> args;  // with NAME standing for the name
  };
  const std::vector<Framing> framings = {
      {"records cut 40 bytes in", {"tls-records", "NAME", "443", "40"}},
      {"records cut before the server_name extension", {"tls-records", "NAME", "443", "name-9"}},
      {"records cut inside the name", {"tls-records", "NAME", "443", "name+4"}},
      {"records cut right after the name", {"tls-records", "NAME", "443", "end+0"}},
      {"three records", {"tls-records", "NAME", "443", "40,name+2"}},
      {"records cut after 4 and 6 bytes", {"tls-records", "NAME", "443", "4,6"}},
      {"a record for each byte", {"tls-records", "NAME", "443", "each"}},
      {"an empty record first", {"tls-records", "NAME", "443", "empty"}},
      {"an empty record, then two", {"tls-records", "NAME", "443", "empty,name-1"}},
      {"a browser-sized hello in two records", {"tls-records", "NAME", "443", "browser,800"}},
      {"http with bare line feeds", {"http-form", "lf", "NAME", "80"}},
      {"http with an absolute target", {"http-form", "absolute", "NAME", "80"}},
      {"http with a second host header", {"http-form", "second-host", "NAME", "80"}},
      {"http with a folded host header", {"http-form", "folded", "NAME", "80"}},
  };
  std::vector<ClientRun> runs;
  for (const auto& framing : framings) {
    for (const auto& [name, blocked] :
         {std::pair{"www.blocked.example", true}, std::pair{"fine.example", false}}) {
      std::vector<std::string> args = framing.args;
      for (auto& arg : args)
        if (arg == "NAME") arg = name;
      args.push_back("nobody");
      runs.push_back({std::string(framing.name) + " to " + name, blocked,
                      std::make_unique<Child>(client(args))});
    }
  }
  expectResetOrEchoed(runs);
}

// QUIC with a real client and server, ngtcp2's: a blocked name's handshake never
// completes, an allowed name's does. The client runs as an ordinary user.
TEST_F(ContentFilterNetwork, QuicHandshakesToBlockedNamesNeverComplete) {
  for (const char* tool : {"gtlsserver", "gtlsclient", "setpriv"})
    if (!onPath(tool))
      GTEST_SKIP() << "needs " << tool << " (Debian's ngtcp2-server and ngtcp2-client)";
  if (!::getpwnam("nobody")) GTEST_SKIP() << "needs the user nobody";
  const QuicServers quic = startQuicServers();
  // The client names the host it connects to; the namespace's own hosts file sends every
  // name to the server.
  ASSERT_TRUE(
      ns->hosts("127.0.0.1 localhost\n127.0.0.2 fine.example other.example "
                "blocked.example www.blocked.example\n::1 v6.fine.example v6.blocked.example\n"));
  // Whether the client's handshake completed within its limit of `seconds`.
  const auto handshake = [&](const std::string& name, int seconds) {
    Child client(asNobody({"gtlsclient", "--exit-on-all-streams-close",
                           "--handshake-timeout=" + std::to_string(seconds) + "s", name, "443",
                           "https://" + name + "/"}),
                 true);
    return client.waitFor("QUIC handshake has completed", seconds + 10, true);
  };
  // The server may take a moment to bind.
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    served = handshake("fine.example", 10);
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(served) << "an allowed name's QUIC handshake did not complete: " << quic.v4->errors();
  for (const char* name : {"blocked.example", "www.blocked.example", "v6.blocked.example"})
    EXPECT_FALSE(handshake(name, 3)) << name;
  EXPECT_TRUE(handshake("other.example", 10)) << "after the blocked ones";
  EXPECT_TRUE(handshake("v6.fine.example", 10)) << "over IPv6: " << quic.v6->errors();
}

// TCP packets the rules of `tool` have sent to the queue so far, by their counters.
long queuedTcpPackets(Namespace& ns, const char* tool = "iptables-legacy") {
  const Result listing = run(ns.exec({tool, "-w", "-S", "ZORV_FILTER", "-v"}));
  long packets = 0;
  std::istringstream lines(listing.output);
  for (std::string line; std::getline(lines, line);) {
    const auto counted = line.find(" -c ");
    if (line.find("-p tcp") == std::string::npos || line.find("-j NFQUEUE") == std::string::npos ||
        counted == std::string::npos)
      continue;
    packets += std::stol(line.substr(counted + 4));
  }
  return packets;
}

// The kernel marks new connections itself; only a SYN that may carry bytes, a Fast Open
// one, still goes to the filter. Bytes on the SYN are judged like any first bytes, over TLS
// and HTTP, while ordinary SYNs and other ports never wait on the filter.
TEST_F(ContentFilterNetwork, FastOpenBytesOnTheSynAreJudgedAndOrdinarySynsStayInTheKernel) {
  if (!onPath("sysctl")) GTEST_SKIP() << "needs sysctl";
  // Client and server Fast Open, in this namespace only.
  ASSERT_EQ(run(ns->exec({"sysctl", "-q", "-w", "net.ipv4.tcp_fastopen=3"})).status, 0);
  Child otherPorts(ns->exec({ZORV_TEST_WEB, cert(), key(), "8443", "8080"}));
  ASSERT_TRUE(otherPorts.waitFor("ready", 10));

  const long before = queuedTcpPackets(*ns);
  Child refusals(client({"refused", "127.0.0.2", "443", "200"}));
  ASSERT_EQ(refusals.wait(), 0) << refusals.output();
  EXPECT_EQ(queuedTcpPackets(*ns), before) << "ordinary SYNs reached the queue";

  // The first Fast Open connect only fetches the server's cookie; from then on the first
  // bytes go on the SYN (the client says "ok" only when they did).
  bool cookie = false;
  for (int attempt = 0; attempt < 20 && !cookie; ++attempt) {
    Child warm(client({"fastopen", "http", "fine.example", "80", "65536", "0"}));
    cookie = warm.wait() == 0;
  }
  ASSERT_TRUE(cookie) << "no Fast Open here";
  std::vector<ClientRun> runs;
  for (const auto& [name, blocked] :
       {std::pair{"blocked.example", true}, std::pair{"www.blocked.example", true},
        std::pair{"fine.example", false}}) {
    for (const auto& [mode, port] : {std::pair{"tls", "443"}, std::pair{"http", "80"}})
      runs.push_back(
          {std::string("fast open ") + mode + " to " + name, blocked,
           std::make_unique<Child>(client({"fastopen", mode, name, port, "65536", "0"}))});
    // Ports whose bytes name no host are not looked at, Fast Open or not.
    for (const auto& [mode, port] : {std::pair{"tls", "8443"}, std::pair{"http", "8080"}}) {
      runs.push_back({std::string(mode) + " to port " + port + " for " + name, false,
                      std::make_unique<Child>(client({mode, name, port, "65536", "0"}))});
      runs.push_back(
          {std::string("fast open ") + mode + " to port " + port + " for " + name, false,
           std::make_unique<Child>(client({"fastopen", mode, name, port, "65536", "0"}))});
    }
  }
  expectResetOrEchoed(runs);
  expectFiltered("after Fast Open");
}

// A packet without bytes stays in the kernel until the connection's first bytes have gone:
// connections that open and close without a word put nothing in the queue, over IPv4 and
// IPv6, while the first bytes of each connection still reach the filter and are judged.
TEST_F(ContentFilterNetwork, PacketsWithoutBytesBeforeTheFirstBytesStayInTheKernel) {
  const bool ipv6 = hasIpv6();
  std::vector<std::string> addresses{"127.0.0.1"};
  if (ipv6) addresses.emplace_back("::1");
  const long before = queuedTcpPackets(*ns), before6 = queuedTcpPackets(*ns, "ip6tables-legacy");
  for (const std::string& address : addresses) {
    for (const char* port : {"443", "80"}) {
      Child quiet(client({"connect-time", address, port, "100"}));
      EXPECT_EQ(quiet.wait(), 0) << address << " port " << port;
    }
  }
  EXPECT_EQ(queuedTcpPackets(*ns), before) << "packets without bytes reached the queue";
  EXPECT_EQ(queuedTcpPackets(*ns, "ip6tables-legacy"), before6)
      << "packets without bytes reached the queue over IPv6";

  std::vector<ClientRun> runs;
  for (const std::string& address : addresses) {
    for (const auto& [name, blocked] :
         {std::pair{"blocked.example", true}, std::pair{"fine.example", false}}) {
      for (const auto& [mode, port] : {std::pair{"tls", "443"}, std::pair{"http", "80"}})
        runs.push_back(
            {std::string(mode) + " to " + name + " at " + address, blocked,
             std::make_unique<Child>(client({"at", address, mode, name, port, "1", "0"}))});
    }
  }
  expectResetOrEchoed(runs);
  EXPECT_GT(queuedTcpPackets(*ns), before);
  if (ipv6)
    EXPECT_GT(queuedTcpPackets(*ns, "ip6tables-legacy"), before6);
  else
    std::cout << "no IPv6 in this namespace: only IPv4 was tried\n";
}

// Connections refused by the far end never send a byte: they cost the filter nothing, so
// a flood of them neither fills its memory nor lets a blocked name through.
TEST_F(ContentFilterNetwork, AFloodOfRefusedConnectsByAnUnprivilegedUserChangesNothing) {
  if (!::getpwnam("nobody")) GTEST_SKIP() << "needs the user nobody";
  // Nothing listens on this address: every SYN to port 443 is refused by a reset.
  Child flood(client({"refused", "127.0.0.2", "443", "66000", "nobody"}));
  ASSERT_EQ(flood.wait(), 0) << flood.output();
  EXPECT_EQ(flood.output(), "66000 refused\n");
  expectFiltered("after the flood");
  const auto [rss, peak] = filterMemory();
  std::cout << "filter after 66,000 refused connects: VmRSS " << rss << " KiB, VmHWM " << peak
            << " KiB\n";
  RecordProperty("filterVmHWMKiB", std::to_string(peak));
  ASSERT_GT(peak, 0);
  // The stated bound: the flow table's limits over the process's base.
  if (!sanitized) {
    EXPECT_LT(peak, maxFilterKiB);
  }
}

// Many connections at once, their SYNs and then their first bytes reaching the filter
// many to a wakeup: each gets its own verdict, every allowed one its echo and every
// blocked one a reset, none left waiting.
TEST_F(ContentFilterNetwork, EveryConnectionOfABurstGetsItsVerdict) {
  Child blocked(client({"burst", "blocked.example", "80", "256"}));
  Child allowed(client({"burst", "fine.example", "80", "256"}));
  EXPECT_EQ(blocked.wait(), 0);
  EXPECT_EQ(blocked.output(), "0 echoed, 256 reset, 0 failed\n");
  EXPECT_EQ(allowed.wait(), 0);
  EXPECT_EQ(allowed.output(), "256 echoed, 0 reset, 0 failed\n");
  expectFiltered("after the bursts");
}

// A filter that falls behind (stopped here, so that the queue's 8,192 places fill for
// sure, with Fast Open SYNs, the SYNs the rules queue) must not let a connection past
// unseen: a packet the queue let through would go on unjudged. Its first bytes are dropped
// instead, sent again, and judged once the filter catches up.
TEST_F(ContentFilterNetwork, AFullQueueLetsNoConnectionPastTheFilter) {
  if (!::getpwnam("nobody")) GTEST_SKIP() << "needs the user nobody";
  ASSERT_EQ(::kill(filter->pid(), SIGSTOP), 0);
  Child flood(client({"pending", "127.0.0.2", "443", "9000", "nobody"}));
  const bool filled = flood.waitFor("pending", 30);
  Child blocked(ns->exec({"curl", "-sS", "-k", "--max-time", "15", "--resolve",
                          "blocked.example:443:127.0.0.1", "https://blocked.example/"}));
  // By then the blocked name's first packets have met the full queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::kill(filter->pid(), SIGCONT), 0);
  ASSERT_TRUE(filled) << flood.output();
  const int status = blocked.wait();
  EXPECT_NE(status, 0) << "the blocked name loaded: " << blocked.output();
  EXPECT_NE(status, curlTimedOut);
  expectFiltered("after the queue drained");
}

// What every connection pays for the filter: the median connect time with its rules and
// without, in the same run, to a served port and to a refused one.
TEST_F(ContentFilterNetwork, ConnectOverheadIsMeasured) {
  const auto measure = [&](const char* address, const char* port) {
    Child timing(client({"connect-time", address, port, "300"}));
    EXPECT_EQ(timing.wait(), 0) << address;
    return timing.output().empty() ? -1.0 : std::stod(timing.output());
  };
  const double served = measure("127.0.0.1", "443"), refused = measure("127.0.0.2", "443");
  ASSERT_TRUE(removeRules());
  const double servedBare = measure("127.0.0.1", "443"), refusedBare = measure("127.0.0.2", "443");
  std::cout << "median connect: served " << served << " µs with the filter, " << servedBare
            << " µs without; refused " << refused << " µs with, " << refusedBare << " µs without\n";
  RecordProperty("connectServedWithFilterUs", std::to_string(served));
  RecordProperty("connectServedWithoutFilterUs", std::to_string(servedBare));
}

// A FIFO planted at either path, then taken away: the filter never waits on it, allowed
// names load within 3 s and blocked ones stay stopped by the policy it last verified.
TEST_F(ContentFilterNetwork, APlantedFifoHoldsNothingUp) {
  expectFiltered("before");  // the policy is verified
  for (const fs::path& path : {policyFile, vendorFile}) {
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    const Result allowed = curlTls("fine.example");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(allowed.status, 0) << path;
    EXPECT_LT(seconds, 3.0) << path;
    expectFiltered(path.c_str());
    fs::remove(path);
    expectFiltered("after the FIFO is gone");
  }
}

// A policy past the size the filter reads is no policy: the one it last verified stays in
// force, and connections pay nothing for the file.
TEST_F(ContentFilterNetwork, AHugePolicyLeavesTheLastPolicyInForce) {
  expectFiltered("before");
  // It would block every name here, were it read.
  std::string huge = test::lockdownPolicy(clocks, {"blocked.example", "fine.example", "example"});
  huge.resize(50 * 1000 * 1000, ' ');
  zorv::testing::writeText(policyFile, huge);
  const auto start = std::chrono::steady_clock::now();
  expectFiltered("with a 50 MB policy");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 3.0);
  const auto [rss, peak] = filterMemory();
  std::cout << "filter with a 50 MB policy: VmRSS " << rss << " KiB, VmHWM " << peak << " KiB\n";
  if (!sanitized) {
    EXPECT_LT(peak, maxFilterKiB);
  }
}

}  // namespace
}  // namespace zorv
