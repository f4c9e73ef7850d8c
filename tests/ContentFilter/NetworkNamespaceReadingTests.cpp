// The real filter and its rules in a network namespace of the test's own, against bytes an
// ordinary user can make a server read differently from a careless filter: QUIC CRYPTO
// frames that send part of a ClientHello twice, and a request whose first segment is as
// long as a segment without bytes would be. Clients run as `nobody`. The namespace has
// only its loopback and is removed at the end.

#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/FilterInNamespace.hpp"

namespace zorv {
namespace {

using test::Child;
using test::onPath;
using test::run;

class FilterReading : public test::FilterInNamespace {
 protected:
  FilterReading()
      : FilterInNamespace("zorv-reading-test-",
                          {"ip", "iptables-legacy", "ip6tables-legacy", "openssl", "setpriv"},
                          true) {}
};

// A relay the user runs in front of ngtcp2's client sends the part of the ClientHello that
// holds the name a second time: with another name before the real frame or after it, or
// the very same bytes. A server reads one of the copies, and which one differs between
// servers, so while a name is blocked two readings are stopped; the same bytes twice are
// judged as the hello they make. With the rules taken away every one gets its page, so it
// is the filter that stops them.
TEST_F(FilterReading, QuicCryptoBytesSentTwiceDifferentlyAreStoppedAndRepeatsLoad) {
  for (const char* tool : {"gtlsserver", "gtlsclient"})
    if (!onPath(tool))
      GTEST_SKIP() << "needs " << tool << " (Debian's ngtcp2-server and ngtcp2-client)";
  const QuicServers quic = startQuicServers();
  // The client names the host; every name leads to the relay's address.
  ASSERT_TRUE(
      ns->hosts("127.0.0.1 localhost\n127.0.0.3 blocked.example www.blocked.example "
                "fine.example\n::1 v6.blocked.example v6.fine.example\n"));
  const bool ipv6 = hasIpv6();

  struct Attempt {
    std::string label;
    bool loads;
    std::unique_ptr<Child> relay;
    std::unique_ptr<Child> client;
  };
  // Starts the relay and the client behind it, both as nobody.
  const auto start = [&](const std::string& mode, const std::string& name, bool loads) {
    const bool six = name.rfind("v6.", 0) == 0;
    Attempt a{mode + " for " + name, loads, nullptr, nullptr};
    a.relay = std::make_unique<Child>(
        asNobody({ZORV_TEST_QUIC_RELAY, mode, name, six ? "::1" : "127.0.0.3",
                  six ? "::1" : "127.0.0.2", "443"}));
    if (!a.relay->waitFor("\n", 10)) return a;
    const std::string port = a.relay->output().substr(5, a.relay->output().find('\n') - 5);
    // Room for a busy machine where it should load; a stopped one waits in vain.
    const std::string timeout = std::string("--handshake-timeout=") + (loads ? "15s" : "4s");
    a.client = std::make_unique<Child>(asNobody({"gtlsclient", "--exit-on-all-streams-close",
                                                 timeout, name, port, "https://" + name + "/"}),
                                       true);
    return a;
  };
  const auto expectAll = [](std::vector<Attempt>& attempts, const char* when) {
    for (auto& a : attempts) {
      ASSERT_TRUE(a.client) << a.label << ": the relay did not start";
      // The page's HTTP/3 answer, as the client logs it.
      const bool loaded = a.client->waitFor("[:status: 200]", 25, true);
      const std::string& log = a.client->errors();
      EXPECT_EQ(loaded, a.loads) << when << ": " << a.label << "; the client's log ends: "
                                 << log.substr(log.size() > 1500 ? log.size() - 1500 : 0);
      if (a.label.rfind("none", 0) != 0) {
        EXPECT_TRUE(a.relay->waitFor("rewrote", 1)) << when << ": " << a.label;
      }
    }
  };

  std::vector<std::string> names = {"blocked.example", "www.blocked.example", "fine.example"};
  if (ipv6) {
    names.emplace_back("v6.blocked.example");
    names.emplace_back("v6.fine.example");
  }
  // The servers may take a moment to bind.
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    std::vector<Attempt> once;
    once.push_back(start("none", "fine.example", true));
    served =
        once.back().client && once.back().client->waitFor("QUIC handshake has completed", 10, true);
  }
  ASSERT_TRUE(served) << "an allowed name's QUIC handshake did not complete: " << quic.v4->errors();

  std::vector<Attempt> attempts;
  for (const auto& name : names) {
    const bool blocked = name.find("blocked") != std::string::npos;
    for (const char* mode : {"decoy-before", "decoy-after"})
      attempts.push_back(start(mode, name, false));
    attempts.push_back(start("repeat", name, !blocked));
  }
  expectAll(attempts, "with the filter");

  ASSERT_TRUE(applyRules("--print-rule-removal", "removal.sh"));
  std::vector<Attempt> unfiltered;
  for (const auto& name : names)
    for (const char* mode : {"decoy-before", "decoy-after", "repeat"})
      unfiltered.push_back(start(mode, name, true));
  expectAll(unfiltered, "without the filter");
  if (!ipv6) std::cout << "no IPv6 in this namespace: only IPv4 was tried\n";
}

// A request's first segment of 12 bytes under a TCP header without options is exactly as
// long as a segment without bytes under the timestamps' header, which the rules keep in the
// kernel. Without timestamps (and with them) it must still reach the filter: judged from
// its rest alone, a request naming a blocked host would pass. Over IPv4 and IPv6.
TEST_F(FilterReading, ARequestsFirstTwelveBytesAloneAreJudgedWithAndWithoutTimestamps) {
  if (!onPath("sysctl")) GTEST_SKIP() << "needs sysctl";
  std::vector<std::string> addresses{"127.0.0.1"};
  if (hasIpv6()) addresses.emplace_back("::1");
  for (const char* timestamps : {"0", "1"}) {
    ASSERT_EQ(
        run(ns->exec({"sysctl", "-q", "-w", std::string("net.ipv4.tcp_timestamps=") + timestamps}))
            .status,
        0);
    for (const auto& address : addresses) {
      for (const auto& [name, blocked] :
           {std::pair{"blocked.example", true}, std::pair{"fine.example", false}}) {
        // Every write of 12 bytes leaves as a segment of its own, 20 ms apart.
        Child client(
            asNobody({ZORV_TEST_CLIENT, "at", address, "http", name, "80", "12", "20000"}));
        const int status = client.wait();
        const std::string label =
            std::string("timestamps ") + timestamps + " at " + address + " for " + name;
        EXPECT_EQ(client.output(), blocked ? "reset\n" : "ok\n") << label;
        EXPECT_EQ(status, blocked ? 1 : 0) << label;
      }
    }
  }
  if (addresses.size() == 1) std::cout << "no IPv6 in this namespace: only IPv4 was tried\n";
}

}  // namespace
}  // namespace zorv
