#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
class BundleClientCheck final : public ClientCheck {
 public:
  // The requirement the daemon puts on its clients: the main application or the agent.
  static constexpr std::string_view helperRequirementText =
      "anchor apple generic and certificate leaf[subject.OU] = \"K7PQ2XW9MD\" and (identifier "
      "\"app.zorv.lockdown\" or identifier \"app.zorv.lockdown.blocker\")";

  // An absent requirement (a text that did not compile) refuses everyone.
  explicit BundleClientCheck(std::optional<CodeRequirement> requirement, uid_t owner = ::geteuid(),
                             std::filesystem::path proc = "/proc");

  // The daemon's check, with the requirement compiled once for the process.
  static const BundleClientCheck& helper();

  [[nodiscard]] bool admits(pid_t pid) const override;

  // The facts about an executable on disk; `pid`-free, for the check's own use and tests.
  ClientFacts factsForExecutable(const std::filesystem::path& executable) const;

 private:
  std::optional<CodeRequirement> requirement_;
  uid_t owner_;
  std::filesystem::path proc_;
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
  // Pins the process: taken from the socket itself where the kernel can, else opened
  // from the pid at once. Empty where the kernel has no pidfds.
  UniqueFd pidfd;

  // Whether the pinned process is still running, so that its pid still names it.
  bool stillRunning() const;
};

// Nothing when the socket has no peer credentials or names no process.
[[nodiscard]] std::optional<PeerProcess> peerProcess(int socketFd);

}  // namespace zorv::platform
