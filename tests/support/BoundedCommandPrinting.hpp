#pragma once

#include <ostream>

#include "zorv/blocking/BoundedCommand.hpp"

namespace zorv {

// What a bounded command came to, in words, so that a failed comparison says what was
// expected rather than printing the result's bytes.
inline void PrintTo(const BoundedCommand::Result& result, std::ostream* out) {
  if (result.timedOut) {
    *out << "still running at the deadline";
  } else if (result.status == -1) {
    *out << "not started (or no status)";
  } else {
    *out << "ended with status " << result.status;
  }
  *out << ", output \"" << result.output << "\"";
}

}  // namespace zorv
