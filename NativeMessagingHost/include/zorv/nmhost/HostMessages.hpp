#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zorv/record/Date.hpp"

namespace zorv {

// The "desktopState" message for the bridge state file's text, as compact JSON with
// sorted keys: {"active":…,"domains":[…],"endsAtEpoch":…,"startedAtEpoch":…,
// "type":"desktopState"}. A text that is absent, not JSON, or lacks one of the four members
// or has one of another type gives the idle state's message.
std::string desktopStateMessage(const std::optional<std::string>& stateText);

// The host of a "blockEvent" message: a JSON object whose "type" is "blockEvent" and whose
// "host" is a string (the empty one too); other members are ignored. Absent for anything
// else: not JSON, not an object, another type, a host that is not a string. The payload
// is read as it streams, keeping only those two members: its other members and their
// nesting cost no memory (a document tree of a nested megabyte would take about 80 MiB).
std::optional<std::string> blockEventHost(std::string_view payload);

// The events file's line for `host` blocked at `wall`: {"host":"…","tsEpoch":…} and a line
// feed, the time as the shortest fixed decimal. Absent when the host cannot be written as
// JSON text or the time is not a finite number.
std::optional<std::string> blockEventLine(const std::string& host, Date wall);

// Splits the bytes of standard input into native messages. A message announcing more than
// `maxPayloadBytes` is skipped as its bytes arrive, never held, so the messages after it
// are still found; the buffer holds at most one message's bytes and one read.
class NativeMessageReader {
 public:
  static constexpr std::size_t defaultMaxPayloadBytes = 1024 * 1024;

  explicit NativeMessageReader(std::size_t maxPayloadBytes = defaultMaxPayloadBytes)
      : maxPayloadBytes_(maxPayloadBytes) {}

  // Takes the next bytes received and hands each whole message's payload, in order, to
  // `handle`.
  void receive(std::string_view bytes, const std::function<void(std::string_view)>& handle);

  // Bytes held for a message not yet whole.
  std::size_t bufferedBytes() const { return buffer_.size(); }
  // Bytes of a skipped message still to come.
  std::uint64_t bytesToSkip() const { return skipping_; }

 private:
  std::string_view skip(std::string_view bytes);
  std::size_t takeMessages(const std::function<void(std::string_view)>& handle);

  std::size_t maxPayloadBytes_;
  std::string buffer_;
  std::uint64_t skipping_ = 0;
};

}  // namespace zorv
