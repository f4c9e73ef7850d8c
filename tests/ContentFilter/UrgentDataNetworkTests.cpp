// TCP urgent data on real packets, with the real filter and its rules in a namespace of the
// test's own and the local web server, which reads its streams as every ordinary server
// does, urgent data left out. The clients run as nobody under a preloaded shim that sends
// one urgent byte: the test's own client, which checks that the server read its bytes
// intact, and stock curl. While a name is blocked, urgent data before a connection is
// judged stops it, whatever name it carries; urgent data after the verdict changes
// nothing; once no name is blocked, every such connection loads with its bytes intact.

#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ReachableProgram.hpp"
#include "support/FilterInNamespace.hpp"
#include "zorv/blocking/FilterPolicy.hpp"

namespace zorv {
namespace {

using test::Child;
using test::curlTimedOut;
using test::run;

// Where the shim puts the urgent byte in a connection's first write: `at` bytes in, counted
// from the end of `after` when that is given. `beforeVerdict`: whether the filter has yet to
// judge the connection when the byte comes.
struct Position {
  std::string name;
  std::string after;
  int at = 0;
  bool beforeVerdict = true;
};

std::vector<Position> tlsPositions(const std::string& host) {
  return {{"at the start of the ClientHello", "", 0, true},
          {"in the middle of the ClientHello", "", 60, true},
          {"inside the server name", host.substr(0, 5), 0, true},
          // The bytes before it name the host: the connection is judged on them.
          {"right after the server name", host, 0, false}};
}

std::vector<Position> httpPositions(const std::string& host) {
  return {{"at the start of the request", "", 0, true},
          {"inside the request line", "GET /", 0, true},
          {"inside the Host header", "Host: " + host.substr(0, 4), 0, true},
          // A request is judged once its header block has ended, and a server that reads
          // no further leaves an urgent byte after it unread (and resets the connection
          // when it closes): there is no place after the verdict to try.
          {"after the Host header", "Accept: ", 0, true}};
}

class UrgentDataNetwork : public test::FilterInNamespace {
 protected:
  bool ipv6 = false;
  // The clients load it as nobody, who may not reach the build (a checkout in root's home).
  zorv::testing::ReachableProgram shim{ZORV_URGENT_SHIM};

  UrgentDataNetwork()
      : FilterInNamespace(
            "zorv-urgent-test-",
            {"ip", "iptables-legacy", "ip6tables-legacy", "curl", "openssl", "setpriv"}, true) {}

  void SetUp() override {
    FilterInNamespace::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ipv6 =
        run(ns->exec({"curl", "-sS", "-g", "--max-time", "10", "http://[::1]/"})).output == "ok\n";
  }

  // A lockdown of "blocked.example", or none at all (the policy of a daemon with no session).
  void writePolicy(bool lockdown) {
    zorv::testing::writeText(
        policyFile, lockdown ? test::lockdownPolicy(clocks, {"blocked.example"})
                             : FilterPolicy{std::nullopt, false, clocks.bootId(), 0}.encoded());
  }

  std::vector<std::string> addresses() const {
    if (!ipv6) return {"127.0.0.1"};
    // A mapped address leaves an IPv6 socket as IPv4.
    return {"127.0.0.1", "::1", "::ffff:127.0.0.1"};
  }

  // `command` as nobody, with the shim putting an urgent byte at `where`.
  std::vector<std::string> withUrgentByte(const Position& where,
                                          const std::vector<std::string>& command) const {
    std::vector<std::string> args = {"env",
                                     "LD_PRELOAD=" + shim.string(),
                                     "ZORV_URGENT_AFTER=" + where.after,
                                     "ZORV_URGENT_AT=" + std::to_string(where.at),
                                     "setpriv",
                                     "--reuid=nobody",
                                     "--regid=nogroup",
                                     "--clear-groups"};
    args.insert(args.end(), command.begin(), command.end());
    return ns->exec(std::move(args));
  }

  struct ClientRun {
    std::string label;
    bool loads;
    bool curl;
    std::unique_ptr<Child> child;
  };

