#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv/record/Clocks.hpp"
#include "zorv/storage/FileSystem.hpp"

namespace zorv::platform {

// What can be known on this machine about the program behind a process.
struct ClientFacts {
  // The executable, its bundle and the directories above it up to the bundle's parent
  // are owned by the daemon's own user and writable by no one else: the stand-in for a
  // signature that chains to a trusted anchor.
  bool trustedOwnership = false;
  // The bundle's "CFBundleIdentifier", absent outside a bundle.
  std::optional<std::string> identifier;
};

// A code requirement compiled from its text. The language understood is the part the
// daemon needs: "anchor apple generic", "anchor apple", "identifier \"…\"" (also with
// "="), "certificate leaf|root|anchor|N[field] = \"…\"", "and", "or" and parentheses.
// Without certificates the anchor and certificate clauses are both met by trusted
// ownership.
class CodeRequirement {
 public:
  // Nothing when the text does not compile.
  [[nodiscard]] static std::optional<CodeRequirement> compile(std::string_view text);

  [[nodiscard]] bool isSatisfiedBy(const ClientFacts& facts) const;
  // Every identifier the text names, in order of appearance.
  const std::vector<std::string>& identifiers() const { return identifiers_; }

  struct Node;

 private:
  std::shared_ptr<const Node> root_;
  std::vector<std::string> identifiers_;
};

// Decides whether a process may talk to the daemon.
class ClientCheck {
 public:
  virtual ~ClientCheck() = default;
  // Called while the process is pinned by the caller, so `pid` is the client itself.
  [[nodiscard]] virtual bool admits(pid_t pid) const = 0;
};

// The stand-in for checking a client's code signature: the process's executable must
// lie in an application bundle (the nearest enclosing ".app" within five levels) whose
// Contents/Info.plist names an identifier the requirement accepts, and the executable,
// the Info.plist and every directory from the executable up to the bundle's parent must
// be owned by `owner` and writable by no one else.
//
// Every call looks at the process's executable and at each of those files and folders
// afresh. Only the identifier read from the Info.plist is remembered, by that file's
// identity (device, inode, size, modification and change time), as ApplicationBundles
// does: the bytes of one file cannot change without a new change time, which no user
// can set back. An Info.plist changed less than `settleSeconds` ago is read afresh every
// time, as a change still to come may yet carry the same times.
class BundleClientCheck final : public ClientCheck {
 public:
  // The requirement the daemon puts on its clients: the main application or the agent.
  static constexpr std::string_view helperRequirementText =
      "anchor apple generic and certificate leaf[subject.OU] = \"K7PQ2XW9MD\" and (identifier "
      "\"app.zorv.lockdown\" or identifier \"app.zorv.lockdown.blocker\")";
  static constexpr double settleSeconds = 2.0;
  static constexpr std::size_t maximumRememberedIdentifiers = 64;

  // An absent requirement (a text that did not compile) refuses everyone. `clocks` gives
  // the wall clock that file times are stamped with; it must outlive the check.
  explicit BundleClientCheck(std::optional<CodeRequirement> requirement, uid_t owner = ::geteuid(),
                             std::filesystem::path proc = "/proc",
                             const Clocks& clocks = systemClocks());

  // The daemon's check, with the requirement compiled once for the process.
  static const BundleClientCheck& helper();

  // Safe to call from several threads.
  [[nodiscard]] bool admits(pid_t pid) const override;

  // The facts about an executable on disk; `pid`-free, for the check's own use and tests.
  ClientFacts factsForExecutable(const std::filesystem::path& executable) const;

  // How many times an Info.plist has been opened and read so far.
  std::size_t infoPlistReads() const { return reads_; }

 private:
  ClientFacts factsFor(const std::string& executable, const struct ::stat& exeStat) const;
  // The identifier in the Info.plist that `judged` describes, taken at `judgedAt` on the
  // wall clock; remembered, or read from that very file.
  std::optional<std::string> identifierOf(const std::string& infoPlist, const struct ::stat& judged,
                                          double judgedAt) const;

  std::optional<CodeRequirement> requirement_;
  uid_t owner_;
  std::filesystem::path proc_;
  const Clocks& clocks_;
  mutable std::mutex mutex_;
  mutable std::map<FileIdentity, std::optional<std::string>> identifiers_;
  mutable std::atomic<std::size_t> reads_{0};
};

// Closes a file descriptor when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The process at the other end of a connected Unix socket, as the kernel names it.
struct PeerProcess {
  pid_t pid = 0;
  // The user it ran as when it connected.
  uid_t uid = static_cast<uid_t>(-1);
  // Pins the process: taken from the socket itself where the kernel can, else opened
  // from the pid at once. Empty where the kernel has no pidfds.
  UniqueFd pidfd;

  // Whether the pinned process is still running, so that its pid still names it.
  bool stillRunning() const;
};

// Nothing when the socket has no peer credentials or names no process.
[[nodiscard]] std::optional<PeerProcess> peerProcess(int socketFd);

}  // namespace zorv::platform
