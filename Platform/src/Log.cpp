/*
 * Writes log lines to standard error and, through a throttling wrapper, keeps one user from
 * flooding the log. The wrapper remembers a quiet period per user and kind of line, counts what it
 * holds back and adds that count to the next line it lets through.
 */
#include "zorv/platform/Log.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace zorv::platform {

void StandardErrorLog::line(std::string_view text) {
  // Held across text, line feed and flush, so lines from several threads do not mix.
  std::lock_guard lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

namespace {
// The key of the entry that users not remembered share.
constexpr long long otherUsers = -1;
}  // namespace

ThrottledLog::ThrottledLog(Log& log, std::function<Clock::time_point()> now)
    : log_(log), now_(std::move(now)) {}

ThrottledLog::Entry& ThrottledLog::entryFor(uid_t user, std::string_view kind,
                                            Clock::time_point now, bool& shared) {
  Key key{static_cast<long long>(user), std::string(kind)};
  if (auto found = entries_.find(key); found != entries_.end()) return found->second;
  if (entries_.size() >= maxRemembered) {
    // An entry whose wait is over holds no one back any more; what it may owe is a count
    // that only its user's next line would have carried.
    std::erase_if(entries_, [&](const auto& entry) {
      return entry.first.first != otherUsers && now >= entry.second.quietUntil;
    });
  }
  // Counts without the shared entry, so the map never holds more than maxRemembered entries plus
  // that one.
  std::size_t own = 0;
  for (const auto& entry : entries_) own += entry.first.first != otherUsers;
  if (own >= maxRemembered) {
    shared = true;
    key = {otherUsers, std::string()};
  }
  return entries_[std::move(key)];
}

void ThrottledLog::line(uid_t user, std::string_view kind, std::string_view text) {
  std::string written;
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = now_();
    bool shared = false;
    Entry& entry = entryFor(user, kind, now, shared);
    // A zero wait marks an entry that has not let a line through yet, so a first line is never
    // held back.
    if (entry.wait != Clock::duration::zero() && now < entry.quietUntil) {
      ++entry.leftOut;
      return;
    }
    written = text;
    if (entry.leftOut > 0) {
      written += " (" + std::to_string(entry.leftOut) + " more like it from " +
                 (shared ? std::string("other users") : "uid " + std::to_string(user)) +
                 " since the last such line)";
      // The wait doubles, up to longestWait, as long as lines were dropped during the last one. A
      // period without drops brings it back to firstWait.
      entry.wait = std::min<Clock::duration>(2 * entry.wait, longestWait);
    } else {
      entry.wait = firstWait;
    }
    entry.leftOut = 0;
    entry.quietUntil = now + entry.wait;
  }
  // Written after the lock is released, so slow output does not block other callers.
  log_.line(written);
}

std::size_t ThrottledLog::rememberedForTesting() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace zorv::platform
