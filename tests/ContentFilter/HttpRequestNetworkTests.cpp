// The real filter on real packets, reading plain HTTP requests the way servers split them:
// in a network namespace of the test's own, with the local web server, the packet rules
// and ZorvContentFilter enforcing a lockdown of "blocked.example", requests written by an
// ordinary user (nobody) over IPv4 and IPv6. A blocked name is reset however the request
// line is split and wherever in the head its Host header lies; an allowed one is echoed
// intact; a head that never ends is stopped.

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <memory>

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
using test::Namespace;
using test::onPath;
using test::run;

class HttpRequestNetwork : public ::testing::Test {
 protected:
  std::unique_ptr<Namespace> ns;
  zorv::testing::TemporaryDirectory dir;
  SystemClocks clocks;
  std::unique_ptr<Child> server;
  std::unique_ptr<Child> filter;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    for (const char* tool : {"ip", "iptables-legacy", "ip6tables-legacy", "curl", "openssl"})
      if (!onPath(tool)) GTEST_SKIP() << "needs " << tool;
    if (!::getpwnam("nobody")) GTEST_SKIP() << "needs the user nobody";
    ns = std::make_unique<Namespace>("zorv-http-test-" + std::to_string(::getpid()));
    if (!ns->created()) GTEST_SKIP() << "cannot create a network namespace here";

    const platform::RootPrefix root(dir.path());
    const fs::path policyFile = root.resolve(std::string_view(
        HelperConstants::phaseNoteDir(processHomeDirectory()) + "/filter-policy.json"));
    fs::create_directories(policyFile.parent_path());
    LockdownState state;
    const Date now = clocks.wall();
    state.endsAt = now + 3600;
    state.startedAt = now;
    state.anchor = ExpiryAnchor{now, clocks.continuous()};
    state.domains = {"blocked.example"};
    zorv::testing::writeText(policyFile, FilterPolicy{state, true, clocks.bootId(), 0}.encoded());

    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    ASSERT_TRUE(test::makeTestCertificate(cert, key));
    server = std::make_unique<Child>(ns->exec({ZORV_TEST_WEB, cert, key, "443", "80"}));
    ASSERT_TRUE(server->waitFor("ready", 10)) << "the local web server did not start";

    const auto rules = run({ZORV_CONTENT_FILTER, "--print-rules", "--queue", "7366"});
    {
      std::ofstream out(dir / "rules.sh");
      out << rules.output;
    }
    if (rules.status != 0 || run(ns->exec({"sh", "-e", (dir / "rules.sh").string()})).status != 0)
      GTEST_SKIP() << "the packet queue rules cannot be loaded here";
    filter = std::make_unique<Child>(
        ns->exec({ZORV_CONTENT_FILTER, "--root", dir.path().string(), "--queue", "7366"}), true);
    if (!filter->waitFor("listening on packet queue", 10, true)) {
      if (filter->errors().find("Zorv filter: cannot") != std::string::npos)
        GTEST_SKIP() << "no netfilter queue here: " << filter->errors();
      FAIL() << "the filter did not start: " << filter->errors();
    }
  }

  // The loopback addresses the namespace serves on: IPv6 too where it has it.
  std::vector<std::string> addresses() {
    std::vector<std::string> found{"127.0.0.1"};
    if (run(ns->exec({"curl", "-sS", "-g", "--max-time", "10", "-H", "Host: fine.example",
                      "http://[::1]/"}))
            .output == "ok\n")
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
