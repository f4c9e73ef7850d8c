// The real filter on real packets: inside a network namespace of its own, with a local
// web server, the packet rules and ZorvContentFilter reading a lockdown's policy, curl
// to a blocked name fails at once and curl to another name gets its page. The namespace
// has only its loopback, so nothing leaves it; it is removed at the end.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "../ZorvBlockCore/StorageTestSupport.hpp"
#include "zorv/FilterPolicy.hpp"
#include "zorv/platform/Clocks.hpp"
#include "zorv/platform/RootPrefix.hpp"
#include "zorv/shared/HelperConstants.hpp"

extern char** environ;

namespace zorv {
namespace {

namespace fs = std::filesystem;

// A child process with its standard output (and error, when asked) on pipes; ended and
// reaped when it goes out of scope.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, bool captureErrors = false) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (captureErrors) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGTERM);
      wait();
    }
    ::close(out_);
    ::close(err_);
  }

  bool started() const { return pid_ > 0; }

  // Reads the child's output (or error) until it holds `text` or `seconds` pass.
  bool waitFor(const std::string& text, double seconds, bool fromErrors = false) {
    std::string& seen = fromErrors ? errors_ : output_;
    const int fd = fromErrors ? err_ : out_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (seen.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buffer[4096];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  // Waits for the end and gives the exit status (-1 when it did not exit normally) and
  // all the output.
  int wait() {
    char buffer[4096];
    for (ssize_t got; (got = ::read(out_, buffer, sizeof buffer)) > 0;)
      output_.append(buffer, static_cast<std::size_t>(got));
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& output() const { return output_; }
  const std::string& errors() const { return errors_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_ = -1;
  int err_ = -1;
  std::string output_;
  std::string errors_;
};

struct Result {
  int status;
  std::string output;
};

Result run(const std::vector<std::string>& args) {
  Child child(args);
  if (!child.started()) return {-1, ""};
  const int status = child.wait();
  return {status, child.output()};
}

bool onPath(const std::string& tool) {
  return run({"sh", "-c", "command -v " + tool + " >/dev/null"}).status == 0;
}

// Removes the namespace, and with it its rules and addresses, whatever the test did.
class Namespace {
 public:
  explicit Namespace(std::string name) : name_(std::move(name)) {
    run({"sh", "-c", "ip netns del " + name_ + " 2>/dev/null"});  // left by a killed run
    created_ = run({"ip", "netns", "add", name_}).status == 0 &&
               run({"ip", "netns", "exec", name_, "ip", "link", "set", "lo", "up"}).status == 0;
  }
  ~Namespace() { run({"ip", "netns", "del", name_}); }
  bool created() const { return created_; }
  std::vector<std::string> exec(std::vector<std::string> args) const {
    args.insert(args.begin(), {"ip", "netns", "exec", name_});
    return args;
  }

 private:
  std::string name_;
  bool created_ = false;
};

TEST(ContentFilterNetwork, ALockdownStopsBlockedNamesOverTlsAndHttp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  for (const char* tool : {"ip", "iptables-legacy", "ip6tables-legacy", "curl", "openssl"})
    if (!onPath(tool)) GTEST_SKIP() << "needs " << tool;

  const Namespace ns("zorv-filter-test-" + std::to_string(::getpid()));
  if (!ns.created()) GTEST_SKIP() << "cannot create a network namespace here";

  zorv::testing::TemporaryDirectory dir;
  // The lockdown's policy where the filter, running as this user, looks for it.
  platform::SystemClocks clocks;
  LockdownState state;
  const Date now = clocks.wall();
  state.endsAt = now + 3600;
  state.startedAt = now;
  state.anchor = ExpiryAnchor{now, clocks.continuous()};
  state.domains = {"blocked.example"};
  const FilterPolicy policy{state, true, clocks.bootId(), 0};
  const fs::path policyFile =
      platform::RootPrefix(dir.path())
          .resolve(std::string_view(HelperConstants::phaseNoteDir(processHomeDirectory()) +
                                    "/filter-policy.json"));
  fs::create_directories(policyFile.parent_path());
  zorv::testing::writeText(policyFile, policy.encoded());

  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  ASSERT_EQ(
      run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=zorv-test"})
          .status,
      0);

  Child server(ns.exec({ZORV_TEST_WEB, cert, key, "443", "80"}));
  ASSERT_TRUE(server.waitFor("ready", 10)) << "the local web server did not start";

  const std::string queue = "7366";
  const Result rules = run({ZORV_CONTENT_FILTER, "--print-rules", "--queue", queue});
  ASSERT_EQ(rules.status, 0);
  {
    std::ofstream script(dir / "rules.sh");
    script << rules.output;
  }
  const Result installed = run(ns.exec({"sh", "-e", (dir / "rules.sh").string()}));
  if (installed.status != 0) GTEST_SKIP() << "the packet queue rules cannot be loaded here";

  Child filter(ns.exec({ZORV_CONTENT_FILTER, "--root", dir.path().string(), "--queue", queue}),
               true);
  if (!filter.waitFor("listening on packet queue", 10, true)) {
    if (filter.errors().find("Zorv filter: cannot") != std::string::npos)
      GTEST_SKIP() << "no netfilter queue here: " << filter.errors();
    FAIL() << "the filter did not start: " << filter.errors();
  }

  const auto curlTls = [&](const std::string& name) {
    return run(ns.exec({"curl", "-sS", "-k", "--max-time", "10", "--resolve",
                        name + ":443:127.0.0.1", "https://" + name + "/"}));
  };
  const auto curlHttp = [&](const std::string& host) {
    return run(
        ns.exec({"curl", "-sS", "--max-time", "10", "-H", "Host: " + host, "http://127.0.0.1/"}));
  };
  constexpr int curlTimedOut = 28;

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

}  // namespace
}  // namespace zorv
