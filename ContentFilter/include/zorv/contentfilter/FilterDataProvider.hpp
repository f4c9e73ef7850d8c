#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "zorv/blocking/FilterPolicy.hpp"
#include "zorv/platform/FilterFlow.hpp"
#include "zorv/platform/RootPrefix.hpp"
#include "zorv/record/Clocks.hpp"
#include "zorv/record/Date.hpp"
#include "zorv/storage/FileSystem.hpp"

namespace zorv {

// An expanded list of blocked domains with an index over it, so that asking about a host
// costs a few lookups whatever the length of the list. It answers exactly as
// ServiceDomains::isBlocked over the same list.
class BlockedDomainSet {
 public:
  BlockedDomainSet() = default;
  explicit BlockedDomainSet(std::vector<std::string> domains);

  const std::vector<std::string>& domains() const { return domains_; }
  // Whether no host at all is blocked.
  bool empty() const { return index_.empty(); }
  bool isBlocked(std::string_view host) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::vector<std::string> domains_;
  std::unordered_set<std::string, Hash, std::equal_to<>> index_;
};

// The content filter's decisions. It keeps no session of its own: on every callback it
// looks at its vendor configuration and the daemon's policy file afresh, resolves them,
// and drops a flow only when its host name is blocked. A look is a stat of each file;
// the file is opened and read again only when that stat no longer names the very file,
// unchanged and settled, whose bytes were read last (FileIdentity). Only the bytes are
// kept that way: the resolution, which depends on the time, runs on every callback.
//
// The callbacks may come from several threads; each one runs its whole refresh and
// verdict under one lock, so a refresh never interleaves with another decision.
class FilterDataProvider {
 public:
  static constexpr std::size_t outboundPeekBytes = 4096;
  // UDP flows to this port are QUIC, judged by the ClientHello in their Initial packets.
  static constexpr std::int64_t quicPort = 443;
  // The most the policy or the configuration may hold. One call to the daemon carries at
  // most a 1 MiB frame of sites; a file larger than this is read as no file at all, so
  // the last verified policy stays in force.
  static constexpr std::size_t maxInputBytes = 16 * 1024 * 1024;
  // The filter's own configuration: a JSON object with the legacy "domains" (a list of
  // text) and "endsAtEpoch" (seconds since 1970). Written by whoever sets the filter up.
  static constexpr const char* vendorConfigurationFile = "/etc/zorv/filter-configuration.json";

  struct Paths {
    // Absent when there is no group container.
    std::optional<std::filesystem::path> policyURL;
    std::filesystem::path vendorConfiguration;

    // The policy in the group container under the home directory of the user the filter
    // runs as (root, where the daemon writes it), and the vendor configuration; both
    // under the root prefix.
    static Paths forInstallation(const platform::RootPrefix& root);
  };

  // The clock a file's times are judged by (FileIdentity::settled): the system's own,
  // which the file system stamps them from.
  using FileClock = std::function<std::chrono::system_clock::time_point()>;

  // `flowEndpoints`: whether flows carry the newer endpoint form; without it the port is
  // read from the older one. `fileSystem` is what the two files are looked at and read
  // through.
  FilterDataProvider(const Clocks& clocks, Paths paths, bool flowEndpoints = true,
                     FileSystem& fileSystem = PosixFileSystem::instance(),
                     FileClock fileClock = &std::chrono::system_clock::now);

  FilterDataProvider(const FilterDataProvider&) = delete;
  FilterDataProvider& operator=(const FilterDataProvider&) = delete;

  void startFilter();
  void stopFilter() {}

  platform::FilterNewFlowVerdict handleNewFlow(const platform::FilterFlow& flow);
  // The flow and the offset play no part: an inspected flow is judged once, on its first
  // outbound bytes, read as a server would read them. A ClientHello is judged by its
  // server name however many records it was cut into; one that names no host when the
  // bytes end, and was not whole, is stopped while any name is blocked (its server would
  // wait for the rest). A request is stopped when its target or any Host header names a
  // blocked host, or, while any name is blocked, when its head has not ended by the end
  // of the bytes.
  platform::FilterDataVerdict handleOutboundData(const platform::FilterFlow& flow,
                                                 std::size_t readBytesStartOffset,
                                                 std::span<const std::uint8_t> readBytes);
  // A flow that sends TCP urgent data before it is judged: stopped while any name is
  // blocked, since servers differ on which byte, if any, the urgent data takes out of the
  // stream they read; allowed otherwise, to be judged on its bytes as any flow.
  platform::FilterDataVerdict handleOutboundUrgentData(const platform::FilterFlow& flow);

  std::optional<std::int64_t> remotePort(const platform::FilterFlow& flow) const;
  // The older endpoint's port text: an optional sign, then decimal digits in range.
  static std::optional<std::int64_t> legacyRemotePort(const platform::FilterFlow& flow);

  // What the last callback left behind, copied under the lock.
  std::vector<std::string> blockedDomains() const;
  Date endsAt() const;
  FilterPolicyResolver policyResolver() const;

 private:
  // The bytes last read from one file, and the settled identity that vouches that the
  // file still holds them; absent bytes when it could not be read as a regular file.
  struct RememberedFile {
    std::optional<FileIdentity> vouched;
    std::optional<std::string> bytes;
  };

  void loadConfiguration(std::chrono::system_clock::time_point takenAt);
  [[nodiscard]] bool refreshPolicy();
  // Brings `file` up to date with what lies at `path` now; true when its bytes may differ
  // from the ones it held. `takenAt`: the system's wall clock before the look.
  bool refresh(const std::filesystem::path& path, RememberedFile& file,
               std::chrono::system_clock::time_point takenAt);

  const Clocks& clocks_;
  const Paths paths_;
  const bool flowEndpoints_;
  FileSystem& fileSystem_;
  const FileClock fileClock_;
  // Read once: the boot does not change under a running process.
  const std::optional<std::string> bootID_;

  mutable std::mutex mutex_;
  std::shared_ptr<const BlockedDomainSet> blockedDomains_;
  Date endsAt_ = FilterPolicyResolver::distantPast;
  FilterPolicyResolver policyResolver_;

  // What the last reads turned into, kept while the same bytes keep coming: the files
  // are read again only when they change, and parsed and expanded only when their bytes
  // do.
  RememberedFile vendorFile_;
  RememberedFile policyFile_;
  bool vendorParsed_ = false;
  std::shared_ptr<const BlockedDomainSet> legacyDomains_;
  Date legacyEnd_ = FilterPolicyResolver::distantPast;
  std::shared_ptr<const BlockedDomainSet> legacyDecisionDomains_;
  std::shared_ptr<const BlockedDomainSet> verifiedDomains_;
  std::string readBuffer_;
};

}  // namespace zorv
