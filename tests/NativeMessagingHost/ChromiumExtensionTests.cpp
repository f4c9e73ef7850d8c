// A real browser starts the host for a real extension: headless Chromium, a profile of the
// test's own, the test extension beside this file. The extension reports every message it
// receives back to the host as a block event, so the events file shows what it saw.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HostTestSupport.hpp"
#include "TemporaryDirectory.hpp"
#include "zorv/nmhost/NativeMessagingHost.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Splits PATH at its colons and returns the first entry holding an executable `name`, or nullopt
// when none does. An unset PATH falls back to the two usual directories.
std::optional<fs::path> findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    // With no colon left, find() returns npos and min() cuts it to the string's length. For
    // "/usr/bin:/bin" the pieces are 0-8 and 9-13; start then becomes 14, past the length of 13,
    // and the loop ends.
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// An extension's id follows from the public key in its manifest: the first 32 hex digits of
// the key's SHA-256, each digit 0-f written as a letter a-p.
std::string extensionId(const fs::path& extension) {
  const auto manifest = nlohmann::json::parse(testing::fileText(extension / "manifest.json"));
  const std::string key = manifest.at("key").get<std::string>();
  std::vector<unsigned char> der(key.size());
  const int decoded = EVP_DecodeBlock(
      der.data(), reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
  // EVP_DecodeBlock writes three bytes for every four characters and counts the '=' padding as
  // zero bytes. Eight characters ending in "==" decode to 6, of which 4 belong to the key; hashing
  // the other two would give a different id.
  const auto padding = static_cast<int>(key.size() - key.find_last_not_of('=') - 1);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), static_cast<std::size_t>(decoded - padding), digest);
  std::string id;
  for (int i = 0; i < 16; ++i) {
    // The high half of the byte goes first, so 0x3f becomes "dp". Sixteen bytes give the 32
    // letters.
    id += static_cast<char>('a' + (digest[i] >> 4));
    id += static_cast<char>('a' + (digest[i] & 0xF));
  }
  return id;
}

// Chromium in a process group of its own, so it and its helpers go together.
class BrowserProcess {
 public:
  // Starts the browser with its input empty and its output and errors in `logFile`. A failed spawn
  // leaves pid_ at -1, which started() reports and the destructor checks.
  BrowserProcess(const fs::path& browser, const std::vector<std::string>& arguments,
                 const fs::path& home, const fs::path& logFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    // Has to follow the open of descriptor 1, since the actions run in the order they were added
    // and this one copies what 1 is by then.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's own pid its group id, which is what lets the destructor signal the
    // whole group through -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<std::string> words = {browser.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `words`, so `words` must not change between here and
    // the spawn.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::string homeVariable = "HOME=" + home.string();
    std::string pathVariable = "PATH=/usr/bin:/bin";
    // The whole environment of the browser: nothing else of the test's own gets through, and HOME
    // is the test's directory.
    char* envp[] = {homeVariable.data(), pathVariable.data(), nullptr};
    if (::posix_spawn(&pid_, browser.c_str(), &actions, &attributes, argv.data(), envp) != 0)
      pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  // A copy would signal and reap the same process group a second time.
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;
  // Asked to quit first, so it closes the host's pipes; killed if it takes too long.
  ~BrowserProcess() {
    // Without this check a failed spawn, with pid_ at -1, would send the signals to process 1.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    // waitpid returns 0 while the browser still runs, so the wait ends as soon as it quits or
    // after five seconds. The kill that follows goes to the group either way, for helpers that
    // outlive the browser.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, WNOHANG);
  }

  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// What the extension reported seeing, in the order it reported it; its own events too.
struct ExtensionReports {
  std::vector<nlohmann::json> seen;
  std::vector<std::string> events;

  // Reads the whole file afresh on each call, so it can be polled while the file grows. A file
  // that does not exist yet gives empty reports.
  static ExtensionReports in(const fs::path& eventsFile) {
    ExtensionReports reports;
    std::ifstream file(eventsFile);
    for (std::string line; std::getline(file, line);) {
      // Parsing without exceptions turns a half-written line into a discarded value, which is no
      // object and is skipped; a later call reads it complete.
      const auto event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_object() || !event["host"].is_string()) continue;
      const std::string host = event["host"].get<std::string>();
      if (host.starts_with("seen:"))
        reports.seen.push_back(nlohmann::json::parse(host.substr(5), nullptr, false));
      else
        reports.events.push_back(host);
    }
    return reports;
  }

  // True if any message so far was an active state with exactly these domains in this order, even
  // if other states came after it.
  bool sawState(const std::vector<std::string>& domains) const {
    for (const auto& message : seen)
      if (message.value("type", "") == "desktopState" && message.value("active", false) &&
          message["domains"] == nlohmann::json(domains))
        return true;
    return false;
  }
};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // Checked only after the condition has failed, so the condition is tried at least once,
    // whatever the limit.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The domain goes into the JSON unescaped, so it must hold no quotes or backslashes.
std::string stateOf(const std::string& domain) {
  return R"({"active":true,"endsAtEpoch":1700003600,"startedAtEpoch":1700000000,"domains":[")" +
         domain + R"("]})";
}

