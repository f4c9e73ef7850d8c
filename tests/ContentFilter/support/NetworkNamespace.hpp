#pragma once

// What the network tests of the filter stand on: child processes with their output on
// pipes, and a network namespace of the test's own that is removed whatever the test did.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ChildEnvironment.hpp"
#include "Leftovers.hpp"

namespace zorv::test {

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
    zorv::testing::ChildEnvironment environment;
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environment.get()) != 0)
      pid_ = -1;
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
  pid_t pid() const { return pid_; }

  // Reads the child's output (or error) until it holds `text` or `seconds` pass.
  // With `times`, until it holds `text` that many times.
  bool waitFor(const std::string& text, double seconds, bool fromErrors = false, int times = 1) {
    std::string& seen = fromErrors ? errors_ : output_;
    const int fd = fromErrors ? err_ : out_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (occurrences(seen, text) < times) {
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

  static int occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }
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

inline Result run(const std::vector<std::string>& args) {
  Child child(args);
  if (!child.started()) return {-1, ""};
  const int status = child.wait();
  return {status, child.output()};
}

// A self-signed certificate and its key for the local web server, valid for a day.
inline bool makeTestCertificate(const std::string& cert, const std::string& key) {
  return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
              "-subj", "/CN=zorv-test"})
             .status == 0;
}

inline bool onPath(const std::string& tool) {
  return run({"sh", "-c", "command -v " + tool + " >/dev/null"}).status == 0;
}

// The entries of `folder` whose names begin with `prefix` and whose creator is gone.
inline std::vector<std::string> leftovers(const std::filesystem::path& folder,
                                          std::string_view prefix) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error))
    names.push_back(entry->path().filename().string());
  return zorv::testing::leftoversOfEndedCreators(names, prefix);
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) all.push_back(line);
  return all;
}

// The beginnings of the names of the namespaces these tests make; the rest is the tag of
// the process that made one.
inline constexpr const char* namespacePrefixes[] = {"zorv-filter-test-", "zorv-filter-service-",
                                                    "zorv-urgent-test-", "zorv-http-test-",
                                                    "zorv-reading-test-"};

// Removes the namespace, and with it its rules and addresses, whatever the test did.
class Namespace {
 public:
  // Named `prefix` (one of namespacePrefixes) and this process's tag. A run killed
  // part-way leaves its namespaces, their processes and their hosts folders: those whose
  // creator has ended go first.
  explicit Namespace(const std::string& prefix) : name_(prefix + zorv::testing::creatorTag()) {
    removeLeftoversOfEndedRuns();
    run({"sh", "-c", "ip netns del " + name_ + " 2>/dev/null"});  // left by a failed test here
    created_ = run({"ip", "netns", "add", name_}).status == 0 &&
               run({"ip", "netns", "exec", name_, "ip", "link", "set", "lo", "up"}).status == 0;
  }
  ~Namespace() {
    run({"ip", "netns", "del", name_});
    if (!hostsDir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(hostsDir_, ignored);
      if (madeNetnsDir_) std::filesystem::remove(hostsDir_.parent_path(), ignored);
    }
  }
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  // Of the namespaces and /etc/netns folders these tests name, those whose creator is gone,
  // with every process still in such a namespace; /etc/netns too once that leaves it empty.
  static void removeLeftoversOfEndedRuns() {
    for (const char* prefix : namespacePrefixes) {
      for (const std::string& name : leftovers("/run/netns", prefix)) {
        for (const std::string& pid : lines(run({"ip", "netns", "pids", name}).output))
          if (const auto number = zorv::testing::number(pid); number && *number > 1)
            ::kill(static_cast<pid_t>(*number), SIGKILL);
        run({"ip", "netns", "del", name});
      }
      bool removed = false;
      for (const std::string& name : leftovers("/etc/netns", prefix)) {
        std::error_code ignored;
        removed =
            std::filesystem::remove_all(std::filesystem::path("/etc/netns") / name, ignored) > 0 ||
            removed;
      }
      std::error_code ignored;
      if (removed && std::filesystem::is_empty("/etc/netns", ignored) && !ignored)
        std::filesystem::remove("/etc/netns", ignored);
    }
  }

  const std::string& name() const { return name_; }
  bool created() const { return created_; }
  // The hosts file that programs run by exec() see instead of the machine's: `ip netns
  // exec` binds /etc/netns/NAME/hosts over /etc/hosts in their mount namespace only.
  bool hosts(const std::string& text) {
    hostsDir_ = std::filesystem::path("/etc/netns") / name_;
    std::error_code error;
    madeNetnsDir_ = !std::filesystem::exists(hostsDir_.parent_path());
    std::filesystem::create_directories(hostsDir_, error);
    std::ofstream out(hostsDir_ / "hosts");
    out << text;
    return !error && out.good();
  }
  std::vector<std::string> exec(std::vector<std::string> args) const {
    args.insert(args.begin(), {"ip", "netns", "exec", name_});
    return args;
  }

 private:
  std::string name_;
  bool created_ = false;
  std::filesystem::path hostsDir_;
  bool madeNetnsDir_ = false;
};

}  // namespace zorv::test
