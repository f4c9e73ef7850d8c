#pragma once

// How the block page server's connection places are shared among the users of the machine.
// Any user can connect to 127.0.0.1:17366, so one user's crowd of idle connections must not
// keep another user's tab from its page. Every connection is accepted at once (a client left
// in the kernel's backlog would wait behind the crowd) and given a place, a place in the
// waiting line, or nothing:
//
// - while places are free, it is served;
// - when they are all taken and some user holds more of them than the newcomer's user, the
//   oldest connection of the user holding the most is closed for it, one still waiting for
//   its request first: a user never loses a place to a user holding more;
// - otherwise it waits for a place, and when the line is full the oldest waiting connection
//   of the user with the most waiting is closed (the newcomer itself when that is its user
//   and it has no other).
//
// A place that frees goes to the waiting connection of the user holding the fewest places,
// its oldest first. Decisions only: the server closes and serves what they name.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace zorv {

class ConnectionShares {
 public:
  using Id = std::uint64_t;  // in the order the connections were accepted
  // Absent when the peer's owner could not be told: such connections share as one user.
  using User = std::optional<uid_t>;

  struct Admission {
    enum class Kind { serve, wait, refuse };
    Kind kind = Kind::serve;
    // A connection to close to make room for this one, served or waiting.
    std::optional<Id> closed;
    friend bool operator==(const Admission&, const Admission&) = default;
  };

  ConnectionShares(std::size_t places, std::size_t waitingPlaces)
      : places_(places), waitingPlaces_(waitingPlaces) {}

  // A new connection, with an id above every earlier one's.
  [[nodiscard]] Admission admit(Id id, User user);
  // Its request has arrived: it is no longer idle.
  void answering(Id id);
  // It has ended; the waiting connection that takes its place, if it held one. Unknown ids
  // (one closed to make room) change nothing.
  [[nodiscard]] std::optional<Id> ended(Id id);

  [[nodiscard]] std::size_t served() const { return served_; }
  [[nodiscard]] std::size_t waiting() const { return entries_.size() - served_; }

 private:
  struct Entry {
    User user;
    bool served = false;
    bool idle = true;
  };
  struct Counts {
    std::size_t served = 0;
    std::size_t waiting = 0;
  };

  [[nodiscard]] std::optional<Id> oldest(const User& user, bool served, bool idleOnly) const;
  void erase(Id id);
  void add(Id id, const User& user, bool served);

  std::size_t places_;
  std::size_t waitingPlaces_;
  std::map<Id, Entry> entries_;
  std::map<User, Counts> users_;
  std::size_t served_ = 0;
};

}  // namespace zorv
