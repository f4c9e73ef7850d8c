// The real filter on real packets, reading plain HTTP requests the way servers split them:
// in a network namespace of the test's own, with the local web server, the packet rules
// and ZorvContentFilter enforcing a lockdown of "blocked.example", requests written by an
// ordinary user (nobody) over IPv4 and IPv6. A blocked name is reset however the request
// line is split and wherever in the head its Host header lies; an allowed one is echoed
// intact; a head that never ends is stopped.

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

class HttpRequestNetwork : public test::FilterInNamespace {
 protected:
  HttpRequestNetwork()
      : FilterInNamespace("zorv-http-test-",
                          {"ip", "iptables-legacy", "ip6tables-legacy", "curl", "openssl"}, true) {}

  // The loopback addresses the namespace serves on: IPv6 too where it has it.
  std::vector<std::string> addresses() {
    std::vector<std::string> found{"127.0.0.1"};
    if (hasIpv6())
      found.emplace_back("::1");
    else
      std::cout << "no IPv6 in this namespace: only IPv4 was tried\n";
    return found;
  }

  // Each form, for each name and address, as nobody, all at once: `reset` or echoed intact.
  void expect(const std::vector<std::pair<std::string, bool>>& formsAllowedLoad) {
    struct Run {
      std::string label;
      bool reset;
      std::unique_ptr<Child> child;
    };
    std::vector<Run> runs;
    for (const std::string& address : addresses()) {
      for (const auto& [form, allowedLoads] : formsAllowedLoad) {
        for (const auto& [name, blocked] :
             {std::pair{"www.blocked.example", true}, std::pair{"fine.example", false}}) {
          runs.push_back(
              {form + " for " + name + " at " + address, blocked || !allowedLoads,
               std::make_unique<Child>(ns->exec(
                   {ZORV_TEST_CLIENT, "at", address, "http-form", form, name, "80", "nobody"}))});
        }
      }
    }
    for (auto& r : runs) {
      const int status = r.child->wait();
      EXPECT_EQ(r.child->output(), r.reset ? "reset\n" : "ok\n") << r.label;
      EXPECT_EQ(status, r.reset ? 1 : 0) << r.label;
    }
  }
};

TEST_F(HttpRequestNetwork, EveryRequestLineSeparatorIsReadAsServersReadIt) {
  expect({{"sep-tab", true},
          {"sep-vt", true},
          {"sep-ff", true},
          {"sep-cr", true},
          {"sep-runs", true},
          {"empty-lines", true}});
}

TEST_F(HttpRequestNetwork, TheHostHeaderIsJudgedWhereverItLiesInTheHead) {
  expect({{"host-at-4000", true}, {"host-at-4200", true}, {"host-at-40000", true}});
}

// Servers refuse a head this long; while a name is blocked it may be hiding one.
TEST_F(HttpRequestNetwork, AHeadThatNeverEndsIsStopped) { expect({{"endless", false}}); }

}  // namespace
}  // namespace zorv
