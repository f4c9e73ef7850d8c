#include "zorv/contentfilter/FilterDataProvider.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <nlohmann/json.hpp>

#include "zorv/contentfilter/HostNameParsers.hpp"
#include "zorv/record/JsonCoding.hpp"
#include "zorv/shared/HelperConstants.hpp"
#include "zorv/text/Url.hpp"

namespace zorv {
namespace {

using platform::FilterDataVerdict;
using platform::FilterFlow;
using platform::FilterNewFlowVerdict;

// The `size` bytes fstat reported, or fewer if the file shrank. A file that grows after
// its fstat is read as it was then: the daemon replaces its policy by a rename, so a
// longer file is someone else's half-written one, and bytes cut short do not decode. Not
// reading on to the end also saves a system call on every read.
[[nodiscard]] bool readSize(FileSystem& fileSystem, int fd, std::size_t size, std::string& into) {
  into.resize(size);
  std::size_t have = 0;
  while (have < size) {
    const ssize_t got = fileSystem.read(fd, into.data() + have, size - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  into.resize(have);
  return true;
}

bool acceptable(const struct stat& info) {
  return S_ISREG(info.st_mode) &&
         static_cast<std::uintmax_t>(info.st_size) <= FilterDataProvider::maxInputBytes;
}

// The whole file into `into`, reusing its storage, and in `opened` its status as opened;
// false when it cannot be read (missing, a directory, no permission) or is no regular file
// of at most maxInputBytes. Opened without blocking and checked on the descriptor itself,
// so a FIFO or a device planted at the path, or swapped in after a check, never stalls
// the filter.
[[nodiscard]] bool readWholeFile(FileSystem& fileSystem, const std::filesystem::path& path,
                                 std::string& into, struct stat& opened) {
  const FileDescriptor file(
      fileSystem, fileSystem.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0));
  if (file.get() < 0) return false;
  return fileSystem.fstat(file.get(), &opened) == 0 && acceptable(opened) &&
         readSize(fileSystem, file.get(), static_cast<std::size_t>(opened.st_size), into);
}

}  // namespace

BlockedDomainSet::BlockedDomainSet(std::vector<std::string> domains)
    : domains_(std::move(domains)) {
  // The entries as isBlocked compares them; an entry empty after that matches nothing.
  for (const auto& domain : domains_) {
    std::string c = ServiceDomains::canonical(domain);
    if (!c.empty()) index_.insert(std::move(c));
  }
}

bool BlockedDomainSet::isBlocked(std::string_view host) const {
  if (index_.empty()) return false;
  const std::string h = ServiceDomains::canonical(host);
  if (h.empty()) return false;
  const std::string_view name = h;
  if (index_.find(name) != index_.end()) return true;
  // "a.b.example.com" lies under "b.example.com", "example.com" and "com", and under
  // nothing that merely shares its last letters.
  for (std::size_t dot = name.find('.'); dot != std::string_view::npos;
       dot = name.find('.', dot + 1)) {
    if (index_.find(name.substr(dot + 1)) != index_.end()) return true;
  }
  return false;
}

FilterDataProvider::Paths FilterDataProvider::Paths::forInstallation(
    const platform::RootPrefix& root) {
  const std::string policy =
      HelperConstants::phaseNoteDir(processHomeDirectory()) + "/filter-policy.json";
  return Paths{root.resolve(std::string_view(policy)),
               root.resolve(std::string_view(vendorConfigurationFile))};
}

FilterDataProvider::FilterDataProvider(const Clocks& clocks, Paths paths, bool flowEndpoints,
                                       FileSystem& fileSystem, FileClock fileClock)
    : clocks_(clocks),
      paths_(std::move(paths)),
      flowEndpoints_(flowEndpoints),
      fileSystem_(fileSystem),
      fileClock_(std::move(fileClock)),
      bootID_(clocks.bootId()),
      blockedDomains_(std::make_shared<BlockedDomainSet>()) {}

void FilterDataProvider::startFilter() {
  std::lock_guard lock(mutex_);
  loadConfiguration(fileClock_());
}

bool FilterDataProvider::refresh(const std::filesystem::path& path, RememberedFile& file,
                                 std::chrono::system_clock::time_point takenAt) {
  const auto forget = [&file] {
    file.vouched.reset();
    const bool had = file.bytes.has_value();
    file.bytes.reset();
    return had;
  };
  struct stat info {};
  if (fileSystem_.stat(path.c_str(), &info) != 0) return forget();
  const FileIdentity identity = FileIdentity::of(info);
  if (file.vouched && *file.vouched == identity) return false;
  file.vouched.reset();
  struct stat opened {};
  if (!acceptable(info) || !readWholeFile(fileSystem_, path, readBuffer_, opened)) return forget();
  const bool same = file.bytes && *file.bytes == readBuffer_;
  if (!same) {
    if (!file.bytes) file.bytes.emplace();
    file.bytes->swap(readBuffer_);
  }
  // The look vouches for the bytes only when the file opened is the one it saw, and that
  // file had been still long enough that a later write cannot leave its times as they were.
  if (FileIdentity::of(opened) == identity && identity.settled(takenAt)) file.vouched = identity;
  return !same;
}

void FilterDataProvider::loadConfiguration(std::chrono::system_clock::time_point takenAt) {
  const bool changed = refresh(paths_.vendorConfiguration, vendorFile_, takenAt);
  if (!vendorParsed_ || changed) {
    std::vector<std::string> domains;
    Date end = FilterPolicyResolver::distantPast;
    if (vendorFile_.bytes) {
      const auto json = tryParseJson(*vendorFile_.bytes).value_or(nlohmann::json());
      if (json.is_object() && !json.empty()) {
        if (const auto it = json.find("domains"); it != json.end() && it->is_array()) {
          bool allText = true;
          for (const auto& element : *it) allText = allText && element.is_string();
          if (allText)
            for (const auto& element : *it) domains.push_back(element.get<std::string>());
        }
        if (const auto it = json.find("endsAtEpoch"); it != json.end() && it->is_number())
          end = Date::fromSecondsSince1970(it->get<double>());
      }
    }
    legacyDomains_ = std::make_shared<BlockedDomainSet>(ServiceDomains::expand(domains));
    legacyDecisionDomains_ =
        std::make_shared<BlockedDomainSet>(ServiceDomains::expand(legacyDomains_->domains()));
    legacyEnd_ = end;
    vendorParsed_ = true;
  }
  blockedDomains_ = legacyDomains_;
  endsAt_ = legacyEnd_;
}

bool FilterDataProvider::refreshPolicy() {
  // Taken before any look, so that it can only make a file seem younger than it is.
  const auto takenAt = fileClock_();
  loadConfiguration(takenAt);
  if (paths_.policyURL)
    (void)refresh(*paths_.policyURL, policyFile_, takenAt);
  else
    policyFile_ = {};
  const auto outcome =
      policyResolver_.resolveInPlace(policyFile_.bytes, blockedDomains_->domains(), endsAt_,
                                     clocks_.wall(), clocks_.continuous(), bootID_);
  if (outcome.fromVerified) {
    if (outcome.verifiedChanged || !verifiedDomains_) {
      const auto& verified = *policyResolver_.verified;
      verifiedDomains_ = std::make_shared<BlockedDomainSet>(ServiceDomains::expand(
          verified.state ? verified.state->domains.list() : std::vector<std::string>{}));
    }
    blockedDomains_ = verifiedDomains_;
  } else {
    blockedDomains_ = legacyDecisionDomains_;
  }
  return outcome.enforcing;
}

FilterNewFlowVerdict FilterDataProvider::handleNewFlow(const FilterFlow& flow) {
  std::lock_guard lock(mutex_);
  if (!refreshPolicy()) return FilterNewFlowVerdict::allowVerdict();
  if (flow.url) {
    const auto url = Url::parse(*flow.url);
    if (url && url->host && blockedDomains_->isBlocked(*url->host))
      return FilterNewFlowVerdict::dropVerdict();
  }
  if (!flow.isSocketFlow) return FilterNewFlowVerdict::allowVerdict();
  if (flow.remoteHostname && !flow.remoteHostname->empty())
    return blockedDomains_->isBlocked(*flow.remoteHostname) ? FilterNewFlowVerdict::dropVerdict()
                                                            : FilterNewFlowVerdict::allowVerdict();
  if (flow.socketProtocol == 6 || flow.socketProtocol == 17) {
    const auto port = remotePort(flow);
    // A port outside int's range is no port the filter inspects; it must not wrap into one.
    const bool inspectable = port && *port >= 0 && *port <= 65535 &&
                             FlowInspection::canCarryHostname(static_cast<int>(*port));
    // Over UDP only QUIC, on 443, carries a name: its Initial's ClientHello.
    if (inspectable && (flow.socketProtocol == 6 || *port == quicPort))
      return FilterNewFlowVerdict::filterDataVerdict(/*filterInbound=*/false, 0,
                                                     /*filterOutbound=*/true, outboundPeekBytes);
  }
  return FilterNewFlowVerdict::allowVerdict();
}

FilterDataVerdict FilterDataProvider::handleOutboundData(const FilterFlow&, std::size_t,
                                                         std::span<const std::uint8_t> readBytes) {
  std::lock_guard lock(mutex_);
  if (!refreshPolicy()) return FilterDataVerdict::allowVerdict();
  const auto verdict = [this](const std::optional<std::string>& host) {
    return host && !host->empty() && blockedDomains_->isBlocked(*host)
               ? FilterDataVerdict::dropVerdict()
               : FilterDataVerdict::allowVerdict();
  };
  const auto hello = ClientHelloRecords::read(readBytes);
  if (hello.state != ClientHelloRecords::State::notAHello) {
    // A name, even an empty one, decides; HTTP is not tried on a handshake.
    if (const auto name = SNIParser::serverName(hello.record)) return verdict(name);
    if (hello.state != ClientHelloRecords::State::complete && !blockedDomains_->empty())
      return FilterDataVerdict::dropVerdict();
    return FilterDataVerdict::allowVerdict();
  }
  if (verdict(HTTPHostParser::host(readBytes)).kind == FilterDataVerdict::Kind::drop)
    return FilterDataVerdict::dropVerdict();
  for (const auto& host : HTTPRequestHosts::hosts(readBytes))
    if (blockedDomains_->isBlocked(host)) return FilterDataVerdict::dropVerdict();
  // A request whose head has not ended when the bytes do (the peek full, or the client
  // closed) may name its host in what comes next; its server waits for it, or refuses a
  // head that long.
  if (!blockedDomains_->empty() && !readBytes.empty() &&
      HTTPRequestLine::read(readBytes).state != HTTPRequestLine::State::notARequest &&
      !HTTPRequestHosts::headEnded(readBytes))
    return FilterDataVerdict::dropVerdict();
  return FilterDataVerdict::allowVerdict();
}

FilterDataVerdict FilterDataProvider::handleOutboundUrgentData(const FilterFlow&) {
  std::lock_guard lock(mutex_);
  if (!refreshPolicy() || blockedDomains_->empty()) return FilterDataVerdict::allowVerdict();
  return FilterDataVerdict::dropVerdict();
}

std::optional<std::int64_t> FilterDataProvider::remotePort(const FilterFlow& flow) const {
  if (!flowEndpoints_) return legacyRemotePort(flow);
  if (flow.remoteFlowEndpoint &&
      flow.remoteFlowEndpoint->kind == platform::FlowEndpoint::Kind::hostPort)
    return flow.remoteFlowEndpoint->port;
  return std::nullopt;
}

std::optional<std::int64_t> FilterDataProvider::legacyRemotePort(const FilterFlow& flow) {
  if (!flow.remoteEndpoint || !flow.remoteEndpoint->isHostEndpoint) return std::nullopt;
  std::string_view text = flow.remoteEndpoint->port;
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // Digits of the magnitude, so that the most negative value parses like the others.
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t maxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (!negative) {
    if (magnitude > maxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > maxPositive + 1) return std::nullopt;
  if (magnitude == maxPositive + 1) return INT64_MIN;
  return -static_cast<std::int64_t>(magnitude);
}

std::vector<std::string> FilterDataProvider::blockedDomains() const {
  std::lock_guard lock(mutex_);
  return blockedDomains_->domains();
}

Date FilterDataProvider::endsAt() const {
  std::lock_guard lock(mutex_);
  return endsAt_;
}

FilterPolicyResolver FilterDataProvider::policyResolver() const {
  std::lock_guard lock(mutex_);
  return policyResolver_;
}

}  // namespace zorv
