#include "zorv/platform/ClientCheck.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <variant>

#include "zorv/platform/ApplicationBundles.hpp"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace zorv::platform {

// ---- the requirement language ----

struct CodeRequirement::Node {
  enum class Kind { allOf, anyOf, anchor, certificate, identifier };
  Kind kind;
  std::string identifier;
  std::shared_ptr<const Node> left, right;
};

namespace {

using Node = CodeRequirement::Node;

struct Token {
  enum class Kind { word, string, punct, end };
  Kind kind;
  std::string text;
};

// Nothing when the text holds a character the language does not use or an open string.
std::optional<std::vector<Token>> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '=') {
      tokens.push_back({Token::Kind::punct, std::string(1, c)});
      ++i;
    } else if (c == '"') {
      std::string value;
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char d = text[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\\') {
          if (i == text.size()) return std::nullopt;
          d = text[i++];
        }
        value += d;
      }
      if (!closed) return std::nullopt;
      tokens.push_back({Token::Kind::string, std::move(value)});
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.') {
      std::size_t start = i;
      while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) ||
                                 text[i] == '_' || text[i] == '.'))
        ++i;
      tokens.push_back({Token::Kind::word, std::string(text.substr(start, i - start))});
    } else {
      return std::nullopt;
    }
  }
  tokens.push_back({Token::Kind::end, {}});
  return tokens;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  std::shared_ptr<const Node> parse(std::vector<std::string>& identifiers) {
    identifiers_ = &identifiers;
    auto root = anyOf();
    if (!root || peek().kind != Token::Kind::end) return nullptr;
    return root;
  }

 private:
  const Token& peek() const { return tokens_[position_]; }
  bool accept(Token::Kind kind, std::string_view text = {}) {
    if (peek().kind != kind || (!text.empty() && peek().text != text)) return false;
    ++position_;
    return true;
  }
  std::optional<std::string> string() {
    if (peek().kind != Token::Kind::string) return std::nullopt;
    return tokens_[position_++].text;
  }

  std::shared_ptr<const Node> join(Node::Kind kind, std::shared_ptr<const Node> (Parser::*part)(),
                                   std::string_view word) {
    auto left = (this->*part)();
    while (left && accept(Token::Kind::word, word)) {
      auto right = (this->*part)();
      if (!right) return nullptr;
      left = std::make_shared<const Node>(Node{kind, {}, left, right});
    }
    return left;
  }
  std::shared_ptr<const Node> anyOf() { return join(Node::Kind::anyOf, &Parser::allOf, "or"); }
  std::shared_ptr<const Node> allOf() { return join(Node::Kind::allOf, &Parser::primary, "and"); }

  std::shared_ptr<const Node> primary() {
    if (accept(Token::Kind::punct, "(")) {
      auto inner = anyOf();
      if (!inner || !accept(Token::Kind::punct, ")")) return nullptr;
      return inner;
    }
    if (accept(Token::Kind::word, "anchor")) {
      if (!accept(Token::Kind::word, "apple")) return nullptr;
      accept(Token::Kind::word, "generic");
      return std::make_shared<const Node>(Node{Node::Kind::anchor});
    }
    if (accept(Token::Kind::word, "identifier")) {
      accept(Token::Kind::punct, "=");
      auto value = string();
      if (!value) return nullptr;
      identifiers_->push_back(*value);
      return std::make_shared<const Node>(Node{Node::Kind::identifier, *value});
    }
    if (accept(Token::Kind::word, "certificate")) {
      if (!certificateSlot()) return nullptr;
      if (!accept(Token::Kind::punct, "[") || peek().kind != Token::Kind::word) return nullptr;
      ++position_;
      if (!accept(Token::Kind::punct, "]") || !accept(Token::Kind::punct, "=") || !string())
        return nullptr;
      return std::make_shared<const Node>(Node{Node::Kind::certificate});
    }
    return nullptr;
  }

  bool certificateSlot() {
    if (accept(Token::Kind::word, "leaf") || accept(Token::Kind::word, "root") ||
        accept(Token::Kind::word, "anchor"))
      return true;
    if (peek().kind != Token::Kind::word) return false;
    for (char c : peek().text)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    ++position_;
    return true;
  }

  std::vector<Token> tokens_;
  std::size_t position_ = 0;
  std::vector<std::string>* identifiers_ = nullptr;
};

bool evaluate(const Node& node, const ClientFacts& facts) {
  switch (node.kind) {
    case Node::Kind::allOf:
      return evaluate(*node.left, facts) && evaluate(*node.right, facts);
    case Node::Kind::anyOf:
      return evaluate(*node.left, facts) || evaluate(*node.right, facts);
    case Node::Kind::anchor:
    case Node::Kind::certificate:
      return facts.trustedOwnership;
    case Node::Kind::identifier:
      return facts.identifier == node.identifier;
  }
  return false;
}

