#pragma once

// The block page itself, as a pure function of what one rendering takes: the requested
// domain, the Pomodoro snapshot advanced to now, the user's message and the wall time.
// BlockPageServer::page gathers those and calls it; tests call it directly.
//
//   BlockPageDocument::render("example.com", std::nullopt, "", now)
//     // the plain page: "BLOCKED", "On your blocklist.", data-remaining-seconds="-1.0"

#include <optional>
#include <string>
#include <string_view>

#include "zorv/blocker/BlockPageServer.hpp"
#include "zorv/record/Date.hpp"

namespace zorv {

struct BlockPageDocument {
  // The whole HTML document. `message` is the message file's text as read (it is cleaned
  // here); empty or blank gives no note. `plan` absent is a session without Pomodoro.
  [[nodiscard]] static std::string render(std::string_view domain,
                                          const std::optional<BlockPageServer::CurrentPlan>& plan,
                                          std::string_view message, Date now);

  // The site as the page shows it: "This site" for an empty domain, and &, < and >
  // as entities (the ampersand first, so no entity is escaped twice).
  [[nodiscard]] static std::string shownSite(std::string_view domain);

  // A wall time as a short time of day in the process's locale and time zone, as ICU
  // writes it ("3:25 PM" in en_US, with a narrow no-break space before "PM"); empty when
  // ICU cannot format it.
  [[nodiscard]] static std::string shortTime(Date time);
};

}  // namespace zorv
