/*
 * Shares a fixed number of serving places and a bounded waiting line among users, taking from
 * whoever holds most. admit decides on a newcomer and may name another connection to close,
 * already forgotten here; ended frees a place and names the waiting connection that gets it.
 * entries_ holds the connections while users_ and served_ count them, so all three must change
 * together.
 */
#include "zorv/blocker/ConnectionShares.hpp"

namespace zorv {

ConnectionShares::Admission ConnectionShares::admit(Id id, User user) {
  using Kind = Admission::Kind;
  if (served_ < places_) {
    add(id, user, true);
    return {Kind::serve, std::nullopt};
  }
  const std::size_t own = users_.contains(user) ? users_[user].served : 0;
  const User* most = nullptr;
  for (const auto& [holder, counts] : users_)
    if (!most || counts.served > users_[*most].served) most = &holder;
  // Strictly more, so equal holders keep theirs: with four places all held by A, B takes one (4 >
  // 0), then another (3 > 1), and at 2 to 2 has to wait.
  if (most && users_[*most].served > own) {
    const User victim = *most;
    auto closed = oldest(victim, true, true);
    if (!closed) closed = oldest(victim, true, false);
    erase(*closed);
    add(id, user, true);
    return {Kind::serve, closed};
  }

  // Counted in before the limit is checked, so the newcomer itself can be closed: when no user has
  // more than one waiting, it is refused.
  add(id, user, false);
  if (waiting() <= waitingPlaces_) return {Kind::wait, std::nullopt};
  // The line is full: the user with the most waiting gives up its oldest, the newcomer's
  // own user on a tie.
  const User* longest = &user;
  for (const auto& [holder, counts] : users_)
    if (counts.waiting > users_[*longest].waiting) longest = &holder;
  const Id closed = *oldest(*longest, false, false);
  erase(closed);
  if (closed == id) return {Kind::refuse, std::nullopt};
  return {Kind::wait, closed};
}

void ConnectionShares::answering(Id id) {
  if (const auto entry = entries_.find(id); entry != entries_.end()) entry->second.idle = false;
}

std::optional<ConnectionShares::Id> ConnectionShares::ended(Id id) {
  const auto entry = entries_.find(id);
  // An id that admit already gave up is unknown here, so its end frees no second place.
  if (entry == entries_.end()) return std::nullopt;
  const bool heldPlace = entry->second.served;
  erase(id);
  if (!heldPlace || served_ >= places_ || waiting() == 0) return std::nullopt;
  // The waiting user holding the fewest places, then the oldest of its waiting.
  std::optional<Id> next;
  std::size_t fewest = 0;
  for (const auto& [candidate, waitingEntry] : entries_) {
    if (waitingEntry.served) continue;
    const std::size_t held = users_[waitingEntry.user].served;
    if (!next || held < fewest) {
      next = candidate;
      fewest = held;
    }
  }
  auto& chosen = entries_[*next];
  chosen.served = true;
  auto& counts = users_[chosen.user];
  --counts.waiting;
  ++counts.served;
  ++served_;
  return next;
}

std::optional<ConnectionShares::Id> ConnectionShares::oldest(const User& user, bool served,
                                                             bool idleOnly) const {
  for (const auto& [id, entry] : entries_)
    if (entry.user == user && entry.served == served && (!idleOnly || entry.idle)) return id;
  return std::nullopt;
}

void ConnectionShares::erase(Id id) {
  const auto entry = entries_.find(id);
  auto& counts = users_[entry->second.user];
  if (entry->second.served) {
    --counts.served;
    --served_;
  } else {
    --counts.waiting;
  }
  // The key is read through entry, so entries_ has to be erased last.
  if (counts.served == 0 && counts.waiting == 0) users_.erase(entry->second.user);
  entries_.erase(entry);
}

void ConnectionShares::add(Id id, const User& user, bool served) {
  // The id must be new: overwriting an entry would leave its old count behind.
  entries_[id] = {user, served, true};
  auto& counts = users_[user];
  if (served) {
    ++counts.served;
    ++served_;
  } else {
    ++counts.waiting;
  }
}

}  // namespace zorv
