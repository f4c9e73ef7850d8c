#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

// A byte buffer on the wire (JSON documents, mostly).
using ByteBuffer = std::string;

// The value types that cross the process boundary.
enum class WireType {
  flag,            // one-byte boolean
  integer,         // signed 64-bit
  real,            // 64-bit floating point
  text,            // never absent
  optionalText,    // absent is nil
  buffer,          // never absent
  optionalBuffer,  // absent is nil
  textList,
};

// One method as it crosses the boundary: its selector and its argument and reply types.
struct HelperMethodSignature {
  std::string_view selector;
  std::vector<WireType> arguments;
  std::vector<WireType> reply;
};

// Status replies grow by fields appended at the end; each longer form extends the one
// before it. The defaults are the reply with no live session.
struct StatusReply {
  bool active = false;
  double endsAt = 0;
  double startedAt = 0;
  std::vector<std::string> domains;
};

struct StatusWithAnchorReply : StatusReply {
  bool hasAnchor = false;
  double anchorWallStart = 0;
  double anchorContinuousStart = 0;
};

struct StatusWithPlanReply : StatusWithAnchorReply {
  std::int64_t pomodoroCycles = 0;
  double elapsed = 0;
  bool enforcing = false;
};

struct StatusWithTimingReply : StatusWithPlanReply {
  std::int64_t focusMinutes = 25;
  std::int64_t breakMinutes = 5;
};

struct UninstallReply {
  bool blocked = false;
  bool enforcementStillActive = false;
  std::optional<std::string> message;
};

// What the daemon exports. Every reply is called exactly once, before the method returns.
// An error text is a user-facing sentence; absent means success.
class HelperProtocol {
 public:
  using ErrorReply = std::function<void(std::optional<std::string> error)>;
  using SnapshotReply =
      std::function<void(std::optional<ByteBuffer> snapshot, std::optional<std::string> error)>;

  virtual ~HelperProtocol() = default;

  virtual void exchangeSyncSession(std::optional<ByteBuffer> data, std::string origin,
                                   SnapshotReply reply) = 0;
  virtual void syncSnapshot(std::string origin, SnapshotReply reply) = 0;
  virtual void adoptSyncSession(ByteBuffer data, ErrorReply reply) = 0;
  virtual void startLockdown(std::vector<std::string> domains, std::int64_t durationSeconds,
                             ErrorReply reply) = 0;
  virtual void addDomains(std::vector<std::string> domains, ErrorReply reply) = 0;
  virtual void status(std::function<void(StatusReply)> reply) = 0;
  virtual void statusWithAnchor(std::function<void(StatusWithAnchorReply)> reply) = 0;
  virtual void startPomodoro(std::vector<std::string> domains, std::int64_t cycles,
                             ErrorReply reply) = 0;
  virtual void statusWithPlan(std::function<void(StatusWithPlanReply)> reply) = 0;
  virtual void startPomodoroWithTiming(std::vector<std::string> domains, std::int64_t cycles,
                                       std::int64_t focusMinutes, std::int64_t breakMinutes,
                                       ErrorReply reply) = 0;
  virtual void statusWithTiming(std::function<void(StatusWithTimingReply)> reply) = 0;
  virtual void uninstall(std::function<void(UninstallReply)> reply) = 0;

  // The twelve methods in declaration order.
  static const std::array<HelperMethodSignature, 12>& methods();
  static const HelperMethodSignature* method(std::string_view selector);
};

}  // namespace zorv