// ---- what the files say ----

constexpr int bundleSearchLevels = 5;

bool ownedAndClosed(const struct stat& st, uid_t owner) {
  return st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The walk takes a path apart by its slashes, without allocating: the check runs on every
// call. So it takes only a clean absolute path, as the kernel names a process's
// executable: no empty, "." or ".." piece and no slash at the end.
bool isCleanAbsolute(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  for (std::size_t start = 1; start < path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view piece = path.substr(start, slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    start = slash + 1;
  }
  return true;
}

// The length of the folder holding the first `length` bytes of a clean absolute path:
// 1 for a piece right below "/", and for "/" itself.
std::size_t parentLength(std::string_view path, std::size_t length) {
  const std::size_t slash = path.rfind('/', length - 1);
  return slash == 0 || slash == std::string_view::npos ? 1 : slash;
}

// A name with the extension "app": "Foo.app", not the hidden ".app".
bool isBundleName(std::string_view name) {
  return name.size() > 4 && name.ends_with(".app") && name.find_last_of('.') != 0;
}

// The length of the nearest of the first five ancestors with the extension "app", the
// same bundle the identifier is read from; 0 when there is none.
std::size_t enclosingBundle(std::string_view executable) {
  std::size_t dir = parentLength(executable, executable.size());
  for (int level = 1; level <= bundleSearchLevels && dir > 1; ++level) {
    const std::size_t parent = parentLength(executable, dir);
    const std::size_t nameStart = parent == 1 ? 1 : parent + 1;
    if (isBundleName(executable.substr(nameStart, dir - nameStart))) return dir;
    dir = parent;
  }
  return 0;
}

// The identifier in the Info.plist that `judged` describes, read from that very file:
// opened without following a link or waiting on a FIFO, and refused unless it is still
// the regular file judged. One read takes a file that did not change since. `opened`
// receives the status of the file read.
std::optional<std::string> identifierOfInfoPlist(const std::string& path, const struct stat& judged,
                                                 struct stat& opened) {
  if (static_cast<std::uintmax_t>(judged.st_size) > maximumInfoPlistBytes) return std::nullopt;
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat& st = opened;
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_dev != judged.st_dev || st.st_ino != judged.st_ino)
    return std::nullopt;
  std::string bytes(static_cast<std::size_t>(judged.st_size) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    const ssize_t n = ::read(file.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    used += static_cast<std::size_t>(n);
    // Short of the room given: a regular file has nothing more now.
    if (used < bytes.size()) break;
    if (bytes.size() > maximumInfoPlistBytes) return std::nullopt;
    bytes.resize(std::min(bytes.size() * 2, maximumInfoPlistBytes + 1));
  }
  bytes.resize(used);
  return bundleIdentifierInInfoPlist(bytes);
}

// readlink into a buffer that grows, so no path is ever cut short.
[[nodiscard]] std::optional<std::string> readLink(const std::string& link) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (buffer.size() >= (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::optional<CodeRequirement> CodeRequirement::compile(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return std::nullopt;
  CodeRequirement requirement;
  requirement.root_ = Parser(std::move(*tokens)).parse(requirement.identifiers_);
  if (!requirement.root_) return std::nullopt;
  return requirement;
}

bool CodeRequirement::isSatisfiedBy(const ClientFacts& facts) const {
  return root_ && evaluate(*root_, facts);
}

// ---- the check ----

BundleClientCheck::BundleClientCheck(std::optional<CodeRequirement> requirement, uid_t owner,
                                     std::filesystem::path proc, const Clocks& clocks)
    : requirement_(std::move(requirement)),
      owner_(owner),
      proc_(std::move(proc)),
      clocks_(clocks) {}

ClientFacts BundleClientCheck::factsFor(const std::string& executable,
                                        const struct stat& exeStat) const {
  ClientFacts facts;
  if (!S_ISREG(exeStat.st_mode) || !isCleanAbsolute(executable)) return facts;
  const std::size_t bundle = enclosingBundle(executable);
  if (bundle == 0) return facts;

  // The executable, the Info.plist (a plain file, not a link to one elsewhere) and every
  // directory from the executable's own up to the bundle's parent: any of them writable
  // by someone else would let that someone swap the program or its identifier. They are
  // looked at on every call, none remembered: a chmod, a chown or a swap of one of them
  // changes nothing any other of them shows.
  const std::string infoPlist = executable.substr(0, bundle) + "/Contents/Info.plist";
  // Read before the Info.plist's status, so that a change stamped after it is later.
  const double now = clocks_.wall().secondsSince1970();
  struct stat plist {};
  const bool plistIsFile = ::lstat(infoPlist.c_str(), &plist) == 0 && S_ISREG(plist.st_mode);
  bool closed = ownedAndClosed(exeStat, owner_) && plistIsFile && ownedAndClosed(plist, owner_);
  const std::size_t parent = parentLength(executable, bundle);
  // Each folder is looked at through the executable's own path, cut at its end.
  std::string folder = executable;
  struct stat st {};
  for (std::size_t d = parentLength(executable, executable.size()); closed;
       d = parentLength(executable, d)) {
    folder.resize(d);
    closed = ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ownedAndClosed(st, owner_);
    if (d == parent || d == 1) break;
  }
  facts.trustedOwnership = closed;
  // Read after the walk, so that for a closed bundle nobody else can change it meanwhile.
  if (plistIsFile) facts.identifier = identifierOf(infoPlist, plist, now);
  return facts;
}

std::optional<std::string> BundleClientCheck::identifierOf(const std::string& infoPlist,
                                                           const struct stat& judged,
                                                           double judgedAt) const {
  // What the file holds is all the answer depends on: the walk above judged the path to it
  // on this call, and the identity names the very file that path now leads to.
  const FileIdentity file = FileIdentity::of(judged);
  {
    const std::lock_guard lock(mutex_);
    if (const auto entry = identifiers_.find(file); entry != identifiers_.end())
      return entry->second;
  }
  ++reads_;
  struct stat opened {};
  auto identifier = identifierOfInfoPlist(infoPlist, judged, opened);
  const double changed = static_cast<double>(judged.st_ctim.tv_sec) +
                         static_cast<double>(judged.st_ctim.tv_nsec) / 1e9;
  // Only an answer read from the file judged, unchanged while it was read, and settled.
  if (identifier && FileIdentity::of(opened) == file && changed < judgedAt - settleSeconds) {
    const std::lock_guard lock(mutex_);
    // Two bundles are all the daemon admits; a user who makes many only makes us start
    // afresh now and then.
    if (identifiers_.size() >= maximumRememberedIdentifiers) identifiers_.clear();
    identifiers_.insert_or_assign(file, identifier);
  }
  return identifier;
}

const BundleClientCheck& BundleClientCheck::helper() {
  static const BundleClientCheck check(CodeRequirement::compile(helperRequirementText));
  return check;
}

ClientFacts BundleClientCheck::factsForExecutable(const std::filesystem::path& executable) const {
  struct stat st {};
  if (::lstat(executable.c_str(), &st) != 0) return {};
  return factsFor(executable.string(), st);
}

bool BundleClientCheck::admits(pid_t pid) const {
  if (!requirement_ || pid <= 0) return false;
  const std::string link = proc_.native() + '/' + std::to_string(pid) + "/exe";
  // The file the process really runs (the link leads to it even if its path has since
  // been replaced).
  struct stat runningStat {};
  if (::stat(link.c_str(), &runningStat) != 0) return false;
  const auto path = readLink(link);
  if (!path) return false;
  // The path must still lead to that very file: a deleted or swapped executable (whose
  // link text may even end in " (deleted)") is judged by nothing on disk.
  struct stat pathStat {};
  if (::lstat(path->c_str(), &pathStat) != 0 || pathStat.st_dev != runningStat.st_dev ||
      pathStat.st_ino != runningStat.st_ino)
    return false;
  return requirement_->isSatisfiedBy(factsFor(*path, runningStat));
}

// ---- file descriptors and peers ----

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool PeerProcess::stillRunning() const {
  if (!pidfd) return ::kill(pid, 0) == 0 || errno == EPERM;
  // A pidfd turns readable when its process has exited.
  pollfd p{pidfd.get(), POLLIN, 0};
  int n;
  do n = ::poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  return n == 0;
}

std::optional<PeerProcess> peerProcess(int socketFd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      credentials.pid <= 0)
    return std::nullopt;
  PeerProcess peer;
  peer.pid = credentials.pid;
  peer.uid = credentials.uid;
  int pidfd = -1;
  length = sizeof pidfd;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) {
    peer.pidfd = UniqueFd(pidfd);
  } else if (errno != ENOPROTOOPT) {
    return std::nullopt;  // the peer is gone: its pid may already name someone else
  } else {
    // Older kernels: pin it at once. Only a peer that exited between its connect and
    // this moment leaves a window in which its pid could be reused.
    const int opened = static_cast<int>(::syscall(SYS_pidfd_open, credentials.pid, 0));
    if (opened >= 0)
      peer.pidfd = UniqueFd(opened);
    else if (errno != ENOSYS)
      return std::nullopt;
  }
  return peer;
}

}  // namespace zorv::platform