TEST(ChromiumExtension, ReceivesTheStateAndItsChangeAndItsBlockEventsLandInTheEventsFile) {
  const auto browser = findOnPath("chromium");
  if (!browser) GTEST_SKIP() << "chromium is not installed (tools/install-deps.sh installs it)";
  const testing::TemporaryDirectory dir;
  const fs::path extension = ZORV_TEST_EXTENSION;
  const fs::path home = dir / "home";
  const fs::path profile = dir / "profile";
  // Built from the same home the browser is given as HOME, so that the test and the host it starts
  // mean the same files.
  const auto files = NativeMessagingHostFiles::under(home.string());
  fs::create_directories(files.stateFile.parent_path());
  testing::writeFile(files.stateFile, stateOf("a.com"));
  fs::create_directories(profile / "NativeMessagingHosts");
  testing::writeFile(
      profile / "NativeMessagingHosts/app.zorv.lockdown.json",
      nlohmann::json{{"name", "app.zorv.lockdown"},
                     {"description", "Zorv lockdown state"},
                     {"path", ZORV_NM_HOST},
                     {"type", "stdio"},
                     {"allowed_origins", {"chrome-extension://" + extensionId(extension) + "/"}}}
          .dump());

  const fs::path log = dir / "chromium.log";
  std::vector<std::string> arguments = {"--headless=new",
                                        "--disable-gpu",
                                        "--no-first-run",
                                        "--no-default-browser-check",
                                        "--user-data-dir=" + profile.string(),
                                        "--disable-extensions-except=" + extension.string(),
                                        "--load-extension=" + extension.string(),
                                        "about:blank"};
  // Chromium's sandbox refuses to run as root, as CI does.
  if (::geteuid() == 0) arguments.insert(arguments.begin(), "--no-sandbox");
  // Declared after `dir`, so it is destroyed first and the browser is stopped before its
  // directory's owner goes.
  const BrowserProcess chromium(*browser, arguments, home, log);
  ASSERT_TRUE(chromium.started());

  const auto reports = [&] { return ExtensionReports::in(files.eventsFile); };
  // The long limit covers the browser's start as well; the log is printed if the state never
  // arrives.
  ASSERT_TRUE(eventually([&] { return reports().sawState({"a.com"}); }, 30s))
      << testing::fileText(log);
  // Looked at once, without waiting, so the extension's own event must be in the file by the time
  // the first state is reported.
  EXPECT_THAT(reports().events, ::testing::Contains("extension.example"));

  // Written beside the state file and renamed over it: within one file system the rename is
  // atomic, so a reader finds the old state or the new one, never part of one.
  const fs::path replacement = files.stateFile.string() + ".new";
  testing::writeFile(replacement, stateOf("b.com"));
  fs::rename(replacement, files.stateFile);
  EXPECT_TRUE(eventually([&] { return reports().sawState({"b.com"}); }, 5s));
}

}  // namespace
}  // namespace zorv
