// TCP urgent data on real packets, with the real filter and its rules in a namespace of the
// test's own and the local web server, which reads its streams as every ordinary server
// does, urgent data left out. The clients run as nobody under a preloaded shim that sends
// one urgent byte: the test's own client, which checks that the server read its bytes
// intact, and stock curl. While a name is blocked, urgent data before a connection is
// judged stops it, whatever name it carries; urgent data after the verdict changes
// nothing; once no name is blocked, every such connection loads with its bytes intact.

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "../ZorvBlockCore/support/StorageTestSupport.hpp"
#include "support/NetworkNamespace.hpp"
#include "zorv/blocking/FilterPolicy.hpp"
#include "zorv/contentfilter/FilterDataProvider.hpp"
#include "zorv/platform/RootPrefix.hpp"
#include "zorv/record/Clocks.hpp"
#include "zorv/shared/HelperConstants.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;

using test::Child;
using test::makeTestCertificate;
using test::Namespace;
using test::onPath;
using test::Result;
using test::run;

constexpr int curlTimedOut = 28;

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

class UrgentDataNetwork : public ::testing::Test {
 protected:
  std::unique_ptr<Namespace> ns;
  zorv::testing::TemporaryDirectory dir;
  SystemClocks clocks;
  fs::path policyFile;
  std::unique_ptr<Child> server;
  std::unique_ptr<Child> filter;
  bool ipv6 = false;
  const std::string queue = "7366";

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    for (const char* tool :
         {"ip", "iptables-legacy", "ip6tables-legacy", "curl", "openssl", "setpriv"})
      if (!onPath(tool)) GTEST_SKIP() << "needs " << tool;
    if (!::getpwnam("nobody")) GTEST_SKIP() << "needs the user nobody";
    ns = std::make_unique<Namespace>("zorv-urgent-test-" + std::to_string(::getpid()));
    if (!ns->created()) GTEST_SKIP() << "cannot create a network namespace here";

    const platform::RootPrefix root(dir.path());
    policyFile = root.resolve(std::string_view(
        HelperConstants::phaseNoteDir(processHomeDirectory()) + "/filter-policy.json"));
    fs::create_directories(policyFile.parent_path());
    writePolicy(true);

    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    ASSERT_TRUE(makeTestCertificate(cert, key));
    server = std::make_unique<Child>(ns->exec({ZORV_TEST_WEB, cert, key, "443", "80"}));
    ASSERT_TRUE(server->waitFor("ready", 10)) << "the local web server did not start";

    const Result rules = run({ZORV_CONTENT_FILTER, "--print-rules", "--queue", queue});
    {
      std::ofstream out(dir / "rules.sh");
      out << rules.output;
    }
    if (rules.status != 0 || run(ns->exec({"sh", "-e", (dir / "rules.sh").string()})).status != 0)
      GTEST_SKIP() << "the packet queue rules cannot be loaded here";
    filter = std::make_unique<Child>(
        ns->exec({ZORV_CONTENT_FILTER, "--root", dir.path().string(), "--queue", queue}), true);
    if (!filter->waitFor("listening on packet queue", 10, true)) {
      if (filter->errors().find("Zorv filter: cannot") != std::string::npos)
        GTEST_SKIP() << "no netfilter queue here: " << filter->errors();
      FAIL() << "the filter did not start: " << filter->errors();
    }
    ipv6 =
        run(ns->exec({"curl", "-sS", "-g", "--max-time", "10", "http://[::1]/"})).output == "ok\n";
  }

  // A lockdown of "blocked.example", or none at all (the policy of a daemon with no session).
  void writePolicy(bool lockdown) {
    LockdownState state;
    const Date now = clocks.wall();
    state.endsAt = now + 3600;
    state.startedAt = now;
    state.anchor = ExpiryAnchor{now, clocks.continuous()};
    state.domains = {"blocked.example"};
    const FilterPolicy policy = lockdown ? FilterPolicy{state, true, clocks.bootId(), 0}
                                         : FilterPolicy{std::nullopt, false, clocks.bootId(), 0};
    zorv::testing::writeText(policyFile, policy.encoded());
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
                                     std::string("LD_PRELOAD=") + ZORV_URGENT_SHIM,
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
