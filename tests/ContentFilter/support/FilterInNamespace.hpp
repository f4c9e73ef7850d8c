#pragma once

// The fixtures the network tests of the filter share: a namespace of the test's own,
// skipped where this machine cannot make one, and on top of it the local web server, the
// filter's packet rules and the real filter reading a lockdown from a throwaway root.
//
// The namespace's prefix is one of `namespacePrefixes`, so that a later run removes what a
// killed one left.
//
//   class MyNetworkTest : public test::FilterInNamespace {
//    protected:
//     MyNetworkTest() : FilterInNamespace("zorv-filter-test-", {"ip", "curl", ...}, true) {}
//   };

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../../ZorvBlockCore/support/StorageTestSupport.hpp"
#include "NetworkNamespace.hpp"
#include "zorv/blocking/FilterPolicy.hpp"
#include "zorv/platform/RootPrefix.hpp"
#include "zorv/record/Clocks.hpp"
#include "zorv/shared/HelperConstants.hpp"

namespace zorv::test {

// curl's exit status when it gave up waiting: a stopped connection must fail sooner.
inline constexpr int curlTimedOut = 28;

// Where the filter reads its policy under the throwaway root `root`, its folder made.
inline std::filesystem::path policyFileUnder(const std::filesystem::path& root) {
  const std::filesystem::path file = platform::RootPrefix(root).resolve(std::string_view(
      HelperConstants::phaseNoteDir(processHomeDirectory()) + "/filter-policy.json"));
  std::filesystem::create_directories(file.parent_path());
  return file;
}

// The encoded policy of a lockdown of `domains` that began now and ends in an hour.
inline std::string lockdownPolicy(const Clocks& clocks, std::vector<std::string> domains) {
  LockdownState state;
  const Date now = clocks.wall();
  state.endsAt = now + 3600;
  state.startedAt = now;
  state.anchor = ExpiryAnchor{now, clocks.continuous()};
  state.domains = std::move(domains);
  return FilterPolicy{state, true, clocks.bootId(), 0}.encoded();
}

// A namespace of the test's own, with only its loopback; the test is skipped where it
// cannot be made or where a program it needs is missing.
class NamespaceTest : public ::testing::Test {
 protected:
  // `name`: the namespace's name before this process's tag. `tools`: the programs the
  // tests need on the path. `needsNobody`: whether they run something as nobody.
  NamespaceTest(std::string name, std::vector<std::string> tools, bool needsNobody)
      : name_(std::move(name)), tools_(std::move(tools)), needsNobody_(needsNobody) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    for (const std::string& tool : tools_)
      if (!onPath(tool)) GTEST_SKIP() << "needs " << tool;
    if (needsNobody_ && !::getpwnam("nobody")) GTEST_SKIP() << "needs the user nobody";
    ns = std::make_unique<Namespace>(name_);
    if (!ns->created()) GTEST_SKIP() << "cannot create a network namespace here";
  }

  std::string cert() const { return (dir / "cert.pem").string(); }
  std::string key() const { return (dir / "key.pem").string(); }

  // The local web server in the namespace on ports 443 and 80, with a new certificate.
  // Fails the test (returning) when either cannot be had.
  void startWebServer(std::unique_ptr<Child>& server) const {
    ASSERT_TRUE(makeTestCertificate(cert(), key()));
    server = std::make_unique<Child>(ns->exec({ZORV_TEST_WEB, cert(), key(), "443", "80"}));
    ASSERT_TRUE(server->waitFor("ready", 10)) << "the local web server did not start";
  }

  // ngtcp2's QUIC server on port 443 of 127.0.0.2 and of ::1, serving "ok\n" with the local
  // web server's certificate: on addresses of their own, so that the TLS server on
  // 127.0.0.1:443 keeps its port.
  struct QuicServers {
    std::unique_ptr<Child> v4;
    std::unique_ptr<Child> v6;
  };
  QuicServers startQuicServers() const {
    const std::string htdocs = (dir / "htdocs").string();
    std::filesystem::create_directories(htdocs);
    zorv::testing::writeText(dir / "htdocs/index.html", "ok\n");
    const auto server = [&](const char* address) {
      return std::make_unique<Child>(
          ns->exec({"gtlsserver", "-q", "-d", htdocs, address, "443", key(), cert()}), true);
    };
    return {server("127.0.0.2"), server("::1")};
  }

  // `args` run in the namespace as nobody, with no groups.
  std::vector<std::string> asNobody(std::vector<std::string> args) const {
    args.insert(args.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    return ns->exec(std::move(args));
  }

  // Whether the namespace's loopback serves IPv6: the local web server answers on ::1.
  bool hasIpv6() const {
    return run(ns->exec({"curl", "-sS", "-g", "--max-time", "10", "-H", "Host: fine.example",
                         "http://[::1]/"}))
               .output == "ok\n";
  }

  std::unique_ptr<Namespace> ns;
  zorv::testing::TemporaryDirectory dir;

 private:
  std::string name_;
  std::vector<std::string> tools_;
  bool needsNobody_;
};

// The namespace with the local web server, the filter's rules and the filter, reading a
// lockdown of "blocked.example" from a throwaway root.
class FilterInNamespace : public NamespaceTest {
 protected:
  using NamespaceTest::NamespaceTest;

  void SetUp() override {
    NamespaceTest::SetUp();
    if (IsSkipped()) return;
    policyFile = policyFileUnder(dir.path());
    zorv::testing::writeText(policyFile, lockdownPolicy(clocks, {"blocked.example"}));
    startWebServer(server);
    if (HasFatalFailure()) return;
    if (!applyRules("--print-rules", "rules.sh"))
      GTEST_SKIP() << "the packet queue rules cannot be loaded here";
    filter = std::make_unique<Child>(
        ns->exec({ZORV_CONTENT_FILTER, "--root", dir.path().string(), "--queue", queue}), true);
    if (!filter->waitFor("listening on packet queue", 10, true)) {
      if (filter->errors().find("Zorv filter: cannot") != std::string::npos)
        GTEST_SKIP() << "no netfilter queue here: " << filter->errors();
      FAIL() << "the filter did not start: " << filter->errors();
    }
  }

  // Runs in the namespace the script the filter prints with `option` (its rules, or their
  // removal), kept in `script` under the test's folder.
  bool applyRules(const char* option, const std::string& script) {
    const Result rules = run({ZORV_CONTENT_FILTER, option, "--queue", queue});
    if (rules.status != 0) return false;
    {
      std::ofstream out(dir / script);
      out << rules.output;
    }
    return run(ns->exec({"sh", "-e", (dir / script).string()})).status == 0;
  }

  SystemClocks clocks;
  std::filesystem::path policyFile;
  std::unique_ptr<Child> server;
  std::unique_ptr<Child> filter;
  const std::string queue = "7366";
};

}  // namespace zorv::test