  // The test's client, for TLS or HTTP: it says "ok" only when the server echoed the very
  // bytes it sent (for TLS, after a handshake the server completed on its ClientHello).
  void startClients(std::vector<ClientRun>& runs, bool lockdown) {
    for (const std::string& address : addresses()) {
      for (const std::string host : {"blocked.example", "fine.example"}) {
        const bool blocked = lockdown && host == "blocked.example";
        for (const auto& [mode, port, positions] :
             {std::tuple{"tls", "443", tlsPositions(host)},
              std::tuple{"http", "80", httpPositions(host)}}) {
          for (const Position& where : positions) {
            const bool loads = !blocked && !(lockdown && where.beforeVerdict);
            runs.push_back(
                {std::string(mode) + " to " + host + " at " + address + ", " + where.name, loads,
                 false,
                 std::make_unique<Child>(withUrgentByte(where, {ZORV_TEST_CLIENT, "at", address,
                                                                mode, host, port, "65536", "0"}),
                                         true)});
          }
        }
      }
    }
  }

  // Stock curl, over TLS and HTTP, to IPv4 and IPv6.
  void startCurls(std::vector<ClientRun>& runs, bool lockdown) {
    for (const std::string& address : addresses()) {
      if (address.rfind("::ffff:", 0) == 0) continue;
      const std::string bracketed =
          address.find(':') != std::string::npos ? "[" + address + "]" : address;
      for (const std::string host : {"blocked.example", "fine.example"}) {
        const bool blocked = lockdown && host == "blocked.example";
        const std::vector<std::pair<Position, std::vector<std::string>>> requests = {
            {tlsPositions(host)[0],
             {"curl", "-sS", "-k", "--max-time", "10", "--resolve", host + ":443:" + bracketed,
              "https://" + host + "/"}},
            {tlsPositions(host)[3],
             {"curl", "-sS", "-k", "--max-time", "10", "--resolve", host + ":443:" + bracketed,
              "https://" + host + "/"}},
            {httpPositions(host)[0],
             {"curl", "-sS", "-g", "--max-time", "10", "-H", "Host: " + host,
              "http://" + bracketed + "/"}},
            {httpPositions(host)[2],
             {"curl", "-sS", "-g", "--max-time", "10", "-H", "Host: " + host,
              "http://" + bracketed + "/"}},
        };
        for (const auto& [where, command] : requests) {
          const bool loads = !blocked && !(lockdown && where.beforeVerdict);
          runs.push_back(
              {"curl " + command.back() + " for " + host + " at " + address + ", " + where.name,
               loads, true, std::make_unique<Child>(withUrgentByte(where, command), true)});
        }
      }
    }
  }

  static void expectOutcomes(std::vector<ClientRun>& runs) {
    for (auto& r : runs) {
      const int status = r.child->wait();
      EXPECT_TRUE(r.child->waitFor("zorv-urgent-shim: sending", 5, true))
          << r.label << ": no urgent byte was sent: " << r.child->errors();
      if (r.curl && r.loads) {
        EXPECT_EQ(status, 0) << r.label << ": " << r.child->errors();
        EXPECT_EQ(r.child->output(), "ok\n") << r.label;
      } else if (r.curl) {
        EXPECT_NE(status, 0) << r.label << " loaded";
        // A reset, not a connection left hanging until curl gives up.
        EXPECT_NE(status, curlTimedOut) << r.label;
      } else {
        EXPECT_EQ(r.child->output(), r.loads ? "ok\n" : "reset\n") << r.label;
        EXPECT_EQ(status, r.loads ? 0 : 1) << r.label;
      }
    }
  }
};

TEST_F(UrgentDataNetwork, UrgentDataBeforeTheVerdictIsStoppedWhileANameIsBlocked) {
  std::vector<ClientRun> runs;
  startClients(runs, true);
  startCurls(runs, true);
  expectOutcomes(runs);
  if (!ipv6) std::cout << "no IPv6 in this namespace: only IPv4 was tried\n";
}

TEST_F(UrgentDataNetwork, WithNoNameBlockedUrgentDataLoadsWithItsBytesIntact) {
  writePolicy(false);
  std::vector<ClientRun> runs;
  startClients(runs, false);
  startCurls(runs, false);
  expectOutcomes(runs);
}

}  // namespace
}  // namespace zorv
