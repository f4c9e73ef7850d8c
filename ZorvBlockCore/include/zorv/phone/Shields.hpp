#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "zorv/phone/TamperJournal.hpp"
#include "zorv/record/Date.hpp"
#include "zorv/record/LockdownState.hpp"

// What the phone's screen-time shields hold at a moment, the user's picked selection and
// how it may change while a session runs, when a change asks for a second confirmation,
// and the generation that marks picks made before access was last revoked.
//
//   apply(ShieldPlan::forSession(state, now, continuous, allowBreak));
//   store(SelectionRatchet::selectionToPersist(picked, stored, sessionIsLive));
//   if (BroadSelectionGuard::requiresConfirmation(picked, stored)) askAgain();
namespace zorv {

struct ShieldPlan {
  bool denyAppRemoval = false;
  bool denyAppInstallation = false;  // no rule here sets it
  bool shieldSelectedApps = false;
  std::vector<std::string> shieldDomains;

  friend bool operator==(const ShieldPlan&, const ShieldPlan&) = default;

  // Nothing shielded.
  static const ShieldPlan cleared;

  // `cleared` without a session or once it is over on the phone. In a Pomodoro break
  // that `allowBreak` lets through, only app removal stays denied; otherwise the picked
  // apps and the session's domains are shielded too.
  static ShieldPlan forSession(const std::optional<LockdownState>& session, Date nowWall,
                               double nowContinuous, bool allowBreak);
};

inline const ShieldPlan ShieldPlan::cleared{};

// The user's pick, over the platform's opaque tokens for an application, a category and
// a web domain (each needs only equality and std::hash).
template <class Application, class Category, class WebDomain>
struct ShieldSelection {
  std::unordered_set<Application> applications;
  std::unordered_set<Category> categories;
  std::unordered_set<WebDomain> webDomains;
  // Picked categories are taken whole.
  bool includeEntireCategory = false;

  std::size_t count() const { return applications.size() + categories.size() + webDomains.size(); }
  // The flag alone picks nothing.
  bool isEmpty() const { return count() == 0; }

  // Whether every token of `other` is here, and its whole-category flag too when set.
  bool contains(const ShieldSelection& other) const {
    return includesAll(applications, other.applications) &&
           includesAll(categories, other.categories) && includesAll(webDomains, other.webDomains) &&
           (!other.includeEntireCategory || includeEntireCategory);
  }

  friend bool operator==(const ShieldSelection&, const ShieldSelection&) = default;

  template <class Set>
  static bool includesAll(const Set& set, const Set& subset) {
    for (const auto& token : subset)
      if (!set.contains(token)) return false;
    return true;
  }
  // How many tokens of `set` are not in `other`.
  template <class Set>
  static std::size_t countMissing(const Set& set, const Set& other) {
    std::size_t missing = 0;
    for (const auto& token : set) missing += other.contains(token) ? 0 : 1;
    return missing;
  }
};

struct SelectionRatchet {
  template <class Selection>
  static Selection unioned(const Selection& incoming, Selection into) {
    into.applications.insert(incoming.applications.begin(), incoming.applications.end());
    into.categories.insert(incoming.categories.begin(), incoming.categories.end());
    into.webDomains.insert(incoming.webDomains.begin(), incoming.webDomains.end());
    into.includeEntireCategory = into.includeEntireCategory || incoming.includeEntireCategory;
    return into;
  }

  // While a session is live a pick only grows; after it, the user may remove items.
  template <class Selection>
  static Selection selectionToPersist(const Selection& incoming, const Selection& stored,
                                      bool sessionIsLive) {
    return sessionIsLive ? unioned(incoming, stored) : incoming;
  }
};

struct BroadSelectionGuard {
  // New applications and web domains together from this many on ask for confirmation.
  static constexpr std::size_t broadAdditions = 5;

  // A new category, whole categories newly switched on with a category picked, or five
  // new applications and domains. Removals never ask.
  template <class Selection>
  static bool requiresConfirmation(const Selection& incoming, const Selection& stored) {
    if (Selection::countMissing(incoming.categories, stored.categories) > 0) return true;
    if (incoming.includeEntireCategory && !stored.includeEntireCategory &&
        !incoming.categories.empty())
      return true;
    return Selection::countMissing(incoming.applications, stored.applications) +
               Selection::countMissing(incoming.webDomains, stored.webDomains) >=
           broadAdditions;
  }
};

// The phone counts the revocations of its screen-time access: the platform voids the
// tokens of every pick made before one, so such a pick must be made again.
struct AuthorizationGeneration {
  using Authorization = TamperObservation::Authorization;

  // One more after a change from approved to denied; otherwise unchanged.
  static std::int64_t bumped(std::int64_t generation, std::optional<Authorization> from,
                             std::optional<Authorization> to);
  // The observed state; an unknown observation keeps what was remembered.
  static std::optional<Authorization> remembered(std::optional<Authorization> previous,
                                                 Authorization observing);
  // Whether a pick made under `selectionGeneration` (none counting as 0) predates the
  // latest revocation.
  static bool isStale(std::optional<std::int64_t> selectionGeneration, std::int64_t current);
};

}  // namespace zorv
